// Where the map puts its cells and neurons. Plain functions of their inputs, with no
// randomness and no DOM, so the same answer lays out the same way every time and the
// rules can be checked in Node.

import { LABEL_ABOVE, projectLabel } from './labels.js';

export const GOLDEN_ANGLE = Math.PI * (3 - Math.sqrt(5));
const STRETCH = Math.sqrt(3.2);
const ROUNDS = 480;
const PULL_ROUNDS = 360;
const PULL = 0.025;
const LINK_PULL = 0.35;
const GAP_LINKED = 58;
const GAP_OTHER = 104;
const LABEL_SPACE = 14;
const VERTICAL_GAP = 40 + 52;

export const SCALE_FIT = [0.15, 1.5];
export const SCALE_ZOOM = [0.12, 4];

export function projectRadius(chats) {
  return 40 + 22 * Math.sqrt(Math.max(0, chats || 0));
}

export function chatRadius(accepted) {
  return 5 + 0.7 * Math.min(Math.max(0, accepted || 0), 10);
}

export function labelWidth(name) {
  return (Math.max(8 * projectLabel(name).length, 70) + 16) / 0.8;
}

// The i-th of n chats inside a project of radius R, relative to its centre.
export function sunflower(i, n, R, projectId) {
  const a = (R - 20) / Math.sqrt(n + 0.6);
  const d = a * Math.sqrt(i + 0.6);
  const angle = i * GOLDEN_ANGLE + 0.7 * projectId;
  return { x: d * Math.cos(angle), y: d * Math.sin(angle) };
}

// Union-find over the links; answers the groups as arrays of ids in id order, the groups
// ordered by their smallest id.
export function groupsOf(ids, links) {
  const parent = new Map(ids.map((id) => [id, id]));
  const find = (x) => {
    while (parent.get(x) !== x) {
      parent.set(x, parent.get(parent.get(x)));
      x = parent.get(x);
    }
    return x;
  };
  for (const { a, b } of links) {
    if (!parent.has(a) || !parent.has(b)) continue;
    const ra = find(a), rb = find(b);
    if (ra !== rb) parent.set(Math.max(ra, rb), Math.min(ra, rb));
  }
  const byRoot = new Map();
  for (const id of [...ids].sort((x, y) => x - y)) {
    const r = find(id);
    if (!byRoot.has(r)) byRoot.set(r, []);
    byRoot.get(r).push(id);
  }
  return [...byRoot.values()];
}

// Colour slot per project id: a group takes the colour of its project with the most chats
// (ties: the smaller id). Earlier pairs keep a group's colour while their colour project
// is still in the group, so colours do not jump when a group grows.
export function colourSlots(projects, links, stored = []) {
  const chats = new Map(projects.map((p) => [p.id, p.chats || 0]));
  const before = new Map(Array.isArray(stored) ? stored.filter((e) => Array.isArray(e)).map(([a, b]) => [a, b]) : []);
  const pairs = [];
  const slot = new Map();
  for (const members of groupsOf(projects.map((p) => p.id), links)) {
    const inGroup = new Set(members);
    let colour = members.map((id) => before.get(id)).find((c) => c != null && inGroup.has(c));
    if (colour == null) {
      colour = members[0];
      for (const id of members) if (chats.get(id) > chats.get(colour)) colour = id;
    }
    for (const id of members) {
      pairs.push([id, colour]);
      slot.set(id, ((colour % 10) + 10) % 10);
    }
  }
  return { slot, pairs };
}

