#pragma once
// A text's byte or token count bound to the owner text of the route that will carry it, so that a count measured
// for one route is never spent on another.

#include <cstdint>
#include <expected>
#include <string>

namespace nomvel::agentic::agent_protocol {

inline constexpr std::uint32_t kMaxBoundCount = 272'000;
inline constexpr std::uint8_t kBoundTextClass = 3;

struct TextBinding {
  std::string owner_text;
  std::uint32_t count = 0;
  std::uint8_t state = kBoundTextClass;  // 3: bound
};

// Code 3 when the count is 0 or above 272,000.
std::expected<TextBinding, std::uint8_t> bind_text_to_owner(std::uint64_t count, std::string owner_text);

}  // namespace nomvel::agentic::agent_protocol
