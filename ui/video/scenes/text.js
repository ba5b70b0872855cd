// Text scenes: a block of words coming in one by one at their spoken times, with a smaller line
// under it. Three kinds share the drawing at their own sizes: big, punch (larger, popping in out of
// a blur) and sub (small and light).
import { num, str } from '../util.js';

function textScene(v, t, s, env, d) {
  const { H, text, layout } = v;
  const times = Array.isArray(s.times) ? s.times : undefined;
  text(t, s.text, {
    y: num(s.y, d.y), size: num(s.size, d.size), weight: num(s.weight, d.weight || 700), stagger: num(s.stagger, d.stagger),
    maxLines: num(s.maxLines, d.maxLines), ls: d.ls, rise: d.rise, blur: d.blur, pop: d.pop, fo: d.fo,
    t0: s.t0, t1: s.t1, times, alpha: env,
  });
  if (str(s.sub) && d.sub) {
    const lay = layout(s.text, { size: num(s.size, d.size), weight: num(s.weight, d.weight || 700), maxLines: num(s.maxLines, d.maxLines), ls: d.ls });
    text(t, s.sub, {
      y: num(s.y, d.y) + d.sub.below + ((lay.lines - 1) * lay.lh) / 2 / H, size: num(s.subSize, d.sub.size), weight: 300,
      stagger: 0.05, maxLines: d.sub.maxLines, t0: num(s.subAt, s.t0 + d.sub.at), t1: s.t1, alpha: env,
    });
  }
}

// A text kind drawn with the defaults d.
const textKind = (d) => ({ fade: [0.35, 0.35], draw: (v, t, s, env) => textScene(v, t, s, env, d) });

export const big = textKind({ y: 0.42, size: 112, stagger: 0.08, maxLines: 4, sub: { at: 0.5, below: 0.13, size: 52, maxLines: 3 } });
export const punch = textKind({ y: 0.4, size: 168, stagger: 0.12, maxLines: 3, rise: 50, blur: 22, pop: true, ls: -0.02, fo: 0.25, sub: { at: 0.9, below: 0.16, size: 54, maxLines: 2 } });
export const sub = textKind({ y: 0.45, size: 64, stagger: 0.05, maxLines: 4, weight: 300 });
