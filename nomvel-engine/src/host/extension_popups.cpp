/*
 * Settles clicks on extension toolbar actions, and refreshes of those actions, against the runtime
 * table and the native window layer. A refresh binds an extension's record to a tab and window; a
 * later click is checked against that binding, then goes as script to the bridge page or opens a
 * popup view, depending on whether the record holds a popup URL. The open popup lives in the
 * single slot context.popups.current, which is emptied before another popup is built. Requests
 * from the popup's page are matched against that slot by binding and shared alive flag. The settle
 * functions run a task and pass its result to the event sink.
 */
#include "nomvel/engine/extension_popups.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/engine/engine_event.hpp"
#include "nomvel/engine/extension_hosts.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace {

namespace wv = platform::webview2;
using Failure = ExtensionActionFailure;
using Outcome = ExtensionPopupOutcome;

// The correlation and request key are echoed so the receiver can match the result to its click.
// The reason is filled in for every outcome, so it carries meaning only together with Failed.
ToolbarActionSettlement popup_settled(const ExtensionPopupRequest& request, Outcome outcome,
                                      Failure reason = Failure::InvalidRequest) {
  return {request.correlation, outcome, reason, request.request_key};
}

ToolbarActionSettlement popup_failed(const ExtensionPopupRequest& request, Failure reason) {
  return popup_settled(request, Outcome::Failed, reason);
}

// The same action in the same tab: the registration's profile, extension and generation, and the tab.
bool same_popup_action(const ExtensionPopupBinding& a, const ExtensionPopupBinding& b) {
  // The window is left out on purpose of the toggle: if the tab now sits in another window, a
  // second click still counts as the same action and closes the popup.
  return a.profile == b.profile && a.extension == b.extension && a.generation == b.generation && a.tab == b.tab;
}

// The click of an action without a popup page goes to the bridge page, which answers the extension.
ToolbarActionSettlement forward_action_click(ExtensionPopupContext& context, ExtensionRuntime& runtime,
                                             const ExtensionPopupRequest& request) {
  ExtensionHostState& record = runtime.host;
  // These fields are written before the script is handed over, so the record already describes
  // this dispatch by the time the page can act on it.
  record.pending_deadline = context.clock.now() + kActionDispatchWindow;
  record.dispatch_tab = request.binding.tab;
  record.dispatch_state = kActionDispatchForwarded;
  if (!runtime.view.web_view) return popup_failed(request, Failure::NativeAdmissionFailed);
  // ExecuteScript is asynchronous and its result is dropped here. Done therefore means that the
  // script was accepted, not that the extension has handled the click.
  const wv::Hr hr =
      runtime.view.web_view->ExecuteScript(action_click_script(*record.tab_id), [](wv::Hr, std::string) {});
  if (hr.failed()) return popup_failed(request, Failure::NativeAdmissionFailed);
  return popup_settled(request, Outcome::Done);
}

