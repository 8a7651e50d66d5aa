/*
 * Decides whether a piece of text may pass, judging size, UTF-8 validity, control characters and
 * private key blocks, and also picks out link targets and closes step records that have no
 * outcome. The text checks share all_chars and differ in the characters they let through and in
 * how they report a refusal. The read budget is kept in two calls: admit_bounded_span counts the
 * span, while count_span_bytes adds its bytes, so the byte limit only holds if admitted spans are
 * passed to both.
 */
#include "nomvel/agentic/agent_protocol/extraction_checks.hpp"

#include "nomvel/core/credential_text.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

namespace obs = observation;
namespace utf8 = core::utf8;

// True when every character is valid UTF-8 and passes `allowed`.
template <typename Allowed>
bool all_chars(std::string_view text, Allowed allowed) {
  for (std::size_t pos = 0; pos < text.size();) {
    // The loop has no increment of its own: utf8::next moves pos past the character it decodes,
    // and an empty result fails the whole text.
    const auto c = utf8::next(text, pos);
    if (!c || !allowed(*c)) return false;
  }
  return true;
}

bool is_block_break(char32_t c) { return c == U'\t' || c == U'\n'; }

}  // namespace

std::expected<std::string_view, std::uint8_t> check_single_line_text(std::string_view text) {
  const bool fits = !text.empty() && text.size() <= kMaxSingleLineTextBytes;
  if (!fits || !all_chars(text, [](char32_t c) { return !obs::is_invisible_or_control_char(c); }) ||
      core::contains_private_key_block(text) || utf8::is_blank(text)) {
    return std::unexpected(kSingleLineTextRefused);
  }
  return text;
}

std::uint8_t check_field_text(std::string_view text, std::size_t limit) {
  if (text.size() > limit) return kFieldTextTooLong;
  if (core::contains_private_key_block(text) ||
      !all_chars(text, [](char32_t c) { return is_block_break(c) || !utf8::is_control(c); })) {
    return kFieldTextUnsafe;
  }
  return kFieldTextAccepted;
}

std::optional<obs::ExtractionRefusal> admit_bounded_span(std::string_view text, std::size_t byte_limit,
                                                         ReadBudget& budget) {
  using enum obs::ExtractionRefusal;
  if (text.size() > byte_limit) return TextLimit;
  if (core::contains_private_key_block(text)) return SecretValue;
  // The first test keeps the subtraction from wrapping below zero. With 10 bytes left in the
  // budget, a span of 10 passes and one of 11 is refused.
  if (budget.bytes > kMaxReadSpanBytes || text.size() > kMaxReadSpanBytes - budget.bytes) return TextLimit;
  if (!all_chars(text, [](char32_t c) { return !utf8::is_control(c); })) return InvalidText;
  if (budget.spans >= kMaxReadSpans) return ValueLimit;
  ++budget.spans;
  return std::nullopt;
}

void count_span_bytes(std::string_view text, ReadBudget& budget) { budget.bytes += text.size(); }

std::optional<std::string_view> link_target_of_node(const obs::SemanticFrame& frame, std::size_t index) {
  if (index >= frame.nodes.size()) return std::nullopt;
  const obs::SemanticNode& node = frame.nodes[index];
  if (node.role != obs::SemanticRole::Link || !node.destination) return std::nullopt;
  // Parents always come before their children, so only later nodes can hang below this one.
  for (std::size_t i = index + 1; i < frame.nodes.size(); ++i) {
    // A link with even one child yields no target; only a childless link does.
    if (frame.nodes[i].parent == index) return std::nullopt;
  }
  return node.destination->href();
}

StepRecordDraft finish_step_record(StepRecordDraft record) {
  if (record.outcome) return record;
  // The payload is dropped only when the record is closed as unfinished; a record that already has
  // an outcome returned earlier, unchanged.
  record.pending_payload.reset();
  record.outcome = StepOutcome{.code = kStepOutcomeUnfinished};
  return record;
}

}  // namespace nomvel::agentic::agent_protocol
