// Settings: the pure helpers under Node, and the window with its tabs in headless Chromium against
// the real program.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import * as X from '../pure/settings.js';
import H from './harness.js';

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
});

// ---------------------------------------------------------------------------------------------
// The page

const browser = H.useBrowser();

function open(t, options) {
  return H.openApp(t, browser, options);
}

const EVIL = '<img src=x onerror="window.pwned=1"><script>window.pwned=2</script>';

function readSettings(home) {
  return JSON.parse(fs.readFileSync(path.join(home, 'settings.json'), 'utf8'));
}

async function toastText(page) {
  return page.evaluate(() => (document.querySelector('#toast') || {}).textContent || '');
}

test('the window opens on a tab, marks it, closes on Escape and the backdrop, and refreshes at most every 3 s', async (t) => {
  const { page } = await open(t);
  let stateReads = 0;
  page.on('request', (r) => {
    if (/\/api\/state$/.test(r.url())) stateReads++;
  });
  await page.click('.side-btn:text("Memory")');
  await page.waitForSelector('#settings .set-body.set-memory');
  assert.equal(await page.getAttribute('[role="dialog"]', 'aria-label'), 'Settings');
  assert.deepEqual(await page.$$eval('.set-tab.active', (els) => els.map((e) => e.textContent)), ['Memory']);
  assert.equal(await page.textContent('.set-close'), '✕');
  assert.equal(await page.getAttribute('.set-close', 'aria-label'), 'Close');
  // Two redraws within 3 s ask for one fresh snapshot.
  await page.evaluate(() => renderSettingsPane());
  await H.waitUntil(() => stateReads === 1);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.equal(stateReads, 1);

  // Opening again keeps one window; quick tab switches draw the last one.
  await page.evaluate(() => {
    openSettings('usage');
    openSettings('about');
    document.querySelector('.set-tab[data-tab="behaviour"]').click();
    document.querySelector('.set-tab[data-tab="growth"]').click();
    document.querySelector('.set-tab[data-tab="memory"]').click();
  });
  assert.equal(await page.locator('#settings').count(), 1);
  await page.waitForSelector('.memory-list p, .memory-list .memory-item');
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.equal(await page.locator('.set-body').count(), 1);
  assert.equal(await page.textContent('.set-body h2'), 'Memory');
  assert.deepEqual(await page.$$eval('.set-tab.active', (els) => els.map((e) => e.textContent)), ['Memory']);

  // A click inside the window leaves it open; one on the backdrop closes it.
  await page.click('.set-body h2');
  assert.equal(await page.locator('#settings').count(), 1);
  // A selection dragged from the window out onto the backdrop does not close it either.
  const box = await page.locator('.set-body h2').boundingBox();
  await page.mouse.move(box.x + 5, box.y + 5);
  await page.mouse.down();
  await page.mouse.move(8, 8);
  await page.mouse.up();
  assert.equal(await page.locator('#settings').count(), 1);
  await page.mouse.click(8, 8);
  assert.equal(await page.locator('#settings').count(), 0);

  await page.click('.side-btn:text("Settings")');
  await page.waitForSelector('.set-tab.active[data-tab="brain"]');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#settings').count(), 0);
  // The listener went with the window: Escape now does nothing, and opening again still works.
  await page.keyboard.press('Escape');
  await page.click('#pill');
  await page.waitForSelector('.set-tab.active[data-tab="brain"]');

  await page.click('.set-tab[data-tab="connections"]');
  await page.waitForSelector('.set-body .conn-pane');
});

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
  // The page's requests give up after 20 s; here after 200 ms.
  await page.evaluate(() => {
    const later = window.setTimeout;
    window.setTimeout = (fn, ms, ...rest) => later(fn, ms === 20000 ? 200 : ms, ...rest);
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

  // The page loads its highlighter 800 ms after it starts; once the program has quit, that load
  // would be refused.
  await page.waitForFunction(() => typeof window.hljs === 'object');
  await page.click('button:text("Quit Tavrin")');
  await page.waitForFunction(() => document.body.textContent === 'Tavrin has shut down. You can close this window.');
  await H.waitUntil(() => server.proc.exitCode !== null || server.proc.signalCode !== null, 3000);
  assert.equal(server.proc.exitCode, 0);
});

