// The project studio in the side panel (#studio): the projects list, one project with its live
// preview or its files as code, the problem bar that asks Tavrin to fix a failing preview, the
// Publish dialog, and the file and image cards of the chat. Names, paths, file texts and server
// errors go into the page as text only. The preview frame is sandboxed without same-origin rights:
// a page the model wrote must not reach the app's routes or this page.
import {
  $, api, copyText, focusInPanel, h, highlightCode, highlighter, late, loadHighlighter, openPanel,
  panelFocusBack, panelLabel, S, scrollStop, settings, ST, toast,
} from './shell.js';
import { answering, grow, updateSend } from './chat/composer.js';

const IMG_RE = /\.(png|jpe?g|webp|gif)$/i;
const PREVIEW_SANDBOX = 'allow-scripts allow-forms allow-modals allow-popups';
const REFRESH_MS = 250;
const FIX_WAIT_MS = 1800;
const FIXES_PER_PROJECT = 3;
const SHOWN_PROBLEMS = 6;
const PROBLEM_CHARS = 2000;
// Larger texts are shown without colours: highlighting them would hold the page for seconds.
const HIGHLIGHT_CHARS = 200 * 1024;
// The code pane shows at most this much of a file (a long minified line takes the page seconds
// to lay out); the rest is for Download, and so a cut file is not edited here.
const SHOWN_CHARS = 1024 * 1024;
const IDEA = 'Build me a website for my Roblox group Skyforge Raiders';
const LANGS = {
  js: 'javascript', ts: 'typescript', html: 'xml', htm: 'xml', css: 'css', json: 'json',
  lua: 'lua', luau: 'lua', py: 'python', md: 'markdown',
};

const enc = encodeURIComponent;

function baseName(path) {
  return String(path || '').replace(/\\/g, '/').split('/').pop();
}

function fileURL(path) {
  return '/api/file?path=' + enc(path);
}

function downloadLink(path, name, cls = 'btn small link') {
  return h('a', { class: cls, href: '/api/file?download=1&path=' + enc(path), download: name || baseName(path), 'aria-label': 'Download ' + (name || baseName(path)) }, 'Download');
}

function sizeText(n) {
  n = Number(n) || 0;
  return n > 1024 ? Math.round(n / 1024) + ' KB' : n + ' B';
}

function projectURL(name) {
  return '/api/projects/' + enc(name);
}

// The composer holds `text`, fitted and focused.
function putText(text) {
  const box = $('#msg');
  if (!box) return null;
  box.value = text;
  grow(box);
  box.focus();
  updateSend();
  return box;
}

function putAndSend(text) {
  if (putText(text)) late.send({});
}

function openURL(url) {
  api('/api/open-url', { body: { URL: url } }).catch((e) => toast(e.message));
}

// ---------------------------------------------------------------------------------------------
// The panel

export function showStudio() {
  const panel = $('#studio');
  if (!panel) return null;
  panel.classList.remove('missions-panel');
  panel.hidden = false;
  ST.open = true;
  document.body.classList.add('studio-open');
  document.body.classList.remove('side-open');
  return panel;
}

export function closeStudio() {
  const hadFocus = focusInPanel();
  ST.open = false;
  ST.mode = '';
  clearTimeout(refreshTimer);
  closePublish();
  const panel = $('#studio');
  if (panel) {
    panel.classList.remove('missions-panel', 'st-panel');
    panel.replaceChildren();
    panel.hidden = true;
  }
  document.body.classList.remove('studio-open');
  panelFocusBack(hadFocus);
}

// The top bar's Projects button: closes the panel whatever it shows, else opens the list.
export function toggleProjects() {
  const panel = $('#studio');
  if (panel && !panel.hidden) closeStudio();
  else showProjects();
}

export function closeButton() {
  return h('button', { type: 'button', class: 'st-icon st-close', title: 'Close', 'aria-label': 'Close', onclick: closeStudio }, '✕');
}

// ---------------------------------------------------------------------------------------------
// The projects list

let listSeq = 0;

