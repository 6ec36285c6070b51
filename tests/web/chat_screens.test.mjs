// The chat panel and the chat picker in Chromium against the test host: accepting,
// sharing through the picker and unsharing, the actions offered by an idea's kind, and
// queueing past chats for ideas; checked in the page and the store.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { q, project, chat, idea, ideas, status, events, until, startDone, openChat } from './seed.mjs';

async function start(name, opts) {
  const app = await startDone(name, opts);
  // Without floating the neurons hold still under the pointer.
  await app.page.emulateMedia({ reducedMotion: 'reduce' });
  const page = await app.open();
  return { app, page };
}

const shares = (app, id) => app.sql(`SELECT group_concat(p.name, ',') FROM (SELECT p.name FROM memory_shares s JOIN projects p ON p.id = s.project_id
  WHERE s.memory_id = ${q(id)} ORDER BY p.name) p`);

test('ChatPanelAcceptsSharesThroughThePickerAndUnshares', async () => {
  const { app, page } = await start('chat-panel');
  const shop = project(app, 'shop');
  project(app, 'docs');
  project(app, 'vault', { isPrivate: true });
  chat(app, 'chat-1', shop, 'Fix the cart totals');
  const kept = idea(app, { name: 'Round prices once', projectId: shop, chatId: 'chat-1', status: 'reviewed' });
  const fresh = idea(app, { name: 'Keep cents as integers', projectId: shop, chatId: 'chat-1' });
  const everywhere = idea(app, { name: 'Answer in English', projectId: shop, chatId: 'chat-1', status: 'reviewed', scope: 'global' });
  await page.reload();

  const panel = await openChat(page, 'chat-1');
  assert.equal(await panel.getByRole('heading', { name: 'Fix the cart totals' }).count(), 1);
  assert.equal((await panel.locator('h3 .count').textContent()).trim(), '3');
  await panel.getByRole('button', { name: 'Review 1 proposed idea' }).waitFor();

  // A global idea is marked so and offers neither share, make global nor copy.
  const globalCard = panel.getByRole('listitem', { name: 'Answer in English' });
  await globalCard.getByText('Global', { exact: true }).waitFor();
  for (const name of ['Share', 'Make global', 'Copy']) {
    assert.equal(await globalCard.getByRole('button', { name, exact: true }).count(), 0, name);
  }
  // A proposed idea is accepted from its card and cannot be shared before that.
  const freshCard = panel.getByRole('listitem', { name: 'Keep cents as integers' });
  assert.equal(await freshCard.getByRole('button', { name: 'Share', exact: true }).count(), 0);
  await freshCard.getByRole('button', { name: 'Accept', exact: true }).click();
  await until(() => status(app, fresh) === 'reviewed', 'the accept');

  // The picker lists the other projects, the private one marked, and shares into the picked ones.
  const card = panel.getByRole('listitem', { name: 'Round prices once' });
  await card.getByRole('button', { name: 'Share', exact: true }).click();
  const picker = card.getByRole('group', { name: 'Pick the projects to share with' });
  assert.deepEqual((await picker.locator('[data-share-target] .grow').allTextContents()), ['docs', 'vault']);
  await picker.locator('[data-share-target]', { hasText: 'vault' }).getByText('private').waitFor();
  assert.equal(await picker.getByRole('button', { name: 'Share with 0' }).isDisabled(), true);
  await picker.getByRole('checkbox').first().check();
  await picker.getByRole('checkbox').nth(1).check();
  await picker.getByRole('button', { name: 'Share with 2' }).click();
  await until(() => shares(app, kept) === 'docs,vault', 'the shares');
  assert.deepEqual(events(app, kept), ['shared', 'shared']);
  await page.getByRole('status').filter({ hasText: 'Shared 1 idea' }).waitFor();
  const chips = card.getByRole('group', { name: 'Shared with' });
  await chips.locator('[data-shared-to]').nth(1).waitFor();
  assert.deepEqual((await chips.locator('[data-shared-to]').allTextContents()).map((s) => s.replace('×', '').trim()), ['docs', 'vault']);
  // Every project is a target now: nothing left to share into.
  assert.equal(await card.getByRole('button', { name: 'Share', exact: true }).count(), 0);

  // Unsharing one chip removes that share only.
  await chips.getByRole('button', { name: 'Stop sharing: docs' }).click();
  await until(() => shares(app, kept) === 'vault', 'the unshare');
  assert.deepEqual(events(app, kept), ['shared', 'shared', 'unshared']);
  await chips.locator('[data-shared-to]').nth(1).waitFor({ state: 'detached' });
  assert.equal(events(app, everywhere).length, 0);

  // Escape closes the panel; a click on the project name opens its page.
  await page.keyboard.press('Escape');
  await panel.waitFor({ state: 'detached' });
  const again = await openChat(page, 'chat-1');
  await again.getByRole('button', { name: 'shop' }).click();
  await page.getByRole('heading', { name: 'shop', level: 1 }).waitFor();
  assert.deepEqual(app.errors, []);
});

