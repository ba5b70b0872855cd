// The page shell in headless Chromium against the real program: start-up and its retries, themes,
// the chat list, Markdown, api, and what events do.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const H = require('./harness');

const DAY = 86400;
const now = () => Math.floor(Date.now() / 1000);

const browser = H.useBrowser();

function open(t, options) {
  return H.openApp(t, browser, options);
}

test('the page retries the state read every second until the server answers', async (t) => {
  const home = H.makeHome({ setup_done: true });
  let server = await H.startTavrin(home);
  const port = server.port;
  const page = await browser.context.newPage();
  t.after(async () => {
    await page.close();
    await server.stop();
    fs.rmSync(home, { recursive: true, force: true });
  });
  // The state read is held until the server is down, so the page boots against a dead server.
  await H.routeState(page, home);
  let release;
  const serverDown = new Promise((r) => (release = r));
  let refused = 0;
  let down = true;
  await page.route(/\/api\/state$/, async (route) => {
    await serverDown;
    if (down) {
      refused++;
      await route.abort('connectionrefused');
    } else {
      await route.fallback();
    }
  });
  await page.goto(server.url);
  await server.stop();
  release();
  await page.waitForSelector('.waiting');
  // Two refusals a second apart show the retry; then the server comes back on the same port.
  await H.waitUntil(() => refused >= 2);
  server = await H.startTavrin(home, { port });
  assert.equal(server.port, port);
  down = false;
  // The page's next retry reaches the new server; on a loaded machine the restart and the retry
  // behind it can take a while.
  await page.waitForSelector('.app #chatlist', { timeout: 60000 });
  assert.equal(await page.title(), 'Tavrin 2.5');
});

