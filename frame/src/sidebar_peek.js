// The put-away column comes back over the page while the pointer wants it: the native side watches the pointer of a
// window whose column is hidden and tells the chrome when it reaches the window's edge ("near") or is over the
// column's area ("over"). Reaching the edge brings the column in; leaving both puts it back beneath the page. A
// column that is shown again ends the peek on the native side by itself, so nothing is sent then.
//
// The pointer is over the column only as far as the native side knows its width, which the chrome tells it when it
// starts and whenever the person resizes the column (sidebar_width.js).

// `command(name, args)` sends a command whose answer nobody waits for; `mark(peeking)` shows the column over the
// page or takes it back.
export function mountSidebarPeek({ command, mark = () => {} }) {
  const state = { hidden: false, peeking: false };
  function peek(on) {
    if (state.peeking === on) return;
    state.peeking = on;
    mark(on);
    // The window's controls come with the column and go the moment it starts to leave.
    command('sidebar_peek', { peek: on, lights: on, slide: true });
  }
  return {
    // The column was put away or brought back, by the person or the window.
    hidden(hidden) {
      const now = Boolean(hidden);
      state.hidden = now;
      if (!now && state.peeking) {
        state.peeking = false;
        mark(false);
      }
    },
    // The native side's word on where the pointer is; a shown column has nothing to peek.
    edge(detail) {
      if (!state.hidden || !detail || typeof detail !== 'object') return;
      const { near, over } = detail;
      if (typeof near !== 'boolean' || typeof over !== 'boolean') return;
      if (near) peek(true);
      else if (!over) peek(false);
    },
    peeking: () => state.peeking,
  };
}
