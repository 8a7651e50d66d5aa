// The front-end contract of the program's own pages: every call to the native side goes through `invoke`, every DOM
// event the native side sends is listened for here and logged. The command table below is run only on a test switch.

const log = (...parts) => console.info('[nomvel]', ...parts);

// The host's script-to-native channel: the host's own binding when present, else the IPC origin directly.
export async function invoke(command, args = {}) {
  const host = globalThis.nomvelHost;
  if (host && typeof host.invoke === 'function') return host.invoke(command, args);
  const response = await fetch(`http://ipc.localhost/${encodeURIComponent(command)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const text = await response.text();
  const value = text ? JSON.parse(text) : null;
  if (!response.ok) throw value;
  return value;
}

// The DOM events of the typed events, then the other events the native side dispatches.
export const DOM_EVENTS = [
  // typed-events:begin
  'nomvel:keymap-changed',
  'nomvel:import-progress',
  'nomvel:work-environment-changed',
  'nomvel:work-changed',
  'nomvel:work-human-changed',
  'nomvel:work-decision-preference-changed',
  'nomvel:work-models-changed',
  'nomvel:voice-changed',
  'nomvel:voice-levels',
  'nomvel:page-assist-changed',
  'nomvel:items',
  'nomvel:favicons',
  'nomvel:resource-changed',
  'nomvel:notes-changed',
  'nomvel:downloads-changed',
  'nomvel:note-open-requested',
  'nomvel:tab',
  'nomvel:extension-actions',
  'nomvel:extension-action-failed',
  'nomvel:extension-action-shortcut',
  'nomvel:web-extension-access',
  'nomvel:web-extension-store-click',
  'nomvel:page-permission-prompt',
  'nomvel:ui-command',
  'nomvel:find',
  'nomvel:media-player',
  'nomvel:search',
  'nomvel:layout',
  'nomvel:runtime-status',
  'nomvel:blocker-status',
  'nomvel:focus',
  'nomvel:operation-processed',
  // typed-events:end
  'nomvel:video-window',
  'nomvel:resource-close',
  'nomvel:resource-close-cancelled',
  'nomvel:browser-return',
  'nomvel:presentation-tab',
  'nomvel:web-extension-dropped',
  'nomvel:work-paths-dropped',
  'nomvel:launcher',
  'nomvel:tab-switcher',
  'nomvel:panel-state',
  'nomvel:profiles',
  'nomvel:sidebar-edge',
  'nomvel:caption',
];

const handlers = new Map();
export function on(name, handler) {
  if (!handlers.has(name)) handlers.set(name, []);
  handlers.get(name).push(handler);
}

export function listen() {
  for (const name of new Set(DOM_EVENTS)) {
    window.addEventListener(name, (event) => {
      log('event', name, event.detail);
      for (const handler of handlers.get(name) ?? []) handler(event.detail, event);
    });
  }
}

// Test switches live in localStorage: the reveal gate compares whole URLs, so they cannot ride in the URL.
export const switches = {
  delayUiReadyMs: () => Number(localStorage.getItem('nomvel.test.delayUiReadyMs') ?? 0),
  withholdResourceClose: () => localStorage.getItem('nomvel.test.withholdResourceClose') === '1',
  runCommands: () => localStorage.getItem('nomvel.test.runCommands') === '1',
};

export async function uiReady() {
  const delay = switches.delayUiReadyMs();
  if (delay > 0) await new Promise((resolve) => setTimeout(resolve, delay));
  return invoke('ui_ready');
}

// The changes of the person's own resources still on their way to the native side, each settling true once kept.
const changesOnTheirWay = new Set();
export function changeOnItsWay(saved) {
  const held = Promise.resolve(saved).then((kept) => kept === true, () => false);
  changesOnTheirWay.add(held);
  held.then(() => changesOnTheirWay.delete(held));
}
// Whether every change on its way when asked was kept, once they all settled.
export function changesKept() {
  return Promise.all(changesOnTheirWay).then((kept) => kept.every(Boolean));
}

// Answers the unsaved-changes question: these pages keep no unsaved edits, but a quit or relaunch asked while a
// change is on its way waits for it, and hears that the page is not ready when it was not kept. The native side
// bounds the wait.
export function answerResourceClose() {
  on('nomvel:resource-close', (token) => {
    if (switches.withholdResourceClose()) return log('withholding resource_close_ready', token);
    // With nothing on its way the answer goes at once, in the order the events came.
    const answered = changesOnTheirWay.size
      ? changesKept().then((success) => invoke('resource_close_ready', { token, success }))
      : invoke('resource_close_ready', { token, success: true });
    answered.then(
      (answer) => log('resource_close_ready', answer),
      (error) => log('resource_close_ready failed', error),
    );
  });
}

export function acknowledgeOperations() {
  on('nomvel:operation-processed', (outcome) => {
    const id = outcome && (outcome.operation_id ?? outcome.operationId ?? outcome.token);
    if (typeof id !== 'string') return log('operation-processed without an id', outcome);
    invoke('operation_acknowledge', { operationId: id }).then(
      (answer) => log('operation_acknowledge', answer),
      (error) => log('operation_acknowledge failed', error),
    );
  });
}

// After the page (re)loads, the outcomes the native side processed while no page was here to take them: each is
// acknowledged, so that a reload never leaves their room in the native side's ledger taken. An entry that names no
// operation is left alone; it answers how many were acknowledged.
export async function reconcileOperations(call = invoke) {
  let listed;
  try {
    listed = await call('operations_reconcile', {});
  } catch (error) {
    log('operations_reconcile failed', error);
    return 0;
  }
  const ids = (Array.isArray(listed) ? listed : [])
    .map((outcome) => outcome?.operation_id)
    .filter((id) => typeof id === 'string' && id);
  const acknowledged = await Promise.all(ids.map((operationId) =>
    call('operation_acknowledge', { operationId }).then((answer) => answer === true, () => false)));
  return acknowledged.filter(Boolean).length;
}

// Where the selection stands in a search's next answer: a later answer to the same request (a slower source adding
// to it) keeps it on the result it was on; a new request, or a result gone, starts at the top.
export function keptSelection(previous, selected, next) {
  const chosen = previous?.results?.[selected];
  if (!chosen || previous.context?.request_id !== next?.context?.request_id) return 0;
  const key = JSON.stringify(chosen.action);
  const at = next.results.findIndex((result) => JSON.stringify(result.action) === key);
  return at < 0 ? 0 : at;
}

// Every command with sample arguments, run one after another on the test switch; each answer is logged.
export const COMMANDS = {
  // commands:begin
  work_call: { expectedProfile: '', call: {} },
  work_save_calendar: { name: '', text: '' },
  work_edit_draft: { expectedProfile: '', work: {}, expectedRevision: {}, command: {}, execution: {}, artifact: {}, body: '' },
  work_operation: { expectedProfile: '', operation: {}, input: {} },
  work_operation_status: { expectedProfile: '', work: {}, operation: {}, acknowledge: false },
  work_running: {},
  work_context_preview: { expectedProfile: '', purpose: {}, selection: {} },
  media_import: { expectedProfile: '' },
  media_open: { expectedProfile: '', id: '' },
  media_admit_remote: { expectedProfile: '', environment: '', element: '', url: '' },
  link_describe: { expectedProfile: '', environment: '', element: '' },
  work_admit_folder: { expectedProfile: '', path: '' },
  work_pick_folder: { expectedProfile: '' },
  work_reveal_path: { expectedProfile: '', path: '' },
  work_release_memory: { idle: false },
  work_choose_folder: { expectedProfile: '', start: null },
  work_activity: { expectedProfile: '', work: {} },
  work_human_pages: { expectedProfile: '', work: {} },
  work_human_present: { expectedProfile: '', work: {}, page: {}, region: {} },
  work_human_continue: { expectedProfile: '', work: {}, page: {}, account: {} },
  work_human_release: { expectedProfile: '', work: {}, page: {} },
  work_human_extend: { expectedProfile: '', work: {}, page: {} },
  work_human_check: { expectedProfile: '', work: {}, page: {} },
  work_decision_preference: { expectedProfile: '' },
  work_set_decision_preference: { expectedProfile: '', choice: {} },
  work_set_decision_key: { expectedProfile: '', secret: '' },
  work_clear_decision_key: { expectedProfile: '' },
  work_models: { expectedProfile: '' },
  work_models_ready: { expectedProfile: '' },
  work_choose_model: { expectedProfile: '', role: {}, id: null },
  work_set_model_effort: { expectedProfile: '', effort: null },
  work_set_provider_key: { expectedProfile: '', provider: {}, key: '' },
  work_test_provider_key: { expectedProfile: '', provider: {} },
  work_clear_provider_key: { expectedProfile: '', provider: {} },
  work_set_model_endpoint: { expectedProfile: '', base: null },
  work_more_models: { expectedProfile: '', provider: {} },
  work_local_servers: {},
  voice_status: {},
  voice_choose_engine: { engine: null },
  voice_choose_language: { language: null },
  voice_start: {},
  voice_stop: { take: 0 },
  voice_cancel: {},
  voice_open_privacy: { kind: {} },
  page_assist_status: { space: '', tab: null },
  page_assist_ask: { request: {} },
  page_assist_stop: { space: '' },
  page_assist_cite: { conversation: '', reply: 0, n: 0 },
  page_assist_focus: { conversation: '', reply: 0, block: 0, n: null },
  page_assist_decide: { conversation: '', reply: 0, block: 0, decision: {} },
  page_assist_resume: { conversation: '', reply: 0 },
  page_assist_continue: { conversation: '', reply: 0, block: 0 },
  page_assist_new: { space: '' },
  page_assist_history: { space: '' },
  page_assist_open: { space: '', conversation: '' },
  page_assist_delete: { space: '', conversation: '' },
  page_assist_pick: { space: '', tab: '' },
  page_assist_pick_cancel: { tab: '' },
  page_assist_detach: { tab: '', pick: '' },
  page_assist_close: { space: '' },
  page_styles: { tab: '' },
  page_style_toggle: { tab: '', style: '', enabled: false },
  page_style_remove: { tab: '', style: '' },
  page_styles_all: { profile: '' },
  page_style_toggle_for: { profile: '', site: '', style: '', enabled: false },
  page_style_remove_for: { profile: '', site: '', style: '' },
  work_sites: { expectedProfile: '' },
  work_set_site: { expectedProfile: '', change: {} },
  work_screenshot_sites: { expectedProfile: '' },
  work_set_screenshot_site: { expectedProfile: '', change: {} },
  work_clear_website_data: { expectedProfile: '' },
  work_connections: { expectedProfile: '' },
  work_save_connection: { expectedProfile: '', draft: {} },
  work_preview_connection: { expectedProfile: '', draft: {} },
  work_remove_connection: { expectedProfile: '', id: '' },
  work_check_connection: { expectedProfile: '', id: '' },
  work_sign_in_connection: { expectedProfile: '', id: '' },
  work_cancel_connection_sign_in: { expectedProfile: '', id: '', requestId: '' },
  work_memories: { expectedProfile: '', query: {} },
  work_change_memory: { expectedProfile: '', query: {}, change: {} },
  work_skills: { expectedProfile: '' },
  work_skill_text: { expectedProfile: '', name: '' },
  work_change_skill: { expectedProfile: '', change: {} },
  tabs_bootstrap: {},
  tabs_open: {},
  tabs_activate: { id: '' },
  tabs_close: { id: '' },
  tabs_set_essential: { id: '', essential: false, before: null },
  essentials_keep: { site: '' },
  essentials_release: { site: '' },
  profile_rename: { name: '' },
  onboarding_play_intro: {},
  onboarding_finish: {},
  onboarding_network_consent: { choices: {} },
  tabs_navigate: { id: '', input: '' },
  tabs_reload: { id: '' },
  tabs_answer_page_request: { id: '', request: 0, answer: {} },
  tabs_answer_sign_in: { id: '', request: 0, credentials: null },
  tabs_continue_past_certificate: { id: '' },
  tabs_continue_past_block: { id: '', url: '' },
  tabs_leave_blocked_page: { id: '' },
  diagnostics_show_logs: {},
  diagnostics_report: {},
  tabs_back: { id: '' },
  tabs_forward: { id: '' },
  work_pane_show: { target: {}, rect: {} },
  work_pane_set_rect: { rect: {}, generation: 0 },
  work_pane_hide: {},
  tabs_split: { other: '' },
  tabs_unsplit: {},
  tabs_leave_split: { id: '' },
  chrome_menu_popup: { x: 0, y: 0, page: false, canSplit: false },
  extension_action_invoke: { profileId: '', installId: '', runtimeGeneration: '', actionRevision: '', anchorX: 0, anchorY: 0, anchorWidth: 0, anchorHeight: 0 },
  extension_action_menu: { profileId: '', installId: '', runtimeGeneration: '', actionRevision: '', anchorX: 0, anchorY: 0, anchorWidth: 0, anchorHeight: 0 },
  web_extension_prepare: { tabId: '' },
  web_extension_store_button: { tabId: '', extensionId: '', state: {}, label: '' },
  web_extension_confirm: { id: '', reviewId: '' },
  web_extension_cancel: { reviewId: '' },
  web_extension_list: {},
  web_extension_set_enabled: { id: '', enabled: false },
  web_extension_set_pinned: { id: '', pinned: false },
  web_extension_retry: { profileId: '', installId: '' },
  web_extension_uninstall: { id: '' },
  web_extension_answer_access: { request: {}, allowed: false },
  web_extension_set_access: { id: '', mode: '', sites: [] },
  web_extension_open_options: { id: '' },
  web_extension_choose_file: { folder: false },
  web_extension_prepare_file: { path: '' },
  web_extension_review_update: { id: '' },
  browser_credential_capability: {},
  browser_passkey_authorization_request: {},
  passwords_call: { expectedProfile: '', call: {} },
  page_permission_respond: { profileId: '', itemId: '', requestId: '', decision: {} },
  page_permission_card_host: { available: false },
  chrome_modal: { open: false },
  tab_set_muted: { id: '', muted: false },
  media_player: { id: '', action: {} },
  video_window: { action: {} },
  site_permissions: { origin: null },
  site_permission_set: { origin: '', kind: {}, decision: null, scheme: null },
  blocker_status: {},
  blocker_stats: { profile: '' },
  blocker_set_enabled: { enabled: false },
  blocker_site_change: { context: {}, action: {} },
  blocker_picker: { context: {}, action: {} },
  blocker_retry: { failedGeneration: '' },
  blocker_refresh_sources: {},
  profiles_delete: { profile: '' },
  profiles_get: {},
  profiles_create: { name: '', avatar: {}, andSwitch: false },
  profiles_switch: { profile: '' },
  profiles_rename: { profile: '', name: '' },
  profiles_set_avatar: { profile: '', avatar: {} },
  profile_avatar_pick: {},
  spaces_create: { name: '', look: {} },
  spaces_update: { space: '', name: '', look: {} },
  spaces_delete: { space: '' },
  spaces_reorder: { space: '', before: null },
  spaces_switch: { space: '' },
  spaces_step: { step: 0 },
  spaces_move_tab: { tab: '', space: '' },
  spaces_menu_popup: { x: 0, y: 0 },
  operation_status: { operationId: '' },
  operations_reconcile: {},
  operation_acknowledge: { operationId: '' },
  run_command: { id: '' },
  panel_hide: {},
  panel_ready: {},
  tab_switcher_open: {},
  tab_switcher_action: { sessionId: '', intent: {} },
  panel_intent: { intent: {} },
  panel_layout: { layout: {} },
  launcher_edit: { tabId: '', url: '' },
  launcher_trigger: {},
  launcher_set_shortcut: { accelerator: '' },
  launcher_record_shortcut: { active: false },
  launcher_set_double_tap: { mode: {} },
  launcher_open_accessibility: {},
  setting_get: { key: '' },
  search_shortcut_defaults: {},
  setting_set: { key: '', value: '' },
  windows_diagnostics_settings: {},
  windows_reputation_managed: {},
  ui_info: {},
  ui_ready: {},
  caption_replay: {},
  menu_popup: { x: 0, y: 0 },
  add_menu_popup: { x: 0, y: 0, canSplit: false },
  tab_menu_popup: { id: '', x: 0, y: 0, context: {} },
  bookmark_menu_popup: { x: 0, y: 0, folder: false },
  profile_menu_popup: { x: 0, y: 0 },
  sidebar_menu_popup: { x: 0, y: 0, siteProtected: null, canHide: false, canClearData: false, extensions: [], manageExtensions: false },
  tools_menu_popup: { x: 0, y: 0 },
  newtab_search_context: { tabId: '' },
  newtab_search: { query: '', context: {} },
  newtab_run: { action: {}, context: {} },
  newtab_cancel: { context: {} },
  launcher_search: { query: '', requestId: '' },
  launcher_run: { action: {}, context: {}, background: false },
  sidebar_set_width: { width: 0, animate: false, revision: 0 },
  sidebar_set_hidden: { hidden: false, pageOnly: false },
  sidebar_peek: { peek: false, lights: false, slide: false },
  sidebar_resize: { width: 0, enabled: false, revision: 0 },
  sidebar_resize_guide: { width: null },
  tab_drag_over: { x: null, y: null },
  resource_call: { expectedProfile: '', call: {} },
  note_call: { expectedProfile: '', call: {} },
  history_call: { expectedProfile: '', call: {} },
  browsing_data_call: { expectedProfile: '', call: {} },
  favicon_probe: { expectedProfile: '', origins: [] },
  download_call: { expectedProfile: '', call: {} },
  download_open_access_settings: {},
  about_info: {},
  system_clock_24h: {},
  update_status: {},
  update_check: { automatic: false },
  update_relaunch: {},
  app_relaunch: {},
  update_highlights: {},
  open_software_update: {},
  browser_open_url: { url: '', newTab: false },
  keymap_entries: {},
  keymap_bind: { id: '', accelerator: null, replace: false },
  keymap_reset: { id: null },
  keymap_record: { active: false },
  default_browser_status: {},
  default_browser_request: {},
  login_item_status: {},
  login_item_set: { enabled: false },
  login_item_open_settings: {},
  haptic: { kind: {} },
  bookmark_call: { expectedProfile: '', call: {} },
  time_call: { expectedProfile: '', call: {} },
  zoom_call: { expectedProfile: '', call: {} },
  focus_control: { control: {} },
  page_find: { query: null, forward: false },
  import_sources: {},
  import_start: { source: '', profile: '', kinds: [] },
  import_cancel: {},
  import_open_permission: { source: '' },
  export_browser_data: { kind: {} },
  history_menu_popup: { id: '', forward: false, x: 0, y: 0 },
  page_source: { id: '' },
  resource_close_ready: { token: '', success: false },
  tab_drop: { id: '', x: 0, y: 0 },
  divider_grab: { x: 0, y: 0 },
  divider_drag: { x: 0, y: 0 },
  divider_release: { x: null, y: null },
  swipe_region: { region: null },
  // commands:end
};

export async function runAllCommands() {
  for (const [name, args] of Object.entries(COMMANDS)) {
    try {
      log('command', name, await invoke(name, args));
    } catch (error) {
      log('command failed', name, error);
    }
  }
}

// The material the shell applied to the window, named on the root: with none the document paints its own ground
// (interface.css), as no backdrop shows through its transparent one.
export function followWindowMaterial(root = document.documentElement) {
  on('nomvel:ui-command', (id) => {
    if (typeof id !== 'string' || !id.startsWith('material.')) return;
    root.dataset.nomvelMaterial = id.slice('material.'.length);
  });
}

// The band the window's pinned controls keep at the top of the window: the surfaces drawn where the pages go start
// below it, as the pages do, so the controls never cover their own top (a close button among them). The caption's
// state is asked for again at the start, as it may have been told before this document listened.
export function followCaptionBand(root = document.documentElement, { listen = on, ask = () => invoke('caption_replay') } = {}) {
  listen('nomvel:caption', (detail) => {
    const height = Number(detail?.height);
    const band = detail?.reserved === true && Number.isFinite(height) && height > 0 ? `${height}px` : '0px';
    root.style.setProperty('--caption-band', band);
  });
  return Promise.resolve().then(ask).catch(() => {});
}

// The interface's text size and density as the person chose them ("ui.font-size", "ui.density"): read once at the
// start, then followed as the shell announces each change. The chrome's own size stands for "14" (and for none):
// the others scale its text from there. `read(key)` answers the stored text or none.
const DEFAULT_FONT_SIZE = 14;
export function interfaceFontSize(stored) {
  const size = Number(stored);
  if (!['13', '14', '15'].includes(String(stored)) || size === DEFAULT_FONT_SIZE) return '';
  return `${((size / DEFAULT_FONT_SIZE) * 100).toFixed(1)}%`;
}
export function followInterfaceSize(root = document.documentElement, { read, listen = on } = {}) {
  return followSettings({
    'ui.font-size': (value) => {
      root.style.fontSize = interfaceFontSize(value);
    },
    'ui.density': (value) => {
      if (value === 'compact') root.dataset.nomvelDensity = 'compact';
      else delete root.dataset.nomvelDensity;
    },
  }, { read, listen });
}

// Settings a surface shows as they stand: each of `apply`'s keys is read once at the start (`read(key)` answers the
// stored text or none) and its handler then hears each change the shell announces ("preference.<key>=<value>").
export function followSettings(apply, { read, listen = on }) {
  const changed = new Set();
  listen('nomvel:ui-command', (id) => {
    if (typeof id !== 'string' || !id.startsWith('preference.')) return;
    const at = id.indexOf('=');
    const key = id.slice('preference.'.length, at);
    if (at < 0 || !apply[key]) return;
    changed.add(key);
    apply[key](id.slice(at + 1));
  });
  // A change announced while the stored value was still being read is the newer one.
  return Promise.all(Object.keys(apply).map((key) =>
    Promise.resolve(read(key)).then((value) => {
      if (!changed.has(key)) apply[key](value ?? null);
    }, () => {})));
}

export function start() {
  listen();
  answerResourceClose();
  acknowledgeOperations();
  if (switches.runCommands()) runAllCommands();
}
