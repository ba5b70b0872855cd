// The video scene engine: buildSpec turns a video script and its voice-clip lengths into a timed
// plan, and Video draws any moment of that plan on a canvas. Drawing is a pure function of the time
// (no state carried between frames but text layouts), so frames can be drawn in any order. Loads
// without a DOM: the canvas is touched only when a frame is drawn. Published as TavrinVideo.
(function (root) {
  'use strict';

  // Background worlds: gradient from top, at 55 % and at the bottom; star strength; colour-field
  // strength (0: none); text colour.
  const LOOKS = {
    night: { gradient: ['#04051a', '#0b0d2c', '#170f3a'], stars: 1, fields: 0, ink: '#eeeafe' },
    aurora: { gradient: ['#03121a', '#071e2c', '#0c1236'], stars: 0.45, fields: 1, ink: '#effcfa' },
    sunset: { gradient: ['#170a2e', '#3d1240', '#8a2f45'], stars: 0.25, fields: 0, ink: '#fff4ec' },
    mono: { gradient: ['#09090d', '#101017', '#14141c'], stars: 0.12, fields: 0, ink: '#f4f4f8' },
    ocean: { gradient: ['#020d1c', '#06223d', '#0b3554'], stars: 0.3, fields: 0.7, ink: '#eaf6ff' },
  };
  const LOOK_NAMES = Object.keys(LOOKS);

  // Accent lists; the first colour is the product's own.
  const PALETTES = [
    ['#6ef0cf', '#7aa8ff', '#b79cff', '#ff9ad5'],
    ['#ffd36e', '#ff8a5b', '#ff5e8a', '#b79cff'],
    ['#7cf29a', '#3fd6ff', '#5b7cff', '#c38bff'],
    ['#ffb86b', '#ff6b9a', '#c56bff', '#6b8bff'],
    ['#9ef0ff', '#6ef0cf', '#f8f7a5', '#ffd0f0'],
  ];

  const FONT_WEIGHTS = [300, 400, 600, 700];
  const FONT_PATH = '/vendor/fonts/sora/files/sora-latin-';

  // mulberry32: draws in [0, 1) from a 32-bit state; the seed wraps to a signed 32-bit integer.
  function mulberry32(seed) {
    let a = seed | 0;
    return function () {
      a = (a + 0x6d2b79f5) | 0;
      let t = a;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
  }

  const str = (v) => (typeof v === 'string' ? v : '');
  const round = (x, d) => Math.round(x * 10 ** d) / 10 ** d;
  const words = (s) => s.split(/\s+/).filter((w) => w !== '');
  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

  // A seed as a nonzero signed 32-bit integer, or 0 when there is none.
  function seedOf(v) {
    const n = Number(v);
    return typeof v === 'number' || (typeof v === 'string' && v.trim() !== '') ? (Number.isFinite(n) ? n | 0 : 0) : 0;
  }

  // Seconds a line takes without a voice clip.
  function estimate(text) {
    return Math.max(1.1, words(text).length / 2.7 + 0.35);
  }

  // The palette a video uses: the given list when it holds at least three colours, else one of
  // PALETTES by the seed.
  function paletteFor(list, seed) {
    const own = Array.isArray(list) ? list.filter((c) => parseHex(c)) : [];
    if (own.length >= 3) return own;
    const s = seed | 0;
    return PALETTES[((s % 5) + 5) % 5];
  }

  function buildSpec(script, lengths, options) {
    script = isObj(script) ? script : {};
    options = isObj(options) ? options : {};
    lengths = Array.isArray(lengths) ? lengths : [];
    const seed = seedOf(script.seed) || seedOf(options.seed) || 1;
    const G = mulberry32((Math.imul(seed, 7919) + 13) | 0);
    const look = typeof script.look === 'string' && Object.prototype.hasOwnProperty.call(LOOKS, script.look)
      ? script.look
      : LOOK_NAMES[Math.floor(G() * LOOK_NAMES.length)];
    const brand = { ...(isObj(options.brand) ? options.brand : {}), ...(isObj(script.brand) ? script.brand : {}) };
    const palette = Array.isArray(script.palette) && script.palette.length ? script.palette.slice()
      : Array.isArray(options.palette) && options.palette.length ? options.palette.slice() : null;
    const clip = (i) => {
      const n = Number(lengths[i]);
      return Number.isFinite(n) && n > 0 ? n : 0;
    };

    const lines = Array.isArray(script.lines) ? script.lines : [];
    const scenes = [];
    const hits = [];
    const warp = [];
    const voice = [];
    let t = 0.5;
    lines.forEach((raw, i) => {
      const line = isObj(raw) ? raw : {};
      const say = str(line.say);
      const show = str(line.show);
      const d = clip(i) || estimate(say.trim() ? say : show);
      const start = t;
      const end = t + d;
      const last = i === lines.length - 1;
      const kind = str(line.scene) || 'big';
      const shown = show || say;
      const scene = { type: kind, t0: start - 0.02, t1: end + (last ? 0.2 : 0.25) };
      if (kind === 'words' || kind === 'strike' || kind === 'checklist') {
        const src = Array.isArray(line.items) && line.items.length ? line.items : shown.split('|');
        const items = src.map((x) => str(x).trim()).filter((x) => x !== '');
        const L = Math.max(1, items.reduce((n, x) => n + x.length, 0));
        const n = items.length;
        let a = 0;
        scene.items = items.map((text) => {
          const c = start + 0.05 + ((d - 0.1) * a) / L;
          a += text.length;
          return { text, t: c, strike: c + (0.7 * d) / n, done: c + (0.85 * d) / n, say: c };
        });
        if (kind === 'checklist') scene.title = str(line.title) || 'Your plan';
      } else if (kind === 'notify') {
        scene.headline = shown;
        scene.text = str(line.notify);
        scene.at = start + 0.55 * d;
        if (str(line.note)) scene.note = line.note;
      } else if (kind === 'product') {
        scene.image = str(line.image);
        scene.name = str(line.name) || shown;
        scene.price = str(line.price);
      } else {
        scene.text = shown;
        const m = words(shown.replace(/\*/g, '')).length;
        scene.times = [];
        for (let k = 0; k < m; k++) scene.times.push(start + 0.08 + ((d - 0.2) * k) / Math.max(1, m));
        if (str(line.sub)) scene.sub = line.sub;
        if (kind === 'punch') {
          const h = round(start, 2);
          hits.push(h);
          if (G() < 0.6) warp.push(h);
        }
      }
      scenes.push(scene);
      voice.push({ i, t: round(start, 3) });
      t = end + (last ? 0.4 : 0.32);
    });

    const closing = isObj(script.end) ? script.end : {};
    const closingSay = str(closing.say).trim();
    const E = t + 0.15;
    const e = clip(lines.length) || (closingSay ? estimate(closingSay) : 0);
    const len = Math.max(3.4, e + 1.6);
    scenes.push({ type: 'cta', t0: E, t1: E + len, cta: str(closing.chip) });
    if (closingSay) voice.push({ i: lines.length, t: round(E + 0.3, 3) });
    hits.push(round(E, 2));
    const duration = round(E + len, 2);
    return {
      w: 1080,
      h: 1920,
      fps: 30,
      seed,
      look,
      palette,
      brand,
      scenes,
      hits,
      warp,
      voice,
      endAt: E,
      duration,
      shoots: [1.2, duration / 2],
    };
  }

  // ---- colours and easing ----

  // [r, g, b] of "#rgb" or "#rrggbb", else null.
  function parseHex(c) {
    if (typeof c !== 'string') return null;
    let m = /^#([0-9a-f]{3})$/i.exec(c.trim());
    if (m) return [...m[1]].map((h) => parseInt(h + h, 16));
    m = /^#([0-9a-f]{6})$/i.exec(c.trim());
    if (m) return [0, 2, 4].map((i) => parseInt(m[1].slice(i, i + 2), 16));
    return null;
  }
  const rgba = (rgb, a) => `rgba(${rgb[0]},${rgb[1]},${rgb[2]},${a < 0 ? 0 : a > 1 ? 1 : +a.toFixed(4)})`;
  const clamp01 = (x) => (x > 0 ? (x < 1 ? x : 1) : 0);
  // Progress of t through [a, b], 0 to 1.
  function prog(t, a, b) {
    if (!(b > a)) return t >= b ? 1 : 0;
    return clamp01((t - a) / (b - a));
  }
  const easeOut = (x) => 1 - (1 - x) ** 3;
  const easeInOut = (x) => (x < 0.5 ? 4 * x * x * x : 1 - (-2 * x + 2) ** 3 / 2);
  const easeOutBack = (x) => 1 + 2.70158 * (x - 1) ** 3 + 1.70158 * (x - 1) ** 2;
  const expoOut = (x) => (x >= 1 ? 1 : 1 - 2 ** (-10 * x));
  const frac = (x) => x - Math.floor(x);
  const WHITE = [255, 255, 255];
  const BLACK = [0, 0, 0];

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

  function makeCanvas(like, w, h) {
    const doc = like && like.ownerDocument;
    if (doc && doc.createElement) {
      const c = doc.createElement('canvas');
      c.width = w;
      c.height = h;
      return c;
    }
    return new OffscreenCanvas(w, h);
  }

  // The drawer of one timed spec on one canvas.
  function Video(canvas, spec, assets) {
    spec = isObj(spec) ? spec : {};
    const images = assets && isObj(assets.images) ? assets.images : {};
    const ctx = canvas.getContext('2d');
    const W = canvas.width;
    const H = canvas.height;
    const U = W / 1080;
    const own = (o, k) => typeof k === 'string' && Object.prototype.hasOwnProperty.call(o, k);
    const look = own(LOOKS, spec.look) ? LOOKS[spec.look] : LOOKS.night;
    const seed = seedOf(spec.seed);
    const pal = paletteFor(spec.palette, seed || 7).map(parseHex);
    const acc = (n) => pal[n % pal.length];
    const inkHex = parseHex(spec.ink) ? spec.ink : look.ink;
    const ink = parseHex(inkHex);
    const family = str(spec.font) || 'Sora';
    const brand = isObj(spec.brand) ? spec.brand : {};
    const scenes = Array.isArray(spec.scenes) ? spec.scenes.filter(isObj) : [];
    const num = (v, d) => (Number.isFinite(Number(v)) && v !== null && v !== '' ? Number(v) : d);
    const times = (v) => (Array.isArray(v) ? v.map(Number).filter(Number.isFinite) : []);
    const hits = times(spec.hits);
    const warps = times(spec.warp);
    const D = num(spec.duration, 10);
    const hasConic = typeof ctx.createConicGradient === 'function';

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

    // ---- text ----

    const fontOf = (weight, px) => `${weight} ${px}px "${family}", sans-serif`;
    const hasSpacing = 'letterSpacing' in ctx;
    function setFont(weight, px, ls) {
      ctx.font = fontOf(weight, px);
      if (hasSpacing) ctx.letterSpacing = ls ? `${ls * px}px` : '0px';
    }

    // The frame's safe width: text stays inside it, 70 (in U) from either edge.
    const SAFE = 940;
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

    // ---- pieces ----

    function rrect(c, x, y, w, h, r) {
      r = Math.max(0, Math.min(r, w / 2, h / 2));
      c.beginPath();
      c.moveTo(x + r, y);
      c.arcTo(x + w, y, x + w, y + h, r);
      c.arcTo(x + w, y + h, x, y + h, r);
      c.arcTo(x, y + h, x, y, r);
      c.arcTo(x, y, x + w, y, r);
      c.closePath();
    }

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

    function usable(img) {
      return !!img && (img.naturalWidth || img.videoWidth || img.width) > 0;
    }
    function imageSize(img) {
      return [img.naturalWidth || img.videoWidth || img.width, img.naturalHeight || img.videoHeight || img.height];
    }
    // Draws img to cover the box (x, y, w, h) around its centre, zoomed by z.
    function cover(img, x, y, w, h, z) {
      const [iw, ih] = imageSize(img);
      const s = Math.max(w / iw, h / ih) * z;
      ctx.drawImage(img, x + (w - iw * s) / 2, y + (h - ih * s) / 2, iw * s, ih * s);
    }

    const brandName = str(brand.name).trim();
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
        ctx.save();
        ctx.beginPath();
        ctx.arc(cx, cy, r, 0, Math.PI * 2);
        ctx.clip();
        cover(logo, cx - r, cy - r, size, size, 1);
        ctx.restore();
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

    // ---- scenes ----

    function envelope(t, s, fi, fo) {
      const a = num(s.fi, fi);
      const b = num(s.fo, fo);
      return Math.min(prog(t, s.t0, s.t0 + a), 1 - prog(t, s.t1 - b, s.t1));
    }

    function textScene(t, s, env, d) {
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

    const KINDS = {
      big: { y: 0.42, size: 112, stagger: 0.08, maxLines: 4, sub: { at: 0.5, below: 0.13, size: 52, maxLines: 3 } },
      punch: { y: 0.4, size: 168, stagger: 0.12, maxLines: 3, rise: 50, blur: 22, pop: true, ls: -0.02, fo: 0.25, sub: { at: 0.9, below: 0.16, size: 54, maxLines: 2 } },
      sub: { y: 0.45, size: 64, stagger: 0.05, maxLines: 4, weight: 300 },
    };

    function wordsScene(t, s, env) {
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

    function strikeScene(t, s, env) {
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

    function checklistScene(t, s, env) {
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

    function notifyScene(t, s, env) {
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

    function productScene(t, s, env) {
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
        ctx.clip();
        const key = str(s.image);
        const img = key && Object.prototype.hasOwnProperty.call(images, key) && usable(images[key]) ? images[key] : null;
        if (img) cover(img, x, y, size, size, 1 + 0.08 * prog(t, s.t0, s.t1));
        else {
          const g = ctx.createLinearGradient(x, y, x + size, y + size);
          g.addColorStop(0, rgba(acc(1), 0.5));
          g.addColorStop(1, rgba(acc(2), 0.4));
          ctx.fillStyle = g;
          ctx.fillRect(x, y, size, size);
        }
        ctx.restore();
      }
      text(t, s.name, { y: 0.69, size: 76, weight: 700, stagger: 0.06, maxLines: 2, t0: s.t0 + 0.25, t1: s.t1, alpha: env });
      const pa = Math.min(prog(t, s.t0 + 0.6, s.t0 + 0.9), 1 - prog(t, s.t1 - 0.3, s.t1));
      chip(t, s.price, W / 2, 0.76 * H, pa * env);
    }

    function ctaScene(t, s) {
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

    function drawScene(t, s) {
      if (s.type === 'cta') return ctaScene(t, s);
      const kind = s.type;
      const fi = kind === 'checklist' || kind === 'product' ? 0.4 : 0.35;
      const fo = kind === 'notify' ? 0.3 : 0.35;
      const env = envelope(t, s, fi, fo);
      if (env <= 0 && t > s.t1) return;
      if (kind === 'words') return wordsScene(t, s, env);
      if (kind === 'strike') return strikeScene(t, s, env);
      if (kind === 'checklist') return checklistScene(t, s, env);
      if (kind === 'notify') return notifyScene(t, s, env);
      if (kind === 'product') return productScene(t, s, env);
      return textScene(t, s, env, own(KINDS, kind) ? KINDS[kind] : KINDS.big);
    }

    function reset() {
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.globalAlpha = 1;
      ctx.globalCompositeOperation = 'source-over';
      ctx.filter = 'none';
      ctx.shadowColor = 'rgba(0,0,0,0)';
      ctx.shadowBlur = 0;
      ctx.shadowOffsetX = 0;
      ctx.shadowOffsetY = 0;
      ctx.textAlign = 'left';
      ctx.textBaseline = 'alphabetic';
      ctx.lineCap = 'butt';
      ctx.lineJoin = 'miter';
      if (hasSpacing) ctx.letterSpacing = '0px';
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

    function render(t) {
      t = Number(t) || 0;
      reset();
      const lv = levels(t);
      background(t, lv);
      for (const s of scenes) {
        const t0 = num(s.t0, 0);
        const t1 = num(s.t1, t0);
        if (t < t0 - 0.1 || t > t1 + 0.8) continue;
        ctx.save();
        drawScene(t, { ...s, t0, t1 });
        ctx.restore();
        reset();
      }
      flashes(t);
      const fade = Math.max(1 - prog(t, 0, 0.45), prog(t, D - 0.55, D));
      if (fade > 0) {
        ctx.fillStyle = rgba(BLACK, fade);
        ctx.fillRect(0, 0, W, H);
      }
    }

    return { render, layout, text, card, mark, chip, wrapLines, palette: pal.map((c) => rgba(c, 1)), look, canvas };
  }

  // Adds the Sora weights the scenes use to the page; a weight that fails to load is left to the
  // system font.
  function loadFonts(doc) {
    doc = doc || root.document;
    if (!doc || !doc.fonts || typeof root.FontFace !== 'function') return Promise.resolve();
    return Promise.all(FONT_WEIGHTS.map((w) => {
      const face = new root.FontFace('Sora', `url(${FONT_PATH}${w}-normal.woff2)`, { weight: String(w) });
      return face.load().then((f) => doc.fonts.add(f), () => {});
    }));
  }

  const api = { buildSpec, Video, LOOKS, PALETTES, mulberry32, loadFonts };
  root.TavrinVideo = api;
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
