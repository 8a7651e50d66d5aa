// The open Work as the pane reads it: the run's state and what it did, the person's turn it waits on, the results
// with their citations and records, and the calls the person's answers send.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  CALENDAR_NAME_BYTES, CHOOSE_FOLDER, CONTINUE_REQUEST, SHOWN, activityOf, answerCall, appliedOf, approveCall, calendarFile, cancelCall,
  chosenFolderOf, citationAddress, draftEditCall, evidenceCall, humanActionCall, humanCheckCall, humanCheckOf,
  humanPagesOf, humanPresentCall, humanRegionOf, objectsOf, openTitle, projectionCall, projectionOf, tableOf, usageOf,
  usageText, waitsForPerson, webAddress, workView,
} from '../src/work_run.js';

// A projection as the native side writes it: one Work with a one-node plan, and its lead run.
function projection({ status = 'running', steps = [], artifacts = [], attempts, extra = {}, interrupted = [] } = {}) {
  return {
    version: 1,
    work: {
      id: 'W', profile: 'P', schema_version: 2, revision: '4', objective_revision: '1', context_revision: '1',
      objective: 'Find the opening hours', objective_author: 'user', status: 'plan_ready', lifecycle: 'active',
      plan: { author: 'primary_agent', revision: '2', basis_revision: '1', draft: { id: 'PL', nodes: [{ id: 'N', objective: 'Answer', dependencies: [], outputs: [] }] } },
      questions: [],
    },
    executions: [{
      authorization: 'user_directed_agent', id: 'E', approved_revision: '2', spec: {}, status,
      attempts: attempts ?? [{ id: 'A', node: 'N', status: 'running', usage: null }],
      artifacts, provider_evidence: [], user_artifacts: [], steps, ...extra,
    }],
    interrupted,
    owners: [],
  };
}

const read = (id, url, status = 'succeeded', more = {}) => ({ id, turn: 1, kind: { kind: 'read', url }, status, ...more });
const reply = (id, evidence = [], more = {}) => ({
  version: 1, id, execution: 'E', node: 'N', attempt: 'A', output: 'reply', title: 'Hours',
  data: { kind: 'reply', headline: 'Open 9 to 5', text: 'The library opens at 9.', points: ['Closed on Sunday'] },
  evidence, review: 'mechanical', presentation: 'automatic', ...more,
});

test('a projection is taken from each reply that carries one, and nothing else', () => {
  const shown = projection();
  assert.deepEqual(projectionCall('W').request.query, { kind: 'projection', work: 'W' });
  assert.deepEqual(evidenceCall('W', { extraction_id: 'X', source_id: 1 }).request.query,
    { kind: 'evidence', work: 'W', link: { extraction_id: 'X', source_id: 1 } });
  const cases = [
    [{ reply: { kind: 'projection', projection: shown } }, shown],
    [{ reply: { kind: 'execution_applied', projection: shown, receipt: {} } }, shown],
    [{ reply: { kind: 'page', works: [] } }, null],
    [{ reply: { kind: 'projection', projection: { work: { id: 'W' } } } }, null],
    [{ reply: { kind: 'error', error: 'not_found' } }, null],
    [null, null],
  ];
  for (const [response, want] of cases) assert.equal(projectionOf(response), want, JSON.stringify(response)?.slice(0, 80));
  assert.deepEqual(appliedOf({ reply: { kind: 'error', error: 'conflict' } }), { error: 'conflict' });
  assert.deepEqual(appliedOf({ reply: { kind: 'projection', projection: shown } }), { projection: shown });
});

