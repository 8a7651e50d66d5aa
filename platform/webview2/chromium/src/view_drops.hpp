#pragma once
// External drops on adopted browser windows. A window takes drags from other programs by carrying XdndAware; a view
// that refuses them has the property taken off its window, and taken off again whenever the browser sets it anew. When
// drops are allowed again, the browser's own value is put back.

#include <cstdint>
#include <map>

#include "nomvel/platform/win32/x11_display.hpp"

namespace nomvel::platform::webview2::chromium {

class ViewDrops {
 public:
  explicit ViewDrops(win32::X11Display* display);
  ~ViewDrops();
  ViewDrops(const ViewDrops&) = delete;
  ViewDrops& operator=(const ViewDrops&) = delete;

  void refuse(unsigned long window);
  void allow(unsigned long window);
  // The view's window is leaving (its view closed).
  void forget(unsigned long window);

 private:
  bool on_event(void* event);
  // Takes XdndAware off the window, keeping what it said.
  void strip(unsigned long window);

  win32::X11Display* display_;
  std::uint64_t filter_ = 0;
  std::map<unsigned long, long> refused_;  // window → the browser's XdndAware version (0: none seen)
};

}  // namespace nomvel::platform::webview2::chromium
