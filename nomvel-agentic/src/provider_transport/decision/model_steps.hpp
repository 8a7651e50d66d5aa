/*
 * Runs one decision request through up to two paid attempts, the decision service first and then a
 * planning model for whatever the service left pending. call_decision_model drives the order: it
 * checks the limits, charges every attempt it makes to one shared ledger, splits the service's
 * answers into settled and pending questions, and merges the model's answers back in. Both attempt
 * coroutines work alike: they prepare a record, race the network call against a time limit and a
 * shutdown signal, then fill in the outcome and elapsed time. A failed attempt is an outcome to
 * merge, while refused limits, an exceeded budget or a failed split end the call with an error.
 */
#pragma once
// The decision call for any timer type: the library instantiates it for the steady timer, tests for the manual one.
// Only the waits need the timer; every step that does not wait lives in model.cpp.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/agentic/provider_transport/call_race.hpp"
#include "nomvel/agentic/provider_transport/decision/model.hpp"
#include "provider_transport/decision_service_steps.hpp"

namespace nomvel::agentic::provider_transport {

namespace decision_model_detail {

// The record of an attempt over `request` before anything is known of its outcome.
DecisionCallRecord prepared_decision_record(std::string model, const decision::DecisionRequest& request);
std::uint64_t decision_elapsed_ms(std::chrono::nanoseconds elapsed);
AgentCallIdentity decision_call_identity(const DecisionContext& context);

// The service attempt's outcome written into its record: code, usage, reported tokens, status, confidence.
void record_service_outcome(DecisionCallRecord& record, const DecisionServiceOutcome& outcome,
                            const DecisionServiceResults& results);
// The split's first attempt for a service outcome, or for none.
decision::FirstAttempt first_decision_attempt(std::optional<DecisionServiceOutcome> outcome);

// The two bodies of a model attempt, or the attempt's failure code, before anything is registered.
struct ModelAttemptBodies {
  std::string body;
  std::string count_body;
};
std::expected<ModelAttemptBodies, std::uint8_t> prepare_model_attempt(
    const DecisionModelBackend& model, const decision::DecisionRequest& pending,
    const core::work::runtime::WorkExecutionLimits& left);
std::uint8_t model_registration_code(AgentCallRefusal refusal);
PlanningCallContext model_planning_context(const DecisionModelBackend& model,
                                           const core::work::runtime::WorkExecutionLimits& left);
// The planning call's outcome written into the record; the answers read against the pending request, if any.
std::optional<decision::DecisionOutcomes> record_model_outcome(DecisionCallRecord& record,
                                                               const DecisionModelBackend& model,
                                                               const decision::DecisionRequest& pending,
                                                               PlanningOutcome outcome);

// The result may itself fail check_execution_limits, and that is how call_decision_model learns
// that too little is left for a model attempt.
core::work::runtime::WorkExecutionLimits budget_left(const core::work::runtime::WorkExecutionLimits& limits,
                                                     const DecisionUsageLedger& ledger);

// A negative wait counts as zero, so the result is not earlier than `start`: a wait of -5 ms gives
// `start` itself, and the race then has a limit that has already been reached.
template <class Clock>
typename Clock::time_point decision_instant_after(typename Clock::time_point start, std::chrono::nanoseconds wait) {
  return start + std::chrono::duration_cast<typename Clock::duration>(std::max(wait, std::chrono::nanoseconds{0}));
}

// The outcome starts as Failed because a std::expected would otherwise default to a success value
// that no service ever returned.
struct ServiceAttempt {
  DecisionCallRecord record;
  DecisionServiceOutcome outcome = std::unexpected(DecisionServiceCode::Failed);
};

// Makes the service attempt and reports failures through the outcome, so the caller gets a record
// to account for either way.
template <class Timer>
asio::awaitable<ServiceAttempt> attempt_decision_service_backend(typename Timer::time_point deadline,
                                                                 const DecisionServiceBackend& service,
                                                                 const DecisionContext& context,
                                                                 const decision::DecisionRequest& request,
                                                                 const core::work::runtime::WorkExecutionLimits& limits) {
  using Clock = typename Timer::clock_type;
  ServiceAttempt attempt;
  attempt.record = prepared_decision_record(std::string(decision::kDecisionModel), request);
  const auto start = Clock::now();
  // The earliest of three instants wins. With 10 s left until the deadline and a call_timeout of 4
  // s, the attempt ends after 4 s at the latest, or sooner if kMaxServiceAttemptWait is shorter.
  const auto effective = std::min({deadline, decision_instant_after<Clock>(start, kMaxServiceAttemptWait),
                                   decision_instant_after<Clock>(start, service.call_timeout)});
  // The attempt's own signal: nothing but this call fires it, so the service's shutdown is what stops it early.
  RunCancellationSignal attempt_signal;
  // Takes the place of the client's signal when it has none, since race_call is given a reference
  // here. It lives in this coroutine's frame and so outlasts the race.
  RunCancellationSignal never_shut;
  RunCancellationSignal& shutdown = service.client.cancellation ? *service.client.cancellation : never_shut;
  DecisionServiceCall<Clock> call{.request = request,
                                  .deadline = effective,
                                  .limits = limits,
                                  .service = service.client,
                                  .cancellation = nullptr,
                                  .registry = service.registry,
                                  .identity = decision_call_identity(context),
                                  .retry_delay = service.retry_delay};
  // Taken before `call` is moved into the coroutine below. The record needs these results even
  // when the race is lost and the call itself returns nothing.
  const auto results = call.results;
  auto raced = co_await race_call<DecisionServiceOutcome, Timer>(attempt_signal, shutdown, nullptr, effective,
                                                                 call_decision_service<Timer>(std::move(call)));
  if (raced) {
    attempt.outcome = std::move(*raced);
  } else {
    attempt.outcome = std::unexpected(raced.error() == CallRaceStop::DeadlinePassed ? DecisionServiceCode::DeadlinePassed
                                                                                   : DecisionServiceCode::Cancelled);
  }
  // Runs for a lost race too, so whatever reached the shared results before the stop can still be
  // recorded.
  record_service_outcome(attempt.record, attempt.outcome, *results);
  attempt.record.view.elapsed_ms = decision_elapsed_ms(Clock::now() - start);
  co_return attempt;
}

struct ModelAttempt {
  DecisionCallRecord record;
  std::optional<decision::DecisionOutcomes> outcomes;
};

// Asks the planning model the pending questions within the budget `left`. Each early exit goes
// through `finish`, so a failed attempt still returns a record with its code and elapsed time, and
// `outcomes` stays empty.
template <class Timer>
asio::awaitable<ModelAttempt> attempt_decision_model_backend(const DecisionContext& context,
                                                             const decision::DecisionRequest& pending,
                                                             const core::work::runtime::WorkExecutionLimits& left) {
  using Clock = typename Timer::clock_type;
  const DecisionModelBackend& model = context.model;
  ModelAttempt attempt;
  attempt.record = prepared_decision_record(std::string(openai_model_label(model.model.route)), pending);
  const auto start = Clock::now();
  // Moves `attempt` out, so it may run once per call and nothing may touch `attempt` afterwards.
  // Each use is therefore the operand of a co_return.
  const auto finish = [&](std::uint8_t code) {
    attempt.record.outcome_code = code;
    attempt.record.view.elapsed_ms = decision_elapsed_ms(Clock::now() - start);
    return std::move(attempt);
  };
  auto bodies = prepare_model_attempt(model, pending, left);
  if (!bodies) co_return finish(bodies.error());
  if (!model.route || !model.route->registry) co_return finish(kAttemptFailed);
  // Held until the attempt ends or is abandoned.
  auto registration = register_agent_call(model.route->registry, decision_call_identity(context));
  // From here on the registration is a local of this coroutine, so every later return, early or
  // not, releases it.
  if (!registration) co_return finish(model_registration_code(registration.error()));
  RunCancellationSignal& shutdown = model.route->registry->context_signal();
  if (!lock_cancellation_signal(shutdown)) co_return finish(kAttemptFailed);
  // Checked before the planning call is built, so a shutdown that has already happened is reported
  // as cancelled without sending anything.
  if (shutdown.cancelled()) co_return finish(kAttemptCancelled);

  PlanningCallContext call = model_planning_context(model, left);
  // Keeps hold of the call's record, because `call` is moved into the race and its progress must
  // still be readable if the race abandons it.
  const auto sent = call.record;
  RunCancellationSignal attempt_signal;
  // The wait is counted from this point, not from `start`, so time spent preparing the bodies and
  // registering does not shorten it.
  const auto until = decision_instant_after<Clock>(Clock::now(), model_attempt_wait(model.route->timeouts.total));
  auto raced = co_await race_call<PlanningOutcome, Timer>(
      shutdown, attempt_signal, nullptr, until,
      run_planning_call(std::move(call), std::move(bodies->body), std::move(bodies->count_body)));
  if (!raced) {
    // Once the answer request is out, what it spent cannot be known.
    if (sent->in_flight.load(std::memory_order_acquire)) {
      attempt.record.view.usage_present = false;
      attempt.record.view.counts_as_operation = true;
    }
    co_return finish(raced.error() == CallRaceStop::DeadlinePassed ? kAttemptTimedOut : kAttemptCancelled);
  }
  attempt.outcomes = record_model_outcome(attempt.record, model, pending, std::move(*raced));
  co_return finish(attempt.record.outcome_code);
}

}  // namespace decision_model_detail

// Answers `request` and returns the merged answers with the ledger of what was spent. Errors
// raised after an attempt carry the ledger as well, so the caller can still charge for work whose
// answers were lost.
template <class Timer>
asio::awaitable<DecisionCallResult> call_decision_model(typename Timer::time_point deadline,
                                                        DecisionContext& context, decision::DecisionRequest request,
                                                        decision::QuestionClasses class_map,
                                                        core::work::runtime::WorkExecutionLimits limits,
                                                        bool keep_pending_as_built) {
  using namespace decision_model_detail;
  using Clock = typename Timer::clock_type;
  const auto fail = [](DecisionCallFailure failure) -> DecisionCallResult { return std::unexpected(std::move(failure)); };
  // Both refusals come before any attempt, which is why they hold no ledger: code 0 means unusable
  // limits, code 1 a deadline that has already passed.
  if (!core::work::runtime::check_execution_limits(limits)) co_return fail(DecisionCallRefused{0});
  if (Clock::now() >= deadline) co_return fail(DecisionCallRefused{1});
  DecisionUsageLedger ledger;

  std::optional<DecisionServiceOutcome> service;
  // Without a configured service or a client key, `service` stays empty and the split below works
  // from no first attempt.
  if (context.service && context.service->client.key) {
    ServiceAttempt attempt =
        co_await attempt_decision_service_backend<Timer>(deadline, *context.service, context, request, limits);
    // Accounting comes before the outcome is used, and failed attempts are charged too. Going over
    // budget ends the call even if the service answered everything.
    if (auto accounted = account_decision_call(context, attempt.record, ledger, limits); !accounted) {
      co_return fail(DecisionCallOverBudget{accounted.error(), ledger});
    }
    service = std::move(attempt.outcome);
  }

  auto split = decision::split_decision_answers(request, std::move(class_map), first_decision_attempt(std::move(service)));
  if (!split) co_return fail(DecisionCallUnreconciled{split.error(), ledger});
  // Rebuilds the pending request from the questions named in pending_codes, unless the caller
  // wants it as the split built it. The names are views into `split`, so `split` must stay in
  // place until the rebuild is done.
  if (!keep_pending_as_built && split->pending) {
    std::vector<std::string_view> names;
    names.reserve(split->pending_codes.size());
    for (const auto& entry : split->pending_codes) names.push_back(entry.first);
    auto rebuilt = retain_pending_questions(*split->pending, names);
    if (!rebuilt) co_return fail(DecisionCallUnreconciled{rebuilt.error(), ledger});
    split->pending = std::move(*rebuilt);
  }
  // Nothing is pending, so the model is not asked and the service's answers are merged alone.
  if (!split->pending) co_return DecisionCallAnswers{decision::merge_decision_answers(std::move(*split), std::nullopt), ledger};

  const auto left = budget_left(limits, ledger);
  std::optional<decision::DecisionOutcomes> model_pass;
  // If any of these conditions fails, model_pass stays empty and the call still succeeds with what
  // the service settled.
  if (core::work::runtime::check_execution_limits(left) && Clock::now() < deadline && !context.model_calls_forbidden) {
    ModelAttempt attempt = co_await attempt_decision_model_backend<Timer>(context, *split->pending, left);
    // Charged against the full `limits`, not `left`: the ledger already contains the service
    // attempt, and `left` has had that share taken off, so using it would count the share twice.
    if (auto accounted = account_decision_call(context, attempt.record, ledger, limits); !accounted) {
      co_return fail(DecisionCallOverBudget{accounted.error(), ledger});
    }
    model_pass = std::move(attempt.outcomes);
  }
  co_return DecisionCallAnswers{decision::merge_decision_answers(std::move(*split), std::move(model_pass)), ledger};
}

}  // namespace nomvel::agentic::provider_transport
