#pragma once
// The planner decision call: when an agent's decision is taken by the planner backend rather than by the agent's own
// model, one call on the agent context's transport. The request, written in the Responses form, is handed to the
// planning call twice: once unchanged and once without the six output and transport members the backend sets
// itself. The call takes one of the context's four call places, races the context's cancellation (looked at first)
// against the planning call under its own time limit, and ends in a record: how it ended, how long it took, what the
// decision layer made of the answer and what it may be charged. Nothing is retried.
//
// The planning call itself and the decision layer that reads its answer are reached through two interfaces; the
// controller races the whole call against a signal of its own (`wait_cancelled`, that signal first).

#include <array>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/agentic/agent_protocol/model_route.hpp"
#include "nomvel/agentic/provider_transport/agent_calls.hpp"
#include "nomvel/agentic/provider_transport/agent_transport.hpp"
#include "nomvel/core/work/limits.hpp"

namespace nomvel::agentic::provider_transport {

using core::work::runtime::WorkExecutionLimits;

// Recorded with the outcome; 9 means no failure.
enum class PlannerCallStatus : std::uint8_t {
  Failed = 0,
  Refused = 5,      // the decision layer refused the backend's answer
  Cancelled = 6,    // the context's cancellation fired, before or during the call
  TimedOut = 7,     // the call's time limit ran out
  NotAdmitted = 8,  // output limit, call places, or a request text too long
  Answered = 9,
};

// How the call ended, which the status does not always tell: a cancelled call under conservative reservation has
// status 0.
enum class PlannerOutcome : std::uint8_t { Answered, Refused, Cancelled, TimedOut, NotAdmitted, Failed };

struct PlannerUsage {
  std::uint64_t model_tokens = 0;
  std::uint64_t cost_micro_usd = 0;
  friend bool operator==(const PlannerUsage&, const PlannerUsage&) = default;
};

// Per kind of answer value (choice, score, proposition probability), four counters by confidence: below 0.8, below
// 0.95, below 0.98, and from 0.98 on; each saturates at 255.
struct AnswerConfidenceCounts {
  std::array<std::array<std::uint8_t, 4>, 3> by_kind{};
  friend bool operator==(const AnswerConfidenceCounts&, const AnswerConfidenceCounts&) = default;
};

// The size recorded for a request that cannot be measured.
inline constexpr std::uint64_t kUnmeasuredRequestBytes = 49'152;
inline constexpr std::size_t kMaxPlannerBodyBytes = 131'072;
inline constexpr std::chrono::seconds kMaxPlannerCallTime{170};

struct PlannerCallRecord {
  PlannerOutcome outcome = PlannerOutcome::Failed;
  // The decision layer's reading of an accepted answer.
  std::optional<nlohmann::json> decision;
  AnswerConfidenceCounts confidence;
  std::uint64_t request_bytes = kUnmeasuredRequestBytes;
  std::uint32_t elapsed_ms = 0;  // saturating
  std::string model_label;
  PlannerCallStatus status = PlannerCallStatus::Failed;
  PlannerUsage usage;
  // The failure the request arrived with, when it arrived as one.
  std::optional<std::uint8_t> request_failure;
};

// A decision request, or the failure already found while it was prepared.
using PlannerRequest = std::expected<nlohmann::json, std::uint8_t>;

// ---- What the call stands on ---------------------------------------------------------------------------------------

// One planning call as the backend gets it. Every reference outlives the call.
struct PlannerBackendCall {
  const AgentProviderTransport& transport;
  const agent_protocol::ModelRoute& route;
  // Without "max_output_tokens", "reasoning", "service_tier", "stream", "store" and "metadata".
  std::string_view stripped_request;
  std::string_view request;
  const WorkExecutionLimits& limits;
  const AgentCallIdentity& identity;
};

struct PlannerBackendAnswer {
  std::string text;
  PlannerUsage usage;
};

// `NotAdmitted` or `Failed` (any other status counts as `Failed`), with what the failed call may be charged.
struct PlannerBackendFailure {
  PlannerCallStatus status = PlannerCallStatus::Failed;
  PlannerUsage usage;
};

// The planner backend: the label it keeps for the route's model, and its planning call.
class PlannerBackend {
 public:
  virtual ~PlannerBackend() = default;
  virtual std::string model_label(const agent_protocol::ModelRoute& route) = 0;
  virtual asio::awaitable<std::expected<PlannerBackendAnswer, PlannerBackendFailure>> run_planning_call(
      PlannerBackendCall call) = 0;
};

// The decision layer's side of the call: measuring the request, reading and bounding the answer, counting its
// values by confidence.
class PlannerDecisionLayer {
 public:
  virtual ~PlannerDecisionLayer() = default;
  // The length of the request's JSON text; none when it cannot be written.
  virtual std::optional<std::uint64_t> decision_request_size(const nlohmann::json& request) = 0;
  // The decision read from the answer, or the layer's refusal code.
  virtual std::expected<nlohmann::json, std::uint16_t> prepare_decision_call(std::string_view answer) = 0;
  virtual AnswerConfidenceCounts count_answer_confidence(const nlohmann::json& decision) = 0;
};

struct PlannerServices {
  PlannerBackend& backend;
  PlannerDecisionLayer& decisions;
};

enum class PlannerBodyFailure : std::uint8_t { Unwritable = 0, TooLong = 1 };

// Compact JSON from a 128-byte first buffer; `TooLong` past 131,072 bytes.
std::expected<std::string, PlannerBodyFailure> serialize_planner_body(const nlohmann::json& value);

// The whole call. Runs on the async runtime; its timer type is a parameter so that tests can run it on a manual clock.
template <class Timer = asio::steady_timer>
asio::awaitable<PlannerCallRecord> run_planner_decision_call(AgentProviderTransport& transport,
                                                             const agent_protocol::ModelRoute& route,
                                                             PlannerRequest request, WorkExecutionLimits limits,
                                                             AgentCallIdentity identity, bool conservative,
                                                             PlannerServices services);

extern template asio::awaitable<PlannerCallRecord> run_planner_decision_call<asio::steady_timer>(
    AgentProviderTransport&, const agent_protocol::ModelRoute&, PlannerRequest, WorkExecutionLimits,
    AgentCallIdentity, bool, PlannerServices);

}  // namespace nomvel::agentic::provider_transport