export async function showProjects() {
  const panel = showStudio();
  if (!panel) return;
  ST.mode = 'projects';
  ST.project = '';
  panelLabel('Projects');
  const seq = ++listSeq;
  let list;
  try {
    list = await api('/api/projects');
  } catch (e) {
    // The earlier content stays; an empty panel at least gets its head and the reason.
    if (seq === listSeq && ST.mode === 'projects' && !panel.childElementCount) {
      panel.replaceChildren(listHead(), h('p', { class: 'st-fail' }, "Couldn't list the projects: " + e.message));
    }
    return;
  }
  if (seq !== listSeq || ST.mode !== 'projects' || !ST.open) return;
  list = Array.isArray(list) ? list : [];
  panel.classList.add('st-panel');
  const body = list.length
    ? h('div', { class: 'st-list' }, list.map(projectRow))
    : h('div', { class: 'st-none' },
      h('b', null, 'No projects yet'),
      h('p', null, 'Ask Tavrin to build something — a website, a game, a tool — and it appears here with a live preview.'),
      h('button', { type: 'button', class: 'btn primary', onclick: () => putText(IDEA) }, 'Try an idea'));
  panel.replaceChildren(listHead(), body);
}

function listHead() {
  return h('div', { class: 'st-head' }, h('h2', { class: 'st-title' }, 'Projects'), h('span', { class: 'st-gap' }), closeButton());
}

function projectRow(p) {
  const n = Number(p.files) || 0;
  let meta = n + (n === 1 ? ' file' : ' files');
  if (p.updated) meta += ' · ' + new Date(p.updated * 1000).toLocaleString();
  if (p.netlify) meta += ' · live on Netlify';
  return h('button', { type: 'button', class: 'st-row', onclick: () => openPanel(() => openStudio(String(p.name), p.entry ? 'preview' : '')) },
    h('span', { class: 'st-row-icon' }, p.entry ? '🌐' : '📁'),
    h('span', { class: 'st-row-text' }, h('b', null, String(p.name)), h('span', { class: 'st-row-meta' }, meta)));
}

// ---------------------------------------------------------------------------------------------
// One project

let loadSeq = 0;
let refreshTimer = null;

export async function openStudio(name, tab, file) {
  const panel = showStudio();
  if (!panel) return;
  ST.mode = 'project';
  name = String(name || '');
  panelLabel(name);
  if (name !== ST.project) {
    ST.errors = [];
    ST.file = '';
  }
  ST.project = name;
  if (tab) ST.tab = tab;
  if (file) ST.file = file;
  if (await loadStudio()) renderStudio();
}

export function refreshStudio() {
  clearTimeout(refreshTimer);
  refreshTimer = setTimeout(async () => {
    ST.errors = [];
    ST.stamp = Date.now();
    renderErrors();
    if (ST.project && (await loadStudio())) renderStudio();
  }, REFRESH_MS);
}

// Reads the shown project's listing; false (ST unchanged) when it fails or another came meanwhile.
async function loadStudio() {
  const name = ST.project;
  const seq = ++loadSeq;
  let data;
  try {
    data = await api(projectURL(name) + '/files');
  } catch (e) {
    return false;
  }
  if (seq !== loadSeq || name !== ST.project || !data || typeof data !== 'object') return false;
  takeListing(data);
  return true;
}

function takeListing(data) {
  data.files = Array.isArray(data.files) ? data.files : [];
  data.entry = String(data.entry || '');
  ST.data = data;
  if (!ST.file || !data.files.some((f) => f.path === ST.file)) {
    ST.file = data.entry || (data.files[0] ? String(data.files[0].path) : '');
  }
  if (!data.entry && ST.tab === 'preview') ST.tab = 'code';
}

function liveProject(d) {
  const shares = d.shares || {};
  return !!(d.netlify || shares.lan || shares.public);
}

function previewSrc(d) {
  return '/preview/' + enc(ST.project) + '/' + d.entry + '?t=' + ST.stamp;
}

