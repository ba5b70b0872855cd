// Pure helpers of the page: sizes, times left, chat groups, the brain pill, the setup wizard's
// labels and stage marks. No DOM here: the page's modules and the Node tests import it.
const KiB = 1024;
const MiB = 1024 * KiB;
const GiB = 1024 * MiB;

// "1.5 GB" from 1 GiB, "300 MB" from 1 MiB, else "12 KB".
export function fmtBytes(n) {
  n = Number(n) || 0;
  if (n >= GiB) return (n / GiB).toFixed(1) + ' GB';
  if (n >= MiB) return Math.round(n / MiB) + ' MB';
  return Math.round(n / KiB) + ' KB';
}

// "1 h 2 min left", "2 min left", "45 s left"; empty for 0 or none.
export function fmtETA(seconds) {
  const s = Number(seconds) || 0;
  if (s <= 0) return '';
  if (s > 3600) {
    let hours = Math.floor(s / 3600);
    let minutes = Math.round((s - hours * 3600) / 60);
    // 59.5 minutes and more round up into the next hour rather than "60 min".
    if (minutes === 60) {
      hours += 1;
      minutes = 0;
    }
    return hours + ' h ' + minutes + ' min left';
  }
  if (s > 60) return Math.round(s / 60) + ' min left';
  return Math.round(s) + ' s left';
}

const DAY = 86400;

// The chat list's group of a chat updated at `updated` (Unix seconds) seen at `now`.
export function chatGroup(updated, now) {
  const age = now - (Number(updated) || 0);
  if (age < DAY) return 'Today';
  if (age < 7 * DAY) return 'This week';
  return 'Earlier';
}

// The chat list as rows: {group} before the first chat of each group, then {chat}; the order
// received is kept.
export function groupChats(chats, now) {
  const rows = [];
  let last = null;
  for (const c of chats || []) {
    const g = chatGroup(c.updated, now);
    if (g !== last) {
      rows.push({ group: g });
      last = g;
    }
    rows.push({ chat: c });
  }
  return rows;
}

// The brain pill: {status, label, tip} for an engine snapshot, the settings and the catalog.
export function brainPill(engine, settings, catalog) {
  const e = engine || {};
  const status = e.status || 'stopped';
  const message = e.message || '';
  let label;
  if (status === 'ready') {
    const row = (catalog || []).find((m) => m.id === (settings || {}).model_id);
    label = row ? row.name : 'Tavrin';
    if (e.last_tps > 0) label += ' · ' + Math.round(e.last_tps) + ' tok/s';
  } else if (status === 'loading') {
    label = message || 'Loading…';
  } else if (status === 'error') {
    label = 'Engine problem — open settings';
  } else {
    label = message || 'Brain asleep';
  }
  let tip;
  if (status === 'error') {
    tip = message;
  } else {
    const parts = [];
    if (e.offload) parts.push(e.offload);
    if (e.n_ctx > 0) parts.push('context ' + e.n_ctx + ' tokens');
    if (e.vision) parts.push('vision on');
    tip = parts.join(' · ');
  }
  return { status, label, tip };
}

// The engine build variant as the wizard names it.
export function variantLabel(v) {
  if (v === 'cuda13' || v === 'cuda12') return 'NVIDIA CUDA';
  if (v === 'vulkan') return 'Vulkan GPU';
  if (v === 'cpu') return 'CPU';
  return v || '';
}

const SPEED_LABELS = { fast: 'Fast', good: 'Good speed', slow: 'Slow here', 'too-big': 'Too big' };

// The speed tag's label of a fit.
export function speedLabel(fit) {
  return SPEED_LABELS[(fit || {}).speed] || '';
}

// The adapter the wizard shows as the graphics card: the non-integrated one with the most
// memory (any size), or null.
export function wizardGPU(hardware) {
  let best = null;
  for (const g of (hardware || {}).gpus || []) {
    if (g.integrated) continue;
    if (!best || (g.vram_mb || 0) > (best.vram_mb || 0)) best = g;
  }
  return best;
}

