// The small Markdown subset of idea bodies: "- " or "* " list items, "#" to "####"
// headings, **bold** and `code`. Everything is built as elements whose children are
// plain strings, so the text of an idea can never become markup: a "<script>" in a body
// is shown as the characters it is.
import { h } from 'preact';

const HEADING = /^(#{1,4})\s+(.*)$/;
const ITEM = /^[-*]\s+(.*)$/;

// **bold** and `code` inside one line; an unclosed marker stays as text.
export function inline(text) {
  const out = [];
  let rest = String(text);
  let key = 0;
  while (rest.length) {
    const m = rest.match(/\*\*([^*]+?)\*\*|`([^`]+?)`/);
    if (!m) { out.push(rest); break; }
    if (m.index > 0) out.push(rest.slice(0, m.index));
    out.push(m[1] != null ? h('strong', { key: key++ }, m[1]) : h('code', { key: key++ }, m[2]));
    rest = rest.slice(m.index + m[0].length);
  }
  return out;
}

export function Markdown({ text, class: cls }) {
  const blocks = [];
  let list = null;
  let para = null;
  const flush = () => {
    if (list) { blocks.push(h('ul', { key: blocks.length }, list)); list = null; }
    if (para) { blocks.push(h('p', { key: blocks.length }, para)); para = null; }
  };
  for (const raw of String(text || '').split('\n')) {
    const line = raw.replace(/\s+$/, '');
    let m;
    if ((m = line.match(ITEM))) {
      if (para) flush();
      list = list || [];
      list.push(h('li', { key: list.length }, inline(m[1])));
    } else if ((m = line.match(HEADING))) {
      flush();
      blocks.push(h('h' + (m[1].length + 2), { key: blocks.length, class: 'md-h' }, inline(m[2])));
    } else if (!line.trim()) {
      flush();
    } else {
      if (list) flush();
      if (para) para.push(h('br', { key: 'br' + para.length }));
      para = para || [];
      para.push(...inline(line));
    }
  }
  flush();
  return h('div', { class: 'md' + (cls ? ' ' + cls : '') }, blocks);
}

// A body is clamped when it is long or has many lines.
export function needsClamp(text) {
  const s = String(text || '');
  return s.length > 220 || s.split('\n').filter((l) => l.trim()).length > 3;
}
