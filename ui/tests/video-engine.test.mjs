// The video engine's timing (buildSpec) and generator under Node, without a DOM as the engine's
// modules meet it there.
import assert from 'node:assert/strict';
import test from 'node:test';
import { Video } from '../video/engine.js';
import { PALETTES } from '../video/looks.js';
import { mulberry32 } from '../video/random.js';
import { buildSpec } from '../video/spec.js';

const V = { buildSpec, Video, PALETTES, mulberry32 };

// The spec as plain data of this realm (deepEqual compares prototypes).
function build(script, lengths, options) {
  return JSON.parse(JSON.stringify(V.buildSpec(script, lengths, options)));
}

function near(got, want, what) {
  assert.ok(Math.abs(got - want) < 1e-9, `${what}: got ${got}, want ${want}`);
}

const sayWords = (n) => Array.from({ length: n }, (_, i) => 'word' + i).join(' ');

test('mulberry32 gives the reference sequence and wraps seeds to 32 bits', () => {
  const g = V.mulberry32(1);
  assert.equal(g(), 0.6270739405881613);
  assert.equal(g(), 0.002735721180215478);
  // 999999 × 7919 + 13 passes 2^32: the seed is the same as its wrapped signed value.
  const a = V.mulberry32(999999 * 7919 + 13);
  const b = V.mulberry32(-670942498);
  for (let i = 0; i < 3; i++) assert.equal(a(), b());
});

test('line lengths come from the clips, else from the word count', () => {
  const script = { look: 'night', lines: [{ say: sayWords(27) }, { say: 'two words' }, { say: 'x' }] };
  // Missing, 0, negative and NaN lengths all fall back to the estimate.
  for (const lengths of [[], [0, 0], [-3, NaN], [NaN, -1, 'x']]) {
    const s = build(script, lengths, { seed: 3 });
    near(s.voice[1].t, 0.5 + 10.35 + 0.32, 'second line starts after 10.35 s');
    near(s.voice[2].t, s.voice[1].t + 1.1 + 0.32, 'two words last 1.1 s');
  }
  const clipped = build(script, [2, 0.5, 1], { seed: 3 });
  assert.deepEqual(clipped.voice.map((v) => v.t), [0.5, 2.82, 3.64]);
  // An empty say and show take the minimum.
  const empty = build({ look: 'night', lines: [{ say: '', show: '' }, { say: 'a' }] }, [], {});
  near(empty.voice[1].t, 0.5 + 1.1 + 0.32, 'empty line');
  // With an empty say the shown words count.
  const shown = build({ look: 'night', lines: [{ say: '  ', show: sayWords(27) }, { say: 'a' }] }, [], {});
  near(shown.voice[1].t, 0.5 + 10.35 + 0.32, 'shown words');
});

test('a whole spec: scene windows, word times, hits, voice, end card and roundings', () => {
  const s = build(
    {
      look: 'mono',
      lines: [
        { say: 'Most people waste hours.', show: 'Most people *waste* hours.' },
        { say: 'Get it back now.', scene: 'punch', sub: 'every day' },
      ],
      end: { say: 'Follow for more', chip: 'Link in bio' },
    },
    [2, 1.234567, 1.5],
    { seed: 42, brand: { name: 'Acme', handle: '@acme' } },
  );
  assert.equal(s.look, 'mono');
  assert.deepEqual([s.w, s.h, s.fps, s.seed], [1080, 1920, 30, 42]);
  assert.deepEqual(s.brand, { name: 'Acme', handle: '@acme' });
  assert.equal(s.palette, null);
  const [big, punch, cta] = s.scenes;
  assert.equal(big.type, 'big');
  near(big.t0, 0.48, 'big t0');
  near(big.t1, 2.75, 'big t1');
  assert.equal(big.text, 'Most people *waste* hours.');
  // Four words without the stars: start + 0.08 + (d − 0.2) × k ÷ 4.
  big.times.forEach((tm, k) => near(tm, 0.58 + 1.8 * k / 4, 'word ' + k));
  const start2 = 2.82;
  assert.equal(punch.type, 'punch');
  near(punch.t0, start2 - 0.02, 'punch t0');
  near(punch.t1, start2 + 1.234567 + 0.2, 'last line ends 0.2 s after its clip');
  assert.equal(punch.sub, 'every day');
  const E = start2 + 1.234567 + 0.4 + 0.15;
  assert.equal(cta.type, 'cta');
  assert.equal(cta.cta, 'Link in bio');
  near(cta.t0, E, 'end card start');
  near(cta.t1 - cta.t0, 3.4, 'end card length (1.5 + 1.6 < 3.4)');
  near(s.endAt, E, 'endAt');
  assert.deepEqual(s.hits, [2.82, Math.round(E * 100) / 100]);
  assert.deepEqual(s.voice, [{ i: 0, t: 0.5 }, { i: 1, t: 2.82 }, { i: 2, t: Math.round((E + 0.3) * 1000) / 1000 }]);
  assert.equal(s.duration, Math.round((E + 3.4) * 100) / 100);
  assert.deepEqual(s.shoots, [1.2, s.duration / 2]);
  // A long closing clip stretches the end card.
  const long = build({ look: 'mono', lines: [], end: { say: 'x' } }, [5], {});
  near(long.scenes[0].t1 - long.scenes[0].t0, 6.6, 'closing clip + 1.6');
  near(long.endAt, 0.65, 'no lines: the card starts at 0.65 s');
});

