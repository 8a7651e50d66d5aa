#pragma once
// The items the page engine proposes for a right-click, read once for the program's native menu. The read is bounded
// by one budget of items shared by every level, so a page cannot make the menu, or the time to read it, grow
// without limit.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/platform/webview2/values.hpp"

namespace nomvel::platform::webview2 {
class ContextMenuItemCollection;
}

namespace nomvel::engine {

inline constexpr int kContextMenuItemBudget = 96;
// Longest name, label and shortcut text taken, in UTF-16 units.
inline constexpr std::size_t kContextMenuEntryTextUnits = 256;

// One proposed item, in the page engine's order: a separator, a command, or a submenu of one level with at least one
// entry. A name or label over the bound is empty; a shortcut over it, or an empty one, is absent.
struct ContextMenuEntry {
  platform::webview2::ContextMenuItemKind kind = platform::webview2::ContextMenuItemKind::COMMAND;
  std::string name;  // the engine's non-localized name ("saveImageAs"), compared byte for byte
  std::string label;
  std::optional<std::string> shortcut;
  std::int32_t command_id = 0;
  bool enabled = true;
  bool checked = false;  // only for check box and radio items
  std::vector<ContextMenuEntry> children;  // a submenu's
  friend bool operator==(const ContextMenuEntry&, const ContextMenuEntry&) = default;
};

// The collection's entries while `budget` lasts (each item taken, separators and submenu children included, lowers
// it by one). A submenu inside a submenu, and an empty submenu, are left out. Any failed call for an item gives none.
std::optional<std::vector<ContextMenuEntry>> read_context_menu_items(
    platform::webview2::ContextMenuItemCollection& items, bool inside_submenu, int& budget);

}  // namespace nomvel::engine
