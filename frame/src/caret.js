// A text field's caret blinks while the person works in it and holds still once they leave it alone, as the
// desktop's own fields do after a while: every blink redraws the window, so a field left focused in an idle window
// would cost the whole drawing pipeline a few frames a second for as long as the window stays open.
export const CARET_REST_MS = 10000;
// What counts as the person working in a field: each one starts the blinking again and puts the rest off.
export const CARET_WAKING_EVENTS = ['focusin', 'keydown', 'input', 'pointerdown', 'paste', 'cut', 'drop'];

// Watches `root` (a document) and calls `still(true)` once `after` ms pass without a waking event, `still(false)`
// at the first one after that. The timer is armed only by an event, so an idle window runs no timer at all.
// Answers the waking step, for the events that do not pass through `root`.
export function restCaret(root, still, { after = CARET_REST_MS, setTimer = setTimeout, clearTimer = clearTimeout } = {}) {
  let resting = false;
  let timer = setTimer(rest, after);
  function rest() {
    timer = 0;
    resting = true;
    still(true);
  }
  const wake = () => {
    if (timer) clearTimer(timer);
    timer = setTimer(rest, after);
    if (!resting) return;
    resting = false;
    still(false);
  };
  for (const name of CARET_WAKING_EVENTS) root.addEventListener(name, wake, true);
  return wake;
}

// The document's carets rest through the stylesheet rule on this mark of its root element (interface.css).
// The window coming back to the front blinks the focused field's caret again, as its own focus would.
export function restDocumentCarets(document, options) {
  const wake = restCaret(document, (resting) => document.documentElement.toggleAttribute('data-nomvel-caret-still',
                                                                                        resting), options);
  document.defaultView?.addEventListener('focus', wake);
}
