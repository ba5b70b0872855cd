// The voice module's pure parts under Node: cutting a streamed answer into spoken pieces, the
// recording's 16 kHz WAV, the voice detector and the Voice tab's texts.
import test from 'node:test';
import assert from 'node:assert/strict';
import * as V from '../pure/voice.js';
import * as F from '../format.js';

// A text whose sentence ends (the "." counted) fall at the given character counts, each followed
// by a space, then `tail`.
function sentences(ends, tail = '') {
  let text = '';
  for (const end of ends) {
    if (text) text += ' ';
    text += 'w'.repeat(end - text.length - 1) + '.';
  }
  return text + ' ' + tail;
}

// The pieces queued for an answer streamed as `deltas`, as the chat feeds them: once per delta,
// then once more as final.
function read(deltas) {
  const pieces = [];
  const msg = { content: '', spoken: 0 };
  const take = (final) => {
    const p = V.nextPiece(msg.content, msg.spoken, final);
    if (p) {
      pieces.push(p.text);
      msg.spoken = p.spoken;
    }
  };
  for (const d of deltas) {
    msg.content += d;
    take(false);
  }
  take(true);
  return pieces;
}

test('a streamed answer is cut after the first sentence end past 160 characters, else after the last', () => {
  const a = sentences([50, 120, 200], 'and then some');
  assert.deepEqual(V.nextPiece(a, 0, false), { text: a.slice(0, 201), spoken: 201 });

  const b = sentences([200, 250], 'rest');
  const first = V.nextPiece(b, 0, false);
  assert.deepEqual(first, { text: b.slice(0, 201), spoken: 201 });
  assert.deepEqual(V.nextPiece(b, first.spoken, false), { text: b.slice(201, 251), spoken: 251 });

  // Ends short of 160: up to the last; what follows waits for an end or the end of the turn.
  const c = sentences([50, 120], 'unfinished');
  const cut = V.nextPiece(c, 0, false);
  assert.deepEqual(cut, { text: c.slice(0, 121), spoken: 121 });
  assert.equal(V.nextPiece(c, cut.spoken, false), null);
  assert.deepEqual(V.nextPiece(c, cut.spoken, true), { text: 'unfinished', spoken: c.length });

  assert.equal(V.nextPiece('No sentence end yet', 0, false), null);
  assert.equal(V.nextPiece('Done.   ', 6, true), null, 'only white space left');
});

test('streams read aloud piece by piece: sentence ends, code blocks and open fences', () => {
  const cases = [
    {
      name: 'three sentences',
      deltas: ['First one is short. ', 'Second one follows. ', 'Third ends it.'],
      want: ['First one is short. ', 'Second one follows. ', 'Third ends it.'],
    },
    {
      name: 'a code block is said as (code in chat), and nothing is read while it streams',
      deltas: ['Look at this. ', '```lua\nprint("a. b. c")\n', 'x = 1. y = 2\n', '```\nThat prints it. ', 'Done'],
      want: ['Look at this. ', ' (code in chat) \nThat prints it. ', 'Done'],
    },
    {
      name: 'an answer that ends inside an open fence reads its prose only',
      deltas: ['Here you go. Run it:\n', '```lua\nprint(1). Then more. \n'],
      want: ['Here you go. ', 'Run it:\n'],
    },
    {
      name: 'a closing mark after the end and several marks in one delta',
      deltas: ['She said "stop." Then (calmly!) it ended. And', ' so on'],
      want: ['She said "stop." Then (calmly!) it ended. ', 'And so on'],
    },
    {
      name: 'no sentence end: all of it at the end',
      deltas: ['just ', 'words'],
      want: ['just words'],
    },
  ];
  for (const c of cases) assert.deepEqual(read(c.deltas), c.want, c.name);
  assert.equal(V.speakableText('a```x```b```y```c', true), 'a (code in chat) b (code in chat) c');
  assert.equal(V.speakableText('a```x```b```y', false), 'a');
});

// The little-endian fields of a WAV header.
function header(bytes) {
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const text = (at) => String.fromCharCode(...bytes.subarray(at, at + 4));
  return {
    riff: text(0), size: v.getUint32(4, true), wave: text(8), fmt: text(12), fmtSize: v.getUint32(16, true),
    format: v.getUint16(20, true), channels: v.getUint16(22, true), rate: v.getUint32(24, true),
    byteRate: v.getUint32(28, true), align: v.getUint16(32, true), bits: v.getUint16(34, true),
    data: text(36), dataSize: v.getUint32(40, true),
  };
}

function samples(bytes) {
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const out = [];
  for (let at = 44; at < bytes.length; at += 2) out.push(v.getInt16(at, true));
  return out;
}

