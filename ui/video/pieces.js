// The pieces the scenes are built from: rounded boxes, cards, pictures cut to fit, the brand mark
// and the chip.
import { WHITE, rgba } from './looks.js';
import { SAFE } from './text.js';
import { clamp01, prog, str } from './util.js';

// A rounded rectangle path on the context c.
export function rrect(c, x, y, w, h, r) {
  r = Math.max(0, Math.min(r, w / 2, h / 2));
  c.beginPath();
  c.moveTo(x + r, y);
  c.arcTo(x + w, y, x + w, y + h, r);
  c.arcTo(x + w, y + h, x, y + h, r);
  c.arcTo(x, y + h, x, y, r);
  c.arcTo(x, y, x + w, y, r);
  c.closePath();
}

// Whether a picture has loaded with a size.
export function usable(img) {
  return !!img && (img.naturalWidth || img.videoWidth || img.width) > 0;
}

function imageSize(img) {
  return [img.naturalWidth || img.videoWidth || img.width, img.naturalHeight || img.videoHeight || img.height];
}

// The pieces of a drawer (engine.js) with its text kit: {card, cover, mark, chip}.
export function makePieces(drawer) {
  const { ctx, U, acc, inkHex, brand, brandName, images, hasConic, setFont, clipText } = drawer;

  // A card with its top-left at (x, y), in pixels.
  function card(x, y, w, h, alpha, glowStrength) {
    if (!(alpha > 0.003)) return;
    const gs = glowStrength === undefined ? 0.35 : glowStrength;
    ctx.save();
    ctx.globalAlpha = Math.min(1, alpha);
    rrect(ctx, x, y, w, h, 34 * U);
    ctx.shadowColor = 'rgba(0,0,0,0.55)';
    ctx.shadowBlur = 60 * U;
    ctx.shadowOffsetY = 24 * U;
    ctx.fillStyle = 'rgba(18,22,52,0.88)';
    ctx.fill();
    ctx.shadowOffsetY = 0;
    ctx.shadowColor = rgba(acc(2), gs);
    ctx.shadowBlur = 50 * U;
    ctx.strokeStyle = rgba(acc(2), 0.38);
    ctx.lineWidth = 2 * U;
    ctx.stroke();
    ctx.restore();
  }

  // Fills the current path with img covering the box (x, y, w, h) around its centre, zoomed by z.
  // A fill's edge is anti-aliased on every kind of canvas; a clip's is not on a worker's canvas,
  // which draws the same frames as the page's (frame_pool.js).
  function cover(img, x, y, w, h, z) {
    const [iw, ih] = imageSize(img);
    const s = Math.max(w / iw, h / ih) * z;
    const pattern = ctx.createPattern(img, 'no-repeat');
    pattern.setTransform(new globalThis.DOMMatrix([s, 0, 0, s, x + (w - iw * s) / 2, y + (h - ih * s) / 2]));
    ctx.fillStyle = pattern;
    ctx.fill();
  }

  const isOwn = str(brand.mark) === 'orb' || brandName.toLowerCase() === 'tavrin';
  // The first character as a code point: a name starting with an emoji keeps its whole emoji.
  const letter = brandName ? (Array.from(brandName)[0] || '').toUpperCase() : '';
  const logo = str(brand.logo) && Object.prototype.hasOwnProperty.call(images, brand.logo) && usable(images[brand.logo]) ? images[brand.logo] : null;

  // The brand mark centred at (cx, cy), `size` pixels across; rings from `ringStart` when given.
  function mark(t, cx, cy, size, alpha, ringStart) {
    if (!(alpha > 0.003) || !(size > 0)) return;
    const r = size / 2;
    ctx.save();
    ctx.globalAlpha = Math.min(1, alpha);
    const hg = ctx.createRadialGradient(cx, cy, 0, cx, cy, 1.7 * size);
    hg.addColorStop(0, rgba(acc(2), 0.5 * (0.8 + 0.2 * Math.sin(1.7 * t))));
    hg.addColorStop(0.45, rgba(acc(0), 0.14));
    hg.addColorStop(1, rgba(acc(0), 0));
    ctx.fillStyle = hg;
    ctx.fillRect(cx - 1.7 * size, cy - 1.7 * size, 3.4 * size, 3.4 * size);
    if (Number.isFinite(ringStart)) {
      ctx.lineWidth = 2 * U;
      for (let j = 0; j < 3; j++) {
        const p = prog(t, ringStart + 0.14 * j, ringStart + 0.14 * j + 1.5);
        if (!(p > 0 && p < 1)) continue;
        ctx.strokeStyle = rgba(WHITE, 0.5 * (1 - p));
        ctx.beginPath();
        ctx.arc(cx, cy, r + (4.2 * r - r) * p, 0, Math.PI * 2);
        ctx.stroke();
      }
    }
    if (logo) {
      ctx.beginPath();
      ctx.arc(cx, cy, r, 0, Math.PI * 2);
      cover(logo, cx - r, cy - r, size, size, 1);
      ctx.restore();
      return;
    }
    let fill;
    if (hasConic) {
      fill = ctx.createConicGradient(3.66 + 0.6 * t, cx, cy);
      [0, 1, 2, 3].forEach((n, i) => fill.addColorStop(i / 4, rgba(acc(n), 1)));
      fill.addColorStop(1, rgba(acc(0), 1));
    } else fill = rgba(acc(1), 1);
    ctx.save();
    ctx.fillStyle = fill;
    ctx.shadowColor = rgba(acc(2), 0.7);
    ctx.shadowBlur = 0.55 * size;
    ctx.beginPath();
    ctx.arc(cx, cy, r, 0, Math.PI * 2);
    ctx.fill();
    ctx.restore();
    const hx = cx - 0.36 * r;
    const hy = cy - 0.44 * r;
    const hl = ctx.createRadialGradient(hx, hy, 0, hx, hy, 0.5 * r);
    hl.addColorStop(0, 'rgba(255,255,255,0.85)');
    hl.addColorStop(1, 'rgba(255,255,255,0)');
    ctx.fillStyle = hl;
    ctx.beginPath();
    ctx.arc(hx, hy, 0.5 * r, 0, Math.PI * 2);
    ctx.fill();
    if (isOwn) {
      ctx.strokeStyle = 'rgba(255,255,255,0.88)';
      ctx.lineWidth = 0.07 * size;
      ctx.lineCap = 'round';
      ctx.beginPath();
      ctx.arc(cx, cy, 0.56 * r, -1.9 + 0.4 * t, -0.1 + 0.4 * t);
      ctx.stroke();
    } else if (letter) {
      setFont(700, 0.48 * size, 0);
      ctx.fillStyle = 'rgba(255,255,255,0.95)';
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.fillText(letter, cx, cy + 0.02 * size);
    }
    ctx.restore();
  }

  // A pill for a short text, centred on cx with its top at `top`.
  function chip(t, label, cx, top, alpha) {
    label = str(label).trim();
    if (!label || !(alpha > 0.003)) return;
    ctx.save();
    ctx.globalAlpha = Math.min(1, alpha);
    setFont(600, 32 * U, 0);
    label = clipText(label, (SAFE - 74) * U);
    const w = ctx.measureText(label).width + 74 * U;
    const h = 70 * U;
    const x = cx - w / 2;
    rrect(ctx, x, top, w, h, h / 2);
    ctx.fillStyle = 'rgba(16,20,46,0.86)';
    ctx.fill();
    ctx.strokeStyle = rgba(acc(0), 0.45);
    ctx.lineWidth = 2 * U;
    ctx.stroke();
    ctx.fillStyle = rgba(acc(0), clamp01(0.55 + 0.45 * Math.sin(7 * t)));
    ctx.beginPath();
    ctx.arc(x + 34 * U, top + h / 2, 7 * U, 0, Math.PI * 2);
    ctx.fill();
    ctx.fillStyle = inkHex;
    ctx.fillText(label, x + 52 * U, top + h / 2 + 11 * U);
    ctx.restore();
  }

  return { card, cover, mark, chip };
}
