// The table view in Chromium against the test host: group-by kept across a reload, move of
// two same-named ideas keeping one source live, the row and project menus, projects
// grouped together coming next to each other, and rows that follow folding, selection and
// accepting though drawn rows are not redrawn otherwise.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { App, doneStore } from './harness.mjs';
import { q, project, chat, idea, ideas, until } from './seed.mjs';

const apps = [];
after(async () => { for (const a of apps) await a.stop(); });
const at = (m) => `2024-03-01T10:${String(m).padStart(2, '0')}:00Z`;

// An app on a store seeded by `seed` (onboarding done), showing the table.
async function tableApp(name, seed) {
  const app = await App.start(name, { seed: async (a) => { await doneStore(a).catch(() => {}); seed(a); } });
  apps.push(app);
  await app.page.emulateMedia({ reducedMotion: 'reduce' });
  await app.open();
  await app.page.getByRole('tab', { name: 'Table' }).click();
  return app;
}

test('TableKeepsGroupByMovesOneSourcePerCopyAndItsMenusCopyAndGroup', async () => {
  const app = await tableApp('table', (a) => {
    a.shop = project(a, 'shop');
    a.docs = project(a, 'docs');
    a.blog = project(a, 'blog');
    chat(a, 's1', a.shop, 'Shop chat');
    a.first = idea(a, { name: 'Use UTC', projectId: a.shop, chatId: 's1', status: 'reviewed', created: at(1) });
    a.second = idea(a, { name: ' use utc ', projectId: a.shop, chatId: 's1', status: 'reviewed', created: at(2) });
    a.other = idea(a, { name: 'Other idea', projectId: a.shop, chatId: 's1', status: 'reviewed', created: at(3) });
    // Blog's idea lies between shop's and docs' in time, so blog's group sits between theirs.
    idea(a, { name: 'Blog idea', projectId: a.blog, status: 'reviewed', created: at(20) });
    idea(a, { name: 'Docs idea', projectId: a.docs, status: 'reviewed', created: at(40) });
  });
  const page = app.page;
  const groupBy = page.getByRole('combobox', { name: 'Group by' });
  await groupBy.selectOption('chat');
  await page.reload();
  await page.locator('[data-view="table"] [data-idea]').first().waitFor();
  assert.equal(await page.getByRole('combobox', { name: 'Group by' }).inputValue(), 'chat');
  await page.getByRole('combobox', { name: 'Group by' }).selectOption('project');

  // Move both same-named ideas: one copy is made, so one source is discarded and one stays live.
  const row = (id) => page.locator(`tr[data-idea="${id}"]`);
  await row(app.first).getByRole('checkbox').check();
  await row(app.second).getByRole('checkbox').check();
  await page.getByRole('combobox', { name: 'Move to' }).selectOption({ label: 'docs' });
  await until(() => app.sql(`SELECT COUNT(*) FROM memories WHERE project_id = ${app.docs} AND lower(trim(name)) = 'use utc'`) === '1', 'the copy');
  await until(() => app.sql(`SELECT group_concat(status) FROM (SELECT status FROM memories WHERE id IN (${q(app.first)}, ${q(app.second)}) ORDER BY status)`) === 'archived,reviewed', 'one source discarded');

  // The row menu copies one idea; Undo takes the copy away again.
  const copies = () => app.sql(`SELECT COUNT(*) FROM memories WHERE project_id = ${app.docs} AND name = 'Other idea'`);
  await row(app.other).getByRole('button', { name: 'More actions: Other idea' }).click();
  const menu = page.getByRole('menu', { name: 'More actions: Other idea' });
  await menu.getByRole('menuitem', { name: /^Copy to/ }).click();
  await menu.getByRole('group', { name: 'Copy to' }).getByRole('menuitem', { name: 'docs' }).click();
  await until(() => copies() === '1', 'the row copy');
  await page.getByRole('status').filter({ hasText: '1 idea copied to docs' }).getByRole('button', { name: 'Undo' }).click();
  await until(() => copies() === '0', 'the copy undone');

  // The project menu groups shop with docs, whose groups then come next to each other.
  const order = () => page.locator('tr.group-row').evaluateAll((rows) => rows.map((r) => r.dataset.tableGroup));
  const apart = (keys) => Math.abs(keys.indexOf('p:' + app.shop) - keys.indexOf('p:' + app.docs));
  await until(async () => apart(await order()) === 2, 'blog between shop and docs before the link');
  await page.locator(`[data-project-menu="${app.shop}"] button`).first().click();
  const pm = page.getByRole('menu', { name: 'More actions: shop' });
  await pm.getByRole('menuitem', { name: /^Group with/ }).click();
  await pm.getByRole('group', { name: 'Group with' }).getByRole('menuitem', { name: 'docs' }).click();
  await until(() => app.sql('SELECT COUNT(*) FROM project_links') === '1', 'the link');
  await page.getByRole('status').filter({ hasText: 'shop and docs are grouped' }).waitFor();
  await until(async () => apart(await order()) === 1, 'shop and docs together');
  assert.deepEqual(app.errors, []);
});

