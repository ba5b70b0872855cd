// The page for keyboard and screen-reader users, in headless Chromium against the real program:
// axe-core over every view in both themes (a serious or critical finding fails), and the names,
// announcements and focus moves a keyboard alone relies on.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');

const browser = H.useBrowser();
const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const THEMES = ['dark', 'light'];

function now() {
  return Math.floor(Date.now() / 1000);
}

// Pictures without motion: no sliding, no twinkling, the caret of the answer still.
async function settle(page) {
  await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; animation: none !important; }' });
}

// Runs axe-core on the page as it is, in both themes; returns the serious and critical findings as
// lines ("<view> <theme>: <rule> <target> <summary>"), and takes a picture of each.
async function audit(page, view) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) {
    await page.addScriptTag({ content: AXE });
    await settle(page);
  }
  const before = await page.evaluate(() => document.documentElement.dataset.theme);
  const found = [];
  for (const theme of THEMES) {
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    const violations = await page.evaluate(async () => {
      const r = await window.axe.run(document, { iframes: false, resultTypes: ['violations'] });
      return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) => ({
        id: v.id,
        nodes: v.nodes.map((n) => n.target.join(' ') + ' — ' + String(n.failureSummary || '').replace(/\s+/g, ' ').slice(0, 240)),
      }));
    });
    for (const v of violations) for (const n of v.nodes) found.push(view + ' ' + theme + ': ' + v.id + ' ' + n);
    await H.screenshot(page, 'access-' + view + '-' + theme);
  }
  await page.evaluate((t) => (document.documentElement.dataset.theme = t), before);
  return found;
}

// A mission on screen in the app's views: m1 runs for the chat "Save script" (its strip shows over
// that chat), its move waits for the owner's OK (an inbox entry, once the program has asked:
// internet tools go on, so the move asks), and a done task's result is a Markdown document. Run
// once, after m1 and the chats are written and before the program starts.
function plantMissionScene(home) {
  const file = (...p) => path.join(home, ...p);
  const read = (f) => JSON.parse(fs.readFileSync(f, 'utf8'));
  fs.writeFileSync(file('settings.json'), JSON.stringify({ ...read(file('settings.json')), internet_tools: true }, null, 2));
  const chat = fs.readdirSync(file('chats')).map((n) => read(file('chats', n))).find((c) => c.title === 'Save script');
  const m = read(file('missions', 'm1.json'));
  const result = [
    '## Shop page', '', 'The page is **live** in `Projects/sell-shirts/index.html`:', '',
    '- three shirts, from $19.99', '- a [size guide](https://example.com/sizes)', '',
    '| Size | Chest |', '|---|---|', '| M | 100 cm |', '| L | 108 cm |', '',
    '```html', '<h1>Sell shirts</h1>', '```', '', '> Next: publish it.',
  ].join('\n');
  const [done, ...rest] = m.tasks;
  fs.writeFileSync(file('missions', 'm1.json'), JSON.stringify({
    ...m, status: 'running', chat: chat.id, next_at: 0,
    tasks: [{ ...done, result, finished: now() - 30 }, ...rest,
      { id: 't3', cycle: 1, title: 'Publish the site', agent: 'developer', instructions: 'Call publish_site', status: 'todo',
        tool: 'publish_site', args: JSON.stringify({ project: 'sell-shirts' }) }],
    log: [
      { time: now() - 40, text: 'developer agent started: \u2068Write the shop page\u2069' },
      { time: now() - 30, text: 'developer agent finished: \u2068Write the shop page\u2069' },
    ],
  }));
}

function toolCall(id, name, args) {
  return { tool_calls: [{ index: 0, id, name, arguments: JSON.stringify(args) }] };
}

// A code answer wider than the chat column at any width: the chat of each view audited here
// holds one, which the keyboard must reach to scroll.
const WIDE_CODE = 'The prices:\n\n```lua\nlocal prices = { ' +
  ['shirt', 'hoodie', 'cap', 'mug', 'sticker', 'poster', 'tote', 'socks', 'beanie', 'scarf'].map((k, i) => k + ' = ' + (9 + i) + '.99').join(', ') + ' }\n```';

function withWideCode(messages) {
  return [...messages, { id: 'u-wide', role: 'user', content: 'Show me the prices', time: 2 }, { id: 'a-wide', role: 'assistant', content: WIDE_CODE, time: 2 }];
}

