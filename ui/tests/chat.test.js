// The chat view in headless Chromium against the real program, its turns answered by the scripted
// model server: sending, the queue, tool cards, approvals, discarded drafts, long chats and ratings.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');

const browser = H.useBrowser();

// A page on a program whose model is the fake running `script`.
async function chatPage(t, script, options = {}) {
  const fake = await H.startFakeEngine(script);
  t.after(() => fake.stop());
  return H.openPage(t, browser, {
    settings: { setup_done: true, think_mode: 'fast', ...(options.settings || {}) },
    chats: options.chats || [],
    env: { TAVRIN_ENGINE_URL: fake.url },
    allow: options.allow,
  });
}

function toolCall(id, name, args) {
  return { tool_calls: [{ index: 0, id, name, arguments: JSON.stringify(args) }] };
}

async function type(page, text) {
  await page.fill('#msg', text);
  await page.press('#msg', 'Enter');
}

test('a tool turn streams its cards, and a message typed meanwhile waits for the end', async (t) => {
  const { page } = await chatPage(t, {
    replies: [
      { match: { user_contains: 'make', tool_result: false }, frames: [
        { content: 'On it.' }, { ...toolCall('call_1', 'write_file', { path: 'hello.txt', content: 'hello\nworld\n' }), delay_ms: 3000 },
        { finish: 'tool_calls' }] },
      { match: { user_contains: 'make', tool_result: true }, frames: [{ content: 'Made **hello.txt**.', delay_ms: 500 }, { finish: 'stop' }, { timings: true }] },
      { match: { user_contains: 'hi' }, frames: [{ content: 'Hello <img src=x onerror="window.pwned=1"> <script>window.pwned=2</script>' }, { finish: 'stop' }] },
    ],
  // The hostile answer's picture asks for /x, which is not there: inert, and no fault of the page.
  }, { allow: [/^page file http:\/\/127\.0\.0\.1:\d+\/x: HTTP 404$/] });
  await type(page, 'make hello.txt');
  await page.waitForSelector('.msg.assistant.live');
  await type(page, 'hi');
  await page.waitForSelector('.queue-row');
  assert.match(await page.textContent('#queue'), /1 queued — they'll run in order when Tavrin finishes/);
  assert.equal(await page.getAttribute('#send', 'title'), 'Stop');

  await page.waitForSelector('.tool-card .tool-state:text("done")');
  await H.screenshot(page, 'chat-tool-card');
  // The queued message goes out after the first turn and is answered.
  await page.waitForFunction(() => document.querySelectorAll('.msg.user').length === 2 && /Hello/.test(document.querySelector('#thread').textContent), null, { timeout: 15000 });
  await page.waitForFunction(() => !document.querySelector('.msg.assistant.live'));
  assert.equal(await page.isHidden('#queue'), true);
  const card = await page.textContent('.tool-card summary');
  assert.match(card, /Writing/);
  assert.match(card, /hello\.txt/);
  assert.match(await page.textContent('.file-card'), /hello\.txt/);
  assert.ok((await page.$$eval('.stats', (els) => els.map((e) => e.textContent))).some((t) => /tok\/s/.test(t)));
  // Model text is Markdown made inert.
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.equal(await page.$$eval('.md script, .md [onerror]', (els) => els.length), 0);
  await H.screenshot(page, 'chat-after-turn');
});

test('the approval card sends the decision and goes on approval_done', async (t) => {
  const { page } = await chatPage(t, {
    replies: [
      { match: { tool_result: false }, frames: [toolCall('call_9', 'run_command', { command: 'echo hi' }), { finish: 'tool_calls' }] },
      { match: { tool_result: true }, frames: [{ content: 'Okay, I left it.' }, { finish: 'stop' }] },
    ],
  });
  let posted = null;
  page.on('request', (r) => {
    if (r.url().endsWith('/api/approve')) posted = JSON.parse(r.postData());
  });
  // Sent with the button, so nothing editable has the focus when the card comes.
  await page.fill('#msg', 'run echo');
  await page.click('#send');
  await page.waitForSelector('.approval-card[role="alertdialog"][aria-label="Approval needed"]');
  assert.equal(await page.textContent('.approval-head'), 'Tavrin wants to run a command');
  assert.match(await page.textContent('pre.approval-preview'), /^echo hi\n\n\(in .*\)$/);
  await page.waitForFunction(() => document.activeElement && document.activeElement.textContent === 'Allow');
  await H.screenshot(page, 'chat-approval');
  // The buttons give way at once, before the turn answers. A pointer's click (detail 1): a bare
  // click() counts as a key press, which the card ignores in its first moments.
  const state = await page.evaluate(() => {
    document.querySelector('.approval-card .btn.danger').dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 1 }));
    return document.querySelector('.approval-buttons').textContent;
  });
  assert.equal(state, 'Declined');
  await page.waitForFunction(() => !document.querySelector('.approval-card'));
  await page.waitForFunction(() => /Okay, I left it\./.test(document.querySelector('#thread').textContent));
  assert.equal(posted.CallID, 'call_9');
  assert.equal(posted.Decision, 'deny');
  assert.ok(posted.TurnID);
  await page.waitForSelector('.tool-card.failed');
  // The owner reads what they did; the words for the model stay out of the card.
  assert.deepEqual(await page.$eval('.tool-card', (c) => [c.querySelector('.tool-state').textContent, c.querySelector('.tool-body').textContent]),
    ['declined', 'You declined this']);
});

