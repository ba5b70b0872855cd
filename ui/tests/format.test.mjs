// The page's pure helpers, without a browser.
import test from 'node:test';
import assert from 'node:assert/strict';
import * as F from '../format.js';

function table(fn, cases) {
  for (const [input, want] of cases) {
    assert.deepEqual(fn(...input), want, `${fn.name}(${input.map((x) => JSON.stringify(x)).join(', ')})`);
  }
}

test('fmtETA gives hours and minutes, minutes, or seconds left', () => {
  table(F.fmtETA, [
    [[3725], '1 h 2 min left'],
    [[90], '2 min left'],
    [[45], '45 s left'],
    [[0], ''],
    [[undefined], ''],
    [[60], '60 s left'],
    [[61], '1 min left'],
    [[3600], '60 min left'],
    [[3601], '1 h 0 min left'],
    [[7190], '2 h 0 min left'],
  ]);
});

test('fmtBytes switches units at a KiB, a MiB and a GiB', () => {
  table(F.fmtBytes, [
    [[0], '0 KB'],
    [[1536], '2 KB'],
    [[1048575], '1024 KB'],
    [[1048576], '1 MB'],
    [[1073741823], '1024 MB'],
    [[1073741824], '1.0 GB'],
    [[5966095584], '5.6 GB'],
  ]);
});

test('chatGroup puts chats under Today, This week and Earlier', () => {
  const now = 1_800_000_000;
  const day = 86400;
  table(F.chatGroup, [
    [[now - 60, now], 'Today'],
    [[now - day + 1, now], 'Today'],
    [[now - day, now], 'This week'],
    [[now - 2 * day, now], 'This week'],
    [[now - 7 * day + 1, now], 'This week'],
    [[now - 7 * day, now], 'Earlier'],
    [[now - 8 * day, now], 'Earlier'],
    [[0, now], 'Earlier'],
  ]);
});

test('groupChats keeps the order and labels each group once', () => {
  const now = 1_800_000_000;
  const rows = F.groupChats(
    [
      { id: 'a', updated: now - 10 },
      { id: 'b', updated: now - 3 * 86400 },
      { id: 'c', updated: now - 4 * 86400 },
      { id: 'd', updated: now - 30 * 86400 },
    ],
    now,
  );
  assert.deepEqual(
    rows.map((r) => r.group || r.chat.id),
    ['Today', 'a', 'This week', 'b', 'c', 'Earlier', 'd'],
  );
  assert.deepEqual(F.groupChats(null, now), []);
});

test('brainPill labels and tooltips follow the engine status', () => {
  const catalog = [{ id: 'core', name: 'Tavrin Core' }];
  const settings = { model_id: 'core' };
  table(F.brainPill, [
    [[{ status: 'ready', last_tps: 41.6, n_ctx: 32768, vision: true, offload: 'all on GPU' }, settings, catalog],
      { status: 'ready', label: 'Tavrin Core · 42 tok/s', tip: 'all on GPU · context 32768 tokens · vision on' }],
    [[{ status: 'ready' }, { model_id: 'elsewhere' }, catalog], { status: 'ready', label: 'Tavrin', tip: '' }],
    [[{ status: 'loading', message: '' }, settings, catalog], { status: 'loading', label: 'Loading…', tip: '' }],
    [[{ status: 'loading', message: 'Loading model 40%' }, settings, catalog],
      { status: 'loading', label: 'Loading model 40%', tip: '' }],
    [[{ status: 'error', message: 'engine exited: out of memory', n_ctx: 4096 }, settings, catalog],
      { status: 'error', label: 'Engine problem — open settings', tip: 'engine exited: out of memory' }],
    [[{ status: 'stopped', message: '' }, settings, catalog], { status: 'stopped', label: 'Brain asleep', tip: '' }],
    [[null, settings, catalog], { status: 'stopped', label: 'Brain asleep', tip: '' }],
    [[{ status: 'stopped', message: 'Unloaded while idle' }, settings, catalog],
      { status: 'stopped', label: 'Unloaded while idle', tip: '' }],
  ]);
});

