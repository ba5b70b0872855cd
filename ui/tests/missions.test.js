// The Missions panel and the Zivudirad strip in headless Chromium against the real program:
// starting a mission, one mission's view, the ledger card, the strip with its Pause link, the
// approvals box with a chat turn of the scripted model waiting, and hostile texts left inert.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');

const browser = H.useBrowser();

const HOSTILE = '<img src=x onerror="window.pwned=1"><script>window.pwned=2</script>';

function task(id, status, extra = {}) {
  return { id, cycle: 1, title: 'Task ' + id, agent: 'developer', instructions: 'Do ' + id, status, ...extra };
}

// Writes missions/<id>.json into `home` and returns the record.
function plantMission(home, fields) {
  const now = Math.floor(Date.now() / 1000);
  const m = {
    id: H.newId(), goal: 'Sell shirts', name: 'sell-shirts', status: 'running', autopilot: false, pace: 'steady',
    created: now, updated: now, cycle: 1, tasks: [], log: [], summary: '', fails: 0, next_at: now + 86400 * 30, ...fields,
  };
  fs.mkdirSync(path.join(home, 'missions'), { recursive: true });
  fs.writeFileSync(path.join(home, 'missions', m.id + '.json'), JSON.stringify(m, null, 2));
  return m;
}

function readMission(home, id) {
  return JSON.parse(fs.readFileSync(path.join(home, 'missions', id + '.json'), 'utf8'));
}

async function setTheme(page, theme) {
  await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
}

// Dark and light, wide and 400 px wide.
async function shots(page, name) {
  // Pictures of the settled page: no sliding side bar, the panel from its top.
  await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; animation: none !important; }' });
  await page.evaluate(() => {
    const body = document.querySelector('.mp-body');
    if (body) body.scrollTop = 0;
  });
  for (const theme of ['dark', 'light']) {
    await setTheme(page, theme);
    await page.setViewportSize({ width: 1280, height: 800 });
    await H.screenshot(page, name + '-' + theme);
    await page.setViewportSize({ width: 400, height: 800 });
    await H.screenshot(page, name + '-' + theme + '-400');
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  await setTheme(page, 'dark');
}