// Whether the vision box starts ticked.
export function visionDefault(settings, hardware) {
  if (!(settings || {}).vision) return false;
  const ram = ((hardware || {}).ram_total_mb) || 0;
  return !!wizardGPU(hardware) || ram >= 12 * 1024;
}

export const STAGES = [
  ['engine', 'Install the Tavrin Engine'],
  ['model', 'Download the brain'],
  ['vision', 'Download vision'],
  ['loading', 'Wake Tavrin up'],
];

// "done", "now" (or "failed" when the run stopped with an error there) or "" for each of STAGES
// at progress stage `stage`.
export function stageMarks(stage, failed) {
  const at = STAGES.findIndex(([id]) => id === stage);
  return STAGES.map((_, i) => {
    if (stage === 'done') return 'done';
    if (at < 0) return '';
    if (i < at) return 'done';
    if (i !== at) return '';
    return failed ? 'failed' : 'now';
  });
}

// The progress screen's lines from a progress snapshot and the engine message:
// {item, amounts, bar ("" or "42.5%"), speed}.
export function progressLines(p, engineMessage) {
  p = p || {};
  const loading = p.stage === 'loading';
  const item = loading ? engineMessage || 'Loading the model into memory…' : p.item || '';
  const amounts = p.total > 0 ? fmtBytes(p.done) + ' of ' + fmtBytes(p.total) : '';
  let bar = '';
  if (loading) bar = '100%';
  else if (p.total > 0) bar = Math.min(100, (100 * (p.done || 0)) / p.total).toFixed(1) + '%';
  const speed = [p.speed > 0 ? fmtBytes(p.speed) + '/s' : '', fmtETA(p.eta)]
    .filter(Boolean)
    .join(' · ');
  return { item, amounts, bar, speed };
}

// What a screen reader hears of the progress bar: the amounts and the time left ("763 MB of
// 2.4 GB, 3 min left"); while the model loads, or before a size is known, the item line.
export function progressValueText(p, engineMessage) {
  p = p || {};
  const lines = progressLines(p, engineMessage);
  if (p.stage === 'loading' || !lines.amounts) return lines.item;
  return [lines.amounts, fmtETA(p.eta)].filter(Boolean).join(', ');
}

// True when an image tool's result names no picture it made: a note that the image engine is
// still downloading (which the tool reports as done, for the model) made nothing for the owner.
export function madeNoPicture(name, output) {
  return name === 'generate_image' && !/^📎 /mu.test(String(output || ''));
}

// A tool's result as its card shows it to the owner. A drawing that made no picture tells the
// owner why, then tells the model what to say ("Tell the user this in one line…"): the owner
// reads the first part only.
export function ownerOutput(name, output) {
  const text = String(output || '');
  if (!madeNoPicture(name, text)) return text;
  return text.replace(/\s*\bTell the user\b[\s\S]*$/, '');
}

// True for the one failed result the server gives the calls of an answer past the most it runs;
// the calls after the one that holds it have no result of their own.
export function sharedRefusal(output) {
  return /^too many tool calls in one message\b/.test(String(output || ''));
}

// A mission log line as the page shows it. The program sets the words that are not its own (a
// task's title, what went wrong) apart as first-strong isolates (U+2068 … U+2069), inside which a
// direction control acts alone. Older lines hold them bare, where an embedding or override
// (U+202A–U+202E) would turn the rest of the line, the program's words included: those outside
// every isolate are dropped.
export function logLine(text) {
  let depth = 0;
  let out = '';
  for (const ch of String(text || '')) {
    const c = ch.codePointAt(0);
    if (c >= 0x2066 && c <= 0x2068) {
      depth++;
    } else if (c === 0x2069) {
      if (depth) depth--;
    } else if (c >= 0x202a && c <= 0x202e && !depth) {
      continue;
    }
    out += ch;
  }
  return out;
}

