#pragma once
// The common tail of every step that acts on a page: dispatch one prepared action, wait for its completion and its
// due times, then observe until the page has settled and assess the outcome. Every wait is bounded by a fixed pass
// count and by the page deadline, so a page that never quiets down costs a known amount of time: 8 due-time passes,
// 16 observation retries of 500 ms, 4 change waits and 3 stability polls of 400 ms, and no sleep past the deadline.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/retained.hpp"

namespace nomvel::agent_controller {

inline constexpr std::uint32_t kDueTimePasses = 8;
inline constexpr std::uint8_t kObservationRetries = 16;
inline constexpr std::chrono::milliseconds kObservationRetryDelay{500};
inline constexpr std::uint8_t kChangeWaits = 4;
inline constexpr std::uint8_t kStabilityPolls = 3;
inline constexpr std::chrono::milliseconds kSettlePollDelay{400};
inline constexpr std::uint8_t kObservationsOpenedEvent = 24;

// One look at the page, with the fingerprint of its node records.
struct SettleLook {
  std::uint64_t fingerprint = 0;
  std::vector<std::uint8_t> nodes;
};

struct SettledStep {
  std::vector<std::uint8_t> state;
  std::vector<std::uint8_t> assessment;
};

// What a watched sleep ended with: the deadline (go on), or the step's end (a fault of the watch, or the result of
// the new step that the watch delivered: its fault or success without a settled state).
struct SleepEnd {
  std::optional<ControllerResult<void>> step_ended;
};

// The step loop's, the page state's and the page model's operations that the settle calls.
class SettleSteps {
 public:
  virtual ~SettleSteps() = default;
  virtual ControllerResult<void> commit_step() = 0;
  virtual void store_settle_hint() = 0;
  // Whether the retained-capture check applies (a record-rows request whose action does not keep to its rows).
  virtual bool capture_check_applies() = 0;
  // The page clock; a clock that went back is Browser(Clock).
  virtual ControllerResult<std::uint64_t> page_clock_checked() = 0;
  // The executor's preparation, or without an executor the supervisor's admission (revoked or refused: Context).
  virtual ControllerResult<void> admit_to_page(bool with_executor, std::uint64_t clock) = 0;
  // The retained captures' verdict for the dispatch; none when there are no captures.
  virtual std::optional<ReadFault> check_captures() = 0;
  virtual ControllerResult<PreparedActionDispatch> admit_action_dispatch() = 0;
  virtual void take_pending_report() = 0;
  virtual std::uint8_t dispatch_through_executor(PreparedActionDispatch dispatch, std::uint64_t clock) = 0;
  virtual PortSinkBox make_action_sink() = 0;
  virtual ControllerResult<void> take_action_outcome(bool accepted) = 0;
  // Without an executor: the context watch's completion, or its fault.
  virtual asio::awaitable<ControllerResult<ExecutorRecord>> watch_completion() = 0;
  // The completion's claim for the current action; its due time in page-clock milliseconds.
  virtual ControllerResult<std::optional<std::uint64_t>> claim_completion(const ExecutorRecord& completion) = 0;
  virtual ControllerResult<std::optional<std::uint64_t>> next_action_due_time() = 0;
  virtual asio::awaitable<SleepEnd> watched_sleep(Clock::time_point until) = 0;
  virtual ControllerResult<void> journal(std::uint8_t kind) = 0;
  virtual asio::awaitable<ControllerResult<SettleLook>> timed_observation() = 0;
  virtual bool target_still_present(Clock::time_point now) = 0;
  virtual bool target_may_change(Clock::time_point now) = 0;
  virtual ControllerResult<std::vector<std::uint8_t>> build_step_state(const SettleLook& look) = 0;
  // The outcome against the pre-action observation; success only in its completed state.
  virtual ControllerResult<std::vector<std::uint8_t>> assess_action_outcome() = 0;
};

struct SettleRequest {
  PageWork* work = nullptr;  // its page record, context and port
  bool wide_read = false;    // the read contract of kind 3
  SettleSteps* steps = nullptr;
};

// The settled step (none when a new step ended the settle without one), or the fault that ended it.
asio::awaitable<ControllerResult<std::optional<SettledStep>>> settle_after_decision(SettleRequest request);

}  // namespace nomvel::agent_controller
