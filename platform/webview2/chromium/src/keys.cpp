#include "keys.hpp"

#include <algorithm>
#include <array>
#include <compare>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "view_window.hpp"

// Xlib's macros come last, after every header that might use their words.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace nomvel::platform::webview2::chromium {
namespace {

struct KeyName {
  std::uint32_t virtual_key;
  unsigned long keysym;
};
constexpr std::array kKeyNames = {
    KeyName{0x08, XK_BackSpace}, KeyName{0x09, XK_Tab},       KeyName{0x0D, XK_Return},   KeyName{0x1B, XK_Escape},
    KeyName{0x20, XK_space},     KeyName{0x21, XK_Prior},     KeyName{0x22, XK_Next},     KeyName{0x23, XK_End},
    KeyName{0x24, XK_Home},      KeyName{0x25, XK_Left},      KeyName{0x26, XK_Up},       KeyName{0x27, XK_Right},
    KeyName{0x28, XK_Down},      KeyName{0x2D, XK_Insert},    KeyName{0x2E, XK_Delete},   KeyName{0x60, XK_KP_0},
    KeyName{0x6B, XK_KP_Add},    KeyName{0x6D, XK_KP_Subtract}, KeyName{0xBB, XK_equal},  KeyName{0xBD, XK_minus},
    KeyName{0xBC, XK_comma},     KeyName{0xBE, XK_period},    KeyName{0xBF, XK_slash},    KeyName{0xBA, XK_semicolon},
    KeyName{0xC0, XK_grave},     KeyName{0xDB, XK_bracketleft}, KeyName{0xDC, XK_backslash},
    KeyName{0xDD, XK_bracketright}, KeyName{0xDE, XK_apostrophe},
};

// The modifiers that do not change a chord: Caps Lock and Num Lock.
constexpr std::array<unsigned, 4> kIgnoredModifiers = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

unsigned modifiers_of(KeyChord chord) {
  return (chord.ctrl ? ControlMask : 0u) | (chord.shift ? ShiftMask : 0u) | (chord.alt ? Mod1Mask : 0u);
}

// The browser's own keys, by virtual key and modifiers.
std::vector<KeyChord> browser_keys() {
  std::vector<KeyChord> keys;
  for (std::uint32_t key = 0; key < 256; ++key) {
    for (unsigned mods = 0; mods < 8; ++mods) {
      const KeyChord chord{key, (mods & 1) != 0, (mods & 2) != 0, (mods & 4) != 0};
      if (is_browser_accelerator(chord)) keys.push_back(chord);
    }
  }
  return keys;
}

// An X client holds one passive grab of a key on a window, however many of its parts asked for it: the views of two
// browsers in one container (the chrome's and the pages') share each grab. The first to need it takes it and the
// last to let it go gives it back, so that one browser's views leaving the container keep the other's keys.
struct SharedKeyGrab {
  ::Display* dpy;
  unsigned long window;
  unsigned keycode;
  unsigned modifiers;
  friend auto operator<=>(const SharedKeyGrab&, const SharedKeyGrab&) = default;
};

// Set once this thread's table below is destroyed; trivially destructible, so it still reads after that.
thread_local bool key_grab_table_gone = false;
struct KeyGrabTable {
  std::map<SharedKeyGrab, int> holders;
  ~KeyGrabTable() { key_grab_table_gone = true; }
};

// The grabs of the displays served on this thread, by how many hold each; none once the thread's objects are being
// destroyed (a view closed at the program's exit, after them, would read a freed table).
std::map<SharedKeyGrab, int>* shared_key_grabs() {
  if (key_grab_table_gone) return nullptr;
  thread_local KeyGrabTable table;
  return &table.holders;
}

void hold_key_grab(const SharedKeyGrab& key, bool on) {
  auto* table = shared_key_grabs();
  // At the thread's end the grabs go with their windows and the display.
  if (table == nullptr) return;
  auto& holders = *table;
  if (on) {
    if (holders[key]++ == 0) {
      XGrabKey(key.dpy, static_cast<int>(key.keycode), key.modifiers, key.window, False, GrabModeAsync, GrabModeSync);
    }
    return;
  }
  const auto held = holders.find(key);
  if (held == holders.end() || --held->second > 0) return;
  holders.erase(held);
  XUngrabKey(key.dpy, static_cast<int>(key.keycode), key.modifiers, key.window);
}

}  // namespace

