#include "new_window_focus.hpp"
#include "view_window.hpp"

// Xlib's macros come last, after every header that might use their words.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace nomvel::platform::webview2::chromium {

struct NewWindowFocus::State {
  win32::X11Display* display = nullptr;
  unsigned long browser_pid = 0;
  std::uint64_t filter = 0;
  int holds = 0;
  bool root_watched = false;
  bool root_selected_before = false;  // the display's own selection on the root held its structure changes already
  // Top-level windows created during a wait that did not yet say whose they are (_NET_WM_PID comes a moment after).
  std::set<unsigned long> unclaimed;
  // Where the focus was as the last top-level window of a wait appeared: the person may have moved it since the wait
  // began (clicked into a field), and it is there that it goes back.
  unsigned long focused_before_new = 0;

  bool on_event(XEvent& event);
  // The process that says it owns `window`, 0 when it says nothing. Under the display's trap.
  unsigned long owner_of(::Window window) const;
  // `window` takes no input: the window manager gives it no focus when it maps it.
  void refuse_focus(::Window window) const;
  // The window that holds the focus is one nobody types into: a window of the browser not (yet) inside ours, the
  // window manager's own, or none at all.
  bool focus_astray(::Window focused) const;
  // Our selection on windows that never said whose they are is taken back.
  void forget_unclaimed();
  // The root's new windows are heard only during a wait: the rest of the display never sees them otherwise, and its
  // handlers read structure events as their own windows'.
  void watch_root();
  void unwatch_root();
};

namespace {

// The window manager's own window (_NET_SUPPORTING_WM_CHECK), where it puts the focus when no window takes it.
::Window window_manager_window(::Display* dpy) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  ::Window found = 0;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False), 0, 1,
                         False, XA_WINDOW, &type, &format, &items, &after, &data) == Success &&
      data != nullptr && format == 32 && items == 1) {
    found = *reinterpret_cast<const ::Window*>(data);
  }
  if (data != nullptr) XFree(data);
  return found;
}

}  // namespace

unsigned long NewWindowFocus::State::owner_of(::Window window) const {
  ::Display* dpy = xlib_display(display);
  return window_pid(dpy, window, XInternAtom(dpy, "_NET_WM_PID", False)).value_or(0);
}

void NewWindowFocus::State::refuse_focus(::Window window) const {
  ::Display* dpy = xlib_display(display);
  XWMHints updated{};
  if (XWMHints* hints = XGetWMHints(dpy, window); hints != nullptr) {
    updated = *hints;
    XFree(hints);
  }
  updated.flags |= InputHint;
  updated.input = False;
  XSetWMHints(dpy, window, &updated);
  // Before the browser's map reaches the window manager, if it can.
  XFlush(dpy);
}

bool NewWindowFocus::State::focus_astray(::Window focused) const {
  ::Display* dpy = xlib_display(display);
  const ::Window root = DefaultRootWindow(dpy);
  if (focused == None || focused == PointerRoot || focused == root) return true;
  if (focused == window_manager_window(dpy)) return true;
  ::Window window_root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(dpy, focused, &window_root, &parent, &children, &count) == 0) return true;  // gone
  if (children != nullptr) XFree(children);
  // A view's window is inside one of ours, never a child of the root (nor of the window manager's frame).
  return (parent == root || host_top_level(display, focused) == focused) && owner_of(focused) == browser_pid;
}

void NewWindowFocus::State::forget_unclaimed() {
  if (display == nullptr) return;
  ::Display* dpy = xlib_display(display);
  (void)display->trapped([&] {
    for (const ::Window window : unclaimed) XSelectInput(dpy, window, NoEventMask);
  });
  unclaimed.clear();
}

void NewWindowFocus::State::watch_root() {
  if (root_watched || display == nullptr) return;
  ::Display* dpy = xlib_display(display);
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(dpy, DefaultRootWindow(dpy), &attributes) == 0) return;
  root_watched = true;
  root_selected_before = (attributes.your_event_mask & SubstructureNotifyMask) != 0;
  // Added to the display's own selection on the root, the rest of which stays as it is.
  if (!root_selected_before) {
    XSelectInput(dpy, DefaultRootWindow(dpy), attributes.your_event_mask | SubstructureNotifyMask);
  }
}

