#pragma once
// The popup that shows a view's context menu when its host leaves the menu to the web-view layer (ContextMenuRequested
// not handled, its items possibly cut down). The layer draws no menu of its own: the program hands it the one menu
// implementation it has; without one, such a menu is not shown.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2 {

struct PresentedMenuItem {
  std::int32_t command_id = 0;
  std::string name;  // WebView2's item name ("copyLinkLocation")
  std::string label;
  ContextMenuItemKind kind = ContextMenuItemKind::COMMAND;
  bool enabled = true;
  bool checked = false;
  std::vector<PresentedMenuItem> children;  // a submenu's
  friend bool operator==(const PresentedMenuItem&, const PresentedMenuItem&) = default;
};

class ContextMenuPresenter {
 public:
  virtual ~ContextMenuPresenter() = default;
  // The chosen item's command id, or none when the menu was dismissed; answered at most once, on the layer's loop.
  using Chosen = std::move_only_function<void(std::optional<std::int32_t> command_id)>;
  // Pops the menu up at `at`, in logical pixels of `window`'s client area; false when it could not be shown
  // (`chosen` is then dropped uncalled).
  virtual bool show_context_menu(HWND window, POINT at, std::vector<PresentedMenuItem> items, Chosen chosen) = 0;
};

}  // namespace nomvel::platform::webview2
