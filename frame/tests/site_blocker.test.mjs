// The content blocker's controls for the site in front: the sidebar menu's rows, the pause and its reload, and the
// element picker from its start to the saved hide.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { PICKER_LOST_READS, mountSiteBlocker, newerStatus, siteMenuArguments } from '../src/site_blocker.js';

const context = { profile: '0'.repeat(26), tab: '1'.repeat(26), site: 'a.example', revision: '00000000000000a1' };
const site = (extra = {}) => ({ context, paused: false, private_session: false, ready: true, busy: false, hides: [],
  ...extra });
const status = (revision, shown) => ({ projection_revision: revision.padStart(32, '0'), site: shown });
const IDENTITY = 'ab'.repeat(32);
const selection = { identity: IDENTITY, label: 'Promo banner', count: 1, positional: false };

// A chrome around the controls: the native side answers each command from `answers` (a function of the arguments
// or a value), every call and every word said is recorded, events are fired by hand and timers run when told.
function rig(answers) {
  const calls = [];
  const said = [];
  const reloaded = [];
  const handlers = new Map();
  const due = [];
  const invoke = async (name, args) => {
    calls.push([name, structuredClone(args)]);
    const answer = answers[name];
    return typeof answer === 'function' ? answer(args) : answer;
  };
  const blocker = mountSiteBlocker({
    invoke,
    on: (name, handler) => handlers.set(name, handler),
    say: (text) => said.push(text),
    reload: (id) => reloaded.push(id),
    timers: { setTimeout: (run) => due.push(run) && due.length, clearTimeout: () => {} },
  });
  const fire = (name, detail) => handlers.get(name)(detail);
  const settle = () => new Promise((resolve) => setImmediate(resolve));
  // Runs the timers that are due now, then lets their calls answer.
  const tick = async () => {
    for (const run of due.splice(0)) await run();
    await settle();
  };
  return { blocker, calls, said, reloaded, fire, tick, named: (name) => calls.filter(([called]) => called === name) };
}

test('the sidebar menu shows the blocker rows only for a site with controls, checked while it is protected', () => {
  const cases = [
    [null, 'active', { siteProtected: null, canHide: false }],
    [{}, 'active', { siteProtected: null, canHide: false }],
    [site(), 'active', { siteProtected: true, canHide: true }],
    [site(), 'disabled', { siteProtected: null, canHide: false }],
    [site(), 'pending', { siteProtected: true, canHide: true }],
    [site({ paused: true }), 'active', { siteProtected: false, canHide: false }],
    [site({ busy: true }), 'active', { siteProtected: true, canHide: false }],
    [site({ ready: false }), 'active', { siteProtected: true, canHide: false }],
  ];
  for (const [shown, protection, want] of cases) {
    assert.deepEqual(siteMenuArguments(shown, protection), want, `${JSON.stringify(shown)} ${protection}`);
  }
});

test('a status older than the one shown is refused', () => {
  const shown = status('5', site());
  assert.equal(newerStatus(shown, status('4', null)), shown);
  assert.equal(newerStatus(shown, status('6', null)).site, null);
  assert.equal(newerStatus(shown, { site: null }), shown);
  assert.equal(newerStatus(null, status('1', site())).site.context, context);
});

test('the menu asks for the site in front as it opens, and keeps the last one heard when unanswered', async () => {
  const answers = { blocker_status: status('2', site({ paused: true })) };
  const { blocker, fire } = rig(answers);
  assert.deepEqual(await blocker.menuArguments(), { siteProtected: false, canHide: false });
  fire('nomvel:blocker-status', status('3', site()));
  answers.blocker_status = () => Promise.reject(new Error('gone'));
  assert.deepEqual(await blocker.menuArguments(), { siteProtected: true, canHide: true });
});

