// The map's layout and motion rules, in Node without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  pack, layoutMap, projectRadius, chatRadius, labelWidth, sunflower, fit, bounds, zoomAt,
  wheelFactor, groupsOf, colourSlots, targetAt, clampInside, drawnBoxes, fitBoxes, freeAreas, fitFree,
} from '../../app/web/src/map/layout.js';
import { createWorld, continueWorld, step, advance, settle, awake, phaseOf } from '../../app/web/src/map/motion.js';
import {
  floatWrites, zoomSettled, nextFloatWrite, FLOAT_FRAMES, NEURON_SHARES, CATCH_UP_SHARES,
} from '../../app/web/src/map/float_writes.js';

function fixture() {
  const projects = [
    { id: 1, name: 'alpha', chats: 4 }, { id: 2, name: 'beta', chats: 1 },
    { id: 3, name: 'gamma-with-a-long-name', chats: 9 }, { id: 4, name: 'delta', chats: 0 },
    { id: 5, name: 'eps', chats: 2 }, { id: 6, name: 'zeta', chats: 16 }, { id: 7, name: 'eta', chats: 3 },
  ];
  const chats = [];
  for (const p of projects) {
    for (let i = 0; i < p.chats; i++) chats.push({ id: `c${p.id}-${i}`, project_id: p.id, ideas: i % 12 });
  }
  return { projects, chats, links: [{ a: 1, b: 2 }, { a: 2, b: 3 }, { a: 5, b: 6 }], shares: [], groups: [] };
}

function overlapping(cells) {
  const bad = [];
  for (let i = 0; i < cells.length; i++) {
    for (let j = i + 1; j < cells.length; j++) {
      const d = Math.hypot(cells[i].x - cells[j].x, cells[i].y - cells[j].y);
      if (d < cells[i].r + cells[j].r) bad.push([cells[i].id, cells[j].id, d]);
    }
  }
  return bad;
}

test('sizes follow the chats, the accepted ideas and the name', () => {
  assert.equal(projectRadius(0), 40);
  assert.equal(projectRadius(4), 84);
  assert.equal(chatRadius(0), 5);
  assert.equal(chatRadius(10), 12);
  assert.equal(chatRadius(50), 12);
  assert.equal(labelWidth('ab'), (70 + 16) / 0.8);
  assert.equal(labelWidth('x'.repeat(20)), (160 + 16) / 0.8);
});

test('the sunflower puts the chats inside their project, first near the centre', () => {
  const R = projectRadius(30);
  const pts = Array.from({ length: 30 }, (_, i) => sunflower(i, 30, R, 7));
  const dist = pts.map((p) => Math.hypot(p.x, p.y));
  assert.ok(dist.every((d) => d <= R - 20 + 1e-9));
  assert.ok(dist[0] < dist[29]);
  const a0 = Math.atan2(pts[0].y, pts[0].x);
  assert.ok(Math.abs(a0 - Math.atan2(Math.sin(4.9), Math.cos(4.9))) < 1e-9, 'the first chat sits at 0.7 × the project id');
});

test('the packing of a fixed input gives the same positions every run', () => {
  const a = layoutMap(fixture());
  const b = layoutMap(JSON.parse(JSON.stringify(fixture())));
  assert.deepEqual(a.cells.map((c) => [c.id, c.x, c.y]), b.cells.map((c) => [c.id, c.x, c.y]));
  assert.deepEqual(a.chats.map((c) => [c.id, c.x, c.y]), b.chats.map((c) => [c.id, c.x, c.y]));
});

test('no two cells overlap after the rounds, inside groups and between groups', () => {
  const cases = [
    fixture(),
    { ...fixture(), links: [] },
    // A star: one project linked to six.
    { ...fixture(), links: [2, 3, 4, 5, 6, 7].map((b) => ({ a: 1, b })) },
  ];
  for (const view of cases) assert.deepEqual(overlapping(layoutMap(view).cells), []);
  // Many equal circles started on top of each other still end apart.
  const same = Array.from({ length: 30 }, () => ({ r: 50 }));
  const pos = pack(same).map((p, i) => ({ id: i, r: 50, ...p }));
  assert.deepEqual(overlapping(pos), []);
});

