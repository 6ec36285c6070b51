// The small Markdown subset of idea bodies: "- " or "* " list items, "#" to "####"
// headings, **bold** and `code`. Everything is built as elements whose children are
// plain strings, so the text of an idea can never become markup: a "<script>" in a body
// is shown as the characters it is.
//
// A body comes from outside and may be a megabyte of anything, so every step is one pass
// over the text: the line marks are matched at the line's start only, and the inline marks
// by one scan of the line (a pattern anchored at the line's end, such as trailing spaces,
// is tried from every space of a long run and takes minutes on a line of spaces).
import { h } from 'preact';
import { cutText } from '../cut.js';

const HEADING = /^(#{1,4})\s+/;
const ITEM = /^[-*]\s+/;
// Marks do not reach over a line's end.
const MARKS = /\*\*([^*\n]+?)\*\*|`([^`\n]+?)`/g;

// Each marked part (a list item, a heading, a bold or code span) is an element of its own,
// and a body of a megabyte may be made of them: past this many, the rest of the body shows
// as plain text, its marks as written, instead of taking the page seconds to build.
const MARKED_MAX = 5000;

// A large body is laid out in parts of about this many characters that the browser lays
// out only near the view; a smaller one is one part, as it always was.
const PART = 4000;
const PARTED = 4 * PART;
const LINE_PX = 20;
const LINE_CHARS = 100;

// Appends the line's texts and marked parts to `out`, at most `room.left` parts.
function inlineInto(line, out, room = { left: Infinity }) {
  let at = 0;
  MARKS.lastIndex = 0;
  const marked = line.includes('*') || line.includes('`');
  for (let m; marked && room.left > 0 && (m = MARKS.exec(line)); room.left--) {
    if (m.index > at) out.push(line.slice(at, m.index));
    out.push(m[1] != null ? h('strong', { key: out.length }, m[1]) : h('code', { key: out.length }, m[2]));
    at = MARKS.lastIndex;
  }
  if (at < line.length) out.push(line.slice(at));
  return out;
}

// **bold** and `code` inside one line; an unclosed marker stays as text.
export function inline(text) {
  return inlineInto(String(text), []);
}

// The blocks of `text`, in parts when it is large. With `limit`, only the start that a
// clamped view can show: up to `limit` characters of shown lines (blank lines are free,
// so that a run of them cannot empty the view), at most `limit / 100` of them.
function blocksOf(text, limit) {
  const parted = !limit && text.length > PARTED;
  const parts = [];
  let blocks = [];
  let list = null;
  let para = null;
  let size = 0;       // characters of the current part
  let lines = 0;      // its lines as laid out, roughly, for its height before it is laid out
  let joined = false; // whether the part goes on with the previous part's paragraph or list
  let shown = 0;
  let shownLines = 0;
  const room = { left: MARKED_MAX };
  const flush = () => {
    if (list) { blocks.push(h('ul', { key: blocks.length }, list)); list = null; }
    // The paragraph's lines as one text, so that a paragraph of plain lines is one text
    // node however many lines it has (the paragraph's style keeps its line breaks).
    if (para) { blocks.push(h('p', { key: blocks.length }, inlineInto(para.join('\n'), [], room))); para = null; }
  };
  const endPart = (mid) => {
    flush();
    if (blocks.length) {
      parts.push(h('div', {
        key: parts.length, class: 'md-part' + (joined ? ' md-from' : '') + (mid ? ' md-to' : ''),
        style: { containIntrinsicSize: `auto ${Math.max(1, lines) * LINE_PX}px` },
      }, blocks));
    }
    blocks = [];
    size = 0;
    lines = 0;
    joined = mid;
  };
  let full = false;   // the part is full: it ends before the next line
  let from = 0;
  while (from <= text.length) {
    let to = text.indexOf('\n', from);
    if (to < 0) to = text.length;
    let line = text.slice(from, to).trimEnd();
    from = to + 1;
    if (!line) {
      if (full) { endPart(false); full = false; }
      flush();
      continue;
    }
    if (limit) {
      if (shown >= limit || shownLines >= limit / 100) break;
      line = cutText(line, limit - shown);
      shown += line.length;
      shownLines++;
    }
    const first = line[0];
    const item = (first === '-' || first === '*') && room.left > 0 && ITEM.exec(line);
    const head = first === '#' && room.left > 0 && HEADING.exec(line);
    if (full) {
      endPart(!!(item ? list : !head && para));
      full = false;
    }
    let m;
    if ((m = item)) {
      if (para) flush();
      list = list || [];
      room.left--;
      list.push(h('li', { key: list.length }, inlineInto(line.slice(m[0].length), [], room)));
    } else if ((m = head)) {
      flush();
      room.left--;
      blocks.push(h('h' + (m[1].length + 2), { key: blocks.length, class: 'md-h' }, inlineInto(line.slice(m[0].length), [], room)));
    } else {
      if (list) flush();
      para = para || [];
      para.push(line);
    }
    if (parted) {
      size += line.length;
      lines += 1 + Math.floor(line.length / LINE_CHARS);
      full = size >= PART;
    }
  }
  if (!parted) {
    flush();
    return blocks;
  }
  endPart(false);
  return parts;
}

export function Markdown({ text, class: cls, limit = 0 }) {
  return h('div', { class: 'md' + (cls ? ' ' + cls : '') }, blocksOf(String(text || ''), limit));
}

// A body is clamped when it is long or has more than three lines that say something. The
// lines are looked at only until the fourth: a row asks each time it is drawn.
export function needsClamp(text) {
  const s = String(text || '');
  if (s.length > 220) return true;
  let lines = 0;
  for (let from = 0; from <= s.length;) {
    let to = s.indexOf('\n', from);
    if (to < 0) to = s.length;
    if (s.slice(from, to).trim() && ++lines > 3) return true;
    from = to + 1;
  }
  return false;
}
