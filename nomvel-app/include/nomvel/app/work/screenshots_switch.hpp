#pragma once
// The Work screenshots switch that the Work side reads and the shell changes: a change is asked for first (one at a
// time, each with a generation), made durable by the shell, and only then committed, so the switch never claims a
// value the store may not hold.

#include <cstdint>
#include <memory>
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

  // Clears the pending mark when it is still this generation's: a change that was handed out but will never be
  // settled (its message was refused or dropped unapplied) must not hold the switch for the rest of the process.
  void release_change(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (pending_ && pending_->generation == generation) pending_.reset();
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

// A change on its way to the shell. Destroyed, it releases its generation: after the shell settled it that finds
// nothing to clear; when it was never settled, the next change is admitted again.
class WorkScreenshotsTicket {
 public:
  // None while another change is pending.
  static std::optional<WorkScreenshotsTicket> begin(std::shared_ptr<WorkScreenshotsSwitch> owner, bool value) {
    auto change = owner->request_change(value);
    if (!change) return std::nullopt;
    return WorkScreenshotsTicket(std::move(owner), *change);
  }
  WorkScreenshotsTicket(WorkScreenshotsTicket&& other) noexcept
      : owner_(std::move(other.owner_)), change_(other.change_) {}
  WorkScreenshotsTicket& operator=(WorkScreenshotsTicket&& other) noexcept {
    if (this != &other) {
      release();
      owner_ = std::move(other.owner_);
      change_ = other.change_;
    }
    return *this;
  }
  WorkScreenshotsTicket(const WorkScreenshotsTicket&) = delete;
  WorkScreenshotsTicket& operator=(const WorkScreenshotsTicket&) = delete;
  ~WorkScreenshotsTicket() { release(); }

  const WorkScreenshotsChange& change() const { return change_; }

 private:
  WorkScreenshotsTicket(std::shared_ptr<WorkScreenshotsSwitch> owner, WorkScreenshotsChange change)
      : owner_(std::move(owner)), change_(change) {}
  void release() {
    if (owner_) std::exchange(owner_, nullptr)->release_change(change_.generation);
  }

  std::shared_ptr<WorkScreenshotsSwitch> owner_;
  WorkScreenshotsChange change_;
};

}  // namespace nomvel::app::work_page
