// Rows straight in a test app's store and small waits, shared by the screen tests.
import assert from 'node:assert/strict';
import { after } from 'node:test';
import { App, doneStore } from './harness.mjs';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

export const q = (s) => "'" + String(s).replace(/'/g, "''") + "'";
let seq = 0;

export function project(app, name, { root = '/srv/work/' + name, isPrivate = false } = {}) {
  app.sql(`INSERT INTO projects (root, name, created_at) VALUES (${q(root)}, ${q(name)}, '2024-01-01T00:00:00Z')`);
  const id = Number(app.sql(`SELECT id FROM projects WHERE root = ${q(root)}`));
  if (isPrivate) app.sql(`UPDATE projects SET private = 1 WHERE id = ${id}`);
  return id;
}

// A chat; with `transcript` it also gets a transcript file, as the chat picker needs.
export function chat(app, id, projectId, title, { transcript = false, active = '2024-02-01T10:00:00Z' } = {}) {
  let file = null;
  if (transcript) {
    const dir = path.join(app.dir, 'transcripts');
    mkdirSync(dir, { recursive: true });
    file = path.join(dir, id + '.jsonl');
    writeFileSync(file, '{}\n');
  }
  app.sql(`INSERT INTO sessions (id, project_id, started_at, title, last_active_at, transcript_path)
    VALUES (${q(id)}, ${projectId}, '2024-02-01T10:00:00Z', ${q(title)}, ${q(active)}, ${file ? q(file) : 'NULL'})`);
}

// An idea row straight in the store; status "new" is a proposed idea.
export function idea(app, fields) {
  return ideas(app, [fields])[0];
}

// Many idea rows in one statement, as long lists need; returns their ids in order.
export function ideas(app, list) {
  const ids = [];
  const rows = list.map(({ name, projectId = null, chatId = null, status = 'new', scope = projectId == null ? 'global' : 'project',
    body = 'Body of ' + name, description = '', type = 'feedback', author = 'claude', created, use = 0 }) => {
    const id = 'm' + (0x10000000 + ++seq).toString(16);
    const at = created || `2024-03-01T10:${String(seq % 60).padStart(2, '0')}:00Z`;
    ids.push(id);
    return `(${q(id)}, ${q(name)}, ${q(description)}, ${q(body)}, ${q(type)}, ${q(scope)}, ${projectId ?? 'NULL'}, ${q(status)}, ${q(author)},
    ${chatId ? q(chatId) : 'NULL'}, ${q(at)}, ${q(at)}, ${use})`;
  });
  app.sql(`INSERT INTO memories (id, name, description, body, type, scope, project_id, status, author, origin_session, created_at, updated_at, use_count)
    VALUES ${rows.join(',\n')}`);
  return ids;
}

export const status = (app, id) => app.sql(`SELECT status FROM memories WHERE id = ${q(id)}`);
export const events = (app, id) => app.sql(`SELECT kind FROM events WHERE memory_id = ${q(id)} ORDER BY id`).split('\n').filter(Boolean);

export async function until(fn, what) {
  for (let i = 0; i < 50; i++) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail('timed out waiting for ' + what);
}

export async function show(page, name) {
  await page.getByRole('navigation').getByRole('button', { name: new RegExp('^' + name) }).click();
}

// A project's page and a chat's panel, reached from the map as the user does.
export async function openProject(page, id, name) {
  await page.locator(`[data-project="${id}"] .map-label`).click();
  await page.getByRole('heading', { name, level: 1 }).waitFor();
}

export async function openChat(page, id) {
  await page.locator(`[data-chat="${id}"] circle`).click();
  const panel = page.locator(`[data-chat-panel="${id}"]`);
  await panel.locator('.chat-title').waitFor();
  return panel;
}

// A test app on a store whose onboarding and tour are done, stopped after the file's tests.
const started = [];
after(async () => { for (const a of started) await a.stop(); });

export async function startDone(name, opts) {
  const app = await App.start(name, opts);
  started.push(app);
  // Without the onboarding commands the page counts onboarding and tour as done.
  await doneStore(app).catch(() => {});
  return app;
}

// WCAG's contrast ratio of two computed colours ("rgb(r, g, b)" or "rgba(...)"), to one decimal.
export function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = (c.match(/[\d.]+/g) || []).slice(0, 3).map(Number).map((v) => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return Math.round(((hi + 0.05) / (lo + 0.05)) * 10) / 10;
}
