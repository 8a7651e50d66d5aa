// The calls the library pages make for a person's actions.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { HISTORY_PAGE, NOTES_PAGE, libraryCalls, mountLibrary, noteRequestId } from '../src/library.js';
import { FakeNode, fakeDocument, settled } from './fake_dom.mjs';

test('history calls carry the query, the range and the page size the shell accepts', () => {
  assert.deepEqual(libraryCalls.historyPage('tea', 'week'),
    { kind: 'page', query: 'tea', range: 'week', before: null, limit: HISTORY_PAGE });
  assert.ok(HISTORY_PAGE >= 1 && HISTORY_PAGE <= 200);
  assert.deepEqual(libraryCalls.forget('https://a.example/'), { kind: 'forget', urls: ['https://a.example/'] });
  assert.deepEqual(libraryCalls.clear('hour'), { kind: 'clear', range: 'hour' });
});

test('bookmark moves stay inside the folder or go one folder up, and none is offered past an end', () => {
  const items = [{ id: '1' }, { id: '2' }, { id: '3' }];
  const path = [{ id: '10', title: 'Outer' }, { id: '11', title: 'Inner' }];
  const cases = [
    [items[0], null, [], 'up', null],
    [items[0], null, [], 'down', { kind: 'move', id: '1', parent: null, index: 1 }],
    [items[2], '11', path, 'down', null],
    [items[2], '11', path, 'up', { kind: 'move', id: '3', parent: '11', index: 1 }],
    [items[1], '11', path, 'out', { kind: 'move', id: '2', parent: '10', index: 0 }],
    [items[1], '10', path.slice(0, 1), 'out', { kind: 'move', id: '2', parent: null, index: 0 }],
    [items[1], null, [], 'out', null],
    [{ id: 'gone' }, null, [], 'down', null],
    // Into the nearest folder listed above, at its end; none above, none offered.
    [items[0], null, [], 'in', null],
  ];
  for (const [item, folder, way, where, expected] of cases) {
    assert.deepEqual(libraryCalls.move(item, items, folder, way, where), expected, `${item.id} ${where} in ${folder}`);
  }
  const listed = [{ id: 'f1', url: null }, { id: 'f2', url: null }, { id: 'l1', url: 'https://a/' }, { id: 'l2', url: 'https://b/' }];
  assert.deepEqual(libraryCalls.move(listed[3], listed, null, [], 'in'), { kind: 'move', id: 'l2', parent: 'f2', index: 0xffffffff });
  assert.deepEqual(libraryCalls.move(listed[1], listed, null, [], 'in'), { kind: 'move', id: 'f2', parent: 'f1', index: 0xffffffff });
  assert.equal(libraryCalls.move(listed[0], listed, null, [], 'in'), null);
});

test('adds name their folder, the top level as null', () => {
  assert.deepEqual(libraryCalls.addLink(null, 'A', 'https://a.example/'),
    { kind: 'add_link', parent: null, title: 'A', url: 'https://a.example/' });
  assert.deepEqual(libraryCalls.addFolder('7', 'Reading'), { kind: 'add_folder', parent: '7', title: 'Reading' });
  assert.deepEqual(libraryCalls.list(undefined), { kind: 'list', folder: null });
});

test('note calls keep the service rules: a full page at most, request identifiers it accepts, a reveal without a note shows the folder', () => {
  const page = libraryCalls.notesPage('tea');
  assert.deepEqual(page, { kind: 'list', query: { search: 'tea', trashed: false, after: null, limit: NOTES_PAGE } });
  assert.ok(NOTES_PAGE >= 1 && NOTES_PAGE <= 200);
  const first = noteRequestId();
  assert.match(first, /^[A-Za-z0-9-]{16,128}$/);
  assert.notEqual(noteRequestId(), first);
  assert.equal(noteRequestId(new Uint8Array(16)), `note-${'0'.repeat(32)}`);
  const cases = [
    [libraryCalls.startNote('request-0000000001', 'Tea'), { kind: 'create', request_id: 'request-0000000001', markdown: '# Tea\n' }],
    [libraryCalls.pin({ id: 'n1', pinned: false }), { kind: 'set_pinned', id: 'n1', pinned: true }],
    [libraryCalls.pin({ id: 'n1', pinned: true }), { kind: 'set_pinned', id: 'n1', pinned: false }],
    [libraryCalls.trash('n1'), { kind: 'trash', id: 'n1' }],
    [libraryCalls.reveal('n1'), { kind: 'reveal', id: 'n1' }],
    [libraryCalls.reveal(undefined), { kind: 'reveal', id: null }],
  ];
  for (const [made, expected] of cases) assert.deepEqual(made, expected);
});

// The library's `section` page on the fake document, mounted with `invoke` (and `hooks` in place of the inert
// ones) and shown, for `body(shell, library)`.
async function onLibraryPage(section, invoke, body, hooks = {}) {
  const restore = fakeDocument();
  globalThis.Option = class { constructor(text, value) { Object.assign(this, { text, value, selected: false }); } };
  try {
    const shell = new FakeNode('div');
    const library = mountLibrary(shell, {
      invoke, profile: () => 'p1', open() {}, close() {}, retitle() {}, copy: async () => '', ...hooks,
    });
    library.show(section);
    await settled();
    await body(shell, library);
  } finally {
    delete globalThis.Option;
    restore();
  }
}

