/*
 * Checks the caption button group from its arithmetic up to a presented window. The metrics and
 * pixel tests need no window: Probe renders into its own buffer and reads single pixels at points
 * given in CSS px, so one table of colours serves several DPIs. The CaptionSurface tests run on an
 * in-memory display with a manual loop, where the display node, the paint object's counters and
 * the logged lines show which work was done, skipped or refused.
 */
#include "nomvel/platform/win32/caption_paint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "nomvel/platform/manual_loop.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"

namespace caption_paint_test {

using namespace nomvel::platform::win32;

// The group width is three buttons plus two gaps, added after rounding: at 144 DPI the gap is 3 ×
// 1.5 = 4.5, rounded to 5, and 3 × 66 + 2 × 5 = 208. The last value is the group height less two
// rounded gaps, 48 − 10 = 38, where scaling 26 directly would give 39.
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

  // The buffer is sized in the body because metrics is declared after pixels and so is initialised
  // after it. It has exactly the group's size, the smallest the renderer accepts, and its non-zero
  // filler makes a pixel that was never written fail wherever 0 is expected.
  explicit Probe(const CaptionRenderInput& with) : input(with), metrics(caption_metrics(with.dpi)) {
    pixels.assign(static_cast<std::size_t>(metrics.group_width * metrics.group_height), 0xDEADBEEF);
    EXPECT_TRUE(render_caption_controls(input, pixels));
  }
  // Takes device pixels from the group's top-left corner, in rows without padding. Nothing is
  // range-checked, so the point must lie inside the group.
  std::uint32_t at_column(std::int32_t column, std::int32_t row) const {
    return pixels[static_cast<std::size_t>(row * metrics.group_width + column)];
  }
  // The enumerator's value is the cell's place from the left, with Close at 2. The scaled offset
  // is floored to the pixel that contains the point: Close at (-12, -8) is column 3 + 88 + 10 =
  // 101, row 8 at 96 DPI, and column 5 + 132 + 15 = 152, row 12 at 144 DPI.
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

// In order: window, window text, highlight, highlight text and grey text, as the high-contrast
// rows below use them. The five colours differ, so two roles mixed up would show in the pixel.
constexpr HighContrastColors kScheme{{10, 20, 30}, {200, 210, 220}, {0, 120, 215}, {255, 255, 255}, {128, 128, 128}};

// Points, in CSS px from the cell centre: inside the plate away from every glyph; on the minimize stroke; on both
// close strokes; on the restore glyph's front square and nowhere on the maximize square.
constexpr double kPlateX = -12, kPlateY = -8;
// Lands in row 16 at 96 DPI (16.5 floored) and in row 24 at 144 DPI (24.75 floored).
constexpr double kStrokeY = 0.5;
constexpr double kRestoreY = -2.5;

TEST(CaptionPaint, PlatesGlyphsAndTheirStrengthsFollowTheButtonsStateAtEveryDpi) {
  using enum CaptionButton;
  struct Row {
    const char* name;
    // Edits a default input, which is light, active, not maximized and without a hover, so a row
    // states just what differs.
    std::function<void(CaptionRenderInput&)> set;
    CaptionButton button;
    double dx, dy;
    Rgba expected;  // premultiplied
  };
  // Expected values are colour times strength, rounded. Pressed close: 196 × 0.85 = 166.6, so 167.
  // White cross over the red plate: 255 × 0.9 + 196 × 0.1 = 249. Glyph over a black plate: 24 ×
  // 0.9 gives 22, and alpha is 0.9 + 0.1 × 0.1 = 0.91, so 232, against 230 without a plate.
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
  // The probed points scale with the DPI, so both passes must give the same colours. Each row
  // starts from a fresh input.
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
    // The plate lies in the cell beside the trailing gap and the ring in the cell beside the
    // leading gap, so either one spilling over would colour a probed column.
    light.hovered = CaptionButton::Close;
    light.focused = CaptionButton::Minimize;
    const Probe plain(light);
    // The leading gap and the trailing gap are outside every cell.
    const std::int32_t right = plain.metrics.group_width - 1;
    // At 96 DPI these are columns 0, 2 and 137, while the cells cover 3 to 134.
    for (const std::int32_t column : {0, plain.metrics.gap - 1, right}) {
      EXPECT_EQ(plain.at_column(column, plain.metrics.group_height / 2), 0u) << dpi << " column " << column;
    }
    // No premultiplied channel can exceed its alpha. ASSERT stops at the first offender instead of
    // reporting thousands of pixels.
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
  // The stroke covers half of each of the two rows, so grey 24 comes out as 12 with alpha 128.
  // Without a hover there is no plate to blend with.
  expect_pixel(focused.at_column(centre, 3), {12, 12, 12, 128}, "ring above its centre line");
  expect_pixel(focused.at_column(centre, 4), {12, 12, 12, 128}, "ring below its centre line");
  EXPECT_EQ(focused.at_column(centre, 1), 0u);
  EXPECT_EQ(focused.at_column(centre - focused.metrics.button_width, 3), 0u) << "the maximize cell has no ring";
}

// The default input needs 138 × 32 = 4,416 pixels and this buffer has 4,415. The surviving filler
// shows that the size is checked before the first write.
TEST(CaptionPaint, ABufferSmallerThanTheGroupIsRefusedUntouched) {
  std::vector<std::uint32_t> pixels(138 * 32 - 1, 7);
  EXPECT_FALSE(render_caption_controls({}, pixels));
  for (const std::uint32_t pixel : pixels) ASSERT_EQ(pixel, 7u);
}

// A window procedure is a plain function without a context argument, so it finds the running
// test's window system here. SetUp must set this before it registers the class and creates
// windows.
WindowSystem* system_in_test = nullptr;
LRESULT plain_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return system_in_test->DefWindowProcW(window, message, wparam, lparam);
}

