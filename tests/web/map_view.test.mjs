// Pan and zoom on the map in Chromium against the test host: dragging the ground moves
// every cell and the group's tag by the drag, the wheel zooms around the pointer, and what
// is dropped afterwards lands where it is drawn.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { App, doneStore } from './harness.mjs';
import { project, chat, idea, ideas, until, contrast } from './seed.mjs';

const apps = [];
after(async () => { for (const a of apps) await a.stop(); });

// The centre of each project's circle and the top left corner of each group tag, on screen.
async function places(page) {
  const out = {};
  for (const el of await page.locator('[data-project] > circle').all()) {
    const b = await el.boundingBox();
    const id = await el.locator('..').getAttribute('data-project');
    out['p' + id] = { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  }
  for (const el of await page.locator('[data-group-tag]').all()) {
    const b = await el.boundingBox();
    out['tag' + (await el.getAttribute('data-group-tag'))] = { x: b.x, y: b.y };
  }
  return out;
}

// Waits until every place is where `expected` puts it (within a pixel and a half).
async function settlesAt(page, before, expected, what) {
  let now = null;
  const near = () => Object.keys(before).every((k) => {
    const want = expected(k, before[k]);
    return Math.abs(now[k].x - want.x) < 1.5 && Math.abs(now[k].y - want.y) < 1.5;
  });
  await until(async () => { now = await places(page); return near(); }, what).catch((e) => {
    assert.fail(`${e.message}: ${JSON.stringify({ before, now })}`);
  });
  return now;
}

// One wheel step up at `m` and the places it leads to: every cell keeps its direction from
// the pointer at e^(0.0022 × 100) times the distance; a tag sits a fixed 26 px above its
// frame's corner, so its corner's offset from the pointer scales as the cells do.
async function wheelZoomsAround(page, before, m, what) {
  await page.mouse.move(m.x, m.y);
  await page.mouse.wheel(0, -100);
  const f = Math.exp(0.22);
  return settlesAt(page, before, (k, p) => (k.startsWith('tag')
    ? { x: m.x + (p.x - m.x) * f, y: m.y + (p.y + 26 - m.y) * f - 26 }
    : { x: m.x + (p.x - m.x) * f, y: m.y + (p.y - m.y) * f }), what);
}

// A map of one project, chat and accepted idea per name, shop and docs linked into a
// group, opened with reduced motion so every move lands at once, or floating; `share`
// names a project that shop's idea is shared into. The plugin is installed: no side box
// stands over the map.
async function openMap(label, names, { floating = false, share = null } = {}) {
  const app = await App.start(label, {
    seed: async (a) => {
      await doneStore(a).catch(() => {});
      await a.invoke('install_integration', { allowTools: true });
      a.ids = {};
      for (const name of names) {
        const id = project(a, name);
        a.ids[name] = id;
        chat(a, name + '1', id, name + ' chat');
        a.ids[name + ' rule'] = idea(a, { name: name + ' rule', projectId: id, chatId: name + '1', status: 'reviewed' });
      }
      await a.invoke('link_projects', { a: a.ids.shop, b: a.ids.docs });
      if (share) await a.invoke('share_ideas', { ids: [a.ids['shop rule']], targets: [a.ids[share]] });
    },
  });
  apps.push(app);
  await app.page.emulateMedia({ reducedMotion: floating ? 'no-preference' : 'reduce' });
  await app.open();
  return app;
}

test('PanAndWheelZoomMoveCellsAndTagsAndADropAfterwardsLandsWhereItIsDrawn', async () => {
  const app = await openMap('map-view', ['shop', 'docs', 'blog']);
  const page = app.page;
  await page.locator('[data-chat="blog1"] circle').waitFor();
  await page.locator('[data-group-tag]').waitFor();
  const box = await page.locator('.map-svg').boundingBox();
  const start = await places(page);
  assert.equal(Object.keys(start).length, 4, JSON.stringify(start));

  // Dragging the ground from the map's left edge pans everything by the drag.
  const ground = { x: box.x + 6, y: box.y + box.height / 2 };
  await page.mouse.move(ground.x, ground.y);
  await page.mouse.down();
  await page.mouse.move(ground.x + 80, ground.y + 40, { steps: 6 });
  await page.mouse.up();
  const panned = await settlesAt(page, start, (k, p) => ({ x: p.x + 80, y: p.y + 40 }), 'the pan');

  // One wheel step zooms around the pointer.
  const m = { x: box.x + box.width / 2 + 30, y: box.y + box.height / 2 - 20 };
  await wheelZoomsAround(page, panned, m, 'the zoom');

  // blog dropped on shop after the pan and the zoom joins shop's group.
  const now = await places(page);
  await page.mouse.move(now['p' + app.ids.blog].x, now['p' + app.ids.blog].y);
  await page.mouse.down();
  await page.mouse.move(now['p' + app.ids.shop].x, now['p' + app.ids.shop].y, { steps: 8 });
  await page.mouse.up();
  await until(() => app.sql(`SELECT COUNT(*) FROM project_links WHERE a = ${app.ids.blog} OR b = ${app.ids.blog}`) === '1', 'the join');
  assert.deepEqual(app.errors, []);
});

// A wheel over a group tag zooms the map as it does over the drawing: the tags stand over
// it, outside the drawing's own element.
test('AWheelOverAGroupTagZoomsTheMap', async () => {
  const app = await openMap('map-wheel-tag', ['shop', 'docs', 'blog']);
  const page = app.page;
  const tag = page.locator('[data-group-tag]');
  await tag.waitFor();
  const b = await tag.boundingBox();
  const before = await places(page);
  await wheelZoomsAround(page, before, { x: b.x + b.width / 2, y: b.y + b.height / 2 }, 'the zoom over the tag');
  assert.deepEqual(app.errors, []);
});

test('AClickOnAGroupFrameZoomsToTheGroupAndShowAllOrEscapeGoesBackToEveryProject', async () => {
  const app = await openMap('map-group-zoom', ['shop', 'docs', 'blog', 'wiki']);
  const page = app.page;
  await page.locator('[data-chat="wiki1"] circle').waitFor();
  const start = await places(page);
  const width = (p) => Math.abs(p['p' + app.ids.shop].x - p['p' + app.ids.docs].x);
  const showAll = page.locator('[data-show-all]');
  assert.equal(await showAll.count(), 0);

  const zoomIn = async () => {
    // Just inside the frame's left edge: frame ground, not a cell.
    const f = await page.locator('[data-frame]').first().boundingBox();
    await page.mouse.click(f.x + 6, f.y + f.height / 2);
    await showAll.waitFor();
    await until(async () => width(await places(page)) > width(start) * 1.2, 'the zoom to the group');
  };
  const backToAll = (what) => settlesAt(page, start, (k, p) => p, what);

  await zoomIn();
  await showAll.click();
  await backToAll('Show all');
  assert.equal(await showAll.count(), 0);

  await zoomIn();
  await page.keyboard.press('Escape');
  await backToAll('Escape');
  assert.equal(await showAll.count(), 0);
  assert.deepEqual(app.errors, []);
});

// While a wheel zoom changes the scale, a group's tag is scaled with the map and keeps to
// its frame's corner; once the zoom settles it is laid again at its own size, 26 px above
// the corner, and a pan then carries it with the map.
test('AGroupTagFollowsItsFrameThroughAWheelZoomAndIsLaidAtItsOwnSizeOnceItSettles', async () => {
  const app = await openMap('map-tag-zoom', ['shop', 'docs', 'blog']);
  const page = app.page;
  await page.locator('[data-group-tag]').waitFor();
  const boxes = () => page.evaluate(() => {
    const f = document.querySelector('[data-frame]').getBoundingClientRect();
    const t = document.querySelector('[data-group-tag]').getBoundingClientRect();
    return { zooming: !!document.querySelector('.map-stage.zooming'), fx: f.x, fy: f.y, tx: t.x, ty: t.y, th: t.height };
  });
  const rest = await boxes();
  assert.ok(Math.abs(rest.tx - rest.fx) < 1.5 && Math.abs(rest.fy - rest.ty - 26) < 1.5, JSON.stringify(rest));

  // One wheel step in (e^(0.0022 × 100)), measured at once, before the zoom settles.
  const f = Math.exp(0.22);
  const mid = await page.evaluate(() => {
    const svg = document.querySelector('.map-svg');
    const r = svg.getBoundingClientRect();
    svg.dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true, deltaY: -100, clientX: r.x + r.width / 2, clientY: r.y + r.height / 2 }));
    const fr = document.querySelector('[data-frame]').getBoundingClientRect();
    const t = document.querySelector('[data-group-tag]').getBoundingClientRect();
    return { zooming: !!document.querySelector('.map-stage.zooming'), fx: fr.x, fy: fr.y, tx: t.x, ty: t.y, th: t.height };
  });
  assert.equal(mid.zooming, true);
  assert.ok(Math.abs(mid.tx - mid.fx) < 1.5, JSON.stringify({ rest, mid }));
  assert.ok(Math.abs(mid.fy - mid.ty - 26 * f) < 1.5 && Math.abs(mid.th - rest.th * f) < 1, JSON.stringify({ rest, mid }));

  await until(async () => !(await boxes()).zooming, 'the zoom to settle');
  const settled = await boxes();
  assert.ok(Math.abs(settled.tx - settled.fx) < 1.5 && Math.abs(settled.fy - settled.ty - 26) < 1.5, JSON.stringify(settled));
  assert.ok(Math.abs(settled.th - rest.th) < 0.5, JSON.stringify({ rest, settled }));

  const box = await page.locator('.map-svg').boundingBox();
  await page.mouse.move(box.x + 6, box.y + box.height - 60);
  await page.mouse.down();
  await page.mouse.move(box.x + 66, box.y + box.height - 100, { steps: 4 });
  await page.mouse.up();
  const panned = await boxes();
  assert.ok(Math.abs(panned.tx - settled.tx - 60) < 1.5 && Math.abs(panned.ty - settled.ty + 40) < 1.5, JSON.stringify({ settled, panned }));
  assert.ok(Math.abs(panned.tx - panned.fx) < 1.5 && Math.abs(panned.fy - panned.ty - 26) < 1.5, JSON.stringify(panned));
  assert.deepEqual(app.errors, []);
});