test('the open Work reads as its newest run: state, plan nodes, parts, pages read and what was done', () => {
  const steps = [
    { id: 'S0', turn: 0, kind: { kind: 'turn' }, status: 'succeeded' },
    { id: 'S1', turn: 1, kind: { kind: 'search', query: 'library hours' }, status: 'succeeded' },
    read('S2', 'http://127.0.0.1:4000/hours', 'succeeded', { note: 'Read the hours page' }),
    read('S3', 'javascript:alert(1)'),
    read('S4', 'https://example.org/more', 'running', { part: 'PA' }),
  ];
  const parts = [{ id: 'PA', title: 'Hours', helper: 'browser', goal: 'Read the hours', state: 'running', summary: '2 pages' }];
  const view = workView(projection({ steps, extra: { parts, title: 'Library hours' } }));
  assert.equal(view.statusText, 'Running');
  assert.equal(view.live, true);
  assert.equal(view.title, 'Library hours');
  assert.deepEqual(view.nodes, [{ id: 'N', objective: 'Answer', state: 'running' }]);
  assert.deepEqual(view.parts, [{ id: 'PA', title: 'Hours', state: 'running', summary: '2 pages', goal: 'Read the hours' }]);
  // A read of an address that is no web address is no page to link to.
  assert.deepEqual(view.pages.map((page) => [page.url, page.live]),
    [['http://127.0.0.1:4000/hours', false], ['https://example.org/more', true]]);
  assert.deepEqual(view.done, ['searched library hours (succeeded)', 'Read the hours page (succeeded)', 'read javascript:alert(1) (succeeded)']);

  const states = [
    ['approved', 'Starting', true], ['cancel_requested', 'Stopping', true], ['completed', 'Done', false],
    ['needs_review', 'Done, to review', false], ['cancelled', 'Stopped', false], ['failed', 'Failed', false],
    ['a_state_of_later', 'a state of later', false],
  ];
  for (const [status, text, live] of states) {
    const shown = workView(projection({ status }));
    assert.deepEqual([shown.statusText, shown.live], [text, live], status);
  }
  // A run whose owner is gone is not live whatever its record says: no Stop, no question.
  const orphan = workView(projection({ interrupted: ['E'] }));
  assert.equal(orphan.live, false);

  // A long run shows its newest end: the last steps done and the question it asks now.
  const long = Array.from({ length: 1_000 }, (_, n) => ({ id: `L${n}`, turn: 1, kind: { kind: 'search', query: `q${n}` }, status: 'succeeded' }));
  long.push({ id: 'ASK', turn: 9, kind: { kind: 'ask', prompt: 'Go on?', options: [] }, status: 'running' });
  const longView = workView(projection({ steps: long }));
  assert.equal(longView.done.length, SHOWN.steps);
  assert.equal(longView.done.at(-1), 'searched q999 (succeeded)');
  assert.equal(longView.question.step, 'ASK');

  const unrun = workView({ ...projection(), executions: [] });
  assert.deepEqual([unrun.execution, unrun.live, unrun.statusText], [null, false, 'Not run yet (plan ready)']);
  assert.equal(openTitle(unrun), '; open: not run');
  assert.equal(openTitle(null), '');
  assert.equal(openTitle(null, [], 'not found'), '; open unread: not found');
  assert.equal(workView(null), null);
});

test('the title names what a live run does with pages now, and nothing else it does', () => {
  const live = workView(projection());
  const cases = [
    [['reading a page'], '; open: running; now: reading a page'],
    [['planning', 'searching', 'reading a page'], '; open: running; now: searching, reading a page'],
    [['planning', 'waiting for your decision'], '; open: running'],
    [[], '; open: running'],
  ];
  for (const [doing, want] of cases) assert.equal(openTitle(live, [], '', doing), want, doing.join(', '));
  // A run that ended reads nothing, whatever an older poll said.
  assert.equal(openTitle(workView(projection({ status: 'completed' })), [], '', ['reading a page']), '; open: completed');
});

test('a run that ended unfinished keeps what it did: the pane lists it, the title names its newest steps, and it offers to go on', () => {
  const steps = [
    { id: 'Q', turn: 1, kind: { kind: 'ask', prompt: 'Work in your 127.0.0.1?', options: ['Allow'], answer: 'Allow' }, status: 'succeeded' },
    read('S1', 'http://127.0.0.1:4000/hours'),
    { id: 'T', turn: 2, kind: { kind: 'turn' }, status: 'cancelled', note: 'Stopped by you; any in-flight outcome remains unconfirmed' },
  ];
  const stopped = workView(projection({ status: 'cancelled', steps, attempts: [{ id: 'A', node: 'N', status: 'outcome_unknown' }] }));
  assert.deepEqual([stopped.statusText, stopped.live], ['Stopped', false]);
  assert.deepEqual(stopped.done, ['asked "Work in your 127.0.0.1?": Allow (succeeded)', 'read http://127.0.0.1:4000/hours (succeeded)']);
  assert.deepEqual(stopped.pages.map((page) => [page.url, page.live]), [['http://127.0.0.1:4000/hours', false]]);
  const cases = [
    ['cancelled', steps, '; open: cancelled; done: asked "Work in your 127.0.0.1?": Allow (succeeded) | read http://127.0.0.1:4000/hours (succeeded); next: Continue'],
    ['failed', steps.slice(1), '; open: failed; done: read http://127.0.0.1:4000/hours (succeeded); next: Continue'],
    ['interrupted', steps.slice(1), '; open: interrupted; done: read http://127.0.0.1:4000/hours (succeeded); next: Continue'],
    // A run that finished names its result instead; a live one what it does now; one that did nothing, nothing.
    ['completed', steps, '; open: completed'],
    ['running', steps.slice(1), '; open: running'],
    ['cancelled', [], '; open: cancelled; next: Continue'],
  ];
  for (const [status, done, want] of cases) assert.equal(openTitle(workView(projection({ status, steps: done }))), want, status);
  // A run cut off while the store still calls it live goes on too; the next requests its finish offered come first.
  assert.deepEqual(workView(projection({ status: 'running', steps: steps.slice(1), interrupted: ['E'] })).followups,
    [CONTINUE_REQUEST]);
  const finished = { id: 'F', turn: 3, kind: { kind: 'finish', followups: ['Find cheaper hours'] }, status: 'succeeded' };
  assert.deepEqual(workView(projection({ status: 'failed', steps: [...steps, finished] })).followups, ['Find cheaper hours']);
  // Many steps: the newest few, with how many of those the pane lists came before them; a long note is clipped.
  const many = Array.from({ length: 7 }, (_, n) => ({ id: `L${n}`, turn: 1, kind: { kind: 'search', query: `q${n}` }, status: 'succeeded' }));
  many.push({ ...read('LONG', 'https://example.org/'), note: 'n'.repeat(500) });
  const title = openTitle(workView(projection({ status: 'cancelled', steps: many })));
  assert.equal(title, `; open: cancelled; done: 4 earlier | searched q4 (succeeded) | searched q5 (succeeded) | searched q6 (succeeded) | ${'n'.repeat(119)}\u2026; next: Continue`);
});

