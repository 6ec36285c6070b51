// The page: start-up calls, the onboarding wizard or the main frame, the change-marker
// poll, the keyboard, the sidebar and the screens.
import { useEffect } from 'preact/hooks';
import { html } from 'htm/preact';
import { invoke, listen } from './bridge.js';
import { firstCalls } from './first_calls.js';
import { state, set, bump, go, useStore, t } from './state.js';
import { pickLanguage } from './i18n/index.js';
import { SCREENS } from './screens/index.js';
import { Toaster, toast, act } from './ui/toast.js';
import { watchChanges } from './marker.js';
import { Onboarding } from './screens/onboarding.js';
import { Tour } from './screens/tour.js';
import { IdeaPanel } from './ui/idea_panel.js';
import { ClipboardBar } from './ui/clipboard.js';

export const POLL_MS = 2000;

// The start-up calls went out as the bundle began; the frame waits only for the three
// it needs.
export async function start() {
  const first = Promise.all([firstCalls.settings, firstCalls.onboarding, firstCalls.tour]);
  firstCalls.integration.then((integration) => set({ integration }), () => {});
  firstCalls.update.then((update) => set({ update }), () => {});
  const [settings, onboarding, tour] = await first;
  set({
    settings,
    lang: pickLanguage(settings && settings.language, navigator.language),
    onboardingDone: !!onboarding,
    tourDone: !!tour,
    tourOpen: !!onboarding && !tour,
    ready: true,
  });
  listen('update-ready', (update) => set({ update }));
  listen('plugin-updated', (integration) => {
    set({ integration });
    toast(t('update.pluginFollowed', { v: (integration && (integration.plugin_version || integration.app_version)) || '' }));
  });
}

// Reloads the views when the store changed, whoever changed it.
function useChangeMarker() {
  useEffect(() => watchChanges(POLL_MS), []);
}

function useOverview() {
  const { version } = useStore();
  useEffect(() => {
    invoke('overview').then((overview) => set({ overview }), () => {});
  }, [version]);
}

function useKeyboard() {
  useEffect(() => {
    const onKey = (e) => {
      if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key === 'k' || e.key === 'K')) {
        e.preventDefault();
        go('ideas');
        set({ searchFocus: state.searchFocus + 1 });
      } else if (e.key === 'Escape' && !state.dialogs && state.openIdea) {
        set({ openIdea: null });
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}

function NavItem({ name, label, current, children, tour, extra = {} }) {
  const on = current.name === name && (name !== 'project' || current.id === extra.id);
  return html`
    <li class=${'nav-item' + (on ? ' on' : '')}>
      <button type="button" class="nav-button" aria-current=${on ? 'page' : undefined} data-tour=${tour}
        onClick=${() => go(name, extra)}><span class="grow">${label}</span>${children}</button>
    </li>`;
}

function Count({ n, label }) {
  return n ? html`<span class="badge" aria-label=${label + ': ' + n}>${n}</span>` : null;
}

function Sidebar() {
  const s = useStore();
  const o = s.overview;
  const cur = s.screen;
  const tab = s.lastProject != null && o ? o.projects.find((p) => p.id === s.lastProject) : null;
  const showTab = s.lastProject != null && (tab || (cur.name === 'project' && cur.id === s.lastProject));
  const integ = s.integration;
  const settingsDot = integ && (!integ.installed || integ.update_available);
  const closeTab = () => {
    const wasShown = cur.name === 'project' && cur.id === s.lastProject;
    set({ lastProject: null });
    if (wasShown) go('map');
  };
  return html`
    <nav class="sidebar" aria-label="Noverra">
      <div class="brand"><span class="mark" aria-hidden="true"></span><span>Noverra</span></div>
      <ul class="plain">
        <${NavItem} name="ideas" label=${t('nav.ideas')} current=${cur} tour="nav-ideas">
          <kbd class="hint">Ctrl K</kbd>
        </${NavItem}>
        <${NavItem} name="map" label=${t('nav.map')} current=${cur} />
        ${showTab && html`
          <li class=${'nav-item tab' + (cur.name === 'project' && cur.id === s.lastProject ? ' on' : '')}>
            <button type="button" class="nav-button" onClick=${() => go('project', { id: s.lastProject })}>
              <span class="dot" aria-hidden="true" style=${`--dot:hsl(${(s.lastProject * 47) % 360} 60% 50%)`}></span>
              <span class="grow">${tab ? tab.name : ''}</span>
              ${tab && html`<${Count} n=${tab.new_memories} label=${t('nav.inbox')} />`}
            </button>
            <button type="button" class="icon" aria-label=${t('common.close')} onClick=${closeTab}>×</button>
          </li>`}
        <${NavItem} name="inbox" label=${t('nav.inbox')} current=${cur} tour="nav-review">
          ${o && (o.inbox ? html`<${Count} n=${o.inbox} label=${t('nav.inbox')} />`
            : o.suggestions > 0 ? html`<span class="dot" role="img" aria-label=${t('nav.inbox')}></span>` : null)}
        </${NavItem}>
        <${NavItem} name="global" label=${t('nav.global')} current=${cur}>
          ${o && html`<span class="count" aria-label=${t('nav.global') + ': ' + o.global}>${o.global}</span>`}
        </${NavItem}>
      </ul>
      <ul class="plain foot">
        ${s.update && s.update.ready && html`
          <li class="nav-note">
            <span>${t('update.ready', { v: s.update.ready })}</span>
            <button type="button" class="primary small" onClick=${() => act((call) => call('install_update'))}>${t('update.restart')}</button>
          </li>`}
        <${NavItem} name="usage" label=${t('nav.usage')} current=${cur} />
        <${NavItem} name="settings" label=${t('nav.settings')} current=${cur} tour="nav-settings">
          ${settingsDot && html`<span class="dot" role="img" aria-label=${t('settings.notInstalled')}></span>`}
        </${NavItem}>
      </ul>
    </nav>`;
}

function Frame() {
  const s = useStore();
  useChangeMarker();
  useOverview();
  useKeyboard();
  const Screen = SCREENS[s.screen.name] || SCREENS.map;
  return html`
    <div class="frame" lang=${s.lang}>
      <${Sidebar} />
      <main class="main" tabindex="-1" aria-label=${t('nav.' + (s.screen.name === 'project' ? 'projects' : s.screen.name))}>
        <${Screen} ...${s.screen} key=${s.screen.name + ':' + (s.screen.id ?? '')} />
        <${ClipboardBar} />
      </main>
      ${s.openIdea && html`<${IdeaPanel} key=${s.openIdea.id} />`}
      ${s.tourOpen && html`<${Tour} />`}
    </div>`;
}

export function App() {
  const s = useStore();
  useEffect(() => { document.documentElement.lang = s.lang; }, [s.lang]);
  if (!s.ready) return html`<div class="boot" aria-busy="true"></div>`;
  return html`
    ${s.onboardingDone ? html`<${Frame} />` : html`<${Onboarding} onDone=${(integration) => {
      set({ onboardingDone: true, integration: integration || state.integration, tourOpen: !state.tourDone });
      bump();
    }} />`}
    <${Toaster} />`;
}
