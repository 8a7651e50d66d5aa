#pragma once
// A view's icon. The layer's world watches the document's icon links (the last `<link rel~=icon>`, else the site's
// "/favicon.ico"); a change of the address raises FaviconChanged. GetFavicon loads the icon through the browser (its
// cache, cookies and proxy) and gives it as PNG.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "layer_messages.hpp"
#include "nomvel/platform/cdp/connection.hpp"
#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/webview2/handler_list.hpp"

namespace nomvel::platform::webview2::chromium {

// The largest icon the layer loads.
inline constexpr std::size_t kMaxFaviconBytes = 1024 * 1024;

// The icon's image as PNG: a PNG as it is, an icon file's best image, a JPEG, GIF or WebP re-encoded, an SVG picture
// drawn; none for anything else.
std::optional<std::string> favicon_png(std::string_view bytes);

class ViewFavicon final : public WebView_15, public std::enable_shared_from_this<ViewFavicon> {
 public:
  ViewFavicon(UiLoop& loop, cdp::Connection& connection, std::string session, std::string frame_id,
              LayerMessages& messages);
  static std::string world_script(std::string_view binding);
  void set_sender(WebView* view) { view_ = view; }
  void close() { closed_ = true; }

  Result<EventToken> add_FaviconChanged(EventHandler<WebView, EmptyEventArgs> handler) override {
    return handlers_.add(std::move(handler));
  }
  Hr remove_FaviconChanged(EventToken token) override { return handlers_.remove(token); }
  Result<std::string> get_FaviconUri() override;
  Hr GetFavicon(FaviconImageFormat format, GetFaviconCompleted completed) override;

 private:
  struct Load;
  void read(std::shared_ptr<Load> load);

  UiLoop& loop_;
  cdp::Connection& connection_;
  std::string session_;
  std::string frame_id_;
  WebView* view_ = nullptr;
  bool closed_ = false;
  std::string uri_;
  HandlerList<WebView, EmptyEventArgs> handlers_;
};

}  // namespace nomvel::platform::webview2::chromium
