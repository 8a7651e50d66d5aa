// The browser window's chrome: the left column with the toolbar, the address field, the tab list, the spaces and
// the page's questions, rendered synchronously as each event arrives, in the DOM the native presentation checks read.
// A row's label switches to its tab, its close button closes it; an address typed into the field opens in the active
// tab, or with Alt in a new one. The menu button opens the chrome's menu (chrome_menu.js): the pages, the tab
// switcher, a relaunch and the full application menu; the buttons after it are the extensions' toolbar actions. An
// empty tab shows the new-tab page's search: what the person types there is searched among the tabs, the stored
// pages and the bookmarks, and the chosen result opens in that tab. A page's sign-in, a refused certificate, a
// blocked page, a page's link for another application and a page's download are shown in the left column below the
// tabs, for the active tab, with the person's answers; so are a sign-in the page sent, offered for saving, the saved
// sign-ins that fill the page, and a page that could not be opened, with why. The Downloads command shows the
// profile's downloads there. The person's shortcuts run while the chrome has the keyboard.
// The find field searches the page in front: Enter goes to the next match (Shift+Enter: the previous one), Escape
// ends the search; the matches are named in the title. A tab's row shows its site's icon once the shell sent it, and
// its speaker while it plays sound or is muted: a click on the speaker mutes or unmutes the tab. The sidebar's player
// (media.js) controls the media of the tab that last started playing off screen; in a video window the chrome draws
// only the controls of the video the window holds.
// A Page Source page shows the source the engine read of its tab's page, its first 1,024 characters in the title.
// The Models button (and Settings' AI section) shows the profile's Work models in the left column: whether Work is
// ready, the model of each role, the lead's effort, the providers' keys and the compatible endpoint.
// The Memories button beside it shows the facts Work remembers about the person, to add, edit, search and forget;
// the toolbar's button after Reload opens the page assistant for the space in front.
// Above the address field the toolbar acts on the active tab (toolbar.js); above the Models button the spaces row
// switches, makes, renames and deletes the profile's spaces (spaces.js); History, Bookmarks (library.js), Settings
// (settings.js), Passwords (passwords.js), Profiles (profiles.js), Tasks (tasks.js) and Time (time.js) take the page
// area while the window is on their surface; the new-tab page names today's tasks, and a running focus round's time
// left shows in the column and on the new-tab page.
import {
  changeOnItsWay, followCaptionBand, followInterfaceSize, followSettings, followWindowMaterial, invoke, keptSelection, on, reconcileOperations, start, uiReady,
} from './contract.js';
import { answerFailure, failedPageText, failureText, findCountText, hostOf } from './text.js';
import { resultRow } from './dom.js';
import { mountLibrary } from './library.js';
import { mountTasks, mountTodayTasks } from './tasks.js';
import { mountTime } from './time.js';
import { mountSettings, runtimeStatusLines } from './settings.js';
import { mountSpaces } from './spaces.js';
import { addressEdit, downloadText, mountToolbar } from './toolbar.js';
import { restDocumentCarets } from './caret.js';
import { mountChromeMenu } from './chrome_menu.js';
import { confirmingButton, guardRelaunch } from './confirm.js';
import { mountPasswords, VAULT_PROBLEMS } from './passwords.js';
import { mountProfiles } from './profiles.js';
import { blockedPageCall, blockedPageText } from './blocked.js';
import {
  TAB_DRAG_TYPE, caretForNewTabs, chromeMenuArguments, essentialIds, mountNewTabButton, orderedTabs, tabDropCommand,
  tabRowDrag,
  tabMenuContext,
} from './tabs.js';
import { localServersOf, mountDecisions, mountWork } from './work.js';
import { clearedText, copyForCommand, linkOf, siteOrigin, splitChoices } from './page_commands.js';
import { mountAssist } from './assist.js';
import { mountVoice } from './voice.js';
import { mountSiteBlocker, pickedText } from './site_blocker.js';
import { mountBlockedCount } from './blocker_stats.js';
import { mountSidebarPeek } from './sidebar_peek.js';
import { mountResizeStrip, mountSidebarWidth } from './sidebar_width.js';
import { mountSwipe } from './swipe.js';
import { mountSplitView } from './split_view.js';
import { mountPlayer, mountVideoControls, showSpeaker } from './media.js';

const UPDATE_CHECK_AFTER_START_MS = 5 * 60 * 1000;
const UPDATE_CHECK_EVERY_MS = 24 * 60 * 60 * 1000;

const root = document.getElementById('root');
restDocumentCarets(document);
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
  // The field says what it is for until the person types.
  input.placeholder = label;
  return input;
}
const address = field('text', 'data-nomvel-address', 'Address');
const page = document.createElement('main');
// The new-tab page's search field and its results, shown only while the active tab is empty.
const newTabSearch = document.createElement('div');
newTabSearch.className = 'newtab-search';
const newTabQuery = field('text', 'data-nomvel-newtab-query', 'Search');
const newTabResults = document.createElement('ul');
newTabResults.setAttribute('data-nomvel-newtab-results', '');
newTabSearch.append(newTabQuery, newTabResults);
page.append(newTabSearch);
// Under the search, what the content blocker stopped for the profile in front.
const blockedCount = mountBlockedCount(newTabSearch, { invoke, retitle });
const todayTasks = mountTodayTasks(newTabSearch, { invoke, retitle });
// A Page Source page shows the source text the shell kept for it, read back by the page's item.
const sourceView = document.createElement('pre');
sourceView.setAttribute('data-nomvel-page-source', '');
sourceView.hidden = true;
page.append(sourceView);
const menu = document.createElement('button');
menu.type = 'button';
menu.setAttribute('data-nomvel-menu', '');
menu.setAttribute('aria-label', 'Menu');
menu.textContent = '\u2630';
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
// A refused certificate, shown for the active tab while the shell holds that failure for it: the site it is for and,
// where the person may continue past it (a certificate that was not revoked, of a host on their own network), first
// "Continue", which loads the page behind the warning.
const refusal = document.createElement('div');
refusal.className = 'certificate-refused';
refusal.hidden = true;
const refusalText = document.createElement('p');
const refusalContinue = document.createElement('button');
refusalContinue.type = 'button';
refusalContinue.setAttribute('data-nomvel-certificate-continue', '');
refusalContinue.textContent = 'Continue';
refusal.append(refusalContinue, refusalText);
// A page the tab could not open for another reason than its certificate, shown for the active tab while the shell
// holds that failure for it: the site and why.
const failed = document.createElement('div');
failed.className = 'navigation-failed';
failed.hidden = true;
const failedText = document.createElement('p');
// A page the filter lists or the badware check refused: "Continue anyway" opens it all the same where the shell allows
// it, "Go back" leaves it. As with a refused certificate the choices come first, where they stand whatever the
// length of the site's name below them.
const blockedContinue = button('Continue anyway', 'data-nomvel-blocked-continue');
const blockedLeave = button('Go back', 'data-nomvel-blocked-leave');
const blockedNote = document.createElement('p');
blockedNote.setAttribute('role', 'status');
failed.append(blockedContinue, blockedLeave, failedText, blockedNote);
// A question's card, hidden until a tab holds that question.
function questionCard(className) {
  const card = document.createElement('div');
  card.className = className;
  card.hidden = true;
  return card;
}
// A page's link for another application, shown for the active tab while the shell holds that request for it: first
// "Open", which hands the link to the application, then "Cancel".
const external = questionCard('external-app');
const externalOpen = document.createElement('button');
externalOpen.type = 'button';
externalOpen.setAttribute('data-nomvel-external-open', '');
externalOpen.textContent = 'Open';
const externalCancel = document.createElement('button');
externalCancel.type = 'button';
externalCancel.textContent = 'Cancel';
const externalText = document.createElement('p');
external.append(externalOpen, externalCancel, externalText);
// A page's download, shown for the active tab while the shell holds that question for it: first "Save", which lets
// this download go on, then "Always save", which also lets the site's later downloads go on without asking, then
// "Cancel".
const downloadAsk = questionCard('download-question');
const downloadSave = button('Save', 'data-nomvel-download-save');
const downloadAlways = button('Always save');
const downloadCancel = button('Cancel');
const downloadAskText = document.createElement('p');
downloadAsk.append(downloadSave, downloadAlways, downloadCancel, downloadAskText);
// A window the page was kept from opening, shown for the active tab while the shell holds that question for it:
// "Open", only when the window's address can be opened, then "Always allow", which also lets the site's later
// windows open, then "Dismiss".
const popupAsk = questionCard('popup-question');
const popupOpen = button('Open', 'data-nomvel-popup-open');
const popupAlways = button('Always allow', 'data-nomvel-popup-always');
const popupDismiss = button('Dismiss');
const popupAskText = document.createElement('p');
popupAsk.append(popupOpen, popupAlways, popupDismiss, popupAskText);
// The page in front that stopped answering, while the shell holds that question for it: "Wait" gives it time, "Reload"
// ends the page and opens it again.
const hungAsk = questionCard('unresponsive-question');
const hungWait = button('Wait', 'data-nomvel-unresponsive-wait');
const hungReload = button('Reload', 'data-nomvel-unresponsive-reload');
const hungText = document.createElement('p');
hungText.textContent = 'This page stopped responding';
hungAsk.append(hungWait, hungReload, hungText);
// The downloads of the profile in front, newest first, while the person asked to see them (the Downloads command):
// each with its name, where it stands and what can be done with it.
const downloadsView = document.createElement('div');
downloadsView.className = 'downloads';
downloadsView.hidden = true;
downloadsView.setAttribute('data-nomvel-downloads', '');
const downloadsHeading = document.createElement('p');
const downloadsList = document.createElement('ul');
const downloadsClose = button('Close');
downloadsView.append(downloadsHeading, downloadsList, downloadsClose);
// A page's request for the location, the camera or the microphone, as the shell holds it: the site and what it asks
// for, "Allow" first, then "Deny"; while the profile may keep answers, "Remember for this site" (on unless the person
// turns it off) makes the answer the site's from then on.
const permission = questionCard('page-permission');
const permissionAllow = button('Allow', 'data-nomvel-permission-allow');
const permissionDeny = button('Deny', 'data-nomvel-permission-deny');
const permissionText = document.createElement('p');
const permissionRemember = document.createElement('label');
const permissionKeep = document.createElement('input');
permissionKeep.type = 'checkbox';
permissionKeep.checked = true;
permissionRemember.append(permissionKeep, ' Remember for this site');
permission.append(permissionAllow, permissionDeny, permissionText, permissionRemember);
// The toolbar actions of the focused profile's extensions for the tab in front, as the shell last showed them: a
// button each, named by its label (and badge), off while the action is disabled.
const extensionActions = document.createElement('div');
extensionActions.className = 'extension-actions';
// Find in the page in front, in the column no page covers.
const find = field('text', 'data-nomvel-find', 'Find in page');
find.className = 'find';
// The matches of the text searched, inside the field's end, as the person reads them: "2 of 5", "No matches".
const findCount = document.createElement('output');
findCount.className = 'find-count';
findCount.setAttribute('data-nomvel-find-count', '');
shell.append(strip, address, page, menu, signIn, refusal, failed, external, downloadAsk, popupAsk, hungAsk, downloadsView,
  permission, extensionActions, find, findCount);
root.append(shell);

