// The first-run wizard: welcome, scan, ideas, history (or the chat picker), connect, done.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { html } from 'htm/preact';
import { invoke } from '../bridge.js';
import { state, set, t } from '../state.js';
import { Choice } from '../ui/controls.js';
import { Spinner, ErrorBox } from '../ui/data.js';
import { formatNumber } from '../i18n/index.js';
import { ChatPickList, useRecentChats } from '../ui/chat_picker.js';

const STRIP = ['welcome', 'scan', 'ideas', 'history', 'connect', 'done'];

function Steps({ step }) {
  const at = STRIP.indexOf(step === 'pick' ? 'history' : step);
  return html`<ol class="steps" aria-label="${at + 1} / ${STRIP.length}">
    ${STRIP.map((s, i) => html`<li class=${i < at ? 'past' : i === at ? 'on' : ''} aria-current=${i === at ? 'step' : undefined}></li>`)}
  </ol>`;
}

function Scan({ onFound }) {
  const [res, setRes] = useState(null);
  useEffect(() => {
    (async () => {
      try {
        await invoke('refresh_import');
        const overview = await invoke('overview');
        const map = await invoke('mnem_map', { filter: { days: null, include_empty: false } });
        const found = { projects: overview.projects.length, ideas: overview.memories, pending: map.pending };
        setRes(found);
        onFound(found);
      } catch (err) {
        setRes({ error: String(err) });
      }
    })();
  }, []);
  if (!res) return html`<p>${t('onboarding.scanning')}</p><${Spinner} />`;
  if (res.error) return html`<${ErrorBox} error=${res.error} />`;
  return html`<p>${t('onboarding.foundBody', { projects: formatNumber(state.lang, res.projects), ideas: formatNumber(state.lang, res.ideas) })}</p>`;
}

function Picker({ picked, setPicked }) {
  const chats = useRecentChats(3, setPicked);
  return html`<${ChatPickList} chats=${chats} picked=${picked} setPicked=${setPicked} />`;
}

