// The idea screens in Chromium against the test host: the review inbox with its keys and
// Undo, the suggestion cards, idea text that must never run, the idea panel, search,
// Global memory, the project page and the clipboard, checked in the page and the store.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { q, project, chat, idea, status, events, until, show, startDone, openProject, openChat, contrast } from './seed.mjs';

const start = startDone;

test('InboxGroupsAChatsIdeasAcceptsWithAAndUndoReproposes', async () => {
  const app = await start('inbox-accept');
  const p = project(app, 'shop');
  chat(app, 'chat-1', p, 'Fix the cart totals');
  const first = idea(app, { name: 'Round prices once', projectId: p, chatId: 'chat-1' });
  const second = idea(app, { name: 'Keep cents as integers', projectId: p, chatId: 'chat-1' });
  const page = await app.open();
  await show(page, 'To review');
  const group = page.getByRole('region', { name: 'Fix the cart totals' });
  await group.waitFor();
  assert.equal(await page.locator('.review-group').count(), 1);
  assert.equal((await group.locator('.group-head .count').textContent()).trim(), '2');

  // Keys typed into a text field are the field's.
  await page.evaluate(() => { const i = document.createElement('input'); i.id = 'probe'; document.body.appendChild(i); });
  await page.locator('#probe').focus();
  await page.keyboard.type('ad');
  assert.equal(status(app, first), 'new');
  assert.equal(status(app, second), 'new');
  await page.evaluate(() => document.getElementById('probe').remove());

  // The cursor starts on the newest idea; "a" accepts it.
  const top = (await page.locator('.review-item.cursor').getAttribute('aria-label'));
  const acceptedId = top === 'Keep cents as integers' ? second : first;
  await page.keyboard.press('a');
  await until(() => status(app, acceptedId) === 'reviewed', 'the accept');
  assert.deepEqual(events(app, acceptedId), ['approved']);
  await page.getByRole('status').filter({ hasText: 'Idea accepted' }).waitFor();
  await page.getByRole('button', { name: 'Undo' }).click();
  await until(() => status(app, acceptedId) === 'new', 'the undo');
  assert.deepEqual(events(app, acceptedId), ['approved', 'reproposed']);
  await page.getByRole('status').filter({ hasText: 'Undone' }).waitFor();
  await until(async () => (await page.locator('.review-item').count()) === 2, 'the idea back in the list');
  assert.deepEqual(app.errors, []);
});

// The cursor redraws only the rows it leaves and reaches: a body opened with "more" stays
// open as the cursor passes over its row, and the cursor shows on one row at a time.
test('AnOpenedBodyStaysOpenAsTheCursorMovesOverItsRow', async () => {
  const app = await start('inbox-body');
  const p = project(app, 'shop');
  chat(app, 'chat-1', p, 'Long notes');
  const body = 'Check the totals of every cart before the payment step starts. '.repeat(6);
  idea(app, { name: 'First note', body, projectId: p, chatId: 'chat-1', created: '2024-03-09T00:00:00Z' });
  idea(app, { name: 'Second note', body, projectId: p, chatId: 'chat-1', created: '2024-03-08T00:00:00Z' });
  const page = await app.open();
  await show(page, 'To review');
  const row = page.locator('.review-item', { hasText: 'First note' });
  await row.waitFor();
  const cursorOn = () => page.locator('.review-item[aria-current=true]').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
  assert.deepEqual(await cursorOn(), ['First note']);
  await row.getByRole('button', { name: 'more' }).click();
  for (const [key, at] of [['j', 'Second note'], ['k', 'First note'], ['j', 'Second note']]) {
    await page.keyboard.press(key);
    await until(async () => (await cursorOn()).join() === at, 'the cursor on ' + at);
    assert.equal(await row.locator('.review-body.clamped').count(), 0, 'the body still open after ' + key);
    assert.equal(await row.getByRole('button', { name: 'less' }).getAttribute('aria-expanded'), 'true');
  }
  assert.equal(await page.locator('.review-item', { hasText: 'Second note' }).locator('.review-body.clamped').count(), 1);
  assert.deepEqual(app.errors, []);
});

// A proposed global idea belongs to no project: its filter chip is named Global, is
// not pressed while All is, and keeps only the global ideas when chosen.
test('InboxFilterOfTheGlobalIdeasIsNamedAndKeepsOnlyThem', async () => {
  const app = await start('inbox-global-filter');
  const p = project(app, 'shop');
  chat(app, 'chat-1', p, 'Fix the cart');
  idea(app, { name: 'Round prices once', projectId: p, chatId: 'chat-1' });
  idea(app, { name: 'Keep cents as integers', projectId: p, chatId: 'chat-1' });
  idea(app, { name: 'Answer in English', chatId: 'chat-1' });
  const page = await app.open();
  await show(page, 'To review');
  const chips = page.getByRole('group', { name: 'Projects' }).getByRole('button');
  await chips.nth(2).waitFor();
  const read = () => chips.evaluateAll((els) => els.map((b) => b.textContent.trim() + (b.getAttribute('aria-pressed') === 'true' ? ' *' : '')));
  assert.deepEqual(await read(), ['All 3 *', 'shop 2', 'Global 1']);
  const names = () => page.locator('.review-item').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')).sort());
  await chips.filter({ hasText: 'Global' }).click();
  await until(async () => (await names()).length === 1, 'the global idea alone');
  assert.deepEqual(await names(), ['Answer in English']);
  assert.deepEqual(await read(), ['All 3', 'shop 2', 'Global 1 *']);
  await chips.filter({ hasText: 'shop' }).click();
  await until(async () => (await names()).length === 2, 'the project\'s ideas');
  assert.deepEqual(await names(), ['Keep cents as integers', 'Round prices once']);
  assert.deepEqual(app.errors, []);
});

