#pragma once
// Global shortcuts on the X server: passive key grabs on the root window, one for each state of NumLock and CapsLock
// so that the combination works whichever of them is on. A grab another client holds makes the server answer
// BadAccess: the combination is refused and the grabs made for it so far are given back. Holding the combination
// fires once: the server's auto-repeat comes as a release directly followed by a press of the same key at the same
// time, and that press is no new one. (Only the pair is read, never a held state, so a release that reaches another
// client's grab cannot leave the shortcut deaf.)

#include <cstdint>
#include <map>

#include "nomvel/platform/host/global_shortcuts.hpp"
#include "nomvel/platform/win32/x11_display.hpp"

namespace nomvel::platform::host {

class X11GlobalShortcuts final : public GlobalShortcuts {
 public:
  // The display outlives the shortcuts; its loop's thread is the main thread.
  explicit X11GlobalShortcuts(win32::X11Display& display);
  ~X11GlobalShortcuts() override;
  X11GlobalShortcuts(const X11GlobalShortcuts&) = delete;
  X11GlobalShortcuts& operator=(const X11GlobalShortcuts&) = delete;

  std::expected<ShortcutId, ShortcutRefusal> register_shortcut(const Accelerator& accelerator,
                                                               std::function<void()> on_pressed) override;
  bool unregister_shortcut(ShortcutId id) override;

 private:
  struct Grab {
    unsigned keycode = 0;
    unsigned modifiers = 0;  // X modifier mask
    std::function<void()> on_pressed;
    // The next press is the second half of a repeat.
    bool repeating = false;
  };
  void ungrab(const Grab& grab);
  // Whether the event queued next is a press of `keycode` at `time`: the repeat of a key let go at that time.
  bool repeat_follows(unsigned keycode, unsigned long time);
  bool on_event(void* event);

  win32::X11Display& display_;
  std::uint64_t filter_ = 0;
  unsigned num_lock_ = 0;
  std::map<ShortcutId, Grab> grabs_;
  ShortcutId next_id_ = 1;
};

}  // namespace nomvel::platform::host
