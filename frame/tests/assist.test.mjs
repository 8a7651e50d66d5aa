// What the page assistant panel says and asks.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  HISTORY_SHOWN, STYLES_SHOWN, askRequest, assistMessageText, assistStatusText, assistWord, blockAnswers, blockStatus,
  citedPieces, handoffsOf, historyOf, mountAssist, replyRunning, stylesOf, suggestionsOf,
} from '../src/assist.js';
import { FakeNode, fakeDocument, settled } from './fake_dom.mjs';

const status = {
  version: 2, space: 's1', tab: 't1', availability: 'ready', page: { tab: 't1', host: 'a.example', title: 'A page' },
  conversation: { id: 'c1', title: null, messages: [], seq: 0 },
};

test('the status line names the page and whether it can be read', () => {
  const cases = [
    [null, 'Assistant: asking'],
    [status, 'Assistant: A page (a.example): ready'],
    [{ ...status, availability: 'no_model', page: { tab: 't1', host: 'b.example', title: '' } },
      'Assistant: b.example (b.example): no model is set up for the page assistant'],
    [{ ...status, availability: 'unavailable', page: null }, 'Assistant: unavailable'],
  ];
  for (const [shown, text] of cases) assert.equal(assistStatusText(shown), text);
  assert.equal(assistWord('something_new'), 'something_new');
});

test('a question names the conversation shown and attaches the tab in front only when asked', () => {
  assert.deepEqual(askRequest(status, 'hi', true),
    { space: 's1', conversation: 'c1', text: 'hi', suggestion: null, attachments: [{ kind: 'page', tab: 't1' }] });
  assert.deepEqual(askRequest(status, 'hi', false).attachments, []);
  assert.deepEqual(askRequest({ ...status, tab: null }, 'hi', true).attachments, []);
});

test('messages read as the person said them and as the reply stands', () => {
  const cases = [
    [{ kind: 'person', id: 1, text: 'What is this?' }, 'You: What is this?'],
    [{ kind: 'reply', id: 2, state: 'failed', blocks: [], fault: { reason: 'unavailable' } },
      'Assistant (failed: unavailable)'],
    [{ kind: 'reply', id: 2, state: 'working', blocks: [{ kind: 'text', text: 'It is' }, { kind: 'items', items: [] }],
      fault: null }, 'Assistant (working): It is'],
  ];
  for (const [message, text] of cases) assert.equal(assistMessageText(message), text);
});

test('only a reply still being written, waiting or paused can be stopped', () => {
  const withLast = (messages) => ({ ...status, conversation: { ...status.conversation, messages } });
  const person = { kind: 'person', id: 1, text: 'hi' };
  const reply = (state) => ({ kind: 'reply', id: 2, state, blocks: [], fault: null });
  const cases = [
    [null, false],
    [withLast([]), false],
    [withLast([person]), false],
    [withLast([person, reply('working')]), true],
    [withLast([person, reply('waiting')]), true],
    [withLast([person, reply('paused')]), true],
    [withLast([person, reply('done')]), false],
    [withLast([person, reply('cancelled')]), false],
  ];
  for (const [shown, running] of cases) assert.equal(replyRunning(shown), running);
});

test('a suggestion or a picked element goes with the question, the element only while its tab is in front', () => {
  const pick = { tab: 't1', pick: 'p1', label: 'Price table', host: 'a.example' };
  assert.deepEqual(askRequest(status, '', false, { suggestion: 'summarize' }),
    { space: 's1', conversation: 'c1', text: '', suggestion: 'summarize', attachments: [] });
  assert.deepEqual(askRequest(status, 'this?', true, { pick }).attachments,
    [{ kind: 'page', tab: 't1' }, { kind: 'element', tab: 't1', pick: 'p1' }]);
  assert.deepEqual(askRequest(status, 'this?', false, { pick: { ...pick, tab: 't2' } }).attachments, []);
});