test('the panel starts a mission, shows one mission and the ledger, and keeps hostile texts inert', async (t) => {
  // The hostile texts' picture asks for /x, which is not there: inert, and no fault of the page.
  const { page, home, server } = await H.openApp(t, browser, { allow: [/^page file http:\/\/127\.0\.0\.1:\d+\/x: HTTP 404$/] });
  const api = (p, init) => fetch(server.url + p.slice(1), init).then((r) => r.json());

  await page.click('.side-btn.missions-btn');
  await page.waitForSelector('.mp-form');
  assert.equal(await page.textContent('.mp-form h3'), 'Give Tavrin a goal');
  assert.equal(await page.getAttribute('.mp-goal', 'placeholder'), 'e.g. Start a T-shirt business for Roblox fans and grow it');
  assert.equal(await page.isChecked('.mp-check input'), true);
  assert.deepEqual(await page.$$eval('.mp-pace option', (os) => os.map((o) => [o.value, o.textContent])), [
    ['steady', 'Steady (PC stays usable)'], ['nonstop', 'Nonstop (max speed)'], ['gentle', 'Gentle (background)']]);
  // A blank goal sends nothing.
  await page.fill('.mp-goal', '   ');
  await page.click('text=Start mission');
  assert.equal(fs.existsSync(path.join(home, 'missions')) && fs.readdirSync(path.join(home, 'missions')).length, false);

  await page.fill('.mp-goal', 'Start a T-shirt business for Roblox fans and grow it');
  await page.uncheck('.mp-check input');
  await page.click('text=Start mission');
  await page.waitForSelector('.mp-back');
  assert.equal(await page.textContent('.mp-goal-head'), 'Start a T-shirt business for Roblox fans and grow it');
  await page.click('.mp-back');
  await page.waitForSelector('.mp-item');
  assert.equal(await page.textContent('.mp-item .mp-icon'), '🎯');
  assert.equal(await page.textContent('.mp-item small'), 'planning · cycle 0 · 0/0 tasks');

  // Money and a hostile mission.
  await api('/api/ledger', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ amount: 25, category: 'sales', note: 'two shirts' }) });
  await api('/api/ledger', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ amount: -10, category: 'printing', note: HOSTILE }) });
  const done = [];
  for (let i = 0; i < 500; i++) done.push(task('d' + i, 'done', { finished: 1000 + i, result: i === 499 ? '**Made** the store. ' + HOSTILE : 'ok' }));
  const log = [];
  for (let i = 0; i < 1000; i++) log.push({ time: 1800000000 + i, text: i === 999 ? 'Last ' + HOSTILE : 'step ' + i });
  const hostile = plantMission(home, {
    // Saved a minute later than the form's mission, so it is listed first whatever the clock.
    goal: 'Grow the shop ' + HOSTILE, autopilot: true, summary: 'Summary ' + HOSTILE, cycle: 3,
    updated: Math.floor(Date.now() / 1000) + 60,
    tasks: [task('w', 'doing', { title: 'Build the page ' + HOSTILE, agent: 'designer' }), task('t1', 'todo', { agent: 'marketer' }),
      task('s1', 'skipped'), task('f1', 'failed', { agent: 'someone' }), ...done],
    log,
  });
  await page.evaluate(() => renderMissions());
  await page.waitForFunction(() => document.querySelectorAll('.mp-item').length === 2);
  assert.equal(await page.textContent('.mp-money'), (await api('/api/missions')).money);
  assert.equal(await page.textContent('.mp-entries summary'), 'Entries (2)');
  assert.equal(await page.getAttribute('.mp-entries', 'open'), null);
  await page.click('.mp-entries summary');
  const rows = await page.$$eval('.mp-entry', (es) => es.map((e) => [e.querySelector('.mp-amount').className, e.querySelector('.mp-amount').textContent]));
  assert.deepEqual(rows, [['mp-amount out', '-$10.00'], ['mp-amount in', '+$25.00']]);
  assert.equal(await page.getAttribute('.mp-x', 'title'), "Remove — this didn't really happen");
  assert.equal(await page.getAttribute('.mp-x', 'aria-label'), 'Remove entry');
  await shots(page, 'missions-overview');

  // Removing an entry asks first.
  let question = '';
  page.once('dialog', (d) => {
    question = d.message();
    d.accept();
  });
  await page.click('.mp-entry:nth-child(3) .mp-x');
  await page.waitForFunction(() => document.querySelector('.mp-entries summary').textContent === 'Entries (1)');
  assert.equal(question, 'Remove "two shirts" (+$25.00) from the ledger?');

  // One mission: the columns, their caps, the signs and the newest log entries.
  await page.click('.mp-item >> nth=0');
  await page.waitForSelector('.mp-col');
  assert.deepEqual(await page.$$eval('.mp-col h4', (hs) => hs.map((x) => x.textContent)),
    ['Working now · 1', 'Up next · 1', 'Done · 500', 'Failed · 1']);
  assert.equal(await page.locator('.mp-col-done .mp-task').count(), 30);
  assert.equal(await page.textContent('.mp-col-done .mp-task-title >> nth=0'), 'Task d499');
  assert.deepEqual(await page.$$eval('.mp-sign', (s) => s.slice(0, 2).map((x) => [x.textContent, x.title])), [['✦', 'designer'], ['📣', 'marketer']]);
  assert.equal(await page.textContent('.mp-col-failed .mp-sign'), '•');
  assert.deepEqual(await page.$$eval('.mp-buttons .btn', (b) => b.map((x) => x.textContent)),
    ['Pause', 'Zivudirad off', 'Re-plan', 'Notebook & files', 'Stop', 'Delete']);
  assert.equal(await page.textContent('.mp-chip.auto'), 'Zivudirad ∞');
  assert.equal(await page.locator('.mp-log-line').count(), 60);
  assert.match(await page.textContent('.mp-log-line >> nth=0'), /  Last <img/);
  await page.click('.mp-col-done .mp-task summary >> nth=0');
  await page.waitForSelector('.mp-result strong');
  assert.equal(await page.textContent('.mp-result strong'), 'Made');
  await page.click('.mp-log summary');
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.equal(await page.$$eval('#studio script, #studio [onerror]', (els) => els.length), 0);
  await shots(page, 'missions-one');

  // Pause from the panel, then delete with its question.
  await page.click('.mp-buttons .btn:text("Pause")');
  await page.waitForSelector('.mp-buttons .btn:text("Resume")');
  assert.equal(readMission(home, hostile.id).status, 'paused');
  page.once('dialog', (d) => {
    question = d.message();
    d.accept();
  });
  // The delete draws the panel again itself, and once more 400 ms after the "missions" event it
  // causes: both listings are waited for, and then a quiet 600 ms, so no redraw of an event lands
  // in the failure check below.
  let listings = 0;
  let lastListing = 0;
  const countListing = (r) => {
    if (r.request().method() !== 'GET' || new URL(r.url()).pathname !== '/api/missions') return;
    listings++;
    lastListing = Date.now();
  };
  page.on('response', countListing);
  await page.click('.mp-buttons .btn:text("Delete")');
  await page.waitForFunction(() => document.querySelectorAll('.mp-item').length === 1);
  await H.waitUntil(async () => listings >= 2 && Date.now() - lastListing > 600, 15000);
  page.off('response', countListing);
  assert.equal(question, 'Delete this mission? (its project files stay)');
  assert.equal(fs.existsSync(path.join(home, 'missions', hostile.id + '.json')), false);


  // A listing that fails shows why, and Try again draws it once it answers.
  await page.route('**/api/missions', (r) => r.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"disk on fire"}' }));
  await page.evaluate(() => renderMissions());
  await page.waitForSelector('.mp-fail');
  assert.equal(await page.textContent('.mp-fail p'), "Couldn't show Missions: disk on fire");
  await page.unroute('**/api/missions');
  await page.click('text=Try again');
  await page.waitForSelector('.mp-form');
  await page.click('.mp-close');
  assert.equal(await page.isHidden('#studio'), true);
});

