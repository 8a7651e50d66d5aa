#include "nomvel/agentic/observation/hand_over_holds.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace nomvel::agentic::observation {

namespace {

std::chrono::nanoseconds budget_left(const HandOverDeadline& deadline) {
  return std::max(std::chrono::nanoseconds(kHoldPauseBudget) - deadline.paused_total, std::chrono::nanoseconds(0));
}

bool active_locked(HandOverHold& hold, HoldInstant now) {
  return !hold.closed && now < effective_deadline(hold.deadline, now);
}

}  // namespace

std::chrono::nanoseconds counted_pause(const HandOverDeadline& deadline, HoldInstant now) {
  if (!deadline.pause_started || now <= *deadline.pause_started) return std::chrono::nanoseconds(0);
  return std::min(std::chrono::nanoseconds(now - *deadline.pause_started), budget_left(deadline));
}

HoldInstant effective_deadline(const HandOverDeadline& deadline, HoldInstant now) {
  return deadline.initial_deadline + deadline.paused_total + counted_pause(deadline, now);
}

HoldInstant pause_budget_end(const HandOverDeadline& deadline, HoldInstant now) {
  return deadline.pause_started.value_or(now) + budget_left(deadline);
}

bool set_deadline_paused(HandOverDeadline& deadline, bool pause, HoldInstant now) {
  if (pause) {
    if (now >= effective_deadline(deadline, now)) return false;
    if (deadline.pause_started) return now < pause_budget_end(deadline, now);
    // Whole seconds: a total of 540 s or more leaves no allowance to start another pause with.
    if (std::chrono::floor<std::chrono::seconds>(deadline.paused_total) > kHoldPauseBudget - std::chrono::seconds(1)) {
      return false;
    }
    deadline.pause_started = now;
    return true;
  }
  if (!deadline.pause_started) return true;
  deadline.paused_total += counted_pause(deadline, now);
  deadline.pause_started.reset();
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
    if (!set_deadline_paused(hold.deadline, true, now)) return nullptr;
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
