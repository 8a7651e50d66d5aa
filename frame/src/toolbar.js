// The toolbar at the top of the sidebar: back, forward and reload (stop while the page loads) for the active tab, the
// site's security state beside the address field, the page's zoom while it is not the default, the bookmark star and the
// downloads button with the progress of the downloads under way. Every state it shows is the one the last tab event
// carried; every control calls one of the contract's commands, and a refused call is named in the toolbar's note.
import { button } from './dom.js';
import { hostOf } from './text.js';

// What the toolbar shows for `tab` (a tab view as the events carry it, or none): pure, so that the events' order is
// all that decides it. The zoom shows while it is not the default the person chose (`defaultZoom`), which its button
// goes back to.
export function toolbarState(tab, defaultZoom = 100) {
  const loading = Boolean(tab?.loading);
  const zoom = typeof tab?.zoom === 'number' && tab.zoom !== defaultZoom ? tab.zoom : null;
  return {
    back: Boolean(tab?.can_go_back),
    forward: Boolean(tab?.can_go_forward),
    reload: Boolean(tab?.url) || loading,
    loading,
    zoom,
    security: securityOf(tab),
  };
}

// The site's security as a person reads it: a private connection, one that is not, one the person let through past
// its certificate, or the program's own page. A page the tab could not open was reached over no connection at all:
// an https address whose certificate was refused is not private, and one that failed otherwise has no state.
export function securityOf(tab) {
  const url = tab?.failure?.url ?? tab?.url;
  if (!url) return { state: 'none', label: '' };
  let scheme = '';
  try {
    scheme = new URL(url).protocol;
  } catch {
    return { state: 'none', label: '' };
  }
  if (tab?.failure?.reason === 'insecure') {
    return { state: 'insecure', label: `${hostOf(url)}: certificate not trusted` };
  }
  if (tab?.failure) return { state: 'none', label: `${hostOf(url)}: page not reached` };
  if (tab?.certificate_exception) return { state: 'exception', label: `${hostOf(url)}: certificate not trusted` };
  if (scheme === 'https:') return { state: 'secure', label: `${hostOf(url)}: connection is private` };
  if (scheme === 'http:') return { state: 'insecure', label: `${hostOf(url)}: connection is not private` };
  return { state: 'local', label: 'Page of this computer or of Nomvel' };
}

// The downloads under way and how far they are together; `fraction` is none while a size is unknown.
export function downloadsProgress(entries) {
  const running = (entries ?? []).filter((entry) => entry.state === 'receiving' || entry.state === 'pending');
  if (!running.length) return { running: 0, fraction: null };
  let received = 0;
  let total = 0;
  for (const entry of running) {
    const size = byteCount(entry.total);
    if (size === null || size <= 0) return { running: running.length, fraction: null };
    received += Math.min(byteCount(entry.received) ?? 0, size);
    total += size;
  }
  return { running: running.length, fraction: received / total };
}

// A download's byte count: the native side writes it as decimal text; nothing when it is not one.
function byteCount(value) {
  if (typeof value === 'number') return Number.isFinite(value) && value >= 0 ? value : null;
  return typeof value === 'string' && /^\d{1,20}$/.test(value) ? Number(value) : null;
}

// A download as its row names it: the file and its state, and while it is under way or paused how far it got, in
// percent of a known size or in bytes received.
export function downloadText(entry) {
  let made = '';
  if (entry.state === 'receiving' || entry.state === 'paused') {
    const received = byteCount(entry.received) ?? 0;
    const total = byteCount(entry.total);
    if (total !== null && total > 0) made = ` ${Math.floor((Math.min(received, total) * 100) / total)}%`;
    else if (received > 0) made = ` ${sizeText(received)}`;
  }
  return `${entry.filename} ${entry.state}${made}${entry.error ? ` (${entry.error})` : ''}`;
}

