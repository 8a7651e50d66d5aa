#include "nomvel/platform/win32/caption_paint.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace caption_paint_test {

using namespace nomvel::platform::win32;

TEST(CaptionMetrics, TheGroupScalesWithTheDpiAndHalvesRoundAwayFromZero) {
  struct Row {
    UINT dpi;
    CaptionMetrics expected;
  };
  const std::vector<Row> rows{
      {96, {1.0, 44, 3, 138, 32, 26}},
      {144, {1.5, 66, 5, 208, 48, 38}},
      {192, {2.0, 88, 6, 276, 64, 52}},
      // Below 96 DPI the group keeps its CSS size.
      {72, {1.0, 44, 3, 138, 32, 26}},
  };
  for (const Row& row : rows) EXPECT_EQ(caption_metrics(row.dpi), row.expected) << row.dpi;
}

struct Rgba {
  int red;
  int green;
  int blue;
  int alpha;
};

// One rendering and the pixel at a CSS-px offset from a button cell's centre.
struct Probe {
  CaptionRenderInput input;
  std::vector<std::uint32_t> pixels;
  CaptionMetrics metrics;

  explicit Probe(const CaptionRenderInput& with) : input(with), metrics(caption_metrics(with.dpi)) {
    pixels.assign(static_cast<std::size_t>(metrics.group_width * metrics.group_height), 0xDEADBEEF);
    EXPECT_TRUE(render_caption_controls(input, pixels));
  }
  std::uint32_t at_column(std::int32_t column, std::int32_t row) const {
    return pixels[static_cast<std::size_t>(row * metrics.group_width + column)];
  }
  std::uint32_t at(CaptionButton button, double dx, double dy) const {
    const std::int32_t cell_left = metrics.gap + static_cast<std::int32_t>(button) * metrics.button_width;
    const auto column =
        cell_left + static_cast<std::int32_t>(std::floor(metrics.button_width / 2.0 + dx * metrics.scale));
    const auto row = static_cast<std::int32_t>(std::floor(metrics.group_height / 2.0 + dy * metrics.scale));
    return at_column(column, row);
  }
};

void expect_pixel(std::uint32_t pixel, Rgba expected, const std::string& where) {
  EXPECT_NEAR(pixel_red(pixel), expected.red, 1) << where;
  EXPECT_NEAR(pixel_green(pixel), expected.green, 1) << where;
  EXPECT_NEAR(pixel_blue(pixel), expected.blue, 1) << where;
  EXPECT_NEAR(pixel_alpha(pixel), expected.alpha, 1) << where;
}

constexpr HighContrastColors kScheme{{10, 20, 30}, {200, 210, 220}, {0, 120, 215}, {255, 255, 255}, {128, 128, 128}};

// Points, in CSS px from the cell centre: inside the plate away from every glyph; on the minimize stroke; on both
// close strokes; on the restore glyph's front square and nowhere on the maximize square.
constexpr double kPlateX = -12, kPlateY = -8;
constexpr double kStrokeY = 0.5;
constexpr double kRestoreY = -2.5;

