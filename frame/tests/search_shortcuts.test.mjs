// Settings' search shortcuts: the list the setting stands for, a person's own shortcut as the program would take it,
// and what a change stores.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FakeNode, fakeDocument, settled } from './fake_dom.mjs';
import { customShortcut, mountSearchShortcuts, shortcutsOf, shortcutsTitle } from '../src/search_shortcuts.js';

const WIKI = {
  id: 'wikipedia', name: 'Wikipedia', keywords: ['wiki', 'wp'], search_url: 'https://en.wikipedia.org/w/index.php?search={query}',
  home_url: 'https://en.wikipedia.org/', domain: 'en.wikipedia.org', suggestions: null, enabled: true,
};

test('an empty or unreadable setting stands for the built-in list', () => {
  const own = [{ ...WIKI, enabled: false }];
  assert.deepEqual(shortcutsOf(JSON.stringify(own), [WIKI]), own);
  for (const stored of [null, '', '{"not":"a list"}', '[broken']) assert.deepEqual(shortcutsOf(stored, [WIKI]), [WIKI], String(stored));
  assert.deepEqual(shortcutsOf(null, null), []);
});

test('a person\'s own shortcut is made only from what the program would store, and a refusal names its field', () => {
  assert.deepEqual(customShortcut({ name: ' Find ', keywords: '!nf, find', address: 'https://find.example:8443/q?s={query}' }, [WIKI]), {
    shortcut: {
      id: 'custom:nf', name: 'Find', keywords: ['nf', 'find'], search_url: 'https://find.example:8443/q?s={query}',
      home_url: 'https://find.example:8443/', domain: 'find.example', enabled: true,
    },
  });
  const cases = [
    [{ name: '  ', keywords: 'nf', address: 'https://f.example/?q={query}' }, 'Give the shortcut a name of at most 80 bytes (a letter beyond plain ASCII takes two to four)'],
    [{ name: '\u00e9'.repeat(41), keywords: 'nf', address: 'https://f.example/?q={query}' }, 'Give the shortcut a name of at most 80 bytes (a letter beyond plain ASCII takes two to four)'],
    [{ name: 'F', keywords: '', address: 'https://f.example/?q={query}' }, 'Give one to eight keywords'],
    [{ name: 'F', keywords: 'a b c d e f g h i', address: 'https://f.example/?q={query}' }, 'Give one to eight keywords'],
    [{ name: 'F', keywords: 'n.f', address: 'https://f.example/?q={query}' }, '\u201cn.f\u201d: a keyword is letters, digits, - or _'],
    [{ name: 'F', keywords: 'WP', address: 'https://f.example/?q={query}' }, '\u201cWP\u201d is already the keyword of Wikipedia'],
    [{ name: 'F', keywords: 'nf NF', address: 'https://f.example/?q={query}' }, '\u201cNF\u201d is given twice'],
    ...['http://f.example/?q={query}', 'https://f.example/?q=x', 'https://f.example/{query}?q={query}', 'https://f.example/?q={query}#top', 'find']
      .map((address) => [{ name: 'F', keywords: 'nf', address }, 'The search address is an https address with {query} where the words go']),
  ];
  for (const [typed, error] of cases) assert.deepEqual(customShortcut(typed, [WIKI]), { error }, JSON.stringify(typed));
  // A second shortcut on the same first keyword after the first was renamed gets an id of its own.
  assert.equal(customShortcut({ name: 'F', keywords: 'nf', address: 'https://f.example/?q={query}' },
    [{ ...WIKI, id: 'custom:nf', keywords: ['other'] }]).shortcut.id, 'custom:nf-2');
  assert.equal(shortcutsTitle([WIKI, { ...WIKI, id: 'custom:nf', keywords: ['nf'], enabled: false }]), '; shortcuts: 1 of 2 (nf off)');
});

function mounted(answers) {
  const restore = fakeDocument();
  const asked = [];
  const group = new FakeNode('fieldset');
  const section = mountSearchShortcuts(group, {
    invoke: (name, args) => {
      asked.push([name, args]);
      const answer = typeof answers[name] === 'function' ? answers[name](args) : answers[name];
      return answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer);
    },
  });
  const find = (mark) => group.all(mark)[0];
  return { section, asked, group, find, restore };
}

test('adding, switching off, removing and restoring each store the whole list; a refused store shows the stored one again', async () => {
  let stored = '';
  const shown = mounted({
    setting_get: () => stored,
    search_shortcut_defaults: [WIKI],
    setting_set: ({ value }) => {
      if (value.includes('refuse.example')) return { operation_id: null, accepted: false };
      stored = value;
      return { operation_id: 'op-1', accepted: true };
    },
  });
  try {
    await shown.section.read();
    assert.equal(shown.section.title(), '; shortcuts: 1 of 1');
    shown.find('data-nomvel-shortcut-name').value = 'Find';
    shown.find('data-nomvel-shortcut-keywords').value = 'nf';
    shown.find('data-nomvel-shortcut-address').value = 'https://find.example/q?s={query}';
    shown.find('data-nomvel-shortcut-add').click();
    await settled();
    assert.deepEqual(JSON.parse(stored).map((s) => s.id), ['wikipedia', 'custom:nf']);
    assert.equal(shown.find('data-nomvel-shortcut-name').value, '');
    assert.equal(shown.section.title(), '; shortcuts: 2 of 2 (nf) | Added');
    // What came of it is told right below the form, above the list.
    const parts = shown.group.all('data-nomvel-search-shortcuts')[0].children;
    assert.equal(parts[2].textContent, 'Added');
    // The built-in one switched off by its box; the own one removed by its button.
    const rows = parts[3].children;
    const box = rows[0].children[0].children[0];
    box.checked = false;
    box.fire('change');
    await settled();
    assert.equal(JSON.parse(stored)[0].enabled, false);
    shown.group.all('data-nomvel-search-shortcuts')[0].children[3].children[1].children[1].click();
    await settled();
    assert.deepEqual(JSON.parse(stored).map((s) => s.id), ['wikipedia']);
    // A list the program refuses is not kept: the stored one is read and shown again.
    shown.find('data-nomvel-shortcut-name').value = 'Refused';
    shown.find('data-nomvel-shortcut-keywords').value = 'rf';
    shown.find('data-nomvel-shortcut-address').value = 'https://refuse.example/?q={query}';
    shown.find('data-nomvel-shortcut-add').click();
    await settled();
    await settled();
    assert.equal(shown.section.title(), '; shortcuts: 0 of 1 | Not saved: not accepted now');
    shown.find('data-nomvel-shortcut-restore').click();
    await settled();
    assert.equal(stored, '');
    assert.equal(shown.section.title(), '; shortcuts: 1 of 1 | The built-in shortcuts are back');
    assert.equal(shown.asked.filter(([name]) => name === 'setting_set').length, 5);
  } finally {
    shown.restore();
  }
});
