#pragma once
// The page context menus the web-view layer leaves to the program, shown as the host's own popup menus (one menu
// implementation for the whole program). An item's id is its command id in decimal.

#include <memory>
#include <vector>

#include "nomvel/platform/host/native_ui.hpp"
#include "nomvel/platform/webview2/context_menu_presenter.hpp"

namespace nomvel::platform::host {

// The host's items of a layer's menu: check boxes and radio items are check items.
std::vector<MenuItem> native_menu_items(const std::vector<webview2::PresentedMenuItem>& items);

// A presenter on `ui`, which must outlive it; main thread.
std::shared_ptr<webview2::ContextMenuPresenter> page_context_menu_presenter(NativeUi& ui);

}  // namespace nomvel::platform::host
