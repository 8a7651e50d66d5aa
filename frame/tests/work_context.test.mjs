// The composer's context: how a preview and a file import read, and the part itself against a native side that keeps
// a canvas at a revision, stores imported files and answers previews from what the selection names.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { CONTEXT_PURPOSE, NO_TABS, importedOf, mountContext, previewLines, selectionOf } from '../src/work_context.js';
import { runOperation } from '../src/work.js';
import { FakeNode, fakeDocument, settled } from './fake_dom.mjs';

const item = (more) => ({ element: 'E1', kind: 'object', title: 'plan.txt', revision: '1', digest: 'd', bytes: 1200, truncated: false, visibility: 'private', ...more });

test('a preview reads as a summary, then each item and each tab; a refusal as one line in words', () => {
  const admitted = (items, tabs, total) => ({ kind: 'admitted', disclosure: { version: 1, environment: 'V', items, tabs, total_bytes: total } });
  const cases = [
    [admitted([item()], undefined, 1200), ['Work will be given 1 item (1,200 bytes)', 'plan.txt (object, 1,200 bytes, private)']],
    [admitted([item({ bytes: 6144, truncated: true }), item({ title: 'Pick A', kind: 'decision', bytes: 1, implicit: true, visibility: 'public' })],
      [{ title: 'News', host: 'news.test', path: '/today', signed_in: true }, { title: 'Docs', host: 'docs.test', path: '/' }], 6145),
    ['Work will be given 2 items (6,145 bytes) and 2 open tabs', 'plan.txt (object, 6,144 bytes, cut to its limit, private)',
      'Pick A (decision, 1 byte, public, from a decision)', 'Tab: News \u2014 news.test/today (signed in)', 'Tab: Docs \u2014 docs.test/']],
    [admitted([], [{ title: 'News', host: 'news.test', path: '/' }], 0), ['Work will be given 0 items (0 bytes) and 1 open tab', 'Tab: News \u2014 news.test/']],
    [{ kind: 'refused', error: 'conflict' }, ['No context can go: an attached item changed since it was attached']],
    [{ kind: 'refused', error: 'something_new' }, ['No context can go: something new']],
    [{ kind: 'admitted' }, ['No context can go: the answer was not understood']],
    [null, ['No context can go: the answer was not understood']],
  ];
  for (const [answer, lines] of cases) assert.deepEqual(previewLines(answer).lines, lines);
  assert.equal(previewLines({ kind: 'refused', error: 'invalid' }).refused, true);
  // The tabs alone, none of them listable: the refusal says why rather than calling the request malformed.
  const refused = { kind: 'refused', error: 'invalid' };
  assert.deepEqual(previewLines(refused, { environment: 'V', items: [], tabs: true }).lines, [`No context can go: ${NO_TABS}`]);
  assert.deepEqual(previewLines(refused, { environment: 'V', items: [{ element: 'E', revision: '1' }], tabs: true }).lines,
    ['No context can go: the request was malformed']);
  assert.equal(previewLines(cases[0][0]).refused, false);
});

test('an import answers the record attached, the chooser closed, or why the file was refused', () => {
  const record = { id: 'R1', revision: '4', draft: { title: 'plan.txt' } };
  const cases = [
    [{ kind: 'imported', record }, { record: { id: 'R1', revision: '4', name: 'plan.txt' } }],
    [{ kind: 'imported', record: { id: 'R1', revision: '4', draft: {} } }, { record: { id: 'R1', revision: '4', name: 'file' } }],
    [{ kind: 'cancelled' }, { cancelled: true }],
    [{ kind: 'refused', error: 'capacity' }, { error: 'the file is larger than 32 MiB' }],
    [{ kind: 'refused', error: 'invalid' }, { error: 'the file could not be read' }],
    [{ kind: 'imported', record: { id: 'R1', revision: 4 } }, { error: 'the answer was not understood' }],
    [undefined, { error: 'the answer was not understood' }],
  ];
  for (const [answer, read] of cases) assert.deepEqual(importedOf(answer), read);
});