// The toolbar acts on the active tab as the last event showed it; its star and its downloads button read the
// profile's bookmarks and downloads.
const toolbar = mountToolbar(shell, address, {
  call: (name, args) => call(name, args),
  activeTab: () => shell.dataset.nomvelActiveTab,
  hooks: { toggleBookmark: () => toggleBookmark(), showDownloads: () => showDownloads() },
});
mountNewTabButton(shell, {
  call: (name, args) => call(name, args),
  say: (text) => toolbar.say(text),
  canSplit: () => {
    const tabs = latestTabs();
    return chromeMenuArguments(tabs.find((shown) => shown.id === shell.dataset.nomvelActiveTab), tabs, menuTabs).canSplit;
  },
});
const spaces = mountSpaces(shell, {
  call: (name, args) => call(name, args),
  say: (text) => toolbar.say(text),
  dropTab: (dragged, space) => dropTab(dragged, { space }, new Set()),
  dragType: TAB_DRAG_TYPE,
});
// History, Bookmarks and Notes are shown on the window's History surface, which takes the pages off the screen; the page
// asked for is shown once the shell signals the surface, and leaving it returns the window to browsing.
const library = mountLibrary(shell, {
  invoke: (name, args) => invoke(name, args),
  profile: () => chrome.profile,
  open: (url, here) => leaveSurface().then(() => openHere(url, here)),
  close: () => leaveSurface(),
  retitle: () => retitle(),
  copy: (url) => copyLink(url),
});
// An address opened in the tab in front, or in a new tab (also while no tab is in front).
function openHere(url, here) {
  const active = shell.dataset.nomvelActiveTab;
  const [name, args] = here && active ? ['tabs_navigate', { id: active, input: url }]
    : ['browser_open_url', { url, newTab: true }];
  return call(name, args).then((failure) => toolbar.say(failure ? `${url}: ${failure}` : ''));
}
const settings = mountSettings(shell, {
  invoke: (name, args) => invoke(name, args),
  profile: () => chrome.profile,
  close: () => leaveSurface(),
  retitle: () => retitle(),
  changed: (key, value) => time.settingChanged(key, value),
  relaunch: () => menuCall('app_relaunch', {}),
});
// The profile's tasks are shown on the window's Tasks surface, once the shell signals it.
const tasks = mountTasks(shell, {
  invoke: (name, args) => invoke(name, args),
  profile: () => chrome.profile,
  close: () => leaveSurface(),
  retitle: () => retitle(),
  holding: changeOnItsWay,
});
// Time is shown on the window's Time surface; its command (and the column's clock) asks the shell for it.
const time = mountTime(shell, {
  invoke: (name, args) => invoke(name, args),
  on,
  profile: () => chrome.profile,
  open: () => openTime(),
  close: () => leaveSurface(),
  retitle: () => retitle(),
  column: shell,
  newTab: newTabSearch,
  pageArea: page,
  tell: (text) => toolbar.say(text),
});
function openTime() {
  if (time.shown) return Promise.resolve(time.show());
  return call('run_command', { id: 'browser.time' }).then((failure) => {
    if (failure) toolbar.say(`Time: ${failure}`);
  });
}
const profiles = mountProfiles(shell, {
  invoke: (name, args) => invoke(name, args),
  close: () => leaveSurface(),
  retitle: () => retitle(),
});
on('nomvel:profiles', (view) => profiles.take(view));
on('nomvel:notes-changed', (detail) => library.notesChanged(detail));
const libraryAsked = { section: 'history', newNote: false };
// The page the Settings surface shows next: the settings, or the page of a section that has one, and whether at its
// Extensions group.
const settingsAsked = { page: 'settings', extensions: false, focus: false, import: false };
const settingsPages = { 'settings.section.passwords': 'passwords', 'settings.section.profiles': 'profiles' };
// The pages that take the page area while the window is on their surface; at most one is shown.
const surfaces = () => [library, tasks, time, settings, passwords, profiles];
function hideSurfacesBut(kept) {
  for (const other of surfaces()) {
    if (other !== kept && other.shown) other.hide();
  }
}
function showSettingsPage() {
  const shown = { settings, passwords, profiles }[settingsAsked.page] ?? settings;
  settingsAsked.page = 'settings';
  hideSurfacesBut(shown);
  shown.show();
  retitle();
}
function openLibrary(section) {
  libraryAsked.section = section;
  if (library.shown) {
    library.show(section);
    if (libraryAsked.newNote) library.startNote();
    libraryAsked.newNote = false;
    return Promise.resolve();
  }
  return call('run_command', { id: 'browser.history' }).then((failure) => {
    if (!failure) return;
    libraryAsked.newNote = false;
    toolbar.say(`${{ history: 'History', notes: 'Notes' }[section] ?? 'Bookmarks'}: ${failure}`);
  });
}
function leaveSurface() {
  return call('run_command', { id: 'browser.return' });
}
// The window is back to browsing: the pages are shown again, and the chrome says so by the end of the event's
// dispatch, before the shell checks it.
function leftSurface() {
  hideSurfacesBut(null);
  shell.dataset.nomvelSurface = 'browse';
  retitle();
}

// The new-tab page's search: the context the native side handed out for the tab it is for, the request the page
// asked last (only its answers are shown) and the answer shown, with its selected row.
const newTab = { tab: '', profile: '', context: null, requests: 0, asked: '', shown: null, selected: 0 };

// The find field's search: the last result the engine reported for it, until the search ends.
const findings = { shown: null };
// The tabs Split View offers while the person chooses; the site whose data the person is asked to clear.
const splitting = { shown: null };
const clearing = { origin: null, host: '', profile: '' };
// The element picker's box in the left column while the picker runs on the page in front: what it picked, a
// preview of the page without it, Hide to keep it hidden on the site, and Cancel (Escape on the page ends it too).
const siteHide = document.createElement('div');
siteHide.className = 'site-data';
siteHide.hidden = true;
siteHide.setAttribute('data-nomvel-site-hide', '');
siteHide.setAttribute('role', 'dialog');
siteHide.setAttribute('aria-label', 'Hide Elements');
const siteHideText = document.createElement('p');
const siteHideSave = button('Hide', 'data-nomvel-site-hide-save');
const siteHidePreview = button('Preview', 'data-nomvel-site-hide-preview');
siteHidePreview.setAttribute('aria-pressed', 'false');
const siteHideCancel = button('Cancel', 'data-nomvel-site-hide-cancel');
// The site's saved hides follow its buttons, each offered to be shown again.
const siteHidden = document.createElement('div');
siteHidden.className = 'site-hidden';
siteHidden.setAttribute('data-nomvel-site-hidden', '');
siteHide.append(siteHideSave, siteHidePreview, siteHideCancel, siteHidden, siteHideText);
shell.append(siteHide);
function showSiteHide() {
  const picking = siteBlocker.picking();
  siteHide.hidden = !picking;
  if (picking) {
    siteHideText.textContent = pickedText(picking.host, picking.selection);
    siteHideSave.disabled = !picking.selection || picking.saving;
    siteHidePreview.disabled = !picking.selection || picking.saving;
    siteHidePreview.setAttribute('aria-pressed', String(picking.preview));
    const shown = picking.hides.map((hide) => `${hide.id} ${hide.label}`).join('\n');
    if (siteHidden.dataset.nomvelShown !== shown) {
      siteHidden.dataset.nomvelShown = shown;
      siteHidden.replaceChildren(...picking.hides.map((hide) => {
        const again = button(`Show \u201c${hide.label}\u201d again`, 'data-nomvel-site-hidden-show');
        again.addEventListener('click', () => siteBlocker.showAgain(hide.id));
        return again;
      }));
    }
  }
  retitle();
}
const siteBlocker = mountSiteBlocker({
  invoke, on, say: (text) => toolbar.say(text), reload: (id) => command('tabs_reload', { id }), changed: showSiteHide,
});
siteHideSave.addEventListener('click', () => siteBlocker.save());
siteHidePreview.addEventListener('click', () => siteBlocker.preview(!siteBlocker.picking()?.preview));
siteHideCancel.addEventListener('click', () => siteBlocker.cancel());
siteHide.addEventListener('keydown', (event) => {
  if (event.key === 'Escape') siteBlocker.cancel();
});
function siteHideTitle() {
  const picking = siteBlocker.picking();
  if (!picking) return '';
  const picked = picking.selection ? `${picking.selection.label}, ${picking.selection.count} matching` : 'pick one';
  const hidden = picking.hides.length ? `; hidden: ${picking.hides.map((hide) => hide.label).join(' | ')}` : '';
  return `hide elements on ${picking.host}: ${picked}${picking.preview ? ', previewed' : ''}${picking.saving ? ', saving' : ''}${hidden}`;
}

const pageSource = { tab: '', shown: null };

// The one permission request the shell shows, with the identities an answer echoes.
const permissionPrompt = { shown: null };

// The chrome names its tabs in its title, in the list's order: "Nomvel" alone while it lists none. While a search of
// the page is shown the title ends with its text, the active match and the number of matches. While a sign-in is
// shown the title ends with the origin it is for; while a refused certificate is shown, with the site it is for and
// whether the person may continue; while a failed page is shown, with its site and the failure's reason; while a
// download waits for the person, with its file and site; while the Work models are shown, with how many it offers,
// the lead chosen and whether Work is ready; while the Work memories are shown, with their count, a refusal or a
// failure, and each fact with its kind; while the downloads are shown, with each one's file and state; while the
// new-tab page's search shows results, with their titles. While the window shows its private side
// the title says only that and how many tabs it lists: this document's own browser keeps its documents' titles on
// disk, where nothing of a private tab may go (its title, its site, a search of its page).
const privateSide = { shown: false };
// The page the window shows beside Work, as the shell last placed it (its tab and the generation every move the
// chrome sends echoes), or null.
const workPage = { placed: null };
function retitle() {
  const titles = Array.from(strip.children, (row) => row.querySelector('[data-nomvel-tab-label]').textContent);
  if (privateSide.shown) {
    document.title = `Nomvel (private: ${titles.length} tab${titles.length === 1 ? '' : 's'})`;
    return;
  }
  const base = titles.length ? `Nomvel: ${titles.join(' | ')}` : 'Nomvel';
  const surface = surfaces().find((shown) => shown.shown) ?? null;
  if (surface) {
    document.title = `${base} (${surface.title()})`;
    return;
  }
  const shown = signIn.hidden ? undefined : signIns.get(signIn.dataset.tab);
  const refused = refusal.hidden ? undefined : refusals.get(refusal.dataset.tab);
  const offered = external.hidden ? undefined : offers.get(external.dataset.tab);
  const unopened = failed.hidden ? undefined : failures.get(failed.dataset.tab);
  const found = findings.shown;
  const permissionAsking = permission.hidden ? undefined : permissionPrompt.shown;
  const saving = saveOffer.hidden ? undefined : saveOffers.get(saveOffer.dataset.tab);
  const asking = downloadAsk.hidden ? undefined : downloadAsks.get(downloadAsk.dataset.tab);
  const blocked = popupAsk.hidden ? undefined : popupAsks.get(popupAsk.dataset.tab);
  const hung = hungAsk.hidden ? undefined : hungAsks.get(hungAsk.dataset.tab);
  if (permissionAsking) document.title = `${base} (${hostOf(permissionAsking.origin)} asks for ${permissionAsking.kinds.join(' and ')}${permissionAsking.processing ? ', answering' : ''})`;
  else if (shown) document.title = `${base} (sign in${shown.retry ? ' again' : ''} to ${shown.host})`;
  else if (refused) document.title = `${base} (certificate of ${hostOf(refused.url)} refused${mayContinue(refused) ? ', may continue' : ''})`;
  else if (unopened) document.title = `${base} (${hostOf(unopened.url)} not opened: ${unopened.reason})`;
  else if (saving) document.title = `${base} (save password for ${hostOf(saving.site)})`;
  else if (offered) document.title = `${base} (open ${offered.scheme} link in ${offered.app ?? 'another application'})`;
  else if (asking) document.title = `${base} (save ${asking.filename} from ${hostOf(asking.site) || asking.site})`;
  else if (blocked) document.title = `${base} (pop-up blocked${blocked.host ? ` for ${blocked.host}` : ''})`;
  else if (hung) document.title = `${base} (page stopped responding)`;
  else if (splitting.shown) document.title = `${base} (split view with: ${splitting.shown.map((tab) => tab.title || hostOf(tab.url)).join(' | ')})`;
  else if (clearing.origin) document.title = `${base} (clear data of ${clearing.host}?)`;
  else if (siteHideTitle()) document.title = `${base} (${siteHideTitle()})`;
  else if (pageSource.shown) document.title = `${base} (source${pageSource.shown.truncated ? ', cut' : ''}: ${pageSource.shown.text.replace(/\s+/g, ' ').slice(0, 1024)})`;
  else if (found) document.title = `${base} (find ${found.query}: ${found.active ?? 0} of ${found.matches})`;
  else if (work.title()) document.title = `${base} (${work.title()}${workPageTitle()})`;
  else if (assist.title()) document.title = `${base} (${assist.title()})`;
  else if (models.shown && models.view) document.title = `${base} (models: ${models.view.entries.length}, lead ${models.view.chosen?.lead ?? 'automatic'}, ${models.ready ? (models.ready.ready ? 'ready' : 'not ready') : 'asking'}${modelsKeysTitle()})`;
  else if (memories.shown && memories.view) document.title = `${base} (memories: ${memories.view.memories.length}${memories.view.refused ? `, refused ${memories.view.refused}` : ''}${memories.view.error ? `, ${memories.view.error}` : ''}: ${memories.view.memories.map((memory) => `${memory.text} [${memory.kind}]`).join(' | ')})`;
  else if (downloads.shown) document.title = `${base} (downloads: ${downloads.entries.map(downloadText).join(' | ') || 'none'})`;
  else if (newTab.shown?.results.length) document.title = `${base} (offered: ${newTab.shown.results.map((result) => result.title).join(' | ')})`;
  else if (shell.hasAttribute('data-nomvel-sidebar-peek')) document.title = `${base} (sidebar over the page)`;
  else if (newTab.tab && (blockedCount.title() || todayTasks.title())) {
    document.title = `${base} (${[blockedCount.title(), todayTasks.title()].filter(Boolean).join('; ')})`;
  }
  else if (time.focusTitle()) document.title = `${base} (${time.focusTitle()})`;
  else document.title = base;
}

