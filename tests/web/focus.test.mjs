// The keyboard's focus in Chromium against the test host: every menu, dialog, panel,
// picker, the tour and the toast's Undo, once closed, give the focus back to what
// opened them (or, when that went with them, to a place around it), never to the
// page's body; a modal keeps Tab inside it; Enter on a focused button presses it. And
// two looks: the clipboard bar stays usable beside an open chat panel, and the counts
// on chips and tabs read on their ground in light and dark.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { App, doneStore } from './harness.mjs';
import { project, chat, idea, status, until, show, startDone, openChat, openProject, contrast } from './seed.mjs';

async function start(name, seed) {
  const app = await startDone(name);
  if (seed) seed(app);
  // Without floating the neurons hold still under the pointer.
  await app.page.emulateMedia({ reducedMotion: 'reduce' });
  const page = await app.open();
  return { app, page };
}

// What holds the focus, told so that a failure says where it went.
const where = (page) => page.evaluate(() => {
  const a = document.activeElement;
  if (!a || a === document.body) return 'body';
  return a.tagName.toLowerCase() + ' ' + (a.getAttribute('aria-label') || a.textContent.trim().slice(0, 40));
});
const holdsFocus = (loc) => loc.evaluate((el) => el === document.activeElement);

async function focusIsOn(page, loc, what) {
  await until(() => holdsFocus(loc), what);
}

async function focusNotLost(page, what) {
  await until(async () => (await where(page)) !== 'body', what + ' (focus on the body)');
}

// Presses Tab (or Shift+Tab) `times` times; whether each step left the focus inside `box`.
async function tabWalk(page, box, times, shift = false) {
  const inside = [];
  for (let i = 0; i < times; i++) {
    await page.keyboard.press(shift ? 'Shift+Tab' : 'Tab');
    inside.push(await box.evaluate((d) => d.contains(document.activeElement)));
  }
  return inside;
}

async function tableApp(name) {
  const { app, page } = await start(name, (a) => {
    a.shop = project(a, 'shop');
    project(a, 'docs');
    chat(a, 'chat-1', a.shop, 'Fix the cart');
    a.kept = idea(a, { name: 'Round prices once', projectId: a.shop, chatId: 'chat-1', status: 'reviewed' });
  });
  await page.getByRole('tab', { name: 'Table' }).click();
  await page.locator('[data-view="table"] [data-idea]').first().waitFor();
  return { app, page };
}

// Each table menu, closed by Escape or by one of its actions, and a dialog an action
// opened, closed by Escape or Cancel: the focus comes back to the menu's button.
test('TheTablesMenusAndTheDialogsTheyOpenGiveTheFocusBackToTheMenusButton', async () => {
  const { app, page } = await tableApp('focus-menus');
  const rowMenu = `[data-row-menu="${app.kept}"] .menu-button`;
  const chatMenu = 'tr[data-idea] [data-chat-menu="chat-1"] .menu-button';
  const projectMenu = `[data-project-menu="${app.shop}"] .menu-button`;
  const cases = [
    { what: 'the row menu by Escape', menu: rowMenu, close: () => page.keyboard.press('Escape') },
    { what: 'the chat menu by Escape', menu: chatMenu, close: () => page.keyboard.press('Escape') },
    { what: 'the project menu by Escape', menu: projectMenu, close: () => page.keyboard.press('Escape') },
    {
      what: 'the chat menu by opening the chat',
      menu: chatMenu,
      close: async () => {
        await page.getByRole('menuitem', { name: 'Open the chat' }).press('Enter');
        await page.locator('[data-chat-panel="chat-1"] .chat-title').waitFor();
      },
      // The panel it opened holds the focus, and gives it back to the button.
      holder: page.locator('[data-chat-panel="chat-1"]'),
      after: async () => {
        await page.keyboard.press('Escape');
        await page.locator('[data-chat-panel]').waitFor({ state: 'detached' });
      },
    },
    ...[['Escape', () => page.keyboard.press('Escape')], ['Cancel', () => page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).press('Enter')]]
      .map(([how, shut]) => ({
        what: 'the removal dialog of the project menu by ' + how,
        menu: projectMenu,
        close: async () => {
          await page.getByRole('menuitem', { name: 'Remove' }).press('Enter');
          const dialog = page.getByRole('dialog', { name: 'Remove this project?' });
          await dialog.waitFor();
          await until(async () => dialog.evaluate((d) => d.contains(document.activeElement)), 'the focus in the dialog');
          await shut();
          await dialog.waitFor({ state: 'detached' });
        },
      })),
  ];
  for (const c of cases) {
    const button = page.locator(c.menu).first();
    await button.focus();
    await page.keyboard.press('Enter');
    await page.getByRole('menu').waitFor();
    await until(async () => page.getByRole('menu').evaluate((m) => m.contains(document.activeElement)), c.what + ': the focus in the menu');
    await c.close();
    await page.getByRole('menu').waitFor({ state: 'detached' });
    if (c.holder) {
      await focusIsOn(page, c.holder, c.what + ': the focus on what it opened, not on ' + await where(page));
      await c.after();
    }
    await focusIsOn(page, button, c.what + ': the focus on the menu button, not on ' + await where(page));
  }
  assert.equal(status(app, app.kept), 'reviewed');
  assert.deepEqual(app.errors, []);
});

