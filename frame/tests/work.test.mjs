// The Work pane's rules: the identifiers it mints, the run it sends, how an operation's answers read, and how long it
// asks after a run.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  OBJECTIVE_LIMIT, decisionText, followOperation, leadEntry, newIdentifier, objectiveOf, operationView, runOperation,
  withLeadHint,
  PUBLIC_SEARCH_MODEL, WORKS_SHOWN, authoredWork, createCall, listCall, localServersOf, searchOf, worksOf,
  mountOpenWork, mountWork,
} from '../src/work.js';
import { CHOOSE_FOLDER, workView } from '../src/work_run.js';
import { FakeNode, fakeDocument, settled } from './fake_dom.mjs';

test('an identifier is 26 Crockford digits: the milliseconds first, so later ones sort after earlier ones', () => {
  // The time of the well-known example identifier, with all-zero and all-one random parts.
  assert.equal(newIdentifier(1469918176385, new Uint8Array(10)), '01ARYZ6S410000000000000000');
  assert.equal(newIdentifier(1469918176385, new Uint8Array(10).fill(255)), '01ARYZ6S41ZZZZZZZZZZZZZZZZ');
  const earlier = newIdentifier(1_800_000_000_000);
  const later = newIdentifier(1_800_000_000_001);
  assert.match(earlier, /^[0-9A-HJKMNP-TV-Z]{26}$/);
  assert.ok(earlier < later);
  assert.notEqual(newIdentifier(5), newIdentifier(5));
});

test('a run names the lead the models view made effective, and none when it lists no such model', () => {
  const model = { provider: 'compatible', wire: 'chat_completions', model: 'local-1' };
  const view = {
    effective: { lead: 'compatible/local-1' },
    entries: [{ id: 'openai/other', model: { ...model, model: 'other' } }, { id: 'compatible/local-1', model }],
  };
  const lead = leadEntry(view);
  assert.equal(lead.id, 'compatible/local-1');
  const operation = runOperation({ work: 'W', revision: '1', command: 'C', lead, search: searchOf('browser', 'bing', null) });
  assert.equal(operation.kind, 'run');
  assert.deepEqual(operation.signed_in, { kind: 'declined' });
  const { command } = operation;
  assert.deepEqual([command.work, command.command, command.expected_revision, command.version], ['W', 'C', '1', 1]);
  assert.equal(command.intent.kind, 'begin_agent');
  assert.deepEqual(command.intent.grant.lead, model);
  assert.deepEqual([command.intent.grant.provider, command.intent.grant.model], ['browser', 'bing']);
  for (const value of Object.values(command.intent.limits)) assert.ok(Number.isInteger(value) && value > 0);
  for (const limit of ['max_turns', 'max_steps', 'browse_hops']) assert.ok(command.intent.grant[limit] <= 255);

  for (const unled of [{ effective: { lead: 'gone/model' }, entries: view.entries }, { effective: {} }, null]) {
    assert.equal(leadEntry(unled), null);
    const grant = runOperation({ work: 'W', revision: '3', command: 'C', lead: leadEntry(unled) }).command.intent.grant;
    assert.equal('lead' in grant, false);
    assert.deepEqual([grant.provider, grant.model], ['browser', 'duckduckgo']);
  }
});

test('a run reads the engine the person chose and falls back on the model search Work said it would use', () => {
  const entry = (id, model, native) => ({ id, model: { provider: 'x_ai', wire: 'chat_completions', model }, supports: { native_search: native } });
  const view = (effective, entries) => ({ effective, entries });
  const searching = view({ lead: 'x/lead', light: 'x/light' }, [entry('x/lead', 'lead-1', true), entry('x/light', 'light-1', true)]);
  const leadOnly = view({ lead: 'x/lead', light: 'x/light' }, [entry('x/lead', 'lead-1', true), entry('x/light', 'light-1', false)]);
  const pageFirst = view({ lead: 'x/lead', page: 'x/page' }, [entry('x/lead', 'lead-1', false), entry('x/page', 'page-1', true)]);
  const cases = [
    [['browser', 'bing', searching], { provider: 'browser', model: 'bing' }],
    [['browser', 'an-engine-of-my-own', null], { provider: 'browser', model: 'duckduckgo' }],
    [['native', 'brave', searching], { provider: 'browser', model: 'brave', fallback: { provider: 'native', model: 'light-1' } }],
    [['native', 'brave', leadOnly], { provider: 'browser', model: 'brave', fallback: { provider: 'native', model: 'lead-1' } }],
    // A role without its own model runs on the page's: the light role here is the page model.
    [['native', null, pageFirst], { provider: 'browser', model: 'duckduckgo', fallback: { provider: 'native', model: 'page-1' } }],
    [['native', 'brave', null], { provider: 'browser', model: 'brave' }],
    [['open_ai', 'google', null], { provider: 'browser', model: 'google', fallback: { provider: 'open_ai', model: PUBLIC_SEARCH_MODEL } }],
    [['unavailable', 'google', searching], { provider: 'browser', model: 'google' }],
  ];
  for (const [args, want] of cases) assert.deepEqual(searchOf(...args), want, JSON.stringify(args));
  assert.equal(PUBLIC_SEARCH_MODEL, 'gpt-6-luna');

  // The fallback goes into the grant as its search fallback; without one the grant names none.
  const grant = (search) => runOperation({ work: 'W', revision: '1', command: 'C', lead: null, search }).command.intent.grant;
  assert.deepEqual(grant(searchOf('open_ai', 'bing', null)).search_fallback, { provider: 'open_ai', model: 'gpt-6-luna' });
  assert.deepEqual([grant(searchOf('open_ai', 'bing', null)).provider, grant(searchOf('open_ai', 'bing', null)).model], ['browser', 'bing']);
  assert.equal('search_fallback' in grant(searchOf('browser', 'bing', null)), false);
});

