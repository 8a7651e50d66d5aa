// The Settings page over the page area, shown while the window is on its Settings surface: the profile's settings a
// person looks for, grouped as they expect (search, start-up, appearance, privacy and content blocking, site
// permissions, keyboard shortcuts, extensions; then About: the version, the update check and the diagnostic
// report). Each control shows the stored value once read and stores a change at once; a change the program refused
// is named beside its control, which shows the stored value again.
import { confirmingButton } from './confirm.js';
import { button, element, surfacePage } from './dom.js';
import { mountExtensions } from './extensions.js';
import { mountImport } from './import.js';
import { mountSearchShortcuts } from './search_shortcuts.js';
import { mountShortcuts } from './shortcuts.js';
import { answerFailure, failureText } from './text.js';

// `unset` is the option the program follows while nothing is stored, shown until the person picks one.
const choice = (key, label, options, unset) => ({ key, label, kind: 'choice', options, unset });
const toggle = (key, label, unset) => ({ key, label, kind: 'toggle', unset });
const text = (key, label, placeholder) => ({ key, label, kind: 'text', placeholder });
// A list of one entry per line, typed one per line.
const lines = (key, label, placeholder) => ({ key, label, kind: 'lines', placeholder });
const urls = (key, label, placeholder) => ({ key, label, kind: 'urls', placeholder });
// The kinds whose text the person types: a refused one stays in its control to be corrected.
const TYPED_KINDS = new Set(['text', 'lines', 'urls']);

// What clearing Work's website data came to: the native side answers true only once Work's store is empty.
export function clearedWorkDataText(cleared) {
  return cleared === true ? 'Work\u2019s website data is cleared; your own browsing data is untouched'
    : 'Work\u2019s website data could not be cleared';
}

// The groups and their settings, by the keys the program stores.
export const SETTING_GROUPS = [
  ['Search', [
    choice('search.engine', 'Search engine', [['google', 'Google'], ['duckduckgo', 'DuckDuckGo'], ['bing', 'Bing'],
      ['brave', 'Brave'], ['custom', 'Custom']], 'duckduckgo'),
    text('search.custom-url', 'Custom search address', 'https://example.com/search?q={searchTerms}'),
    toggle('search.suggestions', 'Show search suggestions while typing an address'),
    toggle('search.history', 'Keep what is searched in the history', true),
  ]],
  ['On start-up', [
    choice('tabs.startup', 'When Nomvel starts', [['continue', 'Continue where you left off'],
      ['new-tab', 'Open a new tab'], ['pages', 'Open the start-up pages']], 'new-tab'),
    text('tabs.home', 'Home page', 'https://example.com/'),
    urls('tabs.startup-pages', 'Start-up pages, one address per line', 'https://example.com/'),
    { key: 'system.login-item', label: 'Open Nomvel when you sign in', kind: 'login' },
    { key: 'system.default-browser', label: 'Default browser', kind: 'default-browser' },
  ]],
  // Each unset choice shows what the program does while nothing is stored.
  ['Tabs', [
    choice('tabs.new-position', 'Where a new tab goes', [['end', 'At the end of the list'],
      ['after-current', 'After the tab in front']], 'end'),
    choice('tabs.after-close', 'When the tab in front is closed, show', [['next', 'The next tab'],
      ['previous', 'The tab before it'], ['recent', 'The tab used last']], 'next'),
    toggle('tabs.switch-to-open', 'Switch to a tab already open on an address instead of opening it again', true),
    toggle('tabs.automatic-pip', 'Keep a playing video in its own window when its tab is left', true),
    choice('tabs.archive', 'Close tabs of Today left unused for', [['never', 'Never'], ['12h', '12 hours'],
      ['1d', 'A day'], ['7d', 'A week']], 'never'),
  ]],
  ['Appearance', [
    choice('appearance', 'Colours', [['system', 'As the system'], ['light', 'Light'], ['dark', 'Dark']], 'system'),
    choice('ui.font-size', 'Text size', [['13', 'Small'], ['14', 'Default'], ['15', 'Large']], '14'),
    choice('ui.density', 'Density', [['comfortable', 'Comfortable'], ['compact', 'Compact']], 'comfortable'),
    toggle('ui.window-controls-pinned', 'Always show the window\u2019s controls'),
    choice('zoom.default', 'Page zoom', ['50', '67', '75', '80', '90', '100', '110', '125', '150', '175', '200']
      .map((level) => [level, `${level}%`]), '100'),
  ]],
  ['Privacy and content blocking', [
    { key: 'blocker', label: 'Block ads and trackers', kind: 'blocker' },
    toggle('network.site-icons', 'Fetch the icons of sites'),
    toggle('network.blocker-updates', 'Download updates of the content blocker\u2019s filter lists'),
    toggle('ui.newtab-trackers', 'Show on the new-tab page how many trackers were blocked', true),
  ]],
  // The proxy's address is used only with a proxy of its own; as the system, the desktop's proxy settings apply.
  ['Network', [
    choice('network.proxy', 'Proxy', [['system', 'As the system'], ['http', 'HTTP proxy'], ['socks5', 'SOCKS5 proxy']],
      'system'),
    text('network.proxy-address', 'Proxy address', 'proxy.example:8080'),
  ]],
  // A feature is off only once it is stored "false".
  ['Notes and tasks', [
    toggle('notes.enabled', 'Keep notes', true),
    toggle('tasks.enabled', 'Keep a task list', true),
    toggle('ui.newtab-tasks', 'Show today\u2019s tasks on the new-tab page', true),
  ]],
  ['Time and focus', [
    toggle('time.enabled', 'Track time and run focus rounds', true),
    toggle('time.track', 'Count the time spent on each site', true),
    choice('time.retention', 'Keep tracked time for', [['30', '30 days'], ['90', '90 days'], ['365', 'A year']], '90'),
    text('focus.minutes', 'Minutes of a focus round (5 to 180)', '25'),
    toggle('focus.breaks', 'Take breaks between focus rounds', true),
    choice('focus.goal', 'Daily focus goal', [['30', '30 minutes'], ['60', '1 hour'], ['120', '2 hours'],
      ['180', '3 hours'], ['240', '4 hours'], ['360', '6 hours']], '120'),
    lines('focus.blocked', 'Sites shut during a focus round, one per line', 'example.com'),
    toggle('ui.newtab-focus', 'Show a running focus round on the new-tab page', true),
  ]],
  ['Performance', [
    // Saving memory also keeps no page ready ahead of the next tab.
    choice('performance.memory', 'Memory', [['balanced', 'Balanced'], ['keep-ready', 'Keep tabs ready'],
      ['save-memory', 'Save memory']], 'balanced'),
    toggle('performance.sleep', 'Put tabs left in the background to sleep', true),
    choice('performance.after', 'A tab sleeps once left for', [['5', '5 minutes'], ['15', '15 minutes'],
      ['30', '30 minutes'], ['60', 'An hour']], '30'),
  ]],
];

