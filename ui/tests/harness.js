// Browser-test helpers: a fresh data directory, the real program started headless on it, and
// headless Chromium through playwright-core.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { chromium } = require('playwright-core');

const repo = path.resolve(__dirname, '..', '..');
const buildDir = process.env.TAVRIN_BUILD_DIR || path.join(repo, 'build');
const chromiumPath = process.env.TAVRIN_CHROMIUM || '/usr/bin/chromium';
const screenshotDir = path.join(buildDir, 'screenshots');

// The settings every test home starts with: nothing goes off the machine.
const baseSettings = { cloud_boost: 'off', internet_tools: false };

// A new data directory holding settings.json (baseSettings and `settings`) and the given chats.
function makeHome(settings = {}, chats = []) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-ui-'));
  fs.writeFileSync(path.join(home, 'settings.json'), JSON.stringify({ ...baseSettings, ...settings }, null, 2));
  if (chats.length) writeChats(home, chats);
  return home;
}

function newId() {
  return crypto.randomBytes(8).toString('hex');
}

// Writes chat files ({title, updated, messages?, id?}) into <home>/chats.
function writeChats(home, chats) {
  const dir = path.join(home, 'chats');
  fs.mkdirSync(dir, { recursive: true });
  for (const c of chats) {
    const chat = { id: c.id || newId(), title: c.title || '', created: c.updated, updated: c.updated, messages: c.messages || [] };
    c.id = chat.id;
    // Replaced whole through a rename, as the program writes its files.
    const file = path.join(dir, chat.id + '.json');
    fs.writeFileSync(file + '.tmp', JSON.stringify(chat, null, 2));
    fs.renameSync(file + '.tmp', file);
  }
}

// Programs still running when this process ends (a test that failed half way) are killed.
const running = new Set();
process.on('exit', () => {
  for (const p of running) p.kill('SIGKILL');
});

// Starts `tavrin -headless -port <port>` on `home` and resolves {url, port, proc, stop} once it
// prints its address. `port` 0 takes a free one.
function startTavrin(home, { env = {}, port = 0 } = {}) {
  const exe = path.join(buildDir, 'tavrin');
  const proc = spawn(exe, ['-headless', '-port', String(port)], {
    // HOME and the configuration folder inside the test's folder: the program searches the
    // user's folders for copies of itself and writes its autostart entry there.
    env: {
      ...process.env,
      TAVRIN_HOME: home,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, 'config'),
      TAVRIN_TEST_PACE: '1',
      ...env,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  running.add(proc);
  let stderr = '';
  const exited = new Promise((resolve) =>
    proc.on('exit', (code, signal) => {
      running.delete(proc);
      resolve({ code, signal });
    }));
  return new Promise((resolve, reject) => {
    const onData = (chunk) => {
      stderr += chunk;
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)\//.exec(stderr);
      if (m) {
        proc.stderr.off('data', onData);
        proc.stderr.resume();
        const p = Number(m[1]);
        resolve({
          url: 'http://127.0.0.1:' + p + '/',
          port: p,
          proc,
          stop: async () => {
            if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
            const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
            await exited;
            clearTimeout(timer);
          },
        });
      }
    };
    proc.stderr.setEncoding('utf8');
    proc.stderr.on('data', onData);
    exited.then(({ code, signal }) => reject(new Error(`tavrin ended (${code ?? signal}) before listening:\n${stderr}`)));
  });
}

// One browser for the tests of a file: started before the first and closed after the last. The
// returned object stands for it and holds its `context` once the tests run.
// `args`: more Chromium switches.
function useBrowser({ args = [] } = {}) {
  const test = require('node:test');
  const shared = { context: null };
  let launched = null;
  test.before(async () => {
    launched = await launchBrowser({ args });
    shared.context = launched.context;
  });
  test.after(async () => {
    if (launched) await launched.close();
  });
  return shared;
}

async function launchBrowser({ args = [] } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-chromium-'));
  const userDataDir = path.join(root, 'profile');
  // A home of the browser's own, gone with it: Chromium keeps crash reports, the sound server's
  // cookie and caches under HOME and the XDG folders, which must not be the owner's.
  const home = path.join(root, 'home');
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath,
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_CACHE_HOME: path.join(home, '.cache'), XDG_DATA_HOME: path.join(home, '.local', 'share') },
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...args,
    ],
  });
  await context.addInitScript(reachModules);
  return {
    context,
    close: async () => {
      await context.close();
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

// Runs in each page before its scripts. The page's modules keep their names to themselves; once
// they have run, each view's exports (not the pure helpers') become getters on window of the same
// name, so a test's page.evaluate reaches `S`, `openSettings` or `events` (live) by name. Sets
// window.pageModules when done; a page without the app's modules is left alone.
function reachModules() {
  document.addEventListener('DOMContentLoaded', async () => {
    let spaces;
    if (document.querySelector('script[type="module"][src="page.js"]')) {
      // The bundled page: page.js exports each module's names as one namespace, m00_format,
      // m01_shell, ... in the order the page preloads them.
      const bundle = await import(new URL('page.js', location.href).href);
      spaces = Object.keys(bundle).sort((a, b) => parseInt(a.slice(1), 10) - parseInt(b.slice(1), 10)).filter((k) => !/^m\d+_pure_/.test(k)).map((k) => bundle[k]);
    } else if (document.querySelector('script[type="module"][src="app.js"]')) {
      const urls = [...document.querySelectorAll('link[rel="modulepreload"]')]
        .map((l) => l.href).filter((u) => !new URL(u).pathname.startsWith('/pure/'));
      spaces = await Promise.all(urls.map((u) => import(u)));
    } else {
      return;
    }
    for (const ns of spaces) {
      for (const name of Object.keys(ns)) {
        if (!(name in window)) Object.defineProperty(window, name, { get: () => ns[name], configurable: true });
      }
    }
    window.pageModules = true;
  });
}

// Serves GET /api/state to `page` through `patch` (snapshot => snapshot or undefined).
async function routeState(page, home, patch) {
  await page.route(/\/api\/state(\?.*)?$/, async (route) => {
    let res;
    try {
      res = await route.fetch();
    } catch (e) {
      await route.abort();
      return;
    }
    if (!patch || res.status() !== 200) {
      await route.fulfill({ response: res });
      return;
    }
    let snap = await res.json();
    snap = patch(snap) || snap;
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(snap) + '\n' });
  });
}