test('a Work is made of the objective, and the run starts at the revision the making answered', () => {
  assert.deepEqual(createCall('C', 'Find it'), {
    kind: 'author', command: { version: 1, command: 'C', intent: { kind: 'create', objective: 'Find it' } },
  });
  const receipt = { command: 'C', work: 'W', applied_revision: '7', deleted: false };
  const cases = [
    [{ reply: { kind: 'authoring_applied', receipt } }, { work: 'W', revision: '7' }],
    [{ reply: { kind: 'error', error: 'profile_unavailable' } }, { error: 'profile_unavailable' }],
    [{ reply: { kind: 'authoring_applied', receipt: { ...receipt, applied_revision: 7 } } }, { error: 'invalid' }],
    [{ reply: { kind: 'projection' } }, { error: 'invalid' }],
    [null, { error: 'invalid' }],
  ];
  for (const [response, want] of cases) assert.deepEqual(authoredWork(response), want, JSON.stringify(response));
});

test('the Works listed are one bounded page of the store\'s answer, without rows it cannot show', () => {
  assert.deepEqual(listCall().request.query, { kind: 'list', limit: WORKS_SHOWN });
  const row = (n) => ({ id: `W${n}`, objective: `objective ${n}`, status: 'draft', revision: '1' });
  assert.deepEqual(worksOf({ reply: { kind: 'page', works: [row(1), { id: 'W2' }, null, row(3)] } }), [
    { id: 'W1', objective: 'objective 1', status: 'draft' },
    { id: 'W3', objective: 'objective 3', status: 'draft' },
  ]);
  const many = Array.from({ length: WORKS_SHOWN + 5 }, (_, n) => row(n));
  assert.equal(worksOf({ reply: { kind: 'page', works: many } }).length, WORKS_SHOWN);
  assert.equal(worksOf({ reply: { kind: 'error', error: 'unavailable' } }), null);
  assert.equal(worksOf(undefined), null);
});

test('an objective is sent trimmed, and neither an empty one nor one beyond its bound', () => {
  assert.equal(objectiveOf('  Find the opening hours  '), 'Find the opening hours');
  assert.equal(objectiveOf(' \n '), null);
  assert.equal(objectiveOf(undefined), null);
  assert.equal(objectiveOf('x'.repeat(OBJECTIVE_LIMIT)).length, OBJECTIVE_LIMIT);
  assert.equal(objectiveOf('x'.repeat(OBJECTIVE_LIMIT + 1)), null);
});

test('each state of an operation reads as the pane shows it', () => {
  const cases = [
    [{ kind: 'pending', work: 'W' }, 'running', 'Running…', false],
    [{ kind: 'refused', error: 'unavailable' }, 'refused unavailable', 'Refused: no run can start in this profile now', true],
    [{ kind: 'refused', error: 'brand_new' }, 'refused brand_new', 'Refused: brand new', true],
    [{ kind: 'settled', response: { kind: 'error', error: 'capacity' } }, 'failed capacity', 'Failed: too many operations are running', true],
    [{ kind: 'settled', response: { kind: 'public_read_admitted' } }, 'done', 'Done', true],
    [{ kind: 'unknown' }, 'unknown', 'The run is no longer known: read the Work again', true],
    [undefined, 'failed', 'Failed: the answer was not understood', true],
  ];
  for (const [state, phase, text, settled] of cases) {
    assert.deepEqual(operationView({ state }), { phase, text, settled }, JSON.stringify(state));
  }
  // Refused as unavailable with no lead chosen: the person is told where to choose one; the phase stays.
  const unavailable = operationView({ state: { kind: 'refused', error: 'unavailable' } });
  assert.deepEqual(withLeadHint(unavailable, true),
    { phase: 'refused unavailable', text: 'Refused: no lead model is chosen; choose one under Models', settled: true });
  assert.equal(withLeadHint(unavailable, false), unavailable);
  const capacity = operationView({ state: { kind: 'refused', error: 'capacity' } });
  assert.equal(withLeadHint(capacity, true), capacity);
});

