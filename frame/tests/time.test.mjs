// The Time page's calls, its reading of the shell's answers and the focus round it shows.
import assert from 'node:assert/strict';
import { test } from 'node:test';

// Local days must not be UTC days: the page runs in a zone away from UTC.
process.env.TZ = 'America/New_York';

const {
  clockText, durationText, focusMinutes, focusOutcomeText, focusShown, localDay, mountTime, reportShown, timeCalls,
} = await import('../src/time.js');
const { FakeNode, fakeDocument, settled } = await import('./fake_dom.mjs');

test('reports ask for the local day hour by hour, or for the seven local days ending today, within the shell bounds', () => {
  const evening = new Date(2026, 2, 12, 23, 30).getTime();
  const morning = new Date(2026, 2, 12, 0, 10).getTime();
  const next = new Date(2026, 2, 13, 0, 0).getTime();
  // 23:30 local is already the next day in UTC, and still the same local day.
  assert.equal(localDay(evening), localDay(morning));
  assert.equal(localDay(next), localDay(morning) + 1);
  const day = localDay(morning);
  assert.deepEqual(timeCalls.report('today', evening),
    { kind: 'report', from_hour: day * 24, bucket_hours: 1, buckets: 24, site: null });
  assert.deepEqual(timeCalls.report('week', evening),
    { kind: 'report', from_hour: (day - 6) * 24, bucket_hours: 24, buckets: 7, site: null });
  assert.deepEqual(timeCalls.focusDays('today', evening), { kind: 'focus_days', from_day: day, days: 1 });
  assert.deepEqual(timeCalls.focusDays('week', evening), { kind: 'focus_days', from_day: day - 6, days: 7 });
});

test('a round length is whole minutes from 5 to 180', () => {
  const cases = [['5', 5], ['180', 180], [' 25 ', 25], ['4', null], ['181', null], ['2.5', null], ['', null],
    ['-10', null], [undefined, null], ['1e2', null]];
  for (const [typed, expected] of cases) assert.equal(focusMinutes(typed), expected, `${typed}`);
});

test('spans and clocks read as a person reads them', () => {
  const spans = [[0, '0s'], [-3, '0s'], [45, '45s'], [60, '1m'], [3599, '59m'], [3900, '1h 05m'], [NaN, '0s']];
  for (const [seconds, text] of spans) assert.equal(durationText(seconds), text, `${seconds}`);
  const clocks = [[0, '0:00'], [-500, '0:00'], [1, '0:01'], [59_001, '1:00'], [1_499_000, '24:59'], [3_723_000, '1:02:03']];
  for (const [ms, text] of clocks) assert.equal(clockText(ms), text, `${ms}`);
});

test('the running round shows its phase, the time left and the focus of the round under way', () => {
  const session = {
    phase: 'focus', started_at: 1_000, phase_started_at: 1_000, phase_ends_at: 1_000 + 25 * 60_000, minutes: 25,
    breaks: true, break_minutes: 5, long_break_minutes: 15, rounds: 2, focused: 3000, allowed: ['a.example', 7],
  };
  const shown = focusShown(session, 1_000 + 60_000);
  assert.equal(shown.text, 'Focus: 24:00 left');
  assert.equal(shown.focused, 3060);
  assert.deepEqual(shown.allowed, ['a.example']);
  // A break adds nothing to the focused time; past its end the clock stays at zero.
  const resting = focusShown({ ...session, phase: 'long_break' }, session.phase_ends_at + 5_000);
  assert.equal(resting.text, 'Long break: 0:00 left');
  assert.equal(resting.focused, 3000);
  for (const broken of [null, {}, { ...session, phase: 'nap' }, { ...session, phase_ends_at: 'soon' }]) {
    assert.equal(focusShown(broken, 0), null);
  }
});

test('a control that did not do what was asked says why; one applied or deferred says nothing', () => {
  const cases = [
    [{ outcome: 'applied', reason: 'mutation_applied' }, null],
    [{ outcome: 'deferred', reason: 'store_work_pending' }, null],
    [{ outcome: 'rejected', reason: 'feature_disabled' }, 'time and focus are switched off in Settings'],
    [{ outcome: 'native_admission_failed', reason: 'store_admission_rejected' },
      'finished rounds are still being saved, try again in a moment'],
    [{ outcome: 'no_op', reason: 'state_unchanged' }, 'no focus round is running'],
    [{ outcome: 'rejected', reason: 'something_new' }, 'not done now'],
  ];
  for (const [outcome, text] of cases) assert.equal(focusOutcomeText(outcome), text, outcome.reason);
});

test('a report lists its sites by time spent, with the totals of the span and of the one before', () => {
  const shown = reportShown({
    kind: 'report',
    buckets: [{ browse: 60, work: 5 }, { browse: 30, work: 0 }],
    previous: { browse: 10, work: 2 },
    sites: [{ site: 'a.example', seconds: 20, opens: 1, series: [] }, { site: '', seconds: 99 }, { seconds: 5 },
      { site: 'b.example', seconds: 70, opens: 3, series: [1] }],
  });
  assert.deepEqual(shown, {
    browse: 90, work: 5, before: 12,
    sites: [{ site: 'b.example', seconds: 70, opens: 3 }, { site: 'a.example', seconds: 20, opens: 1 }],
  });
  assert.equal(reportShown({ kind: 'error', error: 'invalid' }), null);
});

