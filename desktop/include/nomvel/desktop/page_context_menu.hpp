#pragma once
// The native page context menu: the items the page engine proposes for a right-click, put into the program's fixed
// order of groups under the program's own names, with the program's own items added where they apply. Each command
// of the menu carries the action its choice stands for: the page engine's command by its id, or one of the
// program's own items by its index.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/engine/context_menu_items.hpp"
#include "nomvel/platform/webview2/values.hpp"

namespace nomvel::desktop {

// One item the page engine proposes, in its order, as the engine reads it.
using ProposedMenuItem = engine::ContextMenuEntry;

// The program's own items, by index.
enum class OwnPageMenuItem : std::uint8_t {
  OpenLinkInSplitView = 0,
  OpenLinkInPrivateWindow = 1,
  SearchImage = 2,
  SearchForSelection = 3,
  HideElements = 4,
};

struct PageMenuAction {
  enum class Kind : std::uint8_t { None, EngineCommand, OwnItem };
  Kind kind = Kind::None;
  std::int32_t value = 0;  // the command id, or the own item's index
  friend bool operator==(const PageMenuAction&, const PageMenuAction&) = default;
};

struct PageMenuEntry {
  enum class Kind : std::uint8_t { Separator, Command, Submenu };
  Kind kind = Kind::Command;
  std::string label;  // a shortcut follows a tab character
  PageMenuAction action;
  bool enabled = true;
  bool checked = false;
  std::vector<PageMenuEntry> children;
  friend bool operator==(const PageMenuEntry&, const PageMenuEntry&) = default;
};

struct PageMenuRequest {
  std::vector<ProposedMenuItem> items;
  std::optional<std::string> link_url;
  std::optional<std::string> source_url;
  std::optional<std::string> selection;
  bool withhold_page_tools = false;
};

// How the menu's English texts become the shown ones: `text` for a text, `key` for a text with a key of its own.
struct PageMenuTexts {
  std::function<std::string(std::string_view english)> text;
  std::function<std::string(std::string_view key, std::string_view english)> key;
};

// None for a separator, and for a submenu that keeps no item.
std::optional<PageMenuEntry> convert_context_menu_item(const ProposedMenuItem& item, const PageMenuTexts& texts);
// The groups' items in order, one separator between two non-empty groups and none at either end.
std::vector<PageMenuEntry> flatten_menu_groups(std::vector<std::vector<PageMenuEntry>> groups);
// The whole menu of a request; empty when nothing would be shown.
std::vector<PageMenuEntry> page_context_menu_entries(const PageMenuRequest& request, const PageMenuTexts& texts);

}  // namespace nomvel::desktop
