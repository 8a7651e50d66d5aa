// The Extensions group of the Settings page: the profile's installed extensions, each with its switch and its
// removal, and the installation from a folder or a package file in two steps: the program stages and reads the
// package and shows what it is and may do, and only the person's confirmation installs it.
import { button, element } from './dom.js';
import { failureText } from './text.js';

// What the row of an installed extension says beside its name.
export function extensionStateText(view) {
  if (!view) return '';
  if (view.state === 'failed') return view.error ? `failed: ${view.error}` : 'failed';
  if (view.state === 'running') return 'on';
  if (view.state === 'starting') return 'starting\u2026';
  return 'off';
}

// The lines a review shows under its title: what it is, what it may do, and what this browser does not do for it.
export function reviewLines(review) {
  const lines = [];
  if (!review) return lines;
  if (review.description) lines.push(review.description);
  for (const warning of review.warnings ?? []) lines.push(`It can: ${warning}`);
  for (const limitation of review.limitations ?? []) lines.push(limitation);
  if (review.from_file) lines.push('Installed from a file: not checked by the Chrome Web Store.');
  return lines;
}

// The sites typed into a row's site field, one per comma or line; the program keeps only their plain hosts.
export function typedSites(text) {
  return String(text ?? '').split(/[\n,]/).map((site) => site.trim()).filter(Boolean);
}

// What an extension's run-time access request asks, as the lines of its prompt.
export function accessRequestLines(request) {
  if (!request) return [];
  const lines = (request.warnings ?? []).map((warning) => `It asks to: ${warning}`);
  for (const pattern of request.patterns ?? []) lines.push(`Sites: ${pattern}`);
  return lines;
}

export function reviewTitle(review) {
  const verb = review.update ? 'Update' : 'Add';
  return `${verb} \u201c${review.name}\u201d ${review.version}?`;
}

// The two steps of an installation, without the page: each step answers what the page shows next, `review` (a
// review to confirm or cancel), `note` (a text) and whether the list is to be read again.
export function createInstaller(invoke) {
  let pending = null;
  const failed = (error) => ({ review: pending, note: failureText(error), reload: false });
  async function prepare(asked) {
    try {
      const review = await asked;
      // A closed chooser answers nothing; a review shown before stays.
      if (review === null || review === undefined) return { review: pending, note: '', reload: false };
      pending = review;
      return { review, note: '', reload: false };
    } catch (error) {
      return failed(error);
    }
  }
  return {
    get pending() {
      return pending;
    },
    choose(folder) {
      return prepare(invoke('web_extension_choose_file', { folder }));
    },
    prepareFile(path) {
      return prepare(invoke('web_extension_prepare_file', { path }));
    },
    prepareFromTab(tabId) {
      return prepare(invoke('web_extension_prepare', { tabId }));
    },
    // An update the background check held because it asks for more: downloaded again and reviewed like any other.
    reviewUpdate(id) {
      return prepare(invoke('web_extension_review_update', { id }));
    },
    async confirm() {
      if (!pending) return { review: null, note: '', reload: false };
      const review = pending;
      pending = null;
      try {
        await invoke('web_extension_confirm', { id: review.id, reviewId: review.review_id });
        return { review: null, note: `\u201c${review.name}\u201d was added`, reload: true };
      } catch (error) {
        // The program keeps no review once a confirmation was refused: it has to be prepared again.
        return { review: null, note: `Not added: ${failureText(error)}`, reload: true };
      }
    },
    async cancel() {
      if (!pending) return { review: null, note: '', reload: false };
      const review = pending;
      pending = null;
      await invoke('web_extension_cancel', { reviewId: review.review_id }).catch(() => null);
      return { review: null, note: '', reload: false };
    },
  };
}

// A row's switch with what it is said beside it, as well as to assistive tools.
function labelled(input, text) {
  const label = element('label', 'settings-switch');
  label.append(input, ` ${text}`);
  return label;
}

// How often, and how many times in a row, the list is read again while an extension is still starting: it says
// when it runs (or failed) only when read.
export const STARTING_READ_MS = 500;
export const STARTING_READS = 40;

