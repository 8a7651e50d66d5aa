/*
 * Builds one finished run through the real accounting calls and checks that closing it succeeds,
 * then damages one part at a time and checks which error the close returns. The supervisor and the
 * run, input, action and progress metrics are separate objects that must tell the same story, so
 * receipts, effect and attempt numbers are repeated between them on purpose. The metrics have to
 * be opened before the supervisor starts an attempt, and the lead's transition has to be reported
 * after each supervisor step, before the next one replaces it.
 */
#include "nomvel/agentic/agent_metrics/metric_closure.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "metrics_fixture.hpp"

namespace nomvel::agentic::agent_metrics {
namespace metric_closure_test {

using CE = MetricClosureError;
namespace sv = agent_supervisor;
using metrics_fixture::kA;
using metrics_fixture::kRun;

// One whole run: a model call, a page action, the lead's attempt started and completed, every metrics object told.
struct ClosingRun {
  MetricsManifest manifest{kRun, {{kA, 1, 1'000, 1'000, 10, {}}}, 1'000, 1'000, 10};
  sv::AgentSupervisor supervisor = metrics_fixture::supervisor();
  RunMetrics run;
  InputMetrics input;
  ActionMetrics actions;
  ProgressMetrics progress;
  std::uint64_t sequence = 0;

  // The order matters: opening the metrics requires a fresh supervisor, so the attempt starts
  // after all four are open. The first report tells progress of the lead's creation, the second of
  // the started attempt and the third of its end.
  ClosingRun() {
    run = *open_run_metrics(manifest, supervisor);
    input = *open_input_metrics(manifest, supervisor);
    actions = *open_action_metrics(manifest, supervisor);
    progress = *open_progress_metrics(manifest, supervisor, {{}, 0, 10'000});
    report_lead();
    const auto handle = sv::start_node_attempt(supervisor, supervisor.nodes.front().id, 1);
    report_lead();

    SettledModelCall call{kRun, 1, kA, 0, 0, 1, true, 10, 5, 0, 0, 0, 3, std::nullopt};
    EXPECT_TRUE(account_model_call(run, call));
    // Receipt 1 is the model call's receipt, since closing compares the two receipt lists. The
    // amounts satisfy mode 0: the upper half 15 is 10 + 5, and the lower half 6 is 2 * 3.
    InputReport in{kRun, kA, 1, 100, 6 | (std::uint64_t{15} << 32), 10, 5, (2u << 16) | 3u, 3, 1, 2, 0, 0, {}, {5, 0}};
    EXPECT_EQ(account_model_input(input, in), InputAccountingError::Accepted);
    // Effect 1 and attempt 101 appear again in the batch below, and closing refuses the run when
    // either list differs between run and action metrics.
    EXPECT_TRUE(account_page_action(run, {kRun, 1, 101, kA, 0, 0, false}));
    ActionBatch batch{kRun, 1, 3, kA, observation::kBatchSingle, 1, 0, 0, 0, {}, {}};
    batch.actions.push_back({1, false, 3, kA, 0, 1, 101, {100, 110, 100, 110, 1, 105}});
    EXPECT_EQ(check_preflight_replay(actions, batch), ActionAccountingError::Accepted);

    // Without this step the lead would still be running and the close would report an incomplete
    // supervisor.
    EXPECT_TRUE(sv::finish_node_attempt(supervisor, *handle, sv::kAttemptSucceeded));
    report_lead();
  }
  // Reports the transition the supervisor holds for the lead right now. The sequence rises before
  // use, giving sequences 1, 2, 3 at times 101, 102, 103. The digest has to be made with the same
  // default key that was passed when progress was opened.
  void report_lead() {
    ProgressReport r{kRun, 7, supervisor.nodes.front().last, ++sequence, 100 + sequence, {}};
    r.digest = progress_event_digest({}, r);
    EXPECT_EQ(update_progress_metrics(progress, r), ProgressAccountingError::Accepted);
  }
  std::expected<MetricClosure, CE> close() const {
    return close_run_metrics(manifest, run, input, actions, progress, supervisor);
  }
};

TEST(MetricClosure, ACompleteRunCloses) {
  const ClosingRun run;
  const auto closed = run.close();
  ASSERT_TRUE(closed) << to_string(closed.error());
  // The outcome 0 stands for a completed lead. One model call, one page action and three lead
  // reports give the remaining 1, 1 and 3. Progress was never told of the model call or the page
  // action, and the run closes all the same.
  EXPECT_EQ(*closed, (MetricClosure{kRun, 0, 1, 1, 3}));
}

TEST(MetricClosure, EachRefusalInOrder) {
  struct Row {
    std::string name;
    std::function<void(ClosingRun&)> change;
    CE expected;
  };
  // Most rows alter one object and leave the others as the constructor built them, so the
  // disagreement comes from that change.
  const std::vector<Row> rows = {
      {"another epoch", [](ClosingRun& r) { r.progress.epoch = 8; }, CE::Authority},
      {"the lead still running", [](ClosingRun& r) { r.supervisor.nodes.front().state = sv::state::Running{}; },
       CE::SupervisorIncomplete},
      {"progress still open", [](ClosingRun& r) { r.progress.state = kProgressOpen; }, CE::ProgressIncomplete},
      {"an operation still open", [](ClosingRun& r) { r.progress.open[kModelCallOperation].push_back({}); },
       CE::ProgressIncomplete},
      {"the lead failed with 5, progress says 6",
       [](ClosingRun& r) {
         // Both sides must agree that the lead failed, or the difference in state would hide the
         // one in detail. State 1 is progress's value for a failure.
         r.supervisor.nodes.front().state = sv::state::Failed{5};
         r.progress.state = 1;
         r.progress.outcome_detail = 6;
       },
       CE::OutcomeMismatch},
      {"calls by class not adding up", [](ClosingRun& r) { r.run.calls_by_class[2] += 1; }, CE::Invariant},
      {"calls by class overflowing",
       [](ClosingRun& r) {
         // The sum is 2 to the power 32 plus 1, which wraps to 1 in 32 bits. That equals the one
         // call counted, so a check without overflow detection would accept it.
         r.run.calls_by_class = {std::numeric_limits<std::uint32_t>::max(), 1, 1};
       },
       CE::Overflow},
      {"a navigation the progress never saw",
       [](ClosingRun& r) { r.run.navigations[0] = NavigationSlot{kRun, kA, 0, kNavigationFinished, {}, {}}; },
       CE::NavigationCoverage},
      {"a histogram unlike its buckets", [](ClosingRun& r) { r.actions.counts.histograms[kDuration].count += 1; },
       CE::Invariant},
      {"model receipts differing", [](ClosingRun& r) { r.input.receipts = {2}; }, CE::ModelCoverage},
      {"effect lists differing", [](ClosingRun& r) { r.actions.effects = {2}; }, CE::EffectCoverage},
      {"attempt lists differing", [](ClosingRun& r) { r.run.attempt_receipts = {102}; }, CE::EffectCoverage},
  };
  for (const Row& row : rows) {
    // The change damages the run, so each row builds its own.
    ClosingRun run;
    row.change(run);
    const auto closed = run.close();
    ASSERT_FALSE(closed) << row.name;
    EXPECT_EQ(closed.error(), row.expected) << row.name << ": " << to_string(closed.error());
  }
}

}  // namespace metric_closure_test
}  // namespace nomvel::agentic::agent_metrics