// The idea panel and the dialogs are modal: Tab and Shift+Tab go round inside them. Closed
// by Escape or its close button, each gives the focus back to its opener; the idea
// panel's form, left by Escape, hands it to the Edit button.
test('ModalsKeepTabInsideAndGiveTheFocusBackToTheirOpener', async () => {
  const { app, page } = await start('focus-modals', (a) => {
    const shop = project(a, 'shop');
    chat(a, 'past-1', shop, 'Old chat', { transcript: true });
    a.global = idea(a, { name: 'Answer in English', status: 'reviewed' });
  });
  await page.reload();
  const pickButton = page.locator('[data-pick]');
  await pickButton.waitFor();
  await show(page, 'Global memory');
  const row = page.locator('.idea-row', { hasText: 'Answer in English' }).getByRole('button');
  await row.waitFor();

  const cases = [
    {
      what: 'the idea panel',
      screen: 'Global memory',
      opener: row,
      modal: page.getByRole('dialog', { name: 'Answer in English' }),
      closers: ['Escape', 'Close'],
    },
    {
      what: 'the chat picker',
      screen: 'Map',
      opener: pickButton,
      modal: page.getByRole('dialog', { name: 'Pick chats' }),
      closers: ['Escape', 'Cancel'],
    },
  ];
  for (const c of cases) {
    await show(page, c.screen);
    for (const how of c.closers) {
      await c.opener.focus();
      await page.keyboard.press('Enter');
      await c.modal.waitFor();
      await until(async () => c.modal.evaluate((d) => d.contains(document.activeElement)), c.what + ': the focus moved in');
      for (const shift of [false, true]) {
        const inside = await tabWalk(page, c.modal, 12, shift);
        assert.deepEqual(inside, inside.map(() => true), `${c.what}: ${shift ? 'Shift+' : ''}Tab left it`);
      }
      if (how === 'Escape') await page.keyboard.press('Escape');
      else await c.modal.getByRole('button', { name: how, exact: true }).press('Enter');
      await c.modal.waitFor({ state: 'detached' });
      await focusIsOn(page, c.opener, `${c.what} closed by ${how}: the focus on its opener, not on ${await where(page)}`);
    }
  }

  // The chat picker closed by its action: a chat queued, the focus back on its button.
  await show(page, 'Map');
  await pickButton.focus();
  await page.keyboard.press('Enter');
  const picker = page.getByRole('dialog', { name: 'Pick chats' });
  await picker.locator('[data-pick-chat="past-1"] input').check();
  await picker.getByRole('button', { name: 'Propose ideas from 1 chat' }).press('Enter');
  await picker.waitFor({ state: 'detached' });
  await until(() => app.sql("SELECT COUNT(*) FROM sessions WHERE id = 'past-1' AND ideas_asked_at IS NOT NULL") === '1', 'the chat queued');
  await focusIsOn(page, pickButton, 'the chat picker closed by its action: the focus on its button, not on ' + await where(page));

  // The edit form left by Escape: the panel stays, the focus is on its Edit button.
  await show(page, 'Global memory');
  await row.click();
  const panel = page.getByRole('dialog', { name: 'Answer in English' });
  await panel.getByRole('button', { name: 'Edit' }).press('Enter');
  await panel.getByLabel('Name').focus();
  await page.keyboard.press('Escape');
  await panel.getByLabel('Name').waitFor({ state: 'detached' });
  await focusIsOn(page, panel.getByRole('button', { name: 'Edit' }), 'the Edit button after the form, not ' + await where(page));
  assert.deepEqual(app.errors, []);
});

