// The page's voice in headless Chromium against the real program: installing the voice from a
// loopback release, the Voice tab, talking through Chromium's fake microphone (an espeak-ng
// recording) to the fake recogniser, and answers of the scripted model read aloud through the
// fake speech tool. One program and one browser for the whole file; the tests run in order.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');
const H = require('./harness');
const P = require('./voice-peers');

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-voice-ui-'));
const micWav = P.speechWav(path.join(tmp, 'mic.wav'), 'please read three sentences');
const browser = H.useBrowser({ args: P.micArgs(micWav) });
const gate = path.join(tmp, 'go-on');
const voiceLog = path.join(tmp, 'voice.log');

const SCRIPT = {
  replies: [
    { match: { user_contains: 'three sentences' }, frames: [
      { content: 'First, the sky is clear today. ' },
      { content: 'Second, the sea is calm and blue. ', delay_ms: 150 },
      { content: 'Third, we can sail at noon.', delay_ms: 150 },
      { finish: 'stop' }] },
    { match: { user_contains: 'long story' }, frames: [
      { content: 'The story starts on a quiet morning by the sea. ' },
      { content: 'A small boat waited at the end of the old pier. ', delay_ms: 100 },
      { content: 'Nobody knew who had left it there. ', after_file: gate },
      { content: 'The end.' },
      { finish: 'stop' }] },
    { match: { user_contains: 'hands free' }, frames: [{ content: 'Sure, I am listening. ' }, { finish: 'stop' }] },
    { match: { user_contains: 'broken piece' }, frames: [
      { content: 'Start is fine. ' },
      { content: 'FAILNOW is here. ', delay_ms: 100 },
      { content: 'Then code:\n```lua\nprint("x. y. z")\n', delay_ms: 100 },
      { finish: 'stop' }] },
  ],
};

let page;
let home;
let bin;
let release;
let stopAll = async () => {};
const tts = []; // texts of POST /api/tts in the order the page sent them
const saved = []; // bodies of POST /api/settings the program answered

test.before(async () => {
  const fake = await H.startFakeEngine(SCRIPT);
  release = await P.startMoonRelease();
  stopAll = async () => {
    await fake.stop();
    await release.stop();
  };
  // The browser's own hook runs beside this one.
  await H.waitUntil(() => browser.context, 60000);
  home = H.makeHome({ setup_done: true, think_mode: 'fast' });
  // The engine and Kokoro folders are there already; Moonshine comes from the release.
  bin = P.layVoice(path.join(home, 'voice'), { moonshine: false });
  const env = { TAVRIN_ENGINE_URL: fake.url, TAVRIN_GITHUB_DL_BASE: release.url, TAVRIN_FAKE_VOICE_LOG: voiceLog, TAVRIN_VOICE_DIR: '' };
  const server = await H.startTavrin(home, { env });
  page = await browser.context.newPage();
  const check = H.watchPage(page, server.url);
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/api/tts')) tts.push(JSON.parse(r.postData()).text);
  });
  // A settings change is noted once answered: only then has the program applied it.
  page.on('requestfinished', (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/api/settings')) saved.push(JSON.parse(r.postData()));
  });
  await page.addInitScript(P.AUDIO_WATCH);
  await page.goto(server.url);
  await H.waitForScreen(page);
  stopAll = async () => {
    await page.close();
    await server.stop();
    await fake.stop();
    await release.stop();
    fs.rmSync(home, { recursive: true, force: true });
    fs.rmSync(tmp, { recursive: true, force: true });
    check();
  };
});

test.after(() => stopAll());

async function toastSaying(pattern) {
  await page.waitForFunction((src) => {
    const el = document.querySelector('#toast.show');
    return el && new RegExp(src).test(el.textContent);
  }, pattern.source, { timeout: 15000 });
  return page.textContent('#toast');
}

// Both themes of the current view.
async function shots(name) {
  await page.waitForFunction(() => !document.querySelector('#toast.show'), null, { timeout: 10000 });
  for (const theme of ['dark', 'light']) {
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    await H.screenshot(page, name + '-' + theme);
  }
  await page.evaluate(() => (document.documentElement.dataset.theme = 'dark'));
}