test('an approval card never takes a key press meant for the message box', async (t) => {
  const { page } = await chatPage(t, {
    replies: [
      { match: { step: 1 }, frames: [{ ...toolCall('call_1', 'run_command', { command: 'echo one' }), delay_ms: 1000 }, { finish: 'tool_calls' }] },
      { match: { step: 2 }, frames: [{ ...toolCall('call_2', 'run_command', { command: 'echo two' }), delay_ms: 1000 }, { finish: 'tool_calls' }] },
      { match: { step: 3 }, frames: [{ content: 'Both handled.' }, { finish: 'stop' }] },
    ],
  });
  const posted = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api/approve')) posted.push(JSON.parse(r.postData()));
  });
  // The owner goes on typing a follow-up while the card comes up, spaces included.
  await type(page, 'run both');
  await page.keyboard.type('and then');
  await page.waitForSelector('.approval-card[data-call="call_1"]');
  await page.keyboard.type(' check the logs ', { delay: 40 });
  assert.equal(await page.inputValue('#msg'), 'and then check the logs ');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'msg');
  assert.equal(await page.locator('.approval-card[data-call="call_1"] button').count(), 4);
  assert.deepEqual(posted, []);
  await H.screenshot(page, 'chat-approval-while-typing');
  await page.click('.approval-card[data-call="call_1"] .btn.danger');

  // With nothing editable in focus the card takes it, but Enter and Space in its first moments do
  // nothing. The page's clock stands still from before the card until the test moves it on.
  await page.evaluate(() => {
    document.activeElement.blur();
    window.realNow = Date.now;
    const at = Date.now();
    Date.now = () => at;
  });
  await page.waitForSelector('.approval-card[data-call="call_2"]');
  await page.waitForFunction(() => document.activeElement && document.activeElement.textContent === 'Allow');
  await page.keyboard.press('Enter');
  await page.keyboard.press(' ');
  assert.equal(await page.locator('.approval-card[data-call="call_2"] button').count(), 4);
  await page.evaluate(() => {
    const at = Date.now() + 600;
    Date.now = () => at;
  });
  await page.keyboard.press('Enter');
  await page.evaluate(() => (Date.now = window.realNow));
  await page.waitForFunction(() => /Both handled\./.test(document.querySelector('#thread').textContent));
  assert.deepEqual(posted.map((p) => [p.CallID, p.Decision]), [['call_1', 'deny'], ['call_2', 'once']]);
  assert.equal(await page.inputValue('#msg'), 'and then check the logs ');
});