// An Undo offered while the idea panel is open stays in the panel's Tab round, and gives
// the focus back into the panel.
test('AnUndoOfferedWhileTheIdeaPanelIsOpenIsInItsTabRound', async () => {
  const { app, page } = await start('focus-undo', (a) => {
    a.global = idea(a, { name: 'Answer in English', status: 'reviewed' });
  });
  await show(page, 'Global memory');
  await page.locator('.idea-row', { hasText: 'Answer in English' }).getByRole('button').click();
  const panel = page.getByRole('dialog', { name: 'Answer in English' });
  await panel.getByRole('button', { name: 'Discard' }).press('Enter');
  await until(() => status(app, app.global) === 'archived', 'the discard');
  const undo = page.getByRole('status').getByRole('button', { name: 'Undo' });
  await undo.waitFor();
  let reached = false;
  for (let i = 0; i < 20 && !reached; i++) {
    await page.keyboard.press('Tab');
    reached = await holdsFocus(undo);
    if (!reached) assert.ok(await panel.evaluate((d) => d.contains(document.activeElement)), 'Tab left the panel for ' + await where(page));
  }
  assert.ok(reached, 'Tab never reached Undo');
  await page.keyboard.press('Enter');
  await until(() => status(app, app.global) === 'reviewed', 'the undo');
  await until(() => panel.evaluate((d) => d.contains(document.activeElement)), 'the focus back in the panel, not on ' + await where(page));
  assert.deepEqual(app.errors, []);
});

// The chat panel gives the focus back to the menu that opened it; its share picker closes
// by Escape (the panel stays) or Cancel onto its Share button.
test('TheChatPanelAndItsSharePickerGiveTheFocusBack', async () => {
  const { app, page } = await tableApp('focus-chat');
  const menu = page.locator('tr[data-idea] [data-chat-menu="chat-1"] .menu-button').first();
  await menu.focus();
  await page.keyboard.press('Enter');
  await page.getByRole('menuitem', { name: 'Open the chat' }).press('Enter');
  const panel = page.locator('[data-chat-panel="chat-1"]');
  await panel.locator('.chat-title').waitFor();

  const card = panel.getByRole('listitem', { name: 'Round prices once' });
  const share = card.getByRole('button', { name: 'Share', exact: true });
  const picker = card.getByRole('group', { name: 'Pick the projects to share with' });
  for (const how of ['Escape', 'Cancel']) {
    await share.focus();
    await page.keyboard.press('Enter');
    await picker.getByRole('checkbox').first().focus();
    if (how === 'Escape') await page.keyboard.press('Escape');
    else await picker.getByRole('button', { name: 'Cancel' }).press('Enter');
    await picker.waitFor({ state: 'detached' });
    assert.equal(await panel.count(), 1, how + ' closed the chat panel too');
    await focusIsOn(page, share, `the picker closed by ${how}: the focus on Share, not on ${await where(page)}`);
  }

  await panel.getByRole('button', { name: 'Close' }).first().press('Enter');
  await panel.waitFor({ state: 'detached' });
  await focusIsOn(page, menu, 'the chat panel closed: the focus on the chat menu, not on ' + await where(page));
  assert.deepEqual(app.errors, []);
});