test('variantLabel and speedLabel name builds and speeds', () => {
  table(F.variantLabel, [
    [['cuda13'], 'NVIDIA CUDA'],
    [['cuda12'], 'NVIDIA CUDA'],
    [['vulkan'], 'Vulkan GPU'],
    [['cpu'], 'CPU'],
    [['rocm'], 'rocm'],
  ]);
  table(F.speedLabel, [
    [[{ speed: 'fast' }], 'Fast'],
    [[{ speed: 'good' }], 'Good speed'],
    [[{ speed: 'slow' }], 'Slow here'],
    [[{ speed: 'too-big' }], 'Too big'],
  ]);
});

test('wizardGPU takes the largest non-integrated adapter of any size', () => {
  const igpu = { name: 'iGPU', integrated: true, vram_mb: 8192 };
  const small = { name: 'Small card', integrated: false, vram_mb: 2048 };
  const big = { name: 'Big card', integrated: false, vram_mb: 12288 };
  table(F.wizardGPU, [
    [[{ gpus: [igpu, small] }], small],
    [[{ gpus: [small, big] }], big],
    [[{ gpus: [igpu] }], null],
    [[{}], null],
  ]);
});

test('visionDefault is off without a card and under 12 GiB of RAM', () => {
  const card = { name: 'Card', integrated: false, vram_mb: 2048 };
  table(F.visionDefault, [
    [[{ vision: true }, { ram_total_mb: 8192, gpus: [] }], false],
    [[{ vision: true }, { ram_total_mb: 12 * 1024, gpus: [] }], true],
    [[{ vision: true }, { ram_total_mb: 8192, gpus: [card] }], true],
    [[{ vision: false }, { ram_total_mb: 65536, gpus: [card] }], false],
  ]);
});

test('stageMarks marks earlier stages done and the current one now', () => {
  table(F.stageMarks, [
    [['engine'], ['now', '', '', '']],
    [['model'], ['done', 'now', '', '']],
    [['loading'], ['done', 'done', 'done', 'now']],
    [['done'], ['done', 'done', 'done', 'done']],
    [[''], ['', '', '', '']],
    [['vision', true], ['done', 'done', 'failed', '']],
    [['done', true], ['done', 'done', 'done', 'done']],
  ]);
});

test('progressLines fills the item, amounts, bar and speed lines', () => {
  const GiB = 1024 ** 3;
  table(F.progressLines, [
    [[{ stage: 'model', item: 'model.gguf', done: GiB, total: 4 * GiB, speed: 10 * 1024 ** 2, eta: 3725 }, ''],
      { item: 'model.gguf', amounts: '1.0 GB of 4.0 GB', bar: '25.0%', speed: '10 MB/s · 1 h 2 min left' }],
    [[{ stage: 'engine', item: 'Checking', done: 0, total: 0 }, ''], { item: 'Checking', amounts: '', bar: '', speed: '' }],
    [[{ stage: 'loading', item: 'x', done: 5 * 1024 ** 2, total: 10 * 1024 ** 2 }, 'Loading model 60%'],
      { item: 'Loading model 60%', amounts: '5 MB of 10 MB', bar: '100%', speed: '' }],
    [[{ stage: 'loading' }, ''], { item: 'Loading the model into memory…', amounts: '', bar: '100%', speed: '' }],
  ]);
});

test('progressValueText says the amounts and the time left, else the item', () => {
  const GiB = 1024 ** 3;
  const MiB = 1024 ** 2;
  table(F.progressValueText, [
    [[{ stage: 'model', item: 'model.gguf', done: 763 * MiB, total: 2.4 * GiB, speed: MiB, eta: 170 }, ''], '763 MB of 2.4 GB, 3 min left'],
    [[{ stage: 'model', item: 'model.gguf', done: MiB, total: 2 * MiB, eta: 0 }, ''], '1 MB of 2 MB'],
    [[{ stage: 'engine', item: 'Checking', done: 0, total: 0 }, ''], 'Checking'],
    [[{ stage: 'loading', done: 5 * MiB, total: 10 * MiB }, 'Loading model 60%'], 'Loading model 60%'],
    [[null, ''], ''],
  ]);
});

