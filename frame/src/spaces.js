// The spaces of the window's profile, a row in the sidebar: a click switches to a space, a double click renames it,
// "+" makes a new one and "×" deletes the space in front (its tabs with it, at a second press) while another
// remains; a tab dragged onto a space is handed to `dropTab`, and a space dragged onto another takes that one's
// place. A refused call is named through `say`.

import { CONFIRM_WINDOW_MS } from './confirm.js';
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

// The drag type of a space's button, apart from the tabs' own.
export const SPACE_DRAG_TYPE = 'application/x-nomvel-space';

// Where a space dropped on another goes, as the reorder names it: at the target's place, so after it when it was
// before it and before it otherwise; null places it last. None when nothing would move.
export function reorderBefore(spaces, dragged, target) {
  const ids = (spaces ?? []).map((space) => space.id);
  const from = ids.indexOf(dragged);
  const to = ids.indexOf(target);
  if (from < 0 || to < 0 || from === to) return undefined;
  if (from > to) return { space: dragged, before: target };
  return { space: dragged, before: ids[to + 1] ?? null };
}

export function mountSpaces(shell, { call, say, dropTab, dragType }) {
  const row = document.createElement('nav');
  row.className = 'spaces';
  row.setAttribute('aria-label', 'Spaces');
  shell.append(row);
  // `armed`: the space whose delete was pressed once, until a second press deletes it or the window lapses. Kept
  // here, apart from the row, which is made again at each change of the spaces.
  const state = { spaces: [], active: '', armed: '', lapse: 0 };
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
      made.draggable = true;
      made.addEventListener('dragstart', (event) => {
        event.dataTransfer.setData(SPACE_DRAG_TYPE, space.id);
        event.dataTransfer.effectAllowed = 'move';
      });
      // A tab dragged from the list onto a space moves there; a space dragged onto another takes its place.
      made.addEventListener('dragover', (event) => {
        const types = event.dataTransfer.types;
        if ((dropTab && types.includes(dragType)) || types.includes(SPACE_DRAG_TYPE)) event.preventDefault();
      });
      made.addEventListener('drop', (event) => {
        event.preventDefault();
        const moved = event.dataTransfer.getData(SPACE_DRAG_TYPE);
        if (moved) {
          const order = reorderBefore(state.spaces, moved, space.id);
          if (order) act('spaces_reorder', order, 'Move space');
          return;
        }
        dropTab?.(event.dataTransfer.getData(dragType), space.id);
      });
      return made;
    });
    const create = button('+', 'New space', 'data-nomvel-space-create');
    create.addEventListener('click', () => {
      const look = { color: state.spaces.length % 8 };
      act('spaces_create', { name: newSpaceName(state.spaces), look }, 'New space');
    });
    // Deleting a space closes its tabs: the first press asks, a second one deletes.
    const armed = state.armed !== '' && state.armed === state.active;
    const remove = button(armed ? 'Delete?' : '\u00d7',
      armed ? 'Press again to delete this space and its tabs' : 'Delete this space and its tabs', 'data-nomvel-space-delete');
    remove.hidden = state.spaces.length < 2 || !state.active;
    remove.addEventListener('click', () => {
      clearTimeout(state.lapse);
      if (!armed) {
        state.armed = state.active;
        state.lapse = setTimeout(() => {
          state.armed = '';
          render();
        }, CONFIRM_WINDOW_MS);
        render();
        row.querySelector('[data-nomvel-space-delete]')?.focus();
        return;
      }
      state.armed = '';
      act('spaces_delete', { space: state.active }, 'Delete space');
    });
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