// Draws the shown project. `keep`: the pane already drawn for it stays (a redraw for the head).
export function renderStudio({ keep = false } = {}) {
  const panel = $('#studio');
  if (!panel || !ST.open) return;
  if (ST.mode === 'projects') {
    showProjects();
    return;
  }
  if (ST.mode !== 'project' || !ST.project || !ST.data) return;
  panel.hidden = false;
  panelLabel(ST.project);
  const d = ST.data;
  const preview = ST.tab === 'preview' && !!d.entry;
  const src = preview ? previewSrc(d) : '';
  const old = $('.st-pane', panel);
  const same = old && old.dataset.project === ST.project &&
    (preview ? old.dataset.src === src : keep && old.classList.contains('st-code'));
  panel.classList.add('st-panel');
  const head = studioHead(d, preview);
  if (same) {
    // The frame stays in place: moving it would load the page again.
    $('.st-head', panel).replaceWith(head);
    old.classList.toggle('phone', ST.device === 'phone');
  } else {
    const pane = preview ? previewPane(src) : codePane(d);
    pane.dataset.project = ST.project;
    panel.replaceChildren(head, h('div', { class: 'st-errors', role: 'status', hidden: true }), pane);
  }
  renderErrors();
}

function studioHead(d, preview) {
  const name = ST.project;
  const tab = (id, label) => h('button', { type: 'button', class: 'st-tab' + (ST.tab === id ? ' on' : ''),
    'aria-pressed': ST.tab === id ? 'true' : 'false',
    onclick: () => {
      ST.tab = id;
      renderStudio();
    } }, label);
  return h('div', { class: 'st-head' },
    h('button', { type: 'button', class: 'st-back', title: 'All projects', 'aria-label': 'All projects', onclick: () => openPanel(showProjects) }, '‹'),
    h('h2', { class: 'st-title st-name' }, name),
    h('div', { class: 'st-tabs' }, d.entry ? tab('preview', 'Preview') : null, tab('code', 'Code')),
    h('span', { class: 'st-gap' }),
    preview ? h('button', { type: 'button', class: 'st-icon st-device', title: 'Phone / desktop size', 'aria-label': 'Toggle phone size',
      onclick: () => {
        ST.device = ST.device === 'phone' ? 'desktop' : 'phone';
        renderStudio();
      } }, ST.device === 'phone' ? '🖥' : '📱') : null,
    h('button', { type: 'button', class: 'st-icon st-reload', title: 'Reload', 'aria-label': 'Reload', onclick: () => refreshStudio() }, '⟳'),
    d.entry ? h('button', { type: 'button', class: 'st-icon st-browser', title: 'Open in your browser', 'aria-label': 'Open in browser',
      onclick: () => openURL(location.origin + '/preview/' + enc(name) + '/' + d.entry) }, '↗') : null,
    h('a', { class: 'st-icon st-zip', href: projectURL(name) + '/zip', download: name + '.zip', title: 'Download project (.zip)', 'aria-label': 'Download zip' }, '⬇'),
    h('button', { type: 'button', class: 'btn primary small st-publish', onclick: () => openPublish() }, liveProject(d) ? '● Live' : 'Publish'),
    closeButton());
}

// ---------------------------------------------------------------------------------------------
// The preview and its problems

function previewPane(src) {
  // The sandbox is set before the address, and both before the frame enters the page.
  const frame = h('iframe', { class: 'st-frame', title: 'Preview', sandbox: PREVIEW_SANDBOX, src });
  const pane = h('div', { class: 'st-pane st-stage' + (ST.device === 'phone' ? ' phone' : '') }, frame);
  pane.dataset.src = src;
  return pane;
}

let fixTimer = null;
let errorsDrawn = false;

// Only the shown preview frame's own window speaks for it: not this page, nor a window it opened.
window.addEventListener('message', (e) => {
  const frame = document.querySelector('#studio .st-frame');
  if (!frame || !e.source || e.source !== frame.contentWindow) return;
  const data = e.data;
  if (!data || typeof data !== 'object' || data.tavrin !== 'preview-error') return;
  const text = String(data.message === undefined ? '' : data.message).slice(0, PROBLEM_CHARS);
  // Only the distinct problems the bar and the fix request can hold are kept.
  if (ST.errors.length < SHOWN_PROBLEMS && !ST.errors.includes(text)) ST.errors.push(text);
  if (!errorsDrawn) {
    errorsDrawn = true;
    setTimeout(() => {
      errorsDrawn = false;
      renderErrors();
    }, 0);
  }
  clearTimeout(fixTimer);
  fixTimer = setTimeout(autoFix, FIX_WAIT_MS);
});

