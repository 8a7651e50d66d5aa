#pragma once
// The decision service call for any timer type: the library instantiates it for the steady timer, tests for the
// manual one. Only the wait before the retry needs the timer; the checks before admission and each attempt live in
// decision_service.cpp.

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/agentic/provider_transport/decision_service.hpp"

namespace nomvel::agentic::provider_transport {

namespace decision_service_detail {

// The request's bytes, once the limits are known to cover the call's reservation.
std::expected<std::string, DecisionServiceCode> prepare_decision_service_body(
    const decision::DecisionRequest& request, const core::work::runtime::WorkExecutionLimits& limits);

// How one attempt ended: with the call's outcome, or refused with 429 or 529 and the head its wait is read from.
struct DecisionServiceAttempt {
  DecisionServiceOutcome outcome = std::unexpected(DecisionServiceCode::Failed);
  std::optional<std::vector<http::ResponseField>> refused_head;
};

// From the authorization value to the answer read and settled.
asio::awaitable<DecisionServiceAttempt> attempt_decision_service(const DecisionServiceClient& service,
                                                                 RunCancellationSignal* call_cancellation,
                                                                 const decision::DecisionRequest& request,
                                                                 std::string body, DecisionServiceCallRecord& record,
                                                                 DecisionServiceResults& results);

}  // namespace decision_service_detail

template <class Timer>
asio::awaitable<DecisionServiceOutcome> call_decision_service(DecisionServiceCall<typename Timer::clock_type> call) {
  using Clock = typename Timer::clock_type;
  const auto fail = [](DecisionServiceCode code) -> DecisionServiceOutcome { return std::unexpected(code); };
  if (!call.record || !call.results) co_return fail(DecisionServiceCode::Failed);
  if (Clock::now() >= call.deadline) co_return fail(DecisionServiceCode::DeadlinePassed);
  auto body = decision_service_detail::prepare_decision_service_body(call.request, call.limits);
  if (!body) co_return fail(body.error());
  if (!call.registry) co_return fail(DecisionServiceCode::Failed);
  // Held until the call ends, the wait before a retry included.
  auto registration = register_agent_call(call.registry, call.identity);
  if (!registration) co_return fail(DecisionServiceCode::Failed);

  for (;;) {
    auto attempt = co_await decision_service_detail::attempt_decision_service(
        call.service, call.cancellation.get(), call.request, *body, *call.record, *call.results);
    if (!attempt.refused_head) co_return std::move(attempt.outcome);
    const std::uint8_t attempts = call.results->attempts.value_or(0);
    const auto delay = call.retry_delay
                           ? call.retry_delay(*attempt.refused_head, attempts, std::chrono::system_clock::now())
                           : std::nullopt;
    const auto now = Clock::now();
    // Only the first attempt is sent again, and only when its wait ends before the deadline.
    if (!delay || attempts != 1 || *delay < std::chrono::milliseconds::zero() || call.deadline - now <= *delay) {
      co_return std::move(attempt.outcome);
    }
    Timer wait(co_await asio::this_coro::executor);
    wait.expires_at(now + *delay);
    co_await wait.async_wait(asio::use_awaitable);
    call.record->finished.store(false, std::memory_order_release);
    call.results->status.reset();
  }
}

}  // namespace nomvel::agentic::provider_transport