// The page mounted on the fake document, answering as the native side would; `settings` are the stored values.
function mounted(settings = {}, reply = null) {
  const calls = [];
  const handlers = new Map();
  let operation = 0;
  const invoke = async (name, args) => {
    calls.push([name, args]);
    if (name === 'setting_get') return settings[args.key] ?? null;
    if (name === 'time_call') {
      if (reply) return reply;
      return args.call.kind === 'report'
        ? { kind: 'report', buckets: [], previous: { browse: 0, work: 0 }, sites: [{ site: '127.0.0.1', seconds: 12, opens: 1, series: [] }] }
        : { kind: 'focus_days', days: [{ day: 1, seconds: 600, sessions: 1, completed: 0 }] };
    }
    if (name === 'focus_control') return { operation_id: `op-${++operation}`, accepted: true };
    if (name === 'run_command') return { operation_id: null, accepted: false };
    return null;
  };
  const ticks = [];
  const timers = { setInterval: (run) => ticks.push(run) && ticks.length, clearInterval: (id) => (ticks[id - 1] = null) };
  const shell = new FakeNode('div');
  const column = new FakeNode('div');
  const newTab = new FakeNode('div');
  const pageArea = new FakeNode('main');
  let clock = 1_000_000;
  const opened = [];
  const told = [];
  const time = mountTime(shell, {
    invoke, on: (name, handler) => handlers.set(name, handler), profile: () => 'p1', open: () => opened.push(true),
    close() {}, retitle() {}, column, newTab, pageArea, tell: (text) => told.push(text), timers, now: () => clock,
  });
  const emit = (name, detail) => handlers.get(name)(detail);
  const advance = (ms) => {
    clock += ms;
  };
  const mark = (node, name) => node.all(name)[0];
  return { time, calls, emit, advance, shell, column, newTab, pageArea, mark, ticks, opened, told, now: () => clock };
}
const running = (now, minutes = 25) => ({
  session: {
    phase: 'focus', started_at: now, phase_started_at: now, phase_ends_at: now + minutes * 60_000, minutes,
    breaks: true, break_minutes: 5, long_break_minutes: 15, rounds: 0, focused: 0, allowed: [],
  },
  shut: [{ site: 'news.example', icon: null }],
});

test('the page lists the sites of the span, starts a round of the stored length and names a refusal', async () => {
  const restore = fakeDocument();
  globalThis.Option = class {};
  try {
    const page = mounted({ 'focus.minutes': '40', 'focus.breaks': 'false', 'focus.goal': '60' });
    await page.time.show();
    await settled();
    assert.deepEqual(page.calls.filter(([name]) => name === 'time_call').map(([, args]) => [args.expectedProfile, args.call.kind]),
      [['p1', 'report'], ['p1', 'focus_days']]);
    assert.equal(page.time.title(), 'time today: 127.0.0.1 12s; focus: none');
    assert.equal(page.mark(page.shell, 'data-nomvel-focus-minutes').value, '40');
    assert.equal(page.mark(page.shell, 'data-nomvel-focus').children[4].textContent,
      'Focused today: 10m of a 1h 00m goal in 1 session');

    page.mark(page.shell, 'data-nomvel-focus-start').click();
    await settled();
    assert.deepEqual(page.calls.filter(([name]) => name === 'focus_control').at(-1)[1],
      { control: { kind: 'start', minutes: 40, breaks: false } });
    // The shell refused it: the page says why, and reads the span again.
    const asked = page.calls.length;
    page.emit('nomvel:operation-processed', { operation_id: 'op-1', outcome: 'rejected', reason: 'feature_disabled' });
    await settled();
    assert.equal(page.mark(page.shell, 'data-nomvel-time-note').textContent,
      'Start focus: time and focus are switched off in Settings');
    assert.ok(page.calls.slice(asked).some(([name]) => name === 'time_call'));
    // Its settings are Settings' Focus section; a refusal is named.
    page.mark(page.shell, 'data-nomvel-focus-settings').click();
    await settled();
    assert.deepEqual(page.calls.at(-1), ['run_command', { id: 'settings.focus' }]);
    assert.equal(page.mark(page.shell, 'data-nomvel-time-note').textContent, 'Focus settings: not accepted now');
    // A length outside the bounds is not sent at all.
    page.mark(page.shell, 'data-nomvel-focus-minutes').value = '3';
    page.mark(page.shell, 'data-nomvel-focus-start').click();
    await settled();
    assert.equal(page.calls.filter(([name]) => name === 'focus_control').length, 1);
    assert.equal(page.mark(page.shell, 'data-nomvel-time-note').textContent, 'Start focus: give 5 to 180 minutes');
  } finally {
    delete globalThis.Option;
    restore();
  }
});

