// Tavrin voice: talking to the assistant through the microphone (one utterance, or a hands-free
// conversation), reading answers aloud piece by piece while they stream in, the composer's three
// voice buttons and the Settings "Voice" tab. Texts from the server or the model go in as text.
// The pure parts (pure/voice.js: the recording's WAV, the cutting of answers into spoken
// pieces, the tab's texts) are also loaded by the Node tests.
import * as X from './pure/voice.js';
import { $, api, fmtBytes, h, late, row, S, saveSettings, settings, sw, toast } from './shell.js';
import {
  asyncBox, openSettings, renderSettingsPane, setFacts, setHeading, setIntro, settingSelect,
} from './settings/window.js';

export const Voice = (() => {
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
      const verdict = X.detect(rec.vad, X.rms(block), V.playing, performance.now());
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
    const wav = X.wavBytes(rec.blocks, rec.rate);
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
      late.grow(box);
      late.updateSend();
    }
    if (V.call) V.speakNext = true;
    late.send({});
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
    const piece = X.nextPiece(msg.content, msg.spoken || 0, !!final);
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
    const T = X;
    return [
      setHeading('Voice'),
      setIntro(T.INTRO),
      asyncBox('voice', 'voice-pane', null, () => api('/api/voice').then(tabContent), live),
    ];
  }

  function tabContent(st) {
    const T = X;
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

  // True in a hands-free conversation: its answers are read aloud, so a screen reader is not told
  // them as well over the voice.
  function inCall() {
    return V.call;
  }

  return { buttons, toggleMic, toggleCall, toggleSpeak, feed, say, turnDone, tab, inCall };
})();
