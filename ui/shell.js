// The page's shell: its state, the helpers every view uses (h, $, api, toast, md, the settings
// rows and switches) and the side panel's focus rules. Every text from the server or the model
// goes into the page as text nodes, or as HTML only after DOMPurify (md).
import * as F from './format.js';

// ---------------------------------------------------------------------------------------------
// Page state

export const S = {
  state: null,
  chats: [],
  chat: null,
  turn: null,
  turnChat: '',
  turns: {},
  streaming: false,
  mode: 'think',
  images: [],
  choice: null,
  settingsTab: 'brain',
  inApp: undefined,
  detached: undefined,
  approvals: undefined,
};

// The chat view's state (chat/*.js).
export const C = {
  queue: [], // messages typed while the chat answers: {text, images, chat}
  abort: null, // the AbortController of this page's own turn stream
  live: null, // the live assistant message
  lives: new Map(), // id -> live message of this turn
  running: null, // call id of the tool now running
  plan: null, // the live plan card of the current request
  all: null, // the chat id whose whole history is shown
  follow: true, // stick to the bottom
  cards: new Map(), // call id -> tool card of this turn
  ctx: null, // last context figures {ctx_used, n_ctx, chat}
  turnLines: [], // notices and errors of the turn, kept across the redraw at its end
};

// Entry points of the views that modules below them call (the chat's send from voice, Settings
// from the chat): app.js fills this once every module is loaded, so no two modules import each
// other.
export const late = {};

// Which screen is drawn: "setup" or "app".
export let screen = '';
export let events = null;

export function setScreen(name) {
  screen = name;
}

// The stream of server events (GET /api/events) once it is opened.
export function setEvents(source) {
  events = source;
}

// ---------------------------------------------------------------------------------------------
// Helpers every view uses

export function $(selector, el = document) {
  return el.querySelector(selector);
}

export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (name === 'class') el.className = value;
    else if (name.startsWith('on') && typeof value === 'function') {
      el.addEventListener(name.slice(2).toLowerCase(), value);
    } else if (name === 'html') el.innerHTML = value;
    else if (value === true) el.setAttribute(name, '');
    else el.setAttribute(name, value);
  }
  const add = (c) => {
    if (c === null || c === undefined || c === false) return;
    if (Array.isArray(c)) c.forEach(add);
    else if (c instanceof Node) el.appendChild(c);
    else el.appendChild(document.createTextNode(String(c)));
  };
  children.forEach(add);
  return el;
}

const BUSY = 'Tavrin is busy — try again in a moment';

export async function api(path, options = {}) {
  const { timeout = 20000, body, ...rest } = options;
  const init = { ...rest, headers: { 'Content-Type': 'application/json', ...(rest.headers || {}) } };
  if (body !== undefined) {
    init.body = typeof body === 'string' ? body : JSON.stringify(body);
    if (!init.method) init.method = 'POST';
  }
  const ctl = new AbortController();
  init.signal = ctl.signal;
  const timer = setTimeout(() => ctl.abort(), timeout);
  let res;
  let data;
  try {
    res = await fetch(path, init);
    const type = res.headers.get('Content-Type') || '';
    data = type.includes('json') ? await res.json() : await res.text();
  } catch (e) {
    throw new Error(e && e.name === 'AbortError' ? BUSY : (e && e.message) || String(e));
  } finally {
    clearTimeout(timer);
  }
  if (res.status < 200 || res.status > 299) {
    const msg = data && typeof data === 'object' && data.error ? data.error : res.statusText;
    const err = new Error(msg || 'HTTP ' + res.status);
    err.status = res.status;
    throw err;
  }
  return data;
}

// While settings changes are not being saved (the state names why), a notice stays on the page.
export function showSettingsWarning() {
  const text = (S.state && S.state.settings_warning) || '';
  let el = $('#settings-warning');
  if (!text) {
    if (el) el.remove();
    return;
  }
  if (!el) {
    el = h('div', { id: 'settings-warning', class: 'settings-warning', role: 'alert' });
    document.body.appendChild(el);
  }
  el.textContent = 'Settings changes are not being saved: ' + text;
}