const plays = () => page.evaluate(() => window.__plays.length);
// The speech answers the page got: {text, status, size}.
const ttsDone = () => page.evaluate(() => window.__tts);

async function sendTyped(text) {
  await page.fill('#msg', text);
  await page.press('#msg', 'Enter');
}

async function turnOver() {
  await page.waitForFunction(() => !document.querySelector('.msg.assistant.live') && document.querySelector('#send').title === 'Send', null, { timeout: 30000 });
}

test('without the voice the microphone opens the Voice tab; the install shows its progress and ends ready', async () => {
  assert.deepEqual(await page.$$eval('.composer-row button', (els) => els.slice(0, 4).map((b) => [b.id, b.textContent, b.title])), [
    ['attach', '+', 'Attach image (needs vision)'],
    ['micbtn', '🎙', 'Talk (click, speak, click again)'],
    ['callbtn', '🎧', 'Voice conversation — hands-free'],
    ['spkbtn', '🔊', 'Read replies aloud'],
  ]);
  assert.equal(await page.getAttribute('#spkbtn', 'aria-pressed'), 'false');

  await page.click('#micbtn');
  assert.equal(await toastSaying(/opening Settings/), "Voice isn't installed yet — opening Settings");
  await page.waitForSelector('.set-tab.active[data-tab="voice"]');
  await page.waitForSelector('.voice-install');
  assert.equal(await page.textContent('.set-voice h2'), 'Voice');
  assert.match(await page.textContent('.set-voice .set-intro'), /^Talk to Tavrin and hear her answer — all on this PC\. Ears: Moonshine/);
  assert.equal(await page.textContent('.set-voice .set-facts dd'), 'Not installed (about 700 MB)');
  assert.equal(await page.textContent('.voice-install'), 'Install voice (≈700 MB)');
  assert.equal(await page.evaluate(() => window.__audios.length), 0);

  // A release that is not there: the failure shows, and the button offers the install again.
  release.missing = true;
  await page.click('.voice-install');
  await page.waitForSelector('.voice-error', { timeout: 30000 });
  assert.match(await page.textContent('.voice-error'), /404/);
  assert.equal(await page.textContent('.set-voice .set-facts dd'), 'Not installed (about 700 MB)');
  await page.waitForSelector('.voice-install');
  release.missing = false;

  // The release holds the archive part way: the tab shows the download.
  await page.click('.voice-install');
  await page.waitForFunction(() => / of /.test((document.querySelector('.voice-progress') || {}).textContent || ''), null, { timeout: 20000 });
  assert.equal(await page.textContent('.set-voice .set-facts dd'), 'Installing…');
  const line = await page.$$eval('.voice-progress .pg-line span', (els) => els.map((e) => e.textContent));
  assert.equal(line[0], 'speech recognition (Moonshine)');
  assert.match(line[1], /^\d+ (KB|MB) of 3 MB$/);
  assert.match(await page.getAttribute('.voice-progress .bar-fill', 'style'), /width:\d+\.\d%/);
  assert.equal(await page.locator('.voice-install').count(), 0);
  await shots('voice-installing');

  await page.keyboard.press('Escape');
  await page.click('#micbtn');
  assert.equal(await toastSaying(/still installing/), 'Voice is still installing…');
  assert.equal(await page.locator('#settings').count(), 0);
  assert.equal(await page.textContent('#micbtn'), '🎙');

  await page.evaluate(() => openSettings('voice'));
  release.release();
  // The "voice" events redraw the tab once the install is over.
  await page.waitForFunction(() => (document.querySelector('.set-voice .set-facts dd') || {}).textContent === 'Ready', null, { timeout: 30000 });
  assert.ok(fs.existsSync(path.join(home, 'voice', 'installed.json')));
  const options = await page.$$eval('.set-voice select option', (els) => els.map((o) => [o.value, o.textContent]));
  assert.equal(options.length, 10);
  assert.deepEqual(options[0], ['3', 'af_heart — Warm, natural (American, female) — recommended']);
  assert.equal(await page.inputValue('.set-voice select'), '3');
  assert.deepEqual(await page.$$eval('.set-voice .set-title', (els) => els.map((e) => e.textContent)), ["Tavrin's voice", 'Read replies aloud']);
  assert.equal(await page.textContent('.voice-hint'), '🎙 click to talk, click again to send. 🎧 starts a hands-free conversation: speak, pause, and she answers out loud, then listens again.');
  await shots('voice-ready');

  // A chosen speaker is saved and speaks the preview.
  await page.selectOption('.set-voice select', '16');
  await H.waitUntil(() => saved.some((b) => b.voice === 16));
  await page.click('.voice-preview');
  await H.waitUntil(() => plays().then((n) => n === 1), 20000);
  assert.deepEqual(tts, ["Hi! I'm Tavrin. I run entirely on your PC, and I'm ready when you are."]);
  const speakRuns = fs.readFileSync(voiceLog, 'utf8').trim().split('\n').map((l) => JSON.parse(l)).filter((r) => r.tool === 'tts');
  assert.ok(speakRuns.at(-1).argv.includes('--sid=16'), speakRuns.at(-1).argv.join(' '));

  // The tab's switch turns reading aloud on, and the composer's button with it.
  await page.click('.set-voice .switch');
  await H.waitUntil(() => saved.some((b) => b.speak_replies === true));
  await page.waitForSelector('#spkbtn[aria-pressed="true"]');
  await page.keyboard.press('Escape');
});