test('the strip follows the open chat\'s mission and pauses it', async (t) => {
  const now = Math.floor(Date.now() / 1000);
  const chat = { title: 'Shop chat', updated: now, messages: [{ id: 'u1', role: 'user', content: 'start', time: now }] };
  const { page, home } = await H.openApp(t, browser, {
    chats: [chat],
    prepare: (p) => p.addInitScript((at) => (Date.now = () => at), now * 1000),
  });
  const m = plantMission(home, {
    chat: chat.id, cycle: 2,
    tasks: [task('a', 'done', { cycle: 2 }), task('b', 'doing', { cycle: 2, title: 'Design the logo', started: now - 65 }),
      task('c', 'waiting', { cycle: 2 }), task('d', 'waiting', { cycle: 2 }), task('old', 'done', { cycle: 1 })],
  });
  await page.click('.chat-item');
  await page.waitForSelector('#strip:not([hidden])');
  assert.equal(await page.textContent('.strip-text'), 'Design the logo… (1m 5s) · 2 items waiting for your OK');
  assert.equal(await page.textContent('.strip-meta'), 'cycle 2 · 1/4');
  assert.equal(await page.getAttribute('#strip', 'title'), 'Open Zivudirad');
  assert.equal(await page.getAttribute('.strip-dot', 'class'), 'strip-dot waiting');
  await shots(page, 'missions-strip');

  // Pause: "Pausing…" while the request is out, then the toast and the paused strip. The
  // answer is held after the server has paused, so a redraw lands while the link is busy.
  let release;
  const held = new Promise((r) => (release = r));
  await page.route('**/api/missions/' + m.id, async (r) => {
    const answer = await r.fetch();
    await held;
    await r.fulfill({ response: answer });
  });
  await page.click('.strip-link');
  assert.equal(await page.textContent('.strip-link'), 'Pausing…');
  assert.equal(await page.isHidden('.mp-head'), true);  // the link does not open the panel
  await H.waitUntil(() => readMission(home, m.id).status === 'paused', 60000);
  await page.evaluate(() => refreshStrip());
  await page.waitForFunction(() => document.querySelector('.strip-text').textContent === 'paused — tap Resume to keep building');
  assert.equal(await page.textContent('.strip-link'), 'Pausing…');
  release();
  await page.waitForFunction(() => document.querySelector('#toast.show') && document.querySelector('#toast').textContent === 'Zivudirad paused — resume any time');
  assert.equal(await page.textContent('.strip-link'), 'Resume');
  assert.match(await page.getAttribute('#strip', 'class'), /paused/);

  // A listing that fails leaves the strip as it was; Enter on its View button opens the panel on
  // the mission.
  await page.route('**/api/missions', (r) => r.abort());
  await page.evaluate(() => refreshStrip());
  await new Promise((r) => setTimeout(r, 400));
  assert.equal(await page.isVisible('#strip'), true);
  await page.unroute('**/api/missions');
  await page.focus('#strip .strip-view');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.mp-goal-head');
  assert.equal(await page.textContent('.mp-goal-head'), 'Sell shirts');
});