// The page's search starts over, empty, whenever the page shows another tab or goes away.
function showNewTab(tab) {
  if (tab) page.setAttribute('data-nomvel-new-tab', '');
  else page.removeAttribute('data-nomvel-new-tab');
  if ((tab ?? '') === newTab.tab && (!tab || newTab.profile === chrome.profile)) return;
  Object.assign(newTab, { tab: tab ?? '', profile: chrome.profile, context: null, asked: '', shown: null, selected: 0 });
  if (tab) {
    blockedCount.show(chrome.profile);
    todayTasks.show(chrome.profile);
  } else {
    blockedCount.hide();
    todayTasks.hide();
  }
  time.newTabShown(Boolean(tab));
  newTabQuery.value = '';
  newTabResults.replaceChildren();
  retitle();
}
function markNewTabResult() {
  Array.from(newTabResults.children).forEach((row, at) => {
    if (at === newTab.selected) row.setAttribute('data-nomvel-selected', '');
    else row.removeAttribute('data-nomvel-selected');
  });
}
function renderNewTabResults(results) {
  newTab.selected = keptSelection(newTab.shown, newTab.selected, results);
  newTab.shown = results;
  newTabResults.replaceChildren(
    ...results.results.map((result) => resultRow(result, runNewTabResult)),
  );
  markNewTabResult();
  retitle();
}
// The page asks for its tab's context once (again after a refusal: the window may not have reported its profile
// yet), then searches each text under a request id of its own.
function searchNewTab() {
  const tab = newTab.tab;
  if (!tab) return;
  newTab.requests += 1;
  const asked = `newtab-${newTab.requests}`;
  newTab.asked = asked;
  const query = newTabQuery.value;
  if (!newTab.context) newTab.context = invoke('newtab_search_context', { tabId: tab }).catch(() => null);
  const pending = newTab.context;
  pending
    .then((context) => {
      if (!context && newTab.context === pending) newTab.context = null;
      if (!context || newTab.asked !== asked || newTab.tab !== tab) return undefined;
      return invoke('newtab_search', { query, context: { ...context, request_id: asked } });
    })
    .then(
      (answer) => console.info('[nomvel] newtab_search', answer),
      (error) => console.error('[nomvel] newtab_search', error),
    );
}
function runNewTabResult(result) {
  if (!newTab.shown || !result) return;
  command('newtab_run', { action: result.action, context: newTab.shown.context });
}
function cancelNewTabSearch() {
  const context = newTab.shown?.context;
  newTab.asked = '';
  newTab.shown = null;
  newTabQuery.value = '';
  newTabResults.replaceChildren();
  retitle();
  if (context) command('newtab_cancel', { context });
}
newTabQuery.addEventListener('input', searchNewTab);
newTabQuery.addEventListener('keydown', (event) => {
  const count = newTab.shown ? newTab.shown.results.length : 0;
  if ((event.key === 'ArrowDown' || event.key === 'ArrowUp') && count > 0) {
    event.preventDefault();
    newTab.selected = (newTab.selected + (event.key === 'ArrowDown' ? 1 : count - 1)) % count;
    markNewTabResult();
  } else if (event.key === 'Enter') {
    event.preventDefault();
    runNewTabResult(newTab.shown?.results[newTab.selected]);
  } else if (event.key === 'Escape') {
    cancelNewTabSearch();
  }
});
// Only the answer to the page's last request for its own tab is shown.
function takeSearchAnswer(detail) {
  const results = detail && Array.isArray(detail.results) ? detail : detail?.value;
  const context = results?.context;
  if (!results || !Array.isArray(results.results) || !context || !newTab.asked) return;
  if (context.request_id !== newTab.asked || !context.session_id.startsWith(`newtab:${newTab.tab}:`)) return;
  renderNewTabResults(results);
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
// The refused certificates the shell holds, by tab.
const refusals = new Map();
const mayContinue = (failure) => failure.can_continue === true && failure.on_own_network === true;
// What each tab holds of one kind, kept by tab, and the active tab's shown in its panel, which
// remembers whose it shows.
function noteHeld(held, tab, value) {
  if (value) held.set(tab.id, value);
  else held.delete(tab.id);
}
function showActive(held, panel) {
  const tab = shell.dataset.nomvelActiveTab;
  const value = held.get(tab);
  panel.dataset.tab = value ? tab : '';
  panel.hidden = !value;
  return value;
}
// The other failures the shell holds, by tab.
const failures = new Map();
function noteRefusal(tab) {
  const failure = tab.failure;
  const certificate = failure && failure.reason === 'insecure' && failure.certificate;
  noteHeld(refusals, tab, certificate ? failure : undefined);
  noteHeld(failures, tab, failure && !certificate ? failure : undefined);
}
function showRefusal() {
  const failure = showActive(refusals, refusal);
  if (failure) {
    refusalText.textContent = `The certificate of ${hostOf(failure.url)} is not trusted (${failure.certificate})`;
    refusalContinue.hidden = !mayContinue(failure);
  }
  const other = showActive(failures, failed);
  if (other) {
    failedText.textContent = blockedPageText(other) ??
      failedPageText(other);
  }
  const blocked = other?.reason === 'blocked';
  blockedContinue.hidden = !blocked || !other.can_continue;
  blockedLeave.hidden = !blocked;
  if (!blocked) blockedNote.textContent = '';
  retitle();
}
for (const [control, choice] of [[blockedContinue, 'continue'], [blockedLeave, 'leave']]) {
  control.addEventListener('click', () => {
    const asked = blockedPageCall(failed.dataset.tab, failures.get(failed.dataset.tab), choice);
    if (!asked) return;
    call(...asked).then((failure) => { blockedNote.textContent = failure ? `${control.textContent}: ${failure}` : ''; });
  });
}
refusalContinue.addEventListener('click', () => {
  const tab = refusal.dataset.tab;
  if (tab && refusals.has(tab)) command('tabs_continue_past_certificate', { id: tab });
});
// The links for other applications the shell holds, by tab, with the request's serial that an answer echoes.
const offers = new Map();
// Keeps the tab's page request in `held` while it is of `kind`, with the serial that an answer echoes.
function noteRequestOf(held, tab, kind) {
  const request = tab.page_request;
  noteHeld(held, tab, request && request.kind === kind ? { ...request, serial: tab.page_request_serial } : undefined);
}
// Answers the request the card shows for its tab.
function answerHeld(held, card, answer) {
  const tab = card.dataset.tab;
  const asked = held.get(tab);
  if (asked) command('tabs_answer_page_request', { id: tab, request: asked.serial, answer });
}
function noteOffer(tab) { noteRequestOf(offers, tab, 'external_app'); }
function showOffer() {
  const offer = showActive(offers, external);
  if (offer) externalText.textContent = `${offer.site ?? 'This page'} wants to open a ${offer.scheme} link in ${offer.app ?? 'another application'}`;
  retitle();
}
externalOpen.addEventListener('click', () => answerHeld(offers, external, 'allow'));
externalCancel.addEventListener('click', () => answerHeld(offers, external, 'dismiss'));
// The download questions the shell holds, by tab, with the request's serial that an answer echoes.
const downloadAsks = new Map();
function noteDownloadAsk(tab) { noteRequestOf(downloadAsks, tab, 'download'); }
function showDownloadAsk() {
  const asked = showActive(downloadAsks, downloadAsk);
  if (asked) downloadAskText.textContent = `${hostOf(asked.site) || asked.site} wants to save ${asked.filename}`;
  retitle();
}
downloadSave.addEventListener('click', () => answerHeld(downloadAsks, downloadAsk, 'allow'));
downloadAlways.addEventListener('click', () => answerHeld(downloadAsks, downloadAsk, 'always_allow'));
downloadCancel.addEventListener('click', () => answerHeld(downloadAsks, downloadAsk, 'dismiss'));
// The blocked windows the shell holds, by tab.
const popupAsks = new Map();
function notePopupAsk(tab) { noteRequestOf(popupAsks, tab, 'popup'); }
function showPopupAsk() {
  const asked = showActive(popupAsks, popupAsk);
  if (asked) {
    popupAskText.textContent = asked.host ? `A pop-up window for ${asked.host} was blocked` : 'A pop-up window was blocked';
    popupOpen.hidden = !asked.site;
  }
  retitle();
}
popupOpen.addEventListener('click', () => answerHeld(popupAsks, popupAsk, 'allow'));
popupAlways.addEventListener('click', () => answerHeld(popupAsks, popupAsk, 'always_allow'));
popupDismiss.addEventListener('click', () => answerHeld(popupAsks, popupAsk, 'dismiss'));
const hungAsks = new Map();
function noteHungAsk(tab) { noteRequestOf(hungAsks, tab, 'unresponsive'); }
function showHungAsk() {
  showActive(hungAsks, hungAsk);
  retitle();
}
hungWait.addEventListener('click', () => answerHeld(hungAsks, hungAsk, 'dismiss'));
hungReload.addEventListener('click', () => answerHeld(hungAsks, hungAsk, 'allow'));

// The downloads view reads the list of the profile in front when it is shown, and again whenever that profile's
// downloads change while it is: one reading at a time, a change during one reads once more after it. A refused
// reading keeps what was shown; a refused action is named above the list until the next one.
const downloads = { profile: '', shown: false, entries: [], reading: false, again: false, note: '', noPause: false };
function downloadsCall(call) {
  const profile = downloads.profile;
  if (!profile) return Promise.resolve(null);
  return invoke('download_call', { expectedProfile: profile, call }).then(
    (response) => (downloads.profile === profile ? response : null),
    (error) => {
      console.error('[nomvel] download_call', call.kind, error);
      return null;
    },
  );
}
function readDownloads() {
  if (!downloads.shown || !downloads.profile) return;
  if (downloads.reading) {
    downloads.again = true;
    return;
  }
  downloads.reading = true;
  const profile = downloads.profile;
  downloadsCall({ kind: 'list', before: null, limit: 50 }).then((response) => {
    downloads.reading = false;
    if (downloads.shown && downloads.profile === profile && response?.kind === 'page' && Array.isArray(response.entries)) {
      downloads.entries = response.entries;
      renderDownloads();
    }
    if (downloads.again) {
      downloads.again = false;
      readDownloads();
    }
  });
}
// A finished file can be opened, shown in its folder or taken off the list, a held one kept or discarded, a live one
// cancelled (a paused one resumed), one that ended without its file taken off the list.
const downloadActions = {
  completed: [['Open', 'open'], ['Show', 'reveal'], ['Remove', 'forget']],
  held: [['Keep', 'keep'], ['Discard', 'discard']],
  pending: [['Cancel', 'cancel']],
  receiving: [['Pause', 'pause'], ['Cancel', 'cancel']],
  paused: [['Resume', 'resume'], ['Cancel', 'cancel']],
  cancelled: [['Remove', 'forget']],
  interrupted: [['Remove', 'forget']],
  failed: [['Remove', 'forget']],
};
function renderDownloads() {
  downloadsView.hidden = !downloads.shown;
  const note = downloads.note ? ` (${downloads.note})` : '';
  downloadsHeading.textContent = `${downloads.entries.length ? 'Downloads' : 'Downloads: none yet'}${note}`;
  downloadsList.replaceChildren(
    ...downloads.entries.map((entry) => {
      const row = document.createElement('li');
      row.dataset.nomvelDownload = entry.id;
      row.dataset.nomvelDownloadState = entry.state;
      const label = document.createElement('span');
      label.textContent = downloadText(entry);
      row.append(label);
      for (const [text, kind] of downloadActions[entry.state] ?? []) {
        // A browser that cannot pause a download says so at the first Pause, which is then offered no more.
        if (kind === 'pause' && downloads.noPause) continue;
        const act = button(text);
        act.addEventListener('click', () =>
          downloadsCall({ kind, id: entry.id }).then((response) => {
            if (kind === 'pause' && response?.kind === 'error' && response.error === 'unavailable') downloads.noPause = true;
            downloads.note = response?.kind === 'error' ? `${text}: ${response.error}` : '';
            renderDownloads();
            readDownloads();
          }),
        );
        row.append(act);
      }
      return row;
    }),
  );
  retitle();
}
function showDownloads() {
  downloads.shown = true;
  renderDownloads();
  readDownloads();
}
downloadsClose.addEventListener('click', () => {
  Object.assign(downloads, { shown: false, entries: [], note: '' });
  renderDownloads();
});
function takeDownloadsProfile(profile) {
  if ((profile ?? '') === downloads.profile) return;
  Object.assign(downloads, { profile: profile ?? '', entries: [], note: '' });
  renderDownloads();
  readDownloads();
  readDownloadProgress();
}
function takeDownloadsChanged(detail) {
  const profile = detail?.profile ?? detail?.value?.profile;
  if (profile && profile === downloads.profile) {
    readDownloads();
    readDownloadProgress();
  }
}
// The toolbar's downloads button follows the profile's downloads whether or not the list is shown: one reading at a
// time, a change during one reads once more after it.
const progressReading = { busy: false, again: false };
function readDownloadProgress() {
  if (!downloads.profile) return toolbar.showDownloads([]);
  if (progressReading.busy) {
    progressReading.again = true;
    return undefined;
  }
  progressReading.busy = true;
  return downloadsCall({ kind: 'list', before: null, limit: 50 }).then((response) => {
    progressReading.busy = false;
    if (response?.kind === 'page' && Array.isArray(response.entries)) toolbar.showDownloads(response.entries);
    if (progressReading.again) {
      progressReading.again = false;
      readDownloadProgress();
    }
  });
}
// The models, the memories, the Work pane and the page assistant take one place in the column, below the tabs: the
// one opened puts the others away as their own Close would, so that none is drawn over another.
const columnViews = {
  models: () => (models.shown ? modelsClose.click() : undefined),
  memories: () => (memories.shown ? memoriesClose.click() : undefined),
  work: () => work.hide(),
  assist: () => assist.hide(),
};
function takeColumn(view) {
  for (const [other, hide] of Object.entries(columnViews)) if (other !== view) hide();
}
// The Work models of the profile in front, shown while the person asked for them (the Models button, or the AI
// section of Settings): the readiness of Work on top, then what each role runs with, each a list of the models that
// may serve it, the lead's effort, every provider's key with its state (set, tested, cleared, or asked for what the
// provider offers, a local server's models too), and the compatible endpoint. Every change
// answers the whole view again, which replaces what was shown; a change of the models anywhere reads it again.
// Calls go one at a time, in the order the person made them. A key typed in is sent once and never kept or logged.
const modelsOpen = button('Models', 'data-nomvel-models-open');
const modelsView = document.createElement('div');
modelsView.className = 'models';
modelsView.hidden = true;
modelsView.setAttribute('data-nomvel-models', '');
const modelsHeading = document.createElement('p');
modelsHeading.setAttribute('data-nomvel-models-ready', '');
// Each role's list: "Automatic" first (no choice: the role runs with its fallback, named there), then every model
// that may serve it; a click on a row chooses it.
// The arrow keys, Home and End choose the row above, below, first or last.
const modelsRoles = ['lead', 'page', 'light'].map((role) => {
  const list = document.createElement('ul');
  list.dataset.nomvelModelsRole = role;
  list.tabIndex = 0;
  list.setAttribute('role', 'listbox');
  list.setAttribute('aria-label', `Model for ${role}`);
  list.addEventListener('keydown', (event) => {
    const rows = Array.from(list.children);
    const at = rows.findIndex((row) => row.hasAttribute('aria-selected'));
    const to = { ArrowUp: at - 1, ArrowDown: at + 1, Home: 0, End: rows.length - 1 }[event.key];
    if (to === undefined) return;
    event.preventDefault();
    rows[Math.max(0, Math.min(rows.length - 1, to))]?.click();
  });
  return list;
});
const modelsEffort = document.createElement('select');
modelsEffort.setAttribute('data-nomvel-models-effort', '');
modelsEffort.setAttribute('aria-label', 'Effort of the lead');
modelsEffort.addEventListener('change', () =>
  modelsChange('work_set_model_effort', { effort: modelsEffort.value || null }));
const modelsProviders = document.createElement('ul');
const modelsEndpoint = field('text', 'data-nomvel-models-endpoint', 'Compatible endpoint');
modelsEndpoint.placeholder = 'http://localhost:11434/v1';
// A base taken with Enter is asked at once for the models it serves, so that they can be chosen.
modelsEndpoint.addEventListener('keydown', (event) => {
  if (event.key !== 'Enter') return;
  const base = modelsEndpoint.value.trim() || null;
  modelsChange('work_set_model_endpoint', { base });
  if (base) modelsCall('work_more_models', { provider: 'compatible' }).then(() => readModels());
});
// The model servers found on this machine, asked for each time the view is shown: a click makes one the compatible
// endpoint and lists its models, as the endpoint's field would.
const modelsLocal = document.createElement('ul');
modelsLocal.setAttribute('data-nomvel-models-local', '');
modelsLocal.setAttribute('aria-label', 'Model servers on this computer');
const modelsClose = button('Close');
modelsView.append(modelsHeading, ...modelsRoles, modelsEffort, modelsEndpoint, modelsProviders, modelsLocal, modelsClose);
shell.append(modelsOpen, modelsView);

const models = { profile: '', shown: false, view: null, ready: null, queue: Promise.resolve(), reading: false, again: false };
const modelsFaultWords = {
  key_refused: 'the provider refused the key', unreachable: 'the provider could not be reached',
  billing: 'the provider asks for payment', rate_limited: 'the provider limits requests',
  provider_down: 'the provider is down', request: 'the provider refused the request',
  keychain: 'the Keychain refused', keychain_waiting: 'the Keychain waits for an answer',
  invalid: 'the request was malformed', unavailable: 'models are unavailable in this profile',
};
// One call after the other; an answer for another profile than the one in front is dropped.
function modelsCall(name, args) {
  const profile = models.profile;
  const run = () =>
    invoke(name, { expectedProfile: profile, ...args }).then(
      (answer) => (models.profile === profile ? answer : null),
      (error) => {
        console.error('[nomvel]', name, error);
        return null;
      },
    );
  const done = models.queue.then(run);
  models.queue = done.then(() => undefined);
  return done;
}
function takeModelsView(view) {
  if (!view || !Array.isArray(view.entries)) return;
  models.view = view;
  renderModels();
}
function takeModelsReady(ready) {
  if (!ready || typeof ready.ready !== 'boolean') return;
  models.ready = ready;
  renderModels();
}
function readModels() {
  if (!models.shown || !models.profile) return;
  if (models.reading) {
    models.again = true;
    return;
  }
  models.reading = true;
  Promise.all([modelsCall('work_models', {}).then(takeModelsView), modelsCall('work_models_ready', {}).then(takeModelsReady)])
    .then(() => {
      models.reading = false;
      if (models.again) {
        models.again = false;
        readModels();
      }
    });
}
// A change answers the view; whether Work is ready may have changed with it.
function modelsChange(name, args) {
  modelsCall(name, args).then(takeModelsView);
  modelsCall('work_models_ready', {}).then(takeModelsReady);
}
const modelsMayServe = (entry, role) => Array.isArray(entry.roles) && (entry.roles.includes(role) || entry.roles.includes('lead'));
function modelsOption(value, text, selected) {
  const option = document.createElement('option');
  option.value = value;
  option.textContent = text;
  option.selected = selected;
  return option;
}
function modelsRow(role, id, text, chosen) {
  const row = document.createElement('li');
  row.setAttribute('role', 'option');
  row.dataset.nomvelModelId = id ?? '';
  row.textContent = text;
  if (chosen) row.setAttribute('aria-selected', 'true');
  row.addEventListener('click', () => {
    if (!chosen) modelsChange('work_choose_model', { role, id });
    row.parentElement?.focus();
  });
  return row;
}
function modelsReadyText() {
  const ready = models.ready;
  if (!ready) return 'Work: not asked yet';
  if (ready.ready) return `Work is ready (search: ${ready.search})`;
  return `Work is not ready: ${ready.missing_roles.join(', ') || 'lead'} missing`;
}
function keepRowInView(list, row) {
  const top = row.getBoundingClientRect().top - list.getBoundingClientRect().top - list.clientTop + list.scrollTop;
  if (top < list.scrollTop) list.scrollTop = top;
  else if (top + row.offsetHeight > list.scrollTop + list.clientHeight) list.scrollTop = top + row.offsetHeight - list.clientHeight;
}
function renderModels() {
  modelsView.hidden = !models.shown;
  const view = models.view;
  const fault = view?.fault ? ` (${modelsFaultWords[view.fault] ?? view.fault})` : '';
  modelsHeading.textContent = `${modelsReadyText()}${fault}`;
  const entries = view?.entries ?? [];
  modelsRoles.forEach((list) => {
    const role = list.dataset.nomvelModelsRole;
    const chosen = view?.chosen?.[role] ?? null;
    const running = view?.effective?.[role] ?? null;
    const scrolled = list.scrollTop;
    list.replaceChildren(
      modelsRow(role, null, `${role}: automatic${running ? ` (${running})` : ''}`, !chosen),
      ...entries.filter((entry) => modelsMayServe(entry, role)).map((entry) =>
        modelsRow(role, entry.id, `${entry.display_name}${entry.price ? '' : ' (price unknown)'}`, entry.id === chosen)),
    );
    // The rows answered again keep the list where the person scrolled it; a new choice (End, a click) is brought
    // into the list's view, as a list box does, or the row chosen could lie out of sight.
    list.scrollTop = scrolled;
    if (list.dataset.nomvelModelsShownChoice !== (chosen ?? '')) {
      list.dataset.nomvelModelsShownChoice = chosen ?? '';
      const row = list.querySelector('[aria-selected]');
      if (row) keepRowInView(list, row);
    }
  });
  const lead = view?.effective?.lead;
  const levels = (view?.efforts ?? []).find((row) => row.id === lead)?.levels ?? [];
  modelsEffort.hidden = levels.length === 0;
  modelsEffort.replaceChildren(
    modelsOption('', 'Default effort', false),
    ...levels.map((level) => modelsOption(level, level, level === view?.effort)),
  );
  modelsProviders.replaceChildren(
    ...(view?.providers ?? []).map((status) => {
      const row = document.createElement('li');
      row.dataset.nomvelModelsProvider = status.provider;
      row.dataset.nomvelModelsKey = status.key;
      const label = document.createElement('span');
      label.textContent = `${status.provider}: ${status.key}${status.fault ? ` (${modelsFaultWords[status.fault] ?? status.fault})` : ''}`;
      const key = field('password', 'data-nomvel-models-key-field', `Key for ${status.provider}`);
      key.autocomplete = 'off';
      key.addEventListener('keydown', (event) => {
        if (event.key !== 'Enter' || !key.value) return;
        const typed = key.value;
        key.value = '';
        modelsChange('work_set_provider_key', { provider: status.provider, key: typed });
      });
      const test = button('Test');
      test.addEventListener('click', () => modelsChange('work_test_provider_key', { provider: status.provider }));
      const clear = button('Clear');
      clear.addEventListener('click', () => modelsChange('work_clear_provider_key', { provider: status.provider }));
      // The provider's own listing: what it offers joins the models to choose from (a local server's too).
      const list = button('List');
      list.addEventListener('click', () =>
        modelsCall('work_more_models', { provider: status.provider }).then(() => readModels()));
      row.append(label, key, test, clear, list);
      return row;
    }),
  );
  const compatible = (view?.providers ?? []).find((status) => status.provider === 'compatible');
  if (document.activeElement !== modelsEndpoint) modelsEndpoint.value = compatible?.base ?? '';
  retitleModels();
}
function retitleModels() { retitle(); }
// The providers with a key or a fault, as their rows say them: nothing while none has either.
function modelsKeysTitle() {
  const keyed = (models.view?.providers ?? []).filter((status) => status.key !== 'missing' || status.fault);
  if (!keyed.length) return '';
  return `; keys: ${keyed.map((status) => `${status.provider} ${status.key}${status.fault ? ` (${modelsFaultWords[status.fault] ?? status.fault})` : ''}`).join(', ')}`;
}
function findLocalServers() {
  invoke('work_local_servers', {}).then(localServersOf, () => []).then((found) => {
    modelsLocal.replaceChildren(...found.map((server) => {
      const row = document.createElement('li');
      const use = button(server.text);
      use.addEventListener('click', () => {
        modelsChange('work_set_model_endpoint', { base: server.base });
        modelsCall('work_more_models', { provider: 'compatible' }).then(() => readModels());
      });
      row.append(use);
      return row;
    }));
  });
}
function showModels() {
  takeColumn('models');
  models.shown = true;
  renderModels();
  readModels();
  findLocalServers();
}
modelsOpen.addEventListener('click', showModels);
modelsClose.addEventListener('click', () => {
  Object.assign(models, { shown: false, view: null, ready: null });
  renderModels();
});
function takeModelsProfile(profile) {
  if ((profile ?? '') === models.profile) return;
  Object.assign(models, { profile: profile ?? '', view: null, ready: null });
  renderModels();
  readModels();
}
on('nomvel:work-models-changed', () => readModels());
on('nomvel:items', (items) => takeModelsProfile(items?.profile?.id));
// The facts Work remembers about the person in the profile in front, shown while the person asked for them (the
// Memories button): a fact typed into the field above the list is added with the kind chosen beside it, a fact's own
// field edits it with Enter, its button forgets it, and one button forgets them all. Words typed into the search field
// narrow the list. Every call answers the whole list again, which replaces what was shown; a fact that was refused is
// named on the status line with why, and stays in its field.
const memoriesOpen = button('Memories', 'data-nomvel-memories-open');
const memoriesView = document.createElement('div');
memoriesView.className = 'memories';
memoriesView.hidden = true;
memoriesView.setAttribute('data-nomvel-memories', '');
const memoriesStatus = document.createElement('p');
memoriesStatus.setAttribute('data-nomvel-memories-status', '');
const memoriesAdd = field('text', 'data-nomvel-memories-add', 'A fact to remember');
memoriesAdd.placeholder = 'Prefers aisle seats';
const memoryKinds = ['preference', 'person', 'project', 'fact'];
const memoriesKind = document.createElement('select');
memoriesKind.setAttribute('data-nomvel-memories-kind', '');
memoriesKind.setAttribute('aria-label', 'Kind of fact');
memoriesKind.replaceChildren(...memoryKinds.map((kind) => modelsOption(kind, kind, kind === 'preference')));
// Forgetting every fact cannot be undone: the first press asks, a second one forgets them.
const memoriesForgetAll = confirmingButton('Forget all', 'Forget every fact?', () =>
  changeMemory({ kind: 'forget_all' }));
memoriesForgetAll.setAttribute('data-nomvel-memories-forget-all', '');
const memoriesQuery = field('search', 'data-nomvel-memories-query', 'Search the facts');
const memoriesList = document.createElement('ul');
memoriesList.setAttribute('data-nomvel-memories-list', '');
const memoriesClose = button('Close');
memoriesView.append(memoriesStatus, memoriesAdd, memoriesKind, memoriesForgetAll, memoriesQuery, memoriesList, memoriesClose);
shell.append(memoriesOpen, memoriesView);

const memories = { profile: '', shown: false, view: null, queue: Promise.resolve() };
const memoryRefusalWords = {
  empty: 'text is empty', too_long: 'text is longer than 280 characters; keep one short fact',
  lines: 'text has a line break; keep one fact on one line',
  secret: 'text looks like a password, key, card or account number; never remember secrets',
};
// One call after the other, each with the words in the search field; an answer for another profile is dropped.
function memoriesCall(name, args) {
  const profile = memories.profile;
  const query = { query: memoriesQuery.value.trim() ? memoriesQuery.value : null, work: null };
  const run = () =>
    invoke(name, { expectedProfile: profile, query, ...args }).then(
      (answer) => (memories.profile === profile ? answer : null),
      (error) => {
        console.error('[nomvel]', name, error);
        return null;
      },
    );
  const done = memories.queue.then(run);
  memories.queue = done.then(() => undefined);
  return done.then((view) => {
    if (view && Array.isArray(view.memories)) {
      memories.view = view;
      renderMemories();
    }
    return view;
  });
}
function readMemories() {
  if (memories.shown && memories.profile) memoriesCall('work_memories', {});
}
function changeMemory(change) { return memoriesCall('work_change_memory', { change }); }
memoriesAdd.addEventListener('keydown', (event) => {
  if (event.key !== 'Enter' || !memoriesAdd.value) return;
  const text = memoriesAdd.value;
  changeMemory({ kind: 'add', text, memory: memoriesKind.value }).then((view) => {
    if (view && !view.refused && !view.error && memoriesAdd.value === text) memoriesAdd.value = '';
  });
});
memoriesQuery.addEventListener('input', () => readMemories());
function memoryRow(memory) {
  const row = document.createElement('li');
  row.dataset.nomvelMemoryId = memory.id;
  row.dataset.nomvelMemoryKind = memory.kind;
  const text = field('text', 'data-nomvel-memory-text', `Fact: ${memory.text}`);
  text.value = memory.text;
  text.title = memory.source ? `${memory.kind}, from "${memory.source}"` : memory.kind;
  text.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || !text.value || text.value === memory.text) return;
    changeMemory({ kind: 'edit', id: memory.id, text: text.value, memory: memory.kind });
  });
  const forget = button('Forget', 'data-nomvel-memory-forget');
  forget.addEventListener('click', () => changeMemory({ kind: 'forget', id: memory.id }));
  row.append(text, forget);
  return row;
}
function memoriesStatusText() {
  const view = memories.view;
  if (!view) return 'Memories: asking';
  if (view.error) return `Memories: ${view.error}`;
  const count = `${view.memories.length} fact${view.memories.length === 1 ? '' : 's'}`;
  return view.refused ? `${count}; not kept: ${memoryRefusalWords[view.refused] ?? view.refused}` : count;
}
function renderMemories() {
  memoriesView.hidden = !memories.shown;
  memoriesStatus.textContent = memoriesStatusText();
  memoriesList.replaceChildren(...(memories.view?.memories ?? []).map(memoryRow));
  retitle();
}
memoriesOpen.addEventListener('click', () => {
  takeColumn('memories');
  memories.shown = true;
  renderMemories();
  readMemories();
});
memoriesClose.addEventListener('click', () => {
  Object.assign(memories, { shown: false, view: null });
  renderMemories();
});
// The Work pane (work.js) beside the Memories button, and the Decisions choice at the foot of the models view.
const work = mountWork(shell, {
  invoke: (name, args) => invoke(name, args),
  profile: () => models.profile,
  retitle: () => retitle(),
  openPage: (url) => call('browser_open_url', { url, newTab: true }),
  pageRegion: () => workPaneRect(),
  // The space in front, where the context the composer attaches is kept.
  space: () => chrome.space,
  shown: () => takeColumn('work'),
});
// The page assistant (assist.js), its button in the toolbar after Reload, for the space in front.
// A job the assistant handed over opens in the Work pane once Work started it.
const assist = mountAssist(shell, {
  invoke: (name, args) => invoke(name, args), on, retitle: () => retitle(), openWork: (id) => work.openWork(id),
  shown: () => takeColumn('assist'),
});
// Dictation into the two fields that take words for the AI: the Work objective and the page assistant's question.
const voice = mountVoice({ invoke: (name, args) => invoke(name, args), on });
for (const mark of ['data-nomvel-work-objective', 'data-nomvel-assist-text']) {
  const field = shell.querySelector(`[${mark}]`);
  if (field) voice.attach(field, `${mark}-voice`);
}
const decisions = mountDecisions(modelsView, { invoke: (name, args) => invoke(name, args), profile: () => models.profile });
modelsView.append(modelsClose);
modelsOpen.addEventListener('click', () => decisions.read());
on('nomvel:work-decision-preference-changed', () => (models.shown ? decisions.read() : undefined));
on('nomvel:work-models-changed', () => work.modelsChanged());
on('nomvel:work-changed', () => work.worksChanged());
on('nomvel:work-human-changed', (detail) => work.humanChanged(detail));
on('nomvel:connection-sign-in', (detail) => work.connectionSignIn(detail));
on('nomvel:items', (items) => work.takeProfile(items?.profile?.id ?? ''));
function takeMemoriesProfile(profile) {
  if ((profile ?? '') === memories.profile) return;
  Object.assign(memories, { profile: profile ?? '', view: null });
  renderMemories();
  readMemories();
}
on('nomvel:items', (items) => takeMemoriesProfile(items?.profile?.id));
const permissionWords = { geolocation: 'your location', camera: 'your camera', microphone: 'your microphone' };
function showPermissionPrompt(view) {
  const prompt = view && typeof view === 'object' ? view.prompt : null;
  permissionPrompt.shown = prompt && Array.isArray(prompt.kinds) ? prompt : null;
  permission.hidden = !permissionPrompt.shown;
  if (permissionPrompt.shown) {
    const asked = permissionPrompt.shown.kinds.map((kind) => permissionWords[kind] ?? kind).join(' and ');
    permissionText.textContent = `${hostOf(permissionPrompt.shown.origin) || permissionPrompt.shown.origin} wants to use ${asked}${permissionPrompt.shown.blocked_by_system ? ' (the system does not allow it)' : ''}`;
    permissionRemember.hidden = !permissionPrompt.shown.rememberable;
    permissionAllow.disabled = permissionDeny.disabled = Boolean(permissionPrompt.shown.processing);
  }
  retitle();
}
function answerPermission(allow) {
  const prompt = permissionPrompt.shown;
  if (!prompt || prompt.processing) return;
  const remember = prompt.rememberable && permissionKeep.checked;
  const decision = allow ? (remember ? 'always_allow' : 'allow_once') : remember ? 'always_deny' : 'deny_once';
  command('page_permission_respond', { profileId: prompt.profile_id, itemId: prompt.item_id, requestId: prompt.request_id, decision });
}
permissionAllow.addEventListener('click', () => answerPermission(true));
permissionDeny.addEventListener('click', () => answerPermission(false));
signIn.addEventListener('submit', (event) => {
  event.preventDefault();
  answerSignIn({ username: signInUser.value, password: signInPassword.value });
});
signInCancel.addEventListener('click', () => answerSignIn(null));

