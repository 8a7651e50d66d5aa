/*
 * Shows, hides, locates and releases single view windows, and finds the host window above a given
 * one. The helpers in the unnamed namespace make the plain Xlib calls, and the public functions
 * wrap them in the display's trap. Results leave the trap through captured variables set
 * beforehand to a fallback, so a failed request still gives a usable answer.
 */
#include "view_window.hpp"

// Xlib's macros come last, after every header that might use their words.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace nomvel::platform::webview2::chromium {
namespace {

void set_shown_untrapped(::Display* dpy, unsigned long window, bool shown) {
  const Atom state = XInternAtom(dpy, "_NET_WM_STATE", False);
  if (shown) {
    // Deleting the property drops every state in it, not just the hidden one.
    XDeleteProperty(dpy, window, state);
    XMapWindow(dpy, window);
  } else {
    const Atom hidden = XInternAtom(dpy, "_NET_WM_STATE_HIDDEN", False);
    // The hidden state is written before the unmap, so it is already there when the browser learns
    // of the unmap.
    XChangeProperty(dpy, window, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&hidden),
                    1);
    XUnmapWindow(dpy, window);
  }
}

void tell_position_untrapped(::Display* dpy, unsigned long window) {
  ::Window root = 0, child = 0;
  int x = 0, y = 0, root_x = 0, root_y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (XGetGeometry(dpy, window, &root, &x, &y, &width, &height, &border, &depth) == 0) return;
  // XGetGeometry gives x and y relative to the parent, while a synthetic ConfigureNotify carries
  // root coordinates. A view at (10, 20) in a container at (300, 200) is told (310, 220).
  XTranslateCoordinates(dpy, window, root, 0, 0, &root_x, &root_y, &child);
  XEvent event{};
  event.xconfigure.type = ConfigureNotify;
  event.xconfigure.display = dpy;
  event.xconfigure.event = window;
  event.xconfigure.window = window;
  event.xconfigure.x = root_x;
  event.xconfigure.y = root_y;
  event.xconfigure.width = static_cast<int>(width);
  event.xconfigure.height = static_cast<int>(height);
  event.xconfigure.border_width = static_cast<int>(border);
  event.xconfigure.above = None;
  XSendEvent(dpy, window, False, StructureNotifyMask, &event);
}

// Climbs from the window towards the root and stops at the first one carrying WM_STATE, which
// window managers put on the client window and not on their frame. For root, frame, host,
// container, a start at the container gives the host. Without the property anywhere, the child of
// the root is returned.
unsigned long top_level_untrapped(::Display* dpy, unsigned long window) {
  const Atom wm_state = XInternAtom(dpy, "WM_STATE", False);
  ::Window current = window;
  ::Window below_root = window;
  for (int depth = 0; depth < 64; ++depth) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy, current, wm_state, 0, 2, False, wm_state, &type, &format, &items, &after, &data);
    if (data != nullptr) XFree(data);
    // The property's presence is enough; its value is not read.
    if (type != None) return current;
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    // A failed query gives the window visited just before this one, or the starting window on the
    // first step.
    if (XQueryTree(dpy, current, &root, &parent, &children, &count) == 0) return below_root;
    if (children != nullptr) XFree(children);
    if (parent == root || parent == 0) return current;
    below_root = current;
    current = parent;
  }
  return below_root;
}

}  // namespace

// Each of these speaks to a window the browser owns and may close at any moment, or walks windows of other clients,
// so it runs under the display's trap: a window gone is a quiet no-op, never a line in the log nor an error that
// another request's trap would take for its own.

void set_view_window_shown(win32::X11Display* display, unsigned long window, bool shown) {
  (void)display->trapped([&] { set_shown_untrapped(xlib_display(display), window, shown); });
}

bool view_window_viewable(win32::X11Display* display, unsigned long window) {
  bool viewable = false;
  (void)display->trapped([&] {
    XWindowAttributes attributes{};
    // IsViewable also needs every ancestor mapped, so a mapped view in an unmapped container
    // counts as not viewable.
    viewable = XGetWindowAttributes(xlib_display(display), window, &attributes) != 0 &&
               attributes.map_state == IsViewable;
  });
  return viewable;
}

void tell_view_window_position(win32::X11Display* display, unsigned long window) {
  (void)display->trapped([&] { tell_position_untrapped(xlib_display(display), window); });
}

unsigned long host_top_level(win32::X11Display* display, unsigned long window) {
  unsigned long top = window;
  (void)display->trapped([&] { top = top_level_untrapped(xlib_display(display), window); });
  return top;
}

void release_view_window(win32::X11Display* display, unsigned long window) {
  (void)display->trapped([&] {
    ::Display* dpy = xlib_display(display);
    // Unmapped first, since XReparentWindow maps a mapped window again and it would show up on the
    // root.
    XUnmapWindow(dpy, window);
    XReparentWindow(dpy, window, DefaultRootWindow(dpy), 0, 0);
    // Windows left in the save set are mapped by the server when our connection closes.
    XRemoveFromSaveSet(dpy, window);
  });
}

}  // namespace nomvel::platform::webview2::chromium
