// The end card: the brand mark with rings, the brand name with a sheen, tagline, handle and chip.
import { rgba } from '../looks.js';
import { SAFE } from '../text.js';
import { easeOut, easeOutBack, expoOut, frac, prog, str } from '../util.js';

function draw(v, t, s) {
  const { ctx, W, H, U, acc, inkHex, text, setFont, clipText, mark, chip, brand, brandName } = v;
  const p = expoOut(prog(t, s.t0, s.t0 + 0.7));
  const alpha = p * (1 - prog(t, s.t1 - 0.9, s.t1));
  if (!(alpha > 0.003)) return;
  mark(t, W / 2, 0.37 * H, 220 * U * easeOutBack(p), alpha, s.t0);
  const name = brandName || 'Tavrin';
  const na = alpha * Math.min(prog(t, s.t0 + 0.25, s.t0 + 0.95), 1 - prog(t, s.t1 - 0.9, s.t1));
  if (na > 0.003) {
    let size = 160;
    setFont(600, size * U, 0);
    while (size > 64 && ctx.measureText(name).width >= SAFE * U) setFont(600, (size = Math.max(64, size - 8)) * U, 0);
    const shown = clipText(name, SAFE * U);
    const nw = ctx.measureText(shown).width;
    const cy = 0.55 * H;
    const sc = 0.92 + 0.08 * easeOut(prog(t, s.t0 + 0.25, s.t0 + 1.05));
    ctx.save();
    ctx.globalAlpha = Math.min(1, na);
    ctx.translate(W / 2, cy);
    ctx.scale(sc, sc);
    ctx.translate(-W / 2, -cy);
    const band = 0.8 * nw;
    const left = (W - nw) / 2;
    const bc = left - band / 2 + frac(0.45 * (t - s.t0)) * (nw + band);
    const g = ctx.createLinearGradient(bc - band / 2, 0, bc + band / 2, 0);
    g.addColorStop(0, inkHex);
    g.addColorStop(0.5, '#ffffff');
    g.addColorStop(1, inkHex);
    ctx.fillStyle = g;
    ctx.shadowColor = rgba(acc(2), 0.45);
    ctx.shadowBlur = 30 * U;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillText(shown, W / 2, cy);
    ctx.restore();
  }
  text(t, str(brand.tagline), { y: 0.615, size: 46, weight: 300, stagger: 0.06, maxLines: 2, fo: 0.8, t0: s.t0 + 0.55, t1: s.t1 - 0.3, alpha });
  text(t, str(brand.handle), {
    y: 0.665, size: 36, weight: 600, stagger: 0.03, maxLines: 1, fo: 0.8, ls: 0.04, color: rgba(acc(0), 1),
    t0: s.t0 + 1.1, t1: s.t1 - 0.3, alpha,
  });
  const ca = Math.min(prog(t, s.t0 + 1.5, s.t0 + 1.9), 1 - prog(t, s.t1 - 0.3, s.t1 + 0.2));
  chip(t, s.cta, W / 2, 0.7 * H, ca * alpha);
}

export const cta = { fade: null, draw };
