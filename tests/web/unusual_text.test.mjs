// Names and texts from the store as unusual as users and sessions make them: one word of
// thousands of letters (a pasted hash, a path), thousands of words. Every screen that
// shows them keeps its controls in the window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { project, chat, idea, show, startDone, openChat, q, until } from './seed.mjs';

const LONG_PROJECT = 'P' + 'n'.repeat(3000);
const LONG_TITLE = 'T' + 't'.repeat(5000);
const MANY_WORDS = Array.from({ length: 2500 }, (_, i) => 'word' + i).join(' ');

// What lies outside the window across: the main area's own overflow and every visible
// control whose box ends past the window's right edge.
async function outOfReach(page) {
  return page.evaluate(() => {
    const main = document.querySelector('main');
    const out = [];
    if (main.scrollWidth > main.clientWidth + 1) out.push(`main is ${main.scrollWidth} px wide in ${main.clientWidth}`);
    for (const el of document.querySelectorAll('button, input, select, textarea, [role="tab"]')) {
      const r = el.getBoundingClientRect();
      if (r.width && r.right > window.innerWidth + 1) {
        out.push(`${el.tagName} "${(el.getAttribute('aria-label') || el.textContent).trim().slice(0, 24)}" ends at ${Math.round(r.right)}`);
      }
    }
    return out;
  });
}

test('ALongProjectNameChatTitleAndIdeaNameKeepEveryControlInReach', async () => {
  const app = await startDone('long-names');
  const p = project(app, LONG_PROJECT, { root: '/srv/' + 'd'.repeat(3000) });
  const other = project(app, 'docs');
  chat(app, 'c-long', p, LONG_TITLE);
  idea(app, { name: MANY_WORDS, projectId: p, chatId: 'c-long' });
  idea(app, { name: 'Short one', projectId: p, chatId: 'c-long' });
  idea(app, { name: 'Docs idea', projectId: other });
  await app.invoke('set_project_topics', { id: p, topics: ['t' + 'o'.repeat(2000)] });
  const page = await app.open();
  await page.setViewportSize({ width: 1240, height: 820 });

  await show(page, 'To review');
  const item = page.locator('.review-item', { hasText: 'word2499' });
  await item.waitFor();
  assert.deepEqual(await outOfReach(page), [], 'inbox');
  // The idea's name has a line of its own to show, not a sliver beside the project.
  assert.ok((await item.locator('.idea-name').boundingBox()).width > 300, 'the name keeps its width');

  await item.getByRole('button', { name: 'Edit' }).click();
  const panel = page.getByRole('dialog', { name: MANY_WORDS });
  await panel.getByRole('heading', { name: MANY_WORDS }).waitFor();
  assert.deepEqual(await outOfReach(page), [], 'idea panel');
  await panel.getByRole('button', { name: LONG_PROJECT }).click();

  await page.getByRole('heading', { name: LONG_PROJECT, level: 1 }).waitFor();
  for (const tab of ['To review', 'Ideas', 'Shared', 'Chats', 'Briefing']) {
    await page.getByRole('tab', { name: new RegExp('^' + tab) }).click();
    assert.deepEqual(await outOfReach(page), [], 'project page, tab ' + tab);
  }
  // The sidebar's tab for the project: its close button stays beside it.
  const close = page.getByRole('navigation').getByRole('button', { name: 'Close' });
  const box = await close.boundingBox();
  assert.ok(box && box.x + box.width <= 220, 'the sidebar tab keeps its close button in the sidebar');
  await close.click();
  await page.getByRole('heading', { name: LONG_PROJECT, level: 1 }).waitFor({ state: 'detached' });
  assert.deepEqual(app.errors, []);
});

// A letter with hundreds of combining marks is one cluster that no rule breaks, wider
// than the window: as a project's name and topic it neither pushes the page's buttons out
// of reach nor lies over them.
test('ALetterWithHundredsOfMarksInAProjectsNameKeepsItsButtonsInReach', async () => {
  const app = await startDone('mark-flood');
  const flood = (c) => c + '\u0301\u0336\u0489\u0317'.repeat(125);
  const p = project(app, flood('S') + 'hop', { root: '/srv/mark-flood' });
  idea(app, { name: 'Plain idea', projectId: p });
  await app.invoke('set_project_topics', { id: p, topics: [flood('T') + 'opic'] });
  const page = await app.open();
  await page.setViewportSize({ width: 1240, height: 820 });
  await show(page, 'To review');
  await page.locator('.review-item').first().getByRole('button', { name: 'Edit' }).click();
  const panel = page.getByRole('dialog', { name: 'Plain idea' });
  await panel.locator('.facts').getByRole('button').click();
  const head = page.locator('.screen-head h1');
  await head.waitFor();
  assert.deepEqual(await outOfReach(page), [], 'project page');
  const name = await head.boundingBox();
  for (const label of ['New idea', 'Remove']) {
    const b = await page.locator('.screen-head').getByRole('button', { name: label, exact: true }).boundingBox();
    assert.ok(name.x + name.width <= b.x, `the name ends at ${name.x + name.width}, ${label} starts at ${b.x}`);
  }
  assert.deepEqual(app.errors, []);
});

