/*
 * Turns a text command id into an action for one window and answers whether it was accepted.
 * dispatch_ui_command tries its cases from top to bottom, so an earlier case wins over a later,
 * broader one, and an id that no case takes is refused. A command ends as a shell message
 * submitted through the operation ledger, as an event projected to the window's chrome, or as a
 * direct call on the host. Some ids are rewritten and dispatched again from the top, which repeats
 * the shutdown, window and feature checks.
 */
#include "nomvel/desktop/ui_command_dispatch.hpp"

#include <array>
#include <utility>

#include "nomvel/app/shell/command_ids.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/preference_messages.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/shell_event_forwarding.hpp"
#include "nomvel/json/writer.hpp"

namespace nomvel::desktop {

namespace ui_command_dispatch {

constexpr std::string_view kSettingsPrefix = "settings.";
constexpr std::string_view kSectionPrefix = "settings.section.";
constexpr std::string_view kConnectionsPrefix = "settings.connections.";
// Matched as whole ids. Ids below "settings.connections." are matched by prefix instead, and
// "settings.clearData" has its own case in settings_section_of.
constexpr std::array<std::string_view, 9> kSettingsSections = {
    "settings.about", "settings.profiles", "settings.passwords", "settings.newtab",     "settings.ai",
    "settings.focus", "settings.shortcuts", "settings.sites",    "settings.connections"};

// The byte travels inside the shell message, so it must stay in step with the shell's reading of
// it. It is not the table position: "browser.return" sits at index 8 but carries 9.
struct Surface {
  std::string_view id;
  std::uint8_t byte;
};
constexpr std::array<Surface, 9> kSurfaces = {{{"browser.work", 0},
                                               {"browser.settings", 1},
                                               {"browser.extensions", 2},
                                               {"browser.history", 3},
                                               {"browser.downloads", 4},
                                               {"browser.tasks", 5},
                                               {"browser.notes", 6},
                                               {"browser.time", 7},
                                               {"browser.return", 9}}};

// A chosen item reaches the chrome with this prefix exchanged for the event prefix:
// "bookmarkmenu.rename" becomes "bookmark.menu.rename".
constexpr std::string_view kBookmarkMenuPrefix = "bookmarkmenu.";
constexpr std::string_view kBookmarkEventPrefix = "bookmark.menu.";
constexpr std::array<std::string_view, 6> kBookmarkMenuItems = {
    "bookmarkmenu.open",   "bookmarkmenu.openNewTab", "bookmarkmenu.copyLink",
    "bookmarkmenu.rename", "bookmarkmenu.remove",     "bookmarkmenu.removeFolder"};

// Ids the chrome carries out itself: they reach it unchanged.
constexpr std::array<std::string_view, 21> kForwardedIds = {
    "protection.site", "protection.hide", "page.clearSiteData", "page.copyLink",     "find.previous",
    "note.new",        "find.show",       "find.next",          "tool.time",         "tool.ai",
    "tool.notes",      "tool.tasks",      "work.dictate",       "tool.history",      "tool.downloads",
    "tool.bookmarks",  "extensions.manage", "split.choose",     "sidebar.toggleCompact", "view.pageOnly",
    "updates.changed"};

struct Theme {
  std::string_view id;
  std::string_view value;
};
constexpr std::array<Theme, 3> kThemes = {{{"theme.dark", "dark"}, {"theme.light", "light"}, {"theme.system", "system"}}};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view id) {
  for (const std::string_view entry : table) {
    if (entry == id) return true;
  }
  return false;
}

// Both helpers leave the first member empty, for answers that come from here and not from a ledger
// submission.
ipc::OperationAdmission refused() { return ipc::OperationAdmission{std::nullopt, false}; }
ipc::OperationAdmission done(bool accepted) { return ipc::OperationAdmission{std::nullopt, accepted}; }

// Without a shell there is nobody to receive the message, so the command is refused before the
// ledger is touched. Otherwise the ledger's own admission is the answer.
ipc::OperationAdmission submit_window_operation(UiCommandHost& host, std::uint64_t window, app::ShellMessage message) {
  const app::ShellActorHandle* shell = host.app_services_shell();
  if (shell == nullptr) return refused();
  return submit_shell_operation(host.operation_ledger(), shell->window_scoped(window), std::move(message));
}

// A menu that could not be built counts as a refusal; its error text is dropped here.
ipc::OperationAdmission pop_up(UiCommandHost& host, const std::string& label,
                               const std::expected<std::vector<NativeMenuItem>, std::string>& menu) {
  if (!menu) return refused();
  return done(host.popup_menu(label, *menu));
}

}  // namespace ui_command_dispatch

namespace uicd = ui_command_dispatch;

std::optional<std::uint8_t> browser_surface_byte(std::string_view id) {
  for (const auto& surface : uicd::kSurfaces) {
    if (surface.id == id) return surface.byte;
  }
  return std::nullopt;
}

// Gives the event id for a settings section, or none for any other id. "settings.ai" loses its
// first 9 characters and becomes "settings.section.ai"; "settings.connections.x" becomes
// "settings.section.connections.x".
std::optional<std::string> settings_section_of(std::string_view id) {
  if (id == "settings.clearData") return std::string(uicd::kSectionPrefix) + "privacy";
  if (!uicd::listed(uicd::kSettingsSections, id) && !id.starts_with(uicd::kConnectionsPrefix)) return std::nullopt;
  return std::string(uicd::kSectionPrefix) + std::string(id.substr(uicd::kSettingsPrefix.size()));
}