function fixesOf(project) {
  let n = 0;
  for (const key of ST.fixTries) if (key.slice(0, key.lastIndexOf(':')) === project) n++;
  return n;
}

function autoFix() {
  const key = ST.project + ':' + ST.stamp;
  if (settings().auto_fix === false || !ST.errors.length || answering()) return;
  if (ST.fixTries.has(key) || fixesOf(ST.project) >= FIXES_PER_PROJECT) return;
  ST.fixTries.add(key);
  toast('Found a bug in the preview — Tavrin is fixing it');
  fixWithTavrin();
}

function problems() {
  return ST.errors.slice(0, SHOWN_PROBLEMS);
}

function fixWithTavrin() {
  const list = problems();
  const text = 'The preview of Projects/' + ST.project + ' shows these errors:\n' +
    list.map((p) => '- ' + p).join('\n') + '\nPlease fix them.';
  ST.errors = [];
  renderErrors();
  putAndSend(text);
}

function renderErrors() {
  const bar = $('#studio .st-errors');
  if (!bar) return;
  const list = problems();
  if (!list.length) {
    bar.hidden = true;
    bar.replaceChildren();
    return;
  }
  bar.hidden = false;
  bar.replaceChildren(
    h('span', { class: 'st-err-text' }, '⚠ ' + list.length + ' problem' + (list.length > 1 ? 's' : '') + ' in the preview: ' + list[0]),
    h('button', { type: 'button', class: 'btn small', onclick: fixWithTavrin }, 'Fix with Tavrin'));
}

// ---------------------------------------------------------------------------------------------
// The code pane

let viewSeq = 0;

function codePane(d) {
  const viewer = h('div', { class: 'st-viewer' });
  const buttons = d.files.map((f) => {
    const b = h('button', { type: 'button', class: 'st-file' + (f.path === ST.file ? ' on' : ''), title: String(f.path),
      'aria-current': f.path === ST.file ? 'true' : null,
      onclick: () => {
        ST.file = String(f.path);
        for (const other of buttons) {
          other.classList.toggle('on', other === b);
          if (other === b) other.setAttribute('aria-current', 'true');
          else other.removeAttribute('aria-current');
        }
        showFile(viewer, d, ST.file);
      } },
    h('span', { class: 'st-file-path' }, String(f.path)), h('span', { class: 'st-file-size' }, sizeText(f.size)));
    return b;
  });
  const name = ST.project;
  const files = h('nav', { class: 'st-files', 'aria-label': 'Files' },
    h('div', { class: 'st-files-label' }, 'Files'),
    h('div', { class: 'st-file-list' }, buttons),
    h('button', { type: 'button', class: 'btn small st-folder',
      onclick: () => api(projectURL(name) + '/folder', { body: {} }).catch((e) => toast(e.message)) }, 'Open folder'));
  if (ST.file) showFile(viewer, d, ST.file);
  else viewer.appendChild(h('p', { class: 'st-quiet' }, 'No files yet.'));
  return h('div', { class: 'st-pane st-code' }, files, viewer);
}

function langOf(path) {
  const m = /\.([a-z0-9]+)$/i.exec(path);
  return (m && LANGS[m[1].toLowerCase()]) || '';
}

// Puts `text` into `code`, highlighted when it is small enough (once the highlighter is here).
function fillCode(code, text, lang) {
  code.textContent = text;
  if (text.length > HIGHLIGHT_CHARS) return;
  if (highlighter === 'ready') {
    code.innerHTML = highlightCode(text, lang);
  } else {
    code.classList.add('hl-wait');
    code.dataset.lang = lang;
    loadHighlighter();
  }
}

