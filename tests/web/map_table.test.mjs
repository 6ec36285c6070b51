// The table's rows and groups, in Node without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { tableRows } from '../../app/web/src/screens/table.js';

const idea = (id, project, chat = null) => ({ id, name: id, scope: 'project', status: 'reviewed', project_id: project, project_name: 'p' + project, origin_session: chat });
const view = (links) => ({
  projects: [1, 2, 3, 4, 5].map((id) => ({ id, name: 'p' + id })),
  chats: [
    { id: 'old', project_id: 4, title: 'old', last_active_at: '2024-01-01T00:00:00Z' },
    { id: 'new', project_id: 4, title: 'new', last_active_at: '2024-05-01T00:00:00Z' },
  ],
  links, shares: [], groups: [],
});
// The ideas' order: projects 2, 4, 3, 1, 5, then one without a project.
const ideas = [idea('a', 2), idea('b', 4, 'old'), idea('c', 3), idea('d', 1), idea('e', 4, 'new'), idea('f', 5), idea('g', null)];

test('the projects of one linked group come together, after the first of them', () => {
  const cases = [
    { links: [], order: ['p:2', 'p:4', 'p:3', 'p:1', 'p:5', 'p:-'] },
    // 1, 4 and 5 connected (through 4): 1 and 5 follow 4, in their own order.
    { links: [{ a: 1, b: 4 }, { a: 4, b: 5 }], order: ['p:2', 'p:4', 'p:1', 'p:5', 'p:3', 'p:-'] },
    // Two groups: {2, 5} and {1, 3}.
    { links: [{ a: 2, b: 5 }, { a: 1, b: 3 }], order: ['p:2', 'p:5', 'p:4', 'p:3', 'p:1', 'p:-'] },
    // A link to a project that is not shown changes nothing.
    { links: [{ a: 1, b: 99 }], order: ['p:2', 'p:4', 'p:3', 'p:1', 'p:5', 'p:-'] },
  ];
  for (const c of cases) {
    assert.deepEqual(tableRows(ideas, view(c.links), 'project').map((g) => g.key), c.order, JSON.stringify(c.links));
  }
});

test('grouping by chat or state keeps the order of the first ideas; a project goes by chat activity, newest first', () => {
  const linked = view([{ a: 2, b: 5 }]);
  assert.deepEqual(tableRows(ideas, linked, 'chat').map((g) => g.key), ['c:-', 'c:old', 'c:new']);
  assert.deepEqual(tableRows(ideas, linked, 'state').map((g) => g.key), ['s:accepted']);
  const p4 = tableRows(ideas, linked, 'project').find((g) => g.key === 'p:4');
  assert.deepEqual(p4.rows.map((r) => r.m.id), ['e', 'b']);
});