test('without a closing say the end card lasts 3.4 s and has no voice entry', () => {
  const s = build({ look: 'night', lines: [{ say: sayWords(5) }], end: { chip: 'Shop now' } }, [], { seed: 9 });
  assert.equal(s.voice.length, 1);
  const cta = s.scenes[s.scenes.length - 1];
  near(cta.t1 - cta.t0, 3.4, 'end card');
  assert.equal(s.hits.length, 1, 'no punch line: the end card is the one hit');
  assert.deepEqual(s.warp, []);
});

test('a named look spends no draw; an empty or unknown look takes the first draw', () => {
  // Seed 2: the timing generator's first draw lies below 0.6, its second above.
  const g = V.mulberry32(Math.imul(2, 7919) + 13);
  const d1 = g();
  const d2 = g();
  assert.ok(d1 < 0.6 && d2 >= 0.6, `draws ${d1} ${d2}`);
  const lines = [{ say: 'Stop scrolling.', scene: 'punch' }];
  const ocean = build({ look: 'ocean', lines }, [], { seed: 2 });
  assert.equal(ocean.look, 'ocean');
  assert.deepEqual(ocean.warp, [0.5], 'the punch line took the first draw');
  for (const look of ['', 'disco', undefined, 7]) {
    const s = build({ look, lines }, [], { seed: 2 });
    assert.equal(s.look, ['night', 'aurora', 'sunset', 'mono', 'ocean'][Math.floor(d1 * 5)]);
    assert.deepEqual(s.warp, [], `look ${look}: the punch line took the second draw`);
    assert.deepEqual(s.hits.slice(0, 1), [0.5]);
  }
});

test('seeds: the script\'s, else the job\'s, else 1; 0 counts as none', () => {
  const lines = [{ say: 'hi' }];
  assert.equal(build({ lines, seed: 11 }, [], { seed: 5 }).seed, 11);
  assert.equal(build({ lines }, [], { seed: 5 }).seed, 5);
  assert.equal(build({ lines, seed: 0 }, [], { seed: 0 }).seed, 1);
  assert.equal(build({ lines }, [], { seed: -12 }).seed, -12);
  assert.equal(build({ lines }, [], { seed: 999999 }).seed, 999999);
  // Each seed picks its look reproducibly, negative and large ones included.
  for (const seed of [-12, 999999, 1]) {
    assert.deepEqual(build({ lines }, [], { seed }), build({ lines }, [], { seed }));
  }
});

test('palettes: the script\'s, else the options\', else none; the drawer picks by seed', () => {
  const lines = [{ say: 'hi' }];
  assert.deepEqual(build({ lines, palette: ['#111', '#222', '#333'] }, [], { palette: ['#abcdef'] }).palette, ['#111', '#222', '#333']);
  assert.deepEqual(build({ lines }, [], { palette: ['#abcdef', '#123'] }).palette, ['#abcdef', '#123']);
  // The drawer: seed modulo 5 without at least three colours.
  const canvas = { width: 108, height: 192, getContext: () => ({}) };
  const pal = (spec) => Array.from(V.Video(canvas, spec, {}).palette);
  const hex = (list) => Array.from(list, (c) => {
    const n = parseInt(c.slice(1), 16);
    return `rgba(${n >> 16},${(n >> 8) & 255},${n & 255},1)`;
  });
  assert.deepEqual(pal({ seed: 5 }), hex(V.PALETTES[0]));
  assert.deepEqual(pal({ seed: 7 }), hex(V.PALETTES[2]));
  assert.deepEqual(pal({ seed: -3 }), hex(V.PALETTES[2]));
  assert.deepEqual(pal({ seed: 7, palette: ['#fff', '#000'] }), hex(V.PALETTES[2]), 'two colours are not enough');
  assert.deepEqual(pal({ seed: 7, palette: ['#f00', '#0f0', '#00f'] }), ['rgba(255,0,0,1)', 'rgba(0,255,0,1)', 'rgba(0,0,255,1)']);
});

