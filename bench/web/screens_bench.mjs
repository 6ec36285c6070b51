// Browser benchmark of the idea screens in Debian's chromium against noverra-devhost, on
// the app's benchmark store with 1,000 of its 5,000 active ideas proposed: the review
// inbox's render (with and without its consolidation cards), a J/K cursor move, and
// scrolling the Ideas screen's longest list (through it, and as a wheel fling), and the page's heap after a collection. The
// map is opened before each inbox run, as a user goes from the map to the inbox. The two
// scrolls run again in a fresh page that no role query walked, and a drag of the list's
// scroll bar runs there too. Key presses and scrolling are timed from a
// Chromium trace: the main thread's work per frame and its parts, as wall time and as
// the thread's own time, which other load on the machine does not stretch. Run it from
// a Release build:
//
//   NOVERRA_DEVHOST_BIN=build-rel/bin/noverra-devhost NOVERRA_WEB_TEST_ROOT=build-rel/web-bench \
//   node bench/web/screens_bench.mjs
import os from 'node:os';
import { benchApp, stats, ms, traced, mainFrames, partsText, heapAfterCollection, heapText, pausesText } from './store.mjs';

const PROPOSED = 1000;
const RUNS = 5;

// The store has 500 proposed ideas; 500 more accepted ones go back to review.
const extraSql = `UPDATE memories SET status = 'new' WHERE id IN (SELECT id FROM memories
    WHERE status = 'reviewed' AND hidden_status IS NULL ORDER BY id LIMIT ${PROPOSED - 500})`;
const app = await benchApp('screens-bench', { extraSql });

// The inbox from a click on its nav button to the first frame with the review list drawn
// (its bar counting `want` ideas and its first rows in the page) and, when `card` is set,
// a suggestion card's options. Page time after the inbox command's answer, and the answer.
async function inboxRun(page, want, card) {
  await page.getByRole('navigation').getByRole('button', { name: /^Map/ }).click();
  await page.waitForTimeout(300);
  return page.evaluate(async ({ want, card }) => {
    const button = [...document.querySelectorAll('nav .nav-button')].find((b) => b.textContent.startsWith('To review'));
    let answered = 0;
    const fetchBefore = window.fetch;
    window.fetch = async (...args) => {
      const res = await fetchBefore(...args);
      if (String(args[0]).endsWith('/invoke/inbox')) { await res.clone().text(); answered = performance.now(); }
      return res;
    };
    const drawn = () => {
      const bar = document.querySelector('.review-bar');
      if (!bar || bar.firstElementChild.textContent.replace(/\D/g, '') !== String(want) || !document.querySelector('.review-item')) return false;
      return !card || document.querySelector('.suggestion .choice-item');
    };
    const t0 = performance.now();
    button.click();
    await new Promise((resolve) => {
      const check = () => (drawn() ? resolve() : requestAnimationFrame(check));
      check();
    });
    await new Promise((resolve) => requestAnimationFrame(() => resolve()));
    window.fetch = fetchBefore;
    return { answer: answered - t0, total: performance.now() - t0, rows: document.querySelectorAll('.review-item').length };
  }, { want, card });
}

async function inboxFigures(page, runs, card) {
  const answer = [];
  const render = [];
  let rows = 0;
  for (let i = 0; i < runs; i++) {
    const r = await inboxRun(page, PROPOSED, card);
    if (process.env.BENCH_TRACE) console.log('inbox run', i, r);
    answer.push(r.answer);
    render.push(r.total - r.answer);
    rows = r.rows;
  }
  return { render: stats(render).median, answer: stats(answer).median, rows };
}