// The centre of an element's box on screen.
async function centre(locator) {
  const b = await locator.boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}

// The share arrows wait while a zoom changes, and a click on one then goes to what lies under it; they come
// back after it; the cut button that a click on an arrow shows sits halfway along it, and a pan carries it along.
test('AShareArrowComesBackAfterAWheelZoomAndItsCutButtonFollowsAPan', async () => {
  const app = await openMap('map-cut', ['shop', 'docs', 'blog'], { share: 'blog' });
  const page = app.page;
  const share = `shop1>${app.ids.blog}`;
  const arrow = page.locator(`[data-share="${share}"]`);
  await arrow.waitFor();
  const box = await page.locator('.map-svg').boundingBox();
  // A wheel step, then at once (before the zoom settles) a click on the arrow where it leaves shop1's neuron.
  const early = await page.evaluate(({ share, blog }) => {
    const svg = document.querySelector('.map-svg');
    const r = svg.getBoundingClientRect();
    svg.dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true, deltaY: 100, clientX: r.x + r.width / 2, clientY: r.y + r.height / 2 }));
    const mid = (b) => ({ x: b.x + b.width / 2, y: b.y + b.height / 2 });
    const a = mid(document.querySelector('[data-chat="shop1"] circle').getBoundingClientRect());
    const b = mid(document.querySelector(`[data-project="${blog}"] > circle`).getBoundingClientRect());
    const len = Math.hypot(b.x - a.x, b.y - a.y);
    const x = a.x + (b.x - a.x) * (1.5 / len), y = a.y + (b.y - a.y) * (1.5 / len);
    const el = document.querySelector(`[data-share="${share}"]`);
    const under = document.elementsFromPoint(x, y);
    const opts = { bubbles: true, cancelable: true, pointerId: 1, isPrimary: true, button: 0, clientX: x, clientY: y };
    el.dispatchEvent(new PointerEvent('pointerdown', opts));
    el.dispatchEvent(new PointerEvent('pointerup', opts));
    return { settling: !!document.querySelector('.map-stage.zooming'), onArrow: under[0] === el,
      onNeuron: under.some((u) => u.closest('[data-chat="shop1"]')) };
  }, { share, blog: app.ids.blog });
  assert.deepEqual(early, { settling: true, onArrow: true, onNeuron: true });
  // The click went through the unseen arrow to the neuron: its chat is open, and no cut button shows.
  await page.locator('[data-chat="shop1"].selected').waitFor();
  assert.equal(await page.locator('[data-cut]').count(), 0);
  await until(() => page.evaluate(() => !document.querySelector('.map-stage.zooming')), 'the zoom to settle');
  assert.equal(await arrow.evaluate((a) => getComputedStyle(a.parentNode).opacity), '1');
  await page.mouse.click(box.x + 6, box.y + box.height - 60);
  await until(async () => (await page.locator('[data-chat].selected').count()) === 0, 'the chat to close');

  // The arrow runs from shop's neuron to blog's centre.
  const half = async () => {
    const a = await centre(page.locator('[data-chat="shop1"] circle'));
    const b = await centre(page.locator(`[data-project="${app.ids.blog}"] > circle`));
    return { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 };
  };
  const cut = page.locator(`[data-cut="shop1>${app.ids.blog}"]`);
  const at = async () => { const b = await cut.boundingBox(); return { x: b.x, y: b.y }; };
  const near = (p, q) => Math.abs(p.x - q.x) < 1.5 && Math.abs(p.y - q.y) < 1.5;
  const mid = await half();
  await page.mouse.click(mid.x, mid.y);
  await cut.waitFor();
  assert.ok(near(await at(), mid), JSON.stringify({ cut: await at(), mid }));

  const ground = { x: box.x + 6, y: box.y + box.height - 60 };
  await page.mouse.move(ground.x, ground.y);
  await page.mouse.down();
  await page.mouse.move(ground.x + 70, ground.y - 30, { steps: 5 });
  // Still held: the pan itself carries it, not a redraw after the release.
  const moved = { x: mid.x + 70, y: mid.y - 30 };
  await until(async () => near(await half(), moved) && near(await at(), moved), 'the cut button carried by the pan');
  await page.mouse.up();

  await cut.click();
  await until(() => app.sql('SELECT COUNT(*) FROM memory_shares') === '0', 'the unshare');
  assert.deepEqual(app.errors, []);
});