// The "Speed setup" line from the engine snapshot, the stored tuning result and the flag.
export function tuneSummary(engine, tune, tuning) {
  if (tuning) return 'Tuning for this PC…';
  const name = ((engine || {}).profile || {}).name || '—';
  if (!tune) return name + ' (not tuned yet)';
  if (((tune.best || {}).name || '') !== name) return name;
  const parts = [
    name,
    'reads ' +
      Math.round(tune.prompt_tps || 0) +
      ' tok/s, writes ' +
      (tune.gen_tps || 0).toFixed(1) +
      ' tok/s',
  ];
  if (tune.baseline_sec > 0 && tune.turn_sec > 0) {
    const x = tune.baseline_sec / tune.turn_sec;
    parts.push(x >= 1.05 ? x.toFixed(1) + '× faster than standard' : 'standard was already fastest');
  }
  return parts.join(' · ');
}

// ---- Chat view helpers

// The value of the string member `key` in JSON still being written: the text after `"key":"`
// with \n, \t, \b, \f and \uXXXX decoded, \r dropped and any other escaped character kept as
// itself, up to the closing quote or as far as it goes. An escape cut off at the end ends it.
// "" when the member has not started.
export function partialField(raw, key) {
  const text = String(raw || '');
  const re = new RegExp('"' + key.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '"\\s*:\\s*"');
  const m = re.exec(text);
  if (!m) return '';
  let out = '';
  for (let i = m.index + m[0].length; i < text.length; i++) {
    const c = text[i];
    if (c === '"') break;
    if (c !== '\\') {
      out += c;
      continue;
    }
    if (i + 1 >= text.length) break;
    const e = text[++i];
    if (e === 'n') out += '\n';
    else if (e === 't') out += '\t';
    else if (e === 'b') out += '\b';
    else if (e === 'f') out += '\f';
    else if (e === 'r') continue;
    else if (e === 'u') {
      if (i + 4 >= text.length) break;
      const hex = text.slice(i + 1, i + 5);
      if (!/^[0-9a-fA-F]{4}$/.test(hex)) break;
      out += String.fromCharCode(parseInt(hex, 16));
      i += 4;
    } else out += e;
  }
  return out;
}

function cut(text, n) {
  const chars = Array.from(String(text));
  return chars.length > n ? chars.slice(0, n).join('') : String(text);
}

const SUMMARY_KEYS = ['idea', 'path', 'command', 'query', 'url', 'expression', 'fact', 'code', 'prompt', 'image', 'title', 'goal'];

// A tool call's one-line summary from its raw argument text; "" when it does not parse.
export function argSummary(raw) {
  let args;
  try {
    args = typeof raw === 'string' ? JSON.parse(raw || '{}') : raw;
  } catch (e) {
    return '';
  }
  if (!args || typeof args !== 'object' || Array.isArray(args)) return '';
  const present = (v) => v !== undefined && v !== null && v !== '';
  for (const k of SUMMARY_KEYS) {
    if (present(args[k])) return cut(typeof args[k] === 'string' ? args[k] : JSON.stringify(args[k]), 120);
  }
  if (args.brand && typeof args.brand === 'object' && present(args.brand.name)) {
    return cut(String(args.brand.name) + (present(args.theme) ? ' · ' + args.theme + ' theme' : ''), 120);
  }
  for (const k of ['project', 'name']) {
    if (present(args[k])) return cut(String(args[k]), 120);
  }
  const vals = Object.values(args).filter((v) => typeof v === 'string' || typeof v === 'number');
  return cut(vals.join(' '), 120);
}

