#pragma once
// The two readings of a finished command's output that the model is given instead of the whole output: the counts
// and first failing names recognised from the report formats of common test runners, and a bounded excerpt that
// keeps the first error with its context and the end of the output. Pure functions of the text.
//
// The runners' patterns are matched by RE2, whose \d, \w, \s and \b are ASCII: the counts read are ASCII digits.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::app::work_computer {

inline constexpr std::size_t kFailingNamesKept = 8;
inline constexpr std::size_t kFailingNameChars = 120;
inline constexpr std::size_t kExcerptBytes = 4'096;
inline constexpr std::size_t kExcerptShortLines = 40;
inline constexpr std::size_t kExcerptTailLines = 24;
inline constexpr std::size_t kExcerptLinesBeforeError = 2;
inline constexpr std::size_t kExcerptLinesFromError = 14;
inline constexpr std::string_view kExcerptWithheldText = "Recognizable credential content was withheld";

struct TestSummary {
  std::vector<std::string> failing;  // at most 8, trimmed, none empty, no two equal, in the order found
  std::uint32_t passed = 0;
  std::uint32_t failed = 0;
  std::uint32_t skipped = 0;
  friend bool operator==(const TestSummary&, const TestSummary&) = default;
};

// None for output that no recogniser reads, that reports contradictory or overflowing counts, or that holds
// credential content: never a wrong summary.
std::optional<TestSummary> summarize_test_output(std::string_view output);
// The standard-library runner's "Ran N tests" with its closing status line.
std::optional<TestSummary> summarize_unittest_output(std::string_view output);
// "12 passed, 1 failed (tests::a)".
std::string test_summary_text(const TestSummary& summary);
// At most about 4,096 bytes, whatever the size of the output.
std::string error_excerpt(std::string_view output);
// Trimmed and cut to 120 characters; an empty or already listed name, or a ninth, is left out.
void add_failing_test_name(TestSummary& summary, std::string_view name);

}  // namespace nomvel::app::work_computer
