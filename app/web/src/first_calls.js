// The page's start-up calls, asked while the rest of the bundle is still being
// evaluated: main.js imports this module before any other, and it needs nothing but
// the bridge, so the answers are on their way while the screens, the texts and the
// renderer are set up. start() in app.js takes them from here.
import { invoke } from './bridge.js';

export const firstCalls = {
  settings: invoke('get_settings').catch(() => null),
  onboarding: invoke('onboarding_done').catch(() => true),
  tour: invoke('tour_done').catch(() => true),
  integration: invoke('integration_status'),
  update: invoke('update_status'),
};
