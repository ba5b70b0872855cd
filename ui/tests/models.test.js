// The model picker in headless Chromium against the real program: the thinking modes of a Speed
// edition, the previous models, the two questions of a brain choice, and the context ring.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');

const browser = H.useBrowser();

const SPEED_TIP = 'Speed models always answer instantly';
// A PC on "mini" may start a brain upgrade: its downloads go to a closed loopback port.
const NO_HUB = { TAVRIN_HF_BASE: 'http://127.0.0.1:9' };

async function openMenu(page) {
  await page.click('#mpick');
  await page.waitForSelector('#mmenu');
}

// Counts the requests to `path` and answers them with `answer` instead of the program.
async function stubPost(page, path, answer) {
  const seen = [];
  await page.route((url) => url.pathname === path, async (route) => {
    seen.push(route.request().postDataJSON());
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) + '\n' });
  });
  return seen;
}

// Accepts every question and keeps its text.
function answerDialogs(page) {
  const asked = [];
  page.on('dialog', async (d) => {
    asked.push(d.message());
    await d.accept();
  });
  return asked;
}

test('a Speed edition only offers Fast, and the earlier mode comes back with Tavrin', async (t) => {
  const { page } = await H.openPage(t, browser, { settings: { setup_done: true, gen21: true, gen25: true, edition: 'speed', think_mode: 'deep' } });
  await page.waitForSelector('#mpick');
  assert.match(await page.textContent('#mpick'), /Tavrin 2\.5 Speed/);
  assert.match(await page.textContent('#mpick'), /· Fast/);
  await openMenu(page);
  const modes = await page.$$eval('.mm-mode', (els) => els.map((e) => [e.textContent, e.disabled, e.title, e.getAttribute('aria-pressed')]));
  assert.deepEqual(modes, [
    ['Auto', true, SPEED_TIP, 'false'],
    ['Fast', false, SPEED_TIP, 'true'],
    ['Think', true, SPEED_TIP, 'false'],
    ['Deep', true, SPEED_TIP, 'false'],
  ]);
  await H.screenshot(page, 'model-menu-speed');
  // A click inside the menu keeps it open; the flagship's item switches back.
  await page.click('.mm-head');
  assert.ok(await page.$('#mmenu'));
  await page.click('#mmenu [data-ed="tavrin"]');
  await page.waitForSelector('#mmenu', { state: 'detached' });
  assert.match(await page.textContent('#toast'), /Using Tavrin 2\.5/);
  await openMenu(page);
  assert.equal(await page.getAttribute('.mm-mode[data-mode="deep"]', 'aria-pressed'), 'true');
  assert.equal(await page.$eval('.mm-mode[data-mode="auto"]', (e) => e.disabled), false);
  // A click elsewhere closes the menu.
  await page.click('#thread');
  await page.waitForSelector('#mmenu', { state: 'detached' });
});

test('with a previous model current the menu opens with its list shown', async (t) => {
  const { page } = await H.openPage(t, browser, { settings: { setup_done: true, gen21: true, gen25: true, edition: 'tavrin-1.1' } });
  await page.waitForSelector('#mpick');
  await openMenu(page);
  assert.equal(await page.textContent('.mm-legacy'), 'Previous models ▾');
  assert.ok(await page.$('.mm-legacy-list [data-ed="tavrin-1.1"] .mm-check'));
  await H.screenshot(page, 'model-menu-legacy');
});

test('a downloaded brain that does not fit asks once and then switches', async (t) => {
  const { page } = await H.openPage(t, browser, {
    settings: { setup_done: true, model_id: 'mini' },
    env: NO_HUB,
    patch: (s) => {
      s.downloaded = ['mini', 'max'];
      s.fits = (s.fits || []).map((f) => (f.id === 'max' ? { ...f, fits: false, where: "won't fit" } : f));
    },
  });
  const asked = answerDialogs(page);
  const switches = await stubPost(page, '/api/model/switch', { ok: true });
  const downloads = await stubPost(page, '/api/model', { ok: true });
  await page.waitForSelector('#mpick');
  await openMenu(page);
  const item = page.locator('#mmenu [data-model="max"]');
  assert.match(await item.textContent(), /downloaded · too big for this PC/);
  assert.match(await item.getAttribute('class'), /dim/);
  await item.click();
  await H.waitUntil(() => switches.length === 1);
  const name = await page.evaluate(() => S.state.catalog.find((m) => m.id === 'max').name);
  assert.deepEqual(asked, [name + " is bigger than this PC's memory (won't fit).\n\nIt may run extremely slowly or fail to load. Try it anyway?"]);
  assert.deepEqual(switches, [{ model_id: 'max' }]);
  assert.equal(downloads.length, 0);
  await page.waitForSelector('#mmenu', { state: 'detached' });
  assert.equal(await page.textContent('#toast'), 'Switching to ' + name + '…');
});