// Watches `page` of the program at `url` for faults: a script that threw, a console error, and a
// page file of the program's own that failed to load. The program's own: its address but the API
// and the previews of projects (what a project's page logs or asks for is the project's). Returns
// a function that throws when any was seen. `allow`: patterns of the faults a test provokes on
// purpose, matched against the fault's line ("console error: <text>", "page file <address>:
// <why>").
function watchPage(page, url, { allow = [] } = {}) {
  const origin = new URL(url).origin;
  const seen = [];
  const faults = {
    push: (line) => {
      if (!allow.some((re) => re.test(line))) seen.push(line);
    },
  };
  const ownFile = (u) => {
    const at = new URL(u);
    return at.origin === origin && !at.pathname.startsWith('/api/') && !at.pathname.startsWith('/preview/');
  };
  page.on('pageerror', (e) => faults.push('page error: ' + String(e)));
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const at = m.location().url;
    if (at && /^https?:/.test(at) && !ownFile(at)) return;
    const text = m.text();
    // A resource's failure is told by the request events below, with its address.
    if (/^Failed to load resource/.test(text)) return;
    faults.push('console error: ' + text);
  });
  page.on('response', (r) => {
    if (r.status() >= 400 && ownFile(r.url())) faults.push('page file ' + r.url() + ': HTTP ' + r.status());
  });
  page.on('requestfailed', (r) => {
    const why = (r.failure() || {}).errorText || '';
    // Aborted: the page moved on or closed while it loaded, not a fault of the file.
    if (ownFile(r.url()) && !/ERR_ABORTED/.test(why)) faults.push('page file ' + r.url() + ': ' + why);
  });
  return () => {
    if (seen.length) throw new Error('page faults:\n' + seen.join('\n'));
  };
}

// The program on a fresh home (makeHome of `settings` and `chats`, plus `files`: path in the home
// -> text, started with `env`) and a page of `browser` on it, drawn; `patch` changes the state
// snapshot the page reads (routeState) and `prepare` (page) runs before the page loads. The test
// `t` closes both at its end and fails when the page threw, logged a console error or could not
// load one of its files, but for the faults matching `allow` (watchPage).
async function openPage(t, browser, { settings = {}, chats = [], files = {}, env, patch, prepare, allow } = {}) {
  const home = makeHome(settings, chats);
  for (const [rel, text] of Object.entries(files)) fs.writeFileSync(path.join(home, rel), text);
  const server = await startTavrin(home, { env });
  const page = await browser.context.newPage();
  const check = watchPage(page, server.url, { allow });
  t.after(async () => {
    await page.close();
    await server.stop();
    fs.rmSync(home, { recursive: true, force: true });
    check();
  });
  await routeState(page, home, patch);
  if (prepare) await prepare(page);
  await page.goto(server.url);
  await waitForScreen(page);
  return { page, home, server };
}

// A page of `browser` on the program already running at `url`, drawn, watched like openPage's
// (watchPage) and closed at the end of the test `t`.
async function openWatched(t, browser, url) {
  const page = await browser.context.newPage();
  const check = watchPage(page, url);
  t.after(async () => {
    await page.close();
    check();
  });
  await page.goto(url);
  await waitForScreen(page);
  return page;
}

// A page on a program whose setup is done.
function openApp(t, browser, { settings = {}, ...rest } = {}) {
  return openPage(t, browser, { settings: { setup_done: true, ...settings }, ...rest });
}

