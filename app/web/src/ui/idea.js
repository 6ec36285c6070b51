// What every idea screen shares: the idea row, its marks and the idea actions with
// their toasts and Undo.
import { Component, createElement, createRef } from 'preact';
import { html } from 'htm/preact';
import { useMemo } from 'preact/hooks';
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

// An idea saved without a name (a session or an import may write one) is called by what
// it says: its description, else the first line of its text, else its id; the name's
// place shows that stand-in marked as such, and the description is not repeated below it.
export function isNamed(m) {
  return !!(m.name && m.name.trim());
}

const NAME_REACH = 80;
export function ideaName(m) {
  if (isNamed(m)) return m.name;
  const desc = (m.description || '').trim();
  if (desc) return desc;
  // Line by line up to the first that says something: a row asks again each time it is
  // drawn, and the body may be a megabyte of lines.
  const body = m.body || '';
  for (let from = 0; from < body.length;) {
    let to = body.indexOf('\n', from);
    if (to < 0) to = body.length;
    const line = body.slice(from, to).replace(/^\s*(#{1,4}\s+|[-*]\s+)/, '').replace(/\*\*|`/g, '').trim();
    if (line) return line.length > NAME_REACH ? line.slice(0, NAME_REACH - 1).trimEnd() + '…' : line;
    from = to + 1;
  }
  return m.id;
}

// The name's class: a stand-in reads as one.
export const nameClass = (m, cls) => cls + (isNamed(m) ? '' : ' untitled');
// The description shown under the name, unless it stands in for the name.
export const shownDescription = (m) => (isNamed(m) ? m.description : '');

export function TypeMark({ type }) {
  return html`<span class=${'type-mark type-' + type} role="img" title=${t('type.' + type)} aria-label=${t('type.' + type)}>${TYPE_MARK[type] || '?'}</span>`;
}

// The status mark's class and text; none for an accepted idea.
function statusLook(status) {
  if (status === 'new') return { cls: 'pill new', text: t('memory.unreviewed') };
  if (status === 'pinned') return { cls: 'pill', text: t('status.pinned') };
  if (status === 'archived') return { cls: 'pill muted', text: t('status.archived') };
  return null;
}

export function StatusMark({ status }) {
  const look = statusLook(status);
  return look && html`<span class=${look.cls}>${look.text}</span>`;
}

export function openIdea(id, fresh = false) {
  set({ openIdea: { id, fresh } });
}

function element(tag, cls, parent) {
  const el = document.createElement(tag);
  if (cls) el.className = cls;
  if (parent) parent.appendChild(el);
  return el;
}

// Puts `el` into `parent` before `before` when `on`, else takes it out.
function place(el, on, parent, before = null) {
  if (!on) el.remove();
  else if (el.parentNode !== parent) parent.insertBefore(el, before);
}

// The row's texts that depend only on the language, looked up once per language: a
// lookup makes new strings, and a scroll fills several rows in every frame.
let rowWords = { lang: null };
function rowWord(group, value) {
  if (rowWords.lang !== state.lang) rowWords = { lang: state.lang };
  const known = rowWords[group] || (rowWords[group] = Object.create(null));
  return known[value] ?? (known[value] = t(group + '.' + value));
}

// One idea in a list; a click opens the idea panel. `vi` is its place in a windowed list.
// A windowed list hands a row's element to another idea as it scrolls and draws a few
// rows anew in every frame of a scroll: the row builds its content once and then only
// rewrites the texts and marks that differ, so a scroll step makes neither elements nor
// a tree of virtual nodes for the garbage collector to take in a later frame. The
// content is the one a drawing of the row would give.
export class IdeaRow extends Component {
  root = createRef();

  componentDidMount() {
    const open = element('button', 'idea-open', this.root.current);
    open.type = 'button';
    open.addEventListener('click', () => openIdea(this.props.m.id));
    const line = element('span', 'idea-line', open);
    const type = element('span', '', line);
    // A letter alone says nothing to a screen reader: the mark reads as its type's name.
    type.setAttribute('role', 'img');
    const name = element('strong', 'idea-name', line);
    const meta = element('span', 'idea-meta');
    const kind = element('span', '', meta);
    const author = element('span', '', meta);
    const time = element('span', '', meta);
    open.appendChild(meta);
    this.parts = {
      open, line, meta, type, name, kind, author, time,
      status: element('span'), desc: element('span', 'idea-desc'), scope: element('span'), uses: element('span'),
    };
    this.shown = {};
    this.fill(this.props);
  }

  // Sets part `k`'s text (and, when given, its class) where it differs from what it shows.
  put(k, text, cls) {
    const el = this.parts[k];
    const was = this.shown[k] || (this.shown[k] = {});
    if (was.text !== text) {
      // The text node stays: a new one for every row drawn is garbage for the page's heap.
      if (el.firstChild) el.firstChild.data = text; else el.textContent = text;
      was.text = text;
    }
    if (cls !== undefined && was.cls !== cls) { el.className = cls; was.cls = cls; }
  }

  fill({ m, hideScope }) {
    const p = this.parts;
    const typeName = rowWord('type', m.type);
    this.put('type', TYPE_MARK[m.type] || '?', 'type-mark type-' + m.type);
    if (this.shown.type.title !== typeName) {
      p.type.title = typeName;
      p.type.setAttribute('aria-label', typeName);
      this.shown.type.title = typeName;
    }
    this.put('name', ideaName(m), nameClass(m, 'idea-name'));
    const look = statusLook(m.status);
    if (look) this.put('status', look.text, look.cls);
    place(p.status, !!look, p.line);
    const desc = shownDescription(m);
    if (desc) this.put('desc', desc);
    place(p.desc, !!desc, p.open, p.meta);
    if (!hideScope) this.put('scope', scopeText(m) + ' ');
    place(p.scope, !hideScope, p.meta, p.kind);
    this.put('kind', typeName + ' ');
    this.put('author', rowWord('author', m.author) + ' ');
    this.put('time', relativeTime(state.lang, m.updated_at) + ' ');
    if (m.use_count > 0) this.put('uses', rowWord('memory', 'uses') + ': ' + m.use_count);
    place(p.uses, m.use_count > 0, p.meta);
  }

  // Never drawn again: a new place only rewrites the element's data-vi.
  shouldComponentUpdate(next) {
    const p = this.props;
    if (next.m !== p.m || next.hideScope !== p.hideScope || next.lang !== p.lang) this.fill(next);
    if (next.vi !== p.vi) this.root.current.setAttribute('data-vi', next.vi);
    return false;
  }

  render({ vi }) {
    return html`<li class="idea-row" data-vi=${vi} ref=${this.root}></li>`;
  }
}

export function RelatedRow({ r }) {
  const m = r.memory;
  return html`
    <li class="idea-row related">
      <button type="button" class="idea-open" onClick=${() => openIdea(m.id)}>
        <span class="idea-line"><strong class=${nameClass(m, 'idea-name')}>${ideaName(m)}</strong></span>
        ${shownDescription(m) && html`<span class="idea-desc">${m.description}</span>`}
        <span class="idea-meta">
          ${m.project_name && html`<span>${m.project_name + ' '}</span>`}
          ${r.shared && r.shared.length > 0 && html`<span>${t('ideas.shares', { words: r.shared.join(', ') }) + ' '}</span>`}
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
  const { lang } = state;
  const row = useMemo(() => (m, i) => createElement(IdeaRow, { m, hideScope, vi: i, lang }), [hideScope, lang]);
  // The list holds the focus when the row that held it goes (its idea discarded).
  return html`<${WindowList} class="plain idea-list" tabindex="-1" aria-label=${label} items=${ideas} keyOf=${ideaKey} estimate=${76} row=${row} />`;
}