test('a discarded draft leaves the thread, and a notice the answer went past leaves with the turn', async (t) => {
  const { page } = await chatPage(t, {
    replies: [
      { match: { user_contains: 'go', step: 1 }, frames: [{ content: 'Broken draft' }, { error: 'Failed to parse tool call arguments', delay_ms: 300 }] },
      { match: { user_contains: 'go', step: 2 }, frames: [{ content: 'The real ', delay_ms: 300 }, { content: 'answer.', delay_ms: 1500 }, { finish: 'stop' }] },
      { match: { user_contains: 'write on' }, frames: [{ content: 'A cut answer' }, { finish: 'length' }] },
    ],
  });
  await type(page, 'go');
  // While the retry answers, the notice says why.
  await page.waitForFunction(() => /The real/.test(document.querySelector('#thread').textContent) && document.querySelector('.msg.assistant.live'));
  assert.match(await page.textContent('#thread'), /Fixing a malformed tool call and retrying…/);
  await page.waitForFunction(() => /The real answer\./.test(document.querySelector('#thread').textContent));
  await page.waitForFunction(() => !document.querySelector('.msg.assistant.live'));
  const text = await page.textContent('#thread');
  assert.doesNotMatch(text, /Broken draft/);
  assert.doesNotMatch(text, /Fixing a malformed tool call/);
  assert.equal(await page.locator('#thread .notice-line').count(), 0);
  await H.screenshot(page, 'chat-no-stale-notice');

  // A notice that closes its turn stays under the answer.
  await type(page, 'write on');
  await page.waitForFunction(() => /A cut answer/.test(document.querySelector('#thread').textContent) && !document.querySelector('.msg.assistant.live'));
  await page.waitForFunction(() => !answering());
  assert.deepEqual(await page.locator('#thread .notice-line').allTextContents(),
    ['Reply hit the context limit. Start a new chat or raise the context size in Settings.']);
});

test('an answer whose whole stream arrives at once is drawn and said', async (t) => {
  const { page } = await chatPage(t, { replies: [] });
  // The instant sum's events (start, content, done) reach the page in one piece, before any
  // frame is painted. What the turn itself draws is noted as it happens: the chat's read after
  // the turn draws the thread again.
  await page.route(/\/api\/chat$/, async (route) => route.fulfill({ response: await route.fetch() }));
  await page.evaluate(() => {
    window.liveTexts = [];
    new MutationObserver(() => {
      for (const el of document.querySelectorAll('#thread .msg.assistant.live .md:not(.caret)')) window.liveTexts.push(el.textContent.trim());
    }).observe(document.querySelector('#thread'), { childList: true, subtree: true, characterData: true });
  });
  await type(page, 'what is 12*7?');
  await page.waitForFunction(() => document.querySelector('#say-polite').textContent === 'Tavrin answered: 12 × 7 = 84');
  assert.ok((await page.evaluate(() => window.liveTexts)).includes('12 × 7 = 84'));
});

test('a refused send shows the server error', async (t) => {
  const { page } = await chatPage(t, { replies: [] });
  await page.route(/\/api\/chat$/, (route) => route.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"chat not found"}' }));
  await type(page, 'hello');
  await page.waitForSelector('.error-line');
  assert.equal(await page.textContent('.error-line'), '⚠ chat not found');
  // The text is not lost: it is back in the box, and the thread holds no message that was not sent.
  assert.equal(await page.inputValue('#msg'), 'hello');
  assert.equal(await page.locator('#thread .msg.user').count(), 0);

  // A message the brain cannot read whole is refused before it is sent, with its size.
  let sent = 0;
  page.on('request', (r) => {
    if (r.url().endsWith('/api/chat')) sent++;
  });
  await page.evaluate(() => (S.state.engine = { ...S.state.engine, n_ctx: 4096 }));
  const long = 'word '.repeat(8000);
  await type(page, long);
  await page.waitForSelector('.error-line:has-text("tokens")');
  assert.equal(await page.textContent('.error-line >> nth=-1'), '⚠ This message is about 10,000 tokens; the brain reads at most 4,096 at once. Shorten it or split it, then send again.');
  assert.equal(await page.inputValue('#msg'), long);
  assert.equal(sent, 0);

  // A stream fault reads in plain words, the technical text behind "details".
  await page.evaluate(() => handle({ type: 'error', text: 'transfer closed with outstanding read data remaining' }));
  const last = page.locator('.error-line').last();
  assert.match(await last.textContent(), /^⚠ The brain stopped answering mid-reply\.details/);
  assert.equal(await last.locator('details').getAttribute('open'), null);
  assert.equal(await last.locator('details pre').textContent(), 'transfer closed with outstanding read data remaining');
  await H.screenshot(page, 'chat-plain-errors');
});

