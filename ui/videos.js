// The Videos view in the side panel (#studio): the form that makes videos, the queue line, the
// Instagram box (accounts, connect, the posting schedule and the one-time setup) and the grid of
// video tiles. Titles, captions, errors, project and account names go into the page as text only,
// and a post's address becomes a link only when it is an http or https one.
// The pure parts (pure/videos.js) are also loaded by the Node tests.
import * as X from './pure/videos.js';
import * as F from './format.js';
import { $, api, copyText, h, panelLabel, row, ST, sw, toast } from './shell.js';
import { closeButton, showStudio } from './studio.js';

const VD = {
  // What the form holds across redraws; the look goes back to "Mixed looks" once videos are made.
  form: { project: '', about: '', count: 5, look: '', handle: '' },
  setup: false,      // the setup box was asked for by Connect
  setupDraft: null,  // the setup fields as typed, until saved
  seq: 0,            // the newest draw; older answers are dropped
  // Tiles kept from one draw to the next while their video is unchanged (key: the video's JSON
  // and whether an account is connected), and players of done videos (key: id and save time), so
  // a redraw after a progress report rebuilds one tile, fetches no MP4 again and stops no player.
  tiles: new Map(),
  players: new Map(),
};

function videoURL(id) {
  return '/api/video/' + encodeURIComponent(id);
}

export function showVideos() {
  const panel = showStudio();
  if (!panel) return;
  ST.mode = 'videos';
  panelLabel('Videos');
  renderVideos();
}

export async function renderVideos() {
  const panel = $('#studio');
  if (!panel || ST.mode !== 'videos') return;
  const seq = ++VD.seq;
  let list;
  let social;
  let projects;
  try {
    [list, social, projects] = await Promise.all([api('/api/videos'), api('/api/social'), api('/api/projects')]);
  } catch (e) {
    if (seq === VD.seq && ST.mode === 'videos') {
      panel.replaceChildren(h('p', { class: 'vd-fail' }, X.TEXT.failedLoad + ((e && e.message) || String(e))));
    }
    return;
  }
  if (seq !== VD.seq || ST.mode !== 'videos') return;
  list = list && typeof list === 'object' ? list : {};
  social = social && typeof social === 'object' ? social : {};
  const accounts = Array.isArray(social.accounts) ? social.accounts : [];
  const videos = Array.isArray(list.videos) ? list.videos : [];

  // A redraw while the owner types keeps the field focused with its caret where it was.
  const active = document.activeElement;
  const typing = active && panel.contains(active) && active.dataset.field ? active : null;

  const tiles = VD.tiles;
  const players = VD.players;
  VD.tiles = new Map();
  VD.players = new Map();
  const cards = videos.map((v) => {
    const key = JSON.stringify(v) + (accounts.length ? '+' : '-');
    let card = tiles.get(key);
    if (card) {
      tiles.delete(key);
      const player = $('.vd-player', card);
      if (player) VD.players.set(player.dataset.key, player);
    } else {
      card = videoCard(v, accounts, players);
    }
    VD.tiles.set(key, card);
    return card;
  });
  if (!cards.length) cards.push(h('p', { class: 'vd-none muted' }, X.TEXT.none));
  const line = X.queueLine(list.counts);
  const top = h('div', { class: 'vd-top' },
    videosForm(list, Array.isArray(projects) ? projects : []),
    line ? h('div', { class: 'vd-queue' }, h('span', { class: 'orb tiny thinking' }), h('span', null, line)) : null,
    instagramBox(social, accounts, list.renderer));

  // The head and the body stay: the cards above the grid are drawn anew, and the grid takes the
  // new list of tiles where it differs, so the scroll position stays where it was.
  let body = $('.vd-body', panel);
  const grid = body && $('.vd-grid', body);
  if (grid && $('.vd-head', panel)) {
    $('.vd-top', body).replaceWith(top);
    placeTiles(grid, cards);
  } else {
    body = h('div', { class: 'vd-body' }, top, h('div', { class: 'vd-grid' }, cards));
    panel.replaceChildren(
      h('div', { class: 'st-head vd-head' }, h('h2', { class: 'st-title' }, '🎬 Videos'), h('span', { class: 'st-gap' }), closeButton()),
      body);
  }
  if (typing) {
    const again = $('[data-field="' + typing.dataset.field + '"]', body);
    if (again && again !== typing) {
      again.focus({ preventScroll: true });
      if (typeof typing.selectionStart === 'number' && 'setSelectionRange' in again) {
        try {
          again.setSelectionRange(typing.selectionStart, typing.selectionEnd);
        } catch (e) {
          // Not a text field.
        }
      }
    }
  }
}

// Makes `nodes` the children of `parent`, in order, leaving in place those already there.
function placeTiles(parent, nodes) {
  let at = parent.firstChild;
  for (const n of nodes) {
    if (n === at) {
      at = at.nextSibling;
      continue;
    }
    parent.insertBefore(n, at);
  }
  while (at) {
    const next = at.nextSibling;
    at.remove();
    at = next;
  }
}

