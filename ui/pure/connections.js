// Pure helpers of Settings › Connections (no DOM): the pane's texts, a server's dot, source and
// tool line, and the switches' next lists. The Node tests load them too.

export const TEXT = {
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
export function dotClass(status) {
  if (status === 'ready') return 'conn-dot ready';
  if (status === 'starting') return 'conn-dot loading';
  if (status === 'error') return 'conn-dot error';
  return 'conn-dot';
}

export function sourceLabel(source) {
  return source === 'tavrin' ? 'added in Tavrin' : 'from another app';
}

// The tool names joined by two blanks; empty when there are none.
export function toolLine(tools) {
  return Array.isArray(tools) ? tools.map(String).join('  ') : '';
}

// A server is on unless the settings' disabled_mcp holds its name as true.
export function isOn(disabled, name) {
  return !(disabled && Object.prototype.hasOwnProperty.call(disabled, name) && disabled[name] === true);
}

// The disabled_mcp map to save when the server's switch goes `on` (a new object).
export function disabledAfter(disabled, name, on) {
  const next = { ...(disabled || {}) };
  if (on) delete next[name];
  else next[name] = true;
  return next;
}
