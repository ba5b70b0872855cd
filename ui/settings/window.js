// Settings: the modal window with its tabs, the pane's draw and refresh rule, the way a control
// saves a setting and asks for an engine restart, and the controls the tabs are made of. Each tab
// draws its content in a module of its own (settings/tabs.js has the table). Everything from the
// server, the disk, the model or the user goes into the page as text.
import * as X from '../pure/settings.js';
import { $, api, applyTheme, h, late, S, saveSettings, sw, toast } from '../shell.js';
import { renderConnections } from '../connections.js';

// The window: open, close, and the key listener that lives while it is open.
let settingsKeys = null;
// Where the focus was when the window opened; it goes back there on close.
let settingsOpener = null;
// Raised by every pane draw; a tab's late data is dropped when another draw came since.
let paneDraw = 0;

export function openSettings(tab) {
  S.settingsTab = X.tabId(tab);
  let back = $('#settings');
  if (!back) {
    const nav = h('nav', { class: 'set-nav', 'aria-label': 'Settings sections' },
      h('div', { class: 'set-nav-head' }, 'Settings'),
      X.TABS.map(([id, label]) => h('button', { type: 'button', class: 'set-tab', 'data-tab': id, onclick: () => {
        S.settingsTab = id;
        markTab();
        renderSettingsPane();
      } }, label)));
    const win = h('div', { class: 'set-window', role: 'dialog', 'aria-modal': 'true', 'aria-label': 'Settings' },
      nav, h('section', { class: 'set-pane', id: 'set-pane' }));
    back = h('div', { class: 'set-backdrop', id: 'settings' }, win);
    // Only a click that also began on the backdrop closes: a text selection dragged out of the
    // window ends there too.
    let downOnBack = false;
    back.addEventListener('mousedown', (e) => (downOnBack = e.target === back));
    back.addEventListener('click', (e) => {
      if (e.target === back && downOnBack) closeSettings();
    });
    // A modal window: the page behind it takes neither focus nor clicks while it is open.
    settingsOpener = document.activeElement;
    const root = $('#root');
    if (root) root.inert = true;
    document.body.appendChild(back);
    settingsKeys = (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        closeSettings();
      } else if (e.key === 'Tab') {
        keepFocusIn(win, e);
      }
    };
    document.addEventListener('keydown', settingsKeys);
  }
  markTab();
  renderSettingsPane();
  const shown = $('#settings .set-tab.active');
  if (shown && !$('#settings').contains(document.activeElement)) shown.focus();
  if (S.turboSetup || S.fromZedurOffer) {
    // The parts above the heading grow as their data comes in; it is kept in view meanwhile.
    zedurHold = Date.now() + 3000;
    scrollToZedurHeading(20);
  }
}

// Until when the Zedur heading is kept in view after the offer opened Settings (ms).
let zedurHold = 0;

function holdZedur() {
  const heading = document.getElementById('zedur');
  if (heading && Date.now() < zedurHold) heading.scrollIntoView({ block: 'start' });
}

function markTab() {
  document.querySelectorAll('#settings .set-tab').forEach((b) => {
    const on = b.dataset.tab === S.settingsTab;
    b.classList.toggle('active', on);
    if (on) b.setAttribute('aria-current', 'page');
    else b.removeAttribute('aria-current');
  });
}

// Tab from the window's last control goes to its first, and Shift+Tab from the first to the last.
function keepFocusIn(win, e) {
  const all = [...win.querySelectorAll('button, [href], input, select, textarea, summary, iframe, [tabindex]:not([tabindex="-1"])')]
    .filter((el) => !el.disabled && el.getClientRects().length);
  if (!all.length) return;
  const first = all[0];
  const last = all[all.length - 1];
  const at = document.activeElement;
  // A window opened over this one keeps its own focus.
  if (at && at !== document.body && !win.contains(at)) return;
  if (e.shiftKey && (at === first || !win.contains(at))) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (at === last || !win.contains(at))) {
    e.preventDefault();
    first.focus();
  }
}