ipc::OperationAdmission submit_run_command(UiCommandHost& host, std::uint64_t window, std::string_view id) {
  return uicd::submit_window_operation(host, window, app::text_command_message(app::kCommandIdKind, std::string(id)));
}

// The surface byte is passed on unchecked against the table, so callers should take it from
// browser_surface_byte.
ipc::OperationAdmission submit_open_surface(UiCommandHost& host, std::uint64_t window, std::uint8_t surface) {
  app::ShellMessage message(app::kOpenToolTabKind);
  message.set_byte(app::kToolViewAt, surface);
  return uicd::submit_window_operation(host, window, std::move(message));
}

ipc::OperationAdmission dispatch_ui_command(UiCommandHost& host, std::uint64_t window, std::string_view given) {
  using uicd::done;
  using uicd::refused;
  // Quitting is let through whatever else holds: the exit request passes the program's own guards.
  if (given == "browser.quit") {
    host.request_exit(0);
    return done(true);
  }
  // Tested after the quit case, so a repeated quit still gets through once shutdown has begun.
  if (host.shutdown_requested()) return refused();
  const std::optional<std::string> label = host.webview_label_for_window(window);
  if (!label) return refused();

  std::string_view id = given;
  // An alternate id is replaced by its main id once, before any other case looks at it, so the
  // cases below need to know only the main ids.
  if (const core::KeyboardCommand* row = core::find_keyboard_command(id); row && row->alternate_of) {
    id = *row->alternate_of;
  }
  // Captures the label by reference, so it is for use inside this call only.
  const auto forward = [&](std::string_view detail) { return done(host.project_ui_command(*label, detail)); };

  // An open tab switcher gets the first chance to take the close. If it declines, the id carries
  // on down the chain as an ordinary command.
  if (id == "tab.close" && host.tab_switcher_takes_close(window)) return done(true);
  if (id == "tab.recent.previous" || id == "tab.recent.next") {
    return host.step_recent_tab_switcher(window, id == "tab.recent.next");
  }
  // Has to come before the cases that act on the id, or a feature that is switched off could still
  // be started by its command. Ids that belong to no tool pass.
  if (const auto feature = core::tool_for_command(id); feature && !host.command_feature_enabled(*feature)) {
    return refused();
  }
  // Two steps: the chrome is told which section to show, then the settings surface is opened. The
  // first result is dropped, so the answer is that of opening the surface.
  if (const auto section = settings_section_of(id)) {
    static_cast<void>(host.project_ui_command(*label, *section));
    return dispatch_ui_command(host, window, "browser.settings");
  }

  if (id == "help.diagnostics") return dispatch_ui_command(host, window, "settings.about");
  if (id == "window.fullscreen") {
    // While the fullscreen state follows the page, the window's own toggle is refused.
    if (host.window_in_page_fullscreen(window)) return refused();
    return done(host.post_fullscreen_toggle(window));
  }
  if (id == "help.menu") return uicd::pop_up(host, *label, build_help_popup(host, host.keymap_overrides()));
  if (id == "mode.work") return dispatch_ui_command(host, window, "browser.work");
  if (id == "mode.browse") return dispatch_ui_command(host, window, "browser.return");
  if (id == "mode.choose") return uicd::pop_up(host, *label, build_mode_menu(host));

  if (uicd::listed(uicd::kBookmarkMenuItems, id)) {
    return forward(std::string(uicd::kBookmarkEventPrefix) + std::string(id.substr(uicd::kBookmarkMenuPrefix.size())));
  }
  if (id == "launcher.toggle") return done(host.toggle_launcher());
  // These ids keep their full text, unlike the bookmark items above. Extension actions are
  // recognised by prefix because their ids are not in the table.
  if (uicd::listed(uicd::kForwardedIds, id) || id.starts_with(kExtensionActionPrefix)) return forward(id);
  // Closes the "browser." family: an id missing from the surface table is refused here and never
  // reaches the keyboard command lookup at the end.
  if (id.starts_with("browser.")) {
    const auto surface = browser_surface_byte(id);
    return surface ? submit_open_surface(host, window, *surface) : refused();
  }
  if (id.starts_with("tabmenu.")) return host.run_tab_menu_item(window, id.substr(std::string_view("tabmenu.").size()));
  if (id.starts_with("historymenu.")) {
    return host.run_history_menu_item(window, id.substr(std::string_view("historymenu.").size()));
  }
  // An empty result means the id is not a spaces item and the search goes on; a refusal inside the
  // result is final.
  if (auto spaces = host.handle_spaces_menu_item(window, id)) return *spaces;
  if (id.starts_with(app::kThemePrefix)) {
    // Only whole ids match, so "theme.dark" sends the value "dark" for "appearance", while an
    // unknown name under the prefix is refused.
    for (const auto& theme : uicd::kThemes) {
      if (theme.id == id) {
        return uicd::submit_window_operation(host, window,
                                             app::setting_change_message("appearance", std::string(theme.value)));
      }
    }
    return refused();
  }
  // The reopen id carries its argument after the equals sign, so it is matched by prefix and
  // submitted whole. Anything else must be a known keyboard command.
  if (id.starts_with("tab.reopen=") || core::find_keyboard_command(id)) return submit_run_command(host, window, id);
  return refused();
}

}  // namespace nomvel::desktop