// The card "Make videos".
function videosForm(list, projects) {
  const f = VD.form;
  const names = projects.map((p) => String((p && p.name) || '')).filter(Boolean);
  const project = h('select', { class: 'vd-project', 'data-field': 'project', 'aria-label': 'Project',
    onchange: (e) => (f.project = e.target.value) },
  h('option', { value: '' }, X.TEXT.anyProject),
  names.map((n) => h('option', { value: n }, n)));
  project.value = names.includes(f.project) ? f.project : '';
  const about = h('textarea', { rows: '3', class: 'vd-about', 'data-field': 'about', placeholder: X.TEXT.about, 'aria-label': 'What the videos are about',
    oninput: (e) => (f.about = e.target.value) });
  about.value = f.about;
  const count = h('select', { class: 'vd-count', 'data-field': 'count', 'aria-label': 'How many videos',
    onchange: (e) => (f.count = Number(e.target.value)) },
  X.COUNTS.map((n) => h('option', { value: String(n) }, n === 1 ? '1 video' : n + ' videos')));
  count.value = String(f.count);
  const look = h('select', { class: 'vd-look', 'data-field': 'look', 'aria-label': 'Look',
    onchange: (e) => (f.look = e.target.value) },
  X.LOOKS.map(([value, text]) => h('option', { value }, text)));
  look.value = f.look;
  const handle = h('input', { type: 'text', class: 'vd-handle', 'data-field': 'handle', placeholder: X.TEXT.handle, 'aria-label': 'Handle',
    oninput: (e) => (f.handle = e.target.value) });
  handle.value = f.handle;

  const make = h('button', { type: 'button', class: 'btn primary vd-make', onclick: async () => {
    make.disabled = true;
    make.textContent = 'Starting…';
    const body = { project: project.value, about: about.value, count: Number(count.value), look: look.value, handle: handle.value };
    Object.assign(f, { project: body.project, about: body.about, count: body.count, handle: body.handle, look: '' });
    try {
      const res = await api('/api/videos/make', { body });
      toast(X.makingText(res && res.queued));
    } catch (e) {
      toast(e.message);
    }
    renderVideos();
  } }, 'Make videos');

  const renderer = list.renderer;
  return h('section', { class: 'vd-card vd-make-card' },
    h('b', { class: 'vd-card-title' }, 'Make videos'),
    h('p', { class: 'vd-intro muted' }, X.TEXT.intro),
    project,
    about,
    h('div', { class: 'vd-row' }, count, look, handle),
    make,
    list.voice === false ? h('p', { class: 'vd-note muted' }, X.TEXT.noVoice) : null,
    renderer && typeof renderer === 'object' && renderer.ok === false
      ? h('p', { class: 'vd-warn' }, X.TEXT.noRender + String(renderer.why || ''))
      : null);
}

// One tile.
function videoCard(video, accounts, players = new Map()) {
  const v = video || {};
  const id = String(v.id || '');
  const done = v.status === 'done';
  const url = videoURL(id);

  let picture;
  if (done) {
    const key = id + '|' + (v.updated || '');
    picture = players.get(key);
    if (!picture) picture = h('video', { class: 'vd-player', 'data-key': key, src: url + '/mp4', controls: true, preload: 'metadata', playsinline: true });
    VD.players.set(key, picture);
  } else {
    picture = h('div', { class: 'vd-wait' },
      h('div', { class: 'orb' + (v.status === 'failed' ? '' : ' thinking') }),
      h('small', { class: 'vd-status' }, X.statusText(v)),
      v.error ? h('small', { class: 'vd-error' }, String(v.error)) : null);
  }

  const links = X.postLinks(v.posts);
  const desc = h('div', { class: 'vd-desc' },
    h('b', { class: 'vd-title' }, X.tileTitle(v.title)),
    v.project ? h('small', { class: 'vd-proj muted' }, String(v.project)) : null,
    links.length
      ? h('small', { class: 'vd-posts' }, 'Posted: ', links.map((href) => href
        ? h('a', { href, target: '_blank', rel: 'noopener noreferrer' }, 'view ')
        : h('span', null, 'view ')))
      : null);

  const caption = X.captionText(v.script);
  const actions = h('div', { class: 'vd-actions' },
    done ? h('a', { class: 'btn small link', href: url + '/mp4?download=1', download: '', 'aria-label': 'Download ' + X.tileTitle(v.title) }, 'Download') : null,
    done && caption ? h('button', { type: 'button', class: 'btn small', onclick: () => {
      copyText(caption);
      toast('Caption copied');
    } }, 'Copy caption') : null,
    done && accounts.length ? h('button', { type: 'button', class: 'btn small', onclick: async () => {
      try {
        const res = await api(url + '/post', { body: {} });
        toast('Posting to ' + String((res && res.posting) || '') + '…');
      } catch (e) {
        toast(e.message);
      }
    } }, 'Post now') : null,
    v.status === 'failed' ? h('button', { type: 'button', class: 'btn small', onclick: async () => {
      try {
        await api(url + '/retry', { method: 'POST' });
      } catch (e) {
        toast(e.message);
      }
      renderVideos();
    } }, 'Try again') : null,
    h('button', { type: 'button', class: 'btn small vd-del', title: 'Delete', 'aria-label': 'Delete video ' + X.tileTitle(v.title), onclick: async () => {
      if (!confirm(X.TEXT.confirmDelete)) return;
      try {
        await api(url, { method: 'DELETE' });
      } catch (e) {
        toast(e.message);
      }
      renderVideos();
    } }, '✕'));

  return h('article', { class: 'vd-tile' + (done ? '' : ' pending'), 'data-id': id }, picture, desc, actions);
}

