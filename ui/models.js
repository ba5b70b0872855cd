// Tavrin model picker: the model button with its context ring and menu in the message box, the
// edition row of the welcome view, the brain-upgrade notes, and the current edition helpers the
// other views use (currentEdition, setEdition, edName, chooseBrain, brainUpNote).
// Texts from the server go into the page as text nodes only.
import * as F from './format.js';
import { $, api, C, h, late, S, settings, settingsOpen, toast } from './shell.js';
import { closeSettings, openSettings, renderSettingsPane } from './settings/window.js';

export const BIZ_IDEAS = [
  ['T-shirt brand', 'Start a T-shirt business and handle everything — keep growing it on autopilot'],
  ['Roblox studio business', 'Turn my Roblox games into a business: UGC items, game passes, group growth'],
  ['Local service', 'Build a lead-generating website and marketing plan for a local service business'],
  ['Digital product', 'Find a digital product I can sell this week, build it and the store page'],
];

const MODE_TIPS = {
  auto: 'Thinks only when it matters — instant for simple things, deep for hard ones',
  fast: 'Answer right away',
  think: 'Think before answering',
  deep: 'Think as long as it takes',
};
const MODES = [['auto', 'Auto'], ['fast', 'Fast'], ['think', 'Think'], ['deep', 'Deep']];
const SPEED_TIP = 'Speed models always answer instantly';

function editionRows() {
  return (S.state && S.state.editions) || [];
}

function editionByID(id) {
  return editionRows().find((e) => e.id === id) || null;
}

// The edition in use: the open chat's, else the one picked on this page, else the setting's.
export function currentEdition() {
  return (S.chat && S.chat.edition) || S.edition || settings().edition || 'tavrin';
}

// The edition's name as shown everywhere: bold, with the flagship's star and the badge.
// `edition` is an edition row or its id.
export function edName(edition) {
  const ed = typeof edition === 'string' ? editionByID(edition) : edition;
  const name = ed ? ed.name : typeof edition === 'string' && edition !== 'tavrin' ? edition : 'Tavrin';
  return h('b', { class: 'ed-name' },
    ed && ed.flagship ? h('span', { class: 'ed-star', 'aria-hidden': 'true' }, '✦ ') : null,
    name,
    ed && ed.badge ? h('span', { class: 'ed-badge' + (ed.flagship ? ' best' : '') }, ed.badge) : null);
}

function edPlainName(id) {
  const ed = editionByID(id);
  return ed ? ed.name : 'Tavrin';
}

// Picks the edition: for this page, the setting, and the open chat's next message.
export function setEdition(id) {
  S.edition = id;
  if (S.state && S.state.settings) S.state.settings.edition = id;
  if (S.chat) S.chat.edition = id;
  api('/api/settings', { body: { edition: id } }).catch((e) => toast(e.message));
  late.updateTopbar();
}

// The welcome view's edition row.
function editionPicker() {
  const cur = currentEdition();
  return h('div', { class: 'ed-picker', role: 'radiogroup', 'aria-label': 'Model' },
    editionRows().filter((e) => !e.legacy).map((e) =>
      h('button', { type: 'button', role: 'radio', class: 'ed-choice' + (e.id === cur ? ' chosen' : ''),
        'aria-checked': e.id === cur ? 'true' : 'false', title: e.tagline || '', 'data-ed': e.id,
        onclick: () => {
          setEdition(e.id);
          late.renderThread();
        } },
      edName(e), h('small', null, e.tagline || ''))));
}

// The open chat's context use {used, max}, or null.
export function chatCtx() {
  return F.chatCtxOf(C.ctx, S.chat, ((S.state || {}).engine || {}).n_ctx);
}

// The brain-upgrade note of model `id`, filled from the state; refreshBrainNotes keeps it current.
export function brainUpNote(id) {
  const el = h('div', { class: 'brainup', 'data-brainup': id });
  fillBrainNote(el);
  return el;
}

function fillBrainNote(el) {
  const text = F.brainUpText((S.state || {}).brain_upgrade, el.dataset.brainup);
  el.textContent = text;
  el.hidden = !text;
}

export function refreshBrainNotes() {
  document.querySelectorAll('.brainup').forEach(fillBrainNote);
}

// ---------------------------------------------------------------------------------------------
// The model button and the context ring

