/*
 * Turns the raw output of test runs into pass, fail and skip counts, or into a short excerpt
 * around the first error. Each recogniser matches its own fixed patterns and answers with a
 * Reading, and summarize_test_output tries them in a set order until one claims the output. Counts
 * are added with overflow checks, and a report whose numbers cannot be read or added gives no
 * summary instead of a partial one. Matches are views into the caller's text, which must stay
 * alive while they are used. Output holding a private key block is neither summarised nor quoted.
 */
#include "nomvel/app/work_computer/test_summary.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>

#include "nomvel/app/work_computer/search.hpp"
#include "nomvel/app/work_files/reading.hpp"
#include "nomvel/core/credential_text.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_computer {
namespace {

namespace utf8 = core::utf8;

// One runner pattern, compiled once per process and matched from any thread (RE2 is safe to share).
class RunnerPattern {
 public:
  explicit RunnerPattern(const char* pattern) : re_(pattern) {
    // The patterns are fixed texts of this file: one that does not compile is a programming error.
    if (!re_.ok()) std::abort();
  }
  const RE2& re() const { return re_; }

 private:
  RE2 re_;
};

// The readers look groups up by name. A group renamed here but not in its reader counts as absent,
// and read_count_group then reports 0 without any error.
struct Patterns {
  RunnerPattern cargo_result{R"re(test result: \w+\. (?P<passed>\d+) passed; (?P<failed>\d+) failed; (?P<ignored>\d+) ignored)re"};
  RunnerPattern cargo_failure{R"re((?m)^test (?P<name>\S+) \.\.\. FAILED)re"};
  // For "== 1 failed, 2 passed in 0.12s ==" the body is "1 failed, 2 passed", which pytest_count
  // then takes apart. The closing duration keeps other "=" banners from matching.
  RunnerPattern pytest_result{R"re((?m)^=+ (?P<body>.*\b(passed|failed|error|errors)\b.*) in [\d.]+s)re"};
  RunnerPattern pytest_count{R"re((?P<n>\d+) (?P<what>passed|failed|errors?|skipped|xfailed))re"};
  RunnerPattern pytest_failure{R"re((?m)^(?:FAILED|ERROR) (?P<name>\S+))re"};
  RunnerPattern jest_result{
      R"re((?m)^Tests:\s+(?:(?P<failed>\d+) failed, )?(?:(?P<skipped>\d+) skipped, )?(?:(?P<todo>\d+) todo, )?(?:(?P<passed>\d+) passed, )?\d+ total)re"};
  // Needs white space straight after "Tests", so a "Tests:" line matched by jest_result is not
  // counted a second time. Every count is optional, so a bare "Tests " line matches as well and
  // read_jest has to pass over it.
  RunnerPattern vitest_result{
      R"re((?m)^\s*Tests\s+(?:(?P<failed>\d+) failed)?(?:\s*\|\s*)?(?:(?P<passed>\d+) passed)?(?:\s*\|\s*)?(?:(?P<skipped>\d+) skipped)?)re"};
  RunnerPattern jest_failure{R"re((?m)^\s*(?:●|FAIL|×|✗)\s+(?P<name>.+?)\s*$)re"};
  RunnerPattern go_test_line{R"re((?m)^\s*--- (?P<what>PASS|FAIL|SKIP): (?P<name>\S+))re"};
  // The pending and failing counts belong to the match only when they stand on the lines directly
  // after "passing", in this order.
  RunnerPattern mocha_result{
      R"re((?m)^\s+(?P<passed>\d+) passing[^\n]*(?:\n\s+(?P<skipped>\d+) pending)?(?:\n\s+(?P<failed>\d+) failing)?)re"};
  RunnerPattern unittest_ran{R"re((?m)^Ran (?P<total>\d+) tests? in [\d.]+s)re"};
  RunnerPattern unittest_status{R"re((?m)^(?P<status>OK|FAILED)(?: \((?P<counts>[^)\r\n]*)\))?\s*$)re"};
  RunnerPattern unittest_failure{R"re((?m)^(?:FAIL|ERROR): (?P<name>\S+))re"};
  RunnerPattern xctest_result{R"re(Executed (?P<total>\d+) tests?, with (?P<failed>\d+) failures?)re"};
  // Has no multi-line flag, so "^" means the start of the text given. error_excerpt therefore
  // matches it against one line at a time.
  RunnerPattern error_line{
      R"re((?i)(^error(\[|:)|panicked at|^FAILED|^E\s{2,}|Traceback \(most recent|AssertionError|✗|×|● |--- FAIL|\bFAIL\b))re"};
};

const Patterns& patterns() {
  // A function-local static is built once on the first call, even when several threads arrive
  // together, and the references handed out stay valid for the callers.
  static const Patterns compiled;
  return compiled;
}

// One match of a pattern: its span in the text and its groups by name, absent when they took no part.
class Match {
 public:
  // Keeps a pointer to the expression and views into the searched text, so both must outlive the
  // Match and its copies.
  Match(const RE2& re, std::vector<re2::StringPiece> groups) : re_(&re), groups_(std::move(groups)) {}
  std::string_view whole() const { return view(groups_[0]); }
  std::optional<std::string_view> group(const std::string& name) const {
    const auto& names = re_->NamedCapturingGroups();
    const auto found = names.find(name);
    if (found == names.end()) return std::nullopt;
    const re2::StringPiece& piece = groups_[static_cast<std::size_t>(found->second)];
    // RE2 leaves the data pointer null for a group that took no part, while a group that matched
    // nothing has a pointer and size 0. This tells "absent" from "empty".
    if (piece.data() == nullptr) return std::nullopt;
    return view(piece);
  }

