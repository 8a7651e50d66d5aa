/*
 * Checks the small text helpers of the observation code on fixed inputs: trims that cut a set of
 * characters off the ends, strips that take a single space, tests for digits and code-like tokens,
 * and readers for a few fixed patterns. Non-ASCII input is spelled as UTF-8 byte escapes, so a
 * case shows exactly which bytes must go together. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nomvel/agentic/observation/text_trimming.hpp"

namespace text_trimming_test {

using namespace nomvel::agentic::observation;

TEST(Trims, BothEndsOfEachSet) {
  using Trim = std::string_view (*)(std::string_view);
  struct Case {
    const char* name;
    Trim trim;
    std::string text;
    std::string expected;
  };
  // A literal is split after an escape when the next character is a hex digit: the C of "Color:"
  // would otherwise be read as part of \x80.
  const std::vector<Case> cases = {
      {"ref punctuation", trim_ref_punctuation, "(@a12).", "@a12"},
      {"ref punctuation, ellipsis", trim_ref_punctuation, "\xE2\x80\xA6", "\xE2\x80\xA6"},
      {"ref punctuation, quotes", trim_ref_punctuation, "`\"@a3\"`;", "@a3"},
      {"ref punctuation, only set", trim_ref_punctuation, "().", ""},
      {"word", trim_to_word, "($12)", "$12"},
      {"word, letters", trim_to_word, "\xC2\xAB\xC3\xA9t\xC3\xA9\xC2\xBB!", "\xC3\xA9t\xC3\xA9"},
      {"label spacing", trim_label_spacing, "\xC2\xB7 Size: ", "Size"},
      {"label spacing, ideographic space", trim_label_spacing, "\xE3\x80\x80" "Color:", "Color"},
      {"ascii alphanumeric", trim_to_ascii_alphanumeric, "\xC3\xA9-ab12_\xE2\x80\x94", "ab12"},
      {"end money marks", trim_end_money_marks, "12 \xE2\x82\xAC", "12"},
      {"end money marks, code", trim_end_money_marks, "12 EUR", "12 EUR"},
      {"end money marks, start kept", trim_end_money_marks, "$ 12 $", "$ 12"},
      {"start money marks", trim_start_money_marks, "\xC2\xA3\xC2\xA0" "5", "5"},
      {"start money marks, rupee", trim_start_money_marks, "\xE2\x82\xB9" "40 \xE2\x82\xB9", "40 \xE2\x82\xB9"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.trim(c.text), c.expected) << c.name;
}

TEST(Trims, StopAtBytesThatAreNoCharacter) {
  // 0xFF never occurs in UTF-8, so trimming from the front stops there and the "(" behind it
  // stays, while the ")" at the other end still goes.
  EXPECT_EQ(trim_to_word("\xFF(a)"), "\xFF(a");
  EXPECT_EQ(trim_label_spacing(" a\xE2\x80"), "a\xE2\x80");
}

// nullopt means there was no space to take, which differs from an empty result. U+202F is three
// bytes long and goes as one character; a tab does not count.
TEST(SpaceStrips, ExactlyOneSpaceLikeCharacter) {
  EXPECT_EQ(strip_leading_space("\xE2\x80\xAF" "12"), "12");
  EXPECT_EQ(strip_leading_space("  12"), " 12");
  EXPECT_EQ(strip_leading_space("\xC2\xA0" "12"), "12");
  EXPECT_EQ(strip_leading_space("\t12"), std::nullopt);
  EXPECT_EQ(strip_leading_space(""), std::nullopt);
  EXPECT_EQ(strip_trailing_space("12\xE2\x80\xAF"), "12");
  EXPECT_EQ(strip_trailing_space("12  "), "12 ");
  EXPECT_EQ(strip_trailing_space("12"), std::nullopt);
  EXPECT_EQ(strip_trailing_space("12\xE2\x80"), std::nullopt);
}

TEST(DigitEnds, FirstAndLastCharacter) {
  EXPECT_TRUE(starts_with_ascii_digit("1a"));
  EXPECT_FALSE(starts_with_ascii_digit("a1"));
  EXPECT_FALSE(starts_with_ascii_digit(""));
  EXPECT_TRUE(ends_with_ascii_digit("a1"));
  EXPECT_FALSE(ends_with_ascii_digit("\xD9\xA3"));  // an Arabic-Indic digit is not ASCII
  EXPECT_FALSE(ends_with_ascii_digit(""));
}

// The result is negated: true means the text is no code token. "word" lacks a digit, "12,5" has a
// comma, and empty text is none either.
TEST(CodeToken, DigitsAndCodeCharactersOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"AB-12/3", false}, {"SKU#4.5_x", false}, {"\xC3\xA9t\xC3\xA9" "2", false},
      {"word 12", true},  {"word", true},       {"12,5", true},  {"", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_not_code_token(text), expected) << text;
}

TEST(Patterns, ImageUploadSizeParserPositionAndRetiredRefs) {
  const auto split = split_image_upload_path("https://img.example/demo/image/upload/c_fill,w_200/a.jpg");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, "https://img.example/demo");
  EXPECT_EQ(split->second, "c_fill,w_200/a.jpg");
  EXPECT_FALSE(split_image_upload_path("https://img.example/image/a.jpg"));

  // An item needs its underscore to count, so "c_fill,w" fails, but "w_" passes with nothing after
  // it.
  const std::vector<std::pair<std::string, bool>> sizes = {
      {"c_fill,w_200", true}, {"h_50", true}, {"c_fill,w", false}, {"c_fill,q_auto", false}, {"", false},
      {"w_", true},
  };
  for (const auto& [segment, expected] : sizes) EXPECT_EQ(has_size_transformation(segment), expected) << segment;

  EXPECT_EQ(strip_parser_position("unexpected token at line 3 column 7"), "unexpected token");
  EXPECT_EQ(strip_parser_position("a at line 1 b at line 2"), "a at line 1 b");
  EXPECT_EQ(strip_parser_position("no position"), std::nullopt);
  EXPECT_EQ(retired_ref_text(12), "old:@a12");
}

}  // namespace text_trimming_test
