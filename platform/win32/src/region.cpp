/*
 * Keeps a set of pixels as a list of rectangles that do not overlap, and builds, combines, moves
 * and measures such sets. Round shapes and combinations go through one normalising step, which
 * cuts the pieces into row bands and merges them again, so the list depends on the pixels and not
 * on how they were put together. The point test and the AND and DIFF combinations share one
 * half-open containment check. The kind of a region is read from the length of the list, so it
 * holds only while the list stays in merged form.
 */
#include "nomvel/platform/win32/region.hpp"

#include <algorithm>
#include <cmath>

namespace nomvel::platform::win32 {
namespace {

// Sorts and merges: spans of one row that touch become one, and rows with the same spans stacked without a gap become
// one band, so equal pixel sets compare equal.
std::vector<RECT> normalise(std::vector<RECT> rects) {
  // Empty rectangles hold no pixels, yet their edges would still cut the others into extra bands.
  std::erase_if(rects, [](const RECT& r) { return r.empty(); });
  if (rects.empty()) return rects;
  // Split every rectangle at every horizontal edge, so each row band is uniform.
  std::vector<std::int32_t> ys;
  for (const auto& r : rects) {
    ys.push_back(r.top);
    ys.push_back(r.bottom);
  }
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>> rows(ys.size());
  for (const auto& r : rects) {
    for (std::size_t i = 0; i + 1 < ys.size(); ++i) {
      // Rectangles over rows 0 to 10 and 5 to 15 give the edges 0, 5, 10, 15: the first fills
      // bands 0 and 1, the second bands 1 and 2.
      if (ys[i] >= r.top && ys[i + 1] <= r.bottom) rows[i].emplace_back(r.left, r.right);
    }
  }
  std::vector<RECT> out;
  std::vector<std::pair<std::int32_t, std::int32_t>> previous;
  std::size_t band_start = 0;  // index in `out` where the previous row's spans begin
  for (std::size_t i = 0; i + 1 < ys.size(); ++i) {
    auto& spans = rows[i];
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<std::int32_t, std::int32_t>> merged;
    for (const auto& s : spans) {
      // Sorted by left edge, a span can only touch or overlap the last merged one. Spans 0-5 and
      // 5-9 join to 0-9, and the max keeps 0-10 whole when 2-4 follows.
      if (!merged.empty() && s.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, s.second);
      } else {
        merged.push_back(s);
      }
    }
    if (merged.empty()) {
      previous.clear();
      continue;
    }
    // A match means that `previous` is not empty, so `out[band_start]` exists. The test on its
    // bottom refuses to join across a gap.
    if (merged == previous && out[band_start].bottom == ys[i]) {
      for (std::size_t k = band_start; k < out.size(); ++k) out[k].bottom = ys[i + 1];
      continue;
    }
    band_start = out.size();
    for (const auto& s : merged) out.push_back(RECT{s.first, ys[i], s.second, ys[i + 1]});
    previous = std::move(merged);
  }
  return out;
}

bool covered(const std::vector<RECT>& rects, std::int32_t x, std::int32_t y) {
  return std::any_of(rects.begin(), rects.end(),
                     [&](const RECT& r) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; });
}

}  // namespace

Region Region::rect(RECT r) {
  Region region;
  // GDI accepts the corners in either order.
  if (r.left > r.right) std::swap(r.left, r.right);
  if (r.top > r.bottom) std::swap(r.top, r.bottom);
  if (!r.empty()) region.rects_.push_back(r);
  return region;
}

Region Region::round_rect(RECT r, std::int32_t ellipse_width, std::int32_t ellipse_height) {
  if (r.left > r.right) std::swap(r.left, r.right);
  if (r.top > r.bottom) std::swap(r.top, r.bottom);
  const std::int32_t width = r.width();
  const std::int32_t height = r.height();
  // Half the ellipse, never more than half the rectangle, so the left and right insets cannot
  // cross.
  const double rx = std::min<double>(std::abs(ellipse_width), width) / 2.0;
  const double ry = std::min<double>(std::abs(ellipse_height), height) / 2.0;
  if (rx < 1.0 || ry < 1.0) return rect(r);
  std::vector<RECT> rows;
  for (std::int32_t row = 0; row < height; ++row) {
    // Distance of the pixel row's centre from the nearer rounded edge's centre line.
    const double cy = row + 0.5;
    double dy = 0.0;
    if (cy < ry) dy = ry - cy;
    if (cy > height - ry) dy = cy - (height - ry);
    double inset = 0.0;
    // With radii of 3 and a height of 10, row 0 has its centre at 0.5, so dy is 2.5 and the inset
    // about 1.34, rounded to 1. Row 9 gets the same from the other end.
    if (dy > 0.0) inset = rx - rx * std::sqrt(std::max(0.0, 1.0 - (dy * dy) / (ry * ry)));
    const auto in = static_cast<std::int32_t>(std::lround(inset));
    if (width - 2 * in <= 0) continue;
    rows.push_back(RECT{r.left + in, r.top + row, r.right - in, r.top + row + 1});
  }
  Region region;
  region.rects_ = normalise(std::move(rows));
  return region;
}

Region Region::combined(const Region& other, int mode) const {
  if (mode == RGN_OR) {
    std::vector<RECT> all = rects_;
    all.insert(all.end(), other.rects_.begin(), other.rects_.end());
    Region region;
    region.rects_ = normalise(std::move(all));
    return region;
  }
  // AND and DIFF on the grid of every edge of both regions: each cell is wholly in or out of each side.
  std::vector<std::int32_t> xs, ys;
  for (const auto* side : {&rects_, &other.rects_}) {
    for (const auto& r : *side) {
      xs.push_back(r.left);
      xs.push_back(r.right);
      ys.push_back(r.top);
      ys.push_back(r.bottom);
    }
  }
  std::sort(xs.begin(), xs.end());
  xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  std::vector<RECT> cells;
  for (std::size_t j = 0; j + 1 < ys.size(); ++j) {
    for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
      // No edge of either region runs through a cell, so its top left pixel answers for all of it.
      const bool mine = covered(rects_, xs[i], ys[j]);
      const bool theirs = covered(other.rects_, xs[i], ys[j]);
      // A mode other than OR, AND and DIFF keeps no cell and gives an empty region.
      const bool keep = mode == RGN_AND ? (mine && theirs) : mode == RGN_DIFF ? (mine && !theirs) : false;
      if (keep) cells.push_back(RECT{xs[i], ys[j], xs[i + 1], ys[j + 1]});
    }
  }
  Region region;
  region.rects_ = normalise(std::move(cells));
  return region;
}

// One shift for all rectangles keeps their order and contacts, so no normalising is needed
// afterwards.
void Region::offset(std::int32_t dx, std::int32_t dy) {
  for (auto& r : rects_) {
    r.left += dx;
    r.right += dx;
    r.top += dy;
    r.bottom += dy;
  }
}

bool Region::contains(POINT p) const { return covered(rects_, p.x, p.y); }

int Region::kind() const {
  if (rects_.empty()) return NULLREGION;
  return rects_.size() == 1 ? SIMPLEREGION : COMPLEXREGION;
}

RECT Region::bounds() const {
  if (rects_.empty()) return RECT{};
  // Starting from a zero rectangle would pull the bounds towards the origin.
  RECT b = rects_.front();
  for (const auto& r : rects_) {
    b.left = std::min(b.left, r.left);
    b.top = std::min(b.top, r.top);
    b.right = std::max(b.right, r.right);
    b.bottom = std::max(b.bottom, r.bottom);
  }
  return b;
}

}  // namespace nomvel::platform::win32