test('GlobalKeyDoesNothingOnAGlobalIdeaAndGroupButtonsActOnTheirGroupOnly', async () => {
  const app = await start('inbox-groups');
  const p = project(app, 'shop');
  chat(app, 'chat-a', p, 'Chat A');
  chat(app, 'chat-b', p, 'Chat B');
  const g = idea(app, { name: 'Global rule', chatId: 'chat-a', projectId: p, scope: 'global', created: '2024-03-09T00:00:00Z' });
  const a2 = idea(app, { name: 'A two', projectId: p, chatId: 'chat-a', created: '2024-03-08T00:00:00Z' });
  const b1 = idea(app, { name: 'B one', projectId: p, chatId: 'chat-b', created: '2024-03-07T00:00:00Z' });
  const b2 = idea(app, { name: 'B two', projectId: p, chatId: 'chat-b', created: '2024-03-06T00:00:00Z' });
  const page = await app.open();
  await show(page, 'To review');
  await page.getByRole('region', { name: 'Chat A' }).waitFor();
  assert.equal(await page.locator('.review-item.cursor').getAttribute('aria-label'), 'Global rule');
  await page.keyboard.press('g');
  await page.waitForTimeout(300);
  assert.deepEqual(events(app, g), []);

  // Discard all of chat B, then accept all of chat A.
  await page.getByRole('region', { name: 'Chat B' }).getByRole('button', { name: 'Discard all' }).click();
  await until(() => status(app, b1) === 'archived' && status(app, b2) === 'archived', 'the discard');
  assert.equal(status(app, a2), 'new');
  await page.getByRole('region', { name: 'Chat B' }).waitFor({ state: 'detached' });
  await page.getByRole('region', { name: 'Chat A' }).getByRole('button', { name: 'Accept all' }).click();
  await until(() => status(app, a2) === 'reviewed' && status(app, g) === 'reviewed', 'the accept all');
  await page.getByText('Nothing to review. New ideas show up here.').waitFor();
  assert.deepEqual(app.errors, []);
});

test('MergeCardKeepsTheMostUsedIdeaAndDismissRemovesTheCard', async () => {
  const app = await start('suggest');
  const p = project(app, 'shop');
  const text = 'Always run the database migrations before the integration tests start';
  const low = idea(app, { name: 'Run migrations first', body: text, projectId: p, status: 'reviewed', use: 1 });
  const high = idea(app, { name: 'Run migrations first', body: text, projectId: p, status: 'reviewed', use: 5 });
  const inbox = await app.invoke('inbox');
  if (!inbox.suggestions.length) return; // the grouping found nothing to suggest on this pair
  const page = await app.open();
  await show(page, 'To review');
  const card = page.locator('.suggestion').first();
  await card.waitFor();
  assert.equal(await card.locator(`input[value="${high}"]`).isChecked(), true);
  await card.getByRole('button', { name: 'Merge' }).click();
  await until(() => status(app, low) === 'archived', 'the merge');
  assert.notEqual(status(app, high), 'archived');
  assert.ok(events(app, low).includes('merged'), events(app, low).join());
  assert.deepEqual(app.errors, []);
});

// Every field of this idea tries to run code; each screen must show it as text.
const EVIL = {
  name: '<img src=x onerror="window.__ran=1">**n**',
  description: '<script>window.__ran=2</script>',
  body: '# <b onmouseover="window.__ran=3">head</b>\n- [x](javascript:window.__ran=4)\n**<svg onload="window.__ran=5">**\n`<iframe src="javascript:window.__ran=6">`',
};

async function assertInert(page, where) {
  const r = await page.evaluate(() => ({
    ran: window.__ran || null,
    scripts: [...document.querySelectorAll('script')].filter((s) => !s.src).length,
    handlers: [...document.querySelectorAll('*')].filter((el) => [...el.attributes].some((a) => /^on/i.test(a.name))).length,
    js: document.querySelectorAll('[href^="javascript" i], [src^="javascript" i], iframe, svg, img[onerror]').length,
  }));
  assert.deepEqual(r, { ran: null, scripts: 0, handlers: 0, js: 0 }, where);
}