// The parts of a reply's statistics line, in order.
export function statsParts(st) {
  if (!st) return [];
  const parts = [];
  const name = typeof st.brain_name === 'string' ? st.brain_name : '';
  if (st.brain === 'recipe') parts.push('⚡ Instant · verified Roblox recipe');
  else if (st.brain === 'calc') parts.push('⚡ Instant · exact');
  else if (name.startsWith('Tavrin')) parts.push(name.replace('VodOrad', '🌳 VodOrad'));
  else if (st.brain) parts.push('Tavrin ✦ Zedur');
  if (st.recipe) parts.push('✓ built on a verified recipe');
  if (typeof st.tps === 'number') parts.push(Math.round(st.tps) + ' tok/s');
  if (typeof st.tokens === 'number') parts.push(countOf(st.tokens, 'token'));
  if (typeof st.seconds === 'number') parts.push(st.seconds.toFixed(1) + ' s');
  return parts;
}

const TOOLS = {
  roblox_docs: ['📘', 'Roblox docs'], read_file: ['📄', 'Reading'], list_dir: ['📁', 'Looking in folder'],
  search_files: ['🔎', 'Searching files'], write_file: ['✏️', 'Writing'], edit_file: ['✏️', 'Editing'],
  run_command: ['⌘', 'Running'], calculate: ['∑', 'Calculating'], remember: ['🧠', 'Remembering'],
  forget: ['🧠', ''], web_search: ['🌐', 'Searching the web'], fetch_url: ['🌐', 'Reading page'],
  launch_business: ['🚀', 'Launching your business'], build_website: ['🌐', 'Building website'],
  generate_image: ['🎨', 'Creating images'], make_mockup: ['👕', 'Making mockups'],
  make_print_file: ['🖨', 'Print file'], grow_catalog: ['🛍', 'Growing the catalog'],
  content_pack: ['📣', 'Writing content'], pricing_plan: ['💲', 'Pricing for profit'],
  publish_site: ['🌍', 'Publishing'], find_customers: ['🎯', 'Finding customers'],
  ad_campaign: ['📢', 'Planning ads'], investor_pitch: ['💼', 'Funding pack'],
  improve_site: ['✨', 'Improving the site'], business_review: ['🩺', 'Business review'],
  connect_sales: ['💳', 'Connecting your store'], company_history: ['📜', 'Company history'],
  edit_site: ['✏️', 'Editing the site'], start_mission: ['♾', 'Starting Zivudirad'],
  mission_status: ['📊', 'Mission status'], record_money: ['💰', 'Recording money'],
  money_report: ['💰', 'Profit report'], send_text: ['📱', 'Texting you'], phone_setup: ['📱', 'Phone setup'],
};

// Icon and title of a tool card. `title` is the event's title for a live call; stored calls of
// unknown tools show their name with "__" as " → " (an MCP server's tool).
export function toolInfo(name, title) {
  const row = TOOLS[name];
  if (row && row[1]) return { icon: row[0], title: row[1] };
  return { icon: row ? row[0] : '🔌', title: title || String(name || '').split('__').join(' → ') };
}

// The checklist of an update_plan call, read from its arguments (JSON text or an object) the way
// the tool reads them: {steps: [{text, status}], done, total}. Arguments without a list of steps,
// or a step that is not an object of texts, give no steps at all. A status other than "done" or
// "active" is pending.
export function planSteps(raw) {
  const none = { steps: [], done: 0, total: 0 };
  let args = raw;
  if (typeof raw === 'string') {
    try {
      args = JSON.parse(raw);
    } catch (e) {
      return none;
    }
  }
  if (!args || typeof args !== 'object' || !Array.isArray(args.steps)) return none;
  const steps = [];
  for (const s of args.steps) {
    if (!s || typeof s !== 'object' || Array.isArray(s)) return none;
    const text = s.text === undefined || s.text === null ? '' : s.text;
    const status = s.status === undefined || s.status === null ? '' : s.status;
    if (typeof text !== 'string' || typeof status !== 'string') return none;
    steps.push({ text, status: status === 'done' || status === 'active' ? status : 'pending' });
  }
  const done = steps.filter((s) => s.status === 'done').length;
  return { steps, done, total: steps.length };
}

