// Tavrin chat view: the thread of the open chat, the composer, and the live rendering of a turn
// while the assistant answers (POST /api/chat, read as a stream of `data:` events). Model and tool
// text reaches the page as text nodes, or as HTML only through md (DOMPurify).
import * as F from './format.js';
import {
  $, api, C, h, late, markdownReady, md, mdCache, mdMany, S, say, settings, toast,
} from './shell.js';
import { phoneCard } from './phone.js';
import { Voice } from './voice.js';
import { BIZ_IDEAS, pickerEls, refreshPicker, updatePicker } from './models.js';
import { openSettings } from './settings.js';
import { fileCards, onTurnFile } from './studio.js';

const MAX_IMAGE = 12 * 1024 * 1024;
// A drawn thread renders the Markdown of its newest messages at once and of the older ones in
// batches after the first frame, so a long chat shows at once. A batch runs for about a frame's
// time (LAZY_MS), so the page stays responsive while it fills.
const EAGER_MESSAGES = 24;
const LAZY_BATCH = 16;
const LAZY_MS = 12;

function mdCached(text) {
  let html = mdCache.get(text);
  if (html === undefined) {
    html = md(text);
    if (markdownReady()) keepMd(text, html);
  }
  return html;
}

function keepMd(text, html) {
  if (mdCache.size >= 4000) mdCache.clear();
  mdCache.set(text, html);
}

// Renders the texts not yet cached together (see mdMany).
function cacheMd(texts) {
  if (!markdownReady()) return;
  const todo = [...new Set(texts.filter((t) => !mdCache.has(t)))];
  if (!todo.length) return;
  mdMany(todo).forEach((html, i) => keepMd(todo[i], html));
}

let lazyToken = 0;
function fillLater(pending) {
  const token = ++lazyToken;
  const step = () => {
    if (token !== lazyToken) return;
    const stick = nearBottom();
    const t0 = performance.now();
    do {
      const batch = pending.splice(-LAZY_BATCH);
      cacheMd(batch.map((el) => el.dataset.text));
      for (const el of batch) {
        el.innerHTML = mdCached(el.dataset.text);
        el.classList.remove('pending');
        delete el.dataset.text;
      }
    } while (pending.length && performance.now() - t0 < LAZY_MS);
    if (stick) toBottom(true);
    if (pending.length) setTimeout(step, 0);
  };
  if (pending.length) setTimeout(step, 0);
}

function thread() {
  return $('#thread');
}

function nearBottom() {
  const t = thread();
  return !t || t.scrollHeight - t.scrollTop - t.clientHeight < 80;
}

function toBottom(force) {
  const t = thread();
  if (t && (force || C.follow)) t.scrollTop = t.scrollHeight;
}

// " <generation>" of the edition in use ("" when unknown).
function generation() {
  const edId = (S.chat && S.chat.edition) || S.edition || settings().edition || 'tavrin';
  const ed = ((S.state || {}).editions || []).find((e) => e.id === edId);
  // The version as the edition's name gives it ("Tavrin 2.5"), so every place reads the same.
  const m = ed && /\d+(\.\d+)*/.exec(ed.name || '');
  return m ? ' ' + m[0] : ed && ed.gen ? ' ' + ed.gen : '';
}

// ---------------------------------------------------------------------------------------------
// Thread

function welcome() {
  const edId = (S.chat && S.chat.edition) || S.edition || settings().edition || 'tavrin';
  const business = edId.startsWith('business');
  const name = settings().user_name;
  const ask = business ? 'What business are we building' : 'What are we making';
  const heading = ask + (name ? ', ' + name : '') + '?';
  const text = business
    ? 'Give me one sentence — any kind of business. I build the brand, store and marketing, find customers, track real profit, and keep growing it on Zivudirad 24/7. You\'re the owner; I ask before spending money or contacting anyone.'
    : 'Tavrin' + generation() + ' — I think when it matters, plan big tasks, check my own work, remember what matters, and run entirely on this PC. Common Roblox questions get verified answers instantly. Roblox, code, websites, images, business — just say it.';
  const ideas = business
    ? BIZ_IDEAS
    : [['Build a save system', 'DataStore saving with retries, session locking and autosave'],
      ['Secure my remotes', 'Server-side validation for a shop RemoteEvent'],
      ['Look at my Studio place', 'Inspect what\'s open in Roblox Studio and summarize it'],
      ['Fix an error', 'Paste an error or drop a screenshot and I\'ll track it down']];
  return h('div', { class: 'empty-thread welcome' },
    h('div', { class: 'orb' + (business ? ' gold' : '') }),
    h('div', { id: 'picker' }),
    h('h2', null, heading),
    h('p', { class: 'welcome-text' }, text),
    h('div', { class: 'ideas' }, ideas.map(([label, fill]) =>
      h('button', { type: 'button', class: 'idea', onclick: () => {
        const box = $('#msg');
        box.value = fill;
        grow(box);
        box.focus();
      } }, label))));
}

