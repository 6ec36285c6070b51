// Browser benchmark of the screens and panels a user opens often, in Debian's chromium
// against noverra-devhost on the app's benchmark store: the project page of the largest
// project and each of its tabs, Global memory, the idea panel of an idea with a long
// history (opening, editing, saving), the chat panel of the largest chat, the share and
// chat pickers, a search typed on the Ideas screen, the theme and project chips, Usage,
// Settings with its removed items, accepting and discarding a whole group in the inbox,
// and a suggestion card's merge.
//
// The store is the one of the other browser benchmarks, made larger where a user's own
// store would be: one project holds 1,000 of the active ideas (a tenth of them
// proposed), one chat 100 of them, six chats 20 proposed ideas each, and the idea opened
// in the panel 40 versions and 300 uses.
//
// Each action is timed from its input event (the page's own event time) to the end of
// the frame that shows its result, with the bridge calls made meanwhile; a Chromium trace
// gives the main thread's work in that time and the longest frame from the input until
// the page settles (the reloads an action sets off included), as wall time and as the
// thread's own time, which other load on the machine does not stretch. Run it from a
// Release build:
//
//   NOVERRA_DEVHOST_BIN=build-rel/bin/noverra-devhost NOVERRA_WEB_TEST_ROOT=build-rel/web-bench \
//   node bench/web/panels_bench.mjs
//
// BENCH_RUNS sets the runs of each action (5); BENCH_ONLY, a regular expression, keeps the
// actions whose names it matches, as when comparing two builds on a few screens by turns.
import os from 'node:os';
import { benchApp, stats, ms, traced, mainFrames } from './store.mjs';

const RUNS = Number(process.env.BENCH_RUNS || 5);
const BIG = 1;              // project-0, the largest project
const CHAT = 'chat-00000';  // the largest chat, one of project-0's
const GROUPS = 6;           // chats with 20 proposed ideas each, the inbox's first groups
const GROUP = 20;

const setup = [
  // 1,000 active project and topic ideas into project-0.
  `UPDATE memories SET project_id = ${BIG} WHERE id IN (SELECT id FROM memories WHERE status != 'archived'
     AND hidden_status IS NULL AND scope != 'global' ORDER BY id LIMIT 1000)`,
  // 100 of them, proposed and accepted, from one chat.
  `UPDATE memories SET origin_session = '${CHAT}' WHERE id IN (SELECT id FROM memories WHERE project_id = ${BIG}
     AND status != 'archived' AND hidden_status IS NULL ORDER BY id LIMIT 100)`,
];
// Proposed ideas of other projects gathered into chats of 20, made the newest, so that
// their groups come first in the inbox; a proposed idea the chat held before leaves it.
for (let g = 0; g < GROUPS; g++) {
  const chat = `chat-${String(4000 + g).padStart(5, '0')}`;
  setup.push(`UPDATE memories SET origin_session = NULL WHERE origin_session = '${chat}' AND status = 'new'`);
  setup.push(`UPDATE memories SET origin_session = '${chat}',
      project_id = (SELECT project_id FROM sessions WHERE id = '${chat}'), created_at = '2026-01-0${g + 2}T00:00:00Z'
    WHERE id IN (SELECT id FROM memories WHERE status = 'new' AND project_id != ${BIG} AND origin_session NOT LIKE 'chat-040%'
      ORDER BY id DESC LIMIT ${GROUP})`);
}

const app = await benchApp('panels-bench', { extraSql: setup.join(';\n') });

// The idea of the panel: the first of Global memory's list, given a long history.
const globals = await app.invoke('list_memories', { filter: { scope: 'global' } });
const long = globals[0].id;
{
  const rows = [];
  for (let v = 1; v <= 40; v++) {
    rows.push(`('${long}', ${v}, 'name ${v}', 'description ${v}', 'body ${v}\n- item\n- **bold** and \`code\`',
      '2025-06-${String(1 + (v % 28)).padStart(2, '0')}T10:00:00Z', '${v % 3 ? 'user' : 'claude-code'}')`);
  }
  app.sql(`INSERT INTO memory_versions (memory_id, version, name, description, body, changed_at, changed_by) VALUES ${rows.join(',')};
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)
    INSERT INTO events (at, kind, memory_id, project_id, session_id, detail)
      SELECT '2025-07-01T10:00:00Z', 'used', '${long}', 1 + i % 200, printf('chat-%05d', i * 7 % 5000), NULL FROM n`);
}

