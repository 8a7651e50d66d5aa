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

std::optional<std::string> first_web_link(std::string_view text, const WebLinkCheck& accepts) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  constexpr std::string_view kLeading = "(<\"'";
  constexpr std::string_view kTrailing = ".,;:)>\"'!?";
  for (std::size_t at = text.find_first_not_of(kSpace); at != std::string_view::npos;) {
    const std::size_t end = std::min(text.find_first_of(kSpace, at), text.size());
    std::string_view piece = text.substr(at, end - at);
    at = text.find_first_not_of(kSpace, end);
    piece.remove_prefix(std::min(piece.find_first_not_of(kLeading), piece.size()));
    const std::size_t last = piece.find_last_not_of(kTrailing);
    piece = last == std::string_view::npos ? std::string_view() : piece.substr(0, last + 1);
    if (!piece.starts_with("http://") && !piece.starts_with("https://")) continue;
    if (piece.size() > kWebLinkLimit || !accepts(piece)) continue;
    return std::string(piece);
  }
  return std::nullopt;
}

}  // namespace nomvel::desktop
