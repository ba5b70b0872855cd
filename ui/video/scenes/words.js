// Words: the items one after another in the middle of the frame, the last one staying.
import { isObj, num } from '../util.js';

function draw(v, t, s, env) {
  const { text } = v;
  const items = Array.isArray(s.items) ? s.items.filter(isObj) : [];
  items.forEach((it, k) => {
    const last = k === items.length - 1;
    const start = num(it.t, s.t0);
    const end = last ? s.t1 : num(items[k + 1].t, s.t1) - 0.05;
    if (t < start - 0.05 || t > end + 0.6) return;
    text(t, it.text, {
      y: last ? 0.42 : 0.38, size: last ? 120 : 132, stagger: last ? 0.08 : 0, fo: last ? 0.35 : 0.12,
      weight: 700, rise: 30, maxLines: 3, t0: start, t1: end, alpha: env,
    });
  });
}

export const words = { fade: [0.35, 0.35], draw };
