// The Tasks page: the calls its actions make, what each answer of the resource store shows, and the new tab's line.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  TASKS_PAGE, TODAY_SHOWN, localDay, mountTasks, mountTodayTasks, rowOfRecord, taskAnswer, taskCalls, taskRequestId,
  taskRows,
} from '../src/tasks.js';
import { FakeNode, fakeDocument, settled } from './fake_dom.mjs';

const TODAY = '2026-03-12';
const task = { id: '01J00000000000000000000001', revision: '7', title: 'Buy milk', done: false };

test('each action sends one record the resource call check admits, under a request id of its own', () => {
  const id = 'task-0000000000000000';
  const mutate = (intent) => ({ kind: 'mutate', command: { version: 1, request_id: id, intent } });
  const draft = (inbox, due) => ({
    title: 'Tea', pinned: false, related: [],
    content: { kind: 'task', details: { list: null, inbox }, description: '', completed: false, due_date: due, status: 'open' },
  });
  const cases = [
    [taskCalls.page('today', TODAY), {
      kind: 'list_tasks', query: { list: null, view: 'today', today: TODAY, search: '', after: null, limit: TASKS_PAGE },
    }],
    [taskCalls.overview(TODAY), { kind: 'task_overview', today: TODAY }],
    [taskCalls.add(id, 'Tea', 'all', TODAY), mutate({ kind: 'create', draft: draft(true, null) })],
    [taskCalls.add(id, 'Tea', 'inbox', TODAY), mutate({ kind: 'create', draft: draft(true, null) })],
    // Added on the Today page it is planned for today and so listed there, not in the inbox.
    [taskCalls.add(id, 'Tea', 'today', TODAY), mutate({ kind: 'create', draft: draft(false, TODAY) })],
    [taskCalls.setDone(id, task, true),
      mutate({ kind: 'update_task', id: task.id, set: [{ field: 'status', value: 'done' }], expect: [] })],
    [taskCalls.setDone(id, task, false),
      mutate({ kind: 'update_task', id: task.id, set: [{ field: 'status', value: 'open' }], expect: [] })],
    [taskCalls.rename(id, task, 'Buy oat milk'), mutate({
      kind: 'update_task', id: task.id, set: [{ field: 'title', value: 'Buy oat milk' }],
      expect: [{ field: 'title', value: 'Buy milk' }],
    })],
    [taskCalls.trash(id, task), mutate({ kind: 'trash', id: task.id, expected_revision: '7' })],
    [taskCalls.restore(id, task), mutate({ kind: 'restore', id: task.id, expected_revision: '7' })],
    // A new day keeps the time of day the task had; no day takes the time with it.
    [taskCalls.schedule(id, { ...task, time: '09:30' }, '2026-03-20'), mutate({
      kind: 'update_task', id: task.id, set: [{ field: 'schedule', date: '2026-03-20', time: '09:30' }], expect: [],
    })],
    [taskCalls.schedule(id, { ...task, time: '09:30' }, null),
      mutate({ kind: 'update_task', id: task.id, set: [{ field: 'schedule', date: null, time: null }], expect: [] })],
  ];
  for (const [made, expected] of cases) assert.deepEqual(made, expected);
  assert.ok(TASKS_PAGE >= 1 && TASKS_PAGE <= 100);
  const first = taskRequestId();
  assert.match(first, /^[A-Za-z0-9-]{16,128}$/);
  assert.notEqual(taskRequestId(), first);
  assert.equal(taskRequestId(new Uint8Array(16)), `task-${'0'.repeat(32)}`);
});

test('the day is the local calendar day, padded', () => {
  assert.equal(localDay(new Date(2026, 0, 5, 23, 59)), '2026-01-05');
  assert.equal(localDay(new Date(2026, 11, 31, 0, 0)), '2026-12-31');
});

