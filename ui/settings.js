// Settings: the modal window with its ten tabs, the way a control saves a setting and asks for an
// engine restart, the pane's refresh rule, and the tabs Models, Usage, Behaviour,
// Self-improvement, Memory and About (Connections is drawn by connections.js). Everything from the
// server, the disk, the model or the user goes into the page as text.
// The pure parts (pure/settings.js) are also loaded by the Node tests.
import * as X from './pure/settings.js';
import * as F from './format.js';
import {
  $, api, applyTheme, events, h, row, S, saveSettings, settings, speedTag, sw, toast,
} from './shell.js';
import { renderConnections } from './connections.js';
import { phoneTab } from './phone.js';
import { Voice } from './voice.js';
import { brainUpNote, chatCtx, chooseBrain, currentEdition, edName, setEdition } from './models.js';

// The window: open, close, and the key listener that lives while it is open.
let settingsKeys = null;
// Where the focus was when the window opened; it goes back there on close.
let settingsOpener = null;
// Raised by every pane draw; a tab's late data is dropped when another draw came since.
let paneDraw = 0;
// The own cloud's address as last read (the boost selector's choice depends on it).
let cloudAddress = '';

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
async function saveSetting(patch) {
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
    else body.append(...paneNodes(settingsTabContent(tab, live)));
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

// Runs `redraw` of `el`; a field inside being typed in keeps its text, focus and caret when the
// redraw puts a field with the same id back.
function keepTyping(el, redraw) {
  const active = document.activeElement;
  const keep = active && active.id && el.contains(active) && 'value' in active
    ? { id: active.id, value: active.value, start: active.selectionStart, end: active.selectionEnd }
    : null;
  redraw();
  if (!keep) return;
  const field = document.getElementById(keep.id);
  if (!field || !el.contains(field)) return;
  field.value = keep.value;
  field.focus();
  try {
    field.setSelectionRange(keep.start, keep.end);
  } catch (e) {
    // Not a text field.
  }
}

function settingsTabContent(tab, live) {
  switch (tab) {
    case 'brain':
      return modelsTab(live);
    case 'usage':
      return usageTab(live);
    case 'behaviour':
      return behaviourTab();
    case 'growth':
      return growthTab(live);
    case 'memory':
      return memoryTab(live);
    case 'images':
      return imagesTab(live);
    case 'phone':
      return phoneTab(live);
    case 'voice':
      return Voice.tab(live);
    case 'about':
      return aboutTab();
    default:
      return [setHeading(tabLabel(tab))];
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

function tabLabel(id) {
  const t = X.TABS.find(([tid]) => tid === id);
  return t ? t[1] : id;
}

// ---- Controls

// A switch that saves `key` (inverted ones save the opposite of what they show).
function settingSwitch(key, on, invert) {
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
function settingField(id, key, label, value, { area = false, placeholder } = {}) {
  const input = h(area ? 'textarea' : 'input', { id, class: 'set-input', placeholder, rows: area ? '4' : null, type: area ? null : 'text' });
  input.value = value || '';
  onCommit(input, (v) => saveSetting({ [key]: v }));
  return h('label', { class: 'set-field', for: id }, h('span', { class: 'set-title' }, label), input);
}

// Calls `fn` with a field's text when it is committed: on the change event, or on leaving the
// field when a redraw carried typed text over into it (no change event follows then).
function onCommit(input, fn) {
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
async function setRequest(path, body, { method = 'POST', timeout } = {}) {
  try {
    return await api(path, body === undefined ? { method, timeout } : { method, body, timeout });
  } catch (e) {
    toast(e.message);
    return null;
  }
}

// ---- Models

function modelsTab(live) {
  const st = S.state || {};
  const s = settings();
  const editions = st.editions || [];
  const current = typeof currentEdition === 'function' ? currentEdition() : s.edition || 'tavrin';
  const card = (ed) => {
    const cls = ['ed-card'];
    if (String(ed.id).includes('business')) cls.push('business');
    if (ed.fast) cls.push('speed');
    if (ed.legacy) cls.push('legacy');
    if (ed.flagship) cls.push('flagship');
    return h('button', { type: 'button', class: cls.join(' '), 'aria-pressed': ed.id === current ? 'true' : 'false', 'data-id': ed.id, onclick: () => {
      setEdition(ed.id);
      renderSettingsPane();
    } }, edName(ed), h('small', { class: 'ed-tagline' }, ed.tagline || ''));
  };
  const legacy = editions.filter((e) => e.legacy);
  const out = [
    setHeading('Tavrin models'),
    setIntro('Pick which Tavrin you talk to. You can also switch any time from the model button in the message box — even mid-chat.'),
    h('div', { class: 'ed-cards' }, editions.filter((e) => !e.legacy).map(card)),
    legacy.length ? h('details', { class: 'set-more' }, h('summary', null, 'Previous models'), h('div', { class: 'ed-cards' }, legacy.map(card))) : null,
    setHeading('Brain'),
    setIntro('The brain on your PC that powers every Tavrin model. Bigger = smarter but slower and needs more memory. Downloaded brains switch instantly.'),
    setFacts(X.engineFacts(st.engine, F.tuneSummary(st.engine, st.tune, st.tuning))),
    h('div', { class: 'model-list' }, (st.catalog || []).map((m) => brainEntry(m))),
    row('Vision', 'Understand images and screenshots (uses ~1 GB more memory).', settingSwitch('vision', !!s.vision)),
    row('Context size', 'How much conversation Tavrin can hold at once. Bigger uses more memory.',
      settingSelect('context_size', X.CONTEXT_SIZES, Number(s.context_size) || 0, 'Context size')),
    row('Engine', "Auto picks Vulkan for a graphics card, CPU otherwise. Auto-tune also tries a laptop's built-in GPU.",
      settingSelect('engine_variant', X.ENGINES, s.engine_variant || 'auto', 'Engine')),
    ownCloudPane(live),
    zedurSection(),
    autoTuneRow(),
    row('Free GPU memory when idle', 'Unloads the brain so games get the VRAM back; reloads on your next message.',
      settingSelect('idle_unload_min', X.IDLE_UNLOAD, Number(s.idle_unload_min) || 0, 'Free GPU memory when idle')),
    ...adapterRows(),
    h('div', { class: 'set-buttons' },
      h('button', { type: 'button', class: 'btn', onclick: () => {
        setRequest('/api/engine/restart');
        toast('Restarting the engine…');
      } }, 'Restart engine'),
      h('button', { type: 'button', class: 'btn', onclick: showEngineLog }, 'Show engine log')),
  ];
  return out;
}

function brainEntry(m) {
  const st = S.state || {};
  const fit = (st.fits || []).find((f) => f.id === m.id) || {};
  const active = m.id === settings().model_id;
  const downloaded = (st.downloaded || []).includes(m.id);
  const actions = [];
  if (active) {
    actions.push(h('span', { class: 'tag active' }, 'Active'));
  } else {
    actions.push(h('button', { type: 'button', class: 'btn small', onclick: () => chooseBrain(m.id) },
      downloaded ? 'Switch to this' : 'Download ' + (fit.total_gb || '?') + ' GB and switch'));
    if (downloaded) {
      actions.push(h('button', { type: 'button', class: 'btn small danger', onclick: () => deleteDownload(m) }, 'Delete download'));
    }
  }
  return h('div', { class: 'model-entry' + (active ? ' active' : ''), 'data-id': m.id },
    h('span', { class: 'radio' + (active ? ' on' : ''), role: 'radio', 'aria-checked': active ? 'true' : 'false', 'aria-label': m.name }),
    h('div', { class: 'model-entry-text' },
      h('div', { class: 'set-title' }, m.name),
      h('div', { class: 'set-sub' }, m.tagline || ''),
      brainUpNote(m.id),
      h('div', { class: 'model-entry-actions' }, actions)),
    h('div', { class: 'model-entry-side' },
      fit.recommended ? h('span', { class: 'tag best' }, 'Best for this PC') : speedTag(fit),
      h('div', { class: 'brain-where' }, fit.where || '')));
}

// Deletes a downloaded model after the user agrees, then draws the pane from a fresh snapshot.
async function deleteDownload(m) {
  if (!confirm('Delete the download of ' + m.name + '? You can download it again later.')) return;
  if (!(await setRequest('/api/model/delete', { model_id: m.id }))) return;
  try {
    S.state = await api('/api/state');
  } catch (e) {
    // Drawn from the snapshot the page holds.
  }
  renderSettingsPane();
}

function adapterRows() {
  const st = S.state || {};
  const files = Array.isArray(st.adapters) ? st.adapters : [];
  const rows = [row('Tavrin LoRA adapters',
    files.length ? 'Fine-tuned adapters found — enable to load them on top of the brain.'
      : 'Drop a .gguf LoRA trained for the active brain into the adapters folder.',
    h('button', { type: 'button', class: 'btn', onclick: () => setRequest('/api/open-folder', { Which: 'adapters' }) }, 'Open folder'))];
  for (const name of files) {
    const on = (settings().adapters || []).includes(name);
    const toggle = sw(on, (next) => saveSetting({ adapters: X.adaptersAfter(settings().adapters, name, next) }));
    toggle.setAttribute('aria-label', String(name));
    rows.push(h('div', { class: 'set-adapter' }, row(String(name), 'LoRA adapter', toggle)));
  }
  return rows;
}

async function showEngineLog() {
  let text;
  try {
    text = await api('/api/logs');
  } catch (e) {
    toast(e.message);
    return;
  }
  const pane = $('#set-pane');
  if (!pane) return;
  const old = $('.engine-log', pane);
  if (old) old.remove();
  const block = h('pre', { class: 'engine-log' }, typeof text === 'string' && text !== '' ? text : '(no engine output yet)');
  ($('.set-body', pane) || pane).appendChild(block);
  block.scrollIntoView({ block: 'nearest' });
}

function autoTuneRow() {
  const st = S.state || {};
  const tuning = !!st.tuning;
  const btn = h('button', { type: 'button', class: 'btn', disabled: tuning, onclick: async () => {
    btn.disabled = true;
    btn.textContent = 'Tuning…';
    if (await setRequest('/api/engine/tune')) toast('Tuning Tavrin for this PC…');
    else {
      btn.disabled = false;
      btn.textContent = 'Re-tune now';
    }
  } }, tuning ? 'Tuning…' : 'Re-tune now');
  return row('Auto-tune for this PC', 'Times a few engine setups the first time a brain runs here and keeps the fastest. Takes a minute or two, once.',
    h('div', { class: 'set-pair' }, settingSwitch('auto_tune', settings().auto_tune !== false), btn));
}

// The own-cloud pane: filled in when GET /api/cloud/me answers.
function ownCloudPane(live) {
  const load = () => api('/api/cloud/me')
    .then((res) => ownCloudContent(res || {}))
    .catch(() => [h('p', { class: 'set-sub' }, "Couldn't reach Tavrin Cloud — Tavrin is answering on this PC.")]);
  return h('div', { class: 'own-cloud' }, setHeading('✦ Tavrin Cloud'),
    asyncBox('cloud', 'own-cloud-body', h('p', { class: 'set-sub' }, 'Checking…'), load, live));
}

function ownCloudContent(res) {
  cloudAddress = String(res.url || '');
  const boost = $('#boost-select');
  if (boost && !boost.dataset.touched) boost.value = F.boostChoice(settings(), cloudAddress);
  const line = (text) => h('p', { class: 'set-sub' }, text);
  if (!cloudAddress) {
    const input = h('input', { type: 'text', id: 'cloud-url', class: 'set-input', placeholder: 'https://cloud.example.com' });
    return [
      line("Tavrin Cloud isn't connected in this copy yet — Tavrin uses this PC's brain and any Zedur keys below."),
      row('Tavrin Cloud address', 'For the Tavrin owner: paste your Tavrin Cloud site address once.',
        h('div', { class: 'set-pair' }, input, h('button', { type: 'button', class: 'btn', onclick: async () => {
          if (!(await saveSetting({ cloud_url: input.value.trim() }))) return;
          toast('Connected to Tavrin Cloud');
          openSettings('brain');
        } }, 'Connect'))),
    ];
  }
  const me = res.me;
  if (!me || typeof me !== 'object' || me.offline) return [line('Offline right now — Tavrin is answering on this PC.')];
  let trees = 'Every answer in VodOrad helps plant real trees (through Tavrin\'s tree-planting partner). Replies can take a little longer.';
  if (me.trees !== undefined && me.trees !== null) trees += ' Tavrin users have helped plant ' + String(me.trees) + ' trees this month.';
  const name = h('input', { type: 'text', id: 'eco-name', class: 'set-input', maxlength: '24', placeholder: 'Your name (optional)' });
  name.value = String(me.eco_name || '');
  return [
    line("Tavrin Cloud gives every message fast cloud brains, and real work gets the top brains with a final check on big jobs. Messages that use it go to Tavrin's partner AI providers; when the cloud can't answer, this PC does."),
    row('🌳 Tavrin VodOrad', trees, settingSwitch('tree_mode', !!settings().tree_mode)),
    row('🌳 Tree leaderboard',
      "You've given " + String(me.eco_mine || 0) + " VodOrad answers. Add a name to show it on the makers' public tree leaderboard, or leave it blank to stay off it.",
      h('div', { class: 'set-pair' }, name, h('button', { type: 'button', class: 'btn', onclick: async () => {
        const res2 = await setRequest('/api/cloud/eco-name', { name: name.value.trim() });
        if (!res2) return;
        const shown = String(res2.name || '');
        toast(shown ? "You're on the board as " + shown : "You're off the board");
      } }, 'Save'))),
  ];
}

function zedurSection() {
  const st = S.state || {};
  const s = settings();
  const sel = settingSelect('cloud_boost', X.BOOSTS, F.boostChoice(s, cloudAddress), 'When to use Zedur');
  sel.id = 'boost-select';
  sel.addEventListener('change', () => (sel.dataset.touched = '1'));
  const out = [
    setHeading('⚡ Zedur (Tavrin Cloud)', 'zedur'),
    setIntro("Zedur lets Tavrin answer with Tavrin Cloud when you're online: about a second to start, and much smarter on code, Roblox, websites and plans. It's built in, so there's nothing to set up. When you're offline, Tavrin answers right here on your PC."),
    row('When to use Zedur', 'Every message is the fastest. Hard questions only keeps quick chats on this PC.', sel),
  ];
  const providers = Array.isArray(st.cloud_providers) ? st.cloud_providers : [];
  if (providers.length) {
    out.push(h('details', { class: 'set-more' }, h('summary', null, 'Advanced: use your own keys'),
      providers.map((p) => providerRow(p))));
  }
  return out;
}

function providerRow(p) {
  const st = S.state || {};
  const keys = settings().cloud_keys || {};
  const saved = keys[p.ID] === 'saved';
  const status = (st.cloud || {})[p.ID];
  const sub = (saved ? '✓ Connected' : 'Not connected') + (status ? ' · ' + status : '');
  const field = h('input', { type: 'password', id: 'key-' + p.ID, class: 'set-input', autocomplete: 'off',
    placeholder: saved ? 'Key saved — paste a new one to replace' : 'Paste free API key' });
  onCommit(field, (v) => {
    if (v.trim()) saveKey(p, v.trim(), field);
  });
  const link = keyLink(p.KeyURL);
  return row(String(p.Name || p.ID), sub,
    h('div', { class: 'set-pair' }, field, link,
      saved ? h('button', { type: 'button', class: 'btn small', onclick: () => saveKey(p, '', field) }, 'Remove') : null));
}

function keyLink(url) {
  const href = F.safeLink(url);
  return href ? h('a', { class: 'set-link', href, target: '_blank', rel: 'noopener noreferrer' }, 'Get free key') : null;
}

// Saves one provider's key (empty: removes it); the other keys travel as the masked state shows
// them, which the route keeps.
async function saveKey(p, key, field) {
  const s = settings();
  const patch = { cloud_keys: { ...(s.cloud_keys || {}), [p.ID]: key } };
  if (key && (S.turboSetup || S.fromZedurOffer) && !s.cloud_boost) patch.cloud_boost = 'always';
  field.value = '';
  if (!(await saveSetting(patch))) return;
  toast(p.Name + (key ? ' key saved — Zedur is on' : ' key removed'));
  renderSettingsPane();
}

// ---- Usage

function usageTab(live) {
  const box = asyncBox('usage', 'usage', h('p', { class: 'set-sub' }, 'Loading…'), () => api('/api/usage').then((r) => usageBody(r || {})), live);
  const ctx = typeof chatCtx === 'function' && S.chat ? chatCtx() : null;
  const bar = X.contextBar(ctx);
  const ctxBox = h('div', { class: 'usage-ctx' + (bar.full ? ' full' : '') },
    h('div', { class: 'usage-ctx-head' }, h('strong', null, "This chat's context"), h('span', null, bar.text)),
    h('div', { class: 'usage-bar' }, h('div', { class: 'usage-bar-fill', style: 'width:' + bar.pct + '%' })),
    bar.note ? h('div', { class: 'set-sub' }, bar.note) : null);
  return [setHeading('Usage'), setIntro('Everything runs on this PC — no limits, no resets, no bill.'), ctxBox, box];
}

function usageBody(r) {
  const st = S.state || {};
  const tok = F.fmtTok;
  const cards = h('div', { class: 'usage-cards' }, X.usageCards(r, tok).map((c) =>
    h('div', { class: 'usage-card' }, h('div', { class: 'usage-card-title' }, c.title), h('div', { class: 'usage-big' }, c.tokens),
      h('div', { class: 'set-sub' }, c.line))));
  const chart = h('div', { class: 'usage-chart', role: 'img', 'aria-label': 'Tokens per day' }, X.dayColumns(r.days, tok).map((c) =>
    h('div', { class: 'usage-col', title: c.tip },
      h('div', { class: 'usage-stack' },
        h('div', { class: 'usage-read', style: 'height:' + c.read.toFixed(2) + '%' }),
        h('div', { class: 'usage-written', style: 'height:' + c.written.toFixed(2) + '%' })),
      h('div', { class: 'usage-day' }, c.label))));
  const legend = h('div', { class: 'usage-legend' },
    h('span', null, h('i', { class: 'usage-written' }), 'Written by Tavrin'),
    h('span', null, h('i', { class: 'usage-read' }), 'Read (your messages, files, context)'));
  const editions = st.editions || [];
  const catalog = st.catalog || [];
  const table = (title, list, nameOf) => {
    if (!Array.isArray(list) || !list.length) return null;
    return [h('h3', null, title), h('table', { class: 'usage-table' },
      h('tbody', null, list.map((kv) => h('tr', null, X.usageRow(kv, nameOf, tok).map((v) => h('td', null, v))))))];
  };
  const month = r.month || {};
  return [
    h('h3', null, 'Overview'),
    cards,
    h('h3', null, 'Tokens per day'),
    chart,
    legend,
    h('h3', null, 'Speed'),
    setFacts(X.speedFacts(month, r.engine || st.engine)),
    table('By Tavrin model (30 days)', r.by_edition, (id) => (editions.find((e) => e.id === id) || {}).name),
    table('By brain (30 days)', r.by_model, (id) => (catalog.find((m) => m.id === id) || {}).name),
    h('h3', null, 'Cost & storage'),
    setFacts([
      ['You paid', '$0.00'],
      ['Same tokens on a cloud API', X.cloudCost(month) + ' (30 days, at typical $3 / $15 per million tokens)'],
      ['Brains on disk', F.fmtBytes(r.models_bytes)],
      ['All Tavrin data', F.fmtBytes(r.data_bytes)],
    ]),
  ];
}

// ---- Behaviour

function behaviourTab() {
  const s = settings();
  const allowed = X.alwaysAllowed(s.auto_approve);
  return [
    setHeading('Behaviour'),
    setIntro('How Tavrin talks and what it may do without asking.'),
    row('Keep Zivudirad running when the window is closed', 'Tavrin keeps working in the background; open it again any time.',
      settingSwitch('no_background', !s.no_background, true)),
    row('Keep the PC awake while Zivudirad works', 'Stops sleep (the screen can still turn off) so work never pauses.',
      settingSwitch('no_keep_awake', !s.no_keep_awake, true)),
    row('Start with ' + X.osName((S.state || {}).os), 'Quietly resumes Zivudirad after a restart (does nothing if no Zivudirad is running).',
      settingSwitch('no_autostart', !s.no_autostart, true)),
    settingField('set-user-name', 'user_name', 'Your name', s.user_name),
    settingField('set-instructions', 'custom_instructions', 'Instructions Tavrin always follows', s.custom_instructions,
      { area: true, placeholder: 'e.g. I use Rojo and Wally. Prefer OOP modules with types. Keep answers short.' }),
    settingField('set-workspace', 'workspace', 'Workspace folder (where relative file paths go)', s.workspace),
    row('Internet tools', 'Let Tavrin search the web and read pages when the PC is online.', settingSwitch('internet_tools', !!s.internet_tools)),
    row('Trust mode', 'Skip approval prompts for file changes, commands and app actions. Only turn this on if you watch what Tavrin does.',
      settingSwitch('trust_mode', !!s.trust_mode)),
    row('Always-allowed actions', allowed.length ? allowed.join(', ') : 'None yet — use “Always allow” on an approval.',
      allowed.length ? h('button', { type: 'button', class: 'btn', onclick: async () => {
        if (await saveSetting({ auto_approve: {} })) renderSettingsPane();
      } }, 'Reset') : null),
    row('Theme', null, settingSelect('theme', X.THEMES, s.theme === 'light' ? 'light' : 'dark', 'Theme')),
  ];
}

// ---- Self-improvement

function growthTab(live) {
  const box = asyncBox('growth', 'growth', h('p', { class: 'set-sub' }, 'Loading…'), () => api('/api/growth').then((g) => growthBody(g || {})), live);
  return [
    setHeading('Self-improvement'),
    setIntro('Tavrin logs its own mistakes, reflects on them while idle, and turns them into lessons it follows from then on. It re-takes a fixed exam to catch regressions, fixes bugs it finds in project previews, and your 👍 chats become training data for a real fine-tune.'),
    box,
  ];
}

// The growth actions can take minutes (the server allows them 20).
const GROWTH_WAIT = 20 * 60 * 1000;

function growthAction(body, wait) {
  return setRequest('/api/growth', body, { timeout: wait });
}

function growthBody(g) {
  const state = g.growth || {};
  const runs = Array.isArray(state.tests) ? state.tests : [];
  const when = (t) => new Date(t * 1000).toLocaleString();
  const trend = h('div', { class: 'trend' }, X.trendBars(runs).map((b) => h('span', { class: 'trend-bar', title: b.tip, style: 'height:' + b.height + 'px' })));
  const longButton = (label, busy, body, done) => {
    const btn = h('button', { type: 'button', class: 'btn', onclick: async () => {
      btn.disabled = true;
      btn.textContent = busy;
      const res = await growthAction(body, GROWTH_WAIT);
      if (res) toast(res.error ? res.error : done(res));
      if ($('#set-pane') && S.settingsTab === 'growth') renderSettingsPane();
    } }, label);
    return btn;
  };
  const lessons = Array.isArray(g.lessons) ? g.lessons : [];
  const input = h('input', { type: 'text', id: 'lesson-new', class: 'set-input wide', placeholder: 'Teach Tavrin a rule, e.g. “Always use task.wait, never wait()”' });
  input.addEventListener('keydown', async (e) => {
    if (e.key !== 'Enter' || !input.value.trim()) return;
    const text = input.value;
    input.value = '';
    await growthAction({ action: 'add_lesson', text });
    renderSettingsPane();
  });
  return [
    row('Keep improving in the background', 'Reflect on mistakes and self-test when the PC is idle.',
      sw(state.auto_improve !== false, (on) => growthAction({ action: 'toggle', on }))),
    row('Auto-fix preview bugs', 'When a project preview throws errors, Tavrin fixes them automatically (up to 3 tries).',
      settingSwitch('auto_fix', settings().auto_fix !== false)),
    setFacts([
      ['Last self-test', X.lastSelfTest(runs, when)],
      ['Trend', trend],
      ['Mistakes logged', String(Number(g.failure_count) || 0)],
      ['Reflections', String(Number(state.reflections) || 0)],
    ]),
    h('div', { class: 'set-buttons' },
      longButton('Run self-test now', 'Testing…', { action: 'selftest' }, (res) => 'Scored ' + ((res.run || {}).score || 0) + '/' + ((res.run || {}).total || 0)),
      longButton('Reflect on mistakes now', 'Reflecting…', { action: 'reflect' }, (res) => (Number(res.added) || 0) + ' new lesson(s)'),
      h('a', { class: 'btn link', href: '/api/growth/dataset', download: 'tavrin-train.jsonl' }, 'Export training data')),
    h('h3', null, 'Lessons Tavrin follows'),
    input,
    lessons.length
      ? h('div', { class: 'lessons' }, lessons.map((l) => h('div', { class: 'lesson' },
        h('div', { class: 'lesson-text' }, String(l.text || ''), h('small', { class: 'lesson-source' }, String(l.source || ''))),
        h('button', { type: 'button', class: 'btn small danger', onclick: async () => {
          await growthAction({ action: 'delete_lesson', id: l.id });
          renderSettingsPane();
        } }, 'Remove'))))
      : h('p', { class: 'set-sub' }, 'None yet — they appear as Tavrin learns.'),
  ];
}

// ---- Memory

function memoryTab(live) {
  const input = h('input', { type: 'text', id: 'memory-new', class: 'set-input wide', placeholder: 'Add something Tavrin should remember…' });
  input.addEventListener('keydown', async (e) => {
    if (e.key !== 'Enter' || !input.value.trim()) return;
    const text = input.value;
    input.value = '';
    await setRequest('/api/memory', { Text: text });
    renderSettingsPane();
  });
  const entries = (items) => {
    const list = X.memoryOrder(items);
    if (!list.length) return [h('p', { class: 'set-sub' }, 'Nothing saved yet.')];
    return list.map((m) => h('div', { class: 'memory-item' },
      h('div', { class: 'memory-text' }, String(m.text || '')),
      h('button', { type: 'button', class: 'btn small', onclick: async () => {
        await setRequest('/api/memory/' + encodeURIComponent(m.id), undefined, { method: 'DELETE' });
        renderSettingsPane();
      } }, 'Forget')));
  };
  const list = asyncBox('memory', 'memory-list', null, () => api('/api/memory').then(entries), live);
  return [
    setHeading('Memory'),
    setIntro('Facts Tavrin carries into every chat. It adds to this when you tell it things worth keeping; you can edit it any time.'),
    input,
    list,
  ];
}

// ---- Images

function imagesTab(live) {
  const post = (body) => setRequest('/api/images-engine', body);
  const content = (st) => {
    const out = [setFacts([['Status', X.imageStatusText(st)], ['Best for this PC', X.imageBestText(st.recommended)]])];
    const note = X.imageSwitchNote(st);
    if (note) out.push(h('p', { class: 'set-sub img-switch' }, note));
    if (st.installing) {
      const p = F.progressLines(st.progress);
      out.push(h('div', { class: 'img-progress' },
        h('div', { class: 'set-sub' }, [p.item, p.amounts].filter(Boolean).join(' — ')),
        h('div', { class: 'bar' }, h('div', { class: 'bar-fill', style: 'width:' + (p.bar || '0%') })),
        h('div', { class: 'set-sub muted' }, p.speed)));
    }
    if (st.error) out.push(h('div', { class: 'error-box img-error' }, String(st.error)));
    const buttons = [];
    const label = X.imageInstallLabel(st);
    if (label) {
      buttons.push(h('button', { type: 'button', class: 'btn primary img-install', onclick: async () => {
        await post({ Action: 'install', Tier: (st.recommended || {}).id || '', Chosen: false });
        toast('Downloading in the background');
        renderSettingsPane();
      } }, label));
    }
    if (st.installed) {
      buttons.push(h('button', { type: 'button', class: 'btn img-try', onclick: () => {
        closeSettings();
        const box = $('#msg');
        if (box) {
          box.value = X.IMAGES_TRY;
          box.dispatchEvent(new Event('input'));
          box.focus();
        }
      } }, 'Try: design T-shirts'));
      buttons.push(h('button', { type: 'button', class: 'btn img-unload', onclick: async () => {
        await post({ Action: 'unload' });
        toast('Image model unloaded');
      } }, 'Free its memory now'));
    }
    if (buttons.length) out.push(h('div', { class: 'set-buttons' }, buttons));
    const options = X.imageTierOptions(st);
    if (st.installed && !st.installing && options.length > 1) {
      const sel = h('select', { class: 'set-select img-tier', 'aria-label': 'Image model' },
        options.map(([id, text]) => h('option', { value: id }, text)));
      sel.value = st.tier;
      out.push(h('h3', null, 'Image model'),
        h('p', { class: 'set-sub' }, 'Pick a different model or quality level. Tavrin keeps the current one until the new one is ready.'),
        h('div', { class: 'set-buttons' }, sel,
          h('button', { type: 'button', class: 'btn img-use', onclick: async () => {
            if (sel.value === st.tier) return;
            await post({ Action: 'install', Tier: sel.value, Chosen: true });
            toast('Downloading in the background');
            renderSettingsPane();
          } }, 'Use this model')));
    }
    return out;
  };
  return [
    setHeading('Images'),
    setIntro(X.IMAGES_INTRO),
    asyncBox('images', 'img-pane', null, () => api('/api/images-engine').then(content), live),
    h('p', { class: 'set-sub img-note' }, X.IMAGES_NOTE),
  ];
}

// ---- About

const CREDITS = "Tavrin's PC brains are built on open models: Qwen by Alibaba Cloud's Qwen team (Apache 2.0) and MiniCPM by OpenBMB (under the MiniCPM model licence), in GGUF files quantized by Unsloth and OpenBMB. The Tavrin Engine is built on llama.cpp by Georgi Gerganov and contributors (MIT). The Roblox reference is adapted from the Roblox creator documentation, © Roblox Corporation, under CC BY 4.0. The fonts Sora and JetBrains Mono are under the SIL Open Font License 1.1.";

function aboutTab() {
  const st = S.state || {};
  return [
    setHeading('Tavrin ' + (st.version || '')),
    setIntro('A local AI that lives on your PC.'),
    setFacts(X.aboutFacts(st)),
    h('div', { class: 'set-buttons' },
      h('button', { type: 'button', class: 'btn', onclick: () => setRequest('/api/open-folder', { Which: 'data' }) }, 'Open data folder'),
      h('button', { type: 'button', class: 'btn', onclick: () => setRequest('/api/open-folder', { Which: 'logs' }) }, 'Open logs'),
      h('button', { type: 'button', class: 'btn', onclick: async () => {
        try {
          S.state = await api('/api/state?refresh=1');
        } catch (e) {
          toast(e.message);
          return;
        }
        renderSettingsPane();
      } }, 'Re-scan hardware'),
      h('button', { type: 'button', class: 'btn danger', onclick: quitTavrin }, 'Quit Tavrin')),
    h('details', { class: 'set-more' }, h('summary', null, 'Licenses & credits'), h('p', { class: 'set-sub' }, CREDITS)),
    h('p', { class: 'set-sub set-api' }, 'Your local API (compatible with the Tavrin console): GET /health and POST /chat on ' + location.origin),
  ];
}

function quitTavrin() {
  api('/api/quit', { method: 'POST' }).catch(() => {});
  if (events) events.close();
  document.body.replaceChildren(h('p', { class: 'shut-down' }, 'Tavrin has shut down. You can close this window.'));
}
