// How the Extensions group installs in two steps and what it shows of a review and of an installed extension.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  STARTING_READS, accessRequestLines, createInstaller, extensionStateText, mountExtensions, reviewLines, reviewTitle,
  typedSites,
} from '../src/extensions.js';
import { FakeNode, fakeDocument, settled } from './fake_dom.mjs';

const review = {
  review_id: 'R1', id: 'abcdefghijklmnopabcdefghijklmnop', name: 'Notes', version: '1.2', description: 'Takes notes',
  warnings: ['Read your browsing history'], limitations: [], icon: null, update: false, from_file: true,
};

// The native side as a table of answers; every call is recorded.
function scripted(answers) {
  const calls = [];
  const invoke = (name, args) => {
    calls.push([name, args]);
    const answer = answers[name];
    return answer instanceof Error ? Promise.reject(answer.message) : Promise.resolve(answer ?? null);
  };
  return { calls, invoke };
}

test('a chosen package is shown, and only its confirmation installs it under its own review', async () => {
  const native = scripted({ web_extension_choose_file: review });
  const installer = createInstaller(native.invoke);
  const shown = await installer.choose(true);
  assert.deepEqual(shown, { review, note: '', reload: false });
  assert.deepEqual(native.calls, [['web_extension_choose_file', { folder: true }]]);
  const done = await installer.confirm();
  assert.deepEqual(done, { review: null, note: '\u201cNotes\u201d was added', reload: true });
  assert.deepEqual(native.calls[1], ['web_extension_confirm', { id: review.id, reviewId: 'R1' }]);
  assert.equal(installer.pending, null);
});

test('a closed chooser keeps the review before it, a refusal names its text, a cancel withdraws the review', async () => {
  const native = scripted({ web_extension_prepare_file: review, web_extension_choose_file: null });
  const installer = createInstaller(native.invoke);
  await installer.prepareFile('/home/me/notes');
  assert.deepEqual(await installer.choose(false), { review, note: '', reload: false });

  const refusing = scripted({ web_extension_prepare_file: new Error('The extension\u2019s manifest isn\u2019t valid.') });
  const refused = createInstaller(refusing.invoke);
  assert.deepEqual(await refused.prepareFile('/x'), {
    review: null, note: 'The extension\u2019s manifest isn\u2019t valid.', reload: false,
  });

  assert.deepEqual(await installer.cancel(), { review: null, note: '', reload: false });
  assert.deepEqual(native.calls.at(-1), ['web_extension_cancel', { reviewId: 'R1' }]);
  assert.deepEqual(await installer.confirm(), { review: null, note: '', reload: false });
  assert.equal(native.calls.filter(([name]) => name === 'web_extension_confirm').length, 0);
});

test('a refused confirmation leaves nothing to confirm again', async () => {
  const native = scripted({ web_extension_prepare_file: review,
    web_extension_confirm: new Error('Nothing is waiting to be installed.') });
  const installer = createInstaller(native.invoke);
  await installer.prepareFile('/x');
  assert.deepEqual(await installer.confirm(), {
    review: null, note: 'Not added: Nothing is waiting to be installed.', reload: true,
  });
  assert.equal(installer.pending, null);
});

test('a review and an installed extension read as the person sees them', () => {
  assert.equal(reviewTitle(review), 'Add \u201cNotes\u201d 1.2?');
  assert.equal(reviewTitle({ ...review, update: true }), 'Update \u201cNotes\u201d 1.2?');
  assert.deepEqual(reviewLines({ ...review, limitations: ['Waits for a free place.'] }), [
    'Takes notes', 'It can: Read your browsing history', 'Waits for a free place.',
    'Installed from a file: not checked by the Chrome Web Store.',
  ]);
  const states = [
    [{ state: 'running' }, 'on'], [{ state: 'off' }, 'off'], [{ state: 'starting' }, 'starting\u2026'],
    [{ state: 'failed', error: 'Boom.' }, 'failed: Boom.'], [{ state: 'failed', error: null }, 'failed'],
  ];
  for (const [view, text] of states) assert.equal(extensionStateText(view), text, JSON.stringify(view));
});

