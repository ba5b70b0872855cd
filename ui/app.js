// Tavrin page script: start-up, routing, the event stream, the app layout and the chat list; it
// loads every view and fills `late`. Every text from the server or the model goes into the page
// as text nodes, or as HTML only after DOMPurify (md).
import * as F from './format.js';
import {
  $, api, applyTheme, C, debounce, events, focusInPanel, h, late, loadHighlighter, loadMarkdown,
  narrow, openPanel, S, screen, setEvents, setScreen, settings, settingsOpen, showSettingsWarning,
  ST, toast, updateBadge,
} from './shell.js';
import { refreshConnections } from './connections.js';
import { openSettings, renderSettingsPane } from './settings/window.js';
import { renderTeam } from './team.js';
import { closeModelMenu, refreshBrainNotes, refreshPicker } from './models.js';
import { settingsTabContent } from './settings/tabs.js';
import {
  answering, composerEl, drawQueue, grow, ownStream, sendQueued, setTurns, updateSend,
} from './chat/composer.js';
import {
  closeStudio, renderStudio, showPostedFile, showProjects, toggleProjects,
} from './studio.js';
import {
  closeMissions, readInbox, refreshStrip, renderMissions, showMissions, takeApprovals,
} from './missions.js';
import { renderVideos, showVideos } from './videos.js';
import { renderThread } from './chat/thread.js';
import { send } from './chat/turn.js';
import { renderSetup, updateProgress } from './setup.js';

// The Missions panel and the strip (showMissions, renderMissions, refreshStrip): missions.js.
const renderMissionsDebounced = debounce(() => {
  if (ST.mode === 'missions') renderMissions();
}, 400);
// The Videos view (showVideos, renderVideos): videos.js.
const renderVideosDebounced = debounce(() => {
  if (ST.mode === 'videos') renderVideos();
}, 500);

// ---------------------------------------------------------------------------------------------
// Start-up and routing

// The chat list read at boot beside the state, for the app's first draw; null once used.
let bootChats = null;

async function boot() {
  // The page's head asks for both answers before the scripts run; with the list already here, the
  // app is drawn once with it instead of a shell first and the list a layout later.
  const chats = api('/api/chats').catch(() => null);
  for (;;) {
    try {
      S.state = await api('/api/state');
      break;
    } catch (e) {
      drawWaiting();
      await new Promise((r) => setTimeout(r, 1000));
    }
  }
  applyTheme();
  showSettingsWarning();
  setTurns(S.state.turns);
  document.title = 'Tavrin ' + (S.state.generation || '');
  S.mode = settings().think_mode || 'auto';
  if (settings().setup_done) {
    // A list that is slow to come is not waited for: the app then fills it in when it arrives.
    bootChats = await Promise.race([chats, new Promise((r) => setTimeout(() => r(null), 300))]);
  }
  connectEvents();
  route();
  // The sky joins once the first screen has been drawn.
  requestAnimationFrame(() => setTimeout(() => document.body.classList.add('sky-on'), 0));
  setTimeout(loadHighlighter, 800);
  setTimeout(renderTeam, 1500);
}

// Shown while the server does not answer yet.
function drawWaiting() {
  if (screen === 'waiting') return;
  setScreen('waiting');
  const root = $('#root');
  root.replaceChildren(h('div', { class: 'waiting' }, h('div', { class: 'orb live' }), h('p', null, 'Starting Tavrin…')));
}

function route() {
  const setup = S.state.setup || {};
  if (!settings().setup_done || (setup.running && !S.inApp)) renderSetup();
  else renderApp();
}

// ---------------------------------------------------------------------------------------------
// Event stream

function connectEvents() {
  if (events) return;
  setEvents(new EventSource('/api/events'));
  events.onmessage = (m) => {
    let ev;
    try {
      ev = JSON.parse(m.data);
    } catch (e) {
      return;
    }
    onEvent(ev);
  };
  // Each (re)connection reads the approvals inbox: requests made while no stream was open.
  events.onopen = readInbox;
}