test('a running answer shows after a reload and in a second tab, its Stop in its own chat only', async (t) => {
  // The slow answer ends once the test lets it, however long the reloads take.
  const gate = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-gate-')), 'go');
  t.after(() => fs.rmSync(path.dirname(gate), { recursive: true, force: true }));
  const { page, server } = await chatPage(t, {
    replies: [
      { match: { user_contains: 'slow' }, frames: [{ content: 'Working on it' }, { content: ' and finished.', after_file: gate }, { finish: 'stop' }] },
      { match: { user_contains: 'endless' }, frames: [{ content: 'Still going' }, { content: ' forever', delay_ms: 120000 }, { finish: 'stop' }] },
    ],
  });
  const answered = (re) => (p) => p.waitForFunction((src) => new RegExp(src).test(document.querySelector('#thread').textContent), re.source, { timeout: 30000 });
  await type(page, 'a slow question');
  await page.waitForSelector('.msg.assistant.live');
  // Another chat has nothing to stop.
  await page.click('.new-chat');
  await page.waitForSelector('#thread .welcome');
  assert.equal(await page.getAttribute('#send', 'title'), 'Send');
  // Back in it, and after a reload, the chat answers on with its Stop.
  await page.click('.chat-item');
  await page.waitForSelector('#thread .msg.assistant.live');
  assert.equal(await page.getAttribute('#send', 'title'), 'Stop');
  await page.reload();
  await H.waitForScreen(page);
  await page.waitForSelector('#thread .msg.user:has-text("a slow question")');
  await page.waitForSelector('#thread .msg.assistant.live');
  assert.equal(await page.getAttribute('#send', 'title'), 'Stop');
  await H.screenshot(page, 'chat-running-after-reload');
  const second = await browser.context.newPage();
  const check = H.watchPage(second, server.url);
  t.after(() => second.close());
  await second.goto(server.url);
  await second.waitForSelector('#thread .msg.assistant.live', { timeout: 60000 });
  // Typed meanwhile, a message waits for the answer.
  await page.fill('#msg', 'now the endless part');
  await page.press('#msg', 'Enter');
  await page.waitForSelector('.queue-row');
  fs.writeFileSync(gate, '');
  // The answer lands in both tabs without a reload; then the waiting message goes out.
  await answered(/Working on it and finished\./)(page);
  await answered(/Working on it and finished\./)(second);
  await answered(/Still going/)(page);
  await second.waitForSelector('#thread .msg.user:has-text("now the endless part")');
  await second.waitForSelector('#thread .msg.assistant.live');
  assert.equal(await second.getAttribute('#send', 'title'), 'Stop');
  await H.screenshot(second, 'chat-running-second-tab');
  // Stop in the tab that only watches ends the turn for both.
  await second.click('#send');
  await page.waitForFunction(() => !document.querySelector('.msg.assistant.live'), null, { timeout: 30000 });
  await second.waitForFunction(() => !document.querySelector('.msg.assistant.live'), null, { timeout: 30000 });
  assert.equal(await page.getAttribute('#send', 'title'), 'Send');
  check();
});

test('links in answers open outside the app window, and remote images stay unloaded', async (t) => {
  const remote = 'http://127.0.0.1:9';
  const messages = [
    { id: 'u1', role: 'user', content: 'links please', time: 1 },
    { id: 'a1', role: 'assistant', time: 1, content:
      `See [the notes](${remote}/notes) and <a href="${remote}/raw">raw</a>.\n\n` +
      `![tracker](${remote}/leak.png?d=secret) <img src="${remote}/leak2.png"> ![own](/icon.png) ` +
      '![inline](data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7)' },
  ];
  const { page } = await chatPage(t, { replies: [] }, { chats: [{ title: 'Links', updated: Math.floor(Date.now() / 1000), messages }] });
  const outside = [];
  page.on('request', (r) => {
    if (r.url().startsWith(remote)) outside.push(r.url());
  });
  await page.click('.chat-item');
  await page.waitForSelector('.md a');
  const links = await page.$$eval('.md a', (els) => els.map((a) => [a.textContent, a.getAttribute('href'), a.target, a.rel]));
  assert.deepEqual(links, [
    ['the notes', remote + '/notes', '_blank', 'noopener noreferrer'],
    ['raw', remote + '/raw', '_blank', 'noopener noreferrer'],
    ['🖼 tracker', remote + '/leak.png?d=secret', '_blank', 'noopener noreferrer'],
    ['🖼 image', remote + '/leak2.png', '_blank', 'noopener noreferrer'],
  ]);
  const images = await page.$$eval('.md img', (els) => els.map((i) => i.getAttribute('src').slice(0, 14)));
  assert.deepEqual(images, ['/icon.png', 'data:image/gif']);
  await page.waitForFunction(() => [...document.querySelectorAll('.md img')].every((i) => i.complete && i.naturalWidth > 0));
  await H.screenshot(page, 'chat-links-images');
  // A click opens another window; the app stays where it is.
  const at = page.url();
  const [popup] = await Promise.all([page.waitForEvent('popup'), page.click('.md a:text("the notes")')]);
  await popup.close();
  assert.equal(page.url(), at);
  assert.deepEqual(outside, []);
});

