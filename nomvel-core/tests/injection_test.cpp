/*
 * Checks the match-pattern parser and the grants compiled from lists of patterns. The pattern
 * tests start from a text and look at the result from several sides: the refusal, the canonical
 * text, the summary, the compiled path and the estimated size. The grant tests then combine
 * patterns into match and exclude lists and check counts, error positions and options. Expected
 * errors are compared with their payload, so the numbers they report are fixed as well as the rule
 * that fires.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "injection_print.hpp"
#include "nomvel/core/injection.hpp"

namespace injection_test {

using namespace nomvel::core;
using E = MatchPatternError;
using G = InjectionGrantError;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Stands in for an assertion in a function that returns a value, where ASSERT cannot be used.
// After a failed parse it records the failure and hands back the all-URLs pattern, so that callers
// can still dereference the result.
SharedMatchPattern must_parse(std::string_view text) {
  auto pattern = parse_match_pattern(text);
  EXPECT_TRUE(pattern) << text;
  return pattern ? *pattern : all_urls_match_pattern();
}

TEST(MatchPattern, RefusesBadTextsWithTheFirstFailingRule) {
  struct Case {
    std::string text;
    MatchPatternError error;
  };
  const Case cases[] = {
      {"", {E::Empty{}}},
      // Length is checked before anything else, even control characters and the separator.
      {repeat("\x01", 2049), {E::TooLong{2049, 2048}}},
      {"https://x/" + std::string(2039, 'a'), {E::TooLong{2049, 2048}}},
      {"https://x/\xC2\x85", {E::ControlCharacter{}}},
      {"https://x/a\tb", {E::ControlCharacter{}}},
      {"https://x/\x7F", {E::ControlCharacter{}}},
      {"https://x/\xFF", {E::ControlCharacter{}}},  // not UTF-8
      {"<ALL_URLS>", {E::MissingSchemeSeparator{}}},
      {"https:/x/", {E::MissingSchemeSeparator{}}},
      {"HTTP://x/", {E::UnsupportedScheme{}}},
      {"ftp://x/", {E::UnsupportedScheme{}}},
      {"://x/", {E::UnsupportedScheme{}}},
      {"https://x", {E::MissingPath{}}},
      {"https://x:80", {E::MissingPath{}}},
      {"https://a*b/", {E::InvalidWildcard{}}},
      {"https://a.*.com/", {E::InvalidWildcard{}}},
      {"https://*.*.com/", {E::InvalidWildcard{}}},
      {"https://*.1.2.3.4/", {E::InvalidWildcard{}}},
      {"https://*./", {E::EmptyHost{}}},
      {"https:///", {E::EmptyHost{}}},
      {"https://:80/", {E::EmptyHost{}}},
      {"file://host/x", {E::InvalidHost{}}},
      {"https://user@x/", {E::InvalidHost{}}},
      {"https://a:b:80/", {E::InvalidHost{}}},
      {"https://[::1/", {E::InvalidHost{}}},
      {"https://[::1]x/", {E::InvalidHost{}}},
      {"https://a b/", {E::InvalidHost{}}},
      {"https://a?b/", {E::InvalidHost{}}},
      {"https://x:65536/", {E::InvalidPort{}}},
      {"https://x:/", {E::InvalidPort{}}},
      {"https://x:+80/", {E::InvalidPort{}}},
      {"https://x:-1/", {E::InvalidPort{}}},
      {"https://x:8a/", {E::InvalidPort{}}},
      // The host is read before the port.
      {"https://a*:99999/", {E::InvalidWildcard{}}},
      {"https://x/a#b", {E::FragmentNotAllowed{}}},
      {"https://x/" + repeat("*", 65), {E::TooManyWildcards{65, 64}}},
      // Under the byte limit as written, over it once "{" becomes "%7B": the path is 1 + 3 × 700 bytes.
      {"https://x/" + repeat("{", 700), {E::TooLong{2101, 2048}}},
      // The path fits (1 + 3 × 682 = 2,047 bytes), the canonical text does not (19 + 2,047).
      {"https://example.com/" + repeat("{", 682), {E::TooLong{2066, 2048}}},
  };
  for (const auto& c : cases) {
    // Some texts are over 2,000 bytes long, so the trace shows their first 60.
    SCOPED_TRACE(c.text.substr(0, 60));
    const auto result = parse_match_pattern(c.text);
    // The streamed part is evaluated only when the assertion fails, which is when the result does
    // hold a pattern.
    ASSERT_FALSE(result) << result.value()->text();
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(MatchPattern, CanonicalText) {
  // "0x7f.1" is the short form of an address: the last number fills the remaining three bytes,
  // giving 127.0.0.1. The "B\xC3\x9C" literal is split because the "C" of "CHER" would otherwise
  // be read as another hex digit of the escape.
  const std::pair<std::string, std::string> cases[] = {
      {"*://*.ExAmple.COM:8080/a/./b?q=*", "*://*.example.com:8080/a/b?q=*"},
      {"file:///tmp/x", "file:///tmp/x"},
      {"*://*/", "*://*/"},
      {"https://x.com:*/p", "https://x.com/p"},
      {"http://x.com:0080/", "http://x.com:80/"},  // leading zeros dropped, a default port kept
      {"http://x.com:0/", "http://x.com:0/"},
      {"https://[0:0:0:0:0:0:0:1]:8443/", "https://[::1]:8443/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://B\xC3\x9C" "CHER.de/", "https://xn--bcher-kva.de/"},
      {"https://x/a?", "https://x/a?"},  // an empty query keeps its "?"
      {"https://x/a b", "https://x/a%20b"},
      {"https://x/../a/..", "https://x/"},
      {"https://x/" + repeat("*", 64), "https://x/" + repeat("*", 64)},
      {"<all_urls>", "<all_urls>"},
  };
  for (const auto& [text, canonical] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(must_parse(text)->text(), canonical);
  }
}

