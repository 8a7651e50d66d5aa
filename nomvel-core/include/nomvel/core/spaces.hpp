#pragma once
// Spaces: named groups of tabs inside a profile, kept for every profile in one ordered table, and the display-name
// rules that spaces, profiles and windows share.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/themes.hpp"

namespace nomvel::core {

inline constexpr std::size_t kDisplayTextMaxChars = 256;
inline constexpr std::size_t kSpaceNameMaxChars = 48;
inline constexpr std::size_t kMaxSpaces = 512;
inline constexpr std::size_t kMaxSpacesPerProfile = 24;
inline constexpr std::uint8_t kSpaceSymbolCount = 20;
inline constexpr std::uint8_t kSpaceColorCount = 10;
inline constexpr std::size_t kSpaceEmojiMaxBytes = 32;
inline constexpr std::size_t kSpaceEmojiMaxChars = 10;

// Bidirectional formatting characters, which could make a name or title read differently from what it holds.
constexpr bool is_bidi_formatting(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Keeps the characters of `text` in order except C0/C1 controls and bidirectional formatting, stopping after
// `max_chars` kept characters; `fallback` when nothing is kept. Malformed UTF-8 reads as U+FFFD.
std::string filter_display_text(std::string_view text, std::size_t max_chars, std::string_view fallback);
inline std::string filter_display_text(std::string_view text, std::string_view fallback) {
  return filter_display_text(text, kDisplayTextMaxChars, fallback);
}

std::optional<std::string> normalize_space_name(std::string_view text);
std::optional<std::string> normalize_display_name(std::string_view text);

struct SpaceIconSymbol {
  std::uint8_t index = 0;
  friend bool operator==(const SpaceIconSymbol&, const SpaceIconSymbol&) = default;
};
struct SpaceIconEmoji {
  std::string text;
  friend bool operator==(const SpaceIconEmoji&, const SpaceIconEmoji&) = default;
};
using SpaceIcon = std::variant<SpaceIconSymbol, SpaceIconEmoji>;

struct SpaceLook {
  std::optional<SpaceTheme> theme;
  std::optional<SpaceIcon> icon;
  std::uint8_t color = 0;  // avatar hue, 0 to 9
  friend bool operator==(const SpaceLook&, const SpaceLook&) = default;
};

bool space_icon_is_valid(const SpaceIcon& icon);
bool space_look_is_valid(const SpaceLook& look);
SpaceLook sanitize_space_look(SpaceLook look);
bool space_look_is_default(const SpaceLook& look);

struct Space {
  ids::SpaceId id;
  ids::ProfileId profile;
  std::string name;
  SpaceLook look;
  friend bool operator==(const Space&, const Space&) = default;
};

struct RemovedProfileSpaces {
  ids::ProfileId profile;
  std::vector<ids::SpaceId> spaces;
};

// Every space of every profile in display order (profiles interleave). The order and the map always hold the same
// ids; only the operations below change them.
class SpaceList {
 public:
  const std::vector<ids::SpaceId>& order() const { return order_; }
  std::size_t size() const { return order_.size(); }

 private:
  friend const Space* space_list_get(const SpaceList&, ids::SpaceId);
  friend bool space_list_insert(SpaceList&, Space);
  friend bool space_list_update(SpaceList&, ids::SpaceId, std::string_view, const SpaceLook&);
  friend std::optional<Space> space_list_delete(SpaceList&, ids::SpaceId);
  friend RemovedProfileSpaces space_list_remove_profile(SpaceList&, ids::ProfileId);
  friend bool space_list_reorder(SpaceList&, ids::SpaceId, std::optional<ids::SpaceId>);

  std::vector<ids::SpaceId> order_;
  std::unordered_map<ids::SpaceId, Space> records_;
};

const Space* space_list_get(const SpaceList& list, ids::SpaceId id);
std::vector<ids::SpaceId> space_list_of_profile(const SpaceList& list, ids::ProfileId profile);
std::optional<ids::SpaceId> space_list_first_of_profile(const SpaceList& list, ids::ProfileId profile);
// Checks the name, the look and the per-profile limit, then stores through `space_list_insert`.
bool space_list_create(SpaceList& list, ids::SpaceId id, ids::ProfileId profile, std::string_view name,
                       const SpaceLook& look);
// Stores a record as given (also used by session restore); refused when full or the id is taken.
bool space_list_insert(SpaceList& list, Space space);
// True when the name or the look changed.
bool space_list_update(SpaceList& list, ids::SpaceId id, std::string_view name, const SpaceLook& look);
// Never removes a profile's last space.
std::optional<Space> space_list_delete(SpaceList& list, ids::SpaceId id);
RemovedProfileSpaces space_list_remove_profile(SpaceList& list, ids::ProfileId profile);
// Before the anchor, or after the last other space of the same profile; true when the order changed.
bool space_list_reorder(SpaceList& list, ids::SpaceId id, std::optional<ids::SpaceId> anchor);

}  // namespace nomvel::core
