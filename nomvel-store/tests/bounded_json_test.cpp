/*
 * Checks that `check_bounded_json` enforces size and nesting limits on raw text without parsing
 * its grammar. A table of text shapes is expanded into strings and each verdict is compared with
 * an expected refusal text, or with a pass. Separate tests cover balanced nesting, the two named
 * string limits and the absence of heap allocation during a scan. The table feeds both the verdict
 * test and the allocation test, so a new row extends both.
 */
#include "nomvel/store/bounded_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/platform/counting_allocator.hpp"

namespace nomvel::store {
namespace bounded_json_test {

// A test input: `prefix`, then `repeat` copies of `unit`, then `suffix`.
struct TextShape {
  // These are null-terminated strings, so a shape cannot carry a zero byte: the text would stop
  // there.
  const char* prefix;
  const char* unit;
  std::size_t repeat;
  const char* suffix;
  // With `repeat` at 0 the unit is ignored and the result is prefix plus suffix, which is how the
  // fixed-text rows are written.
  std::string build() const {
    std::string text = prefix;
    for (std::size_t i = 0; i < repeat; ++i) text += unit;
    return text + suffix;
  }
};

struct CheckCase {
  const char* name;
  TextShape text;
  // Counts the bytes between the quotation marks as written in the text, before escapes are
  // decoded: 14 letters plus `\n` make 16.
  std::size_t string_limit;
  const char* refusal;  // null: the text passes
};

// 100,000 structure tokens: the opening bracket, 99,998 commas and the closing bracket.
constexpr TextShape kFullTokenBudget{"[", "1,", 99'998, "1]"};

// Limits are probed in pairs, at the last accepted size and one past it. 144 unclosed brackets are
// refused only as unterminated, which shows the depth itself was accepted; the 145th changes the
// refusal. The closing bracket past the budget follows 1 + 99,999 tokens and has a different
// refusal text from an opener, comma or colon there. Nine two-byte characters make 18 bytes, over
// 16. The scalar bound of 256 does not follow the string limit of 16.
constexpr CheckCase kCases[] = {
    {"144 containers open at once", {"", "[", 144, ""}, 16, "unterminated JSON structure"},
    {"145th open container", {"", "[", 145, ""}, 16, "JSON structure exceeds allocation limit"},
    {"exactly 100,000 tokens", kFullTokenBudget, 16, nullptr},
    {"100,000 bare commas", {"", ",", 100'000, ""}, 16, nullptr},
    {"one comma past the token budget", {"", ",", 100'001, ""}, 16, "JSON structure exceeds allocation limit"},
    {"colon past the token budget", {"", ",", 100'000, ":"}, 16, "JSON structure exceeds allocation limit"},
    {"opening bracket past the token budget", {"", ",", 100'000, "[]"}, 16, "JSON structure exceeds allocation limit"},
    {"closing bracket past the token budget", {"[", ",", 99'999, "]"}, 16, "invalid or excessive JSON structure"},
    {"string of exactly the limit", {"\"", "a", 16, "\""}, 16, nullptr},
    {"string one byte over the limit", {"\"", "a", 17, "\""}, 16, "JSON string exceeds allocation limit"},
    {"escaped line feed counts two bytes", {"\"", "a", 14, "\\n\""}, 16, nullptr},
    {"escaped line feed at the limit plus one", {"\"", "a", 15, "\\n\""}, 16, "JSON string exceeds allocation limit"},
    {"unicode escape counts six bytes", {"\"", "a", 10, "\\u0041\""}, 16, nullptr},
    {"unicode escape one byte over", {"\"", "a", 11, "\\u0041\""}, 16, "JSON string exceeds allocation limit"},
    {"multi-byte characters count their bytes",
     {"\"", "\xC3\xA9", 9, "\""},
     16,
     "JSON string exceeds allocation limit"},
    {"256-byte scalar", {"1", "0", 255, ""}, 16, nullptr},
    {"257-byte scalar", {"1", "0", 256, ""}, 16, "JSON scalar exceeds allocation limit"},
    {"256-byte scalar inside an array", {"[1", "0", 255, ",true]"}, 16, nullptr},
    {"lone closing bracket", {"]", "", 0, ""}, 16, "invalid or excessive JSON structure"},
    {"brace closed by a square bracket", {"{]", "", 0, ""}, 16, "mismatched JSON structure"},
    {"square bracket closed by a brace", {"[}", "", 0, ""}, 16, "mismatched JSON structure"},
    {"lone opening bracket", {"[", "", 0, ""}, 16, "unterminated JSON structure"},
    {"string without its closing mark", {"\"abc", "", 0, ""}, 16, "unterminated JSON string"},
    {"control byte inside a string", {"[\"a\x01z\"]", "", 0, ""}, 16, "JSON string contains an unescaped control byte"},
    {"escape as the last byte", {"\"abc\\", "", 0, ""}, 16, "JSON string ends in an escape"},
    {"escaped quotation mark does not close", {"\"a\\\"", "", 0, ""}, 16, "unterminated JSON string"},
    {"empty text", {"", "", 0, ""}, 16, nullptr},
    {"form feed between tokens", {"{\"k\"\f:\f[1,\t2]\r\n}", "", 0, ""}, 16, nullptr},
    {"grammar errors are the parser's", {"{\"a\" \"b\" :: , 1 2 }", "", 0, "[]"}, 16, nullptr},
    {"a record", {"{\"id\":\"01J\",\"tags\":[\"x\",null,-1.5e3],\"o\":{}}", "", 0, ""}, 16, nullptr},
};

TEST(BoundedJson, CaseTable) {
  for (const CheckCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.text.build();
    const auto checked = check_bounded_json(text, c.string_limit);
    if (c.refusal == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so `error()` is not
      // called on a result that holds a value.
      EXPECT_TRUE(checked.has_value()) << bounded_json_error_text(checked.error());
    } else {
      // Ends the whole test on failure, because `error()` below needs a refused result; later rows
      // then do not run.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(bounded_json_error_text(checked.error()), c.refusal);
    }
  }
}

TEST(BoundedJson, NestingAtTheDepthLimitBalancesAndOneMoreIsRefused) {
  // Contains no strings, so the string limit passed below plays no part in the verdict.
  const std::string deepest = std::string(144, '[') + std::string(144, ']');
  EXPECT_TRUE(check_bounded_json(deepest, kRecordJsonStringLimit).has_value());
  // Depth is counted at once, not over the text: 144 open, closed, opened again is fine.
  EXPECT_TRUE(check_bounded_json(deepest + deepest, kRecordJsonStringLimit).has_value());
  const std::string deeper = std::string(145, '[') + std::string(145, ']');
  const auto refused = check_bounded_json(deeper, kRecordJsonStringLimit);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), BoundedJsonError::StructureExceedsLimit);
}

TEST(BoundedJson, TheRecordLimitsAreTheStringLimits) {
  // The two quotation marks are added on top of the limit, since they do not count towards it.
  const std::string at_record_limit = "\"" + std::string(kRecordJsonStringLimit, 'x') + "\"";
  EXPECT_TRUE(check_bounded_json(at_record_limit, kRecordJsonStringLimit).has_value());
  const std::string over_record_limit = "\"" + std::string(kRecordJsonStringLimit + 1, 'x') + "\"";
  EXPECT_FALSE(check_bounded_json(over_record_limit, kRecordJsonStringLimit).has_value());
  // The same text passes here, so the work execution limit must be at least one byte larger than
  // the record limit.
  EXPECT_TRUE(check_bounded_json(over_record_limit, kWorkExecutionJsonStringLimit).has_value());
}

TEST(BoundedJson, ScansWithoutAllocating) {
  std::vector<std::string> texts;
  // Refused texts are included too, so the refusal paths must also run without allocating.
  for (const CheckCase& c : kCases) texts.push_back(c.text.build());
  texts.push_back("\"" + std::string(kWorkExecutionJsonStringLimit, 'x') + "\"");
  // Read after all texts are built; otherwise their own allocations would be counted against the
  // scans.
  const std::uint64_t before = nomvel::platform::allocations_on_this_thread();
  std::size_t passed = 0;
  // One limit serves all rows here, so verdicts may differ from the table; only the allocation
  // count matters.
  for (const std::string& text : texts) passed += check_bounded_json(text, kWorkExecutionJsonStringLimit) ? 1 : 0;
  EXPECT_EQ(nomvel::platform::allocations_on_this_thread(), before);
  EXPECT_GT(passed, 0u);
  // The counter does see allocations, so the equality above is a real check.
  auto* probe = new std::string(64, 'x');
  // Compared with the count from before the scans, so this proves the counter works only if the
  // equality above held.
  EXPECT_GT(nomvel::platform::allocations_on_this_thread(), before);
  delete probe;
}

}  // namespace bounded_json_test
}  // namespace nomvel::store
