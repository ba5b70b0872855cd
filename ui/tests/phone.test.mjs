// Settings › Phone and the phone setup card: the pure helpers under Node, and the tab, the card
// and the card a chat turn offers in headless Chromium against the real program, its phone
// services played by build/tests/fake_phone and its model by the scripted model server.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import assert from 'node:assert/strict';
import * as X from '../pure/phone.js';
import H from './harness.js';

test('a card is for a guided channel, and anything else means Telegram', () => {
  for (const [given, want] of [
    ['telegram', 'telegram'], ['discord', 'discord'], ['sms', 'sms'], ['ntfy', 'ntfy'],
    ['', 'telegram'], ['fax', 'telegram'], [undefined, 'telegram'], [null, 'telegram'],
    ['constructor', 'telegram'], ['__proto__', 'telegram'], ['Telegram', 'telegram'],
  ]) {
    assert.equal(X.cardChannel(given), want, String(given));
  }
});

test('pairing, report hours and connected lines from the channel status', () => {
  const tg = (t) => ({ telegram: t });
  for (const [status, want] of [
    [tg({ token: true, paired: false, bot: 'b', pair_code: '123456' }), { bot: 'b', code: '123456' }],
    [tg({ token: true, paired: true, bot: 'b', pair_code: '123456' }), null],
    [tg({ token: false, paired: false, bot: '', pair_code: '123456' }), null],
    [tg({ token: true, paired: false, bot: 'b', pair_code: '' }), null],
    [{}, null],
    [null, null],
  ]) {
    assert.deepEqual(X.pendingPair(status), want, JSON.stringify(status));
  }
  for (const [hour, want] of [[20, 20], [0, 0], [23, 23], [24, 20], [-1, 20], [7.5, 20], ['7', 7], [undefined, 20]]) {
    assert.equal(X.reportHour({ report_hour: hour }), want, String(hour));
  }
  for (const [hour, locale, want] of [[0, 'en-US', /^12\sAM$/], [20, 'en-US', /^8\sPM$/], [20, 'en-GB', /^20$/]]) {
    assert.match(X.hourLabel(hour, locale), want, hour + ' ' + locale);
  }
  const status = { connected: ['ntfy'], ntfy: { topic: 'tavrin-abc' } };
  assert.equal(X.doneLine('ntfy', status), '✅ Connected — subscribe to topic “tavrin-abc” in the ntfy app');
  assert.equal(X.doneLine('telegram', status), '✅ Connected');
  assert.equal(X.rowTitle('ntfy', status), 'Push alerts (ntfy) · connected');
  assert.equal(X.rowTitle('sms', status), 'Text messages (SMS)');
  assert.equal(X.rowNote('ntfy', status), 'Subscribe to topic “tavrin-abc” in the ntfy app');
  assert.equal(X.rowNote('ntfy', {}), 'Free · instant · no account');
  assert.equal(X.rowNote('sms', status), 'Real texts · two-way · ~$1/month + ~1¢ per text (Twilio)');
});

const browser = H.useBrowser();

const EVIL_BOT = '<img src=x onerror="window.pwned=1">';