test('tool cards pair with their own results when answers reuse call ids', async (t) => {
  const call = (path) => ({ id: 'call_1', name: 'read_file', arguments: JSON.stringify({ path }) });
  const messages = [
    { id: 'u1', role: 'user', content: 'read a', time: 1 },
    { id: 'a1', role: 'assistant', content: '', tool_calls: [call('a.txt')], time: 1 },
    { id: 't1', role: 'tool', content: 'text of A', tool_call_id: 'call_1', tool_name: 'read_file', tool_ok: true, time: 1 },
    { id: 'a2', role: 'assistant', content: 'Read A.', time: 1 },
    { id: 'u2', role: 'user', content: 'read b', time: 2 },
    { id: 'a3', role: 'assistant', content: '', tool_calls: [call('b.txt')], time: 2 },
    { id: 't2', role: 'tool', content: 'no such file', tool_call_id: 'call_1', tool_name: 'read_file', tool_ok: false, time: 2 },
    { id: 'u3', role: 'user', content: 'read c', time: 3 },
    { id: 'a4', role: 'assistant', content: '', tool_calls: [call('c.txt')], time: 3 },
  ];
  const { page } = await chatPage(t, { replies: [] }, { chats: [{ title: 'Reads', updated: Math.floor(Date.now() / 1000), messages }] });
  await page.click('.chat-item');
  await page.waitForSelector('.tool-card');
  const cards = await page.$$eval('.tool-card', (els) => els.map((c) => [c.querySelector('.tool-summary').textContent, c.querySelector('.tool-state').textContent, c.querySelector('.tool-body').textContent]));
  // The last call has no result, and no turn runs: it was not run.
  assert.deepEqual(cards.map((c) => c[1]), ['done', 'failed', 'not run']);
  assert.deepEqual(cards.map((c) => c[2]).slice(0, 2), ['text of A', 'no such file']);
  assert.match(cards[0][0], /a\.txt/);
  assert.match(cards[2][2], /c\.txt/);
});



test('an image card whose result made no picture shows the failure, not what the model is told to say', async (t) => {
  const call = (id) => ({ id, name: 'generate_image', arguments: JSON.stringify({ prompt: 'a cat' }) });
  // Reported as done for the model, which is to tell the owner: no picture exists. The owner reads
  // why, not the instruction to the model.
  const downloading = "The image engine is downloading for the first time (2.1 GB, one time). Images are NOT made yet; Tavrin will continue automatically when it's ready.";
  const failed = 'Image engine install failed: no space left on device (retry from Settings → Images).';
  const switching = "Tavrin is switching to a much faster image model for this PC (40% downloaded). Images are NOT made yet — they'll be made automatically as soon as it's ready.";
  const toModel = " Tell the user this in one line (don't claim images exist), then continue with other useful work or stop — don't call generate_image again in this reply.";
  const created = 'Created 1 image(s) at 512x512 in 3s:\n📎 /w/Images/cat-1.png\nLook at the results with the user.';
  const results = [
    [downloading + toModel, ['failed', true, downloading]],
    [created, ['done', false, created]],
    [failed + toModel, ['failed', true, failed]],
    [switching + " Tell the user in one line, then continue with other useful work; don't call generate_image again in this reply.", ['failed', true, switching]],
  ];
  const messages = [
    { id: 'u1', role: 'user', content: 'draw a cat', time: 1 },
    { id: 'a1', role: 'assistant', content: '', tool_calls: results.map((r, i) => call('c' + i)), time: 1 },
    ...results.map(([content], i) => ({ id: 't' + i, role: 'tool', content, tool_call_id: 'c' + i, tool_name: 'generate_image', tool_ok: true, time: 1 })),
  ];
  const { page } = await chatPage(t, { replies: [] }, { chats: [{ title: 'Cat', updated: Math.floor(Date.now() / 1000), messages }] });
  await page.click('.chat-item');
  await page.waitForSelector('.tool-card');
  const cards = await page.$$eval('.tool-card', (els) => els.map((c) => [c.querySelector('.tool-state').textContent, c.classList.contains('failed'), c.querySelector('.tool-body').textContent]));
  assert.deepEqual(cards, results.map((r) => r[1]));
  await page.click('.tool-card >> nth=2');
  await page.addStyleTag({ content: '*, *::before, *::after { transition: none !important; animation: none !important; }' });
  for (const theme of ['dark', 'light']) {
    await page.evaluate((th) => (document.documentElement.dataset.theme = th), theme);
    await H.screenshot(page, 'chat-image-failed-' + theme);
  }
});

