// The Videos view in headless Chromium against the real program, with seeded job files, the Meta
// fake and the scripted model server: the form and its memory, tiles in every status, hostile
// titles, errors, project names and permalinks left inert, a burst of events redrawn once in place,
// the Instagram box from set-up through connect, schedule and disconnect, and a failed load. The
// tile texts alone are checked in Node first.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import assert from 'node:assert/strict';
import H from './harness.js';
import * as V from '../pure/videos.js';

const HOSTILE = '<img src=x onerror="window.pwned=1">';

test('tile texts, queue line, caption and post links', () => {
  const status = [
    [{ status: 'queued' }, 'Waiting'],
    [{ status: 'voicing', frac: 0.5 }, 'Recording the voice'],
    [{ status: 'ready' }, 'Up next'],
    [{ status: 'rendering' }, 'Making it'],
    [{ status: 'rendering', frac: 0.374 }, 'Making it · 37%'],
    [{ status: 'rendering', frac: 0.995 }, 'Making it · 100%'],
    [{ status: 'done', frac: 1 }, 'Ready'],
    [{ status: 'failed' }, "Didn't work"],
    [{ status: 'paused' }, 'paused'],
    [{ status: 'constructor' }, 'constructor'],
  ];
  for (const [v, want] of status) assert.equal(V.statusText(v), want, JSON.stringify(v));

  const queue = [
    [{}, ''],
    [{ done: 4, failed: 2 }, ''],
    [{ queued: 1 }, '1 on the way · 0 ready'],
    [{ queued: 1, voicing: 1, ready: 2, rendering: 3, done: 4 }, '7 on the way · 4 ready'],
    [{ rendering: 1, done: 2, failed: 3 }, '1 on the way · 2 ready · 3 failed'],
  ];
  for (const [counts, want] of queue) assert.equal(V.queueLine(counts), want, JSON.stringify(counts));

  for (const [title, want] of [['**New** drop', 'New drop'], ['***', 'Video'], ['', 'Video'], [undefined, 'Video'], ['a*b', 'ab']]) {
    assert.equal(V.tileTitle(title), want, String(title));
  }
  for (const [script, want] of [
    [{ caption: 'Cosy nights', hashtags: ['#candles', '#cosy'] }, 'Cosy nights\n\n#candles #cosy'],
    [{ caption: 'Cosy nights' }, 'Cosy nights'],
    [{ hashtags: ['#candles'] }, '#candles'],
    [{ caption: '', hashtags: [] }, ''],
    [undefined, ''],
  ]) assert.equal(V.captionText(script), want, JSON.stringify(script));

  assert.deepEqual(V.postLinks({
    a: 'https://www.instagram.com/reel/1/', b: 'javascript:alert(1)', c: ' JavaScript:alert(1)', d: 'http://x.test/p',
    e: 'data:text/html,hi', f: '//evil.test/p', g: 7,
  }), ['https://www.instagram.com/reel/1/', '', '', 'http://x.test/p', '', '', '']);
  assert.deepEqual(V.postLinks(null), []);
  assert.deepEqual(V.postLinks(['https://x.test']), []);

  assert.equal(V.makingText(1), 'Making 1 video — Tavrin is writing them now');
  assert.equal(V.makingText(5), 'Making 5 videos — Tavrin is writing them now');
  assert.equal(V.scheduleLine({}), '2 a day, between 9:00 and 21:00. Each post is labeled “made with AI” on Instagram.');
  assert.equal(V.scheduleLine({ per_day: 5, from: 7, to: 19 }), '5 a day, between 7:00 and 19:00. Each post is labeled “made with AI” on Instagram.');
  // Midnight is an hour, not a missing one.
  assert.equal(V.scheduleLine({ per_day: 1, from: 0, to: 24 }), '1 a day, between 0:00 and 24:00. Each post is labeled “made with AI” on Instagram.');

  const opus = { codec: 'opus', mux: 'opus' };
  for (const [renderer, want] of [
    [{ ok: true, video: { codec: 'avc1.64002A' }, audio: opus }, true],
    [{ ok: true, video: { codec: 'avc1.64002A' }, audio: { codec: 'mp4a.40.2', mux: 'aac' } }, false],
    [{ ok: true, video: { codec: 'avc1.64002A' }, audio: null }, false],
    [{ ok: false, why: 'no encoder', audio: opus }, false],
    [{ ok: 'true', audio: opus }, false],
    [{ ok: true, audio: 'opus' }, false],
    [null, false],
    [undefined, false],
  ]) assert.equal(V.opusOnly(renderer), want, JSON.stringify(renderer));
});

