#pragma once
// One agent turn is one streamed model answer. The reader takes the response body chunk by chunk, frames it into
// server-sent events and holds every event to a strict grammar (order, identities, sizes): text deltas go to the
// caller as they come and only their count and running SHA-256 stay, the arguments of the turn's function call are
// gathered and decoded into a proposed call, and the turn ends in a completed outcome, a provider's failure or a
// fault. Anything the reader does not expect is a fault; only comments, fields other than "data" and "event",
// "ping" events and JSON keys it does not read are passed over.
//
// A reader belongs to the one task that reads the body; it may move between threads between calls, never be shared.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/agent_protocol/browser_tool.hpp"
#include "nomvel/agentic/agent_protocol/model_offer.hpp"
#include "nomvel/agentic/agent_protocol/model_route.hpp"
#include "nomvel/agentic/agent_protocol/stream_fault.hpp"
#include "nomvel/agentic/agent_protocol/tool_calls.hpp"
#include "nomvel/agentic/agent_protocol/turn_output.hpp"

namespace nomvel::agentic::agent_protocol {

// A fault as it travels: the low byte is the `StreamFault`; below 14 it names the tool whose call could not be
// decoded, and the next three bytes carry the decoder's refusal (code, form field number or 0, form refusal kind).
using StreamFaultValue = std::uint32_t;
inline constexpr StreamFaultValue stream_fault_value(StreamFault fault) { return static_cast<std::uint8_t>(fault); }
inline constexpr std::uint8_t stream_fault_byte(StreamFaultValue value) { return value & 0xFFu; }
StreamFaultValue tool_contract_fault(BrowserTool tool, const CallRefusal& refusal);

// The kind of the last Responses event, reported with a fault.
enum class OpenAiEventKind : std::uint8_t {
  Created = 0,
  InProgress = 1,
  OutputItemAdded = 2,
  OutputItemDone = 3,
  ContentPart = 4,
  Text = 5,
  ToolArgumentsDelta = 6,
  ToolArgumentsDone = 7,
  Terminal = 8,
  Error = 9,
  Done = 10,
  Unknown = 11,
  None = 12,
};

using ProviderErrorClass = provider_transport::ProviderFaultKind;

enum class TurnStopReason : std::uint8_t {
  Completed = 0,
  FunctionCall = 1,
  MaxTokens = 2,
  Refusal = 3,
  ContentFilter = 4,
  StopSequence = 5,
  PauseTurn = 6,
  Unknown = 7,
};

// What one chunk gave: the turn context and the text deltas it accepted, in order, empty ones left out.
struct StreamProgress {
  std::shared_ptr<const provider_transport::AgentTurnContext> turn_context{};
  std::vector<std::string> deltas{};
};

struct TurnCounters {
  std::uint64_t events = 0;
  std::uint64_t stream_bytes = 0;
  std::uint32_t text_bytes = 0;
  std::uint32_t argument_bytes = 0;
  std::uint32_t function_calls = 0;
  friend bool operator==(const TurnCounters&, const TurnCounters&) = default;
};

enum class TurnOutcomeKind : std::uint8_t { Completed, Failed };

struct TurnOutcome {
  TurnOutcomeKind kind = TurnOutcomeKind::Completed;
  std::optional<ProviderErrorClass> failure{};  // failed only
  TurnStopReason stop_reason = TurnStopReason::Unknown;
  std::optional<TurnUsage> usage{};
  std::optional<ResponseIdentity> identity{};
  TurnCounters counters{};
  // The turn ended in one function call and no text.
  bool single_call = false;
  // Exactly when the stop reason is `FunctionCall`.
  std::optional<ProposedCall> call{};
  // The items the next request sends back, with the call.
  std::optional<ContinuationItems> continuation{};
  // A structured answer given as the one answer tool's arguments, on a converted turn.
  std::optional<std::string> answer_arguments{};
};

class TurnStreamReader;
struct TurnStreamReaderDelete {
  void operator()(TurnStreamReader* reader) const;
};
using TurnStreamReaderBox = std::unique_ptr<TurnStreamReader, TurnStreamReaderDelete>;

// A reader of the route's wire family, with the route's reply limits (`Limit` when the events or bytes are out of
// range). The checks are the decoding's view of the page, for the turn's one call.
std::expected<TurnStreamReaderBox, StreamFaultValue> open_turn_stream(
    const ModelRoute& route, std::shared_ptr<const provider_transport::AgentTurnContext> turn_context,
    CallChecks checks);

// One body chunk, in order. After a fault every call gives it back without reading.
std::expected<StreamProgress, StreamFaultValue> feed_turn_stream(TurnStreamReader& reader, std::string_view chunk);

// The end of the body; the reader is used up.
std::expected<TurnOutcome, StreamFaultValue> finish_turn_stream(TurnStreamReaderBox reader);

OpenAiEventKind last_event_kind(const TurnStreamReader& reader);

}  // namespace nomvel::agentic::agent_protocol
