// The column's width, which the person sets by dragging the strip on the column's right edge. While the button is
// held the native side draws a guide line where the edge would go, and the page keeps its place; at release the
// column takes the width, the shell lays the page out beside it, and the width is kept as "sidebar.width" so that the
// next window, and the next start, open at it. Escape, or a pointer the chrome loses, ends a drag with no change.
//
// The width is told to the native side when the chrome starts, whatever it is: besides the shell's layout, the
// pointer tracking of a put-away column places the column's edge by it.

export const DEFAULT_WIDTH = 240;
// The stored setting's range; the shell itself would take a narrower column, but the setting would refuse it.
export const MIN_WIDTH = 180;
export const MAX_WIDTH = 460;
export const WIDTH_SETTING = 'sidebar.width';

// The width a stored text gives, or null: the setting is a canonical decimal within the range.
export function storedWidth(text) {
  if (typeof text !== 'string' || !/^(0|[1-9][0-9]{0,3})$/.test(text)) return null;
  const width = Number(text);
  return width >= MIN_WIDTH && width <= MAX_WIDTH ? width : null;
}

// A width the pointer proposes, in whole pixels within the setting's range (null for a point that is no number).
export function proposedWidth(width) {
  if (!Number.isFinite(width)) return null;
  return Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, Math.round(width)));
}

// `command(name, args)` sends without waiting; `invoke(name, args)` answers a promise; `apply(width)` lays the
// chrome's own column out at the width.
export function mountSidebarWidth({ command, invoke, apply = () => {} }) {
  // `native`: the native side drives the drag itself, so the chrome's strip stays out of it. `chosen`: the person
  // set a width before the stored one was read, which then no longer counts.
  const state = { width: DEFAULT_WIDTH, revision: 0, drag: null, hidden: false, native: false, chosen: false };

  function tell() {
    state.revision += 1;
    command('sidebar_set_width', { width: state.width, animate: false, revision: state.revision });
  }
  // Whether the native side resizes the column itself, now that it may or may not be resized.
  function ask() {
    const asked = { width: state.width, enabled: !state.hidden, revision: state.revision };
    return invoke('sidebar_resize', asked).then(
      (live) => { state.native = live === true; },
      () => { state.native = false; },
    );
  }
  function guide(width) {
    command('sidebar_resize_guide', { width });
  }
  function move(x) {
    const drag = state.drag;
    if (!drag) return;
    const proposed = proposedWidth(drag.start + x - drag.from);
    if (proposed === null || proposed === drag.proposed) return;
    drag.proposed = proposed;
    guide(proposed);
  }
  function cancel() {
    if (!state.drag) return false;
    state.drag = null;
    guide(null);
    return true;
  }

  return {
    // The width kept from before, applied once it is read; what cannot be read leaves the default.
    start() {
      return invoke('setting_get', { key: WIDTH_SETTING })
        .then(storedWidth, () => null)
        .then((stored) => {
          if (state.chosen) return undefined;
          state.width = stored ?? DEFAULT_WIDTH;
          apply(state.width);
          tell();
          return ask();
        });
    },
    // The person pressed on the strip at `x` (the chrome's own coordinates); false when this chrome does not drag.
    grab(x) {
      if (state.hidden || state.native || state.drag || !Number.isFinite(x)) return false;
      state.drag = { from: x, start: state.width, proposed: state.width };
      guide(state.width);
      return true;
    },
    // The pointer moved with the button held: the guide follows when the proposed width changes.
    move,
    // The button was let go at `x`: the column takes the width it shows, and the width is kept.
    release(x) {
      const drag = state.drag;
      if (!drag) return Promise.resolve();
      move(x);
      cancel();
      if (drag.proposed === state.width) return Promise.resolve();
      state.width = drag.proposed;
      state.chosen = true;
      apply(state.width);
      tell();
      return invoke('setting_set', { key: WIDTH_SETTING, value: String(state.width) }).then(
        (answer) => {
          if (answer && typeof answer === 'object' && (answer.accepted === false || answer.kind === 'error')) {
            console.error('[nomvel] sidebar width not kept', answer);
          }
        },
        (error) => console.error('[nomvel] sidebar width not kept', error),
      );
    },
    // Escape, or the pointer taken from the chrome: the guide goes and the width stays. True when a drag ended.
    cancel,
    // The column was put away or brought back: a put-away column has no edge to drag.
    hidden(hidden) {
      const now = Boolean(hidden);
      if (now === state.hidden) return undefined;
      state.hidden = now;
      if (now) cancel();
      // Before the first width is told the start asks, with the column as it is by then.
      return state.revision === 0 ? Promise.resolve() : ask();
    },
    dragging: () => state.drag !== null,
    width: () => state.width,
  };
}

// The strip on the column's right edge, in the gap between the column and the page. `keys` is where Escape is heard
// while a drag lasts.
export function mountResizeStrip(shell, width, { keys = globalThis.document } = {}) {
  const strip = document.createElement('div');
  strip.className = 'sidebar-resize';
  strip.setAttribute('data-nomvel-sidebar-resize', '');
  strip.setAttribute('role', 'separator');
  strip.setAttribute('aria-orientation', 'vertical');
  strip.setAttribute('aria-label', 'Sidebar width');
  shell.append(strip);
  strip.addEventListener('pointerdown', (event) => {
    if (event.button !== 0 || !width.grab(event.clientX)) return;
    event.preventDefault();
    // The pointer may leave the chrome for the page while the button is held; the drag stays the strip's.
    strip.setPointerCapture?.(event.pointerId);
  });
  strip.addEventListener('pointermove', (event) => width.move(event.clientX));
  strip.addEventListener('pointerup', (event) => {
    width.release(event.clientX);
  });
  strip.addEventListener('pointercancel', () => width.cancel());
  strip.addEventListener('lostpointercapture', () => width.cancel());
  keys?.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || !width.cancel()) return;
    event.preventDefault();
    event.stopPropagation?.();
  }, true);
  return {
    hidden(hidden) {
      strip.hidden = Boolean(hidden);
      width.hidden(hidden);
    },
  };
}
