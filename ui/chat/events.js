// The events of a turn's stream, each drawn by its handler; the Zedur offer under a slow reply and
// the approval card of a risky call. Model and tool text goes into the page as text only.
import * as F from '../format.js';
import { $, api, C, h, late, S, say, settings } from '../shell.js';
import { openSettings } from '../settings/window.js';
import { phoneCard } from '../phone.js';
import { Voice } from '../voice.js';
import { updatePicker } from '../models.js';
import { onTurnFile } from '../studio.js';
import { finishCard, planCard, statsEl, thoughtBox, thread, toBottom, toolEl } from './thread.js';
import {
  addError, addLine, currentBody, liveWriteCard, paint, removeWrites, setOrb, startLive,
  updateWrite,
} from './live.js';

// What each event of a turn's stream does to the page, by its type; `live` is the live assistant
// message, if any. Other types (mode, tool_pending, done) change nothing here.
const ON_EVENT = {
  turn(ev) {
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
  },
  assistant_start(ev) {
    // A notice said what was happening before this answer began: it goes when the turn ends.
    for (const l of C.turnLines) if (l.el.classList.contains('notice-line')) l.stale = true;
    startLive(ev.id);
  },
  progress(ev, live) {
    if (!live) return;
    const pct = Math.round((100 * (ev.done || 0)) / Math.max(1, ev.total || 0));
    if (!live.reading) {
      live.reading = h('div', { class: 'reading' });
      live.body.insertBefore(live.reading, live.body.firstChild);
    }
    live.reading.textContent = pct >= 100 ? '' : 'Reading… ' + pct + '%';
    setOrb(live, pct >= 100 ? 'thinking' : 'reading');
    live.orb.style.setProperty('--read', Math.max(2, Math.min(100, pct)) + '%');
  },
  reasoning(ev, live) {
    if (!live) return;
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
  },
  content(ev, live) {
    if (!live) return;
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
  },
  content_set(ev, live) {
    const target = C.lives.get(ev.id) || live;
    if (!target) return;
    target.content = ev.content || '';
    paint(target);
  },
  tool_args(ev, live) {
    if (!live) return;
    if (!live.writes.has(ev.index)) live.writes.set(ev.index, { raw: '', card: null });
    const w = live.writes.get(ev.index);
    w.raw += ev.delta || '';
    if (ev.name === 'write_file' || ev.name === 'edit_file' || /"(content|new_text)"\s*:/.test(w.raw)) {
      liveWriteCard(live, ev.index, ev.name);
      updateWrite(w);
    }
  },
  tool_call(ev, live) {
    if (!live) return;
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
      return;
    }
    if (live.mdEl) live.mdEl.classList.remove('caret');
    live.label.hidden = true;
    setOrb(live, 'thinking');
    const card = toolEl(ev.call_id, ev.name, ev.title, ev.args);
    C.cards.set(ev.call_id, card);
    currentBody().appendChild(card);
    toBottom();
  },
  tool_running(ev) {
    const card = C.cards.get(ev.call_id);
    if (card) {
      card.stateEl.textContent = 'working…';
      card.classList.add('working');
    }
    C.running = ev.call_id;
  },
  tool_progress(ev, live) {
    const card = C.cards.get(C.running);
    if (!card) return;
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
  },
  discard(ev, live) {
    const gone = C.lives.get(ev.id);
    if (gone) {
      gone.el.remove();
      C.lives.delete(ev.id);
      if (C.live === gone) C.live = null;
    }
  },
  approval(ev) {
    currentBody().appendChild(approvalCard(ev));
    toBottom(true);
  },
  approval_done(ev) {
    const card = document.querySelector('.approval-card[data-call="' + CSS.escape(ev.call_id || '') + '"]');
    if (card) card.remove();
  },
  tool_result(ev) {
    const card = C.cards.get(ev.call_id);
    if (card) {
      finishCard(card, !!ev.ok, ev.output);
      if (card.drawBox) card.drawBox.remove();
    }
  },
  stats(ev, live) {
    const st = ev.stats || {};
    C.ctx = { ctx_used: st.ctx_used, n_ctx: st.n_ctx, chat: S.chat && S.chat.id };
    const target = C.lives.get(ev.id) || live;
    if (target && target.content) target.body.appendChild(statsEl(st));
    if (typeof st.tps === 'number' && S.state && S.state.engine) S.state.engine.last_tps = st.tps;
    updatePicker();
    offerZedur(st);
  },
  setup_card(ev) {
    const card = phoneCard(ev.channel);
    currentBody().appendChild(card);
    // Kept with the turn's lines, so the redraw at the turn's end shows it again.
    C.turnLines.push({ chat: S.chat && S.chat.id, el: card });
    toBottom(true);
  },
  file(ev) {
    onTurnFile(currentBody(), ev);
  },
  notice(ev) {
    addLine('notice-line', ev.text || '');
  },
  error(ev) {
    addError(ev.text || '');
  },
};

export function handle(ev) {
  if (S.detached && ev.type !== 'turn') return;
  if (Object.hasOwn(ON_EVENT, ev.type)) ON_EVENT[ev.type](ev, C.live);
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
