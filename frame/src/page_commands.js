// What the menus' and keys' commands on a page, a tab or a bookmark act on: the address a Copy Link copies, the tabs
// Split View may show beside the one in front, and the site whose data Clear Data for This Site removes. The native
// menus name no tab or bookmark of their own: the chrome keeps the one whose menu it opened.

// The address of a tab's web page, or none for an empty tab and the program's own pages.
export function linkOf(tab) {
  const url = tab?.url;
  return typeof url === 'string' && url && (tab.content ?? 'web') === 'web' ? url : null;
}

// How long a text waits, selected, for the view's own copy before the chrome writes it itself.
export const COPY_WAIT_MS = 1500;

// Puts `text` on the system clipboard for a command the person gave; answers whether it went. The text is selected
// in a field marked "data-nomvel-copy", which the program follows with the view's own editing copy once the command
// has run: the browser lets a script write the clipboard only while its window has the keyboard, which a native menu
// or a key typed into a page leaves elsewhere. Where no such copy comes, the chrome writes it itself after `wait`.
export function copyForCommand(text, doc = document, { wait = COPY_WAIT_MS } = {}) {
  const area = doc.createElement('textarea');
  area.value = text;
  area.readOnly = true;
  area.setAttribute('data-nomvel-copy', '');
  area.setAttribute('aria-hidden', 'true');
  area.style.cssText = 'position:fixed;left:-9999px;top:0;opacity:0';
  const focused = doc.activeElement;
  doc.body.append(area);
  area.focus({ preventScroll: true });
  area.select();
  return new Promise((resolve) => {
    let done = false;
    let timer = 0;
    const finish = (copied) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      area.remove();
      // The keyboard goes back where it was, unless something else took it meanwhile.
      if (doc.activeElement === area || doc.activeElement === doc.body || !doc.activeElement) {
        if (focused && focused !== doc.body && typeof focused.focus === 'function') focused.focus({ preventScroll: true });
      }
      resolve(copied);
    };
    // The copy event comes before the copy itself: the field stays until the copy is done.
    area.addEventListener('copy', () => setTimeout(() => finish(true), 0));
    timer = setTimeout(() => writeClipboard(text, area, doc).then(finish), wait);
  });
}

// The chrome's own write: the asynchronous clipboard, else the editing copy of the selected field, which the browser
// lets a script run just after a click or a key in the chrome.
async function writeClipboard(text, area, doc) {
  const clipboard = doc.defaultView?.navigator?.clipboard;
  if (clipboard?.writeText) {
    try {
      await clipboard.writeText(text);
      return true;
    } catch {
      // Refused: the editing copy below.
    }
  }
  area.focus({ preventScroll: true });
  area.select();
  try {
    return doc.execCommand('copy') === true;
  } catch {
    return false;
  }
}

// The tabs Split View offers beside `active`, in the order shown: the other tabs with a web page. None while the
// window shows a split already or its tab in front holds no page.
export function splitChoices(tabs, active, { split = false } = {}) {
  const list = Array.isArray(tabs) ? tabs : [];
  const current = list.find((tab) => tab.id === active);
  if (split || !linkOf(current)) return [];
  return list.filter((tab) => tab.id !== active && linkOf(tab));
}

// The web origin ("https://host[:port]") of an http or https page, whose site's data a clear removes; none otherwise.
export function siteOrigin(url) {
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  if ((parsed.protocol !== 'http:' && parsed.protocol !== 'https:') || !parsed.hostname) return null;
  return parsed.origin;
}

// What the site-data card says once the clear answered: done, partly done, or why it failed.
const CLEAR_FAILURES = {
  invalid: 'the page is no longer in front',
  unavailable: 'the browser cannot clear it now',
  capacity: 'too many clears are waiting',
  failed: 'the browser did not finish',
  private: 'a private window keeps nothing to clear',
};
export function clearedText(host, answer) {
  if (answer?.kind === 'cleared') return `Cleared the data of ${host}`;
  if (answer?.kind === 'partly_cleared') return `Cleared the data of ${host}; some of it may remain`;
  const why = CLEAR_FAILURES[answer?.error] ?? 'no answer';
  return `The data of ${host} was not cleared: ${why}`;
}
