#pragma once
// The two-step planning call: one non-streamed Responses request whose size the provider measures first. The same
// body goes to the input-token count, the count is held against the call's limits, the model's input range and the
// run's ceiling, and only then is it posted for its answer, which is accepted only when it is a completed response
// with consistent usage and exactly one answer. Once the answer request has gone out, a call that brings no accepted
// answer is charged the most it could have cost. The small operations kept with it: the lead's call limits, the
// model label of decision calls, the private-key scan of a JSON value and the tally of kinded events.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/agent_protocol/model_route.hpp"
#include "nomvel/agentic/provider_transport/agent_calls.hpp"
#include "nomvel/agentic/provider_transport/provider_keys.hpp"
#include "nomvel/agentic/provider_transport/search_response.hpp"
#include "nomvel/agentic/wires/model_output.hpp"
#include "nomvel/core/work/lead_args.hpp"
#include "nomvel/http/client.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::agentic::provider_transport {

namespace planning {

// The answer of a planning call. It names no identifier (an `id` is passed over like any unlisted key). `error` and
// `incomplete_details` hold the value as sent; absent and null both read as none. An answer that names no tier is
// taken at the route's.
struct Response {
  std::string object;
  std::string status;
  std::string model;
  std::optional<std::string> service_tier;
  std::optional<core::work::lead::BlockJsonValue> error;
  std::optional<core::work::lead::BlockJsonValue> incomplete_details;
  std::vector<wires::DecisionOutput> output;
  search::Usage usage;
  friend bool operator==(const Response&, const Response&) = default;
};
NOMVEL_JSON_TYPE(Response);

// The answer bytes as one `Response`; the reader's failure text otherwise.
std::expected<Response, std::string> read_planning_response(std::string_view answer);

}  // namespace planning

inline constexpr std::size_t kMaxPlanningCountAnswerBytes = 1'024;
inline constexpr std::size_t kMaxPlanningAnswerBytes = 524'288;
inline constexpr std::size_t kMaxPlanningAnswerTextBytes = 131'072;
inline constexpr std::size_t kMaxPlanningOutputItems = 8;

// A route with the limits of one call: the route's own output-token limit is the call's maximum output.
struct LimitedRoute {
  agent_protocol::ModelRoute route;
  std::uint32_t max_output_tokens = 0;
  std::uint32_t max_input_tokens = 0;
  std::uint64_t max_cost = 0;  // micro-units
};

// The run's optional ceiling on one call: tokens (input and the route's maximum output) and conservative cost.
struct RunCeiling {
  bool active = false;
  std::uint64_t tokens = 0;
  std::uint64_t cost = 0;
};
// False when the ceiling is inactive; otherwise true when the call would cross either of its bounds, or when its
// cost cannot be computed.
bool run_ceiling_refuses(const RunCeiling& ceiling, std::uint64_t input_tokens, const LimitedRoute& route);

// What a call tells its observer: the count against the call's maximum, then how the answer went.
struct PlanningCounted {
  std::uint32_t input_tokens = 0;
  std::uint32_t max_input_tokens = 0;
};
struct PlanningAnswered {
  bool accepted = false;
  std::optional<int> status;
  std::size_t answer_bytes = 0;
  std::uint64_t elapsed_ms = 0;
};
struct PlanningProgressObserver {
  std::function<void(const PlanningCounted&, std::uint64_t argument)> counted;
  std::function<void(const PlanningAnswered&, std::uint64_t argument)> answered;
  std::uint64_t argument = 0;
};

// Read by the caller once the call has ended.
struct PlanningCallRecord {
  std::atomic<bool> in_flight{false};
  std::atomic<bool> finished{false};
};

struct PlanningAnswerSummary {
  std::uint32_t output_items = 0;
  std::uint32_t reasoning_items = 0;
  std::uint32_t messages = 0;
  std::uint32_t text_parts = 0;
  std::uint32_t refusal_parts = 0;
  std::uint64_t text_bytes = 0;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  friend bool operator==(const PlanningAnswerSummary&, const PlanningAnswerSummary&) = default;
};

// The check every answer that was read comes to; `Passed` when it passed them all.
enum class PlanningCheck : std::uint8_t {
  TooLarge = 0,
  NotAResponse = 1,
  NotCompleted = 2,
  ModelNotAccepted = 3,
  TooManyItems = 4,
  Usage = 5,
  Cost = 6,
  MalformedItem = 7,
  TextTooLong = 8,
  NoText = 9,
  Passed = 10,
};