test('the suggestions offered read by their labels, once each, and ones the panel does not know are left out', () => {
  assert.deepEqual(suggestionsOf({ suggestions: ['summarize', 'catch', 'summarize', 'levitate'] }),
    [{ kind: 'summarize', label: 'Summarize' }, { kind: 'catch', label: 'What\'s the catch?' }]);
  for (const shown of [null, {}, { suggestions: 'summarize' }]) assert.deepEqual(suggestionsOf(shown), []);
});

test('cite marks of the block\'s cites become marks with the page\'s words; others stay text', () => {
  const block = {
    kind: 'text',
    text: 'Opens at 9\u27e61\u27e7, closes at 5\u27e62\u27e7 and \u27e67\u27e7 is unknown.',
    cites: [{ n: 1, excerpt: 'Open from 9', tab: 't1', host: 'a.example' }, { n: 2, excerpt: 'until 5', tab: 't1', host: 'a.example' }],
  };
  assert.deepEqual(citedPieces(block), [
    { text: 'Opens at 9' },
    { cite: 1, excerpt: 'Open from 9', host: 'a.example', live: true },
    { text: ', closes at 5' },
    { cite: 2, excerpt: 'until 5', host: 'a.example', live: true },
    { text: ' and \u27e67\u27e7 is unknown.' },
  ]);
  // A reply whose pages changed since keeps its marks, which no longer jump.
  assert.equal(citedPieces(block, true).filter((piece) => piece.cite).every((piece) => !piece.live), true);
  // Brackets the model wrote around words are not marks.
  assert.deepEqual(citedPieces({ text: '\u27e6one\u27e7', cites: [{ n: 1 }] }), [{ text: '\u27e6one\u27e7' }]);
  assert.deepEqual(citedPieces(null), []);
});

test('a reply\'s hand-overs say where they sit and what became of them', () => {
  const handoff = (state) => ({ kind: 'handoff', handoff: { title: 'Compare', summary: 'Compare the plans', brings: [], state } });
  const reply = { kind: 'reply', id: 4, state: 'done', blocks: [{ kind: 'text', text: 'A job for Work.', cites: [] }, handoff({ state: 'offered' })] };
  assert.deepEqual(handoffsOf(reply),
    [{ reply: 4, block: 1, title: 'Compare', summary: 'Compare the plans', state: 'offered', work: '' }]);
  const started = { ...reply, blocks: [handoff({ state: 'started', work: 'W1' })] };
  assert.equal(handoffsOf(started)[0].work, 'W1');
  assert.deepEqual(handoffsOf({ kind: 'person', id: 3, text: 'hi' }), []);
});

test('the history lists the space\'s own past conversations, newest first and bounded', () => {
  const answer = {
    version: 2,
    conversations: [
      { id: 'old', title: 'Old one', space: 's1', updated_ms: 10 },
      { id: 'other', title: 'Elsewhere', space: 's2', updated_ms: 30 },
      { id: 'new', title: '', space: 's1', updated_ms: 20 },
      { id: '', title: 'No id', space: 's1', updated_ms: 40 },
    ],
  };
  assert.deepEqual(historyOf(answer, 's1'), [{ id: 'new', title: 'Untitled conversation' }, { id: 'old', title: 'Old one' }]);
  const many = { conversations: Array.from({ length: 50 }, (_, i) => ({ id: `c${i}`, title: 't', space: 's1', updated_ms: i })) };
  assert.equal(historyOf(many, 's1').length, HISTORY_SHOWN);
  assert.equal(historyOf(many, 's1')[0].id, 'c49');
  assert.deepEqual(historyOf(null, 's1'), []);
});