// A usage.json fixture: local dates `back` days before today.
function dayKey(back) {
  const d = new Date();
  d.setHours(12, 0, 0, 0);
  d.setDate(d.getDate() - back);
  return d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');
}

function bucket(o) {
  return { responses: 0, prompt: 0, cached: 0, output: 0, seconds: 0, ttft: 0, tool_calls: 0, images: 0, mission: 0, ...o };
}

test('Usage: cards, 14 columns with today last, tables naming an unknown brain, and the cost line', async (t) => {
  const usage = {
    [dayKey(30)]: { total: bucket({ responses: 1, output: 5000000 }), by_model: { core: bucket({ output: 5000000 }) }, by_edition: {} },
    [dayKey(7)]: { total: bucket({ responses: 2, prompt: 400000, output: 250000, seconds: 10 }), by_model: {}, by_edition: {} },
    [dayKey(6)]: { total: bucket({ responses: 3, prompt: 300000, cached: 100000, output: 250000 }), by_model: {}, by_edition: {} },
    [dayKey(0)]: {
      total: bucket({ responses: 4, prompt: 150000, cached: 50000, output: 500000, seconds: 40, ttft: 6, tool_calls: 3, mission: 1 }),
      by_model: { 'mystery-brain': bucket({ responses: 4, output: 500000, seconds: 40 }) },
      by_edition: { tavrin: bucket({ responses: 4, output: 500000, seconds: 40 }) },
    },
  };
  const { page } = await open(t, { files: { 'usage.json': JSON.stringify(usage, null, 2) } });
  await page.click('.side-btn:text("Usage")');
  await page.waitForSelector('.usage-card');
  const cards = await page.$$eval('.usage-card', (els) => els.map((e) => [...e.children].map((c) => c.textContent)));
  assert.deepEqual(cards, [
    ['Today', '700K', '4 replies · 500K written'],
    ['Last 7 days', '1.4M', '7 replies · 750K written'],
    ['Last 30 days', '2.0M', '9 replies · 1.0M written'],
    ['All time', '7.0M', '10 replies · 6.0M written'],
  ]);
  const cols = await page.$$eval('.usage-col', (els) => els.map((e) => [e.querySelector('.usage-day').textContent, e.title]));
  assert.equal(cols.length, 14);
  assert.deepEqual(cols[13], [String(Number(dayKey(0).slice(8))), dayKey(0) + ': 700K tokens · 4 replies']);
  assert.deepEqual(cols[7], [String(Number(dayKey(6).slice(8))), dayKey(6) + ': 650K tokens · 3 replies']);
  assert.equal(await page.textContent('.usage-ctx-head span'), 'Start a chat to see it');
  const h3 = await page.$$eval('.usage h3', (els) => els.map((e) => e.textContent));
  assert.ok(h3.includes('By Tavrin model (30 days)') && h3.includes('By brain (30 days)'), h3.join(', '));
  const rows = await page.$$eval('.usage-table tr', (els) => els.map((e) => [...e.children].map((c) => c.textContent)));
  assert.deepEqual(rows[1], ['mystery-brain', '4 replies', '500K', '12500.0 tok/s']);
  const dd = await page.$$eval('.usage dt, .usage dd', (els) => els.map((e) => e.textContent));
  const value = (label) => dd[dd.indexOf(label) + 1];
  // 30 days: read 1,000,000 at $3 and written 1,000,000 at $15.
  assert.equal(value('Same tokens on a cloud API'), '$18.00 (30 days, at typical $3 / $15 per million tokens)');
  assert.equal(value('You paid'), '$0.00');
  assert.equal(value('30-day average'), (1000000 / 50).toFixed(1) + ' tokens/sec');
  assert.equal(value('Prompt cache reuse'), '15% of reading skipped');
  assert.equal(value('Zivudirad replies'), '1 (30 days)');
  await H.screenshot(page, 'settings-usage');
});

