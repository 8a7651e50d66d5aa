// The Work pane: the person states an objective and starts a run of the lead on it, with the lead model the models
// view made effective and within fixed limits; the run's operation is then asked after until it settles, and its
// state, or why the native side refused it, is the pane's status line. The Decisions choice and its key sit in the
// models view: which decision service Work may use for the questions a run asks.
// Nothing the person types here is kept in the page: the objective is sent with the run, a key once and cleared.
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
export function runOperation({ work, command, lead, search = searchOf(null, null, lead) }) {
  const grant = { provider: search.provider, model: search.model, ...RUN_GRANT };
  if (lead?.model) grant.lead = { provider: lead.model.provider, wire: lead.model.wire, model: lead.model.model };
  return {
    kind: 'run',
    command: {
      version: 1,
      work,
      expected_revision: '1',
      command,
      intent: { kind: 'begin_agent', grant, limits: { ...RUN_LIMITS } },
    },
    signed_in: { kind: 'declined' },
  };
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

// The run's operation as a state the pane shows: `phase` is what the title names, `text` what the person reads, and
// `settled` whether asking again would tell more.
export function operationView(response) {
  const state = response?.state;
  switch (state?.kind) {
    case 'pending':
      return { phase: 'running', text: 'Running…', settled: false };
    case 'refused': {
      const code = String(state.error ?? 'invalid');
      return { phase: `refused ${code}`, text: `Refused: ${REFUSAL_WORDS[code] ?? code.replaceAll('_', ' ')}`, settled: true };
    }
    case 'settled': {
      const reply = state.response?.reply ?? state.response;
      if (reply?.kind === 'error') {
        const code = String(reply.error ?? 'invalid');
        return { phase: `failed ${code}`, text: `Failed: ${REFUSAL_WORDS[code] ?? code.replaceAll('_', ' ')}`, settled: true };
      }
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
    forget: () => {
      line.textContent = decisionText(null);
    },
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
  const close = button('Close', 'Close Work');
  pane.append(status, objective, start, stop, model, close);
  shell.append(open, pane);

  const run = { profile: '', shown: false, phase: '', view: null, lead: null, ready: null, generation: 0 };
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

  async function begin() {
    const text = objectiveOf(objective.value);
    if (!text) return show('Work: state an objective first', 'no objective');
    if (!profile()) return show('Work: no profile is open', 'no profile');
    const generation = ++run.generation;
    await readLead();
    const work = newIdentifier();
    const command = newIdentifier();
    const engine = await invoke('setting_get', { key: 'search.engine' }).catch(() => null);
    const search = searchOf(run.ready?.search, engine, run.lead);
    const operation = runOperation({ work, command, lead: run.lead, search });
    run.objective = text;
    stop.hidden = false;
    show('Starting…', 'starting');
    const current = () => generation === run.generation;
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
    retitle();
  });
  close.addEventListener('click', () => {
    run.shown = false;
    pane.hidden = true;
    retitle();
  });

  return {
    title: () => (run.shown ? `work: ${run.phase || 'idle'}` : ''),
    modelsChanged: () => (run.shown ? readLead() : undefined),
    // Another profile in front ends the asking after this one's run; its own runs are read from its Works.
    takeProfile: (id) => {
      if (id === run.profile) return;
      run.profile = id;
      run.generation += 1;
      run.lead = null;
      stop.hidden = true;
      show('Work: state an objective', '');
    },
  };
}