test('Block Ads and Trackers pauses or resumes the site with its context and reloads the page once applied', async () => {
  const cases = [
    { paused: false, outcome: { outcome: 'applied', reason: 'mutation_applied' }, reload: true, said: /allowed on a\.example/ },
    { paused: true, outcome: { outcome: 'applied', reason: 'mutation_applied' }, reload: true, said: /blocked on a\.example/ },
    { paused: false, outcome: { outcome: 'no_op', reason: 'state_unchanged' }, reload: false, said: null },
    { paused: false, outcome: { outcome: 'rejected', reason: 'invalid_scope' }, reload: false, said: /page in front changed/ },
  ];
  for (const c of cases) {
    const { blocker, named, fire, reloaded, said } = rig({
      blocker_status: status('1', site({ paused: c.paused })),
      blocker_site_change: { operation_id: '00000000000000f1', accepted: true },
    });
    await blocker.toggle();
    assert.deepEqual(named('blocker_site_change').map(([, args]) => args),
      [{ context, action: { kind: 'pause', paused: !c.paused } }], JSON.stringify(c));
    assert.deepEqual(reloaded, []);
    fire('nomvel:operation-processed', { operation_id: '00000000000000ff', ...c.outcome });
    fire('nomvel:operation-processed', { operation_id: '00000000000000f1', ...c.outcome });
    assert.deepEqual(reloaded, c.reload ? [context.tab] : [], JSON.stringify(c));
    if (c.said) assert.match(said.at(-1), c.said);
    else assert.deepEqual(said, []);
  }
});

test('a site that cannot act now, or a refused change, is said and nothing reloads', async () => {
  const cases = [
    [{ blocker_status: status('1', null) }, /no site in front/, 0],
    [{ blocker_status: status('1', site({ busy: true })) }, /busy/, 0],
    [{ blocker_status: status('1', site()), blocker_site_change: { operation_id: null, accepted: false } }, /not changed now/, 1],
  ];
  for (const [answers, words, changes] of cases) {
    const { blocker, named, said, reloaded } = rig(answers);
    await blocker.toggle();
    assert.equal(named('blocker_site_change').length, changes);
    assert.match(said.at(-1), words);
    assert.deepEqual(reloaded, []);
  }
});

const SESSION = '000000000000002a';
// A picker rig whose reads answer `page.view` (the page's picker as it stands) until told otherwise.
function pickerRig(extra = {}) {
  const page = { view: { session: SESSION, active: true, selection: null } };
  const r = rig({
    blocker_status: status('1', site()),
    blocker_picker: ({ action }) => (action.kind === 'start' ? { session: SESSION, active: true, selection: null }
      : page.view),
    blocker_site_change: { operation_id: '00000000000000f2', accepted: true },
    ...extra,
  });
  return { ...r, page };
}

test('Hide Elements starts the picker, shows its pick, previews it and saves it as a hide of the site', async () => {
  const { blocker, named, fire, tick, page, said } = pickerRig();
  await blocker.hide();
  assert.deepEqual(named('blocker_picker')[0][1], { context, action: { kind: 'start' } });
  assert.deepEqual(blocker.picking(), { host: 'a.example', selection: null, preview: false, saving: false, hides: [] });
  // Nothing is picked yet: no preview and no save go out.
  await blocker.preview(true);
  await blocker.save();
  assert.equal(named('blocker_picker').length, 1);
  assert.equal(named('blocker_site_change').length, 0);

  page.view = { session: SESSION, active: true, selection };
  await tick();
  assert.deepEqual(named('blocker_picker')[1][1], { context, action: { kind: 'read', session: SESSION } });
  assert.equal(blocker.picking().selection.identity, IDENTITY);
  await blocker.preview(true);
  assert.deepEqual(named('blocker_picker').at(-1)[1], { context, action: { kind: 'preview', session: SESSION, enabled: true } });
  assert.equal(blocker.picking().preview, true);

  await blocker.save();
  assert.deepEqual(named('blocker_site_change')[0][1],
    { context, action: { kind: 'save_selection', session: SESSION, selection: IDENTITY } });
  assert.equal(blocker.picking().saving, true);
  // The save reads the pick from the running picker: no read and no stop go out until its outcome is heard.
  const before = named('blocker_picker').length;
  await tick();
  assert.equal(named('blocker_picker').length, before);
  fire('nomvel:operation-processed', { operation_id: '00000000000000f2', outcome: 'applied', reason: 'mutation_applied' });
  assert.equal(blocker.picking(), null);
  assert.deepEqual(named('blocker_picker').at(-1)[1], { context, action: { kind: 'stop', session: SESSION } });
  assert.match(said.at(-1), /^Hidden on a\.example: Promo banner$/);
});