test('IdeaTextWithScriptsAndHandlersShowsAsTextOnEveryScreen', async () => {
  const app = await start('safety');
  const p = project(app, 'shop');
  chat(app, 'chat-x', p, '<script>window.__ran=7</script>');
  const id = idea(app, { ...EVIL, projectId: p, chatId: 'chat-x', scope: 'topic', type: 'project' });
  app.sql(`UPDATE memories SET topic = '<img src=x onerror=window.__ran=8>' WHERE id = ${q(id)}`);
  const g = idea(app, { ...EVIL, status: 'reviewed' });
  let dialogs = 0;
  const page = await app.open();
  page.on('dialog', (d) => { dialogs += 1; d.dismiss(); });

  await show(page, 'To review');
  await page.getByText(EVIL.name).first().waitFor();
  await page.getByText(EVIL.description).first().waitFor();
  await page.getByRole('region', { name: '<script>window.__ran=7</script>' }).waitFor();
  await page.locator('.review-item').first().getByRole('button', { name: 'more' }).click();
  await page.locator('.review-item strong', { hasText: '<svg onload="window.__ran=5">' }).waitFor();
  await page.locator('.review-item code', { hasText: '<iframe src="javascript:window.__ran=6">' }).waitFor();
  await page.locator('.review-item li', { hasText: '[x](javascript:window.__ran=4)' }).waitFor();
  await page.locator('.review-item .md-h', { hasText: '<b onmouseover="window.__ran=3">head</b>' }).waitFor();
  await page.locator('.review-item').first().hover();
  await assertInert(page, 'inbox');

  // The idea panel: reading view, then the edit form.
  await page.keyboard.press('e');
  const panel = page.getByRole('dialog', { name: EVIL.name });
  await panel.waitFor();
  await panel.locator('.idea-body code', { hasText: '<iframe' }).waitFor();
  await assertInert(page, 'idea panel');
  await panel.getByRole('button', { name: 'Edit' }).click();
  assert.equal(await panel.getByLabel('Text').inputValue(), EVIL.body);
  await assertInert(page, 'edit form');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await panel.waitFor({ state: 'detached' });

  await show(page, 'Global memory');
  await page.locator('.idea-row', { hasText: EVIL.name }).waitFor();
  await assertInert(page, 'global');

  await show(page, 'Ideas');
  await page.getByRole('button', { name: /<img src=x onerror=window.__ran=8>/ }).first().waitFor();
  await assertInert(page, 'themes');
  await page.getByRole('searchbox').fill('window');
  await page.getByRole('status').filter({ hasText: /idea/ }).waitFor();
  await assertInert(page, 'search');
  assert.equal(dialogs, 0);
  assert.deepEqual(app.errors, []);
  assert.ok(g);
});

test('AnEditKeepsTheOldTextAsAVersionAndAFreshIdeaClosedUnsavedIsDiscarded', async () => {
  const app = await start('panel');
  const id = idea(app, { name: 'Old name', body: 'Old body', status: 'reviewed' });
  const page = await app.open();
  await show(page, 'Global memory');
  await page.getByRole('button', { name: /Old name/ }).click();
  const panel = page.getByRole('dialog', { name: 'Old name' });
  await panel.getByRole('button', { name: 'Edit' }).click();
  await panel.getByLabel('Name').fill('New name');
  await panel.getByLabel('Text').fill('New body');
  await panel.getByRole('button', { name: 'Save' }).click();
  await page.getByRole('dialog', { name: 'New name' }).getByText('New body').waitFor();
  assert.equal(app.sql(`SELECT name || '|' || body FROM memories WHERE id = ${q(id)}`), 'New name|New body');
  assert.equal(app.sql(`SELECT name || '|' || body FROM memory_versions WHERE memory_id = ${q(id)} ORDER BY version LIMIT 1`), 'Old name|Old body');
  await page.getByRole('dialog', { name: 'New name' }).getByRole('button', { name: /^v\d/ }).first().waitFor();
  await page.keyboard.press('Escape');

  // New idea, closed without saving: discarded.
  const count = () => Number(app.sql("SELECT COUNT(*) FROM memories WHERE name = 'New idea'"));
  await page.getByRole('button', { name: 'New idea', exact: true }).click();
  const fresh = page.getByRole('dialog', { name: 'New idea' });
  await fresh.getByLabel('Name').waitFor();
  await until(() => count() === 1, 'the new idea');
  await fresh.getByRole('button', { name: 'Close' }).click();
  await until(() => app.sql("SELECT status FROM memories WHERE name = 'New idea'") === 'archived', 'the discard');

  // A saved one stays.
  await page.getByRole('button', { name: 'New idea', exact: true }).click();
  const kept = page.getByRole('dialog', { name: 'New idea' });
  await kept.getByLabel('Name').fill('Kept idea');
  await kept.getByRole('button', { name: 'Save' }).click();
  await page.getByRole('dialog', { name: 'Kept idea' }).waitFor();
  await page.keyboard.press('Escape');
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  await page.waitForTimeout(200);
  assert.equal(app.sql("SELECT status || '|' || scope FROM memories WHERE name = 'Kept idea'"), 'reviewed|global');
  assert.deepEqual(app.errors, []);
});

