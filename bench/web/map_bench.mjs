// Browser benchmark of the map and the table in Debian's chromium against noverra-devhost,
// on the app's benchmark store (200 projects, 5,000 chats, 2,000 shares): laying out
// mnem_map's answer (all rounds), grouping and folding the table's 5,000 rows, and the
// frames of the drawn map from a Chromium trace: motion with all neurons on screen, then
// with about 1,000, then pan and wheel zoom; coming back to the map from another screen,
// with the page's data unchanged and after an accept in the inbox, a new answer drawn
// while the map shows, and the main thread's time while another screen shows after the
// map floated. On a busy machine the medians follow the other load; the fastest run is
// nearer the work itself. Run it from a Release build:
//
//   NOVERRA_DEVHOST_BIN=build-rel/bin/noverra-devhost NOVERRA_WEB_TEST_ROOT=build-rel/web-bench \
//   node bench/web/map_bench.mjs
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import esbuild from '../../app/web/node_modules/esbuild/lib/main.js';
import { benchApp, stats, ms, traced, mainFrames, partsText, heapAfterCollection, heapText, pausesText } from './store.mjs';

const RUNS = 5;
// Past the map's zoom settling (180 ms after the last step) and the drawing after it.
const ZOOM_SETTLED_MS = 400;

// The drawn map's frames in a trace (see mainFrames): each frame's main-thread work, on
// the wall clock and the thread's own, the mean, the parts it is made of, averaged over
// all frames and over the slowest (over half the p99); the intervals between frame
// starts; the raster threads' time per frame.
function frameStats(events) {
  const { frames } = mainFrames(events);
  const work = frames.map((f) => f.work);
  const spread = stats(work.length ? work : [0]);
  const partsOf = (list) => {
    const sum = {};
    for (const f of list) for (const [k, v] of Object.entries(f.parts)) sum[k] = (sum[k] || 0) + v / list.length;
    return partsText(sum);
  };
  const starts = events.filter((e) => e.ph === 'X' && e.name === 'ProxyMain::BeginMainFrame').map((e) => e.ts).sort((x, y) => x - y);
  const interval = starts.slice(1).map((t, i) => (t - starts[i]) / 1000);
  const raster = events.filter((e) => e.ph === 'X' && e.name === 'RasterTask').reduce((sum, e) => sum + e.dur, 0) / 1000;
  return {
    frames: frames.length, work: spread, mean: work.reduce((sum, x) => sum + x, 0) / Math.max(1, work.length),
    cpu: stats(frames.length ? frames.map((f) => f.cpu) : [0]), interval: stats(interval.length ? interval : [0]),
    raster: raster / Math.max(1, frames.length), parts: partsOf(frames), slow: partsOf(frames.filter((f) => f.work >= spread.p99 / 2)),
  };
}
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
  await page.locator('[data-chat]').first().waitFor();

  // Coming back to the map: from the click on its nav button to the first frame with the
  // map shown, and the main thread's work in the 1.5 s after the click (the map's answer
  // and anything drawn with it), with its collections. `before` leads to another screen.
  const nav = (name) => page.getByRole('navigation').getByRole('button', { name });
  const reentry = async (before) => {
    const drawn = [];
    const work = [];
    const pauses = [];
    for (let i = 0; i < RUNS; i++) {
      await before();
      await page.waitForTimeout(500);
      let t = 0;
      const events = await traced(app, async () => {
        t = await page.evaluate(async () => {
          const button = [...document.querySelectorAll('nav .nav-button')].find((b) => b.textContent.startsWith('Map'));
          const t0 = performance.now();
          button.click();
          const shown = () => {
            const el = document.querySelector('.map-canvas [data-chat]');
            return el && el.checkVisibility();
          };
          await new Promise((resolve) => {
            const check = () => (shown() ? resolve() : requestAnimationFrame(check));
            check();
          });
          await new Promise((resolve) => requestAnimationFrame(() => resolve()));
          return performance.now() - t0;
        });
        await page.waitForTimeout(1500);
      });
      const { frames, gc } = mainFrames(events);
      drawn.push(t);
      work.push(frames.reduce((a, f) => a + f.cpu, 0));
      pauses.push(...gc.major);
    }
    return { drawn: stats(drawn), work: stats(work), pauses };
  };
  const reentryText = (r) => `first frame shown median ${ms(r.drawn.median)} (max ${ms(r.drawn.max)}), main-thread time in the 1.5 s after the click `
    + `median ${ms(r.work.median)} (max ${ms(r.work.max)}), full collections' pauses: ${pausesText(r.pauses)}; ${RUNS} runs`;
  console.log(`map re-entry from Settings, nothing changed: ${reentryText(await reentry(async () => {
    await nav('Settings').click();
    await page.locator('[data-screen="settings"], .settings').first().waitFor();
  }))}`);
  console.log(`map re-entry after accepting an idea in the inbox: ${reentryText(await reentry(async () => {
    await nav(/^To review/).click();
    await page.locator('.review-item').first().waitFor();
    await page.waitForTimeout(300);
    await page.keyboard.press('a');
    await page.waitForTimeout(500);
  }))}`);
  // A new answer while the map shows: an idea accepted in the store (as another window
  // or a chat would), which the page notices on its next poll of the change marker and
  // draws; the main thread's time in the 2.6 s after the change (longer when the answer
  // comes late), beside the same span on the map with nothing changed, and its parts (style, layout and paint are the browser
  // drawing the map again).
  await page.locator('[data-chat]').first().waitFor();
  await page.waitForTimeout(2000);
  const toAccept = app.sql("SELECT id FROM memories WHERE status = 'new' AND project_id IS NOT NULL LIMIT 40").split('\n');
  const answered = { idle: [], change: [] }, answerParts = { idle: {}, change: {} };
  for (let i = 0; i < RUNS; i++) {
    for (const kind of ['idle', 'change']) {
      const { frames } = mainFrames(await traced(app, async () => {
        const t0 = Date.now();
        if (kind === 'change') {
          // Until the new answer shows (the proposed total drops), and at least 600 ms after.
          const total = page.locator('[data-total="proposed"]');
          const was = await total.textContent();
          await app.invoke('approve', { id: toAccept[i] });
          for (let n = 0; n < 60 && (await total.textContent()) === was; n++) await page.waitForTimeout(50);
        }
        await page.waitForTimeout(Math.max(600, 2600 - (Date.now() - t0)));
      }));
      answered[kind].push(frames.reduce((a, f) => a + f.cpu, 0));
      for (const f of frames) for (const [k, v] of Object.entries(f.parts)) answerParts[kind][k] = (answerParts[kind][k] || 0) + v / RUNS;
    }
  }
  for (const kind of ['idle', 'change']) {
    console.log(`map shown, ${kind === 'idle' ? 'nothing changed' : 'an idea accepted in the store'}: main-thread time in 2.6 s or more `
      + `median ${ms(stats(answered[kind]).median)} (${answered[kind].map((x) => x.toFixed(1)).join(', ')}); parts, mean: ${partsText(answerParts[kind])}; ${RUNS} runs`);
  }

  await nav('Settings').click();
  await page.waitForTimeout(500);
  console.log(`page heap after a collection, on Settings after the map: ${heapText(await heapAfterCollection(app))}`);
  await nav(/^Map/).click();
  await page.locator('[data-chat]').first().waitFor();

  // Motion: floating on, 3 s of frames of the drawn map, first fitted (every neuron on
  // screen), then zoomed in around the middle until about 1,000 are on screen; then pan and
  // zoom. The pointer rests over the map, as a user's does. A frame's work is the main
  // thread's work from a trace since the frame before (input, the animation-frame scripts,
  // style, layout, paint and handing the layers over), less the time it sat waiting for
  // the compositor; the interval is from one frame's start to the next; raster is the
  // raster threads' time per frame.
  // The floating writes the cells' places every eighth frame and the neurons' places in
  // the next five, a fifth of them in each, and nothing in the last two, so the median
  // and the p99 are frames with writes; the mean is the work spread over all frames.
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  await page.reload();
  await page.locator('[data-chat]').first().waitFor();
  await page.waitForTimeout(1500);
  const onScreen = () => page.evaluate(() => {
    const r = document.querySelector('.map-svg').getBoundingClientRect();
    let n = 0;
    for (const el of document.querySelectorAll('[data-chat] circle')) {
      const b = el.getBoundingClientRect();
      if (b.right > r.left && b.left < r.right && b.bottom > r.top && b.top < r.bottom) n++;
    }
    return n;
  });
  const framesOf = async (run) => frameStats(await traced(app, run));
  const float = () => framesOf(() => page.evaluate(async () => {
    const svg = document.querySelector('.map-svg');
    const end = performance.now() + 3000;
    for (let n = 1; performance.now() < end; n++) {
      await new Promise((r) => requestAnimationFrame(r));
      if (n % 30 === 0) svg.dispatchEvent(new PointerEvent('pointermove', { bubbles: true }));
    }
  }));
  const report = (what, f) => console.log(`${what}: frame work median ${ms(f.work.median)}, p99 ${ms(f.work.p99)}, mean ${ms(f.mean)} (thread time ${ms(f.cpu.median)}, ${ms(f.cpu.p99)}); `
    + `frame interval median ${ms(f.interval.median)}, p99 ${ms(f.interval.p99)}; raster ${ms(f.raster)} per frame; ${f.frames} frames\n`
    + `  parts per frame: ${f.parts}\n  parts per frame of the slowest (over half the p99): ${f.slow}`);
  const box = await page.locator('.map-svg').boundingBox();
  const mid = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  await page.mouse.move(mid.x, mid.y);
  report(`motion, fitted, ${await onScreen()} neurons on screen`, await float());
  for (let i = 0; i < 40 && (await onScreen()) > 1000; i++) {
    await page.mouse.wheel(0, -60);
    await page.waitForTimeout(50);
  }
  // The zoom settles (its layers drawn again sharp) before the motion is measured; the
  // wheel zoom below counts its own settling.
  await page.waitForTimeout(ZOOM_SETTLED_MS);
  report(`motion, ${await onScreen()} neurons on screen (budget 8 ms median, 16 ms p99)`, await float());
  report('pan by dragging the ground, 40 moves', await framesOf(async () => {
    await page.mouse.down();
    for (let i = 0; i < 40; i++) await page.mouse.move(mid.x + 6 * i, mid.y + 3 * i);
    await page.mouse.up();
  }));
  report('wheel zoom, 20 steps out and in (budget: within one frame)', await framesOf(async () => {
    for (let i = 0; i < 20; i++) {
      await page.mouse.wheel(0, i < 10 ? 60 : -60);
      await page.waitForTimeout(30);
    }
    await page.waitForTimeout(ZOOM_SETTLED_MS);
  }));

  // Left after it floated: the page's main thread over 10 s on Settings, from a trace.
  await page.mouse.move(mid.x, mid.y);
  await page.mouse.move(mid.x + 20, mid.y + 10);
  await nav('Settings').click();
  await page.waitForTimeout(500);
  const idle = await traced(app, () => page.waitForTimeout(10000));
  const threads = new Map();
  for (const e of idle) if (e.ph === 'M' && e.name === 'thread_name') threads.set(e.pid + ':' + e.tid, e.args.name);
  const byPid = new Map();
  for (const e of idle) {
    if (e.ph !== 'X' || threads.get(e.pid + ':' + e.tid) !== 'CrRendererMain') continue;
    const p = byPid.get(e.pid) || { time: 0, frames: 0, gc: [] };
    if (e.name === 'ThreadControllerImpl::RunTask') p.time += (e.tdur ?? e.dur) / 1000;
    else if (e.name === 'ProxyMain::BeginMainFrame') p.frames += 1;
    else if (e.name === 'MajorGC' || e.name === 'MinorGC') p.gc.push(e.dur / 1000);
    byPid.set(e.pid, p);
  }
  const rest = [...byPid.values()].sort((x, y) => y.time - x.time)[0] || { time: 0, frames: 0, gc: [] };
  console.log(`idle on Settings after the floating map, 10 s: main-thread time ${ms(rest.time)}, ${rest.frames} frames drawn, `
    + `collections' pauses: ${pausesText(rest.gc)}`);
} finally {
  await app.stop();
}
