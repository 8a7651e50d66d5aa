// The new-tab page's count of what the content blocker stopped for the profile in front: today, and over the last
// seven days. It is asked for each time the page comes to the front, so a page shown again counts what was blocked
// meanwhile; the person's "ui.newtab-trackers" setting turns it off. A profile with nothing counted yet (or a count
// the native side would not give) shows nothing rather than a row of zeros.

// The counts as shown, or null for an answer that is not a count of this form.
export function blockedCounts(stats) {
  if (!stats || typeof stats !== 'object') return null;
  const { today, last7Days: week } = stats;
  const count = (value) => typeof value === 'number' && Number.isInteger(value) && value >= 0;
  if (!count(today) || !count(week) || week < today) return null;
  return { today, week };
}

const requests = (count) => (count === 1 ? '1 ad or tracker' : `${count.toLocaleString('en-US')} ads and trackers`);

// What the page says of the counts; nothing while the week holds none.
export function blockedText(counts) {
  if (!counts || counts.week === 0) return '';
  return `${requests(counts.today)} blocked today, ${counts.week.toLocaleString('en-US')} in the last 7 days`;
}

// `invoke(name, args)` calls the native side; `retitle()` names the chrome in the window's title.
export function mountBlockedCount(page, { invoke, retitle }) {
  const line = document.createElement('p');
  line.className = 'newtab-blocked';
  line.setAttribute('data-nomvel-newtab-blocked', '');
  line.setAttribute('role', 'status');
  line.hidden = true;
  page.append(line);
  // Only the answer to the last ask is shown, and only while the page is still up for the profile it was asked for.
  const state = { asked: 0, profile: '', counts: null };
  function draw(counts) {
    state.counts = counts;
    line.textContent = blockedText(counts);
    line.hidden = !line.textContent;
    retitle();
  }
  return {
    show(profile) {
      const asked = ++state.asked;
      state.profile = profile ?? '';
      if (!state.profile) return Promise.resolve(draw(null));
      const wanted = invoke('setting_get', { key: 'ui.newtab-trackers' }).then((stored) => stored !== 'false', () => true);
      const stats = invoke('blocker_stats', { profile: state.profile }).then(blockedCounts, () => null);
      return Promise.all([wanted, stats]).then(([shown, counts]) => {
        if (asked === state.asked) draw(shown ? counts : null);
      });
    },
    hide() {
      state.asked += 1;
      state.profile = '';
      if (state.counts || !line.hidden) draw(null);
    },
    // What the window's title says of the count while the page shows it.
    title() {
      return line.hidden || !state.counts ? '' : `blocked: ${state.counts.today} today, ${state.counts.week} in 7 days`;
    },
  };
}
