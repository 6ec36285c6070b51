// A modal dialog: focus moves in and Tab stays inside, Escape and Cancel close it, focus
// goes back after.
import { useLayoutEffect, useRef } from 'preact/hooks';
import { html } from 'htm/preact';
import { set, state, t } from '../state.js';
import { giveBack, holds, remember, trap } from './focus.js';

export function Dialog({ title, onClose, children, wide }) {
  const box = useRef(null);
  // A layout effect: its cleanup runs as the dialog leaves the page, while the focus is
  // still inside it to be given back (a passive one runs after the next paint).
  useLayoutEffect(() => {
    const before = remember(document.activeElement);
    set({ dialogs: state.dialogs + 1 });
    const el = box.current;
    const release = trap(el);
    const first = el.querySelector('[autofocus], input, button:not([disabled]), [tabindex="0"]');
    (first || el).focus();
    const onKey = (e) => {
      if (e.key === 'Escape') { e.stopPropagation(); onClose(); }
    };
    el.addEventListener('keydown', onKey);
    return () => {
      release();
      el.removeEventListener('keydown', onKey);
      set({ dialogs: state.dialogs - 1 });
      if (holds(el)) giveBack(before);
    };
  }, []);
  return html`
    <div class="backdrop" onClick=${(e) => { if (e.target === e.currentTarget) onClose(); }}>
      <div class=${'dialog' + (wide ? ' wide' : '')} role="dialog" aria-modal="true" aria-label=${title} tabindex="-1" ref=${box}>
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