test('linked projects end closer than unlinked ones', () => {
  const circles = Array.from({ length: 8 }, () => ({ r: 60 }));
  const linked = pack(circles, [[0, 1], [2, 3]]);
  const free = pack(circles);
  const d = (p, i, j) => Math.hypot(p[i].x - p[j].x, p[i].y - p[j].y);
  assert.ok(d(linked, 0, 1) < d(free, 0, 1), 'a link draws its pair together');
  for (let j = 2; j < 8; j++) assert.ok(d(linked, 0, 1) < d(linked, 0, j), `0–1 closer than 0–${j}`);
  // On the whole map a group's members are nearer each other than to other groups.
  const m = layoutMap(fixture());
  const at = new Map(m.cells.map((c) => [c.id, c]));
  const dist = (a, b) => Math.hypot(at.get(a).x - at.get(b).x, at.get(a).y - at.get(b).y);
  assert.ok(dist(5, 6) < Math.min(dist(5, 1), dist(5, 4), dist(5, 7)));
});

// The packing's rules written plainly, one object per circle and every pair measured in
// full each round: the packing must give exactly these positions, bit for bit.
function plainPack(circles, links = []) {
  const n = circles.length;
  if (n === 0) return [];
  const c = circles.map((k) => ({ r: k.r, w: k.w || 0 }));
  const g = c.reduce((s, k) => s + k.r, 0) / n + 52;
  const minDistance = (a, b, linked, dx, dy) => {
    const horizontal = Math.max(a.r + b.r + (linked ? 58 : 104), (a.w + b.w) / 2 + 14);
    const vertical = a.r + b.r + 40 + 52;
    const d2 = dx * dx + dy * dy;
    if (d2 === 0) return horizontal;
    const cos2 = (dx * dx) / d2;
    return horizontal * cos2 + vertical * (1 - cos2);
  };
  const adj = Array.from({ length: n }, () => []);
  const linkedPair = new Set();
  for (const [i, j] of links) {
    if (i === j) continue;
    adj[i].push(j); adj[j].push(i);
    linkedPair.add(i * n + j).add(j * n + i);
  }
  const golden = Math.PI * (3 - Math.sqrt(5));
  const pos = c.map((_, i) => {
    const d = 1.2 * g * Math.sqrt(i);
    return { x: d * Math.cos(i * golden) * Math.sqrt(3.2), y: (d * Math.sin(i * golden)) / Math.sqrt(3.2) };
  });
  const done = new Array(n).fill(false);
  for (let i = 0; i < n; i++) {
    if (done[i] || adj[i].length === 0) continue;
    const members = [];
    const stack = [i];
    done[i] = true;
    while (stack.length) {
      const m = stack.pop();
      members.push(m);
      for (const k of adj[m]) if (!done[k]) { done[k] = true; stack.push(k); }
    }
    members.sort((x, y) => x - y);
    let root = members[0];
    for (const m of members) if (adj[m].length > adj[root].length) root = m;
    const children = new Map(), size = new Map(), seen = new Set([root]), order = [root];
    for (let k = 0; k < order.length; k++) {
      children.set(order[k], adj[order[k]].filter((x) => !seen.has(x) && seen.add(x) && order.push(x)));
    }
    for (let k = order.length - 1; k >= 0; k--) size.set(order[k], 1 + children.get(order[k]).reduce((s, x) => s + size.get(x), 0));
    const ring = 2.2 * g;
    const place = (node, depth, from, to) => {
      const total = children.get(node).reduce((s, x) => s + size.get(x), 0);
      let at = from;
      for (const x of children.get(node)) {
        const span = ((to - from) * size.get(x)) / total;
        const mid = at + span / 2;
        pos[x] = { x: pos[root].x + ring * (depth + 1) * Math.cos(mid), y: pos[root].y + ring * (depth + 1) * Math.sin(mid) };
        place(x, depth + 1, at, at + span);
        at += span;
      }
    };
    place(root, 0, 0, 2 * Math.PI);
  }
  for (let round = 0; round < 480; round++) {
    for (const [i, j] of links) {
      if (i === j) continue;
      const dx = pos[j].x - pos[i].x, dy = pos[j].y - pos[i].y;
      const d = Math.hypot(dx, dy);
      const target = minDistance(c[i], c[j], true, dx, dy);
      if (d <= target || d === 0) continue;
      const move = (0.35 * (d - target)) / 2 / d;
      pos[i].x += dx * move; pos[i].y += dy * move;
      pos[j].x -= dx * move; pos[j].y -= dy * move;
    }
    if (round < 360) for (const p of pos) { p.x -= p.x * 0.025; p.y -= p.y * 0.025 * 3.2; }
    for (let i = 0; i < n; i++) {
      for (let j = i + 1; j < n; j++) {
        let dx = pos[j].x - pos[i].x, dy = pos[j].y - pos[i].y;
        const far = Math.max(c[i].r + c[j].r + 104, (c[i].w + c[j].w) / 2 + 14);
        if (dx >= far || dx <= -far || dy >= far || dy <= -far) continue;
        if (dx === 0 && dy === 0) { dx = Math.cos(i + j); dy = Math.sin(i + j); }
        const want = minDistance(c[i], c[j], linkedPair.has(i * n + j), dx, dy);
        const d2 = dx * dx + dy * dy;
        if (d2 >= want * want) continue;
        const d = Math.sqrt(d2);
        const push = (want - d) / 2 / d;
        pos[i].x -= dx * push; pos[i].y -= dy * push;
        pos[j].x += dx * push; pos[j].y += dy * push;
      }
    }
  }
  let x0 = Infinity, x1 = -Infinity, y0 = Infinity, y1 = -Infinity;
  pos.forEach((p, i) => {
    x0 = Math.min(x0, p.x - c[i].r); x1 = Math.max(x1, p.x + c[i].r);
    y0 = Math.min(y0, p.y - c[i].r); y1 = Math.max(y1, p.y + c[i].r);
  });
  return pos.map((p) => ({ x: p.x - (x0 + x1) / 2, y: p.y - (y0 + y1) / 2 }));
}

