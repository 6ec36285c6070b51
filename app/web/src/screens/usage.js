// Usage: the tokens Claude Code spent, with totals, a bar chart per day and tables.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html } from 'htm/preact';
import { invoke, listen } from '../bridge.js';
import { state, go, set, useStore, t } from '../state.js';
import { formatCompact, formatNumber, formatDate, parseDay, relativeTime } from '../i18n/index.js';
import { Spinner, ErrorBox } from '../ui/data.js';
import { errorToast } from '../ui/toast.js';
import { useTabs } from '../ui/tabs.js';

function dayKey(d) {
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

// Every calendar day from the first reported one to today, missing days as zero.
export function dailySeries(days, today = new Date()) {
  if (!days.length) return [];
  const by = new Map(days.map((d) => [d.day, d]));
  const out = [];
  const end = dayKey(today);
  for (let d = parseDay(days[0].day); ; d.setDate(d.getDate() + 1)) {
    const k = dayKey(d);
    const row = by.get(k);
    out.push({ day: k, output: row ? row.output : 0, input: row ? row.input_new : 0 });
    if (k >= end || out.length > 20000) break;
  }
  return out;
}

function Chart({ days, lang }) {
  const series = dailySeries(days);
  if (!series.length) return null;
  const max = Math.max(1, ...series.map((d) => d.output + d.input));
  const W = 720, H = 160, gap = 2;
  const slot = W / series.length;
  const bar = Math.max(1, (slot - gap) / 2);
  return html`
    <svg class="chart" viewBox="0 0 ${W} ${H}" role="img" aria-label=${t('usage.byDay')} preserveAspectRatio="none">
      ${series.map((d, i) => {
        const ho = (d.output / max) * H, hi = (d.input / max) * H;
        const x = i * slot;
        return html`<g data-day=${d.day}>
          <title>${t('usage.barTitle', { day: formatDate(lang, parseDay(d.day)), output: formatNumber(lang, d.output), input: formatNumber(lang, d.input) })}</title>
          <rect class="bar-output" x=${x} y=${H - ho} width=${bar} height=${ho} />
          <rect class="bar-input" x=${x + bar} y=${H - hi} width=${bar} height=${hi} />
        </g>`;
      })}
    </svg>
    <div class="legend"><span class="key output"></span>${t('usage.stat.output')}<span class="key input"></span>${t('usage.stat.input')}</div>`;
}

function Stat({ label, n, lang }) {
  return html`<div class="stat" role="group" aria-label=${label}>
    <span class="stat-n" title=${formatNumber(lang, n)}>${formatCompact(lang, n)}</span><span class="stat-label">${label}</span></div>`;
}

function Tables({ report, lang }) {
  const [tab, setTab] = useState('day');
  const tablist = useTabs(tab, setTab);
  const tabs = [['day', t('usage.byDay')], ['chat', t('usage.byChat')], ['project', t('usage.byProject')]];
  const num = (n) => html`<td class="num" title=${formatNumber(lang, n)}>${formatCompact(lang, n)}</td>`;
  let table;
  if (tab === 'day') {
    table = html`<table aria-label=${t('usage.byDay')}><thead><tr><th>${t('usage.col.day')}</th><th>${t('usage.stat.output')}</th><th>${t('usage.stat.input')}</th><th>${t('usage.stat.cache')}</th><th>${t('usage.col.chats')}</th></tr></thead>
      <tbody>${[...report.days].reverse().map((d) => html`<tr><td>${formatDate(lang, parseDay(d.day))}</td>${num(d.output)}${num(d.input_new)}${num(d.cache_read)}<td class="num">${formatNumber(lang, d.chats)}</td></tr>`)}</tbody></table>`;
  } else if (tab === 'chat') {
    table = html`<table aria-label=${t('usage.byChat')}><thead><tr><th>${t('usage.col.chat')}</th><th>${t('usage.col.project')}</th><th>${t('usage.col.last')}</th><th>${t('usage.stat.output')}</th><th>${t('usage.stat.input')}</th></tr></thead>
      <tbody>${report.chats.map((c) => html`<tr>
        <td>${c.known ? html`<button type="button" class="link" title=${t('usage.openChat')}
          onClick=${() => { set({ openChat: c.id }); go('map'); }}>${c.title}</button>` : c.title}</td>
        <td>${c.project_name || t('usage.noProject')}</td><td>${formatDate(lang, parseDay(c.last_day))}</td>${num(c.output)}${num(c.input_new)}</tr>`)}</tbody></table>`;
  } else {
    table = html`<table aria-label=${t('usage.byProject')}><thead><tr><th>${t('usage.col.project')}</th><th>${t('usage.col.chats')}</th><th>${t('usage.stat.output')}</th><th>${t('usage.stat.input')}</th></tr></thead>
      <tbody>${report.projects.map((p) => html`<tr>
        <td>${p.project_id != null ? html`<button type="button" class="link" onClick=${() => go('project', { id: p.project_id })}>${p.name || p.project_name || t('usage.noProject')}</button>`
          : (p.name || p.project_name || t('usage.noProject'))}</td>
        <td class="num">${formatNumber(lang, p.chats)}</td>${num(p.output)}${num(p.input_new)}</tr>`)}</tbody></table>`;
  }
  return html`
    <div class="seg" aria-label=${t('usage.title')} ...${tablist.list}>
      ${tabs.map(([k, label]) => html`<button ...${tablist.tab(k)}>${label}</button>`)}
    </div>
    <div class="table-wrap" ...${tablist.panel}>${table}</div>`;
}

export function UsageScreen() {
  const { version, lang } = useStore();
  const [period, setPeriod] = useState(30);
  const [report, setReport] = useState(null);
  const [error, setError] = useState(null);
  const [updating, setUpdating] = useState(false);
  const [events, setEvents] = useState(0);
  const autoRefreshed = useRef(false);
  const seq = useRef(0);

  const refresh = async () => {
    setUpdating(true);
    try {
      setReport(await invoke('usage_refresh', { days: period }));
      setError(null);
    } catch (err) { errorToast(err); }
    setUpdating(false);
  };

  useEffect(() => listen('usage-updated', () => setEvents((n) => n + 1)), []);
  useEffect(() => {
    const mine = ++seq.current;
    invoke('usage_report', { days: period }).then((r) => {
      if (mine !== seq.current) return;
      setReport(r);
      setError(null);
      if (r.updated_at == null && !autoRefreshed.current) {
        autoRefreshed.current = true;
        refresh();
      }
    }, (err) => { if (mine === seq.current) setError(String(err)); });
  }, [period, version, events]);

  const periods = [[7, t('usage.period.7')], [30, t('usage.period.30')], [null, t('usage.period.all')]];
  let body;
  if (error && !report) body = html`<${ErrorBox} error=${error} />`;
  else if (!report) body = html`<div class="view" style="min-height:320px"><${Spinner} /></div>`;
  else {
    const chats = report.projects.reduce((n, p) => n + p.chats, 0);
    body = html`
      <div class="stats">
        <${Stat} label=${t('usage.stat.output')} n=${report.totals.output} lang=${lang} />
        <${Stat} label=${t('usage.stat.input')} n=${report.totals.input_new} lang=${lang} />
        <${Stat} label=${t('usage.stat.cache')} n=${report.totals.cache_read} lang=${lang} />
        <${Stat} label=${t('usage.stat.chats')} n=${chats} lang=${lang} />
      </div>
      <p class="hint">${t('usage.hint')}</p>
      ${report.days.length ? html`<${Chart} days=${report.days} lang=${lang} /><${Tables} report=${report} lang=${lang} />`
        : html`<p class="empty">${t('usage.empty')}</p>`}
      <p class="hint">${report.since && t('usage.since', { date: formatDate(lang, parseDay(report.since), true) }) + ' '}${t('usage.scope')}</p>`;
  }
  return html`
    <div class="screen usage">
      <header class="screen-head">
        <div class="grow"><h1>${t('usage.title')}</h1><p class="hint">${t('usage.subtitle')}</p></div>
        <div role="radiogroup" class="seg" aria-label=${t('usage.title')}>
          ${periods.map(([p, label]) => html`<button type="button" role="radio" aria-checked=${period === p ? 'true' : 'false'}
            onClick=${() => setPeriod(p)}>${label}</button>`)}
        </div>
        <button type="button" disabled=${updating} onClick=${refresh}>${updating ? t('usage.updating') : t('usage.update')}</button>
      </header>
      <p class="hint updated">${report && (report.updated_at ? t('usage.updated', { time: relativeTime(lang, report.updated_at) }) : t('usage.never'))}</p>
      ${body}
    </div>`;
}
