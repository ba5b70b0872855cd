// Checklist: a card with a title, a progress bar and the items ticked off in turn.
import { rgba } from '../looks.js';
import { rrect } from '../pieces.js';
import { easeOut, isObj, num, prog, str } from '../util.js';

function draw(v, t, s, env) {
  const { ctx, W, H, U, acc, inkHex, setFont, clipText, card } = v;
  const items = Array.isArray(s.items) ? s.items.filter(isObj) : [];
  const n = items.length;
  const cw = 940 * U;
  const ch = (150 + 104 * n) * U;
  const x = (W - cw) / 2;
  const y = 0.36 * H + 60 * U * (1 - easeOut(prog(t, s.t0, s.t0 + 0.5)));
  card(x, y, cw, ch, env);
  if (!(env > 0.003)) return;
  const ticks = items.map((it) => num(it.done, Infinity)).filter((d) => d <= t);
  const done = ticks.length;
  const latest = done ? Math.max(...ticks) : 0;
  ctx.save();
  ctx.globalAlpha = Math.min(1, env);
  const counter = `${done}/${n} done`;
  setFont(400, 34 * U, 0);
  const counterWidth = ctx.measureText(counter).width;
  setFont(600, 50 * U, 0);
  ctx.fillStyle = inkHex;
  ctx.fillText(clipText(str(s.title) || 'Your plan', cw - 108 * U - counterWidth - 30 * U), x + 54 * U, y + 84 * U);
  setFont(400, 34 * U, 0);
  ctx.fillStyle = 'rgba(168,161,214,1)';
  ctx.textAlign = 'right';
  ctx.fillText(counter, x + cw - 54 * U, y + 84 * U);
  ctx.textAlign = 'left';
  const tx = x + 54 * U;
  const tw = cw - 108 * U;
  const ty = y + 112 * U;
  ctx.fillStyle = '#2b3166';
  rrect(ctx, tx, ty, tw, 12 * U, 6 * U);
  ctx.fill();
  const share = n ? (done ? (done - 1 + easeOut(prog(t, latest, latest + 0.3))) / n : 0) : 0;
  if (share > 0) {
    const g = ctx.createLinearGradient(tx, 0, tx + tw, 0);
    g.addColorStop(0, rgba(acc(0), 1));
    g.addColorStop(1, rgba(acc(2), 1));
    ctx.fillStyle = g;
    rrect(ctx, tx, ty, tw * share, 12 * U, 6 * U);
    ctx.fill();
  }
  items.forEach((it, k) => {
    const cx = x + 87 * U;
    const cy = y + (190 + 104 * k) * U;
    ctx.globalAlpha = Math.min(1, env) * (t < num(it.say, -Infinity) ? 0.45 : 1);
    const tick = num(it.done, Infinity);
    if (t >= tick) {
      const sc = 1.3 - 0.3 * easeOut(prog(t, tick, tick + 0.3));
      ctx.fillStyle = rgba(acc(0), 1);
      ctx.beginPath();
      ctx.arc(cx, cy, 33 * U * sc, 0, Math.PI * 2);
      ctx.fill();
      ctx.strokeStyle = '#0b0d2a';
      ctx.lineWidth = 6 * U;
      ctx.lineCap = 'round';
      ctx.lineJoin = 'round';
      ctx.beginPath();
      ctx.moveTo(cx - 13 * U * sc, cy + 1 * U * sc);
      ctx.lineTo(cx - 3 * U * sc, cy + 11 * U * sc);
      ctx.lineTo(cx + 15 * U * sc, cy - 10 * U * sc);
      ctx.stroke();
    } else {
      ctx.strokeStyle = '#4a4f8a';
      ctx.lineWidth = 3 * U;
      ctx.beginPath();
      ctx.arc(cx, cy, 33 * U, 0, Math.PI * 2);
      ctx.stroke();
    }
    let px = 48 * U;
    setFont(400, px, 0);
    const room = cw - 180 * U - 54 * U;
    const w = ctx.measureText(str(it.text)).width;
    if (w > room) setFont(400, (px = Math.max(20 * U, (px * room) / w)), 0);
    ctx.fillStyle = inkHex;
    ctx.fillText(clipText(it.text, room), cx + 93 * U, cy + 0.35 * px);
  });
  ctx.restore();
}

export const checklist = { fade: [0.4, 0.35], draw };