// Circles sized like projects with 0–99 chats and names of 3–30 characters, from a fixed seed.
function circlesOf(n, seed, withLabels = true) {
  let s = seed;
  const next = () => ((s = (s * 1103515245 + 12345) % 2147483648) / 2147483648);
  return Array.from({ length: n }, () => ({
    r: projectRadius(Math.floor(next() * 100)),
    ...(withLabels ? { w: labelWidth('x'.repeat(3 + Math.floor(next() * 28))) } : {}),
  }));
}

test('the packing gives exactly the positions of its plain rules', () => {
  // A tree over 0..n-1 plus a few cross links, some written backwards or twice.
  const linkedTree = (n) => {
    const out = [];
    for (let i = 1; i < n; i++) out.push(i % 3 ? [(i * 7) % i, i] : [i, (i * 5) % i]);
    out.push([n - 1, 0], [2, 5], [5, 2], [3, 3]);
    return out;
  };
  const cases = [
    { name: 'one linked group of a hundred', circles: circlesOf(101, 7), links: linkedTree(101) },
    { name: 'sixty unlinked groups, some without labels', circles: circlesOf(60, 11).map((c, i) => (i % 3 ? { r: c.r + 300 * (i % 5) } : c)), links: [] },
    { name: 'two linked sets and loose circles', circles: circlesOf(25, 3), links: [[0, 4], [4, 9], [9, 0], [12, 2], [20, 13]] },
    { name: 'equal circles', circles: Array.from({ length: 30 }, () => ({ r: 50 })), links: [] },
    { name: 'a pair', circles: [{ r: 40, w: 120 }, { r: 300 }], links: [[1, 0]] },
    { name: 'one circle', circles: [{ r: 70 }], links: [] },
  ];
  for (const c of cases) {
    const fast = pack(c.circles, c.links), plain = plainPack(c.circles, c.links);
    assert.equal(fast.length, plain.length, c.name);
    const off = fast.findIndex((p, i) => !Object.is(p.x, plain[i].x) || !Object.is(p.y, plain[i].y));
    assert.equal(off, -1, `${c.name}: circle ${off} at ${JSON.stringify(fast[off])}, not ${JSON.stringify(plain[off])}`);
  }
});

