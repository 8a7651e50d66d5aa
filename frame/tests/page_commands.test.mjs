// What the page, tab and bookmark commands of the menus act on, and how an address reaches the clipboard.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { clearedText, copyForCommand, linkOf, siteOrigin, splitChoices } from '../src/page_commands.js';

const page = (id, url, extra = {}) => ({ id, url, title: id, ...extra });

test('a copy takes the address of a web page only', () => {
  const cases = [
    [page('a', 'https://a.example/x?y#z'), 'https://a.example/x?y#z'],
    [page('e', null), null],
    [page('e', ''), null],
    [page('s', 'nomvel://settings', { content: 'settings' }), null],
    [page('v', 'https://a.example/', { content: 'source' }), null],
    [undefined, null],
  ];
  for (const [tab, want] of cases) assert.equal(linkOf(tab), want, JSON.stringify(tab));
});

test('split view offers the other tabs with a page, and none while it cannot split', () => {
  const tabs = [page('a', 'https://a.example/'), page('e', null), page('b', 'https://b.example/'),
    page('s', 'nomvel://settings', { content: 'settings' })];
  assert.deepEqual(splitChoices(tabs, 'a').map((tab) => tab.id), ['b']);
  assert.deepEqual(splitChoices(tabs, 'b').map((tab) => tab.id), ['a']);
  // The tab in front holds no page, the window shows a split already, or no tab is in front.
  assert.deepEqual(splitChoices(tabs, 'e'), []);
  assert.deepEqual(splitChoices(tabs, 'a', { split: true }), []);
  assert.deepEqual(splitChoices(tabs, ''), []);
  assert.deepEqual(splitChoices(undefined, 'a'), []);
});

test('a site-data clear names the web origin of an http or https page, and nothing else', () => {
  const cases = [
    ['https://a.example/deep/page?q=1', 'https://a.example'],
    ['http://127.0.0.1:8080/x', 'http://127.0.0.1:8080'],
    ['https://[::1]:444/', 'https://[::1]:444'],
    ['https://B\u00fccher.example/', 'https://xn--bcher-kva.example'],
    ['file:///etc/passwd', null],
    ['nomvel://settings', null],
    ['data:text/html,x', null],
    ['not an address', null],
    [null, null],
  ];
  for (const [url, want] of cases) assert.equal(siteOrigin(url), want, String(url));
});

test('what a clear says names its site and every failure the browser answers', () => {
  assert.equal(clearedText('a.example', { kind: 'cleared' }), 'Cleared the data of a.example');
  assert.match(clearedText('a.example', { kind: 'partly_cleared' }), /some of it may remain/);
  for (const error of ['invalid', 'unavailable', 'capacity', 'failed', 'private']) {
    const said = clearedText('a.example', { kind: 'error', error });
    assert.match(said, /^The data of a\.example was not cleared: /);
    assert.doesNotMatch(said, /no answer/, error);
  }
  assert.match(clearedText('a.example', null), /not cleared: no answer$/);
});

// A document whose clipboard and editing copy answer as told, recording what each was given; `focused` holds the
// keyboard before the copy.
function clipboardDocument({ writeText, execCopy }) {
  const seen = { written: [], copied: [], fields: [], refocused: 0 };
  const focused = { focus: () => { seen.refocused += 1; doc.activeElement = focused; } };
  const doc = {
    activeElement: focused,
    body: { append: (node) => seen.fields.push(node) },
    defaultView: { navigator: { clipboard: writeText && { writeText: (text) => { seen.written.push(text); return writeText(); } } } },
    createElement: () => {
      const area = {
        value: '', style: {}, attributes: {}, listeners: {},
        setAttribute(name, value) { area.attributes[name] = value; },
        addEventListener(name, handler) { area.listeners[name] = handler; },
        focus() { doc.activeElement = area; },
        select() { doc.selected = area.value; },
        remove() { seen.fields.splice(seen.fields.indexOf(area), 1); if (doc.activeElement === area) doc.activeElement = doc.body; },
      };
      return area;
    },
    execCommand: (name) => {
      assert.equal(name, 'copy');
      seen.copied.push(doc.selected);
      return execCopy();
    },
  };
  return { doc, seen, focused };
}

test('a command\'s text waits selected in the marked field for the view\'s own copy, then the keyboard goes back', async () => {
  const { doc, seen, focused } = clipboardDocument({ writeText: () => Promise.resolve(), execCopy: () => true });
  const copying = copyForCommand('https://a.example/', doc, { wait: 60_000 });
  // What the program reads after the command's script: the marked field holds the keyboard, the text selected.
  assert.equal(seen.fields.length, 1);
  assert.ok('data-nomvel-copy' in doc.activeElement.attributes);
  assert.equal(doc.selected, 'https://a.example/');
  doc.activeElement.listeners.copy();
  assert.equal(await copying, true);
  assert.deepEqual(seen.written, []);
  assert.deepEqual(seen.copied, []);
  assert.equal(seen.fields.length, 0);
  assert.equal(doc.activeElement, focused);
  assert.equal(seen.refocused, 1);
});

test('without the view\'s copy the chrome writes the text itself, by the editing copy when the clipboard refuses', async () => {
  const url = 'https://a.example/';
  const cases = [
    { name: 'the clipboard takes it', writeText: () => Promise.resolve(), execCopy: () => false, want: true, written: 1, copied: 0 },
    { name: 'the clipboard refuses, the copy takes it', writeText: () => Promise.reject(new Error('not focused')), execCopy: () => true, want: true, written: 1, copied: 1 },
    { name: 'no clipboard, the copy takes it', writeText: null, execCopy: () => true, want: true, written: 0, copied: 1 },
    { name: 'both refuse', writeText: () => Promise.reject(new Error('denied')), execCopy: () => false, want: false, written: 1, copied: 1 },
    { name: 'the copy throws', writeText: null, execCopy: () => { throw new Error('x'); }, want: false, written: 0, copied: 1 },
  ];
  for (const c of cases) {
    const { doc, seen, focused } = clipboardDocument(c);
    assert.equal(await copyForCommand(url, doc, { wait: 1 }), c.want, c.name);
    assert.equal(seen.written.length, c.written, c.name);
    assert.deepEqual(seen.copied, Array(c.copied).fill(url), c.name);
    // The field is taken away again, and the keyboard goes back where it was.
    assert.equal(seen.fields.length, 0, c.name);
    assert.equal(doc.activeElement, focused, c.name);
  }
});