// The layered, click-through surface window on the in-memory display, and a plain popup that refuses presentations.
struct CaptionSurface : ::testing::Test {
  // The loop, the display and the window system are each built from members above them, so this
  // order of declaration must stay.
  nomvel::platform::ManualClock clock;
  nomvel::platform::ManualLoop loop{clock};
  FakeDisplay display{loop};
  WindowSystem ws{loop, display};
  std::vector<std::string> lines;
  HWND surface = kNoWindow;
  HWND plain = kNoWindow;
  void SetUp() override {
    system_in_test = &ws;
    ASSERT_NE(ws.RegisterClassW(WNDCLASSW{plain_proc, u"Plain"}), 0);
    surface = ws.CreateWindowExW(WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW, u"Plain", u"",
                                 WS_POPUP | WS_VISIBLE, 0, 0, 1, 1, kNoWindow);
    plain = ws.CreateWindowExW(0, u"Plain", u"", WS_POPUP | WS_VISIBLE, 0, 0, 1, 1, kNoWindow);
    loop.run_until_idle();
  }
  // Copies each line, as a string_view owns no text. The callback points at the fixture and must
  // not outlive it.
  CaptionPaintSurface::Log log() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

TEST_F(CaptionSurface, HalfOpacityPresentsTheLowerHalfOfTheRowsAtConstantAlpha) {
  CaptionPaintSurface paint(ws, surface, log());
  CaptionRenderInput input;
  input.hovered = CaptionButton::Close;
  // Opacity 128 shows round(128 × 32 ÷ 255) = 16 of the 32 rows. The destination is the corner of
  // the shown part, so the window ends at 40 + 16 = 56, not at 72.
  ASSERT_TRUE(paint.paint(input, POINT{500, 40}, 128));
  const FakeDisplay::Node* node = display.node(surface);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->pixels_size, (POINT{138, 16}));
  EXPECT_EQ(node->opacity, 128);
  RECT placed{};
  ASSERT_TRUE(ws.GetWindowRect(surface, &placed));
  EXPECT_EQ(placed, (RECT{500, 40, 638, 56}));
  // The rows shown are the bitmap's rows 16..31, as blue, green, red, alpha bytes.
  std::vector<std::uint32_t> full(138 * 32);
  ASSERT_TRUE(render_caption_controls(input, full));
  std::vector<std::uint8_t> lower;
  for (std::size_t i = 16 * 138; i < full.size(); ++i) {
    for (const std::uint8_t byte :
         {pixel_blue(full[i]), pixel_green(full[i]), pixel_red(full[i]), pixel_alpha(full[i])}) {
      lower.push_back(byte);
    }
  }
  // The bytes equal the unfaded rendering: the node's constant alpha carries the opacity, which is
  // not multiplied into the pixels.
  EXPECT_EQ(node->pixels, lower);
  EXPECT_TRUE(lines.empty());
}

