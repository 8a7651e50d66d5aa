// The put-away column over the page: when the pointer's word from the native side brings it in and takes it back,
// and what is sent for it.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { mountSidebarPeek } from '../src/sidebar_peek.js';

function rig() {
  const sent = [];
  const marks = [];
  const peek = mountSidebarPeek({ command: (name, args) => sent.push([name, args]), mark: (on) => marks.push(on) });
  return { sent, marks, peek };
}
const shown = (on) => ['sidebar_peek', { peek: on, lights: on, slide: true }];

test('the column comes in at the edge, stays while the pointer is over it, and goes once it is over neither', () => {
  const { sent, marks, peek } = rig();
  peek.hidden(true);
  // Putting the column away is the chrome's own call; the peek sends nothing for it.
  assert.deepEqual(sent.splice(0), []);
  const steps = [
    [{ near: false, over: true }, [], false],
    [{ near: true, over: true }, [shown(true)], true],
    [{ near: true, over: true }, [], true],
    [{ near: false, over: true }, [], true],
    [{ near: false, over: false }, [shown(false)], false],
    [{ near: false, over: false }, [], false],
    [{ near: true, over: false }, [shown(true)], true],
  ];
  for (const [detail, expected, peeking] of steps) {
    peek.edge(detail);
    assert.deepEqual(sent.splice(0), expected, JSON.stringify(detail));
    assert.equal(peek.peeking(), peeking, JSON.stringify(detail));
  }
  assert.deepEqual(marks, [true, false, true]);
});

test('a shown column takes no word of the pointer, and showing it again ends a peek without a message', () => {
  const { sent, marks, peek } = rig();
  peek.edge({ near: true, over: true });
  assert.deepEqual(sent, []);
  peek.hidden(true);
  peek.edge({ near: true, over: true });
  peek.hidden(false);
  assert.equal(peek.peeking(), false);
  assert.deepEqual(marks, [true, false]);
  peek.edge({ near: true, over: true });
  peek.hidden(true);
  assert.deepEqual(sent, [shown(true)]);
});

test('a word that is not the pair of flags changes nothing', () => {
  const { sent, peek } = rig();
  peek.hidden(true);
  for (const detail of [null, 'near', 1, { near: 'true' }]) peek.edge(detail);
  assert.deepEqual(sent, []);
  peek.edge({ near: true, over: true });
  for (const detail of [null, 'over', { near: 'false', over: 'false' }]) peek.edge(detail);
  assert.equal(peek.peeking(), true);
});
