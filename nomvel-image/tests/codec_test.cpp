// The codecs over pictures made here: the PNG encoder's pieces as a bounded destination takes them, the limits
// checked before a decoder allocates pixels, and the EXIF orientation reader.

#include <gtest/gtest.h>

#include "nomvel/image/decoding.hpp"
#include "nomvel/image/encoding.hpp"

namespace nomvel::image {
namespace codec_test {

// Noise, so that the encoded file is large enough to come in several pieces.
std::vector<std::uint8_t> noise(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out(std::size_t{width} * height * 4);
  std::uint32_t state = 12'345;
  for (auto& byte : out) {
    state = state * 1'103'515'245u + 12'345u;
    byte = static_cast<std::uint8_t>(state >> 16);
  }
  return out;
}

TEST(PngWriter, PiecesMakeTheSameFileAndDecodeBackToThePixels) {
  const auto rgba = noise(300, 200);
  const auto whole = encode_png_rgba(rgba, 300, 200);
  ASSERT_TRUE(whole);
  std::string joined;
  int pieces = 0;
  const PngWriter collect = [&](std::string_view piece) {
    joined.append(piece);
    ++pieces;
    return true;
  };
  ASSERT_TRUE(encode_png_rgba(rgba, 300, 200, collect));
  EXPECT_EQ(joined, *whole);
  EXPECT_GT(pieces, 2);
  const auto back = decode_image_rgba(ImageFormat::Png, joined, {});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixels, rgba);
}

// The fast form trades size for time and loses nothing: noise and a smooth picture both decode to their pixels, and
// the smooth one still shrinks.
TEST(PngWriter, FastCompressionDecodesBackToThePixels) {
  std::vector<std::uint8_t> gradient(std::size_t{300} * 200 * 4);
  for (std::size_t i = 0; i < gradient.size(); ++i) gradient[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : i / 4);
  for (const auto& rgba : {noise(300, 200), gradient}) {
    const auto fast = encode_png_rgba(rgba, 300, 200, PngCompression::Fast);
    ASSERT_TRUE(fast);
    const auto back = decode_image_rgba(ImageFormat::Png, *fast, {});
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pixels, rgba);
  }
  EXPECT_LT(encode_png_rgba(gradient, 300, 200, PngCompression::Fast)->size(), gradient.size() / 4);
}

// A writer that takes only so many bytes: the encoder stops at the first piece refused and asks no more.
TEST(PngWriter, ARefusedPieceEndsTheEncoding) {
  const auto rgba = noise(300, 200);
  const std::size_t full = encode_png_rgba(rgba, 300, 200)->size();
  for (const std::size_t budget : {std::size_t{0}, std::size_t{100}, full / 2, full - 1}) {
    std::size_t taken = 0;
    int calls_after_refusal = 0;
    bool refused = false;
    const PngWriter bounded = [&](std::string_view piece) {
      if (refused) ++calls_after_refusal;
      if (piece.size() > budget - taken) {
        refused = true;
        return false;
      }
      taken += piece.size();
      return true;
    };
    EXPECT_FALSE(encode_png_rgba(rgba, 300, 200, bounded)) << budget;
    EXPECT_TRUE(refused) << budget;
    EXPECT_EQ(calls_after_refusal, 0) << budget;
    EXPECT_LE(taken, budget);
  }
  std::size_t taken = 0;
  EXPECT_TRUE(encode_png_rgba(rgba, 300, 200, [&](std::string_view piece) {
    taken += piece.size();
    return taken <= full;
  }));
}

TEST(PngWriter, MismatchedPixelsOrNoWriterAreRefused) {
  const auto rgba = noise(4, 4);
  const PngWriter ignore = [](std::string_view) { return true; };
  EXPECT_FALSE(encode_png_rgba(std::span(rgba).first(60), 4, 4, ignore));
  EXPECT_FALSE(encode_png_rgba(rgba, 0, 4, ignore));
  EXPECT_FALSE(encode_png_rgba(rgba, 4, 4, PngWriter{}));
}

// The sides and the memory are checked from the header, whatever the data holds.
TEST(DecodeLimits, SidesAndMemoryAreCheckedBeforeThePixels) {
  const auto rgba = noise(100, 10);
  const std::string png = *encode_png_rgba(rgba, 100, 10);
  std::vector<std::uint8_t> rgb(100 * 10 * 3, 90);
  const std::string jpeg = *encode_jpeg_rgb(rgb, 100, 10, 80);
  struct Case {
    DecodeLimits limits;
    bool decodes;
  };
  static constexpr Case kCases[] = {
      {{100, 10, 1 << 20}, true},
      {{99, 10, 1 << 20}, false},
      {{100, 9, 1 << 20}, false},
      {{100, 10, 3'999}, false},  // the pixels alone need 4,000 bytes
  };
  for (const Case& c : kCases) {
    for (const auto& [format, bytes] : {std::pair{ImageFormat::Png, png}, std::pair{ImageFormat::Jpeg, jpeg}}) {
      const auto decoded = decode_image_rgba(format, bytes, c.limits);
      EXPECT_EQ(decoded.has_value(), c.decodes) << c.limits.max_width << " " << c.limits.memory_max;
      if (decoded) {
        EXPECT_EQ(decoded->pixels.size(), 4'000u);
      }
    }
  }
}

TEST(ExifOrientation, ReadsTheOneTagOfEitherByteOrder) {
  struct Case {
    std::string_view block;
    std::uint8_t orientation;
  };
  using namespace std::string_view_literals;
  static constexpr Case kCases[] = {
      {"Exif\0\0MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0"sv, 6},
      {"Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x03\0\0\0\0\0\0\0"sv, 3},
      {"Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x09\0\0\0\0\0\0\0"sv, 1},  // out of range
      {"Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x04\0\x01\0\0\0\x03\0\0\0\0\0\0\0"sv, 1},  // not a SHORT
      {"Exif\0\0II*\0\xff\0\0\0"sv, 1},                                                  // directory past the end
      {"Exif\0\0XX*\0\x08\0\0\0"sv, 1},
  };
  for (const Case& c : kCases) EXPECT_EQ(image::exif_orientation(c.block), c.orientation) << c.block.size();
}

}  // namespace codec_test
}  // namespace nomvel::image
