// Long idea lists in Chromium against the test host: only the rows near the view are
// drawn, yet keys, group buttons, Tab and the suggestion card's actions reach every idea.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { q, project, chat, ideas, status, events, until, show, startDone } from './seed.mjs';

const pad = (n) => String(n).padStart(3, '0');

// The review list's order as the page shows it: grouped by project and chat, each group
// where its first idea comes in the inbox's answer.
function reviewOrder(ideas) {
  const groups = new Map();
  for (const m of ideas) {
    const k = m.project_id + '|' + (m.origin_session ?? '');
    if (!groups.has(k)) groups.set(k, []);
    groups.get(k).push(m);
  }
  return [...groups.values()];
}

// Whether the element lies wholly inside the scrolling main area, below the sticky
// review bar when there is one.
async function inView(locator) {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const b = document.querySelector('.main').getBoundingClientRect();
    const bar = document.querySelector('.review-bar');
    const top = bar ? Math.max(b.top, bar.getBoundingClientRect().bottom) : b.top;
    return r.height > 0 && r.top >= top - 1 && r.bottom <= b.bottom + 1;
  });
}

test('ReviewListKeysReachAFarRowAndGroupButtonsTakeTheirRowsNotDrawn', async () => {
  const app = await startDone('long-review');
  const p = project(app, 'shop');
  const rows = [];
  for (let c = 0; c < 12; c++) {
    chat(app, 'chat-' + c, p, 'Chat ' + pad(c));
    for (let i = 0; i < 25; i++) rows.push({ name: `Idea ${pad(c)}-${pad(i)}`, projectId: p, chatId: 'chat-' + c });
  }
  ideas(app, rows);
  const groups = reviewOrder((await app.invoke('inbox')).new);
  const order = groups.flat();
  assert.equal(order.length, 300);
  const page = await app.open();
  await show(page, 'To review');
  await page.locator('.review-item.cursor').waitFor();
  const drawn = await page.locator('.review-item').count();
  assert.ok(drawn > 0 && drawn < 100, `${drawn} rows drawn of 300`);

  // The first group reaches past the drawn rows: its accept-all takes all 25.
  const firstTitle = 'Chat ' + pad(Number(groups[0][0].origin_session.slice(5)));
  const first = page.getByRole('region', { name: firstTitle });
  assert.ok((await first.locator('.review-item').count()) < 25, 'the first group is drawn in part');
  await first.getByRole('button', { name: 'Accept all' }).click();
  await until(() => groups[0].every((m) => status(app, m.id) === 'reviewed'), 'the whole first group accepted');
  await until(async () => (await page.locator('.review-bar').textContent()).includes('275 left'), 'the list without the group');
  const rest = order.slice(25);

  // "j" 180 times: the cursor's row is drawn and in view, and "a" accepts that very idea.
  const far = 180;
  for (let i = 0; i < far; i++) await page.keyboard.press('j');
  const cursor = page.locator('.review-item.cursor');
  await until(async () => (await cursor.getAttribute('aria-label')) === rest[far].name, 'the cursor on row ' + far);
  await until(() => inView(cursor), 'the cursor row in view');
  // The rows scrolled under the sticky bar stay hidden behind it.
  const barBackground = await page.locator('.review-bar').evaluate((el) => getComputedStyle(el).backgroundColor);
  assert.doesNotMatch(barBackground, /^transparent$|^rgba\(.*,\s*0\)$/);
  await page.keyboard.press('a');
  await until(() => status(app, rest[far].id) === 'reviewed', 'the accept of the far row');
  assert.equal(status(app, rest[far - 1].id), 'new');
  assert.equal(status(app, rest[far + 1].id), 'new');

  // Back up by "k" across a group's edge: the cursor follows the list's order.
  await until(async () => (await page.locator('.review-bar').textContent()).includes('274 left'), 'the list without the far row');
  for (let i = 0; i < 30; i++) await page.keyboard.press('k');
  const back = rest.filter((m) => m.id !== rest[far].id)[far - 30];
  await until(async () => (await cursor.getAttribute('aria-label')) === back.name, 'the cursor 30 rows up');
  await until(() => inView(cursor), 'the cursor row in view after k');
  await page.keyboard.press('d');
  await until(() => status(app, back.id) === 'archived', 'the discard of the row under the cursor');

  // Scrolled away to the top, the cursor's rows are no longer drawn; a key brings them back.
  await until(async () => (await page.locator('.review-bar').textContent()).includes('273 left'), 'the list without the discarded row');
  const there = await cursor.getAttribute('aria-label');
  await page.evaluate(() => { document.querySelector('.main').scrollTop = 0; });
  await until(async () => (await page.locator('.review-item', { hasText: there }).count()) === 0, 'the cursor row no longer drawn');
  await page.keyboard.press('k');
  await page.keyboard.press('j');
  await until(async () => (await cursor.getAttribute('aria-label')) === there, 'the cursor back on its row');
  await until(() => inView(cursor), 'the cursor row in view after scrolling away');
  assert.deepEqual(app.errors, []);
});

