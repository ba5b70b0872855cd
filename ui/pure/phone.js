// Pure helpers of the phone tab and card (no DOM): the channels, their guides and texts, and the
// report hour. The Node tests load them too.

export const CHANNELS = ['telegram', 'discord', 'sms', 'ntfy'];

export const PHONE_GUIDE = {
  telegram: {
    name: 'Telegram',
    note: 'Free · two-way · any phone',
    steps: [
      'Install Telegram on your phone.',
      'Message @BotFather → send /newbot → pick a name → copy the token it gives you.',
      'Paste the token below. Then send your new bot the code Tavrin shows you.',
    ],
    fields: [{ key: 'token', label: 'Bot token', placeholder: '123456789:AAH…' }],
  },
  discord: {
    name: 'Discord',
    note: 'Free · two-way · via your bot',
    steps: [
      'Use a bot you own (https://discord.com/developers/applications → your app → Bot → Reset Token) that shares a server with you.',
      'Turn on Developer Mode in Discord, right-click your name → Copy User ID.',
    ],
    fields: [
      { key: 'token', label: 'Bot token', placeholder: '' },
      { key: 'user_id', label: 'Your user ID', placeholder: 'e.g. 123456789012345678' },
    ],
  },
  sms: {
    name: 'Text messages (SMS)',
    note: 'Real texts · two-way · ~$1/month + ~1¢ per text (Twilio)',
    steps: [
      'Create a Twilio account and buy a phone number.',
      'Copy your Account SID and Auth Token from the Twilio console.',
    ],
    fields: [
      { key: 'sid', label: 'Account SID', placeholder: 'AC…' },
      { key: 'token', label: 'Auth token', placeholder: '' },
      { key: 'from', label: 'Your Twilio number', placeholder: '+15551234567' },
      { key: 'to', label: 'Your phone number', placeholder: '+1…' },
    ],
  },
  ntfy: {
    name: 'Push alerts (ntfy)',
    note: 'Free · instant · no account',
    steps: [
      'Install the free ntfy app (Android/iPhone).',
      'Press Connect — Tavrin makes a private topic for you to subscribe to.',
    ],
    fields: [],
  },
};

export const TEXT = {
  heading: 'Phone',
  intro: 'Let Tavrin text you progress, profit and approval requests — and text her back from anywhere. You can also just ask her in chat: “text me on Telegram”.',
  reportTitle: 'Daily report',
  reportNote: 'Missions progress, profit and anything waiting for you.',
  hourTitle: 'Report time',
  test: 'Send a test text',
  shortcuts: 'Text shortcuts: status · profit · pause · resume · approvals · approve · deny — anything else is a normal conversation.',
};

// The channel a card is for: a name outside the guide (or none) means Telegram.
export function cardChannel(channel) {
  return typeof channel === 'string' && Object.prototype.hasOwnProperty.call(PHONE_GUIDE, channel) ? channel : 'telegram';
}

export function isConnected(status, channel) {
  const list = (status || {}).connected;
  return Array.isArray(list) && list.includes(channel);
}

// The row title of a channel in the tab.
export function rowTitle(channel, status) {
  return PHONE_GUIDE[channel].name + (isConnected(status, channel) ? ' · connected' : '');
}

// The note under a channel's row: for connected push alerts, the topic to subscribe to.
export function rowNote(channel, status) {
  if (channel !== 'ntfy' || !isConnected(status, channel)) return PHONE_GUIDE[channel].note;
  return 'Subscribe to topic “' + String(((status || {}).ntfy || {}).topic || '') + '” in the ntfy app';
}

// The hour as the local time format writes it, hour only ("8 PM", "20 Uhr").
export function hourLabel(hour, locale) {
  return new Date(2000, 0, 1, hour).toLocaleTimeString(locale, { hour: 'numeric' });
}

// The report hour to select: the stored one when it is a whole hour of the day, else 20.
export function reportHour(status) {
  const n = Number((status || {}).report_hour);
  return Number.isInteger(n) && n >= 0 && n <= 23 ? n : 20;
}

// The Telegram pairing waiting for its code ({bot, code}), or null.
export function pendingPair(status) {
  const t = (status || {}).telegram || {};
  if (!t.token || t.paired || !t.pair_code) return null;
  return { bot: String(t.bot || ''), code: String(t.pair_code) };
}

// The pairing note, as its text before the code and the code.
export function pairNote(bot, code) {
  return ['Send this code to @' + String(bot || '') + ' on Telegram: ', String(code || '')];
}

// The connected line of a card.
export function doneLine(channel, status) {
  if (channel !== 'ntfy') return '✅ Connected';
  const topic = String(((status || {}).ntfy || {}).topic || '');
  return '✅ Connected — subscribe to topic “' + topic + '” in the ntfy app';
}