test('the run\'s usage is its attempts\' summed, unknown until one measured, and a reservation reads as a bound', () => {
  const cases = [
    [[{ usage: null }], null, ''],
    [[{ usage: { model_tokens: 1200, cost_micro_usd: 3400, operations: 2, accounting: 'exact' } },
      { usage: { model_tokens: 300, cost_micro_usd: 100, operations: 1, accounting: 'exact' } }],
    { model_tokens: 1500, cost_micro_usd: 3500, operations: 3, accounting: 'exact' }, '1,500 tokens · $0.0035'],
    [[{ usage: { model_tokens: 10, cost_micro_usd: 2_000_000, operations: 1, accounting: 'conservative_reservation' } }, { usage: null }],
      { model_tokens: 10, cost_micro_usd: 2_000_000, operations: 1, accounting: 'conservative_reservation' }, '10 tokens · $2.0000 (at most)'],
  ];
  for (const [attempts, want, words] of cases) {
    const usage = usageOf({ attempts });
    assert.deepEqual(usage, want);
    assert.equal(usageText(usage), words);
  }
});

test('the person\'s turn: the lead\'s open question with its choices, and the steps held for a decision', () => {
  const ask = (id, status, kind) => ({ id, turn: 2, kind: { kind: 'ask', prompt: 'Which branch?', options: ['North', 'South'], ...kind }, status });
  const confirm = {
    id: 'S9', turn: 3, status: 'running',
    kind: { kind: 'confirm', confirm: { site: 'mail.example', category: 'communication', headline: 'Send the email', action: 'press Send', text: 'Hello', run_option: true } },
  };
  const steps = [ask('Q1', 'succeeded', { answer: 'North' }), ask('Q2', 'running'), confirm,
    { id: 'S10', turn: 3, status: 'running', kind: { kind: 'write_file', path: '/home/p/a.txt', content: 'x', decision: true } }];
  const view = workView(projection({ steps }));
  assert.deepEqual(view.question, { execution: 'E', step: 'Q2', prompt: 'Which branch?', options: ['North', 'South'] });
  assert.equal(openTitle(view), '; open: running; asked: Which branch? [North / South]; held: Send the email on mail.example (press Send): "Hello"');
  // A change the person already decided waits on nothing.
  assert.deepEqual(view.held, [{ execution: 'E', step: 'S9', text: 'Send the email on mail.example (press Send): "Hello"', runOption: true }]);
  // A run that ended asks nothing more, whatever its steps were left at.
  const ended = workView(projection({ status: 'cancelled', steps }));
  assert.deepEqual([ended.question, ended.held], [null, []]);

  const at = { work: 'W', revision: '4', command: 'C' };
  const sent = (call) => [call.kind, call.command.work, call.command.expected_revision, call.command.command, call.command.version];
  for (const call of [cancelCall(at, 'E'), answerCall(at, view.question, 'South'), approveCall(at, view.held[0], false)]) {
    assert.deepEqual(sent(call), ['execute', 'W', '4', 'C', 1]);
  }
  assert.deepEqual(cancelCall(at, 'E').command.intent, { kind: 'cancel', execution: 'E' });
  assert.deepEqual(answerCall(at, view.question, 'South').command.intent, { kind: 'answer_step', execution: 'E', step: 'Q2', answer: 'South' });
  // A picked option travels with its place; a typed answer, or a place no option can have, with none.
  assert.deepEqual(answerCall(at, view.question, 'South', 1).command.intent,
    { kind: 'answer_step', execution: 'E', step: 'Q2', answer: 'South', choice: 1 });
  for (const place of [undefined, -1, 256, 1.5, '1']) {
    assert.equal('choice' in answerCall(at, view.question, 'South', place).command.intent, false, String(place));
  }
  assert.deepEqual(approveCall(at, view.held[0], true, true).command.intent,
    { kind: 'approve_step', execution: 'E', step: 'S9', approve: true, for_run: true });

  // An undecided change carries the preview the person decides on.
  const change = { id: 'S11', turn: 3, status: 'running', kind: { kind: 'edit_file', path: '/home/p/a.txt', old: 'a', new: 'b' },
    local: { proposal: '/home/p/a.txt: 2 bytes become 2\n- a\n+ b\n', before_digest: 'd' } };
  assert.deepEqual(workView(projection({ steps: [change] })).held,
    [{ execution: 'E', step: 'S11', text: 'Change /home/p/a.txt', runOption: false, preview: '/home/p/a.txt: 2 bytes become 2\n- a\n+ b\n' }]);
});

