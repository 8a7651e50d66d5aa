#pragma once
// The variant names the progress texts and digests spell an action's parts with: one list each, shared by
// the ledger's result lines and the progress identity, whose bytes must agree.

#include <array>
#include <cstddef>
#include <string_view>

namespace nomvel::agentic::agent_protocol::progress_names {

inline constexpr std::array<std::string_view, 5> kOperations{"Click", "Fill", "Select", "Press", "Scroll"};
inline constexpr std::array<std::string_view, 4> kDirections{"Up", "Down", "Left", "Right"};
inline constexpr std::array<std::string_view, 4> kAmounts{"Line", "HalfPage", "Page", "IntoView"};

template <std::size_t N, class Enum>
std::string_view name_of(const std::array<std::string_view, N>& names, Enum value) {
  return names.at(static_cast<std::size_t>(value));
}

}  // namespace nomvel::agentic::agent_protocol::progress_names