// A job file in <home>/videos/jobs as the studio writes it.
function writeJob(home, fields) {
  const now = Math.floor(Date.now() / 1000);
  const job = {
    id: H.newId(),
    title: 'A video',
    status: 'queued',
    script: { title: fields.title || 'A video', lines: [{ say: 'One' }, { say: 'Two' }, { say: 'Three' }], end: { say: 'Bye' } },
    brand: { name: 'Tavrin' },
    seed: 7,
    voice: 3,
    created: now,
    updated: now,
    ...fields,
  };
  const dir = path.join(home, 'videos', 'jobs');
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, job.id + '.json');
  fs.writeFileSync(file + '.tmp', JSON.stringify(job, null, 2));
  fs.renameSync(file + '.tmp', file);
  return job;
}

function readJob(home, id) {
  return JSON.parse(fs.readFileSync(path.join(home, 'videos', 'jobs', id + '.json'), 'utf8'));
}

// One second of a moving test picture, 270 × 480, as a finished video.
function makeMp4(file) {
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=270x480:rate=10:duration=1',
    '-pix_fmt', 'yuv420p', '-c:v', 'libx264', file]);
}

// The scripted model's answer to every structured request: one video script.
const SCRIPT_ANSWER = JSON.stringify({
  videos: [{
    title: 'Fresh *wax* drop',
    lines: [
      { say: 'New candles are here', show: 'New *candles*', scene: 'big' },
      { say: 'Poured by hand', show: 'Poured by hand', scene: 'sub' },
      { say: 'Light one tonight', show: 'Light one *tonight*', scene: 'punch' },
    ],
    end: { say: 'Link in bio', chip: 'Link in bio' },
    caption: 'Fresh wax',
    hashtags: ['#candles'],
  }],
});

const browser = H.useBrowser();

async function setTheme(page, theme) {
  await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
}

// The panel in both themes, tall enough for the cards and the first rows of tiles.
async function shots(page, name) {
  await page.evaluate(() => {
    const body = document.querySelector('.vd-body');
    if (body) body.scrollTop = 0;
  });
  await page.setViewportSize({ width: 1280, height: 2300 });
  for (const theme of ['dark', 'light']) {
    await setTheme(page, theme);
    await H.screenshot(page, name + '-' + theme, { clip: await page.$eval('#studio', (e) => {
      const r = e.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    }) });
  }
  await setTheme(page, 'dark');
  await page.setViewportSize({ width: 1280, height: 800 });
}

const tile = (id) => `.vd-tile[data-id="${id}"]`;