TEST(CaptionPaint, PlatesGlyphsAndTheirStrengthsFollowTheButtonsStateAtEveryDpi) {
  using enum CaptionButton;
  struct Row {
    const char* name;
    std::function<void(CaptionRenderInput&)> set;
    CaptionButton button;
    double dx, dy;
    Rgba expected;  // premultiplied
  };
  const std::vector<Row> rows{
      {"light, hovered close: full red plate",
       [](auto& in) { in.hovered = Close; },
       Close,
       kPlateX,
       kPlateY,
       {196, 43, 28, 255}},
      {"pressed close: the plate at 0.85",
       [](auto& in) { in.hovered = in.pressed = Close; },
       Close,
       kPlateX,
       kPlateY,
       {167, 37, 24, 217}},
      {"hovered close: a white cross over the plate",
       [](auto& in) { in.hovered = Close; },
       Close,
       0,
       0,
       {249, 234, 232, 255}},
      {"hovered minimize: black plate at 0.1",
       [](auto& in) { in.hovered = Minimize; },
       Minimize,
       kPlateX,
       kPlateY,
       {0, 0, 0, 26}},
      {"pressed minimize: black plate at 0.18",
       [](auto& in) { in.hovered = in.pressed = Minimize; },
       Minimize,
       kPlateX,
       kPlateY,
       {0, 0, 0, 46}},
      {"hovered maximize: black plate at 0.1",
       [](auto& in) { in.hovered = Maximize; },
       Maximize,
       kPlateX,
       kPlateY,
       {0, 0, 0, 26}},
      {"hovered minimize: grey 24 at 0.9 over the plate",
       [](auto& in) { in.hovered = Minimize; },
       Minimize,
       0,
       kStrokeY,
       {22, 22, 22, 232}},
      {"active window: glyph grey 24 at 0.9, no plate", [](auto&) {}, Minimize, 0, kStrokeY, {22, 22, 22, 230}},
      {"no plate without a hover", [](auto&) {}, Close, kPlateX, kPlateY, {0, 0, 0, 0}},
      {"inactive window: glyph at 0.65", [](auto& in) { in.active = false; }, Minimize, 0, kStrokeY, {16, 16, 16, 166}},
      {"inactive window, hovered button: glyph at 0.9",
       [](auto& in) { in.active = false, in.hovered = Minimize; },
       Minimize,
       0,
       kStrokeY,
       {22, 22, 22, 232}},
      {"unavailable maximize: glyph at 0.36",
       [](auto& in) { in.maximized = true, in.available[1] = false, in.hovered = Maximize; },
       Maximize,
       0,
       kRestoreY,
       {9, 9, 9, 92}},
      {"unavailable maximize: never a plate",
       [](auto& in) { in.available[1] = false, in.hovered = Maximize; },
       Maximize,
       kPlateX,
       kPlateY,
       {0, 0, 0, 0}},
      {"maximized: the restore glyph",
       [](auto& in) { in.maximized = true; },
       Maximize,
       0,
       kRestoreY,
       {22, 22, 22, 230}},
      {"not maximized: the square glyph misses that point", [](auto&) {}, Maximize, 0, kRestoreY, {0, 0, 0, 0}},
      {"dark: white glyphs", [](auto& in) { in.dark = true; }, Minimize, 0, kStrokeY, {230, 230, 230, 230}},
      {"dark: white plate at 0.1",
       [](auto& in) { in.dark = true, in.hovered = Maximize; },
       Maximize,
       kPlateX,
       kPlateY,
       {26, 26, 26, 26}},
      {"high contrast: opaque window colour",
       [](auto& in) { in.high_contrast = kScheme; },
       Close,
       kPlateX,
       kPlateY,
       {10, 20, 30, 255}},
      {"high contrast: window text glyph",
       [](auto& in) { in.high_contrast = kScheme; },
       Minimize,
       0,
       kStrokeY,
       {200, 210, 220, 255}},
      {"high contrast: highlight plate",
       [](auto& in) { in.high_contrast = kScheme, in.hovered = Close; },
       Close,
       kPlateX,
       kPlateY,
       {0, 120, 215, 255}},
      {"high contrast: highlight text on the hovered glyph",
       [](auto& in) { in.high_contrast = kScheme, in.hovered = Close; },
       Close,
       0,
       0,
       {255, 255, 255, 255}},
      {"high contrast: grey text for an unavailable button",
       [](auto& in) { in.high_contrast = kScheme, in.maximized = true, in.available[1] = false; },
       Maximize,
       0,
       kRestoreY,
       {128, 128, 128, 255}},
  };
  for (const UINT dpi : {96u, 144u}) {
    for (const Row& row : rows) {
      CaptionRenderInput input;
      input.dpi = dpi;
      row.set(input);
      const Probe probe(input);
      expect_pixel(probe.at(row.button, row.dx, row.dy), row.expected,
                   std::string(row.name) + " at " + std::to_string(dpi) + " DPI");
    }
  }
}

TEST(CaptionPaint, PixelsOutsideTheCellsKeepTheBackgroundAndEveryPixelIsPremultiplied) {
  for (const UINT dpi : {96u, 144u, 192u}) {
    CaptionRenderInput light;
    light.dpi = dpi;
    light.hovered = CaptionButton::Close;
    light.focused = CaptionButton::Minimize;
    const Probe plain(light);
    // The leading gap and the trailing gap are outside every cell.
    const std::int32_t right = plain.metrics.group_width - 1;
    for (const std::int32_t column : {0, plain.metrics.gap - 1, right}) {
      EXPECT_EQ(plain.at_column(column, plain.metrics.group_height / 2), 0u) << dpi << " column " << column;
    }
    for (const std::uint32_t pixel : plain.pixels) {
      ASSERT_LE(pixel_red(pixel), pixel_alpha(pixel));
      ASSERT_LE(pixel_green(pixel), pixel_alpha(pixel));
      ASSERT_LE(pixel_blue(pixel), pixel_alpha(pixel));
    }
    light.high_contrast = kScheme;
    const Probe contrast(light);
    expect_pixel(contrast.at_column(0, 0), {10, 20, 30, 255}, "high-contrast background at " + std::to_string(dpi));
    expect_pixel(contrast.at_column(right, contrast.metrics.group_height - 1), {10, 20, 30, 255},
                 "high-contrast background at " + std::to_string(dpi));
  }
}

TEST(CaptionPaint, TheFocusRingRunsInsideThePlatesEdgeOnlyOnTheFocusedButton) {
  CaptionRenderInput input;
  input.focused = CaptionButton::Close;
  const Probe focused(input);
  // At 96 DPI the ring's centre line (1 CSS px inside the plate's top edge) falls between rows 3 and 4.
  const std::int32_t centre = focused.metrics.gap + 2 * focused.metrics.button_width + focused.metrics.button_width / 2;
  expect_pixel(focused.at_column(centre, 3), {12, 12, 12, 128}, "ring above its centre line");
  expect_pixel(focused.at_column(centre, 4), {12, 12, 12, 128}, "ring below its centre line");
  EXPECT_EQ(focused.at_column(centre, 1), 0u);
  EXPECT_EQ(focused.at_column(centre - focused.metrics.button_width, 3), 0u) << "the maximize cell has no ring";
}

TEST(CaptionPaint, ABufferSmallerThanTheGroupIsRefusedUntouched) {
  std::vector<std::uint32_t> pixels(138 * 32 - 1, 7);
  EXPECT_FALSE(render_caption_controls({}, pixels));
  for (const std::uint32_t pixel : pixels) ASSERT_EQ(pixel, 7u);
}

}  // namespace caption_paint_test
