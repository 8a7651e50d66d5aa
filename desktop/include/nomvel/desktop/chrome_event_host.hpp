#pragma once
// The shell event sink's host in a program whose browser windows are its windows' chromes: each event's script is
// carried to the main thread and evaluated in the chrome web view of the event's window, in the order the shell
// sent them. The windows' appearance (frame and material) is the window appearance routine's, over the
// appearance given. The other native services the sink reaches (the shared panel, the page assistant, the
// shortcut-policy state, the window requests) are not part of such a program yet: they do nothing, and the sink's
// questions about them answer "none". The AI and Work switches are the Work enablement record's,
// once Work installed it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/desktop/shell_event_forwarding.hpp"
#include "nomvel/desktop/window_chrome_port.hpp"

namespace nomvel::app {
class AppStorePort;
}

namespace nomvel::desktop {

class FullscreenHost;

class WindowAppearanceNative;
class Keymap;
class WindowModeTable;
class WindowSpacesTable;
class WorkEnablementState;
class PageAssistDesktop;

// UI thread: evaluates the script in the web view of that label; false when there is none or it was refused.
using ChromeScriptEvaluator = std::function<bool(std::string_view label, std::string script)>;
// The Work enablement record as it is now: none before Work installed it (or without a lookup).
using WorkEnablementLookup = std::function<std::shared_ptr<WorkEnablementState>()>;
// The windows' native appearance and the application store it reads "appearance" and "ui.material" from (none
// before set-up opened it).
struct ChromeAppearance {
  std::shared_ptr<WindowAppearanceNative> native;
  std::function<std::shared_ptr<app::AppStorePort>()> store;
};

// The host's theme setting for the shell's choice.
platform::host::ThemeSetting host_theme_setting(ThemeChoice theme);

class ChromeEventHost final : public ShellEventHost {
 public:
  // `windows` names each window's chrome and posts to the main thread; `evaluate` runs a script there.
  // Each items projection's spaces go to `spaces` (when given) for the spaces menu.
  ChromeEventHost(std::shared_ptr<ChromeWindowHost> windows, ChromeScriptEvaluator evaluate,
                  WorkEnablementLookup enablement = {}, std::shared_ptr<WindowSpacesTable> spaces = {},
                  ChromeAppearance appearance = {});

  // The menus' state the events keep up to date: each window's mode from its profiles projections, and the
  // keymap state whose feature switches follow the settings (none: the switches reach nothing). Set before the
  // sink is shared.
  void set_menu_state(std::shared_ptr<WindowModeTable> modes, std::function<std::shared_ptr<Keymap>()> keymap);

  // The table of windows whose full screen follows their page (none: the follow requests are dropped), and the
  // windows' full screen that follows it (none: only the table follows). Set before the sink is shared.
  void set_page_fullscreen_table(std::shared_ptr<PageFullscreenTable> table,
                                 std::shared_ptr<FullscreenHost> fullscreen = nullptr) {
    page_fullscreen_ = std::move(table);
    fullscreen_ = std::move(fullscreen);
  }

  std::optional<std::string> webview_label_for_window(std::uint64_t window) override;
  std::optional<std::uint64_t> browser_window_for_label(std::string_view label) override;
  std::vector<std::string> webview_labels() override;
  // Posted; a script whose post is refused is dropped.
  void evaluate_script(std::string_view label, std::string script) override;
  // A window's chrome while its window names it; the panel always, as this host cannot see it (its evaluation drops
  // a script the panel is not there for).
  bool has_privileged_webview(std::string_view label) override;
  // Posted as `evaluate_script` does; a refused post answers why.
  std::optional<std::string> accept_script(std::string_view label, std::string script) override;
  bool post_to_main_thread(std::function<void()> task) override;
  // Posted ahead of the script that follows, to the window host.
  void give_keyboard_to(std::string_view label) override;
  // Posted to the window host, as the keyboard is.
  void set_application_theme(ThemeChoice theme) override;
  // UI thread, as the forwarder posts them: the requests go to the window host.
  bool unminimize(std::string_view label) override {
    return windows_->request_window(label, ChromeWindowHost::WindowRequest::Unminimize);
  }
  bool show(std::string_view label) override {
    return windows_->request_window(label, ChromeWindowHost::WindowRequest::Show);
  }
  bool set_focus(std::string_view label) override {
    return windows_->request_window(label, ChromeWindowHost::WindowRequest::Focus);
  }
  void log_line(std::string_view line) override;

