/*
 * Takes the work around a single action through its stages with scripted collaborators: target
 * guards, due time, page accounts, proposal, admission to the pending slot, outcome, retirement
 * and the executor step. Where a fault can stop the work, the rig has a browser context whose
 * sticky fault shows whether it did. The assessment and executor rigs extend ProposalRig, so they
 * start with the same clock, journal and allowance. Reading a journal takes its events out, so a
 * second read shows only what was written since.
 */
#include "nomvel/agent_controller/action_outcome.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <functional>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/agent_controller/run_clock.hpp"
#include "nomvel/platform/fakes.hpp"

namespace nomvel::agent_controller {
namespace {

using namespace std::chrono_literals;

// Counts how often it is asked about the target, which separates a guard that decided on its own
// from one that consulted the model.
class ScriptedSettlementModel final : public ActionSettlementModel {
 public:
  bool target_unchanged(const TargetEntry&, const TargetEntry&) override {
    ++asked;
    return unchanged;
  }
  ScheduleAnswer schedule(const DueRecord&, platform::Clock::time_point) override { return answer; }
  bool unchanged = true;
  int asked = 0;
  ScheduleAnswer answer = NextDue{};
};

// One pending action with ten seconds left, whose target is the second entry of the look. In this
// state target_still_present answers true, and each test then changes one thing.
struct GuardRig {
  GuardRig() {
    // The work points into the rig itself, so a rig has to stay where it was constructed.
    work.model = &model;
    work.pending = PendingAction{target, now + 10s, 0, DueRecord{{1}}};
  }
  platform::Clock::time_point now = platform::Clock::time_point{} + 1h;
  TargetEntry target{{7}, 3, "Add to cart"};
  std::vector<TargetEntry> look{TargetEntry{{1}, 1, "Home"}, target};
  ScriptedSettlementModel model;
  PendingActionWork work;
};

// Each guard needs more time than its own margin. target_may_change holds at 801 ms and not at
// 800; target_still_present holds at 401 ms and not at 400. Between the two margins the target can
// still count as present while a change is no longer accepted.
TEST(ActionGuardTest, BothGuardsStopNearTheActionsDeadlineThoughTheTargetIsUnchanged) {
  struct Case {
    platform::Clock::time_point::duration left;
    bool may_change;  // with the model reporting a change
    bool still_present;
  };
  const Case cases[] = {
      {10s, true, true}, {801ms, true, true}, {800ms, false, true}, {401ms, false, true}, {400ms, false, false},
  };
  for (const auto& c : cases) {
    GuardRig rig;
    rig.work.pending->deadline = rig.now + c.left;
    EXPECT_EQ(target_still_present(rig.work, rig.look, rig.now), c.still_present) << c.left.count();
    // The guards give true for opposite answers of the model, so the flag is flipped between the
    // calls; a false result then comes from the deadline and not from the model.
    rig.model.unchanged = false;
    EXPECT_EQ(target_may_change(rig.work, rig.look, rig.now), c.may_change) << c.left.count();
  }
}

// The relay state decides whether a guard consults the model. State 0 lets both ask, states 2 and
// 3 let only target_still_present ask, and states 1 and 4 let neither.
TEST(ActionGuardTest, RelayStatesAndMissingTargets) {
  struct Case {
    std::uint8_t relay_state;
    bool may_change_asks;
    bool still_present_asks;
  };
  for (const auto& c : {Case{0, true, true}, Case{1, false, false}, Case{2, false, true}, Case{3, false, true},
                        Case{4, false, false}}) {
    GuardRig rig;
    rig.work.pending->relay_state = c.relay_state;
    rig.model.unchanged = false;
    EXPECT_EQ(target_may_change(rig.work, rig.look, rig.now), c.may_change_asks) << int{c.relay_state};
    rig.model.unchanged = true;
    EXPECT_EQ(target_still_present(rig.work, rig.look, rig.now), c.still_present_asks) << int{c.relay_state};
    // The count adds the two expectations, so state 0 must give 2, states 2 and 3 give 1, and
    // states 1 and 4 give 0. A guard that asked and then ignored the answer would be caught here.
    EXPECT_EQ(rig.model.asked, int{c.may_change_asks} + int{c.still_present_asks});
  }

  GuardRig renamed;
  // The position and the other fields still match, so the changed text alone is enough for the
  // target to count as gone.
  renamed.look[1].text = "Add to basket";
  EXPECT_FALSE(target_still_present(renamed.work, renamed.look, renamed.now));
  EXPECT_FALSE(target_still_present(renamed.work, {}, renamed.now));
  GuardRig idle;
  idle.work.pending.reset();
  EXPECT_FALSE(target_still_present(idle.work, idle.look, idle.now));
  EXPECT_FALSE(target_may_change(idle.work, idle.look, idle.now));
  // A target that is not found and an action that is not pending are both settled before the model
  // is consulted.
  EXPECT_EQ(renamed.model.asked + idle.model.asked, 0);
}

TEST(ActionDueTimeTest, TheScheduleKeepsRefusesOrSettles) {
  // Shared by two causes below: a schedule that refuses and a pending action without a due record.
  const auto no_due = ControllerFaultKind::browser(
      BrowserFaultKind::with(BrowserFault::Action, ActionFaultDetail{ActionFault::SettlementPending}));
  GuardRig next;
  next.model.answer = ActionSettlementModel::NextDue{next.now + 250ms};
  // The time from the schedule is passed on exactly as given, 250 ms ahead, as the first
  // alternative of the result.
  EXPECT_EQ(std::get<platform::Clock::time_point>(*next_action_due_time(next.work, next.now)), next.now + 250ms);
  EXPECT_TRUE(next.work.pending->due) << "kept for the next pass";

  GuardRig refused;
  refused.model.answer = ActionSettlementModel::Refused{};
  EXPECT_EQ(next_action_due_time(refused.work, refused.now).error(), no_due);
  // A refusal must not use up the record, otherwise the next pass would have nothing left to
  // schedule.
  EXPECT_EQ(refused.work.pending->due, DueRecord{{1}}) << "the record is put back";

  GuardRig settled;
  // A settled answer is split in two: the caller receives the plain marker ActionSettled, and the
  // outcome itself is stored on the work.
  settled.model.answer = ActionSettlementModel::Settled{SettledActionOutcome{{9}}};
  EXPECT_TRUE(std::holds_alternative<ActionSettled>(*next_action_due_time(settled.work, settled.now)));
  EXPECT_EQ(settled.work.outcome, SettledActionOutcome{{9}});

  GuardRig undue;
  undue.work.pending->due.reset();
  EXPECT_EQ(next_action_due_time(undue.work, undue.now).error(), no_due);
  GuardRig idle;
  // Without a pending action the fault is ActionPending, not the SettlementPending detail used for
  // a missing due record.
  idle.work.pending.reset();
  EXPECT_EQ(next_action_due_time(idle.work, idle.now).error(),
            ControllerFaultKind::browser(BrowserFault::ActionPending));
}

// ---- Page accounts ------------------------------------------------------------------------------------------

class SetRunClock final : public RunClock {
 public:
  std::optional<std::uint64_t> now_ms() override { return now; }
  // The present time against which capture times are measured. Resetting it models a clock that
  // cannot be read, which callers see as a Clock fault.
  std::optional<std::uint64_t> now = 100'000;
};

// Two accounts made here agree in their context and account fields and differ in key, contents and
// capture time. Changing one further field therefore triggers one particular refusal.
PageAccount account_with_key(std::uint8_t key, std::uint64_t captured_ms) {
  PageAccount account;
  account.generations = {1, 2, 3};
  account.ids = {4};
  account.account_generation = 5;
  account.second_generation = 6;
  account.captured_ms = captured_ms;
  account.key = {key};
  account.contents = {key};
  return account;
}

// Starts with an account of key 1 captured at 90,000, and with that key already in the list, so
// the key list has one entry before the first commit.
struct AccountRig {
  explicit AccountRig(std::uint8_t turn_limit = 20, std::uint32_t allowance = 10)
      : work{&context, false, false, false, false, account_with_key(1, 90'000), {turn_limit, allowance, {1}}} {
    context.clock_source = run_clock;
    // The clock's 100,000 lies inside this window, which leaves the account's own times to decide
    // the result.
    context.window = {0, 10'000'000};
  }
  std::shared_ptr<SetRunClock> run_clock = std::make_shared<SetRunClock>();
  BrowserContextState context;
  PageAccountWork work;
};

ControllerFaultKind refused_as(AccountFault fault) {
  return ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Account, fault));
}

TEST(PageAccountTest, EachCheckRefusesWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(AccountRig&, PageAccount&)> change;
    std::optional<AccountFault> refusal;
  };
  // Unless changed, the candidate's 95,000 lies between the current account's 90,000 and the
  // clock's 100,000. A capture at 100,001 is ahead of the clock and one at 89,999 precedes the
  // current account; both are Clock refusals. A differing second generation is refused, but one
  // that exists on one side only is accepted.
  const Case cases[] = {
      {"fresh", [](AccountRig&, PageAccount&) {}, std::nullopt},
      {"captured 30,000 ms ago",
       [](AccountRig& r, PageAccount& a) {
         // The current account is moved back too. Otherwise 70,000 would precede its 90,000 and be
         // refused for order before its age could be judged. The age is 100,000 - 70,000 = 30,000,
         // the largest accepted.
         r.work.current.captured_ms = 60'000;
         a.captured_ms = 70'000;
       },
       std::nullopt},
      {"captured 30,001 ms ago",
       [](AccountRig& r, PageAccount& a) {
         r.work.current.captured_ms = 60'000;
         // 100,000 - 69,999 = 30,001, one millisecond over the limit.
         a.captured_ms = 69'999;
       },
       AccountFault::Stale},
      {"captured later than now", [](AccountRig&, PageAccount& a) { a.captured_ms = 100'001; }, AccountFault::Clock},
      {"captured before the current one", [](AccountRig&, PageAccount& a) { a.captured_ms = 89'999; },
       AccountFault::Clock},
      {"other navigation generation", [](AccountRig&, PageAccount& a) { a.generations[1] = 9; },
       AccountFault::ContextChanged},
      {"other ids", [](AccountRig&, PageAccount& a) { a.ids[15] = 9; }, AccountFault::ContextChanged},
      {"other account generation", [](AccountRig&, PageAccount& a) { a.account_generation = 9; },
       AccountFault::AccountChanged},
      {"other second generation", [](AccountRig&, PageAccount& a) { a.second_generation = 9; },
       AccountFault::AccountChanged},
      {"second generation on one side only", [](AccountRig&, PageAccount& a) { a.second_generation.reset(); },
       std::nullopt},
      {"call in flight", [](AccountRig& r, PageAccount&) { r.work.call_in_flight = true; }, AccountFault::Pending},
      {"action pending", [](AccountRig& r, PageAccount&) { r.work.action_pending = true; }, AccountFault::Pending},
      {"settlement pending", [](AccountRig& r, PageAccount&) { r.work.settlement_pending = true; },
       AccountFault::Pending},
      {"unsettled run usage", [](AccountRig& r, PageAccount&) { r.work.unsettled_run_usage = true; },
       AccountFault::Pending},
      {"same key, other contents", [](AccountRig&, PageAccount& a) { a.key = {1}; }, AccountFault::Rewritten},
      {"key seen before",
       [](AccountRig& r, PageAccount& a) {
         // The key is in the list but is not the current account's key, so this is a replay and
         // not a rewrite.
         r.work.keys.append({3});
         a.key = {3};
       },
       AccountFault::Replayed},
  };
  for (const auto& c : cases) {
    AccountRig rig;
    auto next = account_with_key(2, 95'000);
    c.change(rig, next);
    // Counted after the change, because the replay row adds a key of its own.
    const auto keys_before = rig.work.keys.size();
    const auto committed = commit_page_account(rig.work, next);
    if (!c.refusal) {
      ASSERT_TRUE(committed) << c.name << ": " << fault_text(committed.error());
      EXPECT_EQ(rig.work.current, next) << c.name;
      EXPECT_EQ(rig.work.keys.size(), keys_before + 1) << c.name;
    } else {
      ASSERT_FALSE(committed) << c.name;
      EXPECT_EQ(committed.error(), refused_as(*c.refusal)) << c.name;
      // An account refusal is also stored on the context, so it outlasts this one call; the list
      // of keys and its size are left as they were.
      EXPECT_EQ(rig.context.sticky_fault, BrowserFaultKind::with(BrowserFault::Account, *c.refusal))
          << c.name << ": the refusal stops the work";
      EXPECT_EQ(rig.work.keys.size(), keys_before) << c.name;
    }
  }
}

// Committing the current account again succeeds without adding its key; treating it as a new
// commit would meet its own key and refuse it.
TEST(PageAccountTest, AnIdenticalAccountIsKeptWithoutTouchingTheKeys) {
  AccountRig rig;
  const auto current = rig.work.current;
  ASSERT_TRUE(commit_page_account(rig.work, current));
  EXPECT_EQ(rig.work.keys.size(), 1u);
  EXPECT_EQ(rig.work.current, current);

  // The same account is now refused, so the clock is read before the shortcut for identical
  // accounts is taken.
  rig.run_clock->now.reset();
  EXPECT_EQ(commit_page_account(rig.work, current).error(), ControllerFaultKind::browser(BrowserFault::Clock));
  EXPECT_FALSE(rig.context.sticky_fault) << "only an account refusal stops the work";

  // The clock is still unreadable at this point, yet the answer is Cancelled: a stopped context is
  // noticed before the clock.
  rig.context.stopped = true;
  EXPECT_EQ(commit_page_account(rig.work, current).error(), ControllerFaultKind::browser(BrowserFault::Cancelled));
}

// The rig's first key fills one place and keys 2 to 51 fill the other fifty, so the list holds 51
// and key 52 is refused with Limit.
TEST(PageAccountTest, TheKeyListRefusesThe52ndKeyForTurnLimit20AndAllowance10) {
  AccountRig rig(20, 10);
  EXPECT_EQ(rig.work.keys.capacity(), 51u);
  std::uint64_t captured = 90'000;
  for (std::uint8_t key = 2; key <= 51; ++key) {
    // Each capture is one millisecond later than the last, which keeps the order check satisfied.
    // The final one, 90,051, is under 30,000 ms old, so the list's limit is what refuses it.
    auto next = account_with_key(key, ++captured);
    ASSERT_TRUE(commit_page_account(rig.work, next)) << int{key};
  }
  EXPECT_EQ(rig.work.keys.size(), 51u);
  EXPECT_EQ(commit_page_account(rig.work, account_with_key(52, ++captured)).error(), refused_as(AccountFault::Limit));
}

}  // namespace
}  // namespace nomvel::agent_controller

// ---- Proposals and dispatch admission -------------------------------------------------------------------------

namespace nomvel::agent_controller {
namespace {

// Accepts the call and returns a recognisable digest, starting with 5, by default. The digest
// counter shows whether a proposal got as far as asking for an approval.
class ScriptedProposalRules final : public ActProposalRules {
 public:
  Validation validate_act_call(const ActCall&) override { return validation; }
  std::expected<std::array<std::uint8_t, 32>, ActionFaultDetail> prepared_approval_digest(const ActCall::Action&,
                                                                                          const TargetEntry&) override {
    ++digests;
    return std::array<std::uint8_t, 32>{5};
  }
  Validation validation = Validated{};
  int digests = 0;
};

// A proposal that is accepted as it stands: one read action on a known target with a settle wait
// of exactly 2,000 ms. The action count starts at 1 against an allowance of 3.
struct ProposalRig {
  ProposalRig() {
    context.clock_source = run_clock;
    context.window = {0, 10'000'000};
    work.context = &context;
    work.action_allowance = 3;
    work.journal = *create_work_event_journal({}, manual);
    // The constructor body runs after the members are initialised, so target can be used here
    // although it is declared further down.
    call.actions.push_back({target, EffectClass::Read, true, false, 2'000, {8}});
  }
  ControllerResult<ActProposalResult> propose() { return propose_act_action(work, call, targets, rules); }

  platform::ManualClock manual;
  std::shared_ptr<SetRunClock> run_clock = std::make_shared<SetRunClock>();
  BrowserContextState context;
  ActionWorkState work;
  TargetEntry target{{7}, 3, "Add to cart"};
  std::vector<TargetEntry> targets{TargetEntry{{1}, 1, "Home"}, target};
  ActCall call;
  ScriptedProposalRules rules;
};

ControllerFaultKind action_refusal(ActionFaultDetail detail) {
  return ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Action, detail));
}

TEST(ActProposalTest, APreparedProposalCarriesItsApprovalAndTheJournalRecordsTheTool) {
  ProposalRig rig;
  const auto proposed = rig.propose();
  ASSERT_TRUE(proposed) << fault_text(proposed.error());
  const auto& prepared = std::get<PreparedProposal>(*proposed);
  EXPECT_EQ(prepared.approval[0], 5);
  EXPECT_EQ(prepared.request, std::vector<std::uint8_t>{8});
  // The work knows two entries, and the proposal carries just the one its action names.
  EXPECT_EQ(prepared.targets, std::vector<TargetEntry>{rig.target});
  const auto event = take_work_event(*rig.work.journal);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->body.kind, kActProposalEvent);
  EXPECT_EQ(event->body.payload[0], kActTool);
}

// The journalled column fixes where a refusal falls relative to the journal entry. A stopped work,
// a pending action and a count above the allowance are refused without one; the other refusals
// leave the proposal in the journal.
TEST(ActProposalTest, RefusalsInOrder) {
  struct Case {
    const char* name;
    std::function<void(ProposalRig&)> change;
    ControllerFaultKind expected;
    bool journalled;
  };
  // The allowance is 3, so a count of 4 is over the limit, while a count of 0 is a different
  // fault, Authority. The settle wait of 1,999 ms is one below the accepted 2,000.
  const Case cases[] = {
      {"two actions", [](ProposalRig& r) { r.call.actions.push_back(r.call.actions[0]); },
       action_refusal({ActionFault::ActionCount}), true},
      {"another tool", [](ProposalRig& r) { r.call.tool = 2; }, action_refusal({ActionFault::Tool}), true},
      {"count above the allowance", [](ProposalRig& r) { r.work.action_count = 4; },
       ControllerFaultKind::browser(BrowserFault::ActionLimit), false},
      {"action pending", [](ProposalRig& r) { r.work.pending.emplace(); },
       ControllerFaultKind::browser(BrowserFault::ActionPending), false},
      {"count of 0", [](ProposalRig& r) { r.work.action_count = 0; },
       ControllerFaultKind::browser(BrowserFault::Authority), true},
      {"validator refusal",
       [](ProposalRig& r) { r.rules.validation = ActionFaultDetail{ActionFault::UnsupportedInteraction}; },
       action_refusal({ActionFault::UnsupportedInteraction}), true},
      {"settle wait 1,999 ms", [](ProposalRig& r) { r.call.actions[0].settle_wait_ms = 1'999; },
       action_refusal({ActionFault::SettleBudget}), true},
      {"stopped work", [](ProposalRig& r) { r.context.stopped = true; },
       ControllerFaultKind::browser(BrowserFault::Cancelled), false},
  };
  for (const auto& c : cases) {
    ProposalRig rig;
    c.change(rig);
    const auto proposed = rig.propose();
    ASSERT_FALSE(proposed) << c.name;
    EXPECT_EQ(proposed.error(), c.expected) << c.name << ": " << fault_text(proposed.error());
    EXPECT_EQ(has_work_events(*rig.work.journal), c.journalled) << c.name;
    // The settle-wait row is left out because it is the one refusal here that has a text for the
    // caller. That text is compared below on a new rig.
    if (c.expected != action_refusal({ActionFault::SettleBudget})) {
      EXPECT_EQ(rig.rules.digests, 0) << c.name << ": refused before any approval";
      EXPECT_EQ(act_refusal_text(proposed.error()), std::nullopt) << c.name;
    }
  }
  ProposalRig short_wait;
  short_wait.call.actions[0].settle_wait_ms = 1'999;
  EXPECT_EQ(act_refusal_text(short_wait.propose().error()),
            "Use immediate or mutation_quiet settlement with at least 2000 milliseconds");
}

// Any one of these four properties is enough to turn a proposal into a CallerOutcome. The call
// still succeeds; the caller receives the action's own request bytes, {8}, in place of a prepared
// proposal.
TEST(ActProposalTest, ActionsTheControllerDoesNotPrepareComeBackForTheCaller) {
  const std::function<void(ActCall::Action&)> changes[] = {
      [](ActCall::Action& a) { a.effect = EffectClass::Destructive; },
      [](ActCall::Action& a) { a.effect = EffectClass::CapabilityBoundary; },
      [](ActCall::Action& a) { a.directly_checkable = false; },
      [](ActCall::Action& a) { a.extra_flags = true; },
  };
  for (const auto& change : changes) {
    ProposalRig rig;
    change(rig.call.actions[0]);
    rig.call.actions[0].settle_wait_ms = 0;  // not the controller's to check
    const auto proposed = rig.propose();
    ASSERT_TRUE(proposed);
    EXPECT_EQ(std::get<CallerOutcome>(*proposed).record, std::vector<std::uint8_t>{8});
  }
  ProposalRig other;
  // When the validator itself answers with a caller outcome, its record {4} is passed through
  // instead of the action's {8}.
  other.rules.validation = CallerOutcome{{4}};
  EXPECT_EQ(std::get<CallerOutcome>(*other.propose()).record, std::vector<std::uint8_t>{4});
  ProposalRig unknown;
  // Removes the entry for the action's target, which is the last in the list.
  unknown.targets.pop_back();
  EXPECT_FALSE(unknown.propose()) << "a target outside the work's entries";
}

// A scripted refusal takes precedence over the other two settings, so it has to be reset before
// they have an effect.
class ScriptedBuilder final : public DispatchAttemptBuilder {
 public:
  std::expected<Built, ActionFaultDetail> build_attempt() override {
    if (refusal) return std::unexpected(*refusal);
    Built built;
    // Marks an attempt that was built but not written down; admission must then keep it and stop
    // the work.
    built.attempt.unrecorded = unrecorded;
    if (with_dispatch) built.dispatch = ActionDispatchRecord{{Id128{1}}, {}, {}, {}};
    return built;
  }
  std::optional<ActionFaultDetail> refusal;
  bool unrecorded = false;
  bool with_dispatch = true;
};

// One builder serves the five parts of this test, so each part first undoes what the previous one
// scripted. The rigs are separate, since an admitted or failed attempt changes the work.
TEST(ActionDispatchAdmissionTest, TheAttemptTakesThePendingSlotOrStopsTheWork) {
  ProposalRig admitted;
  ScriptedBuilder builder;
  const auto dispatch = admit_action_dispatch(admitted.work, builder);
  ASSERT_TRUE(dispatch);
  EXPECT_EQ(dispatch->targets.size(), 1u);
  EXPECT_TRUE(admitted.work.pending);
  // The count goes from 1 to 2 with the admission, and the slot it fills is why the second attempt
  // below is refused.
  EXPECT_EQ(admitted.work.action_count, 2u);
  EXPECT_EQ(admit_action_dispatch(admitted.work, builder).error(),
            ControllerFaultKind::browser(BrowserFault::ActionPending));

  ProposalRig refused;
  builder.refusal = ActionFaultDetail{ActionFault::Policy, PolicyFault::Sealed};
  const auto fault = action_refusal({ActionFault::Policy, PolicyFault::Sealed});
  EXPECT_EQ(admit_action_dispatch(refused.work, builder).error(), fault);
  // The builder's reason is both returned and stored on the context. The slot stays empty because
  // no attempt was built.
  EXPECT_EQ(refused.context.sticky_fault, *fault.browser_detail()) << "stored as the work's stopped status";
  EXPECT_FALSE(refused.work.pending);

  ProposalRig unrecorded;
  builder.refusal.reset();
  builder.unrecorded = true;
  EXPECT_EQ(admit_action_dispatch(unrecorded.work, builder).error(),
            ControllerFaultKind::browser(BrowserFault::Journal));
  // The attempt exists although it was not recorded, so dropping it would lose track of an action;
  // the Journal fault stops the work instead.
  EXPECT_TRUE(unrecorded.work.pending) << "the attempt is kept";
  EXPECT_EQ(unrecorded.context.sticky_fault, BrowserFaultKind::of(BrowserFault::Journal));

  ProposalRig recordless;
  builder.unrecorded = false;
  builder.with_dispatch = false;
  EXPECT_EQ(admit_action_dispatch(recordless.work, builder).error(), action_refusal({ActionFault::State}));

  ProposalRig clockless;
  clockless.run_clock->now.reset();
  builder.with_dispatch = true;
  // An unreadable clock is noticed before the attempt is counted, so the count keeps its starting
  // value of 1.
  EXPECT_EQ(admit_action_dispatch(clockless.work, builder).error(), ControllerFaultKind::browser(BrowserFault::Clock));
  EXPECT_EQ(clockless.work.action_count, 1u);
}

}  // namespace
}  // namespace nomvel::agent_controller

// ---- Retiring finished actions ------------------------------------------------------------------------------

namespace nomvel::agent_controller {
namespace {

// Wraps a real event journal behind two switchable checks, so tests see the events that were
// written and can make either check refuse.
class RecordingTerminalJournal final : public RetainedTerminalJournal {
 public:
  RecordingTerminalJournal() : journal_(*create_work_event_journal({}, clock_)) {}
  bool check_preflight_replay(const RetainedTerminalRecord&) override { return replay_ok; }
  bool supervisor_records(const RetainedTerminalRecord&) override { return supervisor_ok; }
  WorkEventJournal& journal() override { return *journal_; }
  // Empties the journal into pairs of event kind and first payload byte. A second call returns
  // just the events written since the first.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> events() {
    std::vector<std::pair<std::uint8_t, std::uint8_t>> taken;
    while (auto event = take_work_event(*journal_)) taken.emplace_back(event->body.kind, event->body.payload[0]);
    return taken;
  }
  bool replay_ok = true;
  bool supervisor_ok = true;

 private:
  // Must stay declared before journal_: members are initialised in declaration order, and the
  // journal is created with this clock.
  platform::ManualClock clock_;
  std::shared_ptr<WorkEventJournal> journal_;
};

// Returns the result as it was handed in, so what is retired is exactly what the test stored.
class KeepingRevalidation final : public ResultRevalidation {
 public:
  Answer revalidate(const std::optional<ActionResultRecord>& result, const OwnerRecord&) override {
    return {false, result};
  }
};

// Meets the conditions for retirement: verified, settled, finally settled, with no follow-up and
// no pending effect. The result's 4 comes back as the payload of event 26.
ActionAttempt finished_action() {
  ActionAttempt attempt;
  attempt.verified = attempt.settled = attempt.settlement_final = true;
  attempt.result = ActionResultRecord{4, {}, {}};
  return attempt;
}

// A record from a taken outcome is written as event 25, one from a first assessment as event 26,
// each with the record's outcome 9 as payload. A missing journal or a failed check gives false.
TEST(RetainedTerminalTest, TheEventKindFollowsTheCallerAndRefusalsAnswerFalse) {
  const RetainedTerminalRecord record{true, 9};
  EXPECT_FALSE(record_retained_terminal(nullptr, record, RetainedTerminalSite::Retired));

  RecordingTerminalJournal journal;
  EXPECT_TRUE(record_retained_terminal(&journal, record, RetainedTerminalSite::TakenOutcome));
  EXPECT_TRUE(record_retained_terminal(&journal, record, RetainedTerminalSite::AssessedFirst));
  // The answer is true although nothing is written, so true does not by itself mean that an event
  // exists.
  EXPECT_TRUE(record_retained_terminal(&journal, {true, std::nullopt}, RetainedTerminalSite::Retired));
  EXPECT_EQ(journal.events(), (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{25, 9}, {26, 9}}))
      << "a record without a completed outcome is skipped";

  // The two checks are failed one at a time, to show that either alone is enough to refuse and
  // that a refusal writes no event.
  journal.replay_ok = false;
  EXPECT_FALSE(record_retained_terminal(&journal, record, RetainedTerminalSite::Retired));
  journal.replay_ok = true;
  journal.supervisor_ok = false;
  EXPECT_FALSE(record_retained_terminal(&journal, record, RetainedTerminalSite::Retired));
  EXPECT_TRUE(journal.events().empty());
}

TEST(RetainedTerminalDeathTest, ARecordThatIsNotTerminalIsAProgrammingFault) {
  // Runs the dying statement in a newly started test process instead of a bare fork, which matters
  // if the binary has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RecordingTerminalJournal journal;
  // The first field, false, says the record is not terminal. That ends the process, unlike the
  // other refusals, which return false.
  EXPECT_DEATH(record_retained_terminal(&journal, {false, 1}, RetainedTerminalSite::Retired), "retained terminal");
}

TEST(RetireFinishedActionTest, OnlyAFinishedActionRetiresWithEvent26) {
  KeepingRevalidation revalidation;
  {
    ProposalRig rig;
    RecordingTerminalJournal journal;
    rig.work.pending = finished_action();
    // Planted to show that a successful retirement also clears the fault that had stopped the
    // work.
    rig.context.sticky_fault = BrowserFaultKind::with(BrowserFault::Action, ActionFaultDetail{ActionFault::State});
    ASSERT_TRUE(retire_finished_action(rig.work, &journal, revalidation));
    EXPECT_FALSE(rig.work.pending);
    ASSERT_TRUE(rig.work.retained_terminal);
    EXPECT_EQ(journal.events(), (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{26, 4}}));
    EXPECT_FALSE(rig.context.sticky_fault) << "the work is live again";
  }
  // Each change undoes one condition of finished_action(). The call still reports success, so a
  // caller must look at the pending slot to learn whether anything was retired.
  const std::function<void(ActionAttempt&)> unfinished[] = {
      [](ActionAttempt& a) { a.verified = false; },
      [](ActionAttempt& a) { a.settled = false; },
      [](ActionAttempt& a) { a.settlement_final = false; },
      [](ActionAttempt& a) { a.follow_up = true; },
      [](ActionAttempt& a) { a.pending_effect = EffectRecord{}; },
  };
  for (const auto& change : unfinished) {
    ProposalRig rig;
    RecordingTerminalJournal journal;
    rig.work.pending = finished_action();
    change(*rig.work.pending);
    ASSERT_TRUE(retire_finished_action(rig.work, &journal, revalidation));
    EXPECT_TRUE(rig.work.pending) << "put back unchanged";
    EXPECT_FALSE(rig.work.retained_terminal);
  }
  ProposalRig listed;
  listed.work.pending = finished_action();
  // One listed record is enough to hold the retirement back. The journal is null here and no fault
  // results, so this check comes before the journal is needed.
  listed.work.pending_records_b = 1;
  ASSERT_TRUE(retire_finished_action(listed.work, nullptr, revalidation));
  EXPECT_TRUE(listed.work.pending) << "nothing happens while a pending record is listed";

  ProposalRig unjournalled;
  unjournalled.work.pending = finished_action();
  // The same null journal is a fault once the action really is due to be retired, and the work is
  // stopped with it.
  EXPECT_EQ(retire_finished_action(unjournalled.work, nullptr, revalidation).error(),
            ControllerFaultKind::browser(BrowserFault::Journal));
  EXPECT_EQ(unjournalled.context.sticky_fault, BrowserFaultKind::of(BrowserFault::Journal));
}

class ScriptedRelay final : public OutcomeRelay {
 public:
  Answer take_outcome(std::uint32_t) override { return answer; }
  Answer answer = NothingYet{};
};

// A relay that reports a failure does not make the call fail. The call succeeds and the reason is
// found in the context's sticky fault.
TEST(TakeActionOutcomeTest, NothingYetLeavesTheWorkLiveAndAnythingElseStopsIt) {
  KeepingRevalidation revalidation;
  RecordingTerminalJournal journal;
  ScriptedRelay relay;
  ProposalRig idle;
  EXPECT_EQ(take_action_outcome(idle.work, 1, relay, &journal, revalidation).error(),
            ControllerFaultKind::browser(BrowserFault::ActionPending));

  ProposalRig waiting;
  // The attempt is already finished, yet it must stay in the slot while the relay has nothing to
  // report.
  waiting.work.pending = finished_action();
  ASSERT_TRUE(take_action_outcome(waiting.work, 1, relay, &journal, revalidation));
  EXPECT_FALSE(waiting.context.sticky_fault);
  EXPECT_TRUE(waiting.work.pending);

  const ActionFaultDetail reason{ActionFault::Verification, VerificationFailure{VerificationFault::StaleEvidence}};
  ProposalRig failed;
  failed.work.pending = finished_action();
  relay.answer = reason;
  ASSERT_TRUE(take_action_outcome(failed.work, 1, relay, &journal, revalidation));
  EXPECT_EQ(failed.context.sticky_fault, BrowserFaultKind::with(BrowserFault::Action, reason));

  // 10 is the last ordinal for which the outcome is also kept as a retained terminal record. At 11
  // the outcome is still stored and the work still stopped, but no record is kept and no event is
  // written.
  for (const std::uint32_t ordinal : {10u, 11u}) {
    ProposalRig settled;
    settled.work.pending = finished_action();
    relay.answer = OutcomeRelay::Settled{SettledActionOutcome{{3}}, ActionFaultDetail{ActionFault::Settlement}};
    ASSERT_TRUE(take_action_outcome(settled.work, ordinal, relay, &journal, revalidation));
    EXPECT_EQ(settled.work.outcome, SettledActionOutcome{{3}});
    EXPECT_EQ(settled.work.retained_terminal.has_value(), ordinal <= 10) << ordinal;
    // The journal is shared by both rounds. Reading it here empties it, so the second round counts
    // its own events and not the first one's.
    EXPECT_EQ(journal.events().size(), ordinal <= 10 ? 1u : 0u) << ordinal << ": event 25";
    EXPECT_TRUE(settled.context.sticky_fault) << ordinal;
  }
}

}  // namespace
}  // namespace nomvel::agent_controller

