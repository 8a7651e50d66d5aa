#pragma once
// Dotted command ids ("tab.new", "settings.about", "bookmarkmenu.remove") reach the native side from the native
// menus, the launcher's global shortcut, the launcher panel's run intent and the front-end's run_command. Each is
// carried out for one browser window: natively, as a window-scoped shell operation, or forwarded to the window's
// chrome as the DOM event "nomvel:ui-command". With the native menu items that carry such ids.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/core/windows.hpp"
#include "nomvel/ipc/lib.hpp"

namespace nomvel::desktop {

class PendingOperationLedger;

inline constexpr std::string_view kUiCommandEventName = "nomvel:ui-command";
inline constexpr std::string_view kUnregisteredMenuCommand = "native menu references unregistered command ";
// An extension's toolbar button carried into a menu: the prefix and the extension's id.
inline constexpr std::string_view kExtensionActionPrefix = "extension.action=";

// ---- Native menus ----------------------------------------------------------------------------------------------

// One item of a native menu; a separator has no id.
struct NativeMenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  std::optional<std::string> accelerator;
  bool separator = false;
  std::optional<bool> checked = std::nullopt;  // a check item when set
  std::vector<NativeMenuItem> submenu = {};    // a submenu titled `label` when not empty
  std::string predefined = {};                 // an entry the host carries out itself ("copy"), shown as `label`
  std::vector<std::uint8_t> icon = {};         // 32 x 32 RGBA drawn before the label; empty for none
  friend bool operator==(const NativeMenuItem&, const NativeMenuItem&) = default;
};

// A submenu of the application menu, with the host's identifier for it (the help menu has a reserved one).
struct NativeSubmenu {
  std::string title;
  std::string identifier;
  std::vector<NativeMenuItem> items;
  bool enabled = true;
  friend bool operator==(const NativeSubmenu&, const NativeSubmenu&) = default;
};

// What a menu's items are resolved from: a command's id, its menu label and its accelerator, when it has one.
struct NativeMenuEntry {
  std::string id;
  std::string label;
  std::optional<std::string> accelerator;
  friend bool operator==(const NativeMenuEntry&, const NativeMenuEntry&) = default;
};

// What the menu builders reach of the host. Main thread.
class NativeMenuHost {
 public:
  virtual ~NativeMenuHost() = default;
  // The label in the person's language.
  virtual std::string localize_native_text(std::string_view text) = 0;
  // The host builds the item; its message when it cannot.
  virtual std::expected<NativeMenuItem, std::string> make_menu_item(NativeMenuItem item) = 0;
  // The host's reserved identifier of the application's help menu.
  virtual std::string help_menu_identifier() = 0;
};

using MenuBuild = std::expected<NativeMenuItem, std::string>;

// The keyboard commands' menu entries, their accelerators following the person's bindings.
std::vector<NativeMenuEntry> keyboard_menu_entries(const core::KeymapOverrides& overrides);

// The item of `id` among `entries`, with the localized label and the entry's accelerator; fails for an id that no
// entry has.
MenuBuild resolve_native_menu_command(NativeMenuHost& host, std::span<const NativeMenuEntry> entries,
                                      std::string_view id, bool enabled);
MenuBuild build_quit_menu_item(NativeMenuHost& host);
MenuBuild build_bookmark_delete_item(NativeMenuHost& host);
// The five Help items: the shortcuts item given, a separator, diagnostics, a separator, about.
std::expected<std::vector<NativeMenuItem>, std::string> build_help_items(NativeMenuHost& host,
                                                                        NativeMenuItem shortcuts);
std::expected<NativeSubmenu, std::string> build_help_menu(NativeMenuHost& host, NativeMenuItem shortcuts);
// The Help items as a popup, the shortcuts item resolved from the keyboard commands with the person's bindings.
std::expected<std::vector<NativeMenuItem>, std::string> build_help_popup(NativeMenuHost& host,
                                                                        const core::KeymapOverrides& overrides);
std::expected<std::vector<NativeMenuItem>, std::string> build_mode_menu(NativeMenuHost& host);

// ---- The dispatch ----------------------------------------------------------------------------------------------

// The surface byte of the shell's show-surface operation for a "browser." id; none for any other id.
std::optional<std::uint8_t> browser_surface_byte(std::string_view id);
// The settings section a command opens ("settings.section.about"); none for an id that opens none.
std::optional<std::string> settings_section_of(std::string_view id);

// What the dispatch reaches of the host, the window chrome and the shell. Each call is one request of the service it
// names; failures are answered as false or a refusal and never thrown.
class UiCommandHost : public NativeMenuHost {
 public:
  // Asks the event loop to exit with the code (the exit request then passes the program's own guards).
  virtual void request_exit(int code) = 0;
  virtual bool shutdown_requested() = 0;
  // The label of the window's chrome web view; none when it has none (or is closing).
  virtual std::optional<std::string> webview_label_for_window(std::uint64_t window) = 0;
  // True when the tab switcher is open in the window and took "tab.close".
  virtual bool tab_switcher_takes_close(std::uint64_t window) = 0;
  virtual ipc::OperationAdmission step_recent_tab_switcher(std::uint64_t window, bool forward) = 0;
  // Whether a feature ("ai", "work", "notes", "tasks", "time") is switched on; true while no feature state exists.
  virtual bool command_feature_enabled(std::string_view feature) = 0;
  // Dispatches "nomvel:ui-command" with the command as detail in the web view; false when it was not dispatched.
  virtual bool project_ui_command(std::string_view label, std::string_view command) = 0;
  // Whether the window's full screen follows its page.
  virtual bool window_in_page_fullscreen(std::uint64_t window) = 0;
  // Posts the window's full-screen toggle to the UI thread; false when the post failed.
  virtual bool post_fullscreen_toggle(std::uint64_t window) = 0;
  // Pops the menu up in the window of the web view; false when it could not be shown.
  virtual bool popup_menu(std::string_view label, std::vector<NativeMenuItem> items) = 0;
  // The person's key bindings (command id to accelerator).
  virtual core::KeymapOverrides keymap_overrides() = 0;
  // False when the toggle could not be posted.
  virtual bool toggle_launcher() = 0;
  virtual ipc::OperationAdmission run_tab_menu_item(std::uint64_t window, std::string_view item) = 0;
  virtual ipc::OperationAdmission run_history_menu_item(std::uint64_t window, std::string_view item) = 0;
  // None when the spaces menu does not know the id.
  virtual std::optional<ipc::OperationAdmission> handle_spaces_menu_item(std::uint64_t window, std::string_view id) = 0;
  // The shell while the application core's services are in managed state, and the process's ledger.
  virtual const app::ShellActorHandle* app_services_shell() = 0;
  virtual PendingOperationLedger* operation_ledger() = 0;
};

ipc::OperationAdmission dispatch_ui_command(UiCommandHost& host, std::uint64_t window, std::string_view id);
// The shell's window-scoped run-command and show-surface operations; refused without the application's services.
ipc::OperationAdmission submit_run_command(UiCommandHost& host, std::uint64_t window, std::string_view id);
ipc::OperationAdmission submit_open_surface(UiCommandHost& host, std::uint64_t window, std::uint8_t surface);

}  // namespace nomvel::desktop
