// A confirming button acts on the second press only, and a lapse between the presses starts over.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { RELAUNCH_AGAIN, RELAUNCH_WARNING, confirmStep, guardRelaunch } from '../src/confirm.js';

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

test('relaunch while a Work run is going warns first and relaunches on a second choice within the confirming window', async () => {
  const warning = `${RELAUNCH_WARNING} ${RELAUNCH_AGAIN}`;
  // What work_running answers, the times of the choices, and what each choice answered ('' relaunched).
  const cases = [
    { name: 'nothing running', running: async () => false, at: [0], said: [''] },
    { name: 'a run going', running: async () => true, at: [0, 1_000], said: [warning, ''] },
    { name: 'cannot tell', running: async () => { throw new Error('gone'); }, at: [0, 4_999], said: [warning, ''] },
    { name: 'the window lapsed', running: async () => true, at: [0, 6_000, 6_500], said: [warning, warning, ''] },
    { name: 'one confirmation each', running: async () => true, at: [0, 100, 200], said: [warning, '', warning] },
  ];
  for (const c of cases) {
    const relaunched = [];
    let clock = 0;
    const guarded = guardRelaunch(async (name) => (relaunched.push(name), ''), (name) => (assert.equal(name, 'work_running'), c.running()),
      { now: () => clock, within: 5_000 });
    const said = [];
    for (const at of c.at) {
      clock = at;
      said.push(await guarded('app_relaunch', {}));
    }
    assert.deepEqual(said, c.said, c.name);
    assert.equal(relaunched.length, said.filter((text) => text === '').length, c.name);
  }
  // Every other row goes straight to its command, asking nothing.
  const sent = [];
  const guarded = guardRelaunch(async (name, args) => (sent.push([name, args]), 'refused'), () => assert.fail('asked'));
  assert.equal(await guarded('tab_switcher_open', {}), 'refused');
  assert.deepEqual(sent, [['tab_switcher_open', {}]]);
});
