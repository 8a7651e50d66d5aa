// The menu the chrome's menu button opens, above the button in the column no page covers: the pages a person goes
// to (history, bookmarks, downloads, passwords, profiles, settings), the native tools menu, the tab switcher and a relaunch of the program,
// then the program's full application menu. Each row calls a command the contract names; a row the native side
// refused names its failure where the person clicked, on the button's note.
import { button, element } from './dom.js';

// The rows in order; `null` is a separator. A row runs a keyboard command of the keymap (`id`) or a command of its
// own (`command`).
export const CHROME_MENU_ROWS = [
  { label: 'History', id: 'tool.history' },
  { label: 'Bookmarks', id: 'tool.bookmarks' },
  { label: 'Downloads', id: 'tool.downloads' },
  { label: 'Passwords', id: 'settings.passwords', mark: 'data-nomvel-menu-passwords' },
  { label: 'Profiles', id: 'settings.profiles', mark: 'data-nomvel-menu-profiles' },
  { label: 'Settings', id: 'browser.settings' },
  { label: 'Tools', command: 'tools_menu_popup', at: true, mark: 'data-nomvel-menu-tools' },
  null,
  { label: 'Switch tabs', command: 'tab_switcher_open', mark: 'data-nomvel-switcher' },
  { label: 'Relaunch Nomvel', command: 'app_relaunch', mark: 'data-nomvel-relaunch' },
  null,
  { label: 'All menus', command: 'menu_popup', at: true, mark: 'data-nomvel-menu-all' },
];

// The command a row asks for and its arguments; a row that opens a native menu opens it at `point`.
export function chromeMenuCall(row, point = { x: 0, y: 0 }) {
  if (row.id) return ['run_command', { id: row.id }];
  return [row.command, row.at ? { x: point.x, y: point.y } : {}];
}

// Where the arrow keys move the focus among `count` rows from `at` (-1: none focused yet); undefined for another key.
export function menuKeyStep(key, at, count) {
  if (count === 0) return undefined;
  if (key === 'ArrowDown') return at < 0 ? 0 : (at + 1) % count;
  if (key === 'ArrowUp') return at < 0 ? count - 1 : (at + count - 1) % count;
  if (key === 'Home') return 0;
  if (key === 'End') return count - 1;
  return undefined;
}

// `call(name, args)` answers the failure's text or none; `say(text)` shows it beside the toolbar.
export function mountChromeMenu(shell, opener, { call, say }) {
  const list = element('div', 'chrome-menu');
  list.setAttribute('role', 'menu');
  list.setAttribute('aria-label', 'Menu');
  list.setAttribute('data-nomvel-chrome-menu', '');
  list.hidden = true;
  const rows = [];
  for (const row of CHROME_MENU_ROWS) {
    if (!row) {
      list.append(element('hr'));
      continue;
    }
    const item = button(row.label, row.label, row.mark);
    item.setAttribute('role', 'menuitem');
    item.tabIndex = -1;
    item.addEventListener('click', () => {
      const box = opener.getBoundingClientRect();
      close(false);
      const [name, args] = chromeMenuCall(row, { x: box.left, y: box.top });
      call(name, args).then((failure) => say(failure ? `${row.label}: ${failure}` : ''));
    });
    rows.push(item);
    list.append(item);
  }
  shell.append(list);
  opener.setAttribute('aria-haspopup', 'menu');
  opener.setAttribute('aria-expanded', 'false');

  function open() {
    list.hidden = false;
    opener.setAttribute('aria-expanded', 'true');
    rows[0].focus();
  }
  function close(refocus) {
    list.hidden = true;
    opener.setAttribute('aria-expanded', 'false');
    if (refocus) opener.focus();
  }
  opener.addEventListener('click', () => (list.hidden ? open() : close(false)));
  list.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      close(true);
      return;
    }
    const to = menuKeyStep(event.key, rows.indexOf(document.activeElement), rows.length);
    if (to === undefined) return;
    event.preventDefault();
    rows[to].focus();
  });
  // A press anywhere else puts the menu away, as a native menu goes.
  document.addEventListener('pointerdown', (event) => {
    if (!list.hidden && !list.contains(event.target) && !opener.contains(event.target)) close(false);
  }, true);
  return {
    get shown() {
      return !list.hidden;
    },
    close: () => close(false),
  };
}