test('madeNoPicture: an image result without a picture made none', () => {
  table(F.madeNoPicture, [
    [['generate_image', 'Created 1 image(s) at 512x512 in 3s:\n📎 /w/Images/cat-1.png\nLook at the results'], false],
    [['generate_image', "The image engine is downloading for the first time (2.1 GB, one time). Images are NOT made yet; Tavrin will continue automatically when it's ready. Tell the user"], true],
    [['generate_image', 'Created 2 image(s) at 512x512 in 3s:\nLook at the results with the user'], true],
    [['generate_image', undefined], true],
    [['read_file', 'no pictures here'], false],
  ]);
});

test('ownerOutput: a drawing that made nothing shows why, not what the model is to say', () => {
  const note = 'Image engine install failed: disk full (retry from Settings → Images).';
  const toModel = " Tell the user this in one line (don't claim images exist), then continue.";
  table(F.ownerOutput, [
    [['generate_image', note + toModel], note],
    [['generate_image', "Images are NOT made yet — they'll be made automatically.\nTell the user in one line."],
      "Images are NOT made yet — they'll be made automatically."],
    [['generate_image', "Couldn't create the image: the image engine returned no picture"], "Couldn't create the image: the image engine returned no picture"],
    // A drawing that made pictures, and other tools, show their result whole.
    [['generate_image', 'Created 1 image(s):\n📎 /w/a.png\nTell the user about it.'], 'Created 1 image(s):\n📎 /w/a.png\nTell the user about it.'],
    [['web_search', 'Tell the user this.'], 'Tell the user this.'],
    [['generate_image', undefined], ''],
  ]);
});

test('logLine: an old line\'s bare direction controls are left out, those in isolates kept', () => {
  table(F.logLine, [
    [['marketer agent failed: \u202eWrite the page (error: disk full)'], 'marketer agent failed: Write the page (error: disk full)'],
    [['\u202bA\u202c, \u202aB\u202dC'], 'A, BC'],
    // As the program writes them now: each control stays inside its own isolate.
    [['core agent failed: \u2068\u202eWrite\u2069 (\u2068disk \u202efull\u2069)'], 'core agent failed: \u2068\u202eWrite\u2069 (\u2068disk \u202efull\u2069)'],
    [['\u2067a\u2068\u202eb\u2069\u202ec\u2069\u202ed'], '\u2067a\u2068\u202eb\u2069\u202ec\u2069d'],
    // A stray pop closes nothing.
    [['\u2069\u202ex'], '\u2069x'],
    [[undefined], ''],
  ]);
});

test('tuneSummary describes the tuning of the running profile', () => {
  const engine = { profile: { name: 'Fast GPU' } };
  const tune = { best: { name: 'Fast GPU' }, prompt_tps: 812.6, gen_tps: 41.26, baseline_sec: 12, turn_sec: 8 };
  table(F.tuneSummary, [
    [[engine, null, true], 'Tuning for this PC…'],
    [[engine, null, false], 'Fast GPU (not tuned yet)'],
    [[{}, null, false], '— (not tuned yet)'],
    [[engine, { ...tune, best: { name: 'Standard' } }, false], 'Fast GPU'],
    [[engine, tune, false], 'Fast GPU · reads 813 tok/s, writes 41.3 tok/s · 1.5× faster than standard'],
    [[engine, { ...tune, baseline_sec: 10, turn_sec: 9.6 }, false],
      'Fast GPU · reads 813 tok/s, writes 41.3 tok/s · standard was already fastest'],
    [[engine, { ...tune, baseline_sec: 0 }, false], 'Fast GPU · reads 813 tok/s, writes 41.3 tok/s'],
  ]);
});