export function renderThread() {
  const el = thread();
  if (!el) return;
  const title = $('#title');
  if (title) title.textContent = (S.chat && S.chat.title) || 'New chat';
  const msgs = (S.chat && S.chat.messages) || [];
  if (!msgs.length) {
    el.replaceChildren(welcome());
    refreshPicker();
    return;
  }
  const results = pairResults(msgs);
  // Within each request only the last plan is shown.
  const lastPlan = new Map();
  let request = 0;
  for (const m of msgs) {
    if (m.role === 'user') request++;
    for (const c of m.tool_calls || []) if (c.name === 'update_plan') lastPlan.set(request, c);
  }
  const shown = msgs.filter((m) => m.role !== 'tool');
  const win = F.threadWindow(shown.length, C.all === S.chat.id);
  const list = h('div', { class: 'messages' });
  if (win.hidden) {
    list.appendChild(h('button', { type: 'button', class: 'earlier', onclick: () => {
      C.all = S.chat.id;
      renderThread();
    } }, 'Show ' + win.hidden + ' earlier messages'));
  }
  request = 0;
  let index = 0;
  const pending = [];
  const eagerFrom = shown.length - EAGER_MESSAGES;
  cacheMd(msgs.filter((m) => m.role === 'assistant' && m.content).slice(-EAGER_MESSAGES).map((m) => m.content));
  for (const m of msgs) {
    if (m.role === 'user') request++;
    if (m.role === 'tool') continue;
    const at = index++;
    if (at < win.start) continue;
    const el2 = m.role === 'user' ? userEl(m.content, (m.images || []).map((n) => '/api/images/' + encodeURIComponent(n)))
      : assistantEl(m, results, lastPlan.get(request), at < eagerFrom ? pending : null);
    if (el2) list.appendChild(el2);
  }
  for (const line of C.turnLines) if (line.chat === S.chat.id) list.appendChild(line.el);
  if (watchedTurn()) list.appendChild(watchingEl());
  el.replaceChildren(list);
  toBottom(true);
  fillLater(pending);
}

// Each tool call's result message (keyed by the call object). A result belongs to the calls of
// the assistant message it follows: by id among those, else the first one still without a result.
// Ids alone are not enough: a server that numbers calls per answer repeats them across answers.
function pairResults(msgs) {
  const results = new Map();
  let open = [];
  for (const m of msgs) {
    if (m.role === 'assistant' && (m.tool_calls || []).length) {
      open = m.tool_calls.slice();
    } else if (m.role === 'user') {
      open = [];
    } else if (m.role === 'tool') {
      let at = open.findIndex((c) => m.tool_call_id && c.id === m.tool_call_id);
      if (at < 0) at = 0;
      if (at >= open.length) continue;
      results.set(open[at], m);
      open.splice(at, 1);
    }
  }
  return results;
}

function userEl(text, images) {
  return h('div', { class: 'msg user' }, h('span', { class: 'sr-only' }, 'You said'),
    h('div', { class: 'user-col' },
      images && images.length ? h('div', { class: 'user-images' }, images.map((src) => h('img', { src, alt: 'attached image' }))) : null,
      text ? h('div', { class: 'bubble' }, text) : null));
}

// `plan` is the one update_plan call of its request to draw. `pending`, when given, takes the message's Markdown element to render later (shown as plain text
// meanwhile) unless it is cached.
function assistantEl(m, results, plan, pending) {
  const parts = [];
  if (m.reasoning) parts.push(thoughtBox(m.reasoning, 'Thought it through', false));
  if (m.content) {
    if (pending && !mdCache.has(m.content)) {
      const el = h('div', { class: 'md pending' }, m.content);
      el.dataset.text = m.content;
      pending.push(el);
      parts.push(el);
    } else {
      parts.push(h('div', { class: 'md', html: mdCached(m.content) }));
    }
  }
  // The files the calls made follow their cards, as they do while the answer streams.
  const made = [];
  for (const c of m.tool_calls || []) {
    const r = results.get(c);
    if (c.name === 'update_plan') {
      if (c === plan) parts.push(planCard(c.arguments, false));
      continue;
    }
    const card = toolEl(c.id, c.name, '', c.arguments);
    if (r) finishCard(card, r.tool_ok !== false, r.content);
    parts.push(card);
    if (r) made.push(r);
  }
  if (!(m.tool_calls || []).length && (m.files || []).length) made.push(m);
  parts.push(...fileCards(...made));
  const stats = m.stats && Object.keys(m.stats).length && (m.content || !(m.tool_calls || []).length);
  if (stats) parts.push(statsEl(m.stats));
  if (m.content) parts.push(ratingEl(m));
  if (!parts.length) return null;
  return h('div', { class: 'msg assistant', 'data-id': m.id }, h('span', { class: 'sr-only' }, 'Tavrin said'), h('div', { class: 'orb tiny' }), h('div', { class: 'body' }, parts));
}

// The open chat's answer that runs without this page's stream (another tab, or before a reload):
// shown as thinking until the server says the turn ended.
function watchingEl() {
  return h('div', { class: 'msg assistant live watching' }, h('div', { class: 'orb tiny thinking' }),
    h('div', { class: 'body' }, h('div', { class: 'thinking-label' }, 'Thinking', h('span', { class: 'dots' }, h('i'), h('i'), h('i')))));
}

function thoughtBox(text, title, open) {
  const pre = h('div', { class: 'thought-text' }, text);
  const box = h('details', { class: 'thought', open }, h('summary', null, title), pre);
  box.textEl = pre;
  return box;
}

function statsEl(st) {
  return h('div', { class: 'stats' }, F.statsParts(st).join('  ·  '));
}

