// The names and looks the spaces row sends.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { lookOf, newSpaceName } from '../src/spaces.js';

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