// The ring and the button, for the composer row.
export function pickerEls() {
  return [
    h('button', { type: 'button', class: 'ctxring', id: 'ctxring', hidden: true, onclick: () => openSettings('usage') }),
    h('button', { type: 'button', class: 'mpick', id: 'mpick', 'aria-haspopup': 'menu', onclick: toggleModelMenu }),
  ];
}

function speedEdition() {
  const ed = editionByID(currentEdition());
  return !!(ed && ed.fast);
}

export function updatePicker() {
  const btn = $('#mpick');
  if (btn) {
    const st = S.state || {};
    const row = (st.catalog || []).find((m) => m.id === settings().model_id);
    const mode = speedEdition() ? 'fast' : S.mode;
    const label = MODES.find(([m]) => m === mode);
    const sub = (row ? row.name.replace(/^Tavrin /, '') : '') + (mode !== 'auto' && label ? ' · ' + label[1] : '');
    btn.replaceChildren(
      h('span', { class: 'mp-text' }, h('b', null, edPlainName(currentEdition())), h('small', null, sub)),
      h('span', { class: 'mp-chev', 'aria-hidden': 'true' }, '▾'));
  }
  const ring = $('#ctxring');
  if (ring) {
    const ctx = chatCtx();
    ring.hidden = !ctx;
    if (ctx) {
      const pct = F.ctxPct(ctx);
      ring.style.setProperty('--pct', pct);
      ring.classList.toggle('warn', pct >= 75);
      ring.title = 'Context: ' + ctx.used.toLocaleString() + ' of ' + ctx.max.toLocaleString() + ' tokens (' + pct +
        '%). Older messages are trimmed automatically when it fills.';
      ring.setAttribute('aria-label', ring.title);
    }
  }
  const slot = $('#picker');
  if (slot) slot.replaceChildren(editionPicker());
}

export function refreshPicker() {
  updatePicker();
}

// ---------------------------------------------------------------------------------------------
// The menu

let menuCloser = null;

export function closeModelMenu() {
  const m = $('#mmenu');
  if (m) m.remove();
  if (menuCloser) {
    document.removeEventListener('click', menuCloser);
    menuCloser = null;
  }
}

function toggleModelMenu() {
  if ($('#mmenu')) {
    closeModelMenu();
    return;
  }
  const box = $('.composer');
  if (!box) return;
  const menu = h('div', { class: 'mmenu', id: 'mmenu', role: 'menu' });
  box.appendChild(menu);
  drawModelMenu(menu);
  // Added once the opening click has finished, so that click does not close the menu again.
  setTimeout(() => {
    if (!menu.isConnected) return;
    menuCloser = (e) => {
      if (!menu.contains(e.target) && !e.target.closest('#mpick')) closeModelMenu();
    };
    document.addEventListener('click', menuCloser);
  }, 0);
}

function editionItem(e, cur) {
  return h('button', { type: 'button', role: 'menuitem', class: 'mm-item' + (e.flagship ? ' flagship' : ''), 'data-ed': e.id,
    onclick: () => {
      setEdition(e.id);
      closeModelMenu();
      toast(S.chat && S.chat.id ? e.name + ' will answer from your next message' : 'Using ' + e.name);
    } },
  h('span', { class: 'mm-main' }, edName(e), h('small', null, e.tagline || '')),
  e.id === cur ? h('span', { class: 'mm-check' }, '✓') : null);
}