// Each neuron's centre against its cell's circle on screen, and the circle's radius.
const neuronsInCells = (page) => page.evaluate(() => Object.fromEntries([...document.querySelectorAll('[data-chat]')].map((g) => {
  const n = g.querySelector('circle').getBoundingClientRect();
  const c = document.querySelector(`[data-project="${g.dataset.chatProject}"] > circle`).getBoundingClientRect();
  return [g.dataset.chat, { dx: n.x + n.width / 2 - c.x - c.width / 2, dy: n.y + n.height / 2 - c.y - c.height / 2, r: c.width / 2 }];
})));

// The floating moves the cells and their neurons in frames of their own, a share of the
// neurons at a time, each placed against where its cell's layer was last put: every
// neuron still drifts against its own cell's circle, and stays inside it.
test('FloatingDriftsEveryNeuronAgainstItsCellAndKeepsItInsideTheCircle', async () => {
  const app = await openMap('map-float', ['shop', 'docs', 'blog', 'wiki'], { floating: true });
  const page = app.page;
  await page.locator('[data-chat="wiki1"] circle').waitFor();
  // Past the first second, when the drift's start still moves bodies fast enough that
  // every frame writes every place.
  await page.waitForTimeout(1500);
  const start = await neuronsInCells(page);
  await page.waitForTimeout(2500);
  const later = await neuronsInCells(page);
  assert.deepEqual(Object.keys(later).sort(), ['blog1', 'docs1', 'shop1', 'wiki1']);
  for (const [id, n] of Object.entries(later)) {
    const was = start[id];
    assert.ok(Math.hypot(n.dx - was.dx, n.dy - was.dy) > 0.3, `${id} drifts against its cell: ${JSON.stringify({ was, n })}`);
    for (const p of [was, n]) assert.ok(Math.hypot(p.dx, p.dy) < p.r, `${id} inside its cell: ${JSON.stringify(p)}`);
  }
  assert.deepEqual(app.errors, []);
});