const redrawVoice = debounce(() => {
  if (settingsOpen() && S.settingsTab === 'voice') renderSettingsPane();
}, 600);
const redrawImages = debounce(() => {
  if (settingsOpen() && S.settingsTab === 'images') renderSettingsPane();
}, 600);

export function onEvent(ev) {
  const data = ev.data;
  switch (ev.kind) {
    case 'setup':
      if (!S.state) return;
      S.state.setup = data;
      if (screen === 'setup') updateProgress();
      else updateTopbar();
      break;
    case 'engine':
      if (!S.state) return;
      S.state.engine = data;
      updateTopbar();
      if (screen === 'setup') updateProgress();
      break;
    case 'state':
      if (!data) return;
      S.state = data;
      showSettingsWarning();
      setTurns(data.turns);
      if (screen === 'setup' && (data.engine || {}).status === 'ready' && settings().setup_done) {
        S.inApp = true;
        renderApp();
      } else {
        updateTopbar();
      }
      break;
    case 'chats':
      S.chats = data || [];
      renderChatList();
      break;
    case 'approvals':
      takeApprovals(data, true);
      if (ST.mode === 'missions') renderMissions();
      break;
    case 'mission':
    case 'missions':
      renderMissionsDebounced();
      refreshStrip();
      break;
    case 'videos':
    case 'social':
      renderVideosDebounced();
      if (data && data.error) toast(data.error);
      if (data && Array.isArray(data.connected)) toast('Connected ' + data.connected.join(', '));
      break;
    case 'voice':
      redrawVoice();
      break;
    case 'images':
      redrawImages();
      break;
    case 'phone':
      document.querySelectorAll('.phone-card').forEach((c) => {
        if (typeof c.refresh === 'function') c.refresh();
      });
      break;
    case 'toast':
      if (data && data.text) toast(data.text);
      break;
    case 'update':
    case 'news':
      renderTeam();
      break;
    case 'brainup':
      if (S.state) S.state.brain_upgrade = data;
      refreshBrainNotes();
      break;
    case 'chat_updated':
      // A turn saves often: the reads are gathered into one a moment later.
      if (data && S.chat && S.chat.id === data.id && !ownStream()) reloadChatSoon();
      reloadChatListSoon();
      break;
    case 'turns':
      setTurns(data);
      break;
    case 'mcp':
      if (S.state) S.state.mcp = data;
      if (settingsOpen() && S.settingsTab === 'connections') renderSettingsPane();
      refreshConnections();
      break;
    default:
      // hello, memory, images-test and kinds this page does not know.
      break;
  }
}

// `posted`: the store saved the chat outside this page's turns (a mission's post, another tab).
async function reloadChat(posted) {
  const id = S.chat && S.chat.id;
  if (!id) return;
  try {
    const chat = await api('/api/chats/' + encodeURIComponent(id));
    if (S.chat && S.chat.id === id && !ownStream()) {
      const seen = new Set((S.chat.messages || []).map((m) => m.id));
      S.chat = chat;
      renderThread();
      updateSend();
      if (posted === true) showPostedFile((chat.messages || []).filter((m) => !seen.has(m.id)));
    }
  } catch (e) {
    // The chat may have been deleted meanwhile; the list read below shows that.
  }
}

const reloadChatSoon = debounce(() => reloadChat(true), 150);
const reloadChatListSoon = debounce(() => reloadChatList(), 150);

async function reloadChatList() {
  try {
    S.chats = (await api('/api/chats')) || [];
  } catch (e) {
    return;
  }
  renderChatList();
}

// ---------------------------------------------------------------------------------------------
// The app

// Only what this copy has.
const NEWS = [
  'Cloud brains when you want them — and a tree planted for every million tokens.',
  'Updates install themselves, signed by the makers.',
  'Faster replies from a warm prompt cache.',
  'Understands casual language and typos better.',
  'The living orb, and instant exact maths.',
];

