// Dictation: what the button shows, how a take's events move it, and where the words go.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  IDLE_VOICE, insertDictation, mountVoice, voiceButtonLook, voiceChanged, voiceFaultText, voiceLevel, voiceStarted,
} from '../src/voice.js';

test('every fault reads as its own sentence, and one the front-end does not know as unavailable', () => {
  const faults = ['microphone_denied', 'recognition_denied', 'no_microphone', 'language_unavailable', 'dictation_off',
    'no_engine', 'key_refused', 'out_of_credit', 'rate_limited', 'offline', 'provider_down', 'too_long', 'busy',
    'unavailable'];
  const texts = new Set(faults.map(voiceFaultText));
  assert.equal(texts.size, faults.length);
  assert.equal(voiceFaultText('no_microphone'), 'No microphone found');
  assert.equal(voiceFaultText('something_new'), voiceFaultText('unavailable'));
  assert.equal(voiceButtonLook('idle').label, 'Dictate');
  assert.equal(voiceButtonLook('starting').enabled, false);
  assert.equal(voiceButtonLook('listening').label, 'Stop dictation');
});

test('a take moves from starting to one end, and events of other takes change nothing', () => {
  const starting = { take: null, phase: 'starting', level: 0 };
  // The listening event can come before the start's answer: it names the take the answer then confirms.
  const heard = voiceChanged(starting, { take: 4, phase: 'listening', engine: 'groq' });
  assert.deepEqual(heard.state, { take: 4, phase: 'starting', level: 0 });
  const listening = voiceStarted(heard.state, { take: 4, engine: 'groq', fault: null }).state;
  assert.deepEqual(listening, { take: 4, phase: 'listening', level: 0 });

  const cases = [
    [{ take: 3, phase: 'done', text: 'old' }, listening, null, ''],
    [{ take: 4, phase: 'transcribing' }, { take: 4, phase: 'transcribing', level: 0 }, null, ''],
    [{ take: 4, phase: 'done', text: 'Hello.' }, IDLE_VOICE, 'Hello.', ''],
    [{ take: 4, phase: 'done', text: null }, IDLE_VOICE, '', ''],
    [{ take: 4, phase: 'failed', fault: 'key_refused' }, IDLE_VOICE, null, 'The speech provider refused its key'],
    [{ take: 4, phase: 'cancelled' }, IDLE_VOICE, null, ''],
    [{ take: 'x', phase: 'done' }, listening, null, ''],
  ];
  for (const [change, state, words, fault] of cases) {
    assert.deepEqual(voiceChanged(listening, change), { state, words, fault }, JSON.stringify(change));
  }
  // A refused start shows why; a start cancelled before the microphone opened shows nothing.
  assert.deepEqual(voiceStarted(starting, { take: null, engine: null, fault: 'no_engine' }),
    { state: IDLE_VOICE, fault: 'No speech engine: add an OpenAI or Groq key in Work models' });
  assert.deepEqual(voiceStarted(starting, { take: null, engine: null, fault: null }), { state: IDLE_VOICE, fault: '' });
});

test('the meter shows the newest level of its own take, within 0 to 100', () => {
  const listening = { take: 2, phase: 'listening', level: 0 };
  assert.equal(voiceLevel(listening, { take: 2, levels: [10, 55] }), 55);
  assert.equal(voiceLevel(listening, { take: 2, levels: [250] }), 100);
  assert.equal(voiceLevel(listening, { take: 1, levels: [50] }), null);
  assert.equal(voiceLevel(listening, { take: 2, levels: [] }), null);
  assert.equal(voiceLevel(IDLE_VOICE, { take: 2, levels: [50] }), null);
});

