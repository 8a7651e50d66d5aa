#pragma once
// The Work screenshots switch that the Work side reads and the shell changes: a change is asked for first (one at a
// time, each with a generation), made durable by the shell, and only then committed, so the switch never claims a
// value the store may not hold.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "nomvel/app/work_screenshots/access_switch.hpp"
#include "nomvel/base/lock.hpp"

namespace nomvel::app::work_page {

struct WorkScreenshotsChange {
  bool value = false;
  std::uint64_t generation = 0;
};

// The process's screenshot preference over its access switch. Every change request moves the switch to pending (off)
// at once and is never undone: the switch is on only after a value was written, flushed and read back, so Work never
// takes a screenshot on a preference the store may not hold.
class WorkScreenshotsSwitch {
 public:
  // Pending until the stored value is applied at start-up.
  WorkScreenshotsSwitch();
  // Settled at once, for a process with no stored value to wait for.
  explicit WorkScreenshotsSwitch(bool value);

  // The stored "work.screenshots" (nothing when none is stored; `read_failed` when it could not be read). Acts once,
  // and only while no change was asked for first: a change the person made wins over the older stored value.
  void apply_at_start(std::optional<std::string_view> stored, bool read_failed = false);

  // A change request; none when another change is in flight, or the shell holds the preference right now (it may
  // hold it for the whole flush, so this never waits). Either way the switch is pending from here on.
  std::optional<WorkScreenshotsChange> request_change(bool value);

  // Under the preference's lock, when the request is the change in flight: runs `make_durable`, settles the switch
  // when it answers true, and clears the in-flight mark either way. Whether the switch was settled.
  template <class F>
  bool settle_change(const WorkScreenshotsChange& request, F&& make_durable) {
    return preference_
        .with([&](PreferenceFlight& flight) {
          if (flight.change_in_flight != request.generation) return false;
          const bool settled = std::forward<F>(make_durable)(request.value) &&
                               work_screenshots::settle_switch(*access_, request.generation, request.value);
          flight.change_in_flight.reset();
          return settled;
        })
        .value_or(false);
  }

  // Clears the in-flight mark when it is still this generation's: a change that was handed out but will never be
  // settled (its message was refused or dropped unapplied) must not hold the preference for the rest of the process.
  void release_change(std::uint64_t generation);

  bool value() const { return work_screenshots::switch_is_on(*access_); }
  bool change_pending() const;
  // The same switch on every call: a run keeps it and its ticket to see the preference lapse.
  const std::shared_ptr<work_screenshots::AccessSwitch>& access_switch() const { return access_; }

 private:
  struct PreferenceFlight {
    std::optional<std::uint64_t> change_in_flight;
  };

  std::shared_ptr<work_screenshots::AccessSwitch> access_;
  std::optional<std::uint64_t> start_generation_;
  std::atomic<bool> decided_{false};
  mutable base::PoisonableLock<PreferenceFlight> preference_;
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
