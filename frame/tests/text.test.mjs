// The small text rules the surfaces share.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { resultRow } from '../src/dom.js';
import { failedPageText, findCountText, resultSource } from '../src/text.js';
import { fakeDocument } from './fake_dom.mjs';

test('a launcher result from a tab, a bookmark or the history says so; one saying what it does adds nothing', () => {
  const cases = [
    ['tab', 'open tab'], ['bookmark', 'bookmark'], ['history', 'history'], ['search_history', 'searched before'],
    ['note', 'note'], ['search', ''], ['suggestion', ''], ['url', ''], ['command', ''], [undefined, ''],
    ['toString', ''],
  ];
  for (const [kind, said] of cases) assert.equal(resultSource(kind), said, String(kind));
});

test('a result row, the launcher\'s and the new-tab page\'s, says its title, detail and source, and a click takes it', () => {
  const restore = fakeDocument();
  try {
    const chosen = [];
    const tab = { kind: 'tab', title: 'Hours', detail: 'a.example' };
    const row = resultRow(tab, (result) => chosen.push(result));
    assert.equal(row.textContent, 'Hours (a.example)');
    assert.deepEqual(row.children.map((part) => part.textContent), [' \u2014 open tab']);
    assert.equal(row.dataset.nomvelResultKind, 'tab');
    row.click();
    assert.deepEqual(chosen, [tab]);
    assert.deepEqual(resultRow({ kind: 'search', title: 'hours' }, () => {}).children, []);
  } finally {
    restore();
  }
});

test('the find field says which match is shown of how many, or that there is none', () => {
  const cases = [
    [{ matches: 5, active: 2 }, '2 of 5'], [{ matches: 1, active: 1 }, '1 of 1'], [{ matches: 3 }, '3 found'],
    [{ matches: 3, active: 0 }, '3 found'], [{ matches: 0, active: 0 }, 'No matches'],
    [{ matches: 2, active: 9 }, '2 of 2'], [{}, 'No matches'], [null, 'No matches'], [{ matches: '4', active: 1 }, 'No matches'],
  ];
  for (const [found, said] of cases) assert.equal(findCountText(found), said, JSON.stringify(found));
});

test('a page the tab could not show says why, and one waiting on a relaunch says that instead of a failure', () => {
  const cases = [
    [{ url: 'https://shop.example/cart', reason: 'timed_out' }, 'shop.example could not be opened: its server did not answer in time'],
    [{ url: 'https://shop.example/', reason: 'crashed' }, 'shop.example could not be opened: the page stopped working'],
    [{ url: 'https://shop.example/', reason: 'other' }, 'shop.example could not be opened: the page failed'],
    [{ url: 'https://shop.example/', reason: 'restart_required' }, 'shop.example: a change to the browser applies once Nomvel is relaunched'],
    [{ url: 'not a url', reason: 'offline' }, 'The page could not be opened: the computer is offline'],
  ];
  for (const [failure, text] of cases) assert.equal(failedPageText(failure), text, failure.reason);
});
