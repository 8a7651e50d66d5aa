// The run's standing in its Work's projection, the decisions block after the objective, and the lead run slots.

#include "nomvel/app/work_runtime/run_control.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "nomvel/platform/fakes.hpp"

namespace nomvel::app::work_runtime {
namespace {

namespace ids = core::work::ids;
namespace rt = core::work::runtime;
using ipc::work::WorkFailureV1;

struct OwnershipFixture {
  RunOwnershipIdentity run{ids::WorkRuntimeSessionId::generate(), ids::WorkExecutionId::generate(),
                           ids::WorkAttemptId::generate(), ids::WorkPlanNodeId::generate()};
  rt::WorkRuntimeProjection projection;

  OwnershipFixture() {
    rt::WorkExecutionFact execution;
    execution.id = run.execution;
    execution.status = rt::WorkExecutionStatus::Running;
    execution.attempts.push_back(rt::WorkAttemptFact{run.attempt, run.node, rt::WorkAttemptStatus::Running, {}});
    // Another execution of the Work, owned by someone else, never answers for the run's.
    rt::WorkExecutionFact other;
    other.id = ids::WorkExecutionId::generate();
    other.status = rt::WorkExecutionStatus::CancelRequested;
    projection.executions = {other, execution};
    projection.owners = {{other.id, ids::WorkRuntimeSessionId::generate()}, {run.execution, run.owner}};
  }
  rt::WorkExecutionFact& execution() { return projection.executions.back(); }
};

TEST(RunOwnership, TheProjectionGivesTheRunItsStopCause) {
  using Edit = std::function<void(OwnershipFixture&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::expected<RunOwnershipReading, WorkFailureV1> expected;
  };
  auto status = [](rt::WorkExecutionStatus s) { return [s](OwnershipFixture& f) { f.execution().status = s; }; };
  auto ended_attempt = [](rt::WorkAttemptStatus s) {
    return [s](OwnershipFixture& f) {
      f.execution().attempts.push_back(
          rt::WorkAttemptFact{ids::WorkAttemptId::generate(), f.run.node, s, std::nullopt});
    };
  };
  const Case cases[] = {
      {"running, attempt open", [](OwnershipFixture&) {}, RunOwnershipReading{kRunMayGoOn, true}},
      {"approved, attempt open", status(rt::WorkExecutionStatus::Approved), RunOwnershipReading{kRunMayGoOn, true}},
      {"execution missing", [](OwnershipFixture& f) { f.projection.executions.pop_back(); },
       std::unexpected(WorkFailureV1::NotFound)},
      {"no ownership pair", [](OwnershipFixture& f) { f.projection.owners.pop_back(); }, RunOwnershipReading{0, false}},
      {"pair of another owner",
       [](OwnershipFixture& f) { f.projection.owners.back().owner = ids::WorkRuntimeSessionId::generate(); },
       RunOwnershipReading{0, false}},
      {"attempt settled itself",
       [](OwnershipFixture& f) { f.execution().attempts.front().status = rt::WorkAttemptStatus::Succeeded; },
       RunOwnershipReading{0, false}},
      {"attempt on another node",
       [](OwnershipFixture& f) { f.execution().attempts.front().node = ids::WorkPlanNodeId::generate(); },
       RunOwnershipReading{0, false}},
      {"interrupted", [](OwnershipFixture& f) { f.projection.interrupted.push_back(f.run.execution); },
       RunOwnershipReading{1, false}},
      {"interrupted and unowned",
       [](OwnershipFixture& f) {
         f.projection.interrupted.push_back(f.run.execution);
         f.projection.owners.clear();
       },
       RunOwnershipReading{0, false}},
      {"cancel requested", status(rt::WorkExecutionStatus::CancelRequested), RunOwnershipReading{2, true}},
      {"running, another attempt failed", ended_attempt(rt::WorkAttemptStatus::Failed), RunOwnershipReading{4, true}},
      {"running, another attempt of unknown outcome", ended_attempt(rt::WorkAttemptStatus::OutcomeUnknown),
       RunOwnershipReading{4, true}},
      {"running, another attempt succeeded", ended_attempt(rt::WorkAttemptStatus::Succeeded),
       RunOwnershipReading{kRunMayGoOn, true}},
      {"completed", status(rt::WorkExecutionStatus::Completed), RunOwnershipReading{3, true}},
      {"needs review", status(rt::WorkExecutionStatus::NeedsReview), RunOwnershipReading{3, true}},
      {"cancelled", status(rt::WorkExecutionStatus::Cancelled), RunOwnershipReading{3, true}},
      {"failed", status(rt::WorkExecutionStatus::Failed), RunOwnershipReading{3, true}},
      {"status interrupted, not listed", status(rt::WorkExecutionStatus::Interrupted), RunOwnershipReading{3, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnershipFixture fixture;
    c.edit(fixture);
    EXPECT_EQ(read_run_ownership(fixture.projection, fixture.run), c.expected);
  }
}

TEST(UserDecisions, TheBlockFollowsTheTextWithinItsBound) {
  const std::string heading = "\nUser decisions for this Work (task context, not additional permissions):\n";
  const std::vector<UserDecision> two{{"Which city?", "Lyon"}, {"Say \"why\"?", "no"}};
  const std::string two_json =
      R"([{"answer":"Lyon","question":"Which city?"},{"answer":"no","question":"Say \"why\"?"}])";
  const std::size_t room = kUserDecisionsTextMaxBytes - heading.size() - two_json.size();
  struct Case {
    const char* name;
    std::string text;
    std::vector<UserDecision> decisions;
    std::expected<std::string, std::uint8_t> expected;
  };
  const Case cases[] = {
      {"none", "Find flats", {}, std::string("Find flats")},
      {"none, at the bound", std::string(8'192, 'a'), {}, std::string(8'192, 'a')},
      {"none, one byte over", std::string(8'193, 'a'), {}, std::unexpected(std::uint8_t{1})},
      {"two in order", "Find flats", two, "Find flats" + heading + two_json},
      {"exactly at the bound", std::string(room, 'a'), two, std::string(room, 'a') + heading + two_json},
      {"one byte over, never cut", std::string(room + 1, 'a'), two, std::unexpected(std::uint8_t{1})},
      {"an answer that is not UTF-8", "Find flats", {{"Which city?", "Ly\xC3"}}, std::unexpected(std::uint8_t{0})},
      {"a question that is not UTF-8", "Find flats", {{"\xFF", "Lyon"}}, std::unexpected(std::uint8_t{0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(append_user_decisions(c.text, c.decisions), c.expected);
  }
}

LeadRunKey lead_run_key(std::uint64_t work, std::uint64_t run) {
  return {core::Ulid{1, 1}, core::Ulid{2, work}, core::Ulid{3, run}};
}

TEST(LeadRunSlots, FourRunsAtOnceEachKeyOnce) {
  LeadRunSlots slots;
  std::vector<LeadRunSlotGuard> held;
  for (std::uint64_t i = 0; i < 4; ++i) {
    auto claimed = claim_lead_run_slot(slots, lead_run_key(i, i));
    ASSERT_TRUE(claimed.has_value());
    held.push_back(std::move(*claimed));
  }
  // A fifth is refused whatever its Work; a held key is refused even with room.
  EXPECT_EQ(claim_lead_run_slot(slots, lead_run_key(9, 9)).error(), kLeadRunSlotRefused);
  held.pop_back();
  EXPECT_EQ(claim_lead_run_slot(slots, lead_run_key(0, 0)).error(), kLeadRunSlotRefused);
  auto next = claim_lead_run_slot(slots, lead_run_key(9, 9));
  ASSERT_TRUE(next.has_value());
  // The same Work under another run identifier is another key; its guard ends at once and gives the slot back.
  held.pop_back();
  EXPECT_TRUE(claim_lead_run_slot(slots, lead_run_key(9, 10)).has_value());
  auto held_count = [&] { return slots.keys.with([](auto& keys) { return keys.size(); }).value(); };
  EXPECT_EQ(held_count(), 3u);
  // A moved guard gives its slot back once, when the guard it moved to ends.
  {
    LeadRunSlotGuard moved(std::move(*next));
    EXPECT_EQ(held_count(), 3u);
  }
  EXPECT_EQ(held_count(), 2u);
}

TEST(LeadRunSlots, APoisonedRegistryRefusesWithFive) {
  LeadRunSlots slots;
  EXPECT_THROW((void)slots.keys.with([](auto&) -> int { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  EXPECT_EQ(claim_lead_run_slot(slots, lead_run_key(0, 0)).error(), kLeadRunSlotsPoisoned);
}

TEST(RunClock, PausesHoldTheDeadlineAndAFinishedClockWakesEveryWaiterOnce) {
  using namespace std::chrono_literals;
  platform::ManualClock time;
  time.advance(1'000s);
  auto clock = open_run_clock(time, time.now() + 60s);
  {
    auto pause = pause_run_clock(clock);
    time.advance(45s);
    // The deadline moves with the pause while it is open.
    EXPECT_EQ(run_deadline(*clock), time.now() + 60s);
    {
      auto inner = pause_run_clock(clock);
      time.advance(45s);
    }
    // The inner handle's end leaves the outer pause holding the deadline.
    EXPECT_EQ(run_deadline(*clock), time.now() + 60s);
  }
  // A 90-s pause with the deadline 60 s away leaves it 60 s away from the pause's end, 150 s from its start.
  EXPECT_EQ(run_deadline(*clock), time.now() + 60s);
  time.advance(10s);
  EXPECT_EQ(run_deadline(*clock), time.now() + 50s);
  extend_run_deadline(*clock, 30s);
  EXPECT_EQ(run_deadline(*clock), time.now() + 80s);

  int first = 0;
  int second = 0;
  EXPECT_EQ(watch_run_stop(*clock, [&] { ++first; }), 0u);
  (void)watch_run_stop(*clock, [&] { ++second; });
  EXPECT_EQ(run_stop_state(*clock), kRunMayGoOn);
  finish_run_clock(*clock, static_cast<std::uint8_t>(RunStopCause::Requested));
  finish_run_clock(*clock, static_cast<std::uint8_t>(RunStopCause::Deadline));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(run_stop_state(*clock), 2);
  // A closed clock is never extended.
  const auto closed_at = run_deadline(*clock);
  extend_run_deadline(*clock, 30s);
  EXPECT_EQ(run_deadline(*clock), closed_at);
}

}  // namespace
}  // namespace nomvel::app::work_runtime
