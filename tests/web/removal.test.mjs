// Removing chats and projects in Chromium against the test host: what the removal dialog
// says goes with them, the store after Confirm, Undo and Removed items bringing them back;
// and how long each kind of toast stays, on the page's own clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { q, project, chat, idea, until, show, startDone, openProject, openChat } from './seed.mjs';

const TAIL = ['You can bring it back from Settings, Removed items.', 'Your other synced computers remove it too.'];
const CHAT_TAIL = ['The chat stays in Claude Code.', ...TAIL];
const PROJECT_TAIL = ['The folder and its chats stay in Claude Code.', ...TAIL];

// shop: four chats whose ideas make every line of the dialog; docs: one chat, no ideas.
function seedShop(app) {
  const shop = project(app, 'shop');
  const docs = project(app, 'docs');
  chat(app, 'quiet', shop, 'Quiet chat', { active: '2024-02-04T10:00:00Z' });
  chat(app, 'one', shop, 'One proposed', { active: '2024-02-03T10:00:00Z' });
  chat(app, 'mix', shop, 'Mixed chat', { active: '2024-02-02T10:00:00Z' });
  chat(app, 'globals', shop, 'Global chat', { active: '2024-02-01T10:00:00Z' });
  chat(app, 'readme', docs, 'Readme chat');
  const ids = {
    oneNew: idea(app, { name: 'Proposed alone', projectId: shop, chatId: 'one' }),
    mixKept: idea(app, { name: 'Accepted in mix', projectId: shop, chatId: 'mix', status: 'reviewed' }),
    mixNew: idea(app, { name: 'Proposed in mix', projectId: shop, chatId: 'mix' }),
    mixGlobal: idea(app, { name: 'Global from mix', projectId: shop, chatId: 'mix', scope: 'global', status: 'reviewed' }),
    pinned: idea(app, { name: 'Pinned in globals', projectId: shop, chatId: 'globals', status: 'pinned' }),
    g1: idea(app, { name: 'Global one', projectId: shop, chatId: 'globals', scope: 'global', status: 'reviewed' }),
    g2: idea(app, { name: 'Global two', projectId: shop, chatId: 'globals', scope: 'global', status: 'reviewed' }),
  };
  return { shop, docs, ids };
}

// A window wide enough that the map's side box leaves the project labels free.
async function startWide(name) {
  const app = await startDone(name);
  await app.page.setViewportSize({ width: 1600, height: 1000 });
  return app;
}

const statuses = (app, ids) => Object.fromEntries(Object.entries(ids).map(([k, id]) =>
  [k, app.sql(`SELECT status || '/' || COALESCE(hidden_status, '-') FROM memories WHERE id = ${q(id)}`)]));
const hidden = (app) => app.sql("SELECT COALESCE(group_concat(id), '') FROM (SELECT id FROM sessions WHERE hidden_at IS NOT NULL "
  + "UNION ALL SELECT name FROM projects WHERE hidden_at IS NOT NULL ORDER BY 1)");

async function dialogLines(page, title) {
  const dialog = page.getByRole('dialog', { name: title });
  await dialog.getByText(TAIL[1]).waitFor();
  return { dialog, lines: await dialog.locator('p').allTextContents() };
}

const CHAT_PREVIEWS = [
  { title: 'Quiet chat', lines: ['The chat “Quiet chat” leaves Noverra.', 'No ideas go with it.'] },
  // One idea, even a proposed one, is no "some of them".
  { title: 'One proposed', lines: ['The chat “One proposed” leaves Noverra.', 'One idea goes with it.'] },
  { title: 'Mixed chat', lines: ['The chat “Mixed chat” leaves Noverra.', '2 ideas go with it.',
    'Some of them are still waiting for review.', 'One global idea stays.'] },
  { title: 'Global chat', lines: ['The chat “Global chat” leaves Noverra.', 'One idea goes with it.', '2 global ideas stay.'] },
];

