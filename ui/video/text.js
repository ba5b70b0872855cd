// Text of a video: markup parsing, layouts that fit the frame, animated words and wrapping, in the
// Sora weights the page loads.
import { rgba } from './looks.js';
import { easeOut, makeCanvas, prog, str, words } from './util.js';

const FONT_WEIGHTS = [300, 400, 600, 700];
const FONT_PATH = '/vendor/fonts/sora/files/sora-latin-';

// The frame's safe width: text stays inside it, 70 (in U) from either edge.
export const SAFE = 940;

// Text markup: lines at "\n", words at white space, stars switch emphasis.
function parseWords(text) {
  const out = [];
  let em = false;
  str(text).split('\n').forEach((para) => {
    const row = [];
    for (const raw of para.split(/[ \t\r\f\v]+/)) {
      let word = '';
      let wem = null;
      for (const ch of raw) {
        if (ch === '*') {
          em = !em;
          continue;
        }
        if (wem === null) wem = em;
        word += ch;
      }
      if (word) row.push({ word, em: wem });
    }
    if (row.length) out.push(row);
  });
  return out;
}

// The grapheme clusters of a text, so an emoji with its modifiers is never cut in two.
const segmenter = typeof Intl !== 'undefined' && typeof Intl.Segmenter === 'function'
  ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null;
function graphemes(text) {
  return segmenter ? Array.from(segmenter.segment(text), (s) => s.segment) : Array.from(text);
}