test('the panel\'s cite mark asks the native side to show its passage, and Continue in Work opens the Work started', async () => {
  const restore = fakeDocument();
  const reply = (id, inert) => ({
    kind: 'reply', id, state: 'done', fault: null, inert,
    blocks: [
      { kind: 'text', text: 'Opens at 9\u27e61\u27e7.', cites: [{ n: 1, excerpt: 'Open from 9', tab: 't1', host: 'a.example' }] },
      { kind: 'handoff', handoff: { title: 'Compare', summary: 'Compare the plans', brings: [], state: { state: 'offered' } } },
    ],
  });
  const shown = { ...status, conversation: { id: 'c1', title: 'Hours', seq: 4, messages: [{ kind: 'person', id: 1, text: 'When?' }, reply(2, false), reply(3, true)] } };
  const calls = [];
  const answers = { page_assist_status: shown, page_assist_continue: { work: 'W1', fault: null } };
  const handlers = {};
  const opened = [];
  const shell = new FakeNode('div');
  mountAssist(shell, {
    invoke: (name, args) => { calls.push([name, args]); return Promise.resolve(answers[name] ?? null); },
    on: (name, handler) => { handlers[name] = handler; },
    retitle: () => {},
    openWork: (work) => opened.push(work),
  });
  handlers['nomvel:items']({ active_space_id: 's1' });
  shell.all('data-nomvel-assist-open')[0].click();
  await settled();

  const marks = shell.all('data-nomvel-assist-cite');
  assert.equal(marks.length, 2);
  assert.equal(marks[0].attributes['aria-label'], 'Source 1: Open from 9');
  assert.equal(marks[1].disabled, true);  // the later reply's pages changed since
  marks[0].click();
  assert.deepEqual(calls.at(-1), ['page_assist_cite', { conversation: 'c1', reply: 2, n: 1 }]);

  shell.all('data-nomvel-assist-continue')[0].click();
  assert.deepEqual(calls.at(-1), ['page_assist_continue', { conversation: 'c1', reply: 2, block: 1 }]);
  await settled();
  assert.deepEqual(opened, ['W1']);

  // A hand-over Work refused says why, and opens nothing.
  answers.page_assist_continue = { work: null, fault: { reason: 'unavailable' } };
  shell.all('data-nomvel-assist-continue')[1].click();
  await settled();
  assert.deepEqual(opened, ['W1']);
  assert.equal(shell.all('data-nomvel-assist-said')[0].textContent, 'Not handed over: unavailable');

  // The site's styles of the tab in front: a click switches one off, and the answer is the list shown.
  answers.page_styles = { version: 1, tab: 't1', site: 'a.example', styles: [{ id: 's1', summary: 'Darker', css: '', enabled: true }] };
  answers.page_style_toggle = { ...answers.page_styles, styles: [{ id: 's1', summary: 'Darker', css: '', enabled: false }] };
  shell.all('data-nomvel-assist-styles')[0].click();
  await settled();
  shell.all('data-nomvel-assist-style')[0].click();
  assert.deepEqual(calls.at(-1), ['page_style_toggle', { tab: 't1', style: 's1', enabled: false }]);
  await settled();
  assert.equal(shell.all('data-nomvel-assist-style')[0].textContent, 'Darker (off)');
  // Removing it makes room on the site; the answer is the list left.
  answers.page_style_remove = { ...answers.page_styles, styles: [] };
  shell.all('data-nomvel-assist-style-remove')[0].click();
  assert.deepEqual(calls.at(-1), ['page_style_remove', { tab: 't1', style: 's1' }]);
  await settled();
  assert.equal(shell.all('data-nomvel-assist-style').length, 0);
  assert.deepEqual(shell.all('data-nomvel-assist-style-list')[0].children.map((row) => row.textContent), ['No styles for this site yet']);
  // A history asked for with nothing in it says so.
  answers.page_assist_history = { version: 1, space: 's1', conversations: [] };
  shell.all('data-nomvel-assist-history')[0].click();
  await settled();
  assert.equal(shell.all('data-nomvel-assist-past-open').length, 0);
  assert.deepEqual(shell.all('data-nomvel-assist-past')[0].children.map((row) => row.textContent), ['No earlier conversations in this space']);
  // A past conversation is deleted at the second press of its Delete; the first only asks.
  answers.page_assist_history = { version: 1, space: 's1', conversations: [{ id: 'old', space: 's1', title: 'Old one' }] };
  shell.all('data-nomvel-assist-history')[0].click();
  shell.all('data-nomvel-assist-history')[0].click();
  await settled();
  const deletes = () => calls.filter(([name]) => name === 'page_assist_delete');
  shell.all('data-nomvel-assist-past-delete')[0].click();
  assert.deepEqual(deletes(), []);
  shell.all('data-nomvel-assist-past-delete')[0].click();
  assert.deepEqual(deletes(), [['page_assist_delete', { space: 's1', conversation: 'old' }]]);
  await settled();
  restore();
});

