// The avatar photo conversion over small real pictures made with the image libraries' own encoders, read back with
// the store's own decoder.

#include "nomvel/store/hub/profile_avatar_photo.hpp"

#include <gtest/gtest.h>

#include <random>

#include "nomvel/image/decoding.hpp"
#include "nomvel/image/encoding.hpp"
#include "jpeg_sample.hpp"
#include "png_sample.hpp"

namespace nomvel::store {
namespace profile_avatar_photo_test {

struct Rgba {
  std::uint8_t r, g, b, a;
};

// A picture whose pixel (x, y) is `paint(x, y)`, as RGBA rows.
template <class Paint>
std::vector<std::uint8_t> picture(std::uint32_t width, std::uint32_t height, Paint paint) {
  std::vector<std::uint8_t> out;
  // The width is widened before the multiplication, so the byte count is worked out in size_t and
  // not in 32 bits.
  out.reserve(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const Rgba p = paint(x, y);
      out.insert(out.end(), {p.r, p.g, p.b, p.a});
    }
  }
  return out;
}

std::string as_png(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba) {
  return image::encode_png_rgba(rgba, width, height).value();
}

// JPEG carries no alpha, so the fourth byte of each pixel is dropped and transparent input would
// come out opaque.
std::string as_jpeg(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> rgb;
  for (std::size_t p = 0; p < rgba.size(); p += 4) rgb.insert(rgb.end(), {rgba[p], rgba[p + 1], rgba[p + 2]});
  return image::encode_jpeg_rgb(rgb, width, height, 95).value();
}

// The JPEG with an EXIF block that records `orientation`, placed right after its start marker.
std::string with_orientation(const std::string& jpeg, std::uint8_t orientation) {
  // The length 19 is passed because the literal holds zero bytes, and a plain C string would end
  // at the first of them. Its last zero is the high byte of the 16-bit value that the orientation
  // completes.
  std::string tiff("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 19);
  tiff += static_cast<char>(orientation);
  tiff += std::string(6, '\0');
  const std::string block = std::string("Exif\0\0", 6) + tiff;
  // A JPEG segment length counts its own two bytes but not the marker. The block is 6 + 26 = 32
  // bytes, so the length is 34 and is written high byte first as 0, 34.
  const std::size_t length = block.size() + 2;
  std::string segment = "\xff\xe1";
  segment += static_cast<char>(length >> 8);
  segment += static_cast<char>(length & 0xFF);
  return jpeg.substr(0, 2) + segment + block + jpeg.substr(2);
}

// Decodes with the format the photo claims, so a photo labelled with the wrong format fails here
// too. A failed decode is recorded and gives an empty picture, which a size assertion in the
// caller then stops on.
image::RgbaImage decoded(const NormalizedAvatarPhoto& photo) {
  const auto format = photo.format == AvatarPhotoFormat::Png ? image::ImageFormat::Png : image::ImageFormat::Jpeg;
  auto image = image::decode_image_rgba(format, photo.bytes, {});
  EXPECT_TRUE(image);
  return image.value_or(image::RgbaImage{});
}

// There is no bounds check: x and y must lie inside the picture. In a picture 20 wide, pixel (2,
// 17) starts at byte (17 * 20 + 2) * 4 = 1368.
Rgba pixel(const image::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &image.pixels[(std::size_t{y} * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Compares the four channels separately, because JPEG shifts colours a little. A tolerance of 0
// asks for equality, which suits pictures that stay PNG.
bool near(Rgba a, Rgba b, int tolerance = 12) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance &&
         std::abs(a.a - b.a) <= tolerance;
}

constexpr Rgba kRed{255, 0, 0, 255}, kGreen{0, 200, 0, 255}, kBlue{0, 0, 255, 255}, kBlack{0, 0, 0, 255},
    kWhite{255, 255, 255, 255};

TEST(ProfileAvatarPhoto, WideOpaquePhotoBecomesTheMiddleSquareAsJpeg) {
  // Red and blue outside the middle 400 × 400 square, which is green.
  const auto rgba = picture(1'000, 400, [](std::uint32_t x, std::uint32_t) {
    // The middle square starts at column (1,000 - 400) / 2 = 300 and ends before column 700, so
    // the green covers it exactly.
    return x < 300 ? kRed : x >= 700 ? kBlue : kGreen;
  });
  // The opaque PNG must become a JPEG as well: the absence of transparency decides the output
  // format, not the input's format.
  for (const std::string& input : {as_jpeg(1'000, 400, rgba), as_png(1'000, 400, rgba)}) {
    auto photo = normalize_profile_avatar_photo(input);
    ASSERT_TRUE(photo);
    EXPECT_EQ(photo->format, AvatarPhotoFormat::Jpeg);
    EXPECT_LE(photo->bytes.size(), kAvatarPhotoOutputMaxBytes);
    const auto image = decoded(*photo);
    ASSERT_EQ(image.width, 256u);
    ASSERT_EQ(image.height, 256u);
    // The corners show a wrong cut: a square taken too far left brings red to x = 0, one too far
    // right brings blue to x = 255, and squeezing the whole width would show both.
    for (auto [x, y] : {std::pair{0u, 0u}, {255u, 0u}, {128u, 128u}, {0u, 255u}, {255u, 255u}}) {
      EXPECT_TRUE(near(pixel(image, x, y), kGreen, 24)) << x << "," << y;
    }
  }
}

TEST(ProfileAvatarPhoto, TransparencyStaysPngAtItsOwnSize) {
  // The half-transparent left side is what keeps the result a PNG. At 100 pixels the picture is
  // below the 256 of the wide photo and must not be enlarged.
  const auto rgba = picture(100, 100, [](std::uint32_t x, std::uint32_t) {
    return x < 50 ? Rgba{0, 0, 255, 128} : Rgba{255, 255, 0, 255};
  });
  auto photo = normalize_profile_avatar_photo(as_png(100, 100, rgba));
  ASSERT_TRUE(photo);
  EXPECT_EQ(photo->format, AvatarPhotoFormat::Png);
  const auto image = decoded(*photo);
  ASSERT_EQ(image.width, 100u);
  // Neither scaling nor lossy coding takes place, so the colours and the alpha of 128 must come
  // back exactly.
  EXPECT_TRUE(near(pixel(image, 10, 10), Rgba{0, 0, 255, 128}, 0));
  EXPECT_TRUE(near(pixel(image, 90, 10), Rgba{255, 255, 0, 255}, 0));
}

TEST(ProfileAvatarPhoto, OnePixelStaysOnePixel) {
  // One opaque and one fully transparent pixel, so that both kinds of picture pass through the
  // smallest size without a side becoming 0.
  for (const Rgba colour : {kRed, Rgba{10, 20, 30, 0}}) {
    auto photo = normalize_profile_avatar_photo(as_png(1, 1, picture(1, 1, [&](auto, auto) { return colour; })));
    ASSERT_TRUE(photo);
    const auto image = decoded(*photo);
    EXPECT_EQ(image.width, 1u);
    EXPECT_EQ(image.height, 1u);
  }
}

TEST(ProfileAvatarPhoto, OrientationIsAppliedBeforeTheSquareIsCut) {
  // Stored 40 × 20: the left half black. Turned a quarter clockwise it is 20 × 40 with the top half black.
  const auto rgba = picture(40, 20, [](std::uint32_t x, std::uint32_t) { return x < 20 ? kBlack : kWhite; });
  const std::string stored = as_jpeg(40, 20, rgba);
  struct Case {
    std::uint8_t orientation;
    Rgba top_left;
    Rgba bottom_left;
    Rgba top_right;
  };
  // With orientation 8 the stored left half ends up at the bottom, so the upright picture is white
  // above and black below. Three corners are enough to tell a left-right split from a top-bottom
  // one, and the two turns from each other.
  static constexpr Case kCases[] = {
      {1, kBlack, kBlack, kWhite},  // middle columns 10-29: black, then white
      {6, kBlack, kWhite, kBlack},  // middle rows 10-29 of the upright picture: black, then white
      {8, kWhite, kBlack, kWhite},
  };
  for (const Case& c : kCases) {
    auto photo = normalize_profile_avatar_photo(with_orientation(stored, c.orientation));
    ASSERT_TRUE(photo) << int(c.orientation);
    const auto image = decoded(*photo);
    ASSERT_EQ(image.width, 20u);
    // The points lie two pixels in from the corners, well away from the split in the middle at 10,
    // where JPEG blurs the edge.
    EXPECT_TRUE(near(pixel(image, 2, 2), c.top_left, 40)) << int(c.orientation);
    EXPECT_TRUE(near(pixel(image, 2, 17), c.bottom_left, 40)) << int(c.orientation);
    EXPECT_TRUE(near(pixel(image, 17, 2), c.top_right, 40)) << int(c.orientation);
  }
}

TEST(ProfileAvatarPhoto, FourInkJpegsComeOutInColour) {
  // Cyan ink only, stored inverted: no cyan is 255, full ink 0.
  const std::string cmyk = test_support::encode_jpeg(16, 16, 4, 95, [](std::vector<unsigned char>& row) {
    for (std::size_t i = 0; i < row.size(); i += 4) {
      // A zero in the first channel is full cyan. Read the other way round, these bytes would mean
      // full magenta, yellow and black ink, and the pixel would come out black instead of cyan.
      row[i] = 0;
      row[i + 1] = row[i + 2] = row[i + 3] = 255;
    }
  });
  auto photo = normalize_profile_avatar_photo(cmyk);
  ASSERT_TRUE(photo);
  EXPECT_TRUE(near(pixel(decoded(*photo), 8, 8), Rgba{0, 255, 255, 255}, 16));
}

TEST(ProfileAvatarPhoto, RefusalsLeaveNothing) {
  struct Case {
    const char* what;
    std::string bytes;
    AvatarPhotoRefusal refusal;
  };
  // The oversized input has 4 + (limit - 3) = limit + 1 bytes and starts like a PNG, so its size
  // is the reason for the refusal. The square picture needs 12,000 * 12,000 * 4 = 576,000,000
  // bytes but carries a single row, which keeps the test small.
  const Case cases[] = {
      {"empty", "", AvatarPhotoRefusal::Empty},
      {"one byte over the input limit", "\x89PNG" + std::string(kAvatarPhotoInputMaxBytes - 3, '\0'),
       AvatarPhotoRefusal::TooLarge},
      {"bmp", "BM" + std::string(60, '\0'), AvatarPhotoRefusal::Unrecognised},
      {"tiff", std::string("II*\0", 4) + std::string(60, '\0'), AvatarPhotoRefusal::Unrecognised},
      {"text", "a plain note", AvatarPhotoRefusal::Unrecognised},
      {"12,001 pixels wide", test_support::png(12'001, 1), AvatarPhotoRefusal::Undecodable},
      // Within the sides, but its pixels alone would pass the decoder's 536,870,912 bytes.
      {"12,000 pixels square", test_support::png(12'000, 12'000, 8, 0, 1), AvatarPhotoRefusal::Undecodable},
      {"png cut short", as_png(8, 8, picture(8, 8, [](auto, auto) { return kRed; })).substr(0, 50),
       AvatarPhotoRefusal::Undecodable},
  };
  for (const Case& c : cases) {
    auto photo = normalize_profile_avatar_photo(c.bytes);
    ASSERT_FALSE(photo) << c.what;
    EXPECT_EQ(photo.error(), c.refusal) << c.what;
  }
}

TEST(ProfileAvatarPhoto, JpegQualitiesAreTriedInTurn) {
  // Noise compresses badly, so each quality gives a clearly smaller file than the one before.
  std::mt19937 random(7);
  std::vector<std::uint8_t> rgb(256 * 256 * 3);
  for (auto& byte : rgb) byte = static_cast<std::uint8_t>(random());
  std::vector<std::size_t> sizes;
  for (const int quality : kAvatarJpegQualities)
    sizes.push_back(image::encode_jpeg_rgb(rgb, 256, 256, quality)->size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // With the limit set to exactly the size of quality i, the earlier qualities are too large and
    // i is the first that fits. A size equal to the limit is accepted.
    auto encoded = encode_avatar_jpeg(rgb, 256, sizes[i]);
    ASSERT_TRUE(encoded) << i;
    EXPECT_EQ(encoded->first, kAvatarJpegQualities[i]);
    EXPECT_EQ(encoded->second.size(), sizes[i]);
  }
  // One byte less than the smallest file leaves no quality to fall back on, and the result is
  // empty rather than oversized.
  EXPECT_FALSE(encode_avatar_jpeg(rgb, 256, sizes.back() - 1)) << "none fits";
}

}  // namespace profile_avatar_photo_test
}  // namespace nomvel::store
