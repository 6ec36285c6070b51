// The map drawn as SVG: group frames, links, share arrows, cells and neurons, each with
// data attributes for the tour and the tests; pointer handling for clicks, pan, zoom and
// drag and drop. Names and titles go in as text nodes only.
//
// Preact builds the drawing once per layout and state change; the places of the moving
// things (cells' circles and labels, neuron centres, line ends, frames, frame tags) are
// written straight onto the elements by `paint` on every frame of motion and after every
// render, so a frame costs a few writes for what moved visibly on screen, not a re-render
// of thousands of elements. Pan and zoom move one stage by a compositor transform, and the
// tags' overlay by another, held by running animations (see `hold`): a gesture renders
// nothing and leaves the browser's layers as they are.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Component, createRef } from 'preact';
import { html } from 'htm/preact';
import { set, go, t, loadLocal, saveLocal, state } from '../state.js';
import { act, toast } from '../ui/toast.js';
import {
  layoutMap, colourSlots, zoomAt, wheelFactor, toWorld, targetAt, clampInside,
  BUTTON_ZOOM, easeOut, frameBox, drawnBoxes, fitFree,
} from './layout.js';
import { continueWorld, advance, settle, awake, MOVING } from './motion.js';
import { floatWrites, zoomSettled, nextFloatWrite, NEURON_SHARES, CATCH_UP_SHARES } from './float_writes.js';
import './map.css';
import { groupOfProject, groupName, joinRefusal, renameText } from './ops.js';
import { joinProjects, leaveGroup, shareChat, shareIdeas } from './actions.js';
import { chatTitle, projectLabel, placeProjectLabels, placeChatTitles } from './labels.js';
import { onIdeaDrag } from './idea_drag.js';

const OFFSETS = 'noverra.map.offsets.v2';
const CHAT_OFFSETS = 'noverra.map.chatOffsets.v2';
const COLOURS = 'noverra.colorGroups';
const CLICK_PX = 4;
const HINT_MS = 3800;

const reducedMotion = () => !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);

