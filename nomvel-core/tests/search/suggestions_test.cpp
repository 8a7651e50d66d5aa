#include <gtest/gtest.h>

#include <string>

#include "nomvel/core/search/suggestions.hpp"
#include "search/text.hpp"

namespace {

using namespace nomvel::core::search;

TEST(SearchScope, PrefixesCountOnlyBeforeWhiteSpaceOrEnd) {
  struct Case {
    std::string_view text;
    SearchScope scope;
    std::string_view rest;
  };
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

TEST(AddressMatchScore, Tiers) {
  struct Case {
    std::string_view query, title, url;
    int score;
  };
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

TEST(SearchText, FormEncodingAndLowerCase) {
  using nomvel::core::search::detail::form_encode;
  using nomvel::core::search::detail::to_lower;
  EXPECT_EQ(form_encode("a+b c"), "a%2Bb+c");
  EXPECT_EQ(form_encode("AZaz09*-._~!/?#&="), "AZaz09*-._%7E%21%2F%3F%23%26%3D");
  EXPECT_EQ(form_encode("\xC3\xA9\n"), "%C3%A9%0A");
  EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  // U+0130 lower-cases to "i" and a combining dot above under the full mapping.
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");
  EXPECT_EQ(to_lower("A\xFF" "B"), "a\xFF" "b");
}

}  // namespace
