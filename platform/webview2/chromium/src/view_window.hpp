#pragma once
// What the layer does to an adopted browser window beyond moving it: hiding it so that its page knows it is hidden,
// and handing it back before its target closes.

#include <optional>
#include <string>

#include "nomvel/platform/win32/x11_display.hpp"

// Xlib's display, declared as Xlib does, so that this header needs none of Xlib's macros.
struct _XDisplay;

namespace nomvel::platform::webview2::chromium {

// The Xlib connection under the display.
inline _XDisplay* xlib_display(win32::X11Display* display) { return static_cast<_XDisplay*>(display->native()); }

// Unmaps or maps the window. The browser ignores an unmap it did not make, so a hidden window is also marked
// minimized (_NET_WM_STATE_HIDDEN), which the browser reads as its own window state: its page turns "hidden" and stops
// producing frames; shown again, the mark goes and the page turns "visible".
void set_view_window_shown(win32::X11Display* display, unsigned long window, bool shown);

// Whether the window is on the screen: it and every ancestor mapped (a view in a hidden or minimized top-level is
// not). False for a window gone.
bool view_window_viewable(win32::X11Display* display, unsigned long window);

// Tells the window where it is on the screen: a synthetic ConfigureNotify with its root position, the convention for a
// window whose parent is not the root. The browser places its popups (select lists, menus) and reports screenX and
// screenY from it; a move of an ancestor tells it nothing by itself.
void tell_view_window_position(win32::X11Display* display, unsigned long window);

// The top-level window of ours holding `window`: the highest ancestor below the root that is not a window manager's
// frame (the managed client carries WM_STATE; without a window manager, the child of the root).
unsigned long host_top_level(win32::X11Display* display, unsigned long window);

// The process that says it owns `window` (_NET_WM_PID, whose atom the caller interned), none when it says nothing. For
// code that holds the display's trap: the window may be another client's, gone at any moment.
std::optional<unsigned long> window_pid(_XDisplay* dpy, unsigned long window, unsigned long pid_atom);

// The browser's window (its _NET_WM_PID is `browser_pid`) titled `token` (followed or not by the browser's name),
// within three levels below the root (a window manager's frame holds its client one level down); 0 when none.
unsigned long find_browser_window(win32::X11Display* display, const std::string& token, unsigned long browser_pid);

// Takes the window out of its container, unmapped, to the root: the container may then be destroyed at once without
// destroying a window the browser still owns, which the browser destroys itself when its target closes.
void release_view_window(win32::X11Display* display, unsigned long window);

}  // namespace nomvel::platform::webview2::chromium
