#pragma once
// The decision call: one decision request answered under a budget and an absolute deadline, by the hosted decision
// service first (when a service key is held) and then, for the questions still open, by the user's provider model
// through a typed decision. Every answer either backend gives is kept; a backend failure only leaves questions
// unanswered. The call fails only when its budget is invalid or spent, when the deadline has passed at the start, or
// when the request and the answers cannot be reconciled. Each attempt is shown to the observer and accounted.

#include <array>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "nomvel/agentic/provider_transport/agent_transport.hpp"
#include "nomvel/agentic/provider_transport/decision_service.hpp"
#include "nomvel/agentic/provider_transport/planning_call.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/work/limits.hpp"
#include "nomvel/decision/contract.hpp"
#include "nomvel/decision/routing.hpp"
#include "nomvel/decision/schema.hpp"

namespace nomvel::agentic::provider_transport {

inline constexpr std::chrono::seconds kMaxServiceAttemptWait{15};
inline constexpr std::chrono::seconds kMaxModelAttemptWait{170};
inline constexpr std::size_t kMaxModelAttemptBodyBytes = 131'072;
inline constexpr std::size_t kMaxModelAnswerTextBytes = 256 * 1024;
// The state size recorded when the state cannot be written.
inline constexpr std::uint32_t kUnmeasuredStateBytes = 49'152;

// The outcome code of an attempt that answered; any other code is the attempt's failure.
inline constexpr std::uint8_t kAttemptAnswered = 9;
inline constexpr std::uint8_t kAttemptFailed = 0;
inline constexpr std::uint8_t kAttemptUnreadable = 5;
inline constexpr std::uint8_t kAttemptCancelled = 6;
inline constexpr std::uint8_t kAttemptTimedOut = 7;
inline constexpr std::uint8_t kAttemptOverBudget = 8;

// Members the provider's input-token count does not take, removed in this order from the count's copy.
inline constexpr std::array<std::string_view, 6> kCountBodyRemovedMembers = {
    "max_output_tokens", "reasoning", "service_tier", "stream", "store", "metadata"};

// Twelve counters, index = answer form × 4 + band; bands below 0.8, to 0.95, to 0.98, and above. Each stops at 255.
using ConfidenceHistogram = std::array<std::uint8_t, 12>;
ConfidenceHistogram answer_confidence_histogram(const decision::DecisionOutcomes& outcomes);

// What the observer is shown of one attempt.
struct DecisionCallView {
  std::string model;
  std::uint8_t question_count = 0;
  std::uint32_t state_size = 0;
  std::optional<std::uint32_t> reported_input_tokens;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint16_t> status;
  ConfidenceHistogram confidence{};
  bool usage_present = false;
  bool counts_as_operation = false;
  friend bool operator==(const DecisionCallView&, const DecisionCallView&) = default;
};

struct DecisionAttemptUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint64_t cost_micro_usd = 0;
  bool complete = false;
  friend bool operator==(const DecisionAttemptUsage&, const DecisionAttemptUsage&) = default;
};

// One backend attempt.
struct DecisionCallRecord {
  DecisionCallView view;
  std::uint8_t outcome_code = kAttemptAnswered;
  DecisionAttemptUsage usage;
};

// What one call has spent so far.
struct DecisionUsageLedger {
  std::uint32_t model_tokens = 0;
  std::uint32_t cost_micro_usd = 0;
  std::uint32_t operations = 0;
  bool usage_incomplete = false;
  friend bool operator==(const DecisionUsageLedger&, const DecisionUsageLedger&) = default;
};

// The hosted service as a decision context holds it. Without a key (`client.key` empty) no service attempt is made;
// `client.cancellation` is the service's shutdown signal. The service's calls are admitted in `registry`.
struct DecisionServiceBackend {
  DecisionServiceClient client;
  std::chrono::nanoseconds call_timeout{0};
  std::shared_ptr<AgentCallRegistry> registry;
  DecisionRetryDelay retry_delay;
};

