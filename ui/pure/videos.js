// Pure helpers of the Videos view (no DOM): labels, counts, captions and the posts' links. The
// Node tests load them too.
import { safeLink } from '../format.js';

const LABELS = {
  queued: 'Waiting',
  voicing: 'Recording the voice',
  ready: 'Up next',
  rendering: 'Making it',
  done: 'Ready',
  failed: "Didn't work",
};
export const COUNTS = [1, 3, 5, 10, 30, 100, 300, 1000];
export const LOOKS = [['', 'Mixed looks'], ['night', 'Night sky'], ['aurora', 'Aurora'], ['sunset', 'Sunset'], ['mono', 'Clean dark'], ['ocean', 'Ocean']];
export const PER_DAY = [1, 2, 3, 5, 8, 12, 25];
const ON_THE_WAY = ['queued', 'voicing', 'ready', 'rendering'];

export const TEXT = {
  intro: 'Tavrin writes each script from your business, records it in her voice, makes original music and motion, and renders a 1080×1920 video ready for Reels, TikTok and Shorts.',
  anyProject: 'Tavrin (or describe it below)',
  about: 'What should they be about? e.g. “my streetwear brand\'s new hoodies, hype and motivational”',
  handle: '@yourhandle (shown at the end)',
  noVoice: "Voice isn't installed yet (Settings → Voice), so videos get music and text only.",
  noRender: "This PC can't render video right now: ",
  none: 'Your videos will show up here.',
  failedLoad: "Couldn't load videos: ",
  confirmDelete: 'Delete this video? Its MP4 file is deleted too.',
  boxTitle: 'Auto-post to Instagram',
  setupSummary: 'One-time setup (the Tavrin owner does this once)',
  setupText: 'Instagram only allows posting through its official API: create a Meta app with “Facebook Login for Business” and the Instagram API, deploy the small Tavrin Connect relay (it keeps your app secret safe), then paste both here. Users of your Tavrin then just click Connect Instagram. Your Instagram must be a Business or Creator account linked to a Facebook Page.',
  relay: 'Tavrin Connect URL, e.g. https://tavrin-connect.netlify.app',
  saved: 'Saved — now click Connect Instagram',
  opusOnly: "This PC's browser can't encode AAC sound, so its videos carry Opus, which Instagram may refuse.",
};

// The tile's status text: the label, and for a rendering video with progress its percentage.
export function statusText(video) {
  const v = video || {};
  const status = String(v.status || '');
  let text = Object.prototype.hasOwnProperty.call(LABELS, status) ? LABELS[status] : status;
  const frac = Number(v.frac) || 0;
  if (status === 'rendering' && frac > 0) text += ' · ' + Math.round(frac * 100) + '%';
  return text;
}

// "3 on the way · 2 ready · 1 failed"; empty when nothing is on the way.
export function queueLine(counts) {
  const c = counts || {};
  const n = (k) => Math.max(0, Number(c[k]) || 0);
  const coming = ON_THE_WAY.reduce((sum, k) => sum + n(k), 0);
  if (!coming) return '';
  return coming + ' on the way · ' + n('done') + ' ready' + (n('failed') ? ' · ' + n('failed') + ' failed' : '');
}

// The title without its highlight stars; "Video" when nothing is left.
export function tileTitle(title) {
  return String(title || '').replace(/\*/g, '').trim() || 'Video';
}

// The caption to copy: the caption, then a blank line and the hashtags; empty when neither.
export function captionText(script) {
  const s = script || {};
  const caption = String(s.caption || '').trim();
  const tags = Array.isArray(s.hashtags) ? s.hashtags.map(String).filter(Boolean).join(' ') : '';
  if (!tags) return caption;
  return caption ? caption + '\n\n' + tags : tags;
}

// The links of a video's posts, in the order of its `posts` map; '' where one may not be a link.
export function postLinks(posts) {
  if (!posts || typeof posts !== 'object' || Array.isArray(posts)) return [];
  return Object.values(posts).map(safeLink);
}

export function makingText(n) {
  n = Number(n) || 0;
  return 'Making ' + n + ' video' + (n === 1 ? '' : 's') + ' — Tavrin is writing them now';
}

// The schedule row's line: what is stored, with 2, 9 and 21 for values missing (0 is an hour; a
// stored day count is at least 1).
export function scheduleLine(autopost) {
  const a = autopost || {};
  const stored = (v, missing) => (typeof v === 'number' && Number.isFinite(v) ? v : missing);
  return (stored(a.per_day, 0) || 2) + ' a day, between ' + stored(a.from, 9) + ':00 and ' + stored(a.to, 21) +
    ':00. Each post is labeled “made with AI” on Instagram.';
}

// Whether the render browser's report says it encodes sound as Opus only (no AAC encoder, as in
// Debian's Chromium), so the videos it makes carry Opus.
export function opusOnly(renderer) {
  const r = renderer && typeof renderer === 'object' ? renderer : {};
  const audio = r.audio && typeof r.audio === 'object' ? r.audio : {};
  return r.ok === true && audio.mux === 'opus';
}
