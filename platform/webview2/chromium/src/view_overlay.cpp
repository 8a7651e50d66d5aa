/*
 * Keeps top-level windows lying over the rectangles of containers they are not children of, by
 * turning container coordinates into root coordinates and moving each window there. `add` records
 * a window's container, top-level window and bounds, and gives it its window manager properties
 * before mapping it. `place`, `follow` and the event filter later move it from that record. The
 * filter matches the ConfigureNotify of a recorded top-level window, so a move of the host carries
 * its overlays along.
 */
#include "view_overlay.hpp"

#include <algorithm>

#include "view_window.hpp"

// Xlib's macros come last, after every header that might use their words.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace nomvel::platform::webview2::chromium {
namespace {

// The container's rectangle on the screen, moved by `bounds`.
void screen_rect(::Display* dpy, ::Window container, RECT bounds, int& x, int& y) {
  ::Window child = 0;
  // With the container at (100, 50) on the root and bounds starting at (10, 20), the result is
  // (110, 70).
  XTranslateCoordinates(dpy, container, DefaultRootWindow(dpy), bounds.left, bounds.top, &x, &y, &child);
}

void move_over(::Display* dpy, ::Window window, ::Window container, RECT bounds) {
  int x = 0, y = 0;
  screen_rect(dpy, container, bounds, x, y);
  // X refuses a zero width or height with BadValue, so bounds of 0 by 300 become a window of 1 by
  // 300.
  XMoveResizeWindow(dpy, window, x, y, static_cast<unsigned>(std::max(bounds.width(), 1)),
                    static_cast<unsigned>(std::max(bounds.height(), 1)));
}

}  // namespace

ViewOverlay::ViewOverlay(win32::X11Display* display) : display_(display) {
  if (display_ == nullptr) return;
  filter_ = display_->add_event_filter([this](void* event) { return on_event(event); });
}

ViewOverlay::~ViewOverlay() {
  // The filter captures `this`, so it must not outlive the object.
  if (display_ != nullptr) display_->remove_event_filter(filter_);
}

void ViewOverlay::add(unsigned long window, unsigned long container, RECT bounds) {
  ::Display* dpy = xlib_display(display_);
  const ::Window top = host_top_level(display_, container);
  views_[window] = Placed{container, top, bounds};
  // No decorations (the Motif hints: flags = decorations, decorations = none).
  const long motif[5] = {2, 0, 0, 0, 0};
  const Atom motif_hints = XInternAtom(dpy, "_MOTIF_WM_HINTS", False);
  XChangeProperty(dpy, window, motif_hints, motif_hints, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(motif), 5);
  XSetTransientForHint(dpy, window, top);
  const Atom states[2] = {XInternAtom(dpy, "_NET_WM_STATE_SKIP_TASKBAR", False),
                          XInternAtom(dpy, "_NET_WM_STATE_SKIP_PAGER", False)};
  // Written directly because the window is not mapped yet; once the window manager handles it,
  // state changes are requested by a message to the root.
  XChangeProperty(dpy, window, XInternAtom(dpy, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(states), 2);
  // The window manager keeps the position we give.
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  XSetWMNormalHints(dpy, window, &hints);
  move_over(dpy, window, container, bounds);
  XMapWindow(dpy, window);
  // Where the window is watched for its placement by the window manager.
  XSync(dpy, False);
}

void ViewOverlay::remove(unsigned long window) { views_.erase(window); }

void ViewOverlay::place(unsigned long window, unsigned long container, RECT bounds) {
  const auto found = views_.find(window);
  if (found == views_.end()) return;
  ::Display* dpy = xlib_display(display_);
  if (found->second.container != container) {
    found->second.container = container;
    // `on_event` compares against this window: left stale, it would follow the old host's moves
    // and miss the new one's.
    found->second.top = host_top_level(display_, container);
    XSetTransientForHint(dpy, window, found->second.top);
  }
  found->second.bounds = bounds;
  move_over(dpy, window, container, bounds);
  XFlush(dpy);
}

void ViewOverlay::follow(unsigned long window) {
  const auto found = views_.find(window);
  if (found == views_.end()) return;
  ::Display* dpy = xlib_display(display_);
  move_over(dpy, window, found->second.container, found->second.bounds);
  XFlush(dpy);
}

void ViewOverlay::show(unsigned long window, bool shown) {
  ::Display* dpy = xlib_display(display_);
  if (shown) {
    XMapWindow(dpy, window);
    follow(window);
  } else {
    // This only asks the window manager to iconify the window.
    XIconifyWindow(dpy, window, DefaultScreen(dpy));
  }
  XFlush(dpy);
}

bool ViewOverlay::on_event(void* raw) {
  const auto& event = *static_cast<XEvent*>(raw);
  if (event.type != ConfigureNotify) return false;
  ::Display* dpy = xlib_display(display_);
  // Several views may share one top-level window, so the walk goes on after a match.
  for (const auto& [window, placed] : views_) {
    if (placed.top == event.xconfigure.window) move_over(dpy, window, placed.container, placed.bounds);
  }
  XFlush(dpy);
  return false;
}

}  // namespace nomvel::platform::webview2::chromium
