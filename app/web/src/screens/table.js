// The table of all ideas: grouped by project, chat, state or not at all, groups folding,
// rows selectable, with accept, copy to and move to. Only the rows near the view are drawn.
import { Component } from 'preact';
import { useMemo, useState } from 'preact/hooks';
import { html } from 'htm/preact';
import { state, t, go, set, loadLocal, saveLocal } from '../state.js';
import { useData, View } from '../ui/data.js';
import { act, toast } from '../ui/toast.js';
import { MenuButton } from '../ui/menu.js';
import { makeGlobal, discard, ideaName, nameClass } from '../ui/idea.js';
import { RemovalDialog } from './removed.js';
import { copyTo, undoCopy, moveTo, undoMove, groupOfProject, groupName } from '../map/ops.js';
import { groupsOf } from '../map/layout.js';
import { joinProjects, leaveGroup, shareChat, shareIdeas } from '../map/actions.js';
import { useWindow } from '../ui/window.js';

const GROUP_BY = 'noverra.table.groupBy';
const COLLAPSED = 'noverra.table.collapsed';
const MODES = ['project', 'chat', 'state', 'none'];
const COLUMNS = {
  project: ['select', 'idea', 'state', 'chat', 'shared', 'actions'],
  chat: ['select', 'idea', 'state', 'shared', 'actions'],
  state: ['select', 'idea', 'chat', 'project', 'shared', 'actions'],
  none: ['select', 'idea', 'state', 'chat', 'project', 'shared', 'actions'],
};

export function stateOf(m) {
  if (m.scope === 'global') return 'global';
  return m.status === 'new' ? 'proposed' : 'accepted';
}

// Rows and their groups; pure so the grouping can be timed and checked on its own.
export function tableRows(ideas, map, by) {
  const chats = new Map(map.chats.map((c) => [c.id, c]));
  const projects = new Map(map.projects.map((p) => [p.id, p]));
  const sharedTo = new Map();
  for (const s of map.shares) for (const id of s.memories) {
    if (!sharedTo.has(id)) sharedTo.set(id, []);
    sharedTo.get(id).push(s.to);
  }
  const rows = ideas.map((m) => {
    const chat = m.origin_session ? chats.get(m.origin_session) || null : null;
    const project = chat ? chat.project_id : m.project_id;
    return { m, state: stateOf(m), chat, project, shared: sharedTo.get(m.id) || [] };
  });
  const keyOf = {
    project: (r) => 'p:' + (r.project ?? '-'),
    chat: (r) => 'c:' + (r.chat ? r.chat.id : '-'),
    state: (r) => 's:' + r.state,
    none: () => 'all',
  }[by];
  const labelOf = {
    project: (r) => (projects.get(r.project) || {}).name || r.m.project_name || t('table.noProject'),
    chat: (r) => (r.chat ? r.chat.title : t('table.noChat')),
    state: (r) => t('table.state.' + r.state + (r.state === 'proposed' ? '' : 'Many')),
    none: () => '',
  }[by];
  const groups = new Map();
  for (const r of rows) {
    const k = keyOf(r);
    if (!groups.has(k)) groups.set(k, { key: k, label: labelOf(r), rows: [] });
    groups.get(k).rows.push(r);
  }
  const at = (r) => (r.chat ? r.chat.last_active_at : '');
  for (const g of groups.values()) {
    g.rows.sort((a, b) => (at(b) < at(a) ? -1 : at(b) > at(a) ? 1 : 0) || String(a.chat ? a.chat.id : '').localeCompare(String(b.chat ? b.chat.id : '')));
  }
  return by === 'project' ? connectedTogether([...groups.values()], map) : [...groups.values()];
}

// Projects joined by links come together: the groups keep the order in which their first
// idea came, except that the projects connected to one come right after the first of
// them, themselves in that same order.
function connectedTogether(groups, map) {
  const linkGroup = new Map();
  for (const members of groupsOf(map.projects.map((p) => p.id), map.links)) {
    for (const id of members) linkGroup.set(id, members[0]);
  }
  const together = new Map();
  for (const g of groups) {
    const project = g.rows[0].project;
    const k = project != null && linkGroup.has(project) ? linkGroup.get(project) : g.key;
    if (!together.has(k)) together.set(k, []);
    together.get(k).push(g);
  }
  return [...together.values()].flat();
}