test('the theme setting picks the palette; light hides the sky', async (t) => {
  const light = await open(t, { settings: { theme: 'light' } });
  assert.equal(await light.page.evaluate(() => document.documentElement.dataset.theme), 'light');
  assert.equal(await light.page.evaluate(() => getComputedStyle(document.querySelector('.sky')).display), 'none');
  assert.equal(await light.page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(244, 242, 252)');
  await H.screenshot(light.page, 'app-shell-light');

  const dark = await open(t, { settings: { theme: 'no such theme' } });
  assert.equal(await dark.page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  assert.equal(await dark.page.evaluate(() => getComputedStyle(document.querySelector('.sky')).display), 'block');
  assert.equal(await dark.page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(8, 10, 31)');
});

test('the chat list groups chats by age, opens them and deletes after confirmation', async (t) => {
  const chats = [
    { title: 'Fresh idea', updated: now() - 3600 },
    { title: 'Beta plan', updated: now() - 2 * DAY, messages: [{ role: 'user', content: 'hello <b>there</b>' }] },
    { title: '', updated: now() - 8 * DAY },
  ];
  const { page, home } = await open(t, { chats });
  await page.waitForSelector('.chat-item');
  const rows = await page.$$eval('#chatlist .group-label, #chatlist .chat-item', (els) =>
    els.map((e) => (e.classList.contains('group-label') ? '# ' + e.textContent : e.querySelector('.chat-title').textContent)));
  assert.deepEqual(rows, ['# Today', 'Fresh idea', '# This week', 'Beta plan', '# Earlier', 'Untitled']);

  await page.click('.chat-item:has-text("Beta plan")');
  await page.waitForSelector('.chat-item.active:has-text("Beta plan")');
  // The user's text is text, not markup.
  assert.equal(await page.textContent('.msg.user .bubble'), 'hello <b>there</b>');
  assert.equal(await page.textContent('#title'), 'Beta plan');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'msg');

  // Enter on a focused entry opens it too.
  await page.focus('.chat-item:has-text("Fresh idea") .chat-title');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.chat-item.active:has-text("Fresh idea")');
  await page.click('.chat-item:has-text("Beta plan")');
  await page.waitForSelector('.chat-item.active:has-text("Beta plan")');

  const dialogs = [];
  let answer = false;
  page.on('dialog', async (d) => {
    dialogs.push(d.message());
    if (answer) await d.accept();
    else await d.dismiss();
  });
  const file = path.join(home, 'chats', chats[1].id + '.json');
  await page.click('.chat-item:has-text("Beta plan") .chat-del');
  assert.deepEqual(dialogs, ['Delete "Beta plan"?']);
  assert.ok(fs.existsSync(file), 'declined: the chat stays');
  assert.equal(await page.locator('.chat-item').count(), 3);

  answer = true;
  await page.click('.chat-item:has-text("Beta plan") .chat-del');
  await page.waitForFunction(() => document.querySelectorAll('.chat-item').length === 2);
  assert.ok(!fs.existsSync(file), 'accepted: the chat file is gone');
  // The open chat was the deleted one: a new chat shows.
  await page.waitForSelector('.empty-thread');
  assert.equal(await page.textContent('#title'), 'New chat');
});

test('the app is drawn with its chat list, and a list slower than the state fills in later', async (t) => {
  const chats = [{ title: 'Fresh idea', updated: now() - 3600 }, { title: 'Beta plan', updated: now() - 2 * DAY }];
  // The reads of the list are held until the app has been drawn without it.
  let release;
  const held = new Promise((r) => (release = r));
  const prepare = (page) =>
    page.route('**/api/chats', async (route) => {
      await held;
      await route.continue();
    });
  const { page } = await open(t, { chats, prepare });
  assert.equal(await page.locator('.chat-item').count(), 0);
  release();
  await page.waitForFunction(() => document.querySelectorAll('.chat-item').length === 2);
  assert.equal(await page.textContent('.chat-item .chat-title'), 'Fresh idea');
});

test('md renders hostile Markdown inert and gives code blocks a header and Copy', async (t) => {
  // The hostile picture is put in the page: its address does not load, and must not run anything.
  const { page, server } = await open(t, { allow: [/^page file http:\/\/127\.0\.0\.1:\d+\/x: HTTP 404$/] });
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url.replace(/\/$/, '') });
  const out = await page.evaluate(() => {
    const cases = {
      img: md('<img src=x onerror=alert(1)>'),
      link: md('[click](javascript:alert(1))'),
      script: md('<script>window.pwned = 1</script>hi'),
      svg: md('<svg><animate onbegin="window.pwned=1" attributeName="x"/></svg>'),
      iframe: md('<iframe src="javascript:window.pwned=1"></iframe>'),
    };
    const host = document.createElement('div');
    host.innerHTML = Object.values(cases).join('');
    document.body.appendChild(host);
    return { cases, pwned: window.pwned };
  });
  assert.doesNotMatch(out.cases.img, /onerror/);
  assert.doesNotMatch(out.cases.link, /javascript:/);
  assert.doesNotMatch(out.cases.script, /<script/);
  assert.doesNotMatch(out.cases.svg, /onbegin/);
  assert.doesNotMatch(out.cases.iframe, /iframe|javascript:/);
  assert.equal(out.pwned, undefined);

  await page.evaluate(() => {
    const m = document.createElement('div');
    m.id = 'mdtest';
    m.innerHTML = md('Look:\n\n```luau { strict }\nlocal x: number = 1 < 2\nprint(x)\n```\n\n```\nplain <b>text</b>\n```');
    document.querySelector('#thread').appendChild(m);
  });
  // The highlighter may arrive after the block is drawn: it is then highlighted in place.
  await page.waitForFunction(() => document.querySelector('#mdtest code span') && !document.querySelector('#mdtest .hl-wait'));
  const blocks = await page.$$eval('#mdtest .code-block', (els) =>
    els.map((b) => ({
      lang: b.querySelector('.code-lang').textContent,
      button: b.querySelector('button[data-copy]').textContent,
      code: b.querySelector('code').textContent,
      highlighted: b.querySelectorAll('code span').length > 0,
    })));
  assert.equal(blocks.length, 2);
  assert.deepEqual(blocks[0], { lang: 'lua', button: 'Copy', code: 'local x: number = 1 < 2\nprint(x)', highlighted: true });
  assert.equal(blocks[1].lang, 'code');
  assert.equal(blocks[1].code, 'plain <b>text</b>');

  await page.click('#mdtest .code-block >> nth=0 >> button[data-copy]');
  assert.equal(await page.textContent('#mdtest .code-block >> nth=0 >> button[data-copy]'), 'Copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'local x: number = 1 < 2\nprint(x)');
  await page.waitForFunction(() => document.querySelector('#mdtest button[data-copy]').textContent === 'Copy');
});

test('api fails with the busy text on a time-out and with the error member otherwise', async (t) => {
  const { page } = await open(t);
  const got = await page.evaluate(async () => {
    const out = {};
    const started = performance.now();
    // The event stream never ends: the call runs into its time-out.
    try {
      await api('/api/events', { timeout: 300 });
    } catch (e) {
      out.timeout = e.message;
    }
    out.waited = performance.now() - started;
    try {
      await api('/api/chats/0123456789abcdef');
    } catch (e) {
      out.missing = e.message;
    }
    out.list = await api('/api/chats');
    return out;
  });
  assert.equal(got.timeout, 'Tavrin is busy — try again in a moment');
  assert.ok(got.waited >= 290 && got.waited < 5000, `waited ${got.waited} ms`);
  assert.equal(got.missing, 'not found');
  assert.deepEqual(got.list, []);
});

test('events patch the state, the top bar, badges, toasts and the chat list', async (t) => {
  const { page, home } = await open(t, { settings: { model_id: 'core' } });
  // The real stream connected and greeted the page.
  await page.waitForFunction(() => events && events.readyState === EventSource.OPEN);
  const pill = () => page.evaluate(() => ({ label: document.querySelector('#pill .pill-label').textContent, tip: document.querySelector('#pill').title, cls: document.querySelector('#pill').className }));
  assert.equal((await pill()).label, 'Brain asleep');

  await page.evaluate(() => onEvent({ kind: 'engine', data: { status: 'loading', message: '' } }));
  assert.deepEqual(await pill(), { label: 'Loading…', tip: '', cls: 'pill loading' });
  await page.evaluate(() => onEvent({ kind: 'engine', data: { status: 'error', message: 'engine exited: <oom>' } }));
  assert.deepEqual(await pill(), { label: 'Engine problem — open settings', tip: 'engine exited: <oom>', cls: 'pill error' });
  await page.evaluate(() => onEvent({ kind: 'engine', data: { status: 'ready', last_tps: 23.4, n_ctx: 8192, vision: true, offload: 'all on your GPU' } }));
  assert.deepEqual(await pill(), { label: 'Tavrin Core · 23 tok/s', tip: 'all on your GPU · context 8192 tokens · vision on', cls: 'pill ready' });
  assert.equal(await page.evaluate(() => S.state.engine.n_ctx), 8192);
  assert.equal(await page.isDisabled('#attach'), false);

  await page.evaluate(() => onEvent({ kind: 'approvals', data: [{ call_id: 'a' }, { call_id: 'b' }] }));
  assert.deepEqual(await page.$$eval('.missions-btn .badge', (b) => b.map((x) => x.textContent)), ['2', '2']);
  await page.evaluate(() => onEvent({ kind: 'approvals', data: [] }));
  assert.equal(await page.locator('.missions-btn .badge').count(), 0);

  await page.evaluate(() => onEvent({ kind: 'toast', data: { text: '<b>Saved</b>' } }));
  assert.equal(await page.textContent('#toast'), '<b>Saved</b>');
  await page.evaluate(() => onEvent({ kind: 'videos', data: { connected: ['ana', 'bo'] } }));
  assert.equal(await page.textContent('#toast'), 'Connected ana, bo');

  const hostile = '<img src=x onerror="window.pwned=1">From the stream';
  await page.evaluate((title) => onEvent({ kind: 'chats', data: [{ id: 'aaaaaaaaaaaaaaaa', title, updated: Math.floor(Date.now() / 1000) }] }), hostile);
  assert.deepEqual(await page.$$eval('.chat-title', (e) => e.map((x) => x.textContent)), [hostile]);
  assert.equal(await page.locator('#chatlist img').count(), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  await page.evaluate(() => onEvent({ kind: 'chats', data: null }));
  assert.equal(await page.locator('.chat-item').count(), 0);

  // chat_updated for the open chat while a reply streams: the list is read again, the thread is not.
  const chat = { title: 'Open one', updated: now() - 10, messages: [{ role: 'user', content: 'first' }] };
  H.writeChats(home, [chat]);
  await page.evaluate(() => onEvent({ kind: 'chat_updated', data: { id: 'x' } }));
  await page.waitForSelector('.chat-item:has-text("Open one")');
  await page.click('.chat-item:has-text("Open one")');
  await page.waitForSelector('.msg.user:has-text("first")');
  chat.messages.push({ role: 'user', content: 'second' });
  chat.title = 'Open one, renamed';
  H.writeChats(home, [chat]);
  await page.evaluate((id) => {
    S.streaming = true;
    onEvent({ kind: 'chat_updated', data: { id } });
  }, chat.id);
  await page.waitForSelector('.chat-item:has-text("renamed")');
  assert.equal(await page.locator('.msg.user').count(), 1);
  await page.evaluate((id) => {
    S.streaming = false;
    onEvent({ kind: 'chat_updated', data: { id } });
  }, chat.id);
  await page.waitForSelector('.msg.user:has-text("second")');

  // A state event on the app refreshes the top bar from the new snapshot.
  await page.evaluate(() => onEvent({ kind: 'state', data: { ...S.state, engine: { status: 'stopped', message: 'Unloaded while idle' } } }));
  assert.equal((await pill()).label, 'Unloaded while idle');
  await H.screenshot(page, 'app-shell');
});

test('the app shell lays out its sidebar, top bar and What\'s new banner', async (t) => {
  const { page } = await open(t, { chats: [{ title: 'Plan the launch', updated: now() - 100 }] });
  const foot = await page.$$eval('.side-foot button', (b) => b.map((x) => x.textContent));
  assert.deepEqual(foot, ['Missions', '🎬 Videos', 'Projects', 'Usage', 'Memory', 'Connections', 'Settings']);
  assert.equal(await page.getAttribute('nav#chatlist', 'aria-label'), 'Chats');
  const box = await page.$eval('.sidebar', (e) => e.getBoundingClientRect().width);
  assert.equal(box, 268);
  assert.ok((await page.$eval('.topbar', (e) => e.getBoundingClientRect().height)) >= 56);
  assert.equal(await page.textContent('#edtag'), 'Tavrin 2.5');

  assert.match(await page.textContent('#whatsnew'), /You're on Tavrin 2\.5/);
  // It tells of nothing this copy lacks, and the version reads the same everywhere.
  assert.equal(await page.locator('#whatsnew li').count(), 5);
  assert.doesNotMatch(await page.textContent('#whatsnew'), /video|Instagram/i);
  assert.match(await page.textContent('.hint'), /^Tavrin 2\.5 · app /);
  // Under the banner the welcome panel scrolls whole into view, wide and at 400 px.
  const reachable = () => page.evaluate(() => {
    const t = document.querySelector('#thread');
    const box = t.getBoundingClientRect();
    t.scrollTop = 0;
    const top = document.querySelector('.welcome').firstElementChild.getBoundingClientRect().top;
    t.scrollTop = t.scrollHeight;
    const last = [...document.querySelectorAll('.welcome .idea')].pop().getBoundingClientRect().bottom;
    t.scrollTop = 0;
    return top >= box.top && last <= box.bottom + 1;
  });
  assert.equal(await reachable(), true);
  await page.setViewportSize({ width: 400, height: 800 });
  assert.equal(await reachable(), true);
  await page.waitForFunction(() => document.querySelector('.sidebar').getBoundingClientRect().right <= 0);
  await H.screenshot(page, 'app-welcome-400');
  await page.setViewportSize({ width: 1280, height: 800 });
  // The message box has the focus; a skip link leads back to it.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'msg');
  await page.focus('.skip-link');
  assert.ok(await page.$eval('.skip-link', (a) => a.getBoundingClientRect().top >= 0), 'shown while focused');
  await H.screenshot(page, 'app-skip-link');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'msg');
  // Chat entries reached by keyboard show where the focus is.
  await page.focus('.new-chat');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), 'solid');
  // The sky moves only while someone may watch: not after a minute without input, not while an
  // answer is written.
  const still = () => page.evaluate(() => document.body.classList.contains('still'));
  await page.mouse.move(10, 10);
  assert.equal(await still(), false);
  await page.evaluate(() => {
    // A minute on, with no input meanwhile.
    const now = Date.now;
    Date.now = () => now() + 61000;
    updateStill();
    Date.now = now;
  });
  assert.equal(await still(), true);
  assert.equal(await page.evaluate(() => document.body.classList.contains('away')), true);
  await page.mouse.move(20, 20);
  assert.equal(await still(), false);
  // A message box left focused gives up focus while nobody is there (its caret would redraw the
  // page twice a second) and takes it back at the next key, which types into it.
  await page.fill('#msg', 'half a thought');
  await page.evaluate(() => {
    // A minute on, with no input meanwhile.
    const now = Date.now;
    Date.now = () => now() + 61000;
    updateStill();
    Date.now = now;
  });
  assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
  await page.mouse.move(30, 30);
  assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
  await page.keyboard.type('!');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'msg');
  assert.equal(await page.inputValue('#msg'), 'half a thought!');
  // A click elsewhere after the pause leaves the focus where the click puts it.
  await page.evaluate(() => {
    // A minute on, with no input meanwhile.
    const now = Date.now;
    Date.now = () => now() + 61000;
    updateStill();
    Date.now = now;
  });
  await page.click('#title');
  await page.keyboard.press('Shift');
  assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
  await page.fill('#msg', '');
  await page.evaluate(() => {
    S.streaming = true;
    updateSend();
  });
  assert.equal(await still(), true);
  await page.evaluate(() => {
    S.streaming = false;
    updateSend();
  });
  assert.equal(await still(), false);
  // Missions, Projects and Videos open the side panel, and the top bar's Projects closes it
  // whatever it shows.
  await page.click('.top-btn:text-is("Missions")');
  await page.waitForSelector('#studio .mp-head');
  await page.click('.top-btn:text-is("Projects")');
  assert.equal(await page.isHidden('#studio'), true);
  await page.click('.top-btn:text-is("Projects")');
  await page.waitForSelector('#studio .st-title');
  await page.click('.top-btn:text-is("Projects")');
  assert.equal(await page.isHidden('#studio'), true);
  await page.click('.top-btn:text-is("Videos")');
  await page.waitForSelector('#studio .vd-head');
  await page.click('.top-btn:text-is("Projects")');
  assert.equal(await page.isHidden('#studio'), true);
  await page.click('#whatsnew .wn-close');
  assert.equal(await page.locator('#whatsnew').count(), 0);
  await page.reload();
  await page.waitForSelector('.app');
  assert.equal(await page.locator('#whatsnew').count(), 0, 'closed for this version');

  // Narrow windows hide the sidebar behind the menu button.
  await page.setViewportSize({ width: 700, height: 800 });
  assert.equal(await page.isVisible('.menu-btn'), true);
  await page.waitForFunction(() => document.querySelector('.sidebar').getBoundingClientRect().right <= 0);
  await page.click('.menu-btn');
  await page.waitForFunction(() => document.querySelector('.sidebar').getBoundingClientRect().left >= 0);
  await H.screenshot(page, 'app-shell-narrow');
  assert.equal(await page.$eval('.sidebar', (e) => e.getBoundingClientRect().width), 525);
  await page.click('.chat-item');
  await page.waitForFunction(() => !document.body.classList.contains('side-open'));
});

