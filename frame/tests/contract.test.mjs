// The contract client: how a call reaches the native side (the host's binding, else a POST to the IPC origin) and
// what comes back of it, and where a search's selection stands when its next answer arrives.
import assert from 'node:assert/strict';
import { afterEach, test } from 'node:test';

import { changeOnItsWay, changesKept, invoke, keptSelection } from '../src/contract.js';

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
