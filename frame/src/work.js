// The Work pane: the person states an objective, which makes a Work of it, and starts a run of the lead on that Work,
// with the lead model the models view made effective and within fixed limits; the run's operation is then asked after until it settles, and its
// state, or why the native side refused it, is the pane's status line. The Decisions choice and its key sit in the
// models view: which decision service Work may use for the questions a run asks.
// Nothing the person types here is kept in the page: the objective is sent once to make the Work, a key once and
// cleared.
import { button, element, input } from './dom.js';
import { mountConnections } from './work_connections.js';
import { mountContext } from './work_context.js';
import { mountSkills } from './work_skills.js';
import {
  ANSWER_LIMIT, CHOOSE_FOLDER, activityOf, answerCall, appliedOf, approveCall, cancelCall, chosenFolderOf, citationAddress, evidenceCall,
  CALENDAR_TEXT_BYTES, DRAFT_BODY_LIMIT, calendarFile, draftEditCall, humanActionCall, humanCheckCall, humanCheckOf,
  humanPagesOf, humanPresentCall, humanRegionOf, openTitle, projectionCall,
  projectionOf, usageText, waitsForPerson, workView,
} from './work_run.js';

const CROCKFORD = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';

// A fresh identifier of the native side's form: 48 bits of milliseconds then 80 random bits, in Crockford's base 32.
export function newIdentifier(now = Date.now(), random = crypto.getRandomValues(new Uint8Array(10))) {
  let time = '';
  let left = Math.max(0, Math.floor(now));
  for (let i = 0; i < 10; i += 1) {
    time = CROCKFORD[left % 32] + time;
    left = Math.floor(left / 32);
  }
  let bits = 0n;
  for (const byte of random) bits = (bits << 8n) | BigInt(byte);
  let rest = '';
  for (let i = 0; i < 16; i += 1) {
    rest = CROCKFORD[Number(bits & 31n)] + rest;
    bits >>= 5n;
  }
  return time + rest;
}

// What one run may spend before the native side ends it; the person has no control over them here yet.
export const RUN_LIMITS = Object.freeze({
  model_tokens: 400_000, cost_micro_usd: 2_000_000, operations: 64, timeout_seconds: 900, max_workers: 4,
});
const RUN_GRANT = Object.freeze({ max_turns: 16, max_steps: 48, browse_hops: 8 });
export const OBJECTIVE_LIMIT = 4_000;

// The model entry that leads: the one the models view names as the lead's effective model, if it lists it.
export function leadEntry(view) {
  const lead = view?.effective?.lead;
  if (!lead || !Array.isArray(view?.entries)) return null;
  return view.entries.find((entry) => entry.id === lead && entry.model) ?? null;
}

// The model servers found running on this machine, as rows the models view offers as the compatible endpoint: a
// known kind, a loopback web address and its count of models. The probe answers at most one server of each kind.
const LOCAL_SERVER_NAMES = Object.freeze({ ollama: 'Ollama', lm_studio: 'LM Studio' });
export function localServersOf(answer) {
  if (!Array.isArray(answer)) return [];
  return answer.slice(0, Object.keys(LOCAL_SERVER_NAMES).length).flatMap((server) => {
    const name = LOCAL_SERVER_NAMES[server?.kind];
    let base;
    try {
      base = new URL(server?.base);
    } catch {
      return [];
    }
    const loopback = ['localhost', '127.0.0.1', '[::1]'].includes(base.hostname);
    if (!name || base.protocol !== 'http:' || !loopback || !Number.isSafeInteger(server.models) || server.models < 0) return [];
    const models = `${server.models} model${server.models === 1 ? '' : 's'}`;
    return [{ base: server.base, text: `Use ${name} at ${server.base} (${models})` }];
  });
}

// The engines a browser search may read the results of; an engine setting of another name searches with the default.
export const SEARCH_ENGINES = ['google', 'duckduckgo', 'bing', 'brave', 'custom'];
const DEFAULT_ENGINE = 'duckduckgo';
// The model search a run falls back on when the engine's page gives nothing, as the native side chooses it: for a
// native readiness the first of the light, lead and page models whose provider searches (a role without a model of
// its own runs on the page's, then the lead's); for the public search its one model. None otherwise.
export const PUBLIC_SEARCH_MODEL = 'gpt-6-luna';
export function searchFallbackOf(readiness, view) {
  if (readiness === 'open_ai') return { provider: 'open_ai', model: PUBLIC_SEARCH_MODEL };
  if (readiness !== 'native') return null;
  const chosen = view?.effective ?? {};
  const page = chosen.page ?? chosen.lead;
  const entries = Array.isArray(view?.entries) ? view.entries : [];
  for (const id of [chosen.light ?? page, chosen.lead, page]) {
    const entry = entries.find((candidate) => candidate.id === id && candidate.model);
    if (entry?.supports?.native_search === true && entry.model.model) return { provider: 'native', model: entry.model.model };
  }
  return null;
}

// The search a run's grant names: the person's engine's results page, read in the agent browser, with the model
// search Work's readiness said it would fall back on when the page gives nothing.
export function searchOf(readiness, engine, view) {
  const search = { provider: 'browser', model: SEARCH_ENGINES.includes(engine) ? engine : DEFAULT_ENGINE };
  const fallback = searchFallbackOf(readiness, view);
  return fallback ? { ...search, fallback } : search;
}

// The run operation of a new Work: the routine agent loop under one grant, reading anonymously, given the context the
// composer previewed when there is one. Without a lead model the grant names none and the native side answers why no
// run can start.
export function runOperation({ work, revision, command, lead, search = searchOf(null, null, null), context = null }) {
  const grant = { provider: search.provider, model: search.model, ...RUN_GRANT };
  if (search.fallback) grant.search_fallback = { provider: search.fallback.provider, model: search.fallback.model };
  if (lead?.model) grant.lead = { provider: lead.model.provider, wire: lead.model.wire, model: lead.model.model };
  const operation = {
    kind: 'run',
    command: {
      version: 1,
      work,
      expected_revision: revision,
      command,
      intent: { kind: 'begin_agent', grant, limits: { ...RUN_LIMITS } },
    },
    signed_in: { kind: 'declined' },
  };
  if (context) operation.context = context;
  return operation;
}

// The call that makes a new Work of the objective: the durable record the run then works on.
export function createCall(command, objective) {
  return { kind: 'author', command: { version: 1, command, intent: { kind: 'create', objective } } };
}