test('a held update is downloaded again and reviewed as an update before anything is installed', async () => {
  const update = { ...review, review_id: 'R2', version: '1.3', update: true, from_file: false };
  const native = scripted({ web_extension_review_update: update });
  const installer = createInstaller(native.invoke);
  assert.deepEqual(await installer.reviewUpdate(review.id), { review: update, note: '', reload: false });
  assert.deepEqual(native.calls, [['web_extension_review_update', { id: review.id }]]);
  assert.equal(reviewTitle(installer.pending), 'Update \u201cNotes\u201d 1.3?');
});

test('typed sites split at commas and lines, and an access request reads as what it asks', () => {
  const cases = [
    ['a.test, b.test', ['a.test', 'b.test']],
    [' a.test\n\n,  ,https://b.test/x ', ['a.test', 'https://b.test/x']],
    ['', []],
    [undefined, []],
  ];
  for (const [typed, sites] of cases) assert.deepEqual(typedSites(typed), sites, String(typed));
  assert.deepEqual(accessRequestLines({ warnings: ['Read your browsing history'], patterns: ['https://a.test/*'] }),
    ['It asks to: Read your browsing history', 'Sites: https://a.test/*']);
  assert.deepEqual(accessRequestLines(null), []);
});

// An extension just added is starting: the list is read again while it is, so its row comes to say it runs (or
// failed), and no longer once the page is put away or the reads are spent. Its switches say what they are.
test('a starting extension is read again until it runs, while the page is shown and within a bound', async () => {
  const restore = fakeDocument();
  const views = (state) => [{ id: 'X', name: 'Marker', version: '1.0', state, enabled: true, pinned: false }];
  const cases = [
    { name: 'it comes to run', states: ['starting', 'starting', 'running'], shown: true, reads: 3, said: 'on' },
    { name: 'the page put away', states: ['starting', 'running'], shown: false, reads: 1, said: 'starting\u2026' },
    { name: 'it never leaves starting', states: Array(STARTING_READS + 5).fill('starting'), shown: true,
      reads: STARTING_READS + 1, said: 'starting\u2026' },
  ];
  for (const c of cases) {
    let reads = 0;
    const pending = [];
    const invoke = async (name) => {
      assert.equal(name, 'web_extension_list');
      return views(c.states[Math.min(reads++, c.states.length - 1)]);
    };
    const body = new FakeNode('div');
    const extensions = mountExtensions(body, { invoke, shown: () => c.shown, later: (then) => pending.push(then) });
    await extensions.read();
    while (pending.length) {
      pending.shift()();
      for (let i = 0; i < 5; i += 1) await settled();
    }
    assert.equal(reads, c.reads, c.name);
    const row = body.all('data-nomvel-extension-list')[0].children[0];
    assert.equal(row.children.find((child) => child.tag === 'span').textContent, `Marker 1.0 \u2014 ${c.said}`, c.name);
    const switches = row.children.filter((child) => child.tag === 'label').map((label) => label.children[1]);
    assert.deepEqual(switches, [' On', ' Pinned'], c.name);
  }
  restore();
});

test('the note of an install is not said again once the page is shown anew, a waiting review stays', async () => {
  const restore = fakeDocument();
  const native = scripted({ web_extension_prepare: review, web_extension_list: [] });
  const body = new FakeNode('div');
  const extensions = mountExtensions(body, { invoke: native.invoke, shown: () => true, later: () => {} });
  const note = () => body.all('role').find((node) => node.attributes.role === 'status').textContent;
  await extensions.prepareFromTab('T1');
  extensions.quiet();
  assert.equal(body.all('data-nomvel-extension-review')[0].hidden, false);
  body.all('data-nomvel-extension-confirm')[0].click();
  for (let i = 0; i < 5; i += 1) await settled();
  assert.equal(note(), '\u201cNotes\u201d was added');
  extensions.quiet();
  assert.equal(note(), '');
  restore();
});
