#include "nomvel/platform/win32/x11_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/platform/host/single_instance.hpp"

namespace nomvel::platform::win32 {
namespace {

// The error trap: requests made through `trapped` record the server's error here instead of reaching a handler that
// would end the process. Only the UI thread speaks X, so one trap per thread is enough.
struct ErrorTrap {
  bool active = false;
  unsigned char error_code = 0;
};
thread_local ErrorTrap trap;

// The requests sent through `unchecked`, by their serials: their errors arrive later, when nobody waits for them.
struct QuietRequests {
  ::Display* dpy = nullptr;
  unsigned long first = 0;
  unsigned long last = 0;
};
thread_local std::vector<QuietRequests> quiet;

bool is_quiet(const XErrorEvent& event) {
  return std::ranges::any_of(quiet, [&](const QuietRequests& range) {
    return range.dpy == event.display && event.serial >= range.first && event.serial <= range.last;
  });
}

int on_x_error(::Display*, XErrorEvent* event) {
  // Before the trap: a late error of a request sent without waiting can arrive while a trap waits for the verdict
  // on later requests, and is not theirs.
  if (is_quiet(*event)) return 0;
  if (trap.active) {
    if (trap.error_code == 0) trap.error_code = event->error_code;
    return 0;
  }
  // An error of a request nobody waits for (an asynchronous call on a window that has gone): noted, never fatal.
  std::fprintf(stderr, "x11: request %u failed with error %u on resource 0x%lx\n",
               static_cast<unsigned>(event->request_code), static_cast<unsigned>(event->error_code),
               static_cast<unsigned long>(event->resourceid));
  return 0;
}

int on_io_error(::Display*) { return 0; }

DWORD win32_error_of(unsigned char x_error) {
  switch (x_error) {
    case 0:
      return ERROR_SUCCESS;
    case BadWindow:
    case BadDrawable:
      return ERROR_INVALID_WINDOW_HANDLE;
    case BadAlloc:
      return ERROR_NOT_ENOUGH_MEMORY;
    case BadAccess:
      return ERROR_ACCESS_DENIED;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

::Window xid(HWND window) { return static_cast<::Window>(static_cast<std::uint64_t>(window)); }
HWND hwnd(::Window window) { return HWND{static_cast<std::uint64_t>(window)}; }

}  // namespace

struct X11Display::State {
  ::Display* dpy = nullptr;
  PollLoop* loop = nullptr;
  std::uint64_t source = 0;
  ::Window root = 0;
  std::atomic<bool> lost{false};
  bool has_shape = false;
  bool has_fixes = false;
  bool has_randr = false;
  // The XInput extension's major opcode where the server speaks version 2 of it (raw motion), else -1.
  int xi_opcode = -1;
  bool raw_motion = false;
  Atom net_wm_state = 0;
  Atom net_active_window = 0;
  Atom net_wm_pid = 0;
  Atom net_workarea = 0;
  Atom net_wm_window_opacity = 0;
  Atom wm_state = 0;
  Atom wm_protocols = 0;
  Atom wm_delete_window = 0;
  Atom resource_manager = 0;
  std::map<std::uint64_t, EventFilter> filters;
  std::uint64_t next_filter = 1;
  // While another client grabs the keyboard (a shortcut's key grab, between its press and release) the window
  // manager may drop an activation request; the last one asked meanwhile is asked again once the grab ends.
  bool keys_grabbed = false;
  ::Window activation_during_grab = None;
  Time activation_time_during_grab = CurrentTime;
  // The _NET_WM_STATE atoms each top-level window asks for at its showing.
  std::map<::Window, std::vector<Atom>> wanted_states;

  DWORD send_activation(::Window window, Time timestamp) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = net_active_window;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager: the window manager honours it without focus-stealing checks
    // A window manager that still weighs the request against the person's last act gets the act's time.
    event.xclient.data.l[1] = static_cast<long>(timestamp);
    return trapped(
        [&] { XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event); });
  }

  // Follows the keyboard grab from the focus events' modes, and repeats an activation the grab may have cost.
  void note_grab(int mode) {
    if (mode == NotifyGrab) {
      keys_grabbed = true;
    } else if (mode == NotifyUngrab) {
      keys_grabbed = false;
      const ::Window pending = std::exchange(activation_during_grab, None);
      const Time time = std::exchange(activation_time_during_grab, CurrentTime);
      if (pending != None && !holds_focus(pending)) static_cast<void>(send_activation(pending, time));
    }
  }

  // Whether the input focus is on `window` or inside it now. A focus event is read some time after the server sent
  // it: the focus may have moved on meanwhile, and this process itself may have moved it since.
  bool holds_focus(::Window window) {
    if (lost) return false;
    ::Window focused = None;
    int revert = 0;
    XGetInputFocus(dpy, &focused, &revert);
    bool within = false;
    // The focused window may be another client's, gone while its ancestors are walked.
    static_cast<void>(trapped([&] {
      for (int depth = 0; depth < 64 && focused != None && focused != PointerRoot; ++depth) {
        if (focused == window) {
          within = true;
          return;
        }
        ::Window top = 0, parent = 0;
        ::Window* children = nullptr;
        unsigned count = 0;
        if (focused == root || XQueryTree(dpy, focused, &top, &parent, &children, &count) == 0) return;
        if (children != nullptr) XFree(children);
        focused = parent;
      }
    }));
    return within;
  }

