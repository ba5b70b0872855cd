// The project studio in headless Chromium against the real program: the projects list, the
// preview frame's isolation and its problems turned into fix requests, the code pane, the Publish
// dialog (with a Netlify fake, a fake tunnel tool and a local-network interface) and the file
// cards of a turn. Run as root, the file runs in a network namespace of its own: only loopback,
// until the test adds "lan0"; elsewhere the local-network case is left out.
'use strict';

const { spawnSync, execFileSync } = require('node:child_process');

const netnsWorks = () => spawnSync('unshare', ['-n', 'ip', 'link', 'set', 'lo', 'up'], { stdio: 'ignore' }).status === 0;
if (!process.env.TAVRIN_STUDIO_NETNS && process.getuid && process.getuid() === 0 && netnsWorks()) {
  const inner = spawnSync('unshare', ['-n', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"', process.execPath,
    ...process.execArgv.filter((a) => a.startsWith('--test-name-pattern')), __filename],
    { stdio: 'inherit', env: { ...process.env, TAVRIN_STUDIO_NETNS: '1' } });
  if (!inner.error && inner.status !== null) process.exit(inner.status);
}

const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const test = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');

const browser = H.useBrowser();
const inNetns = process.env.TAVRIN_STUDIO_NETNS === '1';
const HOSTILE = '<img src=x onerror=alert(1)>';

// A PNG of w × h pixels in a colour gradient.
function png(w, h) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const head = Buffer.alloc(13);
  head.writeUInt32BE(w, 0);
  head.writeUInt32BE(h, 4);
  head[8] = 8;
  head[9] = 2;
  const rows = [];
  for (let y = 0; y < h; y++) {
    const row = Buffer.alloc(1 + w * 3);
    for (let x = 0; x < w; x++) row.set([110 + (x * 140) / w, 80 + (y * 150) / h, 230 - (x * 60) / w], 1 + x * 3);
    rows.push(row);
  }
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', head),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
}

// Writes `files` (path under the workspace -> text or bytes) into `ws`.
function writeFiles(ws, files) {
  for (const [rel, body] of Object.entries(files)) {
    const file = path.join(ws, rel);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, body);
  }
}

// The app on a workspace of its own holding `files`; `script` starts the fake model for it.
async function studioPage(t, { files = {}, settings = {}, env = {}, script, chats = [] } = {}) {
  const ws = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-ws-'));
  t.after(() => fs.rmSync(ws, { recursive: true, force: true }));
  writeFiles(ws, files);
  if (script) {
    const fake = await H.startFakeEngine(script);
    t.after(() => fake.stop());
    env = { ...env, TAVRIN_ENGINE_URL: fake.url };
  }
  const opened = await H.openApp(t, browser, { settings: { workspace: ws, think_mode: 'fast', ...settings }, env, chats });
  return { ...opened, ws };
}

// The preview frame shown now, loaded (its address read again while a refresh replaces it).
async function preview(page) {
  await page.waitForSelector('#studio .st-frame');
  let src = '';
  let frame = null;
  await H.waitUntil(async () => {
    src = await page.$eval('#studio .st-frame', (f) => f.src);
    return (frame = page.frames().find((f) => f.url() === src));
  }).catch((e) => {
    throw new Error(e.message + ' ' + src + ' / ' + page.frames().map((f) => f.url()).join(' , '));
  });
  await frame.waitForLoadState('load');
  return frame;
}

// The text of `selector` in the preview; a frame replaced meanwhile (a refresh) is read again.
async function previewText(page, selector) {
  for (;;) {
    const frame = await preview(page);
    try {
      return await frame.textContent(selector);
    } catch (e) {
      if (!/detached/i.test(e.message)) throw e;
    }
  }
}

// Counts the ends of the wait after preview problems (whether or not a fix starts).
async function countFixChecks(page) {
  await page.evaluate(() => {
    window.fixChecks = 0;
    const later = window.setTimeout;
    window.setTimeout = (fn, ...rest) => later(fn && fn.name === 'autoFix' ? () => {
      window.fixChecks++;
      fn();
    } : fn, ...rest);
  });
}

async function fixChecked(page, n) {
  await page.waitForFunction((k) => window.fixChecks === k, n, { timeout: 15000 });
}

// The owner's messages in the thread that ask for a fix.
function fixRequests(page) {
  return page.$$eval('.msg.user .bubble', (els) => els.map((e) => e.textContent).filter((s) => s.startsWith('The preview of Projects/')));
}

async function problemText(page) {
  return page.$eval('#studio .st-err-text', (e) => e.textContent);
}

// Presses ⟳ (once the answer ended, unless `busy`) and gives the new preview frame.
async function refreshPreview(page, { busy = false } = {}) {
  const before = await page.$eval('#studio .st-frame', (f) => f.src);
  if (!busy) await page.waitForFunction(() => !answering());
  await page.click('#studio .st-reload');
  await page.waitForFunction((b) => document.querySelector('#studio .st-frame').src !== b, before);
  return preview(page);
}