test('a run carries the previewed selection, and none when nothing is attached or shared', () => {
  const canvas = { id: 'V', revision: '2', elements: [] };
  const file = { element: 'E1', revision: '4', id: 'R1', name: 'plan.txt' };
  assert.equal(selectionOf(canvas, [], false), null);
  assert.equal(selectionOf(null, [file], true), null);
  assert.deepEqual(selectionOf(canvas, [file], false), { environment: 'V', items: [{ element: 'E1', revision: '4' }] });
  assert.deepEqual(selectionOf(canvas, [], true), { environment: 'V', items: [], tabs: true });
  const selection = selectionOf(canvas, [file], true);
  assert.deepEqual(runOperation({ work: 'W', revision: '1', command: 'C', lead: null, context: selection }).context, selection);
  assert.equal('context' in runOperation({ work: 'W', revision: '1', command: 'C', lead: null }), false);
});

// The native side: one canvas per space, whose edits must name its current revision; imported files get records;
// a preview lists the files the selection names, and the tabs when it shares them.
function nativeSide({ space = 'S1', others = 0 } = {}) {
  const sent = [];
  const imports = [];
  const canvas = { id: '', revision: '0', elements: [], space: '' };
  const stored = new Map();
  let opens = true;
  const snapshot = () => ({ id: canvas.id, revision: canvas.revision, elements: canvas.elements.map((e) => ({ ...e })) });
  // `others` canvases of other titles come first in the list, a page of CANVAS_PAGE at a time.
  const listed = () => [
    ...Array.from({ length: others }, (_, i) => ({ id: `O${String(i).padStart(3, '0')}`, title: 'Trip', lifecycle: 'active' })),
    ...(canvas.id ? [{ id: canvas.id, title: 'Work context', lifecycle: 'active' }] : []),
  ];
  const environment = (request) => {
    if (request.kind === 'list') {
      if (request.space !== space) return { reply: { kind: 'error', error: 'invalid' } };
      const all = listed().filter((summary) => request.after === null || summary.id > request.after);
      const works = all.slice(0, request.limit);
      const next = all.length > request.limit ? works.at(-1).id : null;
      return { reply: { kind: 'environment', reply: { kind: 'page', works, next, selected: null } } };
    }
    if (request.kind === 'read') {
      if (request.id !== canvas.id) return { reply: { kind: 'error', error: 'not_found' } };
      return { reply: { kind: 'environment', reply: { kind: 'snapshot', snapshot: snapshot() } } };
    }
    const { intent } = request;
    if (intent.kind === 'create') {
      if (intent.space !== space) return { reply: { kind: 'error', error: 'invalid' } };
      Object.assign(canvas, { id: 'V1', revision: '1', space: intent.space });
    } else {
      if (intent.id !== canvas.id || intent.expected !== canvas.revision) return { reply: { kind: 'error', error: 'conflict' } };
      if (intent.edit.kind === 'add') canvas.elements.push({ id: `E${canvas.elements.length + 1}`, reference: intent.edit.reference, area: null });
      if (intent.edit.kind === 'remove') canvas.elements = canvas.elements.filter((e) => e.id !== intent.edit.element);
      canvas.revision = String(Number(canvas.revision) + 1);
    }
    return { reply: { kind: 'environment', reply: { kind: 'applied', command: request.command, snapshot: snapshot() } } };
  };
  const preview = ({ selection }) => {
    if (selection.environment !== canvas.id) return { kind: 'refused', error: 'not_found' };
    const items = [];
    for (const chosen of selection.items) {
      const placed = canvas.elements.find((e) => e.id === chosen.element);
      const record = placed && stored.get(placed.reference.resource);
      if (!record) return { kind: 'refused', error: 'not_found' };
      if (record.revision !== chosen.revision) return { kind: 'refused', error: 'conflict' };
      items.push(item({ element: placed.id, title: record.draft.title, revision: record.revision, bytes: record.bytes }));
    }
    const tabs = selection.tabs ? [{ title: 'News', host: 'news.test', path: '/' }] : [];
    const total = items.reduce((sum, one) => sum + one.bytes, 0);
    return { kind: 'admitted', disclosure: { version: 1, environment: canvas.id, items, tabs, total_bytes: total } };
  };
  const invoke = async (name, args) => {
    sent.push([name, args]);
    if (name === 'work_call') return environment(args.call.request);
    if (name === 'media_import') {
      const next = imports.shift() ?? { kind: 'cancelled' };
      if (next.kind === 'imported') stored.set(next.record.id, next.record);
      return next;
    }
    if (name === 'media_open') return opens && stored.has(args.id);
    if (name === 'work_context_preview') return preview(args);
    throw new Error(`unexpected ${name}`);
  };
  const file = (id, title, bytes) => imports.push({ kind: 'imported', record: { id, revision: '1', draft: { title }, bytes } });
  return { sent, imports, canvas, stored, invoke, file, refuseOpens: () => { opens = false; } };
}