// A sign-in the person sent on a page is offered for saving while the shell holds that offer for the active tab,
// in the column beside the page where the person is looking when the page moves on: "Save" stores it in the vault
// (opening the vault first with the master password typed there, or creating it when the profile has none), and only
// then is the offer answered; "Not now" lets it go. While the vault is open and the active tab's page has saved
// sign-ins, the same place offers to fill them, each with "Fill". The vault itself is the Passwords page
// (passwords.js).
function button(text, mark) {
  const made = document.createElement('button');
  made.type = 'button';
  if (mark) made.setAttribute(mark, '');
  made.textContent = text;
  return made;
}
const saveOffer = document.createElement('div');
saveOffer.className = 'password-save';
saveOffer.hidden = true;
saveOffer.setAttribute('role', 'alert');
const saveOfferText = document.createElement('p');
const saveOfferMaster = field('password', 'data-nomvel-password-save-master', 'Master password');
const saveOfferAccept = button('Save', 'data-nomvel-password-save');
const saveOfferDismiss = button('Not now');
saveOffer.append(saveOfferText, saveOfferMaster, saveOfferAccept, saveOfferDismiss);
const fillOffer = document.createElement('div');
fillOffer.className = 'password-fill';
fillOffer.hidden = true;
const fillOfferText = document.createElement('p');
const vaultFills = document.createElement('ul');
vaultFills.setAttribute('data-nomvel-vault-fills', '');
fillOffer.append(fillOfferText, vaultFills);
shell.append(saveOffer, fillOffer);

