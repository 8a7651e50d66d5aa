/*
 * Checks small text routines of the core against tables of inputs and expected results: a WebView2
 * version parser, character and hexadecimal rules, the cleaning of text for display, host
 * matching, the lookup of a set override variable and a joined failure message. The tests share no
 * state, so they can run in any order. A new edge case is usually one more row.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "nomvel/core/routines.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/webview2_runtime.hpp"

namespace routines_test {

using namespace nomvel::core;

TEST(RuntimeVersion, ReadsFourNumbersAndAChannelOrOneOfSevenCodes) {
  struct Case {
    std::string text;
    std::optional<std::array<std::uint32_t, 4>> numbers;
    std::optional<WebView2Channel> channel;
    int code;  // the failure's reported code; -1 when the text reads
  };
  // Six characters and 59 digits make 65. The last number is also far beyond 32 bits, yet the row
  // expects code 1 and not 6, so the length is judged before the numbers are read.
  const std::string long_text = "1.2.3." + std::string(59, '4');
  ASSERT_EQ(long_text.size(), 65u);
  // 4294967295 is the largest value of 32 bits and reads; one more gives code 6. A leading sign
  // and an empty part both give code 5.
  const Case cases[] = {
      {"120.0.2210.91", {{120, 0, 2210, 91}}, std::nullopt, -1},
      {"120.0.2210.91 beta", {{120, 0, 2210, 91}}, WebView2Channel::beta, -1},
      {"1.2.3.4 dev", {{1, 2, 3, 4}}, WebView2Channel::dev, -1},
      {"4294967295.0.0.0 canary", {{4294967295u, 0, 0, 0}}, WebView2Channel::canary, -1},
      {"", {}, {}, 0},
      {long_text, {}, {}, 1},
      {" 1.2.3.4", {}, {}, 2},
      {"1.2.3.4 ", {}, {}, 2},
      {"1.2.3.4  beta", {}, {}, 2},
      {"1.2.3.4 beta x", {}, {}, 2},
      {"1.2.3.4\nbeta", {}, {}, 2},
      {"1.2.3.4 stable", {}, {}, 3},
      {"1.2.3", {}, {}, 4},
      {"1.2.3.4.5", {}, {}, 4},
      {"1..2.3", {}, {}, 5},
      {"+1.2.3.4", {}, {}, 5},
      {"4294967296.0.0.0", {}, {}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_runtime_version(c.text);
    // Code 0 is a failure too, hence the test for 0 and up. Refused rows leave numbers empty and
    // must move on before it is dereferenced.
    if (c.code >= 0) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(static_cast<int>(parsed.error()), c.code);
      continue;
    }
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->numbers, *c.numbers);
    EXPECT_EQ(parsed->channel, c.channel);
  }
}

// The one home of the character and hexadecimal-text rules that identifiers, digests and revisions are checked by.
TEST(TextRules, AsciiAlnumAndFixedLowerHex) {
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop. Where char is signed, the cast makes 128 to 255 negative, and those must be refused as
  // well.
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const bool alnum = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    EXPECT_EQ(utf8::is_ascii_alnum(ch), alnum) << c;
  }
  // The rows part the two checks: upper-case letters fail the lower-case rule but leave a 64-digit
  // digest good, and 63 digits with a space have the right length but a wrong character.
  const struct {
    const char* text;
    std::size_t digits;
    bool fixed_lower;
    bool digest;  // 64 digits of either case
  } cases[] = {
      {"0123456789abcdef", 16, true, false},
      {"0123456789abcdeF", 16, false, false},
      {"0123456789abcdeg", 16, false, false},
      {"0123456789abcde", 16, false, false},
      {"0123456789abcdef0", 16, false, false},
      {"", 0, true, false},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", 64, true, true},
      {"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", 64, false, true},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde ", 64, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_fixed_lower_hex(c.text, c.digits), c.fixed_lower) << c.text;
    EXPECT_EQ(is_hex_digest(c.text), c.digest) << c.text;
  }
  EXPECT_EQ(kSha256HexDigits, 64u);
}

TEST(DisplayText, DropsInvisibleControlsAndCountsOnlyKeptCharacters) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string cleaned;
  };
  // The limit counts characters, not bytes: the row with U+00E9 and U+1F600 keeps 2 characters in
  // 6 bytes. A stray \xFF becomes one U+FFFD, and a cut-off three-byte sequence one for each of
  // its two bytes. Literals are split after a hex escape because it would take in a following a or
  // b as another digit.
  const Case cases[] = {
      {"a\u202Eb", 10, "ab"},
      {"abcdef", 3, "abc"},
      {"abcdef", 0, ""},
      {"", 5, ""},
      // Each dropped one: C0, DEL, C1 (U+0085, U+009F), marks, embeddings, overrides and isolates.
      {"\x01" "a\x1F\x7F" "b\u0085\u009F\u200E\u200F\u061C\u202A\u202D\u2066\u2069" "c", 3, "abc"},
      {"\u200E\u200Fabcd", 2, "ab"},
      // Neighbours of the dropped ranges stay.
      {" \u00A0\u200D\u2070\u2065\u2029", 10, " \u00A0\u200D\u2070\u2065\u2029"},
      {"\u00E9\U0001F600x", 2, "\u00E9\U0001F600"},
      {"a\xFF" "b", 10, "a\uFFFDb"},
      {"a\xE2\x80" "b", 10, "a\uFFFD\uFFFDb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const std::string cleaned = clean_display_text(c.text, c.limit);
    EXPECT_EQ(cleaned, c.cleaned);
    EXPECT_TRUE(utf8::is_valid(cleaned));
  }
}

TEST(HostSuffix, EqualOrAfterADot) {
  struct Case {
    std::string host;
    std::vector<std::string> names;
    bool matches;
  };
  // A name matches at the end of a longer host just where a dot stands before it, so
  // badexample.com fails on the letter d. One matching name in the list is enough.
  const Case cases[] = {
      {"a.example.com", {"example.com"}, true},
      {"example.com", {"example.com"}, true},
      {"badexample.com", {"example.com"}, false},
      {"a.b.example.com", {"other.org", "example.com"}, true},
      {".example.com", {"example.com"}, true},
      {"example.com.evil.org", {"example.com"}, false},
      {"xample.com", {"example.com"}, false},
      {"example.com", {}, false},
      {"example.com", {"a.example.com"}, false},
      // An empty name is no wildcard.
      {"a.", {""}, false},
      {"", {""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(host_matches_suffix(c.host, c.names), c.matches);
  }
}

TEST(WebView2Override, NamesTheFirstSetVariableInItsOrder) {
  struct Case {
    std::set<std::string, std::less<>> set;
    std::optional<std::string_view> named;
  };
  // The expected order is not alphabetical: WEBVIEW2_USER_DATA_FOLDER is named ahead of
  // WEBVIEW2_CHANNEL_SEARCH_KIND. Names count by exact text, so a shortened or lower-case one is
  // not seen.
  const Case cases[] = {
      {{}, std::nullopt},
      {{"WEBVIEW2_USER_DATA_FOLDER", "WEBVIEW2_CHANNEL_SEARCH_KIND"}, "WEBVIEW2_USER_DATA_FOLDER"},
      {{"WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER", "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"}, "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"},
      {{"WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER"}, "WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER"},
      {{"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", "WEBVIEW2_WAIT_FOR_SCRIPT_DEBUGGER"},
       "WEBVIEW2_RELEASE_CHANNEL_PREFERENCE"},
      {{"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "WEBVIEW2_RELEASE_CHANNELS"}, "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"},
      {{"WEBVIEW2_USER_DATA", "webview2_user_data_folder", "PATH"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    const auto named = first_webview2_override([&](std::string_view name) {
      asked.emplace_back(name);
      return c.set.contains(name);
    });
    EXPECT_EQ(named, c.named);
    // Every variable is looked at until one is found, nothing after it.
    ASSERT_FALSE(asked.empty());
    if (named) {
      EXPECT_EQ(asked.back(), *named);
    } else {
      // With nothing set, the lookup must have asked for all eight names.
      EXPECT_EQ(asked.size(), 8u);
    }
  }
}

// An absent first part differs from an empty one: std::nullopt gives the second text alone, while
// an empty string is still joined, which leaves a text that begins with the semicolon.
TEST(TwoPartFailureText, FirstThenTheSecondOrTheSecondAlone) {
  EXPECT_EQ(two_part_failure_text("disk full", "access denied"),
            "disk full; the record could not be invalidated either: access denied");
  EXPECT_EQ(two_part_failure_text(std::nullopt, "access denied"), "access denied");
  EXPECT_EQ(two_part_failure_text("", ""), "; the record could not be invalidated either: ");
}

}  // namespace