// The call that makes `objective` the next request of a Work the person saw at `revision`: the run then begun on it
// is a new request in the same Work, which keeps its earlier requests and their results.
export function nextRequestCall(command, work, revision, objective) {
  const edit = { kind: 'set_objective', objective };
  return { kind: 'author', command: { version: 1, command, intent: { kind: 'edit', work, expected_revision: revision, edit } } };
}

// The Work a create or next-request call made and the revision it is at, or the code of the refusal.
export function authoredWork(response) {
  const reply = response?.reply;
  const receipt = reply?.kind === 'authoring_applied' ? reply.receipt : null;
  if (receipt && typeof receipt.work === 'string' && typeof receipt.applied_revision === 'string') {
    return { work: receipt.work, revision: receipt.applied_revision };
  }
  return { error: reply?.kind === 'error' ? String(reply.error ?? 'invalid') : 'invalid' };
}

// The profile's Works: the pane shows the first page of them, as long as the store's longest page.
export const WORKS_SHOWN = 32;
export function listCall() {
  return { kind: 'query', request: { version: 1, query: { kind: 'list', limit: WORKS_SHOWN } } };
}
// The Works a list call answered, each with its objective and status, or null when it answered something else.
export function worksOf(response) {
  const reply = response?.reply;
  if (reply?.kind !== 'page' || !Array.isArray(reply.works)) return null;
  return reply.works.slice(0, WORKS_SHOWN)
    .filter((work) => typeof work?.id === 'string' && typeof work.objective === 'string')
    .map((work) => ({ id: work.id, objective: work.objective, status: String(work.status ?? '') }));
}

// The objective as it is sent: trimmed, within its bound, or null when there is nothing to do.
export function objectiveOf(text) {
  const trimmed = String(text ?? '').trim();
  if (!trimmed || trimmed.length > OBJECTIVE_LIMIT) return null;
  return trimmed;
}

export const REFUSAL_WORDS = Object.freeze({
  invalid: 'the request was malformed',
  capacity: 'too many operations are running',
  conflict: 'another operation has this identity',
  not_found: 'the Work was not found',
  profile_unavailable: 'this profile is not the one in front',
  unavailable: 'no run can start in this profile now',
  shutdown: 'the program is closing',
  outcome_unknown: 'the outcome is unknown',
  review_required: 'it needs the person\'s review first',
});

// A refusal the native side named: `how` says at which step (the Work not made, the run refused, or failed).
const REFUSAL_HEADS = { 'not made': 'The Work was not made', refused: 'Refused', failed: 'Failed' };
function refusedView(how, error) {
  const code = String(error ?? 'invalid');
  const words = REFUSAL_WORDS[code] ?? code.replaceAll('_', ' ');
  return { phase: `${how} ${code}`, text: `${REFUSAL_HEADS[how]}: ${words}`, settled: true };
}

// The run's operation as a state the pane shows: `phase` is what the title names, `text` what the person reads, and
// `settled` whether asking again would tell more.
export function operationView(response) {
  const state = response?.state;
  switch (state?.kind) {
    case 'pending':
      return { phase: 'running', text: 'Running…', settled: false };
    case 'refused':
      return refusedView('refused', state.error);
    case 'settled': {
      const reply = state.response?.reply ?? state.response;
      if (reply?.kind === 'error') return refusedView('failed', reply.error);
      return { phase: 'done', text: 'Done', settled: true };
    }
    case 'planned':
      return { phase: 'planned', text: 'Planned', settled: true };
    case 'unknown':
      return { phase: 'unknown', text: 'The run is no longer known: read the Work again', settled: true };
    default:
      return { phase: 'failed', text: 'Failed: the answer was not understood', settled: true };
  }
}

// Asks after one operation until it settles, waiting `interval` between asks and at most `limit` asks: a run the
// native side never settles leaves the pane saying so, not asking forever. `stopped()` ends the asking early.
export async function followOperation({ ask, wait, show, stopped, interval = 500, limit = 3_600 }) {
  for (let asked = 0; asked < limit; asked += 1) {
    if (stopped()) return null;
    let response;
    try {
      response = await ask();
    } catch (error) {
      const view = failedView(error);
      show(view);
      return view;
    }
    const view = operationView(response);
    show(view);
    if (view.settled) return view;
    await wait(interval);
  }
  const view = { phase: 'failed', text: 'Failed: the run did not settle', settled: true };
  show(view);
  return view;
}

// Without a lead model no run can start: a run refused as unavailable while none is chosen says where to choose one.
// `noLead`: the models were read and name no lead.
export function withLeadHint(view, noLead) {
  if (!noLead || view?.phase !== 'refused unavailable') return view;
  return { ...view, text: 'Refused: no lead model is chosen; choose one under Models' };
}

// A call that failed is named with what the native side said of it.
function failedView(error) {
  const words = failureWords(error);
  return { phase: `failed: ${words}`, text: `Failed: ${words}`, settled: true };
}

function failureWords(error) {
  if (typeof error === 'string' && error) return error;
  if (error && typeof error.message === 'string') return error.message;
  if (error && typeof error.error === 'string') return error.error.replaceAll('_', ' ');
  return 'the program did not answer';
}

// The Decisions choice and its key, mounted into the models view. Each answer is the whole preference, shown as is.
export const DECISION_CHOICES = ['recommended', 'standard', 'off'];
export function decisionText(preference) {
  if (!preference) return 'Decisions: not asked yet';
  const key = preference.typesafe_key_present ? 'key set' : 'no key';
  const error = preference.error ? `, refused ${String(preference.error).replaceAll('_', ' ')}` : '';
  return `Decisions: ${preference.effective} (${key}${error})`;
}

export function mountDecisions(container, { invoke, profile }) {
  const line = element('p', '', decisionText(null));
  line.setAttribute('data-nomvel-decisions', '');
  const choice = document.createElement('select');
  choice.setAttribute('data-nomvel-decisions-choice', '');
  choice.setAttribute('aria-label', 'Decisions');
  for (const value of DECISION_CHOICES) {
    const option = element('option', '', value[0].toUpperCase() + value.slice(1));
    option.value = value;
    choice.append(option);
  }
  const key = input('password', 'Decision key', 'data-nomvel-decisions-key');
  key.autocomplete = 'off';
  const clear = button('Clear', 'Clear the decision key', 'data-nomvel-decisions-clear');
  container.append(line, choice, key, clear);

  const take = (preference) => {
    if (!preference || typeof preference.effective !== 'string') return;
    line.textContent = decisionText(preference);
    choice.value = preference.choice;
  };
  const change = (name, args = {}) => {
    const from = profile();
    if (!from) return Promise.resolve();
    return invoke(name, { expectedProfile: from, ...args }).then(
      (answer) => (profile() === from ? take(answer) : undefined),
      (error) => {
        console.error('[nomvel]', name, error);
        line.textContent = `Decisions: ${failureWords(error)}`;
      },
    );
  };
  choice.addEventListener('change', () => change('work_set_decision_preference', { choice: choice.value }));
  key.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || !key.value) return;
    const secret = key.value;
    key.value = '';
    change('work_set_decision_key', { secret });
  });
  clear.addEventListener('click', () => change('work_clear_decision_key'));
  return {
    read: () => change('work_decision_preference'),
  };
}

