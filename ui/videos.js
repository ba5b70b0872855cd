// The Videos view in the side panel (#studio): the form that makes videos, the queue line, the
// Instagram box (accounts, connect, the posting schedule and the one-time setup) and the grid of
// video tiles. Titles, captions, errors, project and account names go into the page as text only,
// and a post's address becomes a link only when it is an http or https one.
// The pure parts below (TavrinVideos) are also loaded by the Node tests.
(function (root) {
  'use strict';

  const { safeLink } = typeof module !== 'undefined' && module.exports ? require('./format.js') : root.TavrinFormat;

  const LABELS = {
    queued: 'Waiting',
    voicing: 'Recording the voice',
    ready: 'Up next',
    rendering: 'Making it',
    done: 'Ready',
    failed: "Didn't work",
  };
  const COUNTS = [1, 3, 5, 10, 30, 100, 300, 1000];
  const LOOKS = [['', 'Mixed looks'], ['night', 'Night sky'], ['aurora', 'Aurora'], ['sunset', 'Sunset'], ['mono', 'Clean dark'], ['ocean', 'Ocean']];
  const PER_DAY = [1, 2, 3, 5, 8, 12, 25];
  const ON_THE_WAY = ['queued', 'voicing', 'ready', 'rendering'];

  const TEXT = {
    intro: 'Tavrin writes each script from your business, records it in her voice, makes original music and motion, and renders a 1080×1920 video ready for Reels, TikTok and Shorts.',
    anyProject: 'Tavrin (or describe it below)',
    about: 'What should they be about? e.g. “my streetwear brand\'s new hoodies, hype and motivational”',
    handle: '@yourhandle (shown at the end)',
    noVoice: "Voice isn't installed yet (Settings → Voice), so videos get music and text only.",
    noRender: "This PC can't render video right now: ",
    none: 'Your videos will show up here.',
    failedLoad: "Couldn't load videos: ",
    confirmDelete: 'Delete this video? Its MP4 file is deleted too.',
    boxTitle: 'Auto-post to Instagram',
    setupSummary: 'One-time setup (the Tavrin owner does this once)',
    setupText: 'Instagram only allows posting through its official API: create a Meta app with “Facebook Login for Business” and the Instagram API, deploy the small Tavrin Connect relay (it keeps your app secret safe), then paste both here. Users of your Tavrin then just click Connect Instagram. Your Instagram must be a Business or Creator account linked to a Facebook Page.',
    relay: 'Tavrin Connect URL, e.g. https://tavrin-connect.netlify.app',
    saved: 'Saved — now click Connect Instagram',
    opusOnly: "This PC's browser can't encode AAC sound, so its videos carry Opus, which Instagram may refuse.",
  };

  // The tile's status text: the label, and for a rendering video with progress its percentage.
  function statusText(video) {
    const v = video || {};
    const status = String(v.status || '');
    let text = Object.prototype.hasOwnProperty.call(LABELS, status) ? LABELS[status] : status;
    const frac = Number(v.frac) || 0;
    if (status === 'rendering' && frac > 0) text += ' · ' + Math.round(frac * 100) + '%';
    return text;
  }

  // "3 on the way · 2 ready · 1 failed"; empty when nothing is on the way.
  function queueLine(counts) {
    const c = counts || {};
    const n = (k) => Math.max(0, Number(c[k]) || 0);
    const coming = ON_THE_WAY.reduce((sum, k) => sum + n(k), 0);
    if (!coming) return '';
    return coming + ' on the way · ' + n('done') + ' ready' + (n('failed') ? ' · ' + n('failed') + ' failed' : '');
  }

  // The title without its highlight stars; "Video" when nothing is left.
  function tileTitle(title) {
    return String(title || '').replace(/\*/g, '').trim() || 'Video';
  }

  // The caption to copy: the caption, then a blank line and the hashtags; empty when neither.
  function captionText(script) {
    const s = script || {};
    const caption = String(s.caption || '').trim();
    const tags = Array.isArray(s.hashtags) ? s.hashtags.map(String).filter(Boolean).join(' ') : '';
    if (!tags) return caption;
    return caption ? caption + '\n\n' + tags : tags;
  }

  // The links of a video's posts, in the order of its `posts` map; '' where one may not be a link.
  function postLinks(posts) {
    if (!posts || typeof posts !== 'object' || Array.isArray(posts)) return [];
    return Object.values(posts).map(safeLink);
  }

  function makingText(n) {
    n = Number(n) || 0;
    return 'Making ' + n + ' video' + (n === 1 ? '' : 's') + ' — Tavrin is writing them now';
  }

  // The schedule row's line; 2, 9 and 21 stand in for missing or zero values.
  function scheduleLine(autopost) {
    const a = autopost || {};
    return (Number(a.per_day) || 2) + ' a day, between ' + (Number(a.from) || 9) + ':00 and ' + (Number(a.to) || 21) +
      ':00. Each post is labeled “made with AI” on Instagram.';
  }

  // Whether the render browser's report says it encodes sound as Opus only (no AAC encoder, as in
  // Debian's Chromium), so the videos it makes carry Opus.
  function opusOnly(renderer) {
    const r = renderer && typeof renderer === 'object' ? renderer : {};
    const audio = r.audio && typeof r.audio === 'object' ? r.audio : {};
    return r.ok === true && audio.mux === 'opus';
  }

  const api = { LABELS, COUNTS, LOOKS, PER_DAY, TEXT, statusText, queueLine, tileTitle, captionText, postLinks, makingText, scheduleLine, opusOnly };
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
  else root.TavrinVideos = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);

// The page part; uses the shell's helpers (h, $, ST, api, toast, row, sw, copyText) and the
// studio's (showStudio, closeButton) at call time.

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

function showVideos() {
  const panel = showStudio();
  if (!panel) return;
  ST.mode = 'videos';
  panelLabel('Videos');
  renderVideos();
}

async function renderVideos() {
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
      panel.replaceChildren(h('p', { class: 'vd-fail' }, window.TavrinVideos.TEXT.failedLoad + ((e && e.message) || String(e))));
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
  if (!cards.length) cards.push(h('p', { class: 'vd-none muted' }, window.TavrinVideos.TEXT.none));
  const line = window.TavrinVideos.queueLine(list.counts);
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
  const X = window.TavrinVideos;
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
  const X = window.TavrinVideos;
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
  const X = window.TavrinVideos;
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
    const url = window.TavrinFormat.safeLink(res && res.url);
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