// A driver of the asking: the answers to give in turn, what was shown and how often it waited.
function follower(answers, extra = {}) {
  const shown = [];
  let waits = 0;
  const done = followOperation({
    ask: async () => {
      const next = answers.shift();
      if (next instanceof Error) throw next;
      return { state: next ?? { kind: 'pending', work: 'W' } };
    },
    wait: async () => {
      waits += 1;
    },
    show: (view) => shown.push(view.phase),
    stopped: () => false,
    ...extra,
  });
  return done.then((last) => ({ last, shown, waits }));
}

test('the pane asks after a run until it settles, and no longer than its bound', async () => {
  const refused = await follower([{ kind: 'pending' }, { kind: 'pending' }, { kind: 'refused', error: 'unavailable' }]);
  assert.deepEqual(refused.shown, ['running', 'running', 'refused unavailable']);
  assert.equal(refused.waits, 2);

  const endless = await follower([], { limit: 3 });
  assert.deepEqual(endless.shown, ['running', 'running', 'running', 'failed']);
  assert.equal(endless.last.text, 'Failed: the run did not settle');

  const lost = await follower([{ kind: 'pending' }, new Error('the program closed')]);
  assert.deepEqual(lost.shown, ['running', 'failed: the program closed']);
  assert.equal(lost.last.text, 'Failed: the program closed');

  let asks = 0;
  const stopped = await follower([], { stopped: () => (asks += 1) > 2 });
  assert.equal(stopped.last, null);
  assert.deepEqual(stopped.shown, ['running', 'running']);
});

test('the decision preference reads with its key state and its refusal', () => {
  assert.equal(decisionText(null), 'Decisions: not asked yet');
  assert.equal(decisionText({ effective: 'standard', typesafe_key_present: false }), 'Decisions: standard (no key)');
  assert.equal(decisionText({ effective: 'recommended', typesafe_key_present: true, error: 'profile_unavailable' }),
    'Decisions: recommended (key set, refused profile unavailable)');
});

test('the local servers found are offered by name, address and models, and nothing that is not a loopback server', () => {
  const found = localServersOf([
    { kind: 'ollama', base: 'http://localhost:11434/v1', models: 3 },
    { kind: 'lm_studio', base: 'http://localhost:1234/v1', models: 1 },
  ]);
  assert.deepEqual(found, [
    { base: 'http://localhost:11434/v1', text: 'Use Ollama at http://localhost:11434/v1 (3 models)' },
    { base: 'http://localhost:1234/v1', text: 'Use LM Studio at http://localhost:1234/v1 (1 model)' },
  ]);
  const refused = [
    ['an unknown kind', { kind: 'vllm', base: 'http://localhost:8000/v1', models: 1 }],
    ['another host', { kind: 'ollama', base: 'http://example.com:11434/v1', models: 1 }],
    ['a script address', { kind: 'ollama', base: 'javascript:alert(1)', models: 1 }],
    ['no address', { kind: 'ollama', models: 1 }],
    ['a count that is not one', { kind: 'ollama', base: 'http://localhost:11434/v1', models: '3' }],
    ['a negative count', { kind: 'ollama', base: 'http://localhost:11434/v1', models: -1 }],
    ['not a server', null],
  ];
  for (const [why, server] of refused) assert.deepEqual(localServersOf([server]), [], why);
  for (const answer of [null, {}, 'servers']) assert.deepEqual(localServersOf(answer), []);
  // At most one server of each kind is ever probed: a longer answer is cut to that.
  const many = Array.from({ length: 50 }, () => ({ kind: 'ollama', base: 'http://localhost:11434/v1', models: 1 }));
  assert.equal(localServersOf(many).length, 2);
});