// A scroll through the Ideas list shown in `page` at `step` px a frame, from its top, for
// at most `most` frames; `where`, when given, names the page in the figures' lines.
async function scrollFigures(app, page, step, most, what, where = '') {
  await page.evaluate(async () => {
    document.querySelector('.main').scrollTop = 0;
    for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(r));
  });
  await page.waitForTimeout(500);
  let frames;
  const scrollEvents = await traced(app, async () => {
    frames = await page.evaluate(async ({ step, most }) => {
      const box = document.querySelector('.main');
      const gaps = [];
      let last = performance.now();
      for (let y = 0, n = 0; y < box.scrollHeight && n < most; y += step, n++) {
        box.scrollTop = y;
        await new Promise((r) => requestAnimationFrame(r));
        const now = performance.now();
        gaps.push(now - last);
        last = now;
      }
      return { gaps, rows: Number(document.querySelector('.chips .chip.on .count').textContent) };
    }, { step, most });
  });
  const fr = stats(frames.gaps.slice(1));
  const { frames: work, gc } = mainFrames(scrollEvents);
  const total = (k) => work.reduce((a, f) => a + (f.counts[k] || 0), 0);
  const fw = stats(work.map((f) => f.work));
  const fc = stats(work.map((f) => f.cpu));
  const slowest = work.reduce((a, f) => (f.cpu > a.cpu ? f : a), work[0]);
  console.log(`Ideas screen scroll ${what}${where}, ${frames.rows} rows, ${step} px a frame: frame interval median ${ms(fr.median)}, `
    + `p99 ${ms(fr.p99)}, max ${ms(fr.max)} over ${frames.gaps.length - 1} frames; main-thread work per frame median ${ms(fw.median)}, `
    + `p99 ${ms(fw.p99)}, max ${ms(fw.max)}, ${work.filter((f) => f.work > 16).length} of ${work.length} over 16 ms (budget 16 ms); `
    + `thread time median ${ms(fc.median)}, p99 ${ms(fc.p99)}, max ${ms(fc.max)}; `
    + `the slowest frame's thread time: ${partsText(slowest.parts)}`);
  console.log(`Ideas scroll at ${step} px a frame${where}, counts over its ${work.length} frames: ${total('majorGC')} full and ${total('minorGC')} young garbage collections, `
    + `styles computed for ${(total('elements') / work.length).toFixed(0)} elements and ${(total('dirty') / work.length).toFixed(0)} `
    + `layout objects laid out a frame; full collections' pauses: ${pausesText(gc.major)} (thread time ${pausesText(gc.majorCpu)}); young ones' longest: `
    + `${gc.minor.length ? ms(Math.max(...gc.minor)) : 'none'}`);
}

// The frames of a trace grouped by the key press that came before them: per key the
// work (wall and thread time) of all its frames, its largest frame, its own frame (the
// first, which shows the move) with the elements whose style that frame computed, and
// the parts of the key with the most thread time.
function perKey({ frames, keys }) {
  const work = [];
  const cpu = [];
  const frame = [];
  const own = [];
  const ownCpu = [];
  const ownElements = [];
  let laterElements = 0;
  let worst = { cpu: 0, parts: {} };
  keys.forEach((at, i) => {
    const mine = frames.filter((f) => f.at >= at && (i + 1 === keys.length || f.at < keys[i + 1]));
    work.push(mine.reduce((a, f) => a + f.work, 0));
    const sum = mine.reduce((a, f) => a + f.cpu, 0);
    cpu.push(sum);
    frame.push(Math.max(0, ...mine.map((f) => f.work)));
    own.push(mine.length ? mine[0].work : 0);
    ownCpu.push(mine.length ? mine[0].cpu : 0);
    ownElements.push(mine.length ? mine[0].counts.elements || 0 : 0);
    for (const f of mine.slice(1)) laterElements += f.counts.elements || 0;
    if (sum > worst.cpu) {
      worst = { cpu: sum, parts: {} };
      for (const f of mine) for (const [k, v] of Object.entries(f.parts)) worst.parts[k] = (worst.parts[k] || 0) + v;
    }
  });
  return {
    keys: keys.length, work: stats(work), cpu: stats(cpu), frame: stats(frame), own: stats(own), ownCpu: stats(ownCpu),
    ownElements: stats(ownElements), ownElementsSum: ownElements.reduce((a, n) => a + n, 0), laterElements, worst: worst.parts,
  };
}

