// A sideways swipe over the tab list: when wheel events make one, how far one steps, and when they are left alone.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { mountSwipe, SWIPE_PAUSE_MS } from '../src/swipe.js';

function rig(live = false) {
  const sent = [];
  const clock = { now: 1000 };
  const swipe = mountSwipe({
    command: (name, args) => sent.push([name, args]),
    invoke: (name, args) => {
      sent.push([name, args]);
      return Promise.resolve(live);
    },
    now: () => clock.now,
  });
  return { sent, clock, swipe };
}
const column = { x: 0, y: 0, width: 248, height: 800 };
const step = (value) => ['spaces_step', { step: value }];

test('sideways travel over the list steps once per swipe, each way, and a pause starts the next swipe', async () => {
  const { sent, clock, swipe } = rig();
  await swipe.region(column);
  assert.deepEqual(sent.splice(0), [['swipe_region', { region: column }]]);
  const wheel = (deltaX, after = 16, deltaY = 0, deltaMode = 0) => {
    clock.now += after;
    return swipe.wheel({ deltaX, deltaY, deltaMode });
  };
  const cases = [
    ['travel short of a swipe', [[20], [20]], []],
    ['travel that reaches a swipe steps once however far it goes', [[30], [40], [200], [200]], [step(1)]],
    ['the other way steps back', [[-30], [-40]], [step(-1)]],
    ['a line of travel is 16 pixels', [[2, 16, 0, 1], [2, 16, 0, 1]], [step(1)]],
    ['a page of travel is always a swipe', [[-1, 16, 0, 2]], [step(-1)]],
  ];
  for (const [name, events, wanted] of cases) {
    clock.now += SWIPE_PAUSE_MS + 1;
    for (const event of events) assert.equal(wheel(...event), true, name);
    assert.deepEqual(sent.splice(0), wanted, name);
  }
  // Travel split by a pause is two swipes neither of which is far enough.
  clock.now += SWIPE_PAUSE_MS + 1;
  wheel(40);
  wheel(40, SWIPE_PAUSE_MS + 1);
  assert.deepEqual(sent, []);
});

test('the list keeps its own scrolling, and swipes are not read while the column is away or the native side reads them', async () => {
  const { sent, swipe } = rig();
  // Nothing announced yet: not read.
  assert.equal(swipe.wheel({ deltaX: 500, deltaY: 0 }), false);
  await swipe.region(column);
  for (const event of [{ deltaX: 0, deltaY: 90 }, { deltaX: 90, deltaY: 90 }, { deltaX: NaN, deltaY: 0 }, { deltaX: Infinity, deltaY: 0 }]) {
    assert.equal(swipe.wheel(event), false, JSON.stringify(event));
  }
  await swipe.region(column);
  await swipe.region(null);
  assert.equal(swipe.wheel({ deltaX: 500, deltaY: 0 }), false);
  assert.deepEqual(sent, [['swipe_region', { region: column }], ['swipe_region', { region: null }]]);

  const native = rig(true);
  await native.swipe.region(column);
  assert.equal(native.swipe.wheel({ deltaX: 500, deltaY: 0 }), false);
  assert.deepEqual(native.sent, [['swipe_region', { region: column }]]);
});