// An answer with more calls than the server runs in one message (16): the first 16 run, the next
// holds the one refusal they share, and the rest never ran. Drawn from storage after the turn and
// reopened later, every card says what it became.
test('a reopened chat shows every call as what it became', async (t) => {
  const calls = [];
  for (let i = 0; i < 20; i++) calls.push({ index: i, id: 'call_' + i, name: 'calculate', arguments: JSON.stringify({ expression: i + '+1' }) });
  const { page } = await chatPage(t, {
    replies: [
      { match: { tool_result: false }, frames: [{ tool_calls: calls }, { finish: 'tool_calls' }] },
      { match: { tool_result: true }, frames: [{ content: 'Worked out the first sixteen.' }, { finish: 'stop' }] },
    ],
  });
  await type(page, 'work out twenty sums');
  await page.waitForFunction(() => !document.querySelector('.msg.assistant.live') && /first sixteen/.test(document.querySelector('#thread').textContent), null, { timeout: 60000 });
  const refusal = 'too many tool calls in one message; at most 16';
  for (const when of ['after the turn', 'reopened']) {
    if (when === 'reopened') {
      await page.reload();
      await H.waitForScreen(page);
      await page.click('.chat-item');
    }
    await page.waitForFunction(() => document.querySelectorAll('.tool-card').length === 20);
    const cards = await page.$$eval('.tool-card', (els) => els.map((c) => [c.querySelector('.tool-state').textContent, c.querySelector('.tool-body').textContent]));
    assert.deepEqual(cards.map((c) => c[0]), [...Array(16).fill('done'), 'failed', 'not run', 'not run', 'not run'], when);
    assert.deepEqual(cards.slice(16).map((c) => c[1]), [refusal, refusal, refusal, refusal], when);
  }
  await page.click('.tool-card >> nth=18');
  await page.evaluate(() => document.querySelectorAll('.tool-card')[16].scrollIntoView());
  for (const theme of ['dark', 'light']) {
    await page.evaluate((th) => (document.documentElement.dataset.theme = th), theme);
    await H.screenshot(page, 'chat-calls-not-run-' + theme);
  }
});

// A call whose turn still runs (here: waiting for the owner's OK) is waiting, not "not run", in a
// page opened meanwhile.
test('a call of a running answer shows waiting after a reload', async (t) => {
  const { page, server } = await chatPage(t, {
    replies: [
      { match: { tool_result: false }, frames: [toolCall('call_9', 'run_command', { command: 'echo hi' }), { finish: 'tool_calls' }] },
      { match: { tool_result: true }, frames: [{ content: 'Okay, I left it.' }, { finish: 'stop' }] },
    ],
  });
  await type(page, 'run echo');
  await page.waitForSelector('.approval-card');
  await page.reload();
  await H.waitForScreen(page);
  await page.waitForSelector('#thread .tool-card');
  assert.equal(await page.textContent('.tool-card .tool-state'), 'waiting…');
  const answer = await fetch(server.url + 'api/approvals/call_9', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ Decision: 'deny' }),
  });
  assert.deepEqual(await answer.json(), { ok: true });
  await page.waitForFunction(() => /Okay, I left it\./.test(document.querySelector('#thread').textContent), null, { timeout: 30000 });
  await page.waitForFunction(() => document.querySelector('.tool-card .tool-state').textContent === 'declined');
});

test('a long chat shows its newest 160 messages and a button for the rest', async (t) => {
  const messages = [];
  for (let i = 0; i < 500; i++) {
    messages.push({ id: 'm' + i, role: i % 2 ? 'assistant' : 'user', content: (i % 2 ? 'Answer ' : 'Question ') + i, time: 1 });
  }
  const chat = { title: 'Long', updated: Math.floor(Date.now() / 1000), messages };
  const { page } = await chatPage(t, { replies: [] }, { chats: [chat] });
  await page.click('.chat-item');
  await page.waitForSelector('.earlier');
  assert.equal(await page.textContent('.earlier'), 'Show 340 earlier messages');
  assert.equal(await page.$$eval('#thread .msg', (els) => els.length), 160);
  await page.click('.earlier');
  await page.waitForFunction(() => document.querySelectorAll('#thread .msg').length === 500);
  // The older answers' Markdown fills in after the first frame.
  await page.waitForFunction(() => !document.querySelector('.md.pending'));
  assert.equal(await page.$$eval('#thread .md', (els) => els.length), 250);
});

