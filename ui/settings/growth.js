// Settings › Self-improvement: the self-tests, their trend and the growth actions.
import * as X from '../pure/settings.js';
import { $, api, h, row, S, settings, sw, toast } from '../shell.js';
import {
  asyncBox, renderSettingsPane, setFacts, setHeading, setIntro, setRequest, settingSwitch,
} from './window.js';

export function growthTab(live) {
  const box = asyncBox('growth', 'growth', h('p', { class: 'set-sub' }, 'Loading…'), () => api('/api/growth').then((g) => growthBody(g || {})), live);
  return [
    setHeading('Self-improvement'),
    setIntro('Tavrin logs its own mistakes, reflects on them while idle, and turns them into lessons it follows from then on. It re-takes a fixed exam to catch regressions, fixes bugs it finds in project previews, and your 👍 chats become training data for a real fine-tune.'),
    box,
  ];
}

// The growth actions can take minutes (the server allows them 20).
const GROWTH_WAIT = 20 * 60 * 1000;

function growthAction(body, wait) {
  return setRequest('/api/growth', body, { timeout: wait });
}

function growthBody(g) {
  const state = g.growth || {};
  const runs = Array.isArray(state.tests) ? state.tests : [];
  const when = (t) => new Date(t * 1000).toLocaleString();
  const trend = h('div', { class: 'trend' }, X.trendBars(runs).map((b) => h('span', { class: 'trend-bar', title: b.tip, style: 'height:' + b.height + 'px' })));
  const longButton = (label, busy, body, done) => {
    const btn = h('button', { type: 'button', class: 'btn', onclick: async () => {
      btn.disabled = true;
      btn.textContent = busy;
      const res = await growthAction(body, GROWTH_WAIT);
      if (res) toast(res.error ? res.error : done(res));
      if ($('#set-pane') && S.settingsTab === 'growth') renderSettingsPane();
    } }, label);
    return btn;
  };
  const lessons = Array.isArray(g.lessons) ? g.lessons : [];
  const input = h('input', { type: 'text', id: 'lesson-new', class: 'set-input wide', placeholder: 'Teach Tavrin a rule, e.g. “Always use task.wait, never wait()”' });
  input.addEventListener('keydown', async (e) => {
    if (e.key !== 'Enter' || !input.value.trim()) return;
    const text = input.value;
    input.value = '';
    await growthAction({ action: 'add_lesson', text });
    renderSettingsPane();
  });
  return [
    row('Keep improving in the background', 'Reflect on mistakes and self-test when the PC is idle.',
      sw(state.auto_improve !== false, (on) => growthAction({ action: 'toggle', on }))),
    row('Auto-fix preview bugs', 'When a project preview throws errors, Tavrin fixes them automatically (up to 3 tries).',
      settingSwitch('auto_fix', settings().auto_fix !== false)),
    setFacts([
      ['Last self-test', X.lastSelfTest(runs, when)],
      ['Trend', trend],
      ['Mistakes logged', String(Number(g.failure_count) || 0)],
      ['Reflections', String(Number(state.reflections) || 0)],
    ]),
    h('div', { class: 'set-buttons' },
      longButton('Run self-test now', 'Testing…', { action: 'selftest' }, (res) => 'Scored ' + ((res.run || {}).score || 0) + '/' + ((res.run || {}).total || 0)),
      longButton('Reflect on mistakes now', 'Reflecting…', { action: 'reflect' }, (res) => (Number(res.added) || 0) + ' new lesson(s)'),
      h('a', { class: 'btn link', href: '/api/growth/dataset', download: 'tavrin-train.jsonl' }, 'Export training data')),
    h('h3', null, 'Lessons Tavrin follows'),
    input,
    lessons.length
      ? h('div', { class: 'lessons' }, lessons.map((l) => h('div', { class: 'lesson' },
        h('div', { class: 'lesson-text' }, String(l.text || ''), h('small', { class: 'lesson-source' }, String(l.source || ''))),
        h('button', { type: 'button', class: 'btn small danger', onclick: async () => {
          await growthAction({ action: 'delete_lesson', id: l.id });
          renderSettingsPane();
        } }, 'Remove'))))
      : h('p', { class: 'set-sub' }, 'None yet — they appear as Tavrin learns.'),
  ];
}
