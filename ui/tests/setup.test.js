// The setup wizard in headless Chromium against the real program: the chooser, the progress
// screen, errors with Retry and the way back, the move to the app, and whole setup runs.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const H = require('./harness');

const GiB = 1024 ** 3;

const browser = H.useBrowser();

// A page on a program; `onStart` (body) -> [status, answer] answers POST /api/setup/start in
// place of the program when given, and `starts` collects the bodies it got.
async function open(t, { onStart, ...rest } = {}) {
  const starts = [];
  const prepare = onStart
    ? (page) =>
        page.route(/\/api\/setup\/start$/, async (route) => {
          const body = JSON.parse(route.request().postData() || 'null');
          starts.push(body);
          const [status, answer] = onStart(body);
          await route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(answer) + '\n' });
        })
    : undefined;
  return { ...(await H.openPage(t, browser, { ...rest, prepare })), starts };
}

const setupEvent = (page, data) =>
  page.evaluate((d) => onEvent({ kind: 'setup', data: { item: '', done: 0, total: 0, speed: 0, eta: 0, error: '', running: true, log: [], ...d } }), data);

test('a fresh home shows the chooser with every catalog row and its fit', async (t) => {
  const { page } = await open(t);
  const st = await page.evaluate(() => S.state);
  assert.equal(st.catalog.length, 8);
  await page.waitForSelector('.chooser');
  assert.equal(await page.textContent('.setup h1'), "Hi, I'm Tavrin.");
  // The wizard scrolls inside the page; a tall window shows all of it.
  await page.setViewportSize({ width: 1280, height: 1500 });
  await H.screenshot(page, 'setup-wizard');
  await page.setViewportSize({ width: 1280, height: 800 });

  const rows = await page.$$eval('.brain', (els) =>
    els.map((e) => ({ id: e.dataset.id, disabled: e.querySelector('input').disabled, name: e.querySelector('.brain-name').textContent, side: e.querySelector('.brain-side').textContent })));
  assert.deepEqual(rows.map((r) => r.id), st.catalog.map((m) => m.id));
  const fit = Object.fromEntries(st.fits.map((f) => [f.id, f]));
  for (const r of rows) {
    assert.equal(r.disabled, !fit[r.id].fits, r.id);
    assert.ok(r.side.startsWith(fit[r.id].total_gb + ' GB'), r.side);
  }
  assert.ok(rows.some((r) => r.disabled), 'the fixture PC has rows that do not fit');
  const best = await page.$eval('.brain.chosen', (e) => ({ id: e.dataset.id, tag: e.querySelector('.tag').textContent }));
  assert.deepEqual(best, { id: st.recommended, tag: 'Best for this PC' });

  const hw = await page.$$eval('.hw', (els) => els.map((e) => e.textContent));
  assert.equal(hw.length, 3);
  assert.match(hw[1], /^Memory\d+ GB RAM$/);
  assert.match(hw[2], /^Engine(CPU|Vulkan GPU|NVIDIA CUDA|\S+)$/);

  // A row that does not fit cannot be chosen; one that fits can.
  const off = rows.find((r) => r.disabled);
  await page.click(`.brain[data-id="${off.id}"]`, { force: true });
  assert.equal(await page.evaluate(() => S.choice), st.recommended);
  const other = rows.find((r) => !r.disabled && r.id !== st.recommended);
  await page.fill('#user-name', 'Ana');
  await page.click(`.brain[data-id="${other.id}"]`);
  await page.waitForSelector(`.brain.chosen[data-id="${other.id}"]`);
  assert.equal(await page.inputValue('#user-name'), 'Ana', 'the name survives the redraw');

  // The size line follows the chosen row and the vision box.
  const row = st.catalog.find((m) => m.id === other.id);
  const sizeOf = (bytes) => page.evaluate((b) => 'About ' + fmtBytes(b) + ' download · resumes if interrupted', bytes);
  const visionOn = await page.isChecked('#vision');
  assert.equal(await page.textContent('.size-line'), await sizeOf(row.size + (visionOn ? row.mmproj_size : 0)));
  await page.click('#vision');
  assert.equal(await page.textContent('.size-line'), await sizeOf(row.size + (visionOn ? 0 : row.mmproj_size)));

  // The arrow keys move the choice among the rows that fit; the focus stays on the chosen radio
  // and the page stays where it was scrolled.
  await page.setViewportSize({ width: 400, height: 700 });
  await page.focus(`.brain input[value="${other.id}"]`);
  const scrolled = () => page.evaluate(() => document.scrollingElement.scrollTop + document.querySelector('.setup').scrollTop);
  const before = await scrolled();
  assert.ok(before > 0, 'the chosen row is scrolled into view');
  await page.keyboard.press('ArrowDown');
  await page.waitForFunction((id) => S.choice !== id, other.id);
  const now = await page.evaluate(() => ({ focused: document.activeElement.value, choice: S.choice }));
  assert.equal(now.focused, now.choice);
  assert.equal(await scrolled(), before);
  await H.screenshot(page, 'setup-wizard-keyboard');
});

