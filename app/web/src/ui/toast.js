// One toast at a time: 2,200 ms, or 6,500 ms for an error or a toast with a button.
// Actions run their commands, raise the version counter and toast; Undo runs the reverse.
import { useEffect, useState } from 'preact/hooks';
import { html } from 'htm/preact';
import { invoke } from '../bridge.js';
import { bump, t } from '../state.js';
import { giveBack, remember } from './focus.js';
import { actionEnds, actionStarts } from '../marker.js';

let current = null;
let timer = null;
const watchers = new Set();
// Where the focus was before it came to the toast's button: it goes back there when the
// toast goes (Undo pressed, or its time ran out while focused).
let cameFrom = null;
let slot = null;

function leave() {
  const had = slot && slot.contains(document.activeElement);
  current = null;
  publish();
  if (had) giveBack(cameFrom);
  cameFrom = null;
}

function publish() {
  for (const cb of watchers) cb(current);
}

export function toast(message, { error = false, action = null } = {}) {
  clearTimeout(timer);
  current = { message, error, action, id: (current ? current.id : 0) + 1 };
  publish();
  timer = setTimeout(leave, error || action ? 6500 : 2200);
}

export function errorToast(err) {
  toast(t('common.error') + ': ' + String(err), { error: true });
}

// run: async function doing the commands; ok: the toast text (or a function of the result);
// undo: async function doing the reverse commands.
export async function act(run, { ok = null, undo = null } = {}) {
  let result;
  actionStarts();
  try {
    result = await run(invoke);
  } catch (err) {
    actionEnds(false);
    errorToast(err);
    return { failed: true };
  }
  actionEnds(true).then(bump);
  const message = typeof ok === 'function' ? ok(result) : ok;
  if (message) {
    toast(message, undo ? { action: { label: t('common.undo'), run: () => act(undo, { ok: t('share.undone') }) } } : {});
  }
  return { result };
}

// Discarded ideas come back by their earlier status.
export function discardIdeas(ideas, ok) {
  return act(async (call) => { for (const m of ideas) await call('archive', { id: m.id }); }, {
    ok,
    undo: async (call) => {
      for (const m of ideas) {
        if (m.status === 'new') await call('propose', { id: m.id });
        else if (m.status === 'pinned') await call('set_pinned', { id: m.id, pinned: true });
        else await call('restore', { id: m.id });
      }
    },
  });
}

export function Toaster() {
  const [shown, setShown] = useState(current);
  useEffect(() => {
    watchers.add(setShown);
    return () => watchers.delete(setShown);
  }, []);
  const into = (e) => {
    const from = e.relatedTarget;
    if (!from || !e.currentTarget.contains(from)) cameFrom = remember(from);
  };
  const ref = (el) => { if (el) slot = el; };
  if (!shown) return html`<div class="toast-slot" aria-live="polite" ref=${ref}></div>`;
  return html`
    <div class="toast-slot" aria-live="polite" ref=${ref} onFocusIn=${into}>
      <div class=${'toast' + (shown.error ? ' toast-error' : '')} role=${shown.error ? 'alert' : 'status'} key=${shown.id}>
        <span>${shown.message}</span>
        ${shown.action && html`<button type="button" class="link" onClick=${() => {
          const a = shown.action;
          clearTimeout(timer);
          leave();
          a.run();
        }}>${shown.action.label}</button>`}
      </div>
    </div>`;
}
