#include "nomvel/engine/media_admission.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nomvel/image/decoding.hpp"
#include "nomvel/image/encoding.hpp"

namespace media_admission_test {

using namespace nomvel::engine;
namespace image = nomvel::image;

TEST(MediaCommand, EachKindAsksTheRecorderInItsOwnWords) {
  const MediaNodeRef node{1, 2, 3, 4};
  struct Case {
    bool crop;
    std::uint8_t kind;
    std::optional<MediaCommand> command;
  };
  const Case cases[] = {
      {false, 0, MediaCommand{R"(M1:{"i":1,"g":2,"k":3,"n":4,"q":1500})", false, false}},
      {false, 1, MediaCommand{R"(M1:{"i":1,"g":2,"k":3,"n":4,"q":1500,"p":1})", true, false}},
      {false, 2, MediaCommand{R"(M1:{"i":1,"g":2,"k":3,"n":4,"q":1500,"p":2})", false, true}},
      {false, 3, MediaCommand{R"(U1:{"i":1,"g":2,"k":3,"n":4})", false, true}},
      {true, 0, MediaCommand{R"(V1:{"i":1,"g":2,"k":3,"n":4})", false, false}},
      {false, 4, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(record_media_command(node, c.crop, c.kind, 1'500), c.command) << +c.kind;
  EXPECT_FALSE(record_media_command(node, false, 0, 1'501));
  EXPECT_FALSE(record_media_command(MediaNodeRef{1, 2, 0, 4}, false, 0, 100));
}

std::vector<std::uint8_t> noise(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out(std::size_t{width} * height * 4);
  std::uint32_t state = 7;
  for (std::size_t i = 0; i < out.size(); ++i) {
    state = state * 1'664'525u + 1'013'904'223u;
    out[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(state >> 24);
  }
  return out;
}
std::string png(std::uint32_t width, std::uint32_t height) {
  return image::encode_png_rgba(std::vector<std::uint8_t>(std::size_t{width} * height * 4, 200), width, height)
      .value();
}

TEST(MediaAdmission, BytesAreBoundedByKindDecodedWithinLimitsAndShrunkIntoTheFirstBox) {
  const std::string small = png(100, 50);
  struct Case {
    const char* what;
    std::string bytes;
    std::uint8_t kind;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    bool decoded = true;
  };
  const Case cases[] = {
      {"kind 0 over 524,288 bytes", small + std::string(524'289 - small.size(), '\0'), 0, std::nullopt, false},
      {"kind 1 over 65,536 bytes", small + std::string(65'537 - small.size(), '\0'), 1, std::nullopt, false},
      {"kind 2 over 1,048,576 bytes", small + std::string(1'048'577 - small.size(), '\0'), 2, std::nullopt, false},
      {"an unknown kind", small, 3, std::nullopt, false},
      {"wider than the decoder takes", png(2'049, 1), 0, std::nullopt},
      {"a BMP", "BM" + std::string(60, '\0'), 0, std::nullopt, false},
      {"a TIFF", "II*\0" + std::string(60, '\0'), 0, std::nullopt, false},
      {"never enlarged", small, 1, std::pair{100U, 50U}},
      {"a wide image", png(1'000, 100), 0, std::pair{320U, 32U}},
      {"a tall image", png(100, 1'000), 0, std::pair{24U, 240U}},
      {"a JPEG", image::encode_jpeg_rgb(std::vector<std::uint8_t>(640 * 480 * 3, 90), 640, 480, 80).value(), 0,
       std::pair{320U, 240U}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t decodes = 0;
    const auto shrunk = shrink_recorded_media(c.bytes, c.kind, &decodes);
    EXPECT_EQ(decodes, c.decoded ? 1U : 0U);
    ASSERT_EQ(shrunk.has_value(), c.size.has_value());
    if (!shrunk) continue;
    EXPECT_EQ(std::pair(shrunk->width, shrunk->height), *c.size);
    const auto back = image::decode_image_rgba(image::ImageFormat::Png, shrunk->png, {});
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, shrunk->width);
  }
}

TEST(MediaAdmission, TheBuilderHasTheLastWord) {
  MediaRecordingContext context{{5, 6}, [] { return true; }};
  const auto item = admit_recorded_media(context, png(1'000, 100), "extra", kRecordedMediaFetched);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->width, 320);
  EXPECT_EQ(item->height, 32);
  EXPECT_EQ(item->context, (std::array<std::uint64_t, 2>{5, 6}));
  EXPECT_EQ(item->extra, "extra");

  // A capture of a context that moved on.
  MediaRecordingContext gone{{5, 6}, [] { return false; }};
  EXPECT_FALSE(admit_recorded_media(gone, png(100, 50), {}, kRecordedMediaCapture));
  EXPECT_TRUE(admit_recorded_media(gone, png(100, 50), {}, kRecordedMediaFetched));
  // The first box always encodes, so a detailed 320 x 240 image meets the builder's byte limit there and is refused.
  const std::string detailed = image::encode_png_rgba(noise(320, 240), 320, 240).value();
  EXPECT_FALSE(admit_recorded_media(context, detailed, {}, kRecordedMediaCapture));

  struct Row {
    std::uint16_t width;
    std::uint16_t height;
    std::size_t bytes;
    bool built;
  };
  const Row rows[] = {{320, 240, 65'536, true}, {321, 10, 10, false}, {10, 241, 10, false},
                      {0, 10, 10, false},       {10, 10, 65'537, false}, {10, 10, 0, false}};
  for (const Row& row : rows) {
    RecordedMediaItem candidate{std::string(row.bytes, 'x'), row.width, row.height, kRecordedMediaFetched, {}, {}};
    EXPECT_EQ(build_recorded_media_item(candidate, true).has_value(), row.built) << row.width << "x" << row.height;
  }
}

}  // namespace media_admission_test
