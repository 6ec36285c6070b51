// The cloud section of Settings: sign-in, the sync key, the sync switch and status.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from 'htm/preact';
import { invoke } from '../bridge.js';
import { useStore, t, state, bump } from '../state.js';
import { relativeTime, formatNumber } from '../i18n/index.js';
import { Spinner } from '../ui/data.js';
import { toast } from '../ui/toast.js';
import { Switch, Section } from '../ui/controls.js';
import { Confirm } from '../ui/dialog.js';
import { TABLES } from '../i18n/index.js';

// A cloud command fails with a bare code; the table words the codes it knows.
function errorText(code) {
  const key = 'cloud.err.' + code;
  return Object.prototype.hasOwnProperty.call(TABLES[state.lang] || TABLES.en, key) ? t(key) : t('common.error') + ': ' + code;
}

export function CloudSection() {
  const { lang } = useStore();
  const [s, setS] = useState(null);
  const [failed, setFailed] = useState(null);
  const [key, setKey] = useState('');
  const [code, setCode] = useState(null);
  const [ask, setAsk] = useState(null);
  const alive = useRef(true);

  const load = (refresh) => invoke('cloud_status', { refresh }).then((v) => { if (alive.current) { setS(v); setFailed(null); } },
    (e) => { if (alive.current) setFailed(String(e)); });
  useEffect(() => {
    alive.current = true;
    load(false).then(() => load(true));
    return () => { alive.current = false; };
  }, []);

  // Polls only while a sign-in waits or sync is on. A poll that fails (the link
  // expired) ends the waiting: the status then shows no pending sign-in.
  const pending = !!(s && !s.signed_in && s.sign_in);
  useEffect(() => {
    if (!s) return undefined;
    if (pending) {
      const id = setInterval(() => invoke('cloud_sign_in_poll').then((done) => { if (done) load(true); },
        (e) => { toast(errorText(e), { error: true }); load(false); }), 2000);
      return () => clearInterval(id);
    }
    if (s.enabled) {
      // While a sync runs only its progress is watched; otherwise the account too.
      const id = setInterval(() => load(!s.syncing), s.syncing ? 1500 : 10000);
      return () => clearInterval(id);
    }
    return undefined;
  }, [pending, s && s.enabled, s && s.syncing]);

  // Runs one command, words its failure, and shows what it changed (a sync may
  // have brought ideas: the open views reload). A sign-in whose page could not be
  // opened is still pending, so the status is read after a failure too.
  const run = async (name, args, ok) => {
    try {
      await invoke(name, args);
      bump();
      if (ok) toast(ok);
    } catch (e) {
      toast(errorText(e), { error: true });
    }
    await load(name !== 'cloud_sign_in');
  };

  let body;
  if (!s && failed) body = html`<p class="hint">${t('cloud.intro')}</p><p class="error-box" role="alert">${errorText(failed)}</p>`;
  else if (!s) body = html`<div class="view" style="min-height:60px"><${Spinner} /></div>`;
  else if (!s.signed_in) {
    body = html`<p class="hint">${t('cloud.intro')}</p>
      ${s.sign_in ? html`<p>${t('cloud.waiting', { code: String(s.sign_in.code) })}</p>
        <div class="row"><button type="button" onClick=${() => run('cloud_sign_in', {})}>${t('cloud.reopen')}</button>
        <button type="button" onClick=${() => run('cloud_sign_out', {})}>${t('cloud.cancel')}</button></div>`
      : html`<p class="hint">${t('cloud.signInHint')}</p><button type="button" class="primary" onClick=${() => run('cloud_sign_in', {})}>${t('cloud.signIn')}</button>`}`;
  } else {
    const head = html`<div class="row"><span class="grow">${t('cloud.signedInAs', { email: s.email || '' })}</span>
      <button type="button" onClick=${() => run('cloud_sign_out', {})}>${t('cloud.signOut')}</button></div>`;
    let sync;
    if (!s.has_key) {
      sync = s.account_has_key === false
        ? html`<p class="hint">${t('cloud.enableFirstHint')}</p><button type="button" class="primary" onClick=${() => run('cloud_enable', { code: null }, t('cloud.enabledToast'))}>${t('cloud.enableFirst')}</button>`
        : html`<p class="hint">${t('cloud.enterKeyHint')}</p>
          <form class="row" onSubmit=${(e) => { e.preventDefault(); run('cloud_enable', { code: key.trim() }, t('cloud.enabledToast')); }}>
            <input class="grow" aria-label=${t('cloud.keyPlaceholder')} placeholder=${t('cloud.keyPlaceholder')} value=${key} onInput=${(e) => setKey(e.currentTarget.value)} />
            <button type="submit" class="primary">${t('cloud.join')}</button>
            <button type="button" class="link" onClick=${() => setAsk('reset')}>${t('cloud.lostKey')}</button>
          </form>`;
    } else {
      sync = html`<${Switch} label=${t('cloud.syncThisMac')} hint=${t('cloud.syncThisMacHint')} checked=${s.enabled}
          onChange=${(on) => (on ? run('cloud_enable', { code: null }, t('cloud.enabledToast')) : run('cloud_disable', {}))} />
        ${s.enabled && html`
          <p>${s.syncing ? t('cloud.syncing') : s.last_sync_at ? t('cloud.synced', { time: relativeTime(lang, s.last_sync_at) }) : t('cloud.never')}
            · ${s.pending ? t('cloud.pending', { n: formatNumber(lang, s.pending) }) : t('cloud.upToDate')}</p>
          ${s.last_error && html`<p class="error-box" role="alert">${errorText(s.last_error)}</p>`}
          ${s.last_report && html`<p class="hint">${t('cloud.lastRun', { sent: formatNumber(lang, s.last_report.pushed), received: formatNumber(lang, s.last_report.pulled) })}</p>`}
          <div class="row"><button type="button" onClick=${() => run('cloud_sync_now', {}, t('cloud.syncedToast'))}>${t('cloud.syncNow')}</button>
            ${code ? html`<button type="button" onClick=${() => setCode(null)}>${t('cloud.hideKey')}</button>`
              : html`<button type="button" onClick=${() => invoke('cloud_recovery_code').then(setCode, (e) => toast(errorText(e), { error: true }))}>${t('cloud.showKey')}</button>`}</div>
          ${code && html`<p><code class="path">${String(code)}</code> <button type="button" onClick=${() => navigator.clipboard && navigator.clipboard.writeText(String(code)).then(() => toast(t('cloud.copied')), () => {})}>${t('cloud.copy')}</button></p><p class="hint">${t('cloud.keyHint')}</p>`}`}`;
    }
    body = html`${head}${s.offline && html`<p class="hint">${t('cloud.offline')}</p>`}${sync}<p class="hint">${t('cloud.privacy')}</p>
      <button type="button" class="danger link" onClick=${() => setAsk('delete')}>${t('cloud.deleteAccount')}</button>`;
  }
  return html`
    <${Section} title=${t('cloud.title')}>
      ${body}
      ${ask === 'reset' && html`<${Confirm} title=${t('cloud.lostKey')} lines=${[t('cloud.resetConfirm')]} confirm=${t('cloud.enableFirst')} danger
        onClose=${() => setAsk(null)} onConfirm=${() => { setAsk(null); run('cloud_reset', {}); }} />`}
      ${ask === 'delete' && html`<${Confirm} title=${t('cloud.deleteTitle')} danger confirm=${t('cloud.deleteConfirm')}
        lines=${[t('cloud.deleteCopy'), t('cloud.deleteMacs'), t('cloud.deleteLocal'), t('cloud.deleteFinal')]}
        onClose=${() => setAsk(null)} onConfirm=${() => { setAsk(null); run('cloud_delete_account', {}, t('cloud.deletedToast')); }} />`}
    </${Section}>`;
}
