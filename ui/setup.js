// The setup wizard: the model chooser with this PC's hardware, then the download and install
// progress until the app opens.
import * as F from './format.js';
import { $, api, fmtBytes, h, late, S, screen, setScreen, settings, speedTag } from './shell.js';

const STAGES = F.STAGES;
let draft = null;  // the chooser's name and vision box while it is redrawn
let drawn = '';  // the screen on the page: 'chooser', 'progress' or '' before the first
let saidStage = '';  // the stage last announced on the progress screen

function setupRunning() {
  const p = (S.state && S.state.setup) || {};
  return !!(p.running || p.error);
}

export function renderSetup() {
  setScreen('setup');
  const st = S.state;
  if (!S.choice) {
    const id = settings().model_id;
    S.choice = id && (st.downloaded || []).includes(id) ? id : st.recommended;
  }
  const running = setupRunning();
  const view = h('main', { class: 'setup' }, h('div', { class: 'orb big' + (running ? ' live' : '') }),
    running ? progressView() : chooserView());
  $('#root').replaceChildren(view);
  const now = running ? 'progress' : 'chooser';
  // A new screen is read from its heading, and so is one drawn again that took the focus with it
  // (Retry): the first screen keeps the page's own start.
  const lost = !document.activeElement || document.activeElement === document.body;
  if (drawn && (drawn !== now || lost)) $('.setup h1').focus({ preventScroll: true });
  drawn = now;
  if (running) {
    saidStage = '';
    updateProgress();
  }
}

function chooserView() {
  const st = S.state;
  const s = settings();
  const hw = st.hardware || {};
  if (!draft) draft = { name: s.user_name || '', vision: F.visionDefault(s, hw) };
  const gpu = F.wizardGPU(hw);
  const fits = {};
  for (const f of st.fits || []) fits[f.id] = f;
  const chosen = (st.catalog || []).find((m) => m.id === S.choice);

  const sizeLine = h('span', { class: 'size-line' });
  const fillSize = () => {
    const bytes = chosen ? chosen.size + (draft.vision ? chosen.mmproj_size || 0 : 0) : 0;
    sizeLine.replaceChildren(h('em', null, 'About ' + fmtBytes(bytes) + ' download · resumes if interrupted'));
  };
  fillSize();

  const rows = (st.catalog || []).map((m) => {
    const fit = fits[m.id] || {};
    const disabled = !fit.fits;
    const tag = m.id === st.recommended
      ? h('span', { class: 'tag best' }, 'Best for this PC')
      : speedTag(fit);
    return h('label', { class: 'brain' + (m.id === S.choice ? ' chosen' : '') + (disabled ? ' disabled' : ''), 'data-id': m.id },
      h('input', { type: 'radio', name: 'brain', value: m.id, checked: m.id === S.choice, disabled,
        onchange: () => {
          S.choice = m.id;
          // Drawn again with the choice: the arrow keys go on from the same radio, in place.
          const scroller = document.scrollingElement;
          const setupEl = $('.setup');
          const at = [scroller.scrollTop, setupEl ? setupEl.scrollTop : 0];
          renderSetup();
          const radio = $('.brain input[value="' + CSS.escape(m.id) + '"]');
          if (radio) radio.focus({ preventScroll: true });
          scroller.scrollTop = at[0];
          if ($('.setup')) $('.setup').scrollTop = at[1];
        } }),
      h('div', { class: 'brain-text' },
        h('div', { class: 'brain-name' }, m.name),
        h('div', { class: 'brain-tagline' }, m.tagline),
        fit.note ? h('div', { class: 'brain-note' }, fit.note) : null),
      h('div', { class: 'brain-side' },
        h('div', { class: 'brain-size' }, (fit.total_gb || '') + ' GB'),
        tag,
        h('div', { class: 'brain-where' }, fit.where || '')));
  });

  const name = h('input', { type: 'text', id: 'user-name', placeholder: 'What should Tavrin call you?', value: draft.name,
    oninput: (e) => (draft.name = e.target.value) });
  const vision = h('input', { type: 'checkbox', id: 'vision', checked: draft.vision,
    onchange: (e) => {
      draft.vision = e.target.checked;
      fillSize();
    } });

  return h('div', { class: 'chooser' },
    h('h1', { tabindex: '-1' }, "Hi, I'm Tavrin."),
    h('p', { class: 'lead' }, "I run entirely on this PC. Pick my brain below — I'll download it once (plus the engine that runs it), and after that I work with no internet at all."),
    h('div', { class: 'hw-card' },
      hwEntry('Graphics', gpu ? gpu.name + ' · ' + Math.round((gpu.vram_mb || 0) / 1024) + ' GB' : 'No dedicated GPU'),
      hwEntry('Memory', Math.round((hw.ram_total_mb || 0) / 1024) + ' GB RAM'),
      hwEntry('Engine', F.variantLabel(st.variant_auto))),
    h('h2', null, 'Choose a brain'),
    h('div', { class: 'brains', role: 'radiogroup', 'aria-label': 'Choose a brain' }, rows),
    h('label', { class: 'field' }, h('span', null, 'Your name (optional)'), name),
    h('label', { class: 'check' }, vision, h('span', null, 'Let Tavrin see images — screenshots, error popups, UI mockups (adds about 0.9 GB)')),
    h('div', { class: 'start-row' },
      h('button', { type: 'button', class: 'primary', id: 'start', disabled: !chosen, onclick: startSetup }, 'Download and start'),
      sizeLine));
}

