/*
 * Supplies the steps of a model call that do not depend on the timer type: sending one request
 * through the provider transport, judging a failed attempt, and charging the run.
 * call_model_with_retries drives them: it wraps the caller's sink with observe_model_stream, races
 * the stream against the deadline, and hands a failure to decide_model_retry. The observer and the
 * retry rule meet in ModelCallState, where stream_begun tells whether another attempt is still
 * allowed. One state serves every attempt of a call, so its times run from the start of the first.
 */
#include "call.hpp"

#include <algorithm>
#include <limits>

namespace nomvel::app::work_lead {

namespace {

class TransportModelStream final : public ModelStream {
 public:
  explicit TransportModelStream(pt::LeadProviderClient client) : client_(std::move(client)) {}

  asio::awaitable<StreamCallAnswer> stream_model_call(pt::LeadRequest request,
                                                      ModelStreamObserver observer) override {
    pt::LeadTurnOptions options;
    options.retry = false;
    pt::LeadTurnResult result = co_await pt::run_lead_turn(
        client_, std::move(request),
        [observer = std::move(observer)](pt::LeadStreamDelta&& delta) {
          // Calling an empty std::function throws, so a caller that passes no observer simply gets
          // no deltas.
          if (observer) observer(ModelStreamEvent{std::move(delta)});
        },
        std::move(options));
    // Each attempt is one call through the route: what the provider said marks its key and its fault.
    if (client_.record_outcome)
      client_.record_outcome(result ? pt::kLeadTurnSucceeded : pt::lead_failure_tag(result.error()));
    if (result) co_return std::move(*result);
    co_return model_failure_of(result.error());
  }

 private:
  pt::LeadProviderClient client_;
};

// Holds a larger value at the 32-bit maximum, where a plain cast would wrap: 4294967296 gives
// 4294967295, not 0.
std::uint32_t call_clamp32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::shared_ptr<ModelStream> transport_model_stream(pt::LeadProviderClient client) {
  return std::make_shared<TransportModelStream>(std::move(client));
}

ModelFailure model_failure_of(const pt::LeadModelFailure& failure) {
  // A wait the provider did not give becomes 0; for kRateLimitedWithWait the retry rule then
  // raises it to the one-second floor.
  return ModelFailure{pt::lead_failure_tag(failure), failure.retry_after_ms.value_or(0)};
}

ModelRetryStep decide_model_retry(const ModelFailure& failure, bool stream_begun, std::uint8_t retries) {
  using namespace model_failure;
  const ModelFailureKind kind = failure.kind;
  // Once the stream has begun the provider may have charged for the answer: never send it again.
  if (stream_begun && kind != kTransportCancelled) return ModelFailure{kLostAnswer, failure.detail};
  std::optional<std::chrono::milliseconds> wait;
  switch (kind) {
    case kRateLimited:
    case kRateLimitedOther: wait = kRateLimitWait; break;
    case kRateLimitedWithWait: {
      // Compared before the conversion to signed milliseconds, so a huge value cannot turn
      // negative. A wait of 30000 is still honoured; 30001 ends the call with the provider's own
      // failure.
      if (failure.detail > static_cast<std::uint64_t>(kProviderWaitMax.count())) return failure;
      wait = std::max(kProviderWaitFloor, std::chrono::milliseconds(failure.detail));
      break;
    }
    case kOverloaded:
    // The wait grows with the retries already made: 2 seconds at first, then 5.
    case kUnreachable: wait = std::chrono::seconds(3 * retries + 2); break;
    case kTransportFault: return ModelFailure{kLostAnswer, failure.detail};
    case kTransportCancelled: return ModelFailure{kStopped, failure.detail};
    default: return failure;
  }
  // Two retries allow three attempts in all. The kinds that returned above end the call whatever
  // the count.
  if (retries >= kModelRetriesMax) return failure;
  return *wait;
}

ModelStreamObserver observe_model_stream(std::shared_ptr<ModelCallState> state, ModelStreamObserver sink,
                                         std::function<void(std::uint8_t)> set_status) {
  return [state = std::move(state), sink = std::move(sink),
          set_status = std::move(set_status)](ModelStreamEvent&& event) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(state->clock->now() - state->start).count();
    std::uint64_t none = 0;
    // Zero means that no event has come yet, so an event within the first millisecond is stored as
    // 1. The exchange succeeds only from zero, which keeps the earliest time.
    state->first_event_ms.compare_exchange_strong(none, std::max<std::uint64_t>(elapsed, 1));
    if (const auto* notice = std::get_if<ModelStreamNotice>(&event)) {
      if (notice->variant == kStreamNoticeStatus && set_status) set_status(kRunStatusModelNotice);
      // Leaves before stream_begun is set: a notice alone does not rule out a retry.
      return;
    }
    state->stream_begun.store(true);
    if (sink) sink(std::move(event));
  };
}

void charge_cut_attempt(WorkRunHandle& run, bool free_model) {
  const cw::runtime::WorkExecutionLimits left = remaining_run_limits(run);
  // A free model still uses up the tokens left; only its cost is zero.
  tally_run_usage(run, StepUsage{left.model_tokens, free_model ? 0 : left.cost_micro_usd, 1, true});
}

void settle_model_answer(WorkRunHandle& run, const pt::LeadRequest& request, const pt::LeadTurnSuccess& answer,
                         const ModelCallPricing& pricing, const ModelCallState& state) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(state.clock->now() - state.start).count();
  const std::uint64_t first = state.first_event_ms.load();
  emit_run_event(run, run_event::ModelSettled{
                          static_cast<std::uint8_t>(request.wire_family), static_cast<std::uint8_t>(answer.stop_reason),
                          static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)),
                          first ? std::optional<std::uint64_t>(first) : std::nullopt, answer.usage.output_tokens,
                          answer.usage.reasoning_tokens});
  StepUsage usage = step_usage_from_model(pricing.price, ModelAnswerUsage{answer.usage.input_tokens,
                                                                          answer.usage.cached_input_tokens,
                                                                          answer.usage.output_tokens, answer.cost});
  // Clears the cost alone, so the tokens of a free model still count against the run.
  if (pricing.free) usage.cost_micro_usd = 0;
  usage.tokens = call_clamp32(usage.tokens);
  tally_run_usage(run, usage);
}

}  // namespace nomvel::app::work_lead