export function closeSettings() {
  const back = $('#settings');
  if (back) back.remove();
  if (settingsKeys) document.removeEventListener('keydown', settingsKeys);
  settingsKeys = null;
  const root = $('#root');
  if (root) root.inert = false;
  const opener = settingsOpener;
  settingsOpener = null;
  if (back) {
    const target = opener && opener.isConnected && opener.getClientRects().length ? opener : $('#msg');
    if (target) target.focus();
  }
  paneDraw++;
  // The offer's way into Settings ends with the window.
  S.turboSetup = false;
  S.fromZedurOffer = false;
  zedurHold = 0;
}

function scrollToZedurHeading(tries) {
  const heading = document.getElementById('zedur');
  if (heading) heading.scrollIntoView({ behavior: 'smooth', block: 'start' });
  else if (tries > 0) setTimeout(() => scrollToZedurHeading(tries - 1), 100);
}

// Saves settings keys. A refused or timed-out save shows the route's message and draws the pane
// again from the page's copy, which the failure left as it was; resolves the answer, or null.
export async function saveSetting(patch) {
  let res;
  try {
    res = await saveSettings(patch);
  } catch (e) {
    toast(e.message);
    renderSettingsPane();
    return null;
  }
  applyTheme();
  if (res && res.restart_needed) {
    toast('Restarting the engine to apply that…');
    api('/api/engine/restart', { method: 'POST' }).catch((e) => toast(e.message));
  }
  return res;
}

// Draws the current tab at once from the page's snapshot and, at most every 3 s, asks for a fresh
// one in the background and draws again with it.
export function renderSettingsPane() {
  if (!$('#set-pane')) return;
  drawPane();
  if (S.paneFresh) return;
  S.paneFresh = true;
  api('/api/state')
    .then((st) => {
      if (!st) return;
      S.state = st;
      if ($('#set-pane')) drawPane();
    })
    .catch(() => {
      // The pane keeps what it shows.
    })
    .finally(() => setTimeout(() => (S.paneFresh = false), 3000));
}

export function drawPane() {
  const pane = $('#set-pane');
  if (!pane) return;
  const draw = ++paneDraw;
  const live = () => draw === paneDraw && !!$('#set-pane');
  const tab = S.settingsTab;
  // The Connections pane redraws its own parts and keeps the connectors text being edited.
  const shown = $(':scope > .set-body.set-connections', pane);
  if (tab === 'connections' && shown) {
    renderConnections(shown);
    return;
  }
  keepTyping(pane, () => {
    const old = $(':scope > .set-body', pane);
    const close = h('button', { type: 'button', class: 'set-close', 'aria-label': 'Close', title: 'Close', onclick: closeSettings }, '✕');
    const body = h('div', { class: 'set-body set-' + tab, 'data-tab': tab });
    if (tab === 'connections') renderConnections(body);
    else body.append(...paneNodes(late.settingsTabContent(tab, live)));
    // Parts drawn from their own requests show what the last draw of this tab showed until
    // their data comes, so a redraw does not flash back to "Loading…".
    if (old && old.dataset.tab === tab) {
      for (const box of body.querySelectorAll('.set-async')) {
        const prev = $('.set-async[data-key="' + box.dataset.key + '"]', old);
        if (prev && prev.dataset.filled && !box.dataset.filled) box.replaceChildren(...prev.childNodes);
      }
    }
    pane.replaceChildren(close, body);
  });
  holdZedur();
}

