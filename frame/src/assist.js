// The page assistant beside the page: its button in the toolbar, which acts on the page in front, after Reload,
// opens it for the space in front. It shows whether the
// assistant can read the page in front (and why not), the page it would read, and the conversation's messages with
// each reply's state; what the person types is asked with Enter, with the page attached when the box beside the field
// is ticked. The assistant answers the question at once with the reply's number or why it was not taken, and the
// reply itself arrives as changes: each change of the conversation shown reads the status again.

import { confirmingButton } from './confirm.js';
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

// One line per message: the person's words, or the reply's state with its fault, then its blocks in order: the
// text as written, each other block as it stands in brackets (a hand-over has its own card).
export function assistMessageText(message) {
  if (message.kind === 'person') return `You: ${message.text}`;
  const text = (message.blocks ?? []).map(blockLine).filter(Boolean).join(' ');
  return `${replyHead(message)}${text ? `: ${text}` : ''}`;
}
function blockLine(block) {
  if (block?.kind === 'text') return block.text;
  const line = blockStatus(block);
  return line ? `[${line}]` : '';
}

// How a step or a search stands, as the panel says it: one that waits names what it would commit.
const STEP_WORDS = Object.freeze({
  running: 'running', confirm: 'waits for your approval', done: 'done', declined: 'declined', failed: 'failed',
  skipped: 'skipped',
});
const STEP_REASONS = Object.freeze({
  refused: 'refused', unsuitable: 'not a control it can use', page_changed: 'the page changed',
  no_effect: 'no effect',
});
export function stepStateText(step) {
  const state = STEP_WORDS[step?.state] ?? String(step?.state ?? '');
  if (step?.state === 'confirm' && step.category) return `${state} (${step.category})`;
  if (step?.state === 'failed' && step.reason) return `${state}: ${STEP_REASONS[step.reason] ?? step.reason}`;
  return state;
}
const STYLE_WORDS = Object.freeze({
  proposed: 'proposed', applied: 'applied', declined: 'declined', rejected: 'no rule passed',
  full: 'the site has no room for another style',
});
const PAUSE_WORDS = Object.freeze({ took_over: 'paused: you used the page' });

// What a block other than text says, one line; none for a block with nothing to say or of a kind shown elsewhere.
export function blockStatus(block) {
  switch (block?.kind) {
    case 'items':
      return (block.items ?? []).map((item) => `${item.n}. ${item.title}`).join('; ');
    case 'opened':
      return (block.tabs ?? []).map((row) => `${row.host}: ${row.state}`).join('; ');
    case 'steps':
      return (block.steps ?? []).map((step) => `${step.label}: ${stepStateText(step)}`).join('; ');
    case 'search':
      return `Search ${block.destination} for ${block.query}: ${stepStateText(block)}`;
    case 'paused':
      return PAUSE_WORDS[block.reason] ?? `paused: ${block.reason}`;
    case 'style': {
      const style = block.style ?? {};
      return `Style "${style.summary}" for ${style.site}: ${STYLE_WORDS[style.state] ?? style.state}`;
    }
    default:
      return '';
  }
}

// What the person can answer in a block, with the decision each button sends: a step or search that waits on
// them, a proposed style; a paused reply is continued instead.
export function blockAnswers(block) {
  const waits = (block?.kind === 'steps' && (block.steps ?? []).some((step) => step?.state === 'confirm')) ||
    (block?.kind === 'search' && block.state === 'confirm');
  if (waits) return [{ label: 'Approve', decision: 'approve' }, { label: 'Decline', decision: 'decline' }];
  if (block?.kind === 'style' && block.style?.state === 'proposed') {
    return [{ label: 'Apply', decision: 'approve' }, { label: 'Decline', decision: 'decline' }];
  }
  return [];
}
// A reply's state with its fault, which heads its text.
export function replyHead(message) {
  const fault = message.fault ? `: ${assistWord(message.fault.reason)}` : '';
  return `Assistant (${message.state}${fault})`;
}

