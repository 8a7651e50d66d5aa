// The small text rules the surfaces share.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { resultSource } from '../src/text.js';

test('a launcher result from a tab, a bookmark or the history says so; one saying what it does adds nothing', () => {
  const cases = [
    ['tab', 'open tab'], ['bookmark', 'bookmark'], ['history', 'history'], ['search_history', 'searched before'],
    ['note', 'note'], ['search', ''], ['suggestion', ''], ['url', ''], ['command', ''], [undefined, ''],
    ['toString', ''],
  ];
  for (const [kind, said] of cases) assert.equal(resultSource(kind), said, String(kind));
});
