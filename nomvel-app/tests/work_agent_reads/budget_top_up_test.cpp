/*
 * Runs the budget question against a scripted run and checks what is asked, what is committed and
 * which limits the hands end up with. Each case puts limits and usage into a `PartHands`, scripts
 * the person's answer and the commit's result, and drives `ask_budget_top_up` to its end on a
 * private `io_context`. The fake run records questions, commits and events, so a case can also
 * show that a step did not happen. A separate table checks how the usages of two attempts are
 * added.
 */
#include "nomvel/app/work_agent_reads/budget_top_up.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

namespace budget_top_up_test {

using namespace nomvel::app::work_agent_reads;
namespace wl = nomvel::app::work_lead;
namespace rt = nomvel::core::work::runtime;

// Stands in for the run: the first three fields are the scripted replies, the last three a log of
// what the code under test did.
class ScriptedTopUp final : public BudgetTopUpRun {
 public:
  std::optional<TopUpIncrements> top_up_increments() override { return increments; }
  asio::awaitable<wl::PersonAnswer> ask(wl::RunQuestion question) override {
    asked.push_back(std::move(question));
    co_return answer;
  }
  asio::awaitable<std::optional<std::uint8_t>> commit_limits(rt::WorkExecutionLimits limits) override {
    // Logged before the scripted failure is returned, so a refused commit still shows up in
    // `committed`.
    committed.push_back(limits);
    co_return commit_failure;
  }
  void top_up_event(bool granted) override { events.push_back(granted); }

