// Settings › Behaviour: how Tavrin acts, its look and its approvals.
import * as X from '../pure/settings.js';
import { h, row, S, settings } from '../shell.js';
import {
  renderSettingsPane, saveSetting, setHeading, setIntro, settingField, settingSelect, settingSwitch,
} from './window.js';

export function behaviourTab() {
  const s = settings();
  const allowed = X.alwaysAllowed(s.auto_approve);
  return [
    setHeading('Behaviour'),
    setIntro('How Tavrin talks and what it may do without asking.'),
    row('Keep Zivudirad running when the window is closed', 'Tavrin keeps working in the background; open it again any time.',
      settingSwitch('no_background', !s.no_background, true)),
    row('Keep the PC awake while Zivudirad works', 'Stops sleep (the screen can still turn off) so work never pauses.',
      settingSwitch('no_keep_awake', !s.no_keep_awake, true)),
    row('Start with ' + X.osName((S.state || {}).os), 'Quietly resumes Zivudirad after a restart (does nothing if no Zivudirad is running).',
      settingSwitch('no_autostart', !s.no_autostart, true)),
    settingField('set-user-name', 'user_name', 'Your name', s.user_name),
    settingField('set-instructions', 'custom_instructions', 'Instructions Tavrin always follows', s.custom_instructions,
      { area: true, placeholder: 'e.g. I use Rojo and Wally. Prefer OOP modules with types. Keep answers short.' }),
    settingField('set-workspace', 'workspace', 'Workspace folder (where relative file paths go)', s.workspace),
    row('Internet tools', 'Let Tavrin search the web and read pages when the PC is online.', settingSwitch('internet_tools', !!s.internet_tools)),
    row('Trust mode', 'Skip approval prompts for file changes, commands and app actions. Only turn this on if you watch what Tavrin does.',
      settingSwitch('trust_mode', !!s.trust_mode)),
    row('Always-allowed actions', allowed.length ? allowed.join(', ') : 'None yet — use “Always allow” on an approval.',
      allowed.length ? h('button', { type: 'button', class: 'btn', onclick: async () => {
        if (await saveSetting({ auto_approve: {} })) renderSettingsPane();
      } }, 'Reset') : null),
    row('Theme', null, settingSelect('theme', X.THEMES, s.theme === 'light' ? 'light' : 'dark', 'Theme')),
  ];
}
