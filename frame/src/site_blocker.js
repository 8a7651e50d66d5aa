// The content blocker's controls for the site in front: the sidebar menu's "Block Ads and Trackers" pauses or
// resumes blocking there, and "Hide Elements…" starts the element picker on the page. Every action names the site
// by the exact context the native side last projected for it, asked for again as the person acts, so that an action
// meant for a page no longer in front is refused there rather than carried out on another.
//
// A pause takes effect on the page's next load: once the native side reports the change applied, the tab is loaded
// again. The picker runs in the page; the chrome reads what it picked while it runs, previews it hidden, and saves
// it as a hide of the site, which the site's pages then keep hiding. While it runs, the hides saved for the site are
// offered to be shown again.

// How often a running picker is read, and how many reads in a row may go unanswered before it is taken for gone
// (a read is answered null while another window's picker call is outstanding, or when the page went).
export const PICKER_READ_MS = 400;
export const PICKER_LOST_READS = 3;
// Actions waiting for their outcome at once; an older one beyond these is forgotten unheard.
const MAX_PENDING = 8;

const SESSION = /^[0-9a-f]{16}$/;
const IDENTITY = /^[0-9a-fA-F]{64}$/;

const REASON_WORDS = {
  invalid_scope: 'the page in front changed',
  store_work_pending: 'another change is still being made',
  store_admission_rejected: 'the change could not be stored',
  store_reconciliation_failed: 'the saved settings could not be read',
  store_conflict: 'the settings changed meanwhile',
  content_policy_apply_failed: 'the blocker could not apply it',
  native_dispatch_rejected: 'the browser is busy',
  invalid_input: 'the change was refused',
};
export function outcomeText(outcome) {
  return REASON_WORDS[outcome?.reason] ?? 'not accepted now';
}

// The sidebar menu's rows for the site in front: shown only while a site has controls and blocking is not switched
// off for the whole profile (Settings switches it on again), checked while the blocker protects the site, and Hide
// Elements… offered while the controls can act and blocking is on there.
export function siteMenuArguments(site, protection) {
  if (!site || typeof site !== 'object' || !site.context || protection === 'disabled') {
    return { siteProtected: null, canHide: false };
  }
  return { siteProtected: !site.paused, canHide: Boolean(site.ready && !site.busy && !site.paused) };
}

// The newer of two statuses by their projection revisions (32 hexadecimal digits, so text order is number order).
export function newerStatus(shown, next) {
  if (!next || typeof next !== 'object' || typeof next.projection_revision !== 'string') return shown;
  if (shown && typeof shown.projection_revision === 'string' && next.projection_revision < shown.projection_revision) {
    return shown;
  }
  return next;
}

// What the picker's box says of the element it holds.
export function pickedText(host, selection) {
  if (!selection) return `Click the element of ${host} to hide`;
  const count = Number(selection.count) || 0;
  const matching = count === 1 ? '1 element' : `${count} elements`;
  return `${selection.label}: ${matching}${selection.positional ? ', by its place on the page' : ''}`;
}

