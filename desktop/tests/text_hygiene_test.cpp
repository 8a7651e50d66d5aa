// The log character filter and the identifier-safe prefix, both appending to what the buffer already holds.

#include "nomvel/desktop/text_hygiene.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nomvel::desktop::text_hygiene_test {

TEST(CleanLogCharacters, ControlsBecomeSpacesHiddenMarksGoAndEverythingElseStays) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // The nul row passes its length of 7 because a plain literal would end at the nul. Its literal
  // is split since "c" is a hex digit and would otherwise be read into \x7F. U+009F takes two
  // bytes but yields one space, so the result is six characters.
  const Case cases[] = {
      {"a tab", "a\tb", "a b"},
      {"a right-to-left override", "ab\u202Ecd", "abcd"},
      {"an em dash between the dropped ranges", "a\u2014b", "a\u2014b"},
      {"the next line control, two bytes long", "a\u0085b", "a b"},
      {"a nul, a delete and the last C1 control",
       std::string("a\0b\x7F"
                   "c\u009F",
                   7),
       "a b c "},
      {"the first and last of each dropped range", "\u200Ba\u200Fb\u202Ac\u2066d\u2069e\uFEFF", "abcde"},
      {"the neighbours of the dropped ranges", "\u200A\u2010\u2029\u202F\u2065\u206A\uFEFE\uFF00",
       "\u200A\u2010\u2029\u202F\u2065\u206A\uFEFE\uFF00"},
      {"a line break and a carriage return", "a\r\nb", "a  b"},
      {"other scripts", "Zoë 日本 🙂", "Zoë 日本 🙂"},
      {"bytes that start no character pass as they are", "a\xC3(\xFF", "a\xC3(\xFF"},
      {"an empty text", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    clean_log_characters(out, c.in);
    EXPECT_EQ(out, c.out);
  }
  // It appends: what the buffer held stays in front, untouched even when it holds what the filter would drop.
  std::string out = "kept\u202E\t";
  clean_log_characters(out, "x\u200By");
  EXPECT_EQ(out, "kept\u202E\txy");
}

TEST(AsciiAlnumPrefix, TakesThePlainLettersAndDigitsInOrderUpToTheLimit) {
  struct Case {
    const char* what;
    std::string in;
    std::size_t limit;
    std::string out;
  };
  // 26 small letters and 14 capitals, so a limit of 26 cuts exactly after "z".
  const std::string forty = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
  // The limit counts output, not input: "--a--b--c" under 2 gives "ab", where counting input would
  // stop at the two hyphens.
  const Case cases[] = {
      {"forty letters under a limit of 26", forty, 26, forty.substr(0, 26)},
      {"accents, a hyphen and a space", "Zoë-Ann 2", 26, "ZoAnn2"},
      {"a limit of 0", "abc", 0, ""},
      {"no ASCII letter or digit", "éü-日本 ·", 26, ""},
      {"the limit counts only what is taken", "--a--b--c", 2, "ab"},
      {"fewer than the limit", "A1", 26, "A1"},
      {"an empty text", "", 5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    ascii_alnum_prefix(out, c.in, c.limit);
    EXPECT_EQ(out, c.out);
  }
  std::string out = "id-";
  // The limit of 26 bounds this call's additions, and the hyphen already in the buffer stays
  // although the filter would skip it.
  ascii_alnum_prefix(out, "x y", 26);
  EXPECT_EQ(out, "id-xy");
}

}  // namespace nomvel::desktop::text_hygiene_test
