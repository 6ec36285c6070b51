// Global memory: the ideas every project receives, and New idea.
import { html } from 'htm/preact';
import { t } from '../state.js';
import { useData, View } from '../ui/data.js';
import { IdeaList, newIdea } from '../ui/idea.js';

export function GlobalScreen() {
  const res = useData('list_memories', { filter: { scope: 'global' } });
  return html`
    <div class="screen">
      <header class="screen-head row">
        <div class="grow"><h1>${t('global.title')}</h1><p class="muted">${t('global.subtitle')}</p></div>
        <button type="button" class="primary" onClick=${() => newIdea(null)}>${t('project.newMemory')}</button>
      </header>
      <${View} result=${res} empty=${t('global.empty')} isEmpty=${(d) => !d.length}>${(d) => html`
        <${IdeaList} ideas=${d} hideScope=${true} />`}</${View}>
    </div>`;
}
