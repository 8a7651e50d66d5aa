// The browser window's stand-in interface: a tab list and an address field kept in the DOM contract the native
// presentation checks read, rendered synchronously as each event arrives. A row's label switches to its tab, its
// close button closes it; an address typed into the field opens in the active tab, or with Alt in a new one. The
// menu button opens the application menu where it was clicked; the button beside it relaunches the program, the next
// one opens the tab switcher.
import { invoke, on, start, uiReady } from './contract-ed5671ea.js';

const root = document.getElementById('root');
const shell = document.createElement('div');
shell.className = 'shell';
shell.dataset.nomvelActiveTab = '';
shell.dataset.nomvelSurface = 'browse';
const strip = document.createElement('ul');
strip.className = 'tabs';
// A text field marked for the native checks and named for assistive tools.
function field(type, mark, label) {
  const input = document.createElement('input');
  input.type = type;
  input.setAttribute(mark, '');
  input.setAttribute('aria-label', label);
  return input;
}
const address = field('text', 'data-nomvel-address', 'Address');
const page = document.createElement('main');
const menu = document.createElement('button');
menu.type = 'button';
menu.setAttribute('data-nomvel-menu', '');
menu.setAttribute('aria-label', 'Menu');
menu.textContent = '\u2630';
// The front-end's relaunch control: the program closes as a quit does and starts again.
const relaunch = document.createElement('button');
relaunch.type = 'button';
relaunch.setAttribute('data-nomvel-relaunch', '');
relaunch.textContent = 'Relaunch';
relaunch.addEventListener('click', () => command('app_relaunch'));
// The tab switcher: the panel shows the window's tabs, the most recently used first.
const switcherButton = document.createElement('button');
switcherButton.type = 'button';
switcherButton.setAttribute('data-nomvel-switcher', '');
switcherButton.textContent = 'Tabs';
switcherButton.addEventListener('click', () => command('tab_switcher_open'));
// A page's sign-in, shown for the active tab while the shell holds one for it: the origin it is for, a user name and
// a password. Enter or "Sign in" answers with them, "Cancel" without.
const signIn = document.createElement('form');
signIn.className = 'sign-in';
signIn.hidden = true;
signIn.autocomplete = 'off';
const signInOrigin = document.createElement('p');
const signInUser = field('text', 'data-nomvel-sign-in-user', 'User name');
const signInPassword = field('password', 'data-nomvel-sign-in-password', 'Password');
const signInButtons = document.createElement('div');
const signInSubmit = document.createElement('button');
signInSubmit.type = 'submit';
signInSubmit.textContent = 'Sign in';
const signInCancel = document.createElement('button');
signInCancel.type = 'button';
signInCancel.textContent = 'Cancel';
signInButtons.append(signInSubmit, signInCancel);
signIn.append(signInOrigin, signInUser, signInPassword, signInButtons);
shell.append(strip, address, page, menu, relaunch, switcherButton, signIn);
root.append(shell);

const hostOf = (text) => {
  if (!text) return '';
  try {
    return new URL(text).host;
  } catch {
    return '';
  }
};

// The chrome names its tabs in its title, in the list's order: "Nomvel" alone while it lists none. While a sign-in is
// shown the title ends with the origin it is for.
function retitle() {
  const titles = Array.from(strip.children, (row) => row.querySelector('[data-nomvel-tab-label]').textContent);
  const base = titles.length ? `Nomvel: ${titles.join(' | ')}` : 'Nomvel';
  const shown = signIn.hidden ? undefined : signIns.get(signIn.dataset.tab);
  document.title = shown ? `${base} (sign in${shown.retry ? ' again' : ''} to ${shown.host})` : base;
}

// The sign-ins the shell holds, by tab; the form shows the active tab's, emptied whenever it shows another one.
const signIns = new Map();
function noteSignIn(tab) {
  const request = tab.page_request;
  if (request && request.kind === 'http_auth') signIns.set(tab.id, request);
  else signIns.delete(tab.id);
}
function showSignIn() {
  const tab = shell.dataset.nomvelActiveTab;
  const request = signIns.get(tab);
  const key = request ? `${tab} ${request.request}` : '';
  if (key !== (signIn.dataset.key ?? '')) {
    signInUser.value = '';
    signInPassword.value = '';
  }
  signIn.dataset.key = key;
  signIn.dataset.tab = request ? tab : '';
  signIn.hidden = !request;
  if (request) signInOrigin.textContent = `Sign in to ${request.host}${request.insecure ? ' (not private)' : ''}`;
  retitle();
}
function answerSignIn(credentials) {
  const tab = signIn.dataset.tab;
  const request = signIns.get(tab);
  signInUser.value = '';
  signInPassword.value = '';
  if (!request) return;
  command('tabs_answer_sign_in', { id: tab, request: request.request, credentials });
}
signIn.addEventListener('submit', (event) => {
  event.preventDefault();
  answerSignIn({ username: signInUser.value, password: signInPassword.value });
});
signInCancel.addEventListener('click', () => answerSignIn(null));