// What goes away with the focus on it (an accepted row, the toast after Undo, the cleared
// clipboard bar, the tour, an idea panel whose opener row went) leaves the focus on a
// place of the same screen, and Undo gives it back to where it was before the toast.
test('WhatGoesAwayWithTheFocusLeavesItInTheScreenNotOnTheBody', async () => {
  const { app, page } = await start('focus-gone', (a) => {
    const shop = project(a, 'shop');
    chat(a, 'chat-1', shop, 'Fix the cart');
    a.first = idea(a, { name: 'Round prices once', projectId: shop, chatId: 'chat-1', created: '2024-03-09T00:00:00Z' });
    a.second = idea(a, { name: 'Keep cents as integers', projectId: shop, chatId: 'chat-1', created: '2024-03-08T00:00:00Z' });
    a.third = idea(a, { name: 'Log every refund', projectId: shop, chatId: 'chat-1', created: '2024-03-07T00:00:00Z' });
  });
  await show(page, 'To review');
  const rowOf = (name) => page.locator('.review-item', { hasText: name });
  await rowOf('Round prices once').waitFor();

  // Enter on a row's Accept button accepts that idea; its row goes and the focus stays
  // in the list.
  await rowOf('Keep cents as integers').getByRole('button', { name: 'Accept', exact: true }).focus();
  await page.keyboard.press('Enter');
  await until(() => status(app, app.second) === 'reviewed', 'the accept by Enter');
  assert.equal(await page.getByRole('dialog').count(), 0, 'Enter on Accept opened the idea panel');
  await rowOf('Keep cents as integers').waitFor({ state: 'detached' });
  await focusNotLost(page, 'the accepted row gone');

  // Undo gives the focus back to what held it before the toast took it.
  const acceptAll = page.getByRole('button', { name: 'Accept all' }).first();
  await acceptAll.focus();
  await page.getByRole('status').filter({ hasText: 'Idea accepted' }).getByRole('button', { name: 'Undo' }).focus();
  await page.keyboard.press('Enter');
  await until(() => status(app, app.second) === 'new', 'the undo');
  await focusIsOn(page, acceptAll, 'Undo pressed: the focus back on Accept all, not on ' + await where(page));

  // The idea panel opened from a row whose idea it then accepts: closed, the focus stays
  // in the list the row was in.
  await rowOf('Log every refund').getByRole('button', { name: 'Edit' }).press('Enter');
  const panel = page.getByRole('dialog', { name: 'Log every refund' });
  await panel.getByRole('button', { name: 'Accept' }).press('Enter');
  await until(() => status(app, app.third) === 'reviewed', 'the accept in the panel');
  await rowOf('Log every refund').waitFor({ state: 'detached' });
  await panel.getByRole('button', { name: 'Close' }).press('Enter');
  await panel.waitFor({ state: 'detached' });
  await focusNotLost(page, 'the panel of a row gone closed');
  assert.ok(await page.evaluate(() => document.querySelector('main').contains(document.activeElement)), await where(page));

  // The clipboard bar cleared from the keyboard.
  await openIdeaAndCopy(page, 'Round prices once');
  const bar = page.getByRole('region', { name: 'Copy' });
  await bar.getByRole('button', { name: 'Clear' }).press('Enter');
  await bar.waitFor({ state: 'detached' });
  await focusNotLost(page, 'the clipboard bar cleared');

  // The tour, opened from Settings (a screen it leaves), closed by Escape and by Skip.
  for (const how of ['Escape', 'Skip']) {
    await show(page, 'Settings');
    await page.getByRole('button', { name: 'Show the tour' }).press('Enter');
    const card = page.locator('.tour-card');
    await card.waitFor();
    if (how === 'Escape') {
      await card.getByRole('button').last().focus();
      await page.keyboard.press('Escape');
    } else {
      await card.getByRole('button', { name: 'Skip the tour' }).press('Enter');
    }
    await card.waitFor({ state: 'detached' });
    await focusNotLost(page, 'the tour closed by ' + how);
  }
  assert.deepEqual(app.errors, []);
});

