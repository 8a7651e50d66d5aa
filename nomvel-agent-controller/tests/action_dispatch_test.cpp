/*
 * Runs page-action dispatch against scripted ports and checks both the fault or answer it returns
 * and the state it leaves behind. An action passes from the preparation to the binder and then to
 * the action ledger; the policy ledger is reached when the action ledger answers not settled or
 * the binding is already for policy. A policy failure is then handed back through a continuation
 * on the committed page state, retired as finally failed, or left pending with its action still in
 * the slot. Dispatch writes to the shared page state and context, so a case must restore them
 * before arranging its own conditions.
 */
#include "nomvel/agent_controller/action_dispatch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "nomvel/agent_controller/fault_site.hpp"

namespace nomvel::agent_controller {
namespace {

// Answers with a prepared action unless a case assigns ExecutionRefused, so a test that scripts
// nothing goes on to the binder. An empty looks list proves that dispatch stopped before the
// preparation.
struct FakePreparation final : ActionPreparationPort {
  ExecutionPreparation answer = ExecutionPrepared{7, 1, 3, false};
  std::vector<std::uint64_t> looks;  // the snapshot generation of each look it was given
  ExecutionPreparation prepare_execution_action(const ProposedPageAction&, const PageObservation& look) override {
    looks.push_back(look.snapshot_generation);
    return answer;
  }
};

// Kind 1 sends the bound action to the action ledger, kBoundForPolicy straight to the policy
// ledger. The record's values {1} and {11, 12} differ from those of the action ledger's records,
// so an assertion can tell whose record reached the policy ledger.
struct FakeBinder final : PreparedActionBinder {
  BoundAction answer{1, LedgerRecord{0, {1}, {11, 12}}};
  BoundAction bind_prepared_action(const ExecutionPrepared&) override { return answer; }
};

// Serves two separate calls: settle_action answers the first dispatch of an action,
// settle_failed_action answers the settlement made for a hand-back or a retirement. The two
// answers hold different records, {2} and {3}, so that the stored one can be traced to its call.
struct FakeActionLedger final : ActionLedger {
  // Not settled by default, which is what carries an unscripted dispatch on to the policy ledger.
  LedgerAnswer settle = LedgerAnswer{kLedgerNotSettled, 0, LedgerRecord{0, {2}, {21, 22}}, 5, std::nullopt};
  LedgerAnswer failed_settle = LedgerAnswer{1, 0, LedgerRecord{0, {3}, {31, 32}}, 0, std::nullopt};
  bool queued = false;
  bool second = false;
  int settles = 0;
  // The optional keeps two things apart: an empty list means the ledger was not asked, while an
  // empty entry means it was asked to settle with no reason, which is how a retirement shows up
  // here.
  std::vector<std::optional<std::uint8_t>> failed_reasons;
  LedgerAnswer settle_action(const BoundAction&) override {
    ++settles;
    return settle;
  }
  // Either of this flag and the next one, when true, blocks the hand-back and also the retirement,
  // so the ledger is not asked to settle and the action stays in the slot.
  bool has_queued_effect() override { return queued; }
  bool has_second_continuation() override { return second; }
  LedgerAnswer settle_failed_action(const FailedActionRecord&, std::optional<std::uint8_t> reason) override {
    failed_reasons.push_back(reason);
    return failed_settle;
  }
};

// Builds a record that meets the conditions for a hand-back: closed, flagged complete, with a
// non-empty action and the default sub-record and markers. The table of hand-back cases breaks
// these one at a time. With step code 0 and attempt 0 the continuation reason comes out as 19.
FailedActionRecord complete_record(std::uint8_t step_code = 0, std::uint8_t attempt = 0) {
  FailedActionRecord record;
  record.step_code = step_code;
  record.attempt = attempt;
  record.complete = true;
  record.state = kFailedRecordClosed;
  record.action = {9};
  return record;
}

// Fails by default with a complete record and StaleReference, a class that may be handed back. A
// dispatch with nothing scripted therefore ends in a hand-back with reason 19.
struct FakePolicyLedger final : PolicyLedger {
  PolicyLedgerAnswer answer = PolicyFailed{complete_record(), ActionFailure::StaleReference};
  std::vector<LedgerRecord> recorded;
  PolicyLedgerAnswer record_effect(const LedgerRecord& record) override {
    recorded.push_back(record);
    return answer;
  }
};

ControllerFaultKind action_fault(ActionFaultDetail detail) {
  return ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Action, detail));
}
ControllerFaultKind failed(ActionFailure failure) { return action_fault({ActionFault::Failed, failure}); }
// Carries the same inner detail as failed() and differs only in the outer fault, ActionRejected
// instead of Action. That outer fault is how a caller sees that the action was handed back.
ControllerFaultKind rejected(ActionFailure failure) {
  return ControllerFaultKind::browser(
      BrowserFaultKind::with(BrowserFault::ActionRejected, ActionFaultDetail{ActionFault::Failed, failure}));
}
const ControllerFaultKind kJournal = ControllerFaultKind::browser(BrowserFault::Journal);

