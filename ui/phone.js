// Settings › Phone: one row per phone channel, the daily report and the test text; and the phone
// setup card (phoneCard) that walks through connecting one channel, shown under the tab's rows or
// in a chat when the model offers it. A `phone` event makes every card on the page draw itself
// again (app.js calls each card's refresh). Bot names, codes, topics and errors go in as text.
// The pure parts (pure/phone.js) are also loaded by the Node tests.
import * as X from './pure/phone.js';
import { $, api, h, row, S, say, sw, toast } from './shell.js';
import { asyncBox, renderSettingsPane, setHeading, setIntro } from './settings/window.js';

// The setup cards opened from the tab, kept over the tab's redraws for the life of one settings
// window, so a redraw keeps what is typed in them; and the connected channels its rows show.
const phoneTabCards = { win: null, list: [], connected: '' };

function connectedKey(status) {
  const list = (status || {}).connected;
  return Array.isArray(list) ? list.join(' ') : '';
}

// Draws the tab again when a card inside it has seen its rows go out of date (or `always`).
function phoneRowsStale(card, status, always) {
  if (!card.closest('#set-pane') || S.settingsTab !== 'phone') return;
  if (always || connectedKey(status) !== phoneTabCards.connected) renderSettingsPane();
}

export function phoneTab(live) {
  const win = $('#settings');
  if (phoneTabCards.win !== win) {
    phoneTabCards.win = win;
    phoneTabCards.list = [];
  }
  return [
    setHeading(X.TEXT.heading),
    setIntro(X.TEXT.intro),
    asyncBox('phone', 'phone-rows', h('p', { class: 'set-sub' }, 'Loading…'), () => api('/api/phone').then(phoneRows), live),
    phoneTabCards.list,
  ];
}

// The tab's rows from the channel status (GET /api/phone).
function phoneRows(status) {
  const st = status || {};
  phoneTabCards.connected = connectedKey(st);
  const rows = X.CHANNELS.map((ch) => {
    const g = X.PHONE_GUIDE[ch];
    // One id for the row's control whichever it is: a redraw of the tab gives the new one the
    // focus the old one had.
    const id = 'phone-row-' + ch;
    const control = X.isConnected(st, ch)
      ? h('button', { type: 'button', id, class: 'btn small danger', 'aria-label': 'Disconnect ' + g.name, onclick: () => phoneDisconnect(ch) }, 'Disconnect')
      : h('button', { type: 'button', id, class: 'btn small', onclick: () => openPhoneCard(ch) }, 'Set up');
    return h('div', { class: 'phone-row', 'data-channel': ch }, row(X.rowTitle(ch, st), X.rowNote(ch, st), control));
  });
  const report = sw(st.daily_report !== false, (on) => phoneChange('/api/phone-report', { body: { daily_report: on } }));
  report.setAttribute('aria-label', X.TEXT.reportTitle);
  const hour = X.reportHour(st);
  const hours = h('select', { class: 'set-select phone-hour', 'aria-label': X.TEXT.hourTitle },
    Array.from({ length: 24 }, (_, n) => h('option', { value: String(n) }, X.hourLabel(n))));
  hours.value = String(hour);
  hours.addEventListener('change', () => phoneChange('/api/phone-report', { body: { report_hour: Number(hours.value) } }));
  return [
    rows,
    row(X.TEXT.reportTitle, X.TEXT.reportNote, report),
    row(X.TEXT.hourTitle, null, hours),
    h('div', { class: 'set-buttons' }, h('button', { type: 'button', class: 'btn phone-test', onclick: phoneTest }, X.TEXT.test)),
    h('p', { class: 'set-sub phone-shortcuts' }, X.TEXT.shortcuts),
  ];
}

// A change of the phone settings. A refused one shows its error and draws the tab again from the
// stored settings, so no control keeps showing what was not saved; `redraw` draws it after a
// success too.
async function phoneChange(path, options, redraw) {
  let ok = true;
  try {
    await api(path, options);
  } catch (e) {
    toast(e.message);
    ok = false;
  }
  if ((redraw || !ok) && $('#set-pane') && S.settingsTab === 'phone') renderSettingsPane();
}

// Disconnect sends no event: the cards of the channel on the page are told here.
async function phoneDisconnect(channel) {
  await phoneChange('/api/phone/' + channel, { method: 'DELETE' }, true);
  document.querySelectorAll('.phone-card[data-channel="' + channel + '"]').forEach((c) => c.refresh());
}

async function phoneTest() {
  try {
    await api('/api/phone-test', { method: 'POST' });
    toast('Test sent');
  } catch (e) {
    toast(e.message);
  }
}

// Moves the focus to the channel's row control once the tab's rows show it connected.
function phoneRowFocus(channel, tries = 50) {
  const control = document.querySelector('#set-pane .phone-row[data-channel="' + channel + '"] button.danger');
  if (control) control.focus();
  else if (tries > 0 && $('#set-pane')) setTimeout(() => phoneRowFocus(channel, tries - 1), 100);
}