test('partialField reads a string member of JSON still being written', () => {
  table(F.partialField, [
    [['{"path":"a.lua","content":"x\\ny', 'content'], 'x\ny'],
    [['{"content": "tab\\there\\r\\n\\u00e9\\"q\\\\"}', 'content'], 'tab\there\né"q\\'],
    [['{"content":"cut\\', 'content'], 'cut'],
    [['{"content":"cut\\u00', 'content'], 'cut'],
    [['{"content":"b\\b f\\f x\\/"', 'content'], 'b\b f\f x/'],
    [['{"path":"a.lua"', 'content'], ''],
    [['{"new_text" :  "n"}', 'new_text'], 'n'],
    [['', 'content'], ''],
  ]);
});

test('argSummary picks the first telling argument', () => {
  const long = 'x'.repeat(130);
  table(F.argSummary, [
    [['{"path":"a.txt","idea":"shirts"}'], 'shirts'],
    [['{"command":"ls -la","path":"b"}'], 'b'],
    [['{"brand":{"name":"Moss"},"theme":"dark"}'], 'Moss · dark theme'],
    [['{"brand":{"name":"Moss"}}'], 'Moss'],
    [['{"project":"shop","name":"n"}'], 'shop'],
    [['{"a":"one","b":2,"c":true}'], 'one 2'],
    [['{"query":"' + long + '"}'], 'x'.repeat(120)],
    [['{"expression":42}'], '42'],
    [['not json'], ''],
    [['[1,2]'], ''],
  ]);
});

test('statsParts builds the statistics line', () => {
  table(F.statsParts, [
    [[{ tps: 41.6, tokens: 120, seconds: 2.94 }], ['42 tok/s', '120 tokens', '2.9 s']],
    [[{ tokens: 1 }], ['1 token']],
    [[{ brain: 'recipe' }], ['⚡ Instant · verified Roblox recipe']],
    [[{ brain: 'calc', seconds: 0 }], ['⚡ Instant · exact', '0.0 s']],
    [[{ brain: 'boost', brain_name: 'Tavrin VodOrad' }], ['Tavrin 🌳 VodOrad']],
    [[{ brain: 'boost', brain_name: 'Other' }], ['Tavrin ✦ Zedur']],
    [[{ recipe: true, tps: '12' }], ['✓ built on a verified recipe']],
    [[null], []],
  ]);
});

test('toolInfo names tool cards, MCP tools by server and tool', () => {
  table(F.toolInfo, [
    [['write_file', 'write_file'], { icon: '✏️', title: 'Writing' }],
    [['forget', 'forget'], { icon: '🧠', title: 'forget' }],
    [['files__list', 'files → list'], { icon: '🔌', title: 'files → list' }],
    [['files__list', ''], { icon: '🔌', title: 'files → list' }],
  ]);
});

test('threadWindow shows the newest 160 messages', () => {
  table(F.threadWindow, [
    [[500, false], { start: 340, hidden: 340 }],
    [[500, true], { start: 0, hidden: 0 }],
    [[160, false], { start: 0, hidden: 0 }],
    [[161, false], { start: 1, hidden: 1 }],
  ]);
});

test('planSteps reads the checklist of an update_plan call as the tool does', () => {
  const abc = { steps: [{ text: 'A', status: 'done' }, { text: 'B', status: 'active' }, { text: 'C', status: 'pending' }] };
  table(F.planSteps, [
    [[JSON.stringify(abc)], { steps: abc.steps, done: 1, total: 3 }],
    [[abc], { steps: abc.steps, done: 1, total: 3 }],
    [['{"steps":"1. A 2. B"}'], { steps: [], done: 0, total: 0 }],
    [['{"steps":[]}'], { steps: [], done: 0, total: 0 }],
    [['not json'], { steps: [], done: 0, total: 0 }],
    [['{"steps":[{"status":"done"},{"text":"B"}]}'], { steps: [{ text: '', status: 'done' }, { text: 'B', status: 'pending' }], done: 1, total: 2 }],
    [['{"steps":[{"text":"A","status":"weird"}]}'], { steps: [{ text: 'A', status: 'pending' }], done: 0, total: 1 }],
    [['{"steps":[{"text":"A"},"B"]}'], { steps: [], done: 0, total: 0 }],
    [['{"steps":[{"text":5}]}'], { steps: [], done: 0, total: 0 }],
    [[null], { steps: [], done: 0, total: 0 }],
    [['[1,2]'], { steps: [], done: 0, total: 0 }],
  ]);
  const many = F.planSteps({ steps: Array.from({ length: 10000 }, (_, i) => ({ text: 'step ' + i, status: i < 10 ? 'done' : 'pending' })) });
  assert.equal(many.total, 10000);
  assert.equal(many.done, 10);
});

