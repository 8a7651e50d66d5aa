// The chrome menu's rows and keys, the Passwords page's reading of the vault's answers, the Profiles page's
// arguments, and the blocked page's answers.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { CHROME_MENU_ROWS, chromeMenuCall, menuKeyStep } from '../src/chrome_menu.js';
import { COMMANDS } from '../src/contract.js';
import { vaultAfter, vaultStatusText } from '../src/passwords.js';
import { avatarInput, initialsOf, newProfileAvatar, pickOutcome, profilesTitle } from '../src/profiles.js';
import { blockedPageCall, blockedPageText } from '../src/blocked.js';

test('each menu row calls a command of the contract with the arguments it names', () => {
  const rows = Object.fromEntries(CHROME_MENU_ROWS.filter((row) => row).map((row) => [row.label, row]));
  const cases = [
    ['Passwords', ['run_command', { id: 'settings.passwords' }]],
    ['Profiles', ['run_command', { id: 'settings.profiles' }]],
    ['History', ['run_command', { id: 'tool.history' }]],
    ['Switch tabs', ['tab_switcher_open', {}]],
    ['Relaunch Nomvel', ['app_relaunch', {}]],
    ['All menus', ['menu_popup', { x: 8, y: 640 }]],
    ['Tools', ['tools_menu_popup', { x: 8, y: 640 }]],
  ];
  for (const [label, expected] of cases) assert.deepEqual(chromeMenuCall(rows[label], { x: 8, y: 640 }), expected, label);
  // The import row opens the chrome's own Settings section, and calls nothing itself.
  assert.equal(chromeMenuCall(rows['Import bookmarks and history']), null);
  for (const row of CHROME_MENU_ROWS.filter((shown) => shown && !shown.local)) {
    const [name, args] = chromeMenuCall(row);
    assert.ok(name in COMMANDS, name);
    assert.deepEqual(Object.keys(args).sort(), Object.keys(COMMANDS[name]).sort(), row.label);
  }
});

test('the arrow keys wrap through the rows, Home and End take the ends, other keys are the row\'s', () => {
  const cases = [
    ['ArrowDown', -1, 0], ['ArrowDown', 2, 0], ['ArrowDown', 0, 1], ['ArrowUp', -1, 2], ['ArrowUp', 0, 2],
    ['Home', 1, 0], ['End', 0, 2], ['Enter', 1, undefined], ['a', 1, undefined],
  ];
  for (const [key, at, to] of cases) assert.equal(menuKeyStep(key, at, 3), to, `${key} from ${at}`);
  assert.equal(menuKeyStep('ArrowDown', -1, 0), undefined);
});

test('the vault shows a snapshot anew, keeps its sign-ins on a refusal and names why', () => {
  const open = { state: 'unlocked', entries: [{ id: 'a' }], note: '' };
  const snapshot = { kind: 'snapshot', view: { state: 'unlocked', entries: [{ id: 'a' }, { id: 'b' }] } };
  assert.deepEqual(vaultAfter({ state: '', entries: [], note: 'x' }, snapshot), { state: 'unlocked', entries: snapshot.view.entries, note: '' });
  assert.deepEqual(vaultAfter(open, { kind: 'snapshot', view: { state: 'locked', entries: [{ id: 'a' }] } }),
    { state: 'locked', entries: [], note: '' });
  assert.deepEqual(vaultAfter(open, { kind: 'refused', error: 'duplicate' }), { state: 'unlocked', entries: open.entries, note: 'already saved' });
  assert.deepEqual(vaultAfter(open, { kind: 'refused', error: 'locked' }), { state: 'locked', entries: [], note: 'locked' });
  assert.deepEqual(vaultAfter({ state: 'absent', entries: [], note: '' }, { kind: 'refused', error: 'private_profile' }),
    { state: 'private', entries: [], note: 'not kept in a private profile' });
  assert.equal(vaultAfter(open, { kind: 'imported', added: 2, duplicates: 1, skipped: 0, view: snapshot.view }).note,
    'imported 2 (1 already saved, 0 skipped)');
  const absent = { state: 'absent', entries: [], note: '' };
  assert.equal(vaultAfter(absent, { kind: 'refused', error: 'invalid' }, 'create').note,
    'a new master password needs at least 12 characters and at most 1,024 bytes');
  assert.equal(vaultAfter(open, { kind: 'refused', error: 'invalid' }, 'import_csv').note,
    'the file is not a CSV with url, username and password columns');
  assert.equal(vaultAfter(open, { kind: 'refused', error: 'invalid' }, 'delete').note, 'not accepted');
  assert.equal(vaultAfter(absent, { kind: 'refused', error: 'busy' }, 'create').note, 'busy, try again');
  assert.equal(vaultAfter(open, { kind: 'revealed', password: 'p' }), null);
  assert.equal(vaultAfter(open, null), null);
  assert.equal(vaultStatusText('absent', 0, ''), 'none yet');
  assert.equal(vaultStatusText('locked', 0, 'wrong master password'), 'locked, wrong master password');
  assert.equal(vaultStatusText('unlocked', 3, ''), '3 saved');
  assert.equal(vaultStatusText('', 0, ''), '');
});

