#pragma once
// A view's context menu. The browser raises nothing for it, so the layer's world listens for contextmenu on the
// window before any page script: when the page has already prevented the default nothing happens; otherwise the
// browser's own menu is prevented and what was under the pointer is sent to the layer, which raises
// ContextMenuRequested with its menu (context_menu.hpp) and runs the command chosen.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "layer_messages.hpp"
#include "nomvel/platform/cdp/connection.hpp"
#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/webview2/context_menu.hpp"
#include "nomvel/platform/webview2/handler_list.hpp"

namespace nomvel::platform::webview2::chromium {

// The hit a world message reports; none when it is not one.
std::optional<ContextMenuHit> context_menu_hit(const nlohmann::json& message);
// Input.dispatchKeyEvent's editing command for a menu command that edits ("copy", "selectAll", ...); empty otherwise.
std::string_view editing_command(std::string_view name);

class ViewContextMenus final : public WebView_11, public std::enable_shared_from_this<ViewContextMenus> {
 public:
  ViewContextMenus(UiLoop& loop, cdp::Connection& connection, std::string session, LayerWorld& world,
                   LayerMessages& messages);
  static std::string world_script(std::string_view binding);
  void set_sender(WebView* view) { view_ = view; }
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
  void run(const ContextMenuCommand& command, const ContextMenuHit& hit);
  void in_world(const std::string& call);

  UiLoop& loop_;
  cdp::Connection& connection_;
  std::string session_;
  LayerWorld& world_;
  WebView* view_ = nullptr;
  bool closed_ = false;
  bool enabled_ = true;
  HandlerList<WebView, ContextMenuRequestedEventArgs> handlers_;
};

}  // namespace nomvel::platform::webview2::chromium
