#include "nomvel/agentic/agent_protocol/text_binding.hpp"

namespace nomvel::agentic::agent_protocol {

std::expected<TextBinding, std::uint8_t> bind_text_to_owner(std::uint64_t count, std::string owner_text) {
  if (count == 0 || count > kMaxBoundCount) return std::unexpected(std::uint8_t{3});
  return TextBinding{.owner_text = std::move(owner_text),
                     .count = static_cast<std::uint32_t>(count),
                     .state = kBoundTextClass};
}

}  // namespace nomvel::agentic::agent_protocol
