#pragma once
// The provider's final output of a Responses turn held against what its stream delivered item by item: only an
// answer that agrees exactly is used, and from it the items the next request must send back are kept (the
// reasoning items with their encrypted content, and the function call). Also the check of that kept list and the
// consistency of a usage record.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/agentic/agent_protocol/model_offer.hpp"
#include "nomvel/agentic/agent_protocol/stream_envelopes.hpp"
#include "nomvel/agentic/agent_protocol/stream_fault.hpp"

namespace nomvel::agentic::agent_protocol {

struct ProposedCall;
class ProposedCallExtra;

inline constexpr std::size_t kMaxTurnOutputItems = 16;
inline constexpr std::size_t kMaxEncryptedContentBytes = 131'072;
inline constexpr std::size_t kMaxTurnEncryptedContentBytes = 196'608;
inline constexpr std::size_t kMaxContinuationItems = 16;
inline constexpr std::size_t kMaxSuppliedItemTextBytes = 256;
inline constexpr std::size_t kMaxSuppliedItemParts = 16;
inline constexpr std::size_t kMaxSuppliedItemPartBytes = 65'536;

// Content kinds seen in an answer, as bits.
inline constexpr std::uint8_t kContentOutputText = 1u << 1;
inline constexpr std::uint8_t kContentRefusal = 1u << 2;

// 1 to 131,072 bytes, each printable ASCII from 33 to 126.
bool is_encrypted_content(std::string_view content);

// What a stream delivered of its text: the byte count and the SHA-256 of the bytes.
struct StreamedText {
  std::uint32_t bytes = 0;
  Digest digest{};
  friend bool operator==(const StreamedText&, const StreamedText&) = default;
};

// The SHA-256 of a text, as streamed texts and arguments are kept.
Digest streamed_text_digest(std::string_view text);

// Whether a final message's text is the one streamed. Compares the byte count and the SHA-256 only.
bool message_matches_stream(std::string_view text, const StreamedText& streamed);

enum class StreamedItemKind : std::uint8_t { Message, Reasoning, FunctionCall };

// One output item as the stream delivered it, in output order.
struct StreamedItem {
  StreamedItemKind kind = StreamedItemKind::Message;
  std::string item_id{};  // messages and reasoning
  std::uint8_t content_parts = 0;  // messages
  std::optional<std::string> encrypted_content{};  // reasoning, once done
};

// A call whose arguments decoded.
struct AcceptedCall {
  std::string item_id{};
  std::string call_id{};
  std::uint8_t tool_index = 0;
  std::uint32_t argument_bytes = 0;
  Digest argument_digest{};
  bool final = false;  // arguments and item both done
};

enum class ContinuationKind : std::uint8_t { Reasoning = 0, FunctionCall = 1, Supplied = 2 };

// An item carried into the next request. Reasoning holds its id and content; the function call no payload (the
// call itself is the accepted call); an item the turn request supplies a text and its parts as compact JSON.
struct ContinuationItem {
  ContinuationKind kind = ContinuationKind::FunctionCall;
  std::string item_id{};
  std::string encrypted_content{};
  std::string text{};
  std::vector<std::string> parts{};
  friend bool operator==(const ContinuationItem&, const ContinuationItem&) = default;
};

struct ContinuationItems {
  std::vector<ContinuationItem> items{};
  std::uint64_t total_bytes = 0;  // ids and contents of reasoning, texts and parts of supplied items
  std::uint64_t encrypted_bytes = 0;
};

struct ReconciledOutput {
  // Only with an accepted call.
  std::optional<ContinuationItems> kept{};
  std::uint8_t content_kinds = 0;
  bool holds_call = false;
};

// None when the answer has neither items nor calls; else the kept items and what the answer showed, or `Limit`,
// `Event`, `Sequence` or `UnsupportedOutput`.
std::expected<std::optional<ReconciledOutput>, StreamFault> reconcile_turn_output(
    std::span<const envelopes::TerminalOutputItem> final_items, std::span<const StreamedItem> streamed,
    const StreamedText& streamed_text, std::span<const AcceptedCall> accepted);

// The list with its totals, or none on the first rule it breaks.
std::optional<ContinuationItems> check_continuation_items(std::vector<ContinuationItem> items);

// The prepared list as it is; otherwise the one function call item, or `Sequence` when that does not pass.
std::expected<ContinuationItems, StreamFault> single_call_items(std::optional<ContinuationItems> prepared);

// What a turn keeps for replay when it ends in a call: its checked retained output, or, when the reply held more
// than one call, the call alone in its place, since output produced around several calls cannot be sent back beside
// one of them. `Sequence` when the call alone does not pass.
std::expected<ContinuationItems, StreamFault> retained_or_placeholder(std::optional<ContinuationItems> retained,
                                                                      bool several_calls);

struct TurnUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  std::uint64_t cache_write_input_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  friend bool operator==(const TurnUsage&, const TurnUsage&) = default;
};

// `Usage` unless the total is input plus output, reasoning within output, and cached and cache-write input each and
// together within input.
std::expected<TurnUsage, StreamFault> check_usage(const TurnUsage& usage);

// Replaces the call's earlier extra record.
void attach_call_extra(ProposedCall& call, std::shared_ptr<const ProposedCallExtra> extra);

// A step's outcome in one of seven forms, the alternative's index being the form: six plain forms 0 to 5, of which
// 1 to 4 carry a 16-bit number, and the text form.
using SevenFormOutcome = std::variant<std::monostate, std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t,
                                      std::monostate, std::string>;

struct CompactStepOutcome {
  std::uint8_t form = 0;
  std::uint16_t number = 0;
  bool flag = false;
  friend bool operator==(const CompactStepOutcome&, const CompactStepOutcome&) = default;
};

// Forms 1 to 4 keep their index and number; form 0 is index 0 without a number; form 5 and the text form are index
// 0 with the flag set. The outcome is taken, so a text is released here.
CompactStepOutcome compact_step_outcome(SevenFormOutcome outcome);

}  // namespace nomvel::agentic::agent_protocol
