#pragma once
// What the web-view layer leaves to the program for its pages: their context menus, shown as the host's own popup
// menus (one menu implementation for the whole program; an item's id is its command id in decimal), and the path a
// save asks for, chosen in the host's file chooser.

#include <memory>
#include <vector>

#include "nomvel/platform/host/native_ui.hpp"
#include "nomvel/platform/webview2/context_menu_presenter.hpp"
#include "nomvel/platform/webview2/save_dialog.hpp"

namespace nomvel::platform::host {

// The host's items of a layer's menu: check boxes and radio items are check items.
std::vector<MenuItem> native_menu_items(const std::vector<webview2::PresentedMenuItem>& items);

// A presenter on `ui`, which must outlive it; main thread.
std::shared_ptr<webview2::ContextMenuPresenter> page_context_menu_presenter(NativeUi& ui);

// A save chooser on `ui`, which must outlive it; main thread. It starts in the suggested path's folder and offers its
// file name.
std::shared_ptr<webview2::SaveDialog> page_save_dialog(NativeUi& ui);
// The chooser of a page's file input, over the same chooser: it starts in the person's own home. It picks one file
// at a time, also for an input that takes several.
std::shared_ptr<webview2::OpenDialog> page_open_dialog(NativeUi& ui);

}  // namespace nomvel::platform::host
