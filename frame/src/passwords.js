// The Passwords page over the page area, shown while the window is on its Settings surface and the person asked for
// the passwords (the menu's Passwords row): the profile's vault. While the profile has none, a master password typed
// there creates it; while it is locked, the master password opens it; open, it lists the saved sign-ins, each with
// "Reveal" (the password shown in its row for half a minute, once the person confirmed) and "Delete" (once
// confirmed), then "Import" (a CSV file the person picks) and "Lock". The vault's state is kept here for the whole
// chrome: the save offer and the fill rows beside the tabs read it. No answer of the vault is ever written to the
// console: one may carry a password.
import { button, element, fieldForm, input, surfacePage } from './dom.js';
import { confirmingButton } from './confirm.js';
import { hostOf } from './text.js';

export const VAULT_PROBLEMS = {
  unavailable: 'not available now',
  invalid: 'not accepted',
  locked: 'locked',
  wrong_password: 'wrong master password',
  storage: 'could not be stored',
  tampered: 'changed outside the program',
  duplicate: 'already saved',
  not_found: 'no vault yet',
  limit: 'too many or too large',
  private_profile: 'not kept in a private profile',
  stale_page: 'the page changed',
  no_field: 'no sign-in field on the page',
  busy: 'busy, try again',
  unsupported: 'not supported',
};

// What a refusal means for the call that drew it, where the bare code would leave the person guessing.
const CALL_PROBLEMS = {
  create: { invalid: 'a new master password needs at least 12 characters and at most 1,024 bytes' },
  import_csv: { invalid: 'the file is not a CSV with url, username and password columns' },
};

const REVEALED_FOR_MS = 30000;

// What the page's status line says of the vault: its state, then the last note ('' before the first answer).
export function vaultStatusText(state, count, note) {
  const named = { unlocked: `${count} saved`, locked: 'locked', absent: 'none yet', private: 'not kept in a private profile' };
  return [named[state] ?? '', note].filter((text) => text).join(', ');
}

// What the vault shows after an answer: a snapshot (or an import's) replaces the state and the sign-ins; a refusal
// keeps them and names why, a refusal for a lock or a private profile also changes the state; null for any other
// answer, which its caller reads itself. `call` is the kind of the call answered.
export function vaultAfter(vault, response, call = '') {
  if (!response) return null;
  if (response.kind === 'snapshot' || response.kind === 'imported') {
    const view = response.view;
    return {
      state: view.state,
      entries: view.state === 'unlocked' ? view.entries : [],
      note: response.kind === 'imported'
        ? `imported ${response.added} (${response.duplicates} already saved, ${response.skipped} skipped)`
        : '',
    };
  }
  if (response.kind === 'refused') {
    const state = { locked: 'locked', private_profile: 'private' }[response.error] ?? vault.state;
    const note = CALL_PROBLEMS[call]?.[response.error] ?? VAULT_PROBLEMS[response.error] ?? response.error;
    return { state, entries: state === 'unlocked' ? vault.entries : [], note };
  }
  return null;
}

