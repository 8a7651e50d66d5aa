#pragma once
// How the store reader judges an icon read back from storage: only a 32 by 32 RGBA image counts, and one fetched a
// week ago or more is stale (the shell fetches it again).

#include <cstddef>
#include <cstdint>
#include <optional>

namespace nomvel::app {

inline constexpr std::size_t kStoredIconPixelBytes = 4'096;  // 32 x 32 x 4
inline constexpr std::int64_t kStoredIconFreshSeconds = 604'800;

enum class StoredIconAge : std::uint8_t { fresh, stale };

// Nothing when the pixel data is not exactly 4,096 bytes; stale from an age of 604,801 seconds on.
std::optional<StoredIconAge> judge_stored_icon(std::size_t pixel_bytes, std::int64_t age_seconds);

}  // namespace nomvel::app