test('a small window keeps ten letters of the chat title and folds What\'s new to one line', async (t) => {
  const title = '🎯 start-a-tshirt-business: Write the launch plan';
  const { page } = await open(t, { chats: [{ title, updated: now() - 100 }] });
  await page.click('.chat-item');
  await page.waitForFunction((x) => document.querySelector('#title').textContent === x, title);
  // The first ten characters of the title lie inside its box, and its box inside the bar.
  const titleShown = () => page.$eval('#title', (el) => {
    const range = document.createRange();
    const text = el.firstChild;
    range.setStart(text, 0);
    range.setEnd(text, [...text.data].slice(0, 10).join('').length);
    const shown = range.getBoundingClientRect();
    const box = el.getBoundingClientRect();
    return shown.right <= box.right + 0.5 && box.right <= document.querySelector('.topbar').getBoundingClientRect().right;
  });
  const head = () => page.$eval('#whatsnew', (el) => ({
    list: getComputedStyle(el.querySelector('ul')).display !== 'none',
    more: getComputedStyle(el.querySelector('.wn-more')).display !== 'none',
    expanded: el.querySelector('.wn-more').getAttribute('aria-expanded'),
    lines: Math.round(el.querySelector('.wn-head').getBoundingClientRect().height / 24),
  }));
  assert.deepEqual(await head(), { list: true, more: false, expanded: 'false', lines: 1 });
  await page.setViewportSize({ width: 400, height: 800 });
  await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; animation: none !important; }' });
  for (const theme of ['dark', 'light']) {
    await page.evaluate((th) => (document.documentElement.dataset.theme = th), theme);
    await H.screenshot(page, 'app-small-window-' + theme + '-400');
  }
  assert.equal(await titleShown(), true);
  // The brain pill gave way to its dot; its words are still its name.
  assert.equal(await page.$eval('#pill', (el) => el.getBoundingClientRect().width < 60), true);
  assert.equal(await page.$eval('#pill .pill-label', (el) => el.textContent.length > 0), true);
  assert.deepEqual(await head(), { list: false, more: true, expanded: 'false', lines: 1 });
  await page.click('#whatsnew .wn-more');
  assert.deepEqual(await head(), { list: true, more: true, expanded: 'true', lines: 1 });
  assert.equal(await page.textContent('#whatsnew .wn-more'), 'Less');
  await H.screenshot(page, 'app-small-window-news-open-light-400');
  await page.evaluate(() => (document.documentElement.dataset.theme = 'dark'));
  await page.setViewportSize({ width: 1280, height: 800 });
  assert.equal(await titleShown(), true);
});

