/*
 * Drives the progress metrics with transitions, some taken from a real supervisor and most built
 * by hand, and checks how they are classified, paired and refused. A transition is wrapped in a
 * report with a sequence, a time and a keyed digest, then passed to the update. ProgressRun holds
 * a run whose lead is created and started, plus the last sequence and time, so tests can continue
 * from there. Reports must keep rising in sequence and not go back in time, and an end of the lead
 * closes the metrics to further events.
 */
#include "nomvel/agentic/agent_metrics/progress_metrics.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "metrics_fixture.hpp"

namespace nomvel::agentic::agent_metrics {
namespace progress_metrics_test {

using PE = ProgressAccountingError;
namespace sv = agent_supervisor;
using metrics_fixture::key;
using metrics_fixture::kRun;

const NodeId kLead = key(1, 0x10);
const NodeId kChild = key(2, 0x10);
// Opening and report digests must use this same key, or the update refuses the report as
// Authority.
const AuditDigest kAuditKey = [] {
  AuditDigest k{};
  k.fill(0x5A);
  return k;
}();

// Adds a child under the lead, which the shared fixture lacks, so that tests can tell events of
// one node from another's. The epoch 7 must match the one in the transitions and reports below.
sv::AgentSupervisor supervisor() {
  sv::SupervisorHeader header{kRun, key(0xA0), kLead, {}};
  header.topology.nodes = {{kLead, std::nullopt}, {kChild, kLead}};
  return sv::open_supervisor(header, 7);
}

MetricsManifest manifest() { return {kRun, {}, 10, 10, 10}; }

// Builds a transition field by field, without a supervisor, so tests can also express combinations
// that no class covers. Two parameters feed the detail bytes next to each other, detail_kind at 0
// and detail_byte at 1, while e and f become the arguments.
NodeTransition transition(std::uint8_t kind, std::uint8_t detail_class, std::uint8_t detail_kind, std::uint8_t outcome,
                          std::uint8_t status, std::uint8_t detail_byte = sv::kNoDetailResult, std::uint8_t e = 0,
                          std::uint8_t f = 0, std::uint64_t value = 0, const NodeId& node = kLead) {
  NodeTransition t;
  t.detail[0] = detail_kind;
  t.detail[1] = detail_byte;
  t.detail[sv::kDetailClassAt] = detail_class;
  // The value is stored with its most significant byte first. A value of 10 gives seven zero bytes
  // and then 10.
  for (std::size_t i = 0; i < 8; ++i)
    t.detail[sv::kDetailValuesAt + i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  t.arguments = {e, f};
  t.kind = kind;
  // The transition carries just the first key of the run identity, while the report around it
  // carries all of it.
  t.run_id = kRun[0];
  t.node = node;
  t.epoch = 7;
  t.status = status;
  t.outcome = outcome;
  return t;
}

// The value is the operation's identity. A close finds its opening by this value together with the
// node, so both must be the same in the pair.
NodeTransition model_call_opened(std::uint64_t value, const NodeId& node = kLead) {
  return transition(14, 3, 2, 1, 9, sv::kNoDetailResult, 0, 0, value, node);
}
NodeTransition model_call_closed(std::uint64_t value, const NodeId& node = kLead) {
  return transition(10, 3, 2, 3, 9, sv::kNoDetailResult, 0, 0, value, node);
}
NodeTransition created(const NodeId& node) { return transition(14, 0, 6, 0, 9, sv::kNoDetailResult, 0, 0, 0, node); }

ProgressReport report(const NodeTransition& t, std::uint64_t sequence, std::uint64_t time_ms) {
  ProgressReport r{kRun, 7, t, sequence, time_ms, {}};
  // The digest is taken last, when the other fields are set. A test that wants a bad report
  // changes it after this function returns.
  r.digest = progress_event_digest(kAuditKey, r);
  return r;
}

// The lead created and its attempt started, both from the real supervisor, at sequences 1 and 2.
struct ProgressRun {
  // The qualified name is needed because the member has the same name as the function and hides it
  // inside the struct.
  sv::AgentSupervisor supervisor = progress_metrics_test::supervisor();
  ProgressMetrics metrics;
  sv::ExecutionHandle handle;
  // The sequence and time here are those of the last report sent by the constructor. They must
  // change together with it.
  std::uint64_t sequence = 2;
  std::uint64_t time_ms = 1'001;

  ProgressRun() {
    // Opening comes before the attempt starts, since a supervisor that is no longer fresh is
    // refused with StartState.
    auto opened = open_progress_metrics(manifest(), supervisor, {kAuditKey, 1'000, 9'000});
    EXPECT_TRUE(opened);
    metrics = *opened;
    // The lead's creation must be its first event. The supervisor already holds that transition
    // right after opening, and it is read here before the start replaces it.
    EXPECT_EQ(update_progress_metrics(metrics, report(supervisor.nodes.front().last, 1, 1'000)), PE::Accepted);
    handle = *sv::start_node_attempt(supervisor, kLead, 1);
    EXPECT_EQ(update_progress_metrics(metrics, report(*sv::last_node_transition(supervisor, kLead), 2, 1'001)),
              PE::Accepted);
  }
  // Sends the transition as the next event. Sequence and time advance before the update is called
  // and stay advanced even when it refuses.
  PE next(const NodeTransition& t, std::uint64_t later_ms = 1) {
    return update_progress_metrics(metrics, report(t, ++sequence, time_ms += later_ms));
  }
};

TEST(ProgressMetrics, Opening) {
  EXPECT_EQ(open_progress_metrics(manifest(), supervisor(), {}).value().nodes.size(), 2u);
  // Starting an attempt is enough to make the supervisor unfit for opening, even with no other
  // change.
  auto started = supervisor();
  ASSERT_TRUE(sv::start_node_attempt(started, kLead, 1));
  EXPECT_EQ(open_progress_metrics(manifest(), started, {}).error(), PE::StartState);
  auto other = supervisor();
  other.run[0] = key(9);
  EXPECT_EQ(open_progress_metrics(manifest(), other, {}).error(), PE::Authority);
  MetricsManifest crowded = manifest();
  crowded.grants.resize(65);
  EXPECT_EQ(open_progress_metrics(crowded, supervisor(), {}).error(), PE::Capacity);
}

TEST(ProgressMetrics, RefusalsLeaveTheMetricsUnchanged) {
  struct Row {
    std::string name;
    std::function<void(ProgressRun&)> before;  // accepted steps first
    std::function<ProgressReport(ProgressRun&)> report;
    PE expected;
  };
  // Builds the report that would come next without advancing the run's own counters. With 9'000
  // the time becomes 1'001 + 9'000 = 10'001, which lies past the limits given at opening.
  const auto after = [](const NodeTransition& t, std::uint64_t later_ms = 1) {
    return [t, later_ms](ProgressRun& run) { return report(t, run.sequence + 1, run.time_ms + later_ms); };
  };
  // Opens n calls with the values 10, 11 and so on. Four is the limit, so the value 99 in the row
  // for a fifth call is refused for the count, not for being known. In the row for a repeated
  // call, 10 is already among the two open ones.
  const auto open_calls = [](std::size_t n) {
    return [n](ProgressRun& run) {
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(run.next(model_call_opened(10 + i)), PE::Accepted);
    };
  };
  const auto nothing = [](ProgressRun&) {};
  const std::vector<Row> rows = {
      {"a digest unlike the transition's", nothing,
       [](ProgressRun& run) {
         ProgressReport r = report(model_call_opened(1), run.sequence + 1, run.time_ms);
         // One flipped bit is enough: the rest of the report is valid, so the digest alone causes
         // the refusal.
         r.digest[0] ^= 1;
         return r;
       },
       PE::Authority},
      {"another epoch", nothing,
       [](ProgressRun& run) {
         ProgressReport r = report(model_call_opened(1), run.sequence + 1, run.time_ms);
         r.epoch = 8;
         return r;
       },
       PE::Authority},
      {"the same sequence again", nothing,
       [](ProgressRun& run) { return report(model_call_opened(1), run.sequence, run.time_ms); }, PE::EventReplay},
      {"a new sequence with the same transition", nothing,
       [](ProgressRun& run) {
         // The transition is the one reported at sequence 2. The new sequence passes the replay
         // check, and the unchanged transition is then caught as a duplicate.
         return report(*sv::last_node_transition(run.supervisor, kLead), run.sequence + 1, run.time_ms);
       },
       PE::DuplicateProgress},
      {"before the last event", nothing,
       [](ProgressRun& run) { return report(model_call_opened(1), run.sequence + 1, run.time_ms - 1); }, PE::EventTime},
      {"past the deadline", nothing, after(model_call_opened(1), 9'000), PE::EventTime},
      {"a node outside the topology", nothing, after(created(key(7))), PE::Authority},
      {"a node's first event other than its creation", nothing, after(model_call_opened(1, kChild)), PE::NodeSequence},
      {"a second creation", nothing, after(created(kLead)), PE::NodeSequence},
      {"a transition of no class", nothing, after(transition(8, 0, 0, 4, 9)), PE::Projection},
      {"a fifth open model call", open_calls(4), after(model_call_opened(99)), PE::ActiveLimit},
      {"a model call opened twice", open_calls(2), after(model_call_opened(10)), PE::OperationSequence},
      {"a close with nothing open", nothing, after(model_call_closed(10)), PE::OperationSequence},
      {"a close of another node's call",
       [](ProgressRun& run) {
         // The child must exist first, or its close would fail as a first event that is not a
         // creation. The call with value 10 belongs to the lead, so the child's close finds no
         // match although the value is open.
         ASSERT_EQ(run.next(created(kChild)), PE::Accepted);
         ASSERT_EQ(run.next(model_call_opened(10)), PE::Accepted);
       },
       after(model_call_closed(10, kChild)), PE::OperationSequence},
      {"a child ending before it was created", nothing, after(transition(8, 0, 0, 3, 9, 44, 0, 0, 0, kChild)),
       PE::NodeSequence},
  };
  for (const Row& row : rows) {
    ProgressRun run;
    row.before(run);
    // The copy is taken after the accepted steps, so the comparison covers the refused report
    // alone.
    const ProgressMetrics before = run.metrics;
    EXPECT_EQ(update_progress_metrics(run.metrics, row.report(run)), row.expected) << row.name;
    EXPECT_EQ(run.metrics, before) << row.name;
  }
}

TEST(ProgressMetrics, PairsOperationsAndClosesOnTheLeadsEnd) {
  ProgressRun run;
  ASSERT_EQ(run.next(model_call_opened(10)), PE::Accepted);
  // The call opened at 1'002 and closes 40 ms later at 1'042, which gives the duration total of 40
  // checked below.
  ASSERT_EQ(run.next(model_call_closed(10), 40), PE::Accepted);
  // Repeating a transition is normally a duplicate, as the refusal rows show. A stopping record is
  // the exception, so sending it twice must be accepted both times.
  const NodeTransition stopping = transition(14, 0, 0, 2, 6);
  ASSERT_EQ(run.next(stopping), PE::Accepted);
  ASSERT_EQ(run.next(stopping), PE::Accepted) << "cancellation records may repeat";
  EXPECT_EQ(run.metrics.durations[kModelCallOperation].total, 40u);
  EXPECT_TRUE(run.metrics.open[kModelCallOperation].empty());
  EXPECT_EQ(run.metrics.by_class[kProgressModelCallClosed], 1u);
  // The six events are the creation, the start, the call's opening and close, and the two stopping
  // records.
  EXPECT_EQ(run.metrics.nodes.front().counters[0], 6u);

  struct End {
    NodeTransition transition;
    std::uint8_t state, detail;
  };
  // The three ends are a completion, a failure with detail 5 and a cancellation of kind 3, giving
  // states 0, 1 and 2. A completion leaves detail 0, while the other two keep the detail byte of
  // the transition.
  for (const End& end : {End{transition(8, 0, 0, 3, 9), 0, 0}, End{transition(9, 0, 0, 4, 2, 5, 5), 1, 5},
                         End{transition(3, 0, 0, 5, 6, 3), 2, 3}}) {
    ProgressRun ending;
    ASSERT_EQ(ending.next(end.transition), PE::Accepted) << int{end.state};
    EXPECT_EQ(ending.metrics.state, end.state);
    EXPECT_EQ(ending.metrics.outcome_detail, end.detail);
    // The event would be accepted in a running attempt. It is refused here because the lead's end
    // has closed the metrics.
    EXPECT_EQ(ending.next(model_call_opened(1)), PE::RunComplete);
  }

  // The real supervisor's own end of the lead.
  ASSERT_TRUE(sv::finish_node_attempt(run.supervisor, run.handle, sv::kAttemptSucceeded));
  // This run is still open, because the ends above used runs of their own. The supervisor never
  // saw the hand-built events, so its transition follows them directly.
  ASSERT_EQ(run.next(*sv::last_node_transition(run.supervisor, kLead)), PE::Accepted);
  EXPECT_EQ(run.metrics.state, 0);
}

TEST(ProgressMetrics, ClassifiesEachRowOfTheTable) {
  struct Row {
    std::string name;
    NodeTransition transition;
    // Empty means that the transition fits no row of the table and classification must fail.
    std::optional<std::uint8_t> expected;
  };
  // The kind alone does not decide the class: detail, outcome and status must fit as well, so a
  // valid row is often followed by one with a single value changed. Failures also tie the detail
  // byte to an argument. A page action failing with detail 7 needs F 7, and F 8 is refused; a
  // navigation failing with detail 6 needs E 6. A cancellation needs its kind equal to the detail
  // byte, so kind 6 with 6 holds and kind 4 with 3 does not.
  const std::vector<Row> rows = {
      {"created", transition(14, 0, 6, 0, 9), 0},
      {"attempt started", transition(14, 0, 0, 1, 9), 1},
      {"value", transition(14, 3, 2, 1, 9), 2},
      {"navigation", transition(14, 7, 4, 1, 9), 6},
      {"page action", transition(14, 8, 5, 1, 9), 4},
      {"context read", transition(14, 10, 3, 4, 1), 9},
      {"other progress", transition(14, 1, 1, 1, 9), 12},
      {"stopping", transition(14, 1, 1, 2, 6), 12},
      {"kind 14 of no row", transition(14, 0, 6, 0, 8), std::nullopt},
      {"model call succeeded", transition(10, 3, 2, 3, 9, 44, 0), 3},
      {"model call failed", transition(10, 3, 2, 4, 4, 44, 1), 3},
      {"model call cancelled", transition(10, 3, 2, 5, 5, 44, 2), 3},
      {"model call of a wrong status", transition(10, 3, 2, 4, 9, 44, 1), std::nullopt},
      {"model call E 3", transition(10, 3, 2, 6, 9, 44, 3), std::nullopt},
      {"page action failed", transition(11, 8, 5, 4, 3, 7, 1, 7), 5},
      {"page action failed, detail unlike F", transition(11, 8, 5, 4, 3, 7, 1, 8), std::nullopt},
      {"page action done", transition(11, 8, 5, 3, 9, 44, 0), 5},
      {"context closed", transition(12, 6, 3, 3, 9, 44, 0), 12},
      {"context cancelled", transition(12, 6, 3, 5, 7, 44, 3), 12},
      {"context E 3 done", transition(12, 6, 3, 3, 9, 44, 3), std::nullopt},
      {"navigation committed", transition(13, 7, 4, 3, 9, 44, 11), 7},
      {"navigation failed", transition(13, 7, 4, 4, 8, 6, 6), 7},
      {"navigation failed, detail unlike E", transition(13, 7, 4, 4, 8, 6, 5), std::nullopt},
      {"settling", transition(7, 0, 0, 2, 0, 1, 1), 10},
      {"settling on contexts", transition(7, 10, 3, 2, 1, 9, 2), 8},
      {"completed", transition(8, 0, 0, 3, 9), 11},
      {"failed 20 with E 20", transition(9, 0, 0, 4, 2, 20, 20), 11},
      {"failed 5 with E 5", transition(9, 0, 0, 4, 2, 5, 5), 11},
      {"failed 20 with E 21", transition(9, 0, 0, 4, 2, 20, 21), std::nullopt},
      {"failed 5 with E 9", transition(9, 0, 0, 4, 2, 5, 9), std::nullopt},
      {"failed 21 with E 4", transition(9, 0, 0, 4, 2, 21, 4), std::nullopt},
      {"cancelled 0", transition(0, 0, 0, 5, 6, 0), 11},
      {"cancelled 6", transition(6, 0, 0, 5, 6, 6), 11},
      {"cancelled with a detail unlike its kind", transition(4, 0, 0, 5, 6, 3), std::nullopt},
      {"kind 15", transition(15, 0, 0, 3, 9), std::nullopt},
  };
  for (const Row& row : rows) {
    const auto classified = classify_progress_event(row.transition);
    // The error value is dropped, so refused rows check just that no class was given.
    EXPECT_EQ(classified ? std::optional<std::uint8_t>(classified->progress_class) : std::nullopt, row.expected)
        << row.name;
  }
}

}  // namespace progress_metrics_test
}  // namespace nomvel::agentic::agent_metrics
