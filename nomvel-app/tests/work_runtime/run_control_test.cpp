// The run's standing in its Work's projection, the decisions block after the objective, and the lead run slots.

#include "nomvel/app/work_runtime/run_control.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../handle_support.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace nomvel::app::work_runtime {
namespace {

namespace ids = core::work::ids;
namespace rt = core::work::runtime;
using ipc::work::WorkFailureV1;

// A run that may go on: its execution is running, its attempt is open on its node, and the
// ownership pair names its session. Each case changes something from there. The run's execution
// and its pair stand last in their lists, which the edits rely on when they use back() and
// pop_back().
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
  // Valid while the run's execution stays last; the reference does not survive a change to the
  // list of executions.
  rt::WorkExecutionFact& execution() { return projection.executions.back(); }
};

TEST(RunOwnership, TheProjectionGivesTheRunItsStopCause) {
  using Edit = std::function<void(OwnershipFixture&)>;
  // Edits are functions because the identifiers they need exist only once a fixture is built, and
  // each case gets a new one.
  struct Case {
    const char* name;
    Edit edit;
    std::expected<RunOwnershipReading, WorkFailureV1> expected;
  };
  auto status = [](rt::WorkExecutionStatus s) { return [s](OwnershipFixture& f) { f.execution().status = s; }; };
  // Adds a second attempt on the run's own node and leaves the run's attempt at the front, open,
  // so a change in the reading comes from the other attempt alone.
  auto ended_attempt = [](rt::WorkAttemptStatus s) {
    return [s](OwnershipFixture& f) {
      f.execution().attempts.push_back(
          rt::WorkAttemptFact{ids::WorkAttemptId::generate(), f.run.node, s, std::nullopt});
    };
  };
  // The rows also fix the order of the tests. A missing execution is an error, lost ownership
  // gives 0 even when the execution is listed as interrupted, and a listed interruption gives 1.
  // After these come a requested cancel with 2, another attempt's failure with 4 and a settled
  // execution with 3. The flag is true in the rows where the pair and the open attempt still match
  // and no interruption is listed.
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
         // Both conditions hold at once here, and the answer is 0 rather than 1: ownership is
         // decided before interruption.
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
  // The newlines are part of the heading: the first parts it from a text that ends without one,
  // the second puts the JSON on its own line.
  const std::string heading = "\nUser decisions for this Work (task context, not additional permissions):\n";
  const std::vector<UserDecision> two{{"Which city?", "Lyon"}, {"Say \"why\"?", "no"}};
  // The comparison is byte for byte, so the key order, answer before question, and the lack of
  // spaces are part of what is expected. The decisions keep the order they were given in.
  const std::string two_json =
      R"([{"answer":"Lyon","question":"Which city?"},{"answer":"no","question":"Say \"why\"?"}])";
  // What the text may take once the block is counted: the heading is 74 bytes and the JSON 86, its
  // escaped quotes counted as two bytes each, so the room is the bound less 160.
  const std::size_t room = kUserDecisionsTextMaxBytes - heading.size() - two_json.size();
  struct Case {
    const char* name;
    std::string text;
    std::vector<UserDecision> decisions;
    std::expected<std::string, std::uint8_t> expected;
  };
  // Error 1 means too long and error 0 means text that is not UTF-8. An over-long result is
  // refused whole, since a cut would lose decisions or break the JSON. Without decisions no
  // heading is added, yet the text is still held to 8,192 bytes. In the last rows 0xC3 opens a
  // two-byte character that never ends, and 0xFF cannot occur in UTF-8.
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

// The first part is the same in each key, so two keys differ by their Work, their run or both.
LeadRunKey lead_run_key(std::uint64_t work, std::uint64_t run) {
  return {core::Ulid{1, 1}, core::Ulid{2, work}, core::Ulid{3, run}};
}

TEST(LeadRunSlots, FourRunsAtOnceEachKeyOnce) {
  LeadRunSlots slots;
  // The guards own the slots: a slot is free again when its guard is destroyed, so the test frees
  // one by shortening this list.
  std::vector<LeadRunSlotGuard> held;
  for (std::uint64_t i = 0; i < 4; ++i) {
    auto claimed = claim_lead_run_slot(slots, lead_run_key(i, i));
    ASSERT_TRUE(claimed.has_value());
    held.push_back(std::move(*claimed));
  }
  // A fifth is refused whatever its Work; a held key is refused even with room.
  EXPECT_EQ(claim_lead_run_slot(slots, lead_run_key(9, 9)).error(), kLeadRunSlotRefused);
  // Frees the slot of key (3, 3). The next claim still fails, because key (0, 0) is held by the
  // first guard, which shows that the refusal is about the key and not the number of slots.
  held.pop_back();
  EXPECT_EQ(claim_lead_run_slot(slots, lead_run_key(0, 0)).error(), kLeadRunSlotRefused);
  auto next = claim_lead_run_slot(slots, lead_run_key(9, 9));
  ASSERT_TRUE(next.has_value());
  // The same Work under another run identifier is another key; its guard ends at once and gives the slot back.
  held.pop_back();
  // The returned guard is a temporary and dies at the end of this statement. What remains is (0,
  // 0), (1, 1) and (9, 9), hence the count of 3 below.
  EXPECT_TRUE(claim_lead_run_slot(slots, lead_run_key(9, 10)).has_value());
  auto held_count = [&] { return slots.keys.with([](auto& keys) { return keys.size(); }).value(); };
  EXPECT_EQ(held_count(), 3u);
  // A moved guard gives its slot back once, when the guard it moved to ends.
  {
    // `next` still holds the guard that was moved from, and that one must give nothing back when
    // it is destroyed later. Only the end of `moved` takes the count from 3 to 2.
    LeadRunSlotGuard moved(std::move(*next));
    EXPECT_EQ(held_count(), 3u);
  }
  EXPECT_EQ(held_count(), 2u);
}

