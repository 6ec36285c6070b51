// Drops on the map in Chromium against the test host: a private project's chat is refused
// and shares nothing, Shift collects several targets for one share with Undo, an idea
// dragged from the chat panel onto the Global dock becomes global and its neuron pulses.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { App, doneStore } from './harness.mjs';
import { q, project, chat, idea, until } from './seed.mjs';

const apps = [];
after(async () => { for (const a of apps) await a.stop(); });

async function center(page, selector) {
  const b = await page.locator(selector).first().boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}

// Presses on `from`, moves through each of `via` (with Shift held when asked) and releases on the last.
async function drag(page, from, via, { shift = false } = {}) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x + 12, from.y + 12, { steps: 3 });
  if (shift) await page.keyboard.down('Shift');
  for (const p of via) await page.mouse.move(p.x, p.y, { steps: 8 });
  if (shift) await page.keyboard.up('Shift');
  await page.mouse.up();
}

const shareRows = (app) => app.sql(`SELECT group_concat(p.name, ',') FROM (SELECT p.name FROM memory_shares s JOIN projects p ON p.id = s.project_id ORDER BY p.name) p`);

test('PrivateChatDropIsRefusedShiftSharesToSeveralAndAnIdeaDropsOnTheGlobalDock', async () => {
  const app = await App.start('map-drops', {
    seed: async (a) => {
      await doneStore(a).catch(() => {});
      const vault = project(a, 'vault', { isPrivate: true });
      const shop = project(a, 'shop');
      const docs = project(a, 'docs');
      const blog = project(a, 'blog');
      chat(a, 'v1', vault, 'Secret chat');
      idea(a, { name: 'Vault rule', projectId: vault, chatId: 'v1', status: 'reviewed' });
      chat(a, 's1', shop, 'Shop chat');
      a.shopIdea = idea(a, { name: 'Shop rule', projectId: shop, chatId: 's1', status: 'reviewed' });
      idea(a, { name: 'Docs rule', projectId: docs, status: 'reviewed' });
      idea(a, { name: 'Blog rule', projectId: blog, status: 'reviewed' });
      a.ids = { vault, shop, docs, blog };
    },
  });
  apps.push(app);
  const page = app.page;
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await app.open();
  await page.locator('[data-chat="s1"] circle').waitFor();
  const cell = (id) => center(page, `[data-project="${id}"] > circle`);

  // A chat of a private project: the hint and the toast refuse, nothing is stored.
  await drag(page, await center(page, '[data-chat="v1"] circle'), [await cell(app.ids.docs)]);
  await page.getByRole('alert').filter({ hasText: "A private project doesn't share its ideas" }).waitFor();
  assert.equal(app.sql('SELECT COUNT(*) FROM memory_shares'), '0');
  assert.equal(app.sql("SELECT COUNT(*) FROM events WHERE kind = 'shared'"), '0');

  // Shift held over docs, then blog: one share_chat into both; Undo takes both back.
  await drag(page, await center(page, '[data-chat="s1"] circle'), [await cell(app.ids.docs), await cell(app.ids.blog)], { shift: true });
  await until(() => shareRows(app) === 'blog,docs', 'the shares');
  await page.getByRole('status').filter({ hasText: 'Shared 1 idea' }).getByRole('button', { name: 'Undo' }).click();
  await until(() => app.sql('SELECT COUNT(*) FROM memory_shares') === '0', 'the undo');

  // The chat panel's idea dragged onto the Global dock becomes global; its neuron and the dock pulse.
  await page.locator('[data-chat="s1"] circle').click();
  const handle = page.locator('[data-chat-panel="s1"] .drag-handle').first();
  await handle.waitFor();
  const dock = await center(page, '[data-dock="global"]');
  await drag(page, await center(page, '[data-chat-panel="s1"] .drag-handle'), [dock]);
  await until(() => app.sql(`SELECT scope FROM memories WHERE id = ${q(app.shopIdea)}`) === 'global', 'the idea made global');
  await page.locator('[data-chat="s1"][data-pulse="1"]').waitFor();
  await page.locator('[data-dock="global"][data-pulse="1"]').waitFor();
  assert.deepEqual(app.errors, []);
});

test('AnIdeaDraggedFromThePanelOntoAProjectIsSharedThere', async () => {
  const app = await App.start('map-idea-drop', {
    seed: async (a) => {
      await doneStore(a).catch(() => {});
      const shop = project(a, 'shop');
      a.docs = project(a, 'docs');
      chat(a, 's1', shop, 'Shop chat');
      a.shopIdea = idea(a, { name: 'Shop rule', projectId: shop, chatId: 's1', status: 'reviewed' });
      idea(a, { name: 'Docs rule', projectId: a.docs, status: 'reviewed' });
    },
  });
  apps.push(app);
  const page = app.page;
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await app.open();
  await page.locator('[data-chat="s1"] circle').click();
  await page.locator('[data-chat-panel="s1"] .drag-handle').waitFor();
  const target = await center(page, `[data-project="${app.docs}"] > circle`);
  await drag(page, await center(page, '[data-chat-panel="s1"] .drag-handle'), [target]);
  await until(() => shareRows(app) === 'docs', 'the share');
  await page.getByRole('status').filter({ hasText: 'Shared “Shop rule”' }).waitFor();
  await page.locator(`[data-chat-panel="s1"] [data-shared-to="${app.docs}"]`).waitFor();
  assert.deepEqual(app.errors, []);
});
