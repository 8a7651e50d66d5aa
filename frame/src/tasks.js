// The Tasks page over the page area: the profile's own to-do list, kept by the resource store. A view at a time
// (Inbox, Today, Upcoming, All, Completed, Trash) with each view's count; a task is added from its title, ticked done
// or open again, renamed in place and put in the trash (and brought back from there). It is shown while the window
// is on its Tasks surface; leaving it returns to browsing. Every change is one "mutate" under a request identifier of
// its own, and a refusal is named on the page's note with its reason.
// The new-tab page lists today's tasks under its search (mountTodayTasks), unless the person turned that off.
import { button, element, input } from './dom.js';
import { failureText, requestId } from './text.js';

// The views in the order the page offers them, with their names; "overdue" has a count but no view of its own.
export const TASK_VIEWS = [
  ['inbox', 'Inbox'],
  ['today', 'Today'],
  ['upcoming', 'Upcoming'],
  ['all', 'All'],
  ['completed', 'Completed'],
  ['trash', 'Trash'],
];
// A page lists up to this many tasks, the most the store answers in one page.
export const TASKS_PAGE = 100;
// The new-tab page names at most this many of today's tasks.
export const TODAY_SHOWN = 5;

// A change's request identifier. Each change takes a fresh one: the store keeps a receipt of each request id, and
// a reused one would be taken for the change it already made.
export function taskRequestId(bytes) {
  return requestId('task', bytes);
}

