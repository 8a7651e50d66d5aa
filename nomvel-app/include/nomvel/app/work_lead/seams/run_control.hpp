#pragma once
// What the run handle asks of the run's own control: whether the run's execution may still go on, and when its
// time is up. The run's signal and clock own both; the handle only reads them at a step boundary.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "nomvel/core/work/check.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app::work_lead::seams {

class WorkChangeSubscription;

// One of the person's answers to the run's questions: the question as asked and the answer as given, both their
// words or the run's, never cut.
struct UserDecision {
  std::string question;
  std::string answer;
  friend bool operator==(const UserDecision&, const UserDecision&) = default;
};

class RunControl {
 public:
  virtual ~RunControl() = default;
  // A stop cause byte (7: nothing to stop for), or nothing when the store could not confirm that this run still
  // owns its execution.
  virtual asio::awaitable<std::optional<std::uint8_t>> check_run_ownership() = 0;
  // The same check with the store's refusal when it could not confirm, so that a busy store can be asked again; a
  // control that cannot tell refusals apart answers `Unavailable`.
  virtual asio::awaitable<std::expected<std::uint8_t, core::work::WorkRefusal>> confirm_run_ownership() {
    const std::optional<std::uint8_t> cause = co_await check_run_ownership();
    if (!cause) co_return std::unexpected(core::work::WorkRefusal::Unavailable);
    co_return *cause;
  }
  // The run's deadline on the monotonic clock, waits for the person already added.
  virtual platform::Clock::time_point run_deadline() = 0;
  // The changes of the run's Work, so that a wait for the run's stop wakes when the Work changes rather than only at
  // its next look; none when nothing announces them.
  virtual std::unique_ptr<WorkChangeSubscription> subscribe_work_changes() { return nullptr; }
};

}  // namespace nomvel::app::work_lead::seams
