// What the person hands the next Work as context, and what of it the run would be given, shown before Start sends
// it. Files are attached from disk as the profile's media and placed on the context's own canvas (an environment of
// the space in front, made the first time something is attached); the open tabs go only with the person's consent,
// as titles and addresses. Each change asks the native side for the context as it would be admitted, so the person
// reads what the run gets, or why it would get nothing, before sending.
import { button, element } from './dom.js';

// The purpose the lead's run admits its context for, so the preview shows what the run will take.
export const CONTEXT_PURPOSE = 'planning';
export const CONTEXT_TITLE = 'Work context';
// The canvas takes at most this many selected items.
export const CONTEXT_ITEMS = 16;

// Why a preview, an attachment or the canvas was refused, in the person's words.
export const CONTEXT_REFUSALS = Object.freeze({
  invalid: 'the request was malformed',
  not_found: 'an attached item is gone',
  conflict: 'an attached item changed since it was attached',
  capacity: 'too much is attached',
  unavailable: 'the context cannot be read now',
  profile_unavailable: 'this profile is not the one in front',
  shutdown: 'the program is closing',
  review_required: 'it changed meanwhile: preview again',
  outcome_unknown: 'the outcome is unknown',
});
export function refusalWords(code) {
  const text = String(code ?? 'invalid');
  return CONTEXT_REFUSALS[text] ?? text.replaceAll('_', ' ');
}
// A file the import refused, in the person's words.
const IMPORT_REFUSALS = Object.freeze({
  invalid: 'the file could not be read',
  capacity: 'the file is larger than 32 MiB',
  unavailable: 'files cannot be attached now',
});

const environmentCall = (request) => ({ kind: 'environment', version: 1, request });
// The context's canvas, made in the space in front.
export function createCanvasCall(command, space) {
  return environmentCall({ kind: 'command', command, intent: { kind: 'create', space, title: CONTEXT_TITLE } });
}
// The space's canvases a page at a time, and one of them read: the context's own canvas is found again after the
// chrome reloads, rather than a new one made each time.
export const CANVAS_PAGE = 32;
export const CANVAS_PAGES = 16;
export function listCanvasesCall(space, after = null) {
  return environmentCall({ kind: 'list', space, after, limit: CANVAS_PAGE });
}
export function readCanvasCall(id) {
  return environmentCall({ kind: 'read', id });
}
// The context's canvas a page of the list names, else where the next page starts (none: the list ended), or the
// refusal's code.
export function keptCanvasOf(answer) {
  const reply = answer?.reply;
  if (reply?.kind === 'error') return { error: String(reply.error ?? 'invalid') };
  const page = reply?.kind === 'environment' ? reply.reply : null;
  if (page?.kind !== 'page' || !Array.isArray(page.works)) return { error: 'invalid' };
  const kept = page.works.find((summary) => summary?.title === CONTEXT_TITLE && summary.lifecycle === 'active' && typeof summary.id === 'string');
  if (kept) return { id: kept.id };
  return { next: typeof page.next === 'string' ? page.next : null };
}

// An attached media record placed on the canvas at the revision it was read at.
export function attachCall(command, canvas, resource) {
  return environmentCall({
    kind: 'command', command,
    intent: { kind: 'edit', id: canvas.id, expected: canvas.revision, edit: { kind: 'add', reference: { kind: 'resource', resource }, area: null } },
  });
}
export function detachCall(command, canvas, element) {
  return environmentCall({
    kind: 'command', command, intent: { kind: 'edit', id: canvas.id, expected: canvas.revision, edit: { kind: 'remove', element } },
  });
}

// The canvas a call answered (its identity, revision and elements), or the refusal's code.
export function canvasOf(answer) {
  const reply = answer?.reply;
  if (reply?.kind === 'error') return { error: String(reply.error ?? 'invalid') };
  const inner = reply?.kind === 'environment' ? reply.reply : null;
  const snapshot = inner?.snapshot;
  if (typeof snapshot?.id !== 'string' || typeof snapshot.revision !== 'string' || !Array.isArray(snapshot.elements)) {
    return { error: 'invalid' };
  }
  return { canvas: { id: snapshot.id, revision: snapshot.revision, elements: snapshot.elements } };
}

// The element of the canvas that stands for the media record, when it is placed there.
export function elementOf(canvas, resource) {
  const found = canvas?.elements.find((placed) => placed?.reference?.kind === 'resource' && placed.reference.resource === resource);
  return typeof found?.id === 'string' ? found.id : null;
}

// What a file import answered: the record attached, the chooser closed, or the refusal in words.
export function importedOf(answer) {
  if (answer?.kind === 'cancelled') return { cancelled: true };
  if (answer?.kind === 'refused') return { error: IMPORT_REFUSALS[answer.error] ?? String(answer.error ?? 'invalid').replaceAll('_', ' ') };
  const record = answer?.kind === 'imported' ? answer.record : null;
  if (typeof record?.id !== 'string' || typeof record.revision !== 'string') return { error: 'the answer was not understood' };
  return { record: { id: record.id, revision: record.revision, name: String(record.draft?.title || 'file') } };
}

