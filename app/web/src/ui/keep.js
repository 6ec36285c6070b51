// A screen kept drawn while another one shows. Taking a large drawing down leaves its
// elements for the browser's garbage collector, whose pause then lands on the screen shown
// next, and coming back builds them all again; a kept screen's elements are only taken out
// of the page and put back as they were. Out of the page they cost the screen shown
// meanwhile nothing (left in the page, even hidden, they made its style work measurably
// slower), and nothing reaches them: pointer, Tab, screen readers, the page's queries.
//
// While hidden nothing inside renders: a change of the page state is noted and caught up
// once when the screen shows (useStore), an answer that arrives is held until then
// (`later`), and the parts with frames, timers or listeners of their own stop them when
// told (useKept).
import { Component, createContext, createRef } from 'preact';
import { useContext, useEffect, useRef } from 'preact/hooks';
import { html } from 'htm/preact';

export const Keeper = createContext(null);

function keeperOf(hidden) {
  const keeper = {
    hidden,
    listeners: new Set(),
    held: [],
    missed: new Set(),
    // Runs `fn` now while shown, or once the screen shows again.
    later(fn) {
      if (keeper.hidden) keeper.held.push(fn);
      else fn();
    },
  };
  return keeper;
}

// `hidden` takes the screen that `children` (a function) draws out of the page; nothing
// else the parent renders reaches it. A screen first drawn hidden is not drawn until it
// shows.
export class Kept extends Component {
  constructor(props) {
    super(props);
    this.keeper = keeperOf(!!props.hidden);
    this.box = createRef();
  }

  shouldComponentUpdate(next) {
    return !!next.hidden !== this.keeper.hidden;
  }

  // Back in the page before the render that shows them: the render finds its elements
  // where it left them.
  componentWillUpdate(next) {
    if (!next.hidden && this.away) this.box.current.append(...this.away.childNodes);
  }

  componentDidUpdate() {
    const k = this.keeper;
    if (k.hidden) {
      const el = this.box.current;
      if (el.contains(document.activeElement)) document.activeElement.blur();
      this.away = this.away || document.createElement('div');
      this.away.append(...el.childNodes);
      for (const cb of [...k.listeners]) cb(true);
      return;
    }
    const held = k.held.splice(0);
    const missed = [...k.missed];
    k.missed.clear();
    for (const cb of [...k.listeners]) cb(false);
    for (const fn of held) fn();
    for (const cb of missed) cb();
  }

  render({ hidden, children }) {
    this.keeper.hidden = !!hidden;
    if (!hidden) this.drawn = true;
    return html`<div class="kept" ref=${this.box}>
      ${this.drawn ? html`<${Keeper.Provider} value=${this.keeper}>${children()}</${Keeper.Provider}>` : null}</div>`;
  }
}

// The keeper of the screen a component is drawn in, or null outside a kept screen.
export function useKeeper() {
  return useContext(Keeper);
}

// Calls `onChange(hidden)` each time the kept screen around the component is hidden or
// shown again, after the screen's own render of that change.
export function useKept(onChange) {
  const keeper = useContext(Keeper);
  const latest = useRef(onChange);
  latest.current = onChange;
  useEffect(() => {
    if (!keeper) return undefined;
    const cb = (hidden) => latest.current(hidden);
    keeper.listeners.add(cb);
    return () => keeper.listeners.delete(cb);
  }, [keeper]);
  return keeper;
}