test('a chat turn waiting for approval shows in the box and on the badge, and Deny ends the wait', async (t) => {
  const fake = await H.startFakeEngine({
    replies: [
      { match: { tool_result: false }, frames: [{ tool_calls: [{ index: 0, id: 'call_7', name: 'run_command', arguments: JSON.stringify({ command: 'echo ' + HOSTILE }) }] }, { finish: 'tool_calls' }] },
      { match: { tool_result: true }, frames: [{ content: 'Left it.' }, { finish: 'stop' }] },
    ],
  });
  t.after(() => fake.stop());
  const { page } = await H.openApp(t, browser, { settings: { think_mode: 'fast' }, env: { TAVRIN_ENGINE_URL: fake.url } });
  let posted = null;
  page.on('request', (r) => {
    if (r.url().includes('/api/approvals/')) posted = [r.url(), JSON.parse(r.postData())];
  });
  await page.fill('#msg', 'run echo');
  await page.click('#send');
  await page.waitForSelector('.missions-btn .badge');
  assert.deepEqual(await page.$$eval('.missions-btn .badge', (b) => b.map((x) => x.textContent)), ['1', '1']);
  await page.click('.top-btn.missions-btn');
  await page.waitForSelector('.mp-approvals');
  assert.equal(await page.textContent('.mp-approvals h3'), '🔐 Waiting for your OK (1)');
  assert.match(await page.textContent('.mp-approvals pre.mp-preview'), /^echo <img/);
  await shots(page, 'missions-approvals');
  await page.click('.mp-approvals .btn.danger');
  await page.waitForFunction(() => !document.querySelector('.mp-approvals') && !document.querySelector('.missions-btn .badge'));
  assert.match(posted[0], /\/api\/approvals\/call_7$/);
  assert.deepEqual(posted[1], { Decision: 'deny' });
  await page.waitForFunction(() => /Left it\./.test(document.querySelector('#thread').textContent));
  assert.equal(await page.evaluate(() => window.pwned), undefined);
});

// A local time `hour`:`minute` at least an hour ahead, in Unix seconds.
function localTimeAhead(hour, minute) {
  const at = new Date();
  at.setHours(hour, minute, 0, 0);
  if (at.getTime() < Date.now() + 3600 * 1000) at.setDate(at.getDate() + 1);
  return Math.floor(at.getTime() / 1000);
}

