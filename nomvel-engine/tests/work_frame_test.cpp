// Work frames: the area spans of one axis, the byte-ceiling sink, and the conversion over PNGs made here with the
// image codecs.

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/work_frame.hpp"
#include "nomvel/image/decoding.hpp"
#include "nomvel/image/encoding.hpp"

namespace work_frame_test {

using namespace nomvel::engine;
namespace image = nomvel::image;

using Spans = std::vector<std::vector<AreaSpan>>;

TEST(AreaSpans, SmallCasesGiveTheirOverlaps) {
  EXPECT_EQ(area_spans(4, 2, 0, 2), (Spans{{{0, 2}, {1, 2}}, {{2, 2}, {3, 2}}}));
  EXPECT_EQ(area_spans(3, 2, 0, 2), (Spans{{{0, 2}, {1, 1}}, {{1, 1}, {2, 2}}}));
  // Enlarging: each output pixel lies inside one source pixel.
  EXPECT_EQ(area_spans(2, 4, 0, 4), (Spans{{{0, 2}}, {{0, 2}}, {{1, 2}}, {{1, 2}}}));
  EXPECT_EQ(area_spans(7, 7, 0, 7), (Spans{{{0, 7}}, {{1, 7}}, {{2, 7}}, {{3, 7}}, {{4, 7}}, {{5, 7}}, {{6, 7}}}));
  // A part of the range is the same part of the whole.
  const Spans whole = area_spans(3, 2, 0, 2);
  EXPECT_EQ(area_spans(3, 2, 1, 2), Spans(whole.begin() + 1, whole.end()));
  EXPECT_TRUE(area_spans(3, 0, 0, 1).empty());
  EXPECT_TRUE(area_spans(3, 2, 2, 2).empty());
}

// For every pair: one list per output index, weights at least 1 adding up to S, sources increasing by one, and the
// lists covering every source index in order (a source shared by two outputs ends one and starts the next).
TEST(AreaSpans, EveryOutputGetsWeightsThatAddUpToTheSourceSize) {
  struct Case {
    std::uint32_t source;
    std::uint32_t output;
  };
  static constexpr Case kCases[] = {{1, 1},     {2, 1},     {4'096, 1},   {4'096, 640}, {2'250, 351},
                                    {3'840, 480}, {2'400, 300}, {640, 4'096}, {4'096, 4'096}, {4'095, 4'096},
                                    {1, 4'096}, {997, 13},  {13, 997},    {4'096, 4'095}};
  for (const Case& c : kCases) {
    const Spans spans = area_spans(c.source, c.output, 0, c.output);
    ASSERT_EQ(spans.size(), c.output) << c.source << "/" << c.output;
    std::uint32_t next = 0;
    for (const auto& list : spans) {
      ASSERT_FALSE(list.empty());
      std::uint64_t sum = 0;
      EXPECT_TRUE(list.front().source == next || list.front().source + 1 == next) << c.source << "/" << c.output;
      for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_GE(list[i].weight, 1u);
        if (i > 0) EXPECT_EQ(list[i].source, list[i - 1].source + 1);
        sum += list[i].weight;
      }
      EXPECT_EQ(sum, c.source) << c.source << "/" << c.output;
      next = list.back().source + 1;
    }
    EXPECT_EQ(next, c.source) << c.source << "/" << c.output;
  }
}

TEST(WorkFrameSink, TakesExactlyTheCeilingAndRefusesAWriteThatCrossesIt) {
  WorkFrameSink sink;
  const std::string half(kWorkFrameSinkCeiling / 2, 'h');
  EXPECT_EQ(sink.write(half), half.size());
  EXPECT_EQ(sink.write(half), half.size());
  EXPECT_EQ(sink.bytes().size(), 1'048'576u);
  EXPECT_EQ(sink.write("x"),
            std::unexpected(WorkFrameError{WorkFrameErrorKind::Other, "Work frame output exceeds its byte ceiling"}));
  EXPECT_EQ(sink.bytes().size(), 1'048'576u);

  WorkFrameSink other;
  ASSERT_TRUE(other.write("abc"));
  EXPECT_FALSE(other.write(std::string(kWorkFrameSinkCeiling - 2, 'o')));
  EXPECT_EQ(other.bytes(), "abc") << "a refused write takes nothing";
}

// Colours are weighted by alpha, alpha by area, both rounded half up.
TEST(WorkFrameResampling, AveragesColourByAlphaAndAlphaByArea) {
  struct Case {
    std::vector<std::uint8_t> source;  // a row of pixels
    std::vector<std::uint8_t> output;  // their one average
  };
  const Case cases[] = {
      {{200, 100, 0, 255, 0, 0, 0, 0}, {200, 100, 0, 128}},       // a transparent pixel adds no colour
      {{10, 20, 30, 255, 11, 20, 30, 255}, {11, 20, 30, 255}},    // 10.5 rounds up
      {{0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0}},                   // nothing visible
      {{255, 0, 0, 255, 0, 0, 255, 85}, {191, 0, 64, 170}},       // 255·255/340 = 191.25; 255·85/340 = 63.75
  };
  for (const Case& c : cases) {
    const WorkFrameLayout layout{0, 0, 2, 1, 1, 1};
    EXPECT_EQ(resample_area(c.source, 2, layout), c.output);
  }
  // Three pixels into two: each output is two thirds of its outer pixel and one third of the middle one
  // (red (2·0 + 90) / 3 = 30 and (90 + 2·240) / 3 = 190; green (2·10 + 0) / 3 = 6.67 rounds up to 7).
  const std::vector<std::uint8_t> row{0, 10, 0, 255, 90, 0, 30, 255, 240, 0, 3, 255};
  EXPECT_EQ(resample_area(row, 3, WorkFrameLayout{0, 0, 3, 1, 2, 1}),
            (std::vector<std::uint8_t>{30, 7, 10, 255, 190, 0, 12, 255}));
}

TEST(WorkFrameLayoutTest, FitBringsTheLongerSideTo640AndTheDefaultCropsTo320By240) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    bool fit;
    WorkFrameLayout layout;
  };
  static constexpr Case kCases[] = {
      {4'096, 2'250, true, {0, 0, 4'096, 2'250, 640, 351}},
      {2'250, 4'096, true, {0, 0, 2'250, 4'096, 351, 640}},
      {640, 100, true, {0, 0, 640, 100, 640, 100}},
      {4'096, 1, true, {0, 0, 4'096, 1, 640, 1}},
      {1'280, 720, false, {160, 0, 960, 720, 320, 240}},  // wide: the middle columns
      {800, 2'000, false, {0, 0, 800, 600, 320, 240}},    // tall: the first rows
      {200, 100, false, {33, 0, 133, 100, 133, 100}},     // small: never enlarged
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(work_frame_layout(c.width, c.height, {c.fit}), c.layout) << c.width << "x" << c.height << c.fit;
  }
}

std::vector<std::uint8_t> noise(std::uint32_t width, std::uint32_t height, bool opaque) {
  std::vector<std::uint8_t> out(std::size_t{width} * height * 4);
  std::uint32_t state = 99;
  for (std::size_t i = 0; i < out.size(); ++i) {
    state = state * 1'664'525u + 1'013'904'223u;
    out[i] = opaque && i % 4 == 3 ? 255 : static_cast<std::uint8_t>(state >> 24);
  }
  return out;
}

std::string png_of(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) {
  return image::encode_png_rgba(rgba, width, height).value();
}

TEST(WorkFrameConversion, FitsACaptureAndWritesAPngOfTheAveragedPixels) {
  // A gradient: the frame holds the averaged pixels, losslessly.
  std::vector<std::uint8_t> rgba(1'300 * 2 * 4);
  for (std::size_t p = 0; p < rgba.size() / 4; ++p) {
    const std::size_t x = p % 1'300;
    const std::uint8_t shade = static_cast<std::uint8_t>(x / 2);
    rgba[p * 4] = shade;
    rgba[p * 4 + 1] = 7;
    rgba[p * 4 + 2] = 255 - shade;
    rgba[p * 4 + 3] = 255;
  }
  const auto frame = encode_work_frame(png_of(rgba, 1'300, 2), 1'300, 2, {true});
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 640u);
  EXPECT_EQ(frame->height, 1u);
  const auto decoded = image::decode_image_rgba(image::ImageFormat::Png, frame->png, {});
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 640u);
  EXPECT_EQ(decoded->pixels, resample_area(rgba, 1'300, work_frame_layout(1'300, 2, {true})));
}

TEST(WorkFrameConversion, RefusesInputOutsideItsLimits) {
  const std::string good = png_of(noise(8, 6, true), 8, 6);
  std::string sixteen_bit = png_of(noise(8, 6, true), 8, 6);
  sixteen_bit[24] = 16;
  std::string grey = good;
  grey[25] = 0;
  std::string interlaced = good;
  interlaced[28] = 1;
  std::string palette = good;
  palette[25] = 3;
  std::string padded = good;
  padded.resize(kWorkFrameInputMaxBytes + 1, '\0');
  struct Case {
    const char* what;
    std::string png;
    std::uint32_t width;
    std::uint32_t height;
  };
  const Case cases[] = {
      {"shorter than the header", good.substr(0, 32), 8, 6},
      {"longer than 16 MiB", padded, 8, 6},
      {"another size claimed", good, 8, 7},
      {"no width", good, 0, 6},
      {"a side over 4096", good, 4'097, 6},
      {"over 9,216,000 pixels", good, 4'096, 2'251},
      {"16 bits", sixteen_bit, 8, 6},
      {"grey", grey, 8, 6},
      {"interlaced", interlaced, 8, 6},
      {"a palette", palette, 8, 6},
      {"one pixel narrower claimed", good, 7, 6},
      {"not a PNG", std::string(40, 'j'), 8, 6},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_work_frame(c.png, c.width, c.height, {true}), std::nullopt) << c.what;
  EXPECT_TRUE(encode_work_frame(good, 8, 6, {true}));
  // A file cut after its header does not decode.
  EXPECT_EQ(encode_work_frame(good.substr(0, 33) + std::string(good.size() - 33, '\0'), 8, 6, {true}), std::nullopt);
}

ScreenshotCrop region(double x, double y, double width, double height, double viewport_width,
                      double viewport_height, std::uint8_t mode = 1) {
  return ScreenshotCrop{x, y, width, height, viewport_width, viewport_height, mode};
}

TEST(CropPlan, TheRegionBecomesWholeDevicePixelsOfAnUndistortedCapture) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::uint32_t width;
    std::uint32_t height;
    ScreenshotCrop request;
    std::optional<std::array<std::uint32_t, 4>> crop;  // left, top, width, height
  };
  const Case cases[] = {
      {"the largest capture", 4'096, 2'250, region(0, 0, 10, 10, 4'096, 2'250), {{0, 0, 10, 10}}},
      {"one row more", 4'096, 2'251, region(0, 0, 10, 10, 4'096, 2'251), std::nullopt},
      {"a mode without bit 0", 100, 100, region(0, 0, 10, 10, 100, 100, 2), std::nullopt},
      {"a non-finite value", 100, 100, region(0, 0, inf, 10, 100, 100), std::nullopt},
      {"no width", 100, 100, region(0, 0, 0, 10, 100, 100), std::nullopt},
      {"a negative corner", 100, 100, region(-1, 0, 10, 10, 100, 100), std::nullopt},
      {"no viewport", 100, 100, region(0, 0, 10, 10, 0, 100), std::nullopt},
      {"past the viewport by a fraction", 100, 100, region(90.5, 0, 9.6, 10, 100, 100), std::nullopt},
      {"scales 1.000 and 1.006", 1'000, 1'006, region(0, 0, 10, 10, 1'000, 1'000), std::nullopt},
      {"scales 1.000 and 1.004", 1'000, 1'004, region(0, 0, 10, 10, 1'000, 1'000), {{0, 0, 10, 10}}},
      {"no whole pixel", 100, 100, region(0.2, 0, 0.6, 10, 100, 100), std::nullopt},
      {"edges rounded inwards", 200, 200, region(10.2, 20.7, 30.5, 40, 100, 100), {{21, 42, 60, 79}}},
      {"a sub-pixel grid", 100, 100, region(0.5, 0.5, 1, 1, 100, 100), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto plan = compute_crop(c.width, c.height, c.request);
    ASSERT_EQ(plan.has_value(), c.crop.has_value());
    if (!plan) continue;
    EXPECT_EQ((std::array{plan->left, plan->top, plan->width, plan->height}), *c.crop);
    EXPECT_EQ(plan->source_width, c.width);
    EXPECT_EQ(plan->source_height, c.height);
  }
}

TEST(WorkFrameConversion, ACropKeepsAtMost320By240CssPixelsOfItsRegion) {
  struct Case {
    const char* what;
    std::uint32_t width;
    std::uint32_t height;
    ScreenshotCrop request;
    std::uint32_t out_width;
    std::uint32_t out_height;
  };
  const Case cases[] = {
      {"100 x 100 at two device pixels a CSS pixel", 400, 400, region(10, 10, 100, 100, 200, 200), 100, 100},
      {"1,000 x 100 at one", 1'200, 300, region(0, 0, 1'000, 100, 1'200, 300), 320, 32},
      {"a sliver stays one pixel", 400, 400, region(0, 0, 400, 1, 400, 400), 320, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto frame = encode_work_frame(png_of(noise(c.width, c.height, true), c.width, c.height), c.width,
                                         c.height, {false, c.request});
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, c.out_width);
    EXPECT_EQ(frame->height, c.out_height);
  }
  // The whole frame keeps its shape within 640 pixels.
  EXPECT_EQ(work_frame_layout(1'280, 800, {true}), (WorkFrameLayout{0, 0, 1'280, 800, 640, 400}));
  EXPECT_EQ(work_frame_layout(600, 2'000, {true}), (WorkFrameLayout{0, 0, 600, 2'000, 192, 640}));
  for (const auto [width, height, out_width, out_height] :
       {std::array<std::uint32_t, 4>{1'280, 800, 640, 400}, std::array<std::uint32_t, 4>{600, 2'000, 192, 640}}) {
    const auto frame = encode_work_frame(
        png_of(std::vector<std::uint8_t>(std::size_t{width} * height * 4, 90), width, height), width, height, {true});
    ASSERT_TRUE(frame);
    EXPECT_EQ(std::pair(frame->width, frame->height), std::pair(out_width, out_height));
  }
  // A region the capture cannot give makes no frame.
  EXPECT_FALSE(encode_work_frame(png_of(noise(100, 100, true), 100, 100), 100, 100,
                                 {false, region(0, 0, 10, 10, 50, 100)}));
  // A transparent region is transparent black, alpha included.
  const auto clear = encode_work_frame(png_of(std::vector<std::uint8_t>(64 * 64 * 4, 0), 64, 64), 64, 64,
                                       {false, region(0, 0, 32, 32, 64, 64)});
  ASSERT_TRUE(clear);
  const auto decoded = image::decode_image_rgba(image::ImageFormat::Png, clear->png, {});
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->pixels, std::vector<std::uint8_t>(32 * 32 * 4, 0));
}

// Noise does not compress: 640 × 480 RGBA is more than 1 MiB as PNG, and the sink refuses it as it is written.
TEST(WorkFrameConversion, AFrameOverTheCeilingIsNeverDeliveredCut) {
  EXPECT_EQ(encode_work_frame(png_of(noise(640, 480, false), 640, 480), 640, 480, {true}), std::nullopt);
  const auto smaller = encode_work_frame(png_of(noise(640, 400, false), 640, 400), 640, 400, {true});
  ASSERT_TRUE(smaller);
  EXPECT_LE(smaller->png.size(), kWorkFrameSinkCeiling);
}

}  // namespace work_frame_test
