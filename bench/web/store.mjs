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

// Runs `run` under a Chromium trace of the page and returns the trace's events.
export async function traced(app, run) {
  const cdp = await app.context.newCDPSession(app.page);
  const events = [];
  const collect = (d) => events.push(...d.value);
  cdp.on('Tracing.dataCollected', collect);
  const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
  await cdp.send('Tracing.start', { categories: 'toplevel,cc,v8,devtools.timeline,disabled-by-default-devtools.timeline', transferMode: 'ReportEvents' });
  try {
    await run();
  } finally {
    await cdp.send('Tracing.end');
    await done;
    cdp.off('Tracing.dataCollected', collect);
    await cdp.detach();
  }
  return events;
}

// The kinds of main-thread work a frame is made of. Script is its own time, less the
// style, layout and garbage collection it forced; paint takes in pre-paint, layerizing
// and the commit to the compositor (less the wait for it). Parts are thread time.
const PARTS = {
  style: ['UpdateLayoutTree'],
  layout: ['Layout'],
  gc: ['MinorGC', 'MajorGC'],
  paint: ['PrePaint', 'Paint', 'Layerize', 'Commit'],
  script: ['EventDispatch', 'FunctionCall', 'FireAnimationFrame', 'TimerFire', 'RunMicrotasks', 'EvaluateScript', 'v8.callFunction'],
};
const PART_OF = new Map(Object.entries(PARTS).flatMap(([part, names]) => names.map((n) => [n, part])));
const WAIT = 'LayerTreeHost::WaitForCommitCompletion';

// What a task of the renderer's main thread did, in counts that a loaded machine does
// not change: elements whose style was computed, layout objects laid out anew, and
// garbage collections.
function count(counts, e) {
  if (e.name === 'UpdateLayoutTree') counts.elements += e.args?.elementCount || 0;
  else if (e.name === 'Layout') counts.dirty += e.args?.beginData?.dirtyObjects || 0;
  else if (e.name === 'MajorGC') counts.majorGC += 1;
  else if (e.name === 'MinorGC') counts.minorGC += 1;
}

// The renderer main thread's work from a trace, cut into frames: a frame is every task
// that ended after the previous frame's task and up to the end of its own (the input and
// scroll handling that led to it, then the frame: animation-frame scripts, style, layout,
// paint), in ms, with its parts and its counts (see count above); `cpu` is the thread's
// own time in it, which a busy machine does not stretch as it does the wall time of
// `work`. `at` is the frame's end in trace time (µs), as are `keys`, the starts of the
// page's keydown events.
export function mainFrames(events) {
  const names = new Map();
  for (const e of events) if (e.ph === 'M' && e.name === 'thread_name') names.set(e.pid + ':' + e.tid, e.args.name);
  const main = events.filter((e) => (e.ph === 'X' || e.ph === 'I' || e.ph === 'R') && names.get(e.pid + ':' + e.tid) === 'CrRendererMain');
  // The page's renderer is the one that drew frames.
  const drawn = new Map();
  for (const e of main) if (e.name === 'ProxyMain::BeginMainFrame') drawn.set(e.pid, (drawn.get(e.pid) || 0) + 1);
  const pid = [...drawn].sort((a, b) => b[1] - a[1])[0]?.[0];
  const mine = main.filter((e) => e.pid === pid).sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const keys = mine.filter((e) => e.name === 'EventDispatch' && e.args?.data?.type === 'keydown').map((e) => e.ts);
  // The lengths of the garbage collections' pauses on the main thread, in ms, and of the
  // full ones as the thread's own time, which a loaded machine stretches less.
  const pauses = (name, cpu) => mine.filter((e) => e.ph === 'X' && e.name === name).map((e) => (cpu ? e.tdur ?? e.dur : e.dur) / 1000);
  const gc = { major: pauses('MajorGC'), majorCpu: pauses('MajorGC', true), minor: pauses('MinorGC') };

  // Top-level tasks, each with its parts: the outermost event of a part counts, less
  // the outermost events of other parts inside it.
  const tasks = [];
  let task = null;
  const open = [];
  for (const e of mine) {
    if (e.ph !== 'X') continue;
    if (e.name === 'ThreadControllerImpl::RunTask' && (!task || e.ts >= task.end)) {
      // Headless Chromium counts the page as in the background and, once, purges its
      // allocator's memory on the main thread for tens of ms: no work of the page's,
      // and none a window showing the page does.
      if (/partition_alloc_support/.test(e.args?.src_file || '')) { task = { end: e.ts + e.dur, parts: {} }; continue; }
      task = { ts: e.ts, end: e.ts + e.dur, work: e.dur, cpu: e.tdur ?? e.dur, frame: false, parts: {}, counts: { elements: 0, dirty: 0, majorGC: 0, minorGC: 0 } };
      tasks.push(task);
      open.length = 0;
      continue;
    }
    if (!task || e.ts >= task.end) continue;
    if (e.name === 'ProxyMain::BeginMainFrame') task.frame = true;
    if (task.counts) count(task.counts, e);
    const part = PART_OF.get(e.name);
    if (!part && e.name !== WAIT) continue;
    while (open.length && open[open.length - 1].end <= e.ts) open.pop();
    const outer = open[open.length - 1];
    if (e.name === WAIT) {
      task.work -= e.dur;
      task.cpu -= e.tdur ?? e.dur;
      if (outer) task.parts[outer.part] -= e.tdur ?? e.dur;
      continue;
    }
    if (outer && outer.part === part) continue;
    const own = e.tdur ?? e.dur;
    task.parts[part] = (task.parts[part] || 0) + own;
    if (outer) task.parts[outer.part] -= own;
    open.push({ part, end: e.ts + e.dur });
  }

  const frames = [];
  let acc = null;
  for (const t of tasks) {
    acc ??= { work: 0, cpu: 0, parts: {}, counts: {} };
    acc.work += t.work / 1000;
    acc.cpu += t.cpu / 1000;
    for (const [k, v] of Object.entries(t.parts)) acc.parts[k] = (acc.parts[k] || 0) + v / 1000;
    for (const [k, v] of Object.entries(t.counts)) acc.counts[k] = (acc.counts[k] || 0) + v;
    if (t.frame) { frames.push({ ...acc, at: t.end }); acc = null; }
  }
  return { frames, keys, gc };
}

// The page's heap after full collections: the script's and the browser's (elements,
// styles, layout), and the page's element and layout object counts.
export async function heapAfterCollection(app) {
  const cdp = await app.context.newCDPSession(app.page);
  try {
    await cdp.send('HeapProfiler.collectGarbage');
    await cdp.send('HeapProfiler.collectGarbage');
    const heap = await cdp.send('Runtime.getHeapUsage');
    await cdp.send('Performance.enable');
    const { metrics } = await cdp.send('Performance.getMetrics');
    const metric = (name) => metrics.find((m) => m.name === name)?.value ?? 0;
    return { script: heap.usedSize, browser: heap.embedderHeapUsedSize, nodes: metric('Nodes'), layoutObjects: metric('LayoutObjects') };
  } finally {
    await cdp.detach();
  }
}

export const heapText = (h) => `script ${(h.script / 1048576).toFixed(1)} MB, browser ${(h.browser / 1048576).toFixed(1)} MB, `
  + `${h.nodes} nodes, ${h.layoutObjects} layout objects`;

export const pausesText = (list) => (list.length ? list.map((x) => x.toFixed(1)).join(', ') + ' ms' : 'none');

export const partsText = (parts) => Object.keys(PARTS).map((k) => `${k} ${ms(parts[k] || 0)}`).join(', ');
