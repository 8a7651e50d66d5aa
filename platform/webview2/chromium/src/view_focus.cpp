#include "view_focus.hpp"
#include "view_window.hpp"

#include <algorithm>
#include <vector>

// Xlib's macros come last, after every header that might use their words.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace nomvel::platform::webview2::chromium {
namespace {

// Whether `window` is `top` or one of its descendants.
bool inside(::Display* dpy, ::Window window, ::Window top) {
  for (int depth = 0; depth < 64 && window != 0; ++depth) {
    if (window == top) return true;
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(dpy, window, &root, &parent, &children, &count) == 0) return false;
    if (children != nullptr) XFree(children);
    if (window == root) return false;
    window = parent;
  }
  return false;
}

// The window takes focus itself when the window manager offers it (the globally active input model).
void take_focus_protocol(::Display* dpy, ::Window top) {
  XWMHints* hints = XGetWMHints(dpy, top);
  XWMHints updated{};
  if (hints != nullptr) {
    updated = *hints;
    XFree(hints);
  }
  updated.flags |= InputHint;
  updated.input = False;
  XSetWMHints(dpy, top, &updated);
  const Atom take_focus = XInternAtom(dpy, "WM_TAKE_FOCUS", False);
  Atom* protocols = nullptr;
  int count = 0;
  std::vector<Atom> listed;
  if (XGetWMProtocols(dpy, top, &protocols, &count) != 0 && protocols != nullptr) {
    listed.assign(protocols, protocols + count);
    XFree(protocols);
  }
  if (std::find(listed.begin(), listed.end(), take_focus) == listed.end()) listed.push_back(take_focus);
  XSetWMProtocols(dpy, top, listed.data(), static_cast<int>(listed.size()));
}

}  // namespace

ViewFocus::ViewFocus(win32::X11Display* display) : display_(display) {
  if (display_ == nullptr) return;
  filter_ = display_->add_event_filter([this](void* event) { return on_event(event); });
}

ViewFocus::~ViewFocus() {
  if (display_ == nullptr) return;
  display_->remove_event_filter(filter_);
  ::Display* dpy = xlib_display(display_);
  for (const auto& [container, count] : containers_) XUngrabButton(dpy, AnyButton, AnyModifier, container);
  XFlush(dpy);
}

void ViewFocus::add(unsigned long window, unsigned long container) {
  ::Display* dpy = xlib_display(display_);
  const ::Window top = host_top_level(display_, container);
  views_.insert(window);
  top_of_[window] = top;
  container_of_[window] = container;
  if (containers_[container]++ == 0) {
    // On the container, not the top-level window: the window manager holds grabs of its own there. The keyboard is
    // held with the pointer: keys typed while this thread is busy elsewhere would otherwise reach the view before
    // the press that puts them into a field, and be lost. Letting the press go lets them go after it.
    XGrabButton(dpy, AnyButton, AnyModifier, container, True, ButtonPressMask, GrabModeSync, GrabModeSync, None,
                None);
  }
  if (tops_[top]++ == 0) {
    taking_focus_.insert(top);
    take_focus_protocol(dpy, top);
  }
  // Any error is the log's, not that of the next request made under an error trap.
  XSync(dpy, False);
}

void ViewFocus::remove(unsigned long window) {
  views_.erase(window);
  const auto found = top_of_.find(window);
  if (found == top_of_.end()) return;
  const ::Window top = found->second;
  top_of_.erase(found);
  if (const auto last = last_focused_.find(top); last != last_focused_.end() && last->second == window) {
    last_focused_.erase(last);
  }
  // The top-level window keeps taking focus itself (see `taking_focus_`): the window manager is not told otherwise
  // while it is managed.
  if (--tops_[top] == 0) tops_.erase(top);
  const auto container = container_of_.find(window);
  if (container == container_of_.end()) return;
  const ::Window parent = container->second;
  container_of_.erase(container);
  if (--containers_[parent] > 0) return;
  containers_.erase(parent);
  XUngrabButton(xlib_display(display_), AnyButton, AnyModifier, parent);
  XSync(xlib_display(display_), False);
}