test('the kept packing never stands in for a changed map', () => {
  const base = fixture();
  const variants = [
    { name: 'more chats', view: { ...base, projects: base.projects.map((p) => (p.id === 4 ? { ...p, chats: 6 } : p)) } },
    { name: 'a longer name', view: { ...base, projects: base.projects.map((p) => (p.id === 2 ? { ...p, name: 'a name long enough to widen the label past the cell'.repeat(2) } : p)) } },
    { name: 'a new link', view: { ...base, links: [...base.links, { a: 4, b: 7 }] } },
    { name: 'a link gone', view: { ...base, links: base.links.slice(1) } },
    { name: 'one project fewer', view: { ...base, projects: base.projects.filter((p) => p.id !== 2) } },
  ];
  const homes = (m) => m.cells.map((c) => [c.id, c.x, c.y]);
  const first = homes(layoutMap(base));
  for (const v of variants) {
    layoutMap({ projects: [{ id: 99, name: 'other', chats: 1 }], chats: [], links: [] });
    const fresh = homes(layoutMap(v.view));
    assert.deepEqual(homes(layoutMap(base)), first, v.name);
    const after = homes(layoutMap(v.view));
    assert.deepEqual(after, fresh, v.name);
    assert.notDeepEqual(after, first, v.name);
  }
  // The same map again, with offsets, is the kept packing shifted.
  const moved = layoutMap(base, { offsets: { 6: { x: 5, y: -3 } } });
  const p6 = moved.cells.find((c) => c.id === 6), home6 = first.find(([id]) => id === 6);
  assert.deepEqual([p6.x, p6.y], [home6[1] + 5, home6[2] - 3]);
});

test('the result is centred', () => {
  const pos = pack([{ r: 40 }, { r: 90 }, { r: 60 }]);
  const r = [40, 90, 60];
  const x0 = Math.min(...pos.map((p, i) => p.x - r[i])), x1 = Math.max(...pos.map((p, i) => p.x + r[i]));
  assert.ok(Math.abs(x0 + x1) < 1e-9);
});

test('user offsets move a project and its chats; a chat offset stays inside its project', () => {
  const plain = layoutMap(fixture());
  const moved = layoutMap(fixture(), { offsets: { 4: { x: 100, y: -50 } }, chatOffsets: { 'c1-0': { x: 9999, y: 0 } } });
  const p4 = (m) => m.cells.find((c) => c.id === 4);
  assert.ok(Math.abs(p4(moved).x - p4(plain).x - 100) < 1e-9 && Math.abs(p4(moved).y - p4(plain).y + 50) < 1e-9);
  const chat = moved.chats.find((c) => c.id === 'c1-0');
  assert.ok(Math.hypot(chat.rx, chat.ry) <= projectRadius(4) - chat.r - 10 + 1e-9);
  assert.deepEqual(clampInside({ x: 3, y: 4 }, 100, 5), { x: 3, y: 4 });
});

test('fit keeps the scale between 0.15 and 1.5 and centres the bounds', () => {
  const cases = [
    { b: { x0: 0, y0: 0, x1: 100, y1: 100 }, w: 1000, h: 800, k: 1.5 },
    { b: { x0: 0, y0: 0, x1: 100000, y1: 100 }, w: 1000, h: 800, k: 0.15 },
    { b: { x0: -500, y0: -200, x1: 500, y1: 200 }, w: 1000, h: 800, k: 1 },
  ];
  for (const c of cases) {
    const v = fit(c.b, c.w, c.h);
    assert.equal(v.k, c.k);
    assert.ok(Math.abs(v.x + ((c.b.x0 + c.b.x1) / 2) * v.k - c.w / 2) < 1e-9);
  }
  const b = bounds([{ x: 0, y: 0, r: 10 }]);
  assert.deepEqual(b, { x0: -104, y0: -34, x1: 104, y1: 34 });
});

