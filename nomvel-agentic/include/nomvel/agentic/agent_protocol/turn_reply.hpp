#pragma once
// A turn sent as a converted request comes back as a neutral reply record, which the transport fills from the
// provider's stream. From it come the report on an act call that would be refused, the corrective messages the
// model gets in the host's voice (it ran out of length, or did not call one offered tool), and the turn's outcome
// with the ids minted for its call.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "nomvel/agentic/agent_protocol/turn_conversion.hpp"
#include "nomvel/agentic/agent_protocol/turn_stream.hpp"

namespace nomvel::agentic::agent_protocol {

struct TurnReplyText {
  std::string text{};
};
// The arguments as parsed; a discarded value is arguments that did not parse.
struct TurnReplyCall {
  std::string item_id{};
  std::string call_id{};
  std::string name{};
  nlohmann::json arguments{};
};
struct TurnReplyUnsupported {};
// Reasoning and the like, kept for replay.
struct TurnReplyRetained {
  nlohmann::json value{};
};
using TurnReplyItem = std::variant<TurnReplyText, TurnReplyCall, TurnReplyUnsupported, TurnReplyRetained>;

struct TurnReply {
  std::uint64_t input_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  std::vector<TurnReplyItem> items{};  // in the order the model produced them
  TurnStopReason stop_reason = TurnStopReason::Unknown;
};

// What the converted request offered.
struct OfferedTools {
  std::vector<BrowserTool> tools{};
  bool structured_mode = false;
};
OfferedTools offered_tools_of(const ConvertedTurnRequest& request);

inline constexpr std::uint32_t kMaxConvertedReplyTextBytes = 3'145'728;
inline constexpr std::uint8_t kNothingToReport = 15;

// The refusal code of the reply's act call, or `kNothingToReport`.
std::uint8_t precheck_act_call(const OfferedTools& offered, const TurnReply& reply, const CallChecks& checks);

// The one user message after a reply cut at its length limit, outside structured mode.
std::optional<ConvertedMessage> output_limit_feedback(const OfferedTools& offered, const TurnReply& reply);

// The messages after a reply that did not make one sound call of an offered tool; none when it did or when they do
// not apply.
std::optional<std::vector<ConvertedMessage>> tool_call_feedback(const OfferedTools& offered, const TurnReply& reply,
                                                                const std::vector<ConvertedTool>& tools,
                                                                const CallChecks& checks);

// The turn's outcome; its call's ids are minted from the decision index. A call's outcome carries what the next
// request sends back: the retained items as one model turn under the provider's call id, then the call; the call
// alone when the reply held several (`Sequence` when the retained items do not fit an item carried on).
std::expected<TurnOutcome, StreamFaultValue> decode_turn_reply(
    const OfferedTools& offered, std::shared_ptr<const provider_transport::AgentTurnContext> turn_context,
    std::uint32_t decision_index, const ModelRoute& route, const TurnReply& reply, const CallChecks& checks);

enum class TurnReplyKind : std::uint8_t { TextAnswer = 0, CutOff = 2, Refused = 3 };

// A reply without a decoded call: `Limit` past the route's text limit.
std::expected<TurnOutcome, StreamFaultValue> finish_turn_reply(const ModelRoute& route, TurnReplyKind kind,
                                                               std::string_view text, const TurnUsage& usage,
                                                               std::optional<ResponseIdentity> identity,
                                                               std::uint32_t calls);

}  // namespace nomvel::agentic::agent_protocol
