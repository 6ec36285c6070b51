// Where the map's labels go, and which neurons pulse: plain functions of the layout and the
// data, so they are checked in Node. Label places are offsets from their cell or neuron,
// worked out once per layout; the labels then float with their bodies.

import { cutText } from '../cut.js';

export const CHAT_TITLES_MAX = 300;
export const PULSES_MAX = 24;
const NAME_EM = 8;          // map units per character of a project name (14 px bold)
const TITLE_EM = 6.2;       // per character of a chat title (11 px)
const LABEL_H = 34;         // a project label: the name and the line of counts under it
// How far a label placed above its cell reaches over the circle's top.
export const LABEL_ABOVE = 8 + LABEL_H;
const TITLE_H = 13;

export function chatTitle(s) {
  const text = String(s || '');
  return text.length > 34 ? text.slice(0, 33) + '…' : text;
}

// A project's name as its label shows it: a long one is cut too, so that a name of
// thousands of letters neither draws a label across the map nor makes the fit zoom out
// until every cell is a dot.
const NAME_MAX = 40;
export function projectLabel(s) {
  const text = String(s || '');
  return text.length <= NAME_MAX ? text : cutText(text, NAME_MAX - 1) + '…';
}

const hits = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;

// Boxes already taken, bucketed on a coarse grid so each test looks at its neighbours only.
function board(size = 160) {
  const cells = new Map();
  const keys = (b) => {
    const out = [];
    for (let gx = Math.floor(b.x / size); gx <= Math.floor((b.x + b.w) / size); gx++) {
      for (let gy = Math.floor(b.y / size); gy <= Math.floor((b.y + b.h) / size); gy++) out.push(gx + ',' + gy);
    }
    return out;
  };
  return {
    free(b) { return keys(b).every((k) => !(cells.get(k) || []).some((o) => hits(o, b))); },
    take(b) { for (const k of keys(b)) { if (!cells.has(k)) cells.set(k, []); cells.get(k).push(b); } },
  };
}

// Project labels by weight (accepted + proposed, heaviest first, then id): above the cell,
// else below it, else shifted half a label left or right above it, else hidden.
// Answers id -> { dx, dy } (the label's centre above its text baseline), hidden ones absent.
export function placeProjectLabels(cells) {
  const taken = board();
  const out = new Map();
  const weight = (c) => (c.project.accepted || 0) + (c.project.proposed || 0);
  const order = [...cells].sort((a, b) => weight(b) - weight(a) || a.id - b.id);
  for (const c of order) {
    const w = Math.max(70, NAME_EM * projectLabel(c.project.name).length);
    const above = -c.r - LABEL_ABOVE + 14;
    const below = c.r + 22;
    const tries = [{ dx: 0, dy: above }, { dx: 0, dy: below }, { dx: -w / 2, dy: above }, { dx: w / 2, dy: above }];
    for (const at of tries) {
      const box = { x: c.x + at.dx - w / 2, y: c.y + at.dy - 14, w, h: LABEL_H };
      if (!taken.free(box)) continue;
      taken.take(box);
      out.set(c.id, at);
      break;
    }
  }
  return { placed: out, board: taken };
}

// Chat titles for at most 300 chats: the selected and hovered first, then by proposed and
// accepted ideas; right of the neuron if free, else left, else hidden.
// Answers chat id -> 'right' | 'left'.
export function placeChatTitles(chats, { selected = null, hovered = null, taken = board() } = {}) {
  const rank = (c) => (c.id === selected ? 2 : 0) + (c.id === hovered ? 1 : 0);
  const order = [...chats].sort((a, b) => rank(b) - rank(a)
    || (b.chat.proposed || 0) - (a.chat.proposed || 0) || (b.chat.ideas || 0) - (a.chat.ideas || 0));
  const out = new Map();
  for (const c of order.slice(0, CHAT_TITLES_MAX)) {
    const w = TITLE_EM * chatTitle(c.chat.title).length;
    const right = { x: c.x + c.r + 4, y: c.y - TITLE_H / 2, w, h: TITLE_H };
    const left = { x: c.x - c.r - 4 - w, y: c.y - TITLE_H / 2, w, h: TITLE_H };
    if (taken.free(right)) { taken.take(right); out.set(c.id, 'right'); } else if (taken.free(left)) { taken.take(left); out.set(c.id, 'left'); }
  }
  return out;
}

// The chats whose accepted or global ideas grew since the previous answer, at most 24;
// nothing on the first answer. `global` says whether any chat's global ideas grew.
export function grownChats(previous, chats) {
  if (!previous) return { ids: [], global: false };
  const ids = [];
  let global = false;
  for (const c of chats) {
    const was = previous.get(c.id) || { ideas: 0, global_ideas: 0 };
    const more = c.global_ideas > was.global_ideas;
    if (more) global = true;
    if ((c.ideas > was.ideas || more) && ids.length < PULSES_MAX) ids.push(c.id);
  }
  return { ids, global };
}

export function chatCounts(chats) {
  return new Map(chats.map((c) => [c.id, { ideas: c.ideas, global_ideas: c.global_ideas }]));
}