test('the results: the reply first, each object at its newest revision, none the person rejected, tables bounded', () => {
  const table = { ...reply('T'), output: 'rows', title: 'Branches', data: { kind: 'table', columns: ['Branch', 'Opens'], rows: [['North', '9'], ['South', 7, 'extra']] } };
  const sheet = {
    ...reply('SH'), title: 'Prices',
    data: { kind: 'sheet', columns: [{ label: 'Price', kind: 'money', currency: 'EUR', unit: 'EUR' }], rows: [{ cells: ['12'] }], note: 'Per month' },
  };
  const old = { ...reply('R0'), data: { kind: 'reply', headline: 'Old', text: 'Old answer' } };
  const artifacts = [table, old, reply('R1', [{ extraction_id: 'X', source_id: 1 }], { revises: 'R0' }), sheet, reply('GONE')];
  const objects = objectsOf({ artifacts, user_artifacts: [{ artifact: 'GONE', revision: '5', decision: 'rejected', evidence: [] }] });
  assert.deepEqual(objects.map((object) => object.id), ['R1', 'T', 'SH']);
  assert.deepEqual(objects[0].lines, ['The library opens at 9.', '• Closed on Sunday']);
  assert.equal(objects[0].headline, 'Open 9 to 5');
  assert.deepEqual(objects[0].citations, [{ extraction_id: 'X', source_id: 1 }]);
  assert.deepEqual(objects[1].table, { columns: ['Branch', 'Opens'], rows: [['North', '9'], ['South', '', 'extra']] });
  assert.deepEqual(objects[2].table, { columns: ['Price (EUR)'], rows: [['12']] });
  assert.deepEqual(objects[2].lines, ['Per month']);

  const many = { kind: 'table', columns: Array.from({ length: 40 }, (_, n) => `c${n}`), rows: Array.from({ length: 900 }, () => ['x']) };
  const bounded = tableOf(many);
  assert.deepEqual([bounded.columns.length, bounded.rows.length], [SHOWN.columns, SHOWN.rows]);
  assert.equal(tableOf({ kind: 'reply', headline: 'h', text: 't' }), null);
  assert.equal(objectsOf({ artifacts: Array.from({ length: 100 }, (_, n) => reply(`R${n}`)) }).length, SHOWN.objects);

  const done = workView(projection({ status: 'completed', artifacts: [reply('R1')] }));
  assert.equal(openTitle(done, ['http://127.0.0.1:4000/hours']), '; open: completed; reply: Open 9 to 5; cites: http://127.0.0.1:4000/hours');
  assert.equal(openTitle(done), '; open: completed; reply: Open 9 to 5');
});

test('a citation leads where its preview or the run\'s own record says, and only ever to a web address', () => {
  const execution = projection({
    steps: [read('S1', 'http://127.0.0.1:4000/hours', 'succeeded', { artifacts: ['PAGE'] }), read('S2', 'file:///etc/passwd', 'succeeded', { artifacts: ['LOCAL'] })],
    extra: {
      provider_evidence: [{ id: 'SEARCH', node: 'N', attempt: 'A', evidence: { citations: [{ url: 'https://a.example/1', title: 'One' }, { url: 'javascript:alert(1)', title: 'Two' }] } }],
      page_evidence: [{ id: 'KEPT', node: 'N', attempt: 'A', page: { url: 'https://docs.example/pricing', title: 'Plans', text: 'Pricing' } },
        { id: 'BAD', node: 'N', attempt: 'A', page: { url: 'data:text/html,x' } }],
      artifacts: [{ ...reply('CARD'), data: { kind: 'browser_resource_preview', title: 'Card', url: 'https://card.example/', summary: 's' } }],
    },
  }).executions[0];
  const preview = (evidence) => ({ reply: { kind: 'evidence', evidence } });
  const cases = [
    [{ extraction_id: 'SEARCH', source_id: 1 }, null, 'https://a.example/1'],
    [{ extraction_id: 'SEARCH', source_id: 2 }, null, null],
    [{ extraction_id: 'SEARCH', source_id: 0 }, null, null],
    [{ extraction_id: 'SEARCH', source_id: 9 }, null, null],
    [{ extraction_id: 'PAGE', source_id: 1 }, { reply: { kind: 'error', error: 'invalid' } }, 'http://127.0.0.1:4000/hours'],
    [{ extraction_id: 'LOCAL', source_id: 1 }, null, null],
    [{ extraction_id: 'CARD', source_id: 1 }, null, 'https://card.example/'],
    [{ extraction_id: 'NOWHERE', source_id: 1 }, null, null],
    [{ extraction_id: 'KEPT', source_id: 1 }, null, 'https://docs.example/pricing'],
    [{ extraction_id: 'KEPT', source_id: 2 }, null, null],
    [{ extraction_id: 'BAD', source_id: 1 }, null, null],
    [{ extraction_id: 'PAGE', source_id: 1 }, preview({ origin: 'https://origin.example', link_destination: 'https://origin.example/deep', source: { kind: 'native_extraction' } }), 'https://origin.example/deep'],
    [{ extraction_id: 'NOWHERE', source_id: 1 }, preview({ origin: 'https://origin.example', source: { kind: 'native_extraction' } }), 'https://origin.example/'],
    [{ extraction_id: 'NOWHERE', source_id: 1 }, preview({ origin: '', source: { kind: 'provider_search', url: 'https://found.example/x' } }), 'https://found.example/x'],
    [{ extraction_id: 'PAGE', source_id: 1 }, preview({ origin: 'javascript:alert(1)', source: { kind: 'file', path: '/etc' } }), 'http://127.0.0.1:4000/hours'],
  ];
  for (const [link, answer, want] of cases) assert.equal(citationAddress(execution, link, answer), want, JSON.stringify([link, answer]));
  for (const [address, want] of [['https://x.example/a b', 'https://x.example/a%20b'], ['ftp://x.example/', null], ['', null], [7, null], ['x'.repeat(9000), null]]) {
    assert.equal(webAddress(address), want, String(address).slice(0, 40));
  }
});

