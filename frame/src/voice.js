// Dictation: a microphone button beside a text field starts a take, shows the input level while it listens, and
// puts the take's words into that field at its caret when it is done. The system holds one take at a time, so the
// window does too: the field whose button started the take receives its words, and every other button waits.

import { button, element } from './dom.js';

// Why a take could not start or produce words, as the person reads it. Closed, like the faults themselves.
const VOICE_FAULT_TEXTS = {
  microphone_denied: 'Microphone access is refused',
  recognition_denied: 'Speech recognition is refused',
  no_microphone: 'No microphone found',
  language_unavailable: 'The dictation language cannot be recognized here',
  dictation_off: 'Dictation is switched off',
  no_engine: 'No speech engine: add an OpenAI or Groq key in Work models',
  key_refused: 'The speech provider refused its key',
  out_of_credit: 'The speech provider reports no credit left',
  rate_limited: 'The speech provider is busy: try again shortly',
  offline: 'The speech provider could not be reached',
  provider_down: 'The speech provider failed',
  too_long: 'The take is too long for the speech provider',
  busy: 'Another dictation is under way',
  unavailable: 'Dictation is unavailable',
};

export function voiceFaultText(fault) {
  return VOICE_FAULT_TEXTS[fault] ?? VOICE_FAULT_TEXTS.unavailable;
}

export const IDLE_VOICE = Object.freeze({ take: null, phase: 'idle', level: 0 });

// What the button shows in each phase: its text, its name, and whether it can be pressed.
export function voiceButtonLook(phase) {
  switch (phase) {
    case 'starting': return { text: '\u{1F3A4}\u2026', label: 'Opening the microphone', enabled: false };
    case 'listening': return { text: '\u25A0', label: 'Stop dictation', enabled: true };
    case 'transcribing': return { text: '\u2026', label: 'Transcribing: press to cancel', enabled: true };
    default: return { text: '\u{1F3A4}', label: 'Dictate', enabled: true };
  }
}

// The state after the answer of `voice_start`: listening with its take, or idle with the fault to show (none when
// the start was cancelled). The listening event may have come first; it is the same take.
export function voiceStarted(state, answer) {
  if (state.phase !== 'starting') return { state, fault: '' };
  if (Number.isInteger(answer?.take)) {
    return { state: { take: answer.take, phase: 'listening', level: state.level }, fault: '' };
  }
  return { state: IDLE_VOICE, fault: answer?.fault ? voiceFaultText(answer.fault) : '' };
}

// The state after a "nomvel:voice-changed" event: events of another take are ignored, except that a starting window
// adopts the take that begins listening. `words` is the text to insert (null for none), `fault` the text to show.
export function voiceChanged(state, change) {
  const none = { state, words: null, fault: '' };
  if (!change || !Number.isInteger(change.take)) return none;
  const ours = state.take === change.take || (state.phase === 'starting' && change.phase === 'listening');
  if (!ours) return none;
  switch (change.phase) {
    case 'listening': return { ...none, state: { ...state, take: change.take, phase: state.phase === 'starting' ? 'starting' : 'listening' } };
    case 'transcribing': return { ...none, state: { ...state, phase: 'transcribing', level: 0 } };
    case 'done': return { state: IDLE_VOICE, words: typeof change.text === 'string' ? change.text : '', fault: '' };
    case 'failed': return { state: IDLE_VOICE, words: null, fault: voiceFaultText(change.fault) };
    case 'cancelled': return { state: IDLE_VOICE, words: null, fault: '' };
    default: return none;
  }
}

// The newest level of a "nomvel:voice-levels" event of the take, 0 to 100, or null when it is not the take's.
export function voiceLevel(state, detail) {
  if (state.take === null || detail?.take !== state.take || !Array.isArray(detail.levels)) return null;
  const last = Number(detail.levels[detail.levels.length - 1]);
  return Number.isFinite(last) ? Math.min(100, Math.max(0, Math.round(last))) : null;
}

