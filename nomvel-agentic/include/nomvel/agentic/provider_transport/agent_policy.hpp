#pragma once
// What the agent calls need of the agent side's policy and journal: the agent context's image fence, the event sink
// that takes a turn's events and its finished answer, and the run budget ledger that is told what each call cost.
// The calls hold them only through these interfaces; they live with the agent runtime.

#include <cstdint>
#include <memory>
#include <optional>

#include "nomvel/agentic/provider_transport/agent_protocol.hpp"
#include "nomvel/agentic/provider_transport/agent_transport.hpp"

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

class RunBudgetLedger {
 public:
  virtual ~RunBudgetLedger() = default;
  virtual bool admit_call_outcome(const AgentCallOutcome& outcome) = 0;
  virtual void charge_call_usage(const AgentCallUsage& usage) = 0;
  virtual void release_call_reservation() = 0;
};

}  // namespace nomvel::agentic::provider_transport
