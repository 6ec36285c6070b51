// A small action menu: a button that opens a list of actions under it; an action may open
// a list of its own (a project to share with, copy to ...). Items are built only when the
// menu opens, so a long table carries one button per row and nothing more.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from 'htm/preact';

// items(): [{ label, run } | { label, sub: [{ label, run }] }]; an empty sub hides its item.
// Closed by Escape or by an action, the menu gives the focus back to its button (an
// action that opens a dialog then has the button to come back to).
export function MenuButton({ label, text = '⋯', items, data = {} }) {
  const [open, setOpen] = useState(false);
  const [sub, setSub] = useState(null);
  const box = useRef(null);
  const button = useRef(null);
  useEffect(() => {
    if (!open) return undefined;
    const first = box.current && box.current.querySelector('[role="menuitem"]');
    if (first) first.focus();
    const away = (e) => { if (box.current && !box.current.contains(e.target)) setOpen(false); };
    document.addEventListener('pointerdown', away, true);
    return () => document.removeEventListener('pointerdown', away, true);
  }, [open]);
  const close = () => { setOpen(false); setSub(null); };
  const closeToButton = () => {
    close();
    if (button.current) button.current.focus();
  };
  const pick = (run) => { closeToButton(); run(); };
  const onKey = (e) => {
    if (e.key === 'Escape' && open) { e.stopPropagation(); e.preventDefault(); closeToButton(); }
  };
  const list = open ? items().filter((it) => !it.sub || it.sub.length) : [];
  return html`
    <span class="menu" ref=${box} onKeyDown=${onKey} ...${data}>
      <button type="button" class="icon menu-button" ref=${button} aria-label=${label} aria-haspopup="menu" aria-expanded=${open ? 'true' : 'false'}
        onClick=${() => (open ? close() : setOpen(true))}>${text}</button>
      ${open && html`<div class="menu-list" role="menu" aria-label=${label}>
        ${list.map((it) => (it.sub ? html`
          <button type="button" role="menuitem" aria-expanded=${sub === it.label ? 'true' : 'false'}
            onClick=${() => setSub(sub === it.label ? null : it.label)}>${it.label} ›</button>
          ${sub === it.label && html`<div role="group" aria-label=${it.label} class="menu-sub">
            ${it.sub.map((s) => html`<button type="button" role="menuitem" onClick=${() => pick(s.run)}>${s.label}</button>`)}
          </div>`}` : html`
          <button type="button" role="menuitem" onClick=${() => pick(it.run)}>${it.label}</button>`))}
      </div>`}
    </span>`;
}