let toastTimer = null;
export function toast(text) {
  let el = $('#toast');
  if (!el) {
    el = h('div', { id: 'toast', class: 'toast', role: 'status', 'aria-live': 'polite' });
    document.body.appendChild(el);
  }
  el.textContent = String(text);
  el.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove('show'), 2600);
}

// Says `text` to a screen reader through the app's live regions: politely, or at once when
// `urgent`. The same text said twice is said twice.
export function say(text, urgent) {
  const el = $(urgent ? '#say-urgent' : '#say-polite');
  if (!el) return;
  el.textContent = '';
  setTimeout(() => (el.textContent = String(text)), 50);
}

// Syntax highlighting loads after the first draw: its script is the largest the page has and the
// chat list does not need it. Code drawn before it arrives is marked and highlighted in place then.
export let highlighter = 'none';  // 'none', 'loading' or 'ready'

export function loadHighlighter() {
  if (highlighter !== 'none') return;
  highlighter = 'loading';
  const s = document.createElement('script');
  s.src = 'vendor/highlight.min.js';
  s.onload = () => {
    highlighter = 'ready';
    mdCache.clear();
    for (const el of document.querySelectorAll('code.hl-wait')) {
      el.innerHTML = highlightCode(el.textContent, el.dataset.lang || '');
      el.classList.remove('hl-wait');
    }
  };
  s.onerror = () => {
    highlighter = 'none';
  };
  document.head.appendChild(s);
}

// Highlighted HTML for a code block's text (escaped text when the language is unknown to it).
export function highlightCode(text, language) {
  try {
    return language && hljs.getLanguage(language)
      ? hljs.highlight(text, { language, ignoreIllegals: true }).value
      : hljs.highlightAuto(text).value;
  } catch (e) {
    return escapeHTML(text);
  }
}

// Markdown already rendered, by its text (a chat drawn again after a turn reuses it).
export const mdCache = new Map();

// Markdown to sanitised HTML. Code blocks get a header with the language and a Copy button.
// The parser and the sanitiser load once the shell is drawn (neither the shell nor the chat list
// needs them); until then md gives the text as plain paragraphs.
let markdown = null;
let markdownLoad = null;
let markdownPlain = false;  // a text was shown plain before the parser was there

function makeMarkdown() {
  return new marked.Marked({
    gfm: true,
    breaks: false,
    renderer: {
      code({ text, lang }) {
        let language = String(lang || '').trim().split(/\s+/)[0].toLowerCase();
        if (language === 'luau') language = 'lua';
        const label = escapeHTML(language || 'code');
        let body;
        let wait = '';
        if (highlighter === 'ready') {
          body = highlightCode(text, language);
        } else {
          body = escapeHTML(text);
          wait = ' hl-wait" data-lang="' + escapeHTML(language);
          loadHighlighter();
        }
        return (
          '<div class="code-block"><div class="code-head"><span class="code-lang">' + label +
          '</span><button type="button" class="copy-btn" data-copy="1">Copy</button></div>' +
          '<pre data-lang="' + escapeHTML(language) + '"><code class="hljs' + (language ? ' language-' + label : '') + wait + '">' + body +
          '</code></pre></div>'
        );
      },
    },
  });
}

function addScript(src) {
  return new Promise((resolve, reject) => {
    const s = document.createElement('script');
    s.src = src;
    s.async = false;
    s.onload = resolve;
    s.onerror = () => reject(new Error("couldn't load " + src));
    document.head.appendChild(s);
  });
}

// Resolves once md renders Markdown.
export function loadMarkdown() {
  if (!markdownLoad) {
    markdownLoad = Promise.all([addScript('vendor/marked.umd.js'), addScript('vendor/purify.min.js')]).then(() => {
      markdown = makeMarkdown();
      if (markdownPlain && S.chat && !late.ownStream()) late.renderThread();
      markdownPlain = false;
    });
    markdownLoad.catch(() => {
      markdownLoad = null;
    });
  }
  return markdownLoad;
}

