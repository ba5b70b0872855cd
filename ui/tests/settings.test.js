// Settings: the pure helpers under Node, and the window with its tabs in headless Chromium against
// the real program.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const X = require('../settings.js');
const F = require('../format.js');
const H = require('./harness');

function table(fn, cases) {
  for (const [input, want] of cases) {
    assert.deepEqual(fn(...input), want, `${fn.name}(${input.map((x) => JSON.stringify(x)).join(', ')})`);
  }
}

test('the tabs come in their order, and a caller names them by id', () => {
  assert.deepEqual(X.TABS.map(([, label]) => label),
    ['Models', 'Usage', 'Voice', 'Images', 'Behaviour', 'Phone', 'Self-improvement', 'Connections', 'Memory', 'About']);
  table(X.tabId, [
    [['memory'], 'memory'],
    [['models'], 'brain'],
    [[undefined], 'brain'],
    [['nonsense'], 'brain'],
    [['connections'], 'connections'],
  ]);
});

test('engine facts name the variant and fall back to dashes', () => {
  assert.deepEqual(X.engineFacts({ status: 'ready', message: '', build: 'b5000', variant: 'cuda12', offload: '33/33 layers on GPU', n_ctx: 32768 }, 'Smart'), [
    ['Status', 'ready'],
    ['Engine', 'Tavrin Engine b5000 · CUDA 12'],
    ['GPU offload', '33/33 layers on GPU'],
    ['Speed setup', 'Smart'],
    ['Context', (32768).toLocaleString() + ' tokens'],
  ]);
  assert.deepEqual(X.engineFacts({ status: 'error', message: 'no <b>model</b>' }, '—').map(([, v]) => v),
    ['error — no <b>model</b>', 'Tavrin Engine · —', '—', '—', '—']);
  table(X.variantName, [[['cuda13'], 'CUDA 13'], [['vulkan'], 'Vulkan'], [['cpu'], 'CPU'], [['custom'], 'custom'], [['rocm'], 'rocm'], [[''], '—']]);
});

test('system names, allowed actions, adapter lists and memory order', () => {
  table(X.osName, [[['linux'], 'Linux'], [['windows'], 'Windows'], [['darwin'], 'macOS'], [['freebsd'], 'Freebsd'], [[undefined], 'this computer']]);
  table(X.alwaysAllowed, [
    [[{ run_command: true, write_file: false, edit_file: true }], ['run_command', 'edit_file']],
    [[{ run_command: false }], []],
    [[null], []],
  ]);
  const before = ['a.gguf', 'b.gguf'];
  table(X.adaptersAfter, [
    [[before, 'c.gguf', true], ['a.gguf', 'b.gguf', 'c.gguf']],
    [[before, 'a.gguf', false], ['b.gguf']],
    [[before, 'a.gguf', true], ['b.gguf', 'a.gguf']],
    [[null, 'x.gguf', true], ['x.gguf']],
  ]);
  assert.deepEqual(before, ['a.gguf', 'b.gguf']);
  assert.deepEqual(X.memoryOrder([{ id: 'a', created: 1 }, { id: 'b', created: 3 }, { id: 'c', created: 3 }]).map((m) => m.id), ['c', 'b', 'a']);
  assert.deepEqual(X.memoryOrder(null), []);
});

test('about facts with no GPUs, no CPU name and no documentation', () => {
  assert.deepEqual(X.aboutFacts({ hardware: { cores: 8, ram_total_mb: 16000, gpus: [] }, data_dir: '/d', knowledge: '' }), [
    ['CPU', '? (8 threads)'],
    ['RAM', '16 GB'],
    ['GPUs', 'none detected'],
    ['Data folder', '/d'],
    ['Roblox docs', '—'],
  ]);
  const two = X.aboutFacts({ hardware: { cpu: 'Ryzen', cores: 16, ram_total_mb: 65536, gpus: [{ name: 'A', vram_mb: 8192 }, { name: 'B', vram_mb: 1500 }] }, knowledge: 'docs 1' });
  assert.equal(two[0][1], 'Ryzen (16 threads)');
  assert.equal(two[2][1], 'A (8 GB), B (1 GB)');
  assert.equal(two[4][1], 'docs 1');
});

const tok = (n) => 'T' + n;

