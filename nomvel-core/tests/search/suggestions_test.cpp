/*
 * Runs tables of inputs through the functions that interpret address-field text: scope prefixes,
 * the filter for outgoing text, host completion, match scores and the limits per result kind. Each
 * function is called on its own and the tests share no state, so their order does not matter. The
 * checks inside the table loops are non-fatal and SCOPED_TRACE names the row, so one wrong row
 * does not hide the next.
 */
#include <gtest/gtest.h>

#include <string>

#include "nomvel/core/search/suggestions.hpp"
#include "search/text.hpp"

namespace search_suggestions_test {

using namespace nomvel::core::search;

TEST(SearchScope, PrefixesCountOnlyBeforeWhiteSpaceOrEnd) {
  struct Case {
    std::string_view text;
    SearchScope scope;
    std::string_view rest;
  };
  // Leading white space is skipped and the rest is trimmed at both ends: in "  @history\tnews  "
  // the tab ends the prefix and "news" remains. When no prefix matches, the scope is All and the
  // trimmed text comes back whole, sign included.
  const Case cases[] = {
      {"@tabs  mail", SearchScope::Tabs, "mail"},
      {"@tabsmail", SearchScope::All, "@tabsmail"},
      {"> reload", SearchScope::Commands, "reload"},
      {">reload", SearchScope::All, ">reload"},
      {"  @history\tnews  ", SearchScope::History, "news"},
      {"@notes", SearchScope::Notes, ""},
      {"@notes\xE3\x80\x80todo", SearchScope::Notes, "todo"},  // ideographic space is white space
      {"@Tabs mail", SearchScope::All, "@Tabs mail"},          // prefixes are case-sensitive
      {"mail @tabs", SearchScope::All, "mail @tabs"},
      {"   ", SearchScope::All, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(parse_search_scope(c.text), (ScopedText{c.scope, c.rest}));
  }
}

TEST(SuggestionText, OnlyPlainSearchTextLeavesTheMachine) {
  std::string accented_256, accented_257;
  for (int i = 0; i < 256; ++i) accented_256 += "\xC3\xA9";  // 512 bytes, 256 characters
  accented_257 = accented_256 + "\xC3\xA9";
  // The length limit counts characters, not bytes: 256 two-byte characters pass and 257 do not,
  // while a single letter is too short. "ab\xC2\x85" and "cd" are separate literals because the
  // hex escape would otherwise take c and d as further digits.
  const std::pair<std::string, bool> cases[] = {
      {"rust parser", true},
      {"ok", true},
      {accented_256, true},
      {"a", false},
      {accented_257, false},
      {std::string(1025, 'a'), false},
      {"a@b", false},
      {"C:\\x", false},
      {"a/b", false},
      {"why: because", false},
      {"@history x", false},
      {"> reload", false},
      {"!w x", false},
      {"x !w", false},
      {"example.com", false},             // the address field would load it
      {"ab\xC2\x85" "cd", false},          // U+0085 is a control character
      {"ab\xFF", false},                   // not UTF-8
  };
  for (const auto& [text, ok] : cases) {
    // Forty bytes keep the trace short for the long rows and cut the accented ones after 20 whole
    // characters.
    SCOPED_TRACE(testing::PrintToString(text.substr(0, 40)));
    EXPECT_EQ(suggestion_text_is_allowed(text), ok);
  }
}

TEST(CompleteHostPrefix, PrefersTheHostWithoutWww) {
  struct Case {
    std::string_view typed, candidate;
    std::optional<std::string> completion;
  };
  // The typed text must begin the host and leave something to add: "example.co" gives
  // "example.com", but "example.com" itself gives nothing. Two characters are enough, one is not.
  // An ftp candidate or one with user information yields nothing.
  const Case cases[] = {
      {"exa", "https://www.example.com/path", "example.com"},
      {" EXA ", "https://www.example.com/path", "example.com"},
      {"www.e", "https://www.example.com/path", "www.example.com"},
      {"example.co", "https://www.example.com/", "example.com"},
      {"example.com", "https://www.example.com/", std::nullopt},
      {"www.example.com", "https://www.example.com/", std::nullopt},
      {"ex/a", "https://www.example.com/", std::nullopt},
      {"ex:", "https://www.example.com/", std::nullopt},
      {"ex a", "https://www.example.com/", std::nullopt},
      {"e", "https://www.example.com/", std::nullopt},
      {"xam", "https://www.example.com/", std::nullopt},
      {"do", "http://DOCS.rs", "docs.rs"},
      {"exa", "ftp://www.example.com/", std::nullopt},
      {"exa", "https://me@www.example.com/", std::nullopt},
      {"exa", "not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.typed) + " / " + std::string(c.candidate));
    EXPECT_EQ(complete_host_prefix(c.typed, c.candidate), c.completion);
  }
}

TEST(AddressMatchScore, Tiers) {
  struct Case {
    std::string_view query, title, url;
    int score;
  };
  // A whole match scores 100, a prefix 80, words found in any order 40, an empty query 1, and one
  // missing word is enough for 0. The whole match ignores the URL's scheme and trailing slashes,
  // so "example.com" scores 100 while "example.com/" only reaches 80 as a prefix.
  const Case cases[] = {
      {"example.com", "Example Domain", "https://example.com/", 100},
      {"EXAMPLE.COM", "Example Domain", "https://example.com/", 100},
      {"example.com", "", "HTTP://EXAMPLE.COM//", 100},
      {"  example domain ", "Example Domain", "https://example.com/", 100},
      {"exa", "Example Domain", "https://example.com/", 80},
      {"exa", "Other", "https://example.com/", 80},
      {"example.com/", "", "https://example.com/", 80},
      {"com example", "Example Domain", "https://example.com/", 40},
      {"https domain", "Example Domain", "https://example.com/", 40},  // words may come from the full URL
      {"zebra", "Example Domain", "https://example.com/", 0},
      {"com zebra", "Example Domain", "https://example.com/", 0},
      {"", "Example Domain", "https://example.com/", 1},
      {" \t", "", "", 1},
      // Unicode lower case on both sides.
      {"\xC3\x84RG", "\xC3\xA4rgernis", "https://example.com/", 80},
      {"stra\xC3\x9F" "e", "STRA\xC3\x9F" "E", "https://example.com/", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.query) + " / " + std::string(c.title) + " / " + std::string(c.url));
    EXPECT_EQ(address_match_score(c.query, c.title, c.url), c.score);
  }
}

TEST(ResultKinds, LimitsAndOrder) {
  struct Case {
    std::string_view kind;
    std::size_t limit;
    int order;
  };
  // An unknown kind gets limit 1 and order 0, as "Tab" does because names are compared by exact
  // case.
  const Case cases[] = {
      {"url", 1, 0},     {"search", 1, 0},     {"note", 2, 3},          {"command", 2, 4},
      {"tab", 3, 1},     {"suggestion", 3, 0}, {"history", 4, 2},       {"bookmark", 4, 2},
      {"search_history", 1, 2}, {"Tab", 1, 0}, {"", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(result_kind_limit(c.kind), c.limit);
    EXPECT_EQ(result_kind_order(c.kind), c.order);
  }
}

TEST(SearchText, FormDecodingAndLowerCase) {
  using nomvel::core::search::detail::form_decode;
  using nomvel::core::search::detail::to_lower;
  // Decoding makes a single pass: %2B becomes a plus sign that is not turned into a space
  // afterwards.
  EXPECT_EQ(form_decode("a%2Bb+c%7e"), "a+b c~");
  EXPECT_EQ(form_decode("100%"), "100%");
  EXPECT_EQ(form_decode("%4"), "%4");
  // A malformed escape is kept as it stands and decoding goes on behind it.
  EXPECT_EQ(form_decode("%zz%41"), "%zzA");
  EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  // U+0130 lower-cases to "i" and a combining dot above under the full mapping.
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");
  EXPECT_EQ(to_lower("A\xFF" "B"), "a\xFF" "b");
}

}  // namespace