// Why the blocker's last lists did not take, in the person's words, with the generation a retry names when the
// status offers one; null while nothing failed.
const BLOCKER_FAILURE_WORDS = {
  site_preferences_unavailable: 'the site settings could not be read',
  compile_source_unavailable: 'a filter list could not be read',
  compile_invalid_source: 'a filter list is not valid',
  compile_resource_limit: 'the filter lists are too large',
  native_superseded: 'newer lists came first',
};
const GENERATION = /^[0-9a-f]{16}$/;
export function blockerFailure(status) {
  if (!status || typeof status !== 'object' || status.phase !== 'failed' || typeof status.failure !== 'string') {
    return null;
  }
  const why = BLOCKER_FAILURE_WORDS[status.failure] ?? 'the blocker could not apply them';
  const generation = status.retryable === true && GENERATION.test(status.desired_generation ?? '')
    ? status.desired_generation
    : null;
  return {
    generation,
    text: `Filter lists not applied: ${why}`,
    title: `failed: ${status.failure}${generation ? ', may retry' : ''}`,
  };
}

// The blocker's row shows the failure the status names and offers its retry; any other status takes the offer back.
export function showBlockerFailure(entry, status) {
  const failed = blockerFailure(status);
  entry.failed = failed;
  entry.retry.hidden = !failed?.generation;
  entry.retry.disabled = false;
  if (failed) entry.note.textContent = failed.text;
}

// The retry names the generation the shown status offered it for; the status is read again whatever the answer, and
// a refusal is said over what that read shows.
export function retryBlocker(entry, { invoke, read, retitle }) {
  const generation = entry.failed?.generation;
  if (!generation || entry.retry.disabled) return Promise.resolve();
  entry.retry.disabled = true;
  entry.note.textContent = 'trying again\u2026';
  return invoke('blocker_retry', { failedGeneration: generation })
    .then(answerFailure, (error) => failureText(error))
    .then((failure) => read(entry).then(() => {
      if (failure) entry.note.textContent = `Not retried: ${failure}`;
      else if (!entry.failed) entry.note.textContent = 'Applying the lists again';
      retitle();
    }));
}

// What the default-browser row says of the status the program read (null: it could not be read).
export function defaultBrowserText(status) {
  if (!status || !status.can_request) return 'not available now';
  return status.is_default ? 'Nomvel is your default browser' : 'Nomvel is not your default browser';
}

// What the About section says of an update status the program answered (null: the check was refused).
export function updateStatusText(status) {
  switch (status?.state) {
    case 'idle': return 'Not checked yet';
    case 'checking': return 'Checking for updates\u2026';
    case 'upToDate': return 'Nomvel is up to date';
    case 'downloading': return 'Downloading an update\u2026';
    case 'ready': return status.retry_reason === 'workNotSaved'
      ? `Version ${status.version} is ready: save your work, then restart to update`
      : `Version ${status.version} is ready: restart to update`;
    case 'manualInstall': return `Version ${status.version} is available to install by hand`;
    case 'installing': return 'Installing the update\u2026';
    case 'failed': return 'The last check did not finish';
    case 'unavailable': return 'Updates are not available in this build';
    default: return 'Updates are not available now';
  }
}

// The stored text of a setting as its control shows it, and back.
export function shownValue(setting, stored) {
  if (setting.kind === 'toggle') return stored === null || stored === undefined ? setting.unset === true : stored === 'true';
  if (stored === null || stored === undefined) return setting.unset ?? '';
  return String(stored);
}
// A list is stored one site per line as the program keeps it: each line trimmed and reduced to its site, blank and
// repeated lines left out, no line break after the last.
export function storedValue(setting, shown) {
  if (setting.kind === 'toggle') return shown ? 'true' : 'false';
  if (setting.kind === 'lines') {
    const sites = String(shown ?? '').split('\n').map(siteKey).filter(Boolean);
    return [...new Set(sites)].join('\n');
  }
  // An address list keeps each address as typed, trimmed; the program decides which it takes.
  if (setting.kind === 'urls') {
    const addresses = String(shown ?? '').split('\n').map((line) => line.trim()).filter(Boolean);
    return [...new Set(addresses)].join('\n');
  }
  return String(shown ?? '').trim();
}

// The standing answers a site can have for Work, as Settings offers them; "always" is never offered for a sensitive
// site, which the program refuses anyway.
export const SITE_ACCESS_WORDS = [['always', 'Always'], ['ask', 'Ask once per run'], ['never', 'Never']];
export function siteAccessOptions(row) {
  return SITE_ACCESS_WORDS.filter(([value]) => !(row?.sensitive && value === 'always'));
}
// A site as the person typed it, as the program stores it: a plain lower-case host without "www.".
// Every site's styles of the profile asked for, as Settings lists them: sites in the order the answer gives (name
// order), styles without an id left out; none for another profile's answer.
export function siteStylesOf(answer, profile) {
  if (!answer || answer.profile !== profile || !Array.isArray(answer.sites)) return [];
  return answer.sites
    .filter((entry) => typeof entry?.site === 'string' && Array.isArray(entry.styles))
    .map((entry) => ({
      site: entry.site,
      styles: entry.styles.filter((style) => typeof style?.id === 'string' && style.id)
        .map((style) => ({ id: style.id, summary: String(style.summary || 'Page style'), enabled: style.enabled === true })),
    }))
    .filter((entry) => entry.styles.length);
}