async function openIdeaAndCopy(page, name) {
  await page.locator('.review-item', { hasText: name }).getByRole('button', { name: 'Edit' }).click();
  const panel = page.getByRole('dialog', { name });
  await panel.getByRole('button', { name: 'Copy', exact: true }).click();
  await panel.getByRole('button', { name: 'Close' }).click();
  await panel.waitFor({ state: 'detached' });
  await page.getByRole('region', { name: 'Copy' }).waitFor();
}

// The first-run wizard walked by Enter alone: each step's main button takes the focus,
// so that Enter goes on (Next pressed became the next step's Back, and the second Enter
// went back; Next, disabled while it saved, left the focus on the body).
test('TheWizardWalkedByEnterKeepsTheFocusOnEachStepsMainButton', async () => {
  const app = await App.start('focus-wizard');
  try {
    const page = await app.open();
    const card = page.locator('.wizard-card');
    await card.waitFor();
    await card.getByRole('button', { name: 'Start' }).focus();
    const steps = [['scan', 'Next'], ['ideas', 'Next'], ['connect', 'Install'], ['done', 'Open Noverra']];
    for (const [step, label] of steps) {
      await page.keyboard.press('Enter');
      await until(async () => (await card.getAttribute('data-step')) === step, 'the step ' + step);
      await focusIsOn(page, card.getByRole('button', { name: label, exact: true }), `${step}: the focus on ${label}, not on ${await where(page)}`);
    }
    await page.keyboard.press('Enter');
    await page.locator('main').waitFor();
    assert.deepEqual(app.errors, []);
  } finally {
    await app.stop();
  }
});

// A chat panel lies over the right of the screen: the clipboard bar's buttons stay
// clear of it, and Clear still clears.
test('TheClipboardBarStaysUsableBesideAnOpenChatPanel', async () => {
  const { app, page } = await start('clip-beside', (a) => {
    const shop = project(a, 'shop');
    project(a, 'docs');
    chat(a, 'chat-1', shop, 'Fix the cart');
    idea(a, { name: 'Round prices once', projectId: shop, chatId: 'chat-1', status: 'reviewed' });
  });
  await page.reload();
  const panel = await openChat(page, 'chat-1');
  await panel.getByRole('button', { name: 'Copy', exact: true }).click();
  const bar = page.getByRole('region', { name: 'Copy' });
  await bar.waitFor();
  for (const control of [bar.getByRole('button', { name: 'Clear' }), bar.getByRole('combobox')]) {
    const hit = await control.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return top === el || el.contains(top) ? 'itself' : (top ? top.className || top.tagName : 'nothing');
    });
    assert.equal(hit, 'itself', 'the bar\'s control lies under ' + hit);
  }
  await bar.getByRole('button', { name: 'Clear' }).click();
  await bar.waitFor({ state: 'detached' });
  assert.equal(await panel.count(), 1);
  assert.deepEqual(app.errors, []);
});