test('the history is cleared only at a second press of Clear, for the time range chosen', async () => {
  const cleared = [];
  const invoke = async (name, args) => {
    if (args.call.kind === 'clear') cleared.push(args.call.range);
    return args.call.kind === 'clear' ? { kind: 'cleared', count: 3 } : { kind: 'page', visits: [] };
  };
  await onLibraryPage('history', invoke, async (shell) => {
    const clear = shell.all('data-nomvel-history-clear')[0];
    shell.all('data-nomvel-history-range')[0].value = 'hour';
    clear.click();
    await settled();
    assert.deepEqual(cleared, [], 'the first press only asks');
    assert.equal(clear.textContent, 'Press again to clear');
    clear.click();
    await settled();
    assert.deepEqual(cleared, ['hour']);
    assert.equal(clear.textContent, 'Clear');
  });
});

test('a bookmark added empties its fields, and one refused keeps what was typed', async () => {
  const added = [];
  const invoke = async (name, args) => {
    if (args.call.kind === 'list') return { kind: 'listing', path: [], items: [] };
    added.push(args.call.kind);
    if (!args.call.url) return { kind: 'done' };
    return args.call.url.startsWith('https:') ? { kind: 'done' } : { kind: 'error', error: 'invalid' };
  };
  await onLibraryPage('bookmarks', invoke, async (shell) => {
    const [title, url, add] = ['data-nomvel-bookmark-title', 'data-nomvel-bookmark-url', 'data-nomvel-bookmark-add']
      .map((mark) => shell.all(mark)[0]);
    for (const [address, kept] of [['javascript:alert(1)', true], ['https://tea.example/', false]]) {
      Object.assign(title, { value: 'Tea' });
      Object.assign(url, { value: address });
      add.click();
      await settled();
      assert.deepEqual([title.value, url.value], kept ? ['Tea', address] : ['', ''], address);
    }
    // A folder has a title alone: Enter in the title field makes it.
    added.length = 0;
    Object.assign(title, { value: 'Reading' });
    title.fire('keydown', { key: 'Enter' });
    await settled();
    assert.equal(added.length, 1);
    assert.equal(title.value, '');
  });
});

test('the bookmark menu acts once on the row whose menu was opened, a folder as a folder', async () => {
  const listing = {
    kind: 'listing', path: [],
    items: [{ id: 'b1', title: 'Tea', url: 'https://tea.example/', children: 0 }, { id: 'f1', title: 'Reading', url: null, children: 2 }],
  };
  const calls = [];
  const invoke = async (name, args) => {
    calls.push([name, args]);
    return name === 'bookmark_call' && args.call.kind === 'list' ? listing : { kind: 'done' };
  };
  const opened = [];
  const copied = [];
  const hooks = {
    open: (url, here) => opened.push([url, Boolean(here)]),
    copy: async (url) => { copied.push(url); return 'Link copied'; },
  };
  await onLibraryPage('bookmarks', invoke, async (shell, library) => {
    const [tea, reading] = shell.all('data-nomvel-bookmark-list')[0].children;
    const menuOn = (row, x) => {
      row.fire('contextmenu', { preventDefault() {}, clientX: x, clientY: 5 });
      return calls.filter(([name]) => name === 'bookmark_menu_popup').at(-1)[1];
    };
    const calledSince = (at) => calls.slice(at).filter(([name]) => name === 'bookmark_call').map(([, args]) => args.call);

    assert.deepEqual(menuOn(tea, 10), { x: 10, y: 5, folder: false });
    await library.bookmarkMenu('copyLink');
    assert.deepEqual(copied, ['https://tea.example/']);
    // Taken once: a second choice without a menu opened again does nothing.
    await library.bookmarkMenu('open');
    assert.deepEqual(opened, []);
    menuOn(tea, 10);
    await library.bookmarkMenu('open');
    menuOn(tea, 10);
    await library.bookmarkMenu('openNewTab');
    assert.deepEqual(opened, [['https://tea.example/', true], ['https://tea.example/', false]]);

    assert.deepEqual(menuOn(reading, 20), { x: 20, y: 5, folder: true });
    let at = calls.length;
    await library.bookmarkMenu('open');
    assert.deepEqual(calledSince(at), [{ kind: 'list', folder: 'f1' }]);
    menuOn(reading, 20);
    at = calls.length;
    await library.bookmarkMenu('removeFolder');
    assert.deepEqual(calledSince(at), [{ kind: 'remove', id: 'f1' }, { kind: 'list', folder: 'f1' }]);
    // A folder has no link to copy.
    menuOn(reading, 20);
    await library.bookmarkMenu('copyLink');
    assert.deepEqual(copied, ['https://tea.example/']);
  }, hooks);
});