test('a folder question\'s chooser answers with the folder the native side admitted, and a choice refused answers nothing', async () => {
  // A button's answer carries its place among the options; a folder chosen or typed is no option and carries none.
  const restore = fakeDocument();
  const question = (purpose, local) => ({
    id: 'Q', turn: 1, status: 'running', ...(local ? { local } : {}),
    kind: { kind: 'ask', prompt: 'Allow ~/Projects?', options: [CHOOSE_FOLDER, 'Not now'], ...(purpose ? { purpose } : {}) },
  });
  const projected = (step) => ({
    work: { id: 'W', revision: '4', objective: 'Sort my projects', status: 'plan_ready', plan: null },
    executions: [{ id: 'E', status: 'running', attempts: [], artifacts: [], steps: [step] }],
    interrupted: [],
  });
  const at = { work: 'W', revision: '4', command: 'C' };
  const cases = [
    // The chooser starts at the folder the question names, and its admitted choice is the answer.
    { purpose: 'folder', local: { folder: '/home/p/Projects' }, choose: 0, picked: { kind: 'admitted', path: '/home/p/Work', name: 'Work' },
      started: ['/home/p/Projects'], answer: '/home/p/Work', said: '' },
    { purpose: 'folder', local: null, choose: 0, picked: null, started: [null], answer: null, said: 'Not taken: no folder was chosen' },
    { purpose: 'folder', local: null, choose: 0, picked: { kind: 'refused', not_a_folder: false }, started: [null], answer: null,
      said: 'Not taken: Work may not use that folder' },
    { purpose: 'folder', local: null, choose: 0, picked: 'fails', started: [null], answer: null,
      said: 'Not taken: no folder was chosen' },
    // "Not now" is an answer of its own; the same words on a question of no folder are only words.
    { purpose: 'folder', local: null, choose: 1, picked: null, started: [], answer: 'Not now', place: 1, said: '' },
    { purpose: null, local: null, choose: 0, picked: null, started: [], answer: CHOOSE_FOLDER, place: 0, said: '' },
    // A folder typed as the answer goes through the same admission as one chosen.
    { purpose: 'folder', local: null, typed: '~/Work', picked: { kind: 'admitted', path: '/home/p/Work', name: 'Work' },
      started: [], admitted: ['~/Work'], answer: '/home/p/Work', said: '' },
  ];
  for (const c of cases) {
    const sent = [];
    const started = [];
    const admitted = [];
    const container = new FakeNode('section');
    const open = mountOpenWork(container, {
      act: async (make) => { sent.push([make(at).command.intent.answer, make(at).command.intent.choice]); return ''; },
      openPage: () => {},
      resolve: () => null,
      pickFolder: (start) => {
        started.push(start);
        return c.picked === 'fails' ? Promise.reject(new Error('the dialog failed')) : Promise.resolve(c.picked);
      },
      admitFolder: (path) => { admitted.push(path); return Promise.resolve(c.picked); },
    });
    open.render(workView(projected(question(c.purpose, c.local))), null);
    if (c.typed) {
      const field = container.all('data-nomvel-work-answer')[0];
      field.value = c.typed;
      field.fire('keydown', { key: 'Enter' });
    } else {
      container.all('data-nomvel-work-choice')[c.choose].fire('click');
    }
    await settled();
    await settled();
    const turn = container.all('data-nomvel-work-turn')[0];
    assert.deepEqual(started, c.started, JSON.stringify(c));
    assert.deepEqual(admitted, c.admitted ?? [], JSON.stringify(c));
    assert.deepEqual(sent, c.answer === null ? [] : [[c.answer, c.place]], JSON.stringify(c));
    assert.equal(turn.children[0].tag === 'p' && turn.children[0].textContent.startsWith('Not taken') ? turn.children[0].textContent : '', c.said);
  }
  restore();
});

test('a next request the finished run offered fills the objective for the person to send', async () => {
  const restore = fakeDocument();
  const proposed = [];
  const sent = [];
  const container = new FakeNode('section');
  const open = mountOpenWork(container, {
    act: async (make) => { sent.push(make); return ''; }, openPage: () => {}, resolve: () => null, propose: (text) => proposed.push(text),
  });
  const finished = {
    work: { id: 'W', revision: '5', objective: 'Find a flight', status: 'plan_ready', plan: null },
    executions: [{ id: 'E', status: 'completed', attempts: [], artifacts: [],
      steps: [{ id: 'F', turn: 2, status: 'succeeded', kind: { kind: 'finish', followups: ['Find cheaper flights', 'Book it'] } }] }],
    interrupted: [],
  };
  open.render(workView(finished), null);
  const offered = container.all('data-nomvel-work-followup');
  assert.deepEqual(offered.map((made) => made.textContent), ['Find cheaper flights', 'Book it']);
  offered[1].fire('click');
  assert.deepEqual(proposed, ['Book it']);
  assert.deepEqual(sent, [], 'nothing is sent for the person');
  // A Work that could not be read offers nothing.
  open.render(null, null, 'not found');
  assert.deepEqual(container.all('data-nomvel-work-followup'), []);
  restore();
});