// ---- Assessing the outcome ----------------------------------------------------------------------------------

namespace nomvel::agent_controller {
namespace {

// By default the outcome is ready to be settled and both later checks pass. A test makes one of
// these answers fail to stop the assessment at that point.
class ScriptedAssessor final : public OutcomeAssessor {
 public:
  Verdict relay_verdict(const TargetEntry&) override { return verdict; }
  Outcome build_outcome(const Verdict&, const DueRecord&) override { return outcome; }
  std::optional<PolicyFault> accept_settled_outcome(const SettledActionOutcome&) override { return ledger_refusal; }
  bool check_and_report(const SettledActionOutcome&) override { return reported; }
  Verdict verdict;
  // The first flag separates a settled outcome from one kept for later; the second adds event 29
  // ahead of event 30.
  Outcome outcome = Assessed{SettledActionOutcome{{6}}, true, false};
  std::optional<PolicyFault> ledger_refusal;
  bool reported = true;
};

// Two journals are in play: the work's own, which receives the assessment events, and the terminal
// one, which receives the retirement event. The attempt in the slot is finished, so a successful
// assessment also retires it.
struct AssessRig : ProposalRig {
  AssessRig() {
    work.pending = finished_action();
    action = PendingAction{target, {}, 0, DueRecord{{1}}};
  }
  ControllerResult<SettledActionOutcome> assess() {
    return assess_action_outcome(work, action, targets, assessor, &terminal, revalidation);
  }
  // Takes the events out of the work's journal, so it can be compared once per assessment.
  std::vector<std::uint8_t> kinds() {
    std::vector<std::uint8_t> seen;
    while (auto event = take_work_event(*work.journal)) seen.push_back(event->body.kind);
    return seen;
  }
  PendingAction action;
  ScriptedAssessor assessor;
  RecordingTerminalJournal terminal;
  KeepingRevalidation revalidation;
};

TEST(AssessActionOutcomeTest, ASettledOutcomeIsJournalledAndAFinishedActionRetired) {
  for (const bool flagged : {false, true}) {
    AssessRig rig;
    rig.assessor.outcome = OutcomeAssessor::Assessed{SettledActionOutcome{{6}}, true, flagged};
    EXPECT_EQ(rig.assess(), SettledActionOutcome{{6}});
    // Event 29 must come before 30; the comparison covers the order as well as the kinds.
    const auto expected = flagged ? std::vector<std::uint8_t>{29, 30} : std::vector<std::uint8_t>{30};
    EXPECT_EQ(rig.kinds(), expected);
    EXPECT_FALSE(rig.work.pending);
    EXPECT_TRUE(rig.work.retained_terminal);
    EXPECT_EQ(rig.terminal.events().size(), 1u) << "event 26";
    EXPECT_FALSE(rig.context.sticky_fault);
  }
}

// Two refusals leave the work running: an outcome that is already stored and one kept for later.
// The others stop it through the sticky fault.
TEST(AssessActionOutcomeTest, RefusalsAndWhichOfThemStopTheWork) {
  const auto refused = [](ActionFaultDetail detail) {
    return ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Action, detail));
  };
  struct Case {
    const char* name;
    std::function<void(AssessRig&)> change;
    // A predicate, because some rows compare the exact fault and others just its family; the row
    // without an outcome also checks which source raised the fault.
    std::function<bool(const ControllerFaultKind&)> expected;
    bool stops;
  };
  const Case cases[] = {
      {"outcome already stored", [](AssessRig& r) { r.work.outcome = SettledActionOutcome{}; },
       [&](const ControllerFaultKind& f) { return f == refused({ActionFault::Settlement}); }, false},
      {"no outcome at all", [](AssessRig& r) { r.assessor.outcome = OutcomeAssessor::NoOutcome{}; },
       [](const ControllerFaultKind& f) {
         return f.is(BrowserFault::Continuation) &&
                read_fault_site().starts_with("nomvel-agent-controller/src/action_outcome.cpp:");
       },
       true},
      {"kept for later",
       [](AssessRig& r) {
         r.assessor.outcome = OutcomeAssessor::Assessed{SettledActionOutcome{{2}}, false, false};
       },
       [](const ControllerFaultKind& f) { return f == ControllerFaultKind::browser(BrowserFault::ActionUnverified); },
       false},
      {"target gone", [](AssessRig& r) { r.targets.pop_back(); },
       [&](const ControllerFaultKind& f) {
         return f == refused({ActionFault::Verification, VerificationFailure{VerificationFault::TargetMissing}});
       },
       true},
      {"invalid verdict on a stale approval",
       [](AssessRig& r) {
         // The target is present here, so the refusal comes from the verdict itself; the row
         // checks that it belongs to the Action family and stops the work.
         r.assessor.verdict = {false, true, true};
       },
       [](const ControllerFaultKind& f) { return f.is(BrowserFault::Action); }, true},
      {"no due record", [](AssessRig& r) { r.action.due.reset(); },
       [&](const ControllerFaultKind& f) { return f == refused({ActionFault::SettlementPending}); }, true},
      {"ledger refusal", [](AssessRig& r) { r.assessor.ledger_refusal = PolicyFault::EffectMismatch; },
       [&](const ControllerFaultKind& f) {
         return f == refused({ActionFault::Policy, PolicyFault::EffectMismatch});
       },
       true},
      {"refused report", [](AssessRig& r) { r.assessor.reported = false; },
       [](const ControllerFaultKind& f) { return f == ControllerFaultKind::browser(BrowserFault::Journal); }, true},
  };
  for (const auto& c : cases) {
    AssessRig rig;
    c.change(rig);
    const auto assessed = rig.assess();
    ASSERT_FALSE(assessed) << c.name;
    EXPECT_TRUE(c.expected(assessed.error())) << c.name << ": " << fault_text(assessed.error());
    EXPECT_EQ(rig.context.sticky_fault.has_value(), c.stops) << c.name;
  }
  AssessRig kept;
  // Repeats the row that was kept for later to look at what the table does not compare: the
  // outcome is on the work and the attempt still holds its slot. A second assessment in this state
  // would meet the refusal for an outcome already stored.
  kept.assessor.outcome = OutcomeAssessor::Assessed{SettledActionOutcome{{2}}, false, false};
  (void)kept.assess();
  EXPECT_EQ(kept.work.outcome, SettledActionOutcome{{2}}) << "kept on the work for a later step";
  EXPECT_TRUE(kept.work.pending);
}

}  // namespace
}  // namespace nomvel::agent_controller

