#pragma once
// Whether a process shows a window of its own on the screen as a top-level window, as the cases that watch the
// browsers' windows before the layer adopts or withdraws them ask; the pop-ups shown, as the menu cases ask.

#include <sys/types.h>

#include <set>
#include <vector>

// Xlib's macros come last, after every header that might use their words.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace top_level_windows {

// The process a window names as its own (_NET_WM_PID); 0 when it names none or is gone.
inline pid_t owner_of(::Display* dpy, ::Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  pid_t owner = 0;
  if (XGetWindowProperty(dpy, window, XInternAtom(dpy, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32 && count == 1) {
    owner = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data != nullptr) XFree(data);
  return owner;
}

// A viewable child of the root, or of a window manager's frame there, that names `pid` as its process. The caller's
// error handler covers windows that go while they are looked at.
inline bool shows_a_top_level_of(::Display* dpy, pid_t pid) {
  const auto owned_and_viewable = [&](::Window window) {
    const bool owned = owner_of(dpy, window) == pid;
    XWindowAttributes attributes{};
    return owned && XGetWindowAttributes(dpy, window, &attributes) != 0 && attributes.map_state == IsViewable;
  };
  const auto children = [&](::Window window) {
    ::Window root = 0, parent = 0;
    ::Window* listed = nullptr;
    unsigned int count = 0;
    std::vector<::Window> found;
    if (XQueryTree(dpy, window, &root, &parent, &listed, &count) != 0 && listed != nullptr) {
      found.assign(listed, listed + count);
      XFree(listed);
    }
    return found;
  };
  for (const ::Window top : children(DefaultRootWindow(dpy))) {
    if (owned_and_viewable(top)) return true;
    for (const ::Window client : children(top)) {
      if (owned_and_viewable(client)) return true;
    }
  }
  return false;
}

// The pop-up windows on the screen now: the root's children that are shown and placed by no window manager (menus
// that are up among them).
inline std::set<::Window> shown_popups(::Display* dpy) {
  std::set<::Window> popups;
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count) == 0) return popups;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(dpy, children[i], &attributes) != 0 && attributes.override_redirect &&
        attributes.map_state == IsViewable) {
      popups.insert(children[i]);
    }
  }
  if (children != nullptr) XFree(children);
  return popups;
}

}  // namespace top_level_windows
