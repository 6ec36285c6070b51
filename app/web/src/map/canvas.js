// The map drawn as SVG: group frames, links, share arrows, cells and neurons, each with
// data attributes for the tour and the tests; pointer handling for clicks, pan, zoom and
// drag and drop. Names and titles go in as text nodes only.
//
// Preact builds the drawing once per layout and state change; the places of the moving
// things (cell transforms, neuron centres, line ends, frames, frame tags) are written
// straight onto the elements by `paint` on every frame of motion and after every render,
// so a frame costs a few writes for what moved visibly on screen, not a re-render of
// thousands of elements.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { html } from 'htm/preact';
import { set, go, t, loadLocal, saveLocal, state } from '../state.js';
import { act, toast } from '../ui/toast.js';
import {
  layoutMap, colourSlots, bounds, fit, zoomAt, wheelFactor, toWorld, targetAt, clampInside,
  BUTTON_ZOOM, easeOut, frameBox,
} from './layout.js';
import { createWorld, advance, settle, awake } from './motion.js';
import './map.css';
import { groupOfProject, groupName, joinRefusal, renameText } from './ops.js';
import { joinProjects, leaveGroup, shareChat, shareIdeas } from './actions.js';
import { chatTitle, placeProjectLabels, placeChatTitles } from './labels.js';
import { onIdeaDrag } from './idea_drag.js';

const OFFSETS = 'noverra.map.offsets.v2';
const CHAT_OFFSETS = 'noverra.map.chatOffsets.v2';
const COLOURS = 'noverra.colorGroups';
const CLICK_PX = 4;
const HINT_MS = 3800;

const reducedMotion = () => !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);

function FrameTag({ frame, name, view, onRename }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(name);
  const left = frame.x * view.k + view.x, top = frame.y * view.k + view.y - 26;
  const style = `left:${left}px;top:${top}px`;
  if (!editing) {
    return html`<button type="button" class="map-frame-tag" style=${style} data-group-tag=${frame.members[0]}
      aria-label=${t('map.group.rename') + ': ' + name} onClick=${() => { setText(name); setEditing(true); }}>${name}</button>`;
  }
  return html`<input class="map-frame-tag" style=${style} maxlength="60" value=${text} aria-label=${t('map.group.rename')}
    ref=${(el) => el && el.focus()}
    onInput=${(e) => setText(e.currentTarget.value)}
    onKeyDown=${(e) => {
      if (e.key === 'Enter') { setEditing(false); onRename(text); }
      else if (e.key === 'Escape') { e.stopPropagation(); setEditing(false); }
    }}
    onBlur=${() => setEditing(false)} />`;
}

// The Global dock lies outside the canvas; a dragged idea arms it.
function dockAt(x, y) {
  const el = document.elementFromPoint(x, y);
  return !!(el && el.closest && el.closest('[data-dock="global"]'));
}

function armDock(on) {
  const dock = document.querySelector('[data-dock="global"]');
  if (dock) dock.classList.toggle('armed', on);
}

// Frame tags sit at whole hundredths of a pixel.
const at2 = (v) => Math.round(v * 100) / 100;
// A neuron or arrow is painted again once it has moved this many pixels on screen; the
// slow drift moves most of them far less than that in one frame.
const STILL_PX = 0.25;
// Neurons farther than this outside the visible area are not painted (their titles reach
// about this far to the side).
const OFF_SCREEN = 260;