// The 👍 / 👎 control under a saved answer. A press posts the rating (👎 first asks what to do
// differently) and draws the control again with it; pressing a pressed button posts it again.
function ratingEl(m) {
  const chatId = S.chat && S.chat.id;
  if (!chatId || !m.id) return null;
  const box = h('div', { class: 'rating' });
  const button = (icon, label, value) => {
    const pressed = value > 0 ? (m.rating || 0) > 0 : (m.rating || 0) < 0;
    return h('button', {
      type: 'button',
      class: 'rate' + (pressed ? ' pressed' : ''),
      title: label,
      'aria-label': label,
      'aria-pressed': pressed ? 'true' : 'false',
      onclick: () => rate(value),
    }, icon);
  };
  const draw = () => box.replaceChildren(button('👍', 'Good answer', 1), button('👎', 'Bad answer', -1));
  async function rate(value) {
    let note = '';
    if (value < 0) note = window.prompt('What should Tavrin do differently? (it learns this)') || '';
    try {
      await api('/api/chats/' + encodeURIComponent(chatId) + '/rate', { body: { msg_id: m.id, rating: value, note } });
    } catch (e) {
      toast(e.message);
      return;
    }
    m.rating = value;
    draw();
    toast(value > 0 ? 'Thanks — saved as a good example' : 'Got it — Tavrin will learn from this');
  }
  draw();
  return box;
}

// The plan card of an update_plan call. Step texts come from the model: they go in as text. A
// plan of more than PLAN_STEPS steps lists the first ones and how many more there are.
const PLAN_STEPS = 50;
function planCard(raw, live) {
  const plan = F.planSteps(raw);
  const shown = plan.steps.slice(0, PLAN_STEPS);
  const more = plan.total - shown.length;
  return h('div', { class: 'plan-card' + (live ? ' live' : '') },
    h('div', { class: 'plan-head' }, h('b', null, 'Plan'), h('span', { class: 'plan-count' }, plan.done + '/' + plan.total + ' done')),
    h('div', { class: 'plan-bar' }, h('span', { style: 'width:' + (plan.total ? (100 * plan.done) / plan.total : 0) + '%' })),
    h('ol', null, shown.map((s) => h('li', { class: s.status }, (s.status === 'done' ? '✓ ' : '') + s.text)),
      more > 0 ? h('li', { class: 'more' }, '… ' + more + ' more') : null));
}

// A collapsible tool card: icon, title, argument summary and state; the body shows the output, or
// the raw arguments while there is none.
function toolEl(callID, name, title, raw) {
  const info = F.toolInfo(name, title);
  const state = h('span', { class: 'tool-state' }, 'waiting…');
  const summary = h('span', { class: 'tool-summary' }, F.argSummary(raw));
  const body = h('pre', { class: 'tool-body' }, raw || '');
  const card = h('details', { class: 'tool-card', 'data-call': callID },
    h('summary', null, h('span', { class: 'tool-icon' }, info.icon), h('span', { class: 'tool-title' }, info.title), summary, state),
    body);
  card.stateEl = state;
  card.summaryEl = summary;
  card.bodyEl = body;
  return card;
}

function finishCard(card, ok, output) {
  // The text for the model stays in the chat; the owner reads what happened.
  if (!ok && F.declined(output)) output = 'You declined this';
  card.stateEl.textContent = ok ? 'done' : output === 'You declined this' ? 'declined' : 'failed';
  card.classList.remove('working');
  card.classList.toggle('failed', !ok);
  card.bodyEl.textContent = output || '';
  if (card.summaryEl.classList.contains('live')) {
    card.summaryEl.textContent = Array.from(String(output || '').split('\n')[0]).slice(0, 140).join('');
  }
}

// ---------------------------------------------------------------------------------------------
// Composer

export function composerEl() {
  const box = h('textarea', { id: 'msg', rows: '1', placeholder: 'Message Tavrin…', 'aria-label': 'Message' });
  box.addEventListener('input', () => {
    grow(box);
    updateSend();
  });
  box.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      onSendButton(true);
    }
  });
  box.addEventListener('paste', (e) => {
    const files = Array.from((e.clipboardData && e.clipboardData.files) || []).filter((f) => f.type.startsWith('image/'));
    if (files.length) {
      e.preventDefault();
      files.forEach(addImage);
    }
  });
  const picker = h('input', { type: 'file', accept: 'image/*', multiple: true, hidden: true, id: 'imgpick' });
  picker.addEventListener('change', () => {
    Array.from(picker.files || []).forEach(addImage);
    picker.value = '';
  });
  const composer = h('div', { class: 'composer' },
    h('div', { class: 'thumbs', id: 'thumbs' }),
    h('div', { class: 'composer-row' },
      h('button', { type: 'button', class: 'attach-btn', id: 'attach', title: 'Attach image (needs vision)', 'aria-label': 'Attach image', onclick: () => picker.click() }, '+'),
      Voice.buttons(),
      box,
      pickerEls(),
      h('button', { type: 'button', class: 'send-btn', id: 'send', 'aria-label': 'Send', title: 'Send', onclick: () => onSendButton(false) }, '↑')),
    picker);
  composer.addEventListener('dragover', (e) => {
    e.preventDefault();
    composer.classList.add('drag');
  });
  composer.addEventListener('dragleave', () => composer.classList.remove('drag'));
  composer.addEventListener('drop', (e) => {
    e.preventDefault();
    composer.classList.remove('drag');
    Array.from((e.dataTransfer && e.dataTransfer.files) || []).filter((f) => f.type.startsWith('image/')).forEach(addImage);
  });
  const st = S.state || {};
  const hint = h('div', { class: 'hint' }, 'Tavrin' + generation() + ' · app ' + (st.version || '') + ' · Runs locally on this PC · Shift+Enter for a new line');
  return [h('div', { id: 'queue', class: 'queue', hidden: true }), composer, hint];
}