const callsOf = (native) => native.sent.map(([name, args]) => (name === 'work_call' ? args.call.request.intent?.kind ?? args.call.request.kind : name));

function mounted(native, space = () => 'S1') {
  const container = new FakeNode('div');
  let counter = 0;
  const context = mountContext(container, { call: native.invoke, space, newId: () => `C${(counter += 1)}` });
  const one = (mark) => container.all(mark)[0];
  const lines = () => one('data-nomvel-work-context-preview').children.map((row) => row.textContent);
  const files = () => one('data-nomvel-work-context-files').children;
  const flush = async () => { for (let i = 0; i < 8; i += 1) await settled(); };
  return { container, context, one, lines, files, flush };
}

test('an attached file is placed on a canvas made once in the space in front, previewed, opened and removed', async () => {
  const restore = fakeDocument();
  const native = nativeSide();
  const { context, one, lines, files, flush } = mounted(native);
  native.file('R1', 'plan.txt', 1200);
  one('data-nomvel-work-context-attach').click();
  await flush();
  assert.deepEqual(callsOf(native), ['media_import', 'list', 'create', 'edit', 'work_context_preview']);
  const previewed = native.sent.at(-1)[1];
  assert.equal(previewed.purpose, CONTEXT_PURPOSE);
  assert.deepEqual(previewed.selection, { environment: 'V1', items: [{ element: 'E1', revision: '1' }] });
  assert.deepEqual(lines(), ['Work will be given 1 item (1,200 bytes)', 'plan.txt (object, 1,200 bytes, private)']);
  assert.equal(files().length, 1);
  assert.match(context.title(), /^; context: Work will be given 1 item/);

  // A second file goes on the same canvas at its new revision; the tabs, once shared, join the preview.
  native.file('R2', 'notes.md', 30);
  one('data-nomvel-work-context-attach').click();
  await flush();
  one('data-nomvel-work-context-tabs').checked = true;
  one('data-nomvel-work-context-tabs').fire('change');
  await flush();
  assert.equal(native.sent.filter(([, args]) => args?.call?.request?.intent?.kind === 'create').length, 1);
  assert.deepEqual(lines()[0], 'Work will be given 2 items (1,230 bytes) and 1 open tab');
  assert.deepEqual(context.selection(), { environment: 'V1', items: [{ element: 'E1', revision: '1' }, { element: 'E2', revision: '1' }], tabs: true });

  // Open names the record, never a path; a refusal is said in words.
  files()[1].all('data-nomvel-work-context-open')[0].click();
  await flush();
  assert.deepEqual(native.sent.at(-1), ['media_open', { id: 'R2' }]);
  assert.equal(one('data-nomvel-work-context-fault').textContent, '');
  native.refuseOpens();
  files()[0].all('data-nomvel-work-context-open')[0].click();
  await flush();
  assert.equal(one('data-nomvel-work-context-fault').textContent, 'plan.txt could not be opened');

  // Removed, the file leaves the canvas and the selection; with the tabs unshared nothing is left to preview.
  files()[0].all('data-nomvel-work-context-remove')[0].click();
  await flush();
  assert.deepEqual(native.canvas.elements.map((e) => e.id), ['E2']);
  assert.deepEqual(context.selection().items, [{ element: 'E2', revision: '1' }]);
  files()[0].all('data-nomvel-work-context-remove')[0].click();
  await flush();
  one('data-nomvel-work-context-tabs').checked = false;
  one('data-nomvel-work-context-tabs').fire('change');
  const asked = native.sent.length;
  await flush();
  assert.equal(native.sent.length, asked, 'nothing to preview: nothing is asked');
  assert.deepEqual(lines(), []);
  assert.equal(context.selection(), null);
  assert.equal(context.title(), '');
  restore();
});

