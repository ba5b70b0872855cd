// Pure helpers of the Settings window (no DOM): its tabs, facts, usage figures, the Images pane's
// texts. The Node tests load them too.

export const TABS = [
  ['brain', 'Models'],
  ['usage', 'Usage'],
  ['voice', 'Voice'],
  ['images', 'Images'],
  ['behaviour', 'Behaviour'],
  ['phone', 'Phone'],
  ['growth', 'Self-improvement'],
  ['connections', 'Connections'],
  ['memory', 'Memory'],
  ['about', 'About'],
];

// The tab a caller names: "models" is the Models tab; an unknown or missing name gives it too.
export function tabId(tab) {
  if (tab === 'models') return 'brain';
  return TABS.some(([id]) => id === tab) ? tab : 'brain';
}

const VARIANTS = { cuda13: 'CUDA 13', cuda12: 'CUDA 12', vulkan: 'Vulkan', cpu: 'CPU', custom: 'custom' };

export function variantName(v) {
  return VARIANTS[v] || v || '—';
}

// The Models tab's engine facts, as [label, text] pairs.
export function engineFacts(engine, speedSetup) {
  const e = engine || {};
  const status = (e.status || 'stopped') + (e.message ? ' — ' + e.message : '');
  const build = ['Tavrin Engine', e.build || ''].filter(Boolean).join(' ');
  const ctx = Number(e.n_ctx) > 0 ? Number(e.n_ctx).toLocaleString() + ' tokens' : '—';
  return [
    ['Status', status],
    ['Engine', build + ' · ' + variantName(e.variant)],
    ['GPU offload', e.offload || '—'],
    ['Speed setup', speedSetup],
    ['Context', ctx],
  ];
}

export const CONTEXT_SIZES = [[0, 'Auto (fit to memory)'], [16384, '16K'], [32768, '32K'], [65536, '64K'], [131072, '128K'], [262144, '256K']];
// The builds this system can get (no CUDA build is published for Linux), as the program's table.
export const ENGINES = [['auto', 'Auto'], ['vulkan', 'Vulkan (any GPU)'], ['cpu', 'CPU only']];
export const IDLE_UNLOAD = [[0, 'Never'], [10, 'After 10 min'], [30, 'After 30 min'], [60, 'After 1 hour']];
export const THEMES = [['dark', 'Midnight sky'], ['light', 'Daylight']];
export const BOOSTS = [['always', 'Every message (fastest)'], ['hard', 'Hard questions only'], ['off', 'Never (fully offline)']];

// The system's name as the page shows it, from the snapshot's `os`.
export function osName(os) {
  const v = String(os || '').toLowerCase();
  if (v === 'windows') return 'Windows';
  if (v === 'linux') return 'Linux';
  if (v === 'darwin' || v === 'macos') return 'macOS';
  return v ? v.charAt(0).toUpperCase() + v.slice(1) : 'this computer';
}

// The names whose auto_approve value is true, in the map's order.
export function alwaysAllowed(map) {
  if (!map || typeof map !== 'object') return [];
  return Object.keys(map).filter((k) => map[k] === true);
}

// The adapters list to save when `name` is switched `on` (a new list).
export function adaptersAfter(list, name, on) {
  const rest = (Array.isArray(list) ? list : []).filter((n) => n !== name);
  return on ? [...rest, name] : rest;
}

// Memory facts, newest first; a list that is not an array is empty.
export function memoryOrder(items) {
  if (!Array.isArray(items)) return [];
  return items
    .map((m, i) => ({ m, i }))
    .sort((a, b) => (Number(b.m.created) || 0) - (Number(a.m.created) || 0) || b.i - a.i)
    .map((x) => x.m);
}

function gb(mb) {
  return Math.round((Number(mb) || 0) / 1024) + ' GB';
}

