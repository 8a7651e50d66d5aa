#pragma once
// A view's context menu. The browser raises nothing for it, so the layer's world listens for contextmenu on the
// window before any page script: when the page has already prevented the default nothing happens; otherwise the
// browser's own menu is prevented and what was under the pointer is sent to the layer, which raises
// ContextMenuRequested with its menu (context_menu.hpp) and runs the command chosen. A menu the host leaves to the
// layer is shown by the program's presenter (context_menu_presenter.hpp); saving a link, an image or a media source
// asks the program's save dialog for the path and loads the resource through the view's page.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "layer_messages.hpp"
#include "nomvel/platform/cdp/connection.hpp"
#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/webview2/context_menu.hpp"
#include "nomvel/platform/webview2/context_menu_presenter.hpp"
#include "nomvel/platform/webview2/save_dialog.hpp"
#include "nomvel/platform/webview2/handler_list.hpp"

namespace nomvel::platform::webview2::chromium {

// The hit a world message reports; none when it is not one.
std::optional<ContextMenuHit> context_menu_hit(const nlohmann::json& message);
// Input.dispatchKeyEvent's editing command for a menu command that edits ("copy", "selectAll", ...); empty otherwise.
std::string_view editing_command(std::string_view name);
// Runs the editing command in the page of `session` as its keyboard shortcut would.
void send_editing_command(cdp::Connection& connection, const std::string& session, std::string_view command);
// The items of a menu as the presenter shows them: separators only between items, none at either end or twice.
std::vector<PresentedMenuItem> presented_items(MenuItems& items);

// The largest image "copyImage" puts on the clipboard.
inline constexpr std::size_t kMaxCopiedImageBytes = 16 * 1024 * 1024;

// What the layer's own menu and its commands need from the program and the view.
struct ContextMenuServices {
  std::shared_ptr<ContextMenuPresenter> presenter;
  std::function<HWND()> window;  // the view's container now, where the menu pops up
  // A point of the page's (CSS pixels) in the container's logical pixels.
  std::function<POINT(POINT)> place;
  std::shared_ptr<SaveDialog> save_dialog;
  std::string save_folder;
  bool saves_refused = false;  // the loader refuses downloads: nothing is saved either
  std::function<bool()> devtools_enabled;
};

class ViewContextMenus final : public WebView_11, public std::enable_shared_from_this<ViewContextMenus> {
 public:
  ViewContextMenus(UiLoop& loop, cdp::Connection& connection, std::string session, LayerWorld& world,
                   LayerMessages& messages);
  static std::string world_script(std::string_view binding);
  void set_sender(WebView* view) { view_ = view; }
  // `frame_id`: the view's main frame, which is also its target.
  void set_services(ContextMenuServices services, std::string frame_id) {
    services_ = std::move(services);
    frame_id_ = std::move(frame_id);
  }
  void close() { closed_ = true; }
  // AreDefaultContextMenusEnabled: off, a right-click shows nothing and raises nothing.
  void set_enabled(bool enabled) { enabled_ = enabled; }
  bool enabled() const { return enabled_; }

  Result<EventToken> add_ContextMenuRequested(EventHandler<WebView, ContextMenuRequestedEventArgs> handler) override {
    return handlers_.add(std::move(handler));
  }
  Hr remove_ContextMenuRequested(EventToken token) override { return handlers_.remove(token); }

 private:
  void requested(ContextMenuHit hit);
  void present(const ContextMenuDecision& decision);
  void run(const ContextMenuCommand& command, const ContextMenuHit& hit);
  void in_world(const std::string& call);
  void save(const std::optional<std::string>& uri);
  void copy_image(const std::optional<std::string>& uri);

  UiLoop& loop_;
  cdp::Connection& connection_;
  std::string session_;
  LayerWorld& world_;
  ContextMenuServices services_;
  std::string frame_id_;
  WebView* view_ = nullptr;
  bool closed_ = false;
  bool enabled_ = true;
  HandlerList<WebView, ContextMenuRequestedEventArgs> handlers_;
};

}  // namespace nomvel::platform::webview2::chromium
