// Settings › Models: the brains, the engine and its log, the adapters, the own cloud and Zedur
// with each provider's key.
import * as X from '../pure/settings.js';
import * as F from '../format.js';
import { $, api, h, row, S, settings, speedTag, sw, toast } from '../shell.js';
import {
  asyncBox, onCommit, openSettings, renderSettingsPane, saveSetting, setFacts, setHeading, setIntro,
  setRequest, settingSelect, settingSwitch,
} from './window.js';
import { brainUpNote, chooseBrain, currentEdition, edName, setEdition } from '../models.js';

// The own cloud's address as last read (the boost selector's choice depends on it).
let cloudAddress = '';

export function modelsTab(live) {
  const st = S.state || {};
  const s = settings();
  const editions = st.editions || [];
  const current = typeof currentEdition === 'function' ? currentEdition() : s.edition || 'tavrin';
  const card = (ed) => {
    const cls = ['ed-card'];
    if (String(ed.id).includes('business')) cls.push('business');
    if (ed.fast) cls.push('speed');
    if (ed.legacy) cls.push('legacy');
    if (ed.flagship) cls.push('flagship');
    return h('button', { type: 'button', class: cls.join(' '), 'aria-pressed': ed.id === current ? 'true' : 'false', 'data-id': ed.id, onclick: () => {
      setEdition(ed.id);
      renderSettingsPane();
    } }, edName(ed), h('small', { class: 'ed-tagline' }, ed.tagline || ''));
  };
  const legacy = editions.filter((e) => e.legacy);
  const out = [
    setHeading('Tavrin models'),
    setIntro('Pick which Tavrin you talk to. You can also switch any time from the model button in the message box — even mid-chat.'),
    h('div', { class: 'ed-cards' }, editions.filter((e) => !e.legacy).map(card)),
    legacy.length ? h('details', { class: 'set-more' }, h('summary', null, 'Previous models'), h('div', { class: 'ed-cards' }, legacy.map(card))) : null,
    setHeading('Brain'),
    setIntro('The brain on your PC that powers every Tavrin model. Bigger = smarter but slower and needs more memory. Downloaded brains switch instantly.'),
    setFacts(X.engineFacts(st.engine, F.tuneSummary(st.engine, st.tune, st.tuning))),
    h('div', { class: 'model-list' }, (st.catalog || []).map((m) => brainEntry(m))),
    row('Vision', 'Understand images and screenshots (uses ~1 GB more memory).', settingSwitch('vision', !!s.vision)),
    row('Context size', 'How much conversation Tavrin can hold at once. Bigger uses more memory.',
      settingSelect('context_size', X.CONTEXT_SIZES, Number(s.context_size) || 0, 'Context size')),
    row('Engine', "Auto picks Vulkan for a graphics card, CPU otherwise. Auto-tune also tries a laptop's built-in GPU.",
      settingSelect('engine_variant', X.ENGINES, s.engine_variant || 'auto', 'Engine')),
    ownCloudPane(live),
    zedurSection(),
    autoTuneRow(),
    row('Free GPU memory when idle', 'Unloads the brain so games get the VRAM back; reloads on your next message.',
      settingSelect('idle_unload_min', X.IDLE_UNLOAD, Number(s.idle_unload_min) || 0, 'Free GPU memory when idle')),
    ...adapterRows(),
    h('div', { class: 'set-buttons' },
      h('button', { type: 'button', class: 'btn', onclick: () => {
        setRequest('/api/engine/restart');
        toast('Restarting the engine…');
      } }, 'Restart engine'),
      h('button', { type: 'button', class: 'btn', onclick: showEngineLog }, 'Show engine log')),
  ];
  return out;
}

function brainEntry(m) {
  const st = S.state || {};
  const fit = (st.fits || []).find((f) => f.id === m.id) || {};
  const active = m.id === settings().model_id;
  const downloaded = (st.downloaded || []).includes(m.id);
  const actions = [];
  if (active) {
    actions.push(h('span', { class: 'tag active' }, 'Active'));
  } else {
    actions.push(h('button', { type: 'button', class: 'btn small', onclick: () => chooseBrain(m.id) },
      downloaded ? 'Switch to this' : 'Download ' + (fit.total_gb || '?') + ' GB and switch'));
    if (downloaded) {
      actions.push(h('button', { type: 'button', class: 'btn small danger', onclick: () => deleteDownload(m) }, 'Delete download'));
    }
  }
  return h('div', { class: 'model-entry' + (active ? ' active' : ''), 'data-id': m.id },
    h('span', { class: 'radio' + (active ? ' on' : ''), role: 'radio', 'aria-checked': active ? 'true' : 'false', 'aria-label': m.name }),
    h('div', { class: 'model-entry-text' },
      h('div', { class: 'set-title' }, m.name),
      h('div', { class: 'set-sub' }, m.tagline || ''),
      brainUpNote(m.id),
      h('div', { class: 'model-entry-actions' }, actions)),
    h('div', { class: 'model-entry-side' },
      fit.recommended ? h('span', { class: 'tag best' }, 'Best for this PC') : speedTag(fit),
      h('div', { class: 'brain-where' }, fit.where || '')));
}

