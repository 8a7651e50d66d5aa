#pragma once
// A view's full-screen element. The page's fullscreenchange, seen from the layer's world, becomes
// ContainsFullScreenElementChanged; the browser, asked by the page, also makes its own window as large as the screen,
// which inside our container it must not: the window is put back to the view's bounds each time it moves or grows,
// and the host enlarges the container instead when it wants the view to fill the screen.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "layer_messages.hpp"
#include "nomvel/platform/webview2/handler_list.hpp"
#include "nomvel/platform/win32/x11_display.hpp"

namespace nomvel::platform::webview2::chromium {

class ViewFullScreen final {
 public:
  // `bounds` answers the view's current rectangle in its container.
  ViewFullScreen(LayerMessages& messages, win32::X11Display* display, unsigned long window,
                 std::function<RECT()> bounds);
  ~ViewFullScreen();
  ViewFullScreen(const ViewFullScreen&) = delete;
  ViewFullScreen& operator=(const ViewFullScreen&) = delete;
  static std::string world_script(std::string_view binding);
  void set_sender(WebView* view) { view_ = view; }
  void close();

  bool contains() const { return full_screen_; }
  Result<EventToken> add(EventHandler<WebView, EmptyEventArgs> handler) { return handlers_.add(std::move(handler)); }
  Hr remove(EventToken token) { return handlers_.remove(token); }

 private:
  bool on_event(void* event);

  win32::X11Display* display_;
  unsigned long window_;
  std::function<RECT()> bounds_;
  std::uint64_t filter_ = 0;
  WebView* view_ = nullptr;
  bool full_screen_ = false;
  bool closed_ = false;
  HandlerList<WebView, EmptyEventArgs> handlers_;
};

}  // namespace nomvel::platform::webview2::chromium
