// Two fingers swept sideways over the tab list step to the next or the previous space. The chrome tells the native
// side where the column stands; a native side with a gesture stream of its own answers that it is live, and
// otherwise the chrome reads the swipe from the wheel events sideways travel makes over the list.

// Sideways travel, in CSS pixels, that makes a swipe; one swipe steps once, however far it goes on.
export const SWIPE_TRAVEL = 60;
// A pause this long between wheel events ends a swipe.
export const SWIPE_PAUSE_MS = 250;
// What one unit of a wheel event's delta is in pixels: pixels, lines, pages (a page is always a swipe).
const UNIT_PIXELS = [1, 16, SWIPE_TRAVEL];

export function mountSwipe({ command, invoke, now = () => performance.now() }) {
  // `region`: the column as last announced (null: swipes are not read). `native`: the native side reads them.
  const state = { region: null, announced: '', native: false, travel: 0, last: -Infinity, stepped: false };
  return {
    // The column as it stands, or null while swipes should not be read; an unchanged region is not told again.
    region(region) {
      const text = JSON.stringify(region);
      if (text === state.announced) return Promise.resolve();
      state.announced = text;
      state.region = region;
      state.native = false;
      return invoke('swipe_region', { region }).then(
        (live) => {
          if (state.announced === text) state.native = live === true;
        },
        () => {},
      );
    },
    // A wheel event over the tab list: true when it is read as a swipe (the list then does not scroll by it).
    wheel({ deltaX, deltaY, deltaMode = 0 }) {
      if (state.native || state.region === null) return false;
      if (!Number.isFinite(deltaX) || !Number.isFinite(deltaY) || Math.abs(deltaX) <= Math.abs(deltaY)) return false;
      const at = now();
      if (at - state.last > SWIPE_PAUSE_MS) {
        state.travel = 0;
        state.stepped = false;
      }
      state.last = at;
      state.travel += deltaX * (UNIT_PIXELS[deltaMode] ?? 1);
      if (!state.stepped && Math.abs(state.travel) >= SWIPE_TRAVEL) {
        state.stepped = true;
        command('spaces_step', { step: state.travel > 0 ? 1 : -1 });
      }
      return true;
    },
  };
}
