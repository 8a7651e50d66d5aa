// The download tick slot's idle check and store.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/engine/download_tick.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "timeout/timer_cells.hpp"

namespace nomvel::engine {

namespace {

// Nothing on the UI thread borrows the slot across a call that could reach here; a borrow seen here is a fault.
[[noreturn]] void download_slot_borrowed() {
  base::write_log_line("engine: download tick slot was borrowed re-entrantly");
  std::abort();
}

}  // namespace

bool download_tick_idle() {
  if (timer_cells::download_tick_life == timer_cells::CellLife::Destroyed) return true;
  auto slot = timer_cells::download_tick().try_borrow();
  if (!slot) download_slot_borrowed();
  return !slot->callback.has_value();
}

void store_download_tick(platform::win32::UINT_PTR timer_id, std::weak_ptr<DownloadTickOwner> manager) {
  NativeTimerCallback tick([manager = std::move(manager)] { run_download_tick(manager); });
  if (timer_cells::download_tick_life == timer_cells::CellLife::Destroyed) return;
  std::optional<NativeTimerCallback> dropped;
  {
    auto slot = timer_cells::download_tick().try_borrow_mut();
    if (!slot) download_slot_borrowed();
    dropped = std::exchange(slot->callback, std::move(tick));
    slot->timer_id = timer_id;
  }
  // The earlier tick goes once the slot is free again, whatever its captured state does as it goes.
}

void run_download_tick(const std::weak_ptr<DownloadTickOwner>& manager) {
  const auto owner = manager.lock();
  if (!owner) return;
  if (const auto timer = owner->take_tick_timer()) cancel_download_tick(*timer);
  owner->run_periodic_work();
}

std::optional<platform::win32::UINT_PTR> schedule_download_tick(std::chrono::nanoseconds wait,
                                                                std::weak_ptr<DownloadTickOwner> manager) {
  constexpr std::chrono::milliseconds kShortestWait{10};
  const auto milliseconds = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(wait), kShortestWait);
  if (milliseconds.count() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  auto* windows = timer_cells::bound_windows;
  if (windows == nullptr) return std::nullopt;
  const platform::win32::UINT_PTR timer_id = windows->SetTimer(
      platform::win32::kNoWindow, 0, static_cast<std::uint32_t>(milliseconds.count()), fire_download_tick);
  if (timer_id == 0) return std::nullopt;
  store_download_tick(timer_id, std::move(manager));
  return timer_id;
}

bool download_ticks_bound() { return timer_cells::bound_windows != nullptr; }

}  // namespace nomvel::engine
