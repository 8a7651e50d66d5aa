#pragma once
// The fake timer backend of the UI thread's tests: the window system on the manual loop and clock, with the thread's
// native timers bound to it. Ticks are driven by hand (`tick`) or by stepping the loop, whose timers call the table's
// timer procedure. Make it on the thread that plays the UI thread.

#include <chrono>
#include <cstddef>
#include <optional>

#include "nomvel/engine/native_timer.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "timeout/timer_cells.hpp"

namespace timer_thread {

// Takes every slot of the general pool with a far timeout, so that the next arming there is refused.
inline bool fill_general_timer_pool() {
  for (std::size_t i = nomvel::engine::kReservedTimerSlots; i < nomvel::engine::kNativeTimerSlots; ++i) {
    if (!nomvel::engine::arm_native_timeout(nomvel::engine::NativeTimerPool::General, std::chrono::seconds(5), [] {})) {
      return false;
    }
  }
  return true;
}

struct TimerThread {
  nomvel::platform::ManualClock clock;
  nomvel::platform::ManualLoop loop{clock};
  nomvel::platform::win32::FakeDisplay display{loop};
  nomvel::platform::win32::WindowSystem windows{loop, display};
  nomvel::engine::NativeTimerBinding binding{windows};

  // Win32 timers alive now.
  std::size_t timers() const { return loop.pending_timers(); }
  void tick(nomvel::platform::win32::UINT_PTR id) {
    nomvel::engine::fire_native_timer(nomvel::platform::win32::kNoWindow, nomvel::platform::win32::WM_TIMER, id, 0);
  }
  // The elapse the last SetTimer asked for.
  std::chrono::milliseconds next_elapse() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(*loop.next_timer_due() - clock.now());
  }
  // The deadline the table holds for `handle`, as time since the clock's epoch; none once it fired or was cancelled.
  std::optional<std::chrono::nanoseconds> deadline_of(nomvel::engine::NativeTimerHandle handle) {
    auto table = nomvel::engine::timer_cells::table().try_borrow_mut();
    for (const auto& slot : table->slots) {
      if (slot && slot->timer_id == handle.timer_id && slot->sequence == handle.sequence)
        return slot->deadline.time_since_epoch();
    }
    return std::nullopt;
  }
  // Table slots in use in [first, end).
  std::size_t used_slots(std::size_t first, std::size_t end) {
    auto table = nomvel::engine::timer_cells::table().try_borrow_mut();
    std::size_t used = 0;
    for (std::size_t i = first; i < end; ++i) used += table->slots[i].has_value() ? 1 : 0;
    return used;
  }
};

}  // namespace timer_thread