// The highlights of the release the program runs, as About lists them under their version; none when unknown.
export function highlightItems(answer) {
  const items = Array.isArray(answer?.items) ? answer.items.filter((item) => typeof item === 'string' && item) : [];
  if (!items.length || typeof answer.version !== 'string') return [];
  return [`New in version ${answer.version}:`, ...items];
}

// What an export's outcome says beside its buttons; nothing when the person closed the save dialog.
export function exportOutcomeText(kind, outcome) {
  switch (outcome) {
    case 'saved': return `Your ${kind} ${kind === 'history' ? 'was' : 'were'} saved`;
    case 'cancelled': return '';
    case 'private': return 'A private window keeps no bookmarks or history';
    default: return `Your ${kind} could not be saved`;
  }
}

// What the voice settings show for a status: the engines to choose from (automatic first), the languages (the
// system's first), the choices made, and a line on what a take would use now. A chosen language the system does not
// list is offered too, so that the choice shows.
const VOICE_ENGINES = Object.freeze({ on_device: 'This device' });
const VOICE_MICROPHONE = Object.freeze({
  granted: '', undetermined: '; the microphone will be asked for', denied: '; the microphone is refused',
});
export function voiceChoices(status) {
  if (!status) {
    return { note: 'Voice input is not available now', engines: [['', 'Automatic']], engine: '', languages: [['', 'System language']], language: '' };
  }
  const engineName = (engine) => VOICE_ENGINES[engine] ?? engine;
  const engines = [['', 'Automatic'], ...(status.engines ?? []).map((engine) => [engine, engineName(engine)])];
  if (status.chosen && !status.engines?.includes(status.chosen)) engines.push([status.chosen, `${engineName(status.chosen)} (not usable now)`]);
  const listed = [...new Set([...(status.languages ?? []), ...(status.language ? [status.language] : [])])];
  const languages = [['', 'System language'], ...listed.map((language) => [language, language])];
  const uses = status.effective ? `Dictation uses ${engineName(status.effective)}` : 'No speech engine can be used now';
  return {
    note: `${uses}${VOICE_MICROPHONE[status.microphone] ?? ''}`,
    engines, engine: status.chosen ?? '', languages, language: status.language ?? '',
  };
}

// The zoom levels an answer holds, in its order, or none with why: [levels, failure].
const ZOOM_ERRORS = Object.freeze({
  invalid: 'Zoom levels: the request was not understood', capacity: 'Zoom levels are busy; try again',
});
export function zoomErrorText(error) { return ZOOM_ERRORS[error] ?? 'Zoom levels are not available now'; }
export function zoomLevelsOf(answer) {
  if (answer?.kind === 'levels' && Array.isArray(answer.levels)) {
    return [answer.levels.filter((level) => typeof level?.site === 'string' && Number.isInteger(level.percent)), ''];
  }
  return [null, zoomErrorText(answer?.kind === 'error' ? answer.error : 'unavailable')];
}

// Asks for the log folder to be shown; only a refusal is said, beside the report's button.
export function showLogs(note, invoke) {
  note.textContent = '';
  return invoke('diagnostics_show_logs', {}).then(
    (opened) => {
      if (opened !== true) note.textContent = 'The log folder could not be shown';
    },
    () => {
      note.textContent = 'The log folder could not be shown';
    },
  );
}

export function siteKey(typed) {
  let text = String(typed ?? '').trim().toLowerCase();
  try {
    if (text.includes('/')) text = new URL(text.includes('://') ? text : `https://${text}`).hostname;
  } catch {
    return '';
  }
  return text.replace(/^(www\.)+/, '').replace(/\.+$/, '');
}

// A typed site leaves the field only once the program took it: a refused one stays there to be corrected.
// `change(site, access)` answers the failure ('' when none); `say(text)` tells the person.
export function addTypedWorkSite(field, access, { change, say }) {
  const typed = field.value;
  const site = siteKey(typed);
  if (!site) {
    say('Type a site such as example.com');
    return Promise.resolve('no site');
  }
  return change(site, access).then((failure) => {
    if (!failure && field.value === typed) field.value = '';
    return failure;
  });
}

// What the program's runtime status tells the person, a line each: a restart it waits for, a session it could not
// restore, page scripts and styles it could not apply exactly, and its security advisories. None when all is well.
const ADVISORY_WORDS = {
  review_overdue: { nomvel: 'A review of the browser engine is overdue: update Nomvel' },
  update_recommended: {
    nomvel: 'An update of Nomvel is recommended',
    operating_system: 'An update of the system is recommended',
    browser_runtime: 'An update of the browser engine is recommended',
  },
  unreviewed_runtime: { nomvel: 'The browser engine in use has not been reviewed: update Nomvel' },
  cleanup_overdue: { operating_system: 'A clean-up of the browser engine\u2019s leftover data is overdue' },
};
export function runtimeStatusLines(status) {
  if (!status || typeof status !== 'object') return [];
  const lines = [];
  if (status.restart_required === true) {
    lines.push(status.restart_reason === 'runtime_update'
      ? 'A newer browser engine is installed: relaunch Nomvel to use it'
      : 'Relaunch Nomvel to apply the change: until then pages open as before');
  }
  if (status.session_set_aside === true) {
    lines.push('The last session could not be restored: its tabs were kept in a file and Nomvel started afresh');
  }
  const degraded = Number(status.user_content_degraded_scope_count);
  if (Number.isInteger(degraded) && degraded > 0) {
    const count = degraded > 64 ? 'More than 64 places' : degraded === 1 ? 'One place' : `${degraded} places`;
    lines.push(`${count} could not take ${degraded === 1 ? 'its' : 'their'} page scripts and styles exactly`);
  }
  for (const advisory of Array.isArray(status.security_advisories) ? status.security_advisories : []) {
    const words = ADVISORY_WORDS[advisory?.kind]?.[advisory?.update_target];
    if (words && !lines.includes(words)) lines.push(words);
  }
  return lines;
}

