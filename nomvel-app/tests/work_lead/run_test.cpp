/*
 * Exercises a work run handle from its first ownership check to its suspension, covering stop
 * causes, usage tallies, steps sent to the store, waits for a person, named sites, folders and
 * suspension. A shared fixture builds each run from scripted fakes, and the tests then read
 * results from return values, from the events the observer collected and from the run's core
 * through with_core. Time comes from a manual clock, so a pause or deadline passes just when a
 * test advances it. Coroutines run on the fixture's io_context: a helper runs simple tasks to
 * their end, while tasks that sleep are polled in a loop that moves the clock between polls.
 */
#include "nomvel/app/work_lead/run.hpp"

#include <gtest/gtest.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/app/work_runtime/run_control.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "support/work_run_seams.hpp"

namespace work_run_test {

using namespace nomvel::app::work_lead;
using namespace std::chrono_literals;
namespace ids = cw::ids;
using cw::WorkRefusal;
using nomvel::platform::ManualClock;
using work_run_seams::FakeFolderScreening;
using work_run_seams::FakeSiteNames;
using work_run_seams::ScriptedRunControl;
using work_run_seams::ScriptedStoreRoad;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
using seams::StoreAdmissionState;
using seams::StoreCommandAnswer;

// The ceiling at which tallies of tokens, cost and steps stop growing instead of wrapping round.
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Answers every send with the next refusal of its list, then takes the step.
class RefusingStore final : public WorkStepStore {
 public:
  std::vector<WorkRefusal> refusals;
  // The length of this list is also the position in refusals: the nth send gets the nth refusal,
  // and sends past the end are taken. Clearing it makes the next send start again at the first
  // refusal, which tests rely on when they load a new list.
  std::vector<StepRequest> sent;
  asio::awaitable<std::expected<ids::WorkStepId, WorkRefusal>> send(StepRequest request) override {
    sent.push_back(request);
    if (sent.size() <= refusals.size()) co_return std::unexpected(refusals[sent.size() - 1]);
    co_return request.step.id;
  }
  // One flag answers for every request, so a test chooses per run, not per step, whether a refusal
  // is final.
  bool refused_for_good(const StepRequest&) const override { return for_good; }
  bool for_good = false;
};

// A control that lets every other task run between taking its answer and giving it.
class YieldingControl final : public seams::RunControl {
 public:
  // One answer per check, in the order the checks begin. A check beyond the list throws out of
  // at(), so a test must supply as many answers as it starts tasks that ask.
  std::vector<std::uint8_t> answers;
  asio::awaitable<std::optional<std::uint8_t>> check_run_ownership() override {
    // Taken before the suspension, so the order in which tasks start fixes who gets which answer,
    // whatever happens while they are suspended.
    const std::uint8_t answer = answers.at(next++);
    // Posting to the task's own executor puts its continuation behind the work already queued
    // there, which lets a second task reach the same point before the first goes on.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return answer;
  }
  // A deadline at the end of time keeps lateness from ever being the cause, so the scripted
  // answers alone decide.
  nomvel::platform::Clock::time_point run_deadline() override { return nomvel::platform::Clock::time_point::max(); }
  std::size_t next = 0;
};

// Base of the tests that need a run. GoogleTest builds a new fixture for each test, so the clock,
// the fakes and the collected events start fresh there, but rows looped over inside one test share
// them and must reset what they use.
struct RunFixture : ::testing::Test {
  // Fills in just the parts the caller left unset, so a test can replace one fake and keep the
  // rest. The store is not part of the setup and is the fixture's own in each run made here.
  std::shared_ptr<WorkRunHandle> make(WorkRunSetup setup = {}) {
    if (!setup.control) setup.control = control;
    if (!setup.site_names) setup.site_names = sites;
    if (!setup.folders) setup.folders = screening;
    // Set without asking, unlike the other parts: the run must read the same clock that the test
    // advances. It is a plain pointer, so a run must not use it after the fixture is gone.
    setup.clock = &clock;
    if (!setup.observer) setup.observer = [this](const WorkRunEvent& event) { events.push_back(event); };
    return new_work_run_handle(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                               ids::WorkPlanNodeId::generate(), "reply", cw::WorkOutputReview::Mechanical, store,
                               std::move(setup));
  }

  // Runs a task to its end and returns its value. io.run() blocks until no work is left, so this
  // suits tasks that finish without the test's help; one that sleeps on ManualTimer needs a loop
  // that advances the clock between polls.
  template <class T>
  T run_task(asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr failure, T value) {
      EXPECT_FALSE(failure);
      out = std::move(value);
    });
    // A context that ran out of work stays stopped, and run() would then return at once.
    // Restarting it first is what lets one test call this helper many times.
    io.restart();
    io.run();
    EXPECT_TRUE(out.has_value());
    return *out;
  }

  ManualClock clock;
  asio::io_context io;
  std::shared_ptr<ScriptedRunControl> control = std::make_shared<ScriptedRunControl>();
  std::shared_ptr<FakeSiteNames> sites = std::make_shared<FakeSiteNames>();
  std::shared_ptr<FakeFolderScreening> screening = std::make_shared<FakeFolderScreening>();
  std::shared_ptr<RefusingStore> store = std::make_shared<RefusingStore>();
  // What the default observer saw, in order. Tests that reuse the fixture clear it before the part
  // they compare.
  std::vector<WorkRunEvent> events;
};

using RunStop = RunFixture;

