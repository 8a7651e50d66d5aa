#include "nomvel/desktop/menu_commands.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/space_command.hpp"
#include "nomvel/app/shell/tab_windows.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/app/shell/toolbar_actions.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/site_icons.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/desktop/application_menu.hpp"
#include "nomvel/desktop/desktop_glue.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/shutdown.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/json/reader.hpp"

namespace nomvel::desktop {

namespace menu_commands {

core::KeymapOverrides read_keymap_overrides(const CommandCall& call) {
  return current_key_bindings(installed_state<Keymap>(call).get());
}

MenuBuild literal(NativeMenuHost& host, std::string id, std::string_view label, bool enabled = true) {
  return host.make_menu_item(
      NativeMenuItem{std::move(id), host.localize_native_text(label), enabled, std::nullopt, false});
}
NativeMenuItem separator() { return NativeMenuItem{{}, {}, true, std::nullopt, true}; }

// One entry of a menu these commands assemble: a keyboard command, a literal item or a separator.
struct Entry {
  enum class Kind : std::uint8_t { Command, Literal, Separator };
  Kind kind = Kind::Command;
  std::string_view id;
  std::string_view label = {};
};
constexpr Entry command(std::string_view id) { return Entry{Entry::Kind::Command, id}; }
constexpr Entry literal_entry(std::string_view id, std::string_view label) {
  return Entry{Entry::Kind::Literal, id, label};
}
constexpr Entry kSeparator{Entry::Kind::Separator, {}};

// Appends the entries' items in order; the first item that cannot be built fails the menu.
std::expected<void, std::string> append_entries(NativeMenuHost& host, std::span<const NativeMenuEntry> commands,
                                                std::span<const Entry> entries, std::vector<NativeMenuItem>& out) {
  for (const Entry& entry : entries) {
    if (entry.kind == Entry::Kind::Separator) {
      out.push_back(separator());
      continue;
    }
    MenuBuild item = entry.kind == Entry::Kind::Command ? resolve_native_menu_command(host, commands, entry.id, true)
                                                        : literal(host, std::string(entry.id), entry.label);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return {};
}

constexpr std::array<Entry, 11> kToolsMenu = {command("tool.notes"),    command("tool.tasks"),
                                              command("tool.time"),     kSeparator,
                                              command("tool.history"),  command("tool.downloads"),
                                              command("tool.bookmarks"), kSeparator,
                                              command("browser.notes"), command("browser.tasks"),
                                              command("browser.settings")};
constexpr std::array<Entry, 5> kProfileMenuHead = {literal_entry("settings.profiles", "Profile…"), kSeparator,
                                                   command("tab.new"), command("window.new"),
                                                   command("window.newPrivate")};
constexpr std::array<Entry, 11> kProfileMenuTail = {
    literal_entry("split.choose", "Split View…"), kSeparator, command("tool.notes"), command("tool.tasks"),
    command("tool.time"), command("tool.history"), command("tool.downloads"), command("tool.bookmarks"),
    literal_entry("extensions.manage", "Extensions…"), kSeparator, command("browser.settings")};
constexpr std::array<Entry, 7> kBookmarkMenu = {
    literal_entry("bookmarkmenu.open", "Open"),         literal_entry("bookmarkmenu.openNewTab", "Open in New Tab"),
    kSeparator,                                         literal_entry("bookmarkmenu.copyLink", "Copy Link"),
    kSeparator,                                         literal_entry("bookmarkmenu.rename", "Rename"),
    literal_entry("bookmarkmenu.remove", "Delete")};
constexpr std::array<Entry, 4> kFolderMenu = {literal_entry("bookmarkmenu.open", "Open"), kSeparator,
                                              literal_entry("bookmarkmenu.rename", "Rename"),
                                              literal_entry("bookmarkmenu.removeFolder", "Delete Folder")};
constexpr std::array<Entry, 3> kSpacesMenuTail = {kSeparator, literal_entry("space.new", "New Space…"),
                                                  literal_entry("space.edit", "Edit Space…")};

NativeMenu menu_of(NativeMenuHost& host, const core::KeymapOverrides& overrides, std::span<const Entry> entries) {
  const std::vector<NativeMenuEntry> commands = keyboard_menu_entries(overrides);
  std::vector<NativeMenuItem> items;
  if (auto appended = append_entries(host, commands, entries, items); !appended) {
    return std::unexpected(std::move(appended.error()));
  }
  return items;
}

// The sidebar menu's extension entries, a list read under the front-end's rules.
struct SidebarExtensionsArgument {
  std::vector<core::work::commands::SidebarMenuExtension> list;
  static std::expected<SidebarExtensionsArgument, std::string> read_argument(std::string_view text) {
    json::Reader reader(text, json::front_end);
    SidebarExtensionsArgument out;
    if (!json::read_record_list(reader, out.list) || !reader.finish()) {
      return std::unexpected(std::string(reader.error().message));
    }
    return out;
  }
};

// ---- The wrappers' steps ------------------------------------------------------------------------------------------

// The menu point of a command that pops a menu up in its caller's window; false when the check fails (answered).
bool admitted_point(const CommandCall& call, double x, double y) {
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return false;
  const auto popups = installed_state<NativeMenuPopups>(call);
  if (menu_point_in_calling_window(popups ? popups->windows.get() : nullptr, call.context.label(), x, y)) return true;
  answer_command(call, false);
  return false;
}

void answer_popup(const CommandCall& call, double x, double y, const NativeMenu& menu) {
  const auto popups = installed_state<NativeMenuPopups>(call);
  answer_command(call, menu.has_value() && popups && popup_native_menu(*popups, call.context.label(), x, y, *menu));
}

NativeMenu chrome_menu_missing() { return std::unexpected(std::string("the window chrome's menus are not installed")); }

// The point's two numbers, then the wrapper's own arguments; none when a step answered the call.
struct Point {
  double x = 0;
  double y = 0;
};
std::optional<Point> read_point(const CommandCall& call, std::size_t at = 0) {
  if (!read_command_caller(call)) return std::nullopt;
  const auto x = command_argument<NumberArgument>(call, at);
  if (!x) return std::nullopt;
  const auto y = command_argument<NumberArgument>(call, at + 1);
  if (!y) return std::nullopt;
  return Point{x->value, y->value};
}

void menu_popup_command(const CommandCall& call) {
  const auto point = read_point(call);
  if (!point || !admitted_point(call, point->x, point->y)) return;
  ProgramMenuHost host;
  const auto chrome = installed_state<WindowChromeMenus>(call);
  NativeMenu menu = chrome ? chrome->build_app_menu(host, read_keymap_overrides(call)) : chrome_menu_missing();
  if (menu) menu = filter_menu_by_features(std::move(*menu), installed_state<Keymap>(call).get());
  answer_popup(call, point->x, point->y, menu);
}

void tools_menu_popup_command(const CommandCall& call) {
  const auto point = read_point(call);
  if (!point || !admitted_point(call, point->x, point->y)) return;
  ProgramMenuHost host;
  NativeMenu menu = build_tools_menu(host, read_keymap_overrides(call));
  if (menu) menu = filter_menu_by_features(std::move(*menu), installed_state<Keymap>(call).get());
  answer_popup(call, point->x, point->y, menu);
}

void chrome_menu_popup_command(const CommandCall& call) {
  const auto point = read_point(call);
  if (!point) return;
  const auto page = command_argument<bool>(call, 2);
  if (!page) return;
  const auto can_split = command_argument<bool>(call, 3);
  if (!can_split || !admitted_point(call, point->x, point->y)) return;
  ProgramMenuHost host;
  const auto chrome = installed_state<WindowChromeMenus>(call);
  const core::KeymapOverrides overrides = read_keymap_overrides(call);
  answer_popup(call, point->x, point->y,
               build_chrome_menu(host, overrides, *page, *can_split,
                                 chrome ? chrome->private_window_menu_items(host, overrides)
                                        : std::vector<NativeMenuItem>{}));
}

void sidebar_menu_popup_command(const CommandCall& call) {
  const auto point = read_point(call);
  if (!point) return;
  core::work::commands::SidebarMenuPopupArguments menu;
  menu.x = point->x;
  menu.y = point->y;
  const auto site_protected = optional_command_argument<bool>(call, 2);
  if (!site_protected) return;
  const auto can_hide = command_argument<bool>(call, 3);
  if (!can_hide) return;
  const auto can_clear_data = command_argument<bool>(call, 4);
  if (!can_clear_data) return;
  auto extensions = command_argument<SidebarExtensionsArgument>(call, 5);
  if (!extensions) return;
  const auto manage = command_argument<bool>(call, 6);
  if (!manage || !admitted_point(call, point->x, point->y)) return;
  menu.site_protected = *site_protected;
  menu.can_hide = *can_hide;
  menu.can_clear_data = *can_clear_data;
  menu.extensions = std::move(extensions->list);
  menu.manage_extensions = *manage;
  ProgramMenuHost host;
  answer_popup(call, point->x, point->y, build_sidebar_menu(host, read_keymap_overrides(call), menu));
}

void add_menu_popup_command(const CommandCall& call) {
  const auto point = read_point(call);
  if (!point) return;
  const auto can_split = command_argument<bool>(call, 2);
  if (!can_split || !admitted_point(call, point->x, point->y)) return;
  ProgramMenuHost host;
  answer_popup(call, point->x, point->y, build_add_menu(host, read_keymap_overrides(call), *can_split));
}

void profile_menu_popup_command(const CommandCall& call) {
  const auto point = read_point(call);
  if (!point || !admitted_point(call, point->x, point->y)) return;
  ProgramMenuHost host;
  const auto chrome = installed_state<WindowChromeMenus>(call);
  const core::KeymapOverrides overrides = read_keymap_overrides(call);
  NativeMenu menu = build_profile_menu(
      host, overrides, chrome ? chrome->private_window_menu_items(host, overrides) : std::vector<NativeMenuItem>{});
  if (menu) menu = filter_menu_by_features(std::move(*menu), installed_state<Keymap>(call).get());
  answer_popup(call, point->x, point->y, menu);
}

void spaces_menu_popup_command(const CommandCall& call) {
  const auto point = read_point(call);
  if (!point || !admitted_point(call, point->x, point->y)) return;
  ProgramMenuHost host;
  const auto chrome = installed_state<WindowChromeMenus>(call);
  NativeMenu menu = chrome ? chrome->build_spaces_menu(host, read_keymap_overrides(call)) : chrome_menu_missing();
  if (menu) menu = append_spaces_menu_items(host, std::move(*menu));
  answer_popup(call, point->x, point->y, menu);
}

void bookmark_menu_popup_command(const CommandCall& call) {
  const auto point = read_point(call);
  if (!point) return;
  const auto folder = command_argument<bool>(call, 2);
  if (!folder || !admitted_point(call, point->x, point->y)) return;
  ProgramMenuHost host;
  answer_popup(call, point->x, point->y, build_bookmark_menu(host, *folder));
}

// The body of the tab menu: any failed step answers false, and nothing is remembered or shown.
void tab_menu_popup_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  const auto id = command_argument<std::string>(call, 0);
  if (!id) return;
  const auto point = read_point(call, 1);
  if (!point) return;
  const auto context = command_argument<ipc::TabMenuContext>(call, 3);
  if (!context || !admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  const auto refuse = [&] { answer_command(call, false); };
  if (id->size() > core::kIdentifierTextMaxBytes || id->size() != 26) return refuse();
  const auto tab = core::parse_identifier_text(*id);
  const auto popups = installed_state<NativeMenuPopups>(call);
  if (!tab || !popups ||
      !menu_point_in_calling_window(popups->windows.get(), call.context.label(), point->x, point->y)) {
    return refuse();
  }
  std::optional<std::uint64_t> capture;
  if (context->capture) {
    capture = parse_hex_id64(*context->capture);
    if (!capture) return refuse();
  }
  const auto target = installed_state<TabMenuTarget>(call);
  const auto window = browser_window_for_label(command_policy(call).windows.get(), call.context.label());
  if (!target || !window) return refuse();
  if (!target->remember(TabMenuTarget::Target{*window, core::ids::ItemId(*tab), capture})) return refuse();
  ProgramMenuHost host;
  const auto spaces = installed_state<WindowSpacesTable>(call);
  const NativeMenu menu =
      build_tab_menu(host, *context, spaces ? spaces->snapshot(*window) : WindowSpacesSnapshot{});
  answer_command(call, menu.has_value() && popup_native_menu(*popups, call.context.label(), point->x, point->y, *menu));
}

void run_command_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  const auto id = command_argument<std::string>(call, 0);
  if (!id) return;
  if (id->size() > kMaxRunCommandIdBytes) return answer_empty(call);
  if (!admit_command_caller(call, InvokeCallerSet::BrowserWindows)) return;
  const auto window = browser_window_for_label(command_policy(call).windows.get(), call.context.label());
  const auto runner = installed_state<WindowCommandRunner>(call);
  if (!window || !runner || !runner->run) return answer_empty(call);
  answer_command(call, runner->run(*window, *id));
}

std::optional<ToolbarActionArguments> read_toolbar_arguments(const CommandCall& call) {
  if (!read_command_caller(call)) return std::nullopt;
  ToolbarActionArguments out;
  std::string* texts[] = {&out.profile_id, &out.install_id, &out.runtime_generation, &out.action_revision};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    auto text = command_argument<std::string>(call, i);
    if (!text) return std::nullopt;
    *texts[i] = std::move(*text);
  }
  double* numbers[] = {&out.anchor_x, &out.anchor_y, &out.anchor_width, &out.anchor_height};
  for (std::size_t i = 0; i < std::size(numbers); ++i) {
    const auto number = command_argument<NumberArgument>(call, std::size(texts) + i);
    if (!number) return std::nullopt;
    *numbers[i] = number->value;
  }
  return out;
}

template <std::uint8_t Mode>
void toolbar_action_command(const CommandCall& call) {
  const auto arguments = read_toolbar_arguments(call);
  if (!arguments) return;
  answer_command(call, check_toolbar_action_call(call, *arguments, Mode));
}

}  // namespace menu_commands