test('the strip says what holds the mission, and keeps its text in a narrow chat column', async (t) => {
  const now = Math.floor(Date.now() / 1000);
  const chat = { title: 'Shop chat', updated: now, messages: [{ id: 'u1', role: 'user', content: 'start', time: now }] };
  const { page, home } = await H.openApp(t, browser, { chats: [chat] });
  // A move waiting for the owner's OK, nothing else running.
  const m = plantMission(home, { chat: chat.id, tasks: [task('a', 'done'), task('b', 'waiting', { title: 'Publish the site' }), task('c', 'todo')] });
  await page.click('.chat-item');
  await page.waitForSelector('#strip:not([hidden])');
  assert.equal(await page.textContent('.strip-text'), 'waiting for your OK');

  // Four failures in a row: the back-off's end, in local time; the waiting move still counts.
  const next = localTimeAhead(10, 42);
  const stored = readMission(home, m.id);
  fs.writeFileSync(path.join(home, 'missions', m.id + '.json'), JSON.stringify({ ...stored, fails: 4, next_at: next }));
  await page.evaluate(() => refreshStrip());
  await page.waitForFunction(() => /^next try at /.test(document.querySelector('.strip-text').textContent));
  assert.match(await page.textContent('.strip-text'), /^next try at 10:42(\sAM)? · 1 item waiting for your OK$/);
  // Past its end the next step is due.
  fs.writeFileSync(path.join(home, 'missions', m.id + '.json'), JSON.stringify({ ...stored, fails: 4, next_at: now - 60 }));
  await page.evaluate(() => refreshStrip());
  await page.waitForFunction(() => document.querySelector('.strip-text').textContent === 'waiting for your OK');
  fs.writeFileSync(path.join(home, 'missions', m.id + '.json'), JSON.stringify({ ...stored, fails: 4, next_at: next }));
  await page.evaluate(() => refreshStrip());
  await page.waitForFunction(() => /^next try at /.test(document.querySelector('.strip-text').textContent));

  // A failed plan waits its two minutes the same way, with or without a move waiting.
  const planning = { ...stored, status: 'planning', fails: 1, next_at: next };
  for (const [tasks, want] of [
    [[task('a', 'done')], /^next try at 10:42(\sAM)?$/],
    [stored.tasks, /^next try at 10:42(\sAM)? · 1 item waiting for your OK$/],
    [[...stored.tasks, task('d', 'waiting')], /^next try at 10:42(\sAM)? · 2 items waiting for your OK$/],
  ]) {
    fs.writeFileSync(path.join(home, 'missions', m.id + '.json'), JSON.stringify({ ...planning, tasks }));
    await page.evaluate(() => refreshStrip());
    await page.waitForFunction((re) => new RegExp(re).test(document.querySelector('.strip-text').textContent), want.source);
  }
  fs.writeFileSync(path.join(home, 'missions', m.id + '.json'), JSON.stringify({ ...planning, next_at: now - 60, tasks: [task('a', 'done')] }));
  await page.evaluate(() => refreshStrip());
  await page.waitForFunction(() => document.querySelector('.strip-text').textContent === 'brainstorming the next cycle…');
  fs.writeFileSync(path.join(home, 'missions', m.id + '.json'), JSON.stringify({ ...stored, fails: 4, next_at: next }));
  await page.evaluate(() => refreshStrip());
  await page.waitForFunction(() => /^next try at /.test(document.querySelector('.strip-text').textContent));

  // The chat column narrowed by the Missions panel beside it, and a 400 px window: the text stays
  // readable (its first words shown), and its whole text is its tooltip.
  const shown = () => page.evaluate(() => {
    const el = document.querySelector('.strip-text');
    const r = el.getBoundingClientRect();
    return { width: r.width, text: el.textContent, title: el.title };
  });
  await page.click('.top-btn.missions-btn');
  await page.waitForSelector('.mp-head');
  for (const width of [1280, 1100]) {
    await page.setViewportSize({ width, height: 800 });
    for (const theme of ['dark', 'light']) {
      await setTheme(page, theme);
      await H.screenshot(page, 'missions-strip-narrow-column-' + theme + '-' + width);
    }
    await setTheme(page, 'dark');
    const s = await shown();
    assert.ok(s.width >= 180, width + ': ' + JSON.stringify(s));
    assert.equal(s.title, s.text);
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.click('.mp-close');
  await page.setViewportSize({ width: 400, height: 800 });
  assert.ok((await shown()).width >= 180, JSON.stringify(await shown()));
  await page.setViewportSize({ width: 1280, height: 800 });
  await shots(page, 'missions-strip-backoff');
});

// Whether the characters of `el`'s text nodes that follow a user text run left to right on screen.
async function ownTextInOrder(page, selector) {
  return page.$eval(selector, (el) => {
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    const lefts = [];
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.parentElement.closest('bdi, strong, .mp-task-title, .st-row-text b')) continue;
      for (let i = 0; i < node.length; i++) {
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const r = range.getBoundingClientRect();
        if (r.width > 0 && !/\s/.test(node.data[i])) lefts.push(Math.round(r.left));
      }
    }
    return lefts.length > 3 && lefts.every((x, i) => i === 0 || x > lefts[i - 1]);
  });
}