// The RIFF header fields of a WAV file.
function wavHeader(buf) {
  return {
    riff: buf.toString('latin1', 0, 4), wave: buf.toString('latin1', 8, 12), format: buf.readUInt16LE(20),
    channels: buf.readUInt16LE(22), rate: buf.readUInt32LE(24), byteRate: buf.readUInt32LE(28), bits: buf.readUInt16LE(34),
    dataSize: buf.readUInt32LE(40), riffSize: buf.readUInt32LE(4),
  };
}

// Starts keeping every text the voice state line shows, in order.
function watchStates() {
  return page.evaluate(() => {
    window.__states = [];
    const note = () => {
      const el = document.querySelector('#voicestate');
      const text = el ? el.textContent : null;
      if (window.__states[window.__states.length - 1] !== text) window.__states.push(text);
    };
    if (window.__stateWatch) window.__stateWatch.disconnect();
    window.__stateWatch = new MutationObserver(note);
    window.__stateWatch.observe(document.body, { subtree: true, childList: true, characterData: true });
    note();
  });
}

// Whether `want` appear in order among the texts kept since watchStates.
async function statesInOrder(want) {
  const seen = await page.evaluate(() => window.__states);
  let at = 0;
  for (const s of seen) if (s === want[at]) at++;
  return at === want.length ? true : JSON.stringify(seen);
}

test('talking: the recording reaches the recogniser as a 16 kHz WAV, its text is sent, and the answer is read in order', async () => {
  P.setTranscript(bin, 'please read three sentences');
  const before = { tts: tts.length, plays: await plays() };
  await watchStates();
  await page.evaluate(() => (document.documentElement.dataset.theme = 'light'));
  await page.click('#micbtn');
  await page.waitForSelector('#micbtn.rec');
  assert.equal(await page.textContent('#micbtn'), '■');
  // The state beside the buttons, told to screen readers.
  assert.equal(await page.textContent('#voicestate'), 'Recording…');
  assert.equal(await page.getAttribute('#voicestate', 'role'), 'status');
  await H.screenshot(page, 'voice-recording');
  await page.evaluate(() => (document.documentElement.dataset.theme = 'dark'));
  // Two seconds of speech into the fake microphone.
  await page.waitForTimeout(2000);
  await page.click('#micbtn');
  await page.waitForFunction(() => [...document.querySelectorAll('.msg.user .bubble')].some((b) => b.textContent === 'please read three sentences'), null, { timeout: 20000 });
  assert.equal(await page.textContent('#micbtn'), '🎙');
  assert.equal(await page.inputValue('#msg'), '');

  const wav = fs.readFileSync(path.join(bin, 'asr-input.wav'));
  const head = wavHeader(wav);
  assert.deepEqual({ ...head, dataSize: undefined, riffSize: undefined },
    { riff: 'RIFF', wave: 'WAVE', format: 1, channels: 1, rate: 16000, byteRate: 32000, bits: 16, dataSize: undefined, riffSize: undefined });
  assert.equal(head.dataSize, wav.length - 44);
  assert.equal(head.riffSize, wav.length - 8);
  // About two seconds, and not silence: the fake microphone's speech came through.
  assert.ok(head.dataSize > 32000 && head.dataSize < 6 * 32000, 'data size ' + head.dataSize);
  let loudest = 0;
  for (let at = 44; at < wav.length; at += 2) loudest = Math.max(loudest, Math.abs(wav.readInt16LE(at)));
  assert.ok(loudest > 1000, 'loudest sample ' + loudest);

  // One speech request per piece, in order, and the pieces played in that order.
  const pieces = ['First, the sky is clear today. ', 'Second, the sea is calm and blue. ', 'Third, we can sail at noon.'];
  await H.waitUntil(() => plays().then((n) => n === before.plays + 3), 30000);
  assert.deepEqual(tts.slice(before.tts), pieces);
  const order = await page.evaluate((from) => window.__plays.slice(from).map((p) => window.__audios[p.n].__size), before.plays);
  const done = await ttsDone();
  const sizes = pieces.map((text) => done.find((d) => d.text === text).size);
  assert.deepEqual(order, sizes);
  await turnOver();
  await page.waitForFunction(() => document.querySelector('#voicestate').textContent === '');
  assert.equal(await statesInOrder(['', 'Recording…', 'Transcribing…', 'Speaking…', '']), true);
});

