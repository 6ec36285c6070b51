// The idea panel: a side dialog over any screen with the idea's reading view or its edit
// form, its origin, related ideas, history and activity.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { html } from 'htm/preact';
import { invoke } from '../bridge.js';
import { bump, go, set, state, t, useStore } from '../state.js';
import { useData, View } from './data.js';
import { act, errorToast } from './toast.js';
import { Markdown } from './markdown.js';
import { relativeTime, formatDateTime } from '../i18n/index.js';
import { TYPES, SCOPES, scopeText, StatusMark, canCopy, copyIdeas, discard, RelatedRow, ideaName, nameClass, shownDescription } from './idea.js';
import { giveBack, holds, remember, trap } from './focus.js';

function authorOf(changedBy) {
  if (changedBy === 'import' || changedBy === 'claude-code') return t('author.import');
  if (changedBy === 'user') return t('author.user');
  return t('author.claude');
}

function eventText(kind) {
  const key = 'event.' + kind;
  const s = t(key);
  return s === key ? kind : s;
}

function when(iso) {
  const d = new Date(iso);
  return html`<time datetime=${iso} title=${Number.isNaN(d.getTime()) ? iso : formatDateTime(state.lang, d)}>${relativeTime(state.lang, iso)}</time>`;
}

// The form holds only what the user changed: another session or window may change the
// idea while the form is open, and the reload that follows then shows the new values in
// the fields the user left alone without throwing away what they typed.
function EditForm({ m, fresh, onSaved, onCancel }) {
  const [draft, setDraft] = useState({});
  // The name takes the focus as the form opens (the browser skips autofocus on a form
  // drawn after the page loaded), unless the user put it elsewhere meanwhile; a fresh
  // idea's name is selected, so that typing replaces it.
  const nameInput = useRef(null);
  useLayoutEffect(() => {
    const el = nameInput.current;
    if (!el || !holds(el.closest('.idea-panel'))) return;
    el.focus();
    if (fresh) el.select();
  }, []);
  const f = { name: m.name, description: m.description, body: m.body, type: m.type, scope: m.scope, topic: m.topic || '', ...draft };
  const [busy, setBusy] = useState(false);
  const field = (k) => (e) => {
    const v = e.target.value;
    setDraft((d) => ({ ...d, [k]: v }));
  };
  const save = async (e) => {
    e.preventDefault();
    setBusy(true);
    const edit = { name: f.name, description: f.description, body: f.body, type: f.type, scope: f.scope, topic: f.scope === 'topic' ? f.topic : null };
    const { result } = await act((call) => call('edit_memory', { id: m.id, edit }));
    setBusy(false);
    if (result) onSaved(result);
  };
  const onKey = (e) => { if (e.key === 'Escape') { e.stopPropagation(); e.preventDefault(); onCancel(); } };
  return html`
    <form class="edit-form" onSubmit=${save} onKeyDown=${onKey}>
      <label>${t('memory.name')}<input ref=${nameInput} value=${f.name} onInput=${field('name')} /></label>
      <label>${t('memory.description')}<input value=${f.description} onInput=${field('description')} /></label>
      <div class="row">
        <label>${t('memory.type')}<select value=${f.type} onChange=${field('type')}>
          ${TYPES.map((x) => html`<option value=${x}>${t('type.' + x)}</option>`)}</select></label>
        <label>${t('memory.scope')}<select value=${f.scope} onChange=${field('scope')}>
          ${SCOPES.map((x) => html`<option value=${x}>${t('scope.' + x)}</option>`)}</select></label>
        ${f.scope === 'topic' && html`<label>${t('memory.topic')}<input value=${f.topic} onInput=${field('topic')} /></label>`}
      </div>
      <label>${t('memory.body')}<textarea rows="10" value=${f.body} onInput=${field('body')}></textarea></label>
      ${m.author === 'import' && m.source_path && html`<p class="note">${t('memory.writesBack')}</p>`}
      <div class="row end">
        <button type="button" onClick=${onCancel}>${t('memory.cancel')}</button>
        <button type="submit" class="primary" disabled=${busy}>${t('memory.save')}</button>
      </div>
    </form>`;
}