  std::optional<TopUpIncrements> increments = TopUpIncrements{1'000'000, 10'000'000, 2'000};
  wl::PersonAnswer answer{wl::PersonAnswerKind::Answered, "Keep going"};
  std::optional<std::uint8_t> commit_failure;
  std::vector<wl::RunQuestion> asked;
  std::vector<rt::WorkExecutionLimits> committed;
  std::vector<bool> events;
};

// The fake's coroutines finish without waiting for anything outside, so `run()` returns once the
// whole exchange is over and `out` has been set by the completion handler.
TopUpAnswer run_top_up(PartHands& hands, ScriptedTopUp& run) {
  asio::io_context io;
  std::optional<TopUpAnswer> out;
  asio::co_spawn(io, ask_budget_top_up(hands, run), [&](std::exception_ptr, TopUpAnswer answer) { out = answer; });
  io.run();
  EXPECT_TRUE(out.has_value());
  return out.value_or(TopUpAnswer{});
}

TEST(BudgetTopUp, TheQuestionAndItsAnswers) {
  const rt::WorkExecutionLimits limits{100'000, 500'000, 50, 600, 4};
  // The first two raised values equal the increments, not the sums 1'100'000 and 10'500'000. The
  // third stops at 1'024 although the increment is 2'000. The last two limits are not touched by a
  // top-up.
  const rt::WorkExecutionLimits raised{1'000'000, 10'000'000, 1'024, 600, 4};
  using Kind = TopUpAnswer::Kind;
  // 420'000 of the 500'000 cost limit and 20 of 50 operations is low enough to ask. The first row,
  // with 400'000 and 10, is not. The cost counts millionths of a dollar, which is why the question
  // says $0.42.
  const HandUsage low{1'000, 420'000, 20, false};
  const std::optional<TopUpIncrements> up = TopUpIncrements{1'000'000, 10'000'000, 2'000};
  const wl::PersonAnswer yes{wl::PersonAnswerKind::Answered, "Keep going"};
  struct Row {
    const char* name;
    HandUsage usage;
    std::optional<TopUpIncrements> increments;
    wl::PersonAnswer answer;
    std::optional<std::uint8_t> commit_failure;
    Kind kind;
    wl::HandStepAnswer ended;
    bool asked;
    std::vector<bool> events;
  };
  // `Raised` means the work may go on, even if nothing was asked or raised, as in the first row.
  // Spaces around the answer and its case are ignored, but an added "!" makes it a refusal.
  // `Ended` carries the failure number: 2 from the commit, 4 from the question.
  const Row rows[] = {
      {"enough left", {1'000, 400'000, 10, false}, up, yes, std::nullopt, Kind::Raised, {}, false, {}},
      {"no top-up allowed", low, std::nullopt, yes, std::nullopt, Kind::Spent, {}, false, {}},
      {"increments that change neither cost nor operations",
       low,
       TopUpIncrements{5'000, 0, 0},
       yes,
       std::nullopt,
       Kind::Spent,
       {},
       false,
       {}},
      {"keep going, spaced and in any case",
       low,
       up,
       {wl::PersonAnswerKind::Answered, " keep GOING "},
       std::nullopt,
       Kind::Raised,
       {},
       true,
       {true}},
      {"keep going with a mark",
       low,
       up,
       {wl::PersonAnswerKind::Answered, "Keep going!"},
       std::nullopt,
       Kind::Spent,
       {},
       true,
       {false}},
      {"stop", low, up, {wl::PersonAnswerKind::Answered, "Stop"}, std::nullopt, Kind::Spent, {}, true, {false}},
      {"the commit refused", low, up, yes, 2, Kind::Ended, {true, 2}, true, {true}},
      {"no answer",
       low,
       up,
       {wl::PersonAnswerKind::Unanswered, {}},
       std::nullopt,
       Kind::Ended,
       {false, kTopUpUnanswered},
       true,
       {}},
      {"the question failed",
       low,
       up,
       {wl::PersonAnswerKind::NotAsked, {}, std::nullopt, 4},
       std::nullopt,
       Kind::Ended,
       {true, 4},
       true,
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PartHands hands;
    hands.limits = limits;
    hands.usage = row.usage;
    ScriptedTopUp run;
    run.increments = row.increments;
    run.answer = row.answer;
    run.commit_failure = row.commit_failure;
    const TopUpAnswer answer = run_top_up(hands, run);
    EXPECT_EQ(answer.kind, row.kind);
    // The other rows leave `ended` as a filler, so it is compared only where it has a meaning.
    if (row.kind == Kind::Ended) EXPECT_EQ(answer.ended, row.ended);
    // Must stop the test on a mismatch, because the lines below index the first question.
    ASSERT_EQ(run.asked.size(), row.asked ? 1u : 0u);
    if (row.asked) {
      EXPECT_EQ(run.asked[0].text, "Used $0.42. Keep going?");
      EXPECT_EQ(run.asked[0].choices, (std::vector<std::string>{"Keep going", "Stop"}));
    }
    EXPECT_EQ(run.events, row.events);
    // A granted event goes with exactly one commit attempt. In the refused row the event and the
    // attempt are both expected, yet the limits stay as they were.
    const bool kept = row.events == std::vector<bool>{true};
    EXPECT_EQ(run.committed,
              kept ? std::vector<rt::WorkExecutionLimits>{raised} : std::vector<rt::WorkExecutionLimits>{});
    // Replaced only once stored.
    EXPECT_EQ(hands.limits, kept && !row.commit_failure ? raised : limits);
  }
}

TEST(BudgetTopUp, UsagesOfTwoAttemptsAddUp) {
  const HandUsage first{10, 20, 0, false};
  struct Row {
    const char* name;
    std::optional<HandUsage> first;
    std::optional<HandUsage> current;
    std::optional<HandUsage> sum;
  };
  // An attempt with no operations counts as one when two are added: 0 and 0 give 2, 0 and 5 give
  // 6. Without a first attempt the current usage is returned unchanged. A missing current usage
  // makes the sum unknown, and so does 0xFFFF'FFFF plus 10, which must not wrap round.
  const Row rows[] = {
      {"no first attempt", std::nullopt, HandUsage{1, 2, 3, false}, HandUsage{1, 2, 3, false}},
      {"no first and no current", std::nullopt, std::nullopt, std::nullopt},
      {"no current", first, std::nullopt, std::nullopt},
      {"no operations on either side", first, HandUsage{1, 2, 0, false}, HandUsage{11, 22, 2, false}},
      {"the charged flag of either side", first, HandUsage{1, 2, 5, true}, HandUsage{11, 22, 6, true}},
      {"an overflow", first, HandUsage{0xFFFF'FFFF, 0, 1, false}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(add_usage(row.first, row.current), row.sum);
  }
}

}  // namespace budget_top_up_test
