#pragma once
// The page engine's hook for its pages' context menus on the UI thread: the request the engine keeps pending is
// taken, its items read, the native page context menu popped up over the host's menus at the click, and the choice
// handed back. A choice of the page engine's command goes back to the request as its selected command; a choice of
// one of the program's own items goes to `own_item`; either way the request is answered when the menu closes.

#include <functional>
#include <memory>

#include "nomvel/core/ids.hpp"
#include "nomvel/desktop/page_context_menu.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::engine {
class WindowsMenuHandler;
}
namespace nomvel::platform::host {
class NativeUi;
}
namespace nomvel::platform::win32 {
class WindowSystem;
}

namespace nomvel::desktop {

// The page (its view's item) the menu was opened on, the browser window that showed it, the own item chosen and the
// request it was chosen for.
using OwnPageMenuChoice = std::function<void(core::ids::ItemId source, platform::win32::HWND window,
                                             OwnPageMenuItem item, const PageMenuRequest& request)>;

// `ui` and `windows` must outlive the handler; UI thread.
std::shared_ptr<engine::WindowsMenuHandler> native_page_context_menus(platform::host::NativeUi& ui,
                                                                      platform::win32::WindowSystem& windows,
                                                                      OwnPageMenuChoice own_item);

}  // namespace nomvel::desktop