// A cell dragged far leaves its layer's room: the layer follows it, and its neuron is
// drawn inside its circle while it is held and after it is dropped on the ground.
test('ACellDraggedFarCarriesItsNeuronInsideItsCircle', async () => {
  for (const floating of [false, true]) {
    const app = await openMap('map-far-' + floating, ['shop', 'docs', 'blog'], { floating });
    const page = app.page;
    await page.locator('[data-chat="blog1"] circle').waitFor();
    const box = await page.locator('.map-svg').boundingBox();
    const from = await centre(page.locator(`[data-project="${app.ids.blog}"] > circle`));
    const to = { x: box.x + 70, y: box.y + box.height - 70 };
    const inside = async (what) => until(async () => {
      const n = (await neuronsInCells(page)).blog1;
      return Math.hypot(n.dx, n.dy) < n.r - 2;
    }, `blog's neuron inside its circle ${what}`);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(to.x, to.y, { steps: 12 });
    const held = await centre(page.locator(`[data-project="${app.ids.blog}"] > circle`));
    assert.ok(Math.hypot(held.x - to.x, held.y - to.y) < 3, JSON.stringify({ held, to }));
    await inside('while held');
    await page.mouse.up();
    await inside('after the drop');
    const dropped = await centre(page.locator(`[data-project="${app.ids.blog}"] > circle`));
    assert.ok(Math.hypot(dropped.x - to.x, dropped.y - to.y) < 12, JSON.stringify({ dropped, to }));
    assert.deepEqual(app.errors, []);
  }
});

// A crowded cell has no room for every neuron's title: the hovered neuron's title comes
// first, the pointer going from its circle onto its title keeps it, and leaving the
// neuron gives the room back.
test('AHoveredNeuronShowsItsTitleUntilThePointerLeavesIt', async () => {
  const app = await App.start('map-hover', {
    seed: async (a) => {
      await doneStore(a).catch(() => {});
      const id = project(a, 'crowd');
      for (let i = 0; i < 40; i++) {
        const c = 'h' + String(i).padStart(2, '0');
        chat(a, c, id, 'A crowded chat, number ' + i);
        idea(a, { name: 'rule ' + i, projectId: id, chatId: c, status: 'reviewed' });
      }
    },
  });
  apps.push(app);
  await app.page.emulateMedia({ reducedMotion: 'reduce' });
  const page = await app.open();
  await page.locator('[data-chat="h00"] circle').waitFor();
  const titled = (id) => page.locator(`[data-chat="${id}"] .map-chat-title`).count();
  // An untitled neuron whose circle is what the pointer meets at its centre.
  const target = await page.evaluate(() => {
    for (const g of document.querySelectorAll('[data-chat]')) {
      if (g.querySelector('.map-chat-title')) continue;
      const b = g.querySelector('circle').getBoundingClientRect();
      const x = b.x + b.width / 2, y = b.y + b.height / 2;
      if (document.elementFromPoint(x, y)?.closest('[data-chat]') === g) return { id: g.dataset.chat, x, y };
    }
    return null;
  });
  assert.ok(target, 'the fixture leaves some neuron without its title');

  await page.mouse.move(target.x, target.y);
  await until(async () => (await titled(target.id)) === 1, 'the hovered title');
  const title = await page.locator(`[data-chat="${target.id}"] .map-chat-title`).boundingBox();
  await page.mouse.move(title.x + title.width / 2, title.y + title.height / 2);
  assert.equal(await titled(target.id), 1, 'the title stays while the pointer is on it');

  const box = await page.locator('.map-svg').boundingBox();
  await page.mouse.move(box.x + 6, box.y + 6, { steps: 4 });
  await until(async () => (await titled(target.id)) === 0, 'the title gone after the pointer left');
  assert.deepEqual(app.errors, []);
});

// Waits until no animation of the map runs: the view's holds have come to rest.
async function holdsRest(page, what) {
  const running = () => page.evaluate(() => document.querySelector('.map-canvas')
    .getAnimations({ subtree: true }).filter((a) => a.playState === 'running').length);
  await until(async () => (await running()) === 0, what);
}