const page = app.page;
page.setDefaultTimeout(120000);
const nav = (name) => page.getByRole('navigation').getByRole('button', { name });

// The page's side: every bridge call with its start and end, and a watch that resolves
// once `shown` holds, at the end of the frame that showed it, with the time from the
// input event (the last one when `last`), and the calls made since.
const PAGE_SIDE = `(() => {
  if (window.__calls) return;
  window.__calls = [];
  const before = window.fetch;
  window.fetch = async (...args) => {
    const name = String(args[0]).split('/invoke/')[1];
    const t0 = performance.now();
    const res = await before(...args);
    if (name) { await res.clone().text(); window.__calls.push({ name, t0, t1: performance.now() }); }
    return res;
  };
})()`;

const LIMIT_MS = 60000;

function arm(shown, last) {
  return page.evaluate(`(() => {
    const shown = (${shown});
    const last = ${!!last};
    const kinds = ['pointerdown', 'keydown'];
    let input = null;
    const mark = (e) => { if (input == null || last) input = e.timeStamp; };
    for (const k of kinds) window.addEventListener(k, mark, true);
    const from = window.__calls.length;
    window.__watch = new Promise((resolve, reject) => {
      // A result that never shows fails the action instead of holding the run forever.
      let stop = false;
      const limit = setTimeout(() => { stop = true; reject(new Error('not shown within ${LIMIT_MS} ms: ' + String(shown))); }, ${LIMIT_MS});
      const check = () => {
        if (stop) return;
        if (input != null && shown()) {
          clearTimeout(limit);
          requestAnimationFrame(() => {
            const end = performance.now();
            for (const k of kinds) window.removeEventListener(k, mark, true);
            const calls = window.__calls.slice(from).filter((c) => c.t0 >= input - 1 && c.t0 <= end);
            resolve({ wait: end - input, calls: calls.map((c) => ({ name: c.name, ms: c.t1 - c.t0 })) });
          });
          return;
        }
        requestAnimationFrame(check);
      };
      requestAnimationFrame(check);
    });
  })()`);
}

// One timed action: `shown` is the source of a page function that holds once its result
// shows. Returns the wait, the calls, the main thread's work until the result showed
// and the longest frame from the input until `settle` ms after.
async function once(run, shown, { settle = 700, last = false } = {}) {
  await arm(shown, last);
  let r;
  const events = await traced(app, async () => {
    await run();
    r = await page.evaluate('window.__watch');
    await page.waitForTimeout(settle);
  });
  const { frames, keys } = mainFrames(events);
  const inputs = events.filter((e) => e.name === 'EventDispatch' && ['pointerdown', 'keydown'].includes(e.args?.data?.type)).map((e) => e.ts);
  const at = last ? Math.max(...keys) : Math.min(...inputs, ...keys);
  const after = frames.filter((f) => f.at >= at);
  const until = after.filter((f) => f.at <= at + r.wait * 1000);
  const longest = after.reduce((a, f) => (f.work > a.work ? f : a), { work: 0, cpu: 0 });
  return {
    wait: r.wait, calls: r.calls,
    work: until.reduce((a, f) => a + f.work, 0), cpu: until.reduce((a, f) => a + f.cpu, 0),
    frame: longest.work, frameCpu: longest.cpu,
  };
}