function PickProject({ label, projects, onPick }) {
  return html`<select aria-label=${label} data-pick-project=${label} onChange=${(e) => {
    const v = e.currentTarget.value;
    e.currentTarget.value = '';
    if (v) onPick(Number(v));
  }}>
    <option value="">${label}</option>
    ${projects.map((p) => html`<option value=${p.id}>${p.name}</option>`)}</select>`;
}

// The rows near the view, with spacer rows of the measured heights of the rest.
function TableBody({ lines, span, line }) {
  const keys = useMemo(() => lines.map((l) => l.key), [lines]);
  const w = useWindow(keys, 34);
  const spacer = (h) => (h > 0 ? html`<tr data-vs="" aria-hidden="true" class="vspace"><td colspan=${span}
    style=${`height:${h}px;padding:0;border:0`}></td></tr>` : null);
  const drawn = [];
  for (let i = w.first; i < w.end; i++) drawn.push(line(lines[i], i));
  return html`<tbody tabindex="-1" ref=${w.ref}>${spacer(w.offsets[w.first])}${drawn}${spacer(w.total - w.offsets[w.end])}</tbody>`;
}

// A chat title cut short names itself in full as the pointer comes to it; one shown whole
// needs no tooltip saying it again.
function fullTitle(e) {
  const el = e.currentTarget;
  if (el.scrollHeight > el.clientHeight + 1) el.title = el.textContent;
  else el.removeAttribute('title');
}

// A row's cells, drawn again only when the row, its selection, the columns or the
// language changed: folding a group or scrolling moves rows without redrawing them.
class RowCells extends Component {
  shouldComponentUpdate(next) {
    const p = this.props;
    return next.r !== p.r || next.picked !== p.picked || next.cols !== p.cols || next.lang !== p.lang;
  }

  render({ r, cols, cell }) {
    return cols.map((c) => cell(c, r));
  }
}

