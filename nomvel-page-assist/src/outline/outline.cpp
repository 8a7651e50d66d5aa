#include "nomvel/page_assist/outline.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "nomvel/core/utf8.hpp"
#include "outline/selector_reading.hpp"

namespace nomvel::page_assist {

namespace outline_rules {
namespace {

using core::utf8::is_ascii_digit;
using core::utf8::is_ascii_letter;

constexpr std::array<std::string_view, 10> kRegionKindNames = {"header", "navigation", "main",    "article", "aside",
                                                               "footer", "heading",    "content", "control", "other"};

// Letters, digits, "#", "-", "." and "_" only: no spaces, combinators, attribute selectors or pseudo-classes.
bool has_only_selector_bytes(std::string_view selector) {
  return std::ranges::all_of(selector, [](char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '#' || c == '-' || c == '.' || c == '_';
  });
}

// An optional tag, at most one id before the first class, at most three classes, none of them empty.
bool is_outline_compound(std::string_view selector) {
  const SelectorParts parts = split_outline_selector(selector);
  if (parts.ids > 1 || parts.id_after_class || parts.classes.size() > 3) return false;
  if (parts.id && parts.id->empty()) return false;
  return std::ranges::none_of(parts.classes, &std::string_view::empty);
}

bool is_font_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxOutlineFontBytes && std::ranges::all_of(name, [](char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == ' ' || c == '-';
  });
}

}  // namespace
}  // namespace outline_rules

std::string_view region_kind_name(RegionKind kind) {
  using outline_rules::kRegionKindNames;
  const auto index = static_cast<std::size_t>(kind);
  return index < kRegionKindNames.size() ? kRegionKindNames[index] : "other";
}

SelectorParts split_outline_selector(std::string_view selector) {
  SelectorParts parts;
  const std::size_t first = selector.find_first_of("#.");
  parts.tag = selector.substr(0, first);
  bool seen_class = false;
  for (std::size_t at = first; at != std::string_view::npos && at < selector.size();) {
    const std::size_t next = selector.find_first_of("#.", at + 1);
    const std::string_view name = selector.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
    if (selector[at] == '#') {
      if (!parts.id) parts.id = name;
      ++parts.ids;
      parts.id_after_class = parts.id_after_class || seen_class;
    } else {
      parts.classes.push_back(name);
      seen_class = true;
    }
    at = next;
  }
  return parts;
}

PageOutline build_page_outline(RawPageOutline raw) {
  using namespace outline_rules;
  PageOutline outline;
  for (RawOutlineRegion& region : raw.regions) {
    if (outline.regions.size() == kMaxOutlineRegions) break;
    const std::string_view selector = region.selector;
    if (selector.empty() || selector.size() > kMaxOutlineSelectorBytes) continue;
    if (!has_only_selector_bytes(selector) || !compound_selector_reads_back(selector)) continue;
    if (!is_outline_compound(selector)) continue;
    if (std::ranges::find(outline.regions, selector, &OutlineRegion::selector) != outline.regions.end()) continue;
    const bool font_fits =
        region.font_px && *region.font_px >= kMinOutlineFontPx && *region.font_px <= kMaxOutlineFontPx;
    outline.regions.push_back(OutlineRegion{std::move(region.selector), region.kind,
                                            std::max<std::uint16_t>(region.count, 1), region.background, region.color,
                                            font_fits ? region.font_px : std::nullopt});
  }
  for (const std::string& font : raw.fonts) {
    if (outline.fonts.size() == kMaxOutlineFonts) break;
    const std::string_view name = core::utf8::trim_white_space(font);
    if (!is_font_name(name)) continue;
    if (std::ranges::any_of(outline.fonts,
                            [&](const std::string& kept) { return core::utf8::ascii_iequals(kept, name); })) {
      continue;
    }
    outline.fonts.emplace_back(name);
  }
  outline.background = raw.background;
  outline.text = raw.text;
  outline.link = raw.link;
  outline.accent = raw.accent;
  outline.dark = raw.dark;
  return outline;
}

}  // namespace nomvel::page_assist
