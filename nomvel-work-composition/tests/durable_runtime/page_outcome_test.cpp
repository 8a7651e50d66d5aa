/*
 * Checks how a page run's end state, records, hold and sentence are merged into one outcome, and
 * how raw counters become a bounded summary. page_run_summary leaves the kind unset;
 * build_page_outcome later writes it into the caller's summary and carries the same summary in the
 * outcome, so both copies are compared. The tables use plain numbers for states and kinds, which
 * pins their values as well as the choice between them.
 */
#include "nomvel/work_composition/durable_runtime/page_outcome.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace nomvel::work_composition::durable_runtime {
namespace {

using namespace std::chrono_literals;

// Builds a new but equal list on each call, so it can serve as the input and, separately, as the
// expected value.
std::vector<PageWorkRecord> one_finding() {
  core::work::WorkFindingsData findings;
  core::work::WorkFinding finding;
  finding.claim = "Opens at nine";
  finding.evidence = {0};
  findings.items.push_back(finding);
  return {PageWorkRecord{.source = "01J0000000000000000000000A", .data = findings}};
}

TEST(BuildPageOutcome, StatesSentencesAndKindsByTheRecordsAndTheHold) {
  const PagePersonHold sign_in{.address = "https://shop.example/login", .kind = PageHoldKind::SignIn};
  struct Case {
    const char* name;
    std::uint8_t state;
    bool records;
    std::optional<PagePersonHold> hold;
    std::optional<std::string> text;
    std::uint8_t want_state;
    std::uint8_t want_kind;
    std::optional<std::string> want_text;
  };
  const std::string own = "The shop lists nothing today";
  const std::string no_findings(kNoFindingsSentence);
  // Records decide most rows. State 1 with a record stays 1 with kind 8 and drops its sentence;
  // without one it becomes 2 with kind 4 and keeps it. State 5 becomes 2, and a hold moves its
  // kind from 9 to 10; the standard sentence is used only if none was given. In state 2 a hold
  // gives kind 10 only when records exist. States 7 and 4 both end as 4 with kind 19.
  const Case cases[] = {
      {"no findings, no sentence", 5, false, std::nullopt, std::nullopt, 2, 9, no_findings},
      {"no findings keeps its sentence", 5, false, std::nullopt, own, 2, 9, own},
      {"no findings under a hold", 5, false, sign_in, std::nullopt, 2, 10, no_findings},
      {"cancelled without records", 3, false, std::nullopt, std::nullopt, 2, 4, std::nullopt},
      {"cancelled without records, held", 3, false, sign_in, own, 2, 4, own},
      {"cancelled with records", 3, true, std::nullopt, std::nullopt, 3, 18, std::nullopt},
      {"complete drops its sentence", 1, true, std::nullopt, own, 1, 8, std::nullopt},
      {"complete without records", 1, false, std::nullopt, own, 2, 4, own},
      {"incomplete without records, sign-in", 2, false, sign_in, std::nullopt, 2, 4, std::nullopt},
      {"incomplete with records, sign-in", 2, true, sign_in, own, 2, 10, own},
      {"unknown without records", 7, false, std::nullopt, std::nullopt, 4, 19, std::nullopt},
      {"unknown with records", 4, true, std::nullopt, own, 4, 19, own},
  };
  for (const Case& c : cases) {
    PageRunSummary summary;
    // Set beforehand to show that writing the kind leaves the other summary fields alone.
    summary.actions = 3;
    const WorkUsage usage{.model_tokens = 120, .cost_micro_usd = 7, .operations = 2};
    auto records = c.records ? std::optional(one_finding()) : std::nullopt;
    const PageRunOutcome outcome = build_page_outcome(c.state, records, usage, c.hold, c.text, summary, true);
    EXPECT_EQ(outcome.state, c.want_state) << c.name;
    EXPECT_EQ(summary.kind, c.want_kind) << c.name;
    // Holds only if the outcome takes its copy after the kind has been written to the caller's
    // summary.
    EXPECT_EQ(outcome.summary, summary) << c.name;
    EXPECT_EQ(outcome.summary.actions, 3) << c.name;
    EXPECT_EQ(outcome.text, c.want_text) << c.name;
    // Absent records come out as an empty list, so readers of an outcome have no optional to test.
    EXPECT_EQ(outcome.records, c.records ? one_finding() : std::vector<PageWorkRecord>{}) << c.name;
    EXPECT_EQ(outcome.hold, c.hold) << c.name;
    EXPECT_EQ(outcome.usage, usage) << c.name;
    EXPECT_EQ(outcome.resumed, 1) << c.name;
    EXPECT_FALSE(outcome.redirect) << c.name;
  }
}

// A present but empty list must behave like an absent one: state 1 is lowered to incomplete
// instead of being reported as complete with nothing to show.
TEST(BuildPageOutcome, AnEmptyRecordListCountsAsNoRecords) {
  PageRunSummary summary;
  const auto outcome =
      build_page_outcome(1, std::vector<PageWorkRecord>{}, {}, std::nullopt, std::nullopt, summary, false);
  EXPECT_EQ(summary.kind, kRefusedExtraction);
  EXPECT_EQ(outcome.state, page_run_state::kIncomplete);
  EXPECT_EQ(outcome.resumed, 0);
}

TEST(PageRunSummary, OtherCallsEffortAndElapsedSaturate) {
  struct Case {
    const char* name;
    PageRunCounters counters;
    std::chrono::milliseconds elapsed;
    bool model_turn;
    std::uint16_t other_calls;
    std::uint8_t effort;
    std::uint32_t elapsed_ms;
  };
  constexpr std::uint16_t kMax16 = std::numeric_limits<std::uint16_t>::max();
  // Other calls are the calls minus both decision counts, with a floor of zero: 10 - (3 + 4) = 3,
  // while 5 - 7 gives 0 and not a wrapped 65,534. A model turn in flight replaces the recorded
  // effort. Elapsed time is held to 32 bits, so 5,000,000,000 ms becomes 4,294,967,295 and -5 ms
  // becomes 0.
  const Case cases[] = {
      {"calls beyond decisions", {.calls = 10, .decisions = {3, 4}, .highest_effort = 1}, 1500ms, false, 3, 1, 1500},
      {"more decisions than calls", {.calls = 5, .decisions = {3, 4}, .highest_effort = 3}, 0ms, false, 0, 3, 0},
      // The decision sum is capped before it is taken off: 65,535 - min(40,000 + 40,000, 65,535) = 0.
      {"decision sum capped", {.calls = kMax16, .decisions = {40000, 40000}}, 0ms, false, 0, 0, 0},
      {"turn in flight", {.calls = 1, .highest_effort = 0}, 10ms, true, 1, kEffortInFlight, 10},
      {"elapsed capped",
       {},
       std::chrono::milliseconds(5'000'000'000LL),
       false,
       0,
       0,
       std::numeric_limits<std::uint32_t>::max()},
      {"elapsed negative", {}, -5ms, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const PageRunSummary summary = page_run_summary(c.counters, c.elapsed, c.model_turn);
    EXPECT_EQ(summary.other_calls, c.other_calls) << c.name;
    EXPECT_EQ(summary.effort, c.effort) << c.name;
    EXPECT_EQ(summary.elapsed_ms, c.elapsed_ms) << c.name;
    EXPECT_EQ(summary.fixed, 2) << c.name;
    EXPECT_EQ(summary.kind, outcome_kind::kNone) << c.name;
    EXPECT_FALSE(summary.value) << c.name;
  }
  // The remaining counters are copied unchanged; distinct values would expose two swapped fields.
  const PageRunSummary full = page_run_summary(
      {.model_tokens = 9, .cost_micro_usd = 8, .calls = 1, .decisions = {1, 0}, .actions = 6, .resume_mode = 1}, 0ms,
      false);
  EXPECT_EQ(full.model_tokens, 9u);
  EXPECT_EQ(full.cost_micro_usd, 8u);
  EXPECT_EQ(full.decisions[0], 1);
  EXPECT_EQ(full.actions, 6);
  EXPECT_EQ(full.resume_mode, 1);
}

}  // namespace
}  // namespace nomvel::work_composition::durable_runtime