// ---- The executor's action step -----------------------------------------------------------------------------

namespace nomvel::agent_controller {
namespace {

// Lets the step run to its end by default. The counters record whether the settle was reached and
// whether the adoption and the pending report followed.
class ScriptedExecutorStep final : public ExecutorActionStep {
 public:
  ControllerResult<void> check_step_outcome() override { return {}; }
  bool has_journal_context() override { return journal_context; }
  bool ledger_accepts_targets() override { return ledger_accepts; }
  ControllerResult<void> bind_and_prepare() override { return {}; }
  std::optional<std::uint64_t> read_journal_clock() override { return 5; }
  void read_turn_captures() override {}
  // Finishes without suspending, so the step runs through in one go on the test's io_context.
  asio::awaitable<ControllerResult<std::optional<SettledStep>>> settle_after_decision() override {
    ++settles;
    co_return settled;
  }
  ControllerResult<void> adopt(const SettledStep&) override {
    ++adoptions;
    return {};
  }
  void take_pending_report() override { ++reports; }

  bool journal_context = true;
  bool ledger_accepts = true;
  // Holds a settled step by default; assigning an unexpected fault makes the settle fail.
  ControllerResult<std::optional<SettledStep>> settled = std::optional{SettledStep{}};
  int settles = 0, adoptions = 0, reports = 0;
};

// Runs the coroutine to completion and returns its result, so the tests can treat the step as an
// ordinary call.
struct ExecutorStepRig : ProposalRig {
  ControllerResult<void> run() {
    asio::io_context io{1};
    auto result = asio::co_spawn(io, settle_executor_action(work, step, &terminal, revalidation), asio::use_future);
    // Must run before get(): the coroutine makes progress on this same thread, and waiting for the
    // future first would block for good.
    io.run();
    return result.get();
  }
  ScriptedExecutorStep step;
  RecordingTerminalJournal terminal;
  KeepingRevalidation revalidation;
};

// Three preconditions are checked before the settle: a journal context, a ledger that accepts the
// targets, and an action count above 0. Breaking one gives a Contract fault and leaves the settle
// counter at 0.
TEST(SettleExecutorActionTest, BrokenExpectationsAreContractsBeforeAnySettle) {
  const std::function<void(ExecutorStepRig&)> breaks[] = {
      [](ExecutorStepRig& r) { r.step.journal_context = false; },
      [](ExecutorStepRig& r) { r.step.ledger_accepts = false; },
      [](ExecutorStepRig& r) { r.work.action_count = 0; },
  };
  for (const auto& broken : breaks) {
    ExecutorStepRig rig;
    broken(rig);
    const auto result = rig.run();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(FaultKind::Contract));
    EXPECT_EQ(rig.step.settles, 0);
  }
  ExecutorStepRig settled;
  ASSERT_TRUE(settled.run());
  EXPECT_EQ(settled.step.adoptions, 1);
  EXPECT_EQ(settled.step.reports, 1) << "the pending report is taken before the adoption";
}

// A Browser fault from the settle is forgiven when the action can be retired afterwards. If it
// cannot, or if the fault is of another kind, the original fault is returned unchanged.
TEST(SettleExecutorActionTest, AFailedSettleThatRetiresItsActionEndsTheStepWell) {
  const auto failed = ControllerFaultKind::browser(BrowserFault::ActionUnverified);
  ExecutorStepRig retiring;
  retiring.work.pending = finished_action();
  // Put there to show that the retirement on this path also clears an outcome left on the work.
  retiring.work.outcome = SettledActionOutcome{};
  retiring.step.settled = std::unexpected(failed);
  EXPECT_TRUE(retiring.run());
  EXPECT_EQ(retiring.step.reports, 1);
  EXPECT_FALSE(retiring.work.outcome) << "the stored outcome is let go";
  EXPECT_TRUE(retiring.work.retained_terminal);

  ExecutorStepRig unfinished;
  unfinished.work.pending = finished_action();
  // One unmet condition keeps the action from being retired, so the settle's own fault has to
  // reach the caller.
  unfinished.work.pending->settled = false;
  unfinished.step.settled = std::unexpected(failed);
  EXPECT_EQ(unfinished.run().error(), failed);

  ExecutorStepRig other;
  other.work.pending = finished_action();
  // The action could be retired here, but a Mailbox fault is not a Browser fault, so no retirement
  // is tried and the slot stays filled.
  other.step.settled = std::unexpected(ControllerFaultKind::of(FaultKind::Mailbox));
  EXPECT_EQ(other.run().error(), ControllerFaultKind::of(FaultKind::Mailbox));
  EXPECT_EQ(other.step.reports, 0) << "only a Browser fault clears the pending report";
  EXPECT_TRUE(other.work.pending);
}

}  // namespace
}  // namespace nomvel::agent_controller