// A box of drawnBoxes on the screen under view v.
const onScreen = (b, v) => ({
  x0: b.x0 * v.k - (b.l || 0) + v.x, x1: b.x1 * v.k + (b.r || 0) + v.x,
  y0: b.y0 * v.k - (b.t || 0) + v.y, y1: b.y1 * v.k + (b.b || 0) + v.y,
});
const meets = (a, c) => a.x0 < c.x1 && a.x1 > c.x0 && a.y0 < c.y1 && a.y1 > c.y0;
const EPS = 1e-6;

// The fixture's boxes: its cells, a room for the labels of every cell, and one that
// reaches far right (a long neuron title), its groups' frames and tags 26 px above them.
function fixtureBoxes() {
  const m = layoutMap(fixture());
  const rooms = new Map(m.cells.map((c) => [c.id, { x: -c.r - 40, y: -c.r - 60, w: 2 * c.r + 80, h: 2 * c.r + 100 }]));
  rooms.set(6, { x: -50, y: -10, w: 600, h: 20 });
  const groups = m.frames.map((f) => f.members);
  return drawnBoxes(m.cells, { rooms, groups, tag: { rise: 26, width: (members) => 100 + 10 * members.length } });
}

test('AFitShowsEveryBoxTagPixelsIncludedAtTheLargestScaleThatDoes', () => {
  const boxes = fixtureBoxes();
  // Cells, rooms, the two groups' frames and their tags.
  assert.equal(boxes.length, 1 + 7 + 2 * 2);
  const tags = boxes.filter((b) => b.t > 0);
  assert.equal(tags.length, 2);
  for (const [w, h] of [[652, 440], [852, 660], [3000, 2000], [120, 90]]) {
    const v = fitBoxes(boxes, w, h);
    assert.ok(v.k >= 0.15 && v.k <= 1.5, `${w}x${h}: ${v.k}`);
    const all = boxes.map((b) => onScreen(b, v));
    const x0 = Math.min(...all.map((r) => r.x0)), x1 = Math.max(...all.map((r) => r.x1));
    const y0 = Math.min(...all.map((r) => r.y0)), y1 = Math.max(...all.map((r) => r.y1));
    // Centred on the screen.
    assert.ok(Math.abs(x0 + x1 - w) < EPS && Math.abs(y0 + y1 - h) < EPS, JSON.stringify({ w, h, x0, x1, y0, y1 }));
    if (!v.fits) { assert.equal(v.k, 0.15); continue; }
    assert.ok(x0 >= -EPS && x1 <= w + EPS && y0 >= -EPS && y1 <= h + EPS, JSON.stringify({ w, h, x0, x1, y0, y1 }));
    // A tag's top stands its rise above its frame's top at every scale.
    for (const tag of tags) assert.ok(Math.abs(onScreen(tag, v).y0 - (tag.y0 * v.k + v.y - 30)) < EPS);
    // A little larger and the boxes no longer fit.
    if (v.k < 1.5) {
      const k = v.k * 1.001, big = boxes.map((b) => onScreen(b, { k, x: 0, y: 0 }));
      const bw = Math.max(...big.map((r) => r.x1)) - Math.min(...big.map((r) => r.x0));
      const bh = Math.max(...big.map((r) => r.y1)) - Math.min(...big.map((r) => r.y0));
      assert.ok(bw > w || bh > h, `${w}x${h} at ${k}`);
    }
  }
  assert.equal(fitBoxes(boxes, 120, 90).fits, false);
  // The cells' bounds alone fit as before.
  const cells = layoutMap(fixture()).cells;
  const plain = fit(bounds(cells), 852, 660), boxed = fitBoxes([bounds(cells)], 852, 660);
  for (const key of ['k', 'x', 'y']) assert.ok(Math.abs(plain[key] - boxed[key]) < 1e-6, key);
});

