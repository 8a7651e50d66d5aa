// Settings' import from another browser on this computer: the browsers the program found, a profile of the chosen
// one and the kinds of data it can give; the running import's progress as it moves, and its cancel. Only what the
// program listed can be asked for: the source and profile go back as the ids it gave.
import { button, element } from './dom.js';

export const IMPORT_KIND_WORDS = Object.freeze({
  essentials: 'Essentials', bookmarks: 'Bookmarks', history: 'History',
});

// Why a kind could not be imported, in the person's words.
const PROBLEM_WORDS = Object.freeze({
  busy: 'the other browser is using its files: close it and try again',
  permission: 'this computer does not let Nomvel read them',
  unreadable: 'they could not be read',
  missing: 'the profile has none',
  storage: 'they could not be saved here',
});

// The browsers as the program listed them, each with its profiles and the kinds it can give; anything of another
// shape is left out, so a malformed answer shows as nothing found rather than as a broken control.
export function importSources(answer) {
  if (!Array.isArray(answer)) return [];
  return answer.filter((source) => source && typeof source.id === 'string' && source.id && Array.isArray(source.profiles))
    .map((source) => ({
      id: source.id,
      name: typeof source.name === 'string' && source.name ? source.name : source.id,
      profiles: source.profiles.filter((p) => p && typeof p.id === 'string' && p.id)
        .map((p) => ({ id: p.id, name: typeof p.name === 'string' && p.name ? p.name : p.id })),
      kinds: (Array.isArray(source.kinds) ? source.kinds : []).filter((kind) => kind in IMPORT_KIND_WORDS),
    }))
    .filter((source) => source.profiles.length && source.kinds.length);
}

// One kind's line of a running import: "Bookmarks: 12 of 40", "History: done, 320", "Bookmarks: failed, …".
export function importKindText(progress) {
  const words = IMPORT_KIND_WORDS[progress?.kind] ?? 'Data';
  const done = Number.isInteger(progress?.done) ? progress.done : 0;
  const of = Number.isInteger(progress?.total) ? ` of ${progress.total}` : '';
  const problem = PROBLEM_WORDS[progress?.problem];
  switch (progress?.state) {
    case 'queued': return `${words}: waiting`;
    case 'running': return `${words}: ${done}${of}`;
    case 'done': return `${words}: done, ${done}`;
    case 'partial': return `${words}: ${done}${of}, the rest ${problem ? `could not be imported: ${problem}` : 'could not be imported'}`;
    case 'skipped': return `${words}: skipped${problem ? `, ${problem}` : ''}`;
    default: return `${words}: failed${problem ? `, ${problem}` : ''}`;
  }
}

// What the section says of an import as a whole once it moved.
export function importSummaryText(view, sourceName) {
  if (!view) return '';
  if (!view.finished) return `Importing from ${sourceName}\u2026`;
  if (view.cancelled) return `The import from ${sourceName} was cancelled`;
  const kinds = Array.isArray(view.kinds) ? view.kinds : [];
  return kinds.every((kind) => kind.state === 'done' || kind.state === 'skipped')
    ? `Imported from ${sourceName}` : `Imported from ${sourceName}, not everything could be`;
}