test('the recording becomes a 16 kHz mono 16-bit WAV: header, joined blocks, clamping and scaling', () => {
  const wav = V.wavBytes([Float32Array.of(0.5, -0.5), Float32Array.of(1, -1, 2, -2, 0, 0.99999)], 16000);
  assert.deepEqual(header(wav), {
    riff: 'RIFF', size: 36 + 16, wave: 'WAVE', fmt: 'fmt ', fmtSize: 16, format: 1, channels: 1, rate: 16000,
    byteRate: 32000, align: 2, bits: 16, data: 'data', dataSize: 16,
  });
  assert.equal(wav.length, 44 + 16);
  // Negative samples scale by 32768, others by 32767; the fraction is dropped.
  assert.deepEqual(samples(wav), [16383, -16384, 32767, -32768, 32767, -32768, 0, 32766]);

  const empty = V.wavBytes([], 44100);
  assert.equal(empty.length, 44);
  assert.equal(header(empty).size, 36);
  assert.equal(header(empty).dataSize, 0);
});

test('nearest-sample resampling from the audio context rate to 16 kHz', () => {
  const ramp = (n) => Float32Array.from({ length: n }, (_, i) => i);
  const at48 = V.resample(ramp(4800), 48000);
  assert.equal(at48.length, 1600);
  assert.deepEqual([at48[0], at48[1], at48[1599]], [0, 3, 4797]);
  // 44.1 kHz: input index floor(i × 2.75625).
  const at44 = V.resample(ramp(44100), 44100);
  assert.equal(at44.length, 16000);
  assert.deepEqual([1, 4, 160, 15999].map((i) => at44[i]), [2, 11, 441, 44097]);
  assert.equal(V.resample(ramp(100), 44100).length, 36);
  // Slower than 16 kHz: samples repeat.
  assert.deepEqual([...V.resample(Float32Array.of(0.25, -0.25), 8000)], [0.25, 0.25, -0.25, -0.25]);
  // Through the WAV: 2 s at 44.1 kHz is 2 s at 16 kHz.
  assert.equal(header(V.wavBytes([new Float32Array(4096), new Float32Array(88200 - 4096)], 44100)).dataSize, 64000);
});

test('the voice detector: speech, 1100 ms of quiet, 15 s without speech, and talking over an answer', () => {
  // Each case: [level, playing, ms since start] blocks, and the verdicts.
  const run = (blocks) => {
    const st = { spoke: false, quietSince: 0, began: 0 };
    return blocks.map(([level, playing, now]) => V.detect(st, level, playing, now));
  };
  const cases = [
    ['quiet, then speech, then quiet past 1100 ms', [[0.01, false, 100], [0.03, false, 200], [0.01, false, 300], [0.02, false, 1400], [0.0, false, 1401]],
      ['', '', '', '', 'send']],
    ['speech again resets the quiet time', [[0.2, false, 0], [0.0, false, 100], [0.3, false, 1000], [0.0, false, 1500], [0.0, false, 2500]],
      ['', '', '', '', '']],
    ['nothing said for 15 s', [[0.02, false, 14999], [0.025, false, 15001]], ['', 'discard']],
    ['an answer playing raises the threshold; louder speech interrupts it once', [[0.05, true, 10], [0.08, true, 20], [0.09, true, 30]],
      ['', 'interrupt', '']],
    ['speech after 15 s of quiet still counts once it came in time', [[0.5, false, 100], [0.5, false, 16000]], ['', '']],
  ];
  for (const [name, blocks, want] of cases) assert.deepEqual(run(blocks), want, name);
  assert.equal(V.rms(Float32Array.of(3, -4, 0, 0)), 2.5);
});

test('the Voice tab: status, progress in the page byte units, and speaker labels', () => {
  assert.deepEqual([{ installed: true }, { installing: true }, {}, null].map(V.statusText),
    ['Ready', 'Installing…', 'Not installed (about 700 MB)', 'Not installed (about 700 MB)']);
  const MiB = 1024 * 1024;
  assert.deepEqual(V.installProgress({ item: 'speech recognition (Moonshine)', done: 40 * MiB, total: 290 * MiB }, F.fmtBytes),
    { item: 'speech recognition (Moonshine)', amounts: '40 MB of 290 MB', width: '13.8%' });
  assert.deepEqual(V.installProgress({ item: 'Unpacking voice engine', done: 1.5 * 1024 * MiB, total: 2 * 1024 * MiB }, F.fmtBytes),
    { item: 'Unpacking voice engine', amounts: '1.5 GB of 2.0 GB', width: '75.0%' });
  assert.deepEqual(V.installProgress({ item: 'x', done: 500 }, F.fmtBytes), { item: 'x', amounts: '', width: '0.0%' });
  assert.deepEqual(V.installProgress(undefined, F.fmtBytes), { item: '', amounts: '', width: '0.0%' });
  assert.deepEqual(V.voiceOptions([{ id: 3, name: 'af_heart', desc: 'Warm' }, null, { id: 16, name: '<b>x</b>', desc: 'Deep' }]),
    [[3, 'af_heart — Warm'], [16, '<b>x</b> — Deep']]);
  assert.deepEqual(V.voiceOptions('nonsense'), []);
});