test('usage cards, columns, speed, tables and cost', () => {
  const b = (o) => ({ responses: 0, prompt: 0, cached: 0, output: 0, seconds: 0, ttft: 0, tool_calls: 0, images: 0, mission: 0, ...o });
  assert.deepEqual(X.usageCards({ today: b({ prompt: 10, cached: 5, output: 7, responses: 2 }) }, tok)[0],
    { title: 'Today', tokens: 'T22', line: '2 replies · T7 written' });
  assert.deepEqual(X.usageCards({}, tok).map((c) => c.title), ['Today', 'Last 7 days', 'Last 30 days', 'All time']);

  const cols = X.dayColumns([{ day: '2026-03-09', output: 50, prompt: 150, responses: 3 }, { day: '2026-03-10', output: 0, prompt: 0, responses: 0 }], tok);
  assert.deepEqual(cols[0], { label: '9', written: 25, read: 75, tip: '2026-03-09: T200 tokens · 3 replies' });
  assert.deepEqual(cols[1], { label: '10', written: 0, read: 0, tip: '2026-03-10: T0 tokens · 0 replies' });
  assert.deepEqual(X.dayColumns([{ day: '2026-01-01' }], tok)[0].written, 0);

  assert.deepEqual(X.speedFacts(b({}), {}).map(([, v]) => v), ['—', '—', '—', '—', '0 (30 days)', '0 (30 days)', '0 (30 days)']);
  assert.deepEqual(X.speedFacts(b({ responses: 4, prompt: 300, cached: 100, output: 500, seconds: 20, ttft: 3, tool_calls: 5, mission: 1, images: 2 }), { last_tps: 41.6 }), [
    ['Right now', '42 tokens/sec'],
    ['30-day average', '25.0 tokens/sec'],
    ['Time to first word', '0.8 s average'],
    ['Prompt cache reuse', '25% of reading skipped'],
    ['Tool actions', '5 (30 days)'],
    ['Zivudirad replies', '1 (30 days)'],
    ['Images made', '2 (30 days)'],
  ]);

  const names = { core: 'Tavrin Core' };
  assert.deepEqual(X.usageRow({ id: 'core', usage: b({ responses: 3, output: 90, seconds: 4, prompt: 10 }) }, (id) => names[id], tok), ['Tavrin Core', '3 replies', 'T100', '22.5 tok/s']);
  assert.deepEqual(X.usageRow({ id: 'mystery', usage: b({ responses: 1 }) }, (id) => names[id], tok), ['mystery', '1 replies', 'T0', '—']);

  table(X.cloudCost, [
    [[b({ prompt: 700000, cached: 300000, output: 1000000 })], '$18.00'],
    [[b({})], '$0.00'],
    [[b({ output: 1 })], '$0.00'],
    [[b({ prompt: 1000, output: 1000 })], '$0.02'],
  ]);
});

test('the context bar: no chat, below and at the warning line, and no known maximum', () => {
  assert.deepEqual(X.contextBar(null), { text: 'Start a chat to see it', pct: 0, note: '', full: false });
  const below = X.contextBar({ used: 7490, max: 10000 });
  assert.equal(below.pct, 75);
  assert.equal(below.full, true);
  assert.match(below.note, /^Getting full/);
  const low = X.contextBar({ used: 7440, max: 10000 });
  assert.equal(low.pct, 74);
  assert.equal(low.note, "How much of Tavrin's working memory this conversation uses.");
  assert.equal(low.text, (7440).toLocaleString() + ' / ' + (10000).toLocaleString() + ' tokens');
  assert.equal(X.contextBar({ used: 500, max: 0 }).pct, 0);
  assert.equal(X.contextBar({ used: 50000, max: 100 }).pct, 100);
});

test('self-test line and trend bars', () => {
  const when = (t) => 'at ' + t;
  assert.equal(X.lastSelfTest([], when), 'not yet');
  assert.equal(X.lastSelfTest(null, when), 'not yet');
  assert.equal(X.lastSelfTest([{ score: 3, total: 8, model: 'Old', time: 1 }, { score: 7, total: 8, model: 'Tavrin Core', time: 99 }], when), '7/8 on Tavrin Core · at 99');
  const runs = Array.from({ length: 14 }, (_, i) => ({ score: i % 9, total: 8 }));
  const bars = X.trendBars(runs);
  assert.equal(bars.length, 12);
  assert.deepEqual(bars[0], { height: 6 + Math.round(30 * 2 / 8), tip: '2/8' });
  assert.deepEqual(X.trendBars([{ score: 8, total: 8 }, { score: 0, total: 0 }]), [{ height: 36, tip: '8/8' }, { height: 6, tip: '0/0' }]);
  table(X.safeLink, [[['https://console.example/keys'], 'https://console.example/keys'], [['javascript:alert(1)'], ''], [[undefined], '']]);
});

test('byte sizes at their edges', () => {
  table(F.fmtBytes, [
    [[0], '0 KB'],
    [[1048575], '1024 KB'],
    [[1048576], '1 MB'],
    [[1073741823], '1024 MB'],
    [[1073741824], '1.0 GB'],
  ]);
});

