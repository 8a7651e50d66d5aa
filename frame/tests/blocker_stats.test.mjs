// The new-tab page's count of what the content blocker stopped: which answers it shows, what it says, and which of
// several asks it shows when the page moves on before they are answered.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { blockedCounts, blockedText, mountBlockedCount } from '../src/blocker_stats.js';
import { fakeDocument, FakeNode, settled } from './fake_dom.mjs';

test('only a whole, non-negative count whose week holds its day is shown, in words for one and for many', () => {
  const cases = [
    [{ today: 0, last7Days: 0, days: [0, 0, 0, 0, 0, 0, 0] }, ''],
    [{ today: 1, last7Days: 1 }, '1 ad or tracker blocked today, 1 in the last 7 days'],
    [{ today: 0, last7Days: 12 }, '0 ads and trackers blocked today, 12 in the last 7 days'],
    [{ today: 1234, last7Days: 56789 }, '1,234 ads and trackers blocked today, 56,789 in the last 7 days'],
    [{ today: 3, last7Days: 2 }, ''],
    [{ today: -1, last7Days: 4 }, ''],
    [{ today: 1.5, last7Days: 4 }, ''],
    [{ today: '2', last7Days: 4 }, ''],
    [{ today: 2, last_seven_days: 4 }, ''],
    [null, ''],
    ['12', ''],
  ];
  for (const [stats, text] of cases) assert.equal(blockedText(blockedCounts(stats)), text, JSON.stringify(stats));
});

// A new-tab page around the count: the native side answers each command from `answers` (a function of the
// arguments, a value, or a promise the test settles), and every call is recorded.
function rig(answers) {
  const calls = [];
  let titled = 0;
  const page = new FakeNode('div');
  const invoke = async (name, args) => {
    calls.push([name, structuredClone(args)]);
    const answer = answers[name];
    return typeof answer === 'function' ? answer(args) : answer;
  };
  const count = mountBlockedCount(page, { invoke, retitle: () => (titled += 1) });
  const [line] = page.all('data-nomvel-newtab-blocked');
  return { calls, count, line, titled: () => titled };
}

test('the page asks for the profile in front and shows its count, unless the person turned it off', async (t) => {
  t.after(fakeDocument());
  const profile = 'P'.repeat(26);
  for (const [setting, shown] of [[null, true], ['true', true], ['false', false]]) {
    const { calls, count, line } = rig({ setting_get: setting, blocker_stats: { today: 2, last7Days: 9, days: [] } });
    await count.show(profile);
    assert.deepEqual(calls, [['setting_get', { key: 'ui.newtab-trackers' }], ['blocker_stats', { profile }]]);
    assert.equal(line.hidden, !shown, String(setting));
    assert.equal(count.title(), shown ? 'blocked: 2 today, 9 in 7 days' : '');
  }
});

test('a refused ask, a profile not known yet and a page that went show nothing', async (t) => {
  t.after(fakeDocument());
  const refused = rig({ setting_get: null, blocker_stats: () => Promise.reject(null) });
  await refused.count.show('P'.repeat(26));
  assert.equal(refused.line.hidden, true);
  assert.equal(refused.count.title(), '');

  const nobody = rig({ setting_get: null, blocker_stats: { today: 1, last7Days: 1 } });
  await nobody.count.show('');
  assert.deepEqual(nobody.calls, []);
  assert.equal(nobody.line.hidden, true);

  const shown = rig({ setting_get: null, blocker_stats: { today: 1, last7Days: 1 } });
  await shown.count.show('P'.repeat(26));
  assert.equal(shown.line.hidden, false);
  shown.count.hide();
  assert.equal(shown.line.hidden, true);
  assert.equal(shown.count.title(), '');
});

test('of two asks the later one is shown, and one answered after the page went is not', async (t) => {
  t.after(fakeDocument());
  const waiting = [];
  const answers = {
    setting_get: null,
    blocker_stats: () => new Promise((resolve) => waiting.push(resolve)),
  };
  const { count, line } = rig(answers);
  const first = count.show('A'.repeat(26));
  const second = count.show('B'.repeat(26));
  await settled();
  waiting[1]({ today: 5, last7Days: 5 });
  await second;
  waiting[0]({ today: 7, last7Days: 70 });
  await first;
  assert.equal(count.title(), 'blocked: 5 today, 5 in 7 days');

  const late = count.show('A'.repeat(26));
  await settled();
  count.hide();
  waiting[2]({ today: 1, last7Days: 3 });
  await late;
  assert.equal(line.hidden, true);
  assert.equal(count.title(), '');
});