test('Usage shows the open chat\'s context from its newest statistics', async (t) => {
  const chats = [{ title: 'Long one', updated: Math.floor(Date.now() / 1000), messages: [
    { role: 'user', content: 'hi' },
    { role: 'assistant', content: 'hello', stats: { ctx_used: 8000, n_ctx: 10000 } },
  ] }];
  const { page } = await open(t, { chats });
  await page.click('.chat-item:has-text("Long one")');
  await page.waitForSelector('.msg.assistant');
  await page.evaluate(() => openSettings('usage'));
  await page.waitForSelector('.usage-ctx');
  assert.equal(await page.textContent('.usage-ctx-head span'), (8000).toLocaleString('en-US') + ' / ' + (10000).toLocaleString('en-US') + ' tokens');
  assert.equal(await page.getAttribute('.usage-bar-fill', 'style'), 'width:80%');
  assert.equal(await page.textContent('.usage-ctx > .set-sub'), 'Getting full — older messages will be trimmed. Start a new chat for a fresh start.');
});

test('Usage with empty tables and zero counts shows dashes and no tables', async (t) => {
  const { page } = await open(t);
  await page.evaluate(() => openSettings('usage'));
  await page.waitForSelector('.usage-card');
  assert.equal(await page.locator('.usage-table').count(), 0);
  assert.equal(await page.locator('.usage-col').count(), 14);
  const dd = await page.$$eval('.usage dd', (els) => els.map((e) => e.textContent));
  assert.deepEqual(dd.slice(0, 4), ['—', '—', '—', '—']);
});

// The self-test and reflection actions answered by the test (they need a model); every other
// growth request goes to the program. Resolves the list of the bodies posted to /api/growth.
async function stubGrowthActions(page, answer) {
  const posts = [];
  await page.route(/\/api\/growth$/, async (route) => {
    const req = route.request();
    if (req.method() !== 'POST') return route.fallback();
    const body = JSON.parse(req.postData());
    posts.push(body);
    if (body.action !== 'selftest' && body.action !== 'reflect') return route.fallback();
    const extra = await answer(body);
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, ...extra }) });
  });
  return posts;
}

test('Self-improvement on a fresh home: the empty state, the actions, and a lesson taught and removed', async (t) => {
  const { page, home } = await open(t);
  let release;
  const held = new Promise((r) => (release = r));
  const posts = await stubGrowthActions(page, async (body) => {
    if (body.action === 'selftest') {
      await held;
      return { run: { score: 7, total: 8 } };
    }
    return { added: 0, error: 'brain not loaded' };
  });
  await page.evaluate(() => openSettings('growth'));
  await page.waitForSelector('.growth dd');
  const dd = await page.$$eval('.growth dd', (els) => els.map((e) => e.textContent));
  assert.deepEqual([dd[0], dd[2], dd[3]], ['not yet', '0', '0']);
  assert.equal(await page.textContent('.growth > p.set-sub'), 'None yet — they appear as Tavrin learns.');
  const improving = page.locator('.set-row', { has: page.locator('.set-title:text-is("Keep improving in the background")') }).locator('.switch');
  assert.equal(await improving.getAttribute('aria-checked'), 'true');

  // The self-test button says so while it runs and toasts the score.
  await page.click('button:text("Run self-test now")');
  await page.waitForSelector('button:text("Testing…")[disabled]');
  release();
  await page.waitForFunction(() => (document.querySelector('#toast') || {}).textContent === 'Scored 7/8');
  await page.click('button:text("Reflect on mistakes now")');
  await page.waitForFunction(() => (document.querySelector('#toast') || {}).textContent === 'brain not loaded');

  await improving.click();
  await H.waitUntil(() => fs.existsSync(path.join(home, 'growth.json')) &&
    JSON.parse(fs.readFileSync(path.join(home, 'growth.json'), 'utf8')).auto_improve === false);
  await page.locator('.set-row', { has: page.locator('.set-title:text-is("Auto-fix preview bugs")') }).locator('.switch').click();
  await H.waitUntil(() => readSettings(home).auto_fix === false);
  await page.fill('#lesson-new', 'Always test the script before sending it');
  await page.press('#lesson-new', 'Enter');
  await page.waitForSelector('.lesson');
  assert.equal(await page.textContent('.lesson-text'), 'Always test the script before sending ityou');
  assert.equal(await page.inputValue('#lesson-new'), '');
  await page.click('.lesson button:text("Remove")');
  await page.waitForSelector('.growth > p.set-sub:text("None yet — they appear as Tavrin learns.")');
  assert.deepEqual(posts.map((p) => p.action), ['selftest', 'reflect', 'toggle', 'add_lesson', 'delete_lesson']);
  assert.equal(await page.getAttribute('a:text("Export training data")', 'download'), 'tavrin-train.jsonl');
});