function sizeText(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${Math.floor(bytes / 1024)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

// Open Location where the address field is not drawn (the column at rail width): the launcher is opened on the
// active tab's address instead, and the address chosen there goes to that tab. The arguments of that `launcher_edit`,
// or null when the field itself takes the caret (or no page's address could be edited).
const TAB_ID = /^[A-Za-z0-9-]{1,64}$/;
const URL_BYTES = 8192;
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
export function addressEdit(drawn, tabId, url) {
  if (drawn || typeof tabId !== 'string' || !TAB_ID.test(tabId) || typeof url !== 'string') return null;
  const bytes = new TextEncoder().encode(url).length;
  if (bytes === 0 || bytes > URL_BYTES || CONTROL.test(url)) return null;
  return { tabId, url };
}

const SECURITY_MARKS = { secure: '\u2713', insecure: '!', exception: '!', local: 'i', none: '' };

// How long what the toolbar says stays shown.
const NOTE_SHOWN_MS = 8000;

// Builds the toolbar into `shell`; `call(name, args)` runs a command and answers its failure's text or none,
// `activeTab()` names the tab the controls act on, and `hooks` are the surfaces the toolbar opens.
export function mountToolbar(shell, address, { call, activeTab, hooks }) {
  const bar = document.createElement('div');
  bar.className = 'toolbar';
  bar.setAttribute('role', 'toolbar');
  bar.setAttribute('aria-label', 'Page');
  const back = button('\u2190', 'Back', 'data-nomvel-back');
  const forward = button('\u2192', 'Forward', 'data-nomvel-forward');
  const reload = button('\u21bb', 'Reload', 'data-nomvel-reload');
  const zoom = button('', 'Reset zoom', 'data-nomvel-zoom');
  const star = button('\u2606', 'Bookmark this page', 'data-nomvel-bookmark');
  const downloads = button('\u2913', 'Downloads', 'data-nomvel-downloads-button');
  const progress = document.createElement('progress');
  progress.max = 1;
  progress.hidden = true;
  downloads.append(progress);
  const note = document.createElement('p');
  note.className = 'toolbar-note';
  note.setAttribute('role', 'status');
  note.setAttribute('data-nomvel-toolbar-note', '');
  bar.append(back, forward, reload, note, zoom, star, downloads);
  const security = document.createElement('span');
  security.className = 'security';
  security.setAttribute('data-nomvel-security', 'none');
  security.setAttribute('role', 'img');
  shell.append(bar, security);
  address.placeholder = 'Search or enter address';

  const shown = { loading: false, bookmark: null, defaultZoom: 100, tab: null };
  // What the toolbar says is drawn below its row, across the column, on as many lines as it takes: the row itself
  // leaves a few letters' room between its buttons. It lies over the address field, which a click still reaches
  // through it, so it goes once read (after NOTE_SHOWN_MS) or as soon as the person goes to the field.
  let noteTimer = null;
  const say = (text) => {
    clearTimeout(noteTimer);
    note.textContent = text ?? '';
    note.hidden = !text;
    if (text) noteTimer = setTimeout(() => say(''), NOTE_SHOWN_MS);
  };
  note.hidden = true;
  address.addEventListener('focus', () => say(''));
  const act = (name, args, what) =>
    call(name, args).then((failure) => {
      say(failure ? `${what}: ${failure}` : '');
      return failure;
    });
  back.addEventListener('click', () => act('tabs_back', { id: activeTab() }, 'Back'));
  forward.addEventListener('click', () => act('tabs_forward', { id: activeTab() }, 'Forward'));
  // A right click on either lists the tab's pages that way in a native menu; picking one goes there.
  for (const [control, way] of [[back, false], [forward, true]]) {
    control.addEventListener('contextmenu', (event) => {
      event.preventDefault();
      if (control.disabled || !activeTab()) return;
      act('history_menu_popup', { id: activeTab(), forward: way, x: event.clientX, y: event.clientY }, 'History');
    });
  }
  reload.addEventListener('click', () => {
    if (shown.loading) act('run_command', { id: 'nav.stop' }, 'Stop');
    else act('tabs_reload', { id: activeTab() }, 'Reload');
  });
  zoom.addEventListener('click', () => act('run_command', { id: 'zoom.reset' }, 'Zoom'));
  star.addEventListener('click', () => hooks.toggleBookmark().then(say));
  downloads.addEventListener('click', () => hooks.showDownloads());

  return {
    // The default zoom as stored ("zoom.default"); none or another text is 100%.
    setDefaultZoom(stored) {
      const level = Number(stored);
      shown.defaultZoom = Number.isInteger(level) && level > 0 ? level : 100;
      this.show(shown.tab);
    },
    show(tab) {
      shown.tab = tab ?? null;
      const state = toolbarState(tab, shown.defaultZoom);
      shown.loading = state.loading;
      back.disabled = !state.back;
      forward.disabled = !state.forward;
      reload.disabled = !state.reload;
      reload.textContent = state.loading ? '\u00d7' : '\u21bb';
      reload.setAttribute('aria-label', state.loading ? 'Stop' : 'Reload');
      reload.title = state.loading ? 'Stop' : 'Reload';
      zoom.hidden = state.zoom === null;
      zoom.textContent = state.zoom === null ? '' : `${state.zoom}%`;
      star.disabled = !tab?.url;
      security.dataset.nomvelSecurity = state.security.state;
      security.setAttribute('aria-label', state.security.label || 'No page');
      security.title = state.security.label;
      security.textContent = SECURITY_MARKS[state.security.state];
      return state;
    },
    showBookmark(id) {
      shown.bookmark = id ?? null;
      star.textContent = id ? '\u2605' : '\u2606';
      star.setAttribute('aria-pressed', id ? 'true' : 'false');
      star.setAttribute('aria-label', id ? 'Remove bookmark' : 'Bookmark this page');
      star.title = star.getAttribute('aria-label');
    },
    showDownloads(entries) {
      const { running, fraction } = downloadsProgress(entries);
      progress.hidden = running === 0;
      if (fraction === null) progress.removeAttribute('value');
      else progress.value = fraction;
      downloads.dataset.nomvelRunning = String(running);
      downloads.setAttribute('aria-label', running ? `Downloads (${running} under way)` : 'Downloads');
    },
    say,
  };
}