function renderApp() {
  setScreen('app');
  S.inApp = true;
  const side = h('aside', { class: 'sidebar', id: 'sidebar' },
    h('div', { class: 'brand' }, h('div', { class: 'orb small' }), h('span', { class: 'brand-name' }, 'Tavrin')),
    h('button', { type: 'button', class: 'new-chat', onclick: () => openChat(null) }, '+  New chat'),
    h('nav', { class: 'chat-list', id: 'chatlist', 'aria-label': 'Chats' }),
    h('div', { class: 'side-foot' },
      h('button', { type: 'button', class: 'side-btn missions-btn', onclick: () => openPanel(() => {
        document.body.classList.remove('side-open');
        showMissions();
      }) }, 'Missions'),
      h('button', { type: 'button', class: 'side-btn', onclick: () => openPanel(showVideos) }, '🎬 Videos'),
      h('button', { type: 'button', class: 'side-btn', onclick: () => openPanel(showProjects) }, 'Projects'),
      h('button', { type: 'button', class: 'side-btn', onclick: () => openSettings('usage') }, 'Usage'),
      h('button', { type: 'button', class: 'side-btn', onclick: () => openSettings('memory') }, 'Memory'),
      h('button', { type: 'button', class: 'side-btn', onclick: () => openSettings('connections') }, 'Connections'),
      h('button', { type: 'button', class: 'side-btn', onclick: () => openSettings('brain') }, 'Settings')));

  const top = h('header', { class: 'topbar' },
    h('button', { type: 'button', class: 'menu-btn', 'aria-label': 'Menu', 'aria-controls': 'sidebar', 'aria-expanded': 'false', onclick: toggleSidebar }, '☰'),
    h('h1', { class: 'title', id: 'title' }, 'New chat'),
    h('span', { class: 'edition-tag', id: 'edtag' }),
    h('div', { class: 'top-actions' },
      h('button', { type: 'button', class: 'top-btn missions-btn', onclick: () => openPanel(showMissions) }, 'Missions'),
      h('button', { type: 'button', class: 'top-btn', onclick: () => openPanel(showVideos) }, 'Videos'),
      h('button', { type: 'button', class: 'top-btn', onclick: () => openPanel(toggleProjects) }, 'Projects'),
      h('button', { type: 'button', class: 'pill', id: 'pill', onclick: () => openSettings('brain') },
        h('span', { class: 'dot' }), h('span', { class: 'pill-label' }))));

  const composer = h('div', { class: 'composer-area' },
    whatsNew(),
    h('div', { id: 'teambox' }),
    h('div', { id: 'strip', class: 'strip', hidden: true }),
    composerEl());
  setTimeout(renderTeam, 50);

  const main = h('main', { class: 'main' }, top,
    h('div', { class: 'work' },
      h('div', { class: 'chat-col' }, h('div', { class: 'thread', id: 'thread' }), composer),
      h('section', { class: 'studio', id: 'studio', 'aria-label': 'Projects', tabindex: '-1', hidden: true })));

  const skip = h('a', { class: 'skip-link', href: '#msg', onclick: (e) => {
    e.preventDefault();
    $('#msg').focus();
  } }, 'Skip to the message box');
  // What a screen reader is told beside the page: a turn's answer, and a request for an OK.
  const voices = [h('div', { class: 'sr-only', id: 'say-polite', role: 'status', 'aria-live': 'polite' }),
    h('div', { class: 'sr-only', id: 'say-urgent', role: 'alert', 'aria-live': 'assertive' })];
  $('#root').replaceChildren(h('div', { class: 'app' }, skip, side, h('div', { class: 'scrim', onclick: toggleSidebar }), main, voices));
  syncSidebar();
  updateBadge();
  if (ST.open) renderStudio();
  updateTopbar();
  if (!stripTimer) stripTimer = setInterval(refreshStrip, 5000);
  const fresh = bootChats;
  bootChats = null;
  if (fresh) S.chats = fresh;
  renderChatList();
  renderThread();
  // Focus lays the page out: it waits for the frame that draws the shell anyway. The Markdown
  // parser loads after that frame.
  requestAnimationFrame(() => {
    const box = $('#msg');
    if (box && (document.activeElement === document.body || !document.activeElement)) box.focus();
    setTimeout(() => loadMarkdown().catch(() => {}), 0);
  });
  // A reload shows the chat that was open.
  const last = !S.chat && localStorage.getItem(OPEN_KEY);
  if (last) openChat(last, { quiet: true });
  if (fresh) return;
  api('/api/chats')
    .catch(() => [])
    .then((list) => {
      S.chats = list || [];
      renderChatList();
      if (S.chat && S.chat.id) openChat(S.chat.id);
    });
}