export function grow(box) {
  box.style.height = 'auto';
  box.style.height = Math.min(260, box.scrollHeight) + 'px';
}

function visionOn() {
  const e = (S.state || {}).engine;
  return !!(e && e.vision);
}

function addImage(file) {
  if (!visionOn()) {
    toast('Vision is off — turn it on in Settings → Brain.');
    return;
  }
  if (file.size > MAX_IMAGE) {
    toast('Image is over 12 MB.');
    return;
  }
  const reader = new FileReader();
  reader.onload = () => {
    S.images.push(String(reader.result));
    drawThumbs();
  };
  reader.readAsDataURL(file);
}

function drawThumbs() {
  const el = $('#thumbs');
  if (!el) return;
  el.replaceChildren(...S.images.map((src, i) => h('div', { class: 'thumb' }, h('img', { src, alt: 'attached image' }),
    h('button', { type: 'button', class: 'thumb-x', 'aria-label': 'Remove image', onclick: () => {
      S.images.splice(i, 1);
      drawThumbs();
    } }, '×'))));
  updateSend();
}

export function updateSend() {
  const btn = $('#send');
  const box = $('#msg');
  if (!btn || !box) return;
  const typed = box.value.trim() !== '' || S.images.length > 0;
  if (!answering()) {
    btn.textContent = '↑';
    btn.title = 'Send';
  } else if (!typed) {
    btn.textContent = '■';
    btn.title = 'Stop';
  } else {
    btn.textContent = '⤵';
    btn.title = 'Add to queue — runs when Tavrin finishes';
  }
  btn.setAttribute('aria-label', btn.title);
  late.updateStill();
}

function onSendButton(enter) {
  const box = $('#msg');
  const typed = box && (box.value.trim() !== '' || S.images.length > 0);
  if (answering() && !typed) {
    if (!enter) stop();
    return;
  }
  send({});
}

// The chat this page's turn runs in, or the open chat's turn that another page started; the
// running turns come from the server (S.turns: chat id -> turn id).
export function ownStream() {
  return S.streaming && !S.detached;
}

function watchedTurn() {
  const id = S.chat && S.chat.id;
  if (!id || ownStream()) return '';
  return (S.turns && S.turns[id]) || '';
}

export function answering() {
  return ownStream() || !!watchedTurn();
}

// Takes the server's list of running turns; the open chat is drawn again when its turn started or
// ended elsewhere.
export function setTurns(list) {
  if (!Array.isArray(list)) return;
  const before = watchedTurn();
  S.turns = {};
  for (const t of list) if (t && t.chat_id) S.turns[t.chat_id] = t.turn_id;
  if (watchedTurn() === before) return;
  updateSend();
  late.reloadChat().then(sendQueued);
}

function queuedHere() {
  const open = (S.chat && S.chat.id) || '';
  return C.queue.filter((q) => q.chat === open);
}

// Sends the open chat's next waiting message once nothing answers in it.
export function sendQueued() {
  if (S.streaming || watchedTurn()) return;
  const next = queuedHere()[0];
  if (!next) return;
  C.queue.splice(C.queue.indexOf(next), 1);
  drawQueue();
  setTimeout(() => send({ text: next.text, images: next.images }), 300);
}

export function drawQueue() {
  const el = $('#queue');
  if (!el) return;
  const here = queuedHere();
  el.hidden = here.length === 0;
  el.replaceChildren(
    ...here.map((q, i) => h('div', { class: 'queue-row' },
      h('span', { class: 'queue-n' }, String(i + 1)),
      h('span', { class: 'queue-text' }, q.text || '(image)'),
      h('button', { type: 'button', onclick: () => {
        const box = $('#msg');
        box.value = q.text;
        grow(box);
        C.queue.splice(C.queue.indexOf(q), 1);
        drawQueue();
      } }, 'Edit'),
      h('button', { type: 'button', 'aria-label': 'Remove', onclick: () => {
        C.queue.splice(C.queue.indexOf(q), 1);
        drawQueue();
      } }, '✕'))),
    h('div', { class: 'queue-note' }, here.length + ' queued — they\'ll run in order when Tavrin finishes'));
}

async function stop() {
  const turnID = ownStream() ? S.turn : watchedTurn();
  if (!turnID) return;
  try {
    await api('/api/stop', { method: 'POST', body: JSON.stringify({ TurnID: turnID }) });
  } catch (e) {
    // The turn ends on its own either way.
  }
}

// ---------------------------------------------------------------------------------------------
// Sending and the turn's stream

function addLine(cls, text) {
  const el = h('div', { class: cls }, text);
  const list = $('.messages', thread()) || thread();
  if (list.classList && list.classList.contains('empty-thread')) list.replaceChildren();
  list.appendChild(el);
  C.turnLines.push({ chat: S.chat && S.chat.id, el });
  toBottom();
  return el;
}

// An error of the turn in plain words, the technical message behind a "details" toggle.
function addError(message) {
  const plain = F.plainError(message);
  const el = addLine('error-line', '⚠ ' + plain.text);
  if (plain.detail) el.appendChild(h('details', { class: 'error-detail' }, h('summary', null, 'details'), h('pre', null, plain.detail)));
  return el;
}

