// The review list of the inbox and the project page: proposed ideas grouped by project
// and origin chat, a keyboard cursor and the accept, global and discard actions.
import { Component } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { html } from 'htm/preact';
import { state, t, useStore } from '../state.js';
import { Markdown, needsClamp } from './markdown.js';
import { TypeMark, scopeText, acceptIdeas, makeGlobal, discard, openIdea } from './idea.js';

function groupIdeas(ideas, titles) {
  const groups = [];
  const byKey = new Map();
  for (const m of ideas) {
    const key = m.project_id + '\u0000' + (m.origin_session ?? '');
    let g = byKey.get(key);
    if (!g) {
      const chat = m.origin_session;
      g = { key, project: m.project_name, title: chat ? (titles[chat] || chat) : t('project.otherChat'), ideas: [] };
      byKey.set(key, g);
      groups.push(g);
    }
    g.ideas.push(m);
  }
  return groups;
}

function projectFilter(ideas) {
  const counts = new Map();
  for (const m of ideas) {
    const c = counts.get(m.project_id) || { id: m.project_id, name: m.project_name || '', n: 0 };
    c.n += 1;
    counts.set(m.project_id, c);
  }
  return [...counts.values()].sort((a, b) => b.n - a.n || a.name.localeCompare(b.name));
}

function isField(el) {
  return el && (el.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName));
}

function Body({ text }) {
  const [open, setOpen] = useState(false);
  const clamp = needsClamp(text);
  return html`
    <div class=${'review-body' + (clamp && !open ? ' clamped' : '')}>
      <${Markdown} text=${text} />
      ${clamp && html`<button type="button" class="link small" aria-expanded=${open ? 'true' : 'false'}
        onClick=${(e) => { e.stopPropagation(); setOpen(!open); }}>${open ? t('review.less') : t('review.more')}</button>`}
    </div>`;
}

// Rows re-render only when their idea, their cursor mark or the language changes, so
// moving the cursor over a long list touches two rows.
class Row extends Component {
  shouldComponentUpdate(next) {
    return next.m !== this.props.m || next.on !== this.props.on || next.lang !== this.props.lang;
  }

  render({ m, on, index, onPick }) {
    return html`
      <li class=${'review-item' + (on ? ' cursor' : '')} data-index=${index} aria-current=${on ? 'true' : undefined}
        aria-label=${m.name} onClick=${() => onPick(index)}>
        <div class="idea-line"><${TypeMark} type=${m.type} /><strong class="idea-name">${m.name}</strong>
          <span class="muted small">${scopeText(m)}</span></div>
        ${m.description && html`<div class="idea-desc">${m.description}</div>`}
        <${Body} text=${m.body} />
        <div class="row actions">
          <button type="button" class="primary small" title=${t('idea.acceptHint')} onClick=${(e) => { e.stopPropagation(); acceptIdeas([m]); }}>${t('idea.accept')}</button>
          ${m.scope !== 'global' && html`<button type="button" class="small" title=${t('idea.globalHint')} onClick=${(e) => { e.stopPropagation(); makeGlobal(m); }}>${t('idea.global')}</button>`}
          <button type="button" class="small" title=${t('idea.discardHint')} onClick=${(e) => { e.stopPropagation(); discard([m]); }}>${t('idea.discard')}</button>
          <button type="button" class="small link" onClick=${(e) => { e.stopPropagation(); openIdea(m.id); }}>${t('review.edit')}</button>
        </div>
      </li>`;
  }
}

export function ReviewList({ ideas, titles, allProjects }) {
  const { lang } = useStore();
  const [only, setOnly] = useState(null);
  const [cursor, setCursor] = useState(0);
  const box = useRef(null);
  const shown = useMemo(() => (only == null ? ideas : ideas.filter((m) => m.project_id === only)), [ideas, only]);
  const groups = useMemo(() => groupIdeas(shown, titles || {}), [shown, titles]);
  const order = useMemo(() => groups.flatMap((g) => g.ideas), [groups]);
  const filters = useMemo(() => (allProjects ? projectFilter(ideas) : []), [ideas, allProjects]);
  const at = Math.min(cursor, Math.max(0, order.length - 1));
  const current = order[at];

  const live = useRef({});
  live.current = { order, at };
  // Attached as the list is drawn, not after the next paint: a key pressed the
  // moment the list shows acts on it instead of being lost.
  useLayoutEffect(() => {
    const onKey = (e) => {
      if (e.ctrlKey || e.metaKey || e.altKey || state.dialogs || state.openIdea) return;
      if (isField(e.target)) return;
      const { order: list, at: i } = live.current;
      const m = list[i];
      switch (e.key) {
        case 'j': case 'ArrowDown': setCursor(Math.min(i + 1, list.length - 1)); break;
        case 'k': case 'ArrowUp': setCursor(Math.max(i - 1, 0)); break;
        case 'a': if (m) acceptIdeas([m]); break;
        case 'g': if (m && m.scope !== 'global') makeGlobal(m); break;
        case 'd': if (m) discard([m]); break;
        case 'e': case 'Enter': if (m) openIdea(m.id); break;
        default: return;
      }
      e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  useEffect(() => {
    const el = box.current && box.current.querySelector('.review-item.cursor');
    if (el && el.scrollIntoView) el.scrollIntoView({ block: 'nearest' });
  }, [at, current && current.id]);

  let index = 0;
  return html`
    <div class="review" ref=${box}>
      ${filters.length > 1 && html`
        <div class="chips" role="group" aria-label=${t('nav.projects')}>
          <button type="button" class=${'chip' + (only == null ? ' on' : '')} aria-pressed=${only == null ? 'true' : 'false'}
            onClick=${() => { setOnly(null); setCursor(0); }}>${t('review.all')} <span class="count">${ideas.length}</span></button>
          ${filters.map((p) => html`
            <button type="button" class=${'chip' + (only === p.id ? ' on' : '')} aria-pressed=${only === p.id ? 'true' : 'false'}
              onClick=${() => { setOnly(p.id); setCursor(0); }}>${p.name} <span class="count">${p.n}</span></button>`)}
        </div>`}
      <div class="review-bar row">
        <span>${shown.length === 1 ? t('review.leftOne') : t('review.left', { n: shown.length })}</span>
        <span class="muted small grow">${t('review.keys')}</span>
        ${shown.length > 1 && html`<button type="button" class="primary small" onClick=${() => acceptIdeas(shown)}>${t('idea.acceptAll')}</button>`}
      </div>
      ${groups.map((g) => html`
        <section class="review-group" key=${g.key} aria-label=${g.title}>
          <header class="row group-head">
            ${allProjects && g.project && html`<span class="muted">${g.project}</span>`}
            <strong class="grow group-title">${g.title}</strong>
            <span class="count" aria-label="count">${g.ideas.length}</span>
            ${g.ideas.length > 1 && html`
              <button type="button" class="small" onClick=${() => acceptIdeas(g.ideas)}>${t('project.acceptChat')}</button>
              <button type="button" class="small" onClick=${() => discard(g.ideas)}>${t('project.discardChat')}</button>`}
          </header>
          <ul class="plain">
            ${g.ideas.map((m) => { const i = index++; return html`<${Row} key=${m.id} m=${m} index=${i} on=${i === at} lang=${lang} onPick=${setCursor} />`; })}
          </ul>
        </section>`)}
    </div>`;
}