test('a code answer wider than the chat is a Tab stop named for its language, and the arrow keys scroll it', async (t) => {
  const messages = withWideCode([]);
  messages.push({ id: 'a-plain', role: 'assistant', content: '```\nno language here\n```', time: 3 });
  const { page } = await H.openApp(t, browser, { chats: [{ title: 'Prices', updated: now() - 60, messages }] });
  await page.click('#chatlist .chat-title');
  await page.waitForSelector('.msg.assistant .code-block pre');
  const wide = page.locator('.msg.assistant .code-block pre').first();
  assert.equal(await wide.evaluate((e) => e.scrollWidth > e.clientWidth + 100), true);

  // Back from the message box, past the last answer's controls, to the wide code.
  await page.focus('#msg');
  const onWide = () => wide.evaluate((e) => e === document.activeElement);
  for (let i = 0; i < 30 && !(await onWide()); i++) await page.keyboard.press('Shift+Tab');
  assert.equal(await onWide(), true);
  // What a screen reader hears: Chromium's own accessibility tree.
  const cdp = await page.context().newCDPSession(page);
  const heard = async (selector, n) => {
    const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
    const { nodeIds } = await cdp.send('DOM.querySelectorAll', { nodeId: root.nodeId, selector });
    const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { nodeId: nodeIds[n], fetchRelatives: false });
    return [nodes[0].role.value, nodes[0].name.value];
  };
  assert.deepEqual(await heard('.code-block pre', 0), ['region', 'Lua code']);
  assert.deepEqual(await heard('.code-block pre', 1), ['region', 'Code']);
  for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowRight');
  await page.waitForFunction(() => document.activeElement.scrollLeft > 0);
  for (let i = 0; i < 10; i++) await page.keyboard.press('ArrowLeft');
  await page.waitForFunction(() => document.activeElement.scrollLeft === 0);

  // Its ring lies inside the block, which clips what lies outside, and stands out from the code.
  for (const theme of THEMES) {
    await page.evaluate((th) => (document.documentElement.dataset.theme = th), theme);
    const ring = await wide.evaluate((e) => {
      const st = getComputedStyle(e);
      return { style: st.outlineStyle, width: parseFloat(st.outlineWidth), offset: parseFloat(st.outlineOffset), color: st.outlineColor,
        under: getComputedStyle(e.closest('.code-block')).backgroundColor };
    });
    assert.equal(ring.style, 'solid', theme);
    assert.ok(ring.width >= 2 && ring.offset <= -ring.width, theme + ' ' + JSON.stringify(ring));
    assert.ok(contrast(ring.color, ring.under) >= 3, theme + ' ' + JSON.stringify(ring));
    await H.screenshot(page, 'access-wide-code-focus-' + theme);
  }
});

test('axe finds nothing serious in the setup wizard, its progress or its failure, in both themes', async (t) => {
  const found = [];
  const chooser = await H.openPage(t, browser);
  await chooser.page.waitForSelector('.chooser .brain');
  found.push(...(await audit(chooser.page, 'wizard')));
  assert.equal(await chooser.page.$eval('main.setup h1', (e) => e.textContent), "Hi, I'm Tavrin.");

  const failed = await H.openPage(t, browser, {
    patch: (s) => {
      s.setup = { stage: 'model', item: 'brain.gguf', done: 5 << 20, total: 10 << 20, speed: 1 << 20, eta: 5, error: 'the download stopped', running: false, log: ['engine ok', 'model 50%'] };
    },
  });
  await failed.page.waitForSelector('#pg-error .error-box');
  found.push(...(await audit(failed.page, 'setup-failed')));
  assert.deepEqual(found, []);
});

