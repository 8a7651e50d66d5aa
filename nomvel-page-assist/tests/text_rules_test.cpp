#include "nomvel/page_assist/text_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "nomvel/core/utf8.hpp"

namespace text_rules_test {
namespace {

using namespace nomvel::page_assist;
namespace utf8 = nomvel::core::utf8;

std::size_t chars_of(std::string_view text) { return utf8::count_chars(text).value(); }

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(CollapseTextWhitespace, MakesOneCleanLine) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\n\u202Eb", "a b"},
      {std::string("one\0two", 7), "one two"},
      {"one\rtwo", "one two"},
      {"one\u200Btwo", "onetwo"},
      {"\u27E63\u27E7", "3"},
      {" \t\u200B\u200D \t", ""},
      {"a\u00A0b\u3000c", "a b c"},
      {"a\u2066b\uFEFFc\u2069", "abc"},
      {"  lead and  trail \n", "lead and trail"},
      {"x\u0085\u2028\x7Fy\u009F", "x y"},
      {"\u2064\uFFF9a\uFFFB \u200Fb\u202A", "a b"},
      {"caf\u00E9 \u65E5\u672C", "caf\u00E9 \u65E5\u672C"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"\xE2\x80", "\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collapse_text_whitespace(c.in), c.out) << c.in;
    EXPECT_TRUE(utf8::is_valid(collapse_text_whitespace(c.in))) << c.in;
  }
}

TEST(TruncateTextAtWord, CutsToAtMostTheLimit) {
  const std::string sixty = repeat("x", 60);
  const std::string hundred = repeat("y", 100);
  EXPECT_EQ(truncate_text_at_word(sixty, 60), sixty);
  EXPECT_EQ(truncate_text_at_word(hundred, 60), repeat("y", 59) + "\u2026");

  const std::string wide = repeat("\u00E9", 61);
  const std::string cut = truncate_text_at_word(wide, 60);
  EXPECT_EQ(chars_of(cut), 60u);
  EXPECT_EQ(cut, repeat("\u00E9", 59) + "\u2026");
  EXPECT_EQ(truncate_text_at_word(repeat("\u00E9", 60), 60), repeat("\u00E9", 60));

  // The first N - 1 = 9 characters are "ab cdefghi" minus the last: K = 9 bytes, half is byte 4.
  const struct {
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"ab cdefghijkl", 10, "ab cdefgh\u2026"},  // space at byte 2 < 4: no backing up
      {"abcd efghijkl", 10, "abcd\u2026"},       // space at byte 4: cut there
      {"abcdef  ghijkl", 10, "abcdef\u2026"},    // white space before the cut is removed
      {"abcdefgh ijkl", 10, "abcdefgh\u2026"},   // the cut lands on the space itself
      {"abc\tdefghijk", 8, "abc\u2026"},         // a tab counts as white space
      {"abcd\x01"
       "efghijkl",
       10,
       "abcd\x01"
       "efgh\u2026"},  // a control character is not white space
      {"ab", 0, ""},
      {"", 0, ""},
      {"ab", 1, "\u2026"},
  };
  for (const auto& c : cases) {
    const std::string got = truncate_text_at_word(c.in, c.limit);
    EXPECT_EQ(got, c.out) << c.in << " to " << c.limit;
    EXPECT_LE(chars_of(got), c.limit) << c.in;
  }
}

TEST(TruncateTextAtWord, CountsMalformedBytesAsCharactersAndWritesThemValid) {
  EXPECT_EQ(truncate_text_at_word("a\xFF"
                                  "b",
                                  3),
            "a\uFFFD"
            "b");
  const std::string got = truncate_text_at_word("\xFF\xFE\xFD\xFC", 3);
  EXPECT_EQ(got, "\uFFFD\uFFFD\u2026");
}

TEST(CutTextAtSpace, KeepsAPrefixOnCharacterBoundaries) {
  // 300 bytes of two-byte characters with no spaces: the cut backs up to byte 256, never into a character.
  const std::string wide = repeat("\u00E9", 150);
  const std::string cut = cut_text_at_space(wide, 255);
  EXPECT_EQ(cut, repeat("\u00E9", 127));
  EXPECT_TRUE(wide.starts_with(cut));
  EXPECT_EQ(cut_text_at_space(wide, 256), repeat("\u00E9", 128));

  // Three-byte characters straddling byte 256 with spaces far back and near the end.
  const std::string mixed = "ab " + repeat("\u65E5", 100);
  const std::string mixed_cut = cut_text_at_space(mixed, 256);
  EXPECT_LE(mixed_cut.size(), 256u);
  EXPECT_TRUE(utf8::is_valid(mixed_cut));
  EXPECT_FALSE(mixed_cut.ends_with("\u2026"));
  EXPECT_TRUE(mixed.starts_with(mixed_cut));
  EXPECT_EQ(mixed_cut.size(), 3u + 3u * 84u);  // the space at byte 2 lies before byte C / 2 and is ignored

  const struct {
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"short", 256, "short"},        {"abcd efgh", 8, "abcd"},  // C = 8, space at byte 4 = C / 2
      {"abc defgh", 8, "abc defg"},                              // space at byte 3 < 4
      {"ab   cdefgh", 8, "ab"},  // the last space starts at byte 4: white space before it goes too
      {"abcdefgh ij", 9, "abcdefgh"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_text_at_space(c.in, c.limit), c.out) << c.in;
}

TEST(ParsePageRef, ReadsLettersAndPassage) {
  EXPECT_EQ(parse_page_ref("a12"), (PageRef{0, 12}));
  EXPECT_EQ(parse_page_ref("@b7"), (PageRef{1, 7}));
  EXPECT_EQ(parse_page_ref(" zz65535 "), (PageRef{701, 65535}));
  EXPECT_EQ(parse_page_ref("ba1"), (PageRef{52, 1}));
  EXPECT_EQ(parse_page_ref("\u3000aa9\n"), (PageRef{26, 9}));
  for (const std::string_view bad : {"A12", "a0", "a012", "abc1", "a12x", "a123456", "12", "a65536", "@@a1", "a", "",
                                     "a 1", "a-1", "\u00E91", "a99999"}) {
    EXPECT_EQ(parse_page_ref(bad), std::nullopt) << bad;
  }
}

TEST(PageLetters, NamesIndicesUpToZz) {
  const struct {
    std::uint16_t index;
    std::optional<std::string> letters;
  } cases[] = {{0, "a"},   {25, "z"},   {26, "aa"},          {27, "ab"},
               {52, "ba"}, {701, "zz"}, {702, std::nullopt}, {65535, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(page_letters(c.index), c.letters) << c.index;
    if (c.letters) EXPECT_EQ(parse_page_ref(*c.letters + "1"), (PageRef{c.index, 1})) << c.index;
  }
}

TEST(ParseHexColour, ReadsThreeOrSixDigits) {
  EXPECT_EQ(parse_hex_colour("#FFF"), (HexColour{255, 255, 255}));
  EXPECT_EQ(parse_hex_colour(" #0a0B0c "), (HexColour{10, 11, 12}));
  EXPECT_EQ(parse_hex_colour("#abc"), (HexColour{170, 187, 204}));
  EXPECT_EQ(parse_hex_colour("#000000"), (HexColour{0, 0, 0}));
  for (const std::string_view bad : {"fff", "#ffff", "#12345g", "#+12", "#", "", "##fff", "#fffffff", "# fff"}) {
    EXPECT_EQ(parse_hex_colour(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace text_rules_test