const figures = [];
function report(name, runs) {
  const m = (k) => stats(runs.map((r) => r[k]));
  const callText = runs[runs.length - 1].calls.length
    ? Object.entries(runs[runs.length - 1].calls.reduce((a, c) => {
      a[c.name] = a[c.name] || { n: 0, ms: 0 };
      a[c.name].n += 1;
      a[c.name].ms += c.ms;
      return a;
    }, {})).map(([k, v]) => `${k}${v.n > 1 ? ' ×' + v.n : ''} ${ms(v.ms)}`).join(', ')
    : 'none';
  const w = m('wait');
  const s = stats(runs.map((r) => r.wait));
  const line = `${name}, ${runs.length} run(s): shown after ${ms(w.median)} median (min ${ms(Math.min(...runs.map((r) => r.wait)))}, `
    + `max ${ms(s.max)}); main thread till then ${ms(m('work').median)} (thread time ${ms(m('cpu').median)}); `
    + `longest frame ${ms(m('frame').median)} median, max ${ms(m('frame').max)} (thread time ${ms(m('frameCpu').median)}); `
    + `calls (last run): ${callText}`;
  figures.push(line);
  console.log(line);
}

// BENCH_ONLY, a regular expression, keeps the actions whose names it matches.
const ONLY = process.env.BENCH_ONLY ? new RegExp(process.env.BENCH_ONLY) : null;

async function repeat(name, n, setupRun, run, shown, opts) {
  if (ONLY && !ONLY.test(name)) return [];
  const runs = [];
  for (let i = 0; i < n; i++) {
    await setupRun(i);
    runs.push(await once(() => run(i), typeof shown === 'function' ? shown(i) : shown, opts));
  }
  report(name, runs);
  return runs;
}

const tabShown = (label, inside) => `() => {
  const tab = [...document.querySelectorAll('[role=tab]')].find((b) => b.textContent.startsWith(${JSON.stringify(label)}));
  return tab && tab.getAttribute('aria-selected') === 'true' && !!document.querySelector('[role=tabpanel] ${inside}');
}`;

