// The open Work as the pane reads it: the Work's own record and its newest execution from the projection read, what
// its live attempts are doing from the activity poll, and the calls the person's turn sends back (a stop, an answer
// to the lead's question, a decision on a held step). Everything here is pure: the pane in work.js mounts it.
//
// What the records say came from a page or a model, so nothing of it is ever taken as markup or as an address to
// open unless it is a web address.

// Every list the pane shows is bounded: a run's records may hold far more than a person can read in a side pane.
export const SHOWN = Object.freeze({ nodes: 64, parts: 32, pages: 16, steps: 12, objects: 16, rows: 50, columns: 10, citations: 16 });

// The states in which an execution may still change by itself; the others are where it ended.
const LIVE = new Set(['approved', 'running', 'cancel_requested']);
const EXECUTION_WORDS = Object.freeze({
  approved: 'Starting',
  running: 'Running',
  cancel_requested: 'Stopping',
  completed: 'Done',
  needs_review: 'Done, to review',
  cancelled: 'Stopped',
  failed: 'Failed',
  interrupted: 'Interrupted: the program closed during the run',
});

export function projectionCall(work) {
  return { kind: 'query', request: { version: 1, query: { kind: 'projection', work } } };
}

export function evidenceCall(work, link) {
  return { kind: 'query', request: { version: 1, query: { kind: 'evidence', work, link } } };
}

// The projection a read answered (the projection read, or an applied command's), or null.
export function projectionOf(response) {
  const reply = response?.reply;
  if (!reply || !['projection', 'execution_applied', 'public_read_admitted'].includes(reply.kind)) return null;
  const projection = reply.projection;
  if (!projection?.work || typeof projection.work.id !== 'string' || !Array.isArray(projection.executions)) return null;
  return projection;
}

const list = (value, bound) => (Array.isArray(value) ? value.slice(0, bound) : []);
// A run's records, oldest first, all of them (the native side bounds how many a run keeps): what the pane shows of
// them is their newest end.
const all = (value) => (Array.isArray(value) ? value : []);
const stepsOf = (execution) => all(execution?.steps);
const text = (value) => (typeof value === 'string' ? value : '');
const words = (value) => text(value).replaceAll('_', ' ');

// A link the pane may open: http or https only, so a model-written "javascript:" or file address is never a link.
export function webAddress(value) {
  if (typeof value !== 'string' || value.length > 8_192) return null;
  let parsed;
  try {
    parsed = new URL(value);
  } catch {
    return null;
  }
  return parsed.protocol === 'http:' || parsed.protocol === 'https:' ? parsed.href : null;
}

// Tokens and micro-dollars as a person reads them; a reservation is marked as an upper bound, not a charge.
export function usageText(usage) {
  if (!usage || !Number.isFinite(usage.model_tokens)) return '';
  const cost = Number.isFinite(usage.cost_micro_usd) ? ` · $${(usage.cost_micro_usd / 1e6).toFixed(4)}` : '';
  const reserved = usage.accounting === 'conservative_reservation' ? ' (at most)' : '';
  return `${usage.model_tokens.toLocaleString('en-US')} tokens${cost}${reserved}`;
}

// The run's usage: what its attempts measured, summed; null while none measured any (unknown is never zero).
export function usageOf(execution) {
  const measured = all(execution?.attempts).map((attempt) => attempt?.usage).filter((usage) => usage);
  if (!measured.length) return null;
  return measured.reduce((sum, usage) => ({
    model_tokens: sum.model_tokens + (Number(usage.model_tokens) || 0),
    cost_micro_usd: sum.cost_micro_usd + (Number(usage.cost_micro_usd) || 0),
    operations: sum.operations + (Number(usage.operations) || 0),
    accounting: usage.accounting === 'conservative_reservation' ? usage.accounting : sum.accounting,
  }), { model_tokens: 0, cost_micro_usd: 0, operations: 0, accounting: 'exact' });
}

