// The blocked-page interstitial's words and answers: a tab whose page the filter lists or the badware check refused
// says why, and the person continues to the page anyway (where the shell allows it) or leaves it.

const BLOCK_WORDS = {
  filter_lists: 'the content blocker\u2019s filter lists block it',
  badware: 'it is known to harm computers or steal data',
};

// What the tab's column says of its blocked page; null for a failure of another kind.
export function blockedPageText(failure) {
  if (failure?.reason !== 'blocked') return null;
  let host = '';
  try {
    host = new URL(failure.url).host;
  } catch {
    host = '';
  }
  return `${host || 'The page'} was not opened: ${BLOCK_WORDS[failure.blocked] ?? 'it is blocked'}`;
}

// The command a choice on the tab's blocked page asks for: "continue" names the refused address, which the shell
// compares with the one it holds; null while the tab shows no blocked page or it may not be continued past.
export function blockedPageCall(tab, failure, choice) {
  if (!tab || failure?.reason !== 'blocked') return null;
  if (choice === 'leave') return ['tabs_leave_blocked_page', { id: tab }];
  if (choice === 'continue' && failure.can_continue === true && failure.url) {
    return ['tabs_continue_past_block', { id: tab, url: failure.url }];
  }
  return null;
}