function drawModelMenu(menu) {
  const st = S.state || {};
  const cur = currentEdition();
  const eds = editionRows();
  const legacy = eds.filter((e) => e.legacy);
  const parts = [h('div', { class: 'mm-head' }, 'Tavrin models')];
  parts.push(...eds.filter((e) => !e.legacy).map((e) => editionItem(e, cur)));
  if (legacy.length) {
    const open = S.showLegacy || legacy.some((e) => e.id === cur);
    parts.push(h('button', { type: 'button', class: 'mm-legacy', 'aria-expanded': open ? 'true' : 'false',
      onclick: () => {
        S.showLegacy = !open;
        drawModelMenu(menu);
      } }, open ? 'Previous models ▾' : 'Previous models ▸'));
    if (open) parts.push(h('div', { class: 'mm-legacy-list' }, legacy.map((e) => editionItem(e, cur))));
  }

  parts.push(h('div', { class: 'mm-head' }, 'Thinking'));
  const speed = speedEdition();
  parts.push(h('div', { class: 'mm-modes' }, MODES.map(([m, label]) => {
    const pressed = speed ? m === 'fast' : S.mode === m;
    return h('button', { type: 'button', class: 'mm-mode' + (pressed ? ' on' : ''), 'data-mode': m,
      'aria-pressed': pressed ? 'true' : 'false', disabled: speed && m !== 'fast',
      title: speed ? SPEED_TIP : MODE_TIPS[m],
      onclick: () => {
        S.mode = m;
        api('/api/settings', { body: { think_mode: m } })
          .then((res) => {
            if (S.state && res && res.settings) S.state.settings = res.settings;
          })
          .catch((e) => toast(e.message));
        updatePicker();
        drawModelMenu(menu);
      } }, label);
  })));

  parts.push(h('div', { class: 'mm-head' }, 'Brain on this PC'));
  const fits = {};
  for (const f of st.fits || []) fits[f.id] = f;
  const downloaded = st.downloaded || [];
  const selected = settings().model_id;
  for (const m of st.catalog || []) {
    const fit = fits[m.id] || {};
    const have = downloaded.includes(m.id);
    const line = (have ? 'downloaded' : (fit.total_gb || '') + ' GB download') + (fit.fits === false ? ' · too big for this PC' : '');
    const side = m.id === selected ? h('span', { class: 'mm-check' }, '✓')
      : fit.recommended ? h('span', { class: 'tag best' }, 'Best fit') : null;
    parts.push(h('button', { type: 'button', role: 'menuitem', 'data-model': m.id,
      class: 'mm-item mm-brain' + (fit.fits === false ? ' dim' : ''),
      onclick: () => (m.id === selected ? closeModelMenu() : chooseBrain(m.id)) },
    h('span', { class: 'mm-main' }, h('b', null, m.name), h('small', null, line), brainUpNote(m.id)), side));
  }

  parts.push(h('div', { class: 'mm-foot' },
    h('button', { type: 'button', onclick: () => {
      closeModelMenu();
      openSettings('usage');
    } }, '📊 Usage'),
    h('button', { type: 'button', onclick: () => {
      closeModelMenu();
      openSettings('brain');
    } }, '⚙ Model settings')));
  menu.replaceChildren(...parts);
}

// Switches to model `id`: asks first when it does not fit, switches at once when it is
// downloaded, else offers the download and moves to the setup view.
export async function chooseBrain(id) {
  const st = S.state || {};
  const m = (st.catalog || []).find((x) => x.id === id);
  if (!m) return;
  const fit = (st.fits || []).find((f) => f.id === id) || {};
  if (fit.fits === false) {
    const q = m.name + " is bigger than this PC's memory (" + (fit.where || "won't fit") +
      ').\n\nIt may run extremely slowly or fail to load. Try it anyway?';
    if (!confirm(q)) return;
  }
  if ((st.downloaded || []).includes(id)) {
    let res = null;
    try {
      res = await api('/api/model/switch', { body: { model_id: id } });
    } catch (e) {
      if (!String(e.message).includes('not downloaded')) {
        toast(e.message);
        return;
      }
    }
    if (res && res.ok) {
      if (S.state.settings) S.state.settings.model_id = id;
      S.state.engine = { ...(S.state.engine || {}), status: 'loading', message: 'Switching to ' + m.name + '…' };
      late.updateTopbar();
      toast('Switching to ' + m.name + '…');
      closeModelMenu();
      if (settingsOpen()) renderSettingsPane();
      return;
    }
  }
  if (!confirm('Download ' + m.name + ' (' + (fit.total_gb || '') + ' GB)? It downloads once, then works offline.')) return;
  try {
    await api('/api/model', { body: { model_id: id } });
  } catch (e) {
    toast(e.message);
    return;
  }
  closeModelMenu();
  if (settingsOpen() && typeof closeSettings === 'function') closeSettings();
  S.state.setup = { stage: 'engine', item: '', done: 0, total: 0, speed: 0, eta: 0, error: '', running: true, log: [] };
  S.inApp = false;
  S.choice = id;
  late.renderSetup();
}