 private:
  static std::string_view view(const re2::StringPiece& piece) { return {piece.data(), piece.size()}; }
  const RE2* re_;
  std::vector<re2::StringPiece> groups_;
};

// Every match in order; the callback answers false to stop.
void for_each_match(const RunnerPattern& pattern, std::string_view text, const std::function<bool(const Match&)>& on) {
  const RE2& re = pattern.re();
  // One more than the capturing groups, because slot 0 holds the whole match. Group numbers
  // therefore index the vector directly.
  const int groups = re.NumberOfCapturingGroups() + 1;
  const re2::StringPiece subject(text.data(), text.size());
  std::size_t start = 0;
  while (start <= text.size()) {
    std::vector<re2::StringPiece> found(static_cast<std::size_t>(groups));
    // The whole subject is passed with a start offset, not a shortened view, so that "^" and "\b"
    // still see the character before start.
    if (!re.Match(subject, start, text.size(), RE2::UNANCHORED, found.data(), groups)) return;
    const std::size_t begin = static_cast<std::size_t>(found[0].data() - text.data());
    const std::size_t end = begin + found[0].size();
    if (!on(Match(re, std::move(found)))) return;
    // An empty match steps one byte past its end, since searching again from the same place would
    // never finish. At the end of the text this makes start exceed the size and ends the loop.
    start = end > begin ? end : end + 1;
  }
}

std::vector<Match> all_matches(const RunnerPattern& pattern, std::string_view text) {
  std::vector<Match> matches;
  for_each_match(pattern, text, [&](const Match& match) {
    matches.push_back(match);
    return true;
  });
  return matches;
}

// Walks the whole text and lets each match replace the one before, so a later total wins over an
// earlier one.
std::optional<Match> last_match(const RunnerPattern& pattern, std::string_view text) {
  std::optional<Match> last;
  for_each_match(pattern, text, [&](const Match& match) {
    last = match;
    return true;
  });
  return last;
}

std::optional<std::uint32_t> read_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value never grows far enough to wrap. "4294967295"
    // is read, "4294967296" gives none.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// An absent group counts 0; a present one is decimal digits after at most one "+", within 32 bits.
std::optional<std::uint32_t> read_count_group(const Match& match, const std::string& name) {
  const auto group = match.group(name);
  if (!group) return 0;
  std::string_view digits = *group;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  return read_digits(digits);
}

// Adds without wrapping; false when the sum would not fit, which ends the attempt with no summary.
bool add_count(std::uint32_t& total, std::uint32_t amount) {
  // Compares with the room left before adding. With total 4294967290 the room is 5, so an amount
  // of 6 is turned down and total keeps its value.
  if (amount > std::numeric_limits<std::uint32_t>::max() - total) return false;
  total += amount;
  return true;
}

void add_failing_names(TestSummary& summary, const RunnerPattern& pattern, std::string_view text,
                       std::string_view skipped_prefix = {}) {
  for_each_match(pattern, text, [&](const Match& match) {
    const std::string_view name = match.group("name").value_or(std::string_view{});
    // The empty prefix has to be tested first: every name starts with an empty text, so without
    // the test no name would be added.
    if (skipped_prefix.empty() || !name.starts_with(skipped_prefix)) add_failing_test_name(summary, name);
    // Stops the scan once the list is full, as further names would be dropped anyway.
    return summary.failing.size() < kFailingNamesKept;
  });
}

// What one recogniser made of the output: not its format, a summary, or a report no summary can be trusted from.
struct Reading {
  // The default kind lets a recogniser answer "not this format" with a plain "return {}". Refused
  // differs in that it stops summarize_test_output from trying the next recogniser.
  enum class Kind : std::uint8_t { NotThisFormat, Summary, Refused } kind = Kind::NotThisFormat;
  TestSummary summary;
};
Reading summary_of(TestSummary summary) { return {Reading::Kind::Summary, std::move(summary)}; }

Reading refused() { return {Reading::Kind::Refused, {}}; }

// Adds up all result lines, as cargo prints one for each test binary: lines with 3 and 2 passed
// give 5. One unreadable count refuses the whole report.
Reading read_cargo(std::string_view text) {
  const auto results = all_matches(patterns().cargo_result, text);
  if (results.empty()) return {};
  TestSummary summary;
  for (const Match& match : results) {
    const auto passed = read_count_group(match, "passed");
    const auto failed = read_count_group(match, "failed");
    const auto ignored = read_count_group(match, "ignored");
    if (!passed || !failed || !ignored) return refused();
    if (!add_count(summary.passed, *passed) || !add_count(summary.failed, *failed) ||
        !add_count(summary.skipped, *ignored)) {
      return refused();
    }
  }
  add_failing_names(summary, patterns().cargo_failure, text);
  return summary_of(std::move(summary));
}

Reading read_pytest(std::string_view text) {
  const auto result = last_match(patterns().pytest_result, text);
  if (!result) return {};
  TestSummary summary;
  bool counted = true;
  for_each_match(patterns().pytest_count, result->group("body").value_or(std::string_view{}), [&](const Match& m) {
    const auto n = read_count_group(m, "n");
    const std::string_view what = m.group("what").value_or(std::string_view{});
    // Errors fall into the last branch and count as failed, and xfailed counts as skipped. "1
    // failed, 2 passed, 1 xfailed" gives 2 passed, 1 failed, 1 skipped.
    std::uint32_t& total = what == "passed" ? summary.passed
                           : (what == "skipped" || what == "xfailed") ? summary.skipped
                                                                        : summary.failed;
    // Set on every match and also returned, so the first bad count stops the scan and is still
    // visible after it.
    counted = n && add_count(total, *n);
    return counted;
  });
  if (!counted) return refused();
  add_failing_names(summary, patterns().pytest_failure, text);
  return summary_of(std::move(summary));
}

Reading read_jest(std::string_view text) {
  TestSummary summary;
  bool any = false;
  for (const RunnerPattern* pattern : {&patterns().jest_result, &patterns().vitest_result}) {
    for (const Match& match : all_matches(*pattern, text)) {
      const auto failed = read_count_group(match, "failed");
      const auto passed = read_count_group(match, "passed");
      const auto skipped = read_count_group(match, "skipped");
      if (!failed || !passed || !skipped) return refused();
      // Drops matches that carry no counts, such as a bare "Tests " line. Without this, any would
      // turn true and unrelated output would be claimed as an empty summary.
      if (*failed == 0 && *passed == 0 && *skipped == 0) continue;
      if (!add_count(summary.failed, *failed) || !add_count(summary.passed, *passed) ||
          !add_count(summary.skipped, *skipped)) {
        return refused();
      }
      any = true;
    }
  }
  if (!any) return {};
  // The prefix leaves out headings like "Test suite failed to run", which match jest_failure but
  // name no test.
  add_failing_names(summary, patterns().jest_failure, text, "Test suite");
  return summary_of(std::move(summary));
}

// There is no total line to read here, so each result line adds 1. Indented subtest lines match
// too and count beside their parent.
Reading read_go(std::string_view text) {
  TestSummary summary;
  bool any = false;
  bool counted = true;
  for_each_match(patterns().go_test_line, text, [&](const Match& match) {
    any = true;
    const std::string_view what = match.group("what").value_or(std::string_view{});
    if (what == "PASS") {
      counted = add_count(summary.passed, 1);
    } else if (what == "SKIP") {
      counted = add_count(summary.skipped, 1);
    } else {
      counted = add_count(summary.failed, 1);
      add_failing_test_name(summary, match.group("name").value_or(std::string_view{}));
    }
    return counted;
  });
  if (!any) return {};
  if (!counted) return refused();
  return summary_of(std::move(summary));
}

Reading read_mocha(std::string_view text) {
  std::optional<Match> first;
  for_each_match(patterns().mocha_result, text, [&](const Match& match) {
    first = match;
    // Stops at the first match, unlike last_match, so later "passing" lines have no effect.
    return false;
  });
  if (!first) return {};
  const auto passed = read_count_group(*first, "passed");
  const auto skipped = read_count_group(*first, "skipped");
  const auto failed = read_count_group(*first, "failed");
  if (!passed || !skipped || !failed) return refused();
  TestSummary summary;
  summary.passed = *passed;
  summary.skipped = *skipped;
  summary.failed = *failed;
  return summary_of(std::move(summary));
}

Reading read_xctest(std::string_view text) {
  const auto result = last_match(patterns().xctest_result, text);
  if (!result) return {};
  const auto total = read_count_group(*result, "total");
  const auto failed = read_count_group(*result, "failed");
  // A failed count above the total would make the unsigned subtraction below wrap, so such a
  // report is refused. "Executed 5 tests, with 1 failure" gives 4 passed.
  if (!total || !failed || *total < *failed) return refused();
  TestSummary summary;
  summary.passed = *total - *failed;
  summary.failed = *failed;
  return summary_of(std::move(summary));
}

// The closing status's "(failures=1, skipped=2)": failed and skipped, or none for anything unexpected.
bool read_unittest_counts(std::string_view counts, TestSummary& summary) {
  std::vector<std::string_view> seen;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = counts.find(',', start);
    const std::string_view item =
        utf8::trim_white_space(counts.substr(start, comma == std::string_view::npos ? counts.npos : comma - start));
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string_view key = item.substr(0, equals);
    // A key given twice is refused, since adding both values could count the same tests twice.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return false;
    seen.push_back(key);
    const auto value = read_digits(item.substr(equals + 1));
    if (!value) return false;
    if (key == "errors" || key == "failures" || key == "unexpected successes") {
      if (!add_count(summary.failed, *value)) return false;
    } else if (key == "skipped" || key == "expected failures") {
      if (!add_count(summary.skipped, *value)) return false;
    } else {
      return false;
    }
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

}  // namespace

// All failing names pass through here, which keeps the list free of empty and repeated names and
// within kFailingNamesKept. A name that breaks one of these rules is dropped silently.
void add_failing_test_name(TestSummary& summary, std::string_view name) {
  const std::string_view trimmed = utf8::trim_white_space(name);
  if (trimmed.empty() || summary.failing.size() >= kFailingNamesKept) return;
  // Compared as kept, so that two long names alike in their first 120 characters are one name.
  const std::string kept(utf8::first_chars(trimmed, kFailingNameChars));
  if (kept.empty() || std::find(summary.failing.begin(), summary.failing.end(), kept) != summary.failing.end()) return;
  summary.failing.push_back(kept);
}

std::optional<TestSummary> summarize_unittest_output(std::string_view output) {
  if (core::contains_private_key_block(output)) return std::nullopt;
  const auto ran = last_match(patterns().unittest_ran, output);
  if (!ran) return std::nullopt;
  const auto status = last_match(patterns().unittest_status, output);
  if (!status) return std::nullopt;
  const std::string_view ran_line = ran->whole();
  // Both views point into output, so comparing their addresses compares positions. A status that
  // begins before the end of the last "Ran" line does not close that run.
  if (status->whole().data() < ran_line.data() + ran_line.size()) return std::nullopt;
  const auto total = read_count_group(*ran, "total");
  if (!total) return std::nullopt;

  TestSummary summary;
  // A status without parentheses leaves both counts at 0, which is right for a plain "OK".
  if (const auto counts = status->group("counts"); counts && !read_unittest_counts(*counts, summary)) {
    return std::nullopt;
  }
  const bool failed_status = status->group("status") == "FAILED";
  // The status word and the counts must agree: "OK (skipped=2)" passes, while "FAILED" without a
  // failure count gives no summary.
  if (failed_status != (summary.failed > 0)) return std::nullopt;
  // Added in 64 bits so that the sum cannot wrap. It also keeps the next subtraction from going
  // below 0: 10 run, 1 failed and 2 skipped leave 7 passed.
  if (static_cast<std::uint64_t>(summary.failed) + summary.skipped > *total) return std::nullopt;
  summary.passed = *total - summary.failed - summary.skipped;
  add_failing_names(summary, patterns().unittest_failure, output);
  return summary;
}

std::optional<TestSummary> summarize_test_output(std::string_view output) {
  if (core::contains_private_key_block(output)) return std::nullopt;
  // The order decides when output fits several formats, because the first Summary or Refused ends
  // the search.
  for (const auto recognise : {&read_cargo, &read_pytest, &read_jest, &read_go, &read_mocha}) {
    Reading reading = recognise(output);
    if (reading.kind == Reading::Kind::Refused) return std::nullopt;
    if (reading.kind == Reading::Kind::Summary) return std::move(reading.summary);
  }
  // No answer here may mean another format or counts that disagree. Either way XCTest is still
  // tried, unlike after a Refused above.
  if (auto unittest = summarize_unittest_output(output)) return unittest;
  Reading xctest = read_xctest(output);
  if (xctest.kind == Reading::Kind::Summary) return std::move(xctest.summary);
  return std::nullopt;
}

// The passed count is shown even when 0, the other parts only when there is something to show, as
// in "5 passed, 1 failed (test_a)".
std::string test_summary_text(const TestSummary& summary) {
  std::string text = fmt::format("{} passed", summary.passed);
  if (summary.failed != 0) text += fmt::format(", {} failed", summary.failed);
  if (summary.skipped != 0) text += fmt::format(", {} skipped", summary.skipped);
  if (!summary.failing.empty()) text += fmt::format(" ({})", fmt::join(summary.failing, ", "));
  return text;
}

std::string error_excerpt(std::string_view output) {
  if (core::contains_private_key_block(output)) return std::string(kExcerptWithheldText);
  const std::vector<std::string_view> lines = work_files::text_lines(output);
  if (output.size() <= kExcerptBytes && lines.size() <= kExcerptShortLines) {
    return fmt::format("{}", fmt::join(lines, "\n"));
  }

  // Index of the first line of the closing part, or 0 when there are too few lines for anything to
  // come before it.
  const std::size_t tail = lines.size() > kExcerptTailLines ? lines.size() - kExcerptTailLines : 0;
  std::vector<std::pair<std::size_t, std::size_t>> kept;  // index ranges, end excluded
  // Only lines before the tail are searched, since the tail is kept in any case. The first hit
  // ends the search.
  for (std::size_t i = 0; i < tail; ++i) {
    if (RE2::PartialMatch(re2::StringPiece(lines[i].data(), lines[i].size()), patterns().error_line.re())) {
      // The start stops at 0 because the unsigned subtraction would wrap, and the end stops at
      // tail so that the two ranges never overlap and no line is written twice.
      kept.emplace_back(i > kExcerptLinesBeforeError ? i - kExcerptLinesBeforeError : 0,
                        std::min(i + kExcerptLinesFromError, tail));
      break;
    }
  }
  kept.emplace_back(tail, lines.size());

  std::string text;
  std::size_t next = 0;  // the first line not yet written or skipped
  for (const auto& [first, end] : kept) {
    for (std::size_t i = first; i < end; ++i) {
      // Marks a gap before a range: if the first kept line has index 12 and nothing is written
      // yet, the text opens with "… 12 lines".
      if (i > next) text += fmt::format("… {} lines\n", i - next);
      next = i + 1;
      const std::string line = shown_line_text(lines[i]);
      if (text.size() + line.size() + 1 > kExcerptBytes) {
        text += fmt::format("… {} lines\n", lines.size() - i);
        // The break leaves only the inner loop. Moving next to the end tells the outer loop to
        // stop too, as the marker already covers all remaining lines.
        next = lines.size();
        break;
      }
      text += line;
      text += '\n';
    }
    if (next == lines.size()) break;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

}  // namespace nomvel::app::work_computer