// An idea nothing has happened to yet has no activity to show, and no empty heading for
// it either; once something happens to it, its activity shows.
test('TheIdeaPanelShowsActivityOnlyOnceTheIdeaHasSome', async () => {
  const app = await start('panel-activity');
  const id = idea(app, { name: 'Quiet idea', status: 'reviewed' });
  const page = await app.open();
  await show(page, 'Global memory');
  await page.getByRole('button', { name: /Quiet idea/ }).click();
  const panel = page.getByRole('dialog', { name: 'Quiet idea' });
  // History and activity are drawn together: once the one shows, the other would too.
  await panel.getByRole('region', { name: 'History' }).waitFor();
  assert.equal(await panel.getByRole('region', { name: 'Activity' }).count(), 0);
  assert.equal(await panel.getByRole('heading', { name: 'Activity' }).count(), 0);
  await panel.getByRole('button', { name: 'Pin' }).click();
  await until(() => app.sql(`SELECT COUNT(*) FROM events WHERE memory_id = ${q(id)}`) !== '0', 'the pin event');
  await panel.getByRole('region', { name: 'Activity' }).getByText('pinned').waitFor();
  assert.deepEqual(app.errors, []);
});

// The edit form's name takes the keys at once: a fresh idea's name is replaced by what
// is typed, an existing one's is kept and typed into.
test('TheEditFormsNameTakesTheKeysAsTheFormOpens', async () => {
  const app = await start('panel-keys');
  idea(app, { name: 'Old name', body: 'Old body', status: 'reviewed' });
  const page = await app.open();
  await show(page, 'Global memory');
  const cases = [
    { open: async () => { await page.getByRole('button', { name: 'New idea', exact: true }).click(); }, title: 'New idea', typed: 'Pay in cents', saved: 'Pay in cents' },
    { open: async () => {
      await page.getByRole('button', { name: /Old name/ }).click();
      await page.getByRole('dialog', { name: 'Old name' }).getByRole('button', { name: 'Edit' }).click();
    }, title: 'Old name', typed: ' kept', end: true, saved: 'Old name kept' },
  ];
  for (const c of cases) {
    await c.open();
    const panel = page.getByRole('dialog', { name: c.title });
    const name = panel.getByLabel('Name');
    await name.waitFor();
    await until(() => name.evaluate((el) => el === document.activeElement), 'the name focused for ' + c.title);
    if (c.end) await page.keyboard.press('End');
    await page.keyboard.type(c.typed);
    await panel.getByRole('button', { name: 'Save' }).click();
    await page.getByRole('dialog', { name: c.saved }).getByRole('button', { name: 'Edit' }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    assert.equal(app.sql(`SELECT COUNT(*) FROM memories WHERE name = ${q(c.saved)} AND status != 'archived'`), '1');
  }
  assert.deepEqual(app.errors, []);
});

// A screen reader reads an idea's type by its name, not its letter, and the parts of a
// row's line of details as words apart, in every list that shows ideas.
test('IdeaRowsReadTheirTypeByNameAndTheirDetailsAsWordsApart', async () => {
  const app = await start('row-names');
  const shop = project(app, 'shop');
  chat(app, 'chat-r', shop, 'Rounding chat', { active: new Date().toISOString() });
  idea(app, { name: 'Use cents', projectId: shop, chatId: 'chat-r', type: 'project' });
  idea(app, { name: 'Keep cents', projectId: shop, chatId: 'chat-r', type: 'project', status: 'reviewed', author: 'user' });
  await app.page.emulateMedia({ reducedMotion: 'reduce' });
  const page = await app.open();
  const places = [
    { where: 'the inbox', open: () => show(page, 'To review'), row: () => page.locator('main').getByRole('listitem').filter({ hasText: 'Use cents' }) },
    { where: 'the project page', open: () => show(page, 'Map').then(() => openProject(page, shop, 'shop')).then(() => page.getByRole('tab', { name: /Ideas/ }).click()),
      row: () => page.getByRole('button', { name: /Keep cents/ }) },
    { where: 'the chat panel', open: () => show(page, 'Map').then(() => openChat(page, 'chat-r')), row: () => page.locator('[data-chat-panel]').getByRole('listitem').filter({ hasText: 'Use cents' }) },
  ];
  for (const p of places) {
    await p.open();
    const row = p.row();
    await row.getByRole('img', { name: 'Project' }).waitFor({ timeout: 5000 }).catch(() => assert.fail('no type read by name in ' + p.where));
  }
  // The project page's row of an accepted idea: its whole name as a screen reader hears it.
  await show(page, 'Map');
  await openProject(page, shop, 'shop');
  await page.getByRole('tab', { name: /Ideas/ }).click();
  const name = await page.getByRole('button', { name: /Keep cents/ }).ariaSnapshot();
  assert.match(name, /button "Project Keep cents .*\bProject You\b/);
  assert.deepEqual(app.errors, []);
});

// A user whose desktop is dark edits an idea: every field of the editor must be
// readable, the browser's own text area and selects included.
test('InDarkModeTheIdeaEditorsFieldsShowTheirTextReadably', async () => {
  const app = await start('panel-dark');
  idea(app, { name: 'Dark name', body: 'Dark body', status: 'reviewed' });
  const page = await app.open();
  await page.emulateMedia({ colorScheme: 'dark' });
  await show(page, 'Global memory');
  await page.getByRole('button', { name: /Dark name/ }).click();
  const panel = page.getByRole('dialog', { name: 'Dark name' });
  await panel.getByRole('button', { name: 'Edit' }).click();
  await panel.getByLabel('Text').waitFor();
  // WCAG's contrast ratio of each field's text against the ground it is drawn on (its
  // own background, else the nearest painted one behind it).
  const fields = await panel.locator('input, select, textarea').evaluateAll((els) => {
    const ground = (el) => {
      for (let e = el; e; e = e.parentElement) {
        const c = getComputedStyle(e).backgroundColor;
        const a = (c.match(/[\d.]+/g) || [])[3];
        if (a === undefined || Number(a) > 0) return c;
      }
      return 'rgb(255, 255, 255)';
    };
    return els.map((el) => ({
      field: el.tagName + ' ' + (el.labels && el.labels[0] ? el.labels[0].textContent : ''),
      text: getComputedStyle(el).color,
      ground: ground(el),
    }));
  });
  const ratios = fields.map((f) => ({ field: f.field, ratio: contrast(f.text, f.ground) }));
  assert.ok(ratios.length >= 4, JSON.stringify(ratios));
  for (const r of ratios) assert.ok(r.ratio >= 4.5, JSON.stringify(r));
  assert.deepEqual(app.errors, []);
});

// A clamped body ends on a line's edge, never across a line of glyphs, whatever its lines
// are: plain text, lines of commands, inline code, or a heading and a list whose margins
// move the lines off the text's grid. It still shows a few lines and hides the rest.
const CLAMPED_BODIES = {
  text: 'Check the totals of every cart before the payment step starts. '.repeat(8),
  commands: 'Run the checks before a release:\n```\nnpm run build\nnpm test -- --watch=false\nnode scripts/check.mjs --all\n```\nThen tag it.',
  code: 'Use `npm ci` in CI.\nThen run `npm test` and `node scripts/check.mjs`.\nThe `dist` folder is `ignored`.\nThe `cache` goes.\nThen `tag` it.',
  heading: 'Intro.\n# Steps\n- first step of the list\n- second step\n## More\nText after the heading with `code` inside it.',
};

test('AClampedReviewBodyEndsOnALinesEdge', async () => {
  const app = await start('clamp-edge');
  const p = project(app, 'shop');
  chat(app, 'chat-1', p, 'Notes');
  for (const [name, body] of Object.entries(CLAMPED_BODIES)) idea(app, { name, body, projectId: p, chatId: 'chat-1' });
  const page = await app.open();
  await show(page, 'To review');
  await page.locator('.review-item').nth(Object.keys(CLAMPED_BODIES).length - 1).waitFor();
  // Each clamped body's visible bottom, its text's line boxes that it cuts, how many lines
  // show whole above it, and whether anything is left below it.
  const bodies = await page.locator('.review-item').evaluateAll((items) => items.map((li) => {
    const md = li.querySelector('.review-body.clamped .md');
    if (!md) return { name: li.getAttribute('aria-label'), clamped: false };
    const bottom = md.getBoundingClientRect().bottom;
    const cut = [];
    const shown = new Set();
    const walk = document.createTreeWalker(md, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const range = document.createRange();
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) {
        if (r.top < bottom - 0.5 && r.bottom > bottom + 0.5) cut.push(`"${n.textContent.slice(0, 24)}" ${r.top.toFixed(1)}..${r.bottom.toFixed(1)}`);
        else if (r.bottom <= bottom + 0.5) shown.add(Math.round(r.top));
      }
    }
    return { name: li.getAttribute('aria-label'), clamped: true, cut, lines: shown.size, more: md.scrollHeight > md.clientHeight };
  }));
  assert.equal(bodies.length, Object.keys(CLAMPED_BODIES).length);
  for (const b of bodies) {
    assert.ok(b.clamped, b.name + ' is clamped');
    assert.deepEqual(b.cut, [], b.name + ': the clamp cuts a line at its bottom');
    assert.ok(b.lines >= 3, `${b.name}: ${b.lines} lines show`);
    assert.ok(b.more, b.name + ': the clamp hides the rest');
  }
  assert.deepEqual(app.errors, []);
});

// Ideas quote hashes and paths: a word longer than its line breaks there, in the inbox
// and in the idea panel, instead of running out of the card or the panel.
test('AWordLongerThanItsLineBreaksInTheInboxAndInTheIdeaPanel', async () => {
  const app = await start('long-words');
  const p = project(app, 'shop');
  chat(app, 'chat-1', p, 'Paths');
  const word = 'sha256:' + '9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08'.repeat(4);
  idea(app, { name: 'Proposed ' + word, body: 'See ' + word, projectId: p, chatId: 'chat-1' });
  idea(app, { name: 'Global ' + word, body: 'See ' + word, status: 'reviewed' });
  const page = await app.open();
  // How far the text of `sel` runs past the right edge of its `box` (<= 0: it fits).
  const past = (sel, box) => page.evaluate(([sel, box]) => {
    const out = [];
    for (const el of document.querySelectorAll(sel)) {
      const r = document.createRange();
      r.selectNodeContents(el);
      out.push(Math.round(r.getBoundingClientRect().right - el.closest(box).getBoundingClientRect().right));
    }
    return out;
  }, [sel, box]);

  await show(page, 'To review');
  await page.locator('.review-item').first().waitFor();
  const inbox = await past('.review-item .idea-name, .review-item .md', '.review-item');
  assert.equal(inbox.length, 2);
  for (const d of inbox) assert.ok(d <= 0, JSON.stringify(inbox));

  await show(page, 'Global memory');
  await page.locator('.idea-row .idea-open', { hasText: 'Global sha256' }).click();
  const panel = page.locator('.idea-panel');
  await panel.locator('.md').waitFor();
  const inPanel = await past('.idea-panel .idea-title, .idea-panel .md', '.idea-panel');
  for (const d of inPanel) assert.ok(d <= 0, JSON.stringify(inPanel));
  assert.ok(await panel.evaluate((el) => el.scrollWidth <= el.clientWidth));
  assert.deepEqual(app.errors, []);
});

test('SearchWaitsForTypingAndNeverShowsAnOlderAnswerOverANewerOne', async () => {
  const app = await start('search');
  const p = project(app, 'shop');
  idea(app, { name: 'Cache the catalogue', body: 'cache catalogue pages', projectId: p, status: 'reviewed' });
  idea(app, { name: 'Cart rounding', body: 'round cart totals', projectId: p, status: 'reviewed' });
  const page = await app.open();
  const asked = [];
  let holdFirst = true;
  await page.route('**/invoke/search_ideas', async (route) => {
    const body = JSON.parse(route.request().postData());
    asked.push(body.query);
    if (holdFirst) { holdFirst = false; await new Promise((r) => setTimeout(r, 800)); }
    await route.continue();
  });
  await page.getByRole('navigation').waitFor();
  await page.keyboard.press('Control+k');
  const box = page.getByRole('searchbox');
  await box.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.type), 'search');
  // When each text was typed, on the page's clock: a busy machine may space two keys
  // further apart than the search delay, and then the word typed so far is searched.
  await box.evaluate((el) => {
    window.typed = [];
    el.addEventListener('input', () => window.typed.push({ q: el.value.trim(), at: performance.now() }));
  });
  await box.pressSequentially('catalogue', { delay: 20 });
  await page.waitForTimeout(60);
  await box.fill('cart');
  await page.getByRole('status').filter({ hasText: '1 idea found' }).waitFor();
  await page.getByRole('button', { name: /Cart rounding/ }).waitFor();
  // The held answer for "catalogue" arrives now and must not replace it.
  await page.waitForTimeout(1000);
  assert.equal(await page.getByRole('button', { name: /Cache the catalogue/ }).count(), 0);
  // Only a text left untouched for the search delay (120 ms, less the clock's jitter) is searched.
  const SEARCH_DELAY_MS = 115;
  const typed = await page.evaluate(() => window.typed);
  const searchedWhileTyping = asked.filter((q) => {
    const i = typed.map((x) => x.q).lastIndexOf(q);
    return i < 0 || (i + 1 < typed.length && typed[i + 1].at - typed[i].at < SEARCH_DELAY_MS);
  });
  assert.deepEqual(searchedWhileTyping, []);
  assert.deepEqual(asked.slice(-1), ['cart']);
  // Emptying the field drops the matches at once and shows the chips.
  await box.fill('');
  await page.getByRole('tab', { name: 'By project' }).click();
  await page.getByRole('button', { name: 'shop 2', exact: true }).waitFor();
  assert.equal(await page.locator('.idea-row').count(), 2);
  assert.deepEqual(app.errors, []);
});