test('RemovalDialogTellsWhatGoesWithAChatOrAProjectAndCancelKeepsAll', async () => {
  const app = await startWide('removal-preview');
  const { shop, docs, ids } = seedShop(app);
  const before = statuses(app, ids);
  const page = await app.open();
  await openProject(page, shop, 'shop');
  await page.getByRole('tab', { name: /Chats/ }).click();
  for (const c of CHAT_PREVIEWS) {
    await page.getByRole('button', { name: 'Remove this chat from Noverra: ' + c.title }).click();
    const { dialog, lines } = await dialogLines(page, 'Remove this chat?');
    assert.deepEqual(lines, [...c.lines, ...CHAT_TAIL], c.title);
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
  }
  await page.getByRole('button', { name: 'Remove', exact: true }).click();
  let shown = await dialogLines(page, 'Remove this project?');
  assert.deepEqual(shown.lines, ['The project and its 4 chats leave Noverra.', '4 ideas go with it.',
    'Some of them are still waiting for review.', '3 global ideas stay.', ...PROJECT_TAIL]);
  await page.keyboard.press('Escape');
  await shown.dialog.waitFor({ state: 'detached' });

  await show(page, 'Map');
  await openProject(page, docs, 'docs');
  await page.getByRole('button', { name: 'Remove', exact: true }).click();
  shown = await dialogLines(page, 'Remove this project?');
  assert.deepEqual(shown.lines, ['The project and its one chat leave Noverra.', 'No ideas go with it.', ...PROJECT_TAIL]);
  await shown.dialog.getByRole('button', { name: 'Cancel' }).click();
  await page.waitForTimeout(300);
  assert.equal(hidden(app), '');
  assert.deepEqual(statuses(app, ids), before);
  assert.deepEqual(app.errors, []);
});

test('ARemovedChatComesBackByUndoAndARemovedProjectFromRemovedItems', async () => {
  const app = await startWide('removal');
  const { shop, ids } = seedShop(app);
  const before = statuses(app, ids);
  const page = await app.open();

  // From the chat panel: Confirm closes the panel and hides the chat's own ideas, not its global one.
  const panel = await openChat(page, 'mix');
  await panel.getByRole('button', { name: 'Remove', exact: true }).click();
  await (await dialogLines(page, 'Remove this chat?')).dialog.getByRole('button', { name: 'Remove', exact: true }).click();
  await panel.waitFor({ state: 'detached' });
  const removed = page.getByRole('status').filter({ hasText: 'Chat removed' });
  await removed.waitFor();
  await until(() => hidden(app) === 'mix', 'the chat hidden');
  assert.deepEqual(statuses(app, ids), { ...before, mixKept: 'archived/reviewed', mixNew: 'archived/new' });
  await removed.getByRole('button', { name: 'Undo' }).click();
  await page.getByRole('status').filter({ hasText: 'Undone' }).waitFor();
  await until(() => hidden(app) === '', 'the chat back');
  assert.deepEqual(statuses(app, ids), before);

  // From the project page: Confirm returns to the map, and the project is gone from it.
  await openProject(page, shop, 'shop');
  await page.getByRole('button', { name: 'Remove', exact: true }).click();
  await (await dialogLines(page, 'Remove this project?')).dialog.getByRole('button', { name: 'Remove', exact: true }).click();
  await page.getByRole('status').filter({ hasText: 'Project removed' }).waitFor();
  await until(() => hidden(app) === 'shop', 'the project hidden');
  await page.locator('[data-project]').first().waitFor();
  assert.equal(await page.locator(`[data-project="${shop}"]`).count(), 0);
  const gone = statuses(app, ids);
  assert.deepEqual(gone, { ...before, oneNew: 'archived/new', mixKept: 'archived/reviewed', mixNew: 'archived/new',
    pinned: 'archived/pinned' });

  // Removed items lists it with what went along; Restore puts every idea back as it was.
  await show(page, 'Settings');
  const section = page.getByRole('region', { name: 'Removed items' });
  await section.getByText('4 chats · 4 ideas').waitFor();
  await section.getByRole('button', { name: 'Restore: shop' }).click();
  await page.getByRole('status').filter({ hasText: 'Restored' }).waitFor();
  await until(() => hidden(app) === '', 'the project back');
  assert.deepEqual(statuses(app, ids), before);
  await section.getByText('Nothing removed.').waitFor();

  // A chat removed by itself (here by another window) is listed as a chat, and comes back from there.
  await app.invoke('remove_chat', { id: 'one' });
  await section.getByRole('button', { name: 'Restore: One proposed' }).waitFor({ timeout: 5000 });
  await section.getByText(/1 idea$/).waitFor();
  await section.getByRole('button', { name: 'Restore: One proposed' }).click();
  await until(() => hidden(app) === '', 'the chat back from Removed items');
  assert.deepEqual(statuses(app, ids), before);
  assert.deepEqual(app.errors, []);
});