const NOISY = `<!doctype html><meta charset="utf-8"><title>Noisy</title>
<img src="missing.png" alt=""><img src="http://203.0.113.9/x.png" alt="">
<script>
for (let i = 0; i < 10000; i++) console.error('e' + (i % 3));
Promise.reject(new Error('nope'));
alert('hello');
let n = 0;
const loop = setInterval(() => {
  n++;
  if (n >= 40) clearInterval(loop);
  throw new Error('loop ' + n);
}, 5);
</script>`;

test('the preview runs isolated, and its problems become at most three fixes a project', async (t) => {
  const { page } = await studioPage(t, {
    files: {
      'Projects/demo/index.html': '<!doctype html><title>Demo</title><h1>Demo</h1>',
      'Projects/noisy/index.html': NOISY,
    },
    script: { replies: [
      { match: { user_contains: 'slow' }, frames: [{ content: 'Thinking it over' }, { hang: true }] },
      { repeat: true, frames: [{ content: 'Fixed.' }, { finish: 'stop' }] },
    ] },
  });
  // The noisy preview's own errors reach Playwright too: only the others count as the app's.
  const appErrors = [];
  page.removeAllListeners('pageerror');
  page.on('pageerror', (e) => {
    if (!/^(nope|loop \d+)$/.test(e.message)) appErrors.push(String(e));
  });
  t.after(() => assert.deepEqual(appErrors, []));
  await page.click('.side-btn:text-is("Projects")');
  await page.click('#studio .st-row:has-text("demo")');
  let frame = await preview(page);

  // Isolation: no same-origin rights, so neither the app's routes nor its page are reachable.
  assert.equal(await page.$eval('#studio .st-frame', (f) => f.getAttribute('sandbox')), 'allow-scripts allow-forms allow-modals allow-popups');
  // The frame's origin is opaque ("null"), which the local-only guard refuses.
  assert.equal(await frame.evaluate(() => self.origin), 'null');
  assert.match(await frame.evaluate(() => fetch('/api/state').then((r) => (r.ok ? 'read' : 'refused ' + r.status), () => 'failed')), /^(failed|refused 403)$/);
  assert.equal(await frame.evaluate(() => {
    try {
      return parent.document ? 'read' : 'none';
    } catch (e) {
      return 'threw';
    }
  }), 'threw');

  // Forged reports from the app page and from a window the preview opened are not taken.
  await countFixChecks(page);
  await page.evaluate(() => window.postMessage({ tavrin: 'preview-error', message: 'forged by the app' }, '*'));
  const [popup] = await Promise.all([page.waitForEvent('popup'), frame.evaluate(() => void window.open('about:blank'))]);
  await popup.evaluate(() => window.opener.parent.postMessage({ tavrin: 'preview-error', message: 'forged by a popup' }, '*'));
  await popup.close();
  await frame.evaluate(() => console.error('a', 'b'));
  await page.waitForSelector('#studio .st-err-text');
  assert.equal(await problemText(page), '⚠ 1 problem in the preview: a b');
  await fixChecked(page, 1);
  assert.equal(await page.textContent('#toast'), 'Found a bug in the preview — Tavrin is fixing it');
  assert.deepEqual(await fixRequests(page), ['The preview of Projects/demo shows these errors:\n- a b\nPlease fix them.']);
  assert.equal(await page.isHidden('#studio .st-errors'), true);

  // Each load fixes once; the fourth load of the project starts none.
  for (let i = 2; i <= 4; i++) {
    frame = await refreshPreview(page);
    await frame.evaluate((k) => console.error('load', k), i);
    await fixChecked(page, i);
    assert.equal((await fixRequests(page)).length, Math.min(i, 3));
  }
  assert.equal(await problemText(page), '⚠ 1 problem in the preview: load 4');

  // A page that logs 10,000 errors, rejects, fails to load images and throws in a loop: the bar
  // holds six distinct problems and so does the request.
  await page.waitForFunction(() => !answering());
  await page.click('#studio .st-back');
  await page.click('#studio .st-row:has-text("noisy")');
  // (Its 10,000 errors take a busy machine tens of seconds.)
  await page.waitForFunction(() => /^⚠ 6 problems in the preview: e0$/.test(document.querySelector('#studio .st-err-text')?.textContent || ''), null, { timeout: 90000 });
  await fixChecked(page, 5);
  const noisy = (await fixRequests(page))[3].split('\n');
  assert.equal(noisy.length, 8);
  assert.deepEqual(noisy.slice(0, 4), ['The preview of Projects/noisy shows these errors:', '- e0', '- e1', '- e2']);
  assert.equal(noisy[7], 'Please fix them.');
  assert.ok(noisy.includes('- Unhandled promise: nope'), noisy.join('\n'));

  // A reload of the app allows fixes again; none while auto_fix is off or an answer streams.
  await page.waitForFunction(() => !answering());
  await page.reload();
  await page.waitForSelector('.app');
  await page.waitForFunction(() => document.querySelectorAll('.msg.user').length === 4);
  await countFixChecks(page);
  await page.evaluate(() => openStudio('demo', 'preview'));
  frame = await preview(page);
  await frame.evaluate(() => console.error('after reload'));
  await fixChecked(page, 1);
  assert.equal((await fixRequests(page)).length, 5);

  await page.evaluate(() => saveSettings({ auto_fix: false }));
  frame = await refreshPreview(page);
  await frame.evaluate(() => console.error('switched off'));
  await fixChecked(page, 2);
  assert.equal((await fixRequests(page)).length, 5);
  assert.equal(await problemText(page), '⚠ 1 problem in the preview: switched off');

  await page.evaluate(() => saveSettings({ auto_fix: true }));
  await page.fill('#msg', 'think slow');
  await page.press('#msg', 'Enter');
  await page.waitForSelector('.msg.assistant.live');
  frame = await refreshPreview(page, { busy: true });
  await frame.evaluate(() => console.error('while streaming'));
  await fixChecked(page, 3);
  assert.equal((await fixRequests(page)).length, 5);
  assert.equal(await problemText(page), '⚠ 1 problem in the preview: while streaming');
  await page.click('#send');
  await page.waitForFunction(() => !answering(), null, { timeout: 20000 });
});