// A next request goes to the Work it came from: its objective becomes that request at the revision shown, and the run
// begins there; an objective the person clears and types anew makes a Work of its own.
test('a next request taken from a finished Work is sent as that Work\'s next request, and a new objective makes a Work', async () => {
  for (const retyped of [false, true]) {
    const restore = fakeDocument();
    const finished = (id = 'W') => {
      const made = workOf('Find a flight', {
        status: 'completed', steps: [{ id: 'F', turn: 2, status: 'succeeded', kind: { kind: 'finish', followups: ['Book it'] } }],
      });
      made.work.id = id;
      return made;
    };
    const authored = [];
    const operations = [];
    const { shell, sent, flush } = await openedOn(finished, {
      work_call: ({ call }) => {
        if (call.kind === 'author') {
          authored.push(call.command.intent);
          return { reply: { kind: 'authoring_applied', receipt: { work: call.command.intent.work ?? 'N', applied_revision: '5' } } };
        }
        return call.request.query.kind === 'list' ? { reply: { kind: 'page', works: [] } }
          : { reply: { kind: 'projection', projection: finished(call.request.query.work) } };
      },
      setting_get: () => null,
      work_operation: ({ input }) => {
        operations.push(input.command);
        return { state: { kind: 'refused', error: 'unavailable' } };
      },
    });
    shell.all('data-nomvel-work-followup')[0].fire('click');
    const objective = shell.all('data-nomvel-work-objective')[0];
    assert.equal(objective.value, 'Book it');
    if (retyped) {
      objective.value = '';
      objective.fire('input');
      objective.value = 'Find a hotel';
    }
    shell.all('data-nomvel-work-start')[0].click();
    await flush();
    if (retyped) {
      assert.deepEqual(authored, [{ kind: 'create', objective: 'Find a hotel' }]);
      assert.equal(operations[0].work, 'N');
    } else {
      assert.deepEqual(authored, [{ kind: 'edit', work: 'W', expected_revision: '4', edit: { kind: 'set_objective', objective: 'Book it' } }]);
      assert.equal(operations[0].work, 'W');
    }
    assert.equal(operations[0].expected_revision, '5');
    assert.ok(sent.some(([name]) => name === 'work_operation'));
    await flush();
    // The list read as the Work was made is read again once its run ended: it would still show the Work as made.
    const lists = sent.flatMap(([name, args], at) => (name === 'work_call' && args.call.request?.query?.kind === 'list' ? [at] : []));
    assert.ok(lists.at(-1) > sent.findIndex(([name]) => name === 'work_operation'), 'the Works are read after the run');
    restore();
  }
});

// The native side of one run for the whole pane: its Work's record, which a step of the run moves on by `moves`
// revisions whenever a cancel arrives at the revision the pane had read (the run went on meanwhile), and the run's
// operation, which ends refused, as the lead's does, once its execution was stopped.
function oneRun({ moves = 1, endsFirst = false } = {}) {
  const record = { revision: 1, status: 'running', steps: [{ id: 'R', turn: 1, kind: { kind: 'read', url: 'http://127.0.0.1:4000/hours' }, status: 'succeeded' }] };
  const cancels = [];
  const projection = () => ({
    work: { id: 'W', revision: String(record.revision), objective: 'Find the hours', status: 'plan_ready', plan: null },
    executions: [{ id: 'E', status: record.status, attempts: [], artifacts: [], steps: record.steps }],
    interrupted: [],
  });
  let left = moves;
  const answers = {
    work_models: () => ({ effective: { lead: 'L' }, entries: [{ id: 'L', display_name: 'Local', model: { provider: 'compatible', wire: 'chat', model: 'm' } }] }),
    work_models_ready: () => ({ ready: true }),
    setting_get: () => null,
    work_activity: () => ({ work: 'W', signals: [], pages: [] }),
    work_operation: () => ({ state: { kind: 'pending' } }),
    work_operation_status: () => ({
      state: { running: { kind: 'pending' }, cancelled: { kind: 'refused', error: 'not_found' } }[record.status] ?? { kind: 'settled', response: {} },
    }),
    work_call: ({ call }) => {
      if (call.kind === 'author') return { reply: { kind: 'authoring_applied', receipt: { work: 'W', applied_revision: '1' } } };
      if (call.kind === 'query') {
        return call.request.query.kind === 'list'
          ? { reply: { kind: 'page', works: [{ id: 'W', objective: 'Find the hours', status: 'plan_ready' }] } }
          : { reply: { kind: 'projection', projection: projection() } };
      }
      cancels.push(call.command.expected_revision);
      if (endsFirst) record.status = 'completed';
      if (call.command.expected_revision !== String(record.revision) || record.status !== 'running') {
        return { reply: { kind: 'error', error: 'conflict' } };
      }
      if (left > 0) {
        left -= 1;
        record.revision += 1;
        return { reply: { kind: 'error', error: 'conflict' } };
      }
      record.status = 'cancelled';
      record.revision += 1;
      return { reply: { kind: 'execution_applied', projection: projection(), receipt: {} } };
    },
  };
  const invoke = async (name, args) => {
    if (!answers[name]) throw new Error(`${name} is not this fixture's`);
    return answers[name](args);
  };
  return { invoke, cancels };
}

