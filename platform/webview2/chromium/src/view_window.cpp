#include "view_window.hpp"

// Xlib's macros come last, after every header that might use their words.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace nomvel::platform::webview2::chromium {

void set_view_window_shown(win32::X11Display* display, unsigned long window, bool shown) {
  ::Display* dpy = xlib_display(display);
  const Atom state = XInternAtom(dpy, "_NET_WM_STATE", False);
  if (shown) {
    XDeleteProperty(dpy, window, state);
    XMapWindow(dpy, window);
  } else {
    const Atom hidden = XInternAtom(dpy, "_NET_WM_STATE_HIDDEN", False);
    XChangeProperty(dpy, window, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&hidden),
                    1);
    XUnmapWindow(dpy, window);
  }
  XFlush(dpy);
}

void release_view_window(win32::X11Display* display, unsigned long window) {
  ::Display* dpy = xlib_display(display);
  XUnmapWindow(dpy, window);
  XReparentWindow(dpy, window, DefaultRootWindow(dpy), 0, 0);
  XRemoveFromSaveSet(dpy, window);
  XFlush(dpy);
}

}  // namespace nomvel::platform::webview2::chromium
