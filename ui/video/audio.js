// The video soundtrack: renderMusic composes a fresh piece timed to a video (quiet intro, build, a
// hit on the first punch line, a groove, a final chord over the end card) with offline Web Audio,
// each bus on a thread of its own and each note made just before it sounds (graph.js);
// mix lays the voice clips over it, ducking the music under every line; master brings the result
// to a steady loudness (mastering.js).
import { busFeed } from './bus_feed.js';
import { graph } from './graph.js';
import { CEILING, SR, master } from './mastering.js';
import { mulberry32 } from './random.js';

export { SR };

const prog = (chords, bpm) => ({ chords: chords.split(' '), bpm });
export const PROGS = [
  prog('F C Dm Bb', 88),
  prog('Am F C G', 96),
  prog('Em C G D', 104),
  prog('Dm Bb Gm A', 112),
  prog('G D Em C', 92),
  prog('Cm Ab Eb Bb', 118),
  prog('Dm Bb F C', 100),
  prog('Eb Bb Cm Ab', 84),
  prog('Bm G D A', 90),
  prog('F#m D A E', 94),
];

// ---- harmony ----

const PITCH = { C: 0, D: 2, E: 4, F: 5, G: 7, A: 9, B: 11 };

// A chord symbol ("F#m", "Bb") voiced: root between A2 and G#3, pad and arpeggio notes (MIDI).
export function voice(symbol) {
  const m = /^([A-G])([#b]?)(m?)$/.exec(String(symbol).trim()) || ['', 'C', '', ''];
  const pc = (PITCH[m[1]] + (m[2] === '#' ? 1 : m[2] === 'b' ? -1 : 0) + 12) % 12;
  const minor = m[3] === 'm';
  const root = 45 + (((pc - 9) % 12) + 12) % 12;
  const third = minor ? 3 : 4;
  return {
    root,
    minor,
    pad: [root, root + 7, root + 14, root + 12 + third, root + 19],
    arp: [root + 12, root + 12 + third, root + 19, root + 24, root + 24 + third],
  };
}

const freq = (m) => 440 * Math.pow(2, (m - 69) / 12);

// The beat grid that puts the hit and the end card on beats: beat B, bar 4 B and the origin T0
// (at or before 0) from which bars count, so the hit falls on a bar line.
export function tempoGrid(main, end, bpm) {
  const nominal = 60 / (bpm > 0 ? bpm : 96);
  const span = end - main;
  const nb = Math.max(2, Math.round(span / nominal));
  const beat = span > 0 ? span / nb : nominal;
  const bar = 4 * beat;
  const origin = main - Math.ceil(main / bar) * bar;
  return { beat, bar, origin, beats: nb };
}

// ---- generated sources ----

// Two channels of a decaying noise burst of s seconds, drawn from mulberry32(k).
export function impulseData(s, k, rate) {
  const n = Math.floor(s * rate);
  const R = mulberry32(k);
  return [0, 1].map(() => {
    const d = new Float32Array(n);
    for (let i = 0; i < n; i++) d[i] = (2 * R() - 1) * Math.exp((-6.9 * i) / n) * (i < 600 ? i / 600 : 1);
    return d;
  });
}

function impulse(ctx, s, k) {
  const data = impulseData(s, k, ctx.sampleRate);
  const b = ctx.createBuffer(2, data[0].length, ctx.sampleRate);
  data.forEach((d, c) => b.getChannelData(c).set(d));
  return b;
}

// 2 s of uniform noise shared by every noise sound; made again only when the rate changes.
let noiseCache = null;
function noise(ctx) {
  if (!noiseCache || noiseCache.sampleRate !== ctx.sampleRate) {
    const n = 2 * ctx.sampleRate;
    const b = ctx.createBuffer(1, n, ctx.sampleRate);
    const d = b.getChannelData(0);
    const R = mulberry32(99);
    for (let i = 0; i < n; i++) d[i] = 2 * R() - 1;
    noiseCache = b;
  }
  return noiseCache;
}

// ---- music ----

// The buses of a piece, in the order they join the mix, and with the reverb's return, what the
// last context plays.
const BUSES = ['drums', 'pads', 'stars', 'arp', 'bass', 'fx'];
const FED = BUSES.concat(['verb']);

// Each bus is rendered in a context of its own (the browser gives each one a thread); beside them
// one context sums their sends into the reverb, and a last one sums the buses and the reverb's
// return through the fade and the compressor, each as its inputs come (bus_feed.js). The samples
// are those of the whole graph in one context: a part of the graph sounds the same alone, its
// buffer played from the start copies it sample for sample, and the sums keep their order
// (graph.js).
export function renderMusic(options) {
  const o = options || {};
  const stages = o.allAtOnceForTest === true ? compose(o, { whole: true }) : busByBus(o);
  return stages.then((buf) => {
    normalise(buf, CEILING);
    return buf;
  });
}

function busByBus(o) {
  const feed = busFeed(FED, frameCount(o), SR);
  const tapped = BUSES.map((name) => compose(o, { only: name, feed }).then((buf) => feed.done(name, buf)));
  tapped.push(compose(o, { part: 'verb', feed }).then((buf) => feed.done('verb', buf)));
  const mixed = compose(o, { part: 'out', feed });
  return Promise.all(tapped).then(() => mixed, (e) => {
    feed.stop();
    throw e;
  });
}

const duration = (o) => (Number(o.duration) > 0 ? Number(o.duration) : 10);
const frameCount = (o) => Math.ceil(duration(o) * SR);

// Builds and renders one context of the piece. `stage`: {whole: true} the whole graph, every note
// made before the render starts; {only: name, feed} one bus alone, tapped into the feed;
// {part: 'verb', feed} the reverb of the buses' sends, tapped into the feed as 'verb';
// {part: 'out', feed} the buses and the reverb's return through the fade and the compressor.
function compose(o, stage) {
  const D = duration(o);
  const G = mulberry32((Math.imul(Number(o.seed) | 0 || 1, 31) + 7) | 0);
  let p = o.prog || PROGS[Math.floor(G() * PROGS.length)];
  if (Array.isArray(p)) p = { chords: p, bpm: 96 };
  const chords = (p.chords && p.chords.length ? p.chords : PROGS[0].chords).map(voice);
  const main = Number.isFinite(o.main) ? o.main : 0.45 * D;
  const end = Number.isFinite(o.end) ? o.end : D - 3.2;
  const build = Number.isFinite(o.build) ? o.build : Math.max(0.5, main - 3);
  const calm = typeof o.style === 'string' && o.style ? o.style === 'calm' : o.calm === true;
  const hits = Array.isArray(o.hits) ? o.hits.filter(Number.isFinite) : [];

  const { beat: B, bar, origin: T0 } = tempoGrid(main, end, p.bpm);
  const hitBar = Math.round((main - T0) / bar);
  const chordOfBar = (k) => chords[(((k - hitBar) % chords.length) + chords.length) % chords.length];
  const chordAt = (t) => chordOfBar(Math.floor((t - T0) / bar + 1e-9));
  const tonic = chords[0];
  const steps = tonic.minor ? [0, 3, 5, 7, 10] : [0, 2, 4, 7, 9];
  const stars = steps.map((s) => tonic.root + 24 + s).concat(steps.map((s) => tonic.root + 36 + s));

  // What this context makes: 'whole', 'bus' (stage.only), 'verb' (the reverb and its return) or
  // 'out' (the fade, the output gain and the compressor).
  const part = stage.whole ? 'whole' : stage.only ? 'bus' : stage.part;
  // 'bus' and 'verb' tap their output into the feed; 'verb' and 'out' play the feed's lanes.
  const tapped = part === 'bus' || part === 'verb';
  const fed = part === 'verb' || part === 'out';
  const ctx = tapped
    ? new globalThis.OfflineAudioContext(stage.feed.tapChannels, stage.feed.tapFrames, SR)
    : new globalThis.OfflineAudioContext(2, frameCount(o), SR);
  const { join, later: laterIn, settle, render } = graph(ctx);
  const noiseBuf = noise(ctx);
  const played = (name) => {
    const src = ctx.createBufferSource();
    src.buffer = stage.feed.buffer(name);
    src.start(0);
    return src;
  };
  // A part feeding a bus not made here is left out.
  const later = (t, end, to, build) => to && laterIn(t, end, to, build);

  // Output chain: fade, output gain, compressor; a shared reverb returns into the output gain.
  let fade = null;
  let out = null;
  let verb = null;
  if (part === 'whole' || part === 'out') {
    const comp = ctx.createDynamicsCompressor();
    comp.threshold.value = -16;
    comp.ratio.value = 3;
    comp.attack.value = 0.01;
    comp.release.value = 0.2;
    comp.connect(ctx.destination);
    out = ctx.createGain();
    out.gain.value = 0.8;
    out.connect(comp);
    fade = ctx.createGain();
    fade.gain.setValueAtTime(0, 0);
    fade.gain.linearRampToValueAtTime(1, 0.25);
    fade.gain.setValueAtTime(1, Math.max(0.3, D - 1.6));
    fade.gain.linearRampToValueAtTime(0, D);
    join(fade, out);
  }
  if (part === 'whole' || part === 'verb') {
    verb = ctx.createConvolver();
    verb.buffer = impulse(ctx, 2.8, 5);
    const verbReturn = ctx.createGain();
    verbReturn.gain.value = 0.32;
    verb.connect(verbReturn);
    if (out) join(verbReturn, out);
    else stage.feed.tap('verb', ctx, verbReturn);
  }
  if (part === 'out') join(played('verb'), out);

  // A bus's level and reverb send. Returns the node its notes feed, or null when they are not made
  // in this context: a fed context plays the bus's rendered buffer in its place.
  function bus(name, send, level = 1) {
    if (!BUSES.includes(name)) throw new Error('no bus ' + name + ' in BUSES');
    if (part === 'bus' && stage.only !== name) return null;
    if (part === 'verb' && !(send > 0)) return null;
    let g;
    if (fed) {
      g = played(name);
    } else {
      g = ctx.createGain();
      g.gain.value = level;
    }
    if (part === 'bus') {
      stage.feed.tap(name, ctx, g);
      return g;
    }
    if (fade) join(g, fade);
    if (verb && send > 0) {
      const s = ctx.createGain();
      s.gain.value = send;
      join(g.connect(s), verb);
    }
    return fed ? null : g;
  }

  // Automation with times kept in order (a ramp must end after the event before it).
  function timeline(param, v0) {
    let last = 0;
    param.setValueAtTime(v0, 0);
    const at = (t) => (last = Math.max(last + 1e-4, t));
    return {
      set(v, t) { param.setValueAtTime(v, at(t)); return this; },
      lin(v, t) { param.linearRampToValueAtTime(v, at(t)); return this; },
      exp(v, t) { param.exponentialRampToValueAtTime(v, at(t)); return this; },
    };
  }

  const inRange = (t) => t >= 0 && t <= D;

  // Notes are parts (graph.js): `j` joins within one note.
  function osc(j, type, f, t, stop, dest, detune = 0) {
    const n = ctx.createOscillator();
    n.type = type;
    n.frequency.value = f;
    n.detune.value = detune;
    j(n, dest);
    n.start(t);
    n.stop(stop);
    return n;
  }

  // A level that reaches g after `rise` and falls exponentially to `floor` at t + len.
  function env(j, t, g, rise, len, floor, dest) {
    const e = ctx.createGain();
    e.gain.setValueAtTime(0, t);
    e.gain.linearRampToValueAtTime(g, t + rise);
    e.gain.exponentialRampToValueAtTime(floor, t + len);
    j(e, dest);
    return e;
  }

  function pluck(note, t, g, len, pan, dest) {
    if (!inRange(t)) return;
    later(t, t + len + 0.05, dest, (j) => {
      const pn = ctx.createStereoPanner();
      pn.pan.value = pan;
      const e = env(j, t, g, 0.004, len, 0.0001, pn);
      [[1, 1], [2, 0.35], [3, 0.12]].forEach(([mul, amp]) => {
        // A gain of 1 would copy its input sample for sample.
        const a = amp === 1 ? e : ctx.createGain();
        if (a !== e) {
          a.gain.value = amp;
          j(a, e);
        }
        osc(j, 'sine', freq(note) * mul, t, t + len + 0.05, a);
      });
      return pn;
    });
  }

  function noiseHit(t, g, kind, f, q, len, dest, offset) {
    if (!inRange(t)) return;
    const from = offset === undefined ? G() : offset;
    later(t, t + len + 0.05, dest, () => {
      const src = ctx.createBufferSource();
      src.buffer = noiseBuf;
      src.loop = true;
      const flt = ctx.createBiquadFilter();
      flt.type = kind;
      flt.frequency.value = f;
      flt.Q.value = q;
      const e = ctx.createGain();
      e.gain.setValueAtTime(g, t);
      e.gain.exponentialRampToValueAtTime(0.001, t + len);
      src.connect(flt).connect(e);
      src.start(t, from);
      src.stop(t + len + 0.05);
      return e;
    });
  }

  function sweep(t, f0, f1, fall, g, gfall, dest) {
    if (!inRange(t)) return;
    later(t, t + gfall + 0.05, dest, (j) => {
      const e = ctx.createGain();
      e.gain.setValueAtTime(g, t);
      e.gain.exponentialRampToValueAtTime(0.001, t + gfall);
      const n = osc(j, 'sine', f0, t, t + gfall + 0.05, e);
      n.frequency.setValueAtTime(f0, t);
      n.frequency.exponentialRampToValueAtTime(f1, t + fall);
      return e;
    });
  }

  const drums = bus('drums', 0.12);
  const kick = (t, g) => sweep(t, 160, 48, 0.12, g, 0.45, drums);
  const snare = (t, g) => {
    if (!inRange(t)) return;
    noiseHit(t, g, 'bandpass', 1900, 0.7, 0.28, drums);
    sweep(t, 190, 190, 0.12, g / 2, 0.12, drums);
  };
  const hat = (t, g, open) => noiseHit(t, g, 'highpass', 7500, 0.5, open ? 0.2 : 0.05, drums);

  // Pads: one chord per bar, through one low-pass filter that opens towards the hit.
  const pads = bus('pads', 0.5, 0.5);
  const padFilter = pads && ctx.createBiquadFilter();
  if (padFilter) {
    padFilter.type = 'lowpass';
    padFilter.Q.value = 0.6;
    padFilter.connect(pads);
    timeline(padFilter.frequency, 650)
      .exp(calm ? 2400 : 3400, main - 0.05)
      .set(calm ? 3200 : 5200, main)
      .set(calm ? 3200 : 5200, end - 0.05)
      .exp(1500, D);
  }
  for (let k = 0; T0 + k * bar < end; k++) {
    const bs = T0 + k * bar;
    if (bs + bar < 0) continue;
    const start = Math.max(bs, 0);
    const len = Math.min(bar + 0.8, end - start + 0.6);
    const early = bs < main - 1e-9;
    const peak = early ? 0.7 * 0.018 : 0.018;
    const rise = early ? 0.7 : 0.15;
    for (const note of chordOfBar(k).pad) {
      later(start, start + len + 0.05, padFilter, (j) => {
        const e = ctx.createGain();
        timeline(e.gain, 0).set(0, start).lin(peak, start + rise).set(peak, start + len - 0.6).lin(0, start + len);
        for (const dt of [-11, 0, 11]) osc(j, 'sawtooth', freq(note), start, start + len + 0.05, e, dt);
        return e;
      });
    }
  }
  // The final chord over the end card.
  if (end < D) {
    for (const note of tonic.pad.concat([tonic.root + 24])) {
      later(Math.max(0, end), D + 0.05, padFilter, (j) => {
        const e = ctx.createGain();
        timeline(e.gain, 0).set(0, Math.max(0, end)).lin(0.017, end + 0.05).exp(0.0005, D);
        for (const dt of [-10, 10]) osc(j, 'sawtooth', freq(note), Math.max(0, end), D + 0.05, e, dt);
        return e;
      });
    }
  }

  // Star plucks: a sparse intro and a walking outro over the end card.
  const starBus = bus('stars', 0.8);
  const introEnd = Math.min(main - 0.3, (Number.isFinite(o.build) ? o.build : main) + 1.2);
  for (let t = 0.4; t < introEnd;) {
    const note = stars[Math.floor(G() * stars.length)];
    const pan = G() * 1.4 - 0.7;
    pluck(note, t, 0.05, 0.6, pan, starBus);
    t += [1, 1.5, 2][Math.floor(G() * 3)] * B;
  }
  for (let k = 0; end + B + k * B < D - 1.2; k++) {
    const note = stars[(2 * k) % 10] + (k % 2 ? 12 : 0);
    pluck(note, end + B + k * B, 0.04, 0.7, G() * 1.2 - 0.6, starBus);
  }

  // Arpeggio from the build, through a filter that opens towards the hit.
  const arpBus = bus('arp', 0.4);
  const arpFilter = arpBus && ctx.createBiquadFilter();
  if (arpFilter) {
    arpFilter.type = 'lowpass';
    arpFilter.connect(arpBus);
    timeline(arpFilter.frequency, 1100).exp(3800, main - 0.05).set(6500, main);
  }
  const step = calm ? B / 2 : B / 4;
  const ORDER = [0, 1, 2, 1, 3, 2, 1, 2];
  const firstBar = T0 + Math.floor((build - T0) / bar) * bar;
  for (let j = Math.round((firstBar - T0) / step); T0 + j * step < end - 1e-9; j++) {
    const t = T0 + j * step;
    if (t < build - 1e-9) continue;
    const g = t < main - 1e-9 ? 0.022 : calm ? 0.028 : 0.034;
    pluck(chordAt(t).arp[ORDER[j % 8]] + 12, t, g, 0.32, j % 2 ? 0.35 : -0.35, arpFilter);
  }

  // Drums around and after the hit.
  const beatsAfterHit = (fn) => {
    for (let k = 0; main + k * B < end - 1e-9; k++) fn(main + k * B, k);
  };
  if (calm) {
    kick(main - 2 * B, 0.3);
    kick(main - 1.25 * B, 0.25);
    beatsAfterHit((t, k) => {
      if (k % 2 === 0) kick(t, 0.55);
      else noiseHit(t, 0.12, 'bandpass', 2000, 2, 0.08, drums);
      hat(t, 0.08, false);
      hat(t + B / 2, 0.05, false);
    });
  } else {
    const r0 = Math.max(build, main - bar);
    for (let t = r0; t < main - 0.02;) {
      const q = (t - r0) / Math.max(0.1, main - r0);
      snare(t, 0.05 + 0.25 * q);
      t += q < 0.4 ? B / 2 : q < 0.75 ? B / 4 : B / 8;
    }
    beatsAfterHit((t, k) => {
      kick(t, 0.75);
      if (k % 2 === 1) snare(t, 0.45);
      for (let h = 0; h < 4; h++) hat(t + (h * B) / 4, h % 2 ? 0.05 : 0.08, h === 2);
    });
  }

  // Bass on every beat after the hit, and one long final note.
  const bassBus = bus('bass', 0);
  function bass(note, t, len, g) {
    if (!inRange(t)) return;
    later(t, t + len + 0.05, bassBus, (j) => {
      const e = ctx.createGain();
      e.gain.setValueAtTime(0, t);
      e.gain.linearRampToValueAtTime(g, t + 0.006);
      e.gain.exponentialRampToValueAtTime(0.001, t + len);
      [['sine', 1, 1], ['triangle', 2, 0.35], ['sine', 0.5, 0.5]].forEach(([type, mul, amp]) => {
        const a = amp === 1 ? e : ctx.createGain();
        if (a !== e) {
          a.gain.value = amp;
          j(a, e);
        }
        osc(j, type, freq(note) * mul, t, t + len + 0.05, a);
      });
      return e;
    });
  }
  beatsAfterHit((t) => {
    const r = chordAt(t).root - 12;
    bass(r, t, 0.48 * B, calm ? 0.22 : 0.3);
    bass(r, t + B / 2, 0.45 * B, calm ? 0.18 : 0.26);
  });
  bass(tonic.root - 12, end, 3.5, 0.3);

  // Effects: a noise riser into the hit and impacts on the hits.
  const fx = bus('fx', 0.4);
  if (main > 0 && main <= D) {
    const rl = Math.max(0.8, Math.min(3, main - build));
    const from = Math.max(0, main - rl);
    later(from, main + 0.05, fx, () => {
      const src = ctx.createBufferSource();
      src.buffer = noiseBuf;
      src.loop = true;
      const flt = ctx.createBiquadFilter();
      flt.type = 'bandpass';
      flt.Q.value = 1.2;
      timeline(flt.frequency, 220).set(220, main - rl).exp(calm ? 3200 : 6000, main);
      const e = ctx.createGain();
      timeline(e.gain, 0).set(0, from).lin(calm ? 0.05 : 0.11, main - 0.02).lin(0, main);
      src.connect(flt).connect(e);
      src.start(from);
      src.stop(main + 0.05);
      return e;
    });
  }
  function impact(t, g) {
    if (!inRange(t)) return;
    sweep(t, 90, 30, 1.2, g, 2.6, fx);
    noiseHit(t, g / 2, 'lowpass', 2400, 1, 0.5, fx);
    noiseHit(t, 0.14 * g, 'highpass', 5000, 1, 2.2, fx, 0.5);
  }
  impact(main, calm ? 0.5 : 0.8);
  for (const h of hits) if (Math.abs(h - main) > 0.3 && Math.abs(h - end) > 0.3) impact(h, 0.55);
  impact(end, 0.55);

  settle();
  if (fed) return stage.feed.pace(ctx, part === 'verb' ? BUSES : FED).then(() => render());
  return render(stage.whole === true);
}

// Scales every sample so that the largest absolute one is `peak`; silence stays silent.
function normalise(buf, peak) {
  let max = 0;
  for (let c = 0; c < buf.numberOfChannels; c++) {
    const d = buf.getChannelData(c);
    for (let i = 0; i < d.length; i++) max = Math.max(max, Math.abs(d[i]));
  }
  if (max === 0) return;
  const k = peak / max;
  for (let c = 0; c < buf.numberOfChannels; c++) {
    const d = buf.getChannelData(c);
    for (let i = 0; i < d.length; i++) d[i] *= k;
  }
}

// ---- mix ----

// music: a stereo buffer or null; voices: [{buffer, t}]; D: seconds. Resolves to the mastered mix.
export function mix(music, voices, D) {
  const ctx = new globalThis.OfflineAudioContext(2, Math.max(1, Math.ceil(D * SR)), SR);
  const { join, settle } = graph(ctx);
  const limit = ctx.createDynamicsCompressor();
  limit.threshold.value = -3;
  limit.ratio.value = 20;
  limit.attack.value = 0.002;
  limit.release.value = 0.08;
  limit.knee.value = 0;
  limit.connect(ctx.destination);
  const glue = ctx.createDynamicsCompressor();
  glue.threshold.value = -20;
  glue.ratio.value = 2.5;
  glue.attack.value = 0.02;
  glue.release.value = 0.25;
  glue.knee.value = 8;
  glue.connect(limit);
  const sum = ctx.createGain();
  sum.gain.value = 0.9;
  sum.connect(glue);

  const clips = (Array.isArray(voices) ? voices : [])
    .filter((v) => v && v.buffer && Number.isFinite(v.t))
    .sort((a, b) => a.t - b.t);

  if (music) {
    const src = ctx.createBufferSource();
    src.buffer = music;
    const duck = ctx.createGain();
    duck.gain.setValueAtTime(0.8, 0);
    for (const v of clips) {
      duck.gain.setTargetAtTime(0.26, Math.max(0, v.t - 0.08), 0.04);
      duck.gain.setTargetAtTime(0.8, Math.max(0, v.t + v.buffer.duration + 0.05), 0.18);
    }
    join(src.connect(duck), sum);
    src.start(0);
  }

  if (clips.length) {
    const vbus = ctx.createGain();
    vbus.gain.value = 1.15;
    const hp = ctx.createBiquadFilter();
    hp.type = 'highpass';
    hp.frequency.value = 90;
    const presence = ctx.createBiquadFilter();
    presence.type = 'peaking';
    presence.frequency.value = 3500;
    presence.gain.value = 3;
    presence.Q.value = 0.8;
    join(vbus.connect(hp).connect(presence), sum);
    const room = ctx.createConvolver();
    room.buffer = impulse(ctx, 1.1, 2);
    const roomReturn = ctx.createGain();
    roomReturn.gain.value = 0.07;
    join(presence.connect(room).connect(roomReturn), sum);
    for (const v of clips) {
      const src = ctx.createBufferSource();
      src.buffer = v.buffer;
      join(src, vbus);
      src.start(Math.max(0, v.t));
    }
  }

  settle();
  return ctx.startRendering().then((buf) => master(buf, -14, CEILING));
}