let stripTimer = null;

function whatsNew() {
  const st = S.state || {};
  if (!settings().setup_done || localStorage.getItem('tavrin.seen') === st.version) return null;
  // In a small window the box is one line until its toggle opens the list.
  const more = h('button', { type: 'button', class: 'wn-more', 'aria-expanded': 'false', 'aria-controls': 'wn-list', onclick: () => {
    const open = box.classList.toggle('open');
    more.setAttribute('aria-expanded', String(open));
    more.textContent = open ? 'Less' : 'More';
  } }, 'More');
  const box = h('div', { class: 'whatsnew', id: 'whatsnew' },
    h('div', { class: 'wn-head' },
      h('span', { class: 'wn-badge' }, 'New'),
      h('strong', null, "You're on Tavrin " + (st.generation || '')),
      h('span', { class: 'wn-app' }, 'app ' + (st.version || '')),
      more,
      h('button', { type: 'button', class: 'wn-close', 'aria-label': 'Close', onclick: () => {
        localStorage.setItem('tavrin.seen', st.version || '');
        box.remove();
      } }, '×')),
    // Scrolls on small screens: it takes the focus so the keys can scroll it.
    h('ul', { id: 'wn-list', tabindex: '0', 'aria-label': "What's new" }, NEWS.map((n) => h('li', null, n))));
  return box;
}

// Opens or closes the side bar of a small window: the focus goes to its first control, and back
// to the menu button when it closes around the focus.
function toggleSidebar() {
  const at = document.activeElement;
  const hadFocus = !at || at === document.body || $('#sidebar').contains(at);
  const open = document.body.classList.toggle('side-open');
  if (open) {
    syncSidebar();
    const first = $('#sidebar .new-chat');
    if (first) first.focus();
    return;
  }
  const menu = $('.menu-btn');
  if (hadFocus && menu) menu.focus();
  syncSidebar();
}

// A small window's side bar is only moved aside when closed: it is made inert then, so it takes
// no Tab stops and no reader visits. Follows the body's class (whoever opens or closes the bar)
// and the window's width.
function syncSidebar() {
  const side = $('#sidebar');
  if (!side) return;
  const open = document.body.classList.contains('side-open');
  const closing = narrow() && !open;
  // Closed around the focus (a chat opened from it): the focus goes to the message box rather
  // than to the page.
  const lost = closing && !side.inert && side.contains(document.activeElement);
  side.inert = closing;
  if (lost && $('#msg')) $('#msg').focus();
  const menu = $('.menu-btn');
  if (menu) menu.setAttribute('aria-expanded', String(open && narrow()));
}
new MutationObserver(syncSidebar).observe(document.body, { attributes: true, attributeFilter: ['class'] });
window.matchMedia('(max-width: 760px)').addEventListener('change', syncSidebar);

