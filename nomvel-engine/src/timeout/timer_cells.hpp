#pragma once
// The thread's timer cells: the native timer table and the download tick slot, each behind its borrow flag, and the
// window system the thread's timers are bound to. The life of each cell is a plain flag, readable after the cell
// itself is gone with its thread, so that a late tick or a callback dropped at the thread's end never touches it.

#include <array>
#include <optional>

#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/native_timer.hpp"

namespace nomvel::engine::timer_cells {

enum class CellLife : std::uint8_t { NotCreated, Live, Destroyed };

struct TimerSlot {
  NativeTimerCallback callback;
  platform::win32::UINT_PTR timer_id = 0;
  std::uint64_t sequence = 0;
  platform::Clock::time_point deadline;
};

struct TimerTable {
  std::array<std::optional<TimerSlot>, kNativeTimerSlots> slots;
  // Never wraps: the arming that finds it at the largest value is refused.
  std::uint64_t next_sequence = 1;
};

struct DownloadTickSlot {
  platform::win32::UINT_PTR timer_id = 0;
  std::optional<NativeTimerCallback> callback;
};

extern thread_local CellLife table_life;
extern thread_local CellLife download_tick_life;
extern thread_local platform::win32::WindowSystem* bound_windows;

// Made on first use (the life flag becomes Live); never call once the life flag says Destroyed.
BorrowCell<TimerTable>& table();
BorrowCell<DownloadTickSlot>& download_tick();

}  // namespace nomvel::engine::timer_cells