// The active tab's matching sign-ins with the one-use token their fill brings back, and the page they were read for.
const loadingTabs = new Set();
const fills = { matches: null, read: '', note: '' };
const passwords = mountPasswords(shell, {
  invoke: (name, args) => invoke(name, args),
  close: () => leaveSurface(),
  retitle: () => retitle(),
  changed: () => {
    if (passwords.state !== 'unlocked') fills.matches = null;
    fills.read = '';
    readMatches();
  },
});
function renderFills() {
  const open = passwords.state === 'unlocked';
  const matches = fills.matches;
  const shown = open && matches && matches.item_id === shell.dataset.nomvelActiveTab ? matches.entries : [];
  saveOfferMaster.hidden = open;
  // A save offer takes the place first: it goes once answered.
  fillOffer.hidden = shown.length === 0 || !saveOffer.hidden;
  fillOfferText.textContent = `Saved sign-ins for ${hostOf(matches?.origin)}${fills.note ? ` (${fills.note})` : ''}`;
  vaultFills.replaceChildren(
    ...shown.map((entry) => {
      const row = document.createElement('li');
      const fill = button(`Fill ${entry.username || hostOf(matches.origin)}`, 'data-nomvel-vault-fill');
      fill.addEventListener('click', () => fillLogin(matches, entry));
      row.append(fill);
      return row;
    }),
  );
}
// The active tab's page is read once for each address it settles on while the vault is open; its token fills once.
function readMatches() {
  const tab = shell.dataset.nomvelActiveTab;
  const row = Array.from(strip.children).find((shown) => shown.dataset.nomvelTabId === tab);
  const url = row?.dataset.nomvelTabUrl ?? '';
  const key = passwords.state === 'unlocked' && tab && url.startsWith('https:') && !loadingTabs.has(tab) ? `${tab} ${url}` : '';
  if (key === fills.read) return;
  fills.read = key;
  if (fills.matches && fills.matches.item_id !== tab) fills.matches = null;
  if (!key) {
    renderFills();
    return;
  }
  passwords.call({ kind: 'matches', item_id: tab }).then((response) => {
    if (fills.read !== key) return;
    fills.matches = response?.kind === 'matches' ? response : null;
    renderFills();
  });
}
function fillLogin(matches, entry) {
  fills.matches = null;
  fills.read = '';
  fills.note = '';
  passwords.call({ kind: 'fill', item_id: matches.item_id, entry_id: entry.id, token: matches.token }).then((response) => {
    fills.note = response?.kind === 'filled' ? 'filled' : `not filled: ${VAULT_PROBLEMS[response?.error] ?? 'no answer'}`;
    if (response?.kind !== 'filled') passwords.take(response);
    readMatches();
  });
}
function noteLoading(tab) {
  if (tab.loading) loadingTabs.add(tab.id);
  else loadingTabs.delete(tab.id);
}

// The save offers the shell holds, by tab, with the request's serial that an answer echoes.
const saveOffers = new Map();
function noteSaveOffer(tab) {
  const request = tab.page_request;
  noteHeld(saveOffers, tab, request && request.kind === 'save_password' ? { ...request, serial: tab.page_request_serial } : undefined);
}
function showSaveOffer() {
  const before = saveOffer.dataset.key ?? '';
  const offer = showActive(saveOffers, saveOffer);
  const key = offer ? `${saveOffer.dataset.tab} ${offer.offer}` : '';
  saveOffer.dataset.key = key;
  if (key === before) return;
  renderFills();
  // The panels shown before this one retitled while the offer that came or went was not yet shown.
  retitle();
  saveOfferMaster.value = '';
  if (!offer) return;
  const tab = saveOffer.dataset.tab;
  saveOfferText.textContent = `Save the password for ${hostOf(offer.site)}?`;
  if (passwords.state !== 'unlocked') return;
  // What saving would do: a sign-in already saved, or another password for a user name already there.
  passwords.call({ kind: 'offer', item_id: tab, offer: offer.offer }).then((response) => {
    if (response?.kind !== 'offer' || saveOffer.dataset.key !== key) return;
    const who = response.username ? ` of ${response.username}` : '';
    if (response.saved) saveOfferText.textContent = `The password${who} for ${hostOf(offer.site)} is saved`;
    else if (response.update) saveOfferText.textContent = `Update the password${who} for ${hostOf(offer.site)}?`;
    else saveOfferText.textContent = `Save the password${who} for ${hostOf(offer.site)}?`;
  });
}
function answerSaveOffer(answer) {
  const tab = saveOffer.dataset.tab;
  const offer = saveOffers.get(tab);
  if (offer) command('tabs_answer_page_request', { id: tab, request: offer.serial, answer });
}
// The offer is saved before it is answered: the shell's answer lets the page's waiting offer go.
saveOfferAccept.addEventListener('click', async () => {
  const tab = saveOffer.dataset.tab;
  const offer = saveOffers.get(tab);
  const master = saveOfferMaster.value;
  saveOfferMaster.value = '';
  if (!offer || !(await passwords.open(master))) {
    if (offer) saveOfferText.textContent = `Save the password for ${hostOf(offer.site)}? (${passwords.said() || 'the vault did not open'})`;
    return;
  }
  const response = await passwords.call({ kind: 'save_offer', item_id: tab, offer: offer.offer });
  if (response?.kind !== 'saved') {
    passwords.take(response);
    if (saveOffer.dataset.tab === tab) saveOfferText.textContent = `Not saved: ${VAULT_PROBLEMS[response?.error] ?? 'the vault did not answer'}`;
    return;
  }
  const current = saveOffers.get(tab);
  if (current && current.offer === offer.offer) answerSaveOffer('allow');
  passwords.take(await passwords.call({ kind: 'status' }));
});
saveOfferMaster.addEventListener('keydown', (event) => {
  if (event.key === 'Enter') saveOfferAccept.click();
});
saveOfferDismiss.addEventListener('click', () => answerSaveOffer('dismiss'));

// What the tabs say the address is; it replaces the field's text only while the person is not typing there, so an
// update of the tabs never takes away an address being typed.
// Each time the page shows another Page Source page (or none), the text shown is that page's, once read.
function showPageSource(tab) {
  if ((tab ?? '') === pageSource.tab) return;
  Object.assign(pageSource, { tab: tab ?? '', shown: null });
  sourceView.hidden = !tab;
  sourceView.textContent = '';
  retitle();
  if (!tab) return;
  invoke('page_source', { id: tab }).then(
    (view) => {
      if (pageSource.tab !== tab || !view || typeof view.text !== 'string') return;
      pageSource.shown = view;
      sourceView.textContent = view.text;
      retitle();
    },
    (error) => console.error('[nomvel] page_source', error),
  );
}
let shownAddress = '';
let typing = false;
function showAddress(text) {
  shownAddress = text;
  if (!typing) address.value = text;
}

// The active tab's row is marked, so the person sees which tab the page and the address belong to.
// A tab that comes to the front is scrolled into sight in the list; the list is left where the person scrolled it
// while the same tab stays in front.
function markActive(active) {
  const changed = shell.dataset.nomvelActiveTab !== active;
  shell.dataset.nomvelActiveTab = active;
  for (const row of strip.children) {
    if (row.dataset.nomvelTabId !== active) {
      row.removeAttribute('aria-current');
      continue;
    }
    row.setAttribute('aria-current', 'page');
    if (changed) row.scrollIntoView({ block: 'nearest' });
  }
}

