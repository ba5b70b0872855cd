// Notify: a headline, then a notification card dropping in under it.
import { easeOutBack, num, prog, str } from '../util.js';

function draw(v, t, s, env) {
  const { ctx, W, H, U, inkHex, text, setFont, clipText, wrapLines, card, mark, brandName } = v;
  text(t, s.headline, { y: 0.27, size: 84, weight: 700, stagger: 0.07, maxLines: 3, t0: s.t0, t1: s.t1, alpha: env });
  const at = num(s.at, s.t0 + 0.4);
  if (t < at) return;
  const a = env * prog(t, at, at + 0.35);
  if (!(a > 0.003)) return;
  const e = easeOutBack(prog(t, at, at + 0.55));
  const cw = 940 * U;
  const ch = 250 * U;
  const x = (W - cw) / 2;
  const y = 0.47 * H;
  ctx.save();
  const sc = 0.9 + 0.1 * e;
  ctx.translate(W / 2, y + ch / 2 - 140 * U * (1 - e));
  ctx.scale(sc, sc);
  ctx.translate(-W / 2, -(y + ch / 2));
  card(x, y, cw, ch, a, 0.25);
  mark(t, x + 92 * U, y + ch / 2, 104 * U, a);
  ctx.globalAlpha = Math.min(1, a);
  setFont(600, 44 * U, 0);
  ctx.fillStyle = inkHex;
  ctx.fillText(clipText(str(s.app) || brandName || 'Tavrin', cw - 176 * U - 150 * U), x + 176 * U, y + 92 * U);
  setFont(400, 32 * U, 0);
  ctx.fillStyle = '#a8a1d6';
  ctx.fillText('now', x + cw - 100 * U, y + 92 * U);
  setFont(400, 44 * U, 0);
  ctx.fillStyle = inkHex;
  wrapLines(s.text, cw - 220 * U).slice(0, 2).forEach((line, i) => ctx.fillText(line, x + 176 * U, y + (152 + 56 * i) * U));
  ctx.restore();
  ctx.save();
  ctx.globalAlpha = Math.min(1, 0.9 * a);
  setFont(400, 28 * U, 0);
  ctx.fillStyle = '#8a83bd';
  ctx.textAlign = 'center';
  ctx.fillText(str(s.note) || 'Example notification', W / 2, y + ch + 64 * U);
  ctx.restore();
}

export const notify = { fade: [0.35, 0.3], draw };
