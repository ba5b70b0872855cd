// The chat's thread: the open chat's messages drawn (Markdown rendered lazily, oldest last),
// with their tool, plan and rating cards. Model and tool text reaches the page as text nodes, or
// as HTML only through md (DOMPurify).
import * as F from '../format.js';
import { $, api, C, h, markdownReady, md, mdCache, mdMany, S, settings, toast } from '../shell.js';
import { BIZ_IDEAS, refreshPicker } from '../models.js';
import { answering, generation, grow, watchedTurn } from './composer.js';
import { fileCards } from '../studio.js';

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

export function thread() {
  return $('#thread');
}

function nearBottom() {
  const t = thread();
  return !t || t.scrollHeight - t.scrollTop - t.clientHeight < 80;
}

export function toBottom(force) {
  const t = thread();
  if (t && (force || C.follow)) t.scrollTop = t.scrollHeight;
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
  // The turn's kept lines (a setup card the owner may be using) are put back in the new list:
  // the focus on one of them goes back with it.
  const focused = el.contains(document.activeElement) ? document.activeElement : null;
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
  // A call without a result waits only in the answer a running turn is still writing: the chat's
  // last message, while this chat is answered. Anywhere else its turn ended without running it.
  const last = msgs.filter((m) => m.role !== 'tool').pop();
  const writing = answering() && last && last.role === 'assistant' ? last : null;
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
      : assistantEl(m, results, lastPlan.get(request), at < eagerFrom ? pending : null, m !== writing);
    if (el2) list.appendChild(el2);
  }
  for (const line of C.turnLines) if (line.chat === S.chat.id) list.appendChild(line.el);
  if (watchedTurn()) list.appendChild(watchingEl());
  el.replaceChildren(list);
  if (focused && focused.isConnected && focused !== document.activeElement) focused.focus({ preventScroll: true });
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

export function userEl(text, images) {
  return h('div', { class: 'msg user' }, h('span', { class: 'sr-only' }, 'You said'),
    h('div', { class: 'user-col' },
      images && images.length ? h('div', { class: 'user-images' }, images.map((src) => h('img', { src, alt: 'attached image' }))) : null,
      text ? h('div', { class: 'bubble' }, text) : null));
}

// `plan` is the one update_plan call of its request to draw. `pending`, when given, takes the message's Markdown element to render later (shown as plain text
// meanwhile) unless it is cached. `ended`: no turn writes this message any more, so a call of it
// without a result was not run.
function assistantEl(m, results, plan, pending, ended) {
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
  // The one refusal the server gives the calls past the most an answer runs, for those after it.
  let refusal = '';
  for (const c of m.tool_calls || []) {
    const r = results.get(c);
    if (c.name === 'update_plan') {
      if (c === plan) parts.push(planCard(c.arguments, false));
      continue;
    }
    const card = toolEl(c.id, c.name, '', c.arguments);
    if (r) {
      finishCard(card, r.tool_ok !== false, r.content);
      if (r.tool_ok === false && F.sharedRefusal(r.content)) refusal = r.content;
    } else if (ended) {
      notRun(card, refusal);
    }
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

export function thoughtBox(text, title, open) {
  const pre = h('div', { class: 'thought-text' }, text);
  const box = h('details', { class: 'thought', open }, h('summary', null, title), pre);
  box.textEl = pre;
  return box;
}

export function statsEl(st) {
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
export function planCard(raw, live) {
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
export function toolEl(callID, name, title, raw) {
  const info = F.toolInfo(name, title);
  const state = h('span', { class: 'tool-state' }, 'waiting…');
  const summary = h('span', { class: 'tool-summary' }, F.argSummary(raw));
  const body = h('pre', { class: 'tool-body' }, raw || '');
  const card = h('details', { class: 'tool-card', 'data-call': callID },
    h('summary', null, h('span', { class: 'tool-icon' }, info.icon), h('span', { class: 'tool-title' }, info.title), summary, state),
    body);
  card.stateEl = state;
  card.toolName = name;
  card.summaryEl = summary;
  card.bodyEl = body;
  return card;
}

export function finishCard(card, ok, output) {
  // The text for the model stays in the chat; the owner reads what happened.
  if (!ok && F.declined(output)) output = 'You declined this';
  if (F.madeNoPicture(card.toolName, output)) ok = false;
  output = F.ownerOutput(card.toolName, output);
  card.stateEl.textContent = ok ? 'done' : output === 'You declined this' ? 'declined' : 'failed';
  card.classList.remove('working');
  card.classList.toggle('failed', !ok);
  card.bodyEl.textContent = output || '';
  if (card.summaryEl.classList.contains('live')) {
    card.summaryEl.textContent = Array.from(String(output || '').split('\n')[0]).slice(0, 140).join('');
  }
}

// A call whose turn ended before it ran: "not run", its body the reason when a result gives one
// (else its arguments, as drawn).
function notRun(card, reason) {
  card.stateEl.textContent = 'not run';
  card.classList.add('not-run');
  if (reason) card.bodyEl.textContent = reason;
}

document.addEventListener('scroll', () => {
  if (thread()) C.follow = nearBottom();
}, true);