// The selection the preview and the run are given: the attached files as the canvas holds them, and the open tabs
// when the person consented. None when nothing is attached and the tabs are not shared.
export function selectionOf(canvas, attached, tabs) {
  if (!canvas || (!attached.length && !tabs)) return null;
  const selection = { environment: canvas.id, items: attached.map((file) => ({ element: file.element, revision: file.revision })) };
  if (tabs) selection.tabs = true;
  return selection;
}

const sized = (bytes) => `${Number(bytes).toLocaleString('en-US')} byte${bytes === 1 ? '' : 's'}`;
const counted = (count, one) => `${count} ${one}${count === 1 ? '' : 's'}`;
// What a preview of `selection` answered as the lines the composer shows: a summary first, then each item and each
// tab; a refusal is one line in words. The tabs alone with none listable (only pages of https addresses are) leave
// nothing to disclose, which the native side refuses as malformed: the person is told why.
export const NO_TABS = 'no open tab can be shared (only pages of https addresses are)';
export function previewLines(answer, selection = null) {
  if (answer?.kind === 'refused') {
    const tabsAlone = answer.error === 'invalid' && selection?.tabs && !selection.items?.length;
    return { refused: true, lines: [`No context can go: ${tabsAlone ? NO_TABS : refusalWords(answer.error)}`] };
  }
  const disclosure = answer?.kind === 'admitted' ? answer.disclosure : null;
  if (!disclosure || !Array.isArray(disclosure.items)) return { refused: true, lines: ['No context can go: the answer was not understood'] };
  const tabs = Array.isArray(disclosure.tabs) ? disclosure.tabs : [];
  const items = disclosure.items.map((item) => {
    const notes = [String(item.kind ?? 'item').replaceAll('_', ' '), sized(item.bytes ?? 0)];
    if (item.truncated) notes.push('cut to its limit');
    notes.push(item.visibility === 'public' ? 'public' : 'private');
    if (item.implicit) notes.push('from a decision');
    return `${item.title} (${notes.join(', ')})`;
  });
  const tabLines = tabs.map((tab) => `Tab: ${tab.title} \u2014 ${tab.host}${tab.path}${tab.signed_in ? ' (signed in)' : ''}`);
  const summary = `Work will be given ${counted(disclosure.items.length, 'item')} (${sized(disclosure.total_bytes ?? 0)})` +
    (tabs.length ? ` and ${counted(tabs.length, 'open tab')}` : '');
  return { refused: false, lines: [summary, ...items, ...tabLines] };
}

