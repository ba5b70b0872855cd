// Settings › Images: the image engine, its tiers and their install.
import * as X from '../pure/settings.js';
import * as F from '../format.js';
import { $, api, h, toast } from '../shell.js';
import {
  asyncBox, closeSettings, renderSettingsPane, setFacts, setHeading, setIntro, setRequest,
} from './window.js';

export function imagesTab(live) {
  const post = (body) => setRequest('/api/images-engine', body);
  const content = (st) => {
    const out = [setFacts([['Status', X.imageStatusText(st)], ['Best for this PC', X.imageBestText(st.recommended)]])];
    const note = X.imageSwitchNote(st);
    if (note) out.push(h('p', { class: 'set-sub img-switch' }, note));
    if (st.installing) {
      const p = F.progressLines(st.progress);
      out.push(h('div', { class: 'img-progress' },
        h('div', { class: 'set-sub' }, [p.item, p.amounts].filter(Boolean).join(' — ')),
        h('div', { class: 'bar' }, h('div', { class: 'bar-fill', style: 'width:' + (p.bar || '0%') })),
        h('div', { class: 'set-sub muted' }, p.speed)));
    }
    if (st.error) out.push(h('div', { class: 'error-box img-error' }, String(st.error)));
    const buttons = [];
    const label = X.imageInstallLabel(st);
    if (label) {
      buttons.push(h('button', { type: 'button', class: 'btn primary img-install', onclick: async () => {
        await post({ Action: 'install', Tier: (st.recommended || {}).id || '', Chosen: false });
        toast('Downloading in the background');
        renderSettingsPane();
      } }, label));
    }
    if (st.installed) {
      buttons.push(h('button', { type: 'button', class: 'btn img-try', onclick: () => {
        closeSettings();
        const box = $('#msg');
        if (box) {
          box.value = X.IMAGES_TRY;
          box.dispatchEvent(new Event('input'));
          box.focus();
        }
      } }, 'Try: design T-shirts'));
      buttons.push(h('button', { type: 'button', class: 'btn img-unload', onclick: async () => {
        await post({ Action: 'unload' });
        toast('Image model unloaded');
      } }, 'Free its memory now'));
    }
    if (buttons.length) out.push(h('div', { class: 'set-buttons' }, buttons));
    const options = X.imageTierOptions(st);
    if (st.installed && !st.installing && options.length > 1) {
      const sel = h('select', { class: 'set-select img-tier', 'aria-label': 'Image model' },
        options.map(([id, text]) => h('option', { value: id }, text)));
      sel.value = st.tier;
      out.push(h('h3', null, 'Image model'),
        h('p', { class: 'set-sub' }, 'Pick a different model or quality level. Tavrin keeps the current one until the new one is ready.'),
        h('div', { class: 'set-buttons' }, sel,
          h('button', { type: 'button', class: 'btn img-use', onclick: async () => {
            if (sel.value === st.tier) return;
            await post({ Action: 'install', Tier: sel.value, Chosen: true });
            toast('Downloading in the background');
            renderSettingsPane();
          } }, 'Use this model')));
    }
    return out;
  };
  return [
    setHeading('Images'),
    setIntro(X.IMAGES_INTRO),
    asyncBox('images', 'img-pane', null, () => api('/api/images-engine').then(content), live),
    h('p', { class: 'set-sub img-note' }, X.IMAGES_NOTE),
  ];
}
