#!/usr/bin/env node
// Reading aloud in headless Chromium against the Release program, with the voice fixture (the
// fake speech tool, which speaks with espeak-ng) and the scripted model server: for each of
// several answers of one sentence, the time from the sentence's piece of the model stream reaching
// the page (the page asks for its speech in the same task) to its audio element's `playing`.
// Anchor: a direct POST /api/tts of the same text from Node, time to its whole answer.
// Goal: under 400 ms.
//
// Usage: node bench/media-page/voice.js [runs (10)]   (TAVRIN_BUILD_DIR: the Release build,
//        default build-release, holding tavrin and tests/fake_engine)
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');

// Nothing is built here: stops with a hint when the build folder lacks a file this runs.
const B = require('../bench_lib.js');
B.needBuilt('media-page/voice.js', ['tavrin', path.join('tests', 'fake_engine')]);
B.benchHome('media-voice');

const H = require(path.join(root, 'ui', 'tests', 'harness.js'));
const P = require(path.join(root, 'ui', 'tests', 'voice-peers.js'));

const runs = Number(process.argv[2] || 10);
// Answer i (a different one each time: the agent retries an answer that repeats the last).
const sentence = (i) => `Here is answer ${i} that you asked for, read aloud on this computer. `;

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
}

function worst(xs) {
  return Math.max(...xs);
}

function post(port, route, body) {
  return new Promise((resolve, reject) => {
    const data = Buffer.from(body);
    const req = http.request({ host: '127.0.0.1', port, path: route, method: 'POST',
      headers: { 'Content-Type': 'application/json', 'Content-Length': data.length } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end(data);
  });
}

async function main() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-bench-voice-'));
  const voiceDir = path.join(tmp, 'voice-src');
  P.layVoice(voiceDir);
  const replies = [];
  for (let i = 0; i <= runs; i++) replies.push({ match: { user_contains: `[${i}]` }, frames: [{ content: sentence(i) }, { finish: 'stop' }] });
  const fake = await H.startFakeEngine({ replies });
  const home = H.makeHome({ setup_done: true, think_mode: 'fast', speak_replies: true });
  const server = await H.startTavrin(home, { env: { TAVRIN_ENGINE_URL: fake.url, TAVRIN_VOICE_DIR: voiceDir, TAVRIN_TEST_PACE: '' } });
  const browser = await H.launchBrowser({ args: ['--autoplay-policy=no-user-gesture-required'] });
  try {
    // The voice from the laid-out folder: nothing to download.
    await post(server.port, '/api/voice', '');
    await H.waitUntil(async () => fs.existsSync(path.join(home, 'voice', 'installed.json')), 30000);

    const page = await browser.context.newPage();
    // When the page asks for speech, and when each audio element starts playing and ends.
    await page.addInitScript(`
      window.__asked = [];
      window.__started = [];
      window.__ended = 0;
      const fetchNow = window.fetch;
      window.fetch = function (url) {
        const got = fetchNow.apply(this, arguments);
        if (String(url).endsWith('/api/tts')) {
          window.__asked.push(performance.now());
        }
        return got;
      };
      const play = HTMLMediaElement.prototype.play;
      HTMLMediaElement.prototype.play = function () {
        if (!this.__watched) {
          this.__watched = true;
          this.addEventListener('playing', () => window.__started.push(performance.now()), { once: true });
          this.addEventListener('ended', () => window.__ended++);
        }
        return play.call(this);
      };
    `);
    await page.goto(server.url);
    await H.waitForScreen(page);

    const ours = [];
    for (let i = 0; i <= runs; i++) {
      await page.fill('#msg', `Answer me, please [${i}]`);
      await page.press('#msg', 'Enter');
      await page.waitForFunction((n) => window.__ended >= n, i + 1, { timeout: 60000 });
      const [asked, started] = await page.evaluate((n) => [window.__asked[n], window.__started[n]], i);
      // The first run warms the program, the tool and the page; it is not counted.
      if (i > 0) ours.push(started - asked);
    }

    const anchor = [];
    for (let i = 0; i < runs; i++) {
      const t0 = performance.now();
      const res = await post(server.port, '/api/tts', JSON.stringify({ text: sentence(i + 1) }));
      if (res.status !== 200) throw new Error('tts answered ' + res.status + ': ' + res.body);
      anchor.push(performance.now() - t0);
    }

    const m = median(ours);
    const a = median(anchor);
    console.log(`voice: sentence end reaching the page -> its audio playing, ${runs} answers`);
    console.log(`  ours:   median ${m.toFixed(1)} ms, worst ${worst(ours).toFixed(1)} ms  (goal < 400 ms)`);
    console.log(`  anchor: POST /api/tts of the same text from Node, median ${a.toFixed(1)} ms, worst ${worst(anchor).toFixed(1)} ms`);
    console.log(`  ratio ours/anchor: ${(m / a).toFixed(2)}`);
    console.log(`  ${m < 400 ? 'goal met' : 'goal missed'}`);
    B.result({ figure: 'voice: sentence end to audio playing', goal: '< 400 ms', anchor: 'POST /api/tts of the same text from Node', anchorValue: a, ours: m, met: m < 400 });
  } finally {
    await browser.close();
    await server.stop();
    await fake.stop();
    fs.rmSync(home, { recursive: true, force: true });
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
