// What the page assistant panel says and asks.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { askRequest, assistMessageText, assistStatusText, assistWord, replyRunning } from '../src/assist.js';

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
