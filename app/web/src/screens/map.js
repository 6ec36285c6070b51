// The start screen: the map of projects and chats, or the table of the same ideas.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from 'htm/preact';
import { invoke } from '../bridge.js';
import { t, go, bump, set, loadLocal, saveLocal, useStore } from '../state.js';
import { useData, View } from '../ui/data.js';
import { act } from '../ui/toast.js';
import { MapCanvas } from '../map/canvas.js';
import { TableView } from './table.js';
import { useTabs } from '../ui/tabs.js';
import { ChatPanel } from './chat_panel.js';
import { ChatPickerDialog } from '../ui/chat_picker.js';
import { grownChats, chatCounts } from '../map/labels.js';

const MODE = 'noverra.map.mode';
const PULSE_MS = 2600;
const NO_PULSE = { ids: new Set(), global: false };

// The chats' counts of the previous answer, kept while the page lives so that coming back
// to the map after accepting ideas elsewhere still pulses.
let previousCounts = null;

function usePulses(m) {
  const [pulse, setPulse] = useState(NO_PULSE);
  const timer = useRef(0);
  useEffect(() => {
    if (!m) return;
    const grown = grownChats(previousCounts, m.chats);
    previousCounts = chatCounts(m.chats);
    if (!grown.ids.length && !grown.global) return;
    setPulse({ ids: new Set(grown.ids), global: grown.global });
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setPulse(NO_PULSE), PULSE_MS);
  }, [m]);
  useEffect(() => () => clearTimeout(timer.current), []);
  return pulse;
}

function Totals({ m }) {
  const n = (k1, k2, v) => t(v === 1 ? k1 : k2, { n: v });
  // The separators are values: htm drops the space before a line break in a template,
  // which left "2 projects ·0 chats".
  const dot = ' · ';
  return html`<p class="map-totals">
    <span data-total="projects">${n('map.stat.project', 'map.stat.projects', m.projects.length)}</span>${dot}
    <span data-total="chats">${n('map.stat.chat', 'map.stat.chats', m.chats.length)}</span>${dot}
    <span data-total="proposed">${t('map.stat.proposed', { n: m.proposed })}</span>${dot}
    <span data-total="global">${t('map.stat.global', { n: m.global })}</span></p>`;
}

// Claude Code was found, but without the plugin in working order: nothing reaches the
// map until that is mended, so the box asks for it before anything else.
function needsPlugin(integ) {
  return !!(integ && integ.claude_path && (!integ.installed || !integ.enabled || integ.update_available));
}

function PluginBox({ integ }) {
  const [busy, setBusy] = useState(false);
  const kind = integ.installed && integ.update_available ? 'outdated' : 'missing';
  const install = async () => {
    setBusy(true);
    const r = await act((call) => call('install_integration', { allowTools: integ.tools_allowed ?? true }), { ok: t('settings.restart') });
    if (r.result) set({ integration: r.result });
    setBusy(false);
  };
  return html`<aside class="map-side card" data-side="plugin" data-map-cover="1"><strong>${t('map.plugin.' + kind)}</strong>
    <p>${t('map.plugin.' + kind + 'Body')}</p>
    <button type="button" class="primary" disabled=${busy} onClick=${install}>
      ${integ.installed ? t('settings.reinstall') : t('settings.install')}</button></aside>`;
}

function SideBox({ m, settings, integ }) {
  if (needsPlugin(integ)) return html`<${PluginBox} integ=${integ} />`;
  if (m.proposed > 0) {
    return html`<aside class="map-side card" data-side="review" data-map-cover="1"><strong>${t('map.next.review')}</strong>
      <p>${t('map.next.reviewBody', { n: m.proposed })}</p>
      <button type="button" onClick=${() => go('inbox')}>${t('map.next.reviewCta')}</button></aside>`;
  }
  if (m.pending > 0 && settings && settings.auto_ideas) {
    return html`<aside class="map-side card" data-side="generate" data-map-cover="1"><strong>${t('map.next.generate')}</strong>
      <p>${t('map.next.generateBody', { n: m.pending })}</p>
      ${settings.catch_up_ideas ? html`<p>${t('map.next.catchingUp')}</p>` : html`<button type="button"
        onClick=${() => act((call) => call('save_settings', { settings: { ...settings, catch_up_ideas: true } }), { ok: t('map.next.started') })}>
        ${t('map.next.generateCta')}</button>`}</aside>`;
  }
  return null;
}