test('the hardware card and the vision box follow the PC', async (t) => {
  const small = await open(t, {
    settings: { vision: true },
    patch: (s) => {
      s.hardware.ram_total_mb = 8192;
      s.hardware.gpus = [{ name: 'Tiny <Card>', vendor: 'amd', vram_mb: 2048, integrated: false }];
      s.variant_auto = 'vulkan';
    },
  });
  assert.deepEqual(await small.page.$$eval('.hw-value', (e) => e.map((x) => x.textContent)), ['Tiny <Card> · 2 GB', '8 GB RAM', 'Vulkan GPU']);
  assert.equal(await small.page.isChecked('#vision'), true);

  const bare = await open(t, {
    settings: { vision: true, user_name: 'Bo' },
    patch: (s) => {
      s.hardware.ram_total_mb = 8192;
      s.hardware.gpus = [{ name: 'iGPU', vendor: 'intel', vram_mb: 0, integrated: true }];
      s.variant_auto = 'cuda12';
    },
  });
  assert.deepEqual(await bare.page.$$eval('.hw-value', (e) => e.map((x) => x.textContent)), ['No dedicated GPU', '8 GB RAM', 'NVIDIA CUDA']);
  assert.equal(await bare.page.isChecked('#vision'), false);
  assert.equal(await bare.page.inputValue('#user-name'), 'Bo');
});