// The last answer's check and, when it was rejected and its bytes parse, its summary.
struct PlanningDiagnostic {
  std::optional<PlanningCheck> check;
  std::optional<PlanningAnswerSummary> summary;
};

struct PlanningCallContext {
  url::Url responses;
  url::Url token_count;
  std::shared_ptr<http::HttpClient> client;
  SharedProviderKey key;
  std::shared_ptr<RunCancellationSignal> cancellation;
  LimitedRoute route;
  std::optional<PlanningProgressObserver> progress;
  RunCeiling ceiling;
  std::shared_ptr<PlanningCallRecord> record = std::make_shared<PlanningCallRecord>();
  std::shared_ptr<PlanningDiagnostic> diagnostic = std::make_shared<PlanningDiagnostic>();
};

enum class PlanningCode : std::uint8_t {
  CountUnreadable = 0,  // refused before the answer request, nothing charged
  OutsideLimits = 1,
  CountFailed = 2,
  Cancelled = 3,
  Uncharged = 8,  // failed after the answer request, and its charge cannot be computed
  Failed = 9,     // failed after the answer request, charged the conservative cost
  Read = 10,      // accepted: with the answer text, or without it when the model refused
};

struct PlanningOutcome {
  PlanningCode code = PlanningCode::Failed;
  std::optional<std::string> answer;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint64_t charge = 0;
};

// One exchange of either step: status and bytes of a 200 whose head passed the checks and whose body came whole
// within `answer_limit`; none for any other outcome (the key made no header value, the transfer failed or broke
// off, another status, a head that failed, a body past the limit).
struct PlanningExchange {
  int status = 0;
  std::string body;
};
struct PlanningExchangeFailure {
  std::optional<int> status;  // when a response came at all
  std::size_t answer_bytes = 0;
  bool too_large = false;  // its length, or the body itself, passed the limit
};
asio::awaitable<std::expected<PlanningExchange, PlanningExchangeFailure>> post_planning_request(
    const url::Url& url, std::shared_ptr<http::HttpClient> client, SharedProviderKey key, std::string body,
    std::size_t answer_limit);

// The whole call over a body `serialize_planner_body` wrote; the caller polls it under its own deadline. A caller
// whose body carries members the count endpoint does not take gives the count its own body.
asio::awaitable<PlanningOutcome> run_planning_call(PlanningCallContext context, std::string body,
                                                   std::optional<std::string> count_body = std::nullopt);

// The checks of an answer against the route and the count it was sent with: the check and, when it passed, the
// text (none: the model refused) and the reported usage.
struct PlanningAnswerReading {
  PlanningCheck check = PlanningCheck::NotAResponse;
  std::optional<std::string> text;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};
PlanningAnswerReading check_planning_answer(std::string_view answer, const LimitedRoute& route,
                                            std::uint32_t counted_tokens);

// None when the bytes are not a `Response` of at most 524,288 bytes.
std::optional<PlanningAnswerSummary> summarize_planning_answer(std::string_view answer);

// Every text inside the value, at any depth; object keys are not looked at.
bool value_contains_private_key_block(const nlohmann::json& value);

enum class LeadLimitsRefusal : std::uint8_t { Released = 3 };
inline constexpr std::uint32_t kLeadCallMaxInputTokens = 32'768;
inline constexpr std::uint64_t kLeadCallMaxCost = 100'000;
// A Responses route at the default tier with at most 8,192 output tokens, 1 to 32,768 input tokens and a cost of 1
// to 1,000,000 micro-units; otherwise the route is let go.
std::expected<LimitedRoute, LeadLimitsRefusal> validate_lead_call_limits(agent_protocol::ModelRoute route,
                                                                         std::uint32_t max_input_tokens,
                                                                         std::uint64_t max_cost);

// The three listed models by name; every other id, the built-in "gpt-6.1-sol" among them, is "unlisted_openai".
std::string_view openai_model_label(const agent_protocol::ModelRoute& route);

struct KindTally {
  std::uint32_t events = 0;
  std::uint64_t units = 0;
  std::uint32_t by_kind[4] = {0, 0, 0, 0};
};
enum class TallyCode : std::uint8_t { Overflow = 6, Recorded = 7 };
// Kinds 0 to 3 count; kind 4 records nothing. An overflow stops with the counters already moved kept.
TallyCode tally_kind_event(KindTally& tally, std::uint64_t units, std::uint8_t kind);

}  // namespace nomvel::agentic::provider_transport
