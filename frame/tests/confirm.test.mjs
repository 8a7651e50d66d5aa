// A confirming button acts on the second press only, and a lapse between the presses starts over.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { confirmStep } from '../src/confirm.js';

test('a confirming button acts on a second press while armed, never after a lapse', () => {
  const run = (events) => {
    let armed = false;
    const acts = [];
    for (const event of events) {
      const step = confirmStep(armed, event);
      armed = step.armed;
      acts.push(step.act);
    }
    return acts;
  };
  assert.deepEqual(run(['press']), [false]);
  assert.deepEqual(run(['press', 'press']), [false, true]);
  assert.deepEqual(run(['press', 'lapse', 'press']), [false, false, false]);
  assert.deepEqual(run(['press', 'press', 'press']), [false, true, false], 'an act disarms');
  assert.deepEqual(run(['lapse', 'press', 'press']), [false, false, true]);
});