test('a cancelled chooser, a refused file, a missing space and a refused preview each leave words and no context', async () => {
  const restore = fakeDocument();
  const cases = [
    { name: 'cancelled', imports: [{ kind: 'cancelled' }], fault: '', lines: [] },
    { name: 'too large', imports: [{ kind: 'refused', error: 'capacity' }], fault: 'Not attached: the file is larger than 32 MiB', lines: [] },
    { name: 'no space', space: () => '', file: true, fault: 'Not attached: no space is in front', lines: [] },
    { name: 'another space', space: () => 'S9', file: true, fault: 'Not attached: the request was malformed', lines: [] },
  ];
  for (const c of cases) {
    const native = nativeSide();
    native.imports.push(...(c.imports ?? []));
    if (c.file) native.file('R1', 'plan.txt', 10);
    const { context, one, lines, files, flush } = mounted(native, c.space);
    one('data-nomvel-work-context-attach').click();
    await flush();
    assert.equal(one('data-nomvel-work-context-fault').textContent, c.fault, c.name);
    assert.deepEqual(lines(), c.lines, c.name);
    assert.equal(files().length, 0, c.name);
    assert.equal(context.selection(), null, c.name);
    assert.equal(native.sent.some(([name]) => name === 'work_context_preview'), false, c.name);
  }

  // The file changed after it was attached: the preview refuses, and the run is given no context it was told
  // cannot go.
  const native = nativeSide();
  native.file('R1', 'plan.txt', 10);
  const { context, one, lines, flush } = mounted(native);
  one('data-nomvel-work-context-attach').click();
  await flush();
  native.stored.get('R1').revision = '2';
  one('data-nomvel-work-context-tabs').checked = true;
  one('data-nomvel-work-context-tabs').fire('change');
  await flush();
  assert.deepEqual(lines(), ['No context can go: an attached item changed since it was attached']);
  assert.equal(context.selection(), null);
  restore();
});

test('a file whose import ends after another profile came in front is not attached to the new one', async () => {
  const restore = fakeDocument();
  const native = nativeSide();
  let answer;
  const held = native.invoke;
  native.invoke = (name, args) => {
    if (name !== 'media_import') return held(name, args);
    native.sent.push([name, args]);
    return new Promise((done) => { answer = done; });
  };
  const { context, one, lines, files, flush } = mounted(native);
  one('data-nomvel-work-context-attach').click();
  await flush();
  context.reset();
  answer({ kind: 'imported', record: { id: 'R1', revision: '1', draft: { title: 'plan.txt' } } });
  await flush();
  assert.deepEqual(native.sent.map(([name]) => name), ['media_import']);
  assert.equal(files().length, 0);
  assert.deepEqual(lines(), []);
  assert.equal(one('data-nomvel-work-context-fault').textContent, '');
  assert.equal(context.selection(), null);
  restore();
});

test('a reloaded composer finds the context canvas of the space again, past pages of others, rather than making another', async () => {
  const restore = fakeDocument();
  const native = nativeSide({ others: 40 });
  native.file('R1', 'plan.txt', 10);
  mounted(native).one('data-nomvel-work-context-attach').click();
  await settled();
  for (let i = 0; i < 12; i += 1) await settled();
  assert.equal(native.canvas.id, 'V1');
  native.sent.length = 0;

  // The chrome loaded again: the second page of the list names the canvas, which is read and edited at its revision.
  native.file('R2', 'notes.md', 20);
  const again = mounted(native);
  again.one('data-nomvel-work-context-attach').click();
  for (let i = 0; i < 12; i += 1) await settled();
  assert.deepEqual(callsOf(native), ['media_import', 'list', 'list', 'read', 'edit', 'work_context_preview']);
  assert.equal(native.sent[2][1].call.request.after, 'O031');
  assert.deepEqual(native.canvas.elements.map((e) => e.reference.resource), ['R1', 'R2']);
  assert.deepEqual(again.context.selection(), { environment: 'V1', items: [{ element: 'E2', revision: '1' }] });
  restore();
});