// Which of `count` shown messages a thread draws: the newest 160 unless all are wanted.
export function threadWindow(count, all) {
  const start = all || count <= 160 ? 0 : count - 160;
  return { start, hidden: start };
}

// The boost choice really in force for the selector: an empty setting sends every question to
// the cloud while the own cloud has an address, and only hard ones otherwise; a value the
// server does not know counts as "hard".
export function boostChoice(settings, cloudURL) {
  const v = (settings && settings.cloud_boost) || '';
  if (v === 'off' || v === 'always') return v;
  if (v === '' && cloudURL) return 'always';
  return 'hard';
}

// Whether a reply's statistics call for the Zedur offer: a slow reply from this PC (first token
// after 12 s or the whole after 25 s), no cloud key saved, boost not off, no card shown, and the
// offer not snoozed (`snoozeUntil` in milliseconds, compared with `now`).
export function zedurOffer(stats, settings, now, snoozeUntil, cardShown) {
  const st = stats || {};
  const s = settings || {};
  if ('brain' in st || cardShown) return false;
  const slow = Number(st.ttft) > 12 || Number(st.seconds) > 25;
  if (!slow) return false;
  if (Object.values(s.cloud_keys || {}).some((k) => String(k || '') !== '')) return false;
  if (s.cloud_boost === 'off') return false;
  return !(Number(snoozeUntil) > now);
}

// ---- Model picker helpers

// A token count in short form: "1.2B", "3.4M", "12K", "1.5K", "999".
// "1 token", "2 tokens".
export function countOf(n, word) {
  return n + ' ' + word + (n === 1 ? '' : 's');
}

// Lines of a text as `wc -l` counts them (newline characters), plus one for a last line
// without its newline: "a\nb\n" and "a\nb" both have 2 lines, "" has none.
export function lineCount(text) {
  const s = String(text || '');
  let n = 0;
  for (let i = s.indexOf('\n'); i >= 0; i = s.indexOf('\n', i + 1)) n++;
  return s && !s.endsWith('\n') ? n + 1 : n;
}

// An engine or stream error as the owner reads it: {text, detail}; detail is the technical
// message when the text says it in other words, else "".
const PLAIN_ERRORS = [
  [/transfer closed|outstanding read data|connection (was )?(reset|closed|aborted)|recv failure|empty reply|unexpected eof|stream ended|answer ended/i,
    'The brain stopped answering mid-reply.'],
  [/couldn'?t connect|connection refused|failed to connect|can'?t reach|peer down|not running/i, "Tavrin couldn't reach its brain."],
  [/timed? ?out|deadline exceeded/i, 'The brain took too long to answer.'],
  [/context (size|length|window)|exceeds the available context|n_ctx|too many tokens/i, "The conversation is too long for the brain's memory."],
  [/out of memory|\boom\b|cudamalloc|failed to allocate/i, 'The brain ran out of memory.'],
];
export function plainError(message) {
  const text = String(message || '');
  for (const [re, plain] of PLAIN_ERRORS) if (re.test(text)) return { text: plain, detail: text };
  return { text, detail: '' };
}

// True for the tool result the server gives a call the owner denied.
export function declined(output) {
  return /^The user declined this action\./.test(String(output || ''));
}

// A rough token count of a message (about four characters a token), for the size check before
// sending: whole-message sizes only, never the chat's.
export function tokenEstimate(text) {
  return Math.ceil(String(text || '').length / 4);
}

export function fmtTok(n) {
  n = Number(n) || 0;
  if (n >= 1e9) return (n / 1e9).toFixed(1) + 'B';
  if (n >= 1e6) return (n / 1e6).toFixed(1) + 'M';
  if (n >= 1e4) return Math.round(n / 1e3) + 'K';
  if (n >= 1e3) return (n / 1e3).toFixed(1) + 'K';
  return String(Math.round(n));
}

