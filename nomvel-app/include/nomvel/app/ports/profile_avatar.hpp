#pragma once
// A profile's picture as one 64-bit value, kept and passed by value: bits 0-31 the revision (how often the picture
// was saved), 32-39 the colour index (0 to 9), 40-43 the symbol index (0 to 15), 44-47 always zero, 48-55 the style
// (0 initials, 1 symbol, 2 photo). The style code 3 is never stored: it marks a picture that was never saved or a
// value that failed its check. A photo travels beside the value as shared, unchanging bytes.

#include <cstdint>
#include <memory>
#include <vector>

namespace nomvel::app {

inline constexpr std::uint8_t kAvatarStyleInitials = 0;
inline constexpr std::uint8_t kAvatarStyleSymbol = 1;
inline constexpr std::uint8_t kAvatarStylePhoto = 2;
inline constexpr std::uint8_t kAvatarStyleInvalid = 3;

struct ProfileAvatar {
  std::uint64_t bits = 0;

  static constexpr ProfileAvatar make(std::uint32_t revision, std::uint8_t color, std::uint8_t symbol,
                                      std::uint8_t style) {
    return ProfileAvatar{std::uint64_t{revision} | std::uint64_t{color} << 32 | std::uint64_t{symbol} << 40 |
                         std::uint64_t{style} << 48};
  }
  constexpr std::uint32_t revision() const { return static_cast<std::uint32_t>(bits); }
  constexpr std::uint8_t color() const { return static_cast<std::uint8_t>(bits >> 32); }
  // The four bits of the symbol index; the four above them belong to no field.
  constexpr std::uint8_t symbol() const { return static_cast<std::uint8_t>((bits >> 40) & 0xF); }
  constexpr std::uint8_t spare_bits() const { return static_cast<std::uint8_t>((bits >> 44) & 0xF); }
  constexpr std::uint8_t style() const { return static_cast<std::uint8_t>(bits >> 48); }
  friend bool operator==(const ProfileAvatar&, const ProfileAvatar&) = default;
};

inline constexpr ProfileAvatar kInvalidProfileAvatar = ProfileAvatar::make(0, 0, 0, kAvatarStyleInvalid);

using ProfilePhoto = std::shared_ptr<const std::vector<std::uint8_t>>;

}  // namespace nomvel::app
