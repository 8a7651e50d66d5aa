// The Profiles page over the page area, shown while the window is on its Settings surface and the person asked for
// the profiles (the menu's Profiles row, the profile menu's "Profile…"): every profile of the program with its
// picture, the one the window browses as marked. A profile's row switches the window to it, renames it, gives it
// another colour or a picture the person picks, and deletes it once confirmed; a name typed at the foot makes a new
// profile. The native profile menu opens from its button. A change the program refused is named in the row where
// the person made it; the list follows the profiles the shell sends.
import { button, element, fieldForm, input, surfacePage } from './dom.js';
import { confirmingButton } from './confirm.js';
import { answerFailure, failureText } from './text.js';

// The curated hues a profile's picture is drawn in, by the index the program stores (it keeps ten).
export const AVATAR_HUES = ['#5b6ee1', '#d9534f', '#2e9d5b', '#e8a33d', '#8e5bd6', '#1f9bb5', '#d6589b', '#6d7b89',
  '#a66a2c', '#3f8f8f'];
// What the colour list calls each hue, in its order: a number says nothing of the colour it picks.
export const AVATAR_HUE_NAMES = ['Blue', 'Red', 'Green', 'Amber', 'Purple', 'Cyan', 'Pink', 'Slate', 'Brown', 'Teal'];
const KIND_WORDS = { default: 'the first profile', named: '', incognito: 'private' };

// The letters a profile's picture shows: the first of its first two words, upper-cased.
export function initialsOf(name) {
  const words = String(name ?? '').trim().split(/\s+/).filter((word) => word);
  return words.slice(0, 2).map((word) => Array.from(word)[0].toUpperCase()).join('') || '?';
}

// The picture a new profile gets: initials in the first hue no profile has yet (the first once all are taken).
export function newProfileAvatar(view) {
  const taken = new Set((view?.profiles ?? []).map((profile) => profile.avatar?.color));
  const color = AVATAR_HUES.findIndex((hue, at) => !taken.has(at));
  return { style: 'initials', color: Math.max(color, 0), symbol: 0, photo: null };
}

// The avatar argument that keeps what `avatar` shows but for `change`; a photo is named only by a new pick's token,
// so a change of colour of a photo profile draws it in initials.
export function avatarInput(avatar, change) {
  const style = change.photo ? 'photo' : avatar?.style === 'symbol' ? 'symbol' : 'initials';
  return {
    style: change.style ?? style,
    color: change.color ?? avatar?.color ?? 0,
    symbol: change.symbol ?? avatar?.symbol ?? 0,
    photo: change.photo ?? null,
  };
}

// What a picture pick answered: the token of the picture chosen, or why there is none (null: the person cancelled).
export function pickOutcome(pick) {
  if (pick?.kind === 'picked' && typeof pick.token === 'string' && pick.token) return { token: pick.token };
  if (pick?.kind === 'cancelled') return null;
  if (pick?.kind === 'unsupported') return { failure: 'choosing a picture is not supported here' };
  return { failure: 'choosing a picture is not available now' };
}

// What the window's title says of the list: each name, the one in front starred.
export function profilesTitle(view) {
  if (!view) return 'profiles: asking';
  const names = view.profiles.map((profile) => `${profile.id === view.current ? '*' : ''}${profile.name}`);
  return `profiles: ${names.join(', ')}${view.private ? ' (private window)' : ''}`;
}