TEST(LeadRunSlots, APoisonedRegistryRefusesWithFive) {
  LeadRunSlots slots;
  // The exception thrown under the lock poisons the registry. A claim then gets its own error
  // code, so the caller can tell this from a full registry or a held key.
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
    // Overlapping pauses count once. The outer one lasts 90 s and the inner one covers its last 45
    // s, so the deadline moves from 60 s to 150 s after the start; adding both would give 195 s.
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
  // With no pause open the deadline stands still again: 10 s later 50 s are left, and the
  // extension of 30 s makes it 80 s.
  time.advance(10s);
  EXPECT_EQ(run_deadline(*clock), time.now() + 50s);
  extend_run_deadline(*clock, 30s);
  EXPECT_EQ(run_deadline(*clock), time.now() + 80s);

  int first = 0;
  int second = 0;
  // Registering on an open clock returns an id, 0 for the first waiter, and does not run the
  // callback.
  EXPECT_EQ(watch_run_stop(*clock, [&] { ++first; }), 0u);
  (void)watch_run_stop(*clock, [&] { ++second; });
  EXPECT_EQ(run_stop_state(*clock), kRunMayGoOn);
  finish_run_clock(*clock, static_cast<std::uint8_t>(RunStopCause::Requested));
  // The first cause stays. This second finish neither replaces the 2 of Requested nor calls the
  // waiters again, so both counters stay at 1.
  finish_run_clock(*clock, static_cast<std::uint8_t>(RunStopCause::Deadline));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(run_stop_state(*clock), 2);
  // A closed clock is never extended.
  const auto closed_at = run_deadline(*clock);
  extend_run_deadline(*clock, 30s);
  EXPECT_EQ(run_deadline(*clock), closed_at);
}

TEST(RunClock, ThePageHoldIsRenewedOnlyWhileTheClockIsOpenAndItsDeadlineAhead) {
  using namespace std::chrono_literals;
  platform::ManualClock time;
  auto clock = open_run_clock(time, time.now() + 60s);
  // The first call has no earlier hold to keep, so it makes one; while that one is active, further
  // calls return the same record and waiters stay attached to it.
  const auto first = renew_run_page_hold(*clock);
  ASSERT_TRUE(first);
  EXPECT_TRUE(work_resources::page_hold_active(*first, time.now()));
  EXPECT_EQ(renew_run_page_hold(*clock), first) << "an active hold stays";

  // A pause moves the run's deadline past the hold's: the lapsed hold is replaced up to the effective deadline.
  {
    // The hold's deadline is fixed when it is made, at 60 s, while the pause moves the run's own
    // to 121 s. At 61 s the hold has lapsed but the run has 60 s left, so a new record with a new
    // id is made, and the old one is not prolonged.
    auto pause = pause_run_clock(clock);
    time.advance(61s);
  }
  EXPECT_FALSE(work_resources::page_hold_active(*first, time.now()));
  const auto renewed = renew_run_page_hold(*clock);
  ASSERT_NE(renewed, first);
  EXPECT_EQ(renewed->deadline, run_deadline(*clock));
  EXPECT_NE(renewed->id, first->id);
  EXPECT_TRUE(work_resources::page_hold_active(*renewed, time.now()));

  // Past the run's own deadline nothing is renewed.
  time.advance(61s);
  // The time is now 122 s, past the run's deadline of 121 s. The lapsed hold comes back as it is,
  // so a caller has to check that a hold is active and not just that there is one.
  EXPECT_EQ(renew_run_page_hold(*clock), renewed);

  // Closing releases the hold, and a closed clock never renews it.
  auto open = open_run_clock(time, time.now() + 60s);
  const auto held = renew_run_page_hold(*open);
  int woken = 0;
  // A waker is accepted while the hold is unreleased. Closing the clock calls it once, and from
  // then on registration returns false, which tells a late waiter not to wait for a call that will
  // not come.
  ASSERT_TRUE(work_resources::register_page_hold_waker(*held, [&] { ++woken; }));
  close_run_clock(*open);
  EXPECT_TRUE(held->released.load());
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(work_resources::register_page_hold_waker(*held, [] {}));
  // A closed clock returns the released record it already had, not null and not a fresh one.
  EXPECT_EQ(renew_run_page_hold(*open), held);
}

TEST(SharedPageRecords, HoldTwoWakersAtMost) {
  using namespace std::chrono_literals;
  platform::ManualClock time;
  const work_resources::PageHoldOwner owner{core::new_ulid(), core::new_ulid()};
  // A record can be made directly for an owner, without a run clock; its life is then set by the
  // deadline given here.
  const auto record = work_resources::new_shared_page_record(owner, time.now() + 1s);
  EXPECT_EQ(record->owner, owner);
  EXPECT_TRUE(work_resources::register_page_hold_waker(*record, [] {}));
  EXPECT_TRUE(work_resources::register_page_hold_waker(*record, [] {}));
  // Refusal is by the return value, so a caller that ignores it would wait without ever being
  // woken.
  EXPECT_FALSE(work_resources::register_page_hold_waker(*record, [] {}));
  time.advance(1s);
  // The time equals the deadline exactly, so the deadline itself no longer belongs to the active
  // span.
  EXPECT_FALSE(work_resources::page_hold_active(*record, time.now())) << "its deadline passed";
}