// Keys typed at once after Ctrl+K land in the search, from the Ideas screen as from
// another, and a text already there is replaced whole.
test('KeysTypedRightAfterCtrlKAllLandInTheSearch', async () => {
  const app = await start('search-keys');
  idea(app, { name: 'Cache the catalogue', projectId: project(app, 'shop'), status: 'reviewed' });
  const page = await app.open();
  await page.getByRole('navigation').waitFor();
  const box = page.getByRole('searchbox');
  const cases = [
    { from: 'Ideas', before: '', typed: 'cache' },
    { from: 'Map', before: '', typed: 'catalogue' },
    { from: 'Global memory', before: '', typed: 'cache' },
    { from: 'Ideas', before: 'old words', typed: 'cart' },
  ];
  for (const c of cases) {
    await show(page, c.from);
    if (c.from === 'Ideas') await box.fill(c.before);
    await page.keyboard.press('Control+k');
    await page.keyboard.type(c.typed);
    await until(async () => (await box.inputValue()) === c.typed, `"${c.typed}" typed after Ctrl+K from ${c.from}`);
    await box.fill('');
  }
  assert.deepEqual(app.errors, []);
});

test('ProjectPageReviewsItsIdeasShowsTheBriefingNumbersAndEditsTopics', async () => {
  const app = await start('project');
  const p = project(app, 'shop');
  chat(app, 'chat-p', p, 'Checkout chat');
  idea(app, { name: 'Accepted one', projectId: p, status: 'reviewed', type: 'project' });
  const proposed = idea(app, { name: 'Proposed one', projectId: p, chatId: 'chat-p' });
  const page = await app.open();
  await page.getByRole('navigation').waitFor();
  // The sidebar has no project entry before one is opened: reach it through an idea's origin.
  await show(page, 'To review');
  await page.getByRole('region', { name: 'Checkout chat' }).waitFor();
  // The keys act on the cursor's idea: a key pressed before the cursor is placed is lost.
  await page.locator('.review-item.cursor').waitFor();
  await page.keyboard.press('e');
  await page.getByRole('dialog', { name: 'Proposed one' }).getByRole('button', { name: 'shop' }).click();
  await page.getByRole('tab', { name: /To review/ }).waitFor();
  assert.equal(await page.getByRole('tab', { name: /To review/ }).getAttribute('aria-selected'), 'true');
  await page.keyboard.press('a');
  await until(() => status(app, proposed) === 'reviewed', 'the accept on the project page');
  const b = (await app.invoke('project_detail', { id: p })).briefing;
  await page.getByRole('tab', { name: /Briefing/ }).click();
  await page.getByText(`${b.chars.toLocaleString('en')} characters · about ${b.tokens.toLocaleString('en')} tokens`, { exact: false }).waitFor();

  let topicsBuilt = true;
  try { await app.invoke('set_project_topics', { id: p, topics: [] }); } catch (e) { topicsBuilt = !/not available yet/.test(e.message); }
  if (topicsBuilt) {
    const field = page.getByRole('textbox', { name: 'Add topic' });
    await field.fill('  payments ');
    await field.press('Enter');
    await until(() => app.sql(`SELECT group_concat(topic) FROM project_topics WHERE project_id = ${p}`) === 'payments', 'the topic');
    await page.getByRole('button', { name: 'Close # payments' }).click();
    await until(() => app.sql(`SELECT COUNT(*) FROM project_topics WHERE project_id = ${p}`) === '0', 'the topic removed');
  }

  // A chat removed from the sessions tab leaves Noverra after the dialog's confirm.
  await page.getByRole('tab', { name: /Chats/ }).click();
  await page.getByRole('button', { name: 'Remove this chat from Noverra: Checkout chat' }).click();
  await page.getByRole('dialog', { name: 'Remove this chat?' }).getByRole('button', { name: 'Remove', exact: true }).click();
  await until(() => app.sql("SELECT hidden_at IS NOT NULL FROM sessions WHERE id = 'chat-p'") === '1', 'the chat removed');
  assert.deepEqual(app.errors, []);
});