test('activity counts only for the execution shown, and an error poll says so', () => {
  const view = workView(projection());
  const signal = (activity, execution = 'E', work = 'W') => ({ version: 1, owner: 'O', profile: 'P', work, basis_revision: '4', execution, node: 'N', attempt: 'A', activity });
  const answer = {
    version: 1, profile: 'P', work: 'W',
    signals: [signal('reading'), signal('reading'), signal('producing_artifact'), signal('searching', 'OTHER'), signal('a_new_one')],
    pages: [
      { execution: 'E', attempt: 'A', step: 'S', url: 'http://127.0.0.1:4000/hours', live: true, title: 'Hours' },
      { execution: 'OTHER', attempt: 'A', step: 'S', url: 'https://other.example/', live: true },
      { execution: 'E', attempt: 'A', step: 'S', url: 'data:text/html,x', live: true },
    ],
  };
  assert.deepEqual(activityOf(answer, view), {
    error: '', doing: ['reading a page', 'writing the result', 'a new one'],
    pages: [{ url: 'http://127.0.0.1:4000/hours', title: 'Hours', live: true }],
  });
  assert.equal(activityOf({ ...answer, work: 'ANOTHER' }, view), null);
  assert.deepEqual(activityOf({ ...answer, error: 'unavailable' }, view), { error: 'unavailable', doing: [], pages: [] });
  assert.equal(activityOf(null, view), null);
});

