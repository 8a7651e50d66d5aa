// The Work pane: the person states an objective, which makes a Work of it, and starts a run of the lead on that Work,
// with the lead model the models view made effective and within fixed limits; the run's operation is then asked after until it settles, and its
// state, or why the native side refused it, is the pane's status line. The Decisions choice and its key sit in the
// models view: which decision service Work may use for the questions a run asks.
// Nothing the person types here is kept in the page: the objective is sent once to make the Work, a key once and
// cleared.
import { button, element, input } from './dom.js';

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

// The engines a browser search may read the results of; an engine setting of another name searches with the default.
export const SEARCH_ENGINES = ['google', 'duckduckgo', 'bing', 'brave', 'custom'];
const DEFAULT_ENGINE = 'duckduckgo';
// The search a run's grant names, as Work's readiness said it would search: the lead's own provider's search, the
// dated snapshot model of the hosted search, or the person's engine's results page read in the agent browser.
export function searchOf(readiness, engine, lead) {
  if (readiness === 'native' && lead?.model?.model) return { provider: 'native', model: lead.model.model };
  if (readiness === 'open_ai') return { provider: 'open_ai', model: 'gpt-4.1-mini' };
  return { provider: 'browser', model: SEARCH_ENGINES.includes(engine) ? engine : DEFAULT_ENGINE };
}

// The run operation of a new Work: the routine agent loop under one grant, reading anonymously. Without a lead model
// the grant names none and the native side answers why no run can start.
export function runOperation({ work, revision, command, lead, search = searchOf(null, null, lead) }) {
  const grant = { provider: search.provider, model: search.model, ...RUN_GRANT };
  if (lead?.model) grant.lead = { provider: lead.model.provider, wire: lead.model.wire, model: lead.model.model };
  return {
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
}

// The call that makes a new Work of the objective: the durable record the run then works on.
export function createCall(command, objective) {
  return { kind: 'author', command: { version: 1, command, intent: { kind: 'create', objective } } };
}

// The Work a create call made and the revision it is at, or the code of the refusal.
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

// The pane itself: its button in the chrome's column, the objective, Start and Stop, the lead it would run with and
// the run's status. `title()` is what the chrome's title adds while the pane is shown.
export function mountWork(shell, { invoke, profile, retitle, wait = (ms) => new Promise((done) => setTimeout(done, ms)) }) {
  const open = button('Work', 'Show Work', 'data-nomvel-work-open');
  const pane = element('section', 'work');
  pane.hidden = true;
  pane.setAttribute('data-nomvel-work', '');
  const status = element('p', '', 'Work: state an objective');
  status.setAttribute('data-nomvel-work-status', '');
  const objective = input('text', 'Objective', 'data-nomvel-work-objective');
  objective.maxLength = OBJECTIVE_LIMIT;
  const start = button('Start', 'Start a Work on the objective', 'data-nomvel-work-start');
  const stop = button('Stop', 'Stop asking after the run', 'data-nomvel-work-stop');
  stop.hidden = true;
  const model = element('p', '', 'Lead: not asked yet');
  model.setAttribute('data-nomvel-work-model', '');
  const list = element('ul');
  list.setAttribute('data-nomvel-work-list', '');
  list.setAttribute('aria-label', 'Works');
  const close = button('Close', 'Close Work');
  pane.append(status, objective, start, stop, model, list, close);
  shell.append(open, pane);

  const run = { profile: '', shown: false, phase: '', making: false, lead: null, ready: null, generation: 0, works: null, worksFault: '' };
  const show = (text, phase) => {
    status.textContent = text;
    run.phase = phase;
    retitle();
  };
  const call = (name, args) => invoke(name, { expectedProfile: profile(), ...args });

  // The lead the run would take and whether Work is ready, as the models view reads them.
  function readLead() {
    const from = profile();
    if (!from) return Promise.resolve();
    return Promise.all([call('work_models', {}), call('work_models_ready', {})]).then(
      ([view, ready]) => {
        if (profile() !== from) return;
        run.lead = leadEntry(view);
        run.ready = ready && typeof ready.ready === 'boolean' ? ready : null;
        const readiness = run.ready ? (run.ready.ready ? 'ready' : 'not ready') : 'asking';
        model.textContent = `Lead: ${run.lead ? run.lead.display_name : 'none chosen'} (${readiness})`;
      },
      (error) => {
        model.textContent = `Lead: ${failureWords(error)}`;
      },
    );
  }

  // The profile's Works as the store lists them; an answer for a profile no longer in front is dropped.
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

  // Makes a Work of the objective, then starts the lead's run on it and follows the run until it settles.
  async function begin() {
    const text = objectiveOf(objective.value);
    if (!text) return show('Work: state an objective first', 'no objective');
    if (!profile()) return show('Work: no profile is open', 'no profile');
    // One Work is made at a time: a second Enter while the first is being made would make a second Work.
    if (run.making) return undefined;
    run.making = true;
    const generation = ++run.generation;
    await readLead();
    const current = () => generation === run.generation;
    stop.hidden = false;
    show('Starting…', 'starting');
    let made;
    try {
      made = authoredWork(await call('work_call', { call: createCall(newIdentifier(), text) }));
    } catch (error) {
      made = { failed: failedView(error) };
    } finally {
      run.making = false;
    }
    if (made.work && objective.value.trim() === text) objective.value = '';
    if (!current()) return undefined;
    if (!made.work) {
      stop.hidden = true;
      const view = made.failed ?? refusedView('not made', made.error);
      return show(view.text, view.phase);
    }
    readWorks();
    const { work } = made;
    const command = newIdentifier();
    const engine = await invoke('setting_get', { key: 'search.engine' }).catch(() => null);
    const search = searchOf(run.ready?.search, engine, run.lead);
    const operation = runOperation({ work, revision: made.revision, command, lead: run.lead, search });
    let first;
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
      await followOperation({
        ask: async () => {
          const now = answered;
          answered = null;
          return now ?? call('work_operation_status', { work, operation: command, acknowledge: false });
        },
        wait,
        show: (view) => current() && show(view.text, view.phase),
        stopped: () => !current(),
      });
    }
    if (current()) stop.hidden = true;
    return undefined;
  }

  start.addEventListener('click', () => begin());
  objective.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') begin();
  });
  stop.addEventListener('click', () => {
    run.generation += 1;
    stop.hidden = true;
    show('Stopped asking after the run', 'stopped');
  });
  open.addEventListener('click', () => {
    run.shown = true;
    pane.hidden = false;
    objective.focus();
    readLead().then(() => retitle());
    readWorks();
    retitle();
  });
  close.addEventListener('click', () => {
    run.shown = false;
    pane.hidden = true;
    retitle();
  });

  return {
    title: () => {
      if (!run.shown) return '';
      const works = run.works ? `; works: ${run.works.map((work) => work.objective).join(' | ')}`
        : run.worksFault ? `; works unread: ${run.worksFault}` : '';
      return `work: ${run.phase || 'idle'}${works}`;
    },
    modelsChanged: () => (run.shown ? readLead() : undefined),
    worksChanged: () => readWorks(),
    // Another profile in front ends the asking after this one's run; its own runs are read from its Works.
    takeProfile: (id) => {
      if (id === run.profile) return;
      run.profile = id;
      run.generation += 1;
      run.lead = null;
      run.works = null;
      run.worksFault = '';
      list.replaceChildren();
      stop.hidden = true;
      show('Work: state an objective', '');
    },
  };
}