export function TableView({ map, attrs = {} }) {
  const res = useData('ideas');
  const [by, setBy] = useState(() => { const v = loadLocal(GROUP_BY, 'project'); return MODES.includes(v) ? v : 'project'; });
  const [collapsed, setCollapsed] = useState(() => { const v = loadLocal(COLLAPSED, []); return new Set(Array.isArray(v) ? v : []); });
  const [selected, setSelected] = useState(new Set());
  const groups = useMemo(() => (res.data ? tableRows(res.data.ideas, map, by) : []), [res.data, map, by]);
  const cols = COLUMNS[by];
  const chooseBy = (v) => { setBy(v); saveLocal(GROUP_BY, v); };
  const fold = (k) => {
    const next = new Set(collapsed);
    next.has(k) ? next.delete(k) : next.add(k);
    setCollapsed(next);
    saveLocal(COLLAPSED, [...next]);
  };
  const toggle = (ids, on) => setSelected((was) => {
    const next = new Set(was);
    for (const id of ids) on ? next.add(id) : next.delete(id);
    return next;
  });
  const [removing, setRemoving] = useState(null);
  const picked = () => (res.data ? res.data.ideas.filter((m) => selected.has(m.id)) : []);
  const byId = useMemo(() => new Map(map.projects.map((p) => [p.id, p])), [map]);
  const linkGroups = useMemo(() => groupsOf(map.projects.map((p) => p.id), map.links), [map]);
  const projectName = (id) => (byId.get(id) || {}).name || '';
  const nameOf = (members) => groupName(map.groups, members, t);
  const pick = (list, run) => list.map((p) => ({ label: p.name + (p.private ? ' 🔒' : ''), run: () => run(p) }));
  const others = (id) => map.projects.filter((p) => p.id !== id);
  const copy = (project, ideas = picked()) => {
    act((call) => copyTo(call, ideas, project)).then((r) => {
      if (r.failed) return;
      const copies = r.result;
      if (!copies.length) { toast(t('clip.nothing')); return; }
      toast(t(copies.length === 1 ? 'table.copied.one' : 'table.copied', { n: copies.length, name: projectName(project) }),
        { action: { label: t('common.undo'), run: () => act((call) => undoCopy(call, copies), { ok: t('share.undone') }) } });
    });
  };
  const move = (project, ideas = picked()) => {
    act((call) => moveTo(call, ideas, project)).then((r) => {
      if (r.failed) return;
      const done = r.result;
      setSelected(new Set());
      if (!done.copies.length) { toast(t('clip.nothing')); return; }
      toast(t(done.copies.length === 1 ? 'table.moved.one' : 'table.moved', { n: done.copies.length, name: projectName(project) }),
        { action: { label: t('common.undo'), run: () => act((call) => undoMove(call, done), { ok: t('share.undone') }) } });
    });
  };
  // Row menu: share, make global, copy to, move to, discard.
  const rowItems = (r) => () => {
    const m = r.m;
    const own = byId.get(m.project_id);
    const items = [];
    if (r.state === 'accepted' && own && !own.private) {
      items.push({ label: t('table.shareIdea'), sub: pick(others(m.project_id).filter((p) => !r.shared.includes(p.id)), (p) => shareIdeas([m], [p.id], [p.name], m)) });
    }
    if (m.scope !== 'global') items.push({ label: t('table.makeGlobal'), run: () => makeGlobal(m) });
    items.push({ label: t('table.copyTo'), sub: pick(others(m.project_id), (p) => copy(p.id, [m])) });
    items.push({ label: t('table.moveTo'), sub: pick(others(m.project_id), (p) => move(p.id, [m])) });
    items.push({ label: t('idea.discard'), run: () => discard([m]) });
    return items;
  };
  // Chat menu: open, share the chat (accepted ideas of a public project), remove.
  const chatItems = (chat) => () => {
    const own = byId.get(chat.project_id);
    const items = [{ label: t('table.openChat'), run: () => set({ openChat: chat.id }) }];
    if (chat.ideas > 0 && own && !own.private) {
      items.push({ label: t('table.shareChat'), sub: pick(others(chat.project_id), (p) => shareChat(chat.id, [p.id], [p.name])) });
    }
    items.push({ label: t('remove.action'), run: () => setRemoving({ kind: 'chat', id: chat.id, title: chat.title }) });
    return items;
  };
  // Project menu: open, group with (public projects outside its group), leave, remove.
  const projectItems = (id) => () => {
    const p = byId.get(id);
    const mine = groupOfProject(linkGroups, id);
    const items = [{ label: t('table.openProject'), run: () => go('project', { id }) }];
    if (p && !p.private) {
      const outside = map.projects.filter((x) => !x.private && !mine.includes(x.id)).map((x) => {
        const g = groupOfProject(linkGroups, x.id);
        return { ...x, name: g.length > 1 ? x.name + ' · ' + nameOf(g) : x.name };
      });
      items.push({ label: t('table.groupWith'), sub: pick(outside, (x) => joinProjects({ byId, groups: linkGroups, nameOf }, id, x.id)) });
    }
    if (mine.length > 1) items.push({ label: t('table.leave'), run: () => leaveGroup(byId, id) });
    items.push({ label: t('remove.action'), run: () => setRemoving({ kind: 'project', id, title: p ? p.name : '' }) });
    return items;
  };

  // The table's lines: each group's head (unless ungrouped), then its rows unless folded.
  const lines = useMemo(() => {
    const out = [];
    for (const g of groups) {
      if (by !== 'none') out.push({ key: 'g:' + g.key, g });
      if (!collapsed.has(g.key)) for (const r of g.rows) out.push({ key: r.m.id, r });
    }
    return out;
  }, [groups, collapsed, by]);
  const groupRow = (g, i) => html`<tr key=${'g:' + g.key} class="group-row" data-vi=${i} data-table-group=${g.key}><th colspan=${cols.length}>
    <input type="checkbox" aria-label=${t('table.selectAll')} checked=${g.rows.every((r) => selected.has(r.m.id))}
      onChange=${(e) => toggle(g.rows.map((r) => r.m.id), e.currentTarget.checked)} />
    <button type="button" class="link" aria-expanded=${!collapsed.has(g.key)} data-fold=${g.key}
      onClick=${() => fold(g.key)}>${g.label}</button> <span>${g.rows.length}</span>
    ${by === 'project' && g.rows[0].project != null ? html`<${MenuButton} label=${t('table.more') + ': ' + g.label}
      items=${projectItems(g.rows[0].project)} data=${{ 'data-project-menu': g.rows[0].project }} />` : null}
    ${by === 'chat' && g.rows[0].chat ? html`<${MenuButton} label=${t('table.more') + ': ' + g.label}
      items=${chatItems(g.rows[0].chat)} data=${{ 'data-chat-menu': g.rows[0].chat.id }} />` : null}</th></tr>`;

  const cell = (col, r) => {
    switch (col) {
      case 'select': return html`<td><input type="checkbox" aria-label=${t('table.select')} checked=${selected.has(r.m.id)}
        onChange=${(e) => toggle([r.m.id], e.currentTarget.checked)} /></td>`;
      case 'idea': return html`<td class=${nameClass(r.m, 'idea-name')}>${ideaName(r.m)}</td>`;
      case 'state': return html`<td data-state=${r.state}>${t('table.state.' + r.state + (r.state === 'proposed' ? '' : 'Many'))}</td>`;
      case 'chat': return html`<td>${r.chat ? html`<div class="chat-line"><span class="chat-line-title" onMouseEnter=${fullTitle}>${r.chat.title}</span>
        <${MenuButton} label=${t('table.more') + ': ' + r.chat.title} items=${chatItems(r.chat)} data=${{ 'data-chat-menu': r.chat.id }} /></div>`
        : t('table.noChat')}</td>`;
      case 'project': return html`<td>${projectName(r.project) || t('table.noProject')}</td>`;
      case 'shared': return html`<td>${r.shared.map(projectName).join(', ')}</td>`;
      default: return html`<td>${r.state === 'proposed' ? html`<button type="button" data-accept=${r.m.id}
        onClick=${() => act((call) => call('approve', { id: r.m.id }), { ok: t('idea.toast.accepted'), undo: (call) => call('propose', { id: r.m.id }) })}>
        ${t('idea.accept')}</button>` : null}
        <${MenuButton} label=${t('table.more') + ': ' + ideaName(r.m)} items=${rowItems(r)} data=${{ 'data-row-menu': r.m.id }} /></td>`;
    }
  };
  return html`
    <div class="table-view" data-view="table" ...${attrs}>
      <div class="table-tools">
        <label>${t('table.groupBy')} <select aria-label=${t('table.groupBy')} data-group-by="1" value=${by}
          onChange=${(e) => chooseBy(e.currentTarget.value)}>
          ${MODES.map((k) => html`<option value=${k} selected=${k === by}>${t('table.by.' + k)}</option>`)}</select></label>
        ${selected.size ? html`<span data-selected=${selected.size}>${t(selected.size === 1 ? 'table.selected.one' : 'table.selected', { n: selected.size })}</span>
          <${PickProject} label=${t('table.copyTo')} projects=${map.projects} onPick=${copy} />
          <${PickProject} label=${t('table.moveTo')} projects=${map.projects} onPick=${move} />` : null}
      </div>
      <${View} result=${res} empty=${t('table.empty')} isEmpty=${(d) => d.ideas.length === 0}>${() => html`
        <table class="ideas-table">
          <colgroup>${cols.map((c) => html`<col class=${'col-' + c} />`)}</colgroup>
          <thead><tr>${cols.map((c) => html`<th>${c === 'select' || c === 'actions' ? '' : t('table.col.' + c)}</th>`)}</tr></thead>
          <${TableBody} lines=${lines} span=${cols.length} line=${(l, i) => (l.r
            ? html`<tr key=${l.key} data-vi=${i} data-idea=${l.r.m.id}><${RowCells} r=${l.r} cols=${cols} cell=${cell}
                picked=${selected.has(l.r.m.id)} lang=${state.lang} /></tr>`
            : groupRow(l.g, i))} />
        </table>`}</${View}>
      ${removing && html`<${RemovalDialog} kind=${removing.kind} id=${removing.id} title=${removing.title} onClose=${() => setRemoving(null)} />`}
    </div>`;
}