test('goals, titles, ledger notes and project names that turn the text around stay in their place', async (t) => {
  const now = Math.floor(Date.now() / 1000);
  const chat = { title: 'Shop chat', updated: now, messages: [{ id: 'u1', role: 'user', content: 'start', time: now }] };
  const EVIL = '\u202eevil';
  const ws = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'tavrin-ws-'));
  t.after(() => fs.rmSync(ws, { recursive: true, force: true }));
  fs.mkdirSync(path.join(ws, 'Projects', EVIL), { recursive: true });
  fs.writeFileSync(path.join(ws, 'Projects', EVIL, 'notes.md'), 'x');
  const { page, home, server } = await H.openApp(t, browser, {
    chats: [chat],
    settings: { workspace: ws },
    prepare: (p) => p.addInitScript((at) => (Date.now = () => at), now * 1000),
  });
  plantMission(home, {
    goal: EVIL, chat: chat.id,
    tasks: [task('b', 'doing', { title: EVIL, started: now - 65 }), task('w', 'waiting')],
  });
  await fetch(server.url + 'api/ledger', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ amount: 5, category: 'sales', note: EVIL }) });
  await page.click('.chat-item');
  await page.waitForSelector('#strip:not([hidden])');
  assert.equal(await page.textContent('.strip-text'), EVIL + '… (1m 5s) · 1 item waiting for your OK');
  assert.ok(await ownTextInOrder(page, '.strip-text'), 'strip');

  await page.click('.side-btn.missions-btn');
  await page.waitForSelector('.mp-item');
  assert.ok(await ownTextInOrder(page, '.mp-item-text'), 'mission entry');
  await page.click('.mp-entries summary');
  assert.ok(await ownTextInOrder(page, '.mp-entry-note'), 'ledger note');
  await page.click('.mp-item');
  await page.waitForSelector('.mp-task');
  assert.ok(await ownTextInOrder(page, '.mp-col-doing .mp-task summary'), 'task row');
  await shots(page, 'missions-bidi');

  await page.click('.side-btn:text-is("Projects")');
  await page.waitForSelector('.st-row');
  assert.ok(await ownTextInOrder(page, '.st-row-text'), 'project row');
});

// The program on a fresh home holding `chat` and a mission whose moves (`titles`) wait for the
// owner's OK, with the scripted model answering nothing (a plan fails); resolves {server, home,
// mission, asked} once every move is in the approvals inbox.
async function programWithRequests(t, chat, titles) {
  const fake = await H.startFakeEngine({ replies: [] });
  t.after(() => fake.stop());
  const home = H.makeHome({ setup_done: true, think_mode: 'fast', internet_tools: true }, [chat]);
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  const mission = H.plantWaitingMission(home, { chat: chat.id, titles });
  const server = await H.startTavrin(home, { env: { TAVRIN_ENGINE_URL: fake.url } });
  t.after(() => server.stop());
  const asked = await H.waitForInbox(server.url, titles.length);
  return { server, home, mission, asked };
}


// Presses `key` until `pred` (run in the page) holds for the focused element; fails after 60.
async function pressUntil(page, key, pred) {
  for (let i = 0; i < 60; i++) {
    if (await page.evaluate(pred)) return;
    await page.keyboard.press(key);
  }
  assert.fail('never reached with ' + key + ': ' + pred);
}

const focusKey = (page) => page.evaluate(() => document.activeElement.dataset.focus || document.activeElement.id || document.activeElement.tagName);