// A reply still being written (or waiting on the person) can be stopped.
export function replyRunning(status) {
  const last = (status?.conversation?.messages ?? []).at(-1);
  return last?.kind === 'reply' && ['working', 'waiting', 'paused'].includes(last.state);
}

// The question the panel sends for the status shown: the words typed, or a suggestion with none; the page in front
// when the box is ticked, and the element the person picked on it.
export function askRequest(status, text, attachPage, { suggestion = null, pick = null } = {}) {
  const attachments = attachPage && status.tab ? [{ kind: 'page', tab: status.tab }] : [];
  if (pick && pick.tab === status.tab) attachments.push({ kind: 'element', tab: pick.tab, pick: pick.pick });
  return { space: status.space, conversation: status.conversation.id, text, suggestion, attachments };
}

// The one-click starts the native side offers for the page, by the labels the panel gives them.
const SUGGESTION_WORDS = Object.freeze({
  summarize: 'Summarize', key_points: 'Key points', key_numbers: 'Key numbers', catch: 'What\'s the catch?',
  explain: 'Explain it simply', steps: 'The steps', compare: 'Compare the options', picks: 'Worth opening',
  redesign: 'Redesign this site', darker: 'Make it darker', readable: 'Make it easier to read',
});
export function suggestionsOf(status) {
  const offered = Array.isArray(status?.suggestions) ? status.suggestions : [];
  return [...new Set(offered)].filter((kind) => SUGGESTION_WORDS[kind]).map((kind) => ({ kind, label: SUGGESTION_WORDS[kind] }));
}

// A reply's text cut at its cite marks ("⟦n⟧", written only by the native side): plain runs, and the marks that
// name a cite the block holds, with the page's words they stand for. A mark of a cite the block does not hold stays
// text. An inert reply's marks no longer jump to their page.
const CITE_MARK = /\u27e6(\d{1,3})\u27e7/g;
export function citedPieces(block, inert = false) {
  const text = typeof block?.text === 'string' ? block.text : '';
  const cites = new Map((Array.isArray(block?.cites) ? block.cites : []).map((cite) => [cite?.n, cite]));
  const pieces = [];
  let from = 0;
  for (const found of text.matchAll(CITE_MARK)) {
    const cite = cites.get(Number(found[1]));
    if (!cite) continue;
    if (found.index > from) pieces.push({ text: text.slice(from, found.index) });
    pieces.push({ cite: cite.n, excerpt: String(cite.excerpt ?? ''), host: String(cite.host ?? ''), live: !inert });
    from = found.index + found[0].length;
  }
  if (from < text.length) pieces.push({ text: text.slice(from) });
  return pieces;
}

// The hand-overs a reply offers, with where they sit: only an offered one can still be continued or declined.
export function handoffsOf(message) {
  if (message?.kind !== 'reply') return [];
  return (message.blocks ?? []).flatMap((block, index) => {
    if (block?.kind !== 'handoff' || !block.handoff) return [];
    const { title, summary, state } = block.handoff;
    return [{
      reply: message.id, block: index, title: String(title ?? ''), summary: String(summary ?? ''),
      state: String(state?.state ?? ''), work: state?.state === 'started' ? String(state.work ?? '') : '',
    }];
  });
}

// The stored styles of the site in the tab shown, as the panel lists them to switch on and off; none of another tab.
export const STYLES_SHOWN = 16;
export function stylesOf(answer, tab) {
  if (!answer || answer.tab !== tab || !Array.isArray(answer.styles)) return [];
  return answer.styles
    .filter((style) => typeof style?.id === 'string' && style.id)
    .slice(0, STYLES_SHOWN)
    .map((style) => ({
      id: style.id, enabled: style.enabled === true,
      text: `${String(style.summary || 'Page style')} (${style.enabled === true ? 'on' : 'off'})`,
    }));
}

// The space's past conversations, newest first, as the history lists them; none of another space.
export const HISTORY_SHOWN = 20;
export function historyOf(answer, space) {
  const rows = Array.isArray(answer?.conversations) ? answer.conversations : [];
  return rows
    .filter((row) => row?.space === space && typeof row.id === 'string' && row.id)
    .sort((a, b) => (Number(b.updated_ms) || 0) - (Number(a.updated_ms) || 0))
    .slice(0, HISTORY_SHOWN)
    .map((row) => ({ id: row.id, title: String(row.title || 'Untitled conversation') }));
}