// A running animation keeps the browser drawing frames: the holds of the view rest once
// the map is left alone, and a wheel step afterwards still zooms around the pointer.
test('TheViewsHoldsRestWhenTheMapIsLeftAloneAndAWheelStepStillZooms', async () => {
  const app = await openMap('map-holds', ['shop', 'docs']);
  const page = app.page;
  await page.locator('[data-group-tag]').waitFor();
  await holdsRest(page, 'the holds at rest');

  const box = await page.locator('.map-svg').boundingBox();
  const before = await places(page);
  await wheelZoomsAround(page, before, { x: box.x + box.width / 2, y: box.y + box.height / 2 }, 'the zoom after a rest');
  await holdsRest(page, 'the holds at rest again');
  assert.deepEqual(app.errors, []);
});

// Project names stand on the map's ground and chat titles run out of their cells: in a
// light and in a dark look every text of the map reads against both.
test('EveryTextOfTheMapReadsOnItsGroundAndOnItsCellInLightAndDark', async () => {
  const app = await openMap('map-look', ['shop', 'docs']);
  const page = app.page;
  await page.locator('[data-chat="shop1"] .map-chat-title').waitFor();
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    const look = await page.evaluate(() => {
      let ground = 'rgb(255, 255, 255)';
      for (let e = document.querySelector('.map-canvas'); e; e = e.parentElement) {
        const c = getComputedStyle(e).backgroundColor;
        const a = (c.match(/[\d.]+/g) || [])[3];
        if (a === undefined || Number(a) > 0) { ground = c; break; }
      }
      const cell = getComputedStyle(document.querySelector('.map-cell circle')).fill;
      const texts = [...document.querySelectorAll('.map-label, .map-sub, .map-chat-title')]
        .map((el) => ({ what: el.getAttribute('class') + ' ' + el.textContent, fill: getComputedStyle(el).fill }));
      return { ground, cell, texts };
    });
    assert.ok(look.texts.length >= 6, JSON.stringify(look.texts));
    for (const { what, fill } of look.texts) {
      for (const [on, back] of [['ground', look.ground], ['cell', look.cell]]) {
        const ratio = contrast(fill, back);
        assert.ok(ratio >= 4.5, `${scheme}: ${what} on the ${on}: ${fill} on ${back} gives ${ratio}`);
      }
    }
  }
  assert.deepEqual(app.errors, []);
});

// What the map draws and what stands over it, on the screen: every cell's circle, its
// name and counts, the neurons' titles and the group tags; the Global dock, the side box
// and the zoom buttons; the part of the map inside the window.
async function drawnAndCovers(page) {
  return page.evaluate(() => {
    const box = (el) => { const b = el.getBoundingClientRect(); return { x0: b.left, y0: b.top, x1: b.right, y1: b.bottom }; };
    const what = (el) => (el.getAttribute('class') || el.tagName) + ' ' + (el.textContent || el.closest('[data-project]')?.dataset.project);
    const drawn = [...document.querySelectorAll('[data-project] > circle, .map-label, .map-sub, .map-chat-title, [data-group-tag]')]
      .map((el) => ({ what: what(el), ...box(el) }));
    const covers = [...document.querySelectorAll('.map-dock, .map-side, .map-zoom')].map((el) => ({ what: el.className, ...box(el) }));
    const c = box(document.querySelector('.map-canvas'));
    const view = { x0: Math.max(c.x0, 0), y0: Math.max(c.y0, 0), x1: Math.min(c.x1, innerWidth), y1: Math.min(c.y1, innerHeight) };
    const tags = [...document.querySelectorAll('[data-group-tag]')].map((el) => {
      const s = getComputedStyle(el);
      return { height: el.getBoundingClientRect().height, width: el.getBoundingClientRect().width, cut: el.scrollWidth > el.clientWidth,
        ellipsis: s.textOverflow === 'ellipsis' && s.overflow === 'hidden', title: el.title, text: el.textContent };
    });
    return { drawn, covers, view, tags };
  });
}

// The first fit, in the window's smallest size and a usual one, shows every cell, name,
// title and group tag inside the map and none of them under the boxes that stand over
// it. A group of three stands taller than it is wide, so its tag lies at the top of the
// drawing; a proposed idea brings the side box (the plugin is installed, so that box is
// the review's). A tag keeps to one line, and a name too wide for it ends in an ellipsis
// with the whole name in its tooltip.
test('TheFirstFitShowsEveryCellNameAndGroupTagInTheMapClearOfTheBoxesOverIt', async () => {
  const counts = { shop: 7, docs: 4, blog: 10 };
  const app = await App.start('map-first-fit', {
    seed: async (a) => {
      await doneStore(a).catch(() => {});
      await a.invoke('install_integration', { allowTools: true });
      a.ids = {};
      const rows = [];
      for (const [name, n] of Object.entries(counts)) {
        const id = project(a, name);
        a.ids[name] = id;
        for (let i = 0; i < n; i++) {
          chat(a, name + i, id, `${name} chat number ${i}`);
          rows.push({ name: `${name} rule ${i}`, projectId: id, chatId: name + i, status: 'reviewed' });
        }
      }
      rows.push({ name: 'a proposal', projectId: a.ids.shop, chatId: 'shop0' });
      ideas(a, rows);
      await a.invoke('link_projects', { a: a.ids.shop, b: a.ids.docs });
      await a.invoke('link_projects', { a: a.ids.shop, b: a.ids.blog });
    },
  });
  apps.push(app);
  const page = app.page;
  await page.emulateMedia({ reducedMotion: 'reduce' });
  const long = 'W'.repeat(60);
  for (const name of ['Group 1', long]) {
    if (name === long) await app.invoke('rename_group', { project: app.ids.shop, name });
    for (const [width, height] of [[920, 600], [1240, 820]]) {
      const at = `${width}x${height}, ${name.length} characters`;
      await page.setViewportSize({ width, height });
      await page.goto(app.url);
      await page.locator('[data-group-tag]', { hasText: name }).waitFor();
      await page.locator('[data-side="review"]').waitFor();
      await page.waitForTimeout(300);
      const { drawn, covers, view, tags } = await drawnAndCovers(page);
      assert.ok(drawn.length >= 3 * 3 + 1, `${at}: ${drawn.length}`);
      for (const d of drawn) {
        assert.ok(d.x0 >= view.x0 - 1 && d.x1 <= view.x1 + 1 && d.y0 >= view.y0 - 1 && d.y1 <= view.y1 + 1,
          `${at}: ${d.what} at ${JSON.stringify(d)} is not inside the map ${JSON.stringify(view)}`);
        for (const c of covers) {
          assert.ok(!(d.x0 < c.x1 && d.x1 > c.x0 && d.y0 < c.y1 && d.y1 > c.y0), `${at}: ${d.what} lies under ${c.what}`);
        }
      }
      assert.equal(tags.length, 1);
      const [tag] = tags;
      assert.ok(tag.height < 34, `${at}: the tag takes ${tag.height} px, more than one line`);
      assert.equal(tag.title, name);
      assert.equal(tag.cut, name === long, `${at}: ${JSON.stringify(tag)}`);
      if (name === long) assert.ok(tag.ellipsis && tag.width <= 481, `${at}: ${JSON.stringify(tag)}`);
    }
  }
  assert.deepEqual(app.errors, []);
});