// Runs a change of the Instagram settings, then draws the view again from what is stored; a
// failure shows its error first (so a switch never shows a schedule that was not saved).
async function socialChange(run, after) {
  try {
    await run();
    if (after) after();
  } catch (e) {
    toast(e.message);
  }
  renderVideos();
}

// The box "Auto-post to Instagram"; `renderer` is the render browser's last report.
function instagramBox(social, accounts, renderer) {
  const stored = social.autopost && typeof social.autopost === 'object' ? social.autopost : {};
  const schedule = (change) => socialChange(() => api('/api/social/autopost', { body: { ...stored, ...change } }));

  const chips = accounts.length
    ? h('div', { class: 'vd-chips' }, accounts.map((a) => h('span', { class: 'vd-chip' },
      '@' + String(a.username || ''),
      h('button', { type: 'button', class: 'vd-chip-x', title: 'Disconnect', 'aria-label': 'Disconnect @' + String(a.username || ''),
        onclick: () => socialChange(() => api('/api/social/account/' + encodeURIComponent(String(a.id || '')), { method: 'DELETE' })) }, '✕'))))
    : null;

  const connect = h('button', { type: 'button', class: 'btn vd-connect', onclick: async () => {
    let res;
    try {
      res = await api('/api/social/connect', { method: 'POST' });
    } catch (e) {
      toast(e.message);
      renderVideos();
      return;
    }
    if (res && res.need_setup) {
      VD.setup = true;
      renderVideos();
      return;
    }
    const url = F.safeLink(res && res.url);
    if (url) window.open(url, 'tavrin-connect', 'width=520,height=720');
  } }, accounts.length ? 'Connect another account' : 'Connect Instagram');

  let controls = null;
  if (accounts.length) {
    const perDay = Number(stored.per_day) || 2;
    const select = h('select', { class: 'vd-per-day', 'aria-label': 'Posts a day',
      onchange: (e) => schedule({ per_day: Number(e.target.value) }) },
    X.PER_DAY.map((n) => h('option', { value: String(n) }, n + ' a day')));
    select.value = X.PER_DAY.includes(perDay) ? String(perDay) : '';
    controls = h('div', { class: 'vd-schedule' },
      row('Post automatically', X.scheduleLine(stored), sw(!!stored.on, (on) => schedule({ on }))),
      select,
      X.opusOnly(renderer) ? h('p', { class: 'vd-warn vd-opus' }, X.TEXT.opusOnly) : null);
  }

  let setup = null;
  if (VD.setup || (!social.ready && !accounts.length)) {
    const d = VD.setupDraft || { app_id: String(social.app_id || ''), relay: String(social.relay || '') };
    VD.setupDraft = d;
    const appId = h('input', { type: 'text', class: 'vd-app-id', 'data-field': 'app_id', placeholder: 'Meta App ID', 'aria-label': 'Meta App ID',
      oninput: (e) => (d.app_id = e.target.value) });
    appId.value = d.app_id;
    const relay = h('input', { type: 'text', class: 'vd-relay', 'data-field': 'relay', placeholder: X.TEXT.relay, 'aria-label': 'Tavrin Connect URL',
      oninput: (e) => (d.relay = e.target.value) });
    relay.value = d.relay;
    setup = h('details', { class: 'vd-setup', open: true },
      h('summary', null, X.TEXT.setupSummary),
      h('p', { class: 'muted' }, X.TEXT.setupText),
      appId,
      relay,
      h('button', { type: 'button', class: 'btn primary vd-save', onclick: () => socialChange(
        () => api('/api/social/config', { body: { app_id: appId.value, relay: relay.value } }),
        () => {
          VD.setup = false;
          VD.setupDraft = null;
          toast(X.TEXT.saved);
        }) }, 'Save'));
  } else {
    VD.setupDraft = null;
  }

  return h('section', { class: 'vd-card vd-insta' },
    h('b', { class: 'vd-card-title' }, X.TEXT.boxTitle),
    chips,
    h('div', { class: 'vd-row' }, connect),
    controls,
    setup);
}