async function showFile(viewer, d, rel) {
  const seq = ++viewSeq;
  const full = d.dir + '/' + rel;
  const name = baseName(rel);
  const pathEl = h('span', { class: 'st-view-path' }, rel);
  if (IMG_RE.test(rel)) {
    const src = fileURL(full) + '&t=' + Date.now();
    viewer.replaceChildren(h('div', { class: 'st-view-head' }, pathEl, h('span', { class: 'st-gap' }), downloadLink(full, name)),
      h('div', { class: 'st-image' }, h('img', { src, alt: name, tabindex: '0', role: 'button', 'aria-label': 'Open image ' + name,
        onclick: () => lightbox(src, name, full),
        onkeydown: (e) => {
          if (e.key !== 'Enter' && e.key !== ' ') return;
          e.preventDefault();
          lightbox(src, name, full);
        } })));
    return;
  }
  viewer.replaceChildren(h('div', { class: 'st-view-head' }, pathEl), h('p', { class: 'st-quiet' }, 'Loading…'));
  let text;
  let ok = false;
  try {
    const res = await fetch(fileURL(full));
    text = await res.text();
    ok = res.ok;
  } catch (e) {
    text = e.message || String(e);
  }
  if (seq !== viewSeq || !viewer.isConnected) return;
  if (ok && text.slice(0, 8192).includes('\u0000')) {
    viewer.replaceChildren(h('div', { class: 'st-view-head' }, pathEl, h('span', { class: 'st-gap' }), downloadLink(full, name)),
      h('p', { class: 'st-quiet' }, "This file isn't text — download it to open it."));
    return;
  }
  const cut = text.length > SHOWN_CHARS;
  const code = h('code', { class: 'hljs' });
  fillCode(code, cut ? text.slice(0, SHOWN_CHARS) : text, langOf(rel));
  const pre = scrollStop(h('pre', { class: 'st-pre' }, code), rel);
  let area = null;
  const edit = h('button', { type: 'button', class: 'btn small', disabled: !ok || cut, onclick: async () => {
    if (!area) {
      area = h('textarea', { class: 'st-edit', spellcheck: 'false', 'aria-label': rel });
      area.value = text;
      pre.replaceWith(area);
      edit.textContent = 'Save';
      area.focus();
      return;
    }
    edit.disabled = true;
    try {
      await api('/api/file', { body: { Path: full, Content: area.value } });
    } catch (e) {
      toast(e.message);
      edit.disabled = false;
      return;
    }
    toast('Saved');
    refreshStudio();
  } }, 'Edit');
  const copy = h('button', { type: 'button', class: 'btn small', onclick: () => {
    copyText(area ? area.value : text);
    toast('Copied');
  } }, 'Copy');
  viewer.replaceChildren(h('div', { class: 'st-view-head' }, pathEl, h('span', { class: 'st-gap' }), edit, copy, downloadLink(full, name)),
    ...(cut ? [h('p', { class: 'st-quiet st-cut' }, 'Showing the first ' + sizeText(SHOWN_CHARS) + ' of ' + sizeText(text.length) + ' — download the file for all of it.')] : []),
    pre);
}

// ---------------------------------------------------------------------------------------------
// The Publish dialog

function closePublish() {
  const el = $('#publish');
  if (el) el.remove();
}

function openPublish() {
  closePublish();
  const card = h('div', { class: 'pub-card', role: 'dialog', 'aria-modal': 'true', 'aria-label': 'Publish' });
  const back = h('div', { class: 'modal-back', id: 'publish', onclick: (e) => {
    if (e.target === back) closePublish();
  } }, card);
  back.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') closePublish();
  });
  document.body.appendChild(back);
  drawPublish(card, ST.project);
}

// The files the pages link to that a share or deploy left at home (its reply's
// unpublished_links): named, so a link that won't work online is seen. The line as a list of
// none or one element.
function keptLinksNote(kept) {
  if (!Array.isArray(kept) || !kept.length) return [];
  return [h('p', { class: 'pub-kept' }, h('b', null, 'Not published'),
    ' (private or not a web file), so links to them won\'t work online: ' + kept.map(String).join(', '))];
}

