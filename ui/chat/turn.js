// Sending a message (POST /api/chat) and reading the turn's stream of `data:` events to its end.
import * as F from '../format.js';
import { $, C, late, S, say, settings, toast } from '../shell.js';
import { Voice } from '../voice.js';
import { drawQueue, drawThumbs, grow, sendQueued, updateSend, watchedTurn } from './composer.js';
import { toBottom, userEl } from './thread.js';
import { addLine, ensureList, finishLive, firstSentence } from './live.js';
import { handle } from './events.js';

export async function send({ text, images, regenerate }) {
  const box = $('#msg');
  const queued = text !== undefined;
  if (!queued) {
    text = regenerate ? '' : (box ? box.value.trim() : '');
    images = S.images.slice();
  }
  images = images || [];
  if (!text && !images.length && !regenerate) return;
  let sent = null;
  if (S.streaming || watchedTurn()) {
    C.queue.push({ text, images, chat: (S.chat && S.chat.id) || '' });
    box.value = '';
    grow(box);
    S.images = [];
    drawThumbs();
    drawQueue();
    return;
  }
  const engine = (S.state || {}).engine || {};
  if (engine.status === 'error') {
    toast('Tavrin\'s brain hit a problem — open Settings → Brain to restart it.');
    return;
  }
  // A message the brain cannot read whole is refused here, with its size: sending it would
  // only fail later. The text stays in the box.
  const size = F.tokenEstimate(text);
  if (engine.n_ctx > 0 && size > engine.n_ctx) {
    if (queued) giveBack(text, images);
    addLine('error-line', '⚠ This message is about ' + size.toLocaleString('en-US') + ' tokens; the brain reads at most ' +
      Number(engine.n_ctx).toLocaleString('en-US') + ' at once. Shorten it or split it, then send again.');
    return;
  }
  if (!regenerate) {
    if (!queued && box) {
      box.value = '';
      grow(box);
      S.images = [];
      drawThumbs();
    }
    sent = ensureList().appendChild(userEl(text, images));
  }
  C.follow = true;
  toBottom(true);
  C.plan = null;
  C.turnLines = [];
  S.streaming = true;
  S.detached = false;
  S.turnChat = (S.chat && S.chat.id) || '';
  C.abort = new AbortController();
  updateSend();
  const edition = (S.chat && S.chat.edition) || S.edition || settings().edition || 'tavrin';
  const body = { chat_id: (S.chat && S.chat.id) || '', text, images, mode: S.mode, regenerate: !!regenerate, edition };
  try {
    const res = await fetch('/api/chat', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body), signal: C.abort.signal });
    if (!res.ok) {
      let msg = 'HTTP ' + res.status;
      try {
        msg = (await res.json()).error || msg;
      } catch (e) {
        // The status says enough.
      }
      // Not sent: the text goes back to the box for another try.
      if (sent) sent.remove();
      giveBack(text, images);
      addLine('error-line', '⚠ ' + msg);
    } else {
      await readEvents(res.body);
    }
  } catch (e) {
    // A stream this page let go of (another chat opened) runs on in the server: no error.
    if (!S.detached) addLine('error-line', '⚠ ' + (e && e.message ? e.message : String(e)));
  }
  finishTurn();
}

// Puts an unsent message back into the composer, after anything typed since.
function giveBack(text, images) {
  const box = $('#msg');
  if (box && text) {
    box.value = box.value.trim() ? box.value + '\n' + text : text;
    grow(box);
  }
  if (images.length) {
    S.images = images.concat(S.images);
    drawThumbs();
  }
  updateSend();
}

async function readEvents(stream) {
  const reader = stream.getReader();
  const decoder = new TextDecoder();
  let buf = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buf += decoder.decode(value, { stream: true });
    let at;
    while ((at = buf.indexOf('\n\n')) >= 0) {
      const piece = buf.slice(0, at);
      buf = buf.slice(at + 2);
      if (!piece.startsWith('data:')) continue;
      let ev;
      try {
        ev = JSON.parse(piece.slice(5));
      } catch (e) {
        continue;
      }
      handle(ev);
    }
  }
}

function finishTurn() {
  // A stream read to its end means the turn is over, whatever the event stream has said so far;
  // one let go of (another chat opened) runs on.
  if (!S.detached && S.turnChat && S.turns && S.turns[S.turnChat] === S.turn) delete S.turns[S.turnChat];
  let answer = '';
  for (const live of C.lives.values()) {
    finishLive(live);
    Voice.feed(live, true);
    if (live.content) answer = live.mdEl.textContent;
  }
  if (!S.detached && answer.trim() && !Voice.inCall()) say('Tavrin answered: ' + firstSentence(answer));
  C.lives.clear();
  C.live = null;
  C.cards.clear();
  C.running = null;
  Voice.turnDone();
  S.streaming = false;
  S.turn = null;
  S.turnChat = '';
  C.abort = null;
  updateSend();
  // The notices the answer went past are over; one that closed the turn (a stop, a limit) stays.
  for (const l of C.turnLines) if (l.stale) l.el.remove();
  C.turnLines = C.turnLines.filter((l) => !l.stale);
  const detached = S.detached;
  S.detached = false;
  if (detached) late.reloadChatList();
  else late.reloadChat();
  sendQueued();
}
