// The browser benchmarks' app: noverra-devhost on the app's benchmark store, written by
// build/bin/web_store_bench (200 projects, 5,000 chats, 5,000 active ideas, 2,000 shares).
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { App } from '../../tests/web/harness.mjs';

const STORE_BIN = process.env.NOVERRA_WEB_STORE_BIN
  || path.join(path.dirname(process.env.NOVERRA_DEVHOST_BIN || 'build/bin/x'), 'web_store_bench');

export async function benchApp(name, { extraSql = '' } = {}) {
  const app = await App.start(name, {
    seed: async (a) => {
      await a.invoke('finish_onboarding').catch(() => {});
      await a.invoke('finish_tour').catch(() => {});
      execFileSync(STORE_BIN, [a.data], { stdio: 'inherit' });
      if (extraSql) a.sql(extraSql);
    },
  });
  // Without floating the map leaves the main thread to whatever is measured.
  await app.page.emulateMedia({ reducedMotion: 'reduce' });
  return app;
}

export function stats(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const at = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { median: at(0.5), p99: at(0.99), max: s[s.length - 1] };
}

export const ms = (x) => x.toFixed(1) + ' ms';

// The page's main-thread task time so far, in ms.
export async function taskClock(app) {
  const cdp = await app.context.newCDPSession(app.page);
  await cdp.send('Performance.enable');
  return async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    return metrics.find((m) => m.name === 'TaskDuration').value * 1000;
  };
}