nlohmann::json page_key_event(KeyChord chord) {
  const std::uint32_t vk = chord.virtual_key;
  std::string key;
  std::string code;
  if (vk >= 'A' && vk <= 'Z') {
    key = std::string(1, static_cast<char>(chord.shift ? vk : vk - 'A' + 'a'));
    code = std::string("Key") + static_cast<char>(vk);
  } else if (vk >= '0' && vk <= '9') {
    key = std::string(1, static_cast<char>(vk));
    code = std::string("Digit") + static_cast<char>(vk);
  } else if (vk >= 0x70 && vk <= 0x87) {
    key = code = "F" + std::to_string(vk - 0x70 + 1);
  } else if (const NamedPageKey* named = named_page_key(vk); named != nullptr) {
    key = named->key;
    code = named->code;
  }
  constexpr int kAlt = 1, kCtrl = 2, kShift = 8;
  const int modifiers = (chord.alt ? kAlt : 0) | (chord.ctrl ? kCtrl : 0) | (chord.shift ? kShift : 0);
  return nlohmann::json{{"key", key}, {"code", code}, {"windowsVirtualKeyCode", vk}, {"modifiers", modifiers}};
}

std::optional<nlohmann::json> released_modifier_event(unsigned long keysym, unsigned state) {
  struct Modifier {
    unsigned long keysym;
    std::string_view key;
    std::string_view code;
    std::uint32_t virtual_key;
    unsigned mask;
  };
  static constexpr std::array kModifiers = {
      Modifier{XK_Control_L, "Control", "ControlLeft", 0x11, ControlMask},
      Modifier{XK_Control_R, "Control", "ControlRight", 0x11, ControlMask},
      Modifier{XK_Shift_L, "Shift", "ShiftLeft", 0x10, ShiftMask},
      Modifier{XK_Shift_R, "Shift", "ShiftRight", 0x10, ShiftMask},
      Modifier{XK_Alt_L, "Alt", "AltLeft", 0x12, Mod1Mask},
      Modifier{XK_Alt_R, "Alt", "AltRight", 0x12, Mod1Mask},
      Modifier{XK_Super_L, "Meta", "MetaLeft", 0x5B, Mod4Mask},
      Modifier{XK_Super_R, "Meta", "MetaRight", 0x5C, Mod4Mask},
  };
  const auto found = std::ranges::find(kModifiers, keysym, &Modifier::keysym);
  if (found == kModifiers.end()) return std::nullopt;
  const unsigned left = state & ~found->mask;
  constexpr int kAlt = 1, kCtrl = 2, kMeta = 4, kShift = 8;
  const int modifiers = ((left & Mod1Mask) ? kAlt : 0) | ((left & ControlMask) ? kCtrl : 0) |
                        ((left & Mod4Mask) ? kMeta : 0) | ((left & ShiftMask) ? kShift : 0);
  const bool right = found->code.ends_with("Right");
  return nlohmann::json{{"type", "keyUp"},           {"key", found->key},
                        {"code", found->code},       {"windowsVirtualKeyCode", found->virtual_key},
                        {"location", right ? 2 : 1}, {"modifiers", modifiers}};
}

unsigned long keysym_of_virtual_key(std::uint32_t virtual_key) {
  if (virtual_key >= 'A' && virtual_key <= 'Z') return XK_a + (virtual_key - 'A');
  if (virtual_key >= '0' && virtual_key <= '9') return XK_0 + (virtual_key - '0');
  if (virtual_key >= 0x70 && virtual_key <= 0x87) return XK_F1 + (virtual_key - 0x70);
  for (const KeyName& name : kKeyNames) {
    if (name.virtual_key == virtual_key) return name.keysym;
  }
  return 0;
}

ViewKeys::ViewKeys(win32::X11Display* display) : display_(display) {
  if (display_ != nullptr) filter_ = display_->add_event_filter([this](void* event) { return on_event(event); });
}

ViewKeys::~ViewKeys() {
  if (display_ == nullptr) return;
  display_->remove_event_filter(filter_);
  for (const auto& [container, count] : containers_) grab(container, false);
  XFlush(xlib_display(display_));
}

std::vector<std::pair<ViewKeys::Grab, KeyChord>> ViewKeys::grabs() const {
  ::Display* dpy = xlib_display(display_);
  std::vector<std::pair<Grab, KeyChord>> out;
  std::vector<KeyChord> chords = host_keys_;
  chords.push_back(kEscapeKey);
  for (const KeyChord& chord : browser_keys()) chords.push_back(chord);
  for (const KeyChord& chord : chords) {
    const unsigned long keysym = keysym_of_virtual_key(chord.virtual_key);
    const unsigned keycode = keysym == 0 ? 0 : XKeysymToKeycode(dpy, keysym);
    if (keycode == 0) continue;
    out.push_back({Grab{keycode, modifiers_of(chord)}, chord});
  }
  return out;
}