  // Runs `request` with the trap set and waits for the server's verdict.
  template <class F>
  DWORD trapped(F&& request) {
    if (lost) return ERROR_INVALID_WINDOW_HANDLE;
    const ErrorTrap saved = trap;
    trap = ErrorTrap{true, 0};
    // The handler is the process's: a toolkit opened later (the native menus' and dialogs') installs its own over
    // ours, which would take the error away from the trap. The trap holds ours while it waits.
    const auto previous = XSetErrorHandler(on_x_error);
    request();
    XSync(dpy, False);
    XSetErrorHandler(previous);
    const unsigned char code = trap.error_code;
    trap = saved;
    if (lost) return ERROR_INVALID_WINDOW_HANDLE;
    return win32_error_of(code);
  }
};

std::expected<std::unique_ptr<X11Display>, std::string> X11Display::open(PollLoop& loop, const char* name) {
  // Installed first: Xlib's default handlers end the process on a stale window or a lost connection.
  static std::once_flag handlers;
  std::call_once(handlers, [] {
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_io_error);
  });
  ::Display* dpy = XOpenDisplay(name);
  if (dpy == nullptr) {
    const char* shown = name != nullptr ? name : std::getenv("DISPLAY");
    return std::unexpected("cannot open the X display " + std::string(shown != nullptr ? shown : "(DISPLAY unset)"));
  }
  auto state = std::make_unique<State>();
  state->dpy = dpy;
  state->loop = &loop;
  state->root = DefaultRootWindow(dpy);
  int event_base = 0, error_base = 0;
  state->has_shape = XShapeQueryExtension(dpy, &event_base, &error_base) != 0;
  state->has_fixes = XFixesQueryExtension(dpy, &event_base, &error_base) != 0;
  state->has_randr = XRRQueryExtension(dpy, &event_base, &error_base) != 0;
  if (int opcode = 0; XQueryExtension(dpy, "XInputExtension", &opcode, &event_base, &error_base) != 0) {
    int major = 2, minor = 0;
    if (XIQueryVersion(dpy, &major, &minor) == Success && major >= 2) state->xi_opcode = opcode;
  }
  state->net_wm_state = XInternAtom(dpy, "_NET_WM_STATE", False);
  state->net_active_window = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  state->net_wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);
  state->net_workarea = XInternAtom(dpy, "_NET_WORKAREA", False);
  state->net_wm_window_opacity = XInternAtom(dpy, "_NET_WM_WINDOW_OPACITY", False);
  state->wm_state = XInternAtom(dpy, "WM_STATE", False);
  state->wm_protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  state->wm_delete_window = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  state->resource_manager = XInternAtom(dpy, "RESOURCE_MANAGER", False);
  // The root's properties carry the resolution setting.
  XSelectInput(dpy, state->root, PropertyChangeMask);
  auto display = std::unique_ptr<X11Display>(new X11Display(std::move(state)));
  X11Display* self = display.get();
  XSetIOErrorExitHandler(
      dpy,
      [](::Display*, void* data) {
        auto* me = static_cast<X11Display*>(data);
        me->state_->lost = true;
        if (me->listener_ != nullptr) me->listener_->on_connection_lost();
      },
      self);
  self->state_->source = loop.watch(PollLoop::Source{
      ConnectionNumber(dpy), [self] { self->serve_events(); },
      [self] { return !self->state_->lost && XQLength(self->state_->dpy) > 0; }});
  return display;
}

X11Display::X11Display(std::unique_ptr<State> state) : state_(std::move(state)) {}

X11Display::~X11Display() {
  state_->loop->unwatch(state_->source);
  // A later connection can be given the same address; its serials must not meet this one's quiet ranges.
  std::erase_if(quiet, [&](const QuietRequests& range) { return range.dpy == state_->dpy; });
  XCloseDisplay(state_->dpy);
}

void* X11Display::native() { return state_->dpy; }

std::uint64_t X11Display::add_event_filter(EventFilter filter) {
  const std::uint64_t id = state_->next_filter++;
  state_->filters.emplace(id, std::move(filter));
  return id;
}

void X11Display::remove_event_filter(std::uint64_t id) { state_->filters.erase(id); }

DWORD X11Display::trapped(const std::function<void()>& requests) { return state_->trapped(requests); }
bool X11Display::connection_lost() const { return state_->lost; }
HWND X11Display::root() const { return hwnd(state_->root); }

void X11Display::unchecked(const std::function<void()>& requests) {
  if (state_->lost) return;
  ::Display* dpy = state_->dpy;
  // Ranges the server has answered past can no longer bring an error.
  const unsigned long answered = LastKnownRequestProcessed(dpy);
  std::erase_if(quiet, [&](const QuietRequests& range) { return range.dpy == dpy && range.last <= answered; });
  const unsigned long first = NextRequest(dpy);
  requests();
  const unsigned long next = NextRequest(dpy);
  if (next != first) quiet.push_back(QuietRequests{dpy, first, next - 1});
  XFlush(dpy);
}

void X11Display::sync() {
  if (!state_->lost) XSync(state_->dpy, False);
}

