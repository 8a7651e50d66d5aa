// The keyboard shortcuts of the Settings page: the launcher's shortcut, which works from anywhere on the desktop, and
// the browser's own commands with the key each has now. A change is recorded from the next combination pressed:
// while it is recorded the program lets every key through to the page, so that pressing a shortcut in use records
// it rather than runs it.
import { button, element } from './dom.js';
import { failureText } from './text.js';

// The names of the keys a shortcut may end with, by their `KeyboardEvent.code`, as both the keymap's and the
// launcher's parsers read them.
const KEY_NAMES = {
  Space: 'Space', Enter: 'Enter', NumpadEnter: 'Enter', Escape: 'Escape', Tab: 'Tab', Backspace: 'Backspace',
  Delete: 'Delete', Home: 'Home', End: 'End', PageUp: 'PageUp', PageDown: 'PageDown', ArrowUp: 'Up',
  ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right', Minus: '-', Equal: '=', Comma: ',', Period: '.',
  Slash: '/', Semicolon: ';', Backquote: '`', BracketLeft: '[', BracketRight: ']', Quote: "'", Backslash: '\\',
};

// The accelerator text of a key press, modifiers first ("Ctrl+Shift+T"); null while only modifiers are held or for
// a key no shortcut can name.
export function acceleratorOfKey(event) {
  const code = String(event.code ?? '');
  let key = KEY_NAMES[code];
  if (/^Key[A-Z]$/.test(code)) key = code.slice(3);
  else if (/^Digit[0-9]$/.test(code)) key = code.slice(5);
  else if (/^F([1-9]|1[0-9]|2[0-4])$/.test(code)) key = code;
  if (!key) return null;
  const held = [];
  if (event.ctrlKey) held.push('Ctrl');
  if (event.altKey) held.push('Alt');
  if (event.shiftKey) held.push('Shift');
  if (event.metaKey) held.push('Super');
  return [...held, key].join('+');
}

// What the person reads of a binding the keymap did not take; null once it is in force.
export function keymapOutcomeText(outcome, titleOf = (id) => id) {
  switch (outcome?.kind) {
    case 'applied': return null;
    case 'conflict': return `Already the shortcut of \u201c${titleOf(outcome.command)}\u201d`;
    case 'unbindable': return 'Needs Ctrl, or it would type text';
    case 'reserved': return 'Kept by the system or by text editing';
    case 'fixed': return 'This command keeps its shortcut';
    case 'unavailable': return 'Shortcuts cannot be changed now';
    default: return 'Not a shortcut';
  }
}

// Why the launcher did not take a shortcut.
export function rejectionText(reason) {
  switch (reason) {
    case 'needs_modifier': return 'Needs Ctrl or Alt: Shift alone would type a capital';
    case 'system': return 'The system answers to it';
    case 'app_command': return 'Programs use it for their own commands';
    case 'unavailable': return 'Another program holds it';
    case 'unsupported': return 'Managed elsewhere on this system';
    default: return 'Not a shortcut';
  }
}

// The keymap's groups in the order the page shows them.
const GROUP_TITLES = {
  app: 'Application', file: 'File', edit: 'Edit', view: 'View', history: 'History', bookmarks: 'Bookmarks',
  window: 'Window', help: 'Help', keys: 'More keys', global: 'Everywhere', work: 'Work',
};

// A combination as the person reads it here: the platform-neutral "CmdOrCtrl" of a stored accelerator is Ctrl.
const CONTROL_NAMES = ['CmdOrCtrl', 'CommandOrControl'];
export function shownAccelerator(accelerator) {
  return accelerator.split('+').map((key) => (CONTROL_NAMES.includes(key) ? 'Ctrl' : key)).join('+');
}

