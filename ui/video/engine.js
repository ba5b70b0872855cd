// The video scene engine: Video draws any moment of a timed plan (spec.js) on a canvas. Drawing is
// a pure function of the time (no state carried between frames but text layouts), so frames can be
// drawn in any order. Loads without a DOM: the canvas is touched only when a frame is drawn. Each
// scene kind is a module of scenes/ with its fades, found by name in SCENES.
import { makeBackground } from './background.js';
import { BLACK, LOOKS, paletteFor, parseHex, rgba } from './looks.js';
import { makePieces } from './pieces.js';
import { checklist } from './scenes/checklist.js';
import { cta } from './scenes/cta.js';
import { notify } from './scenes/notify.js';
import { product } from './scenes/product.js';
import { strike } from './scenes/strike.js';
import { big, punch, sub } from './scenes/text.js';
import { words } from './scenes/words.js';
import { makeText } from './text.js';
import { isObj, num, own, prog, seedOf, str, times } from './util.js';

// The scene kinds by the name in a spec's `type`: fade [in, out] in seconds (null: the scene fades
// itself) and draw(v, t, s, env) with the drawer v and the fade level env. Unknown kinds draw as big.
const SCENES = { big, punch, sub, words, strike, checklist, notify, product, cta };

// The fade level of scene s at time t: in over fi seconds from t0, out over fo up to t1 (the
// scene's own fi and fo win).
function envelope(t, s, fi, fo) {
  const a = num(s.fi, fi);
  const b = num(s.fo, fo);
  return Math.min(prog(t, s.t0, s.t0 + a), 1 - prog(t, s.t1 - b, s.t1));
}

function drawScene(v, t, s) {
  const kind = own(SCENES, s.type) ? SCENES[s.type] : SCENES.big;
  if (!kind.fade) return kind.draw(v, t, s);
  const env = envelope(t, s, kind.fade[0], kind.fade[1]);
  if (env <= 0 && t > s.t1) return;
  return kind.draw(v, t, s, env);
}

// The drawer of one timed spec on one canvas.
export function Video(canvas, spec, assets) {
  spec = isObj(spec) ? spec : {};
  const images = assets && isObj(assets.images) ? assets.images : {};
  const ctx = canvas.getContext('2d');
  const W = canvas.width;
  const H = canvas.height;
  const look = own(LOOKS, spec.look) ? LOOKS[spec.look] : LOOKS.night;
  const seed = seedOf(spec.seed);
  const pal = paletteFor(spec.palette, seed || 7).map(parseHex);
  const brand = isObj(spec.brand) ? spec.brand : {};
  const scenes = Array.isArray(spec.scenes) ? spec.scenes.filter(isObj) : [];
  const hasSpacing = 'letterSpacing' in ctx;

  // What the parts of the drawer share; each part adds its own functions for those after it.
  const v = {
    spec,
    canvas,
    ctx,
    W,
    H,
    U: W / 1080,
    look,
    seed,
    acc: (n) => pal[n % pal.length],
    inkHex: parseHex(spec.ink) ? spec.ink : look.ink,
    family: str(spec.font) || 'Sora',
    brand,
    brandName: str(brand.name).trim(),
    images,
    hits: times(spec.hits),
    warps: times(spec.warp),
    D: num(spec.duration, 10),
    hasConic: typeof ctx.createConicGradient === 'function',
    hasSpacing,
  };
  // The background draws its stars, fields, embers and shooting stars from the seed here, first.
  const bg = makeBackground(v);
  Object.assign(v, makeText(v));
  Object.assign(v, makePieces(v));
  const D = v.D;

  function reset() {
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalAlpha = 1;
    ctx.globalCompositeOperation = 'source-over';
    ctx.filter = 'none';
    ctx.shadowColor = 'rgba(0,0,0,0)';
    ctx.shadowBlur = 0;
    ctx.shadowOffsetX = 0;
    ctx.shadowOffsetY = 0;
    ctx.textAlign = 'left';
    ctx.textBaseline = 'alphabetic';
    ctx.lineCap = 'butt';
    ctx.lineJoin = 'miter';
    if (hasSpacing) ctx.letterSpacing = '0px';
  }

  function render(t) {
    t = Number(t) || 0;
    reset();
    const lv = bg.levels(t);
    bg.background(t, lv);
    for (const s of scenes) {
      const t0 = num(s.t0, 0);
      const t1 = num(s.t1, t0);
      if (t < t0 - 0.1 || t > t1 + 0.8) continue;
      ctx.save();
      drawScene(v, t, { ...s, t0, t1 });
      ctx.restore();
      reset();
    }
    bg.flashes(t);
    const fade = Math.max(1 - prog(t, 0, 0.45), prog(t, D - 0.55, D));
    if (fade > 0) {
      ctx.fillStyle = rgba(BLACK, fade);
      ctx.fillRect(0, 0, W, H);
    }
  }

  const { layout, text, card, mark, chip, wrapLines } = v;
  return { render, layout, text, card, mark, chip, wrapLines, palette: pal.map((c) => rgba(c, 1)), look, canvas };
}
