// The contract client: how a call reaches the native side (the host's binding, else a POST to the IPC origin) and
// what comes back of it, and where a search's selection stands when its next answer arrives.
import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';

import { changeOnItsWay, changesKept, invoke, keptSelection, reconcileOperations } from '../src/contract.js';

afterEach(() => {
  delete globalThis.nomvelHost;
  delete globalThis.fetch;
});

test('a call goes through the host binding with its command and arguments as given', async () => {
  const seen = [];
  globalThis.nomvelHost = { invoke: async (command, args) => (seen.push([command, args]), { answered: command }) };
  globalThis.fetch = () => assert.fail('the binding is there: nothing is posted');
  assert.deepEqual(await invoke('tabs_navigate', { id: 't1', input: 'cats' }), { answered: 'tabs_navigate' });
  assert.deepEqual(await invoke('tabs_bootstrap'), { answered: 'tabs_bootstrap' });
  assert.deepEqual(seen, [['tabs_navigate', { id: 't1', input: 'cats' }], ['tabs_bootstrap', {}]]);
});

// The IPC origin stands in for the binding; its answers are injected here, failures among them.
test('without the binding a call is posted to the IPC origin and its answer, or its refusal, comes back', async () => {
  const cases = [
    { name: 'an answer', status: 200, body: '{"ok":true}', want: { ok: true } },
    { name: 'an empty answer', status: 200, body: '', want: null },
    { name: 'a refusal', status: 400, body: '{"error":"bad args"}', throws: { error: 'bad args' } },
    { name: 'a refusal without text', status: 500, body: '', throws: null },
  ];
  for (const c of cases) {
    const posted = [];
    globalThis.fetch = async (url, init) => {
      posted.push([url, init.method, init.headers['Content-Type'], init.body]);
      return { ok: c.status < 400, text: async () => c.body };
    };
    const call = invoke('history search', { query: 'a/b' });
    if ('throws' in c) await assert.rejects(call, (error) => (assert.deepEqual(error, c.throws), true), c.name);
    else assert.deepEqual(await call, c.want, c.name);
    assert.deepEqual(posted, [['http://ipc.localhost/history%20search', 'POST', 'application/json', '{"query":"a/b"}']],
      c.name);
  }
});

test('a later answer to the same search keeps the selection on its result; another search starts at the top', () => {
  const answer = (request, ...urls) => ({ context: { request_id: request }, results: urls.map((url) => ({ action: { url } })) });
  const first = answer('r1', 'a', 'b', 'c');
  const cases = [
    { name: 'the same request, its result moved', next: answer('r1', 'x', 'a', 'b', 'c'), selected: 1, want: 2 },
    { name: 'the same request, its result gone', next: answer('r1', 'a', 'c'), selected: 1, want: 0 },
    { name: 'another request', next: answer('r2', 'a', 'b', 'c'), selected: 2, want: 0 },
    { name: 'a selection past the results', next: answer('r1', 'a'), selected: 9, want: 0 },
  ];
  for (const c of cases) assert.equal(keptSelection(first, c.selected, c.next), c.want, c.name);
  assert.equal(keptSelection(undefined, 0, first), 0);
});

test('a quit asked while changes are on their way waits for them and hears whether each was kept', async () => {
  assert.equal(await changesKept(), true);
  const cases = [
    [[true], true],
    [[true, false], false],
    [['fails'], false],
    [[undefined], false],
  ];
  for (const [outcomes, kept] of cases) {
    const releases = outcomes.map((outcome) => {
      let release;
      changeOnItsWay(new Promise((done, fail) => {
        release = () => (outcome === 'fails' ? fail(new Error('gone')) : done(outcome));
      }));
      return release;
    });
    let answered = null;
    const asked = changesKept().then((value) => { answered = value; });
    await new Promise((done) => setImmediate(done));
    assert.equal(answered, null, 'no answer while a change is on its way');
    for (const release of releases) release();
    await asked;
    assert.equal(answered, kept, JSON.stringify(outcomes));
    // Settled changes are no longer waited for.
    assert.equal(await changesKept(), true);
  }
});

// The native side's ledger as the reconcile reads it: the processed outcomes are listed (pending ones are not), and an
// acknowledgement frees its entry once.
function ledger(processed, pending = []) {
  const held = new Map([...processed.map((id) => [id, true]), ...pending.map((id) => [id, false])]);
  const asked = [];
  const call = async (name, args) => {
    asked.push([name, args]);
    if (name === 'operations_reconcile') {
      return [...held].filter(([, done]) => done).map(([id]) => ({ operation_id: id, outcome: 'applied', reason: 'Applied' }));
    }
    if (name === 'operation_acknowledge') return held.get(args.operationId) === true && held.delete(args.operationId);
    throw new Error(`unexpected ${name}`);
  };
  return { held, asked, call };
}

