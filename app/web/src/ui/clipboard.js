// The clipboard bar: copied ideas wait here until they are pasted into a project.
import { useEffect } from 'preact/hooks';
import { html } from 'htm/preact';
import { set, state, t, useStore } from '../state.js';
import { act, toast } from './toast.js';

function sources(clip) {
  return new Set(clip.map((m) => m.project_id));
}

export function paste(projectId) {
  const ids = state.clipboard.map((m) => m.id);
  return act((call) => call('copy_ideas', { ids, project: projectId })).then(({ result }) => {
    if (!result) return;
    if (!result.length) { toast(t('clip.nothing')); return; }
    const made = result.map((m) => m.id);
    toast(result.length === 1 ? t('clip.pastedOne') : t('clip.pasted', { n: result.length }), {
      action: { label: t('common.undo'), run: () => act(async (call) => { for (const id of made) await call('archive', { id }); }, { ok: t('share.undone') }) },
    });
  });
}

function isField(el) {
  return el && (el.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName));
}

export function ClipboardBar() {
  const s = useStore();
  const clip = s.clipboard;
  const here = s.screen.name === 'project' ? s.screen.id : null;
  const src = sources(clip);
  const canHere = here != null && !(src.size === 1 && src.has(here));
  useEffect(() => {
    if (!clip.length || !canHere) return undefined;
    const onKey = (e) => {
      if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key === 'v' || e.key === 'V') && !isField(e.target) && !state.dialogs) {
        e.preventDefault();
        paste(here);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [clip, here, canHere]);
  if (!clip.length) return null;
  const projects = ((s.overview && s.overview.projects) || [])
    .filter((p) => p.id !== here && !(src.size === 1 && src.has(p.id)));
  // The chat panel lies over the right of the screen: the bar keeps to the left of it.
  const beside = s.screen.name === 'map' && s.openChat != null;
  return html`
    <div class=${'clip-bar' + (beside ? ' beside-panel' : '')} role="region" aria-label=${t('clip.copy')}>
      <span class="grow">${clip.length === 1 ? t('clip.oneCopied') : t('clip.copied', { n: clip.length })}</span>
      ${canHere && html`<button type="button" class="primary small" onClick=${() => paste(here)}>${t('clip.pasteHere')}</button>`}
      ${projects.length > 0 && html`
        <select aria-label=${t('clip.pasteIn')} onChange=${(e) => { const v = e.target.value; e.target.value = ''; if (v) paste(Number(v)); }}>
          <option value="">${t('clip.pasteIn')}</option>
          ${projects.map((p) => html`<option value=${String(p.id)}>${p.name}</option>`)}
        </select>`}
      <button type="button" class="small" onClick=${() => set({ clipboard: [] })}>${t('clip.clear')}</button>
    </div>`;
}