// A cursor key shows its move in the next frame; the rows the cursor will reach next are
// drawn after that frame, in the time before the next key, so no key's frame builds rows
// (building a review row with its body and buttons is what made a key miss its frame).
// Were the rows ahead never drawn, the view would reach the drawn edge within a few keys
// and a key's frame would have to build them after all.
test('CursorKeysBuildNoRowsInTheirOwnFrameAndTheRowsAheadAreDrawnBetweenKeys', async () => {
  const app = await startDone('long-review-ahead');
  const p = project(app, 'shop');
  chat(app, 'chat-0', p, 'Chat 000');
  ideas(app, Array.from({ length: 120 }, (_, i) => ({
    name: `Idea ${pad(i)}`, projectId: p, chatId: 'chat-0', body: i % 2 ? 'Short body' : 'A body\n- with\n- several\n- lines\n- that clamp',
  })));
  const order = (await app.invoke('inbox')).new.map((m) => m.name);
  const page = await app.open();
  await show(page, 'To review');
  const cursor = page.locator('.review-item.cursor');
  await cursor.waitFor();
  // Per key: the drawn rows at the key and in the frame after it, and where the cursor is.
  const press = async () => {
    await page.evaluate(() => {
      const drawn = () => [...document.querySelectorAll('.review-item')].map((li) => li.dataset.vi).join();
      window.keySeen = new Promise((resolve) => window.addEventListener('keydown', () => {
        const before = drawn();
        requestAnimationFrame(() => resolve({ before, after: drawn(), at: document.querySelector('.review-item.cursor')?.getAttribute('aria-label') }));
      }, { once: true, capture: true }));
    });
    await page.keyboard.press('j');
    return page.evaluate(() => window.keySeen);
  };
  let moved = 0;
  for (let i = 1; i <= 40; i++) {
    const key = await press();
    assert.equal(key.at, order[i], 'the cursor on the next idea in the frame after key ' + i);
    assert.equal(key.after, key.before, 'no row built in the frame of key ' + i);
    await page.waitForTimeout(150);
    if ((await page.evaluate(() => [...document.querySelectorAll('.review-item')].map((li) => li.dataset.vi).join())) !== key.after) moved++;
    assert.ok(await inView(cursor), 'the cursor row in view after key ' + i);
  }
  assert.ok(moved > 0, 'the drawing moved between keys');
  assert.deepEqual(app.errors, []);
});

test('LongIdeaListScrollsToItsEndAndTabReachesRowsNotYetDrawn', async () => {
  const app = await startDone('long-global');
  ideas(app, Array.from({ length: 400 }, (_, i) => ({ name: 'Global ' + pad(i), status: 'reviewed', description: i % 3 ? '' : 'A longer row with a description' })));
  const listed = await app.invoke('list_memories', { filter: { scope: 'global' } });
  assert.equal(listed.length, 400);
  const page = await app.open();
  await show(page, 'Global memory');
  const rows = page.locator('.idea-list .idea-row');
  await rows.first().waitFor();
  assert.ok((await rows.count()) < 100, 'only the rows near the view are drawn');

  // Scrolled to the end, the last idea is drawn where the scroll height said, and opens.
  await page.evaluate(() => { const m = document.querySelector('.main'); m.scrollTop = m.scrollHeight; });
  const last = page.locator('.idea-row', { hasText: listed[399].name });
  await last.waitFor();
  await until(() => inView(last), 'the last row in view');
  await last.getByRole('button').click();
  await page.getByRole('dialog').getByText(listed[399].name).first().waitFor();
  await page.keyboard.press('Escape');
  await page.getByRole('dialog').waitFor({ state: 'detached' });

  // From the top, Tab walks row by row into rows drawn only as it goes.
  // The rows of the top are drawn a moment after the scroll: wait for the first idea's.
  await page.evaluate(() => { document.querySelector('.main').scrollTop = 0; });
  const first = page.locator('.idea-row', { hasText: listed[0].name });
  await first.waitFor();
  await first.getByRole('button').focus();
  for (let i = 0; i < 60; i++) await page.keyboard.press('Tab');
  const focused = await page.evaluate(() => {
    const el = document.activeElement;
    return el && el.classList.contains('idea-open') ? el.querySelector('.idea-name').textContent : null;
  });
  assert.equal(focused, listed[60].name);
  assert.deepEqual(app.errors, []);
});

