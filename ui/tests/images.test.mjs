// Settings → Images: the pure texts under Node, and the pane in headless Chromium against the real
// program with the images route answered by the test.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import * as X from '../pure/settings.js';
import H from './harness.js';

const FLASH_PLUS = { id: 'flash-plus', name: 'Fast HD (no graphics card, 16 GB+)', model: 'FLUX.2 klein 4B', side: 640, steps: 4, cpu: true };
const TIERS = [
  { id: 'pro', name: 'Studio quality', model: 'Z-Image-Zedur', side: 1024, cpu: false, download_gb: '8.8', recommended: false },
  { id: 'standard', name: 'High quality', model: 'Z-Image-Zedur', side: 1024, cpu: false, download_gb: '6.2', recommended: false },
  { id: 'lite', name: 'Light', model: 'Z-Image-Zedur', side: 768, cpu: false, download_gb: '5.0', recommended: false },
  { id: 'flash-plus', name: FLASH_PLUS.name, model: FLASH_PLUS.model, side: 640, cpu: true, download_gb: '4.8', recommended: true },
  { id: 'flash', name: 'Fast (no graphics card)', model: 'FLUX.2 klein 4B', side: 512, cpu: true, download_gb: '4.3', recommended: false },
];

function status(over) {
  return {
    installed: false, tier: '', tier_name: '', model: '', status: 'not installed', error: '',
    recommended: FLASH_PLUS, download_gb: '4.8', upgrade: false, installing: false,
    installing_tier: '', progress: { stage: '', item: '', done: 0, total: 0, speed: 0, eta: 0, error: '', running: false, log: [] },
    drawing: '', tiers: TIERS, chosen: false, ...over,
  };
}

test('the pane texts follow the status', () => {
  assert.equal(X.imageStatusText(status()), 'Not installed');
  assert.equal(X.imageStatusText(status({ installing: true })), 'Installing…');
  assert.equal(X.imageStatusText(status({ installed: true, model: 'FLUX.2 klein 4B', tier_name: 'Fast' })), 'Ready — FLUX.2 klein 4B (Fast)');
  assert.equal(X.imageStatusText(status({ installed: true, status: 'drawing' })), 'Drawing…');
  assert.equal(X.imageStatusText(status({ installed: true, status: 'drawing', drawing: 'Step 2/4' })), 'Step 2/4');
  assert.equal(X.imageBestText(FLASH_PLUS), 'FLUX.2 klein 4B — Fast HD (no graphics card, 16 GB+) · 640px · 4 steps');
  assert.equal(X.imageInstallLabel(status()), 'Install image generation (4.8 GB)');
  assert.equal(X.imageInstallLabel(status({ installing: true })), '');
  assert.equal(X.imageInstallLabel(status({ installed: true, tier: 'lite', upgrade: true })),
    'Switch to FLUX.2 klein 4B — faster on this PC (4.8 GB)');
  assert.equal(X.imageInstallLabel(status({ installed: true, tier: 'flash-plus' })), '');
  assert.equal(X.imageSwitchNote(status({ installed: true, installing: true, installing_tier: 'flash' })),
    "Switching to FLUX.2 klein 4B (Fast (no graphics card)) in the background — your current model keeps working until it's ready.");
  assert.equal(X.imageSwitchNote(status({ installing: true, installing_tier: 'flash' })), '');
  const opts = X.imageTierOptions(status({ installed: true, tier: 'flash-plus', tiers: TIERS.map((t) => (t.id === 'flash-plus' ? { ...t, download_gb: '0.0' } : t)) }));
  assert.deepEqual(opts.map(([, l]) => l), [
    'Z-Image-Zedur — Studio quality · 8.8 GB',
    'Z-Image-Zedur — High quality · 6.2 GB',
    'Z-Image-Zedur — Light · 5.0 GB',
    'FLUX.2 klein 4B — Fast HD (no graphics card, 16 GB+) (best for this PC) · installed',
    'FLUX.2 klein 4B — Fast (no graphics card) · 4.3 GB',
  ]);
});

// ---------------------------------------------------------------------------------------------
// The page

const browser = H.useBrowser();

// Answers /api/images-engine from `current` (a status); POST bodies go to `posts`, and an
// install turns the status to installing.
async function fakeRoute(page, box) {
  await page.route(/\/api\/images-engine$/, async (route) => {
    const req = route.request();
    if (req.method() === 'POST') {
      const body = JSON.parse(req.postData() || '{}');
      box.posts.push(body);
      if (body.Action === 'install') {
        box.current = status({ installing: true, installing_tier: body.Tier, status: 'installing',
          progress: { stage: 'images', item: 'image decoder', done: 100 << 20, total: 238 << 20, speed: 20 << 20, eta: 7, error: '', running: true, log: [] } });
      }
    }
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(box.current) + '\n' });
  });
}

async function toastText(page) {
  return page.evaluate(() => (document.querySelector('#toast') || {}).textContent || '');
}

