// Instagram sign-in in headless Chromium against the real program: the login window the app page
// opens goes through the Meta fake's login dialog and relay to /oauth.html, which connects the
// account, hides the token from the address and closes itself; a replayed return and an error
// return are refused, the error shown as text.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');

const browser = H.useBrowser();
const HOSTILE = '<img src=x onerror=alert(1)>';

test('the login window connects the account and closes', async (t) => {
  const meta = await H.startFakeMeta();
  t.after(() => meta.stop());
  const { page, home, server } = await H.openApp(t, browser, { env: meta.env });
  const api = (p, init) => fetch(server.url.replace(/\/$/, '') + p, init);

  let res = await api('/api/social/config', {
    method: 'POST',
    body: JSON.stringify({ app_id: ' 123 ', relay: meta.url + '/relay//' }),
  });
  assert.equal(res.status, 204);

  // The Instagram box's way: connect, then window.open of the answer's url.
  const popupP = page.waitForEvent('popup');
  const url = await page.evaluate(async () => {
    const r = await fetch('/api/social/connect', { method: 'POST' });
    const j = await r.json();
    window.open(j.url, 'tavrin-connect', 'width=520,height=720');
    return j.url;
  });
  assert.match(url, /client_id=123&redirect_uri=.*%2Frelay%2Ffb-callback&response_type=code&scope=/);
  assert.match(url, new RegExp('state=[0-9a-f]{24}\\.' + server.port + '$'));
  const popup = await popupP;
  const closed = new Promise((r) => popup.on('close', r));
  await popup.waitForFunction(() => document.body.innerText.includes('Connected ✓'), null, { timeout: 30000 });
  // One look, as the window closes itself soon. The words went up once the token's answer came, by
  // the page's own clock: on a busy machine the test may see them well after that.
  const { text, hash, shown } = await popup.evaluate(() => {
    const token = performance.getEntriesByType('resource').find((e) => e.name.endsWith('/api/social/token'));
    return { text: document.body.innerText, hash: location.hash, shown: token && performance.timeOrigin + token.responseEnd };
  });
  assert.match(text, /@shop — you can close this window\./);
  assert.equal(hash, '');
  assert.equal(typeof shown, 'number');
  // Drawing it may outlast the window on a busy machine.
  await H.screenshot(popup, 'oauth-connected').catch((e) => {
    if (!popup.isClosed()) throw e;
  });
  await closed;
  assert.ok(Date.now() - shown >= 2000, 'closed after about 2.5 s');

  const file = path.join(home, 'social.json');
  assert.equal((fs.statSync(file).mode & 0o777).toString(8), '600');
  assert.match(fs.readFileSync(file, 'utf8'), /PAGE-TOKEN/);
  for (const p of ['/api/social', '/api/videos']) {
    const body = await (await api(p)).text();
    assert.equal(body.includes('PAGE-TOKEN'), false, p);
  }

  // The same return again: the login is used up.
  const state = url.slice(url.indexOf('state=') + 6);
  const again = await browser.context.newPage();
  t.after(() => again.close().catch(() => {}));
  await again.goto(server.url.replace(/\/$/, '') + '/oauth.html#access_token=USER-TOKEN&state=' + state);
  await again.waitForFunction(() => document.body.innerText.includes('Not connected'), null, { timeout: 30000 });
  assert.match(await again.evaluate(() => document.body.innerText), /This login link expired — click Connect again\./);

  // An error return shows its text as text.
  const bad = await browser.context.newPage();
  t.after(() => bad.close().catch(() => {}));
  await bad.goto(server.url.replace(/\/$/, '') + '/oauth.html#error=' + encodeURIComponent(HOSTILE) + '&state=x');
  await bad.waitForFunction(() => document.body.innerText.includes('Not connected'), null, { timeout: 30000 });
  assert.equal(await bad.evaluate(() => document.querySelector('img')), null);
  assert.match(await bad.evaluate(() => document.getElementById('line').textContent),
    /^Login was cancelled or failed: <img src=x onerror=alert\(1\)>$/);
  await H.screenshot(bad, 'oauth-failed');
});
