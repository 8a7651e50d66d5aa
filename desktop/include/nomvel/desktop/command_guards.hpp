#pragma once
// Small argument rules of the media commands: the name and date a remotely fetched image is admitted under.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace nomvel::desktop {

inline constexpr std::size_t kRemoteMediaStemMaxBytes = 120;
inline constexpr std::string_view kRemoteMediaStemFallback = "image";

// The last non-empty segment of the address's path when that path begins with "/" and the segment is at most 120
// bytes; "image" otherwise (an address that does not parse included).
std::string remote_media_stem(std::string_view address);
// The UTC date of `now` as "YYYY-MM-DD".
std::string today_text(std::chrono::system_clock::time_point now);

}  // namespace nomvel::desktop