// Deletes a downloaded model after the user agrees, then draws the pane from a fresh snapshot.
async function deleteDownload(m) {
  if (!confirm('Delete the download of ' + m.name + '? You can download it again later.')) return;
  if (!(await setRequest('/api/model/delete', { model_id: m.id }))) return;
  try {
    S.state = await api('/api/state');
  } catch (e) {
    // Drawn from the snapshot the page holds.
  }
  renderSettingsPane();
}

function adapterRows() {
  const st = S.state || {};
  const files = Array.isArray(st.adapters) ? st.adapters : [];
  const rows = [row('Tavrin LoRA adapters',
    files.length ? 'Fine-tuned adapters found — enable to load them on top of the brain.'
      : 'Drop a .gguf LoRA trained for the active brain into the adapters folder.',
    h('button', { type: 'button', class: 'btn', onclick: () => setRequest('/api/open-folder', { Which: 'adapters' }) }, 'Open folder'))];
  for (const name of files) {
    const on = (settings().adapters || []).includes(name);
    const toggle = sw(on, (next) => saveSetting({ adapters: X.adaptersAfter(settings().adapters, name, next) }));
    toggle.setAttribute('aria-label', String(name));
    rows.push(h('div', { class: 'set-adapter' }, row(String(name), 'LoRA adapter', toggle)));
  }
  return rows;
}

async function showEngineLog() {
  let text;
  try {
    text = await api('/api/logs');
  } catch (e) {
    toast(e.message);
    return;
  }
  const pane = $('#set-pane');
  if (!pane) return;
  const old = $('.engine-log', pane);
  if (old) old.remove();
  const block = h('pre', { class: 'engine-log' }, typeof text === 'string' && text !== '' ? text : '(no engine output yet)');
  ($('.set-body', pane) || pane).appendChild(block);
  block.scrollIntoView({ block: 'nearest' });
}

function autoTuneRow() {
  const st = S.state || {};
  const tuning = !!st.tuning;
  const btn = h('button', { type: 'button', class: 'btn', disabled: tuning, onclick: async () => {
    btn.disabled = true;
    btn.textContent = 'Tuning…';
    if (await setRequest('/api/engine/tune')) toast('Tuning Tavrin for this PC…');
    else {
      btn.disabled = false;
      btn.textContent = 'Re-tune now';
    }
  } }, tuning ? 'Tuning…' : 'Re-tune now');
  return row('Auto-tune for this PC', 'Times a few engine setups the first time a brain runs here and keeps the fastest. Takes a minute or two, once.',
    h('div', { class: 'set-pair' }, settingSwitch('auto_tune', settings().auto_tune !== false), btn));
}

// The own-cloud pane: filled in when GET /api/cloud/me answers.
function ownCloudPane(live) {
  const load = () => api('/api/cloud/me')
    .then((res) => ownCloudContent(res || {}))
    .catch(() => [h('p', { class: 'set-sub' }, "Couldn't reach Tavrin Cloud — Tavrin is answering on this PC.")]);
  return h('div', { class: 'own-cloud' }, setHeading('✦ Tavrin Cloud'),
    asyncBox('cloud', 'own-cloud-body', h('p', { class: 'set-sub' }, 'Checking…'), load, live));
}

