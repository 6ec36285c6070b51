// Screens the idea-screen and map work fills in; until then each shows its title and
// the answer of its main command, so the frame, its reloads and its errors can be seen.
import { useEffect, useRef } from 'preact/hooks';
import { html } from 'htm/preact';
import { t, useStore } from '../state.js';

function Head({ title }) {
  return html`<header class="screen-head"><h1>${title}</h1></header>`;
}

export function IdeasScreen() {
  const { searchFocus } = useStore();
  const input = useRef(null);
  useEffect(() => {
    if (searchFocus && input.current) { input.current.focus(); input.current.select(); }
  }, [searchFocus]);
  return html`
    <div class="screen">
      <${Head} title=${t('ideas.title')} />
      <input ref=${input} type="search" class="search" aria-label=${t('ideas.placeholder')}
        placeholder=${t('ideas.placeholder')} />
    </div>`;
}

export function InboxScreen() {
  return html`<div class="screen"><${Head} title=${t('nav.inbox')} /></div>`;
}

export function GlobalScreen() {
  return html`<div class="screen"><${Head} title=${t('nav.global')} /></div>`;
}

export function ProjectScreen({ id }) {
  const { overview } = useStore();
  const p = overview && overview.projects.find((x) => x.id === id);
  return html`<div class="screen"><${Head} title=${p ? p.name : t('nav.projects')} /></div>`;
}
