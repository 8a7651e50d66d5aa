// The tab list's order from the sidebar tree, the native tab menu's context for a row, and when a tab takes the caret.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  caretForNewTabs, chromeMenuArguments, essentialIds, mountNewTabButton, orderedTabs, tabDropCommand, tabMenuContext,
  tabRowDrag,
} from '../src/tabs.js';
import { FakeNode, fakeDocument, settled } from './fake_dom.mjs';

const tabNode = (id, section, parent = 'root') => ({ id, parent_id: parent, section, kind: { type: 'tab', tab_id: id } });
const folder = (id, section) => ({ id, parent_id: null, section, kind: { type: 'folder', name: id } });

test('the essentials are the tab nodes of the first section and lead the list in the tree order', () => {
  const items = {
    nodes: [folder('fav', 'favorites'), tabNode('c', 'favorites'), tabNode('a', 'favorites'), folder('today', 'today'),
      tabNode('b', 'today'), tabNode('d', 'today')],
    tabs: [{ id: 'b' }, { id: 'c' }, { id: 'd' }, { id: 'a' }],
  };
  assert.deepEqual([...essentialIds(items.nodes)], ['c', 'a']);
  assert.deepEqual(orderedTabs(items).map((tab) => tab.id), ['c', 'a', 'b', 'd']);
  // A tree without essentials, and a snapshot with no tree at all, keep the tabs' own order.
  assert.deepEqual(orderedTabs({ nodes: [tabNode('b', 'today')], tabs: [{ id: 'b' }, { id: 'x' }] }).map((t) => t.id), ['b', 'x']);
  assert.deepEqual(orderedTabs({ tabs: [{ id: 'x' }] }).map((t) => t.id), ['x']);
  assert.deepEqual(orderedTabs(undefined), []);
});

test('the tab menu offers what the row can take', () => {
  const page = { id: 'p', url: 'https://a.example/', audio: { muted: true, can_mute: true } };
  const empty = { id: 'e', url: null };
  const calling = { id: 'k', url: 'https://c.example/', capture: { navigation_id: 'n7', camera: 'active', microphone: 'none' } };
  const settings = { id: 's', url: 'nomvel://settings', content: 'settings' };
  const cases = [
    { name: 'a page among others, above one', tab: page, tabs: [page, empty], opts: {},
      want: { page: true, can_split: true, essential: false, others: true, below: true, muted: true, capture: null } },
    { name: 'the last, empty tab', tab: empty, tabs: [page, empty], opts: {},
      want: { page: false, can_split: false, essential: false, others: true, below: false, muted: false, capture: null } },
    { name: 'a lone essential in a split window', tab: page, tabs: [page], opts: { essential: true, split: true },
      want: { page: true, can_split: false, essential: true, others: false, below: false, muted: true, capture: null } },
    { name: 'a page using the camera', tab: calling, tabs: [page, calling], opts: { split: true },
      want: { page: true, can_split: false, essential: false, others: true, below: false, muted: false, capture: 'n7' } },
    { name: 'a settings page', tab: settings, tabs: [page, settings], opts: {},
      want: { page: false, can_split: false, essential: false, others: true, below: false, muted: false, capture: null } },
    // Split view puts the tab beside the one in front: the tab in front itself, or beside an empty tab, cannot.
    { name: 'a page behind the page in front', tab: page, tabs: [page, calling], opts: { beside: calling },
      want: { page: true, can_split: true, essential: false, others: true, below: true, muted: true, capture: null } },
    { name: 'the page in front', tab: page, tabs: [page, calling], opts: { beside: page },
      want: { page: true, can_split: false, essential: false, others: true, below: true, muted: true, capture: null } },
    { name: 'a page behind an empty tab in front', tab: page, tabs: [page, empty], opts: { beside: empty },
      want: { page: true, can_split: false, essential: false, others: true, below: true, muted: true, capture: null } },
  ];
  for (const { name, tab, tabs, opts, want } of cases) {
    assert.deepEqual(tabMenuContext(tab, tabs, opts), { ...want, media_only: false, can_sleep: false }, name);
  }
});

test('a tab opened empty takes the caret once, when it first comes in front', () => {
  const red = { id: 'a', url: 'https://a.example/' };
  const empty = (id) => ({ id, url: null });
  const steps = [
    // The first snapshot is the window's start: its empty tab is not one the person just opened.
    { name: 'the start', active: 'z', tabs: [red, empty('z')], want: false },
    { name: 'a new tab listed behind the one in front', active: 'a', tabs: [red, empty('z'), empty('n')], want: false },
    { name: 'the new tab brought in front', active: 'n', tabs: [red, empty('z'), empty('n')], want: true },
    { name: 'the same tab in front again', active: 'n', tabs: [red, empty('z'), empty('n')], want: false },
    { name: 'a new tab that opened a page', active: 'm', tabs: [red, { id: 'm', url: 'https://m.example/' }], want: false },
    { name: 'a new empty tab made active at once', active: 'o', tabs: [red, empty('o')], want: true },
    { name: 'a tab that filled before it came in front', active: 'a', tabs: [red, empty('o'), empty('p')], want: false },
    { name: '... and then came in front', active: 'p', tabs: [red, empty('o'), { id: 'p', url: 'https://p.example/' }],
      want: false },
  ];
  const wanted = caretForNewTabs();
  for (const { name, active, tabs, want } of steps) assert.equal(wanted(active, tabs), want, name);
});