test('Self-improvement with runs and lessons shows the newest run, 12 bars and text-only lessons', async (t) => {
  const tests = Array.from({ length: 15 }, (_, i) => ({ time: 1700000000 + i, model: 'Tavrin Core', score: i % 9, total: 8, detail: {} }));
  const failures = Array.from({ length: 42 }, (_, i) => ({ time: 1700000000 + i, tool: 'run_command', input: '{}', error: 'error: no' }));
  const lessons = [
    { id: 'aaaaaaaaaaaaaaa1', text: 'Use task.wait, never wait()', source: 'reflection', created: 1, uses: 0 },
    { id: 'aaaaaaaaaaaaaaa2', text: EVIL, source: 'you', created: 2, uses: 0 },
  ];
  const { page, home } = await open(t, {
    files: {
      'growth.json': JSON.stringify({ auto_improve: false, tests, reflections: 5 }, null, 2),
      'failures.json': JSON.stringify(failures, null, 2),
      'lessons.json': JSON.stringify(lessons, null, 2),
    },
  });
  await page.evaluate(() => openSettings('growth'));
  await page.waitForSelector('.lesson');
  const dd = await page.$$eval('.growth dd', (els) => els.map((e) => e.textContent));
  assert.match(dd[0], /^5\/8 on Tavrin Core · /);
  assert.deepEqual([dd[2], dd[3]], ['42', '5']);
  assert.equal(await page.locator('.trend-bar').count(), 12);
  assert.equal(await page.getAttribute('.trend-bar >> nth=11', 'title'), '5/8');
  assert.equal(await page.getAttribute('.set-row:has-text("Keep improving") .switch', 'aria-checked'), 'false');
  // Newest first, as text.
  assert.deepEqual(await page.$$eval('.lesson-text', (els) => els.map((e) => e.firstChild.textContent)), [EVIL, 'Use task.wait, never wait()']);
  assert.equal(await page.$$eval('.set-growth img, .set-growth script', (els) => els.length), 0);
  await H.screenshot(page, 'settings-growth');
  await page.locator('.lesson >> nth=1').locator('button:text("Remove")').click();
  await page.waitForFunction(() => document.querySelectorAll('.lesson').length === 1);
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(home, 'lessons.json'), 'utf8')).map((l) => l.id), ['aaaaaaaaaaaaaaa2']);
});

// A program whose setup is done and whose engine is the scripted model server started as a child.
async function engineHome(t, settings = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-model-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const model = path.join(dir, 'model.gguf');
  fs.writeFileSync(model, 'GGUF');
  const env = { TAVRIN_ENGINE_BIN: path.join(H.buildDir, 'tests', 'fake_engine'), TAVRIN_MODEL_PATH: model };
  const opened = await open(t, { settings: { model_id: 'core', auto_tune: false, ...settings }, env });
  // The engine may be ready before the page's event stream connects: read the state until it is.
  await H.waitUntil(() => opened.page.evaluate(async () => {
    S.state = await api('/api/state');
    return S.state.engine.status === 'ready';
  }), 60000);
  return opened;
}

