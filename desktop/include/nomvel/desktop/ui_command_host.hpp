#pragma once
// The program's own host of the UI command dispatch: what the running program has behind each of the dispatch's
// requests. The shell, the ledger, the shutdown state and the key bindings come from the application's managed
// state; the chrome's web view and its script evaluation from the program's window layer.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/ui_command_dispatch.hpp"

namespace nomvel::desktop {

class ChromeWindowHost;

// UI thread: runs the script in the chrome web view of that label, its result unused; false when it did not run.
using ChromeScriptRunner = std::function<bool(std::string_view label, std::string script)>;

// The program's answers to the interface: the tab switcher panel takes a close while it is shown and opens or steps
// a session that follows Ctrl; a page's own full screen and the window's toggle go to the window manager on the UI
// thread; the launcher toggles the managed launcher window. A menu asked for without a point opens at the pointer
// through the managed native menus. A tab menu item acts on the remembered tab, a history menu item moves the
// remembered tab to its entry. The features' switches are the keymap state's; without one every feature is on.
class ProgramUiCommandHost final : public UiCommandHost {
 public:
  ProgramUiCommandHost(host::Application& app, std::shared_ptr<ChromeWindowHost> windows,
                       ChromeScriptRunner run_script);

  std::string localize_native_text(std::string_view text) override;
  std::expected<NativeMenuItem, std::string> make_menu_item(NativeMenuItem item) override;
  std::string help_menu_identifier() override;

  void request_exit(int code) override;
  bool shutdown_requested() override;
  std::optional<std::string> webview_label_for_window(std::uint64_t window) override;
  bool tab_switcher_takes_close(std::uint64_t window) override;
  ipc::OperationAdmission step_recent_tab_switcher(std::uint64_t window, bool forward) override;
  bool command_feature_enabled(std::string_view feature) override;
  // Posted to the UI thread; true once the script's evaluation is posted there.
  bool project_ui_command(std::string_view label, std::string_view command) override;
  bool window_in_page_fullscreen(std::uint64_t window) override;
  bool post_fullscreen_toggle(std::uint64_t window) override;
  // Posted to the UI thread; true once posted. Refused without the managed native menus.
  bool popup_menu(std::string_view label, std::vector<NativeMenuItem> items) override;
  core::KeymapOverrides keymap_overrides() override;
  bool toggle_launcher() override;
  ipc::OperationAdmission run_tab_menu_item(std::uint64_t window, std::string_view item) override;
  ipc::OperationAdmission run_history_menu_item(std::uint64_t window, std::string_view item) override;
  std::optional<ipc::OperationAdmission> handle_spaces_menu_item(std::uint64_t window, std::string_view id) override;
  const app::ShellActorHandle* app_services_shell() override;
  PendingOperationLedger* operation_ledger() override;

 private:
  host::Application& app_;
  std::shared_ptr<ChromeWindowHost> windows_;
  ChromeScriptRunner run_script_;
  // Held while one dispatch runs, so that the shell and the ledger handed out stay alive for it.
  std::shared_ptr<AppServices> services_;
  std::shared_ptr<PendingOperationLedger> ledger_;
};

// Where the program sends a chosen native menu item: the menu event for the browser window of the web view whose
// window showed the menu; nothing for a label that names no browser window.
std::function<void(std::string label, std::string id)> program_menu_choice(host::Application& app);

// The dispatch set-up places in managed state: each id runs through a program host over the window layer.
UiCommandDispatch program_ui_command_dispatch(std::shared_ptr<ChromeWindowHost> windows,
                                              ChromeScriptRunner run_script);

}  // namespace nomvel::desktop
