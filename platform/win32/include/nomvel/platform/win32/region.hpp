#pragma once
// A region as GDI keeps one: a set of pixels, held as bands of disjoint rectangles (y-sorted rows of x-sorted spans),
// which is also the form XShape takes. Round corners are rasterised to spans, one row each.

#include <cstdint>
#include <vector>

#include "nomvel/platform/win32/types.hpp"

namespace nomvel::platform::win32 {

class Region {
 public:
  Region() = default;
  static Region rect(RECT r);
  // The pixels inside the rounded rectangle (left, top)–(right, bottom) whose corners are quarter ellipses of the
  // given width and height, as CreateRoundRectRgn rounds them.
  static Region round_rect(RECT r, std::int32_t ellipse_width, std::int32_t ellipse_height);

  Region combined(const Region& other, int mode) const;  // RGN_AND, RGN_OR or RGN_DIFF
  void offset(std::int32_t dx, std::int32_t dy);
  bool contains(POINT p) const;
  bool empty() const { return rects_.empty(); }
  // NULLREGION, SIMPLEREGION or COMPLEXREGION.
  int kind() const;
  RECT bounds() const;
  // Disjoint, sorted by top then left; horizontally adjacent spans of one row are merged.
  const std::vector<RECT>& rects() const { return rects_; }
  friend bool operator==(const Region&, const Region&) = default;

 private:
  std::vector<RECT> rects_;
};

}  // namespace nomvel::platform::win32
