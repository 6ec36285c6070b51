// Browser benchmark of the idea screens in Debian's chromium against noverra-devhost, on
// the app's benchmark store with 1,000 of its 5,000 active ideas proposed: the review
// inbox's render (with and without its consolidation cards), a J/K cursor move, and
// scrolling the Ideas screen's longest list.
//
//   NOVERRA_DEVHOST_BIN=build/bin/noverra-devhost NOVERRA_WEB_TEST_ROOT=build/web-bench \
//   node bench/web/screens_bench.mjs
import { benchApp, stats, ms, taskClock } from './store.mjs';

const PROPOSED = 1000;
const RUNS = 5;

// The store has 500 proposed ideas; 500 more accepted ones go back to review.
const app = await benchApp('screens-bench', {
  extraSql: `UPDATE memories SET status = 'new' WHERE id IN (SELECT id FROM memories
    WHERE status = 'reviewed' AND hidden_status IS NULL ORDER BY id LIMIT ${PROPOSED - 500})`,
});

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

try {
  const page = app.page;
  await page.goto(app.url);
  await page.getByRole('navigation').waitFor();
  const taskMs = await taskClock(app);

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

  // J/K: the page's task time per key press, the list of 1,000 on screen.
  const moves = [];
  for (let i = 0; i < 40; i++) {
    const before = await taskMs();
    await page.keyboard.press(i % 4 === 3 ? 'k' : 'j');
    await page.waitForTimeout(60);
    moves.push((await taskMs()) - before);
  }
  const mv = stats(moves);
  console.log(`J/K cursor move over ${PROPOSED} ideas: page task time median ${ms(mv.median)}, max ${ms(mv.max)} per key (budget 16 ms)`);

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
  const frames = await page.evaluate(async () => {
    const box = document.querySelector('.main');
    const gaps = [];
    let last = performance.now();
    for (let y = 0; y < box.scrollHeight; y += 600) {
      box.scrollTop = y;
      await new Promise((r) => requestAnimationFrame(r));
      const now = performance.now();
      gaps.push(now - last);
      last = now;
    }
    return { gaps, rows: Number(document.querySelector('.chips .chip.on .count').textContent) };
  });
  const fr = stats(frames.gaps.slice(1));
  console.log(`Ideas screen scroll through its longest list, ${frames.rows} rows: frame interval median ${ms(fr.median)}, p99 ${ms(fr.p99)}, max ${ms(fr.max)} over ${frames.gaps.length - 1} frames (budget 16 ms)`);
} finally {
  await app.stop();
}
