#include "nomvel/desktop/desktop_glue.hpp"

#include <algorithm>
#include <cmath>

namespace nomvel::desktop {

std::optional<AnchorRectangle> check_toolbar_action_anchor(double x, double y, double width, double height,
                                                           double viewport_width, double viewport_height) {
  // The tests run in this order, so that each relies on the ones before it.
  for (const double value : {x, y, width, height, viewport_width, viewport_height}) {
    if (!std::isfinite(value)) return std::nullopt;
  }
  if (viewport_height > kMaxAnchorViewportSide || viewport_width > kMaxAnchorViewportSide) return std::nullopt;
  if (x < 0 || y < 0) return std::nullopt;
  if (width <= 0 || height <= 0 || viewport_width <= 0 || viewport_height <= 0) return std::nullopt;
  if (!std::isfinite(x + width) || !std::isfinite(y + height)) return std::nullopt;
  if (y + height > viewport_height || x + width > viewport_width) return std::nullopt;
  return AnchorRectangle{x, y, std::max(width, 0.0), std::max(height, 0.0)};
}

}  // namespace nomvel::desktop