test('Ask Nomvel opens the panel on the space in front and, pressed again, puts it away', async () => {
  const restore = fakeDocument();
  const calls = [];
  const handlers = {};
  const shell = new FakeNode('div');
  const assist = mountAssist(shell, {
    invoke: (name, args) => { calls.push([name, args]); return Promise.resolve(name === 'page_assist_status' ? status : null); },
    on: (name, handler) => { handlers[name] = handler; },
    retitle: () => {},
  });
  handlers['nomvel:items']({ active_space_id: 's1' });
  const panel = shell.all('data-nomvel-assist')[0];
  assert.equal(panel.hidden, true);
  assist.toggle();
  await settled();
  assert.equal(panel.hidden, false);
  assert.deepEqual(calls.at(-1), ['page_assist_status', { space: 's1', tab: null }]);
  assert.match(assist.title(), /^Assistant: /);
  assist.toggle();
  assert.equal(panel.hidden, true);
  assert.equal(assist.title(), '');
  restore();
});

test('the site\'s styles list for the tab they were read for, each with whether it is on', () => {
  const answer = {
    version: 1, tab: 't1', site: 'a.example',
    styles: [{ id: 's1', summary: 'Darker', css: 'body{}', enabled: true }, { id: 's2', summary: '', css: '', enabled: false }, { summary: 'no id' }],
  };
  assert.deepEqual(stylesOf(answer, 't1'), [
    { id: 's1', enabled: true, text: 'Darker (on)' },
    { id: 's2', enabled: false, text: 'Page style (off)' },
  ]);
  assert.deepEqual(stylesOf(answer, 't2'), []);
  assert.deepEqual(stylesOf(null, 't1'), []);
  const many = { tab: 't1', styles: Array.from({ length: 40 }, (_, i) => ({ id: `s${i}`, summary: 'x', enabled: false })) };
  assert.equal(stylesOf(many, 't1').length, STYLES_SHOWN);
});

test('a reply\'s other blocks read as they stand, and only one that waits on the person offers an answer', () => {
  const step = (state, extra = {}) => ({ index: 0, label: 'Click "Save"', category: null, state, reason: null, ...extra });
  const cases = [
    [{ kind: 'steps', steps: [step('done'), step('confirm', { label: 'Click "Pay"', category: 'purchase' })] },
      'Click "Save": done; Click "Pay": waits for your approval (purchase)', ['approve', 'decline']],
    [{ kind: 'steps', steps: [step('failed', { reason: 'page_changed' }), step('skipped')] },
      'Click "Save": failed: the page changed; Click "Save": skipped', []],
    [{ kind: 'search', destination: 'maps.example', query: 'harbour', state: 'confirm' },
      'Search maps.example for harbour: waits for your approval', ['approve', 'decline']],
    [{ kind: 'paused', reason: 'took_over' }, 'paused: you used the page', []],
    [{ kind: 'style', style: { id: null, summary: 'Darker', site: 'a.example', rules: 3, state: 'proposed' } },
      'Style "Darker" for a.example: proposed', ['approve', 'decline']],
    [{ kind: 'style', style: { id: 'x', summary: 'Darker', site: 'a.example', rules: 3, state: 'full' } },
      'Style "Darker" for a.example: the site has no room for another style', []],
    [{ kind: 'items', tab: 't1', items: [{ n: 1, title: 'One', meta: [], url: null, marked: true }, { n: 2, title: 'Two', meta: [], url: null, marked: true }] },
      '1. One; 2. Two', []],
    [{ kind: 'opened', tabs: [{ index: 0, host: 'b.example', url: 'https://b.example/', tab: null, state: 'queued' }] },
      'b.example: queued', []],
    [{ kind: 'handoff', handoff: {} }, '', []],
  ];
  for (const [block, line, decisions] of cases) {
    assert.equal(blockStatus(block), line, block.kind);
    assert.deepEqual(blockAnswers(block).map((answer) => answer.decision), decisions, line);
  }
  const reply = { kind: 'reply', id: 2, state: 'waiting', fault: null, blocks: [cases[0][0], { kind: 'text', text: 'Saving.' }] };
  assert.equal(assistMessageText(reply),
    'Assistant (waiting): [Click "Save": done; Click "Pay": waits for your approval (purchase)] Saving.');
});

