// The page state: one plain object, replaced field by field with set(); components
// read it with useStore() and re-render when it changes.
import { useLayoutEffect, useState } from 'preact/hooks';
import { text } from './i18n/index.js';

const listeners = new Set();

export const state = {
  ready: false,
  lang: 'en',
  settings: null,
  onboardingDone: true,
  tourOpen: false,
  screen: { name: 'map' },   // map, usage, inbox, ideas, global, project (with id), settings
  lastProject: null,          // the sidebar's project tab
  openIdea: null,             // { id, fresh }
  openChat: null,             // the chat id shown in the chat panel
  tourPanel: false,           // the tour asks the map for an open chat panel
  tourMap: false,             // the tour asks the map screen for its map, not its table
  clipboard: [],              // copied idea records
  overview: null,
  integration: null,
  update: null,
  version: 0,                 // every data view reloads when this changes
  searchFocus: 0,             // raised by Ctrl+K: the Ideas screen selects its search field
  dialogs: 0,                 // open dialogs: Escape belongs to the topmost one
};

export function set(patch) {
  Object.assign(state, typeof patch === 'function' ? patch(state) : patch);
  for (const cb of [...listeners]) cb();
}

export function bump() {
  set({ version: state.version + 1 });
}

export function go(name, extra = {}) {
  const patch = { screen: { name, ...extra } };
  if (name === 'project' && extra.id != null) patch.lastProject = extra.id;
  set(patch);
}

// Subscribed as the component is drawn, not after the next paint: a change that lands
// in between (a start-up answer) would otherwise never reach it.
export function useStore() {
  const [, tick] = useState(0);
  useLayoutEffect(() => {
    const cb = () => tick((n) => n + 1);
    listeners.add(cb);
    return () => listeners.delete(cb);
  }, []);
  return state;
}

export function t(key, vars) {
  return text(state.lang, key, vars);
}

// localStorage values are JSON; any failure gives the default.
export function loadLocal(key, fallback) {
  try {
    const raw = window.localStorage.getItem(key);
    return raw == null ? fallback : JSON.parse(raw);
  } catch {
    return fallback;
  }
}

export function saveLocal(key, value) {
  try {
    window.localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // storage full or refused: the value lives only while the page does
  }
}