// A group's tag sits above its frame's corner; pan, zoom and motion move it by `paint`.
// It keeps to one line, at most TAG_REACH wide: a longer name ends in an ellipsis, the
// whole of it in the tag's tooltip. The field that renames it, left by Enter or Escape,
// hands the focus back to the tag (left by a click elsewhere, the focus goes there).
function FrameTag({ members, at, name, onRename }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(name);
  const tag = useRef(null);
  const back = useRef(false);
  useLayoutEffect(() => {
    if (editing || !back.current) return;
    back.current = false;
    if (tag.current) tag.current.focus({ preventScroll: true });
  }, [editing]);
  const style = 'transform:' + screenAt(at[0], at[1]);
  if (!editing) {
    return html`<button type="button" class="map-frame-tag" ref=${tag} style=${style + `;max-width:${TAG_REACH}px`} data-group-tag=${members[0]}
      title=${name} aria-label=${t('map.group.rename') + ': ' + name} onClick=${() => { setText(name); setEditing(true); }}>${name}</button>`;
  }
  const leave = () => { back.current = true; setEditing(false); };
  return html`<input class="map-frame-tag" style=${style} maxlength="60" value=${text} aria-label=${t('map.group.rename')}
    ref=${(el) => el && el.focus()}
    onInput=${(e) => setText(e.currentTarget.value)}
    onKeyDown=${(e) => {
      // The key's default would press the tag that takes the focus, and reopen the field.
      if (e.key === 'Enter') { e.preventDefault(); leave(); onRename(text); }
      else if (e.key === 'Escape') { e.stopPropagation(); leave(); }
    }}
    onBlur=${() => { if (!back.current) setEditing(false); }} />`;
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

// Tags and the cut button lie on an overlay that a pan moves as a whole by its compositor
// transform, as it moves the stage; on it they sit at screen pixels from the view's
// origin at the scale they were laid at (`k`), at whole hundredths of a pixel. While a
// zoom changes the scale the overlay's transform scales them with the map, and they are
// laid again at the new scale once it settles. A tag sits above its frame's corner.
const at2 = (v) => Math.round(v * 100) / 100;
// How far a tag's top stands above its frame's corner, in pixels.
const TAG_RISE = 26;
const tagPlace = (b, k) => [at2(b.x * k), at2(b.y * k - TAG_RISE)];
// A tag's width for a fit, before it is drawn: generous pixels per character of its
// 12 px text, its padding and border.
const TAG_CHAR_PX = 8, TAG_PAD_PX = 28;
// Tags and the cut button move on the overlay by a transform, which needs no layout (a
// moved left or top lays out the map's positioned layers again).
const screenAt = (x, y) => `translate(${x}px,${y}px)`;
// The cut button sits halfway along its arrow.
const cutPlace = ({ from, to }, k) => [at2(((from.x + to.x) / 2) * k), at2(((from.y + to.y) / 2) * k)];
const stageTransform = (v) => `translate3d(${v.x}px,${v.y}px,0) scale(${v.k})`;
const overlayTransform = (v, k) => `translate3d(${v.x}px,${v.y}px,0) scale(${v.k / k})`;
// The share arrows cross the whole map, and the browser draws them again at every new
// scale: while the zoom changes they are not shown, and come back this long after its
// last change, when the tags are laid at the new scale.
const ZOOM_SETTLE_MS = 180;
// A transform or opacity written onto an element makes the browser sort out every layer
// of the page again, for milliseconds with the map's hundreds of layers, unless an
// animation of it runs on the compositor: then the new value goes straight to its layer.
// So the view's transforms and the arrows' opacity are held by animations that never end,
// their keyframes the value now, and a step of a gesture writes new keyframes. A running
// animation keeps the browser compositing every frame, though, with nothing moving: once
// no hold changed for HOLD_REST_MS the holds are paused (a paused animation still holds
// its value), and the pointer on the map sets them running again ahead of a gesture.
const HOLD_MS = 1e6;
const HOLD_REST_MS = 1000;
const holding = new Set();
let restTimer = 0;
// A hold whose element left the page goes: kept in `holding`, it would keep the whole map
// it belonged to from the garbage collector.
function dropDetached() {
  for (const a of holding) {
    if (!a.effect || !a.effect.target || !a.effect.target.isConnected) { a.cancel(); holding.delete(a); }
  }
}
function restLater() {
  clearTimeout(restTimer);
  restTimer = setTimeout(() => {
    dropDetached();
    for (const a of holding) if (a.playState === 'running') a.pause();
  }, HOLD_REST_MS);
}
function wakeHolds() {
  for (const a of holding) if (a.playState === 'paused') a.play();
  restLater();
}
function hold(el, prop, value) {
  el.style[prop] = value;
  const frames = [{ [prop]: value }, { [prop]: value }];
  const holds = el._holds || (el._holds = {});
  const was = holds[prop];
  if (was && (was.playState === 'running' || was.playState === 'paused')) {
    was.effect.setKeyframes(frames);
    if (was.playState === 'paused') was.play();
  } else {
    holds[prop] = el.animate(frames, { duration: HOLD_MS, iterations: Infinity });
    holding.add(holds[prop]);
  }
  restLater();
}
// The drags that move bodies (the others pan or do nothing until released).
const MOVES_BODIES = new Set(['project', 'chat', 'frame']);
const movesBodies = (d) => !!(d && d.moved && MOVES_BODIES.has(d.hit.kind));
const pans = (d) => !!(d && d.moved && !MOVES_BODIES.has(d.hit.kind));
// A cell, neuron, line or frame is painted again once it has moved this many pixels on
// screen; the slow drift moves most of them far less than that in one frame.
const STILL_PX = 0.5;
// What `paint` writes: everything; only the cells' places; only what depends on the view
// (the tags, the cut button); every CATCH_UP_SHARES-th cell from the one paint is given
// and its neurons; a number n writes only the neurons of every NEURON_SHARES-th cell
// from the n-th (see float_writes.js).
const ALL = -1, CELLS = -2, VIEW = -3, CATCH_UP = -4;
// A frame's tag (its name, up to 60 characters) reaches at most this far from its corner.
const TAG_REACH = 480;
// Neurons farther than this outside the visible area are not painted (their titles reach
// about this far to the side).
const OFF_SCREEN = 260;
// A cell's layer reaches this far beyond its circle, over its label; longer titles reach
// out of it.
const LABEL_ROOM = 40;
// A cell's layer stays where it is while its cell moves less than this (map units) from
// the layer's centre: the floating moves the circle, labels and neurons inside it.
const LAYER_SLACK = 24;
// Generous widths per character of a project's name (bold 14 px) and of the counts and
// chat titles (11 px), for a layer's room.
const NAME_PX = 10, SMALL_PX = 7.5;

// A cell's layer: its circle, labels and neurons at places relative to the layer's
// centre, in an SVG of its own, so that a neuron or a cell that moves repaints its own
// layer only (the browser paints an SVG again as a whole). The layer itself moves only
// when its cell has gone farther than LAYER_SLACK (a drag): the browser sorts out every
// layer of the page again after a layer's transform is written, for milliseconds, while
// a repaint inside a layer of the same size costs it nothing of the kind. Built again
// only when what it shows changed (`drawn`, `look`), so a hovered neuron, a new mark or a
// new answer of the map that changed a project re-renders a few cells, not thousands of
// neurons.
class CellLayer extends Component {
  shouldComponentUpdate(next) {
    return next.drawn !== this.props.drawn || next.look !== this.props.look;
  }

  // A render that moves the labels puts them back at their places at rest, and one of a
  // new answer may give a neuron a new size, which moves its title: paint writes them
  // again. (Marked before the render: the map's paint after it runs ahead of a
  // componentDidUpdate.) A new mark, pulse or hovered title moves nothing.
  componentWillUpdate(next) {
    const el = this.layer.current;
    if (!el) return;
    const at = this.props.at, nextAt = next.at;
    if (at !== nextAt && (!at || !nextAt || at.dx !== nextAt.dx || at.dy !== nextAt.dy)) el.firstElementChild._at = null;
    if (next.drawn !== this.props.drawn) for (const g of el.querySelectorAll('g.map-chat')) g._at = null;
  }

  // Hover is followed on the layer rather than on each neuron: listeners on thousands of
  // neurons are that many more objects for the browser to collect once the map is left.
  constructor(props) {
    super(props);
    this.layer = createRef();
    this.hoverIn = (e) => {
      const g = e.target.closest('[data-chat]');
      if (g) this.props.onHover(g.dataset.chat);
    };
    this.hoverOut = (e) => {
      const g = e.target.closest('[data-chat]');
      if (!g || (e.relatedTarget && g.contains(e.relatedTarget))) return;
      const id = g.dataset.chat;
      this.props.onHover((h) => (h === id ? null : h));
    };
  }

  render({ c, at, colour, targeted, chats, sides, pulse, openChat }) {
    const reach = c.r + LABEL_ROOM;
    const sub = subOf(c.project);
    const room = roomOf(c, at, sub, chats, sides);
    return html`<svg class="map-cell-layer" ref=${this.layer} width=${2 * reach} height=${2 * reach}
      viewBox=${`${-reach} ${-reach} ${2 * reach} ${2 * reach}`} onPointerOver=${this.hoverIn} onPointerOut=${this.hoverOut}>
      <g class=${'map-cell c' + colour + (targeted ? ' targeted' : '')} data-project=${c.id}
        data-tour="project" data-private=${c.project.private ? '1' : '0'} data-targeted=${targeted ? '1' : null}>
        <circle r=${c.r} />
        ${at ? html`<text class="map-label" x=${at.dx} y=${at.dy} text-anchor="middle">${projectLabel(c.project.name)}</text>
        <text class="map-sub" x=${at.dx} y=${at.dy + 16} text-anchor="middle">${sub}</text>` : null}
      </g>
      ${chats.map((info) => {
        const side = sides.get(info.id);
        const pulsing = pulse.has(info.id);
        return html`<g key=${'c' + info.id} class=${'map-chat' + (pulsing ? ' pulse' : '') + (info.id === openChat ? ' selected' : '')}
          data-chat=${info.id} data-chat-project=${info.project} data-pulse=${pulsing ? '1' : null}
          data-tour=${info.chat.ideas > 0 ? 'chat' : null}>
          <circle r=${info.r} />
          ${side ? html`<text class="map-chat-title" data-title-side=${side}
            text-anchor=${side === 'right' ? 'start' : 'end'}>${chatTitle(info.chat.title)}</text>` : null}
        </g>`;
      })}
      <rect class="map-cell-room" x=${room.x} y=${room.y} width=${room.w} height=${room.h} />
    </svg>`;
  }
}

// A project's line of counts under its name.
function subOf(p) {
  return (p.accepted > 0 ? t(p.accepted === 1 ? 'map.group.idea' : 'map.group.ideas', { n: p.accepted }) : t('map.group.none'))
    + (p.proposed > 0 ? ' · ' + t('map.group.proposed', { n: p.proposed }) : '')
    + (p.shared_in > 0 ? ' · ' + t('map.group.sharedIn', { n: p.shared_in }) : '');
}

// The room a cell's layer may draw in while it floats: what it draws (drawnRoom) and
// LAYER_SLACK around. An invisible rectangle fills it, so that the floating never changes
// the layer's size: a new size, like a moved layer, makes the browser sort out every
// layer of the page again.
function roomOf(c, at, sub, chats, sides) {
  const d = drawnRoom(c, at, sub, chats, sides);
  return { x: d.x - LAYER_SLACK, y: d.y - LAYER_SLACK, w: d.w + 2 * LAYER_SLACK, h: d.h + 2 * LAYER_SLACK };
}

// What a cell draws, from its centre: its circle, its labels and its neurons' titles
// where the layout put them, at generous widths of their text.
function drawnRoom(c, at, sub, chats, sides) {
  const reach = c.r + LABEL_ROOM;
  let x0 = -reach, x1 = reach, y0 = -reach, y1 = reach;
  if (at) {
    const w = Math.max(NAME_PX * projectLabel(c.project.name).length, SMALL_PX * sub.length) / 2;
    x0 = Math.min(x0, at.dx - w); x1 = Math.max(x1, at.dx + w);
    y0 = Math.min(y0, at.dy - 18); y1 = Math.max(y1, at.dy + 22);
  }
  for (const info of chats) {
    const side = sides.get(info.id);
    if (!side) continue;
    const w = info.r + 4 + SMALL_PX * chatTitle(info.chat.title).length;
    if (side === 'right') x1 = Math.max(x1, info.rx + w); else x0 = Math.min(x0, info.rx - w);
    y0 = Math.min(y0, info.ry - 12); y1 = Math.max(y1, info.ry + 12);
  }
  return { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
}

// The share arrows, on one plane above all cells. Built again only when the shares
// change, not for a new answer with the same ones.
const sharesKey = (shares) => shares.map(({ i, sh }) => i + ':' + sh.chat + '>' + sh.to).join(';');
class Arrows extends Component {
  shouldComponentUpdate(next) {
    return next.shares !== this.props.shares && sharesKey(next.shares) !== sharesKey(this.props.shares);
  }

  render({ shares }) {
    return html`<svg class="map-plane map-arrows" width="1" height="1">
      ${shares.map(({ i, sh }) => html`
        <path key=${'s' + i} class="map-share" data-share=${sh.chat + '>' + sh.to} data-share-index=${i} />`)}
    </svg>`;
  }
}

const NO_CHATS = [];

// What a cell's layer draws of the map's answer, as a text: its size, name, counts and
// privacy, and each neuron's size, place in the cell, title and whether it has ideas. A
// new answer builds new cells; a layer whose text stayed is not built again.
function drawnOf(c, chats) {
  let drawn = c.r + '|' + projectLabel(c.project.name) + '|' + subOf(c.project) + '|' + (c.project.private ? 1 : 0);
  for (const info of chats) {
    drawn += '|' + info.id + ',' + info.r + ',' + info.rx + ',' + info.ry + ',' + (info.chat.ideas > 0 ? 1 : 0) + ',' + chatTitle(info.chat.title);
  }
  return drawn;
}

// What a cell's layer shows beyond its layout: colour, mark, label place, and for each of
// its neurons the title side, pulse and selection.
function lookOf(c, chats, { colour, targeted, at, sides, pulse, openChat }) {
  let look = colour + (targeted ? '+' : '-') + (at ? at.dx + ',' + at.dy : '');
  for (const info of chats) {
    look += '|' + (sides.get(info.id) || '') + (pulse.has(info.id) ? '*' : '') + (info.id === openChat ? '!' : '');
  }
  return look;
}

// The drawing without its places, which `paint` writes: built again only when the
// layout, the labels or the marks change, never for motion, pan or zoom. Frames and links
// lie on a plane beneath the cells, share arrows on one above them.
function Drawing({ layout, frames, shares, colours, labels, targets, pulse, openChat, onHover, chatsOf, drawn }) {
  return html`
    <svg class="map-plane" key="under" width="1" height="1">
      ${frames.map((f) => html`<rect key=${'f' + f.index} class=${'map-frame c' + colours.get(f.members[0])} data-frame=${f.index}
        data-group-members=${f.members.join(',')} data-tour="group" rx="24" />`)}
      ${layout.links.map((l) => html`<line key=${'l' + l.a + '-' + l.b} class="map-link" data-link=${l.a + '-' + l.b} />`)}
    </svg>
    ${layout.cells.map((c) => {
      const chats = chatsOf.get(c.id) || NO_CHATS;
      const marks = { colour: colours.get(c.id), targeted: targets.includes(c.id), at: labels.projects.get(c.id), sides: labels.chats, pulse, openChat };
      return html`<${CellLayer} key=${'p' + c.id} c=${c} chats=${chats} ...${marks} drawn=${drawn.get(c.id)} look=${lookOf(c, chats, marks)} onHover=${onHover} />`;
    })}
    <${Arrows} key="arrows" shares=${shares} />`;
}

// Whether an element's place (a point, or two) moved by more than `tol` in any coordinate
// since it was last written; if so the new place becomes the element's (in the element's
// own array: a frame of motion allocates nothing per element).
function moved(el, tol, x, y) {
  const was = el._at;
  if (!was) { el._at = [x, y]; return true; }
  if (Math.abs(x - was[0]) <= tol && Math.abs(y - was[1]) <= tol) return false;
  was[0] = x; was[1] = y;
  return true;
}

function moved2(el, tol, x1, y1, x2, y2) {
  const was = el._at;
  if (!was) { el._at = [x1, y1, x2, y2]; return true; }
  if (Math.abs(x1 - was[0]) <= tol && Math.abs(y1 - was[1]) <= tol && Math.abs(x2 - was[2]) <= tol && Math.abs(y2 - was[3]) <= tol) return false;
  was[0] = x1; was[1] = y1; was[2] = x2; was[3] = y2;
  return true;
}

function show(el, on) {
  if (el._on === on) return;
  el._on = on;
  el.style.visibility = on ? '' : 'hidden';
}

// A neuron moves by its circle's centre and its title's anchor inside its cell, plain
// lengths that need no transform of their own.
function placeChat(svg, el, title, x, y, r) {
  const circle = el.firstElementChild;
  circle.cx.baseVal.value = x;
  circle.cy.baseVal.value = y;
  if (title) {
    const dx = title.getAttribute('data-title-side') === 'right' ? r + 4 : -r - 4;
    setLength(svg, title.x.baseVal, x + dx);
    setLength(svg, title.y.baseVal, y + 4);
  }
}

// A cell's circle and labels move inside its layer by their own places, which the
// browser paints again like a neuron's.
function placeCell(svg, g, x, y, at) {
  const circle = g.firstElementChild;
  circle.cx.baseVal.value = x;
  circle.cy.baseVal.value = y;
  const label = circle.nextElementSibling;
  if (label && at) {
    setLength(svg, label.x.baseVal, at.dx + x);
    setLength(svg, label.y.baseVal, at.dy + y);
    const sub = label.nextElementSibling;
    setLength(svg, sub.x.baseVal, at.dx + x);
    setLength(svg, sub.y.baseVal, at.dy + 16 + y);
  }
}

function setLength(svg, list, v) {
  if (list.numberOfItems === 0) list.appendItem(svg.createSVGLength());
  list.getItem(0).value = v;
}

// A share arrow: its line with the head drawn in the same path. (A marker would paint
// under a transform of its own, and the browser hands each arrow's head to the compositor
// as a piece apart: thousands of them.)
const HEAD = 9;
const setArrow = (el) => {
  const [x1, y1, x2, y2] = el._at;
  const len = Math.hypot(x2 - x1, y2 - y1) || 1;
  const ux = (x2 - x1) / len, uy = (y2 - y1) / len;
  const bx = x2 - ux * HEAD, by = y2 - uy * HEAD, nx = -uy * HEAD / 2, ny = ux * HEAD / 2;
  el.setAttribute('d', `M${at2(x1)} ${at2(y1)}L${at2(x2)} ${at2(y2)}M${at2(bx + nx)} ${at2(by + ny)}L${at2(x2)} ${at2(y2)}L${at2(bx - nx)} ${at2(by - ny)}Z`);
};

// A line to the ends last given to it.
const setLine = (el) => {
  const [x1, y1, x2, y2] = el._at;
  el.x1.baseVal.value = x1; el.y1.baseVal.value = y1;
  el.x2.baseVal.value = x2; el.y2.baseVal.value = y2;
};

const NO_PULSE = new Set();

function byKey(list, key) {
  const by = new Map();
  for (const x of list) {
    const k = key(x);
    if (!by.has(k)) by.set(k, []);
    by.get(k).push(x);
  }
  return by;
}

export function MapCanvas({ data, pulse = NO_PULSE, openChat = null }) {
  const [offsets, setOffsets] = useState(() => loadLocal(OFFSETS, {}) || {});
  const [chatOffsets, setChatOffsets] = useState(() => loadLocal(CHAT_OFFSETS, {}) || {});
  // The view (pan and zoom) lives outside the component's state: a gesture writes it and
  // the stage's transform directly. `ready` turns on once the first view is fitted.
  const live = useRef(null);
  const [ready, setReady] = useState(false);
  const [hint, setHint] = useState('');
  const [cut, setCut] = useState(null);
  const [hovered, setHovered] = useState(null);
  const [targets, setTargets] = useState([]);
  const [ghost, setGhost] = useState(null);
  // The group the view was zoomed to by a click on its frame; "Show all" and Escape go back.
  const [zoomedGroup, setZoomedGroup] = useState(null);
  const box = useRef(null);
  const tagBox = useRef(null);
  const els = useRef(null);
  const painted = useRef({ w: 800, h: 600 });
  const stageRef = useRef(null);
  const cutRef = useRef(null);
  const paintRef = useRef(() => {});
  const drag = useRef(null);
  const ideaDrag = useRef(null);
  const ideaHandler = useRef(() => {});
  const hintTimer = useRef(null);
  const zoomTimer = useRef(null);
  // The scale the tags and the cut button were laid at (see tagPlace).
  const tagScale = useRef(null);
  // Which places the floating writes in its next frame (see float_writes.js).
  const floatWrite = useRef(floatWrites());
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
  // A new layout's world goes on from the last one, so that what stayed in place stays
  // where it is drawn.
  const lastWorld = useRef(null);
  const world = useMemo(() => (lastWorld.current = continueWorld(layout, lastWorld.current)), [layout]);
  const multi = useMemo(() => layout.frames.filter((f) => f.members.length > 1), [layout]);
  const worldCells = useMemo(() => layout.cells.map((c) => world.cells.get(c.id)), [world]);
  // Each cell's neurons, as indexes into world.chats, in worldCells' order.
  const chatsOfCell = useMemo(() => {
    const at = new Map(worldCells.map((c, i) => [c, i]));
    const out = worldCells.map(() => []);
    world.chats.forEach((ch, k) => out[at.get(ch.cell)].push(k));
    return out;
  }, [world]);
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
  // The neurons by the cell they are drawn with, and what each cell draws (its counts are
  // texts of the page's language).
  const chatsOf = useMemo(() => byKey(layout.chats, (c) => c.project), [layout]);
  const drawn = useMemo(() => new Map(layout.cells.map((c) => [c.id, drawnOf(c, chatsOf.get(c.id) || NO_CHATS)])), [chatsOf, state.lang]);
  useEffect(() => { if (reduced) { settle(world); paintRef.current(true); } }, [world]);

  const size = () => {
    const r = box.current ? box.current.getBoundingClientRect() : { width: 800, height: 600 };
    return { w: r.width || 800, h: r.height || 600 };
  };
  // What stands over the map (the Global dock, the side box, the zoom buttons, the hint
  // line), in the canvas's pixels: a fit keeps the drawing out from under them.
  const covers = () => {
    const el = box.current;
    if (!el) return [];
    const r = el.getBoundingClientRect();
    const out = [];
    for (const c of (el.parentElement || el).querySelectorAll('[data-map-cover]')) {
      const b = c.getBoundingClientRect();
      if (b.width > 0 && b.height > 0) out.push({ x0: b.left - r.left, y0: b.top - r.top, x1: b.right - r.left, y1: b.bottom - r.top });
    }
    return out;
  };
  const coverKey = (list) => list.map((c) => [c.x0, c.y0, c.x1, c.y1].map(Math.round).join(',')).join(';');
  const tagBoxes = { rise: TAG_RISE, width: (members) => Math.min(TAG_REACH, TAG_CHAR_PX * groupName(data.groups, members, t).length + TAG_PAD_PX) };
  // The view showing these cells whole: circles, labels, neurons' titles, and the frames
  // and tags of the given groups, clear of what stands over the map.
  const fitCells = (cells, groups, list = covers(), at = labels.projects) => {
    const s = size();
    const rooms = new Map(cells.map((c) => [c.id, drawnRoom(c, at.get(c.id), subOf(c.project), chatsOf.get(c.id) || NO_CHATS, labels.chats)]));
    return fitFree(drawnBoxes(cells, { rooms, groups, tag: tagBoxes }), s.w, s.h, list);
  };
  const fitted = (list) => fitCells(layout.cells, multi.map((f) => f.members), list);
  // Pan and zoom: the stage's transform and what depends on the view (which cells are
  // shown, tags, the cut button, what comes into view for the first time); the floating
  // waits while the view moves (see the motion loop).
  const moveView = (v) => {
    const was = live.current;
    live.current = v;
    const stage = stageRef.current;
    if (stage) {
      if (was && was.k !== v.k) {
        const arrows = stage.querySelector('.map-arrows');
        stage.classList.add('zooming');
        if (arrows && !arrows.classList.contains('away')) { arrows.classList.add('away'); hold(arrows, 'opacity', '0'); }
        clearTimeout(zoomTimer.current);
        zoomTimer.current = setTimeout(() => {
          stage.classList.remove('zooming');
          if (arrows) { arrows.classList.remove('away'); hold(arrows, 'opacity', '1'); }
          tagScale.current = live.current.k;
          holdView();
          paintRef.current(false, VIEW);
          zoomSettled(floatWrite.current);
        }, ZOOM_SETTLE_MS);
      }
    }
    holdView();
    paintRef.current(false, VIEW);
  };
  // The stage and the tags' overlay where the view is now.
  const holdView = () => {
    const v = live.current;
    if (stageRef.current) hold(stageRef.current, 'transform', stageTransform(v));
    if (tagBox.current) hold(tagBox.current, 'transform', overlayTransform(v, tagK()));
  };
  const animateTo = (target, ms = 700) => {
    const from = live.current;
    if (reduced || !from) { moveView(target); return; }
    const t0 = performance.now();
    const tick = (now) => {
      const e = easeOut((now - t0) / ms);
      moveView({ k: from.k + (target.k - from.k) * e, x: from.x + (target.x - from.x) * e, y: from.y + (target.y - from.y) * e });
      if (e < 1) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  };
  // The first fit holds until the user touches the map: what stands over it may come or
  // change size meanwhile (the side box waits for the settings), and the view is fitted
  // again to what stands there then.
  const firstFit = useRef(null);
  const fitFirst = () => {
    const list = covers();
    live.current = fitted(list);
    tagScale.current = live.current.k;
    firstFit.current = { view: live.current, covers: coverKey(list) };
  };
  useEffect(() => { if (!live.current) { fitFirst(); setReady(true); } }, [layout]);

  // Motion: runs while something moves or is dragged, or floats for 20 s after a touch.
  // While the bodies only float (a small fraction of a pixel per frame), their places are
  // written a share at a time (see float_writes.js): a moved cell or neuron costs its
  // layer's painting, and no frame carries all the writes. While a pan or zoom moves the
  // view the floating writes wait: the view's own frames are the ones to keep short, and a
  // drift of a fraction of a pixel a frame is not seen on a moving map.
  useEffect(() => {
    if (reduced) return undefined;
    let raf = 0, last = performance.now(), stopped = false;
    const loop = (now) => {
      if (stopped) return;
      advance(world, now - last, true);
      last = now;
      const on = awake({ fastest: world.fastest, dragging: !!drag.current, floating: true,
        focused: document.hasFocus(), sinceTouch: Date.now() - touched.current });
      if (!on || world.fastest > MOVING || movesBodies(drag.current)) paintRef.current(false);
      else {
        const write = nextFloatWrite(floatWrite.current, viewMoving());
        if (write && write.cells) paintRef.current(false, CELLS);
        else if (write && write.catchUp != null) paintRef.current(false, CATCH_UP, write.catchUp);
        else if (write) paintRef.current(false, write.neurons);
      }
      raf = on ? requestAnimationFrame(loop) : 0;
    };
    const wake = () => { touched.current = Date.now(); if (!raf && !stopped) { last = performance.now(); raf = requestAnimationFrame(loop); } };
    const el = box.current;
    el && el.addEventListener('pointermove', wake);
    el && el.addEventListener('pointerdown', wake);
    wake();
    return () => { stopped = true; cancelAnimationFrame(raf); el && el.removeEventListener('pointermove', wake); el && el.removeEventListener('pointerdown', wake); };
  }, [world]);

  useEffect(() => {
    const el = box.current;
    if (!el) return undefined;
    // A wheel step needs no waking of its own: its zoom writes the holds, which wakes them.
    el.addEventListener('pointermove', wakeHolds);
    el.addEventListener('pointerdown', wakeHolds);
    return () => {
      el.removeEventListener('pointermove', wakeHolds);
      el.removeEventListener('pointerdown', wakeHolds);
    };
  }, [ready]);

  useEffect(() => onIdeaDrag((ev) => ideaHandler.current(ev)), []);
  // Once the map has left the page (after this cleanup), its holds go with it.
  useEffect(() => () => setTimeout(dropDetached, 0), []);
  useEffect(() => () => clearTimeout(zoomTimer.current), []);

  const say = (text) => {
    setHint(text);
    clearTimeout(hintTimer.current);
    hintTimer.current = setTimeout(() => setHint(''), HINT_MS);
  };
  const saveOffsets = (next) => { setOffsets(next); saveLocal(OFFSETS, next); };
  const saveChatOffsets = (next) => { setChatOffsets(next); saveLocal(CHAT_OFFSETS, next); };

  // Whether a pan is under way or a zoom has not yet settled.
  const zooming = () => !!(stageRef.current && stageRef.current.classList.contains('zooming'));
  const viewMoving = () => pans(drag.current) || zooming();
  const tagK = () => tagScale.current;
  // Whether lines, frames and tags follow the bodies (see paint), and a frame's box then.
  // Without floating a body stands where it was last put, so they always follow.
  const following = () => reduced || world.fastest > MOVING || movesBodies(drag.current);
  const frameNow = (f, follow) => frameBox(f.members.map((m) => {
    const c = world.cells.get(m);
    return follow ? c : { x: c.hx, y: c.hy, r: c.r };
  }));
  const linkEnds = useMemo(() => layout.links.flatMap((l) => [world.cells.get(l.a), world.cells.get(l.b)]), [world]);
  const cutShare = cut != null ? shares.find((x) => x.i === cut) : null;

  // Writes the places of the world onto the drawn elements: a cell's layer by its
  // transform when the cell left its room, its circle, labels and neurons relative to the
  // layer's centre, lines and frames in map units, tags and the cut button on the screen.
  // Each element keeps the place last written onto it (`_at`); what moved less than
  // STILL_PX on screen since is left as it is, and so are cells, neurons and share arrows
  // off screen (off-screen cells stay shown: hiding and showing them while the view moves
  // costs the browser a restyle and a repaint of all they hold). New elements have no place yet and are always
  // written, in view or not, so that a zoom out finds them drawn: every render is followed
  // by a paint of everything, so a pan or zoom (VIEW) finds every element placed and
  // writes only what its view changes. `exact` writes every place that moved at all;
  // `part` limits the writes (see ALL, CELLS and VIEW).
  //
  // Lines, frames and tags stay at the places the bodies rest at while they only float:
  // the drift moves a body a few units, well inside a neuron's dot, a cell's circle or a
  // frame's margin, and a line or frame drawn again repaints all it covers on the screen.
  // While something is dragged or springs back they follow the bodies.
  const paint = (exact, part = ALL, share = 0) => {
    const e = els.current, v = live.current, { w, h } = painted.current;
    if (!e || !v) return;
    const pad = OFF_SCREEN + 40 / v.k;
    const still = exact ? 0 : STILL_PX / v.k;
    const x0 = -v.x / v.k - pad, x1 = (w - v.x) / v.k + pad, y0 = -v.y / v.k - pad, y1 = (h - v.y) / v.k + pad;
    const off = (ax, ay, bx, by) => Math.max(ax, bx) < x0 || Math.min(ax, bx) > x1 || Math.max(ay, by) < y0 || Math.min(ay, by) > y1;
    const neuronsOf = (i) => {
      const [cx, cy] = e.cells[i]._at;
      for (const k of chatsOfCell[i]) {
        const ch = world.chats[k], el = e.chats[k];
        if (el._at && off(ch.x, ch.y, ch.x, ch.y)) continue;
        const title = el.firstElementChild.nextElementSibling;
        if (el._title !== title) el._at = null;
        const rx = ch.x - cx, ry = ch.y - cy;
        if (!moved(el, still, rx, ry)) continue;
        el._title = title;
        placeChat(e.svg, el, title, rx, ry, e.chatR[k]);
      }
    };
    // The cells this paint covers, from the first by the step.
    const from = part === CATCH_UP ? share : Math.max(part, 0);
    const step = part === CATCH_UP ? CATCH_UP_SHARES : part < 0 ? 1 : NEURON_SHARES;
    for (let i = from; part < 0 && part !== VIEW && i < worldCells.length; i += step) {
      const c = worldCells[i], el = e.cells[i];
      const was = el._at;
      if (was && !exact && off(c.x - c.r, c.y - c.r, c.x + c.r, c.y + c.r)) continue;
      const reach = c.r + LABEL_ROOM;
      if (!was || el._reach !== reach || Math.abs(c.x - was[0]) > LAYER_SLACK || Math.abs(c.y - was[1]) > LAYER_SLACK) {
        el._at = [c.x, c.y];
        el._reach = reach;
        el.style.transform = `translate3d(${c.x - reach}px,${c.y - reach}px,0)`;
        for (const k of chatsOfCell[i]) e.chats[k]._at = null;
        if (part === CELLS) neuronsOf(i);
      }
      const g = el.firstElementChild;
      if (moved(g, still, c.x - el._at[0], c.y - el._at[1])) placeCell(e.svg, g, g._at[0], g._at[1], labels.projects.get(c.id));
    }
    if (part === CELLS) return;
    for (let i = from; part !== VIEW && i < worldCells.length; i += step) neuronsOf(i);
    // Lines, frames and tags rest while the bodies only float.
    if (part >= 0 || part === CATCH_UP) return;
    const follow = following();
    // While following, an arrow whose ends are not dragged is drawn again only once an end
    // wandered farther than its neuron's radius, so its tail never leaves the dot.
    for (let i = 0; part === ALL && i < shares.length; i++) {
      const { from, to } = shares[i], cell = from.cell;
      const ax = follow ? from.x : cell.hx + from.rx, ay = follow ? from.y : cell.hy + from.ry;
      const bx = follow ? to.x : to.hx, by = follow ? to.y : to.hy;
      if (e.shares[i]._at && off(ax, ay, bx, by)) continue;
      const loose = from.pinned || cell.pinned || to.pinned ? still : Math.max(still, e.shareR[i]);
      if (moved2(e.shares[i], loose, ax, ay, bx, by)) setArrow(e.shares[i]);
    }
    for (let i = 0; part === ALL && i < linkEnds.length; i += 2) {
      const a = linkEnds[i], b = linkEnds[i + 1];
      if (moved2(e.links[i / 2], still, follow ? a.x : a.hx, follow ? a.y : a.hy, follow ? b.x : b.hx, follow ? b.y : b.hy)) setLine(e.links[i / 2]);
    }
    // While a zoom changes the scale, the tags and the cut button stay where they were laid
    // (a moved tag, like a moved layer, makes the browser sort out every layer again); the
    // overlay's transform scales them along, and they are laid anew once it settles.
    const tags = tagBox.current && !zooming() ? tagBox.current.children : [];
    const k = tagK();
    multi.forEach((f, i) => {
      const rect = e.frames[i];
      const b = part === ALL ? frameNow(f, follow) : null;
      if (b && moved2(rect, still, b.x, b.y, b.x + b.w, b.y + b.h)) {
        rect.x.baseVal.value = b.x; rect.y.baseVal.value = b.y;
        rect.width.baseVal.value = b.w; rect.height.baseVal.value = b.h;
      }
      // A tag follows its frame as drawn. One out of view whose frame moved is hidden and
      // left where it is, until it comes into view or the view changes: a shown or hidden
      // tag, like a moved one, makes the browser sort out every layer again, so a pan that
      // brings tags into view should find them shown at their places already.
      const tag = tags[i];
      if (!tag) return;
      const tol = exact ? 0 : 0.5;
      const [tx, ty] = tagPlace({ x: rect._at[0], y: rect._at[1] }, k);
      const seen = tx + v.x > -TAG_REACH && tx + v.x < w && ty + v.y > -TAG_REACH && ty + v.y < h;
      if (seen || part === VIEW || !tag._at) {
        show(tag, true);
        if (moved(tag, tol, tx, ty)) tag.style.transform = screenAt(tx, ty);
      } else if (Math.abs(tx - tag._at[0]) >= tol || Math.abs(ty - tag._at[1]) >= tol) {
        show(tag, false);
      }
    });
    const cutEl = cutRef.current;
    if (cutEl && cutShare && !zooming() && moved(cutEl, exact ? 0 : 0.5, ...cutPlace(cutShare, k))) {
      cutEl.style.transform = screenAt(cutEl._at[0], cutEl._at[1]);
    }
  };
  paintRef.current = paint;

  const drawing = useMemo(() => html`<${Drawing} layout=${layout} frames=${multi} shares=${shares} colours=${colours}
    labels=${labels} targets=${targets} pulse=${pulse} openChat=${openChat} onHover=${setHovered} chatsOf=${chatsOf} drawn=${drawn} />`,
  [layout, multi, shares, colours, labels, targets, pulse, openChat, chatsOf, drawn]);
  // After every render: the drawn elements, the size and view that paint works with, then
  // the places.
  useLayoutEffect(() => {
    if (!live.current || !box.current) return;
    const r = box.current.getBoundingClientRect();
    painted.current = { w: r.width || 800, h: r.height || 600 };
    const stage = box.current.querySelector('.map-stage');
    // Elements come and go with the layout, the frames and the shares only; the marks and
    // labels change classes and titles inside them.
    if (!els.current || els.current.layout !== layout || els.current.multi !== multi || els.current.shareList !== shares) {
      // The neurons are drawn cell by cell; paint goes through them in the world's order.
      const index = new Map(world.chats.map((c, i) => [c.id, i]));
      const chats = [];
      for (const el of stage.querySelectorAll('g.map-chat')) chats[index.get(el.getAttribute('data-chat'))] = el;
      // A layer kept from the last layout keeps its place and its contents theirs: paint
      // writes only what the new world moved (a layer of a new size is placed anew).
      const cells = stage.querySelectorAll('svg.map-cell-layer');
      const at = new Map(shares.map((sh, i) => [sh.i, i]));
      const shareEls = [];
      for (const el of stage.querySelectorAll('path.map-share')) shareEls[at.get(Number(el.getAttribute('data-share-index')))] = el;
      els.current = {
        layout,
        multi,
        shareList: shares,
        svg: stage.querySelector('svg'),
        cells,
        chats,
        chatR: Float64Array.from(layout.chats, (c) => c.r),
        links: stage.querySelectorAll('line.map-link'),
        frames: stage.querySelectorAll('rect.map-frame'),
        shares: shareEls,
        shareR: Float64Array.from(shares, (sh) => chatInfo.get(sh.from.id).r),
      };
    }
    // Until the user touches the map, what comes to stand over it, or goes, fits the view
    // again (see firstFit).
    const first = firstFit.current;
    if (first && first.view === live.current && first.covers !== coverKey(covers())) {
      fitFirst();
      holdView();
    }
    // The view's holds run from the start, so that a gesture's first step finds them running.
    if (!stage._holds || !tagBox.current._holds) holdView();
    const arrows = stage.querySelector('.map-arrows');
    if (arrows && !arrows._holds) hold(arrows, 'opacity', arrows.classList.contains('away') ? '0' : '1');
    // A render may have written the tags' and the cut button's places.
    for (const tag of tagBox.current ? tagBox.current.children : []) { tag._at = null; tag._on = undefined; }
    if (cutRef.current) cutRef.current._at = null;
    paint(false);
  });

  if (!ready) return html`<div class="map-canvas" ref=${box}></div>`;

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
  // What a pointer event is on. Share arrows unseen while a zoom settles take no click: it
  // goes to what lies under them (a style that turned their hit testing off would restyle
  // every arrow as the zoom starts and again as it settles).
  const hitOf = (e) => {
    let el = e.target;
    if (el && el.closest && el.closest('.map-arrows.away')) {
      el = document.elementsFromPoint(e.clientX, e.clientY).find((x) => !x.closest('.map-arrows'));
    }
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
    firstFit.current = null;
    if (e.button !== 0) return;
    const s = local(e);
    drag.current = { hit: hitOf(e), start: s, last: s, moved: false, view: live.current, pointer: e.pointerId, targets: [] };
    // Captured on the drawing itself, whose handlers must keep receiving the moves and the release.
    if (e.currentTarget.setPointerCapture) e.currentTarget.setPointerCapture(e.pointerId);
  };
  const onMove = (e) => {
    const d = drag.current;
    if (!d) return;
    const s = local(e);
    if (!d.moved && Math.hypot(s.x - d.start.x, s.y - d.start.y) <= CLICK_PX) return;
    d.moved = true;
    const view = live.current;
    const p = toWorld(view, s.x, s.y);
    const dx = (s.x - d.last.x) / view.k, dy = (s.y - d.last.y) / view.k;
    d.last = s;
    const { hit } = d;
    if (hit.kind === 'ground' || hit.kind === 'share') {
      moveView({ ...view, x: d.view.x + s.x - d.start.x, y: d.view.y + s.y - d.start.y });
      return;
    }
    if (hit.kind === 'project') {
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
    const p = toWorld(live.current, s.x, s.y);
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
    const over = inside && !dock ? targetAt(cellsNow(), toWorld(live.current, ev.x - r.left, ev.y - r.top), m.project_id) : null;
    if (ev.phase === 'move') {
      touched.current = Date.now();
      firstFit.current = null;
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
      setZoomedGroup(hit.id);
      animateTo(fitCells(f.members.map(cellAt), [f.members]), 520);
    } else set({ openChat: null });
  };
  const showAll = () => { setZoomedGroup(null); animateTo(fitted(), 520); };

  // On the whole canvas: a wheel over a group tag or the cut button, which stand over the
  // drawing, zooms as it does over the drawing.
  const onWheel = (e) => {
    e.preventDefault();
    const s = local(e);
    moveView(zoomAt(live.current, wheelFactor(e.deltaY, e.ctrlKey), s.x, s.y));
  };
  const onDouble = (e) => {
    if (hitOf(e).kind !== 'ground') return;
    saveOffsets({});
    saveChatOffsets({});
    setZoomedGroup(null);
    const fresh = layoutMap(data).cells;
    animateTo(fitCells(fresh, multi.map((f) => f.members), covers(), placeProjectLabels(fresh).placed));
  };
  const onKey = (e) => {
    if (e.key !== 'Escape') return;
    if (drag.current) { drag.current = null; release(); setHint(''); return; }
    if (state.openChat) set({ openChat: null });
    else if (zoomedGroup !== null) showAll();
  };
  const zoomButton = (f) => { const s = size(); moveView(zoomAt(live.current, f, s.w / 2, s.h / 2)); };

  return html`
    <div class="map-canvas" ref=${box} tabindex="0" onKeyDown=${onKey} onWheel=${onWheel}>
      <div class="map-svg" data-map="1" role="application" aria-label=${t('map.title')}
        onPointerDown=${onDown} onPointerMove=${onMove} onPointerUp=${onUp} onDblClick=${onDouble}>
        <div class="map-stage" ref=${stageRef} style=${'transform:' + stageTransform(live.current)}>
          ${drawing}
        </div>
      </div>
      <div class="map-tags" ref=${tagBox} style=${'transform:' + overlayTransform(live.current, tagK())}>${multi.map((f) => {
        const name = nameOf(f.members);
        return html`<${FrameTag} key=${'tag' + f.members[0]} members=${f.members} at=${tagPlace(frameNow(f, following()), tagK())} name=${name}
          onRename=${(text) => {
            const next = renameText(text, name);
            if (next) act((call) => call('rename_group', { project: f.members[0], name: next }));
          }} />`;
      })}
      ${cutShare ? html`<button type="button" class="map-cut" data-cut=${cutShare.sh.chat + '>' + cutShare.sh.to} ref=${cutRef}
        style=${'transform:' + screenAt(...cutPlace(cutShare, tagK()))}
        aria-label=${t(cutShare.sh.ideas === 1 ? 'map.cut.shareOne' : 'map.cut.share', { n: cutShare.sh.ideas })}
        onClick=${() => {
          const shares = cutShare.sh.memories.map((m) => ({ memory_id: m, project_id: cutShare.sh.to }));
          setCut(null);
          act((call) => call('unshare', { shares }), {
            ok: t('map.unshared'),
            undo: (call) => call('share_ideas', { ids: cutShare.sh.memories, targets: [cutShare.sh.to] }),
          });
        }}>✂</button>` : null}</div>
      <div class="map-zoom" role="group" aria-label=${t('map.fit')} data-map-cover="1">
        <button type="button" aria-label="+" onClick=${() => zoomButton(BUTTON_ZOOM)}>+</button>
        <button type="button" aria-label="−" onClick=${() => zoomButton(1 / BUTTON_ZOOM)}>−</button>
        <button type="button" data-fit="1" onClick=${() => { setZoomedGroup(null); animateTo(fitted()); }}>${t('map.fit')}</button>
      </div>
      ${zoomedGroup !== null ? html`<button type="button" class="map-show-all" data-show-all="1" title=${t('map.showAllHint')}
        onClick=${showAll}>${t('map.showAll')}</button>` : null}
      ${ghost ? html`<div class="drag-ghost" style=${`left:${ghost.x}px;top:${ghost.y}px`} aria-hidden="true">${ghost.name}</div>` : null}
      <p class="map-hint" role="status" data-hint="1" data-map-cover="1">${hint || html`<span>${t('map.tidy.key')}</span> ${t('map.tidy.rest')}`}</p>
    </div>`;
}
