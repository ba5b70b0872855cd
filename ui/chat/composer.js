// The chat's composer: the message box, its images and buttons, the queue of messages typed while
// the chat answers, and which turn this page is answering.
import { $, api, C, h, late, S, settings, toast } from '../shell.js';
import { Voice } from '../voice.js';
import { pickerEls } from '../models.js';

const MAX_IMAGE = 12 * 1024 * 1024;

// " <generation>" of the edition in use ("" when unknown).
export function generation() {
  const edId = (S.chat && S.chat.edition) || S.edition || settings().edition || 'tavrin';
  const ed = ((S.state || {}).editions || []).find((e) => e.id === edId);
  // The version as the edition's name gives it ("Tavrin 2.5"), so every place reads the same.
  const m = ed && /\d+(\.\d+)*/.exec(ed.name || '');
  return m ? ' ' + m[0] : ed && ed.gen ? ' ' + ed.gen : '';
}

export function composerEl() {
  const box = h('textarea', { id: 'msg', rows: '1', placeholder: 'Message Tavrin…', 'aria-label': 'Message' });
  box.addEventListener('input', () => {
    grow(box);
    updateSend();
  });
  box.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      onSendButton(true);
    }
  });
  box.addEventListener('paste', (e) => {
    const files = Array.from((e.clipboardData && e.clipboardData.files) || []).filter((f) => f.type.startsWith('image/'));
    if (files.length) {
      e.preventDefault();
      files.forEach(addImage);
    }
  });
  const picker = h('input', { type: 'file', accept: 'image/*', multiple: true, hidden: true, id: 'imgpick' });
  picker.addEventListener('change', () => {
    Array.from(picker.files || []).forEach(addImage);
    picker.value = '';
  });
  const composer = h('div', { class: 'composer' },
    h('div', { class: 'thumbs', id: 'thumbs' }),
    h('div', { class: 'composer-row' },
      h('button', { type: 'button', class: 'attach-btn', id: 'attach', title: 'Attach image (needs vision)', 'aria-label': 'Attach image', onclick: () => picker.click() }, '+'),
      Voice.buttons(),
      box,
      pickerEls(),
      h('button', { type: 'button', class: 'send-btn', id: 'send', 'aria-label': 'Send', title: 'Send', onclick: () => onSendButton(false) }, '↑')),
    picker);
  composer.addEventListener('dragover', (e) => {
    e.preventDefault();
    composer.classList.add('drag');
  });
  composer.addEventListener('dragleave', () => composer.classList.remove('drag'));
  composer.addEventListener('drop', (e) => {
    e.preventDefault();
    composer.classList.remove('drag');
    Array.from((e.dataTransfer && e.dataTransfer.files) || []).filter((f) => f.type.startsWith('image/')).forEach(addImage);
  });
  const st = S.state || {};
  const hint = h('div', { class: 'hint' }, 'Tavrin' + generation() + ' · app ' + (st.version || '') + ' · Runs locally on this PC · Shift+Enter for a new line');
  return [h('div', { id: 'queue', class: 'queue', hidden: true }), composer, hint];
}

export function grow(box) {
  box.style.height = 'auto';
  box.style.height = Math.min(260, box.scrollHeight) + 'px';
}

function visionOn() {
  const e = (S.state || {}).engine;
  return !!(e && e.vision);
}

function addImage(file) {
  if (!visionOn()) {
    toast('Vision is off — turn it on in Settings → Brain.');
    return;
  }
  if (file.size > MAX_IMAGE) {
    toast('Image is over 12 MB.');
    return;
  }
  const reader = new FileReader();
  reader.onload = () => {
    S.images.push(String(reader.result));
    drawThumbs();
  };
  reader.readAsDataURL(file);
}

export function drawThumbs() {
  const el = $('#thumbs');
  if (!el) return;
  el.replaceChildren(...S.images.map((src, i) => h('div', { class: 'thumb' }, h('img', { src, alt: 'attached image' }),
    h('button', { type: 'button', class: 'thumb-x', 'aria-label': 'Remove image', onclick: () => {
      S.images.splice(i, 1);
      drawThumbs();
    } }, '×'))));
  updateSend();
}

export function updateSend() {
  const btn = $('#send');
  const box = $('#msg');
  if (!btn || !box) return;
  const typed = box.value.trim() !== '' || S.images.length > 0;
  if (!answering()) {
    btn.textContent = '↑';
    btn.title = 'Send';
  } else if (!typed) {
    btn.textContent = '■';
    btn.title = 'Stop';
  } else {
    btn.textContent = '⤵';
    btn.title = 'Add to queue — runs when Tavrin finishes';
  }
  btn.setAttribute('aria-label', btn.title);
  late.updateStill();
}

function onSendButton(enter) {
  const box = $('#msg');
  const typed = box && (box.value.trim() !== '' || S.images.length > 0);
  if (answering() && !typed) {
    if (!enter) stop();
    return;
  }
  late.send({});
}

// The chat this page's turn runs in, or the open chat's turn that another page started; the
// running turns come from the server (S.turns: chat id -> turn id).
export function ownStream() {
  return S.streaming && !S.detached;
}

export function watchedTurn() {
  const id = S.chat && S.chat.id;
  if (!id || ownStream()) return '';
  return (S.turns && S.turns[id]) || '';
}

export function answering() {
  return ownStream() || !!watchedTurn();
}

// Takes the server's list of running turns; the open chat is drawn again when its turn started or
// ended elsewhere.
export function setTurns(list) {
  if (!Array.isArray(list)) return;
  const before = watchedTurn();
  S.turns = {};
  for (const t of list) if (t && t.chat_id) S.turns[t.chat_id] = t.turn_id;
  if (watchedTurn() === before) return;
  updateSend();
  late.reloadChat().then(sendQueued);
}

function queuedHere() {
  const open = (S.chat && S.chat.id) || '';
  return C.queue.filter((q) => q.chat === open);
}

// Sends the open chat's next waiting message once nothing answers in it.
export function sendQueued() {
  if (S.streaming || watchedTurn()) return;
  const next = queuedHere()[0];
  if (!next) return;
  C.queue.splice(C.queue.indexOf(next), 1);
  drawQueue();
  setTimeout(() => late.send({ text: next.text, images: next.images }), 300);
}

export function drawQueue() {
  const el = $('#queue');
  if (!el) return;
  const here = queuedHere();
  el.hidden = here.length === 0;
  el.replaceChildren(
    ...here.map((q, i) => h('div', { class: 'queue-row' },
      h('span', { class: 'queue-n' }, String(i + 1)),
      h('span', { class: 'queue-text' }, q.text || '(image)'),
      h('button', { type: 'button', onclick: () => {
        const box = $('#msg');
        box.value = q.text;
        grow(box);
        C.queue.splice(C.queue.indexOf(q), 1);
        drawQueue();
      } }, 'Edit'),
      h('button', { type: 'button', 'aria-label': 'Remove', onclick: () => {
        C.queue.splice(C.queue.indexOf(q), 1);
        drawQueue();
      } }, '✕'))),
    h('div', { class: 'queue-note' }, here.length + ' queued — they\'ll run in order when Tavrin finishes'));
}

async function stop() {
  const turnID = ownStream() ? S.turn : watchedTurn();
  if (!turnID) return;
  try {
    await api('/api/stop', { method: 'POST', body: JSON.stringify({ TurnID: turnID }) });
  } catch (e) {
    // The turn ends on its own either way.
  }
}
