#pragma once
// Geometry of a browser window: where the interface column and the page view go, and how a floating frame is kept
// inside a resized window. Values are device-independent pixels measured from the window content's top-left corner.

#include <optional>

#include "nomvel/core/split_tree.hpp"

namespace nomvel::core {

// The same rectangle as the split view's panes, so that a page area feeds the split layout unchanged.
using LayoutRect = SplitRect;

// The per-window layout inputs; the member defaults are the values a new window starts with.
struct WindowLayoutInsets {
  double sidebar_width = 240.0;  // width of the interface column
  double gutter = 8.0;           // margin around the page
  double sidebar_gap = 8.0;      // extra distance between the column and the page
  double top_inset = 0.0;        // space above the page
  bool sidebar_hidden = false;   // the column only comes over the page on demand
  bool page_only = false;        // the page takes the whole window; implies a hidden column

  friend constexpr bool operator==(const WindowLayoutInsets&, const WindowLayoutInsets&) = default;
};

struct PageLayout {
  std::optional<LayoutRect> page;  // none when no page is shown
  LayoutRect column;               // always at (0, 0)

  friend constexpr bool operator==(const PageLayout&, const PageLayout&) = default;
};

// Height of the band that the bottom-band window state leaves below the page.
inline constexpr double kBottomBandHeight = 52.0;
// Extra width of a hidden column when it comes over the page.
inline constexpr double kHiddenColumnExtra = 64.0;
// Smallest window that a floating frame is fitted into, and the smallest fitted frame.
inline constexpr double kMinFrameWidth = 480.0;
inline constexpr double kMinFrameHeight = 320.0;

// Never fails: negative or NaN sizes count as 0 and every width and height is at least 0.
PageLayout layout_page_area(double width, double height, bool bottom_band, const WindowLayoutInsets& insets,
                            bool has_page);

// None for a non-finite value or a window smaller than 480 by 320; the caller then keeps its stored frame.
std::optional<LayoutRect> fit_window_frame(double width, double height, const LayoutRect& frame);

}  // namespace nomvel::core
