// Browser benchmark of the web interface against noverra-devhost, in Debian's chromium, on
// the app's benchmark store: time until the first screen is usable, the page time of a
// change-marker poll that finds nothing changed, and the embedded assets' compressed sizes.
//
//   NOVERRA_DEVHOST_BIN=build-rel/bin/noverra-devhost NOVERRA_WEB_TEST_ROOT=build-rel/web-bench \
//   NOVERRA_WEB_DIST=build-rel/app/web/dist node bench/web/web_bench.mjs
import { readFileSync } from 'node:fs';
import { cpus } from 'node:os';
import { brotliCompressSync, constants } from 'node:zlib';
import path from 'node:path';
import { benchApp, stats } from './store.mjs';

const RUNS = 5;
const median = (xs) => stats(xs).median;

// The figures stretch with the machine's load: say what it was.
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ')[0];
console.log(`load average at start: ${load()} on ${cpus().length} cores`);

const app = await benchApp('web-bench');
try {
  // The first screen is usable when the sidebar's buttons are in the page; the map is
  // drawn when its projects are.
  await app.page.addInitScript(() => {
    new MutationObserver((_, obs) => {
      if (!window.__usable && document.querySelector('nav .nav-button')) window.__usable = performance.now();
      if (!window.__drawn && document.querySelector('[data-project]')) {
        window.__drawn = performance.now();
        obs.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });
  });
  const usable = [];
  const drawn = [];
  for (let i = 0; i < RUNS; i++) {
    // Each start finds the host idle: the previous page's reads are answered first.
    await app.page.goto('about:blank');
    await app.invoke('change_marker');
    await app.page.goto(app.url);
    await app.page.waitForSelector('[data-project]', { state: 'attached', timeout: 60000 });
    usable.push(await app.page.evaluate(() => window.__usable));
    drawn.push(await app.page.evaluate(() => window.__drawn));
  }
  const runs = (xs) => xs.map((x) => x.toFixed(0)).join(', ');
  console.log(`first screen usable: median ${median(usable).toFixed(1)} ms after navigation start (runs: ${runs(usable)}; budget 300 ms)`);
  console.log(`map of the benchmark store drawn: median ${median(drawn).toFixed(1)} ms after navigation start (runs: ${runs(drawn)})`);

  // Idle polls, on the page's own clock: held still, the page's timers wait, and each step
  // of 2,000 ms runs exactly one poll that finds the marker unchanged. The page's task time
  // of such a step, less that of a step that runs nothing, is one poll's cost.
  await app.page.clock.install();
  await app.page.goto(app.url);
  await app.page.getByRole('navigation').waitFor({ timeout: 60000 });
  await app.invoke('change_marker');
  await app.page.waitForTimeout(3000);
  await app.page.clock.pauseAt(await app.page.evaluate(() => Date.now() + 60000));
  await app.page.waitForTimeout(2000);
  const cdp = await app.context.newCDPSession(app.page);
  await cdp.send('Performance.enable');
  const metric = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    return Object.fromEntries(metrics.map((m) => [m.name, m.value * 1000]));
  };
  let polls = 0;
  let others = 0;
  app.page.on('request', (r) => { if (r.url().endsWith('/invoke/change_marker')) polls += 1; else others += 1; });
  // Steps with and without a poll take turns, so that any work left over from the first
  // screen weighs on both alike; the medians are compared.
  const STEPS = 10;
  const step = async (ms) => {
    const a = await metric();
    await app.page.clock.runFor(ms);
    await app.page.waitForTimeout(500);
    const b = await metric();
    return { task: b.TaskDuration - a.TaskDuration, script: b.ScriptDuration - a.ScriptDuration };
  };
  const quiet = [];
  const busy = [];
  for (let i = 0; i < STEPS; i++) {
    quiet.push(await step(1));
    busy.push(await step(2000));
  }
  const med = (xs, k) => median(xs.map((x) => x[k]));
  const perPoll = med(busy, 'task') - med(quiet, 'task');
  const scriptPerPoll = med(busy, 'script') - med(quiet, 'script');
  // Most of this is Chromium's handling of a fetch to the devhost, a transport the window
  // never uses: window_bench times the same poll over the window's own bridge.
  console.log(`idle change-marker poll in Chromium over the devhost's HTTP transport: ${perPoll.toFixed(2)} ms of page task time `
    + `per poll, of which ${scriptPerPoll.toFixed(2)} ms is script and the rest Chromium's handling of the fetch, `
    + `median over ${polls} polls less that of as many steps without one (${med(quiet, 'task').toFixed(2)} ms); `
    + `${others} other requests meanwhile (the window's figure, with budget 2 ms, is window_bench's)`);
} finally {
  await app.stop();
}

const dist = process.env.NOVERRA_WEB_DIST;
if (dist) {
  let total = 0;
  const files = ['index.html', 'assets/index.js', 'assets/index.css'];
  for (const f of files) {
    const raw = readFileSync(path.join(dist, f));
    const z = brotliCompressSync(raw, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
    total += z;
    console.log(`asset ${f}: ${raw.length} bytes, ${z} bytes brotli`);
  }
  console.log(`assets compressed in total: ${(total / 1024).toFixed(1)} KB (budget 250 KB)`);
}
console.log(`load average at end: ${load()}`);
