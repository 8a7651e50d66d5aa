// A tab's speaker, the sidebar's player and a video window's controls: what each shows and the command each click
// sends.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FakeNode, fakeDocument, settled } from './fake_dom.mjs';
import {
  SKIP_SECONDS, clockText, mountPlayer, mountVideoControls, positionAfter, seekBy, showSpeaker, speakerOf,
} from '../src/media.js';

test('the speaker shows while a tab plays or is muted, and mutes only where the engine can', () => {
  const cases = [
    [{ id: 't' }, null],
    [{ id: 't', audio: null }, null],
    [{ audio: { muted: false, can_mute: true } }, null],
    [{ id: 't', audio: { muted: false, can_mute: true } }, ['Mute tab', ['tab_set_muted', { id: 't', muted: true }]]],
    [{ id: 't', audio: { muted: true, can_mute: true } }, ['Unmute tab', ['tab_set_muted', { id: 't', muted: false }]]],
    [{ id: 't', audio: { muted: false, can_mute: false } }, ['Playing audio', null]],
  ];
  for (const [tab, wanted] of cases) {
    const speaker = speakerOf(tab);
    assert.deepEqual(speaker && [speaker.label, speaker.call], wanted, JSON.stringify(tab));
  }
});

// A row of the tab list: its close button, and the speaker found and placed again by its mark.
function row() {
  const close = new FakeNode('button');
  close.setAttribute('data-nomvel-tab-close', '');
  const made = new FakeNode('li');
  made.append(close);
  made.querySelector = (selector) => made.children.find((child) => `[${Object.keys(child.attributes)[0]}]` === selector) ?? null;
  close.before = (node) => {
    node.remove = () => made.children.splice(made.children.indexOf(node), 1);
    made.children.splice(made.children.indexOf(close), 0, node);
  };
  return { made, close };
}

test('a click on a row\'s speaker asks the opposite of what the tab shows now, and a quiet tab loses its speaker', () => {
  const restore = fakeDocument();
  try {
    const sent = [];
    const { made, close } = row();
    const speaker = showSpeaker(made, { id: 't', audio: { muted: false, can_mute: true } }, (...asked) => sent.push(asked));
    assert.deepEqual(made.children, [speaker, close]);
    speaker.click();
    // The tab's next event says it is muted: the same speaker now unmutes.
    assert.equal(showSpeaker(made, { id: 't', audio: { muted: true, can_mute: true } }, () => {}), speaker);
    assert.equal(speaker.attributes['aria-pressed'], 'true');
    speaker.click();
    assert.deepEqual(sent, [['tab_set_muted', { id: 't', muted: true }], ['tab_set_muted', { id: 't', muted: false }]]);
    showSpeaker(made, { id: 't', audio: { muted: false, can_mute: false } }, () => {});
    assert.equal(speaker.disabled, true);
    speaker.click();
    assert.equal(sent.length, 2);
    assert.equal(showSpeaker(made, { id: 't', audio: null }, () => {}), null);
    assert.deepEqual(made.children, [close]);
  } finally {
    restore();
  }
});

test('the position moves on at its rate while playing, stops while paused or waiting, and stays within the media', () => {
  const cases = [
    [{ position: 10, rate: 1, playing: true }, 5, 15],
    [{ position: 10, rate: 2, playing: true }, 5, 20],
    [{ position: 10, rate: 1, playing: false }, 5, 10],
    [{ position: 10, rate: 1, playing: true, waiting: true }, 5, 10],
    [{ position: 10, rate: 1, playing: true, duration: 12 }, 5, 12],
    [{ position: 10, rate: 1, playing: true }, -3, 10],
    [{ rate: 1, playing: true }, 2, 2],
  ];
  for (const [view, seconds, wanted] of cases) assert.equal(positionAfter(view, seconds), wanted, JSON.stringify(view));
  assert.deepEqual(seekBy({ duration: 30 }, 25, SKIP_SECONDS), { kind: 'seek', seconds: 30 });
  assert.deepEqual(seekBy({}, 4, -SKIP_SECONDS), { kind: 'seek', seconds: 0 });
  assert.deepEqual(seekBy({}, 40, SKIP_SECONDS), { kind: 'seek', seconds: 50 });
  assert.deepEqual([0, 65, 3723, NaN].map(clockText), ['0:00', '1:05', '1:02:03', '0:00']);
});

const VIEW = {
  tab_id: 't1', title: 'Song', artist: 'site.test', duration: 100, position: 20, rate: 1, playing: true,
  waiting: false, can_pip: true, in_pip: false, muted: false, can_mute: true,
};