test('the studio lists projects, previews at two sizes and shows, edits and saves files', async (t) => {
  const { page, ws } = await studioPage(t, { settings: { auto_fix: false } });
  const dark = async (name) => {
    await H.screenshot(page, name + '-dark');
    await page.evaluate(() => (document.documentElement.dataset.theme = 'light'));
    await H.screenshot(page, name + '-light');
    await page.evaluate(() => (document.documentElement.dataset.theme = 'dark'));
  };

  // No projects: the empty state, whose idea fills the composer and sends nothing.
  await page.click('.side-btn:text-is("Projects")');
  await page.waitForSelector('#studio .st-none');
  assert.equal(await page.textContent('#studio .st-none b'), 'No projects yet');
  assert.equal(await page.textContent('#studio .st-none p'), 'Ask Tavrin to build something — a website, a game, a tool — and it appears here with a live preview.');
  await page.click('#studio .st-none button:text-is("Try an idea")');
  assert.match(await page.inputValue('#msg'), /^Build me a website for my Roblox group \S/);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'msg');
  assert.notEqual(await page.$eval('#msg', (e) => e.style.height), '');
  assert.equal(await page.locator('.msg.user').count(), 0);
  await page.fill('#msg', '');

  const now = Math.floor(Date.now() / 1000);
  const demo = 'Projects/demo/';
  writeFiles(ws, {
    [demo + 'index.html']: '<!doctype html><html><head><link rel="stylesheet" href="style.css"></head><body><h1>Moon Bakery</h1><p>Warm bread at dawn.</p></body></html>',
    [demo + 'style.css']: 'body { font-family: sans-serif; background: linear-gradient(#ffe9c7, #ffd1dc); margin: 0; padding: 40px; }\nh1 { color: #6a2c70; font-size: 48px; }\n',
    [demo + 'big.txt']: Buffer.alloc(5 * 1024 * 1024, 'a'),
    [demo + 'blob.bin']: Buffer.from([0, 1, 2, 3, 0, 255, 254, 0]),
    [demo + 'images/logo.png']: png(160, 120),
    [demo + 'gone.txt']: 'soon gone',
    [demo + 'a b #1 %?é.txt']: 'odd name, plain text',
    [demo + HOSTILE + '.txt']: 'hostile name',
    [demo + '.tavrin.json']: JSON.stringify({ netlify_url: 'https://demo.netlify.app' }),
    'Projects/notes/readme.md': '# Notes\n\nNothing to preview here.\n',
    ['Projects/' + HOSTILE + '/x.txt']: 'x',
  });
  const times = { demo: now, notes: now - 3600, [HOSTILE]: now - 7200 };
  for (const [name, at] of Object.entries(times)) {
    const dir = path.join(ws, 'Projects', name);
    const walk = (d) => fs.readdirSync(d, { withFileTypes: true }).forEach((e) => {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else fs.utimesSync(p, at, at);
    });
    walk(dir);
  }

  // The list: newest first, with icon, files, local time and the Netlify mark; names as text.
  await page.click('.top-btn:text-is("Projects")');
  assert.equal(await page.isHidden('#studio'), true);
  await page.click('.top-btn:text-is("Projects")');
  await page.waitForSelector('#studio .st-row');
  const rows = await page.$$eval('#studio .st-row', (els) => els.map((e) => [e.querySelector('.st-row-icon').textContent,
    e.querySelector('b').textContent, e.querySelector('.st-row-meta').textContent]));
  const local = (s) => page.evaluate((x) => new Date(x * 1000).toLocaleString(), s);
  assert.deepEqual(rows, [
    ['🌐', 'demo', '8 files · ' + (await local(now)) + ' · live on Netlify'],
    ['📁', 'notes', '1 file · ' + (await local(now - 3600))],
    ['📁', HOSTILE, '1 file · ' + (await local(now - 7200))],
  ]);
  assert.equal(await page.locator('#studio img').count(), 0);
  const box = await page.$eval('#studio', (e) => e.getBoundingClientRect().width);
  assert.equal(Math.round(box), Math.round(1280 * 0.54));
  await dark('studio-list');

  // A project without an entry page opens on Code, without Preview, the size toggle and ↗.
  await page.click('#studio .st-row:has-text("notes")');
  await page.waitForSelector('#studio .st-code');
  assert.deepEqual(await page.$$eval('#studio .st-tab', (els) => els.map((e) => e.textContent)), ['Code']);
  assert.equal(await page.locator('#studio .st-device, #studio .st-browser').count(), 0);
  await page.waitForSelector('#studio .st-pre');
  assert.match(await page.textContent('#studio .st-pre'), /Nothing to preview here/);

  // The preview at desktop and phone size.
  await page.click('#studio .st-back');
  await page.click('#studio .st-row:has-text("demo")');
  await preview(page);
  assert.match(await page.$eval('#studio .st-frame', (f) => f.getAttribute('src')), /^\/preview\/demo\/index\.html\?t=\d+$/);
  assert.equal(await page.textContent('#studio .st-publish'), '● Live');
  assert.deepEqual(await page.$$eval('#studio .st-head [title]', (els) => els.map((e) => e.title)),
    ['All projects', 'Phone / desktop size', 'Reload', 'Open in your browser', 'Download project (.zip)', 'Close']);
  await dark('studio-preview-desktop');
  await page.click('#studio .st-device');
  assert.equal(await page.textContent('#studio .st-device'), '🖥');
  const sizes = await page.$eval('#studio .st-stage', (s) => {
    const f = s.querySelector('.st-frame').getBoundingClientRect();
    return [f.width, f.height, s.getBoundingClientRect().height];
  });
  assert.deepEqual(sizes.slice(0, 2), [390, Math.min(844, sizes[2] - 24)]);
  await dark('studio-preview-phone');
  await page.click('#studio .st-device');

  // The code pane: sizes, odd and hostile names as text, a binary file, a big file, one gone.
  const firstSrc = await page.$eval('#studio .st-frame', (f) => f.src);
  await page.click('#studio .st-tab:text-is("Code")');
  const list = await page.$$eval('#studio .st-file', (els) => els.map((e) => [e.querySelector('.st-file-path').textContent, e.querySelector('.st-file-size').textContent]));
  assert.deepEqual(list.find(([p]) => p === 'big.txt'), ['big.txt', '5120 KB']);
  assert.deepEqual(list.find(([p]) => p === 'blob.bin'), ['blob.bin', '8 B']);
  assert.ok(list.some(([p]) => p === HOSTILE + '.txt'));
  const open = async (name, expect) => {
    await page.click(`#studio .st-file:has(.st-file-path:text-is(${JSON.stringify(name)}))`);
    await page.waitForFunction(([n, e]) => {
      const v = document.querySelector('#studio .st-viewer');
      return v.querySelector('.st-view-path')?.textContent === n && v.textContent.includes(e);
    }, [name, expect]);
  };
  await open(HOSTILE + '.txt', 'hostile name');
  await open('a b #1 %?é.txt', 'odd name, plain text');
  assert.equal(await page.locator('#studio img').count(), 0);
  await open('blob.bin', "This file isn't text");
  await open('big.txt', 'Showing the first 1024 KB of 5120 KB');
  assert.equal(await page.$eval('#studio .st-pre code', (c) => c.textContent.length), 1024 * 1024);
  assert.equal(await page.isDisabled('#studio .st-viewer button:text-is("Edit")'), true);
  fs.rmSync(path.join(ws, demo, 'gone.txt'));
  await open('gone.txt', '404 page not found');
  await open('style.css', 'font-family');
  await page.waitForSelector('#studio .st-pre code .hljs-attribute, #studio .st-pre code .hljs-selector-tag');
  await dark('studio-code');

  // An image opens in the lightbox; a click closes it.
  await page.click('#studio .st-file:has-text("logo.png")');
  await page.click('#studio .st-image img');
  await page.waitForSelector('.lightbox img');
  assert.equal(await page.textContent('.lightbox .lb-name'), 'logo.png');
  await page.click('.lightbox img');
  assert.equal(await page.locator('.lightbox').count(), 0);

  // Saving an edited page: "Saved", the file on disk, and a fresh preview address.
  await page.click('#studio .st-file:has-text("index.html")');
  const stamp = await page.evaluate(() => ST.stamp);
  await page.click('#studio .st-viewer button:text-is("Edit")');
  assert.equal(await page.getAttribute('#studio .st-edit', 'spellcheck'), 'false');
  await page.fill('#studio .st-edit', '<!doctype html><h1>Edited</h1>');
  await page.click('#studio .st-viewer button:text-is("Save")');
  await page.waitForFunction(() => document.querySelector('#toast')?.textContent === 'Saved');
  assert.equal(fs.readFileSync(path.join(ws, demo, 'index.html'), 'utf8'), '<!doctype html><h1>Edited</h1>');
  await page.waitForFunction((s) => ST.stamp > s, stamp);
  await page.waitForSelector('#studio .st-code .st-pre');
  await page.click('#studio .st-tab:text-is("Preview")');
  assert.equal(await previewText(page, 'h1'), 'Edited');
  assert.notEqual(await page.$eval('#studio .st-frame', (f) => f.src), firstSrc);

  // A listing that fails leaves the project on screen.
  let failed = 0;
  await page.route('**/api/projects/demo/files', (r) => {
    failed++;
    return r.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"disk on fire"}' });
  });
  await page.evaluate(() => refreshStudio());
  await H.waitUntil(() => failed === 1);
  await page.unroute('**/api/projects/demo/files');
  assert.equal(await page.locator('#studio .st-stage').count(), 1);
  assert.equal(await page.textContent('#studio .st-head h2'), 'demo');

  // Narrow windows: the panel covers the window.
  await page.setViewportSize({ width: 700, height: 800 });
  assert.deepEqual(await page.$eval('#studio', (e) => [e.getBoundingClientRect().left, e.getBoundingClientRect().width]), [0, 700]);
  await dark('studio-narrow');
  await page.click('#studio .st-tab:text-is("Code")');
  await dark('studio-narrow-code');
});

