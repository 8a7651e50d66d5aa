#pragma once
// The operation tick: a one-shot 50 ms timeout that hands one wake-up of a running Work page operation to its owner
// when nothing native will. The caller keeps the tick and stops or drops it once it no longer needs the wake; a tick
// fires at most once, so an owner that polls starts a new one each time.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/operation_records.hpp"

namespace nomvel::engine {

inline constexpr std::chrono::nanoseconds kOperationTickDelay{50'000'000};

// The slot of the tick's wake closure: whichever of the firing and the stopping comes first takes it.
struct OperationTickSlot {
  std::mutex mutex;
  std::move_only_function<void()> wake;
};

// The tick's liveness token, shared by the tick and its wake closure.
struct OperationTickGuard {
  std::atomic<bool> alive{true};
};

class OperationTick {
 public:
  OperationTick(NativeTimerHandle timer, std::shared_ptr<OperationTickSlot> callback,
                std::shared_ptr<OperationTickGuard> guard);
  OperationTick(OperationTick&& other) noexcept;
  OperationTick& operator=(OperationTick&& other) noexcept;
  OperationTick(const OperationTick&) = delete;
  OperationTick& operator=(const OperationTick&) = delete;
  // Dropping a tick stops it.
  ~OperationTick();

  const std::optional<NativeTimerHandle>& timer() const { return timer_; }
  const std::shared_ptr<OperationTickGuard>& guard() const { return guard_; }

 private:
  friend void stop_operation_tick_timer(OperationTick& tick);
  std::optional<NativeTimerHandle> timer_;
  std::shared_ptr<OperationTickSlot> callback_;
  std::shared_ptr<OperationTickGuard> guard_;
};

// Takes a port admission for the wake (none: the port is gone, failed, claimed or has 16 operations in flight, and
// the operation is closing) and arms the 50 ms timeout in the reserved pool. None when either is refused.
std::optional<OperationTick> start_operation_tick_timer(const SharedOperation& operation);

// Cancels the timer and drops the wake closure unrun. After the tick fired, or a second time, nothing happens.
void stop_operation_tick_timer(OperationTick& tick);

}  // namespace nomvel::engine