class ActionDispatchTest : public ::testing::Test {
 public:
  // Going through reset() gives single-case tests the same start as the rows of the tables.
  ActionDispatchTest() { reset(); }
  // A fresh case: every fake as made, an action in the slot, a ready committed page state and no sticky fault.
  void reset() {
    // Assigning new fakes also empties their call logs and counters, which the tables compare
    // exactly after each row.
    preparation = FakePreparation{};
    binder = FakeBinder{};
    actions = FakeActionLedger{};
    policy = FakePolicyLedger{};
    state = PageActionState{};
    // The two generations differ so that the logged look reveals which snapshot index was used.
    state.snapshots[0].snapshot_generation = 100;
    state.snapshots[1].snapshot_generation = 101;
    state.slot.action = SlotAction{{4, 2}, false};
    committed = WorkPageState{};
    committed.state = kPageStateReady;
    // A case may point this at nothing to model a missing committed page state, so the pointer has
    // to be restored along with the object.
    committed_ptr = &committed;
    context.sticky_fault.reset();
  }
  // Built again for each dispatch because committed_ptr is read at this moment; a case that clears
  // the pointer must do so before it dispatches.
  PageActionLedgers ledgers() { return PageActionLedgers{preparation, binder, actions, policy, committed_ptr}; }
  ControllerResult<DispatchAnswer> dispatch(std::uint8_t kind = 1, std::uint8_t mode = 0) {
    return dispatch_page_action(context, state, ledgers(), PageActionRecord{{}, kind, mode});
  }

  BrowserContextState context;
  PageActionState state;
  FakePreparation preparation;
  FakeBinder binder;
  FakeActionLedger actions;
  FakePolicyLedger policy;
  WorkPageState committed;
  WorkPageState* committed_ptr = &committed;
};

