// Settings: Claude Code integration, updates, cloud, ideas, briefing size, language,
// tour, removed items, data.
import { useEffect, useState } from 'preact/hooks';
import { html } from 'htm/preact';
import { invoke } from '../bridge.js';
import { state, set, go, useStore, t } from '../state.js';
import { pickLanguage, formatDate, formatNumber } from '../i18n/index.js';
import { useData, View, ErrorBox } from '../ui/data.js';
import { act, toast, errorToast } from '../ui/toast.js';
import { Switch, Choice, Section } from '../ui/controls.js';
import { CloudSection } from './cloud.js';
import { RemovedSection } from './removed.js';

function Integration() {
  const { integration: s } = useStore();
  const [busy, setBusy] = useState(false);
  if (!s) return html`<${Section} title=${t('settings.integration')}><div class="view" style="min-height:96px"></div></${Section}>`;
  const replace = async (fn, ok) => {
    setBusy(true);
    const r = await act(fn, { ok });
    if (r.result) set({ integration: r.result });
    setBusy(false);
  };
  return html`
    <${Section} title=${t('settings.integration')}>
      <p>${s.claude_path ? t('settings.claudeFound', { version: s.claude_version || '' }) : t('settings.claudeMissing')}</p>
      <p>${s.installed ? t('settings.installed', { version: s.plugin_version || '' }) : t('settings.notInstalled')}
        ${s.installed && !s.enabled ? html` · <em>${t('settings.disabled')}</em>` : ''}</p>
      <${Switch} label=${t('settings.allowTools')} hint=${t('settings.allowToolsHint', { path: s.settings_path })}
        checked=${!!s.tools_allowed} disabled=${busy}
        onChange=${(on) => replace((call) => call('set_tools_allowed', { allow: on }).then(() => ({ ...state.integration, tools_allowed: on })))} />
      <div class="row">
        <button type="button" class="primary" disabled=${busy || !s.claude_path}
          onClick=${() => replace((call) => call('install_integration', { allowTools: s.tools_allowed ?? true }), t('settings.restart'))}>
          ${s.installed ? t('settings.reinstall') : t('settings.install')}</button>
        ${s.installed && html`<button type="button" disabled=${busy}
          onClick=${() => replace((call) => call('uninstall_integration'))}>${t('settings.uninstall')}</button>`}
      </div>
    </${Section}>`;
}

function Updates() {
  const { update } = useStore();
  const info = useData('app_info');
  const [busy, setBusy] = useState(false);
  const installed = (update && update.current) || (info.data && info.data.version) || '';
  const check = async () => {
    setBusy(true);
    try {
      const u = await invoke('check_updates');
      set({ update: u });
      if (!u.ready) toast(t('update.upToDate'));
    } catch (err) { errorToast(err); }
    setBusy(false);
  };
  return html`
    <${Section} title=${t('update.title')}>
      <p class="hint">${t('update.hint')}</p>
      ${update && update.ready && html`<p>${t('update.ready', { v: update.ready })}</p>`}
      <p>${t('update.installed', { v: installed })}</p>
      <div class="row">
        ${update && update.ready && html`<button type="button" class="primary" onClick=${() => act((call) => call('install_update'))}>${t('update.restart')}</button>`}
        <button type="button" disabled=${busy} onClick=${check}>${t('update.check')}</button>
      </div>
    </${Section}>`;
}

function nowIso() {
  return new Date().toISOString().replace(/\.\d+Z$/, 'Z');
}

async function saveField(field, value) {
  const next = { ...state.settings, [field]: value };
  const r = await act((call) => call('save_settings', { settings: next }));
  if (r.result) set({ settings: r.result });
}

