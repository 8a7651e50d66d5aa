/*
 * Checks an anchor rectangle against its viewport, and picks web links out of free text. The
 * rectangle check is one chain of tests that gives back the rectangle or nothing. The link search
 * works as a cursor: next_web_link moves the caller's offset through the text, and first_web_link
 * runs it once from the start, so both share the same cutting rules, size bound and caller's
 * check.
 */
#include "nomvel/desktop/desktop_glue.hpp"

#include <algorithm>
#include <cmath>

#include "nomvel/core/utf8.hpp"

namespace nomvel::desktop {

std::optional<AnchorRectangle> check_toolbar_action_anchor(double x, double y, double width, double height,
                                                           double viewport_width, double viewport_height) {
  // The tests run in this order, so that each relies on the ones before it.
  for (const double value : {x, y, width, height, viewport_width, viewport_height}) {
    // NaN compares false with everything, so it would pass the range tests below unnoticed.
    if (!std::isfinite(value)) return std::nullopt;
  }
  if (viewport_height > kMaxAnchorViewportSide || viewport_width > kMaxAnchorViewportSide) return std::nullopt;
  if (x < 0 || y < 0) return std::nullopt;
  if (width <= 0 || height <= 0 || viewport_width <= 0 || viewport_height <= 0) return std::nullopt;
  if (!std::isfinite(x + width) || !std::isfinite(y + height)) return std::nullopt;
  // Touching the edge is allowed: x 90 with width 10 fits a viewport 100 wide, width 11 does not.
  if (y + height > viewport_height || x + width > viewport_width) return std::nullopt;
  return AnchorRectangle{x, y, std::max(width, 0.0), std::max(height, 0.0)};
}

// `at` is a byte offset, left past the white space that ended the piece, so calling again with it
// finds the following link. The view returned points into `text`.
std::optional<std::string_view> next_web_link(std::string_view text, std::size_t& at, const WebLinkCheck& accepts) {
  constexpr std::string_view kLeading = "(<\"'";
  constexpr std::string_view kTrailing = ".,;:)>\"'!?";
  while (at < text.size()) {
    // A piece runs up to the next white space (any the person may type); a byte that is no character stays in it.
    const std::size_t start = at;
    // `end` stays before the white space that `at` steps over, so the piece never includes it.
    std::size_t end = at;
    while (at < text.size()) {
      std::size_t next = at;
      const auto c = core::utf8::next(text, next);
      at = c ? next : at + 1;
      if (c && core::utf8::is_white_space(*c)) break;
      end = at;
    }
    std::string_view piece = text.substr(start, end - start);
    while (!piece.empty() && kLeading.contains(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && kTrailing.contains(piece.back())) piece.remove_suffix(1);
    if (!piece.starts_with("http://") && !piece.starts_with("https://")) continue;
    if (piece.size() > kWebLinkLimit || !accepts(piece)) continue;
    return piece;
  }
  return std::nullopt;
}

std::optional<std::string> first_web_link(std::string_view text, const WebLinkCheck& accepts) {
  std::size_t at = 0;
  const auto link = next_web_link(text, at, accepts);
  // The copy lets the result outlive `text`.
  return link ? std::optional<std::string>(*link) : std::nullopt;
}

}  // namespace nomvel::desktop