for (const theme of ['dark', 'light']) {
  test(`Images (${theme}): install, progress, ready, the picker and unloading`, async (t) => {
    const box = { current: status(), posts: [] };
    const { page } = await H.openApp(t, browser, { settings: { theme }, prepare: (p) => fakeRoute(p, box) });
    await page.evaluate(() => openSettings('images'));
    await page.waitForSelector('.img-pane[data-filled="1"]');
    assert.equal(await page.textContent('.img-pane dl dd'), 'Not installed');
    assert.equal(await page.textContent('.img-install'), 'Install image generation (4.8 GB)');
    assert.equal(await page.textContent('.set-body h2'), 'Images');
    assert.equal(await page.textContent('.img-note'), X.IMAGES_NOTE);
    if (theme === 'dark') await H.screenshot(page, 'settings-images-fresh');

    await page.click('.img-install');
    await H.waitUntil(async () => (await toastText(page)) === 'Downloading in the background');
    assert.deepEqual(box.posts, [{ Action: 'install', Tier: 'flash-plus', Chosen: false }]);
    await page.waitForSelector('.img-progress .bar-fill');
    assert.equal(await page.textContent('.img-pane dl dd'), 'Installing…');
    assert.equal(await page.locator('.img-install').count(), 0);
    await H.screenshot(page, `settings-images-installing-${theme}`);

    // Done, with a leftover error of hostile text shown as text.
    box.current = status({ installed: true, tier: 'flash-plus', tier_name: FLASH_PLUS.name, model: FLASH_PLUS.model,
      status: 'ready', download_gb: '0.0', error: '<img src=x onerror="window.pwned=1">' });
    await page.evaluate(() => renderSettingsPane());
    await H.waitUntil(async () => (await page.textContent('.img-pane dl dd')) === 'Ready — FLUX.2 klein 4B (Fast HD (no graphics card, 16 GB+))');
    assert.equal(await page.textContent('.img-error'), '<img src=x onerror="window.pwned=1">');
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await page.locator('.img-tier option').count(), 5);
    await H.screenshot(page, `settings-images-ready-${theme}`);

    // Picking the installed tier posts nothing; another one installs it as chosen.
    await page.click('.img-use');
    assert.equal(box.posts.length, 1);
    await page.click('.img-unload');
    await H.waitUntil(async () => (await toastText(page)) === 'Image model unloaded');
    assert.deepEqual(box.posts[1], { Action: 'unload' });
    await page.selectOption('.img-tier', 'flash');
    await page.click('.img-use');
    await H.waitUntil(() => box.posts.length === 3);
    assert.deepEqual(box.posts[2], { Action: 'install', Tier: 'flash', Chosen: true });
  });
}

// The fake image server program on a free port, each sampling step taking `stepMs`; resolves
// {url, stop}.
async function startFakeSd(stepMs) {
  const proc = spawn(path.join(H.buildDir, 'tests', 'fake_sd_server'),
    ['--listen-ip', '127.0.0.1', '--listen-port', '0', '--step-ms', String(stepMs)], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  proc.stderr.on('data', (d) => { err += d; });
  await H.waitUntil(() => /listening on 127\.0\.0\.1:\d+/.test(err), 15000);
  const port = /listening on 127\.0\.0\.1:(\d+)/.exec(err)[1];
  return {
    url: 'http://127.0.0.1:' + port,
    stop: async () => {
      const done = new Promise((r) => proc.on('exit', r));
      proc.kill('SIGTERM');
      await done;
    },
  };
}

test('a drawing shows its live box under the running card until the result arrives', async (t) => {
  const sd = await startFakeSd(1200);
  t.after(() => sd.stop());
  const call = { tool_calls: [{ index: 0, id: 'call_1', name: 'generate_image', arguments: JSON.stringify({ prompt: 'a red fox', count: 1, width: 256, height: 256 }) }] };
  const fake = await H.startFakeEngine({
    replies: [
      { match: { user_contains: 'fox', tool_result: false }, frames: [call, { finish: 'tool_calls' }] },
      { match: { user_contains: 'fox', tool_result: true }, frames: [{ content: 'Here is your fox.' }, { finish: 'stop' }] },
    ],
  });
  t.after(() => fake.stop());
  const { page } = await H.openApp(t, browser, { settings: { think_mode: 'fast' }, env: { TAVRIN_ENGINE_URL: fake.url, TAVRIN_SD_URL: sd.url } });
  // Every width the live box's bar takes, as the page sets it: a poll may miss a short-lived box.
  await page.evaluate(() => {
    window.drawWidths = [];
    new MutationObserver(() => {
      const bar = document.querySelector('.draw-box .draw-bar span');
      const w = bar ? bar.style.width : '';
      if (w && window.drawWidths[window.drawWidths.length - 1] !== w) window.drawWidths.push(w);
    }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['style'] });
  });
  await page.fill('#msg', 'draw a fox');
  await page.press('#msg', 'Enter');
  await page.waitForSelector('.tool-card + .draw-box', { timeout: 30000 });
  await page.waitForSelector('.draw-thumb:not(.shine) img[src^="data:image/jpeg;base64,"]', { state: 'attached', timeout: 30000 });
  const widths = await page.evaluate(() => window.drawWidths);
  assert.ok(widths.length >= 1 && widths.every((w) => /^\d+(\.\d)?%$/.test(w)), widths.join(" "));
  assert.match(await page.textContent('.draw-box .draw-text'), /Drawing… step \d\/\d/);
  const box = await page.$eval('.draw-thumb', (e) => [e.offsetWidth, e.offsetHeight]);
  assert.deepEqual(box, [88, 88]);
  await H.screenshot(page, 'chat-drawing-box');
  await page.waitForFunction(() => /Here is your fox/.test(document.querySelector('#thread').textContent), null, { timeout: 30000 });
  assert.equal(await page.$('.draw-box'), null);
  assert.match(await page.textContent('.tool-card'), /Creating images/);
});
