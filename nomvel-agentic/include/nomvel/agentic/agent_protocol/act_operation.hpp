#pragma once
// The action kinds of the act tool and the effects an action declares, by the numbers the tool's schema, the act
// target sets and the verified outcomes share.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nomvel::agentic::agent_protocol {

// Kind n is bit n of an operation mask.
enum class ActOperation : std::uint8_t { Click = 0, Fill = 1, Select = 2, Press = 3, Scroll = 4 };
inline constexpr std::uint8_t kActOperationCount = 5;
inline constexpr std::uint8_t kActOperationMask = 0x1F;
constexpr std::uint8_t act_operation_bit(ActOperation operation) {
  return static_cast<std::uint8_t>(1U << static_cast<unsigned>(operation));
}
// The kind of a variant's kind word ("click" ... "scroll"); none for any other word.
std::optional<ActOperation> act_operation_of(std::string_view kind);

// The effect words in index order; index 7 requires none.
inline constexpr std::uint8_t kAnyEffect = 7;
inline constexpr std::array<std::string_view, 7> kActEffectWords{
    "read", "local_write", "external_write", "communication", "purchase", "destructive", "capability_boundary"};

}  // namespace nomvel::agentic::agent_protocol