// ---------------------------------------------------------------------------------------------
// The page

let browser;
test.before(async () => {
  browser = await H.launchBrowser();
});
test.after(async () => {
  if (browser) await browser.close();
});

function open(t, { settings = {}, ...rest } = {}) {
  return H.openPage(t, browser, { settings: { setup_done: true, ...settings }, ...rest });
}

const EVIL = '<img src=x onerror="window.pwned=1"><script>window.pwned=2</script>';

function readSettings(home) {
  return JSON.parse(fs.readFileSync(path.join(home, 'settings.json'), 'utf8'));
}

async function toastText(page) {
  return page.evaluate(() => (document.querySelector('#toast') || {}).textContent || '');
}

test('a failed background refresh leaves the pane as it is', async (t) => {
  const { page } = await open(t, { settings: { user_name: 'Ada' } });
  await page.route(/\/api\/state$/, (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"boom"}' }));
  await page.evaluate(() => openSettings('behaviour'));
  await page.waitForSelector('#set-user-name');
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.equal(await page.inputValue('#set-user-name'), 'Ada');
  assert.equal(await toastText(page), '');
});

test('Behaviour: inverted switches, fields, the autostart row, Reset, theme, and a refused save', async (t) => {
  const { page, home } = await open(t, {
    settings: { auto_approve: { run_command: true, write_file: false }, user_name: 'Ada' },
  });
  await page.evaluate(() => openSettings('behaviour'));
  await page.waitForSelector('.set-behaviour');
  const titles = await page.$$eval('.set-behaviour .set-title', (els) => els.map((e) => e.textContent));
  assert.deepEqual(titles, [
    'Keep Zivudirad running when the window is closed',
    'Keep the PC awake while Zivudirad works',
    'Start with Linux',
    'Your name',
    'Instructions Tavrin always follows',
    'Workspace folder (where relative file paths go)',
    'Internet tools',
    'Trust mode',
    'Always-allowed actions',
    'Theme',
  ]);
  const rowSwitch = (title) => page.locator('.set-row', { has: page.locator(`.set-title:text-is("${title}")`) }).locator('.switch');
  const background = rowSwitch('Keep Zivudirad running when the window is closed');
  assert.equal(await background.getAttribute('aria-checked'), 'true');
  await background.click();
  await H.waitUntil(() => readSettings(home).no_background === true);
  await rowSwitch('Start with Linux').click();
  await H.waitUntil(() => readSettings(home).no_autostart === true);

  // Fields save on the change event.
  await page.fill('#set-user-name', 'Grace <b>');
  await page.press('#set-user-name', 'Tab');
  await H.waitUntil(() => readSettings(home).user_name === 'Grace <b>');
  // A redraw while typing keeps the text and the focus, and leaving the field still saves it.
  await page.fill('#set-user-name', 'Lin');
  await page.evaluate(() => drawPane());
  assert.equal(await page.inputValue('#set-user-name'), 'Lin');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'set-user-name');
  await page.press('#set-user-name', 'Tab');
  await H.waitUntil(() => readSettings(home).user_name === 'Lin');

  // Always-allowed actions list only true values; Reset empties the map and goes away.
  const allowed = page.locator('.set-row', { has: page.locator('.set-title:text-is("Always-allowed actions")') });
  assert.equal(await allowed.locator('.set-sub').textContent(), 'run_command');
  await allowed.locator('button:text("Reset")').click();
  await page.waitForFunction(() => /None yet/.test(document.querySelector('.set-behaviour').textContent));
  assert.deepEqual(readSettings(home).auto_approve || {}, {});
  assert.equal(await allowed.locator('button').count(), 0);
  assert.equal(await allowed.locator('.set-sub').textContent(), 'None yet — use “Always allow” on an approval.');
  await H.screenshot(page, 'settings-behaviour');

  // Daylight: no toast, no restart, the palette at once.
  let restarts = 0;
  page.on('request', (r) => {
    if (r.url().endsWith('/api/engine/restart')) restarts++;
  });
  const saved = page.waitForResponse((r) => r.url().endsWith('/api/settings'));
  await page.selectOption('.set-behaviour select', 'light');
  await saved;
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
  assert.equal(restarts, 0);
  assert.equal(await toastText(page), '');
  assert.equal(readSettings(home).theme, 'light');
  await H.screenshot(page, 'settings-behaviour-light');

  // A refused save: the route's message, and the switch shows the stored value again.
  await page.route(/\/api\/settings$/, (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"settings could not be written: disk full"}' }));
  const trust = rowSwitch('Trust mode');
  assert.equal(await trust.getAttribute('aria-checked'), 'false');
  await trust.click();
  await page.waitForFunction(() => (document.querySelector('#toast') || {}).textContent === 'settings could not be written: disk full');
  await H.waitUntil(async () => (await rowSwitch('Trust mode').getAttribute('aria-checked')) === 'false');
  assert.notEqual(readSettings(home).trust_mode, true);
  // A save that times out says so the same way.
  await page.unroute(/\/api\/settings$/);
  await page.route(/\/api\/settings$/, () => {});
  await page.evaluate(() => {
    window.realApi = api;
    api = (p, o = {}) => window.realApi(p, { ...o, timeout: 200 });
  });
  await rowSwitch('Internet tools').click();
  await page.waitForFunction(() => (document.querySelector('#toast') || {}).textContent === 'Tavrin is busy — try again in a moment');
  assert.equal(await rowSwitch('Internet tools').getAttribute('aria-checked'), 'false');
});

test('Memory: adds, lists newest first as text, forgets, and says when it is empty', async (t) => {
  const long = 'x'.repeat(200000);
  const { page, home } = await open(t, {
    files: { 'memory.json': JSON.stringify([
      { id: 'aaaaaaaaaaaaaaaa', text: 'old fact', created: 100 },
      { id: 'bbbbbbbbbbbbbbbb', text: EVIL, created: 200 },
      { id: 'cccccccccccccccc', text: long, created: 50 },
    ], null, 2) },
  });
  await page.evaluate(() => openSettings('memory'));
  await page.waitForSelector('.memory-item');
  const texts = await page.$$eval('.memory-text', (els) => els.map((e) => e.textContent));
  assert.deepEqual(texts.map((s) => s.slice(0, 20)), [EVIL.slice(0, 20), 'old fact', 'x'.repeat(20)]);
  assert.equal(texts[2].length, 200000);
  assert.equal(await page.$$eval('.set-memory img, .set-memory script', (els) => els.length), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  // The long fact scrolls inside its entry; the pane does not grow sideways.
  assert.ok(await page.$eval('.set-pane', (e) => e.scrollWidth <= e.clientWidth));

  await page.fill('#memory-new', '   ');
  await page.press('#memory-new', 'Enter');
  await page.fill('#memory-new', 'likes tea');
  await page.press('#memory-new', 'Enter');
  await page.waitForFunction(() => (document.querySelector('.memory-text') || {}).textContent === 'likes tea');
  for (let i = 0; i < 4; i++) {
    const n = await page.locator('.memory-item').count();
    await page.locator('.memory-item button:text("Forget")').first().click();
    await page.waitForFunction((want) => document.querySelectorAll('.memory-item').length === want, n - 1);
  }
  await page.waitForSelector('.memory-list p:text("Nothing saved yet.")');
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(home, 'memory.json'), 'utf8')) || [], []);
});

