// The Missions panel (in the side panel #studio) and the Zivudirad strip above the composer. Both
// draw from GET /api/missions. Goals, titles, log lines, previews and notes go in as text; task
// results only through md.
import { countOf, logLine } from './format.js';
import {
  $, api, focusInPanel, h, keepFocus, late, md, narrow, openPanel, panelFocusBack, panelLabel,
  plainText, S, say, screen, ST, toast, updateBadge,
} from './shell.js';
import { openStudio } from './studio.js';

const MS = {
  chosen: '',          // the mission shown; '' for the overview
  seq: 0,              // the newest panel draw; older answers are dropped
  openTasks: new Set(),  // task rows left open across redraws
  logOpen: false,
  entriesOpen: false,
  draft: { goal: '', autopilot: true, pace: 'steady' },
  decided: new Set(),  // requests decided here whose end the inbox has not reported yet
};

const TASK_COLUMNS = [
  ['doing', 'Working now'],
  ['waiting', 'Waiting for your OK'],
  ['todo', 'Up next'],
  ['done', 'Done'],
  ['failed', 'Failed'],
];
const AGENT_SIGNS = {
  core: '◎',
  developer: '⌘',
  researcher: '🔎',
  designer: '✦',
  marketer: '📣',
  sales: '🤝',
  operations: '⚙',
};
const PRE_TOOLS = new Set(['write_file', 'edit_file', 'run_command']);

function missionPost(id, body) {
  return api('/api/missions/' + encodeURIComponent(id), { body });
}

// Opens the panel; `id` chooses a mission, none keeps the one chosen last.
export function showMissions(id) {
  if (typeof id === 'string') MS.chosen = id;
  ST.mode = 'missions';
  // Shown at once, so the focus can move into it while the missions are read.
  const panel = $('#studio');
  if (panel && panel.hidden) {
    panel.classList.add('missions-panel');
    panel.hidden = false;
  }
  panelLabel('Missions');
  renderMissions();
}

export function closeMissions() {
  ST.mode = '';
  const panel = $('#studio');
  if (!panel) return;
  const hadFocus = focusInPanel();
  panel.classList.remove('missions-panel');
  panel.replaceChildren();
  panel.hidden = true;
  panelFocusBack(hadFocus);
}

export async function renderMissions() {
  const panel = $('#studio');
  if (!panel || ST.mode !== 'missions') return;
  const seq = ++MS.seq;
  let data = null;
  let failure = '';
  try {
    data = await api('/api/missions');
  } catch (e) {
    failure = e.message || String(e);
  }
  if (seq !== MS.seq || ST.mode !== 'missions') return;
  panel.hidden = false;
  panel.classList.add('missions-panel');
  panelLabel('Missions');
  const body = $('.mp-body', panel);
  const scroll = body ? body.scrollTop : 0;
  let content;
  if (!data) {
    content = h('div', { class: 'mp-fail' },
      h('p', null, "Couldn't show Missions: " + failure),
      h('button', { type: 'button', class: 'btn', 'data-focus': 'retry', onclick: () => renderMissions() }, 'Try again'));
  } else {
    takeApprovals(data.approvals);
    const missions = data.missions || [];
    const chosen = MS.chosen && missions.find((m) => m.id === MS.chosen);
    if (!chosen) MS.chosen = '';
    content = [approvalsBox(), chosen ? missionView(chosen) : overview(data, missions)];
  }
  // Each redraw keeps the keyboard's place: the focused control by its key, else the panel.
  const next = h('div', { class: 'mp-body' }, content);
  keepFocus(panel, () => panel.replaceChildren(
    h('div', { class: 'mp-head' },
      h('h2', null, 'Missions'),
      h('button', { type: 'button', class: 'mp-close', 'aria-label': 'Close', 'data-focus': 'close', onclick: closeMissions }, '✕')),
    next), panel);
  next.scrollTop = scroll;
}

// ---------------------------------------------------------------------------------------------
// The approvals inbox: the badge on the Missions buttons, the box in the panel, and a polite word
// to a screen reader for each new request of a mission or the phone (a chat's own request has
// its card in the chat).

// Requests already told of, by key.
let announced = new Set();
// Counts the inbox lists taken from events: a read that one overtook is dropped.
let inboxEvents = 0;

function approvalKey(a) {
  return (a.turn_id || '') + '/' + (a.call_id || '');
}

