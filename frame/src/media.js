// A tab's sound and the media it plays. The speaker in a tab's row shows that the tab plays sound or is muted, and a
// click on it mutes or unmutes the tab. The sidebar's player shows what the tab that last started playing off screen
// plays, as the shell projects it, with its controls: play or pause, ten seconds back or on, the tab's sound, the video
// moved into a window of its own or into picture-in-picture, the tab brought forward (a click on the title) and the
// player closed. A video
// window's chrome draws only the controls of the video it holds.
import { button, element } from './dom.js';

// Glyphs of the fonts every desktop has: a muted speaker is the same note, struck through by its style.
const SPEAKER = '\u266A';
const PLAY = '\u25B6';
const PAUSE = '\u275A\u275A';
export const SKIP_SECONDS = 10;

// What a tab's speaker shows and asks: none while the tab neither plays sound nor is muted. Where the engine cannot
// mute the tab the speaker only tells that it plays.
export function speakerOf(tab) {
  const audio = tab?.audio;
  if (!tab?.id || !audio || typeof audio !== 'object') return null;
  const muted = audio.muted === true;
  const canMute = audio.can_mute === true;
  return {
    muted,
    glyph: SPEAKER,
    label: !canMute ? 'Playing audio' : muted ? 'Unmute tab' : 'Mute tab',
    call: canMute ? ['tab_set_muted', { id: tab.id, muted: !muted }] : null,
  };
}

// The speaker of a tab's row, put before the row's close button, changed or taken away as the tab's audio changes.
// `call(name, args)` runs the speaker's command.
export function showSpeaker(row, tab, call) {
  const wanted = speakerOf(tab);
  let speaker = row.querySelector('[data-nomvel-tab-audio]');
  if (!wanted) {
    speaker?.remove();
    return null;
  }
  if (!speaker) {
    speaker = button('', '', 'data-nomvel-tab-audio');
    speaker.addEventListener('click', (event) => {
      event.stopPropagation?.();
      if (speaker.asked) call(...speaker.asked);
    });
    const close = row.querySelector('[data-nomvel-tab-close]');
    if (close) close.before(speaker);
    else row.append(speaker);
  }
  speaker.textContent = wanted.glyph;
  speaker.setAttribute('aria-label', wanted.label);
  speaker.title = wanted.label;
  speaker.setAttribute('aria-pressed', String(wanted.muted));
  speaker.disabled = !wanted.call;
  speaker.asked = wanted.call;
  return speaker;
}

// Where the media stands `seconds` after the view was projected: it moves on at its rate while it plays and is not
// waiting for data, and never past its end.
export function positionAfter(view, seconds) {
  const at = Number.isFinite(view?.position) ? view.position : 0;
  const moving = view?.playing === true && view?.waiting !== true && Number.isFinite(view?.rate);
  const now = moving ? at + Math.max(0, seconds) * view.rate : at;
  const end = Number.isFinite(view?.duration) ? view.duration : Infinity;
  return Math.min(Math.max(0, now), end);
}

// The seek `by` seconds from `position`, kept within the media: from its start to its end where the end is known.
export function seekBy(view, position, by) {
  const end = Number.isFinite(view?.duration) ? view.duration : Infinity;
  return { kind: 'seek', seconds: Math.min(Math.max(0, position + by), end) };
}