// Tree start of one linked set: breadth-first from its most-linked circle, each child
// given a share of its parent's sector in proportion to the size of its subtree.
function treeStart(members, adj, ring, px, py) {
  let root = members[0];
  for (const m of members) if (adj[m].length > adj[root].length) root = m;
  const children = new Map();
  const seen = new Set([root]);
  const order = [root];
  for (let k = 0; k < order.length; k++) {
    const kids = [];
    for (const n of adj[order[k]]) {
      if (seen.has(n)) continue;
      seen.add(n);
      kids.push(n);
      order.push(n);
    }
    children.set(order[k], kids);
  }
  const size = new Map();
  for (let k = order.length - 1; k >= 0; k--) {
    size.set(order[k], 1 + children.get(order[k]).reduce((s, c) => s + size.get(c), 0));
  }
  const rx = px[root], ry = py[root];
  const place = (node, depth, from, to) => {
    const kids = children.get(node);
    const total = kids.reduce((s, c) => s + size.get(c), 0);
    let at = from;
    for (const c of kids) {
      const span = ((to - from) * size.get(c)) / total;
      const mid = at + span / 2;
      px[c] = rx + ring * (depth + 1) * Math.cos(mid);
      py[c] = ry + ring * (depth + 1) * Math.sin(mid);
      place(c, depth + 1, at, at + span);
      at += span;
    }
  };
  place(root, 0, 0, 2 * Math.PI);
}

// The wanted distance of a pair along (dx, dy): the horizontal rule blended with the
// vertical one by the direction of the pair.
function blend(horizontal, vertical, dx, dy) {
  const d2 = dx * dx + dy * dy;
  if (d2 === 0) return horizontal;
  const c = (dx * dx) / d2;
  return horizontal * c + vertical * (1 - c);
}

// One round of pushing every overlapping pair apart, pairs in index order, each push
// seen by the pairs after it. This is where the packing spends its time, so it works on
// flat arrays only: `far` holds each pair's widest rule, row by row (pair i < j at
// i·n − i(i+1)/2 + j − i − 1), and the row's circle stays in locals.
function pushApart(n, px, py, r, w, far, linked) {
  let k = 0;
  for (let i = 0; i < n; i++) {
    let xi = px[i], yi = py[i];
    const ri = r[i], wi = w[i];
    for (let j = i + 1; j < n; j++, k++) {
      // No pair is ever wanted farther apart than its widest rule: skip the far ones cheaply,
      // most of them already by their horizontal distance.
      const f = far[k];
      let dx = px[j] - xi;
      if (dx >= f || dx <= -f) continue;
      let dy = py[j] - yi;
      if (dy >= f || dy <= -f) continue;
      // Two circles on one point part along a direction fixed by their indices.
      if (dx === 0 && dy === 0) { dx = Math.cos(i + j); dy = Math.sin(i + j); }
      const rr = ri + r[j];
      const horizontal = linked[k] === 1 ? Math.max(rr + GAP_LINKED, (wi + w[j]) / 2 + LABEL_SPACE) : f;
      const want = blend(horizontal, rr + VERTICAL_GAP, dx, dy);
      const d2 = dx * dx + dy * dy;
      if (d2 >= want * want) continue;
      const d = Math.sqrt(d2);
      const push = (want - d) / 2 / d;
      xi -= dx * push; yi -= dy * push;
      px[j] += dx * push; py[j] += dy * push;
    }
    px[i] = xi; py[i] = yi;
  }
}

