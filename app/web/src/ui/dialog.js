// A modal dialog: focus moves in, Escape and Cancel close it, focus goes back after.
import { useEffect, useRef } from 'preact/hooks';
import { html } from 'htm/preact';
import { set, state, t } from '../state.js';

export function Dialog({ title, onClose, children, wide }) {
  const box = useRef(null);
  useEffect(() => {
    const before = document.activeElement;
    set({ dialogs: state.dialogs + 1 });
    const first = box.current && box.current.querySelector('[autofocus], input, button:not([disabled]), [tabindex="0"]');
    if (first) first.focus();
    const onKey = (e) => {
      if (e.key === 'Escape') { e.stopPropagation(); onClose(); }
    };
    const el = box.current;
    el.addEventListener('keydown', onKey);
    return () => {
      el.removeEventListener('keydown', onKey);
      set({ dialogs: state.dialogs - 1 });
      if (before && before.focus) before.focus();
    };
  }, []);
  return html`
    <div class="backdrop" onClick=${(e) => { if (e.target === e.currentTarget) onClose(); }}>
      <div class=${'dialog' + (wide ? ' wide' : '')} role="dialog" aria-modal="true" aria-label=${title} ref=${box}>
        <h2>${title}</h2>
        ${children}
      </div>
    </div>`;
}

// A yes/no question; resolves by calling onConfirm or onClose.
export function Confirm({ title, lines, confirm, onConfirm, onClose, danger, disabled }) {
  return html`
    <${Dialog} title=${title} onClose=${onClose}>
      ${lines.filter(Boolean).map((l) => html`<p>${l}</p>`)}
      <div class="row end">
        <button type="button" onClick=${onClose}>${t('common.cancel')}</button>
        <button type="button" class=${danger ? 'danger' : 'primary'} disabled=${disabled} onClick=${onConfirm}>${confirm}</button>
      </div>
    </${Dialog}>`;
}
