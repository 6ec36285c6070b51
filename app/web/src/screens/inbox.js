// To review: every proposed idea in one review list, and below it the consolidation
// suggestions as cards.
import { useMemo, useRef, useState } from 'preact/hooks';
import { html } from 'htm/preact';
import { t } from '../state.js';
import { useData, View } from '../ui/data.js';
import { act } from '../ui/toast.js';
import { ReviewList } from '../ui/review.js';
import { scopeText, ideaName, nameClass, shownDescription } from '../ui/idea.js';
import { WindowList } from '../ui/window.js';

// The idea to keep: most used, ties to the latest change.
export function preselect(memories) {
  let best = memories[0];
  for (const m of memories) {
    if (m.use_count > best.use_count || (m.use_count === best.use_count && m.updated_at > best.updated_at)) best = m;
  }
  return best ? best.id : null;
}

const ideaKey = (m) => m.id;
const STEPS = { ArrowDown: 1, ArrowRight: 1, ArrowUp: -1, ArrowLeft: -1 };
let cards = 0;

// A card may hold thousands of ideas: its options scroll in a box of their own that
// draws only the options in view, opened on the preselected one; the actions take
// every idea of the card.
function SuggestionCard({ s }) {
  const [keep, setKeep] = useState(() => preselect(s.memories));
  const ids = useMemo(() => s.memories.map((m) => m.id), [s]);
  // The option the box keeps in view: the preselected one, then the one the arrow keys
  // moved to. `focusing` is that option's index until its input took the focus.
  const [shown, setShown] = useState(() => ({ at: ids.indexOf(keep) }));
  const focusing = useRef(null);
  // The card's key joins all its ids, tens of kilobytes on a large card: too long to
  // repeat as the name of every option.
  const [group] = useState(() => 'keep-' + ++cards);
  // The browser's own arrow keys move only among the options drawn: the card moves
  // through all of its ideas, round from the last to the first as the browser does.
  const onKey = (e) => {
    const step = STEPS[e.key];
    const at = e.target.name === group && e.target.closest('[data-vi]');
    if (!step || !at || e.altKey || e.ctrlKey || e.metaKey) return;
    e.preventDefault();
    const i = (Number(at.getAttribute('data-vi')) + step + ids.length) % ids.length;
    focusing.current = i;
    setKeep(ids[i]);
    setShown({ at: i });
  };
  const focusOnce = (el) => {
    if (el && focusing.current === Number(el.closest('[data-vi]').getAttribute('data-vi'))) {
      focusing.current = null;
      el.focus({ preventScroll: true });
    }
  };
  const promote = s.kind === 'promote';
  const head = promote ? t('suggest.promote', { projects: s.projects.join(', ') }) : t('suggest.merge');
  return html`
    <li class="card suggestion" aria-label=${head}>
      <h3>${head}</h3>
      <p class="muted">${promote ? t('suggest.promoteBody') : t('suggest.mergeBody')}</p>
      <${WindowList} tag="div" role="radiogroup" aria-label=${t('suggest.keep')} class="choice choice-box" items=${s.memories}
        keyOf=${ideaKey} estimate=${62} show=${shown} onKeyDown=${onKey} row=${(m, i) => html`
          <label data-vi=${i} class=${'choice-item' + (keep === m.id ? ' on' : '')}>
            <input type="radio" name=${group} value=${m.id} checked=${keep === m.id} onChange=${() => setKeep(m.id)}
              ref=${focusing.current === i ? focusOnce : undefined} />
            <span><span class=${nameClass(m, 'label')}>${ideaName(m)}</span><small class="hint">${scopeText(m)}${shownDescription(m) ? ' · ' + m.description : ''}</small></span>
          </label>`} />
      <div class="row end">
        <button type="button" onClick=${() => act((call) => call('dismiss_suggestion', { key: s.key }))}>${t('suggest.dismiss')}</button>
        <button type="button" class=${promote ? '' : 'primary'} onClick=${() => act((call) => call('merge', { keep, ids }))}>${t('suggest.doMerge')}</button>
        ${promote && html`<button type="button" class="primary" onClick=${() => act((call) => call('promote', { keep, ids }))}>${t('suggest.doPromote')}</button>`}
      </div>
    </li>`;
}

export function InboxScreen() {
  const res = useData('inbox');
  return html`
    <div class="screen">
      <header class="screen-head"><h1>${t('inbox.title')}</h1><p class="muted">${t('inbox.subtitle')}</p></header>
      <${View} result=${res} empty=${t('inbox.empty')} isEmpty=${(d) => !d.new.length && !d.suggestions.length}>${(d) => html`
        ${d.new.length > 0 && html`<${ReviewList} ideas=${d.new} titles=${d.chat_titles} allProjects=${true} />`}
        ${d.suggestions.length > 0 && html`
          <section class="suggestions" aria-label=${t('inbox.suggestions', { n: d.suggestions.length })}>
            <h2>${t('inbox.suggestions', { n: d.suggestions.length })}</h2>
            <ul class="plain">${d.suggestions.map((s) => html`<${SuggestionCard} key=${s.key} s=${s} />`)}</ul>
          </section>`}`}
      </${View}>
    </div>`;
}
