#pragma once
// The outline of a page's look that the restyling model is given and that the restyle guard reads: the colour scheme,
// four page colours, up to three font families and up to 48 regions, each named by a plain compound selector the
// model may use in a stylesheet. Everything in a raw outline is the page's own text: `build_page_outline` admits only
// what passes its rules and never fails.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/page_assist/text_rules.hpp"

namespace nomvel::page_assist {

inline constexpr std::size_t kMaxOutlineRegions = 48;
inline constexpr std::size_t kMaxOutlineFonts = 3;
inline constexpr std::size_t kMaxOutlineSelectorBytes = 96;
inline constexpr std::size_t kMaxOutlineFontBytes = 48;
inline constexpr std::uint16_t kMinOutlineFontPx = 6;
inline constexpr std::uint16_t kMaxOutlineFontPx = 200;

// The name is what the model sees.
enum class RegionKind : std::uint8_t {
  Header,
  Navigation,
  Main,
  Article,
  Aside,
  Footer,
  Heading,
  Content,
  Control,
  Other
};
std::string_view region_kind_name(RegionKind kind);

struct OutlineRegion {
  std::string selector;  // 1 to 96 bytes: optional tag, optional #id, up to three .class parts
  RegionKind kind = RegionKind::Other;
  std::uint16_t count = 1;  // at least 1
  std::optional<HexColour> background;
  std::optional<HexColour> color;
  std::optional<std::uint16_t> font_px;  // 6 to 200
  bool operator==(const OutlineRegion&) const = default;
};

struct PageOutline {
  std::vector<OutlineRegion> regions;  // at most 48, in the page's order
  std::vector<std::string> fonts;      // at most 3, in the page's order
  std::optional<HexColour> background;
  std::optional<HexColour> text;
  std::optional<HexColour> link;
  std::optional<HexColour> accent;
  bool dark = false;
  bool operator==(const PageOutline&) const = default;
};

// What the page's outline recipe delivered, unchecked.
struct RawOutlineRegion {
  std::string selector;
  RegionKind kind = RegionKind::Other;
  std::uint16_t count = 0;
  std::optional<HexColour> background;
  std::optional<HexColour> color;
  std::optional<std::uint16_t> font_px;
};
struct RawPageOutline {
  std::vector<RawOutlineRegion> regions;
  std::vector<std::string> fonts;
  std::optional<HexColour> background;
  std::optional<HexColour> text;
  std::optional<HexColour> link;
  std::optional<HexColour> accent;
  bool dark = false;
};

PageOutline build_page_outline(RawPageOutline raw);

// A selector split like an outline selector: the tag is everything before the first "#" or "."; the id is what
// follows a "#" up to the next "#" or "."; each "." starts a class. `ids` counts every "#" part, so a caller can
// refuse a second one, and `id_after_class` tells an id that follows a class.
struct SelectorParts {
  std::string_view tag;
  std::optional<std::string_view> id;
  std::vector<std::string_view> classes;
  std::size_t ids = 0;
  bool id_after_class = false;
};
SelectorParts split_outline_selector(std::string_view selector);

}  // namespace nomvel::page_assist