test('update_plan calls of one request share one plan card, live and after a reload', async (t) => {
  const hostile = '<img src=x onerror="window.pwned=1">';
  const plan = (statuses) => ({ steps: [
    { text: 'Sketch the level', status: statuses[0] },
    { text: 'Build the game loop', status: statuses[1] },
    { text: hostile, status: statuses[2] },
  ] });
  const { page } = await chatPage(t, {
    replies: [
      { match: { step: 1 }, frames: [toolCall('call_p1', 'update_plan', plan(['done', 'active', 'pending'])), { finish: 'tool_calls' }] },
      { match: { step: 2 }, frames: [{ ...toolCall('call_p2', 'update_plan', plan(['done', 'done', 'active'])), delay_ms: 1500 }, { finish: 'tool_calls' }] },
      { match: { step: 3 }, frames: [{ content: 'All three steps are underway.', delay_ms: 800 }, { finish: 'stop' }] },
    ],
  });
  await type(page, 'build me an obby');
  await page.waitForSelector('.plan-card.live .plan-count:text("1/3 done")');
  assert.equal(await page.$$eval('.plan-card', (els) => els.length), 1);
  await H.screenshot(page, 'chat-plan-live');
  // The second call replaces the card where it stood.
  await page.waitForSelector('.plan-card.live .plan-count:text("2/3 done")');
  assert.equal(await page.$$eval('.plan-card', (els) => els.length), 1);
  await page.waitForFunction(() => !document.querySelector('.msg.assistant.live'));
  await H.screenshot(page, 'chat-plan-done');

  const card = async () => page.$$eval('.plan-card', (els) => els.map((e) => ({
    count: e.querySelector('.plan-count').textContent,
    steps: [...e.querySelectorAll('li')].map((li) => li.textContent),
    bar: Math.round(parseFloat(e.querySelector('.plan-bar span').style.width)),
  })));
  const want = [{ count: '2/3 done', steps: ['✓ Sketch the level', '✓ Build the game loop', hostile], bar: 67 }];
  assert.deepEqual(await card(), want);
  assert.equal(await page.$$eval('.plan-card img', (els) => els.length), 0);

  // The stored chat shows the last plan of the request only.
  await page.reload();
  await H.waitForScreen(page);
  await page.click('.chat-item');
  await page.waitForSelector('.plan-card');
  assert.deepEqual(await card(), want);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  await H.screenshot(page, 'chat-plan-stored');
});

test('a stored plan of steps as text shows empty, and one of 10,000 steps lists the first ones', async (t) => {
  const call = (id, args) => ({ id, name: 'update_plan', arguments: typeof args === 'string' ? args : JSON.stringify(args) });
  const many = { steps: Array.from({ length: 10000 }, (_, i) => ({ text: 'Step ' + i, status: i < 2 ? 'done' : 'pending' })) };
  const messages = [
    { id: 'u1', role: 'user', content: 'plan it', time: 1 },
    { id: 'a1', role: 'assistant', content: '', tool_calls: [call('c1', '{"steps":"1. Build 2. Ship"}')], time: 1 },
    { id: 't1', role: 'tool', content: 'Plan complete (0/0). Give the user a crisp summary.', tool_call_id: 'c1', tool_name: 'update_plan', tool_ok: true, time: 1 },
    { id: 'u2', role: 'user', content: 'plan everything', time: 2 },
    { id: 'a2', role: 'assistant', content: '', tool_calls: [call('c1', many)], time: 2 },
    { id: 't2', role: 'tool', content: 'Plan updated (2/10000 done). Next: Step 2', tool_call_id: 'c1', tool_name: 'update_plan', tool_ok: true, time: 2 },
  ];
  const { page } = await chatPage(t, { replies: [] }, { chats: [{ title: 'Plans', updated: Math.floor(Date.now() / 1000), messages }] });
  await page.click('.chat-item');
  await page.waitForSelector('.plan-card');
  const cards = await page.$$eval('.plan-card', (els) => els.map((e) => ({
    count: e.querySelector('.plan-count').textContent,
    items: e.querySelectorAll('li').length,
    last: e.querySelector('li:last-child') ? e.querySelector('li:last-child').textContent : '',
  })));
  assert.deepEqual(cards, [
    { count: '0/0 done', items: 0, last: '' },
    { count: '2/10000 done', items: 51, last: '… 9950 more' },
  ]);
});

