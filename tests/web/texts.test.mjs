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

const SRC = path.resolve(import.meta.dirname, '../../app/web/src');

test('BothTablesHaveTheSameKeysAndNoEmptyText', () => {
  assert.deepEqual(Object.keys(es).filter((k) => !(k in en)), [], 'in es only');
  assert.deepEqual(Object.keys(en).filter((k) => !(k in es)), [], 'in en only');
  for (const [lang, table] of [['en', en], ['es', es]]) {
    assert.deepEqual(Object.keys(table).filter((k) => !String(table[k]).trim()), [], lang + ': empty texts');
  }
});

test('BothTablesKeepEachTextsPlaceholders', () => {
  const names = (s) => [...String(s).matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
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
