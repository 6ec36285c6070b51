// The chat panel, opened from the map or the table: one chat's ideas with accept, shares
// and the share picker, make global, copy and discard, and the chat's removal.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { html } from 'htm/preact';
import { go, set, state, t, useStore } from '../state.js';
import { relativeTime } from '../i18n/index.js';
import { useData, View } from '../ui/data.js';
import { act } from '../ui/toast.js';
import { acceptIdeas, canCopy, copyIdeas, discard, makeGlobal, openIdea, TypeMark, ideaName, nameClass, shownDescription } from '../ui/idea.js';
import { shareIdeas } from '../map/actions.js';
import { RemovalDialog } from './removed.js';
import { startIdeaDrag } from '../map/idea_drag.js';
import { giveBack, holds, remember } from '../ui/focus.js';
import { Spacer, useWindow, WindowList } from '../ui/window.js';

// The projects an idea may still be shared into: every other project not yet a target.
export function shareCandidates(projects, m, shares) {
  const taken = new Set(shares.filter((s) => s.memory_id === m.id).map((s) => s.project_id));
  return (projects || []).filter((p) => p.id !== m.project_id && !taken.has(p.id));
}

export function canShare(m, project) {
  return m.status !== 'new' && m.status !== 'archived' && m.scope !== 'global' && !project.private;
}

const byId = (p) => p.id;

// Escape closes the picker, not the panel around it. A store of many projects offers
// hundreds: the picker draws only the rows near the view.
// The ticks live with the card list (see Cards), not here.
function SharePicker({ m, candidates, picked, setPicked, onDone }) {
  const onKey = (e) => {
    if (e.key === 'Escape') { e.stopPropagation(); e.preventDefault(); onDone(); }
  };
  const toggle = (id) => setPicked(picked.includes(id) ? picked.filter((x) => x !== id) : [...picked, id]);
  const names = candidates.filter((p) => picked.includes(p.id)).map((p) => p.name);
  return html`
    <div class="share-picker" role="group" aria-label=${t('idea.shareHintPick')} onKeyDown=${onKey}>
      <p class="small muted">${t('share.pick')}</p>
      <${WindowList} class="plain" items=${candidates} keyOf=${byId} estimate=${34} row=${(p, i) => html`
        <li data-vi=${i}><label class="pick-row" data-share-target=${p.id}>
          <input type="checkbox" checked=${picked.includes(p.id)} onChange=${() => toggle(p.id)} />
          <span class="grow">${p.name}</span>
          ${p.private && html`<small class="hint"><span aria-hidden="true">🔒 </span>${t('table.private')}</small>`}
        </label></li>`} />
      <div class="row end">
        <button type="button" class="small" onClick=${onDone}>${t('common.cancel')}</button>
        <button type="button" class="primary small" disabled=${!picked.length}
          onClick=${() => { onDone(); shareIdeas([m], picked, names); }}>${t('share.confirm', { n: picked.length })}</button>
      </div>
    </div>`;
}

// `picked` is the ticks of the card's open share picker, absent while it is closed;
// `pick(id, ticks)` sets them, null closes the picker.
function IdeaCard({ m, d, vi, picked, pick }) {
  const s = useStore();
  const picking = !!picked;
  const shareButton = useRef(null);
  // The picker closes onto the Share button that opened it; a share that left no other
  // project to offer takes that button away too, and the focus goes to the card.
  const donePicking = () => {
    pick(m.id, null);
    if (shareButton.current) shareButton.current.focus();
  };
  const shares = d.shares.filter((x) => x.memory_id === m.id);
  const candidates = shareCandidates(s.overview && s.overview.projects, m, d.shares);
  const shareable = canShare(m, d.project);
  return html`
    <li class="chat-idea" data-vi=${vi} data-idea=${m.id} data-tour="idea" aria-label=${ideaName(m)} tabindex="-1">
      <div class="idea-line">
        ${shareable && html`<span class="drag-handle" role="button" tabindex="-1" aria-label=${t('idea.drag')} title=${t('idea.drag')}
          onPointerDown=${(e) => startIdeaDrag(e, m)}>⠿</span>`}
        <${TypeMark} type=${m.type} />
        <button type="button" class=${nameClass(m, 'link idea-name grow')} onClick=${() => openIdea(m.id)}>${ideaName(m)}</button>
        ${m.status === 'new' ? null : html`<span class="pill">${m.scope === 'global' ? t('idea.isGlobal') : t('idea.accepted')}</span>`}
      </div>
      ${shownDescription(m) && html`<div class="idea-desc">${m.description}</div>`}
      ${shares.length > 0 && html`
        <div class="chips" role="group" aria-label=${t('idea.sharedWith')}>
          <span class="small muted">${t('idea.sharedWith')}</span>
          ${shares.map((x) => html`<span class="chip" key=${x.project_id} data-shared-to=${x.project_id}>${x.project_name}
            <button type="button" class="icon" aria-label=${t('idea.unshare') + ': ' + x.project_name}
              onClick=${() => act((call) => call('unshare', { shares: [{ memory_id: m.id, project_id: x.project_id }] }), {
                ok: t('map.unshared'),
                undo: (call) => call('share_ideas', { ids: [m.id], targets: [x.project_id] }),
              })}>×</button></span>`)}
        </div>`}
      <div class="row actions">
        ${m.status === 'new' && html`<button type="button" class="primary small" title=${t('idea.acceptHint')} onClick=${() => acceptIdeas([m])}>${t('idea.accept')}</button>`}
        ${shareable && candidates.length > 0 && html`<button type="button" class="small" ref=${shareButton} title=${t('idea.shareHint')}
          aria-expanded=${picking ? 'true' : 'false'} onClick=${() => pick(m.id, picking ? null : [])}>${t('idea.share')}</button>`}
        ${m.scope !== 'global' && html`
          <button type="button" class="small" title=${t('idea.globalHint')} onClick=${() => makeGlobal(m)}>${t('idea.global')}</button>`}
        ${m.scope !== 'global' && canCopy(m) && html`
          <button type="button" class="small" title=${t('clip.copyHint')} onClick=${() => copyIdeas([m])}>${t('clip.copy')}</button>`}
        <button type="button" class="small" title=${t('idea.discardHint')} onClick=${() => discard([m])}>${t('idea.discard')}</button>
      </div>
      ${picking && html`<${SharePicker} m=${m} candidates=${candidates} picked=${picked}
        setPicked=${(ids) => pick(m.id, ids)} onDone=${donePicking} />`}
    </li>`;
}