try {
  console.log(`load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} on ${os.cpus().length} cores`);
  await page.goto(app.url);
  await nav(/^Map/).waitFor();
  await page.evaluate(PAGE_SIDE);
  const detail = await app.invoke('project_detail', { id: BIG });
  const bigName = detail.project.name;
  console.log(`project page of ${bigName}: ${detail.memories.length} ideas, ${detail.proposed.length} proposed, `
    + `${detail.shared_in.length} shared through topics, ${detail.shared_with.length} shared in, ${detail.sessions.length} chats`);

  // Global memory, from the Ideas screen.
  await repeat('Global memory from the Ideas screen', RUNS,
    async () => { await nav(/^Ideas/).click(); await page.locator('.idea-list .idea-row').first().waitFor(); await page.waitForTimeout(300); },
    () => nav(/^Global memory/).click(),
    `() => document.querySelector('h1')?.textContent === 'Global memory' && !!document.querySelector('.idea-list .idea-row')`);

  // The idea panel of the idea with the long history, its related ideas included.
  await repeat('idea panel of an idea with 40 versions and 300 uses, related ideas shown', RUNS,
    async () => {
      if (await page.locator('.idea-panel').count()) { await page.keyboard.press('Escape'); await page.locator('.idea-panel').waitFor({ state: 'detached' }); }
      await page.waitForTimeout(300);
    },
    () => page.locator('.idea-list .idea-row[data-vi="0"] .idea-open').click(),
    `() => document.querySelectorAll('.idea-panel .version').length >= 40
      && !!document.querySelector('.idea-panel section[aria-label="Related ideas"] .idea-row')`);

  // Editing and saving it: the form, then Save until the reading view shows the new version.
  const cancel = async () => {
    if (await page.locator('.idea-panel .edit-form').count()) await page.locator('.idea-panel .edit-form').getByRole('button', { name: 'Cancel' }).click();
  };
  await repeat('idea panel: Edit opens the form', 3,
    async () => { await cancel(); await page.waitForTimeout(300); },
    () => page.locator('.idea-panel').getByRole('button', { name: 'Edit', exact: true }).click(),
    `() => !!document.querySelector('.idea-panel .edit-form textarea')`);
  await cancel();
  const versionsBefore = await page.locator('.idea-panel .version').count();
  await repeat('idea panel: Save an edit, until the new version shows', 3,
    async (i) => {
      await page.locator('.idea-panel').getByRole('button', { name: 'Edit', exact: true }).click();
      await page.locator('.idea-panel .edit-form textarea').fill(`An edited body ${i}\n- with **bold**`);
      await page.waitForTimeout(300);
    },
    () => page.locator('.idea-panel .edit-form').getByRole('button', { name: 'Save' }).click(),
    (i) => `() => !document.querySelector('.idea-panel .edit-form') && document.querySelectorAll('.idea-panel .version').length === ${versionsBefore + i + 1}`);

  // The project page of the largest project, from the idea panel of one of its ideas.
  await page.keyboard.press('Escape');
  await nav(/^Ideas/).click();
  await page.getByRole('tab', { name: 'By project' }).click();
  await page.locator('.idea-list .idea-row').first().waitFor();
  await repeat(`project page of the largest project from an idea's origin link (${detail.memories.length + detail.proposed.length} ideas)`, RUNS,
    async () => {
      if (!(await page.locator('.idea-panel').count())) {
        await nav(/^Ideas/).click();
        await page.getByRole('tab', { name: 'By project' }).click();
        await page.locator('.idea-list .idea-row .idea-open').first().click();
      }
      await page.locator('.idea-panel .facts button.link').waitFor();
      await page.waitForTimeout(300);
    },
    () => page.locator('.idea-panel .facts button.link').click(),
    `() => document.querySelector('h1')?.textContent === ${JSON.stringify(bigName)} && !!document.querySelector('[role=tabpanel] .review-item')`);
  await repeat('project page of the largest project from the sidebar tab (Global memory shown before)', RUNS,
    async () => { await nav(/^Global memory/).click(); await page.locator('.idea-list .idea-row').first().waitFor(); await page.waitForTimeout(300); },
    () => nav(new RegExp('^' + bigName)).click(),
    `() => document.querySelector('h1')?.textContent === ${JSON.stringify(bigName)} && !!document.querySelector('[role=tabpanel] .review-item')`);

  const tabs = [['Ideas', '.idea-row'], ['Shared', 'section h3'], ['Chats', 'table.sessions'], ['Briefing', 'pre.briefing-text'], ['To review', '.review-item']];
  for (const [label, inside] of tabs) {
    await repeat(`project page tab ${label}`, RUNS,
      async () => { await page.getByRole('tab', { name: /^Briefing/ }).click(); if (label === 'Briefing') await page.getByRole('tab', { name: /^Chats/ }).click(); await page.waitForTimeout(300); },
      () => page.getByRole('tab', { name: new RegExp('^' + label) }).click(),
      tabShown(label, inside));
  }

  // The Ideas screen: a search typed a key at a time, then the theme and project chips.
  await nav(/^Ideas/).click();
  await page.locator('.idea-list .idea-row').first().waitFor();
  const search = page.locator('input.search');
  const word = 'cache deploy';
  const keyRuns = [];
  const answerRuns = [];
  for (let i = 0; i < (ONLY && !ONLY.test('Ideas search') ? 0 : RUNS); i++) {
    await search.fill('');
    await page.locator('.idea-list .idea-row').first().waitFor();
    await search.click();
    await page.waitForTimeout(300);
    // Each keystroke's own frame and the longest frame before the next key.
    const typed = await traced(app, async () => {
      for (const ch of word.slice(0, -1)) { await page.keyboard.type(ch); await page.waitForTimeout(60); }
      await page.waitForTimeout(400);
    });
    const { frames, keys } = mainFrames(typed);
    keys.forEach((at, k) => {
      const mine = frames.filter((f) => f.at >= at && (k + 1 === keys.length || f.at < keys[k + 1]));
      keyRuns.push({ own: mine.length ? mine[0].work : 0, ownCpu: mine.length ? mine[0].cpu : 0, max: Math.max(0, ...mine.map((f) => f.work)) });
    });
    // The last key, then the answer: from its key press to the frame with its results
    // (the 120 ms wait before the call included).
    answerRuns.push(await once(() => page.keyboard.type(word.slice(-1)),
      `(() => { let gone = false; return () => { if (!document.querySelector('.results')) gone = true;
        return gone && !!document.querySelector('.results [role=status]'); }; })()`, { last: true }));
  }
  if (keyRuns.length) {
    const k = (key) => stats(keyRuns.map((r) => r[key]));
    const line = `Ideas search, typing ${keyRuns.length} keys: each key's own frame ${ms(k('own').median)} median, max ${ms(k('own').max)} `
      + `(thread time ${ms(k('ownCpu').median)}); the longest frame before the next key ${ms(k('max').median)} median, max ${ms(k('max').max)}`;
    figures.push(line);
    console.log(line);
    report(`Ideas search: the last key to its answer's results ("${word}", with the 120 ms wait)`, answerRuns);
  }
  await search.fill('');
  await page.locator('.idea-list .idea-row').first().waitFor();
  const chipShown = (n) => `() => { const c = document.querySelectorAll('.chips .chip')[${n}];
    return c && c.getAttribute('aria-pressed') === 'true' && !!document.querySelector('.idea-list .idea-row'); }`;
  await repeat('Ideas: a theme chip', RUNS, async (i) => {
    await page.getByRole('tab', { name: 'By theme' }).click();
    await page.locator('.chips .chip').nth(i % 2 ? 1 : 2).click();
    await page.waitForTimeout(300);
  }, (i) => page.locator('.chips .chip').nth(i % 2 ? 2 : 1).click(), (i) => chipShown(i % 2 ? 2 : 1));
  await repeat('Ideas: the By project tab', RUNS, async () => {
    await page.getByRole('tab', { name: 'By theme' }).click();
    await page.waitForTimeout(300);
  }, () => page.getByRole('tab', { name: 'By project' }).click(), chipShown(0));
  await repeat('Ideas: a project chip', RUNS, async (i) => {
    await page.locator('.chips .chip').nth(i % 2 ? 1 : 0).click();
    await page.waitForTimeout(300);
  }, (i) => page.locator('.chips .chip').nth(i % 2 ? 0 : 1).click(), (i) => chipShown(i % 2 ? 0 : 1));

  // Usage and Settings (with the removed items), from Global memory.
  const fromGlobal = async () => { await nav(/^Global memory/).click(); await page.locator('.idea-list .idea-row').first().waitFor(); await page.waitForTimeout(300); };
  await repeat('Usage', RUNS, fromGlobal, () => nav(/^Usage/).click(), `() => !!document.querySelector('.screen.usage .stat, .screen.usage .empty')`);
  await repeat('Settings, its removed items listed', RUNS, fromGlobal, () => nav(/^Settings/).click(),
    `() => !!document.querySelector('.screen.settings #removed .item-row')`);
  const removedRows = () => page.locator('#removed .item-row').count();
  await repeat('Settings: removed ideas, Show all', RUNS, async () => {
    const b = page.locator('#removed').getByRole('button', { name: /^Show (fewer|less)/ });
    if (await b.count()) await b.click();
    await page.waitForTimeout(300);
  }, () => page.locator('#removed').getByRole('button', { name: 'Show all' }).click(),
  `(() => { const n = document.querySelectorAll('#removed .item-row').length; return () => document.querySelectorAll('#removed .item-row').length > n; })()`);
  console.log(`removed items drawn with all shown: ${await removedRows()}`);

  // The map: the chat panel of the largest chat, its share picker, and the chat picker.
  const chat = await app.invoke('chat_detail', { id: CHAT });
  const chatIdeas = chat.ideas.length + chat.proposed.length;
  await repeat(`chat panel of the largest chat (${chat.ideas.length} accepted ideas, ${chat.proposed.length} proposed)`, RUNS,
    async () => {
      if (!(await page.locator('[data-screen=map]').count())) { await nav(/^Map/).click(); await page.locator(`[data-chat="${CHAT}"]`).waitFor(); }
      if (await page.locator('.chat-panel').count()) { await page.keyboard.press('Escape'); await page.locator('.chat-panel').waitFor({ state: 'detached' }); }
      await page.waitForTimeout(500);
    },
    // A press and release on the chat's circle, sent to it: on a map of this size share
    // arrows and other cells lie over most chats.
    () => page.evaluate((id) => {
      const c = document.querySelector(`[data-chat="${id}"] circle`);
      const r = c.getBoundingClientRect();
      const at = { bubbles: true, cancelable: true, composed: true, button: 0, pointerId: 1, isPrimary: true,
        pointerType: 'mouse', clientX: r.left + r.width / 2, clientY: r.top + r.height / 2 };
      c.dispatchEvent(new PointerEvent('pointerdown', { ...at, buttons: 1 }));
      c.dispatchEvent(new PointerEvent('pointerup', at));
      c.dispatchEvent(new MouseEvent('click', at));
    }, CHAT),
    // Shown: the panel's head with the chat's count and its first cards (it draws only
    // the cards near its view).
    `() => Number(document.querySelector('.chat-panel h3 .count')?.textContent) === ${chatIdeas}
      && !!document.querySelector('.chat-panel .chat-ideas .chat-idea')`);
  await repeat('chat panel: the share picker', RUNS,
    async () => {
      const open = page.locator('.chat-panel .share-picker');
      if (await open.count()) await page.locator('.chat-panel .share-picker').getByRole('button', { name: 'Cancel' }).click();
      await page.waitForTimeout(300);
    },
    () => page.locator('.chat-panel .chat-idea').getByRole('button', { name: 'Share', exact: true }).first().click(),
    `() => document.querySelectorAll('.chat-panel .share-picker .pick-row').length > 0`);
  console.log(`share picker rows: ${await page.locator('.chat-panel .share-picker .pick-row').count()}`);
  await page.keyboard.press('Escape');
  await repeat('chat picker', RUNS,
    async () => {
      if (await page.locator('.pick-list').count()) await page.keyboard.press('Escape');
      await page.waitForTimeout(300);
    },
    () => page.locator('[data-pick="1"]').click(),
    `() => !!document.querySelector('.pick-list .pick-row')`);
  await page.keyboard.press('Escape');

  // The inbox: accept and discard a whole group (the first groups hold 20 ideas each).
  const count = `() => Number(document.querySelector('.review-bar span').textContent.replace(/\\D/g, ''))`;
  const groupAction = (label) => async () => {
    await page.locator('.review-group').first().getByRole('button', { name: label }).click();
  };
  // Shown once the list holds the first group's ideas fewer, however many it held.
  const fewer = `(() => { const n = (${count})(); const g = Number(document.querySelector('.review-group .count').textContent);
    return () => !!document.querySelector('.review-bar') && (${count})() === n - g; })()`;
  const toInbox = async () => {
    await nav(/^To review/).click();
    await page.locator('.review-item').first().waitFor();
    await page.waitForTimeout(500);
  };
  await repeat(`inbox: Accept all of a group of ${GROUP}`, GROUPS / 2, toInbox, groupAction('Accept all'), fewer, { settle: 1500 });
  await repeat(`inbox: Discard all of a group of ${GROUP}`, GROUPS / 2, toInbox, groupAction('Discard all'), fewer, { settle: 1500 });

  // A suggestion card's merge, last: on this store a card holds most ideas.
  const inbox = await app.invoke('inbox');
  if (inbox.suggestions.length) {
    const sizes = inbox.suggestions.map((sg) => sg.memories.length);
    await repeat(`inbox: Merge on the first suggestion card (${sizes[0]} ideas; ${sizes.length} card(s))`, 1, toInbox,
      () => page.locator('.suggestion').first().getByRole('button', { name: 'Merge', exact: true }).click(),
      `(() => { const n = document.querySelectorAll('.suggestion').length; return () => document.querySelectorAll('.suggestion').length < n; })()`,
      { settle: 2000 });
  }
  console.log(`load average at the end ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`);
} finally {
  await app.stop();
}
