// The timing of a video: buildSpec turns a video script and its voice-clip lengths into a timed
// plan of scenes that Video draws.
import { LOOKS, LOOK_NAMES } from './looks.js';
import { mulberry32 } from './random.js';
import { isObj, round, seedOf, str, words } from './util.js';

// Seconds a line takes without a voice clip.
function estimate(text) {
  return Math.max(1.1, words(text).length / 2.7 + 0.35);
}

export function buildSpec(script, lengths, options) {
  script = isObj(script) ? script : {};
  options = isObj(options) ? options : {};
  lengths = Array.isArray(lengths) ? lengths : [];
  const seed = seedOf(script.seed) || seedOf(options.seed) || 1;
  const G = mulberry32((Math.imul(seed, 7919) + 13) | 0);
  const look = typeof script.look === 'string' && Object.prototype.hasOwnProperty.call(LOOKS, script.look)
    ? script.look
    : LOOK_NAMES[Math.floor(G() * LOOK_NAMES.length)];
  const brand = { ...(isObj(options.brand) ? options.brand : {}), ...(isObj(script.brand) ? script.brand : {}) };
  const palette = Array.isArray(script.palette) && script.palette.length ? script.palette.slice()
    : Array.isArray(options.palette) && options.palette.length ? options.palette.slice() : null;
  const clip = (i) => {
    const n = Number(lengths[i]);
    return Number.isFinite(n) && n > 0 ? n : 0;
  };

  const lines = Array.isArray(script.lines) ? script.lines : [];
  const scenes = [];
  const hits = [];
  const warp = [];
  const voice = [];
  let t = 0.5;
  lines.forEach((raw, i) => {
    const line = isObj(raw) ? raw : {};
    const say = str(line.say);
    const show = str(line.show);
    const d = clip(i) || estimate(say.trim() ? say : show);
    const start = t;
    const end = t + d;
    const last = i === lines.length - 1;
    const kind = str(line.scene) || 'big';
    const shown = show || say;
    const scene = { type: kind, t0: start - 0.02, t1: end + (last ? 0.2 : 0.25) };
    if (kind === 'words' || kind === 'strike' || kind === 'checklist') {
      const src = Array.isArray(line.items) && line.items.length ? line.items : shown.split('|');
      const items = src.map((x) => str(x).trim()).filter((x) => x !== '');
      const L = Math.max(1, items.reduce((n, x) => n + x.length, 0));
      const n = items.length;
      let a = 0;
      scene.items = items.map((text) => {
        const c = start + 0.05 + ((d - 0.1) * a) / L;
        a += text.length;
        return { text, t: c, strike: c + (0.7 * d) / n, done: c + (0.85 * d) / n, say: c };
      });
      if (kind === 'checklist') scene.title = str(line.title) || 'Your plan';
    } else if (kind === 'notify') {
      scene.headline = shown;
      scene.text = str(line.notify);
      scene.at = start + 0.55 * d;
      if (str(line.note)) scene.note = line.note;
    } else if (kind === 'product') {
      scene.image = str(line.image);
      scene.name = str(line.name) || shown;
      scene.price = str(line.price);
    } else {
      scene.text = shown;
      const m = words(shown.replace(/\*/g, '')).length;
      scene.times = [];
      for (let k = 0; k < m; k++) scene.times.push(start + 0.08 + ((d - 0.2) * k) / Math.max(1, m));
      if (str(line.sub)) scene.sub = line.sub;
      if (kind === 'punch') {
        const h = round(start, 2);
        hits.push(h);
        if (G() < 0.6) warp.push(h);
      }
    }
    scenes.push(scene);
    voice.push({ i, t: round(start, 3) });
    t = end + (last ? 0.4 : 0.32);
  });

  const closing = isObj(script.end) ? script.end : {};
  const closingSay = str(closing.say).trim();
  const E = t + 0.15;
  const e = clip(lines.length) || (closingSay ? estimate(closingSay) : 0);
  const len = Math.max(3.4, e + 1.6);
  scenes.push({ type: 'cta', t0: E, t1: E + len, cta: str(closing.chip) });
  if (closingSay) voice.push({ i: lines.length, t: round(E + 0.3, 3) });
  hits.push(round(E, 2));
  const duration = round(E + len, 2);
  return {
    w: 1080,
    h: 1920,
    fps: 30,
    seed,
    look,
    palette,
    brand,
    scenes,
    hits,
    warp,
    voice,
    endAt: E,
    duration,
    shoots: [1.2, duration / 2],
  };
}
