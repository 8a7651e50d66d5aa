// The time from a run's newest step to its line in the Work pane, with 1,000 steps already in the run: the
// projection read's answer as the bridge hands it over (JSON text), taken into the view of the open Work and rendered,
// until the pane's "Done so far" list ends with the new step's line. The pane asks after a live run once a second
// (FOLLOW_INTERVAL in work.js), so a person sees a step at most that much later plus the figure measured here.
//
//   taskset -c 2 node frame/bench/work_pane_bench.mjs [steps] [rounds]
import { performance } from 'node:perf_hooks';

import { mountOpenWork } from '../src/work.js';
import { projectionOf, workView } from '../src/work_run.js';

// Just enough of the document for what the pane builds: elements with children, attributes and listeners.
class FakeNode {
  constructor(tag) {
    Object.assign(this, { tag, textContent: '', hidden: false, dataset: {}, attributes: {}, children: [] });
  }
  setAttribute(name, value) { this.attributes[name] = value; }
  addEventListener() {}
  append(...nodes) { this.children.push(...nodes); }
  replaceChildren(...nodes) { this.children = nodes; }
}
globalThis.document = {
  createElement: (tag) => new FakeNode(tag),
  createTextNode: (text) => Object.assign(new FakeNode('#text'), { textContent: text }),
};

const steps = Number(process.argv[2] ?? 1_000);
const rounds = Number(process.argv[3] ?? 300);

// A lead run as the native side keeps it: its turns, the pages it read with their notes, one search in ten.
function step(index) {
  const id = `S${String(index).padStart(6, '0')}`;
  if (index % 5 === 0) return { id, turn: index, kind: { kind: 'turn' }, status: 'succeeded' };
  if (index % 10 === 1) return { id, turn: index, kind: { kind: 'search', query: `opening hours ${index}` }, status: 'succeeded' };
  return {
    id, turn: index, status: 'succeeded', note: `Read the page of branch ${index}`,
    kind: { kind: 'read', url: `http://127.0.0.1:8080/branch/${index}` }, evidence: `X${index}`,
  };
}
function answerText(count) {
  const projection = {
    version: 1,
    work: {
      id: 'W', profile: 'P', schema_version: 2, revision: String(count), objective: 'Find the opening hours of every branch',
      objective_author: 'user', status: 'plan_ready', lifecycle: 'active', questions: [],
      plan: { draft: { id: 'PL', nodes: Array.from({ length: 8 }, (_, i) => ({ id: `N${i}`, objective: `Branch group ${i}` })) } },
    },
    executions: [{
      id: 'E', status: 'running', title: 'Opening hours',
      attempts: Array.from({ length: 8 }, (_, i) => ({ id: `A${i}`, node: `N${i}`, status: 'running', usage: { model_tokens: 900 * i, cost_micro_usd: 40 * i, operations: i, accounting: 'exact' } })),
      parts: Array.from({ length: 4 }, (_, i) => ({ id: `P${i}`, title: `Hand ${i}`, state: 'running', goal: 'Read branches' })),
      artifacts: [], provider_evidence: [], user_artifacts: [],
      steps: Array.from({ length: count }, (_, i) => step(i + 1)),
    }],
    interrupted: [], owners: [],
  };
  return JSON.stringify({ reply: { kind: 'projection', projection } });
}

const container = new FakeNode('div');
const pane = mountOpenWork(container, { act: async () => '', openPage: () => {}, resolve: () => null });
const done = container.children.find((node) => 'data-nomvel-work-done' in node.attributes);

// Each round's answer is one step longer than the last, as a run that goes on: its newest step is the event.
const answers = Array.from({ length: rounds }, (_, round) => answerText(steps + round));
const took = [];
for (let round = 0; round < rounds; round += 1) {
  const newest = step(steps + round);
  const wanted = `${newest.note ?? (newest.kind.kind === 'search' ? `searched ${newest.kind.query}` : newest.kind.kind)} (succeeded)`;
  const started = performance.now();
  const view = workView(projectionOf(JSON.parse(answers[round])));
  pane.render(view, null);
  const shown = done.children.at(-1)?.textContent;
  took.push(performance.now() - started);
  // A turn writes no line; the list then ends with the step before it.
  if (newest.kind.kind !== 'turn' && shown !== wanted) throw new Error(`round ${round}: shown "${shown}", wanted "${wanted}"`);
}
took.sort((a, b) => a - b);
const at = (share) => took[Math.min(took.length - 1, Math.floor(share * took.length))].toFixed(3);
const bytes = (answers.at(-1).length / 1024).toFixed(0);
console.log(`run event to pane line, ${steps} steps in the run (answer ${bytes} KiB), ${rounds} rounds: ` +
  `median ${at(0.5)} ms, p95 ${at(0.95)} ms, max ${at(1)} ms`);