// Takes the inbox's list (from the "approvals" event or a read): the badge, and news of requests
// this page has not told of yet.
export function takeApprovals(list, fromEvent) {
  if (fromEvent) inboxEvents++;
  S.approvals = Array.isArray(list) ? list : [];
  updateBadge();
  const keys = new Set(S.approvals.map(approvalKey));
  const news = [];
  for (const a of S.approvals) {
    if (announced.has(approvalKey(a))) continue;
    if (a.source === 'mission') news.push('A mission needs your OK: ' + (a.title || ''));
    else if (a.source === 'phone') news.push('A phone chat needs your OK: ' + (a.title || ''));
  }
  announced = keys;
  for (const k of MS.decided) if (!keys.has(k)) MS.decided.delete(k);
  // Titles are the model's words, Markdown marks and all: said as words.
  if (news.length) plainText(news.join('. ')).then((text) => say(text));
}

// Reads the inbox once (when the event stream connects): requests made before this page was
// open, or while its stream was down, show at once and not only when Missions is opened.
export async function readInbox() {
  const seen = inboxEvents;
  let data;
  try {
    data = await api('/api/missions');
  } catch (e) {
    // The next "approvals" event brings the list.
    return;
  }
  if (seen === inboxEvents) takeApprovals(data.approvals);
}