// The choice of a folder question that opens the desktop's folder chooser: the folder the person picks there is the
// answer, never these words.
export const CHOOSE_FOLDER = 'Choose folder\u2026';

// The question a running lead asked and waits on: the newest unanswered ask step of a live execution. A folder
// question says so, with the folder it would start the chooser at when it names one.
function questionOf(execution, live) {
  if (!live) return null;
  const steps = stepsOf(execution);
  for (let i = steps.length - 1; i >= 0; i -= 1) {
    const step = steps[i];
    if (step?.kind?.kind !== 'ask' || step.status !== 'running' || typeof step.kind.answer === 'string') continue;
    const question = {
      execution: execution.id, step: step.id, prompt: text(step.kind.prompt),
      options: list(step.kind.options, 8).filter((option) => typeof option === 'string'),
    };
    if (step.kind.purpose === 'folder') {
      question.folder = typeof step.local?.folder === 'string' && step.local.folder ? step.local.folder : null;
    }
    return question;
  }
  return null;
}

// What a folder the chooser answered means for the question: the admitted path to answer with, or why there is none.
export function chosenFolderOf(answer) {
  if (answer?.kind === 'admitted' && typeof answer.path === 'string' && answer.path) return { path: answer.path };
  if (answer?.kind === 'refused') return { why: answer.not_a_folder ? 'that is not a folder' : 'Work may not use that folder' };
  return { why: 'no folder was chosen' };
}

// The steps held for the person's decision: a site step that would commit something, or a proposed file change.
const PREVIEW_LIMIT = 8192;
const HELD_KINDS = ['confirm', 'write_file', 'edit_file', 'move_file', 'delete_file', 'run_command'];
function heldText(kind) {
  switch (kind.kind) {
    case 'confirm': {
      const confirm = kind.confirm ?? {};
      const sent = typeof confirm.text === 'string' ? `: "${confirm.text}"` : '';
      return `${text(confirm.headline)} on ${text(confirm.site)} (${text(confirm.action)})${sent}`;
    }
    case 'move_file': return `Move ${text(kind.from)} to ${text(kind.to)}`;
    case 'run_command': return `Run ${text(kind.command)} in ${text(kind.cwd)}`;
    case 'delete_file': return `Delete ${text(kind.path)}`;
    default: return `Change ${text(kind.path)}`;
  }
}
function heldOf(execution, live) {
  if (!live) return [];
  return stepsOf(execution)
    .filter((step) => HELD_KINDS.includes(step?.kind?.kind) && step.status === 'running'
      && step.kind.decision === undefined && step.kind.confirm?.decision === undefined)
    .slice(0, 4)
    .map((step) => ({
      execution: execution.id, step: step.id, text: heldText(step.kind), runOption: step.kind.confirm?.run_option === true,
      // A proposed file change shows what it would write, as the run prepared it.
      ...(typeof step.local?.proposal === 'string' ? { preview: step.local.proposal.slice(0, PREVIEW_LIMIT) } : {}),
    }));
}

// The pages the run's steps read, newest last: their addresses as the steps name them.
function pagesOf(execution) {
  return stepsOf(execution)
    .filter((step) => step?.kind?.kind === 'read' && webAddress(step.kind.url))
    .slice(-SHOWN.pages)
    .map((step) => ({ url: webAddress(step.kind.url), live: step.status === 'running', part: step.part ?? null }));
}

// What the run did, for the person: each settled step's short line, or what the step was when it wrote none.
function stepWords(kind) {
  switch (kind?.kind) {
    case 'read': return `read ${text(kind.url)}`;
    case 'search': return `searched ${text(kind.query)}`;
    case 'ask': return typeof kind.answer === 'string' ? `asked "${text(kind.prompt)}": ${kind.answer}` : `asked "${text(kind.prompt)}"`;
    default: return words(kind?.kind);
  }
}
function doneOf(execution) {
  return stepsOf(execution)
    .filter((step) => step && step.status !== 'running' && step.kind?.kind !== 'turn')
    .slice(-SHOWN.steps)
    .map((step) => `${text(step.note) || stepWords(step.kind)} (${words(step.status)})`);
}