  std::optional<std::uint64_t> panel_host_window_id() override { return std::nullopt; }
  void update_panel_search_context(const ipc::SearchContext*) override {}
  // The tab switcher's reports go to the panel's switcher (none: they are dropped). Set before the sink is shared.
  void set_tab_switcher_follower(
      std::function<void(std::uint64_t window, std::uint64_t session, const ipc::TabSwitcherState* state)> follower) {
    tab_switcher_follower_ = std::move(follower);
  }
  void update_tab_switcher(std::uint64_t window, std::uint64_t session, const ipc::TabSwitcherState* state) override {
    if (tab_switcher_follower_) tab_switcher_follower_(window, session, state);
  }
  bool update_spaces_menu_state(std::uint64_t window, const ipc::ItemsState& items) override;
  void record_window_mode(std::uint64_t window, const ipc::ProfilesView& view) override;
  // The panel owner hears each processed operation (none: there is no panel owner). Set before the sink is shared.
  using PanelOutcomeOwner = std::function<bool(std::string_view operation_id, ipc::OperationOutcome outcome)>;
  void set_panel_owner(PanelOutcomeOwner owner) { panel_owner_ = std::move(owner); }
  bool hand_outcome_to_panel(const ipc::OperationDisposition& outcome) override {
    return panel_owner_ && panel_owner_(outcome.operation_id, outcome.outcome);
  }
  bool has_browser_webview(std::uint64_t window) override { return webview_label_for_window(window).has_value(); }
  // The window joins or leaves the table; its own full-screen state is not changed (the host has none yet).
  void apply_page_fullscreen_follow(std::uint64_t window, bool enter) override;
  // What carries out a window's command (none: such commands are dropped). Set before the sink is shared.
  void set_window_command_runner(std::function<void(std::uint64_t window, std::string_view id)> runner) {
    window_command_runner_ = std::move(runner);
  }
  void run_window_command(std::uint64_t window, std::string_view id) override {
    if (window_command_runner_) window_command_runner_(window, id);
  }
  // What stops every running search's providers when a search setting changes (none: nothing runs). Set before
  // the sink is shared.
  void set_search_provider_cancel(std::function<void()> cancel) { search_provider_cancel_ = std::move(cancel); }
  void cancel_search_provider_requests() override {
    if (search_provider_cancel_) search_provider_cancel_();
  }
  // Whether "main" or "panel" holds the input focus, asked on the main thread (none: never focused). Set before the
  // sink is shared.
  void set_app_focus(std::function<bool()> focused) { app_focused_ = std::move(focused); }
  // On the main thread: a notification of the round's change unless the program has the focus.
  void show_focus_round_notification(std::string_view alert) override;
  // Into the process's cache that the application menu's Recently Closed submenu reads.
  void store_recently_closed(std::uint64_t window, const std::vector<core::BoundedClosedTab>& tabs) override;
  void start_extension_surface_task(std::uint64_t, const core::extensions::LogicalExtensionSurface&) override {}
  // Where reported access requests are kept for their answers (none: they are not kept, so none can be granted).
  // Set before the sink is shared.
  void set_access_request_keeper(std::function<void(const ipc::WebExtensionAccessRequestView&)> keeper) {
    access_request_keeper_ = std::move(keeper);
  }
  void keep_web_extension_access_request(const ipc::WebExtensionAccessRequestView& request) override {
    if (access_request_keeper_) access_request_keeper_(request);
  }

  // The keymap state stands for it: its feature switches decide which entries the menus show, and the Work pane's
  // presence whether its commands hold their keys.
  bool has_shortcut_policy_state() override;
  void set_work_pane_shown(bool shown) override;
  void set_feature_switch(std::string_view key, std::string_view value) override;
  // The native menus and dialogs follow the setting from their next text on.
  void set_ui_language(std::string_view language) override;

  // The page assistant's mirror and AI switch follow the projections and preference changes, once it is set up.
  void set_page_assist(std::function<std::shared_ptr<PageAssistDesktop>()> page_assist) {
    page_assist_ = std::move(page_assist);
  }
  void track_items(std::uint64_t, const ipc::ItemsState& items) override;
  void track_tab(std::uint64_t, const ipc::TabView& tab) override;
  void page_assist_setting_changed(std::string_view key, std::string_view value) override;

  // A change of a setting behind the network consent reaches the program's consent gate.
  void network_consent_setting_changed(std::string_view key) override;
  // The theme keys reach the process's appearance preferences; true for those, whose change the windows show.
  bool appearance_setting_changed(std::string_view key, std::string_view value) override;
  // The material preference the front-end was told, kept for the next appearance.
  void store_window_material(std::string_view material) override;
  // Each open window's caption bar follows the preference (none: it is dropped). Set before the sink is shared.
  void set_window_controls_pinner(std::function<void(bool pinned)> pinner) { pinner_ = std::move(pinner); }
  void set_window_controls_pinned(bool pinned) override {
    if (pinner_) pinner_(pinned);
  }
  std::optional<std::string> saved_appearance() override;
  // "light" and "dark" decide; any other text follows the desktop's theme as the host reads it now.
  bool appearance_is_dark(std::optional<std::uint64_t> window, std::string_view appearance) override;
  void apply_window_appearance(std::string_view label, bool dark) override;

  // The outcome of a pending "ai.enabled" or "work.enabled" change settles it in the record.
  bool has_switch_state() override;
  std::optional<PendingSwitchChange> take_pending_switch_change(std::string_view token) override;
  void set_switch_value(std::string_view key, bool value) override;
  // The record keeps no Work tasks of its own: there is nothing to abort.
  void abort_switch_tasks() override {}

 private:
  std::shared_ptr<ChromeWindowHost> windows_;
  ChromeScriptEvaluator evaluate_;
  WorkEnablementLookup enablement_;
  std::function<std::shared_ptr<PageAssistDesktop>()> page_assist_;
  std::shared_ptr<WindowSpacesTable> spaces_;
  ChromeAppearance appearance_;
  std::shared_ptr<WindowModeTable> modes_;
  std::shared_ptr<PageFullscreenTable> page_fullscreen_;
  std::shared_ptr<FullscreenHost> fullscreen_;
  std::function<std::shared_ptr<Keymap>()> keymap_;
  PanelOutcomeOwner panel_owner_;
  std::function<void(std::uint64_t, std::uint64_t, const ipc::TabSwitcherState*)> tab_switcher_follower_;
  std::function<void(std::uint64_t window, std::string_view id)> window_command_runner_;
  std::function<void(bool)> pinner_;
  std::function<void(const ipc::WebExtensionAccessRequestView&)> access_request_keeper_;
  std::function<bool()> app_focused_;
  std::function<void()> search_provider_cancel_;
};

}  // namespace nomvel::desktop