// A store of many projects: the share picker draws only the rows near the view, and its
// last project, scrolled into view, takes the share.
test('ASharePickerOfManyProjectsDrawsRowsNearTheViewAndSharesIntoTheLastOne', async () => {
  const { app, page } = await start('share-many');
  const shop = project(app, 'shop');
  app.sql(`WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299)
    INSERT INTO projects (root, name, created_at) SELECT printf('/srv/work/t%03d', i), printf('target %03d', i),
      '2024-01-01T00:00:00Z' FROM n`);
  chat(app, 'chat-1', shop, 'Fix the cart totals');
  const kept = idea(app, { name: 'Round prices once', projectId: shop, chatId: 'chat-1', status: 'reviewed' });
  await page.reload();

  const panel = await openChat(page, 'chat-1');
  const card = panel.getByRole('listitem', { name: 'Round prices once' });
  await card.getByRole('button', { name: 'Share', exact: true }).click();
  const picker = card.getByRole('group', { name: 'Pick the projects to share with' });
  const rows = picker.locator('[data-share-target]');
  await rows.first().waitFor();
  assert.ok((await rows.count()) < 100, 'only the projects near the view are drawn');

  const last = (await app.invoke('overview')).projects.filter((p) => p.id !== shop).pop();
  await picker.evaluate((el) => el.scrollIntoView({ block: 'end' }));
  const row = picker.locator(`[data-share-target="${last.id}"]`);
  await row.waitFor();
  await row.getByRole('checkbox').check();
  await picker.getByRole('button', { name: 'Share with 1' }).click();
  await until(() => shares(app, kept) === last.name, 'the share into the last project');
  assert.deepEqual(app.errors, []);
});

// A chat of many ideas: the panel draws only the cards near its view, its last card,
// scrolled to, takes its action, and a share picker left open with a tick on a card
// that scrolled out of the drawing is still open and ticked when the card comes back.
test('AChatOfManyIdeasDrawsTheCardsNearTheViewAndKeepsAnOpenPickerScrolledAway', async () => {
  const { app, page } = await start('chat-many');
  const shop = project(app, 'shop');
  project(app, 'docs');
  project(app, 'vault');
  chat(app, 'chat-1', shop, 'Fix the cart totals');
  ideas(app, Array.from({ length: 80 }, (_, i) => ({
    name: 'Idea ' + String(i).padStart(2, '0'), description: 'What idea ' + i + ' says', projectId: shop, chatId: 'chat-1', status: 'reviewed',
  })));
  const order = (await app.invoke('chat_detail', { id: 'chat-1' })).ideas;
  await page.reload();

  const panel = await openChat(page, 'chat-1');
  assert.equal((await panel.locator('h3 .count').textContent()).trim(), '80');
  const cards = panel.locator('.chat-idea');
  await cards.first().waitFor();
  assert.ok((await cards.count()) < 40, 'only the cards near the view are drawn');

  const first = panel.getByRole('listitem', { name: order[0].name });
  await first.getByRole('button', { name: 'Share', exact: true }).click();
  const picker = first.getByRole('group', { name: 'Pick the projects to share with' });
  await picker.locator('[data-share-target]', { hasText: 'docs' }).getByRole('checkbox').check();

  // To the end: the last card comes into the drawing and the first leaves it.
  const last = panel.getByRole('listitem', { name: order[79].name });
  for (let i = 0; i < 50 && !(await last.count()); i++) {
    await panel.evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await page.waitForTimeout(50);
  }
  await last.getByRole('button', { name: 'Discard', exact: true }).click();
  await until(() => status(app, order[79].id) === 'archived', 'the discard of the last idea');
  await until(async () => (await panel.locator('h3 .count').textContent()).trim() === '79', 'the panel reloaded');
  assert.equal(await first.count(), 0, 'the first card left the drawing');

  // Back to the top: the picker is open as it was left, and shares into the ticked project.
  await panel.evaluate((el) => { el.scrollTop = 0; });
  await picker.waitFor();
  assert.equal(await picker.locator('[data-share-target]', { hasText: 'docs' }).getByRole('checkbox').isChecked(), true);
  await picker.getByRole('button', { name: 'Share with 1' }).click();
  await until(() => shares(app, order[0].id) === 'docs', 'the share');
  assert.deepEqual(app.errors, []);
});