std::expected<app::ToolbarActionClick, std::string_view> check_toolbar_action_values(
    const ToolbarActionArguments& arguments, std::pair<double, double> window, app::ToolbarActionMode mode) {
  using Refused = std::unexpected<std::string_view>;
  if (arguments.profile_id.size() > 64 || arguments.install_id.size() > 64) {
    return Refused("caller-or-identity-boundary");
  }
  const auto profile = core::parse_canonical_ulid(arguments.profile_id);
  if (!profile) return Refused("profile-identity");
  const auto install = core::parse_canonical_ulid(arguments.install_id);
  if (!install) return Refused("install-identity");
  const auto generation = parse_hex_id64(arguments.runtime_generation);
  if (!generation) return Refused("runtime-generation");
  const auto revision = parse_hex_id64(arguments.action_revision);
  if (!revision) return Refused("action-revision");
  if (arguments.anchor_x < 0 || arguments.anchor_y < 0) return Refused("negative-anchor");
  const auto in_range = [](double value) { return std::isfinite(value) && std::fabs(value) <= kMaxToolbarAnchor; };
  if (!in_range(arguments.anchor_x) || !in_range(arguments.anchor_y)) return Refused("chrome-origin");
  const auto anchor = check_toolbar_action_anchor(arguments.anchor_x, arguments.anchor_y, arguments.anchor_width,
                                                  arguments.anchor_height, window.first, window.second);
  if (!anchor) return Refused("window-anchor-bounds");
  return app::ToolbarActionClick{core::ids::ProfileId(*profile),
                                 *install,
                                 *generation,
                                 *revision,
                                 {anchor->x, anchor->y, anchor->width, anchor->height},
                                 mode};
}