test('the brain-upgrade note beside the target follows each brainup event in place', async (t) => {
  const { page } = await H.openPage(t, browser, { settings: { setup_done: true, model_id: 'mini' }, env: NO_HUB });
  await page.waitForSelector('#mpick');
  await openMenu(page);
  const note = '#mmenu .brainup[data-brainup="spark"]';
  assert.equal(await page.isHidden(note), true);
  const send = (data) => page.evaluate((d) => onEvent({ kind: 'brainup', data: d }), data);
  await send({ target: 'spark', stage: 'downloading', running: true, note: '', pct: 42 });
  assert.equal(await page.textContent(note), 'Downloading in the background — 42%');
  assert.equal(await page.isHidden('#mmenu .brainup[data-brainup="mini"]'), true);
  await page.$eval(note, (e) => e.scrollIntoView({ block: 'center' }));
  await H.screenshot(page, 'model-menu-brainup');
  await send({ target: 'spark', stage: 'switching', running: true, note: 'Loading <b>x</b>…' });
  assert.equal(await page.textContent(note), 'Switching over now…');
  await send({ target: 'spark', stage: 'done', running: false, note: '' });
  assert.equal(await page.isHidden(note), true);
});

test('a fitting brain that is not downloaded asks only to download it and shows the setup view', async (t) => {
  const { page } = await H.openPage(t, browser, {
    settings: { setup_done: true, model_id: 'mini' },
    env: NO_HUB,
    patch: (s) => {
      s.downloaded = ['mini'];
      s.fits = (s.fits || []).map((f) => (f.id === 'lite' ? { ...f, fits: true, total_gb: '3.1' } : f));
    },
  });
  const asked = answerDialogs(page);
  const switches = await stubPost(page, '/api/model/switch', { ok: true });
  const downloads = await stubPost(page, '/api/model', { ok: true });
  await page.waitForSelector('#mpick');
  await openMenu(page);
  await page.click('#mmenu [data-model="lite"]');
  await page.waitForSelector('.setup #progress');
  const name = await page.evaluate(() => S.state.catalog.find((m) => m.id === 'lite').name);
  assert.deepEqual(asked, ['Download ' + name + ' (3.1 GB)? It downloads once, then works offline.']);
  assert.deepEqual(downloads, [{ model_id: 'lite' }]);
  assert.equal(switches.length, 0);
});

test('the context ring is hidden before the first reply and shows its share right after', async (t) => {
  const fake = await H.startFakeEngine({ replies: [{ frames: [{ content: 'Hello there.' }, { finish: 'stop' }, { timings: true }] }] });
  t.after(() => fake.stop());
  const { page } = await H.openPage(t, browser, {
    settings: { setup_done: true, think_mode: 'fast' },
    env: { TAVRIN_ENGINE_URL: fake.url },
    patch: (s) => {
      s.engine = { ...(s.engine || {}), n_ctx: 4096 };
    },
  });
  await page.waitForSelector('#ctxring', { state: 'attached' });
  assert.equal(await page.isHidden('#ctxring'), true);
  await page.fill('#msg', 'hi');
  await page.press('#msg', 'Enter');
  await page.waitForSelector('#ctxring:not([hidden])');
  const { used, max } = await page.evaluate(() => chatCtx());
  assert.ok(used > 0 && max > 0);
  const pct = Math.min(100, Math.round((used / max) * 100));
  assert.equal(await page.getAttribute('#ctxring', 'title'),
    'Context: ' + used.toLocaleString('en-US') + ' of ' + max.toLocaleString('en-US') + ' tokens (' + pct + '%). Older messages are trimmed automatically when it fills.');
  assert.equal(await page.$eval('#ctxring', (e) => e.style.getPropertyValue('--pct')), String(pct));
  await H.screenshot(page, 'model-ring', { clip: { x: 0, y: 560, width: 1280, height: 240 } });
});