// In the window's smallest size the screen's head wraps to two lines when its totals grow
// long (more so in Spanish): the map takes the height that is left, so that neither it
// runs past the window nor the screen scrolls as a whole; in a usual size as well. With an
// idea on the clipboard the map ends above the clipboard's bar.
test('TheMapScreenFitsTheWindowWhenItsHeadWraps', async () => {
  const rows = (n, f) => Array.from({ length: n }, (_, i) => f(i)).join(',\n');
  for (const [lang, width, height, clip] of [['es-ES', 920, 600], ['en-US', 920, 600, true], ['es-ES', 1240, 820]]) {
    const app = await App.start('map-small-' + lang + width, {
      lang,
      seed: async (a) => {
        await doneStore(a).catch(() => {});
        await a.invoke('install_integration', { allowTools: true });
        a.sql(`INSERT INTO projects (id, root, name, created_at) VALUES ${rows(120, (i) => `(${i + 1}, '/srv/p${i}', 'project ${i}', '2024-01-01T00:00:00Z')`)}`);
        a.sql(`INSERT INTO sessions (id, project_id, started_at, title, last_active_at) VALUES
          ${rows(120, (i) => `('c${i}', ${i + 1}, '2024-02-01T10:00:00Z', 'chat ${i}', '2024-02-01T10:00:00Z')`)}`);
        ideas(a, Array.from({ length: 120 }, (_, i) => ({ name: 'idea ' + i, projectId: i + 1, chatId: 'c' + i, status: i % 2 ? 'new' : 'reviewed' })));
      },
    });
    apps.push(app);
    const page = app.page;
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await page.setViewportSize({ width, height });
    await app.open();
    await page.locator('[data-chat="c0"] circle').waitFor();
    const look = () => page.evaluate(() => {
      const main = document.querySelector('main');
      const map = document.querySelector('.map-canvas').getBoundingClientRect();
      const head = document.querySelector('.screen-head').getBoundingClientRect();
      const bar = document.querySelector('.clip-bar');
      return { scroll: [main.scrollWidth - main.clientWidth, main.scrollHeight - main.clientHeight], map: [map.right, map.bottom], head: head.height,
        end: bar ? bar.getBoundingClientRect().top : innerHeight };
    });
    const fits = async (at) => {
      const l = await look();
      assert.deepEqual(l.scroll, [0, 0], `${at}: the screen scrolls`);
      assert.ok(l.map[0] <= width && l.map[1] <= l.end, `${at}: the map ends at ${l.map}, its room at ${width}, ${l.end}`);
      return l;
    };
    const at = `${lang} ${width}x${height}`;
    const first = await fits(at);
    if (lang === 'es-ES' && width === 920) assert.ok(first.head > 50, `${at}: the head did not wrap (${first.head} px), nothing tested`);
    if (clip) {
      await page.locator('[data-chat="c0"] circle').click();
      await page.locator('[data-chat-panel="c0"]').getByRole('button', { name: 'Copy', exact: true }).click();
      await page.getByRole('region', { name: 'Copy' }).waitFor();
      await page.keyboard.press('Escape');
      await page.locator('[data-chat-panel]').waitFor({ state: 'detached' });
      await fits(at + ' with the clipboard bar');
    }
    assert.deepEqual(app.errors, []);
    await app.stop();
  }
});

