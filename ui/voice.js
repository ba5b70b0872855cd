// Tavrin voice: talking to the assistant through the microphone (one utterance, or a hands-free
// conversation), reading answers aloud piece by piece while they stream in, the composer's three
// voice buttons and the Settings "Voice" tab. Texts from the server or the model go in as text.
// The pure parts below (TavrinVoice: the recording's WAV, the cutting of answers into spoken
// pieces, the tab's texts) are also loaded by the Node tests.
(function (root) {
  'use strict';

  const WAV_RATE = 16000;

  // `samples` (numbers in -1..1) at `rate` Hz as 16 kHz samples: for each output sample the input
  // sample at the integer part of i × rate / 16000, without filtering.
  function resample(samples, rate) {
    rate = Math.round(Number(rate)) || WAV_RATE;
    const n = Math.floor((samples.length * WAV_RATE) / rate);
    const out = new Float32Array(n);
    for (let i = 0; i < n; i++) out[i] = samples[Math.floor((i * rate) / WAV_RATE)];
    return out;
  }

  // The captured blocks (arrays of samples at `rate` Hz) as the bytes of a 16 kHz mono 16-bit
  // PCM WAV file.
  function wavBytes(blocks, rate) {
    let length = 0;
    for (const b of blocks) length += b.length;
    const joined = new Float32Array(length);
    let at = 0;
    for (const b of blocks) {
      joined.set(b, at);
      at += b.length;
    }
    const samples = resample(joined, rate);
    const dataSize = samples.length * 2;
    const buf = new ArrayBuffer(44 + dataSize);
    const v = new DataView(buf);
    const text = (off, s) => {
      for (let i = 0; i < s.length; i++) v.setUint8(off + i, s.charCodeAt(i));
    };
    text(0, 'RIFF');
    v.setUint32(4, 36 + dataSize, true);
    text(8, 'WAVE');
    text(12, 'fmt ');
    v.setUint32(16, 16, true);
    v.setUint16(20, 1, true);
    v.setUint16(22, 1, true);
    v.setUint32(24, WAV_RATE, true);
    v.setUint32(28, WAV_RATE * 2, true);
    v.setUint16(32, 2, true);
    v.setUint16(34, 16, true);
    text(36, 'data');
    v.setUint32(40, dataSize, true);
    for (let i = 0; i < samples.length; i++) {
      const s = Math.max(-1, Math.min(1, samples[i] || 0));
      v.setInt16(44 + i * 2, Math.trunc(s < 0 ? s * 32768 : s * 32767), true);
    }
    return new Uint8Array(buf);
  }

  // A block's loudness: the square root of the mean of its squared samples.
  function rms(block) {
    if (!block.length) return 0;
    let sum = 0;
    for (let i = 0; i < block.length; i++) sum += block[i] * block[i];
    return Math.sqrt(sum / block.length);
  }

  const QUIET = 0.025;
  const QUIET_WHILE_PLAYING = 0.07;
  const END_AFTER_QUIET_MS = 1100;
  const GIVE_UP_MS = 15000;

  // The voice detector's verdict on one block of an automatic recording. `st` carries
  // {spoke, quietSince, began} between blocks (times in ms); the answer is 'interrupt' (the user
  // talks over a playing answer), 'send', 'discard' or ''.
  function detect(st, level, playing, now) {
    const threshold = playing ? QUIET_WHILE_PLAYING : QUIET;
    let verdict = '';
    if (level > threshold) {
      if (!st.spoke && playing) verdict = 'interrupt';
      st.spoke = true;
      st.quietSince = 0;
    } else if (st.spoke) {
      if (!st.quietSince) st.quietSince = now;
      if (now - st.quietSince > END_AFTER_QUIET_MS) return 'send';
    }
    if (!st.spoke && now - st.began > GIVE_UP_MS) return 'discard';
    return verdict;
  }

  const FENCE = '```';
  const CODE_SAID = ' (code in chat) ';
  const SPOKEN_AT = 160;

  // The part of an answer that is read aloud: its prose, each code block said as "(code in
  // chat)". While a block is still open (and more is to come) only the prose before the last
  // piece counts, so nothing new is read until the block closes.
  function speakableText(content, final) {
    const parts = String(content || '').split(FENCE);
    const prose = parts.filter((_, i) => i % 2 === 0);
    if (parts.length % 2 === 0 && !final) return prose.slice(0, -1).join(' ');
    return prose.join(CODE_SAID);
  }

  // The next piece of an answer to read, given how many characters of its speakable text are
  // already queued: {text, spoken} (spoken: the new count), or null when nothing is ready. Before
  // the end it cuts after the first sentence end more than 160 characters in, else after the last
  // one, and waits without one.
  function nextPiece(content, spoken, final) {
    const rest = speakableText(content, final).slice(spoken || 0);
    let cut = rest.length;
    if (!final) {
      const ends = /[.!?]["')\]]?\s/g;
      let last = -1;
      let m;
      cut = -1;
      while ((m = ends.exec(rest))) {
        const after = m.index + m[0].length;
        last = after;
        if (after - 1 > SPOKEN_AT) {
          cut = after;
          break;
        }
      }
      if (cut < 0) cut = last;
      if (cut < 0) return null;
    }
    const text = rest.slice(0, cut);
    if (!text.trim()) return null;
    return { text, spoken: (spoken || 0) + text.length };
  }

  const INTRO = 'Talk to Tavrin and hear her answer — all on this PC. Ears: Moonshine speech recognition. Voice: Kokoro, a natural-sounding neural voice (24 kHz).';
  const HINT = '🎙 click to talk, click again to send. 🎧 starts a hands-free conversation: speak, pause, and she answers out loud, then listens again.';
  const PREVIEW = "Hi! I'm Tavrin. I run entirely on your PC, and I'm ready when you are.";

  function statusText(st) {
    st = st || {};
    if (st.installed) return 'Ready';
    if (st.installing) return 'Installing…';
    return 'Not installed (about 700 MB)';
  }

  // The install's progress line and bar: {item, amounts, width}. `fmtBytes` is the page's byte
  // formatting.
  function installProgress(p, fmtBytes) {
    p = p || {};
    const done = Number(p.done) || 0;
    const total = Number(p.total) || 0;
    return {
      item: String(p.item || ''),
      amounts: total > 0 ? fmtBytes(done) + ' of ' + fmtBytes(total) : '',
      width: (total > 0 ? (100 * done) / total : 0).toFixed(1) + '%',
    };
  }

  // The speaker picker's options, [id, label], from the status's `voices`.
  function voiceOptions(voices) {
    return (Array.isArray(voices) ? voices : [])
      .filter((v) => v && typeof v === 'object')
      .map((v) => [Number(v.id) || 0, String(v.name || '') + ' — ' + String(v.desc || '')]);
  }

  const api = {
    resample,
    wavBytes,
    rms,
    detect,
    speakableText,
    nextPiece,
    statusText,
    installProgress,
    voiceOptions,
    INTRO,
    HINT,
    PREVIEW,
  };
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
  else root.TavrinVoice = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);

// The page part; uses the shell's helpers (h, $, S, api, toast, settings, saveSettings, row, sw),
// the chat's (send, grow, updateSend) and the Settings window's (openSettings, saveSetting,
// settingSelect, setFacts, setHeading, setIntro, asyncBox, renderSettingsPane) at call time.

const Voice = (() => {
  const X = () => window.TavrinVoice;
  const V = {
    rec: null, // {stream, ctx, source, node, blocks, rate, auto, vad}
    starting: false,
    call: false,
    queue: [], // {text, wav: Promise of a Blob or null}
    playing: false,
    audio: null,
    speakNext: false,
    round: 0, // raised by every stop of playback: a loop of an earlier round ends
    busy: false, // a recording is being transcribed
  };

  function errText(e) {
    return (e && e.message) || String(e);
  }

  // ---- Buttons

  function buttons() {
    const on = !!settings().speak_replies;
    return [
      h('button', { type: 'button', class: 'icon-btn voice-btn' + (V.rec ? ' rec' : ''), id: 'micbtn', title: 'Talk (click, speak, click again)', 'aria-label': 'Talk', onclick: toggleMic }, V.rec ? '■' : '🎙'),
      h('button', { type: 'button', class: 'icon-btn voice-btn' + (V.call ? ' rec' : ''), id: 'callbtn', title: 'Voice conversation — hands-free', 'aria-label': 'Voice conversation', onclick: toggleCall }, '🎧'),
      h('button', { type: 'button', class: 'icon-btn voice-btn', id: 'spkbtn', title: 'Read replies aloud', 'aria-label': 'Read replies aloud', 'aria-pressed': on ? 'true' : 'false', onclick: toggleSpeak }, '🔊'),
      h('span', { class: 'voice-state', id: 'voicestate', role: 'status' }, stateText()),
    ];
  }

  // What the voice is doing, in a few words ('' when idle).
  function stateText() {
    if (V.rec && (!V.rec.auto || V.rec.vad.spoke)) return 'Recording…';
    if (V.busy) return 'Transcribing…';
    if (V.playing) return 'Speaking…';
    if (V.rec) return 'Listening…';
    if (V.call) return 'Conversation on';
    return '';
  }

  function showState() {
    const el = $('#voicestate');
    const text = stateText();
    if (el && el.textContent !== text) el.textContent = text;
  }

  // 'idle', 'rec' or 'busy' (transcribing).
  function micButton(state) {
    const b = $('#micbtn');
    if (!b) return;
    b.classList.toggle('rec', state === 'rec');
    b.textContent = state === 'rec' ? '■' : state === 'busy' ? '…' : '🎙';
    showState();
  }

  function callButton() {
    const b = $('#callbtn');
    if (b) b.classList.toggle('rec', V.call);
    showState();
  }

  function speakButton(on) {
    const b = $('#spkbtn');
    if (b) b.setAttribute('aria-pressed', on ? 'true' : 'false');
  }

  // ---- Recording

  // True when the voice is installed; otherwise says why and, when no install runs, opens the
  // Voice tab.
  async function ready() {
    let st;
    try {
      st = await api('/api/voice');
    } catch (e) {
      toast(errText(e));
      return false;
    }
    if (st && st.installed) return true;
    if (st && st.installing) {
      toast('Voice is still installing…');
    } else {
      toast("Voice isn't installed yet — opening Settings");
      openSettings('voice');
    }
    return false;
  }

  async function start(auto) {
    if (V.rec || V.starting) return;
    V.starting = true;
    let stream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true, channelCount: 1 } });
    } finally {
      V.starting = false;
    }
    const ctx = new AudioContext();
    if (ctx.state === 'suspended') ctx.resume().catch(() => {});
    const source = ctx.createMediaStreamSource(stream);
    const node = ctx.createScriptProcessor(4096, 1, 1);
    const rec = { stream, ctx, source, node, blocks: [], rate: ctx.sampleRate, auto, vad: { spoke: false, quietSince: 0, began: performance.now() } };
    node.onaudioprocess = (e) => {
      if (V.rec !== rec) return;
      const block = new Float32Array(e.inputBuffer.getChannelData(0));
      rec.blocks.push(block);
      if (!auto) return;
      const spoke = rec.vad.spoke;
      const verdict = X().detect(rec.vad, X().rms(block), V.playing, performance.now());
      if (rec.vad.spoke !== spoke) showState();
      if (verdict === 'interrupt') stopPlayback();
      else if (verdict === 'send') stop(false);
      else if (verdict === 'discard') stop(true);
    };
    source.connect(node);
    node.connect(ctx.destination);
    V.rec = rec;
    micButton('rec');
  }

  // Ends the recording; unless `discard`, sends it for recognition and sends its text.
  async function stop(discard) {
    const rec = V.rec;
    if (!rec) return;
    V.rec = null;
    rec.node.onaudioprocess = null;
    try {
      rec.node.disconnect();
      rec.source.disconnect();
    } catch (e) {
      // Already apart.
    }
    rec.stream.getTracks().forEach((t) => t.stop());
    rec.ctx.close().catch(() => {});
    micButton('idle');
    if (discard) {
      if (V.call) setTimeout(listen, 300);
      return;
    }
    const wav = X().wavBytes(rec.blocks, rec.rate);
    V.busy = true;
    micButton('busy');
    let data;
    try {
      const res = await fetch('/api/stt', { method: 'POST', headers: { 'Content-Type': 'audio/wav' }, body: wav });
      data = await res.json();
    } catch (e) {
      V.busy = false;
      if (!V.rec) micButton('idle');
      toast(errText(e));
      return;
    }
    V.busy = false;
    // A recording started meanwhile keeps its look.
    if (!V.rec) micButton('idle');
    data = data && typeof data === 'object' ? data : {};
    if (data.error) {
      toast(String(data.error));
      return;
    }
    const text = typeof data.text === 'string' ? data.text : '';
    if (!text) {
      if (V.call) listen();
      else toast("Didn't catch that");
      return;
    }
    const box = $('#msg');
    if (box) {
      box.value = box.value ? box.value + ' ' + text : text;
      grow(box);
      updateSend();
    }
    if (V.call) V.speakNext = true;
    send({});
    if (V.call) setTimeout(listen, 300);
  }

  async function toggleMic() {
    if (V.rec) {
      stop(false);
      return;
    }
    if (!(await ready())) return;
    stopPlayback();
    try {
      await start(false);
    } catch (e) {
      toast('Microphone blocked: ' + errText(e));
    }
  }

  async function listen() {
    if (!V.call || V.rec || V.starting) return;
    try {
      await start(true);
    } catch (e) {
      toast('Microphone blocked: ' + errText(e));
      V.call = false;
      callButton();
    }
  }

  async function toggleCall() {
    if (V.call) {
      V.call = false;
      callButton();
      stop(true);
      stopPlayback();
      return;
    }
    if (!(await ready())) return;
    V.call = true;
    callButton();
    toast('Voice conversation on — just talk');
    listen();
  }

  // ---- Reading aloud

  // Sets reading aloud on or off in the page's copy and saves it; a refused save puts both back.
  async function setSpeak(on) {
    const st = settings();
    const before = !!st.speak_replies;
    st.speak_replies = on;
    speakButton(on);
    if (!on) stopPlayback();
    try {
      await saveSettings({ speak_replies: on });
      return true;
    } catch (e) {
      settings().speak_replies = before;
      speakButton(before);
      toast(errText(e));
      return false;
    }
  }

  function toggleSpeak() {
    return setSpeak(!settings().speak_replies);
  }

  // `msg` is an assistant message being shown ({content, spoken}); `final` once its stream ended.
  function feed(msg, final) {
    if (!msg || !(V.call || V.speakNext || settings().speak_replies)) return;
    const piece = X().nextPiece(msg.content, msg.spoken || 0, !!final);
    if (!piece) return;
    msg.spoken = piece.spoken;
    enqueue(piece.text);
  }

  // Asks for the speech at once, so later pieces are made while earlier ones play.
  function enqueue(text) {
    const wav = fetch('/api/tts', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ text }) })
      .then((res) => (res.ok ? res.blob() : null))
      .catch(() => null);
    V.queue.push({ text, wav });
    if (!V.playing) {
      V.playing = true;
      showState();
      playNext(V.round);
    }
  }

  async function playNext(round) {
    if (round !== V.round) return;
    const item = V.queue.shift();
    if (!item) {
      V.playing = false;
      showState();
      if (V.call && !S.streaming) setTimeout(listen, 350);
      return;
    }
    const blob = await item.wav;
    if (round !== V.round) return;
    if (!blob) {
      playNext(round);
      return;
    }
    const url = URL.createObjectURL(blob);
    const audio = new Audio(url);
    V.audio = audio;
    let over = false;
    const next = () => {
      if (over) return;
      over = true;
      URL.revokeObjectURL(url);
      if (V.audio === audio) V.audio = null;
      playNext(round);
    };
    audio.addEventListener('ended', next);
    audio.addEventListener('error', next);
    audio.play().catch(next);
  }

  function stopPlayback() {
    V.round++;
    V.queue = [];
    V.playing = false;
    showState();
    const audio = V.audio;
    V.audio = null;
    if (audio) {
      audio.pause();
      const url = audio.src;
      audio.removeAttribute('src');
      audio.load();
      if (url.startsWith('blob:')) URL.revokeObjectURL(url);
    }
  }

  function say(text) {
    stopPlayback();
    enqueue(String(text || ''));
  }

  function turnDone() {
    V.speakNext = false;
    if (V.call && !V.playing && !V.queue.length) setTimeout(listen, 400);
  }

  // ---- Settings tab

  function tab(live) {
    const T = X();
    return [
      setHeading('Voice'),
      setIntro(T.INTRO),
      asyncBox('voice', 'voice-pane', null, () => api('/api/voice').then(tabContent), live),
    ];
  }

  function tabContent(st) {
    const T = X();
    st = st && typeof st === 'object' ? st : {};
    const out = [setFacts([['Status', T.statusText(st)]])];
    if (st.installing) {
      const p = T.installProgress(st.progress, fmtBytes);
      out.push(h('div', { class: 'voice-progress' },
        h('div', { class: 'pg-line' }, h('span', null, p.item), h('span', null, p.amounts)),
        h('div', { class: 'bar' }, h('div', { class: 'bar-fill', style: 'width:' + p.width }))));
    }
    if (st.error) out.push(h('div', { class: 'error-box voice-error' }, String(st.error)));
    if (!st.installed && !st.installing) {
      out.push(h('div', { class: 'set-buttons' },
        h('button', { type: 'button', class: 'btn primary voice-install', onclick: async () => {
          try {
            await api('/api/voice', { method: 'POST' });
          } catch (e) {
            toast(errText(e));
          }
          renderSettingsPane();
        } }, 'Install voice (≈700 MB)')));
    }
    if (st.installed) {
      const s = settings();
      const current = s.voice === undefined || s.voice === null ? 3 : s.voice;
      const options = T.voiceOptions(st.voices);
      const picker = options.length ? settingSelect('voice', options, current, "Tavrin's voice") : null;
      const speak = sw(!!s.speak_replies, async (next) => {
        if (!(await setSpeak(next))) renderSettingsPane();
      });
      out.push(row("Tavrin's voice", null, picker),
        h('div', { class: 'set-buttons' },
          h('button', { type: 'button', class: 'btn voice-preview', onclick: () => say(T.PREVIEW) }, '▶ Preview')),
        row('Read replies aloud', 'Speak every answer as it streams in.', speak),
        h('p', { class: 'set-sub voice-hint' }, T.HINT));
    }
    return out;
  }

  return { buttons, toggleMic, toggleCall, toggleSpeak, feed, say, turnDone, tab };
})();
