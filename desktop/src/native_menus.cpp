/*
 * Builds the entries of the native menus as NativeMenuItem values, with labels localized by the
 * NativeMenuHost and commands passed through its make_menu_item. Commands with a configurable
 * shortcut are looked up in the effective keymap, while others are built here with a fixed id and
 * English label. The builders return std::expected and stop at the first item that fails, so a
 * caller gets a complete menu or an error, never part of one.
 */
#include <utility>

#include "nomvel/desktop/keymap.hpp"
#include "nomvel/desktop/ui_command_dispatch.hpp"

namespace nomvel::desktop {

namespace native_menus {

MenuBuild build_item(NativeMenuHost& host, std::string id, std::string_view label,
                     std::optional<std::string> accelerator = std::nullopt, bool enabled = true) {
  // Only the label is translated; id and accelerator go through unchanged. The final false marks
  // an ordinary item, where separator() passes true.
  return host.make_menu_item(
      NativeMenuItem{std::move(id), host.localize_native_text(label), enabled, std::move(accelerator), false});
}

// Made without the host, so unlike a command it cannot fail.
NativeMenuItem separator() { return NativeMenuItem{{}, {}, true, std::nullopt, true}; }

}  // namespace native_menus

std::vector<NativeMenuEntry> keyboard_menu_entries(const core::KeymapOverrides& overrides) {
  std::vector<NativeMenuEntry> entries;
  // The Windows accelerators are used whatever platform this runs on, with the overrides applied
  // by the keymap. Ids and labels are copied into strings, so the entries do not depend on the
  // keymap's lifetime.
  for (const core::KeymapEntry& entry : core::effective_keymap(core::AcceleratorPlatform::Windows, overrides, false)) {
    entries.push_back(NativeMenuEntry{std::string(entry.id), std::string(entry.label), entry.accelerator});
  }
  return entries;
}

MenuBuild resolve_native_menu_command(NativeMenuHost& host, std::span<const NativeMenuEntry> entries,
                                      std::string_view id, bool enabled) {
  // The first entry with the id wins. An id the keymap does not hold gives an error that ends in
  // that id, so the message shows which command was asked for.
  for (const NativeMenuEntry& entry : entries) {
    if (entry.id == id) return native_menus::build_item(host, entry.id, entry.label, entry.accelerator, enabled);
  }
  return std::unexpected(std::string(kUnregisteredMenuCommand) + std::string(id));
}

MenuBuild build_quit_menu_item(NativeMenuHost& host) {
  return native_menus::build_item(host, std::string(kQuitCommand), "Quit Nomvel", std::string(kQuitAccelerator));
}

MenuBuild build_bookmark_delete_item(NativeMenuHost& host) {
  return native_menus::build_item(host, "bookmarkmenu.remove", "Delete");
}

// The caller supplies the shortcuts item already built, which lets the menu and the popup share
// this list. The result has five items: shortcuts, diagnostics and about, with a separator after
// each of the first two.
std::expected<std::vector<NativeMenuItem>, std::string> build_help_items(NativeMenuHost& host,
                                                                        NativeMenuItem shortcuts) {
  MenuBuild diagnostics = native_menus::build_item(host, "help.diagnostics", "Diagnostics…");
  if (!diagnostics) return std::unexpected(std::move(diagnostics.error()));
  MenuBuild about = native_menus::build_item(host, "settings.about", "About Nomvel");
  if (!about) return std::unexpected(std::move(about.error()));
  return std::vector<NativeMenuItem>{std::move(shortcuts), native_menus::separator(), std::move(*diagnostics),
                                     native_menus::separator(), std::move(*about)};
}

// Wraps the same items as the popup in a submenu and adds the host's identifier for the help menu.
std::expected<NativeSubmenu, std::string> build_help_menu(NativeMenuHost& host, NativeMenuItem shortcuts) {
  auto items = build_help_items(host, std::move(shortcuts));
  if (!items) return std::unexpected(std::move(items.error()));
  return NativeSubmenu{host.localize_native_text("Help"), host.help_menu_identifier(), std::move(*items)};
}

std::expected<std::vector<NativeMenuItem>, std::string> build_help_popup(NativeMenuHost& host,
                                                                        const core::KeymapOverrides& overrides) {
  const std::vector<NativeMenuEntry> entries = keyboard_menu_entries(overrides);
  // Unlike build_help_menu, the popup resolves the shortcuts item itself, so it shows the
  // accelerator that the given overrides lead to.
  MenuBuild shortcuts = resolve_native_menu_command(host, entries, "settings.shortcuts", true);
  if (!shortcuts) return std::unexpected(std::move(shortcuts.error()));
  return build_help_items(host, std::move(*shortcuts));
}

std::expected<std::vector<NativeMenuItem>, std::string> build_mode_menu(NativeMenuHost& host) {
  MenuBuild browse = native_menus::build_item(host, "mode.browse", "Browse");
  if (!browse) return std::unexpected(std::move(browse.error()));
  MenuBuild work = native_menus::build_item(host, "mode.work", "Work");
  if (!work) return std::unexpected(std::move(work.error()));
  return std::vector<NativeMenuItem>{std::move(*browse), std::move(*work)};
}

}  // namespace nomvel::desktop