// The files the run wrote with the person's yes, newest last, each once: a written or edited file's path, a moved
// file's new one.
export const WRITTEN_SHOWN = 8;
function writtenOf(execution) {
  const paths = stepsOf(execution)
    .filter((step) => step?.status === 'succeeded' && step.kind?.decision === true)
    .map((step) => {
      if (step.kind.kind === 'move_file') return step.kind.to;
      return ['write_file', 'edit_file'].includes(step.kind.kind) ? step.kind.path : null;
    })
    .filter((path) => typeof path === 'string' && path);
  return [...new Set(paths.reverse())].slice(0, WRITTEN_SHOWN).reverse();
}

// The next requests the run's finish offered the person, at most three, each one short plain line.
export const FOLLOWUPS_SHOWN = 3;
function followupsOf(execution) {
  const finish = stepsOf(execution).findLast((step) => step?.kind?.kind === 'finish');
  const offered = list(finish?.kind?.followups, 16)
    .map((followup) => text(followup).replace(/\s+/g, ' ').trim().slice(0, 120))
    .filter(Boolean);
  return [...new Set(offered)].slice(0, FOLLOWUPS_SHOWN);
}

// The Work's plan with each node's state as its newest attempt in the execution says.
function nodesOf(work, execution) {
  const attempts = all(execution?.attempts);
  return list(work?.plan?.draft?.nodes, SHOWN.nodes).map((node) => {
    const tried = attempts.filter((attempt) => attempt?.node === node.id);
    return { id: node.id, objective: text(node.objective), state: tried.length ? text(tried.at(-1).status) : 'planned' };
  });
}

function partsOf(execution) {
  return list(execution?.parts, SHOWN.parts).map((part) => ({
    id: part.id, title: text(part.title), state: text(part.state), summary: text(part.summary), goal: text(part.goal),
  }));
}

// A run that stopped, failed or was cut off and offered no next request offers to go on with its request: the lead
// takes that word for the request where it stopped, with what its parts already found.
export const CONTINUE_REQUEST = 'Continue';
const ENDED_SHORT = new Set(['cancelled', 'failed', 'interrupted']);
function nextRequestsOf(execution, status, interrupted) {
  const offered = followupsOf(execution);
  return offered.length || !(ENDED_SHORT.has(status) || interrupted) ? offered : [CONTINUE_REQUEST];
}

// The open Work as the pane shows it: the Work, its newest execution and what the person can do about it.
export function workView(projection) {
  const work = projection?.work;
  if (!work) return null;
  const execution = projection.executions.at(-1) ?? null;
  const base = { work: work.id, revision: text(work.revision), objective: text(work.objective), title: '' };
  if (!execution) {
    return {
      ...base, execution: null, status: '', live: false, statusText: `Not run yet (${words(work.status)})`,
      nodes: nodesOf(work, null), parts: [], pages: [], done: [], written: [], usage: null, question: null, held: [], objects: [],
      followups: [],
    };
  }
  const status = text(execution.status);
  const interrupted = all(projection.interrupted).includes(execution.id);
  const live = LIVE.has(status) && !interrupted;
  return {
    ...base,
    title: text(execution.title),
    execution: execution.id,
    status,
    live,
    statusText: EXECUTION_WORDS[status] ?? words(status),
    nodes: nodesOf(work, execution),
    parts: partsOf(execution),
    pages: pagesOf(execution),
    done: doneOf(execution),
    written: writtenOf(execution),
    usage: usageOf(execution),
    question: questionOf(execution, live),
    held: heldOf(execution, live),
    objects: objectsOf(execution),
    followups: live ? [] : nextRequestsOf(execution, status, interrupted),
  };
}

// ---- Results -----------------------------------------------------------------------------------------------------

