// The looks of a video: its background world, its accent palette and colour helpers.

// Background worlds: gradient from top, at 55 % and at the bottom; star strength; colour-field
// strength (0: none); text colour.
export const LOOKS = {
  night: { gradient: ['#04051a', '#0b0d2c', '#170f3a'], stars: 1, fields: 0, ink: '#eeeafe' },
  aurora: { gradient: ['#03121a', '#071e2c', '#0c1236'], stars: 0.45, fields: 1, ink: '#effcfa' },
  sunset: { gradient: ['#170a2e', '#3d1240', '#8a2f45'], stars: 0.25, fields: 0, ink: '#fff4ec' },
  mono: { gradient: ['#09090d', '#101017', '#14141c'], stars: 0.12, fields: 0, ink: '#f4f4f8' },
  ocean: { gradient: ['#020d1c', '#06223d', '#0b3554'], stars: 0.3, fields: 0.7, ink: '#eaf6ff' },
};
export const LOOK_NAMES = Object.keys(LOOKS);

// Accent lists; the first colour is the product's own.
export const PALETTES = [
  ['#6ef0cf', '#7aa8ff', '#b79cff', '#ff9ad5'],
  ['#ffd36e', '#ff8a5b', '#ff5e8a', '#b79cff'],
  ['#7cf29a', '#3fd6ff', '#5b7cff', '#c38bff'],
  ['#ffb86b', '#ff6b9a', '#c56bff', '#6b8bff'],
  ['#9ef0ff', '#6ef0cf', '#f8f7a5', '#ffd0f0'],
];

// The palette a video uses: the given list when it holds at least three colours, else one of
// PALETTES by the seed.
export function paletteFor(list, seed) {
  const own = Array.isArray(list) ? list.filter((c) => parseHex(c)) : [];
  if (own.length >= 3) return own;
  const s = seed | 0;
  return PALETTES[((s % 5) + 5) % 5];
}

// [r, g, b] of "#rgb" or "#rrggbb", else null.
export function parseHex(c) {
  if (typeof c !== 'string') return null;
  let m = /^#([0-9a-f]{3})$/i.exec(c.trim());
  if (m) return [...m[1]].map((h) => parseInt(h + h, 16));
  m = /^#([0-9a-f]{6})$/i.exec(c.trim());
  if (m) return [0, 2, 4].map((i) => parseInt(m[1].slice(i, i + 2), 16));
  return null;
}
export const rgba = (rgb, a) => `rgba(${rgb[0]},${rgb[1]},${rgb[2]},${a < 0 ? 0 : a > 1 ? 1 : +a.toFixed(4)})`;
export const WHITE = [255, 255, 255];
export const BLACK = [0, 0, 0];
