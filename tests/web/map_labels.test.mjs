// Where the map's labels go and which neurons pulse, in Node without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  placeProjectLabels, placeChatTitles, grownChats, chatCounts, chatTitle, projectLabel, CHAT_TITLES_MAX, PULSES_MAX,
} from '../../app/web/src/map/labels.js';
import { labelWidth } from '../../app/web/src/map/layout.js';

const cell = (id, x, y, accepted, proposed = 0, name = 'project ' + id) => ({ id, x, y, r: 50, project: { name, accepted, proposed } });
const neuron = (id, x, y, { ideas = 1, proposed = 0, title = 'chat ' + id } = {}) => ({ id, x, y, r: 6, chat: { ideas, proposed, title } });
const sideOf = (at, r = 50) => (at == null ? 'hidden' : at.dy > 0 ? 'below' : at.dx < 0 ? 'above-left' : at.dx > 0 ? 'above-right' : 'above');

test('HeavierProjectLabelsTakeTheirPlaceFirstLighterOnesMoveOrHide', () => {
  // Four cells on one spot: every label wants the same room.
  const cells = [cell(1, 0, 0, 0), cell(2, 0, 0, 3, 4), cell(3, 0, 0, 1), cell(4, 0, 0, 1), cell(5, 0, 0, 0)];
  const { placed } = placeProjectLabels(cells);
  assert.deepEqual(Object.fromEntries(cells.map((c) => [c.id, sideOf(placed.get(c.id))])),
    { 2: 'above', 3: 'below', 4: 'hidden', 1: 'hidden', 5: 'hidden' });
  // Apart, every label sits above its cell; the answer does not depend on the input order.
  const apart = [cell(1, 0, 0, 0), cell(2, 1000, 0, 5), cell(3, 0, 1000, 2)];
  const a = placeProjectLabels(apart).placed, b = placeProjectLabels([...apart].reverse()).placed;
  for (const c of apart) {
    assert.equal(sideOf(a.get(c.id)), 'above');
    assert.deepEqual(a.get(c.id), b.get(c.id));
  }
});

test('ChatTitlesGoRightThenLeftThenHideSelectedAndHoveredFirst', () => {
  const row = [neuron('a', 0, 0, { ideas: 9 }), neuron('b', 60, 0, { ideas: 5 }), neuron('c', 30, 0, { ideas: 1 })];
  const sides = placeChatTitles(row);
  // c sits between a and b: either side of its title would cover a's or b's.
  assert.deepEqual(Object.fromEntries(sides), { a: 'right', b: 'right' });
  // Selected, c goes first; a moves its title to the left and b finds no room.
  assert.deepEqual(Object.fromEntries(placeChatTitles(row, { selected: 'c' })), { c: 'right', a: 'left' });
  const hovered = placeChatTitles(row, { hovered: 'c' });
  assert.equal(hovered.get('c'), 'right');
  // Proposed ideas rank before accepted ones.
  const ranked = placeChatTitles([neuron('x', 0, 0, { ideas: 9 }), neuron('y', 10, 0, { ideas: 0, proposed: 1 })]);
  assert.equal(ranked.get('y'), 'right');
  assert.equal(ranked.get('x'), 'left');
});

test('AtMostThreeHundredChatTitlesAndLongTitlesAreCut', () => {
  const many = Array.from({ length: CHAT_TITLES_MAX + 50 }, (_, i) => neuron('c' + i, (i % 20) * 400, Math.floor(i / 20) * 100));
  assert.equal(placeChatTitles(many).size, CHAT_TITLES_MAX);
  for (const [text, shown] of [['x'.repeat(34), 'x'.repeat(34)], ['x'.repeat(35), 'x'.repeat(33) + '…'], ['', '']]) {
    assert.equal(chatTitle(text), shown);
  }
});

test('NeuronsPulseWhenAcceptedOrGlobalIdeasGrewSinceThePreviousAnswer', () => {
  const chats = (rows) => rows.map(([id, ideas, global_ideas]) => ({ id, ideas, global_ideas }));
  const before = chats([['a', 1, 0], ['b', 2, 1], ['c', 3, 0]]);
  assert.deepEqual(grownChats(null, before), { ids: [], global: false });
  const cases = [
    { name: 'nothing changed', now: [['a', 1, 0], ['b', 2, 1], ['c', 3, 0]], want: { ids: [], global: false } },
    { name: 'accepted grew', now: [['a', 2, 0], ['b', 2, 1], ['c', 3, 0]], want: { ids: ['a'], global: false } },
    { name: 'global grew', now: [['a', 1, 0], ['b', 2, 2], ['c', 3, 0]], want: { ids: ['b'], global: true } },
    { name: 'fewer ideas', now: [['a', 0, 0], ['b', 1, 0], ['c', 3, 0]], want: { ids: [], global: false } },
    { name: 'a new chat', now: [['a', 1, 0], ['d', 1, 0]], want: { ids: ['d'], global: false } },
  ];
  for (const c of cases) assert.deepEqual(grownChats(chatCounts(before), chats(c.now)), c.want, c.name);
  const lots = Array.from({ length: PULSES_MAX + 10 }, (_, i) => ({ id: 'n' + i, ideas: 1, global_ideas: 0 }));
  assert.equal(grownChats(new Map(), lots).ids.length, PULSES_MAX);
});

// A project's name of thousands of letters is cut on its label like a chat's title: its
// label takes a label's room, so the labels of cells beside it still find theirs, and a
// cell is packed by that room, not by the name's length.
test('ALongProjectNameIsCutAndTakesOnlyALabelsRoom', () => {
  const long = 'P'.repeat(10000);
  const label = projectLabel(long);
  assert.ok(label.length < 60 && label.endsWith('…'), label);
  assert.equal(projectLabel('shop'), 'shop');
  for (let pad = 30; pad < 42; pad++) {
    assert.ok(!/[\ud800-\udbff]…$/.test(projectLabel('x'.repeat(pad) + '😀'.repeat(10))), 'a character cut in half after ' + pad);
  }
  const cells = [cell(1, 0, 0, 5, 0, long), cell(2, 600, 0, 1), cell(3, -600, 0, 1)];
  const { placed } = placeProjectLabels(cells);
  assert.deepEqual([1, 2, 3].map((id) => sideOf(placed.get(id))), ['above', 'above', 'above']);
  assert.ok(labelWidth(long) < 1000, `a cell ${Math.round(labelWidth(long))} units wide`);
});