// The open Work's part of the pane: its state and what its run is doing, the plan, the parts, the pages being read,
// the run's usage, the lead's question or a held step waiting on the person, what was done, and the results with
// their citations, and the pages handed to the person. `act(call)` sends one of the person's commands and answers the
// applied projection or a refusal; `handOver(action, page)` answers a waiting page (or shows it) and resolves to the
// refusal's words; `checkPage(page)` resolves to what a fresh check of a shown page found;
// `pickFolder(start)` opens the desktop's folder chooser and `admitFolder(path)` screens a typed one; each answers
// the folder the native side admitted. `propose(text)` takes a next request the finished run offered.
// `editDraft(object, body)` saves the person's body of a draft and resolves to the refusal's words, or none;
// `reveal(path)` shows a file the run wrote in the desktop's file manager and resolves to whether it was shown;
// `saveCalendar(object)` saves a plan's dated steps as a calendar file and resolves to whether it was written.
export function mountOpenWork(container, {
  act, openPage, resolve, handOver = async () => '', checkPage = async () => '', pickFolder = async () => null,
  admitFolder = async () => null, propose = () => {}, editDraft = async () => 'drafts cannot be edited here',
  reveal = async () => false, saveCalendar = async () => false,
}) {
  // Each part of the open Work, marked for the tests and named for assistive tools where it is a list.
  const part = (tag, mark, label) => {
    const made = element(tag, tag === 'div' ? `work-${mark}` : '', tag === 'p' ? '' : undefined);
    made.setAttribute(`data-nomvel-work-${mark}`, '');
    if (label) made.setAttribute('aria-label', label);
    return made;
  };
  const state = part('p', 'run');
  const doing = part('p', 'doing');
  const usage = part('p', 'usage');
  const turn = part('div', 'turn');
  const nodes = part('ul', 'plan', 'Plan');
  const parts = part('ul', 'parts', 'Parts');
  const pages = part('ul', 'pages', 'Pages being read');
  const waiting = part('ul', 'waiting', 'Pages waiting for you');
  const done = part('ul', 'done', 'Done so far');
  const written = part('ul', 'written', 'Files Work wrote');
  const results = part('div', 'results');
  const next = part('ul', 'followups', 'Next requests');
  container.append(state, doing, usage, turn, nodes, parts, pages, waiting, done, written, results, next);

  const rows = (target, texts) => target.replaceChildren(...texts.map((line) => element('li', '', line)));
  const link = (address, label) => {
    const anchor = element('a', '', label);
    anchor.href = address;
    anchor.setAttribute('data-nomvel-work-citation', '');
    // The chrome's own page never follows a page's address itself, by the main button or the middle one: the page
    // opens in a tab of the window.
    const take = (event) => {
      if (event.button > 1) return;
      event.preventDefault();
      openPage(address);
    };
    anchor.addEventListener('click', take);
    anchor.addEventListener('auxclick', take);
    return anchor;
  };

  // The person's turn: one answer at a time, so a second click cannot answer twice; a refusal stays shown above the
  // question until the next answer.
  let fault = '';
  let sending = false;
  let last = null;
  const answered = (words) => {
    sending = false;
    fault = words ? `Not taken: ${words}` : '';
    if (last) renderTurn(last);
  };
  const send = (made) => {
    if (sending) return;
    sending = true;
    fault = '';
    act(made).then(answered);
  };
  // A folder question's chooser: the folder the native side admitted is the answer, so the run gets the folder the
  // person picked; a cancelled or refused choice answers nothing and the question stays.
  const chooseFolder = (question, typed) => {
    if (sending) return;
    sending = true;
    fault = '';
    (typed === undefined ? pickFolder(question.folder ?? null) : admitFolder(typed)).catch(() => null).then((picked) => {
      const chosen = chosenFolderOf(picked);
      return chosen.path ? act((at) => answerCall(at, question, chosen.path)) : chosen.why;
    }).then(answered);
  };

  // The pages handed to the person: one answer at a time across them, its refusal (or what a check found) shown
  // until the next. Show page puts the page in front of the person in the page area beside the pane; Check asks
  // whether the page still shows what it was handed over for.
  let handing = false;
  let handFault = '';
  let lastHuman = null;
  const renderWaiting = (human) => {
    lastHuman = human;
    const shown = human?.pages ?? [];
    const rowsShown = shown.map((page) => {
      const memory = page.workMemory ? '; solved here, it usually carries to later pages' : '';
      const row = element('li', '', `A page ${page.reason} (${page.seconds} s left${memory}) `);
      const refusal = (action) => () => handOver(action, page).then((words) => (words ? `Not taken: ${words}` : ''));
      const answer = (action, label, mark, send = refusal(action)) => {
        const made = button(label, `${label}: the page that ${page.reason}`, mark);
        made.disabled = handing;
        made.addEventListener('click', () => {
          if (handing) return;
          handing = true;
          handFault = '';
          send().then((line) => {
            handing = false;
            handFault = line;
            renderWaiting(lastHuman);
          });
        });
        row.append(made);
      };
      if (page.canPresent) answer('present', 'Show page', 'data-nomvel-work-human-present');
      if (page.checkable && !page.canPresent) {
        answer('check', 'Check', 'data-nomvel-work-human-check', () => checkPage(page));
      }
      if (page.canContinue) answer('continue', 'Done', 'data-nomvel-work-human-done');
      if (page.canContinue && page.signIn) answer('continue_signed_in', 'Done, signed in');
      if (page.canExtend) answer('extend', 'More time');
      answer('release', 'Give back', 'data-nomvel-work-human-release');
      return row;
    });
    const fault = handFault || (human?.error ? `Waiting pages: ${human.error.replaceAll('_', ' ')}` : '');
    if (fault) rowsShown.unshift(element('li', '', fault));
    waiting.replaceChildren(...rowsShown);
  };

  // Rebuilt only when what waits on the person changed: a poll must not wipe an answer being typed.
  let shownTurn = '';
  function renderTurn(view) {
    last = view;
    const key = JSON.stringify([view.question, view.held, fault]);
    if (key === shownTurn) return;
    shownTurn = key;
    const shown = [];
    if (view.question) {
      const { question } = view;
      const prompt = element('p', '', `Asked: ${question.prompt}`);
      prompt.setAttribute('data-nomvel-work-question', '');
      shown.push(prompt);
      for (const [place, option] of question.options.entries()) {
        const choice = button(option, `Answer ${option}`, 'data-nomvel-work-choice');
        const picks = option === CHOOSE_FOLDER && 'folder' in question;
        choice.addEventListener('click', () => (picks ? chooseFolder(question) : send((at) => answerCall(at, question, option, place))));
        shown.push(choice);
      }
      const typed = input('text', 'Your answer', 'data-nomvel-work-answer');
      typed.maxLength = ANSWER_LIMIT;
      typed.addEventListener('keydown', (event) => {
        const answer = typed.value.trim();
        if (event.key !== 'Enter' || !answer) return;
        typed.value = '';
        if ('folder' in question) chooseFolder(question, answer);
        else send((at) => answerCall(at, question, answer));
      });
      shown.push(typed);
    }
    for (const held of view.held) {
      const line = element('p', '', `Waiting for you: ${held.text}`);
      line.setAttribute('data-nomvel-work-held', '');
      const allow = button('Allow', `Allow: ${held.text}`, 'data-nomvel-work-allow');
      allow.addEventListener('click', () => send((at) => approveCall(at, held, true)));
      const deny = button('Deny', `Deny: ${held.text}`, 'data-nomvel-work-deny');
      deny.addEventListener('click', () => send((at) => approveCall(at, held, false)));
      shown.push(line);
      if (held.preview) {
        const preview = element('pre', '', held.preview);
        preview.setAttribute('data-nomvel-work-held-preview', '');
        shown.push(preview);
      }
      shown.push(allow, deny);
      if (held.runOption) {
        const always = button('Allow for this run', `Allow for this run: ${held.text}`, 'data-nomvel-work-allow-run');
        always.addEventListener('click', () => send((at) => approveCall(at, held, true, true)));
        shown.push(always);
      }
    }
    if (fault) shown.unshift(element('p', '', fault));
    turn.replaceChildren(...shown);
  }

  function renderTable(table) {
    const made = element('table');
    const head = element('tr');
    for (const column of table.columns) head.append(element('th', '', column));
    made.append(head);
    for (const cells of table.rows) {
      const row = element('tr');
      for (const cell of cells) row.append(element('td', '', cell));
      made.append(row);
    }
    made.setAttribute('data-nomvel-work-records', '');
    return made;
  }

  // The files the run wrote, each shown selected in the desktop's file manager on the person's click; one that lies
  // outside every folder Work may use is not shown, and the row says so until the next click.
  let shownWritten = '';
  let notShown = '';
  const renderWritten = (paths) => {
    const key = JSON.stringify([paths, notShown]);
    if (key === shownWritten) return;
    shownWritten = key;
    written.replaceChildren(...paths.map((path) => {
      const row = element('li', '', `Wrote ${path} `);
      const show = button('Show in folder', `Show ${path} in its folder`, 'data-nomvel-work-reveal');
      show.addEventListener('click', () => {
        notShown = '';
        reveal(path).then((shownThere) => {
          notShown = shownThere === true ? '' : path;
          renderWritten(paths);
        });
      });
      row.append(show);
      if (notShown === path) row.append(element('span', '', ' Not shown: the file is gone or not in a folder Work may use'));
      return row;
    }));
  };

  // A plan with dated steps is saved as a calendar file where the person chooses; what came of it stays beside it.
  let calendarSaid = null;
  const calendarButton = (object) => {
    const label = `Save the days of ${object.headline || 'the plan'} as a calendar file`;
    const save = button('Save to calendar', label, 'data-nomvel-work-calendar');
    save.addEventListener('click', () => {
      calendarSaid = null;
      saveCalendar(object).then((saved) => {
        calendarSaid = { id: object.id, text: saved === true ? 'Saved as a calendar file' : 'Not saved' };
        renderResults(lastResults, true);
      });
    });
    const made = [save];
    if (calendarSaid?.id === object.id) made.push(element('span', '', ` ${calendarSaid.text}`));
    return made;
  };

  // A draft being edited keeps its editor through the run's reads: the results are rebuilt only when what they show
  // changed. One save at a time; a refused one keeps the editor with why.
  let drafting = null;
  let shownResults = '';
  let lastResults = null;
  const draftEditor = (object) => {
    const body = element('textarea');
    body.setAttribute('data-nomvel-work-draft-body', '');
    body.setAttribute('aria-label', `The body of ${object.headline || 'the draft'}`);
    body.value = drafting.body;
    body.rows = 8;
    body.addEventListener('input', () => { drafting.body = body.value; });
    drafting.field = body;
    const save = button('Save draft', 'Save your body of the draft', 'data-nomvel-work-draft-save');
    const cancel = button('Cancel', 'Keep the draft as it was', 'data-nomvel-work-draft-cancel');
    save.disabled = drafting.saving;
    save.addEventListener('click', () => {
      if (!drafting || drafting.saving) return;
      const saving = drafting;
      saving.saving = true;
      saving.fault = '';
      renderResults(lastResults, true);
      editDraft(object, saving.body).then((words) => {
        saving.saving = false;
        if (drafting !== saving) return;
        if (words) saving.fault = `Not saved: ${words}`;
        else drafting = null;
        renderResults(lastResults, true);
      });
    });
    cancel.addEventListener('click', () => {
      drafting = null;
      renderResults(lastResults, true);
    });
    const made = [body, save, cancel];
    if (drafting.fault) made.unshift(element('p', '', drafting.fault));
    return made;
  };

  function renderResults(view, force = false) {
    lastResults = view;
    const addresses = view.objects.map((object) => object.citations.map((citation) => resolve(citation)));
    const key = JSON.stringify([view.objects, addresses, drafting?.id, calendarSaid]);
    if (!force && key === shownResults) return;
    shownResults = key;
    if (drafting && !view.objects.some((object) => object.id === drafting.id && object.draft)) drafting = null;
    results.replaceChildren(...view.objects.map((object) => {
      const shown = element('article', 'work-object');
      shown.dataset.nomvelWorkObject = object.kind;
      if (object.headline) shown.append(element('h3', '', object.headline));
      if (object.draft && drafting?.id === object.id) {
        shown.append(...draftEditor(object));
      } else {
        for (const line of object.lines) shown.append(element('p', '', line));
      }
      if (object.draft && drafting?.id !== object.id) {
        if (object.draft.edited) shown.append(element('p', '', 'Edited by you'));
        const edit = button('Edit draft', `Edit ${object.headline || 'the draft'}`, 'data-nomvel-work-draft-edit');
        edit.addEventListener('click', () => {
          drafting = { id: object.id, body: object.draft.body, saving: false, fault: '', focus: true };
          renderResults(lastResults, true);
        });
        shown.append(edit);
      }
      if (object.dated) shown.append(...calendarButton(object));
      if (object.generalKnowledge) shown.append(element('p', '', 'From the model\'s own knowledge, not a source'));
      if (object.table) shown.append(renderTable(object.table));
      if (object.citations.length) {
        const cited = element('ol');
        cited.setAttribute('aria-label', 'Sources');
        object.citations.forEach((citation, index) => {
          const address = resolve(citation);
          const row = element('li');
          row.append(address ? link(address, address) : document.createTextNode(`Source ${index + 1}`));
          cited.append(row);
        });
        shown.append(cited);
      }
      return shown;
    }));
    // The editor just opened takes the keyboard.
    if (drafting?.focus) {
      drafting.focus = false;
      drafting.field?.focus();
    }
  }

  return {
    // `unread` names why the Work shown could not be read, in place of its view.
    render(view, activity, unread = '', human = null) {
      container.hidden = !view && !unread;
      if (!view) {
        state.textContent = unread ? `The Work could not be read: ${unread}` : '';
        for (const part of [doing, usage, turn, nodes, parts, pages, waiting, done, written, results, next]) part.replaceChildren();
        shownTurn = '';
        shownWritten = '';
        notShown = '';
        shownResults = '';
        drafting = null;
        calendarSaid = null;
        last = null;
        return;
      }
      const named = view.title || view.objective;
      state.textContent = `${named}: ${view.statusText}`;
      const live = activity && !activity.error ? activity.doing.join(', ') : '';
      doing.textContent = view.live ? (live ? `Now: ${live}` : 'Now: working') : '';
      doing.hidden = !view.live;
      usage.textContent = view.usage ? `Used ${usageText(view.usage)}` : '';
      usage.hidden = !view.usage;
      renderTurn(view);
      rows(nodes, view.nodes.map((node) => `${node.objective} (${node.state.replaceAll('_', ' ')})`));
      rows(parts, view.parts.map((part) => {
        const found = part.summary ? `: ${part.summary}` : '';
        return `${part.title || part.goal} (${part.state})${found}`;
      }));
      const reading = activity && !activity.error && activity.pages.length ? activity.pages : view.pages;
      pages.replaceChildren(...reading.map((page) => {
        const row = element('li', '', page.live ? 'Reading ' : 'Read ');
        row.append(link(page.url, page.title || page.url));
        return row;
      }));
      renderWaiting(view.live ? human : null);
      rows(done, view.done);
      renderWritten(view.written);
      renderResults(view);
      next.replaceChildren(...view.followups.map((followup) => {
        const row = element('li');
        const take = button(followup, `Next: ${followup}`, 'data-nomvel-work-followup');
        take.addEventListener('click', () => propose(followup));
        row.append(take);
        return row;
      }));
    },
  };
}