test('Stop stops the run the person sees even when a step moved its Work on meanwhile, and the stop stays shown', async () => {
  const cases = [
    { name: 'at once', moves: 0, cancels: ['1'], said: 'work: stopped', open: '; open: cancelled; done: read http://127.0.0.1:4000/hours (succeeded); next: Continue' },
    { name: 'after a step', moves: 1, cancels: ['1', '2'], said: 'work: stopped', open: '; open: cancelled; done: read http://127.0.0.1:4000/hours (succeeded); next: Continue' },
    { name: 'a run that keeps moving', moves: 9, cancels: ['1', '2', '3'], said: 'work: not stopped', open: '; open: running' },
    // A run that finished before the stop reached it is not stopped, and the pane goes on to say how it ended.
    { name: 'a run that ended meanwhile', endsFirst: true, cancels: ['1'], said: 'work: done', open: '; open: completed' },
  ];
  for (const c of cases) {
    const restore = fakeDocument();
    const { invoke, cancels } = oneRun(c);
    const waits = [];
    const shell = new FakeNode('div');
    const work = mountWork(shell, { invoke, profile: () => 'P', retitle: () => {}, wait: () => new Promise((done) => waits.push(done)) });
    const flush = async () => { for (let i = 0; i < 20; i += 1) await settled(); };
    const tick = async () => { for (const done of waits.splice(0)) done(); await flush(); };
    shell.all('data-nomvel-work-open')[0].click();
    shell.all('data-nomvel-work-objective')[0].value = 'Find the hours';
    shell.all('data-nomvel-work-start')[0].click();
    await flush();
    await tick();
    assert.ok(work.title().endsWith('; open: running'), `${c.name}: ${work.title()}`);
    shell.all('data-nomvel-work-stop')[0].click();
    await flush();
    // The run's operation goes on being asked after only while the run is not stopped; its refused end never shows.
    for (let round = 0; round < 3; round += 1) await tick();
    assert.deepEqual(cancels, c.cancels, c.name);
    assert.ok(work.title().startsWith(c.said), `${c.name}: ${work.title()}`);
    assert.ok(work.title().endsWith(c.open), `${c.name}: ${work.title()}`);
    restore();
  }
});

// The pane opened on the Work "W" of profile "P": the native side answers the pane's own reads with nothing to show,
// the Work's reads with `projection()`, and each command of `more` with its function. `sent` lists every call.
async function openedOn(projection, more = {}, options = {}) {
  const sent = [];
  const answers = {
    work_models: () => ({ effective: {}, entries: [] }), work_models_ready: () => ({ ready: false }),
    work_connections: () => ({ clis: [], servers: [] }), work_skills: () => ({ skills: [] }),
    work_call: ({ call }) => (call.request.query.kind === 'list' ? { reply: { kind: 'page', works: [] } }
      : { reply: { kind: 'projection', projection: projection() } }),
    ...more,
  };
  const invoke = async (name, args) => {
    sent.push([name, args]);
    if (!answers[name]) throw new Error(`${name} is not this fixture's`);
    return answers[name](args);
  };
  const shell = new FakeNode('div');
  const work = mountWork(shell, { invoke, profile: () => 'P', retitle: () => {}, wait: () => new Promise(() => {}), ...options });
  const flush = async () => { for (let i = 0; i < 20; i += 1) await settled(); };
  shell.all('data-nomvel-work-open')[0].click();
  work.openWork('W');
  await flush();
  return { shell, work, sent, flush };
}
const workOf = (objective, execution) => ({
  work: { id: 'W', revision: '4', objective, status: 'plan_ready', plan: null },
  executions: [{ id: 'E', attempts: [], artifacts: [], steps: [], ...execution }], interrupted: [],
});

// A running Work whose one live attempt waits for the person on a page handed to them, as the native side lists it:
// waiting until it is shown in a region, then with the person.
function handedRun({ checked = 'waiting' } = {}) {
  const id = { attempt: 'A', step: 'S', generation: 2 };
  let phase = 'waiting_for_human';
  const pages = () => [{ id, phase, reason: 'challenge', remaining_millis: 90_000, document_revision: '3', can_continue: phase === 'presented',
    can_extend: true, work_memory: true }];
  const listing = (accepted) => ({ version: 1, profile: 'P', work: 'W', accepted, pages: pages(), error: null });
  const more = {
    work_activity: () => ({ work: 'W', signals: [{ work: 'W', execution: 'E', activity: 'waiting_for_human' }], pages: [] }),
    work_human_pages: () => listing(false),
    work_human_present: () => {
      phase = 'presented';
      return listing(true);
    },
    work_human_check: ({ work, page }) => ({ version: 1, profile: 'P', work, page, outcome: checked }),
  };
  return { projection: () => workOf('Get past the check', { status: 'running' }), more, id };
}

