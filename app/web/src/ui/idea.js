// What every idea screen shares: the idea row, its marks and the idea actions with
// their toasts and Undo.
import { Component } from 'preact';
import { html } from 'htm/preact';
import { set, t, state } from '../state.js';
import { act, discardIdeas, toast } from './toast.js';
import { relativeTime } from '../i18n/index.js';
import { WindowList } from './window.js';

export const TYPES = ['user', 'feedback', 'project', 'reference'];
export const SCOPES = ['global', 'topic', 'project'];
const TYPE_MARK = { user: 'U', feedback: 'F', project: 'P', reference: 'R' };

export function scopeText(m) {
  if (m.scope === 'global') return t('scope.global');
  if (m.scope === 'topic') return '# ' + (m.topic || '');
  return m.project_name || t('scope.project');
}

export function TypeMark({ type }) {
  return html`<span class=${'type-mark type-' + type} title=${t('type.' + type)} aria-label=${t('type.' + type)}>${TYPE_MARK[type] || '?'}</span>`;
}

export function StatusMark({ status }) {
  if (status === 'new') return html`<span class="pill new">${t('memory.unreviewed')}</span>`;
  if (status === 'pinned') return html`<span class="pill">${t('status.pinned')}</span>`;
  if (status === 'archived') return html`<span class="pill muted">${t('status.archived')}</span>`;
  return null;
}

export function openIdea(id, fresh = false) {
  set({ openIdea: { id, fresh } });
}

// One idea in a list; a click opens the idea panel. `vi` is its place in a windowed list.
// A row is drawn again only when its idea, place or language changes: a list that
// follows the view redraws itself on every scroll step.
export class IdeaRow extends Component {
  shouldComponentUpdate(next) {
    const p = this.props;
    return next.m !== p.m || next.vi !== p.vi || next.hideScope !== p.hideScope || next.lang !== p.lang;
  }

  render({ m, hideScope, vi }) {
    return html`
    <li class="idea-row" data-vi=${vi}>
      <button type="button" class="idea-open" onClick=${() => openIdea(m.id)}>
        <span class="idea-line"><${TypeMark} type=${m.type} /><strong class="idea-name">${m.name}</strong><${StatusMark} status=${m.status} /></span>
        ${m.description && html`<span class="idea-desc">${m.description}</span>`}
        <span class="idea-meta">
          ${!hideScope && html`<span>${scopeText(m)}</span>`}
          <span>${t('type.' + m.type)}</span>
          <span>${t('author.' + m.author)}</span>
          <span>${relativeTime(state.lang, m.updated_at)}</span>
          ${m.use_count > 0 && html`<span>${t('memory.uses')}: ${m.use_count}</span>`}
        </span>
      </button>
    </li>`;
  }
}

export function RelatedRow({ r }) {
  const m = r.memory;
  return html`
    <li class="idea-row related">
      <button type="button" class="idea-open" onClick=${() => openIdea(m.id)}>
        <span class="idea-line"><strong class="idea-name">${m.name}</strong></span>
        ${m.description && html`<span class="idea-desc">${m.description}</span>`}
        <span class="idea-meta">
          ${m.project_name && html`<span>${m.project_name}</span>`}
          ${r.shared && r.shared.length > 0 && html`<span>${t('ideas.shares', { words: r.shared.join(', ') })}</span>`}
        </span>
      </button>
    </li>`;
}

export function acceptIdeas(ideas) {
  return act(async (call) => { for (const m of ideas) await call('approve', { id: m.id }); }, {
    ok: ideas.length === 1 ? t('idea.toast.accepted') : t('review.acceptedN', { n: ideas.length }),
    undo: async (call) => { for (const m of ideas) await call('propose', { id: m.id }); },
  });
}

export function makeGlobal(m) {
  if (m.scope === 'global') return Promise.resolve({ failed: true });
  return act((call) => call('make_global', { id: m.id }), { ok: t('idea.toast.global') });
}

export function discard(ideas) {
  return discardIdeas(ideas, ideas.length === 1 ? t('idea.toast.discarded') : t('project.toast.discardedAll', { n: ideas.length }));
}

// Only ideas of a project that are not discarded travel on the clipboard.
export function canCopy(m) {
  return m.scope !== 'global' && m.status !== 'archived';
}

export function copyIdeas(ideas) {
  const ok = ideas.filter(canCopy);
  if (!ok.length) return;
  const have = new Set(state.clipboard.map((m) => m.id));
  set({ clipboard: [...state.clipboard, ...ok.filter((m) => !have.has(m.id))] });
  toast(ok.length === 1 ? t('clip.oneCopied') : t('clip.copied', { n: ok.length }));
}

// A new idea with the default edit, opened fresh in the idea panel.
export function newIdea(projectId) {
  const scope = projectId == null ? 'global' : 'project';
  const type = projectId == null ? 'feedback' : 'project';
  return act((call) => call('create_memory', {
    projectId: projectId == null ? null : projectId,
    edit: { name: t('project.newMemory'), description: '', body: '…', type, scope },
  })).then(({ result }) => { if (result) openIdea(result.id, true); });
}

const ideaKey = (m) => m.id;

// A list of idea rows of any length: only the rows near the view are drawn.
export function IdeaList({ ideas, hideScope, label }) {
  return html`<${WindowList} class="plain idea-list" aria-label=${label} items=${ideas} keyOf=${ideaKey} estimate=${76}
    row=${(m, i) => html`<${IdeaRow} key=${m.id} m=${m} hideScope=${hideScope} vi=${i} lang=${state.lang} />`} />`;
}