function ensureList() {
  const t = thread();
  let list = $('.messages', t);
  if (!list) {
    list = h('div', { class: 'messages' });
    t.replaceChildren(list);
  }
  return list;
}

export async function send({ text, images, regenerate }) {
  const box = $('#msg');
  const queued = text !== undefined;
  if (!queued) {
    text = regenerate ? '' : (box ? box.value.trim() : '');
    images = S.images.slice();
  }
  images = images || [];
  if (!text && !images.length && !regenerate) return;
  let sent = null;
  if (S.streaming || watchedTurn()) {
    C.queue.push({ text, images, chat: (S.chat && S.chat.id) || '' });
    box.value = '';
    grow(box);
    S.images = [];
    drawThumbs();
    drawQueue();
    return;
  }
  const engine = (S.state || {}).engine || {};
  if (engine.status === 'error') {
    toast('Tavrin\'s brain hit a problem — open Settings → Brain to restart it.');
    return;
  }
  // A message the brain cannot read whole is refused here, with its size: sending it would
  // only fail later. The text stays in the box.
  const size = F.tokenEstimate(text);
  if (engine.n_ctx > 0 && size > engine.n_ctx) {
    if (queued) giveBack(text, images);
    addLine('error-line', '⚠ This message is about ' + size.toLocaleString('en-US') + ' tokens; the brain reads at most ' +
      Number(engine.n_ctx).toLocaleString('en-US') + ' at once. Shorten it or split it, then send again.');
    return;
  }
  if (!regenerate) {
    if (!queued && box) {
      box.value = '';
      grow(box);
      S.images = [];
      drawThumbs();
    }
    sent = ensureList().appendChild(userEl(text, images));
  }
  C.follow = true;
  toBottom(true);
  C.plan = null;
  C.turnLines = [];
  S.streaming = true;
  S.detached = false;
  S.turnChat = (S.chat && S.chat.id) || '';
  C.abort = new AbortController();
  updateSend();
  const edition = (S.chat && S.chat.edition) || S.edition || settings().edition || 'tavrin';
  const body = { chat_id: (S.chat && S.chat.id) || '', text, images, mode: S.mode, regenerate: !!regenerate, edition };
  try {
    const res = await fetch('/api/chat', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body), signal: C.abort.signal });
    if (!res.ok) {
      let msg = 'HTTP ' + res.status;
      try {
        msg = (await res.json()).error || msg;
      } catch (e) {
        // The status says enough.
      }
      // Not sent: the text goes back to the box for another try.
      if (sent) sent.remove();
      giveBack(text, images);
      addLine('error-line', '⚠ ' + msg);
    } else {
      await readEvents(res.body);
    }
  } catch (e) {
    // A stream this page let go of (another chat opened) runs on in the server: no error.
    if (!S.detached) addLine('error-line', '⚠ ' + (e && e.message ? e.message : String(e)));
  }
  finishTurn();
}

// Puts an unsent message back into the composer, after anything typed since.
function giveBack(text, images) {
  const box = $('#msg');
  if (box && text) {
    box.value = box.value.trim() ? box.value + '\n' + text : text;
    grow(box);
  }
  if (images.length) {
    S.images = images.concat(S.images);
    drawThumbs();
  }
  updateSend();
}

async function readEvents(stream) {
  const reader = stream.getReader();
  const decoder = new TextDecoder();
  let buf = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buf += decoder.decode(value, { stream: true });
    let at;
    while ((at = buf.indexOf('\n\n')) >= 0) {
      const piece = buf.slice(0, at);
      buf = buf.slice(at + 2);
      if (!piece.startsWith('data:')) continue;
      let ev;
      try {
        ev = JSON.parse(piece.slice(5));
      } catch (e) {
        continue;
      }
      handle(ev);
    }
  }
}

function finishTurn() {
  // A stream read to its end means the turn is over, whatever the event stream has said so far;
  // one let go of (another chat opened) runs on.
  if (!S.detached && S.turnChat && S.turns && S.turns[S.turnChat] === S.turn) delete S.turns[S.turnChat];
  let answer = '';
  for (const live of C.lives.values()) {
    finishLive(live);
    Voice.feed(live, true);
    if (live.content && live.mdEl) answer = live.mdEl.textContent;
  }
  if (!S.detached && answer.trim()) say('Tavrin answered: ' + firstSentence(answer));
  C.lives.clear();
  C.live = null;
  C.cards.clear();
  C.running = null;
  Voice.turnDone();
  S.streaming = false;
  S.turn = null;
  S.turnChat = '';
  C.abort = null;
  updateSend();
  // The notices the answer went past are over; one that closed the turn (a stop, a limit) stays.
  for (const l of C.turnLines) if (l.stale) l.el.remove();
  C.turnLines = C.turnLines.filter((l) => !l.stale);
  const detached = S.detached;
  S.detached = false;
  if (detached) late.reloadChatList();
  else late.reloadChat();
  sendQueued();
}

// The first sentence of an answer's text, at most 200 characters.
function firstSentence(text) {
  const flat = String(text).replace(/\s+/g, ' ').trim();
  const m = /^.*?[.!?](?=\s|$)/.exec(flat);
  const first = m ? m[0] : flat;
  return first.length > 200 ? first.slice(0, 199) + '…' : first;
}