// A group's tag stands on its frame's top edge at the left corner: it lies over none of
// its members' names and counts, even when the leftmost member's name is wider than its
// cell and reaches out to the frame's edge, in the smallest window and a usual one, with
// the default name and a long one.
test('AGroupTagLiesOverNoneOfItsMembersNames', async () => {
  const app = await App.start('map-tag-clear', {
    seed: async (a) => {
      await doneStore(a).catch(() => {});
      await a.invoke('install_integration', { allowTools: true });
      a.ids = {};
      for (const name of ['documentation site', 'shop']) {
        a.ids[name] = project(a, name);
        chat(a, name + '1', a.ids[name], name + ' chat');
        idea(a, { name: name + ' rule', projectId: a.ids[name], chatId: name + '1', status: 'reviewed' });
      }
      await a.invoke('link_projects', { a: a.ids.shop, b: a.ids['documentation site'] });
    },
  });
  apps.push(app);
  const page = app.page;
  await page.emulateMedia({ reducedMotion: 'reduce' });
  for (const name of ['Group 1', 'Everything about the online shop']) {
    if (name !== 'Group 1') await app.invoke('rename_group', { project: app.ids.shop, name });
    for (const [width, height] of [[920, 600], [1240, 820]]) {
      await page.setViewportSize({ width, height });
      await page.goto(app.url);
      await page.locator('[data-group-tag]', { hasText: name }).waitFor();
      const hits = await page.evaluate(() => {
        const box = (el) => el.getBoundingClientRect();
        const tag = box(document.querySelector('[data-group-tag]'));
        return [...document.querySelectorAll('.map-label, .map-sub')].filter((el) => {
          const b = box(el);
          return b.left < tag.right && b.right > tag.left && b.top < tag.bottom && b.bottom > tag.top;
        }).map((el) => el.textContent);
      });
      assert.deepEqual(hits, [], `${width}x${height}, ${name}: the tag lies over ${hits.join(', ')}`);
    }
  }
  assert.deepEqual(app.errors, []);
});

// The map's drawing as a text that does not depend on how it was built: every element of
// the stage with its attributes in name order, its text and its children, as a fresh
// page would draw it. The view's own transform is left out.
async function drawingText(page) {
  return page.evaluate(() => {
    const text = (el) => {
      if (el.nodeType === 3) return el.textContent;
      const attrs = [...el.attributes].filter((a) => !el.classList.contains('map-stage') || a.name !== 'style')
        .map((a) => a.name + '=' + a.value).sort();
      return '<' + el.tagName + ' ' + attrs.join(' ') + '>' + [...el.childNodes].map(text).join('') + '</>';
    };
    return [...document.querySelector('.map-stage').children].map(text);
  });
}

// A new answer of the map after a change elsewhere (an idea accepted: one project's counts
// and one neuron's size change) draws again only the cell it changed, and the map then
// draws exactly what a fresh map draws.
test('ANewAnswerOfTheMapDrawsAgainOnlyTheCellsItChangedAndTheMapDrawsAsAFreshOne', async () => {
  const app = await App.start('map-new-answer', {
    seed: async (a) => {
      await doneStore(a).catch(() => {});
      a.ids = {};
      const rows = [];
      for (const name of ['shop', 'docs', 'blog', 'wiki']) {
        const id = project(a, name);
        a.ids[name] = id;
        for (let i = 0; i < 3; i++) {
          chat(a, name + i, id, `${name} chat ${i}`);
          rows.push({ name: `${name} rule ${i}`, projectId: id, chatId: name + i, status: 'reviewed' });
        }
      }
      rows.push({ name: 'a proposal', projectId: a.ids.shop, chatId: 'shop0' }, { name: 'another', projectId: a.ids.shop, chatId: 'shop1' });
      a.proposal = ideas(a, rows).at(-2);
      await a.invoke('link_projects', { a: a.ids.shop, b: a.ids.docs });
      await a.invoke('share_ideas', { ids: [ideas(a, [{ name: 'shared', projectId: a.ids.docs, chatId: 'docs1', status: 'reviewed' }])[0]], targets: [a.ids.blog] });
    },
  });
  apps.push(app);
  const page = app.page;
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await app.open();
  await page.locator('[data-share]').waitFor();
  await page.waitForTimeout(500);
  // Which cells' layers the page writes into from now on: what its drawing changes in
  // them, and each place it sets, whether or not the value changed (a place is written
  // through the element's cx, cy, x or y lengths or its style).
  await page.evaluate(() => {
    const written = window.writtenCells = new Set();
    const note = (el) => {
      const layer = el && el.closest && el.closest('svg.map-cell-layer');
      if (layer) written.add(layer.querySelector('[data-project]').dataset.project);
    };
    new MutationObserver((list) => {
      for (const m of list) note(m.target.nodeType === 1 ? m.target : m.target.parentElement);
    }).observe(document.querySelector('.map-stage'), { subtree: true, attributes: true, childList: true, characterData: true });
    for (const [proto, names] of [[SVGCircleElement.prototype, ['cx', 'cy']], [SVGTextPositioningElement.prototype, ['x', 'y']], [SVGElement.prototype, ['style']]]) {
      for (const name of names) {
        const d = Object.getOwnPropertyDescriptor(proto, name);
        Object.defineProperty(proto, name, { ...d, get() { note(this); return d.get.call(this); } });
      }
    }
  });
  const shopSub = page.locator(`[data-project="${app.ids.shop}"] .map-sub`);
  assert.match(await shopSub.textContent(), /2 to review/);
  await app.invoke('approve', { id: app.proposal });
  // The page notices the change in the store and asks for the map again.
  await until(async () => /1 to review/.test(await shopSub.textContent()), 'the new answer on the map');
  // The accepted idea's neuron pulses a while; once it rests the map is as it will stay.
  await page.locator('[data-pulse]').waitFor({ state: 'detached', timeout: 8000 });
  await page.waitForTimeout(300);
  const written = await page.evaluate(() => [...window.writtenCells]);
  assert.deepEqual(written, [String(app.ids.shop)]);
  const kept = await drawingText(page);
  await page.reload();
  await page.locator('[data-share]').waitFor();
  await page.waitForTimeout(500);
  const fresh = await drawingText(page);
  assert.equal(kept.length, fresh.length);
  for (let i = 0; i < fresh.length; i++) assert.equal(kept[i], fresh[i], `element ${i} of the stage`);
  assert.deepEqual(app.errors, []);
});