test('AChatOfAPrivateProjectOffersNoShareAndAChatWithoutIdeasSaysSo', async () => {
  const { app, page } = await start('chat-private');
  const vault = project(app, 'vault', { isPrivate: true });
  const shop = project(app, 'shop');
  project(app, 'docs');
  chat(app, 'chat-v', vault, 'Secret plans');
  idea(app, { name: 'Hidden rule', projectId: vault, chatId: 'chat-v', status: 'reviewed' });
  chat(app, 'chat-s', shop, 'Cart chat');
  const gone = idea(app, { name: 'Only discarded', projectId: shop, chatId: 'chat-s', status: 'reviewed' });
  await app.invoke('save_settings', { settings: { ...(await app.invoke('get_settings')), auto_ideas: false } });
  await page.reload();

  const panel = await openChat(page, 'chat-v');
  const card = panel.getByRole('listitem', { name: 'Hidden rule' });
  await card.getByRole('button', { name: 'Make global' }).waitFor();
  assert.equal(await card.getByRole('button', { name: 'Share', exact: true }).count(), 0);
  assert.equal(await card.locator('.drag-handle').count(), 0);

  // Discarding the last idea of a chat leaves the panel saying it has none, with the hint.
  const other = await openChat(page, 'chat-s');
  await other.getByRole('button', { name: 'Discard', exact: true }).click();
  await until(() => status(app, gone) === 'archived', 'the discard');
  await other.getByText('No ideas from this chat yet. Pick it on the map to get ideas from it.').waitFor();
  assert.deepEqual(app.errors, []);
});

test('ChatPickerQueuesPickedChatsAndClearsTheQueueInSpanish', async () => {
  const { app, page } = await start('chat-picker', { lang: 'es-ES' });
  const shop = project(app, 'tienda');
  const vault = project(app, 'caja', { isPrivate: true });
  chat(app, 'seen', shop, 'Con ideas');
  idea(app, { name: 'Una idea', projectId: shop, chatId: 'seen', status: 'reviewed' });
  chat(app, 'old-1', shop, 'Arreglar el carrito', { transcript: true, active: '2024-02-03T10:00:00Z' });
  chat(app, 'old-2', vault, 'Planes', { transcript: true, active: '2024-02-02T10:00:00Z' });
  const asked = () => app.sql("SELECT group_concat(id) FROM sessions WHERE ideas_asked_at IS NOT NULL");
  await page.reload();

  await page.getByRole('button', { name: 'Elegir chats' }).click();
  const dialog = page.getByRole('dialog', { name: 'Elegir chats' });
  await dialog.locator('[data-pick-chat]').nth(1).waitFor();
  assert.deepEqual(await dialog.locator('[data-pick-chat] .grow').allTextContents(), ['Arreglar el carrito', 'Planes']);
  await dialog.locator('[data-pick-chat="old-2"]').getByRole('img', { name: 'privado' }).waitFor();
  // Nothing picked and nothing queued: nothing to confirm.
  assert.equal(await dialog.getByRole('button', { name: 'Vaciar la cola' }).isDisabled(), true);
  await dialog.locator('[data-pick-chat="old-1"]').getByRole('checkbox').check();
  await dialog.getByRole('button', { name: 'Proponer ideas de 1 chat' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal(asked(), 'old-1');
  await page.getByRole('status').filter({ hasText: '1 chat en cola' }).waitFor();
  await page.getByRole('button', { name: '1 chat esperando' }).click();

  // The queued chat comes back picked and marked; unpicking it clears the queue.
  const again = page.getByRole('dialog', { name: 'Elegir chats' });
  const row = again.locator('[data-pick-chat="old-1"]');
  await row.getByText('en cola').waitFor();
  assert.equal(await row.getByRole('checkbox').isChecked(), true);
  await row.getByRole('checkbox').uncheck();
  await again.getByRole('button', { name: 'Vaciar la cola' }).click();
  await page.getByRole('status').filter({ hasText: 'Cola vaciada' }).waitFor();
  assert.equal(asked(), '');

  // Escape closes the dialog without asking anything.
  await page.getByRole('button', { name: 'Elegir chats' }).click();
  await page.getByRole('dialog', { name: 'Elegir chats' }).locator('[data-pick-chat]').first().waitFor();
  await page.keyboard.press('Escape');
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  assert.equal(asked(), '');
  assert.deepEqual(app.errors, []);
});

// A project named at length and a title of one long word share a picker row: the title
// keeps a readable share of the row and neither runs over the other.
test('ChatPickerRowKeepsALongTitleReadableBesideALongProjectName', async () => {
  const { app, page } = await start('chat-picker-long');
  const p = project(app, 'a-project-with-an-extraordinarily-long-name-that-keeps-going-and-going-on');
  const title = 'Supercalifragilisticexpialidocious'.repeat(2);
  chat(app, 'long-1', p, title, { transcript: true });
  await page.reload();
  await page.getByRole('button', { name: 'Pick chats' }).click();
  const row = page.getByRole('dialog', { name: 'Pick chats' }).locator('[data-pick-chat="long-1"]');
  await row.waitFor();
  const box = await row.evaluate((r) => {
    const part = (el) => ({ width: el.clientWidth, overflow: el.scrollWidth - el.clientWidth });
    return { row: r.clientWidth, title: part(r.querySelector('.grow')), project: part(r.querySelector('.hint')) };
  });
  assert.ok(box.title.width >= 0.4 * box.row, JSON.stringify(box));
  assert.ok(box.title.overflow <= 1 && box.project.overflow <= 1, JSON.stringify(box));
  assert.equal(await row.locator('.grow').textContent(), title);
  assert.deepEqual(app.errors, []);
});
