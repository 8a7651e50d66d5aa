// The shared panel: the launcher. It tells the native side it is ready, and once presented it searches
// what the person types and lists the results in its title and its list; the arrow keys move the selection over
// them, Enter runs the selected one (Alt+Enter opens an address behind the launcher). Results of an earlier request
// or presentation are not shown. While the shell holds a tab switcher open the panel shows that instead: its tabs
// in the list and the title ("Nomvel Tab Switcher: <first> | ..."), the arrow keys step it, Enter switches to the
// selected tab and Escape leaves it; one opened with Ctrl+Tab steps at each further Tab while Ctrl is held. A tab
// with a preview shows its picture in its row; the title names the pictures shown with their decoded size
// (" (previews: <title> <width>x<height> | ...)"). A launcher opened to edit a page's address starts with that
// address. Put away, it reports itself idle, and its renderer may suspend it until the next presentation.
import { restDocumentCarets } from './caret.js';
import { followInterfaceSize, invoke, keptSelection, on, start } from './contract.js';
import { resultRow } from './dom.js';

const root = document.getElementById('root');
restDocumentCarets(document);
const box = document.createElement('div');
box.className = 'panel';
const query = document.createElement('input');
query.type = 'text';
query.setAttribute('data-nomvel-launcher-query', '');
query.setAttribute('aria-label', 'Search');
const list = document.createElement('ul');
list.setAttribute('data-nomvel-launcher-results', '');
box.append(query, list);
root.append(box);
// The panel is only ever shown to be typed into: keys that come before its first presentation reach the field.
query.focus();

let generation = '';
let requests = 0;
let asked = '';
let shown = null;
let selected = 0;
let switcher = null;

function switcherIntent(intent) {
  if (!switcher) return;
  invoke('tab_switcher_action', { sessionId: switcher.session_id, intent }).then(
    (answer) => console.info('[nomvel] tab_switcher_action', answer),
    (error) => console.error('[nomvel] tab_switcher_action', error),
  );
}

// The decoded size of each preview picture the switcher has shown, by its address; only the current ones are kept.
let previewSizes = new Map();

function retitleSwitcher() {
  const titles = switcher.entries.map((entry) => entry.title);
  let title = titles.length ? `Nomvel Tab Switcher: ${titles.join(' | ')}` : 'Nomvel Tab Switcher';
  const pictured = switcher.entries
    .filter((entry) => entry.preview_url && previewSizes.has(entry.preview_url))
    .map((entry) => `${entry.title} ${previewSizes.get(entry.preview_url)}`);
  if (pictured.length) title += ` (previews: ${pictured.join(' | ')})`;
  document.title = title;
}

function previewOf(entry) {
  const picture = document.createElement('img');
  picture.alt = '';
  picture.style.maxWidth = '96px';
  picture.style.maxHeight = '64px';
  picture.addEventListener('load', () => {
    if (picture.naturalWidth <= 0 || picture.naturalHeight <= 0) return;
    previewSizes.set(entry.preview_url, `${picture.naturalWidth}x${picture.naturalHeight}`);
    if (switcher) retitleSwitcher();
  });
  picture.src = entry.preview_url;
  return picture;
}

function showSwitcher(state) {
  switcher = state;
  const current = new Set(state.entries.map((entry) => entry.preview_url).filter(Boolean));
  previewSizes = new Map([...previewSizes].filter(([address]) => current.has(address)));
  list.replaceChildren(
    ...state.entries.map((entry, at) => {
      const row = document.createElement('li');
      row.textContent = entry.title;
      if (entry.preview_url) row.append(previewOf(entry));
      if (at === state.selected) row.setAttribute('data-nomvel-selected', '');
      return row;
    }),
  );
  // The panel has room for a few tabs: the one the switch would take is kept in sight as the keys step through them.
  list.classList.add('switcher-list');
  list.querySelector('[data-nomvel-selected]')?.scrollIntoView?.({ block: 'nearest' });
  retitleSwitcher();
  query.focus();
}

