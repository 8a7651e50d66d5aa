// The Time page over the page area, shown while the window is on its Time surface: the time spent on the web and in
// Work today or over the last seven days, site by site, and the focus rounds: one started for the minutes and breaks
// the person picks, stopped or moved on to its next phase, with the sites it keeps shut let through for a moment.
// The running round's time left is also shown in the left column (and on the new-tab page, unless the person turned
// that off), from the focus status the shell sends whenever the round changes. With the time feature switched off
// none of it is shown.
import { button, element, input } from './dom.js';
import { dataCaller } from './library.js';
import { answerFailure, failureText } from './text.js';

const HOUR_MS = 3_600_000;
const DAY_MS = 86_400_000;
// Sites listed at most: the report names every site of the span, and a week of browsing can hold many.
export const MAX_SITES = 100;
// The bounds the shell checks a round's length against, and the length offered while none is stored.
export const FOCUS_MINUTES = { least: 5, most: 180, usual: 25 };
// The daily focus goals in minutes a person may set, and the one followed while none is set.
const FOCUS_GOALS = ['30', '60', '120', '180', '240', '360'];
const FOCUS_GOAL_USUAL = 120;
// Focus controls waiting for their outcome at once; an older one beyond these is forgotten unheard.
const MAX_PENDING = 8;

// The local day of an instant, counted from 1970-01-01 in local time, as the shell counts its hours and days.
export function localDay(ms) {
  return Math.floor((ms - new Date(ms).getTimezoneOffset() * 60_000) / DAY_MS);
}

// The report calls of the two spans: today hour by hour from local midnight, the week day by day ending today.
export const timeCalls = {
  report: (span, now) => {
    const today = localDay(now);
    return span === 'week'
      ? { kind: 'report', from_hour: (today - 6) * 24, bucket_hours: 24, buckets: 7, site: null }
      : { kind: 'report', from_hour: today * 24, bucket_hours: 1, buckets: 24, site: null };
  },
  focusDays: (span, now) => {
    const today = localDay(now);
    return span === 'week' ? { kind: 'focus_days', from_day: today - 6, days: 7 }
      : { kind: 'focus_days', from_day: today, days: 1 };
  },
};

// A round's length as typed: whole minutes within the shell's bounds, or null.
export function focusMinutes(typed) {
  const text = String(typed ?? '').trim();
  if (!/^[0-9]{1,3}$/.test(text)) return null;
  const minutes = Number(text);
  return minutes >= FOCUS_MINUTES.least && minutes <= FOCUS_MINUTES.most ? minutes : null;
}

export const focusControls = {
  start: (minutes, breaks) => ({ kind: 'start', minutes, breaks: Boolean(breaks) }),
  stop: () => ({ kind: 'stop' }),
  skip: () => ({ kind: 'skip' }),
  allow: (site) => ({ kind: 'allow', site }),
};

// Seconds as a person reads a span of time: "1h 05m", "12m", "45s".
export function durationText(seconds) {
  const total = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  if (hours) return `${hours}h ${String(minutes).padStart(2, '0')}m`;
  if (minutes) return `${minutes}m`;
  return `${total}s`;
}