let publishSeq = 0;

// `kept`: the unpublished_links of the action that led here, shown until the next one.
async function drawPublish(card, name, kept) {
  const seq = ++publishSeq;
  let d;
  try {
    d = await api(projectURL(name) + '/files');
  } catch (e) {
    if (seq !== publishSeq) return;
    const status = $('.pub-status', card);
    if (!status) {
      card.replaceChildren(publishTitle(name), h('div', { class: 'pub-status' }, e.message));
      return;
    }
    // The earlier content stays, usable again.
    status.textContent = e.message;
    for (const b of card.querySelectorAll('button[data-label]')) {
      b.disabled = false;
      b.textContent = b.dataset.label;
    }
    return;
  }
  // Only the newest draw is shown: an older answer that comes late would undo a later action.
  if (seq !== publishSeq || !card.isConnected) return;
  if (name === ST.project && ST.mode === 'project') {
    takeListing(d);
    renderStudio({ keep: true });
  }
  const shares = d.shares || {};
  const status = h('div', { class: 'pub-status', role: 'alert' });
  // A button that runs `work` with "Working…" on it; the dialog is drawn again when it succeeds.
  const action = (label, cls, work) => {
    const b = h('button', { type: 'button', class: 'btn ' + cls, 'data-label': label, onclick: async () => {
      if (b.disabled) return;
      b.disabled = true;
      b.textContent = 'Working…';
      status.textContent = '';
      let res;
      try {
        res = await work();
      } catch (e) {
        if (!card.isConnected) return;
        status.textContent = e.message || String(e);
        b.disabled = false;
        b.textContent = label;
        return;
      }
      if (card.isConnected) drawPublish(card, name, res && res.unpublished_links);
    } }, label);
    return b;
  };
  const share = (mode) => api(projectURL(name) + '/share', { body: { Mode: mode } });
  const tokenSaved = settings().netlify_token === 'saved';
  const token = tokenSaved ? null : h('input', { type: 'password', class: 'pub-token', placeholder: 'Netlify personal access token',
    autocomplete: 'off', 'aria-label': 'Netlify personal access token' });
  const deploy = async () => {
    const typed = token ? token.value : '';
    const res = await api(projectURL(name) + '/netlify', { body: { Token: typed } });
    if (typed.trim() && S.state && S.state.settings) S.state.settings.netlify_token = 'saved';
    toast('Live at ' + ((res && res.url) || ''));
    return res;
  };
  const focused = card.contains(document.activeElement);
  card.replaceChildren(
    publishTitle(name),
    ...keptLinksNote(kept),
    h('section', { class: 'pub-sec' },
      h('h3', null, 'On your Wi‑Fi'),
      h('p', null, 'Instant. Phones and PCs on the same network can open it.'),
      shares.lan ? linkRow(shares.lan) : action('Share on Wi‑Fi', '', () => share('lan'))),
    h('section', { class: 'pub-sec' },
      h('h3', null, 'Public link from this PC'),
      h('p', null, 'Free, no account. Anyone with the link can see it while this PC and Tavrin are on. Uses a Cloudflare quick tunnel (downloads a small helper the first time).'),
      shares.public ? linkRow(shares.public) : action('Get public link', '', () => share('public'))),
    h('section', { class: 'pub-sec' },
      h('h3', null, 'Permanent website (Netlify)'),
      h('p', null, 'Stays online even when your PC is off, on a free netlify.app address. Redeploy any time to update it.'),
      d.netlify ? linkRow(d.netlify) : null,
      token ? h('p', { class: 'pub-note' }, 'One-time: create a token at app.netlify.com → User settings → Applications → Personal access tokens, then paste it here. It\'s saved only on this PC.') : null,
      token,
      action(d.netlify ? 'Update live site' : 'Deploy to Netlify', 'primary', deploy)),
    ...(shares.lan || shares.public ? [action('Stop sharing from this PC', 'danger pub-stop', () => share('stop'))] : []),
    status);
  if (!focused) (token || $('.pub-close', card)).focus();
}