// The brain-upgrade note beside model `id` for the upgrade snapshot `up`; "" for other models
// and while no run is under way.
export function brainUpText(up, id) {
  const u = up || {};
  if (!u.running || !u.target || u.target !== id) return '';
  if (u.stage === 'downloading') {
    return 'Downloading in the background' + (typeof u.pct === 'number' ? ' — ' + u.pct + '%' : '…');
  }
  if (u.stage === 'switching') return 'Switching over now…';
  return 'Downloaded — switches over at the next quiet moment';
}

// The open chat's context use {used, max}, or null: the latest stats event's figures when they
// belong to the chat, else the newest message whose statistics hold ctx_used or prompt; a
// missing maximum is the engine's.
export function chatCtxOf(last, chat, engineCtx) {
  if (!chat) return null;
  const fallback = Number(engineCtx) || 0;
  if (last && last.chat && last.chat === chat.id && Number(last.ctx_used) > 0) {
    return { used: Number(last.ctx_used), max: Number(last.n_ctx) || fallback };
  }
  const msgs = chat.messages || [];
  for (let i = msgs.length - 1; i >= 0; i--) {
    const st = msgs[i].stats;
    if (!st || (st.ctx_used === undefined && st.prompt === undefined)) continue;
    const used = st.ctx_used !== undefined
      ? Number(st.ctx_used) || 0
      : (Number(st.prompt) || 0) + (Number(st.cached) || 0) + (Number(st.tokens) || 0);
    return { used, max: Number(st.n_ctx) || fallback };
  }
  return null;
}

// The ring's share in whole percent: at most 100, 0 without a maximum.
export function ctxPct(ctx) {
  if (!ctx || !(ctx.max > 0)) return 0;
  return Math.min(100, Math.round((ctx.used / ctx.max) * 100));
}

// The address itself (trimmed) when it is a whole http or https one, else empty: a javascript:
// address would run in this page's origin, and one with spaces inside is not one address.
export function safeLink(url) {
  const text = String(url == null ? '' : url).trim();
  if (!text || /\s/.test(text)) return '';
  try {
    const u = new URL(text);
    return u.protocol === 'http:' || u.protocol === 'https:' ? text : '';
  } catch (e) {
    return '';
  }
}

// Languages whose fence word is not how people write their name.
const LANGUAGE_NAMES = {
  js: 'JavaScript', javascript: 'JavaScript', mjs: 'JavaScript', cjs: 'JavaScript', jsx: 'JSX',
  ts: 'TypeScript', typescript: 'TypeScript', tsx: 'TSX', py: 'Python', rb: 'Ruby', rs: 'Rust',
  golang: 'Go', kt: 'Kotlin', cs: 'C#', csharp: 'C#', 'c#': 'C#', cpp: 'C++', 'c++': 'C++',
  cc: 'C++', cxx: 'C++', hpp: 'C++', objc: 'Objective-C', 'objective-c': 'Objective-C',
  html: 'HTML', htm: 'HTML', xhtml: 'HTML', xml: 'XML', svg: 'SVG', css: 'CSS', scss: 'SCSS',
  json: 'JSON', jsonc: 'JSON', yaml: 'YAML', yml: 'YAML', toml: 'TOML', ini: 'INI', sql: 'SQL',
  php: 'PHP', sh: 'Shell', shell: 'Shell', ps1: 'PowerShell', pwsh: 'PowerShell',
  powershell: 'PowerShell', bat: 'Batch', cmd: 'Batch', md: 'Markdown', graphql: 'GraphQL',
  glsl: 'GLSL', hlsl: 'HLSL',
};

// A code block's name for a screen reader, from its fence's language word: "Lua code",
// "JavaScript code"; "Code" for none or plain text. Other words are named as written, capitalised.
export function codeName(lang) {
  const word = String(lang || '').trim().toLowerCase();
  if (!word || word === 'text' || word === 'txt' || word === 'plaintext') return 'Code';
  return (Object.hasOwn(LANGUAGE_NAMES, word) ? LANGUAGE_NAMES[word] : word[0].toUpperCase() + word.slice(1)) + ' code';
}