test('TheFreeAreasAreTheLargestRectanglesClearOfTheCovers', () => {
  const side = { x0: 380, y0: 12, x1: 640, y1: 148 };
  const dock = { x0: 12, y0: 12, x1: 119, y1: 42 };
  const zoom = { x0: 510, y0: 370, x1: 640, y1: 400 };
  const cases = [
    { covers: [], want: [{ x0: 0, y0: 0, x1: 652, y1: 440 }] },
    { covers: [{ x0: 700, y0: 10, x1: 800, y1: 50 }], want: [{ x0: 0, y0: 0, x1: 652, y1: 440 }] },
    // The side box leaves the part left of it and the part below it, 8 px away, and the
    // slivers above and right of it.
    { covers: [side], want: [{ x0: 0, y0: 0, x1: 372, y1: 440 }, { x0: 0, y0: 156, x1: 652, y1: 440 },
      { x0: 0, y0: 0, x1: 652, y1: 4 }, { x0: 648, y0: 0, x1: 652, y1: 440 }] },
    { covers: [side, dock, zoom] },
  ];
  const key = (r) => [r.x0, r.y0, r.x1, r.y1].join(',');
  for (const c of cases) {
    const free = freeAreas(652, 440, c.covers);
    if (c.want) assert.deepEqual(free.map(key).sort(), c.want.map(key).sort());
    const grown = c.covers.map((x) => ({ x0: x.x0 - 8, y0: x.y0 - 8, x1: x.x1 + 8, y1: x.y1 + 8 }));
    for (const r of free) {
      assert.ok(r.x0 >= 0 && r.y0 >= 0 && r.x1 <= 652 && r.y1 <= 440, key(r));
      for (const g of grown) assert.ok(!meets(r, g), key(r) + ' meets ' + key(g));
      // No side can move out a pixel without meeting a cover or leaving the screen.
      for (const more of [{ ...r, x0: r.x0 - 1 }, { ...r, x1: r.x1 + 1 }, { ...r, y0: r.y0 - 1 }, { ...r, y1: r.y1 + 1 }]) {
        const out = more.x0 < 0 || more.y0 < 0 || more.x1 > 652 || more.y1 > 440;
        assert.ok(out || grown.some((g) => meets(more, g)), 'can grow: ' + key(more));
      }
    }
    if (c.covers.length === 3) assert.ok(free.length >= 3, JSON.stringify(free));
  }
});

test('AFitLeavesWhatStandsOverTheMapFreeUnlessNothingFits', () => {
  const boxes = fixtureBoxes();
  for (const [w, h] of [[652, 440], [852, 660]]) {
    const covers = [
      { x0: w - 272, y0: 12, x1: w - 12, y1: 148 }, { x0: 12, y0: 12, x1: 119, y1: 42 },
      { x0: w - 142, y0: h - 70, x1: w - 12, y1: h - 40 }, { x0: 12, y0: h - 24, x1: 300, y1: h - 4 },
    ];
    const v = fitFree(boxes, w, h, covers);
    const plain = fitBoxes(boxes, w, h);
    assert.ok(v.k <= plain.k + EPS && v.k >= 0.15);
    for (const b of boxes) {
      const r = onScreen(b, v);
      assert.ok(r.x0 >= -EPS && r.x1 <= w + EPS && r.y0 >= -EPS && r.y1 <= h + EPS, `${w}x${h}: ${JSON.stringify(r)}`);
      for (const c of covers) assert.ok(!meets(r, c), `${w}x${h}: ${JSON.stringify(r)} under ${JSON.stringify(c)}`);
    }
  }
  // Boxes too large for the screen at the smallest scale take the whole screen.
  const covers = [{ x0: 0, y0: 0, x1: 60, y1: 60 }];
  const { fits, ...whole } = fitBoxes(boxes, 120, 90);
  assert.equal(fits, false);
  assert.deepEqual(fitFree(boxes, 120, 90, covers), whole);
});