test('a new profile takes the first free hue; a change keeps the rest of its picture', () => {
  assert.deepEqual(newProfileAvatar(null), { style: 'initials', color: 0, symbol: 0, photo: null });
  const view = { profiles: [{ avatar: { color: 0 } }, { avatar: { color: 2 } }] };
  assert.equal(newProfileAvatar(view).color, 1);
  const full = { profiles: Array.from({ length: 10 }, (unused, at) => ({ avatar: { color: at } })) };
  assert.equal(newProfileAvatar(full).color, 0);
  const symbol = { style: 'symbol', color: 3, symbol: 5, revision: 2 };
  assert.deepEqual(avatarInput(symbol, { color: 4 }), { style: 'symbol', color: 4, symbol: 5, photo: null });
  assert.deepEqual(avatarInput(symbol, { photo: 'tok' }), { style: 'photo', color: 3, symbol: 5, photo: 'tok' });
  // A photo is named only by a fresh token: a change of colour alone draws the profile in initials.
  assert.deepEqual(avatarInput({ style: 'photo', color: 1, symbol: 0 }, { color: 2 }), { style: 'initials', color: 2, symbol: 0, photo: null });
});

test('a picture pick answers a token, nothing when cancelled, or why not', () => {
  assert.deepEqual(pickOutcome({ kind: 'picked', token: 't1' }), { token: 't1' });
  assert.equal(pickOutcome({ kind: 'cancelled' }), null);
  assert.match(pickOutcome({ kind: 'unsupported' }).failure, /not supported/);
  assert.match(pickOutcome({ kind: 'unavailable' }).failure, /not available/);
  assert.match(pickOutcome({ kind: 'picked', token: '' }).failure, /not available/);
});

test('the profiles title stars the one in front; initials take two words', () => {
  const view = { current: 'b', private: false, profiles: [{ id: 'a', name: 'Personal' }, { id: 'b', name: 'Work' }] };
  assert.equal(profilesTitle(view), 'profiles: Personal, *Work');
  assert.equal(profilesTitle({ ...view, private: true }), 'profiles: Personal, *Work (private window)');
  assert.equal(profilesTitle(null), 'profiles: asking');
  assert.equal(initialsOf('  ada  lovelace byron'), 'AL');
  assert.equal(initialsOf('élan'), 'É');
  assert.equal(initialsOf(''), '?');
});

test('a blocked page is continued past only where the shell allows it, by its refused address, and left always', () => {
  const blocked = { reason: 'blocked', url: 'https://ads.example/x', blocked: 'filter_lists', can_continue: true };
  const cases = [
    ['t', blocked, 'continue', ['tabs_continue_past_block', { id: 't', url: 'https://ads.example/x' }]],
    ['t', blocked, 'leave', ['tabs_leave_blocked_page', { id: 't' }]],
    ['t', { ...blocked, can_continue: false }, 'continue', null],
    ['t', { ...blocked, can_continue: false }, 'leave', ['tabs_leave_blocked_page', { id: 't' }]],
    ['t', { ...blocked, reason: 'offline' }, 'leave', null],
    ['', blocked, 'leave', null],
    ['t', undefined, 'continue', null],
  ];
  for (const [tab, failure, choice, expected] of cases) assert.deepEqual(blockedPageCall(tab, failure, choice), expected);
  assert.equal(blockedPageText(blocked), 'ads.example was not opened: the content blocker\u2019s filter lists block it');
  assert.equal(blockedPageText({ ...blocked, blocked: 'badware', url: 'nonsense' }), 'The page was not opened: it is known to harm computers or steal data');
  assert.equal(blockedPageText({ reason: 'offline' }), null);
});
