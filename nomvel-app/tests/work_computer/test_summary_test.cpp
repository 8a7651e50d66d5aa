#include "nomvel/app/work_computer/test_summary.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nomvel::app::work_computer {
namespace {

constexpr std::string_view kOutputKeyBlock = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\n";

TestSummary counts(std::uint32_t passed, std::uint32_t failed, std::uint32_t skipped,
                   std::vector<std::string> failing = {}) {
  return TestSummary{std::move(failing), passed, failed, skipped};
}

TEST(TestSummaryTest, RecognisesTheRunnersReports) {
  const struct {
    const char* label;
    std::string output;
    std::optional<TestSummary> expected;
  } cases[] = {
      {"cargo", "running 13 tests\ntest result: ok. 12 passed; 0 failed; 1 ignored; 0 measured\n", counts(12, 0, 1)},
      {"cargo, two binaries add",
       "test a::b ... FAILED\ntest result: FAILED. 2 passed; 1 failed; 0 ignored\n"
       "test result: ok. 3 passed; 0 failed; 4 ignored\n",
       counts(5, 1, 4, {"a::b"})},
      {"pytest, last result line counts",
       "===== 9 passed in 1.00s =====\nFAILED tests/test_a.py::test_x - assert 1\n"
       "===== 3 passed, 1 failed, 2 xfailed in 0.42s =====\n",
       counts(3, 1, 2, {"tests/test_a.py::test_x"})},
      {"pytest errors", "ERROR tests/test_b.py\n=== 1 passed, 2 errors, 1 skipped in 3.1s ===\n",
       counts(1, 2, 1, {"tests/test_b.py"})},
      {"jest", "  ● Test suite failed to run\n  ● sums › adds\nTests:       1 failed, 4 passed, 5 total\n",
       counts(4, 1, 0, {"sums › adds"})},
      {"vitest", " FAIL  src/a.test.ts > adds\n      Tests  1 failed | 7 passed | 2 skipped\n",
       counts(7, 1, 2, {"src/a.test.ts > adds"})},
      {"go, one test failing twice",
       "--- FAIL: TestParse (0.00s)\n--- PASS: TestLex (0.00s)\n    --- SKIP: TestNet (0.00s)\n"
       "--- FAIL: TestParse (0.01s)\n",
       counts(1, 2, 1, {"TestParse"})},
      {"mocha", "\n  5 passing (20ms)\n  2 pending\n  1 failing\n", counts(5, 1, 2)},
      {"unittest failed",
       "FAIL: test_a (m.T)\nERROR: test_b (m.T)\n----\nRan 5 tests in 0.003s\n\nFAILED (failures=1, errors=1, "
       "skipped=1)\n",
       counts(2, 2, 1, {"test_a", "test_b"})},
      {"unittest ok with skips", "Ran 5 tests in 0.1s\n\nOK (skipped=2)\n", counts(3, 0, 2)},
      {"unittest FAILED without counts", "Ran 5 tests in 0.1s\n\nFAILED\n", std::nullopt},
      {"unittest OK with failures", "Ran 5 tests in 0.1s\n\nOK (failures=1)\n", std::nullopt},
      {"unittest repeated key", "Ran 5 tests in 0.1s\n\nFAILED (failures=1, failures=1)\n", std::nullopt},
      {"unittest unknown key", "Ran 5 tests in 0.1s\n\nFAILED (failures=1, crashes=1)\n", std::nullopt},
      {"unittest more failed than ran", "Ran 1 test in 0.1s\n\nFAILED (failures=2)\n", std::nullopt},
      {"unittest status above the last ran line", "Ran 2 tests in 0.1s\nOK\nRan 3 tests in 0.1s\n", std::nullopt},
      {"xctest", "Executed 7 tests, with 2 failures (0 unexpected) in 0.5 seconds\n", counts(5, 2, 0)},
      {"xctest more failures than tests", "Executed 3 tests, with 4 failures\n", std::nullopt},
      {"count over 32 bits", "test result: ok. 4294967296 passed; 0 failed; 0 ignored\n", std::nullopt},
      {"sum over 32 bits",
       "test result: ok. 4294967295 passed; 0 failed; 0 ignored\ntest result: ok. 1 passed; 0 failed; 0 ignored\n",
       std::nullopt},
      {"credential content", std::string("test result: ok. 1 passed; 0 failed; 0 ignored\n") + std::string(kOutputKeyBlock),
       std::nullopt},
      {"no report", "compiling...\nall done\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summarize_test_output(c.output), c.expected) << c.label;
  }
  EXPECT_EQ(summarize_unittest_output("Ran 5 tests in 0.1s\n\nOK (skipped=2)\n"), counts(3, 0, 2));
  EXPECT_EQ(summarize_unittest_output(std::string("Ran 1 test in 0.1s\nOK\n") + std::string(kOutputKeyBlock)),
            std::nullopt);
}

TEST(TestSummaryTest, FailingNamesAreBoundedTrimmedAndUnique) {
  std::string output;
  for (int i = 0; i < 10; ++i) output += "--- FAIL: Test" + std::to_string(i) + "\n";
  const auto many = summarize_test_output(output);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->failed, 10u);
  EXPECT_EQ(many->failing, (std::vector<std::string>{"Test0", "Test1", "Test2", "Test3", "Test4", "Test5", "Test6",
                                                     "Test7"}));

  TestSummary summary;
  add_failing_test_name(summary, "  \t ");
  add_failing_test_name(summary, "  spaced  ");
  add_failing_test_name(summary, "spaced");
  const std::string long_name = std::string(119, 'n') + "éxyz";  // the 120th character is two bytes
  add_failing_test_name(summary, long_name);
  add_failing_test_name(summary, long_name + "other tail");  // equal in its first 120 characters
  EXPECT_EQ(summary.failing, (std::vector<std::string>{"spaced", std::string(119, 'n') + "é"}));
}

TEST(TestSummaryTest, OneLineWording) {
  EXPECT_EQ(test_summary_text(counts(12, 0, 1)), "12 passed, 1 skipped");
  EXPECT_EQ(test_summary_text(counts(0, 0, 0)), "0 passed");
  EXPECT_EQ(test_summary_text(counts(1234, 2, 0, {"a", "b"})), "1234 passed, 2 failed (a, b)");
}

std::string numbered_lines(std::size_t count, std::size_t error_line = 0) {
  std::string text;
  for (std::size_t n = 1; n <= count; ++n) {
    text += n == error_line ? "error: broken" : "line " + std::to_string(n);
    text += "\n";
  }
  return text;
}

std::string line_range(std::size_t first, std::size_t last, std::size_t error_line = 0) {
  std::string text;
  for (std::size_t n = first; n <= last; ++n) {
    text += n == error_line ? "error: broken" : "line " + std::to_string(n);
    if (n < last) text += "\n";
  }
  return text;
}

TEST(ErrorExcerptTest, KeepsTheFirstErrorWithContextAndTheTail) {
  EXPECT_EQ(error_excerpt(numbered_lines(100, 30)),
            "… 27 lines\n" + line_range(28, 43, 30) + "\n… 33 lines\n" + line_range(77, 100));
  EXPECT_EQ(error_excerpt(numbered_lines(41)), "… 17 lines\n" + line_range(18, 41));
  EXPECT_EQ(error_excerpt(numbered_lines(40)), line_range(1, 40));
  EXPECT_EQ(error_excerpt("a\r\nb\r\n"), "a\nb");
  // An error inside the tail is only part of the tail.
  EXPECT_EQ(error_excerpt(numbered_lines(50, 40)), "… 26 lines\n" + line_range(27, 50, 40));
}

TEST(ErrorExcerptTest, LongLinesAreCutAndTheExcerptStaysBounded) {
  std::string output = numbered_lines(40);
  output += std::string(300, 'x') + "\n";
  const std::string excerpt = error_excerpt(output);
  EXPECT_TRUE(excerpt.ends_with("\n" + std::string(240, 'x') + "…")) << excerpt;

  std::string full;
  for (std::size_t n = 0; full.size() < 262'144; ++n) {
    full += (n % 7 == 3 ? "error: failed at " : "output ") + std::string(180, 'a' + n % 26) + "\n";
  }
  full.resize(262'144);
  const std::string bounded = error_excerpt(full);
  const std::size_t last_break = bounded.rfind('\n');
  ASSERT_NE(last_break, std::string::npos);
  EXPECT_LE(last_break, kExcerptBytes);
  EXPECT_TRUE(bounded.substr(last_break + 1).starts_with("… ")) << bounded.substr(last_break + 1);
  EXPECT_LT(bounded.size() - last_break, 32u);

  EXPECT_EQ(error_excerpt(std::string("trace\n") + std::string(kOutputKeyBlock)),
            "Recognizable credential content was withheld");
}

}  // namespace
}  // namespace nomvel::app::work_computer