function publishTitle(name) {
  return h('div', { class: 'pub-head' }, h('h2', null, 'Publish ' + name),
    h('button', { type: 'button', class: 'st-icon pub-close', title: 'Close', 'aria-label': 'Close', onclick: closePublish }, '✕'));
}

function linkRow(url) {
  url = String(url);
  return h('div', { class: 'pub-link' }, h('code', null, url),
    h('button', { type: 'button', class: 'btn small', onclick: () => {
      copyText(url);
      toast('Link copied');
    } }, 'Copy'),
    h('button', { type: 'button', class: 'btn small', onclick: () => openURL(url) }, 'Open'));
}

// ---------------------------------------------------------------------------------------------
// File and image cards in the chat

// The file's path inside its project: what follows "/Projects/<project>/", else its base name.
function relOf(path, project) {
  const p = String(path || '').replace(/\\/g, '/');
  const marker = '/Projects/' + project + '/';
  const at = project ? p.indexOf(marker) : -1;
  return at >= 0 ? p.slice(at + marker.length) : baseName(p);
}

// The project a recorded path lies in (`known` when the path lies in it), "" when none.
function projectIn(path, known) {
  const p = String(path || '').replace(/\\/g, '/');
  if (known && p.includes('/Projects/' + known + '/')) return known;
  const m = /.*\/Projects\/([^/]+)\//.exec(p);
  return m ? m[1] : '';
}

// Adds the card of a produced file to `container`: images gather in its last gallery grid. The
// tool cards of one step may come in between (calls run while later ones are still announced):
// they do not start a new grid.
function appendFile(container, ev) {
  const name = String(ev.name || baseName(ev.path));
  if (IMG_RE.test(name)) {
    let grid = container.lastElementChild;
    while (grid && grid.classList.contains('tool-card')) grid = grid.previousElementSibling;
    if (!grid || !grid.classList.contains('gallery')) grid = container.appendChild(h('div', { class: 'gallery' }));
    grid.appendChild(imageCard({ ...ev, name }));
  } else {
    container.appendChild(fileCard({ ...ev, name }));
  }
}

// The cards of the files stored messages record, in order (consecutive images in one gallery).
export function fileCards(...messages) {
  const box = h('div');
  for (const m of messages) {
    const files = m.files && m.files.length ? m.files : m.file ? [m.file] : [];
    for (const p of files) appendFile(box, { path: String(p), name: baseName(p), project: projectIn(p, m.project) });
  }
  return [...box.children];
}

function imageCard(ev) {
  const name = ev.name || baseName(ev.path);
  const src = fileURL(ev.path);
  const low = name.toLowerCase();
  const plain = !low.includes('-mockup-') && !low.includes('-print-');
  return h('div', { class: 'img-card', title: String(ev.path) },
    h('button', { type: 'button', class: 'img-open', 'aria-label': 'Open image', onclick: () => lightbox(src, name, ev.path) },
      h('img', { src, alt: name, loading: 'lazy' })),
    h('div', { class: 'img-name' }, name),
    h('div', { class: 'img-actions' },
      plain ? h('button', { type: 'button', class: 'btn small', title: 'Transparent 4500×5400 print file + mockups',
        onclick: () => putAndSend('Make a print-ready file and black, white and heather gray T-shirt mockups for ' + ev.path) }, 'Make merch') : null,
      plain ? h('button', { type: 'button', class: 'btn small', onclick: () => putText('Make more variations like ' + name + ', but ') }, 'Variations') : null,
      downloadLink(ev.path, name)));
}