test('switching reading aloud off mid-answer stops the audio at once and drops the queue', async () => {
  const before = { tts: tts.length, plays: await plays() };
  await sendTyped('tell me a long story');
  await H.waitUntil(() => plays().then((n) => n === before.plays + 1), 30000);
  await H.waitUntil(async () => tts.length === before.tts + 2);
  const now = await page.evaluate(() => {
    const audio = window.__audios[window.__audios.length - 1];
    const wasPlaying = !audio.paused;
    document.querySelector('#spkbtn').click();
    return { wasPlaying, paused: audio.paused, pressed: document.querySelector('#spkbtn').getAttribute('aria-pressed') };
  });
  assert.deepEqual(now, { wasPlaying: true, paused: true, pressed: 'false' });
  await H.waitUntil(() => saved.some((b) => b.speak_replies === false));
  fs.writeFileSync(gate, '');
  await turnOver();
  // Every speech request made has its answer; nothing more was asked for or played.
  await H.waitUntil(async () => (await ttsDone()).length === tts.length);
  assert.equal(tts.length, before.tts + 2);
  assert.equal(await plays(), before.plays + 1);
});

test('a piece whose speech fails is skipped, and an answer ending in an open code block reads only its prose', async () => {
  await page.click('#spkbtn');
  await page.waitForSelector('#spkbtn[aria-pressed="true"]');
  await H.waitUntil(() => saved.at(-1).speak_replies === true);
  const before = { tts: tts.length, plays: await plays() };
  await sendTyped('a broken piece please');
  await turnOver();
  await H.waitUntil(() => plays().then((n) => n === before.plays + 2), 30000);
  assert.deepEqual(tts.slice(before.tts), ['Start is fine. ', 'FAILNOW is here. ', 'Then code:\n']);
  const done = await ttsDone();
  assert.deepEqual(done.filter((d) => d.text === 'FAILNOW is here. ').map((d) => d.status), [400]);
  const order = await page.evaluate((from) => window.__plays.slice(from).map((p) => window.__audios[p.n].__size), before.plays);
  assert.deepEqual(order, ['Start is fine. ', 'Then code:\n'].map((text) => done.find((d) => d.text === text).size));
});

