// Settings' import from another browser: what the program listed, the running import's lines, and what is asked.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FakeNode, fakeDocument, settled } from './fake_dom.mjs';
import { importKindText, importSources, importSummaryText, mountImport } from '../src/import.js';

const CHROMIUM = {
  id: 'chromium', browser: 'chromium', name: 'Chromium', kinds: ['bookmarks', 'history'], needs_permission: false,
  profiles: [{ id: 'Default', name: 'Person 1' }, { id: 'Profile 2', name: 'Work' }],
};

test('only sources with a profile and a kind the section knows are offered', () => {
  assert.deepEqual(importSources(null), []);
  assert.deepEqual(importSources({ id: 'x' }), []);
  const listed = importSources([
    CHROMIUM,
    { id: 'edge', name: 'Edge', profiles: [], kinds: ['bookmarks'] },
    { id: 'opera', name: '', profiles: [{ id: 'Default' }, { id: '' }, 5], kinds: ['passwords', 'history'], needs_permission: true },
    { id: '', name: 'Nameless', profiles: [{ id: 'Default' }], kinds: ['history'] },
    { id: 'vivaldi', name: 'Vivaldi', profiles: [{ id: 'Default' }], kinds: ['passwords'] },
  ]);
  assert.deepEqual(listed, [
    { id: 'chromium', name: 'Chromium', profiles: CHROMIUM.profiles, kinds: ['bookmarks', 'history'] },
    { id: 'opera', name: 'opera', profiles: [{ id: 'Default', name: 'Default' }], kinds: ['history'] },
  ]);
});

test('each kind of a running import reads as a line, and the whole as a summary', () => {
  const cases = [
    [{ kind: 'bookmarks', state: 'queued', done: 0 }, 'Bookmarks: waiting'],
    [{ kind: 'bookmarks', state: 'running', done: 12, total: 40 }, 'Bookmarks: 12 of 40'],
    [{ kind: 'history', state: 'running', done: 3 }, 'History: 3'],
    [{ kind: 'history', state: 'done', done: 320, total: 320 }, 'History: done, 320'],
    [{ kind: 'bookmarks', state: 'partial', done: 30, total: 40, problem: 'storage' },
      'Bookmarks: 30 of 40, the rest could not be imported: they could not be saved here'],
    [{ kind: 'essentials', state: 'skipped', problem: 'missing' }, 'Essentials: skipped, the profile has none'],
    [{ kind: 'history', state: 'failed', problem: 'busy' },
      'History: failed, the other browser is using its files: close it and try again'],
    [{ kind: 'other', state: 'odd' }, 'Data: failed'],
  ];
  for (const [progress, expected] of cases) assert.equal(importKindText(progress), expected, JSON.stringify(progress));
  const done = { kind: 'bookmarks', state: 'done', done: 1 };
  const summaries = [
    [{ finished: false, kinds: [] }, 'Importing from Chromium\u2026'],
    [{ finished: true, cancelled: true, kinds: [done] }, 'The import from Chromium was cancelled'],
    [{ finished: true, kinds: [done, { kind: 'history', state: 'skipped' }] }, 'Imported from Chromium'],
    [{ finished: true, kinds: [done, { kind: 'history', state: 'failed' }] }, 'Imported from Chromium, not everything could be'],
  ];
  for (const [view, expected] of summaries) assert.equal(importSummaryText(view, 'Chromium'), expected);
});

// The section over a fake document, answering each command from `answers` and keeping what was asked.
function mounted(answers) {
  const restore = fakeDocument();
  globalThis.Option = function Option(text, value) {
    return Object.assign(new FakeNode('option'), { textContent: text, value });
  };
  const asked = [];
  const body = new FakeNode('div');
  const section = mountImport(body, {
    invoke: (name, args) => {
      asked.push([name, args]);
      const answer = answers[name];
      return answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer);
    },
  });
  const find = (mark) => body.all(mark)[0];
  return {
    section, asked, body, find,
    restore() {
      delete globalThis.Option;
      restore();
    },
  };
}

test('the chosen profile and the kinds left ticked are imported, its progress drawn until it ends', async () => {
  const shown = mounted({ import_sources: [CHROMIUM], import_start: true, import_cancel: true });
  try {
    await shown.section.read();
    assert.equal(shown.section.title(), '; import: chromium');
    const start = shown.find('data-nomvel-import-start');
    assert.equal(start.disabled, false);
    const history = shown.body.all('data-nomvel-import-kind').find((box) => box.attributes['data-nomvel-import-kind'] === 'history');
    history.checked = false;
    start.click();
    await settled();
    assert.deepEqual(shown.asked.at(-1), ['import_start', { source: 'chromium', profile: 'Default', kinds: ['bookmarks'] }]);
    // While it runs the choices hold still and it can be cancelled.
    assert.equal(start.disabled, true);
    assert.equal(shown.find('data-nomvel-import-cancel').hidden, false);
    shown.section.take({ source: 'chromium', profile: 'Default', finished: false, cancelled: false,
      kinds: [{ kind: 'bookmarks', state: 'running', done: 1, total: 2 }] });
    shown.find('data-nomvel-import-cancel').click();
    await settled();
    assert.deepEqual(shown.asked.at(-1), ['import_cancel', {}]);
    shown.section.take({ source: 'chromium', profile: 'Default', finished: true, cancelled: false,
      kinds: [{ kind: 'bookmarks', state: 'done', done: 2, total: 2 }] });
    assert.equal(start.disabled, false);
    assert.equal(shown.find('data-nomvel-import-cancel').hidden, true);
    assert.equal(shown.section.title(), '; import: chromium | Imported from Chromium | Bookmarks: done, 2');
  } finally {
    shown.restore();
  }
});

test('nothing found, a failed look and a refused start are said, and nothing is asked with no kind ticked', async () => {
  const cases = [
    [[], 'No other browser with data to import was found on this computer'],
    [new Error('refused'), 'Other browsers could not be looked for now'],
  ];
  for (const [answer, words] of cases) {
    const shown = mounted({ import_sources: answer });
    try {
      // Asked for from the menu: the section comes into view with its words though there is nothing to import.
      const group = shown.body.children[0];
      let scrolled = 0;
      group.scrollIntoView = () => { scrolled += 1; };
      shown.section.reveal();
      assert.equal(scrolled, 0);
      await shown.section.read();
      assert.equal(scrolled, 1);
      assert.equal(shown.body.all('data-nomvel-import-start')[0].hidden, true);
      assert.equal(group.children[1].textContent, words);
    } finally {
      shown.restore();
    }
  }
  const shown = mounted({ import_sources: [CHROMIUM], import_start: false });
  try {
    await shown.section.read();
    for (const box of shown.body.all('data-nomvel-import-kind')) box.checked = false;
    const start = shown.find('data-nomvel-import-start');
    start.click();
    await settled();
    assert.equal(shown.asked.some(([name]) => name === 'import_start'), false);
    for (const box of shown.body.all('data-nomvel-import-kind')) box.checked = true;
    start.click();
    await settled();
    assert.equal(start.disabled, false);
    assert.match(shown.body.children[0].children[1].textContent, /^The import from Chromium could not start/);
  } finally {
    shown.restore();
  }
});