// A project's name of ten thousand letters on the map: its label is cut, so the map
// still fits its cells to the window instead of zooming out to fit the name.
test('AProjectNameOfTenThousandLettersLeavesTheMapItsSize', async () => {
  const app = await startDone('map-long-name');
  const p = project(app, 'P'.repeat(10000), { root: '/srv/map-long-name' });
  const d = project(app, 'docs');
  chat(app, 'c-long', p, 'one');
  chat(app, 'c-docs', d, 'two');
  idea(app, { name: 'Long', projectId: p, chatId: 'c-long', status: 'reviewed' });
  idea(app, { name: 'Docs', projectId: d, chatId: 'c-docs', status: 'reviewed' });
  await app.page.emulateMedia({ reducedMotion: 'reduce' });
  const page = await app.open();
  await page.setViewportSize({ width: 1240, height: 820 });
  const docs = page.locator(`[data-project="${d}"] > circle`);
  await docs.waitFor();
  await until(async () => {
    const b = await docs.boundingBox();
    return b && b.width > 60 && b.x >= 0 && b.x + b.width <= 1240;
  }, 'the other cell drawn at its size inside the window');
  assert.ok((await page.locator(`[data-project="${p}"] .map-label`).textContent()).length < 100);
  assert.deepEqual(app.errors, []);
});

// A toast that names a project of one word of thousands of letters keeps its Undo in
// the window, and the Undo works.
test('AToastNamingALongProjectKeepsItsUndoInReach', async () => {
  const app = await startDone('toast-long-name');
  const p = project(app, 'shop');
  const LONG = 'D'.repeat(5000);
  const d = project(app, LONG, { root: '/srv/toast-long' });
  chat(app, 'c-shop', p, 'one');
  idea(app, { name: 'Other idea', projectId: p, chatId: 'c-shop', status: 'reviewed' });
  idea(app, { name: 'Docs idea', projectId: d, status: 'reviewed' });
  const page = await app.open();
  await page.setViewportSize({ width: 1240, height: 820 });
  await page.getByRole('tab', { name: 'Table' }).click();
  await page.getByRole('button', { name: 'More actions: Other idea' }).click();
  const menu = page.getByRole('menu', { name: 'More actions: Other idea' });
  await menu.getByRole('menuitem', { name: /^Copy to/ }).click();
  await menu.getByRole('group', { name: 'Copy to' }).getByRole('menuitem', { name: LONG }).click();
  const copies = () => app.sql(`SELECT COUNT(*) FROM memories WHERE project_id = ${d} AND name = 'Other idea'`);
  await until(() => copies() === '1', 'the copy');
  const undo = page.getByRole('status').getByRole('button', { name: 'Undo' });
  const box = await undo.boundingBox();
  assert.ok(box && box.x >= 0 && box.x + box.width <= 1240 && box.y >= 0 && box.y + box.height <= 820, 'Undo at ' + JSON.stringify(box));
  assert.equal(await page.evaluate(() => document.scrollingElement.scrollWidth <= innerWidth), true);
  await undo.click();
  await until(() => copies() === '0', 'the copy undone');
  assert.deepEqual(app.errors, []);
});

// A suggestion's options name each idea and where it lives: a project name or a
// description of one long word breaks inside the option instead of laying the option's
// texts out tens of thousands of pixels wide behind its edge.
test('ALongWordInASuggestionsOptionBreaksInsideIt', async () => {
  const app = await startDone('long-option');
  const p = project(app, LONG_PROJECT, { root: '/srv/long-option' });
  const q = project(app, 'docs');
  const text = 'Always run the database migrations before the integration tests start';
  for (const projectId of [p, q]) {
    idea(app, { name: 'Run migrations first', description: 'D' + 'd'.repeat(4000), body: text, projectId, status: 'reviewed' });
  }
  const page = await app.open();
  await page.setViewportSize({ width: 1240, height: 820 });
  await show(page, 'To review');
  const option = page.locator('.suggestion .choice-item').first();
  await option.waitFor();
  const out = await page.locator('.suggestion .choice-item').evaluateAll((items) => items.flatMap((item) => {
    const edge = item.getBoundingClientRect().right;
    return [...item.querySelectorAll('.label, .hint')].filter((el) => el.getBoundingClientRect().right > edge + 1)
      .map((el) => `${el.className} ends at ${Math.round(el.getBoundingClientRect().right)}, its option at ${Math.round(edge)}`);
  }));
  assert.deepEqual(out, []);
  assert.equal(await page.locator('.suggestion .choice-item').count(), 2);
  assert.deepEqual(app.errors, []);
});