// `invoke(name, args)` calls the native side; `shown()` tells whether the page is in view, and `later(then)` runs
// `then` after STARTING_READ_MS.
export function mountExtensions(body, { invoke, shown: inView = () => true,
  later = (then) => setTimeout(then, STARTING_READ_MS) }) {
  const group = element('fieldset', 'settings-group');
  group.setAttribute('data-nomvel-extensions', '');
  group.append(element('legend', '', 'Extensions'));
  const list = element('ul', 'settings-permissions');
  list.setAttribute('data-nomvel-extension-list', '');
  const actions = element('div', 'settings-row');
  const addFolder = button('Add from folder\u2026', 'Add an unpacked extension from a folder',
    'data-nomvel-extension-folder');
  const addFile = button('Add from file\u2026', 'Add an extension from a package file', 'data-nomvel-extension-file');
  const note = element('span', 'settings-note');
  note.setAttribute('role', 'status');
  actions.append(addFolder, addFile, note);
  const review = element('div', 'settings-review');
  review.setAttribute('data-nomvel-extension-review', '');
  review.hidden = true;
  const access = element('div', 'settings-review');
  access.setAttribute('data-nomvel-extension-access', '');
  access.hidden = true;
  group.append(list, actions, review, access);
  body.append(group);

  const installer = createInstaller(invoke);

  function showReview(shown) {
    review.hidden = !shown;
    if (!shown) {
      review.replaceChildren();
      return;
    }
    const lines = reviewLines(shown).map((line) => element('li', '', line));
    const confirm = button(shown.update ? 'Update' : 'Add extension', 'Install the reviewed extension',
      'data-nomvel-extension-confirm');
    const cancel = button('Cancel', 'Do not install it', 'data-nomvel-extension-cancel');
    confirm.addEventListener('click', () => installer.confirm().then(apply));
    cancel.addEventListener('click', () => installer.cancel().then(apply));
    const details = element('ul');
    details.append(...lines);
    review.dataset.nomvelReviewId = shown.review_id;
    review.replaceChildren(element('strong', '', reviewTitle(shown)), details, confirm, cancel);
  }
  function apply(step) {
    note.textContent = step.note;
    showReview(step.review);
    if (step.reload) read();
  }
  addFolder.addEventListener('click', () => installer.choose(true).then(apply));
  addFile.addEventListener('click', () => installer.choose(false).then(apply));

  function change(name, args, view) {
    return invoke(name, args).then(
      () => read(),
      (error) => {
        note.textContent = `\u201c${view.name}\u201d not changed: ${failureText(error)}`;
        return read();
      },
    );
  }
  function row(view) {
    const item = element('li');
    item.dataset.nomvelExtension = view.id;
    if (typeof view.icon === 'string' && view.icon.startsWith('data:image/')) {
      const icon = document.createElement('img');
      icon.src = view.icon;
      icon.alt = '';
      icon.width = icon.height = 16;
      item.append(icon);
    }
    item.append(element('span', '', `${view.name} ${view.version} \u2014 ${extensionStateText(view)}`));
    const on = document.createElement('input');
    on.type = 'checkbox';
    on.checked = Boolean(view.enabled);
    on.setAttribute('aria-label', `Turn ${view.name} on`);
    on.addEventListener('change', () =>
      change('web_extension_set_enabled', { id: view.id, enabled: on.checked }, view));
    const pin = document.createElement('input');
    pin.type = 'checkbox';
    pin.checked = Boolean(view.pinned);
    pin.setAttribute('aria-label', `Show ${view.name} in the address field`);
    pin.setAttribute('data-nomvel-extension-pin', '');
    pin.addEventListener('change', () =>
      change('web_extension_set_pinned', { id: view.id, pinned: pin.checked }, view));
    const remove = button('Remove', `Remove ${view.name}`, 'data-nomvel-extension-remove');
    remove.addEventListener('click', () => change('web_extension_uninstall', { id: view.id }, view));
    item.append(labelled(on, 'On'), labelled(pin, 'Pinned'), remove);
    if (view.has_options) {
      const options = button('Options', `Open the options of ${view.name}`, 'data-nomvel-extension-options');
      options.addEventListener('click', () => change('web_extension_open_options', { id: view.id }, view));
      item.append(options);
    }
    if (view.state === 'failed') {
      const retry = button('Retry', `Start ${view.name} again`, 'data-nomvel-extension-retry');
      retry.addEventListener('click', () =>
        change('web_extension_retry', { profileId: view.profile_id, installId: view.install_id }, view));
      item.append(retry);
    }
    if (view.site_scoped) {
      const mode = document.createElement('select');
      mode.setAttribute('aria-label', `Sites ${view.name} may read`);
      mode.setAttribute('data-nomvel-extension-access-mode', '');
      for (const [value, text] of [['all', 'Every site it asks for'], ['sites', 'Only these sites']]) {
        const option = document.createElement('option');
        option.value = value;
        option.textContent = text;
        mode.append(option);
      }
      mode.value = view.access === 'sites' ? 'sites' : 'all';
      const sites = document.createElement('input');
      sites.type = 'text';
      sites.value = (view.sites ?? []).join(', ');
      sites.setAttribute('aria-label', `Sites ${view.name} may read, separated by commas`);
      sites.setAttribute('data-nomvel-extension-sites', '');
      const save = button('Apply', `Apply the site access of ${view.name}`, 'data-nomvel-extension-access-apply');
      save.addEventListener('click', () => change('web_extension_set_access',
        { id: view.id, mode: mode.value, sites: mode.value === 'sites' ? typedSites(sites.value) : [] }, view));
      item.append(mode, sites, save);
    }
    const said = [...(view.warnings ?? []), ...(view.limitations ?? [])];
    if (said.length) {
      const details = element('ul');
      details.append(...said.map((line) => element('li', 'settings-note', line)));
      item.append(details);
    }
    if (view.held_update) {
      const update = button(`Review update to ${view.held_update}`,
        `${view.name} ${view.held_update} asks for more than this version: review it before it is installed`,
        'data-nomvel-extension-update');
      update.addEventListener('click', () => {
        note.textContent = 'preparing\u2026';
        installer.reviewUpdate(view.id).then(apply);
      });
      item.append(update);
    }
    return item;
  }
  let startingReads = 0;
  function read() {
    return invoke('web_extension_list', {}).then(
      (views) => {
        const shown = Array.isArray(views) ? views : [];
        list.replaceChildren(...shown.map(row));
        if (!shown.length) list.append(element('li', 'settings-note', 'No extension is installed'));
        const starting = shown.some((view) => view.state === 'starting');
        startingReads = starting ? startingReads + 1 : 0;
        if (starting && startingReads <= STARTING_READS) later(() => (inView() ? read() : undefined));
      },
      (error) => list.replaceChildren(
        element('li', 'settings-note', `Extensions are not available now: ${failureText(error)}`)),
    );
  }
  // An extension's run-time request for access: shown until the person answers it, which grants or refuses
  // exactly the request the program reported.
  function showAccessRequest(request) {
    if (!request || typeof request.request !== 'string') return;
    const answer = (allowed) => {
      access.hidden = true;
      access.replaceChildren();
      return invoke('web_extension_answer_access', { request, allowed }).then(
        () => read(),
        (error) => {
          note.textContent = `Not answered: ${failureText(error)}`;
        },
      );
    };
    const allow = button('Allow', 'Give the extension this access', 'data-nomvel-extension-access-allow');
    const deny = button('Deny', 'Refuse the extension this access', 'data-nomvel-extension-access-deny');
    allow.addEventListener('click', () => answer(true));
    deny.addEventListener('click', () => answer(false));
    const details = element('ul');
    details.append(...accessRequestLines(request).map((line) => element('li', '', line)));
    access.replaceChildren(element('strong', '', 'An extension asks for more access'), details, allow, deny);
    access.hidden = false;
  }
  return {
    read,
    showAccessRequest,
    // The note of an earlier action is dropped; a review still waiting stays with its own words.
    quiet() {
      if (review.hidden) note.textContent = '';
    },
    // Manage Extensions: the group is brought into view with the keyboard on its first control.
    reveal() {
      group.scrollIntoView?.({ block: 'start' });
      addFolder.focus();
    },
    // The review of the extension whose store page is in the tab, shown here for the person to confirm.
    prepareFromTab(tabId) {
      note.textContent = 'preparing\u2026';
      return installer.prepareFromTab(tabId).then(apply);
    },
  };
}