// The map left for another screen, once its view has come to rest, is garbage: nothing of
// the page keeps its elements alive until the next visit to the map.
test('AMapLeftForAnotherScreenLeavesNoneOfItsElementsAlive', async () => {
  const app = await openMap('map-gone', ['shop', 'docs']);
  const page = app.page;
  await page.locator('[data-group-tag]').waitFor();
  await holdsRest(page, 'the holds at rest');
  await page.getByRole('navigation').getByRole('button', { name: 'Settings' }).click();
  await page.locator('.map-canvas').waitFor({ state: 'detached' });
  await page.waitForTimeout(100);
  // The live SVG elements after a full collection (queryObjects collects first). What it
  // finds includes the prototypes of SVGElement's kinds, which are not elements.
  const cdp = await page.context().newCDPSession(page);
  const alive = async () => {
    const proto = await cdp.send('Runtime.evaluate', { expression: 'SVGElement.prototype' });
    const found = await cdp.send('Runtime.queryObjects', { prototypeObjectId: proto.result.objectId });
    const n = await cdp.send('Runtime.callFunctionOn', {
      objectId: found.objects.objectId,
      functionDeclaration: 'function () { return this.filter((e) => { try { return e.nodeType === 1; } catch { return false; } }).length; }',
      returnByValue: true,
    });
    return n.result.value;
  };
  await cdp.send('HeapProfiler.collectGarbage');
  assert.equal(await alive(), 0);
  assert.deepEqual(app.errors, []);
});

// The side box asks for the plugin before anything else while Claude Code is found
// without it in working order; its button installs it, and the box then gives way to the
// review's. Without Claude Code, or with the plugin current, the review's box shows.
test('TheHeadsTotalsReadWithASpaceOnEachSideOfTheirDots', async () => {
  const app = await openMap('map-totals', ['shop', 'docs']);
  const totals = app.page.locator('.map-totals');
  await totals.getByText('2 projects').waitFor();
  assert.equal((await totals.textContent()).trim(), '2 projects · 2 chats · 0 to review · 0 global');
  assert.deepEqual(app.errors, []);
});

test('TheSideBoxAsksForThePluginFirstAndItsButtonInstallsIt', async () => {
  const entry = (version, enabled) => JSON.stringify([{ id: 'noverra@noverra', version, scope: 'user', enabled }]);
  const cases = [
    { what: 'missing', list: '[]', side: 'plugin', title: 'Claude Code is not connected', button: 'Install' },
    { what: 'disabled', list: entry('0.6.10', false), side: 'plugin', title: 'Claude Code is not connected', button: 'Reinstall' },
    { what: 'outdated', list: entry('0.6.9', true), side: 'plugin', title: 'The Claude Code plugin is out of date', button: 'Reinstall' },
    { what: 'current', list: entry('0.6.10', true), side: 'review' },
    { what: 'no Claude Code', list: '[]', noClaude: true, side: 'review' },
  ];
  const app = await App.start('map-plugin-box', {
    seed: async (a) => {
      await doneStore(a).catch(() => {});
      const id = project(a, 'shop');
      chat(a, 'c1', id, 'shop chat');
      ideas(a, [{ name: 'a proposal', projectId: id, chatId: 'c1' }]);
    },
  });
  apps.push(app);
  const page = app.page;
  const claude = path.join(app.home, '.local/bin/claude');
  const script = readFileSync(claude);
  for (const c of cases) {
    writeFileSync(path.join(app.fake, 'list.json'), c.list);
    if (c.noClaude) rmSync(claude); else writeFileSync(claude, script, { mode: 0o755 });
    await page.goto(app.url);
    const box = page.locator('.map-side');
    await box.and(page.locator(`[data-side="${c.side}"]`)).waitFor();
    if (c.side !== 'plugin') continue;
    assert.equal(await box.locator('strong').textContent(), c.title, c.what);
    assert.equal((await box.getByRole('button').textContent()).trim(), c.button, c.what);
  }
  // Missing again: its button installs the plugin, and the review's box takes its place.
  writeFileSync(claude, script, { mode: 0o755 });
  writeFileSync(path.join(app.fake, 'list.json'), '[]');
  await page.goto(app.url);
  await page.locator('[data-side="plugin"]').getByRole('button', { name: 'Install' }).click();
  await page.locator('[data-side="review"]').waitFor();
  assert.ok(app.calls().some((x) => x.startsWith('plugin install noverra@noverra')), app.calls().join('\n'));
});