test('a page handed to the person is shown in the hole beside the pane, then checked, each through its own command', async () => {
  const cases = [
    { name: 'the check is still there', checked: 'waiting', line: 'Checked: the page still shows what it was handed to you for' },
    { name: 'the check is gone', checked: 'clear', line: 'Checked: the page no longer shows it; say Done when you are' },
  ];
  for (const c of cases) {
    const restore = fakeDocument();
    const { projection, more, id } = handedRun(c);
    const { shell, sent, flush } = await openedOn(projection, more, { pageRegion: () => ({ x: 480, y: 96, width: 784, height: 608 }) });
    assert.deepEqual(shell.all('data-nomvel-work-human-check'), [], `${c.name}: a page not yet shown has nothing to check`);
    shell.all('data-nomvel-work-human-present')[0].click();
    await flush();
    const presented = sent.filter(([name]) => name === 'work_human_present');
    assert.deepEqual(presented, [['work_human_present', { expectedProfile: 'P', work: 'W', page: id, region: { x: 480, y: 96, width: 784, height: 608 } }]]);
    // Shown, the page offers a check and Done in place of Show page.
    assert.deepEqual(shell.all('data-nomvel-work-human-present'), [], c.name);
    assert.equal(shell.all('data-nomvel-work-human-done').length, 1, c.name);
    shell.all('data-nomvel-work-human-check')[0].click();
    await flush();
    assert.deepEqual(sent.filter(([name]) => name === 'work_human_check'), [['work_human_check', { expectedProfile: 'P', work: 'W', page: id }]]);
    assert.equal(shell.all('data-nomvel-work-waiting')[0].children[0].textContent, c.line, c.name);
    restore();
  }
});

test('a window too small to show a handed page sends nothing and says why', async () => {
  const restore = fakeDocument();
  const { projection, more } = handedRun();
  const { shell, sent, flush } = await openedOn(projection, more, { pageRegion: () => ({ x: 480, y: 96, width: 40, height: 608 }) });
  shell.all('data-nomvel-work-human-present')[0].click();
  await flush();
  assert.deepEqual(sent.filter(([name]) => name === 'work_human_present'), []);
  assert.equal(shell.all('data-nomvel-work-waiting')[0].children[0].textContent, 'Not taken: the window is too small to show the page');
  restore();
});

// A finished Work whose run wrote one draft, and the native side of its edit: a body is applied as the person's edit
// at the revision shown (a later revision after it), or refused with the code given.
function draftedWork({ refuse = null } = {}) {
  const record = { revision: 4, edits: [] };
  const projection = () => ({
    ...workOf('Ask for the keys', { status: 'completed', user_artifacts: record.edits,
      artifacts: [{ id: 'D', title: 'Keys', data: { kind: 'draft', destination: 'email', subject: 'Keys', body: 'Hello,' }, evidence: [] }] }),
    work: { id: 'W', revision: String(record.revision), objective: 'Ask for the keys', status: 'plan_ready', plan: null },
  });
  const more = {
    work_edit_draft: ({ expectedRevision, body }) => {
      if (refuse) return { version: 1, profile: 'P', reply: { kind: 'error', error: refuse } };
      assert.equal(expectedRevision, String(record.revision));
      record.revision += 1;
      record.edits = [{ artifact: 'D', revision: String(record.revision), decision: null,
        edited_data: { kind: 'draft', destination: 'email', subject: 'Keys', body }, evidence: [] }];
      return { version: 1, profile: 'P', reply: { kind: 'execution_applied', projection: projection(), receipt: {} } };
    },
  };
  return { projection, more };
}

test('the person rewrites a draft the run wrote: the editor outlives the pane\'s reads, and a refused save keeps it', async () => {
  const cases = [
    { name: 'saved', refuse: null, shown: ['Subject: Keys', 'Dear Sam, may I have the keys?', 'Edited by you'], editor: false, line: '' },
    { name: 'refused', refuse: 'invalid', shown: [], editor: true, line: 'Not saved: the request was malformed' },
  ];
  for (const c of cases) {
    const restore = fakeDocument();
    const { projection, more } = draftedWork(c);
    const { shell, work, sent, flush } = await openedOn(projection, more);
    shell.all('data-nomvel-work-draft-edit')[0].click();
    const body = shell.all('data-nomvel-work-draft-body')[0];
    assert.equal(body.value, 'Hello,', c.name);
    body.value = 'Dear Sam, may I have the keys?';
    body.fire('input');
    // The Work read again while the person types keeps their editor and what they typed.
    work.worksChanged();
    await flush();
    assert.equal(shell.all('data-nomvel-work-draft-body')[0], body, c.name);
    shell.all('data-nomvel-work-draft-save')[0].click();
    await flush();
    const [, args] = sent.find(([name]) => name === 'work_edit_draft');
    assert.deepEqual({ ...args, command: typeof args.command }, {
      expectedProfile: 'P', work: 'W', expectedRevision: '4', command: 'string', execution: 'E', artifact: 'D', body: 'Dear Sam, may I have the keys?',
    }, c.name);
    const editor = shell.all('data-nomvel-work-draft-body');
    assert.equal(editor.length === 1, c.editor, c.name);
    const object = shell.all('data-nomvel-work-results')[0].children[0];
    if (c.editor) {
      assert.equal(object.children[1].textContent, c.line, c.name);
      assert.equal(editor[0].value, 'Dear Sam, may I have the keys?', c.name);
    } else {
      assert.deepEqual(object.children.filter((child) => child.tag === 'p').map((child) => child.textContent), c.shown, c.name);
    }
    restore();
  }
});