// The drawing without its places, which `paint` writes: built again only when the
// layout, the labels or the marks change, never for motion, pan or zoom.
function Drawing({ layout, frames, shares, colours, labels, targets, pulse, openChat, onHover }) {
  return html`
    ${frames.map((f) => html`<rect key=${'f' + f.index} class=${'map-frame c' + colours.get(f.members[0])} data-frame=${f.index}
      data-group-members=${f.members.join(',')} data-tour="group" rx="24" />`)}
    ${layout.links.map((l) => html`<line key=${'l' + l.a + '-' + l.b} class="map-link" data-link=${l.a + '-' + l.b} />`)}
    ${layout.cells.map((c) => {
      const at = labels.projects.get(c.id);
      const targeted = targets.includes(c.id);
      return html`
      <g key=${'p' + c.id} class=${'map-cell c' + colours.get(c.id) + (targeted ? ' targeted' : '')} data-project=${c.id}
        data-tour="project" data-private=${c.project.private ? '1' : '0'} data-targeted=${targeted ? '1' : null}>
        <circle r=${c.r} />
        ${at ? html`<text class="map-label" x=${at.dx} y=${at.dy} text-anchor="middle">${c.project.name}</text>
        <text class="map-sub" x=${at.dx} y=${at.dy + 16} text-anchor="middle">${
          c.project.accepted > 0 ? t(c.project.accepted === 1 ? 'map.group.idea' : 'map.group.ideas', { n: c.project.accepted }) : t('map.group.none')}${
          c.project.proposed > 0 ? ' · ' + t('map.group.proposed', { n: c.project.proposed }) : ''}${
          c.project.shared_in > 0 ? ' · ' + t('map.group.sharedIn', { n: c.project.shared_in }) : ''}</text>` : null}
      </g>`;
    })}
    ${shares.map(({ i, sh }) => html`
      <line key=${'s' + i} class="map-share" data-share=${sh.chat + '>' + sh.to} data-share-index=${i} marker-end="url(#map-arrow)" />`)}
    ${layout.chats.map((info) => {
      const side = labels.chats.get(info.id);
      const pulsing = pulse.has(info.id);
      return html`<g key=${'c' + info.id} class=${'map-chat' + (pulsing ? ' pulse' : '') + (info.id === openChat ? ' selected' : '')}
        data-chat=${info.id} data-chat-project=${info.project} data-pulse=${pulsing ? '1' : null}
        data-tour=${info.chat.ideas > 0 ? 'chat' : null} onPointerEnter=${() => onHover(info.id)}
        onPointerLeave=${() => onHover((h) => (h === info.id ? null : h))}>
        <circle r=${info.r} />
        ${side ? html`<text class="map-chat-title" data-title-side=${side}
          text-anchor=${side === 'right' ? 'start' : 'end'}>${chatTitle(info.chat.title)}</text>` : null}
      </g>`;
    })}`;
}

// A neuron moves by its circle's centre and its title's anchor, plain lengths that need no
// transform of their own (a transform on each of thousands of neurons costs the browser
// far more per frame).
function placeChat(svg, el, x, y, r) {
  const circle = el.firstElementChild, title = circle.nextElementSibling;
  circle.cx.baseVal.value = x;
  circle.cy.baseVal.value = y;
  if (title) {
    const dx = title.getAttribute('data-title-side') === 'right' ? r + 4 : -r - 4;
    setLength(svg, title.x.baseVal, x + dx);
    setLength(svg, title.y.baseVal, y + 4);
  }
}

function setLength(svg, list, v) {
  if (list.numberOfItems === 0) list.appendItem(svg.createSVGLength());
  list.getItem(0).value = v;
}

// Moves an element by its own translate item, with no attribute text to parse.
function translate(svg, el, x, y) {
  const list = el.transform.baseVal;
  if (list.numberOfItems === 0) list.initialize(svg.createSVGTransform());
  list.getItem(0).setTranslate(x, y);
}

const setLine = (el, x1, y1, x2, y2) => {
  el.x1.baseVal.value = x1; el.y1.baseVal.value = y1;
  el.x2.baseVal.value = x2; el.y2.baseVal.value = y2;
};

const NO_PULSE = new Set();