// Handles the toggle cases first, then acquires a reservation, a host window and a view in that
// order, undoing the earlier steps when a later one fails. The caller must have checked that the
// record holds a tab number and a popup URL, since both are dereferenced here without a test.
ToolbarActionSettlement open_action_popup(ExtensionPopupContext& context, ExtensionRuntime& runtime,
                                          const ExtensionPopupRequest& request) {
  ExtensionPopupState& popups = context.popups;
  ExtensionPopupNative& native = context.native;
  const ExtensionPopupBinding& binding = request.binding;
  if (!runtime.host.enabled) return popup_failed(request, Failure::TabUnavailable);

  const auto now = context.clock.now();
  // Taking the note out of the state means one close can swallow at most one click, whether or not
  // the binding matches. A click that comes less than kPopupReopenGuard after the popup closed
  // itself settles as Closed instead of opening it again; a click at exactly that interval goes on
  // to open.
  const std::optional<ClosedExtensionPopup> last = std::exchange(popups.last_closed, std::nullopt);
  if (last && last->binding == binding && now - last->closed < kPopupReopenGuard)
    return popup_settled(request, Outcome::Closed);
  if (popups.current && same_popup_action(popups.current->binding, binding)) {
    // This close leaves last_closed empty, unlike note_extension_popup_closed, so a third click
    // can reopen the popup without waiting for the guard to pass.
    close_current_extension_popup(context);
    return popup_settled(request, Outcome::Closed);
  }
  // A popup of another action goes away before the checks below, so it stays closed even when this
  // request then fails.
  close_current_extension_popup(context);

  if (native.popup_teardown_pending() || native.profile_is_blocked(binding.profile))
    return popup_failed(request, Failure::PopupCapacityExceeded);
  if (!native.view_exists(binding.tab)) return popup_failed(request, Failure::TabDiscarded);
  // The tab may have changed windows since the click was bound. A mismatch fails the request
  // rather than placing the popup by a window the tab has left.
  const auto window = native.window_of_view(binding.tab);
  if (!window || *window != binding.window) return popup_failed(request, Failure::TabUnavailable);

  auto opened = context.ledger.open_native_reservation(ReservationClass::Extension);
  if (!opened) return popup_failed(request, Failure::PopupCapacityExceeded);
  // This local owns the reservation through the early returns below. Ownership moves into the
  // popup once its view has been built.
  HeldReservation reservation(context.ledger, *opened);

  const auto placement = native.create_popup_host_window(request);
  if (!placement) return popup_failed(request, Failure::PopupUnavailable);
  const platform::win32::HWND host_window = placement->window;
  if (!native.popup_environment_ready(binding.profile)) {
    // No popup object is in the slot yet, so close_current_extension_popup would find nothing to
    // clean up. Until the popup is stored, each failure path has to remove the host window itself.
    native.remove_popup_host_window(*placement);
    return popup_failed(request, Failure::RuntimeUnavailable);
  }

  ExtensionPopupBuild build;
  build.host_window = host_window;
  build.placement = *placement;
  build.main_frame_scripts = {popup_tab_binding_script(runtime.extension_id, *runtime.host.tab_id, binding.window),
                              std::string(kPopupPresentationScript)};
  build.initial_url = kPopupInitialUrl;
  build.background_red = build.background_green = build.background_blue = kPopupBackgroundChannel;
  build.width = kPopupInitialWidth;
  build.height = kPopupInitialHeight;
  build.origin = "chrome-extension://" + runtime.extension_id + "/";
  build.binding = binding;
  // The alive flag and the pace are shared between the build and the popup record, so clearing the
  // flag on close is seen by whatever kept the build's copy. The clock is passed as a plain
  // pointer and must outlive its users.
  build.alive = std::make_shared<bool>(true);
  build.pace = std::make_shared<PopupRequestPace>();
  build.clock = &context.clock;
  // The record takes its copies now because build is moved away in the call below and can't be
  // read after it.
  OpenExtensionPopup popup;
  popup.binding = binding;
  popup.host_window = host_window;
  popup.owner = placement->owner;
  popup.origin = build.origin;
  popup.alive = build.alive;
  popup.pace = build.pace;

  auto built = native.build_popup_view(std::move(build));
  // A build can hand back a controller without a web view. The alive flag is cleared first, so
  // holders of it see a dead popup before that controller is closed and the window removed.
  if (!built || !built->web_view) {
    *popup.alive = false;
    if (built && built->controller) (void)built->controller->Close();
    native.remove_popup_host_window(*placement);
    return popup_failed(request, Failure::PopupUnavailable);
  }
  popup.controller = std::move(built->controller);
  popup.web_view = std::move(built->web_view);
  popup.host_record = std::move(built->host_record);
  popup.reservation = std::move(reservation);
  // This is the time read on entry, before the view was built, so the popup's age includes its
  // build time.
  popup.opened = now;
  // popup is moved into the slot next, so navigation needs its own reference to the view. Storing
  // the popup before navigating lets the failure branch undo everything through
  // close_current_extension_popup.
  std::shared_ptr<wv::WebView> view = popup.web_view;
  popups.current = std::move(popup);
  if (view->Navigate(*runtime.host.popup_url).failed()) {
    close_current_extension_popup(context);
    return popup_failed(request, Failure::PopupUnavailable);
  }
  return popup_settled(request, Outcome::Done);
}

}  // namespace

