// Long lists draw only the rows near the view. The rows above and below stand in as
// spacers of their measured height (an estimate until a row was once drawn), so the
// scroll height, the scroll bar and the rows' places stay as if all were drawn.
//
// Measuring drawn rows changes no spacer (a spacer stands only for rows not drawn), so
// a new height is taken into the offsets without drawing again.
//
// A drawn row carries data-vi (its index), a spacer data-vs. A row's height is the
// distance from its top to the top of whatever is drawn next, so gaps and margins count.
import { html } from 'htm/preact';
import { useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';

// The drawing moves once the view comes within SLACK of a drawn edge, and then draws
// up to MARGIN beyond both edges: each move adds at most MARGIN - SLACK px of rows,
// a step small enough for one frame, and a scroll of up to SLACK px per frame never
// shows an undrawn row.
const MARGIN = 900;
const SLACK = 450;

function scrollerOf(el) {
  for (let n = el; n && n !== document.body; n = n.parentElement) {
    const y = getComputedStyle(n).overflowY;
    if (y === 'auto' || y === 'scroll') return n;
  }
  return document.scrollingElement || document.documentElement;
}

// Scrolls `box` alone (never its ancestors) the least that shows all of `el`, its top
// when it is taller than the view; `cover` px at the view's top are hidden (a sticky bar).
function bringIn(el, box, cover) {
  const r = el.getBoundingClientRect();
  const whole = box === document.scrollingElement;
  const top = (whole ? 0 : box.getBoundingClientRect().top + box.clientTop) + cover;
  const bottom = whole ? window.innerHeight : top - cover + box.clientHeight;
  if (r.top < top) box.scrollTop -= top - r.top;
  else if (r.bottom > bottom) box.scrollTop += Math.min(r.bottom - bottom, r.top - top);
}

// The first index whose row ends below y: offsets[i + 1] > y.
function indexAt(offsets, y) {
  let lo = 0;
  let hi = offsets.length - 2;
  if (hi < 0) return 0;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] > y) hi = mid; else lo = mid + 1;
  }
  return lo;
}

// The offset of every row from the list's top, and of the list's end.
function offsetsOf(keys, heights, estimate) {
  const offsets = new Array(keys.length + 1);
  offsets[0] = 0;
  for (let i = 0; i < keys.length; i++) offsets[i + 1] = offsets[i] + (heights.get(keys[i]) ?? estimate);
  return offsets;
}

