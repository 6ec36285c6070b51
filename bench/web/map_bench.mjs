// Browser benchmark of the map and the table in Debian's chromium against noverra-devhost,
// on the app's benchmark store (200 projects, 5,000 chats, 2,000 shares): laying out
// mnem_map's answer (all rounds), a frame of motion on the drawn map (all neurons on screen,
// then about 1,000), and grouping and folding the table's 5,000 rows. On a busy machine the
// medians follow the other load; the fastest run is nearer the work itself.
//
//   NOVERRA_DEVHOST_BIN=build/bin/noverra-devhost NOVERRA_WEB_TEST_ROOT=build/web-bench \
//   node bench/web/map_bench.mjs
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import esbuild from '../../app/web/node_modules/esbuild/lib/main.js';
import { benchApp, stats, ms, taskClock } from './store.mjs';

const RUNS = 5;
const SRC = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../app/web/src');

// The pure functions of the page, bundled for a page.evaluate (a CDP call, outside the CSP).
const code = esbuild.buildSync({
  stdin: {
    contents: "export { layoutMap } from './map/layout.js'; export { tableRows } from './screens/table.js';",
    resolveDir: SRC,
  },
  bundle: true, format: 'iife', globalName: 'NoverraBench', write: false, loader: { '.css': 'empty' },
}).outputFiles[0].text;

const app = await benchApp('map-bench');
try {
  const page = app.page;
  page.setDefaultTimeout(120000);
  const map = await app.invoke('mnem_map', { filter: { days: null, include_empty: false } });
  const full = await app.invoke('mnem_map', { filter: { days: null, include_empty: true } });
  const ideas = await app.invoke('ideas');
  await page.goto(app.url);
  await page.getByRole('navigation').waitFor();
  await page.evaluate(code);

  // The first run is the page's first layout (code not yet optimised). The map keeps its
  // last packing, so each run adds a letter to a project's name to pack anew; the
  // kept packing is timed apart (a stored offset, a reload after a share).
  const layout = await page.evaluate(({ view, runs }) => {
    const times = [];
    let renamed = view;
    for (let i = 0; i < runs; i++) {
      renamed = { ...view, projects: view.projects.map((p, k) => (k === 0 ? { ...p, name: p.name + 'x'.repeat(i) } : p)) };
      const t0 = performance.now();
      NoverraBench.layoutMap(renamed);
      times.push(performance.now() - t0);
    }
    const t0 = performance.now();
    NoverraBench.layoutMap(renamed, { offsets: { [view.projects[0].id]: { x: 10, y: 10 } } });
    return { first: times[0], times, kept: performance.now() - t0 };
  }, { view: map, runs: RUNS + 1 });
  console.log(`layout of ${map.projects.length} projects, ${map.chats.length} chats, ${map.links.length} links: `
    + `first ${ms(layout.first)}, then median ${ms(stats(layout.times.slice(1)).median)} (fastest ${ms(Math.min(...layout.times))}); `
    + `kept packing ${ms(layout.kept)} (budget 100 ms)`);

  const grouping = await page.evaluate(({ list, view, runs }) => {
    const out = {};
    for (const by of ['project', 'chat', 'state', 'none']) {
      const times = [];
      for (let i = 0; i < runs; i++) {
        const t0 = performance.now();
        NoverraBench.tableRows(list, view, by);
        times.push(performance.now() - t0);
      }
      out[by] = times.sort((a, b) => a - b)[Math.floor(times.length / 2)];
    }
    return out;
  }, { list: ideas.ideas, view: full, runs: RUNS });
  console.log(`table grouping of ${ideas.ideas.length} rows: ${Object.entries(grouping).map(([k, v]) => `${k} ${ms(v)}`).join(', ')} median (budget 100 ms)`);

  // The table drawn: switch to it, then fold and unfold its first group.
  await page.getByRole('tab', { name: 'Table' }).click();
  await page.locator('[data-fold]').first().waitFor();
  const fold = [];
  for (let i = 0; i < 2 * RUNS; i++) {
    fold.push(await page.evaluate(async () => {
      const t0 = performance.now();
      document.querySelector('[data-fold]').click();
      await new Promise((r) => requestAnimationFrame(() => r()));
      return performance.now() - t0;
    }));
  }
  console.log(`table fold or unfold of a group, ${ideas.ideas.length} rows: median ${ms(stats(fold).median)} (fastest ${ms(Math.min(...fold))}) to the next frame (budget 100 ms)`);
  await page.getByRole('tab', { name: 'Map' }).click();

  // Motion: floating on, 3 s of frames of the drawn map, first fitted (every neuron on
  // screen), then zoomed in around the middle until about 1,000 are on screen. A frame's
  // work runs from the frame's start (the time every animation-frame callback receives)
  // to the first task after it, which comes once the frame's style, layout and paint are
  // done on the main thread.
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  await page.reload();
  await page.locator('[data-chat]').first().waitFor();
  await page.waitForTimeout(1500);
  const task = await taskClock(app);
  const onScreen = () => page.evaluate(() => {
    const r = document.querySelector('.map-svg').getBoundingClientRect();
    let n = 0;
    for (const el of document.querySelectorAll('[data-chat] circle')) {
      const b = el.getBoundingClientRect();
      if (b.right > r.left && b.left < r.right && b.bottom > r.top && b.top < r.bottom) n++;
    }
    return n;
  });
  const motion = async () => {
    const before = await task();
    const out = await page.evaluate(async () => {
      const svg = document.querySelector('.map-svg');
      const touch = () => svg.dispatchEvent(new PointerEvent('pointermove', { bubbles: true }));
      const channel = new MessageChannel();
      touch();
      const work = [];
      const gaps = [];
      let last = performance.now();
      const end = last + 3000;
      while (performance.now() < end) {
        const start = await new Promise((r) => requestAnimationFrame(r));
        await new Promise((r) => { channel.port1.onmessage = r; channel.port2.postMessage(0); });
        work.push(performance.now() - start);
        gaps.push(start - last);
        last = start;
        if (work.length % 30 === 0) touch();
      }
      return { work, gaps };
    });
    return { ...out, perFrame: ((await task()) - before) / out.work.length };
  };
  const report = (neurons, m) => {
    const w = stats(m.work), g = stats(m.gaps.slice(1));
    console.log(`motion with ${neurons} neurons on screen: frame work median ${ms(w.median)}, p99 ${ms(w.p99)}; `
      + `frame interval median ${ms(g.median)}, p99 ${ms(g.p99)}; page task time ${ms(m.perFrame)} per frame `
      + '(budget 8 ms median, 16 ms p99 with 1,000 on screen)');
  };
  report(await onScreen(), await motion());
  const box = await page.locator('.map-svg').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let i = 0; i < 40 && (await onScreen()) > 1000; i++) {
    await page.mouse.wheel(0, -60);
    await page.waitForTimeout(50);
  }
  report(await onScreen(), await motion());
} finally {
  await app.stop();
}