function updateTopbar() {
  if (screen !== 'app' || !S.state) return;
  const st = S.state;
  const editions = st.editions || [];
  const edId = (S.chat && S.chat.edition) || S.edition || settings().edition || 'tavrin';
  const ed = editions.find((e) => e.id === edId);
  const tag = $('#edtag');
  if (tag) {
    tag.textContent = ed ? ed.name : edId === 'tavrin' ? 'Tavrin' : edId;
    tag.classList.toggle('business', edId.startsWith('business'));
  }
  refreshPicker();
  const pill = F.brainPill(st.engine, settings(), st.catalog);
  const el = $('#pill');
  if (el) {
    el.className = 'pill ' + pill.status;
    $('.pill-label', el).textContent = pill.label;
    el.title = pill.tip;
  }
  const attach = $('#attach');
  if (attach) attach.disabled = !(st.engine && st.engine.vision);
}

// One entry of the chat list, cloned for each chat: with thousands of chats, cloning and one
// delegated handler on the list cost far less than building each entry with its own listeners.
let chatItemTemplate = null;
const CHUNK = 50;

function renderChatList() {
  const nav = $('#chatlist');
  if (!nav) return;
  if (!chatItemTemplate) {
    chatItemTemplate = h('div', { class: 'chat-item' },
      h('button', { type: 'button', class: 'chat-title' }),
      h('button', { type: 'button', class: 'chat-del', title: 'Delete' }, '✕'));
  }
  const now = Date.now() / 1000;
  const frag = document.createDocumentFragment();
  const openId = S.chat && S.chat.id;
  // Entries go in blocks of CHUNK: a block out of view is neither styled, laid out nor painted.
  let chunk = null;
  const close = () => {
    if (chunk) chunk.style.containIntrinsicSize = 'auto ' + chunk.childElementCount * 36 + 'px';
    chunk = null;
  };
  for (const r of F.groupChats(S.chats, now)) {
    if (r.group) {
      close();
      frag.appendChild(h('h2', { class: 'group-label' }, r.group));
      continue;
    }
    if (!chunk || chunk.childElementCount >= CHUNK) {
      close();
      chunk = frag.appendChild(h('div', { class: 'chat-chunk' }));
    }
    const item = chatItemTemplate.cloneNode(true);
    item.dataset.id = r.chat.id;
    const title = r.chat.title || 'Untitled';
    if (r.chat.id === openId) {
      item.classList.add('active');
      item.firstChild.setAttribute('aria-current', 'page');
    }
    item.firstChild.textContent = title;
    item.lastChild.setAttribute('aria-label', 'Delete chat ' + title);
    chunk.appendChild(item);
  }
  close();
  keepChatFocus(nav, () => nav.replaceChildren(frag));
  if (!nav.dataset.wired) {
    nav.dataset.wired = '1';
    nav.addEventListener('click', onChatListClick);
  }
}

// Runs `redraw` of the chat list; a focused entry's button keeps the focus when its chat is
// still listed, else the same button of the entry now in its place.
function keepChatFocus(nav, redraw) {
  const at = document.activeElement;
  const item = at && nav.contains(at) ? at.closest('.chat-item') : null;
  if (!item) {
    redraw();
    return;
  }
  const del = at.classList.contains('chat-del');
  const index = [...nav.querySelectorAll('.chat-item')].indexOf(item);
  redraw();
  const items = nav.querySelectorAll('.chat-item');
  const same = [...items].find((i) => i.dataset.id === item.dataset.id);
  const target = same || items[Math.min(index, items.length - 1)];
  if (target) (del ? target.lastChild : target.firstChild).focus({ preventScroll: true });
}

function onChatListClick(e) {
  const item = e.target.closest('.chat-item');
  if (!item) return;
  if (e.target.closest('.chat-del')) {
    deleteChat(item.dataset.id, item.firstChild.textContent);
    return;
  }
  openChat(item.dataset.id);
}

async function deleteChat(id, title) {
  if (!confirm('Delete "' + title + '"?')) return;
  try {
    S.chats = (await api('/api/chats/' + encodeURIComponent(id), { method: 'DELETE' })) || [];
  } catch (e) {
    toast(e.message);
    return;
  }
  if (S.chat && S.chat.id === id) openChat(null);
  else renderChatList();
}

