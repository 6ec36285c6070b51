// The seven screens, by the name the page state uses.
import { IdeasScreen, InboxScreen, GlobalScreen, ProjectScreen } from './placeholders.js';
import { MapScreen } from './map.js';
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