// Every chip and tab (pressed or not), and the text on the accent (a primary button, a
// badge), reads on its own ground in a light and in a dark look.
test('ChipsTabsAndTextOnTheAccentReadInLightAndDark', async () => {
  const { app, page } = await start('chip-look', (a) => {
    const shop = a.shop = project(a, 'shop');
    const docs = project(a, 'docs');
    chat(a, 'chat-1', shop, 'Fix the cart');
    idea(a, { name: 'Round prices once', projectId: shop, chatId: 'chat-1' });
    idea(a, { name: 'Keep cents as integers', projectId: shop, chatId: 'chat-1' });
    idea(a, { name: 'Write the intro', projectId: docs });
    idea(a, { name: 'Kept note', projectId: shop, status: 'reviewed' });
  });
  // Each text and the nearest painted ground behind it.
  const looks = (sel) => page.locator(sel).evaluateAll((els) => els.map((el) => {
    let ground = 'rgb(255, 255, 255)';
    for (let e = el; e; e = e.parentElement) {
      const c = getComputedStyle(e).backgroundColor;
      const a = (c.match(/[\d.]+/g) || [])[3];
      if (a === undefined || Number(a) > 0) { ground = c; break; }
    }
    return { what: el.className + ' ' + el.textContent.trim(), text: getComputedStyle(el).color, ground };
  }));
  const places = [
    { screen: 'To review', sel: '.chips .chip, .chips .chip .count, .review-bar button.primary', least: 6 },
    { screen: 'shop', sel: '[role="tablist"] .tab, [role="tablist"] .tab .count, .screen-head button.primary', least: 8 },
  ];
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
    for (const p of places) {
      if (p.screen === 'shop') {
        await show(page, 'Map');
        await openProject(page, app.shop, 'shop');
      } else {
        await show(page, p.screen);
      }
      await page.locator(p.sel).first().waitFor();
      const found = [...await looks(p.sel), ...await looks('.sidebar .badge')];
      assert.ok(found.length >= p.least, JSON.stringify(found));
      for (const f of found) {
        const ratio = contrast(f.text, f.ground);
        assert.ok(ratio >= 4.5, `${scheme}, ${p.screen}: "${f.what}" ${f.text} on ${f.ground} gives ${ratio}`);
      }
    }
  }
  assert.deepEqual(app.errors, []);
});

// The chat panel takes the focus wherever it opens from, and closed by Escape gives it
// back to its opener.
test('TheChatPanelTakesTheFocusFromTheMapAndFromTheTable', async () => {
  const { app, page } = await start('focus-chat-open', (a) => {
    const shop = project(a, 'shop');
    chat(a, 'chat-1', shop, 'Fix the cart');
    idea(a, { name: 'Round prices once', projectId: shop, chatId: 'chat-1', status: 'reviewed' });
  });
  await page.reload();
  const panel = page.locator('[data-chat-panel="chat-1"]');
  const menu = page.locator('tr[data-idea] [data-chat-menu="chat-1"] .menu-button').first();
  const openers = [
    {
      from: 'the map',
      open: () => page.locator('[data-chat="chat-1"] circle').click(),
      opener: page.locator('.map-canvas'),
    },
    {
      from: 'the table',
      open: async () => {
        await page.getByRole('tab', { name: 'Table' }).click();
        await menu.focus();
        await page.keyboard.press('Enter');
        await page.getByRole('menuitem', { name: 'Open the chat' }).press('Enter');
      },
      opener: menu,
    },
  ];
  for (const o of openers) {
    await o.open();
    await panel.locator('.chat-title').waitFor();
    await until(() => panel.evaluate((p) => p.contains(document.activeElement)), `opened from ${o.from}: the focus in the panel, not on ${await where(page)}`);
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });
    await focusIsOn(page, o.opener, `closed after opening from ${o.from}: the focus on its opener, not on ${await where(page)}`);
  }
  assert.deepEqual(app.errors, []);
});

