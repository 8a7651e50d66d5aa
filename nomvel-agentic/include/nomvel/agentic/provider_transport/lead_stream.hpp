#pragma once
// What one streamed lead turn is read into: the per-turn state of each wire family, the live deltas the stream
// observer receives while the answer arrives, and the finished answer the lead run loop gets. The rules the four
// families share live here (end markers, event types, limits, tool-call arguments); each family's own events are
// read by its wire form (lead_wire_form.hpp).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/agentic/provider_transport/endpoints.hpp"
#include "nomvel/agentic/provider_transport/lead_failure.hpp"
#include "nomvel/agentic/provider_transport/search_ledger.hpp"

namespace nomvel::agentic::provider_transport {

// Every text a reader accumulates (answer text, reasoning, thinking, signatures, tool-call argument text).
inline constexpr std::size_t kMaxLeadTextBytes = 2'097'152;
inline constexpr std::uint32_t kMaxLeadToolCalls = 64;
// Tool-call arguments nested deeper stay text: the call is kept as a JSON string, as for text that is not JSON.
inline constexpr std::size_t kMaxToolArgumentDepth = 256;

struct LeadUsage {
  std::uint64_t input_tokens = 0;  // cached and cache-written tokens included
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t output_tokens = 0;  // reasoning included
  std::uint64_t reasoning_tokens = 0;
  friend bool operator==(const LeadUsage&, const LeadUsage&) = default;
};

// Where a family adds two provider counters into one.
constexpr std::uint64_t saturating_token_sum(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

enum class LeadStopReason : std::uint8_t { EndTurn, ToolUse, OutputLimit, Refused, PauseTurn };

struct LeadToolCall {
  std::string call_id;
  std::string name;
  // Never dropped for bad arguments: the lead run loop judges them.
  nlohmann::json arguments = nlohmann::json::object();
  friend bool operator==(const LeadToolCall&, const LeadToolCall&) = default;
};

// A run of answer text (an answer item), or a piece of it as it arrives (a delta; never empty).
struct LeadText {
  std::string text;
  friend bool operator==(const LeadText&, const LeadText&) = default;
};

// {"wire": family name, "value": provider JSON} (`wrap_provider_item`): a provider's own output kept verbatim so
// that the next request of the same family can send it back.
struct LeadProviderItem {
  nlohmann::json item;
  friend bool operator==(const LeadProviderItem&, const LeadProviderItem&) = default;
};

using LeadAnswerItem = std::variant<LeadText, LeadToolCall, LeadProviderItem>;

// A text delta, a tool call once complete, or a search record when the family drains its ledger.
using LeadStreamDelta = std::variant<LeadText, LeadToolCall, LeadSearchRecord>;

struct LeadTurnAnswer {
  LeadUsage usage;
  // Micro-USD, reported by chat-completions providers only.
  std::optional<std::uint64_t> cost;
  std::vector<LeadAnswerItem> items;
  // Messages only.
  std::uint64_t cache_write_tokens = 0;
  std::uint32_t web_searches = 0;
  LeadStopReason stop_reason = LeadStopReason::EndTurn;
};

// What every family's state holds; the family readers add their own buffers and flags.
struct LeadStreamCommon {
  LeadUsage usage;
  // In the order the stream completes them (chat completions builds its list at finish instead).
  std::vector<LeadAnswerItem> items;
  std::uint32_t tool_calls = 0;
  // Set by the family's terminal event; a stream finished without one fails.
  std::optional<LeadStopReason> stop_reason;
};

// What a stream numbers itself: Messages content-block indexes (0 to 4,096), chat-completions tool-call indexes
// (below 64) and reasoning details.
inline constexpr std::size_t kMaxAnthropicBlockIndex = 4'096;
inline constexpr std::size_t kMaxChatToolCallSlots = 64;
inline constexpr std::size_t kMaxChatReasoningDetails = 256;

struct ResponsesStreamState : LeadStreamCommon {
  LeadSearchLedger ledger;
  // All output-text deltas of the turn, counted together against the text bound: the message item brings the text.
  std::uint64_t streamed_text = 0;
  bool refusal_seen = false;
};

// Content blocks of a Messages stream, as they grow between their start and their stop.
struct AnthropicCitation {
  std::string url;
  std::string title;
  std::string cited_text;
  friend bool operator==(const AnthropicCitation&, const AnthropicCitation&) = default;
};
struct AnthropicTextBlock {
  std::string text;
  std::vector<AnthropicCitation> citations;
};
struct AnthropicThinkingBlock {
  std::string thinking;
  std::string signature;
};
struct AnthropicToolUseBlock {
  std::string id;
  std::string name;
  // The concatenated partial JSON.
  std::string arguments;
  // Run by the provider (its web search among them), not by the lead.
  bool server = false;
};
// Any other block type, kept as the stream started it.
struct AnthropicRawBlock {
  nlohmann::json block;
};
using AnthropicBlock =
    std::variant<AnthropicTextBlock, AnthropicThinkingBlock, AnthropicToolUseBlock, AnthropicRawBlock>;
// Empty: never started, or already stopped.
using AnthropicBlockSlot = std::optional<AnthropicBlock>;

struct MessagesStreamState : LeadStreamCommon {
  LeadSearchLedger ledger;
  // "cache_creation_input_tokens" as last reported.
  std::uint64_t cache_write_tokens = 0;
  // "/server_tool_use/web_search_requests" as last reported; wins over the ledger's count.
  std::optional<std::uint32_t> reported_web_searches;
  // One per content-block index, at most indexes 0 to 4,096.
  std::vector<AnthropicBlockSlot> blocks;
};

// Builds its ledger at finish, from the grounding metadata.
struct GeminiStreamState : LeadStreamCommon {
  bool prompt_blocked = false;
  bool thought_signature_seen = false;
  // The text run since the last function call.
  std::string pending_text;
  // The model's parts as the next request sends them back.
  std::vector<nlohmann::json> parts;
  std::optional<std::string> finish_reason;
  // Of the last chunk that carried one.
  std::optional<nlohmann::json> grounding;
};

// One tool call as its fragments arrive, keyed by the stream's index.
struct ChatToolCallSlot {
  std::string id;
  std::string name;
  std::string arguments;
};

// Builds its answer items at finish.
struct ChatStreamState : LeadStreamCommon {
  // Micro-USD.
  std::optional<std::uint64_t> cost;
  std::string text;
  std::string reasoning_content;
  std::string thinking;
  std::vector<nlohmann::json> reasoning_details;
  std::vector<ChatToolCallSlot> tool_call_slots;
  std::optional<std::string> finish_reason;
};

// Created empty for one request and used once; the request's task owns it alone.
using LeadStreamState = std::variant<ResponsesStreamState, MessagesStreamState, GeminiStreamState, ChatStreamState>;

LeadStreamState new_lead_stream_state(WireFamily family);
WireFamily lead_stream_family(const LeadStreamState& state);
LeadStreamCommon& lead_stream_common(LeadStreamState& state);

// One server-sent event as the lead client frames it.
struct SseEvent {
  std::string event;
  std::string data;
};

class LeadWireForm;

// Ok with the done flag, or the turn's failure. Deltas are appended in the order they arise. The end marker, the
// parse of the data and the event's type are settled here; the family's form reads the rest.
std::expected<bool, LeadModelFailure> read_lead_stream_event(LeadStreamState& state, const SseEvent& event,
                                                             std::vector<LeadStreamDelta>& deltas);
std::expected<bool, LeadModelFailure> read_lead_stream_event(const LeadWireForm& form, LeadStreamState& state,
                                                             const SseEvent& event,
                                                             std::vector<LeadStreamDelta>& deltas);

// Consumes the state; may append deltas (drained search records, chat-completions tool calls).
std::expected<LeadTurnAnswer, LeadModelFailure> finish_lead_stream(LeadStreamState&& state,
                                                                   std::vector<LeadStreamDelta>& deltas);
std::expected<LeadTurnAnswer, LeadModelFailure> finish_lead_stream(const LeadWireForm& form, LeadStreamState&& state,
                                                                   std::vector<LeadStreamDelta>& deltas);

// Moves the ledger's records, in order, to the deltas. The count of searches stays: the answer reports it.
void drain_search_ledger(LeadSearchLedger& ledger, std::vector<LeadStreamDelta>& deltas);

// Whether `added` bytes fit after `held` within the text bound; the sum never wraps.
constexpr bool fits_lead_text_bound(std::size_t held, std::size_t added) {
  return held <= kMaxLeadTextBytes && added <= kMaxLeadTextBytes - held;
}

// `Protocol` when the bound would be passed; the buffer is then unchanged.
std::expected<void, LeadModelFailure> append_bounded_text(std::string& buffer, std::string_view text);

// Counts one more tool call of the turn; `Protocol` when 64 were already taken.
std::expected<void, LeadModelFailure> take_lead_tool_call(std::uint32_t& taken);
std::expected<void, LeadModelFailure> take_lead_tool_call(LeadStreamCommon& state);

// Blank text gives {}, JSON text its value, any other text (or JSON nested deeper than 256) a JSON string holding
// it unchanged. Never fails.
nlohmann::json parse_tool_arguments(std::string_view text);

// The stream observer: deltas arrive in order, those of one body chunk before the next chunk is read.
using LeadStreamObserver = std::function<void(LeadStreamDelta&&)>;

// One turn's body being read in the lead client's order. `form` is the family's wire form; the built one unless a
// caller brings its own.
struct LeadBodyReading {
  explicit LeadBodyReading(WireFamily family);
  LeadBodyReading(const LeadWireForm& form, WireFamily family);

  const LeadWireForm* form;
  LeadStreamState state;
  // Set once an event reported the end: no further chunk is read.
  bool done = false;
};

// Reads every event framed from one body chunk, in arrival order, and only then hands the chunk's deltas to the
// observer. A failing event ends the turn and withholds the whole chunk's deltas (earlier chunks' stay delivered);
// after an event that reports done the rest of the chunk is still read. Answers whether the stream is done.
std::expected<bool, LeadModelFailure> read_lead_body_chunk(LeadBodyReading& reading,
                                                           std::span<const SseEvent> events,
                                                           const LeadStreamObserver& observer);

// The end of the body: the events framed there are read but their deltas held until the stream finishes; then the
// held deltas and finish's own reach the observer, and the answer is returned. On a failure none of them does.
std::expected<LeadTurnAnswer, LeadModelFailure> finish_lead_body(LeadBodyReading&& reading,
                                                                 std::span<const SseEvent> final_events,
                                                                 const LeadStreamObserver& observer);

}  // namespace nomvel::agentic::provider_transport
