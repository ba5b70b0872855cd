// The update and news box above the composer: a banner for a version installed and waiting for a
// restart, and one per news item the user has not closed yet (at most two), each with its files
// to download. renderTeam() reads GET /api/team and redraws #teambox; a failed read leaves the box
// as it was. Closed news ids are kept in local storage ("tavrin.news", the last 100). News titles,
// messages and file names are not signed: they go into the page as text only.
// The pure parts (pure/team.js) are also loaded by the Node tests.
// The last answer of GET /api/team, redrawn when a banner closes.
import * as T from './pure/team.js';
import { $, api, h, toast } from './shell.js';
let teamData = null;

export async function renderTeam() {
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
  return T.parseSeen(localStorage.getItem(T.SEEN_KEY));
}

function drawTeam() {
  const box = $('#teambox');
  if (!box || !teamData) return;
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
  localStorage.setItem(T.SEEN_KEY, JSON.stringify(T.addSeen(teamSeen(), id)));
  drawTeam();
}

function fileButton(newsId, file) {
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
  toast(T.TEXT.restarting);
  try {
    await api('/api/team/restart', { method: 'POST' });
  } catch (e) {
    toast(e.message);
  }
}