test('waiting pages are asked for only when the shown execution says one waits, and read as the pane lists them', () => {
  const view = { work: 'W', execution: 'E' };
  const signal = (execution, activity) => ({ work: 'W', execution, activity });
  for (const [name, response, waits] of [
    ['a waiting attempt', { work: 'W', signals: [signal('E', 'reading'), signal('E', 'waiting_for_human')] }, true],
    ['another execution waiting', { work: 'W', signals: [signal('F', 'waiting_for_human')] }, false],
    ['another Work', { work: 'X', signals: [signal('E', 'waiting_for_human')] }, false],
    ['a refused poll', { work: 'W', error: 'unavailable', signals: [signal('E', 'waiting_for_human')] }, false],
    ['no answer', null, false],
  ]) assert.equal(waitsForPerson(response, view), waits, name);

  const id = { attempt: 'A', step: 'S', generation: 3 };
  const page = (more) => ({
    id, phase: 'presented', reason: 'sign_in', remaining_millis: 59_001, document_revision: '7', can_continue: true,
    can_extend: false, work_memory: true, ...more,
  });
  const listed = humanPagesOf({ work: 'W', accepted: false, pages: [page(), page({ phase: 'released' }),
    page({ reason: 'challenge', remaining_millis: -5, can_continue: false, can_extend: true, work_memory: false }),
    page({ id: 'not an id' })], error: null }, view);
  assert.deepEqual(listed, { error: '', pages: [
    { id, reason: 'asks you to sign in', signIn: true, seconds: 60, canContinue: true, canExtend: false, workMemory: true,
      canPresent: false, checkable: true },
    { id, reason: 'shows a check only you can pass', signIn: false, seconds: 0, canContinue: false, canExtend: true, workMemory: false,
      canPresent: false, checkable: true },
  ] });
  // Only a page still waiting can be shown; only a sign-in's or a check's page can be checked.
  const [waitingPage, permissionPage] = humanPagesOf({ work: 'W', pages: [page({ phase: 'waiting_for_human' }),
    page({ phase: 'waiting_for_human', reason: 'permission' })], error: null }, view).pages;
  assert.deepEqual([waitingPage.canPresent, waitingPage.checkable, permissionPage.canPresent, permissionPage.checkable],
    [true, true, true, false]);
  // A refusal lists nothing and names its code; another Work's answer is nothing at all.
  assert.deepEqual(humanPagesOf({ work: 'W', accepted: false, pages: [page()], error: 'invalid' }, view), { error: 'invalid', pages: [] });
  assert.deepEqual(humanPagesOf({ work: 'X', pages: [page()], error: null }, view), { error: '', pages: [] });
  assert.equal(humanPagesOf({ work: 'W', pages: Array(40).fill(page()), error: null }, view).pages.length, SHOWN.pages);

  // Each answer on a page is its own command, with the page's identifier as listed.
  const shown = listed.pages[0];
  assert.deepEqual(humanActionCall('continue', 'W', shown), ['work_human_continue', { work: 'W', page: id, account: 'anonymous' }]);
  assert.deepEqual(humanActionCall('continue_signed_in', 'W', shown),
    ['work_human_continue', { work: 'W', page: id, account: 'signed_in_public_only' }]);
  assert.deepEqual(humanActionCall('release', 'W', shown), ['work_human_release', { work: 'W', page: id }]);
  assert.deepEqual(humanActionCall('extend', 'W', shown), ['work_human_extend', { work: 'W', page: id }]);
  assert.equal(humanActionCall('present', 'W', shown), null);
  assert.deepEqual(humanPresentCall('W', shown, { x: 480, y: 96, width: 784, height: 608 }),
    ['work_human_present', { work: 'W', page: id, region: { x: 480, y: 96, width: 784, height: 608 } }]);
  assert.deepEqual(humanCheckCall('W', shown), ['work_human_check', { work: 'W', page: id }]);
});

test('a handed page is shown only in a region the native side takes: whole points, 64 a side, edges within 8,192', () => {
  for (const [name, rect, want] of [
    ['the hole beside the pane', { x: 480, y: 96, width: 784.6, height: 608 }, { x: 480, y: 96, width: 784, height: 608 }],
    ['the smallest', { x: 0, y: 0, width: 64, height: 64 }, { x: 0, y: 0, width: 64, height: 64 }],
    ['edges at the bound', { x: 8_128, y: 8_128, width: 64, height: 64 }, { x: 8_128, y: 8_128, width: 64, height: 64 }],
    ['too narrow', { x: 0, y: 0, width: 63, height: 400 }, null],
    ['past the right bound', { x: 8_000, y: 0, width: 193, height: 400 }, null],
    ['past the bottom bound', { x: 0, y: 8_129, width: 400, height: 64 }, null],
    ['left of the view', { x: -1, y: 0, width: 400, height: 400 }, null],
    ['not a number', { x: 0, y: 0, width: 'wide', height: 400 }, null],
    ['no hole', null, null],
  ]) assert.deepEqual(humanRegionOf(rect), want, name);
});

test('a check of a shown page reads as what the page shows, and any other answer as no answer', () => {
  const page = { id: { attempt: 'A', step: 'S', generation: 3 } };
  const answer = (outcome, more = {}) => ({ version: 1, profile: 'P', work: 'W', page: { attempt: 'A', step: 'S', generation: 3 }, outcome, ...more });
  for (const [name, given, words] of [
    ['still there', answer('waiting'), 'Checked: the page still shows what it was handed to you for'],
    ['gone', answer('clear'), 'Checked: the page no longer shows it; say Done when you are'],
    ['not shown yet', answer('open_page'), 'Checked: the page is not in front of you yet: show it first'],
    ['unavailable', answer('unavailable'), 'Checked: no answer could be had from the page'],
    ['an older generation', answer('clear', { page: { attempt: 'A', step: 'S', generation: 2 } }), 'Checked: no answer could be had from the page'],
    ['another Work', answer('clear', { work: 'X' }), 'Checked: no answer could be had from the page'],
    ['an unknown outcome', answer('granted'), 'Checked: no answer could be had from the page'],
    ['no answer', null, 'Checked: no answer could be had from the page'],
  ]) assert.equal(humanCheckOf(given, 'W', page), words, name);
});

