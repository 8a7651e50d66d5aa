#pragma once
// The Work screenshots switch that the Work side reads and the shell changes: a change is asked for first (one at a
// time, each with a generation), made durable by the shell, and only then committed, so the switch never claims a
// value the store may not hold.

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace nomvel::app::work_page {

struct WorkScreenshotsChange {
  bool value = false;
  std::uint64_t generation = 0;
};

class WorkScreenshotsSwitch {
 public:
  explicit WorkScreenshotsSwitch(bool value = false) : value_(value) {}

  // A change request; none while another is pending.
  std::optional<WorkScreenshotsChange> request_change(bool value) {
    std::lock_guard lock(mutex_);
    if (pending_) return std::nullopt;
    pending_ = WorkScreenshotsChange{value, ++generation_};
    return pending_;
  }

  // Under the switch's lock, when the request is the pending change: runs `make_durable`, commits the value when it
  // answers true, and clears the pending mark either way. Whether the value was committed.
  template <class F>
  bool settle_change(const WorkScreenshotsChange& request, F&& make_durable) {
    std::lock_guard lock(mutex_);
    if (!pending_ || pending_->generation != request.generation) return false;
    const bool durable = std::forward<F>(make_durable)(pending_->value);
    if (durable) value_ = pending_->value;
    pending_.reset();
    return durable;
  }

  bool value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  bool change_pending() const {
    std::lock_guard lock(mutex_);
    return pending_.has_value();
  }

 private:
  mutable std::mutex mutex_;
  bool value_ = false;
  std::uint64_t generation_ = 0;
  std::optional<WorkScreenshotsChange> pending_;
};

}  // namespace nomvel::app::work_page