test('boostChoice gives the boost really in force', () => {
  table(F.boostChoice, [
    [[{ cloud_boost: 'off' }, 'https://cloud'], 'off'],
    [[{ cloud_boost: 'always' }, ''], 'always'],
    [[{ cloud_boost: 'hard' }, 'https://cloud'], 'hard'],
    [[{ cloud_boost: '' }, 'https://cloud'], 'always'],
    [[{}, 'https://cloud'], 'always'],
    [[{ cloud_boost: '' }, ''], 'hard'],
    [[{}, undefined], 'hard'],
    [[{ cloud_boost: 'sometimes' }, 'https://cloud'], 'hard'],
    [[undefined, ''], 'hard'],
  ]);
});

test('zedurOffer asks only under a slow local reply with no cloud set up and no snooze', () => {
  const now = 1_000_000;
  const slow = { ttft: 12.5, seconds: 14 };
  table(F.zedurOffer, [
    [[slow, {}, now, 0, false], true],
    [[{ ttft: 2, seconds: 25.5 }, {}, now, 0, false], true],
    [[{ ttft: 12, seconds: 25 }, {}, now, 0, false], false], // not over either limit
    [[{ ...slow, brain: 'boost' }, {}, now, 0, false], false], // a cloud answer
    [[slow, { cloud_keys: { groq: 'saved' } }, now, 0, false], false],
    [[slow, { cloud_keys: { groq: '' } }, now, 0, false], true],
    [[slow, { cloud_boost: 'off' }, now, 0, false], false],
    [[slow, { cloud_boost: 'hard' }, now, 0, false], true],
    [[slow, {}, now, 0, true], false], // a card is already shown
    [[slow, {}, now, now + 1, false], false], // snoozed
    [[slow, {}, now, now - 1, false], true], // the snooze ran out
    [[undefined, undefined, now, 0, false], false],
  ]);
});

test('fmtTok switches to K, M and B at their thresholds', () => {
  table(F.fmtTok, [
    [[0], '0'],
    [[999.4], '999'],
    [[1000], '1.0K'],
    [[9949], '9.9K'],
    [[10000], '10K'],
    [[999499], '999K'],
    [[1e6], '1.0M'],
    [[2.46e8], '246.0M'],
    [[1e9], '1.0B'],
    [[undefined], '0'],
  ]);
});

test('brainUpText names the running upgrade only beside its target', () => {
  const up = (stage, extra) => ({ target: 'spark', stage, running: true, ...extra });
  table(F.brainUpText, [
    [[up('downloading', { pct: 42 }), 'spark'], 'Downloading in the background — 42%'],
    [[up('downloading', { pct: 0 }), 'spark'], 'Downloading in the background — 0%'],
    [[up('downloading'), 'spark'], 'Downloading in the background…'],
    [[up('switching'), 'spark'], 'Switching over now…'],
    [[up('waiting'), 'spark'], 'Downloaded — switches over at the next quiet moment'],
    [[up('failed'), 'spark'], 'Downloaded — switches over at the next quiet moment'],
    [[up('waiting'), 'mini'], ''],
    [[{ ...up('done'), running: false }, 'spark'], ''],
    [[null, 'spark'], ''],
  ]);
});

