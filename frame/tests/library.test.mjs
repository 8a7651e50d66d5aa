// The calls the library pages make for a person's actions.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { HISTORY_PAGE, NOTES_PAGE, libraryCalls, noteRequestId } from '../src/library.js';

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
  ];
  for (const [item, folder, way, where, expected] of cases) {
    assert.deepEqual(libraryCalls.move(item, items, folder, way, where), expected, `${item.id} ${where} in ${folder}`);
  }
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
