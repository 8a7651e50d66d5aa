// A button whose act asks the person first: the first press arms it and says what a second press does; the second
// press, while armed, acts. It disarms by itself after a while or when the focus leaves it, so a stray press later
// never acts on its own.
import { button } from './dom.js';

export const CONFIRM_WINDOW_MS = 5000;

// What a press or a lapse does to a confirming button: whether it stays armed and whether it acts now.
export function confirmStep(armed, event) {
  if (event === 'press') return armed ? { armed: false, act: true } : { armed: true, act: false };
  return { armed: false, act: false };
}

// A confirming button showing `text` (named `label`, its text when none), then `ask` while armed; `act` runs on the
// confirmed press.
export function confirmingButton(text, ask, act, label = text) {
  const made = button(text, label);
  let armed = false;
  let lapse = 0;
  const show = () => {
    made.textContent = armed ? ask : text;
    made.setAttribute('aria-label', armed ? ask : label);
    made.title = armed ? ask : label;
  };
  const take = (event) => {
    const step = confirmStep(armed, event);
    armed = step.armed;
    clearTimeout(lapse);
    if (armed) lapse = setTimeout(() => take('lapse'), CONFIRM_WINDOW_MS);
    show();
    if (step.act) act();
  };
  made.addEventListener('click', () => take('press'));
  made.addEventListener('blur', () => take('lapse'));
  return made;
}

// The relaunch a person chooses while a Work run is still going stops it: the first choice asks the native side
// whether any run is going and, when one is (or it cannot tell), only warns; choosing Relaunch again within the
// confirming window relaunches. `call` is the chrome menu's own; every other command passes straight through.
export const RELAUNCH_WARNING = 'Running Work will be stopped.';
export const RELAUNCH_AGAIN = 'Choose Relaunch Nomvel again to relaunch.';
export function guardRelaunch(call, invoke, { now = () => Date.now(), within = CONFIRM_WINDOW_MS } = {}) {
  let warnedAt = null;
  return async (name, args) => {
    if (name !== 'app_relaunch') return call(name, args);
    const confirmed = warnedAt !== null && now() - warnedAt <= within;
    warnedAt = null;
    if (!confirmed) {
      const running = await invoke('work_running', {}).then((answer) => answer !== false, () => true);
      if (running) {
        warnedAt = now();
        return `${RELAUNCH_WARNING} ${RELAUNCH_AGAIN}`;
      }
    }
    return call(name, args);
  };
}
