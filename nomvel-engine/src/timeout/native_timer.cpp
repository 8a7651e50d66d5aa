#include "nomvel/engine/native_timer.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "nomvel/base/log_line.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "timeout/timer_cells.hpp"

namespace nomvel::engine {

namespace timer_cells {

thread_local CellLife table_life = CellLife::NotCreated;
thread_local CellLife download_tick_life = CellLife::NotCreated;
thread_local platform::win32::WindowSystem* bound_windows = nullptr;

namespace {

// The cell's life flag says Destroyed before the slots go, so that a callback whose captured state arms or cancels
// while it is dropped finds the table gone instead of a cell being destroyed.
template <class T>
struct LifeTrackedCell {
  explicit LifeTrackedCell(CellLife& life) : life(life) { life = CellLife::Live; }
  LifeTrackedCell(const LifeTrackedCell&) = delete;
  LifeTrackedCell& operator=(const LifeTrackedCell&) = delete;
  ~LifeTrackedCell() { life = CellLife::Destroyed; }

  CellLife& life;
  BorrowCell<T> cell;
};

}  // namespace

BorrowCell<TimerTable>& table() {
  thread_local LifeTrackedCell<TimerTable> state(table_life);
  return state.cell;
}

BorrowCell<DownloadTickSlot>& download_tick() {
  thread_local LifeTrackedCell<DownloadTickSlot> state(download_tick_life);
  return state.cell;
}

}  // namespace timer_cells

namespace {

using platform::win32::kNoWindow;
using platform::win32::UINT_PTR;
using timer_cells::CellLife;

// KillTimer's failure is read and ignored: the timer is gone either way.
void kill_native_timer(UINT_PTR timer_id) {
  auto* windows = timer_cells::bound_windows;
  if (windows != nullptr && windows->KillTimer(kNoWindow, timer_id) == platform::win32::FALSE)
    static_cast<void>(platform::win32::GetLastError());
}

platform::Clock& monotonic_clock() {
  auto* windows = timer_cells::bound_windows;
  return windows != nullptr ? windows->loop().clock() : platform::real_clock();
}

// Whole milliseconds rounded up, at least the Win32 minimum; none when the delay is not positive or the elapse does
// not fit 32 bits.
std::optional<std::uint32_t> native_timer_elapse(std::chrono::nanoseconds delay) {
  if (delay <= std::chrono::nanoseconds::zero()) return std::nullopt;
  const auto count = static_cast<std::uint64_t>(delay.count());
  const std::uint64_t millis = count / 1'000'000 + (count % 1'000'000 != 0 ? 1 : 0);
  if (millis > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  if (millis <= kMinimumTimerElapseMs) return kMinimumTimerElapseMs;
  return static_cast<std::uint32_t>(millis);
}

struct SlotRange {
  std::size_t first;
  std::size_t end;
};

SlotRange pool_slots(NativeTimerPool pool) {
  return pool == NativeTimerPool::Reserved ? SlotRange{0, kReservedTimerSlots}
                                           : SlotRange{kReservedTimerSlots, kNativeTimerSlots};
}

// Steps 3 to 5 of an arming: a live, free table with room in the pool, and the next sequence number.
std::optional<std::uint64_t> take_arming_sequence(SlotRange range) {
  if (timer_cells::table_life == CellLife::Destroyed) return std::nullopt;
  auto table = timer_cells::table().try_borrow_mut();
  if (!table) return std::nullopt;
  bool room = false;
  for (std::size_t i = range.first; i < range.end && !room; ++i) room = !table->slots[i].has_value();
  if (!room || table->next_sequence == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return table->next_sequence++;
}

}  // namespace

NativeTimerBinding::NativeTimerBinding(platform::win32::WindowSystem& windows)
    : previous_(std::exchange(timer_cells::bound_windows, &windows)) {}

NativeTimerBinding::~NativeTimerBinding() { timer_cells::bound_windows = previous_; }

std::optional<NativeTimerHandle> arm_boxed_native_timeout(NativeTimerPool pool, std::chrono::nanoseconds delay,
                                                          NativeTimerCallback callback) {
  const auto elapse = native_timer_elapse(delay);
  if (!elapse) return std::nullopt;
  const SlotRange range = pool_slots(pool);
  const auto sequence = take_arming_sequence(range);
  if (!sequence) return std::nullopt;

  const auto now = monotonic_clock().now();
  const auto wait = std::chrono::duration_cast<platform::Clock::time_point::duration>(delay);
  if (wait > platform::Clock::time_point::max() - now) return std::nullopt;

  auto* windows = timer_cells::bound_windows;
  const UINT_PTR timer_id = windows != nullptr ? windows->SetTimer(kNoWindow, 0, *elapse, fire_native_timer) : 0;
  if (timer_id == 0) return std::nullopt;

  if (insert_timer_slot(timer_id, *sequence, now + wait, std::move(callback), range.first, range.end) !=
      TimerSlotInsert::Stored) {
    // No orphan is left behind: the new timer goes before the callback is dropped.
    kill_native_timer(timer_id);
    return std::nullopt;
  }
  return NativeTimerHandle{timer_id, *sequence};
}

TimerSlotInsert insert_timer_slot(UINT_PTR timer_id, std::uint64_t sequence, platform::Clock::time_point deadline,
                                  NativeTimerCallback&& callback, std::size_t first_slot, std::size_t end_slot) {
  if (end_slot > kNativeTimerSlots || end_slot < first_slot) {
    base::write_log_line("engine: native timer slot range out of bounds");
    std::abort();
  }
  if (timer_cells::table_life == CellLife::Destroyed) return TimerSlotInsert::Destroyed;
  auto table = timer_cells::table().try_borrow_mut();
  if (!table || !callback) return TimerSlotInsert::Busy;
  for (const auto& slot : table->slots) {
    if (slot && slot->timer_id == timer_id) return TimerSlotInsert::NotStored;
  }
  for (std::size_t i = first_slot; i < end_slot; ++i) {
    auto& slot = table->slots[i];
    if (!slot) {
      slot.emplace(timer_cells::TimerSlot{std::move(callback), timer_id, sequence, deadline});
      return TimerSlotInsert::Stored;
    }
  }
  return TimerSlotInsert::NotStored;
}

void fire_native_timer(platform::win32::HWND, platform::win32::UINT, UINT_PTR timer_id, platform::win32::DWORD) {
  if (timer_cells::table_life == CellLife::Destroyed) {
    kill_native_timer(timer_id);
    return;
  }
  NativeTimerCallback callback;
  {
    auto table = timer_cells::table().try_borrow_mut();
    // In use: the timer keeps running and ticks again after its period.
    if (!table) return;
    const auto slot = std::find_if(table->slots.begin(), table->slots.end(),
                                   [&](const auto& candidate) { return candidate && candidate->timer_id == timer_id; });
    if (slot == table->slots.end()) {
      // An orphan: no arming of this table owns the timer any more.
      table.release();
      kill_native_timer(timer_id);
      return;
    }
    if (monotonic_clock().now() + kTimerEarlyFireWindow < (*slot)->deadline) return;
    callback = std::move((*slot)->callback);
    slot->reset();
  }
  kill_native_timer(timer_id);
  callback();
}

void cancel_native_timer(NativeTimerHandle handle) {
  if (timer_cells::table_life == CellLife::Destroyed) return;
  NativeTimerCallback dropped;
  {
    auto table = timer_cells::table().try_borrow_mut();
    if (!table) return;
    const auto slot = std::find_if(table->slots.begin(), table->slots.end(), [&](const auto& candidate) {
      return candidate && candidate->timer_id == handle.timer_id && candidate->sequence == handle.sequence;
    });
    if (slot == table->slots.end()) return;
    dropped = std::move((*slot)->callback);
    slot->reset();
  }
  kill_native_timer(handle.timer_id);
}

void cancel_download_tick(UINT_PTR timer_id) {
  kill_native_timer(timer_id);
  if (timer_cells::download_tick_life == CellLife::Destroyed) return;
  std::optional<NativeTimerCallback> dropped;
  auto tick = timer_cells::download_tick().try_borrow_mut();
  if (tick && tick->callback && tick->timer_id == timer_id) dropped = std::exchange(tick->callback, std::nullopt);
  // The tick is dropped after the slot is released, so whatever its captured state does as it goes finds it free.
  tick.release();
}

void fire_download_tick(platform::win32::HWND, platform::win32::UINT, UINT_PTR timer_id, platform::win32::DWORD) {
  if (timer_cells::download_tick_life == CellLife::Destroyed) return;
  std::optional<NativeTimerCallback> callback;
  {
    auto tick = timer_cells::download_tick().try_borrow_mut();
    if (!tick || !tick->callback || tick->timer_id != timer_id) return;
    callback = std::exchange(tick->callback, std::nullopt);
  }
  kill_native_timer(timer_id);
  (*callback)();
}

}  // namespace nomvel::engine