test('small windows: the closed side bar takes no Tab stop, the menu opens it with the focus, send stays by the box, Settings ✕ clears the tabs', async (t) => {
  const { page } = await open(t, { chats: [{ title: 'Plan the launch', updated: now() - 100 }] });
  await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; animation: none !important; }' });
  const inBar = () => page.evaluate(() => document.querySelector('#sidebar').contains(document.activeElement));
  const expanded = () => page.getAttribute('.menu-btn', 'aria-expanded');
  for (const width of [760, 400, 320]) {
    await page.setViewportSize({ width, height: 700 });
    await page.waitForFunction(() => document.querySelector('.sidebar').getBoundingClientRect().right <= 0);
    // Closed: out of the Tab order and of a reader's reach.
    assert.equal(await page.$eval('#sidebar', (e) => e.inert), true, width);
    assert.equal(await expanded(), 'false', width);
    await page.focus('#msg');
    for (let i = 0; i < 30; i++) {
      await page.keyboard.press('Tab');
      assert.equal(await inBar(), false, width + ' Tab ' + i);
    }
    // The menu button opens it and the focus moves in; Escape closes it and gives the focus back.
    await page.focus('.menu-btn');
    await page.keyboard.press('Enter');
    assert.equal(await expanded(), 'true', width);
    assert.equal(await page.$eval('#sidebar', (e) => e.inert), false, width);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), '+  New chat', width);
    await H.screenshot(page, 'small-window-bar-' + width);
    await page.keyboard.press('Escape');
    assert.equal(await expanded(), 'false', width);
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('menu-btn')), true, width);

    // The send button stays beside the message box, also with a long model name in the picker.
    await page.evaluate(() => {
      const label = document.querySelector('#mpick .mp-text b');
      if (label) label.textContent = 'Tavrin 2.5 Business Speed';
    });
    const at = await page.evaluate(() => ['#msg', '#send', '.composer'].map((s) => document.querySelector(s).getBoundingClientRect().toJSON()));
    const [box, send, composer] = at;
    assert.ok(send.bottom === box.bottom && send.left >= box.right && send.right <= composer.right, width + ' ' + JSON.stringify(at));
    await H.screenshot(page, 'small-window-' + width);

    // Settings: its ✕ covers none of the tabs, however far they are scrolled.
    await page.evaluate(() => openSettings('brain'));
    await page.waitForSelector('#settings .set-tab');
    for (const end of [0, 1e6]) {
      await page.$eval('.set-nav', (nav, x) => (nav.scrollLeft = x), end);
      const hidden = await page.evaluate(() => {
        const x = document.querySelector('.set-close').getBoundingClientRect();
        return [...document.querySelectorAll('.set-tab')].filter((tab) => {
          const r = tab.getBoundingClientRect();
          const nav = tab.parentElement.getBoundingClientRect();
          // The part of the tab the strip shows.
          const left = Math.max(r.left, nav.left);
          const right = Math.min(r.right, nav.right);
          return right > left && right > x.left && left < x.right && r.bottom > x.top && r.top < x.bottom;
        }).map((tab) => tab.textContent);
      });
      assert.deepEqual(hidden, [], width + ' scrolled to ' + end);
    }
    await H.screenshot(page, 'small-window-settings-' + width);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('#settings'));
  }

  // Missions from the bar closes the bar, as Videos and Projects do, and takes the focus into the
  // panel; closed, the panel gives the focus to the message box (the bar's button is out of reach).
  await page.click('.menu-btn');
  await page.click('.side-btn.missions-btn');
  await page.waitForSelector('#studio .mp-head');
  assert.equal(await page.evaluate(() => document.body.classList.contains('side-open')), false);
  assert.equal(await page.$eval('#sidebar', (e) => e.inert), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'studio');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#studio', { state: 'hidden' });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'msg');

  // Wide again: the bar is in the page, not inert.
  await page.setViewportSize({ width: 1280, height: 800 });
  assert.equal(await page.$eval('#sidebar', (e) => e.inert), false);
});

