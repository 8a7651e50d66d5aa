/*
 * Tracks whether the page has a full-screen element and holds the browser's window at the view's
 * bounds. The two halves are independent: a script message updates full_screen_ and raises the
 * event, while an X event filter answers moves and resizes of the window. close() ends both.
 */
#include "full_screen.hpp"

#include "nomvel/platform/webview2/navigation_args.hpp"

// Xlib's macros come last, after every header that might use their words.
#include <X11/Xlib.h>

namespace nomvel::platform::webview2::chromium {
namespace {

// Only a change of state is posted: going from one full-screen element to another one nested in it
// keeps `now` true and sends nothing.
constexpr std::string_view kFullScreenScript = R"JS(
let last = false;
const tell = () => {
  const now = !!document.fullscreenElement;
  if (now !== last) {
    last = now;
    post({k: 'fullscreen', on: now});
  }
};
document.addEventListener('fullscreenchange', tell, true);
)JS";

}  // namespace

ViewFullScreen::ViewFullScreen(LayerMessages& messages, win32::X11Display* display, unsigned long window,
                               std::function<RECT()> bounds)
    : display_(display), window_(window), bounds_(std::move(bounds)) {
  messages.on("fullscreen", [this](const nlohmann::json& message) {
    const bool on = message.value("on", false);
    if (closed_ || on == full_screen_) return;
    // Set before the raise, so a handler that calls contains() sees the new state. Without a
    // sender the state is still kept.
    full_screen_ = on;
    NoEventArgs args;
    if (view_ != nullptr) handlers_.raise(*view_, args);
  });
  // The container selects its children's structure changes, so their ConfigureNotify reaches us.
  if (display_ != nullptr) filter_ = display_->add_event_filter([this](void* event) { return on_event(event); });
}

ViewFullScreen::~ViewFullScreen() { close(); }

void ViewFullScreen::close() {
  closed_ = true;
  if (display_ != nullptr && filter_ != 0) display_->remove_event_filter(filter_);
  // Zeroed so that the destructor's call after an explicit close() removes nothing twice.
  filter_ = 0;
}

std::string ViewFullScreen::world_script(std::string_view binding) {
  return "(() => {\n" + layer_post_function(binding) + std::string(kFullScreenScript) + "})();";
}

bool ViewFullScreen::on_event(void* raw) {
  const auto& event = *static_cast<XEvent*>(raw);
  // Synthetic events are skipped because window managers send them with root coordinates, which do
  // not compare with bounds inside the container.
  if (event.type != ConfigureNotify || event.xconfigure.window != window_ || event.xconfigure.send_event) return false;
  const RECT bounds = bounds_();
  const XConfigureEvent& configure = event.xconfigure;
  // X rejects a zero width or height, so empty bounds become 1 by 1.
  const int width = std::max(bounds.width(), 1), height = std::max(bounds.height(), 1);
  // Our own XMoveResizeWindow brings a ConfigureNotify too; it matches here, which ends the
  // exchange instead of looping.
  if (configure.x == bounds.left && configure.y == bounds.top && configure.width == width &&
      configure.height == height) {
    return false;
  }
  // The browser moved or grew its own window (its full screen): back into the view's place.
  auto* dpy = static_cast<::Display*>(display_->native());
  XMoveResizeWindow(dpy, window_, bounds.left, bounds.top, static_cast<unsigned>(width),
                    static_cast<unsigned>(height));
  XFlush(dpy);
  return false;
}

}  // namespace nomvel::platform::webview2::chromium