function ownCloudContent(res) {
  cloudAddress = String(res.url || '');
  const boost = $('#boost-select');
  if (boost && !boost.dataset.touched) boost.value = F.boostChoice(settings(), cloudAddress);
  const line = (text) => h('p', { class: 'set-sub' }, text);
  if (!cloudAddress) {
    const input = h('input', { type: 'text', id: 'cloud-url', class: 'set-input', placeholder: 'https://cloud.example.com' });
    return [
      line("Tavrin Cloud isn't connected in this copy yet — Tavrin uses this PC's brain and any Zedur keys below."),
      row('Tavrin Cloud address', 'For the Tavrin owner: paste your Tavrin Cloud site address once.',
        h('div', { class: 'set-pair' }, input, h('button', { type: 'button', class: 'btn', onclick: async () => {
          if (!(await saveSetting({ cloud_url: input.value.trim() }))) return;
          toast('Connected to Tavrin Cloud');
          openSettings('brain');
        } }, 'Connect'))),
    ];
  }
  const me = res.me;
  if (!me || typeof me !== 'object' || me.offline) return [line('Offline right now — Tavrin is answering on this PC.')];
  let trees = 'Every answer in VodOrad helps plant real trees (through Tavrin\'s tree-planting partner). Replies can take a little longer.';
  if (me.trees !== undefined && me.trees !== null) trees += ' Tavrin users have helped plant ' + String(me.trees) + ' trees this month.';
  const name = h('input', { type: 'text', id: 'eco-name', class: 'set-input', maxlength: '24', placeholder: 'Your name (optional)' });
  name.value = String(me.eco_name || '');
  return [
    line("Tavrin Cloud gives every message fast cloud brains, and real work gets the top brains with a final check on big jobs. Messages that use it go to Tavrin's partner AI providers; when the cloud can't answer, this PC does."),
    row('🌳 Tavrin VodOrad', trees, settingSwitch('tree_mode', !!settings().tree_mode)),
    row('🌳 Tree leaderboard',
      "You've given " + String(me.eco_mine || 0) + " VodOrad answers. Add a name to show it on the makers' public tree leaderboard, or leave it blank to stay off it.",
      h('div', { class: 'set-pair' }, name, h('button', { type: 'button', class: 'btn', onclick: async () => {
        const res2 = await setRequest('/api/cloud/eco-name', { name: name.value.trim() });
        if (!res2) return;
        const shown = String(res2.name || '');
        toast(shown ? "You're on the board as " + shown : "You're off the board");
      } }, 'Save'))),
  ];
}

function zedurSection() {
  const st = S.state || {};
  const s = settings();
  const sel = settingSelect('cloud_boost', X.BOOSTS, F.boostChoice(s, cloudAddress), 'When to use Zedur');
  sel.id = 'boost-select';
  sel.addEventListener('change', () => (sel.dataset.touched = '1'));
  const out = [
    setHeading('⚡ Zedur (Tavrin Cloud)', 'zedur'),
    setIntro("Zedur lets Tavrin answer with Tavrin Cloud when you're online: about a second to start, and much smarter on code, Roblox, websites and plans. It's built in, so there's nothing to set up. When you're offline, Tavrin answers right here on your PC."),
    row('When to use Zedur', 'Every message is the fastest. Hard questions only keeps quick chats on this PC.', sel),
  ];
  const providers = Array.isArray(st.cloud_providers) ? st.cloud_providers : [];
  if (providers.length) {
    out.push(h('details', { class: 'set-more' }, h('summary', null, 'Advanced: use your own keys'),
      providers.map((p) => providerRow(p))));
  }
  return out;
}

function providerRow(p) {
  const st = S.state || {};
  const keys = settings().cloud_keys || {};
  const saved = keys[p.ID] === 'saved';
  const status = (st.cloud || {})[p.ID];
  const sub = (saved ? '✓ Connected' : 'Not connected') + (status ? ' · ' + status : '');
  const field = h('input', { type: 'password', id: 'key-' + p.ID, class: 'set-input', autocomplete: 'off',
    placeholder: saved ? 'Key saved — paste a new one to replace' : 'Paste free API key' });
  onCommit(field, (v) => {
    if (v.trim()) saveKey(p, v.trim(), field);
  });
  const link = keyLink(p.KeyURL);
  return row(String(p.Name || p.ID), sub,
    h('div', { class: 'set-pair' }, field, link,
      saved ? h('button', { type: 'button', class: 'btn small', onclick: () => saveKey(p, '', field) }, 'Remove') : null));
}

function keyLink(url) {
  const href = F.safeLink(url);
  return href ? h('a', { class: 'set-link', href, target: '_blank', rel: 'noopener noreferrer' }, 'Get free key') : null;
}

// Saves one provider's key (empty: removes it); the other keys travel as the masked state shows
// them, which the route keeps.
async function saveKey(p, key, field) {
  const s = settings();
  const patch = { cloud_keys: { ...(s.cloud_keys || {}), [p.ID]: key } };
  if (key && (S.turboSetup || S.fromZedurOffer) && !s.cloud_boost) patch.cloud_boost = 'always';
  field.value = '';
  if (!(await saveSetting(patch))) return;
  toast(p.Name + (key ? ' key saved — Zedur is on' : ' key removed'));
  renderSettingsPane();
}