test('the panel answers a waiting step, continues a paused reply, focuses an item\'s mark, and ends picks and marks when closed', async () => {
  const restore = fakeDocument();
  const waiting = {
    kind: 'reply', id: 2, state: 'paused', fault: null, inert: false,
    blocks: [
      { kind: 'items', tab: 't1', items: [{ n: 1, title: 'One', meta: ['#1'], url: null, marked: true }] },
      { kind: 'steps', steps: [{ index: 0, label: 'Click "Save"', category: 'save', state: 'confirm', reason: null }] },
      { kind: 'opened', tabs: [{ index: 0, host: 'b.example', url: 'https://b.example/', tab: 't9', state: 'opened' }] },
      { kind: 'paused', reason: 'took_over' },
    ],
  };
  const shown = { ...status, can_pick: true, conversation: { id: 'c1', title: null, seq: 3, messages: [{ kind: 'person', id: 1, text: 'Save it' }, waiting] } };
  const calls = [];
  let endPick;
  const answers = { page_assist_status: shown };
  const handlers = {};
  const shell = new FakeNode('div');
  mountAssist(shell, {
    invoke: (name, args) => {
      calls.push([name, args]);
      if (name === 'page_assist_pick') return new Promise((done) => { endPick = done; });
      return Promise.resolve(answers[name] ?? null);
    },
    on: (name, handler) => { handlers[name] = handler; },
    retitle: () => {},
  });
  handlers['nomvel:items']({ active_space_id: 's1' });
  shell.all('data-nomvel-assist-open')[0].click();
  await settled();
  const named = (name) => calls.filter(([called]) => called === name).map(([, args]) => args);

  shell.all('data-nomvel-assist-approve')[0].click();
  assert.deepEqual(named('page_assist_decide'), [{ conversation: 'c1', reply: 2, block: 1, decision: 'approve' }]);
  shell.all('data-nomvel-assist-resume')[0].click();
  assert.deepEqual(named('page_assist_resume'), [{ conversation: 'c1', reply: 2 }]);
  await settled();
  const card = shell.all('data-nomvel-assist-item')[0];
  assert.equal(card.textContent, '1. One \u00b7 #1');
  card.fire('mouseenter');
  card.fire('mouseleave');
  assert.deepEqual(named('page_assist_focus'), [
    { conversation: 'c1', reply: 2, block: 0, n: 1 }, { conversation: 'c1', reply: 2, block: 0, n: null }]);
  shell.all('data-nomvel-assist-opened')[0].click();
  assert.deepEqual(named('tabs_activate'), [{ id: 't9' }]);

  // A pick in progress can be ended from the panel; its answer without an element ends the picking.
  const cancel = shell.all('data-nomvel-assist-pick-cancel')[0];
  assert.equal(cancel.hidden, true);
  shell.all('data-nomvel-assist-pick')[0].click();
  assert.equal(cancel.hidden, false);
  assert.equal(shell.all('data-nomvel-assist-pick')[0].hidden, true);
  cancel.click();
  assert.deepEqual(named('page_assist_pick_cancel'), [{ tab: 't1' }]);
  endPick({ pick: null, fault: null });
  await settled();
  assert.equal(cancel.hidden, true);

  // An inert reply offers no answer.
  answers.page_assist_status = { ...shown, conversation: { ...shown.conversation, messages: [{ ...waiting, inert: true, state: 'cancelled' }] } };
  handlers['nomvel:page-assist-changed']({ space: 's1' });
  await settled();
  assert.equal(shell.all('data-nomvel-assist-approve').length, 0);
  assert.equal(shell.all('data-nomvel-assist-resume').length, 0);

  const close = shell.all('data-nomvel-assist')[0].children.at(-1);
  close.click();
  assert.deepEqual(named('page_assist_close'), [{ space: 's1' }]);
  restore();
});
