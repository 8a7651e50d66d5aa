#pragma once
// Icon files (a directory of images, each a PNG or a headerless bitmap with its transparency mask) and the one
// conversion that sites' icons need: any picture this program decodes, as PNG. Every size is checked against the
// file before anything is read or allocated.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/image/decoding.hpp"

namespace nomvel::image {

// The most images an icon file may list, and the largest side of one of them.
inline constexpr std::size_t kIconMaxEntries = 64;
inline constexpr std::uint32_t kIconMaxSide = 256;

// A site's icon is shown small: a picture larger than this is not one.
inline constexpr DecodeLimits kFaviconLimits{.max_width = 1'024, .max_height = 1'024, .memory_max = 16 << 20};

// The best image of an icon file: the largest, of equal sides the deepest. An image stored as PNG is given as its
// own bytes (`png`), a bitmap as its pixels (`bitmap`), rows top to bottom.
struct IconImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string_view png;
  RgbaImage bitmap;
};

// None when the bytes are not an icon file, when it lists more than `kIconMaxEntries` images, or when none of its
// images is whole and within the limits (an image whose headers do not fit its bytes is passed over).
std::optional<IconImage> decode_icon(std::string_view bytes, DecodeLimits limits = {});

// An SVG picture drawn at its own size in pixels, made to fit `kIconMaxSide` and the limits, or that side square
// when it states none; none when it does not parse or draw.
std::optional<RgbaImage> rasterise_svg(std::string_view bytes, DecodeLimits limits);

// A bitmap file ("BM"): uncompressed rows of 1, 4, 8, 24 or 32 bits, bottom-up or top-down, the 32-bit ones also
// with the usual channel masks; none for other encodings, a header or rows that do not fit the bytes, or sides or
// memory past the limits.
std::optional<RgbaImage> decode_bmp(std::string_view bytes, DecodeLimits limits);

// The side and byte size of the picture a site's icon is kept as: 32 × 32 RGBA, rows top to bottom.
inline constexpr std::uint32_t kFaviconSide = 32;
inline constexpr std::size_t kFaviconPixelBytes = std::size_t{kFaviconSide} * kFaviconSide * 4;

// A PNG, JPEG, GIF, WebP, BMP or icon file decoded within `kFaviconLimits`, scaled with the linear filter to fit the
// square with its proportions kept (each side rounded, at least 1), and centred on a transparent canvas (offsets
// rounded down). None for any other format or for bytes that do not decode.
std::optional<std::vector<std::uint8_t>> normalize_favicon(std::string_view bytes);

// A PNG as it is, an icon file's best image as PNG, a JPEG, GIF or WebP decoded within the limits and encoded as
// PNG (an animation's first frame), and an SVG picture drawn as `rasterise_svg` draws it; none for anything else.
std::optional<std::string> picture_as_png(std::string_view bytes, DecodeLimits limits);

}  // namespace nomvel::image