// The optional call makes the script do nothing when the page has not defined the handler. Tab
// number 7 gives window.__nomvelClick?.(7).
std::string action_click_script(std::int64_t tab_number) {
  return "window.__nomvelClick?.(" + std::to_string(tab_number) + ")";
}

// Takes a window number where action_click_script takes a tab number; 3 gives
// window.__nomvelRefresh?.(3).
std::string action_refresh_script(std::int64_t window_number) {
  return "window.__nomvelRefresh?.(" + std::to_string(window_number) + ")";
}

// Fills the script template with the binding as a JSON literal, so quoting is left to the JSON
// library. Extension abc with tab 7 and window 3 becomes
// {"extensionId":"abc","tabId":7,"windowId":3}.
std::string popup_tab_binding_script(std::string_view extension_id, std::int64_t tab_id, std::int64_t window_id) {
  const std::string binding =
      nlohmann::json{{"extensionId", extension_id}, {"tabId", tab_id}, {"windowId", window_id}}.dump();
  // In the finished script, a tabs.query for active tabs that names no windowId is pinned to the
  // bound window. With window 3, {active: true, currentWindow: true} becomes {active: true,
  // windowId: 3}; the two relative window filters are dropped because they could contradict the
  // pinned one. Other queries pass through unchanged. The search resumes behind the inserted text,
  // so the JSON itself is not scanned again and the loop ends.
  std::string script(kPopupTabBindingScript);
  for (std::size_t at = script.find(kPopupBindingPlaceholder); at != std::string::npos;
       at = script.find(kPopupBindingPlaceholder, at + binding.size()))
    script.replace(at, kPopupBindingPlaceholder.size(), binding);
  return script;
}

// Counts in fixed windows that start with a request, not on a regular beat. Once
// kPopupRequestsPerWindow requests are admitted, the rest are refused until kPopupRequestWindow
// has passed since the window began. Refused requests are not counted and do not prolong the wait.
bool PopupRequestPace::admit(platform::Clock::time_point now) {
  if (!window_start_ || now - *window_start_ >= kPopupRequestWindow) {
    window_start_ = now;
    admitted_ = 0;
  }
  if (admitted_ >= kPopupRequestsPerWindow) return false;
  ++admitted_;
  return true;
}

// Done means the request was already dealt with, so neither its window arguments nor its deferral
// are touched here. Any other status marks the new window request as handled, which keeps WebView2
// from opening its own window. That has to happen before the deferral completes, because
// completion lets the event finish with the values set so far.
void answer_popup_page_request(std::uint8_t status, PopupPageRequest& request) {
  if (status == kPopupRequestDone) return;
  if (request.window) (void)request.window->put_Handled(true);
  if (const auto deferral = std::exchange(request.deferral, nullptr)) (void)deferral->Complete();
}

void handle_popup_request(ExtensionPopupContext& context, const ExtensionPopupBinding& binding,
                          PopupPageRequest request, const PopupRequestResponder& responder) {
  const std::optional<OpenExtensionPopup>& current = context.popups.current;
  // A request can arrive after its popup was closed or replaced, so the binding must equal the one
  // in the slot and the alive flag must still be set. A foreground state recorded when the page
  // asked takes precedence over the present one, since focus may have moved in between.
  const bool admitted = current && current->binding == binding && current->alive && *current->alive &&
                        !context.native.profile_is_blocked(binding.profile) &&
                        (request.in_front_when_asked ? *request.in_front_when_asked
                                                     : context.native.popup_holds_foreground(*current));
  if (!admitted) return responder(kPopupRequestRefused, request);
  switch (request.kind) {
    case PopupPageRequestKind::Close:
      // This empties the slot that current refers to, so current must not be dereferenced
      // afterwards. It also records the close time, which lets the reopen guard catch a click that
      // follows at once.
      note_extension_popup_closed(context);
      return responder(kPopupRequestDone, request);
    case PopupPageRequestKind::OpenWindow:
      if (!context.native.open_popup_page_window(binding, request)) return responder(kPopupRequestRefused, request);
      return responder(kPopupRequestDone, request);
  }
}