void X11Display::serve_events() {
  ::Display* dpy = state_->dpy;
  // Reading may find the connection gone: the exit handler then marks it lost.
  if (!state_->lost) XEventsQueued(dpy, QueuedAfterReading);
  while (!state_->lost && XQLength(dpy) > 0) {
    XEvent event;
    XNextEvent(dpy, &event);
    bool consumed = false;
    for (auto at = state_->filters.begin(); at != state_->filters.end() && !consumed;) {
      const std::uint64_t id = at->first;
      // A copy: the filter may remove itself.
      const EventFilter filter = at->second;
      consumed = filter(&event);
      at = state_->filters.upper_bound(id);
    }
    if (!consumed && (event.type == ButtonPress || event.type == KeyPress)) {
      // A press reaches us unclaimed when the synchronous grab that froze the device for it was taken back after
      // the server delivered it (its view closed or moved away): the device stays frozen for every client until we
      // let it go. The server ignores this when nothing of ours is frozen.
      if (event.type == ButtonPress) {
        XAllowEvents(dpy, ReplayPointer, event.xbutton.time);
      } else {
        XAllowEvents(dpy, ReplayKeyboard, event.xkey.time);
      }
    }
    if (consumed || listener_ == nullptr) continue;
    switch (event.type) {
      case ConfigureNotify: {
        const XConfigureEvent& e = event.xconfigure;
        if (e.event != e.window) break;  // the parent's copy of the same change
        listener_->on_configured(hwnd(e.window), RECT{e.x, e.y, e.x + e.width, e.y + e.height}, e.send_event != 0,
                                 e.serial);
        break;
      }
      case MapNotify:
        if (event.xmap.event == event.xmap.window) listener_->on_mapped(hwnd(event.xmap.window), true);
        break;
      case UnmapNotify:
        if (event.xunmap.event == event.xunmap.window) listener_->on_mapped(hwnd(event.xunmap.window), false);
        break;
      case DestroyNotify:
        if (event.xdestroywindow.event == event.xdestroywindow.window) {
          listener_->on_destroyed(hwnd(event.xdestroywindow.window));
        }
        break;
      case FocusIn:
        state_->note_grab(event.xfocus.mode);
        // A focus change is told only while the window still holds the focus: a window told of a focus it has lost
        // since takes it back (its view asks for it at each WM_SETFOCUS), and two windows whose focus events both
        // waited in the queue would then take it from each other for ever. A grab's event names the window that
        // takes the keys while the grab lasts, not the input focus, and is told as it comes.
        if (event.xfocus.detail != NotifyPointer && event.xfocus.detail != NotifyInferior &&
            (event.xfocus.mode == NotifyGrab || state_->holds_focus(event.xfocus.window))) {
          listener_->on_focus_in(hwnd(event.xfocus.window));
        }
        break;
      case FocusOut:
        state_->note_grab(event.xfocus.mode);
        if (event.xfocus.detail != NotifyPointer && event.xfocus.detail != NotifyInferior) {
          listener_->on_focus_out(hwnd(event.xfocus.window));
        }
        break;
      case ClientMessage:
        // Without this protocol the window manager would end our whole connection to close one window.
        if (event.xclient.message_type == state_->wm_protocols && event.xclient.format == 32 &&
            static_cast<Atom>(event.xclient.data.l[0]) == state_->wm_delete_window) {
          listener_->on_close_requested(hwnd(event.xclient.window));
        }
        break;
      case PropertyNotify:
        if (event.xproperty.window == state_->root) {
          if (event.xproperty.atom == state_->resource_manager) listener_->on_dpi_changed();
          if (event.xproperty.atom == state_->net_active_window) listener_->on_active_window_changed();
        } else if (event.xproperty.atom == state_->wm_state || event.xproperty.atom == state_->net_wm_state) {
          listener_->on_iconic_changed(hwnd(event.xproperty.window));
        }
        break;
      case ButtonPress:
      case ButtonRelease:
        listener_->on_pointer_button(hwnd(event.xbutton.window), event.xbutton.button, event.type == ButtonPress,
                                     POINT{event.xbutton.x, event.xbutton.y});
        break;
      case MotionNotify:
        listener_->on_pointer_motion(hwnd(event.xmotion.window), POINT{event.xmotion.x, event.xmotion.y});
        break;
      case LeaveNotify:
        // Into one of its children is not out of the window.
        if (event.xcrossing.detail != NotifyInferior) listener_->on_pointer_left(hwnd(event.xcrossing.window));
        break;
      case GenericEvent:
        if (event.xcookie.extension == state_->xi_opcode && XGetEventData(dpy, &event.xcookie) != 0) {
          const bool motion = event.xcookie.evtype == XI_RawMotion;
          XFreeEventData(dpy, &event.xcookie);
          if (motion && state_->raw_motion) listener_->on_raw_motion();
        }
        break;
      default:
        break;
    }
  }
  if (!state_->lost) XFlush(dpy);
}

DWORD X11Display::select_raw_motion(bool selected) {
  if (state_->xi_opcode < 0) return selected ? ERROR_NOT_SUPPORTED : ERROR_SUCCESS;
  if (selected == state_->raw_motion) return ERROR_SUCCESS;
  // Raw events are only ever delivered to the root window, for every master device at once.
  std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
  if (selected) XISetMask(bits.data(), XI_RawMotion);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
  const DWORD error = trapped([&] { XISelectEvents(state_->dpy, state_->root, &mask, 1); });
  if (error == ERROR_SUCCESS) state_->raw_motion = selected;
  return error;
}

