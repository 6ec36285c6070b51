// Small controls shared by the screens; each has a role and an accessible name.
import { html } from 'htm/preact';

export function Switch({ label, checked, onChange, disabled, hint }) {
  return html`
    <label class="switch-row">
      <span class="grow"><span class="label">${label}</span>${hint && html`<small class="hint">${hint}</small>`}</span>
      <button type="button" role="switch" aria-checked=${checked ? 'true' : 'false'} aria-label=${label}
        class="switch" disabled=${disabled} onClick=${() => onChange(!checked)}><span></span></button>
    </label>`;
}

// Radio choices as a group with one name.
export function Choice({ label, name, value, options, onChange }) {
  return html`
    <div role="radiogroup" aria-label=${label} class="choice">
      ${options.map((o) => html`
        <label class=${'choice-item' + (o.value === value ? ' on' : '')}>
          <input type="radio" name=${name} value=${String(o.value)} checked=${o.value === value}
            onChange=${() => onChange(o.value)} />
          <span><span class="label">${o.label}</span>${o.hint && html`<small class="hint">${o.hint}</small>`}</span>
        </label>`)}
    </div>`;
}

export function Section({ title, children, id }) {
  return html`<section class="card" aria-label=${title} id=${id}><h2>${title}</h2>${children}</section>`;
}

export function Badge({ n, label }) {
  if (!n) return null;
  return html`<span class="badge" aria-label=${label}>${n}</span>`;
}