// `keys` names the rows (heights follow a row when rows come and go); `estimate` is
// the height of a row never drawn. Returns the drawn range [first, end), the offset of
// every row, a ref for the list's element and reveal(i, cover), which draws row i and
// scrolls it into view below `cover` px of sticky bar.
export function useWindow(keys, estimate) {
  const root = useRef(null);
  const heights = useRef(new Map());
  const [range, setRange] = useState(null);
  const pending = useRef(null);
  const count = keys.length;

  const offsets = offsetsOf(keys, heights.current, estimate);

  let first = 0;
  let end = Math.min(count, Math.ceil((2 * MARGIN) / estimate));
  if (range) {
    first = Math.min(range.first, Math.max(0, count - 1));
    end = Math.min(count, Math.max(range.end, first + 1));
  }

  const live = useRef({});
  live.current = { offsets, first, end, count };

  // The view in the list's own coordinates.
  const view = () => {
    const el = root.current;
    const box = scrollerOf(el);
    const top = box === el ? el.scrollTop : box.getBoundingClientRect().top - el.getBoundingClientRect().top;
    return { box, top, height: box === document.scrollingElement ? window.innerHeight : box.clientHeight };
  };

  const drawAround = (top, height) => {
    const { offsets: off, count: n } = live.current;
    if (!n) return;
    const f = indexAt(off, Math.max(0, top - MARGIN));
    const e = Math.min(n, indexAt(off, top + height + MARGIN) + 1);
    setRange((r) => (r && r.first === f && r.end === e ? r : { first: f, end: e }));
  };

  const follow = () => {
    if (!root.current) return;
    const { top, height } = view();
    const { offsets: off, first: f, end: e, count: n } = live.current;
    const covered = off[f] <= Math.max(0, top - SLACK) && off[e] >= Math.min(off[n], top + height + SLACK);
    if (!covered) drawAround(top, height);
  };

  const measure = () => {
    const el = root.current;
    if (!el) return;
    const nodes = el.querySelectorAll('[data-vi], [data-vs]');
    let changed = false;
    for (let j = 0; j < nodes.length; j++) {
      const n = nodes[j];
      if (!n.hasAttribute('data-vi')) continue;
      const i = Number(n.getAttribute('data-vi'));
      const r = n.getBoundingClientRect();
      const h = j + 1 < nodes.length ? nodes[j + 1].getBoundingClientRect().top - r.top : r.height;
      const key = keys[i];
      if (key === undefined || h <= 0) continue;
      const old = heights.current.get(key);
      if (old === undefined || Math.abs(old - h) > 0.5) { heights.current.set(key, h); changed = true; }
    }
    if (changed) live.current.offsets = offsetsOf(keys, heights.current, estimate);
  };
  const act = useRef({});
  act.current = { measure, follow };

  // After every drawing: measure what is drawn, bring a pending row into view, and
  // check that the drawn rows still cover the view.
  useLayoutEffect(() => {
    act.current.measure();
    const p = pending.current;
    if (p != null && p.i >= first && p.i < end) {
      const el = root.current && root.current.querySelector(`[data-vi="${p.i}"]`);
      pending.current = null;
      if (el) bringIn(el, scrollerOf(root.current), p.cover);
    }
    act.current.follow();
  });

  useLayoutEffect(() => {
    const el = root.current;
    if (!el) return undefined;
    const box = scrollerOf(el);
    const target = box === document.scrollingElement ? window : box;
    const onScroll = () => act.current.follow();
    target.addEventListener('scroll', onScroll, { passive: true });
    window.addEventListener('resize', onScroll);
    // A row that grows or shrinks by itself (a body opened) changes the list's size.
    const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(() => { act.current.measure(); act.current.follow(); }) : null;
    if (ro) ro.observe(el);
    return () => {
      target.removeEventListener('scroll', onScroll);
      window.removeEventListener('resize', onScroll);
      if (ro) ro.disconnect();
    };
  }, []);

  const reveal = (i, cover = 0) => {
    if (i == null || i < 0 || i >= count || !root.current) return;
    pending.current = { i, cover };
    if (i >= first && i < end) {
      const el = root.current.querySelector(`[data-vi="${i}"]`);
      pending.current = null;
      if (el) bringIn(el, scrollerOf(root.current), cover);
      return;
    }
    // Out of the drawing: scroll to its estimated place and draw around it; the
    // layout effect then scrolls the drawn row into view exactly.
    const { box, top, height } = view();
    const off = live.current.offsets;
    const y = off[i] < top + cover ? off[i] - cover : off[i + 1] - height;
    box.scrollTop += y - top;
    drawAround(y, height);
  };

  return { ref: root, first, end, offsets, total: offsets[count], reveal };
}

// A spacer standing in for undrawn rows; `tag` fits the list (li in a ul).
export function Spacer({ tag = 'li', height }) {
  if (!(height > 0)) return null;
  return html`<${tag} data-vs="" aria-hidden="true" class="vspace" style=${`height:${height}px`}></${tag}>`;
}

// A flat windowed list. `row(item, index)` draws one row and must put data-vi=${index}
// on its outermost element; `show`, when given, is { at: index }: that row is brought
// into view, and again whenever a new object asks, even for the same row.
export function WindowList({ items, keyOf, estimate, row, show, tag = 'ul', ...rest }) {
  const keys = useMemo(() => items.map(keyOf), [items]);
  const w = useWindow(keys, estimate);
  const reveal = useRef(null);
  reveal.current = () => { if (show) w.reveal(show.at); };
  useLayoutEffect(() => reveal.current(), [show]);
  const inner = tag === 'ul' || tag === 'ol' ? 'li' : 'div';
  const drawn = [];
  for (let i = w.first; i < w.end; i++) drawn.push(row(items[i], i));
  return html`
    <${tag} ...${rest} ref=${w.ref}>
      <${Spacer} tag=${inner} height=${w.offsets[w.first]} />
      ${drawn}
      <${Spacer} tag=${inner} height=${w.total - w.offsets[w.end]} />
    </${tag}>`;
}