// The table a record-holding object carries, bounded; null for an object of another kind.
export function tableOf(data) {
  const cells = (row) => list(row, SHOWN.columns).map((cell) => (typeof cell === 'string' ? cell : ''));
  switch (data?.kind) {
    case 'table':
      return { columns: cells(data.columns), rows: list(data.rows, SHOWN.rows).map(cells) };
    case 'sheet':
      return {
        columns: list(data.columns, SHOWN.columns).map((column) => text(column?.label) + (column?.unit ? ` (${column.unit})` : '')),
        rows: list(data.rows, SHOWN.rows).map((row) => cells(row?.cells)),
      };
    case 'comparison':
      return {
        columns: ['', ...cells(data.criteria)].slice(0, SHOWN.columns),
        rows: list(data.alternatives, SHOWN.rows).map((alternative) => [text(alternative?.name), ...cells(alternative?.values)].slice(0, SHOWN.columns)),
      };
    default:
      return null;
  }
}

// The lines an object shows besides a table: the reply's headline, text, figures and points, or the text of the
// kinds that carry one.
function linesOf(data) {
  switch (data?.kind) {
    case 'reply':
      return [
        text(data.text),
        ...list(data.figures, 8).map((figure) => `${text(figure?.label)}: ${text(figure?.value)}`),
        ...list(data.points, 8).map((point) => `• ${text(point)}`),
      ].filter(Boolean);
    case 'answer': return [text(data.markdown)];
    case 'document': return list(data.paragraphs, 16).map(text);
    case 'list': case 'checklist': return list(data.items, 16).map((item) => `• ${typeof item === 'string' ? item : text(item?.text ?? item?.label ?? item?.title)}`);
    case 'browser_resource_preview': return [text(data.summary)];
    case 'sheet': return data.note ? [text(data.note)] : [];
    case 'plan': return list(data.steps, SHOWN.steps * 4).map((step) => {
      const at = text(step?.when) || text(step?.date);
      const more = [text(step?.place), text(step?.cost)].filter(Boolean).join(', ');
      const detail = step?.detail ? ` \u2014 ${text(step.detail)}` : '';
      return `${at ? `${at}: ` : ''}${text(step?.title)}${more ? ` (${more})` : ''}${detail}`;
    });
    case 'draft':
      return [data.to ? `To: ${text(data.to)}` : '', data.subject ? `Subject: ${text(data.subject)}` : '', text(data.body)]
        .filter(Boolean);
    default: return [];
  }
}

// The person's newest edit of an artifact, as the execution keeps it beside the agent's own; none when they made none.
function editedOf(execution, artifact) {
  const edits = all(execution?.user_artifacts).filter((state) => state?.artifact === artifact.id && state.edited_data);
  return edits.at(-1)?.edited_data ?? null;
}

// The newest revision of each object the run placed: the reply first, then the others in the order they came.
export function objectsOf(execution) {
  const artifacts = all(execution?.artifacts).filter((artifact) => typeof artifact?.id === 'string' && artifact.data);
  const revised = new Set(artifacts.map((artifact) => artifact.revises).filter(Boolean));
  const rejected = new Set(all(execution?.user_artifacts).filter((state) => state?.decision === 'rejected').map((state) => state.artifact));
  const current = artifacts.filter((artifact) => !revised.has(artifact.id) && !rejected.has(artifact.id));
  const reply = current.filter((artifact) => artifact.data.kind === 'reply' || artifact.data.kind === 'answer');
  const others = current.filter((artifact) => !reply.includes(artifact));
  return [...reply, ...others].slice(0, SHOWN.objects).map((artifact) => {
    // A draft shows the person's own body once they edited it; the agent's stays as it wrote it.
    const edited = artifact.data.kind === 'draft' ? editedOf(execution, artifact) : null;
    const data = edited?.kind === 'draft' ? edited : artifact.data;
    return {
      id: artifact.id,
      kind: text(artifact.data.kind),
      headline: text(artifact.data.kind === 'reply' ? artifact.data.headline : artifact.title) || text(artifact.title),
      lines: linesOf(data),
      table: tableOf(data),
      citations: list(artifact.evidence, SHOWN.citations).filter((link) => typeof link?.extraction_id === 'string'),
      generalKnowledge: artifact.general_knowledge === true,
      ...(data.kind === 'draft' ? { draft: { body: text(data.body), edited: data !== artifact.data } } : {}),
      ...(data.kind === 'plan' && datedSteps(data).length ? { dated: datedSteps(data) } : {}),
    };
  });
}

