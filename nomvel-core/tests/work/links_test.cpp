/*
 * Pins the text rules for hosts, identifiers, action words, search scopes and page addresses with
 * tables of inputs at and just past their limits. The functions under test take plain values and
 * are called directly, so the cases do not depend on each other. The page class cases build on the
 * action word rules: a word found in a path or a query there raises the class of the whole
 * address.
 */
#include <gtest/gtest.h>

#include <string>

#include "nomvel/core/work/links.hpp"
#include "work/repeat.hpp"

namespace work_links_test {

using namespace nomvel::core::work;
using testing_util::repeat;


// Labels may hold lower-case letters, digits and inner hyphens. The last label is stricter: "c" is
// too short and "c0" has a digit, while "c0" is fine as a middle label. An empty label fails
// wherever it falls, so a leading, doubled or trailing dot is refused.
TEST(WorkHostName, Cases) {
  // The longest label that is accepted; the case with one more letter must fail.
  const std::string label63 = repeat("a", 63);
  struct Case {
    std::string host;
    bool ok;
  };
  const Case cases[] = {
      {"example.com", true},
      {"ab.cd", true},
      {"a-b.c0.io", true},
      {"example", false},
      {"example.c", false},
      {"example.c0", false},
      {"-example.com", false},
      {"example-.com", false},
      {"Example.com", false},
      {"example..com", false},
      {".example.com", false},
      {"example.com.", false},
      {"ex_ample.com", false},
      {label63 + ".com", true},
      {label63 + "a.com", false},
      // 3 × 63 + 3 dots + 61 = 253 bytes, and one more
      {label63 + "." + label63 + "." + label63 + "." + repeat("b", 61), true},
      {label63 + "." + label63 + "." + label63 + "." + repeat("b", 62), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_host_name(c.host), c.ok) << c.host;
}

// A letter must come first, then letters, digits and underscores may follow, up to 32 characters
// in total.
TEST(WorkPlainIdentifier, Cases) {
  EXPECT_TRUE(is_plain_identifier("a"));
  EXPECT_TRUE(is_plain_identifier("Api_v2"));
  EXPECT_TRUE(is_plain_identifier(repeat("a", 32)));
  EXPECT_FALSE(is_plain_identifier(repeat("a", 33)));
  EXPECT_FALSE(is_plain_identifier(""));
  EXPECT_FALSE(is_plain_identifier("_a"));
  EXPECT_FALSE(is_plain_identifier("2a"));
  EXPECT_FALSE(is_plain_identifier("a-b"));
  EXPECT_FALSE(is_plain_identifier("a b"));
}

// Case is ignored, and an action word counts when it stands as a part between separators, as in
// "delete_all" and "user.remove". A longer word that merely starts with one, such as "deleted" or
// "payment", does not. "log_out" is no match even though "logout" is.
TEST(WorkActionWords, Cases) {
  struct Case {
    std::string token;
    bool hit;
  };
  const Case cases[] = {
      {"logout", true},      {"Sign-Out", true},   {"delete_all", true}, {"DELETE", true},
      {"user.remove", true}, {"pay", true},        {"deleted", false},   {"payment", false},
      {"log_out", false},    {"settings", false},  {"", false},          {"deactivate", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_action_word(c.token), c.hit) << c.token;
}

// The phrase "human check" is found inside a longer text but by exact case. The sentence about the
// site has to match to its end, so one added full stop is enough to miss it.
TEST(WorkHumanCheck, Cases) {
  EXPECT_TRUE(mentions_human_check("The page asked for a human check"));
  EXPECT_TRUE(mentions_human_check("blocked: human check required"));
  EXPECT_TRUE(mentions_human_check("The site needs you to continue"));
  EXPECT_FALSE(mentions_human_check("The site needs you to continue."));
  EXPECT_FALSE(mentions_human_check("Human Check"));
  EXPECT_FALSE(mentions_human_check("timeout"));
}

// The result limit runs from 1 to 32, and a query of blanks counts as empty. The query length is
// counted in characters: 512 two-byte characters pass at 1,024 bytes, and one more fails.
TEST(WorkPublicDiscovery, ScopeCheck) {
  EXPECT_TRUE(check_public_discovery_scope({"best hiking boots", 1}));
  EXPECT_TRUE(check_public_discovery_scope({"q", 32}));
  EXPECT_EQ(check_public_discovery_scope({"q", 0}), kInvalid);
  EXPECT_EQ(check_public_discovery_scope({"q", 33}), kInvalid);
  EXPECT_EQ(check_public_discovery_scope({"  ", 1}), kInvalid);
  EXPECT_TRUE(check_public_discovery_scope({repeat("\xC3\xA9", 512), 1}));
  EXPECT_EQ(check_public_discovery_scope({repeat("\xC3\xA9", 513), 1}), kInvalid);
  EXPECT_EQ(check_public_discovery_scope({repeat("\xE2\x82\xAC", 512) + "x", 1}), kInvalid);  // 1,537 bytes, 513 characters
}


TEST(WorkUrlText, Checks) {
  struct Case {
    std::string text;
    WorkCheck expected;
  };
  // "https://example.com/" is 20 bytes: pad the path to reach a total byte count.
  const auto of_size = [](std::size_t n) { return "https://example.com/" + repeat("a", n - 20); };
  const Case cases[] = {
      {"https://example.com/a?b=c", kAccepted},
      {"HTTPS://Example.COM", kAccepted},
      {"https://192.168.0.1/", kAccepted},  // no public-host rule here
      {"http://example.com/", kInvalid},
      {"ftp://example.com/", kInvalid},
      {"https://user@example.com/", kInvalid},
      {"https://:secret@example.com/", kInvalid},
      {"/relative/path", kInvalid},
      {"https://", kInvalid},
      {"mailto:someone@example.com", kInvalid},
      {"", kInvalid},
      {"   ", kInvalid},
      {"https://example.com/\r", kInvalid},
      {of_size(4096), kAccepted},
      {of_size(4097), kInvalid},
  };
  for (const auto& c : cases) {
    const auto checked = check_work_url_text(c.text);
    // Folds success and failure into one WorkCheck so that a single table column can hold either.
    // The label is cut to 60 bytes to keep the long addresses out of the output.
    EXPECT_EQ(checked ? kAccepted : checked.error(), c.expected) << c.text.substr(0, 60);
  }
  // A fragment is allowed by this check and kept in the result, while the host is turned to lower
  // case.
  const auto parsed = check_work_url_text("https://Example.com/a#top");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->href(), "https://example.com/a#top");
  EXPECT_EQ(check_work_url_text("http://example.com/").error(), kInvalid);
}

// Stricter than the check above: a bare "#" with nothing after it already counts as a fragment.
TEST(WorkUrlText, ParseRefusesFragments) {
  EXPECT_TRUE(parse_work_url("https://example.com/page"));
  EXPECT_FALSE(parse_work_url("https://example.com/page#"));
  EXPECT_FALSE(parse_work_url("https://example.com/page#part"));
  EXPECT_FALSE(parse_work_url("http://example.com/page"));
}

// The cases give 0 for the root page, 1 for a plain path, 2 for a query and 3 for an action word
// or text that does not parse. The higher class wins: "?x=pay" has a query, which alone would give
// 2, but "pay" makes it 3. A lone "?" still counts as a query. Percent codes are decoded before
// the words are matched, so "sign%2Dout" is caught.
TEST(WorkPageClass, Cases) {
  struct Case {
    std::string url;
    int page_class;
  };
  const Case cases[] = {
      {"https://example.com/", 0},
      {"https://example.com", 0},  // serialized with the path "/"
      {"https://example.com/a", 1},
      {"https://example.com/a/b.html", 1},
      {"https://example.com/?q=x", 2},
      {"https://example.com/search?q=hiking+boots&page=2", 2},
      {"https://example.com/?", 2},
      {"https://example.com/Sign-Out", 3},
      {"https://example.com/account/delete_all", 3},
      {"https://example.com/deleted", 1},
      {"https://example.com/?x=pay", 3},
      {"https://example.com/?action=Sign+Out", 2},  // "sign out" is two words, neither an action
      {"https://example.com/?do=check%2Dout", 2},
      {"https://example.com/?do=sign%2Dout", 3},
      {"https://example.com/?unsubscribe", 3},
      {"about:blank", 1},
      {"/a", 3},  // not a URL on its own
      {"not a url", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_work_page_url(c.url), c.page_class) << c.url;
}

TEST(WorkPublicDiscovery, SearchUrl) {
  const auto u = bing_search_url({"best boots & socks", 3});
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->starts_with("https://"));
  // Spaces become "+" and the ampersand becomes %26; left bare, it would end the q parameter and
  // start another.
  EXPECT_TRUE(u->ends_with("/search?q=best+boots+%26+socks"));
  // A limit of 0 is refused here with the same error that the scope check gives.
  EXPECT_EQ(bing_search_url({"q", 0}).error(), kInvalid);
}

}  // namespace
