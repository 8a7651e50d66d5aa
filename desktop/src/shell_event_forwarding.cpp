/*
 * Turns shell events into calls on the host and named events in a window's webview. The
 * forwarder's methods look up the webview of the window first and drop the event when there is
 * none, though operation_processed still records its outcome in the ledger. Where the host keeps
 * state of its own, that state is updated before the webview hears of the event. UI commands take
 * a longer path: handle_ui_command_event matches their prefixes, changes settings or appearance,
 * then forwards the text to the window and, for some commands, to the shared panel. Window work is
 * posted to the main thread, apart from theme commands, which reach the host directly.
 */
#include "nomvel/desktop/shell_event_forwarding.hpp"

#include <array>
#include <atomic>

#include "nomvel/app/shell/projections.hpp"
#include "nomvel/app/shell/video_windows.hpp"
#include "nomvel/core/extensions/surfaces.hpp"
#include "nomvel/core/session_records.hpp"
#include "nomvel/desktop/event_projection.hpp"
#include "nomvel/desktop/launcher_commands.hpp"
#include "nomvel/ipc/event_records.hpp"
#include "nomvel/ipc/launcher.hpp"
#include "nomvel/ipc/profiles.hpp"
#include "nomvel/json/writer.hpp"

namespace nomvel::desktop {

namespace {

namespace rec = ipc::desktop;

constexpr std::string_view kPreferencePrefix = "preference.";
constexpr std::string_view kMaterialPrefix = "preference.ui.material=";
constexpr std::string_view kPinnedPrefix = "preference.ui.window-controls-pinned=";
// The pinned state compares the whole command with this text, so "=true" pins and whatever else
// follows the prefix, an empty value included, unpins.
constexpr std::string_view kPinnedOn = "preference.ui.window-controls-pinned=true";
constexpr std::string_view kSearchPreferencePrefix = "preference.search.";
constexpr std::string_view kFocusAlertPrefix = "focus.alert=";
constexpr std::string_view kThemePrefix = "theme.";
// UI commands the shared panel follows as well as the window's chrome.
constexpr std::array<std::string_view, 3> kPanelCommandPrefixes = {
    "preference.search.shortcuts=", "preference.ui.reduce-motion=", "preference.ui.language="};
// These are tested after "preference." has been cut off. The closing "=" keeps one key from
// matching a longer one: "ui.font=" does not match "ui.font-size=14", which needs its own entry.
constexpr std::array<std::string_view, 6> kPanelPreferenceKeys = {
    "ui.theme=", "ui.theme-custom=", "ui.theme-contrast=", "ui.contrast=", "ui.font=", "ui.font-size="};
constexpr std::string_view kLanguageKey = "ui.language";

// One choice for the whole process, written by apply_theme_command and read by
// current_theme_choice. Relaxed order is enough because the byte stands alone: no other data is
// published through it.
std::atomic<std::uint8_t> process_theme_byte{0};

// A detail that is formed JSON already: events of the window chrome alone, with no named form of their own.
void emit_json(ShellEventHost& host, std::string_view label, std::string_view name, std::string detail) {
  static_cast<void>(project_privileged_event(host, label, name, ProjectionJson{std::move(detail)}));
}

}  // namespace

std::string dispatch_event_script(std::string_view name, std::string_view detail_json) {
  return privileged_event_script(name, detail_json);
}

// Remembers whether the window was fullscreen before the page asked for it. emplace leaves an
// existing entry alone, so a repeated enter cannot overwrite the first answer: enter(7, true)
// returns true, a following enter(7, false) returns false and the stored value stays true.
bool PageFullscreenTable::enter(std::uint64_t window, bool was_fullscreen) {
  const std::lock_guard lock(mutex_);
  return windows_.emplace(window, was_fullscreen).second;
}

// Hands back the remembered state and removes it under the same lock, so of two callers just one
// gets it. A second leave, or one with no enter before it, returns an empty optional, which is not
// the same as false.
std::optional<bool> PageFullscreenTable::leave(std::uint64_t window) {
  const std::lock_guard lock(mutex_);
  const auto found = windows_.find(window);
  if (found == windows_.end()) return std::nullopt;
  const bool was_fullscreen = found->second;
  windows_.erase(found);
  return was_fullscreen;
}

bool PageFullscreenTable::follows_page(std::uint64_t window) const {
  const std::lock_guard lock(mutex_);
  return windows_.contains(window);
}

// Overwrites the earlier value, unlike PageFullscreenTable::enter, since the latest profiles event
// is the one that counts.
void PrivateModeTable::store(std::uint64_t window, std::uint8_t value) {
  const std::lock_guard lock(mutex_);
  table_[window] = value;
}

// An empty result means nothing is stored for the window, while a stored 0 means that its last
// profiles event carried no switch. Callers have to keep the two apart.
std::optional<std::uint8_t> PrivateModeTable::find(std::uint64_t window) const {
  const std::lock_guard lock(mutex_);
  const auto found = table_.find(window);
  if (found == table_.end()) return std::nullopt;
  return found->second;
}

void PrivateModeTable::forget(std::uint64_t window) {
  const std::lock_guard lock(mutex_);
  table_.erase(window);
}

// Text other than "dark" and "light" falls back to System, the empty text included. The match is
// exact, so "Dark" gives System too.
ThemeChoice theme_choice_of(std::string_view text) {
  if (text == "dark") return ThemeChoice::Dark;
  if (text == "light") return ThemeChoice::Light;
  return ThemeChoice::System;
}

ThemeChoice current_theme_choice() {
  return static_cast<ThemeChoice>(process_theme_byte.load(std::memory_order_relaxed));
}

// Splits at the first "=", so a value may hold more of them: "a=b=c" gives "a" and "b=c". "k="
// gives an empty value and "=x" an empty key, while text without "=" gives nothing. Both parts are
// views into the caller's text and must not outlive it.
std::optional<std::pair<std::string_view, std::string_view>> split_preference_assignment(
    std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::size_t equals = text->find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return std::pair{text->substr(0, equals), text->substr(equals + 1)};
}

// The return value tells only whether the ledger took the outcome. A missing label or a failed
// projection still returns true.
bool project_operation_outcome(ShellEventHost& host, PendingOperationLedger& ledger,
                               const ipc::OperationDisposition& outcome, const std::optional<std::string>& label) {
  // The ledger comes first: an outcome it refuses must neither touch a switch nor reach a webview.
  if (!record_operation_outcome(ledger, outcome)) return false;
  if (host.has_switch_state()) {
    // The waiting change is taken for whatever outcome was recorded, but its value is set only for
    // a Deferred outcome whose reason is StoreWorkPending. With another outcome the change is
    // dropped here and the switch is left as it was.
    if (auto change = host.take_pending_switch_change(outcome.operation_id)) {
      if (outcome.outcome == ipc::OperationOutcome::Deferred &&
          outcome.reason == ipc::OperationReason::StoreWorkPending) {
        host.set_switch_value(change->key, change->value);
        // The switch value is set before the tasks are aborted, so the host already has the new
        // value when they stop.
        if (!change->value) host.abort_switch_tasks();
      }
    }
  }
  if (label) static_cast<void>(project_operation_processed(host, *label, "nomvel:operation-processed", outcome));
  return true;
}

// The named webview gets each command; the panel gets only those that match a theme, command or
// preference prefix. "preference.ui.font=Serif" is cut to "ui.font=Serif", matches "ui.font=" and
// goes to both, whereas "preference.ui.material=x" matches nothing and stays with the window.
void forward_ui_command_to_panel(ShellEventHost& host, std::string_view label, std::string_view command) {
  static_cast<void>(project_ui_command(host, label, "nomvel:ui-command", command));
  bool panel_follows = command.starts_with(kThemePrefix);
  for (const std::string_view prefix : kPanelCommandPrefixes)
    panel_follows = panel_follows || command.starts_with(prefix);
  if (command.starts_with(kPreferencePrefix)) {
    const std::string_view rest = command.substr(kPreferencePrefix.size());
    for (const std::string_view key : kPanelPreferenceKeys) panel_follows = panel_follows || rest.starts_with(key);
  }
  if (panel_follows) static_cast<void>(project_ui_command(host, kPanelLabel, "nomvel:ui-command", command));
}

// Asks the host for dark or light per label, because the answer depends on the window as well as
// on the appearance text. The panel belongs to no browser window and asks with an empty one.
void apply_appearance_to_windows(ShellEventHost& host, std::string_view appearance) {
  for (const std::string& label : host.webview_labels()) {
    std::optional<std::uint64_t> window;
    if (label != kPanelLabel) {
      window = host.browser_window_for_label(label);
      // A label that is neither the panel nor tied to a browser window is left as it is.
      if (!window) continue;
    }
    host.apply_window_appearance(label, host.appearance_is_dark(window, appearance));
  }
}

// The process-wide choice is stored before the host is called, so code that reads
// current_theme_choice during those calls sees the new theme. The windows get the command's own
// text, not the saved appearance.
void apply_theme_command(ShellEventHost& host, std::string_view theme) {
  const ThemeChoice choice = theme_choice_of(theme);
  process_theme_byte.store(static_cast<std::uint8_t>(choice), std::memory_order_relaxed);
  host.set_application_theme(choice);
  apply_appearance_to_windows(host, theme);
}

// The saved appearance is read inside the task, not when it is posted. After two quick changes
// both tasks therefore paint the newest value, and neither brings an older one back.
void reapply_saved_appearance(const std::shared_ptr<ShellEventHost>& host) {
  static_cast<void>(host->post_to_main_thread([host] {
    const std::optional<std::string> saved = host->saved_appearance();
    // The view points into the local optional, which lives until the call returns. With nothing
    // saved, the windows follow "system".
    apply_appearance_to_windows(*host, saved ? std::string_view(*saved) : std::string_view("system"));
  }));
}

// Does for one window what reapply_saved_appearance does for the whole set. The window may close
// between the check here and the task; the labels are listed again in the task, so it then finds
// no match and does nothing.
void reapply_window_appearance(const std::shared_ptr<ShellEventHost>& host, std::uint64_t window) {
  if (!host->has_browser_webview(window)) return;
  static_cast<void>(host->post_to_main_thread([host, window] {
    const std::optional<std::string> saved = host->saved_appearance();
    const std::string_view appearance = saved ? std::string_view(*saved) : std::string_view("system");
    for (const std::string& label : host->webview_labels()) {
      // A label without a browser window gives an empty optional, which compares unequal to a
      // window number, so such labels are passed over.
      if (host->browser_window_for_label(label) == window) {
        host->apply_window_appearance(label, host->appearance_is_dark(window, appearance));
      }
    }
  }));
}

// The material is stored before the repaint is posted, so the task already runs with the new one.
void apply_window_material_command(const std::shared_ptr<ShellEventHost>& host, std::string_view material) {
  host->store_window_material(material);
  reapply_saved_appearance(host);
}

// The lambda copies the shared pointer, which keeps the host alive until the main thread has run
// the task.
void follow_page_fullscreen_request(const std::shared_ptr<ShellEventHost>& host, std::uint64_t window, bool enter) {
  if (!host->has_browser_webview(window)) return;
  static_cast<void>(
      host->post_to_main_thread([host, window, enter] { host->apply_page_fullscreen_follow(window, enter); }));
}

// The checks run in this order and a text can match several. The prefix tests of the material and of the pinned
// state of the window controls are independent: each command carries one of them.
void handle_ui_command_event(const std::shared_ptr<ShellEventHost>& host, std::string_view label,
                             std::string_view command) {
  // The test covers the whole "preference.search." family, so requests are cancelled on a change
  // to whichever search setting it names.
  if (command.starts_with(kSearchPreferencePrefix)) host->cancel_search_provider_requests();
  if (command.starts_with(kFocusAlertPrefix))
    host->show_focus_round_notification(command.substr(kFocusAlertPrefix.size()));
  if (command.starts_with(kThemePrefix)) {
    const std::string_view theme = command.substr(kThemePrefix.size());
    // Unknown names are ignored here. Without this check theme_choice_of would turn them into
    // System and a mistyped command would change the theme.
    if (theme == "dark" || theme == "light" || theme == "system") apply_theme_command(*host, theme);
  }
  if (command.starts_with(kMaterialPrefix)) {
    apply_window_material_command(host, command.substr(kMaterialPrefix.size()));
  }
  if (command.starts_with(kPinnedPrefix)) host->set_window_controls_pinned(command == kPinnedOn);
  if (command.starts_with(kPreferencePrefix)) {
    // For "preference.ui.theme=dark" the first 11 characters are cut, leaving key "ui.theme" and
    // value "dark". A preference without "=" changes no setting but is still forwarded below.
    if (const auto assignment = split_preference_assignment(command.substr(kPreferencePrefix.size()))) {
      const auto [key, value] = *assignment;
      host->page_assist_setting_changed(key, value);
      host->network_consent_setting_changed(key);
      // The appearance settings answer true for their own keys, whose change the windows then show.
      if (host->appearance_setting_changed(key, value)) reapply_saved_appearance(host);
      // The language and the feature switches are set only while the host has this state; the
      // calls above run without it.
      if (host->has_shortcut_policy_state()) {
        if (key == kLanguageKey) host->set_ui_language(value);
        host->set_feature_switch(key, value);
      }
    }
  }
  // Forwarding comes last, after the direct host calls have returned. Work they posted to the main
  // thread may still be waiting when the webview gets the command.
  forward_ui_command_to_panel(*host, label, command);
}

// ---- The sink --------------------------------------------------------------------------------------------------

ShellEventForwarder::ShellEventForwarder(std::shared_ptr<ShellEventHost> host,
                                         std::shared_ptr<PendingOperationLedger> ledger,
                                         std::shared_ptr<PrivateModeTable> private_modes)
    : host_(std::move(host)), ledger_(std::move(ledger)), private_modes_(std::move(private_modes)) {}

// Sends one event to the window's webview and does nothing when the window has none; the payload
// is not evaluated then. The do/while makes the macro a single statement, so it can stand under an
// if without braces.
#define NOMVEL_TO_CHROME(window, form, name, payload)                   \
  do {                                                                  \
    if (const auto label = host_->webview_label_for_window(window)) {   \
      static_cast<void>(form(*host_, *label, name, payload));           \
    }                                                                   \
  } while (false)

void ShellEventForwarder::work_environment_changed(Window window, const ipc::work::WorkEnvironmentChangedV1& change) {
  NOMVEL_TO_CHROME(window, project_work_environment_changed, "nomvel:work-environment-changed", change);
}

void ShellEventForwarder::work_changed(Window window, const ipc::work::WorkChangedV1& change) {
  NOMVEL_TO_CHROME(window, project_work_changed, "nomvel:work-changed", change);
}

// Only the window that hosts the panel may change the panel's search context. A null context is
// passed on to the host and not dropped.
void ShellEventForwarder::new_tab_search_context(Window window, const ipc::SearchContext* context) {
  if (!host_->webview_label_for_window(window)) return;
  if (host_->panel_host_window_id() == window) host_->update_panel_search_context(context);
}

void ShellEventForwarder::tab_switcher(Window window, std::uint64_t session_id, const ipc::TabSwitcherState* state) {
  if (!host_->webview_label_for_window(window)) return;
  host_->update_tab_switcher(window, session_id, state);
}

void ShellEventForwarder::items_state(Window window, const ipc::ItemsState& items) {
  const auto label = host_->webview_label_for_window(window);
  if (!label) return;
  // The host answers whether the new items call for a repaint, and only this one window is then
  // repainted.
  if (host_->update_spaces_menu_state(window, items)) reapply_window_appearance(host_, window);
  host_->track_items(window, items);
  static_cast<void>(project_items(*host_, *label, "nomvel:items", items));
}

void ShellEventForwarder::tab_view(Window window, const ipc::TabView& view) {
  const auto label = host_->webview_label_for_window(window);
  if (!label) return;
  host_->track_tab(window, view);
  static_cast<void>(project_tab(*host_, *label, "nomvel:tab", view));
}

// Even when the icons go to the panel, the window they come from must still have a webview, or the
// event is dropped.
void ShellEventForwarder::favicons(Window window, const ipc::FaviconsView& view, bool for_panel) {
  const auto label = host_->webview_label_for_window(window);
  if (!label) return;
  static_cast<void>(
      project_favicons(*host_, for_panel ? kPanelLabel : std::string_view(*label), "nomvel:favicons", view));
}

void ShellEventForwarder::extension_actions(Window window, const ipc::ExtensionActionsView& view) {
  NOMVEL_TO_CHROME(window, project_extension_actions, "nomvel:extension-actions", view);
}

void ShellEventForwarder::extension_action_failed(Window window, const ipc::ExtensionActionFailedView& view) {
  NOMVEL_TO_CHROME(window, project_extension_action_failed, "nomvel:extension-action-failed", view);
}

void ShellEventForwarder::extension_action_shortcut(Window window, const ipc::ExtensionActionShortcutView& view) {
  NOMVEL_TO_CHROME(window, project_extension_action_shortcut, "nomvel:extension-action-shortcut", view);
}

void ShellEventForwarder::page_permission_prompt(Window window, const ipc::PagePermissionPromptView& view) {
  NOMVEL_TO_CHROME(window, project_page_permission_prompt, "nomvel:page-permission-prompt", view);
}

void ShellEventForwarder::web_extension_access(Window window, const ipc::WebExtensionAccessRequestView& view) {
  const auto label = host_->webview_label_for_window(window);
  if (!label) return;
  // The host keeps the request before the webview is told, so it is already held when the webview
  // shows it.
  host_->keep_web_extension_access_request(view);
  static_cast<void>(project_web_extension_access(*host_, *label, "nomvel:web-extension-access", view));
}

void ShellEventForwarder::extension_surface(Window window, const core::extensions::LogicalExtensionSurface& surface) {
  if (!host_->webview_label_for_window(window)) return;
  host_->start_extension_surface_task(window, surface);
}

void ShellEventForwarder::web_extension_store_click(Window window, const ipc::WebExtensionStoreClickView& view) {
  NOMVEL_TO_CHROME(window, project_web_extension_store_click, "nomvel:web-extension-store-click", view);
}

// The command is taken by value and stays alive for the whole of the handling, whose steps work on
// views into it.
void ShellEventForwarder::ui_command(Window window, std::string command) {
  if (const auto label = host_->webview_label_for_window(window)) handle_ui_command_event(host_, *label, command);
}

// Adds no prefix: the text must already begin with "preference." for the preference steps to
// apply.
void ShellEventForwarder::preference(Window window, std::string_view text) { ui_command(window, std::string(text)); }

void ShellEventForwarder::find_result(Window window, const ipc::FindResultView& result) {
  NOMVEL_TO_CHROME(window, project_find, "nomvel:find", result);
}

void ShellEventForwarder::search_results(Window window, const ipc::SearchResults& results) {
  const auto label = host_->webview_label_for_window(window);
  if (!label) return;
  // The target is worked out from the context the results carry, not from the window. Results for
  // a new-tab page go to that window's webview, the others to the shared panel.
  const bool page = ipc::search_results_target(results.context) == ipc::SearchResultsTarget::NewTabPage;
  static_cast<void>(project_search(*host_, page ? std::string_view(*label) : kPanelLabel, "nomvel:search", results));
}

void ShellEventForwarder::note_open_requested(Window window, std::string profile, std::string note) {
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma inside them would otherwise split the payload into two macro arguments.
  NOMVEL_TO_CHROME(window, project_note_open_requested, "nomvel:note-open-requested",
                   (rec::NoteOpenRequested{std::move(profile), std::move(note)}));
}

void ShellEventForwarder::layout(Window window, const ipc::LayoutState& layout) {
  const auto label = host_->webview_label_for_window(window);
  if (!label) return;
  // Only the presence of a work pane matters to the host; the details of the layout go to the
  // webview alone.
  if (host_->has_shortcut_policy_state()) host_->set_work_pane_shown(layout.work_pane.has_value());
  static_cast<void>(project_layout(*host_, *label, "nomvel:layout", layout));
}

void ShellEventForwarder::page_fullscreen(Window window, bool enter) {
  if (!host_->webview_label_for_window(window)) return;
  follow_page_fullscreen_request(host_, window, enter);
}

// The command is copied into a string because the task runs after this call may have returned,
// when the caller's view may no longer be valid.
void ShellEventForwarder::window_command(Window window, std::string_view command) {
  if (!host_->has_browser_webview(window)) return;
  static_cast<void>(host_->post_to_main_thread(
      [host = host_, window, id = std::string(command)] { host->run_window_command(window, id); }));
}

void ShellEventForwarder::bring_forward(Window window) {
  auto label = host_->webview_label_for_window(window);
  if (!label) return;
  // Each request goes on after a failure of the one before: a window that cannot be unminimized may still show.
  static_cast<void>(host_->post_to_main_thread([host = host_, label = std::move(*label)] {
    static_cast<void>(host->unminimize(label));
    static_cast<void>(host->show(label));
    static_cast<void>(host->set_focus(label));
  }));
}

void ShellEventForwarder::runtime_status(Window window, const ipc::RuntimeStatus& status) {
  NOMVEL_TO_CHROME(window, project_runtime_status, "nomvel:runtime-status", status);
}

void ShellEventForwarder::blocker_status(Window window, const ipc::BlockerStatusView& status) {
  NOMVEL_TO_CHROME(window, project_blocker_status, "nomvel:blocker-status", status);
}

void ShellEventForwarder::focus_status(Window window, const ipc::time::FocusStatus& status) {
  NOMVEL_TO_CHROME(window, project_focus, "nomvel:focus", status);
}

// The ledger hears every outcome, whether or not the window still has a chrome: an outcome dropped before the ledger
// would leave its token pending for good, holding a room of the ledger and any switch change waiting on it.
void ShellEventForwarder::operation_processed(Window window, const ipc::OperationDisposition& disposition) {
  const auto label = host_->webview_label_for_window(window);
  if (!project_operation_outcome(*host_, *ledger_, disposition, label)) {
    host_->log_line(kRejectedDispositionLine);
    return;
  }
  // The panel gets an outcome only after the ledger has accepted it and only while the window has
  // a webview.
  if (label) static_cast<void>(host_->hand_outcome_to_panel(disposition));
}

// The switch is stored as value plus one, so that 0 can mean none: no switch gives 0, a value of 0
// gives 1, and 1 gives 2. The sum is made as unsigned, so 255 becomes 256 and is cut to 255; in
// one byte it would wrap to 0 and read as no switch.
void ShellEventForwarder::profiles(Window window, const ipc::ProfilesView& view,
                                   std::optional<std::uint8_t> private_switch) {
  const auto label = host_->webview_label_for_window(window);
  if (!label) return;
  // One byte: 0 for no switch, else the value plus one (a value of 255 has no room and reads as the highest).
  const std::uint8_t stored =
      private_switch ? static_cast<std::uint8_t>(std::min<unsigned>(*private_switch + 1U, 255U)) : std::uint8_t{0};
  private_modes_->store(window, stored);
  host_->record_window_mode(window, view);
  static_cast<void>(project_profiles(*host_, *label, "nomvel:profiles", view));
}

void ShellEventForwarder::recently_closed(Window window, const std::vector<core::BoundedClosedTab>& tabs) {
  if (!host_->webview_label_for_window(window)) return;
  host_->store_recently_closed(window, tabs);
}

// A null player is projected like the others, so the webview hears that there is none.
void ShellEventForwarder::media_player(Window window, const ipc::MediaPlayerView* player) {
  NOMVEL_TO_CHROME(window, project_media_player, "nomvel:media-player", player);
}

void ShellEventForwarder::video_window_player(Window window, const ipc::MediaPlayerView* player) {
  NOMVEL_TO_CHROME(window, project_media_player, "nomvel:video-window", player);
}

// The pointer refers into the projection, which has to live only for this call; a projection
// without a player becomes null.
void ShellEventForwarder::video_window(Window window, const app::VideoWindowProjection& projection) {
  video_window_player(window, projection.player ? &*projection.player : nullptr);
}

void ShellEventForwarder::window_scope(Window window, const app::WindowScopeView& scope) {
  const auto label = host_->webview_label_for_window(window);
  if (!label) return;
  // The search state gets the new scope before the webview does, so a search the webview starts on
  // hearing the event finds the scope in place.
  if (new_tab_scope_) {
    new_tab_scope_->set(NewTabSearchState::Scope{scope.window, scope.profile, scope.space, scope.is_private});
  }
  std::string detail;
  json::Writer writer(detail);
  writer.begin_object();
  writer.key("window");
  writer.string(scope.window);
  writer.key("profile");
  writer.string(scope.profile);
  writer.key("space");
  writer.string(scope.space);
  writer.key("is_private");
  writer.boolean(scope.is_private);
  writer.end_object();
  emit_json(*host_, *label, "nomvel:window-scope", std::move(detail));
}

void ShellEventForwarder::work_presentation(Window window, bool shown) {
  if (const auto label = host_->webview_label_for_window(window)) {
    // The detail of this event is the bare boolean, with no object around it.
    static_cast<void>(project_privileged_event(*host_, *label, "nomvel:work-presentation", shown));
  }
}

void ShellEventForwarder::permission_prompt_placed(Window window, bool in_sidebar) {
  if (const auto label = host_->webview_label_for_window(window)) {
    static_cast<void>(project_privileged_event(*host_, *label, "nomvel:permission-prompt-placed", in_sidebar));
  }
}

#undef NOMVEL_TO_CHROME

}  // namespace nomvel::desktop