// ---- A plan's days as a calendar file ------------------------------------------------------------------------------

// The steps of a plan that fall on a real day, each as the calendar takes it.
const CALENDAR_EVENTS = 200;
function datedSteps(data) {
  return list(data.steps, CALENDAR_EVENTS).flatMap((step) => {
    const day = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text(step?.date));
    if (!day || !text(step?.title)) return [];
    const date = new Date(Date.UTC(Number(day[1]), Number(day[2]) - 1, Number(day[3])));
    if (date.getUTCMonth() !== Number(day[2]) - 1 || date.getUTCDate() !== Number(day[3])) return [];
    const detail = [text(step.when), text(step.detail), text(step.cost)].filter(Boolean).join('\n');
    return [{ day: day.slice(1).join(''), title: text(step.title), detail, place: text(step.place) }];
  });
}

// A text value of a calendar line: backslash, semicolon, comma and line ends escaped, other control characters gone.
const icsText = (value) => value.replace(/[\\;,]/g, (mark) => `\\${mark}`).replace(/\r?\n/g, '\\n')
  .replace(/[\u0000-\u001f\u007f]/g, '');
// One content line folded at 75 bytes, each further piece begun with a space; a character is never split.
function icsLine(line) {
  const encoder = new TextEncoder();
  const pieces = [];
  let piece = '';
  let bytes = 0;
  for (const character of line) {
    const size = encoder.encode(character).length;
    if (bytes + size > (pieces.length ? 74 : 75)) {
      pieces.push(piece);
      piece = '';
      bytes = 0;
    }
    piece += character;
    bytes += size;
  }
  pieces.push(piece);
  return pieces.join('\r\n ');
}
const nextDay = (day) => {
  const date = new Date(Date.UTC(Number(day.slice(0, 4)), Number(day.slice(4, 6)) - 1, Number(day.slice(6)) + 1));
  return date.toISOString().slice(0, 10).replaceAll('-', '');
};

// The file a plan's dated steps make: its name from the object's headline, safe as the save dialog proposes it
// (no folder marks, no leading dot, at most 120 bytes, a lower-case ".ics"), and its text, one all-day event a step.
export const CALENDAR_NAME_BYTES = 120;
export const CALENDAR_TEXT_BYTES = 1_048_576;
export function calendarFile(object, now = Date.now()) {
  if (!object?.dated?.length) return null;
  let base = (object.headline || 'Plan').replace(/[\u0000-\u001f\u007f-\u009f/:\\]/g, ' ').replace(/\s+/g, ' ')
    .replace(/^[.\s]+/, '').trim() || 'Plan';
  const encoder = new TextEncoder();
  while (encoder.encode(`${base}.ics`).length > CALENDAR_NAME_BYTES) base = [...base].slice(0, -1).join('');
  const stamp = `${new Date(now).toISOString().replace(/[-:]/g, '').slice(0, 15)}Z`;
  const lines = ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//Nomvel//Work//EN', 'CALSCALE:GREGORIAN'];
  object.dated.forEach((step, index) => {
    lines.push('BEGIN:VEVENT', `UID:${object.id}-${index}@work.nomvel`, `DTSTAMP:${stamp}`,
      `DTSTART;VALUE=DATE:${step.day}`, `DTEND;VALUE=DATE:${nextDay(step.day)}`, `SUMMARY:${icsText(step.title)}`);
    if (step.detail) lines.push(`DESCRIPTION:${icsText(step.detail)}`);
    if (step.place) lines.push(`LOCATION:${icsText(step.place)}`);
    lines.push('END:VEVENT');
  });
  lines.push('END:VCALENDAR');
  return { name: `${base}.ics`, text: `${lines.map(icsLine).join('\r\n')}\r\n` };
}

