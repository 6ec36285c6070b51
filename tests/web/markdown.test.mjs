// The idea body's Markdown subset in Node, without a browser: what it makes of ordinary
// text, and that a body of any shape (a megabyte of one character, of marks, of lines)
// is drawn in one pass and with all its text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Markdown, needsClamp } from '../../app/web/src/ui/markdown.js';

// A virtual node as a short string: elements as <tag>…</tag>, the parts of a large body
// left out (they only hold blocks), texts as they are, a line break as a newline.
function shape(v) {
  if (v == null || v === false) return '';
  if (typeof v === 'string' || typeof v === 'number') return String(v);
  if (Array.isArray(v)) return v.map(shape).join('');
  if (v.type === 'br') return '\n';
  const inner = shape(v.props.children);
  const cls = String(v.props.class || '');
  if (cls === 'md' || cls.startsWith('md-part')) return inner;
  return `<${v.type}>${inner}</${v.type}>`;
}

// The characters a body shows, in order, without its elements and line breaks.
function shownText(v) {
  return shape(v).replace(/<[^>]*>/g, '').replace(/\n/g, '');
}

function elements(v, count = new Map()) {
  if (v == null || typeof v !== 'object') return count;
  if (Array.isArray(v)) { for (const c of v) elements(c, count); return count; }
  count.set(v.type, (count.get(v.type) || 0) + 1);
  elements(v.props.children, count);
  return count;
}

const md = (text, limit) => Markdown({ text, limit });

test('OrdinaryBodiesKeepTheirLook', () => {
  const cases = [
    ['Plain line', '<p>Plain line</p>'],
    ['Two\nlines', '<p>Two\nlines</p>'],
    ['One\n\nTwo', '<p>One</p><p>Two</p>'],
    ['- a\n* b\ntext', '<ul><li>a</li><li>b</li></ul><p>text</p>'],
    ['# One\n#### Four\n##### Five', '<h3>One</h3><h6>Four</h6><p>##### Five</p>'],
    ['Use **bold** and `code`, **unclosed and `open', '<p>Use <strong>bold</strong> and <code>code</code>, **unclosed and `open</p>'],
    ['**a\nb** c', '<p>**a\nb** c</p>'],
    ['line   \r\n- item  \t\n  - indented\n-no', '<p>line</p><ul><li>item</li></ul><p>  - indented\n-no</p>'],
    ['<script>alert(1)</script> [x](javascript:alert(1))', '<p><script>alert(1)</script> [x](javascript:alert(1))</p>'],
  ];
  for (const [text, want] of cases) assert.equal(shape(md(text)), want, JSON.stringify(text));
});