test('About: facts, the local API line, credits, and Quit ends the program', async (t) => {
  const { page, server } = await open(t, {
    patch: (s) => ({ ...s, hardware: { ...s.hardware, cpu: '', gpus: [] }, knowledge: '' }),
  });
  await page.evaluate(() => openSettings('about'));
  await page.waitForSelector('.set-about');
  assert.match(await page.textContent('.set-about h2'), /^Tavrin \d+\.\d+\.\d+$/);
  const facts = await page.$$eval('.set-about dt, .set-about dd', (els) => els.map((e) => e.textContent));
  assert.equal(facts[0], 'CPU');
  assert.match(facts[1], /^\? \(\d+ threads\)$/);
  assert.deepEqual(facts.slice(4, 6), ['GPUs', 'none detected']);
  assert.deepEqual(facts.slice(8, 10), ['Roblox docs', '—']);
  assert.equal(await page.textContent('.set-api'), 'Your local API (compatible with the Tavrin console): GET /health and POST /chat on ' + server.url.replace(/\/$/, ''));
  assert.equal(await page.isVisible('.set-about details p'), false);
  await page.click('.set-about details summary');
  assert.match(await page.textContent('.set-about details p'), /llama\.cpp/);
  assert.equal(await page.getAttribute('.set-about button:text("Quit Tavrin")', 'class'), 'btn danger');
  await H.screenshot(page, 'settings-about');

  await page.click('button:text("Quit Tavrin")');
  await page.waitForFunction(() => document.body.textContent === 'Tavrin has shut down. You can close this window.');
  await H.waitUntil(() => server.proc.exitCode !== null || server.proc.signalCode !== null, 3000);
  assert.equal(server.proc.exitCode, 0);
});

