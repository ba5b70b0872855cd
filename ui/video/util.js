// Small pure helpers of the video engine: values out of untrusted specs, and easing.

export const str = (v) => (typeof v === 'string' ? v : '');
export const round = (x, d) => Math.round(x * 10 ** d) / 10 ** d;
export const words = (s) => s.split(/\s+/).filter((w) => w !== '');
export const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
export const own = (o, k) => typeof k === 'string' && Object.prototype.hasOwnProperty.call(o, k);
// A number of a spec, else d.
export const num = (v, d) => (Number.isFinite(Number(v)) && v !== null && v !== '' ? Number(v) : d);
// The finite numbers of a list.
export const times = (v) => (Array.isArray(v) ? v.map(Number).filter(Number.isFinite) : []);

// A seed as a nonzero signed 32-bit integer, or 0 when there is none.
export function seedOf(v) {
  const n = Number(v);
  return typeof v === 'number' || (typeof v === 'string' && v.trim() !== '') ? (Number.isFinite(n) ? n | 0 : 0) : 0;
}

export const clamp01 = (x) => (x > 0 ? (x < 1 ? x : 1) : 0);
// Progress of t through [a, b], 0 to 1.
export function prog(t, a, b) {
  if (!(b > a)) return t >= b ? 1 : 0;
  return clamp01((t - a) / (b - a));
}
export const easeOut = (x) => 1 - (1 - x) ** 3;
export const easeInOut = (x) => (x < 0.5 ? 4 * x * x * x : 1 - (-2 * x + 2) ** 3 / 2);
export const easeOutBack = (x) => 1 + 2.70158 * (x - 1) ** 3 + 1.70158 * (x - 1) ** 2;
export const expoOut = (x) => (x >= 1 ? 1 : 1 - 2 ** (-10 * x));
export const frac = (x) => x - Math.floor(x);

// A canvas of w × h made like `like` (in its document), else an OffscreenCanvas.
export function makeCanvas(like, w, h) {
  const doc = like && like.ownerDocument;
  if (doc && doc.createElement) {
    const c = doc.createElement('canvas');
    c.width = w;
    c.height = h;
    return c;
  }
  return new OffscreenCanvas(w, h);
}