// The most a draft's body may hold, in bytes, as the native side takes it.
export const DRAFT_BODY_LIMIT = 16_000;
// The person's body of a draft the run wrote, sent as its own command at the revision shown: only the body changes;
// the agent's draft stays as it was.
export function draftEditCall(at, execution, object, body) {
  return ['work_edit_draft', {
    work: at.work, expectedRevision: at.revision, command: at.command, execution, artifact: object.id, body,
  }];
}

// Where a citation leads: the native side's preview of it when it answered one, else the record of the run that the
// citation names (a search's cited result, a page the run read and kept, or the page a read step extracted). None
// when neither gives a web address.
export function citationAddress(execution, link, preview) {
  const evidence = preview?.reply?.kind === 'evidence' ? preview.reply.evidence : null;
  if (evidence) {
    const found = webAddress(evidence.link_destination) ?? webAddress(evidence.source?.url) ?? webAddress(evidence.origin);
    if (found) return found;
  }
  if (!execution || !link) return null;
  const index = Number(link.source_id);
  for (const search of all(execution.provider_evidence)) {
    if (search?.id !== link.extraction_id) continue;
    const citation = all(search.evidence?.citations)[index - 1];
    return webAddress(citation?.url);
  }
  for (const read of all(execution.page_evidence)) {
    if (read?.id !== link.extraction_id) continue;
    return index === 1 ? webAddress(read.page?.url) : null;
  }
  for (const step of stepsOf(execution)) {
    const named = step?.evidence === link.extraction_id || list(step?.artifacts, 64).includes(link.extraction_id);
    if (named && step.kind?.kind === 'read') return webAddress(step.kind.url);
  }
  const artifact = all(execution.artifacts).find((candidate) => candidate?.id === link.extraction_id);
  return webAddress(artifact?.data?.url);
}

// ---- Activity ------------------------------------------------------------------------------------------------------

const ACTIVITY_WORDS = Object.freeze({
  planning: 'planning', delegating: 'handing parts out', searching: 'searching', reading: 'reading a page',
  interacting: 'working on a page', verifying: 'checking', recovering: 'recovering', paused: 'paused',
  comparing: 'comparing', producing_artifact: 'writing the result', waiting_for_approval: 'waiting for your decision',
  waiting_for_human: 'waiting for you', cancelling: 'stopping', finishing: 'finishing',
});

// What the live attempts of the shown execution are doing, and the pages they have open. Signals of another Work,
// another execution or an older revision than the one shown change nothing.
export function activityOf(response, view) {
  if (!response || !view || response.work !== view.work) return null;
  if (response.error) return { error: String(response.error), doing: [], pages: [] };
  const doing = [...new Set(list(response.signals, 64)
    .filter((signal) => signal?.work === view.work && signal.execution === view.execution)
    .map((signal) => ACTIVITY_WORDS[signal.activity] ?? words(signal.activity)))];
  const pages = list(response.pages, SHOWN.pages)
    .filter((page) => page?.execution === view.execution && webAddress(page.url))
    .map((page) => ({ url: webAddress(page.url), title: text(page.title), live: page.live === true }));
  return { error: '', doing, pages };
}

// ---- The person's turn ---------------------------------------------------------------------------------------------

function executeCall({ work, revision, command }, intent) {
  return { kind: 'execute', command: { version: 1, work, expected_revision: revision, command, intent } };
}

// Stops the run: the execution is asked to cancel, and ends once its driver has settled the step in hand.
export function cancelCall(at, execution) {
  return executeCall(at, { kind: 'cancel', execution });
}

export const ANSWER_LIMIT = 2_000;
// `choice` is the place of the option the person picked among the question's options; a typed answer has none.
export function answerCall(at, question, answer, choice) {
  const intent = { kind: 'answer_step', execution: question.execution, step: question.step, answer };
  if (Number.isInteger(choice) && choice >= 0 && choice < 256) intent.choice = choice;
  return executeCall(at, intent);
}