export function mountSiteBlocker({ invoke, on, say, reload, changed = () => {}, timers = globalThis }) {
  let status = null;
  const pending = new Map();
  const picking = { session: null, context: null, host: '', selection: null, preview: false, saving: false, lost: 0,
    timer: 0 };

  // A picker belongs to its tab's page: another tab in front, or no site at all, ends it.
  on('nomvel:blocker-status', (next) => {
    const before = status;
    status = newerStatus(status, next);
    if (status === before || !picking.session) return;
    if (status.site?.context?.tab !== picking.context.tab) cancel();
    else changed();
  });
  on('nomvel:operation-processed', (outcome) => {
    const heard = pending.get(outcome?.operation_id);
    if (!heard) return;
    pending.delete(outcome.operation_id);
    heard(outcome);
  });
  const awaitOutcome = (admission, heard) => {
    if (pending.size >= MAX_PENDING) pending.delete(pending.keys().next().value);
    pending.set(admission.operation_id, heard);
  };

  // The site in front as the native side sees it now; the last one heard when the question goes unanswered.
  async function current() {
    try {
      status = newerStatus(status, await invoke('blocker_status', {}));
    } catch (error) {
      console.error('[nomvel] blocker_status', error);
    }
    return status?.site ?? null;
  }
  const change = (context, action) =>
    invoke('blocker_site_change', { context, action }).catch((error) => {
      console.error('[nomvel] blocker_site_change', error);
      return null;
    });
  const pick = (action, context = picking.context) =>
    invoke('blocker_picker', { context, action }).catch((error) => {
      console.error('[nomvel] blocker_picker', error);
      return null;
    });

  async function menuArguments() {
    const site = await current();
    return siteMenuArguments(site, status?.protection);
  }

  async function toggle() {
    const site = await current();
    if (!site) return say('Block Ads and Trackers: no site in front');
    const host = site.context.site;
    if (!site.ready || site.busy) return say(`Block Ads and Trackers: ${host} is busy, try again`);
    const paused = !site.paused;
    const admission = await change(site.context, { kind: 'pause', paused });
    if (!admission?.accepted || !admission.operation_id) return say(`Block Ads and Trackers: ${host} not changed now`);
    awaitOutcome(admission, (outcome) => {
      if (outcome.outcome === 'applied') {
        say(paused ? `Ads and trackers are allowed on ${host}` : `Ads and trackers are blocked on ${host}`);
        reload(site.context.tab);
      } else if (outcome.outcome !== 'no_op') {
        say(`Block Ads and Trackers: ${host} not changed: ${outcomeText(outcome)}`);
      }
    });
  }

  const savedHides = () => {
    const site = status?.site;
    if (site?.context?.tab !== picking.context?.tab || !Array.isArray(site.hides)) return [];
    return site.hides.filter((hide) => hide && typeof hide.id === 'string' && typeof hide.label === 'string');
  };

  function end() {
    timers.clearTimeout(picking.timer);
    Object.assign(picking, { session: null, context: null, host: '', selection: null, preview: false, saving: false,
      lost: 0, timer: 0 });
    changed();
  }
  // The picker's answer for the session still shown: its pick, or its end when the page ended it.
  function take(session, view) {
    if (picking.session !== session) return false;
    if (!view) {
      picking.lost += 1;
      if (picking.lost >= PICKER_LOST_READS) end();
      return picking.session === session;
    }
    picking.lost = 0;
    if (!view.active) {
      end();
      return false;
    }
    const selection = view.selection && IDENTITY.test(view.selection.identity) ? view.selection : null;
    if (selection?.identity !== picking.selection?.identity) picking.preview = false;
    picking.selection = selection;
    changed();
    return true;
  }
  function readLater(session) {
    timers.clearTimeout(picking.timer);
    picking.timer = timers.setTimeout(async () => {
      if (picking.session !== session || picking.saving) return;
      if (take(session, await pick({ kind: 'read', session }))) readLater(session);
    }, PICKER_READ_MS);
  }

  async function hide() {
    if (picking.session) return;
    const site = await current();
    if (!site) return say('Hide Elements: no site in front');
    const host = site.context.site;
    if (!site.ready || site.busy || site.paused) return say(`Hide Elements: not available on ${host} now`);
    picking.context = site.context;
    const view = await pick({ kind: 'start' });
    if (!view?.active || !SESSION.test(view.session ?? '')) {
      picking.context = null;
      return say(`Hide Elements: the picker did not start on ${host}`);
    }
    Object.assign(picking, { session: view.session, host, selection: null, preview: false, saving: false, lost: 0 });
    changed();
    readLater(view.session);
  }

  async function preview(enabled) {
    const { session } = picking;
    if (!session || picking.saving || (enabled && !picking.selection)) return;
    const view = await pick({ kind: 'preview', session, enabled });
    if (picking.session !== session) return;
    if (view?.active) picking.preview = enabled;
    take(session, view);
  }

  // Removes one of the site's saved hides, by the site's context as it stands now.
  async function showAgain(id) {
    const site = await current();
    const hide = site?.hides?.find((saved) => saved.id === id);
    if (!hide) return say('Hide Elements: that element is no longer hidden');
    const host = site.context.site;
    const admission = await change(site.context, { kind: 'remove_hide', id });
    if (!admission?.accepted || !admission.operation_id) return say(`Hide Elements: ${host} not changed now`);
    awaitOutcome(admission, (outcome) => {
      say(outcome.outcome === 'applied'
        ? `Shown again on ${host}: ${hide.label}`
        : `Hide Elements: ${hide.label} still hidden on ${host}: ${outcomeText(outcome)}`);
      changed();
    });
  }

  async function cancel() {
    const { session, context } = picking;
    if (!session) return;
    end();
    await pick({ kind: 'stop', session }, context);
  }

  async function save() {
    const { session, context, host, selection } = picking;
    if (!session || !selection || picking.saving) return;
    picking.saving = true;
    timers.clearTimeout(picking.timer);
    changed();
    const admission = await change(context, { kind: 'save_selection', session, selection: selection.identity });
    if (picking.session !== session) return;
    if (!admission?.accepted || !admission.operation_id) {
      picking.saving = false;
      say(`Hide Elements: not saved now on ${host}`);
      changed();
      readLater(session);
      return;
    }
    // The picker is stopped once the save was heard of: the save reads the pick from the running picker itself.
    awaitOutcome(admission, (outcome) => {
      say(outcome.outcome === 'applied'
        ? `Hidden on ${host}: ${selection.label}`
        : `Hide Elements: not saved on ${host}: ${outcomeText(outcome)}`);
      if (picking.session === session) end();
      pick({ kind: 'stop', session }, context);
    });
  }

  return {
    menuArguments,
    toggle,
    hide,
    preview,
    save,
    cancel,
    showAgain,
    // The running picker as the chrome shows it, with the hides saved for its site, or none.
    picking: () => (picking.session ? { host: picking.host, selection: picking.selection, preview: picking.preview,
      saving: picking.saving, hides: savedHides() } : null),
  };
}
