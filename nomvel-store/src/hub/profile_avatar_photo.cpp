// The photo conversion runs in three steps over one decoded picture: the middle square is read through the picture's
// recorded orientation (so an upright copy is never made), shrunk with a Lanczos-3 filter in two separable passes
// over premultiplied colour (so transparent pixels lend no colour to their neighbours), then encoded.
#include "nomvel/store/hub/profile_avatar_photo.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "nomvel/image/decoding.hpp"
#include "nomvel/image/encoding.hpp"
#include "nomvel/image/resampling.hpp"

namespace nomvel::store {

namespace avatar_photo {

using image::RgbaImage;

// Where the seen pixel (x, y) of the upright picture is stored, for each EXIF orientation.
struct Oriented {
  const RgbaImage& image;
  std::uint32_t width = 0;   // as seen
  std::uint32_t height = 0;  // as seen

  explicit Oriented(const RgbaImage& stored) : image(stored) {
    const bool turned = stored.orientation >= 5;
    width = turned ? stored.height : stored.width;
    height = turned ? stored.width : stored.height;
  }

  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    const std::uint32_t w = image.width;
    const std::uint32_t h = image.height;
    std::uint32_t sx = x;
    std::uint32_t sy = y;
    switch (image.orientation) {
      case 2: sx = w - 1 - x; break;
      case 3: sx = w - 1 - x, sy = h - 1 - y; break;
      case 4: sy = h - 1 - y; break;
      case 5: sx = y, sy = x; break;
      case 6: sx = y, sy = h - 1 - x; break;
      case 7: sx = w - 1 - y, sy = h - 1 - x; break;
      case 8: sx = w - 1 - y, sy = x; break;
      default: break;
    }
    return image.pixels.data() + (std::size_t{sy} * w + sx) * 4;
  }
};

// The square of side `m` at (left, top) of the seen picture, as `side` × `side` RGBA.
std::vector<std::uint8_t> square(const Oriented& seen, std::uint32_t left, std::uint32_t top, std::uint32_t m,
                                 std::uint32_t side) {
  const image::RgbaRowSource rows = [&](std::uint32_t y, std::span<std::uint8_t> row) {
    for (std::uint32_t x = 0; x < m; ++x) std::copy_n(seen.at(left + x, top + y), 4, &row[std::size_t{x} * 4]);
  };
  return image::resample_rgba(rows, m, m, side, side, image::ResampleFilter::Lanczos3);
}

// Every pixel over white: c × a + 255 × (255 − a), divided by 255 in integers.
std::vector<std::uint8_t> over_white(const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> rgb(rgba.size() / 4 * 3);
  for (std::size_t p = 0; p < rgba.size() / 4; ++p) {
    const unsigned a = rgba[p * 4 + 3];
    for (int c = 0; c < 3; ++c)
      rgb[p * 3 + c] = static_cast<std::uint8_t>((rgba[p * 4 + c] * a + 255 * (255 - a)) / 255);
  }
  return rgb;
}

}  // namespace avatar_photo

std::optional<std::pair<int, std::string>> encode_avatar_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t side,
                                                              std::size_t limit) {
  for (const int quality : kAvatarJpegQualities) {
    auto encoded = image::encode_jpeg_rgb(rgb, side, side, quality);
    if (encoded && encoded->size() <= limit) return std::pair{quality, std::move(*encoded)};
  }
  return std::nullopt;
}

std::expected<NormalizedAvatarPhoto, AvatarPhotoRefusal> normalize_profile_avatar_photo(std::string_view bytes) {
  if (bytes.empty()) return std::unexpected(AvatarPhotoRefusal::Empty);
  if (bytes.size() > kAvatarPhotoInputMaxBytes) return std::unexpected(AvatarPhotoRefusal::TooLarge);
  const auto format = image::decodable_image_format(bytes);
  if (!format) return std::unexpected(AvatarPhotoRefusal::Unrecognised);
  const auto decoded =
      image::decode_image_rgba(*format, bytes, {kAvatarDecodeMaxSide, kAvatarDecodeMaxSide, kAvatarDecoderMemoryMax});
  if (!decoded) return std::unexpected(AvatarPhotoRefusal::Undecodable);
  const avatar_photo::Oriented seen(*decoded);
  const std::uint32_t m = std::min(seen.width, seen.height);
  if (m == 0) return std::unexpected(AvatarPhotoRefusal::Undecodable);
  const std::uint32_t side = std::min(m, kAvatarPhotoMaxSide);
  const auto rgba = avatar_photo::square(seen, (seen.width - m) / 2, (seen.height - m) / 2, m, side);

  bool translucent = false;
  for (std::size_t p = 3; p < rgba.size() && !translucent; p += 4) translucent = rgba[p] < 255;
  if (translucent) {
    auto png = image::encode_png_rgba(rgba, side, side);
    if (png && png->size() <= kAvatarPhotoOutputMaxBytes) {
      return NormalizedAvatarPhoto{AvatarPhotoFormat::Png, std::move(*png)};
    }
  }
  auto jpeg = encode_avatar_jpeg(avatar_photo::over_white(rgba), side, kAvatarPhotoOutputMaxBytes);
  if (!jpeg) return std::unexpected(AvatarPhotoRefusal::TooLarge);
  return NormalizedAvatarPhoto{AvatarPhotoFormat::Jpeg, std::move(jpeg->second)};
}

}  // namespace nomvel::store
