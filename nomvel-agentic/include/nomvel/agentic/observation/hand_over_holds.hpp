#pragma once
// A page handed to the person is held for them until a deadline: the person's side claims it, the engine and the Work
// resources ask cheaply whether it still holds, and whoever waits is woken when it is claimed or closed. The deadline
// pauses while the person works, within a fixed budget. Every operation takes the hold's lock for a few instructions;
// callbacks are taken out under it and called after it is released, so a callback may use the hold again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "nomvel/core/ulid.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::agentic::observation {

using HoldInstant = platform::Clock::time_point;

// All pauses of one hold together.
inline constexpr std::chrono::seconds kHoldPauseBudget{540};

// The countdown of a hand-over: it runs while the page can be seen and stands still while it cannot, but the pauses
// together extend it by at most the pause budget. The hand-over is over once `now` reaches `effective_deadline`.
struct HandOverDeadline {
  HoldInstant initial_deadline{};
  std::chrono::nanoseconds paused_total{0};
  std::optional<HoldInstant> pause_started;
};

// The running pause so far (zero while running or for an earlier `now`), counted up to what is left of the budget.
std::chrono::nanoseconds counted_pause(const HandOverDeadline& deadline, HoldInstant now);
HoldInstant effective_deadline(const HandOverDeadline& deadline, HoldInstant now);
// The moment the pause allowance would run out: from the running pause's start, or from `now` while running.
HoldInstant pause_budget_end(const HandOverDeadline& deadline, HoldInstant now);
// Starts (`pause`) or ends a pause; false when a pause cannot start or go on: the deadline has passed or the budget is
// spent. Ending without a pause does nothing.
bool set_deadline_paused(HandOverDeadline& deadline, bool pause, HoldInstant now);

// Shared by reference count; every field is read and written only under `mutex`.
struct HandOverHold : std::enable_shared_from_this<HandOverHold> {
  HandOverHold(platform::Clock& monotonic, core::Ulid first, core::Ulid second, HoldInstant initial_deadline);

  platform::Clock& monotonic;
  std::mutex mutex;
  std::function<void()> claim_callback;
  std::function<void()> close_callback;
  HandOverDeadline deadline;
  std::uint32_t claim_count = 0;
  bool closed = false;
  bool watching = false;
  bool claimed = false;
  const core::Ulid owner_token;
  const core::Ulid first;
  const core::Ulid second;
};

std::shared_ptr<HandOverHold> new_hand_over_hold(platform::Clock& monotonic, core::Ulid first, core::Ulid second,
                                                 HoldInstant initial_deadline);
// The one-shot callback a claim (or the close) fires; refused on a closed hold.
bool set_hand_over_claim_callback(HandOverHold& hold, std::function<void()> callback);
bool page_hold_active(HandOverHold& hold);
bool page_hold_active_weak(const std::weak_ptr<HandOverHold>& hold);
// A new strong handle, with the deadline paused; none for a closed or expired hold, a spent pause budget or a claim
// count at its maximum. A refused claim changes nothing.
std::shared_ptr<HandOverHold> claim_hand_over_hold(HandOverHold& hold);
// Registers the one close callback of an open hold before its deadline; otherwise the callback is dropped uncalled.
bool watch_hand_over_hold(HandOverHold& hold, std::function<void()> callback);
// Closes for good; the claim callback and then the close callback are called, each at most once.
void close_hand_over_hold(HandOverHold& hold);

}  // namespace nomvel::agentic::observation
