// The map's floating: cells and neurons on springs towards their places, each with a
// slow drift of its own, velocities damped every step. Plain state and step functions;
// the screen drives them from animation frames.

export const STEPS_PER_SECOND = 60;
export const MAX_STEPS_PER_FRAME = 4;
const DAMPING = 0.82;
const CELL = { spring: 0.045, amplitude: 3.4, frequency: 0.085 };
const CHAT = { spring: 0.1, amplitude: 2.4, frequency: 0.12 };
const LINK_SPRING = 0.024;
const PULL_PINNED = 0.02;
const PULL_FREE = 0.004;
// A body moving faster than this per step keeps the simulation awake.
export const MOVING = 0.2;
const AWAKE_MS = 20000;

// The drift phase of a body, from its id: h = 7, h = h × 31 + each character code (32-bit).
export function phaseOf(id) {
  let h = 7;
  const s = String(id);
  for (let i = 0; i < s.length; i++) h = (Math.imul(h, 31) + s.charCodeAt(i)) | 0;
  return (Math.abs(h) % 1000) / 1000;
}

// The drift of a body at time t, written into `out` (a step computes thousands of them).
function drift(kind, phase, t, out) {
  const a = 2 * Math.PI * (kind.frequency * t + phase);
  const b = 2 * Math.PI * (kind.frequency * 0.77 * t + phase * 1.3);
  out.x = kind.amplitude * Math.sin(a);
  out.y = kind.amplitude * Math.cos(b);
  return out;
}

const STILL = { x: 0, y: 0 };

// World from a layout: cells keep their homes, chats their places relative to their cell;
// links keep the rest length they were laid out with.
export function createWorld(layout) {
  const cells = new Map();
  for (const c of layout.cells) {
    cells.set(c.id, { id: c.id, r: c.r, hx: c.x, hy: c.y, x: c.x, y: c.y, vx: 0, vy: 0, ax: 0, ay: 0, phase: phaseOf(c.id), pinned: false });
  }
  const chats = layout.chats.map((c) => ({
    id: c.id, cell: cells.get(c.project), rx: c.rx, ry: c.ry,
    x: c.x, y: c.y, vx: 0, vy: 0, phase: phaseOf(c.id), pinned: false,
  }));
  const links = layout.links.map((l) => {
    const a = cells.get(l.a), b = cells.get(l.b);
    return { a, b, rest: Math.hypot(b.hx - a.hx, b.hy - a.hy) };
  });
  return { cells, chats, links, t: 0, carry: 0 };
}

// A world for a new layout that goes on from the previous one: a cell whose home stayed
// keeps its place and speed, and so does a neuron whose cell did and whose own place in it
// stayed; the drift's clock runs on. The others start at their places. A new answer that
// changed a few projects moves, and has the map draw again, only those.
export function continueWorld(layout, previous) {
  const world = createWorld(layout);
  if (!previous) return world;
  world.t = previous.t;
  world.carry = previous.carry;
  const kept = new Set();
  for (const c of world.cells.values()) {
    const was = previous.cells.get(c.id);
    if (!was || was.hx !== c.hx || was.hy !== c.hy) continue;
    c.x = was.x; c.y = was.y; c.vx = was.vx; c.vy = was.vy;
    kept.add(c.id);
  }
  const before = new Map(previous.chats.map((ch) => [ch.id, ch]));
  for (const ch of world.chats) {
    const was = before.get(ch.id);
    if (!was || !kept.has(ch.cell.id) || was.cell.id !== ch.cell.id || was.rx !== ch.rx || was.ry !== ch.ry) continue;
    ch.x = was.x; ch.y = was.y; ch.vx = was.vx; ch.vy = was.vy;
  }
  return world;
}

// One step of 1/60 s. With `floating` false the drift is off and bodies only settle.
export function step(world, floating = true) {
  world.t += 1 / STEPS_PER_SECOND;
  const t = world.t;
  let fastest = 0;
  const d = { x: 0, y: 0 };
  // Each cell's acceleration of this step, kept on the cell.
  for (const c of world.cells.values()) {
    const f = floating ? drift(CELL, c.phase, t, d) : STILL;
    c.ax = CELL.spring * (c.hx + f.x - c.x);
    c.ay = CELL.spring * (c.hy + f.y - c.y);
  }
  for (const l of world.links) {
    const dx = l.b.x - l.a.x, dy = l.b.y - l.a.y;
    const dist = Math.hypot(dx, dy);
    if (dist === 0) continue;
    const f = (LINK_SPRING * (dist - l.rest)) / dist;
    l.a.ax += dx * f; l.a.ay += dy * f;
    l.b.ax -= dx * f; l.b.ay -= dy * f;
  }
  for (const ch of world.chats) {
    const cell = ch.cell;
    const pull = ch.pinned ? PULL_PINNED : PULL_FREE;
    cell.ax += pull * (ch.x - (cell.x + ch.rx));
    cell.ay += pull * (ch.y - (cell.y + ch.ry));
  }
  for (const c of world.cells.values()) {
    if (c.pinned) { c.vx = 0; c.vy = 0; continue; }
    c.vx = (c.vx + c.ax) * DAMPING;
    c.vy = (c.vy + c.ay) * DAMPING;
    c.x += c.vx; c.y += c.vy;
    fastest = Math.max(fastest, Math.hypot(c.vx, c.vy));
  }
  for (const ch of world.chats) {
    if (ch.pinned) { ch.vx = 0; ch.vy = 0; continue; }
    const f = floating ? drift(CHAT, ch.phase, t, d) : STILL;
    ch.vx = (ch.vx + CHAT.spring * (ch.cell.x + ch.rx + f.x - ch.x)) * DAMPING;
    ch.vy = (ch.vy + CHAT.spring * (ch.cell.y + ch.ry + f.y - ch.y)) * DAMPING;
    ch.x += ch.vx; ch.y += ch.vy;
    fastest = Math.max(fastest, Math.hypot(ch.vx, ch.vy));
  }
  world.fastest = fastest;
  return fastest;
}

// Steps owed for a frame that came `ms` after the last one (at most four).
export function advance(world, ms, floating = true) {
  world.carry += (ms * STEPS_PER_SECOND) / 1000;
  const n = Math.min(MAX_STEPS_PER_FRAME, Math.floor(world.carry));
  world.carry = n === MAX_STEPS_PER_FRAME ? 0 : world.carry - n;
  for (let i = 0; i < n; i++) step(world, floating);
  return n;
}

// Reduced motion: everything stands at its place, no drift.
export function settle(world) {
  for (const c of world.cells.values()) {
    if (!c.pinned) { c.x = c.hx; c.y = c.hy; }
    c.vx = 0; c.vy = 0;
  }
  for (const ch of world.chats) {
    if (!ch.pinned) { ch.x = ch.cell.x + ch.rx; ch.y = ch.cell.y + ch.ry; }
    ch.vx = 0; ch.vy = 0;
  }
  world.fastest = 0;
}

// Whether the simulation should keep running or sleep.
export function awake({ fastest = 0, dragging = false, floating = false, focused = false, sinceTouch = Infinity }) {
  return fastest > MOVING || dragging || (floating && focused && sinceTouch < AWAKE_MS);
}