// The command a dropped tab asks for; a drop no command answers says so, where the person dropped it.
function dropTab(dragged, target, kept) {
  rowDrag.taken();
  const asked = tabDropCommand(dragged, target, kept);
  if (!asked) {
    const reordering = dragged && target.tab && dragged !== target.tab;
    if (reordering) toolbar.say('Move tab: only essentials and spaces take a dropped tab');
    return;
  }
  call(...asked).then((failure) => toolbar.say(failure ? `Move tab: ${failure}` : ''));
}
// A row dragged over the list, off it, and let go elsewhere: the shell hears of each (see `tabRowDrag`).
const rowDrag = tabRowDrag({
  tell: (name, args) => command(name, args),
  drop: (args) => call('tab_drop', args).then((failure) => toolbar.say(failure ? `Move tab: ${failure}` : '')),
});
function overStrip(event) {
  const r = strip.getBoundingClientRect();
  return event.clientX >= r.left && event.clientX <= r.right && event.clientY >= r.top && event.clientY <= r.bottom;
}
const pointOf = (event) => ({ x: event.clientX, y: event.clientY });
document.addEventListener('dragover', (event) => rowDrag.move(pointOf(event), overStrip(event)));
// Leaving for no other element of the chrome is leaving the chrome: for a page's pane or another window.
document.addEventListener('dragleave', (event) => {
  if (!event.relatedTarget) rowDrag.leave();
});
// The tabs as the last snapshot listed them, for the menus that offer what the tab in front can take.
const menuTabs = { tabs: [], split: false };
// Those tabs in that order, each as its latest event shows it: a tab's address arrives after the snapshot that
// listed it, and a menu built from the snapshot alone offered nothing for a page.
const latestTabs = () => menuTabs.tabs.map((tab) => tabViews.get(tab.id) ?? tab);
// The tab whose menu the chrome opened last: the menu's Copy Link and Clear Data come back without naming it.
const menuTarget = { tab: '' };
// A tab the window opens empty puts the caret in the address field when it comes in front.
const caretWanted = caretForNewTabs();
// The split the window shows: the dividers' handles between its panes, a button on each member's row that takes it
// out, and the bar that ends it.
const splitPanes = mountSplitView(shell, {
  command: (name, args) => command(name, args),
  call: (name, args) => call(name, args),
  say: (text) => toolbar.say(text),
});
function render(items) {
  if (!items || !Array.isArray(items.tabs)) return;
  privateSide.shown = items.profile?.kind === 'incognito';
  const active = items.active ?? '';
  const kept = essentialIds(items.nodes);
  const shownTabs = orderedTabs(items);
  const fresh = caretWanted(active, shownTabs);
  menuTabs.tabs = shownTabs;
  menuTabs.split = Boolean(items.split_group);
  splitPanes.items(items);
  strip.replaceChildren(
    ...shownTabs.map((tab) => {
      const row = document.createElement('li');
      row.dataset.nomvelTabId = tab.id;
      if (kept.has(tab.id)) row.setAttribute('data-nomvel-essential', '');
      // A row is dragged onto an essential (to keep it there), off the essentials, onto a space, or out of the list.
      row.draggable = true;
      row.addEventListener('dragstart', (event) => {
        event.dataTransfer.setData(TAB_DRAG_TYPE, tab.id);
        rowDrag.start(tab.id);
      });
      // On the row itself: a row the list drew again meanwhile still hears its drag's end.
      row.addEventListener('dragend', (event) => rowDrag.end(pointOf(event), overStrip(event)));
      row.addEventListener('dragover', (event) => {
        if (event.dataTransfer.types.includes(TAB_DRAG_TYPE)) event.preventDefault();
      });
      row.addEventListener('drop', (event) => {
        event.preventDefault();
        dropTab(event.dataTransfer.getData(TAB_DRAG_TYPE), { tab: tab.id }, kept);
      });
      // The native tab menu: reload, duplicate, keep as an essential, move to another space, close.
      row.addEventListener('contextmenu', (event) => {
        event.preventDefault();
        menuTarget.tab = tab.id;
        const shown = latestTabs();
        const front = shown.find((listed) => listed.id === shell.dataset.nomvelActiveTab);
        const context = tabMenuContext(tabViews.get(tab.id) ?? tab, shown, {
          essential: kept.has(tab.id), split: Boolean(items.split_group),
          beside: front ? tabViews.get(front.id) ?? front : null,
        });
        call('tab_menu_popup', { id: tab.id, x: event.clientX, y: event.clientY, context }).then(
          (failure) => toolbar.say(failure ? `Tab menu: ${failure}` : ''));
      });
      row.dataset.nomvelTabUrl = tab.url ?? '';
      row.dataset.nomvelProjectionRevision = String(tab.projection_revision ?? '');
      const icon = document.createElement('canvas');
      icon.setAttribute('data-nomvel-tab-icon', '');
      icon.width = 32;
      icon.height = 32;
      const label = document.createElement('span');
      label.setAttribute('data-nomvel-tab-label', '');
      label.textContent = tab.title ?? '';
      label.setAttribute('role', 'button');
      label.tabIndex = 0;
      label.addEventListener('click', () => command('tabs_activate', { id: tab.id }));
      label.addEventListener('keydown', (event) => {
        if (event.key === 'Enter' || event.key === ' ') command('tabs_activate', { id: tab.id });
      });
      // A middle click on the row closes its tab.
      row.addEventListener('auxclick', (event) => {
        if (event.button === 1) command('tabs_close', { id: tab.id });
      });
      const close = document.createElement('button');
      close.type = 'button';
      close.setAttribute('data-nomvel-tab-close', '');
      close.setAttribute('aria-label', `Close ${tab.title || 'tab'}`);
      close.textContent = '\u00d7';
      close.addEventListener('click', () => command('tabs_close', { id: tab.id }));
      const leave = splitPanes.leaveButton(tab.id, tab.title);
      if (leave) row.setAttribute('data-nomvel-split-member', '');
      row.append(icon, label, ...(leave ? [leave] : []), close);
      showIcon(row, tab.icon);
      showSpeaker(row, tab, muteTab);
      return row;
    }),
  );
  markActive(active);
  if (fresh) focusAddress();
  tabViews.clear();
  for (const tab of items.tabs) tabViews.set(tab.id, tab);
  chrome.profile = items.profile?.id ?? '';
  chrome.space = typeof items.active_space_id === 'string' ? items.active_space_id : '';
  spaces.show(items);
  showToolbar();
  signIns.clear();
  items.tabs.forEach(noteSignIn);
  refusals.clear();
  failures.clear();
  items.tabs.forEach(noteRefusal);
  offers.clear();
  items.tabs.forEach(noteOffer);
  saveOffers.clear();
  items.tabs.forEach(noteSaveOffer);
  downloadAsks.clear();
  items.tabs.forEach(noteDownloadAsk);
  popupAsks.clear();
  items.tabs.forEach(notePopupAsk);
  hungAsks.clear();
  items.tabs.forEach(noteHungAsk);
  loadingTabs.clear();
  items.tabs.forEach(noteLoading);
  passwords.takeProfile(items.profile?.id);
  takeDownloadsProfile(items.profile?.id);
  showSignIn();
  showRefusal();
  showOffer();
  showSaveOffer();
  showDownloadAsk();
  showPopupAsk();
  showHungAsk();
  readMatches();
  const current = items.tabs.find((tab) => tab.id === active);
  showAddress(current ? hostOf(current.failure?.url ?? current.url) : '');
  const empty = current && (current.content ?? 'web') === 'web' && !current.url && !current.loading;
  showNewTab(empty ? current.id : '');
  showPageSource(current?.content === 'source' ? current.id : '');
  followSplitChoice();
}

// A row's speaker mutes or unmutes its tab.
function muteTab(name, args) {
  call(name, args).then((failure) => toolbar.say(failure ? `Mute: ${failure}` : ''));
}
// The sidebar's player; in a video window the chrome draws only the controls of its video.
const player = mountPlayer(shell, { call: (name, args) => call(name, args), say: (text) => toolbar.say(text) });
on('nomvel:media-player', (view) => player.take(view));
const videoControls = mountVideoControls(shell, {
  call: (name, args) => call(name, args),
  say: (text) => toolbar.say(text),
});
on('nomvel:video-window', (view) => videoControls.take(view));
function markVideoWindow(info) {
  if (info?.video === true) shell.setAttribute('data-nomvel-video', '');
}

// A command whose failure the person sees: answers the failure's text, or none once it was accepted.
function call(name, args) {
  return invoke(name, args).then(
    (answer) => {
      console.info('[nomvel]', name, answer);
      return answerFailure(answer);
    },
    (error) => {
      console.error('[nomvel]', name, error);
      return failureText(error);
    },
  );
}

// The latest view of every tab the chrome lists, and the profile in front: what the toolbar shows for the active tab.
const tabViews = new Map();
const chrome = { profile: '', space: '' };
function showToolbar() {
  const tab = tabViews.get(shell.dataset.nomvelActiveTab);
  toolbar.show(tab);
  checkBookmark(tab);
}
// The star shows whether the active tab's address is bookmarked, asked again for each address it settles on.
const starred = { key: '', id: null };
function bookmarkCall(callArgs) {
  const profile = chrome.profile;
  if (!profile) return Promise.resolve({ kind: 'error', error: 'unavailable' });
  return invoke('bookmark_call', { expectedProfile: profile, call: callArgs }).catch((error) => ({
    kind: 'error',
    error: failureText(error),
  }));
}
function checkBookmark(tab, again = false) {
  const url = tab && !tab.loading ? tab.url ?? '' : '';
  const key = url && chrome.profile ? `${chrome.profile} ${url}` : '';
  if (key === starred.key && !again) return;
  starred.key = key;
  starred.id = null;
  toolbar.showBookmark(null);
  if (!key) return;
  // A search finds a bookmark anywhere by its address; the top level holds what the star made.
  Promise.all([bookmarkCall({ kind: 'search', query: url }), bookmarkCall({ kind: 'list', folder: null })]).then(
    (answers) => {
      if (starred.key !== key) return;
      const items = answers.flatMap((answer) => (Array.isArray(answer?.items) ? answer.items : []));
      starred.id = items.find((item) => item.url === url)?.id ?? null;
      toolbar.showBookmark(starred.id);
    },
  );
}
async function toggleBookmark() {
  const tab = tabViews.get(shell.dataset.nomvelActiveTab);
  if (!tab?.url) return 'Bookmark: no page to bookmark';
  const answer = starred.id
    ? await bookmarkCall({ kind: 'remove', id: starred.id })
    : await bookmarkCall({ kind: 'add_link', parent: null, title: tab.title || hostOf(tab.url), url: tab.url });
  const failure = answer?.kind === 'error' ? failureText(answer) : null;
  checkBookmark(tab, true);
  return failure ? `Bookmark: ${failure}` : '';
}

const command = (name, args) =>
  invoke(name, args).then(
    (answer) => console.info('[nomvel]', name, answer),
    (error) => console.error('[nomvel]', name, error),
  );

// Relaunch from the menu warns first while a Work run is going (confirm.js).
const menuCall = guardRelaunch((name, args) => call(name, args), (name, args) => invoke(name, args));
mountChromeMenu(shell, menu, {
  call: menuCall,
  act: (local) => (local === 'import' ? openImport() : Promise.resolve(null)),
  say: (text) => toolbar.say(text),
});
// Settings at one of its sections (`asked` names it in `settingsAsked`, `reveal` shows it): at once when Settings is
// shown, else once the native side shows it; answers the failure's text or none.
function openSettingsAt(asked, reveal) {
  if (settings.shown) {
    reveal();
    return Promise.resolve(null);
  }
  settingsAsked[asked] = true;
  return call('run_command', { id: 'browser.settings' }).then((failure) => {
    if (failure) settingsAsked[asked] = false;
    return failure;
  });
}
// Settings at its import from another browser, the keyboard on its Import button.
const openImport = () => openSettingsAt('import', () => settings.showImport());
on('nomvel:import-progress', (view) => settings.importProgress(view));
// A right click on the menu button opens the browser's short menu for the tab in front instead of the full one.
menu.addEventListener('contextmenu', (event) => {
  event.preventDefault();
  const tabs = latestTabs();
  const tab = tabs.find((shown) => shown.id === shell.dataset.nomvelActiveTab);
  command('chrome_menu_popup', { x: event.clientX, y: event.clientY, ...chromeMenuArguments(tab, tabs, menuTabs) });
});
// A right click anywhere else on the sidebar opens its own menu: back, forward, reload, the sidebar toggle and the
// window's entries a window without a title bar still needs. Rows and fields with menus of their own keep theirs.
// The content blocker's rows for the site in front come next (site_blocker.js), as the native side sees that site
// when the menu opens; its site's data can be cleared while a web page is in front, and the extensions managed in
// Settings.
shell.addEventListener('contextmenu', (event) => {
  if (event.defaultPrevented || event.target.closest('input, textarea, [data-nomvel-tab-id]')) return;
  event.preventDefault();
  const front = tabViews.get(shell.dataset.nomvelActiveTab);
  const at = { x: event.clientX, y: event.clientY };
  siteBlocker.menuArguments().then((site) => command('sidebar_menu_popup', {
    ...at, ...site, canClearData: Boolean(siteOrigin(linkOf(front))), extensions: [], manageExtensions: true,
  }));
});

