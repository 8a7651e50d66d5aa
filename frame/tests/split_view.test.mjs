// The split view in the chrome: the handles laid where the shell's dividers are, what a drag of one sends, and the
// controls that take a tab out of the split and end it.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, test } from 'node:test';

import { FakeNode, fakeDocument, settled } from './fake_dom.mjs';
import { dividerStrips, inFrontAfterLeaving, mountSplitView, shownSplit } from '../src/split_view.js';

let restore;
beforeEach(() => { restore = fakeDocument(); });
afterEach(() => restore());

function rig({ failure = null } = {}) {
  const shell = new FakeNode('div');
  const sent = [];
  const said = [];
  const split = mountSplitView(shell, {
    command: (name, args) => sent.push([name, args]),
    call: (name, args) => {
      sent.push([name, args]);
      return Promise.resolve(failure);
    },
    say: (text) => said.push(text),
  });
  const handles = () => shell.all('data-nomvel-split-divider');
  return { shell, sent, said, split, handles, bar: shell.all('data-nomvel-split-bar')[0] };
}

const strip = { x: 612, y: 40, width: 8, height: 700, vertical: true };
const pointer = (x, y, more = {}) => ({ button: 0, pointerId: 1, clientX: x, clientY: y, ...more });

test('only finite strips of positive size become handles', () => {
  const cases = [
    [{ dividers: [strip] }, [strip]],
    [{ dividers: [{ ...strip, vertical: 'yes' }] }, [{ ...strip, vertical: false }]],
    [{ dividers: [{ ...strip, width: NaN }, { ...strip, height: 0 }, { ...strip, x: null }, null] }, []],
    [{ dividers: [{ ...strip, x: Infinity }, { ...strip, y: 10 }] }, [{ ...strip, y: 10 }]],
    [{ dividers: 'none' }, []],
    [null, []],
  ];
  for (const [layout, expected] of cases) assert.deepEqual(dividerStrips(layout), expected, JSON.stringify(layout));
});

test('the split shown is the group that holds the tab in front', () => {
  const cases = [
    [{ active: 'A', split_group: { members: ['A', 'B'] } }, ['A', 'B']],
    [{ active: 'C', split_group: { members: ['A', 'B'] } }, []],
    [{ active: 'A', split_group: { members: ['A'] } }, []],
    [{ active: 'A', split_group: { members: ['A', 7] } }, []],
    [{ active: 'A', split_group: null }, []],
    [{ active: 'A' }, []],
  ];
  for (const [items, expected] of cases) assert.deepEqual(shownSplit(items), expected, JSON.stringify(items));
});

test('taking out the tab in front brings in the pane after it, or before it when it was the last', () => {
  const cases = [
    [['A', 'B', 'C'], 'A', 'A', 'B'],
    [['A', 'B', 'C'], 'B', 'B', 'C'],
    [['A', 'B', 'C'], 'C', 'C', 'B'],
    [['A', 'B', 'C'], 'C', 'A', null],
    [['A', 'B'], 'D', 'D', null],
  ];
  for (const [members, id, active, expected] of cases) {
    assert.equal(inFrontAfterLeaving(members, id, active), expected, `${members} ${id} ${active}`);
  }
});

test('a drag of a divider grabs, moves and releases it at the pointer, and the handle lies on its strip', async () => {
  const { sent, said, split, handles } = rig();
  split.layout({ dividers: [strip], work_pane: null });
  const [handle] = handles();
  assert.equal(handle.attributes['data-nomvel-split-divider'], 'vertical');
  assert.deepEqual(handle.style, { left: '612px', top: '40px', width: '8px', height: '700px' });

  handle.fire('pointerdown', pointer(616, 300, { button: 2 }));
  handle.fire('pointermove', pointer(500, 300));
  assert.deepEqual(sent, [], 'only the main button drags');

  handle.fire('pointerdown', pointer(616, 300));
  handle.fire('pointermove', pointer(616, 300));
  handle.fire('pointermove', pointer(500, 300, { pointerId: 2 }));
  handle.fire('pointermove', pointer(560, 302));
  handle.fire('pointermove', pointer(420, 305));
  assert.equal(split.dragging(), true);
  handle.fire('pointerup', pointer(410, 305));
  handle.fire('lostpointercapture', pointer(410, 305));
  handle.fire('pointermove', pointer(300, 305));
  assert.deepEqual(sent, [
    ['divider_grab', { x: 616, y: 300 }],
    ['divider_drag', { x: 560, y: 302 }],
    ['divider_drag', { x: 420, y: 305 }],
    ['divider_release', { x: 410, y: 305 }],
  ]);
  assert.equal(split.dragging(), false);
  await settled();
  assert.deepEqual(said, ['']);
});

test('a layout that comes during a drag waits for its end; a drag taken away is released where the guide is', () => {
  const { sent, split, handles } = rig();
  split.layout({ dividers: [strip] });
  const [handle] = handles();
  handle.fire('pointerdown', pointer(616, 300));
  const moved = { ...strip, x: 400 };
  split.layout({ dividers: [moved] });
  assert.deepEqual(handles(), [handle], 'the grabbed handle stays');
  assert.deepEqual(split.dividers(), [strip]);
  handle.fire('pointercancel', pointer(0, 0));
  assert.deepEqual(sent.at(-1), ['divider_release', { x: null, y: null }]);
  assert.deepEqual(split.dividers(), [moved]);
  assert.equal(handles()[0].style.left, '400px');
  split.layout({ dividers: [] });
  assert.deepEqual(handles(), []);
});

test('a member row takes its tab out; the tab in front is followed by the pane after it, once the shell took it', async () => {
  const { sent, split } = rig();
  split.items({ active: 'B', split_group: { members: ['A', 'B', 'C'] } });
  assert.equal(split.leaveButton('D', 'Other'), null);
  const other = split.leaveButton('A', 'Red page');
  assert.equal(other.attributes['aria-label'], 'Take Red page out of Split View');
  other.click();
  await settled();
  assert.deepEqual(sent.splice(0), [['tabs_leave_split', { id: 'A' }]]);
  split.leaveButton('B', 'Blue page').click();
  await settled();
  assert.deepEqual(sent.splice(0), [['tabs_leave_split', { id: 'B' }], ['tabs_activate', { id: 'C' }]]);

  const refused = rig({ failure: 'not accepted now' });
  refused.split.items({ active: 'B', split_group: { members: ['A', 'B'] } });
  refused.split.leaveButton('B', 'Blue page').click();
  await settled();
  assert.deepEqual(refused.sent, [['tabs_leave_split', { id: 'B' }]]);
  assert.deepEqual(refused.said, ['Split View: not accepted now']);
});

test('the bar shows while the window shows its split and ends it', async () => {
  const { sent, said, split, bar } = rig({ failure: 'not accepted now' });
  assert.equal(bar.hidden, true);
  split.items({ active: 'A', split_group: { members: ['A', 'B'] } });
  assert.equal(bar.hidden, false);
  assert.equal(bar.children[0].textContent, 'Split View: 2 tabs');
  bar.all('data-nomvel-split-end')[0].click();
  await settled();
  assert.deepEqual(sent, [['tabs_unsplit', {}]]);
  assert.deepEqual(said, ['Split View: not accepted now']);
  split.items({ active: 'C', split_group: { members: ['A', 'B'] } });
  assert.equal(bar.hidden, true);
});
