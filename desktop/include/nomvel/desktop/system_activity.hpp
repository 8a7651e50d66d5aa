#pragma once
// Whether the machine is in use, as the shell hears it: the reasons it is not (asleep, display off, session locked,
// console disconnected) are bits of one byte that any thread may set or clear. Only the first reason to appear and the
// last to go are told to the shell, with one flag byte: false when the machine went idle, true when it is back, so
// that the shell can walk its clocks past the time it did not run.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/message.hpp"

namespace nomvel::desktop {

enum class InactivityReason : std::uint8_t {
  Suspended = 1,
  DisplayOff = 2,
  SessionLocked = 4,
  ConsoleDisconnected = 8,
};

// The shell's message of a change: kind 33 with the flag at byte 1.
app::ShellMessage system_activity_message(bool active);

class SystemActivity {
 public:
  // Keeps the first shell handed; later calls keep that one and answer false. Nothing is told before.
  bool attach(app::WeakShellActorHandle shell);
  // Reasons that were already set or already clear change nothing and tell nothing.
  void set_reason(InactivityReason reason);
  void clear_reason(InactivityReason reason);
  std::uint8_t reasons() const { return reasons_.load(std::memory_order_acquire); }

 private:
  void tell(bool active);

  std::atomic<std::uint8_t> reasons_{0};
  std::once_flag attached_once_;
  std::atomic<bool> attached_{false};
  app::WeakShellActorHandle shell_;
};

// The process's one watch, fed by the system's own announcements.
SystemActivity& system_activity();

}  // namespace nomvel::desktop
