#pragma once
// The hosted decision service: fixed-prompt decisions answered by a service of ours rather than by a model
// provider. One call reserves the most it may use before it sends, is admitted among the context's calls, posts the
// checked request once (and once more after a first answer of 429 or 529, when the asked wait ends before the
// deadline), reads at most 262,144 bytes of answer and settles the reservation with the usage the service reported.
// A refusal by the service clears the reservation; any other failure after sending leaves it for the caller, who
// cannot know what the service spent.
//
// Kept with it: the relevance step that turns the answer of the search-source decision into an ordered list of
// source numbers.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/agent_calls.hpp"
#include "nomvel/agentic/provider_transport/agent_transport.hpp"
#include "nomvel/agentic/provider_transport/provider_keys.hpp"
#include "nomvel/core/work/limits.hpp"
#include "nomvel/decision/contract.hpp"
#include "nomvel/decision/schema.hpp"
#include "nomvel/http/client.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::agentic::provider_transport {

// What one call may use at most; its whole reservation.
inline constexpr std::uint32_t kDecisionServiceInputUnits = 65'536;
inline constexpr std::uint32_t kDecisionServiceOutputUnits = 16'384;
inline constexpr std::size_t kMaxDecisionServiceAnswerBytes = decision::kMaxAnswerBodyBytes;
static_assert(kMaxDecisionServiceAnswerBytes == 262'144);

// The service's price of `units` input units: 42 per thousand, any fraction counting as one more.
constexpr std::uint64_t decision_service_cost(std::uint32_t units) {
  return (std::uint64_t{units} * 42 + 999) / 1'000;
}
inline constexpr std::uint64_t kDecisionServiceReservedCost = decision_service_cost(kDecisionServiceInputUnits);
static_assert(kDecisionServiceReservedCost == 2'753);

enum class DecisionServiceCode : std::uint8_t {
  Failed = 0,          // transport failure, an unlisted status, admission refused, an unusable cancellation state
  Unauthorized = 1,    // 401, or a key that makes no header value
  Unwritable = 2,      // the request cannot be written, or 422
  RateLimited = 3,     // 429 with no retry left
  Overloaded = 4,      // 529 with no retry left
  Unreadable = 5,      // the answer, or its head, failed its checks
  Cancelled = 6,
  DeadlinePassed = 7,  // before anything was sent
  OverLimits = 8,      // limits too small or invalid, an answer past 262,144 bytes, usage past the call's limits
};

// The service as the decision calls configured it: where it is, the client that reaches it (built with the agent
// side's user agent), its key and its own cancellation.
struct DecisionServiceClient {
  url::Url endpoint;
  std::shared_ptr<http::HttpClient> client;
  SharedProviderKey key;
  std::shared_ptr<RunCancellationSignal> cancellation;
};

// Read by the caller once the call has ended, or once it abandoned it.
struct DecisionServiceCallRecord {
  std::atomic<bool> in_flight{false};
  std::atomic<bool> finished{false};
};

// What the call writes back: what the service reported and answered, how many attempts went out, and what is
// reserved (or, after a success, spent) on the call's behalf.
struct DecisionServiceResults {
  std::optional<std::uint32_t> reported_input_units;
  std::optional<std::uint16_t> status;
  std::optional<std::uint8_t> attempts;
  std::uint32_t reserved_input_units = 0;
  std::uint32_t reserved_output_units = 0;
  std::uint64_t reserved_cost = 0;
};

// The decision calls' wait before a retry, from the refused answer's head, the attempts made and the wall time
// (which places an HTTP date); none when the answer asks for no readable wait.
using DecisionRetryDelay = std::function<std::optional<std::chrono::milliseconds>(
    std::span<const http::ResponseField> headers, std::uint8_t attempts, std::chrono::system_clock::time_point now)>;

// One call, as the decision calls build it. The deadline is on the timer's clock; the call is admitted among the
// calls of `registry` under `identity`.
template <class Clock = std::chrono::steady_clock>
struct DecisionServiceCall {
  decision::DecisionRequest request;
  typename Clock::time_point deadline;
  core::work::runtime::WorkExecutionLimits limits;
  DecisionServiceClient service;
  std::shared_ptr<RunCancellationSignal> cancellation;
  std::shared_ptr<AgentCallRegistry> registry;
  AgentCallIdentity identity;
  DecisionRetryDelay retry_delay;
  std::shared_ptr<DecisionServiceCallRecord> record = std::make_shared<DecisionServiceCallRecord>();
  std::shared_ptr<DecisionServiceResults> results = std::make_shared<DecisionServiceResults>();
};

using DecisionServiceOutcome = std::expected<decision::DecisionReading, DecisionServiceCode>;

// The whole call; the caller polls it under its own deadline. Its timer type is a parameter so that tests run the
// retry's wait on a manual clock.
template <class Timer = asio::steady_timer>
asio::awaitable<DecisionServiceOutcome> call_decision_service(DecisionServiceCall<typename Timer::clock_type> call);

extern template asio::awaitable<DecisionServiceOutcome> call_decision_service<asio::steady_timer>(
    DecisionServiceCall<std::chrono::steady_clock>);

// ---- Search-source relevance ---------------------------------------------------------------------------------------

// The relevance question over the offered sources, and in their order the key each source's answer is carried
// under: "source_" and the source's number.
struct SourceRelevanceQuestion {
  decision::DecisionRequest request;
  std::vector<std::string> keys;
};

// The decision calls' side of the step, made over the recorded search and its query.
class SourceRelevanceDecisions {
 public:
  virtual ~SourceRelevanceDecisions() = default;
  // None when the question cannot be built.
  virtual std::optional<SourceRelevanceQuestion> judge_search_source() = 0;
  // The structured decision's answer, question by question; none when the call failed.
  virtual asio::awaitable<std::optional<decision::DecisionOutcomes>> call_decision_model(
      const decision::DecisionRequest& request) = 0;
};

enum class SourceRelevanceFailure : std::uint8_t { DecisionFailed = 0, UnreadableKey = 1 };

inline constexpr std::size_t kMaxSourceNumber = 65'535;

// The probability of a proposition's answer; none for any other outcome.
std::optional<double> decision_score(const decision::QuestionOutcome& outcome);

// The sources whose answer puts their relevance above 0.5, most relevant first, equal scores by number. A key that
// is not "source_" and a decimal number (no leading zero) of at most 65,535 fails the whole reading, before the
// decision is asked.
asio::awaitable<std::expected<std::vector<std::uint16_t>, SourceRelevanceFailure>> read_source_relevance(
    SourceRelevanceDecisions& decisions);

}  // namespace nomvel::agentic::provider_transport