// "1:05", "1:02:03".
export function clockText(seconds) {
  const whole = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const [h, m, s] = [Math.floor(whole / 3600), Math.floor(whole / 60) % 60, whole % 60];
  const two = (n) => String(n).padStart(2, '0');
  return h ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

// The player in the sidebar. `call(name, args)` runs a command and answers its failure's text or none; `say(text)`
// tells the person; `now()` is the clock in milliseconds and `every(tick)` runs the time shown on each second.
export function mountPlayer(shell, { call, say, now = () => Date.now(), every = (tick) => setInterval(tick, 1000) }) {
  const card = element('div', 'media-player');
  card.setAttribute('data-nomvel-player', '');
  card.hidden = true;
  const title = button('', 'Show the playing tab', 'data-nomvel-player-title');
  const artist = element('p', 'media-player-artist');
  const time = element('span', 'media-player-time');
  const back = button('\u00AB', `Back ${SKIP_SECONDS} seconds`, 'data-nomvel-player-back');
  const toggle = button('', '', 'data-nomvel-player-toggle');
  const on = button('\u00BB', `On ${SKIP_SECONDS} seconds`, 'data-nomvel-player-on');
  const sound = button(SPEAKER, '', 'data-nomvel-player-mute');
  const video = button('\u25A3', 'Open video in window', 'data-nomvel-player-video');
  const pip = button('\u25F3', 'Picture in picture', 'data-nomvel-player-pip');
  const close = button('\u00d7', 'Close player', 'data-nomvel-player-close');
  const controls = element('div', 'media-player-controls');
  controls.append(back, toggle, on, sound, video, pip, time, close);
  card.append(title, artist, controls);
  shell.append(card);
  const shown = { view: null, at: 0 };
  const position = () => positionAfter(shown.view, (now() - shown.at) / 1000);
  const act = (name, args, what) => call(name, args).then((failure) => say(failure ? `${what}: ${failure}` : ''));
  const player = (action, what) => {
    if (shown.view) act('media_player', { id: shown.view.tab_id, action }, what);
  };
  title.addEventListener('click', () => player({ kind: 'show' }, 'Show tab'));
  toggle.addEventListener('click', () => player({ kind: shown.view?.playing ? 'pause' : 'play' }, 'Player'));
  back.addEventListener('click', () => player(seekBy(shown.view, position(), -SKIP_SECONDS), 'Seek'));
  on.addEventListener('click', () => player(seekBy(shown.view, position(), SKIP_SECONDS), 'Seek'));
  video.addEventListener('click', () => player({ kind: 'video_window' }, 'Video window'));
  pip.addEventListener('click', () => player({ kind: 'picture_in_picture' }, 'Picture in picture'));
  close.addEventListener('click', () => player({ kind: 'close' }, 'Close player'));
  sound.addEventListener('click', () => {
    if (shown.view) act('tab_set_muted', { id: shown.view.tab_id, muted: !shown.view.muted }, 'Mute');
  });
  const tick = () => {
    if (shown.view) time.textContent = clockText(position());
  };
  every(tick);
  return {
    // The shell's player, or null when there is none.
    take(view) {
      const valid = view && typeof view === 'object' && typeof view.tab_id === 'string';
      shown.view = valid ? view : null;
      shown.at = now();
      card.hidden = !shown.view;
      if (!shown.view) return;
      title.textContent = view.title || 'Playing';
      artist.textContent = view.artist ?? '';
      toggle.textContent = view.playing ? PAUSE : PLAY;
      toggle.setAttribute('aria-label', view.playing ? 'Pause' : 'Play');
      sound.setAttribute('aria-label', view.muted ? 'Unmute tab' : 'Mute tab');
      sound.setAttribute('aria-pressed', String(view.muted === true));
      sound.hidden = view.can_mute !== true;
      video.hidden = view.can_pip !== true;
      pip.hidden = view.can_pip !== true || view.in_pip === true;
      tick();
    },
    shown: () => shown.view,
  };
}

// A video window's chrome: only the controls of the video it holds, in the band below the video, and its state as the
// shell projects it (null while the window holds no media): ten seconds back, play or pause, ten seconds on, the
// sound, back to the tab's window and close. `call(name, args)` as for the player, `now()` as its clock.
export function mountVideoControls(shell, { call, say, now = () => Date.now() }) {
  const bar = element('div', 'video-controls');
  bar.setAttribute('data-nomvel-video-controls', '');
  const earlier = button('\u00AB', `Back ${SKIP_SECONDS} seconds`, 'data-nomvel-video-earlier');
  const toggle = button(PLAY, 'Play', 'data-nomvel-video-toggle');
  const later = button('\u00BB', `On ${SKIP_SECONDS} seconds`, 'data-nomvel-video-later');
  const sound = button(SPEAKER, 'Mute', 'data-nomvel-video-mute');
  const back = button('\u21A9', 'Back to the tab', 'data-nomvel-video-back');
  const close = button('\u00d7', 'Close video window', 'data-nomvel-video-close');
  bar.append(earlier, toggle, later, sound, back, close);
  shell.append(bar);
  const shown = { view: null, at: 0 };
  const seek = (by) => {
    if (shown.view) act(seekBy(shown.view, positionAfter(shown.view, (now() - shown.at) / 1000), by), 'Seek');
  };
  const act = (action, what) =>
    call('video_window', { action }).then((failure) => say(failure ? `${what}: ${failure}` : ''));
  toggle.addEventListener('click', () => act({ kind: shown.view?.playing ? 'pause' : 'play' }, 'Video'));
  earlier.addEventListener('click', () => seek(-SKIP_SECONDS));
  later.addEventListener('click', () => seek(SKIP_SECONDS));
  sound.addEventListener('click', () => act({ kind: 'mute', muted: !shown.view?.muted }, 'Mute'));
  back.addEventListener('click', () => act({ kind: 'back' }, 'Back'));
  close.addEventListener('click', () => act({ kind: 'close' }, 'Close'));
  return {
    take(view) {
      shown.view = view && typeof view === 'object' ? view : null;
      shown.at = now();
      const playing = shown.view?.playing === true;
      const muted = shown.view?.muted === true;
      toggle.textContent = playing ? PAUSE : PLAY;
      toggle.setAttribute('aria-label', playing ? 'Pause' : 'Play');
      toggle.disabled = !shown.view;
      earlier.disabled = !shown.view;
      later.disabled = !shown.view;
      sound.setAttribute('aria-label', muted ? 'Unmute' : 'Mute');
      sound.setAttribute('aria-pressed', String(muted));
      sound.disabled = shown.view?.can_mute !== true;
    },
    shown: () => shown.view,
  };
}
