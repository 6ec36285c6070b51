// The store changed under the open page by another process: a Claude Code session's
// `noverra mcp` on the same data folder, run as a real process, while the user works.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { NOVERRA } from './harness.mjs';
import { q, project, chat, idea, ideas, until, show, startDone } from './seed.mjs';

// One tool call through `noverra mcp`, as a session's server makes it; answers the
// tool's result text.
function mcpCall(app, tool, args, env = {}) {
  return new Promise((resolve, reject) => {
    const server = spawn(NOVERRA, ['mcp'], { env: { ...app.env, ...env }, cwd: app.home, stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    server.stdout.on('data', (b) => { out += b; });
    server.on('error', reject);
    server.on('exit', (code) => {
      const answer = out.split('\n').filter(Boolean).map((l) => JSON.parse(l)).find((m) => m.id === 2);
      if (!answer || !answer.result || answer.result.isError) reject(new Error(`mnem ${tool} failed (${code}): ${out}`));
      else resolve(answer.result.content.map((c) => c.text).join('\n'));
    });
    const send = (m) => server.stdin.write(JSON.stringify({ jsonrpc: '2.0', ...m }) + '\n');
    send({ id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'test', version: '1' } } });
    send({ method: 'notifications/initialized' });
    send({ id: 2, method: 'tools/call', params: { name: tool, arguments: args } });
    server.stdin.end();
  });
}

const field = (app, id, column) => app.sql(`SELECT ${column} FROM memories WHERE id = ${q(id)}`);

async function openFromSearch(page, words, name) {
  await show(page, 'Ideas');
  await page.getByRole('searchbox').fill(words);
  await page.locator('.idea-row', { hasText: name }).click();
  const panel = page.getByRole('dialog', { name });
  await panel.waitFor();
  return panel;
}

test('AnEditInProgressSurvivesASessionChangingTheIdeaAndSavingKeepsBoth', async () => {
  const app = await startDone('edit-under-change');
  const p = project(app, 'shop');
  chat(app, 'c1', p, 'Cart totals');
  const id = idea(app, { name: 'Round prices once', description: 'Before', body: 'Old body', projectId: p, chatId: 'c1', status: 'reviewed' });
  const page = await app.open();
  const panel = await openFromSearch(page, 'Round', 'Round prices once');
  await panel.getByRole('button', { name: 'Edit' }).click();
  await panel.getByLabel('Text').fill('The body the user is writing');

  // A session updates the description while the form is open; the page's next marker
  // poll reloads the idea under the form.
  await mcpCall(app, 'mnem_update', { id, description: 'Changed by a session' });
  await until(async () => (await panel.getByLabel('Description').inputValue()) === 'Changed by a session', 'the reload under the form');
  assert.equal(await panel.getByLabel('Text').inputValue(), 'The body the user is writing');

  await panel.getByRole('button', { name: 'Save' }).click();
  await until(() => field(app, id, 'body') === 'The body the user is writing', 'the save');
  assert.equal(field(app, id, 'description'), 'Changed by a session');
  // The session's text and the one before it stay in the history.
  assert.equal(app.sql(`SELECT group_concat(description, '|') FROM (SELECT description FROM memory_versions WHERE memory_id = ${q(id)} ORDER BY version)`),
    'Before|Changed by a session');
  assert.deepEqual(app.errors, []);
});