function IdeasSettings() {
  const { settings: s, lang } = useStore();
  return html`
    <${Section} title=${t('settings.ideas')}>
      <${Choice} label=${t('settings.ideas')} name="auto_ideas" value=${s.auto_ideas ? 'auto' : 'ask'}
        onChange=${(v) => saveField('auto_ideas', v === 'auto')} options=${[
          { value: 'auto', label: t('ideas.auto'), hint: t('ideas.autoHint') },
          { value: 'ask', label: t('ideas.ask'), hint: t('ideas.askHint') }]} />
      <${Switch} label=${t('settings.catchUp')} hint=${t('settings.catchUpHint')} checked=${s.catch_up_ideas}
        onChange=${(on) => saveField('catch_up_ideas', on)} />
      <div class="row">
        <span class="grow">${t('settings.since')}: <strong>${s.ideas_since && !Number.isNaN(new Date(s.ideas_since).getTime())
          ? formatDate(lang, new Date(s.ideas_since), true) : t('settings.sinceAll')}</strong></span>
        ${s.ideas_since
          ? html`<button type="button" onClick=${() => saveField('ideas_since', null)}>${t('settings.includeOld')}</button>`
          : html`<button type="button" onClick=${() => saveField('ideas_since', nowIso())}>${t('settings.startFresh')}</button>`}
      </div>
    </${Section}>`;
}

function Briefing() {
  const { settings: s, lang } = useStore();
  const [value, setValue] = useState(s.briefing_chars);
  useEffect(() => setValue(s.briefing_chars), [s.briefing_chars]);
  const save = () => { if (value !== state.settings.briefing_chars) saveField('briefing_chars', value); };
  return html`
    <${Section} title=${t('settings.briefing')}>
      <p class="hint">${t('settings.briefingHint')}</p>
      <div class="row">
        <input type="range" class="grow" min="1000" max="8000" step="250" value=${value} aria-label=${t('settings.briefing')}
          onInput=${(e) => setValue(Number(e.currentTarget.value))} onPointerUp=${save} onKeyUp=${save} />
        <output aria-label=${t('settings.briefing') + ' value'}>${formatNumber(lang, value)} · ~${formatNumber(lang, Math.round(value / 4))} tokens</output>
      </div>
    </${Section}>`;
}

function Language() {
  const { settings: s } = useStore();
  const choose = async (language) => {
    const r = await act((call) => call('save_settings', { settings: { ...state.settings, language } }));
    if (r.result) set({ settings: r.result, lang: pickLanguage(r.result.language, navigator.language) });
  };
  const value = s.language === 'es' || s.language === 'en' ? s.language : 'auto';
  return html`
    <${Section} title=${t('settings.language')}>
      <${Choice} label=${t('settings.language')} name="language" value=${value} onChange=${choose} options=${[
        { value: 'auto', label: t('settings.auto') },
        { value: 'es', label: 'Español' },
        { value: 'en', label: 'English' }]} />
    </${Section}>`;
}

function Data() {
  const info = useData('app_info');
  const [busy, setBusy] = useState(false);
  const reimport = async () => {
    setBusy(true);
    await act((call) => call('refresh_import'), { ok: (r) => t('settings.imported', r) });
    setBusy(false);
  };
  return html`
    <${Section} title=${t('settings.data')}>
      <${View} result=${info} minHeight=${60}>${(a) => html`
        <p class="hint">${t('settings.dataHint')}</p>
        <p><code class="path">${a.data_dir}</code></p>
        <div class="row"><button type="button" disabled=${busy} onClick=${reimport}>${t('settings.reimport')}</button></div>
        <p class="hint">Noverra ${a.version}</p>`}</${View}>
    </${Section}>`;
}

export function SettingsScreen() {
  const { settings } = useStore();
  return html`
    <div class="screen settings">
      <header class="screen-head"><h1>${t('settings.title')}</h1></header>
      <${Integration} />
      <${Updates} />
      <${CloudSection} />
      ${settings ? html`<${IdeasSettings} /><${Briefing} /><${Language} />` : html`<${ErrorBox} error=${'get_settings'} />`}
      <${Section} title=${t('settings.tour')}>
        <p class="hint">${t('settings.tourHint')}</p>
        <button type="button" onClick=${() => { go('map'); set({ tourOpen: true }); }}>${t('settings.tourShow')}</button>
      </${Section}>
      <${RemovedSection} />
      <${Data} />
    </div>`;
}