ipc::OperationAdmission check_toolbar_action_call(const CommandCall& call, const ToolbarActionArguments& arguments,
                                                  std::uint8_t mode) {
  const auto reject = [](std::string_view stage) {
    base::write_log_line(std::string(kToolbarActionRejected) + std::string(stage));
    return ipc::OperationAdmission{std::nullopt, false};
  };
  const auto coordinator = installed_state<ShutdownCoordinator>(call);
  if (!admit_invoke_caller(command_policy(call), call.context, InvokeCallerSet::BrowserWindows, call.command.name) ||
      (coordinator && coordinator->shutdown_begun.load())) {
    return reject("caller-or-identity-boundary");
  }
  const auto window = browser_window_for_label(command_policy(call).windows.get(), call.context.label());
  if (!window) return reject("caller-or-identity-boundary");
  const auto popups = installed_state<NativeMenuPopups>(call);
  const auto click = check_toolbar_action_values(
      arguments, caller_window_logical_size(popups ? popups->windows.get() : nullptr, call.context.label()),
      static_cast<app::ToolbarActionMode>(mode));
  if (!click) return reject(click.error());
  const auto services = installed_state<AppServices>(call);
  if (!services) return reject("actor-queue-admission");
  auto admission =
      submit_shell_operation(command_ledger(call), services->shell.window_scoped(*window),
                             app::toolbar_action_message(*click), command_token_counter(call), call.context.label());
  if (!admission.accepted) return reject("actor-queue-admission");
  return admission;
}