test('the words replace the selection, spaced from the text around them', () => {
  const cases = [
    ['', 0, 0, ' Hello. ', { value: 'Hello.', caret: 6 }],
    ['Find', 4, 4, 'flights', { value: 'Find flights', caret: 12 }],
    ['Find  to Rome', 5, 5, 'flights', { value: 'Find flights to Rome', caret: 12 }],
    ['Find cars to Rome', 5, 9, 'flights', { value: 'Find flights to Rome', caret: 12 }],
    ['Find', 0, 0, 'Please', { value: 'Please Find', caret: 6 }],
    ['Find', 4, 4, '   ', { value: 'Find', caret: 4 }],
  ];
  for (const [value, start, end, words, made] of cases) assert.deepEqual(insertDictation(value, start, end, words), made);
});

// Just enough of the document for the buttons and a field.
class FakeElement {
  constructor(tag) {
    Object.assign(this, { tag, textContent: '', title: '', disabled: false, hidden: false, dataset: {}, attributes: {} });
    this.listeners = {};
    this.style = { values: {}, setProperty: (name, value) => { this.style.values[name] = value; } };
    this.classList = { add: () => {} };
    this.placed = [];
  }
  setAttribute(name, value) { this.attributes[name] = value; }
  addEventListener(name, handler) { (this.listeners[name] ??= []).push(handler); }
  dispatchEvent(event) { for (const handler of this.listeners[event.type] ?? []) handler(event); }
  after(...nodes) { this.placed.push(...nodes); }
  click() { this.dispatchEvent(new Event('click')); }
}

test('a take started from a field puts its words there at the caret, with the meter on the way', async () => {
  globalThis.document = { createElement: (tag) => new FakeElement(tag) };
  const handlers = {};
  const calls = [];
  const answers = { voice_start: { take: 1, engine: 'open_ai', fault: null }, voice_stop: true };
  const voice = mountVoice({
    invoke: (name, args) => { calls.push([name, args]); return Promise.resolve(answers[name]); },
    on: (name, handler) => { handlers[name] = handler; },
  });
  const field = Object.assign(new FakeElement('input'), { value: 'Book', selectionStart: 4, selectionEnd: 4, maxLength: -1 });
  field.setSelectionRange = (from) => { field.selectionStart = from; field.selectionEnd = from; };
  const other = Object.assign(new FakeElement('input'), { value: '', maxLength: -1 });
  const button = voice.attach(field, 'data-test-voice');
  const otherButton = voice.attach(other, 'data-test-other');
  assert.equal(field.placed[0], button);

  button.click();
  assert.equal(button.dataset.nomvelVoicePhase, 'starting');
  assert.equal(otherButton.disabled, true);  // one take at a time
  handlers['nomvel:voice-changed']({ take: 1, phase: 'listening', engine: 'open_ai' });
  await Promise.resolve();
  assert.equal(button.dataset.nomvelVoicePhase, 'listening');
  handlers['nomvel:voice-levels']({ take: 1, levels: [20, 64] });
  assert.equal(button.style.values['--nomvel-voice-level'], '64%');

  button.click();
  assert.deepEqual(calls.at(-1), ['voice_stop', { take: 1 }]);
  handlers['nomvel:voice-changed']({ take: 1, phase: 'transcribing', engine: 'open_ai' });
  assert.equal(button.attributes['aria-label'], 'Transcribing: press to cancel');
  handlers['nomvel:voice-changed']({ take: 1, phase: 'done', engine: 'open_ai', text: 'a table for two' });
  assert.equal(field.value, 'Book a table for two');
  assert.equal(field.selectionStart, field.value.length);
  assert.equal(other.value, '');
  assert.equal(button.dataset.nomvelVoicePhase, 'idle');
  assert.equal(otherButton.disabled, false);

  // No microphone: the start's fault is shown under the field, and the button is ready again.
  answers.voice_start = { take: null, engine: null, fault: 'no_microphone' };
  voice.dictate();
  await Promise.resolve();
  await Promise.resolve();
  assert.equal(field.placed[1].textContent, 'No microphone found');
  assert.equal(field.placed[1].hidden, false);
  assert.equal(button.dataset.nomvelVoicePhase, 'idle');
  delete globalThis.document;
});