test('axe finds nothing serious in any view of the app, in both themes', async (t) => {
  const fake = await H.startFakeEngine({
    replies: [
      { match: { user_contains: 'run echo', tool_result: false }, frames: [{ content: WIDE_CODE }, toolCall('call_1', 'run_command', { command: 'echo hi' }), { finish: 'tool_calls' }] },
      { match: { user_contains: 'run echo', tool_result: true }, frames: [{ content: 'Done. It printed hi.' }, { finish: 'stop' }] },
    ],
  });
  t.after(() => fake.stop());
  const home = H.makeHome({ setup_done: true, think_mode: 'fast' });
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  const ws = path.join(home, 'ws');
  const settingsFile = path.join(home, 'settings.json');
  fs.writeFileSync(settingsFile, JSON.stringify({ ...JSON.parse(fs.readFileSync(settingsFile, 'utf8')), workspace: ws }, null, 2));
  fs.mkdirSync(path.join(ws, 'Projects', 'demo'), { recursive: true });
  fs.writeFileSync(path.join(ws, 'Projects', 'demo', 'index.html'), '<!doctype html><title>Demo</title><h1>Demo</h1>');
  fs.writeFileSync(path.join(ws, 'Projects', 'demo', 'app.js'), 'console.log("hi");\n');
  const jobs = path.join(home, 'videos', 'jobs');
  fs.mkdirSync(jobs, { recursive: true });
  for (const [i, status] of [['a1', 'failed'], ['b2', 'done']].entries()) {
    const job = { id: status[0], title: 'Clip ' + i, status: status[1], error: status[1] === 'failed' ? 'rendering stalled' : '', tries: 3, frac: 1,
      script: { title: 'Clip', lines: [{ say: 'One' }], end: { say: 'Bye' }, caption: 'A clip' }, brand: { name: 'Tavrin' }, seed: 7, voice: 3,
      created: now() - 10 + i, updated: now() - 10 + i };
    fs.writeFileSync(path.join(jobs, job.id + '.json'), JSON.stringify(job));
  }
  fs.mkdirSync(path.join(home, 'missions'), { recursive: true });
  // Paused: its worker leaves the model to the chat.
  const mission = { id: 'm1', goal: 'Sell shirts', name: 'sell-shirts', status: 'paused', autopilot: false, pace: 'steady', created: now(), updated: now(),
    cycle: 1, tasks: [{ id: 't1', cycle: 1, title: 'Write the shop page', agent: 'developer', instructions: 'Do it', status: 'done' },
      { id: 't2', cycle: 1, title: 'Find buyers', agent: 'marketer', instructions: 'Do it', status: 'pending' }],
    log: [], summary: '', fails: 0, next_at: now() + 86400 };
  fs.writeFileSync(path.join(home, 'missions', 'm1.json'), JSON.stringify(mission));
  // What the mission wrote: a Markdown notebook whose headings, lists, code and long lines the
  // code view highlights and scrolls.
  fs.mkdirSync(path.join(ws, 'Projects', 'sell-shirts'), { recursive: true });
  fs.writeFileSync(path.join(ws, 'Projects', 'sell-shirts', 'NOTEBOOK.md'), [
    '# Sell shirts', '', '## Cycle 1', '', '- **Shop page** written: `index.html`', '- Buyers: _to find_', '',
    '> Keep the prices under $25.', '', '```js', 'const price = 19.99; // per shirt', '```', '',
    '### Notes', '', 'A long line that goes on past the edge of the pane: ' + 'shirts for fans of every colour and size, '.repeat(6), '',
  ].join('\n'));
  const messages = [
    { id: 'u1', role: 'user', content: 'Write a save script', time: 1 },
    { id: 'a1', role: 'assistant', content: '', reasoning: 'The owner wants a file.', tool_calls: [{ id: 'c1', name: 'read_file', arguments: JSON.stringify({ path: 'a.lua' }) }], time: 1 },
    { id: 't1', role: 'tool', content: 'print(1)', tool_call_id: 'c1', tool_name: 'read_file', tool_ok: true, time: 1 },
    { id: 'a2', role: 'assistant', content: 'Here it is.\n\n```lua\nprint("saved")\n```\n\n> Keep it **short**.', stats: { tps: 42, tokens: 120, seconds: 3 }, time: 1 },
  ];
  H.writeChats(home, [{ title: 'Save script', updated: now() - 60, messages: withWideCode(messages) }, { title: 'Older plan', updated: now() - 8 * 86400 }]);
  plantMissionScene(home);

  const server = await H.startTavrin(home, { env: { TAVRIN_ENGINE_URL: fake.url, TAVRIN_VIDEO_BROWSER: '/bin/true' } });
  t.after(() => server.stop());
  const page = await H.openWatched(t, browser, server.url);
  await page.waitForSelector('#chatlist .chat-item');
  const found = [];

  found.push(...(await audit(page, 'new-chat')));

  await H.waitForInbox(server.url, 1);
  await page.click('#chatlist .chat-title:text("Save script")');
  await page.waitForSelector('.msg.assistant .md');
  await page.waitForSelector('#strip:not([hidden]) .strip-view');
  found.push(...(await audit(page, 'chat')));

  for (const [id] of await page.evaluate(async () => (await import('./pure/settings.js')).TABS)) {
    await page.evaluate((tab) => openSettings(tab), id);
    await page.waitForSelector('#set-pane .set-row, #set-pane .set-card, #set-pane h2, #set-pane h3');
    // The pane's fresh state read draws it once more; its slow parts come after.
    await page.waitForTimeout(0);
    await page.waitForLoadState('networkidle');
    found.push(...(await audit(page, 'settings-' + id)));
  }
  await page.keyboard.press('Escape');

  await page.click('.top-btn.missions-btn');
  await page.waitForSelector('.mp-form');
  found.push(...(await audit(page, 'missions')));
  await page.click('.mp-item');
  await page.waitForSelector('.mp-goal-head');
  await page.click('.mp-col-done .mp-task summary');
  await page.waitForSelector('.mp-result table');
  await page.click('.mp-log summary');
  found.push(...(await audit(page, 'mission')));
  await page.click('button:text-is("Notebook & files")');
  await page.waitForSelector('.st-pre code .hljs-section');
  found.push(...(await audit(page, 'mission-notebook')));
  await page.keyboard.press('Escape');

  await page.click('.top-btn:text("Videos")');
  await page.waitForSelector('.vd-tile');
  found.push(...(await audit(page, 'videos')));
  await page.keyboard.press('Escape');

  await page.click('.top-btn:text("Projects")');
  await page.waitForSelector('.st-row');
  found.push(...(await audit(page, 'projects')));
  await page.click('.st-row');
  await page.waitForSelector('.st-frame');
  found.push(...(await audit(page, 'project-preview')));
  await page.click('.st-tab:text("Code")');
  await page.waitForSelector('.st-files');
  found.push(...(await audit(page, 'project-code')));
  await page.keyboard.press('Escape');

  await page.click('.new-chat');
  await page.fill('#msg', 'run echo');
  await page.click('#send');
  await page.waitForSelector('.approval-card');
  found.push(...(await audit(page, 'approval')));
  await page.click('.top-btn.missions-btn');
  await page.waitForSelector('.mp-approvals');
  found.push(...(await audit(page, 'missions-approvals')));
  await page.keyboard.press('Escape');

  await page.setViewportSize({ width: 400, height: 800 });
  await page.click('.menu-btn');
  found.push(...(await audit(page, 'narrow-sidebar')));
  await page.setViewportSize({ width: 1280, height: 800 });

  assert.deepEqual(found, []);
});