void NewWindowFocus::State::unwatch_root() {
  if (!root_watched || display == nullptr) return;
  root_watched = false;
  if (root_selected_before) return;
  ::Display* dpy = xlib_display(display);
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(dpy, DefaultRootWindow(dpy), &attributes) == 0) return;
  XSelectInput(dpy, DefaultRootWindow(dpy), attributes.your_event_mask & ~SubstructureNotifyMask);
}

bool NewWindowFocus::State::on_event(XEvent& event) {
  ::Display* dpy = xlib_display(display);
  if (event.type == CreateNotify) {
    const XCreateWindowEvent& created = event.xcreatewindow;
    // Menus and lists the browser opens over its pages never take the focus from the window manager.
    if (holds == 0 || created.parent != DefaultRootWindow(dpy) || created.override_redirect) return false;
    (void)display->trapped([&] {
      ::Window focused = 0;
      int revert = 0;
      XGetInputFocus(dpy, &focused, &revert);
      if (!focus_astray(focused)) focused_before_new = focused;
      if (const unsigned long owner = owner_of(created.window); owner == browser_pid) {
        refuse_focus(created.window);
      } else if (owner == 0) {
        XSelectInput(dpy, created.window, PropertyChangeMask);
        // The browser may have said so between the creation and the selection, with no event for it.
        if (owner_of(created.window) == browser_pid) {
          XSelectInput(dpy, created.window, NoEventMask);
          refuse_focus(created.window);
        } else {
          unclaimed.insert(created.window);
        }
      }
    });
    return false;
  }
  if (event.type == PropertyNotify && unclaimed.contains(event.xproperty.window) &&
      event.xproperty.atom == XInternAtom(dpy, "_NET_WM_PID", False)) {
    const ::Window window = event.xproperty.window;
    unclaimed.erase(window);
    (void)display->trapped([&] {
      XSelectInput(dpy, window, NoEventMask);
      if (owner_of(window) == browser_pid) refuse_focus(window);
    });
    return false;
  }
  if (event.type == DestroyNotify) unclaimed.erase(event.xdestroywindow.window);
  return false;
}

NewWindowFocus::NewWindowFocus(win32::X11Display* display, pid_t browser_pid) : state_(std::make_shared<State>()) {
  state_->display = display;
  state_->browser_pid = static_cast<unsigned long>(browser_pid);
  if (display == nullptr) return;
  state_->filter = display->add_event_filter([state = state_.get()](void* event) {
    return state->on_event(*static_cast<XEvent*>(event));
  });
}

NewWindowFocus::~NewWindowFocus() {
  if (state_->display == nullptr) return;
  state_->display->remove_event_filter(state_->filter);
  state_->forget_unclaimed();
  state_->unwatch_root();
}

std::unique_ptr<NewWindowFocus::Hold> NewWindowFocus::hold() {
  unsigned long focused = 0;
  if (state_->display != nullptr) {
    ::Display* dpy = xlib_display(state_->display);
    state_->watch_root();
    ::Window window = 0;
    int revert = 0;
    XGetInputFocus(dpy, &window, &revert);
    focused = window;
  }
  ++state_->holds;
  return std::unique_ptr<Hold>(new Hold(state_, focused));
}

NewWindowFocus::Hold::~Hold() {
  // A window that has not said whose it is by the end of every wait stays the browser's business.
  if (auto state = state_.lock(); state && --state->holds == 0) {
    state->forget_unclaimed();
    state->unwatch_root();
    state->focused_before_new = 0;
  }
}

void NewWindowFocus::Hold::give_focus_back() {
  auto state = state_.lock();
  if (!state || state->display == nullptr) return;
  ::Display* dpy = xlib_display(state->display);
  const ::Window back = state->focused_before_new != 0 ? state->focused_before_new : before_;
  (void)state->display->trapped([&] {
    if (state->focus_astray(back)) return;
    ::Window focused = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focused, &revert);
    if (focused == back || !state->focus_astray(focused)) return;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(dpy, back, &attributes) == 0 || attributes.map_state != IsViewable) return;
    XSetInputFocus(dpy, back, RevertToParent, CurrentTime);
  });
}

}  // namespace nomvel::platform::webview2::chromium
