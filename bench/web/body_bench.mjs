// Benchmark of idea bodies of hostile shapes: the Markdown subset in Node on bodies of
// 200 KB and 1 MB made of one mark repeated, of lines, of spaces; then, in Debian's
// chromium against noverra-devhost, a store of five proposed ideas with bodies of a
// megabyte each (prose on one line, one word, lines, list items, code spans): opening the
// inbox, a body's "more", and its idea panel, each timed from the click to two frames
// after its result is there, with the main thread's long tasks in that time (their sum
// and the longest). Run it from a Release build:
//
//   NOVERRA_DEVHOST_BIN=build-rel/bin/noverra-devhost NOVERRA_WEB_TEST_ROOT=build-rel/web-bench \
//   node bench/web/body_bench.mjs
//
// BENCH_RUNS sets the runs of each measure (5); BENCH_NODE=0 leaves out the Node part, as
// when comparing two builds' devhosts by turns.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import os from 'node:os';
import { Markdown } from '../../app/web/src/ui/markdown.js';
import { App, doneStore } from '../../tests/web/harness.mjs';
import { stats, ms } from './store.mjs';

const RUNS = Number(process.env.BENCH_RUNS || 5);
const KB = 1024;
const fill = (unit, size) => unit.repeat(Math.ceil(size / unit.length));

const SHAPES = {
  'spaces then a word': (n) => 'a' + ' '.repeat(n) + 'x',
  'list item of spaces': (n) => '- ' + ' '.repeat(n) + 'x\ry',
  'code spans': (n) => fill('`a`b', n),
  'bold spans': (n) => fill('**a**b', n),
  'open bold': (n) => fill('**a', n),
  'lines': (n) => fill('a\n', n),
  'list items': (n) => fill('- item\n', n),
  'newlines': (n) => fill('\n', n),
  'stars': (n) => fill('*', n),
  'quotes': (n) => fill('> ', n),
  'one word': (n) => fill('w', n),
};

console.log(`load ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}, ${RUNS} runs, medians (max)`);
console.log('\nMarkdown subset in Node');
for (const size of process.env.BENCH_NODE === '0' ? [] : [200 * KB, 1024 * KB]) {
  for (const [name, make] of Object.entries(SHAPES)) {
    const text = make(size);
    const times = [];
    for (let i = 0; i < RUNS; i++) {
      const t0 = performance.now();
      Markdown({ text });
      times.push(performance.now() - t0);
    }
    const s = stats(times);
    console.log(`  ${(size / KB + ' KB').padStart(7)} ${name.padEnd(22)} ${ms(s.median)} (${ms(s.max)})`);
  }
}

const ALL_BODIES = {
  prose: () => fill('lorem ipsum dolor sit amet ', 1024 * KB),
  word: () => fill('x', 1024 * KB),
  lines: () => fill('a\n', 1024 * KB),
  items: () => fill('- item\n', 1024 * KB),
  code: () => fill('`a`b', 1024 * KB),
};
// BENCH_BODIES, names joined by commas, keeps some of them (a build whose page cannot
// draw one of them never finishes a run with it).
const BODIES = Object.fromEntries(Object.entries(ALL_BODIES)
  .filter(([k]) => !process.env.BENCH_BODIES || process.env.BENCH_BODIES.split(',').includes(k)));


const q = (s) => "'" + String(s).replace(/'/g, "''") + "'";
if (!Object.keys(BODIES).length) process.exit(0);
const app = await App.start('body-bench');
await doneStore(app);
// A megabyte does not fit in one argument of a command: the statements go on stdin.
const sql = (s) => execFileSync('sqlite3', ['-cmd', '.timeout 5000', path.join(app.data, 'mnem.db')], { input: s, maxBuffer: 1 << 26 });
sql(`INSERT INTO projects (root, name, created_at) VALUES ('/srv/bench', 'bench', '2024-01-01T00:00:00Z')`);
for (const [k, make] of Object.entries(BODIES)) {
  sql(`INSERT INTO memories (id, name, description, body, type, scope, project_id, status, author, created_at, updated_at, use_count)
    VALUES (${q('m-' + k)}, ${q('Body ' + k)}, '', ${q(make())}, 'feedback', 'project', 1, 'new', 'claude', '2024-03-01T10:00:00Z', '2024-03-01T10:00:00Z', 0)`);
}
const page = await app.open();
await page.getByRole('navigation').waitFor();
await page.evaluate(() => {
  window.benchLong = [];
  new PerformanceObserver((l) => { for (const e of l.getEntries()) window.benchLong.push([e.startTime, e.duration]); }).observe({ type: 'longtask' });
});

// Clicks what `act` names and waits until `ready` matches, then two frames more.
function timed(act, ready) {
  return page.evaluate(async ([[kind, arg], readySel]) => {
    const settle = () => new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
    await settle();
    const t0 = performance.now();
    const row = (name) => [...document.querySelectorAll('.review-item')].find((li) => li.getAttribute('aria-label') === name);
    if (kind === 'nav') [...document.querySelectorAll('nav button')].find((b) => b.textContent.startsWith(arg)).click();
    else if (kind === 'edit') row(arg).querySelector('.actions .link').click();
    else if (kind === 'more') row(arg).querySelector('.review-body > button').click();
    else document.querySelector(arg).click();
    while (!document.querySelector(readySel)) await new Promise((res) => setTimeout(res, 5));
    await settle();
    await settle();
    const long = window.benchLong.filter(([at]) => at >= t0 - 1);
    return { wall: performance.now() - t0, long: long.reduce((sum, [, d]) => sum + d, 0), longest: Math.max(0, ...long.map(([, d]) => d)) };
  }, [act, ready]);
}

const results = new Map();
const add = (name, r) => { if (!results.has(name)) results.set(name, []); results.get(name).push(r); };
for (let run = 0; run < RUNS; run++) {
  add('inbox with the bodies', await timed(['nav', 'To review'], '.review-item .md'));
  for (const k of Object.keys(BODIES)) {
    add(`${k}: more`, await timed(['more', 'Body ' + k], `.review-item[aria-label="Body ${k}"] .review-body:not(.clamped)`));
    await timed(['more', 'Body ' + k], `.review-item[aria-label="Body ${k}"] .review-body.clamped`);
    add(`${k}: idea panel`, await timed(['edit', 'Body ' + k], '.idea-panel .idea-body'));
    await timed(['sel', '.idea-panel .panel-head .icon'], 'body:not(:has(.idea-panel))');
  }
  await timed(['nav', 'Map'], '.map-head, svg');
}
console.log('\nIn the page (1 MB bodies): wall time, long tasks (sum), longest task');
for (const [name, list] of results) {
  const w = stats(list.map((r) => r.wall)), l = stats(list.map((r) => r.long)), x = stats(list.map((r) => r.longest));
  console.log(`  ${name.padEnd(28)} ${ms(w.median)} (${ms(w.max)}), ${ms(l.median)}, ${ms(x.median)}`);
}
if (app.errors.length) console.log('page errors:', app.errors);
await app.stop();