// A new answer that moved one project (an offset of 4) and changed a neuron's size (a
// chat of 1 with more ideas): the world goes on for everything whose place stayed, as if
// nothing had been laid out again, and the moved project starts at its new place.
test('AWorldForANewLayoutGoesOnFromTheLastForWhatStayedInPlace', () => {
  const before = layoutMap(fixture());
  const changed = fixture();
  changed.chats.find((c) => c.id === 'c1-1').ideas = 9;
  const after = layoutMap(changed, { offsets: { 4: { x: 120, y: -40 } } });
  const old = createWorld(before), same = createWorld(before);
  for (let i = 0; i < 30; i++) { step(old); step(same); }
  const next = continueWorld(after, old);
  assert.equal(next.t, old.t);
  const four = next.cells.get(4);
  assert.deepEqual([four.x, four.y, four.vx, four.vy], [four.hx, four.hy, 0, 0]);
  assert.equal(four.hx, before.cells.find((c) => c.id === 4).x + 120);
  for (let i = 0; i < 20; i++) { step(next); step(same); }
  for (const c of same.cells.values()) {
    if (c.id === 4) continue;
    const n = next.cells.get(c.id);
    assert.deepEqual([n.x, n.y, n.vx, n.vy], [c.x, c.y, c.vx, c.vy], 'project ' + c.id);
  }
  const byId = new Map(same.chats.map((ch) => [ch.id, ch]));
  for (const ch of next.chats) {
    if (ch.cell.id === 4) continue;
    const s = byId.get(ch.id);
    assert.deepEqual([ch.x, ch.y], [s.x, s.y], 'chat ' + ch.id);
  }
  // Without a world before, the new one starts at rest at its places.
  const fresh = continueWorld(after, null);
  assert.equal(fresh.t, 0);
  for (const c of fresh.cells.values()) assert.deepEqual([c.x, c.y], [c.hx, c.hy]);
});

test('zoom keeps the point under the pointer and stays between 0.12 and 4', () => {
  const v = { k: 1, x: 10, y: 20 };
  const z = zoomAt(v, 2, 300, 200);
  assert.equal(z.k, 2);
  assert.ok(Math.abs((300 - z.x) / z.k - (300 - v.x) / v.k) < 1e-9);
  assert.equal(zoomAt(v, 100, 0, 0).k, 4);
  assert.equal(zoomAt(v, 1e-4, 0, 0).k, 0.12);
  assert.ok(Math.abs(wheelFactor(100, false) - Math.exp(-0.22)) < 1e-12);
  assert.ok(Math.abs(wheelFactor(-100, true) - Math.exp(1)) < 1e-12);
});

test('groups and colours: a group takes the colour of its project with most chats', () => {
  assert.deepEqual(groupsOf([3, 1, 2, 4], [{ a: 1, b: 3 }]), [[1, 3], [2], [4]]);
  const ps = [{ id: 11, chats: 2 }, { id: 12, chats: 5 }, { id: 13, chats: 5 }, { id: 14, chats: 0 }];
  const { slot, pairs } = colourSlots(ps, [{ a: 11, b: 12 }, { a: 12, b: 13 }]);
  assert.equal(slot.get(11), 2);
  assert.equal(slot.get(13), 2);
  assert.equal(slot.get(14), 4);
  assert.deepEqual(pairs.find((p) => p[0] === 11), [11, 12]);
  // A stored colour project still in the group keeps the group's colour.
  const kept = colourSlots(ps, [{ a: 11, b: 12 }, { a: 12, b: 13 }], [[11, 13]]);
  assert.equal(kept.slot.get(12), 3);
});

test('a drag targets the nearest other project within its reach', () => {
  const cells = [{ id: 1, x: 0, y: 0, reach: 50 }, { id: 2, x: 100, y: 0, reach: 50 }];
  assert.equal(targetAt(cells, { x: 60, y: 0 }, 1).id, 2);
  assert.equal(targetAt(cells, { x: 10, y: 0 }, 1), null);
  assert.equal(targetAt(cells, { x: 40, y: 0 }, 99).id, 1);
});