// The tab's "Set up": a card for the channel at the end of the pane, in view. A card already open
// for it is brought into view instead of a second one.
function openPhoneCard(channel) {
  let card = phoneTabCards.list.find((c) => c.dataset.channel === channel);
  if (!card) {
    card = phoneCard(channel);
    phoneTabCards.list.push(card);
  }
  const body = $('#set-pane .set-body');
  if (body) body.appendChild(card);
  card.scrollIntoView({ block: 'nearest' });
}

let phoneFieldSeq = 0;

// The setup card of a channel (one outside the guide means Telegram). It draws itself at once and
// again on each call of its refresh(); the form, with what is typed in it, stays across refreshes
// until the channel is connected.
export function phoneCard(channel) {
  const ch = X.cardChannel(channel);
  const g = X.PHONE_GUIDE[ch];
  const head = h('div', { class: 'phone-card-head' }, h('strong', null, '📱 Connect ' + g.name), h('div', { class: 'set-sub' }, g.note));
  const content = h('div', { class: 'phone-card-body' });
  const card = h('div', { class: 'phone-card', 'data-channel': ch }, head, content);
  let form = null;
  let draws = 0;

  const buildForm = () => {
    const inputs = g.fields.map((f) => {
      const input = h('input', {
        type: f.key.includes('token') ? 'password' : 'text',
        id: 'phone-field-' + ++phoneFieldSeq,
        class: 'set-input',
        autocomplete: f.key.includes('token') ? 'new-password' : 'off',
        spellcheck: 'false',
        placeholder: f.placeholder || null,
        'data-key': f.key,
      });
      return { key: f.key, input, el: h('label', { class: 'phone-field' }, h('span', { class: 'set-sub' }, f.label), input) };
    });
    // The code to send is where the focus goes once it shows (not a Tab stop).
    const pair = h('p', { class: 'phone-pair', hidden: true, tabindex: '-1' });
    const status = h('p', { class: 'phone-status', role: 'status' });
    const connect = h('button', { type: 'button', class: 'btn primary phone-connect' }, 'Connect');
    // Disabled while it connects by aria-disabled, not the disabled property: a disabled button
    // drops the focus to the page, out of the Settings window, until the answer comes.
    let connecting = false;
    connect.addEventListener('click', async () => {
      if (connecting) return;
      connecting = true;
      connect.setAttribute('aria-disabled', 'true');
      status.textContent = '';
      status.className = 'phone-status';
      const body = {};
      for (const f of inputs) body[f.key] = f.input.value;
      try {
        const res = (await api('/api/phone/' + ch, { body })) || {};
        status.textContent = String(res.message || '');
        status.classList.add('ok');
        if (res.step === 'pair') {
          showPair(res.bot, res.code);
          if (connect === document.activeElement) pair.focus();
        } else if (res.step === 'done') {
          card.refresh();
        }
      } catch (e) {
        status.textContent = e.message;
        status.classList.add('error');
        // A failed test message still saved the settings: the rows show what is stored.
        phoneRowsStale(card, null, true);
      }
      connecting = false;
      connect.removeAttribute('aria-disabled');
    });
    const showPair = (bot, code) => {
      const [text, shown] = X.pairNote(bot, code);
      pair.replaceChildren(text, h('code', null, shown));
      pair.hidden = false;
    };
    const el = h('div', { class: 'phone-form' },
      h('ol', { class: 'phone-steps' }, g.steps.map((s) => h('li', null, s))),
      inputs.map((f) => f.el),
      pair,
      h('div', { class: 'phone-actions' }, connect),
      status);
    return { el, showPair, hidePair: () => (pair.hidden = true) };
  };

  const drawDone = (status) => {
    form = null;
    // In the tab a channel shows one state: once connected, its row (with Disconnect) stands for
    // it and the card goes; focus inside the card moves to that row.
    if (card.closest('#set-pane')) {
      // Focus left on the page itself is nowhere: it goes to the row too.
      const focused = card.contains(document.activeElement) || !document.activeElement || document.activeElement === document.body;
      phoneTabCards.list = phoneTabCards.list.filter((c) => c !== card);
      card.remove();
      if (focused) phoneRowFocus(ch);
      say(g.name + ' connected');
      return;
    }
    // In a chat the card stays, connected; focus in its form moves to the line that says so.
    const focused = card.contains(document.activeElement);
    const done = h('p', { class: 'phone-done', tabindex: '-1' }, X.doneLine(ch, status));
    const test = h('button', { type: 'button', class: 'btn small phone-send-test', onclick: phoneTest }, 'Send test');
    content.replaceChildren(done, test);
    if (focused) done.focus();
  };

  card.refresh = async () => {
    const draw = ++draws;
    let status;
    try {
      status = (await api('/api/phone')) || {};
    } catch (e) {
      if (draw !== draws) return;
      if (!form) content.replaceChildren(h('p', { class: 'phone-status error' }, e.message));
      return;
    }
    if (draw !== draws) return;
    phoneRowsStale(card, status, false);
    if (X.isConnected(status, ch)) {
      drawDone(status);
      return;
    }
    if (!form) {
      form = buildForm();
      content.replaceChildren(form.el);
    }
    const pending = ch === 'telegram' ? X.pendingPair(status) : null;
    if (pending) form.showPair(pending.bot, pending.code);
    else form.hidePair();
  };
  card.refresh();
  return card;
}
