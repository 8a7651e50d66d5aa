// The column's width: what is read back at the start, what a drag of the column's edge sends while it lasts and at
// its release, and what ends it without a change.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FakeNode, fakeDocument, settled } from './fake_dom.mjs';
import { mountResizeStrip, mountSidebarWidth, storedWidth } from '../src/sidebar_width.js';

// Every call to the native side in one list, sent or invoked; `answers` gives what an invoked command answers (a
// function of its arguments; a thrown value is the invoke's refusal).
function rig(answers = {}) {
  const sent = [];
  const applied = [];
  const width = mountSidebarWidth({
    command: (name, args) => sent.push([name, args]),
    invoke: (name, args) => {
      sent.push([name, args]);
      try {
        return Promise.resolve((answers[name] ?? (() => null))(args));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    apply: (value) => applied.push(value),
  });
  return { sent, applied, width };
}
const guide = (width) => ['sidebar_resize_guide', { width }];
const told = (width, revision) => ['sidebar_set_width', { width, animate: false, revision }];
const asked = (width, enabled, revision) => ['sidebar_resize', { width, enabled, revision }];
const read = ['setting_get', { key: 'sidebar.width' }];

test('only a canonical decimal in the setting range is a stored width', () => {
  const cases = [
    ['180', 180], ['460', 460], ['312', 312],
    ['179', null], ['461', null], ['0300', null], ['+300', null], ['300 ', null], ['3e2', null], ['', null],
    ['99999999999999999999', null], [null, null], [300, null],
  ];
  for (const [text, wanted] of cases) assert.equal(storedWidth(text), wanted, JSON.stringify(text));
});

test('the start applies and tells the stored width, or the default when none can be read', async () => {
  const cases = [
    ['a stored width', () => '320', 320],
    ['nothing stored', () => null, 240],
    ['a width the setting refuses', () => '600', 240],
    ['a refused read', () => { throw 'store closed'; }, 240],
  ];
  for (const [name, stored, wanted] of cases) {
    const { sent, applied, width } = rig({ setting_get: stored });
    await width.start();
    assert.deepEqual(applied, [wanted], name);
    assert.deepEqual(sent, [read, told(wanted, 1), asked(wanted, true, 1)], name);
    assert.equal(width.width(), wanted, name);
  }
});

test('a drag shows the guide at each new width within the range, and the release applies and keeps the width', async () => {
  const { sent, applied, width } = rig({ setting_set: () => null });
  await width.start();
  sent.splice(0);
  applied.splice(0);
  assert.equal(width.grab(250), true);
  assert.deepEqual(sent.splice(0), [guide(240)], 'the guide shows at the edge the person took');
  const steps = [
    [251, [guide(241)]],
    [251.4, []],
    [-400, [guide(180)]],
    [-900, []],
    [2000, [guide(460)]],
    [320.6, [guide(311)]],
  ];
  for (const [x, wanted] of steps) {
    width.move(x);
    assert.deepEqual(sent.splice(0), wanted, `${x}`);
  }
  assert.deepEqual(applied, [], 'the column keeps its width while the button is held');
  await width.release(310);
  assert.deepEqual(sent, [
    guide(300), guide(null), told(300, 2), ['setting_set', { key: 'sidebar.width', value: '300' }],
  ]);
  assert.deepEqual(applied, [300]);
  assert.equal(width.dragging(), false);
  // The next drag starts from the width the last one left.
  sent.splice(0);
  width.grab(100);
  await width.release(60);
  assert.deepEqual(sent.map(([name, args]) => [name, args.width ?? args.value]).slice(-2),
    [['sidebar_set_width', 260], ['setting_set', '260']]);
});

test('a release where the drag began, a cancelled drag and a put-away column change nothing', async () => {
  const { sent, applied, width } = rig();
  await width.start();
  sent.splice(0);
  applied.splice(0);

  width.grab(250);
  width.move(300);
  await width.release(250.3);
  assert.deepEqual(sent.splice(0), [guide(240), guide(290), guide(240), guide(null)]);

  width.grab(250);
  width.move(300);
  assert.equal(width.cancel(), true);
  assert.equal(width.cancel(), false);
  width.move(350);
  await width.release(350);
  assert.deepEqual(sent.splice(0), [guide(240), guide(290), guide(null)]);

  // Put away in the middle of a drag, the column's drag ends and no new one starts; the native side is told it
  // cannot be resized now.
  width.grab(250);
  width.move(300);
  await width.hidden(true);
  assert.equal(width.grab(250), false);
  await width.release(300);
  assert.deepEqual(sent.splice(0), [guide(240), guide(290), guide(null), asked(240, false, 1)]);
  await width.hidden(true);
  assert.deepEqual(sent.splice(0), []);
  await width.hidden(false);
  assert.deepEqual(sent.splice(0), [asked(240, true, 1)]);
  assert.equal(width.grab(250), true);
  assert.deepEqual(applied, []);
  assert.equal(width.width(), 240);
});

test('a column put away before the start is asked about once, as put away, when the width is told', async () => {
  const { sent, width } = rig({ setting_get: () => '300' });
  await width.hidden(true);
  assert.deepEqual(sent, []);
  await width.start();
  assert.deepEqual(sent, [read, told(300, 1), asked(300, false, 1)]);
});

test('a native side that resizes the column itself leaves the strip out of it', async () => {
  const { sent, width } = rig({ sidebar_resize: () => true });
  await width.start();
  sent.splice(0);
  assert.equal(width.grab(250), false);
  width.move(300);
  await width.release(300);
  assert.deepEqual(sent, []);
});

test('a width the person chose before the stored one was read stands', async () => {
  let answer;
  const { sent, applied, width } = rig({ setting_get: () => new Promise((resolve) => { answer = resolve; }) });
  const started = width.start();
  width.grab(250);
  await width.release(280);
  answer('400');
  await started;
  assert.deepEqual(applied, [270]);
  assert.equal(width.width(), 270);
  assert.equal(sent.filter(([name]) => name === 'sidebar_set_width').length, 1);
});

test('the strip drags with the main button only, holds the pointer, and Escape ends its drag', async () => {
  const restore = fakeDocument();
  try {
    const { sent, width } = rig();
    await width.start();
    sent.splice(0);
    const shell = new FakeNode('div');
    const keys = new FakeNode('document');
    const edge = mountResizeStrip(shell, width, { keys });
    const [strip] = shell.all('data-nomvel-sidebar-resize');
    assert.ok(strip);
    const captured = [];
    strip.setPointerCapture = (id) => captured.push(id);
    const prevented = [];
    const event = (fields) => ({ ...fields, preventDefault: () => prevented.push(fields.key ?? fields.button) });

    strip.fire('pointerdown', event({ button: 2, clientX: 250, pointerId: 1 }));
    assert.deepEqual([sent.length, captured], [0, []]);
    strip.fire('pointerdown', event({ button: 0, clientX: 250, pointerId: 7 }));
    assert.deepEqual(captured, [7]);
    strip.fire('pointermove', { clientX: 270 });
    keys.fire('keydown', event({ key: 'Escape' }));
    strip.fire('pointerup', { clientX: 300 });
    assert.deepEqual(sent.splice(0), [guide(240), guide(260), guide(null)]);
    assert.deepEqual(prevented, [0, 'Escape']);
    // Escape outside a drag is left to whoever else listens for it.
    keys.fire('keydown', event({ key: 'Escape' }));
    assert.deepEqual(prevented, [0, 'Escape']);

    strip.fire('pointerdown', event({ button: 0, clientX: 250, pointerId: 8 }));
    strip.fire('lostpointercapture', {});
    strip.fire('pointerdown', event({ button: 0, clientX: 250, pointerId: 9 }));
    strip.fire('pointerup', { clientX: 230 });
    await settled();
    assert.deepEqual(sent.splice(0), [
      guide(240), guide(null), guide(240), guide(220), guide(null), told(220, 2),
      ['setting_set', { key: 'sidebar.width', value: '220' }],
    ]);

    edge.hidden(true);
    assert.equal(strip.hidden, true);
    edge.hidden(false);
    assert.equal(strip.hidden, false);
  } finally {
    restore();
  }
});