bool TabMenuTarget::remember(Target target) {
  std::lock_guard lock(mutex_);
  target_ = std::move(target);
  return true;
}

std::optional<TabMenuTarget::Target> TabMenuTarget::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(target_, std::nullopt);
}

std::optional<TabMenuTarget::Target> TabMenuTarget::current() const {
  std::lock_guard lock(mutex_);
  return target_;
}

namespace menu_commands {

// The items the shell runs as one of its tab actions, by the action's byte.
struct TabMenuActionItem {
  std::string_view item;
  std::uint8_t action;
};
constexpr std::array<TabMenuActionItem, 7> kTabMenuActionItems{{
    {"duplicate", app::tab_menu_action::kDuplicate},
    {"newWindow", app::tab_menu_action::kNewWindow},
    {"videoWindow", app::tab_menu_action::kVideoWindow},
    {"bookmark", app::tab_menu_action::kBookmark},
    {"closeOthers", app::tab_menu_action::kCloseOthers},
    {"closeBelow", app::tab_menu_action::kCloseBelow},
    {"sleep", app::tab_menu_action::kSleep},
}};

}  // namespace menu_commands

ipc::OperationAdmission run_tab_menu_item(TabMenuTarget* target, UiCommandHost& host, std::uint64_t window,
                                          std::string_view item) {
  const ipc::OperationAdmission refused{std::nullopt, false};
  const auto taken = target ? target->take() : std::nullopt;
  if (!taken || taken->window != window) return refused;
  const auto label = host.webview_label_for_window(window);
  if (!label) return refused;
  if (item == "copyLink" || item == "clearSiteData") {
    return ipc::OperationAdmission{std::nullopt, host.project_ui_command(*label, "tab." + std::string(item))};
  }
  std::optional<app::ShellMessage> message;
  if (item == "keep" || item == "unkeep") {
    message = app::set_essential_message(taken->tab, item == "keep", std::nullopt);
  } else if (item == "mute" || item == "unmute") {
    message = app::item_command_message(app::shell_kind::kTabMuted, taken->tab, item == "mute");
  } else if (item == "close") {
    message = app::item_command_message(app::kCloseTabKind, taken->tab);
  } else if (item == "reload") {
    message = app::item_command_message(app::kReloadTabKind, taken->tab);
  } else if (item == "split") {
    // Beside the window's current tab, the width divided.
    message = app::item_command_message(app::shell_kind::kSplitWithTab, taken->tab);
  } else if (item == "stopCapture") {
    if (taken->capture) message = app::stop_tab_capture_message(taken->tab, *taken->capture);
  } else if (const auto action = std::ranges::find(menu_commands::kTabMenuActionItems, item,
                                                    &menu_commands::TabMenuActionItem::item);
             action != menu_commands::kTabMenuActionItems.end()) {
    message = app::tab_menu_action_message(taken->tab, action->action);
  } else if (item.starts_with(kMoveToSpacePrefix)) {
    if (const auto space = core::parse_canonical_ulid(item.substr(kMoveToSpacePrefix.size()))) {
      message = app::space_command_message(app::space_command::MoveTab{taken->tab, core::ids::SpaceId(*space)});
    }
  }
  const app::ShellActorHandle* shell = host.app_services_shell();
  if (!message || shell == nullptr) return refused;
  return submit_shell_operation(host.operation_ledger(), shell->window_scoped(window), std::move(*message));
}

