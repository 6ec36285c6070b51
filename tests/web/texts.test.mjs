// The page's two text tables, in Node without a browser: the same keys in both, no empty
// text, and every key the page's code names literally present in both (a key a table
// lacks would be shown in place of its text). Keys built at run time are met by the
// browser walk of every screen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import en from '../../app/web/src/i18n/en.js';
import es from '../../app/web/src/i18n/es.js';
import { text } from '../../app/web/src/i18n/index.js';

const SRC = path.resolve(import.meta.dirname, '../../app/web/src');

test('BothTablesHaveTheSameKeysAndNoEmptyText', () => {
  assert.deepEqual(Object.keys(es).filter((k) => !(k in en)), [], 'in es only');
  assert.deepEqual(Object.keys(en).filter((k) => !(k in es)), [], 'in en only');
  for (const [lang, table] of [['en', en], ['es', es]]) {
    assert.deepEqual(Object.keys(table).filter((k) => !String(table[k]).trim()), [], lang + ': empty texts');
  }
});

test('BothTablesKeepEachTextsPlaceholders', () => {
  // A plain {name} or a count's {name, plural, ...}.
  const names = (s) => [...String(s).matchAll(/\{(\w+)(?:\}|, plural,)/g)].map((m) => m[1]).sort();
  assert.deepEqual(Object.keys(en).filter((k) => names(en[k]).join() !== names(es[k]).join()), []);
});

test('EveryKeyTheCodeNamesIsInBothTables', () => {
  const groups = new Set(Object.keys(en).map((k) => k.split('.')[0]));
  const named = new Map();
  for (const file of readdirSync(SRC, { recursive: true })) {
    if (!file.endsWith('.js') || file.startsWith('i18n')) continue;
    const src = readFileSync(path.join(SRC, file), 'utf8');
    // A whole quoted literal "group.entry" of a group the tables know.
    for (const m of src.matchAll(/(['"`])([a-z][a-zA-Z]*(?:\.[a-zA-Z0-9_]+)+)\1/g)) {
      if (groups.has(m[2].split('.')[0])) named.set(m[2], file);
    }
  }
  assert.ok(named.size > 100, 'the code names its keys as literals');
  const missing = [...named].filter(([k]) => !(k in en) || !(k in es)).map(([k, f]) => `${k} (${f})`);
  assert.deepEqual(missing, []);
});

// A count's words agree with it in both languages, formatted counts included; a text
// without the count keeps its plural form rather than losing it.
test('ACountsWordsAgreeWithIt', () => {
  const cases = [
    ['en', 'time.days', { n: 1 }, '1 day ago'],
    ['en', 'time.days', { n: 3 }, '3 days ago'],
    ['es', 'time.days', { n: 1 }, 'hace 1 día'],
    ['es', 'time.days', { n: 2 }, 'hace 2 días'],
    ['en', 'map.next.reviewBody', { n: 1 }, 'Claude Code proposed 1 idea. Nothing reaches a chat until you accept it.'],
    ['en', 'map.next.reviewBody', { n: 0 }, 'Claude Code proposed 0 ideas. Nothing reaches a chat until you accept it.'],
    ['en', 'cloud.pending', { n: '1' }, '1 change to send'],
    ['en', 'cloud.pending', { n: '1,201' }, '1,201 changes to send'],
    ['es', 'cloud.pending', { n: '1.201' }, '1.201 cambios por enviar'],
    ['es', 'project.briefing.omitted', { n: 1 }, '1 idea quedó fuera por falta de espacio'],
    ['en', 'pick.done', { n: 1 }, '1 chat queued for your next Claude Code session'],
    ['en', 'pick.done', { n: 4 }, '4 chats queued for your next Claude Code session'],
    ['es', 'map.stat.global', { n: 1 }, '1 global'],
    ['es', 'map.stat.global', { n: 3 }, '3 globales'],
    ['en', 'map.next.generateBody', { n: 1 }, '1 past chat has no ideas yet.'],
    ['en', 'onboarding.historyBody', { n: '1' }, '1 past chat has no ideas yet. What should happen to it?'],
    ['es', 'onboarding.historyBody', { n: '1' }, '1 chat pasado aún no tiene ideas. ¿Qué hacemos con él?'],
    ['es', 'onboarding.historyBody', { n: '1.024' }, '1.024 chats pasados aún no tienen ideas. ¿Qué hacemos con ellos?'],
  ];
  for (const [lang, key, vars, want] of cases) assert.equal(text(lang, key, vars), want, `${lang} ${key} ${JSON.stringify(vars)}`);
  assert.equal(text('en', 'time.days', {}), en['time.days']);
});

// Every plural form in the tables has an "other" branch and nothing the reader would
// see of its syntax once a count is given.
test('EveryPluralFormHasAnOtherBranchAndLeavesNoSyntax', () => {
  for (const [lang, table] of [['en', en], ['es', es]]) {
    for (const [key, value] of Object.entries(table)) {
      if (!value.includes(', plural,')) continue;
      assert.match(value, /other \{/, `${lang} ${key}`);
      for (const n of [0, 1, 2, 5]) {
        const out = text(lang, key, { n, name: 'x', names: 'x', chars: '1', tokens: '1', included: 1 });
        assert.doesNotMatch(out, /[{}#]|plural/, `${lang} ${key} ${n}: ${out}`);
      }
    }
  }
});