// A live assistant message: painted at most once per display frame.
function startLive(id) {
  if (C.live) finishLive(C.live);
  const orb = h('div', { class: 'orb tiny thinking' });
  const label = h('div', { class: 'thinking-label' }, 'Thinking', h('span', { class: 'dots' }, h('i'), h('i'), h('i')));
  const body = h('div', { class: 'body' }, label);
  const el = h('div', { class: 'msg assistant live', 'data-id': id }, h('span', { class: 'sr-only' }, 'Tavrin said'), orb, body);
  ensureList().appendChild(el);
  const live = { id, el, body, orb, label, content: '', reasoning: '', mdEl: null, thought: null, start: Date.now(), thinkEnd: 0, reading: null, writes: new Map(), frame: 0 };
  C.lives.set(id, live);
  C.live = live;
  toBottom();
  return live;
}

function setOrb(live, mode) {
  live.orb.className = 'orb tiny ' + mode;
}

function paint(live) {
  if (live.frame) return;
  live.frame = requestAnimationFrame(() => {
    live.frame = 0;
    if (live.reasoning && live.thought) {
      live.thought.textEl.textContent = live.reasoning;
      live.thought.textEl.scrollTop = live.thought.textEl.scrollHeight;
    }
    if (live.content) {
      if (!live.mdEl) {
        live.mdEl = h('div', { class: 'md' });
        live.body.insertBefore(live.mdEl, live.thought ? live.thought.nextSibling : live.body.firstChild.nextSibling);
      }
      live.mdEl.innerHTML = md(live.content);
      live.mdEl.classList.add('caret');
    }
    toBottom();
  });
}

function finishLive(live) {
  if (live.frame) {
    cancelAnimationFrame(live.frame);
    live.frame = 0;
  }
  if (live.content && live.mdEl) live.mdEl.innerHTML = md(live.content);
  if (live.mdEl) live.mdEl.classList.remove('caret');
  setOrb(live, 'calm');
  live.label.remove();
  if (live.reading) live.reading.remove();
  if (live.thought) {
    const end = live.thinkEnd || Date.now();
    live.thought.querySelector('summary').textContent = 'Thought for ' + Math.max(1, Math.round((end - live.start) / 1000)) + ' s';
    live.thought.open = false;
  }
}

function liveWriteCard(live, index, name) {
  const w = live.writes.get(index);
  if (w.card) return w.card;
  const title = h('span', { class: 'tool-title' }, 'Writing file');
  const meta = h('span', { class: 'tool-summary' }, '');
  const state = h('span', { class: 'tool-state' }, 'click to watch');
  const text = h('pre', { class: 'tool-body' });
  const card = h('details', { class: 'tool-card live-write' }, h('summary', null, h('span', { class: 'tool-icon' }, '✏️'), title, meta, state), text);
  card.addEventListener('toggle', () => {
    state.textContent = card.open ? 'live' : 'click to watch';
    updateWrite(w);
  });
  w.card = card;
  w.parts = { title, meta, text };
  w.name = name;
  live.body.appendChild(card);
  toBottom();
  return card;
}

function updateWrite(w) {
  if (!w.card || w.frame) return;
  w.frame = requestAnimationFrame(() => {
    w.frame = 0;
    const path = F.partialField(w.raw, 'path');
    w.parts.title.textContent = 'Writing ' + (path ? path.split('/').pop() : 'file');
    let body = F.partialField(w.raw, 'content');
    if (!body) body = F.partialField(w.raw, 'new_text');
    w.parts.meta.textContent = F.countOf(F.lineCount(body), 'line') + ' · ' + (new Blob([body]).size / 1024).toFixed(1) + ' KB';
    if (w.card.open) {
      w.parts.text.textContent = body.length > 60000 ? '…' + body.slice(-60000) : body;
      w.parts.text.scrollTop = w.parts.text.scrollHeight;
    }
  });
}

function removeWrites(live) {
  for (const w of live.writes.values()) if (w.card) w.card.remove();
  live.writes.clear();
}

function currentBody() {
  if (!C.live) return ensureList();
  C.live.el.hidden = false;
  return C.live.body;
}

