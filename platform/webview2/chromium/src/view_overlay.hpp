#pragma once
// The fallback way of hosting a view: its window is not adopted into the container but stays a top-level window that
// the window manager keeps above our own, undecorated (_MOTIF_WM_HINTS), transient for our top-level window
// (WM_TRANSIENT_FOR) and off the taskbar and pager, and the layer keeps it over the container's rectangle on the
// screen. Nothing clips it to the container, and it follows a move of the host a moment later.

#include <cstdint>
#include <map>

#include "nomvel/platform/webview2/values.hpp"
#include "nomvel/platform/win32/x11_display.hpp"

namespace nomvel::platform::webview2::chromium {

class ViewOverlay {
 public:
  explicit ViewOverlay(win32::X11Display* display);
  ~ViewOverlay();
  ViewOverlay(const ViewOverlay&) = delete;
  ViewOverlay& operator=(const ViewOverlay&) = delete;

  // The window, withdrawn, becomes an overlay of `container` at `bounds` (in the container's coordinates) and is
  // mapped.
  void add(unsigned long window, unsigned long container, RECT bounds);
  void remove(unsigned long window);
  // New bounds, or a new container.
  void place(unsigned long window, unsigned long container, RECT bounds);
  // Puts the window over its container again (after the host moved).
  void follow(unsigned long window);
  // Iconified (the browser reads the window manager's hidden state: its page turns "hidden") or shown again.
  void show(unsigned long window, bool shown);

 private:
  struct Placed {
    unsigned long container;
    unsigned long top;
    RECT bounds;
  };
  bool on_event(void* event);

  win32::X11Display* display_;
  std::uint64_t filter_ = 0;
  std::map<unsigned long, Placed> views_;
};

}  // namespace nomvel::platform::webview2::chromium
