// Texts and the formats of numbers, sizes and times in the page's language.
import en from './en.js';
import es from './es.js';

export const TABLES = { en, es };

// This build runs on Linux: the texts' macOS words become the other systems' ones.
const COMPUTER = {
  en: [[/\bMacs\b/g, 'computers'], [/\bMac\b/g, 'computer']],
  es: [[/\bMacs\b/g, 'ordenadores'], [/\bMac\b/g, 'ordenador']],
};

function localWords(lang, text) {
  let out = text.replace(/⌘(?=[A-Za-z])/g, 'Ctrl ');
  for (const [from, to] of COMPUTER[lang] || COMPUTER.en) out = out.replace(from, to);
  return out;
}

// A count's words agree with it: "{n, plural, one {# day ago} other {# days ago}}" takes
// the branch of the language's plural rule for vars.n ("=2" before the rule's word, "other"
// when none fits) with the count where "#" stands. A branch may hold {name}s.
const PLURAL = /\{(\w+), plural,((?:\s*(?:=\d+|\w+)\s*\{(?:[^{}]|\{\w+\})*\})+)\s*\}/g;
const BRANCH = /(=\d+|\w+)\s*\{((?:[^{}]|\{\w+\})*)\}/g;

// Each form's branches, parsed once: a long list asks for a relative time for every row
// a scroll brings in.
const PARSED = new Map();
function branchesOf(body) {
  let branches = PARSED.get(body);
  if (!branches) {
    branches = new Map([...body.matchAll(BRANCH)].map((m) => [m[1], m[2]]));
    PARSED.set(body, branches);
  }
  return branches;
}

function plurals(lang, out, vars) {
  if (!out.includes(', plural,')) return out;
  return out.replace(PLURAL, (whole, name, body) => {
    if (!Object.prototype.hasOwnProperty.call(vars, name)) return whole;
    const v = vars[name];
    // A count may come formatted ("1,234"): its digits say which branch.
    const n = typeof v === 'number' ? v : Number(String(v).replace(/[^\d]/g, ''));
    const branches = branchesOf(body);
    const rule = formatter('p', lang, () => new Intl.PluralRules(lang)).select(n);
    const pick = branches.get('=' + n) ?? branches.get(rule) ?? branches.get('other') ?? whole;
    return pick.replace(/#/g, String(v));
  });
}

// A value put into a text (a project's name, a chat's title) keeps its direction marks to
// itself: a name ending in a right-to-left override would otherwise turn the words after
// it around ("leaves Noverra." read backwards). It goes inside an isolate, closed after
// as many isolates as it leaves open, and opened once more for each it closes that it did
// not open; a value without marks stays as it is.
const DIRECTION_MARKS = /[\u202A-\u202E\u2066-\u2069]/;
export function isolated(value) {
  const s = String(value);
  if (!DIRECTION_MARKS.test(s)) return s;
  let open = 0;
  let stray = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c >= 0x2066 && c <= 0x2068) open++;
    else if (c === 0x2069) { if (open) open--; else stray++; }
  }
  return '\u2068'.repeat(1 + stray) + s + '\u2069'.repeat(1 + open);
}

// The text of `key` with each {name} replaced by vars[name]; a key the table lacks shows as
// itself. The table's words are made local before the values go in, so that a name with
// "Mac" in it stays as written.
export function text(lang, key, vars) {
  const table = TABLES[lang] || en;
  let out = Object.prototype.hasOwnProperty.call(table, key) ? table[key] : key;
  if (out === key) return key;
  out = localWords(lang, out);
  if (vars) {
    out = plurals(lang, out, vars).replace(/\{(\w+)\}/g, (whole, name) =>
      Object.prototype.hasOwnProperty.call(vars, name) ? isolated(vars[name]) : whole);
  }
  return out;
}

export function pickLanguage(setting, browserLanguage) {
  if (setting === 'es' || setting === 'en') return setting;
  return String(browserLanguage || '').toLowerCase().startsWith('es') ? 'es' : 'en';
}

const cache = new Map();
function formatter(kind, lang, make) {
  const k = kind + ':' + lang;
  if (!cache.has(k)) cache.set(k, make());
  return cache.get(k);
}

export function formatNumber(lang, n) {
  return formatter('n', lang, () => new Intl.NumberFormat(lang)).format(n);
}

export function formatCompact(lang, n) {
  return formatter('c', lang, () =>
    new Intl.NumberFormat(lang, { notation: 'compact', maximumFractionDigits: 1 })).format(n);
}

export function formatSize(bytes) {
  const KiB = 1024, MiB = KiB * 1024;
  if (bytes >= 1024 * MiB) return (bytes / (1024 * MiB)).toFixed(1) + ' GB';
  if (bytes >= MiB) return (bytes / MiB).toFixed(1) + ' MB';
  return Math.ceil(bytes / KiB) + ' KB';
}

// "2024-05-01" as a local calendar day (not UTC midnight).
export function parseDay(day) {
  const [y, m, d] = String(day).split('-').map(Number);
  return new Date(y, m - 1, d);
}

export function formatDate(lang, date, long) {
  const opts = long ? { day: 'numeric', month: 'long', year: 'numeric' } : { day: 'numeric', month: 'short' };
  return formatter(long ? 'dl' : 'ds', lang, () => new Intl.DateTimeFormat(lang, opts)).format(date);
}

export function formatDateTime(lang, date) {
  return formatter('dt', lang, () =>
    new Intl.DateTimeFormat(lang, { dateStyle: 'medium', timeStyle: 'short' })).format(date);
}

export function relativeTime(lang, iso, now = Date.now()) {
  const at = new Date(iso);
  if (Number.isNaN(at.getTime())) return String(iso || '');
  const s = Math.max(0, (now - at.getTime()) / 1000);
  if (s < 60) return text(lang, 'time.now');
  if (s < 3600) return text(lang, 'time.minutes', { n: Math.floor(s / 60) });
  if (s < 86400) return text(lang, 'time.hours', { n: Math.floor(s / 3600) });
  if (s < 2592000) return text(lang, 'time.days', { n: Math.floor(s / 86400) });
  return formatter('d', lang, () => new Intl.DateTimeFormat(lang)).format(at);
}
