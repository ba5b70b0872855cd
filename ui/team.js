// The update and news box above the composer: a banner for a version installed and waiting for a
// restart, and one per news item the user has not closed yet (at most two), each with its files
// to download. renderTeam() reads GET /api/team and redraws #teambox; a failed read leaves the box
// as it was. Closed news ids are kept in local storage ("tavrin.news", the last 100). News titles,
// messages and file names are not signed: they go into the page as text only.
// The pure parts below (TavrinTeam) are also loaded by the Node tests.
(function (root) {
  'use strict';

  const SEEN_KEY = 'tavrin.news';
  const SEEN_MAX = 100;

  const TEXT = {
    updateBadge: 'Update',
    newsBadge: 'From Tavrin',
    restart: 'Restart to finish',
    restarting: 'Restarting Tavrin…',
    downloading: 'Downloading…',
    saved: 'Saved ✓',
    savedTo: 'Saved to ',
  };

  // "Tavrin 9.0.0 is installed".
  function updateTitle(version) {
    return 'Tavrin ' + String(version || '') + ' is installed';
  }

  // "⬇ guide.pdf (0.1 MB)": the size in MB with one decimal.
  function fileLabel(name, size) {
    return '⬇ ' + String(name || '') + ' (' + ((Number(size) || 0) / 1048576).toFixed(1) + ' MB)';
  }

  // The seen ids from their stored text; anything unreadable counts as none.
  function parseSeen(text) {
    try {
      const v = JSON.parse(text || '[]');
      return Array.isArray(v) ? v.map(String) : [];
    } catch (e) {
      return [];
    }
  }

  // The seen list with `id` added last, keeping the last 100.
  function addSeen(seen, id) {
    const out = seen.filter((x) => x !== String(id));
    out.push(String(id));
    return out.slice(-SEEN_MAX);
  }

  // The first two news items whose id is not in `seen`.
  function unseenNews(news, seen) {
    const set = new Set(seen);
    return (Array.isArray(news) ? news : []).filter((n) => n && !set.has(String(n.id))).slice(0, 2);
  }

  const api = { SEEN_KEY, SEEN_MAX, TEXT, updateTitle, fileLabel, parseSeen, addSeen, unseenNews };
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
  else root.TavrinTeam = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);

// The last answer of GET /api/team, redrawn when a banner closes.
let teamData = null;

async function renderTeam() {
  let data;
  try {
    data = await api('/api/team');
  } catch (e) {
    return;
  }
  teamData = data || {};
  drawTeam();
}

function teamSeen() {
  return window.TavrinTeam.parseSeen(localStorage.getItem(window.TavrinTeam.SEEN_KEY));
}

function drawTeam() {
  const box = $('#teambox');
  if (!box || !teamData) return;
  const T = window.TavrinTeam;
  const banners = [];
  const ready = teamData.update_ready;
  if (ready && ready.version) {
    banners.push(h('div', { class: 'team-banner team-update' },
      h('div', { class: 'tb-head' },
        h('span', { class: 'tb-badge' }, T.TEXT.updateBadge),
        h('strong', null, T.updateTitle(ready.version))),
      ready.notes ? h('div', { class: 'tb-text' }, ready.notes) : null,
      h('div', { class: 'tb-actions' },
        h('button', { type: 'button', class: 'primary tb-restart', onclick: restartTavrin }, T.TEXT.restart))));
  }
  for (const item of T.unseenNews(teamData.news, teamSeen())) {
    banners.push(h('div', { class: 'team-banner team-news', 'data-id': String(item.id) },
      h('div', { class: 'tb-head' },
        h('span', { class: 'tb-badge' }, T.TEXT.newsBadge),
        h('strong', null, item.title || ''),
        h('button', { type: 'button', class: 'tb-close', 'aria-label': 'Close', onclick: () => closeNews(item.id) }, '×')),
      item.message ? h('div', { class: 'tb-text' }, item.message) : null,
      (item.files || []).length
        ? h('div', { class: 'tb-files' }, item.files.map((f) => fileButton(item.id, f)))
        : null));
  }
  box.replaceChildren(...banners);
}

function closeNews(id) {
  const T = window.TavrinTeam;
  localStorage.setItem(T.SEEN_KEY, JSON.stringify(T.addSeen(teamSeen(), id)));
  drawTeam();
}

function fileButton(newsId, file) {
  const T = window.TavrinTeam;
  const label = T.fileLabel(file.name, file.size);
  const btn = h('button', { type: 'button', class: 'tb-file' }, label);
  btn.addEventListener('click', async () => {
    btn.disabled = true;
    btn.textContent = T.TEXT.downloading;
    try {
      // Files may take minutes; the server gives up after ten.
      const r = await api('/api/team/file', { body: { News: newsId, FID: file.fid }, timeout: 11 * 60 * 1000 });
      toast(T.TEXT.savedTo + ((r && r.saved) || ''));
      btn.textContent = T.TEXT.saved;
    } catch (e) {
      toast(e.message);
      btn.textContent = label;
      btn.disabled = false;
    }
  });
  return btn;
}

async function restartTavrin() {
  toast(window.TavrinTeam.TEXT.restarting);
  try {
    await api('/api/team/restart', { method: 'POST' });
  } catch (e) {
    toast(e.message);
  }
}