// A jump far into a long list (a drag of the scroll bar) covers the view with rows in the
// frame that shows it, and draws the rows around the view once the list rests (the jump
// draws a row or two beyond the view). What the jump's frame painted is what the next
// frame starts from.
test('AJumpCoversTheViewInItsOwnFrameAndTheRowsAroundFollowAtRest', async () => {
  const app = await startDone('long-jump');
  ideas(app, Array.from({ length: 400 }, (_, i) => ({ name: 'Global ' + pad(i), status: 'reviewed', description: i % 3 ? '' : 'A longer row with a description' })));
  const page = await app.open();
  await show(page, 'Global memory');
  await page.locator('.idea-list .idea-row').first().waitFor();
  // How far the drawn rows reach beyond the view, above and below, in px.
  const reach = () => page.evaluate(() => {
    const rows = document.querySelectorAll('.idea-list > .idea-row');
    const v = document.querySelector('.main').getBoundingClientRect();
    return [v.top - rows[0].getBoundingClientRect().top, rows[rows.length - 1].getBoundingClientRect().bottom - v.bottom];
  });
  for (const at of [0.5, 0.2, 0.8]) {
    const [above, below] = await page.evaluate(async (at) => {
      const m = document.querySelector('.main');
      m.scrollTop = m.scrollHeight * at;
      for (let i = 0; i < 2; i++) await new Promise((r) => requestAnimationFrame(r));
      const rows = document.querySelectorAll('.idea-list > .idea-row');
      const v = m.getBoundingClientRect();
      return [v.top - rows[0].getBoundingClientRect().top, rows[rows.length - 1].getBoundingClientRect().bottom - v.bottom];
    }, at);
    assert.ok(above >= 0 && below >= 0, `the view at ${at} is covered in the jump's frame (${above}, ${below})`);
    await until(async () => { const [a, b] = await reach(); return a >= 300 && b >= 300; }, 'the rows around the view drawn at rest');
  }
  assert.deepEqual(app.errors, []);
});

// A long list hands the elements of rows scrolled out to the rows scrolled in. Every drawn
// row shows the idea of its place with exactly the parts that idea has, whichever idea
// its element showed before; the element of the focused row is never handed on (Enter
// would open another idea), nor that of an idea gone from the list (closing the idea
// panel gives the focus back to it).
test('RowElementsPassToOtherIdeasOnlyWhenNeitherFocusedNorTheirIdeaGone', async () => {
  const app = await startDone('long-reuse');
  ideas(app, Array.from({ length: 400 }, (_, i) => ({
    name: 'Global ' + pad(i), status: i % 4 === 1 ? 'pinned' : 'reviewed', description: i % 3 ? '' : 'Described ' + pad(i), use: i % 5,
  })));
  const listed = await app.invoke('list_memories', { filter: { scope: 'global' } });
  const page = await app.open();
  await show(page, 'Global memory');
  await page.locator('.idea-list .idea-row').first().waitFor();
  const rowOf = (name) => page.locator('.idea-row', { hasText: name });
  const drawnRight = () => page.evaluate((list) => [...document.querySelectorAll('.idea-list .idea-row')].every((li) => {
    const m = list[Number(li.dataset.vi)];
    const desc = li.querySelector('.idea-desc');
    return li.querySelector('.idea-name').textContent === m.name && (desc ? desc.textContent : '') === m.description
      && !!li.querySelector('.pill') === (m.status === 'pinned') && li.querySelector('.idea-meta').textContent.includes('Uses: ') === m.use_count > 0;
  }), listed);
  const scrollTo = (y) => page.evaluate((to) => { document.querySelector('.main').scrollTop = to; }, y);
  // The names a row's element shows from now on, each time its content changes, even
  // if it leaves the page later.
  const watch = async (name) => {
    const el = await rowOf(name).elementHandle();
    const seen = await el.evaluateHandle((li) => {
      const names = [];
      new MutationObserver(() => names.push(li.querySelector('.idea-name').textContent))
        .observe(li, { subtree: true, childList: true, characterData: true });
      return names;
    });
    return () => seen.jsonValue();
  };

  const focused = await watch(listed[0].name);
  const other = await watch(listed[2].name);
  await rowOf(listed[0].name).getByRole('button').focus();
  for (let y = 600; y <= 6000; y += 600) {
    await scrollTo(y);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.ok(await drawnRight(), 'the rows drawn at ' + y + ' px show their own ideas');
  }
  await until(async () => (await rowOf(listed[0].name).count()) === 0, 'the rows of the top no longer drawn');
  assert.ok((await other()).some((n) => n !== listed[2].name), 'an element scrolled out shows another idea');
  assert.deepEqual(await focused(), [], 'the focused element shows no other idea');

  // Discarded from the idea panel, the idea leaves the list; its row's element is not handed on.
  const gone = listed[await page.evaluate(() => {
    const top = document.querySelector('.main').getBoundingClientRect().top;
    return Number([...document.querySelectorAll('.idea-list .idea-row')].find((li) => li.getBoundingClientRect().top > top + 100).dataset.vi);
  })];
  const held = await watch(gone.name);
  await rowOf(gone.name).getByRole('button').click();
  const panel = page.getByRole('dialog', { name: gone.name });
  await panel.getByRole('button', { name: 'Discard', exact: true }).click();
  await until(() => status(app, gone.id) === 'archived', 'the discard');
  await until(async () => (await rowOf(gone.name).count()) === 0, 'the list without the discarded idea');
  await page.keyboard.press('Escape');
  await panel.waitFor({ state: 'detached' });
  assert.deepEqual(await held(), [], 'the discarded idea\'s element shows no other idea');
  assert.ok(await page.evaluate(() => !document.activeElement.closest('.idea-row')), 'the focus is on no other idea\'s row');
  assert.deepEqual(app.errors, []);
});