test('start, progress, an error with Retry and the way back, then done moves to the app', async (t) => {
  let setupDone = false;
  const { page, starts } = await open(t, {
    patch: (s) => {
      if (setupDone) {
        s.settings.setup_done = true;
        s.settings.model_id = 'mini';
      }
    },
    onStart: () => [200, { ok: true }],
  });
  await page.fill('#user-name', 'Ana');
  const visionOn = await page.isChecked('#vision');
  const chosen = await page.evaluate(() => S.choice);
  await page.click('#start');
  await page.waitForSelector('#progress');
  assert.deepEqual(starts, [{ model_id: chosen, vision: visionOn, user_name: 'Ana' }]);
  assert.deepEqual(await page.$$eval('#stages li', (e) => e.map((x) => x.className)), ['now', '', '', '']);
  assert.equal(await page.textContent('#progress h1'), 'Setting things up');

  await setupEvent(page, { stage: 'model', item: 'Model <file>.gguf', done: GiB, total: 4 * GiB, speed: 10 * 1024 ** 2, eta: 3725, log: ['12:00:00 engine ready', '12:00:01 downloading'] });
  assert.deepEqual(await page.$$eval('#stages li', (e) => e.map((x) => x.className)), ['done', 'now', '', '']);
  assert.equal(await page.textContent('#pg-item'), 'Model <file>.gguf');
  assert.equal(await page.textContent('#pg-amounts'), '1.0 GB of 4.0 GB');
  assert.equal(await page.$eval('#pg-bar', (e) => e.style.width), '25%');
  assert.equal(await page.textContent('#pg-speed'), '10 MB/s · 1 h 2 min left');
  assert.equal(await page.textContent('#pg-log'), '12:00:00 engine ready\n12:00:01 downloading');
  await H.screenshot(page, 'setup-progress');

  await page.evaluate(() => onEvent({ kind: 'engine', data: { status: 'loading', message: 'Loading model 30%' } }));
  await setupEvent(page, { stage: 'loading' });
  assert.equal(await page.textContent('#pg-item'), 'Loading model 30%');
  assert.equal(await page.$eval('#pg-bar', (e) => e.style.width), '100%');

  await setupEvent(page, { stage: 'model', running: false, error: 'downloading model: <404> not found' });
  assert.equal(await page.textContent('.error-box'), 'downloading model: <404> not found');
  assert.deepEqual(await page.$$eval('.error-actions button', (e) => e.map((x) => x.textContent)), ['Retry', 'Choose a different brain']);
  await H.screenshot(page, 'setup-error');
  await page.click('text=Retry');
  await H.waitUntil(() => starts.length === 2);
  assert.deepEqual(starts[1], { model_id: chosen });
  await page.waitForSelector('.error-box', { state: 'detached' });

  await setupEvent(page, { stage: 'model', running: false, error: 'downloading model: not found' });
  await page.click('text=Choose a different brain');
  await page.waitForSelector('.chooser');

  // A run that stops without an error before the end leaves nothing to follow: the chooser.
  await page.click('#start');
  await setupEvent(page, { stage: 'model', running: false });
  await page.waitForSelector('.chooser');

  await page.click('#start');
  await setupEvent(page, { stage: 'loading' });
  setupDone = true;
  await setupEvent(page, { stage: 'done', running: false });
  await page.waitForSelector('.app #chatlist');
  assert.equal(await page.evaluate(() => S.inApp), true);
});

test('the progress screen is read out: the bar in words, the step marked, the heading focused, stage changes said', async (t) => {
  const { page } = await open(t, { onStart: () => [200, { ok: true }] });
  await page.focus('#start');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#progress');
  // A new screen starts at its heading.
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Setting things up');
  const said = () => page.textContent('#pg-say');
  assert.deepEqual(await page.$eval('#pg-say', (e) => [e.getAttribute('role'), e.getAttribute('aria-live')]), ['status', 'polite']);
  await page.waitForFunction(() => document.querySelector('#pg-say').textContent === 'Step 1 of 4: Install the Tavrin Engine');

  const MiB = 1024 ** 2;
  await setupEvent(page, { stage: 'model', item: 'brain.gguf', done: 763 * MiB, total: 2.4 * GiB, speed: 5 * MiB, eta: 170 });
  const bar = () => page.$eval('[role="progressbar"]', (e) => ({
    name: e.getAttribute('aria-label'), now: e.getAttribute('aria-valuenow'), min: e.getAttribute('aria-valuemin'), max: e.getAttribute('aria-valuemax'), text: e.getAttribute('aria-valuetext'),
  }));
  assert.deepEqual(await bar(), { name: 'Setup progress', now: '31', min: '0', max: '100', text: '763 MB of 2.4 GB, 3 min left' });
  assert.deepEqual(await page.$$eval('#stages li', (e) => e.map((x) => x.getAttribute('aria-current'))), [null, 'step', null, null]);
  await page.waitForFunction(() => document.querySelector('#pg-say').textContent === 'Step 2 of 4: Download the brain');
  // The same stage again is not said again.
  await setupEvent(page, { stage: 'model', item: 'brain.gguf', done: 800 * MiB, total: 2.4 * GiB, eta: 160 });
  assert.equal(await said(), 'Step 2 of 4: Download the brain');
  await H.screenshot(page, 'setup-progress-read');

  await page.evaluate(() => onEvent({ kind: 'engine', data: { status: 'loading', message: 'Loading model 30%' } }));
  await setupEvent(page, { stage: 'loading' });
  assert.deepEqual(await bar(), { name: 'Setup progress', now: '100', min: '0', max: '100', text: 'Loading model 30%' });
  await page.waitForFunction(() => document.querySelector('#pg-say').textContent === 'Step 4 of 4: Wake Tavrin up');

  // Stopped: the failed step stays marked. Retry redraws the screen: the focus goes to its heading
  // rather than to the page.
  await setupEvent(page, { stage: 'loading', running: false, error: 'the model did not load' });
  assert.deepEqual(await page.$$eval('#stages li', (e) => e.map((x) => x.getAttribute('aria-current'))), [null, null, null, 'step']);
  await page.focus('text=Retry');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.error-box', { state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Setting things up');
  await setupEvent(page, { stage: 'model', running: false, error: 'x' });
  await page.focus('text=Choose a different brain');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.chooser');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Hi, I'm Tavrin.");
});