test('TableFoldsAGroupAloneAndItsRowsFollowSelectionAndAccepting', async () => {
  const app = await tableApp('table-fold', (a) => {
    a.shop = project(a, 'shop');
    a.docs = project(a, 'docs');
    a.shopIdeas = ideas(a, [1, 2, 3].map((k) => ({ name: 'Shop idea ' + k, projectId: a.shop, status: 'reviewed', created: at(k) })));
    a.proposed = idea(a, { name: 'Docs proposal', projectId: a.docs, status: 'new', created: at(10) });
    a.docsIdea = idea(a, { name: 'Docs idea', projectId: a.docs, status: 'reviewed', created: at(11) });
  });
  const page = app.page;
  const row = (id) => page.locator(`tr[data-idea="${id}"]`);
  const group = (id) => page.locator(`tr[data-table-group="p:${id}"]`);
  const checked = (ids) => Promise.all(ids.map((id) => row(id).getByRole('checkbox').isChecked()));
  await row(app.docsIdea).waitFor();

  // Select all in shop's group checks its rows only; the count follows.
  await group(app.shop).getByRole('checkbox', { name: 'Select all' }).check();
  assert.deepEqual(await checked(app.shopIdeas), [true, true, true]);
  assert.deepEqual(await checked([app.proposed, app.docsIdea]), [false, false]);
  await page.getByText('3 selected').waitFor();

  // Folding shop hides its rows and leaves docs' drawn; the fold outlives a reload and
  // unfolding brings the rows back still selected.
  const fold = (id) => group(id).locator('[data-fold]');
  await fold(app.shop).click();
  assert.equal(await fold(app.shop).getAttribute('aria-expanded'), 'false');
  await until(async () => (await page.locator('tr[data-idea]').count()) === 2, 'shop folded');
  assert.equal(await row(app.docsIdea).count(), 1);
  await page.reload();
  await row(app.docsIdea).waitFor();
  assert.equal(await row(app.shopIdeas[0]).count(), 0);
  await group(app.shop).getByRole('checkbox', { name: 'Select all' }).check();
  await fold(app.shop).click();
  await row(app.shopIdeas[0]).waitFor();
  assert.deepEqual(await checked(app.shopIdeas), [true, true, true]);
  // A row unchecked alone leaves its group's other rows checked.
  await row(app.shopIdeas[1]).getByRole('checkbox').uncheck();
  assert.deepEqual(await checked(app.shopIdeas), [true, false, true]);
  await page.getByText('2 selected').waitFor();

  // Accepting a proposed row turns its state and drops its Accept button.
  await row(app.proposed).getByRole('button', { name: 'Accept' }).click();
  await until(async () => (await row(app.proposed).locator('[data-state]').getAttribute('data-state')) === 'accepted', 'the accepted state');
  assert.equal(await row(app.proposed).getByRole('button', { name: 'Accept' }).count(), 0);
  assert.equal(app.sql(`SELECT status FROM memories WHERE id = ${q(app.proposed)}`), 'reviewed');
  assert.deepEqual(app.errors, []);
});

// A long chat title takes at most two lines of its cell, with its menu button on its first
// line and its whole title (as the map names the chat) as a tooltip; a short one shows
// whole, without one. At the smallest window and a wide one.
test('ALongChatTitleTakesTwoLinesWithItsMenuOnTheFirstAndNamesItselfInFull', async () => {
  const long = 'Fix the rounding of cart totals when a coupon and a gift card are both applied at checkout';
  const app = await tableApp('table-chat-title', (a) => {
    a.shop = project(a, 'shop');
    chat(a, 's1', a.shop, long);
    chat(a, 's2', a.shop, 'Short chat');
    a.first = idea(a, { name: 'Round prices once', projectId: a.shop, chatId: 's1', status: 'reviewed', created: at(1) });
    a.second = idea(a, { name: 'Keep cents', projectId: a.shop, chatId: 's2', created: at(2) });
  });
  const page = app.page;
  const cell = (id) => page.locator(`tr[data-idea="${id}"] td`).filter({ has: page.locator('[data-chat-menu]') });
  // The title's text as laid out: its lines, the box that holds it, and the menu button.
  const look = (id) => cell(id).evaluate((td) => {
    const walk = document.createTreeWalker(td, NodeFilter.SHOW_TEXT);
    let text = walk.nextNode();
    while (text && (!text.textContent.trim() || text.parentElement.closest('button'))) text = walk.nextNode();
    const range = document.createRange();
    range.selectNodeContents(text);
    const first = range.getClientRects()[0];
    const box = text.parentElement.getBoundingClientRect();
    const button = td.querySelector('[data-chat-menu] button').getBoundingClientRect();
    return {
      lineHeight: first.height,
      shownHeight: box.height,
      buttonMiddle: button.top + button.height / 2,
      firstLine: [first.top, first.bottom],
    };
  });
  for (const [width, height] of [[920, 600], [1920, 1080]]) {
    await page.setViewportSize({ width, height });
    await page.locator(`tr[data-idea="${app.first}"]`).waitFor();
    for (const id of [app.first, app.second]) {
      const l = await look(id);
      const at = `${width}x${height}, ${id === app.first ? 'long' : 'short'} title: ${JSON.stringify(l)}`;
      assert.ok(l.shownHeight <= 2 * l.lineHeight + 2, at + ': more than two lines show');
      assert.ok(l.buttonMiddle >= l.firstLine[0] && l.buttonMiddle <= l.firstLine[1], at + ': the menu is off the first line');
    }
    // The long title is cut at this width, and says itself in full under the pointer.
    const title = (id) => cell(id).locator('text=' + (id === app.first ? 'Fix the rounding' : 'Short chat')).first();
    await title(app.first).hover();
    const whole = (await title(app.first).textContent()).trim();
    assert.ok(whole.startsWith(long.slice(0, 60)), whole);
    await until(async () => (await title(app.first).getAttribute('title')) === whole, 'the full title as tooltip at ' + width);
    await title(app.second).hover();
    assert.equal(await title(app.second).getAttribute('title'), null);
  }
  assert.deepEqual(app.errors, []);
});