// The tour's chat-panel steps open the first chat that has ideas.
function firstChat(m) {
  const withIdeas = m.chats.find((c) => c.ideas > 0 || c.proposed > 0);
  return (withIdeas || m.chats[0] || {}).id ?? null;
}

export function MapScreen() {
  const s = useStore();
  const [picking, setPicking] = useState(false);
  const [mode, setMode] = useState(() => (loadLocal(MODE, 'map') === 'table' ? 'table' : 'map'));
  const res = useData('mnem_map', { filter: { days: null, include_empty: mode === 'table' } });
  const settings = useData('get_settings');
  useEffect(() => {
    invoke('refresh_import').then((s) => { if (s && s.chats > 0) bump(); }, () => {});
  }, []);
  useEffect(() => {
    if (!s.tourPanel || !res.data) return;
    set({ tourPanel: false, openChat: s.openChat ?? firstChat(res.data) });
  }, [s.tourPanel, res.data]);
  // The tour's steps point at cells, chats and groups: a screen left in its table view shows
  // the map for them, without taking that as the user's choice of view.
  useEffect(() => {
    if (!s.tourMap) return;
    set({ tourMap: false });
    setMode('map');
  }, [s.tourMap]);
  const choose = (next) => { setMode(next); saveLocal(MODE, next); };
  const views = useTabs(mode, choose);
  const m = res.data;
  const pulse = usePulses(mode === 'map' ? m : null);
  return html`
    <div class="screen map-screen" data-screen="map">
      <header class="screen-head">
        <h1>${t('map.title')}</h1>
        <div class="view-switch" data-tour="view-switch" aria-label=${t('view.switch')} ...${views.list}>
          <button data-mode="map" ...${views.tab('map')}>${t('nav.map')}</button>
          <button data-mode="table" ...${views.tab('table')}>${t('table.hint')}</button>
        </div>
        ${m ? html`<${Totals} m=${m} />` : null}
        ${m ? html`<button type="button" data-pick="1" onClick=${() => setPicking(true)}>
          ${m.asked > 0 ? t(m.asked === 1 ? 'pick.waitingOne' : 'pick.waiting', { n: m.asked }) : t('pick.open')}</button>` : null}
      </header>
      <p class="hint">${t('map.hint')}</p>
      <${View} result=${res} empty=${t('map.empty')} isEmpty=${(d) => d.projects.length === 0} minHeight=${240} attrs=${views.panel}>${(d) =>
        mode === 'table' ? html`<${TableView} map=${d} attrs=${views.panel} />` : html`
          <div class="map-area" ...${views.panel}>
            <${MapCanvas} data=${d} pulse=${pulse.ids} openChat=${s.openChat} />
            <button type="button" class=${'map-dock' + (pulse.global ? ' pulse' : '')} data-tour="global-dock" data-dock="global"
              data-pulse=${pulse.global ? '1' : null} data-map-cover="1" title=${t('map.globalDock.hint')} onClick=${() => go('global')}>
              <strong>${t('map.globalDock')}</strong> <span>${d.global}</span></button>
            <${SideBox} m=${d} settings=${settings.data} integ=${s.integration} />
          </div>`}</${View}>
      ${s.openChat != null && html`<${ChatPanel} key=${s.openChat} id=${s.openChat} />`}
      ${picking && html`<${ChatPickerDialog} onClose=${() => setPicking(false)} />`}
    </div>`;
}