std::optional<ipc::OperationAdmission> handle_spaces_menu_item(UiCommandHost& host, std::uint64_t window,
                                                               std::string_view id) {
  const ipc::OperationAdmission refused{std::nullopt, false};
  if (id == "space.new" || id == "space.edit") {
    const auto label = host.webview_label_for_window(window);
    return label ? ipc::OperationAdmission{std::nullopt, host.project_ui_command(*label, id)} : refused;
  }
  constexpr std::string_view kSwitch = "space.switch=";
  constexpr std::string_view kMoveActive = "space.moveActive=";
  const bool to_space = id.starts_with(kSwitch);
  if (!to_space && !id.starts_with(kMoveActive)) return std::nullopt;
  const auto space = core::parse_canonical_ulid(id.substr(to_space ? kSwitch.size() : kMoveActive.size()));
  const app::ShellActorHandle* shell = host.app_services_shell();
  if (!space || shell == nullptr) return refused;
  const core::ids::SpaceId named(*space);
  app::SpaceCommand command = to_space ? app::SpaceCommand(app::space_command::Switch{named})
                                       : app::SpaceCommand(app::space_command::MoveActiveTab{named});
  return submit_shell_operation(host.operation_ledger(), shell->window_scoped(window),
                                app::space_command_message(std::move(command)));
}

std::expected<std::optional<NativeMenuItem>, std::string> build_move_to_space_submenu(
    NativeMenuHost& host, std::string_view prefix, const WindowSpacesSnapshot& snapshot) {
  if (snapshot.is_private) return std::nullopt;
  std::vector<NativeMenuItem> moves;
  for (const WindowSpacesSnapshot::Space& space : snapshot.spaces) {
    if (space.id == snapshot.active_space_id) continue;
    MenuBuild item = host.make_menu_item(
        NativeMenuItem{std::string(prefix) + space.id, menu_label_text(space.name), true, std::nullopt, false});
    if (!item) return std::unexpected(std::move(item.error()));
    moves.push_back(std::move(*item));
  }
  if (moves.empty()) return std::nullopt;
  MenuBuild submenu = host.make_menu_item(NativeMenuItem{
      {}, host.localize_native_text("Move to Space"), true, std::nullopt, false, std::nullopt, std::move(moves)});
  if (!submenu) return std::unexpected(std::move(submenu.error()));
  return std::move(*submenu);
}

std::expected<std::vector<NativeMenuItem>, std::string> build_tab_menu(NativeMenuHost& host,
                                                                      const ipc::TabMenuContext& context,
                                                                      const WindowSpacesSnapshot& spaces) {
  std::vector<NativeMenuItem> items;
  std::optional<std::string> failure;
  const auto add = [&](std::string_view id, std::string_view label, bool enabled) {
    if (failure) return;
    MenuBuild item = menu_commands::literal(host, std::string(id), label, enabled);
    if (!item) {
      failure = std::move(item.error());
      return;
    }
    items.push_back(std::move(*item));
  };
  const auto mute = [&] {
    if (context.muted) {
      add("tabmenu.unmute", "Unmute Tab", true);
    } else {
      add("tabmenu.mute", "Mute Tab", context.page);
    }
  };
  if (context.media_only) {
    if (context.capture) add("tabmenu.stopCapture", "Stop Camera and Microphone", true);
    mute();
  } else {
    add("tabmenu.reload", "Reload Tab", true);
    add("tabmenu.duplicate", "Duplicate Tab", context.page);
    add("tabmenu.copyLink", "Copy Link", context.page);
    add("tabmenu.bookmark", "Bookmark Tab", context.page);
    add("tabmenu.clearSiteData", "Clear Data for This Site…", context.page);
    items.push_back(menu_commands::separator());
    if (context.essential) {
      add("tabmenu.unkeep", "Remove from Essentials", true);
    } else {
      add("tabmenu.keep", "Add to Essentials", context.page);
    }
    add("tabmenu.split", "Open in Split View", context.can_split);
    add("tabmenu.newWindow", "Move Tab to New Window", !context.essential);
    add("tabmenu.videoWindow", "Open Video in Window", context.page && !context.essential);
    if (!failure) {
      auto move = build_move_to_space_submenu(host, std::string("tabmenu.") + std::string(kMoveToSpacePrefix), spaces);
      if (!move) {
        failure = std::move(move.error());
      } else if (*move) {
        items.push_back(std::move(**move));
      }
    }
    mute();
    if (context.capture) add("tabmenu.stopCapture", "Stop Camera and Microphone", true);
    add("tabmenu.sleep", "Put Tab to Sleep", context.can_sleep);
    items.push_back(menu_commands::separator());
    add("tabmenu.close", "Close Tab", true);
    add("tabmenu.closeOthers", "Close Other Tabs", context.others);
    add("tabmenu.closeBelow", "Close Tabs Below", context.below);
  }
  if (failure) return std::unexpected(std::move(*failure));
  return items;
}