// The picture large, over the page: a click outside its links, the close button or Escape ends
// it, and the focus goes back to where it was (the picture's button).
function lightbox(src, name, path) {
  const from = document.activeElement;
  const close = h('button', { type: 'button', class: 'lb-close', 'aria-label': 'Close picture' }, '✕');
  const back = h('div', { class: 'lightbox', role: 'dialog', 'aria-modal': 'true', 'aria-label': name },
    h('img', { src, alt: name }),
    h('div', { class: 'lb-bar' }, h('span', { class: 'lb-name' }, name), downloadLink(path, name), close));
  const end = () => {
    back.remove();
    if (from && from.isConnected && from.focus) from.focus();
  };
  back.addEventListener('click', (e) => {
    if (!e.target.closest('a')) end();
  });
  back.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.stopPropagation();
      end();
    } else if (e.key === 'Tab') {
      // The focus stays inside: the download link and the close button.
      const stops = [...back.querySelectorAll('a[href], button')];
      const at = stops.indexOf(document.activeElement);
      const next = (at + (e.shiftKey ? -1 : 1) + stops.length) % stops.length;
      e.preventDefault();
      stops[next].focus();
    }
  });
  document.body.appendChild(back);
  close.focus();
}

function fileCard(ev) {
  const name = ev.name || baseName(ev.path);
  const project = String(ev.project || '');
  const rel = relOf(ev.path, project);
  const page = /\.html?$/i.test(name);
  const icon = page ? '🌐' : /\.luau?$/i.test(name) ? '🎮' : '📄';
  let open;
  if (project && page) open = h('button', { type: 'button', class: 'btn small', onclick: () => openPanel(() => openStudio(project, 'preview', rel)) }, 'Preview');
  else if (project) open = h('button', { type: 'button', class: 'btn small', onclick: () => openPanel(() => openStudio(project, 'code', rel)) }, 'View');
  else open = h('button', { type: 'button', class: 'btn small', onclick: () => viewLoose(ev.path) }, 'View');
  return h('div', { class: 'file-card', title: String(ev.path) },
    h('span', { class: 'file-icon' }, icon),
    h('span', { class: 'file-text' }, h('b', { class: 'file-name' }, name),
      h('span', { class: 'file-project' }, project ? 'Project · ' + project : String(ev.path))),
    h('span', { class: 'file-actions' }, open, downloadLink(ev.path, name)));
}

// A file outside any project, in a modal of its own.
async function viewLoose(path) {
  const code = h('code', { class: 'hljs' }, 'Loading…');
  const card = h('div', { class: 'viewer-card', role: 'dialog', 'aria-modal': 'true', 'aria-label': baseName(path) },
    h('div', { class: 'pub-head' }, h('code', { class: 'viewer-path' }, String(path)),
      h('button', { type: 'button', class: 'btn small', onclick: () => back.remove() }, 'Close')),
    scrollStop(h('pre', { class: 'st-pre' }, code), path));
  const back = h('div', { class: 'modal-back', onclick: (e) => {
    if (e.target === back) back.remove();
  } }, card);
  document.body.appendChild(back);
  let text;
  try {
    text = await (await fetch(fileURL(path))).text();
  } catch (e) {
    text = e.message || String(e);
  }
  fillCode(code, text, '');
}

// Messages that came in without a turn of this page (a mission's posts): a document the newest
// of them brought into the project the studio shows is brought forward there.
export function showPostedFile(messages) {
  if (!ST.open || ST.mode !== 'project' || !ST.project) return;
  for (const m of messages.slice().reverse()) {
    if (m.role !== 'assistant' || (m.tool_calls || []).length) continue;
    const files = m.files && m.files.length ? m.files : m.file ? [m.file] : [];
    const path = files.map(String).find((p) => !IMG_RE.test(p) && projectIn(p, m.project) === ST.project);
    if (!path) continue;
    const rel = relOf(path, ST.project);
    openStudio(ST.project, /\.html?$/i.test(rel) ? 'preview' : 'code', rel);
    return;
  }
}

// What a running turn's produced file does: its card in the answer, and the studio follows it.
export function onTurnFile(container, ev) {
  if (container) appendFile(container, ev);
  const project = String(ev.project || '');
  if (!project) return;
  const shown = ST.open && ST.mode === 'project' && ST.project === project;
  if (IMG_RE.test(String(ev.name || ev.path || ''))) {
    if (shown) refreshStudio();
  } else if (shown) {
    refreshStudio();
  } else {
    openStudio(project, ev.entry ? 'preview' : 'code', ev.entry ? '' : relOf(ev.path, project));
  }
}