// Each row sets one blocking condition on an otherwise default state. A pending slot has its own
// fault, ActionPending, while the other five share the Action fault with the State detail.
TEST_F(ActionDispatchTest, ATaskThatIsNotFreeToActIsRefusedBeforeThePreparation) {
  struct Case {
    const char* name;
    std::function<void(PageActionState&)> change;
    ControllerFaultKind expected;
  };
  const auto busy = action_fault({ActionFault::State});
  // The last row stores a default LedgerRecord: presence alone blocks the dispatch, whatever the
  // record holds.
  const std::vector<Case> cases = {
      {"an action pending", [](PageActionState& s) { s.slot.state = kActionSlotPending; },
       ControllerFaultKind::browser(BrowserFault::ActionPending)},
      {"a continuation pending", [](PageActionState& s) { s.continuation_pending = true; }, busy},
      {"a pending-effect record", [](PageActionState& s) { s.pending_effect = complete_record(); }, busy},
      {"the pending-effect flag", [](PageActionState& s) { s.pending_effect_flag = true; }, busy},
      {"a settlement pending", [](PageActionState& s) { s.settlement.state = 1; }, busy},
      {"an unsettled effect held", [](PageActionState& s) { s.unsettled_effect = LedgerRecord{}; }, busy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing the page state is enough here, as a refused dispatch does not reach the fakes. The
    // look list is shared by the rows and must still be empty after the last one.
    state = PageActionState{};
    c.change(state);
    EXPECT_EQ(dispatch().error(), c.expected);
    EXPECT_TRUE(preparation.looks.empty());
  }
}

// Follows the routes a dispatch can take up to a stored policy failure. Each row scripts the
// ports, compares the complete result and then inspects what was stored or which ledger was
// called.
TEST_F(ActionDispatchTest, DispatchRoutesThroughThePreparationTheBindingAndBothLedgers) {
  struct Case {
    const char* name;
    std::function<void(ActionDispatchTest&)> arrange;
    ControllerResult<DispatchAnswer> expected;
    std::function<void(ActionDispatchTest&)> check;
  };
  // Refusal code 2 is translated to the native ContextBusy failure, whereas code 8 has no
  // translation and becomes a Contract fault. That row also reads the fault site, to show that the
  // dispatch source itself raised it.
  const std::vector<Case> cases = {
      {"a preparation refusal", [](auto& t) { t.preparation.answer = ExecutionRefused{2}; },
       std::unexpected(action_fault({ActionFault::Native, NativeActionFailure{NativeActionFault::ContextBusy}})),
       [](auto& t) { EXPECT_TRUE(t.policy.recorded.empty()); }},
      {"a refusal code outside the native vocabulary", [](auto& t) { t.preparation.answer = ExecutionRefused{8}; },
       std::unexpected(ControllerFaultKind::of(FaultKind::Contract)),
       [](auto&) { EXPECT_TRUE(read_fault_site().starts_with("nomvel-agent-controller/src/action_dispatch.cpp:")); }},
      {"settled with nothing to do replaces the unsettled effect",
       [](auto& t) {
         // The fourth field, 99, comes back as the second field of the DispatchAnswer, and the
         // record moves into unsettled_effect. Holding that record makes a later dispatch busy
         // until it is cleared.
         t.actions.settle = LedgerAnswer{kLedgerNothingToDo, 0, LedgerRecord{5, {6}, {7, 8}}, 99, std::nullopt};
       },
       DispatchAnswer{0, 99},
       [](auto& t) {
         EXPECT_EQ(t.state.unsettled_effect, (LedgerRecord{5, {6}, {7, 8}}));
         EXPECT_EQ(t.state.settlement, LedgerRecord{});
       }},
      {"another settled answer is stored as the settlement",
       [](auto& t) {
         // An answer that is neither not settled nor nothing to do keeps its record as the
         // settlement. The first field of the DispatchAnswer is then 1 instead of 0, and the
         // policy ledger is not called.
         t.actions.settle = LedgerAnswer{kLedgerRefused, 4, LedgerRecord{1, {6}, {7, 8}}, 98, std::nullopt};
       },
       DispatchAnswer{1, 98},
       [](auto& t) {
         EXPECT_EQ(t.state.settlement, (LedgerRecord{1, {6}, {7, 8}}));
         EXPECT_FALSE(t.state.unsettled_effect);
         EXPECT_TRUE(t.policy.recorded.empty());
       }},
      {"not settled goes to the policy ledger with the action ledger's record",
       [](auto& t) { t.policy.answer = PolicyRefused{PolicyFault::Sealed}; },
       std::unexpected(action_fault({ActionFault::Policy, PolicyFault::Sealed})),
       [](auto& t) {
         // The size is asserted first because the next line indexes the list and must not run on
         // an empty one.
         ASSERT_EQ(t.policy.recorded.size(), 1u);
         EXPECT_EQ(t.policy.recorded[0], (LedgerRecord{0, {2}, {21, 22}}));
       }},
      {"a binding for the policy ledger skips the action ledger",
       [](auto& t) {
         // The policy ledger must receive the binder's own record {1} here, since no action ledger
         // answer exists to replace it.
         t.binder.answer.kind = kBoundForPolicy;
         t.policy.answer = PolicyRefused{PolicyFault::Lease};
       },
       std::unexpected(action_fault({ActionFault::Policy, PolicyFault::Lease})),
       [](auto& t) {
         EXPECT_EQ(t.actions.settles, 0);
         ASSERT_EQ(t.policy.recorded.size(), 1u);
         EXPECT_EQ(t.policy.recorded[0], (LedgerRecord{0, {1}, {11, 12}}));
       }},
      {"a credential-boundary failure is stored and neither handed back nor retired",
       [](auto& t) {
         t.policy.answer = PolicyFailed{complete_record(), ActionFailure::CredentialBoundary};
       },
       std::unexpected(failed(ActionFailure::CredentialBoundary)),
       [](auto& t) {
         // The same record is kept twice, as the pending effect and as the last failure. The slot
         // still holds its action and no settlement is requested, so the failure stays visible
         // until something else resolves it.
         EXPECT_EQ(t.state.pending_effect, complete_record());
         EXPECT_EQ(t.state.last_failure, complete_record());
         EXPECT_TRUE(t.state.pending_effect_flag);
         EXPECT_TRUE(t.actions.failed_reasons.empty());
         EXPECT_EQ(t.state.slot.action, (SlotAction{{4, 2}, false}));
         EXPECT_FALSE(t.committed.continuation);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before arrange, which edits the fresh fakes and state; the other way round would
    // wipe the row's setup.
    reset();
    c.arrange(*this);
    EXPECT_EQ(dispatch(), c.expected);
    c.check(*this);
  }
}

TEST_F(ActionDispatchTest, TheEvidenceFlagIsSetOnlyForKindSevenInModeThree) {
  // Nothing to do ends the dispatch with a value before the policy ledger, whose default failure
  // would make has_value() false.
  actions.settle.state = kLedgerNothingToDo;
  // Kind and mode are held as int so that the failure message prints numbers; a std::uint8_t would
  // be streamed as a character.
  for (const auto& [kind, mode, evidence] :
       std::vector<std::tuple<int, int, bool>>{{7, 3, true}, {7, 2, false}, {6, 3, false}, {0, 0, false}}) {
    // The previous row left an unsettled effect behind, and with it this dispatch would be refused
    // as busy.
    state = PageActionState{};
    // Starting from the opposite value shows that dispatch writes the flag both ways: it is raised
    // for 7 and 3, and lowered for pairs such as 7 and 2.
    state.evidence = !evidence;
    ASSERT_TRUE(dispatch(static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(mode)).has_value());
    EXPECT_EQ(state.evidence, evidence) << kind << " " << mode;
  }
}

// Three dispatches on one state: index 0 gives generation 100, index 1 gives 101, and index 1 with
// use_previous_snapshot goes back to index 0 and gives 100 again.
TEST_F(ActionDispatchTest, ThePreparationSeesThePreviousLookWhenTheContextSaysSo) {
  actions.settle.state = kLedgerNothingToDo;
  ASSERT_TRUE(dispatch().has_value());
  // Each nothing-to-do answer stores an unsettled effect, which has to be cleared or the next
  // dispatch is refused before the preparation sees a look.
  state.unsettled_effect.reset();
  state.current_snapshot = 1;
  ASSERT_TRUE(dispatch().has_value());
  state.unsettled_effect.reset();
  state.use_previous_snapshot = true;
  ASSERT_TRUE(dispatch().has_value());
  EXPECT_EQ(preparation.looks, (std::vector<std::uint64_t>{100, 101, 100}));
}

TEST(ContinuationReasonTest, TheStepCodeAttemptAndPermissionsChooseTheReason) {
  // v is passed as the step code, u as the attempt, and r and count as the record's repeat flag
  // and repeat count. w and x are the second and third arguments of continuation_reason.
  struct Case {
    std::uint8_t v;
    std::uint8_t u;
    bool w;
    bool x;
    bool r;
    std::uint8_t count;
    std::optional<std::uint8_t> reason;
  };
  // Neighbouring rows differ in one input to show the boundary. Step code 2 at attempt 2 gives 19
  // with w and nothing without it. Step code 8 at attempt 1, repeating with x, gives 20 for counts
  // 1 and 2 and nothing for count 3; without x, count 1 gives nothing too. Step code 12 gains
  // nothing from a repeat with x.
  const std::vector<Case> cases = {
      {0, 0, false, false, false, 0, 19},
      {1, 1, false, false, false, 0, 19},
      {2, 2, true, false, false, 0, 19},
      {2, 2, false, false, false, 0, std::nullopt},
      {3, 0, true, true, true, 1, std::nullopt},
      {4, 1, false, false, false, 0, 21},
      {4, 2, false, false, false, 0, std::nullopt},
      {5, 0, false, false, false, 0, 4},
      {5, 3, true, false, false, 0, 4},
      {8, 0, false, false, true, 0, 20},
      {8, 1, false, true, true, 1, 20},
      {8, 1, false, true, true, 2, 20},
      {8, 1, false, true, true, 3, std::nullopt},
      {8, 1, false, false, true, 1, std::nullopt},
      {8, 1, true, false, false, 0, 20},
      {8, 2, true, false, false, 0, 22},
      {8, 2, false, false, false, 0, std::nullopt},
      {12, 1, true, false, false, 0, 20},
      {12, 5, true, false, false, 0, 22},
      {12, 0, false, true, true, 1, std::nullopt},
      {13, 0, true, true, true, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    FailedActionRecord record = complete_record(c.v, c.u);
    record.repeat = c.r;
    record.repeat_count = c.count;
    EXPECT_EQ(continuation_reason(record, c.w, c.x), c.reason)
        << "v=" << int(c.v) << " u=" << int(c.u) << " w=" << c.w << " x=" << c.x << " r=" << c.r;
  }
  FailedActionRecord bare = complete_record(0, 0);
  // Step code 0 at attempt 0 gives 19 in the first row, so the missing failure detail is what
  // removes the reason, even with both permissions granted.
  bare.has_failure_detail = false;
  EXPECT_EQ(continuation_reason(bare, true, true), std::nullopt);
}

// The mask is decimal: 4407 = 1 + 2 + 4 + 16 + 32 + 256 + 4096, which sets bits 0, 1, 2, 4, 5, 8
// and 12. Those are the class numbers expected below.
TEST(ContinuationReasonTest, OnlyTheClassesOfMask4407MayBeHandedBack) {
  std::vector<int> allowed;
  // The loop stops at BackendRefused, so a class numbered above it is not examined unless this
  // bound is moved.
  for (int c = 0; c <= static_cast<int>(ActionFailure::BackendRefused); ++c) {
    if (failure_class_may_hand_back(static_cast<ActionFailure>(c))) allowed.push_back(c);
  }
  EXPECT_EQ(allowed, (std::vector<int>{0, 1, 2, 4, 5, 8, 12}));
}

// A retired action and one left pending return the same Action fault, so settled_reasons is what
// separates them: a number for a hand-back, one empty entry for a retirement, an empty list when
// the ledger was not asked.
TEST_F(ActionDispatchTest, AFailedActionIsHandedBackOnlyWhenTheLedgerIsClearAndItsRecordComplete) {
  struct Case {
    const char* name;
    std::function<void(ActionDispatchTest&, FailedActionRecord&)> arrange;
    ActionFailure failure;
    ControllerFaultKind expected;
    std::vector<std::optional<std::uint8_t>> settled_reasons;  // what the ledger was asked to settle
  };
  const auto none = [](ActionDispatchTest&, FailedActionRecord&) {};
  // Whether a failure without a reason is retired depends on its class: with step code 3,
  // UnsupportedInteraction is settled as finally failed, while NeedsHuman settles nothing. The
  // timeout row gets 20 from step code 12 because hand_back_allowed supplies the permission. In
  // the last row the ledger is asked with 19 before the absent page state turns the result into a
  // Journal fault.
  const std::vector<Case> cases = {
      {"handed back", none, ActionFailure::TargetChanged, rejected(ActionFailure::TargetChanged), {19}},
      {"a timeout with hand-back permission",
       [](auto& t, auto& r) {
         t.state.hand_back_allowed = true;
         r.step_code = 12;
       },
       ActionFailure::Timeout,
       rejected(ActionFailure::Timeout),
       {20}},
      {"a queued effect: retired instead",
       [](auto& t, auto&) { t.actions.queued = true; },
       ActionFailure::TargetChanged,
       failed(ActionFailure::TargetChanged),
       {}},
      {"a second continuation",
       [](auto& t, auto&) { t.actions.second = true; },
       ActionFailure::StaleReference,
       failed(ActionFailure::StaleReference),
       {}},
      {"a class that is not handed back, above 5",
       none,
       ActionFailure::LeaseViolation,
       failed(ActionFailure::LeaseViolation),
       {}},
      {"an attempt past its permission: retired",
       [](auto&, auto& r) { r.attempt = 2; },
       ActionFailure::TargetChanged,
       failed(ActionFailure::TargetChanged),
       {std::nullopt}},
      {"no reason: retired as finally failed",
       [](auto&, auto& r) { r.step_code = 3; },
       ActionFailure::TargetChanged,
       failed(ActionFailure::TargetChanged),
       {std::nullopt}},
      {"class 5 without a reason: retired",
       [](auto&, auto& r) { r.step_code = 3; },
       ActionFailure::UnsupportedInteraction,
       failed(ActionFailure::UnsupportedInteraction),
       {std::nullopt}},
      {"class 6: neither handed back nor retired",
       none,
       ActionFailure::BlockedOrigin,
       failed(ActionFailure::BlockedOrigin),
       {}},
      {"no reason for a class above 5: nothing retired",
       [](auto&, auto& r) { r.step_code = 3; },
       ActionFailure::NeedsHuman,
       failed(ActionFailure::NeedsHuman),
       {}},
      {"incomplete: not closed",
       [](auto&, auto& r) { r.state = 2; },
       ActionFailure::StaleReference,
       failed(ActionFailure::StaleReference),
       {}},
      {"incomplete: no completion flag",
       [](auto&, auto& r) { r.complete = false; },
       ActionFailure::StaleReference,
       failed(ActionFailure::StaleReference),
       {}},
      {"incomplete: an open sub-record",
       [](auto&, auto& r) { r.open_sub_record = true; },
       ActionFailure::StaleReference,
       failed(ActionFailure::StaleReference),
       {}},
      {"incomplete: an empty action",
       [](auto&, auto& r) { r.action.clear(); },
       ActionFailure::StaleReference,
       failed(ActionFailure::StaleReference),
       {}},
      {"incomplete: an open marker",
       [](auto&, auto& r) { r.open_markers[2] = true; },
       ActionFailure::StaleReference,
       failed(ActionFailure::StaleReference),
       {}},
      {"the page state refuses the continuation",
       [](auto& t, auto&) { t.committed_ptr = nullptr; },
       ActionFailure::TargetDisabled,
       kJournal,
       {19}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    FailedActionRecord record = complete_record();
    c.arrange(*this, record);
    // The answer copies the record, so it must be built after arrange has edited it.
    policy.answer = PolicyFailed{record, c.failure};
    EXPECT_EQ(dispatch().error(), c.expected);
    EXPECT_EQ(actions.failed_reasons, c.settled_reasons);
    // The failure is remembered in each row, whichever way the action ends.
    EXPECT_EQ(state.last_failure, record);
    const bool handed_back = c.expected.is(BrowserFault::ActionRejected);
    if (handed_back) {
      // The action leaves the slot with its flag turned to true; that flag and the emptied slot
      // mark it as handed back.
      EXPECT_EQ(state.last_rejected, (SlotAction{{4, 2}, true}));
      EXPECT_EQ(state.slot.state, kActionSlotEmpty);
      EXPECT_FALSE(state.slot.action);
      EXPECT_FALSE(state.pending_effect);
      EXPECT_FALSE(state.pending_effect_flag);
      ASSERT_TRUE(committed.continuation);
      // The continuation must carry the very reason the ledger settled with, otherwise the two
      // would disagree about why the action came back.
      EXPECT_EQ(committed.continuation->reason, c.settled_reasons.front());
      EXPECT_EQ(state.settlement, actions.failed_settle.record);
    } else if (c.expected == kJournal) {
      EXPECT_EQ(context.sticky_fault, BrowserFaultKind::of(BrowserFault::Journal));
    } else if (c.settled_reasons.empty()) {
      // With no settlement the action and its failed record must stay where they were. Rows that
      // retire the action take none of these branches; what retirement leaves behind is checked in
      // its own test below.
      EXPECT_FALSE(state.last_rejected);
      EXPECT_EQ(state.slot.action, (SlotAction{{4, 2}, false}));
      EXPECT_EQ(state.pending_effect, record);
    }
  }
}

TEST_F(ActionDispatchTest, ASettlementWithNothingToHandBackPutsTheActionBack) {
  // Nothing to do means the ledger has no failed action to settle, so the hand-back is abandoned
  // and the retirement is tried next.
  actions.failed_settle.state = kLedgerNothingToDo;
  EXPECT_EQ(dispatch().error(), failed(ActionFailure::StaleReference));
  // The hand-back's settlement, then the retirement's: both answered nothing to do.
  EXPECT_EQ(actions.failed_reasons, (std::vector<std::optional<std::uint8_t>>{19, std::nullopt}));
  EXPECT_EQ(state.slot.state, kActionSlotEmpty);
  // The action is back with its flag still false, so it does not pass for a rejected one.
  EXPECT_EQ(state.slot.action, (SlotAction{{4, 2}, false}));
  EXPECT_FALSE(committed.continuation);
}

// With no action in the slot there is nothing to record as rejected, so the answer is the fault
// carried by the settlement instead of ActionRejected. The continuation is stored all the same.
TEST_F(ActionDispatchTest, AHandBackWithAnEmptySlotAnswersTheSettlementsFault) {
  state.slot.action.reset();
  actions.failed_settle.fault = BrowserFaultKind::of(BrowserFault::Settlement);
  EXPECT_EQ(dispatch().error(), ControllerFaultKind::browser(BrowserFault::Settlement));
  EXPECT_FALSE(state.last_rejected);
  ASSERT_TRUE(committed.continuation);
}

TEST_F(ActionDispatchTest, RetirementSettlesACompleteFailedActionAsFinallyFailed) {
  struct Case {
    const char* name;
    std::function<void(ActionDispatchTest&)> arrange;
    // Empty both when the retirement succeeds and when it does nothing; settled and slot_kept tell
    // these apart.
    std::optional<BrowserFault> answer;
    bool settled;    // the ledger was asked
    bool slot_kept;  // the action is still in the slot
  };
  const std::vector<Case> cases = {
      {"accepted", [](auto&) {}, std::nullopt, true, false},
      {"a queued effect", [](auto& t) { t.actions.queued = true; }, std::nullopt, false, true},
      {"a second continuation", [](auto& t) { t.actions.second = true; }, std::nullopt, false, true},
      {"an unsettled settlement", [](auto& t) { t.state.settlement.state = 2; }, std::nullopt, false, true},
      {"an empty slot", [](auto& t) { t.state.slot.action.reset(); }, std::nullopt, false, false},
      {"an incomplete record", [](auto& t) { t.state.pending_effect->complete = false; }, std::nullopt, false, true},
      {"no failed record", [](auto& t) { t.state.pending_effect.reset(); }, std::nullopt, false, true},
      {"nothing to settle", [](auto& t) { t.actions.failed_settle.state = kLedgerNothingToDo; }, std::nullopt, true,
       true},
      {"the page state refuses", [](auto& t) { t.committed.state = 1; }, BrowserFault::Journal, true, false},
      {"the page state already holds one", [](auto& t) { t.committed.continuation = FailedActionContinuation{}; },
       BrowserFault::Journal, true, false},
      {"no committed page state", [](auto& t) { t.committed_ptr = nullptr; }, BrowserFault::Journal, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    state.pending_effect = complete_record();
    // A fault planted beforehand makes three results distinguishable: cleared by a completed
    // retirement, replaced by Journal when the page state refuses, and untouched when nothing was
    // retired.
    context.sticky_fault = BrowserFaultKind::of(BrowserFault::Settlement);
    c.arrange(*this);
    // Read after arrange and before the call, so it describes the page state the retirement
    // actually met.
    const bool held_one = committed.continuation.has_value();
    EXPECT_EQ(retire_failed_action(context, state, actions, committed_ptr), c.answer);
    EXPECT_EQ(actions.failed_reasons.size(), c.settled ? 1u : 0u);
    if (c.settled) EXPECT_EQ(actions.failed_reasons[0], std::nullopt);
    // A ledger with nothing to settle gives the action back to the slot, but a page state that
    // refuses does not: by then the ledger has settled and the slot stays empty.
    EXPECT_EQ(state.slot.action.has_value(), c.slot_kept);
    if (c.slot_kept) EXPECT_NE(state.slot.state, kActionSlotPending);
    if (c.answer) {
      EXPECT_EQ(context.sticky_fault, BrowserFaultKind::of(BrowserFault::Journal));
    } else if (c.settled && !c.slot_kept) {
      EXPECT_FALSE(context.sticky_fault);
      EXPECT_FALSE(state.pending_effect);
      ASSERT_TRUE(committed.continuation);
      // The empty reason is what marks the continuation as finally failed rather than handed back.
      EXPECT_EQ(committed.continuation->reason, std::nullopt);
      EXPECT_EQ(committed.continuation->fields, actions.failed_settle.record.fields);
    } else {
      EXPECT_EQ(context.sticky_fault, BrowserFaultKind::of(BrowserFault::Settlement));
      EXPECT_EQ(committed.continuation.has_value(), held_one);
    }
  }
}

}  // namespace
}  // namespace nomvel::agent_controller