// The WCAG contrast of two CSS colours "rgb(r, g, b)".
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/\d+(\.\d+)?/g).slice(0, 3).map((v) => {
      const x = Number(v) / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

test('every switch and chat list control has a name of its own, and the page has its headings', async (t) => {
  const chats = [
    { title: 'Beta plan', updated: now() - 60, messages: [{ role: 'user', content: 'hello' }, { role: 'assistant', content: 'Hi there.' }] },
    { title: 'Fresh idea', updated: now() - 3 * 86400 },
  ];
  const { page } = await H.openApp(t, browser, { chats });
  await page.waitForSelector('.chat-item');

  // Rows: the title opens, the ✕ beside it (not inside it) deletes, each named for its chat.
  for (const c of chats) {
    const open = page.getByRole('button', { name: c.title, exact: true });
    const del = page.getByRole('button', { name: 'Delete chat ' + c.title, exact: true });
    assert.equal(await open.count(), 1, c.title);
    assert.equal(await del.count(), 1, c.title);
    assert.equal(await open.evaluate((b) => b.querySelector('button') === null && b.nextElementSibling.classList.contains('chat-del')), true);
    const box = await del.boundingBox();
    assert.ok(box.width >= 24 && box.height >= 24, JSON.stringify(box));
  }
  assert.deepEqual(await page.$$eval('#chatlist h2', (hs) => hs.map((e) => e.textContent)), ['Today', 'This week']);
  await page.getByRole('button', { name: 'Beta plan', exact: true }).click();
  await page.waitForSelector('.msg.assistant');
  assert.equal(await page.textContent('h1#title'), 'Beta plan');
  assert.equal(await page.getAttribute('.chat-item.active .chat-title', 'aria-current'), 'page');
  // Who speaks, for a screen reader.
  assert.deepEqual(await page.$$eval('#thread .msg > .sr-only', (els) => els.map((e) => e.textContent)), ['You said', 'Tavrin said']);

  // Every switch in Settings is named, the row's title naming those of the rows.
  const names = [];
  for (const [id] of await page.evaluate(async () => (await import('./pure/settings.js')).TABS)) {
    await page.evaluate((tab) => openSettings(tab), id);
    await page.waitForLoadState('networkidle');
    const shown = await page.evaluate(() => [...document.querySelectorAll('#settings [role="switch"]')].map((el) => {
      const by = el.getAttribute('aria-labelledby');
      const named = by ? document.getElementById(by) : null;
      return [named ? named.textContent : el.getAttribute('aria-label') || '', el.outerHTML];
    }));
    for (const [name, html] of shown) {
      assert.notEqual(name.trim(), '', id + ': ' + html);
      names.push(name);
    }
  }
  for (const want of ['Vision', 'Internet tools', 'Trust mode', 'Start with Linux']) assert.ok(names.includes(want), names.join(', '));
  assert.equal(await page.getByRole('switch', { name: 'Trust mode' }).count(), 0, 'Settings shows one tab at a time');
  await page.evaluate(() => openSettings('behaviour'));
  await page.getByRole('switch', { name: 'Trust mode', exact: true }).waitFor();
});

test('Settings is a modal, the side panels take the focus, and Escape gives it back', async (t) => {
  const { page } = await H.openApp(t, browser);
  await page.waitForSelector('#msg');

  // Settings: the focus moves in, Tab stays inside, Escape closes and returns to the opener.
  await page.focus('.side-btn:text-is("Settings")');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#settings');
  assert.equal(await page.evaluate(() => document.querySelector('#settings').contains(document.activeElement)), true);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Models');
  assert.equal(await page.evaluate(() => document.querySelector('#root').inert), true);
  for (const key of ['Tab', 'Shift+Tab']) {
    for (let i = 0; i < 60; i++) {
      await page.keyboard.press(key);
      assert.equal(await page.evaluate(() => !!document.activeElement.closest('.set-window')), true, key + ' ' + i);
    }
  }
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('#settings'));
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Settings');
  assert.equal(await page.evaluate(() => document.querySelector('#root').inert), false);

  // Each panel: opened from its button the focus is in it, named for what it shows.
  for (const [button, label, ready] of [
    ['.top-btn.missions-btn', 'Missions', '.mp-form'],
    ['.top-btn:text-is("Videos")', 'Videos', '.vd-head'],
    ['.side-btn:text-is("Projects")', 'Projects', '.st-none'],
  ]) {
    await page.focus(button);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#studio ' + ready);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'studio', label);
    assert.equal(await page.getAttribute('#studio', 'aria-label'), label);
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.querySelector('#studio').contains(document.activeElement)), true, label);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#studio', { state: 'hidden' });
    assert.equal(await page.locator(button).evaluate((b) => b === document.activeElement), true, label);
  }
  // Escape in the message box leaves an open panel alone.
  await page.click('.top-btn.missions-btn');
  await page.waitForSelector('#studio .mp-form');
  await page.focus('#msg');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#studio'), true);

  // The composer shows a ring around the focused message box, and its placeholder reads clearly.
  for (const theme of THEMES) {
    await page.evaluate((th) => (document.documentElement.dataset.theme = th), theme);
    const look = await page.evaluate(() => {
      const composer = document.querySelector('.composer');
      const ring = getComputedStyle(composer);
      return {
        ring: [ring.outlineStyle, parseFloat(ring.outlineWidth)],
        placeholder: getComputedStyle(document.querySelector('#msg'), '::placeholder').color,
        surface: ring.backgroundColor,
      };
    });
    assert.equal(look.ring[0], 'solid', theme);
    assert.ok(look.ring[1] >= 2, theme);
    assert.ok(contrast(look.placeholder, look.surface) >= 4.5, theme + ' ' + JSON.stringify(look));
  }
  await page.evaluate(() => document.querySelector('#msg').blur());
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.composer')).outlineStyle), 'none');
});

