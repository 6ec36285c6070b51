// An idea dragged out of the chat panel: the panel starts it, the map (when shown) follows
// the pointer and acts on the drop. Without a listening map a drop does nothing.
const listeners = new Set();
let active = null;

function emit(event) {
  for (const cb of [...listeners]) cb(event);
}

// Called from the idea card's handle on pointerdown.
export function startIdeaDrag(e, idea) {
  if (e.button !== 0 || active) return;
  e.preventDefault();
  active = { ideas: [idea] };
  const at = (ev, phase) => ({ phase, ideas: active.ideas, x: ev.clientX, y: ev.clientY, shift: ev.shiftKey });
  const stop = () => {
    window.removeEventListener('pointermove', move, true);
    window.removeEventListener('pointerup', up, true);
    window.removeEventListener('keydown', key, true);
    active = null;
  };
  const move = (ev) => emit(at(ev, 'move'));
  const up = (ev) => { const drop = at(ev, 'drop'); stop(); emit(drop); };
  const key = (ev) => {
    if (ev.key !== 'Escape') return;
    ev.preventDefault();
    ev.stopPropagation();
    stop();
    emit({ phase: 'cancel' });
  };
  window.addEventListener('pointermove', move, true);
  window.addEventListener('pointerup', up, true);
  window.addEventListener('keydown', key, true);
  emit(at(e, 'move'));
}

export function onIdeaDrag(cb) {
  listeners.add(cb);
  return () => listeners.delete(cb);
}
