// Product: the picture on a card, its name and its price.
import { rgba } from '../looks.js';
import { rrect, usable } from '../pieces.js';
import { easeOut, prog, str } from '../util.js';

function draw(v, t, s, env) {
  const { ctx, W, H, U, acc, text, card, chip, cover, images } = v;
  const size = 820 * U;
  const x = (W - size) / 2;
  const y = 0.2 * H;
  const sc = 0.92 + 0.08 * easeOut(prog(t, s.t0, s.t0 + 0.6));
  if (env > 0.003) {
    ctx.save();
    ctx.translate(W / 2, y + size / 2);
    ctx.scale(sc, sc);
    ctx.translate(-W / 2, -(y + size / 2));
    card(x, y, size, size, env);
    ctx.globalAlpha = Math.min(1, env);
    rrect(ctx, x, y, size, size, 34 * U);
    const key = str(s.image);
    const img = key && Object.prototype.hasOwnProperty.call(images, key) && usable(images[key]) ? images[key] : null;
    if (img) cover(img, x, y, size, size, 1 + 0.08 * prog(t, s.t0, s.t1));
    else {
      const g = ctx.createLinearGradient(x, y, x + size, y + size);
      g.addColorStop(0, rgba(acc(1), 0.5));
      g.addColorStop(1, rgba(acc(2), 0.4));
      ctx.fillStyle = g;
      ctx.fill();
    }
    ctx.restore();
  }
  text(t, s.name, { y: 0.69, size: 76, weight: 700, stagger: 0.06, maxLines: 2, t0: s.t0 + 0.25, t1: s.t1, alpha: env });
  const pa = Math.min(prog(t, s.t0 + 0.6, s.t0 + 0.9), 1 - prog(t, s.t1 - 0.3, s.t1));
  chip(t, s.price, W / 2, 0.76 * H, pa * env);
}

export const product = { fade: [0.4, 0.35], draw };
