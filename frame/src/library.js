// The library pages over the page area: History (search, open, forget one page, clear a range), Bookmarks (a
// folder at a time with the way up to it: open, add a bookmark or a folder, rename, move up, down or out, delete) and
// Notes (search, start a note, pin, trash, show a note's file or the notes folder in the file manager).
// They are shown while the window is on its History surface, which takes the pages off the screen; leaving it
// returns to browsing. Every list is read again after each change; a refused call is named on the page's note.
import { confirmingButton } from './confirm.js';
import { button, element, input } from './dom.js';
import { failureText, requestId } from './text.js';

export const HISTORY_RANGES = [
  ['hour', 'Last hour'],
  ['day', 'Last day'],
  ['week', 'Last week'],
  ['everything', 'All time'],
];
// History lists up to this many visits at a time, the most the shell answers in one page.
export const HISTORY_PAGE = 200;

// Notes list up to this many at a time, the most the notes service answers in one page.
export const NOTES_PAGE = 200;

// A create's request identifier: letters, digits and "-", 16 to 128 of them, so that a replay after an unknown
// outcome finds the note it made.
export function noteRequestId(bytes) {
  return requestId('note', bytes);
}

// The index past every sibling: the store puts an entry moved there after the last of its kind.
const LAST_PLACE = 0xffffffff;

// The calls each person's action makes, built apart from the page so that the test runner checks them.
export const libraryCalls = {
  historyPage: (query, range) => ({ kind: 'page', query, range, before: null, limit: HISTORY_PAGE }),
  forget: (url) => ({ kind: 'forget', urls: [url] }),
  clear: (range) => ({ kind: 'clear', range }),
  list: (folder) => ({ kind: 'list', folder: folder ?? null }),
  addLink: (folder, title, url) => ({ kind: 'add_link', parent: folder ?? null, title, url }),
  addFolder: (folder, title) => ({ kind: 'add_folder', parent: folder ?? null, title }),
  rename: (id, title) => ({ kind: 'rename', id, title }),
  remove: (id) => ({ kind: 'remove', id }),
  // Within its folder a bookmark moves one place up or down; "out" puts it first in the folder above; "in" puts it
  // last into the nearest folder listed above it (the listing shows folders first, so a link's is the last folder).
  move: (item, items, folder, path, where) => {
    const at = items.findIndex((entry) => entry.id === item.id);
    if (where === 'in') {
      const into = items.slice(0, Math.max(at, 0)).findLast((entry) => entry.url == null);
      return into ? { kind: 'move', id: item.id, parent: into.id, index: LAST_PLACE } : null;
    }
    if (where === 'out') {
      if (!folder) return null;
      const parent = path.length >= 2 ? path[path.length - 2].id : null;
      return { kind: 'move', id: item.id, parent, index: 0 };
    }
    const to = where === 'up' ? at - 1 : at + 1;
    if (at < 0 || to < 0 || to >= items.length) return null;
    return { kind: 'move', id: item.id, parent: folder ?? null, index: to };
  },
  notesPage: (search) => ({ kind: 'list', query: { search, trashed: false, after: null, limit: NOTES_PAGE } }),
  // A note started from its title alone: the title is its heading.
  startNote: (requestId, title) => ({ kind: 'create', request_id: requestId, markdown: `# ${title}\n` }),
  pin: (note) => ({ kind: 'set_pinned', id: note.id, pinned: !note.pinned }),
  trash: (id) => ({ kind: 'trash', id }),
  // Without a note the notes folder itself is shown.
  reveal: (id) => ({ kind: 'reveal', id: id ?? null }),
};