test('a file the run wrote is shown in its folder on the person\'s click, and one that cannot be is named as not shown', async () => {
  const restore = fakeDocument();
  const revealed = [];
  const answers = new Map([['/home/p/project/PLAN.md', true], ['/home/p/elsewhere/NOTE.md', false]]);
  const container = new FakeNode('section');
  const open = mountOpenWork(container, {
    act: async () => '', openPage: () => {}, resolve: () => null,
    reveal: async (path) => { revealed.push(path); return answers.get(path); },
  });
  const steps = [...answers.keys()].map((path, n) => ({ id: `S${n}`, turn: 1, status: 'succeeded', kind: { kind: 'write_file', path, content: '', decision: true } }));
  const view = workView({
    work: { id: 'W', revision: '5', objective: 'Write the plan', status: 'plan_ready', plan: null },
    executions: [{ id: 'E', status: 'completed', attempts: [], artifacts: [], steps }], interrupted: [],
  });
  open.render(view, null);
  const rows = () => container.all('data-nomvel-work-written')[0].children;
  assert.deepEqual(rows().map((row) => row.textContent), ['Wrote /home/p/project/PLAN.md ', 'Wrote /home/p/elsewhere/NOTE.md ']);
  for (const show of container.all('data-nomvel-work-reveal')) show.click();
  await settled();
  assert.deepEqual(revealed, [...answers.keys()]);
  assert.deepEqual(rows().map((row) => row.children.filter((child) => child.tag === 'span').map((child) => child.textContent)),
    [[], [' Not shown: the file is gone or not in a folder Work may use']]);
  restore();
});

test('a plan with dated steps is saved as a calendar file through the save dialog, which alone says it was written', async () => {
  for (const [written, said] of [[true, ' Saved as a calendar file'], [false, ' Not saved']]) {
    const restore = fakeDocument();
    const projection = () => workOf('Plan Lisbon', { status: 'completed', artifacts: [{ id: 'P', title: 'Lisbon', evidence: [],
      data: { kind: 'plan', steps: [{ date: '2027-05-01', title: 'Arrive', kind: 'travel' }, { when: 'Later', title: 'Walk', kind: 'visit' }] } }] });
    const { shell, sent, flush } = await openedOn(projection, { work_save_calendar: () => written });
    shell.all('data-nomvel-work-calendar')[0].click();
    await flush();
    const [, args] = sent.find(([name]) => name === 'work_save_calendar');
    assert.deepEqual(Object.keys(args), ['name', 'text']);
    assert.equal(args.name, 'Lisbon.ics');
    assert.match(args.text, /^BEGIN:VCALENDAR\r\n[^]*DTSTART;VALUE=DATE:20270501\r\n[^]*END:VCALENDAR\r\n$/);
    const object = shell.all('data-nomvel-work-results')[0].children[0];
    assert.equal(object.children.at(-1).textContent, said);
    restore();
  }
});

test('a folder question opens the chooser at the folder it names, and the plain folder picker when it names none', async () => {
  for (const [local, want] of [
    [{ folder: '/home/p/Projects' }, ['work_choose_folder', { expectedProfile: 'P', start: '/home/p/Projects' }]],
    [null, ['work_pick_folder', { expectedProfile: 'P' }]],
  ]) {
    const restore = fakeDocument();
    const step = { id: 'Q', turn: 1, status: 'running', ...(local ? { local } : {}),
      kind: { kind: 'ask', prompt: 'Which folder?', options: [CHOOSE_FOLDER, 'Not now'], purpose: 'folder' } };
    const { shell, sent, flush } = await openedOn(() => workOf('Sort my projects', { status: 'running', steps: [step] }), {
      work_activity: () => ({ work: 'W', signals: [], pages: [] }), work_choose_folder: () => null, work_pick_folder: () => null,
    });
    shell.all('data-nomvel-work-choice')[0].click();
    await flush();
    assert.deepEqual(sent.filter(([name]) => name.endsWith('_folder')), [want]);
    restore();
  }
});

test('the pane put away with no run followed lowers the chrome\'s memory target, and opened again restores it first', async () => {
  const restore = fakeDocument();
  const { shell, sent, flush } = await openedOn(() => workOf('Done already', { status: 'completed' }), { work_release_memory: () => true });
  const released = () => sent.filter(([name]) => name === 'work_release_memory').map(([, args]) => args);
  const close = shell.all('data-nomvel-work-close')[0];
  close.click();
  shell.all('data-nomvel-work-open')[0].click();
  await flush();
  close.click();
  close.click();
  assert.deepEqual(released(), [{ idle: true }, { idle: false }, { idle: true }]);
  // A live run the pane follows keeps the chrome at its normal target.
  const { projection, more } = handedRun();
  const live = await openedOn(projection, { ...more, work_release_memory: () => true });
  live.shell.all('data-nomvel-work-close')[0].click();
  assert.deepEqual(live.sent.filter(([name]) => name === 'work_release_memory'), []);
  restore();
});