export function handle(ev) {
  if (S.detached && ev.type !== 'turn') return;
  const live = C.live;
  switch (ev.type) {
    case 'turn':
      S.turn = ev.turn_id;
      S.turnChat = ev.chat_id;
      if (!S.detached && (!S.chat || !S.chat.id)) {
        S.chat = { id: ev.chat_id, title: ev.title, messages: [] };
        const title = $('#title');
        if (title) title.textContent = ev.title || 'New chat';
        C.turnLines.forEach((l) => (l.chat = ev.chat_id));
        C.queue.forEach((q) => (q.chat = q.chat || ev.chat_id));
        late.rememberOpen(ev.chat_id);
      }
      break;
    case 'assistant_start':
      // A notice said what was happening before this answer began: it goes when the turn ends.
      for (const l of C.turnLines) if (l.el.classList.contains('notice-line')) l.stale = true;
      startLive(ev.id);
      break;
    case 'progress': {
      if (!live) break;
      const pct = Math.round((100 * (ev.done || 0)) / Math.max(1, ev.total || 0));
      if (!live.reading) {
        live.reading = h('div', { class: 'reading' });
        live.body.insertBefore(live.reading, live.body.firstChild);
      }
      live.reading.textContent = pct >= 100 ? '' : 'Reading… ' + pct + '%';
      setOrb(live, pct >= 100 ? 'thinking' : 'reading');
      live.orb.style.setProperty('--read', Math.max(2, Math.min(100, pct)) + '%');
      break;
    }
    case 'reasoning':
      if (!live) break;
      live.el.hidden = false;
      if (live.reading) {
        live.reading.remove();
        live.reading = null;
      }
      live.reasoning += ev.delta || '';
      if (!live.thought) {
        live.thought = thoughtBox('', 'Thinking…', true);
        live.body.insertBefore(live.thought, live.label.nextSibling);
      }
      paint(live);
      break;
    case 'content':
      if (!live) break;
      live.el.hidden = false;
      if (live.reading) {
        live.reading.remove();
        live.reading = null;
      }
      if (live.reasoning && !live.thinkEnd) live.thinkEnd = Date.now();
      live.content += ev.delta || '';
      if (live.thought) live.thought.open = false;
      live.label.hidden = true;
      setOrb(live, 'writing');
      Voice.feed(live, false);
      paint(live);
      break;
    case 'content_set': {
      const target = C.lives.get(ev.id) || live;
      if (!target) break;
      target.content = ev.content || '';
      paint(target);
      break;
    }
    case 'tool_args': {
      if (!live) break;
      if (!live.writes.has(ev.index)) live.writes.set(ev.index, { raw: '', card: null });
      const w = live.writes.get(ev.index);
      w.raw += ev.delta || '';
      if (ev.name === 'write_file' || ev.name === 'edit_file' || /"(content|new_text)"\s*:/.test(w.raw)) {
        liveWriteCard(live, ev.index, ev.name);
        updateWrite(w);
      }
      break;
    }
    case 'tool_call': {
      if (!live) break;
      removeWrites(live);
      if (ev.name === 'update_plan') {
        const card = planCard(ev.args, true);
        if (C.plan && C.plan.isConnected) {
          // The card stays where the plan first showed; a message that has nothing else to show
          // is hidden until something more comes to it.
          C.plan.replaceWith(card);
          if (!live.content && !live.reasoning && !live.body.querySelector('.tool-card, .file-card')) live.el.hidden = true;
        } else {
          live.body.appendChild(card);
        }
        C.plan = card;
        break;
      }
      if (live.mdEl) live.mdEl.classList.remove('caret');
      live.label.hidden = true;
      setOrb(live, 'thinking');
      const card = toolEl(ev.call_id, ev.name, ev.title, ev.args);
      C.cards.set(ev.call_id, card);
      currentBody().appendChild(card);
      toBottom();
      break;
    }
    case 'tool_running': {
      const card = C.cards.get(ev.call_id);
      if (card) {
        card.stateEl.textContent = 'working…';
        card.classList.add('working');
      }
      C.running = ev.call_id;
      break;
    }
    case 'tool_progress': {
      const card = C.cards.get(C.running);
      if (!card) break;
      if (ev.text) {
        card.summaryEl.textContent = ev.text;
        card.summaryEl.classList.add('live');
      }
      if (ev.image || ev.frac !== undefined) {
        // The thumbnail shines until the first preview arrives.
        if (!card.drawBox) {
          card.drawBox = h('div', { class: 'draw-box' }, h('div', { class: 'draw-thumb shine' }, h('img', { alt: '' })),
            h('div', { class: 'draw-side' }, h('div', { class: 'draw-bar' }, h('span')), h('div', { class: 'draw-text' })));
          card.after(card.drawBox);
        }
        if (ev.image) {
          card.drawBox.querySelector('img').src = ev.image;
          card.drawBox.querySelector('.draw-thumb').classList.remove('shine');
        }
        card.drawBox.querySelector('.draw-bar span').style.width = (Math.max(0.03, Math.min(1, Number(ev.frac) || 0)) * 100).toFixed(1) + '%';
        card.drawBox.querySelector('.draw-text').textContent = ev.text || '';
      }
      break;
    }
    case 'discard': {
      const gone = C.lives.get(ev.id);
      if (gone) {
        gone.el.remove();
        C.lives.delete(ev.id);
        if (C.live === gone) C.live = null;
      }
      break;
    }
    case 'approval':
      currentBody().appendChild(approvalCard(ev));
      toBottom(true);
      break;
    case 'approval_done': {
      const card = document.querySelector('.approval-card[data-call="' + CSS.escape(ev.call_id || '') + '"]');
      if (card) card.remove();
      break;
    }
    case 'tool_result': {
      const card = C.cards.get(ev.call_id);
      if (card) {
        finishCard(card, !!ev.ok, ev.output);
        if (card.drawBox) card.drawBox.remove();
      }
      break;
    }
    case 'stats': {
      const st = ev.stats || {};
      C.ctx = { ctx_used: st.ctx_used, n_ctx: st.n_ctx, chat: S.chat && S.chat.id };
      const target = C.lives.get(ev.id) || live;
      if (target && target.content) target.body.appendChild(statsEl(st));
      if (typeof st.tps === 'number' && S.state && S.state.engine) S.state.engine.last_tps = st.tps;
      updatePicker();
      offerZedur(st);
      break;
    }
    case 'setup_card': {
      const card = phoneCard(ev.channel);
      currentBody().appendChild(card);
      // Kept with the turn's lines, so the redraw at the turn's end shows it again.
      C.turnLines.push({ chat: S.chat && S.chat.id, el: card });
      toBottom(true);
      break;
    }
    case 'file':
      onTurnFile(currentBody(), ev);
      break;
    case 'notice':
      addLine('notice-line', ev.text || '');
      break;
    case 'error':
      addError(ev.text || '');
      break;
    default:
      // mode, tool_pending, done.
      break;
  }
}

