// The render worker page in headless Chromium against a stand-in job server, with browser features
// taken away: no video encoder, no audio encoder, clips that are not audio, refused uploads, polls
// answered 500, and the page closing a browser started as the program starts it.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import * as H from './harness.js';
import * as S from './video-server.mjs';

const browser = H.useBrowser();
const chromiumPath = process.env.TAVRIN_CHROMIUM || '/usr/bin/chromium';

// A page on the render worker of `server`; `prepare` runs before the page's scripts.
async function openWorker(t, server, prepare) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  t.after(async () => {
    await page.close();
    await server.close();
    if (errors.length) throw new Error('page errors: ' + errors.join('; '));
  });
  if (prepare) await page.addInitScript(prepare);
  await page.goto(server.url + '/video/render.html');
  return page;
}

const statusIs = (page, want) => H.waitUntil(async () => {
  const s = await page.textContent('#status');
  return want instanceof RegExp ? want.test(s) : s === want;
}, 60000);

test('without a video encoder the page says so and never asks for work', async (t) => {
  const server = await S.startVideoServer({ jobs: [{ id: 'x', script: {} }] });
  const reported = server.next('report');
  const page = await openWorker(t, server, () => {
    delete window.VideoEncoder;
  });
  assert.deepEqual(await reported, { ok: false, why: 'this browser has no video encoder (WebCodecs)' });
  await statusIs(page, 'Can’t make videos here: this browser has no video encoder (WebCodecs)');
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(server.polls.length, 0);
  assert.ok(!server.requests.includes('POST /api/video/next'));
});

test('without an audio encoder or workers: a video-only MP4 uploaded with audio=none; bad clips and refused uploads fail their jobs', async (t) => {
  const oneLine = (id, extra) => ({
    id,
    title: '',
    seed: 3,
    brand: { name: 'Lumen' },
    script: { look: 'mono', lines: [{ say: 'Bright lamps.', scene: 'product', image: 'lamp', name: 'Lamp', price: '$5' }] },
    voices: ['', ''],
    images: {},
    ...extra,
  });
  const jobs = [
    oneLine('notaudio', { voices: ['/clips/bad.wav', ''] }),
    // A clip address answering 404 (estimated timing) and a picture that does not load.
    oneLine('silent', { voices: ['/clips/missing.wav', ''], images: { lamp: '/img/missing.png' } }),
    oneLine('refused', { music: false, title: 'Refused' }),
  ];
  const server = await S.startVideoServer({
    jobs,
    files: { '/clips/bad.wav': { type: 'audio/wav', body: Buffer.from('this is not a sound file at all') } },
    uploadStatus: (up) => (up.id === 'refused' ? 500 : 0),
  });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-mp4-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const failed = (id) => server.next('progress', (p) => p.id === id && p.body.stage === 'failed', 240000);
  const badClip = failed('notaudio');
  const refused = failed('refused');
  // Without workers either: the frames are drawn on the page's own canvas.
  const page = await openWorker(t, server, () => {
    delete window.AudioEncoder;
    delete window.Worker;
  });

  assert.match((await badClip).body.error, /^voice clip 1 could not be decoded: /);
  const up = (await refused) && server.uploads.find((u) => u.id === 'silent');
  assert.deepEqual([up.query.video, up.query.audio, up.query.secs], ['avc1.64002A', 'none', '5.55']);
  const file = path.join(dir, 'v.mp4');
  fs.writeFileSync(file, up.bytes);
  const streams = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_streams', '-of', 'json', file], { encoding: 'utf8' })).streams;
  assert.deepEqual(streams.map((s) => s.codec_name), ['h264']);

  assert.equal((await refused).body.error, '/api/video/job/refused/file → HTTP 500');
  await statusIs(page, 'Failed: /api/video/job/refused/file → HTTP 500');
  // Each job was voiced, scored and rendered in turn; the failures were reported once each.
  const stages = server.progress.filter((p) => p.id === 'silent').map((p) => p.body.stage);
  assert.deepEqual([...new Set(stages)], ['voice', 'music', 'render']);
  assert.deepEqual(server.progress.filter((p) => p.body.stage === 'failed').map((p) => p.id), ['notaudio', 'refused']);
});