// Adds the shortcuts' groups to `body`; `read()` shows them as the program holds them now.
export function mountShortcuts(body, { invoke }) {
  const launcher = element('fieldset', 'settings-group');
  launcher.append(element('legend', '', 'Launcher'));
  const launcherRow = element('div', 'settings-row');
  launcherRow.dataset.nomvelShortcut = 'launcher';
  const launcherKeys = element('kbd', 'shortcut-keys');
  const launcherChange = button('Change', 'Change the launcher\u2019s shortcut');
  const launcherNote = element('span', 'settings-note');
  launcherNote.setAttribute('role', 'status');
  launcherRow.append(element('label', '', 'Open the launcher from anywhere'), launcherKeys, launcherChange, launcherNote);
  launcher.append(launcherRow);

  const commands = element('fieldset', 'settings-group');
  commands.append(element('legend', '', 'Keyboard shortcuts'));
  const list = element('div', 'shortcut-list');
  list.setAttribute('data-nomvel-shortcuts', '');
  const resetAll = button('Reset all shortcuts');
  const listNote = element('span', 'settings-note');
  listNote.setAttribute('role', 'status');
  commands.append(list, resetAll, listNote);
  body.append(launcher, commands);

  let entries = [];
  const titleOf = (id) => entries.find((entry) => entry.id === id)?.title ?? id;

  // One combination at a time, taken ahead of every other key handler of the window.
  let recorder = null;
  function stopRecording() {
    if (!recorder) return;
    window.removeEventListener('keydown', recorder.listener, true);
    const { stop } = recorder;
    recorder = null;
    return stop();
  }
  function record(note, start, stop, take) {
    stopRecording();
    note.textContent = 'Press the new shortcut (Escape cancels)';
    const listener = (event) => {
      event.preventDefault();
      event.stopImmediatePropagation();
      if (event.code === 'Escape' && !event.ctrlKey && !event.altKey && !event.shiftKey && !event.metaKey) {
        note.textContent = '';
        return stopRecording();
      }
      const accelerator = acceleratorOfKey(event);
      if (!accelerator) return undefined;  // a modifier alone: wait for the key
      return Promise.resolve(stopRecording()).then(() => take(accelerator));
    };
    recorder = { listener, stop };
    window.addEventListener('keydown', listener, true);
    return invoke(...start).catch((error) => {
      note.textContent = failureText(error);
    });
  }

  function showLauncher(trigger) {
    launcherKeys.textContent = shownAccelerator(trigger?.shortcut ?? '');
    launcherChange.disabled = !trigger?.editable;
    if (trigger && !trigger.registered) launcherNote.textContent = 'Not registered: another program may hold it';
  }
  function readLauncher() {
    return invoke('launcher_trigger', {}).then(showLauncher, (error) => {
      launcherNote.textContent = failureText(error);
    });
  }
  launcherChange.addEventListener('click', () =>
    record(launcherNote, ['launcher_record_shortcut', { active: true }],
      () => invoke('launcher_record_shortcut', { active: false }),
      (accelerator) => invoke('launcher_set_shortcut', { accelerator }).then(
        (change) => {
          showLauncher(change?.trigger);
          launcherNote.textContent = change?.type === 'applied' ? 'Saved' : rejectionText(change?.reason);
        },
        (error) => {
          launcherNote.textContent = failureText(error);
        },
      )));

  function bind(entry, note, accelerator, replace) {
    return invoke('keymap_bind', { id: entry.id, accelerator, replace }).then(
      (outcome) => {
        const refused = keymapOutcomeText(outcome, titleOf);
        if (!refused) return readCommands();
        note.replaceChildren(refused);
        if (outcome.kind === 'conflict') {
          const take = button('Use it here', `Take ${accelerator} from ${titleOf(outcome.command)}`);
          take.addEventListener('click', () => bind(entry, note, accelerator, true));
          note.append(' ', take);
        }
        return undefined;
      },
      (error) => {
        note.textContent = failureText(error);
      },
    );
  }
  function row(entry) {
    const line = element('div', 'settings-row');
    line.dataset.nomvelShortcut = entry.id;
    const keys = element('kbd', 'shortcut-keys', entry.accelerator ? shownAccelerator(entry.accelerator) : 'None');
    const note = element('span', 'settings-note');
    note.setAttribute('role', 'status');
    line.append(element('label', '', entry.title), keys);
    if (entry.customizable) {
      const change = button('Change', `Change the shortcut of ${entry.title}`);
      change.addEventListener('click', () =>
        record(note, ['keymap_record', { active: true }], () => invoke('keymap_record', { active: false }),
          (accelerator) => bind(entry, note, accelerator, false)));
      line.append(change);
      if (entry.accelerator) {
        const remove = button('Remove', `Remove the shortcut of ${entry.title}`);
        remove.addEventListener('click', () => bind(entry, note, null, false));
        line.append(remove);
      }
      if (entry.customized) {
        const reset = button('Reset', `Give ${entry.title} its own shortcut again`);
        reset.addEventListener('click', () => invoke('keymap_reset', { id: entry.id }).then(readCommands));
        line.append(reset);
      }
    }
    line.append(note);
    return line;
  }
  function readCommands() {
    return invoke('keymap_entries', {}).then(
      (answer) => {
        entries = Array.isArray(answer) ? answer : [];
        const groups = [];
        for (const entry of entries) {
          let group = groups.find((g) => g.name === entry.group);
          if (!group) groups.push((group = { name: entry.group, rows: [] }));
          group.rows.push(row(entry));
        }
        list.replaceChildren(...groups.flatMap((group) => [
          element('h2', 'shortcut-group', GROUP_TITLES[group.name] ?? group.name), ...group.rows]));
        listNote.textContent = entries.length ? '' : 'Shortcuts are not available now';
      },
      (error) => {
        listNote.textContent = failureText(error);
      },
    );
  }
  resetAll.addEventListener('click', () => invoke('keymap_reset', { id: null }).then(readCommands));

  return {
    read() {
      launcherNote.textContent = '';
      return Promise.all([readLauncher(), readCommands()]);
    },
    // Leaving the page ends a recording, so that the shortcuts work again.
    leave() {
      return stopRecording();
    },
  };
}
