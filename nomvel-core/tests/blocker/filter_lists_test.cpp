/*
 * Compiles small filter lists written inside the tests and checks what comes out: the network
 * engine's block decisions, the hiding sheets and hidden names per page, the scriptlet calls, and
 * the counts of rules taken or skipped. The rule tests go through one helper that compiles a
 * single source under the default limits; the limits test calls the compiler itself, to see its
 * refusals. Each list is compiled once and then asked about many URLs, so its rules act together:
 * a row can depend on a block rule, an exception and an option from different lines. The counts at
 * a test's end cover the whole list, so adding a line to a list means updating them too.
 */
#include "nomvel/core/blocker/filter_lists.hpp"
#include "nomvel/core/blocker/cosmetic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nomvel/url/url.hpp"

namespace blocker_filter_lists_test {

using namespace nomvel::core::blocker;

// Compiles one source under the default limits. ASSERT macros cannot be used in a function that
// returns a value, so a failed compile is recorded with EXPECT and an empty result is returned; a
// caller that dereferences a part of the result has to assert that part first.
CompiledFilterLists compiled_from(std::string text) {
  const std::vector<FilterSource> sources{{"own", std::move(text)}};
  auto compiled = compile_filter_lists(sources, BlockerLimits{});
  EXPECT_TRUE(compiled.has_value());
  return compiled ? std::move(*compiled) : CompiledFilterLists{};
}

// One request and the decision expected for it. The type is a single request flag, and the list
// under test is the same for every row.
struct RequestCase {
  const char* what;
  const char* url;
  const char* source;  // null: unknown
  std::uint8_t type;
  bool blocked;
};

// The rules overlap on purpose. For instance, a.js and a.png under ads.example/allowed/ are both
// caught by ||ads.example^, and the $image exception then frees only the image. Likewise
// pinned.example has a block rule and an exception for the same pattern, so only $important can
// explain why it stays blocked.
TEST(FilterLists, NetworkRulesDecideEachRequestByPatternOptionsAndExceptions) {
  const auto compiled = compiled_from(
      "! a comment\n"
      "[Adblock Plus 2.0]\n"
      "||ads.example^\n"
      "|https://start.example/banner|\n"
      "/pixel/*.gif^\n"
      "&ad_slot=$xmlhttprequest\n"
      "||tracker.example^$third-party\n"
      "||cdn.example/widget.js$script,domain=news.example|~sports.news.example\n"
      "||media.example^$~image\n"
      "||ads.example/allowed/^\n"
      "@@||ads.example/allowed/$image\n"
      "||pinned.example^$important\n"
      "@@||pinned.example^\n"
      "@@||trusted.example^$document\n"
      "/CaseAd/x$match-case\n"
      "||docs.example^$document\n"
      "||rewritten.example^$redirect=noop.js\n"
      "/^https?:\\/\\/regex\\.example/\n"
      "  ||padded.example^  \r\n");
  // The engine is held by pointer, and the loop below dereferences it for each row.
  ASSERT_TRUE(compiled.network);
  const RequestCase cases[] = {
      {"domain anchor, subdomain", "https://x.ads.example/a.js", "https://site.example/", kRequestScript, true},
      {"domain anchor is no substring", "https://badads.example/a.js", "https://site.example/", kRequestScript,
       false},
      {"separator at the URL's end", "https://ads.example", "https://site.example/", kRequestImage, true},
      {"separator needs one", "https://ads.examplex/", "https://site.example/", kRequestImage, false},
      {"upper case URL", "HTTPS://ADS.EXAMPLE/A.JS", "https://site.example/", kRequestScript, true},
      {"both anchors", "https://start.example/banner", "https://site.example/", kRequestImage, true},
      {"end anchor holds", "https://start.example/banner2", "https://site.example/", kRequestImage, false},
      {"wildcard and separator", "https://img.example/pixel/a/b.gif?x=1", "https://site.example/", kRequestImage,
       true},
      {"wildcard needs the rest", "https://img.example/pixel/a/b.png", "https://site.example/", kRequestImage,
       false},
      {"plain substring", "https://site.example/p?x=1&ad_slot=2", "https://site.example/", kRequestXhr, true},
      {"third-party from another site", "https://tracker.example/t", "https://site.example/", kRequestScript, true},
      {"third-party is first-party here", "https://cdn.tracker.example/t", "https://www.tracker.example/",
       kRequestScript, false},
      {"third-party with an unknown source", "https://tracker.example/t", nullptr, kRequestScript, false},
      {"type and listed domain", "https://cdn.example/widget.js", "https://www.news.example/", kRequestScript,
       true},
      {"excluded subdomain", "https://cdn.example/widget.js", "https://sports.news.example/", kRequestScript,
       false},
      {"domain not listed", "https://cdn.example/widget.js", "https://other.example/", kRequestScript, false},
      {"other type", "https://cdn.example/widget.js", "https://news.example/", kRequestImage, false},
      {"negated type blocks others", "https://media.example/v.mp4", "https://site.example/", kRequestMedia, true},
      {"negated type lets it through", "https://media.example/p.png", "https://site.example/", kRequestImage,
       false},
      {"exception of its type", "https://ads.example/allowed/a.png", "https://site.example/", kRequestImage, false},
      {"exception of another type", "https://ads.example/allowed/a.js", "https://site.example/", kRequestScript,
       true},
      {"important beats the exception", "https://pinned.example/a.js", "https://site.example/", kRequestScript,
       true},
      {"document exception of the page", "https://ads.example/a.js", "https://trusted.example/page",
       kRequestScript, false},
      {"match-case in its case", "https://site.example/CaseAd/x", "https://site.example/", kRequestImage, true},
      {"match-case in another case", "https://site.example/casead/x", "https://site.example/", kRequestImage,
       false},
      {"no document without the option", "https://ads.example/", nullptr, kRequestDocument, false},
      {"document with the option", "https://docs.example/page", nullptr, kRequestDocument, true},
      {"fetch counts as XHR", "https://site.example/?&ad_slot=1", "https://site.example/", kRequestFetch, true},
      {"XHR rule and an image", "https://site.example/?&ad_slot=1", "https://site.example/", kRequestImage, false},
      {"a rule with an option left out", "https://rewritten.example/a.js", "https://site.example/", kRequestScript,
       false},
      {"a regular expression left out", "https://regex.example/", "https://site.example/", kRequestScript, false},
      {"blanks around a line", "https://padded.example/", "https://site.example/", kRequestScript, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The source starts as nullopt, which stands for an unknown page.
    FilterRequest request{c.url, std::nullopt, c.type};
    // A null pointer must not be turned into a string, so the source is set only when the row has
    // one.
    if (c.source) request.source_url = c.source;
    EXPECT_EQ(compiled.network->blocks(request), c.blocked);
  }
  // The 19 lines split into 12 block rules, 3 exceptions, 2 skipped rules, and the comment and
  // header lines, which are not counted at all.
  EXPECT_EQ(compiled.counts.block_rules, 12U);
  // Two exceptions for requests, on ads.example/allowed/ and pinned.example, plus the one for
  // whole pages of trusted.example.
  EXPECT_EQ(compiled.counts.exception_rules, 2U + 1U);
  // The redirect rule and the regular expression. A rule that cannot be honoured in full is
  // dropped rather than applied without its option, which is why rewritten.example is not blocked
  // above.
  EXPECT_EQ(compiled.counts.skipped_rules, 2U);
}

// Hides reach a page in two ways. A selector such as div[data-ad] or a per-site rule goes into the
// page's style sheet, while a generic rule that is only a class or an id, such as ###banner, is
// left out of the sheet and answered by name. The test asks both ways with the same exceptions,
// since an exception has to hold in each.
TEST(FilterLists, ElementHidingIsGenericOrPerSiteWithItsExceptions) {
  const auto compiled = compiled_from(
      "##.ad\n"
      "###banner\n"
      "##div[data-ad]\n"
      "~quiet.example##aside.promo\n"
      "news.example,~sports.news.example##.story-ad\n"
      "shop.example##.sponsored\n"
      "shop.example##.ad\n"
      "#@#.ad\n"
      "##.house-ad\n"
      "shop.example#@#.house-ad\n"
      "clean.example#@#div[data-ad]\n"
      "@@||plain.example^$generichide\n"
      "@@||bare.example^$elemhide\n"
      "bare.example##.x\n"
      "##a[href^=\"javascript:\"]{color:red}\n"
      "example.com##.ad:has-text(Sponsored)\n"
      "example.com##+js(noop)\n"
      "example.com#?#.ad:-abp-has(.x)\n");
  // A reference into compiled, which has to stay alive for the whole test.
  const CompiledCosmetics& cosmetics = compiled.cosmetics;
  ASSERT_TRUE(cosmetics.engine && cosmetics.policy);
  // What the sheet for one page must contain and must not contain. The hidden entries are bare
  // selectors; the shown entries are searched for exactly as written.
  struct SheetCase {
    const char* url;
    std::vector<const char*> hidden;
    std::vector<const char*> shown;
  };
  // aside.promo comes from a rule with only an excluded site, so it is generic: it hides
  // everywhere but on quiet.example. On shop.example the site's own .ad rule is cancelled by the
  // generic #@#.ad. On plain.example $generichide removes the generic hides, and on bare.example
  // $elemhide removes the site's own .x rule as well.
  const SheetCase sheets[] = {
      {"https://www.news.example/a", {".story-ad", "div[data-ad]", "aside.promo"}, {".sponsored", ".ad{"}},
      {"https://sports.news.example/a", {"div[data-ad]"}, {".story-ad"}},
      {"https://quiet.example/", {"div[data-ad]"}, {"aside.promo"}},
      {"https://shop.example/", {".sponsored", "div[data-ad]"}, {".story-ad", ".ad{"}},
      {"https://clean.example/", {"aside.promo"}, {"div[data-ad]"}},
      {"https://plain.example/", {}, {"div[data-ad]", "aside.promo"}},
      {"https://bare.example/", {}, {".x{", "div[data-ad]"}},
  };
  for (const auto& c : sheets) {
    SCOPED_TRACE(c.url);
    const auto payload = cosmetic_payload_for_document(cosmetics, c.url);
    ASSERT_TRUE(payload.has_value());
    // The selector must be followed directly by its declaration block, so a longer selector that
    // merely begins with the same text does not count as a match.
    for (const char* s : c.hidden) EXPECT_NE(payload->style_sheet.find(std::string(s) + "{display"), std::string::npos) << s;
    // Here a plain search is enough, because the text must not occur anywhere. Entries such as
    // ".ad{" carry the brace so that a longer name starting with .ad would not fail the check.
    for (const char* s : c.shown) EXPECT_EQ(payload->style_sheet.find(s), std::string::npos) << s;
  }
  // A bare class or id is answered by name, under the generic and per-site exceptions.
  struct NameCase {
    const char* url;
    std::vector<std::string> names;
    std::vector<std::string> hidden;
  };
  // On site.example four names are asked: #banner and .house-ad have generic rules, .ad has one
  // that #@#.ad cancels, and .nothing has no rule. On shop.example the per-site exception also
  // takes out .house-ad.
  const NameCase names[] = {
      {"https://site.example/", {"#banner", ".house-ad", ".ad", ".nothing"}, {"#banner", ".house-ad"}},
      {"https://shop.example/", {"#banner", ".house-ad"}, {"#banner"}},
      {"https://plain.example/", {"#banner"}, {}},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.url);
    const auto hidden = hidden_selectors_for_names(cosmetics, c.url, c.names);
    ASSERT_TRUE(hidden.has_value());
    // The vectors are compared whole, so an extra name, a missing name or a different order fails.
    EXPECT_EQ(*hidden, c.hidden);
  }
  // For a page that is not asked for its names: every class and id hide under the same exceptions.
  for (const NameCase& c : {NameCase{"https://site.example/", {}, {"#banner", ".house-ad"}},
                            NameCase{"https://shop.example/", {}, {"#banner"}},
                            NameCase{"https://plain.example/", {}, {}}}) {
    SCOPED_TRACE(c.url);
    // The URL is parsed here because the engine takes a parsed one; dereferencing without a check
    // is fine for these fixed, valid texts.
    EXPECT_EQ(cosmetics.engine->class_id_hides_for(*nomvel::url::parse(c.url)), c.hidden);
  }
  // Nine hides: .ad twice (generic and for shop.example), #banner, div[data-ad], aside.promo,
  // .story-ad, .sponsored, .house-ad and .x. A cancelled rule is still counted.
  EXPECT_EQ(compiled.counts.hide_rules, 9U);
  // Only the three #@# lines count here; the @@ rules with $generichide and $elemhide do not.
  EXPECT_EQ(compiled.counts.hide_exceptions, 3U);
  // The selector carrying its own declaration block, :has-text, +js(noop) and the #?# rule.
  EXPECT_EQ(compiled.counts.skipped_rules, 4U);
}

// The generic data names the class and id names whose hides a page's names unlock, sorted; lists without such hides
// have none ("[]"), so a page of theirs is never asked for its names.
TEST(FilterLists, TheGenericDataNamesTheClassAndIdNamesThatUnlockHides) {
  struct Case {
    const char* list;
    const char* data;
  };
  // In the first list #top is written last but comes first in the data, because "#" sorts before
  // ".". div.x is more than a bare class and .only-here belongs to one site, so neither name is
  // listed.
  const std::vector<Case> cases{
      {"##.ad-banner\n###top\n##div.x\nsite.example##.only-here\n", R"(["#top",".ad-banner"])"},
      {"##div.x\nsite.example##.only-here\n", "[]"},
      {"", "[]"},
  };
  for (const auto& c : cases) {
    const auto compiled = compiled_from(c.list);
    ASSERT_TRUE(compiled.cosmetics.policy) << c.list;
    EXPECT_EQ(compiled.cosmetics.policy->generic_data, c.data) << c.list;
  }
  // The data reaches every document's resources, and with it the document's fingerprint: two lists whose hides are
  // all unlocked by names give the same (empty) sheet, but not the same fingerprint.
  const auto one = compiled_from("##.ad-banner\n");
  // It differs from the first list only in the class name, so any difference between the two
  // payloads must come from that name.
  const auto other = compiled_from("##.other-banner\n");
  const auto a = cosmetic_payload_for_document(one.cosmetics, "https://page.example/");
  const auto b = cosmetic_payload_for_document(other.cosmetics, "https://page.example/");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->generic_data, R"([".ad-banner"])");
  EXPECT_EQ(a->style_sheet, b->style_sheet);
  EXPECT_NE(hash_document_identity(*a), hash_document_identity(*b));
}

// Each refusal is provoked by lowering one limit while the others keep their defaults, so the
// error can only come from that limit. The refusals are about the input as a whole and give no
// lists at all, while an overlong line costs just that one rule.
TEST(FilterLists, TheLimitsRefuseOrSkipAndTheDigestNamesTheSources) {
  BlockerLimits limits;
  limits.max_sources = 1;
  const std::vector<FilterSource> two{{"a", "||a.example^"}, {"b", "||b.example^"}};
  EXPECT_EQ(compile_filter_lists(two, limits).error(), FilterCompileFailure::TooManySources);
  // Resetting before each case matters: a limit left low from the case before could refuse the
  // input first, with another error.
  limits = BlockerLimits{};
  // Each source is 12 bytes long, well above 4.
  limits.max_source_bytes = 4;
  EXPECT_EQ(compile_filter_lists(two, limits).error(), FilterCompileFailure::SourceTooLarge);
  limits = BlockerLimits{};
  // Two sources of 12 bytes make 24, over the total of 20, although each is fine on its own.
  limits.max_total_source_bytes = 20;
  EXPECT_EQ(compile_filter_lists(two, limits).error(), FilterCompileFailure::TotalTooLarge);
  limits = BlockerLimits{};
  // The source has three lines, one more than allowed.
  limits.max_physical_lines = 2;
  const std::vector<FilterSource> lines{{"a", "||a.example^\n||b.example^\n||c.example^"}};
  EXPECT_EQ(compile_filter_lists(lines, limits).error(), FilterCompileFailure::TooManyLines);
  limits = BlockerLimits{};
  // The same three lines now pass the line limit, and the third rule is one too many.
  limits.max_rules = 2;
  EXPECT_EQ(compile_filter_lists(lines, limits).error(), FilterCompileFailure::TooManyRules);
  limits = BlockerLimits{};
  // ||a.example^ is exactly 12 bytes and is kept, so the limit itself is allowed;
  // ||longer.example^ has 17 bytes and is skipped.
  limits.max_line_bytes = 12;
  const std::vector<FilterSource> long_line{{"a", "||a.example^\n||longer.example^"}};
  const auto compiled = compile_filter_lists(long_line, limits);
  ASSERT_TRUE(compiled.has_value());
  EXPECT_EQ(compiled->counts.block_rules, 1U);
  EXPECT_EQ(compiled->counts.skipped_rules, 1U);
  // The skipped rule must have no effect on requests, besides being counted.
  EXPECT_FALSE(compiled->network->blocks({"https://longer.example/", std::nullopt, kRequestScript}));

  // The text starts with a UTF-8 byte order mark and ends its lines with CR LF. Unless the mark is
  // removed, the first rule does not begin with || and cannot match as a domain rule; a CR left at
  // the end would become part of the pattern.
  const std::vector<FilterSource> marked{{"a", "\xEF\xBB\xBF||marked.example^\r\n||next.example^\r\n"}};
  const auto with_mark = compile_filter_lists(marked, BlockerLimits{});
  ASSERT_TRUE(with_mark.has_value());
  EXPECT_TRUE(with_mark->network->blocks({"https://marked.example/", std::nullopt, kRequestScript}));
  EXPECT_TRUE(with_mark->network->blocks({"https://next.example/", std::nullopt, kRequestScript}));

  // Only the name of the first source changes, from a to c, and its text stays the same; the
  // digest has to differ all the same, so it covers names as well as contents.
  const std::vector<FilterSource> renamed{{"c", "||a.example^"}, {"b", "||b.example^"}};
  // The digest stored in the compiled lists is the one that can be worked out from the sources
  // without compiling them, so the two can be compared.
  EXPECT_EQ(compile_filter_lists(two, BlockerLimits{})->digest, filter_sources_digest(two));
  EXPECT_NE(filter_sources_digest(two), filter_sources_digest(renamed));
  // Dropping a source changes the digest too.
  EXPECT_NE(filter_sources_digest(two), filter_sources_digest(std::span(two).first(1)));
}

// A scriptlet rule calls a scriptlet of the library by its own name, with its arguments as written between the
// commas; the rules the program cannot run are left out and counted.
TEST(FilterLists, ScriptletRulesCallTheLibrarysScriptletsWithTheirArgumentsAndSites) {
  const auto compiled = compiled_from(
      "news.example,~live.news.example##+js(set-constant, ads.ready,  true )\n"
      "##+js(abort-on-property-read.js, tracker)\n"
      "Shop.Example##+js(abort-on-property-write, a\\,b, )\n"
      "##+js(no-such-scriptlet, x)\n"
      "##+js()\n"
      "##+js(set-constant, unclosed\n"
      "news.example#@#+js(set-constant, ads.ready, true)\n"
      "##+js(set-constant, x, :style(a))\n");
  // What the kept rules show: blanks around an argument are trimmed, the .js ending of a
  // scriptlet's name is dropped, the host is lower-cased, an escaped comma stays inside its
  // argument, a blank last argument still counts as one, and ":style(a)" is an ordinary argument
  // here. The exception for news.example is skipped, so the first call keeps that site.
  const std::vector<ScriptletCall> expected{
      {"set-constant", {"ads.ready", "true"}, {"news.example"}, {"live.news.example"}},
      {"abort-on-property-read", {"tracker"}, {}, {}},
      {"abort-on-property-write", {"a,b", ""}, {"shop.example"}, {}},
      {"set-constant", {"x", ":style(a)"}, {}, {}},
  };
  // The calls must come in the order of their rules.
  EXPECT_TRUE(std::ranges::equal(scriptlet_calls(compiled), expected));
  // Scriptlet rules are counted together with the hides.
  EXPECT_EQ(compiled.counts.hide_rules, 4u);
  EXPECT_EQ(compiled.counts.skipped_rules, 4u) << "unknown, empty, unclosed, exception";
  EXPECT_TRUE(scriptlet_calls(CompiledFilterLists{}).empty());
}

}  // namespace blocker_filter_lists_test