test('a context size change restarts the engine; the theme does not', async (t) => {
  const { page, home } = await engineHome(t);
  await page.evaluate(() => {
    window.engineSeen = [];
    new EventSource('/api/events').onmessage = (m) => {
      const e = JSON.parse(m.data);
      if (e.kind === 'engine' && window.engineSeen.at(-1) !== e.data.status) window.engineSeen.push(e.data.status);
    };
  });
  const restarts = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api/engine/restart')) restarts.push(r.method());
  });
  await page.evaluate(() => openSettings('brain'));
  const select = page.locator('select[aria-label="Context size"]');
  assert.deepEqual(await select.locator('option').allTextContents(), ['Auto (fit to memory)', '16K', '32K', '64K', '128K', '256K']);
  await select.selectOption({ label: '32K' });
  await page.waitForFunction(() => (document.querySelector('#toast') || {}).textContent === 'Restarting the engine to apply that…');
  await H.waitUntil(() => restarts.length === 1);
  assert.deepEqual(restarts, ['POST']);
  assert.equal(readSettings(home).context_size, 32768);
  await page.waitForFunction(() => window.engineSeen.includes('loading') && window.engineSeen.at(-1) === 'ready', null, { timeout: 60000 });
  const seen = await page.evaluate(() => window.engineSeen);
  assert.ok(seen.indexOf('loading') < seen.lastIndexOf('ready'), seen.join(' → '));

  await page.evaluate(() => {
    document.querySelector('#toast').textContent = '';
    openSettings('behaviour');
  });
  const saved = page.waitForResponse((r) => r.url().endsWith('/api/settings'));
  await page.selectOption('.set-behaviour select', 'light');
  assert.equal((await (await saved).json()).restart_needed, false);
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
  assert.equal(await toastText(page), '');
  assert.equal(restarts.length, 1);
});

// A sparse model file of the catalog size, so the program counts the model as downloaded.
function fakeDownload(home, file, size) {
  fs.mkdirSync(path.join(home, 'models'), { recursive: true });
  const fd = fs.openSync(path.join(home, 'models', file), 'w');
  fs.ftruncateSync(fd, size);
  fs.closeSync(fd);
}