test('a refused microphone, a recognition error and an empty transcript each say so', async () => {
  // Refused: the browser's own refusal of the capture.
  await page.evaluate(() => {
    window.__getUserMedia = navigator.mediaDevices.getUserMedia;
    navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('Permission denied', 'NotAllowedError'));
  });
  await page.click('#micbtn');
  assert.equal(await toastSaying(/^Microphone blocked/), 'Microphone blocked: Permission denied');
  assert.equal(await page.textContent('#micbtn'), '🎙');
  // The first refusal's toast is still up: it goes first, so the one matched is the call's own.
  await page.evaluate(() => document.querySelector('#toast').classList.remove('show'));
  await page.click('#callbtn');
  await toastSaying(/^Microphone blocked/);
  assert.equal(await page.getAttribute('#callbtn', 'class'), 'icon-btn voice-btn');
  await page.evaluate(() => (navigator.mediaDevices.getUserMedia = window.__getUserMedia));

  const talk = async () => {
    await page.click('#micbtn');
    await page.waitForSelector('#micbtn.rec');
    await page.click('#micbtn');
  };
  fs.writeFileSync(path.join(bin, 'asr-fail'), '');
  await talk();
  assert.match(await toastSaying(/^speech recognition failed/), /^speech recognition failed: /);
  fs.rmSync(path.join(bin, 'asr-fail'));

  const sent = await page.locator('.msg.user').count();
  P.setTranscript(bin, '');
  await talk();
  assert.equal(await toastSaying(/catch/), "Didn't catch that");
  assert.equal(await page.textContent('#micbtn'), '🎙');
  assert.equal(await page.locator('.msg.user').count(), sent);

  // A hostile transcript goes into the box and the thread as text.
  P.setTranscript(bin, '<img src=x onerror=window.pwned=1>');
  await talk();
  await page.waitForFunction(() => [...document.querySelectorAll('.msg.user .bubble')].some((b) => b.textContent === '<img src=x onerror=window.pwned=1>'), null, { timeout: 20000 });
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  await turnOver();
});

// The recogniser's runs so far (the fakes' log).
function recognitions() {
  return fs.readFileSync(voiceLog, 'utf8').trim().split('\n').filter((l) => JSON.parse(l).tool === 'asr').length;
}

test('a hands-free conversation sends what was said after a pause, reads the answer, and listens again', async () => {
  if ((await page.getAttribute('#spkbtn', 'aria-pressed')) === 'true') await page.click('#spkbtn');
  await page.waitForSelector('#spkbtn[aria-pressed="false"]');
  P.setTranscript(bin, 'hands free please');
  const before = { tts: tts.length, asr: recognitions(), users: await page.locator('.msg.user').count() };

  await watchStates();
  // What the screen reader is told: not the answer the voice reads.
  await page.evaluate(() => {
    window.__said = [];
    const region = document.querySelector('#say-polite');
    new MutationObserver(() => region.textContent && window.__said.push(region.textContent)).observe(region, { childList: true, characterData: true, subtree: true });
  });
  await page.click('#callbtn');
  assert.equal(await toastSaying(/conversation/), 'Voice conversation on — just talk');
  await page.waitForSelector('#callbtn.rec');
  await page.waitForSelector('#micbtn.rec');
  await H.screenshot(page, 'voice-conversation');
  // The fake microphone's speech, then its quiet: the detector ends the recording and sends it.
  await page.waitForFunction(() => [...document.querySelectorAll('.msg.user .bubble')].some((b) => b.textContent === 'hands free please'), null, { timeout: 30000 });
  P.setTranscript(bin, '');
  // Read aloud although reading is off: it was a spoken message.
  await H.waitUntil(async () => tts.slice(before.tts).includes('Sure, I am listening. '), 20000);
  // It listens again; an empty transcript only starts another recording.
  await H.waitUntil(async () => recognitions() >= before.asr + 2, 30000);
  await page.waitForSelector('#micbtn.rec', { timeout: 15000 });
  assert.equal(await page.locator('.msg.user').count(), before.users + 1);

  // The fake microphone plays its speech in a loop, and the call listens again while the answer
  // is read: on a busy machine the next round of speech can come while the answer plays, and then
  // the line says Recording… rather than Speaking… (push to talk shows Speaking… above).
  assert.equal(await statesInOrder(['Listening…', 'Recording…', 'Transcribing…', 'Listening…']), true);
  await page.click('#callbtn');
  assert.equal(await page.textContent('#voicestate'), '');
  assert.equal(await page.getAttribute('#callbtn', 'class'), 'icon-btn voice-btn');
  assert.equal(await page.textContent('#micbtn'), '🎙');
  assert.equal(await page.evaluate(() => window.__audios.every((a) => a.paused)), true);
  await turnOver();
  assert.deepEqual(await page.evaluate(() => window.__said.filter((t) => t.startsWith('Tavrin answered'))), []);
});
