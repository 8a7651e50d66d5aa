#pragma once
// A text's byte or token count bound to the owner text of the route that will carry it, so that a count measured
// for one route is never spent on another; and the check that a view a model holds still belongs to the look it was
// stamped for.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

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

// A look's stamp is a bound text: the look's text, a value 1..272,000 and its class (3 for a locate view).
using LookStamp = TextBinding;
inline constexpr std::uint8_t kLocateLookClass = kBoundTextClass;
// Code 3 for a value of 0 or above 272,000.
inline std::expected<LookStamp, std::uint8_t> make_look_stamp(std::uint64_t value, std::string text) {
  return bind_text_to_owner(value, std::move(text));
}

// What a holder accepts of a stamp: stamps up to `value`, of the classes `kind` admits (0 any class; 1 any but the
// bound class 3; 2 and above only classes 0 and 1).
struct LookBinding {
  std::uint32_t value = 0;
  std::uint8_t kind = 0;
  friend bool operator==(const LookBinding&, const LookBinding&) = default;
};

inline constexpr std::uint8_t kLookKindRefused = 7;
inline constexpr std::uint8_t kLookTextDiffers = 8;
inline constexpr std::uint8_t kLookOlder = 9;
inline constexpr std::uint8_t kLookCurrent = 10;

// 8 when the stamp was made for another text, 7 when its class does not suit the binding, 9 when the binding's value
// is below the stamp's; 10 when the stamp is current.
std::uint8_t look_binding_status(const LookBinding& binding, const LookStamp& stamp, std::string_view text);

}  // namespace nomvel::agentic::agent_protocol