test('the Videos view makes, shows and manages videos and the Instagram box', async (t) => {
  const meta = await H.startFakeMeta();
  t.after(() => meta.stop());
  const model = await H.startFakeEngine({ replies: [{ repeat: true, frames: [{ content: SCRIPT_ANSWER }] }] });
  t.after(() => model.stop());

  const home = H.makeHome({ setup_done: true });
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  const ws = path.join(home, 'ws');
  const settingsFile = path.join(home, 'settings.json');
  fs.writeFileSync(settingsFile, JSON.stringify({ ...JSON.parse(fs.readFileSync(settingsFile, 'utf8')), workspace: ws }, null, 2));
  for (const name of ['Candle Shop', HOSTILE]) fs.mkdirSync(path.join(ws, 'Projects', name), { recursive: true });

  // Newest first: one tile in each status at the top, then 302 rendering ones, of which the list
  // holds the newest 292 (300 jobs in all).
  const now = Math.floor(Date.now() / 1000);
  const mp4 = path.join(home, 'done.mp4');
  makeMp4(mp4);
  const fillers = [];
  for (let i = 0; i < 302; i++) fillers.push(writeJob(home, { title: 'Filler ' + i, status: 'rendering', frac: 0.5, created: now - 1000 - i }));
  const failed = writeJob(home, { title: HOSTILE, status: 'failed', error: 'encoder said ' + HOSTILE, tries: 3, created: now - 10 });
  const stars = writeJob(home, { title: '****', status: 'failed', error: 'rendering stalled', tries: 3, created: now - 9 });
  const rendering = writeJob(home, { title: 'Cosy *autumn* nights', status: 'rendering', stage: 'render', created: now - 8 });
  const ready = writeJob(home, { title: 'Three scents', status: 'ready', created: now - 7 });
  // Left voicing by an earlier run: start-up puts it back in the queue.
  const queued = writeJob(home, { title: 'Behind the wax', status: 'voicing', stage: 'voice', created: now - 6 });
  const done = writeJob(home, {
    title: '**Gift** season', status: 'done', frac: 1, file: mp4, secs: 1, project: 'Candle Shop', created: now - 3,
    script: { title: 'Gift season', lines: [{ say: 'Gifts' }], end: { say: 'Bye' }, caption: 'Gift season is here', hashtags: ['#gifts', '#candles'] },
    posts: { '17841400000000001': 'https://www.instagram.com/reel/abc/', '17841400000000002': 'javascript:window.pwned=3' },
  });
  const bare = writeJob(home, { title: 'No caption', status: 'done', frac: 1, file: mp4, created: now - 4 });

  const server = await H.startTavrin(home, {
    env: { ...meta.env, TAVRIN_ENGINE_URL: model.url, TAVRIN_VIDEO_BROWSER: '/bin/true' },
  });
  t.after(() => server.stop());
  const base = server.url.replace(/\/$/, '');
  const post = (p, body) => fetch(base + p, { method: 'POST', body: body === undefined ? undefined : JSON.stringify(body) });
  // Written once start-up has put the earlier one back in the queue.
  await H.waitUntil(() => readJob(home, queued.id).status === 'queued');
  const voicing = writeJob(home, { title: 'Recording now', status: 'voicing', stage: 'voice', created: now - 5 });
  // The render page's report of a PC that cannot encode.
  assert.equal((await post('/api/video/worker', { ok: false, why: 'no H.264 encoder ' + HOSTILE })).status, 204);

  const page = await browser.context.newPage();
  const check = H.watchPage(page, server.url);
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.accept();
  });
  const gets = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (r.method() === 'GET' && u.pathname === '/api/videos') gets.push(Date.now());
  });
  t.after(async () => {
    await page.close();
    check();
  });
  // Every toast text, in order.
  await page.addInitScript(() => {
    window.toasts = [];
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.target.id === 'toast') window.toasts.push(r.target.textContent);
      }
    }).observe(document, { childList: true, subtree: true });
  });
  const toasted = (text) => page.waitForFunction((x) => window.toasts.includes(x), text);
  await page.goto(server.url);
  await H.waitForScreen(page);

  // Opening: the side bar's button.
  await page.click('.side-btn:text-is("🎬 Videos")');
  await page.waitForSelector('.vd-grid');
  assert.equal(await page.textContent('.vd-head .st-title'), '🎬 Videos');
  assert.equal(await page.getAttribute('.vd-head .st-close', 'aria-label'), 'Close');
  assert.equal(await page.textContent('.vd-make-card .vd-card-title'), 'Make videos');
  assert.deepEqual(await page.$$eval('.vd-project option', (os) => os.map((o) => [o.value, o.textContent])).then((o) => o[0]),
    ['', 'Tavrin (or describe it below)']);
  assert.deepEqual((await page.$$eval('.vd-project option', (os) => os.map((o) => o.value))).slice(1).sort(), ['Candle Shop', HOSTILE].sort());
  assert.equal(await page.getAttribute('.vd-about', 'placeholder'), 'What should they be about? e.g. “my streetwear brand\'s new hoodies, hype and motivational”');
  assert.equal(await page.getAttribute('.vd-about', 'rows'), '3');
  assert.deepEqual(await page.$$eval('.vd-count option', (os) => os.map((o) => o.textContent)),
    ['1 video', '3 videos', '5 videos', '10 videos', '30 videos', '100 videos', '300 videos', '1000 videos']);
  assert.equal(await page.inputValue('.vd-count'), '5');
  assert.deepEqual(await page.$$eval('.vd-look option', (os) => os.map((o) => [o.value, o.textContent])),
    [['', 'Mixed looks'], ['night', 'Night sky'], ['aurora', 'Aurora'], ['sunset', 'Sunset'], ['mono', 'Clean dark'], ['ocean', 'Ocean']]);
  assert.equal(await page.getAttribute('.vd-handle', 'placeholder'), '@yourhandle (shown at the end)');
  assert.equal(await page.textContent('.vd-note'), "Voice isn't installed yet (Settings → Voice), so videos get music and text only.");
  assert.equal(await page.textContent('.vd-warn'), "This PC can't render video right now: no H.264 encoder " + HOSTILE);
  // Counted over all jobs: 302 fillers and one each rendering, ready, queued and voicing; two
  // done, two failed.
  assert.equal(await page.textContent('.vd-queue'), '306 on the way · 2 ready · 2 failed');

  // Tiles: newest first, one per job, each status with its label.
  const ids = await page.$$eval('.vd-tile', (ts) => ts.map((x) => x.dataset.id));
  assert.deepEqual(ids.slice(0, 8), [done.id, bare.id, voicing.id, queued.id, ready.id, rendering.id, stars.id, failed.id]);
  assert.equal(ids.length, 300);
  assert.equal(ids[299], fillers[291].id);
  const statusOf = (id) => page.textContent(tile(id) + ' .vd-status');
  for (const [job, label] of [[queued, 'Waiting'], [voicing, 'Recording the voice'], [ready, 'Up next'], [rendering, 'Making it'], [failed, "Didn't work"], [stars, "Didn't work"]]) {
    assert.equal(await statusOf(job.id), label, job.title);
    assert.equal(await page.$eval(tile(job.id), (e) => e.classList.contains('pending')), true);
  }
  assert.equal(await page.$eval(tile(rendering.id) + ' .orb', (e) => e.className), 'orb thinking');
  assert.equal(await page.$eval(tile(failed.id) + ' .orb', (e) => e.className), 'orb');
  // Hostile title and error as text; a title of stars only is "Video".
  assert.equal(await page.textContent(tile(failed.id) + ' .vd-title'), HOSTILE);
  assert.equal(await page.textContent(tile(failed.id) + ' .vd-error'), 'encoder said ' + HOSTILE);
  assert.equal(await page.textContent(tile(stars.id) + ' .vd-title'), 'Video');
  assert.equal(await page.textContent(tile(rendering.id) + ' .vd-title'), 'Cosy autumn nights');
  assert.equal(await page.$$eval(tile(failed.id) + ' button', (bs) => bs.map((b) => b.textContent).join('|')), 'Try again|✕');
  assert.equal(await page.$$eval(tile(queued.id) + ' button', (bs) => bs.map((b) => b.textContent).join('|')), '✕');
  // The done tile: player, project, posts (the javascript: one not a link), download and caption;
  // no Post now without an account.
  const d = tile(done.id);
  assert.equal(await page.$eval(d, (e) => e.classList.contains('pending')), false);
  assert.deepEqual(await page.$eval(d + ' video', (v) => [v.getAttribute('src'), v.controls, v.preload, v.playsInline]),
    ['/api/video/' + done.id + '/mp4', true, 'metadata', true]);
  assert.equal(await page.textContent(d + ' .vd-title'), 'Gift season');
  assert.equal(await page.textContent(d + ' .vd-proj'), 'Candle Shop');
  assert.equal(await page.textContent(d + ' .vd-posts'), 'Posted: view view ');
  assert.deepEqual(await page.$$eval(d + ' .vd-posts a', (as) => as.map((a) => [a.getAttribute('href'), a.target, a.rel])),
    [['https://www.instagram.com/reel/abc/', '_blank', 'noopener noreferrer']]);
  assert.equal(await page.getAttribute(d + ' a:text-is("Download")', 'href'), '/api/video/' + done.id + '/mp4?download=1');
  assert.equal(await page.$$eval(d + ' .vd-actions > *', (xs) => xs.map((x) => x.textContent).join('|')), 'Download|Copy caption|✕');
  assert.equal(await page.$$eval(tile(bare.id) + ' .vd-actions > *', (xs) => xs.map((x) => x.textContent).join('|')), 'Download|✕');
  // Each tile's controls are told apart by the video's title.
  assert.deepEqual(await page.$eval(d + ' .vd-del', (b) => [b.title, b.getAttribute('aria-label')]), ['Delete', 'Delete video Gift season']);
  assert.equal(await page.getAttribute(d + ' a:text-is("Download")', 'aria-label'), 'Download Gift season');
  assert.equal(await page.getAttribute(tile(bare.id) + ' .vd-del', 'aria-label'), 'Delete video No caption');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#studio img, a[href^="javascript"], a[href^=" javascript"]').length), 0);
  // The player has the picture ready.
  await page.waitForFunction((sel) => document.querySelector(sel).readyState >= 1, d + ' video');

  // The Instagram box, not set up: the setup box is open.
  assert.equal(await page.textContent('.vd-insta .vd-card-title'), 'Auto-post to Instagram');
  assert.equal(await page.textContent('.vd-connect'), 'Connect Instagram');
  assert.equal(await page.$eval('.vd-setup', (e) => e.open), true);
  assert.equal(await page.textContent('.vd-setup summary'), 'One-time setup (the Tavrin owner does this once)');
  assert.match(await page.textContent('.vd-setup p'), /^Instagram only allows posting through its official API: .* linked to a Facebook Page\.$/);
  assert.equal(await page.getAttribute('.vd-app-id', 'placeholder'), 'Meta App ID');
  assert.match(await page.getAttribute('.vd-relay', 'placeholder'), /^Tavrin Connect URL, e\.g\. https:\/\//);
  assert.equal(await page.$('.vd-schedule'), null);
  await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; animation: none !important; }' });
  await shots(page, 'videos-tiles');

  // A burst of 20 `videos` events: one list read 500 ms after the last, the scroll position kept
  // and the new progress shown.
  await page.$eval('.vd-body', (b) => {
    b.scrollTop = 900;
    b.querySelector('.vd-top').dataset.before = '1';
  });
  const scrolled = await page.$eval('.vd-body', (b) => b.scrollTop);
  assert.ok(scrolled > 0, 'the grid scrolls');
  // The events: one progress report, then 19 deletions of jobs that do not exist (each still
  // announced), all at once, over connections opened beforehand.
  await Promise.all(Array.from({ length: 19 }, () => fetch(base + '/api/ping').then((r) => r.text())));
  gets.length = 0;
  const t0 = Date.now();
  const answers = [await post('/api/video/job/' + rendering.id + '/progress', { stage: 'render', frac: 0.374, error: '' })];
  answers.push(...await Promise.all(Array.from({ length: 19 }, () => fetch(base + '/api/video/' + H.newId(), { method: 'DELETE' }))));
  const burst = Date.now() - t0;
  assert.deepEqual(answers.map((r) => r.status), Array(20).fill(204));
  // (On a busy machine a redraw for something before the burst may come first: the one that
  // counts shows the new progress.)
  await H.waitUntil(async () => (await statusOf(rendering.id)) === 'Making it · 37%');
  assert.equal(await page.$eval('.vd-top', (e) => e.dataset.before), undefined);
  // Under 100 ms on a quiet machine. A machine so busy that the events spread over more than one
  // wait may read the list twice, which is right then.
  if (burst < 400) {
    assert.ok(gets[0] - t0 >= 500, 'read ' + (gets[0] - t0) + ' ms after the burst began');
    assert.equal(gets.length, 1, 'the burst took ' + burst + ' ms');
  } else {
    console.log('# the burst took ' + burst + ' ms: more than one wait, the reads are not counted');
  }
  assert.equal(await page.$eval('.vd-body', (b) => b.scrollTop), scrolled);

  // Make videos: the form's values go out, the toast counts them, the new job shows, and the form
  // keeps project, text, count and handle (the look goes back to mixed).
  await page.selectOption('.vd-project', 'Candle Shop');
  await page.fill('.vd-about', 'hand-poured soy candles, cosy and calm');
  await page.selectOption('.vd-count', '1');
  await page.selectOption('.vd-look', 'ocean');
  await page.fill('.vd-handle', '@candleshop');
  const made = page.waitForRequest((r) => r.url().endsWith('/api/videos/make'));
  await page.click('.vd-make');
  assert.deepEqual((await made).postDataJSON(),
    { project: 'Candle Shop', about: 'hand-poured soy candles, cosy and calm', count: 1, look: 'ocean', handle: '@candleshop' });
  await toasted('Making 1 video — Tavrin is writing them now');
  await page.waitForFunction(() => [...document.querySelectorAll('.vd-title')].some((e) => e.textContent === 'Fresh wax drop'), null, { timeout: 30000 });
  assert.equal(await page.inputValue('.vd-project'), 'Candle Shop');
  assert.equal(await page.inputValue('.vd-about'), 'hand-poured soy candles, cosy and calm');
  assert.equal(await page.inputValue('.vd-count'), '1');
  assert.equal(await page.inputValue('.vd-look'), '');
  assert.equal(await page.inputValue('.vd-handle'), '@candleshop');
  assert.equal(await page.textContent('.vd-make'), 'Make videos');
  const newJob = fs.readdirSync(path.join(home, 'videos', 'jobs')).map((f) => readJob(home, f.slice(0, -5))).find((j) => j.title === 'Fresh *wax* drop');
  assert.equal(newJob.project, 'Candle Shop');
  assert.equal(newJob.brand.handle, '@candleshop');
  assert.equal(newJob.script.look, 'ocean');

  // Try again and delete.
  await page.click(tile(stars.id) + ' button:text-is("Try again")');
  await page.waitForFunction((sel) => {
    const s = document.querySelector(sel + ' .vd-status');
    return s && s.textContent !== "Didn't work";
  }, tile(stars.id));
  assert.notEqual(readJob(home, stars.id).status, 'failed');
  await page.click(tile(failed.id) + ' .vd-del');
  await page.waitForSelector(tile(failed.id), { state: 'detached' });
  assert.deepEqual(dialogs, ['Delete this video? Its MP4 file is deleted too.']);
  assert.equal(fs.existsSync(path.join(home, 'videos', 'jobs', failed.id + '.json')), false);

  // Set-up: a save that fails shows why and keeps the box with what was typed; then Save sends
  // both fields as typed and closes the box.
  await page.fill('.vd-app-id', ' 123 ');
  await page.fill('.vd-relay', meta.url + '/relay/');
  await page.route('**/api/social/config', (route) => route.fulfill({
    status: 500, contentType: 'application/json', body: JSON.stringify({ error: 'saving social settings: disk full' }),
  }));
  await page.$eval('.vd-top', (e) => (e.dataset.before = '1'));
  await page.click('.vd-save');
  await toasted('saving social settings: disk full');
  await page.waitForFunction(() => !document.querySelector('.vd-top').dataset.before);
  assert.equal(await page.inputValue('.vd-app-id'), ' 123 ');
  assert.equal(await page.$eval('.vd-setup', (e) => e.open), true);
  await page.unroute('**/api/social/config');
  const saved = page.waitForRequest((r) => r.url().endsWith('/api/social/config'));
  await page.click('.vd-save');
  assert.deepEqual((await saved).postDataJSON(), { app_id: ' 123 ', relay: meta.url + '/relay/' });
  await toasted('Saved — now click Connect Instagram');
  await page.waitForSelector('.vd-setup', { state: 'detached' });

  // Connect: the login window runs through the fake and closes; the `social` event names the
  // account and the box shows its chip and the schedule.
  const popupP = page.waitForEvent('popup');
  await page.click('.vd-connect');
  const popup = await popupP;
  assert.equal(await popup.evaluate(() => window.name), 'tavrin-connect');
  await toasted('Connected @shop');
  await page.waitForSelector('.vd-chip');
  assert.equal(await page.textContent('.vd-chip'), '@shop✕');
  assert.equal(await page.getAttribute('.vd-chip-x', 'title'), 'Disconnect');
  assert.equal(await page.textContent('.vd-connect'), 'Connect another account');
  assert.equal(await page.textContent('.vd-schedule .set-title'), 'Post automatically');
  assert.equal(await page.textContent('.vd-schedule .set-sub'), '2 a day, between 9:00 and 21:00. Each post is labeled “made with AI” on Instagram.');
  assert.equal(await page.getAttribute('.vd-schedule .switch', 'aria-checked'), 'false');
  assert.deepEqual(await page.$$eval('.vd-per-day option', (os) => os.map((o) => o.textContent)),
    ['1 a day', '2 a day', '3 a day', '5 a day', '8 a day', '12 a day', '25 a day']);
  assert.equal(await page.inputValue('.vd-per-day'), '2');
  assert.equal(await page.$$eval(d + ' .vd-actions > *', (xs) => xs.map((x) => x.textContent).join('|')), 'Download|Copy caption|Post now|✕');
  await popup.waitForEvent('close').catch(() => {});
  await shots(page, 'videos-instagram');

  // The switch and the daily number post the stored record with the one change.
  const social = () => JSON.parse(fs.readFileSync(path.join(home, 'social.json'), 'utf8'));
  const autopost = () => page.waitForRequest((r) => r.url().endsWith('/api/social/autopost'));
  // Marks the schedule drawn now and resolves once it has been drawn again.
  const redrawn = async () => {
    await page.$eval('.vd-schedule', (e) => (e.dataset.before = '1'));
    return () => page.waitForFunction(() => {
      const e = document.querySelector('.vd-schedule');
      return e && !e.dataset.before;
    });
  };
  let sent = autopost();
  let again = await redrawn();
  await page.click('.vd-schedule .switch');
  assert.deepEqual((await sent).postDataJSON(), { on: true, per_day: 2, from: 9, to: 21 });
  await again();
  assert.equal(social().autopost.on, true);
  assert.equal(await page.getAttribute('.vd-schedule .switch', 'aria-checked'), 'true');
  sent = autopost();
  again = await redrawn();
  await page.selectOption('.vd-per-day', '5');
  assert.deepEqual((await sent).postDataJSON(), { on: true, per_day: 5, from: 9, to: 21 });
  await again();
  assert.equal(await page.textContent('.vd-schedule .set-sub'), '5 a day, between 9:00 and 21:00. Each post is labeled “made with AI” on Instagram.');
  assert.equal(await page.inputValue('.vd-per-day'), '5');
  assert.equal(await page.getAttribute('.vd-schedule .switch', 'aria-checked'), 'true');

  // A render browser without an AAC encoder reports Opus: the box says Instagram may refuse
  // these videos, beside the switch, until a report names AAC.
  assert.equal(await page.$('.vd-opus'), null);
  const report = (audio) => post('/api/video/worker', { ok: true, video: { codec: 'avc1.64002A', hw: 'no-preference' }, audio });
  assert.equal((await report({ codec: 'opus', mux: 'opus' })).status, 204);
  await page.evaluate(() => renderVideos());
  await page.waitForSelector('.vd-schedule .vd-opus');
  assert.equal(await page.textContent('.vd-schedule .vd-opus'),
    "This PC's browser can't encode AAC sound, so its videos carry Opus, which Instagram may refuse.");
  await shots(page, 'videos-instagram-opus');
  assert.equal((await report({ codec: 'mp4a.40.2', mux: 'aac' })).status, 204);
  await page.evaluate(() => renderVideos());
  await page.waitForSelector('.vd-opus', { state: 'detached' });

  // A schedule change that fails: its error as a toast, and the switch shows what is stored.
  await page.route('**/api/social/autopost', (route) => route.fulfill({
    status: 500, contentType: 'application/json', body: JSON.stringify({ error: 'saving social settings: ' + HOSTILE }),
  }));
  again = await redrawn();
  await page.click('.vd-schedule .switch');
  await toasted('saving social settings: ' + HOSTILE);
  await again();
  assert.equal(await page.getAttribute('.vd-schedule .switch', 'aria-checked'), 'true');
  assert.equal(social().autopost.on, true);
  await page.unroute('**/api/social/autopost');

  // Post now names the account; a post that fails later comes back as a toast, and one that is
  // published puts its link on the tile.
  const metaScript = (script) => fetch(meta.url + '/_script', { method: 'POST', body: JSON.stringify(script) });
  await metaScript({ in_progress: 0, final: 'ERROR' });
  await page.click(d + ' button:text-is("Post now")');
  await toasted('Posting to @shop…');
  await toasted("Posting failed: Instagram couldn't process the video: Error: Unsupported audio codec");
  await metaScript({ in_progress: 0, final: 'FINISHED' });
  await page.click(d + ' button:text-is("Post now")');
  await page.waitForFunction((sel) => [...document.querySelectorAll(sel + ' .vd-posts a')].some((a) => /\/reel\/R/.test(a.href)), d);
  const link = readJob(home, done.id).posts['17841400000000001'];
  assert.match(link, /^https:\/\/www\.instagram\.com\/reel\/R/);
  assert.deepEqual(await page.$$eval(d + ' .vd-posts a', (as) => as.map((a) => a.getAttribute('href'))), [link]);

  // Disconnect: the chip's ✕ removes the account.
  await page.click('.vd-chip-x');
  await page.waitForSelector('.vd-chip', { state: 'detached' });
  assert.deepEqual(social().accounts || [], []);
  assert.equal(await page.textContent('.vd-connect'), 'Connect Instagram');
  assert.equal(await page.$('.vd-schedule'), null);

  // A list that cannot be read replaces the view with the reason.
  await page.route('**/api/projects', (route) => route.fulfill({
    status: 500, contentType: 'application/json', body: JSON.stringify({ error: 'the projects folder is gone ' + HOSTILE }),
  }));
  await page.click('.top-btn:text-is("Videos")');
  await page.waitForSelector('.vd-fail');
  assert.equal(await page.textContent('#studio'), "Couldn't load videos: the projects folder is gone " + HOSTILE);
  await page.unroute('**/api/projects');
  await page.click('.top-btn:text-is("Projects")');
  assert.equal(await page.isHidden('#studio'), true);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
});