test('TheReviewCursorStaysOnItsIdeaWhenASessionProposesOneAboveIt', async () => {
  const app = await startDone('cursor-under-change');
  const root = app.home + '/shop';
  const p = project(app, 'shop', { root });
  chat(app, 'c1', p, 'Cart totals');
  const alpha = idea(app, { name: 'Alpha', projectId: p, chatId: 'c1', created: '2024-03-01T10:00:00Z' });
  const beta = idea(app, { name: 'Beta', projectId: p, chatId: 'c1', created: '2024-03-01T09:00:00Z' });
  const page = await app.open();
  await show(page, 'To review');
  await page.locator('.review-item').first().waitFor();
  await page.keyboard.press('j');
  const cursor = page.locator('.review-item.cursor');
  assert.equal(await cursor.getAttribute('aria-label'), 'Beta');

  // The session's idea is the newest: it comes first, above the cursor.
  await mcpCall(app, 'mnem_save', { name: 'Gamma', description: 'd', body: 'b', type: 'project', scope: 'project', chat: 'c1' }, { CLAUDE_PROJECT_DIR: root });
  await page.locator('.review-item').first().filter({ hasText: 'Gamma' }).waitFor();
  assert.equal(await cursor.getAttribute('aria-label'), 'Beta');
  await page.keyboard.press('a');
  await until(() => field(app, beta, 'status') === 'reviewed', 'the accept of the idea under the cursor');
  assert.equal(field(app, alpha, 'status'), 'new');

  // Its idea gone, the cursor keeps its place: on the next idea.
  await page.locator('.review-item', { hasText: 'Beta' }).waitFor({ state: 'detached' });
  assert.equal(await cursor.getAttribute('aria-label'), 'Alpha');
  assert.deepEqual(app.errors, []);
});

test('AnIdeaPanelWhoseIdeaIsDeletedElsewhereSaysSoAndStillCloses', async () => {
  const app = await startDone('deleted-under-panel');
  const p = project(app, 'shop');
  const id = idea(app, { name: 'Round prices once', projectId: p, status: 'reviewed' });
  const page = await app.open();
  const panel = await openFromSearch(page, 'Round', 'Round prices once');
  await panel.getByRole('button', { name: 'Edit' }).waitFor();
  // Another window discards it and deletes it for good.
  await app.invoke('archive', { id });
  await app.invoke('delete_idea', { id });
  await page.getByRole('alert').filter({ hasText: `memory ${id} not found` }).waitFor();
  await page.getByRole('dialog').getByRole('button', { name: 'Close' }).click();
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  assert.deepEqual(app.errors, []);
});

// A store that refuses a write, as a constraint does: a trigger aborts every status change
// of the ideas named `name`.
function refuseStatusChanges(app, name) {
  app.sql(`CREATE TRIGGER refuse_status BEFORE UPDATE OF status ON memories WHEN NEW.name = ${q(name)}
    BEGIN SELECT RAISE(ABORT, 'refused by a check'); END`);
}
const allowStatusChanges = (app) => app.sql('DROP TRIGGER refuse_status');

test('AcceptUndoAndClosingAFreshIdeaThatTheStoreRefusesSaySoInsteadOfSucceeding', async () => {
  const app = await startDone('refused-writes');
  const p = project(app, 'shop');
  chat(app, 'c1', p, 'Cart totals');
  const id = idea(app, { name: 'Round prices once', projectId: p, chatId: 'c1' });
  const page = await app.open();
  const refused = page.getByRole('alert').filter({ hasText: 'Something went wrong: refused by a check' });

  await show(page, 'To review');
  await page.locator('.review-item').first().waitFor();
  refuseStatusChanges(app, 'Round prices once');
  await page.keyboard.press('a');
  await refused.waitFor();
  assert.equal(await page.getByText('Idea accepted').count(), 0);
  assert.equal(field(app, id, 'status'), 'new');

  // Accepted for real, then the Undo is refused.
  allowStatusChanges(app);
  await page.keyboard.press('a');
  await page.getByRole('status').filter({ hasText: 'Idea accepted' }).waitFor();
  refuseStatusChanges(app, 'Round prices once');
  await page.getByRole('button', { name: 'Undo' }).click();
  await refused.waitFor();
  assert.equal(field(app, id, 'status'), 'reviewed');
  allowStatusChanges(app);
  await refused.waitFor({ state: 'detached', timeout: 10000 });

  // A new idea closed unsaved is discarded; when that fails the idea stays, and the page says so.
  await show(page, 'Global memory');
  await page.getByRole('button', { name: 'New idea' }).click();
  const panel = page.getByRole('dialog', { name: 'New idea' });
  await panel.getByLabel('Name').waitFor();
  refuseStatusChanges(app, 'New idea');
  await panel.getByRole('button', { name: 'Close' }).click();
  await refused.waitFor();
  assert.equal(app.sql("SELECT status FROM memories WHERE name = 'New idea'"), 'reviewed');
  assert.deepEqual(app.errors, []);
});

