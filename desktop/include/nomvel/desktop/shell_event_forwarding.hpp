#pragma once
// The desktop's shell event sink: each event the shell reports for a window becomes native work (theme, material,
// fullscreen, focus, menus, the pending-operation ledger) and a DOM custom event, named "nomvel:…", in the web view
// of that window's chrome. The shell calls the sink on its own thread, one event at a time; everything that touches
// windows natively is posted to the main thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/desktop/event_projection.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/ipc/lib.hpp"

namespace nomvel::desktop {

inline constexpr std::string_view kPanelLabel = "panel";
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kSerializeFailedLine = kProjectionSerializeFailedLine;

// The script that dispatches the DOM custom event `name` with the JSON `detail` in a web view: the projection's own
// script, for the desktop's callers that evaluate it themselves.
std::string dispatch_event_script(std::string_view name, std::string_view detail_json);

// Per window: 0 when the window shows no regular/private switch, else the switch value of its last profiles event
// plus one. The window menu reads it; the window chrome forgets a retired window.
class PrivateModeTable {
 public:
  void store(std::uint64_t window, std::uint8_t value);
  std::optional<std::uint8_t> find(std::uint64_t window) const;
  void forget(std::uint64_t window);

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::uint8_t> table_;
};

// The windows whose full screen follows their page (one per process): a window joins when its page asks for full
// screen and leaves when the page gives it up, with whether it was in full screen before it followed. While a
// window is in it, the window's own full-screen toggle is refused.
class PageFullscreenTable {
 public:
  // False when the window follows its page already (what it was before stays).
  bool enter(std::uint64_t window, bool was_fullscreen = false);
  // Whether the window was in full screen before it followed; none when it followed no page.
  std::optional<bool> leave(std::uint64_t window);
  bool follows_page(std::uint64_t window) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, bool> windows_;
};

// The last theme applied through a "theme." command: 2 dark, 1 light, 0 system.
enum class ThemeChoice : std::uint8_t { System = 0, Light = 1, Dark = 2 };
ThemeChoice theme_choice_of(std::string_view text);

// A pending change of the AI or Work switch, held until the shell reports the operation that carries it.
struct PendingSwitchChange {
  std::string token;
  std::string key;  // "ai.enabled" or "work.enabled"
  bool value = false;
};

// Split at the first "=": the key before it, the value after it (either may be empty); none without "=".
std::optional<std::pair<std::string_view, std::string_view>> split_preference_assignment(
    std::optional<std::string_view> text);

// What the sink reaches of the web-view host, the window chrome and the other native services. Each operation is
// one call of the service it names; the host carries script evaluation and window requests to the main thread.
class ShellEventHost : public ProjectionHost {
 public:

  // ---- Web views and windows
  // The label of the window's chrome: "main" for window 1 while the main window is not closing, "browser-<n>" while
  // the registry holds window n and it is not closing; none otherwise.
  virtual std::optional<std::string> webview_label_for_window(std::uint64_t window) = 0;
  // The window that a browser window's label names ("main", "browser-<n>"); none for any other label.
  virtual std::optional<std::uint64_t> browser_window_for_label(std::string_view label) = 0;
  virtual std::vector<std::string> webview_labels() = 0;
  // Evaluates the script in the web view of that label; nothing when there is none.
  virtual void evaluate_script(std::string_view label, std::string script) = 0;
  // The projections' road. A host that cannot tell which web views exist, or whether its post was taken, counts
  // every label as present and every script as taken; evaluation then drops what has no web view.
  bool has_privileged_webview(std::string_view label) override {
    static_cast<void>(label);
    return true;
  }
  std::optional<std::string> accept_script(std::string_view label, std::string script) override {
    evaluate_script(label, std::move(script));
    return std::nullopt;
  }
  // False when the task could not be posted (it is then dropped).
  virtual bool post_to_main_thread(std::function<void()> task) = 0;
  virtual void set_application_theme(ThemeChoice theme) = 0;
  // Window requests on the main thread; false on failure.
  virtual bool unminimize(std::string_view label) = 0;
  virtual bool show(std::string_view label) = 0;
  virtual bool set_focus(std::string_view label) = 0;
  void log_line(std::string_view line) override = 0;