// build/tests/fake_phone on a free port with a good bot and one with a hostile name; resolves
// {url, inject, sent, stop}.
function startFakePhone() {
  const args = ['--port', '0', '--telegram-token', '123:GOOD', '--telegram-token', '666:EVIL', '--telegram-bot', EVIL_BOT];
  const proc = spawn(path.join(H.buildDir, 'tests', 'fake_phone'), args, { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  return new Promise((resolve, reject) => {
    proc.stderr.on('data', (chunk) => {
      err += chunk;
      const m = /listening on 127\.0\.0\.1:(\d+)/.exec(err);
      if (!m) return;
      const url = 'http://127.0.0.1:' + m[1];
      resolve({
        url,
        env: {
          TAVRIN_TELEGRAM_BASE: url + '/telegram',
          TAVRIN_DISCORD_BASE: url + '/discord',
          TAVRIN_TWILIO_BASE: url + '/twilio',
          TAVRIN_NTFY_BASE: url + '/ntfy',
        },
        inject: (service, body) => fetch(url + '/' + service + '/_inject', { method: 'POST', body: JSON.stringify(body) }),
        sent: async (service) => (await fetch(url + '/' + service + '/_sent')).json(),
        stop: () => new Promise((r) => {
          proc.on('exit', r);
          proc.kill('SIGTERM');
        }),
      });
    });
    proc.on('exit', (code) => reject(new Error('fake_phone ended: ' + code + ' ' + err)));
  });
}

function toolCall(id, name, args) {
  return { tool_calls: [{ index: 0, id, name, arguments: JSON.stringify(args) }] };
}

async function toastAfter(page, action) {
  await page.evaluate(() => {
    const el = document.querySelector('#toast');
    if (el) el.textContent = '';
  });
  await action();
  await page.waitForFunction(() => ((document.querySelector('#toast') || {}).textContent || '') !== '');
  return page.textContent('#toast');
}

async function openPhoneTab(page) {
  if (!(await page.$('#settings'))) await page.click('.side-btn:text("Settings")');
  await page.click('.set-tab[data-tab="phone"]');
  await page.waitForSelector('.set-body .phone-row');
}

function readMsg(home) {
  try {
    return JSON.parse(fs.readFileSync(path.join(home, 'messaging.json'), 'utf8'));
  } catch (e) {
    return {};
  }
}

async function shots(page, name) {
  await page.evaluate(() => document.querySelector('#toast') && document.querySelector('#toast').classList.remove('show'));
  await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; animation: none !important; }' });
  for (const theme of ['dark', 'light']) {
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await H.screenshot(page, name + '-' + theme);
  }
  await page.evaluate(() => (document.documentElement.dataset.theme = 'dark'));
}

test('the Phone tab sets up Telegram, pairs through the phone event, and offers the card in a chat', async (t) => {
  const phone = await startFakePhone();
  t.after(() => phone.stop());
  const llm = await H.startFakeEngine({
    replies: [
      { match: { step: 1 }, frames: [toolCall('call_1', 'phone_setup', { channel: 'fax' }), { finish: 'tool_calls' }] },
      { match: { step: 2 }, frames: [toolCall('call_2', 'phone_setup', { channel: '' }), { finish: 'tool_calls' }] },
      { match: { step: 3 }, frames: [{ content: 'Follow the card to connect your phone.' }, { finish: 'stop' }] },
    ],
  });
  t.after(() => llm.stop());
  const { page, home } = await H.openApp(t, browser, {
    settings: { think_mode: 'fast' },
    env: { ...phone.env, TAVRIN_ENGINE_URL: llm.url },
  });
  const reports = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api/phone-report')) reports.push(JSON.parse(r.postData()));
  });

  // The tab: its rows in order, the report controls and the notes.
  await openPhoneTab(page);
  assert.equal(await page.textContent('.set-body h2'), 'Phone');
  assert.equal(await page.textContent('.set-body .set-intro'),
    'Let Tavrin text you progress, profit and approval requests — and text her back from anywhere. You can also just ask her in chat: “text me on Telegram”.');
  const rows = await page.$$eval('.phone-row', (els) => els.map((e) => [e.querySelector('.set-title').textContent, e.querySelector('.set-sub').textContent, e.querySelector('button').textContent]));
  assert.deepEqual(rows, [
    ['Telegram', 'Free · two-way · any phone', 'Set up'],
    ['Discord', 'Free · two-way · via your bot', 'Set up'],
    ['Text messages (SMS)', 'Real texts · two-way · ~$1/month + ~1¢ per text (Twilio)', 'Set up'],
    ['Push alerts (ntfy)', 'Free · instant · no account', 'Set up'],
  ]);
  const titles = await page.$$eval('.set-body .set-row .set-title', (els) => els.map((e) => e.textContent));
  assert.deepEqual(titles.slice(4), ['Daily report', 'Report time']);
  assert.equal(await page.getAttribute('.set-body .switch[aria-label="Daily report"]', 'aria-checked'), 'true');
  const hours = await page.$$eval('.phone-hour option', (els) => els.map((e) => [e.value, e.textContent]));
  assert.deepEqual(hours.map(([v]) => v), Array.from({ length: 24 }, (_, n) => String(n)));
  assert.match(hours[20][1], /^8\sPM$/);
  assert.equal(await page.inputValue('.phone-hour'), '20');
  assert.equal(await page.textContent('.phone-shortcuts'),
    'Text shortcuts: status · profit · pause · resume · approvals · approve · deny — anything else is a normal conversation.');

  // The switch and the hour post what changed, and the settings keep it.
  await page.click('.set-body .switch[aria-label="Daily report"]');
  await H.waitUntil(() => readMsg(home).daily_report === false);
  await page.selectOption('.phone-hour', '7');
  await H.waitUntil(() => readMsg(home).report_hour === 7);
  // The browser's request event can reach the test after the server has stored the change.
  await H.waitUntil(() => reports.length >= 2);
  assert.deepEqual(reports, [{ daily_report: false }, { report_hour: 7 }]);

  // A refused change: its error as a toast, and the tab drawn again from what is stored.
  await page.route('**/api/phone-report', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"disk is full"}' }), { times: 1 });
  assert.equal(await toastAfter(page, () => page.selectOption('.phone-hour', '9')), 'disk is full');
  await page.waitForFunction(() => document.querySelector('.phone-hour') && document.querySelector('.phone-hour').value === '7');
  assert.equal(readMsg(home).report_hour, 7);

  assert.equal(await toastAfter(page, () => page.click('.phone-test')), 'no phone channel is set up yet');

  // Set up Telegram: the card at the pane's end, its token a password field.
  await page.click('.phone-row[data-channel="telegram"] button');
  const card = page.locator('.set-body .phone-card[data-channel="telegram"]');
  await card.locator('.phone-connect').waitFor();
  assert.equal(await card.locator('.phone-card-head strong').textContent(), '📱 Connect Telegram');
  assert.deepEqual(await card.locator('.phone-steps li').allTextContents(), [
    'Install Telegram on your phone.',
    'Message @BotFather → send /newbot → pick a name → copy the token it gives you.',
    'Paste the token below. Then send your new bot the code Tavrin shows you.',
  ]);
  const token = card.getByLabel('Bot token');
  assert.equal(await token.getAttribute('type'), 'password');
  assert.match(await token.getAttribute('placeholder'), /^\d+:\w+…$/);
  assert.equal(await card.locator('.phone-pair').isHidden(), true);
  assert.equal(await page.evaluate(() => document.querySelector('.set-body > .phone-card') === document.querySelector('.set-body').lastElementChild), true);

  // A token the service refuses: the server's error in the status line, nothing stored.
  await token.fill('999:NOPE');
  await card.locator('.phone-connect').click();
  await card.locator('.phone-status.error').waitFor();
  assert.equal(await card.locator('.phone-status').textContent(), "Telegram didn't accept that token — copy it again from @BotFather");
  assert.equal(await card.locator('.phone-connect').isEnabled(), true);
  assert.equal((readMsg(home).telegram || {}).token, undefined);

  // A bot whose name is markup: shown as text.
  await token.fill('666:EVIL');
  await card.locator('.phone-connect').click();
  await card.locator('.phone-status.ok').waitFor();
  assert.match(await card.locator('.phone-pair').textContent(), /^Send this code to @<img src=x onerror="window.pwned=1"> on Telegram: \d{6}$/);
  assert.match(await card.locator('.phone-status').textContent(), /^Now open Telegram, find @<img src=x onerror="window\.pwned=1">, and send it this code: \d{6}$/);
  assert.equal(await page.$$eval('.phone-card img', (els) => els.length), 0);

  // The real bot: the pairing note with the code in code style.
  await token.fill('123:GOOD');
  await card.locator('.phone-connect').click();
  await page.waitForFunction(() => /@tavrin_test_bot on/.test(document.querySelector('.set-body .phone-pair').textContent));
  const code = await card.locator('.phone-pair code').textContent();
  assert.match(code, /^\d{6}$/);
  assert.equal(await card.locator('.phone-pair').textContent(), 'Send this code to @tavrin_test_bot on Telegram: ' + code);
  assert.equal(await card.locator('.phone-status').textContent(), 'Now open Telegram, find @tavrin_test_bot, and send it this code: ' + code);
  assert.equal(readMsg(home).pair_code, code);
  // A redraw of the tab keeps the card and what is typed in it.
  await page.evaluate(() => renderSettingsPane());
  await page.waitForSelector('.set-body .phone-row');
  assert.equal(await token.inputValue(), '123:GOOD');
  await card.scrollIntoViewIfNeeded();
  await shots(page, 'phone-tab-card');

  // A turn whose model offers the card with channel "fax", then "": both are Telegram cards,
  // already showing the pending code, and they stay after the turn's end.
  await page.keyboard.press('Escape');
  await page.fill('#msg', 'text me when the shop sells something');
  await page.press('#msg', 'Enter');
  await page.waitForFunction(() => /Follow the card/.test(document.querySelector('#thread').textContent) && !document.querySelector('.msg.assistant.live'));
  await page.waitForFunction(() => document.querySelectorAll('#thread .phone-card .phone-pair:not([hidden])').length === 2);
  const chatCards = page.locator('#thread .phone-card');
  assert.deepEqual(await chatCards.evaluateAll((els) => els.map((e) => e.dataset.channel)), ['telegram', 'telegram']);
  assert.deepEqual(await chatCards.locator('.phone-card-head strong').allTextContents(), ['📱 Connect Telegram', '📱 Connect Telegram']);
  assert.equal(await chatCards.first().locator('.phone-pair').textContent(), 'Send this code to @tavrin_test_bot on Telegram: ' + code);

  // The owner sends the code: the `phone` event turns every card into the connected view.
  await phone.inject('telegram', { chat_id: 4242, text: 'my code is ' + code });
  await page.waitForFunction(() => [...document.querySelectorAll('#thread .phone-card')].every((c) => /^✅ Connected$/.test((c.querySelector('.phone-done') || {}).textContent || '')), null, { timeout: 30000 });
  assert.equal(await toastAfter(page, () => chatCards.first().locator('.phone-send-test').click()), 'Test sent');
  const sent = await phone.sent('telegram');
  assert.ok(sent.some((m) => m.chat_id === 4242 && m.text === '👋 Test from Tavrin — your phone link works.'), JSON.stringify(sent));
  await shots(page, 'phone-chat-card-connected');

  // Reopened, the tab shows Telegram connected; ntfy connects at once and shows its topic.
  await openPhoneTab(page);
  await page.waitForSelector('.phone-row[data-channel="telegram"] .set-title:text("Telegram · connected")');
  assert.equal(await page.textContent('.phone-row[data-channel="telegram"] button.danger'), 'Disconnect');
  assert.equal(await page.locator('.set-body .phone-card').count(), 0);
  await page.click('.phone-row[data-channel="ntfy"] button');
  const ntfy = page.locator('.set-body .phone-card[data-channel="ntfy"]');
  await ntfy.locator('.phone-connect').click();
  // One state: the card goes once connected, and the row (its note the topic, its control
  // Disconnect) stands for the channel and takes the focus.
  await page.waitForSelector('.phone-row[data-channel="ntfy"] .set-title:text("Push alerts (ntfy) · connected")');
  await page.waitForFunction(() => !document.querySelector('.set-body .phone-card'));
  await page.waitForFunction(() => document.activeElement === document.querySelector('.phone-row[data-channel="ntfy"] button.danger'));
  // Named for its channel, and the change is said.
  // (A redraw of the tab may replace the button between finding it and asking.)
  await H.waitUntil(() => page.getByRole('button', { name: 'Disconnect Push alerts (ntfy)', exact: true }).evaluate((b) => b === document.activeElement));
  await page.waitForFunction(() => document.querySelector('#say-polite').textContent === 'Push alerts (ntfy) connected');
  const topic = readMsg(home).ntfy.topic;
  assert.match(topic, /^tavrin-[a-z2-9]{14}$/);
  assert.equal(await page.textContent('.phone-row[data-channel="ntfy"] .set-sub'), 'Subscribe to topic “' + topic + '” in the ntfy app');
  assert.equal(await page.locator('.set-body :text("✅ Connected")').count(), 0);
  await shots(page, 'phone-tab-connected');

  // Disconnect: refused once (toast, still connected), then done (the row offers Set up again).
  await page.waitForSelector('.phone-row[data-channel="ntfy"] .set-title:text("Push alerts (ntfy) · connected")');
  await page.route('**/api/phone/ntfy', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"locked"}' }), { times: 1 });
  assert.equal(await toastAfter(page, () => page.click('.phone-row[data-channel="ntfy"] button.danger')), 'locked');
  await page.waitForSelector('.phone-row[data-channel="ntfy"] .set-title:text("Push alerts (ntfy) · connected")');
  await page.click('.phone-row[data-channel="telegram"] button.danger');
  await page.waitForSelector('.phone-row[data-channel="telegram"] .set-title:text-is("Telegram")');
  assert.equal(await page.textContent('.phone-row[data-channel="telegram"] button'), 'Set up');
  assert.equal((readMsg(home).telegram || {}).token, undefined);
  // The chat's cards learn it too and offer the form again.
  await page.waitForFunction(() => document.querySelectorAll('#thread .phone-card .phone-connect').length === 2);

  // SMS with credentials the service refuses: the server keeps them but its test text fails; the
  // card shows the error and the rows show the channel as stored (connected).
  await page.click('.phone-row[data-channel="sms"] button');
  const sms = page.locator('.set-body .phone-card[data-channel="sms"]');
  await sms.locator('.phone-connect').waitFor();
  assert.deepEqual(await sms.locator('input').evaluateAll((els) => els.map((e) => e.type)), ['text', 'password', 'text', 'text']);
  await sms.getByLabel('Account SID').fill('ACwrong0000');
  await sms.getByLabel('Auth token').fill('bad');
  await sms.getByLabel('Your Twilio number').fill('+15551234567');
  await sms.getByLabel('Your phone number').fill('+15557654321');
  await sms.locator('.phone-connect').click();
  await sms.locator('.phone-status.error').waitFor();
  assert.match(await sms.locator('.phone-status').textContent(), /^saved, but the test message failed: .+/);
  await page.waitForSelector('.phone-row[data-channel="sms"] .set-title:text("Text messages (SMS) · connected")');
  assert.equal(await sms.getByLabel('Your phone number').inputValue(), '+15557654321');

  assert.equal(await page.evaluate(() => window.pwned), undefined);
});

