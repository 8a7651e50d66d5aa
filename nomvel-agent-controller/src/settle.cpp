#include "nomvel/agent_controller/settle.hpp"

#include <utility>

#include "nomvel/agent_controller/fault_site.hpp"

namespace nomvel::agent_controller {

namespace {

using SettleOutcome = ControllerResult<std::optional<SettledStep>>;

// A page that was not ready, went stale or was replaced may answer on a later look.
bool observation_may_answer_later(const ControllerFaultKind& fault) {
  const auto* failure = std::get_if<ObservationFailure>(&fault.detail);
  if (!fault.is(FaultKind::Observation) || failure == nullptr) return false;
  return failure->fault == ObservationFault::NotReady || failure->fault == ObservationFault::Stale ||
         failure->fault == ObservationFault::DocumentReplaced;
}

// A watched sleep that ended the step ends the settle with the new step's check: its fault, or no settled state.
std::optional<SettleOutcome> settle_end_of(const SleepEnd& end) {
  if (!end.step_ended) return std::nullopt;
  if (!*end.step_ended) return SettleOutcome(std::unexpected(end.step_ended->error()));
  return SettleOutcome(std::nullopt);
}

class Settle {
 public:
  explicit Settle(SettleRequest request) : request_(request), steps_(*request.steps), work_(*request.work) {}

  asio::awaitable<SettleOutcome> run() {
    if (auto dispatched = dispatch(); !dispatched) co_return std::unexpected(dispatched.error());
    auto due = co_await complete();
    if (!due) co_return std::unexpected(due.error());
    if (auto end = co_await pass_due_times(*due)) co_return std::move(*end);
    co_return co_await observe_until_settled();
  }

 private:
  using Fault = std::unexpected<ControllerFaultKind>;

  ControllerResult<void> dispatch() {
    if (auto committed = steps_.commit_step(); !committed) return committed;
    steps_.store_settle_hint();
    const bool capture_check = steps_.capture_check_applies();
    if (!work_.page) return Fault(contract_fault());
    auto clock = steps_.page_clock_checked();
    if (!clock) return Fault(clock.error());
    const auto& executor = work_.page->executor;
    if (auto admitted = steps_.admit_to_page(executor != nullptr, *clock); !admitted) return admitted;
    if (capture_check) {
      if (auto verdict = steps_.check_captures()) {
        return Fault(ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Read, *verdict)));
      }
    }
    auto record = steps_.admit_action_dispatch();
    if (!record) return Fault(record.error());
    steps_.take_pending_report();
    const auto code = executor ? steps_.dispatch_through_executor(std::move(*record), *clock)
                               : send_port_action(work_.page->port, std::move(*record), steps_.make_action_sink());
    return steps_.take_action_outcome(code == kExecutorAccepted);
  }

  // The completion's due time, once claimed for the action and checked against the context.
  asio::awaitable<ControllerResult<std::optional<std::uint64_t>>> complete() {
    auto completion = work_.page->executor
                          ? co_await wait_executor_completion(work_, CompletionMode::Action, std::nullopt)
                          : co_await steps_.watch_completion();
    if (!completion) co_return Fault(completion.error());
    auto due = steps_.claim_completion(*completion);
    if (!due) co_return Fault(due.error());
    if (auto fault = work_.context->check_context_and_store_clock()) co_return Fault(*fault);
    co_return *due;
  }

  asio::awaitable<std::optional<SettleOutcome>> pass_due_times(std::optional<std::uint64_t> due) {
    std::uint32_t passes = 0;
    while (due && passes < kDueTimePasses) {
      ++passes;
      auto clock = steps_.page_clock_checked();
      if (!clock) co_return SettleOutcome(Fault(clock.error()));
      const auto remaining = std::chrono::milliseconds(*due > *clock ? *due - *clock : 0);
      if (auto end = settle_end_of(co_await steps_.watched_sleep(now() + remaining))) co_return end;
      if (auto rechecked = steps_.page_clock_checked(); !rechecked) co_return SettleOutcome(Fault(rechecked.error()));
      auto next = steps_.next_action_due_time();
      if (!next) co_return SettleOutcome(Fault(next.error()));
      due = *next;
    }
    if (due) co_return SettleOutcome(Fault(contract_fault()));
    co_return std::nullopt;
  }

  // One look, after the clock check.
  asio::awaitable<ControllerResult<SettleLook>> look() {
    if (auto clock = steps_.page_clock_checked(); !clock) co_return Fault(clock.error());
    co_return co_await steps_.timed_observation();
  }

  asio::awaitable<SettleOutcome> observe_until_settled() {
    if (auto journalled = steps_.journal(kObservationsOpenedEvent); !journalled) {
      co_return Fault(journalled.error());
    }
    std::uint8_t retries = 0;
    auto latest = co_await look();
    while (!latest && request_.wide_read && retries < kObservationRetries &&
           observation_may_answer_later(latest.error())) {
      ++retries;
      const auto at = now() + kObservationRetryDelay;
      if (at >= deadline()) co_return Fault(ControllerFaultKind::of(FaultKind::Deadline));
      if (auto end = settle_end_of(co_await steps_.watched_sleep(at))) co_return std::move(*end);
      latest = co_await look();
    }
    if (!latest) co_return Fault(latest.error());

    const std::uint8_t change_waits = request_.wide_read ? kChangeWaits : 0;
    const std::uint8_t stability_polls = request_.wide_read ? kStabilityPolls : 0;
    for (std::uint8_t waited = 0; waited < change_waits; ++waited) {
      if (!work_.page) co_return Fault(contract_fault());
      if (auto clock = steps_.page_clock_checked(); !clock) co_return Fault(clock.error());
      if (!steps_.target_still_present(now()) || now() + kSettlePollDelay >= deadline()) break;
      if (auto end = settle_end_of(co_await steps_.watched_sleep(now() + kSettlePollDelay))) {
        co_return std::move(*end);
      }
      latest = co_await look();
      if (!latest) co_return Fault(latest.error());
    }
    for (std::uint8_t polled = 0; polled < stability_polls; ++polled) {
      if (!work_.page) co_return Fault(contract_fault());
      if (auto clock = steps_.page_clock_checked(); !clock) co_return Fault(clock.error());
      if (!steps_.target_may_change(now()) || now() + kSettlePollDelay >= deadline()) break;
      if (auto end = settle_end_of(co_await steps_.watched_sleep(now() + kSettlePollDelay))) {
        co_return std::move(*end);
      }
      auto next = co_await look();
      if (!next) co_return Fault(next.error());
      const bool settled = next->fingerprint == latest->fingerprint;
      latest = std::move(next);
      if (settled) break;
    }

    auto state = steps_.build_step_state(*latest);
    if (!state) co_return Fault(state.error());
    if (!work_.page) co_return Fault(contract_fault());
    auto assessment = steps_.assess_action_outcome();
    if (!assessment) co_return Fault(assessment.error());
    co_return SettledStep{std::move(*state), std::move(*assessment)};
  }

  Clock::time_point now() { return work_.context->clock().now(); }
  Clock::time_point deadline() const { return work_.page->deadline; }

  SettleRequest request_;
  SettleSteps& steps_;
  PageWork& work_;
};

}  // namespace

asio::awaitable<ControllerResult<std::optional<SettledStep>>> settle_after_decision(SettleRequest request) {
  Settle settle(request);
  co_return co_await settle.run();
}

}  // namespace nomvel::agent_controller
