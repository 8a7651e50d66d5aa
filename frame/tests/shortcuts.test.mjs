// How the shortcuts' part of the Settings page names a pressed combination and what the program answered.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { acceleratorOfKey, keymapOutcomeText, rejectionText, shownAccelerator } from '../src/shortcuts.js';

test('a pressed combination is named modifiers first, and a modifier alone names nothing', () => {
  const cases = [
    [{ code: 'KeyT', ctrlKey: true, shiftKey: true }, 'Ctrl+Shift+T'],
    [{ code: 'Digit9', ctrlKey: true }, 'Ctrl+9'],
    [{ code: 'F5' }, 'F5'],
    [{ code: 'F24', ctrlKey: true }, 'Ctrl+F24'],
    [{ code: 'ArrowLeft', altKey: true }, 'Alt+Left'],
    [{ code: 'Equal', ctrlKey: true }, 'Ctrl+='],
    [{ code: 'Space', ctrlKey: true, altKey: true, shiftKey: true }, 'Ctrl+Alt+Shift+Space'],
    [{ code: 'KeyK', metaKey: true }, 'Super+K'],
    [{ code: 'Backslash', ctrlKey: true }, 'Ctrl+\\'],
    [{ code: 'ControlLeft', ctrlKey: true }, null],
    [{ code: 'ShiftRight', shiftKey: true }, null],
    [{ code: 'F25' }, null],
    [{ code: 'IntlBackslash', ctrlKey: true }, null],
    [{}, null],
  ];
  for (const [event, text] of cases) assert.equal(acceleratorOfKey(event), text, JSON.stringify(event));
});

test('each refusal has its own words and a taken binding names its command by title', () => {
  const titles = { 'tab.reopen': 'Reopen Closed Tab' };
  assert.equal(keymapOutcomeText({ kind: 'applied' }), null);
  assert.match(keymapOutcomeText({ kind: 'conflict', command: 'tab.reopen' }, (id) => titles[id]), /Reopen Closed Tab/);
  const kinds = ['unbindable', 'reserved', 'fixed', 'unavailable', 'invalid'];
  const texts = kinds.map((kind) => keymapOutcomeText({ kind }));
  assert.equal(new Set(texts).size, kinds.length);
  assert.equal(keymapOutcomeText(null), keymapOutcomeText({ kind: 'invalid' }));
  const reasons = ['invalid', 'needs_modifier', 'system', 'app_command', 'unavailable', 'unsupported'];
  assert.equal(new Set(reasons.map(rejectionText)).size, reasons.length);
});

test('a stored combination reads with the keys this keyboard has', () => {
  const cases = [
    ['CmdOrCtrl+Shift+Space', 'Ctrl+Shift+Space'], ['CommandOrControl+K', 'Ctrl+K'], ['Ctrl+T', 'Ctrl+T'],
    ['Alt+Left', 'Alt+Left'], ['F5', 'F5'], ['Ctrl+Plus', 'Ctrl+Plus'],
  ];
  for (const [stored, shown] of cases) assert.equal(shownAccelerator(stored), shown, stored);
});