void ViewFocus::move(unsigned long window, unsigned long container) {
  if (!views_.contains(window)) return;
  remove(window);
  add(window, container);
}

// The view windows are the browser's and may go at any moment; the walks below run under the display's trap, so a
// window gone ends the walk quietly instead of logging an error or leaving it for another request's trap.
// A focus asked without a time of its own (the host asks for it on every focus event of its windows) is not given
// again to a window that holds it: the server would still take the request's moment as its last focus change, and
// refuse every focus given with an earlier time, as the window manager's offer to the window it was activating
// meanwhile carries (the panel a shortcut shows, say). Its keys would then stay where they were.
void ViewFocus::focus(unsigned long window, unsigned long time) {
  ::Display* dpy = xlib_display(display_);
  if (const auto top = top_of_.find(window); top != top_of_.end()) last_focused_[top->second] = window;
  if (time == CurrentTime) {
    ::Window focused = None;
    int revert = 0;
    XGetInputFocus(dpy, &focused, &revert);
    if (focused == window) return;
  }
  display_->unchecked([&] { XSetInputFocus(dpy, window, RevertToParent, time); });
}

unsigned long ViewFocus::view_at(unsigned long top, int root_x, int root_y) const {
  ::Display* dpy = xlib_display(display_);
  const ::Window root = DefaultRootWindow(dpy);
  unsigned long found = 0;
  (void)display_->trapped([&] {
    ::Window current = top;
    for (int depth = 0; depth < 64; ++depth) {
      if (views_.contains(current)) {
        found = current;
        return;
      }
      int x = 0, y = 0;
      ::Window child = 0;
      if (XTranslateCoordinates(dpy, root, current, root_x, root_y, &x, &y, &child) == 0 || child == 0) return;
      current = child;
    }
  });
  return found;
}

void ViewFocus::start_move(unsigned long view, int root_x, int root_y, unsigned long time) {
  ::Display* dpy = xlib_display(display_);
  const auto top = top_of_.find(view);
  if (top == top_of_.end()) return;
  // The press's grab is ours until the button goes up: it is given up (the keyboard it held with it), so that the
  // window manager can take the pointer for the move.
  XUngrabPointer(dpy, time);
  constexpr long kMoveDirection = 8;  // _NET_WM_MOVERESIZE_MOVE
  constexpr long kNormalSource = 1;
  XEvent message{};
  message.xclient.type = ClientMessage;
  message.xclient.window = top->second;
  message.xclient.message_type = XInternAtom(dpy, "_NET_WM_MOVERESIZE", False);
  message.xclient.format = 32;
  message.xclient.data.l[0] = root_x;
  message.xclient.data.l[1] = root_y;
  message.xclient.data.l[2] = kMoveDirection;
  message.xclient.data.l[3] = Button1;
  message.xclient.data.l[4] = kNormalSource;
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
  XFlush(dpy);
}