// The shell's exact set of actions replaces the buttons shown before; a click asks for its action as the chrome was
// shown it, anchored to the button.
function showExtensionActions(view) {
  if (!view || !Array.isArray(view.actions)) return;
  extensionActions.dataset.nomvelProfile = view.profile_id ?? '';
  extensionActions.dataset.nomvelTab = view.tab_id ?? '';
  extensionActions.replaceChildren(...view.actions.map((action) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.setAttribute('data-nomvel-extension-action', action.runtime.install_id);
    button.dataset.nomvelRuntimeGeneration = action.runtime.generation;
    button.dataset.nomvelActionRevision = action.revision;
    button.textContent = action.badge ? `${action.label} (${action.badge})` : action.label;
    button.disabled = !action.enabled;
    button.addEventListener('click', () => {
      const box = button.getBoundingClientRect();
      command('extension_action_invoke', {
        profileId: view.profile_id,
        installId: action.runtime.install_id,
        runtimeGeneration: action.runtime.generation,
        actionRevision: action.revision,
        anchorX: box.left,
        anchorY: box.top,
        anchorWidth: box.width,
        anchorHeight: box.height,
      });
    });
    return button;
  }));
}

// An extension's shortcut presses its button exactly as it is shown for the profile and tab the shell names; the press
// is a click, which the shell checks again against what it showed.
function pressExtensionAction(view) {
  if (!view || !view.runtime) return;
  if (extensionActions.dataset.nomvelProfile !== view.profile_id || extensionActions.dataset.nomvelTab !== view.tab_id) {
    return;
  }
  const button = [...extensionActions.children].find((shown) =>
    shown.getAttribute('data-nomvel-extension-action') === view.runtime.install_id &&
    shown.dataset.nomvelRuntimeGeneration === view.runtime.generation &&
    shown.dataset.nomvelActionRevision === view.action_revision);
  if (button) button.click();
}

// The site icons the shell sent, by key and revision, as 32 by 32 RGBA pixels; a tab's row draws the one its icon
// names, or nothing while it names none the chrome holds.
const icons = new Map();
const iconKey = (ref) => (ref && ref.origin ? `${ref.origin} ${ref.revision}` : '');
function drawIcon(canvas, rgba) {
  const context = canvas.getContext('2d');
  context.clearRect(0, 0, 32, 32);
  if (!rgba) return;
  const bytes = Uint8ClampedArray.from(atob(rgba), (char) => char.charCodeAt(0));
  if (bytes.length === 32 * 32 * 4) context.putImageData(new ImageData(bytes, 32, 32), 0, 0);
}
function showIcon(row, ref) {
  const key = iconKey(ref);
  row.dataset.nomvelIcon = key;
  const canvas = row.querySelector('[data-nomvel-tab-icon]');
  if (canvas) drawIcon(canvas, icons.get(key));
}
function takeIcons(detail) {
  const view = detail && Array.isArray(detail.entries) ? detail : detail?.value;
  if (!view || !Array.isArray(view.entries) || (view.surface ?? 'chrome') !== 'chrome') return;
  for (const entry of view.entries) icons.set(iconKey(entry), entry.rgba);
  for (const row of strip.children) {
    const key = row.dataset.nomvelIcon ?? '';
    if (key && icons.has(key)) drawIcon(row.querySelector('[data-nomvel-tab-icon]'), icons.get(key));
  }
}

// The find field searches its text as it is typed; Enter asks for the next match, or the previous one with Shift;
// Escape ends the search.
find.addEventListener('keydown', (event) => {
  if (event.key === 'Escape') {
    find.value = '';
    findings.shown = null;
    showFindCount();
    retitle();
    command('page_find', { query: null, forward: true });
    return;
  }
  if (event.key !== 'Enter' || !find.value) return;
  event.preventDefault();
  command('page_find', { query: find.value, forward: !event.shiftKey });
});
// A count is for the text it was found for: typing on puts it away until the search of the new text answers. An
// emptied field ends the search.
find.addEventListener('input', () => {
  showFindCount();
  command('page_find', { query: find.value || null, forward: true });
});
function showFindCount() {
  const found = findings.shown;
  findCount.textContent = found && found.query === find.value ? findCountText(found) : '';
}
// Only a result for the text being searched is shown.
function takeFindResult(detail) {
  const result = detail && typeof detail.query === 'string' ? detail : detail?.value;
  if (!result || typeof result.query !== 'string' || result.query !== find.value) return;
  findings.shown = result;
  showFindCount();
  retitle();
}

// A changed tab brings its own row up to date.
function update(tab) {
  if (!tab) return;
  for (const row of strip.children) {
    if (row.dataset.nomvelTabId !== tab.id) continue;
    row.dataset.nomvelTabUrl = tab.url ?? '';
    row.dataset.nomvelProjectionRevision = String(tab.projection_revision ?? '');
    row.querySelector('[data-nomvel-tab-label]').textContent = tab.title ?? '';
    row.querySelector('[data-nomvel-tab-close]').setAttribute('aria-label', `Close ${tab.title || 'tab'}`);
    showIcon(row, tab.icon);
    showSpeaker(row, tab, muteTab);
  }
  noteSignIn(tab);
  noteRefusal(tab);
  noteOffer(tab);
  noteSaveOffer(tab);
  noteDownloadAsk(tab);
  notePopupAsk(tab);
  noteHungAsk(tab);
  noteLoading(tab);
  tabViews.set(tab.id, tab);
  showToolbar();
  showSignIn();
  showRefusal();
  showOffer();
  showSaveOffer();
  showDownloadAsk();
  showPopupAsk();
  showHungAsk();
  readMatches();
  followSplitChoice();
}

// A presented tab brings its own row up to date and, when it is the active tab, the address field.
function present(detail) {
  const tab = detail?.tab;
  if (!tab) return;
  markActive(detail.active ?? '');
  update(tab);
  if (detail.active === tab.id) {
    showAddress(hostOf(tab.url));
    if (tab.url) showNewTab('');
    showPageSource(tab.content === 'source' ? tab.id : '');
  }
}

// The Work pane's hole: right of the tab column, below the address field, to the window's edges as it is sized now.
// The shell fits it into the window.
const WORK_PANE_AT = { x: 480, y: 96, margin: 16 };
const workPaneRect = () => ({
  x: WORK_PANE_AT.x,
  y: WORK_PANE_AT.y,
  width: Math.max(640, window.innerWidth - WORK_PANE_AT.x - WORK_PANE_AT.margin),
  height: Math.max(480, window.innerHeight - WORK_PANE_AT.y - WORK_PANE_AT.margin),
});
// The window's new size moves the hole of the page beside Work with it; the Work pane's own button puts the page
// away (a tab opened for it closes with it).
const workPageClose = button('Close page', 'data-nomvel-work-page-close');
workPageClose.setAttribute('aria-label', 'Close the page beside Work');
workPageClose.hidden = true;
workPageClose.addEventListener('click', () => command('work_pane_hide', {}));
shell.querySelector('[data-nomvel-work]')?.prepend(workPageClose);
on('nomvel:layout', (layout) => {
  splitPanes.layout(layout);
  workPage.placed = layout?.work_pane ?? null;
  workPageClose.hidden = !workPage.placed;
  retitle();
});
window.addEventListener('resize', () => {
  if (workPage.placed) call('work_pane_set_rect', { rect: workPaneRect(), generation: workPage.placed.generation });
});
function workPageTitle() {
  if (!workPage.placed) return '';
  const tab = tabViews.get(workPage.placed.tab);
  return `; page beside: ${tab?.title || tab?.url || 'a tab'}`;
}

// A typed address, taken with Enter: the active tab goes there, or a new tab opens on it with Alt or while no tab
// is active; with Shift the window shows Work and the address opens in the Work pane beside it. Escape gives the
// typing up and shows the active tab's address again.
// Only the person's own typing counts: the native checks repair a stale field with an input event of their own.
address.addEventListener('input', (event) => {
  if (event.isTrusted) typing = true;
});
// A click into the field while it does not hold the keyboard (another control or the page has it) selects the whole
// address, so that what is typed next replaces it rather than landing inside it; a click once it holds the keyboard
// places the caret.
let addressLostKeyboard = true;
let clickSelectsAddress = false;
address.addEventListener('blur', () => {
  addressLostKeyboard = true;
});
window.addEventListener('blur', () => {
  addressLostKeyboard = true;
});
address.addEventListener('mousedown', () => {
  clickSelectsAddress = addressLostKeyboard;
  addressLostKeyboard = false;
});
address.addEventListener('mouseup', (event) => {
  if (!clickSelectsAddress) return;
  clickSelectsAddress = false;
  event.preventDefault();
  address.select();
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
  if (event.shiftKey) {
    command('run_command', { id: 'browser.work' }).then(() =>
      command('work_pane_show', { target: { kind: 'url', url: input }, rect: workPaneRect() }),
    );
    return;
  }
  const active = shell.dataset.nomvelActiveTab;
  const [name, args] = active && !event.altKey ? ['tabs_navigate', { id: active, input }]
    : ['browser_open_url', { url: input, newTab: true }];
  call(name, args).then((failure) => toolbar.say(failure ? `${input}: ${failure}` : ''));
});

// The person's shortcuts while the chrome holds the keyboard (a page's own run in the engine): the bindings in force,
// read again whenever the keymap changes. A key without Control or Alt stays the field's, unless a function key.
let bindings = [];
const codeOfKey = {
  '[': 'BracketLeft', ']': 'BracketRight', '=': 'Equal', '-': 'Minus', ',': 'Comma', '.': 'Period', ';': 'Semicolon',
  "'": 'Quote', '/': 'Slash', '\\': 'Backslash', '`': 'Backquote', Left: 'ArrowLeft', Right: 'ArrowRight',
  Up: 'ArrowUp', Down: 'ArrowDown', Esc: 'Escape', Return: 'Enter',
};
function chordOf(text) {
  const parts = text.endsWith('++') ? [...text.slice(0, -2).split('+'), '+'] : text.split('+');
  const key = parts.pop();
  const has = (...names) => parts.some((part) => names.includes(part));
  let code = codeOfKey[key] ?? key;
  if (/^[A-Za-z]$/.test(key)) code = 'Key' + key.toUpperCase();
  else if (/^[0-9]$/.test(key)) code = 'Digit' + key;
  return { code, ctrl: has('Ctrl', 'Control', 'CmdOrCtrl', 'CommandOrControl'), shift: has('Shift'), alt: has('Alt') };
}
function readBindings() {
  return invoke('keymap_entries', {}).then(
    (entries) => {
      bindings = (Array.isArray(entries) ? entries : [])
        .filter((entry) => entry.accelerator)
        .map((entry) => ({ id: entry.id, ...chordOf(entry.accelerator) }));
    },
    (error) => console.error('[nomvel] keymap_entries', error),
  );
}
// Quitting is no command of the keymap, yet the menu shows its key: it quits unless a binding took it.
const quitting = { id: 'browser.quit', ...chordOf('CmdOrCtrl+Q') };
document.addEventListener(
  'keydown',
  (event) => {
    if (!event.ctrlKey && !event.altKey && !/^F\d+$/.test(event.code)) return;
    const bound = [...bindings, quitting].find(
      (b) => b.code === event.code && b.ctrl === event.ctrlKey && b.shift === event.shiftKey && b.alt === event.altKey,
    );
    if (!bound) return;
    event.preventDefault();
    command('run_command', { id: bound.id });
  },
  true,
);

on('nomvel:keymap-changed', readBindings);
// The runtime's status is shown in Settings; a restart it newly waits for is said at once, wherever the person is.
let restartSaid = false;
on('nomvel:runtime-status', (status) => {
  settings.runtimeStatus(status);
  if (status?.restart_required !== true || restartSaid) return;
  restartSaid = true;
  toolbar.say(runtimeStatusLines(status)[0]);
});
on('nomvel:items', render);
on('nomvel:browser-return', leftSurface);
on('nomvel:browser-return', render);
on('nomvel:presentation-tab', present);
on('nomvel:tab', update);
on('nomvel:extension-actions', showExtensionActions);
on('nomvel:extension-action-shortcut', pressExtensionAction);
on('nomvel:search', takeSearchAnswer);
on('nomvel:find', takeFindResult);
on('nomvel:favicons', takeIcons);
on('nomvel:downloads-changed', takeDownloadsChanged);
on('nomvel:page-permission-prompt', showPermissionPrompt);
// The install button of an extension's store page: Settings shows the package's review, which the person confirms.
on('nomvel:web-extension-store-click', (view) => {
  if (typeof view?.tab_id !== 'string' || !view.tab_id) return;
  call('run_command', { id: 'browser.settings' }).then(() => settings.installFromTab(view.tab_id));
});
// An extension's run-time request for more access is answered in Settings, beside the extension's other access.
on('nomvel:web-extension-access', (request) => {
  if (typeof request?.request !== 'string') return;
  call('run_command', { id: 'browser.settings' }).then(() => settings.extensionAccessRequested(request));
});
// The prompt sits in the column no page covers, so the page stays in view while the person answers.
command('page_permission_card_host', { available: true });
// The window's backdrop shows through the transparent page; where none was applied the page draws its own.
// The Find menu's commands and their keys are the find field's: Find… puts the caret in it with its text selected,
// Find Next and Find Previous step through the matches of the text it holds.
// Open Location (and a new empty tab) put the caret in the address field with its text selected.
function focusAddress() {
  address.focus();
  address.select();
}
// Copy Link puts the address on the system clipboard; what the chrome says of it is answered.
function copyLink(url) {
  if (!url) return Promise.resolve('Copy Link: no page to copy');
  return copyForCommand(url).then((copied) => (copied ? 'Link copied' : 'Copy Link: the clipboard did not take it'));
}
function copyTabLink(id) {
  copyLink(linkOf(tabViews.get(id))).then((said) => toolbar.say(said));
}

