// What the toolbar shows for a tab as the events carry it, and the downloads button's progress.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { addressEdit, downloadText, downloadsProgress, securityOf, toolbarState } from '../src/toolbar.js';
import { answerFailure, failureText } from '../src/text.js';

const tab = (fields) => ({
  id: 't1', url: 'https://a.example/x', loading: false, can_go_back: false, can_go_forward: false, ...fields,
});

test('back, forward, reload and zoom follow the tab view', () => {
  const cases = [
    ['no tab', undefined, { back: false, forward: false, reload: false, loading: false, zoom: null }],
    ['an empty tab', tab({ url: null }), { back: false, forward: false, reload: false, loading: false, zoom: null }],
    ['the first page', tab({}), { back: false, forward: false, reload: true, loading: false, zoom: null }],
    ['a page with history both ways', tab({ can_go_back: true, can_go_forward: true }),
      { back: true, forward: true, reload: true, loading: false, zoom: null }],
    ['a page loading: reload is stop', tab({ loading: true, can_go_back: true }),
      { back: true, forward: false, reload: true, loading: true, zoom: null }],
    ['a new tab loading its first page', tab({ url: null, loading: true }),
      { back: false, forward: false, reload: true, loading: true, zoom: null }],
    ['zoomed in', tab({ zoom: 125 }), { back: false, forward: false, reload: true, loading: false, zoom: 125 }],
    ['at 100%', tab({ zoom: 100 }), { back: false, forward: false, reload: true, loading: false, zoom: null }],
  ];
  // With a default of its own, the zoom shows where it differs from that default, 100% among them.
  assert.equal(toolbarState(tab({ zoom: 125 }), 125).zoom, null);
  assert.equal(toolbarState(tab({ zoom: 100 }), 125).zoom, 100);
  for (const [name, view, expected] of cases) {
    const { security, ...shown } = toolbarState(view);
    assert.deepEqual(shown, expected, name);
    assert.equal(typeof security.state, 'string', name);
  }
});

test('the security state names the connection the page came over', () => {
  const cases = [
    [tab({}), 'secure'],
    [tab({ url: 'http://a.example/' }), 'insecure'],
    [tab({ certificate_exception: true }), 'exception'],
    [tab({ url: 'http://ok.example/', failure: { url: 'https://bad.example/', reason: 'insecure' } }), 'insecure'],
    [tab({ failure: { url: 'https://gone.example/', reason: 'offline' } }), 'none'],
    [tab({ url: 'file:///home/me/a.html' }), 'local'],
    [tab({ url: null }), 'none'],
    [tab({ url: 'not an address' }), 'none'],
  ];
  for (const [view, state] of cases) assert.equal(securityOf(view).state, state, JSON.stringify(view));
  assert.match(securityOf(tab({})).label, /a\.example/);
  assert.match(securityOf(tab({ failure: { url: 'https://bad.example/', reason: 'insecure' } })).label, /not trusted/);
});

test('the downloads button counts the downloads under way and their share received', () => {
  assert.deepEqual(downloadsProgress([]), { running: 0, fraction: null });
  assert.deepEqual(downloadsProgress([{ state: 'completed', received: 5, total: 5 }]), { running: 0, fraction: null });
  assert.deepEqual(
    downloadsProgress([
      { state: 'receiving', received: 25, total: 100 },
      { state: 'pending', received: 0, total: 100 },
      { state: 'completed', received: 9, total: 9 },
    ]),
    { running: 2, fraction: 0.125 },
  );
  // One size unknown: the share is unknown, the count is not.
  const unknown = [{ state: 'receiving', received: 5, total: 10 }, { state: 'receiving', received: 5 }];
  assert.deepEqual(downloadsProgress(unknown), { running: 2, fraction: null });
  // A count past the size (a size that was wrong) never shows more than all of it.
  assert.equal(downloadsProgress([{ state: 'receiving', received: 50, total: 10 }]).fraction, 1);
  // As the native side writes them, in decimal text.
  assert.deepEqual(downloadsProgress([{ state: 'receiving', received: '250', total: '1000' }]), { running: 1, fraction: 0.25 });
});

test('a failure reads as text, whatever shape the native side gave it', () => {
  assert.equal(failureText('no such tab'), 'no such tab');
  assert.equal(failureText({ message: 'refused' }), 'refused');
  assert.equal(failureText({ kind: 'error', error: 'private_profile' }), 'private profile');
  assert.equal(failureText(null), 'failed');
  assert.equal(answerFailure({ operation_id: null, accepted: false }), 'not accepted now');
  assert.equal(answerFailure({ operation_id: '00000000000000ab', accepted: true }), null);
  assert.equal(answerFailure({ kind: 'error', error: 'full' }), 'full');
  assert.equal(answerFailure(true), null);
});

test('a download row says how far a download under way or paused got', () => {
  const cases = [
    [{ filename: 'a.bin', state: 'receiving', received: 512, total: 2048 }, 'a.bin receiving 25%'],
    [{ filename: 'a.bin', state: 'paused', received: 3000, total: 2048 }, 'a.bin paused 100%'],
    [{ filename: 'b.iso', state: 'receiving', received: 5 * 1024 * 1024 + 1, total: null }, 'b.iso receiving 5.0 MB'],
    [{ filename: 'b.iso', state: 'receiving', received: 2047 }, 'b.iso receiving 1 KB'],
    [{ filename: 'c.txt', state: 'pending', received: 0, total: 10 }, 'c.txt pending'],
    [{ filename: 'c.txt', state: 'receiving', received: 0 }, 'c.txt receiving'],
    [{ filename: 'd.txt', state: 'completed', received: 10, total: 10 }, 'd.txt completed'],
    [{ filename: 'e.txt', state: 'failed', error: 'disk full', received: 3, total: 10 }, 'e.txt failed (disk full)'],
    // The native side writes the counts as decimal text.
    [{ filename: 'f.bin', state: 'receiving', received: '999424', total: '5000000' }, 'f.bin receiving 19%'],
    [{ filename: 'f.bin', state: 'receiving', received: '999424', total: null }, 'f.bin receiving 976 KB'],
    [{ filename: 'f.bin', state: 'receiving', received: '-1', total: 'many' }, 'f.bin receiving'],
  ];
  for (const [entry, text] of cases) assert.equal(downloadText(entry), text);
});

test('Open Location edits the address in the launcher only where the field is not drawn', () => {
  const id = '01ARZ3NDEKTSV4RRFFQ69G5FAV';
  const page = 'https://a.example/x?q=1';
  const cases = [
    ['the field is drawn: it takes the caret', true, id, page, null],
    ['at rail width: the launcher edits the address', false, id, page, { tabId: id, url: page }],
    ['no active tab', false, '', page, null],
    ['a tab id the command refuses', false, 'tab/1', page, null],
    ['a tab id over 64 bytes', false, 'a'.repeat(65), page, null],
    ['an empty tab has no address', false, id, null, null],
    ['an address with a newline', false, id, 'https://a.example/\n', null],
    ['an address with a C1 control', false, id, 'https://a.example/\u0085', null],
    ['an address of 8,192 bytes', false, id, 'h'.repeat(8192), { tabId: id, url: 'h'.repeat(8192) }],
    ['an address over 8,192 bytes in UTF-8', false, id, '\u00e9'.repeat(4097), null],
  ];
  for (const [name, drawn, tab, url, expected] of cases) assert.deepEqual(addressEdit(drawn, tab, url), expected, name);
});