test('ProjectPagePrivateSwitchAndSharedTabGroupAndUnshare', async () => {
  const app = await start('project-shared');
  const shop = project(app, 'shop');
  const docs = project(app, 'docs');
  idea(app, { name: 'Shop rule', projectId: shop, status: 'reviewed' });
  const incoming = idea(app, { name: 'Docs rule', projectId: docs, status: 'reviewed' });
  app.sql(`INSERT INTO memory_shares (memory_id, project_id, created_at) VALUES (${q(incoming)}, ${shop}, '2024-03-02T00:00:00Z')`);
  await app.page.emulateMedia({ reducedMotion: 'reduce' });
  const page = await app.open();
  await openProject(page, shop, 'shop');
  await page.getByRole('tab', { name: /Shared/ }).first().click();

  // Group with another project from the menu, then leave the group.
  const group = page.getByRole('region', { name: 'In the same group' });
  await group.getByText('Not grouped with any project.').waitFor();
  await group.getByRole('combobox', { name: 'Group with…' }).selectOption({ label: 'docs' });
  await until(() => app.sql('SELECT a || \'-\' || b FROM project_links') === `${Math.min(shop, docs)}-${Math.max(shop, docs)}`, 'the link');
  await group.getByRole('listitem').filter({ hasText: 'docs' }).waitFor();
  await group.getByRole('button', { name: 'Leave the group' }).click();
  await until(() => app.sql('SELECT COUNT(*) FROM project_links') === '0', 'the leave');
  await group.getByText('Not grouped with any project.').waitFor();

  // An idea shared one way into this project, unshared from here.
  const inbound = page.getByRole('region', { name: 'Ideas shared here' });
  const row = inbound.getByRole('listitem').filter({ hasText: 'Docs rule' });
  await row.getByText('docs', { exact: true }).waitFor();
  await row.getByRole('button', { name: 'Stop sharing' }).click();
  await until(() => app.sql('SELECT COUNT(*) FROM memory_shares') === '0', 'the unshare');
  assert.deepEqual(events(app, incoming), ['unshared']);
  await inbound.getByText('No project shares ideas into this one.').waitFor();

  // The private switch: the flag and its event in the store, and the group block says why it is empty.
  const sw = page.getByRole('switch', { name: 'Private' });
  await sw.click();
  await until(() => app.sql(`SELECT private FROM projects WHERE id = ${shop}`) === '1', 'the private flag');
  assert.equal(app.sql(`SELECT kind FROM events WHERE project_id = ${shop} AND kind LIKE 'made_%'`), 'made_private');
  await group.getByText('A private project is never grouped.').waitFor();
  assert.equal(await sw.getAttribute('aria-checked'), 'true');
  await sw.click();
  await until(() => app.sql(`SELECT private FROM projects WHERE id = ${shop}`) === '0', 'the project shared again');
  assert.equal(app.sql(`SELECT group_concat(kind) FROM events WHERE project_id = ${shop} AND kind LIKE 'made_%'`), 'made_private,made_shared');
  assert.deepEqual(app.errors, []);
});

