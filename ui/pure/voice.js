// Pure helpers of voice (no DOM): the recording's WAV, the cutting of answers into spoken pieces,
// the tab's texts. The Node tests load them too.

const WAV_RATE = 16000;

// `samples` (numbers in -1..1) at `rate` Hz as 16 kHz samples: for each output sample the input
// sample at the integer part of i × rate / 16000, without filtering.
export function resample(samples, rate) {
  rate = Math.round(Number(rate)) || WAV_RATE;
  const n = Math.floor((samples.length * WAV_RATE) / rate);
  const out = new Float32Array(n);
  for (let i = 0; i < n; i++) out[i] = samples[Math.floor((i * rate) / WAV_RATE)];
  return out;
}

// The captured blocks (arrays of samples at `rate` Hz) as the bytes of a 16 kHz mono 16-bit
// PCM WAV file.
export function wavBytes(blocks, rate) {
  let length = 0;
  for (const b of blocks) length += b.length;
  const joined = new Float32Array(length);
  let at = 0;
  for (const b of blocks) {
    joined.set(b, at);
    at += b.length;
  }
  const samples = resample(joined, rate);
  const dataSize = samples.length * 2;
  const buf = new ArrayBuffer(44 + dataSize);
  const v = new DataView(buf);
  const text = (off, s) => {
    for (let i = 0; i < s.length; i++) v.setUint8(off + i, s.charCodeAt(i));
  };
  text(0, 'RIFF');
  v.setUint32(4, 36 + dataSize, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, 1, true);
  v.setUint32(24, WAV_RATE, true);
  v.setUint32(28, WAV_RATE * 2, true);
  v.setUint16(32, 2, true);
  v.setUint16(34, 16, true);
  text(36, 'data');
  v.setUint32(40, dataSize, true);
  for (let i = 0; i < samples.length; i++) {
    const s = Math.max(-1, Math.min(1, samples[i] || 0));
    v.setInt16(44 + i * 2, Math.trunc(s < 0 ? s * 32768 : s * 32767), true);
  }
  return new Uint8Array(buf);
}

// A block's loudness: the square root of the mean of its squared samples.
export function rms(block) {
  if (!block.length) return 0;
  let sum = 0;
  for (let i = 0; i < block.length; i++) sum += block[i] * block[i];
  return Math.sqrt(sum / block.length);
}

const QUIET = 0.025;
const QUIET_WHILE_PLAYING = 0.07;
const END_AFTER_QUIET_MS = 1100;
const GIVE_UP_MS = 15000;

// The voice detector's verdict on one block of an automatic recording. `st` carries
// {spoke, quietSince, began} between blocks (times in ms); the answer is 'interrupt' (the user
// talks over a playing answer), 'send', 'discard' or ''.
export function detect(st, level, playing, now) {
  const threshold = playing ? QUIET_WHILE_PLAYING : QUIET;
  let verdict = '';
  if (level > threshold) {
    if (!st.spoke && playing) verdict = 'interrupt';
    st.spoke = true;
    st.quietSince = 0;
  } else if (st.spoke) {
    if (!st.quietSince) st.quietSince = now;
    if (now - st.quietSince > END_AFTER_QUIET_MS) return 'send';
  }
  if (!st.spoke && now - st.began > GIVE_UP_MS) return 'discard';
  return verdict;
}

const FENCE = '```';
const CODE_SAID = ' (code in chat) ';
const SPOKEN_AT = 160;

// The part of an answer that is read aloud: its prose, each code block said as "(code in
// chat)". While a block is still open (and more is to come) only the prose before the last
// piece counts, so nothing new is read until the block closes.
export function speakableText(content, final) {
  const parts = String(content || '').split(FENCE);
  const prose = parts.filter((_, i) => i % 2 === 0);
  if (parts.length % 2 === 0 && !final) return prose.slice(0, -1).join(' ');
  return prose.join(CODE_SAID);
}

// The next piece of an answer to read, given how many characters of its speakable text are
// already queued: {text, spoken} (spoken: the new count), or null when nothing is ready. Before
// the end it cuts after the first sentence end more than 160 characters in, else after the last
// one, and waits without one.
export function nextPiece(content, spoken, final) {
  const rest = speakableText(content, final).slice(spoken || 0);
  let cut = rest.length;
  if (!final) {
    const ends = /[.!?]["')\]]?\s/g;
    let last = -1;
    let m;
    cut = -1;
    while ((m = ends.exec(rest))) {
      const after = m.index + m[0].length;
      last = after;
      if (after - 1 > SPOKEN_AT) {
        cut = after;
        break;
      }
    }
    if (cut < 0) cut = last;
    if (cut < 0) return null;
  }
  const text = rest.slice(0, cut);
  if (!text.trim()) return null;
  return { text, spoken: (spoken || 0) + text.length };
}

export const INTRO = 'Talk to Tavrin and hear her answer — all on this PC. Ears: Moonshine speech recognition. Voice: Kokoro, a natural-sounding neural voice (24 kHz).';
export const HINT = '🎙 click to talk, click again to send. 🎧 starts a hands-free conversation: speak, pause, and she answers out loud, then listens again.';
export const PREVIEW = "Hi! I'm Tavrin. I run entirely on your PC, and I'm ready when you are.";

export function statusText(st) {
  st = st || {};
  if (st.installed) return 'Ready';
  if (st.installing) return 'Installing…';
  return 'Not installed (about 700 MB)';
}

// The install's progress line and bar: {item, amounts, width}. `fmtBytes` is the page's byte
// formatting.
export function installProgress(p, fmtBytes) {
  p = p || {};
  const done = Number(p.done) || 0;
  const total = Number(p.total) || 0;
  return {
    item: String(p.item || ''),
    amounts: total > 0 ? fmtBytes(done) + ' of ' + fmtBytes(total) : '',
    width: (total > 0 ? (100 * done) / total : 0).toFixed(1) + '%',
  };
}

// The speaker picker's options, [id, label], from the status's `voices`.
export function voiceOptions(voices) {
  return (Array.isArray(voices) ? voices : [])
    .filter((v) => v && typeof v === 'object')
    .map((v) => [Number(v.id) || 0, String(v.name || '') + ' — ' + String(v.desc || '')]);
}