// `invoke(name, args)` calls the native side; `close()` leaves the page; `retitle()` names it in the window's title;
// `profile()` is the identifier of the profile in front, for the lists Work keeps per profile.
// `changed(key, value)` hears each setting this page stored.
export function mountSettings(shell, { invoke, close, retitle, profile = () => '', changed = () => {},
  relaunch = () => Promise.resolve('') }) {
  const { page } = surfacePage('settings-page', 'data-nomvel-settings', 'Settings', close);
  const body = element('div', 'settings-body');
  page.append(body);
  shell.append(page);
  // The runtime's status heads the page while it has something to say; a restart it waits for can be made here.
  const runtime = element('div', 'settings-runtime');
  runtime.setAttribute('role', 'status');
  runtime.dataset.nomvelRuntimeStatus = '';
  runtime.hidden = true;
  const runtimeLines = element('ul', '');
  const runtimeRelaunch = button('Relaunch Nomvel', 'Relaunch Nomvel');
  const runtimeNote = element('span', 'settings-note');
  runtimeRelaunch.addEventListener('click', () =>
    relaunch().then((failure) => (runtimeNote.textContent = failure ?? '')));
  runtime.append(runtimeLines, runtimeRelaunch, runtimeNote);
  body.append(runtime);

  const rows = [];  // { setting, control, note }
  const groups = new Map();
  for (const [title, settings] of SETTING_GROUPS) {
    const group = element('fieldset', 'settings-group');
    group.append(element('legend', '', title));
    groups.set(title, group);
    for (const setting of settings) {
      const row = element('div', 'settings-row');
      row.dataset.nomvelSetting = setting.key;
      const label = element('label', '', setting.label);
      let control;
      if (setting.kind === 'default-browser') {
        control = button('Make default', 'Make Nomvel the default browser');
      } else if (setting.kind === 'choice') {
        control = document.createElement('select');
        for (const [value, name] of setting.options) control.append(new Option(name, value));
      } else if (setting.kind === 'lines' || setting.kind === 'urls') {
        control = document.createElement('textarea');
        control.rows = 4;
        control.placeholder = setting.placeholder;
      } else {
        control = document.createElement('input');
        control.type = setting.kind === 'text' ? 'text' : 'checkbox';
        if (setting.placeholder) control.placeholder = setting.placeholder;
      }
      control.id = `setting-${setting.key.replaceAll('.', '-')}`;
      label.htmlFor = control.id;
      control.disabled = true;
      const note = element('span', 'settings-note');
      note.setAttribute('role', 'status');
      row.append(label, control, note);
      group.append(row);
      const entry = { setting, control, note, stored: null };
      // The blocker's lists are refreshed on request only while the native side offers it.
      if (setting.kind === 'blocker') {
        entry.refresh = button('Refresh lists', 'Refresh the content blocker\u2019s filter lists');
        entry.refresh.disabled = true;
        entry.refresh.addEventListener('click', () => refreshLists(entry));
        row.insertBefore(entry.refresh, note);
        // A blocker whose lists failed to apply is offered another try while the native side allows one.
        entry.retry = button('Retry', 'Apply the content blocker\u2019s filter lists again');
        entry.retry.hidden = true;
        entry.retry.addEventListener('click', () => retryBlocker(entry, { invoke, read, retitle }));
        row.insertBefore(entry.retry, note);
        entry.failed = null;
      }
      rows.push(entry);
      const commit = () => store(entry);
      if (setting.kind === 'text') {
        control.addEventListener('keydown', (event) => {
          if (event.key === 'Enter') commit();
          if (event.key === 'Escape') show(entry);
        });
        control.addEventListener('change', commit);
      } else if (setting.kind === 'default-browser') {
        control.addEventListener('click', commit);
      } else {
        control.addEventListener('change', commit);
      }
    }
    body.append(group);
  }
  const searchShortcuts = mountSearchShortcuts(groups.get('Search'), { invoke, retitle: () => retitle() });
  // A group of its own holding one list, marked with `mark`.
  const listGroup = (title, mark) => {
    const group = element('fieldset', 'settings-group');
    group.append(element('legend', '', title));
    const list = element('ul', 'settings-permissions');
    list.setAttribute(mark, '');
    group.append(list);
    body.append(group);
    return list;
  };
  const permissionList = listGroup('Site permissions', 'data-nomvel-site-permissions');
  // The styles the page assistant made for sites, every site of the profile in front: each switched on or off, or
  // removed, which makes room on a site that holds as many as it can.
  const styleList = listGroup('Page styles', 'data-nomvel-page-styles');
  // The sites the person zoomed, each shown at the default zoom again on request, or all at once.
  const zoomList = listGroup('Zoom levels', 'data-nomvel-zoom-levels');
  const forgetZooms = button('Reset all zoom levels', 'Show every site at the default zoom again');
  forgetZooms.hidden = true;
  forgetZooms.addEventListener('click', () => zoomCall({ kind: 'forget_all' }));
  zoomList.after(forgetZooms);
  const workSites = element('fieldset', 'settings-group');
  workSites.append(element('legend', '', 'Work on sites'));
  workSites.append(element('p', 'settings-note',
    'Whether Work may use your own signed-in session on a site. Sites without an answer are asked about once per run.'));
  const workSiteList = element('ul', 'settings-permissions');
  workSiteList.setAttribute('data-nomvel-work-sites', '');
  const addRow = element('div', 'settings-row');
  const addSite = document.createElement('input');
  addSite.type = 'text';
  addSite.placeholder = 'example.com';
  addSite.setAttribute('aria-label', 'Site');
  const addAccess = document.createElement('select');
  addAccess.setAttribute('aria-label', 'Answer for the site');
  for (const [value, name] of SITE_ACCESS_WORDS) addAccess.append(new Option(name, value));
  const addButton = button('Add', 'Add the site\u2019s answer');
  const workSitesNote = element('span', 'settings-note');
  workSitesNote.setAttribute('role', 'status');
  addRow.append(addSite, addAccess, addButton, workSitesNote);
  const shotList = element('ul', 'settings-permissions');
  shotList.setAttribute('data-nomvel-screenshot-sites', '');
  // Work's own pages keep cookies and storage apart from the person's: a check solved there carries to later runs
  // until this clears it. The person's own browsing data stays.
  const clearRow = element('div', 'settings-row');
  const clearNote = element('span', 'settings-note');
  clearNote.setAttribute('role', 'status');
  const clearWorkData = confirmingButton('Clear Work\u2019s website data', 'Press again to clear Work\u2019s website data', () => {
    const from = profile();
    clearNote.textContent = '';
    if (!from) {
      clearNote.textContent = clearedWorkDataText(false);
      return;
    }
    invoke('work_clear_website_data', { expectedProfile: from }).then(
      (cleared) => (profile() === from ? (clearNote.textContent = clearedWorkDataText(cleared)) : undefined),
      () => (clearNote.textContent = clearedWorkDataText(false)),
    );
  });
  clearWorkData.setAttribute('data-nomvel-work-clear-website-data', '');
  clearRow.append(clearWorkData, clearNote);
  workSites.append(workSiteList, addRow, element('p', 'settings-note',
    'Sites whose pages Work may show to a model as pictures:'), shotList, clearRow);
  body.append(workSites);
  const shortcuts = mountShortcuts(body, { invoke });
  const extensions = mountExtensions(body, { invoke, shown: () => !page.hidden });
  // The person's bookmarks or history, written to a file they choose.
  const exportRow = element('div', 'settings-row');
  exportRow.setAttribute('data-nomvel-export', '');
  const exportNote = element('span', 'settings-note');
  exportNote.setAttribute('role', 'status');
  for (const [kind, words] of [['bookmarks', 'Export bookmarks\u2026'], ['history', 'Export history\u2026']]) {
    const start = button(words, `Save your ${kind} to a file`);
    start.addEventListener('click', () => {
      start.disabled = true;
      exportNote.textContent = '';
      invoke('export_browser_data', { kind }).then((outcome) => outcome, () => 'failed').then((outcome) => {
        start.disabled = false;
        exportNote.textContent = exportOutcomeText(kind, outcome);
      });
    });
    exportRow.append(start);
  }
  exportRow.append(exportNote);
  const exports = element('fieldset', 'settings-group');
  exports.append(element('legend', '', 'Your data'), exportRow);
  body.append(exports);
  const importer = mountImport(body, { invoke, retitle: () => retitle() });
  // Dictation: the speech engine a take uses and the language it hears, with what the program finds usable now.
  const voice = element('fieldset', 'settings-group');
  voice.setAttribute('data-nomvel-voice-settings', '');
  voice.append(element('legend', '', 'Voice input'));
  const voiceNote = element('p', 'settings-note');
  voiceNote.setAttribute('role', 'status');
  const voiceEngine = document.createElement('select');
  voiceEngine.setAttribute('aria-label', 'Speech engine');
  const voiceLanguage = document.createElement('select');
  voiceLanguage.setAttribute('aria-label', 'Dictation language');
  voice.append(voiceNote, voiceEngine, voiceLanguage);
  body.append(voice);
  let voiceShown = null;
  function drawVoice(status) {
    voiceShown = status ?? null;
    const shown = voiceChoices(status);
    voiceNote.textContent = shown.note;
    for (const [control, options, value] of [[voiceEngine, shown.engines, shown.engine], [voiceLanguage, shown.languages, shown.language]]) {
      control.replaceChildren(...options.map(([option, words]) => new Option(words, option)));
      control.value = value;
      control.disabled = !status;
    }
    retitle();
  }
  const voiceCall = (name, args) => invoke(name, args).then(drawVoice, () => drawVoice(null));
  voiceEngine.addEventListener('change', () => voiceCall('voice_choose_engine', { engine: voiceEngine.value || null }));
  voiceLanguage.addEventListener('change', () =>
    voiceCall('voice_choose_language', { language: voiceLanguage.value || null }));
  const readVoice = () => voiceCall('voice_status', {});
  const about = element('fieldset', 'settings-group');
  about.setAttribute('data-nomvel-about', '');
  about.append(element('legend', '', 'About Nomvel'));
  const version = element('p', 'settings-note');
  const updateRow = element('div', 'settings-row');
  const updateNote = element('span', 'settings-note');
  updateNote.setAttribute('role', 'status');
  const checkButton = button('Check for updates', 'Check for a newer release of Nomvel');
  // A downloaded update is installed by restarting the program; the restart asks first when work is open.
  const restartButton = button('Restart to update', 'Restart Nomvel to install the update');
  restartButton.hidden = true;
  restartButton.addEventListener('click', () => {
    restartButton.disabled = true;
    invoke('update_relaunch', {}).then((started) => started, () => false).then((started) => {
      restartButton.disabled = false;
      if (started !== true) updateNote.textContent = 'Nomvel cannot restart now';
    });
  });
  updateRow.append(updateNote, checkButton, restartButton);
  // What the release the program runs brought, when it is known.
  const highlights = element('ul', 'settings-highlights');
  highlights.setAttribute('data-nomvel-update-highlights', '');
  highlights.setAttribute('aria-label', 'What is new');
  const reportRow = element('div', 'settings-row');
  const reportButton = button('Create diagnostic report', 'Create a diagnostic report to copy into a support request');
  const reportNote = element('span', 'settings-note');
  reportNote.setAttribute('role', 'status');
  const reportText = document.createElement('textarea');
  reportText.readOnly = true;
  reportText.hidden = true;
  reportText.rows = 12;
  reportText.setAttribute('aria-label', 'Diagnostic report');
  reportText.setAttribute('data-nomvel-diagnostic-report', '');
  // The log files themselves, in the desktop's file manager.
  const logsButton = button('Show log files', 'Show the folder of Nomvel\u2019s log files');
  logsButton.addEventListener('click', () => showLogs(reportNote, invoke));
  reportRow.append(reportButton, logsButton, reportNote);
  about.append(version, highlights, updateRow, reportRow, reportText);
  body.append(about);
  const showUpdate = (status) => {
    updateNote.textContent = updateStatusText(status);
    checkButton.disabled = status?.state === 'unavailable' || status?.state === 'installing';
    restartButton.hidden = status?.state !== 'ready';
  };
  function readAbout() {
    const info = invoke('about_info', {}).then(
      (record) => {
        version.textContent = record?.version ? `Version ${record.version} on ${record.os ?? 'this system'}` : '';
      },
      () => {
        version.textContent = '';
      },
    );
    const news = invoke('update_highlights', {}).then(
      (answer) => highlights.replaceChildren(...highlightItems(answer).map((item) => element('li', '', item))),
      () => highlights.replaceChildren(),
    );
    return Promise.all([info, news, invoke('update_status', {}).then(showUpdate, () => showUpdate(null))]);
  }
  checkButton.addEventListener('click', () => {
    checkButton.disabled = true;
    updateNote.textContent = updateStatusText({ state: 'checking' });
    return invoke('update_check', { automatic: false }).then(showUpdate, () => showUpdate(null));
  });
  reportButton.addEventListener('click', () => {
    reportButton.disabled = true;
    reportNote.textContent = 'creating\u2026';
    return invoke('diagnostics_report', {}).then(
      (text) => {
        reportButton.disabled = false;
        if (typeof text !== 'string') {
          reportNote.textContent = 'The report could not be created now';
          return undefined;
        }
        reportText.value = text;
        reportText.hidden = false;
        reportText.select();
        // Copying may be refused (no clipboard access): the text stays shown and selected to copy by hand.
        const copied = navigator.clipboard?.writeText ? navigator.clipboard.writeText(text) : Promise.reject();
        return copied.then(
          () => {
            reportNote.textContent = 'Copied';
          },
          () => {
            reportNote.textContent = 'Select the text to copy it';
          },
        );
      },
      (error) => {
        reportButton.disabled = false;
        reportNote.textContent = `Not created: ${failureText(error)}`;
      },
    );
  });

  const shownText = (entry) => (entry.setting.kind === 'toggle' ? entry.control.checked : entry.control.value);
  function show(entry) {
    const value = shownValue(entry.setting, entry.stored);
    if (entry.setting.kind === 'toggle' || entry.setting.kind === 'blocker') entry.control.checked = Boolean(value);
    else entry.control.value = value;
  }
  // The system's own state, read fresh each time: what the session's files hold, not what was asked.
  function showLogin(entry, status) {
    entry.stored = status?.enabled ? 'true' : 'false';
    entry.control.disabled = !status?.supported;
    entry.control.checked = entry.stored === 'true';
  }
  function showDefault(entry, status) {
    entry.stored = status?.is_default ? 'true' : 'false';
    entry.control.disabled = !status?.can_request || Boolean(status?.is_default);
    entry.note.textContent = defaultBrowserText(status);
  }
  function read(entry) {
    if (entry.setting.kind === 'login') {
      return invoke('login_item_status', {}).then(
        (status) => showLogin(entry, status),
        () => {
          entry.note.textContent = 'not available now';
        },
      );
    }
    if (entry.setting.kind === 'default-browser') {
      return invoke('default_browser_status', {}).then(
        (status) => showDefault(entry, status),
        () => showDefault(entry, null),
      );
    }
    if (entry.setting.kind === 'blocker') {
      return invoke('blocker_status', {}).then(
        (status) => {
          const enabled = status?.desired_enabled ?? status?.applied_enabled;
          entry.stored = typeof enabled === 'boolean' ? String(enabled) : null;
          entry.control.disabled = entry.stored === null;
          entry.control.checked = entry.stored === 'true';
          entry.refresh.disabled = status?.can_refresh_sources !== true;
          showBlockerFailure(entry, status);
        },
        () => {
          entry.note.textContent = 'not available now';
          entry.refresh.disabled = true;
          showBlockerFailure(entry, null);
        },
      );
    }
    return invoke('setting_get', { key: entry.setting.key }).then(
      (stored) => {
        entry.stored = stored;
        entry.control.disabled = false;
        show(entry);
      },
      (error) => {
        entry.note.textContent = failureText(error);
      },
    );
  }
  function store(entry) {
    if (entry.setting.kind === 'login') {
      const asked = entry.control.checked;
      entry.note.textContent = 'saving\u2026';
      return invoke('login_item_set', { enabled: asked }).then(
        (status) => {
          showLogin(entry, status);
          entry.note.textContent = Boolean(status?.enabled) === asked ? 'Saved' : 'Not changed';
          retitle();
        },
        (error) => {
          entry.note.textContent = `Not saved: ${failureText(error)}`;
          return read(entry);
        },
      );
    }
    if (entry.setting.kind === 'default-browser') {
      entry.control.disabled = true;
      entry.note.textContent = 'asking\u2026';
      return invoke('default_browser_request', {}).then(
        (status) => {
          showDefault(entry, status);
          retitle();
        },
        () => read(entry),
      );
    }
    const shown = entry.setting.kind === 'blocker' ? entry.control.checked : shownText(entry);
    const value = storedValue(entry.setting.kind === 'blocker' ? { kind: 'toggle' } : entry.setting, shown);
    entry.note.textContent = 'saving\u2026';
    const asked = entry.setting.kind === 'blocker'
      ? invoke('blocker_set_enabled', { enabled: value === 'true' })
      : invoke('setting_set', { key: entry.setting.key, value });
    return asked.then(
      (answer) => {
        const typed = TYPED_KINDS.has(entry.setting.kind);
        // The program answers a value its rule refuses as it answers any refusal; typed, it is most likely the value.
        const failure = typed && answer?.accepted === false ? 'the value is not one this setting takes'
          : answerFailure(answer);
        entry.note.textContent = failure ? `Not saved: ${failure}` : 'Saved';
        entry.note.title = entry.note.textContent;
        if (failure) return typed ? undefined : read(entry);
        entry.stored = value;
        if (entry.setting.kind === 'lines' || entry.setting.kind === 'urls') show(entry);
        changed(entry.setting.key, value);
        retitle();
        return undefined;
      },
      (error) => {
        entry.note.textContent = `Not saved: ${failureText(error)}`;
        return TYPED_KINDS.has(entry.setting.kind) ? undefined : read(entry);
      },
    );
  }
  function refreshLists(entry) {
    entry.refresh.disabled = true;
    entry.note.textContent = 'asking\u2026';
    return invoke('blocker_refresh_sources', {}).then(
      (answer) => {
        const failure = answerFailure(answer);
        entry.note.textContent = failure ? `Not refreshed: ${failure}` : 'Refreshing the lists';
        return read(entry);
      },
      (error) => {
        entry.note.textContent = `Not refreshed: ${failureText(error)}`;
        return read(entry);
      },
    );
  }
  const permissionWords = {
    geolocation: 'Location', camera: 'Camera', microphone: 'Microphone', notifications: 'Notifications',
  };
  const refusedForget = (forget, why) => forget.replaceWith(element('span', 'settings-note', `Not forgotten: ${why}`));
  function readPermissions() {
    return invoke('site_permissions', { origin: null }).then(
      (view) => {
        const sites = Array.isArray(view?.sites) ? view.sites : Array.isArray(view?.entries) ? view.entries : [];
        permissionList.replaceChildren(
          ...sites.flatMap((site) => (Array.isArray(site.permissions) ? site.permissions : [site]).map((entry) => {
            const row = element('li');
            const origin = site.origin ?? entry.origin ?? '';
            const kind = entry.kind ?? '';
            row.append(element('span', '', `${origin}: ${permissionWords[kind] ?? kind} ${entry.decision ?? ''}`));
            const forget = button('Forget', `Forget ${permissionWords[kind] ?? kind} for ${origin}`);
            forget.addEventListener('click', () =>
              invoke('site_permission_set', { origin, kind, decision: null, scheme: entry.scheme ?? null }).then(
                (answer) => (answerFailure(answer) ? refusedForget(forget, answerFailure(answer)) : readPermissions()),
                (error) => refusedForget(forget, failureText(error)),
              ));
            row.append(forget);
            return row;
          })),
        );
        if (!permissionList.children.length) {
          permissionList.append(element('li', 'settings-note', 'No site has a saved permission'));
        }
      },
      () => permissionList.replaceChildren(element('li', 'settings-note', 'Site permissions are not available now')),
    );
  }
  // Both Work lists answer the whole list after a change; an answer for a profile no longer in front is dropped.
  // Each answers the failure it drew ('' when none), so a caller can tell whether the change was taken.
  function workList(name, args, draw) {
    const from = profile();
    const drawn = (sites, failure) => {
      draw(sites, failure);
      return failure;
    };
    if (!from) return Promise.resolve(drawn(null, 'no profile is open'));
    return invoke(name, { expectedProfile: from, ...args }).then(
      (view) => {
        if (profile() !== from) return 'another profile is open';
        return drawn(Array.isArray(view?.sites) ? view.sites : [], view?.error ? failureText(view.error) : '');
      },
      (error) => drawn(null, failureText(error)),
    );
  }
  function drawWorkSites(sites, failure) {
    workSitesNote.textContent = failure ? `Not changed: ${failure}` : '';
    if (!sites) return;
    if (failure && !sites.length) return;
    workSiteList.replaceChildren(...sites.map((site) => {
      const row = element('li');
      row.dataset.nomvelWorkSite = site.site;
      const name = site.name && site.name !== site.site ? `${site.name} (${site.site})` : site.site;
      row.append(element('span', '', site.sensitive ? `${name} \u2014 sensitive` : name));
      const access = document.createElement('select');
      access.setAttribute('aria-label', `Answer for ${site.name || site.site}`);
      for (const [value, words] of siteAccessOptions(site)) access.append(new Option(words, value));
      access.value = site.access ?? 'ask';
      access.addEventListener('change', () => changeWorkSite(site.site, access.value));
      const forget = button('Forget', `Forget the answer for ${site.name || site.site}`);
      forget.addEventListener('click', () => changeWorkSite(site.site, null));
      row.append(access, forget);
      return row;
    }));
    if (!workSiteList.children.length) workSiteList.append(element('li', 'settings-note', 'No site has an answer'));
  }
  const readWorkSites = () => workList('work_sites', {}, drawWorkSites);
  const changeWorkSite = (site, access) => workList('work_set_site', { change: { site, access } }, drawWorkSites);
  function drawShots(sites, failure) {
    if (!sites || (failure && !sites.length)) {
      if (failure) shotList.replaceChildren(element('li', 'settings-note', `Not available now: ${failure}`));
      return;
    }
    shotList.replaceChildren(...sites.map((site) => {
      const row = element('li');
      row.dataset.nomvelScreenshotSite = site.origin;
      row.append(element('span', '', site.unconfirmed ? `${site.origin} (change not confirmed: no pictures)` : site.origin));
      const remove = button('Remove', `No more pictures of ${site.origin}`);
      remove.addEventListener('click', () =>
        workList('work_set_screenshot_site', { change: { origin: site.origin, allow: false } }, drawShots));
      row.append(remove);
      return row;
    }));
    if (!shotList.children.length) shotList.append(element('li', 'settings-note', 'No site is remembered'));
  }
  const readShots = () => workList('work_screenshot_sites', {}, drawShots);
  // Every answer is the profile's whole list after the change; one for a profile no longer in front is dropped.
  function styleCall(name, args) {
    const from = profile();
    if (!from) {
      styleList.replaceChildren(element('li', 'settings-note', 'No profile is open'));
      return Promise.resolve();
    }
    return invoke(name, { profile: from, ...args }).then(
      (answer) => (profile() === from ? drawStyles(siteStylesOf(answer, from)) : undefined),
      () => styleList.replaceChildren(element('li', 'settings-note', 'Page styles are not available now')),
    );
  }
  function drawStyles(sites) {
    styleList.replaceChildren(...sites.flatMap(({ site, styles }) => styles.map((style) => {
      const row = element('li');
      row.dataset.nomvelPageStyle = style.id;
      row.append(element('span', '', `${site}: ${style.summary}`));
      const on = document.createElement('input');
      on.type = 'checkbox';
      on.checked = style.enabled;
      on.setAttribute('aria-label', `${style.summary} on ${site}`);
      on.addEventListener('change', () => styleCall('page_style_toggle_for', { site, style: style.id, enabled: on.checked }));
      const remove = button('Remove', `Remove ${style.summary} from ${site}`);
      remove.addEventListener('click', () => styleCall('page_style_remove_for', { site, style: style.id }));
      row.append(on, remove);
      return row;
    })));
    if (!styleList.children.length) styleList.append(element('li', 'settings-note', 'No site has a page style'));
  }
  const readStyles = () => styleCall('page_styles_all', {});
  // Every answer is the profile's levels after the call; one for a profile no longer in front is dropped.
  function zoomCall(call) {
    const from = profile();
    if (!from) return Promise.resolve(drawZooms(null, 'No profile is open'));
    return invoke('zoom_call', { expectedProfile: from, call }).then(
      (answer) => (profile() === from ? drawZooms(...zoomLevelsOf(answer)) : undefined),
      () => drawZooms(null, zoomErrorText('unavailable')),
    );
  }
  let zoomsShown = [];
  function drawZooms(levels, failure) {
    zoomsShown = levels ?? [];
    forgetZooms.hidden = !levels?.length;
    if (!levels) {
      zoomList.replaceChildren(element('li', 'settings-note', failure));
      retitle();
      return;
    }
    zoomList.replaceChildren(...levels.map((level) => {
      const row = element('li');
      row.dataset.nomvelZoomSite = level.site;
      row.append(element('span', '', `${level.site}: ${level.percent}%`));
      const forget = button('Reset', `Show ${level.site} at the default zoom`);
      forget.addEventListener('click', () => zoomCall({ kind: 'forget', site: level.site }));
      row.append(forget);
      return row;
    }));
    if (!levels.length) zoomList.append(element('li', 'settings-note', 'No site has a zoom level of its own'));
    retitle();
  }
  const readZooms = () => zoomCall({ kind: 'levels' });
  const addTyped = () =>
    addTypedWorkSite(addSite, addAccess.value, {
      change: changeWorkSite,
      say: (text) => (workSitesNote.textContent = text),
    });
  addButton.addEventListener('click', addTyped);
  addSite.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') addTyped();
  });
  // The choice may be made outside the program: the status is read again when the window comes back.
  window.addEventListener('focus', () => {
    if (page.hidden) return;
    for (const entry of rows.filter((row) => row.setting.kind === 'default-browser')) read(entry).then(() => retitle());
  });
  page.addEventListener('keydown', (event) => {
    const typing = (event.target instanceof HTMLInputElement && event.target.type === 'text') ||
      event.target?.tagName === 'TEXTAREA';
    if (event.key === 'Escape' && !typing) close();
  });

  return {
    get shown() {
      return !page.hidden;
    },
    show() {
      page.hidden = false;
      shell.dataset.nomvelSurface = 'settings';
      // What the last visit's actions said is not said again: each note belongs to the action that made it.
      for (const note of [...rows.map((entry) => entry.note), reportNote, exportNote, workSitesNote, clearNote]) {
        note.textContent = '';
      }
      reportText.hidden = true;
      extensions.quiet();
      Promise.all([...rows.map(read), readPermissions(), readStyles(), readZooms(), readVoice(), readWorkSites(), readShots(), shortcuts.read(),
        extensions.read(), importer.read(), searchShortcuts.read(), readAbout()]).then(() => retitle());
      // The page takes the keyboard: its controls are off until their values are read, and Escape leaves it.
      page.focus();
    },
    hide() {
      page.hidden = true;
      shortcuts.leave();
    },
    showExtensions() {
      extensions.reveal();
    },
    // Settings' import: the section in view with the keyboard on its Import button.
    showImport() {
      importer.reveal();
    },
    // The running import moved.
    importProgress(view) {
      importer.take(view);
      retitle();
    },
    // Settings' Focus section: the time and focus settings brought into view.
    showFocus() {
      groups.get('Time and focus')?.scrollIntoView?.({ block: 'start' });
    },
    installFromTab(tabId) {
      return extensions.prepareFromTab(tabId);
    },
    extensionAccessRequested(request) {
      extensions.showAccessRequest(request);
    },
    // The runtime's status, each one replacing the last.
    runtimeStatus(status) {
      const lines = runtimeStatusLines(status);
      runtimeLines.replaceChildren(...lines.map((line) => element('li', '', line)));
      runtimeRelaunch.hidden = status?.restart_required !== true;
      runtime.hidden = lines.length === 0;
    },
    // An automatic check has ended: a shown About section shows the status it left.
    updatesChanged() {
      if (page.hidden) return Promise.resolve();
      return invoke('update_status', {}).then(showUpdate, () => showUpdate(null));
    },
    // What the window's title says of the page while it is shown: each setting and its stored value.
    title() {
      if (page.hidden) return '';
      const stored = (entry) => `${entry.stored ?? ''}${entry.failed ? ` (${entry.failed.title})` : ''}`;
      // Read or refused, the voice status says so: none when a take can use no engine, unavailable when unread.
      const dictation = `; voice: ${voiceShown ? voiceShown.effective ?? 'none' : 'unavailable'}`;
      const zooms = zoomsShown.length ? `; zoom: ${zoomsShown.map((level) => `${level.site}=${level.percent}%`).join(', ')}` : '';
      return `settings: ${rows.map((entry) => `${entry.setting.key}=${stored(entry)}`).join(', ')}${searchShortcuts.title()}${importer.title()}${dictation}${zooms}`;
    },
  };
}