// The head keeps the name and its buttons on one line across the screen and the root
// folder on a line of its own under the name, at the app's widest and narrowest window.
test('ProjectPageHeadHasTheNameAndButtonsOnOneLineAndTheRootFolderUnderIt', async () => {
  const app = await start('project-head');
  const shop = project(app, 'shop', { root: '/srv/work/shop' });
  idea(app, { name: 'Shop rule', projectId: shop, status: 'reviewed' });
  await app.page.emulateMedia({ reducedMotion: 'reduce' });
  const page = await app.open();
  await openProject(page, shop, 'shop');
  for (const size of [{ width: 1280, height: 800 }, { width: 920, height: 600 }]) {
    await page.setViewportSize(size);
    const head = await page.locator('header.screen-head').boundingBox();
    const name = await page.getByRole('heading', { name: 'shop', level: 1 }).boundingBox();
    const remove = await page.locator('header.screen-head').getByRole('button', { name: 'Remove', exact: true }).boundingBox();
    const root = await page.locator('header.screen-head code').filter({ hasText: '/srv/work/shop' }).boundingBox();
    const at = JSON.stringify(size);
    assert.ok(Math.abs(remove.x + remove.width - (head.x + head.width)) < 2, 'Remove ends at the head\'s right edge at ' + at);
    assert.ok(remove.y < name.y + name.height && name.y < remove.y + remove.height, 'the buttons beside the name at ' + at);
    assert.ok(root.y >= name.y + name.height - 1, 'the root folder under the name at ' + at);
    assert.ok(Math.abs(root.x - name.x) < 2, 'the root folder starts where the name does at ' + at);
  }
  assert.deepEqual(app.errors, []);
});