// The Zedur offer under a slow reply from this PC. A failure while building it is ignored.
const SNOOZE_KEY = 'turboSnooze';
const SNOOZE_MS = 7 * 24 * 3600 * 1000;
function offerZedur(st) {
  try {
    const snooze = Number(localStorage.getItem(SNOOZE_KEY)) || 0;
    if (!F.zedurOffer(st, settings(), Date.now(), snooze, !!document.querySelector('.zedur-offer'))) return;
    const drop = () => {
      card.remove();
      C.turnLines = C.turnLines.filter((l) => l.el !== card);
    };
    const card = h('div', { class: 'zedur-offer', role: 'note' },
      h('p', null, h('strong', null, '⚡ Want replies in about a second?'),
        ' Zedur lets Tavrin use Tavrin\'s big cloud brains when you\'re online, so answers are much faster and smarter. It\'s free, takes a minute, and your messages go to the cloud only while Zedur is on.'),
      h('div', { class: 'zedur-buttons' },
        h('button', { type: 'button', class: 'btn primary', onclick: () => {
          S.fromZedurOffer = true;
          drop();
          openSettings('models');
          scrollToZedur(20);
        } }, 'Set up Zedur'),
        h('button', { type: 'button', class: 'btn', onclick: () => {
          localStorage.setItem(SNOOZE_KEY, String(Date.now() + SNOOZE_MS));
          drop();
        } }, 'Not now')));
    // Kept with the turn's lines, so the redraw at the turn's end shows it again under the reply.
    const list = $('.messages', thread()) || thread();
    list.appendChild(card);
    C.turnLines.push({ chat: S.chat && S.chat.id, el: card });
    toBottom();
  } catch (e) {
    // The offer is a nicety: the reply stands without it.
  }
}

// Scrolls Settings to the Zedur heading once it exists, trying every 100 ms `tries` times.
function scrollToZedur(tries) {
  const heading = document.getElementById('zedur');
  if (heading) heading.scrollIntoView({ block: 'start' });
  else if (tries > 0) setTimeout(() => scrollToZedur(tries - 1), 100);
}

// The owner's decision on a risky call.
function approvalCard(ev) {
  const verbs = { write_file: 'write a file', edit_file: 'edit a file', run_command: 'run a command' };
  const verb = verbs[ev.name] || 'use ' + (ev.title || ev.name);
  const preview = String(ev.preview || '');
  const asCode = ev.name in verbs || /^\s*[[{]/.test(preview);
  const buttons = h('div', { class: 'approval-buttons' });
  const turnID = S.turn;
  const shown = Date.now();
  // A key press meant for something else must never decide: a click made by Enter or Space (no
  // pointer: detail 0) in the card's first moments does nothing.
  const decide = (decision, e) => {
    if (e && e.detail === 0 && Date.now() - shown < APPROVAL_KEY_GUARD_MS) return;
    // The buttons go: focus on them goes back to the message box.
    const hadFocus = buttons.contains(document.activeElement);
    buttons.replaceChildren(h('span', { class: 'approval-state' }, decision === 'deny' ? 'Declined' : 'Allowed'));
    const box = $('#msg');
    if (hadFocus && box) box.focus();
    api('/api/approve', { method: 'POST', body: JSON.stringify({ TurnID: turnID, CallID: ev.call_id, Decision: decision }) }).catch(() => {});
  };
  const allow = h('button', { type: 'button', class: 'btn primary', onclick: (e) => decide('once', e) }, 'Allow');
  buttons.append(allow,
    h('button', { type: 'button', class: 'btn', onclick: (e) => decide('chat', e) }, 'Allow in this chat'),
    h('button', { type: 'button', class: 'btn', onclick: (e) => decide('always', e) }, 'Always allow'),
    h('button', { type: 'button', class: 'btn danger', onclick: (e) => decide('deny', e) }, 'Deny'));
  const card = h('div', { class: 'approval-card', role: 'alertdialog', 'aria-label': 'Approval needed', 'data-call': ev.call_id },
    h('div', { class: 'approval-head' }, 'Tavrin wants to ' + verb),
    asCode ? h('pre', { class: 'approval-preview' }, preview) : h('p', { class: 'approval-preview' }, preview),
    buttons);
  say('Tavrin needs your OK to ' + verb + '.', true);
  // Focus goes to the card only when nothing editable has it: someone typing keeps typing.
  setTimeout(() => {
    if (card.isConnected && !editing()) allow.focus();
  }, 30);
  return card;
}

const APPROVAL_KEY_GUARD_MS = 500;

// True when the focus is in a field that takes typing.
function editing() {
  const el = document.activeElement;
  if (!el || el === document.body) return false;
  if (el.isContentEditable) return true;
  if (el.tagName === 'TEXTAREA' || el.tagName === 'SELECT') return true;
  return el.tagName === 'INPUT' && !/^(button|submit|reset|checkbox|radio|range|color|file|image)$/i.test(el.type);
}

document.addEventListener('scroll', () => {
  if (thread()) C.follow = nearBottom();
}, true);