  // ---- Window chrome
  virtual std::optional<std::uint64_t> panel_host_window_id() = 0;
  virtual void update_panel_search_context(const ipc::SearchContext* context) = 0;
  virtual void update_tab_switcher(std::uint64_t window, std::uint64_t session, const ipc::TabSwitcherState* state) = 0;
  // Whether the theme of the window's active space changed with the projection.
  virtual bool update_spaces_menu_state(std::uint64_t window, const ipc::ItemsState& items) = 0;
  // The window's mode (no private counterpart, its regular tabs or its private scope shown) as its profiles
  // projection tells it, for the window check items of the menus; nothing where no menu reads it.
  virtual void record_window_mode(std::uint64_t window, const ipc::ProfilesView& view) {
    static_cast<void>(window), static_cast<void>(view);
  }
  // The panel owner's reaction to a processed operation; false when there is no panel owner.
  virtual bool hand_outcome_to_panel(const ipc::OperationDisposition& outcome) = 0;
  // Whether the chrome web view of a browser window exists (and the window is not closing).
  virtual bool has_browser_webview(std::uint64_t window) = 0;
  // The fullscreen follow of the window chrome, on the main thread.
  virtual void apply_page_fullscreen_follow(std::uint64_t window, bool enter) = 0;
  // On the main thread: a command id typed into a page of the window, carried out as a menu's command is.
  virtual void run_window_command(std::uint64_t window, std::string_view id) = 0;
  virtual void cancel_search_provider_requests() = 0;
  virtual void show_focus_round_notification(std::string_view alert) = 0;
  virtual void store_recently_closed(std::uint64_t window, const std::vector<core::BoundedClosedTab>& tabs) = 0;
  virtual void start_extension_surface_task(std::uint64_t window,
                                            const core::extensions::LogicalExtensionSurface& surface) = 0;
  // An extension's run-time access request as the shell reported it, kept native-side so that the front-end's
  // answer can only name it, never widen it.
  virtual void keep_web_extension_access_request(const ipc::WebExtensionAccessRequestView& request) = 0;

  // ---- Shortcut-policy state (absent before start-up made it)
  virtual bool has_shortcut_policy_state() = 0;
  // Swaps the Work-pane flag; the state recomputes and pushes the policy when it changed.
  virtual void set_work_pane_shown(bool shown) = 0;
  virtual void set_feature_switch(std::string_view key, std::string_view value) = 0;
  virtual void set_ui_language(std::string_view language) = 0;

  // ---- Page assistant
  virtual void track_items(std::uint64_t window, const ipc::ItemsState& items) = 0;
  virtual void track_tab(std::uint64_t window, const ipc::TabView& tab) = 0;
  virtual void page_assist_setting_changed(std::string_view key, std::string_view value) = 0;

  // ---- Appearance and settings
  virtual void network_consent_setting_changed(std::string_view key) = 0;
  // True for the window appearance settings' own keys.
  virtual bool appearance_setting_changed(std::string_view key, std::string_view value) = 0;
  virtual void store_window_material(std::string_view material) = 0;
  virtual void set_window_controls_pinned(bool pinned) = 0;
  // The stored setting "appearance", when the settings store is installed and holds it.
  virtual std::optional<std::string> saved_appearance() = 0;
  virtual bool appearance_is_dark(std::optional<std::uint64_t> window, std::string_view appearance) = 0;
  virtual void apply_window_appearance(std::string_view label, bool dark) = 0;