// Netlify's deploy API on loopback: a site made by POST /api/v1/sites, redeployed by
// POST /api/v1/sites/<id>/deploys; every request's path is kept.
async function startNetlify(t) {
  const seen = [];
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      seen.push(req.method + ' ' + req.url);
      const m = /^\/api\/v1\/sites(?:\/([^/]+)\/deploys)?$/.exec(req.url);
      if (req.method !== 'POST' || !m) {
        res.writeHead(404).end('Not Found');
        return;
      }
      const id = m[1] || 'site-1';
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ id, ssl_url: 'https://' + id + '.netlify.app', url: 'http://' + id + '.netlify.app', admin_url: 'https://app.netlify.com/sites/' + id }));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => new Promise((r) => server.close(r)));
  return { url: 'http://127.0.0.1:' + server.address().port, seen };
}

// The line the dialog shows after a share or deploy whose reply names linked files left at home.
const KEPT = 'Not published (private or not a web file), so links to them won\'t work online: PRICING.md, notes.txt';

test('the Publish dialog shares on the network and in public, stops, and deploys once', async (t) => {
  const netlify = await startNetlify(t);
  const { page, home } = await studioPage(t, {
    files: {
      'Projects/demo/index.html': '<!doctype html><h1>Demo</h1><a href="PRICING.md">Prices</a> <a href="notes.txt">Notes</a>',
      'Projects/demo/PRICING.md': '# Prices\n\nUnit cost $4.10, margin 62%.\n',
      'Projects/demo/notes.txt': 'private notes',
    },
    env: { TAVRIN_NETLIFY_BASE: netlify.url },
  });
  const keptLine = () => dialog.locator('.pub-kept').allTextContents();
  // The tunnel tool, already in place: prints a quick-tunnel address and stays.
  fs.mkdirSync(path.join(home, 'engine'), { recursive: true });
  fs.writeFileSync(path.join(home, 'engine', 'cloudflared'),
    "#!/bin/sh\necho 'INF |  https://quiet-lake-42.trycloudflare.com  |' >&2\nexec sleep 600\n", { mode: 0o755 });

  await page.evaluate(() => openStudio('demo'));
  await page.waitForSelector('#studio .st-publish');
  assert.equal(await page.textContent('#studio .st-publish'), 'Publish');
  await page.click('#studio .st-publish');
  const dialog = page.locator('[role=dialog][aria-label=Publish]');
  await dialog.locator('.pub-token').waitFor();
  assert.equal(await dialog.locator('h2').textContent(), 'Publish demo');
  assert.deepEqual(await dialog.locator('h3').allTextContents(), ['On your Wi‑Fi', 'Public link from this PC', 'Permanent website (Netlify)']);
  const texts = await dialog.locator('.pub-sec p').allTextContents();
  assert.equal(texts[0], 'Instant. Phones and PCs on the same network can open it.');
  assert.match(texts[2], /^Stays online even when your PC is off, on a free netlify\.app address\. Redeploy any time to update it\.$/);
  assert.match(texts[3], /^One-time: create a token at app\.netlify\.com → User settings/);
  assert.equal(await dialog.locator('.pub-token').getAttribute('placeholder'), 'Netlify personal access token');
  // Nothing was shared yet, so no reply names files left at home.
  assert.deepEqual(await keptLine(), []);
  await H.screenshot(page, 'studio-publish');

  if (inNetns) {
    await dialog.locator('button:text-is("Share on Wi‑Fi")').click();
    await dialog.locator('.pub-status:text-is("this PC isn\'t on a local network")').waitFor();
    assert.equal(await dialog.locator('button:text-is("Share on Wi‑Fi")').isEnabled(), true);
    execFileSync('sh', ['-c', 'ip link add lan0 type veth peer name lanp && ip addr add 10.77.0.2/24 dev lan0 && ip link set lanp up && ip link set lan0 up']);
    await dialog.locator('button:text-is("Share on Wi‑Fi")').click();
    await dialog.locator('.pub-link code').first().waitFor();
    assert.match(await dialog.locator('.pub-link code').first().textContent(), /^http:\/\/10\.77\.0\.2:\d+\/$/);
    assert.deepEqual(await keptLine(), [KEPT]);
    await page.waitForFunction(() => document.querySelector('#studio .st-publish').textContent === '● Live');
  } else {
    t.diagnostic('not in a network namespace: the local-network share is left out');
  }

  await dialog.locator('button:text-is("Get public link")').click();
  await dialog.locator('.pub-link code:text-is("https://quiet-lake-42.trycloudflare.com/")').waitFor({ timeout: 30000 }).catch(async (e) => {
    throw new Error(e.message + ' status: ' + (await dialog.locator('.pub-status').textContent()));
  });
  await page.waitForFunction(() => document.querySelector('#studio .st-publish').textContent === '● Live');
  // The share's reply names the page's links to files that stayed home, and the dialog says so.
  assert.deepEqual(await keptLine(), [KEPT]);
  await dialog.locator('.pub-link button:text-is("Copy")').first().click();
  await page.waitForFunction(() => document.querySelector('#toast')?.textContent === 'Link copied');
  await H.screenshot(page, 'studio-publish-shared');

  await dialog.locator('button:text-is("Stop sharing from this PC")').click();
  await dialog.locator('button:text-is("Get public link")').waitFor({ timeout: 10000 }).catch(async (e) => {
    throw new Error(e.message + ' dialog: ' + (await dialog.textContent()));
  });
  assert.equal(await dialog.locator('button:text-is("Share on Wi‑Fi")').count(), 1);
  assert.equal(await dialog.locator('.pub-stop').count(), 0);
  assert.deepEqual(await keptLine(), []);
  await page.waitForFunction(() => document.querySelector('#studio .st-publish').textContent === 'Publish');

  // Deploy pressed twice: one deployment; the toast names the address.
  await dialog.locator('.pub-token').fill('nf-token-1');
  const deploy = dialog.locator('button:text-is("Deploy to Netlify")');
  await deploy.evaluate((b) => {
    b.click();
    b.click();
  });
  assert.equal(await dialog.locator('button:text-is("Working…")').isDisabled(), true);
  await page.waitForFunction(() => document.querySelector('#toast')?.textContent === 'Live at https://site-1.netlify.app');
  assert.deepEqual(netlify.seen, ['POST /api/v1/sites']);
  await dialog.locator('button:text-is("Update live site")').waitFor({ timeout: 10000 }).catch(async (e) => {
    throw new Error(e.message + ' dialog: ' + (await dialog.textContent()));
  });
  await page.waitForFunction(() => document.querySelector('#studio .st-publish').textContent === '● Live');
  assert.deepEqual(await keptLine(), [KEPT]);

  // Opened again: the token is saved, so no field, and the site is updated.
  await page.mouse.click(5, 5);
  assert.equal(await dialog.count(), 0);
  await page.click('#studio .st-publish');
  await dialog.locator('button:text-is("Update live site")').waitFor();
  assert.equal(await dialog.locator('.pub-token').count(), 0);
  assert.equal(await dialog.locator('.pub-link code').textContent(), 'https://site-1.netlify.app');
  await dialog.locator('button:text-is("Update live site")').click();
  await H.waitUntil(() => netlify.seen.length === 2);
  assert.equal(await dialog.locator('.pub-status').textContent(), '');
  assert.doesNotMatch(await dialog.textContent(), /null|undefined/);
  assert.equal(netlify.seen[1], 'POST /api/v1/sites/site-1/deploys');
  await page.evaluate(() => (document.documentElement.dataset.theme = 'light'));
  await H.screenshot(page, 'studio-publish-live-light');
});

