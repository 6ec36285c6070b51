// Ideas: a search field over every idea, and with an empty field the ideas by theme or
// by project as chips.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { html } from 'htm/preact';
import { invoke } from '../bridge.js';
import { t, useStore } from '../state.js';
import { useData, View, Spinner, ErrorBox } from '../ui/data.js';
import { IdeaList, RelatedRow } from '../ui/idea.js';
import { useTabs } from '../ui/tabs.js';

export const SEARCH_DELAY_MS = 120;

// The answer of the last text typed; an older call that answers late is dropped.
function useSearch(text, version) {
  const [found, setFound] = useState(null);
  const seq = useRef(0);
  useEffect(() => {
    const mine = ++seq.current;
    const q = text.trim();
    if (!q) { setFound(null); return undefined; }
    const timer = setTimeout(() => {
      invoke('search_ideas', { query: q }).then(
        (data) => { if (mine === seq.current) setFound({ q, data, error: null }); },
        (error) => { if (mine === seq.current) setFound({ q, data: null, error: String(error) }); });
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [text, version]);
  return found;
}

function Results({ found }) {
  if (!found) return html`<${Spinner} />`;
  if (found.error) return html`<${ErrorBox} error=${found.error} />`;
  const { matches, related } = found.data;
  return html`
    <section class="results" aria-label=${t('ideas.title')}>
      <p role="status">${matches.length === 0 ? t('ideas.none') : matches.length === 1 ? t('ideas.foundOne') : t('ideas.found', { n: matches.length })}</p>
      <${IdeaList} ideas=${matches} />
      ${related.length > 0 && html`
        <section aria-label=${t('ideas.related')}>
          <h2>${t('ideas.related')}</h2><p class="muted small">${t('ideas.relatedHint')}</p>
          <ul class="plain idea-list">${related.map((r) => html`<${RelatedRow} key=${r.memory.id} r=${r} />`)}</ul>
        </section>`}
    </section>`;
}

function Browse({ d }) {
  const [tab, setTab] = useState('theme');
  const [chip, setChip] = useState(0);
  const byId = useMemo(() => new Map(d.ideas.map((m) => [m.id, m])), [d]);
  const chips = useMemo(() => {
    if (tab === 'theme') {
      return d.themes.map((th) => ({ label: (th.topic ? '# ' : '') + th.name, ideas: th.ids.map((id) => byId.get(id)).filter(Boolean) }));
    }
    const per = new Map();
    for (const m of d.ideas) {
      if (m.project_id == null) continue;
      const p = per.get(m.project_id) || { label: m.project_name || '', ideas: [] };
      p.ideas.push(m);
      per.set(m.project_id, p);
    }
    return [...per.values()].sort((a, b) => b.ideas.length - a.ideas.length || a.label.localeCompare(b.label));
  }, [d, tab, byId]);
  const pick = chips[Math.min(chip, chips.length - 1)];
  const tabs = [['theme', t('ideas.byTheme')], ['project', t('ideas.byProject')]];
  const tablist = useTabs(tab, (k) => { setTab(k); setChip(0); });
  return html`
    <div class="tabs" ...${tablist.list}>
      ${tabs.map(([k, label]) => html`<button class=${'tab' + (tab === k ? ' on' : '')} ...${tablist.tab(k)}>${label}</button>`)}
    </div>
    <div class="tab-flow" ...${tablist.panel}>
      ${tab === 'theme' && html`<p class="muted small">${t('ideas.themesHint')}</p>`}
      ${chips.length === 0 ? html`<p class="empty">${t('ideas.noThemes')}</p>` : html`
        <div class="chips" role="group" aria-label=${tab === 'theme' ? t('ideas.byTheme') : t('ideas.byProject')}>
          ${chips.map((c, i) => html`<button type="button" class=${'chip' + (c === pick ? ' on' : '')} aria-pressed=${c === pick ? 'true' : 'false'}
            onClick=${() => setChip(i)}>${c.label} <span class="count">${c.ideas.length}</span></button>`)}
        </div>
        <${IdeaList} key=${tab + ':' + chip} ideas=${pick.ideas} label=${pick.label} />`}
    </div>`;
}

export function IdeasScreen() {
  const { searchFocus, version } = useStore();
  const input = useRef(null);
  const [text, setText] = useState('');
  const found = useSearch(text, version);
  const all = useData('ideas', {}, { skip: !!text.trim() });
  // In the drawing's own task: an effect would run a frame later, after the keys typed
  // right after Ctrl+K, and its select() had the next key replace the first.
  useLayoutEffect(() => {
    if (input.current) { input.current.focus(); input.current.select(); }
  }, [searchFocus]);
  return html`
    <div class="screen">
      <header class="screen-head"><h1>${t('ideas.title')}</h1><p class="muted">${t('ideas.subtitle')}</p></header>
      <input ref=${input} type="search" class="search" aria-label=${t('ideas.placeholder')} placeholder=${t('ideas.placeholder')}
        value=${text} onInput=${(e) => setText(e.target.value)}
        onKeyDown=${(e) => { if (e.key === 'Escape' && text) { e.stopPropagation(); setText(''); } }} />
      ${text.trim() ? html`<${Results} found=${found && found.q === text.trim() ? found : null} />` : html`
        <${View} result=${all} empty=${t('ideas.empty')} isEmpty=${(d) => !d.ideas.length}>${(d) => html`<${Browse} d=${d} />`}</${View}>`}
    </div>`;
}
