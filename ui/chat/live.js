// A turn's live answer on the page: its lines and errors, and the live assistant message painted
// at most once per display frame with its write cards.
import * as F from '../format.js';
import { $, C, h, md, S } from '../shell.js';
import { thread, toBottom } from './thread.js';

export function addLine(cls, text) {
  const el = h('div', { class: cls }, text);
  const list = $('.messages', thread()) || thread();
  if (list.classList && list.classList.contains('empty-thread')) list.replaceChildren();
  list.appendChild(el);
  C.turnLines.push({ chat: S.chat && S.chat.id, el });
  toBottom();
  return el;
}

// An error of the turn in plain words, the technical message behind a "details" toggle.
export function addError(message) {
  const plain = F.plainError(message);
  const el = addLine('error-line', '⚠ ' + plain.text);
  if (plain.detail) el.appendChild(h('details', { class: 'error-detail' }, h('summary', null, 'details'), h('pre', null, plain.detail)));
  return el;
}

export function ensureList() {
  const t = thread();
  let list = $('.messages', t);
  if (!list) {
    list = h('div', { class: 'messages' });
    t.replaceChildren(list);
  }
  return list;
}

// The first sentence of an answer's text, at most 200 characters.
export function firstSentence(text) {
  const flat = String(text).replace(/\s+/g, ' ').trim();
  const m = /^.*?[.!?](?=\s|$)/.exec(flat);
  const first = m ? m[0] : flat;
  return first.length > 200 ? first.slice(0, 199) + '…' : first;
}

// A live assistant message: painted at most once per display frame.
export function startLive(id) {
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

export function setOrb(live, mode) {
  live.orb.className = 'orb tiny ' + mode;
}

export function paint(live) {
  if (live.frame) return;
  live.frame = requestAnimationFrame(() => {
    live.frame = 0;
    if (live.reasoning && live.thought) {
      live.thought.textEl.textContent = live.reasoning;
      live.thought.textEl.scrollTop = live.thought.textEl.scrollHeight;
    }
    if (live.content) {
      drawContent(live);
      live.mdEl.classList.add('caret');
    }
    toBottom();
  });
}

// The answer's text drawn from `content`, its element made on first use.
function drawContent(live) {
  if (!live.mdEl) {
    live.mdEl = h('div', { class: 'md' });
    live.body.insertBefore(live.mdEl, live.thought ? live.thought.nextSibling : live.body.firstChild.nextSibling);
  }
  live.mdEl.innerHTML = md(live.content);
}

// Ends the live message. An answer that came whole before its first frame was painted is drawn
// here: the cancelled frame would have been its only draw.
export function finishLive(live) {
  if (live.frame) {
    cancelAnimationFrame(live.frame);
    live.frame = 0;
  }
  if (live.content) drawContent(live);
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

export function liveWriteCard(live, index, name) {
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

export function updateWrite(w) {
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

export function removeWrites(live) {
  for (const w of live.writes.values()) if (w.card) w.card.remove();
  live.writes.clear();
}

export function currentBody() {
  if (!C.live) return ensureList();
  C.live.el.hidden = false;
  return C.live.body;
}