// Packs circles [{r, w?}] with optional links [[i, j]] (indices). Answers centred
// positions [{x, y}], one per circle.
export function pack(circles, links = []) {
  const n = circles.length;
  if (n === 0) return [];
  const r = new Float64Array(n), w = new Float64Array(n);
  let sum = 0;
  for (let i = 0; i < n; i++) {
    r[i] = circles[i].r;
    w[i] = circles[i].w || 0;
    sum += r[i];
  }
  const g = sum / n + 52;
  const adj = Array.from({ length: n }, () => []);
  const pairIndex = (i, j) => (i < j ? i * n - (i * (i + 1)) / 2 + j - i - 1 : pairIndex(j, i));
  const far = new Float64Array((n * (n - 1)) / 2);
  const linked = new Uint8Array(far.length);
  for (let i = 0, k = 0; i < n; i++) {
    for (let j = i + 1; j < n; j++, k++) far[k] = Math.max(r[i] + r[j] + GAP_OTHER, (w[i] + w[j]) / 2 + LABEL_SPACE);
  }
  const pairs = [];
  for (const [i, j] of links) {
    if (i === j) continue;
    adj[i].push(j);
    adj[j].push(i);
    linked[pairIndex(i, j)] = 1;
    pairs.push(i, j);
  }
  const px = new Float64Array(n), py = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    const d = 1.2 * g * Math.sqrt(i);
    const a = i * GOLDEN_ANGLE;
    px[i] = d * Math.cos(a) * STRETCH;
    py[i] = (d * Math.sin(a)) / STRETCH;
  }
  const done = new Uint8Array(n);
  for (let i = 0; i < n; i++) {
    if (done[i] || adj[i].length === 0) continue;
    const members = [];
    const stack = [i];
    done[i] = 1;
    while (stack.length) {
      const m = stack.pop();
      members.push(m);
      for (const k of adj[m]) if (!done[k]) { done[k] = 1; stack.push(k); }
    }
    members.sort((x, y) => x - y);
    treeStart(members, adj, 2.2 * g, px, py);
  }
  for (let round = 0; round < ROUNDS; round++) {
    for (let k = 0; k < pairs.length; k += 2) {
      const i = pairs[k], j = pairs[k + 1];
      const dx = px[j] - px[i], dy = py[j] - py[i];
      const d = Math.hypot(dx, dy);
      const rr = r[i] + r[j];
      const target = blend(Math.max(rr + GAP_LINKED, (w[i] + w[j]) / 2 + LABEL_SPACE), rr + VERTICAL_GAP, dx, dy);
      if (d <= target || d === 0) continue;
      const move = (LINK_PULL * (d - target)) / 2 / d;
      px[i] += dx * move; py[i] += dy * move;
      px[j] -= dx * move; py[j] -= dy * move;
    }
    if (round < PULL_ROUNDS) {
      for (let i = 0; i < n; i++) {
        px[i] -= px[i] * PULL;
        py[i] -= py[i] * PULL * 3.2;
      }
    }
    pushApart(n, px, py, r, w, far, linked);
  }
  let x0 = Infinity, x1 = -Infinity, y0 = Infinity, y1 = -Infinity;
  for (let i = 0; i < n; i++) {
    x0 = Math.min(x0, px[i] - r[i]); x1 = Math.max(x1, px[i] + r[i]);
    y0 = Math.min(y0, py[i] - r[i]); y1 = Math.max(y1, py[i] + r[i]);
  }
  const mx = (x0 + x1) / 2, my = (y0 + y1) / 2;
  const out = new Array(n);
  for (let i = 0; i < n; i++) out[i] = { x: px[i] - mx, y: py[i] - my };
  return out;
}

// Where every project sits: inside its group, then the groups packed as circles. Depends
// only on the projects' sizes and names and on the links, so the last packing is kept:
// a stored offset, a reload after a share or a refit asks again for the same one.
let lastPacking = { key: null, groups: null };

function packGroups(projects, byId, links) {
  const cellOf = (p) => ({ r: projectRadius(p.chats), w: labelWidth(p.name) });
  let key = '';
  for (const p of projects) { const c = cellOf(p); key += p.id + ':' + c.r + ':' + c.w + ';'; }
  for (const l of links) key += l.a + '-' + l.b + ';';
  if (lastPacking.key === key) return lastPacking.groups;
  const inner = groupsOf(projects.map((p) => p.id), links).map((members) => {
    const index = new Map(members.map((id, i) => [id, i]));
    const local = links.filter((l) => index.has(l.a)).map((l) => [index.get(l.a), index.get(l.b)]);
    const circles = members.map((id) => cellOf(byId.get(id)));
    const at = members.length === 1 ? [{ x: 0, y: 0 }] : pack(circles, local);
    let r = 0;
    members.forEach((id, i) => { r = Math.max(r, Math.hypot(at[i].x, at[i].y) + circles[i].r); });
    return { members, at, r, w: members.length === 1 ? circles[0].w : 0 };
  });
  const outer = pack(inner.map((g) => ({ r: g.r, w: g.w })));
  const placed = inner.map((g, gi) => ({ members: g.members, at: g.members.map((_, i) => ({ x: outer[gi].x + g.at[i].x, y: outer[gi].y + g.at[i].y })) }));
  lastPacking = { key, groups: placed };
  return placed;
}

