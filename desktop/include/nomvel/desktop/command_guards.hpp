#pragma once
// Small argument rules that several front-end commands share: the label a name gets in a native menu, and the name
// and date a remotely fetched image is admitted under.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace nomvel::desktop {

inline constexpr std::size_t kNativeMenuLabelChars = 64;
inline constexpr std::string_view kNativeMenuLabelFallback = "Extension";
inline constexpr std::size_t kRemoteMediaStemMaxBytes = 120;
inline constexpr std::string_view kRemoteMediaStemFallback = "image";

// The name trimmed of white space, cut to 64 characters, each "&" doubled so that no letter becomes an access key;
// "Extension" when nothing is left.
std::string native_menu_label(std::string_view name);
// The last non-empty segment of the address's path when that path begins with "/" and the segment is at most 120
// bytes; "image" otherwise (an address that does not parse included).
std::string remote_media_stem(std::string_view address);
// The UTC date of `now` as "YYYY-MM-DD".
std::string today_text(std::chrono::system_clock::time_point now);

}  // namespace nomvel::desktop