try {
  console.log(`load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} on ${os.cpus().length} cores`);
  const page = app.page;
  await page.goto(app.url);
  await page.getByRole('navigation').waitFor();

  // This store's random words make one consolidation suggestion of nearly every idea.
  const suggestions = (await app.invoke('inbox')).suggestions;
  const biggest = Math.max(0, ...suggestions.map((sg) => sg.memories.length));
  if (suggestions.length) {
    const f = await inboxFigures(page, 3, true);
    console.log(`inbox with ${suggestions.length} suggestion card(s), the largest of ${biggest} ideas: page render ${ms(f.render)} median `
      + `after the answer (budget 150 ms), the answer ${ms(f.answer)} after the click`);
  }
  // The review list's own figures, without the cards.
  for (const sg of suggestions) await app.invoke('dismiss_suggestion', { key: sg.key });

  const inbox = await inboxFigures(page, RUNS, false);
  console.log(`inbox of ${PROPOSED} proposed ideas (${inbox.rows} rows drawn): page render ${ms(inbox.render)} median after the answer `
    + `(budget 150 ms), the inbox command's answer ${ms(inbox.answer)} median after the click`);

  // J/K from a trace: per key press, the main thread's work from the key to the next
  // (the key, the frames it led to, any scroll it set off) and the largest of its frames.
  const keyEvents = await traced(app, async () => {
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press(i % 4 === 3 ? 'k' : 'j');
      await page.waitForTimeout(60);
    }
  });
  const jk = perKey(mainFrames(keyEvents));
  console.log(`J/K cursor move over ${PROPOSED} ideas, ${jk.keys} keys: main-thread work per key median ${ms(jk.work.median)}, `
    + `max ${ms(jk.work.max)} (thread time median ${ms(jk.cpu.median)}, max ${ms(jk.cpu.max)}); its largest frame median `
    + `${ms(jk.frame.median)}, max ${ms(jk.frame.max)} (budget 16 ms); the slowest key's thread time: ${partsText(jk.worst)}`);
  console.log(`J/K, each key's own frame (the one that shows the move): work median ${ms(jk.own.median)}, max ${ms(jk.own.max)} `
    + `(thread time median ${ms(jk.ownCpu.median)}, max ${ms(jk.ownCpu.max)}); styles computed in the keys' own frames ${jk.ownElementsSum} `
    + `(at most ${jk.ownElements.max} in one), in the frames after them ${jk.laterElements}`);

  // Accepting with "a": per key press the main thread's work until the next, with the
  // inbox and the overview loaded again after it.
  const acceptEvents = await traced(app, async () => {
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press('a');
      await page.waitForTimeout(700);
    }
  });
  const accept = perKey(mainFrames(acceptEvents));
  console.log(`accept with "a", ${accept.keys} keys: main-thread work per key median ${ms(accept.work.median)}, max ${ms(accept.work.max)} `
    + `(thread time median ${ms(accept.cpu.median)}, max ${ms(accept.cpu.max)}); its largest frame median ${ms(accept.frame.median)}, `
    + `max ${ms(accept.frame.max)}; the slowest key's thread time: ${partsText(accept.worst)}`);

  // The Ideas screen, by project: the first chip holds the longest list; scroll it through.
  await page.getByRole('navigation').getByRole('button', { name: /^Ideas/ }).click();
  await page.getByRole('tab', { name: 'By theme' }).click();
  await page.locator('.idea-list .idea-row').first().waitFor();
  // The theme with the most ideas.
  await page.evaluate(() => {
    const chips = [...document.querySelectorAll('.chips .chip')];
    const n = (c) => Number(c.querySelector('.count').textContent);
    chips.sort((a, b) => n(b) - n(a))[0].click();
  });
  await page.waitForTimeout(500);
  await scrollFigures(app, page, 600, Infinity, 'through its longest list');
  // A hard wheel fling moves a list some 6,000 px a second: 100 px a frame at 60 Hz.
  await scrollFigures(app, page, 100, 600, 'as a fast wheel fling');
  console.log(`page heap after a collection, on the Ideas screen: ${heapText(await heapAfterCollection(app))}`);

  // What a frame of that scroll leaves for the garbage collector: the browser's heap
  // (elements, styles, layout) and the script's, grown over a stretch with no collection.
  // Each stretch starts where the list already stands drawn: a jump there would redraw
  // the whole view in the stretch's first frame, which a steady scroll never does. The
  // rows a stretch brings in are those past the last row drawn before it; the heap a row
  // is the stretch's browser heap over those rows, the list's own share included.
  const cdp = await app.context.newCDPSession(page);
  const alloc = [];
  const lastDrawn = () => page.evaluate(() => Math.max(...[...document.querySelectorAll('.idea-list > [data-vi]')].map((li) => Number(li.dataset.vi))));
  for (let at = 0; alloc.length < 3 && at < 6; at++) {
    const from = 600 * 20 * at;
    await page.evaluate(async (y) => {
      document.querySelector('.main').scrollTop = y;
      for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(r));
    }, from);
    await page.waitForTimeout(100);
    const firstIn = await lastDrawn();
    await cdp.send('HeapProfiler.collectGarbage');
    await cdp.send('HeapProfiler.collectGarbage');
    const before = await cdp.send('Runtime.getHeapUsage');
    const run = await traced(app, () => page.evaluate(async ({ from, n }) => {
      const box = document.querySelector('.main');
      for (let i = 1; i <= n; i++) {
        box.scrollTop = from + i * 600;
        await new Promise((r) => requestAnimationFrame(r));
      }
    }, { from, n: 20 }));
    const after = await cdp.send('Runtime.getHeapUsage');
    const rows = (await lastDrawn()) - firstIn;
    if (run.some((e) => e.name === 'MajorGC' || e.name === 'MinorGC') || rows <= 0) continue;
    const browser = after.embedderHeapUsedSize - before.embedderHeapUsedSize;
    alloc.push({ browser: browser / 20, script: (after.usedSize - before.usedSize) / 20, rows: rows / 20, perRow: browser / rows });
  }
  await cdp.detach();
  const kb = (xs) => (stats(xs).median / 1024).toFixed(1) + ' KB';
  console.log(alloc.length ? `Ideas scroll, heap allocated a frame (median of ${alloc.length} stretches of 20 frames with no collection): `
    + `browser ${kb(alloc.map((a) => a.browser))}, script ${kb(alloc.map((a) => a.script))}; `
    + `${stats(alloc.map((a) => a.rows)).median.toFixed(1)} rows brought in a frame, browser heap ${kb(alloc.map((a) => a.perRow))} a row brought in`
    : 'Ideas scroll, heap allocated a frame: every stretch saw a collection');
} finally {
  await app.stop();
}