test('a folder question carries the folder it would start the chooser at, and the chooser\'s answer reads as a path or why not', () => {
  const folderAsk = (local) => ({
    id: 'Q', turn: 1, status: 'running', ...(local ? { local } : {}),
    kind: { kind: 'ask', prompt: 'Allow ~/Projects?', options: [CHOOSE_FOLDER, 'Not now'], purpose: 'folder' },
  });
  assert.equal(workView(projection({ steps: [folderAsk({ folder: '/home/p/Projects' })] })).question.folder, '/home/p/Projects');
  // A choose-any-folder question names none; a question of another purpose is no folder question at all.
  assert.equal(workView(projection({ steps: [folderAsk(null)] })).question.folder, null);
  const plain = { id: 'Q', turn: 1, status: 'running', kind: { kind: 'ask', prompt: 'Which?', options: [CHOOSE_FOLDER] } };
  assert.equal('folder' in workView(projection({ steps: [plain] })).question, false);

  const cases = [
    [{ kind: 'admitted', path: '/home/p/Projects', name: 'Projects' }, { path: '/home/p/Projects' }],
    [{ kind: 'refused', not_a_folder: true }, { why: 'that is not a folder' }],
    [{ kind: 'refused', not_a_folder: false }, { why: 'Work may not use that folder' }],
    [{ kind: 'admitted', path: '' }, { why: 'no folder was chosen' }],
    [null, { why: 'no folder was chosen' }],
  ];
  for (const [answer, want] of cases) assert.deepEqual(chosenFolderOf(answer), want);
});

test('the next requests are the newest finish\'s, plain, without repeats and at most three, and the title names them', () => {
  const finish = (id, followups) => ({ id, turn: 2, status: 'succeeded', kind: { kind: 'finish', followups } });
  const cases = [
    [[], []],
    [[finish('F1', ['Find cheaper flights'])], ['Find cheaper flights']],
    // A later finish speaks for the run; blank and repeated lines go, the rest are one line within their bound.
    [[finish('F1', ['Old']), finish('F2', ['  Book the\nMission loft ', '', 'Book the Mission loft', 7, 'x'.repeat(300), 'D', 'E'])],
      ['Book the Mission loft', 'x'.repeat(120), 'D']],
  ];
  for (const [steps, want] of cases) {
    const view = workView(projection({ status: 'completed', steps }));
    assert.deepEqual(view.followups, want);
  }
  const done = workView(projection({ status: 'completed', steps: [finish('F', ['Find cheaper flights', 'Book it'])], artifacts: [reply('R1')] }));
  assert.equal(openTitle(done), '; open: completed; reply: Open 9 to 5; next: Find cheaper flights | Book it');
  assert.deepEqual(workView(projection({ steps: [] })).followups, []);
});

test('a draft shows the person\'s newest body once they edited it, the agent\'s until then, and its edit is its own command', () => {
  const draft = (id, body) => ({ id, title: 'Note to the landlord', data: { kind: 'draft', destination: 'email', to: 'l@example.com', subject: 'Keys', body }, evidence: [] });
  const edit = (artifact, body, revision) => ({ artifact, revision, decision: null, edited_data: { kind: 'draft', destination: 'email', to: 'l@example.com', subject: 'Keys', body }, evidence: [] });
  const cases = [
    ['as the agent wrote it', [], { body: 'Hello,', edited: false }, ['To: l@example.com', 'Subject: Keys', 'Hello,']],
    ['edited twice', [edit('D', 'Dear Sam,', '5'), edit('D', 'Dear Sam, thanks', '6')], { body: 'Dear Sam, thanks', edited: true },
      ['To: l@example.com', 'Subject: Keys', 'Dear Sam, thanks']],
    ['another object edited', [edit('X', 'Other', '5')], { body: 'Hello,', edited: false }, ['To: l@example.com', 'Subject: Keys', 'Hello,']],
    ['only decided on', [{ artifact: 'D', revision: '5', decision: 'accepted', edited_data: null, evidence: [] }], { body: 'Hello,', edited: false },
      ['To: l@example.com', 'Subject: Keys', 'Hello,']],
  ];
  for (const [name, user_artifacts, want, lines] of cases) {
    const [object] = objectsOf({ artifacts: [draft('D', 'Hello,')], user_artifacts });
    assert.deepEqual(object.draft, want, name);
    assert.deepEqual(object.lines, lines, name);
  }
  assert.equal('draft' in objectsOf({ artifacts: [reply('R')] })[0], false);
  // The title names each draft by its body on one line, bounded, and the person's as theirs.
  const titled = (user_artifacts, body = 'Hello,') => openTitle(workView(projection({ status: 'completed', artifacts: [draft('D', body)], extra: { user_artifacts } })));
  assert.ok(titled([]).endsWith('; draft: Hello,'), titled([]));
  assert.ok(titled([edit('D', 'Dear Sam,\nthanks', '5')]).endsWith('; draft: Dear Sam, thanks (yours)'));
  assert.ok(titled([], 'word '.repeat(40)).endsWith(`; draft: ${'word '.repeat(15)}word\u2026`), titled([], 'word '.repeat(40)));
  const [object] = objectsOf({ artifacts: [draft('D', 'Hello,')] });
  assert.deepEqual(draftEditCall({ work: 'W', revision: '4', command: 'C' }, 'E', object, 'Dear Sam,'),
    ['work_edit_draft', { work: 'W', expectedRevision: '4', command: 'C', execution: 'E', artifact: 'D', body: 'Dear Sam,' }]);
});