// Runs `redraw` of `el` and gives the focus back to what held it inside: the same element when the
// redraw moved it back in (the phone tab keeps its setup cards across redraws), else the element
// with its id that the redraw put in its place; a field being typed in keeps its text and caret.
function keepTyping(el, redraw) {
  const active = document.activeElement;
  const inside = active && el.contains(active) ? active : null;
  const keep = inside ? { id: inside.id, value: inside.value, start: inside.selectionStart, end: inside.selectionEnd } : null;
  redraw();
  if (!inside || document.activeElement === inside) return;
  const target = el.contains(inside) ? inside : keep.id ? document.getElementById(keep.id) : null;
  if (!target || !el.contains(target)) return;
  const field = target.matches('input, textarea, select');
  if (field && target !== inside) target.value = keep.value;
  target.focus();
  if (field && keep.start != null) {
    try {
      target.setSelectionRange(keep.start, keep.end);
    } catch (e) {
      // Not a text field.
    }
  }
}

// The nodes of a tab's content: nested lists flattened, empty entries left out.
function paneNodes(...items) {
  const out = [];
  const add = (c) => {
    if (c === null || c === undefined || c === false) return;
    if (Array.isArray(c)) c.forEach(add);
    else out.push(c instanceof Node ? c : document.createTextNode(String(c)));
  };
  items.forEach(add);
  return out;
}

// A part of a tab drawn from a request of its own: `load` () resolves its content, or rejects
// with the message shown instead. Data of a draw that another draw replaced is dropped.
export function asyncBox(key, cls, placeholder, load, live) {
  const box = h('div', { class: cls + ' set-async', 'data-key': key }, placeholder);
  load()
    .then((content) => {
      if (!live()) return;
      keepTyping(box, () => box.replaceChildren(...paneNodes(content)));
      box.dataset.filled = '1';
      holdZedur();
    })
    .catch((e) => {
      if (live()) box.replaceChildren(h('p', { class: 'set-sub' }, e.message));
    });
  return box;
}

export function tabLabel(id) {
  const t = X.TABS.find(([tid]) => tid === id);
  return t ? t[1] : id;
}

// ---- Controls

// A switch that saves `key` (inverted ones save the opposite of what they show).
export function settingSwitch(key, on, invert) {
  return sw(on, (next) => saveSetting({ [key]: invert ? !next : next }));
}

// A selector of [value, label] options that saves `key` on each change (numbers as numbers).
export function settingSelect(key, options, current, label) {
  const sel = h('select', { class: 'set-select', 'aria-label': label },
    options.map(([v, text]) => h('option', { value: String(v) }, text)));
  sel.value = String(current);
  sel.addEventListener('change', () => {
    const v = typeof options[0][0] === 'number' ? Number(sel.value) : sel.value;
    saveSetting({ [key]: v });
  });
  return sel;
}

// A labelled text field (or text area) that saves `key` when its content is committed.
export function settingField(id, key, label, value, { area = false, placeholder } = {}) {
  const input = h(area ? 'textarea' : 'input', { id, class: 'set-input', placeholder, rows: area ? '4' : null, type: area ? null : 'text' });
  input.value = value || '';
  onCommit(input, (v) => saveSetting({ [key]: v }));
  return h('label', { class: 'set-field', for: id }, h('span', { class: 'set-title' }, label), input);
}

// Calls `fn` with a field's text when it is committed: on the change event, or on leaving the
// field when a redraw carried typed text over into it (no change event follows then).
export function onCommit(input, fn) {
  let last = input.value;
  const commit = () => {
    if (input.value === last) return;
    last = input.value;
    fn(input.value);
  };
  input.addEventListener('change', commit);
  input.addEventListener('blur', commit);
}

export function setFacts(pairs) {
  return h('dl', { class: 'set-facts' }, pairs.map(([k, v]) => [h('dt', null, k), h('dd', null, v)]));
}

export function setHeading(text, id) {
  return h('h2', { id }, text);
}

export function setIntro(text) {
  return h('p', { class: 'set-intro' }, text);
}

// Runs a request (POST unless `method` says otherwise) and shows its error as a toast; resolves
// the answer or null.
export async function setRequest(path, body, { method = 'POST', timeout } = {}) {
  try {
    return await api(path, body === undefined ? { method, timeout } : { method, body, timeout });
  } catch (e) {
    toast(e.message);
    return null;
  }
}