// The page's own accept raises the change marker as another process's change does. The
// accept reloads the inbox itself; the polls after it must not load it again for the
// same change, while another window's change still reloads it.
test('AnAcceptReloadsTheInboxOnceAndTheNextPollsOnlyForAnotherWindowsChange', async () => {
  const app = await startDone('accept-reloads-once');
  const p = project(app, 'shop');
  chat(app, 'c1', p, 'Cart totals');
  const ids = ideas(app, [{ name: 'Alpha', projectId: p, chatId: 'c1' }, { name: 'Beta', projectId: p, chatId: 'c1' }]);
  const page = await app.open();
  await show(page, 'To review');
  await page.locator('.review-item').first().waitFor();
  // The page's calls from here on, by name.
  await page.evaluate(() => {
    window.__called = [];
    const before = window.fetch;
    window.fetch = (...args) => {
      window.__called.push(String(args[0]).split('/invoke/')[1]);
      return before(...args);
    };
  });
  const called = async (name) => (await page.evaluate(() => window.__called)).filter((n) => n === name).length;

  await page.keyboard.press('a');
  await page.locator('.review-bar').getByText('1 left').waitFor();
  const accepted = ids.find((id) => field(app, id, 'status') === 'reviewed');
  assert.ok(accepted, 'one idea accepted');
  // Two polls at least after the accept's own reload.
  const polls = (await called('change_marker')) + 2;
  for (let i = 0; i < 100 && (await called('change_marker')) < polls; i++) await page.waitForTimeout(100);
  assert.ok((await called('change_marker')) >= polls, 'the page polled twice');
  await page.waitForTimeout(300);
  assert.equal(await called('inbox'), 1, 'the inbox loaded once for the accept');

  // Another window discards the other idea: the next poll reloads the inbox.
  await app.invoke('archive', { id: ids.find((id) => id !== accepted) });
  await page.getByText('Nothing to review').waitFor();
  assert.equal(await called('inbox'), 2);
  assert.deepEqual(app.errors, []);
});

// Another window proposes an idea while the page's accept is ending: the accept's own
// reload read the inbox before it, but the marker the accept took was read after it.
// The page must still show that idea, at once or at the next poll.
test('AChangeElsewhereWhileAnAcceptEndsShowsEvenWhenTheAcceptsMarkerAlreadyCountsIt', async () => {
  const app = await startDone('accept-marker-race');
  const p = project(app, 'shop');
  chat(app, 'c1', p, 'Cart totals');
  ideas(app, [{ name: 'Alpha', projectId: p, chatId: 'c1' }, { name: 'Beta', projectId: p, chatId: 'c1' }]);
  const page = await app.open();
  await show(page, 'To review');
  await page.locator('.review-item').first().waitFor();
  // The first marker asked for after the key is held until the other window wrote.
  let holding = false;
  let release;
  const released = new Promise((r) => { release = r; });
  await page.route('**/invoke/change_marker', async (route) => {
    if (holding) { holding = false; await released; }
    await route.continue();
  });
  holding = true;
  await page.keyboard.press('a');
  await until(() => app.sql("SELECT COUNT(*) FROM memories WHERE status = 'reviewed'") === '1', 'the accept');
  // Time for a reload that does not wait for the marker to read the inbox.
  await page.waitForTimeout(500);
  const gamma = idea(app, { name: 'Gamma from elsewhere', projectId: p, chatId: 'c1' });
  app.sql(`INSERT INTO events (at, kind, memory_id, project_id) VALUES ('2024-03-02T00:00:00Z', 'proposed', ${q(gamma)}, ${p})`);
  release();
  await page.locator('.review-item').filter({ hasText: 'Gamma from elsewhere' }).waitFor({ timeout: 6000 });
  assert.deepEqual(app.errors, []);
});