test('chatCtxOf prefers the chat\'s latest stats event, then its newest measured message', () => {
  const chat = {
    id: 'c1',
    messages: [
      { role: 'assistant', stats: { ctx_used: 100, n_ctx: 8192 } },
      { role: 'assistant', stats: { prompt: 300, cached: 20, tokens: 5 } },
      { role: 'user' },
    ],
  };
  table(F.chatCtxOf, [
    [[{ chat: 'c1', ctx_used: 900, n_ctx: 4096 }, chat, 32768], { used: 900, max: 4096 }],
    [[{ chat: 'other', ctx_used: 900, n_ctx: 4096 }, chat, 32768], { used: 325, max: 32768 }],
    [[null, { id: 'c2', messages: [{ role: 'assistant', stats: { tokens: 5 } }] }, 32768], null],
    [[null, null, 32768], null],
  ]);
  table(F.ctxPct, [
    [[{ used: 3000, max: 4000 }], 75],
    [[{ used: 9000, max: 4000 }], 100],
    [[{ used: 10, max: 0 }], 0],
  ]);
});

test('lineCount counts like wc -l, plus a last line without its newline', () => {
  table(F.lineCount, [
    [[''], 0],
    [['a'], 1],
    [['a\n'], 1],
    [['a\nb'], 2],
    [['a\nb\n'], 2],
    [['\n\n'], 2],
  ]);
});

test('countOf says 1 token and 2 tokens', () => {
  table(F.countOf, [
    [[1, 'token'], '1 token'],
    [[0, 'token'], '0 tokens'],
    [[2, 'token'], '2 tokens'],
  ]);
});

test('plainError words engine and stream faults plainly and keeps the detail', () => {
  table(F.plainError, [
    [['transfer closed with outstanding read data remaining'],
      { text: 'The brain stopped answering mid-reply.', detail: 'transfer closed with outstanding read data remaining' }],
    [['Failed to connect to 127.0.0.1 port 8080: Connection refused'],
      { text: "Tavrin couldn't reach its brain.", detail: 'Failed to connect to 127.0.0.1 port 8080: Connection refused' }],
    [['Operation timed out after 30000 milliseconds'],
      { text: 'The brain took too long to answer.', detail: 'Operation timed out after 30000 milliseconds' }],
    [['the request exceeds the available context size'],
      { text: "The conversation is too long for the brain's memory.", detail: 'the request exceeds the available context size' }],
    [['chat not found'], { text: 'chat not found', detail: '' }],
  ]);
});

test('safeLink keeps whole http and https addresses only', () => {
  table(F.safeLink, [
    [['https://console.example/keys'], 'https://console.example/keys'],
    [['http://x.test/p?q=1#a'], 'http://x.test/p?q=1#a'],
    [['HTTPS://X.TEST'], 'HTTPS://X.TEST'],
    [['  https://x.test/a \n'], 'https://x.test/a'],
    [['javascript:alert(1)'], ''],
    [[' JavaScript:alert(1)'], ''],
    [['data:text/html,hi'], ''],
    [['ftp://x.test/f'], ''],
    [['//evil.test/p'], ''],
    [['x.test/p'], ''],
    [['https://exa mple.test/'], ''],
    [['https://x.test/a b'], ''],
    [['https://x.test/a\tb'], ''],
    [['https://'], ''],
    [['http://[::1/'], ''],
    [['https://x.test:99999/'], ''],
    [[''], ''],
    [[undefined], ''],
    [[null], ''],
    [[7], ''],
  ]);
});

test('codeName names a code block for its language as people write it', () => {
  table(F.codeName, [
    [['lua'], 'Lua code'],
    [['python'], 'Python code'],
    [['py'], 'Python code'],
    [['js'], 'JavaScript code'],
    [['TypeScript'], 'TypeScript code'],
    [['cpp'], 'C++ code'],
    [['html'], 'HTML code'],
    [['sh'], 'Shell code'],
    [['gdscript'], 'Gdscript code'],
    [[' rust '], 'Rust code'],
    [['text'], 'Code'],
    [[''], 'Code'],
    [[undefined], 'Code'],
    [['constructor'], 'Constructor code'],
  ]);
});
