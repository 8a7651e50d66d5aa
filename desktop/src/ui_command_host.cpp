/*
 * Carries out the dispatcher's host calls against the running program, looking up each service in
 * the application's state at the time of the call. A service that is absent gives a fallback
 * answer instead of an error. Work that belongs to the UI thread is posted there, and the answer
 * then tells about the posting or the request, not about the finished work.
 * program_ui_command_dispatch builds one host for each command, so posted tasks capture the
 * application and their own values, never the host itself.
 */
#include "nomvel/desktop/ui_command_host.hpp"

#include <utility>

#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/desktop/native_text.hpp"
#include "nomvel/desktop/chrome_event_host.hpp"
#include "nomvel/desktop/history_menu.hpp"
#include "nomvel/desktop/launcher_window.hpp"
#include "nomvel/desktop/menu_commands.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/set_up.hpp"
#include "nomvel/desktop/shell_event_forwarding.hpp"
#include "nomvel/desktop/window_chrome_port.hpp"
#include "nomvel/desktop/window_fullscreen.hpp"

namespace nomvel::desktop {

// Keeps a reference to the application, which must outlive the host; the window host and script
// runner are held by value.
ProgramUiCommandHost::ProgramUiCommandHost(host::Application& app, std::shared_ptr<ChromeWindowHost> windows,
                                           ChromeScriptRunner run_script)
    : app_(app), windows_(std::move(windows)), run_script_(std::move(run_script)) {}

std::string ProgramUiCommandHost::localize_native_text(std::string_view text) {
  return desktop::localize_native_text(text);
}
std::expected<NativeMenuItem, std::string> ProgramUiCommandHost::make_menu_item(NativeMenuItem item) { return item; }
std::string ProgramUiCommandHost::help_menu_identifier() { return "help"; }

// The exit request is the loop's own; the dispatch may run on another thread.
void ProgramUiCommandHost::request_exit(int code) {
  (void)app_.post_to_main_thread([&app = app_, code] { app.request_exit(code); });
}

// With no coordinator in the state, no shutdown is assumed and commands are let through.
bool ProgramUiCommandHost::shutdown_requested() {
  const auto coordinator = app_.state().try_state<ShutdownCoordinator>();
  return coordinator && coordinator->shutdown_requested.load();
}

// An empty result, also given when there is no window host, makes the dispatcher refuse the
// command.
std::optional<std::string> ProgramUiCommandHost::webview_label_for_window(std::uint64_t window) {
  return windows_ ? windows_->webview_label_for_window(window) : std::nullopt;
}

// Needs both the panel and the shell; lacking either it answers false, and the close goes on to
// the normal command path.
bool ProgramUiCommandHost::tab_switcher_takes_close(std::uint64_t window) {
  const auto switcher = app_.state().try_state<TabSwitcherPanel>();
  const app::ShellActorHandle* shell = app_services_shell();
  return switcher && shell && switcher->close_shown(shell_tab_switcher_messages(*shell), window);
}
// The keyboard's recent-tab steps open a switcher that follows Ctrl, or step the one open; its keys are watched on
// the UI loop, where the display is asked.
ipc::OperationAdmission ProgramUiCommandHost::step_recent_tab_switcher(std::uint64_t window, bool forward) {
  auto switcher = app_.state().try_state<TabSwitcherPanel>();
  const app::ShellActorHandle* shell = app_services_shell();
  if (!switcher || !shell) return {};
  auto messages = shell_tab_switcher_messages(*shell);
  // The panel's flag has the opposite sense to this method's, hence the negation: a step to the
  // next tab passes false.
  const auto opened = switcher->open(messages, window, !forward, true, app_.loop().clock().now());
  // Only set when key watching has to be started for this session. The admission below comes from
  // open itself, so a failed post does not change it.
  if (opened.watch) {
    const auto keys = app_.state().try_state<SwitcherKeys>();
    (void)app_.post_to_main_thread([&app = app_, switcher = std::move(switcher), messages = std::move(messages),
                                    session = *opened.watch, keys] {
      // Without a key source Ctrl counts as released. The check is made at each call, since the
      // watcher asks repeatedly.
      const auto control_down = [keys] { return keys && keys->control_down && keys->control_down(); };
      // Lets the watcher see a shutdown that begins after it was started; the flag is read afresh
      // on each call.
      watch_tab_switcher_keys(app.loop(), switcher, messages, session, control_down, [&app] {
        const auto coordinator = app.state().try_state<ShutdownCoordinator>();
        return coordinator && coordinator->shutdown_requested.load();
      });
    });
  }
  return {std::nullopt, opened.done};
}
// A missing keymap means enabled, so commands are not blocked merely because no preferences are
// there to ask.
bool ProgramUiCommandHost::command_feature_enabled(std::string_view feature) {
  const auto keymap = app_.state().try_state<Keymap>();
  return !keymap || keymap->feature_enabled(feature);
}

// The event host is a short-lived wrapper made for this one call from the held window host and
// script runner.
bool ProgramUiCommandHost::project_ui_command(std::string_view label, std::string_view command) {
  if (!windows_ || !run_script_) return false;
  // The menus and the run intents may come from any thread: the chrome's host posts the script to the UI thread.
  ChromeEventHost chrome(windows_, run_script_);
  return desktop::project_ui_command(chrome, label, kUiCommandEventName, command);
}

// Without the table no page is taken to hold fullscreen, so the dispatcher goes on to the toggle.
bool ProgramUiCommandHost::window_in_page_fullscreen(std::uint64_t window) {
  const auto table = app_.state().try_state<PageFullscreenTable>();
  return table && table->follows_page(window);
}
// The toggle runs on the UI thread, where the window manager is asked.
bool ProgramUiCommandHost::post_fullscreen_toggle(std::uint64_t window) {
  const auto fullscreen = app_.state().try_state<WindowFullscreen>();
  if (!fullscreen || !fullscreen->host || !windows_) return false;
  // The task captures the fullscreen host and window number by value, because it can run after
  // this call has returned.
  return windows_->post_to_main_thread([host = fullscreen->host, window] { toggle_window_fullscreen(*host, window); });
}
// The dispatch may run on any thread and the menus are the UI thread's: the menu is posted there and opens at the
// pointer; true once posted.
bool ProgramUiCommandHost::popup_menu(std::string_view label, std::vector<NativeMenuItem> items) {
  auto popups = app_.state().try_state<NativeMenuPopups>();
  if (!popups || !popups->windows || !windows_) return false;
  // The label is copied into a string and the items are moved in, since the caller's view may be
  // gone when the menu opens. The popup's own result is dropped: the answer was given at posting.
  return windows_->post_to_main_thread(
      [popups = std::move(popups), label = std::string(label), items = std::move(items)] {
        (void)popup_native_menu_at_pointer(*popups, label, items);
      });
}

core::KeymapOverrides ProgramUiCommandHost::keymap_overrides() {
  // The pointer is null when there is no keymap. The handle it comes from lives until the end of
  // this statement, long enough for the call.
  return current_key_bindings(app_.state().try_state<Keymap>().get());
}

bool ProgramUiCommandHost::toggle_launcher() {
  const auto launcher = app_.state().try_state<LauncherWindow>();
  return launcher && launcher->toggle();
}
ipc::OperationAdmission ProgramUiCommandHost::run_tab_menu_item(std::uint64_t window, std::string_view item) {
  // Hands over the bare pointer, null when no target is stored, and this host, through which the
  // item can run further commands.
  return desktop::run_tab_menu_item(app_.state().try_state<TabMenuTarget>().get(), *this, window, item);
}
ipc::OperationAdmission ProgramUiCommandHost::run_history_menu_item(std::uint64_t window, std::string_view item) {
  return run_history_menu_action(app_.state().try_state<HistoryMenuTarget>().get(), operation_ledger(),
                                 app_services_shell(), window, item);
}
// The optional is passed through untouched, since the dispatcher reads an empty one as "not my
// id".
std::optional<ipc::OperationAdmission> ProgramUiCommandHost::handle_spaces_menu_item(std::uint64_t window,
                                                                                    std::string_view id) {
  return desktop::handle_spaces_menu_item(*this, window, id);
}

// The handle is stored in a member so that the returned pointer stays valid after the call. A
// later call replaces it, and the pointer must not be used once this host is destroyed.
const app::ShellActorHandle* ProgramUiCommandHost::app_services_shell() {
  services_ = app_.state().try_state<AppServices>();
  return services_ ? &services_->shell : nullptr;
}

// Works like app_services_shell: the member keeps the ledger alive behind the plain pointer, which
// is null when there is no ledger.
PendingOperationLedger* ProgramUiCommandHost::operation_ledger() {
  ledger_ = app_.state().try_state<PendingOperationLedger>();
  return ledger_.get();
}

// The returned function refers to the application and must not outlive it. A label that matches no
// browser window drops the choice silently.
std::function<void(std::string label, std::string id)> program_menu_choice(host::Application& app) {
  return [&app](std::string label, std::string id) {
    const auto policy = app.state().try_state<PrivilegedViewPolicy>();
    const auto window = browser_window_for_label(policy ? policy->windows.get() : nullptr, label);
    if (window) static_cast<void>(dispatch_menu_event_for(app, *window, id));
  };
}

UiCommandDispatch program_ui_command_dispatch(std::shared_ptr<ChromeWindowHost> windows,
                                              ChromeScriptRunner run_script) {
  // The window host and script runner are shared by all commands, while the host, with the handles
  // it caches, ends with the command.
  return UiCommandDispatch{[windows = std::move(windows), run_script = std::move(run_script)](
                               host::Application& app, std::uint64_t window, std::string_view id) {
    ProgramUiCommandHost host(app, windows, run_script);
    return dispatch_ui_command(host, window, id);
  }};
}

}  // namespace nomvel::desktop