export function approveCall(at, held, approve, forRun = false) {
  return executeCall(at, { kind: 'approve_step', execution: held.execution, step: held.step, approve, for_run: forRun });
}

// The projection an applied command answered, or the refusal's code.
export function appliedOf(response) {
  const projection = projectionOf(response);
  if (projection) return { projection };
  const reply = response?.reply;
  return { error: reply?.kind === 'error' ? String(reply.error ?? 'invalid') : 'invalid' };
}

// What a live run does with pages, among what its activity poll says it does: the title names only these, so that a
// read is seen to begin and end while the rest of the run's state reads the same whatever the run thinks about.
const PAGE_ACTIVITY = new Set([ACTIVITY_WORDS.searching, ACTIVITY_WORDS.reading, ACTIVITY_WORDS.interacting]);

// A run that ended before it finished (stopped, failed, cut off) has no result to name: the title names what it did
// before it ended instead, its newest steps as the pane lists them, each clipped.
const FINISHED = new Set(['completed', 'needs_review']);
const DONE_TITLED = 4;
const DONE_TITLE_LINE = 120;
function doneTitle(view) {
  if (view.live || FINISHED.has(view.status) || !view.done.length) return '';
  const titled = view.done.slice(-DONE_TITLED).map((line) => (line.length > DONE_TITLE_LINE ? `${line.slice(0, DONE_TITLE_LINE - 1)}\u2026` : line));
  const earlier = view.done.length - titled.length;
  return `; done: ${earlier ? `${earlier} earlier | ` : ''}${titled.join(' | ')}`;
}

// One line for the chrome's title while a Work is open: its state, what a live run does with pages now (`doing`, the
// activity poll's words), the lead's question while it waits on one and the steps held for the person's decision,
// what a run that ended unfinished had done, then its reply's headline, the addresses its citations lead to once
// they are known, and the next requests its finish offered; or why it could not be read.
const DRAFT_TITLE_LINE = 80;
export function openTitle(view, addresses = [], unread = '', doing = []) {
  if (unread) return `; open unread: ${unread}`;
  if (!view) return '';
  if (!view.execution) return '; open: not run';
  const paging = view.live ? doing.filter((words) => PAGE_ACTIVITY.has(words)) : [];
  const now = paging.length ? `; now: ${paging.join(', ')}` : '';
  const asked = view.question ? `; asked: ${view.question.prompt} [${view.question.options.join(' / ')}]` : '';
  const held = view.held.length ? `; held: ${view.held.map((step) => step.text).join(' | ')}` : '';
  const reply = view.objects.find((object) => object.kind === 'reply' || object.kind === 'answer');
  const said = reply ? `; reply: ${reply.headline}` : '';
  const cited = addresses.length ? `; cites: ${addresses.join(' ')}` : '';
  const drafts = view.objects.filter((object) => object.draft).map((object) => {
    const body = object.draft.body.replace(/\s+/g, ' ').trim();
    const line = body.length > DRAFT_TITLE_LINE ? `${body.slice(0, DRAFT_TITLE_LINE - 1)}\u2026` : body;
    return `${line}${object.draft.edited ? ' (yours)' : ''}`;
  });
  const drafted = drafts.length ? `; draft: ${drafts.join(' | ')}` : '';
  const next = view.followups.length ? `; next: ${view.followups.join(' | ')}` : '';
  return `; open: ${view.status}${now}${asked}${held}${doneTitle(view)}${said}${cited}${drafted}${next}`;
}

// ---- Pages handed to the person ------------------------------------------------------------------------------------

const HUMAN_REASONS = Object.freeze({
  sign_in: 'asks you to sign in', challenge: 'shows a check only you can pass', permission: 'asks for a permission',
  verification: 'asks you to confirm it is you', user_decision: 'needs your decision',
  sensitive_effect: 'would do something only you should do', unsupported_interaction: 'needs a step Work cannot take',
});

