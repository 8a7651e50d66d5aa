#pragma once
// The small checks that the extraction request, the evidence mapping and the step records share before a page text
// is quoted to a model or kept: a one-line text, a field text, a span read against the extraction's read budget, the
// address a bare link node stands for, and the closing of a step record that never got its outcome.
//
// Every check answers a code and changes nothing when it refuses; the read budget grows only for a span that passed.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "nomvel/agentic/observation/extraction_text.hpp"
#include "nomvel/agentic/observation/semantic_extract.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::agentic::agent_protocol {

inline constexpr std::size_t kMaxSingleLineTextBytes = 256;
inline constexpr std::uint8_t kSingleLineTextRefused = 13;

inline constexpr std::uint8_t kFieldTextTooLong = 4;
inline constexpr std::uint8_t kFieldTextUnsafe = 5;
inline constexpr std::uint8_t kFieldTextAccepted = 7;

inline constexpr std::uint64_t kMaxReadSpans = 256;
inline constexpr std::uint64_t kMaxReadSpanBytes = 65'536;

// What one extraction has read so far; both only grow.
struct ReadBudget {
  std::uint64_t spans = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const ReadBudget&, const ReadBudget&) = default;
};

// The words joined by single spaces: the one rule for white space in every extraction text.
using observation::collapse_whitespace;

// 1 to 256 bytes of UTF-8 on one line: no control character (C0, DEL or C1), no invisible formatting character, no
// key material and not only white space; else 13.
std::expected<std::string_view, std::uint8_t> check_single_line_text(std::string_view text);

// 7 for a text the field may hold: at most `limit` bytes (else 4) of UTF-8 without key material and without a
// control character other than tab and line feed (else 5).
std::uint8_t check_field_text(std::string_view text, std::size_t limit);

// The checks of a span before it is read, in this order: longer than `byte_limit` → TextLimit; key material →
// SecretValue; past the extraction's 65,536 bytes → TextLimit; a control character → InvalidText; the 257th span →
// ValueLimit. A span that passes is counted at once, so a failed cited read still used its place; its bytes are
// counted by `count_span_bytes` once the read succeeded.
std::optional<observation::ExtractionRefusal> admit_bounded_span(std::string_view text, std::size_t byte_limit,
                                                                 ReadBudget& budget);
void count_span_bytes(std::string_view text, ReadBudget& budget);

// `admit_bounded_span`, then `read_cited(text)` (an `std::expected<T, ExtractionRefusal>`), whose refusal is passed
// on; its bytes are counted only when it succeeded.
template <typename ReadCited>
auto read_bounded_span(std::string_view text, std::size_t byte_limit, ReadBudget& budget, ReadCited&& read_cited)
    -> std::invoke_result_t<ReadCited, std::string_view> {
  if (const auto refusal = admit_bounded_span(text, byte_limit, budget)) return std::unexpected(*refusal);
  auto span = std::forward<ReadCited>(read_cited)(text);
  if (span) count_span_bytes(text, budget);
  return span;
}

// The address of the frame's node `index` when it is a link with a known address and no node below it; a link that
// wraps other nodes names them, not one address.
std::optional<std::string_view> link_target_of_node(const observation::SemanticFrame& frame, std::size_t index);

inline constexpr std::uint8_t kStepOutcomeUnfinished = 8;

struct StepOutcome {
  std::uint8_t code = 0;
  std::optional<std::string> payload{};
  friend bool operator==(const StepOutcome&, const StepOutcome&) = default;
};

// A step's record while it runs: the payload it is building until the outcome is set.
struct StepRecordDraft {
  std::optional<StepOutcome> outcome{};
  std::optional<std::string> pending_payload{};
  friend bool operator==(const StepRecordDraft&, const StepRecordDraft&) = default;
};

// Unchanged when it holds an outcome; else the pending payload is released and the outcome is 8 without payload.
StepRecordDraft finish_step_record(StepRecordDraft record);

}  // namespace nomvel::agentic::agent_protocol