test('polls answered 500 show the error; a browser started as the program starts it ends after 21 of them', async (t) => {
  const server = await S.startVideoServer({ nextStatus: 500 });
  const page = await openWorker(t, server);
  await statusIs(page, '/api/video/next → HTTP 500');
  await page.close();
  server.polls.length = 0;

  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-video-window-'));
  // The profile folder is its home too, so nothing of it lands in the owner's.
  const env = { ...process.env, HOME: profile, XDG_CONFIG_HOME: path.join(profile, '.config'),
    XDG_CACHE_HOME: path.join(profile, '.cache'), XDG_DATA_HOME: path.join(profile, '.local', 'share') };
  const proc = spawn(chromiumPath, S.browserArgs(profile, server.url + '/video/render.html'), { stdio: 'ignore', env });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const killer = setTimeout(() => proc.kill('SIGKILL'), 120000);
  t.after(() => {
    clearTimeout(killer);
    proc.kill('SIGKILL');
    fs.rmSync(profile, { recursive: true, force: true });
  });
  await exited;
  assert.equal(server.polls.length, 21);
  const gaps = server.polls.slice(1).map((at, i) => at - server.polls[i]);
  // Never faster than the pause; a busy machine may stretch one gap, so the typical gap (the median)
  // shows the pause is not longer than it should be.
  for (const g of gaps) assert.ok(g >= 1450, 'poll gap ' + g + ' ms');
  const median = [...gaps].sort((a, b) => a - b)[gaps.length >> 1];
  assert.ok(median < 3000, 'median poll gap ' + median + ' ms');
});

test('the program serves the render page, every module it imports and the MP4 container library', async (t) => {
  const home = H.makeHome({ setup_done: true });
  const server = await H.startTavrin(home);
  t.after(async () => {
    await server.stop();
    fs.rmSync(home, { recursive: true, force: true });
  });
  const get = async (address, type) => {
    const res = await fetch(address);
    assert.equal(res.status, 200, address);
    assert.ok(res.headers.get('content-type').startsWith(type), address);
    return res.text();
  };
  const pageUrl = server.url + 'video/render.html';
  const html = await get(pageUrl, 'text/html');
  assert.ok(html.includes('Tavrin · video worker'));
  // The page's scripts and, through their static imports and the workers they start, every module
  // they load.
  const queue = [...html.matchAll(/<script[^>]* src="([^"]+)"/g)].map((m) => new URL(m[1], pageUrl).href);
  const served = new Map();
  while (queue.length) {
    const address = queue.shift();
    if (served.has(address)) continue;
    const text = await get(address, 'text/javascript');
    served.set(address, text);
    for (const m of text.matchAll(/^(?:import|export) [^'"]*?from '([^']+)';$/gm)) queue.push(new URL(m[1], address).href);
    for (const m of text.matchAll(/new URL\('([^']+)', import\.meta\.url\)/g)) queue.push(new URL(m[1], address).href);
  }
  assert.ok(served.get(server.url + 'vendor/mp4-muxer.js').includes('var Mp4Muxer'));
  // Every module of the engine is reached, and nothing else lies in its folder.
  const dir = path.join(import.meta.dirname, '..', 'video');
  const files = fs.readdirSync(dir, { recursive: true }).filter((f) => f.endsWith('.js')).map((f) => f.split(path.sep).join('/'));
  const reached = [...served.keys()].filter((a) => a.startsWith(server.url + 'video/')).map((a) => a.slice((server.url + 'video/').length));
  assert.deepEqual(reached.sort(), files.sort());
  assert.ok(reached.includes('scenes/cta.js'), 'the scenes folder is served');
});