test('a mission\'s requests made before the page opened are seen, heard and decided from the keyboard, which keeps its place', async (t) => {
  const now = Math.floor(Date.now() / 1000);
  const chat = { title: 'Shop chat', updated: now, messages: [{ id: 'u1', role: 'user', content: 'start', time: now }] };
  const { server, asked } = await programWithRequests(t, chat, ['Publish the site', 'Publish the shop']);
  const page = await H.openWatched(t, browser, server.url);
  const key = (a) => a.turn_id + '/' + a.call_id;

  // Seen and heard at once, with no panel opened.
  await page.waitForFunction(() => document.querySelectorAll('.missions-btn .badge').length === 2);
  assert.equal(await page.getByRole('button', { name: 'Missions 2 waiting for your OK', exact: true }).count(), 2);
  await page.waitForFunction((want) => document.querySelector('#say-polite').textContent === want,
    asked.map((a) => 'A mission needs your OK: ' + a.title).join('. '));
  // The two moves run side by side, so either may ask first; the inbox keeps the order they asked.
  assert.deepEqual(asked.map((a) => a.title).sort(), ['sell-shirts — Publish the shop', 'sell-shirts — Publish the site']);

  // Reached from the message box by keys alone.
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'msg');
  await pressUntil(page, 'Shift+Tab', () => document.activeElement.classList.contains('missions-btn'));
  await page.keyboard.press('Enter');
  await page.waitForSelector('.mp-approval');
  await pressUntil(page, 'Tab', () => document.activeElement.textContent === 'Deny');
  assert.equal(await focusKey(page), 'deny:' + key(asked[0]));

  // Denied: the keyboard moves on to the next request, and redraws (the inbox's, the mission's,
  // any) leave it there.
  let posted = null;
  page.on('request', (r) => {
    if (r.url().includes('/api/approvals/')) posted = [new URL(r.url()).pathname, JSON.parse(r.postData())];
  });
  await page.keyboard.press('Enter');
  assert.equal(await focusKey(page), 'approve:' + key(asked[1]));
  await page.waitForFunction(() => document.querySelectorAll('.missions-btn .badge').length === 2 &&
    document.querySelector('.missions-btn .badge').textContent === '1');
  assert.equal(await page.getByRole('button', { name: 'Missions 1 waiting for your OK', exact: true }).count(), 2);
  assert.deepEqual(posted, ['/api/approvals/' + asked[0].call_id, { Decision: 'deny' }]);
  assert.deepEqual((await H.waitForInbox(server.url, 1)).map(key), [key(asked[1])]);
  await page.waitForFunction(() => document.querySelector('.mp-approvals h3').textContent === '🔐 Waiting for your OK (1)');
  await page.evaluate(() => renderMissions());
  assert.equal(await focusKey(page), 'approve:' + key(asked[1]));

  // The last one: the keyboard stays in the panel.
  await page.keyboard.press('Tab');
  assert.equal(await focusKey(page), 'deny:' + key(asked[1]));
  await page.keyboard.press('Enter');
  assert.equal(await focusKey(page), 'studio');
  await page.waitForFunction(() => !document.querySelector('.missions-btn .badge') && !document.querySelector('.mp-approvals'));
  await page.evaluate(() => renderMissions());
  assert.equal(await focusKey(page), 'studio');

  // A mission's entry and a task row keep the focus through a redraw.
  await pressUntil(page, 'Tab', () => document.activeElement.classList.contains('mp-item'));
  const entry = await focusKey(page);
  await page.evaluate(() => renderMissions());
  assert.equal(await focusKey(page), entry);
  await page.keyboard.press('Enter');
  await page.waitForSelector('.mp-task');
  await pressUntil(page, 'Tab', () => document.activeElement.tagName === 'SUMMARY' && document.activeElement.closest('.mp-task'));
  const row = await focusKey(page);
  await page.evaluate(() => renderMissions());
  assert.equal(await focusKey(page), row);

  // A chat's entry in the list keeps it when the list is drawn again.
  await page.keyboard.press('Escape');
  await page.focus('#chatlist .chat-title');
  await page.evaluate(() => onEvent({ kind: 'chats', data: S.chats }));
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('chat-title') && document.activeElement.textContent), 'Shop chat');
});

// Whether the characters of a log line outside its isolates (U+2066..U+2068 … U+2069) run left to
// right on screen: the program's words keep their order whatever the model's words do.
function ownWordsInOrder(locator) {
  return locator.evaluate((el) => {
    const node = el.firstChild;
    const lefts = [];
    let depth = 0;
    for (let i = 0; i < node.length; i++) {
      const c = node.data.charCodeAt(i);
      if (c >= 0x2066 && c <= 0x2068) {
        depth++;
      } else if (c === 0x2069) {
        depth = Math.max(0, depth - 1);
      } else if (!depth && !/[\s\u202a-\u202e]/.test(node.data[i])) {
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const r = range.getBoundingClientRect();
        if (r.width > 0) lefts.push(Math.round(r.left));
      }
    }
    return lefts.length > 3 && lefts.every((x, i) => i === 0 || x > lefts[i - 1]);
  });
}