export function MapCanvas({ data, pulse = NO_PULSE, openChat = null }) {
  const [offsets, setOffsets] = useState(() => loadLocal(OFFSETS, {}) || {});
  const [chatOffsets, setChatOffsets] = useState(() => loadLocal(CHAT_OFFSETS, {}) || {});
  const [view, setView] = useState(null);
  const [hint, setHint] = useState('');
  const [cut, setCut] = useState(null);
  const [hovered, setHovered] = useState(null);
  const [targets, setTargets] = useState([]);
  const [ghost, setGhost] = useState(null);
  const box = useRef(null);
  const tagBox = useRef(null);
  const els = useRef(null);
  const painted = useRef({ view: null, w: 800, h: 600 });
  const paintRef = useRef(() => {});
  const drag = useRef(null);
  const ideaDrag = useRef(null);
  const ideaHandler = useRef(() => {});
  const hintTimer = useRef(null);
  const touched = useRef(0);
  const reduced = useMemo(reducedMotion, []);

  const layout = useMemo(() => layoutMap(data, { offsets, chatOffsets }), [data, offsets, chatOffsets]);
  const byId = useMemo(() => new Map(data.projects.map((p) => [p.id, p])), [data]);
  const groups = useMemo(() => layout.frames.map((f) => f.members), [layout]);
  const colours = useMemo(() => {
    const c = colourSlots(data.projects, data.links, loadLocal(COLOURS, []));
    saveLocal(COLOURS, c.pairs);
    return c.slot;
  }, [data]);
  const world = useMemo(() => createWorld(layout), [layout]);
  const multi = useMemo(() => layout.frames.filter((f) => f.members.length > 1), [layout]);
  const worldCells = useMemo(() => layout.cells.map((c) => world.cells.get(c.id)), [world]);
  const chatAt = useMemo(() => new Map(world.chats.map((c) => [c.id, c])), [world]);
  const chatInfo = useMemo(() => new Map(layout.chats.map((c) => [c.id, c])), [layout]);
  const shares = useMemo(() => data.shares.map((sh, i) => {
    const from = chatAt.get(sh.chat), to = world.cells.get(sh.to);
    return from && to ? { i, sh, from, to } : null;
  }).filter(Boolean), [data, world]);
  const labels = useMemo(() => {
    const projects = placeProjectLabels(layout.cells);
    return { projects: projects.placed, chats: placeChatTitles(layout.chats, { selected: openChat, hovered, taken: projects.board }) };
  }, [layout, openChat, hovered]);
  useEffect(() => { if (reduced) { settle(world); paintRef.current(true); } }, [world]);

  const size = () => {
    const r = box.current ? box.current.getBoundingClientRect() : { width: 800, height: 600 };
    return { w: r.width || 800, h: r.height || 600 };
  };
  const fitted = () => { const s = size(); return fit(bounds(layout.cells), s.w, s.h); };
  const animateTo = (target, ms = 700) => {
    if (reduced || !view) { setView(target); return; }
    const from = view, t0 = performance.now();
    const tick = (now) => {
      const e = easeOut((now - t0) / ms);
      setView({ k: from.k + (target.k - from.k) * e, x: from.x + (target.x - from.x) * e, y: from.y + (target.y - from.y) * e });
      if (e < 1) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  };
  useEffect(() => { if (!view) setView(fitted()); }, [layout]);

  // Motion: runs while something moves or is dragged, or floats for 20 s after a touch.
  useEffect(() => {
    if (reduced) return undefined;
    let raf = 0, last = performance.now(), stopped = false;
    const loop = (now) => {
      if (stopped) return;
      advance(world, now - last, true);
      last = now;
      paintRef.current(false);
      const on = awake({ fastest: world.fastest, dragging: !!drag.current, floating: true,
        focused: document.hasFocus(), sinceTouch: Date.now() - touched.current });
      raf = on ? requestAnimationFrame(loop) : 0;
    };
    const wake = () => { touched.current = Date.now(); if (!raf && !stopped) { last = performance.now(); raf = requestAnimationFrame(loop); } };
    const el = box.current;
    el && el.addEventListener('pointermove', wake);
    el && el.addEventListener('pointerdown', wake);
    wake();
    return () => { stopped = true; cancelAnimationFrame(raf); el && el.removeEventListener('pointermove', wake); el && el.removeEventListener('pointerdown', wake); };
  }, [world]);

  useEffect(() => onIdeaDrag((ev) => ideaHandler.current(ev)), []);

  const say = (text) => {
    setHint(text);
    clearTimeout(hintTimer.current);
    hintTimer.current = setTimeout(() => setHint(''), HINT_MS);
  };
  const saveOffsets = (next) => { setOffsets(next); saveLocal(OFFSETS, next); };
  const saveChatOffsets = (next) => { setChatOffsets(next); saveLocal(CHAT_OFFSETS, next); };

  // Writes the places of the world onto the drawn elements. Neurons and share arrows off
  // screen, now and where they were last painted, are left as they are; `all` paints
  // everything (after a render, whose new elements have no place yet).
  const paint = (all) => {
    const e = els.current, { view: v, w, h } = painted.current;
    if (!e || !v) return;
    const pad = OFF_SCREEN + 40 / v.k, still = STILL_PX / v.k;
    const near = (ax, ay, bx, by) => Math.abs(ax - bx) < still && Math.abs(ay - by) < still;
    const x0 = -v.x / v.k - pad, x1 = (w - v.x) / v.k + pad, y0 = -v.y / v.k - pad, y1 = (h - v.y) / v.k + pad;
    const off = (ax, ay, bx, by) => Math.max(ax, bx) < x0 || Math.min(ax, bx) > x1 || Math.max(ay, by) < y0 || Math.min(ay, by) > y1;
    const cellsAt = e.cellsAt;
    for (let i = 0; i < worldCells.length; i++) {
      const c = worldCells[i], k = 2 * i;
      if (!all && near(c.x, c.y, cellsAt[k], cellsAt[k + 1])) continue;
      cellsAt[k] = c.x; cellsAt[k + 1] = c.y;
      translate(e.svg, e.cells[i], c.x, c.y);
    }
    const last = e.chatsAt;
    for (let i = 0; i < world.chats.length; i++) {
      const ch = world.chats[i], k = 2 * i;
      if (!all && (near(ch.x, ch.y, last[k], last[k + 1])
        || off(ch.x, ch.y, ch.x, ch.y) && off(last[k], last[k + 1], last[k], last[k + 1]))) continue;
      last[k] = ch.x; last[k + 1] = ch.y;
      placeChat(e.svg, e.chats[i], ch.x, ch.y, e.chatR[i]);
    }
    const ends = e.sharesAt;
    for (let i = 0; i < shares.length; i++) {
      const { from, to } = shares[i], k = 4 * i;
      if (!all && (near(from.x, from.y, ends[k], ends[k + 1]) && near(to.x, to.y, ends[k + 2], ends[k + 3])
        || off(from.x, from.y, to.x, to.y) && off(ends[k], ends[k + 1], ends[k + 2], ends[k + 3]))) continue;
      ends[k] = from.x; ends[k + 1] = from.y; ends[k + 2] = to.x; ends[k + 3] = to.y;
      setLine(e.shares[i], from.x, from.y, to.x, to.y);
    }
    layout.links.forEach((l, i) => {
      const a = world.cells.get(l.a), b = world.cells.get(l.b);
      setLine(e.links[i], a.x, a.y, b.x, b.y);
    });
    const tags = tagBox.current ? tagBox.current.children : [];
    multi.forEach((f, i) => {
      const b = frameBox(f.members.map((m) => world.cells.get(m)));
      const rect = e.frames[i];
      rect.x.baseVal.value = b.x; rect.y.baseVal.value = b.y;
      rect.width.baseVal.value = b.w; rect.height.baseVal.value = b.h;
      if (tags[i]) {
        tags[i].style.left = at2(b.x * v.k + v.x) + 'px';
        tags[i].style.top = at2(b.y * v.k + v.y - 26) + 'px';
      }
    });
  };
  paintRef.current = paint;

  const drawing = useMemo(() => html`<${Drawing} layout=${layout} frames=${multi} shares=${shares} colours=${colours}
    labels=${labels} targets=${targets} pulse=${pulse} openChat=${openChat} onHover=${setHovered} />`,
  [layout, multi, shares, colours, labels, targets, pulse, openChat]);
  // After every render: the drawn elements (again when the drawing was built anew), the
  // size and view that paint works with, then the places.
  useLayoutEffect(() => {
    if (!view || !box.current) return;
    const r = box.current.getBoundingClientRect();
    painted.current = { view, w: r.width || 800, h: r.height || 600 };
    const svg = box.current.querySelector('.map-svg');
    let all = false;
    if (!els.current || els.current.drawing !== drawing) {
      all = true;
      els.current = {
        drawing,
        svg,
        cells: svg.querySelectorAll('g.map-cell'),
        chats: svg.querySelectorAll('g.map-chat'),
        links: svg.querySelectorAll('line.map-link'),
        shares: svg.querySelectorAll('line.map-share'),
        frames: svg.querySelectorAll('rect.map-frame'),
        cellsAt: new Float64Array(2 * worldCells.length),
        chatsAt: new Float64Array(2 * world.chats.length),
        chatR: Float64Array.from(layout.chats, (c) => c.r),
        sharesAt: new Float64Array(4 * shares.length),
      };
    }
    paint(all);
  });

  if (!view) return html`<div class="map-canvas" ref=${box}></div>`;

  // The cells where they are now, for targets and frames.
  const cellsNow = () => layout.cells.map((c) => {
    const w = world.cells.get(c.id);
    return { ...c, x: w.x, y: w.y };
  });
  const cellAt = (id) => {
    const w = world.cells.get(id);
    return { ...layout.cells.find((c) => c.id === id), x: w.x, y: w.y };
  };
  const nameOf = (members) => groupName(data.groups, members, t);

  const local = (e) => {
    const r = box.current.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  };
  const hitOf = (el) => {
    const hit = el && el.closest && el.closest('[data-chat],[data-project],[data-share],[data-frame]');
    if (!hit) return { kind: 'ground' };
    if (hit.dataset.chat != null) return { kind: 'chat', id: hit.dataset.chat };
    if (hit.dataset.project != null) return { kind: 'project', id: Number(hit.dataset.project) };
    if (hit.dataset.share != null) return { kind: 'share', id: Number(hit.dataset.shareIndex) };
    return { kind: 'frame', id: Number(hit.dataset.frame) };
  };
  const frameTargetAt = (p, own) => layout.frames.find((f) => f.members.length > 1 && !f.members.includes(own)
    && p.x >= f.x && p.x <= f.x + f.w && p.y >= f.y && p.y <= f.y + f.h);
  const firstPublic = (f) => f.members.find((id) => !byId.get(id).private);

  const projectTarget = (id, p) => {
    const over = targetAt(cellsNow(), p, id);
    if (over) return over.id;
    const f = frameTargetAt(p, id);
    return f ? firstPublic(f) ?? f.members[0] : null;
  };
  const projectHint = (id, p) => {
    const target = projectTarget(id, p);
    if (target != null) {
      const why = joinRefusal(byId, groups, id, target);
      if (why === 'map.cannotLink') return t('map.cannotLink');
      if (why) return t('map.drag.inGroup');
      const g = groupOfProject(groups, target);
      return g.length > 1 ? t('map.drag.joinGroup', { name: nameOf(g) }) : t('map.drag.connectTo', { name: byId.get(target).name });
    }
    return outsideOwnFrame(id, p) ? t('map.drag.leave') : t('map.drag.connectIdle');
  };
  const outsideOwnFrame = (id, p) => {
    const f = layout.frames.find((x) => x.members.includes(id));
    if (!f || f.members.length < 2) return false;
    const b = frameBox(f.members.map(cellAt));
    return p.x < b.x || p.x > b.x + b.w || p.y < b.y || p.y > b.y + b.h;
  };
  // The share hint names every collected target and the one under the pointer; until
  // something is collected it adds how to collect several.
  const shareHint = (collected, over) => {
    const ids = over && !collected.includes(over.id) ? [...collected, over.id] : collected;
    const base = ids.length ? t('map.drag.shareTo', { name: ids.map((id) => byId.get(id).name).join(', ') }) : t('map.drag.shareIdle');
    return collected.length ? base : base + ' · ' + t('map.drag.multi');
  };
  const collect = (d, id) => {
    if (d.targets.includes(id)) return;
    d.targets = [...d.targets, id];
    setTargets(d.targets);
  };
  const withOver = (collected, over) => (over && !collected.includes(over.id) ? [...collected, over.id] : collected);
  const chatRefusal = (ch) => {
    const info = chatInfo.get(ch.id);
    if (byId.get(info.project).private) return 'map.drag.private';
    if (!info.chat.ideas) return 'map.drag.noIdeas';
    return null;
  };

  const onDown = (e) => {
    if (e.button !== 0) return;
    const s = local(e);
    drag.current = { hit: hitOf(e.target), start: s, last: s, moved: false, view, pointer: e.pointerId, targets: [] };
    // Captured on the drawing itself, whose handlers must keep receiving the moves and the release.
    if (e.currentTarget.setPointerCapture) e.currentTarget.setPointerCapture(e.pointerId);
  };
  const onMove = (e) => {
    const d = drag.current;
    if (!d) return;
    const s = local(e);
    if (!d.moved && Math.hypot(s.x - d.start.x, s.y - d.start.y) <= CLICK_PX) return;
    d.moved = true;
    const p = toWorld(view, s.x, s.y);
    const dx = (s.x - d.last.x) / view.k, dy = (s.y - d.last.y) / view.k;
    d.last = s;
    const { hit } = d;
    if (hit.kind === 'ground' || hit.kind === 'share') {
      setView({ ...view, x: d.view.x + s.x - d.start.x, y: d.view.y + s.y - d.start.y });
    } else if (hit.kind === 'project') {
      const w = world.cells.get(hit.id);
      w.pinned = true; w.x = p.x; w.y = p.y;
      if (reduced) settle(world);
      setHint(projectHint(hit.id, p));
    } else if (hit.kind === 'chat') {
      const w = chatAt.get(hit.id);
      w.pinned = true; w.x = p.x; w.y = p.y;
      const why = chatRefusal(w);
      const over = targetAt(cellsNow(), p, chatInfo.get(hit.id).project);
      if (!why && over && e.shiftKey) collect(d, over.id);
      setHint(why ? t(why) : shareHint(d.targets, over));
    } else if (hit.kind === 'frame') {
      for (const id of layout.frames[hit.id].members) {
        const w = world.cells.get(id);
        w.pinned = true; w.x += dx; w.y += dy;
      }
      if (reduced) settle(world);
    }
    paint(false);
  };
  const release = () => {
    for (const c of world.cells.values()) c.pinned = false;
    for (const c of world.chats) c.pinned = false;
    setTargets([]);
  };
  const onUp = (e) => {
    const d = drag.current;
    drag.current = null;
    if (!d) return;
    const s = local(e);
    const p = toWorld(view, s.x, s.y);
    const { hit } = d;
    if (!d.moved) { release(); click(hit); return; }
    if (hit.kind === 'project') dropProject(hit.id, p);
    else if (hit.kind === 'chat') dropChat(hit.id, p, d.targets);
    else if (hit.kind === 'frame') {
      const next = { ...offsets };
      for (const id of layout.frames[hit.id].members) {
        const w = world.cells.get(id), c = layout.cells.find((x) => x.id === id);
        const o = offsets[id] || { x: 0, y: 0 };
        next[id] = { x: o.x + w.x - c.x, y: o.y + w.y - c.y };
      }
      saveOffsets(next);
    }
    release();
  };

  const dropProject = (id, p) => {
    const target = projectTarget(id, p);
    if (target != null) {
      const why = joinProjects({ byId, groups, nameOf }, id, target);
      if (why) say(t(why));
      return;
    }
    if (outsideOwnFrame(id, p)) {
      leaveGroup(byId, id);
      return;
    }
    say(t('map.drag.connectIdle'));
    if (groupOfProject(groups, id).length === 1) {
      const c = layout.cells.find((x) => x.id === id);
      const o = offsets[id] || { x: 0, y: 0 };
      saveOffsets({ ...offsets, [id]: { x: o.x + p.x - c.x, y: o.y + p.y - c.y } });
    }
  };

  const dropChat = (id, p, collected) => {
    const ch = chatAt.get(id);
    const info = chatInfo.get(id);
    const why = chatRefusal(ch);
    const all = withOver(collected, targetAt(cellsNow(), p, info.project));
    if (all.length) {
      if (why) { say(t(why)); toast(t(why), { error: true }); return; }
      shareChat(id, all, all.map((x) => byId.get(x).name));
      return;
    }
    const cell = cellAt(info.project);
    const rel = clampInside({ x: p.x - cell.x, y: p.y - cell.y }, layout.cells.find((c) => c.id === info.project).r, info.r);
    const base = { x: info.rx - ((chatOffsets[id] || {}).x || 0), y: info.ry - ((chatOffsets[id] || {}).y || 0) };
    saveChatOffsets({ ...chatOffsets, [id]: { x: rel.x - base.x, y: rel.y - base.y } });
  };

  // An idea dragged from the chat panel: the Global dock makes it global, projects share it.
  const onIdea = (ev) => {
    const d = ideaDrag.current || { targets: [] };
    ideaDrag.current = ev.phase === 'move' ? d : null;
    if (ev.phase !== 'move') { setGhost(null); setTargets([]); armDock(false); }
    if (ev.phase === 'cancel') { setHint(''); return; }
    const r = box.current.getBoundingClientRect();
    const inside = ev.x >= r.left && ev.x <= r.right && ev.y >= r.top && ev.y <= r.bottom;
    const m = ev.ideas[0];
    const own = byId.get(m.project_id);
    const dock = dockAt(ev.x, ev.y);
    const over = inside && !dock ? targetAt(cellsNow(), toWorld(view, ev.x - r.left, ev.y - r.top), m.project_id) : null;
    if (ev.phase === 'move') {
      touched.current = Date.now();
      if (over && ev.shift && !(own && own.private)) collect(d, over.id);
      armDock(dock);
      setGhost({ x: ev.x, y: ev.y, name: m.name });
      setHint(dock ? t('map.drag.global') : own && own.private ? t('map.drag.private') : shareHint(d.targets, over));
      return;
    }
    if (dock) {
      act(async (call) => { for (const x of ev.ideas) await call('make_global', { id: x.id }); }, { ok: t('idea.toast.global') });
      return;
    }
    const all = withOver(d.targets, over);
    if (!all.length) { setHint(''); return; }
    if (own && own.private) { say(t('map.drag.private')); toast(t('map.drag.private'), { error: true }); return; }
    shareIdeas(ev.ideas, all, all.map((x) => byId.get(x).name), ev.ideas.length === 1 ? m : null);
  };
  ideaHandler.current = onIdea;

  const click = (hit) => {
    setCut(null);
    if (hit.kind === 'chat') set({ openChat: hit.id });
    else if (hit.kind === 'project') go('project', { id: hit.id });
    else if (hit.kind === 'share') setCut(hit.id);
    else if (hit.kind === 'frame') {
      const f = layout.frames[hit.id];
      const s = size();
      const b = bounds(f.members.map(cellAt));
      animateTo(fit(b, s.w, s.h), 520);
    } else set({ openChat: null });
  };

  const onWheel = (e) => {
    e.preventDefault();
    const s = local(e);
    setView(zoomAt(view, wheelFactor(e.deltaY, e.ctrlKey), s.x, s.y));
  };
  const onDouble = (e) => {
    if (hitOf(e.target).kind !== 'ground') return;
    saveOffsets({});
    saveChatOffsets({});
    const s = size();
    animateTo(fit(bounds(layoutMap(data).cells), s.w, s.h));
  };
  const onKey = (e) => {
    if (e.key !== 'Escape') return;
    if (drag.current) { drag.current = null; release(); setHint(''); return; }
    if (state.openChat) set({ openChat: null });
  };
  const zoomButton = (f) => { const s = size(); setView(zoomAt(view, f, s.w / 2, s.h / 2)); };

  const cutShare = cut != null ? shares.find((s) => s.i === cut) : null;

  return html`
    <div class="map-canvas" ref=${box} tabindex="0" onKeyDown=${onKey}>
      <svg class="map-svg" data-map="1" role="application" aria-label=${t('map.title')}
        onPointerDown=${onDown} onPointerMove=${onMove} onPointerUp=${onUp} onWheel=${onWheel} onDblClick=${onDouble}>
        <g transform=${`translate(${view.x} ${view.y}) scale(${view.k})`}>
          ${drawing}
        </g>
        <defs><marker id="map-arrow" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="6" markerHeight="6" orient="auto-start-reverse">
          <path d="M 0 0 L 10 5 L 0 10 z" /></marker></defs>
      </svg>
      <div class="map-tags" ref=${tagBox}>${multi.map((f) => {
        const b = frameBox(f.members.map(cellAt));
        const name = nameOf(f.members);
        return html`<${FrameTag} key=${'tag' + f.members[0] + name} frame=${{ ...b, members: f.members }} name=${name} view=${view}
          onRename=${(text) => {
            const next = renameText(text, name);
            if (next) act((call) => call('rename_group', { project: f.members[0], name: next }));
          }} />`;
      })}</div>
      ${cutShare ? html`<button type="button" class="map-cut" data-cut=${cutShare.sh.chat + '>' + cutShare.sh.to}
        style=${`left:${((cutShare.from.x + cutShare.to.x) / 2) * view.k + view.x}px;top:${((cutShare.from.y + cutShare.to.y) / 2) * view.k + view.y}px`}
        aria-label=${t(cutShare.sh.ideas === 1 ? 'map.cut.shareOne' : 'map.cut.share', { n: cutShare.sh.ideas })}
        onClick=${() => {
          const shares = cutShare.sh.memories.map((m) => ({ memory_id: m, project_id: cutShare.sh.to }));
          setCut(null);
          act((call) => call('unshare', { shares }), {
            ok: t('map.unshared'),
            undo: (call) => call('share_ideas', { ids: cutShare.sh.memories, targets: [cutShare.sh.to] }),
          });
        }}>✂</button>` : null}
      <div class="map-zoom" role="group" aria-label=${t('map.fit')}>
        <button type="button" aria-label="+" onClick=${() => zoomButton(BUTTON_ZOOM)}>+</button>
        <button type="button" aria-label="−" onClick=${() => zoomButton(1 / BUTTON_ZOOM)}>−</button>
        <button type="button" data-fit="1" onClick=${() => animateTo(fitted())}>${t('map.fit')}</button>
      </div>
      ${ghost ? html`<div class="drag-ghost" style=${`left:${ghost.x}px;top:${ghost.y}px`} aria-hidden="true">${ghost.name}</div>` : null}
      <p class="map-hint" role="status" data-hint="1">${hint || html`<span>${t('map.tidy.key')}</span> ${t('map.tidy.rest')}`}</p>
    </div>`;
}
