// What the Profiles page offers for a profile's picture.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { AVATAR_HUES, AVATAR_HUE_NAMES } from '../src/profiles.js';

test('every hue a picture may take is offered by a name of its own', () => {
  assert.equal(AVATAR_HUE_NAMES.length, AVATAR_HUES.length);
  assert.equal(new Set(AVATAR_HUE_NAMES).size, AVATAR_HUE_NAMES.length);
});