// A clock of the time left: "24:59", or "1:02:03" past an hour.
export function clockText(ms) {
  const total = Math.max(0, Math.ceil(ms / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = String(total % 60).padStart(2, '0');
  return hours ? `${hours}:${String(minutes).padStart(2, '0')}:${seconds}` : `${minutes}:${seconds}`;
}

const PHASE_WORDS = { focus: 'Focus', break: 'Break', long_break: 'Long break' };

// The running round as shown at `now`, or null without one (or with a session record that is not one).
export function focusShown(session, now) {
  if (!session || typeof session !== 'object' || !PHASE_WORDS[session.phase]) return null;
  const ends = Number(session.phase_ends_at);
  const started = Number(session.phase_started_at);
  if (!Number.isFinite(ends) || !Number.isFinite(started)) return null;
  const running = session.phase === 'focus' ? Math.max(0, Math.min(now, ends) - started) : 0;
  return {
    phase: session.phase,
    left: clockText(ends - now),
    text: `${PHASE_WORDS[session.phase]}: ${clockText(ends - now)} left`,
    rounds: Number(session.rounds) || 0,
    focused: (Number(session.focused) || 0) + Math.floor(running / 1000),
    allowed: Array.isArray(session.allowed) ? session.allowed.filter((site) => typeof site === 'string') : [],
  };
}

// What a focus control's outcome says when it did not do what was asked; null when it did.
const REASON_WORDS = {
  feature_disabled: 'time and focus are switched off in Settings',
  store_admission_rejected: 'finished rounds are still being saved, try again in a moment',
  state_unchanged: 'no focus round is running',
  invalid_input: 'the browser refused it',
  native_dispatch_rejected: 'the browser is busy',
};
export function focusOutcomeText(outcome) {
  if (!outcome || outcome.outcome === 'applied' || outcome.outcome === 'deferred') return null;
  return REASON_WORDS[outcome.reason] ?? 'not done now';
}

// The report as the page lists it: the totals of the span and of the one before, and the sites by time spent.
export function reportShown(reply) {
  if (reply?.kind !== 'report') return null;
  const sum = (buckets, part) => (Array.isArray(buckets) ? buckets : []).reduce((all, b) => all + (Number(b?.[part]) || 0), 0);
  const sites = (Array.isArray(reply.sites) ? reply.sites : [])
    .filter((row) => typeof row?.site === 'string' && row.site)
    .map((row) => ({ site: row.site, seconds: Number(row.seconds) || 0, opens: Number(row.opens) || 0 }))
    .sort((a, b) => b.seconds - a.seconds)
    .slice(0, MAX_SITES);
  return {
    browse: sum(reply.buckets, 'browse'),
    work: sum(reply.buckets, 'work'),
    before: sum([reply.previous], 'browse') + sum([reply.previous], 'work'),
    sites,
  };
}

// `invoke(name, args)` calls the native side; `on(name, handler)` hears its events; `profile()` names the profile in
// front; `open()` asks the shell for the page (from the column's clock); `close()` leaves the page; `retitle()` names what is shown in the window's title; `column` and `newTab` are
// where the running round's time left is shown outside the page (the left column, the new-tab page); `pageArea` is
// where a tab the round covers says so; `tell(text)` says what a control came to while the page is not shown.
export function mountTime(shell, {
  invoke, on, profile, open, close, retitle, column, newTab, pageArea, tell = () => {}, timers = globalThis, now = () => Date.now(),
}) {
  const page = element('section', 'library time-page');
  page.hidden = true;
  page.setAttribute('data-nomvel-time', '');
  page.setAttribute('aria-label', 'Time');
  page.tabIndex = -1;
  const header = element('header');
  const todayTab = button('Today', 'Time spent today', 'data-nomvel-time-today');
  const weekTab = button('This week', 'Time spent over the last 7 days', 'data-nomvel-time-week');
  const closeButton = button('\u00d7', 'Close time', 'data-nomvel-time-close');
  header.append(todayTab, weekTab, closeButton);
  const note = element('p', 'library-note');
  note.setAttribute('role', 'status');
  note.setAttribute('data-nomvel-time-note', '');
  const totals = element('p', 'library-detail time-totals');
  const siteRows = element('ul', 'library-rows');
  siteRows.setAttribute('data-nomvel-time-sites', '');

  const focus = element('div', 'time-focus');
  focus.setAttribute('data-nomvel-focus', '');
  const running = element('p', 'time-focus-running');
  running.setAttribute('role', 'timer');
  const focusDays = element('p', 'library-detail');
  const controls = element('div', 'library-controls');
  const minutes = input('number', 'Minutes of a focus round', 'data-nomvel-focus-minutes');
  minutes.min = String(FOCUS_MINUTES.least);
  minutes.max = String(FOCUS_MINUTES.most);
  // The field's unit beside it: a bare number does not say that it counts minutes.
  const minutesLabel = element('label', 'time-focus-minutes');
  minutesLabel.append(minutes, ' minutes');
  const breaksLabel = element('label', '', 'Breaks');
  const breaks = input('checkbox', 'Take breaks between rounds', 'data-nomvel-focus-breaks');
  breaksLabel.append(breaks);
  const start = button('Start focus', 'Start a focus round', 'data-nomvel-focus-start');
  const skip = button('Skip', 'End this phase now and go on to the next', 'data-nomvel-focus-skip');
  const stop = button('Stop', 'Stop the focus rounds', 'data-nomvel-focus-stop');
  const settingsButton = button('Settings', 'Focus settings: the round, breaks, goal and shut sites',
    'data-nomvel-focus-settings');
  controls.append(minutesLabel, breaksLabel, start, skip, stop, settingsButton);
  const shutRows = element('ul', 'library-rows');
  shutRows.setAttribute('data-nomvel-focus-shut', '');
  focus.append(element('h2', '', 'Focus'), running, controls, shutRows, focusDays);
  page.append(header, note, focus, totals, siteRows);
  shell.append(page);

  // Outside the page: a line in the left column and one on the new-tab page, shown while a round runs.
  const columnClock = button('', 'Show time and focus', 'data-nomvel-focus-clock');
  columnClock.className = 'focus-clock';
  columnClock.hidden = true;
  columnClock.addEventListener('click', () => open());
  column?.append(columnClock);
  const newTabClock = element('p', 'focus-clock newtab-focus');
  newTabClock.setAttribute('data-nomvel-newtab-focus', '');
  newTabClock.hidden = true;
  newTab?.append(newTabClock);
  // The tab in front is covered while its site is shut: the page area says which site, and offers to let it through.
  const cover = element('div', 'focus-cover');
  cover.setAttribute('data-nomvel-focus-cover', '');
  cover.hidden = true;
  const coverText = element('p');
  const coverAllow = button('Allow 5 minutes', 'Let this site through for 5 minutes', 'data-nomvel-focus-cover-allow');
  cover.append(coverText, coverAllow);
  pageArea?.append(cover);
  coverAllow.addEventListener('click', () => state.covered && control(focusControls.allow(state.covered), `Allow ${state.covered}`));

  const state = {
    span: 'today', report: null, days: null, goal: FOCUS_GOAL_USUAL, asked: 0, status: null, enabled: true, newTabWanted: true,
    newTabShown: false, ticking: 0, pending: new Map(), covered: '',
  };
  const focusTitle = () => {
    const shown = state.enabled ? focusShown(state.status?.session, now()) : null;
    return shown ? `focus: ${shown.phase} ${shown.left} left` : '';
  };
  const say = (text) => {
    note.textContent = text ?? '';
  };
  const timeCall = dataCaller(invoke, profile, say);
  const dataCall = (callArgs, what) => timeCall('time_call', callArgs, what);
  function read() {
    state.asked += 1;
    const asked = state.asked;
    const at = now();
    const report = dataCall(timeCalls.report(state.span, at), 'Time').then((reply) => {
      if (asked === state.asked) state.report = reportShown(reply);
    });
    const days = dataCall(timeCalls.focusDays(state.span, at), 'Focus').then((reply) => {
      if (asked === state.asked) state.days = reply?.kind === 'focus_days' && Array.isArray(reply.days) ? reply.days : null;
    });
    return Promise.all([report, days]).then(() => {
      if (asked === state.asked) render();
    });
  }
  function render() {
    const report = state.report;
    const span = state.span === 'week' ? 'this week' : 'today';
    totals.textContent = report
      ? `On the web ${span}: ${durationText(report.browse)}; in Work: ${durationText(report.work)}; the span before: ${durationText(report.before)}`
      : '';
    siteRows.replaceChildren(...(report?.sites ?? []).map((row) => {
      const item = element('li');
      item.dataset.nomvelTimeSite = row.site;
      item.append(element('span', 'library-open', row.site),
        element('span', 'library-detail', `${durationText(row.seconds)} \u00b7 opened ${row.opens} time${row.opens === 1 ? '' : 's'}`));
      return item;
    }));
    if (!report?.sites.length) siteRows.append(element('li', 'library-empty', `No time on a site ${span}`));
    const days = state.days ?? [];
    const seconds = days.reduce((all, day) => all + (Number(day?.seconds) || 0), 0);
    const sessions = days.reduce((all, day) => all + (Number(day?.sessions) || 0), 0);
    const goal = state.span === 'today' ? ` of a ${durationText(state.goal * 60)} goal` : '';
    focusDays.textContent = state.days
      ? `Focused ${span}: ${durationText(seconds)}${goal} in ${sessions} session${sessions === 1 ? '' : 's'}` : '';
    renderFocus();
  }
  function renderFocus() {
    const shown = state.enabled ? focusShown(state.status?.session, now()) : null;
    running.textContent = shown
      ? `${shown.text} \u00b7 ${shown.rounds} round${shown.rounds === 1 ? '' : 's'} done, ${durationText(shown.focused)} focused`
      : 'No focus round is running';
    // The keyboard stays with the round's controls as they change: on Stop once a round runs, on the length after.
    const held = page.hidden ? null : document.activeElement;
    const keep = shown ? held === minutes || held === start : held === stop || held === skip;
    start.hidden = Boolean(shown);
    // The length goes with its unit: a round under way is not set here.
    minutesLabel.hidden = Boolean(shown);
    breaksLabel.hidden = Boolean(shown);
    skip.hidden = !shown;
    stop.hidden = !shown;
    if (keep) (shown ? stop : minutes).focus();
    const shut = shown && Array.isArray(state.status?.shut) ? state.status.shut.filter((row) => typeof row?.site === 'string') : [];
    shutRows.replaceChildren(...shut.map((row) => {
      const item = element('li');
      item.dataset.nomvelFocusShutSite = row.site;
      const allow = button('Allow 5 minutes', `Let ${row.site} through for 5 minutes`, 'data-nomvel-focus-allow');
      allow.addEventListener('click', () => control(focusControls.allow(row.site), `Allow ${row.site}`));
      item.append(element('span', 'library-open', `${row.site} is shut`), allow);
      return item;
    }), ...(shown?.allowed ?? []).map((site) => {
      const item = element('li');
      item.dataset.nomvelFocusAllowedSite = site;
      item.append(element('span', 'library-open', `${site} is let through for a moment`));
      return item;
    }));
    columnClock.textContent = shown?.text ?? '';
    columnClock.hidden = !shown;
    newTabClock.textContent = shown?.text ?? '';
    newTabClock.hidden = !shown || !state.newTabShown || !state.newTabWanted;
    // The time left runs down each second only while there is a round to show.
    if (shown && !state.ticking) {
      state.ticking = timers.setInterval(() => {
        renderFocus();
        retitle();
      }, 1000);
    } else if (!shown && state.ticking) {
      timers.clearInterval(state.ticking);
      state.ticking = 0;
    }
  }

  // A control is answered by its admission; what it did comes with the operation's outcome, and the round's new state
  // with the focus status that follows.
  function control(asked, what) {
    const report = (text) => (page.hidden ? tell(text) : say(text));
    report('');
    return invoke('focus_control', { control: asked }).then(
      (admission) => {
        if (!admission?.accepted) return report(`${what}: not accepted now`);
        if (!admission.operation_id) return undefined;
        if (state.pending.size >= MAX_PENDING) state.pending.delete(state.pending.keys().next().value);
        state.pending.set(admission.operation_id, (outcome) => {
          const failure = focusOutcomeText(outcome);
          if (failure) report(`${what}: ${failure}`);
          if (!page.hidden) read();
          retitle();
        });
        return undefined;
      },
      (error) => report(`${what}: ${failureText(error)}`),
    );
  }
  on('nomvel:operation-processed', (outcome) => {
    const heard = state.pending.get(outcome?.operation_id);
    if (!heard) return;
    state.pending.delete(outcome.operation_id);
    heard(outcome);
  });
  on('nomvel:focus', (status) => {
    state.status = status && typeof status === 'object' ? status : null;
    renderFocus();
    retitle();
  });
  start.addEventListener('click', () => {
    const asked = focusMinutes(minutes.value);
    if (asked === null) return say(`Start focus: give ${FOCUS_MINUTES.least} to ${FOCUS_MINUTES.most} minutes`);
    return control(focusControls.start(asked, breaks.checked), 'Start focus');
  });
  skip.addEventListener('click', () => control(focusControls.skip(), 'Skip'));
  // The focus settings are Settings' Focus section, which the shell shows on the Settings surface.
  settingsButton.addEventListener('click', () => invoke('run_command', { id: 'settings.focus' }).then(
    (answer) => {
      const failure = answerFailure(answer);
      if (failure) say(`Focus settings: ${failure}`);
    },
    (error) => say(`Focus settings: ${failureText(error)}`),
  ));
  stop.addEventListener('click', () => control(focusControls.stop(), 'Stop focus'));

  // The settings the page follows: whether the feature is on at all, the round offered and the new-tab line.
  const setting = (key) => invoke('setting_get', { key }).then((stored) => stored ?? null, () => null);
  function readSettings() {
    return Promise.all([setting('time.enabled'), setting('focus.minutes'), setting('focus.breaks'),
      setting('ui.newtab-focus'), setting('focus.goal')]).then(([enabled, stored, withBreaks, onNewTab, goal]) => {
      state.enabled = enabled !== 'false';
      state.goal = FOCUS_GOALS.includes(goal) ? Number(goal) : FOCUS_GOAL_USUAL;
      minutes.value = String(focusMinutes(stored) ?? FOCUS_MINUTES.usual);
      breaks.checked = withBreaks !== 'false';
      state.newTabWanted = onNewTab !== 'false';
    });
  }
  function select(span) {
    state.span = span;
    todayTab.setAttribute('aria-pressed', String(span === 'today'));
    weekTab.setAttribute('aria-pressed', String(span === 'week'));
    say('');
    return read();
  }
  todayTab.addEventListener('click', () => select('today'));
  weekTab.addEventListener('click', () => select('week'));
  closeButton.addEventListener('click', () => close());
  // Enter in the length starts the round; Escape anywhere leaves the page.
  minutes.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') start.click();
  });
  page.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') close();
  });

  return {
    get shown() {
      return !page.hidden;
    },
    show(span) {
      page.hidden = false;
      shell.dataset.nomvelSurface = 'time';
      return readSettings().then(() => {
        if (page.hidden) return undefined;
        if (!state.enabled) {
          focus.hidden = true;
          totals.textContent = '';
          siteRows.replaceChildren();
          say('Time and focus are switched off in Settings');
          retitle();
          return undefined;
        }
        focus.hidden = false;
        (focusShown(state.status?.session, now()) ? stop : minutes).focus();
        return select(span ?? state.span).then(() => retitle());
      });
    },
    hide() {
      page.hidden = true;
      state.asked += 1;
      state.report = null;
      state.days = null;
    },
    // The new-tab page came to the front, or went: its line follows the person's setting, read each time.
    newTabShown(shownNow) {
      state.newTabShown = shownNow;
      if (!shownNow) return Promise.resolve(renderFocus());
      return Promise.all([setting('ui.newtab-focus'), setting('time.enabled')]).then(([onNewTab, enabled]) => {
        state.newTabWanted = onNewTab !== 'false';
        state.enabled = enabled !== 'false';
        renderFocus();
      });
    },
    // The site of the tab in front the round keeps shut, or '' when it covers none.
    covered(host) {
      state.covered = typeof host === 'string' ? host : '';
      cover.hidden = !state.covered;
      coverText.textContent = state.covered ? `${state.covered} is shut while you focus` : '';
      retitle();
    },
    // A setting changed in this window's Settings: the feature switch and the new-tab line follow it at once.
    settingChanged(key, value) {
      if (key === 'time.enabled') state.enabled = value !== 'false';
      else if (key === 'ui.newtab-focus') state.newTabWanted = value !== 'false';
      else return;
      renderFocus();
      retitle();
    },
    // What the window's title says of the page while it is shown: the sites with their seconds, then the round.
    title() {
      if (page.hidden) return '';
      if (!state.enabled) return 'time: switched off';
      const sites = state.report?.sites.map((row) => `${row.site} ${row.seconds}s`).join(' | ') || 'none';
      return `time ${state.span}: ${sites}; ${focusTitle() || 'focus: none'}`;
    },
    // The running round as the title names it outside the page; empty without one.
    focusTitle: () => [focusTitle(), state.covered ? `${state.covered} shut` : ''].filter(Boolean).join(', '),
  };
}