// A card's usual height before it was drawn once: the view of a panel holds about six.
const CARD = 110;

// A chat of many ideas: the panel (one scrolling box) draws only the cards near its
// view, as the long lists do. The share pickers' ticks are kept here by idea, so that a
// card scrolled out of the drawing and back shows its picker as it was left.
function Cards({ ideas, d }) {
  const keys = useMemo(() => ideas.map(byId), [ideas]);
  const w = useWindow(keys, CARD, { flat: true });
  const [pickers, setPickers] = useState(() => new Map());
  const pick = (id, ticks) => setPickers((was) => {
    const next = new Map(was);
    if (ticks) next.set(id, ticks); else next.delete(id);
    return next;
  });
  const drawn = [];
  for (let i = w.first; i < w.end; i++) {
    const m = ideas[i];
    drawn.push(html`<${IdeaCard} key=${m.id} m=${m} d=${d} vi=${i} picked=${pickers.get(m.id)} pick=${pick} />`);
  }
  return html`
    <ul class="plain chat-ideas" ref=${w.ref}>
      <${Spacer} height=${w.offsets[w.first]} />
      ${drawn}
      <${Spacer} height=${w.total - w.offsets[w.end]} />
    </ul>`;
}

function Body({ d, onRemove }) {
  const s = useStore();
  const all = useMemo(() => [...d.proposed, ...d.ideas], [d]);
  const askHint = !d.ideas.length && !d.proposed.length && !(s.settings && s.settings.auto_ideas);
  return html`
    <header class="panel-head">
      <div class="row">
        <button type="button" class="link grow" onClick=${() => go('project', { id: d.project.id })}>
          ${d.project.private ? '🔒 ' : ''}${d.project.name}</button>
        <button type="button" class="icon" aria-label=${t('common.close')} onClick=${() => set({ openChat: null })}>×</button>
      </div>
      <h2 class="chat-title">${d.title}</h2>
      <p class="small muted">${t('chat.active', { time: relativeTime(s.lang, d.last_active_at) })}</p>
    </header>
    <h3>${t('chat.ideas')} <span class="count">${all.length}</span></h3>
    ${!d.ideas.length && html`<p class="empty">${t('chat.noIdeas')}${askHint ? ' ' + t('chat.askHint') : ''}</p>`}
    ${all.length > 0 && html`<${Cards} ideas=${all} d=${d} />`}
    <div class="row">
      ${d.proposed.length > 0 && html`<button type="button" class="primary small" onClick=${() => go('project', { id: d.project.id })}>
        ${d.proposed.length === 1 ? t('chat.reviewShowOne') : t('chat.reviewShow', { n: d.proposed.length })}</button>`}
      <button type="button" class="small" title=${t('remove.chat.hint')} onClick=${onRemove}>${t('remove.action')}</button>
    </div>`;
}

export function ChatPanel({ id }) {
  const res = useData('chat_detail', { id });
  const [removing, setRemoving] = useState(false);
  const box = useRef(null);
  // Opened, the panel takes the focus, wherever it was opened from (unless the tour opened
  // it: the focus stays on the tour's card). Closed while it held the focus, it gives it
  // back to what opened it (as it leaves the page: the cleanup of a layout effect).
  useLayoutEffect(() => {
    const before = remember(document.activeElement);
    const panel = box.current;
    if (panel && !state.tourOpen) panel.focus({ preventScroll: true });
    return () => { if (holds(panel)) giveBack(before); };
  }, []);
  useEffect(() => {
    const onKey = (e) => {
      if (e.key !== 'Escape' || state.dialogs || state.openIdea || e.defaultPrevented) return;
      set({ openChat: null });
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  const title = res.data ? res.data.title : t('common.loading');
  return html`
    <aside class="chat-panel" role="region" aria-label=${title} data-tour="chat-panel" data-chat-panel=${id} tabindex="-1" ref=${box}>
      <${View} result=${res}>${(d) => html`<${Body} d=${d} onRemove=${() => setRemoving(true)} />`}</${View}>
      ${res.error && html`<button type="button" class="small" onClick=${() => set({ openChat: null })}>${t('common.close')}</button>`}
      ${removing && html`<${RemovalDialog} kind="chat" id=${id} title=${title} onClose=${() => setRemoving(false)}
        onRemoved=${() => set({ openChat: null })} />`}
    </aside>`;
}