test('the files the run wrote are those the person said yes to and that succeeded, each once, a moved one by its new path', () => {
  const step = (id, kind, status = 'succeeded') => ({ id, turn: 1, kind, status });
  const steps = [
    step('S1', { kind: 'write_file', path: '/home/p/project/PLAN.md', content: '# Plan', decision: true }),
    step('S2', { kind: 'write_file', path: '/home/p/project/NO.md', content: '', decision: false }, 'cancelled'),
    step('S3', { kind: 'edit_file', path: '/home/p/project/README.md', decision: true }),
    step('S4', { kind: 'move_file', from: '/home/p/project/README.md', to: '/home/p/project/docs/README.md', decision: true }),
    step('S5', { kind: 'write_file', path: '/home/p/project/LATER.md', content: 'x' }, 'running'),
    step('S6', { kind: 'edit_file', path: '/home/p/project/PLAN.md', decision: true }),
    step('S7', { kind: 'read_file', path: '/home/p/project/PLAN.md' }),
    step('S8', { kind: 'delete_file', path: '/home/p/project/OLD.md', decision: true }),
  ];
  assert.deepEqual(workView(projection({ steps })).written,
    ['/home/p/project/README.md', '/home/p/project/docs/README.md', '/home/p/project/PLAN.md']);
  const many = Array.from({ length: 20 }, (_, n) => step(`W${n}`, { kind: 'write_file', path: `/home/p/f${n}`, content: '', decision: true }));
  assert.deepEqual(workView(projection({ steps: many })).written, many.slice(-8).map((made) => made.kind.path));
});

test('a plan shows its steps, and its dated ones make a calendar file whose name and lines the save takes', () => {
  const plan = (title, steps) => objectsOf({ artifacts: [{ id: 'P', title, data: { kind: 'plan', steps }, evidence: [] }] })[0];
  const shown = plan('Lisbon', [
    { date: '2027-12-31', when: 'Evening', title: 'Fado; then, dinner', kind: 'visit', place: 'Alfama', cost: '40 EUR', detail: 'Book ahead\nby phone' },
    { date: '2027-02-30', title: 'Not a day', kind: 'visit' },
    { when: 'Later', title: 'No date', kind: 'visit' },
  ]);
  assert.deepEqual(shown.lines, ['Evening: Fado; then, dinner (Alfama, 40 EUR) \u2014 Book ahead\nby phone', '2027-02-30: Not a day', 'Later: No date']);
  const file = calendarFile(shown, Date.UTC(2027, 0, 3, 11, 0, 0));
  assert.equal(file.name, 'Lisbon.ics');
  assert.ok(file.text.startsWith('BEGIN:VCALENDAR\r\nVERSION:2.0\r\n'));
  assert.ok(file.text.endsWith('END:VEVENT\r\nEND:VCALENDAR\r\n'));
  // One all-day event: the only real day, ending the next day (over the year's end), its text escaped.
  assert.equal(file.text.match(/BEGIN:VEVENT/g).length, 1);
  for (const line of ['DTSTART;VALUE=DATE:20271231', 'DTEND;VALUE=DATE:20280101', 'DTSTAMP:20270103T110000Z',
    'SUMMARY:Fado\\; then\\, dinner', 'DESCRIPTION:Evening\\nBook ahead\\nby phone\\n40 EUR', 'LOCATION:Alfama']) {
    assert.ok(file.text.includes(`\r\n${line}\r\n`), line);
  }
  // A long line is folded at 75 bytes without splitting a character.
  const long = calendarFile(plan('Long', [{ date: '2027-05-01', title: `${'é'.repeat(60)}x`, kind: 'visit' }]));
  const encoder = new TextEncoder();
  for (const line of long.text.split('\r\n')) assert.ok(encoder.encode(line).length <= 75, line);
  assert.ok(long.text.includes(`SUMMARY:${'é'.repeat(33)}\r\n ${'é'.repeat(27)}x\r\n`));
  // The name is one the save takes: no folder marks or leading dots, at most 120 bytes, a lower-case ".ics".
  for (const [title, name] of [
    ['../etc/passwd', 'etc passwd.ics'], ['Trip: a\\b', 'Trip a b.ics'], ['...', 'Plan.ics'], ['', 'Plan.ics'],
    ['Tab\there', 'Tab here.ics'],
  ]) assert.equal(calendarFile(plan(title, [{ date: '2027-05-01', title: 'Go', kind: 'travel' }])).name, name, title);
  const named = calendarFile(plan('ü'.repeat(100), [{ date: '2027-05-01', title: 'Go', kind: 'travel' }])).name;
  assert.ok(encoder.encode(named).length <= CALENDAR_NAME_BYTES && named.endsWith('ü.ics'));
  // A plan without a real day makes no file.
  assert.equal(calendarFile(plan('None', [{ when: 'Later', title: 'No date', kind: 'visit' }])), null);
});
