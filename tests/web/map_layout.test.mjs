// The map's layout and motion rules, in Node without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  pack, layoutMap, projectRadius, chatRadius, labelWidth, sunflower, fit, bounds, zoomAt,
  wheelFactor, groupsOf, colourSlots, targetAt, clampInside,
} from '../../app/web/src/map/layout.js';
import { createWorld, step, advance, settle, awake, phaseOf } from '../../app/web/src/map/motion.js';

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