TEST(MatchPattern, HostKindsAndSummaries) {
  using K = SummaryHostKind;
  struct Case {
    std::string text;
    SchemePattern scheme;
    K host;
    // Filled for a domain or its subdomains, without the "*." and in lower case; empty for
    // addresses, for any host and for no host.
    std::string domain;
    std::optional<std::uint16_t> port;
    std::string path;
  };
  const Case cases[] = {
      {"*://*/*", SchemePattern::AnyWeb, K::Any, "", std::nullopt, "/*"},
      {"http://A.b:81/x", SchemePattern::Http, K::Domain, "a.b", 81, "/x"},
      {"https://1.2.3.4/", SchemePattern::Https, K::Ipv4, "", std::nullopt, "/"},
      {"https://[::1]:8080/", SchemePattern::Https, K::Ipv6, "", 8080, "/"},
      {"https://*.a.b/", SchemePattern::Https, K::Subdomains, "a.b", std::nullopt, "/"},
      {"file:///x?y", SchemePattern::File, K::NoHost, "", std::nullopt, "/x?y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto summary = summarize_match_pattern(*must_parse(c.text));
    EXPECT_EQ(summary, MatchPatternSummary(PatternSummary{c.scheme, c.host, c.domain, c.port, c.path}));
  }
  EXPECT_EQ(summarize_match_pattern(*all_urls_match_pattern()), MatchPatternSummary(AllUrlsSummary{}));

  // Addresses are kept as values for a matcher.
  EXPECT_EQ(must_parse("https://1.2.3.4/")->parsed()->host, HostPattern(ExactHost{Ipv4Address{0x01020304}}));
  // "::" stands for the six zero groups between 1 and ff, which makes eight groups of 16 bits.
  EXPECT_EQ(must_parse("https://[1::ff]/")->parsed()->host,
            HostPattern(ExactHost{Ipv6Address{{1, 0, 0, 0, 0, 0, 0, 0xff}}}));
}

// The path is cut at its stars into literal pieces, and each piece carries a failure table for
// searching: entry i is the length of the longest proper prefix that also ends at byte i.
TEST(MatchPattern, CompiledPath) {
  const auto pattern = must_parse("https://x/*abab*aabaaab");
  const PathPattern& path = pattern->parsed()->path;
  EXPECT_EQ(path.text, "/*abab*aabaaab");
  ASSERT_EQ(path.pieces.size(), 3u);
  EXPECT_EQ(path.pieces[0].bytes, "/");
  EXPECT_EQ(path.pieces[0].failure, (std::vector<std::uint16_t>{0}));
  EXPECT_EQ(path.pieces[1].bytes, "abab");
  EXPECT_EQ(path.pieces[1].failure, (std::vector<std::uint16_t>{0, 0, 1, 2}));
  EXPECT_EQ(path.pieces[2].bytes, "aabaaab");
  // At the sixth byte two bytes are matched and "b" is due, but "a" comes. The length falls back
  // to 1, the "a" fits there and makes it 2, and the final "b" extends it to 3.
  EXPECT_EQ(path.pieces[2].failure, (std::vector<std::uint16_t>{0, 1, 0, 1, 2, 2, 3}));
  EXPECT_TRUE(path.has_wildcard);
  EXPECT_FALSE(path.starts_with_wildcard);
  EXPECT_FALSE(path.ends_with_wildcard);
  EXPECT_FALSE(path.directory_prefix);

  struct Case {
    std::string text;
    std::optional<std::string> prefix;
    std::size_t pieces;
    bool ends, has;
  };
  const Case cases[] = {
      {"https://x/dir/*", "/dir", 1, true, true},
      {"https://x/a/b/*", "/a/b", 1, true, true},
      {"https://x/*", std::nullopt, 1, true, true},
      {"https://x/**a**", std::nullopt, 2, true, true},  // empty stretches are dropped
      {"https://x/plain", std::nullopt, 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The local handle keeps the pattern alive while p refers into it. Taking p straight from the
    // returned temporary could leave the reference dangling.
    const auto pattern = must_parse(c.text);
    const PathPattern& p = pattern->parsed()->path;
    EXPECT_EQ(p.directory_prefix, c.prefix);
    EXPECT_EQ(p.pieces.size(), c.pieces);
    EXPECT_EQ(p.ends_with_wildcard, c.ends);
    EXPECT_EQ(p.has_wildcard, c.has);
  }
}

TEST(MatchPattern, RetainedBytes) {
  // 160 + 10.
  EXPECT_EQ(match_pattern_retained_bytes(*all_urls_match_pattern()), 170u);
  // 160 + 19 text, 16 + 5 domain, 16 + 6 path, 16 + 32 × 1 piece, 16 + 5 + 16 + 2 × 5 piece "/dir/", 16 + 4 prefix.
  EXPECT_EQ(match_pattern_retained_bytes(*must_parse("https://a.com/dir/*")), 337u);
  // 160 + 15 text, no domain, 16 + 1 path, 16 + 32 × 1 piece, 16 + 1 + 16 + 2 piece "/".
  EXPECT_EQ(match_pattern_retained_bytes(*must_parse("http://1.2.3.4/")), 275u);
  // 40 + 16 for the matches.
  EXPECT_EQ(grant_retained_bytes(all_urls_injection_grant()), 226u);
  const std::vector<std::string_view> m{"https://a.com/dir/*"}, x{"http://1.2.3.4/"};
  // Each pattern adds 16 for its place in a list on top of its own estimate, so the grant comes to
  // 684.
  EXPECT_EQ(grant_retained_bytes(*compile_injection_grant(m, x, false, false)), 40u + 16 + 16 + 337 + 275);
}

TEST(MatchPattern, OriginWide) {
  EXPECT_TRUE(is_origin_wide(*all_urls_match_pattern()));
  EXPECT_TRUE(is_origin_wide(*must_parse("*://*.a.com:8080/*")));
  EXPECT_FALSE(is_origin_wide(*must_parse("https://a.com/")));
  EXPECT_FALSE(is_origin_wide(*must_parse("https://a.com/*?*")));
}

TEST(InjectionGrant, CountsBothListsTogether) {
  std::vector<std::string> texts(129, "https://a.com/*");
  texts[128] = "not a pattern";
  // The views point into texts, so texts must stay alive and unchanged until both compile calls
  // are done.
  std::vector<std::string_view> matches(texts.begin(), texts.begin() + 100);
  std::vector<std::string_view> excludes(texts.begin() + 100, texts.end());

  // The 129th text is refused as the 129th, not for what it holds.
  auto grant = compile_injection_grant(matches, excludes, false, false);
  ASSERT_FALSE(grant);
  EXPECT_EQ(grant.error(), (G{G::TooManyPatterns{129, 128}}));

  // Dropping the last exclude removes the bad text and leaves 100 + 28 = 128 patterns, exactly the
  // limit.
  excludes.pop_back();
  grant = compile_injection_grant(matches, excludes, false, false);
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->matches.size(), 100u);
  EXPECT_EQ(grant->excludes.size(), 28u);
}

TEST(InjectionGrant, Refusals) {
  using V = std::vector<std::string_view>;
  struct Case {
    V matches, excludes;
    bool option_b;
    InjectionGrantError error;
  };
  const Case cases[] = {
      {{}, {}, false, {G::NoMatchPatterns{}}},
      {{}, {"https://a/*"}, false, {G::NoMatchPatterns{}}},
      {{"https://a/*", "ftp://a/"}, {}, false, {G::Pattern{{E::UnsupportedScheme{}}, PatternList::Matches, 1}}},
      {{"https://a/*"}, {"https://b/", "https://c/", "https://d"}, false,
       {G::Pattern{{E::MissingPath{}}, PatternList::Excludes, 2}}},
      // A bad pattern is found before an empty match list is.
      {{}, {"x"}, false, {G::Pattern{{E::MissingSchemeSeparator{}}, PatternList::Excludes, 0}}},
      {{"https://a/*", "https://a/dir/*"}, {}, true, {G::NotOriginWide{1}}},
  };
  for (const auto& c : cases) {
    const auto grant = compile_injection_grant(c.matches, c.excludes, false, c.option_b);
    ASSERT_FALSE(grant);
    EXPECT_EQ(grant.error(), c.error);
  }

  // Only match patterns need to be origin-wide.
  const V wide{"https://a/*", "<all_urls>"}, narrow{"https://a/dir/*"};
  const auto grant = compile_injection_grant(wide, narrow, false, true);
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->matches[0]->text(), "https://a/*");
  EXPECT_EQ(grant->matches[1]->text(), "<all_urls>");
  EXPECT_TRUE(grant->option_b);
}

TEST(InjectionGrant, AllUrlsTest) {
  using V = std::vector<std::string_view>;
  const auto all = all_urls_injection_grant();
  EXPECT_TRUE(grants_all_urls(all));
  EXPECT_EQ(all.matches.front(), all_urls_match_pattern());  // one shared instance

  struct Case {
    V matches, excludes;
    bool option_a, option_b, expected;
  };
  // The test recognises one exact shape: a single "<all_urls>" match, no excludes and both options
  // off. Each later row departs from it in one respect, and even a repeated "<all_urls>" makes the
  // answer false.
  const Case cases[] = {
      {{"<all_urls>"}, {}, false, false, true},
      {{"<all_urls>"}, {"https://a/"}, false, false, false},
      {{"<all_urls>"}, {}, true, false, false},
      {{"<all_urls>"}, {}, false, true, false},
      {{"<all_urls>", "<all_urls>"}, {}, false, false, false},
      {{"*://*/*"}, {}, false, false, false},
  };
  for (const auto& c : cases) {
    const auto grant = compile_injection_grant(c.matches, c.excludes, c.option_a, c.option_b);
    ASSERT_TRUE(grant);
    EXPECT_EQ(grants_all_urls(*grant), c.expected);
  }
}

}  // namespace
