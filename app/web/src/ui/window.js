// Long lists draw only the rows near the view. The rows above and below stand in as
// spacers of their measured height (an estimate until a row was once drawn), so the
// scroll height, the scroll bar and the rows' places stay as if all were drawn.
//
// Measuring drawn rows changes no spacer (a spacer stands only for rows not drawn), so
// a new height is taken into the offsets without drawing again.
//
// A drawn row carries data-vi (its index), a spacer data-vs. A row's height is the
// distance from its top to the top of whatever is drawn next, so gaps and margins count.
import { cloneElement, createElement } from 'preact';
import { html } from 'htm/preact';
import { useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';

// The drawing moves once the view comes within SLACK of a drawn edge, and then draws
// up to MARGIN beyond both edges: each move adds at most MARGIN - SLACK px of rows,
// a step small enough for one frame, and a scroll of up to SLACK px per frame never
// shows an undrawn row.
const MARGIN = 900;
const SLACK = 450;
// A view that lands clear of every drawn row (a drag of the scroll bar, a jump to a far
// row) has all its rows drawn anew. That frame draws JUMP px around the view only, and
// the margins once the view has rested for REST ms: a drag then lays out a third of the
// rows in each of its frames, and the margins only where it stops.
const JUMP = 150;
const REST = 120;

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

// Each row's height by its place (measured, else the estimate) and the offset of every
// row from the list's top and of the list's end. Kept from drawing to drawing: built
// anew when the rows change, shifted from the first row a measure changed.
function geometry(keys, heights, estimate) {
  const n = keys.length;
  const hs = new Float64Array(n);
  const offsets = new Float64Array(n + 1);
  for (let i = 0; i < n; i++) {
    hs[i] = heights.get(keys[i]) ?? estimate;
    offsets[i + 1] = offsets[i] + hs[i];
  }
  return { keys, hs, offsets };
}

// `keys` names the rows (heights follow a row when rows come and go); `estimate` is
// the height of a row never drawn; `start`, when given, is the row the list first
// draws around (one it will show at once), instead of its top; `flat` says that the
// rows and spacers are the list element's own children, nothing else; `slack` (up to
// MARGIN) replaces SLACK for a list of rows costly to draw, which then moves its
// drawing more often by fewer rows; `ahead` says that a view still inside the drawn
// rows, though within `slack` of an edge, has the drawing moved once the frame that
// scrolled it is out, not in that frame. Returns the
// drawn range [first, end), the offset of every row, a ref for the list's element and
// reveal(i, cover), which draws row i and scrolls it into view below `cover` px of
// sticky bar.
export function useWindow(keys, estimate, { start = 0, flat = false, slack = SLACK, ahead = false } = {}) {
  const root = useRef(null);
  const heights = useRef(new Map());
  const [range, setRange] = useState(null);
  const pending = useRef(null);
  const count = keys.length;

  const geo = useRef(null);
  if (!geo.current || geo.current.keys !== keys) geo.current = geometry(keys, heights.current, estimate);
  const { offsets } = geo.current;
  // The scrolling box, found once the list is in the page: finding it reads styles.
  const scroller = useRef(null);
  const boxOf = () => scroller.current || scrollerOf(root.current);

  let first = 0;
  let end = Math.min(count, Math.ceil((2 * MARGIN) / estimate));
  if (!range && start > 0 && start < count) {
    // Drawn around that row from the start, so that bringing it into view only scrolls.
    first = indexAt(offsets, Math.max(0, offsets[start] - MARGIN));
    end = Math.min(count, indexAt(offsets, offsets[start + 1] + MARGIN) + 1);
  }
  if (range) {
    first = Math.min(range.first, Math.max(0, count - 1));
    end = Math.min(count, Math.max(range.end, first + 1));
  }

  const live = useRef({});
  live.current = { offsets, first, end, count };

  // The view in the list's own coordinates.
  const view = () => {
    const el = root.current;
    const box = boxOf();
    const top = box === el ? el.scrollTop : box.getBoundingClientRect().top - el.getBoundingClientRect().top;
    return { box, top, height: box === document.scrollingElement ? window.innerHeight : box.clientHeight };
  };

  // Set while the margins wait for the view to rest after a jump; until then every
  // drawing keeps to JUMP px, or a measure that moved the rows would draw them in full.
  const rest = useRef(null);
  const drawAround = (top, height, wide = false) => {
    const { offsets: off, count: n, first: f0, end: e0 } = live.current;
    if (!n) return;
    const narrow = !wide && (rest.current != null || off[e0] <= top || off[f0] >= top + height);
    const m = narrow ? JUMP : MARGIN;
    const f = indexAt(off, Math.max(0, top - m));
    const e = Math.min(n, indexAt(off, top + height + m) + 1);
    setRange((r) => (r && r.first === f && r.end === e ? r : { first: f, end: e }));
    clearTimeout(rest.current);
    rest.current = null;
    if (narrow) {
      rest.current = setTimeout(() => {
        rest.current = null;
        if (!root.current) return;
        const v = view();
        drawAround(v.top, v.height, true);
      }, REST);
    }
  };

  // Draws around the view once it comes within `near` px of a drawn edge: at once when
  // the view shows a gap, else (with `ahead`) in a task of its own after this frame.
  // A cursor key that scrolls the list then costs the frame of its scroll alone, and
  // the rows it will reach next are drawn in the time before the next key.
  const later = useRef(null);
  const follow = (near = slack, now = !ahead) => {
    if (!root.current) return;
    const { top, height } = view();
    const { offsets: off, first: f, end: e, count: n } = live.current;
    const covers = (m) => off[f] <= Math.max(0, top - m) && off[e] >= Math.min(off[n], top + height + m);
    if (covers(near)) return;
    if (now || near <= 0 || !covers(0)) { drawAround(top, height); return; }
    if (later.current) return;
    const run = () => { later.current = null; act.current.follow(slack, true); };
    later.current = typeof requestIdleCallback === 'function'
      ? { idle: requestIdleCallback(run, { timeout: 50 }) } : { timer: setTimeout(run, 0) };
  };
  useLayoutEffect(() => () => {
    const l = later.current;
    if (l && l.idle != null) cancelIdleCallback(l.idle);
    else if (l) clearTimeout(l.timer);
    clearTimeout(rest.current);
  }, []);

  // Whether the rows may have changed since they were last measured: a drawing of the
  // list may have changed them, and a row that grows or shrinks by itself resizes the
  // list, which measures at once. A scroll step alone changes no row, and reading
  // every drawn row's box on each one would only make garbage.
  const dirty = useRef(true);
  useLayoutEffect(() => { dirty.current = true; });

  // A row's height is the distance from its top to the next drawn element's top; one
  // layout read per element.
  const measure = () => {
    const el = root.current;
    if (!el) return;
    dirty.current = false;
    const g = geo.current;
    let from = -1;
    const take = (i, h) => {
      const key = g.keys[i];
      if (key === undefined || h <= 0 || Math.abs(g.hs[i] - h) <= 0.5) return;
      heights.current.set(key, h);
      g.hs[i] = h;
      if (from < 0 || i < from) from = i;
    };
    // Run on scroll steps: a flat list's children need no search.
    const nodes = flat ? el.children : el.querySelectorAll('[data-vi], [data-vs]');
    let prev = -1;
    let prevTop = 0;
    for (let j = 0; j < nodes.length; j++) {
      const n = nodes[j];
      const r = n.getBoundingClientRect();
      if (prev >= 0) take(prev, r.top - prevTop);
      const vi = n.getAttribute('data-vi');
      prev = vi === null ? -1 : Number(vi);
      prevTop = r.top;
      if (prev >= 0 && j + 1 === nodes.length) take(prev, r.height);
    }
    if (from >= 0) for (let i = from; i < g.hs.length; i++) g.offsets[i + 1] = g.offsets[i] + g.hs[i];
  };
  const act = useRef({});
  act.current = { measure, follow };

  // After a drawing that brought a pending row in: scroll it into view. Nothing else
  // reads the layout here: a read would lay the page out before the frame does, and
  // lay it out again if anything changes after. The drawn rows are measured once the
  // frame has laid them out (the list's size changed) or on the next scroll step.
  useLayoutEffect(() => {
    const p = pending.current;
    if (p != null && p.i >= first && p.i < end) {
      const el = root.current && root.current.querySelector(`[data-vi="${p.i}"]`);
      pending.current = null;
      act.current.measure();
      if (el) bringIn(el, boxOf(), p.cover);
      act.current.follow();
    }
  });

  useLayoutEffect(() => {
    const el = root.current;
    if (!el) return undefined;
    const box = scrollerOf(el);
    scroller.current = box;
    const target = box === document.scrollingElement ? window : box;
    // Measure the drawn rows and check that they cover the view, where the page is
    // laid out already: on a scroll step and once a frame's layout changed the list's
    // size (rows drawn anew, or one that grew or shrank by itself, a body opened).
    // Rows just drawn resize the list in most frames of a scroll, once their measured
    // heights replace the estimate: the drawing moves now only if the view shows a
    // gap, else with the next scroll step, so that a frame draws the list once.
    const onResize = () => { act.current.measure(); act.current.follow(0); };
    const onScroll = () => {
      if (dirty.current) act.current.measure();
      act.current.follow();
    };
    target.addEventListener('scroll', onScroll, { passive: true });
    window.addEventListener('resize', onResize);
    const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(onResize) : null;
    if (ro) ro.observe(el);
    return () => {
      target.removeEventListener('scroll', onScroll);
      window.removeEventListener('resize', onResize);
      if (ro) ro.disconnect();
    };
  }, []);

  const reveal = (i, cover = 0) => {
    if (i == null || i < 0 || i >= count || !root.current) return;
    pending.current = { i, cover };
    if (i >= first && i < end) {
      const el = root.current.querySelector(`[data-vi="${i}"]`);
      pending.current = null;
      if (el) bringIn(el, boxOf(), cover);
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
  return createElement(tag, { 'data-vs': '', 'aria-hidden': 'true', class: 'vspace', style: `height:${height}px` });
}

// The elements of a windowed list's rows, reused as rows scroll: a row that leaves the
// drawing hands its element (its Preact key, a slot number) to a row that comes in, so a
// scroll step rewrites a few texts and attributes instead of building rows anew and
// leaving the old ones to the garbage collector. An element goes to another row only
// when its own row merely went out of the drawing: the row of the focused element is
// not reused (its element leaves the page, as any row out of the drawing did), nor
// that of a row gone from the list (a focus given back to it later must not land on
// another idea). Returns an entry for each drawn row, from `first`: { slot, and what
// the list keeps to draw the row again only when it changed }.
function usePool(keys, first, end, root) {
  const pool = useRef(null);
  if (!pool.current) pool.current = { rows: new Map(), spare: new Map(), free: [], keys: null, next: 0 };
  const present = useMemo(() => new Set(keys), [keys]);
  const p = pool.current;
  let focused;
  const a = document.activeElement;
  if (p.keys && root.current && a && root.current.contains(a)) {
    const row = a.closest('[data-vi]');
    if (row) focused = p.keys[Number(row.getAttribute('data-vi'))];
  }
  const rows = p.spare;
  const drawn = new Array(end - first);
  for (let i = first; i < end; i++) {
    const e = p.rows.get(keys[i]);
    if (e) { rows.set(keys[i], e); drawn[i - first] = e; }
  }
  const { free } = p;
  p.rows.forEach((e, key) => { if (!rows.has(key) && key !== focused && present.has(key)) free.push(e); });
  let f = 0;
  for (let i = first; i < end; i++) {
    if (drawn[i - first]) continue;
    const e = f < free.length ? free[f++] : { slot: p.next++ };
    e.vnode = null;
    rows.set(keys[i], e);
    drawn[i - first] = e;
  }
  free.length = 0;
  p.rows.clear();
  p.spare = p.rows;
  p.rows = rows;
  p.keys = keys;
  return drawn;
}

// A flat windowed list. `row(item, index)` draws one row and must put data-vi=${index}
// on its outermost element; the list keys the rows itself (the element pool above). A
// row is drawn again only when its item, its index or `row` itself changes: a `row`
// that draws from anything else is made anew when that changes. `show`, when given,
// is { at: index }: that row is brought into view, and again whenever a new object
// asks, even for the same row.
export function WindowList({ items, keyOf, estimate, row, show, tag = 'ul', ...rest }) {
  const keys = useMemo(() => items.map(keyOf), [items]);
  const w = useWindow(keys, estimate, { start: show ? show.at : 0, flat: true });
  const pool = usePool(keys, w.first, w.end, w.ref);
  const reveal = useRef(null);
  reveal.current = () => { if (show) w.reveal(show.at); };
  useLayoutEffect(() => reveal.current(), [show]);
  const inner = tag === 'ul' || tag === 'ol' ? 'li' : 'div';
  const drawn = new Array(w.end - w.first);
  for (let i = w.first; i < w.end; i++) {
    const e = pool[i - w.first];
    if (!e.vnode || e.item !== items[i] || e.index !== i || e.row !== row) {
      e.vnode = cloneElement(row(items[i], i), { key: e.slot });
      e.item = items[i];
      e.index = i;
      e.row = row;
    }
    drawn[i - w.first] = e.vnode;
  }
  return html`
    <${tag} ...${rest} ref=${w.ref}>
      <${Spacer} tag=${inner} height=${w.offsets[w.first]} />
      ${drawn}
      <${Spacer} tag=${inner} height=${w.total - w.offsets[w.end]} />
    </${tag}>`;
}
