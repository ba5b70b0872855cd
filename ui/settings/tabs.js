// Settings: each tab's content by its id (Connections draws itself in the pane).
import { setHeading, tabLabel } from './window.js';
import { phoneTab } from '../phone.js';
import { Voice } from '../voice.js';
import { modelsTab } from './brain.js';
import { usageTab } from './usage.js';
import { behaviourTab } from './behaviour.js';
import { growthTab } from './growth.js';
import { memoryTab } from './memory.js';
import { imagesTab } from './images.js';
import { aboutTab } from './about.js';

const TAB_CONTENT = {
  brain: modelsTab,
  usage: usageTab,
  behaviour: behaviourTab,
  growth: growthTab,
  memory: memoryTab,
  images: imagesTab,
  phone: phoneTab,
  voice: (live) => Voice.tab(live),
  about: aboutTab,
};

// The content of tab `tab`; `live` () says whether the draw it belongs to is still the last.
export function settingsTabContent(tab, live) {
  return Object.hasOwn(TAB_CONTENT, tab) ? TAB_CONTENT[tab](live) : [setHeading(tabLabel(tab))];
}
