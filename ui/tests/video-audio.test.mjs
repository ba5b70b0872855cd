// The soundtrack's loudness meter, limiter, mastering and tempo grid under Node, on plain
// buffer-like objects (Node has no Web Audio).
import assert from 'node:assert/strict';
import test from 'node:test';
import * as audio from '../video/audio.js';
import * as mastering from '../video/mastering.js';

const A = { ...audio, ...mastering };

const SR = 48000;

// A stereo buffer of `secs` whose channel c holds fn[c](i) (null: silence).
function buffer(secs, fns) {
  const n = Math.round(secs * SR);
  const data = fns.map((fn) => {
    const d = new Float32Array(n);
    if (fn) for (let i = 0; i < n; i++) d[i] = fn(i);
    return d;
  });
  return { numberOfChannels: data.length, length: n, sampleRate: SR, getChannelData: (c) => data[c] };
}

const sine = (amp, hz = 997) => (i) => amp * Math.sin((2 * Math.PI * hz * i) / SR);

function peak(buf) {
  let m = 0;
  for (let c = 0; c < buf.numberOfChannels; c++) for (const x of buf.getChannelData(c)) m = Math.max(m, Math.abs(x));
  return m;
}

function near(got, want, tol, what) {
  assert.ok(Math.abs(got - want) <= tol, `${what}: got ${got}, want ${want} ± ${tol}`);
}

test('loudness: the standard sine readings, and -70 for a short or silent buffer', () => {
  near(A.loudness(buffer(5, [sine(1), null])), -3.01, 0.1, 'full-scale sine in the left channel');
  near(A.loudness(buffer(5, [sine(0.1), sine(0.1)])), -20, 0.2, '0.1 in both channels');
  assert.equal(A.loudness(buffer(0.3, [sine(0.5), sine(0.5)])), -70);
  assert.equal(A.loudness(buffer(3, [null, null])), -70);
  // Quiet passages are gated out: a loud half and a near-silent half read about as the loud half
  // (the blocks across the edge count), not 3 dB lower.
  const half = buffer(6, [(i) => (i < 3 * SR ? sine(0.1)(i) : 1e-5 * sine(1)(i)), null]);
  near(A.loudness(half), A.loudness(buffer(3, [sine(0.1), null])), 0.3, 'gated');
});

test('master: -20 LUFS comes up to -14, -50 only by its 12 dB, silence stays silent', () => {
  const loud = buffer(4, [sine(0.1), sine(0.1)]);
  A.master(loud, -14, 0.89);
  near(A.loudness(loud), -14, 0.5, 'mastered -20 LUFS sine');
  const quiet = buffer(4, [sine(0.1 * 10 ** (-30 / 20)), sine(0.1 * 10 ** (-30 / 20))]);
  near(A.loudness(quiet), -50, 0.2, 'quiet sine before');
  A.master(quiet);
  near(A.loudness(quiet), -38, 0.2, 'quiet sine after');
  const silent = buffer(2, [null, null]);
  A.master(silent);
  assert.equal(peak(silent), 0);
  const short = buffer(0.3, [sine(0.5), sine(0.5)]);
  A.master(short);
  assert.equal(peak(short), 0.5, 'a buffer shorter than a block is left alone');
});

test('the limiter holds an overdriven buffer under the ceiling and leaves quiet parts be', () => {
  // Bursts of noise-like peaks over a steady tone, driven 12 dB up.
  let s = 7;
  const rnd = () => ((s = (s * 1103515245 + 12345) >>> 0) / 2 ** 32) * 2 - 1;
  const buf = buffer(2, [
    (i) => (i % 24000 >= 12000 && i % 24000 < 12300 ? rnd() : 0.05 * Math.sin(i / 7)),
    (i) => (i % 24000 >= 18000 && i % 24000 < 18050 ? -1 : 0.02),
  ]);
  A.limit(buf, 4, 0.89);
  assert.ok(peak(buf) <= 0.89, 'peak ' + peak(buf));
  // Before the first burst (and its 240-sample look-ahead) the tone is just multiplied by the gain.
  near(buf.getChannelData(0)[11700], 4 * 0.05 * Math.sin(11700 / 7), 1e-6, 'untouched sample');
  const before = 4 * 0.05 * Math.sin(11990 / 7);
  assert.ok(Math.abs(buf.getChannelData(0)[11990]) < 0.99 * Math.abs(before), 'reduced ahead of the burst');
  const master = buffer(3, [(i) => (i % 4800 < 10 ? 1 : sine(0.3)(i)), sine(0.3)]);
  A.master(master);
  assert.ok(peak(master) <= 0.89, 'mastered peak ' + peak(master));
});

test('the tempo grid puts the hit and the end card on beats', () => {
  const g = A.tempoGrid(4.2, 12, 96);
  near(g.beat, 0.65, 1e-9, 'beat');
  near(g.bar, 2.6, 1e-9, 'bar');
  near(g.origin, -1.0, 1e-9, 'grid origin');
  assert.equal(g.beats, 12);
  // Very short spans still have two beats; the origin is never after 0.
  const short = A.tempoGrid(3, 3.2, 120);
  near(short.beat, 0.1, 1e-9, 'two beats');
  assert.ok(short.origin <= 0);
});

test('chords are voiced between A2 and G#3 with their thirds', () => {
  const cases = [
    ['A', 45, false, [57, 61, 64, 69, 73]],
    ['Am', 45, true, [57, 60, 64, 69, 72]],
    ['G#', 56, false, [68, 72, 75, 80, 84]],
    ['Bb', 46, false, [58, 62, 65, 70, 74]],
    ['C', 48, false, [60, 64, 67, 72, 76]],
    ['F#m', 54, true, [66, 69, 73, 78, 81]],
  ];
  for (const [sym, root, minor, arp] of cases) {
    const v = A.voice(sym);
    assert.equal(v.root, root, sym);
    assert.equal(v.minor, minor, sym);
    assert.deepEqual(Array.from(v.arp), arp, sym);
    assert.deepEqual(Array.from(v.pad), [root, root + 7, root + 14, root + 12 + (minor ? 3 : 4), root + 19], sym);
  }
  assert.equal(A.PROGS.length, 10);
  assert.deepEqual([A.PROGS[9].chords.join(' '), A.PROGS[9].bpm], ['F#m D A E', 94]);
});

test('generated impulses decay from a 600-sample fade-in and repeat by seed', () => {
  const [l, r] = A.impulseData(1.1, 2, SR);
  assert.equal(l.length, 52800);
  assert.equal(l[0], 0);
  assert.notDeepEqual(Array.from(l.slice(700, 710)), Array.from(r.slice(700, 710)));
  const again = A.impulseData(1.1, 2, SR);
  assert.deepEqual(Array.from(again[1].slice(0, 1000)), Array.from(r.slice(0, 1000)));
  const tail = Math.max(...l.slice(-1000).map(Math.abs));
  assert.ok(tail < 0.0012, 'tail ' + tail);
});
