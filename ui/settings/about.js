// Settings › About: the version, the system, the credits and quitting.
import * as X from '../pure/settings.js';
import { api, events, h, S, toast } from '../shell.js';
import { renderSettingsPane, setFacts, setHeading, setIntro, setRequest } from './window.js';

const CREDITS = "Tavrin's PC brains are built on open models: Qwen by Alibaba Cloud's Qwen team (Apache 2.0) and MiniCPM by OpenBMB (under the MiniCPM model licence), in GGUF files quantized by Unsloth and OpenBMB. The Tavrin Engine is built on llama.cpp by Georgi Gerganov and contributors (MIT). The Roblox reference is adapted from the Roblox creator documentation, © Roblox Corporation, under CC BY 4.0. The fonts Sora and JetBrains Mono are under the SIL Open Font License 1.1.";

export function aboutTab() {
  const st = S.state || {};
  return [
    setHeading('Tavrin ' + (st.version || '')),
    setIntro('A local AI that lives on your PC.'),
    setFacts(X.aboutFacts(st)),
    h('div', { class: 'set-buttons' },
      h('button', { type: 'button', class: 'btn', onclick: () => setRequest('/api/open-folder', { Which: 'data' }) }, 'Open data folder'),
      h('button', { type: 'button', class: 'btn', onclick: () => setRequest('/api/open-folder', { Which: 'logs' }) }, 'Open logs'),
      h('button', { type: 'button', class: 'btn', onclick: async () => {
        try {
          S.state = await api('/api/state?refresh=1');
        } catch (e) {
          toast(e.message);
          return;
        }
        renderSettingsPane();
      } }, 'Re-scan hardware'),
      h('button', { type: 'button', class: 'btn danger', onclick: quitTavrin }, 'Quit Tavrin')),
    h('details', { class: 'set-more' }, h('summary', null, 'Licenses & credits'), h('p', { class: 'set-sub' }, CREDITS)),
    h('p', { class: 'set-sub set-api' }, 'Your local API (compatible with the Tavrin console): GET /health and POST /chat on ' + location.origin),
  ];
}

function quitTavrin() {
  api('/api/quit', { method: 'POST' }).catch(() => {});
  if (events) events.close();
  document.body.replaceChildren(h('p', { class: 'shut-down' }, 'Tavrin has shut down. You can close this window.'));
}