function writeCall(id, index, file, content) {
  return { index, id, name: 'write_file', arguments: JSON.stringify({ path: file, content }) };
}

test('a turn\'s files become cards, and a project page opens the studio on its preview', async (t) => {
  const { page, ws } = await studioPage(t, {
    script: { replies: [
      { match: { step: 1 }, frames: [{ tool_calls: [writeCall('c1', 0, 'Projects/demo/index.html', '<!doctype html><h1>Demo</h1>')] }, { finish: 'tool_calls' }] },
      { match: { step: 2 }, frames: [{ tool_calls: [writeCall('c2', 0, 'Projects/demo/cat-a.png', 'a'), writeCall('c3', 1, 'Projects/demo/cat-b.png', 'b')] }, { finish: 'tool_calls' }] },
      { match: { step: 3 }, frames: [{ tool_calls: [writeCall('c4', 0, 'Projects/demo/tee-mockup-black.png', 'c'), writeCall('c5', 1, 'notes.txt', 'loose <b>notes</b>')] }, { finish: 'tool_calls' }] },
      { match: { step: 4 }, frames: [{ content: 'Your site and pictures are ready.' }, { finish: 'stop' }] },
      { repeat: true, frames: [{ content: 'Ok.' }, { finish: 'stop' }] },
    ] },
  });
  await page.fill('#msg', 'build a demo site');
  await page.press('#msg', 'Enter');
  await page.waitForSelector('.msg.assistant .file-card');
  await page.waitForSelector('#studio .st-frame');
  assert.match(await page.$eval('#studio .st-frame', (f) => f.getAttribute('src')), /^\/preview\/demo\/index\.html\?t=\d+$/);
  await page.waitForFunction(() => !answering(), null, { timeout: 20000 });

  const cards = async () => page.evaluate(() => ({
    files: [...document.querySelectorAll('.msg.assistant .file-card')].map((c) => [c.querySelector('.file-icon').textContent,
      c.querySelector('.file-name').textContent, c.querySelector('.file-project').textContent,
      [...c.querySelectorAll('button, a')].map((b) => b.textContent)]),
    galleries: [...document.querySelectorAll('.msg.assistant .gallery')].map((g) => [...g.querySelectorAll('.img-card')].map((c) =>
      [c.querySelector('.img-name').textContent, ...[...c.querySelectorAll('.img-actions > *')].map((b) => b.textContent)])),
  }));
  const expected = {
    files: [['🌐', 'index.html', 'Project · demo', ['Preview', 'Download']], ['📄', 'notes.txt', path.join(ws, 'notes.txt'), ['View', 'Download']]],
    galleries: [
      [['cat-a.png', 'Make merch', 'Variations', 'Download'], ['cat-b.png', 'Make merch', 'Variations', 'Download']],
      [['tee-mockup-black.png', 'Download']],
    ],
  };
  assert.deepEqual(await cards(), expected);
  assert.equal(await page.getAttribute('.img-card button:text-is("Make merch")', 'title'), 'Transparent 4500×5400 print file + mockups');
  assert.equal(await previewText(page, 'h1'), 'Demo');
  await H.screenshot(page, 'studio-file-cards');

  // The stored chat draws the same cards.
  await page.reload();
  await page.waitForSelector('.msg.assistant .gallery');
  assert.deepEqual(await cards(), expected);

  await page.click('.img-card:has-text("cat-b.png") button:text-is("Variations")');
  assert.equal(await page.inputValue('#msg'), 'Make more variations like cat-b.png, but ');
  await page.click('.img-card:has-text("cat-a.png") .img-open');
  assert.equal(await page.textContent('.lightbox .lb-name'), 'cat-a.png');
  // A corner: before its picture has loaded, the middle of the box is its download link.
  await page.click('.lightbox', { position: { x: 5, y: 5 } });
  await page.waitForSelector('.lightbox', { state: 'detached' });
  // A file outside any project opens in the file viewer, as text.
  await page.click('.file-card:has-text("notes.txt") button:text-is("View")');
  await page.waitForFunction(() => document.querySelector('.viewer-card pre code')?.textContent.trim() === 'loose <b>notes</b>', null, { timeout: 5000 }).catch(async (e) => {
    throw new Error(e.message + ' ' + (await page.textContent('.viewer-card')));
  });
  assert.equal(await page.locator('.viewer-card b').count(), 0);
  await page.click('.viewer-card button:text-is("Close")');
  await page.click('.file-card button:text-is("Preview")');
  await page.waitForSelector('#studio .st-frame');
  assert.equal(await page.$eval('#studio .st-tab.on', (e) => e.textContent), 'Preview');
});