// The whole map: projects inside their groups, then the groups packed as circles,
// then each project's chats on its sunflower. User offsets move projects and chats.
export function layoutMap(view, { offsets = {}, chatOffsets = {} } = {}) {
  const projects = [...view.projects].sort((a, b) => a.id - b.id);
  const byId = new Map(projects.map((p) => [p.id, p]));
  const links = view.links.filter((l) => byId.has(l.a) && byId.has(l.b));
  const chatsOf = new Map(projects.map((p) => [p.id, []]));
  for (const c of view.chats) if (chatsOf.has(c.project_id)) chatsOf.get(c.project_id).push(c);
  const placed = packGroups(projects, byId, links);

  const cells = [];
  const chats = [];
  const frames = [];
  placed.forEach((g, gi) => {
    const frameCells = [];
    g.members.forEach((id, i) => {
      const p = byId.get(id);
      const R = projectRadius(p.chats);
      const home = g.at[i];
      const off = offsets[id];
      const x = home.x + (off && Number.isFinite(off.x) ? off.x : 0);
      const y = home.y + (off && Number.isFinite(off.y) ? off.y : 0);
      const own = chatsOf.get(id);
      let reach = R;
      own.forEach((chat, k) => {
        const base = sunflower(k, own.length, R, id);
        const cr = chatRadius(chat.ideas);
        const co = chatOffsets[chat.id];
        const rel = co && Number.isFinite(co.x) && Number.isFinite(co.y)
          ? clampInside({ x: base.x + co.x, y: base.y + co.y }, R, cr) : base;
        chats.push({ id: chat.id, project: id, r: cr, rx: rel.x, ry: rel.y, x: x + rel.x, y: y + rel.y, chat });
        reach = Math.max(reach, Math.hypot(rel.x, rel.y) + cr + 10);
      });
      const cell = { id, r: R, x, y, hx: x, hy: y, reach, group: gi, project: p };
      cells.push(cell);
      frameCells.push(cell);
    });
    frames.push({ index: gi, members: [...g.members], cells: frameCells });
  });
  for (const f of frames) Object.assign(f, frameBox(f.cells));
  return { cells, chats, frames, links };
}

export function clampInside(rel, R, r) {
  const max = Math.max(0, R - r - 10);
  const d = Math.hypot(rel.x, rel.y);
  if (d <= max || d === 0) return rel;
  return { x: (rel.x * max) / d, y: (rel.y * max) / d };
}

// A group's frame: the box around its cells. Its top reaches over the names that stand
// above them too, so that the group's tag, which sits on the frame's top edge at its left
// corner, never lies over the name of a member near that corner.
const FRAME_TOP = LABEL_ABOVE + 10;
export function frameBox(cells, pad = 28) {
  let x0 = Infinity, x1 = -Infinity, y0 = Infinity, y1 = -Infinity;
  for (const c of cells) {
    x0 = Math.min(x0, c.x - c.r); x1 = Math.max(x1, c.x + c.r);
    y0 = Math.min(y0, c.y - c.r); y1 = Math.max(y1, c.y + c.r);
  }
  const top = Math.max(pad, FRAME_TOP);
  return { x: x0 - pad, y: y0 - top, w: x1 - x0 + 2 * pad, h: y1 - y0 + pad + top };
}

export function bounds(cells) {
  let x0 = Infinity, x1 = -Infinity, y0 = Infinity, y1 = -Infinity;
  for (const c of cells) {
    x0 = Math.min(x0, c.x - c.r - 70); x1 = Math.max(x1, c.x + c.r + 70);
    y0 = Math.min(y0, c.y - c.r); y1 = Math.max(y1, c.y + c.r);
  }
  if (!Number.isFinite(x0)) return { x0: -100, y0: -100, x1: 100, y1: 100 };
  return { x0: x0 - 24, y0: y0 - 24, x1: x1 + 24, y1: y1 + 24 };
}

