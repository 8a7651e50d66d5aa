// The names and looks the spaces row sends.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { SPACE_DRAG_TYPE, lookOf, mountSpaces, newSpaceName, reorderBefore } from '../src/spaces.js';
import { FakeNode, fakeDocument, settled } from './fake_dom.mjs';

test('a new space takes the first free "Space N" from the count up', () => {
  assert.equal(newSpaceName([]), 'Space 1');
  assert.equal(newSpaceName([{ name: 'Home' }]), 'Space 2');
  assert.equal(newSpaceName([{ name: 'Home' }, { name: 'Space 3' }]), 'Space 4');
  assert.equal(newSpaceName(undefined), 'Space 1');
});

test('a rename keeps the space look as the shell sent it', () => {
  assert.deepEqual(lookOf({ id: 's', name: 'A', color: 3 }), { icon: null, color: 3, theme: null });
  const icon = { kind: 'emoji', value: 'x' };
  assert.deepEqual(lookOf({ icon, color: 1, theme: { hue: 2 } }), { icon, color: 1, theme: { hue: 2 } });
});

test('a space dropped on another takes its place, and one dropped on itself or unknown moves nothing', () => {
  const spaces = [{ id: 'a' }, { id: 'b' }, { id: 'c' }];
  const cases = [
    ['c', 'a', { space: 'c', before: 'a' }],
    ['b', 'a', { space: 'b', before: 'a' }],
    ['a', 'b', { space: 'a', before: 'c' }],
    ['a', 'c', { space: 'a', before: null }],
    ['b', 'b', undefined],
    ['x', 'a', undefined],
    ['a', 'x', undefined],
  ];
  for (const [dragged, target, order] of cases) assert.deepEqual(reorderBefore(spaces, dragged, target), order, `${dragged} on ${target}`);
});

test('the spaces row sends the reorder of a space dropped on another and hands a dropped tab on', async () => {
  const restore = fakeDocument();
  globalThis.document.activeElement = null;
  const calls = [];
  const dropped = [];
  const shell = new FakeNode('div');
  const row = mountSpaces(shell, {
    call: (name, args) => { calls.push([name, args]); return Promise.resolve(''); },
    say: () => {},
    dropTab: (tab, space) => dropped.push([tab, space]),
    dragType: 'application/x-nomvel-tab',
  });
  row.show({ spaces: [{ id: 'a', name: 'A' }, { id: 'b', name: 'B' }], active_space_id: 'a' });
  const [first, second] = shell.all('data-nomvel-space');
  const carrying = (type, value) => ({
    preventDefault: () => {}, dataTransfer: { types: [type], getData: (asked) => (asked === type ? value : '') },
  });
  second.fire('drop', carrying(SPACE_DRAG_TYPE, 'a'));
  assert.deepEqual(calls, [['spaces_reorder', { space: 'a', before: null }]]);
  first.fire('drop', carrying('application/x-nomvel-tab', 't1'));
  assert.deepEqual(dropped, [['t1', 'a']]);
  assert.equal(calls.length, 1);
  await settled();
  restore();
});

test('a space is deleted only at a second press of its delete, even when the row is made again between them', async () => {
  const restore = fakeDocument();
  globalThis.document.activeElement = null;
  const calls = [];
  const shell = new FakeNode('div');
  const row = mountSpaces(shell, {
    call: (name, args) => { calls.push([name, args]); return Promise.resolve(''); }, say: () => {},
  });
  const items = { spaces: [{ id: 'a', name: 'A', tabs: 3 }, { id: 'b', name: 'B' }], active_space_id: 'a' };
  row.show(items);
  shell.all('data-nomvel-space-delete')[0].click();
  assert.deepEqual(calls, [], 'the first press only asks');
  assert.equal(shell.all('data-nomvel-space-delete')[0].textContent, 'Delete?');
  row.show(items);
  shell.all('data-nomvel-space-delete')[0].click();
  assert.deepEqual(calls, [['spaces_delete', { space: 'a' }]]);
  await settled();
  restore();
});
