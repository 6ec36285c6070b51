// The map's and the table's operations against a recorded command log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join, undoJoin, joinRefusal, leave, renameText, moveTo, undoMove, copyTo, undoCopy, shareToast, groupName } from '../../app/web/src/map/ops.js';

function recorder(answers = {}) {
  const log = [];
  const call = async (name, args) => {
    log.push([name, args]);
    const a = answers[name];
    return typeof a === 'function' ? a(args) : a ?? null;
  };
  return { log, call };
}

const t = (key, vars) => key + (vars ? JSON.stringify(vars) : '');

test('move with two same-named sources discards only the one that was copied', async () => {
  const sources = [
    { id: 'm1', name: 'Use WAL', status: 'reviewed' },
    { id: 'm2', name: ' use wal ', status: 'new' },
    { id: 'm3', name: 'Other', status: 'pinned' },
  ];
  // copy_ideas copies only the first of two same-named ideas.
  const { log, call } = recorder({ copy_ideas: [{ id: 'c1', name: 'Use WAL' }, { id: 'c3', name: 'Other' }] });
  const done = await moveTo(call, sources, 9);
  assert.deepEqual(log, [
    ['copy_ideas', { ids: ['m1', 'm2', 'm3'], project: 9 }],
    ['archive', { id: 'm1' }],
    ['archive', { id: 'm3' }],
  ]);
  log.length = 0;
  await undoMove(call, done);
  assert.deepEqual(log, [
    ['restore', { id: 'm1' }],
    ['set_pinned', { id: 'm3', pinned: true }],
    ['archive', { id: 'c1' }], ['delete_idea', { id: 'c1' }],
    ['archive', { id: 'c3' }], ['delete_idea', { id: 'c3' }],
  ]);
});

test('copy answers the copies and its undo discards then deletes each', async () => {
  const { log, call } = recorder({ copy_ideas: [{ id: 'c1', name: 'x' }] });
  const copies = await copyTo(call, [{ id: 'm1', name: 'x' }], 4);
  await undoCopy(call, copies);
  assert.deepEqual(log.map((e) => e[0]), ['copy_ideas', 'archive', 'delete_idea']);
});

test('join leaves a group of several first and undo restores every pair', async () => {
  const { log, call } = recorder({ leave_group: { removed: [[1, 2]], added: [[2, 3]] } });
  const done = await join(call, [[1, 2, 3], [4]], 1, 4);
  assert.deepEqual(log, [['leave_group', { id: 1 }], ['link_projects', { a: 1, b: 4 }]]);
  log.length = 0;
  await undoJoin(call, done);
  assert.deepEqual(log, [
    ['unlink_projects', { a: 1, b: 4 }], ['unlink_projects', { a: 2, b: 3 }], ['link_projects', { a: 1, b: 2 }],
  ]);
  // A project alone does not leave anything.
  const solo = recorder();
  await join(solo.call, [[1], [4]], 1, 4);
  assert.deepEqual(solo.log, [['link_projects', { a: 1, b: 4 }]]);
  const left = recorder({ leave_group: { removed: [{ a: 1, b: 2 }], added: [] } });
  const l = await leave(left.call, 1);
  assert.deepEqual(l.removed, [{ a: 1, b: 2 }]);
});

test('joins are refused for the same or a private project and when already grouped', () => {
  const byId = new Map([[1, { id: 1 }], [2, { id: 2 }], [3, { id: 3, private: true }]]);
  const groups = [[1, 2], [3]];
  const cases = [[1, 1, 'map.cannotLink'], [1, 3, 'map.cannotLink'], [3, 1, 'map.cannotLink'], [1, 2, 'map.alreadyLinked']];
  for (const [a, b, want] of cases) assert.equal(joinRefusal(byId, groups, a, b), want);
  assert.equal(joinRefusal(byId, [[1], [2], [3]], 1, 2), null);
});

test('a group rename is sent only when the trimmed text differs, cut to 60 characters', () => {
  assert.equal(renameText('  Team  ', 'Team'), null);
  assert.equal(renameText('   ', 'Team'), null);
  assert.equal(renameText(' Core ', 'Team'), 'Core');
  assert.equal(renameText('x'.repeat(80), 'Team').length, 60);
  assert.equal(groupName([{ number: 2, projects: [5, 6], name: 'Web' }], [6], t), 'Web');
  assert.equal(groupName([{ number: 2, projects: [5, 6] }], [6], t), 'map.group.default{"n":2}');
  assert.equal(groupName([], [6], t), 'map.group.default{"n":1}');
});

test('the share toast tells already, one named idea, one idea or many', () => {
  assert.equal(shareToast(t, [], ['A']), 'share.already');
  assert.equal(shareToast(t, [{ memory_id: 'a' }], ['A'], { name: 'N' }), 'share.done{"name":"N"}');
  assert.equal(shareToast(t, [{ memory_id: 'a' }, { memory_id: 'a' }], ['A', 'B']), 'share.doneOne');
  assert.equal(shareToast(t, [{ memory_id: 'a' }, { memory_id: 'b' }], ['A', 'B']), 'share.doneMany{"n":2,"names":"A, B"}');
});
