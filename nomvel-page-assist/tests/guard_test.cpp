/*
 * Checks that a site stylesheet loses declarations that would hide broad parts of a page and has
 * poorly readable text colours replaced. The guard helper counts a sheet's rules with recheck,
 * then passes text, count, outline and a check function to guard_site_stylesheet, which puts a
 * reworked sheet through that same check. main_outline supplies the regions that make a selector
 * broad. Results are compared as whole text together with the counts, so one changed byte fails a
 * case. The contrast arithmetic behind the colour repair is tested separately at the end.
 */
#include "nomvel/page_assist/guard.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

namespace guard_test {
namespace {

using namespace nomvel::page_assist;

// The stylesheet check on a sheet already in its output form, as the guard's rework leaves it: the text comes back
// as it is with its style rules counted, and a sheet without one is refused as empty.
std::expected<ValidatedStylesheet, StylesheetRefusal> recheck(std::string_view css) {
  ValidatedStylesheet out{std::string(css), 0, 0};
  std::string_view rest = css;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // On the last line without a line feed, find gives npos. Adding 1 to npos wraps to 0, so
    // substr would return the same text again and the loop would never end; hence the separate
    // empty value.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Counts a rule only when it stands whole on one line. In the sheet "@media
    // (max-width:600px){", ".x{color:red}", "}" the first line is skipped for its @ and the last
    // for lacking an opening brace, so the count is 1.
    if (!line.starts_with('@') && line.find('{') != std::string_view::npos && line.ends_with('}')) ++out.kept;
  }
  if (out.kept == 0) return std::unexpected(StylesheetRefusal::Empty);
  return out;
}

// Refuses whatever it is given, so a test passing it can tell whether the check was consulted: a
// result means it was not, nullopt means its refusal was passed on.
std::expected<ValidatedStylesheet, StylesheetRefusal> refuse(std::string_view) {
  return std::unexpected(StylesheetRefusal::Malformed);
}

PageOutline main_outline() {
  PageOutline outline;
  // The selector carries tag, id and class, and the cases below match a rule through any one of
  // them: main, #content or .page.
  outline.regions.push_back(OutlineRegion{"main#content.page", RegionKind::Main, 1, {}, {}, {}});
  outline.regions.push_back(OutlineRegion{"div.sidebar", RegionKind::Aside, 1, {}, {}, {}});
  outline.regions.push_back(OutlineRegion{"nav.menu", RegionKind::Navigation, 1, {}, {}, {}});
  return outline;
}

std::optional<GuardedStylesheet> guard(std::string css, const PageOutline* outline = nullptr,
                                       SiteStylesheetValidator check = &recheck) {
  const auto accepted = recheck(css);
  // A sheet that recheck refuses still reaches the guard, with a count of 0.
  return guard_site_stylesheet(ValidatedStylesheet{css, accepted ? accepted->kept : std::uint16_t{0}, 0}, outline,
                               check);
}

TEST(GuardSiteStylesheet, RemovesWhatHidesBroadRulesAndRepairsUnreadableText) {
  const PageOutline outline = main_outline();
  // Removed counts declarations, not rules: the html case loses height, max-width and font-size,
  // which makes 3. A rule left without declarations disappears with its line. Opacity of 10% or
  // less counts as hiding, and so does alpha: #00000019 is 25 / 255, about 0.098, and goes, while
  // #0000001a is 26 / 255, about 0.102, and stays.
  const struct {
    std::string in;
    std::string out;
    std::uint16_t removed;
    std::uint16_t repaired;
  } cases[] = {
      {"p{color:red}\n#content{display:none}\n", "p{color:red}\n", 1, 0},
      {".page{opacity:0.05}\np{color:red}\n", "p{color:red}\n", 1, 0},
      {".page{opacity:10%;color:red}\n", ".page{color:red}\n", 1, 0},
      {".page{opacity:0.11}\n", ".page{opacity:0.11}\n", 0, 0},
      {"body{width:0px;color:red}\n", "body{color:red}\n", 1, 0},
      {"html{height:0;max-width:0%;font-size:0.0em;max-height:1px}\n", "html{max-height:1px}\n", 3, 0},
      {"*{visibility:hidden;color:red}\n", "*{color:red}\n", 1, 0},
      {"article{visibility:collapse;color:transparent;margin:0}\n", "article{margin:0}\n", 2, 0},
      {"nav.menu > a, main .x{display:none;color:red}\n", "nav.menu > a, main .x{display:none;color:red}\n", 0, 0},
      {"ul + main:hover{display:none;color:red}\n", "ul + main:hover{color:red}\n", 1, 0},
      {"div.menu{display:none}\n", "div.menu{display:none}\n", 0, 0},  // the region's tag is nav
      {".menu{display:none}\np{margin:0}\n", "p{margin:0}\n", 1, 0},
      {"div.sidebar{display:none}\n", "div.sidebar{display:none}\n", 0, 0},  // an aside is not protected
      {"main{display:none!important;color:red}\n", "main{color:red}\n", 1, 0},
      {"p{background-color:#ffffff;color:#eeeeee}\n", "p{background-color:#ffffff;color:#111111}\n", 0, 1},
      {"p{background:#000000;color:#333333}\n", "p{background:#000000;color:#f5f5f7}\n", 0, 1},
      {"p{color:#333;background:#000;border-color:#333}\n", "p{color:#f5f5f7;background:#000;border-color:#333}\n", 0,
       1},
      {"p{background:#fff;color:#777777!important}\n", "p{background:#fff;color:#111111!important}\n", 0, 1},
      {"p{background:#fff;color:#767676}\n", "p{background:#fff;color:#767676}\n", 0, 0},  // 4.54 to 1
      {"p{background:linear-gradient(red,blue);color:#eeeeee}\n",
       "p{background:linear-gradient(red,blue);color:#eeeeee}\n", 0, 0},
      {"p{background:white;color:#eeeeee}\n", "p{background:white;color:#eeeeee}\n", 0, 0},
      {"@media (max-width:600px){\nmain{opacity:0}\n.x{color:red}\n}\n",
       "@media (max-width:600px){\n.x{color:red}\n}\n", 1, 0},
      // Quoted runs neither hide a rule nor split it.
      {"main{font-family:\"a\";display:none!important}\n", "main{font-family:\"a\"}\n", 1, 0},
      {"main,[title=\"x\"]{display:none}\np{margin:0}\n", "p{margin:0}\n", 1, 0},
      {"[title=\"a b\"]{display:none}\n", "[title=\"a b\"]{display:none}\n", 0, 0},
      {"main{content:\"a;display:none\";color:red}\n", "main{content:\"a;display:none\";color:red}\n", 0, 0},
      {"p{content:\" \xC2\xB7 \"}\n", "p{content:\" \xC2\xB7 \"}\n", 0, 0},
      // Hiding values the declaration rules accept.
      {"main{filter:opacity(0)}\np{margin:0}\n", "p{margin:0}\n", 1, 0},
      {"main{filter:blur(2px) opacity(10%);margin:0}\n", "main{margin:0}\n", 1, 0},
      {"main{filter:opacity(0.5);margin:0}\n", "main{filter:opacity(0.5);margin:0}\n", 0, 0},
      {"main{color:#0000}\np{margin:0}\n", "p{margin:0}\n", 1, 0},
      {"main{color:#00000019;margin:0}\n", "main{margin:0}\n", 1, 0},
      {"main{color:#0000001a;margin:0}\n", "main{color:#0000001a;margin:0}\n", 0, 0},
      {"main{color:#0002;margin:0}\n", "main{color:#0002;margin:0}\n", 0, 0},
      {"main{color:rgb(0 0 0 / 0);margin:0}\n", "main{margin:0}\n", 1, 0},
      {"main{color:rgba(0, 0, 0, 0.05);margin:0}\n", "main{margin:0}\n", 1, 0},
      {"main{color:hsl(0 0% 0% / 5%);margin:0}\n", "main{margin:0}\n", 1, 0},
      {"main{color:oklch(0.5 0.1 20 / none);margin:0}\n", "main{margin:0}\n", 1, 0},
      {"main{color:rgb(0 0 0 / 0.5);margin:0}\n", "main{color:rgb(0 0 0 / 0.5);margin:0}\n", 0, 0},
      {"p{color:#0000}\n", "p{color:#0000}\n", 0, 0},  // not a broad rule
  };
  for (const auto& c : cases) {
    const auto guarded = guard(c.in, &outline);
    // Must be an ASSERT, because the lines after it dereference the optional.
    ASSERT_TRUE(guarded) << c.in;
    EXPECT_EQ(guarded->css, c.out) << c.in;
    EXPECT_EQ(guarded->removed, c.removed) << c.in;
    EXPECT_EQ(guarded->repaired, c.repaired) << c.in;
  }
}

TEST(GuardSiteStylesheet, ASheetNeedingNothingComesBackByteForByte) {
  const PageOutline outline = main_outline();
  // No final line feed and a carriage return: returned as given, with the count the check gave.
  const std::string css = ".other{display:none}\r\np{color:#111;background:#fff}";
  // The sheet has two rules, so the 7 in the result can only be the count passed in. With refuse
  // as the check, any consultation of it would have given nullopt.
  const auto guarded = guard_site_stylesheet(ValidatedStylesheet{css, 7, 2}, &outline, &refuse);
  ASSERT_TRUE(guarded);
  EXPECT_EQ(*guarded, (GuardedStylesheet{css, 7, 0, 0}));
}

TEST(GuardSiteStylesheet, WithoutAnOutlineOnlyThePageWideRulesAreBroad) {
  // With no outline, #content is tied to no region and keeps its display:none, while body is broad
  // on any page.
  const auto guarded = guard("#content{display:none}\nbody{display:none;color:red}\n");
  ASSERT_TRUE(guarded);
  EXPECT_EQ(guarded->css, "#content{display:none}\nbody{color:red}\n");
  EXPECT_EQ(guarded->rules, 2);
}

TEST(GuardSiteStylesheet, AReworkedSheetTheCheckRefusesGivesNothing) {
  const PageOutline outline = main_outline();
  // Nothing is left: the check answers Empty.
  EXPECT_EQ(guard("#content{display:none}\n", &outline), std::nullopt);
  // The same rule survives as main{color:red} under recheck, so the missing result here comes from
  // the refusal alone.
  EXPECT_EQ(guard("main{display:none;color:red}\n", &outline, &refuse), std::nullopt);
  // The rework's text and rule count are the check's.
  const auto guarded = guard("main{display:none;color:red}\np{margin:0}\n", &outline);
  ASSERT_TRUE(guarded);
  EXPECT_EQ(*guarded, (GuardedStylesheet{"main{color:red}\np{margin:0}\n", 2, 1, 0}));
}

TEST(GuardSiteStylesheet, CountsSaturate) {
  std::string css;
  // The color declaration keeps each rule alive. With width:0 alone the rework would leave no
  // rule, and the check would answer Empty instead of giving a count to look at.
  for (int i = 0; i < 70'000; ++i) css += "body{width:0;color:red}\n";
  const auto guarded = guard(css);
  ASSERT_TRUE(guarded);
  // One declaration is removed from each of 70,000 rules. A 16-bit counter that wrapped would show
  // 70,000 - 65,536 = 4,464.
  EXPECT_EQ(guarded->removed, 65'535);
}

TEST(Contrast, IsComputedInSinglePrecision) {
  EXPECT_FLOAT_EQ(relative_luminance({255, 255, 255}), 1.0F);
  EXPECT_FLOAT_EQ(relative_luminance({0, 0, 0}), 0.0F);
  // The ratio is (1 + 0.05) / (0 + 0.05) = 21, and the next line shows that the order of the two
  // colours does not matter.
  EXPECT_FLOAT_EQ(contrast_ratio({0, 0, 0}, {255, 255, 255}), 21.0F);
  EXPECT_FLOAT_EQ(contrast_ratio({255, 255, 255}, {0, 0, 0}), 21.0F);
  // A channel at the knee of the curve takes the linear branch: 10 / 255 is at or below 0.03928.
  EXPECT_FLOAT_EQ(relative_luminance({10, 0, 0}), 0.2126F * (10.0F / 255.0F / 12.92F));
  // 128 / 255 is about 0.502, well above the knee, so this channel takes the power branch. The
  // expected value uses powf and float constants to stay in single precision like the tested
  // function.
  const float c = 128.0F / 255.0F;
  EXPECT_FLOAT_EQ(relative_luminance({0, 128, 0}), 0.7152F * powf((c + 0.055F) / 1.055F, 2.4F));
}

}  // namespace
}  // namespace guard_test