std::expected<HWND, DWORD> X11Display::create_window(const NativeWindowOptions& options) {
  ::Display* dpy = state_->dpy;
  const ::Window parent = options.parent == kNoWindow ? state_->root : xid(options.parent);
  XSetWindowAttributes attributes{};
  attributes.event_mask = StructureNotifyMask | SubstructureNotifyMask | FocusChangeMask | PropertyChangeMask;
  if (options.pointer_input) {
    attributes.event_mask |= ButtonPressMask | ButtonReleaseMask | PointerMotionMask | LeaveWindowMask;
  }
  unsigned long mask = CWEventMask | CWBackPixel;
  int depth = CopyFromParent;
  Visual* visual = CopyFromParent;
  attributes.background_pixel = BlackPixel(dpy, DefaultScreen(dpy));
  if (options.overlay) {
    // Above everything and never managed; an alpha channel where the server has a 32-bit visual (without a
    // compositing manager it still shows opaque).
    attributes.override_redirect = True;
    mask |= CWOverrideRedirect;
    XVisualInfo info{};
    if (!options.input_only && XMatchVisualInfo(dpy, DefaultScreen(dpy), 32, TrueColor, &info) != 0) {
      depth = 32;
      visual = info.visual;
      attributes.colormap = XCreateColormap(dpy, state_->root, info.visual, AllocNone);
      attributes.background_pixel = 0;
      attributes.border_pixel = 0;
      mask |= CWColormap | CWBorderPixel;
    }
  }
  int window_class = InputOutput;
  if (options.input_only) {
    // An InputOnly window takes only these attributes; it has no depth, visual, background or border of its own.
    window_class = InputOnly;
    depth = 0;
    visual = CopyFromParent;
    mask &= CWEventMask | CWOverrideRedirect;
  }
  ::Window window = 0;
  const unsigned width = static_cast<unsigned>(std::max(options.rect.width(), 1));
  const unsigned height = static_cast<unsigned>(std::max(options.rect.height(), 1));
  const DWORD error = state_->trapped([&] {
    window = XCreateWindow(dpy, parent, options.rect.left, options.rect.top, width, height, 0, depth, window_class,
                           visual, mask, &attributes);
  });
  if (error != ERROR_SUCCESS || window == 0) return std::unexpected(error != ERROR_SUCCESS ? error : ERROR_NOT_ENOUGH_MEMORY);
  if (options.parent == kNoWindow) {
    const long pid = static_cast<long>(::getpid());
    XChangeProperty(dpy, window, state_->net_wm_pid, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    // Closing through the window manager asks us (WM_CLOSE) instead of ending the connection.
    if (!options.overlay) XSetWMProtocols(dpy, window, &state_->wm_delete_window, 1);
  }
  if (options.placed_popup) {
    XSizeHints* hints = XAllocSizeHints();
    if (hints != nullptr) {
      hints->flags = USPosition | PPosition;
      hints->x = options.rect.left;
      hints->y = options.rect.top;
      XSetWMNormalHints(dpy, window, hints);
      XFree(hints);
    }
    (void)set_decorated(hwnd(window), false);
  }
  if (options.parent == kNoWindow && (options.above || options.skip_taskbar)) {
    std::vector<Atom>& states = state_->wanted_states[window];
    if (options.above) states.push_back(XInternAtom(dpy, "_NET_WM_STATE_ABOVE", False));
    if (options.skip_taskbar) {
      states.push_back(XInternAtom(dpy, "_NET_WM_STATE_SKIP_TASKBAR", False));
      states.push_back(XInternAtom(dpy, "_NET_WM_STATE_SKIP_PAGER", False));
    }
  }
  if (options.visible) map(hwnd(window), false);
  return hwnd(window);
}

DWORD X11Display::destroy_window(HWND window) {
  state_->wanted_states.erase(xid(window));
  return state_->trapped([&] { XDestroyWindow(state_->dpy, xid(window)); });
}

std::expected<std::uint64_t, DWORD> X11Display::configure(HWND window, std::optional<POINT> position,
                                                          std::optional<POINT> size, std::optional<StackMode> stack) {
  XWindowChanges changes{};
  unsigned mask = 0;
  if (position) {
    changes.x = position->x;
    changes.y = position->y;
    mask |= CWX | CWY;
  }
  if (size) {
    // X has no empty windows; the stand-ins remember the empty size the caller asked for.
    changes.width = std::max(size->x, 1);
    changes.height = std::max(size->y, 1);
    mask |= CWWidth | CWHeight;
  }
  if (stack) {
    changes.stack_mode = *stack == StackMode::top ? Above : Below;
    mask |= CWStackMode;
  }
  const std::uint64_t serial = NextRequest(state_->dpy);
  const DWORD error = state_->trapped([&] { XConfigureWindow(state_->dpy, xid(window), mask, &changes); });
  if (error != ERROR_SUCCESS) return std::unexpected(error);
  return serial;
}

DWORD X11Display::map(HWND window, bool raise) {
  return state_->trapped([&] {
    // The window manager reads the states a withdrawn window asks for as it maps it, and drops them at its
    // withdrawal: they are written again before every showing.
    if (const auto wanted = state_->wanted_states.find(xid(window)); wanted != state_->wanted_states.end()) {
      XChangeProperty(state_->dpy, xid(window), XInternAtom(state_->dpy, "_NET_WM_STATE", False), XA_ATOM, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(wanted->second.data()),
                      static_cast<int>(wanted->second.size()));
    }
    if (raise) {
      XMapRaised(state_->dpy, xid(window));
    } else {
      XMapWindow(state_->dpy, xid(window));
    }
  });
}

DWORD X11Display::unmap(HWND window) {
  return state_->trapped([&] { XUnmapWindow(state_->dpy, xid(window)); });
}

std::expected<std::uint64_t, DWORD> X11Display::reparent(HWND window, HWND parent, POINT position,
                                                         const std::vector<HWND>& foreign) {
  const std::uint64_t serial = NextRequest(state_->dpy);
  const DWORD error = state_->trapped(
      [&] { XReparentWindow(state_->dpy, xid(window), xid(parent), position.x, position.y); });
  if (error != ERROR_SUCCESS) return std::unexpected(error);
  // A window of another client does not learn of its new place on the screen from the reparent itself: tell it, the
  // way a window manager does, so its popups open where it now is.
  for (HWND carried : foreign) {
    const auto origin = root_position(carried);
    const auto shape = geometry(carried);
    if (!origin || !shape) continue;
    XEvent event{};
    event.xconfigure.type = ConfigureNotify;
    event.xconfigure.display = state_->dpy;
    event.xconfigure.event = xid(carried);
    event.xconfigure.window = xid(carried);
    event.xconfigure.x = origin->x;
    event.xconfigure.y = origin->y;
    event.xconfigure.width = shape->rect.width();
    event.xconfigure.height = shape->rect.height();
    event.xconfigure.above = None;
    event.xconfigure.override_redirect = False;
    state_->trapped([&] { XSendEvent(state_->dpy, xid(carried), False, StructureNotifyMask, &event); });
  }
  return serial;
}

bool X11Display::exists(HWND window) {
  XWindowAttributes attributes{};
  Status status = 0;
  const DWORD error = state_->trapped([&] { status = XGetWindowAttributes(state_->dpy, xid(window), &attributes); });
  return error == ERROR_SUCCESS && status != 0;
}

std::optional<NativeGeometry> X11Display::geometry(HWND window) {
  XWindowAttributes attributes{};
  Status status = 0;
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  Status tree = 0;
  const DWORD error = state_->trapped([&] {
    status = XGetWindowAttributes(state_->dpy, xid(window), &attributes);
    tree = XQueryTree(state_->dpy, xid(window), &root, &parent, &children, &count);
  });
  if (children != nullptr) XFree(children);
  if (error != ERROR_SUCCESS || status == 0 || tree == 0) return std::nullopt;
  NativeGeometry result;
  result.parent = hwnd(parent);
  result.rect = RECT{attributes.x, attributes.y, attributes.x + attributes.width, attributes.y + attributes.height};
  result.mapped = attributes.map_state != IsUnmapped;
  result.viewable = attributes.map_state == IsViewable;
  return result;
}

std::optional<std::vector<HWND>> X11Display::children(HWND window) {
  ::Window root = 0, parent = 0;
  ::Window* list = nullptr;
  unsigned count = 0;
  Status tree = 0;
  const DWORD error =
      state_->trapped([&] { tree = XQueryTree(state_->dpy, xid(window), &root, &parent, &list, &count); });
  std::vector<HWND> result;
  for (unsigned i = 0; list != nullptr && i < count; ++i) result.push_back(hwnd(list[i]));
  if (list != nullptr) XFree(list);
  if (error != ERROR_SUCCESS || tree == 0) return std::nullopt;
  return result;
}

std::optional<POINT> X11Display::root_position(HWND window) {
  int x = 0, y = 0;
  ::Window child = 0;
  Bool same = False;
  const DWORD error = state_->trapped(
      [&] { same = XTranslateCoordinates(state_->dpy, xid(window), state_->root, 0, 0, &x, &y, &child); });
  if (error != ERROR_SUCCESS || same == False) return std::nullopt;
  return POINT{x, y};
}

bool X11Display::iconic(HWND window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool result = false;
  state_->trapped([&] {
    if (XGetWindowProperty(state_->dpy, xid(window), state_->wm_state, 0, 2, False, state_->wm_state, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr && format == 32 && count >= 1) {
      result = reinterpret_cast<long*>(data)[0] == IconicState;
    }
  });
  if (data != nullptr) XFree(data);
  return result;
}

std::optional<std::uint32_t> X11Display::process_id(HWND window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::uint32_t> pid;
  state_->trapped([&] {
    if (XGetWindowProperty(state_->dpy, xid(window), state_->net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr && format == 32 && count == 1) {
      pid = static_cast<std::uint32_t>(reinterpret_cast<unsigned long*>(data)[0]);
    }
  });
  if (data != nullptr) XFree(data);
  return pid;
}

DWORD X11Display::set_focus(HWND window) {
  const ::Window target = window == kNoWindow ? static_cast<::Window>(None) : xid(window);
  // A focus asked for the window that holds it changes nothing, yet the server would take the request's moment as its
  // last focus change and refuse every focus given with an earlier time: that of a press still waiting in our queue,
  // which is how a click moves the focus to a view. Its keys would stay in the window clicked away from.
  if (!state_->lost && target != None) {
    ::Window focused = None;
    int revert = 0;
    XGetInputFocus(state_->dpy, &focused, &revert);
    if (focused == target) return ERROR_SUCCESS;
  }
  return state_->trapped([&] { XSetInputFocus(state_->dpy, target, RevertToParent, CurrentTime); });
}

HWND X11Display::focus() {
  ::Window window = 0;
  int revert = 0;
  if (state_->lost) return kNoWindow;
  XGetInputFocus(state_->dpy, &window, &revert);
  if (window == None || window == PointerRoot) return kNoWindow;
  return hwnd(window);
}

HWND X11Display::active_window() {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  HWND active = kNoWindow;
  state_->trapped([&] {
    if (XGetWindowProperty(state_->dpy, state_->root, state_->net_active_window, 0, 1, False, XA_WINDOW, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr && format == 32 && count == 1) {
      active = hwnd(reinterpret_cast<::Window*>(data)[0]);
    }
  });
  if (data != nullptr) XFree(data);
  return active;
}

DWORD X11Display::activate(HWND window, std::uint32_t timestamp) {
  if (state_->keys_grabbed) {
    state_->activation_during_grab = xid(window);
    state_->activation_time_during_grab = timestamp;
  }
  return state_->send_activation(xid(window), timestamp);
}

DWORD X11Display::complete_startup(std::string_view startup_id) {
  if (!host::is_valid_startup_id(startup_id)) return ERROR_INVALID_PARAMETER;
  if (state_->lost) return ERROR_INVALID_WINDOW_HANDLE;
  ::Display* dpy = state_->dpy;
  const std::string message = host::startup_remove_message(startup_id);
  // The message goes to the root window in pieces of 20 bytes, the first under the BEGIN type, the whole ending in
  // a nul byte. The monitors join the pieces by the window they name: a window of its own keeps them apart from any
  // other message of this process.
  const Atom begin = XInternAtom(dpy, "_NET_STARTUP_INFO_BEGIN", False);
  const Atom more = XInternAtom(dpy, "_NET_STARTUP_INFO", False);
  return state_->trapped([&] {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const ::Window sender = XCreateWindow(dpy, state_->root, -100, -100, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                          CWOverrideRedirect, &attributes);
    const std::size_t total = message.size() + 1;
    for (std::size_t at = 0; at < total; at += 20) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = sender;
      event.xclient.message_type = at == 0 ? begin : more;
      event.xclient.format = 8;
      const std::size_t piece = std::min<std::size_t>(20, message.size() - std::min(at, message.size()));
      std::memcpy(event.xclient.data.b, message.data() + std::min(at, message.size()), piece);
      XSendEvent(dpy, state_->root, False, PropertyChangeMask, &event);
    }
    XDestroyWindow(dpy, sender);
  });
}

DWORD X11Display::set_title(HWND window, std::string_view title) {
  ::Display* dpy = state_->dpy;
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  const Atom net_wm_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  const auto* bytes = reinterpret_cast<const unsigned char*>(title.data());
  const int length = static_cast<int>(title.size());
  return state_->trapped([&] {
    XChangeProperty(dpy, xid(window), net_wm_name, utf8, 8, PropModeReplace, bytes, length);
    XChangeProperty(dpy, xid(window), XA_WM_NAME, utf8, 8, PropModeReplace, bytes, length);
  });
}

// _MOTIF_WM_HINTS: flags (which of the next fields are given), functions, decorations, input mode, status. The
// frame and the person's window functions share the one property, so each change keeps what the other set.
namespace motif_hints {

constexpr long kFunctionsGiven = 1L << 0;
constexpr long kDecorationsGiven = 1L << 1;
constexpr long kAll = 1L << 0;  // every function except those named beside it
constexpr long kResize = 1L << 1;
constexpr long kMaximize = 1L << 4;
constexpr long kEveryFunction = (1L << 1) | (1L << 2) | (1L << 3) | (1L << 4) | (1L << 5);

using Hints = std::array<long, 5>;

Hints read(::Display* dpy, ::Window window, Atom motif) {
  Hints hints{};
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, window, motif, 0, 5, False, motif, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    for (unsigned long i = 0; i < count && i < hints.size(); ++i) hints[i] = reinterpret_cast<long*>(data)[i];
  }
  if (data != nullptr) XFree(data);
  return hints;
}

void write(::Display* dpy, ::Window window, Atom motif, const Hints& hints) {
  XChangeProperty(dpy, window, motif, motif, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(hints.data()),
                  static_cast<int>(hints.size()));
}

// The functions the hints allow, as a set of the function bits.
long allowed(const Hints& hints) {
  if ((hints[0] & kFunctionsGiven) == 0) return kEveryFunction;
  if ((hints[1] & kAll) != 0) return kEveryFunction & ~hints[1];
  return hints[1] & kEveryFunction;
}

void allow(Hints& hints, long function, bool allowed_now) {
  long functions = allowed(hints);
  functions = allowed_now ? (functions | function) : (functions & ~function);
  if (functions == kEveryFunction) {
    hints[0] &= ~kFunctionsGiven;
    hints[1] = 0;
  } else {
    hints[0] |= kFunctionsGiven;
    hints[1] = functions;
  }
}

}  // namespace motif_hints

DWORD X11Display::set_decorated(HWND window, bool decorated) {
  const Atom motif = XInternAtom(state_->dpy, "_MOTIF_WM_HINTS", False);
  return state_->trapped([&] {
    auto hints = motif_hints::read(state_->dpy, xid(window), motif);
    hints[0] |= motif_hints::kDecorationsGiven;
    hints[2] = decorated ? 1L : 0L;
    motif_hints::write(state_->dpy, xid(window), motif, hints);
  });
}

DWORD X11Display::set_resizable(HWND window, bool resizable) {
  return set_window_function(window, motif_hints::kResize, resizable);
}

DWORD X11Display::set_maximizable(HWND window, bool maximizable) {
  return set_window_function(window, motif_hints::kMaximize, maximizable);
}

// The theme variant GTK's own windows announce: window managers that draw themed frames read it.
DWORD X11Display::set_dark_frame(HWND window, bool dark) {
  ::Display* dpy = state_->dpy;
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  const Atom variant = XInternAtom(dpy, "_GTK_THEME_VARIANT", False);
  const std::string_view text = dark ? "dark" : "light";
  return state_->trapped([&] {
    XChangeProperty(dpy, xid(window), variant, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  });
}

DWORD X11Display::set_window_function(HWND window, long function, bool allowed) {
  const Atom motif = XInternAtom(state_->dpy, "_MOTIF_WM_HINTS", False);
  return state_->trapped([&] {
    auto hints = motif_hints::read(state_->dpy, xid(window), motif);
    motif_hints::allow(hints, function, allowed);
    motif_hints::write(state_->dpy, xid(window), motif, hints);
  });
}

std::optional<RECT> X11Display::frame_extents(HWND window) {
  const Atom extents = XInternAtom(state_->dpy, "_NET_FRAME_EXTENTS", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<RECT> frame;
  state_->trapped([&] {
    if (XGetWindowProperty(state_->dpy, xid(window), extents, 0, 4, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr && format == 32 && count == 4) {
      // The property's order is left, right, top, bottom.
      const auto* values = reinterpret_cast<unsigned long*>(data);
      const auto width = [&](int i) {
        return static_cast<std::int32_t>(std::min<unsigned long>(values[i], 1UL << 16));
      };
      frame = RECT{width(0), width(2), width(1), width(3)};
    }
  });
  if (data != nullptr) XFree(data);
  return frame;
}

DWORD X11Display::set_min_size(HWND window, POINT size) {
  XSizeHints* hints = XAllocSizeHints();
  if (hints == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  long supplied = 0;
  (void)XGetWMNormalHints(state_->dpy, xid(window), hints, &supplied);
  hints->flags |= PMinSize;
  hints->min_width = size.x;
  hints->min_height = size.y;
  const DWORD error = state_->trapped([&] { XSetWMNormalHints(state_->dpy, xid(window), hints); });
  XFree(hints);
  return error;
}

DWORD X11Display::set_icon(HWND window, std::uint32_t width, std::uint32_t height,
                           const std::vector<std::uint32_t>& argb) {
  if (width == 0 || height == 0 || argb.size() != std::size_t{width} * height) return ERROR_INVALID_PARAMETER;
  // Format-32 properties travel as longs on the client side.
  std::vector<long> data;
  data.reserve(argb.size() + 2);
  data.push_back(static_cast<long>(width));
  data.push_back(static_cast<long>(height));
  for (const std::uint32_t pixel : argb) data.push_back(static_cast<long>(pixel));
  const Atom net_wm_icon = XInternAtom(state_->dpy, "_NET_WM_ICON", False);
  return state_->trapped([&] {
    XChangeProperty(state_->dpy, xid(window), net_wm_icon, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  });
}

// _NET_WM_STATE: a mapped window asks the window manager with a client message; the property itself is the window
// manager's word on what the window is.
DWORD X11Display::ask_wm_state(HWND window, long action, const char* first, const char* second) {
  ::Display* dpy = state_->dpy;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = xid(window);
  event.xclient.message_type = XInternAtom(dpy, "_NET_WM_STATE", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = action;
  event.xclient.data.l[1] = static_cast<long>(XInternAtom(dpy, first, False));
  event.xclient.data.l[2] = second != nullptr ? static_cast<long>(XInternAtom(dpy, second, False)) : 0;
  event.xclient.data.l[3] = 1;  // from an application
  return state_->trapped([&] {
    XSendEvent(dpy, state_->root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  });
}

std::optional<bool> X11Display::holds_wm_state(HWND window, const char* first, const char* second) {
  ::Display* dpy = state_->dpy;
  const Atom net_wm_state = XInternAtom(dpy, "_NET_WM_STATE", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  const DWORD error = state_->trapped([&] {
    if (XGetWindowProperty(dpy, xid(window), net_wm_state, 0, 64, False, XA_ATOM, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr && format == 32) {
      const auto* atoms = reinterpret_cast<const Atom*>(data);
      const auto has = [&](const char* name) {
        return std::find(atoms, atoms + count, XInternAtom(dpy, name, False)) != atoms + count;
      };
      found = has(first) && (second == nullptr || has(second));
    }
  });
  if (data != nullptr) XFree(data);
  if (error != ERROR_SUCCESS) return std::nullopt;
  return found;
}

DWORD X11Display::set_fullscreen(HWND window, bool fullscreen) {
  return ask_wm_state(window, fullscreen ? 1 : 0, "_NET_WM_STATE_FULLSCREEN", nullptr);
}

std::optional<bool> X11Display::fullscreen(HWND window) {
  return holds_wm_state(window, "_NET_WM_STATE_FULLSCREEN", nullptr);
}

DWORD X11Display::set_above(HWND window, bool above) {
  return ask_wm_state(window, above ? 1 : 0, "_NET_WM_STATE_ABOVE", nullptr);
}

DWORD X11Display::request_attention(HWND window) {
  return ask_wm_state(window, 1, "_NET_WM_STATE_DEMANDS_ATTENTION", nullptr);
}

DWORD X11Display::toggle_maximized(HWND window) {
  return ask_wm_state(window, 2, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
}

std::optional<bool> X11Display::maximized(HWND window) {
  return holds_wm_state(window, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
}

DWORD X11Display::iconify(HWND window) {
  return state_->trapped(
      [&] { XIconifyWindow(state_->dpy, xid(window), DefaultScreen(state_->dpy)); });
}

DWORD X11Display::begin_move_resize(HWND window, MoveResize how, POINT at, unsigned button) {
  return state_->trapped([&] {
    ::Display* dpy = state_->dpy;
    // The window manager takes the pointer over: the press's implicit grab of ours must not keep it.
    XUngrabPointer(dpy, CurrentTime);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = xid(window);
    event.xclient.message_type = XInternAtom(dpy, "_NET_WM_MOVERESIZE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = at.x;
    event.xclient.data.l[1] = at.y;
    event.xclient.data.l[2] = static_cast<long>(how);
    event.xclient.data.l[3] = static_cast<long>(button);
    event.xclient.data.l[4] = 1;  // a normal application asks
    XSendEvent(dpy, state_->root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  });
}

DWORD X11Display::set_shape(HWND window, const Region* bounding, bool input_passes_through) {
  if (!state_->has_shape) return ERROR_SUCCESS;  // no shaping: every window is whole, as without a region
  std::vector<XRectangle> rects;
  if (bounding != nullptr) {
    for (const RECT& r : bounding->rects()) {
      rects.push_back(XRectangle{static_cast<short>(r.left), static_cast<short>(r.top),
                                 static_cast<unsigned short>(r.width()), static_cast<unsigned short>(r.height())});
    }
  }
  return state_->trapped([&] {
    ::Display* dpy = state_->dpy;
    const ::Window w = xid(window);
    if (bounding != nullptr) {
      XShapeCombineRectangles(dpy, w, ShapeBounding, 0, 0, rects.data(), static_cast<int>(rects.size()), ShapeSet,
                              YXBanded);
    } else {
      XShapeCombineMask(dpy, w, ShapeBounding, 0, 0, None, ShapeSet);
    }
    if (input_passes_through && state_->has_fixes) {
      const XserverRegion empty = XFixesCreateRegion(dpy, nullptr, 0);
      XFixesSetWindowShapeRegion(dpy, w, ShapeInput, 0, 0, empty);
      XFixesDestroyRegion(dpy, empty);
    } else if (bounding != nullptr) {
      XShapeCombineRectangles(dpy, w, ShapeInput, 0, 0, rects.data(), static_cast<int>(rects.size()), ShapeSet,
                              YXBanded);
    } else {
      XShapeCombineMask(dpy, w, ShapeInput, 0, 0, None, ShapeSet);
    }
  });
}

DWORD X11Display::set_opacity(HWND window, std::uint8_t alpha) {
  const unsigned long value = static_cast<unsigned long>(alpha) * 0x01010101UL;
  return state_->trapped([&] {
    XChangeProperty(state_->dpy, xid(window), state_->net_wm_window_opacity, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
  });
}

DWORD X11Display::set_background(HWND window, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  ::Display* dpy = state_->dpy;
  XWindowAttributes attributes{};
  if (const DWORD error = state_->trapped([&] { XGetWindowAttributes(dpy, xid(window), &attributes); });
      error != ERROR_SUCCESS || attributes.visual == nullptr) {
    return error != ERROR_SUCCESS ? error : ERROR_INVALID_WINDOW_HANDLE;
  }
  // Each channel scaled into its mask of the window's true-colour visual; on a 32-bit visual the bits no colour
  // takes are alpha, and the fill is opaque.
  const auto channel = [](std::uint8_t value, unsigned long mask) -> unsigned long {
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    const unsigned long top = mask >> shift;
    return ((static_cast<unsigned long>(value) * top + 127) / 255) << shift;
  };
  const Visual& visual = *attributes.visual;
  unsigned long pixel =
      channel(red, visual.red_mask) | channel(green, visual.green_mask) | channel(blue, visual.blue_mask);
  if (attributes.depth == 32) pixel |= 0xFFFFFFFFUL & ~(visual.red_mask | visual.green_mask | visual.blue_mask);
  return state_->trapped([&] {
    XSetWindowBackground(dpy, xid(window), pixel);
    XClearWindow(dpy, xid(window));
  });
}

DWORD X11Display::set_pixels(HWND window, POINT size, std::span<const std::uint8_t> bgra) {
  if (size.x <= 0 || size.y <= 0 ||
      bgra.size() != static_cast<std::size_t>(size.x) * static_cast<std::size_t>(size.y) * 4) {
    return ERROR_INVALID_PARAMETER;
  }
  ::Display* dpy = state_->dpy;
  XWindowAttributes attributes{};
  if (const DWORD error = state_->trapped([&] { XGetWindowAttributes(dpy, xid(window), &attributes); });
      error != ERROR_SUCCESS || attributes.visual == nullptr) {
    return error != ERROR_SUCCESS ? error : ERROR_INVALID_WINDOW_HANDLE;
  }
  // The picture becomes the window's background, so that the server repaints it by itself on every exposure. On a
  // window of the 32-bit visual the bytes are its pixels as they stand; on a plain one the alpha byte goes unused.
  std::vector<char> data(bgra.begin(), bgra.end());
  const auto width = static_cast<unsigned>(size.x);
  const auto height = static_cast<unsigned>(size.y);
  return state_->trapped([&] {
    XImage* image = XCreateImage(dpy, attributes.visual, static_cast<unsigned>(attributes.depth), ZPixmap, 0,
                                 data.data(), width, height, 32, size.x * 4);
    if (image == nullptr || image->bits_per_pixel != 32) {
      if (image != nullptr) {
        image->data = nullptr;
        XDestroyImage(image);
      }
      return;
    }
    // Blue first in memory: the least significant byte of each 32-bit pixel, whatever the server's order.
    image->byte_order = LSBFirst;
    const Pixmap pixmap = XCreatePixmap(dpy, xid(window), width, height, static_cast<unsigned>(attributes.depth));
    const GC gc = XCreateGC(dpy, pixmap, 0, nullptr);
    XPutImage(dpy, pixmap, gc, image, 0, 0, 0, 0, width, height);
    XFreeGC(dpy, gc);
    image->data = nullptr;  // the vector owns the bytes
    XDestroyImage(image);
    XSetWindowBackgroundPixmap(dpy, xid(window), pixmap);
    XFreePixmap(dpy, pixmap);
    XClearWindow(dpy, xid(window));
  });
}

bool X11Display::composites() {
  if (state_->lost) return false;
  ::Display* dpy = state_->dpy;
  const int screen = DefaultScreen(dpy);
  const std::string selection = "_NET_WM_CM_S" + std::to_string(screen);
  const Atom atom = XInternAtom(dpy, selection.c_str(), False);
  if (XGetSelectionOwner(dpy, atom) == None) return false;
  XVisualInfo info{};
  return XMatchVisualInfo(dpy, screen, 32, TrueColor, &info) != 0;
}

POINT X11Display::cursor() {
  ::Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (state_->lost) return POINT{};
  XQueryPointer(state_->dpy, state_->root, &root, &child, &x, &y, &wx, &wy, &mask);
  return POINT{x, y};
}

bool X11Display::control_held() {
  ::Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (state_->lost) return false;
  return XQueryPointer(state_->dpy, state_->root, &root, &child, &x, &y, &wx, &wy, &mask) != 0 &&
         (mask & ControlMask) != 0;
}

UINT X11Display::dpi() {
  // "Xft.dpi" in the root's resource database, as desktop settings daemons publish the scale; 96 without it.
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  UINT result = 96;
  state_->trapped([&] {
    if (XGetWindowProperty(state_->dpy, state_->root, state_->resource_manager, 0, 65536, False, XA_STRING, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr && format == 8) {
      const std::string_view text(reinterpret_cast<const char*>(data), count);
      const auto at = text.find("Xft.dpi:");
      if (at != std::string_view::npos) {
        std::size_t i = at + 8;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        UINT value = 0;
        bool digits = false;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && value < 10'000) {
          value = value * 10 + static_cast<UINT>(text[i++] - '0');
          digits = true;
        }
        if (digits && value >= 24 && value <= 2'400) result = value;
      }
    }
  });
  if (data != nullptr) XFree(data);
  return result;
}

std::vector<NativeMonitor> X11Display::monitors() {
  std::vector<NativeMonitor> result;
  ::Display* dpy = state_->dpy;
  if (state_->lost) return result;
  if (state_->has_randr) {
    int count = 0;
    XRRMonitorInfo* list = XRRGetMonitors(dpy, state_->root, True, &count);
    for (int i = 0; list != nullptr && i < count; ++i) {
      const RECT bounds{list[i].x, list[i].y, list[i].x + list[i].width, list[i].y + list[i].height};
      result.push_back(NativeMonitor{bounds, bounds, list[i].primary != 0});
    }
    if (list != nullptr) XRRFreeMonitors(list);
  }
  if (result.empty()) {
    const int screen = DefaultScreen(dpy);
    const RECT bounds{0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)};
    result.push_back(NativeMonitor{bounds, bounds, true});
  }
  // The window manager's work area (first desktop), cut to each monitor.
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  state_->trapped([&] {
    if (XGetWindowProperty(dpy, state_->root, state_->net_workarea, 0, 4, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr && format == 32 && count == 4) {
      const auto* v = reinterpret_cast<long*>(data);
      const RECT work{static_cast<std::int32_t>(v[0]), static_cast<std::int32_t>(v[1]),
                      static_cast<std::int32_t>(v[0] + v[2]), static_cast<std::int32_t>(v[1] + v[3])};
      for (auto& monitor : result) {
        RECT cut{std::max(monitor.bounds.left, work.left), std::max(monitor.bounds.top, work.top),
                 std::min(monitor.bounds.right, work.right), std::min(monitor.bounds.bottom, work.bottom)};
        if (!cut.empty()) monitor.work_area = cut;
      }
    }
  });
  if (data != nullptr) XFree(data);
  return result;
}

}  // namespace nomvel::platform::win32
