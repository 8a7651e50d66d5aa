#pragma once
// One model call of a Work run, for the lead's turns and the parts' alike: each attempt is held to the run's
// deadline and to four minutes, its stream is passed on while it arrives, a failure is retried or given up by its
// kind, what the call used is charged to the run, and every attempt is told to the run's observer. A call never
// outlives its run: each attempt begins with the run's liveness and each wait races the run's stop.
//
// The timer type is a parameter so that tests run the waits on the manual clock.

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_client.hpp"
#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/app/work_lead/run_status.hpp"

namespace nomvel::app::work_lead {

namespace pt = ::nomvel::agentic::provider_transport;

// The failure of an attempt as the transport names it (0 to 12), with the two this call adds: 13 an answer lost
// after its stream began (the provider may have charged for it), 14 stopped (the run stopped or the time ran out).
using ModelFailureKind = std::uint8_t;
namespace model_failure {
inline constexpr ModelFailureKind kRateLimited = 0;
inline constexpr ModelFailureKind kRateLimitedWithWait = 1;
inline constexpr ModelFailureKind kMissingKey = 2;
inline constexpr ModelFailureKind kKeyRefused = 3;
inline constexpr ModelFailureKind kRateLimitedOther = 4;
inline constexpr ModelFailureKind kOverloaded = 5;
inline constexpr ModelFailureKind kTooLarge = 6;
inline constexpr ModelFailureKind kRequestRefused = 7;
inline constexpr ModelFailureKind kUnreachable = 8;
inline constexpr ModelFailureKind kTransportFault = 9;
inline constexpr ModelFailureKind kTransportCancelled = 10;
inline constexpr ModelFailureKind kOutOfCredit = 11;
inline constexpr ModelFailureKind kPlanLimit = 12;
inline constexpr ModelFailureKind kLostAnswer = 13;
inline constexpr ModelFailureKind kStopped = 14;
}  // namespace model_failure

inline constexpr std::chrono::seconds kModelAttemptCap{240};
inline constexpr std::uint8_t kModelRetriesMax = 2;
inline constexpr std::chrono::milliseconds kRateLimitWait{4'000};
inline constexpr std::chrono::milliseconds kProviderWaitFloor{1'000};
inline constexpr std::chrono::milliseconds kProviderWaitMax{30'000};
inline constexpr std::chrono::milliseconds kStopWatchInterval{100};
// The run status a stream's notice of kind 2 publishes.
inline constexpr std::uint8_t kRunStatusModelNotice = 2;
inline constexpr std::uint8_t kStreamNoticeStatus = 2;

struct ModelFailure {
  ModelFailureKind kind = model_failure::kTransportFault;
  // For kind 1, the provider's wait in milliseconds.
  std::uint64_t detail = 0;
  friend bool operator==(const ModelFailure&, const ModelFailure&) = default;
};

// A notice of the stream, beside its ordinary events.
struct ModelStreamNotice {
  std::uint8_t variant = 0;
  std::uint64_t value = 0;
};
using ModelStreamEvent = std::variant<pt::LeadStreamDelta, ModelStreamNotice>;
using ModelStreamObserver = std::function<void(ModelStreamEvent&&)>;

struct ModelCallCancelled {
  friend bool operator==(const ModelCallCancelled&, const ModelCallCancelled&) = default;
};
using StreamCallAnswer = std::variant<pt::LeadTurnSuccess, ModelFailure, ModelCallCancelled>;

// The model route's streamed call: one request, its answer streamed to the observer.
class ModelStream {
 public:
  virtual ~ModelStream() = default;
  virtual asio::awaitable<StreamCallAnswer> stream_model_call(pt::LeadRequest request,
                                                              ModelStreamObserver observer) = 0;
};

// The route of a chosen model through the provider transport; the transport sends each request once, since this
// call does the retrying.
std::shared_ptr<ModelStream> transport_model_stream(pt::LeadProviderClient client);
ModelFailure model_failure_of(const pt::LeadModelFailure& failure);

// What the call charges the run at: the route's prices, and whether the model costs nothing.
struct ModelCallPricing {
  RunRoutePrice price;
  bool free = false;
};

using ModelCallResult = std::variant<pt::LeadTurnSuccess, ModelFailure>;

// After a failed attempt: end the call with this failure, or wait this long and try again.
using ModelRetryStep = std::variant<ModelFailure, std::chrono::milliseconds>;
ModelRetryStep decide_model_retry(const ModelFailure& failure, bool stream_begun, std::uint8_t retries);

// What one call keeps while it runs; the observer reaches it from the transport's thread.
struct ModelCallState {
  platform::Clock::time_point start;
  std::atomic<std::uint64_t> first_event_ms{0};
  std::atomic<bool> stream_begun{false};
  platform::Clock* clock = nullptr;
};

// The observer for one attempt: notes the first event once, passes ordinary events to the sink, and turns the
// notice of kind 2 into the run status it stands for. Touches only the state's atomics, the sink and the status.
ModelStreamObserver observe_model_stream(std::shared_ptr<ModelCallState> state, ModelStreamObserver sink,
                                         std::function<void(std::uint8_t)> set_status);

// Charges the run for an attempt cut by its deadline: one step with all the tokens and cost left.
void charge_cut_attempt(WorkRunHandle& run, bool free_model);
// Charges the run for an answer, and tells the observer of it.
void settle_model_answer(WorkRunHandle& run, const pt::LeadRequest& request, const pt::LeadTurnSuccess& answer,
                         const ModelCallPricing& pricing, const ModelCallState& state);

// Waits until the run must stop, looking every 100 ms; answers the stop cause.
template <class Timer = asio::steady_timer>
asio::awaitable<std::uint8_t> run_stop_watch(std::shared_ptr<WorkRunHandle> run) {
  for (;;) {
    if (!(co_await watch_run_liveness(run))) co_return run_stop_cause(*run);
    Timer wait(co_await asio::this_coro::executor);
    wait.expires_after(kStopWatchInterval);
    co_await wait.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

namespace call_detail {
// Asio's `||` flattens a variant result into its own: each raced value travels boxed so that the index says which
// branch won.
template <class T>
struct Boxed {
  T value;
};
template <class T>
asio::awaitable<Boxed<T>> boxed(asio::awaitable<T> task) {
  co_return Boxed<T>{co_await std::move(task)};
}
template <class Timer>
asio::awaitable<void> sleep_until(typename Timer::time_point at) {
  Timer wait(co_await asio::this_coro::executor);
  wait.expires_at(at);
  co_await wait.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}
template <class Timer>
asio::awaitable<void> sleep_for(std::chrono::milliseconds length) {
  Timer wait(co_await asio::this_coro::executor);
  wait.expires_after(length);
  co_await wait.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}
}  // namespace call_detail

template <class Timer = asio::steady_timer>
asio::awaitable<ModelCallResult> call_model_with_retries(std::shared_ptr<WorkRunHandle> run, ModelStream& route,
                                                         ModelCallPricing pricing, pt::LeadRequest request,
                                                         ModelStreamObserver sink,
                                                         std::function<void(std::uint8_t)> set_status) {
  using namespace asio::experimental::awaitable_operators;
  auto state = std::make_shared<ModelCallState>();
  state->clock = run->clock ? run->clock : &platform::real_clock();
  state->start = state->clock->now();
  std::uint8_t retries = 0;
  for (;;) {
    if (!(co_await watch_run_liveness(run))) co_return ModelFailure{model_failure::kStopped, 0};
    platform::Clock::time_point deadline = state->clock->now() + kModelAttemptCap;
    if (run->control) deadline = std::min(deadline, run->control->run_deadline());
    // The timer's clock and the run's clock are the same monotonic time; the wait is measured from now.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - state->clock->now());
    auto raced =
        co_await (call_detail::boxed(route.stream_model_call(request, observe_model_stream(state, sink, set_status))) ||
                  call_detail::sleep_for<Timer>(std::max(left, std::chrono::milliseconds{0})));
    if (raced.index() == 1) {
      charge_cut_attempt(*run, pricing.free);
      co_await watch_run_liveness(run);
      co_return ModelFailure{model_failure::kStopped, 0};
    }
    StreamCallAnswer answer = std::get<0>(std::move(raced)).value;
    if (auto* success = std::get_if<pt::LeadTurnSuccess>(&answer)) {
      settle_model_answer(*run, request, *success, pricing, *state);
      co_return std::move(*success);
    }
    if (std::holds_alternative<ModelCallCancelled>(answer)) {
      const bool goes_on = co_await watch_run_liveness(run);
      co_return ModelFailure{goes_on ? model_failure::kLostAnswer : model_failure::kStopped, 0};
    }
    const ModelFailure failure = std::get<ModelFailure>(answer);
    emit_run_event(*run, run_event::ModelRefused{failure.kind});
    const ModelRetryStep step = decide_model_retry(failure, state->stream_begun.load(), retries);
    if (const auto* end = std::get_if<ModelFailure>(&step)) co_return *end;
    ++retries;
    auto waited = co_await (call_detail::sleep_for<Timer>(std::get<std::chrono::milliseconds>(step)) ||
                            run_stop_watch<Timer>(run));
    if (waited.index() == 1) {
      co_await watch_run_liveness(run);
      co_return ModelFailure{model_failure::kStopped, 0};
    }
  }
}

// One poll of a turn's tool calls run side by side: each unfinished call is polled once and a finished one keeps
// its result in the call's own slot, so results stand in call order whatever order they finish in. True when
// every slot is filled.
template <class Result, class Poll>
bool poll_calls_together(std::vector<Poll>& calls, std::vector<std::optional<Result>>& results) {
  bool unfinished = false;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (results[i]) continue;
    std::optional<Result> out = calls[i]();
    if (out) results[i] = std::move(out);
    else unfinished = true;
  }
  return !unfinished;
}

}  // namespace nomvel::app::work_lead