// The text kit of a drawer (engine.js): {setFont, clipText, layout, drawWord, text, wrapLines}.
export function makeText(drawer) {
  const { canvas, ctx, W, H, U, acc, inkHex, family, hasSpacing } = drawer;

  const fontOf = (weight, px) => `${weight} ${px}px "${family}", sans-serif`;
  function setFont(weight, px, ls) {
    ctx.font = fontOf(weight, px);
    if (hasSpacing) ctx.letterSpacing = ls ? `${ls * px}px` : '0px';
  }

  const ELLIPSIS = '…';

  // `text` in the current font cut at a grapheme and ended with "…" to measure at most `width`;
  // whole when it fits, unless `always` asks for the ellipsis anyway (text left out after it).
  function clipText(text, width, always) {
    text = str(text);
    if (!always && ctx.measureText(text).width <= width) return text;
    const gs = graphemes(text);
    const cut = (n) => gs.slice(0, n).join('').trimEnd() + ELLIPSIS;
    let lo = 0;
    let hi = gs.length;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (ctx.measureText(cut(mid)).width <= width) lo = mid;
      else hi = mid - 1;
    }
    return lo ? cut(lo) : ELLIPSIS;
  }

  // A word too wide for `width` in the current font, in pieces that each fit (a piece holds at
  // least one grapheme).
  function breakWord(word, width) {
    const out = [];
    let piece = '';
    for (const g of graphemes(word)) {
      if (piece && ctx.measureText(piece + g).width > width) {
        out.push(piece);
        piece = g;
      } else piece += g;
    }
    if (piece) out.push(piece);
    return out;
  }

  const layouts = new Map();
  const LAYOUT_DEFAULTS = { maxw: SAFE, maxLines: 4, size: 110, weight: 700, ls: -0.015, lh: 1.14, align: 'center', left: 90 };

  // Fits a text: sizes from `size` down by 6 (to 40 at the least) until every word fits the width
  // and the lines fit. Where nothing fits at the smallest size, words wider than the width break
  // into pieces and the lines past the last one allowed are left out, the last one ending in
  // "…". Returns {size, lh, lines, words: [{word, em, width, x, line}]} in pixels (size in U).
  function layout(text, options) {
    const o = { ...LAYOUT_DEFAULTS };
    for (const k of Object.keys(LAYOUT_DEFAULTS)) if (options && options[k] !== undefined && options[k] !== null) o[k] = options[k];
    const key = JSON.stringify([str(text), o]);
    const hit = layouts.get(key);
    if (hit) return hit;
    const rows = parseWords(text);
    const maxw = o.maxw * U;
    const maxLines = o.maxLines >= 1 ? Math.floor(o.maxLines) : 1;
    const wrap = (px, breaking) => {
      setFont(o.weight, px, o.ls);
      const space = ctx.measureText(' ').width;
      const lines = [];
      let tooWide = false;
      for (const row of rows) {
        let line = [];
        let w = 0;
        for (const whole of row) {
          let pieces = [whole];
          if (ctx.measureText(whole.word).width > maxw) {
            tooWide = true;
            if (breaking) pieces = breakWord(whole.word, maxw).map((word) => ({ word, em: whole.em }));
          }
          for (const wd of pieces) {
            const ww = ctx.measureText(wd.word).width;
            if (line.length && w + space + ww > maxw) {
              lines.push(line);
              line = [];
              w = 0;
            }
            w += (line.length ? space : 0) + ww;
            line.push(wd);
          }
        }
        if (line.length) lines.push(line);
      }
      return { lines, fits: !tooWide && lines.length <= maxLines };
    };
    let size = o.size > 0 ? o.size : 1;
    const minSize = Math.min(40, size);
    let wrapped = wrap(size * U, false);
    while (!wrapped.fits && size - 6 >= minSize) {
      size -= 6;
      wrapped = wrap(size * U, false);
    }
    const drawSize = size;
    const px = drawSize * U;
    if (!wrapped.fits) {
      wrapped = wrap(px, true);
      if (wrapped.lines.length > maxLines) {
        // The last line kept ends in "…" within the width.
        wrapped.lines.length = maxLines;
        const last = wrapped.lines[maxLines - 1].slice();
        setFont(o.weight, px, o.ls);
        const space = ctx.measureText(' ').width;
        const tail = last.pop();
        const before = last.reduce((a, wd) => a + ctx.measureText(wd.word).width + space, 0);
        last.push({ word: clipText(tail.word, maxw - before, true), em: tail.em });
        wrapped.lines[maxLines - 1] = last;
      }
    }
    setFont(o.weight, px, o.ls);
    const space = ctx.measureText(' ').width;
    const out = [];
    wrapped.lines.forEach((line, li) => {
      const ws = line.map((wd) => ctx.measureText(wd.word).width);
      const lw = ws.reduce((a, b) => a + b, 0) + space * (line.length - 1);
      let x = o.align === 'left' ? o.left * U : (W - lw) / 2;
      line.forEach((wd, k) => {
        out.push({ word: wd.word, em: wd.em, width: ws[k], x, line: li });
        x += ws[k] + space;
      });
    });
    const res = { size: drawSize, lh: o.lh * px, lines: wrapped.lines.length, words: out, weight: o.weight, ls: o.ls };
    layouts.set(key, res);
    return res;
  }

  // Scratch canvases for blurred words: blurring a small canvas costs a fraction of a filter
  // on the whole frame.
  let scratchA = null;
  let scratchB = null;
  function scratch(which, w, h) {
    let c = which === 0 ? scratchA : scratchB;
    if (!c) {
      c = makeCanvas(canvas, w, h);
      if (which === 0) scratchA = c;
      else scratchB = c;
    }
    // Sized to the word every time (which also clears it): a larger scratch would let the
    // blur spill past the copied area and make a frame depend on the frames before it.
    c.width = w;
    c.height = h;
    return [c, c.getContext('2d')];
  }

  // Sets fill and shadow of a word on `c` whose left edge is at x0 and width w.
  function wordPaint(c, t, em, x0, w, color) {
    if (em) {
      const off = w * (0.5 - 0.5 * Math.cos(2 * Math.PI * 0.35 * t));
      const g = c.createLinearGradient(x0 - off, 0, x0 - off + 2 * w, 0);
      g.addColorStop(0, rgba(acc(0), 1));
      g.addColorStop(0.35, rgba(acc(1), 1));
      g.addColorStop(0.7, rgba(acc(2), 1));
      g.addColorStop(1, rgba(acc(3), 1));
      c.fillStyle = g;
      c.shadowColor = rgba(acc(2), 0.45);
      c.shadowBlur = 26 * U;
    } else {
      c.fillStyle = color;
      c.shadowColor = 'rgba(0,0,0,0.35)';
      c.shadowBlur = 18 * U;
    }
    c.shadowOffsetX = 0;
    c.shadowOffsetY = 0;
  }

  // One word with its left edge at x and baseline y.
  function drawWord(t, wd, lay, x, y, alpha, blur, scale, color) {
    const px = lay.size * U;
    if (blur > 0.4) {
      const shadow = (wd.em ? 26 : 18) * U;
      const pad = Math.ceil(3 * blur + 1.5 * shadow + 4);
      const bw = Math.ceil(wd.width + 2 * pad);
      const bh = Math.ceil(1.4 * px + 2 * pad);
      // Large blurs are drawn at half resolution: the blur hides the difference.
      const k = blur > 12 ? 0.25 : blur > 6 ? 0.5 : 1;
      const sw = Math.ceil(bw * k);
      const sh = Math.ceil(bh * k);
      const [a, ax] = scratch(0, sw, sh);
      ax.setTransform(k, 0, 0, k, 0, 0);
      ax.font = fontOf(lay.weight, px);
      if (hasSpacing) ax.letterSpacing = lay.ls ? `${lay.ls * px}px` : '0px';
      wordPaint(ax, t, wd.em, pad, wd.width, color);
      ax.fillText(wd.word, pad, pad + 1.05 * px);
      const [b, bx] = scratch(1, sw, sh);
      bx.filter = `blur(${blur * k}px)`;
      bx.drawImage(a, 0, 0, sw, sh, 0, 0, sw, sh);
      bx.filter = 'none';
      ctx.save();
      ctx.globalAlpha = alpha;
      if (scale !== 1) {
        const cx = x + wd.width / 2;
        const cy = y - 0.35 * px;
        ctx.translate(cx, cy);
        ctx.scale(scale, scale);
        ctx.translate(-cx, -cy);
      }
      ctx.drawImage(b, 0, 0, sw, sh, x - pad, y - 1.05 * px - pad, bw, bh);
      ctx.restore();
      return;
    }
    ctx.save();
    ctx.globalAlpha = alpha;
    if (scale !== 1) {
      const cx = x + wd.width / 2;
      const cy = y - 0.35 * px;
      ctx.translate(cx, cy);
      ctx.scale(scale, scale);
      ctx.translate(-cx, -cy);
    }
    ctx.font = fontOf(lay.weight, px);
    if (hasSpacing) ctx.letterSpacing = lay.ls ? `${lay.ls * px}px` : '0px';
    wordPaint(ctx, t, wd.em, x, wd.width, color);
    ctx.fillText(wd.word, x, y);
    ctx.restore();
  }

  const TEXT_DEFAULTS = { y: 0.45, t0: 0, t1: Infinity, stagger: 0.08, dur: 0.5, fo: 0.45, rise: 26, blur: 10, pop: false, alpha: 1 };

  // A block of animated words centred at height y (fraction of H).
  function text(t, body, options) {
    const o = { ...TEXT_DEFAULTS };
    for (const [k, v] of Object.entries(options || {})) if (v !== undefined && v !== null) o[k] = v;
    if (!str(body).trim()) return;
    const t1 = Number.isFinite(o.t1) ? o.t1 : Infinity;
    if (t < o.t0 - 0.05 || t > t1 + 0.6) return;
    const lay = layout(body, o);
    const px = lay.size * U;
    const q = t1 === Infinity ? 0 : easeOut(prog(t, t1, t1 + o.fo));
    const top = o.y * H - (lay.lines * lay.lh) / 2;
    const color = o.color || inkHex;
    const tm = Array.isArray(o.times) ? o.times : null;
    lay.words.forEach((wd, k) => {
      const start = tm && Number.isFinite(tm[k]) ? tm[k] : o.t0 + k * o.stagger;
      const p = easeOut(prog(t, start, start + o.dur));
      const a = p * (1 - q) * o.alpha;
      if (a <= 0.003) return;
      const y = top + wd.line * lay.lh + 0.86 * px + ((1 - p) * o.rise - 14 * q) * U;
      const blur = ((1 - p) * o.blur + 6 * q) * U;
      drawWord(t, wd, lay, wd.x, y, Math.min(1, a), blur, o.pop ? 1.18 - 0.18 * p : 1, color);
    });
  }

  // Greedy word wrap by measured width in the current font; a word wider than `width` breaks.
  function wrapLines(body, width) {
    const out = [];
    for (const para of str(body).split('\n')) {
      let line = '';
      const pieces = words(para).flatMap((w) => (ctx.measureText(w).width > width ? breakWord(w, width) : [w]));
      for (const w of pieces) {
        const next = line ? line + ' ' + w : w;
        if (line && ctx.measureText(next).width > width) {
          out.push(line);
          line = w;
        } else line = next;
      }
      if (line) out.push(line);
    }
    return out;
  }

  return { setFont, clipText, layout, drawWord, text, wrapLines };
}

// Adds the Sora weights the scenes use to the page; a weight that fails to load is left to the
// system font.
export function loadFonts(doc) {
  doc = doc || globalThis.document;
  if (!doc || !doc.fonts || typeof globalThis.FontFace !== 'function') return Promise.resolve();
  return Promise.all(FONT_WEIGHTS.map((w) => {
    const face = new globalThis.FontFace('Sora', `url(${FONT_PATH}${w}-normal.woff2)`, { weight: String(w) });
    return face.load().then((f) => doc.fonts.add(f), () => {});
  }));
}