export function markdownReady() {
  return markdown !== null;
}

function escapeHTML(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

// Model text may carry anything a web page put in front of the model: nothing in it may fetch from
// elsewhere (an image's address can carry data out) or replace the app window. So the sanitised
// HTML loads images only from this program or data: URLs (others become links), keeps no other
// loading attribute, and its links open in a window of their own.
const PURIFY = {
  ADD_ATTR: ['data-copy', 'data-lang'],
  FORBID_TAGS: ['style', 'video', 'audio', 'source', 'track', 'picture', 'input', 'form', 'image', 'use'],
  FORBID_ATTR: ['style', 'srcset', 'poster', 'background', 'ping', 'action', 'formaction'],
  RETURN_DOM_FRAGMENT: true,
};

export function md(text) {
  if (!markdown) {
    loadMarkdown().catch(() => {});
    markdownPlain = true;
    return String(text || '').split(/\n{2,}/).map((p) => '<p>' + escapeHTML(p).replace(/\n/g, '<br>') + '</p>').join('');
  }
  return finishMd(DOMPurify.sanitize(markdown.parse(String(text || '')), PURIFY));
}

// The words of one line of Markdown without its marks, for what the page says rather than shows:
// emphasis, code and links give their text, tags theirs. Resolves to the text as given when the
// parser does not load.
export async function plainText(text) {
  const s = String(text || '');
  try {
    await loadMarkdown();
  } catch (e) {
    return s;
  }
  const frag = DOMPurify.sanitize(markdown.parseInline(s), { RETURN_DOM_FRAGMENT: true });
  return frag.textContent.replace(/\s+/g, ' ').trim();
}

// md of many texts at once. Each sanitize call builds a document of its own, which costs more
// than the Markdown itself, so texts whose HTML is only the parser's own (no '<' in the text, so
// no raw HTML: every tag closed) are sanitized together, each in a wrapper marked with a nonce
// and its place. Should the wrappers not come back as given, each text is done alone.
export function mdMany(texts) {
  if (!markdown) return texts.map(md);
  const out = new Array(texts.length);
  const joint = [];
  for (let i = 0; i < texts.length; i++) {
    const text = String(texts[i] || '');
    if (text.includes('<')) out[i] = md(text);
    else joint.push(i);
  }
  if (joint.length < 2) {
    for (const i of joint) out[i] = md(texts[i]);
    return out;
  }
  const nonce = Math.random().toString(36).slice(2);
  const html = joint.map((i, k) => '<div data-md="' + nonce + k + '">' + markdown.parse(String(texts[i])) + '</div>').join('');
  const boxes = [...DOMPurify.sanitize(html, PURIFY).childNodes];
  const whole = boxes.length === joint.length && boxes.every((b, k) => b.nodeName === 'DIV' && b.getAttribute('data-md') === nonce + k);
  joint.forEach((i, k) => {
    if (!whole) {
      out[i] = md(texts[i]);
      return;
    }
    const frag = document.createDocumentFragment();
    frag.append(...boxes[k].childNodes);
    out[i] = finishMd(frag);
  });
  return out;
}

// The sanitised fragment of md as HTML, with outside images as links, links in a window of their
// own and each code block a Tab stop named for its language.
function finishMd(frag) {
  for (const pre of frag.querySelectorAll('.code-block > pre')) scrollStop(pre, F.codeName(pre.dataset.lang));
  for (const img of frag.querySelectorAll('img')) {
    const src = img.getAttribute('src') || '';
    if (ownAddress(src) || /^data:image\//i.test(src)) continue;
    const link = document.createElement('a');
    link.setAttribute('href', src);
    link.textContent = '🖼 ' + (img.getAttribute('alt') || 'image');
    img.replaceWith(link);
  }
  for (const a of frag.querySelectorAll('a[href]')) {
    if (a.getAttribute('href').startsWith('#')) continue;
    a.setAttribute('target', '_blank');
    a.setAttribute('rel', 'noopener noreferrer');
  }
  const box = document.createElement('div');
  box.appendChild(frag);
  return box.innerHTML;
}

// Makes `el`, a box whose content scrolls, a Tab stop named `name`: the arrow keys scroll what has
// the focus, and a box a keyboard cannot reach would hide what lies past its edge.
export function scrollStop(el, name) {
  el.setAttribute('tabindex', '0');
  el.setAttribute('role', 'region');
  el.setAttribute('aria-label', String(name));
  return el;
}

// True for an address of this program: relative, or absolute on the page's own origin.
function ownAddress(src) {
  try {
    return new URL(src, location.href).origin === location.origin;
  } catch (e) {
    return false;
  }
}

document.addEventListener('click', (e) => {
  const btn = e.target.closest && e.target.closest('[data-copy]');
  if (!btn) return;
  const block = btn.closest('.code-block');
  const code = block && $('code', block);
  copyText(code ? code.textContent : '');
  btn.textContent = 'Copied';
  setTimeout(() => (btn.textContent = 'Copy'), 1400);
});

export function copyText(text) {
  if (navigator.clipboard && navigator.clipboard.writeText) {
    navigator.clipboard.writeText(text).catch(() => copyByCommand(text));
  } else {
    copyByCommand(text);
  }
}

function copyByCommand(text) {
  const area = h('textarea', { class: 'offscreen' });
  area.value = text;
  document.body.appendChild(area);
  area.select();
  try {
    document.execCommand('copy');
  } catch (e) {
    // Nothing more to try; the button still says Copied for the selection attempt.
  }
  area.remove();
}

export const fmtBytes = F.fmtBytes;
const fmtETA = F.fmtETA;

// A settings row and an on/off switch. The row's switch or field with no name of its own (the
// control, or the one such in it) is named by the row's title.
let rowIds = 0;
const NAMEABLE = '[role="switch"], input, select, textarea';
export function row(title, subtitle, control) {
  const id = 'set-title-' + ++rowIds;
  if (control instanceof Element) {
    const unnamed = (el) => !el.hasAttribute('aria-label') && !el.hasAttribute('aria-labelledby');
    const inner = [...control.querySelectorAll(NAMEABLE)].filter(unnamed);
    const target = control.matches(NAMEABLE) ? control : inner.length === 1 ? inner[0] : null;
    if (target && unnamed(target)) target.setAttribute('aria-labelledby', id);
  }
  return h('div', { class: 'set-row' },
    h('div', { class: 'set-text' }, h('div', { class: 'set-title', id }, title),
      subtitle ? h('div', { class: 'set-sub' }, subtitle) : null),
    control ? h('div', { class: 'set-control' }, control) : null);
}

export function sw(on, change) {
  const el = h('button', { type: 'button', class: 'switch' + (on ? ' on' : ''), role: 'switch', 'aria-checked': on ? 'true' : 'false' });
  el.addEventListener('click', () => {
    const next = !el.classList.contains('on');
    el.classList.toggle('on', next);
    el.setAttribute('aria-checked', next ? 'true' : 'false');
    change(next);
  });
  return el;
}

// Runs `fn` `ms` after the last call.
export function debounce(fn, ms) {
  let t = null;
  return (...args) => {
    clearTimeout(t);
    t = setTimeout(() => fn(...args), ms);
  };
}

export function settings() {
  return (S.state && S.state.settings) || {};
}

// Saves some settings (POST /api/settings) and keeps the settings of the answer; resolves it.
export async function saveSettings(patch) {
  const res = await api('/api/settings', { body: patch });
  if (S.state && res && res.settings) S.state.settings = res.settings;
  return res;
}

// ---------------------------------------------------------------------------------------------
// Views of other parts of the page; each is replaced when its view is built.

// The side panel: the project studio (studio.js), Missions and Videos.
export const ST = {
  open: false,
  mode: '',
  project: '',
  data: null,
  tab: 'preview',
  file: '',
  errors: [],
  device: 'desktop',
  stamp: Date.now(),
  fixTries: new Set(),
};

// The control the side panel was opened from; the focus goes back there when the panel closes.
let panelOpener = null;

// The side panel's name follows what it shows.
export function panelLabel(text) {
  const panel = $('#studio');
  if (panel) panel.setAttribute('aria-label', text);
}

// Moves the focus into the side panel the owner opened, remembering where it came from.
function focusPanel() {
  const panel = $('#studio');
  if (!panel || panel.hidden) return;
  const at = document.activeElement;
  if (at && at !== document.body && !panel.contains(at)) panelOpener = at;
  panel.focus({ preventScroll: true });
}

// True when the focus is in the side panel, or nowhere while it is shown (its control was redrawn).
export function focusInPanel() {
  const panel = $('#studio');
  if (!panel || panel.hidden) return false;
  const at = document.activeElement;
  return !at || at === document.body || panel.contains(at);
}

// After the panel closed: focus that was in it goes back to the control that opened it, else to
// the message box.
export function panelFocusBack(hadFocus) {
  const back = panelOpener;
  panelOpener = null;
  if (!hadFocus) return;
  // An opener in the small window's closed side bar (inert) cannot take the focus back.
  const target = back && back.isConnected && back.getClientRects().length && !back.closest('[inert]') ? back : $('#msg');
  if (target) target.focus();
}

export function settingsOpen() {
  return !!$('#settings');
}

// The Missions buttons carry the number of pending approvals; a screen reader hears it in words
// ("Missions 1 waiting for your OK").
export function updateBadge() {
  const n = (S.approvals || []).length;
  document.querySelectorAll('.missions-btn').forEach((b) => {
    let badge = $('.badge', b);
    let words = $('.badge-words', b);
    if (!n) {
      if (badge) badge.remove();
      if (words) words.remove();
      return;
    }
    if (!badge) {
      badge = h('span', { class: 'badge', 'aria-hidden': 'true' });
      words = h('span', { class: 'sr-only badge-words' });
      b.append(badge, words);
    }
    badge.textContent = String(n);
    words.textContent = n + ' waiting for your OK';
  });
}

// Runs `redraw`, which replaces controls inside `el`. The control that had the focus there gets
// it back when the redraw puts one with the same `data-focus` key back (a text field with its
// caret); else `fallback` (an element, or null for none) takes it, so a redraw never drops the
// keyboard's place to the page body.
export function keepFocus(el, redraw, fallback) {
  const at = document.activeElement;
  const had = !!at && at !== document.body && el.contains(at);
  const key = had ? at.dataset.focus || '' : '';
  const caret = had && typeof at.selectionStart === 'number' ? [at.selectionStart, at.selectionEnd] : null;
  redraw();
  if (!had || at.isConnected) return;
  const same = key ? el.querySelector('[data-focus="' + CSS.escape(key) + '"]') : null;
  const target = same && same.getClientRects().length ? same : fallback;
  if (!target || !target.isConnected) return;
  target.focus({ preventScroll: true });
  if (target === same && caret) {
    try {
      same.setSelectionRange(caret[0], caret[1]);
    } catch (e) {
      // Not a text field.
    }
  }
}

export function applyTheme() {
  document.documentElement.dataset.theme = settings().theme === 'light' ? 'light' : 'dark';
}

// Runs `show` (a panel's opener) for a button and moves the focus into the panel it shows.
export function openPanel(show) {
  show();
  focusPanel();
}

export function narrow() {
  return window.matchMedia('(max-width: 760px)').matches;
}

export function speedTag(fit) {
  const speed = (fit || {}).speed || '';
  return h('span', { class: 'tag speed-' + speed }, F.speedLabel(fit));
}