// The composer's context part. `call(name, args)` runs a command for the profile in front; `space()` is the space in
// front, where the canvas is made; `newId()` mints a command's identifier; `changed()` is told whenever what it shows
// changed.
export function mountContext(container, { call, space, newId, changed = () => {} }) {
  const tabs = document.createElement('input');
  tabs.type = 'checkbox';
  tabs.setAttribute('data-nomvel-work-context-tabs', '');
  const tabsLabel = element('label', '', ' Share my open tabs (titles and addresses only)');
  tabsLabel.prepend(tabs);
  const attach = button('Attach file\u2026', 'Attach a file from disk as context', 'data-nomvel-work-context-attach');
  const files = element('ul');
  files.setAttribute('data-nomvel-work-context-files', '');
  files.setAttribute('aria-label', 'Attached files');
  const fault = element('p', '');
  fault.setAttribute('data-nomvel-work-context-fault', '');
  const preview = element('ul');
  preview.setAttribute('data-nomvel-work-context-preview', '');
  preview.setAttribute('aria-label', 'What Work will be given');
  container.append(tabsLabel, attach, files, fault, preview);

  const state = { canvas: null, attached: [], busy: false, fault: '', lines: [], refused: false, asked: 0, generation: 0 };
  const show = () => {
    fault.textContent = state.fault;
    attach.disabled = state.busy || state.attached.length >= CONTEXT_ITEMS;
    files.replaceChildren(...state.attached.map((file) => {
      const row = element('li', '', `${file.name} `);
      row.dataset.nomvelMedia = file.id;
      const open = button('Open', `Open ${file.name}`, 'data-nomvel-work-context-open');
      open.addEventListener('click', () => openFile(file));
      const remove = button('Remove', `Remove ${file.name} from the context`, 'data-nomvel-work-context-remove');
      remove.disabled = state.busy;
      remove.addEventListener('click', () => detach(file));
      row.append(open, remove);
      return row;
    }));
    preview.replaceChildren(...state.lines.map((line) => element('li', '', line)));
    changed();
  };
  const failed = (error) => {
    if (typeof error === 'string' && error) return error;
    if (typeof error?.message === 'string') return error.message;
    if (typeof error?.error === 'string') return error.error.replaceAll('_', ' ');
    return 'the program did not answer';
  };

  // The preview of the selection as it stands; an answer overtaken by a later change is dropped.
  async function refresh() {
    const asked = ++state.asked;
    const selection = selectionOf(state.canvas, state.attached, tabs.checked);
    if (!selection) {
      Object.assign(state, { lines: [], refused: false });
      return show();
    }
    let answer;
    try {
      answer = await call('work_context_preview', { purpose: CONTEXT_PURPOSE, selection });
    } catch (error) {
      answer = { kind: 'refused', error: failed(error) };
    }
    if (asked !== state.asked) return undefined;
    Object.assign(state, previewLines(answer, selection));
    return show();
  }

  // One change of the canvas at a time, made first when there is none; `current()` says the profile it was begun
  // for is still in front, else the answer is dropped.
  const GONE = 'another profile is in front';
  async function onCanvas(made, current) {
    if (!state.canvas) {
      const where = space();
      if (!where) return 'no space is in front';
      const kept = await findCanvas(where);
      if (!current()) return GONE;
      if (kept.error) return kept.error;
      const answer = await call('work_call', { call: kept.id ? readCanvasCall(kept.id) : createCanvasCall(newId(), where) })
        .catch((error) => ({ failed: failed(error) }));
      if (!current()) return GONE;
      if (answer.failed) return answer.failed;
      const read = canvasOf(answer);
      if (!read.canvas) return refusalWords(read.error);
      state.canvas = read.canvas;
    }
    if (!made) return '';
    const answer = await call('work_call', { call: made(state.canvas) }).catch((error) => ({ failed: failed(error) }));
    if (!current()) return GONE;
    if (answer.failed) return answer.failed;
    const read = canvasOf(answer);
    if (!read.canvas) return refusalWords(read.error);
    state.canvas = read.canvas;
    return '';
  }

  // The space's context canvas when it has one, looked for on a bounded number of pages; none found: one is made.
  async function findCanvas(where) {
    let after = null;
    for (let page = 0; page < CANVAS_PAGES; page += 1) {
      const answer = await call('work_call', { call: listCanvasesCall(where, after) }).catch((error) => ({ failed: failed(error) }));
      if (answer.failed) return { error: answer.failed };
      const read = keptCanvasOf(answer);
      if (read.error) return { error: refusalWords(read.error) };
      if (read.id || !read.next) return read;
      after = read.next;
    }
    return {};
  }

  // A step begun for one profile that ends after another came in front changes nothing: its context is gone.
  async function busy(step) {
    if (state.busy) return;
    const generation = state.generation;
    state.busy = true;
    state.fault = '';
    show();
    let fault = '';
    try {
      fault = await step(() => generation === state.generation);
    } finally {
      state.busy = false;
    }
    if (generation !== state.generation) return;
    state.fault = fault;
    await refresh();
  }

  // The chooser is the native side's: the file it picked is stored as the profile's media, then placed on the canvas.
  const attachFile = () => busy(async (current) => {
    let answer;
    try {
      answer = await call('media_import', {});
    } catch (error) {
      return `Not attached: ${failed(error)}`;
    }
    if (!current()) return GONE;
    const imported = importedOf(answer);
    if (imported.cancelled) return '';
    if (imported.error) return `Not attached: ${imported.error}`;
    const { record } = imported;
    const why = await onCanvas((canvas) => attachCall(newId(), canvas, record.id), current);
    if (why) return `Not attached: ${why}`;
    const placed = elementOf(state.canvas, record.id);
    if (!placed) return 'Not attached: the canvas did not take the file';
    if (!state.attached.some((file) => file.element === placed)) state.attached.push({ ...record, element: placed });
    return '';
  });
  const detach = (file) => busy(async (current) => {
    const why = await onCanvas((canvas) => detachCall(newId(), canvas, file.element), current);
    if (why) return `Not removed: ${why}`;
    state.attached = state.attached.filter((kept) => kept.element !== file.element);
    return '';
  });
  // The desktop's own application opens the stored file; the native side answers whether it did.
  async function openFile(file) {
    const opened = await call('media_open', { id: file.id }).catch(() => false);
    state.fault = opened === true ? '' : `${file.name} could not be opened`;
    show();
  }
  // Sharing the tabs needs the canvas too: the selection names it.
  const shareTabs = () => busy(async (current) => {
    if (!tabs.checked) return '';
    const why = await onCanvas(null, current);
    if (why && current()) tabs.checked = false;
    return why ? `Tabs not shared: ${why}` : '';
  });

  attach.addEventListener('click', () => attachFile());
  tabs.addEventListener('change', () => shareTabs());
  return {
    // The selection a run sends with it, or none; none too while the preview refuses it, so a run never goes with a
    // context the person was told cannot go.
    selection: () => (state.refused ? null : selectionOf(state.canvas, state.attached, tabs.checked)),
    refresh: () => refresh(),
    title: () => {
      if (!state.lines.length && !state.fault) return '';
      return `; context: ${[state.fault, ...state.lines].filter(Boolean).join(' | ')}`;
    },
    // Another profile in front: its context starts empty.
    reset: () => {
      Object.assign(state, {
        canvas: null, attached: [], fault: '', lines: [], refused: false, asked: state.asked + 1, generation: state.generation + 1,
      });
      tabs.checked = false;
      show();
    },
  };
}
