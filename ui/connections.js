// Settings › Connections: the MCP servers Tavrin can operate, each with its status, source, switch
// and tools, the switch for the other AI apps' connectors, and the editor of Tavrin's own
// connectors file (mcp.json). renderConnections(el) draws the pane into `el` (the settings dialog
// hosts it); an `mcp` event redraws every pane on the page, keeping the text being edited.
// The pure parts (pure/connections.js) are also loaded by the Node tests. Server names, tool
// names, commands and errors go into the page as text only.
import * as X from './pure/connections.js';
import { api, h, row, S, saveSettings, settings, sw, toast } from './shell.js';

// Draws the pane into `el`, or, when `el` holds one already, redraws its parts but the editor.
export function renderConnections(el) {
  let pane = el.querySelector(':scope > .conn-pane');
  if (!pane) {
    pane = buildConnectionsPane(X);
    el.textContent = '';
    el.appendChild(pane);
  }
  const s = settings();
  const servers = (S.state && S.state.mcp) || [];
  const top = pane.querySelector('.conn-import');
  top.replaceChildren(row(X.TEXT.importTitle, X.TEXT.importSub, sw(s.import_claude_mcp !== false, (on) => {
    saveSettings({ import_claude_mcp: on }).catch((e) => toast(e.message)).finally(refreshConnections);
  })));
  const list = pane.querySelector('.conn-list');
  list.replaceChildren();
  if (!servers.length) list.appendChild(h('p', { class: 'conn-empty' }, X.TEXT.none));
  for (const srv of servers) list.appendChild(connectionCard(X, srv, s.disabled_mcp || {}));
}

function connectionCard(X, srv, disabled) {
  const name = String(srv.name || '');
  const toggle = sw(X.isOn(disabled, name), (on) => {
    const current = settings().disabled_mcp || {};
    // An `mcp` event can redraw the cards before the save answers, from the settings of before;
    // drawing again once it has answered shows the switches as saved.
    saveSettings({ disabled_mcp: X.disabledAfter(current, name, on) })
      .catch((e) => toast(e.message))
      .finally(refreshConnections);
  });
  toggle.setAttribute('aria-label', name);
  const tools = X.toolLine(srv.tools);
  return h('div', { class: 'conn-card', 'data-name': name },
    h('div', { class: 'conn-head' },
      h('span', { class: X.dotClass(srv.status), title: String(srv.status || '') }),
      h('b', { class: 'conn-name' }, name),
      h('span', { class: 'conn-source' }, X.sourceLabel(srv.source)),
      h('span', { class: 'conn-spacer' }),
      toggle),
    tools ? h('div', { class: 'conn-tools' }, tools) : null,
    srv.error ? h('div', { class: 'conn-error' }, String(srv.error)) : null);
}

function buildConnectionsPane(X) {
  const area = h('textarea', { id: 'conn-json', class: 'conn-json', spellcheck: 'false', rows: '12' });
  const pane = h('div', { class: 'conn-pane' },
    h('h2', {}, X.TEXT.heading),
    h('p', { class: 'set-sub conn-intro' }, X.TEXT.intro),
    h('div', { class: 'conn-import' }),
    h('div', { class: 'conn-list' }),
    h('label', { class: 'conn-label', for: 'conn-json' }, X.TEXT.ownLabel),
    area,
    h('div', { class: 'conn-buttons' },
      h('button', { type: 'button', class: 'btn primary conn-save', onclick: () => saveConnectors(area) }, X.TEXT.save),
      h('button', { type: 'button', class: 'btn conn-reload', onclick: reconnectAll }, X.TEXT.reload)));
  api('/api/mcp/config').then((cfg) => {
    if (!area.dataset.edited) area.value = (cfg && cfg.json) || '';
  }).catch((e) => toast(e.message));
  area.addEventListener('input', () => {
    area.dataset.edited = '1';
  });
  return pane;
}

async function saveConnectors(area) {
  try {
    await api('/api/mcp/config', { body: { JSON: area.value } });
    toast(X.TEXT.saved);
  } catch (e) {
    toast(e.message);
  }
}

async function reconnectAll() {
  try {
    await api('/api/mcp/reload', { method: 'POST' });
    toast(X.TEXT.reconnecting);
  } catch (e) {
    toast(e.message);
  }
}

// After an `mcp` event: every pane on the page shows the new list.
export function refreshConnections() {
  document.querySelectorAll('.conn-pane').forEach((pane) => renderConnections(pane.parentElement));
}
