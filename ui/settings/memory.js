// Settings › Memory: what Tavrin remembers, and forgetting it.
import * as X from '../pure/settings.js';
import { api, h } from '../shell.js';
import { asyncBox, renderSettingsPane, setHeading, setIntro, setRequest } from './window.js';

export function memoryTab(live) {
  const input = h('input', { type: 'text', id: 'memory-new', class: 'set-input wide', placeholder: 'Add something Tavrin should remember…' });
  input.addEventListener('keydown', async (e) => {
    if (e.key !== 'Enter' || !input.value.trim()) return;
    const text = input.value;
    input.value = '';
    await setRequest('/api/memory', { Text: text });
    renderSettingsPane();
  });
  const entries = (items) => {
    const list = X.memoryOrder(items);
    if (!list.length) return [h('p', { class: 'set-sub' }, 'Nothing saved yet.')];
    return list.map((m) => h('div', { class: 'memory-item' },
      h('div', { class: 'memory-text' }, String(m.text || '')),
      h('button', { type: 'button', class: 'btn small', onclick: async () => {
        await setRequest('/api/memory/' + encodeURIComponent(m.id), undefined, { method: 'DELETE' });
        renderSettingsPane();
      } }, 'Forget')));
  };
  const list = asyncBox('memory', 'memory-list', null, () => api('/api/memory').then(entries), live);
  return [
    setHeading('Memory'),
    setIntro('Facts Tavrin carries into every chat. It adds to this when you tell it things worth keeping; you can edit it any time.'),
    input,
    list,
  ];
}
