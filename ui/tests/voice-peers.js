// Peers of the page's voice in browser tests and benchmarks: a voice folder laid out with the fake
// speech and recognition tools of tests/support/voice/ (engine and Kokoro folders, and the
// Moonshine folder unless it is to be installed), the Moonshine release archive served on loopback
// (held part way until released), and the fake microphone's speech made with espeak-ng.
'use strict';

const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const repo = path.resolve(__dirname, '..', '..');
const ENGINE_TOP = 'sherpa-onnx-v1.13.7-linux-x64-shared';
const KOKORO_TOP = 'kokoro-multi-lang-v1_0';
const MOON_TOP = 'sherpa-onnx-moonshine-base-en-int8';
const MOON_FILES = ['preprocess.onnx', 'encode.int8.onnx', 'uncached_decode.int8.onnx', 'cached_decode.int8.onnx', 'tokens.txt'];

function put(file, text, mode = 0o644) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
  fs.chmodSync(file, mode);
}

// Lays the unpacked engine and Kokoro folders (and Moonshine's when `moonshine`) under `dir`;
// returns the folder of the fake tools, where the recogniser keeps asr-input.wav and reads
// asr-output.txt.
function layVoice(dir, { moonshine = true } = {}) {
  const bin = path.join(dir, 'engine', ENGINE_TOP, 'bin');
  const tools = path.join(repo, 'tests', 'support', 'voice');
  put(path.join(bin, 'sherpa-onnx-offline-tts'), fs.readFileSync(path.join(tools, 'fake_tts.py')), 0o755);
  put(path.join(bin, 'sherpa-onnx-offline'), fs.readFileSync(path.join(tools, 'fake_asr.py')), 0o755);
  const kokoro = path.join(dir, 'kokoro', KOKORO_TOP);
  for (const f of ['model.onnx', 'voices.bin', 'tokens.txt', 'espeak-ng-data/phontab']) put(path.join(kokoro, f), '');
  if (moonshine) for (const f of MOON_FILES) put(path.join(dir, 'moonshine', MOON_TOP, f), '');
  return bin;
}

// What the fake recogniser answers: the tool's output with `text`.
function setTranscript(bin, text) {
  fs.writeFileSync(path.join(bin, 'asr-output.txt'), JSON.stringify({ lang: 'en', emotion: '', event: '', text, timestamps: [], tokens: [] }) + '\n');
}

// The Moonshine archive (with `padBytes` of random bytes, so its download takes a while to show)
// served at the toolkit's release path. While `missing` is set it answers 404; until release()
// every GET sends the first `heldAt` share of it and waits. Resolves {url, release, requests,
// missing, stop}.
async function startMoonRelease({ padBytes = 3 * 1024 * 1024, heldAt = 0.4 } = {}) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-moon-'));
  for (const f of MOON_FILES) put(path.join(tmp, MOON_TOP, f), '');
  put(path.join(tmp, MOON_TOP, 'pad.bin'), crypto.randomBytes(padBytes));
  const archive = path.join(tmp, 'moon.tar.bz2');
  execFileSync('tar', ['-cjf', archive, '-C', tmp, MOON_TOP]);
  const bytes = fs.readFileSync(archive);
  fs.rmSync(tmp, { recursive: true, force: true });
  const route = '/k2-fsa/sherpa-onnx/releases/download/asr-models/' + MOON_TOP + '.tar.bz2';
  let open;
  const released = new Promise((r) => (open = r));
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push({ method: req.method, url: req.url, range: req.headers.range || '' });
    if (req.url !== route || box.missing) {
      res.writeHead(404).end();
      return;
    }
    // Ranges are not offered: the downloader takes the file whole.
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': bytes.length });
    if (req.method === 'HEAD') {
      res.end();
      return;
    }
    res.on('error', () => {});
    const cut = Math.floor(bytes.length * heldAt);
    res.write(bytes.subarray(0, cut));
    released.then(() => {
      if (!res.destroyed) res.end(bytes.subarray(cut));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const box = {
    url: 'http://127.0.0.1:' + server.address().port,
    size: bytes.length,
    release: open,
    requests,
    missing: false,
    stop: () => {
      open();
      server.closeAllConnections();
      return new Promise((r) => server.close(r));
    },
  };
  return box;
}

// A WAV of espeak-ng saying `text`, followed by `silenceMs` of quiet (the fake microphone plays
// it over and over).
function speechWav(file, text, silenceMs = 2000) {
  // A home of its own: its sound library keeps a folder under HOME's configuration.
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-espeak-'));
  try {
    execFileSync('espeak-ng', ['-w', file, '--', text], { env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') } });
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
  const wav = fs.readFileSync(file);
  // The chunks after "WAVE": find "fmt " for the rate and "data" for the samples.
  let at = 12;
  let rate = 22050;
  let data = null;
  while (at + 8 <= wav.length) {
    const id = wav.toString('latin1', at, at + 4);
    const size = wav.readUInt32LE(at + 4);
    if (id === 'fmt ') rate = wav.readUInt32LE(at + 12);
    if (id === 'data') {
      data = wav.subarray(at + 8, Math.min(wav.length, at + 8 + size));
      break;
    }
    at += 8 + size + (size % 2);
  }
  const samples = Buffer.concat([data, Buffer.alloc(Math.round((rate * silenceMs) / 1000) * 2)]);
  const head = Buffer.alloc(44);
  head.write('RIFF', 0, 'latin1');
  head.writeUInt32LE(36 + samples.length, 4);
  head.write('WAVEfmt ', 8, 'latin1');
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(1, 22);
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 2, 28);
  head.writeUInt16LE(2, 32);
  head.writeUInt16LE(16, 34);
  head.write('data', 36, 'latin1');
  head.writeUInt32LE(samples.length, 40);
  fs.writeFileSync(file, Buffer.concat([head, samples]));
  return file;
}

// The Chromium switches for a fake microphone playing `wav` and playback without a gesture.
function micArgs(wav) {
  return [
    '--use-fake-ui-for-media-stream',
    '--use-fake-device-for-media-stream',
    '--use-file-for-fake-audio-capture=' + wav,
    '--autoplay-policy=no-user-gesture-required',
  ];
}

// A page script that notes every audio element played: window.__audios (in order of their first
// play), window.__plays (the index of each element that started playing, with the time), the size
// of the blob behind each object address (window.__blobs) and the speech answers
// (window.__tts: {text, status, size}, in the order they came).
const AUDIO_WATCH = `
  window.__tts = [];
  const fetchNow = window.fetch;
  window.fetch = function (url, init) {
    const got = fetchNow.apply(this, arguments);
    if (String(url).endsWith('/api/tts')) {
      const text = JSON.parse(init.body).text;
      got.then((res) => res.clone().blob().then((b) => window.__tts.push({ text, status: res.status, size: b.size })), () => {});
    }
    return got;
  };
  window.__audios = [];
  window.__plays = [];
  window.__blobs = {};
  const makeURL = URL.createObjectURL;
  URL.createObjectURL = function (obj) {
    const url = makeURL.call(URL, obj);
    if (obj && typeof obj.size === 'number') window.__blobs[url] = obj.size;
    return url;
  };
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function () {
    if (!this.__watched) {
      this.__watched = true;
      const n = window.__audios.push(this) - 1;
      this.__size = window.__blobs[this.src];
      this.addEventListener('playing', () => window.__plays.push({ n, at: performance.now() }));
    }
    return play.call(this);
  };
`;

module.exports = { layVoice, setTranscript, startMoonRelease, speechWav, micArgs, AUDIO_WATCH };
