// The spaces of the window's profile, a row in the sidebar: a click switches to a space, a double click renames it,
// "+" makes a new one and "×" deletes the space in front (its tabs with it) while another remains; a tab dragged
// onto a space is handed to `dropTab`. A refused call is named through `say`.

import { button } from './dom.js';

// The name a new space gets: the first "Space N" no space has yet.
export function newSpaceName(spaces) {
  const taken = new Set((spaces ?? []).map((space) => space.name));
  for (let n = (spaces?.length ?? 0) + 1; ; n += 1) {
    if (!taken.has(`Space ${n}`)) return `Space ${n}`;
  }
}

// A space's look as the shell keeps it, for a rename that changes only the name.
export function lookOf(space) {
  return { icon: space.icon ?? null, color: space.color ?? 0, theme: space.theme ?? null };
}

export function mountSpaces(shell, { call, say, dropTab, dragType }) {
  const row = document.createElement('nav');
  row.className = 'spaces';
  row.setAttribute('aria-label', 'Spaces');
  shell.append(row);
  const state = { spaces: [], active: '' };
  const act = (name, args, what) => call(name, args).then((failure) => say(failure ? `${what}: ${failure}` : ''));

  function rename(space, shown) {
    const field = document.createElement('input');
    field.type = 'text';
    field.value = space.name;
    field.setAttribute('aria-label', `New name for ${space.name}`);
    field.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') render();
      if (event.key !== 'Enter') return;
      const name = field.value.trim();
      if (name && name !== space.name) act('spaces_update', { space: space.id, name, look: lookOf(space) }, 'Rename');
      render();
    });
    field.addEventListener('blur', () => render());
    shown.replaceWith(field);
    field.focus();
    field.select();
  }
  function render() {
    const buttons = state.spaces.map((space) => {
      const label = `Space ${space.name}${space.tabs ? `, ${space.tabs} tabs` : ''}`;
      const made = button(space.name || 'Space', label, 'data-nomvel-space');
      made.dataset.nomvelSpace = space.id;
      made.setAttribute('aria-pressed', String(space.id === state.active));
      made.addEventListener('click', () => {
        if (space.id !== state.active) act('spaces_switch', { space: space.id }, 'Switch space');
      });
      made.addEventListener('dblclick', () => rename(space, made));
      // A tab dragged from the list onto a space moves there.
      made.addEventListener('dragover', (event) => {
        if (dropTab && event.dataTransfer.types.includes(dragType)) event.preventDefault();
      });
      made.addEventListener('drop', (event) => {
        event.preventDefault();
        dropTab?.(event.dataTransfer.getData(dragType), space.id);
      });
      return made;
    });
    const create = button('+', 'New space', 'data-nomvel-space-create');
    create.addEventListener('click', () => {
      const look = { color: state.spaces.length % 8 };
      act('spaces_create', { name: newSpaceName(state.spaces), look }, 'New space');
    });
    const remove = button('\u00d7', 'Delete this space and its tabs', 'data-nomvel-space-delete');
    remove.hidden = state.spaces.length < 2 || !state.active;
    remove.addEventListener('click', () => act('spaces_delete', { space: state.active }, 'Delete space'));
    row.replaceChildren(...buttons, create, remove);
  }
  return {
    show(items) {
      state.spaces = Array.isArray(items?.spaces) ? items.spaces : [];
      state.active = items?.active_space_id ?? '';
      if (!row.contains(document.activeElement) || document.activeElement?.tagName !== 'INPUT') render();
    },
  };
}