  // ---- AI and Work switch state (absent while not in managed state)
  virtual bool has_switch_state() = 0;
  virtual std::optional<PendingSwitchChange> take_pending_switch_change(std::string_view token) = 0;
  virtual void set_switch_value(std::string_view key, bool value) = 0;
  virtual void abort_switch_tasks() = 0;
};

// The routines of the sink, each usable on its own.
bool project_operation_outcome(ShellEventHost& host, PendingOperationLedger& ledger,
                               const ipc::OperationDisposition& outcome, const std::optional<std::string>& label);
void handle_ui_command_event(const std::shared_ptr<ShellEventHost>& host, std::string_view label,
                             std::string_view command);
void forward_ui_command_to_panel(ShellEventHost& host, std::string_view label, std::string_view command);
void apply_theme_command(ShellEventHost& host, std::string_view theme);
void apply_window_material_command(const std::shared_ptr<ShellEventHost>& host, std::string_view material);
void apply_appearance_to_windows(ShellEventHost& host, std::string_view appearance);
void reapply_saved_appearance(const std::shared_ptr<ShellEventHost>& host);
// The same for one window, when it still has its browser web view: after its active space's theme changed.
void reapply_window_appearance(const std::shared_ptr<ShellEventHost>& host, std::uint64_t window);
void follow_page_fullscreen_request(const std::shared_ptr<ShellEventHost>& host, std::uint64_t window, bool enter);

// The theme byte that the caption bar reads when it paints.
ThemeChoice current_theme_choice();

// The sink itself: holds the host and the process's ledger, and the table of private-mode switches.
class NewTabSearchState;

class ShellEventForwarder final : public app::ShellEventSink {
 public:
  ShellEventForwarder(std::shared_ptr<ShellEventHost> host, std::shared_ptr<PendingOperationLedger> ledger,
                      std::shared_ptr<PrivateModeTable> private_modes);

  void work_environment_changed(Window window, const ipc::work::WorkEnvironmentChangedV1& change) override;
  void work_changed(Window window, const ipc::work::WorkChangedV1& change) override;
  void new_tab_search_context(Window window, const ipc::SearchContext* context) override;
  void tab_switcher(Window window, std::uint64_t session_id, const ipc::TabSwitcherState* state) override;
  void items_state(Window window, const ipc::ItemsState& items) override;
  void tab_view(Window window, const ipc::TabView& view) override;
  void favicons(Window window, const ipc::FaviconsView& view, bool for_panel) override;
  void extension_actions(Window window, const ipc::ExtensionActionsView& view) override;
  void extension_action_failed(Window window, const ipc::ExtensionActionFailedView& view) override;
  void extension_action_shortcut(Window window, const ipc::ExtensionActionShortcutView& view) override;
  void page_permission_prompt(Window window, const ipc::PagePermissionPromptView& view) override;
  void web_extension_access(Window window, const ipc::WebExtensionAccessRequestView& view) override;
  void extension_surface(Window window, const core::extensions::LogicalExtensionSurface& surface) override;
  void web_extension_store_click(Window window, const ipc::WebExtensionStoreClickView& view) override;
  void ui_command(Window window, std::string command) override;
  void preference(Window window, std::string_view text) override;
  void find_result(Window window, const ipc::FindResultView& result) override;
  void search_results(Window window, const ipc::SearchResults& results) override;
  void note_open_requested(Window window, std::string profile, std::string note) override;
  void layout(Window window, const ipc::LayoutState& layout) override;
  void page_fullscreen(Window window, bool enter) override;
  void window_command(Window window, std::string_view command) override;
  void bring_forward(Window window) override;
  void runtime_status(Window window, const ipc::RuntimeStatus& status) override;
  void blocker_status(Window window, const ipc::BlockerStatusView& status) override;
  void focus_status(Window window, const ipc::time::FocusStatus& status) override;
  void operation_processed(Window window, const ipc::OperationDisposition& disposition) override;
  void profiles(Window window, const ipc::ProfilesView& view, std::optional<std::uint8_t> private_switch) override;
  void recently_closed(Window window, const std::vector<core::BoundedClosedTab>& tabs) override;
  void media_player(Window window, const ipc::MediaPlayerView* player) override;
  void video_window_player(Window window, const ipc::MediaPlayerView* player) override;
  void video_window(Window window, const app::VideoWindowProjection& projection) override;
  void window_scope(Window window, const app::WindowScopeView& scope) override;
  void work_presentation(Window window, bool shown) override;
  void permission_prompt_placed(Window window, bool in_sidebar) override;

  // The new-tab page's searches run in the scope the shell last reported for a browser window.
  void follow_new_tab_scope(std::shared_ptr<NewTabSearchState> state) { new_tab_scope_ = std::move(state); }

 private:
  std::shared_ptr<ShellEventHost> host_;
  std::shared_ptr<PendingOperationLedger> ledger_;
  std::shared_ptr<PrivateModeTable> private_modes_;
  std::shared_ptr<NewTabSearchState> new_tab_scope_;
};

}  // namespace nomvel::desktop
