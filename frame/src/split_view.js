// The window's split view as the chrome shows it. The panes are native views above the chrome, so the chrome is seen
// only in the gaps between them: each divider's strip, as the shell last laid it out ("nomvel:layout"), is a handle
// there that the person drags. The grab and every move go to the shell, which shows a guide line where the divider
// would go; the release writes the ratio and lays the panes out again. The handles stay as they are while a drag is
// on and take the layout that came meanwhile once it ends, so the pointer keeps the handle it grabbed.
//
// While the window shows its split, each member's row in the tab list has a button that takes that tab out of it,
// and a bar below the tab list ends the split. Taking out the tab in front leaves the rest of the split in front:
// the chrome then activates the member that took its place.

import { button, element } from './dom.js';

const finite = (value) => typeof value === 'number' && Number.isFinite(value);

// The divider strips of a layout, each a finite rectangle of positive size in window coordinates; anything else is
// left out.
export function dividerStrips(layout) {
  const dividers = Array.isArray(layout?.dividers) ? layout.dividers : [];
  return dividers
    .filter((d) => d && finite(d.x) && finite(d.y) && finite(d.width) && finite(d.height) && d.width > 0 &&
      d.height > 0)
    .map(({ x, y, width, height, vertical }) => ({ x, y, width, height, vertical: vertical === true }));
}

// The split's members in pane order while the window shows it (the tab in front is one of them), else none.
export function shownSplit(items) {
  const members = items?.split_group?.members;
  if (!Array.isArray(members) || !members.every((id) => typeof id === 'string' && id)) return [];
  return members.length >= 2 && members.includes(items.active) ? [...members] : [];
}

// The member to bring in front once `id` left the split: the pane after it, or the one before when it was the last;
// none when `id` is not the tab in front or no member would remain.
export function inFrontAfterLeaving(members, id, active) {
  if (id !== active) return null;
  const at = members.indexOf(id);
  if (at < 0 || members.length < 2) return null;
  return members[at + 1] ?? members[at - 1];
}

const point = (event) => ({ x: event.clientX, y: event.clientY });

// `command(name, args)` sends a command whose answer nobody waits for; `call(name, args)` answers the failure's
// text or none; `say(text)` shows a line to the person.
export function mountSplitView(shell, { command, call, say }) {
  const handles = element('div', 'split-dividers');
  const bar = element('div', 'split-bar');
  bar.hidden = true;
  bar.setAttribute('data-nomvel-split-bar', '');
  const barText = element('p');
  const end = button('End Split View', '', 'data-nomvel-split-end');
  bar.append(barText, end);
  shell.append(handles, bar);

  const state = { members: [], active: '', drag: null, laidOut: [], waiting: null };
  const report = (failure) => say(failure ? `Split View: ${failure}` : '');

  function release(at) {
    const drag = state.drag;
    if (!drag) return;
    state.drag = null;
    call('divider_release', at ?? { x: null, y: null }).then(report);
    if (state.waiting) {
      const waiting = state.waiting;
      state.waiting = null;
      place(waiting);
    }
  }

  function handle(strip) {
    const node = element('div');
    const orientation = strip.vertical ? 'vertical' : 'horizontal';
    node.setAttribute('data-nomvel-split-divider', orientation);
    node.setAttribute('role', 'separator');
    node.setAttribute('aria-orientation', orientation);
    node.setAttribute('aria-label', 'Drag to resize the panes');
    Object.assign(node.style, {
      left: `${strip.x}px`, top: `${strip.y}px`, width: `${strip.width}px`, height: `${strip.height}px`,
    });
    node.addEventListener('pointerdown', (event) => {
      if (event.button !== 0 || state.drag) return;
      event.preventDefault?.();
      node.setPointerCapture?.(event.pointerId);
      state.drag = { pointer: event.pointerId, last: point(event) };
      command('divider_grab', point(event));
    });
    node.addEventListener('pointermove', (event) => {
      const drag = state.drag;
      if (!drag || event.pointerId !== drag.pointer) return;
      const at = point(event);
      if (at.x === drag.last.x && at.y === drag.last.y) return;
      drag.last = at;
      command('divider_drag', at);
    });
    node.addEventListener('pointerup', (event) => {
      if (state.drag && event.pointerId === state.drag.pointer) release(point(event));
    });
    // A drag the window took away ends where the last move left the guide.
    for (const lost of ['pointercancel', 'lostpointercapture']) {
      node.addEventListener(lost, (event) => {
        if (state.drag && event.pointerId === state.drag.pointer) release(null);
      });
    }
    return node;
  }

  function place(strips) {
    state.laidOut = strips;
    handles.replaceChildren(...strips.map(handle));
  }

  end.addEventListener('click', () => call('tabs_unsplit', {}).then(report));

  return {
    // The shell's layout: the handles follow its dividers, once any drag is over.
    layout(detail) {
      const strips = dividerStrips(detail);
      if (state.drag) state.waiting = strips;
      else place(strips);
    },
    // The window's tabs: which split it shows, and the bar that ends it.
    items(items) {
      state.members = shownSplit(items);
      state.active = items?.active ?? '';
      bar.hidden = state.members.length === 0;
      barText.textContent = bar.hidden ? '' : `Split View: ${state.members.length} tabs`;
    },
    // The button of a tab's row that takes it out of the split shown, or none for a tab outside it.
    leaveButton(id, title) {
      if (!state.members.includes(id)) return null;
      const leave = button('\u25eb', `Take ${title || 'the tab'} out of Split View`, 'data-nomvel-split-leave');
      const members = [...state.members];
      const active = state.active;
      leave.addEventListener('click', () => {
        const next = inFrontAfterLeaving(members, id, active);
        call('tabs_leave_split', { id }).then((failure) => {
          report(failure);
          if (!failure && next) command('tabs_activate', { id: next });
        });
      });
      return leave;
    },
    dividers: () => state.laidOut,
    dragging: () => state.drag !== null,
  };
}