// The same two scrolls in a fresh page led there by clicks of its own script and by keys,
// as a user goes: from the map to the inbox, some J/K moves, then the Ideas screen. The
// steps above find their buttons by role, as the browser tests do: such a query runs in
// the test tool's own script world over the whole page, the map's thousands of elements
// first, and gives each element it reads a wrapper in that world, which a user's page
// never has. A full collection that frees those elements (the scroll's first one often
// frees the map's) also has to clear their wrappers and pauses longer. The figures
// above stay as they were measured.
const fresh = await benchApp('screens-bench-fresh', { extraSql });
try {
  const page = fresh.page;
  await page.goto(fresh.url);
  await page.waitForFunction(() => document.querySelector('nav .nav-button'));
  const go = (step) => page.evaluate(async (step) => {
    const until = async (find) => {
      for (;;) {
        const el = find();
        if (el) return el;
        await new Promise((r) => setTimeout(r, 20));
      }
    };
    const nav = (label) => until(() => [...document.querySelectorAll('nav .nav-button')].find((b) => b.textContent.startsWith(label)));
    if (step === 'inbox') {
      (await nav('To review')).click();
      await until(() => document.querySelector('.review-item'));
      return;
    }
    (await nav('Ideas')).click();
    (await until(() => [...document.querySelectorAll('[role=tab]')].find((b) => b.textContent === 'By theme'))).click();
    await until(() => document.querySelector('.idea-list .idea-row'));
    const chips = [...document.querySelectorAll('.chips .chip')];
    const n = (c) => Number(c.querySelector('.count').textContent);
    chips.sort((a, b) => n(b) - n(a))[0].click();
  }, step);
  await go('inbox');
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press(i % 4 === 3 ? 'k' : 'j');
    await page.waitForTimeout(60);
  }
  await go('ideas');
  await page.waitForTimeout(500);
  const where = ' (a fresh page led there by its own clicks and keys)';
  await scrollFigures(fresh, page, 600, Infinity, 'through its longest list', where);
  await scrollFigures(fresh, page, 100, 600, 'as a fast wheel fling', where);
  // A drag of the scroll bar: the longest list is some 270,000 px high, so each px of a
  // thumb that runs over about 600 px moves it 450 px; a drag of 5 px a frame jumps past
  // every drawn row in each frame.
  await scrollFigures(fresh, page, 2400, Infinity, 'as a drag of its scroll bar', where);
} finally {
  await fresh.stop();
}