// The growth routes answered by the test: `state` is what GET gives; POST bodies are kept.
async function stubGrowth(page, state, answer) {
  const posts = [];
  await page.route(/\/api\/growth$/, async (route) => {
    const req = route.request();
    if (req.method() === 'GET') {
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(state) });
      return;
    }
    const body = JSON.parse(req.postData());
    posts.push(body);
    const extra = await answer(body);
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, ...extra }) });
  });
  return posts;
}

test('Self-improvement: a fresh state, then runs, lessons and the actions', async (t) => {
  const { page, home } = await open(t);
  const fresh = { lessons: [], failures: [], failure_count: 0, growth: { auto_improve: true } };
  let release;
  const held = new Promise((r) => (release = r));
  const posts = await stubGrowth(page, fresh, async (body) => {
    if (body.action === 'selftest') {
      await held;
      return { run: { score: 7, total: 8 } };
    }
    if (body.action === 'reflect') return { added: 0, error: 'brain not loaded' };
    return {};
  });
  await page.evaluate(() => openSettings('growth'));
  await page.waitForSelector('.growth dd');
  let dd = await page.$$eval('.growth dd', (els) => els.map((e) => e.textContent));
  assert.deepEqual([dd[0], dd[2], dd[3]], ['not yet', '0', '0']);
  assert.equal(await page.textContent('.growth > p.set-sub'), 'None yet — they appear as Tavrin learns.');

  // The self-test button says so while it runs and toasts the score.
  await page.click('button:text("Run self-test now")');
  await page.waitForSelector('button:text("Testing…")[disabled]');
  release();
  await page.waitForFunction(() => (document.querySelector('#toast') || {}).textContent === 'Scored 7/8');
  await page.click('button:text("Reflect on mistakes now")');
  await page.waitForFunction(() => (document.querySelector('#toast') || {}).textContent === 'brain not loaded');

  await page.locator('.set-row', { has: page.locator('.set-title:text-is("Keep improving in the background")') }).locator('.switch').click();
  await page.locator('.set-row', { has: page.locator('.set-title:text-is("Auto-fix preview bugs")') }).locator('.switch').click();
  await H.waitUntil(() => readSettings(home).auto_fix === false);
  await page.fill('#lesson-new', 'Always test the script first');
  await page.press('#lesson-new', 'Enter');
  await H.waitUntil(() => posts.some((p) => p.action === 'add_lesson'));
  assert.deepEqual(posts.filter((p) => p.action !== 'selftest' && p.action !== 'reflect'), [
    { action: 'toggle', on: false },
    { action: 'add_lesson', text: 'Always test the script first' },
  ]);
  assert.equal(await page.getAttribute('a:text("Export training data")', 'download'), 'tavrin-train.jsonl');
});

test('Self-improvement with runs and lessons shows the newest run, 12 bars and text-only lessons', async (t) => {
  const { page } = await open(t);
  const tests = Array.from({ length: 15 }, (_, i) => ({ time: 1700000000 + i, model: 'Tavrin Core', score: i % 9, total: 8 }));
  const state = {
    lessons: [{ id: 'l1', text: EVIL, source: 'you', created: 2 }, { id: 'l2', text: 'Use task.wait', source: 'reflection', created: 1 }],
    failures: [],
    failure_count: 42,
    growth: { auto_improve: false, tests, reflections: 5 },
  };
  const posts = await stubGrowth(page, state, async () => ({}));
  await page.evaluate(() => openSettings('growth'));
  await page.waitForSelector('.lesson');
  const dd = await page.$$eval('.growth dd', (els) => els.map((e) => e.textContent));
  assert.match(dd[0], /^5\/8 on Tavrin Core · /);
  assert.deepEqual([dd[2], dd[3]], ['42', '5']);
  assert.equal(await page.locator('.trend-bar').count(), 12);
  assert.equal(await page.getAttribute('.trend-bar >> nth=11', 'title'), '5/8');
  assert.equal(await page.getAttribute('.set-row:has-text("Keep improving") .switch', 'aria-checked'), 'false');
  assert.deepEqual(await page.$$eval('.lesson-text', (els) => els.map((e) => e.firstChild.textContent)), [EVIL, 'Use task.wait']);
  assert.equal(await page.$$eval('.set-growth img, .set-growth script', (els) => els.length), 0);
  await page.locator('.lesson >> nth=1').locator('button:text("Remove")').click();
  await H.waitUntil(() => posts.length === 1);
  assert.deepEqual(posts, [{ action: 'delete_lesson', id: 'l2' }]);
  await H.screenshot(page, 'settings-growth');
});