test('drift phases come from the id hash', () => {
  assert.equal(phaseOf(''), 0.007);
  assert.equal(phaseOf('a'), (7 * 31 + 97) % 1000 / 1000);
  const big = phaseOf('a-rather-long-session-id-0123456789');
  assert.ok(big >= 0 && big < 1);
});

test('motion settles at home without drift, floats near home with it', () => {
  const m = layoutMap(fixture());
  const world = createWorld(m);
  const cell = world.cells.get(1);
  cell.x += 80;
  for (let i = 0; i < 600; i++) step(world, false);
  assert.ok(Math.abs(cell.x - cell.hx) < 0.5);
  assert.ok(world.fastest < 0.2);
  for (let i = 0; i < 600; i++) step(world, true);
  for (const c of world.cells.values()) assert.ok(Math.hypot(c.x - c.hx, c.y - c.hy) < 12);
  settle(world);
  const ch = world.chats[0];
  assert.equal(ch.x, ch.cell.x + ch.rx);
});

test('a pinned chat pulls its project harder than a free one', () => {
  const pull = (pinned) => {
    const world = createWorld(layoutMap(fixture()));
    const ch = world.chats.find((c) => c.cell.id === 3);
    ch.pinned = pinned;
    ch.x += 200;
    step(world, false);
    return world.cells.get(3).vx;
  };
  assert.ok(pull(true) > pull(false));
  assert.ok(pull(false) > 0);
});

test('a frame runs at most four steps and the simulation sleeps when still', () => {
  const world = createWorld(layoutMap(fixture()));
  assert.equal(advance(world, 1000 / 60 + 0.01, false), 1);
  assert.equal(advance(world, 500, false), 4);
  assert.equal(awake({ fastest: 0.3 }), true);
  assert.equal(awake({ fastest: 0.1 }), false);
  assert.equal(awake({ dragging: true }), true);
  assert.equal(awake({ floating: true, focused: true, sinceTouch: 19000 }), true);
  assert.equal(awake({ floating: true, focused: true, sinceTouch: 21000 }), false);
  assert.equal(awake({ floating: true, focused: false, sinceTouch: 0 }), false);
});

// The floating's writes after a zoom: the frame after it settles writes nothing (it lays
// the tags), then the cells and their neurons are caught up a share per frame, each share
// once, frames while the view moves again write nothing and leave the catch-up where it
// was, a zoom settling meanwhile starts it over, and the usual round goes on afterwards.
test('the floating catches up after a zoom a share per frame and then goes on with its round', () => {
  const s = floatWrites();
  const frames = (count, moving = false) => Array.from({ length: count }, () => nextFloatWrite(s, moving));
  const round = [{ neurons: 0 }, { neurons: 1 }, { neurons: 2 }, { neurons: 3 }, { neurons: 4 }, null, null, { cells: true }];
  assert.equal(FLOAT_FRAMES, round.length);
  assert.equal(NEURON_SHARES, 5);
  assert.deepEqual(frames(FLOAT_FRAMES), round);
  assert.deepEqual(frames(3, true), [null, null, null]);

  const catchUp = Array.from({ length: CATCH_UP_SHARES }, (_, i) => ({ catchUp: i }));
  zoomSettled(s);
  assert.deepEqual(frames(1), [null]);
  assert.deepEqual(frames(3), catchUp.slice(0, 3));
  assert.deepEqual(frames(2, true), [null, null]);
  assert.deepEqual(frames(CATCH_UP_SHARES - 3), catchUp.slice(3));
  assert.deepEqual(frames(FLOAT_FRAMES + 1), [{ cells: true }, ...round]);

  zoomSettled(s);
  assert.deepEqual(frames(3), [null, ...catchUp.slice(0, 2)]);
  zoomSettled(s);
  assert.deepEqual(frames(CATCH_UP_SHARES + 2), [null, ...catchUp, { cells: true }]);
  // A settle while the view moves again still waits the frame that lays the tags.
  zoomSettled(s);
  assert.deepEqual(frames(2, true), [null, null]);
  assert.deepEqual(frames(1), [{ catchUp: 0 }]);
});
