// Data views: call a command when shown, again when the version counter or the
// arguments change; spinner while the first answer is pending, error box, empty text.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from 'htm/preact';
import { invoke } from '../bridge.js';
import { useStore, t } from '../state.js';

export function useData(command, args = {}, { skip = false } = {}) {
  const { version } = useStore();
  const key = JSON.stringify(args);
  const [result, setResult] = useState({ loading: true, data: null, error: null });
  const seq = useRef(0);
  useEffect(() => {
    if (skip) return;
    const mine = ++seq.current;
    invoke(command, args).then(
      (data) => { if (mine === seq.current) setResult({ loading: false, data, error: null }); },
      (error) => { if (mine === seq.current) setResult({ loading: false, data: null, error: String(error) }); });
  }, [command, key, version, skip]);
  return result;
}

export function Spinner({ label }) {
  return html`<div class="spinner" role="status" aria-label=${label || t('common.loading')}><span></span></div>`;
}

export function ErrorBox({ error }) {
  return html`<div class="error-box" role="alert"><strong>${t('common.error')}</strong>: ${error}</div>`;
}

// Renders the view's body once data is there; `isEmpty` decides the empty text. `attrs`
// go on the box that stands in for the body (a tab panel's role and id, which the tabs
// name whether the body or its spinner shows).
export function View({ result, empty, isEmpty, minHeight, attrs = {}, children }) {
  const style = minHeight ? `min-height:${minHeight}px` : '';
  if (result.loading && result.data == null) return html`<div class="view" style=${style} ...${attrs}><${Spinner} /></div>`;
  if (result.error) return html`<div class="view" style=${style} ...${attrs}><${ErrorBox} error=${result.error} /></div>`;
  if (isEmpty && isEmpty(result.data)) return html`<div class="view" style=${style} ...${attrs}><p class="empty">${empty}</p></div>`;
  return children(result.data);
}