test('Models: editions, engine facts, the model list, rows, adapters and the engine log', async (t) => {
  const { page, home } = await open(t, {
    settings: { model_id: 'core', adapters: ['b.gguf'], auto_tune: false },
    patch: (s) => ({ ...s, engine: { ...s.engine, status: 'error', message: 'no <b>model</b>', variant: 'cuda12', build: 'b6000', n_ctx: 0, offload: '' } }),
    prepare: async (page) => {
      await page.route(/\/api\/cloud\/me$/, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"url":"","me":null}' }));
    },
  });
  fakeDownload(home, 'Qwen3.5-2B-UD-Q4_K_XL.gguf', 1339752704);
  fs.mkdirSync(path.join(home, 'adapters'), { recursive: true });
  for (const name of ['<img src=x onerror=alert(1)>.gguf', 'b.gguf', 'notes.txt']) fs.writeFileSync(path.join(home, 'adapters', name), 'x');
  await page.evaluate(async () => {
    S.state = await api('/api/state');
    openSettings();
  });
  await page.waitForSelector('.model-entry');
  const headings = await page.$$eval('.set-body > h2', (els) => els.map((e) => e.textContent));
  assert.deepEqual(headings.slice(0, 2), ['Tavrin models', 'Brain']);
  // Edition cards: the ones that are not legacy, one pressed; legacy ones folded away.
  const st = await page.evaluate(() => S.state);
  const shown = st.editions.filter((e) => !e.legacy);
  assert.equal(await page.locator('.set-body > .ed-cards .ed-card').count(), shown.length);
  assert.equal(await page.locator('.ed-card[aria-pressed="true"]').count(), 1);
  if (st.editions.some((e) => e.legacy)) assert.equal(await page.isVisible('.set-more .ed-card'), false);

  const facts = await page.$$eval('.set-body > dl dt, .set-body > dl dd', (els) => els.map((e) => e.textContent));
  assert.ok(facts.includes('error — no <b>model</b>'), facts.join(' | '));
  assert.ok(facts.includes('Tavrin Engine b6000 · CUDA 12'), facts.join(' | '));

  // The model list: active, downloaded, not downloaded.
  const entry = (id) => page.locator(`.model-entry[data-id="${id}"]`);
  assert.match(await entry('core').textContent(), /Active/);
  assert.equal(await entry('core').locator('.radio').getAttribute('aria-checked'), 'true');
  assert.equal(await entry('mini').locator('button').first().textContent(), 'Switch to this');
  assert.match(await entry('max').locator('button').first().textContent(), /^Download [\d.]+ GB and switch$/);
  assert.equal(await entry('max').locator('button:text("Delete download")').count(), 0);
  for (const m of st.catalog) {
    const side = await entry(m.id).locator('.model-entry-side .tag').textContent();
    assert.ok(['Best for this PC', 'Fast', 'Good speed', 'Slow here', 'Too big'].includes(side), m.id + ': ' + side);
  }

  // Adapters: only .gguf files, names as text, the switch on for the saved one.
  assert.equal(await page.textContent('.set-row:has-text("Tavrin LoRA adapters") .set-sub'), 'Fine-tuned adapters found — enable to load them on top of the brain.');
  const adapters = await page.$$eval('.set-adapter .set-title', (els) => els.map((e) => e.textContent));
  assert.deepEqual(adapters, ['<img src=x onerror=alert(1)>.gguf', 'b.gguf']);
  assert.equal(await page.locator('.set-body img').count(), 0);
  await page.locator('.set-adapter >> nth=0').locator('.switch').click();
  await H.waitUntil(() => JSON.stringify(readSettings(home).adapters) === JSON.stringify(['b.gguf', '<img src=x onerror=alert(1)>.gguf']));

  const vision = page.locator('.set-row:has-text("Vision") .switch');
  const visionWas = (await vision.getAttribute('aria-checked')) === 'true';
  await vision.click();
  await H.waitUntil(() => readSettings(home).vision === !visionWas);
  await page.selectOption('select[aria-label="Free GPU memory when idle"]', '30');
  await H.waitUntil(() => readSettings(home).idle_unload_min === 30);
  // Only the builds this system can get are offered.
  assert.deepEqual(await page.$$eval('select[aria-label="Engine"] option', (os) => os.map((o) => [o.value, o.textContent])),
    [['auto', 'Auto'], ['vulkan', 'Vulkan (any GPU)'], ['cpu', 'CPU only']]);
  assert.equal(await page.locator('.set-row', { has: page.locator('select[aria-label="Engine"]') }).locator('.set-sub').textContent(),
    "Auto picks Vulkan for a graphics card, CPU otherwise. Auto-tune also tries a laptop's built-in GPU.");
  await page.selectOption('select[aria-label="Engine"]', 'vulkan');
  await H.waitUntil(() => readSettings(home).engine_variant === 'vulkan');
  assert.equal(await page.textContent('.set-row:has-text("Auto-tune for this PC") button.btn'), 'Re-tune now');
  assert.equal(await page.getAttribute('.set-row:has-text("Auto-tune for this PC") .switch', 'aria-checked'), 'false');
  await page.evaluate(() => (document.querySelector('#set-pane').scrollTop = 0));
  await H.screenshot(page, 'settings-models');
  await page.evaluate(() => document.getElementById('zedur').scrollIntoView());
  await H.screenshot(page, 'settings-models-zedur');

  // The engine log: text only, however long; an empty log says so.
  const log = '<script>window.pwned=1</script>\n' + 'line\n'.repeat(40000);
  await page.route(/\/api\/logs$/, (route) => route.fulfill({ status: 200, contentType: 'text/plain', body: log }));
  await page.click('button:text("Show engine log")');
  await page.waitForSelector('pre.engine-log');
  assert.equal(await page.textContent('pre.engine-log'), log);
  assert.ok(await page.$eval('pre.engine-log', (e) => e.clientHeight <= 320));
  await page.unroute(/\/api\/logs$/);
  await page.route(/\/api\/logs$/, (route) => route.fulfill({ status: 200, contentType: 'text/plain', body: '' }));
  await page.click('button:text("Show engine log")');
  await page.waitForFunction(() => document.querySelector('pre.engine-log').textContent === '(no engine output yet)');
  assert.equal(await page.locator('pre.engine-log').count(), 1);
  assert.equal(await page.evaluate(() => window.pwned), undefined);

  // Delete download asks first, then the entry offers the download instead.
  page.once('dialog', (d) => d.accept());
  await entry('mini').locator('button:text("Delete download")').click();
  await page.waitForFunction(() => /^Download /.test(document.querySelector('.model-entry[data-id="mini"] button').textContent));
  assert.equal(fs.existsSync(path.join(home, 'models', 'Qwen3.5-2B-UD-Q4_K_XL.gguf')), false);
});