// The closing test comes first so that a request refused for it uses up none of the pace. A null
// pace means no rate limit.
bool admit_popup_request(bool host_closing, PopupRequestPace* pace, platform::Clock::time_point now) {
  if (host_closing) return false;
  return pace == nullptr || pace->admit(now);
}

// Does nothing when no popup is open, so callers need not check.
void close_current_extension_popup(ExtensionPopupContext& context) {
  if (!context.popups.current) return;
  // The popup leaves the slot before any native call, so a call that re-enters this function finds
  // the slot empty and returns. The alive flag is cleared next, ahead of the teardown it
  // announces. The controller is closed before the host window it was built in is removed.
  OpenExtensionPopup popup = std::move(*context.popups.current);
  context.popups.current.reset();
  if (popup.alive) *popup.alive = false;
  context.native.restore_owner_foreground(popup);
  if (popup.controller) (void)popup.controller->Close();
  context.native.remove_popup_host_window(PopupWindowRecord{popup.host_window, popup.owner, {}});
}

void note_extension_popup_closed(ExtensionPopupContext& context) {
  if (!context.popups.current) return;
  // The binding is copied because closing empties the slot it is stored in.
  const ExtensionPopupBinding binding = context.popups.current->binding;
  close_current_extension_popup(context);
  context.popups.last_closed = ClosedExtensionPopup{binding, context.clock.now()};
}

// Checks a click from the outside in, from platform and tab to runtime and record, so the reported
// reason names the first level that failed. All of these checks pass before anything is changed.
ToolbarActionSettlement run_extension_popup_task(ExtensionPopupContext& context, const ExtensionPopupRequest& request) {
  const ExtensionPopupBinding& binding = request.binding;
  if (request.unsupported_platform) return popup_failed(request, Failure::UnsupportedPlatform);
  if (!context.native.tab_listed(binding.profile, request.owner_generation, binding.tab))
    return popup_failed(request, Failure::TabUnavailable);
  ExtensionRuntime* runtime = find_extension_runtime(context.extensions, binding.profile, binding.extension);
  if (runtime == nullptr) return popup_failed(request, Failure::RuntimeUnavailable);
  // The lookup uses the profile and extension without the generation. A click bound to generation
  // 4 while the table holds 5 is thus reported as superseded, not as a missing runtime.
  if (runtime->key != ExtensionRuntimeKey{binding.profile, binding.extension, binding.generation})
    return popup_failed(request, Failure::RuntimeSuperseded);
  const ExtensionHostState& record = runtime->host;
  // run_action_refresh_task writes these fields, so a click from another tab or window than the
  // one last bound fails here.
  if (record.window_id != binding.window || !record.enabled || record.bound_tab != binding.tab)
    return popup_failed(request, Failure::ActionUnavailable);
  if (record.ready_state != kActionRecordReady) return popup_failed(request, Failure::ActionDisabled);
  // The action's tab number is part of the action: without it there is nothing to hand to the extension.
  if (!record.action || !record.tab_id) return popup_failed(request, Failure::TabUnavailable);
  if (!record.popup_url) return forward_action_click(context, *runtime, request);
  return open_action_popup(context, *runtime, request);
}

// Translates the list builder's error into an action failure: too many states becomes
// ActionUnavailable, and every other error becomes ActionDisabled.
std::expected<core::extensions::ExtensionActionList, ExtensionActionFailure> check_action_refresh_batch(
    const core::extensions::ActionOwnerKey& owner, const core::extensions::ActionListWords& list,
    std::vector<core::extensions::ExtensionActionState> states) {
  auto built = core::extensions::build_extension_action_list(owner, list, std::move(states));
  if (built) return std::move(*built);
  return std::unexpected(built.error() == core::extensions::ExtensionActionListError::TooManyStates
                             ? Failure::ActionUnavailable
                             : Failure::ActionDisabled);
}