test('an answer gives the page its response, a refusal with its reason, or nothing when it is another profile\'s', () => {
  const page = { kind: 'task_page', lists: [], metadata: [], items: [], next: null, counts: {} };
  const cases = [
    [{ profile: 'p1', response: page }, ['task_page'], { response: page }],
    [{ profile: null, response: { kind: 'error', error: 'unavailable' } }, ['task_page'], { refusal: 'unavailable', error: 'unavailable' }],
    [{ profile: 'p1', response: { kind: 'error', error: 'conflict' } }, ['applied'], { refusal: 'conflict', error: 'conflict' }],
    [{ profile: 'p1', response: { kind: 'error', error: 'outcome_unknown' } }, ['applied'], { refusal: 'outcome unknown', error: 'outcome_unknown' }],
    [{ profile: 'p1', response: { kind: 'error', error: 'not_found' } }, ['applied'], { refusal: 'not found', error: 'not_found' }],
    [{ profile: 'p1', response: page }, ['applied'], { refusal: 'unexpected answer' }],
    [{ profile: 'p1', response: { kind: 'acknowledged' } }, ['task_overview'], { refusal: 'unexpected answer' }],
    [null, ['task_page'], { refusal: 'unexpected answer' }],
    [{ profile: 'p2', response: page }, ['task_page'], {}],
  ];
  for (const [reply, wanted, expected] of cases) assert.deepEqual(taskAnswer(reply, wanted, 'p1'), expected, JSON.stringify(reply));
});

test('rows are drawn from the page\'s summaries and from a change\'s record alike', () => {
  const summary = (id, title, status, completed, due) => ({
    id, revision: '3', title, pinned: false, updated_at: '1', completed, due_date: due, due_time: null, status,
    assignee: 'user', origin: 'user', context: null, sort_key: null, work: null,
  });
  assert.deepEqual(taskRows({ items: [{ ...summary('a', 'Tea', 'open', false, TODAY), due_time: '08:00' }, summary('b', 'Post', 'done', true, null)] }), [
    { id: 'a', revision: '3', title: 'Tea', done: false, due: TODAY, time: '08:00' },
    { id: 'b', revision: '3', title: 'Post', done: true, due: null, time: null },
  ]);
  assert.deepEqual(taskRows(undefined), []);
  const record = {
    id: 'a', revision: '4', created_at: '1', updated_at: '2', trashed: false,
    draft: { title: 'Tea', pinned: false, related: [], content: { kind: 'task', description: '', completed: true, due_date: null, status: 'done' } },
  };
  assert.deepEqual(rowOfRecord(record), { id: 'a', revision: '4', title: 'Tea', done: true, due: null, time: null });
});