// The person's own calendar day, "YYYY-MM-DD": what today and overdue are counted against.
export function localDay(now = new Date()) {
  const two = (value) => String(value).padStart(2, '0');
  return `${String(now.getFullYear()).padStart(4, '0')}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
}

const mutate = (requestId, intent) => ({ kind: 'mutate', command: { version: 1, request_id: requestId, intent } });

// The calls each person's action makes, built apart from the page so that the test runner checks them.
export const taskCalls = {
  page: (view, today) => ({
    kind: 'list_tasks', query: { list: null, view, today, search: '', after: null, limit: TASKS_PAGE },
  }),
  overview: (today) => ({ kind: 'task_overview', today }),
  // A task added on the Today page is planned for today, so that it is listed where it was typed; anywhere else
  // it goes to the inbox.
  add: (requestId, title, view, today) => mutate(requestId, {
    kind: 'create',
    draft: {
      title,
      pinned: false,
      content: {
        kind: 'task',
        details: { list: null, inbox: view !== 'today' },
        description: '',
        completed: false,
        due_date: view === 'today' ? today : null,
        status: 'open',
      },
      related: [],
    },
  }),
  // Ticked whatever its status was meanwhile: a tick says what the person wants now.
  setDone: (requestId, task, done) => mutate(requestId, {
    kind: 'update_task', id: task.id, set: [{ field: 'status', value: done ? 'done' : 'open' }], expect: [],
  }),
  // A rename holds only while the title is still the one the person saw: another change of it is a conflict, not
  // overwritten.
  rename: (requestId, task, title) => mutate(requestId, {
    kind: 'update_task', id: task.id, set: [{ field: 'title', value: title }],
    expect: [{ field: 'title', value: task.title }],
  }),
  trash: (requestId, task) => mutate(requestId, { kind: 'trash', id: task.id, expected_revision: task.revision }),
  restore: (requestId, task) => mutate(requestId, { kind: 'restore', id: task.id, expected_revision: task.revision }),
  // The day the task is planned for, or none; a time of day it had stays with a new day and goes with the day.
  schedule: (requestId, task, day) => mutate(requestId, {
    kind: 'update_task', id: task.id, set: [{ field: 'schedule', date: day, time: day ? task.time ?? null : null }],
    expect: [],
  }),
};

// What an answer of the resource store gives the page: `{ response }` when it is one of the kinds `wanted`, else
// `{ refusal }` with the text the person reads (and the store's `error` when it named one). An answer for another profile than the one asked is stale: it
// gives neither.
export function taskAnswer(reply, wanted, profile) {
  const response = reply?.response;
  if (reply?.profile && profile && reply.profile !== profile) return {};
  if (response?.kind === 'error') return { refusal: failureText(response), error: response.error };
  if (!response || !wanted.includes(response.kind)) return { refusal: 'unexpected answer' };
  return { response };
}

const isDone = (status, completed) => status === 'done' || completed === true;

// The rows of a page of tasks, as the page draws them.
export function taskRows(page) {
  return (page?.items ?? []).map((item) => ({
    id: item.id,
    revision: item.revision,
    title: item.title,
    done: isDone(item.status, item.completed),
    due: item.due_date ?? null,
    time: item.due_time ?? null,
  }));
}

// A shown row after a change answered the record it produced.
export function rowOfRecord(record) {
  const task = record?.draft?.content;
  return {
    id: record.id,
    revision: record.revision,
    title: record.draft?.title ?? '',
    done: task?.kind === 'task' && isDone(task.status, task.completed),
    due: task?.due_date ?? null,
    time: task?.due_time ?? null,
  };
}

// What the window's title (and the tests) read of a list of rows.
export function rowsText(rows) {
  return rows.map((row) => `${row.title}${row.done ? ' [done]' : ''}`).join(' | ');
}

// `invoke(name, args)` calls the native side; `profile()` names the profile in front; `close()` leaves the page;
// `retitle()` names what is shown in the window's title; `today()` is the person's calendar day; `holding(saved)`
// is told of each change on its way, `saved` settling true once the store kept it.
export function mountTasks(shell, { invoke, profile, close, retitle, today = () => localDay(), holding = () => {} }) {
  const page = element('section', 'library tasks');
  page.hidden = true;
  page.setAttribute('data-nomvel-tasks', '');
  page.setAttribute('aria-label', 'Tasks');
  const header = element('header');
  const viewButtons = new Map(TASK_VIEWS.map(([view, name]) => {
    const made = button(name, `Show ${name.toLowerCase()} tasks`, 'data-nomvel-tasks-view');
    made.dataset.nomvelView = view;
    made.addEventListener('click', () => select(view));
    return [view, made];
  }));
  const closeButton = button('\u00d7', 'Close', 'data-nomvel-tasks-close');
  closeButton.addEventListener('click', () => close());
  header.append(...viewButtons.values(), closeButton);
  const note = element('p', 'library-note');
  note.setAttribute('role', 'status');
  note.setAttribute('data-nomvel-tasks-note', '');
  const controls = element('div', 'library-controls');
  const newTitle = input('text', 'New task', 'data-nomvel-tasks-new');
  const add = button('Add', 'Add the task', 'data-nomvel-tasks-add');
  controls.append(newTitle, add);
  const list = element('ul', 'library-rows');
  list.setAttribute('data-nomvel-tasks-list', '');
  page.append(header, note, controls, list);
  shell.append(page);

  // `asked` counts the reads, so that only the last one's answer is drawn; `refusal` is what the note says.
  const state = { view: 'all', rows: [], counts: null, refusal: '', asked: 0, loaded: false };
  const say = (text) => {
    state.refusal = text ?? '';
    note.textContent = state.refusal;
  };
  // One resource call; answers what taskAnswer makes of its reply.
  const ask = (callArgs, wanted) => {
    const expectedProfile = profile();
    if (!expectedProfile) return Promise.resolve({ refusal: 'no profile yet' });
    return invoke('resource_call', { expectedProfile, call: callArgs }).then(
      (reply) => taskAnswer(reply, wanted, expectedProfile),
      (error) => ({ refusal: failureText(error) }),
    );
  };
  // The same, answering the response of a kind `wanted`, or null after naming why there is none.
  const resourceCall = (callArgs, wanted, what) => ask(callArgs, wanted).then(({ response, refusal }) => {
    if (refusal) say(`${what}: ${refusal}`);
    return response ?? null;
  });

  function readPage() {
    const asked = ++state.asked;
    return resourceCall(taskCalls.page(state.view, today()), ['task_page'], 'Tasks').then((answer) => {
      if (asked !== state.asked || page.hidden || !answer) return;
      state.rows = taskRows(answer);
      state.counts = answer.counts ?? null;
      state.loaded = true;
      render();
    });
  }
  // After a change whose record came back the row is redrawn from it and only the counts are asked again.
  function readCounts() {
    const asked = state.asked;
    return resourceCall(taskCalls.overview(today()), ['task_overview'], 'Tasks').then((answer) => {
      if (asked !== state.asked || page.hidden || !answer) return;
      state.counts = answer.counts ?? null;
      renderCounts();
      retitle();
    });
  }
  // A change: its answer "applied" carries the record it produced, given to `then`, and is acknowledged so that the
  // store may let go of its receipt. A change whose outcome is not known is sent once more under the same request
  // id, which the store answers from its receipt if the first one landed, rather than making it twice. A change
  // that was refused is named and followed by a fresh read, so that the page shows what the store holds.
  // While it is on its way `holding` has it, so that a quit asked meanwhile waits for it.
  const send = (callArgs, again = true) => ask(callArgs, ['applied']).then((answer) =>
    (answer.error === 'outcome_unknown' && again ? send(callArgs, false) : answer));
  function change(callArgs, what, then) {
    const sent = send(callArgs);
    holding(sent.then(({ response }) => Boolean(response)));
    return sent.then(({ response, refusal }) => {
      if (!response) {
        if (refusal) say(`${what}: ${refusal}`);
        return readPage();
      }
      say('');
      ask({ kind: 'acknowledge', request_id: response.request_id }, ['acknowledged']);
      return then(response.record);
    });
  }
  const replaceRow = (record) => {
    state.rows = state.rows.map((row) => (row.id === record.id ? rowOfRecord(record) : row));
    render();
    return readCounts();
  };
  const dropRow = (record) => {
    state.rows = state.rows.filter((row) => row.id !== record.id);
    render();
    return readCounts();
  };

  function renderCounts() {
    for (const [view, name] of TASK_VIEWS) {
      const count = state.counts?.[view];
      viewButtons.get(view).textContent = typeof count === 'number' && view !== 'completed' && view !== 'trash'
        ? `${name} ${count}` : name;
    }
    const overdue = state.counts?.overdue ?? 0;
    viewButtons.get('today').title = overdue ? `${overdue} overdue` : 'Show today\u2019s tasks';
  }
  // The row and control that had the keyboard are given it back after a redraw, so that a person working through
  // the list by keyboard keeps their place.
  function focusedPlace() {
    const active = globalThis.document?.activeElement;
    const row = active?.closest?.('[data-nomvel-task]');
    if (!row) return null;
    const mark = ['data-nomvel-task-done', 'data-nomvel-task-title', 'data-nomvel-task-delete']
      .find((name) => active.hasAttribute(name));
    return mark ? { id: row.dataset.nomvelTask, mark } : null;
  }
  function render() {
    const place = focusedPlace();
    const trash = state.view === 'trash';
    list.replaceChildren(...state.rows.map((task) => {
      const row = element('li');
      row.dataset.nomvelTask = task.id;
      const done = document.createElement('input');
      done.type = 'checkbox';
      done.checked = task.done;
      done.disabled = trash;
      done.setAttribute('aria-label', `${task.done ? 'Open again' : 'Done'}: ${task.title}`);
      done.setAttribute('data-nomvel-task-done', '');
      done.addEventListener('change', () =>
        change(taskCalls.setDone(taskRequestId(), task, !task.done), 'Done', replaceRow));
      const title = button(task.title, trash ? task.title : `Rename ${task.title}`, 'data-nomvel-task-title');
      title.className = task.done ? 'library-open task-done' : 'library-open';
      title.addEventListener('click', () => {
        if (!trash) rename(task, title);
      });
      // The day it is planned for, set or cleared in place and taken when the person leaves the field or presses
      // Enter: while a year is typed digit by digit, each digit already makes a day. The task may then belong to
      // another view.
      const due = trash ? element('span', 'library-detail', task.due ?? '')
        : input('date', `Day of ${task.title}`, 'data-nomvel-task-day');
      if (!trash) {
        due.value = task.due ?? '';
        let taken = task.due ?? null;
        const take = () => {
          const day = due.value || null;
          if (day === taken) return undefined;
          taken = day;
          return change(taskCalls.schedule(taskRequestId(), task, day), 'Day', () => readPage());
        };
        due.addEventListener('blur', take);
        due.addEventListener('keydown', (event) => (event.key === 'Enter' ? take() : undefined));
      }
      const remove = trash
        ? button('Restore', `Restore ${task.title}`, 'data-nomvel-task-delete')
        : button('\u00d7', `Delete ${task.title}`, 'data-nomvel-task-delete');
      remove.addEventListener('click', () => change(
        (trash ? taskCalls.restore : taskCalls.trash)(taskRequestId(), task), trash ? 'Restore' : 'Delete', dropRow));
      row.append(done, title, due, remove);
      return row;
    }));
    if (!state.rows.length) list.append(element('li', 'library-empty', 'No tasks'));
    if (place) {
      const row = Array.from(list.children).find((made) => made.dataset?.nomvelTask === place.id);
      // A row that left the view hands the keyboard to the field of a new task.
      (row?.querySelector(`[${place.mark}]`) ?? newTitle).focus();
    }
    renderCounts();
    retitle();
  }
  function rename(task, title) {
    const field = input('text', `New title for ${task.title}`, 'data-nomvel-task-new-title');
    field.value = task.title;
    field.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') {
        event.stopPropagation?.();
        render();
      }
      if (event.key !== 'Enter') return;
      const text = field.value.trim();
      if (!text || text === task.title) return render();
      return change(taskCalls.rename(taskRequestId(), task, text), 'Rename', replaceRow);
    });
    title.replaceWith(field);
    field.focus();
    field.select?.();
  }
  function addTask() {
    const text = newTitle.value.trim();
    if (!text) return Promise.resolve(say('Add: give the task a title'));
    return change(taskCalls.add(taskRequestId(), text, state.view, today()), 'Add', () => {
      newTitle.value = '';
      return readPage();
    });
  }
  add.addEventListener('click', () => addTask());
  newTitle.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') addTask();
  });
  page.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || event.target?.hasAttribute?.('data-nomvel-task-new-title')) return;
    if (event.target === newTitle && newTitle.value) return;
    close();
  });

  function select(view) {
    state.view = view;
    for (const [each, made] of viewButtons) made.setAttribute('aria-pressed', String(each === view));
    say('');
    state.rows = [];
    state.loaded = false;
    controls.hidden = view === 'trash' || view === 'completed';
    render();
    newTitle.focus();
    return readPage();
  }

  return {
    get shown() {
      return !page.hidden;
    },
    show(view) {
      page.hidden = false;
      shell.dataset.nomvelSurface = 'tasks';
      return select(view ?? state.view);
    },
    hide() {
      page.hidden = true;
      state.asked += 1;
      state.rows = [];
      state.counts = null;
      state.loaded = false;
    },
    // What the window's title says of the page while it is shown: the view, a refusal, then each task. Until the
    // first page came back it says nothing of the tasks, so that a reader never takes "none" for an answer.
    title() {
      if (page.hidden) return '';
      const refused = state.refusal ? `, ${state.refusal}` : '';
      const rows = state.loaded ? rowsText(state.rows) || 'none' : 'asking';
      return `tasks ${state.view}${refused}: ${rows}`;
    },
  };
}

// The new-tab page's line of today's tasks: asked each time the page comes to the front, shown only while the
// person keeps both the tasks and the new tab's tasks on, and only when there is a task today (or overdue).
export function mountTodayTasks(page, { invoke, retitle, today = () => localDay() }) {
  const line = element('p', 'newtab-tasks');
  line.setAttribute('data-nomvel-newtab-tasks', '');
  line.hidden = true;
  page.append(line);
  const state = { asked: 0, rows: [] };
  function draw(rows) {
    state.rows = rows;
    line.textContent = rows.length ? `Today: ${rowsText(rows)}` : '';
    line.hidden = !rows.length;
    retitle();
  }
  const switchedOn = (key) => invoke('setting_get', { key }).then((stored) => stored !== 'false', () => false);
  return {
    show(profile) {
      const asked = ++state.asked;
      if (!profile) return Promise.resolve(draw([]));
      return Promise.all([switchedOn('tasks.enabled'), switchedOn('ui.newtab-tasks')]).then(([tasks, newTab]) => {
        if (asked !== state.asked) return undefined;
        if (!tasks || !newTab) return draw([]);
        const call = { ...taskCalls.page('today', today()) };
        call.query = { ...call.query, limit: TODAY_SHOWN };
        return invoke('resource_call', { expectedProfile: profile, call }).then(
          (reply) => {
            if (asked !== state.asked) return;
            const { response } = taskAnswer(reply, ['task_page'], profile);
            draw(response ? taskRows(response).filter((row) => !row.done) : []);
          },
          () => asked === state.asked && draw([]),
        );
      });
    },
    hide() {
      state.asked += 1;
      if (state.rows.length || !line.hidden) draw([]);
    },
    title() {
      return line.hidden ? '' : `today: ${rowsText(state.rows)}`;
    },
  };
}