// Waits for the app or the wizard to be drawn.
async function waitForScreen(page) {
  // The state read waits for the documentation index, seconds in a sanitizer build on a busy
  // machine.
  await page.waitForSelector('.app, .setup', { timeout: 60000 });
  await page.waitForFunction(() => window.pageModules === true, null, { timeout: 60000 });
}

// Resolves once `cond` () holds, checking every 20 ms; rejects after `ms`.
async function waitUntil(cond, ms = 10000) {
  const end = Date.now() + ms;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error('condition not met within ' + ms + ' ms: ' + cond);
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function screenshot(page, name, options = {}) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  const file = path.join(screenshotDir, name + '.png');
  // A whole page drawn in software on a loaded machine can take well over the default 30 s.
  await page.screenshot({ path: file, timeout: 120000, ...options });
  return file;
}

// The scripted model server (build/tests/fake_engine) on a free port with `script` (an object, see
// tests/support/fake_engine.h); resolves {url, stop}.
async function startFakeEngine(script) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-fake-llm-'));
  const scriptFile = path.join(dir, 'script.json');
  const portFile = path.join(dir, 'port');
  fs.writeFileSync(scriptFile, JSON.stringify(script));
  const proc = spawn(path.join(buildDir, 'tests', 'fake_engine'), ['--port', '0', '--port-file', portFile, '--script', scriptFile], {
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  running.add(proc);
  await waitUntil(() => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').trim() !== '', 15000);
  const port = fs.readFileSync(portFile, 'utf8').trim();
  return {
    url: 'http://127.0.0.1:' + port,
    stop: async () => {
      const done = new Promise((r) => proc.on('exit', r));
      proc.kill('SIGTERM');
      await done;
      running.delete(proc);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The Meta fake (build/tests/fake_meta: Graph API, login dialog, relay, uploads) on a free port;
// resolves {url, env, stop}, `env` pointing the program's Meta addresses at it.
function startFakeMeta() {
  const proc = spawn(path.join(buildDir, 'tests', 'fake_meta'), ['--port', '0'], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  running.add(proc);
  let err = '';
  return new Promise((resolve, reject) => {
    proc.stderr.on('data', (chunk) => {
      err += chunk;
      const m = /listening on 127\.0\.0\.1:(\d+)/.exec(err);
      if (m) {
        const url = 'http://127.0.0.1:' + m[1];
        resolve({
          url,
          env: {
            TAVRIN_GRAPH_BASE: url + '/graph',
            TAVRIN_FACEBOOK_BASE: url + '/facebook',
            TAVRIN_RUPLOAD_BASE: url + '/rupload',
            TAVRIN_INSTAGRAM_BASE: url + '/instagram',
          },
          stop: () => new Promise((r) => {
            if (proc.exitCode !== null || proc.signalCode !== null) return r();
            proc.on('exit', () => {
              running.delete(proc);
              r();
            });
            proc.kill('SIGTERM');
          }),
        });
      }
    });
    proc.on('exit', (code) => reject(new Error('fake_meta ended: ' + code + ' ' + err)));
  });
}

// Writes a running mission into `home` ({id, name, titles} returned) whose moves, one per title,
// each ask the owner's OK once the program runs: publish_site asks first, and the home's settings
// must have internet_tools on for it to run at all. `chat` links the mission to a chat (its strip).
// The program's answer to such a request is best denied: approved, it would publish.
function plantWaitingMission(home, { chat = '', titles = ['Publish the site'] } = {}) {
  const now = Math.floor(Date.now() / 1000);
  const m = {
    id: newId(), goal: 'Sell shirts', name: 'sell-shirts', status: 'running', autopilot: false, pace: 'steady',
    created: now, updated: now, cycle: 1, log: [], summary: '', fails: 0, chat,
    tasks: titles.map((title, i) => ({
      id: 'move' + i, cycle: 1, title, agent: 'developer', instructions: 'Call publish_site', status: 'todo',
      tool: 'publish_site', args: JSON.stringify({ project: 'sell-shirts' }),
    })),
  };
  fs.mkdirSync(path.join(home, 'missions'), { recursive: true });
  fs.writeFileSync(path.join(home, 'missions', m.id + '.json'), JSON.stringify(m, null, 2));
  return m;
}

// Resolves the approvals inbox of the program at `url` once it holds `n` entries.
async function waitForInbox(url, n) {
  let list = [];
  await waitUntil(async () => {
    list = (await (await fetch(url + 'api/missions')).json()).approvals || [];
    return list.length === n;
  }, 60000);
  return list;
}

module.exports = {
  plantWaitingMission,
  waitForInbox,
  startFakeEngine,
  startFakeMeta,
  buildDir,
  makeHome,
  writeChats,
  newId,
  startTavrin,
  launchBrowser,
  useBrowser,
  routeState,
  openPage,
  openApp,
  watchPage,
  openWatched,
  waitForScreen,
  waitUntil,
  screenshot,
};
