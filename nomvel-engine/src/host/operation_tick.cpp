#include "nomvel/engine/operation_tick.hpp"

#include <utility>

namespace nomvel::engine {

namespace {

// The wake closure. Run once from the timer, it hands the owner one wake task carrying the admission, or closes the
// operation. Its admission goes back to the port whenever no task took it (the closure dropped unrun because the tick
// was stopped or never armed, or the owner's sink refused): a tick never keeps one of the port's 16 places.
class OperationWake {
 public:
  OperationWake(SharedOperation operation, std::shared_ptr<OperationTickGuard> guard, PortAdmission admission)
      : operation_(std::move(operation)), guard_(std::move(guard)), admission_(std::move(admission)) {}
  OperationWake(OperationWake&& other) noexcept
      : operation_(std::move(other.operation_)),
        guard_(std::move(other.guard_)),
        admission_(std::exchange(other.admission_, std::nullopt)) {}
  OperationWake& operator=(OperationWake&&) = delete;
  ~OperationWake() {
    if (admission_) release_port_admission(*admission_);
  }

  void operator()() {
    auto admission = std::exchange(admission_, std::nullopt);
    if (!admission) return;
    if (operation_->post_owner_wake && operation_->post_owner_wake(*admission)) return;
    release_port_admission(*admission);
    mark_operation_closing(*operation_);
  }

 private:
  SharedOperation operation_;
  std::shared_ptr<OperationTickGuard> guard_;
  std::optional<PortAdmission> admission_;
};

}  // namespace

OperationTick::OperationTick(NativeTimerHandle timer, std::shared_ptr<OperationTickSlot> callback,
                             std::shared_ptr<OperationTickGuard> guard)
    : timer_(timer), callback_(std::move(callback)), guard_(std::move(guard)) {}

OperationTick::OperationTick(OperationTick&& other) noexcept
    : timer_(std::exchange(other.timer_, std::nullopt)),
      callback_(std::move(other.callback_)),
      guard_(std::move(other.guard_)) {}

OperationTick& OperationTick::operator=(OperationTick&& other) noexcept {
  if (this != &other) {
    stop_operation_tick_timer(*this);
    timer_ = std::exchange(other.timer_, std::nullopt);
    callback_ = std::move(other.callback_);
    guard_ = std::move(other.guard_);
  }
  return *this;
}

OperationTick::~OperationTick() { stop_operation_tick_timer(*this); }

std::optional<OperationTick> start_operation_tick_timer(const SharedOperation& operation) {
  if (!operation) return std::nullopt;
  auto admission = admit_operation_wake(*operation);
  if (!admission) return std::nullopt;

  auto guard = std::make_shared<OperationTickGuard>();
  auto slot = std::make_shared<OperationTickSlot>();
  slot->wake = OperationWake(operation, guard, std::move(*admission));

  // The table's copy holds the slot only weakly: a stopped and dropped tick leaves nothing for a late firing.
  std::weak_ptr<OperationTickSlot> weak_slot = slot;
  const auto timer = arm_native_timeout(NativeTimerPool::Reserved, kOperationTickDelay, [weak_slot] {
    const auto shared = weak_slot.lock();
    if (!shared) return;
    std::move_only_function<void()> wake;
    {
      std::lock_guard lock(shared->mutex);
      wake = std::exchange(shared->wake, nullptr);
    }
    if (wake) wake();
  });
  if (!timer) {
    std::move_only_function<void()> dropped;
    {
      std::lock_guard lock(slot->mutex);
      dropped = std::exchange(slot->wake, nullptr);
    }
    return std::nullopt;
  }
  return OperationTick(*timer, std::move(slot), std::move(guard));
}

void stop_operation_tick_timer(OperationTick& tick) {
  if (const auto timer = std::exchange(tick.timer_, std::nullopt)) cancel_native_timer(*timer);
  if (!tick.callback_) return;
  std::move_only_function<void()> dropped;
  {
    std::lock_guard lock(tick.callback_->mutex);
    dropped = std::exchange(tick.callback_->wake, nullptr);
  }
}

}  // namespace nomvel::engine
