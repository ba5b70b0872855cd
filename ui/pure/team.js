// Pure helpers of the update and news box (no DOM): titles, file labels and the closed news ids.
// The Node tests load them too.

export const SEEN_KEY = 'tavrin.news';
const SEEN_MAX = 100;

export const TEXT = {
  updateBadge: 'Update',
  newsBadge: 'From Tavrin',
  restart: 'Restart to finish',
  restarting: 'Restarting Tavrin…',
  downloading: 'Downloading…',
  saved: 'Saved ✓',
  savedTo: 'Saved to ',
};

// "Tavrin 9.0.0 is installed".
export function updateTitle(version) {
  return 'Tavrin ' + String(version || '') + ' is installed';
}

// "⬇ guide.pdf (0.1 MB)": the size in MB with one decimal.
export function fileLabel(name, size) {
  return '⬇ ' + String(name || '') + ' (' + ((Number(size) || 0) / 1048576).toFixed(1) + ' MB)';
}

// The seen ids from their stored text; anything unreadable counts as none.
export function parseSeen(text) {
  try {
    const v = JSON.parse(text || '[]');
    return Array.isArray(v) ? v.map(String) : [];
  } catch (e) {
    return [];
  }
}

// The seen list with `id` added last, keeping the last 100.
export function addSeen(seen, id) {
  const out = seen.filter((x) => x !== String(id));
  out.push(String(id));
  return out.slice(-SEEN_MAX);
}

// The first two news items whose id is not in `seen`.
export function unseenNews(news, seen) {
  const set = new Set(seen);
  return (Array.isArray(news) ? news : []).filter((n) => n && !set.has(String(n.id))).slice(0, 2);
}