// Whether the live attempts say a page waits for the person: only then are the waiting pages asked for.
export function waitsForPerson(response, view) {
  if (!response || !view || response.work !== view.work || response.error) return false;
  return list(response.signals, 64).some((signal) => signal?.execution === view.execution && signal.activity === 'waiting_for_human');
}

// The pages of the shown Work that wait for the person, as a listing or an accepted action answered them; a refusal
// or another Work's answer lists none, with the refusal's code.
export function humanPagesOf(response, view) {
  if (!response || !view || response.work !== view.work) return { error: '', pages: [] };
  if (response.error) return { error: String(response.error), pages: [] };
  const pages = list(response.pages, SHOWN.pages)
    .filter((page) => page?.id && typeof page.id === 'object' && page.phase !== 'released')
    .map((page) => ({
      id: page.id,
      reason: HUMAN_REASONS[page.reason] ?? words(page.reason),
      signIn: page.reason === 'sign_in',
      seconds: Number.isSafeInteger(page.remaining_millis) ? Math.ceil(Math.max(0, page.remaining_millis) / 1000) : 0,
      canContinue: page.can_continue === true,
      canExtend: page.can_extend === true,
      workMemory: page.work_memory === true,
      // Only a page still waiting can be put in front of the person; only a sign-in's or a check's page can be
      // checked for whether it still shows what it was handed over for.
      canPresent: page.phase === 'waiting_for_human',
      checkable: page.reason === 'sign_in' || page.reason === 'challenge',
    }));
  return { error: '', pages };
}

// The command and arguments of the person's answer on one waiting page: done (with what the person did about
// signing in), given back, or more time.
export function humanActionCall(action, work, page) {
  if (action === 'continue') return ['work_human_continue', { work, page: page.id, account: 'anonymous' }];
  if (action === 'continue_signed_in') return ['work_human_continue', { work, page: page.id, account: 'signed_in_public_only' }];
  if (action === 'release') return ['work_human_release', { work, page: page.id }];
  if (action === 'extend') return ['work_human_extend', { work, page: page.id }];
  return null;
}

// Where a handed page is shown: the page area's hole beside the Work pane, in whole logical points from the content
// view's top-left corner. A hole that reaches past the native side's bounds (at least 64 points a side, edges within
// 8,192) is none: the page is never put where part of it could not be seen.
export const HUMAN_REGION = Object.freeze({ minSide: 64, maxEnd: 8_192 });
export function humanRegionOf(rect) {
  const [x, y, width, height] = ['x', 'y', 'width', 'height'].map((key) => Math.floor(Number(rect?.[key])));
  if (![x, y, width, height].every(Number.isSafeInteger) || x < 0 || y < 0) return null;
  if (width < HUMAN_REGION.minSide || height < HUMAN_REGION.minSide) return null;
  if (x + width > HUMAN_REGION.maxEnd || y + height > HUMAN_REGION.maxEnd) return null;
  return { x, y, width, height };
}
export const humanPresentCall = (work, page, region) => ['work_human_present', { work, page: page.id, region }];
export const humanCheckCall = (work, page) => ['work_human_check', { work, page: page.id }];

// What a fresh check of a handed page found, in the person's words; an answer about another page or Work, or none,
// is that no answer could be had.
const HUMAN_CHECK_WORDS = Object.freeze({
  waiting: 'the page still shows what it was handed to you for',
  clear: 'the page no longer shows it; say Done when you are',
  open_page: 'the page is not in front of you yet: show it first',
  unavailable: 'no answer could be had from the page',
});
export function humanCheckOf(answer, work, page) {
  const samePage = ['attempt', 'step', 'generation'].every((key) => answer?.page?.[key] === page.id?.[key]);
  const same = answer && answer.work === work && samePage;
  const outcome = same && Object.hasOwn(HUMAN_CHECK_WORDS, answer.outcome) ? answer.outcome : 'unavailable';
  return `Checked: ${HUMAN_CHECK_WORDS[outcome]}`;
}