// Why the typed-decision provider request could not be built: its input passed the size limit, or anything else.
enum class TypedDecisionBuildFailure : std::uint8_t { Failed = 0, Oversized = 1 };
// The typed-decision provider request for a pending request, in the provider's Responses form.
using TypedDecisionRequestBuilder =
    std::function<std::expected<nlohmann::json, TypedDecisionBuildFailure>(const decision::DecisionRequest&)>;

// The provider model that answers the open questions: the decision model (its route carries the model id, its
// maximum output tokens and its prices), the builder of its request, and the provider route the call goes out on.
// The route's registry holds its calls in flight; its context signal is the route's shutdown signal, and its total
// time-out the call time-out.
struct DecisionModelBackend {
  LimitedRoute model;
  TypedDecisionRequestBuilder build_request;
  std::shared_ptr<AgentProviderTransport> route;
  SharedProviderKey key;
};

struct DecisionContext {
  // None: the decision context holds no service key.
  std::optional<DecisionServiceBackend> service;
  DecisionModelBackend model;
  bool model_calls_forbidden = false;
  std::function<void(const DecisionCallView&)> observer;
  // Where each attempt's 26-character call identifier comes from; empty: a fresh time-ordered one.
  std::function<core::Ulid()> call_ids;
};

// Over budget, with the offending counter's value when one was computed (a wrapped sum on overflow).
struct DecisionBudgetExceeded {
  std::optional<std::uint64_t> counter;
  friend bool operator==(const DecisionBudgetExceeded&, const DecisionBudgetExceeded&) = default;
};

// Shows the record to the observer, then adds it to the ledger; the ledger keeps what was added either way.
std::expected<void, DecisionBudgetExceeded> account_decision_call(
    const DecisionContext& context, const DecisionCallRecord& record, DecisionUsageLedger& ledger,
    const core::work::runtime::WorkExecutionLimits& limits);

// The pending request with exactly the named questions; the rebuild's fault otherwise.
std::expected<decision::DecisionRequest, decision::DecisionWireFault> retain_pending_questions(
    const decision::DecisionRequest& pending, std::span<const std::string_view> names);

// The provider route's call time-out as a model attempt waits it: at most 170 seconds.
std::chrono::nanoseconds model_attempt_wait(std::chrono::nanoseconds call_timeout);

// Code 0: the limits are invalid; 1: the deadline had passed at the start.
struct DecisionCallRefused {
  std::uint8_t code = 0;
  friend bool operator==(const DecisionCallRefused&, const DecisionCallRefused&) = default;
};
struct DecisionCallOverBudget {
  DecisionBudgetExceeded exceeded;
  DecisionUsageLedger ledger;
};
// The class map does not fit the request, or the pending request cannot be rebuilt.
struct DecisionCallUnreconciled {
  decision::DecisionWireFault fault = decision::DecisionWireFault::BadKey;
  DecisionUsageLedger ledger;
};
using DecisionCallFailure = std::variant<DecisionCallRefused, DecisionCallOverBudget, DecisionCallUnreconciled>;

struct DecisionCallAnswers {
  decision::RoutedAnswers answers;
  DecisionUsageLedger ledger;
};
using DecisionCallResult = std::expected<DecisionCallAnswers, DecisionCallFailure>;

// The whole call. The deadline is on the timer's clock; tests run it on the manual one. The caller may abandon it at
// any await (its own deadline wrapper): every attempt in progress is dropped with it.
template <class Timer = asio::steady_timer>
asio::awaitable<DecisionCallResult> call_decision_model(typename Timer::time_point deadline,
                                                        DecisionContext& context, decision::DecisionRequest request,
                                                        decision::QuestionClasses class_map,
                                                        core::work::runtime::WorkExecutionLimits limits,
                                                        bool keep_pending_as_built);

extern template asio::awaitable<DecisionCallResult> call_decision_model<asio::steady_timer>(
    std::chrono::steady_clock::time_point, DecisionContext&, decision::DecisionRequest, decision::QuestionClasses,
    core::work::runtime::WorkExecutionLimits, bool);

}  // namespace nomvel::agentic::provider_transport