// A toast stays 2,200 ms; with a button or as an error 6,500 ms, counted from the newest
// toast. The page's clock is held from the last click on and moved by hand, so the
// figures are exact whatever the machine's load.
const TOAST_CASES = [
  { kind: 'plain', act: (page) => page.getByRole('button', { name: 'Re-import' }).click(),
    toast: (page) => page.getByRole('status').filter({ hasText: /^Imported: / }), ms: 2200 },
  // The idea is deleted by another process after the list was drawn; the error replaces a
  // plain toast whose own time must not end the error's early.
  { kind: 'error after a plain one', act: async (page, app) => {
    await page.getByRole('button', { name: 'Re-import' }).click();
    await page.getByRole('status').filter({ hasText: /^Imported: / }).waitFor();
    await page.clock.runFor(1000);
    app.sql("DELETE FROM memories WHERE name = 'Gone meanwhile'");
    await page.getByRole('button', { name: 'Recover: Gone meanwhile' }).click();
  }, toast: (page) => page.getByRole('alert').filter({ hasText: /^Something went wrong: .*not found/ }), ms: 6500 },
  { kind: 'with Undo', setup: async (page, app) => {
    await show(page, 'Map');
    await openProject(page, app.shop, 'shop');
    await page.getByRole('tab', { name: /Chats/ }).click();
    await page.getByRole('button', { name: 'Remove this chat from Noverra: Quiet chat' }).click();
    await dialogLines(page, 'Remove this chat?');
  }, act: (page) => page.getByRole('dialog').getByRole('button', { name: 'Remove', exact: true }).click(),
  toast: (page) => page.getByRole('status').filter({ hasText: 'Chat removed' }).filter({ has: page.getByRole('button', { name: 'Undo' }) }),
  ms: 6500 },
];

test('ToastsStayTheirTimeOnThePagesClock', async () => {
  const app = await startWide('toasts');
  app.shop = project(app, 'shop');
  chat(app, 'quiet', app.shop, 'Quiet chat');
  idea(app, { name: 'Gone meanwhile', status: 'archived' });
  await app.page.clock.install();
  const page = await app.open();
  await show(page, 'Settings');
  await page.getByRole('button', { name: 'Recover: Gone meanwhile' }).waitFor();
  for (const c of TOAST_CASES) {
    if (c.setup) await c.setup(page, app);
    // A minute ahead: still ahead after whatever the loaded page does meanwhile.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 60000));
    await c.act(page, app);
    const toast = c.toast(page);
    await toast.waitFor();
    await page.clock.runFor(c.ms - 100);
    assert.equal(await toast.count(), 1, `the ${c.kind} toast still shown at ${c.ms - 100} ms`);
    await page.clock.runFor(100);
    await toast.waitFor({ state: 'detached', timeout: 2000 });
    await page.clock.resume();
  }
  assert.equal(app.sql("SELECT hidden_at IS NOT NULL FROM sessions WHERE id = 'quiet'"), '1');
  assert.deepEqual(app.errors, []);
});
