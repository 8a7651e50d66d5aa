// How the Settings page shows a stored value and stores what the person set.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { SETTING_GROUPS, clearedWorkDataText, defaultBrowserText, exportOutcomeText, highlightItems, showLogs, shownValue, siteStylesOf, storedValue, voiceChoices, zoomLevelsOf } from '../src/settings.js';

test('a setting round-trips between its stored text and its control', () => {
  const settings = SETTING_GROUPS.flatMap(([, group]) => group);
  const toggle = settings.find((setting) => setting.kind === 'toggle');
  const choice = settings.find((setting) => setting.kind === 'choice');
  const text = settings.find((setting) => setting.kind === 'text');
  assert.equal(shownValue(toggle, 'true'), true);
  assert.equal(shownValue(toggle, 'false'), false);
  assert.equal(shownValue(toggle, null), false);
  assert.equal(storedValue(toggle, true), 'true');
  assert.equal(storedValue(toggle, false), 'false');
  assert.equal(shownValue(choice, choice.options[1][0]), choice.options[1][0]);
  assert.equal(shownValue(text, null), '');
  assert.equal(storedValue(text, '  https://example.com/  '), 'https://example.com/');
});

test('the custom search address shows the form the program keeps: {searchTerms} in the query of an https address', () => {
  const custom = SETTING_GROUPS.flatMap(([, group]) => group).find((setting) => setting.key === 'search.custom-url');
  assert.match(custom.placeholder, /^https:\/\/[^?#]+\?[^#]*\{searchTerms\}/);
});

test('the time and focus settings follow the program: the switches it keeps on while unset, and one site a line', () => {
  const byKey = new Map(SETTING_GROUPS.flatMap(([, group]) => group).map((setting) => [setting.key, setting]));
  for (const key of ['time.enabled', 'time.track', 'focus.breaks', 'ui.newtab-focus']) {
    assert.equal(shownValue(byKey.get(key), null), true, key);
    assert.equal(shownValue(byKey.get(key), 'false'), false, key);
  }
  // The start-up pages keep each address as typed, one a line: the program decides which it takes.
  const pages = byKey.get('tabs.startup-pages');
  assert.equal(storedValue(pages, ' https://a.example/x \n\nhttps://b.example/\r\nhttps://a.example/x\n'),
    'https://a.example/x\nhttps://b.example/');
  const blocked = byKey.get('focus.blocked');
  const cases = [
    ['', ''],
    ['news.example', 'news.example'],
    [' WWW.News.Example \n\nhttps://video.example/watch?v=1\r\nnews.example\n', 'news.example\nvideo.example'],
  ];
  for (const [typed, stored] of cases) assert.equal(storedValue(blocked, typed), stored, JSON.stringify(typed));
  assert.deepEqual(byKey.get('focus.goal').options.map(([value]) => value), ['30', '60', '120', '180', '240', '360']);
  assert.deepEqual(byKey.get('time.retention').options.map(([value]) => value), ['30', '90', '365']);
});

test('a choice never set shows the option the program follows, one of its own', () => {
  for (const setting of SETTING_GROUPS.flatMap(([, group]) => group).filter((entry) => entry.kind === 'choice')) {
    const values = setting.options.map(([value]) => value);
    assert.ok(values.includes(shownValue(setting, null)), setting.key);
  }
  // What the program does while nothing is stored: the engine it searches with, a fresh tab at each start, and what
  // is searched kept in the history.
  const byKey = new Map(SETTING_GROUPS.flatMap(([, group]) => group).map((setting) => [setting.key, setting]));
  const unset = [['search.engine', 'duckduckgo'], ['tabs.startup', 'new-tab'], ['search.history', true],
    ['tabs.new-position', 'end'], ['tabs.after-close', 'next'], ['tabs.switch-to-open', true],
    ['tabs.automatic-pip', true], ['tabs.archive', 'never'], ['zoom.default', '100'], ['performance.sleep', true],
    ['performance.after', '30'], ['ui.font-size', '14']];
  for (const [key, shown] of unset) assert.equal(shownValue(byKey.get(key), null), shown, key);
  assert.equal(shownValue(byKey.get('search.engine'), 'bing'), 'bing');
  assert.equal(shownValue(byKey.get('tabs.startup'), 'continue'), 'continue');
});

test('every setting is named once, and every choice offers distinct values', () => {
  const keys = SETTING_GROUPS.flatMap(([, group]) => group.map((setting) => setting.key));
  assert.equal(new Set(keys).size, keys.length);
  for (const [, group] of SETTING_GROUPS) {
    for (const setting of group.filter((entry) => entry.kind === 'choice')) {
      const values = setting.options.map(([value]) => value);
      assert.equal(new Set(values).size, values.length, setting.key);
    }
  }
});

test('the memory choice offers exactly the modes the program stores', () => {
  const memory = SETTING_GROUPS.flatMap(([, group]) => group).find((setting) => setting.key === 'performance.memory');
  assert.ok(memory);
  assert.deepEqual(memory.options.map(([value]) => value).sort(), ['balanced', 'keep-ready', 'save-memory']);
});

test('a typed site becomes the plain host Work keeps its answer under, and a sensitive one is never offered always', async () => {
  const { siteKey, siteAccessOptions } = await import('../src/settings.js');
  const cases = [
    ['Example.COM', 'example.com'],
    ['  www.www.news.example. ', 'news.example'],
    ['https://Mail.Example.com/inbox?x=1', 'mail.example.com'],
    ['shop.example/cart', 'shop.example'],
    ['', ''],
    ['http://[bad', ''],
  ];
  for (const [typed, key] of cases) assert.equal(siteKey(typed), key, typed);
  assert.deepEqual(siteAccessOptions({ sensitive: true }).map(([value]) => value), ['ask', 'never']);
  assert.deepEqual(siteAccessOptions({ sensitive: false }).map(([value]) => value), ['always', 'ask', 'never']);
});

test('the default-browser row says what the status read holds', () => {
  const cases = [
    [{ is_default: true, can_request: true }, 'Nomvel is your default browser'],
    [{ is_default: false, can_request: true }, 'Nomvel is not your default browser'],
    [{ is_default: false, can_request: false }, 'not available now'],
    [null, 'not available now'],
  ];
  for (const [status, text] of cases) assert.equal(defaultBrowserText(status), text, JSON.stringify(status));
});

test('the About section names every update status the program answers, and a refusal as not available', async () => {
  const { updateStatusText } = await import('../src/settings.js');
  const cases = [
    [{ state: 'unavailable' }, 'Updates are not available in this build'],
    [{ state: 'idle' }, 'Not checked yet'],
    [{ state: 'upToDate' }, 'Nomvel is up to date'],
    [{ state: 'ready', version: '1.0.9' }, 'Version 1.0.9 is ready: restart to update'],
    [{ state: 'ready', version: '1.0.9', retry_reason: 'workNotSaved' },
      'Version 1.0.9 is ready: save your work, then restart to update'],
    [{ state: 'manualInstall', version: '2.0.0' }, 'Version 2.0.0 is available to install by hand'],
    [{ state: 'failed' }, 'The last check did not finish'],
    [null, 'Updates are not available now'],
    [{ state: 'Ready' }, 'Updates are not available now'],
  ];
  for (const [status, text] of cases) assert.equal(updateStatusText(status), text, JSON.stringify(status));
  for (const state of ['checking', 'downloading', 'installing']) assert.match(updateStatusText({ state }), /\u2026$/);
});

test('clearing Work\'s website data is said done only when the native side answered true', () => {
  for (const [answer, text] of [
    [true, 'Work\u2019s website data is cleared; your own browsing data is untouched'],
    [false, 'Work\u2019s website data could not be cleared'],
    [null, 'Work\u2019s website data could not be cleared'],
    ['true', 'Work\u2019s website data could not be cleared'],
  ]) assert.equal(clearedWorkDataText(answer), text, String(answer));
});

test('a failed blocker says why, and offers a retry naming its generation only where the status allows one', async () => {
  const { blockerFailure } = await import('../src/settings.js');
  const generation = '00000000000000a7';
  const failed = (extra) => ({ phase: 'failed', failure: 'compile_internal', retryable: true,
    desired_generation: generation, ...extra });
  const cases = [
    ['retryable', failed(), generation, 'failed: compile_internal, may retry'],
    ['not retryable', failed({ retryable: false }), null, 'failed: compile_internal'],
    ['no generation to name', failed({ desired_generation: null }), null, 'failed: compile_internal'],
    ['a generation of another form', failed({ desired_generation: 'A7' }), null, 'failed: compile_internal'],
  ];
  for (const [name, status, offered, title] of cases) {
    const shown = blockerFailure(status);
    assert.equal(shown.generation, offered, name);
    assert.equal(shown.title, title, name);
    assert.equal(shown.text, 'Filter lists not applied: the blocker could not apply them', name);
  }
  assert.equal(blockerFailure(failed({ failure: 'compile_source_unavailable' })).text,
    'Filter lists not applied: a filter list could not be read');
  for (const status of [null, { phase: 'ready', failure: null, retryable: false }, { phase: 'failed', failure: null }]) {
    assert.equal(blockerFailure(status), null, JSON.stringify(status));
  }
});

test('Retry names the offered generation once, reads the status again, and says a refusal over it', async () => {
  const { retryBlocker, showBlockerFailure } = await import('../src/settings.js');
  const generation = '00000000000000a7';
  const failedStatus = { phase: 'failed', failure: 'native_installation', retryable: true,
    desired_generation: generation };
  const readyStatus = { phase: 'ready', failure: null, retryable: false, desired_generation: generation };
  const cases = [
    ['accepted, then applied', async () => ({ accepted: true }), readyStatus, true, 'Applying the lists again'],
    ['refused', async () => ({ accepted: false }), failedStatus, false, 'Not retried: not accepted now'],
    ['failed to send', () => Promise.reject({ kind: 'error', error: 'gone' }), failedStatus, false, 'Not retried: gone'],
  ];
  for (const [name, answer, after, hidden, note] of cases) {
    const entry = { retry: { hidden: true, disabled: false }, note: { textContent: '' } };
    showBlockerFailure(entry, failedStatus);
    assert.equal(entry.retry.hidden, false, name);
    const calls = [];
    let titled = 0;
    const invoke = (command, args) => {
      calls.push([command, args]);
      // A second press while the first is out sends nothing more.
      assert.equal(entry.retry.disabled, true, name);
      return answer();
    };
    const read = async (shown) => showBlockerFailure(shown, after);
    const first = retryBlocker(entry, { invoke, read, retitle: () => (titled += 1) });
    await retryBlocker(entry, { invoke, read, retitle: () => (titled += 1) });
    await first;
    assert.deepEqual(calls, [['blocker_retry', { failedGeneration: generation }]], name);
    assert.equal(entry.retry.hidden, hidden, name);
    assert.equal(titled, 1, name);
    assert.equal(entry.note.textContent, note, name);
  }
  const untouched = { retry: { hidden: true, disabled: false }, note: { textContent: 'Saved' } };
  showBlockerFailure(untouched, readyStatus);
  let asked = false;
  await retryBlocker(untouched, { invoke: async () => { asked = true; }, read: async () => {}, retitle: () => {} });
  assert.equal(asked, false);
  assert.equal(untouched.note.textContent, 'Saved');
});

test('the page styles list every site of the profile asked for, with each style\'s state, and nothing of another', () => {
  const answer = {
    version: 1, profile: 'p1',
    sites: [
      { site: 'a.example', styles: [{ id: 's1', summary: 'Darker', css: '', enabled: true }, { summary: 'no id' }] },
      { site: 'b.example', styles: [{ id: 's2', summary: '', css: '', enabled: false }] },
      { site: 'c.example', styles: [] },
      { styles: [{ id: 's3' }] },
    ],
  };
  assert.deepEqual(siteStylesOf(answer, 'p1'), [
    { site: 'a.example', styles: [{ id: 's1', summary: 'Darker', enabled: true }] },
    { site: 'b.example', styles: [{ id: 's2', summary: 'Page style', enabled: false }] },
  ]);
  assert.deepEqual(siteStylesOf(answer, 'p2'), []);
  assert.deepEqual(siteStylesOf(null, 'p1'), []);
});

test('showing the log files says only a refusal', async () => {
  const cases = [[() => Promise.resolve(true), ''], [() => Promise.resolve(false), 'The log folder could not be shown'],
    [() => Promise.reject(new Error('gone')), 'The log folder could not be shown']];
  for (const [answer, said] of cases) {
    const note = { textContent: 'before' };
    const asked = [];
    await showLogs(note, (name, args) => { asked.push([name, args]); return answer(); });
    assert.deepEqual(asked, [['diagnostics_show_logs', {}]]);
    assert.equal(note.textContent, said);
  }
});

test('the zoom levels list the sites the answer holds, and a refusal says why', () => {
  const levels = [{ site: 'a.example', percent: 125 }, { site: 'b.example', percent: 90 }];
  const cases = [
    [{ kind: 'levels', levels }, [levels, '']],
    [{ kind: 'levels', levels: [...levels, { site: 'c.example', percent: 1.5 }, { percent: 100 }] }, [levels, '']],
    [{ kind: 'levels', levels: [] }, [[], '']],
    [{ kind: 'error', error: 'capacity' }, [null, 'Zoom levels are busy; try again']],
    [{ kind: 'error', error: 'invalid' }, [null, 'Zoom levels: the request was not understood']],
    [{ kind: 'error', error: 'unavailable' }, [null, 'Zoom levels are not available now']],
    [null, [null, 'Zoom levels are not available now']],
  ];
  for (const [answer, shown] of cases) assert.deepEqual(zoomLevelsOf(answer), shown, JSON.stringify(answer));
});

test('the voice settings offer the usable engines and the system\'s languages, and say what a take would use', () => {
  const status = {
    version: 1, engines: ['on_device', 'openai'], chosen: null, effective: 'on_device', language: null,
    languages: ['en-GB', 'de'], on_device: 'en-GB', microphone: 'granted',
  };
  assert.deepEqual(voiceChoices(status), {
    note: 'Dictation uses This device',
    engines: [['', 'Automatic'], ['on_device', 'This device'], ['openai', 'openai']], engine: '',
    languages: [['', 'System language'], ['en-GB', 'en-GB'], ['de', 'de']], language: '',
  });
  const chosen = voiceChoices({ ...status, engines: ['on_device'], chosen: 'groq', language: 'fr', microphone: 'denied' });
  assert.deepEqual(chosen.engines.at(-1), ['groq', 'groq (not usable now)']);
  assert.equal(chosen.engine, 'groq');
  assert.deepEqual(chosen.languages.at(-1), ['fr', 'fr']);
  assert.equal(chosen.note, 'Dictation uses This device; the microphone is refused');
  assert.equal(voiceChoices({ ...status, engines: [], effective: null, microphone: 'undetermined' }).note,
    'No speech engine can be used now; the microphone will be asked for');
  assert.equal(voiceChoices(null).note, 'Voice input is not available now');
});

test('an export says how it went, and nothing when the person closed the save dialog', () => {
  const cases = [
    ['bookmarks', 'saved', 'Your bookmarks were saved'], ['history', 'saved', 'Your history was saved'],
    ['history', 'cancelled', ''],
    ['history', 'private', 'A private window keeps no bookmarks or history'],
    ['history', 'failed', 'Your history could not be saved'], ['bookmarks', null, 'Your bookmarks could not be saved'],
  ];
  for (const [kind, outcome, said] of cases) assert.equal(exportOutcomeText(kind, outcome), said, `${kind} ${outcome}`);
});

test('About lists the running release\'s highlights under its version, and nothing when they are unknown', () => {
  assert.deepEqual(highlightItems({ version: '1.1.0', items: ['Faster tabs', '', 7, 'Split view'] }),
    ['New in version 1.1.0:', 'Faster tabs', 'Split view']);
  assert.deepEqual(highlightItems({ version: '1.1.0', items: [] }), []);
  assert.deepEqual(highlightItems(null), []);
  assert.deepEqual(highlightItems({ items: ['x'] }), []);
});

test('a typed Work site leaves the field only once the program took it', async () => {
  const { addTypedWorkSite } = await import('../src/settings.js');
  const cases = [
    ['taken', 'Example.COM', '', 'example.com', ''],
    ['refused', 'exa mple', 'invalid', 'exa mple', 'exa mple'],
    ['nothing a site', '  ', null, null, '  '],
  ];
  for (const [name, typed, failure, sent, left] of cases) {
    const field = { value: typed };
    const changes = [];
    const said = [];
    await addTypedWorkSite(field, 'always', {
      change: async (site, access) => {
        changes.push([site, access]);
        return failure;
      },
      say: (text) => said.push(text),
    });
    assert.deepEqual(changes, sent === null ? [] : [[sent, 'always']], name);
    assert.equal(field.value, left, name);
    assert.deepEqual(said, sent === null ? ['Type a site such as example.com'] : [], name);
  }
  // Typing on while the change was out keeps the newer text.
  const field = { value: 'a.example' };
  await addTypedWorkSite(field, 'never', {
    change: async () => {
      field.value = 'b.example';
      return '';
    },
    say: () => {},
  });
  assert.equal(field.value, 'b.example');
});

test('the runtime status says each thing it holds once, and nothing when all is well', async () => {
  const { runtimeStatusLines } = await import('../src/settings.js');
  const well = { restart_required: false, restart_reason: null, session_set_aside: false,
    user_content_degraded_scope_count: 0, security_advisories: [] };
  assert.deepEqual(runtimeStatusLines(well), []);
  assert.deepEqual(runtimeStatusLines(null), []);
  const cases = [
    [{ restart_required: true, restart_reason: 'profile' }, ['Relaunch Nomvel to apply the change: until then pages open as before']],
    [{ restart_required: true, restart_reason: 'runtime_update' }, ['A newer browser engine is installed: relaunch Nomvel to use it']],
    [{ session_set_aside: true }, ['The last session could not be restored: its tabs were kept in a file and Nomvel started afresh']],
    [{ user_content_degraded_scope_count: 1 }, ['One place could not take its page scripts and styles exactly']],
    [{ user_content_degraded_scope_count: 65 }, ['More than 64 places could not take their page scripts and styles exactly']],
    [{ security_advisories: [{ kind: 'update_recommended', update_target: 'operating_system' },
      { kind: 'update_recommended', update_target: 'operating_system' }, { kind: 'unknown', update_target: 'nomvel' },
      { kind: 'cleanup_overdue', update_target: 'operating_system' }] },
    ['An update of the system is recommended', 'A clean-up of the browser engine\u2019s leftover data is overdue']],
  ];
  for (const [change, lines] of cases) assert.deepEqual(runtimeStatusLines({ ...well, ...change }), lines, JSON.stringify(change));
});
