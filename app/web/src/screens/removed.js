// Removed items (on the Settings screen) and the removal dialog for a chat or a project.
import { useEffect, useState } from 'preact/hooks';
import { html } from 'htm/preact';
import { invoke } from '../bridge.js';
import { state, set, go, useStore, t } from '../state.js';
import { relativeTime } from '../i18n/index.js';
import { useData, View, ErrorBox, Spinner } from '../ui/data.js';
import { act } from '../ui/toast.js';
import { Section } from '../ui/controls.js';
import { Dialog, Confirm } from '../ui/dialog.js';
import { WindowList } from '../ui/window.js';
import { ideaName, nameClass } from '../ui/idea.js';

const FEW = 6;
const byId = (x) => x.id;

// A store keeps hundreds of removed chats and discarded ideas: each list draws only the
// rows near the view, as the idea lists do.
function Rows({ label, items, row }) {
  return html`<${WindowList} class="plain rows" aria-label=${label} items=${items} keyOf=${byId} estimate=${52} row=${row} />`;
}

function ideasOf(n) {
  return n === 0 ? t('removed.chat.noIdeas') : n === 1 ? t('removed.chat.ideasOne') : t('removed.chat.ideas', { n });
}

export function RemovedSection() {
  const { lang } = useStore();
  const res = useData('removed');
  const [all, setAll] = useState(false);
  const [deleting, setDeleting] = useState(null);
  const isEmpty = (r) => !r.projects.length && !r.chats.length && !r.ideas.length;
  return html`
    <${Section} title=${t('removed.title')} id="removed">
      <p class="hint">${t('removed.hint')}</p>
      <${View} result=${res} empty=${t('removed.none')} isEmpty=${isEmpty} minHeight=${60}>${(r) => html`
        ${r.projects.length > 0 && html`<h3>${t('removed.projects')}</h3>
          <${Rows} label=${t('removed.projects')} items=${r.projects} row=${(p, i) => html`
            <li class="item-row" data-vi=${i}><span class="grow"><span class="label">${p.name}</span>
              <small class="hint">${t('removed.when', { time: relativeTime(lang, p.removed_at) })} · ${t('removed.project.meta', { chats: p.chats, ideas: p.ideas })}</small></span>
              <button type="button" aria-label=${t('removed.restore') + ': ' + p.name}
                onClick=${() => act((call) => call('restore_project', { id: p.id }), { ok: t('removed.restored') })}>${t('removed.restore')}</button></li>`} />`}
        ${r.chats.length > 0 && html`<h3>${t('removed.chats')}</h3>
          <${Rows} label=${t('removed.chats')} items=${r.chats} row=${(c, i) => html`
            <li class="item-row" data-vi=${i}><span class="grow"><span class="label">${c.title}</span>
              <small class="hint">${c.project_name || ''} · ${t('removed.when', { time: relativeTime(lang, c.removed_at) })} · ${ideasOf(c.ideas)}</small></span>
              <button type="button" aria-label=${t('removed.restore') + ': ' + c.title}
                onClick=${() => act((call) => call('restore_chat', { id: c.id }), { ok: t('removed.restored') })}>${t('removed.restore')}</button></li>`} />`}
        ${r.ideas.length > 0 && html`<h3>${t('removed.ideas', { n: r.ideas_total })}</h3>
          <p class="hint">${t('removed.ideasHint')}</p>
          <${Rows} label=${t('removed.ideas', { n: r.ideas_total })} items=${all ? r.ideas : r.ideas.slice(0, FEW)} row=${(m, i) => html`
            <li class="item-row" data-vi=${i}><span class="grow">
              <button type="button" class=${nameClass(m, 'link label')} onClick=${() => set({ openIdea: { id: m.id, fresh: false } })}>${ideaName(m)}</button>
              <small class="hint">${m.scope === 'global' ? t('scope.global') : (m.project_name || '')} · ${relativeTime(lang, m.updated_at)}${!m.deletable ? ' · ' + t('removed.idea.native') : ''}</small></span>
              <button type="button" title=${t('removed.idea.recoverHint')} aria-label=${t('removed.idea.recover') + ': ' + ideaName(m)}
                onClick=${() => act((call) => call('propose', { id: m.id }), { ok: t('removed.idea.recovered') })}>${t('removed.idea.recover')}</button>
              ${m.deletable && html`<button type="button" class="danger" aria-label=${t('removed.idea.delete') + ': ' + ideaName(m)}
                onClick=${() => setDeleting(m)}>${t('removed.idea.delete')}</button>`}</li>`} />
          ${r.ideas.length > FEW && html`<button type="button" class="link" onClick=${() => setAll(!all)}>${all ? t('removed.showFew') : t('removed.showAll')}</button>`}
          ${r.ideas.length < r.ideas_total && html`<p class="hint">${t('removed.more', { shown: r.ideas.length, total: r.ideas_total })}</p>`}`}
      `}</${View}>
      ${deleting && html`<${Confirm} title=${t('removed.idea.deleteTitle')} danger confirm=${t('removed.idea.delete')}
        lines=${[t('removed.idea.deleteBody', { name: ideaName(deleting) }), t('removed.idea.deleteCloud')]}
        onClose=${() => setDeleting(null)}
        onConfirm=${() => { const m = deleting; setDeleting(null); act((call) => call('delete_idea', { id: m.id }), { ok: t('removed.idea.deleted') }); }} />`}
    </${Section}>`;
}

// kind: 'chat' (id: chat id, title) or 'project' (id: project id).
export function RemovalDialog({ kind, id, title, onClose, onRemoved }) {
  const [preview, setPreview] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    invoke(kind === 'chat' ? 'preview_remove_chat' : 'preview_remove_project', { id }).then(setPreview, (e) => setError(String(e)));
  }, []);
  const lines = [];
  if (preview) {
    const p = preview.ideas + preview.proposed;
    lines.push(kind === 'chat' ? t('remove.chat.what', { title })
      : preview.chats === 1 ? t('remove.project.whatOne') : t('remove.project.what', { n: preview.chats }));
    lines.push(p === 0 ? t('remove.noIdeas') : p === 1 ? t('remove.ideasOne') : t('remove.ideas', { n: p }));
    if (preview.proposed > 0 && p > 1) lines.push(t('remove.proposed'));
    if (preview.global > 0) lines.push(preview.global === 1 ? t('remove.globalOne') : t('remove.global', { n: preview.global }));
    lines.push(t(kind === 'chat' ? 'remove.chat.claude' : 'remove.project.claude'), t('remove.back'), t('remove.cloud'));
  }
  const confirm = () => {
    onClose();
    if (onRemoved) onRemoved();
    if (kind === 'project') go('map');
    act((call) => call(kind === 'chat' ? 'remove_chat' : 'remove_project', { id }), {
      ok: t(kind === 'chat' ? 'remove.chat.done' : 'remove.project.done'),
      undo: (call) => call(kind === 'chat' ? 'restore_chat' : 'restore_project', { id }),
    });
  };
  return html`
    <${Dialog} title=${t(kind === 'chat' ? 'remove.chat.title' : 'remove.project.title')} onClose=${onClose}>
      ${!preview && !error && html`<${Spinner} />`}
      ${error && html`<${ErrorBox} error=${error} />`}
      ${lines.map((l) => html`<p>${l}</p>`)}
      <div class="row end">
        <button type="button" onClick=${onClose}>${t('common.cancel')}</button>
        <button type="button" class="danger" disabled=${!preview} onClick=${confirm}>${t('remove.confirm')}</button>
      </div>
    </${Dialog}>`;
}
