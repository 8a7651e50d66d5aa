#pragma once
// The program's own items of a page's context menu, carried out once the person picked one: a link opened beside
// its page or in the private window, an image or a selected text searched in a new tab, or the element hider of the
// window's chrome. Each is done for the browser window whose privileged web view showed the menu, and for the page
// (its view's item) the menu was opened on.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/message.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/desktop/page_context_menu.hpp"
#include "nomvel/desktop/page_context_menu_host.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::platform::host {
class Application;
class HostWindows;
}  // namespace nomvel::platform::host

namespace nomvel::desktop {

class PendingOperationLedger;

// The image-search service the "Search Image" item sends an image's address to, as the value of "url".
inline constexpr std::string_view kImageSearchEndpoint = "https://lens.google.com/uploadbyurl";

// The item picked, with the text it acts on: the link's address (open link), the image's address (search image)
// or the selected text (search for).
struct PageMenuChoice {
  OwnPageMenuItem kind = OwnPageMenuItem::HideElements;
  std::string text;
  friend bool operator==(const PageMenuChoice&, const PageMenuChoice&) = default;
};

// The choice of an item from the request the menu was built for; none when the request lacks the item's text.
std::optional<PageMenuChoice> page_menu_choice(OwnPageMenuItem item, const PageMenuRequest& request);

// The endpoint's address with the image's address as its query "url"; none when it cannot be built.
std::optional<std::string> image_search_address(std::string_view endpoint, std::string_view image);

// A privileged web view by its label, with its window's native handle when it could be read.
struct PrivilegedViewWindow {
  std::string label;
  std::optional<platform::win32::HWND> handle;
};

// What the items reach of the program. UI thread.
class PageMenuActionHost {
 public:
  virtual ~PageMenuActionHost() = default;
  virtual std::vector<PrivilegedViewWindow> privileged_view_windows() = 0;
  // The browser window a web view's label names; none for any other label.
  virtual std::optional<std::uint64_t> browser_window_for_label(std::string_view label) = 0;
  // The shell while the application's services are in managed state, and the process's ledger.
  virtual const app::ShellActorHandle* app_services_shell() = 0;
  virtual PendingOperationLedger* operation_ledger() = 0;
  // Dispatches "nomvel:ui-command" with the command as detail in the web view; false when not dispatched.
  virtual bool project_ui_command(std::string_view label, std::string_view command) = 0;
};

// The shell operations the items hand over: open the link from its page, beside it (split) or in the private
// window; open an address or a text in a new tab.
app::ShellMessage open_link_from_page_message(core::ids::ItemId source, std::string link, bool private_window);
app::ShellMessage open_in_new_tab_message(std::string text);

// Carries out the choice for the page `source`, in the browser window of the privileged web view whose window is
// `window`. Nothing happens without such a view, for a view of no browser window, or without the application's
// services; what the shell answers the operation is not waited for.
void run_page_menu_action(PageMenuActionHost& host, core::ids::ItemId source, platform::win32::HWND window,
                          const PageMenuChoice& choice);

// The program's items: the privileged web views of the windows `windows` gives (none while it gives none), the
// application's managed services, ledger and browser-window directory, and the chrome's "nomvel:ui-command" sent
// through the window's menu event. UI thread.
OwnPageMenuChoice program_page_menu_actions(platform::host::Application& app,
                                            std::function<const platform::host::HostWindows*()> windows);

}  // namespace nomvel::desktop
