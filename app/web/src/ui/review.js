// The review list of the inbox and the project page: proposed ideas grouped by project
// and origin chat, a keyboard cursor and the accept, global and discard actions.
import { Component, createElement } from 'preact';
import { useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { html } from 'htm/preact';
import { state, t, useStore } from '../state.js';
import { Markdown, needsClamp } from './markdown.js';
import { TypeMark, scopeText, acceptIdeas, makeGlobal, discard, openIdea, ideaName, nameClass, shownDescription } from './idea.js';
import { Spacer, useWindow } from './window.js';

// The filter that keeps the ideas of no project, the global ones: its own key, since
// null is the choice of every project.
const GLOBAL = 'global';
const filterKey = (m) => (m.project_id == null ? GLOBAL : m.project_id);
// What a group head and a filter chip call an idea's project.
const projectName = (m) => (m.project_id == null ? t('scope.global') : m.project_name || '');

function groupIdeas(ideas, titles) {
  const groups = [];
  const byKey = new Map();
  for (const m of ideas) {
    const key = m.project_id + '\u0000' + (m.origin_session ?? '');
    let g = byKey.get(key);
    if (!g) {
      const chat = m.origin_session;
      g = { key, project: projectName(m), title: chat ? (titles[chat] || chat) : t('project.otherChat'), ideas: [] };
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
    const key = filterKey(m);
    const c = counts.get(key) || { id: key, name: projectName(m), n: 0 };
    c.n += 1;
    counts.set(key, c);
  }
  return [...counts.values()].sort((a, b) => b.n - a.n || a.name.localeCompare(b.name));
}

// The cursor's place and idea, as last brought into view.
function place(i, m) {
  return i + '\u0000' + (m ? m.id : '');
}

function isField(el) {
  return el && (el.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName));
}

function isControl(el) {
  return !!(el && el.closest && el.closest('button, a[href], summary, [role="button"], [role="menuitem"], [role="tab"], [role="switch"]'));
}

// The cursor's place, kept out of the list's state: a move re-renders the row it left
// and the row it reached (each drawn row listens to its own index), not the list.
function cursorCell() {
  const rows = new Map();
  return {
    at: 0,
    id: null,   // the idea at the cursor
    rows,
    move(i) {
      const was = this.at;
      if (i === was) return;
      this.at = i;
      const a = rows.get(was);
      const b = rows.get(i);
      if (a) a.forceUpdate();
      if (b) b.forceUpdate();
    },
  };
}

// A clamped body shows a few lines: it is drawn only as far as those lines can reach, so a
// body of a megabyte costs its row no more than a page of text (all of it shows on "more").
const CLAMPED_CHARS = 8000;

// What a row shows of its idea, with its body and buttons: drawn again only when the
// idea or the language changes, not when the cursor comes or goes.
class Content extends Component {
  state = { open: false };

  shouldComponentUpdate(next, state) {
    return next.m !== this.props.m || next.lang !== this.props.lang || state.open !== this.state.open;
  }

  render({ m }, { open }) {
    const clamp = needsClamp(m.body);
    return html`
      <div class="idea-line"><${TypeMark} type=${m.type} /><strong class=${nameClass(m, 'idea-name')}>${ideaName(m)}</strong>
        <span class="muted small">${scopeText(m)}</span></div>
      ${shownDescription(m) && html`<div class="idea-desc">${m.description}</div>`}
      <div class=${'review-body' + (clamp && !open ? ' clamped' : '')}>
        <${Markdown} text=${m.body} limit=${clamp && !open ? CLAMPED_CHARS : 0} />
        ${clamp && html`<button type="button" class="link small" aria-expanded=${open ? 'true' : 'false'}
          onClick=${(e) => { e.stopPropagation(); this.setState({ open: !open }); }}>${open ? t('review.less') : t('review.more')}</button>`}
      </div>
      <div class="row actions">
        <button type="button" class="primary small" title=${t('idea.acceptHint')} onClick=${(e) => { e.stopPropagation(); acceptIdeas([m]); }}>${t('idea.accept')}</button>
        ${m.scope !== 'global' && html`<button type="button" class="small" title=${t('idea.globalHint')} onClick=${(e) => { e.stopPropagation(); makeGlobal(m); }}>${t('idea.global')}</button>`}
        <button type="button" class="small" title=${t('idea.discardHint')} onClick=${(e) => { e.stopPropagation(); discard([m]); }}>${t('idea.discard')}</button>
        <button type="button" class="small link" onClick=${(e) => { e.stopPropagation(); openIdea(m.id); }}>${t('review.edit')}</button>
      </div>`;
  }
}

// Rows re-render only when their idea, place or the language changes, or when the
// cursor comes or goes; then only the row's own element changes unless its idea did.
class Row extends Component {
  componentDidMount() { this.props.cursor.rows.set(this.props.index, this); }

  componentDidUpdate(prev) {
    const { rows } = this.props.cursor;
    if (prev.index !== this.props.index && rows.get(prev.index) === this) rows.delete(prev.index);
    rows.set(this.props.index, this);
  }

  componentWillUnmount() {
    const { rows } = this.props.cursor;
    if (rows.get(this.props.index) === this) rows.delete(this.props.index);
  }

  shouldComponentUpdate(next) {
    const p = this.props;
    return next.m !== p.m || next.lang !== p.lang || next.index !== p.index || next.vi !== p.vi;
  }

  render({ m, index, vi, cursor, onPick, lang }) {
    const on = cursor.at === index;
    return html`
      <li class=${'review-item' + (on ? ' cursor' : '')} data-index=${index} data-vi=${vi} aria-current=${on ? 'true' : undefined}
        aria-label=${ideaName(m)} onClick=${() => onPick(index)}>
        <${Content} m=${m} lang=${lang} />
      </li>`;
  }
}

// The project chips: a store of many projects has hundreds, so they are drawn again only
// when the ideas, the choice or the language change, not on every cursor move.
class Filters extends Component {
  shouldComponentUpdate(next) {
    const p = this.props;
    return next.filters !== p.filters || next.only !== p.only || next.total !== p.total || next.lang !== p.lang;
  }

  render({ filters, only, total, pick }) {
    return html`
      <div class="chips" role="group" aria-label=${t('nav.projects')}>
        <button type="button" class=${'chip' + (only == null ? ' on' : '')} aria-pressed=${only == null ? 'true' : 'false'}
          onClick=${() => pick(null)}>${t('review.all')} <span class="count">${total}</span></button>
        ${filters.map((p) => html`
          <button type="button" class=${'chip' + (only === p.id ? ' on' : '')} aria-pressed=${only === p.id ? 'true' : 'false'}
            onClick=${() => pick(p.id)}>${p.name} <span class="count">${p.n}</span></button>`)}
      </div>`;
  }
}

export function ReviewList({ ideas, titles, allProjects }) {
  const { lang } = useStore();
  const [only, setOnly] = useState(null);
  const [cursor] = useState(cursorCell);
  const shown = useMemo(() => (only == null ? ideas : ideas.filter((m) => filterKey(m) === only)), [ideas, only]);
  const groups = useMemo(() => groupIdeas(shown, titles || {}), [shown, titles]);
  const order = useMemo(() => groups.flatMap((g) => g.ideas), [groups]);
  // Drawn as one run of items, each group's head followed by its rows; `at` is the
  // head's place in that run.
  const keys = useMemo(() => {
    const out = [];
    for (const g of groups) {
      g.at = out.length;
      out.push('\u0001' + g.key);
      for (const m of g.ideas) out.push(m.id);
    }
    return out;
  }, [groups]);
  const filters = useMemo(() => (allProjects ? projectFilter(ideas) : []), [ideas, allProjects, lang]);
  // The cursor stays on its idea when the list changes under it (a session proposed an
  // idea above it, or one above it went): a key then acts on the idea the user has in
  // view, not on whichever one took its place. When its idea left the list it keeps its
  // place, on the next idea, and a list that got shorter takes it to its last row; the
  // rows are drawn anew with their new ideas, so none is told.
  let at = cursor.at;
  if (cursor.id != null && (!order[at] || order[at].id !== cursor.id)) {
    const i = order.findIndex((m) => m.id === cursor.id);
    if (i >= 0) at = i;
  }
  at = Math.min(at, Math.max(0, order.length - 1));
  cursor.at = at;
  cursor.id = order[at] ? order[at].id : null;
  const pick = (id) => { cursor.move(0); cursor.id = null; setOnly(id); };
  const current = order[at];

  const live = useRef({});
  live.current = { order };
  const revealed = useRef(null);
  const reveal = useRef(null);
  // Moves the cursor and scrolls its row into view at once; the list is not drawn
  // again unless that row was out of the drawing.
  const moveTo = (i) => {
    cursor.move(i);
    cursor.id = live.current.order[i] ? live.current.order[i].id : null;
    revealed.current = place(i, live.current.order[i]);
    reveal.current(i);
  };
  // Attached as the list is drawn, not after the next paint: a key pressed the
  // moment the list shows acts on it instead of being lost.
  useLayoutEffect(() => {
    const onKey = (e) => {
      if (e.ctrlKey || e.metaKey || e.altKey || state.dialogs || state.openIdea) return;
      if (isField(e.target)) return;
      // Enter on a focused button presses that button (Accept, a chip, the sidebar's
      // To review): it opens the cursor's idea only from no control.
      if (e.key === 'Enter' && isControl(e.target)) return;
      const { order: list } = live.current;
      const i = cursor.at;
      const m = list[i];
      switch (e.key) {
        case 'j': case 'ArrowDown': moveTo(Math.min(i + 1, list.length - 1)); break;
        case 'k': case 'ArrowUp': moveTo(Math.max(i - 1, 0)); break;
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

  // A review row (its body, its buttons) costs more to draw than a plain row: a cursor
  // key that moves the drawing adds one or two rows, not four, and does so after the
  // frame that moved the cursor, unless the view would show a gap.
  const w = useWindow(keys, 110, { slack: 700, ahead: true });
  // The cursor's row is found in the run by its group: the groups are few next to the rows.
  const runIndex = (i) => {
    let n = i;
    for (const g of groups) {
      if (n < g.ideas.length) return g.at + 1 + n;
      n -= g.ideas.length;
    }
    return -1;
  };
  const bar = useRef(null);
  // The sticky bar covers the list's top: a row moved to from below stays clear of it.
  // Scrolled before the frame is painted, so that a key press costs one frame.
  reveal.current = (i) => w.reveal(runIndex(i), bar.current ? bar.current.offsetHeight : 0);
  // The cursor's row is brought into view when the cursor moves or its idea changes,
  // and only then: a list drawn anew as the user scrolls away leaves the view alone.
  useLayoutEffect(() => {
    const k = place(at, current);
    if (revealed.current !== k) { revealed.current = k; reveal.current(at); }
  });

  // The groups with something drawn, each with its head and the drawn part of its rows;
  // spacers stand in for the rest.
  const drawn = [];
  let before = 0;
  let after = 0;
  if (groups.length) {
    let index = 0;
    for (const g of groups) {
      const h = g.at;
      const last = h + g.ideas.length;
      if (last < w.first) { index += g.ideas.length; continue; }
      if (h >= w.end) break;
      if (!drawn.length) before = w.offsets[h];
      const a = Math.max(w.first, h + 1);
      const b = Math.min(w.end, last + 1);
      const rows = [];
      for (let k = a; k < b; k++) {
        const i = index + (k - h - 1);
        const m = g.ideas[k - h - 1];
        rows.push(createElement(Row, { key: m.id, m, index: i, vi: k, cursor, lang, onPick: moveTo }));
      }
      drawn.push({ g, h, rows, above: w.offsets[a] - w.offsets[h + 1], below: w.offsets[last + 1] - w.offsets[Math.max(a, b)] });
      after = w.total - w.offsets[last + 1];
      index += g.ideas.length;
    }
  }

  return html`
    <div class="review">
      ${filters.length > 1 && html`<${Filters} filters=${filters} only=${only} total=${ideas.length} lang=${lang} pick=${pick} />`}
      <div class="review-bar row" ref=${bar}>
        <span>${shown.length === 1 ? t('review.leftOne') : t('review.left', { n: shown.length })}</span>
        <span class="muted small grow">${t('review.keys')}</span>
        ${shown.length > 1 && html`<button type="button" class="primary small" onClick=${() => acceptIdeas(shown)}>${t('idea.acceptAll')}</button>`}
      </div>
      <div class="review-groups" tabindex="-1" ref=${w.ref}>
        <${Spacer} tag="div" height=${before} />
        ${drawn.map(({ g, h, rows, above, below }) => html`
          <section class="review-group" key=${g.key} aria-label=${g.title}>
            <header class="row group-head" data-vi=${h}>
              ${allProjects && g.project && html`<span class="muted">${g.project}</span>`}
              <strong class="grow group-title">${g.title}</strong>
              <span class="count" aria-label="count">${g.ideas.length}</span>
              ${g.ideas.length > 1 && html`
                <button type="button" class="small" onClick=${() => acceptIdeas(g.ideas)}>${t('project.acceptChat')}</button>
                <button type="button" class="small" onClick=${() => discard(g.ideas)}>${t('project.discardChat')}</button>`}
            </header>
            <ul class="plain">
              <${Spacer} height=${above} />
              ${rows}
              <${Spacer} height=${below} />
            </ul>
          </section>`)}
        <${Spacer} tag="div" height=${after} />
      </div>
    </div>`;
}