void ViewKeys::grab(unsigned long container, bool on) {
  ::Display* dpy = xlib_display(display_);
  for (const auto& [key, chord] : grabs()) {
    for (const unsigned ignored : kIgnoredModifiers) {
      hold_key_grab(SharedKeyGrab{dpy, container, key.keycode, key.modifiers | ignored}, on);
    }
  }
  XSync(dpy, False);
}

void ViewKeys::add(unsigned long window, unsigned long container, Decide decide, Lift lift) {
  views_[window] = View{std::move(decide), std::move(lift)};
  container_of_[window] = container;
  if (containers_[container]++ == 0) grab(container, true);
}

void ViewKeys::remove(unsigned long window) {
  views_.erase(window);
  const auto found = container_of_.find(window);
  if (found == container_of_.end()) return;
  const unsigned long container = found->second;
  container_of_.erase(found);
  if (--containers_[container] > 0) return;
  containers_.erase(container);
  held_.erase(container);
  grab(container, false);
}

void ViewKeys::move(unsigned long window, unsigned long container) {
  const auto view = views_.find(window);
  if (view == views_.end()) return;
  View moved = std::move(view->second);
  remove(window);
  add(window, container, std::move(moved.decide), std::move(moved.lift));
}

void ViewKeys::set_host_keys(std::vector<KeyChord> keys) {
  // Every view built names the same table again; grabbing it all anew each time keeps the thread that answers the
  // held presses busy while a person types.
  if (keys == host_keys_) return;
  for (const auto& [container, count] : containers_) grab(container, false);
  host_keys_ = std::move(keys);
  for (const auto& [container, count] : containers_) grab(container, true);
}

bool ViewKeys::on_event(void* raw) {
  auto& event = *static_cast<XEvent*>(raw);
  if (event.type != KeyPress && event.type != KeyRelease) return false;
  const XKeyEvent& key = event.xkey;
  if (!containers_.contains(key.window)) return false;
  ::Display* dpy = xlib_display(display_);
  if (event.type == KeyRelease) {
    const auto held = held_.find(key.window);
    if (held == held_.end()) return false;
    // The release of a swallowed key comes to the grab's window: it goes no further.
    if (key.keycode == held->second.keycode) {
      held_.erase(held);
      return true;
    }
    // A key the page saw pressed before the swallowed one (its modifier, mostly) let go while the grab still holds
    // the keyboard: its release comes here too, and the page would hold it down for good.
    const auto view = views_.find(held->second.view);
    if (view != views_.end() && view->second.lift) {
      XKeyEvent copy = key;
      if (auto up = released_modifier_event(XLookupKeysym(&copy, 0), key.state)) view->second.lift(*up);
    }
    return true;
  }
  ::Window focused = 0;
  int revert = 0;
  XGetInputFocus(dpy, &focused, &revert);
  const auto view = views_.find(focused);
  // The grab may be shared with another browser's views in the same container: a key typed into one of them is
  // theirs to answer, and one that no view claims the display lets go on.
  if (view == views_.end() || container_of_[focused] != key.window) return false;
  KeyOutcome outcome = KeyOutcome::replayed;
  const unsigned modifiers = key.state & (ControlMask | ShiftMask | Mod1Mask);
  for (const auto& [grabbed, chord] : grabs()) {
    if (grabbed.keycode != key.keycode || grabbed.modifiers != modifiers) continue;
    PhysicalKeyStatus status;
    status.RepeatCount = 1;
    status.ScanCode = key.keycode >= 8 ? key.keycode - 8 : 0;  // the evdev code, as the keyboard's scan code
    status.IsMenuKeyDown = chord.alt;
    const Decide decide = view->second.decide;  // the decision may close the view
    outcome = decide(chord, status);
    break;
  }
  if (outcome != KeyOutcome::replayed) {
    held_[key.window] = Held{key.keycode, focused};
    XAllowEvents(dpy, AsyncKeyboard, key.time);
  } else {
    XAllowEvents(dpy, ReplayKeyboard, key.time);
  }
  XFlush(dpy);
  return true;
}

}  // namespace nomvel::platform::webview2::chromium
