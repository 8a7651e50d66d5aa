#include "view_drops.hpp"
#include "view_window.hpp"

// Xlib's macros come last, after every header that might use their words.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace nomvel::platform::webview2::chromium {
ViewDrops::ViewDrops(win32::X11Display* display) : display_(display) {
  if (display_ == nullptr) return;
  filter_ = display_->add_event_filter([this](void* event) { return on_event(event); });
}

ViewDrops::~ViewDrops() {
  if (display_ != nullptr) display_->remove_event_filter(filter_);
}

// The windows are the browser's, which may close them at any moment: each change runs under the display's trap.
void ViewDrops::strip(unsigned long window) {
  ::Display* dpy = xlib_display(display_);
  const Atom aware = XInternAtom(dpy, "XdndAware", False);
  (void)display_->trapped([&] {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, window, aware, 0, 1, True, XA_ATOM, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr && format == 32 && count == 1) {
      refused_[window] = reinterpret_cast<const long*>(data)[0];
    }
    if (data != nullptr) XFree(data);
  });
}

void ViewDrops::refuse(unsigned long window) {
  ::Display* dpy = xlib_display(display_);
  if (!refused_.contains(window)) refused_[window] = 0;
  // The property's changes reach us too (each client has its own selection of a window's events).
  (void)display_->trapped([&] { XSelectInput(dpy, window, PropertyChangeMask); });
  strip(window);
}

void ViewDrops::allow(unsigned long window) {
  const auto found = refused_.find(window);
  if (found == refused_.end()) return;
  const long version = found->second;
  refused_.erase(found);
  ::Display* dpy = xlib_display(display_);
  (void)display_->trapped([&] {
    XSelectInput(dpy, window, NoEventMask);
    if (version != 0) {
      XChangeProperty(dpy, window, XInternAtom(dpy, "XdndAware", False), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&version), 1);
    }
  });
}

void ViewDrops::forget(unsigned long window) { refused_.erase(window); }

bool ViewDrops::on_event(void* raw) {
  const auto& event = *static_cast<XEvent*>(raw);
  if (event.type != PropertyNotify || event.xproperty.state != PropertyNewValue) return false;
  if (!refused_.contains(event.xproperty.window)) return false;
  if (event.xproperty.atom != XInternAtom(xlib_display(display_), "XdndAware", False)) return false;
  strip(event.xproperty.window);
  return true;
}

}  // namespace nomvel::platform::webview2::chromium
