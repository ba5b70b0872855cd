// A stand-in for the program's side of the render-worker protocol, for the render page's tests and
// benchmark: it serves the page and its scripts from the source tree (mp4-muxer and the Sora files
// from ui/node_modules), hands out queued jobs on POST /api/video/next, records the capability
// report, progress reports and uploads, and serves voice clips and pictures from memory. Also:
// espeak-ng clips padded to a length, and the Chromium command line the program starts.
import { execFileSync } from 'node:child_process';
import { EventEmitter } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const ui = path.resolve(import.meta.dirname, '..');
const modules = path.join(ui, 'node_modules');

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.woff2': 'font/woff2' };

// The file behind a page path, or null.
function staticFile(p) {
  if (p.startsWith('/video/')) return path.join(ui, p);
  if (p === '/vendor/mp4-muxer.js') return path.join(modules, 'mp4-muxer', 'build', 'mp4-muxer.js');
  if (p.startsWith('/vendor/fonts/sora/files/')) return path.join(modules, '@fontsource', 'sora', 'files', path.basename(p));
  return null;
}

// Starts the stand-in on a free loopback port. Options:
//   jobs: job objects handed out in order;
//   files: address path -> {type, body} served by GET (voice clips, pictures);
//   nextStatus: a status every poll answers instead (e.g. 500);
//   uploadStatus: a status every upload answers instead, or a function of the upload giving one
//     (0: accepted).
// Resolves {url, port, jobs, report, polls, progress, uploads, events, close}; `events` emits
// "poll", "progress" ({id, body}) and "upload" ({id, query, bytes}).
export function startVideoServer(options = {}) {
  const state = {
    jobs: (options.jobs || []).slice(),
    files: options.files || {},
    report: null,
    polls: [],
    progress: [],
    uploads: [],
    requests: [],
    events: new EventEmitter(),
  };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://stub');
      const p = url.pathname;
      const body = Buffer.concat(chunks);
      state.requests.push(req.method + ' ' + p);
      const send = (status, text, type = 'text/plain; charset=utf-8') => {
        res.writeHead(status, text === undefined ? {} : { 'Content-Type': type });
        res.end(text);
      };
      let m;
      if (req.method === 'GET') {
        if (state.files[p]) {
          const f = state.files[p];
          return send(200, f.body, f.type);
        }
        const file = staticFile(p);
        if (file && fs.existsSync(file)) return send(200, fs.readFileSync(file), TYPES[path.extname(file)] || 'application/octet-stream');
        return send(404, '404 page not found\n');
      }
      if (req.method !== 'POST') return send(405, 'method not allowed\n');
      if (p === '/api/video/worker') {
        try {
          state.report = JSON.parse(body.toString('utf8'));
        } catch (e) {
          state.report = null;
        }
        state.events.emit('report', state.report);
        return send(204);
      }
      if (p === '/api/video/next') {
        state.polls.push(Date.now());
        state.events.emit('poll', state.polls.length);
        if (options.nextStatus) return send(options.nextStatus, JSON.stringify({ error: 'stub failure' }) + '\n', 'application/json');
        const job = state.jobs.shift();
        if (!job) return send(204);
        state.events.emit('job', job);
        return send(200, JSON.stringify(job), 'application/json');
      }
      if ((m = /^\/api\/video\/job\/([^/]+)\/progress$/.exec(p))) {
        let parsed = {};
        try {
          parsed = JSON.parse(body.toString('utf8'));
        } catch (e) {
          // counts as empty
        }
        const rec = { id: decodeURIComponent(m[1]), body: parsed, at: Date.now() };
        state.progress.push(rec);
        state.events.emit('progress', rec);
        return send(204);
      }
      if ((m = /^\/api\/video\/job\/([^/]+)\/file$/.exec(p))) {
        const rec = { id: decodeURIComponent(m[1]), query: Object.fromEntries(url.searchParams), rawQuery: url.search, bytes: body, at: Date.now() };
        state.uploads.push(rec);
        state.events.emit('upload', rec);
        const refused = typeof options.uploadStatus === 'function' ? options.uploadStatus(rec) : options.uploadStatus;
        if (refused) return send(refused, 'upload failed\n');
        if (body.length < 1000) return send(400, 'upload failed\n');
        return send(204);
      }
      return send(404, '404 page not found\n');
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const port = server.address().port;
      resolve(Object.assign(state, {
        port,
        url: 'http://127.0.0.1:' + port,
        // Resolves with the first `event` for which `pred` holds.
        next(event, pred = () => true, ms = 120000) {
          return new Promise((ok, fail) => {
            const timer = setTimeout(() => {
              state.events.off(event, on);
              fail(new Error('no ' + event + ' within ' + ms + ' ms'));
            }, ms);
            // A wait nobody needs any more (the other side of a race) does not keep the process up.
            timer.unref();
            const on = (v) => {
              if (!pred(v)) return;
              clearTimeout(timer);
              state.events.off(event, on);
              ok(v);
            };
            state.events.on(event, on);
          });
        },
        close: () => new Promise((r) => {
          server.closeAllConnections();
          server.close(() => r());
        }),
      }));
    });
  });
}

// A WAV of `text` spoken by espeak-ng, padded with silence to `secs` seconds when given (a clip of
// known length). Bytes.
export function speechWav(text, secs) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-speech-'));
  const file = path.join(dir, 'say.wav');
  try {
    // The folder is its home too: its sound library keeps a folder under HOME's configuration.
    execFileSync('espeak-ng', ['-w', file, text], { env: { ...process.env, HOME: dir, XDG_CONFIG_HOME: path.join(dir, '.config') } });
    const wav = fs.readFileSync(file);
    return secs ? padWav(wav, secs) : wav;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// A 16-bit PCM WAV (mono or stereo) cut or padded with silence to `secs`.
function padWav(wav, secs) {
  const rate = wav.readUInt32LE(24);
  const channels = wav.readUInt16LE(22);
  let off = 12;
  while (off + 8 <= wav.length && wav.toString('ascii', off, off + 4) !== 'data') off += 8 + wav.readUInt32LE(off + 4);
  const data = wav.subarray(off + 8, off + 8 + wav.readUInt32LE(off + 4));
  const want = Math.round(secs * rate) * 2 * channels;
  const pcm = Buffer.alloc(want);
  data.copy(pcm, 0, 0, Math.min(want, data.length));
  const head = Buffer.alloc(44);
  head.write('RIFF', 0, 'ascii');
  head.writeUInt32LE(36 + want, 4);
  head.write('WAVEfmt ', 8, 'ascii');
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(channels, 22);
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 2 * channels, 28);
  head.writeUInt16LE(2 * channels, 32);
  head.writeUInt16LE(16, 34);
  head.write('data', 36, 'ascii');
  head.writeUInt32LE(want, 40);
  return Buffer.concat([head, pcm]);
}

// The render browser's command line as the program builds it, with `extra` words (the tests'
// TAVRIN_VIDEO_BROWSER_ARGS) before the page address.
export function browserArgs(profile, pageUrl, extra = ['--no-sandbox']) {
  return [
    '--headless=new',
    '--user-data-dir=' + profile,
    '--window-size=1080,1920',
    '--autoplay-policy=no-user-gesture-required',
    '--no-first-run',
    '--no-default-browser-check',
    '--disable-sync',
    '--disable-background-timer-throttling',
    '--disable-renderer-backgrounding',
    '--mute-audio',
    ...extra,
    pageUrl,
  ];
}