test('a page of another origin that frames the app shows nothing of it', async (t) => {
  const home = H.makeHome({ setup_done: true });
  const server = await H.startTavrin(home);
  // The other site: its own page beside the app in two frames, so the test sees frames load.
  const http = require('node:http');
  const site = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    if (req.url === '/own') {
      res.end('<p id="own">a frame of the site itself</p>');
      return;
    }
    res.end('<script>window.loaded = 0;</script>' +
      '<iframe name="own" src="/own" onload="window.loaded++"></iframe>' +
      `<iframe name="app" src="${server.url}" onload="window.loaded++"></iframe>`);
  });
  await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
  const page = await browser.context.newPage();
  t.after(async () => {
    await page.close();
    // The browser keeps its connections to the site open; they would hold close() up.
    site.closeAllConnections();
    await new Promise((resolve) => site.close(resolve));
    await server.stop();
    fs.rmSync(home, { recursive: true, force: true });
  });
  await page.goto(`http://127.0.0.1:${site.address().port}/`);
  await page.waitForFunction(() => window.loaded === 2, null, { timeout: 60000 });
  const own = page.frame({ name: 'own' });
  assert.equal(await own.textContent('#own'), 'a frame of the site itself');
  const app = page.frame({ name: 'app' });
  assert.ok(app, 'the app frame exists');
  assert.equal(await app.locator('#root').count(), 0, 'the app was drawn inside the frame');
  assert.notEqual(app.url(), server.url);
});

test('while settings changes are not saved the page says why', async (t) => {
  // A settings file that is a link (as dotfile managers make) is never written through.
  const home = H.makeHome({ setup_done: true });
  const real = path.join(home, 'dotfiles-settings.json');
  fs.renameSync(path.join(home, 'settings.json'), real);
  fs.symlinkSync(real, path.join(home, 'settings.json'));
  const server = await H.startTavrin(home);
  const page = await browser.context.newPage();
  t.after(async () => {
    await page.close();
    await server.stop();
    fs.rmSync(home, { recursive: true, force: true });
  });
  await page.goto(server.url);
  // The state read waits for the documentation index, seconds in a sanitizer build.
  await page.waitForSelector('#settings-warning', { timeout: 60000 });
  assert.equal(
    await page.textContent('#settings-warning'),
    'Settings changes are not being saved: settings.json is a symbolic link; Tavrin does not write through links',
  );
  assert.ok(fs.lstatSync(path.join(home, 'settings.json')).isSymbolicLink());
});