test('a dropped tab joins the essentials, leaves them, or moves to a space', () => {
  const kept = new Set(['e1', 'e2']);
  const cases = [
    ['onto an essential', 't1', { tab: 'e2' }, ['tabs_set_essential', { id: 't1', essential: true, before: 'e2' }]],
    ['an essential onto another', 'e2', { tab: 'e1' }, ['tabs_set_essential', { id: 'e2', essential: true, before: 'e1' }]],
    ['an essential onto a tab', 'e1', { tab: 't1' }, ['tabs_set_essential', { id: 'e1', essential: false, before: null }]],
    ['onto a space', 't1', { space: 's2' }, ['spaces_move_tab', { tab: 't1', space: 's2' }]],
    ['a tab onto a tab', 't1', { tab: 't2' }, null],
    ['onto itself', 'e1', { tab: 'e1' }, null],
    ['nothing dragged', '', { tab: 'e1' }, null],
    ['onto nothing', 't1', {}, null],
  ];
  for (const [name, dragged, target, want] of cases) assert.deepEqual(tabDropCommand(dragged, target, kept), want, name);
});

test('the browser menu offers the page entries for a web page and split view beside another tab', () => {
  const page = { id: 'p', url: 'https://a.example/' };
  const other = { id: 'o', url: 'https://b.example/' };
  const settings = { id: 's', url: 'nomvel://settings', content: 'settings' };
  const cases = [
    ['no tab in front', undefined, [], {}, { page: false, canSplit: false }],
    ['a lone web page', page, [page], {}, { page: true, canSplit: false }],
    ['a web page among others', page, [page, other], {}, { page: true, canSplit: true }],
    ['a web page already split', page, [page, other], { split: true }, { page: true, canSplit: false }],
    ['a page of the program', settings, [settings, page], {}, { page: false, canSplit: false }],
  ];
  for (const [name, tab, tabs, opts, expected] of cases) assert.deepEqual(chromeMenuArguments(tab, tabs, opts), expected, name);
});

test('the new-tab button opens a tab on a click and pops up the add menu, with whether split view may be chosen, on a right click', async () => {
  const restore = fakeDocument();
  const calls = [];
  const said = [];
  let split = false;
  const shell = new FakeNode('div');
  const made = mountNewTabButton(shell, {
    call: (name, args) => { calls.push([name, args]); return Promise.resolve(name === 'add_menu_popup' ? 'refused' : ''); },
    say: (text) => said.push(text),
    canSplit: () => split,
  });
  made.click();
  let prevented = 0;
  made.fire('contextmenu', { clientX: 220, clientY: 50, preventDefault: () => { prevented += 1; } });
  split = true;
  made.fire('contextmenu', { clientX: 221, clientY: 51, preventDefault: () => { prevented += 1; } });
  assert.deepEqual(calls, [
    ['tabs_open', {}],
    ['add_menu_popup', { x: 220, y: 50, canSplit: false }],
    ['add_menu_popup', { x: 221, y: 51, canSplit: true }],
  ]);
  assert.equal(prevented, 2);
  await settled();
  assert.deepEqual(said, ['', 'Add: refused', 'Add: refused']);
  restore();
});

test('a dragged row tells the shell while it is over the list, and is dropped only where the chrome took nothing', () => {
  const over = (x, y) => ['move', { x, y }, true];
  const off = (x, y) => ['move', { x, y }, false];
  const told = (x, y) => ['tab_drag_over', { x, y }];
  const left = ['tab_drag_over', { x: null, y: null }];
  const cases = [
    { name: 'over the list, then let go beyond the window',
      steps: [over(40, 94), over(40, 94), over(60, 120), off(300, 120), ['end', { x: -40, y: 300 }, false]],
      want: [told(40, 94), told(60, 120), left, ['tab_drop', { id: 't', x: -40, y: 300 }]] },
    { name: 'back over the list after leaving it tells the point again',
      steps: [over(40, 94), ['leave'], ['leave'], over(40, 94), ['end', { x: 40, y: 94 }, true]],
      want: [told(40, 94), left, told(40, 94), left] },
    { name: 'let go over the list while still told as over it',
      steps: [over(40, 94), ['end', { x: 40, y: 96 }, true]], want: [told(40, 94), left] },
    { name: 'taken by a space below the list',
      steps: [over(40, 94), off(40, 700), ['taken'], ['end', { x: 40, y: 700 }, false]], want: [told(40, 94), left] },
    { name: 'let go on a page without ever crossing the list again',
      steps: [['end', { x: 700, y: 300 }, false]], want: [['tab_drop', { id: 't', x: 700, y: 300 }]] },
    { name: 'a drag taken by the chrome leaves the next one free to drop',
      steps: [['taken'], ['end', { x: -5, y: 5 }, false], ['start', 't'], ['end', { x: -5, y: 5 }, false]],
      want: [['tab_drop', { id: 't', x: -5, y: 5 }]] },
    { name: 'an end without a place drops nothing',
      steps: [over(40, 94), ['end', { x: NaN, y: 3 }, false]], want: [told(40, 94), left] },
    { name: 'a point that is not one is no move',
      steps: [['move', { x: Infinity, y: 0 }, true], ['end', { x: 40, y: 94 }, true]], want: [] },
  ];
  for (const { name, steps, want } of cases) {
    const sent = [];
    const drag = tabRowDrag({ tell: (...args) => sent.push(args), drop: (args) => sent.push(['tab_drop', args]) });
    drag.start('t');
    for (const [step, ...args] of steps) drag[step](...args);
    // The drag is over: nothing after its end is sent.
    drag.move({ x: 40, y: 94 }, true);
    drag.end({ x: -1, y: -1 }, false);
    assert.deepEqual(sent, want, name);
  }
  // Without a started drag (another list's drag, a link from a page) the rows send nothing.
  const sent = [];
  const idle = tabRowDrag({ tell: (...args) => sent.push(args), drop: (args) => sent.push(args) });
  idle.move({ x: 1, y: 1 }, true);
  idle.taken();
  idle.end({ x: -1, y: -1 }, false);
  assert.deepEqual(sent, []);
});