test('a refused start shows its error with both buttons', async (t) => {
  const { page } = await open(t, { onStart: () => [409, { error: 'setup already running' }] });
  await page.click('#start');
  await page.waitForSelector('.error-box');
  assert.equal(await page.textContent('.error-box'), 'setup already running');
  assert.equal(await page.locator('.error-actions button').count(), 2);
});

test('a state event with the engine ready and setup done enters the app', async (t) => {
  const { page } = await open(t, { patch: (s) => ((s.setup = { ...s.setup, stage: 'loading', running: true }), s) });
  await page.waitForSelector('#progress');
  await page.evaluate(() => onEvent({ kind: 'state', data: { ...S.state, settings: { ...S.state.settings, setup_done: true }, engine: { status: 'ready' }, setup: { stage: 'done', running: false } } }));
  await page.waitForSelector('.app');
});

test('a setup run still going opens on the progress screen even when setup was done before', async (t) => {
  const { page } = await open(t, {
    settings: { setup_done: true },
    patch: (s) => ((s.setup = { ...s.setup, stage: 'model', item: 'x.gguf', running: true }), s),
  });
  await page.waitForSelector('#progress');
  assert.equal(await page.textContent('#pg-item'), 'x.gguf');
});

// Whole setup runs through the program's setup route.

test('Download and start walks the stages to done and opens the app', async (t) => {
  const bin = path.join(H.buildDir, 'tests', 'fake_engine');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-model-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const model = path.join(dir, 'model.gguf');
  fs.writeFileSync(model, 'GGUF');
  const { page } = await open(t, { env: { TAVRIN_ENGINE_BIN: bin, TAVRIN_MODEL_PATH: model } });
  await page.evaluate(() => {
    window.seenStages = [];
    new EventSource('/api/events').onmessage = (m) => {
      const e = JSON.parse(m.data);
      if (e.kind === 'setup' && window.seenStages.at(-1) !== e.data.stage) window.seenStages.push(e.data.stage);
    };
  });
  await page.click('#start');
  await page.waitForSelector('.app #chatlist', { timeout: 60000 });
  const stages = await page.evaluate(() => window.seenStages);
  const order = ['engine', 'model', 'vision', 'loading', 'done'];
  assert.equal(stages.at(-1), 'done', stages.join(' → '));
  assert.ok(stages.includes('loading'), stages.join(' → '));
  const idx = stages.map((s) => order.indexOf(s));
  assert.deepEqual(idx, [...idx].sort((a, b) => a - b), stages.join(' → '));
  assert.equal(await page.textContent('#pill .pill-label').then((s) => s.length > 0), true);
});

// A host name that never resolves, and for which no query leaves the machine: its first label is
// over the 63 bytes DNS allows, so the lookup fails in the resolver itself.
const unresolvable = 'a'.repeat(64) + '.invalid';