test('a document a mission posts comes forward in the studio, and its card keeps its name readable', async (t) => {
  const now = Math.floor(Date.now() / 1000);
  const chat = { title: 'Shop', updated: now, messages: [{ id: 'u1', role: 'user', content: 'grow the shop', time: now }] };
  const doc = 'MARKETING-2026-12-16.md';
  const { page, ws, home } = await studioPage(t, {
    files: { 'Projects/candle-shop/index.html': '<!doctype html><h1>Candles</h1>', ['Projects/candle-shop/' + doc]: '# Marketing\n' },
    chats: [chat],
  });
  await page.click('.chat-item');
  await page.waitForSelector('.msg.user');
  await page.click('.top-btn:text-is("Projects")');
  await page.click('.st-row:has-text("candle-shop")');
  await page.waitForSelector('#studio .st-frame');

  // The mission's post lands in the open chat, and the store's chat_updated event tells the page.
  const file = path.join(ws, 'Projects', 'candle-shop', doc);
  chat.messages.push({ id: 'p1', role: 'assistant', content: '🤖 **Zivudirad** · ✅ **Marketing plan**\n\nA week of posts.', time: now + 1,
    files: [file], file, project: 'candle-shop' });
  H.writeChats(home, [chat]);
  await page.evaluate((id) => onEvent({ kind: 'chat_updated', data: { id } }), chat.id);
  await page.waitForSelector('.msg.assistant .file-card');
  await page.waitForFunction((d) => document.querySelector('#studio .st-tab.on')?.textContent === 'Code' &&
    document.querySelector('#studio .st-file.on')?.title === d, doc);

  // In the chat column beside the studio, and in a 400 px window, the whole name shows (wrapped
  // when it must), and the card's tooltip is the file's path.
  const name = () => page.$eval('.msg.assistant .file-name', (el) => {
    const r = el.getBoundingClientRect();
    return { text: el.textContent, fits: el.scrollWidth <= el.clientWidth + 1 && r.width > 60, title: el.closest('.file-card').title };
  });
  for (const width of [1280, 1100]) {
    await page.setViewportSize({ width, height: 800 });
    assert.deepEqual(await name(), { text: doc, fits: true, title: file }, String(width));
  }
  for (const theme of ['dark', 'light']) {
    await page.evaluate((th) => (document.documentElement.dataset.theme = th), theme);
    await H.screenshot(page, 'studio-posted-document-' + theme);
  }
  await page.click('#studio .st-close');
  await page.setViewportSize({ width: 400, height: 800 });
  assert.deepEqual(await name(), { text: doc, fits: true, title: file }, '400');
  for (const theme of ['dark', 'light']) {
    await page.evaluate((th) => (document.documentElement.dataset.theme = th), theme);
    await H.screenshot(page, 'studio-posted-document-' + theme + '-400');
  }
  await page.setViewportSize({ width: 1280, height: 800 });
});

