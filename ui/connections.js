// Settings › Connections: the MCP servers Tavrin can operate, each with its status, source, switch
// and tools, the switch for the other AI apps' connectors, and the editor of Tavrin's own
// connectors file (mcp.json). renderConnections(el) draws the pane into `el` (the settings dialog
// hosts it); an `mcp` event redraws every pane on the page, keeping the text being edited.
// The pure parts below (TavrinConnections) are also loaded by the Node tests. Server names, tool
// names, commands and errors go into the page as text only.
(function (root) {
  'use strict';

  const TEXT = {
    heading: 'Connections',
    intro: 'Apps Tavrin can operate, like Roblox Studio and Blender. Everything runs on this PC.',
    importTitle: 'Use connectors from other apps',
    importSub: 'Already set up connectors in another AI app on this PC? Tavrin can use them too.',
    none: "No connectors found yet. For Roblox Studio, install Roblox's Studio connector, or add one below.",
    ownLabel: "Tavrin's own connectors",
    save: 'Save connectors',
    reload: 'Reconnect all',
    saved: 'Saved — connecting…',
    reconnecting: 'Reconnecting…',
  };

  // The status dot's class: ready, loading (starting), error, or plain.
  function dotClass(status) {
    if (status === 'ready') return 'conn-dot ready';
    if (status === 'starting') return 'conn-dot loading';
    if (status === 'error') return 'conn-dot error';
    return 'conn-dot';
  }

  function sourceLabel(source) {
    return source === 'tavrin' ? 'added in Tavrin' : 'from another app';
  }

  // The tool names joined by two blanks; empty when there are none.
  function toolLine(tools) {
    return Array.isArray(tools) ? tools.map(String).join('  ') : '';
  }

  // A server is on unless the settings' disabled_mcp holds its name as true.
  function isOn(disabled, name) {
    return !(disabled && Object.prototype.hasOwnProperty.call(disabled, name) && disabled[name] === true);
  }

  // The disabled_mcp map to save when the server's switch goes `on` (a new object).
  function disabledAfter(disabled, name, on) {
    const next = { ...(disabled || {}) };
    if (on) delete next[name];
    else next[name] = true;
    return next;
  }

  const api = { TEXT, dotClass, sourceLabel, toolLine, isOn, disabledAfter };
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
  else root.TavrinConnections = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);

// The page part; uses the shell's helpers (h, $, S, api, toast, settings, saveSettings, row, sw)
// at call time.

// Draws the pane into `el`, or, when `el` holds one already, redraws its parts but the editor.
function renderConnections(el) {
  const X = window.TavrinConnections;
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
    toast(window.TavrinConnections.TEXT.saved);
  } catch (e) {
    toast(e.message);
  }
}

async function reconnectAll() {
  try {
    await api('/api/mcp/reload', { method: 'POST' });
    toast(window.TavrinConnections.TEXT.reconnecting);
  } catch (e) {
    toast(e.message);
  }
}

// After an `mcp` event: every pane on the page shows the new list.
function refreshConnections() {
  document.querySelectorAll('.conn-pane').forEach((pane) => renderConnections(pane.parentElement));
}
