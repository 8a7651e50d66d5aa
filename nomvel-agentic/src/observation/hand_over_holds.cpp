#include "nomvel/agentic/observation/hand_over_holds.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace nomvel::agentic::observation {

namespace {

std::chrono::nanoseconds budget_left(const HoldClock& clock) {
  return std::max(std::chrono::nanoseconds(kHoldPauseBudget) - clock.paused_total, std::chrono::nanoseconds(0));
}

// The running pause so far, counted up to what is left of the budget.
std::chrono::nanoseconds running_pause(const HoldClock& clock, HoldInstant now) {
  if (!clock.pause_started || now <= *clock.pause_started) return std::chrono::nanoseconds(0);
  return std::min(std::chrono::nanoseconds(now - *clock.pause_started), budget_left(clock));
}

bool active_locked(HandOverHold& hold, HoldInstant now) {
  return !hold.closed && now < hold_clock_deadline(hold.deadline, now);
}

}  // namespace

HoldInstant hold_clock_deadline(const HoldClock& clock, HoldInstant now) {
  return clock.initial_deadline + clock.paused_total + running_pause(clock, now);
}

bool pause_or_resume_hold_clock(HoldClock& clock, bool start, HoldInstant now) {
  if (start) {
    if (now >= hold_clock_deadline(clock, now)) return false;
    if (clock.pause_started) return now < *clock.pause_started + budget_left(clock);
    if (clock.paused_total >= kHoldPauseBudget) return false;
    clock.pause_started = now;
    return true;
  }
  if (!clock.pause_started) return true;
  clock.paused_total += running_pause(clock, now);
  clock.pause_started.reset();
  return true;
}

HandOverHold::HandOverHold(platform::Clock& clock, core::Ulid first_id, core::Ulid second_id,
                           HoldInstant initial_deadline)
    : monotonic(clock), owner_token(core::new_ulid()), first(first_id), second(second_id) {
  deadline.initial_deadline = initial_deadline;
}

std::shared_ptr<HandOverHold> new_hand_over_hold(platform::Clock& monotonic, core::Ulid first, core::Ulid second,
                                                 HoldInstant initial_deadline) {
  return std::make_shared<HandOverHold>(monotonic, first, second, initial_deadline);
}

bool set_hand_over_claim_callback(HandOverHold& hold, std::function<void()> callback) {
  std::lock_guard lock(hold.mutex);
  if (hold.closed) return false;
  hold.claim_callback = std::move(callback);
  return true;
}

bool page_hold_active(HandOverHold& hold) {
  const HoldInstant now = hold.monotonic.now();
  std::lock_guard lock(hold.mutex);
  return active_locked(hold, now);
}

bool page_hold_active_weak(const std::weak_ptr<HandOverHold>& hold) {
  const auto strong = hold.lock();
  return strong && page_hold_active(*strong);
}

std::shared_ptr<HandOverHold> claim_hand_over_hold(HandOverHold& hold) {
  const HoldInstant now = hold.monotonic.now();
  std::function<void()> callback;
  {
    std::lock_guard lock(hold.mutex);
    if (hold.closed) return nullptr;
    // The count is checked before the pause starts: a claim refused here must leave the deadline as it was.
    if (hold.claim_count == std::numeric_limits<std::uint32_t>::max()) return nullptr;
    if (!pause_or_resume_hold_clock(hold.deadline, true, now)) return nullptr;
    ++hold.claim_count;
    hold.claimed = true;
    callback = std::exchange(hold.claim_callback, nullptr);
  }
  if (callback) callback();
  return hold.shared_from_this();
}

bool watch_hand_over_hold(HandOverHold& hold, std::function<void()> callback) {
  const HoldInstant now = hold.monotonic.now();
  std::function<void()> refused;
  {
    std::lock_guard lock(hold.mutex);
    if (hold.watching || !active_locked(hold, now)) {
      refused = std::move(callback);
    } else {
      hold.close_callback = std::move(callback);
      hold.watching = true;
      return true;
    }
  }
  return false;  // `refused` is dropped here, outside the lock, without being called
}

void close_hand_over_hold(HandOverHold& hold) {
  std::function<void()> claim;
  std::function<void()> close;
  {
    std::lock_guard lock(hold.mutex);
    hold.closed = true;
    hold.claimed = true;
    claim = std::exchange(hold.claim_callback, nullptr);
    close = std::exchange(hold.close_callback, nullptr);
  }
  if (claim) claim();
  if (close) close();
}

}  // namespace nomvel::agentic::observation
