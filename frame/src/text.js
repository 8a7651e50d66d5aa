// Small text rules the surfaces share; none touches the page, so the test runner loads them as they are.

// The host of an address, or '' for none or one that is not an address.
export function hostOf(text) {
  if (!text) return '';
  try {
    return new URL(text).host;
  } catch {
    return '';
  }
}

// What a person reads of a page the tab could not show, by the failure the shell holds for it. A page whose browser
// waits for the program's relaunch may still show; it is said so, not that it failed.
const FAILURE_WORDS = {
  offline: 'the computer is offline',
  host_not_found: 'no such host is known',
  unreachable: 'its server could not be reached',
  timed_out: 'its server did not answer in time',
  insecure: 'the connection is not secure',
  blocked: 'it is blocked',
  crashed: 'the page stopped working',
};
export function failedPageText(failure) {
  const host = hostOf(failure?.url) || 'The page';
  if (failure?.reason === 'restart_required') {
    return `${host}: a change to the browser applies once Nomvel is relaunched`;
  }
  return `${host} could not be opened: ${FAILURE_WORDS[failure?.reason] ?? 'the page failed'}`;
}

// What a person reads of a command's failure: the native side answers a refusal with a text or a record naming it.
export function failureText(error) {
  if (typeof error === 'string') return error || 'failed';
  if (error && typeof error.message === 'string') return error.message;
  if (error && typeof error.error === 'string') return error.error.replaceAll('_', ' ');
  return 'failed';
}

// The failure of an answer that came back: an admission the shell did not accept, or a reply of kind "error".
export function answerFailure(answer) {
  if (answer && typeof answer === 'object' && answer.accepted === false) return 'not accepted now';
  if (answer && typeof answer === 'object' && answer.kind === 'error') return failureText(answer);
  return null;
}

// A request identifier the native side accepts: letters, digits and "-", 16 to 128 of them, from 16 random bytes.
export function requestId(prefix, bytes = crypto.getRandomValues(new Uint8Array(16))) {
  return `${prefix}-${Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('')}`;
}

// Where a launcher result comes from, said beside its title: an open tab, a bookmark and a visit of one page read the
// same otherwise, and only the tab is switched to rather than opened again. Results that say what they do (a search,
// an address, a command) have none.
const RESULT_SOURCES = new Map([
  ['tab', 'open tab'], ['bookmark', 'bookmark'], ['history', 'history'], ['search_history', 'searched before'],
  ['note', 'note'],
]);
export function resultSource(kind) { return RESULT_SOURCES.get(kind) ?? ''; }

// What the find field says of a search's answer: the match shown of how many, or that there is none.
export function findCountText(found) {
  const matches = Number.isInteger(found?.matches) && found.matches > 0 ? found.matches : 0;
  if (!matches) return 'No matches';
  const active = Number.isInteger(found.active) && found.active > 0 ? Math.min(found.active, matches) : 0;
  return active ? `${active} of ${matches}` : `${matches} found`;
}