test('an answer and an approval request are announced, and a decision gives the message box the focus', async (t) => {
  const fake = await H.startFakeEngine({
    replies: [
      { match: { tool_result: false }, frames: [toolCall('call_1', 'run_command', { command: 'echo hi' }), { finish: 'tool_calls' }] },
      { match: { tool_result: true }, frames: [{ content: '**Done.** It printed hi. Anything else?' }, { finish: 'stop' }] },
    ],
  });
  t.after(() => fake.stop());
  const { page } = await H.openPage(t, browser, { settings: { setup_done: true, think_mode: 'fast' }, env: { TAVRIN_ENGINE_URL: fake.url } });
  await page.waitForSelector('#msg');
  assert.deepEqual(await page.$eval('#say-polite', (e) => [e.getAttribute('role'), e.getAttribute('aria-live')]), ['status', 'polite']);
  assert.deepEqual(await page.$eval('#say-urgent', (e) => [e.getAttribute('role'), e.getAttribute('aria-live')]), ['alert', 'assertive']);

  await page.fill('#msg', 'run echo');
  await page.click('#send');
  await page.waitForSelector('.approval-card');
  await page.waitForFunction(() => document.querySelector('#say-urgent').textContent === 'Tavrin needs your OK to run a command.');
  // The card has the focus; once decided, the message box has it back.
  await page.waitForFunction(() => document.activeElement && document.activeElement.textContent === 'Allow');
  await page.click('.approval-card .btn.primary');
  await page.waitForFunction(() => !document.querySelector('.approval-card button'));
  assert.equal(await page.evaluate(() => document.activeElement.id), 'msg');
  await page.waitForFunction(() => document.querySelector('#say-polite').textContent === 'Tavrin answered: Done.');
});

