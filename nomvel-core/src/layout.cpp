/*
 * Turns a window's size and insets into rectangles for the page and the area beside or behind it,
 * and fits a window frame into a given area. Everything is pure arithmetic on doubles, with sizes
 * that would go negative cut to 0.
 */
#include "nomvel/core/layout.hpp"

#include <algorithm>
#include <cmath>

namespace nomvel::core {

namespace {

// Written so that NaN also gives 0.
double non_negative(double v) { return v > 0 ? v : 0; }

// `v` within [0, upper] (upper >= 0); a NaN `v` takes `upper`.
double clamp_or_upper(double v, double upper) { return std::isnan(v) ? upper : std::clamp(v, 0.0, upper); }

}  // namespace

PageLayout layout_page_area(double width, double height, bool bottom_band, const WindowLayoutInsets& insets,
                            bool has_page) {
  const double w = non_negative(width);
  const double h = non_negative(height);
  const LayoutRect whole{0, 0, w, h};

  if (bottom_band) {
    if (!has_page) return {std::nullopt, whole};
    return {LayoutRect{0, 0, w, non_negative(h - kBottomBandHeight)}, whole};
  }
  if (!has_page) return {std::nullopt, whole};

  const double s = insets.sidebar_width;
  const double g = insets.gutter;
  const double a = insets.sidebar_gap;
  const double i = insets.top_inset;

  if (insets.page_only || insets.sidebar_hidden) {
    const LayoutRect column{0, 0, clamp_or_upper(s + g + kHiddenColumnExtra, w), h};
    if (insets.page_only) {
      const double t = clamp_or_upper(i, h);
      return {LayoutRect{0, t, w, non_negative(h - t)}, column};
    }
    return {LayoutRect{g, g + i, non_negative(w - 2 * g), non_negative(h - 2 * g - i)}, column};
  }

  // With w 1000, s 200, g 8 and a 4 the page starts at 212 and is 780 wide, ending at 992, so one
  // gutter stays free at the right.
  return {LayoutRect{s + g + a, g + i, non_negative(w - s - 2 * g - a), non_negative(h - 2 * g - i)},
          LayoutRect{0, 0, non_negative(s + g), h}};
}

std::optional<LayoutRect> fit_window_frame(double width, double height, const LayoutRect& frame) {
  for (const double v : {width, height, frame.x, frame.y, frame.width, frame.height}) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  // This must come before the clamps below: std::clamp is undefined when its lower bound exceeds
  // its upper one.
  if (width < kMinFrameWidth || height < kMinFrameHeight) return std::nullopt;

  const double w = std::clamp(frame.width, kMinFrameWidth, width);
  const double h = std::clamp(frame.height, kMinFrameHeight, height);
  // The position is limited by the fitted size: width 1000 and w 800 move an x of 500 to 200.
  return LayoutRect{std::clamp(frame.x, 0.0, width - w), std::clamp(frame.y, 0.0, height - h), w, h};
}

}  // namespace nomvel::core
