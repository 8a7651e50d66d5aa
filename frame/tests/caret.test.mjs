// A caret rests after a while without the person's input and blinks again at the next, with no timer left running
// while it rests.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { CARET_WAKING_EVENTS, restCaret } from '../src/caret.js';

// Timers run by hand: `advance` fires those due; `pending` counts the armed ones.
function manualTimers() {
  let now = 0;
  let next = 1;
  const armed = new Map();
  return {
    setTimer: (run, after) => { armed.set(next, { run, at: now + after }); return next++; },
    clearTimer: (id) => { armed.delete(id); },
    advance(ms) {
      now += ms;
      for (const [id, { run, at }] of [...armed].sort((a, b) => a[1].at - b[1].at)) {
        if (at <= now && armed.delete(id)) run();
      }
    },
    pending: () => armed.size,
  };
}

test('the caret rests after the quiet time, wakes at input, and no timer runs while it rests', () => {
  const root = new EventTarget();
  const timers = manualTimers();
  const seen = [];
  const wake = restCaret(root, (still) => seen.push(still), { after: 100, ...timers });
  timers.advance(99);
  assert.deepEqual(seen, [], 'blinks through the quiet time');
  timers.advance(1);
  assert.deepEqual(seen, [true]);
  assert.equal(timers.pending(), 0, 'a resting caret costs no timer');
  timers.advance(10000);
  assert.deepEqual(seen, [true], 'rests once');
  root.dispatchEvent(new Event('keydown'));
  assert.deepEqual(seen, [true, false]);
  assert.equal(timers.pending(), 1);
  // Input keeps putting the rest off; only the last input's quiet time counts.
  for (let i = 0; i < 5; ++i) {
    timers.advance(60);
    root.dispatchEvent(new Event('input'));
  }
  assert.deepEqual(seen, [true, false], 'no change while the person keeps typing');
  assert.equal(timers.pending(), 1, 'one timer however many events');
  timers.advance(100);
  assert.deepEqual(seen, [true, false, true]);
  wake();
  assert.deepEqual(seen, [true, false, true, false], 'the window coming to the front wakes it too');
});

test('each of the person’s kinds of input wakes a resting caret; other events do not', () => {
  for (const [name, wakes] of [...CARET_WAKING_EVENTS.map((name) => [name, true]), ['scroll', false],
    ['mousemove', false], ['blur', false]]) {
    const root = new EventTarget();
    const timers = manualTimers();
    const seen = [];
    restCaret(root, (still) => seen.push(still), { after: 100, ...timers });
    timers.advance(100);
    root.dispatchEvent(new Event(name));
    assert.deepEqual(seen, wakes ? [true, false] : [true], name);
  }
});