// The panel; `shown()` is told as it opens, and `hide()` of the answer puts it away.
export function mountAssist(shell, { invoke, on, retitle, openWork = () => {}, shown = () => {} }) {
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
  // The box says what it does beside it: a bare box in the column tells the person nothing.
  const attachRow = element('label', 'assist-attach');
  attachRow.append(attach, ' Attach the page');
  const said = element('p');
  said.setAttribute('data-nomvel-assist-said', '');
  const stop = button('Stop', 'Stop the reply', 'data-nomvel-assist-stop');
  const close = button('Close');
  // Below the conversation, so that the question keeps its row: the suggestions for the page, the element picked on
  // it, and the space's past conversations.
  const suggestions = element('div');
  suggestions.setAttribute('data-nomvel-assist-suggestions', '');
  const pickButton = button('Pick an element', 'Pick an element of the page', 'data-nomvel-assist-pick');
  const picked = element('p');
  picked.setAttribute('data-nomvel-assist-picked', '');
  // While the person picks on the page, the panel can end the pick (Escape on the page ends it too).
  const cancelPick = button('Cancel pick', 'Stop picking an element', 'data-nomvel-assist-pick-cancel');
  cancelPick.hidden = true;
  const fresh = button('New conversation', 'Start a new conversation', 'data-nomvel-assist-new');
  const historyButton = button('History', 'Past conversations of this space', 'data-nomvel-assist-history');
  const history = element('ul');
  history.setAttribute('data-nomvel-assist-past', '');
  history.setAttribute('aria-label', 'Past conversations');
  // The site's own styles the assistant made, each switched on or off for the tab in front.
  const stylesButton = button('Page styles', 'Styles of this site', 'data-nomvel-assist-styles');
  const styles = element('ul');
  styles.setAttribute('data-nomvel-assist-style-list', '');
  styles.setAttribute('aria-label', 'Styles of this site');
  view.append(text, attachRow, status, said, list, stop, suggestions, pickButton, cancelPick, picked, fresh, historyButton, history,
    stylesButton, styles, close);
  // After Reload, so that the buttons at the toolbar's end keep their places.
  const reload = shell.querySelector('.toolbar > [data-nomvel-reload]');
  if (reload) reload.after(open);
  else shell.append(open);
  shell.append(view);

  const state = { space: '', shown: false, status: null, reads: 0, pick: null, picking: null, past: null, styles: null };
  const fail = (name) => (error) => console.error('[nomvel]', name, error);
  function messageTexts() { return (state.status?.conversation?.messages ?? []).map(assistMessageText); }

  // A reply's text with its cite marks as buttons: the native side scrolls the page to the passage cited.
  function renderText(message, block) {
    const shown = element('p');
    for (const piece of citedPieces(block, message.inert === true)) {
      if (piece.text !== undefined) {
        shown.append(document.createTextNode(piece.text));
        continue;
      }
      const mark = button(`[${piece.cite}]`, `Source ${piece.cite}: ${piece.excerpt}`, 'data-nomvel-assist-cite');
      mark.disabled = !piece.live;
      mark.addEventListener('click', () => {
        const conversation = state.status?.conversation?.id;
        if (!conversation) return;
        invoke('page_assist_cite', { conversation, reply: message.id, n: piece.cite }).catch(fail('page_assist_cite'));
      });
      shown.append(mark);
    }
    return shown;
  }
  // A hand-over the reply offers: Continue in Work starts it with the page's context, which the pane then shows.
  function renderHandoff(handoff) {
    const shown = element('div', 'assist-handoff');
    shown.setAttribute('data-nomvel-assist-handoff', handoff.state);
    shown.append(element('p', '', `${handoff.title}: ${handoff.summary}`));
    const conversation = state.status?.conversation?.id;
    if (handoff.state === 'offered' && conversation) {
      const go = button('Continue in Work', `Continue in Work: ${handoff.title}`, 'data-nomvel-assist-continue');
      go.addEventListener('click', () => {
        go.disabled = true;
        invoke('page_assist_continue', { conversation, reply: handoff.reply, block: handoff.block }).then((answer) => {
          said.textContent = answer?.fault ? `Not handed over: ${assistWord(answer.fault.reason)}` : '';
          if (answer?.work) openWork(answer.work);
          read();
        }, fail('page_assist_continue'));
      });
      const no = button('Not now', `Not now: ${handoff.title}`, 'data-nomvel-assist-decline');
      no.addEventListener('click', () => {
        invoke('page_assist_decide', { conversation, reply: handoff.reply, block: handoff.block, decision: 'decline' })
          .then(() => read(), fail('page_assist_decide'));
      });
      shown.append(go, no);
    } else if (handoff.work) {
      const see = button('Open in Work', `Open in Work: ${handoff.title}`, 'data-nomvel-assist-open-work');
      see.addEventListener('click', () => openWork(handoff.work));
      shown.append(see);
    }
    return shown;
  }
  // A block other than text: its line, and what the person can answer or do in it.
  function renderBlock(message, block, index) {
    const shown = element('div', 'assist-block');
    shown.setAttribute('data-nomvel-assist-block', block.kind);
    const conversation = state.status?.conversation?.id;
    if (block.kind === 'items') {
      // Hovering a card emphasises its mark on the page; leaving it clears the emphasis.
      const focus = (n) => {
        if (!conversation) return;
        invoke('page_assist_focus', { conversation, reply: message.id, block: index, n })
          .catch(fail('page_assist_focus'));
      };
      for (const item of block.items ?? []) {
        const card = element('p', 'assist-item', [`${item.n}. ${item.title}`, ...(item.meta ?? [])].join(' \u00b7 '));
        card.setAttribute('data-nomvel-assist-item', String(item.n));
        card.addEventListener('mouseenter', () => focus(item.n));
        card.addEventListener('mouseleave', () => focus(null));
        shown.append(card);
      }
      return shown;
    }
    if (block.kind === 'opened') {
      // A row whose tab exists shows that tab.
      for (const row of block.tabs ?? []) {
        const line = `${row.host}: ${row.state}`;
        if (!row.tab) {
          shown.append(element('p', '', line));
          continue;
        }
        const go = button(line, `Show ${row.host}`, 'data-nomvel-assist-opened');
        go.addEventListener('click', () => invoke('tabs_activate', { id: row.tab }).catch(fail('tabs_activate')));
        shown.append(go);
      }
      return shown;
    }
    shown.append(element('p', '', blockStatus(block)));
    if (!conversation || message.inert === true) return shown;
    for (const answer of blockAnswers(block)) {
      const decide = button(answer.label, `${answer.label}: ${blockStatus(block)}`, `data-nomvel-assist-${answer.decision}`);
      decide.addEventListener('click', () => {
        decide.disabled = true;
        invoke('page_assist_decide', { conversation, reply: message.id, block: index, decision: answer.decision })
          .then(() => read(), fail('page_assist_decide'));
      });
      shown.append(decide);
    }
    if (block.kind === 'paused' && message.state === 'paused') {
      const resume = button('Continue', 'Continue the reply: it reads the page again', 'data-nomvel-assist-resume');
      resume.addEventListener('click', () => {
        resume.disabled = true;
        invoke('page_assist_resume', { conversation, reply: message.id }).then(() => read(), fail('page_assist_resume'));
      });
      shown.append(resume);
    }
    return shown;
  }
  function renderMessage(message, line) {
    const row = element('li');
    if (message?.kind !== 'reply') {
      row.textContent = line;
      return row;
    }
    const blocks = message.blocks ?? [];
    row.append(element('p', '', blocks.length ? replyHead(message) : line));
    const handoffs = new Map(handoffsOf(message).map((handoff) => [handoff.block, handoff]));
    blocks.forEach((block, index) => {
      if (block?.kind === 'text') row.append(renderText(message, block));
      else if (handoffs.has(index)) row.append(renderHandoff(handoffs.get(index)));
      else if (block?.kind) row.append(renderBlock(message, block, index));
    });
    return row;
  }
  function renderSuggestions() {
    const offered = state.status?.conversation?.messages?.length ? [] : suggestionsOf(state.status);
    suggestions.replaceChildren(...offered.map((suggestion) => {
      const start = button(suggestion.label, suggestion.label, 'data-nomvel-assist-suggestion');
      start.addEventListener('click', () => ask('', suggestion.kind));
      return start;
    }));
  }
  function renderPick() {
    const pick = state.pick && state.pick.tab === state.status?.tab ? state.pick : null;
    pickButton.hidden = !state.status?.can_pick || Boolean(pick) || Boolean(state.picking);
    cancelPick.hidden = !state.picking;
    picked.replaceChildren();
    if (!pick) return;
    picked.append(document.createTextNode(`Picked: ${pick.label} (${pick.host}) `));
    const detach = button('Detach', 'Detach the picked element', 'data-nomvel-assist-detach');
    detach.addEventListener('click', () => {
      invoke('page_assist_detach', { tab: pick.tab, pick: pick.pick }).catch(fail('page_assist_detach'));
      state.pick = null;
      render();
    });
    picked.append(detach);
  }
  function renderHistory() {
    history.hidden = !state.past;
    history.replaceChildren(...(state.past ?? []).map((past) => {
      const row = element('li');
      const reopen = button(past.title, `Open ${past.title}`, 'data-nomvel-assist-past-open');
      reopen.addEventListener('click', () => {
        invoke('page_assist_open', { space: state.space, conversation: past.id }).then(() => {
          state.past = null;
          read();
        }, fail('page_assist_open'));
      });
      // A conversation deleted is gone: the first press asks, a second one deletes it.
      const forget = confirmingButton('Delete', `Press again to delete ${past.title}`, () => {
        invoke('page_assist_delete', { space: state.space, conversation: past.id }).then(() => readHistory(), fail('page_assist_delete'));
      }, `Delete ${past.title}`);
      forget.setAttribute('data-nomvel-assist-past-delete', '');
      row.append(reopen, forget);
      return row;
    }));
    // Asked for and none there: the list says so, or the click would seem to do nothing.
    if (state.past?.length === 0) history.append(element('li', '', 'No earlier conversations in this space'));
  }
  function renderStyles() {
    const tab = state.status?.tab ?? null;
    stylesButton.hidden = !tab;
    const shown = state.styles && state.styles.tab === tab ? state.styles.rows : null;
    styles.hidden = !shown;
    styles.replaceChildren(...(shown ?? []).map((style) => {
      const row = element('li');
      const toggle = button(style.text, `${style.enabled ? 'Turn off' : 'Turn on'} ${style.text}`, 'data-nomvel-assist-style');
      toggle.addEventListener('click', () => {
        invoke('page_style_toggle', { tab, style: style.id, enabled: !style.enabled }).then((answer) => takeStyles(tab, answer),
          fail('page_style_toggle'));
      });
      // The site holds a bounded number of styles: removing one makes room for another.
      const remove = button('Remove', `Remove ${style.text}`, 'data-nomvel-assist-style-remove');
      remove.addEventListener('click', () => {
        invoke('page_style_remove', { tab, style: style.id }).then((answer) => takeStyles(tab, answer),
          fail('page_style_remove'));
      });
      row.append(toggle, remove);
      return row;
    }));
    if (shown?.length === 0) styles.append(element('li', '', 'No styles for this site yet'));
  }
  function takeStyles(tab, answer) {
    if (tab !== state.status?.tab) return;
    state.styles = { tab, rows: stylesOf(answer, tab) };
    render();
  }
  function render() {
    view.hidden = !state.shown;
    status.textContent = assistStatusText(state.status);
    const messages = state.status?.conversation?.messages ?? [];
    list.replaceChildren(...messageTexts().map((line, index) => renderMessage(messages[index], line)));
    stop.hidden = !replyRunning(state.status);
    renderSuggestions();
    renderPick();
    renderHistory();
    renderStyles();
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
      fail('page_assist_status'),
    );
  }
  function readHistory() {
    const space = state.space;
    if (!space) return;
    invoke('page_assist_history', { space }).then((answer) => {
      if (space !== state.space) return;
      state.past = historyOf(answer, space);
      render();
    }, fail('page_assist_history'));
  }
  function ask(words, suggestion = null) {
    if (!state.status) return;
    const request = askRequest(state.status, words, attach.checked, { suggestion, pick: state.pick });
    invoke('page_assist_ask', { request }).then(
      (answer) => {
        said.textContent = answer?.fault ? `Not asked: ${assistWord(answer.fault.reason)}` : '';
        if (!answer?.fault) {
          if (words && text.value === words) text.value = '';
          // The picked element went with the message.
          state.pick = null;
        }
        render();
        read();
      },
      (error) => {
        said.textContent = 'Not asked: unavailable';
        render();
        console.error('[nomvel] page_assist_ask', error);
      },
    );
  }
  pickButton.addEventListener('click', () => {
    const tab = state.status?.tab;
    if (!tab || !state.space) return;
    state.picking = tab;
    render();
    const settle = () => { if (state.picking === tab) state.picking = null; };
    invoke('page_assist_pick', { space: state.space, tab }).then((answer) => {
      settle();
      said.textContent = answer?.fault ? `Not picked: ${assistWord(answer.fault.reason)}` : '';
      state.pick = answer?.pick ?? null;
      render();
    }, (error) => {
      settle();
      render();
      fail('page_assist_pick')(error);
    });
  });
  // The pick's own answer (no element) ends the picking state.
  cancelPick.addEventListener('click', () => {
    if (state.picking) invoke('page_assist_pick_cancel', { tab: state.picking }).catch(fail('page_assist_pick_cancel'));
  });
  fresh.addEventListener('click', () => {
    if (!state.space) return;
    invoke('page_assist_new', { space: state.space }).then(() => read(), fail('page_assist_new'));
  });
  stylesButton.addEventListener('click', () => {
    const tab = state.status?.tab;
    if (!tab) return;
    if (state.styles?.tab === tab) {
      state.styles = null;
      render();
      return;
    }
    invoke('page_styles', { tab }).then((answer) => takeStyles(tab, answer), fail('page_styles'));
  });
  historyButton.addEventListener('click', () => {
    if (state.past) {
      state.past = null;
      render();
    } else {
      readHistory();
    }
  });
  text.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || !text.value || !state.status) return;
    ask(text.value);
  });
  // The reply ends as cancelled; its end arrives as a change like every other.
  stop.addEventListener('click', () => {
    if (!state.space) return;
    invoke('page_assist_stop', { space: state.space }).catch(fail('page_assist_stop'));
  });
  open.addEventListener('click', () => {
    shown();
    state.shown = true;
    read();
  });
  // The pages of the space lose the panel's marks and picks, and a pick in progress ends.
  close.addEventListener('click', () => {
    if (state.space) invoke('page_assist_close', { space: state.space }).catch(fail('page_assist_close'));
    Object.assign(state, { shown: false, status: null, pick: null, past: null, styles: null });
    said.textContent = '';
    render();
  });
  on('nomvel:items', (items) => {
    const space = items?.active_space_id ?? '';
    if (space !== state.space) Object.assign(state, { space, status: null, pick: null, past: null, styles: null });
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
    // Ask Nomvel (its key, the Tools menu's entry) opens the panel with the caret in the question, or puts it away.
    toggle: () => {
      if (state.shown) return close.click();
      open.click();
      text.focus();
    },
    // Another view took the panel's place in the column: the panel is put away as its Close does.
    hide: () => (state.shown ? close.click() : undefined),
    title: () => (state.shown
      ? `${status.textContent}${said.textContent ? `; ${said.textContent}` : ''}: ${messageTexts().join(' | ')}`
      : ''),
  };
}