// The calls waiting for the owner's decision, from every chat, mission and phone conversation.
function approvalsBox() {
  // A request decided here leaves the box at once; the inbox drops it when its turn has the
  // decision.
  const list = (S.approvals || []).filter((a) => !MS.decided.has(approvalKey(a)));
  if (!list.length) return null;
  const decide = async (a, decision, e) => {
    const key = approvalKey(a);
    if (MS.decided.has(key)) return;
    MS.decided.add(key);
    // The keyboard goes on to the next request, else to the panel.
    const card = e.currentTarget.closest('.mp-approval');
    const hadFocus = card.contains(document.activeElement);
    let next = card.nextElementSibling || card.previousElementSibling;
    if (next && !next.classList.contains('mp-approval')) next = null;
    card.remove();
    if (hadFocus) (next ? $('[data-focus^="approve:"]', next) : $('#studio')).focus({ preventScroll: true });
    try {
      const res = await api('/api/approvals/' + encodeURIComponent(a.call_id), { body: { Decision: decision } });
      if (!res || !res.ok) MS.decided.delete(key);
    } catch (err) {
      MS.decided.delete(key);
      toast(err.message);
    }
    renderMissions();
  };
  return h('section', { class: 'mp-approvals' },
    h('h3', null, '🔐 Waiting for your OK (' + list.length + ')'),
    list.map((a) => {
      const preview = String(a.preview || '');
      const pre = PRE_TOOLS.has(a.tool) || /^\s*[[{]/.test(preview);
      const key = approvalKey(a);
      return h('div', { class: 'mp-approval' },
        h('strong', null, a.title || ''),
        pre ? h('pre', { class: 'mp-preview' }, preview) : h('p', { class: 'mp-preview-text' }, preview),
        h('div', { class: 'mp-buttons' },
          h('button', { type: 'button', class: 'btn primary', 'data-focus': 'approve:' + key, onclick: (e) => decide(a, 'once', e) }, 'Approve'),
          h('button', { type: 'button', class: 'btn danger', 'data-focus': 'deny:' + key, onclick: (e) => decide(a, 'deny', e) }, 'Deny')));
    }));
}

function overview(data, missions) {
  const d = MS.draft;
  const goal = h('textarea', { rows: '3', class: 'mp-goal', 'data-focus': 'goal', placeholder: 'e.g. Start a T-shirt business for Roblox fans and grow it',
    'aria-label': 'Goal', oninput: (e) => (d.goal = e.target.value) });
  goal.value = d.goal;
  const auto = h('input', { type: 'checkbox', 'data-focus': 'autopilot', onchange: (e) => (d.autopilot = e.target.checked) });
  auto.checked = d.autopilot;
  const pace = h('select', { class: 'mp-pace', 'aria-label': 'Pace', 'data-focus': 'pace', onchange: (e) => (d.pace = e.target.value) },
    h('option', { value: 'steady' }, 'Steady (PC stays usable)'),
    h('option', { value: 'nonstop' }, 'Nonstop (max speed)'),
    h('option', { value: 'gentle' }, 'Gentle (background)'));
  pace.value = d.pace;
  const start = async (e) => {
    const text = d.goal.trim();
    if (!text) return;
    e.target.disabled = true;
    try {
      const m = await api('/api/missions', { body: { goal: text, autopilot: d.autopilot, pace: d.pace } });
      MS.draft = { goal: '', autopilot: true, pace: 'steady' };
      MS.chosen = m.id;
    } catch (err) {
      toast(err.message);
    }
    e.target.disabled = false;
    renderMissions();
  };
  return [
    h('section', { class: 'mp-card mp-form' },
      h('h3', null, 'Give Tavrin a goal'),
      h('p', { class: 'mp-sub' }, 'The agent team plans the work, builds, researches and drafts — then keeps going. ' +
        'It asks you before spending money, publishing, creating accounts or contacting anyone.'),
      goal,
      h('label', { class: 'mp-check' }, auto, h('span', null, 'Zivudirad — keep working 24/7: when a cycle finishes, plan the next one')),
      h('div', { class: 'mp-row' }, pace,
        h('button', { type: 'button', class: 'btn primary', 'data-focus': 'start', onclick: start }, 'Start mission'))),
    ledgerCard(data),
    h('div', { class: 'mp-list' }, missions.map((m) => {
      const tasks = m.tasks || [];
      const done = tasks.filter((t) => t.status === 'done').length;
      return h('button', { type: 'button', class: 'mp-item', 'data-focus': 'mission:' + m.id, onclick: () => openPanel(() => showMissions(m.id)) },
        h('span', { class: 'mp-icon', 'aria-hidden': 'true' }, m.autopilot ? '∞' : '🎯'),
        h('span', { class: 'mp-item-text' },
          h('strong', null, m.goal || ''),
          h('small', null, m.status + ' · cycle ' + (m.cycle || 0) + ' · ' + done + '/' + tasks.length + ' tasks')));
    })),
  ];
}

function signedMoney(amount) {
  const n = Number(amount) || 0;
  return (n >= 0 ? '+$' : '-$') + Math.abs(n).toFixed(2);
}

function ledgerCard(data) {
  const entries = data.ledger || [];
  let list = null;
  if (entries.length) {
    const rows = entries.slice(-100).reverse().map((e) => {
      const label = e.note || e.category || '';
      const amount = signedMoney(e.amount);
      const remove = async () => {
        if (!confirm('Remove "' + label + '" (' + amount + ') from the ledger?')) return;
        try {
          await api('/api/ledger/' + encodeURIComponent(e.id), { method: 'DELETE' });
        } catch (err) {
          toast(err.message);
        }
        renderMissions();
      };
      return h('div', { class: 'mp-entry' },
        h('span', { class: 'mp-amount ' + ((Number(e.amount) || 0) >= 0 ? 'in' : 'out') }, amount),
        h('span', { class: 'mp-entry-note' }, h('bdi', null, label), ' · ' + new Date((e.time || 0) * 1000).toLocaleDateString()),
        h('button', { type: 'button', class: 'mp-x', title: "Remove — this didn't really happen", 'aria-label': 'Remove entry', 'data-focus': 'entry:' + e.id, onclick: remove }, '✕'));
    });
    list = h('details', { class: 'mp-entries', open: MS.entriesOpen, ontoggle: (e) => (MS.entriesOpen = e.target.open) },
      h('summary', { 'data-focus': 'entries' }, 'Entries (' + entries.length + ')'), rows);
  }
  return h('section', { class: 'mp-card mp-ledger' }, h('div', { class: 'mp-money' }, data.money || ''), list);
}

function missionView(m) {
  const act = async (body, after) => {
    try {
      await missionPost(m.id, body);
      if (after) after();
    } catch (e) {
      toast(e.message);
    }
    renderMissions();
  };
  const active = m.status === 'running' || m.status === 'planning';
  // Pause and Resume share a key: the one replaces the other in the same place.
  const buttons = [
    active
      ? h('button', { type: 'button', class: 'btn', 'data-focus': 'run', onclick: () => act({ action: 'pause' }) }, 'Pause')
      : m.status === 'done' && !m.autopilot
        ? null
        : h('button', { type: 'button', class: 'btn primary', 'data-focus': 'run', onclick: () => act({ action: 'resume' }) }, 'Resume'),
    h('button', { type: 'button', class: 'btn', 'data-focus': 'auto-toggle', onclick: () => act({ action: '', autopilot: !m.autopilot }) },
      m.autopilot ? 'Zivudirad off' : 'Zivudirad on'),
    h('button', { type: 'button', class: 'btn', 'data-focus': 'replan', onclick: () => act({ action: 'replan' }) }, 'Re-plan'),
    h('button', { type: 'button', class: 'btn', 'data-focus': 'notebook', onclick: () => openPanel(() => openStudio(m.name, 'code', 'NOTEBOOK.md')) }, 'Notebook & files'),
    h('button', { type: 'button', class: 'btn', 'data-focus': 'stop', onclick: () => act({ action: 'stop' }) }, 'Stop'),
    h('button', { type: 'button', class: 'btn danger', 'data-focus': 'delete', onclick: () => {
      if (!confirm('Delete this mission? (its project files stay)')) return;
      act({ action: 'delete' }, () => (MS.chosen = ''));
    } }, 'Delete'),
  ];
  const tasks = m.tasks || [];
  const columns = TASK_COLUMNS.map(([status, label]) => {
    let list = tasks.filter((t) => t.status === status);
    if (!list.length) return null;
    const count = list.length;
    if (status === 'done') {
      list = list.map((t, i) => [t, i]).sort((a, b) => (b[0].finished || 0) - (a[0].finished || 0) || b[1] - a[1]).map((p) => p[0]);
    }
    list = list.slice(0, status === 'done' ? 30 : 50);
    return h('section', { class: 'mp-col mp-col-' + status },
      h('h4', null, label + ' · ' + count),
      list.map((t) => taskRow(t)));
  });
  const log = (m.log || []).slice(-60).reverse();
  return [
    h('button', { type: 'button', class: 'btn link mp-back', 'data-focus': 'back', onclick: () => openPanel(() => showMissions('')) }, '‹ All missions'),
    h('h3', { class: 'mp-goal-head' }, m.goal || ''),
    h('div', { class: 'mp-facts' },
      h('span', { class: 'mp-chip status-' + m.status }, m.status || ''),
      h('span', null, 'cycle ' + (m.cycle || 0)),
      m.autopilot ? h('span', { class: 'mp-chip auto' }, 'Zivudirad ∞') : null,
      h('span', null, 'pace: ' + (m.pace || ''))),
    m.summary ? h('p', { class: 'mp-summary' }, m.summary) : null,
    h('div', { class: 'mp-buttons' }, buttons),
    columns,
    h('details', { class: 'mp-log', open: MS.logOpen, ontoggle: (e) => (MS.logOpen = e.target.open) },
      h('summary', { 'data-focus': 'log' }, 'Activity log'),
      log.map((l) => h('div', { class: 'mp-log-line' }, new Date((l.time || 0) * 1000).toLocaleString() + '  ' + logLine(l.text)))),
  ];
}

// A collapsible task row; its body (the result through md) is drawn when first opened.
function taskRow(t) {
  const agent = t.agent || '';
  const key = t.id + '@' + t.cycle;
  const body = h('div', { class: 'mp-task-body' });
  const fill = () => {
    if (body.firstChild) return;
    body.append(
      t.instructions ? h('p', { class: 'mp-instr' }, t.instructions) : '',
      t.result ? h('div', { class: 'mp-result md', html: md(t.result) }) : '',
      t.chat_id ? h('button', { type: 'button', class: 'btn small', 'data-focus': 'work:' + key, onclick: () => {
        if (narrow()) closeMissions();
        late.openChat(t.chat_id);
      } }, 'Open work chat') : '');
  };
  const open = MS.openTasks.has(key);
  if (open) fill();
  return h('details', { class: 'mp-task', open, ontoggle: (e) => {
    if (e.target.open) {
      MS.openTasks.add(key);
      fill();
    } else {
      MS.openTasks.delete(key);
    }
  } },
    h('summary', { 'data-focus': 'task:' + key },
      h('span', { class: 'mp-sign', title: agent }, AGENT_SIGNS[agent] || '•'),
      h('span', { class: 'mp-task-title' }, t.title || ''),
      h('small', null, agent + ' · c' + (t.cycle || 0))),
    body);
}

// ---------------------------------------------------------------------------------------------
// The Zivudirad strip

let stripBusy = false;

let stripPending = null;

// Redraws the strip 250 ms after the last call.
export function refreshStrip() {
  clearTimeout(stripPending);
  stripPending = setTimeout(drawStrip, 250);
}

function stripMission(data, chatId) {
  return (data.missions || []).find((m) => m.chat === chatId && ['running', 'planning', 'paused'].includes(m.status));
}

async function drawStrip() {
  if (screen !== 'app' || !$('#strip')) return;
  const chatId = S.chat && S.chat.id;
  if (!chatId) {
    $('#strip').hidden = true;
    return;
  }
  let data;
  try {
    data = await api('/api/missions');
  } catch (e) {
    return;
  }
  const el = $('#strip');
  if (!el || !S.chat || S.chat.id !== chatId) return;
  const m = stripMission(data, chatId);
  if (!m) {
    el.hidden = true;
    return;
  }
  if (!el.firstChild) buildStrip(el);
  el.dataset.id = m.id;
  el.hidden = false;
  const tasks = m.tasks || [];
  const doing = tasks.find((t) => t.status === 'doing');
  const waiting = tasks.filter((t) => t.status === 'waiting').length;
  const paused = m.status === 'paused';
  // The task's title is the model's text: isolated from the strip's own words.
  const parts = [];
  if (paused) {
    parts.push('paused — tap Resume to keep building');
  } else {
    const now = Math.floor(Date.now() / 1000);
    // A failure puts the next try off (two minutes after a failed plan, longer once failures
    // repeat: the back-off); a move waiting for the owner's OK with nothing else running holds
    // the mission.
    const backoff = !doing && (m.fails || 0) > 0 && (m.next_at || 0) > now;
    let text = '';
    if (doing) {
      parts.push(h('bdi', null, doing.title || ''));
      text = '…';
    } else if (backoff) {
      text = 'next try at ' + new Date(m.next_at * 1000).toLocaleTimeString([], { hour: 'numeric', minute: '2-digit' });
    } else {
      text = m.status === 'planning' ? 'brainstorming the next cycle…' : waiting ? 'waiting for your OK' : 'next step starting…';
    }
    if (data.activity && (doing || (m.status === 'planning' && !backoff))) text += ' ' + data.activity;
    if (doing && doing.started) {
      const s = now - doing.started;
      if (s > 20) text += ' (' + (s >= 60 ? Math.floor(s / 60) + 'm ' : '') + (s % 60) + 's)';
    }
    if (waiting && text !== 'waiting for your OK') text += ' · ' + countOf(waiting, 'item') + ' waiting for your OK';
    parts.push(text);
  }
  const cycle = tasks.filter((t) => t.cycle === m.cycle);
  const textEl = $('.strip-text', el);
  textEl.replaceChildren(...parts);
  textEl.title = textEl.textContent;
  $('.strip-meta', el).textContent = 'cycle ' + (m.cycle || 0) + ' · ' + cycle.filter((t) => t.status === 'done').length + '/' + cycle.length;
  $('.strip-dot', el).classList.toggle('waiting', waiting > 0);
  el.classList.toggle('paused', paused);
  const link = $('.strip-link', el);
  link.dataset.paused = paused ? '1' : '';
  if (!stripBusy) link.textContent = paused ? 'Resume' : 'Pause';
}

// The strip is a group of its own two buttons, Pause and View; a click anywhere else on it opens
// the panel too, for the pointer.
function buildStrip(el) {
  el.setAttribute('role', 'group');
  el.setAttribute('aria-label', 'Zivudirad');
  el.setAttribute('title', 'Open Zivudirad');
  const open = () => openPanel(() => showMissions(el.dataset.id || ''));
  el.addEventListener('click', open);
  const link = h('button', { type: 'button', class: 'strip-link' }, 'Pause');
  link.addEventListener('click', async (e) => {
    e.stopPropagation();
    if (stripBusy) return;
    const resume = link.dataset.paused === '1';
    stripBusy = true;
    link.textContent = resume ? 'Resuming…' : 'Pausing…';
    try {
      await missionPost(el.dataset.id, { action: resume ? 'resume' : 'pause' });
      // The server took it: show the new state now, not at the next redraw (which a draw
      // started during the request may have skipped).
      link.dataset.paused = resume ? '' : '1';
      link.textContent = resume ? 'Pause' : 'Resume';
      toast(resume ? 'Zivudirad resumed' : 'Zivudirad paused — resume any time');
    } catch (err) {
      link.textContent = resume ? 'Resume' : 'Pause';
      toast(err.message);
    }
    stripBusy = false;
    refreshStrip();
  });
  el.append(
    h('span', { class: 'strip-dot', 'aria-hidden': 'true' }),
    h('b', null, 'Zivudirad'),
    h('span', { class: 'strip-text' }),
    h('small', { class: 'strip-meta' }),
    link,
    h('button', { type: 'button', class: 'strip-view', title: 'Open Zivudirad' }, 'View', h('span', { 'aria-hidden': 'true' }, ' ›')));
}