// The tour's card takes the focus on its main button whenever it shows, at the first
// start and again from Settings, and Enter walks every step to the end on that button
// (the chat panel a step opens leaves the focus on the card).
test('TheTourCardTakesTheFocusAndEnterWalksEveryStep', async () => {
  const app = await App.start('focus-tour');
  try {
    await doneStore(app, { tour: false });
    const shop = project(app, 'shop');
    chat(app, 'chat-1', shop, 'Fix the cart');
    idea(app, { name: 'Round prices once', projectId: shop, chatId: 'chat-1', status: 'reviewed' });
    await app.page.emulateMedia({ reducedMotion: 'reduce' });
    const page = await app.open();
    const card = page.locator('.tour-card');
    const shows = [
      { how: 'at the first start', open: async () => {} },
      { how: 'from Settings', open: async () => { await show(page, 'Settings'); await page.getByRole('button', { name: 'Show the tour' }).press('Enter'); } },
    ];
    for (const { how, open } of shows) {
      await open();
      await card.waitFor();
      // Each Enter goes one step on, never back, until Finish ends the tour.
      const seen = [];
      for (let last = false; !last;) {
        const step = await card.getAttribute('data-step');
        assert.ok(!seen.includes(step), `${how}: Enter came back to ${step} after ${seen.join(', ')}`);
        seen.push(step);
        last = (await card.getByRole('button', { name: 'Finish', exact: true }).count()) === 1;
        const main = card.getByRole('button', { name: last ? 'Finish' : 'Next', exact: true });
        await focusIsOn(page, main, `${how}, ${step}: the focus on the card's main button, not on ${await where(page)}`);
        await page.keyboard.press('Enter');
        if (!last) await until(async () => (await card.getAttribute('data-step')) !== step, 'the step after ' + step);
      }
      assert.equal(seen.length, 13, seen.join(', '));
      await card.waitFor({ state: 'detached' });
      await until(async () => (await app.invoke('tour_done')) === true, 'the tour finished');
      await focusNotLost(page, how + ': the tour finished');
    }
    assert.deepEqual(app.errors, []);
  } finally {
    await app.stop();
  }
});

// A group renamed on the map, or its renaming left by Escape, leaves the focus on its tag.
test('RenamingAGroupOnTheMapLeavesTheFocusOnItsTag', async () => {
  const { app, page } = await start('focus-rename', (a) => {
    for (const name of ['shop', 'docs']) {
      a[name] = project(a, name);
      chat(a, name + '-1', a[name], name + ' chat');
      idea(a, { name: name + ' rule', projectId: a[name], chatId: name + '-1', status: 'reviewed' });
    }
  });
  await app.invoke('link_projects', { a: app.shop, b: app.docs });
  await page.reload();
  const tag = page.locator(`button[data-group-tag="${app.shop}"]`);
  for (const [how, typed, name] of [['Enter', 'Checkout', 'Checkout'], ['Escape', 'Never kept', 'Checkout']]) {
    await tag.focus();
    await page.keyboard.press('Enter');
    const field = page.getByRole('textbox', { name: 'Rename the group' });
    await field.fill(typed);
    await page.keyboard.press(how);
    await until(async () => (await tag.textContent()) === name, `${how}: the tag reads ${name}`);
    await focusIsOn(page, tag, `renaming left by ${how}: the focus on the tag, not on ${await where(page)}`);
  }
  assert.equal(app.sql('SELECT name FROM project_groups'), 'Checkout');
  assert.deepEqual(app.errors, []);
});