TEST_F(CaptionSurface, AnUnchangedInputReusesTheBitmapAndAnUnchangedPlaceSkipsThePresentation) {
  CaptionPaintSurface paint(ws, surface, log());
  CaptionRenderInput input;
  struct Step {
    const char* name;
    std::function<void(CaptionRenderInput&)> change;
    POINT destination;
    std::uint8_t opacity;
    std::uint64_t renderings;
    std::uint64_t presentations;
  };
  // The counts are running totals. A changed input costs a rendering and a presentation, a changed
  // place or opacity just a presentation, and opacity 0 neither.
  const std::vector<Step> steps{
      {"first paint", [](auto&) {}, {10, 10}, 255, 1, 1},
      {"nothing changed", [](auto&) {}, {10, 10}, 255, 1, 1},
      {"moved", [](auto&) {}, {20, 10}, 255, 1, 2},
      {"faded", [](auto&) {}, {20, 10}, 200, 1, 3},
      {"opacity 0 draws nothing", [](auto&) {}, {20, 10}, 0, 1, 3},
      {"hovered", [](auto& in) { in.hovered = CaptionButton::Minimize; }, {20, 10}, 200, 2, 4},
      {"hovered again", [](auto&) {}, {20, 10}, 200, 2, 4},
      {"another DPI", [](auto& in) { in.dpi = 144; }, {20, 10}, 200, 3, 5},
  };
  // One input is carried through the steps, so the 144 DPI step still hovers Minimize. A true
  // result means that nothing failed, even when the work was skipped.
  for (const Step& step : steps) {
    step.change(input);
    EXPECT_TRUE(paint.paint(input, step.destination, step.opacity)) << step.name;
    EXPECT_EQ(paint.renderings(), step.renderings) << step.name;
    EXPECT_EQ(paint.presentations(), step.presentations) << step.name;
  }
  EXPECT_EQ(display.node(surface)->pixels_size, (POINT{208, 38}));  // round(200 × 48 ÷ 255)
}

TEST_F(CaptionSurface, AGroupPastTheSurfaceBoundsOrARefusedPresentationFailsAndIsLoggedOnce) {
  CaptionRenderInput huge;
  huge.dpi = 3000;  // a group 4,313 px wide
  // At scale 31.25 a button is 1,375 px and a gap 93.75, rounded to 94: 3 × 1,375 + 2 × 94 =
  // 4,313.
  ASSERT_GT(caption_metrics(huge.dpi).group_width, kCaptionSurfaceMaxWidth);
  CaptionPaintSurface too_large(ws, surface, log());
  // The size is refused before anything is rendered, so the rendering count stays 0 and no surface
  // exists.
  EXPECT_FALSE(too_large.paint(huge, POINT{0, 0}, 255));
  EXPECT_FALSE(too_large.paint(huge, POINT{0, 0}, 255));
  EXPECT_FALSE(too_large.has_surface());
  EXPECT_EQ(too_large.renderings(), 0u);
  // Back at a drawable size the same bar paints again.
  EXPECT_TRUE(too_large.paint(CaptionRenderInput{}, POINT{0, 0}, 255));
  EXPECT_EQ(lines, std::vector<std::string>{std::string(kCaptionPresentationFailedLine)});

  lines.clear();
  CaptionPaintSurface refused(ws, plain, log());  // not a layered window
  EXPECT_FALSE(refused.paint(CaptionRenderInput{}, POINT{0, 0}, 255));
  // The new destination makes this a fresh request. It fails again without a second line, and a
  // refused presentation is not counted.
  EXPECT_FALSE(refused.paint(CaptionRenderInput{}, POINT{5, 0}, 255));
  EXPECT_EQ(refused.presentations(), 0u);
  EXPECT_EQ(lines, std::vector<std::string>{std::string(kCaptionPresentationFailedLine)});
}

}  // namespace caption_paint_test