function Version({ v }) {
  const [open, setOpen] = useState(false);
  return html`
    <li class="version">
      <button type="button" class="link" aria-expanded=${open ? 'true' : 'false'} onClick=${() => setOpen(!open)}>
        ${'v' + v.version} · ${authorOf(v.changed_by)} · ${when(v.changed_at)}</button>
      ${open && html`<div class="version-body"><strong class=${nameClass(v, 'version-name')}>${ideaName({ ...v, id: 'v' + v.version })}</strong>${shownDescription(v) && html`<p class="muted">${v.description}</p>`}<${Markdown} text=${v.body} /></div>`}
    </li>`;
}

function Reading({ d }) {
  const m = d.memory;
  const related = useData('related_ideas', { id: m.id });
  const file = m.source_path ? m.source_path.split('/').pop() : null;
  return html`
    <div class="reading">
      <${Markdown} text=${m.body} class="idea-body" />
      <section aria-label=${t('memory.origin')}><h3>${t('memory.origin')}</h3>
        <dl class="facts">
          ${m.project_id != null && html`<dt>${t('scope.project')}</dt><dd><button type="button" class="link" onClick=${() => { set({ openIdea: null }); go('project', { id: m.project_id }); }}>${m.project_name}</button></dd>`}
          <dt>${t('memory.author')}</dt><dd>${t('author.' + m.author)}</dd>
          ${m.origin_session && html`<dt>${t('memory.session')}</dt><dd><code>${m.origin_session}</code></dd>`}
          <dt>${t('memory.created')}</dt><dd>${when(m.created_at)}</dd>
          <dt>${t('memory.updated')}</dt><dd>${when(m.updated_at)}</dd>
          <dt>${t('memory.uses')}</dt><dd>${m.use_count}</dd>
          ${file && html`<dt>${t('memory.file')}</dt><dd title=${m.source_path}>${file}</dd>`}
        </dl>
      </section>
      ${related.data && related.data.length > 0 && html`
        <section aria-label=${t('ideas.relatedTo')}><h3>${t('ideas.relatedTo')}</h3>
          <ul class="plain">${related.data.map((r) => html`<${RelatedRow} key=${r.memory.id} r=${r} />`)}</ul></section>`}
      <section aria-label=${t('memory.history')}><h3>${t('memory.history')}</h3>
        ${d.versions.length ? html`<ul class="plain">${d.versions.map((v) => html`<${Version} key=${v.version} v=${v} />`)}</ul>`
          : html`<p class="empty">${t('memory.noHistory')}</p>`}</section>
      ${d.events.length > 0 && html`
        <section aria-label=${t('memory.activity')}><h3>${t('memory.activity')}</h3>
          <ul class="plain activity">${d.events.map((e, i) => html`
            <li key=${i}>${when(e.at)} · ${eventText(e.kind)}${e.project && html` · <bdi>${e.project}</bdi>`}${e.detail && e.kind !== 'searched' && html` · <bdi>${e.detail}</bdi>`}</li>`)}</ul></section>`}
    </div>`;
}