// Returns the states the records hold at this moment and asks the bridge pages to refresh. What
// the pages find out later is not part of this result.
ToolbarActionsRefresh run_action_refresh_task(ExtensionHostTables& extensions, ActionRefreshNative& native,
                                              const ActionRefreshRequest& request) {
  ToolbarActionsRefresh refresh{request.owner_generation, request.profile, request.host_view, request.extension,
                                Outcome::Done, {}};
  // Moves refresh out of the function, so it may be called once and its result must be returned
  // directly.
  auto fail = [&](Failure reason) {
    refresh.outcome = Outcome::Failed;
    refresh.batch = std::unexpected(reason);
    return std::move(refresh);
  };
  if (!native.host_view_registered(request.profile, request.owner_generation, request.host_view))
    return fail(Failure::TabUnavailable);
  if (!native.view_exists(request.host_view)) return fail(Failure::TabDiscarded);
  const auto window = native.window_of_view(request.host_view);
  if (!window) return fail(Failure::NativeAdmissionFailed);

  std::vector<core::extensions::ExtensionActionState> states;
  core::extensions::ActionOwnerKey owner{};
  // Generations are not compared, so every runtime of this extension in the profile is rebound.
  // The owner key is taken from the last match.
  for (auto& [index, runtime] : extensions.runtimes) {
    if (runtime.key.profile != request.profile || runtime.key.extension != request.extension) continue;
    std::copy_n(runtime.identity.begin(), owner.size(), owner.begin());
    ExtensionHostState& record = runtime.host;
    // Action state belongs to one view and window. If the record was bound to window 3 and the
    // view is now in 5, the old action and popup URL are dropped, so they are neither listed below
    // nor usable by a click until the record is filled again. A repeated refresh with the same
    // binding keeps them.
    if (record.bound_view != request.host_view || record.window_id != *window) {
      record.action.reset();
      record.popup_url.reset();
      record.ready_state = 0;
      record.bound_view = request.host_view;
      record.window_id = *window;
    }
    // The record now serves the tab the refresh was asked for, under the surface generation the shell shows its
    // actions with; a click shown under another one is superseded.
    record.bound_tab = request.host_view;
    record.enabled = true;
    record.refreshed_generation = request.owner_generation;
    if (record.action) states.push_back(*record.action);
    // A missing web view counts as a refusal too. Refusals are logged and do not fail the refresh,
    // which still delivers the states already collected.
    const bool refused =
        !runtime.view.web_view ||
        runtime.view.web_view->ExecuteScript(action_refresh_script(*window), [](wv::Hr, std::string) {}).failed();
    if (refused) base::write_log_line("extensions: the action bridge page refused a refresh");
  }
  auto batch = check_action_refresh_batch(owner, {request.profile.high, request.profile.low}, std::move(states));
  if (!batch) return fail(batch.error());
  refresh.batch = std::move(batch);
  return refresh;
}

namespace {

ProfileReport action_report(const ViewKey& profile) {
  ProfileReport report;
  report.profile = core::ids::ProfileId(core::Ulid{profile.high, profile.low});
  return report;
}

}  // namespace

// The click is carried out even without a sink; only the report is dropped.
void settle_extension_popup_task(ExtensionPopupContext& context, const ExtensionPopupRequest& request,
                                 const EngineEventSink& sink) {
  ToolbarActionSettlement settled = run_extension_popup_task(context, request);
  if (!sink) return;
  ProfileReport report = action_report(request.binding.profile);
  report.record = EngineRecord::of(settled);
  sink(EngineEvent::of<EngineEventKind::ToolbarActionSettled>(std::move(report)), std::nullopt);
}

void settle_action_refresh_task(ExtensionHostTables& extensions, ActionRefreshNative& native,
                                const ActionRefreshRequest& request, const EngineEventSink& sink) {
  ToolbarActionsRefresh refresh = run_action_refresh_task(extensions, native, request);
  if (!sink) return;
  ProfileReport report = action_report(request.profile);
  // The serial carries the generation the refresh was asked under, so the receiver can tell which
  // surface the result belongs to.
  report.serial = request.owner_generation;
  report.record = EngineRecord::of(std::move(refresh));
  sink(EngineEvent::of<EngineEventKind::ToolbarActionsRefreshed>(std::move(report)), std::nullopt);
}