test('by keyboard alone, Connect keeps the focus in Settings while it waits, then the code, then Disconnect', async (t) => {
  const phone = await startFakePhone();
  t.after(() => phone.stop());
  const llm = await H.startFakeEngine({
    replies: [
      { match: { step: 1 }, frames: [toolCall('call_1', 'phone_setup', { channel: 'ntfy' }), { finish: 'tool_calls' }] },
      { match: { step: 2 }, frames: [{ content: 'Press Connect on the card.' }, { finish: 'stop' }] },
    ],
  });
  t.after(() => llm.stop());
  const { page } = await H.openApp(t, browser, { settings: { think_mode: 'fast' }, env: { ...phone.env, TAVRIN_ENGINE_URL: llm.url } });
  const focusIn = (sel) => page.evaluate((s) => !!document.activeElement.closest(s), sel);
  const tabTo = async (sel, key = 'Tab') => {
    for (let i = 0; i < 10 && !(await page.evaluate((s) => document.activeElement.matches(s), sel)); i++) await page.keyboard.press(key);
    assert.equal(await page.evaluate((s) => document.activeElement.matches(s), sel), true, sel);
  };
  await page.focus('.side-btn:text-is("Settings")');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#settings');
  await page.evaluate(() => document.querySelector('.set-tab[data-tab="phone"]').focus());
  await page.keyboard.press('Enter');
  await page.waitForSelector('.set-body .phone-row');
  await page.focus('.phone-row[data-channel="telegram"] button');
  await page.keyboard.press('Enter');
  await tabTo('.phone-card input[data-key="token"]');

  // Each press of Connect is held at the server's door: while it waits, the button keeps the
  // focus (and a second press sends nothing).
  const posts = [];
  let release = null;
  await page.route('**/api/phone/telegram', async (route) => {
    posts.push(route.request().postDataJSON());
    await new Promise((r) => (release = r));
    await route.continue();
  });
  const connect = async () => {
    const before = posts.length;
    await page.keyboard.press('Enter');
    await H.waitUntil(() => posts.length > before && release);
    assert.equal(await focusIn('#settings .set-window'), true);
    assert.equal(await page.evaluate(() => document.activeElement.matches('.phone-connect[aria-disabled="true"]')), true);
    await page.keyboard.press('Enter');
    const go = release;
    release = null;
    go();
  };

  // A refused token: the error shows and the tab is drawn again around the card; the focus stays
  // on Connect, enabled again.
  await page.keyboard.type('999:NOPE');
  await tabTo('.phone-connect');
  await connect();
  await page.waitForSelector('.set-body .phone-status.error');
  await page.waitForLoadState('networkidle');
  assert.equal(await page.evaluate(() => document.activeElement.matches('.set-body .phone-connect:not([aria-disabled])')), true);

  // The real bot: the focus moves to the code to send, and stays there until it is sent.
  await tabTo('.phone-card input[data-key="token"]', 'Shift+Tab');
  await page.keyboard.press('ControlOrMeta+A');
  await page.keyboard.type('123:GOOD');
  await tabTo('.phone-connect');
  await connect();
  await page.waitForFunction(() => document.activeElement.matches('.set-body .phone-pair'));
  assert.equal(posts.length, 2, JSON.stringify(posts));
  const code = await page.textContent('.set-body .phone-pair code');
  assert.match(await page.evaluate(() => document.activeElement.textContent), new RegExp('^Send this code to @tavrin_test_bot on Telegram: ' + code + '$'));
  await page.waitForLoadState('networkidle');
  assert.equal(await focusIn('.set-body .phone-pair'), true);
  await shots(page, 'phone-pair-focus');

  // Paired from the phone: the card goes and its row's Disconnect has the focus.
  await phone.inject('telegram', { chat_id: 4242, text: code });
  await page.waitForFunction(() => !document.querySelector('.set-body .phone-card'), null, { timeout: 30000 });
  await page.waitForFunction(() => document.activeElement.matches('.phone-row[data-channel="telegram"] button.danger'));
  // (A redraw of the tab may replace the button between finding it and asking.)
  await H.waitUntil(() => page.getByRole('button', { name: 'Disconnect Telegram', exact: true }).evaluate((b) => b === document.activeElement));
  await page.unroute('**/api/phone/telegram');
  await page.keyboard.press('Escape');

  // In a chat the card stays: once connected, its line saying so has the focus.
  await page.fill('#msg', 'send me push alerts');
  await page.press('#msg', 'Enter');
  await page.waitForFunction(() => /Press Connect/.test(document.querySelector('#thread').textContent) && !document.querySelector('.msg.assistant.live'));
  await page.focus('#thread .phone-card .phone-connect');
  // The thread drawn again (as when the turn's end reads the chat back) keeps the focus on it.
  await page.evaluate(() => renderThread());
  assert.equal(await page.evaluate(() => document.activeElement.matches('#thread .phone-card .phone-connect')), true);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement.matches('#thread .phone-card .phone-done'));
  assert.match(await page.evaluate(() => document.activeElement.textContent), /^✅ Connected — subscribe to topic “tavrin-[a-z2-9]{14}” in the ntfy app$/);
});