// Whether the text node that holds `text` inside `selector` shows its first letter left of
// its last, as a left-to-right text is written.
function readsLeftToRight(page, selector, text) {
  return page.evaluate(([sel, want]) => {
    for (const root of document.querySelectorAll(sel)) {
      const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        const at = n.data.indexOf(want);
        if (at < 0) continue;
        const x = (i) => { const r = document.createRange(); r.setStart(n, i); r.setEnd(n, i + 1); return r.getBoundingClientRect().x; };
        return x(at) < x(at + want.length - 1);
      }
    }
    return null;
  }, [selector, text]);
}

test('AProjectNameEndingInARightToLeftOverrideTurnsNoTextAfterIt', async () => {
  const app = await startDone('bidi-override');
  const p = project(app, 'shop\u202E');
  // Of the two, only Alpha's row names its project, and only it is a reference.
  idea(app, { name: 'Alpha', projectId: p, status: 'reviewed', type: 'reference' });
  const beta = idea(app, { name: 'Beta', projectId: p, status: 'reviewed' });
  await app.invoke('make_global', { id: beta });
  const page = await app.open();

  await show(page, 'Ideas');
  await page.getByRole('tab', { name: 'By project' }).click();
  await page.locator('.idea-row', { hasText: 'Alpha' }).waitFor();
  assert.equal(await readsLeftToRight(page, '.idea-row .idea-meta', 'Reference'), true, 'the type after the project name');

  await show(page, 'Global memory');
  await page.locator('.idea-row', { hasText: 'Beta' }).click();
  await page.getByRole('dialog', { name: 'Beta' }).locator('.activity li').first().waitFor();
  assert.equal(await readsLeftToRight(page, '.activity', 'scope project -> global'), true, 'the event detail after the project name');
  assert.deepEqual(app.errors, []);
});