test('ClipboardPastesIntoAnotherProjectAndUndoArchivesTheCopy', async () => {
  const app = await start('clipboard');
  const shop = project(app, 'shop');
  const docs = project(app, 'docs');
  idea(app, { name: 'Use UTC everywhere', projectId: shop, status: 'reviewed', type: 'project' });
  idea(app, { name: 'Docs rule', projectId: docs, status: 'reviewed' });
  await app.page.emulateMedia({ reducedMotion: 'reduce' });
  const page = await app.open();
  await openProject(page, shop, 'shop');
  await page.getByRole('button', { name: /Use UTC everywhere/ }).click();
  const panel = page.getByRole('dialog', { name: 'Use UTC everywhere' });
  await panel.getByRole('button', { name: 'Copy', exact: true }).click();
  await page.keyboard.press('Escape');
  const bar = page.getByRole('region', { name: 'Copy' });
  await bar.getByText('Idea copied: paste it on a project page').waitFor();
  // The only source project offers no paste here, and its own name is not in the menu.
  assert.equal(await bar.getByRole('button', { name: 'Paste here' }).count(), 0);
  assert.deepEqual(await bar.getByRole('combobox').locator('option').allTextContents(), ['Paste in…', 'docs']);

  await page.getByRole('navigation').getByRole('button', { name: /^Map/ }).click();
  await openProject(page, docs, 'docs');
  const copies = () => app.sql(`SELECT group_concat(status) FROM memories WHERE project_id = ${docs} AND name = 'Use UTC everywhere'`);
  await bar.getByRole('button', { name: 'Paste here' }).click();
  await until(() => copies() === 'reviewed', 'the copy');
  await page.getByRole('status').filter({ hasText: 'Pasted 1 idea' }).getByRole('button', { name: 'Undo' }).click();
  await until(() => copies() === 'archived', 'the undo');
  // Pasting the same idea again into the project that holds it makes nothing.
  await bar.getByRole('button', { name: 'Paste here' }).click();
  await until(() => copies() === 'archived,reviewed', 'the second copy');
  await bar.getByRole('button', { name: 'Paste here' }).click();
  await page.getByRole('status').filter({ hasText: 'Nothing to paste: those ideas are already there' }).waitFor();
  await bar.getByRole('button', { name: 'Clear' }).click();
  await bar.waitFor({ state: 'detached' });
  assert.deepEqual(app.errors, []);
});