NativeMenu build_tools_menu(NativeMenuHost& host, const core::KeymapOverrides& overrides) {
  return menu_commands::menu_of(host, overrides, menu_commands::kToolsMenu);
}

NativeMenu build_add_menu(NativeMenuHost& host, const core::KeymapOverrides& overrides, bool can_split) {
  const std::vector<NativeMenuEntry> commands = keyboard_menu_entries(overrides);
  MenuBuild tab = resolve_native_menu_command(host, commands, "tab.new", true);
  if (!tab) return std::unexpected(std::move(tab.error()));
  MenuBuild split = resolve_native_menu_command(host, commands, "split.choose", can_split);
  if (!split) return std::unexpected(std::move(split.error()));
  return std::vector<NativeMenuItem>{std::move(*tab), std::move(*split)};
}

NativeMenu build_profile_menu(NativeMenuHost& host, const core::KeymapOverrides& overrides,
                              std::vector<NativeMenuItem> private_window_items) {
  const std::vector<NativeMenuEntry> commands = keyboard_menu_entries(overrides);
  std::vector<NativeMenuItem> items;
  if (auto head = menu_commands::append_entries(host, commands, menu_commands::kProfileMenuHead, items); !head) {
    return std::unexpected(std::move(head.error()));
  }
  for (NativeMenuItem& item : private_window_items) items.push_back(std::move(item));
  if (auto tail = menu_commands::append_entries(host, commands, menu_commands::kProfileMenuTail, items); !tail) {
    return std::unexpected(std::move(tail.error()));
  }
  MenuBuild quit = build_quit_menu_item(host);
  if (!quit) return std::unexpected(std::move(quit.error()));
  items.push_back(std::move(*quit));
  return items;
}

NativeMenu build_chrome_menu(NativeMenuHost& host, const core::KeymapOverrides& overrides, bool page, bool can_split,
                             std::vector<NativeMenuItem> private_window_items) {
  const std::vector<NativeMenuEntry> commands = keyboard_menu_entries(overrides);
  std::vector<NativeMenuItem> items;
  struct Row {
    std::string_view id;  // empty: a separator
    bool enabled = true;
  };
  const Row head[] = {{"tab.new"}, {"window.new"}, {"window.newPrivate"}};
  const Row tail[] = {{"tab.reopen"},   {},
                      {"bookmark.add", page}, {"page.copyLink", page},
                      {},             {"split.choose", can_split},
                      {"sidebar.toggleCompact"}, {"view.pageOnly"},
                      {},             {"tool.bookmarks"},
                      {"browser.settings"}};
  const auto append = [&](std::span<const Row> rows) -> std::expected<void, std::string> {
    for (const Row& row : rows) {
      if (row.id.empty()) {
        items.push_back(menu_commands::separator());
        continue;
      }
      MenuBuild item = resolve_native_menu_command(host, commands, row.id, row.enabled);
      if (!item) return std::unexpected(std::move(item.error()));
      items.push_back(std::move(*item));
    }
    return {};
  };
  if (auto built = append(head); !built) return std::unexpected(std::move(built.error()));
  for (NativeMenuItem& item : private_window_items) items.push_back(std::move(item));
  if (auto built = append(tail); !built) return std::unexpected(std::move(built.error()));
  return items;
}

std::string escape_menu_mnemonics(std::string_view label) {
  std::string out;
  for (const char c : label) {
    out += c;
    if (c == '&') out += '&';
  }
  return out;
}

std::string menu_label_text(std::string_view label) {
  const std::string_view trimmed = core::utf8::trim_white_space(label);
  if (trimmed.empty()) return "Extension";
  return escape_menu_mnemonics(core::utf8::first_chars(trimmed, kMaxMenuLabelChars));
}