// Whether a card's option lies wholly inside the card's scrolling box.
function inCardView(input) {
  return input.evaluate((x) => {
    const r = x.closest('.choice-item').getBoundingClientRect();
    const b = x.closest('.choice-box').getBoundingClientRect();
    return r.top >= b.top - 1 && r.bottom <= b.bottom + 1;
  });
}

// A store whose one consolidation card holds 300 copies of an idea, the copy at 250 the
// most used; the page shows the inbox with the card drawn.
async function largeCard(name) {
  const app = await startDone(name);
  const p = project(app, 'shop');
  const body = 'Always run the database migrations before the integration tests start';
  const ids = ideas(app, Array.from({ length: 300 }, (_, i) => ({ name: 'Run migrations first', body, projectId: p, status: 'reviewed', use: i === 250 ? 9 : 1 })));
  const inbox = await app.invoke('inbox');
  const card = inbox.suggestions.find((s) => s.memories.length > 100);
  assert.ok(card, 'one card holds the copies: ' + inbox.suggestions.map((s) => s.memories.length).join());
  const keep = ids[250];
  assert.ok(card.memories.some((m) => m.id === keep));

  const page = await app.open();
  await show(page, 'To review');
  const el = page.locator('.suggestion').first();
  await el.waitFor();
  return { app, page, card, keep, el };
}

test('ALargeSuggestionCardDrawsFewOptionsPreselectsTheMostUsedAndMergesEveryIdeaIntoTheChosenOne', async () => {
  const { app, card, keep, el } = await largeCard('long-card');
  const options = await el.locator('.choice-item').count();
  assert.ok(options > 0 && options < 100, `${options} options drawn of ${card.memories.length}`);
  // The preselected idea is drawn, checked and scrolled into the card's box.
  const kept = el.locator(`input[value="${keep}"]`);
  assert.equal(await kept.isChecked(), true);
  assert.ok(await inCardView(kept), 'the kept option in view');

  // Another choice outlives its option scrolled out of the drawing, and the merge keeps it.
  const box = el.locator('.choice-box');
  const chosen = card.memories[0].id;
  await box.evaluate((b) => { b.scrollTop = 0; });
  await el.locator(`input[value="${chosen}"]`).check();
  await box.evaluate((b) => { b.scrollTop = b.scrollHeight; });
  await until(async () => (await el.locator(`input[value="${chosen}"]`).count()) === 0, 'the chosen option no longer drawn');
  await el.getByRole('button', { name: 'Merge' }).click();
  const others = card.memories.map((m) => m.id).filter((id) => id !== chosen);
  await until(() => app.sql(`SELECT COUNT(*) FROM memories WHERE status = 'archived' AND id IN (${others.map(q).join(',')})`) === String(others.length),
    'every other idea of the card merged');
  assert.notEqual(status(app, chosen), 'archived');
  assert.ok(events(app, keep).includes('merged'));
  assert.deepEqual(app.errors, []);
});