// Split View: the other tabs with a page, a button each, over the tab list; the one chosen is shown beside the tab
// in front, as the tab menu's Split View shows its tab. Escape or Cancel puts the choice away.
const splitView = document.createElement('div');
splitView.className = 'split-choice';
splitView.hidden = true;
splitView.setAttribute('data-nomvel-split-choice', '');
const splitHeading = document.createElement('p');
splitHeading.textContent = 'Show beside this tab:';
const splitList = document.createElement('ul');
const splitCancel = button('Cancel');
splitView.append(splitHeading, splitList, splitCancel);
shell.append(splitView);
function chooseSplit() {
  const offered = splitChoices(latestTabs(), shell.dataset.nomvelActiveTab, menuTabs);
  if (!offered.length) {
    endSplitChoice();
    toolbar.say(menuTabs.split ? 'Split View: the window shows two tabs already'
      : 'Split View: no other page to show beside this one');
    return;
  }
  splitting.shown = offered;
  splitList.replaceChildren(...offered.map((tab) => {
    const row = document.createElement('li');
    const pick = button(tab.title || hostOf(tab.url), 'data-nomvel-split-tab');
    pick.dataset.nomvelTabId = tab.id;
    pick.addEventListener('click', () => {
      endSplitChoice();
      call('tabs_split', { other: tab.id }).then((failure) => toolbar.say(failure ? `Split View: ${failure}` : ''));
    });
    row.append(pick);
    return row;
  }));
  splitView.hidden = false;
  splitList.querySelector('button')?.focus();
  retitle();
}
function endSplitChoice() {
  if (!splitting.shown) return;
  splitting.shown = null;
  splitView.hidden = true;
  splitList.replaceChildren();
  retitle();
}
// A choice made for tabs that changed since is offered again for the tabs there are now.
function followSplitChoice() {
  if (!splitting.shown) return;
  const now = splitChoices(latestTabs(), shell.dataset.nomvelActiveTab, menuTabs);
  const same = now.length === splitting.shown.length && now.every((tab, at) => tab.id === splitting.shown[at].id &&
    tab.title === splitting.shown[at].title);
  if (!same) chooseSplit();
}
splitCancel.addEventListener('click', endSplitChoice);
splitView.addEventListener('keydown', (event) => {
  if (event.key === 'Escape') endSplitChoice();
});

// Clear Data for This Site asks first, in the column beside the page: "Clear" removes the cookies and everything else
// the page's site keeps for the profile, "Cancel" keeps them. What came of it is said in the toolbar.
const siteData = document.createElement('div');
siteData.className = 'site-data';
siteData.hidden = true;
siteData.setAttribute('data-nomvel-site-data', '');
siteData.setAttribute('role', 'alertdialog');
const siteDataText = document.createElement('p');
const siteDataClear = button('Clear', 'data-nomvel-site-data-clear');
const siteDataCancel = button('Cancel');
siteData.append(siteDataClear, siteDataCancel, siteDataText);
shell.append(siteData);
function askClearSiteData(tab) {
  const origin = siteOrigin(linkOf(tab));
  if (!origin) {
    toolbar.say('Clear Data for This Site: no site in front');
    return;
  }
  Object.assign(clearing, { origin, host: hostOf(origin), profile: chrome.profile });
  siteDataText.textContent = `Clear the cookies and the data ${clearing.host} keeps? Its pages may sign you out.`;
  siteDataClear.disabled = false;
  siteData.hidden = false;
  siteDataClear.focus();
  retitle();
}
function endClearSiteData() {
  clearing.origin = null;
  siteData.hidden = true;
  retitle();
}
siteDataClear.addEventListener('click', () => {
  const { origin, host, profile } = clearing;
  if (!origin || siteDataClear.disabled) return;
  siteDataClear.disabled = true;
  invoke('browsing_data_call', { expectedProfile: profile, call: { kind: 'forget_page', origin } })
    .catch((error) => ({ kind: 'error', error: failureText(error) }))
    .then((answer) => {
      if (clearing.origin === origin) endClearSiteData();
      toolbar.say(clearedText(host, answer));
    });
});
siteDataCancel.addEventListener('click', endClearSiteData);
siteData.addEventListener('keydown', (event) => {
  if (event.key === 'Escape') endClearSiteData();
});

// Whether this window's column is put away, as this chrome last asked; the shell keeps it per window.
const sidebar = { hidden: false, pageOnly: false };
// While the column is put away, the pointer at the window's edge brings it over the page.
const sidebarPeek = mountSidebarPeek({
  command,
  mark: (peeking) => {
    if (peeking) shell.setAttribute('data-nomvel-sidebar-peek', '');
    else shell.removeAttribute('data-nomvel-sidebar-peek');
    retitle();
  },
});
on('nomvel:sidebar-edge', (detail) => sidebarPeek.edge(detail));
// A sideways swipe over the tab list steps through the spaces; the native side learns where the column stands.
const swipe = mountSwipe({ command, invoke });
strip.addEventListener('wheel', (event) => {
  if (swipe.wheel(event)) event.preventDefault();
}, { passive: false });
// The person drags the column's edge to widen or narrow it; the width is kept for the next start.
const sidebarWidth = mountSidebarWidth({
  command,
  invoke,
  apply: (width) => {
    document.documentElement.style.setProperty('--sidebar-width', `${width}px`);
    announceSwipeRegion();
  },
});
const sidebarEdge = mountResizeStrip(shell, sidebarWidth);
function announceSwipeRegion() {
  const away = sidebar.hidden || sidebar.pageOnly;
  swipe.region(away ? null : { x: 0, y: 0, width: sidebarWidth.width() + 8, height: window.innerHeight });
}
window.addEventListener('resize', announceSwipeRegion);
function setSidebar(wanted) {
  Object.assign(sidebar, wanted);
  sidebarPeek.hidden(wanted.hidden || wanted.pageOnly);
  sidebarEdge.hidden(wanted.hidden || wanted.pageOnly);
  announceSwipeRegion();
  command('sidebar_set_hidden', wanted);
}
function runFindCommand(id) {
  if (id === 'find.show') {
    find.focus();
    find.select();
    return true;
  }
  if (id !== 'find.next' && id !== 'find.previous') return false;
  if (find.value) command('page_find', { query: find.value, forward: id === 'find.next' });
  return true;
}
followWindowMaterial();
followInterfaceSize(document.documentElement, { read: (key) => invoke('setting_get', { key }) });
followCaptionBand();
// The toolbar's zoom shows while a page is not at the default zoom.
followSettings({ 'zoom.default': (stored) => toolbar.setDefaultZoom(stored) },
  { read: (key) => invoke('setting_get', { key }) });
on('nomvel:ui-command', (id) => {
  if (typeof id === 'string' && runFindCommand(id)) return;
  if (id === 'updates.changed') {
    settings.updatesChanged();
    return;
  }
  if (id === 'work.dictate') {
    voice.dictate();
    return;
  }
  if (id === 'page.copyLink' || id === 'tab.copyLink') {
    copyTabLink(id === 'page.copyLink' ? shell.dataset.nomvelActiveTab : menuTarget.tab);
    return;
  }
  if (id === 'protection.site') {
    siteBlocker.toggle();
    return;
  }
  if (id === 'protection.hide') {
    siteBlocker.hide();
    return;
  }
  if (id === 'page.clearSiteData' || id === 'tab.clearSiteData') {
    askClearSiteData(tabViews.get(id === 'page.clearSiteData' ? shell.dataset.nomvelActiveTab : menuTarget.tab));
    return;
  }
  if (typeof id === 'string' && id.startsWith('bookmark.menu.')) {
    library.bookmarkMenu(id.slice('bookmark.menu.'.length));
    return;
  }
  if (id === 'split.choose') {
    chooseSplit();
    return;
  }
  if (id === 'url.focus') {
    const active = shell.dataset.nomvelActiveTab;
    const edit = addressEdit(address.getClientRects().length > 0, active, tabViews.get(active)?.url);
    if (edit) call('launcher_edit', edit);
    else focusAddress();
    return;
  }
  // The shell's surface signals: its History surface shows the library page asked for, its Notes surface the
  // library's notes, its Tasks surface the tasks, its Time surface Time; any other leaves them.
  if (id === 'browser.history' || id === 'browser.notes') {
    hideSurfacesBut(library);
    if (id === 'browser.notes') library.show('notes', 'notes');
    else library.show(libraryAsked.section);
    if (libraryAsked.newNote) library.startNote();
    libraryAsked.section = 'history';
    libraryAsked.newNote = false;
    retitle();
    return;
  }
  if (id === 'browser.tasks') {
    hideSurfacesBut(tasks);
    tasks.show();
    retitle();
    return;
  }
  // The shell's Time surface shows the Time page.
  if (id === 'browser.time') {
    hideSurfacesBut(time);
    time.show();
    retitle();
    return;
  }
  if (id === 'tool.time') {
    openTime();
    return;
  }
  // A running focus round kept a page of a shut site from loading, or covers the tab in front.
  if (typeof id === 'string' && id.startsWith('focus.shut=')) {
    toolbar.say(`${id.slice('focus.shut='.length)} is shut while you focus`);
    return;
  }
  if (typeof id === 'string' && id.startsWith('focus.cover=')) {
    time.covered(id.slice('focus.cover='.length));
    return;
  }
  // The desktop shows the notification of a round's phase; the chrome's clock follows the status that comes with it.
  if (typeof id === 'string' && id.startsWith('focus.alert=')) return;
  // A section of Settings is named just before the Settings surface is signalled, whichever surface the window is on
  // (Settings itself too): the signal shows it. Shown at once, it would be covered by the Settings page the signal
  // then shows.
  // Settings' Focus section is the Settings page at its time and focus settings.
  if (id === 'settings.section.focus') {
    settingsAsked.focus = true;
    return;
  }
  // Settings' Passwords and Profiles sections are pages of their own on the Settings surface.
  const section = settingsPages[id];
  if (section) {
    settingsAsked.page = section;
    return;
  }
  if (id === 'browser.settings') {
    showSettingsPage();
    if (settingsAsked.extensions) settings.showExtensions();
    if (settingsAsked.focus && settings.shown) settings.showFocus();
    if (settingsAsked.import && settings.shown) settings.showImport();
    settingsAsked.extensions = false;
    settingsAsked.focus = false;
    settingsAsked.import = false;
    return;
  }
  // Manage Extensions shows Settings at its Extensions group.
  if (id === 'extensions.manage') {
    openSettingsAt('extensions', () => settings.showExtensions()).then((failure) => {
      if (failure) toolbar.say(`Extensions: ${failure}`);
    });
    return;
  }
  // New Note shows the notes with the caret in the title of the note to start.
  if (id === 'note.new') {
    libraryAsked.newNote = true;
    openLibrary('notes');
    return;
  }
  if (typeof id === 'string' && id.startsWith('browser.') && shell.dataset.nomvelSurface !== 'browse') leftSurface();
  if (id === 'browser.return') return;
  if (id === 'browser.work') {
    work.show();
    return;
  }
  if (id === 'tool.ai') {
    assist.toggle();
    return;
  }
  // Toggle Sidebar puts the column away or brings it back; Page Only also gives the page the window's gutter. The
  // same command brings the column back, typed into the page as the column is away.
  if (id === 'sidebar.toggleCompact') {
    setSidebar(sidebar.hidden ? { hidden: false, pageOnly: false } : { hidden: true, pageOnly: false });
    return;
  }
  if (id === 'view.pageOnly') {
    setSidebar(sidebar.pageOnly ? { hidden: false, pageOnly: false } : { hidden: true, pageOnly: true });
    return;
  }
  if (id === 'tool.history' || id === 'tool.bookmarks' || id === 'tool.notes') {
    openLibrary({ 'tool.history': 'history', 'tool.bookmarks': 'bookmarks', 'tool.notes': 'notes' }[id]);
    return;
  }
  // The Tasks command (its key, the Tools menu's entry) asks the shell for the Tasks surface, which it refuses while
  // the person has tasks turned off.
  if (id === 'tool.tasks') {
    if (tasks.shown) return;
    call('run_command', { id: 'browser.tasks' }).then((failure) => failure && toolbar.say(`Tasks: ${failure}`));
    return;
  }
  // The Downloads command (its key, the Window menu's entry) shows the profile's downloads.
  if (id === 'tool.downloads') {
    showDownloads();
    return;
  }
  // Settings' AI section shows the profile's Work models.
  if (id === 'settings.ai') {
    showModels();
    return;
  }
  console.info('[nomvel] ui command', id);
});

start();
// A reloaded chrome holds none of the operations it sent before: what the native side processed meanwhile is
// acknowledged here.
reconcileOperations();
// Like the chrome's notes view it reads the person's notes first: from then on a quit or relaunch asks this page
// whether it holds unsaved changes. The reading names no profile, as the window has not reported one yet, so the
// answer is a refusal; the reading counts all the same.
const notes = { expectedProfile: '', call: { kind: 'list', query: { search: '', trashed: false, after: null, limit: 20 } } };
invoke('note_call', notes)
  .catch((error) => console.error('[nomvel] note_call', error))
  .then(() => uiReady())
  .then(() => {
    // The tabs are asked for first; the bindings, read beside them, never hold the start up.
    const tabs = invoke('tabs_bootstrap');
    sidebarWidth.start();
    invoke('ui_info', {}).then(markVideoWindow, (error) => console.error('[nomvel] ui_info', error));
    readBindings();
    scheduleUpdateChecks();
    return tabs;
  })
  .catch((error) => console.error('[nomvel] start-up', error));

// The program's own update checks: a while after the start, then daily. The native side makes them only with the
// person's network consent and the automatic checks on, and otherwise answers the status it has.
function scheduleUpdateChecks() {
  const check = () => invoke('update_check', { automatic: true }).catch(() => {});
  setTimeout(() => {
    check();
    setInterval(check, UPDATE_CHECK_EVERY_MS);
  }, UPDATE_CHECK_AFTER_START_MS);
}