bool ViewFocus::on_event(void* raw) {
  auto& event = *static_cast<XEvent*>(raw);
  ::Display* dpy = xlib_display(display_);
  if (event.type == ButtonPress && containers_.contains(event.xbutton.window)) {
    const XButtonEvent& press = event.xbutton;
    if ((press.button == Button4 || press.button == Button5) && (press.state & ControlMask) != 0 && zoom_wheel_) {
      if (const unsigned long view = view_at(press.window, press.x_root, press.y_root); view != 0) {
        zoom_wheel_(view, press.button == Button4 ? 1 : -1);
        XAllowEvents(dpy, AsyncBoth, press.time);
        XFlush(dpy);
        return true;
      }
    }
    constexpr unsigned kHeldModifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
    if (press.button == Button1 && (press.state & kHeldModifiers) == 0 && drags_) {
      const unsigned long view = view_at(press.window, press.x_root, press.y_root);
      int x = 0, y = 0;
      ::Window child = 0;
      if (view != 0 && XTranslateCoordinates(dpy, DefaultRootWindow(dpy), view, press.x_root, press.y_root, &x, &y,
                                             &child) != 0 &&
          drags_(view, x, y)) {
        focus(view, press.time);
        start_move(view, press.x_root, press.y_root, press.time);
        return true;
      }
    }
    ::Window focused = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focused, &revert);
    if (const unsigned long view = view_at(press.window, press.x_root, press.y_root); view != 0) {
      focus(view, press.time);
    } else if (views_.contains(focused)) {
      // A press beside the views takes the focus from a view.
      XSetInputFocus(dpy, host_top_level(display_, press.window), RevertToParent, press.time);
    }
    // The press goes on to the window under the pointer as if nothing had held it, and the keys held behind it
    // follow it to the focus just given.
    XAllowEvents(dpy, ReplayPointer, press.time);
    XFlush(dpy);
    return true;
  }
  if (event.type == ConfigureNotify && tops_.contains(event.xconfigure.window)) {
    // The host's window moved: each view in it learns its new place on the screen. The window stand-ins see the
    // event too.
    for (const auto& [view, top] : top_of_) {
      if (top == event.xconfigure.window) tell_view_window_position(display_, view);
    }
    return false;
  }
  if (event.type == FocusIn && (event.xfocus.mode == NotifyNormal || event.xfocus.mode == NotifyWhileGrabbed) &&
      (event.xfocus.detail == NotifyAncestor || event.xfocus.detail == NotifyInferior ||
       event.xfocus.detail == NotifyNonlinear)) {
    // One of the host's own windows took the focus (the details above name the focused window itself): it is the one
    // its top-level window gives it back to, as a view given the focus is.
    if (!taking_focus_.empty()) {
      if (const unsigned long top = host_top_level(display_, event.xfocus.window); taking_focus_.contains(top)) {
        last_focused_[top] = event.xfocus.window;
      }
    }
    return false;
  }
  if (event.type == DestroyNotify) {
    taking_focus_.erase(event.xdestroywindow.window);
    last_focused_.erase(event.xdestroywindow.window);
    return false;
  }
  if (event.type == ClientMessage && taking_focus_.contains(event.xclient.window) &&
      event.xclient.message_type == XInternAtom(dpy, "WM_PROTOCOLS", False) &&
      static_cast<Atom>(event.xclient.data.l[0]) == XInternAtom(dpy, "WM_TAKE_FOCUS", False)) {
    const auto time = static_cast<Time>(event.xclient.data.l[1]);
    ::Window root = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned mask = 0;
    XQueryPointer(dpy, event.xclient.window, &root, &child, &root_x, &root_y, &x, &y, &mask);
    ::Window focused = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focused, &revert);
    // The focused window may be another client's, gone while its ancestors are walked.
    bool within = false;
    (void)display_->trapped([&] { within = inside(dpy, focused, event.xclient.window); });
    const ::Window top = event.xclient.window;
    // The window manager offers the focus back whenever a window it focused goes (a window the browser mapped for a
    // view to come, say): a window of ours that holds it keeps it, and the view the person was typing into gets it
    // back, whatever the pointer rests over; only a window none of whose views had it gives it to the one under the
    // pointer.
    if (within) return true;
    const auto last = last_focused_.find(top);
    XWindowAttributes shown{};
    bool last_shown = false;
    if (last != last_focused_.end()) {
      (void)display_->trapped([&] {
        last_shown = XGetWindowAttributes(dpy, last->second, &shown) != 0 && shown.map_state == IsViewable;
      });
    }
    if (last_shown) {
      focus(last->second, time);
    } else if (const unsigned long view = view_at(top, root_x, root_y); view != 0) {
      focus(view, time);
    } else {
      XSetInputFocus(dpy, top, RevertToParent, time);
      XFlush(dpy);
    }
    return true;
  }
  return false;
}

}  // namespace nomvel::platform::webview2::chromium
