/*
 * Recognises image types from their first bytes and brings images within the media limits on side
 * length and byte size. fit_image_to_media_limit() returns an image that already fits unchanged;
 * otherwise it decodes the pixels once and has encode_fitted() try each side limit in turn until
 * an encoding is small enough. Images with transparency become PNG, the others JPEG.
 */
#include "nomvel/desktop/media_images.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>
#include <vector>

#include "nomvel/image/decoding.hpp"
#include "nomvel/image/encoding.hpp"
#include "nomvel/image/resampling.hpp"

namespace nomvel::desktop {

namespace media_images {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// `width` × `height` scaled so that the larger of the two is `limit`, the smaller rounded and at least 1.
std::pair<std::uint32_t, std::uint32_t> fitted(std::uint32_t width, std::uint32_t height, std::uint32_t limit) {
  const std::uint32_t larger = std::max(width, height);
  // An image within the limit keeps its size and is not enlarged.
  if (larger <= limit) return {width, height};
  // With a limit of 1000, 4000 × 2000 has scale 0.25 and becomes 1000 × 500. At 10000 × 2 the
  // short side rounds to 0 and is raised to 1.
  const double scale = static_cast<double>(limit) / larger;
  const auto shrink = [&](std::uint32_t side) {
    return std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::lround(side * scale)), 1, limit);
  };
  return {shrink(width), shrink(height)};
}

std::optional<std::string> encode_fitted(const image::RgbaImage& decoded, std::uint32_t limit, bool translucent) {
  const auto [width, height] = fitted(decoded.width, decoded.height, limit);
  const std::size_t stride = std::size_t{decoded.width} * 4;
  const image::RgbaRowSource rows = [&](std::uint32_t y, std::span<std::uint8_t> row) {
    std::copy_n(decoded.pixels.data() + y * stride, stride, row.data());
  };
  const auto rgba = image::resample_rgba(rows, decoded.width, decoded.height, width, height,
                                         image::ResampleFilter::CatmullRom);
  if (translucent) return image::encode_png_rgba(rgba, width, height);
  // JPEG has no alpha, so every fourth byte is dropped: pixel 2 moves from offset 8 to offset 6.
  std::vector<std::uint8_t> rgb(rgba.size() / 4 * 3);
  for (std::size_t p = 0; p < rgba.size() / 4; ++p) std::copy_n(&rgba[p * 4], 3, &rgb[p * 3]);
  return image::encode_jpeg_rgb(rgb, width, height, kMediaImageJpegQuality);
}

}  // namespace media_images

// Only the header is looked at, so a match does not mean the image decodes. In WebP, the four
// bytes between "RIFF" and "WEBP" hold a length and are skipped.
std::optional<std::string_view> image_content_type(std::string_view bytes) {
  if (bytes.size() >= media_images::kPngSignature.size() && bytes.starts_with(media_images::kPngSignature)) {
    return "image/png";
  }
  if (bytes.size() < 3) return std::nullopt;
  if (bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (bytes.size() < 6) return std::nullopt;
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

std::optional<std::string> fit_image_to_media_limit(std::string_view bytes) {
  const auto format = image::decodable_image_format(bytes);
  if (!format) return std::nullopt;
  // The dimensions come from a bounded decode that keeps no pixels: a declared size past the decoders' limits, or
  // a stream that does not decode, is refused here.
  const auto size = image::decode_image(*format, bytes);
  if (!size) return std::nullopt;
  // Returning the original bytes avoids a lossy second encoding. An image with few pixels but too
  // many bytes goes on and is encoded again.
  if (std::max(size->width, size->height) <= kMediaImageSideLimits.front() && bytes.size() <= kMediaImageMaxBytes) {
    return std::string(bytes);
  }
  const auto decoded = image::decode_image_rgba(*format, bytes, image::DecodeLimits{});
  if (!decoded || decoded->width == 0 || decoded->height == 0) return std::nullopt;
  bool translucent = false;
  // Alpha is every fourth byte, starting at 3; the first value below 255 settles it.
  for (std::size_t p = 3; p < decoded->pixels.size() && !translucent; p += 4) translucent = decoded->pixels[p] < 255;
  // Each try scales from the full decoded pixels, so losses do not add up. A failed or oversized
  // encoding moves on to the next limit.
  for (const std::uint32_t limit : kMediaImageSideLimits) {
    auto encoded = media_images::encode_fitted(*decoded, limit, translucent);
    if (encoded && !encoded->empty() && encoded->size() <= kMediaImageMaxBytes) return encoded;
  }
  return std::nullopt;
}

}  // namespace nomvel::desktop
