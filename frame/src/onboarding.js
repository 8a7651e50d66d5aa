// Onboarding: the network question, then one button that finishes onboarding.
import { followWindowMaterial, invoke, start, uiReady } from './contract.js';

const root = document.getElementById('root');
const heading = document.createElement('h1');
heading.textContent = 'Welcome to Nomvel';

// The network features that reach other servers on their own; each stays off unless the person ticks it.
const QUESTIONS = [
  ['updates', 'Check for updates of Nomvel'],
  ['blockerLists', 'Download updates of the content blocker’s filter lists'],
  ['extensionUpdates', 'Check for updates of installed extensions'],
  ['siteIcons', 'Fetch the icons of sites'],
  ['searchSuggestions', 'Show search suggestions while typing an address'],
];
const question = document.createElement('fieldset');
question.id = 'network';
const legend = document.createElement('legend');
legend.textContent = 'Which network features may Nomvel use?';
question.append(legend);
const boxes = {};
for (const [key, text] of QUESTIONS) {
  const label = document.createElement('label');
  const box = document.createElement('input');
  box.type = 'checkbox';
  box.name = key;
  boxes[key] = box;
  label.append(box, ' ', text);
  const row = document.createElement('div');
  row.append(label);
  question.append(row);
}

// The answer is written by the shell after the command returns: finishing before it is written would find the
// question unanswered and switch every feature off over the person's choices. An acknowledged operation reads as
// unknown, so anything but pending means it was processed; the wait is bounded.
async function processed(admission) {
  const id = admission && admission.operation_id;
  if (!admission || !admission.accepted || typeof id !== 'string') return;
  for (let i = 0; i < 50; i += 1) {
    const status = await invoke('operation_status', { operationId: id });
    if (!status || status.state !== 'pending') return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

const finish = document.createElement('button');
finish.type = 'button';
finish.id = 'finish';
finish.textContent = 'Get started';
finish.addEventListener('click', async () => {
  finish.disabled = true;
  const choices = Object.fromEntries(QUESTIONS.map(([key]) => [key, boxes[key].checked]));
  try {
    const admission = await invoke('onboarding_network_consent', { choices });
    await processed(admission);
  } catch (error) {
    // Finishing without an answer still leaves every network feature off.
    console.error('[nomvel] onboarding_network_consent', error);
  }
  invoke('onboarding_finish').catch((error) => {
    finish.disabled = false;
    console.error('[nomvel] onboarding_finish', error);
  });
});
root.append(heading, question, finish);

followWindowMaterial();
start();
uiReady().catch((error) => console.error('[nomvel] ui_ready', error));
