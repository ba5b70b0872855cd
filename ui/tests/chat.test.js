// The chat view in headless Chromium against the real program, its turns answered by the scripted
// model server: sending, the queue, tool cards, approvals, discarded drafts, long chats and ratings.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');

const browser = H.useBrowser();

// A page on a program whose model is the fake running `script`.
async function chatPage(t, script, options = {}) {
  const fake = await H.startFakeLlm(script);
  t.after(() => fake.stop());
  return H.openPage(t, browser, {
    settings: { setup_done: true, think_mode: 'fast', ...(options.settings || {}) },
    chats: options.chats || [],
    env: { TAVRIN_ENGINE_URL: fake.url },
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
  });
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
  await type(page, 'run echo');
  await page.waitForSelector('.approval-card[role="alertdialog"][aria-label="Approval needed"]');
  assert.equal(await page.textContent('.approval-head'), 'Tavrin wants to run a command');
  assert.match(await page.textContent('pre.approval-preview'), /^echo hi\n\n\(in .*\)$/);
  await page.waitForFunction(() => document.activeElement && document.activeElement.textContent === 'Allow');
  await H.screenshot(page, 'chat-approval');
  // The buttons give way at once, before the turn answers.
  const state = await page.evaluate(() => {
    document.querySelector('.approval-card .btn.danger').click();
    return document.querySelector('.approval-buttons').textContent;
  });
  assert.equal(state, 'Declined');
  await page.waitForFunction(() => !document.querySelector('.approval-card'));
  await page.waitForFunction(() => /Okay, I left it\./.test(document.querySelector('#thread').textContent));
  assert.equal(posted.CallID, 'call_9');
  assert.equal(posted.Decision, 'deny');
  assert.ok(posted.TurnID);
  await page.waitForSelector('.tool-card.failed');
});

test('a discarded draft leaves the thread and the notice stays after the redraw', async (t) => {
  const { page } = await chatPage(t, {
    replies: [
      { match: { step: 1 }, frames: [{ content: 'Broken draft' }, { error: 'Failed to parse tool call arguments', delay_ms: 300 }] },
      { match: { step: 2 }, frames: [{ content: 'The real answer.' }, { finish: 'stop' }] },
    ],
  });
  await type(page, 'go');
  await page.waitForFunction(() => /The real answer\./.test(document.querySelector('#thread').textContent));
  await page.waitForFunction(() => !document.querySelector('.msg.assistant.live'));
  const text = await page.textContent('#thread');
  assert.doesNotMatch(text, /Broken draft/);
  assert.match(text, /Fixing a malformed tool call and retrying…/);
});

test('a refused send shows the server error', async (t) => {
  const { page } = await chatPage(t, { replies: [] });
  await page.route(/\/api\/chat$/, (route) => route.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"chat not found"}' }));
  await type(page, 'hello');
  await page.waitForSelector('.error-line');
  assert.equal(await page.textContent('.error-line'), '⚠ chat not found');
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
