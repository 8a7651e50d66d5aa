#pragma once
// What the agent calls need of the agent side's policy and journal: the agent context's image fence, the event sink
// that takes a turn's events and its finished answer, and the run budget ledger that a turn is admitted in before it
// is sent and that is told what each call cost. The calls hold them only through these interfaces; they live with
// the agent runtime.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "nomvel/agentic/agent_protocol/agent_context.hpp"
#include "nomvel/agentic/agent_protocol/model_route.hpp"
#include "nomvel/agentic/agent_protocol/text_binding.hpp"
#include "nomvel/agentic/provider_transport/agent_protocol.hpp"
#include "nomvel/agentic/provider_transport/agent_transport.hpp"
#include "nomvel/agentic/observation/observation_ack.hpp"

namespace nomvel::agentic::provider_transport {

class ImageFence;

class AgentContext {
 public:
  virtual ~AgentContext() = default;
  // The context has a fence, open or not.
  virtual bool holds_image_fence() = 0;
  // Its fence when it has one and the fence is open now.
  virtual std::shared_ptr<ImageFence> context_image_fence() = 0;
};

class AgentEventSink {
 public:
  virtual ~AgentEventSink() = default;
  // Refused (and the sink closed for good) when the event belongs to another request or the text would pass its
  // bound.
  virtual bool accept_stream_event(const AgentStreamEvent& event) = 0;
  // A client turn's finished answer.
  virtual bool offer_answer(const AgentTurnAnswer& answer) = 0;
};

enum class SentRequest : std::uint8_t { None = 0, TokenCount = 1, Turn = 2 };

// What a call came to, as the ledger is told: a delivered answer, or a fault with whether the turn went out.
struct AgentCallOutcome {
  std::optional<AgentTurnAnswer> delivered;
  ProviderFault fault;
  SentRequest sent = SentRequest::None;
  AgentCallUsage usage;
  bool request_sent() const { return delivered || sent != SentRequest::None; }
};

// The run a ledger belongs to: its run id and two further run identifiers.
struct RunIdentity {
  std::array<unsigned __int128, 3> ids{};
  friend bool operator==(const RunIdentity&, const RunIdentity&) = default;
};

// Where the ledger keeps the context's grant; the ledger's own handle, opaque to the caller.
struct GrantReference {
  std::uint64_t slot = 0;
  friend bool operator==(const GrantReference&, const GrantReference&) = default;
};

// The turn a context asks to be admitted for.
struct ContextTurnRequest {
  unsigned __int128 run_id = 0;
  unsigned __int128 context_id = 0;
  std::uint64_t decision_index = 0;
  unsigned __int128 grant_id = 0;
  friend bool operator==(const ContextTurnRequest&, const ContextTurnRequest&) = default;
};

// An admitted turn: it holds the call's reservation until the call is settled or abandoned.
struct ContextTurnAdmission {
  ContextTurnRequest turn;
  std::uint64_t reservation = 0;
  std::uint32_t estimated_tokens = 0;
  friend bool operator==(const ContextTurnAdmission&, const ContextTurnAdmission&) = default;
};

// What the ledger answers when an admission is released or settled: found and removed, unknown, or not matching
// (another run, or already settled). On the last two the ledger marks itself inconsistent.
inline constexpr std::uint8_t kAdmissionReleased = 39;
inline constexpr std::uint8_t kAdmissionUnknown = 19;
inline constexpr std::uint8_t kAdmissionMismatch = 35;

// An admission committed under a kind number with the call's usage: the counters and identity the ledger kept, and
// its own two answer bytes.
struct SettledAdmission {
  ContextTurnAdmission admission;
  std::uint8_t kind = 0;
  AgentCallUsage usage;
  std::array<std::uint8_t, 2> answer{};
  friend bool operator==(const SettledAdmission&, const SettledAdmission&) = default;
};

// A context as the ledger's context table holds it: the generation it was entered with, the route and model it was
// granted on, and its grant's kind (none without a grant; kind 3 is a closed grant).
struct LedgerContextEntry {
  unsigned __int128 context_id = 0;
  std::uint64_t generation = 0;
  agent_protocol::RouteIdentity route{};
  std::optional<std::uint8_t> grant_kind{};
};
inline constexpr std::uint8_t kClosedGrantKind = 3;

// One planned model call as the ledger prices it.
struct ModelCallUsageRecord {
  ContextTurnRequest turn{};
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  friend bool operator==(const ModelCallUsageRecord&, const ModelCallUsageRecord&) = default;
};

// A finished or planned model call asking to be admitted: under which kind, for which observation, with what usage.
struct ModelCallRequest {
  std::uint8_t kind = 0;
  observation::ObservationAck observation{};
  ModelCallUsageRecord usage{};
};
struct ModelCallAdmission {
  ContextTurnAdmission admission{};
  std::uint8_t kind = 0;
  friend bool operator==(const ModelCallAdmission&, const ModelCallAdmission&) = default;
};

// Refusals are the ledger's reason numbers: 2 context unknown, 21 run, context or grant changed, 34 budget spent,
// 38 grant missing, and the model-call admission's own reasons.
class RunBudgetLedger {
 public:
  virtual ~RunBudgetLedger() = default;
  virtual RunIdentity run_identity() const = 0;
  // The model calls the context may still make, this one included.
  virtual std::expected<std::uint64_t, std::uint8_t> remaining_call_budget(unsigned __int128 context_id) const = 0;
  virtual std::expected<std::uint64_t, std::uint8_t> unreserved_token_allowance(
      unsigned __int128 context_id) const = 0;
  // In the ledger's cost unit.
  virtual std::expected<std::uint64_t, std::uint8_t> unreserved_cost_allowance(unsigned __int128 context_id) const = 0;
  virtual std::expected<ContextTurnAdmission, std::uint8_t> admit_context_turn(
      const agent_protocol::AgentContextRecord& context, const ContextTurnRequest& turn, GrantReference grant,
      const agent_protocol::TextBinding& observation, std::uint32_t estimated_tokens) = 0;
  virtual bool admit_call_outcome(const AgentCallOutcome& outcome) = 0;
  virtual void charge_call_usage(const AgentCallUsage& usage) = 0;
  virtual void release_call_reservation() = 0;
  // 39 released, 19 or 35 refused.
  virtual std::uint8_t release_admission(const ContextTurnAdmission& admission) = 0;
  // The committed entry, or 19 or 35; the kind number must be the one the admission was made with.
  virtual std::expected<SettledAdmission, std::uint8_t> settle_admission(const ContextTurnAdmission& admission,
                                                                          std::uint8_t kind,
                                                                          const AgentCallUsage& usage) = 0;
  virtual std::optional<LedgerContextEntry> context_entry(unsigned __int128 context_id) const = 0;
  // The usage record of one planned call on the route, or the refusal code.
  virtual std::expected<ModelCallUsageRecord, std::uint8_t> build_model_call_usage(
      const agent_protocol::RouteIdentity& route, const ContextTurnRequest& turn, std::uint32_t input_tokens,
      std::uint32_t output_tokens) const = 0;
  // In order: 3 run stopped, 6 interruption pending, 0 run not running, 5 four admissions held, 4 the context's calls
  // used, 2 grant not found, then the context's budgets.
  virtual std::expected<ModelCallAdmission, std::uint8_t> admit_model_call(
      const agent_protocol::AgentContextRecord& context, const ModelCallRequest& call) = 0;
};

}  // namespace nomvel::agentic::provider_transport
