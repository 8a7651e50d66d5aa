// Media images: the type told by the leading bytes, and the copy fitted to the media limit, on pictures made by the
// real encoders and on PNG files written byte by byte where a header must claim what an encoder would not make.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../../nomvel-store/tests/png_sample.hpp"
#include "photograph_sample.hpp"
#include "nomvel/desktop/media_images.hpp"
#include "nomvel/image/decoding.hpp"
#include "nomvel/image/encoding.hpp"

namespace nomvel::desktop {
namespace media_images_test {

using store::test_support::png;

TEST(ImageContentType, ReadsTheSignatureWithTheLengthsItNeeds) {
  struct Case {
    std::string bytes;
    std::optional<std::string_view> type;
  };
  const Case cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {std::string("\x89PNG\r\n\x1a", 7), std::nullopt},
      {"\xff\xd8", std::nullopt},
      {"\xff\xd8\xff", "image/jpeg"},
      {"GIF89", std::nullopt},
      {"GIF87a", "image/gif"},
      {"GIF89a\x01", "image/gif"},
      {"GIF88a", std::nullopt},
      {"RIFF\0\0\0\0WEB", std::nullopt},
      {std::string("RIFF\0\0\0\0WEBP", 12), "image/webp"},
      {std::string("RIFF\0\0\0\0WAVE", 12), std::nullopt},
      {"", std::nullopt},
      {"<svg></svg>", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(image_content_type(c.bytes), c.type);
  }
}

std::string translucent_png(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4, 200);
  for (std::size_t p = 3; p < rgba.size(); p += 4) rgba[p] = static_cast<std::uint8_t>(p % 256);
  return image::encode_png_rgba(rgba, width, height).value_or("");
}

// A PNG of black pixels, padded by an ancillary chunk to exactly `total` bytes.
std::string png_of_size(std::uint32_t width, std::uint32_t height, std::size_t total) {
  const std::size_t bare = png(width, height, 8, 2).size();
  // The padding chunk adds its data and 12 bytes of length, type and check.
  return png(width, height, 8, 2, 0, total - bare - 12);
}

struct Fitted {
  std::string_view type;
  image::ImageSize size;
};
std::optional<Fitted> read_back(const std::string& bytes) {
  const auto type = image_content_type(bytes);
  const auto format = image::decodable_image_format(bytes);
  if (!type || !format) return std::nullopt;
  const auto size = image::decode_image(*format, bytes);
  if (!size) return std::nullopt;
  return Fitted{*type, *size};
}

TEST(FitImageToMediaLimit, KeepsWhatFitsAndShrinksTheRestThroughTheSideLimits) {
  const std::string at_limit = png_of_size(1600, 1000, 2'097'152);
  ASSERT_EQ(at_limit.size(), 2'097'152U);
  EXPECT_EQ(fit_image_to_media_limit(at_limit), at_limit);

  struct Case {
    std::string name;
    std::string bytes;
    std::string_view type;
    std::vector<image::ImageSize> sizes;  // any of these
  };
  const Case cases[] = {
      {"one byte over the limit", png_of_size(1600, 1000, 2'097'153), "image/jpeg", {{1600, 1000}}},
      {"one pixel too wide", png(1601, 1000, 8, 2), "image/jpeg", {{1600, 999}}},
      {"opaque photograph",
       photograph_sample::photograph(4000, 3000),
       "image/jpeg",
       {{1600, 1200}, {1200, 900}, {900, 675}}},
      {"tall translucent picture", translucent_png(900, 2000), "image/png", {{720, 1600}, {540, 1200}, {405, 900}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    const auto fitted = fit_image_to_media_limit(c.bytes);
    ASSERT_TRUE(fitted.has_value());
    EXPECT_NE(*fitted, c.bytes);
    EXPECT_LE(fitted->size(), kMediaImageMaxBytes);
    const auto back = read_back(*fitted);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->type, c.type);
    EXPECT_NE(std::ranges::find(c.sizes, back->size), c.sizes.end()) << back->size.width << "x" << back->size.height;
  }
}

TEST(FitImageToMediaLimit, RefusesWhatIsNoImageOrDeclaresMorePixelsThanTheDecodersAllow) {
  const std::string cases[] = {
      "",
      "plain text, not a picture",
      std::string("GIF89a", 6),
      // A few hundred bytes that declare 60,000 × 60,000 pixels: refused on the header, before any row is held.
      png(60'000, 60'000, 8, 0, 1),
      // Small enough to keep as it is by its size, but its rows do not decode.
      png(800, 600, 8, 2, 10),
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    EXPECT_EQ(fit_image_to_media_limit(bytes), std::nullopt);
  }
}

}  // namespace media_images_test
}  // namespace nomvel::desktop
