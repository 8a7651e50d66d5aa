#pragma once
// The text a page model is shown of a page: one header line, then per frame a frame line and one line per visible
// node, under a hard byte budget. The grammar, the quoting and the attribute words are part of the model contract
// (the prompts explain them), so they are produced exactly; the writers here are shared by every other page
// rendering of the agent side.
//
// A write that would pass the buffer's limit is refused whole and fails the rendering: a cut observation would show
// the model a page that does not exist.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/agent_protocol/text_binding.hpp"
#include "nomvel/agentic/observation/observation_ack.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::agentic::observation {
struct SemanticObservation;
}

namespace nomvel::agentic::agent_protocol {

enum class ObservationTextError : std::uint8_t {
  TooLong = 3,       // longer than 4,294,967,295 bytes
  OverBudget = 4,    // a write was refused by the budget
  Inconsistent = 5,  // a count overflowed or the snapshot contradicts itself
};

using WriteResult = std::expected<void, ObservationTextError>;

inline constexpr std::size_t kRenderBufferInitialBytes = 16'384;
inline constexpr std::size_t kMaxRenderedValueBytes = 1024;

// A growable text with a hard limit: a piece that would pass the limit is refused and leaves the text unchanged.
class BoundedTextBuffer {
 public:
  WriteResult write(std::string_view piece);
  // One character, UTF-8 encoded, written as one piece.
  WriteResult write_char(char32_t c);
  WriteResult write_decimal(std::uint64_t value);

  std::string_view text() const { return text_; }
  std::size_t capacity() const { return text_.capacity(); }
  std::uint32_t limit() const { return limit_; }
  std::string take() && { return std::move(text_); }

 private:
  friend BoundedTextBuffer new_render_buffer(std::size_t initial_capacity, std::uint32_t limit);
  BoundedTextBuffer() = default;
  std::string text_;
  std::uint32_t limit_ = 0;
};

// Empty, with room for the smaller of `initial_capacity` and `limit` bytes.
BoundedTextBuffer new_render_buffer(std::size_t initial_capacity, std::uint32_t limit);

// Quoted, on one line: tab, line feed, carriage return, quote and backslash as their backslash escapes, U+2028,
// U+2029 and the other control characters as "\u" and four lower-case hexadecimal digits.
WriteResult write_escaped_prompt_text(BoundedTextBuffer& buffer, std::string_view text);
// The text quoted, then " source_bytes=" with its full length and " truncated=" with whether it was cut.
WriteResult write_text_excerpt(BoundedTextBuffer& buffer, std::string_view text, std::uint64_t full_length, bool cut);
// "[redacted]", "true"/"false", a number, or a text cut to 1,024 bytes at a character boundary. Writes nothing for
// no value.
WriteResult write_raw_value(BoundedTextBuffer& buffer, const observation::NodeValue& value);
// " states=" and the set states' words in bit order, joined by ","; nothing when no bit is set.
WriteResult write_node_states(BoundedTextBuffer& buffer, std::uint8_t states);
// " disclosure=collapsed" or " disclosure=expanded" for a disclosure control; nothing for any other node.
WriteResult write_node_disclosure(BoundedTextBuffer& buffer, const observation::SemanticNode& node);
// " disclosure=expanded" or " disclosure=collapsed", for a node already known to be a disclosure control.
WriteResult write_disclosure_state(BoundedTextBuffer& buffer, bool expanded);
// " ops=" and the set operations' words in bit order, joined by ","; nothing when no bit is set.
WriteResult write_allowed_ops(BoundedTextBuffer& buffer, std::uint8_t operations);

std::string_view semantic_role_name(observation::SemanticRole role);
// The word of state bit 0..6 ("checked" ... "focused"); empty past them.
std::string_view node_state_word(std::size_t bit);
std::string_view landmark_kind_name(observation::LandmarkKind kind);
std::string_view page_trust_name(observation::PageTrust trust);

// The options folded into their comboboxes in one frame, computed before rendering: an option whose parent is a
// combobox without the "expanded" state gets no line of its own and is counted on the combobox instead.
struct FrameOptionFold {
  std::vector<bool> folded;                              // per node: a folded option
  std::vector<std::uint16_t> option_counts;              // per node: its folded options
  std::vector<std::optional<std::uint16_t>> selected;   // per node: its first selected folded option
  std::uint16_t visible_count = 0;                       // the frame's nodes less its folded options
};

// Only the text limit bounds the rendering; the whole record is carried on for the binding check.
struct ObservationTextBudget {
  std::uint32_t max_text_bytes = 32'768;
  std::uint32_t max_bound_bytes = 32'768;
  std::uint8_t class_policy = 0;
  friend bool operator==(const ObservationTextBudget&, const ObservationTextBudget&) = default;
};

// The read the snapshot answers, as the header line shows it.
struct ObservationTextScope {
  observation::ScopeKind scope = observation::ScopeKind::Initial;
  std::uint64_t generation = 0;
};

struct RenderedObservation {
  // Of the observation the text was rendered from; none for a snapshot rendered alone, which no model is shown.
  std::optional<observation::ObservationAck> ack;
  std::string text;
  ObservationTextBudget budget;
  std::uint32_t text_bytes = 0;
  std::uint16_t line_feeds = 0;
  std::uint16_t node_lines = 0;
  std::uint16_t secret_node_lines = 0;
  std::uint8_t frames = 0;
};

// One fold per frame. Every inconsistency (a missing or dangling frame link, a parent outside its frame, folds that
// do not fit the frames, counts past their widths) is refused with `Inconsistent` before a byte is written.
std::expected<RenderedObservation, ObservationTextError> render_observation_text(
    const observation::SemanticSnapshot& snapshot, const ObservationTextScope& scope,
    std::span<const FrameOptionFold> folds, const ObservationTextBudget& budget);

// The text a model is shown of an observation, scoped by its read's header, with the observation's acknowledgement.
std::expected<RenderedObservation, ObservationTextError> render_observation_text(
    const observation::SemanticObservation& observation, std::span<const FrameOptionFold> folds,
    const ObservationTextBudget& budget);

// A rendering whose text's byte length is bound to the owner text of the route that will carry it.
struct BoundObservation {
  RenderedObservation rendered;
  TextBinding binding;
};

// The bound observation checked against the route about to carry it: the budget copied into the rendering accepts
// bindings up to its maximum bound bytes and of the classes its class policy admits. `look_binding_status`'s code:
// 8 for another owner text, 7 for a refused class, 9 past the maximum bound bytes, 10 when it may be carried.
std::uint8_t bound_observation_status(const BoundObservation& bound, std::string_view owner_text);

// Binds the text's byte length to `owner_text` and checks the binding; the rendering is dropped on failure, with
// `bind_text_to_owner`'s code 3 or the status of `bound_observation_status`.
std::expected<BoundObservation, std::uint8_t> bind_rendered_observation(RenderedObservation rendered,
                                                                        std::string_view owner_text);

}  // namespace nomvel::agentic::agent_protocol