// `invoke(name, args)` answers the command's value or rejects; `retitle()` names a change in the window's title.
export function mountImport(body, { invoke, retitle = () => {} }) {
  const group = element('fieldset', 'settings-group');
  group.setAttribute('data-nomvel-import', '');
  group.append(element('legend', '', 'Import from another browser'));
  const note = element('p', 'settings-note');
  note.setAttribute('role', 'status');
  const sourceChoice = document.createElement('select');
  sourceChoice.setAttribute('aria-label', 'Browser to import from');
  const profileChoice = document.createElement('select');
  profileChoice.setAttribute('aria-label', 'Profile to import from');
  const kindRow = element('div', 'settings-row');
  const start = button('Import', 'Import the chosen data', 'data-nomvel-import-start');
  const cancel = button('Cancel import', 'Stop the running import', 'data-nomvel-import-cancel');
  cancel.hidden = true;
  const progress = element('ul', 'settings-permissions');
  const controls = element('div', 'settings-row');
  controls.append(sourceChoice, profileChoice, start, cancel);
  group.append(note, controls, kindRow, progress);
  body.append(group);

  const state = { sources: [], asked: 0, listed: false, running: null, last: null, revealing: false, kinds: new Map() };
  const chosen = () => state.sources.find((source) => source.id === sourceChoice.value) ?? null;
  const nameOf = (id) => state.sources.find((source) => source.id === id)?.name ?? id;

  function drawChoices() {
    const source = chosen();
    profileChoice.replaceChildren(...(source?.profiles ?? []).map((p) => new Option(p.name, p.id)));
    profileChoice.value = source?.profiles[0]?.id ?? '';
    state.kinds = new Map();
    kindRow.replaceChildren(...(source?.kinds ?? []).map((kind) => {
      const label = element('label', '', ` ${IMPORT_KIND_WORDS[kind]}`);
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.checked = true;
      box.setAttribute('data-nomvel-import-kind', kind);
      label.prepend(box);
      state.kinds.set(kind, box);
      return label;
    }));
    drawRunning();
  }
  function drawRunning() {
    const running = state.running !== null;
    const usable = state.sources.length > 0;
    for (const control of [sourceChoice, profileChoice, ...state.kinds.values()]) control.disabled = running || !usable;
    start.disabled = running || !usable;
    start.hidden = !usable;
    cancel.hidden = !running;
    controls.hidden = !usable && !running;
  }
  function drawProgress(view) {
    progress.replaceChildren(...(Array.isArray(view?.kinds) ? view.kinds : []).map((kind) => {
      const line = element('li', '', importKindText(kind));
      line.dataset.nomvelImportKind = kind.kind;
      return line;
    }));
  }
  // Once an answer is in, the section comes into view whatever it found: with nothing to import its words are what the
  // person asked to see. The keyboard goes to Import only when Import can be pressed.
  function reveal() {
    if (!state.revealing || !state.listed) return;
    state.revealing = false;
    group.scrollIntoView?.({ block: 'start' });
    if (!start.hidden && !start.disabled) start.focus();
  }

  sourceChoice.addEventListener('change', drawChoices);
  start.addEventListener('click', () => {
    const source = chosen();
    const kinds = [...state.kinds].filter(([, box]) => box.checked).map(([kind]) => kind);
    if (!source || !profileChoice.value) return;
    if (!kinds.length) {
      note.textContent = 'Choose what to import';
      return;
    }
    state.running = { source: source.id, profile: profileChoice.value };
    state.last = null;
    note.textContent = importSummaryText({ finished: false }, source.name);
    progress.replaceChildren();
    drawRunning();
    invoke('import_start', { source: source.id, profile: profileChoice.value, kinds }).then((started) => started === true, () => false)
      .then((started) => {
        if (started || state.last) return;
        state.running = null;
        note.textContent = `The import from ${source.name} could not start: another import may be running, or the browser's data moved`;
        drawRunning();
        retitle();
      });
  });
  cancel.addEventListener('click', () => {
    invoke('import_cancel', {}).then((taken) => taken === true, () => false).then((taken) => {
      if (!taken && state.running) {
        note.textContent = 'The import could not be stopped';
        retitle();
      }
    });
  });

  return {
    // Lists the browsers found now; a running import keeps its controls as they are.
    read() {
      state.asked += 1;
      const asked = state.asked;
      return invoke('import_sources', {}).then(importSources, () => null).then((sources) => {
        if (asked !== state.asked) return;
        state.listed = true;
        const before = sourceChoice.value;
        state.sources = sources ?? [];
        sourceChoice.replaceChildren(...state.sources.map((source) => new Option(source.name, source.id)));
        sourceChoice.value = state.sources.some((source) => source.id === before) ? before : state.sources[0]?.id ?? '';
        if (state.running === null) {
          note.textContent = sources === null ? 'Other browsers could not be looked for now'
            : !state.sources.length ? 'No other browser with data to import was found on this computer'
              : state.last ? importSummaryText(state.last, nameOf(state.last.source)) : '';
        }
        drawChoices();
        reveal();
      });
    },
    // The import's progress, each time it moves.
    take(view) {
      if (!view || typeof view !== 'object') return;
      state.last = view;
      state.running = view.finished ? null : { source: view.source, profile: view.profile };
      note.textContent = importSummaryText(view, nameOf(view.source));
      drawProgress(view);
      drawRunning();
    },
    // Brings the section into view, with the keyboard on its Import button when it can be pressed, once the browsers
    // are listed.
    reveal() {
      state.revealing = true;
      reveal();
    },
    // The window's title words of the section: the browsers found, then the last import's lines.
    title() {
      const found = state.sources.map((source) => source.id).join(',') || 'none';
      const lines = (Array.isArray(state.last?.kinds) ? state.last.kinds : []).map(importKindText);
      return `; import: ${found}${state.last ? ` | ${note.textContent}${lines.length ? ` | ${lines.join(' | ')}` : ''}` : ''}`;
    },
  };
}