test('a checklist of three items gets its come-in, strike, tick and spoken times', () => {
  const s = build({ look: 'night', lines: [{ say: 'x', scene: 'checklist', items: [' Plan ', 'Build it', '', 'Ship'] }] }, [3], {});
  const c = s.scenes[0];
  assert.equal(c.title, 'Your plan');
  assert.deepEqual(c.items.map((i) => i.text), ['Plan', 'Build it', 'Ship']);
  // L = 16, n = 3, d = 3: c = 0.55 + 2.9 × a ÷ 16; struck c + 0.7; ticked c + 0.85.
  [0.55, 1.275, 2.725].forEach((come, k) => {
    const it = c.items[k];
    near(it.t, come, 'comes in ' + k);
    near(it.say, come, 'spoken ' + k);
    near(it.strike, come + 0.7, 'struck ' + k);
    near(it.done, come + 0.85, 'ticked ' + k);
  });
});

test('item scenes split the shown text at bars and drop blank items', () => {
  const s = build({ look: 'night', lines: [
    { say: 'a b', show: 'One | | Two|  ', scene: 'words' },
    { say: 'a b', show: 'Old way|New way', scene: 'strike', items: [] },
    { say: 'a b', scene: 'checklist', title: 'Today', items: ['   ', ''] },
  ] }, [], {});
  assert.deepEqual(s.scenes[0].items.map((i) => i.text), ['One', 'Two']);
  assert.deepEqual(s.scenes[1].items.map((i) => i.text), ['Old way', 'New way']);
  assert.deepEqual(s.scenes[2].items, []);
  assert.equal(s.scenes[2].title, 'Today');
});

test('notify, product and unknown kinds carry their members', () => {
  const s = build({ look: 'night', lines: [
    { say: 'Your phone buzzes', scene: 'notify', notify: 'Order shipped', note: 'A real one' },
    { say: 'Meet the mug', scene: 'product', image: 'p1', price: '$12' },
    { say: 'Meet the mug', show: 'The *mug*', scene: 'product', name: 'Mug', image: 'p1' },
    { say: 'One two three', scene: 'sparkle' },
  ] }, [2, 2, 2, 2], {});
  const [n, p, p2, u] = s.scenes;
  assert.equal(n.headline, 'Your phone buzzes');
  assert.equal(n.text, 'Order shipped');
  assert.equal(n.note, 'A real one');
  near(n.at, 0.5 + 1.1, 'card arrives at 55 %');
  assert.deepEqual([p.image, p.name, p.price], ['p1', 'Meet the mug', '$12']);
  assert.equal(p2.name, 'Mug');
  assert.equal(u.type, 'sparkle');
  assert.equal(u.text, 'One two three');
  assert.equal(u.times.length, 3);
});

test('hostile scripts build without throwing', () => {
  for (const script of [null, 42, 'x', {}, { lines: 'no' }, { lines: [null, 5, 'x', { say: 7, show: {} }] }, { end: 'x', lines: [] }]) {
    const s = build(script, null, null);
    assert.equal(s.scenes[s.scenes.length - 1].type, 'cta');
    assert.ok(Number.isFinite(s.duration));
  }
  const s = build({ lines: [{ say: 'a', scene: 'punch' }] }, [Infinity], {});
  assert.ok(Number.isFinite(s.duration));
});

test('two builds of one input are deep-equal', () => {
  const script = { lines: [{ say: 'Stop.', scene: 'punch' }, { say: 'a b c d', scene: 'words', show: 'a|b|c' }], end: { say: 'bye', chip: 'Go' } };
  assert.deepEqual(build(script, [1, 2, 3], { seed: 77, brand: { name: 'X' } }), build(script, [1, 2, 3], { seed: 77, brand: { name: 'X' } }));
});
