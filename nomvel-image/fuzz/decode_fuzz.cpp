// libFuzzer target over the bounded image decoders: the first byte picks the entry (PNG, JPEG, GIF or WebP decoded
// as a known format, an icon file, an SVG picture, a bitmap file, a site's icon made into its square, a picture made
// into PNG) and the second the limits it is held to (the program's defaults, a site icon's, or a few pixels); the
// rest is the file. Any file must end in a picture or in none, the same each time, never a crash, a sanitizer report,
// a hang or memory past the limits. A picture keeps within the limits' sides and memory, holds exactly its sides'
// pixels, and one encoded as PNG decodes back.
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
//         -DNOMVEL_FUZZ=ON -DNOMVEL_SANITIZE=ON -DNOMVEL_TESTS=OFF -DNOMVEL_BENCH=OFF
//   cmake --build build/fuzz -j 2 --target fuzz_image_decode
//   build/fuzz/nomvel-image/fuzz_image_decode nomvel-image/fuzz/corpus/fuzz_image_decode

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "nomvel/image/decoding.hpp"
#include "nomvel/image/icon.hpp"

namespace {

using namespace nomvel::image;

constexpr DecodeLimits kTightLimits{.max_width = 16, .max_height = 16, .memory_max = 4'096};

bool within(std::uint32_t width, std::uint32_t height, const DecodeLimits& limits) {
  return width >= 1 && height >= 1 && width <= limits.max_width && height <= limits.max_height;
}

// A picture within the limits, holding its sides' pixels and no more, the pixels counted against the memory.
void check_rgba(const std::optional<RgbaImage>& image, const DecodeLimits& limits) {
  if (!image) return;
  if (!within(image->width, image->height, limits)) std::abort();
  if (image->pixels.size() != std::size_t{image->width} * image->height * 4) std::abort();
  if (image->pixels.size() > limits.memory_max) std::abort();
  if (image->orientation < 1 || image->orientation > 8) std::abort();
}

void check_same(const std::optional<RgbaImage>& a, const std::optional<RgbaImage>& b) {
  if (a.has_value() != b.has_value()) std::abort();
  if (a &&
      (a->width != b->width || a->height != b->height || a->orientation != b->orientation || a->pixels != b->pixels)) {
    std::abort();
  }
}

void decode_known(ImageFormat format, std::string_view file, const DecodeLimits& limits) {
  std::size_t peak = 0;
  const auto size = decode_image(format, file, limits, &peak);
  if (size && !within(size->width, size->height, limits)) std::abort();
  if (peak > limits.memory_max) std::abort();
  const auto rgba = decode_image_rgba(format, file, limits);
  check_rgba(rgba, limits);
  // The pixels count against the memory where the sides alone do not, so only a picture implies its sides; a GIF's
  // picture is its first frame, read without the frames after it that the sides' decoding reads too.
  if (rgba && !size && format != ImageFormat::Gif) std::abort();
  if (rgba && size && (size->width != rgba->width || size->height != rgba->height)) std::abort();
  check_same(rgba, decode_image_rgba(format, file, limits));
}

void decode_icon_file(std::string_view file, const DecodeLimits& limits) {
  const auto icon = decode_icon(file, limits);
  const auto again = decode_icon(file, limits);
  if (icon.has_value() != again.has_value()) std::abort();
  if (!icon) return;
  if (!within(icon->width, icon->height, limits) || icon->width > kIconMaxSide || icon->height > kIconMaxSide) {
    std::abort();
  }
  if (icon->png != again->png || icon->bitmap.pixels != again->bitmap.pixels) std::abort();
  if (!icon->png.empty()) {
    // The embedded PNG is a view into the file itself.
    if (icon->png.data() < file.data() || icon->png.data() + icon->png.size() > file.data() + file.size()) {
      std::abort();
    }
  } else {
    if (icon->bitmap.width != icon->width || icon->bitmap.height != icon->height) std::abort();
    check_rgba(icon->bitmap, limits);
  }
}

void as_png(std::string_view file, const DecodeLimits& limits) {
  const auto png = picture_as_png(file, limits);
  if (png != picture_as_png(file, limits)) std::abort();
  if (!png) return;
  if (decodable_image_format(*png) != ImageFormat::Png) std::abort();
  // A PNG, or an icon's embedded one, is handed on as it came; only what was encoded here must decode.
  if (file.find(*png) != std::string_view::npos) return;
  const auto back = decode_image(ImageFormat::Png, *png, DecodeLimits{});
  if (!back) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr DecodeLimits kLimits[] = {DecodeLimits{}, kFaviconLimits, kTightLimits};
  const DecodeLimits& limits = kLimits[data[1] % std::size(kLimits)];
  const std::string_view file(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch (data[0] % 9) {
    case 0:
      decode_known(ImageFormat::Png, file, limits);
      break;
    case 1:
      decode_known(ImageFormat::Jpeg, file, limits);
      break;
    case 2:
      decode_known(ImageFormat::Gif, file, limits);
      break;
    case 3:
      decode_known(ImageFormat::WebP, file, limits);
      break;
    case 4:
      decode_icon_file(file, limits);
      break;
    case 5: {
      const auto drawn = rasterise_svg(file, limits);
      check_rgba(drawn, limits);
      if (drawn && (drawn->width > kIconMaxSide || drawn->height > kIconMaxSide)) std::abort();
      break;
    }
    case 6: {
      const auto bitmap = decode_bmp(file, limits);
      check_rgba(bitmap, limits);
      check_same(bitmap, decode_bmp(file, limits));
      break;
    }
    case 7: {
      // A site's icon, sniffed and held to the icon limits whatever the second byte says.
      const auto square = normalize_favicon(file);
      if (square && square->size() != kFaviconPixelBytes) std::abort();
      if (square != normalize_favicon(file)) std::abort();
      break;
    }
    case 8:
      as_png(file, limits);
      break;
  }
  return 0;
}
