// Strike: the items in a column, each struck through in turn.
import { rrect } from '../pieces.js';
import { easeInOut, easeOut, isObj, num, prog } from '../util.js';

function draw(v, t, s, env) {
  const { ctx, H, U, inkHex, layout, drawWord } = v;
  const items = Array.isArray(s.items) ? s.items.filter(isObj) : [];
  items.forEach((it, k) => {
    const at = num(it.t, s.t0);
    const a = Math.min(prog(t, at, at + 0.3), 1 - prog(t, s.t1 - 0.35, s.t1)) * env;
    if (a <= 0.003) return;
    const lay = layout(it.text, { size: 112, weight: 700, maxLines: 1 });
    const px = lay.size * U;
    const cy = 0.33 * H + k * 175 * U;
    const rise = 30 * U * (1 - easeOut(prog(t, at, at + 0.35)));
    const base = cy - lay.lh / 2 + 0.86 * px + rise;
    const sw = easeInOut(prog(t, num(it.strike, Infinity), num(it.strike, Infinity) + 0.22));
    const dim = 1 - 0.5 * sw;
    for (const wd of lay.words) drawWord(t, wd, lay, wd.x, base, a * dim, 0, 1, inkHex);
    if (sw > 0 && lay.words.length) {
      const first = lay.words[0];
      const lastw = lay.words[lay.words.length - 1];
      const left = first.x;
      const tw = lastw.x + lastw.width - left;
      const x0 = left - 0.03 * tw;
      const bw = 1.06 * tw * sw;
      ctx.save();
      ctx.globalAlpha = Math.min(1, a);
      const g = ctx.createLinearGradient(x0, 0, x0 + 1.06 * tw, 0);
      g.addColorStop(0, '#ff7a93');
      g.addColorStop(1, '#ff9ad5');
      ctx.fillStyle = g;
      ctx.shadowColor = 'rgba(255,122,147,0.6)';
      ctx.shadowBlur = 20 * U;
      rrect(ctx, x0, base - 0.33 * px, bw, 12 * U, 6 * U);
      ctx.fill();
      ctx.restore();
    }
  });
}

export const strike = { fade: [0.35, 0.35], draw };