TEST_F(RunStop, ControlAnswersDecideTheCauseAndTheFirstStopIsReportedOnce) {
  // An empty optional stands for a check that could confirm nothing either way, as opposed to an
  // answer with a code.
  const std::optional<std::uint8_t> unconfirmed;
  // Each row feeds its answers to one fresh run, one check per answer. Every check but the last
  // must let the run go on; goes_on and cause describe the state after the last.
  struct Row {
    const char* name;
    std::vector<std::optional<std::uint8_t>> answers;
    bool past_deadline;
    bool wait_open;
    bool goes_on;  // after the last answer
    std::uint8_t cause;
  };
  // Twelve unconfirmed checks in a row end the run with cause 6, so eleven is the longest streak
  // that still goes on.
  std::vector<std::optional<std::uint8_t>> eleven(11, unconfirmed);
  std::vector<std::optional<std::uint8_t>> twelve(12, unconfirmed);
  // Eleven unconfirmed, one confirmed 7, then eleven more: 22 unconfirmed checks in all, yet no
  // streak reaches twelve. A count that was not reset would stop the run at the first check after
  // the 7.
  std::vector<std::optional<std::uint8_t>> broken = eleven;
  broken.push_back(7);
  broken.insert(broken.end(), eleven.begin(), eleven.end());
  // Used with the deadline already past and a person wait open. The confirmed 7 at the end would
  // stop a run without that wait with cause 5, as the row before it shows.
  std::vector<std::optional<std::uint8_t>> waiting = {unconfirmed, unconfirmed, 7};
  const Row rows[] = {
      {"person stopped", {2}, false, false, false, 2},
      {"other cause", {3}, false, false, false, 3},
      {"nothing, in time", {7}, false, false, true, 7},
      {"nothing, past the deadline", {7}, true, false, false, 5},
      {"past the deadline while the person is asked", waiting, true, true, true, 7},
      {"eleven unconfirmed", eleven, false, false, true, 7},
      {"twelve unconfirmed", twelve, false, false, false, 6},
      {"a confirmed check resets the count", broken, false, false, true, 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    events.clear();
    control->script.assign(row.answers.begin(), row.answers.end());
    // One second behind the clock or an hour ahead of it. The clock does not move in this test, so
    // the row alone decides whether the run is late.
    control->deadline = row.past_deadline ? clock.now() - 1s : clock.now() + 1h;
    auto run = make();
    if (row.wait_open) begin_person_wait(*run);
    bool goes_on = true;
    for (std::size_t i = 0; i < row.answers.size(); ++i) {
      goes_on = run_task(check_run_may_continue(run));
      // Stops the test if a run ends early, since the checks below would otherwise judge the wrong
      // answer.
      if (i + 1 < row.answers.size()) ASSERT_TRUE(goes_on) << i;
    }
    EXPECT_EQ(goes_on, row.goes_on);
    EXPECT_EQ(run_stop_cause(*run), row.cause);
    if (row.goes_on) {
      EXPECT_TRUE(events.empty());
      // The streak must be back at zero after a confirmed answer. Rows that end on an unconfirmed
      // one are left out because their streak is still open.
      if (row.answers.back() == kRunGoesOn) {
        EXPECT_EQ(run->with_core([](WorkRunCore& core) { return core.unconfirmed_checks; }), 0);
      }
    } else {
      // Comparing the whole list proves both the cause and that the stop was reported just once.
      EXPECT_EQ(events, std::vector<WorkRunEvent>{run_event::Stopped{row.cause}});
      // A stopped run answers stopped at once, without asking again.
      const int asked = control->checks.load();
      EXPECT_FALSE(run_task(check_run_may_continue(run)));
      EXPECT_EQ(control->checks.load(), asked);
    }
  }
}

// Both tasks take an answer before either acts on it: the first holds 2 and the second 5 when they
// resume. The first records cause 2 and reports it; the second must then find the run stopped,
// answer false as well, and neither overwrite the cause nor report a second stop.
TEST_F(RunStop, TwoTasksFindingCausesAtOnceKeepTheFirst) {
  auto yielding = std::make_shared<YieldingControl>();
  yielding->answers = {2, 5};
  WorkRunSetup setup;
  setup.control = yielding;
  auto run = make(std::move(setup));
  std::vector<bool> answers;
  for (int task = 0; task < 2; ++task) {
    asio::co_spawn(io, check_run_may_continue(run), [&](std::exception_ptr, bool on) { answers.push_back(on); });
  }
  // Both tasks are spawned before the context runs. Running each to its end in turn, as run_task
  // does, would let the second see the stop before asking and the race would not occur.
  io.run();
  EXPECT_EQ(answers, (std::vector<bool>{false, false}));
  EXPECT_EQ(run_stop_cause(*run), 2);
  EXPECT_EQ(events, std::vector<WorkRunEvent>{run_event::Stopped{2}});
}

TEST_F(RunStop, TheObserverMayCallBackIntoTheRunFromInsideStopped) {
  // Declared ahead of the observer, which captures it by reference and reads it once the handle
  // has been assigned. No event may reach the observer before that.
  std::shared_ptr<WorkRunHandle> run;
  std::vector<std::uint8_t> seen;
  WorkRunSetup setup;
  setup.observer = [&](const WorkRunEvent& event) {
    // The event emitted below comes back to this same observer. Returning on anything but Stopped
    // ends the recursion after one level.
    if (!std::holds_alternative<run_event::Stopped>(event)) return;
    // Reads the run from inside its own report, so the cause must already be recorded and the core
    // free to be entered again by the time Stopped is sent.
    seen.push_back(run_stop_cause(*run));
    emit_run_event(*run, run_event::BudgetSpent{});
  };
  run = make(std::move(setup));
  control->script = {2};
  EXPECT_FALSE(run_task(check_run_may_continue(run)));
  EXPECT_EQ(seen, std::vector<std::uint8_t>{2});
}

TEST(RunStopText, TheThreeTexts) {
  EXPECT_EQ(stop_cause_text(2), "Stopped by you");
  EXPECT_EQ(stop_cause_text(5), "The run ran out of time");
  // Every other code shares one text, including 7, which a run that still goes on reports, and
  // values that are no cause at all.
  for (const std::uint8_t cause : {0, 3, 6, 7, 255}) EXPECT_EQ(stop_cause_text(cause), "The run was interrupted");
}

using RunUsage = RunFixture;

TEST_F(RunUsage, TalliesSaturateCountEveryStepAndKeepTheEstimate) {
  WorkRunSetup setup;
  setup.limits = {.model_tokens = 1'000, .cost_micro_usd = 5'000, .operations = 10, .timeout_seconds = 600,
                  .max_workers = 3};
  auto run = make(std::move(setup));
  // A tally with zero steps still counts as one. With the two steps of the next tally the total is
  // 1 + 2 = 3.
  tally_run_usage(*run, {.tokens = 1'000, .cost_micro_usd = 100, .steps = 0, .estimated = true});
  // An exact cost after an estimated one leaves the total marked as estimated, since part of the
  // sum still is.
  tally_run_usage(*run, {.tokens = 0, .cost_micro_usd = 0, .steps = 2, .estimated = false});
  const auto used = run->with_core([](WorkRunCore& core) {
    return StepUsage{core.tokens_used, core.cost_used, core.steps_used, core.cost_estimated};
  });
  EXPECT_EQ(used, (StepUsage{1'000, 100, 3, true}));

  const cw::runtime::WorkExecutionLimits left = remaining_run_limits(*run);
  // Tokens are used up, 1,000 of 1,000, yet 1 is left: what remains never drops below one. Cost
  // leaves 5,000 - 100 = 4,900 and operations 10 - 3 = 7, while the timeout and the worker count
  // pass through unchanged.
  EXPECT_EQ(left, (cw::runtime::WorkExecutionLimits{1, 4'900, 7, 600, 3}));

  // Added to the 1,000 tokens already there, this would wrap to 999 in 32 bits. Each sum has to
  // stay at the ceiling instead, and the limits left then fall to one each rather than below zero.
  tally_run_usage(*run, {.tokens = kU32Max, .cost_micro_usd = kU32Max, .steps = kU32Max, .estimated = false});
  const auto full = run->with_core([](WorkRunCore& core) {
    return StepUsage{core.tokens_used, core.cost_used, core.steps_used, core.cost_estimated};
  });
  EXPECT_EQ(full, (StepUsage{kU32Max, kU32Max, kU32Max, true}));
  EXPECT_EQ(remaining_run_limits(*run), (cw::runtime::WorkExecutionLimits{1, 1, 1, 600, 3}));
}

TEST(RunModelUsage, PricesTokensAndCost) {
  // Rates for input, cached input and output, in millionths of a dollar per million tokens. A
  // million input and a million output tokens therefore cost 2,000,000 + 8,000,000 = 10,000,000.
  const cw::model::WorkModelPrice priced{2'000'000, 500'000, 8'000'000};
  const cw::model::WorkModelPrice zero{0, 0, 0};
  struct Row {
    const char* name;
    RunRoutePrice route;
    ModelAnswerUsage usage;
    StepUsage expected;
  };
  // Cached tokens are priced but not counted: 1,000,000 input with 200,000 cached and 100,000
  // output count as 900,000. Cached input is capped at the input, so 5 cached of 3 count as 3. The
  // result is an estimate when there is neither a route price nor a provider's cost. The
  // provider's figure is used if given, except on a compatible route priced at zero, where 99
  // becomes 0. Sums beyond 32 bits, or even 64, end at the ceiling.
  const Row rows[] = {
      {"fallback price", {false, std::nullopt}, {1'000'000, 200'000, 100'000, std::nullopt}, {900'000, 18'300'000, 1, true}},
      {"cached above input counts as input", {false, std::nullopt}, {3, 5, 0, std::nullopt}, {0, 5, 1, true}},
      {"one cached token rounds up", {false, std::nullopt}, {1, 1, 0, std::nullopt}, {0, 2, 1, true}},
      {"the route's price", {false, priced}, {1'000'000, 0, 1'000'000, std::nullopt}, {2'000'000, 10'000'000, 1, false}},
      {"the provider's cost", {false, std::nullopt}, {10, 0, 10, 777}, {20, 777, 1, false}},
      {"a free compatible route", {true, zero}, {1'000'000, 0, 1'000'000, 99}, {2'000'000, 0, 1, false}},
      {"a zero price off a compatible route is a price", {false, zero}, {10, 0, 10, 5}, {20, 5, 1, false}},
      {"cost past 32 bits", {false, std::nullopt}, {0, 0, 5'000'000'000, std::nullopt}, {kU32Max, kU32Max, 1, true}},
      {"tokens past 64 bits", {true, zero}, {~0ull, 0, ~0ull, std::nullopt}, {kU32Max, 0, 1, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(step_usage_from_model(row.route, row.usage), row.expected);
  }
}

// The route that is not free sits last, then first, then in the middle, so a check that skipped a
// position would fail. A missing price is not a zero price, one non-zero rate is enough to cost
// something, and zero rates off a compatible route do not count as free.
TEST(RunModelUsage, RoutesAreFreeOnlyWhenAllThreeAre) {
  const RunRoutePrice free{true, cw::model::WorkModelPrice{0, 0, 0}};
  const RunRoutePrice unpriced{true, std::nullopt};
  const RunRoutePrice cached_rate{true, cw::model::WorkModelPrice{0, 1, 0}};
  EXPECT_TRUE(routes_are_free({free, free, free}));
  EXPECT_FALSE(routes_are_free({free, free, unpriced}));
  EXPECT_FALSE(routes_are_free({cached_rate, free, free}));
  EXPECT_FALSE(routes_are_free({free, RunRoutePrice{false, cw::model::WorkModelPrice{0, 0, 0}}, free}));
}

using RunSteps = RunFixture;

TEST_F(RunSteps, ABegunStepAndTheTurnNumber) {
  auto run = make();
  const auto part = ids::WorkPartId::generate();
  const WorkRunStep step = begin_run_step(*run, cw::runtime::step_kind::Publish{},
                                          cw::runtime::WorkStepStatus::Succeeded, part, 133'000'000'000'000'000);
  EXPECT_EQ(step.marker, 2);
  EXPECT_EQ(step.phase, 8);
  EXPECT_EQ(step.result_tag, 2);
  EXPECT_EQ(step.outcome, (std::array<std::uint64_t, 2>{0, 0}));
  // Turns count from 1: a run on which next_run_turn was not yet called is already in its first
  // turn.
  EXPECT_EQ(step.turn, 1);
  EXPECT_EQ(step.part, part);
  EXPECT_TRUE(step.reads.empty());
  EXPECT_FALSE(step.settle_text.has_value());
  // From 1, the 254th call reaches 255, the largest value of a byte. The other 46 must leave it
  // there, because wrapping would give later steps the number of an early turn.
  for (int turn = 1; turn <= 300; ++turn) next_run_turn(*run);
  EXPECT_EQ(run_turn_number(*run), 255);
  EXPECT_EQ(next_run_turn(*run), 255);
}

TEST_F(RunSteps, StoreRefusalsBecomeOneCommitRefusedEach) {
  auto run = make();
  const auto begun = [&] {
    return begin_run_step(*run, cw::runtime::step_kind::Publish{}, cw::runtime::WorkStepStatus::Running, std::nullopt,
                          133'000'000'000'000'000);
  };
  // One refusal for one send. The begin uses it up, so the settle further down is the store's
  // second send and is taken without the list being changed.
  store->refusals = {WorkRefusal::NotFound};
  const auto refused = run_task(store_step_begin(begun(), {}, run));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), WorkRefusal::NotFound);
  EXPECT_EQ(events, (std::vector<WorkRunEvent>{run_event::CommitRefused{"begin", refusal_code(WorkRefusal::NotFound)}}));

  events.clear();
  WorkRunStep settled = begun();
  settled.status = cw::runtime::WorkStepStatus::Succeeded;
  settled.settle_text = "Read the page";
  EXPECT_EQ(run_task(store_step_settle(settled, run)), kStepSettled);
  EXPECT_TRUE(events.empty());
  // The settle text travels to the store as the note of the step.
  EXPECT_EQ(store->sent.back().step.note, "Read the page");

  // Emptied so that the new refusal meets the next send; with two sends still on record, it would
  // be skipped.
  store->sent.clear();
  store->refusals = {WorkRefusal::Unavailable};
  // There is one refusal in the list, so a second send would have been taken and answered
  // kStepSettled. Getting the refusal's code back shows that Unavailable is not sent again, unlike
  // a passing conflict.
  const std::uint8_t code = run_task(store_step_settle(settled, run));
  EXPECT_EQ(code, refusal_code(WorkRefusal::Unavailable));
  // Success and refusal share one byte, so no refusal code may equal kStepSettled.
  EXPECT_NE(code, kStepSettled);
  EXPECT_EQ(events, (std::vector<WorkRunEvent>{run_event::CommitRefused{"settle", code}}));
}

// A settle the store refused for good (the run's execution has ended) is sent once; a conflict that passes is sent
// again after the growing pauses, on the manual clock, until the store takes it.
TEST_F(RunSteps, AConflictForGoodIsSentOnceAndAPassingOneAgainUntilTaken) {
  struct Row {
    const char* name;
    bool for_good;
    std::size_t sends;
    bool settled;
  };
  const Row rows[] = {
      {"the execution has ended", true, 1, false},
      {"another write came first", false, 3, true},
  };
  // ManualTimer reads its time through this static pointer. It must be set before the first timer
  // is used and cleared before the fixture's clock goes away.
  ManualAsioClock::source = &clock;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    store->sent.clear();
    // The final row has a conflict ready for every send the code may make, so stopping after one
    // is its own choice and not the store giving in. The passing row has two conflicts, which
    // makes the third send the one that is taken.
    store->refusals = row.for_good ? std::vector(kStepSends, WorkRefusal::Conflict)
                                   : std::vector{WorkRefusal::Conflict, WorkRefusal::Conflict};
    store->for_good = row.for_good;
    events.clear();
    auto run = make();
    WorkRunStep step = begin_run_step(*run, cw::runtime::step_kind::Publish{}, cw::runtime::WorkStepStatus::Succeeded,
                                      std::nullopt, 133'000'000'000'000'000);
    std::optional<std::uint8_t> code;
    asio::co_spawn(io, store_step_settle<ManualTimer>(step, run),
                   [&](std::exception_ptr, std::uint8_t answer) { code = answer; });
    // Polls, then moves the clock by 5 ms, so each pause ends after a few turns without real
    // waiting. The limit of 1,000 turns, 5 seconds of manual time, turns a settle that never
    // answers into a failure instead of a hang.
    for (int turns = 0; !code && turns < 1000; ++turns) {
      io.restart();
      io.poll();
      if (!code) clock.advance(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(code);
    EXPECT_EQ(store->sent.size(), row.sends);
    EXPECT_EQ(*code == kStepSettled, row.settled);
    if (!row.settled) {
      EXPECT_EQ(events,
                (std::vector<WorkRunEvent>{run_event::CommitRefused{"settle", refusal_code(WorkRefusal::Conflict)}}));
    }
  }
  ManualAsioClock::source = nullptr;
}

TEST_F(RunSteps, EventsWithoutAnObserverAreDropped) {
  // Built directly because make() would install the fixture's observer. The setup is left empty,
  // so emitting an event and beginning a step must work with none of its optional parts present.
  auto run = new_work_run_handle(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                                 ids::WorkPlanNodeId::generate(), "reply", cw::WorkOutputReview::Mechanical, store, {});
  emit_run_event(*run, run_event::Turn{.turn = 1, .calls = 2, .tool_kinds = {"create", "finish"}});
  store->refusals = {WorkRefusal::Invalid};
  const auto step = begin_run_step(*run, cw::runtime::step_kind::Publish{}, cw::runtime::WorkStepStatus::Running,
                                   std::nullopt, 133'000'000'000'000'000);
  // The refusal still reaches the caller; just the report of it is dropped.
  EXPECT_FALSE(run_task(store_step_begin(step, {}, run)).has_value());
  EXPECT_TRUE(events.empty());
}

TEST(RunEvents, KindsAndTheRefusedFieldPath) {
  // The position in the variant identifies the kind of event. These checks pin several positions
  // and the total, so a kind inserted in the middle or moved shows up here, while one added at the
  // end changes the count alone.
  EXPECT_EQ(WorkRunEvent(run_event::Stopped{}).index(), 0u);
  EXPECT_EQ(WorkRunEvent(run_event::CommitRefused{}).index(), 2u);
  EXPECT_EQ(WorkRunEvent(run_event::ObjectRefused{}).index(), 8u);
  EXPECT_EQ(WorkRunEvent(run_event::Ended{}).index(), 14u);
  EXPECT_EQ(WorkRunEvent(run_event::SearchFailed{}).index(), 15u);
  EXPECT_EQ(WorkRunEvent(run_event::CommitGuardStopped{}).index(), 23u);
  EXPECT_EQ(std::variant_size_v<WorkRunEvent>, 24u);
  EXPECT_EQ(RefusedFieldPath("items[2].price.amount").view(), "items[2].price.amount");
  const std::string long_ascii(60, 'a');
  EXPECT_EQ(RefusedFieldPath(long_ascii).view(), long_ascii.substr(0, 48));
  // 47 ASCII bytes then a two-byte letter: the letter does not fit and is left out whole.
  const std::string split = std::string(47, 'a') + "\xC3\xA9" + "b";
  // The b after the letter is left out too, although the 48th byte is still free: the text ends at
  // the first character that does not fit.
  EXPECT_EQ(RefusedFieldPath(split).view(), std::string(47, 'a'));
}

using RunWaits = RunFixture;

TEST_F(RunWaits, OnlyTheFirstOpenWaitStartsTheClock) {
  auto run = make();
  const auto first = clock.now();
  begin_person_wait(*run);
  clock.advance(5s);
  begin_person_wait(*run);
  const auto [started, open] = run->with_core(
      [](WorkRunCore& core) { return std::pair{core.person_wait_started, core.open_person_waits}; });
  // The second wait opened 5 seconds later and raised the count, but the start stays at the first,
  // so the span covers all overlapping waits.
  EXPECT_EQ(started, first);
  EXPECT_EQ(open, 2u);
}

TEST_F(RunWaits, OpenWaitsOverflowingStopsTheProgram) {
  auto run = make();
  // Puts the count at its largest value so that a single further wait overflows it. Wrapping to
  // zero would make a run with open waits look as if it had none.
  run->with_core([](WorkRunCore& core) { core.open_person_waits = std::numeric_limits<std::uint64_t>::max(); });
  // The death check runs the call in a child process, so the test program itself carries on.
  EXPECT_DEATH(begin_person_wait(*run), "");
}

// The guards over the run's real clock: only the wait that ends last moves the deadline, by the whole span since the
// first of the overlapping waits opened.
TEST_F(RunWaits, GuardsMoveTheDeadlineOnceTheLastWaitEnds) {
  namespace wr = nomvel::app::work_runtime;
  const auto deadline = clock.now() + 10min;
  struct Row {
    std::string label;
    bool stopped;
  };
  for (const Row& row : {Row{"running", false}, Row{"clock stopped", true}}) {
    SCOPED_TRACE(row.label);
    auto run = make();
    const auto run_clock = wr::open_run_clock(clock, deadline);
    // The guards take this function so that they can move a deadline without knowing the run
    // clock. It holds its own copy of the clock's handle rather than a reference to the loop's
    // variable.
    const RunClockShift shift = [run_clock](std::chrono::steady_clock::duration by) {
      wr::extend_run_deadline(*run_clock, by);
    };
    RunWaitGuard first = begin_run_wait(run, shift);
    clock.advance(3s);
    RunWaitGuard second = begin_run_wait(run, shift);
    clock.advance(4s);
    end_run_wait(std::move(first));
    // Seven seconds have passed, but the second wait is still open, so the deadline has not moved
    // yet.
    EXPECT_EQ(wr::run_deadline(*run_clock), deadline);
    // Closed between the two ends: the last guard still calls the shift, and extending a closed
    // clock must change nothing.
    if (row.stopped) wr::close_run_clock(*run_clock);
    end_run_wait(std::move(second));
    // The waits ran from 0 to 7 and from 3 to 7 seconds. Their union is 7; adding each on its own
    // would give 7 + 4 = 11 and hand the run time it did not lose.
    EXPECT_EQ(wr::run_deadline(*run_clock), row.stopped ? deadline : deadline + 7s);
    const auto [started, open] = run->with_core([](WorkRunCore& core) {
      return std::pair{core.person_wait_started, core.open_person_waits};
    });
    // With the last wait gone the start is cleared, so a later wait begins a span of its own.
    EXPECT_EQ(started, std::nullopt);
    EXPECT_EQ(open, 0u);
  }
}

TEST_F(RunWaits, AGuardEndsItsWaitOnceHoweverItGoes) {
  auto run = make();
  std::vector<std::chrono::steady_clock::duration> shifts;
  const RunClockShift shift = [&](std::chrono::steady_clock::duration by) { shifts.push_back(by); };
  const auto open = [&] { return run->with_core([](WorkRunCore& core) { return core.open_person_waits; }); };

  // A count already at none stays at none.
  end_person_wait(*run);
  EXPECT_EQ(open(), 0u);

  // Moved twice, then dropped: one end.
  {
    // Three guard objects leave this scope but just the last still owns the wait. Had a moved-from
    // guard kept it, the deadline would move more than once.
    RunWaitGuard guard = begin_run_wait(run, shift);
    RunWaitGuard moved = std::move(guard);
    RunWaitGuard again = std::move(moved);
    clock.advance(2s);
  }
  EXPECT_EQ(open(), 0u);
  EXPECT_EQ(shifts, (std::vector<std::chrono::steady_clock::duration>{2s}));

  // Dropped with its waiting task: a coroutine destroyed before any answer came.
  ManualAsioClock::source = &clock;
  // Held in an optional so that the test can destroy the context, and with it the waiting task, at
  // a moment of its choosing.
  std::optional<asio::io_context> waits(std::in_place);
  bool answered = false;
  asio::co_spawn(
      *waits,
      [&]() -> asio::awaitable<void> {
        RunWaitGuard guard = begin_run_wait(run, shift);
        ManualTimer timer(co_await asio::this_coro::executor);
        timer.expires_after(1h);
        co_await timer.async_wait(asio::use_awaitable);
        answered = true;
      },
      asio::detached);
  // Runs the task as far as its timer and returns. The wait is open now, and the 5 seconds that
  // follow are far short of the timer's hour.
  waits->poll();
  EXPECT_EQ(open(), 1u);
  clock.advance(5s);
  // Destroying the context destroys the suspended coroutine and the guard in its frame.
  waits.reset();
  // Cleared after the reset, since the timer lived in the coroutine's frame until then.
  ManualAsioClock::source = nullptr;
  EXPECT_FALSE(answered);
  EXPECT_EQ(open(), 0u);
  ASSERT_EQ(shifts.size(), 2u);
  // The destructor ended the wait in the same way as end_run_wait does, with the full time it was
  // open.
  EXPECT_EQ(shifts[1], 5s);

  // A core lock a failed holder poisoned is used all the same.
  RunWaitGuard poisoned = begin_run_wait(run, shift);
  // The exception must pass through with_core to the caller and still leave the core usable for
  // the wait that ends next.
  EXPECT_THROW(run->with_core([](WorkRunCore&) -> int { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  end_run_wait(std::move(poisoned));
  EXPECT_EQ(open(), 0u);
  // The clock did not move during this wait, yet its end called the shift all the same, with a
  // span of zero.
  EXPECT_EQ(shifts.size(), 3u);
}

TEST_F(RunWaits, PrivateReadsAndTheToolsThatMarkThem) {
  auto plain = make();
  EXPECT_FALSE(run_holds_private_reads(*plain));
  mark_private_read(*plain);
  EXPECT_TRUE(run_holds_private_reads(*plain));

  WorkRunSetup setup;
  // Folders granted at the start are enough: this run holds private reads before any tool has run.
  setup.initial_folders = {"/home/a/notes"};
  auto granted = make(std::move(setup));
  EXPECT_TRUE(run_holds_private_reads(*granted));

  for (const char* name : {"recall", "remember"}) EXPECT_FALSE(tool_marks_private_read(name)) << name;
  // Marking is the default, so an unknown tool counts as a private read. Names are compared
  // exactly: Recall with a capital is not the exempt recall.
  for (const char* name : {"calendar", "read_file", "Recall", ""}) EXPECT_TRUE(tool_marks_private_read(name)) << name;
}

using RunSites = RunFixture;

TEST_F(RunSites, SitesAndAppsAPersonNames) {
  // Pairs of an app's name and its host. Messages match the name whatever its case, as Notion does
  // here.
  sites->apps = {{"notion", "notion.so"}, {"trello", "trello.com"}};
  struct Row {
    const char* message;
    std::vector<std::string> named;
    // No value means the message asks for no action, an empty list means it asks for one without
    // naming an app, and a filled list holds the hosts of the apps it names.
    std::optional<std::vector<std::string>> action_hosts;
  };
  const Row rows[] = {
      {"add the review in Notion", {"notion.so"}, std::vector<std::string>{"notion.so"}},
      {"addition to Notion", {"notion.so"}, std::nullopt},
      {"please check off the Trello card", {"trello.com"}, std::vector<std::string>{"trello.com"}},
      {"mail bob@shop.example, then shop.example.", {"shop.example"}, std::nullopt},
      {"see https://www.Docs.shop.example/a?b and http://old.example/x", {"shop.example", "old.example"},
       std::nullopt},
      {"**Shop.example** or `maps.example`; or a/b.example", {"shop.example", "maps.example"}, std::nullopt},
      {"save it", {}, std::vector<std::string>{}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    auto run = make();
    note_person_message(*run, row.message);
    EXPECT_EQ(run->with_core([](WorkRunCore& core) { return core.named_sites; }), row.named);
    EXPECT_EQ(run->with_core([](WorkRunCore& core) { return core.action_app_hosts; }), row.action_hosts);
    EXPECT_EQ(person_messages_text(*run), std::string(row.message) + "\n");
    for (const std::string& site : row.named) EXPECT_TRUE(is_named_site(*run, site));
  }
}

TEST_F(RunSites, ActionAppHostsAbsentEmptyOrListed) {
  sites->apps = {{"notion", "notion.so"}};
  auto run = make();
  // Before any message there is no list, and then no host qualifies.
  EXPECT_FALSE(is_action_app_host(*run, "notion.so"));
  note_person_message(*run, "save the page");
  // The message asks for an action but names no app, so the list is empty, which admits any host.
  // Treating empty like absent would turn this answer round.
  EXPECT_TRUE(is_action_app_host(*run, "anything.example"));
  note_person_message(*run, "update Notion");
  EXPECT_TRUE(is_action_app_host(*run, "notion.so"));
  // Once an app is named the list is closed again, and a host that passed a moment ago is refused.
  EXPECT_FALSE(is_action_app_host(*run, "anything.example"));
  // Earlier texts name sites without making them action hosts.
  note_sites_in_text(*run, "tell Notion, then edit");
  // The earlier text is not kept among the person's own messages.
  EXPECT_EQ(person_messages_text(*run), "save the page\nupdate Notion\n");
}

TEST(RunEarlierTexts, AllowedSiteQuestionsAndListedTexts) {
  using cw::runtime::WorkAskPurposeV1;
  using Ask = cw::runtime::step_kind::Ask;
  const std::vector<std::string> options = {"Not now", "Let it in"};
  // Asks that must add their site: b, where the answer matches after trimming and ignoring case,
  // and c, where it picks the allowing option. The others must not: d declined, e gave an answer
  // that was not offered, f was no entry question, g has no answer, and h says more than the plain
  // word.
  const std::vector<EarlierTurnRecord> records = {
      {{"a.example"},
       {Ask{"b.example", {}, " allow ", WorkAskPurposeV1::Entry},
        Ask{"c.example", options, "LET IT IN", WorkAskPurposeV1::Entry},
        Ask{"d.example", options, "Not now", WorkAskPurposeV1::Entry},
        Ask{"e.example", {"Allow"}, "Let it in", WorkAskPurposeV1::Entry},
        Ask{"f.example", {}, "Allow", WorkAskPurposeV1::Question},
        Ask{"g.example", {}, std::nullopt, WorkAskPurposeV1::Entry},
        Ask{"h.example", {}, "Allow it", WorkAskPurposeV1::Entry}}},
      {{"i.example", "j.example"}, {}},
  };
  // Record by record, the listed texts come first and then the sites that were let in.
  EXPECT_EQ(earlier_allowed_texts(records),
            (std::vector<std::string>{"a.example", "b.example", "c.example", "i.example", "j.example"}));
}

using RunDecisions = RunFixture;

TEST_F(RunDecisions, SiteDecisionsServiceNamesAndFolders) {
  WorkRunSetup setup;
  setup.initial_folders = {"/home/a/one", "/home/a/two"};
  setup.chosen_folders = {"/home/a/old"};
  auto run = make(std::move(setup));
  // 3 is the answer for a site without a decision.
  EXPECT_EQ(run_site_decision(*run, "a.example"), 3);
  set_run_site_decision(*run, "a.example", 0);
  // A later decision replaces the earlier one, so the site keeps a single entry.
  set_run_site_decision(*run, "a.example", 1);
  EXPECT_EQ(run_site_decision(*run, "a.example"), 1);
  EXPECT_EQ(run->with_core([](WorkRunCore& core) { return core.site_decisions.size(); }), 1u);

  EXPECT_FALSE(is_noted_service(*run, "Mail"));
  note_service_name(*run, "Mail");
  note_service_name(*run, "Mail");
  EXPECT_TRUE(is_noted_service(*run, "Mail"));
  EXPECT_EQ(run->with_service_names([](std::vector<std::string>& names) { return names.size(); }), 1u);

  // Creating the run already screened its folders once, the chosen ahead of the initial ones.
  ASSERT_EQ(screening->screened.size(), 1u);
  EXPECT_EQ(screening->screened[0], (std::vector<std::string>{"/home/a/old", "/home/a/one", "/home/a/two"}));
  // Choosing an initial folder moves it to the front of the chosen list and out of the initial
  // one, so it is not listed twice. Each choice screens the whole new list again, which makes
  // three screenings after the next call.
  choose_run_folder(*run, "/home/a/two");
  choose_run_folder(*run, "/refused/x");
  const RunFolderState state = snapshot_folder_state(*run);
  EXPECT_EQ(state.chosen, (std::vector<std::string>{"/refused/x", "/home/a/two", "/home/a/old"}));
  EXPECT_EQ(state.initial, std::vector<std::string>{"/home/a/one"});
  ASSERT_EQ(screening->screened.size(), 3u);
  EXPECT_EQ(screening->screened[1], (std::vector<std::string>{"/home/a/two", "/home/a/old", "/home/a/one"}));
  const auto grants = run_folder_grants(*run);
  ASSERT_TRUE(grants.has_value());
  // A refused folder stays in the chosen list and appears here, while the others keep their order
  // among the grants.
  EXPECT_EQ(grants->refused, std::vector<std::string>{"/refused/x"});
  EXPECT_EQ(grants->granted, (std::vector<std::string>{"/home/a/two", "/home/a/old", "/home/a/one"}));
  // Choosing the front folder again changes nothing but screens again.
  choose_run_folder(*run, "/refused/x");
  EXPECT_EQ(snapshot_folder_state(*run).chosen.size(), 3u);
  EXPECT_EQ(run_readable_folders(*run),
            (std::vector<std::string>{"/refused/x", "/home/a/two", "/home/a/old", "/home/a/one"}));
}

TEST_F(RunDecisions, ARunWithoutChosenOrInitialFoldersReadsNoneWhateverItsGrants) {
  auto run = make();
  // Writes grants straight into the state, with no chosen or initial folder behind them. Grants
  // alone must not make a folder readable.
  run->with_folders([](RunFolderState& state) {
    state.grants = seams::ScreenedFolders{};
    state.grants->granted = {"/home/a/granted"};
  });
  EXPECT_TRUE(run_readable_folders(*run).empty());
}

// Points the manual timers at the fixture's clock for the length of each test. The destructor
// clears the pointer even when an assertion ends the test early.
struct RunSuspend : RunFixture {
  RunSuspend() { ManualAsioClock::source = &clock; }
  ~RunSuspend() override { ManualAsioClock::source = nullptr; }

  // Runs the suspension to its end, moving the clock 1 ms at a time while it sleeps.
  std::optional<std::uint8_t> suspend() {
    // Takes whatever road holds at the time of the call, so a test can script or replace it first.
    // An empty result means that the suspension was stored.
    WorkRunSetup setup;
    setup.store_road = road;
    auto run = make(std::move(setup));
    bool done = false;
    std::optional<std::uint8_t> refused;
    asio::co_spawn(io, suspend_run<ManualTimer>(run),
                   [&](std::exception_ptr failure, std::optional<std::uint8_t> code) {
                     EXPECT_FALSE(failure);
                     refused = code;
                     done = true;
                   });
    // Polled once before the clock moves, so a suspension that needs no pause finishes at the time
    // it began.
    io.poll();
    // Steps of 1 ms let the pauses be measured exactly. The cap of 20 seconds lies well beyond the
    // roughly 8 seconds that admission may take.
    for (int ms = 0; !done && ms < 20'000; ++ms) {
      clock.advance(1ms);
      io.restart();
      io.poll();
    }
    EXPECT_TRUE(done);
    return refused;
  }

  std::shared_ptr<ScriptedStoreRoad> road = std::make_shared<ScriptedStoreRoad>(clock);
};

TEST_F(RunSuspend, AdmissionBacksOffDoublingToTwoHundredMillisecondsForSevenWholeSeconds) {
  // Far more busy answers than get used, so time ends the asking. The first five pauses add up to
  // 310 ms and the rest are 200 ms each: the ask at 7,910 ms still counts as seven whole seconds,
  // and the one at 8,110 ms is the last.
  road->admissions.assign(1'000, {StoreAdmissionState::RetryLater, "busy"});
  EXPECT_EQ(suspend(), std::optional(static_cast<std::uint8_t>(cw::WorkRefusal::Unavailable)));
  EXPECT_EQ(events, std::vector<WorkRunEvent>{run_event::Suspended{}});
  ASSERT_GE(road->admissions_at.size(), 7u);
  // Each pause doubles the one before until 160 ms; the next would be 320 ms and is held at 200.
  const std::chrono::milliseconds gaps[] = {10ms, 20ms, 40ms, 80ms, 160ms, 200ms};
  for (std::size_t i = 0; i < std::size(gaps); ++i) {
    EXPECT_EQ(road->admissions_at[i + 1] - road->admissions_at[i], gaps[i]) << i;
  }
  EXPECT_EQ(road->admissions_at[7] - road->admissions_at[6], 200ms);
  // Asked last once 8 whole seconds had passed; never sent the command.
  const auto last = road->admissions_at.back() - road->admissions_at.front();
  EXPECT_GE(last, 8s);
  EXPECT_LT(last, 8s + 200ms);
  EXPECT_TRUE(road->commands.empty());
}

TEST_F(RunSuspend, ConflictsNothingToReadAndAGoneStore) {
  struct Row {
    // States, answers and admissions are scripts for the store road. Where a row leaves them empty
    // the road's defaults apply, with which the first row succeeds on one read and one command.
    const char* name;
    std::vector<std::optional<std::vector<seams::RunStepView>>> states;
    std::vector<StoreCommandAnswer> answers;
    std::vector<seams::StoreAdmissionAnswer> admissions;
    std::size_t commands;
    int reads;
    // The failure code the suspension answers; none when it was stored.
    std::optional<cw::WorkRefusal> refused;
  };
  // No value means the state could not be read. That differs from an empty list, which is a
  // readable state without steps and lets the command be sent.
  const std::optional<std::vector<seams::RunStepView>> nothing;
  using R = cw::WorkRefusal;
  // Each conflict leads to a new read before the next send, so reads and commands rise together.
  // Five conflicts are scripted but three are used, which shows that the limit is the code's own.
  // Gone is not retried, and a refused admission ends the attempt after the read but before any
  // command.
  const Row rows[] = {
      {"done at once", {}, {}, {}, 1, 1, std::nullopt},
      {"conflicts: three sends in all", {}, std::vector(5, StoreCommandAnswer::Conflict), {}, 3, 3, R::Conflict},
      {"one conflict then done", {}, {StoreCommandAnswer::Conflict}, {}, 2, 2, std::nullopt},
      {"gone ends at once", {}, {StoreCommandAnswer::Gone}, {}, 1, 1, R::NotFound},
      {"nothing to read sends nothing", {nothing}, {}, {}, 0, 1, R::Unavailable},
      {"nothing to read after a conflict",
       {std::vector<seams::RunStepView>{}, nothing},
       {StoreCommandAnswer::Conflict},
       {},
       1,
       2,
       R::Unavailable},
      {"refused admission sends nothing", {}, {}, {{StoreAdmissionState::Refused, "closed"}}, 0, 1, R::Unavailable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh road per row, so the counts of commands and reads start from zero.
    road = std::make_shared<ScriptedStoreRoad>(clock);
    road->states.assign(row.states.begin(), row.states.end());
    road->answers.assign(row.answers.begin(), row.answers.end());
    road->admissions.assign(row.admissions.begin(), row.admissions.end());
    events.clear();
    // Turns the row's refusal into the byte the suspension answers, leaving an empty one empty.
    EXPECT_EQ(suspend(), row.refused.transform([](R refusal) { return static_cast<std::uint8_t>(refusal); }));
    // One Suspended event is reported however the attempt ends, and retries do not add more.
    EXPECT_EQ(events, std::vector<WorkRunEvent>{run_event::Suspended{}});
    EXPECT_EQ(road->commands.size(), row.commands);
    EXPECT_EQ(road->reads, row.reads);
    // A command sent again after a conflict must differ from the one before it, not repeat it.
    // Rows with fewer than two commands have nothing to compare.
    for (std::size_t i = 1; i < road->commands.size(); ++i) EXPECT_NE(road->commands[i], road->commands[i - 1]);
  }
}

}  // namespace work_run_test