// A chat title put into a sentence keeps its direction marks to itself, whether it leaves
// an override or an isolate open or closes one it never opened, and a title with "Mac"
// in it is not made local as the sentence's own words are.
test('ATitleInsideASentenceTurnsNoWordAfterItAndStaysAsWritten', async () => {
  const app = await startDone('bidi-sentence');
  const p = project(app, 'shop');
  const titles = ['Mac notes \u202E', 'open \u2067isolate', 'stray \u2069\u202Eclose'];
  titles.forEach((title, i) => {
    chat(app, 'c-' + i, p, title);
    idea(app, { name: 'Idea ' + i, projectId: p, chatId: 'c-' + i, status: 'reviewed' });
  });
  const page = await app.open();
  for (const [i, title] of titles.entries()) {
    await openChat(page, 'c-' + i);
    await page.locator('[data-chat-panel]').getByRole('button', { name: 'Remove', exact: true }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('leaves Noverra.').waitFor();
    assert.equal(await readsLeftToRight(page, '[role="dialog"]', 'leaves Noverra.'), true, JSON.stringify(title));
    assert.equal(await dialog.getByText('leaves Noverra.').evaluate((el, want) => el.textContent.includes(want), title), true, 'the title as written');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.locator('[data-chat-panel] .icon[aria-label="Close"]').click();
  }
  assert.deepEqual(app.errors, []);
});

// An idea saved without a name is called by its description, else by the first line of
// its text (without its Markdown marks), in every place that shows it: its row's and its
// panel's accessible names and the text in the name's place, the description not
// repeated under it.
test('AnIdeaWithoutANameIsCalledByItsDescriptionOrItsFirstLineEverywhere', async () => {
  const app = await startDone('no-name');
  await app.page.emulateMedia({ reducedMotion: 'reduce' });
  const shop = project(app, 'shop');
  chat(app, 'chat-1', shop, 'Fix the cart');
  const described = 'Prefer small commits';
  const firstLine = 'Keep prices in cents';
  const byDesc = idea(app, { name: '', description: described, body: 'Reviewers read them faster.', projectId: shop, chatId: 'chat-1' });
  const byBody = idea(app, { name: '  ', body: '\n## Keep **prices** in `cents`\nRounding happens once.', projectId: shop, chatId: 'chat-1' });
  // The map shows a chat once it has an accepted idea.
  idea(app, { name: 'Round prices once', projectId: shop, chatId: 'chat-1', status: 'reviewed' });
  const page = await app.open();
  const main = page.locator('main');
  const nameOf = (loc) => loc.evaluate((el) => el.getAttribute('aria-label'));
  const places = [
    {
      where: 'To review',
      open: () => show(page, 'To review'),
      item: (name) => main.getByRole('listitem', { name, exact: true }),
      shown: '.idea-name',
    },
    {
      where: 'the Ideas screen',
      open: async () => { await show(page, 'Ideas'); await page.getByRole('tab', { name: 'By project' }).click(); },
      item: (name) => main.locator('.idea-row').filter({ has: page.getByRole('button', { name }) }),
      shown: '.idea-name',
    },
    {
      where: 'the chat panel',
      open: async () => { await show(page, 'Map'); await openChat(page, 'chat-1'); },
      item: (name) => page.locator('[data-chat-panel]').getByRole('listitem', { name, exact: true }),
      shown: '.idea-name',
    },
    {
      where: 'the table',
      open: async () => { await page.locator('[data-chat-panel] .icon[aria-label="Close"]').click(); await page.getByRole('tab', { name: 'Table' }).click(); },
      item: (name) => main.locator('tr[data-idea]').filter({ has: page.getByRole('button', { name: 'More actions: ' + name, exact: true }) }),
      shown: 'td.idea-name',
    },
  ];
  for (const p of places) {
    await p.open();
    for (const [id, name] of [[byDesc, described], [byBody, firstLine]]) {
      const item = p.item(name);
      await item.first().waitFor().catch(() => assert.fail(`${p.where}: no item named "${name}"`));
      assert.equal(await item.count(), 1, `${p.where}: ${id}`);
      assert.equal((await item.locator(p.shown).textContent()).trim(), name, `${p.where}: the name's place of ${id}`);
      assert.equal(await item.getByText(described).count(), id === byDesc ? 1 : 0, `${p.where}: the description of ${id} shown twice`);
    }
  }
  await page.getByRole('tab', { name: 'Map' }).click();

  // The idea panel: its dialog's name and its heading.
  await show(page, 'To review');
  for (const name of [described, firstLine]) {
    await main.getByRole('listitem', { name, exact: true }).getByRole('button', { name: 'Edit' }).click();
    const panel = page.getByRole('dialog', { name, exact: true });
    await panel.getByRole('heading', { name, exact: true, level: 2 }).waitFor();
    assert.equal(await nameOf(panel), name);
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });
  }
  assert.deepEqual(app.errors, []);
});

// A body of a megabyte (the store holds what a session wrote): the inbox draws a clamped
// body only as far as its few lines reach, "more" and the idea panel show all of it. A
// body of a few hundred thousand marks is drawn too, without throwing.
test('AMegabyteBodyIsDrawnAsFarAsTheInboxShowsItAndWholeInThePanel', async () => {
  const app = await startDone('megabyte-body');
  const p = project(app, 'shop');
  const LINES = 524288;
  const MARKS = 100000;
  const lines = idea(app, { name: 'Many lines', projectId: p });
  const marks = idea(app, { name: 'Many marks', projectId: p });
  app.sql(`UPDATE memories SET body = replace(hex(zeroblob(${LINES})), '00', 'a' || char(10)) WHERE id = ${q(lines)}`);
  app.sql(`UPDATE memories SET body = replace(hex(zeroblob(${MARKS})), '00', '\`a\`b') WHERE id = ${q(marks)}`);
  const page = await app.open();
  await show(page, 'To review');
  const count = (loc, ch) => loc.evaluate((el, c) => el.textContent.split(c).length - 1, ch);
  for (const [name, letter, n] of [['Many lines', 'a', LINES], ['Many marks', 'b', MARKS]]) {
    const row = page.locator('.review-item', { hasText: name });
    const body = row.locator('.review-body .md');
    await body.waitFor();
    const drawn = await body.evaluate((el) => el.textContent.length);
    assert.ok(drawn <= 8000, `${name}: ${drawn} characters drawn in the clamped view`);
    await row.getByRole('button', { name: 'more' }).click();
    await until(async () => (await count(body, letter)) === n, name + ': the whole body after more');
    await row.getByRole('button', { name: 'Edit' }).click();
    const panel = page.getByRole('dialog', { name });
    await panel.locator('.idea-body').waitFor();
    assert.equal(await count(panel.locator('.idea-body'), letter), n, name + ': the whole body in the panel');
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });
  }
  assert.deepEqual(app.errors, []);
});