test('Models with no adapter files asks for one and lists none', async (t) => {
  const { page } = await open(t);
  await page.evaluate(() => openSettings('models'));
  await page.waitForSelector('.model-entry');
  assert.equal(await page.textContent('.set-row:has-text("Tavrin LoRA adapters") .set-sub'), 'Drop a .gguf LoRA trained for the active brain into the adapters folder.');
  assert.equal(await page.locator('.set-adapter').count(), 0);
});

function cloudMe(answer) {
  return async (page) => {
    await page.route(/\/api\/cloud\/me$/, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) }));
  };
}

test('the own-cloud pane: not connected, offline, and an account', async (t) => {
  const notConnected = await open(t, { prepare: cloudMe({ url: '', me: null }) });
  await notConnected.page.evaluate(() => openSettings('brain'));
  await notConnected.page.waitForSelector('#cloud-url');
  assert.match(await notConnected.page.textContent('.own-cloud-body > p'), /^Tavrin Cloud isn't connected in this copy yet/);
  await notConnected.page.fill('#cloud-url', '  http://127.0.0.1:9/  ');
  await notConnected.page.click('.own-cloud button:text("Connect")');
  await H.waitUntil(() => readSettings(notConnected.home).cloud_url === 'http://127.0.0.1:9/');
  await notConnected.page.waitForFunction(() => (document.querySelector('#toast') || {}).textContent === 'Connected to Tavrin Cloud');

  const offline = await open(t, { prepare: cloudMe({ url: 'http://127.0.0.1:9', me: { offline: true } }) });
  await offline.page.evaluate(() => openSettings('brain'));
  await offline.page.waitForFunction(() => /Offline right now/.test(document.querySelector('.own-cloud').textContent));
  assert.equal(await offline.page.locator('.own-cloud .set-row').count(), 0);

  const account = await open(t, {
    prepare: async (page) => {
      await cloudMe({ url: 'http://127.0.0.1:9', me: { trees: 1234, eco_mine: 7, eco_name: '<b>Ada</b>' } })(page);
      await page.route(/\/api\/cloud\/eco-name$/, (route) => {
        const name = JSON.parse(route.request().postData()).name;
        if (name === 'fail') return route.fulfill({ status: 502, contentType: 'application/json', body: '{"error":"Couldn\'t reach Tavrin Cloud"}' });
        return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ name }) });
      });
    },
  });
  const page = account.page;
  await page.evaluate(() => openSettings('brain'));
  await page.waitForSelector('#eco-name');
  assert.match(await page.textContent('.set-row:has-text("Tavrin VodOrad") .set-sub'), / Tavrin users have helped plant 1234 trees this month\.$/);
  assert.match(await page.textContent('.set-row:has-text("Tree leaderboard") .set-sub'), /^You've given 7 VodOrad answers\./);
  assert.equal(await page.inputValue('#eco-name'), '<b>Ada</b>');
  assert.equal(await page.getAttribute('#eco-name', 'maxlength'), '24');
  await page.fill('#eco-name', '  Grace ');
  await page.click('.set-row:has-text("Tree leaderboard") button');
  await page.waitForFunction(() => (document.querySelector('#toast') || {}).textContent === "You're on the board as Grace");
  await page.fill('#eco-name', '');
  await page.click('.set-row:has-text("Tree leaderboard") button');
  await page.waitForFunction(() => (document.querySelector('#toast') || {}).textContent === "You're off the board");
  await page.fill('#eco-name', 'fail');
  await page.click('.set-row:has-text("Tree leaderboard") button');
  await page.waitForFunction(() => (document.querySelector('#toast') || {}).textContent === "Couldn't reach Tavrin Cloud");
  await page.locator('.set-row:has-text("Tavrin VodOrad") .switch').click();
  await H.waitUntil(() => readSettings(account.home).tree_mode === true);
});