test('a running round shows its time left in the column, on the new-tab page and in the title, until it stops', async () => {
  const restore = fakeDocument();
  try {
    const page = mounted();
    const clock = page.mark(page.column, 'data-nomvel-focus-clock');
    const onNewTab = page.mark(page.newTab, 'data-nomvel-newtab-focus');
    assert.equal(clock.hidden, true);
    await page.time.newTabShown(true);
    page.emit('nomvel:focus', running(page.now()));
    assert.equal(clock.hidden, false);
    assert.equal(clock.textContent, 'Focus: 25:00 left');
    assert.equal(onNewTab.hidden, false);
    assert.equal(page.time.focusTitle(), 'focus: focus 25:00 left');
    // Each second the clock runs down.
    page.advance(61_000);
    page.ticks.find(Boolean)();
    assert.equal(clock.textContent, 'Focus: 23:59 left');
    clock.click();
    assert.equal(page.opened.length, 1);
    // The page offers Stop and Skip, and lets a shut site through for a moment.
    await page.time.show();
    await settled();
    assert.equal(page.mark(page.shell, 'data-nomvel-focus-start').hidden, true);
    // The length's field goes with the word beside it.
    assert.equal(page.mark(page.shell, 'data-nomvel-focus-minutes').parent.hidden, true);
    page.emit('nomvel:focus', { ...running(page.now()), session: { ...running(page.now()).session, allowed: ['video.example'] } });
    assert.deepEqual(page.mark(page.shell, 'data-nomvel-focus-shut').children.map((row) => row.children[0].textContent),
      ['news.example is shut', 'video.example is let through for a moment']);
    page.mark(page.shell, 'data-nomvel-focus-allow').click();
    page.mark(page.shell, 'data-nomvel-focus-stop').click();
    await settled();
    assert.deepEqual(page.calls.filter(([name]) => name === 'focus_control').map(([, args]) => args.control),
      [{ kind: 'allow', site: 'news.example' }, { kind: 'stop' }]);
    page.emit('nomvel:focus', { session: null, shut: [] });
    assert.equal(clock.hidden, true);
    assert.equal(onNewTab.hidden, true);
    assert.equal(page.time.focusTitle(), '');
    assert.ok(page.ticks.every((tick) => tick === null), 'the clock stops ticking');
    assert.match(page.time.title(), /; focus: none$/);
  } finally {
    restore();
  }
});

test('with the time feature switched off nothing is asked or shown, and the new-tab line follows its own setting', async () => {
  const restore = fakeDocument();
  try {
    const off = mounted({ 'time.enabled': 'false' });
    await off.time.show();
    await settled();
    assert.equal(off.calls.filter(([name]) => name === 'time_call').length, 0);
    assert.equal(off.time.title(), 'time: switched off');
    off.emit('nomvel:focus', running(off.now()));
    assert.equal(off.mark(off.column, 'data-nomvel-focus-clock').hidden, true);
    assert.equal(off.time.focusTitle(), '');
    // Switched on again in Settings, the round shows at once.
    off.time.settingChanged('time.enabled', 'true');
    assert.equal(off.mark(off.column, 'data-nomvel-focus-clock').hidden, false);

    const quiet = mounted({ 'ui.newtab-focus': 'false' });
    await quiet.time.newTabShown(true);
    quiet.emit('nomvel:focus', running(quiet.now()));
    assert.equal(quiet.mark(quiet.newTab, 'data-nomvel-newtab-focus').hidden, true);
    assert.equal(quiet.mark(quiet.column, 'data-nomvel-focus-clock').hidden, false);
  } finally {
    restore();
  }
});

test('a refused report is named on the page and lists nothing', async () => {
  const restore = fakeDocument();
  try {
    const page = mounted({}, { kind: 'error', error: 'unavailable' });
    await page.time.show();
    await settled();
    assert.match(page.mark(page.shell, 'data-nomvel-time-note').textContent, /unavailable/);
    assert.equal(page.time.title(), 'time today: none; focus: none');
  } finally {
    restore();
  }
});

test('a tab the round covers names its site in the page area and is let through from there', async () => {
  const restore = fakeDocument();
  try {
    const page = mounted();
    page.emit('nomvel:focus', running(page.now()));
    page.time.covered('news.example');
    const cover = page.mark(page.pageArea, 'data-nomvel-focus-cover');
    assert.equal(cover.hidden, false);
    assert.equal(cover.children[0].textContent, 'news.example is shut while you focus');
    assert.equal(page.time.focusTitle(), 'focus: focus 25:00 left, news.example shut');
    page.mark(page.pageArea, 'data-nomvel-focus-cover-allow').click();
    await settled();
    assert.deepEqual(page.calls.filter(([name]) => name === 'focus_control').at(-1)[1],
      { control: { kind: 'allow', site: 'news.example' } });
    // The Time page is not shown: what the control came to is told in the column.
    page.emit('nomvel:operation-processed', { operation_id: 'op-1', outcome: 'rejected', reason: 'invalid_input' });
    assert.equal(page.told.at(-1), 'Allow news.example: the browser refused it');
    page.time.covered('');
    assert.equal(cover.hidden, true);
  } finally {
    restore();
  }
});
