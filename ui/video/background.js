// The background of a video: the look's gradient, glows, stars, shooting stars, waves, grid and
// embers, the levels that brighten and warp them at the hits, and the flashes. Everything moving is
// drawn up front from the drawer's seed, so a frame depends on the time alone.
import { LOOKS, WHITE, rgba } from './looks.js';
import { mulberry32 } from './random.js';
import { clamp01, easeOut, frac, makeCanvas, prog, times } from './util.js';

// The background painter of a drawer (engine.js): {levels, background, flashes}.
export function makeBackground(drawer) {
  const { canvas, ctx, W, H, U, look, acc, seed, hits, warps, D, spec } = drawer;

  // The drawer's own draws, in this order: stars, colour fields, embers, shooting stars.
  const R = mulberry32(seed || 7);
  const span = (a, b) => a + (b - a) * R();
  const area = (W * H) / (1080 * 1920);
  const stars = [];
  for (const [count, s0, s1, a0, a1, bright] of [
    [900, 0.5, 1.2, 0.18, 0.55, false],
    [330, 0.9, 1.8, 0.4, 0.85, false],
    [70, 1.6, 2.8, 0.75, 1, true],
  ]) {
    const n = Math.round(count * area);
    for (let i = 0; i < n; i++) {
      const s = { x: R(), y: R(), size: span(s0, s1), alpha: span(a0, a1), phase: span(0, 6.28), speed: span(0.4, 2.6), hue: R(), bright };
      s.rgb = s.hue < 0.7 ? WHITE : acc(Math.floor(s.hue * 10));
      s.color = rgba(s.rgb, 1);
      stars.push(s);
    }
  }
  const fields = [];
  for (let i = 0; i < 5; i++) {
    fields.push({ x: R(), y: R(), r: span(0.35, 0.8), speed: span(0.02, 0.07), phase: span(0, 6.28), rgb: acc(i) });
  }
  const embers = [];
  for (let i = 0; i < 40; i++) embers.push({ x: R(), y: R(), size: span(1, 4), speed: span(0.01, 0.05), phase: span(0, 6.28) });
  const shootTimes = Array.isArray(spec.shoots) ? times(spec.shoots) : [1.4, 0.55 * D];
  const shoots = shootTimes.map((at) => ({
    at,
    x: span(0.15, 0.85),
    y: span(0.08, 0.33),
    angle: (span(200, 212) * Math.PI) / 180,
    len: span(280, 400),
  }));
  const NEBULAE = [
    { x: 0.12, y: 0.18, r: 0.75, a: 2 },
    { x: 0.88, y: 0.3, r: 0.65, a: 0 },
    { x: 0.5, y: 0.78, r: 0.9, a: 1 },
  ];

  // ---- levels ----

  function levels(t) {
    let warp = 0;
    for (const h of warps) {
      let v = 0;
      if (t >= h - 0.05 && t < h + 0.12) v = (t - (h - 0.05)) / 0.17;
      else if (t >= h + 0.12 && t < h + 1.2) v = 1 - (t - (h + 0.12)) / 1.08;
      warp = Math.max(warp, v);
    }
    let boost = 0;
    for (const h of hits) if (t >= h && t < h + 1.4) boost = Math.max(boost, 1 - (t - h) / 1.4);
    const fade = Math.min(clamp01(t), 1 - prog(t, D - 1.1, D));
    return {
      warp,
      boost,
      star: (1 + 0.6 * boost) * fade,
      galaxy: (0.55 + 0.45 * prog(t, 0, 0.6 * D)) * fade + 0.4 * boost,
    };
  }

  // ---- background ----

  // A radial glow of `rgb` at alpha a (centre), `mid` at half the radius, 0 at the rim, on the
  // context c (frame coordinates); filled over its bounding square only.
  function glow(c, x, y, r, rgb, a, mid) {
    if (!(r > 0) || !(a > 0.001)) return;
    const g = c.createRadialGradient(x, y, 0, x, y, r);
    g.addColorStop(0, rgba(rgb, a));
    if (mid !== undefined) g.addColorStop(0.5, rgba(rgb, mid));
    g.addColorStop(1, rgba(rgb, 0));
    c.fillStyle = g;
    const x0 = Math.max(0, x - r);
    const y0 = Math.max(0, y - r);
    const x1 = Math.min(W, x + r);
    const y1 = Math.min(H, y + r);
    if (x1 > x0 && y1 > y0) c.fillRect(x0, y0, x1 - x0, y1 - y0);
  }

  // The look's glows, summed on a quarter-size layer that is then added to the frame: they are
  // smooth, so the smaller layer looks the same at a fraction of the cost of full-size fills.
  let lightCanvas = null;
  function lights(t, g) {
    const lw = Math.max(1, Math.ceil(W / 4));
    const lh = Math.max(1, Math.ceil(H / 4));
    if (!lightCanvas) lightCanvas = makeCanvas(canvas, lw, lh);
    lightCanvas.width = lw;
    lightCanvas.height = lh;
    const c = lightCanvas.getContext('2d');
    c.setTransform(lw / W, 0, 0, lh / H, 0, 0);
    c.globalCompositeOperation = 'lighter';
    if (look === LOOKS.night) {
      for (let i = 0; i < 6; i++) {
        const f = i / 5;
        const x = (-0.15 + 1.3 * f) * W;
        const y = (0.16 + 0.5 * f) * H + 20 * U * Math.sin(0.2 * t + i);
        glow(c, x, y, (0.42 + 0.12 * Math.sin(2.1 * i)) * W, acc(i + 1), 0.16 * g, 0.06 * g);
      }
      for (const n of NEBULAE) glow(c, (n.x + 0.02 * Math.sin(0.1 * t + n.a)) * W, n.y * H, n.r * W, acc(n.a), 0.13 * g);
    }
    if (look.fields > 0) {
      for (const f of fields) {
        const x = (f.x + 0.12 * Math.sin(6 * f.speed * t + f.phase)) * W;
        const y = (f.y + 0.08 * Math.cos(5 * f.speed * t + f.phase)) * H;
        const r = f.r * W * (1 + 0.08 * Math.sin(0.7 * t + f.phase));
        glow(c, x, y, r, f.rgb, 0.22 * look.fields * g);
      }
    }
    if (look === LOOKS.sunset) {
      const x = W / 2;
      const y = (0.78 + 0.02 * Math.sin(0.3 * t)) * H;
      const r = 0.9 * W;
      const sg = c.createRadialGradient(x, y, 0, x, y, r);
      sg.addColorStop(0, 'rgba(255,190,120,0.55)');
      sg.addColorStop(0.35, 'rgba(255,110,120,0.22)');
      sg.addColorStop(1, 'rgba(160,60,140,0)');
      c.fillStyle = sg;
      c.fillRect(0, Math.max(0, y - r), W, H - Math.max(0, y - r));
    }
    if (look === LOOKS.mono) {
      glow(c, 0.5 * W, 0.38 * H, 0.8 * W, acc(0), 0.16);
      glow(c, W * (0.5 + 0.3 * Math.sin(0.23 * t)), H * (0.74 + 0.04 * Math.cos(0.31 * t)), 0.7 * W, acc(2), 0.12);
    }
    ctx.globalCompositeOperation = 'lighter';
    ctx.imageSmoothingEnabled = true;
    ctx.imageSmoothingQuality = 'low';
    ctx.drawImage(lightCanvas, 0, 0, lw, lh, 0, 0, W, H);
    ctx.globalCompositeOperation = 'source-over';
  }

  function background(t, lv) {
    const lg = ctx.createLinearGradient(0, 0, 0, H);
    lg.addColorStop(0, look.gradient[0]);
    lg.addColorStop(0.55, look.gradient[1]);
    lg.addColorStop(1, look.gradient[2]);
    ctx.fillStyle = lg;
    ctx.fillRect(0, 0, W, H);
    if (look !== LOOKS.mono) lights(t, lv.galaxy);
    if (look === LOOKS.ocean) {
      [0.82, 0.87, 0.92].forEach((top, i) => {
        const speed = [0.6, 0.8, 1.0][i];
        ctx.beginPath();
        ctx.moveTo(0, H);
        for (let x = 0; x <= W + 8 * U; x += 8 * U) ctx.lineTo(x, top * H + 14 * U * Math.sin(x / (180 * U) - speed * t));
        ctx.lineTo(W, H);
        ctx.closePath();
        ctx.fillStyle = rgba(acc(i + 1), 0.06);
        ctx.fill();
      });
    }
    if (look === LOOKS.mono) {
      ctx.fillStyle = 'rgba(255,255,255,0.06)';
      const step = 90 * U;
      const lw = 1.2 * U;
      for (let x = W / 2 - Math.floor(W / 2 / step) * step; x <= W; x += step) ctx.fillRect(x - lw / 2, 0, lw, H);
      for (let y = ((12 * U * t) % step) - step; y <= H; y += step) ctx.fillRect(0, y - lw / 2, W, lw);
      lights(t, lv.galaxy);
    }
    drawStars(t, lv);
    drawShoots(t);
    if (look === LOOKS.sunset) {
      for (const e of embers) {
        const y = frac(e.y - e.speed * t) * H;
        const x = (e.x + 0.03 * Math.sin(t + e.phase)) * W;
        ctx.globalAlpha = clamp01(0.25 + 0.25 * Math.sin(2 * t + e.phase));
        ctx.fillStyle = 'rgb(255,220,180)';
        ctx.beginPath();
        ctx.arc(x, y, e.size * U, 0, Math.PI * 2);
        ctx.fill();
      }
      ctx.globalAlpha = 1;
    }
    const vg = ctx.createRadialGradient(W / 2, 0.45 * H, 0.35 * W, W / 2, 0.5 * H, 0.78 * H);
    vg.addColorStop(0, 'rgba(0,0,0,0)');
    vg.addColorStop(1, 'rgba(0,0,0,0.55)');
    ctx.fillStyle = vg;
    ctx.fillRect(0, 0, W, H);
  }

  function drawStars(t, lv) {
    const level = look.stars * lv.star;
    if (!(level > 0.001)) return;
    const cx = W / 2;
    const cy = 0.45 * H;
    const streak = lv.warp > 0.02;
    // Streaks are many long lines: they are gathered into one path per colour, alpha step and
    // width step, a few dozen strokes instead of one per star.
    const batches = streak ? new Map() : null;
    let lastColor = '';
    for (const s of stars) {
      const x = s.x * W + 6 * U * Math.sin(0.5 * s.speed * t + s.phase);
      const y = frac(s.y + 0.004 * s.speed * t) * H;
      const a = s.alpha * (0.65 + 0.35 * Math.sin(s.speed * t + s.phase)) * level;
      if (a <= 0.003) continue;
      const size = s.size * U;
      if (streak) {
        const dx = x - cx;
        const dy = y - cy;
        const dist = Math.hypot(dx, dy) || 1;
        const len = lv.warp * (40 * U + 0.35 * dist);
        const key = s.color + '|' + Math.max(1, Math.round(Math.min(1, a) * 16)) + '|' + Math.max(1, Math.round(s.size * 2));
        let b = batches.get(key);
        if (!b) batches.set(key, (b = []));
        b.push(x, y, x + (dx / dist) * len, y + (dy / dist) * len);
        continue;
      }
      ctx.globalAlpha = a > 1 ? 1 : a;
      if (s.bright) {
        const r = 4 * size;
        const g = ctx.createRadialGradient(x, y, 0, x, y, r);
        g.addColorStop(0, rgba(s.rgb, 1));
        g.addColorStop(0.25, rgba(s.rgb, 0.45));
        g.addColorStop(1, rgba(s.rgb, 0));
        ctx.fillStyle = g;
        lastColor = '';
        ctx.fillRect(x - r, y - r, 2 * r, 2 * r);
      } else {
        if (s.color !== lastColor) ctx.fillStyle = lastColor = s.color;
        ctx.fillRect(x - size / 2, y - size / 2, size, size);
      }
    }
    if (streak) {
      ctx.lineCap = 'butt';
      const keys = [...batches.keys()].sort();
      for (const key of keys) {
        const [color, al, w] = key.split('|');
        const pts = batches.get(key);
        ctx.globalAlpha = Number(al) / 16;
        ctx.strokeStyle = color;
        ctx.lineWidth = (Number(w) / 2) * U;
        ctx.beginPath();
        for (let i = 0; i < pts.length; i += 4) {
          ctx.moveTo(pts[i], pts[i + 1]);
          ctx.lineTo(pts[i + 2], pts[i + 3]);
        }
        ctx.stroke();
      }
    }
    ctx.globalAlpha = 1;
  }

  // Shooting stars fall to the lower left: their angle is read with y pointing up.
  function drawShoots(t) {
    for (const s of shoots) {
      const p = (t - s.at) / 0.9;
      if (!(p > 0 && p < 1)) continue;
      const a = Math.sin(Math.PI * p) * 0.9 * look.stars;
      if (a <= 0.003) continue;
      const dx = Math.cos(s.angle);
      const dy = -Math.sin(s.angle);
      const hx = s.x * W + dx * 1.6 * s.len * U * p;
      const hy = s.y * H + dy * 1.6 * s.len * U * p;
      const tx = hx - dx * 0.8 * s.len * U;
      const ty = hy - dy * 0.8 * s.len * U;
      const g = ctx.createLinearGradient(hx, hy, tx, ty);
      g.addColorStop(0, rgba(WHITE, a));
      g.addColorStop(1, rgba(WHITE, 0));
      ctx.strokeStyle = g;
      ctx.lineWidth = 2.4 * U;
      ctx.lineCap = 'round';
      ctx.beginPath();
      ctx.moveTo(hx, hy);
      ctx.lineTo(tx, ty);
      ctx.stroke();
    }
  }

  // Flashes at the hits, drawn like the glows on a quarter-size layer added to the frame.
  function flashes(t) {
    const now = hits.filter((h) => t >= h && t < h + 0.7);
    if (!now.length) return;
    const lw = Math.max(1, Math.ceil(W / 4));
    const lh = Math.max(1, Math.ceil(H / 4));
    if (!lightCanvas) lightCanvas = makeCanvas(canvas, lw, lh);
    lightCanvas.width = lw;
    lightCanvas.height = lh;
    const c = lightCanvas.getContext('2d');
    c.setTransform(lw / W, 0, 0, lh / H, 0, 0);
    c.globalCompositeOperation = 'lighter';
    for (const h of now) {
      const e = easeOut((t - h) / 0.7);
      const a = 0.7 * (1 - e);
      const r = Math.max(W, H) * (0.25 + 0.6 * e);
      const g = c.createRadialGradient(W / 2, 0.45 * H, 0, W / 2, 0.45 * H, r);
      g.addColorStop(0, rgba([255, 250, 255], a));
      g.addColorStop(0.4, rgba(acc(2), a / 2));
      g.addColorStop(1, rgba(acc(0), 0));
      c.fillStyle = g;
      c.fillRect(0, 0, W, H);
    }
    ctx.globalCompositeOperation = 'lighter';
    ctx.drawImage(lightCanvas, 0, 0, lw, lh, 0, 0, W, H);
    ctx.globalCompositeOperation = 'source-over';
  }

  return { levels, background, flashes };
}
