/*
 * Pins which texts the work checks accept, and the exact results of the helpers that shorten
 * texts, digest them and fill indexes into field paths. A check answers with a WorkCheck, which
 * holds either acceptance or one WorkRefusal; the tests turn it into a bool or compare it with
 * kInvalid. Limits are tried at an accepted size and just past it, with multi-byte characters
 * where counting bytes and counting characters would differ.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/core/work/check.hpp"

namespace work_check_test {

using namespace nomvel::core::work;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(WorkCheck, OneByteAndRefusalOrder) {
  EXPECT_TRUE(kAccepted.is_accepted());
  const WorkRefusal all[] = {WorkRefusal::Invalid,     WorkRefusal::Capacity,          WorkRefusal::Conflict,
                             WorkRefusal::NotFound,    WorkRefusal::ProfileUnavailable, WorkRefusal::Unavailable,
                             WorkRefusal::Shutdown,    WorkRefusal::OutcomeUnknown,    WorkRefusal::ReviewRequired};
  // The array position stands for the numeric value: Invalid is 0 and ReviewRequired is 8. Moving
  // an enumerator makes the cast differ from i.
  for (std::size_t i = 0; i < std::size(all); ++i) {
    const auto c = WorkCheck::refused(all[i]);
    EXPECT_FALSE(c);
    EXPECT_EQ(static_cast<std::size_t>(c.refusal()), i);
    EXPECT_EQ(c.refusal(), all[i]);
  }
  EXPECT_EQ(to_string(WorkRefusal::ReviewRequired), "ReviewRequired");
}

TEST(WorkCheck, TextLimit) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool ok;
  };
  // Literals are split after \x7f and \x85 because a hex escape takes in every hex digit that
  // follows, and b is one.
  const Case cases[] = {
      {"abcde", 5, true},
      {"abcdef", 5, false},
      {"abcd ", 4, false},  // the extra byte is white space: still over
      {"abcd ", 5, true},
      {" \t\n ", 10, false},
      {"a\tb\nc", 10, true},
      {"a\rb", 10, false},
      {"a\x7f" "b", 10, false},
      {"a\xC2\x85" "b", 10, false},  // U+0085 is a control character
      {"\xE3\x80\x80", 10, false},   // only ideographic space
      {"a\xFF", 10, false},          // not UTF-8
      {"", 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(check_text_limit(c.text, c.limit).is_accepted(), c.ok);
  }
}

TEST(WorkCheck, BoundedText) {
  // 512 copies of a two-byte character are 1024 bytes and still pass, so the bound cannot be 512
  // bytes.
  EXPECT_TRUE(check_bounded_text(repeat("\xC3\xA9", 512)));
  EXPECT_EQ(check_bounded_text(repeat("\xC3\xA9", 513)), kInvalid);
  EXPECT_TRUE(check_bounded_text(repeat("a", 512)));
  EXPECT_EQ(check_bounded_text("a\tb"), kInvalid);
  EXPECT_EQ(check_bounded_text("a\nb"), kInvalid);
  EXPECT_EQ(check_bounded_text("   "), kInvalid);
}

TEST(WorkCheck, LineText) {
  const auto four = "\xF0\x9F\x98\x80";  // U+1F600
  EXPECT_TRUE(check_line_text(repeat(four, 40), 40));
  EXPECT_EQ(check_line_text(repeat(four, 41), 40), kInvalid);
  // 41 one-byte letters fail where 160 bytes in 40 characters passed: the limit counts characters.
  EXPECT_EQ(check_line_text(repeat("a", 41), 40), kInvalid);
  EXPECT_EQ(check_line_text("a\nb", 40), kInvalid);
  EXPECT_TRUE(check_line_text("a\tb", 40));
}

TEST(WorkTextHelpers, Truncation) {
  // The limit includes the three bytes of the ellipsis: 5 - 3 leaves room for ab, and a limit of 3
  // leaves none.
  EXPECT_EQ(truncate_with_ellipsis("abcdef", 5), "ab\xE2\x80\xA6");
  EXPECT_EQ(truncate_with_ellipsis("abcde", 5), "abcde");
  EXPECT_EQ(truncate_with_ellipsis("abcdef", 3), "\xE2\x80\xA6");
  // The cut at 2 bytes falls inside "é" and moves before it.
  EXPECT_EQ(truncate_with_ellipsis("a\xC3\xA9xyz", 5), "a\xE2\x80\xA6");

  auto t = truncate_trimmed_text("  hello  ", 10);
  EXPECT_EQ(t.text, "hello");
  EXPECT_FALSE(t.truncated);
  // Trimming comes first and leaves four bytes; a cut at 3 would split the second character, so
  // one remains, and the flag rather than an ellipsis reports the loss.
  t = truncate_trimmed_text(" \xC3\xA9\xC3\xA9 ", 3);
  EXPECT_EQ(t.text, "\xC3\xA9");
  EXPECT_TRUE(t.truncated);
}

TEST(WorkTextHelpers, Digests) {
  EXPECT_EQ(texts_fnv1a_digest(std::span<const std::string_view>{}, {}), "zk_cbf29ce484222325");
  const std::vector<std::string_view> ab = {"a", "b"}, a = {"a"}, b = {"b"}, none = {};
  // Each text ends with a 0 byte, so moving a text between the lists keeps the digest, but splitting a text does not.
  EXPECT_EQ(texts_fnv1a_digest(ab, none), texts_fnv1a_digest(a, b));
  const std::vector<std::string_view> joined = {"ab"};
  EXPECT_NE(texts_fnv1a_digest(ab, none), texts_fnv1a_digest(joined, none));
  // FNV-1a of "a\0", computed independently.
  EXPECT_EQ(texts_fnv1a_digest(a, none), "zk_089be207b544f1e4");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(WorkFieldFault, FillPathIndexes) {
  WorkFieldFault f;
  f.indexes[0] = 2;
  f.indexes[1] = 5;
  EXPECT_EQ(fill_field_path_indexes(f, "series[].points[]"), "series[2].points[5]");
  // An unset slot is skipped, not matched to its bracket: with only slot 1 holding 5, the first
  // bracket takes 5 and the second stays empty.
  f.indexes[0].reset();
  EXPECT_EQ(fill_field_path_indexes(f, "series[].points[]"), "series[5].points[]");
  f.indexes[1].reset();
  EXPECT_EQ(fill_field_path_indexes(f, "columns[].label"), "columns[].label");
  EXPECT_EQ(fill_field_path_indexes(f, "title"), "title");
}

}  // namespace
