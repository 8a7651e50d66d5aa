#pragma once
// The restyle guard: reworks a site stylesheet the model proposed, after it passed the stylesheet check. On rules that
// reach the whole page or a protected region of its outline (navigation, main content, articles) it removes what
// would hide or collapse content; in every rule it repairs text colours unreadable on the rule's own background.

#include <cstdint>
#include <optional>

#include "nomvel/page_assist/css.hpp"
#include "nomvel/page_assist/outline.hpp"
#include "nomvel/page_assist/text_rules.hpp"

namespace nomvel::page_assist {

// Text colours below this contrast ratio against their rule's background are replaced.
inline constexpr float kMinTextContrast = 4.5F;
inline constexpr HexColour kDarkRepairText{0x11, 0x11, 0x11};
inline constexpr HexColour kLightRepairText{0xf5, 0xf5, 0xf7};

struct GuardedStylesheet {
  std::string css;
  std::uint16_t rules = 0;     // the kept rules the stylesheet check reports for `css`
  std::uint16_t removed = 0;   // declarations removed; saturating
  std::uint16_t repaired = 0;  // colours replaced; saturating
  bool operator==(const GuardedStylesheet&) const = default;
};

// Relative luminance of an sRGB colour and the contrast ratio of two, in single precision throughout.
float relative_luminance(HexColour colour);
float contrast_ratio(HexColour a, HexColour b);

// `accepted` is what the stylesheet check gave; `outline` the page's when one was read. A sheet that needs nothing
// comes back byte for byte with both counts 0; a changed sheet is checked again by `revalidate`, and nothing is the
// answer only when that refuses it.
std::optional<GuardedStylesheet> guard_site_stylesheet(const ValidatedStylesheet& accepted, const PageOutline* outline,
                                                       SiteStylesheetValidator revalidate);

}  // namespace nomvel::page_assist
