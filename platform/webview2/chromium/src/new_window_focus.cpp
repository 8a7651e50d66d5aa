#include "new_window_focus.hpp"
#include "view_window.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

// Xlib's macros come last, after every header that might use their words.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace nomvel::platform::webview2::chromium {

// The loop hears of a new window only once it gets to its events: under load the browser has mapped the window long
// before, and the window manager has given it the focus, with the keys the person types meanwhile. This watcher
// hears of each new top-level window as it is created, on a connection and a thread of its own, and tells a window
// of the browser that it takes no input while any wait is held; the loop's own handling stays for whatever it
// misses. It speaks XCB, whose errors come back on its own connection rather than through the process's handlers.
class NewWindowFocus::RootWatcher {
 public:
  RootWatcher(const char* display_name, unsigned long browser_pid) : browser_pid_(browser_pid) {
    connection_ = xcb_connect(display_name, nullptr);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (xcb_connection_has_error(connection_) != 0 || wake_ < 0) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    pid_atom_ = atom("_NET_WM_PID");
    hints_atom_ = atom("WM_HINTS");
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection_);
    thread_ = std::thread([this] { run(); });
  }
  ~RootWatcher() {
    if (thread_.joinable()) {
      stop_ = true;
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
      thread_.join();
    }
    if (wake_ >= 0) ::close(wake_);
    xcb_disconnect(connection_);
  }
  RootWatcher(const RootWatcher&) = delete;
  RootWatcher& operator=(const RootWatcher&) = delete;

  void arm(bool armed) { armed_ = armed; }

 private:
  xcb_atom_t atom(const char* name) {
    const auto cookie = xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection_, cookie, nullptr);
    const xcb_atom_t found = reply != nullptr ? reply->atom : XCB_ATOM_NONE;
    std::free(reply);
    return found;
  }
  // The process `window` says it belongs to; 0 while it says nothing (or is gone).
  unsigned long owner_of(xcb_window_t window) {
    const auto cookie = xcb_get_property(connection_, 0, window, pid_atom_, XCB_ATOM_CARDINAL, 0, 1);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(connection_, cookie, nullptr);
    unsigned long owner = 0;
    if (reply != nullptr && reply->format == 32 && xcb_get_property_value_length(reply) == 4) {
      owner = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    }
    std::free(reply);
    return owner;
  }
  // WM_HINTS with input=False, the window's other hints kept.
  void refuse_focus(xcb_window_t window) {
    constexpr std::uint32_t kInputHint = 1;
    std::uint32_t hints[9] = {};
    const auto cookie = xcb_get_property(connection_, 0, window, hints_atom_, hints_atom_, 0, 9);
    if (xcb_get_property_reply_t* reply = xcb_get_property_reply(connection_, cookie, nullptr)) {
      const int length = xcb_get_property_value_length(reply);
      if (reply->format == 32 && length > 0) {
        std::memcpy(hints, xcb_get_property_value(reply), std::min<std::size_t>(sizeof hints, length));
      }
      std::free(reply);
    }
    hints[0] |= kInputHint;
    hints[1] = 0;
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, hints_atom_, hints_atom_, 32, 9, hints);
    xcb_flush(connection_);
  }
  void listen_for_owner(xcb_window_t window, bool on) {
    const std::uint32_t mask = on ? XCB_EVENT_MASK_PROPERTY_CHANGE : XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &mask);
  }
  void on_event(const xcb_generic_event_t& event) {
    switch (event.response_type & 0x7f) {
      case XCB_CREATE_NOTIFY: {
        const auto& created = reinterpret_cast<const xcb_create_notify_event_t&>(event);
        if (!armed_ || created.parent != root_ || created.override_redirect != 0) return;
        if (owner_of(created.window) == browser_pid_) return refuse_focus(created.window);
        // The browser names itself a moment after it creates the window, mostly before it maps it.
        listen_for_owner(created.window, true);
        if (owner_of(created.window) == browser_pid_) {
          listen_for_owner(created.window, false);
          return refuse_focus(created.window);
        }
        unnamed_.push_back(created.window);
        xcb_flush(connection_);
        return;
      }
      case XCB_PROPERTY_NOTIFY: {
        const auto& changed = reinterpret_cast<const xcb_property_notify_event_t&>(event);
        if (changed.atom != pid_atom_ || std::erase(unnamed_, changed.window) == 0) return;
        listen_for_owner(changed.window, false);
        if (armed_ && owner_of(changed.window) == browser_pid_) return refuse_focus(changed.window);
        xcb_flush(connection_);
        return;
      }
      case XCB_DESTROY_NOTIFY:
        std::erase(unnamed_, reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window);
        return;
      default:
        return;  // errors of requests on windows gone meanwhile among them
    }
  }
  void run() {
    for (;;) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        on_event(*event);
        std::free(event);
      }
      if (stop_ || xcb_connection_has_error(connection_) != 0) return;
      pollfd fds[2] = {{xcb_get_file_descriptor(connection_), POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
    }
  }

  unsigned long browser_pid_;
  xcb_connection_t* connection_ = nullptr;
  int wake_ = -1;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  xcb_atom_t pid_atom_ = XCB_ATOM_NONE;
  xcb_atom_t hints_atom_ = XCB_ATOM_NONE;
  std::atomic<bool> armed_{false};
  std::atomic<bool> stop_{false};
  // New windows that have not said whose they are yet; the thread's own.
  std::vector<xcb_window_t> unnamed_;
  std::thread thread_;
};

struct NewWindowFocus::State {
  win32::X11Display* display = nullptr;
  unsigned long browser_pid = 0;
  std::uint64_t filter = 0;
  int holds = 0;
  std::unique_ptr<RootWatcher> watcher;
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
  state_->watcher = std::make_unique<RootWatcher>(DisplayString(xlib_display(display)), state_->browser_pid);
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
  if (++state_->holds == 1 && state_->watcher) state_->watcher->arm(true);
  return std::unique_ptr<Hold>(new Hold(state_, focused));
}

NewWindowFocus::Hold::~Hold() {
  // A window that has not said whose it is by the end of every wait stays the browser's business.
  if (auto state = state_.lock(); state && --state->holds == 0) {
    if (state->watcher) state->watcher->arm(false);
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