// The registries of one test: process-wide in the program, fresh here.
struct RegistryFixture {
  RunRegistries registries;
  core::ids::ProfileId profile = core::ids::ProfileId::generate();
  ids::WorkId work = ids::WorkId::generate();
  platform::ManualClock time;

  // Profile and Work stay those of the fixture, so two begins differ by their execution and
  // attempt.
  RunBeginIdentity begin_of(ids::WorkExecutionId execution, ids::WorkAttemptId attempt) {
    return RunBeginIdentity{profile, work, execution, attempt};
  }
  // Counts entries as stored, including dead ones that have not been swept yet, which is what the
  // sweeping test needs to see.
  std::size_t begins() {
    return registries.begins.with([](auto& entries) { return entries.size(); }).value();
  }
};

TEST(RunRegistries, OneRunPerPairAndAtMostFourLeadRuns) {
  test_support::ShellFixture shell;
  RegistryFixture f;
  std::vector<WorkRunRegistration> held;
  for (int i = 0; i < 4; ++i) {
    // Each registration takes a Work of its own, so the refusal that follows comes from the limit
    // of four and not from a repeated pair.
    auto registered = register_work_run(f.registries, shell.owner, f.profile, ids::WorkId::generate());
    ASSERT_TRUE(registered.has_value());
    EXPECT_TRUE(registered->services().registered());
    // The registration must be kept: it holds its place until it is destroyed, and dropping it
    // here would let the limit go unreached.
    held.push_back(std::move(*registered));
  }
  // A fifth is refused even for a Work of its own; a registered pair is refused with room left.
  EXPECT_FALSE(register_work_run(f.registries, shell.owner, f.profile, f.work).has_value());
  held.pop_back();
  auto registered = register_work_run(f.registries, shell.owner, f.profile, f.work);
  ASSERT_TRUE(registered.has_value());
  EXPECT_TRUE(is_work_run_registered(f.registries, f.profile, f.work));
  EXPECT_FALSE(register_work_run(f.registries, shell.owner, f.profile, f.work).has_value());
  // The pair is profile and Work together, so the same Work under another profile is not
  // registered.
  EXPECT_FALSE(is_work_run_registered(f.registries, core::ids::ProfileId::generate(), f.work));
  // Ending the registration is what removes the pair; no separate call is needed.
  registered.reset();
  EXPECT_FALSE(is_work_run_registered(f.registries, f.profile, f.work));
}

TEST(RunRegistries, ABeginIsLiveUntilItsClockIsDroppedAndItsReleaseSweepsDeadEntries) {
  using namespace std::chrono_literals;
  RegistryFixture f;
  const auto execution = ids::WorkExecutionId::generate();
  const auto first = f.begin_of(execution, ids::WorkAttemptId::generate());
  auto registered = register_run_begin(f.registries, first);
  ASSERT_TRUE(registered.has_value());
  // Not opened yet: live.
  EXPECT_TRUE(is_execution_run_live(f.registries, f.profile, f.work, execution));
  // Opening ties the clock to the entry made by register_run_begin, and from here on the run's
  // liveness follows the clock.
  auto clock = open_run_clock(f.time, f.time.now() + 60s, f.registries, first);
  EXPECT_TRUE(is_execution_run_live(f.registries, f.profile, f.work, execution));
  EXPECT_FALSE(is_execution_run_live(f.registries, f.profile, ids::WorkId::generate(), execution));
  // This was the only strong reference. The registry does not keep the clock alive, so the run
  // stops being live at once, although `registered` still exists and its entry is still stored.
  clock.reset();
  EXPECT_FALSE(is_execution_run_live(f.registries, f.profile, f.work, execution));

  // Another run's release takes the dead entry with it; a Begin without a clock stays.
  const auto waiting = f.begin_of(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate());
  auto kept = register_run_begin(f.registries, waiting);
  auto other =
      register_run_begin(f.registries, f.begin_of(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate()));
  // The three are the dead first entry, the waiting one and the one about to be released.
  EXPECT_EQ(f.begins(), 3u);
  // Takes out its own entry and the dead one, leaving the waiting one. `registered` is still held,
  // so its release at the end of the test has to cope with an entry that is already gone.
  other.reset();
  EXPECT_EQ(f.begins(), 1u);
  EXPECT_TRUE(is_execution_run_live(f.registries, f.profile, f.work, waiting.execution));
}

TEST(RunRegistries, AClockOpensOnItsBeginAndTakesACauseRecordedBeforeIt) {
  using namespace std::chrono_literals;
  RegistryFixture f;
  const auto run = f.begin_of(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate());
  auto registered = register_run_begin(f.registries, run);
  // No clock exists yet, so the cause is kept with the Begin. Opening the clock must apply it, or
  // a stop requested between registering and opening would be lost.
  record_run_begin_stop(f.registries, run, static_cast<std::uint8_t>(RunStopCause::Requested));
  auto clock = open_run_clock(f.time, f.time.now() + 60s, f.registries, run);
  EXPECT_EQ(run_stop_state(*clock), 2);
  // Finished at once, so closed: never extended.
  const auto deadline = run_deadline(*clock);
  extend_run_deadline(*clock, 30s);
  EXPECT_EQ(run_deadline(*clock), deadline);

  // A cause for a run whose clock is open finishes that clock and wakes its waiters.
  const auto open = f.begin_of(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate());
  auto second = register_run_begin(f.registries, open);
  auto running = open_run_clock(f.time, f.time.now() + 60s, f.registries, open);
  int woken = 0;
  (void)watch_run_stop(*running, [&] { ++woken; });
  // The caller needs only the run's identity: the registry finds the open clock, finishes it with
  // cause 3 and thereby wakes its waiter.
  record_run_begin_stop(f.registries, open, static_cast<std::uint8_t>(RunStopCause::ExecutionSettled));
  EXPECT_EQ(run_stop_state(*running), 3);
  EXPECT_EQ(woken, 1);
}