// The About tab's facts, as [label, text] pairs.
export function aboutFacts(state) {
  const st = state || {};
  const hw = st.hardware || {};
  const gpus = (hw.gpus || []).map((g) => (g.name || '?') + ' (' + gb(g.vram_mb) + ')');
  return [
    ['CPU', (hw.cpu || '?') + ' (' + (Number(hw.cores) || 0) + ' threads)'],
    ['RAM', gb(hw.ram_total_mb)],
    ['GPUs', gpus.length ? gpus.join(', ') : 'none detected'],
    ['Data folder', st.data_dir || ''],
    ['Roblox docs', st.knowledge || '—'],
  ];
}

// ---- Usage

const num = (v) => Number(v) || 0;

function bucketTokens(b) {
  return num((b || {}).prompt) + num((b || {}).cached) + num((b || {}).output);
}

// The four cards: {title, tokens, line}.
export function usageCards(report, fmtTok) {
  const r = report || {};
  return [['Today', r.today], ['Last 7 days', r.week], ['Last 30 days', r.month], ['All time', r.all]].map(([title, b]) => ({
    title,
    tokens: fmtTok(bucketTokens(b)),
    line: num((b || {}).responses) + ' replies · ' + fmtTok(num((b || {}).output)) + ' written',
  }));
}

// The 14 columns: day of the month, the written and read shares of the tallest day (percent) and
// the hover text.
export function dayColumns(days, fmtTok) {
  const list = Array.isArray(days) ? days : [];
  const top = Math.max(1, ...list.map((d) => num(d.output) + num(d.prompt)));
  return list.map((d) => {
    const key = String(d.day || '');
    const tokens = num(d.output) + num(d.prompt);
    return {
      label: String(Number(key.slice(8)) || key),
      written: (num(d.output) / top) * 100,
      read: (num(d.prompt) / top) * 100,
      tip: key + ': ' + fmtTok(tokens) + ' tokens · ' + num(d.responses) + ' replies',
    };
  });
}

// The Speed list from the 30-day bucket and the engine snapshot, as [label, text] pairs.
export function speedFacts(month, engine) {
  const b = month || {};
  const tps = num((engine || {}).last_tps);
  const read = num(b.prompt) + num(b.cached);
  return [
    ['Right now', tps > 0 ? Math.round(tps) + ' tokens/sec' : '—'],
    ['30-day average', num(b.seconds) > 0 ? (num(b.output) / num(b.seconds)).toFixed(1) + ' tokens/sec' : '—'],
    ['Time to first word', num(b.responses) > 0 ? (num(b.ttft) / num(b.responses)).toFixed(1) + ' s average' : '—'],
    ['Prompt cache reuse', read > 0 ? Math.round((num(b.cached) / read) * 100) + '% of reading skipped' : '—'],
    ['Tool actions', num(b.tool_calls) + ' (30 days)'],
    ['Zivudirad replies', num(b.mission) + ' (30 days)'],
    ['Images made', num(b.images) + ' (30 days)'],
  ];
}

// One row of a 30-day table: [name, replies, tokens, speed].
export function usageRow(kv, nameOf, fmtTok) {
  const b = (kv || {}).usage || {};
  const id = String((kv || {}).id || '');
  return [
    nameOf(id) || id,
    num(b.responses) + ' replies',
    fmtTok(bucketTokens(b)),
    num(b.seconds) > 0 ? (num(b.output) / num(b.seconds)).toFixed(1) + ' tok/s' : '—',
  ];
}

// What the 30 days' tokens would cost on a cloud API at $3 (read) and $15 (written) a million.
export function cloudCost(month) {
  const b = month || {};
  const dollars = ((num(b.prompt) + num(b.cached)) * 3 + num(b.output) * 15) / 1e6;
  return '$' + dollars.toFixed(2);
}

