/*
 * Checks the two functions that turn raw page data into a bounded outline: build_page_outline
 * filters, deduplicates and caps regions and fonts, and split_outline_selector breaks a selector
 * into tag, id and classes. Most tests fill a RawPageOutline, build from it and compare what
 * survives and in what order. Entries that break a rule are expected to vanish quietly while the
 * rest stay, so the tests look at sizes and positions rather than errors. The tests share no state
 * and can run in any order.
 */
#include "nomvel/page_assist/outline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace outline_test {
namespace {

using namespace nomvel::page_assist;

// Defaults pass the region rules, so a test varies only what it is about. The three optional
// fields start empty and are set afterwards where needed.
RawOutlineRegion region(std::string selector, RegionKind kind = RegionKind::Content, std::uint16_t count = 3) {
  return RawOutlineRegion{std::move(selector), kind, count, std::nullopt, std::nullopt, std::nullopt};
}

TEST(BuildPageOutline, KeepsOnlyPlainCompoundSelectorsThatReadBack) {
  // The table appends 4 or 5 characters, giving names of 64 and 65. The whole selector is then 68
  // or 69 bytes, well under 96, so only the name limit decides.
  const std::string long_class = std::string(60, 'c');
  // 97 and 96 bytes: a tag, an id and three classes, each name within the reader's 64 characters.
  const std::string fits = std::string(30, 't') + "#" + std::string(30, 'i') + "." + std::string(10, 'a') + "." +
                           std::string(10, 'b') + "." + std::string(12, 'c');
  // The extra byte grows the last class from 12 to 13 characters, so total length is the only
  // limit this selector can break.
  const std::string over = fits + "c";
  ASSERT_EQ(over.size(), 97U);
  ASSERT_EQ(fits.size(), 96U);
  // The class limit is three with or without a tag. A name may not start with a digit, nor with
  // one hyphen and a digit, but two leading hyphens are accepted.
  const struct {
    std::string selector;
    bool kept;
  } cases[] = {
      {"nav.menu.main", true},
      {"nav.menu.main.primary", true},     // three classes after the tag
      {"nav.menu.main.primary.x", false},  // four classes
      {".a.b.c.d", false},
      {"div#a#b", false},
      {"div.a#b", false},  // the id after a class
      {"a..b", false},
      {"ul > li", false},
      {"a:hover", false},
      {"DIV.x", false},  // the reader writes the tag in lower case
      {over, false},
      {fits, true},
      {"#top", true},
      {".card", true},
      {"main", true},
      {"", false},
      {"div.", false},
      {"#", false},
      {"div#1x", false},  // a hash that is not an identifier
      {".2col", false},
      {".-1", false},
      {"-", false},
      {".--wide", true},
      {"x-card._inner", true},
      {"div." + long_class + "12345", false},  // a name past 64 characters
      {"div." + long_class + "1234", true},
      {"a[href]", false},
      {"p\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    // A fresh outline for each case keeps the duplicate rule and the region cap from affecting the
    // result.
    RawPageOutline raw;
    raw.regions.push_back(region(c.selector));
    const PageOutline outline = build_page_outline(std::move(raw));
    EXPECT_EQ(outline.regions.size(), c.kept ? 1U : 0U) << c.selector;
    // EXPECT_EQ does not stop the test on failure, so the emptiness check prevents indexing an
    // empty vector. A kept selector must come back unchanged.
    if (c.kept && !outline.regions.empty()) EXPECT_EQ(outline.regions[0].selector, c.selector);
  }
}

TEST(BuildPageOutline, ARepeatedSelectorKeepsTheFirstAndCountsAndSizesAreBounded) {
  RawPageOutline raw;
  // The second "main" differs in kind and count, which shows that the selector alone decides a
  // duplicate and that nothing is merged or summed. The count of 0 on ".a" is expected to come out
  // as 1.
  raw.regions = {region("main", RegionKind::Main, 1), region("main", RegionKind::Content, 9),
                 region(".a", RegionKind::Other, 0)};
  const HexColour white{255, 255, 255};
  raw.regions[0].background = white;
  // Sizes from 6 to 200 inclusive are kept. One outside that range loses only its size; the region
  // itself stays.
  const struct {
    std::optional<std::uint16_t> given;
    std::optional<std::uint16_t> kept;
  } sizes[] = {{5, std::nullopt}, {6, 6}, {200, 200}, {201, std::nullopt}, {std::nullopt, std::nullopt}};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    // Each size gets its own selector, ".sizea" to ".sizee", so none is dropped as a duplicate.
    raw.regions.push_back(region(".size" + std::string(1, static_cast<char>('a' + i))));
    raw.regions.back().font_px = sizes[i].given;
  }
  const PageOutline outline = build_page_outline(raw);
  // Three initial regions shrink to two, so the sized ones start at index 2. The assertion stops
  // the test before the indexing below could run past the end.
  ASSERT_EQ(outline.regions.size(), 2U + std::size(sizes));
  EXPECT_EQ(outline.regions[0], (OutlineRegion{"main", RegionKind::Main, 1, white, std::nullopt, std::nullopt}));
  EXPECT_EQ(outline.regions[1].selector, ".a");
  EXPECT_EQ(outline.regions[1].count, 1);
  for (std::size_t i = 0; i < std::size(sizes); ++i) EXPECT_EQ(outline.regions[2 + i].font_px, sizes[i].kept) << i;
}

TEST(BuildPageOutline, KeepsTheFirst48Regions) {
  RawPageOutline raw;
  for (int i = 0; i < 60; ++i) raw.regions.push_back(region(".r" + std::to_string(i)));
  const PageOutline outline = build_page_outline(std::move(raw));
  // Together with the last selector being ".r47", this ties kMaxOutlineRegions to 48: indexes 0 to
  // 47 survive in input order.
  ASSERT_EQ(outline.regions.size(), kMaxOutlineRegions);
  EXPECT_EQ(outline.regions.front().selector, ".r0");
  EXPECT_EQ(outline.regions.back().selector, ".r47");
}

TEST(BuildPageOutline, FontsAreDistinctWithoutCaseAndARefusedNameTakesNoPlace) {
  // At most three fonts are kept. In the first row "inter" is dropped as a repeat of "Inter", so
  // "Georgia" still gets the third place. Names are trimmed, blank ones refused, and 48 characters
  // is the longest accepted. Spaces inside a name and hyphens pass; underscores, quotes, commas
  // and non-ASCII bytes do not.
  const struct {
    std::vector<std::string> given;
    std::vector<std::string> kept;
  } cases[] = {
      {{"Inter", "inter", "Helvetica Neue", "Georgia"}, {"Inter", "Helvetica Neue", "Georgia"}},
      {{"Open_Sans", "A", "B", "C"}, {"A", "B", "C"}},
      {{"  Roboto Slab \t", "", "   ", std::string(49, 'x'), std::string(48, 'y')},
       {"Roboto Slab", std::string(48, 'y')}},
      {{"\"Quoted\"", "Caf\xC3\xA9", "a,b", "Fira-Sans"}, {"Fira-Sans"}},
      {{"A", "B", "C", "D"}, {"A", "B", "C"}},
  };
  for (const auto& c : cases) {
    RawPageOutline raw;
    raw.fonts = c.given;
    // The failure message reads the first given font, so no row may have an empty input list.
    EXPECT_EQ(build_page_outline(std::move(raw)).fonts, c.kept) << c.given.front();
  }
}

TEST(BuildPageOutline, WithoutRegionsOrFontsOnlyTheColoursAndSchemeRemain) {
  RawPageOutline raw;
  raw.background = HexColour{0, 0, 0};
  raw.text = HexColour{250, 250, 250};
  raw.accent = HexColour{200, 10, 10};
  raw.dark = true;
  // Starting from a default PageOutline and comparing whole objects also catches a stray region,
  // font or other field being filled in.
  PageOutline expected;
  expected.background = raw.background;
  expected.text = raw.text;
  expected.accent = raw.accent;
  expected.dark = true;
  EXPECT_EQ(build_page_outline(raw), expected);
}

TEST(SplitOutlineSelector, SplitsTagIdAndClasses) {
  // Classes are string_views, which own no text, so the selector must outlive the parts. A string
  // literal does.
  const SelectorParts parts = split_outline_selector("main#content.page.wide");
  EXPECT_EQ(parts.tag, "main");
  EXPECT_EQ(parts.id, "content");
  EXPECT_EQ(parts.classes, (std::vector<std::string_view>{"page", "wide"}));
  const SelectorParts bare = split_outline_selector(".card");
  EXPECT_EQ(bare.tag, "");
  // A missing tag is an empty string, while a missing id is nullopt.
  EXPECT_EQ(bare.id, std::nullopt);
  EXPECT_EQ(bare.classes, (std::vector<std::string_view>{"card"}));
}

}  // namespace
}  // namespace outline_test