function mounted(mount, options = {}) {
  const restore = fakeDocument();
  const sent = [];
  const said = [];
  const shell = new FakeNode('div');
  const control = mount(shell, {
    call: (name, args) => (sent.push([name, args]), Promise.resolve(options.failure ?? null)),
    say: (text) => said.push(text),
    ...options.more,
  });
  const find = (mark) => shell.all(mark)[0];
  return { restore, sent, said, shell, control, find };
}

test('the player shows the shell\'s view and each control sends its action for the player\'s tab', async () => {
  let clock = 1000;
  const { restore, sent, control, find } = mounted(mountPlayer, { more: { now: () => clock, every: () => {} } });
  try {
    const card = find('data-nomvel-player');
    assert.equal(card.hidden, true);
    control.take(VIEW);
    assert.equal(card.hidden, false);
    assert.equal(find('data-nomvel-player-title').textContent, 'Song');
    assert.equal(find('data-nomvel-player-toggle').attributes['aria-label'], 'Pause');
    clock += 5000;
    for (const mark of ['toggle', 'back', 'on', 'video', 'pip', 'title', 'close', 'mute']) find(`data-nomvel-player-${mark}`).click();
    assert.deepEqual(sent, [
      ['media_player', { id: 't1', action: { kind: 'pause' } }],
      ['media_player', { id: 't1', action: { kind: 'seek', seconds: 15 } }],
      ['media_player', { id: 't1', action: { kind: 'seek', seconds: 35 } }],
      ['media_player', { id: 't1', action: { kind: 'video_window' } }],
      ['media_player', { id: 't1', action: { kind: 'picture_in_picture' } }],
      ['media_player', { id: 't1', action: { kind: 'show' } }],
      ['media_player', { id: 't1', action: { kind: 'close' } }],
      ['tab_set_muted', { id: 't1', muted: true }],
    ]);
    // Paused audio without a video: play, and no video window to open.
    control.take({ ...VIEW, playing: false, can_pip: false, muted: true });
    sent.length = 0;
    find('data-nomvel-player-toggle').click();
    find('data-nomvel-player-mute').click();
    assert.equal(find('data-nomvel-player-video').hidden, true);
    assert.equal(find('data-nomvel-player-pip').hidden, true);
    control.take({ ...VIEW, in_pip: true });
    assert.deepEqual([find('data-nomvel-player-video').hidden, find('data-nomvel-player-pip').hidden], [false, true]);
    control.take({ ...VIEW, playing: false, can_pip: false, muted: true });
    assert.deepEqual(sent, [
      ['media_player', { id: 't1', action: { kind: 'play' } }],
      ['tab_set_muted', { id: 't1', muted: false }],
    ]);
    // No player: the card goes and its controls send nothing.
    for (const none of [null, { title: 'no tab' }]) {
      control.take(none);
      assert.equal(card.hidden, true);
      find('data-nomvel-player-toggle').click();
      assert.equal(sent.length, 2);
    }
  } finally {
    restore();
  }
});

test('a refused player action is told to the person', async () => {
  const { restore, said, control, find } = mounted(mountPlayer, { failure: 'not accepted now', more: { every: () => {} } });
  try {
    control.take(VIEW);
    find('data-nomvel-player-toggle').click();
    await settled();
    assert.deepEqual(said, ['Player: not accepted now']);
  } finally {
    restore();
  }
});

test('a video window\'s controls act on its own video through video_window', () => {
  let clock = 0;
  const { restore, sent, control, find } = mounted(mountVideoControls, { more: { now: () => clock } });
  try {
    control.take(null);
    assert.equal(find('data-nomvel-video-toggle').disabled, true);
    find('data-nomvel-video-later').click();
    assert.deepEqual(sent, []);
    control.take(VIEW);
    clock += 2000;
    for (const mark of ['earlier', 'later']) find(`data-nomvel-video-${mark}`).click();
    for (const mark of ['toggle', 'mute', 'back', 'close']) find(`data-nomvel-video-${mark}`).click();
    control.take({ ...VIEW, playing: false, muted: true });
    for (const mark of ['toggle', 'mute']) find(`data-nomvel-video-${mark}`).click();
    const actions = sent.map(([name, args]) => (assert.equal(name, 'video_window'), args.action));
    assert.deepEqual(actions, [
      { kind: 'seek', seconds: 12 }, { kind: 'seek', seconds: 32 },
      { kind: 'pause' }, { kind: 'mute', muted: true }, { kind: 'back' }, { kind: 'close' },
      { kind: 'play' }, { kind: 'mute', muted: false },
    ]);
  } finally {
    restore();
  }
});
