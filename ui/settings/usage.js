// Settings › Usage: the token figures, the days' columns and the speed facts.
import * as X from '../pure/settings.js';
import * as F from '../format.js';
import { api, h, S } from '../shell.js';
import { asyncBox, setFacts, setHeading, setIntro } from './window.js';
import { chatCtx } from '../models.js';

export function usageTab(live) {
  const box = asyncBox('usage', 'usage', h('p', { class: 'set-sub' }, 'Loading…'), () => api('/api/usage').then((r) => usageBody(r || {})), live);
  const ctx = typeof chatCtx === 'function' && S.chat ? chatCtx() : null;
  const bar = X.contextBar(ctx);
  const ctxBox = h('div', { class: 'usage-ctx' + (bar.full ? ' full' : '') },
    h('div', { class: 'usage-ctx-head' }, h('strong', null, "This chat's context"), h('span', null, bar.text)),
    h('div', { class: 'usage-bar' }, h('div', { class: 'usage-bar-fill', style: 'width:' + bar.pct + '%' })),
    bar.note ? h('div', { class: 'set-sub' }, bar.note) : null);
  return [setHeading('Usage'), setIntro('Everything runs on this PC — no limits, no resets, no bill.'), ctxBox, box];
}

function usageBody(r) {
  const st = S.state || {};
  const tok = F.fmtTok;
  const cards = h('div', { class: 'usage-cards' }, X.usageCards(r, tok).map((c) =>
    h('div', { class: 'usage-card' }, h('div', { class: 'usage-card-title' }, c.title), h('div', { class: 'usage-big' }, c.tokens),
      h('div', { class: 'set-sub' }, c.line))));
  const chart = h('div', { class: 'usage-chart', role: 'img', 'aria-label': 'Tokens per day' }, X.dayColumns(r.days, tok).map((c) =>
    h('div', { class: 'usage-col', title: c.tip },
      h('div', { class: 'usage-stack' },
        h('div', { class: 'usage-read', style: 'height:' + c.read.toFixed(2) + '%' }),
        h('div', { class: 'usage-written', style: 'height:' + c.written.toFixed(2) + '%' })),
      h('div', { class: 'usage-day' }, c.label))));
  const legend = h('div', { class: 'usage-legend' },
    h('span', null, h('i', { class: 'usage-written' }), 'Written by Tavrin'),
    h('span', null, h('i', { class: 'usage-read' }), 'Read (your messages, files, context)'));
  const editions = st.editions || [];
  const catalog = st.catalog || [];
  const table = (title, list, nameOf) => {
    if (!Array.isArray(list) || !list.length) return null;
    return [h('h3', null, title), h('table', { class: 'usage-table' },
      h('tbody', null, list.map((kv) => h('tr', null, X.usageRow(kv, nameOf, tok).map((v) => h('td', null, v))))))];
  };
  const month = r.month || {};
  return [
    h('h3', null, 'Overview'),
    cards,
    h('h3', null, 'Tokens per day'),
    chart,
    legend,
    h('h3', null, 'Speed'),
    setFacts(X.speedFacts(month, r.engine || st.engine)),
    table('By Tavrin model (30 days)', r.by_edition, (id) => (editions.find((e) => e.id === id) || {}).name),
    table('By brain (30 days)', r.by_model, (id) => (catalog.find((m) => m.id === id) || {}).name),
    h('h3', null, 'Cost & storage'),
    setFacts([
      ['You paid', '$0.00'],
      ['Same tokens on a cloud API', X.cloudCost(month) + ' (30 days, at typical $3 / $15 per million tokens)'],
      ['Brains on disk', F.fmtBytes(r.models_bytes)],
      ['All Tavrin data', F.fmtBytes(r.data_bytes)],
    ]),
  ];
}
