// The page assistant beside the page: its button in the toolbar, which acts on the page in front, after Reload,
// opens it for the space in front. It shows whether the
// assistant can read the page in front (and why not), the page it would read, and the conversation's messages with
// each reply's state; what the person types is asked with Enter, with the page attached when the box beside the field
// is ticked. The assistant answers the question at once with the reply's number or why it was not taken, and the
// reply itself arrives as changes: each change of the conversation shown reads the status again.

import { button, element, input } from './dom.js';

// Why the page cannot be read, or why a question was not taken, as the panel says it.
const assistWords = {
  ready: 'ready',
  ai_off: 'AI is switched off',
  private: 'not in a private window',
  not_web: 'this is not a web page',
  sensitive: 'this site is never read',
  no_model: 'no model is set up for the page assistant',
  loading: 'the page is still loading',
  unsupported: 'this page cannot be read',
  unavailable: 'unavailable',
  busy: 'a reply is still being written',
  invalid: 'the question was not understood',
  no_selection: 'nothing is selected',
  unreadable: 'the page could not be read',
  page_changed: 'the page changed',
  no_answer: 'the page did not answer',
  step_failed: 'a step failed',
  too_long: 'the page is too long',
  model: 'the model call failed',
};
export function assistWord(reason) { return assistWords[reason] ?? String(reason); }

// The status line: the page the assistant would read, then whether it can.
export function assistStatusText(status) {
  if (!status) return 'Assistant: asking';
  const page = status.page ? `${status.page.title || status.page.host} (${status.page.host}): ` : '';
  return `Assistant: ${page}${assistWord(status.availability)}`;
}

// One line per message: the person's words, or the reply's state with its fault.
export function assistMessageText(message) {
  if (message.kind === 'person') return `You: ${message.text}`;
  const fault = message.fault ? `: ${assistWord(message.fault.reason)}` : '';
  const text = (message.blocks ?? []).filter((block) => block.kind === 'text').map((block) => block.text).join(' ');
  return `Assistant (${message.state}${fault})${text ? `: ${text}` : ''}`;
}

// A reply still being written (or waiting on the person) can be stopped.
export function replyRunning(status) {
  const last = (status?.conversation?.messages ?? []).at(-1);
  return last?.kind === 'reply' && ['working', 'waiting', 'paused'].includes(last.state);
}

// The question the panel sends for the status shown.
export function askRequest(status, text, attachPage) {
  return {
    space: status.space,
    conversation: status.conversation.id,
    text,
    suggestion: null,
    attachments: attachPage && status.tab ? [{ kind: 'page', tab: status.tab }] : [],
  };
}

export function mountAssist(shell, { invoke, on, retitle }) {
  const open = button('\u2726', 'Page assistant', 'data-nomvel-assist-open');
  const view = element('div', 'assist');
  view.hidden = true;
  view.setAttribute('data-nomvel-assist', '');
  const status = element('p');
  status.setAttribute('data-nomvel-assist-status', '');
  const list = element('ul');
  list.setAttribute('data-nomvel-assist-messages', '');
  const text = input('text', 'Ask about this page', 'data-nomvel-assist-text');
  const attach = input('checkbox', 'Attach the page', 'data-nomvel-assist-attach');
  attach.checked = true;
  const said = element('p');
  said.setAttribute('data-nomvel-assist-said', '');
  const stop = button('Stop', 'Stop the reply', 'data-nomvel-assist-stop');
  const close = button('Close');
  view.append(status, text, attach, said, list, stop, close);
  // After Reload, so that the buttons at the toolbar's end keep their places.
  const reload = shell.querySelector('.toolbar > [data-nomvel-reload]');
  if (reload) reload.after(open);
  else shell.append(open);
  shell.append(view);

  const state = { space: '', shown: false, status: null, reads: 0 };
  function messageTexts() { return (state.status?.conversation?.messages ?? []).map(assistMessageText); }
  function render() {
    view.hidden = !state.shown;
    status.textContent = assistStatusText(state.status);
    list.replaceChildren(...messageTexts().map((line) => element('li', '', line)));
    stop.hidden = !replyRunning(state.status);
    retitle();
  }
  // Only the latest read is shown: an answer for another space, or overtaken by a later read, is dropped.
  function read() {
    if (!state.shown || !state.space) return render();
    const asked = ++state.reads;
    invoke('page_assist_status', { space: state.space, tab: null }).then(
      (answer) => {
        if (asked !== state.reads || answer?.space !== state.space) return;
        state.status = answer;
        render();
      },
      (error) => console.error('[nomvel] page_assist_status', error),
    );
  }
  text.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || !text.value || !state.status) return;
    const words = text.value;
    invoke('page_assist_ask', { request: askRequest(state.status, words, attach.checked) }).then(
      (answer) => {
        said.textContent = answer?.fault ? `Not asked: ${assistWord(answer.fault.reason)}` : '';
        render();
        if (!answer?.fault && text.value === words) text.value = '';
        read();
      },
      (error) => {
        said.textContent = 'Not asked: unavailable';
        render();
        console.error('[nomvel] page_assist_ask', error);
      },
    );
  });
  // The reply ends as cancelled; its end arrives as a change like every other.
  stop.addEventListener('click', () => {
    if (!state.space) return;
    invoke('page_assist_stop', { space: state.space }).catch((error) => console.error('[nomvel] page_assist_stop', error));
  });
  open.addEventListener('click', () => {
    state.shown = true;
    read();
  });
  close.addEventListener('click', () => {
    Object.assign(state, { shown: false, status: null });
    said.textContent = '';
    render();
  });
  on('nomvel:items', (items) => {
    const space = items?.active_space_id ?? '';
    if (space !== state.space) Object.assign(state, { space, status: null });
    read();
  });
  // What the page in front is changes with its tab: read again once the tab shown, or any while none is, changed.
  on('nomvel:tab', (tab) => {
    if (!state.status?.tab || tab?.id === state.status.tab) read();
  });
  on('nomvel:page-assist-changed', (change) => {
    if (change?.space === state.space) read();
  });
  // What the window's title says of the panel while it is open: its status line, why the last question was not
  // asked, and the messages.
  return {
    title: () => (state.shown
      ? `${status.textContent}${said.textContent ? `; ${said.textContent}` : ''}: ${messageTexts().join(' | ')}`
      : ''),
  };
}