// What the tabs say the address is; it replaces the field's text only while the person is not typing there, so an
// update of the tabs never takes away an address being typed.
let shownAddress = '';
let typing = false;
function showAddress(text) {
  shownAddress = text;
  if (!typing) address.value = text;
}

function render(items) {
  if (!items || !Array.isArray(items.tabs)) return;
  const active = items.active ?? '';
  shell.dataset.nomvelActiveTab = active;
  strip.replaceChildren(
    ...items.tabs.map((tab) => {
      const row = document.createElement('li');
      row.dataset.nomvelTabId = tab.id;
      row.dataset.nomvelTabUrl = tab.url ?? '';
      row.dataset.nomvelProjectionRevision = String(tab.projection_revision ?? '');
      const label = document.createElement('span');
      label.setAttribute('data-nomvel-tab-label', '');
      label.textContent = tab.title ?? '';
      label.addEventListener('click', () => command('tabs_activate', { id: tab.id }));
      const close = document.createElement('button');
      close.type = 'button';
      close.setAttribute('data-nomvel-tab-close', '');
      close.setAttribute('aria-label', 'Close tab');
      close.textContent = '\u00d7';
      close.addEventListener('click', () => command('tabs_close', { id: tab.id }));
      row.append(label, close);
      return row;
    }),
  );
  signIns.clear();
  items.tabs.forEach(noteSignIn);
  showSignIn();
  const current = items.tabs.find((tab) => tab.id === active);
  showAddress(current ? hostOf(current.failure?.url ?? current.url) : '');
  const newTab = current && (current.content ?? 'web') === 'web' && !current.url && !current.loading;
  if (newTab) page.setAttribute('data-nomvel-new-tab', '');
  else page.removeAttribute('data-nomvel-new-tab');
}

const command = (name, args) =>
  invoke(name, args).then(
    (answer) => console.info('[nomvel]', name, answer),
    (error) => console.error('[nomvel]', name, error),
  );

menu.addEventListener('click', (event) => command('menu_popup', { x: event.clientX, y: event.clientY }));

// A changed tab brings its own row up to date.
function update(tab) {
  if (!tab) return;
  for (const row of strip.children) {
    if (row.dataset.nomvelTabId !== tab.id) continue;
    row.dataset.nomvelTabUrl = tab.url ?? '';
    row.dataset.nomvelProjectionRevision = String(tab.projection_revision ?? '');
    row.querySelector('[data-nomvel-tab-label]').textContent = tab.title ?? '';
  }
  noteSignIn(tab);
  showSignIn();
}

// A presented tab brings its own row up to date and, when it is the active tab, the address field.
function present(detail) {
  const tab = detail?.tab;
  if (!tab) return;
  shell.dataset.nomvelActiveTab = detail.active ?? '';
  update(tab);
  if (detail.active === tab.id) {
    showAddress(hostOf(tab.url));
    if (tab.url) page.removeAttribute('data-nomvel-new-tab');
  }
}

// A typed address, taken with Enter: the active tab goes there, or a new tab opens on it with Alt or while no tab
// is active. Escape gives the typing up and shows the active tab's address again.
// Only the person's own typing counts: the native checks repair a stale field with an input event of their own.
address.addEventListener('input', (event) => {
  if (event.isTrusted) typing = true;
});
address.addEventListener('keydown', (event) => {
  if (event.key === 'Escape') {
    typing = false;
    address.value = shownAddress;
    return;
  }
  if (event.key !== 'Enter') return;
  const input = address.value.trim();
  if (!input) return;
  typing = false;
  const active = shell.dataset.nomvelActiveTab;
  if (active && !event.altKey) command('tabs_navigate', { id: active, input });
  else command('browser_open_url', { url: input, newTab: true });
});

on('nomvel:items', render);
on('nomvel:browser-return', render);
on('nomvel:presentation-tab', present);
on('nomvel:tab', update);
// The window's backdrop shows through the transparent page; where none was applied the page draws its own.
on('nomvel:ui-command', (command) => {
  if (typeof command === 'string' && command.startsWith('material.')) {
    document.documentElement.dataset.nomvelMaterial = command.slice('material.'.length);
  }
  console.info('[nomvel] ui command', command);
});

start();
// Like the chrome's notes view it reads the person's notes first: from then on a quit or relaunch asks this page
// whether it holds unsaved changes. The stand-in has no profile to name, so the answer is a refusal; the reading
// counts all the same.
const notes = { expectedProfile: '', call: { kind: 'list', query: { search: '', trashed: false, after: null, limit: 20 } } };
invoke('note_call', notes)
  .catch((error) => console.error('[nomvel] note_call', error))
  .then(() => uiReady())
  .then(() => invoke('tabs_bootstrap'))
  .catch((error) => console.error('[nomvel] start-up', error));