export function Onboarding({ onDone }) {
  const [step, setStep] = useState('welcome');
  const [found, setFound] = useState(null);
  const [ideas, setIdeas] = useState('auto');
  const [history, setHistory] = useState('fresh');
  const [picked, setPicked] = useState([]);
  const [allowTools, setAllowTools] = useState(true);
  const [integration, setIntegration] = useState(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const pending = (found && found.pending) || 0;
  const card = useRef(null);
  // The buttons are keyed, so that Next stays Next from one step to the next and Back
  // stays Back (unkeyed, the Next just pressed became the next step's Back, and a second
  // Enter went back). A focus lost while the buttons were disabled goes to the step's
  // main button.
  useLayoutEffect(() => {
    const a = document.activeElement;
    if (busy || (a && a !== document.body)) return;
    const main = card.current && card.current.querySelector('.row.end button.primary:not([disabled])');
    if (main) main.focus();
  }, [step, busy]);

  useEffect(() => {
    invoke('integration_status').then(setIntegration, () => {});
  }, []);

  const run = async (fn) => {
    setBusy(true);
    setError(null);
    try { await fn(); } catch (err) { setError(String(err)); }
    setBusy(false);
  };

  const saveSettings = async () => {
    const current = state.settings || await invoke('get_settings');
    const next = {
      ...current,
      auto_ideas: ideas === 'auto',
      catch_up_ideas: pending > 0 && history === 'all',
      ideas_since: pending > 0 && history !== 'all' ? new Date().toISOString().replace(/\.\d+Z$/, 'Z') : null,
    };
    set({ settings: await invoke('save_settings', { settings: next }) });
  };

  let body;
  let buttons;
  const next = (label, fn) => html`<button type="button" key="next" class="primary" disabled=${busy} onClick=${fn}>${label}</button>`;
  const back = (to) => html`<button type="button" key="back" disabled=${busy} onClick=${() => setStep(to)}>${t('onboarding.back')}</button>`;
  if (step === 'welcome') {
    body = html`<h1>${t('onboarding.welcome')}</h1><p>${t('onboarding.welcomeBody')}</p>`;
    buttons = next(t('onboarding.start'), () => setStep('scan'));
  } else if (step === 'scan') {
    body = html`<h1>${t('onboarding.found')}</h1><${Scan} onFound=${setFound} />`;
    buttons = next(t('onboarding.next'), () => setStep('ideas'));
  } else if (step === 'ideas') {
    body = html`<h1>${t('onboarding.ideas')}</h1><p>${t('onboarding.ideasBody')}</p>
      <${Choice} label=${t('onboarding.ideas')} name="ideas" value=${ideas} onChange=${setIdeas} options=${[
        { value: 'auto', label: t('ideas.auto'), hint: t('ideas.autoHint') },
        { value: 'ask', label: t('ideas.ask'), hint: t('ideas.askHint') }]} />`;
    buttons = html`${back('scan')}${next(t('onboarding.next'), () => (pending > 0 ? setStep('history')
      : run(async () => { await saveSettings(); setStep('connect'); })))}`;
  } else if (step === 'history') {
    body = html`<h1>${t('onboarding.history')}</h1><p>${t('onboarding.historyBody', { n: formatNumber(state.lang, pending) })}</p>
      <${Choice} label=${t('onboarding.history')} name="history" value=${history} onChange=${setHistory} options=${[
        { value: 'all', label: t('history.all'), hint: t('history.allHint') },
        { value: 'pick', label: t('history.pick'), hint: t('history.pickHint') },
        { value: 'fresh', label: t('history.fresh'), hint: t('history.freshHint') }]} />`;
    buttons = html`${back('ideas')}${next(t('onboarding.next'), () => run(async () => {
      await saveSettings();
      setStep(history === 'pick' ? 'pick' : 'connect');
    }))}`;
  } else if (step === 'pick') {
    body = html`<h1>${t('pick.title')}</h1><p>${t('pick.body')}</p><${Picker} picked=${picked} setPicked=${setPicked} />`;
    buttons = html`${back('history')}${next(t('onboarding.next'), () => run(async () => {
      await invoke('ask_chat_ideas', { ids: picked });
      setStep('connect');
    }))}`;
  } else if (step === 'connect') {
    const path = (integration && integration.installed && integration.settings_path) || '~/.claude/settings.json';
    body = html`<h1>${t('onboarding.connect')}</h1><p>${t('onboarding.connectBody')}</p>
      <label class="check-row"><input type="checkbox" checked=${allowTools} onChange=${(e) => setAllowTools(e.currentTarget.checked)} />
        <span><span class="label">${t('settings.allowTools')}</span><small class="hint">${t('settings.allowToolsHint', { path })}</small></span></label>
      ${busy && html`<p>${t('onboarding.installing')}</p>`}`;
    buttons = html`<button type="button" key="skip" disabled=${busy} onClick=${() => finish()}>${t('onboarding.skip')}</button>
      ${next(t('settings.install'), () => run(async () => {
        setIntegration(await invoke('install_integration', { allowTools }));
        setStep('done');
      }))}`;
  } else {
    body = html`<h1>${t('onboarding.done')}</h1><p>${ideas === 'ask' ? t('onboarding.doneBodyAsk') : t('onboarding.doneBody')}</p>`;
    buttons = next(t('onboarding.open'), () => finish());
  }

  async function finish() {
    await run(async () => {
      await invoke('finish_onboarding');
      onDone(integration);
    });
  }

  return html`
    <div class="wizard" role="dialog" aria-modal="true" aria-label=${t('onboarding.welcome')}>
      <div class="wizard-card" data-step=${step} ref=${card}>
        <${Steps} step=${step} />
        ${body}
        ${error && html`<${ErrorBox} error=${error} />`}
        <div class="row end">${buttons}</div>
      </div>
    </div>`;
}
