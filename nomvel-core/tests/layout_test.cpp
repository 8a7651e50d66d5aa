#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "nomvel/core/layout.hpp"

namespace layout_test {

using namespace nomvel::core;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

WindowLayoutInsets insets(bool hidden, bool page_only, double top_inset = 0) {
  WindowLayoutInsets i;  // 240 column, gutter 8, gap 8
  i.sidebar_hidden = hidden;
  i.page_only = page_only;
  i.top_inset = top_inset;
  return i;
}

TEST(PageLayout, PlacesPageAndColumn) {
  struct Case {
    const char* name;
    double w, h;
    bool bottom_band;
    WindowLayoutInsets in;
    bool has_page;
    PageLayout want;
  };
  const Case cases[] = {
      {"column shown", 1200, 800, false, insets(false, false), true,
       {LayoutRect{256, 8, 936, 784}, {0, 0, 248, 800}}},
      {"column shown with top inset", 1200, 800, false, insets(false, false, 30), true,
       {LayoutRect{256, 38, 936, 754}, {0, 0, 248, 800}}},
      {"narrow window clamps page width", 100, 800, false, insets(false, false), true,
       {LayoutRect{256, 8, 0, 784}, {0, 0, 248, 800}}},
      {"page only", 1000, 700, false, insets(false, true, 30), true,
       {LayoutRect{0, 30, 1000, 670}, {0, 0, 312, 700}}},
      {"page only in a narrow window", 200, 700, false, insets(false, true, 30), true,
       {LayoutRect{0, 30, 200, 670}, {0, 0, 200, 700}}},
      {"page only with a top inset beyond the window", 1000, 700, false, insets(false, true, 900), true,
       {LayoutRect{0, 700, 1000, 0}, {0, 0, 312, 700}}},
      {"page only with a NaN top inset", 1000, 700, false, insets(false, true, kNaN), true,
       {LayoutRect{0, 700, 1000, 0}, {0, 0, 312, 700}}},
      {"page only wins over hidden column", 1000, 700, false, insets(true, true), true,
       {LayoutRect{0, 0, 1000, 700}, {0, 0, 312, 700}}},
      {"hidden column", 1000, 700, false, insets(true, false), true,
       {LayoutRect{8, 8, 984, 684}, {0, 0, 312, 700}}},
      {"no page", 1000, 700, false, insets(false, false), false, {std::nullopt, {0, 0, 1000, 700}}},
      {"bottom band", 1000, 700, true, insets(false, false), true,
       {LayoutRect{0, 0, 1000, 648}, {0, 0, 1000, 700}}},
      {"bottom band in a short window", 1000, 40, true, insets(false, false), true,
       {LayoutRect{0, 0, 1000, 0}, {0, 0, 1000, 40}}},
      {"bottom band without page", 1000, 700, true, insets(false, false), false,
       {std::nullopt, {0, 0, 1000, 700}}},
      {"negative window", -50, -10, false, insets(false, false), false, {std::nullopt, {0, 0, 0, 0}}},
      {"negative window, page only", -50, -10, false, insets(false, true, 30), true,
       {LayoutRect{0, 0, 0, 0}, {0, 0, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(layout_page_area(c.w, c.h, c.bottom_band, c.in, c.has_page), c.want);
  }
}

TEST(PageLayout, NaNColumnWidthTakesTheWholeWindowWhenHidden) {
  WindowLayoutInsets in = insets(true, false);
  in.sidebar_width = kNaN;
  EXPECT_EQ(layout_page_area(1000, 700, false, in, true).column, (LayoutRect{0, 0, 1000, 700}));
}

TEST(FitWindowFrame, KeepsFrameInsideWindow) {
  struct Case {
    const char* name;
    double w, h;
    LayoutRect frame;
    std::optional<LayoutRect> want;
  };
  const Case cases[] = {
      {"pushed in and grown", 1000, 700, {900, -20, 300, 100}, LayoutRect{520, 0, 480, 320}},
      {"already inside", 1000, 700, {10, 20, 600, 400}, LayoutRect{10, 20, 600, 400}},
      {"larger than window", 1000, 700, {-5, 50, 2000, 900}, LayoutRect{0, 0, 1000, 700}},
      {"smallest window", 480, 320, {100, 100, 100, 100}, LayoutRect{0, 0, 480, 320}},
      {"window too narrow", 479, 700, {0, 0, 500, 400}, std::nullopt},
      {"window too short", 1000, 319, {0, 0, 500, 400}, std::nullopt},
      {"infinite frame width", 1000, 700, {0, 0, kInf, 400}, std::nullopt},
      {"NaN frame x", 1000, 700, {kNaN, 0, 500, 400}, std::nullopt},
      {"infinite window", kInf, 700, {0, 0, 500, 400}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fit_window_frame(c.w, c.h, c.frame), c.want);
  }
}

}  // namespace