test('a new pick drops the preview of the one before', async () => {
  const { blocker, tick, page } = pickerRig();
  await blocker.hide();
  page.view = { session: SESSION, active: true, selection };
  await tick();
  await blocker.preview(true);
  page.view = { session: SESSION, active: true, selection: { ...selection, identity: 'cd'.repeat(32) } };
  await tick();
  assert.equal(blocker.picking().preview, false);
});

test('the picker ends when the page ends it, its reads keep going unanswered, another tab comes to the front, or on Cancel', async () => {
  {
    const { blocker, tick, page } = pickerRig();
    await blocker.hide();
    page.view = { session: SESSION, active: false, selection: null };
    await tick();
    assert.equal(blocker.picking(), null);
  }
  {
    const { blocker, tick, page } = pickerRig();
    await blocker.hide();
    page.view = null;
    for (let i = 1; i < PICKER_LOST_READS; i++) await tick();
    assert.notEqual(blocker.picking(), null);
    await tick();
    assert.equal(blocker.picking(), null);
  }
  {
    // Another tab comes to the front; an older status naming none changes nothing.
    const { blocker, named, fire } = pickerRig();
    await blocker.hide();
    fire('nomvel:blocker-status', status('0', null));
    assert.notEqual(blocker.picking(), null);
    fire('nomvel:blocker-status', status('1', site()));
    assert.notEqual(blocker.picking(), null);
    fire('nomvel:blocker-status', status('2', site({ context: { ...context, tab: '2'.repeat(26) } })));
    assert.equal(blocker.picking(), null);
    assert.deepEqual(named('blocker_picker').at(-1)[1], { context, action: { kind: 'stop', session: SESSION } });
  }
  {
    const { blocker, named } = pickerRig();
    await blocker.hide();
    await blocker.cancel();
    assert.equal(blocker.picking(), null);
    assert.deepEqual(named('blocker_picker').at(-1)[1], { context, action: { kind: 'stop', session: SESSION } });
  }
});

test('a picker that does not start, or a refused save, is said and the picker state stays sound', async () => {
  {
    const { blocker, said } = pickerRig({ blocker_picker: null });
    await blocker.hide();
    assert.equal(blocker.picking(), null);
    assert.match(said.at(-1), /did not start on a\.example/);
  }
  {
    const { blocker, said } = pickerRig({ blocker_status: status('1', site({ paused: true })) });
    await blocker.hide();
    assert.equal(blocker.picking(), null);
    assert.match(said.at(-1), /not available on a\.example/);
  }
  {
    const { blocker, tick, page, said, fire, named } = pickerRig();
    await blocker.hide();
    page.view = { session: SESSION, active: true, selection };
    await tick();
    await blocker.save();
    fire('nomvel:operation-processed', { operation_id: '00000000000000f2', outcome: 'rejected', reason: 'invalid_scope' });
    assert.match(said.at(-1), /not saved on a\.example: the page in front changed/);
    assert.equal(blocker.picking(), null);
    assert.equal(named('blocker_picker').at(-1)[1].action.kind, 'stop');
  }
});

test('the site\'s saved hides are offered while the picker runs, and one shown again is removed by its id', async () => {
  const hides = [{ id: '0000000000000003', label: 'Promo banner', enabled: true }];
  const { blocker, named, fire, said } = pickerRig({ blocker_status: status('1', site({ hides })) });
  await blocker.hide();
  assert.deepEqual(blocker.picking().hides, hides);
  await blocker.showAgain('0000000000000009');
  assert.equal(named('blocker_site_change').length, 0);
  assert.match(said.at(-1), /no longer hidden/);
  await blocker.showAgain('0000000000000003');
  assert.deepEqual(named('blocker_site_change')[0][1], { context, action: { kind: 'remove_hide', id: '0000000000000003' } });
  fire('nomvel:operation-processed', { operation_id: '00000000000000f2', outcome: 'applied', reason: 'mutation_applied' });
  assert.match(said.at(-1), /^Shown again on a\.example: Promo banner$/);
  // The status that follows names the site without it; the picker keeps running.
  fire('nomvel:blocker-status', status('2', site()));
  assert.deepEqual(blocker.picking().hides, []);
});
