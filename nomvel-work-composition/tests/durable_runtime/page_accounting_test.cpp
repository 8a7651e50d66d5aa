#include "nomvel/work_composition/durable_runtime/page_accounting.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "nomvel/agent_controller/fault_site.hpp"
#include "support/fake_connections.hpp"
#include "support/fake_durable_runtime.hpp"

namespace nomvel::work_composition::durable_runtime {
namespace {

using agent_controller::BrowserFault;
using agent_controller::BrowserFaultKind;
using agent_controller::BrowserOperationKind;
using agent_controller::ControllerFaultKind;
using agent_controller::FaultKind;
using agent_controller::NativeFault;
using core::work::WorkRefusal;
using core::work::runtime::WorkUsageAccounting;
using seams::PageRunEvent;
namespace event = seams::page_event;
using namespace std::chrono_literals;

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr auto kExact = WorkUsageAccounting::Exact;
constexpr auto kConservative = WorkUsageAccounting::ConservativeReservation;

struct Tally {
  PageRunCounters counters;
  PageRunFailures failures;
  WorkUsage usage;
  bool model_turn = false;
  void count(const PageRunEvent& e) { count_page_event(e, counters, failures, usage, model_turn); }
};

PageRunEvent model_call(std::uint64_t input, std::uint64_t output, std::uint64_t cost = 0, std::uint8_t effort = 0) {
  PageRunEvent e;
  e.kind = event::kModelCall;
  e.input_tokens = input;
  e.output_tokens = output;
  e.cost_micro_usd = cost;
  e.effort = effort;
  return e;
}
PageRunEvent of_kind(std::uint8_t kind) {
  PageRunEvent e;
  e.kind = kind;
  return e;
}
PageRunEvent tool_step(std::uint8_t tool) {
  PageRunEvent e = of_kind(event::kToolStep);
  e.tool = tool;
  return e;
}

// ---- Counting ---------------------------------------------------------------------------------------------------

TEST(CountPageEventTest, ModelCallsSumTokensAndCostSaturatingAndMarkTheUsageCounted) {
  Tally t;
  t.count(of_kind(event::kModelTurnStarted));
  EXPECT_TRUE(t.model_turn);
  t.count(model_call(2'000'000'000, 1'000'000'000, 5'000'000'000, 2));
  EXPECT_FALSE(t.model_turn) << "the call ends the turn";
  t.count(model_call(3'000'000'000, 0, 7, 1));
  EXPECT_EQ(t.counters.model_tokens, kU32Max);
  EXPECT_EQ(t.counters.cost_micro_usd, kU32Max);
  EXPECT_EQ(t.counters.calls, 2);
  EXPECT_EQ(t.counters.highest_effort, 2);
  EXPECT_EQ(t.usage, (WorkUsage{kU32Max, kU32Max, 2, kConservative}));
  // Token counts whose own sum passes 64 bits still count as the most a call can carry.
  Tally huge;
  huge.count(model_call(std::numeric_limits<std::uint64_t>::max(), 5));
  EXPECT_EQ(huge.counters.model_tokens, kU32Max);
}

TEST(CountPageEventTest, EachKindMovesOnlyItsOwnCount) {
  struct Case {
    const char* name;
    PageRunEvent event;
    PageRunCounters counters;
    std::uint16_t snapshots, inspections, navigations, action_refusals;
    std::optional<std::uint8_t> last_tool, last_refusal;
  };
  const auto counters_with = [](auto change) {
    PageRunCounters c;
    change(c);
    return c;
  };
  PageRunEvent decision_one = of_kind(event::kDecisionOperation);
  decision_one.backend = 1;
  PageRunEvent decision_other = of_kind(event::kDecisionWall);
  decision_other.backend = 2;
  PageRunEvent refused = of_kind(event::kActionRefused);
  refused.refusal_code = 9;
  refused.refusal_detail = 3;
  const Case cases[] = {
      {"snapshot tool", tool_step(seams::kToolSnapshot), {}, 1, 0, 0, 0, 4, std::nullopt},
      {"extraction tool", tool_step(seams::kToolExtraction), {}, 0, 0, 0, 0, 10, std::nullopt},
      {"decision, backend 0", of_kind(event::kDecisionEvidence), counters_with([](auto& c) { c.decisions[0] = 1; }), 0,
       0, 0, 0, std::nullopt, std::nullopt},
      {"decision, backend 1", decision_one, counters_with([](auto& c) { c.decisions[1] = 1; }), 0, 0, 0, 0,
       std::nullopt, std::nullopt},
      {"decision of no backend", decision_other, {}, 0, 0, 0, 0, std::nullopt, std::nullopt},
      {"action", of_kind(event::kAction), counters_with([](auto& c) { c.actions = 1; }), 0, 0, 0, 0, std::nullopt,
       std::nullopt},
      {"inspection refused", of_kind(event::kInspectionRefused), {}, 0, 1, 0, 0, std::nullopt, std::nullopt},
      {"navigation refused", of_kind(event::kNavigationRefused), {}, 0, 0, 1, 0, std::nullopt, std::nullopt},
      {"action refused", refused, {}, 0, 0, 0, 1, std::nullopt, 9},
      {"uncounted kind", of_kind(3), {}, 0, 0, 0, 0, std::nullopt, std::nullopt},
      {"no event", of_kind(event::kNone), {}, 0, 0, 0, 0, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tally t;
    t.count(c.event);
    EXPECT_EQ(t.counters, c.counters);
    EXPECT_EQ(t.failures.snapshots, c.snapshots);
    EXPECT_EQ(t.failures.inspection_refusals, c.inspections);
    EXPECT_EQ(t.failures.navigation_refusals, c.navigations);
    EXPECT_EQ(t.failures.action_refusals, c.action_refusals);
    EXPECT_EQ(t.failures.last_tool, c.last_tool);
    EXPECT_EQ(t.failures.last_action_refusal, c.last_refusal);
    EXPECT_EQ(t.usage, WorkUsage{});
    EXPECT_FALSE(t.model_turn);
  }
}

TEST(CountPageEventTest, SixteenBitCountsStayAtTheirMaximum) {
  Tally t;
  t.counters.actions = 65'535;
  t.counters.calls = 65'535;
  t.failures.snapshots = 65'535;
  t.failures.action_refusals = 65'535;
  t.count(of_kind(event::kAction));
  t.count(model_call(1, 1));
  t.count(tool_step(seams::kToolSnapshot));
  t.count(of_kind(event::kActionRefused));
  EXPECT_EQ(t.counters.actions, 65'535);
  EXPECT_EQ(t.counters.calls, 65'535);
  EXPECT_EQ(t.failures.snapshots, 65'535);
  EXPECT_EQ(t.failures.action_refusals, 65'535);
}

// ---- Usage ------------------------------------------------------------------------------------------------------

const WorkExecutionLimits kLimits{1'000, 500, 10, 60, 1};

TEST(SettlePageUsageTest, ChargesTheBudgetForATurnInFlightAndCapsWhatPassesIt) {
  struct Case {
    const char* name;
    WorkUsage counted;
    bool model_turn, no_usage_charge;
    WorkUsage settled;
  };
  const Case cases[] = {
      {"turn in flight", {10, 5, 1, kExact}, true, false, {1'000, 500, 10, kConservative}},
      {"turn in flight, free run", {10, 5, 1, kExact}, true, true, {1'000, 0, 10, kConservative}},
      {"within, no operation", {10, 5, 0, kExact}, false, false, {10, 5, 1, kExact}},
      {"within, counted", {10, 5, 4, kConservative}, false, false, {10, 5, 4, kConservative}},
      {"at the limits", {1'000, 500, 10, kExact}, false, false, {1'000, 500, 10, kExact}},
      {"over the tokens", {2'000, 5, 3, kExact}, false, false, {1'000, 5, 3, kConservative}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(settle_page_usage(c.counted, c.model_turn, kLimits, c.no_usage_charge), c.settled);
  }
}

TEST(FinalPageUsageTest, TakesTheReportedUsageUnlessItIsAReservationOrPassesTheBudget) {
  const WorkUsage whole{1'000, 500, 10, kConservative};
  struct Case {
    const char* name;
    FinalUsageInputs in;
    WorkUsage final_usage;
  };
  const auto inputs = [](auto change) {
    FinalUsageInputs in;
    in.spent = {10, 5, 1, kExact};
    in.counted = {100, 50, 2, kConservative};
    change(in);
    return in;
  };
  const Case cases[] = {
      {"reported, exact",
       inputs([](auto& in) {
         in.reported = {200, 20, 2, 0};
       }),
       {210, 25, 3, kExact}},
      {"reported after a conservative spend",
       inputs([](auto& in) {
         in.spent.accounting = kConservative;
         in.reported = {200, 20, 2, 0};
       }),
       {210, 25, 3, kConservative}},
      {"terminal already spent",
       inputs([](auto& in) {
         in.reported = {200, 20, 2, 0};
         in.terminal_kept_at_resume = true;
       }),
       {10, 5, 1, kExact}},
      {"reservation, no site steward", inputs([](auto& in) {
         in.reported = {200, 20, 2, 2};
       }),
       whole},
      {"reservation, site steward",
       inputs([](auto& in) {
         in.reported = {200, 20, 2, 2};
         in.has_site_steward = true;
       }),
       {110, 55, 3, kConservative}},
      {"reservation, ended by the deadline",
       inputs([](auto& in) {
         in.reported = {200, 20, 2, 2};
         in.ended_by_deadline = true;
       }),
       {110, 55, 3, kConservative}},
      {"reported over the budget, site steward",
       inputs([](auto& in) {
         in.reported = {995, 20, 2, 0};
         in.has_site_steward = true;
       }),
       {110, 55, 3, kConservative}},
      {"sum overflows", inputs([](auto& in) {
         in.spent.model_tokens = kU32Max - 1;
         in.reported = {10, 0, 0, 0};
       }),
       whole},
      {"counted over the budget too", inputs([](auto& in) {
         in.reported = {200, 20, 2, 2};
         in.has_site_steward = true;
         in.counted = {995, 0, 1, kExact};
       }),
       whole},
      {"turn in flight, free run",
       inputs([](auto& in) {
         in.reported = {200, 20, 2, 2};
         in.model_turn = true;
         in.no_usage_charge = true;
       }),
       {1'000, 0, 10, kConservative}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(final_page_usage(c.in, kLimits), c.final_usage);
  }
}

TEST(RemainingPageLimitsTest, LeavesOneStepAtLeastAndRefusesAZeroRemainderAsInvalid) {
  const WorkExecutionLimits limits{1'000, 1'000, 10, 60, 2};
  const WorkUsage used{100, 100, 2, kExact};
  struct Case {
    const char* name;
    WorkExecutionLimits limits;
    WorkUsage usage;
    std::uint32_t steps, second;
    bool site_work;
    std::expected<RemainingPageLimits, WorkRefusal> remaining;
  };
  const WorkExecutionLimits left{900, 900, 8, 60, 2};
  const auto refused = [](WorkRefusal r) {
    return std::expected<RemainingPageLimits, WorkRefusal>(std::unexpected(r));
  };
  const Case cases[] = {
      {"site work, 39 steps", limits, used, 39, 0, true, RemainingPageLimits{left, 1, 60}},
      {"site work, 40 steps", limits, used, 40, 0, true, refused(WorkRefusal::Capacity)},
      {"site work, second count 60", limits, used, 3, 60, true, RemainingPageLimits{left, 37, 0}},
      {"site work, second count 61", limits, used, 3, 61, true, refused(WorkRefusal::Capacity)},
      {"other, 15 steps", limits, used, 15, 8, false, RemainingPageLimits{left, 1, 0}},
      {"other, 16 steps", limits, used, 16, 0, false, refused(WorkRefusal::Capacity)},
      {"other, second count 9", limits, used, 0, 9, false, refused(WorkRefusal::Capacity)},
      {"tokens used exactly", limits, {1'000, 100, 2, kExact}, 0, 0, true, refused(WorkRefusal::Invalid)},
      {"tokens passed", limits, {1'001, 100, 2, kExact}, 0, 0, true, refused(WorkRefusal::Capacity)},
      {"operations passed", limits, {100, 100, 11, kExact}, 0, 0, true, refused(WorkRefusal::Capacity)},
      {"remainder above a budget's range",
       {2'000'000, 1'000, 10, 60, 2},
       used,
       0,
       0,
       true,
       refused(WorkRefusal::Invalid)},
      {"no timeout", {1'000, 1'000, 10, 0, 2}, used, 0, 0, true, refused(WorkRefusal::Invalid)},
      {"five workers", {1'000, 1'000, 10, 60, 5}, used, 0, 0, true, refused(WorkRefusal::Invalid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(remaining_page_limits(c.limits, c.usage, c.steps, c.second, c.site_work), c.remaining);
  }
}

// ---- Close and deadline -----------------------------------------------------------------------------------------

TEST(CloseWindowTest, ASucceededRunWithItsDataGetsThreeSecondsAFailedOneNone) {
  const Instant mark = Instant{} + 100s;
  const std::optional<Instant> deadline = mark + 30s;
  namespace terminal = seams::page_terminal;
  struct Case {
    const char* name;
    std::optional<Instant> close_deadline, closed_mark;
    std::uint8_t terminal;
    bool data;
    Instant now;
    bool expired;
  };
  const Case cases[] = {
      {"succeeded, at the mark", deadline, mark, terminal::kSucceeded, true, mark, false},
      {"succeeded, 2.999 s on", deadline, mark, terminal::kSucceeded, true, mark + 2999ms, false},
      {"succeeded, 3 s on", deadline, mark, terminal::kSucceeded, true, mark + 3s, true},
      {"succeeded, close deadline reached", mark + 1s, mark, terminal::kSucceeded, true, mark + 1s, true},
      {"succeeded without data", deadline, mark, terminal::kSucceeded, false, mark + 10s, false},
      {"failed, first tick", deadline, mark, terminal::kFailed, false, mark + 1ms, true},
      {"cancelled, first tick", deadline, mark, terminal::kCancelled, false, mark + 1ms, true},
      {"waiting for a person, first tick", deadline, mark, terminal::kWaitingForHuman, false, mark + 1ms, true},
      {"failed, at the mark", deadline, mark, terminal::kFailed, false, mark, false},
      {"still running", deadline, mark, 2, true, mark + 20s, false},
      {"no mark", deadline, std::nullopt, terminal::kFailed, true, mark + 20s, false},
      {"no close deadline", std::nullopt, mark, terminal::kFailed, true, mark + 20s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(close_window_expired(c.now, c.close_deadline, c.closed_mark, c.terminal, c.data), c.expired);
  }
}

TEST(CheckEngineDeadlineTest, AnswersTheEngineTimesOrClockOrDeadline) {
  const Instant present = Instant{} + 100s;
  struct Case {
    const char* name;
    bool clock_fails;
    std::uint64_t engine_now;
    Instant deadline;
    std::expected<EngineDeadline, std::string_view> answer;
  };
  const Case cases[] = {
      {"ahead", false, 100'000, present + 5s, EngineDeadline{100'000, 105'000}},
      {"no engine clock", true, 100'000, present + 5s, std::unexpected("clock")},
      {"deadline now", false, 99'000, present, std::unexpected("deadline")},
      {"engine clock past it", false, 105'000, present + 5s, std::unexpected("deadline")},
      {"before the engine's origin", false, 0, Instant{} - 1s, std::unexpected("deadline")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    work_composition_support::FakeEngine engine;
    engine.clock_fails = c.clock_fails;
    engine.now_ms = c.engine_now;
    EXPECT_EQ(check_engine_deadline(c.deadline, present, engine), c.answer);
  }
}

// ---- Outcome kind -----------------------------------------------------------------------------------------------

TEST(OutcomeKindTest, StateThenHoldThenClosingFault) {
  using Hold = PageHoldKind;
  struct ForCase {
    std::uint8_t state;
    std::optional<Hold> hold;
    std::uint8_t kind;
  };
  const ForCase for_cases[] = {
      {1, std::nullopt, 8},      {3, std::nullopt, 18},   {4, std::nullopt, 19}, {2, Hold::Challenge, 11},
      {2, Hold::Permission, 12}, {2, Hold::Review, 12},   {2, Hold::SignIn, 10}, {2, Hold::HumanTakeover, 13},
      {2, std::nullopt, 9},      {1, Hold::Challenge, 8},
  };
  for (const ForCase& c : for_cases) {
    EXPECT_EQ(outcome_kind_for(c.state, c.hold), c.kind) << int(c.state);
  }
  struct FaultCase {
    std::uint8_t fault;
    std::uint8_t kind;
  };
  const FaultCase fault_cases[] = {{88, 9}, {82, 0},  {55, 0},  {56, 18}, {60, 9},  {69, 9}, {66, 1}, {67, 1},
                                   {68, 1}, {70, 15}, {79, 6},  {80, 6},  {5, 5},   {0, 5},  {12, 5}, {13, 0},
                                   {14, 2}, {26, 14}, {29, 13}, {44, 7},  {49, 14}, {99, 7}, {65, 7}};
  for (const FaultCase& c : fault_cases) {
    EXPECT_EQ(derive_outcome_kind(outcome_kind::kIncomplete, 2, std::nullopt, c.fault), c.kind) << int(c.fault);
    EXPECT_EQ(derive_outcome_kind(outcome_kind::kNone, 2, std::nullopt, c.fault), c.kind) << int(c.fault);
  }
  // Any kind but incomplete is left, whatever closed the run.
  EXPECT_EQ(derive_outcome_kind(outcome_kind::kCompleted, 2, std::nullopt, 82), outcome_kind::kCompleted);
  EXPECT_EQ(derive_outcome_kind(outcome_kind::kNone, 2, Hold::Challenge, 82), outcome_kind::kNeedsCheck);
}

TEST(OutcomeKindTest, ControllerFaultsReadAsTheirClosingBytes) {
  struct Case {
    std::optional<ControllerFaultKind> fault;
    std::uint8_t byte;
  };
  const Case cases[] = {
      {std::nullopt, 88},
      {ControllerFaultKind::of(FaultKind::Contract), 82},
      {ControllerFaultKind::of(FaultKind::Deadline), 60},
      {ControllerFaultKind::of(FaultKind::Redirected), 70},
      {ControllerFaultKind::with(FaultKind::TaskPhase, agent_controller::TaskPhaseDetail{}), 55},
      {ControllerFaultKind::browser(
           BrowserFaultKind::with(BrowserFault::RequestPolicy, agent_controller::PolicyFault{})),
       13},
      {ControllerFaultKind::browser(BrowserFault::ActionLimit), 26},
      {ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::UnsupportedTool, BrowserOperationKind::Back)),
       29},
      {ControllerFaultKind::browser(BrowserFault::TurnLimit), 49},
      {ControllerFaultKind::with(FaultKind::Native, NativeFault::TimedOut), 65},
  };
  for (const Case& c : cases) EXPECT_EQ(closing_fault_byte(c.fault), c.byte) << int(c.byte);
}

// ---- Failure line -----------------------------------------------------------------------------------------------

class BrowserFailureLineTest : public ::testing::Test {
 protected:
  std::vector<std::string> log_after(const std::vector<std::optional<ControllerFaultKind>>& causes) {
    for (const auto& cause : causes) {
      status_.failure = cause;
      log_browser_failure(failures_, status_, counters_, engine_, log_);
    }
    return log_.lines;
  }

  PageRunFailures failures_;
  PageRunCounters counters_;
  seams::PageRunStatus status_;
  work_composition_support::FakeEngine engine_;
  work_composition_support::RecordingWorkLog log_;
};

TEST_F(BrowserFailureLineTest, OneLinePerChangeOfCause) {
  const auto contract = ControllerFaultKind::of(FaultKind::Contract);
  const auto limit = ControllerFaultKind::browser(BrowserFault::ActionLimit);
  EXPECT_EQ(log_after({contract, contract}).size(), 1u);
  log_.lines.clear();
  EXPECT_EQ(log_after({std::nullopt, contract, std::nullopt, contract}).size(), 2u);
  log_.lines.clear();
  EXPECT_EQ(log_after({limit, ControllerFaultKind::browser(BrowserFault::Transport), limit}).size(), 3u)
      << "the same kind with another detail is another cause";
  EXPECT_EQ(failures_.logged_cause, limit);
}

TEST_F(BrowserFailureLineTest, WritesTheCountsAndTheCauseDetail) {
  agent_controller::record_fault_site(agent_controller::FaultSite("nomvel-app/work", 689));
  status_.phase = seams::PageRunPhase::Running;
  status_.storage_verdict = 4;
  counters_.calls = 3;
  counters_.actions = 1;
  failures_.snapshots = 2;
  failures_.inspection_refusals = 1;
  failures_.last_tool = seams::kToolSnapshot;
  engine_.failure_cause = "navigation_dispatch";
  const auto lines = log_after({ControllerFaultKind::of(FaultKind::Contract),
                                ControllerFaultKind::with(FaultKind::Native, NativeFault::TimedOut),
                                ControllerFaultKind::of(FaultKind::Deadline)});
  const std::string counts =
      " state=Running calls=3 actions=1 snapshots=2 inspection_refusals=1 navigation_refusals=0 action_refusals=0 "
      "last_action_refusal=None last_tool=Some(4) content=redacted";
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "work: phase=page event=browser_failure cause=Contract site=nomvel-app/work:689 "
            "persistence=Some(4)" +
                counts);
  EXPECT_EQ(lines[1],
            "work: phase=page event=browser_failure cause=Native(TimedOut) "
            "timeout_stage=navigation_dispatch" +
                counts);
  EXPECT_EQ(lines[2], "work: phase=page event=browser_failure cause=Deadline" + counts);
}

// ---- Guidance ---------------------------------------------------------------------------------------------------

TEST(PersonGuidanceTest, NamesTheSiteByItsKnownAppOrItself) {
  work_composition_support::FakeConnections connections;
  connections.display_names["example.com"] = "Example Mail";
  struct Case {
    std::optional<std::string_view> address;
    std::string check, person;
  };
  const Case cases[] = {
      {std::nullopt, "The page asks for a human check; it was skipped", "The page needs you to continue"},
      {"not an address", "The page asks for a human check; it was skipped", "The page needs you to continue"},
      {"https://co.uk/", "The page asks for a human check; it was skipped", "The page needs you to continue"},
      {"https://mail.example.com/inbox", "Example Mail asks for a human check; its page was skipped",
       "Example Mail needs you to continue"},
      {"https://shop.example.net/a?q=1", "example.net asks for a human check; its page was skipped",
       "example.net needs you to continue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address.value_or("none"));
    EXPECT_EQ(human_check_guidance(c.address, connections), c.check);
    EXPECT_EQ(person_guidance(c.address, connections), c.person);
  }
}

// ---- Pictures ---------------------------------------------------------------------------------------------------

TEST(PublicPictureRecordsTest, PicksTheRecordsWithAFetchablePictureUpToTheLimit) {
  using seams::ExtractedOutput;
  using seams::ExtractedRecord;
  using seams::ExtractedValue;
  using Kind = seams::ExtractedValueKind;
  using enum seams::ExtractedOutputKind;
  open_objective::SiteCollectionSpec spec;
  spec.image_fields = {"photo", "image"};
  spec.limit = 3;
  const ExtractedValue name = seams::extracted_value("name", Kind::Text, "Lamp");
  const auto picture = [](std::string field, std::string text, Kind kind = Kind::ImageUrl) {
    return seams::extracted_value(std::move(field), kind, std::move(text));
  };
  const auto out = [](seams::ExtractedOutputKind kind, std::vector<ExtractedRecord> records) {
    return seams::extracted_output(kind, std::move(records));
  };
  const ExtractedRecord with_picture{{name, picture("photo", "https://img.example.net/a.jpg")}};
  const ExtractedRecord without{{name}};
  struct Case {
    const char* name;
    std::vector<ExtractedOutput> outputs;
    std::vector<std::uint16_t> selected;
  };
  const Case cases[] = {
      {"records 0 and 2, a fourth past the limit",
       {out(Records, {with_picture, without, with_picture, with_picture})},
       {0, 2}},
      {"first output not records", {out(Other, {with_picture}), out(Records, {with_picture})}, {}},
      {"no outputs", {}, {}},
      {"a later value decides when an earlier one fails",
       {out(Records,
            {{{picture("photo", "http://img.example.net/a.jpg"), picture("image", "https://img.example.net/b.jpg")}}})},
       {0}},
      {"named like no image field", {out(Records, {{{picture("logo", "https://img.example.net/a.jpg")}}})}, {}},
      {"an address of another kind",
       {out(Records, {{{picture("photo", "https://img.example.net/a.jpg", Kind::Url)}}})},
       {}},
      {"credentials in the address",
       {out(Records, {{{picture("photo", "https://ann:pw@img.example.net/a.jpg")}}})},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seams::ExtractionResult result;
    result.outputs = c.outputs;
    EXPECT_EQ(public_picture_records(spec, result), c.selected);
  }
}

}  // namespace
}  // namespace nomvel::work_composition::durable_runtime
