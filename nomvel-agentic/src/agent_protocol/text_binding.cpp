/*
 * Ties a count to its owner text, and later grades a binding against a stamp, testing the text
 * first, then the kind, then the count.
 */
#include "nomvel/agentic/agent_protocol/text_binding.hpp"

namespace nomvel::agentic::agent_protocol {

std::expected<TextBinding, std::uint8_t> bind_text_to_owner(std::uint64_t count, std::string owner_text) {
  if (count == 0 || count > kMaxBoundCount) return std::unexpected(std::uint8_t{3});
  return TextBinding{.owner_text = std::move(owner_text),
                     .count = static_cast<std::uint32_t>(count),
                     .state = kBoundTextClass};
}

std::uint8_t look_binding_status(const LookBinding& binding, const LookStamp& stamp, std::string_view text) {
  if (stamp.owner_text != text) return kLookTextDiffers;
  // Kind 0 is never refused here, while kinds from 2 up accept no state above 1.
  const bool class_refused = (binding.kind == 1 && stamp.state == kBoundTextClass) || (binding.kind >= 2 && stamp.state > 1);
  if (class_refused) return kLookKindRefused;
  if (binding.value < stamp.count) return kLookOlder;
  return kLookCurrent;
}

}  // namespace nomvel::agentic::agent_protocol
