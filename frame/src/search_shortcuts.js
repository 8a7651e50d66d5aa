// Settings' search shortcuts: a keyword typed before a query ("w rust") or "!w" anywhere in it sends the query to one
// site. The list is the setting "search.shortcuts", stored whole at each change; an empty setting stands for the
// built-in list, which the program gives. A built-in shortcut may be switched off; the person's own are added with
// a name, their keywords and a search address holding "{query}", and removed again.
import { button, element, input } from './dom.js';
import { answerFailure, failureText } from './text.js';

export const SHORTCUTS_KEY = 'search.shortcuts';
const KEYWORD = /^[A-Za-z0-9_-]{1,32}$/;
// The program bounds names and addresses in UTF-8 bytes.
const bytesOf = (text) => new TextEncoder().encode(text).length;

// The list the setting's text stands for: the built-in list for an empty or unreadable text.
export function shortcutsOf(stored, builtins) {
  if (typeof stored === 'string' && stored) {
    try {
      const list = JSON.parse(stored);
      if (Array.isArray(list)) return list;
    } catch {
      // The program stores only lists it reads back; anything else counts as none.
    }
  }
  return Array.isArray(builtins) ? builtins : [];
}

const isCustom = (shortcut) => typeof shortcut?.id === 'string' && shortcut.id.startsWith('custom:');

// The person's own shortcut from what they typed, or why it cannot be one, checked as the program checks a stored
// list so that a refusal names the field: the keywords split at blanks or commas (a leading "!" dropped), each
// letters, digits, "-" or "_", none already a keyword; an https address with "{query}" exactly once.
export function customShortcut({ name, keywords, address }, list) {
  const named = String(name ?? '').trim();
  if (!named || bytesOf(named) > 80) return { error: 'Give the shortcut a name of at most 80 bytes (a letter beyond plain ASCII takes two to four)' };
  const words = String(keywords ?? '').split(/[\s,]+/).map((word) => word.replace(/^!/, '')).filter(Boolean);
  if (!words.length || words.length > 8) return { error: 'Give one to eight keywords' };
  const taken = new Map(list.flatMap((shortcut) => (shortcut.keywords ?? []).map((word) => [word.toLowerCase(), shortcut.name])));
  const seen = new Set();
  for (const word of words) {
    if (!KEYWORD.test(word)) return { error: `\u201c${word}\u201d: a keyword is letters, digits, - or _` };
    const lower = word.toLowerCase();
    if (taken.has(lower)) return { error: `\u201c${word}\u201d is already the keyword of ${taken.get(lower)}` };
    if (seen.has(lower)) return { error: `\u201c${word}\u201d is given twice` };
    seen.add(lower);
  }
  const text = String(address ?? '').trim();
  let parsed = null;
  try {
    parsed = new URL(text.replace('{query}', 'nomvel'));
  } catch {
    parsed = null;
  }
  if (!parsed || parsed.protocol !== 'https:' || !parsed.hostname || text.split('{query}').length !== 2 || parsed.hash
    || bytesOf(text) > 2048) {
    return { error: 'The search address is an https address with {query} where the words go' };
  }
  let id = `custom:${words[0].toLowerCase()}`;
  for (let n = 2; list.some((shortcut) => shortcut.id === id); n += 1) id = `custom:${words[0].toLowerCase()}-${n}`;
  return {
    shortcut: {
      id, name: named, keywords: words, search_url: text, home_url: `https://${parsed.host}/`, domain: parsed.hostname,
      enabled: true,
    },
  };
}

// The window's title words: how many shortcuts are on, and the person's own by their first keyword.
export function shortcutsTitle(list) {
  const on = list.filter((shortcut) => shortcut.enabled !== false).length;
  const own = list.filter(isCustom).map((shortcut) => `${shortcut.keywords?.[0]}${shortcut.enabled === false ? ' off' : ''}`);
  return `; shortcuts: ${on} of ${list.length}${own.length ? ` (${own.join(', ')})` : ''}`;
}