// "12 Mar 2026, 14:05" in the person's own locale, from Unix seconds carried as text.
function whenText(seconds) {
  const value = Number(seconds);
  if (!Number.isFinite(value)) return '';
  return new Date(value * 1000).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

// One data call of the profile in front, made by `dataCaller(invoke, profile, say)(name, call, what)`: it answers the
// reply, or none after naming its failure (an error reply, a refusal, no profile yet) through `say`.
export function dataCaller(invoke, profile, say) {
  return (name, callArgs, what) => {
    const expectedProfile = profile();
    if (!expectedProfile) {
      say(`${what}: no profile yet`);
      return Promise.resolve(null);
    }
    return invoke(name, { expectedProfile, call: callArgs }).then(
      (reply) => {
        if (reply?.kind === 'error') {
          say(`${what}: ${failureText(reply)}`);
          return null;
        }
        return reply;
      },
      (error) => {
        say(`${what}: ${failureText(error)}`);
        return null;
      },
    );
  };
}

// `invoke(name, args)` calls the native side; `profile()` names the profile in front; `open(url, here)` leaves the
// page and opens `url` in a new tab, or with `here` in the tab in front; `close()` leaves the page; `retitle()` names
// what is shown in the window's title; `copy(url)` puts an address on the clipboard and answers what to say of it.
export function mountLibrary(shell, { invoke, profile, open, close, retitle, copy }) {
  const page = element('section', 'library');
  page.hidden = true;
  page.setAttribute('data-nomvel-library', '');
  page.setAttribute('aria-label', 'Library');
  const header = element('header');
  const historyTab = button('History', null, 'data-nomvel-library-history');
  const bookmarksTab = button('Bookmarks', null, 'data-nomvel-library-bookmarks');
  const notesTab = button('Notes', null, 'data-nomvel-library-notes');
  const closeButton = button('\u00d7', 'Close', 'data-nomvel-library-close');
  header.append(historyTab, bookmarksTab, notesTab, closeButton);
  const note = element('p', 'library-note');
  note.setAttribute('role', 'status');
  note.setAttribute('data-nomvel-library-note', '');

  // History.
  const history = element('div', 'library-history');
  const historyControls = element('div', 'library-controls');
  const query = input('search', 'Search history', 'data-nomvel-history-query');
  const range = document.createElement('select');
  range.setAttribute('aria-label', 'Time range');
  range.setAttribute('data-nomvel-history-range', '');
  for (const [value, text] of HISTORY_RANGES) range.append(new Option(text, value, false, value === 'everything'));
  // Clearing cannot be undone: the first press asks, a second one clears the time range chosen.
  const clear = confirmingButton('Clear', 'Press again to clear', () =>
    dataCall('history_call', libraryCalls.clear(range.value), 'Clear').then((reply) => {
      if (reply) say(`Cleared ${reply.count} visit${reply.count === 1 ? '' : 's'}`);
      readHistory();
    }), 'Clear history of the time range');
  clear.setAttribute('data-nomvel-history-clear', '');
  historyControls.append(query, range, clear);
  const visits = element('ul', 'library-rows');
  visits.setAttribute('data-nomvel-history-list', '');
  history.append(historyControls, visits);

  // Bookmarks.
  const bookmarks = element('div', 'library-bookmarks');
  const crumbs = element('nav', 'library-crumbs');
  crumbs.setAttribute('aria-label', 'Folder');
  const bookmarkControls = element('div', 'library-controls');
  const newTitle = input('text', 'Title', 'data-nomvel-bookmark-title');
  const newUrl = input('text', 'Address (empty for a folder)', 'data-nomvel-bookmark-url');
  const add = button('Add', 'Add to this folder', 'data-nomvel-bookmark-add');
  bookmarkControls.append(newTitle, newUrl, add);
  const entries = element('ul', 'library-rows');
  entries.setAttribute('data-nomvel-bookmark-list', '');
  bookmarks.append(crumbs, bookmarkControls, entries);

  // Notes.
  const notesPane = element('div', 'library-notes');
  const noteControls = element('div', 'library-controls');
  const noteQuery = input('search', 'Search notes', 'data-nomvel-notes-query');
  const noteTitle = input('text', 'Title of a new note', 'data-nomvel-notes-title');
  const startNote = button('New note', 'Start a note with this title', 'data-nomvel-notes-new');
  const showFolder = button('Show folder', 'Show the notes folder in the file manager', 'data-nomvel-notes-folder');
  noteControls.append(noteQuery, noteTitle, startNote, showFolder);
  const noteRows = element('ul', 'library-rows');
  noteRows.setAttribute('data-nomvel-notes-list', '');
  notesPane.append(noteControls, noteRows);
  page.append(header, note, history, bookmarks, notesPane);
  shell.append(page);

  const state = { section: 'history', visits: [], listing: null, folder: null, notes: [], asked: 0, menuItem: null };
  const say = (text) => {
    note.textContent = text ?? '';
  };
  const dataCall = dataCaller(invoke, profile, say);

  function readHistory() {
    state.asked += 1;
    const asked = state.asked;
    const asking = libraryCalls.historyPage(query.value.trim(), range.value);
    return dataCall('history_call', asking, 'History').then((reply) => {
      if (asked !== state.asked || reply?.kind !== 'page') return;
      state.visits = reply.visits ?? [];
      renderHistory();
    });
  }
  function renderHistory() {
    visits.replaceChildren(
      ...state.visits.map((visit) => {
        const row = element('li');
        row.dataset.nomvelVisit = String(visit.id);
        const link = button(visit.title || visit.url, `Open ${visit.title || visit.url}`);
        link.className = 'library-open';
        link.addEventListener('click', () => open(visit.url));
        const detail = element('span', 'library-detail', `${visit.url} \u00b7 ${whenText(visit.visited_at)}`);
        const named = visit.title || visit.url;
        const forget = button('\u00d7', `Remove ${named} from history`, 'data-nomvel-history-forget');
        forget.addEventListener('click', () =>
          dataCall('history_call', libraryCalls.forget(visit.url), 'Remove').then((reply) => {
            if (reply) say(`Removed ${reply.count} visit${reply.count === 1 ? '' : 's'}`);
            readHistory();
          }));
        row.append(link, detail, forget);
        return row;
      }),
    );
    if (!state.visits.length) {
      visits.append(element('li', 'library-empty', query.value.trim() ? 'No page matches' : 'No history'));
    }
    retitle();
  }
  query.addEventListener('input', () => readHistory());
  range.addEventListener('change', () => readHistory());

  function readBookmarks() {
    state.asked += 1;
    const asked = state.asked;
    return dataCall('bookmark_call', libraryCalls.list(state.folder), 'Bookmarks').then((reply) => {
      if (asked !== state.asked || reply?.kind !== 'listing') return;
      state.listing = reply;
      renderBookmarks();
    });
  }
  // Resolves, once the folder is read again, to whether the change was taken.
  const change = (callArgs, what) =>
    dataCall('bookmark_call', callArgs, what).then((reply) => {
      if (reply) say('');
      return readBookmarks().then(() => Boolean(reply));
    });
  function enter(folder) {
    state.folder = folder;
    readBookmarks();
  }
  function renderBookmarks() {
    const listing = state.listing;
    const path = listing?.path ?? [];
    const top = button('Bookmarks', 'All bookmarks');
    top.addEventListener('click', () => enter(null));
    crumbs.replaceChildren(top, ...path.flatMap((crumb) => {
      const step = button(crumb.title, `Folder ${crumb.title}`);
      step.addEventListener('click', () => enter(crumb.id));
      return [element('span', '', ' \u203a '), step];
    }));
    const items = listing?.items ?? [];
    entries.replaceChildren(
      ...items.map((item) => {
        const row = element('li');
        row.dataset.nomvelBookmark = item.id;
        const folder = item.url == null;
        const named = item.title || item.url;
        const title = button(`${folder ? '\u25b8 ' : ''}${named}`,
          folder ? `Folder ${item.title}` : `Open ${named}`);
        title.className = 'library-open';
        title.addEventListener('click', () => (folder ? enter(item.id) : open(item.url)));
        const count = `${item.children} item${item.children === 1 ? '' : 's'}`;
        const detail = element('span', 'library-detail', folder ? count : item.url);
        // A right click opens the bookmark menu for the row; its chosen item comes back for the row kept here.
        row.addEventListener('contextmenu', (event) => {
          event.preventDefault();
          state.menuItem = { item, rename: () => rename.click() };
          invoke('bookmark_menu_popup', { x: event.clientX, y: event.clientY, folder }).then(
            (shown) => say(shown === false ? 'Bookmark menu: not shown' : ''),
            (error) => say(`Bookmark menu: ${failureText(error)}`),
          );
        });
        const rename = button('Rename', `Rename ${item.title}`, 'data-nomvel-bookmark-rename');
        rename.addEventListener('click', () => {
          const field = input('text', `New title for ${item.title}`, 'data-nomvel-bookmark-new-title');
          field.value = item.title;
          field.addEventListener('keydown', (event) => {
            if (event.key === 'Escape') renderBookmarks();
            if (event.key !== 'Enter') return;
            const titleText = field.value.trim();
            if (titleText) change(libraryCalls.rename(item.id, titleText), 'Rename');
          });
          title.replaceWith(field);
          field.focus();
          field.select();
        });
        const ways = [['\u2191', 'up', 'Move up'], ['\u2193', 'down', 'Move down'],
          ['\u21b3', 'in', 'Move into the folder listed above'], ['\u21b0', 'out', 'Move to the folder above']];
        const moves = ways.map(([text, where, label]) => {
            const movement = libraryCalls.move(item, items, state.folder, path, where);
            const made = button(text, `${label}: ${item.title}`);
            made.disabled = !movement;
            made.addEventListener('click', () => movement && change(movement, 'Move'));
            return made;
          });
        const remove = button('\u00d7', `Delete ${item.title}`, 'data-nomvel-bookmark-delete');
        remove.addEventListener('click', () => change(libraryCalls.remove(item.id), 'Delete'));
        row.append(title, detail, rename, ...moves, remove);
        return row;
      }),
    );
    if (!items.length) entries.append(element('li', 'library-empty', 'No bookmarks here'));
    retitle();
  }
  add.addEventListener('click', () => {
    const titleText = newTitle.value.trim();
    const url = newUrl.value.trim();
    if (!titleText && !url) return say('Add: give a title, and an address for a bookmark');
    const callArgs = url
      ? libraryCalls.addLink(state.folder, titleText || url, url)
      : libraryCalls.addFolder(state.folder, titleText);
    // A refused one keeps what the person typed, to be put right.
    return change(callArgs, 'Add').then((taken) => {
      if (!taken) return;
      newTitle.value = '';
      newUrl.value = '';
    });
  });
  // Enter in either field adds: a folder has a title and no address, so the title's own Enter must make it.
  for (const field of [newTitle, newUrl]) {
    field.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') add.click();
    });
  }

  // A note call answers its response; an error response is named on the page's note.
  const noteCall = (callArgs, what) =>
    dataCall('note_call', callArgs, what).then((reply) => {
      const answer = reply?.response ?? null;
      if (answer?.kind !== 'error') return answer;
      say(`${what}: ${failureText(answer)}`);
      return null;
    });
  function readNotes() {
    state.asked += 1;
    const asked = state.asked;
    return noteCall(libraryCalls.notesPage(noteQuery.value.trim()), 'Notes').then((answer) => {
      if (asked !== state.asked || answer?.kind !== 'page') return;
      state.notes = answer.items ?? [];
      renderNotes();
    });
  }
  const changeNote = (callArgs, what) =>
    noteCall(callArgs, what).then((answer) => {
      if (answer) say('');
      return readNotes();
    });
  function renderNotes() {
    noteRows.replaceChildren(
      ...state.notes.map((entry) => {
        const row = element('li');
        row.dataset.nomvelNote = entry.id;
        const named = entry.title || entry.path;
        const title = button(`${entry.pinned ? '\u2605 ' : ''}${named}`, `Show ${named} in the file manager`);
        title.className = 'library-open';
        title.addEventListener('click', () => noteCall(libraryCalls.reveal(entry.id), 'Show'));
        const detail = element('span', 'library-detail', entry.preview || entry.path);
        const pin = button(entry.pinned ? 'Unpin' : 'Pin', `${entry.pinned ? 'Unpin' : 'Pin'} ${named}`,
          'data-nomvel-note-pin');
        pin.addEventListener('click', () => changeNote(libraryCalls.pin(entry), 'Pin'));
        const trash = button('\u00d7', `Move ${named} to the trash`, 'data-nomvel-note-trash');
        trash.addEventListener('click', () => changeNote(libraryCalls.trash(entry.id), 'Trash'));
        row.append(title, detail, pin, trash);
        return row;
      }),
    );
    if (!state.notes.length) {
      noteRows.append(element('li', 'library-empty', noteQuery.value.trim() ? 'No note matches' : 'No notes'));
    }
    retitle();
  }
  noteQuery.addEventListener('input', () => readNotes());
  startNote.addEventListener('click', () => {
    const titleText = noteTitle.value.trim();
    if (!titleText) return say('New note: give it a title');
    return changeNote(libraryCalls.startNote(noteRequestId(), titleText), 'New note').then(() => {
      noteTitle.value = '';
    });
  });
  noteTitle.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') startNote.click();
  });
  showFolder.addEventListener('click', () => noteCall(libraryCalls.reveal(null), 'Show folder'));

  function select(section) {
    state.section = section;
    historyTab.setAttribute('aria-pressed', String(section === 'history'));
    bookmarksTab.setAttribute('aria-pressed', String(section === 'bookmarks'));
    notesTab.setAttribute('aria-pressed', String(section === 'notes'));
    history.hidden = section !== 'history';
    bookmarks.hidden = section !== 'bookmarks';
    notesPane.hidden = section !== 'notes';
    say('');
    if (section === 'history') {
      readHistory();
      query.focus();
    } else if (section === 'notes') {
      readNotes();
      noteQuery.focus();
    } else {
      readBookmarks();
    }
  }
  historyTab.addEventListener('click', () => select('history'));
  bookmarksTab.addEventListener('click', () => select('bookmarks'));
  notesTab.addEventListener('click', () => select('notes'));
  closeButton.addEventListener('click', () => close());
  page.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && (event.target === query || event.target === noteQuery) && event.target.value) return;
    const field = event.target instanceof HTMLInputElement && event.target !== query && event.target !== noteQuery;
    if (event.key === 'Escape' && !field) close();
  });

  return {
    get shown() {
      return !page.hidden;
    },
    // `surface` names the window's surface the page is shown on: History, or Notes for the notes alone.
    show(section, surface = 'history') {
      page.hidden = false;
      shell.dataset.nomvelSurface = surface;
      select(section ?? state.section);
    },
    hide() {
      page.hidden = true;
      state.asked += 1;
      state.visits = [];
      state.listing = null;
      state.notes = [];
    },
    // The item chosen in the bookmark menu, for the bookmark whose menu was opened last; it is taken once.
    bookmarkMenu(choice) {
      const chosen = state.menuItem;
      state.menuItem = null;
      if (!chosen || page.hidden || state.section !== 'bookmarks') return undefined;
      const { item } = chosen;
      const folder = item.url == null;
      if (choice === 'open') return folder ? enter(item.id) : open(item.url, true);
      if (choice === 'openNewTab' && !folder) return open(item.url, false);
      if (choice === 'copyLink' && !folder) return copy(item.url).then(say);
      if (choice === 'rename') return chosen.rename();
      if (choice === 'remove' || choice === 'removeFolder') return change(libraryCalls.remove(item.id), 'Delete');
      return undefined;
    },
    // A new note: the notes are shown with the caret in the title of the note to start.
    startNote() {
      select('notes');
      noteTitle.focus();
      noteTitle.select?.();
    },
    // Notes changed on disk, by this browser or another program: the shown list of that profile is read again.
    notesChanged(detail) {
      if (page.hidden || state.section !== 'notes' || detail?.profile !== profile()) return;
      readNotes();
    },
    // What the window's title says of the page while it is shown.
    title() {
      if (page.hidden) return '';
      if (state.section === 'history') {
        return `history: ${state.visits.map((visit) => visit.title || visit.url).join(' | ') || 'none'}`;
      }
      if (state.section === 'notes') {
        return `notes: ${state.notes.map((entry) => entry.title || entry.path).join(' | ') || 'none'}`;
      }
      const items = state.listing?.items ?? [];
      return `bookmarks: ${items.map((item) => item.title || item.url).join(' | ') || 'none'}`;
    },
  };
}