// The resource store as the page meets it: tasks by id with their revisions, answering the calls it is sent.
function fakeStore() {
  // `receipts` holds each request id's answer until it is acknowledged; `lose` answers that many changes, made all the
  // same, as of unknown outcome.
  const store = { tasks: [], next: 1, calls: [], refuse: null, receipts: new Map(), lose: 0 };
  const counts = () => ({
    inbox: store.tasks.filter((t) => !t.trashed && !t.done).length, today: 0, overdue: 0, upcoming: 0,
    all: store.tasks.filter((t) => !t.trashed).length, completed: store.tasks.filter((t) => !t.trashed && t.done).length,
    trash: store.tasks.filter((t) => t.trashed).length,
  });
  const record = (t) => ({
    id: t.id, revision: String(t.revision), created_at: '1', updated_at: '1', trashed: t.trashed,
    draft: { title: t.title, pinned: false, related: [], content: { kind: 'task', description: '', completed: t.done, due_date: t.due ?? null, status: t.done ? 'done' : 'open' } },
  });
  const applied = (requestId, t) => ({ kind: 'applied', request_id: requestId, applied_revision: String(t.revision), record: record(t) });
  const answer = (call) => {
    if (store.refuse) return { kind: 'error', error: store.refuse };
    if (call.kind === 'list_tasks') {
      const shown = store.tasks.filter((t) => (call.query.view === 'trash' ? t.trashed : !t.trashed));
      return {
        kind: 'task_page', lists: [], metadata: [], next: null, counts: counts(),
        items: shown.map((t) => ({ id: t.id, revision: String(t.revision), title: t.title, completed: t.done, status: t.done ? 'done' : 'open', due_date: t.due ?? null })),
      };
    }
    if (call.kind === 'task_overview') return { kind: 'task_overview', lists: [], counts: counts() };
    if (call.kind === 'acknowledge') {
      store.receipts.delete(call.request_id);
      return { kind: 'acknowledged' };
    }
    const { request_id: requestId } = call.command;
    const made = store.receipts.get(requestId) ?? apply(call.command);
    if (made.kind === 'applied') store.receipts.set(requestId, made);
    if (store.lose > 0) {
      store.lose -= 1;
      return { kind: 'error', error: 'outcome_unknown' };
    }
    return made;
  };
  const apply = ({ request_id: requestId, intent }) => {
    if (intent.kind === 'create') {
      const t = { id: `t${store.next++}`, revision: 1, title: intent.draft.title, done: false, trashed: false };
      store.tasks.push(t);
      return applied(requestId, t);
    }
    const t = store.tasks.find((each) => each.id === intent.id);
    if (!t) return { kind: 'error', error: 'not_found' };
    if (intent.expected_revision && intent.expected_revision !== String(t.revision)) return { kind: 'error', error: 'conflict' };
    t.revision += 1;
    if (intent.kind === 'trash' || intent.kind === 'restore') t.trashed = intent.kind === 'trash';
    for (const field of intent.set ?? []) {
      if (field.field === 'status') t.done = field.value === 'done';
      if (field.field === 'title') t.title = field.value;
      if (field.field === 'schedule') t.due = field.date;
    }
    return applied(requestId, t);
  };
  store.invoke = async (name, args) => {
    store.calls.push([name, args]);
    assert.equal(name, 'resource_call');
    return { profile: args.expectedProfile, response: answer(args.call) };
  };
  // The calls sent since the `since`th, acknowledgements left out.
  store.sent = (since) => store.calls.slice(since).map(([, args]) => args.call).filter((call) => call.kind !== 'acknowledge');
  return store;
}

function mounted(store) {
  const shell = new FakeNode('div');
  const left = [];
  const held = [];
  const tasks = mountTasks(shell, {
    invoke: store.invoke, profile: () => 'p1', close: () => left.push('closed'), retitle() {}, today: () => TODAY,
    holding: (saved) => held.push(saved),
  });
  // Whether each change handed to `holding` was kept, in order.
  const kept = () => Promise.all(held);
  const find = (mark) => shell.all(mark);
  const rowOf = (title) => find('data-nomvel-tasks-list')[0].children.find((row) => row.children[1]?.textContent === title);
  return { shell, tasks, find, rowOf, left, kept };
}

