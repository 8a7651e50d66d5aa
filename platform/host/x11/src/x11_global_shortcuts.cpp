#include "nomvel/platform/host/x11_global_shortcuts.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <utility>
#include <string>

namespace nomvel::platform::host {
namespace {

::Display* dpy_of(win32::X11Display& display) { return static_cast<::Display*>(display.native()); }

// The modifier bit NumLock sits on (commonly Mod2), 0 when it has none.
unsigned num_lock_mask(::Display* dpy) {
  unsigned mask = 0;
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (map == nullptr) return 0;
  const KeyCode num_lock = XKeysymToKeycode(dpy, XK_Num_Lock);
  for (int modifier = 0; modifier < 8 && num_lock != 0; ++modifier) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[modifier * map->max_keypermod + k] == num_lock) mask = 1u << modifier;
    }
  }
  XFreeModifiermap(map);
  return mask;
}

unsigned x_modifiers(std::uint8_t modifiers) {
  unsigned mask = 0;
  if ((modifiers & kShortcutShift) != 0) mask |= ShiftMask;
  if ((modifiers & kShortcutControl) != 0) mask |= ControlMask;
  if ((modifiers & kShortcutAlt) != 0) mask |= Mod1Mask;
  if ((modifiers & kShortcutSuper) != 0) mask |= Mod4Mask;
  return mask;
}

}  // namespace

X11GlobalShortcuts::X11GlobalShortcuts(win32::X11Display& display)
    : display_(display), num_lock_(num_lock_mask(dpy_of(display))) {
  filter_ = display_.add_event_filter([this](void* event) { return on_event(event); });
}

X11GlobalShortcuts::~X11GlobalShortcuts() {
  display_.remove_event_filter(filter_);
  for (const auto& [id, grab] : grabs_) ungrab(grab);
}

std::expected<ShortcutId, ShortcutRefusal> X11GlobalShortcuts::register_shortcut(const Accelerator& accelerator,
                                                                                 std::function<void()> on_pressed) {
  ::Display* dpy = dpy_of(display_);
  const auto name = x_keysym_name(accelerator.code);
  if (!name || display_.connection_lost()) return std::unexpected(ShortcutRefusal::Unavailable);
  const KeySym keysym = XStringToKeysym(std::string(*name).c_str());
  const KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(dpy, keysym);
  if (keycode == 0) return std::unexpected(ShortcutRefusal::Unavailable);
  Grab grab{keycode, x_modifiers(accelerator.modifiers), std::move(on_pressed)};
  for (const auto& [id, held] : grabs_) {
    if (held.keycode == grab.keycode && held.modifiers == grab.modifiers) return std::unexpected(ShortcutRefusal::Taken);
  }
  const win32::DWORD error = display_.trapped([&] {
    const std::array<unsigned, 4> variants{0u, LockMask, num_lock_, num_lock_ | LockMask};
    for (const unsigned variant : variants) {
      XGrabKey(dpy, grab.keycode, grab.modifiers | variant, DefaultRootWindow(dpy), False, GrabModeAsync,
               GrabModeAsync);
    }
  });
  if (error != win32::ERROR_SUCCESS) {
    // Whatever was granted goes back: the combination stays with the client that held it.
    ungrab(grab);
    return std::unexpected(error == win32::ERROR_ACCESS_DENIED ? ShortcutRefusal::Taken
                                                                : ShortcutRefusal::Unavailable);
  }
  const ShortcutId id = next_id_++;
  grabs_.emplace(id, std::move(grab));
  return id;
}

bool X11GlobalShortcuts::unregister_shortcut(ShortcutId id) {
  const auto found = grabs_.find(id);
  if (found == grabs_.end()) return false;
  ungrab(found->second);
  grabs_.erase(found);
  return true;
}

void X11GlobalShortcuts::ungrab(const Grab& grab) {
  ::Display* dpy = dpy_of(display_);
  if (display_.connection_lost()) return;
  (void)display_.trapped([&] {
    const std::array<unsigned, 4> variants{0u, LockMask, num_lock_, num_lock_ | LockMask};
    for (const unsigned variant : variants) {
      XUngrabKey(dpy, grab.keycode, grab.modifiers | variant, DefaultRootWindow(dpy));
    }
  });
}

bool X11GlobalShortcuts::repeat_follows(unsigned keycode, unsigned long time) {
  ::Display* dpy = dpy_of(display_);
  // The server sends a repeat's release and press together, before it answers any later request: when the press is
  // not read yet, one round trip brings it (a release of the launcher's key is rare enough to pay for it).
  if (XEventsQueued(dpy, QueuedAfterReading) == 0) display_.sync();
  if (XQLength(dpy) == 0) return false;
  XEvent next;
  XPeekEvent(dpy, &next);
  return next.type == KeyPress && next.xkey.keycode == keycode && next.xkey.time == time;
}

bool X11GlobalShortcuts::on_event(void* event) {
  const auto* x = static_cast<XEvent*>(event);
  if (x->type != KeyPress && x->type != KeyRelease) return false;
  const unsigned keycode = x->xkey.keycode;
  const auto grabbed = [&] {
    return std::ranges::any_of(grabs_, [&](const auto& held) { return held.second.keycode == keycode; });
  };
  if (x->type == KeyRelease) {
    // A grab's events come on the root window; a key let go in one of the program's own windows is theirs. The
    // modifiers may be let go first: the key alone tells a repeat, whose press is queued right behind its release
    // with the same time.
    if (x->xkey.window != DefaultRootWindow(dpy_of(display_)) || !grabbed()) return false;
    const bool repeat = repeat_follows(keycode, x->xkey.time);
    for (auto& [id, grab] : grabs_) {
      if (grab.keycode == keycode) grab.repeating = repeat;
    }
    return true;
  }
  bool repeat = false;
  for (auto& [id, grab] : grabs_) {
    if (grab.keycode == keycode) repeat = std::exchange(grab.repeating, false) || repeat;
  }
  const unsigned state = x->xkey.state & ~(LockMask | num_lock_) & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
  for (const auto& [id, grab] : grabs_) {
    if (grab.keycode != keycode || grab.modifiers != state) continue;
    if (repeat) return true;
    // A copy: the callback may unregister its own shortcut.
    const auto on_pressed = grab.on_pressed;
    if (on_pressed) on_pressed();
    return true;
  }
  return false;
}

}  // namespace nomvel::platform::host