TEST(RunRegistriesDeathTest, AClockWithoutItsBeginIsABrokenInvariant) {
  using namespace std::chrono_literals;
  RegistryFixture f;
  const auto run = f.begin_of(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate());
  // GoogleTest runs the statement in a child process and matches its error output against the
  // text, so the message is part of what is checked. The other tests register a Begin before
  // opening a clock through the registries.
  EXPECT_DEATH((void)open_run_clock(f.time, f.time.now() + 60s, f.registries, run),
               "the exact Begin was registered before dispatch");
}

TEST(RunRegistries, OrphanExecutionsAreTheOnesNoLiveRunOwns) {
  using namespace std::chrono_literals;
  test_support::ShellFixture shell;
  using Status = rt::WorkExecutionStatus;
  // Builds an execution with one attempt per given status, each on a node of its own. An empty
  // list stands for an execution that has not started an attempt.
  auto execution = [](Status status, std::vector<rt::WorkAttemptStatus> attempts,
                      rt::WorkExecutionAuthorization authorization = rt::WorkExecutionAuthorization::ReviewedPlan) {
    rt::WorkExecutionFact fact;
    fact.id = ids::WorkExecutionId::generate();
    fact.status = status;
    fact.authorization = authorization;
    for (auto attempt : attempts) {
      fact.attempts.push_back(
          rt::WorkAttemptFact{ids::WorkAttemptId::generate(), ids::WorkPlanNodeId::generate(), attempt, std::nullopt});
    }
    return fact;
  };
  using A = rt::WorkAttemptStatus;
  constexpr auto kDirected = rt::WorkExecutionAuthorization::UserDirectedAgent;
  // What the registries know of the run. BeginClockGone differs from None in that an entry is
  // still stored; it must count for nothing once its clock is dropped.
  enum class Run : std::uint8_t { None, BeginWithoutClock, BeginWithClock, BeginClockGone, PairRegistered };
  struct Case {
    const char* name;
    rt::WorkExecutionFact execution;
    Run run;
    bool orphan;
  };
  // Two shapes make an orphan. One is a running or cancel-requested execution with an open attempt
  // and no live Begin. The other is an approved, user-directed execution without attempts that has
  // neither a Begin nor a registered pair. Several open attempts still list the execution once,
  // and a settled execution is left out even if an attempt is still open.
  const Case cases[] = {
      {"cancel requested, open attempt, no Begin", execution(Status::CancelRequested, {A::Running}), Run::None, true},
      {"running, open attempt, Begin not opened yet", execution(Status::Running, {A::Running}), Run::BeginWithoutClock,
       false},
      {"running, open attempt, clock alive", execution(Status::Running, {A::Running}), Run::BeginWithClock, false},
      {"running, open attempt, clock gone", execution(Status::Running, {A::Running}), Run::BeginClockGone, true},
      {"running, attempts ended", execution(Status::Running, {A::Failed}), Run::None, false},
      {"completed, open attempt", execution(Status::Completed, {A::Running}), Run::None, false},
      {"two open attempts, no Begin", execution(Status::Running, {A::Running, A::Running}), Run::None, true},
      {"approved, directed, no attempts", execution(Status::Approved, {}, kDirected), Run::None, true},
      {"approved, directed, no attempts, pair registered", execution(Status::Approved, {}, kDirected),
       Run::PairRegistered, false},
      {"approved, directed, no attempts, Begin", execution(Status::Approved, {}, kDirected), Run::BeginWithoutClock,
       false},
      {"approved, reviewed plan, no attempts", execution(Status::Approved, {}), Run::None, false},
      {"running, directed, no attempts", execution(Status::Running, {}, kDirected), Run::None, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryFixture f;
    rt::WorkRuntimeProjection projection;
    projection.work.id = f.work;
    projection.executions = {c.execution};
    // The Begin has to name an attempt, so a row without attempts gets a new identifier that the
    // projection does not contain.
    const auto attempt = c.execution.attempts.empty() ? ids::WorkAttemptId::generate() : c.execution.attempts[0].id;
    // Declared outside the branches so that the registrations last through both passes; ended
    // earlier, they would make a covered execution look like an orphan.
    std::optional<RunBeginRegistration> begin;
    std::optional<WorkRunRegistration> pair;
    std::shared_ptr<RunClock> clock;
    if (c.run != Run::None && c.run != Run::PairRegistered) {
      begin.emplace(std::move(*register_run_begin(f.registries, f.begin_of(c.execution.id, attempt))));
    }
    if (c.run == Run::BeginWithClock || c.run == Run::BeginClockGone) {
      // The Begin must be registered first, since opening a clock without one ends the process.
      clock = open_run_clock(f.time, f.time.now() + 60s, f.registries, begin->run());
    }
    if (c.run == Run::BeginClockGone) clock.reset();
    if (c.run == Run::PairRegistered) {
      pair.emplace(std::move(*register_work_run(f.registries, shell.owner, f.profile, f.work)));
    }
    std::vector<ids::WorkExecutionId> orphans;
    collect_orphan_executions(f.registries, f.profile, projection, orphans);
    // Listed once, and a second pass over the same list adds nothing.
    collect_orphan_executions(f.registries, f.profile, projection, orphans);
    EXPECT_EQ(orphans, c.orphan ? std::vector{c.execution.id} : std::vector<ids::WorkExecutionId>{});
  }
}

using manual_asio_timer::ManualTimer;

// A Work change announced once, at a set instant on the manual clock; a later look waits for good.
class ChangeAt final : public work_lead::seams::WorkChangeSubscription {
 public:
  // Without an instant no change is announced.
  ChangeAt(asio::io_context& io, std::optional<platform::Clock::time_point> at) : timer_(io), at_(at) {}
  asio::awaitable<void> next_change() override {
    using namespace std::chrono_literals;
    if (at_) {
      // The instant is carried over by its distance from the epoch, as the timer's clock has a
      // time point type of its own but reads the same manual time.
      timer_.expires_at(ManualTimer::time_point(at_->time_since_epoch()));
    } else {
      // 24 hours lie far beyond the few hundred milliseconds these tests move the clock, so the
      // wait does not end by itself.
      timer_.expires_after(24h);
    }
    std::error_code ignored;
    // A cancelled wait ends with an error code instead of an exception, and the code is dropped,
    // so the caller sees a plain return either way.
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

 private:
  ManualTimer timer_;
  std::optional<platform::Clock::time_point> at_;
};

// The stop wait on the manual clock with a scripted ownership check: each answer in turn (the last repeats), after
// an optional delay, every call's instant recorded.
struct StopWait {
  using Answer = std::expected<std::uint8_t, WorkFailureV1>;
  platform::ManualClock time;
  asio::io_context io;
  std::shared_ptr<RunClock> clock;
  // Must not be empty when a check runs, because the index is taken as a count less one.
  std::vector<Answer> answers;
  std::chrono::milliseconds answer_after{0};
  // Serves as the record of when checks began and as their count, from which the next answer is
  // chosen.
  std::vector<std::chrono::milliseconds> checked_at;
  std::optional<platform::Clock::time_point> change_at;
  platform::Clock::time_point started;

  StopWait() {
    using namespace std::chrono_literals;
    // The source is static and so shared by the manual timers, and the destructor clears it. Two
    // of these fixtures alive at once would take the time from each other, hence one per loop turn
    // or scope.
    manual_asio_timer::ManualAsioClock::source = &time;
    time.advance(1'000s);
    started = time.now();
    // The deadline of 600 s is far beyond what the tests run, so a wait ends by a scripted cause
    // and not by time running out.
    clock = open_run_clock(time, time.now() + 600s);
  }
  ~StopWait() { manual_asio_timer::ManualAsioClock::source = nullptr; }

  RunStopCheck check() {
    // The lambda is itself the coroutine and reads `this` from the closure object, so the returned
    // function has to outlive a check still under way.
    return [this]() -> asio::awaitable<Answer> {
      checked_at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(time.now() - started));
      // With three answers the second check takes index 1, and the fifth takes min(5, 3) - 1 = 2,
      // the last one again.
      const Answer answer = answers[std::min(checked_at.size(), answers.size()) - 1];
      if (answer_after.count() > 0) {
        ManualTimer timer(co_await asio::this_coro::executor);
        timer.expires_after(answer_after);
        std::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      co_return answer;
    };
  }
  RunWorkChanges changes() {
    // Each call gives a new subscription with its own timer, so waits started side by side do not
    // disturb one another's.
    return [this] { return std::make_unique<ChangeAt>(io, change_at); };
  }
  std::shared_ptr<std::optional<std::uint8_t>> start() {
    // Shared with the completion handler, so it can be read after the wait ended. It stays empty
    // while the wait is open and also if the wait ends by an exception.
    auto ended = std::make_shared<std::optional<std::uint8_t>>();
    asio::co_spawn(io, wait_run_stop_cause<ManualTimer>(clock, check(), changes()),
                   [ended](std::exception_ptr failed, std::uint8_t cause) {
                     if (!failed) *ended = cause;
                   });
    return ended;
  }
  void turn() {
    // A context that has run out of work stays stopped, and poll would then do nothing; restart
    // lets it run again. poll handles what is ready and never blocks, as time moves only by hand.
    io.restart();
    io.poll();
  }
  // Moves the clock 10 ms at a time until `limit`; `at` runs at its instant.
  void run_for(std::chrono::milliseconds limit, std::chrono::milliseconds at = std::chrono::milliseconds::max(),
               const std::function<void()>& act = {}) {
    using namespace std::chrono_literals;
    // The limit is included: 450 ms gives 46 rounds and leaves the clock at 460 ms. The action is
    // compared for equality, so its instant must be a multiple of 10 ms within the limit; max()
    // means it does not run.
    for (auto waited = 0ms; waited <= limit; waited += 10ms) {
      // The action comes before the turn, so its effects are seen at the same instant and not 10
      // ms later.
      if (act && waited == at) act();
      turn();
      time.advance(10ms);
    }
    turn();
  }
};

TEST(RunStopWait, EndsWithTheFirstCauseFromTheWatchOrACheck) {
  using namespace std::chrono_literals;
  using Answer = StopWait::Answer;
  constexpr auto kNever = std::chrono::milliseconds::max();
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::chrono::milliseconds answer_after;
    std::optional<std::chrono::milliseconds> change_at;
    std::chrono::milliseconds finish_at;
    std::optional<std::uint8_t> cause;
    std::vector<std::chrono::milliseconds> checked_at;
  };
  // The checked_at lists show the pace: an answer of 7 or a failed check is followed by a rest of
  // 100 ms, which a Work change cuts short, here at 30 ms. A finish ends both the rest and a check
  // that has not answered: in the row with a delay of 1,000 ms the wait ends with 5 after one
  // check.
  const Case cases[] = {
      {"a check finds the cause", {Answer{0}}, 0ms, std::nullopt, kNever, 0, {0ms}},
      {"checks rest 100 ms between answers of 7",
       {Answer{7}, Answer{7}, Answer{3}},
       0ms,
       std::nullopt,
       kNever,
       3,
       {0ms, 100ms, 200ms}},
      {"a failed check rests as a 7 does",
       {std::unexpected(WorkFailureV1::Unavailable), Answer{2}},
       0ms,
       std::nullopt,
       kNever,
       2,
       {0ms, 100ms}},
      {"a Work change cuts the rest short", {Answer{7}, Answer{4}}, 0ms, 30ms, kNever, 4, {0ms, 30ms}},
      {"the watch ends a check still under way", {Answer{7}}, 1'000ms, std::nullopt, 50ms, 5, {0ms}},
      {"the watch ends the rest", {Answer{7}}, 0ms, std::nullopt, 40ms, 5, {0ms}},
      {"nothing stops the run",
       {Answer{7}},
       0ms,
       std::nullopt,
       kNever,
       std::nullopt,
       {0ms, 100ms, 200ms, 300ms, 400ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopWait w;
    w.answers = c.answers;
    w.answer_after = c.answer_after;
    // The row gives an offset from the start, while the subscription needs an instant on the
    // manual clock.
    if (c.change_at) w.change_at = w.started + *c.change_at;
    auto ended = w.start();
    w.run_for(450ms, c.finish_at, [&] { finish_run_clock(*w.clock, 5); });
    EXPECT_EQ(*ended, c.cause);
    EXPECT_EQ(w.checked_at, c.checked_at);
    // This is the row where nothing stopped the run. Its wait is still suspended and is ended
    // here, so that it does not outlive the row.
    if (!*ended) {
      // The wait still ends at the stop, and the clock has released its waker.
      finish_run_clock(*w.clock, 1);
      w.turn();
      EXPECT_EQ(*ended, std::optional<std::uint8_t>(1));
    }
  }
}

TEST(RunStopWait, OneFinishEndsEveryWaitOfTheRun) {
  using namespace std::chrono_literals;
  StopWait w;
  w.answers = {StopWait::Answer{7}};
  auto first = w.start();
  // Both waits share the clock, the answers and the list of check times, but each has to be woken
  // by the one finish.
  auto second = w.start();
  w.run_for(150ms);
  EXPECT_FALSE(first->has_value());
  finish_run_clock(*w.clock, 2);
  w.turn();
  EXPECT_EQ(*first, std::optional<std::uint8_t>(2));
  EXPECT_EQ(*second, std::optional<std::uint8_t>(2));
  // A wait begun after the stop ends at once, without a check.
  const std::size_t checks = w.checked_at.size();
  auto late = w.start();
  w.turn();
  EXPECT_EQ(*late, std::optional<std::uint8_t>(2));
  EXPECT_EQ(w.checked_at.size(), checks);
}

TEST(RunStopWait, AWaitOnTheWorksChangesEndsAtTheChangeOrAtTheStop) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> change_at;
    bool with_changes;
    std::chrono::milliseconds finish_at;
    std::optional<std::chrono::milliseconds> ended_at;
  };
  const Case cases[] = {
      {"the change first", 30ms, true, 200ms, 30ms},
      {"the stop first", std::nullopt, true, 50ms, 50ms},
      {"no change channel, the stop", std::nullopt, false, 70ms, 70ms},
      {"neither", std::nullopt, true, std::chrono::milliseconds::max(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopWait w;
    if (c.change_at) w.change_at = w.started + *c.change_at;
    // Without a subscription the wait must still work, ending by the stop alone.
    auto changes = c.with_changes ? w.changes()() : nullptr;
    auto waiting = std::make_shared<RunStopOrWorkChange<ManualTimer>>(std::move(changes), w.clock);
    // Written by reference from the completion handler, so the wait has to finish before this goes
    // out of scope.
    std::optional<std::chrono::milliseconds> ended_at;
    asio::co_spawn(w.io, waiting->next_change(), [&](std::exception_ptr failed) {
      if (!failed) ended_at = std::chrono::duration_cast<std::chrono::milliseconds>(w.time.now() - w.started);
    });
    w.run_for(300ms, c.finish_at, [&] { finish_run_clock(*w.clock, 2); });
    EXPECT_EQ(ended_at, c.ended_at);
    // A wait still open ends at the stop, before the fixture goes.
    finish_run_clock(*w.clock, 2);
    w.turn();
    EXPECT_TRUE(ended_at.has_value());
  }
  // One subscription waiting again and again registers one waker with the clock, and each wait ends at its change.
  {
    StopWait w;
    // The change instant is already reached when the waits begin, so each one can end within a
    // single turn without moving the clock.
    w.change_at = w.started;
    RunStopOrWorkChange<ManualTimer> again(w.changes()(), w.clock);
    int ended = 0;
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(w.io, again.next_change(), [&](std::exception_ptr failed) { ended += failed ? 0 : 1; });
      w.turn();
    }
    EXPECT_EQ(ended, 3);
    // The stop posts one wake, the subscription's only waker.
    finish_run_clock(*w.clock, 2);
    w.io.restart();
    // poll returns the number of handlers it ran. A waker registered anew for each of the three
    // waits would post three wakes instead of one.
    EXPECT_EQ(w.io.poll(), 1u);
  }
  // Once the run has stopped, a wait on its Work ends at once.
  StopWait w;
  // Stopped before the subscription is made, so no later wake will come: the wait has to look at
  // the clock's state when it begins.
  finish_run_clock(*w.clock, 2);
  RunStopOrWorkChange<ManualTimer> after(w.changes()(), w.clock);
  bool ended = false;
  asio::co_spawn(w.io, after.next_change(), [&](std::exception_ptr failed) { ended = !failed; });
  w.turn();
  EXPECT_TRUE(ended);
}

TEST(RunOwnershipCheck, PublishesTheCauseOnceAndRefreshesTheBasisOnlyForTheRunsOwnProjection) {
  using namespace std::chrono_literals;
  using Projected = std::expected<rt::WorkRuntimeProjection, WorkFailureV1>;
  // Nothing is the ordinary start, Stopped finishes the clock before the check, and NotBegun
  // leaves the check without a run.
  enum class Before : std::uint8_t { Nothing, Stopped, NotBegun };
  struct Case {
    const char* name;
    Before before;
    std::function<void(OwnershipFixture&)> edit;
    std::optional<WorkFailureV1> read_fails;
    std::expected<std::uint8_t, WorkFailureV1> answer;
    int reads;
    std::uint8_t published;
    std::optional<std::int64_t> basis;
  };
  auto status = [](rt::WorkExecutionStatus s) { return [s](OwnershipFixture& f) { f.execution().status = s; }; };
  const auto none = [](OwnershipFixture&) {};
  // A set cause or a missing run is answered without a read. Failures leave the clock at 7, so a
  // store that cannot be read never stops a run. A cause that was found is both returned and
  // published. The basis becomes 41 for the causes 2 and 3 and for a run that goes on, but stays
  // untouched for 0 and 1, where the projection no longer speaks for this run.
  const Case cases[] = {
      {"a cause already set, no read", Before::Stopped, none, std::nullopt, 5, 0, 5, std::nullopt},
      {"not begun", Before::NotBegun, none, std::nullopt, std::unexpected(WorkFailureV1::NotFound), 0, 7, std::nullopt},
      {"execution missing", Before::Nothing, [](OwnershipFixture& f) { f.projection.executions.pop_back(); },
       std::nullopt, std::unexpected(WorkFailureV1::NotFound), 1, 7, std::nullopt},
      {"a store failure publishes nothing", Before::Nothing, none, WorkFailureV1::Unavailable,
       std::unexpected(WorkFailureV1::Unavailable), 1, 7, std::nullopt},
      {"unowned", Before::Nothing, [](OwnershipFixture& f) { f.projection.owners.clear(); }, std::nullopt, 0, 1, 0,
       std::nullopt},
      {"interrupted: published, basis untouched", Before::Nothing,
       [](OwnershipFixture& f) { f.projection.interrupted.push_back(f.run.execution); }, std::nullopt, 1, 1, 1,
       std::nullopt},
      {"cancel requested", Before::Nothing, status(rt::WorkExecutionStatus::CancelRequested), std::nullopt, 2, 1, 2,
       41},
      {"running: goes on, nothing published, basis refreshed", Before::Nothing, none, std::nullopt, 7, 1, 7, 41},
      {"completed", Before::Nothing, status(rt::WorkExecutionStatus::Completed), std::nullopt, 3, 1, 3, 41},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnershipFixture f;
    // A distinct revision, so that a refreshed basis can only have come from the projection that
    // was read.
    f.projection.work.revision = *core::work::WorkRevision::from_value(41);
    c.edit(f);
    platform::ManualClock time;
    RunOwnershipCheck check;
    const auto clock = open_run_clock(time, time.now() + 60s);
    check.clock = clock;
    if (c.before == Before::Stopped) finish_run_clock(*clock, 5);
    if (c.before != Before::NotBegun) check.run = f.run;
    int reads = 0;
    check.read = [&]() -> asio::awaitable<Projected> {
      // Counted before the failure is returned, so a failed read counts as one too.
      ++reads;
      if (c.read_fails) co_return std::unexpected(*c.read_fails);
      co_return f.projection;
    };
    std::optional<std::int64_t> basis;
    check.basis = [&](std::int64_t revision) { basis = revision; };
    // The waiter is registered after the Stopped row has finished its clock, and is not called for
    // that earlier stop; this is why the last check leaves the row out.
    int woken = 0;
    (void)watch_run_stop(*clock, [&] { ++woken; });
    asio::io_context io;
    std::optional<std::expected<std::uint8_t, WorkFailureV1>> answer;
    asio::co_spawn(io, check_run_ownership(std::move(check)),
                   [&](std::exception_ptr, std::expected<std::uint8_t, WorkFailureV1> got) { answer = got; });
    // Nothing here waits on a timer, so run returns once the check has answered.
    io.run();
    EXPECT_EQ(answer, std::optional(c.answer));
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(basis, c.basis);
    EXPECT_EQ(run_stop_state(*clock), c.published);
    // The watch woke its waiter only for a cause this check published.
    EXPECT_EQ(woken, c.published != 7 && c.before != Before::Stopped ? 1 : 0);
  }
}

TEST(RunStepState, TheCheckThenTheDeadlineThenTheOpenPageStepOfADirectedRun) {
  using namespace std::chrono_literals;
  using Projected = std::expected<rt::WorkRuntimeProjection, WorkFailureV1>;
  // One identifier serves for the step that is asked for and the step placed in the projection, so
  // a NotFound row fails on another property, or because no step was added.
  const ids::WorkStepId step = ids::WorkStepId::generate();
  struct Case {
    const char* name;
    std::function<void(OwnershipFixture&)> edit;
    // Reads that fail, counted from 1: the check's is the first, the step's the second.
    int failing_read;
    std::uint8_t stopped_before;
    std::chrono::seconds elapsed;
    std::expected<std::size_t, WorkFailureV1> answer;
  };
  auto fact = [&](rt::WorkStepKindV1 kind, rt::WorkStepStatus status) {
    rt::WorkStepFact made;
    made.id = step;
    made.kind = std::move(kind);
    made.status = status;
    return made;
  };
  rt::step_kind::Read page;
  page.url = "https://example.com/";
  const auto none = [](OwnershipFixture&) {};
  // Returns an edit that holds its own copies of the kind and status, so the rows can share `page`
  // and be applied after the table is built.
  auto with_step = [&](rt::WorkStepKindV1 kind, rt::WorkStepStatus status) {
    return [=](OwnershipFixture& f) { f.execution().steps.push_back(fact(kind, status)); };
  };
  const auto read = with_step(page, rt::WorkStepStatus::Running);
  // Positions of the alternatives in the answer's variant, compared with index() below. Their
  // order has to match the variant's.
  constexpr std::size_t kFound = 0, kStopped = 1, kDeadline = 2, kNotFound = 3;
  // The order matters: the ownership check comes first, then the deadline, then the step. A step
  // is found only if the execution is user-directed as an agent run, the step is still running and
  // its kind is a page read or a discover. The other step rows answer NotFound as a value, not as
  // an error.
  const Case cases[] = {
      {"the check fails", read, 1, 7, 0s, std::unexpected(WorkFailureV1::Unavailable)},
      {"already stopped", read, 0, 2, 0s, kStopped},
      {"the check finds it stopped",
       [&](OwnershipFixture& f) {
         read(f);
         f.execution().status = rt::WorkExecutionStatus::CancelRequested;
       },
       0, 7, 0s, kStopped},
      {"past its deadline", read, 0, 7, 61s, kDeadline},
      {"the step's read fails", read, 2, 7, 0s, std::unexpected(WorkFailureV1::OutcomeUnknown)},
      {"not directed by the person",
       [&](OwnershipFixture& f) {
         read(f);
         f.execution().authorization = rt::WorkExecutionAuthorization::UserDirectedPublicRead;
       },
       0, 7, 0s, kNotFound},
      {"no such step", none, 0, 7, 0s, kNotFound},
      {"the step settled", with_step(page, rt::WorkStepStatus::Succeeded), 0, 7, 0s, kNotFound},
      {"a step of another kind", with_step(rt::step_kind::Finish{}, rt::WorkStepStatus::Running), 0, 7, 0s, kNotFound},
      {"an open read", read, 0, 7, 30s, kFound},
      {"an open discover", with_step(rt::step_kind::Discover{"q"}, rt::WorkStepStatus::Running), 0, 7, 0s, kFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnershipFixture f;
    f.execution().authorization = rt::WorkExecutionAuthorization::UserDirectedAgent;
    // Earlier attempts of the execution count, at most three of them.
    for (int i = 0; i < 4; ++i) {
      // The four are put in front, so the run's own attempt stays last, and they succeeded, so the
      // check does not take them for a failed attempt. Five attempts in all still give the count
      // of 3 expected below.
      f.execution().attempts.insert(
          f.execution().attempts.begin(),
          rt::WorkAttemptFact{ids::WorkAttemptId::generate(), f.run.node, rt::WorkAttemptStatus::Succeeded, {}});
    }
    c.edit(f);
    platform::ManualClock time;
    const auto clock = open_run_clock(time, time.now() + 60s);
    // 7 stands for no stop, so those rows keep an open clock.
    if (c.stopped_before != kRunMayGoOn) finish_run_clock(*clock, c.stopped_before);
    // With a deadline of 60 s, 61 s is just past it and 30 s leaves half.
    time.advance(c.elapsed);
    RunOwnershipCheck check;
    check.clock = clock;
    check.run = f.run;
    int reads = 0;
    check.read = [&]() -> asio::awaitable<Projected> {
      // A reading that gets as far as the step reads the projection twice. The two reads fail with
      // different errors, so the answer shows which of them was passed on.
      if (++reads == c.failing_read) {
        co_return std::unexpected(reads == 1 ? WorkFailureV1::Unavailable : WorkFailureV1::OutcomeUnknown);
      }
      co_return f.projection;
    };
    // The check does not see this profile and Work; they are new here and must come back unchanged
    // in the state that is found.
    const RunBeginIdentity begun{core::ids::ProfileId::generate(), ids::WorkId::generate(), f.run.execution,
                                 f.run.attempt};
    std::optional<std::expected<RunStepReading, WorkFailureV1>> answer;
    asio::io_context io;
    asio::co_spawn(io, read_run_step_state(std::move(check), begun, step),
                   [&](std::exception_ptr, std::expected<RunStepReading, WorkFailureV1> got) { answer = got; });
    io.run();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->has_value(), c.answer.has_value());
    if (!c.answer) {
      EXPECT_EQ(answer->error(), c.answer.error());
      continue;
    }
    ASSERT_EQ((*answer)->index(), *c.answer);
    // The cause must be the one on the clock, whether it was set beforehand or published by this
    // very check; both rows give 2.
    if (*c.answer == kStopped) EXPECT_EQ(std::get<RunStepStopped>(**answer).cause, run_stop_state(*clock));
    if (*c.answer == kFound) {
      // The deadline is the clock's own, not a new span: after 30 s it is 30 s away, after 0 s it
      // is 60 s away.
      EXPECT_EQ(std::get<RunStepState>(**answer),
                (RunStepState{begun.profile, begun.work, begun.execution, begun.attempt, step, 3,
                              time.now() + (60s - c.elapsed)}));
    }
  }
}

}  // namespace
}  // namespace nomvel::app::work_runtime