test('ArrowKeysInALargeSuggestionCardMoveThroughEveryIdeaNotOnlyTheDrawnOnes', async () => {
  const { app, page, card, el } = await largeCard('long-card-keys');
  const n = card.memories.length;
  const box = el.locator('.choice-box');
  await box.evaluate((b) => { b.scrollTop = 0; });
  await el.locator(`input[value="${card.memories[0].id}"]`).check();

  // Each step lands on the option at `at` of the card's order: checked, focused and
  // scrolled into the card's box, though most of the way runs through options not drawn.
  const steps = [
    { key: 'ArrowUp', times: 1, at: n - 1 }, // from the first round to the last
    { key: 'ArrowDown', times: 1, at: 0 }, // and back
    { key: 'ArrowDown', times: 45, at: 45 }, // past the drawn end
    { key: 'ArrowRight', times: 1, at: 46 },
    { key: 'ArrowLeft', times: 2, at: 44 },
    { key: 'ArrowUp', times: 44, at: 0 },
  ];
  for (const { key, times, at } of steps) {
    for (let i = 0; i < times; i++) await page.keyboard.press(key);
    const want = card.memories[at].id;
    const input = el.locator(`input[value="${want}"]`);
    await until(async () => (await input.count()) === 1 && await input.evaluate((x) => x === document.activeElement), `${key} x${times} focusing option ${at}`);
    assert.equal(await input.isChecked(), true, `option ${at} checked`);
    assert.equal(await el.locator('input:checked').count(), 1);
    assert.ok(await inCardView(input), `option ${at} in the box's view`);
  }
  assert.deepEqual(app.errors, []);
});

// Scrolls the screen until the list's end meets the bottom of the view.
function scrollToEnd(list) {
  return list.evaluate((el) => {
    const m = document.querySelector('.main');
    m.scrollTop += el.getBoundingClientRect().bottom - m.getBoundingClientRect().bottom;
  });
}

// Removed items on a store with hundreds of removed chats and discarded ideas: each list
// draws only the rows near the view, yet its last row scrolls in and acts on its own item.
test('RemovedItemsListsDrawOnlyRowsNearTheViewAndTheirLastRowsAct', async () => {
  const app = await startDone('long-removed');
  const p = project(app, 'shop');
  app.sql(`WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299)
    INSERT INTO sessions (id, project_id, started_at, title, last_active_at, hidden_at)
    SELECT printf('gone-%03d', i), ${p}, '2024-02-01T10:00:00Z', printf('Gone chat %03d', i), '2024-02-01T10:00:00Z',
      '2024-04-01T10:00:00Z' FROM n`);
  ideas(app, Array.from({ length: 150 }, (_, i) => ({ name: 'Dropped ' + pad(i), projectId: p, status: 'archived' })));
  const removed = await app.invoke('removed');
  assert.equal(removed.chats.length, 300);
  assert.equal(removed.ideas.length, 150);
  const page = await app.open();
  await show(page, 'Settings');
  const section = page.getByRole('region', { name: 'Removed items' });
  const chats = section.getByRole('list', { name: 'Chats' });
  await chats.locator('.item-row').first().waitFor();
  assert.ok((await chats.locator('.item-row').count()) < 100, 'only the chats near the view are drawn');

  // The last chat scrolls in and Restore brings back that very chat.
  const lastChat = removed.chats[299];
  const restore = page.getByRole('button', { name: 'Restore: ' + lastChat.title });
  await scrollToEnd(chats);
  await restore.waitFor();
  await restore.click();
  await until(() => app.sql(`SELECT hidden_at IS NULL FROM sessions WHERE id = ${q(lastChat.id)}`) === '1', 'the last chat restored');
  assert.equal(app.sql("SELECT COUNT(*) FROM sessions WHERE id LIKE 'gone-%' AND hidden_at IS NULL"), '1');

  // Show all lists every discarded idea, drawn in part; the last one's Recover proposes it again.
  await section.getByRole('button', { name: 'Show all' }).click();
  const ideaList = section.locator('ul.rows').last();
  await until(async () => (await ideaList.locator('.item-row').count()) > 6, 'more than the first few ideas');
  assert.ok((await ideaList.locator('.item-row').count()) < 100, 'only the ideas near the view are drawn');
  const lastIdea = removed.ideas[149];
  const recover = page.getByRole('button', { name: 'Recover: ' + lastIdea.name });
  await scrollToEnd(ideaList);
  await recover.waitFor();
  await recover.click();
  await until(() => status(app, lastIdea.id) === 'new', 'the last idea recovered');
  assert.equal(app.sql("SELECT COUNT(*) FROM memories WHERE name LIKE 'Dropped %' AND status = 'new'"), '1');
  assert.deepEqual(app.errors, []);
});