test('the lightbox opens from the keyboard, keeps the focus, and gives it back on Escape', async (t) => {
  const now = Math.floor(Date.now() / 1000);
  const chat = { title: 'Pictures', updated: now, messages: [{ id: 'u1', role: 'user', content: 'draw a cat', time: now }] };
  const { page, ws, home } = await studioPage(t, { files: { 'Projects/cats/cat.png': png(64, 48) }, chats: [chat] });
  const file = path.join(ws, 'Projects', 'cats', 'cat.png');
  chat.messages.push({ id: 'a1', role: 'assistant', content: 'Here it is.', time: now + 1, files: [file], project: 'cats' });
  H.writeChats(home, [chat]);
  await page.click('.chat-item');
  await page.waitForSelector('.img-card .img-open');
  await page.focus('.img-card .img-open');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.lightbox');
  assert.equal(await page.getAttribute('.lightbox', 'aria-modal'), 'true');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Close picture');
  assert.equal(await page.evaluate(() => document.activeElement.tagName), 'BUTTON');
  // Tab and Shift+Tab stay inside: the download link and the close button.
  const focused = () => page.evaluate(() => [!!document.activeElement.closest('.lightbox'), document.activeElement.textContent]);
  await page.keyboard.press('Tab');
  assert.deepEqual(await focused(), [true, 'Download']);
  await page.keyboard.press('Tab');
  assert.deepEqual(await focused(), [true, '✕']);
  await page.keyboard.press('Shift+Tab');
  assert.deepEqual(await focused(), [true, 'Download']);
  for (const theme of ['dark', 'light']) {
    await page.evaluate((th) => (document.documentElement.dataset.theme = th), theme);
    await H.screenshot(page, 'studio-lightbox-' + theme);
  }
  await page.keyboard.press('Escape');
  await page.waitForSelector('.lightbox', { state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement === document.querySelector('.img-card .img-open')), true);
  // The close button ends it the same way.
  await page.keyboard.press('Enter');
  await page.waitForSelector('.lightbox');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.lightbox', { state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement === document.querySelector('.img-card .img-open')), true);
});