// ---- Popup page scripts ------------------------------------------------------------------------------------------

const std::string_view kPopupTabBindingScript = R"JS((() => {
  const binding = __NOMVEL_BINDING__;
  if (location.protocol !== 'chrome-extension:' || location.host !== binding.extensionId ||
      !Number.isInteger(binding.tabId) || !Number.isInteger(binding.windowId)) {
    return;
  }
  const tabs = globalThis.chrome && globalThis.chrome.tabs;
  if (!tabs || typeof tabs.query !== 'function') return;
  const saved = tabs.query;
  tabs.query = function (query, ...rest) {
    if (query && typeof query === 'object' && query.active === true && query.windowId === undefined) {
      const bound = Object.assign({}, query, {windowId: binding.windowId});
      delete bound.currentWindow;
      delete bound.lastFocusedWindow;
      return saved.apply(this, [bound, ...rest]);
    }
    return saved.apply(this, [query, ...rest]);
  };
})();
)JS";

// Measures the body with its margins, which the scroll size and rectangle leave out, and posts the
// size the popup should have. Sizes are rounded up and kept within 25 to 800 wide and 25 to 600
// high: a body 300.4 wide with margins of 8 and 8 gives 316.4, posted as 317. Observer callbacks
// are merged into one measurement per animation frame. An unchanged size is not posted again,
// which ends the loop when resizing the popup triggers the observer.
const std::string_view kPopupPresentationScript =
    R"JS(// Presentation only, in this owned popup's main frame. Never alters extension APIs.
(() => {
  if (window.top !== window) return;
  let last = null;
  let framePending = false;
  let observer = null;
  const margins = (style, a, b) => (parseFloat(style[a]) || 0) + (parseFloat(style[b]) || 0);
  const clamp = (value, low, high) => Math.ceil(Math.min(high, Math.max(low, value)));
  const measure = () => {
    const body = document.body;
    if (!body) return;
    const root = document.documentElement;
    const rect = body.getBoundingClientRect();
    const style = getComputedStyle(body);
    let width = Math.max(body.scrollWidth, rect.width) + margins(style, 'marginLeft', 'marginRight');
    let height = Math.max(body.scrollHeight, rect.height) + margins(style, 'marginTop', 'marginBottom');
    if (root.scrollWidth > root.clientWidth) width = Math.max(width, root.scrollWidth);
    if (root.scrollHeight > root.clientHeight) height = Math.max(height, root.scrollHeight);
    width = clamp(width, 25, 800);
    height = clamp(height, 25, 600);
    if (last && last.width === width && last.height === height) return;
    last = {width, height};
    const webview = globalThis.chrome && globalThis.chrome.webview;
    if (webview) webview.postMessage(JSON.stringify({kind: 'popup-size', width, height}));
  };
  const nextFrame = () => {
    if (framePending) return;
    framePending = true;
    requestAnimationFrame(() => {
      framePending = false;
      measure();
    });
  };
  const start = () => {
    measure();
    if (typeof ResizeObserver === 'function') {
      observer = new ResizeObserver(nextFrame);
      observer.observe(document.documentElement);
      if (document.body) observer.observe(document.body);
    }
    if (document.fonts && document.fonts.ready) document.fonts.ready.then(measure);
  };
  if (document.readyState === 'complete') start();
  else window.addEventListener('load', start, {once: true});
  window.addEventListener('pagehide', () => {
    if (observer) observer.disconnect();
  });
  window.__nomvelPopupShown = () => {
    const root = document.documentElement;
    if (!root || matchMedia('(prefers-reduced-motion: reduce)').matches) return;
    root.animate([{opacity: 0}, {opacity: 1}], {duration: 100, easing: 'ease-out'});
  };
})();
)JS";

}  // namespace nomvel::engine