test('a setup that cannot reach the download site asks whether the PC is online, and logs the wire text', async (t) => {
  // A loopback port that takes no connection, and names that do not resolve: a PC without the
  // internet, the model hub's or every download address at once (a first run, whose engine
  // download fails first).
  const closed = http.createServer();
  await new Promise((r) => closed.listen(0, '127.0.0.1', r));
  const port = closed.address().port;
  await new Promise((r) => closed.close(r));
  const bin = path.join(H.buildDir, 'tests', 'fake_engine');
  const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const cases = [
    {
      name: 'refused',
      env: { TAVRIN_ENGINE_BIN: bin, TAVRIN_HF_BASE: `http://127.0.0.1:${port}` },
      step: 'Download the brain',
      logged: new RegExp(esc(`Stopped: can't reach 127.0.0.1:${port}: HEAD http://127.0.0.1:${port}/`)),
      shot: 'setup-offline',
    },
    {
      name: 'no name resolves',
      env: {
        TAVRIN_ENGINE_BIN: '',
        TAVRIN_GITHUB_API_BASE: `http://${unresolvable}`,
        TAVRIN_GITHUB_DL_BASE: `http://${unresolvable}`,
        TAVRIN_HF_BASE: `http://${unresolvable}`,
      },
      step: 'Install the Tavrin Engine',
      logged: new RegExp(esc(`Stopped: can't reach ${unresolvable}: HEAD http://${unresolvable}/`) + '\\S+: ' + esc(`could not resolve host: ${unresolvable}`)),
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const { page } = await open(t, { env: c.env });
      await page.click('#start');
      await page.waitForSelector('.error-box', { timeout: 60000 });
      const offline = "Couldn't reach the download site — is this PC online?";
      assert.equal(await page.textContent('.error-box'), offline);
      assert.equal(await page.textContent('.error-step'), `Setup stopped at “${c.step}”.`);
      // The bar reads as the failure, not as the file it was fetching.
      assert.equal(await page.getAttribute('[role="progressbar"]', 'aria-valuetext'), offline);
      assert.match(await page.textContent('#pg-log'), c.logged);
      if (c.shot) await H.screenshot(page, c.shot);
    });
  }
});

test('a setup whose model host answers 404 shows the error box and both buttons', async (t) => {
  const hub = http.createServer((req, res) => {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('Entry not found');
  });
  await new Promise((r) => hub.listen(0, '127.0.0.1', r));
  t.after(() => hub.close());
  const bin = path.join(H.buildDir, 'tests', 'fake_engine');
  const { page } = await open(t, {
    env: { TAVRIN_ENGINE_BIN: bin, TAVRIN_HF_BASE: `http://127.0.0.1:${hub.address().port}` },
  });
  // A brain other than the recommended one.
  const chosen = await page.$eval('.brain:not(.disabled):not(.chosen) input', (i) => i.value);
  await page.check(`.brain input[value="${chosen}"]`);
  await page.click('#start');
  await page.waitForSelector('.error-box', { timeout: 60000 });
  assert.deepEqual(await page.$$eval('.error-actions button', (e) => e.map((x) => x.textContent)), ['Retry', 'Choose a different brain']);
  assert.equal(await page.evaluate(() => S.state.setup.running), false);
  // After a reload the failed step is marked and named, and Retry starts the same brain again.
  await page.reload();
  await page.waitForSelector('.error-box', { timeout: 60000 });
  assert.equal(await page.textContent('.error-step'), 'Setup stopped at “Download the brain”.');
  assert.deepEqual(await page.$$eval('#stages li', (e) => e.map((x) => x.className)), ['done', 'failed', '', '']);
  await H.screenshot(page, 'setup-failed-step');
  const [retry] = await Promise.all([page.waitForRequest(/\/api\/setup\/start$/), page.click('text=Retry')]);
  assert.equal(JSON.parse(retry.postData()).model_id, chosen);
});