test('a task is added, ticked done, renamed and deleted through one mutate each, and the page shows each step', async () => {
  const restore = fakeDocument();
  try {
    const store = fakeStore();
    const { tasks, find, rowOf, kept } = mounted(store);
    assert.equal(tasks.title(), '');
    tasks.show();
    assert.equal(tasks.title(), 'tasks all: asking');
    await settled();
    assert.equal(tasks.title(), 'tasks all: none');

    const [field] = find('data-nomvel-tasks-new');
    field.value = '  Buy milk ';
    let at = store.calls.length;
    field.fire('keydown', { key: 'Enter' });
    await settled();
    const [added, read] = store.sent(at);
    assert.equal(added.command.intent.draft.title, 'Buy milk');
    assert.equal(read.kind, 'list_tasks');
    assert.equal(field.value, '');
    assert.equal(tasks.title(), 'tasks all: Buy milk');
    assert.equal(find('data-nomvel-tasks-view').find((made) => made.dataset.nomvelView === 'all').textContent, 'All 1');

    at = store.calls.length;
    const done = rowOf('Buy milk').children[0];
    done.fire('change');
    await settled();
    const [ticked, counted] = store.sent(at);
    assert.deepEqual(ticked.command.intent.set, [{ field: 'status', value: 'done' }]);
    assert.equal(counted.kind, 'task_overview');
    assert.equal(tasks.title(), 'tasks all: Buy milk [done]');
    assert.equal(rowOf('Buy milk').children[0].checked, true);

    // A rename says which title it replaces; Escape in its field leaves the title as it was.
    at = store.calls.length;
    rowOf('Buy milk').children[1].click();
    let [renaming] = find('data-nomvel-task-new-title');
    assert.equal(renaming.value, 'Buy milk');
    renaming.fire('keydown', { key: 'Escape' });
    assert.deepEqual(find('data-nomvel-task-new-title'), []);
    rowOf('Buy milk').children[1].click();
    [renaming] = find('data-nomvel-task-new-title');
    renaming.value = 'Buy oat milk';
    renaming.fire('keydown', { key: 'Enter' });
    await settled();
    assert.deepEqual(store.sent(at)[0].command.intent.expect, [{ field: 'title', value: 'Buy milk' }]);
    assert.equal(tasks.title(), 'tasks all: Buy oat milk [done]');

    // Every change has its own request id, and each applied one is acknowledged.
    const ids = store.sent(0).filter((call) => call.kind === 'mutate').map((call) => call.command.request_id);
    assert.equal(new Set(ids).size, ids.length);
    assert.equal(store.receipts.size, 0);
    assert.deepEqual(await kept(), [true, true, true]);

    at = store.calls.length;
    rowOf('Buy oat milk').children[3].click();
    await settled();
    const [trashed] = store.sent(at);
    assert.deepEqual(trashed.command.intent, { kind: 'trash', id: 't1', expected_revision: '3' });
    assert.equal(tasks.title(), 'tasks all: none');

    // The trash lists it again, to be restored.
    find('data-nomvel-tasks-view').find((made) => made.dataset.nomvelView === 'trash').click();
    await settled();
    assert.equal(tasks.title(), 'tasks trash: Buy oat milk [done]');
    rowOf('Buy oat milk').children[3].click();
    await settled();
    assert.equal(store.tasks[0].trashed, false);
    assert.equal(tasks.title(), 'tasks trash: none');
  } finally {
    restore();
  }
});

test('a refusal is named with its reason and the page is read again, so it shows what the store holds', async () => {
  const restore = fakeDocument();
  try {
    const store = fakeStore();
    store.tasks.push({ id: 't1', revision: 3, title: 'Post', done: false, trashed: false });
    const { tasks, find, rowOf, kept } = mounted(store);
    tasks.show('all');
    await settled();
    assert.equal(tasks.title(), 'tasks all: Post');
    // Renamed meanwhile elsewhere: the delete names the shown revision, which is no longer current.
    store.tasks[0].revision = 4;
    store.tasks[0].title = 'Post the letter';
    let at = store.calls.length;
    rowOf('Post').children[3].click();
    await settled();
    assert.deepEqual(store.sent(at).map((call) => call.kind), ['mutate', 'list_tasks']);
    assert.equal(tasks.title(), 'tasks all, Delete: conflict: Post the letter');
    assert.deepEqual(await kept(), [false]);

    store.refuse = 'unavailable';
    at = store.calls.length;
    find('data-nomvel-tasks-view').find((made) => made.dataset.nomvelView === 'today').click();
    await settled();
    assert.equal(tasks.title(), 'tasks today, Tasks: unavailable: asking');
    store.refuse = null;

    // A title left blank adds nothing and says why.
    const [field] = find('data-nomvel-tasks-new');
    field.value = '   ';
    at = store.calls.length;
    find('data-nomvel-tasks-add')[0].click();
    await settled();
    assert.equal(store.calls.length, at);
    assert.match(tasks.title(), /^tasks today, Add: give the task a title: /);
  } finally {
    restore();
  }
});

test('a change of unknown outcome is sent once more under its request id and is made once', async () => {
  const restore = fakeDocument();
  try {
    const store = fakeStore();
    const { tasks, find } = mounted(store);
    tasks.show('all');
    await settled();
    const [field] = find('data-nomvel-tasks-new');
    field.value = 'Tea';
    store.lose = 1;
    let at = store.calls.length;
    field.fire('keydown', { key: 'Enter' });
    await settled();
    const [first, second] = store.sent(at);
    assert.deepEqual(second, first);
    assert.equal(store.tasks.length, 1);
    assert.equal(tasks.title(), 'tasks all: Tea');
    // Lost twice, it is named and the page shows what the store holds.
    field.value = 'Post';
    store.lose = 2;
    at = store.calls.length;
    field.fire('keydown', { key: 'Enter' });
    await settled();
    assert.deepEqual(store.sent(at).map((call) => call.kind), ['mutate', 'mutate', 'list_tasks']);
    assert.equal(tasks.title(), 'tasks all, Add: outcome unknown: Tea | Post');
  } finally {
    restore();
  }
});