test('after a failed plan the strip counts what waits, requests are said in words, and the Activity log sets the model\'s words apart, old lines too', async (t) => {
  // Every request of the model answered by a service's JSON error: the plans fail.
  const fake = await H.startFakeEngine({ replies: [{ repeat: true, status: 500,
    json: { error: { code: 500, message: 'the model ran out of memory', type: 'server_error' } } }] });
  t.after(() => fake.stop());
  const now = Math.floor(Date.now() / 1000);
  const chat = { title: 'Shop chat', updated: now, messages: [{ id: 'u1', role: 'user', content: 'start', time: now }] };
  const home = H.makeHome({ setup_done: true, think_mode: 'fast', internet_tools: true }, [chat]);
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  const EVIL = '\u202ePublish the site';
  const mission = H.plantWaitingMission(home, { chat: chat.id, titles: [EVIL, 'Publish *Glow* **Candles** launch'] });
  // Lines an older version wrote: the model's words bare, a service's answer raw.
  const old = [
    'marketer agent failed: \u202eWrite the page (error: disk full)',
    'Planning failed: brain error 500: {"error": {"code": 500, "message": "busy"}}',
  ];
  fs.writeFileSync(path.join(home, 'missions', mission.id + '.json'),
    JSON.stringify({ ...readMission(home, mission.id), log: old.map((text, i) => ({ time: now - 100 + i, text })) }));
  const server = await H.startTavrin(home, { env: { TAVRIN_ENGINE_URL: fake.url } });
  t.after(() => server.stop());
  const asked = await H.waitForInbox(server.url, 2);
  const listed = async () => (await (await fetch(server.url + 'api/missions')).json()).missions[0];
  await H.waitUntil(async () => (await listed()).fails > 0, 60000);

  // The requests are said in words, without the title's Markdown marks.
  const page = await H.openWatched(t, browser, server.url);
  await page.waitForFunction((want) => document.querySelector('#say-polite').textContent === want,
    asked.map((a) => 'A mission needs your OK: ' + a.title.replace(/\*/g, '')).join('. '));
  // The failed plan holds the mission with both moves waiting.
  await page.click('#chatlist .chat-title');
  await page.waitForSelector('#strip:not([hidden])');
  await page.waitForFunction(() => /^next try at .+ · 2 items waiting for your OK$/.test(document.querySelector('.strip-text').textContent));

  // Declined: its line in the log ends in the program's words, after the title.
  const evil = asked.find((a) => a.title.endsWith(EVIL));
  await fetch(server.url + 'api/approvals/' + evil.call_id, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ Decision: 'deny' }),
  });
  await H.waitUntil(async () => (await listed()).log.some((l) => l.text.endsWith(': done')), 60000);
  await page.click('.top-btn.missions-btn');
  await page.click('.mp-item');
  await page.waitForSelector('.mp-goal-head');
  await page.click('.mp-log summary');
  const lines = page.locator('.mp-log-line');
  await lines.first().waitFor();
  const texts = (await lines.allTextContents()).map((l) => l.slice(l.indexOf('  ') + 2));
  const at = (text) => {
    const i = texts.indexOf(text);
    assert.ok(i >= 0, JSON.stringify(text) + ' in ' + JSON.stringify(texts));
    return lines.nth(i);
  };
  assert.ok(await ownWordsInOrder(at('\u2068' + EVIL + '\u2069: done')), 'declined line');
  assert.ok(await ownWordsInOrder(at('developer agent started: \u2068' + EVIL + '\u2069')), 'started line');
  // A failure reads as the posts read it: the service's message, not its answer.
  at('Planning failed: \u2068the model ran out of memory\u2069');
  // An old line's override turns nothing: it is left out.
  assert.ok(await ownWordsInOrder(at('marketer agent failed: Write the page (error: disk full)')), 'old line');
  at(old[1]);
  await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; animation: none !important; }' });
  for (const theme of ['dark', 'light']) {
    await setTheme(page, theme);
    await page.evaluate(() => document.querySelector('.mp-log').scrollIntoView());
    await H.screenshot(page, 'missions-log-' + theme);
  }
});
