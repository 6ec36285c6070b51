// The seven screens, by the name the page state uses.
import { MapScreen } from './map.js';
import { ProjectScreen } from './project.js';
import { InboxScreen } from './inbox.js';
import { IdeasScreen } from './ideas.js';
import { GlobalScreen } from './global.js';
import { SettingsScreen } from './settings.js';
import { UsageScreen } from './usage.js';

export const SCREENS = {
  map: MapScreen,
  usage: UsageScreen,
  inbox: InboxScreen,
  ideas: IdeasScreen,
  global: GlobalScreen,
  project: ProjectScreen,
  settings: SettingsScreen,
};