test('a slow local reply offers Zedur, and "Not now" snoozes the offer for a week', async (t) => {
  const { page } = await chatPage(t, {
    replies: [{ frames: [{ content: 'Slow answer.', delay_ms: 12500 }, { finish: 'stop' }, { timings: true }] }],
  }, { settings: { cloud_boost: 'hard' } }); // no key and no own cloud: the reply stays local
  await type(page, 'hello');
  await page.waitForSelector('.zedur-offer', { timeout: 30000 });
  await page.waitForFunction(() => !document.querySelector('.msg.assistant.live'));
  assert.match(await page.textContent('.zedur-offer'), /^⚡ Want replies in about a second\? Zedur lets Tavrin use/);
  await H.screenshot(page, 'chat-zedur-offer');
  const before = Date.now();
  await page.click('.zedur-offer button:text("Not now")');
  await page.waitForFunction(() => !document.querySelector('.zedur-offer'));
  const snooze = Number(await page.evaluate(() => localStorage.getItem('turboSnooze')));
  const week = 7 * 24 * 3600 * 1000;
  assert.ok(snooze >= before + week && snooze <= Date.now() + week, String(snooze));
});

test('the rating control posts a rating, shows it pressed and thanks the owner', async (t) => {
  const messages = [
    { id: 'u1', role: 'user', content: 'How do I make a part spin?', time: 1 },
    { id: 'a1', role: 'assistant', content: 'Rotate its CFrame a little every frame from a Script.', time: 1 },
    { id: 'u2', role: 'user', content: 'And save coins between sessions?', time: 2 },
    { id: 'a2', role: 'assistant', content: 'Use a DataStore keyed by player.UserId, saved on PlayerRemoving.', time: 2 },
  ];
  const chat = { title: 'Rated', updated: Math.floor(Date.now() / 1000), messages };
  const { page, home } = await chatPage(t, { replies: [] }, { chats: [chat] });
  await page.click('.chat-item');
  await page.waitForSelector('.msg.assistant .rating');
  assert.equal(await page.$$eval('.msg.assistant .rating', (els) => els.length), 2);
  const answer = (id) => `.msg.assistant[data-id="${id}"]`;
  assert.deepEqual(await page.$$eval(answer('a1') + ' .rate', (els) => els.map((e) => [e.textContent, e.title, e.getAttribute('aria-pressed')])),
    [['👍', 'Good answer', 'false'], ['👎', 'Bad answer', 'false']]);

  let asked = null;
  page.once('dialog', (d) => {
    asked = d.message();
    d.accept('always test the script first');
  });
  await page.click(answer('a1') + ' .rate[title="Bad answer"]');
  await page.waitForFunction(() => /Got it — Tavrin will learn from this/.test((document.querySelector('#toast') || {}).textContent || ''));
  assert.equal(asked, 'What should Tavrin do differently? (it learns this)');
  await page.waitForSelector(answer('a1') + ' .rate.pressed[title="Bad answer"]');
  await H.screenshot(page, 'chat-rating-down');
  const stored = () => JSON.parse(fs.readFileSync(path.join(home, 'chats', chat.id + '.json'), 'utf8'));
  assert.equal(stored().messages[1].rating, -1);
  const lessons = JSON.parse(fs.readFileSync(path.join(home, 'lessons.json'), 'utf8'));
  assert.deepEqual(lessons.map((l) => [l.text, l.source]), [['always test the script first', 'feedback']]);

  await page.click(answer('a2') + ' .rate[title="Good answer"]');
  await page.waitForFunction(() => /Thanks — saved as a good example/.test(document.querySelector('#toast').textContent));
  await page.waitForSelector(answer('a2') + ' .rate.pressed[title="Good answer"]');
  assert.equal(stored().messages[3].rating, 1);
  // Drawn again from the server, the ratings stay.
  await page.reload();
  await H.waitForScreen(page);
  await page.click('.chat-item');
  await page.waitForSelector(answer('a1') + ' .rate.pressed[title="Bad answer"]');
  assert.equal(await page.$$eval('.rate.pressed', (els) => els.length), 2);
});