function localDay(offset) {
  const d = new Date();
  d.setDate(d.getDate() + offset);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

// Every tablist walked by its keys: the arrows go round, Home and End reach the ends, the
// tab reached is chosen and holds the focus, its panel shows what it names, and the list is
// one stop of the Tab key, on its chosen tab. `shows` is what each tab's panel holds.
const TABLISTS = [
  {
    where: 'project page',
    reach: async (page, app) => openProject(page, app.shop, 'shop'),
    tabs: [
      { name: /^To review/, shows: '.review-item' },
      { name: /^Ideas/, shows: ':text("Keep cents as integers")' },
      { name: /^Shared/, shows: 'section[aria-label="In the same group"]' },
      { name: /^Chats/, shows: 'table.sessions' },
      { name: /^Briefing/, shows: '.briefing-text' },
    ],
  },
  {
    where: 'Ideas screen',
    reach: async (page) => show(page, 'Ideas'),
    tabs: [
      { name: 'By theme', shows: 'p:text("Themes gather ideas")' },
      { name: 'By project', shows: '[role="group"][aria-label="By project"] .chip' },
    ],
  },
  {
    where: 'map and table switch',
    reach: async (page) => show(page, 'Map'),
    tabs: [
      { name: 'Map', shows: '[data-map]' },
      { name: 'Table', shows: '[data-idea]' },
    ],
  },
  {
    where: 'Usage screen',
    reach: async (page) => show(page, 'Usage'),
    tabs: [
      { name: 'By day', shows: 'table[aria-label="By day"]' },
      { name: 'By chat', shows: 'table[aria-label="By chat"]' },
      { name: 'By project', shows: 'table[aria-label="By project"]' },
    ],
  },
];

test('EveryTablistWalksByArrowsHomeAndEndAndIsOneTabStop', async () => {
  const { app, page } = await start('tab-keys', (a) => {
    a.shop = project(a, 'shop');
    chat(a, 'chat-1', a.shop, 'Fix the cart');
    idea(a, { name: 'Round prices once', projectId: a.shop, chatId: 'chat-1' });
    idea(a, { name: 'Keep cents as integers', projectId: a.shop, chatId: 'chat-1', status: 'reviewed', type: 'project' });
    a.sql(`INSERT INTO usage_files VALUES ('/x/a.jsonl', '/x', 'chat-1', 0, 'm', '2024-01-01T00:00:00Z');
      INSERT INTO usage_daily VALUES ('/x/a.jsonl', '${localDay(-1)}', 'opus', 1000, 2500, 500, 9000, 3);
      INSERT OR REPLACE INTO settings (key, value) VALUES ('usage_updated_at', '2024-01-01T00:00:00Z');`);
  });
  // The list as the keyboard finds it, by its tabs' places: the one with the focus (-1 for
  // none), the chosen ones, those the Tab key stops on, and the one that labels the panel.
  const state = (list) => list.evaluate((l) => {
    const tabs = [...l.querySelectorAll('[role="tab"]')];
    const on = tabs.filter((x) => x.getAttribute('aria-selected') === 'true').map((x) => tabs.indexOf(x));
    const panel = document.getElementById(tabs[0].getAttribute('aria-controls'));
    return {
      focus: tabs.indexOf(document.activeElement),
      selected: on,
      stops: tabs.filter((x) => x.tabIndex >= 0).map((x) => tabs.indexOf(x)),
      panelOf: panel && panel.getAttribute('role') === 'tabpanel' ? tabs.findIndex((x) => x.id === panel.getAttribute('aria-labelledby')) : null,
    };
  });
  for (const c of TABLISTS) {
    await c.reach(page, app);
    const list = page.getByRole('tablist').filter({ has: page.getByRole('tab', { name: c.tabs[1].name }) });
    await list.waitFor();
    const tab = (i) => list.getByRole('tab', { name: c.tabs[i].name });
    const n = c.tabs.length;
    await tab(0).click();
    // Each key from the tab before it, and the tab it reaches.
    const walk = [['End', n - 1], ['Home', 0], ['ArrowRight', 1], ['ArrowLeft', 0], ['ArrowLeft', n - 1], ['ArrowRight', 0]];
    for (const [key, to] of walk) {
      await page.keyboard.press(key);
      const at = `${c.where}, ${key} to ${to}`;
      const want = { focus: to, selected: [to], stops: [to], panelOf: to };
      // The panel follows the choice a render later: waited for, then told in full if it never came.
      await until(async () => JSON.stringify(await state(list)) === JSON.stringify(want), at).catch(() => {});
      assert.deepEqual(await state(list), want, at);
      const panel = page.getByRole('tabpanel');
      await panel.locator(c.tabs[to].shows).first().waitFor({ timeout: 5000 }).catch(() => assert.fail(at + ': the panel shows ' + c.tabs[to].shows));
    }
    // One stop: Tab leaves the list from its chosen tab (the first, with tabs after it),
    // and Shift+Tab comes back to that tab.
    await page.keyboard.press('Home');
    await until(async () => (await state(list)).focus === 0, c.where + ': Home');
    await page.keyboard.press('Tab');
    assert.equal((await state(list)).focus, -1, c.where + ': Tab leaves the list, focus on ' + await where(page));
    await page.keyboard.press('Shift+Tab');
    assert.equal((await state(list)).focus, 0, c.where + ': Shift+Tab comes back to the chosen tab, focus on ' + await where(page));
  }
  assert.deepEqual(app.errors, []);
});