test('Zedur: the boost choice, own keys, and the way in from the offer', async (t) => {
  const { page, home } = await open(t, {
    settings: { cloud_boost: '', cloud_keys: { groq: 'gsk-secret' } },
    prepare: cloudMe({ url: '', me: null }),
  });
  await page.evaluate(() => openSettings('models'));
  await page.waitForSelector('#zedur');
  assert.equal(await page.textContent('#zedur'), '⚡ Zedur (Tavrin Cloud)');
  const sel = page.locator('#boost-select');
  assert.deepEqual(await sel.locator('option').allTextContents(), ['Every message (fastest)', 'Hard questions only', 'Never (fully offline)']);
  assert.equal(await sel.inputValue(), 'hard');
  // Own keys: folded away; the saved one reads as connected and never reaches the page.
  const keys = page.locator('details:has(summary:text("Advanced: use your own keys"))');
  assert.equal(await keys.getAttribute('open'), null);
  await keys.locator('summary').click();
  const groq = keys.locator('.set-row:has-text("Groq")');
  assert.match(await groq.locator('.set-sub').textContent(), /^✓ Connected/);
  assert.equal(await groq.locator('input').getAttribute('placeholder'), 'Key saved — paste a new one to replace');
  assert.equal(await page.evaluate(() => JSON.stringify(S.state.settings).includes('gsk-secret')), false);
  const link = groq.locator('a:text("Get free key")');
  assert.match(await link.getAttribute('href'), /^https:\/\//);
  assert.equal(await link.getAttribute('target'), '_blank');

  // Came from the offer: a new key also turns Zedur on for every message.
  await page.evaluate(() => {
    closeSettings();
    S.turboSetup = true;
    openSettings('models');
  });
  await page.waitForFunction(() => {
    const z = document.getElementById('zedur');
    const pane = document.getElementById('set-pane');
    if (!z || pane.scrollTop === 0) return false;
    const a = z.getBoundingClientRect();
    const b = pane.getBoundingClientRect();
    return a.top >= b.top && a.bottom <= b.bottom;
  });
  await page.locator('details:has(summary:text("Advanced: use your own keys")) summary').click();
  const mistral = page.locator('.set-row:has-text("Mistral")');
  await mistral.locator('input').fill('  mk-123  ');
  await mistral.locator('input').press('Enter');
  await page.waitForFunction(() => (document.querySelector('#toast') || {}).textContent === 'Mistral key saved — Zedur is on');
  const s = readSettings(home);
  assert.deepEqual([s.cloud_keys.mistral, s.cloud_keys.groq, s.cloud_boost], ['mk-123', 'gsk-secret', 'always']);
  await page.locator('details:has(summary:text("Advanced: use your own keys")) summary').click();
  await page.locator('.set-row:has-text("Groq") button:text("Remove")').click();
  await page.waitForFunction(() => (document.querySelector('#toast') || {}).textContent === 'Groq key removed');
  await H.waitUntil(() => !readSettings(home).cloud_keys.groq);
  assert.equal(readSettings(home).cloud_keys.mistral, 'mk-123');
  await page.selectOption('#boost-select', 'off');
  await H.waitUntil(() => readSettings(home).cloud_boost === 'off');
});