// The launcher names its results in its title, in the list's order: "Nomvel Launcher" alone while it lists none.
function retitle() {
  const titles = shown ? shown.results.map((result) => result.title) : [];
  document.title = titles.length ? `Nomvel Launcher: ${titles.join(' | ')}` : 'Nomvel Launcher';
}

function mark() {
  Array.from(list.children).forEach((row, at) => {
    if (at === selected) row.setAttribute('data-nomvel-selected', '');
    else row.removeAttribute('data-nomvel-selected');
  });
}

function render(results) {
  selected = keptSelection(shown, selected, results);
  shown = results;
  list.replaceChildren(
    ...results.results.map((result) => resultRow(result, (chosen) => run(chosen, false))),
  );
  mark();
  retitle();
}

function run(result, background) {
  if (!shown || !result) return;
  invoke('launcher_run', { action: result.action, context: shown.context, background }).then(
    (answer) => console.info('[nomvel] launcher_run', answer),
    (error) => console.error('[nomvel] launcher_run', error),
  );
}

function search() {
  requests += 1;
  asked = `${generation}-${requests}`;
  invoke('launcher_search', { query: query.value, requestId: asked }).then(
    (answer) => console.info('[nomvel] launcher_search', answer),
    (error) => console.error('[nomvel] launcher_search', error),
  );
}

query.addEventListener('input', search);
query.addEventListener('keydown', (event) => {
  if (switcher) {
    const intents = {
      ArrowDown: { type: 'step', reverse: false },
      ArrowUp: { type: 'step', reverse: true },
      // The switch key pressed again while Ctrl is still held (the native side takes the tab once Ctrl is let go).
      Tab: { type: 'step', reverse: event.shiftKey },
      Enter: { type: 'commit' },
      Escape: { type: 'cancel' },
    };
    event.preventDefault();
    if (intents[event.key]) switcherIntent(intents[event.key]);
    return;
  }
  const count = shown ? shown.results.length : 0;
  if ((event.key === 'ArrowDown' || event.key === 'ArrowUp') && count > 0) {
    event.preventDefault();
    selected = (selected + (event.key === 'ArrowDown' ? 1 : count - 1)) % count;
    mark();
    return;
  }
  if (event.key !== 'Enter') return;
  event.preventDefault();
  run(shown?.results[selected], event.altKey);
});

// A new presentation starts empty, with the keyboard in the search field.
on('nomvel:launcher', (detail) => {
  switcher = null;
  list.classList.remove('switcher-list');
  generation = String(detail?.generation ?? '');
  query.value = '';
  shown = null;
  selected = 0;
  list.replaceChildren();
  retitle();
  query.focus();
});
// The launcher's state: a presentation that edits a page's address starts with that address in the field, searched
// at once; it is filled once per presentation, so the person's own typing is never replaced.
let seeded = '';
on('nomvel:panel-state', (state) => {
  // Put away, the panel draws nothing until its next presentation: once the state is taken its renderer may rest.
  if (state?.visible === false && typeof state.revision === 'string') {
    setTimeout(() => {
      invoke('panel_intent', { intent: { type: 'idle', revision: state.revision } }).catch((error) =>
        console.error('[nomvel] panel_intent', error),
      );
    }, 0);
    return;
  }
  if (!state?.visible || typeof state.seed !== 'string' || switcher) return;
  const presentation = `${state.session_id}:${state.seed_tab ?? ''}`;
  if (presentation === seeded) return;
  seeded = presentation;
  query.value = state.seed;
  query.select();
  search();
});
on('nomvel:tab-switcher', (state) => {
  if (state && Array.isArray(state.entries)) showSwitcher(state);
});
on('nomvel:search', (detail) => {
  const results = detail && Array.isArray(detail.results) ? detail : detail?.value;
  if (!results || !Array.isArray(results.results) || results.context?.request_id !== asked) return;
  render(results);
});

// Suspended while put away, the page says so in its title until its next presentation retitles it.
document.addEventListener('freeze', () => {
  document.title = 'Nomvel Launcher (resting)';
});

retitle();
followInterfaceSize(document.documentElement, { read: (key) => invoke('setting_get', { key }) });
start();
invoke('panel_ready').catch((error) => console.error('[nomvel] panel_ready', error));