// `invoke(name, args)` calls the native side; `close()` leaves the page; `retitle()` names it in the window's title;
// `changed()` tells the chrome the vault's state changed, for the offers beside the tabs.
export function mountPasswords(shell, { invoke, close, retitle, changed = () => {} }) {
  const { page } = surfacePage('passwords-page', 'data-nomvel-vault', 'Passwords', close, 'data-nomvel-vault-close');
  const status = element('p', 'passwords-status');
  status.setAttribute('role', 'status');
  const master = input('password', 'Master password', 'data-nomvel-vault-master');
  master.autocomplete = 'off';
  const { form: unlock, submit: openButton } = fieldForm('passwords-unlock', master, 'Unlock', 'data-nomvel-vault-open');
  const entries = element('ul', 'passwords-entries');
  entries.setAttribute('data-nomvel-vault-entries', '');
  entries.setAttribute('aria-label', 'Saved sign-ins');
  const actions = element('div', 'passwords-actions');
  const importButton = button('Import', 'Import passwords from a CSV file', 'data-nomvel-vault-import');
  const lockButton = button('Lock', 'Lock the vault', 'data-nomvel-vault-lock');
  actions.append(importButton, lockButton);
  page.append(status, unlock, entries, actions);
  shell.append(page);
  page.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') close();
  });

  const vault = { profile: '', state: '', entries: [], note: '' };
  function vaultCall(call) {
    const profile = vault.profile;
    if (!profile) return Promise.resolve(null);
    return invoke('passwords_call', { expectedProfile: profile, call }).then(
      (reply) => (reply && reply.profile === profile && vault.profile === profile ? reply.response : null),
      () => {
        console.error('[nomvel] passwords_call', call.kind, 'failed');
        return null;
      },
    );
  }
  function take(response, call = '') {
    const after = vaultAfter(vault, response, call);
    if (!after) return response;
    Object.assign(vault, after);
    render();
    changed();
    return response;
  }
  function render() {
    const open = vault.state === 'unlocked';
    const closed = vault.state === 'locked' || vault.state === 'absent';
    page.dataset.nomvelVaultState = vault.state;
    const said = vaultStatusText(vault.state, vault.entries.length, vault.note);
    status.textContent = said ? `Passwords: ${said}` : 'Passwords: asking';
    unlock.hidden = !closed;
    openButton.textContent = vault.state === 'absent' ? 'Create' : 'Unlock';
    master.placeholder = vault.state === 'absent' ? 'New master password' : 'Master password';
    actions.hidden = !open;
    entries.replaceChildren(...vault.entries.map(entryRow));
    // A closed vault's field takes the keyboard while the page is shown, so the person types the master password.
    const idle = document.activeElement === page || document.activeElement === document.body;
    if (closed && !page.hidden && idle) master.focus();
    retitle();
  }
  function entryRow(entry) {
    const row = element('li');
    row.dataset.nomvelVaultEntry = entry.id;
    const label = element('span', '', `${hostOf(entry.origin) || entry.origin} ${entry.username}`);
    const shown = element('code');
    const reveal = confirmingButton('Reveal', 'Show password?', () =>
      vaultCall({ kind: 'reveal', entry_id: entry.id }).then((response) => {
        if (response?.kind !== 'revealed') return take(response);
        shown.textContent = response.password;
        setTimeout(() => { shown.textContent = ''; }, REVEALED_FOR_MS);
        return response;
      }),
    );
    const remove = confirmingButton('Delete', 'Delete for good?', () =>
      vaultCall({ kind: 'delete', entry_id: entry.id }).then(take));
    row.append(label, shown, reveal, remove);
    return row;
  }
  // Opens the vault with the master password typed (creating it when the profile has none); true once it is open.
  async function openVault(typed) {
    if (!vault.state) take(await vaultCall({ kind: 'status' }));
    if (vault.state === 'unlocked') return true;
    if (vault.state !== 'locked' && vault.state !== 'absent') return false;
    const kind = vault.state === 'absent' ? 'create' : 'unlock';
    take(await vaultCall({ kind, master_password: typed }), kind);
    return vault.state === 'unlocked';
  }
  unlock.addEventListener('submit', (event) => {
    event.preventDefault();
    const typed = master.value;
    master.value = '';
    openVault(typed);
  });
  lockButton.addEventListener('click', () => vaultCall({ kind: 'lock' }).then(take));
  importButton.addEventListener('click', () =>
    vaultCall({ kind: 'import_csv' }).then((response) => (response?.kind === 'cancelled' ? response : take(response, 'import_csv'))));

  return {
    get shown() {
      return !page.hidden;
    },
    get state() {
      return vault.state;
    },
    show() {
      page.hidden = false;
      // A page of the Settings surface: the native checks find the window on it.
      shell.dataset.nomvelSurface = 'settings';
      page.focus();
      render();
      vaultCall({ kind: 'status' }).then(take);
    },
    hide() {
      page.hidden = true;
      master.value = '';
      for (const shown of entries.querySelectorAll('code')) shown.textContent = '';
    },
    // The profile in front changed: its vault is asked for its state.
    takeProfile(profile) {
      if ((profile ?? '') === vault.profile) return;
      Object.assign(vault, { profile: profile ?? '', state: '', entries: [], note: '' });
      render();
      changed();
      vaultCall({ kind: 'status' }).then(take);
    },
    said: () => vaultStatusText(vault.state, vault.entries.length, vault.note),
    call: vaultCall,
    take,
    open: openVault,
    title() {
      if (page.hidden) return '';
      return `passwords: ${vaultStatusText(vault.state, vault.entries.length, vault.note) || 'asking'}`;
    },
  };
}
