#pragma once
// The pictures Work admits as media (fetched or local): what kind of image the bytes are, and a copy small enough
// for the media limit. Every decode goes through the bounded decoders, so a small file that declares a huge picture
// is refused before any of its pixels is allocated.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nomvel::desktop {

inline constexpr std::size_t kMediaImageMaxBytes = 2'097'152;
// The side limits tried in turn until the encoded copy fits.
inline constexpr std::array<std::uint32_t, 3> kMediaImageSideLimits = {1'600, 1'200, 900};
inline constexpr int kMediaImageJpegQuality = 84;

// "image/png", "image/jpeg", "image/gif" or "image/webp" by the leading bytes; none for anything else.
std::optional<std::string_view> image_content_type(std::string_view bytes);

// The image itself when its larger side is at most 1,600 pixels and it is at most 2 MiB; otherwise a copy scaled to
// the first side limit whose encoding fits the limit: PNG when any pixel is not fully opaque, else JPEG at quality
// 84. None for bytes that are no decodable image (or decode only past the decoders' limits) and for an image that
// fits at none of the limits.
std::optional<std::string> fit_image_to_media_limit(std::string_view bytes);

}  // namespace nomvel::desktop
