// The page's frame in Chromium against the test host: onboarding, the change-marker
// poll, the tour, Settings, Usage and both languages, checked in the page and the store.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { App, DEVHOST } from './harness.mjs';
import { project, chat, idea, openProject, openChat } from './seed.mjs';
import en from '../../app/web/src/i18n/en.js';

const apps = [];
after(async () => { for (const a of apps) await a.stop(); });

async function start(name, opts) {
  const app = await App.start(name, opts);
  apps.push(app);
  return app;
}

// Commands whose bodies other work lands: a test of a screen that needs one skips until then.
async function needs(t, app, ...names) {
  for (const name of names) {
    try { await app.invoke(name); } catch (e) {
      if (/not available yet/.test(e.message)) { t.skip(name + ' is not built yet'); return false; }
    }
  }
  return true;
}

async function doneStore(app, { tour = true } = {}) {
  await app.invoke('finish_onboarding');
  if (tour) await app.invoke('finish_tour');
}

// A second test host on the same data folder: a writer in another process.
async function otherProcess(app) {
  const key = 'other' + process.pid;
  const host = spawn(DEVHOST, [], { env: { ...app.env, NOVERRA_DEVHOST_KEY: key }, stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise((resolve) => {
    let out = '';
    host.stdout.on('data', (b) => { out += b; const m = out.match(/http:\/\/127\.0\.0\.1:\d+\//); if (m) resolve(m[0]); });
  });
  const invoke = async (name, args) => {
    const r = await fetch(url + 'invoke/' + name, { method: 'POST', headers: { 'X-Noverra-Key': key }, body: JSON.stringify(args) });
    const body = await r.json();
    if (!r.ok) throw new Error(body.error);
    return body;
  };
  return { invoke, stop: () => host.kill('SIGTERM') };
}

test('OnboardingWithoutPastChatsSkipsHistoryAndSavesFreshSettings', async (t) => {
  const app = await start('onboard-fresh');
  if (!await needs(t, app, 'get_settings', 'onboarding_done')) return;
  const page = await app.open();
  await page.getByRole('button', { name: 'Start' }).click();
  await page.getByText('0 projects and 0 ideas found.').waitFor();
  await page.getByRole('button', { name: 'Next' }).click();
  await page.getByRole('radio', { name: /Only when I ask/ }).check();
  await page.getByRole('button', { name: 'Next' }).click();
  // No past chats: straight to connect, with the defaults' path in the hint.
  await page.getByRole('heading', { name: 'Connect Claude Code' }).waitFor();
  await page.getByText('~/.claude/settings.json').waitFor();
  const s = await app.invoke('get_settings');
  assert.equal(s.auto_ideas, false);
  assert.equal(s.catch_up_ideas, false);
  assert.equal(s.ideas_since, null);
  await page.getByRole('button', { name: 'Install' }).click();
  await page.getByRole('heading', { name: 'All set' }).waitFor();
  assert.ok(app.calls().some((c) => c.startsWith('plugin install noverra@noverra')), app.calls().join('\n'));
  assert.equal(app.sql("SELECT COUNT(*) FROM settings WHERE key = 'onboarding_done'"), '0');
  await page.getByRole('button', { name: 'Open Noverra' }).click();
  await page.getByRole('navigation').waitFor();
  assert.equal(app.sql("SELECT COUNT(*) FROM settings WHERE key = 'onboarding_done'"), '1');
  // The tour of a fresh store opens after the wizard.
  await page.getByRole('dialog', { name: 'Welcome' }).waitFor();
  assert.deepEqual(app.errors, []);
});

// Past chats without ideas add the history step; each answer saves its own settings rows.
// ideas_since is the moment of saving when the old chats are not all caught up.
const HISTORY_CASES = [
  { history: 'All past chats', ideas: 'Automatically', rows: { auto_ideas: 'on', catch_up_ideas: 'on' }, since: false, asked: '' },
  { history: 'Start fresh', ideas: 'Only when I ask', rows: { auto_ideas: 'off', catch_up_ideas: 'off' }, since: true, asked: '',
    done: 'Pick chats on the map whenever you want ideas from them.' },
  // The picker preselects the three most recent chats; one of them unpicked leaves two asked.
  { history: 'Let me pick', ideas: 'Automatically', rows: { auto_ideas: 'on', catch_up_ideas: 'off' }, since: true, asked: 'c3,c4',
    unpick: 'c2', done: 'New ideas appear as you work with Claude Code. Review them under To review.' },
];

for (const c of HISTORY_CASES) {
  test(`OnboardingWithPastChats: ${c.history}, ${c.ideas}`, async (t) => {
    const app = await start('onboard-' + c.history.split(' ')[0].toLowerCase());
    if (!await needs(t, app, 'get_settings', 'onboarding_done', 'recent_chats')) return;
    const shop = project(app, 'shop');
    for (const n of [1, 2, 3, 4]) chat(app, 'c' + n, shop, 'Chat ' + n, { transcript: true, active: `2024-02-0${n}T10:00:00Z` });
    // A chat that already gave an idea is not a past chat without ideas.
    chat(app, 'seen', shop, 'Seen', { transcript: true });
    idea(app, { name: 'Keep it', projectId: shop, chatId: 'seen', status: 'reviewed' });
    const page = await app.open();
    const current = () => page.locator('.steps [aria-current=step]').evaluate((li) => [...li.parentNode.children].indexOf(li));
    await page.getByRole('button', { name: 'Start' }).click();
    await page.getByText('1 projects and 1 ideas found.').waitFor();
    await page.getByRole('button', { name: 'Next' }).click();
    await page.getByRole('radio', { name: new RegExp('^' + c.ideas) }).check();
    await page.getByRole('button', { name: 'Next' }).click();
    await page.getByRole('heading', { name: 'Past chats' }).waitFor();
    await page.getByText('4 past chats have no ideas yet. What should happen to them?').waitFor();
    assert.equal(await current(), 3);
    // Back keeps the answer given; nothing is saved before the history step's Next.
    await page.getByRole('button', { name: 'Back' }).click();
    assert.equal(await page.getByRole('radio', { name: new RegExp('^' + c.ideas) }).isChecked(), true);
    await page.getByRole('button', { name: 'Next' }).click();
    assert.equal(app.sql("SELECT COUNT(*) FROM settings WHERE key IN ('auto_ideas', 'catch_up_ideas', 'ideas_since')"), '0');
    await page.getByRole('radio', { name: new RegExp('^' + c.history) }).check();
    const before = new Date(Date.now() - 1000).toISOString();
    await page.getByRole('button', { name: 'Next' }).click();

    if (c.unpick) {
      await page.getByRole('heading', { name: 'Pick chats' }).waitFor();
      const rows = page.locator('[data-pick-chat]');
      await rows.nth(3).waitFor();
      // The chat with an idea is not offered.
      assert.deepEqual(await rows.locator('.grow').allTextContents(), ['Chat 4', 'Chat 3', 'Chat 2', 'Chat 1']);
      const picked = await rows.evaluateAll((ls) => ls.filter((l) => l.querySelector('input').checked).map((l) => l.dataset.pickChat));
      assert.deepEqual(picked, ['c4', 'c3', 'c2']);
      assert.equal(await current(), 3, 'the picker belongs to the history step');
      await page.locator(`[data-pick-chat="${c.unpick}"]`).getByRole('checkbox').uncheck();
      await page.getByRole('button', { name: 'Next' }).click();
    }
    await page.getByRole('heading', { name: 'Connect Claude Code' }).waitFor();
    const rows = Object.fromEntries(app.sql("SELECT key, value FROM settings WHERE key IN ('auto_ideas', 'catch_up_ideas', 'ideas_since')")
      .split('\n').filter(Boolean).map((l) => l.split('|')));
    const since = rows.ideas_since;
    delete rows.ideas_since;
    assert.deepEqual(rows, c.rows);
    if (c.since) {
      assert.match(since, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
      assert.ok(since >= before.slice(0, 19) && since <= new Date(Date.now() + 1000).toISOString(), since);
    } else {
      assert.equal(since, undefined);
    }
    assert.equal(app.sql("SELECT COALESCE(group_concat(id), '') FROM (SELECT id FROM sessions WHERE ideas_asked_at IS NOT NULL ORDER BY id)"), c.asked);

    // Install with the tools left allowed: the plugin is installed and the tools entered.
    assert.equal(await page.getByRole('checkbox', { name: /Allow the Noverra tools/ }).isChecked(), true);
    await page.getByRole('button', { name: 'Install' }).click();
    await page.getByRole('heading', { name: 'All set' }).waitFor();
    assert.equal(await current(), 5);
    if (c.done) await page.getByText(c.done).waitFor();
    assert.ok(app.calls().some((x) => x.startsWith('plugin install noverra@noverra')), app.calls().join('\n'));
    assert.ok(JSON.stringify(app.claudeSettings() || {}).includes('mcp__plugin_noverra_mnem__*'));
    assert.equal(app.sql("SELECT COUNT(*) FROM settings WHERE key = 'onboarding_done'"), '0');
    await page.getByRole('button', { name: 'Open Noverra' }).click();
    await page.getByRole('navigation').waitFor();
    assert.equal(app.sql("SELECT COUNT(*) FROM settings WHERE key = 'onboarding_done'"), '1');
    await page.getByRole('dialog', { name: 'Welcome' }).waitFor();
    // No Settings dot: the page took the integration status that the install returned.
    assert.equal(await page.getByRole('navigation').getByRole('img', { name: 'Plugin not installed' }).count(), 0);
    assert.deepEqual(app.errors, []);
  });
}

test('ToReviewBadgeFollowsAnIdeaProposedByAnotherProcess', async (t) => {
  const app = await start('badge');
  if (!await needs(t, app, 'onboarding_done', 'tour_done')) return;
  await doneStore(app);
  const page = await app.open();
  const nav = page.getByRole('navigation');
  await nav.getByRole('button', { name: 'Map' }).waitFor();
  let overviews = 0;
  page.on('request', (r) => { if (r.url().endsWith('/invoke/overview')) overviews += 1; });
  // An unchanged marker reloads nothing over two polls.
  await page.waitForTimeout(4300);
  assert.equal(overviews, 0);
  const other = await otherProcess(app);
  try {
    const idea = await other.invoke('create_memory', { edit: { name: 'Prefer small commits', description: 'd', body: 'b', type: 'feedback', scope: 'global' } });
    if (idea.status !== 'new') await other.invoke('propose', { id: idea.id });
  } finally { other.stop(); }
  const started = Date.now();
  await nav.getByLabel('To review: 1').waitFor({ timeout: 4500 });
  assert.ok(Date.now() - started <= 4500);
});

test('TourMovesWithArrowsClosesWithEscapeAndStaysClosed', async (t) => {
  const app = await start('tour');
  if (!await needs(t, app, 'tour_done')) return;
  await doneStore(app, { tour: false });
  const page = await app.open();
  await page.getByRole('dialog', { name: 'Welcome' }).waitFor();
  await page.getByText('1 of 13').waitFor();
  await page.keyboard.press('ArrowRight');
  await page.getByText('2 of 13').waitFor();
  await page.keyboard.press('ArrowLeft');
  await page.getByText('1 of 13').waitFor();
  for (let i = 0; i < 12; i++) await page.keyboard.press('ArrowRight');
  await page.getByText('13 of 13').waitFor();
  await page.keyboard.press('Escape');
  await page.getByText('13 of 13').waitFor({ state: 'detached' });
  for (let i = 0; i < 20 && app.sql("SELECT COUNT(*) FROM settings WHERE key = 'tour_done'") !== '1'; i++) await page.waitForTimeout(100);
  assert.equal(app.sql("SELECT COUNT(*) FROM settings WHERE key = 'tour_done'"), '1');
  await page.reload();
  await page.getByRole('navigation').waitFor();
  await page.waitForTimeout(300);
  assert.equal(await page.getByText('1 of 13').count(), 0);
});

// The tour's steps on the chat panel open it and point at it: the panel comes a moment
// after the step, and the step waits for it instead of saying it is not there.
test('TourStepsOnTheChatPanelRingThePanelTheyOpened', async () => {
  const app = await start('tour-panel');
  await doneStore(app, { tour: false });
  const p = project(app, 'shop');
  chat(app, 'chat-1', p, 'Fix the cart');
  idea(app, { name: 'Round prices once', projectId: p, chatId: 'chat-1', status: 'reviewed' });
  await app.page.emulateMedia({ reducedMotion: 'reduce' });
  const page = await app.open();
  await page.getByText('1 of 13').waitFor();
  for (const [n, target] of [[4, 'chat-panel'], [5, 'idea']]) await tourStepRings(page, n, target);
  assert.deepEqual(app.errors, []);
});

// Goes on to tour step `n` and checks that its ring lies around the first element marked
// `target` and that the card does not say it is missing.
async function tourStepRings(page, n, target) {
  while (!(await page.getByText(`${n} of 13`).count())) await page.keyboard.press('ArrowRight');
  const card = page.locator('.tour-card');
  // The step's target may be drawn a moment after the step shows (the chat panel draws
  // its cards once it knows its size), while the ring of the step before still stands.
  await page.locator(`[data-tour="${target}"]`).first().waitFor();
  await page.locator('.tour-ring').waitFor();
  const [ring, el] = await Promise.all([page.locator('.tour-ring').boundingBox(), page.locator(`[data-tour="${target}"]`).first().boundingBox()]);
  assert.ok(ring.x <= el.x && ring.y <= el.y && ring.x + ring.width >= el.x + el.width && ring.y + ring.height >= el.y + el.height,
    JSON.stringify({ target, ring, el }));
  assert.equal(await card.getByText(en['tour.empty']).count(), 0, target);
}

// The map screen remembers its table view; the tour's steps on cells, chats and groups show
// the map for them all the same, and the remembered view stays the user's.
test('TourStepsOnTheMapShowTheMapWhenTheScreenWasLeftInItsTableView', async () => {
  const app = await start('tour-table');
  await doneStore(app, { tour: false });
  const p = project(app, 'shop');
  const q2 = project(app, 'docs');
  chat(app, 'chat-1', p, 'Fix the cart');
  chat(app, 'chat-2', q2, 'Write the guide');
  idea(app, { name: 'Round prices once', projectId: p, chatId: 'chat-1', status: 'reviewed' });
  idea(app, { name: 'Short sentences', projectId: q2, chatId: 'chat-2', status: 'reviewed' });
  await app.invoke('link_projects', { a: p, b: q2 });
  await app.page.emulateMedia({ reducedMotion: 'reduce' });
  const page = await app.open();
  await page.evaluate(() => localStorage.setItem('noverra.map.mode', '"table"'));
  await page.reload();
  await page.getByText('1 of 13').waitFor();
  for (const [n, target] of [[2, 'project'], [3, 'chat'], [6, 'group'], [10, 'global-dock']]) await tourStepRings(page, n, target);
  assert.equal(await page.evaluate(() => localStorage.getItem('noverra.map.mode')), '"table"');
  assert.deepEqual(app.errors, []);
});

test('SettingsSaveBriefingOnReleaseSwitchLanguageAndToggleTools', async (t) => {
  const app = await start('settings');
  if (!await needs(t, app, 'get_settings', 'onboarding_done')) return;
  await doneStore(app);
  await app.invoke('install_integration', { allowTools: false });
  const page = await app.open();
  await page.getByRole('navigation').getByRole('button', { name: 'Settings' }).click();
  const slider = page.getByRole('slider', { name: 'Briefing size' });
  await slider.focus();
  await page.keyboard.down('ArrowRight');
  assert.equal((await app.invoke('get_settings')).briefing_chars, 6000, 'saved before the key was released');
  await page.keyboard.up('ArrowRight');
  for (let i = 0; i < 20 && (await app.invoke('get_settings')).briefing_chars !== 6250; i++) await page.waitForTimeout(100);
  assert.equal((await app.invoke('get_settings')).briefing_chars, 6250);

  const tools = page.getByRole('switch', { name: 'Allow the Noverra tools without asking' });
  const allowed = () => JSON.stringify(app.claudeSettings() || {}).includes('mcp__plugin_noverra_mnem__*');
  assert.equal(allowed(), false);
  // Other switches on the screen may already show the state waited for: watch this one,
  // and give its save to settings.json the time a busy machine takes.
  const settles = async (want) => {
    // Read through the locator: a function run in the page is refused by its security
    // policy whenever playwright has to send it as text.
    for (let i = 0; i < 100 && (await tools.getAttribute('aria-checked')) !== String(want); i++) await page.waitForTimeout(50);
    assert.equal(await tools.getAttribute('aria-checked'), String(want));
    for (let i = 0; i < 40 && allowed() !== want; i++) await page.waitForTimeout(50);
    assert.equal(allowed(), want);
  };
  await tools.click();
  await settles(true);
  await tools.click();
  await settles(false);

  await page.getByRole('button', { name: 'Re-import' }).click();
  await page.getByRole('status').filter({ hasText: /^Imported: 0 new, 0 updated, 0 archived/ }).waitFor();

  await page.getByRole('radio', { name: 'Español' }).check();
  await page.getByRole('heading', { name: 'Ajustes', level: 1 }).waitFor();
  await page.getByRole('navigation').getByRole('button', { name: 'Consumo' }).waitFor();
  assert.equal((await app.invoke('get_settings')).language, 'es');
  assert.equal(await page.getByText('Settings', { exact: true }).count(), 0);
});

test('RemovedItemsRestoreAProject', async (t) => {
  const app = await start('removed');
  if (!await needs(t, app, 'removed', 'onboarding_done')) return;
  await doneStore(app);
  app.sql("INSERT INTO projects (root, name, created_at, hidden_at) VALUES ('/srv/work/shop', 'shop', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
  const page = await app.open();
  await page.getByRole('navigation').getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('button', { name: 'Restore: shop' }).click();
  await page.getByRole('status').filter({ hasText: 'Restored' }).waitFor();
  assert.equal(app.sql("SELECT hidden_at IS NULL FROM projects WHERE name = 'shop'"), '1');
  await page.getByRole('region', { name: 'Removed items' }).getByText('Nothing removed.').waitFor();
});

function localDay(offset) {
  const d = new Date();
  d.setDate(d.getDate() + offset);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

test('UsageShowsTotalsAndOneBarPairPerDay', async (t) => {
  const app = await start('usage');
  if (!await needs(t, app, 'onboarding_done', 'usage_report')) return;
  await doneStore(app);
  app.sql(`INSERT INTO usage_files VALUES ('/x/a.jsonl', '/x', 'chat-a', 0, 'm', '2024-01-01T00:00:00Z');
    INSERT INTO usage_daily VALUES ('/x/a.jsonl', '${localDay(-3)}', 'opus', 1000, 2500, 500, 9000, 3);
    INSERT INTO usage_daily VALUES ('/x/a.jsonl', '${localDay(0)}', 'opus', 100, 1200, 0, 0, 1);
    INSERT OR REPLACE INTO settings (key, value) VALUES ('usage_updated_at', '2024-01-01T00:00:00Z');`);
  const page = await app.open();
  let refreshes = 0;
  page.on('request', (r) => { if (r.url().endsWith('/invoke/usage_refresh')) refreshes += 1; });
  await page.getByRole('navigation').getByRole('button', { name: 'Usage' }).click();
  await page.getByRole('group', { name: 'Output' }).getByText('3.7K').waitFor();
  assert.equal(await page.getByRole('group', { name: 'Input' }).locator('[title]').getAttribute('title'), '1,600');
  // Four calendar days from the first reported one to today, the empty ones as zero.
  assert.equal(await page.locator('svg.chart g').count(), 4);
  assert.equal(await page.locator('svg.chart rect').count(), 8);
  assert.equal(refreshes, 0);
});

test('UsageNeverReadRefreshesExactlyOnce', async (t) => {
  const app = await start('usage-never');
  if (!await needs(t, app, 'onboarding_done', 'usage_report')) return;
  await doneStore(app);
  const page = await app.open();
  let refreshes = 0;
  page.on('request', (r) => { if (r.url().endsWith('/invoke/usage_refresh')) refreshes += 1; });
  await page.getByRole('navigation').getByRole('button', { name: 'Usage' }).click();
  await page.getByText('No usage recorded for this period.').waitFor();
  await page.waitForTimeout(2500);
  assert.equal(refreshes, 1);
});

// A text key shown in place of its text: a group of the tables, a point and an entry, with
// nothing path-like before it ("~/.claude/settings.json" is a path).
const GROUPS = [...new Set(Object.keys(en).map((k) => k.split('.')[0]))];
const KEY = new RegExp(`(?<![\\w/.~-])\\b(${GROUPS.join('|')})\\.[a-zA-Z_][\\w.]*\\b`);

test('EveryScreenShowsTextsNotKeysInBothLanguages', async (t) => {
  const app = await start('walk');
  if (!await needs(t, app, 'onboarding_done', 'get_settings')) return;
  await doneStore(app, { tour: false });
  // Data enough for every list, badge, panel and tour target to be drawn.
  const shop = project(app, 'shop');
  const docs = project(app, 'docs');
  const now = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
  chat(app, 'c1', shop, 'Checkout', { transcript: true, active: now });
  chat(app, 'c2', docs, 'Readme', { transcript: true, active: now });
  idea(app, { name: 'Accepted idea', projectId: shop, chatId: 'c1', status: 'reviewed', type: 'project' });
  idea(app, { name: 'Proposed idea', projectId: shop, chatId: 'c1' });
  idea(app, { name: 'Global idea', status: 'reviewed' });
  idea(app, { name: 'Discarded idea', projectId: docs, status: 'archived' });
  app.sql("INSERT INTO events (kind, memory_id, at) SELECT 'approved', id, '2024-03-02T00:00:00Z' FROM memories");
  await app.page.emulateMedia({ reducedMotion: 'reduce' });
  await app.page.setViewportSize({ width: 1600, height: 1000 });
  const page = await app.open();
  const check = async (where) => {
    await page.waitForTimeout(150);
    assert.doesNotMatch(await page.locator('body').innerText(), KEY, where);
  };
  // Each tab of the screen shown, in turn.
  const tabs = async (where) => {
    const list = page.locator('main [role=tab]');
    for (let i = 0; i < await list.count(); i++) {
      await list.nth(i).click();
      await check(`${where}, tab ${i + 1}`);
    }
  };
  for (const [lang, names] of [['en', ['Ideas', 'Map', 'To review', 'Global memory', 'Usage', 'Settings']],
    ['es', ['Ideas', 'Mapa', 'Por revisar', 'Memoria global', 'Consumo', 'Ajustes']]]) {
    await app.invoke('save_settings', { settings: { ...(await app.invoke('get_settings')), language: lang } });
    app.sql("DELETE FROM settings WHERE key = 'tour_done'");
    await page.reload();
    // The tour, every step of it.
    const tour = page.locator('.tour-card');
    await tour.waitFor();
    for (let i = 1; i <= 13; i++) {
      await tour.getByText(new RegExp(`^${i}\\D+13$`)).waitFor();
      await check(`${lang} tour step ${i}`);
      await page.keyboard.press('ArrowRight');
    }
    await page.keyboard.press('Escape');
    await tour.waitFor({ state: 'detached' });
    for (const name of names) {
      // A sidebar button's name also reads its hint or count after the label.
      await page.getByRole('navigation').getByRole('button', { name: new RegExp(`^${name}`) }).first().click();
      await check(`${lang} ${name}`);
      await tabs(`${lang} ${name}`);
    }
    await page.getByRole('navigation').getByRole('button', { name: new RegExp(`^${names[1]}`) }).first().click();
    // The map again, out of the table view its tabs left it in.
    await page.locator('main [role=tab]').first().click();
    await openChat(page, 'c1');
    await check(`${lang} chat panel`);
    await page.keyboard.press('Escape');
    await openProject(page, shop, 'shop');
    await check(`${lang} project page`);
    await tabs(`${lang} project page`);
  }
  assert.deepEqual(app.errors, []);
});