// The context bar: {text, pct, note, full} for a {used, max} (or nothing).
export function contextBar(ctx) {
  if (!ctx) return { text: 'Start a chat to see it', pct: 0, note: '', full: false };
  const used = num(ctx.used);
  const max = num(ctx.max);
  const pct = max > 0 ? Math.min(100, Math.round((used / max) * 100)) : 0;
  const full = pct >= 75;
  return {
    text: used.toLocaleString() + ' / ' + max.toLocaleString() + ' tokens',
    pct,
    full,
    note: full
      ? 'Getting full — older messages will be trimmed. Start a new chat for a fresh start.'
      : "How much of Tavrin's working memory this conversation uses.",
  };
}

// ---- Self-improvement

// "Last self-test" from the runs (oldest first); `when` formats Unix seconds.
export function lastSelfTest(runs, when) {
  const list = Array.isArray(runs) ? runs : [];
  if (!list.length) return 'not yet';
  const r = list[list.length - 1] || {};
  return num(r.score) + '/' + num(r.total) + ' on ' + (r.model || '?') + ' · ' + when(num(r.time));
}

// The trend bars of the newest 12 runs, oldest first: {height (px), tip}.
export function trendBars(runs) {
  const list = Array.isArray(runs) ? runs.slice(-12) : [];
  return list.map((r) => {
    const score = num((r || {}).score);
    const total = num((r || {}).total);
    return { height: Math.round(6 + (total > 0 ? (30 * score) / total : 0)), tip: score + '/' + total };
  });
}

// The Images pane's texts from the engine status (GET /api/images-engine).
export const IMAGES_INTRO = "Tavrin draws on your PC with the best open image model for it — Z-Image-Zedur on graphics cards, FLUX.2 klein on PCs without one (4 steps, several times faster on a CPU). Both render short text cleanly, so they're great for T-shirts, logos, stickers, thumbnails and ads. Then Tavrin makes transparent 4500×5400 print files and shirt mockups.";
export const IMAGES_NOTE = "Without a graphics card a picture takes a few minutes, and on PCs with little memory Tavrin pauses the chat brain while it draws (it's back the moment the drawing is done, and Tavrin only draws when you're not chatting). A graphics card makes it seconds.";
export const IMAGES_TRY = 'Design 3 original T-shirt graphics for Roblox players with a bold readable slogan — transparent backgrounds';

export function imageStatusText(st) {
  st = st || {};
  if (st.installed) {
    if (st.status === 'drawing') return st.drawing || 'Drawing…';
    return 'Ready — ' + (st.model || '') + ' (' + (st.tier_name || '') + ')';
  }
  return st.installing ? 'Installing…' : 'Not installed';
}

export function imageBestText(rec) {
  rec = rec || {};
  return (rec.model || '') + ' — ' + (rec.name || '') + ' · ' + num(rec.side) + 'px · ' + num(rec.steps) + ' steps';
}

// The switching note during an install over an installed engine; '' otherwise.
export function imageSwitchNote(st) {
  st = st || {};
  if (!st.installing || !st.installed) return '';
  const t = (st.tiers || []).find((x) => x && x.id === st.installing_tier);
  if (!t) return '';
  return 'Switching to ' + t.model + ' (' + t.name + ") in the background — your current model keeps working until it's ready.";
}

// The install button's text, or '' when none shows.
export function imageInstallLabel(st) {
  st = st || {};
  if (st.installing) return '';
  if (!st.installed) return 'Install image generation (' + (st.download_gb || '0.0') + ' GB)';
  if (st.upgrade) return 'Switch to ' + ((st.recommended || {}).model || '') + ' — faster on this PC (' + (st.download_gb || '0.0') + ' GB)';
  return '';
}

// The tier picker's options: [id, label].
export function imageTierOptions(st) {
  st = st || {};
  return (st.tiers || []).map((t) => {
    let label = t.model + ' — ' + t.name;
    if (t.recommended) label += ' (best for this PC)';
    if (st.installed && t.id === st.tier) label += ' · installed';
    else if (Number(t.download_gb) > 0) label += ' · ' + t.download_gb + ' GB';
    return [t.id, label];
  });
}