// Each body is made to hit one way a parser of this kind goes wrong: a pattern tried from
// every character of a long run (minutes for a line of spaces), an element per mark put
// into an argument list (the call stack overflows), a tree as deep as the text.
test('AnyBodyOfAMegabyteIsDrawnInOnePassWithAllItsText', () => {
  const MB = 1 << 20;
  const fill = (unit) => unit.repeat(Math.ceil(MB / unit.length));
  const bodies = {
    spacesThenWord: 'a' + ' '.repeat(MB) + 'x',
    tabsAndSpaces: ' \t'.repeat(MB / 2) + 'x',
    itemOfSpaces: '- ' + ' '.repeat(MB) + 'x\ry',
    headingOfSpaces: '# ' + ' '.repeat(MB) + 'x\u2028y',
    indentedLines: Array.from({ length: 1400 }, (_, i) => ' '.repeat(i) + '- x').join('\n'),
    codeSpans: fill('`a`b'),
    boldSpans: fill('**a**b'),
    openBold: fill('**a'),
    stars: fill('*'),
    ticks: fill('`'),
    items: fill('- item\n'),
    lines: fill('a\n'),
    newlines: fill('\n'),
    quotes: fill('> '),
    brackets: fill('[]('),
    oneWord: fill('w'),
  };
  for (const [name, text] of Object.entries(bodies)) {
    const start = performance.now();
    const v = md(text);
    const took = performance.now() - start;
    // A fault check, not a speed figure: the faults take minutes or throw.
    assert.ok(took < 2000, `${name}: ${Math.round(took)} ms`);
    // Every character but the marks and spaces, in order (past a few thousand marks the
    // marks show too).
    const letters = (s) => s.replace(/[-*`#\s]/g, '');
    assert.ok(letters(shownText(v)) === letters(text), name + ': every character shown');
  }
});

// Past a few thousand marked parts the rest shows as written: a body of a megabyte of
// marks is a few thousand elements, not hundreds of thousands, and loses no text.
test('ABodyOfMarksAloneStopsMakingElementsAndKeepsItsText', () => {
  const text = '`a`b'.repeat(200000) + '\n' + '- item **x**\n'.repeat(20000);
  const v = md(text);
  const count = elements(v);
  const made = (count.get('code') || 0) + (count.get('li') || 0) + (count.get('strong') || 0);
  assert.ok(made >= 1000 && made <= 10000, `${made} marked elements`);
  const plain = shownText(v);
  assert.ok(plain.startsWith('abab'), plain.slice(0, 10));
  assert.ok(plain.endsWith('- item **x**'), plain.slice(-20));
  assert.equal((plain.match(/item/g) || []).length, 20000, 'every item still there');
});

// A clamped view draws only the start it can show; blank lines cost nothing, so a body
// cannot hide its text from the view behind a run of them.
test('AClampedBodyIsDrawnOnlyAsFarAsItsViewReaches', () => {
  const big = 'word '.repeat(200000);
  assert.ok(shownText(md(big, 8000)).length <= 8000);
  assert.ok(shownText(md('a\n'.repeat(500000), 8000)).length <= 100);
  assert.equal(shownText(md('\n'.repeat(100000) + 'Hidden text', 8000)), 'Hidden text');
  // Not cut inside a character of two code units.
  const cutAt = md('😀'.repeat(10), 5);
  assert.equal(shownText(cutAt), '😀😀');
  assert.equal(shownText(md('short body', 8000)), 'short body');
});

// A large body comes in parts that the page lays out only near the view; a paragraph or
// a list that goes on over a part's edge is marked so that it follows without a gap.
test('ALargeBodyComesInPartsThatJoinWhereAParagraphGoesOn', () => {
  const text = Array.from({ length: 4000 }, (_, i) => (i % 50 === 49 ? '' : 'line ' + i)).join('\n');
  const root = md(text);
  const parts = root.props.children;
  assert.ok(parts.length > 5, `${parts.length} parts`);
  for (const p of parts) assert.match(p.props.class, /^md-part/);
  for (let i = 1; i < parts.length; i++) {
    assert.equal(/md-to/.test(parts[i - 1].props.class), /md-from/.test(parts[i].props.class), 'part ' + i);
  }
  assert.equal(shownText(root), text.replace(/\n/g, ''));
  // A small body has no parts: its blocks are as they always were.
  assert.equal(md('one\n\ntwo').props.children.map((b) => b.type).join(), 'p,p');
});

test('ABodyIsClampedWhenLongOrOfMoreThanThreeLinesThatSaySomething', () => {
  const cases = [
    ['', false],
    ['one line', false],
    ['a\nb\nc', false],
    ['a\nb\nc\nd', true],
    ['a\n\n  \nb\n\t\nc\n', false],
    ['a\n \nb\nc\n\nd', true],
    ['x'.repeat(220), false],
    ['x'.repeat(221), true],
    ['\n'.repeat(200), false],
    ['a\n'.repeat(50) + 'x'.repeat(200000), true],
  ];
  for (const [body, clamped] of cases) assert.equal(needsClamp(body), clamped, JSON.stringify(body.slice(0, 40)));
  assert.equal(needsClamp(null), false);
});