const clamp = (v, [lo, hi]) => Math.min(hi, Math.max(lo, v));

// The view {x, y, k}: screen = world × k + (x, y). Fits the bounds into w × h.
export function fit(b, w, h) {
  const bw = Math.max(1, b.x1 - b.x0), bh = Math.max(1, b.y1 - b.y0);
  const k = clamp(Math.min(w / bw, h / bh), SCALE_FIT);
  return { k, x: w / 2 - ((b.x0 + b.x1) / 2) * k, y: h / 2 - ((b.y0 + b.y1) / 2) * k };
}

// Pixels kept free around a tag at every scale.
const TAG_MARGIN = 4;

// What a fit must show of these cells: their bounds as above; the room each draws in
// beyond them (`rooms`: project id -> {x, y, w, h} from its centre, in map units: its
// labels and its neurons' titles); and for each group of several (`groups`: lists of
// member ids) its frame and its tag, which stands `tag.rise` pixels above the frame's
// corner and `tag.width(members)` pixels wide whatever the scale.
export function drawnBoxes(cells, { rooms = new Map(), groups = [], tag = null } = {}) {
  const out = [bounds(cells)];
  const byId = new Map(cells.map((c) => [c.id, c]));
  for (const c of cells) {
    const r = rooms.get(c.id);
    if (r) out.push({ x0: c.x + r.x, y0: c.y + r.y, x1: c.x + r.x + r.w, y1: c.y + r.y + r.h });
  }
  for (const members of groups) {
    const own = members.map((id) => byId.get(id)).filter(Boolean);
    if (own.length < 2) continue;
    const f = frameBox(own);
    out.push({ x0: f.x, y0: f.y, x1: f.x + f.w, y1: f.y + f.h });
    if (tag) out.push({ x0: f.x, y0: f.y, x1: f.x, y1: f.y, l: TAG_MARGIN, r: tag.width(members) + TAG_MARGIN, t: tag.rise + TAG_MARGIN, b: 0 });
  }
  return out;
}

// The screen extent of boxes at scale k, relative to the view's origin. A box is
// {x0, y0, x1, y1} in map units, grown on the screen by {l, r, t, b} pixels: a group's
// tag keeps its size in pixels whatever the scale.
function extentAt(boxes, k) {
  let x0 = Infinity, x1 = -Infinity, y0 = Infinity, y1 = -Infinity;
  for (const b of boxes) {
    x0 = Math.min(x0, b.x0 * k - (b.l || 0)); x1 = Math.max(x1, b.x1 * k + (b.r || 0));
    y0 = Math.min(y0, b.y0 * k - (b.t || 0)); y1 = Math.max(y1, b.y1 * k + (b.b || 0));
  }
  return { x0, x1, y0, y1 };
}

// The view that shows every box inside the w × h rectangle at (ax, ay) at the largest
// scale in SCALE_FIT, centred there; `fits` is false when even the smallest scale is too
// large. The boxes' width at scale k is the largest of some lines in k less the smallest
// of others, a convex function of k, so the scales at which they fit form one range and
// its top is found by halving.
export function fitBoxes(boxes, w, h, ax = 0, ay = 0) {
  if (!boxes.length) return { ...fit(bounds([]), w, h), fits: true };
  const fitsAt = (k) => {
    const e = extentAt(boxes, k);
    return e.x1 - e.x0 <= w && e.y1 - e.y0 <= h;
  };
  const [lo, hi] = SCALE_FIT;
  let k = hi;
  const fits = fitsAt(lo);
  if (!fits) k = lo;
  else if (!fitsAt(hi)) {
    let a = lo, b = hi;
    for (let i = 0; i < 40; i++) {
      const mid = (a + b) / 2;
      if (fitsAt(mid)) a = mid; else b = mid;
    }
    k = a;
  }
  const e = extentAt(boxes, k);
  return { k, x: ax + (w - (e.x1 - e.x0)) / 2 - e.x0, y: ay + (h - (e.y1 - e.y0)) / 2 - e.y0, fits };
}