// The chat a reload opens again.
const OPEN_KEY = 'tavrin.chat';

function rememberOpen(id) {
  if (id) localStorage.setItem(OPEN_KEY, id);
  else localStorage.removeItem(OPEN_KEY);
}

async function openChat(id, { quiet = false } = {}) {
  if (narrow()) document.body.classList.remove('side-open');
  if (ownStream()) {
    // The answer on screen is already this chat's.
    if (id && id === S.turnChat) return;
    // Another chat: this page lets go of the stream and the turn runs on in the server.
    S.detached = true;
    if (C.abort) C.abort.abort();
  }
  let chat = null;
  if (id) {
    try {
      // A chat's messages are drawn with the Markdown parser, which loads meanwhile.
      [chat] = await Promise.all([api('/api/chats/' + encodeURIComponent(id)), loadMarkdown().catch(() => {})]);
    } catch (e) {
      if (quiet) rememberOpen(null);
      else toast(e.message);
      return;
    }
  }
  S.chat = chat;
  rememberOpen(chat && chat.id);
  renderChatList();
  renderThread();
  refreshStrip();
  updateTopbar();
  updateSend();
  drawQueue();
  sendQueued();
  const box = $('#msg');
  if (box) box.focus();
}

// ---------------------------------------------------------------------------------------------

// Animations run only while someone may be watching: the window shown and focused, input within
// the last minute, and no answer being written (the model needs the CPU more than the sky does).
const STILL_AFTER_MS = 60000;
let lastInput = Date.now();

// A text field left focused while nobody is there: its blinking caret alone redraws the page
// twice a second, so it gives up focus and takes it back at the next key press (which then types
// into it as before).
let parkedField = null;

export function updateStill() {
  const idle = Date.now() - lastInput > STILL_AFTER_MS;
  const away = document.hidden || !document.hasFocus() || idle;
  const still = away || (typeof answering === 'function' && answering());
  if (document.body.classList.contains('still') !== still) document.body.classList.toggle('still', still);
  if (document.body.classList.contains('away') !== away) document.body.classList.toggle('away', away);
  const field = document.activeElement;
  if (idle && !parkedField && field && field.matches('textarea, input:not([type=checkbox]):not([type=radio])')) {
    parkedField = field;
    field.blur();
  }
}

function unparkField(e) {
  const field = parkedField;
  parkedField = null;
  if (e.type !== 'keydown' || !field || !field.isConnected) return;
  const active = document.activeElement;
  if (!active || active === document.body) field.focus({ preventScroll: true });
}

for (const kind of ['pointermove', 'pointerdown', 'keydown', 'wheel', 'touchstart']) {
  window.addEventListener(kind, (e) => {
    lastInput = Date.now();
    if (parkedField && (kind === 'keydown' || kind === 'pointerdown')) unparkField(e);
    if (document.body.classList.contains('away')) updateStill();
  }, { capture: true, passive: true });
}
document.addEventListener('visibilitychange', updateStill);
window.addEventListener('focus', updateStill);
window.addEventListener('blur', updateStill);
setInterval(updateStill, 5000);

window.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape') return;
  if ($('#mmenu')) {
    closeModelMenu();
    const pick = $('#mpick');
    if (pick) pick.focus();
  } else if (document.body.classList.contains('side-open')) {
    toggleSidebar();
  } else if (!e.defaultPrevented && focusInPanel() && !(e.target.classList && e.target.classList.contains('st-edit'))) {
    // The side panel closes; a file being edited in it keeps it open.
    if (ST.mode === 'missions') closeMissions();
    else closeStudio();
  }
});

// What the views below call up (see late in shell.js).
Object.assign(late, {
  boot, grow, openChat, ownStream, reloadChat, reloadChatList, rememberOpen, renderSetup,
  renderThread, send, settingsTabContent, updateSend, updateStill, updateTopbar,
});

boot();