// `invoke(name, args)` answers the command's value or rejects; `retitle()` names the change in the window's title.
export function mountSearchShortcuts(group, { invoke, retitle = () => {} }) {
  const section = element('div', 'settings-shortcuts');
  section.setAttribute('data-nomvel-search-shortcuts', '');
  const heading = element('p', 'settings-note', 'Search shortcuts: type a keyword before your words, or !keyword anywhere in them');
  const name = input('text', 'Shortcut name', 'data-nomvel-shortcut-name');
  const keywords = input('text', 'Keywords', 'data-nomvel-shortcut-keywords');
  const address = input('text', 'Search address, with {query}', 'data-nomvel-shortcut-address');
  const add = button('Add shortcut', 'Add this search shortcut', 'data-nomvel-shortcut-add');
  const form = element('div', 'settings-row');
  form.append(name, keywords, address, add);
  const restore = button('Use the built-in shortcuts', 'Put back the built-in search shortcuts', 'data-nomvel-shortcut-restore');
  // What came of the person's last change, right below the form they typed in: after the list it was out of sight.
  const note = element('span', 'settings-note');
  note.setAttribute('role', 'status');
  const rows = element('ul', 'settings-permissions');
  section.append(heading, form, note, rows, restore);
  group.append(section);

  const state = { list: [], builtins: [], asked: 0 };
  for (const control of [name, keywords, address, add, restore]) control.disabled = true;

  function draw() {
    rows.replaceChildren(...state.list.map((shortcut, at) => {
      const row = element('li');
      row.dataset.nomvelShortcut = shortcut.id;
      const label = element('label', '', ` ${shortcut.name} \u2014 ${(shortcut.keywords ?? []).join(', ')}`);
      const on = document.createElement('input');
      on.type = 'checkbox';
      on.checked = shortcut.enabled !== false;
      on.addEventListener('change', () => save(state.list.map((s, i) => (i === at ? { ...s, enabled: on.checked } : s)), 'Saved'));
      label.prepend(on);
      row.append(label);
      if (isCustom(shortcut)) {
        const remove = button('Remove', `Remove the search shortcut ${shortcut.name}`);
        remove.addEventListener('click', () => save(state.list.filter((_, i) => i !== at), 'Removed'));
        row.append(remove);
      }
      return row;
    }));
    for (const control of [name, keywords, address, add, restore]) control.disabled = false;
  }
  function read() {
    state.asked += 1;
    const asked = state.asked;
    return Promise.all([
      invoke('setting_get', { key: SHORTCUTS_KEY }),
      invoke('search_shortcut_defaults', {}).then((list) => list, () => []),
    ]).then(([stored, builtins]) => {
      if (asked !== state.asked) return;
      state.builtins = Array.isArray(builtins) ? builtins : [];
      state.list = shortcutsOf(stored, state.builtins);
      draw();
      retitle();
    }, (error) => {
      note.textContent = failureText(error);
      retitle();
    });
  }
  // Stores the whole list (the empty text for the built-in one) and shows what the program kept.
  function save(list, done, value = JSON.stringify(list)) {
    note.textContent = 'saving\u2026';
    return invoke('setting_set', { key: SHORTCUTS_KEY, value }).then((answer) => {
      const failure = answerFailure(answer);
      if (failure) {
        note.textContent = `Not saved: ${failure}`;
        return read();
      }
      note.textContent = done;
      state.list = value ? list : state.builtins;
      draw();
      retitle();
      return true;
    }, (error) => {
      note.textContent = `Not saved: ${failureText(error)}`;
      return read();
    });
  }
  function submit() {
    const made = customShortcut({ name: name.value, keywords: keywords.value, address: address.value }, state.list);
    if (made.error) {
      note.textContent = made.error;
      retitle();
      return Promise.resolve(false);
    }
    return save([...state.list, made.shortcut], 'Added').then((saved) => {
      if (saved === true) for (const field of [name, keywords, address]) field.value = '';
      return saved;
    });
  }
  add.addEventListener('click', submit);
  for (const field of [name, keywords, address]) {
    field.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') submit();
    });
  }
  restore.addEventListener('click', () => save(state.builtins, 'The built-in shortcuts are back', ''));

  return {
    read,
    // What the window's title says of the section: the list, and what the last change came to.
    title: () => `${shortcutsTitle(state.list)}${note.textContent ? ` | ${note.textContent}` : ''}`,
  };
}