function hwEntry(label, value) {
  return h('div', { class: 'hw' }, h('div', { class: 'hw-label' }, label), h('div', { class: 'hw-value' }, value));
}

async function startSetup() {
  const body = { model_id: S.choice, vision: !!draft.vision, user_name: draft.name };
  await postSetup(body);
}

// Posts a setup start and shows the progress screen at once; a refused start shows its error there.
async function postSetup(body) {
  S.state.setup = { stage: 'engine', item: '', done: 0, total: 0, speed: 0, eta: 0, error: '', running: true, log: [], model_id: body.model_id };
  renderSetup();
  try {
    await api('/api/setup/start', { method: 'POST', body });
  } catch (e) {
    // Not started: the progress screen shows why, with Retry and the way back.
    S.state.setup = { ...(S.state.setup || {}), running: false, error: e.message };
    if (screen === 'setup') updateProgress();
  }
}

function progressView() {
  return h('div', { class: 'progress-view', id: 'progress' },
    h('h1', { tabindex: '-1' }, 'Setting things up'),
    h('p', { class: 'lead' }, 'This is the only part that needs the internet. You can leave this window open and come back — if the connection drops, Tavrin picks up where it left off.'),
    h('ol', { class: 'stages', id: 'stages' }, STAGES.map(([id, label]) => h('li', { 'data-stage': id }, label))),
    h('div', { class: 'pg-line' }, h('span', { id: 'pg-item' }), h('span', { id: 'pg-amounts' })),
    h('div', { class: 'bar', id: 'pg-meter', role: 'progressbar', 'aria-label': 'Setup progress', 'aria-valuemin': '0', 'aria-valuemax': '100' },
      h('div', { class: 'bar-fill', id: 'pg-bar' })),
    h('div', { class: 'pg-line muted', id: 'pg-speed' }),
    h('div', { id: 'pg-error' }),
    h('pre', { class: 'log', id: 'pg-log' }),
    h('div', { class: 'sr-only', id: 'pg-say', role: 'status', 'aria-live': 'polite' }));
}

let entering = false;

export function updateProgress() {
  const p = S.state.setup || {};
  // A run that ended without an error and before "done" (nothing left to show here) goes back to
  // the chooser rather than leaving a progress screen without a way on.
  if (!$('#progress') || (!setupRunning() && p.stage !== 'done')) {
    renderSetup();
    return;
  }
  const marks = F.stageMarks(p.stage, !!p.error && !p.running);
  document.querySelectorAll('#stages li').forEach((li, i) => {
    li.className = marks[i];
    if (marks[i] === 'now' || marks[i] === 'failed') li.setAttribute('aria-current', 'step');
    else li.removeAttribute('aria-current');
  });
  const at = STAGES.findIndex(([id]) => id === p.stage);
  if (at >= 0 && p.running && p.stage !== saidStage) {
    saidStage = p.stage;
    // Filled a moment after the region is on the page, or a reader misses its first words.
    const text = 'Step ' + (at + 1) + ' of ' + STAGES.length + ': ' + STAGES[at][1];
    const region = $('#pg-say');
    setTimeout(() => (region.textContent = text), 50);
  }
  const message = (S.state.engine || {}).message;
  const lines = F.progressLines(p, message);
  $('#pg-item').textContent = lines.item;
  $('#pg-amounts').textContent = lines.amounts;
  $('#pg-bar').style.width = lines.bar || '0';
  const meter = $('#pg-meter');
  if (lines.bar) meter.setAttribute('aria-valuenow', String(Number(lines.bar.slice(0, -1))));
  else meter.removeAttribute('aria-valuenow');
  // A failed run's bar reads as the failure, not as the file it was fetching.
  const valueText = p.error || F.progressValueText(p, message);
  if (valueText) meter.setAttribute('aria-valuetext', valueText);
  else meter.removeAttribute('aria-valuetext');
  $('#pg-speed').textContent = lines.speed;
  const log = $('#pg-log');
  log.textContent = (p.log || []).join('\n');
  log.scrollTop = log.scrollHeight;
  const orb = $('.setup .orb');
  if (orb) orb.classList.toggle('live', !!p.running);
  const errBox = $('#pg-error');
  if (p.error) {
    const step = STAGES.find(([id]) => id === p.stage);
    errBox.replaceChildren(
      step ? h('p', { class: 'error-step' }, 'Setup stopped at “' + step[1] + '”.') : null,
      h('div', { class: 'error-box', role: 'alert' }, p.error),
      h('div', { class: 'error-actions' },
        // The same model again: the failed run's (named by the server), so its bytes so far count.
        h('button', { type: 'button', class: 'primary', onclick: () => postSetup({ model_id: p.model_id || S.choice || S.state.recommended }) }, 'Retry'),
        h('button', { type: 'button', class: 'secondary', onclick: () => {
          S.state.setup = {};
          renderSetup();
        } }, 'Choose a different brain')));
  } else {
    errBox.replaceChildren();
  }
  if (p.stage === 'done' && !p.running && !p.error && !entering) {
    entering = true;
    S.inApp = true;
    late.boot().finally(() => (entering = false));
  }
}