NativeMenu build_sidebar_menu(NativeMenuHost& host, const core::KeymapOverrides& overrides,
                              const core::work::commands::SidebarMenuPopupArguments& menu) {
  const std::vector<NativeMenuEntry> commands = keyboard_menu_entries(overrides);
  std::vector<NativeMenuItem> items;
  std::optional<std::string> failure;
  const auto keep = [&](MenuBuild item) {
    if (failure) return;
    if (!item) {
      failure = std::move(item.error());
      return;
    }
    items.push_back(std::move(*item));
  };
  const auto command = [&](std::string_view id) { keep(resolve_native_menu_command(host, commands, id, true)); };
  command("nav.back");
  command("nav.forward");
  command("nav.reload");
  if (menu.site_protected) {
    items.push_back(menu_commands::separator());
    MenuBuild protection = menu_commands::literal(host, "protection.site", "Block Ads and Trackers");
    if (protection) protection->checked = *menu.site_protected;
    keep(std::move(protection));
    keep(menu_commands::literal(host, "protection.hide", "Hide Elements…", menu.can_hide));
  }
  if (menu.can_clear_data) {
    if (!menu.site_protected) items.push_back(menu_commands::separator());
    keep(menu_commands::literal(host, "page.clearSiteData", "Clear Data for This Site…"));
  }
  if (menu.manage_extensions) {
    items.push_back(menu_commands::separator());
    const std::size_t considered = std::min(menu.extensions.size(), kMaxSidebarMenuExtensions);
    for (std::size_t i = 0; i < considered; ++i) {
      const auto& extension = menu.extensions[i];
      const bool usable = !extension.id.empty() && extension.id.size() <= 128 &&
                          std::ranges::all_of(extension.id, [](char c) { return c >= 33 && c <= 126; });
      if (!usable) continue;
      // The label is the extension's own: made safe, not translated. An icon of any other size is left out.
      NativeMenuItem row{std::string(kExtensionActionPrefix) + extension.id, menu_label_text(extension.label),
                         extension.enabled, std::nullopt, false};
      if (extension.icon) {
        if (const auto pixels = core::decode_icon_pixels_base64(*extension.icon)) {
          row.icon.assign(pixels->begin(), pixels->end());
        }
      }
      keep(host.make_menu_item(std::move(row)));
    }
    keep(menu_commands::literal(host, "extensions.manage", "Manage Extensions…"));
  }
  items.push_back(menu_commands::separator());
  command("sidebar.toggleCompact");
  items.push_back(menu_commands::separator());
  // The host's entries keep the host's texts: they are its words, not the program's.
  for (const std::string_view entry : {kPredefinedMinimize, kPredefinedMaximize, kPredefinedClose}) {
    NativeMenuItem made{{}, std::string(platform::host::predefined_window_entry_text(entry)), true, std::nullopt,
                        false};
    made.predefined = std::string(entry);
    keep(host.make_menu_item(std::move(made)));
  }
  if (failure) return std::unexpected(std::move(*failure));
  return items;
}

NativeMenu build_bookmark_menu(NativeMenuHost& host, bool folder) {
  if (folder) return menu_commands::menu_of(host, {}, menu_commands::kFolderMenu);
  return menu_commands::menu_of(host, {}, menu_commands::kBookmarkMenu);
}

NativeMenu append_spaces_menu_items(NativeMenuHost& host, std::vector<NativeMenuItem> spaces) {
  if (auto tail = menu_commands::append_entries(host, {}, menu_commands::kSpacesMenuTail, spaces); !tail) {
    return std::unexpected(std::move(tail.error()));
  }
  return spaces;
}

namespace menu_commands {

// One list of a menu: a plain item of a feature switched off goes, and so does a separator that would open the list,
// follow another separator or close the list. Check items, icon items, submenus and the host's predefined entries
// stay.
void prune_menu_items(std::vector<NativeMenuItem>& items, const Keymap& keymap) {
  std::vector<NativeMenuItem> kept;
  kept.reserve(items.size());
  for (NativeMenuItem& item : items) {
    if (item.separator) {
      if (kept.empty() || kept.back().separator) continue;
    } else if (!item.checked && item.submenu.empty() && item.predefined.empty() && item.icon.empty()) {
      const auto feature = core::tool_for_command(item.id);
      if (feature && !keymap.feature_enabled(*feature)) continue;
    }
    kept.push_back(std::move(item));
  }
  if (!kept.empty() && kept.back().separator) kept.pop_back();
  items = std::move(kept);
}

}  // namespace menu_commands

std::vector<NativeMenuItem> filter_menu_by_features(std::vector<NativeMenuItem> items, const Keymap* keymap) {
  if (keymap == nullptr) return items;
  // The submenus of the top level lose their own entries, one level deep; no submenu is removed.
  for (NativeMenuItem& item : items) {
    if (!item.submenu.empty()) menu_commands::prune_menu_items(item.submenu, *keymap);
  }
  menu_commands::prune_menu_items(items, *keymap);
  return items;
}

std::vector<platform::host::MenuItem> host_menu_items(const std::vector<NativeMenuItem>& items) {
  std::vector<platform::host::MenuItem> out;
  out.reserve(items.size());
  for (const NativeMenuItem& item : items) {
    platform::host::MenuItem entry;
    // The host carries its predefined entries out itself; no command runs for them.
    entry.id = item.predefined.empty() ? item.id : std::string();
    entry.predefined = item.predefined;
    entry.label = item.label;
    entry.enabled = item.enabled;
    entry.separator = item.separator;
    entry.accelerator = item.accelerator;
    entry.checked = item.checked;
    entry.submenu = host_menu_items(item.submenu);
    entry.icon = item.icon;
    out.push_back(std::move(entry));
  }
  return out;
}

std::pair<double, double> caller_window_logical_size(platform::host::WindowMenus* windows, std::string_view label) {
  const auto size = windows ? windows->inner_size(label) : std::nullopt;
  if (!size) return {0, 0};
  const double scale = windows->scale_factor(label).value_or(1.0);
  return {size->first / scale, size->second / scale};
}