// The rectangles of a w × h screen that no cover ({x0, y0, x1, y1}, kept `gap` pixels
// away) reaches into, each as large as it can grow: the places a fit may use when boxes
// of the page stand over the map.
export function freeAreas(w, h, covers, gap = 8) {
  const cs = covers.map((c) => ({ x0: c.x0 - gap, y0: c.y0 - gap, x1: c.x1 + gap, y1: c.y1 + gap }))
    .filter((c) => c.x1 > 0 && c.x0 < w && c.y1 > 0 && c.y0 < h);
  const edges = (lo, hi, list) => [...new Set([lo, hi, ...list])].filter((v) => v >= lo && v <= hi).sort((a, b) => a - b);
  const xs = edges(0, w, cs.flatMap((c) => [c.x0, c.x1]));
  const ys = edges(0, h, cs.flatMap((c) => [c.y0, c.y1]));
  const free = [];
  for (let i = 0; i < xs.length; i++) {
    for (let j = i + 1; j < xs.length; j++) {
      for (let m = 0; m < ys.length; m++) {
        for (let n = m + 1; n < ys.length; n++) {
          const r = { x0: xs[i], x1: xs[j], y0: ys[m], y1: ys[n] };
          if (!cs.some((c) => c.x0 < r.x1 && c.x1 > r.x0 && c.y0 < r.y1 && c.y1 > r.y0)) free.push(r);
        }
      }
    }
  }
  const inside = (a, b) => a !== b && a.x0 >= b.x0 && a.x1 <= b.x1 && a.y0 >= b.y0 && a.y1 <= b.y1;
  return free.filter((a) => !free.some((b) => inside(a, b)));
}

// The view that shows every box in the free area of a w × h screen where they come out
// largest (of two at the same scale, the larger area). When they cannot fit anywhere, not
// even at the smallest scale, the whole screen is used as without covers.
export function fitFree(boxes, w, h, covers = []) {
  let best = null;
  for (const a of freeAreas(w, h, covers)) {
    const aw = a.x1 - a.x0, ah = a.y1 - a.y0;
    const v = fitBoxes(boxes, aw, ah, a.x0, a.y0);
    if (!v.fits) continue;
    if (!best || v.k > best.v.k + 1e-9 || (v.k > best.v.k - 1e-9 && aw * ah > best.area)) best = { v, area: aw * ah };
  }
  const v = best ? best.v : fitBoxes(boxes, w, h);
  return { k: v.k, x: v.x, y: v.y };
}

// Scales the view by `factor` keeping the screen point (px, py) over the same map point.
export function zoomAt(view, factor, px, py) {
  const k = clamp(view.k * factor, SCALE_ZOOM);
  const f = k / view.k;
  return { k, x: px - (px - view.x) * f, y: py - (py - view.y) * f };
}

export function wheelFactor(deltaY, ctrl) {
  return Math.exp((ctrl ? -0.01 : -0.0022) * deltaY);
}

export const BUTTON_ZOOM = 1.3;

export function toWorld(view, sx, sy) {
  return { x: (sx - view.x) / view.k, y: (sy - view.y) / view.k };
}

// The nearest other project whose distance to the point is below its reach + 6.
export function targetAt(cells, point, skip) {
  let best = null, bestD = Infinity;
  for (const c of cells) {
    if (c.id === skip) continue;
    const d = Math.hypot(c.x - point.x, c.y - point.y);
    if (d < c.reach + 6 && d < bestD) { best = c; bestD = d; }
  }
  return best;
}

// Cubic ease-out for animated moves.
export function easeOut(t) {
  const u = 1 - Math.min(1, Math.max(0, t));
  return 1 - u * u * u;
}