// `invoke(name, args)` calls the native side; `close()` leaves the page; `retitle()` names it in the window's title.
export function mountProfiles(shell, { invoke, close, retitle }) {
  const { page, header, closeButton } = surfacePage('profiles-page', 'data-nomvel-profiles', 'Profiles', close);
  const menuButton = button('Profile menu', 'Open the profile menu', 'data-nomvel-profile-menu');
  header.insertBefore(menuButton, closeButton);
  const status = element('p', 'profiles-status');
  status.setAttribute('role', 'status');
  const list = element('ul', 'profiles-list');
  list.setAttribute('data-nomvel-profiles-list', '');
  list.setAttribute('aria-label', 'Profiles');
  const createName = input('text', 'New profile name', 'data-nomvel-profile-new');
  const { form: create } = fieldForm('profiles-create', createName, 'Create profile');
  const createNote = element('span', 'profiles-note');
  createNote.setAttribute('role', 'status');
  create.append(createNote);
  page.append(status, list, create);
  shell.append(page);
  page.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && (event.target === page || event.target === createName)) close();
  });

  // The list as the shell last sent it, why it could not be read, and what the person's last change came to.
  const profiles = { view: null, failure: '', last: '' };
  const changeWords = { profiles_create: 'create', profiles_rename: 'rename', profiles_switch: 'switch',
    profiles_set_avatar: 'picture', profiles_delete: 'delete' };
  // A command whose refusal is named on `note`; the list is read again once it was accepted.
  function act(note, name, args) {
    note.textContent = '';
    return invoke(name, args).then(
      (answer) => {
        const failure = answerFailure(answer) ?? (answer === false ? 'not accepted now' : null);
        note.textContent = failure ?? '';
        profiles.last = `${changeWords[name] ?? name} ${failure ? `refused: ${failure}` : 'accepted'}`;
        retitle();
        if (!failure) read();
        return !failure;
      },
      (error) => {
        note.textContent = failureText(error);
        profiles.last = `${changeWords[name] ?? name} refused: ${note.textContent}`;
        retitle();
        return false;
      },
    );
  }
  function avatarOf(profile) {
    const picture = element('span', 'profile-avatar', profile.avatar?.style === 'photo' ? '\u25a3' : initialsOf(profile.name));
    picture.style.background = AVATAR_HUES[profile.avatar?.color ?? 0] ?? AVATAR_HUES[0];
    picture.setAttribute('aria-hidden', 'true');
    return picture;
  }
  function profileRow(profile, view) {
    const row = element('li');
    row.dataset.nomvelProfileId = profile.id;
    const current = profile.id === view.current && !view.private;
    if (current) row.setAttribute('aria-current', 'true');
    const kind = KIND_WORDS[profile.kind] ?? '';
    const name = input('text', `Name of ${profile.name}`, 'data-nomvel-profile-name');
    name.value = profile.name;
    const note = element('span', 'profiles-note', '');
    note.setAttribute('role', 'status');
    name.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') name.value = profile.name;
      if (event.key !== 'Enter' || !name.value.trim() || name.value === profile.name) return;
      act(note, 'profiles_rename', { profile: profile.id, name: name.value.trim() });
    });
    const switchButton = button(current ? 'In use' : 'Switch', `Switch to ${profile.name}`, 'data-nomvel-profile-switch');
    switchButton.disabled = current;
    switchButton.addEventListener('click', () => act(note, 'profiles_switch', { profile: profile.id }));
    const colour = document.createElement('select');
    colour.setAttribute('aria-label', `Colour of ${profile.name}`);
    AVATAR_HUE_NAMES.forEach((hue, at) => colour.append(new Option(hue, String(at))));
    colour.value = String(profile.avatar?.color ?? 0);
    colour.addEventListener('change', () =>
      act(note, 'profiles_set_avatar', { profile: profile.id, avatar: avatarInput(profile.avatar, { color: Number(colour.value) }) }));
    const photo = button('Picture…', `Choose a picture for ${profile.name}`);
    photo.addEventListener('click', () =>
      invoke('profile_avatar_pick', {}).then(pickOutcome, () => pickOutcome(null)).then((picked) => {
        if (!picked) return undefined;
        if (picked.failure) {
          note.textContent = picked.failure;
          return undefined;
        }
        return act(note, 'profiles_set_avatar', { profile: profile.id, avatar: avatarInput(profile.avatar, { photo: picked.token }) });
      }));
    const remove = confirmingButton('Delete', `Delete ${profile.name} and its data?`, () =>
      act(note, 'profiles_delete', { profile: profile.id }));
    remove.disabled = current || profile.kind === 'default';
    row.append(avatarOf(profile), name, element('span', 'profiles-kind', kind), switchButton, colour, photo, remove, note);
    return row;
  }
  function render() {
    const view = profiles.view;
    const count = view ? `${view.profiles.length} profile${view.profiles.length === 1 ? '' : 's'}` : 'Profiles: asking';
    status.textContent = profiles.failure ? `Profiles: ${profiles.failure}` : count;
    list.replaceChildren(...(view?.profiles ?? []).map((profile) => profileRow(profile, view)));
    retitle();
  }
  function take(view) {
    if (!view || !Array.isArray(view.profiles)) return;
    profiles.view = view;
    profiles.failure = '';
    render();
  }
  function read() {
    return invoke('profiles_get', {}).then(
      (view) => {
        if (view) take(view);
        else {
          profiles.failure = 'not available now';
          render();
        }
      },
      (error) => {
        profiles.failure = failureText(error);
        render();
      },
    );
  }
  create.addEventListener('submit', (event) => {
    event.preventDefault();
    const name = createName.value.trim();
    if (!name) {
      createNote.textContent = 'type a name first';
      return;
    }
    act(createNote, 'profiles_create', { name, avatar: newProfileAvatar(profiles.view), andSwitch: false }).then((made) => {
      if (made && createName.value.trim() === name) createName.value = '';
    });
  });
  menuButton.addEventListener('click', () => {
    const box = menuButton.getBoundingClientRect();
    invoke('profile_menu_popup', { x: box.left, y: box.bottom }).then(
      (shown) => { createNote.textContent = shown === false ? 'Profile menu: not shown now' : ''; },
      (error) => { createNote.textContent = `Profile menu: ${failureText(error)}`; },
    );
  });

  return {
    get shown() {
      return !page.hidden;
    },
    show() {
      page.hidden = false;
      // A page of the Settings surface: the native checks find the window on it.
      shell.dataset.nomvelSurface = 'settings';
      // The page takes the keyboard in its new-profile field; Tab reaches the rows above it.
      createName.focus();
      render();
      read();
    },
    hide() {
      page.hidden = true;
    },
    // The shell's list of profiles, sent whenever it changes.
    take,
    title() {
      if (page.hidden) return '';
      return `${profilesTitle(profiles.failure ? null : profiles.view)}${profiles.last ? `; ${profiles.last}` : ''}`;
    },
  };
}
