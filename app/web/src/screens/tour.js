// The tour: thirteen steps, each pointing at an element marked data-tour="…".
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { html } from 'htm/preact';
import { invoke } from '../bridge.js';
import { state, set, go, t } from '../state.js';
import { giveBack, holds, remember } from '../ui/focus.js';

export const TOUR_STEPS = [
  { id: 'welcome' },
  { id: 'projects', target: 'project', map: true },
  { id: 'chats', target: 'chat', map: true },
  { id: 'ideas', target: 'chat-panel', map: true, panel: true },
  { id: 'create', target: 'idea', map: true, panel: true },
  { id: 'share', target: 'group', map: true },
  { id: 'connect', target: 'group', map: true },
  { id: 'table', target: 'view-switch', map: true },
  { id: 'review', target: 'nav-review' },
  { id: 'global', target: 'global-dock', map: true },
  { id: 'search', target: 'nav-ideas' },
  { id: 'settings', target: 'nav-settings' },
  { id: 'done' },
];

// How long a step looks for its element before it says it is not there yet.
const FIND_MS = 2000;

export function Tour() {
  const [i, setI] = useState(0);
  // The ring's place; `looking` while the step's element may still be on its way.
  const [{ box, looking }, setFound] = useState({ box: null, looking: false });
  const step = TOUR_STEPS[i];
  const card = useRef(null);
  // The card takes the focus on its main button, so that Enter goes on and Escape reaches
  // it (a dynamically shown autofocus is honoured once per page at most). Closed while
  // its card held the focus, the tour gives it back to where it was (as it leaves the
  // page: the cleanup of a layout effect).
  useLayoutEffect(() => {
    const before = remember(document.activeElement);
    const el = card.current;
    const main = el && el.querySelector('[data-tour-main]');
    if (main) main.focus();
    return () => { if (holds(el)) giveBack(before); };
  }, []);
  const close = () => {
    set({ tourOpen: false, tourDone: true });
    invoke('finish_tour').catch(() => {});
  };
  useEffect(() => {
    if (step.map) {
      if (state.screen.name !== 'map') go('map');
      set({ tourMap: true });
    }
    if (step.panel) set({ tourPanel: true });
    // A step can show what it points at only now (the map, the chat panel it opens, the
    // panel's ideas once they load): the element is looked for over the next frames.
    let frame = 0;
    const until = performance.now() + FIND_MS;
    const find = () => {
      const el = step.target && document.querySelector(`[data-tour="${step.target}"]`);
      if (el || !step.target || performance.now() > until) {
        setFound({ box: el ? el.getBoundingClientRect() : null, looking: false });
      } else {
        frame = requestAnimationFrame(find);
      }
    };
    setFound({ box: null, looking: !!step.target });
    find();
    return () => cancelAnimationFrame(frame);
  }, [i]);
  useEffect(() => {
    const onKey = (e) => {
      if (e.key === 'ArrowRight') setI((n) => Math.min(n + 1, TOUR_STEPS.length - 1));
      else if (e.key === 'ArrowLeft') setI((n) => Math.max(n - 1, 0));
      else if (e.key === 'Escape') close();
      else return;
      e.preventDefault();
      e.stopPropagation();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);
  const last = i === TOUR_STEPS.length - 1;
  const missing = step.target && !box && !looking;
  return html`
    <div class="tour-layer">
      ${box && html`<div class="tour-ring" style=${`left:${box.left - 6}px;top:${box.top - 6}px;width:${box.width + 12}px;height:${box.height + 12}px`}></div>`}
      <div class="tour-card" ref=${card} tabindex="-1" role="dialog" aria-modal="false" aria-label=${t('tour.' + step.id + '.title')} data-step=${step.id}>
        <small class="hint">${t('tour.count', { n: i + 1, total: TOUR_STEPS.length })}</small>
        <h2>${t('tour.' + step.id + '.title')}</h2>
        <p>${t('tour.' + step.id + '.body')}</p>
        ${step.id === 'create' && html`<p class="hint">${state.settings && state.settings.auto_ideas === false ? t('tour.create.later') : t('tour.create.auto')}</p>`}
        ${missing && html`<p class="hint">${t('tour.empty')}</p>`}
        <div class="row end">
          ${!last && html`<button type="button" class="link" key="skip" onClick=${close}>${t('tour.skip')}</button>`}
          ${i > 0 && html`<button type="button" key="back" onClick=${() => setI(i - 1)}>${t('tour.back')}</button>`}
          <button type="button" class="primary" key="main" data-tour-main="1" onClick=${() => (last ? close() : setI(i + 1))}>${last ? t('tour.finish') : t('tour.next')}</button>
        </div>
      </div>
    </div>`;
}
