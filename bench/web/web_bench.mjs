// Browser benchmark of the web interface against noverra-devhost, in Debian's chromium:
// time until the first screen is usable, the page time of a change-marker poll that
// finds nothing changed, and the embedded assets' compressed sizes.
//
//   NOVERRA_DEVHOST_BIN=build/bin/noverra-devhost NOVERRA_WEB_TEST_ROOT=build/web-bench \
//   NOVERRA_WEB_DIST=build/app/web/dist node bench/web/web_bench.mjs
import { readFileSync } from 'node:fs';
import { brotliCompressSync, constants } from 'node:zlib';
import path from 'node:path';
import { App } from '../../tests/web/harness.mjs';

const RUNS = 5;

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

const app = await App.start('bench', {
  seed: async (a) => {
    await a.invoke('finish_onboarding').catch(() => {});
    await a.invoke('finish_tour').catch(() => {});
  },
});
try {
  // The first screen is usable when the sidebar's buttons are in the page.
  await app.page.addInitScript(() => {
    new MutationObserver((_, obs) => {
      if (document.querySelector('nav .nav-button') && !window.__usable) {
        window.__usable = performance.now();
        obs.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });
  });
  const usable = [];
  for (let i = 0; i < RUNS; i++) {
    await app.page.goto(app.url);
    await app.page.waitForFunction(() => window.__usable);
    usable.push(await app.page.evaluate(() => window.__usable));
  }
  console.log(`first screen usable: median ${median(usable).toFixed(1)} ms after navigation start (runs: ${usable.map((x) => x.toFixed(0)).join(', ')}; budget 300 ms)`);

  // Idle polls: the page's task time over 10 s of polls that find the marker unchanged.
  const cdp = await app.context.newCDPSession(app.page);
  await cdp.send('Performance.enable');
  await app.page.waitForTimeout(2500);
  const metric = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
  };
  let polls = 0;
  app.page.on('request', (r) => { if (r.url().endsWith('/invoke/change_marker')) polls += 1; });
  const a = await metric();
  await app.page.waitForTimeout(10000);
  const b = await metric();
  const perPoll = ((b.TaskDuration - a.TaskDuration) * 1000) / Math.max(1, polls);
  const scriptPerPoll = ((b.ScriptDuration - a.ScriptDuration) * 1000) / Math.max(1, polls);
  console.log(`idle change-marker poll: ${perPoll.toFixed(2)} ms of page task time (${scriptPerPoll.toFixed(2)} ms script) per poll over ${polls} polls (budget 2 ms)`);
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
