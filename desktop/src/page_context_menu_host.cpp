/*
 * Shows a page's context menu as a native popup and answers the page engine with the choice. The
 * pending request is taken over, its items are read and rearranged, and the resulting entries
 * become host items whose ids index a list of actions. When the popup closes, its callback turns
 * the id back into an action and either selects an engine command or calls the program's own
 * handler. The request record is held until then, because dropping it is what answers the engine.
 */
#include "nomvel/desktop/page_context_menu_host.hpp"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/desktop/native_text.hpp"
#include "nomvel/engine/context_menu_items.hpp"
#include "nomvel/engine/view_handlers.hpp"
#include "nomvel/platform/host/native_ui.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/win32/window_system.hpp"

namespace nomvel::desktop {

namespace page_context_menu_host {

namespace wv = platform::webview2;

// The host's items; a command's id is its 1-based place in `actions`.
std::vector<platform::host::MenuItem> host_items(const std::vector<PageMenuEntry>& entries,
                                                 std::vector<PageMenuAction>& actions) {
  std::vector<platform::host::MenuItem> items;
  for (const PageMenuEntry& entry : entries) {
    platform::host::MenuItem item;
    if (entry.kind == PageMenuEntry::Kind::Separator) {
      item.separator = true;
    } else if (entry.kind == PageMenuEntry::Kind::Submenu) {
      item.label = entry.label;
      // The nested call appends to the same `actions`, so ids stay unique across the whole menu.
      // An item, a submenu of two and a further item get ids 1, 2 and 3, and 4; the submenu itself
      // gets none.
      item.submenu = host_items(entry.children, actions);
    } else {
      // Pushed before the id is read from the size, so the first id is 1 and 0 stays free to mean
      // no choice.
      actions.push_back(entry.action);
      item.id = std::to_string(actions.size());
      item.label = entry.label;
      item.enabled = entry.enabled;
      if (entry.checked) item.checked = true;
    }
    items.push_back(std::move(item));
  }
  return items;
}

class NativePageContextMenus final : public engine::WindowsMenuHandler {
 public:
  NativePageContextMenus(platform::host::NativeUi& ui, platform::win32::WindowSystem& windows,
                         OwnPageMenuChoice own_item)
      : ui_(ui), windows_(windows), own_item_(std::move(own_item)) {}

  // Returns false when this handler shows nothing and leaves the menu to the page engine, and true
  // once it has taken the request over, even if no popup appears.
  bool show_windows_menu(engine::ViewKey view, const engine::ContextMenuTargetDetails& details,
                         platform::win32::HWND root_window, platform::win32::POINT screen_position) override {
    auto record = engine::take_pending_windows_menu();
    if (!record || !record->args) return false;
    // Until the menu is up, a failure leaves the page engine's own menu of the filtered items to be shown.
    const auto fall_back = [&record] {
      (void)record->args->put_Handled(false);
      return false;
    };
    const auto collection = record->args->get_MenuItems();
    if (!collection || !*collection) return fall_back();
    int budget = engine::kContextMenuItemBudget;
    auto proposed = engine::read_context_menu_items(**collection, false, budget);
    if (!proposed) return fall_back();
    PageMenuRequest request;
    request.items = std::move(*proposed);
    request.link_url = details.link_uri;
    // Only an image's source is passed on, so the image search item is not offered for other kinds
    // of target.
    if (details.kind == wv::ContextMenuTargetKind::IMAGE) request.source_url = details.source_uri;
    request.selection = details.selection;
    const std::vector<PageMenuEntry> entries =
        page_context_menu_entries(request, {localize_native_text, lookup_native_text});
    if (entries.empty()) return true;  // nothing to show: the request is answered as it is dropped
    std::vector<PageMenuAction> actions;
    std::vector<platform::host::MenuItem> items = host_items(entries, actions);
    platform::win32::POINT origin{};
    // Maps the client area's corner (0, 0) to screen pixels, so that subtracting it makes the
    // click position relative to the window.
    if (windows_.ClientToScreen(root_window, &origin) == platform::win32::FALSE) return fall_back();
    // The popup takes its position in units of 96 per inch. At 144 DPI the scale is 1.5, so a
    // click at screen x 450 in a window whose client area starts at 150 lands at 200. A scale of
    // zero would divide by zero, so 1.0 stands in for it.
    const double scale = static_cast<double>(windows_.GetDpiForWindow(root_window)) / 96.0;
    const double x = (screen_position.x - origin.x) / (scale > 0 ? scale : 1.0);
    const double y = (screen_position.y - origin.y) / (scale > 0 ? scale : 1.0);
    // From here `fall_back` must not be called, since it works on the record that is moved out
    // here. The callback shares ownership, which keeps the record alive after this method returns
    // and while the menu is open.
    auto held = std::make_shared<engine::PendingWindowsMenu>(std::move(*record));
    // A menu that cannot be shown answers no choice: the request is answered as `held` goes.
    (void)ui_.popup_menu(
        root_window, x, y, std::move(items),
        [held, actions = std::move(actions), request = std::move(request), root_window,
         source = core::ids::ItemId(core::Ulid{view.high, view.low}),
         own_item = own_item_](std::optional<std::string> id) mutable {
          std::size_t chosen = 0;
          if (id) {
            const auto [end, error] = std::from_chars(id->data(), id->data() + id->size(), chosen);
            // The whole text must be a number: "2x" parses as 2 but leaves a character over, so it
            // counts as no choice. The range check below also rejects ids beyond the list.
            if (error != std::errc() || end != id->data() + id->size()) chosen = 0;
          }
          if (chosen >= 1 && chosen <= actions.size()) {
            const PageMenuAction& action = actions[chosen - 1];
            if (action.kind == PageMenuAction::Kind::EngineCommand && held->args) {
              (void)held->args->put_SelectedCommandId(action.value);
            } else if (action.kind == PageMenuAction::Kind::OwnItem && own_item) {
              // The handler gets the same request the menu was built from, so it acts on the link,
              // image or selection that was current when the menu opened. It runs before the
              // record is dropped.
              own_item(source, root_window, static_cast<OwnPageMenuItem>(action.value), request);
            }
          }
          // Dropping the record answers the request: the page engine runs the selected command, if any.
          held.reset();
        });
    return true;
  }

 private:
  // Both services are held by reference and must outlive this handler.
  platform::host::NativeUi& ui_;
  platform::win32::WindowSystem& windows_;
  OwnPageMenuChoice own_item_;
};

}  // namespace page_context_menu_host

std::shared_ptr<engine::WindowsMenuHandler> native_page_context_menus(platform::host::NativeUi& ui,
                                                                      platform::win32::WindowSystem& windows,
                                                                      OwnPageMenuChoice own_item) {
  return std::make_shared<page_context_menu_host::NativePageContextMenus>(ui, windows, std::move(own_item));
}

}  // namespace nomvel::desktop