bool menu_point_in_calling_window(platform::host::WindowMenus* windows, std::string_view label, double x, double y) {
  if (windows == nullptr) return false;
  const auto size = windows->inner_size(label);
  const auto scale = windows->scale_factor(label);
  if (!size || !scale) return false;
  if (!std::isfinite(*scale) || !(*scale > 0)) return false;
  return check_menu_anchor(x, y, size->first / *scale, size->second / *scale).has_value();
}

bool popup_native_menu(const NativeMenuPopups& popups, std::string_view label, double x, double y,
                       const std::vector<NativeMenuItem>& items) {
  if (!popups.windows) return false;
  return popups.windows->popup_menu(label, x, y, host_menu_items(items),
                                    [chosen = popups.chosen, label = std::string(label)](std::optional<std::string> id) {
                                      if (id && chosen) chosen(label, std::move(*id));
                                    });
}

bool popup_native_menu_at_pointer(const NativeMenuPopups& popups, std::string_view label,
                                  const std::vector<NativeMenuItem>& items) {
  if (!popups.windows) return false;
  const auto pointer = popups.windows->pointer_position(label);
  return pointer && popup_native_menu(popups, label, pointer->first, pointer->second, items);
}

CommandWrapper menu_command_wrapper(std::string_view name) {
  using namespace menu_commands;
  struct Built {
    std::string_view name;
    CommandWrapper wrapper;
  };
  static constexpr std::array<Built, 12> kBuilt{{
      {"menu_popup", &menu_popup_command},
      {"tools_menu_popup", &tools_menu_popup_command},
      {"chrome_menu_popup", &chrome_menu_popup_command},
      {"sidebar_menu_popup", &sidebar_menu_popup_command},
      {"add_menu_popup", &add_menu_popup_command},
      {"profile_menu_popup", &profile_menu_popup_command},
      {"spaces_menu_popup", &spaces_menu_popup_command},
      {"bookmark_menu_popup", &bookmark_menu_popup_command},
      {"tab_menu_popup", &tab_menu_popup_command},
      {"run_command", &run_command_command},
      {"extension_action_invoke", &toolbar_action_command<0>},
      {"extension_action_menu", &toolbar_action_command<1>},
  }};
  for (const Built& built : kBuilt) {
    if (built.name == name) return built.wrapper;
  }
  return nullptr;
}

bool WindowSpacesTable::record(std::uint64_t window, const ipc::ItemsState& items) {
  WindowSpacesSnapshot snapshot;
  snapshot.spaces.reserve(items.spaces.size());
  std::optional<ipc::SpaceThemeView> theme;
  for (const ipc::SpaceView& space : items.spaces) {
    snapshot.spaces.push_back({space.id, space.name});
    if (space.id == items.active_space_id) theme = space.theme;
  }
  snapshot.active_space_id = items.active_space_id;
  snapshot.is_private = items.profile && items.profile->kind == ipc::ProfileKindView::Incognito;
  const std::lock_guard lock(mutex_);
  for (Kept& kept : windows_) {
    if (kept.window == window) {
      const bool changed = kept.theme != theme;
      kept.snapshot = std::move(snapshot);
      kept.theme = std::move(theme);
      return changed;
    }
  }
  const bool changed = theme.has_value();
  windows_.push_back({window, std::move(snapshot), std::move(theme)});
  return changed;
}

void WindowSpacesTable::retire(std::uint64_t window) {
  const std::lock_guard lock(mutex_);
  std::erase_if(windows_, [window](const Kept& kept) { return kept.window == window; });
}

WindowSpacesSnapshot WindowSpacesTable::snapshot(std::uint64_t window) const {
  const std::lock_guard lock(mutex_);
  for (const Kept& kept : windows_) {
    if (kept.window == window) return kept.snapshot;
  }
  return {};
}

NativeMenu build_space_items(NativeMenuHost& host, const core::KeymapOverrides& overrides,
                             const WindowSpacesSnapshot& snapshot) {
  const std::vector<NativeMenuEntry> commands = keyboard_menu_entries(overrides);
  std::vector<NativeMenuItem> items;
  items.reserve(snapshot.spaces.size());
  for (std::size_t at = 0; at < snapshot.spaces.size(); ++at) {
    const WindowSpacesSnapshot::Space& space = snapshot.spaces[at];
    NativeMenuItem item{"space.switch=" + space.id, menu_label_text(space.name), true, std::nullopt, false,
                        space.id == snapshot.active_space_id};
    if (at < 9) {
      const std::string select = "space.select." + std::to_string(at + 1);
      const auto row = std::ranges::find(commands, select, &NativeMenuEntry::id);
      if (row != commands.end() && row->accelerator) {
        item.id = select;
        item.accelerator = row->accelerator;
      }
    }
    MenuBuild made = host.make_menu_item(std::move(item));
    if (!made) return std::unexpected(std::move(made.error()));
    items.push_back(std::move(*made));
  }
  return items;
}

}  // namespace nomvel::desktop