// How long the pane follows an open run by itself: one read a second, for at most an hour. A run that goes on longer
// is read again when the Work changes or the person opens it again.
const FOLLOW_INTERVAL = 1_000;
const FOLLOW_LIMIT = 3_600;
// How many reads a Work started elsewhere is given for its run's execution to appear.
const STARTED_LIMIT = 30;
// What a command on the shown Work answers when the Work moved on since it was shown, and how often a stop is sent
// again at the newer revision.
const CHANGED = 'the Work changed meanwhile';
const STOP_TRIES = 3;

// The pane itself: its button in the chrome's column, the objective, Start and Stop, the lead it would run with, the
// run's status, the open Work and the profile's Works. `title()` is what the chrome's title adds while it is shown.
// `pageRegion()` is the page area's hole beside the pane, where a page handed to the person is shown; `shown()` is told
// as the pane opens, and `hide()` of the answer puts it away.
export function mountWork(shell, {
  invoke, profile, retitle, openPage = (url) => invoke('browser_open_url', { url, newTab: true }), pageRegion = () => null,
  space = () => '', shown = () => {},
  wait = (ms) => new Promise((done) => setTimeout(done, ms)), interval = FOLLOW_INTERVAL,
}) {
  const open = button('Work', 'Show Work', 'data-nomvel-work-open');
  const pane = element('section', 'work');
  pane.hidden = true;
  pane.setAttribute('data-nomvel-work', '');
  const status = element('p', '', 'Work: state an objective');
  status.setAttribute('data-nomvel-work-status', '');
  const objective = input('text', 'Objective', 'data-nomvel-work-objective');
  objective.maxLength = OBJECTIVE_LIMIT;
  const start = button('Start', 'Start a Work on the objective', 'data-nomvel-work-start');
  const stop = button('Stop', 'Stop the run', 'data-nomvel-work-stop');
  stop.hidden = true;
  const model = element('p', '', 'Lead: not asked yet');
  model.setAttribute('data-nomvel-work-model', '');
  const opened = element('section', 'work-opened');
  opened.setAttribute('data-nomvel-work-opened', '');
  opened.hidden = true;
  const list = element('ul');
  list.setAttribute('data-nomvel-work-list', '');
  list.setAttribute('aria-label', 'Works');
  const close = button('Close', 'Close Work', 'data-nomvel-work-close');
  // The servers and tools Work can reach, read each time the pane opens; folded away until the person opens them, so
  // that the pane's own rows keep their places.
  const connectionsPart = element('details', 'work-connections');
  connectionsPart.append(element('summary', '', 'Connections'));
  const connectionsBody = element('div');
  connectionsPart.append(connectionsBody);
  const skillsPart = element('details', 'work-skills');
  skillsPart.append(element('summary', '', 'Skills'));
  const skillsBody = element('div');
  skillsPart.append(skillsBody);
  // What the next Work is given besides its objective, folded away after the pane's own rows so that they keep their
  // places.
  const contextPart = element('details', 'work-context');
  contextPart.setAttribute('data-nomvel-work-context', '');
  contextPart.append(element('summary', '', 'Context'));
  const contextBody = element('div');
  contextPart.append(contextBody);
  pane.append(status, objective, start, stop, model, opened, list, connectionsPart, skillsPart, close, contextPart);
  shell.append(open, pane);
  const connections = mountConnections(connectionsBody, { invoke, profile });
  const skills = mountSkills(skillsBody, { invoke, profile, retitle: () => retitle() });
  const context = mountContext(contextBody, {
    call: (name, args) => invoke(name, { expectedProfile: profile(), ...args }), space, newId: () => newIdentifier(),
    changed: () => retitle(),
  });
  skillsPart.addEventListener('toggle', () => retitle());

  // `next`: the Work whose next request the objective holds, since the person took one of its next requests.
  const run = { profile: '', shown: false, phase: '', making: false, lead: null, models: null, ready: null, generation: 0, works: null, worksFault: '', pending: false, work: '', next: '' };
  // The Work shown below the controls: its projection, the view of it, the last activity poll, and the addresses
  // its citations resolved to (null for one that leads nowhere), kept while the same Work stays open.
  const shownWork = {
    work: '', generation: 0, following: false, projection: null, view: null, activity: null, human: null, unread: '',
    addresses: new Map(),
  };
  const show = (text, phase) => {
    status.textContent = text;
    run.phase = phase;
    retitle();
  };
  const call = (name, args) => invoke(name, { expectedProfile: profile(), ...args });
  const citationKey = (link) => `${link.extraction_id}/${link.source_id}`;
  const openWork = mountOpenWork(opened, {
    act: (make) => act(make),
    editDraft: (object, body) => editDraft(object, body),
    reveal: (path) => call('work_reveal_path', { path }).catch(() => false),
    // The file's name and text only: the save dialog is the person's, and it answers whether the file was written.
    saveCalendar: (object) => {
      const file = calendarFile(object);
      if (!file || new TextEncoder().encode(file.text).length > CALENDAR_TEXT_BYTES) return Promise.resolve(false);
      return invoke('work_save_calendar', file).catch(() => false);
    },
    openPage: (url) => openPage(url),
    resolve: (link) => shownWork.addresses.get(citationKey(link)) ?? null,
    handOver: (action, page) => handOver(action, page),
    checkPage: (page) => checkPage(page),
    // The chooser starts at the folder the question names; one that names none opens the plain folder picker.
    pickFolder: (start) => (start ? call('work_choose_folder', { start }) : call('work_pick_folder', {})),
    admitFolder: (path) => call('work_admit_folder', { path }),
    // A next request is the person's to send: it fills the objective, which Start or Enter then takes as the next
    // request of the Work it came from (also once edited).
    propose: (text) => {
      objective.value = text;
      run.next = shownWork.work;
      objective.focus();
    },
  });
  const stopShown = () => {
    stop.hidden = !(run.pending || run.making || shownWork.view?.live);
  };
  const render = () => {
    openWork.render(shownWork.view, shownWork.activity, shownWork.view ? '' : shownWork.unread, shownWork.human);
    stopShown();
    retitle();
  };

  // The lead the run would take and whether Work is ready, as the models view reads them.
  function readLead() {
    const from = profile();
    if (!from) return Promise.resolve();
    return Promise.all([call('work_models', {}), call('work_models_ready', {})]).then(
      ([view, ready]) => {
        if (profile() !== from) return;
        run.lead = leadEntry(view);
        run.models = view;
        run.ready = ready && typeof ready.ready === 'boolean' ? ready : null;
        const readiness = run.ready ? (run.ready.ready ? 'ready' : 'not ready') : 'asking';
        model.textContent = `Lead: ${run.lead ? run.lead.display_name : 'none chosen'} (${readiness})`;
      },
      (error) => {
        model.textContent = `Lead: ${failureWords(error)}`;
      },
    );
  }

  // The profile's Works as the store lists them; an answer for a profile no longer in front is dropped. A row
  // opens its Work below the controls.
  function readWorks() {
    const from = profile();
    if (!from || !run.shown) return Promise.resolve();
    return call('work_call', { call: listCall() }).then(
      (answer) => {
        if (profile() !== from) return;
        run.works = worksOf(answer);
        run.worksFault = run.works ? '' : (answer?.reply?.kind === 'error' ? String(answer.reply.error) : 'invalid');
        const rows = (run.works ?? []).map((work) => {
          const row = element('li', '', `${work.objective} (${work.status.replaceAll('_', ' ')})`);
          row.dataset.nomvelWorkId = work.id;
          row.tabIndex = 0;
          row.addEventListener('click', () => showWork(work.id));
          row.addEventListener('keydown', (event) => (event.key === 'Enter' ? showWork(work.id) : undefined));
          return row;
        });
        list.replaceChildren(...(run.works ? rows : [element('li', '', `Works could not be read: ${run.worksFault}`)]));
        retitle();
      },
      (error) => {
        if (profile() !== from) return;
        run.works = null;
        run.worksFault = failureWords(error);
        list.replaceChildren(element('li', '', `Works could not be read: ${run.worksFault}`));
        retitle();
      },
    );
  }

  // The citations of the shown objects: the native side's preview of each, else the run's own record of it.
  // Asked one at a time and once per Work shown; a citation that leads nowhere stays a plain "Source n".
  async function resolveCitations(generation) {
    const still = () => generation === shownWork.generation;
    const execution = shownWork.projection?.executions.at(-1) ?? null;
    let added = false;
    for (const object of shownWork.view?.objects ?? []) {
      for (const link of object.citations) {
        const key = citationKey(link);
        if (shownWork.addresses.has(key)) continue;
        const preview = await call('work_call', { call: evidenceCall(shownWork.work, link) }).catch(() => null);
        if (!still()) return;
        shownWork.addresses.set(key, citationAddress(execution, link, preview));
        added = true;
      }
    }
    if (added && still()) render();
  }

  function take(projection) {
    if (projection.work.id !== shownWork.work) return;
    shownWork.projection = projection;
    shownWork.unread = '';
    shownWork.view = workView(projection);
    if (!shownWork.view.live) {
      shownWork.activity = null;
      shownWork.human = null;
    }
    render();
    resolveCitations(shownWork.generation);
  }

  // Reads the shown Work once, and what its live attempts are doing while it runs. Null when the Work is no longer
  // the one shown or could not be read.
  async function readShown(generation, from) {
    const still = () => generation === shownWork.generation && profile() === from;
    let answer;
    try {
      answer = await call('work_call', { call: projectionCall(shownWork.work) });
    } catch (error) {
      answer = { failed: failureWords(error) };
    }
    if (!still()) return null;
    const projection = projectionOf(answer);
    if (!projection) {
      const why = answer?.failed ?? (answer?.reply?.kind === 'error' ? String(answer.reply.error).replaceAll('_', ' ') : 'the answer was not understood');
      shownWork.view = null;
      shownWork.unread = why;
      render();
      return null;
    }
    take(projection);
    if (shownWork.view.live && shownWork.view.execution) {
      const activity = await call('work_activity', { work: shownWork.work }).catch(() => null);
      if (!still()) return null;
      shownWork.activity = activityOf(activity, shownWork.view);
      // The waiting pages are asked for only while a live attempt says one waits for the person.
      shownWork.human = null;
      if (waitsForPerson(activity, shownWork.view)) {
        const listed = await call('work_human_pages', { work: shownWork.work }).catch(() => null);
        if (!still()) return null;
        shownWork.human = humanPagesOf(listed, shownWork.view);
      }
      render();
    }
    return shownWork.view;
  }

  // Follows the shown Work while its run is live, or while a run just sent may still make its execution, and while
  // the pane is shown: opening it again follows on. A Work whose run was started elsewhere (`started`) is followed
  // until its execution appears, for at most STARTED_LIMIT reads: the run was admitted before the pane opened on it,
  // and nothing else tells the pane when it goes on.
  async function follow(generation, from, started = false) {
    if (shownWork.following) return;
    shownWork.following = true;
    try {
      for (let asked = 0; asked < FOLLOW_LIMIT; asked += 1) {
        const view = await readShown(generation, from);
        const coming = started && asked < STARTED_LIMIT && !view?.execution;
        if (!view || !(view.live || run.pending || coming)) return;
        await wait(interval);
        if (generation !== shownWork.generation || profile() !== from || !run.shown) return;
      }
    } finally {
      if (generation === shownWork.generation) shownWork.following = false;
    }
  }

  function showWork(id, started = false) {
    const from = profile();
    if (!from) return Promise.resolve();
    if (id !== shownWork.work) {
      run.next = '';
      Object.assign(shownWork, { work: id, projection: null, view: null, activity: null, unread: '', following: false });
      shownWork.addresses = new Map();
      shownWork.generation += 1;
    }
    return follow(shownWork.generation, from, started);
  }

  // The person's answer on a page handed to them: an accepted one lists the pages still waiting; a refusal lists
  // none and is answered in words.
  async function handOver(action, page) {
    const view = shownWork.view;
    if (!view) return 'no Work is open';
    let made = humanActionCall(action, view.work, page);
    if (action === 'present') {
      const region = humanRegionOf(pageRegion());
      if (!region) return 'the window is too small to show the page';
      made = humanPresentCall(view.work, page, region);
    }
    if (!made) return 'no Work is open';
    const generation = shownWork.generation;
    let answer;
    try {
      answer = await call(...made);
    } catch (error) {
      return failureWords(error);
    }
    if (generation !== shownWork.generation) return '';
    const listed = humanPagesOf(answer, shownWork.view);
    if (listed.error) return REFUSAL_WORDS[listed.error] ?? listed.error.replaceAll('_', ' ');
    shownWork.human = listed;
    render();
    return '';
  }

  // A fresh look at a page in front of the person; every failure is the check's own "no answer".
  async function checkPage(page) {
    const view = shownWork.view;
    if (!view) return 'Not taken: no Work is open';
    const answer = await call(...humanCheckCall(view.work, page)).catch(() => null);
    return humanCheckOf(answer, view.work, page);
  }

  // One of the person's commands on the shown Work, at the revision shown: the applied projection is shown, and the
  // run followed on; the answer is the refusal's words, or none.
  const act = (make) => applyOnShown((at) => ['work_call', { call: make(at) }]);
  // The person's body of a draft the run wrote, applied as act applies a command.
  const editDraft = (object, body) => {
    const execution = shownWork.view?.execution;
    if (!execution) return Promise.resolve('no Work is open');
    if (new TextEncoder().encode(body).length > DRAFT_BODY_LIMIT) return Promise.resolve('the draft is longer than 16,000 bytes');
    return applyOnShown((at) => draftEditCall(at, execution, object, body));
  };
  // `made(at)` is the command and its arguments at the Work, revision and command identifier given.
  async function applyOnShown(made) {
    const view = shownWork.view;
    const from = profile();
    if (!view || !from) return 'no Work is open';
    const generation = shownWork.generation;
    let answer;
    try {
      answer = await call(...made({ work: view.work, revision: view.revision, command: newIdentifier() }));
    } catch (error) {
      return failureWords(error);
    }
    if (generation !== shownWork.generation) return '';
    const applied = appliedOf(answer);
    if (applied.error === 'conflict') {
      // The Work moved on since it was shown: it is read again, and the person answers what it asks now.
      await readShown(generation, from);
      return CHANGED;
    }
    if (!applied.projection) return REFUSAL_WORDS[applied.error] ?? applied.error.replaceAll('_', ' ');
    take(applied.projection);
    follow(generation, from);
    return '';
  }

  // Makes a Work of the objective, shows it, then starts the lead's run on it and follows the run until it settles.
  // With no objective typed, a Work shown that never ran (its run refused, a lead not chosen yet) is the one run:
  // starting again would otherwise leave it behind and make another of the same objective.
  async function begin() {
    const text = objectiveOf(objective.value);
    const shown = shownWork.view;
    const unrun = !text && shown && !shown.execution ? shown : null;
    if (!text && !unrun) return show('Work: state an objective first', 'no objective');
    if (!profile()) return show('Work: no profile is open', 'no profile');
    // One Work is made at a time: a second Enter while the first is being made would make a second Work.
    if (run.making) return undefined;
    run.making = true;
    const generation = ++run.generation;
    // A next request goes to its Work while that Work is shown with no run live; otherwise the objective makes a Work.
    const next = run.next && shown && shown.work === run.next && !shown.live ? shown : null;
    run.next = '';
    await readLead();
    const current = () => generation === run.generation;
    stopShown();
    show('Starting…', 'starting');
    let made;
    try {
      if (unrun) {
        made = { work: unrun.work, revision: unrun.revision };
      } else {
        const authoring = next ? nextRequestCall(newIdentifier(), next.work, next.revision, text)
          : createCall(newIdentifier(), text);
        made = authoredWork(await call('work_call', { call: authoring }));
      }
    } catch (error) {
      made = { failed: failedView(error) };
    } finally {
      run.making = false;
    }
    if (made.work && objective.value.trim() === text) objective.value = '';
    if (!current()) return undefined;
    if (!made.work) {
      stopShown();
      const view = made.failed ?? refusedView('not made', made.error);
      return show(view.text, view.phase);
    }
    readWorks();
    const { work } = made;
    const command = newIdentifier();
    const engine = await invoke('setting_get', { key: 'search.engine' }).catch(() => null);
    const search = searchOf(run.ready?.search, engine, run.models);
    const operation = runOperation({ work, revision: made.revision, command, lead: run.lead, search, context: context.selection() });
    let first;
    run.pending = true;
    run.work = work;
    showWork(work);
    try {
      first = await call('work_operation', { operation: command, input: operation });
    } catch (error) {
      first = null;
      if (current()) {
        const view = failedView(error);
        show(view.text, view.phase);
      }
    }
    if (first && current()) {
      let answered = first;
      // Each state of the operation is shown once, when it comes: a poll that says the same again leaves what the
      // person's own commands put on the status line since (a stop refused) in place.
      let shownPhase = '';
      await followOperation({
        ask: async () => {
          const now = answered;
          answered = null;
          return now ?? call('work_operation_status', { work, operation: command, acknowledge: false });
        },
        wait,
        show: (view) => {
          if (!current() || view.phase === shownPhase) return;
          shownPhase = view.phase;
          const told = withLeadHint(view, Boolean(run.models) && !run.lead);
          show(told.text, told.phase);
        },
        stopped: () => !current(),
      });
    }
    run.pending = false;
    // The operation's end is read once more in the Work itself, and followed on while its run is live; the list
    // read as the Work was made still shows it as it was then.
    if (shownWork.work === work) showWork(work);
    readWorks();
    stopShown();
    return undefined;
  }

  // A stop is the person's whatever the run did since the Work was shown: when a step of the run moved the Work on
  // meanwhile, the stop is sent again at the revision read, while that run is still live, a few times at most.
  async function cancelShown(execution) {
    for (let tried = 1; ; tried += 1) {
      const refused = await act((at) => cancelCall(at, execution));
      if (refused !== CHANGED || tried === STOP_TRIES) return refused;
      const now = shownWork.view;
      if (now?.execution !== execution) return refused;
      if (!now.live) return 'the run had already ended';
    }
  }

  // Stop ends the shown run through the Work's own cancel; before the run has an execution it can only stop asking
  // after the operation.
  async function stopRun() {
    const view = shownWork.view;
    if (view?.live && view.execution) {
      show('Stopping…', 'stopping');
      const refused = await cancelShown(view.execution);
      if (refused) return show(`Not stopped: ${refused}`, 'not stopped');
      // The run's operation ends once the stopped run has wound down, with an outcome of its own: asked after any
      // longer, it would put that outcome over the stop.
      if (run.work === view.work) {
        run.generation += 1;
        run.pending = false;
      }
      stopShown();
      return show('Stopped', 'stopped');
    }
    run.generation += 1;
    run.pending = false;
    stopShown();
    show('Stopped asking after the run', 'stopped');
  }

  start.addEventListener('click', () => begin());
  objective.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') begin();
  });
  // An objective cleared is no longer the next request it was.
  objective.addEventListener('input', () => {
    if (!objective.value.trim()) run.next = '';
  });
  stop.addEventListener('click', () => stopRun());
  // The chrome's memory while Work is put away: closed with no run followed, the pane asks the native side to lower
  // its web view's memory target (and collect its garbage); opened again, the target is restored first.
  let released = false;
  const releaseMemory = (idle) => {
    released = idle;
    invoke('work_release_memory', { idle }).catch(() => false);
  };
  open.addEventListener('click', () => {
    shown();
    if (released) releaseMemory(false);
    run.shown = true;
    pane.hidden = false;
    objective.focus();
    readLead().then(() => retitle());
    readWorks();
    connections.read();
    skills.read();
    if (shownWork.work) showWork(shownWork.work);
    retitle();
  });
  close.addEventListener('click', () => {
    run.shown = false;
    pane.hidden = true;
    if (!released && !run.pending && !shownWork.following) releaseMemory(true);
    retitle();
  });

  return {
    title: () => {
      if (!run.shown) return '';
      const works = run.works ? `; works: ${run.works.map((work) => work.objective).join(' | ')}`
        : run.worksFault ? `; works unread: ${run.worksFault}` : '';
      const reply = shownWork.view?.objects.find((object) => object.kind === 'reply' || object.kind === 'answer');
      const cited = (reply?.citations ?? []).map((link) => shownWork.addresses.get(citationKey(link))).filter(Boolean);
      const doing = shownWork.activity && !shownWork.activity.error ? shownWork.activity.doing : [];
      return `work: ${run.phase || 'idle'}${works}${
          openTitle(shownWork.view, cited, shownWork.view ? '' : shownWork.unread, doing)}${skillsPart.open ? skills.title() : ''}${
          context.title()}`;
    },
    modelsChanged: () => (run.shown ? readLead() : undefined),
    // The shell shows Work (the mode menu's Work, an address sent to the Work pane): the pane opens as its button does.
    show: () => (run.shown ? undefined : open.click()),
    // Another view took the pane's place in the column: the pane is put away as its Close does.
    hide: () => (run.shown ? close.click() : undefined),
    // A Work started elsewhere (the page assistant's hand-over): the pane opens on it and follows its run.
    openWork: (id) => {
      if (typeof id !== 'string' || !id || !profile()) return;
      shown();
      if (released) releaseMemory(false);
      run.shown = true;
      pane.hidden = false;
      readLead();
      readWorks();
      showWork(id, true);
      retitle();
    },
    connectionSignIn: (detail) => connections.signInChanged(detail),
    // A change of a Work is read in the list, and in the shown Work unless it is already being followed.
    worksChanged: () => {
      readWorks();
      if (run.shown && shownWork.work && !shownWork.following) showWork(shownWork.work);
    },
    // The pages a Work handed to the person changed: the shown Work reads them again, unless it is being followed
    // (the next read lists them anyway).
    humanChanged: (detail) => {
      if (run.shown && shownWork.work && detail?.work === shownWork.work && !shownWork.following) showWork(shownWork.work);
    },
    // Another profile in front ends the asking after this one's run and closes its Work; its own runs are read from
    // its Works.
    takeProfile: (id) => {
      if (id === run.profile) return;
      run.profile = id;
      connections.takeProfile(id);
      if (run.shown) connections.read();
      run.generation += 1;
      run.pending = false;
      run.lead = null;
      run.models = null;
      run.works = null;
      run.worksFault = '';
      list.replaceChildren();
      context.reset();
      run.next = '';
      Object.assign(shownWork, { work: '', projection: null, view: null, activity: null, unread: '', following: false });
      shownWork.addresses = new Map();
      shownWork.generation += 1;
      render();
      show('Work: state an objective', '');
    },
  };
}
