// The photo conversion runs in three steps over one decoded picture: the middle square is read through the picture's
// recorded orientation (so an upright copy is never made), shrunk with a Lanczos-3 filter in two separable passes
// over premultiplied colour (so transparent pixels lend no colour to their neighbours), then encoded.
#include "nomvel/store/hub/profile_avatar_photo.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "nomvel/image/decoding.hpp"
#include "nomvel/image/encoding.hpp"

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

double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// The source pixels and normalised weights of each output pixel when `in` pixels shrink to `out`.
struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

std::vector<Taps> lanczos_taps(std::uint32_t in, std::uint32_t out) {
  const double scale = static_cast<double>(in) / out;
  const double support = 3.0 * scale;
  std::vector<Taps> taps(out);
  for (std::uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5) * scale;
    const auto lo = static_cast<std::uint32_t>(std::max(0.0, std::floor(center - support)));
    const auto hi = static_cast<std::uint32_t>(std::min<double>(in, std::ceil(center + support)));
    double sum = 0;
    std::vector<double> raw;
    for (std::uint32_t j = lo; j < hi; ++j) {
      raw.push_back(lanczos3((j + 0.5 - center) / scale));
      sum += raw.back();
    }
    taps[i].first = lo;
    for (double w : raw) taps[i].weights.push_back(static_cast<float>(w / sum));
  }
  return taps;
}

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// The square of side `m` at (left, top) of the seen picture, as `side` × `side` RGBA.
std::vector<std::uint8_t> square(const Oriented& seen, std::uint32_t left, std::uint32_t top, std::uint32_t m,
                                 std::uint32_t side) {
  std::vector<std::uint8_t> out(std::size_t{side} * side * 4);
  if (m == side) {
    for (std::uint32_t y = 0; y < side; ++y)
      for (std::uint32_t x = 0; x < side; ++x)
        std::copy_n(seen.at(left + x, top + y), 4, &out[(std::size_t{y} * side + x) * 4]);
    return out;
  }
  const auto taps = lanczos_taps(m, side);
  // Rows of the square shrunk across, premultiplied.
  std::vector<float> across(std::size_t{m} * side * 4);
  std::vector<float> row(std::size_t{m} * 4);
  for (std::uint32_t y = 0; y < m; ++y) {
    for (std::uint32_t x = 0; x < m; ++x) {
      const std::uint8_t* p = seen.at(left + x, top + y);
      const float a = p[3] / 255.0f;
      row[x * 4 + 0] = p[0] * a;
      row[x * 4 + 1] = p[1] * a;
      row[x * 4 + 2] = p[2] * a;
      row[x * 4 + 3] = p[3];
    }
    float* dst = &across[std::size_t{y} * side * 4];
    for (std::uint32_t i = 0; i < side; ++i) {
      float acc[4] = {0, 0, 0, 0};
      const float* src = &row[std::size_t{taps[i].first} * 4];
      for (std::size_t k = 0; k < taps[i].weights.size(); ++k)
        for (int c = 0; c < 4; ++c) acc[c] += src[k * 4 + c] * taps[i].weights[k];
      std::copy_n(acc, 4, dst + i * 4);
    }
  }
  for (std::uint32_t j = 0; j < side; ++j) {
    for (std::uint32_t i = 0; i < side; ++i) {
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < taps[j].weights.size(); ++k) {
        const float* src = &across[((taps[j].first + k) * side + i) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += src[c] * taps[j].weights[k];
      }
      std::uint8_t* dst = &out[(std::size_t{j} * side + i) * 4];
      const float alpha = std::clamp(acc[3], 0.0f, 255.0f);
      dst[3] = to_byte(alpha);
      for (int c = 0; c < 3; ++c) dst[c] = dst[3] == 0 ? 0 : to_byte(acc[c] * 255.0f / alpha);
    }
  }
  return out;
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
  using image::Sniffed;
  if (bytes.empty()) return std::unexpected(AvatarPhotoRefusal::Empty);
  if (bytes.size() > kAvatarPhotoInputMaxBytes) return std::unexpected(AvatarPhotoRefusal::TooLarge);
  image::ImageFormat format{};
  switch (image::sniff_image(bytes)) {
    case Sniffed::Png: format = image::ImageFormat::Png; break;
    case Sniffed::Jpeg: format = image::ImageFormat::Jpeg; break;
    case Sniffed::Gif: format = image::ImageFormat::Gif; break;
    case Sniffed::WebP: format = image::ImageFormat::WebP; break;
    case Sniffed::OtherImage:
    case Sniffed::NotImage: return std::unexpected(AvatarPhotoRefusal::Unrecognised);
  }
  const auto decoded =
      image::decode_image_rgba(format, bytes, {kAvatarDecodeMaxSide, kAvatarDecodeMaxSide, kAvatarDecoderMemoryMax});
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