export function IdeaPanel() {
  const s = useStore();
  const open = s.openIdea;
  const res = useData('memory_detail', { id: open.id });
  const [editing, setEditing] = useState(!!open.fresh);
  const saved = useRef(false);
  const box = useRef(null);
  const editButton = useRef(null);
  // Leaving the form hands the focus, which was in the form, to the Edit button it left for.
  const [leftForm, setLeftForm] = useState(0);
  const leaveForm = () => { setEditing(false); setLeftForm((n) => n + 1); };
  useEffect(() => {
    if (leftForm && editButton.current && holds(box.current)) editButton.current.focus();
  }, [leftForm]);
  const m = res.data && res.data.memory;

  const close = () => {
    if (open.fresh && !saved.current) {
      // The panel closes either way; an idea left behind by a failed discard is said.
      invoke('archive', { id: open.id }).then(bump, (err) => { errorToast(err); bump(); });
    }
    set({ openIdea: null });
  };
  const live = useRef({});
  live.current = { close, editing, m, leaveForm };

  // A layout effect: its cleanup runs as the panel leaves the page, while the focus is
  // still inside it to be given back (a passive one runs after the next paint).
  useLayoutEffect(() => {
    const before = remember(document.activeElement);
    const release = trap(box.current);
    const onKey = (e) => {
      if (state.dialogs) return;
      const { close: shut, editing: ed, m: idea, leaveForm: leave } = live.current;
      if (e.key === 'Escape') {
        e.stopImmediatePropagation();
        e.preventDefault();
        if (ed) leave(); else shut();
      } else if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key === 'c' || e.key === 'C') && !ed) {
        const sel = window.getSelection && String(window.getSelection());
        if (!sel && idea && canCopy(idea)) { e.preventDefault(); copyIdeas([idea]); }
      }
    };
    window.addEventListener('keydown', onKey, true);
    const panel = box.current;
    if (panel) panel.focus();
    return () => {
      release();
      window.removeEventListener('keydown', onKey, true);
      if (holds(panel)) giveBack(before);
    };
  }, []);

  return html`
    <div class="panel-backdrop" onClick=${(e) => { if (e.target === e.currentTarget) close(); }}>
      <aside class="idea-panel" role="dialog" aria-modal="true" aria-label=${m ? ideaName(m) : t('common.loading')} tabindex="-1" ref=${box}>
        <${View} result=${res}>${(d) => {
          const x = d.memory;
          return html`
            <header class="panel-head">
              <div class="row small muted"><span>${scopeText(x)}</span><span>${t('type.' + x.type)}</span><${StatusMark} status=${x.status} /><code>${x.id}</code></div>
              <h2 class=${nameClass(x, 'idea-title')}>${ideaName(x)}</h2>
              ${shownDescription(x) && html`<p class="muted">${x.description}</p>`}
              <div class="row actions">
                ${!editing && html`<button type="button" ref=${editButton} onClick=${() => setEditing(true)}>${t('memory.edit')}</button>`}
                ${canCopy(x) && html`<button type="button" title=${t('clip.copyHint')} onClick=${() => copyIdeas([x])}>${t('clip.copy')}</button>`}
                ${x.status === 'new' && html`<button type="button" class="primary" onClick=${() => act((call) => call('approve', { id: x.id }), { ok: t('idea.toast.accepted') })}>${t('memory.approve')}</button>`}
                ${x.status !== 'archived' && html`<button type="button" onClick=${() => act((call) => call('set_pinned', { id: x.id, pinned: x.status !== 'pinned' }))}>${x.status === 'pinned' ? t('memory.unpin') : t('memory.pin')}</button>`}
                ${x.status === 'archived'
                  ? html`<button type="button" onClick=${() => act((call) => call('restore', { id: x.id }), { ok: t('removed.restored') })}>${t('memory.restore')}</button>`
                  : html`<button type="button" onClick=${() => { saved.current = true; discard([x]); }}>${t('memory.archive')}</button>`}
                <button type="button" class="icon" aria-label=${t('common.close')} onClick=${close}>×</button>
              </div>
            </header>
            ${editing
              ? html`<${EditForm} m=${x} fresh=${!!open.fresh && !saved.current} onCancel=${leaveForm}
                  onSaved=${() => { saved.current = true; leaveForm(); }} />`
              : html`<${Reading} d=${d} />`}`;
        }}</${View}>
        ${res.error && html`<button type="button" class="small" onClick=${close}>${t('common.close')}</button>`}
      </aside>
    </div>`;
}