test('a reloaded page acknowledges every processed operation once and leaves the pending ones in the ledger', async () => {
  const native = ledger(['op-1', 'op-3'], ['op-2']);
  assert.equal(await reconcileOperations(native.call), 2);
  assert.deepEqual([...native.held.keys()], ['op-2']);
  const acknowledged = native.asked.filter(([name]) => name === 'operation_acknowledge').map(([, args]) => args.operationId);
  assert.deepEqual(acknowledged.sort(), ['op-1', 'op-3']);
  // Asked again, nothing is left to acknowledge.
  assert.equal(await reconcileOperations(native.call), 0);

  // A full ledger of processed outcomes is emptied by one reload.
  const full = ledger(Array.from({ length: 1024 }, (_, i) => `op-${i}`));
  assert.equal(await reconcileOperations(full.call), 1024);
  assert.equal(full.held.size, 0);
});

test('a reconcile refused or answered with something else acknowledges nothing, and entries without an id are skipped', async () => {
  const cases = [
    { name: 'refused', answer: () => Promise.reject(new Error('security')) },
    { name: 'not a list', answer: async () => ({ operation_id: 'op-1' }) },
    { name: 'no ids', answer: async () => [{ outcome: 'applied' }, { operation_id: 7 }, null, { operation_id: '' }] },
  ];
  for (const c of cases) {
    const asked = [];
    const call = (name, args) => (asked.push(name), name === 'operations_reconcile' ? c.answer() : Promise.resolve(true));
    assert.equal(await reconcileOperations(call), 0, c.name);
    assert.deepEqual(asked, ['operations_reconcile'], c.name);
  }
  // An acknowledgement that fails is not counted and does not stop the others.
  const call = async (name, args) => {
    if (name === 'operations_reconcile') return [{ operation_id: 'a' }, { operation_id: 'b' }];
    if (args.operationId === 'a') throw new Error('gone');
    return true;
  };
  assert.equal(await reconcileOperations(call), 1);
});

test('the interface takes the stored text size and density at the start and follows each announced change', async () => {
  const { followInterfaceSize, interfaceFontSize } = await import('../src/contract.js');
  const sizes = [['13', '92.9%'], ['14', ''], ['15', '107.1%'], [null, ''], ['16', ''], ['large', '']];
  for (const [stored, shown] of sizes) assert.equal(interfaceFontSize(stored), shown, String(stored));

  const root = { style: { fontSize: '' }, dataset: {} };
  const handlers = [];
  let answer;
  const reads = new Promise((resolve) => (answer = resolve));
  const read = (key) => reads.then((stored) => stored[key]);
  const following = followInterfaceSize(root, { read, listen: (name, handler) => handlers.push([name, handler]) });
  const announce = (id) => handlers.forEach(([name, handler]) => name === 'nomvel:ui-command' && handler(id));
  // Announced while the stored density was still being read: the announcement is the newer one and stays.
  announce('preference.ui.density=comfortable');
  answer({ 'ui.font-size': '15', 'ui.density': 'compact' });
  await following;
  assert.equal(root.style.fontSize, '107.1%');
  assert.equal(root.dataset.nomvelDensity, undefined);
  announce('preference.ui.density=compact');
  announce('preference.ui.font-size=13');
  announce('preference.ui.language=de');
  announce('theme.dark');
  assert.equal(root.dataset.nomvelDensity, 'compact');
  assert.equal(root.style.fontSize, '92.9%');
  announce('preference.ui.font-size=14');
  assert.equal(root.style.fontSize, '');
});

test('the surfaces where the pages go start below the band of pinned window controls, and nowhere else', async () => {
  const { followCaptionBand } = await import('../src/contract.js');
  const set = [];
  const root = { style: { setProperty: (name, value) => set.push([name, value]) } };
  const handlers = [];
  let asked = 0;
  await followCaptionBand(root, { listen: (name, handler) => handlers.push([name, handler]), ask: async () => { asked += 1; } });
  assert.equal(asked, 1);
  const tell = (detail) => handlers.forEach(([name, handler]) => name === 'nomvel:caption' && handler(detail));
  tell({ shown: true, reserved: true, height: 32, duration: 0 });
  tell({ shown: true, reserved: false, height: 32, duration: 220 });
  tell({ shown: true, reserved: true, height: 'tall' });
  tell(null);
  assert.deepEqual(set.map(([, value]) => value), ['32px', '0px', '0px', '0px']);
  assert.ok(set.every(([name]) => name === '--caption-band'));
  // A replay the native side refuses changes nothing and throws nothing.
  await followCaptionBand(root, { listen: () => {}, ask: () => Promise.reject(new Error('gone')) });
});