test('axe finds nothing serious with a running mission\'s strip and a waiting request on screen, in both themes', async (t) => {
  // The model answers nothing: the mission's plan fails while its move waits for the owner.
  const fake = await H.startFakeEngine({ replies: [] });
  t.after(() => fake.stop());
  const chat = { title: 'Shop chat', updated: now(), messages: withWideCode([{ id: 'u1', role: 'user', content: 'start', time: now() }]) };
  const home = H.makeHome({ setup_done: true, think_mode: 'fast', internet_tools: true }, [chat]);
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  H.plantWaitingMission(home, { chat: chat.id });
  const server = await H.startTavrin(home, { env: { TAVRIN_ENGINE_URL: fake.url } });
  t.after(() => server.stop());
  await H.waitForInbox(server.url, 1);
  const page = await H.openWatched(t, browser, server.url);
  const found = [];

  await page.click('#chatlist .chat-title');
  await page.waitForSelector('#strip:not([hidden]) .strip-view');
  await page.waitForSelector('.missions-btn .badge');
  // A group holding its two buttons, not a button holding one.
  assert.equal(await page.getAttribute('#strip', 'role'), 'group');
  assert.equal(await page.locator('#strip [role="button"], #strip[tabindex]').count(), 0);
  assert.deepEqual(await page.locator('#strip').getByRole('button').allTextContents(), ['Pause', 'View ›']);
  assert.equal(await page.locator('#strip').getByRole('button', { name: 'View', exact: true }).count(), 1);
  found.push(...(await audit(page, 'strip')));

  await page.click('.top-btn.missions-btn');
  await page.waitForSelector('.mp-approval');
  found.push(...(await audit(page, 'strip-inbox')));
  await page.keyboard.press('Escape');
  await page.focus('#strip .strip-view');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.mp-goal-head');
  await page.waitForSelector('.mp-approval');
  found.push(...(await audit(page, 'strip-mission-inbox')));
  await page.keyboard.press('Escape');

  await page.setViewportSize({ width: 400, height: 800 });
  found.push(...(await audit(page, 'narrow-strip')));
  await page.evaluate(() => showMissions(''));
  await page.waitForSelector('.mp-approval');
  found.push(...(await audit(page, 'narrow-inbox')));
  await page.setViewportSize({ width: 1280, height: 800 });

  assert.deepEqual(found, []);
});