// `words` put into `value` in place of the selection from `start` to `end`, spaced from the text around them; with
// the caret after them.
export function insertDictation(value, start, end, words) {
  const text = words.trim();
  if (!text) return { value, caret: end };
  const before = value.slice(0, start);
  const after = value.slice(end);
  const lead = before && !/\s$/.test(before) ? ' ' : '';
  const trail = after && !/^\s/.test(after) ? ' ' : '';
  const inserted = lead + text + trail;
  return { value: before + inserted + after, caret: before.length + lead.length + text.length };
}

// The window's dictation: `attach(field)` puts a button after the field; `dictate()` starts or stops a take for the
// field last focused (the first attached when none was).
export function mountVoice({ invoke, on }) {
  let state = IDLE_VOICE;
  const fields = [];
  let owner = null;
  let recent = null;
  function render() {
    const look = voiceButtonLook(state.phase);
    for (const entry of fields) {
      const active = entry === owner && state.phase !== 'idle';
      const shown = active ? look : voiceButtonLook('idle');
      entry.button.textContent = shown.text;
      entry.button.setAttribute('aria-label', shown.label);
      entry.button.title = shown.label;
      entry.button.disabled = active ? !look.enabled : state.phase !== 'idle';
      entry.button.dataset.nomvelVoicePhase = active ? state.phase : 'idle';
      entry.button.style.setProperty('--nomvel-voice-level', `${active && state.phase === 'listening' ? state.level : 0}%`);
    }
  }
  function say(entry, text) {
    if (!entry) return;
    entry.said.textContent = text;
    entry.said.hidden = !text;
  }
  function take(words) {
    if (!owner || words === null) return;
    const field = owner.field;
    const start = field.selectionStart ?? field.value.length;
    const end = field.selectionEnd ?? start;
    const made = insertDictation(field.value, start, end, words);
    field.value = made.value.slice(0, field.maxLength > 0 ? field.maxLength : undefined);
    field.setSelectionRange?.(made.caret, made.caret);
    field.dispatchEvent(new Event('input', { bubbles: true }));
  }
  function press(entry) {
    if (state.phase === 'idle') {
      owner = entry;
      say(entry, '');
      state = { take: null, phase: 'starting', level: 0 };
      render();
      invoke('voice_start', {}).then(
        (answer) => {
          const next = voiceStarted(state, answer);
          state = next.state;
          say(owner, next.fault);
          render();
        },
        () => {
          state = IDLE_VOICE;
          say(owner, voiceFaultText('unavailable'));
          render();
        },
      );
      return;
    }
    if (entry !== owner) return;
    if (state.phase === 'listening') invoke('voice_stop', { take: state.take }).catch(() => {});
    else if (state.phase === 'transcribing') invoke('voice_cancel', {}).catch(() => {});
  }
  on('nomvel:voice-changed', (change) => {
    const next = voiceChanged(state, change);
    if (next.state === state) return;
    state = next.state;
    take(next.words);
    say(owner, next.fault);
    render();
  });
  on('nomvel:voice-levels', (detail) => {
    const level = voiceLevel(state, detail);
    if (level === null || state.phase !== 'listening') return;
    state = { ...state, level };
    render();
  });
  return {
    attach(field, mark) {
      const made = button('', 'Dictate', mark);
      made.classList.add('voice');
      const said = element('p', 'voice-fault');
      said.hidden = true;
      said.setAttribute('role', 'status');
      const entry = { field, button: made, said };
      fields.push(entry);
      field.after(made, said);
      field.addEventListener('focus', () => { recent = entry; });
      made.addEventListener('click', () => press(entry));
      render();
      return made;
    },
    dictate() {
      const entry = state.phase === 'idle' ? (recent ?? fields[0]) : owner;
      if (entry) press(entry);
    },
  };
}