test('an answer that comes after the page was left, or after a later read, is not drawn', async () => {
  const restore = fakeDocument();
  try {
    const store = fakeStore();
    store.tasks.push({ id: 't1', revision: 1, title: 'Post', done: false, trashed: false });
    const { tasks } = mounted(store);
    tasks.show('all');
    tasks.hide();
    await settled();
    assert.equal(tasks.title(), '');
    tasks.show('all');
    await settled();
    assert.equal(tasks.title(), 'tasks all: Post');
  } finally {
    restore();
  }
});

test('the new tab names today\'s open tasks only while tasks and the new tab\'s tasks are both on', async () => {
  const restore = fakeDocument();
  try {
    const page = { kind: 'task_page', lists: [], metadata: [], next: null, counts: {}, items: [
      { id: 'a', revision: '1', title: 'Tea', completed: false, status: 'open', due_date: TODAY },
      { id: 'b', revision: '1', title: 'Post', completed: true, status: 'done', due_date: TODAY },
    ] };
    const cases = [
      [{}, 'today: Tea'],
      [{ 'tasks.enabled': 'false' }, ''],
      [{ 'ui.newtab-tasks': 'false' }, ''],
      [{ 'tasks.enabled': 'true', 'ui.newtab-tasks': 'true' }, 'today: Tea'],
    ];
    for (const [settings, shown] of cases) {
      const asked = [];
      const invoke = async (name, args) => {
        if (name === 'setting_get') return settings[args.key] ?? '';
        asked.push(args);
        return { profile: 'p1', response: page };
      };
      const holder = new FakeNode('div');
      const line = mountTodayTasks(holder, { invoke, retitle() {}, today: () => TODAY });
      await line.show('p1');
      assert.equal(line.title(), shown, JSON.stringify(settings));
      if (shown) assert.deepEqual(asked[0].call.query, { list: null, view: 'today', today: TODAY, search: '', after: null, limit: TODAY_SHOWN });
      else assert.deepEqual(asked, []);
      line.hide();
      assert.equal(line.title(), '');
    }
  } finally {
    restore();
  }
});

// A task's day is set in its row and cleared there again, each taken when the person leaves the field or presses
// Enter (not at each digit of a year typed); the page is read again after each, as the task may have moved to
// another view. The same day again sends nothing.
test('a task\'s day is set and cleared in its row through one mutate each, and the page is read again', async () => {
  const restore = fakeDocument();
  try {
    const store = fakeStore();
    const { tasks, find, rowOf } = mounted(store);
    tasks.show();
    await settled();
    const [field] = find('data-nomvel-tasks-new');
    field.value = 'Call the bank';
    field.fire('keydown', { key: 'Enter' });
    await settled();
    const day = () => rowOf('Call the bank').children[2];
    assert.equal(day().value, '');
    for (const [value, want, taken] of [['2026-03-20', '2026-03-20', 'blur'], ['', null, 'Enter']]) {
      const at = store.calls.length;
      day().value = value;
      day().fire('change');
      await settled();
      assert.deepEqual(store.sent(at), []);
      if (taken === 'blur') day().fire('blur');
      else day().fire('keydown', { key: 'Enter' });
      await settled();
      const [scheduled, read] = store.sent(at);
      assert.deepEqual(scheduled.command.intent.set, [{ field: 'schedule', date: want, time: null }]);
      assert.equal(read.kind, 'list_tasks');
      assert.equal(store.tasks[0].due, want);
      assert.equal(day().value, value);
    }
    const at = store.calls.length;
    day().fire('blur');
    await settled();
    assert.deepEqual(store.sent(at), []);
  } finally {
    restore();
  }
});
