// Settings › Connections: its texts and pure helpers under Node, and the pane mounted in a plain
// container in headless Chromium against the real program running the scripted MCP server.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as X from '../pure/connections.js';
import H from './harness.js';

test('the pane says what the connections are', () => {
  assert.equal(X.TEXT.heading, 'Connections');
  assert.equal(X.TEXT.intro, 'Apps Tavrin can operate, like Roblox Studio and Blender. Everything runs on this PC.');
  assert.equal(X.TEXT.importTitle, 'Use connectors from other apps');
  assert.equal(X.TEXT.importSub, 'Already set up connectors in another AI app on this PC? Tavrin can use them too.');
  assert.equal(X.TEXT.none, "No connectors found yet. For Roblox Studio, install Roblox's Studio connector, or add one below.");
  assert.equal(X.TEXT.ownLabel, "Tavrin's own connectors");
  assert.equal(X.TEXT.save, 'Save connectors');
  assert.equal(X.TEXT.reload, 'Reconnect all');
  assert.equal(X.TEXT.saved, 'Saved — connecting…');
  assert.equal(X.TEXT.reconnecting, 'Reconnecting…');
});

test('status dots, sources, tool lines and the switch map', () => {
  for (const [status, want] of [['ready', 'conn-dot ready'], ['starting', 'conn-dot loading'], ['error', 'conn-dot error'], ['off', 'conn-dot'], ['', 'conn-dot'], [undefined, 'conn-dot']]) {
    assert.equal(X.dotClass(status), want, String(status));
  }
  assert.equal(X.sourceLabel('tavrin'), 'added in Tavrin');
  assert.equal(X.sourceLabel('claude'), 'from another app');
  assert.equal(X.toolLine(['read', 'write', 'list']), 'read  write  list');
  assert.equal(X.toolLine([]), '');
  assert.equal(X.toolLine(null), '');
  assert.equal(X.isOn({}, 'a'), true);
  assert.equal(X.isOn({ a: true }, 'a'), false);
  assert.equal(X.isOn({ a: false }, 'a'), true);
  assert.equal(X.isOn({ toString: true }, 'constructor'), true);
  const before = { a: true, b: true };
  assert.deepEqual(X.disabledAfter(before, 'a', true), { b: true });
  assert.deepEqual(X.disabledAfter(before, 'c', false), { a: true, b: true, c: true });
  assert.deepEqual(before, { a: true, b: true });
  assert.deepEqual(X.disabledAfter(undefined, 'x', false), { x: true });
});

const browser = H.useBrowser();

const EVIL = '<img src=x onerror=alert(1)>';

test('the pane shows each server, switches it, saves the file and reconnects', async (t) => {
  const fakeMcp = path.join(H.buildDir, 'tests', 'fake_mcp');
  const config = {
    mcpServers: {
      fake: { command: fakeMcp },
      [EVIL]: { command: '/nonexistent/<script>window.pwned=1</script>' },
    },
  };
  const { page, home } = await H.openPage(t, browser, {
    files: { 'mcp.json': JSON.stringify(config, null, 2) },
    env: { XDG_CONFIG_HOME: '/nonexistent-config-home' },
  });
  await page.evaluate(() => {
    const host = document.createElement('div');
    host.id = 'conn-host';
    host.style.cssText = 'position:fixed;inset:0;overflow:auto;padding:24px;background:var(--bg, #0b0e24);z-index:50';
    document.body.appendChild(host);
    renderConnections(host);
  });
  // The state read at load may predate the start; the `mcp` events bring the card to ready.
  await page.waitForSelector('.conn-card[data-name="fake"] .conn-dot.ready', { timeout: 20000 });
  await page.waitForSelector('.conn-card .conn-error');
  const card = page.locator('.conn-card[data-name="fake"]');
  assert.match(await card.textContent(), /added in Tavrin/);
  assert.equal(await card.locator('.conn-tools').textContent(), 'p1t0  p1t1');
  assert.equal(await page.textContent('.conn-pane h2'), 'Connections');
  await page.waitForFunction(() => document.querySelector('#conn-json').value.includes('mcpServers'));
  assert.equal(await page.getAttribute('#conn-json', 'spellcheck'), 'false');

  // The odd server's name and error are text.
  const names = await page.$$eval('.conn-name', (els) => els.map((e) => e.textContent));
  assert.deepEqual(names, [EVIL, 'fake']);
  assert.match(await page.textContent('.conn-card .conn-error'), /<script>window\.pwned=1<\/script>/);
  assert.equal(await page.$$eval('.conn-pane img, .conn-pane script', (els) => els.length), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  await H.screenshot(page, 'connections');

  // Switched off: disabled_mcp is saved, and the `mcp` event turns the dot plain. The save's
  // answer is held back so that the event's redraw comes first, as on a loaded machine.
  await page.route('**/api/settings', async (route) => {
    const answer = await route.fetch();
    await new Promise((r) => setTimeout(r, 1500));
    await route.fulfill({ response: answer });
  });
  const saved = page.waitForRequest((r) => r.url().endsWith('/api/settings') && r.method() === 'POST');
  await card.locator('.switch').click();
  assert.deepEqual(JSON.parse((await saved).postData()), { disabled_mcp: { fake: true } });
  await page.waitForSelector('.conn-card[data-name="fake"] .conn-dot:not(.ready):not(.loading):not(.error)');
  await H.waitUntil(() => JSON.parse(fs.readFileSync(path.join(home, 'settings.json'), 'utf8')).disabled_mcp.fake === true);
  await page.waitForSelector('.conn-card[data-name="fake"] .switch[aria-checked="false"]');
  await page.unroute('**/api/settings');
  await H.screenshot(page, 'connections-off');

  // A broken text is refused and the file stays.
  await page.fill('#conn-json', '{');
  await page.click('.conn-save');
  await page.waitForFunction(() => /^invalid JSON: /.test((document.querySelector('#toast') || {}).textContent));
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(home, 'mcp.json'), 'utf8')), config);
  // An `mcp` event does not take the text being edited away.
  await card.locator('.switch').click();
  await page.waitForSelector('.conn-card[data-name="fake"] .conn-dot.ready', { timeout: 20000 });
  assert.equal(await page.inputValue('#conn-json'), '{');

  await page.click('.conn-reload');
  await page.waitForFunction(() => (document.querySelector('#toast') || {}).textContent === 'Reconnecting…');
  await page.waitForSelector('.conn-card[data-name="fake"] .conn-dot.ready', { timeout: 20000 });

  const good = JSON.stringify({ mcpServers: { fake: { command: fakeMcp } } });
  await page.fill('#conn-json', good);
  await page.click('.conn-save');
  await page.waitForFunction(() => (document.querySelector('#toast') || {}).textContent === 'Saved — connecting…');
  await page.waitForFunction(() => document.querySelectorAll('.conn-card').length === 1);
  assert.equal(fs.readFileSync(path.join(home, 'mcp.json'), 'utf8'), good);
});

test('with no servers the pane says how to add one', async (t) => {
  const { page } = await H.openPage(t, browser, { env: { XDG_CONFIG_HOME: '/nonexistent-config-home' } });
  await page.evaluate(() => {
    const host = document.createElement('div');
    document.body.appendChild(host);
    renderConnections(host);
  });
  assert.equal(await page.textContent('.conn-empty'), X.TEXT.none);
  assert.equal(await page.getAttribute('.conn-import .switch', 'aria-checked'), 'true');
});
