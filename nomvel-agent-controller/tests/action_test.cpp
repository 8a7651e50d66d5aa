#include "nomvel/agent_controller/action.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "nomvel/agent_controller/fault_site.hpp"
#include "support/controller_fakes.hpp"

namespace nomvel::agent_controller {
namespace {

using testing::ReleaseCount;
using testing::Released;

struct Turn final : WorkTurnState {
  explicit Turn(int tag) : tag(tag) {}
  int tag;
};
// A part whose release shows in `count`.
HeldPart held_by(ReleaseCount& count) {
  auto held = std::make_shared<Released>();
  held->count = count.count;
  return held;
}

int turn_tag(const TurnStateBox& turn) { return turn ? static_cast<const Turn&>(*turn).tag : -1; }

class RecordingPolicy final : public ActionPolicy {
 public:
  std::expected<PolicyAdmission, PolicyFault> admit_action(const ActionProposal&) override {
    if (action_refusal) return std::unexpected(*action_refusal);
    PolicyAdmission admission;
    admission.identity[0] = 5;
    admission.needs_person = needs_person;
    return admission;
  }
  std::optional<PolicyFault> admit_effect(const PolicyAdmission&, const ActionProposal&) override {
    return effect_refusal;
  }
  std::optional<PolicyFault> release_admission(PolicyAdmission admission) override {
    released.push_back(admission.identity[0]);
    return release_refusal;
  }
  std::optional<PolicyFault> action_refusal, effect_refusal, release_refusal;
  std::optional<HumanNeed> needs_person;
  std::vector<int> released;
};

class RecordingJournal final : public ActionJournal {
 public:
  bool has_progress_ledger() override { return ledger; }
  bool supervisor_records_need(HumanNeed) override { return log("need", supervisor); }
  bool supervisor_records_dispatch() override { return log("dispatch", supervisor); }
  bool run_progress_step() override { return log("progress", progress); }
  bool journal(std::uint8_t kind) override { return log("event " + std::to_string(kind), events); }
  bool log(std::string what, bool answer) {
    calls.push_back(std::move(what));
    return answer;
  }
  bool ledger = true, supervisor = true, progress = true, events = true;
  std::vector<std::string> calls;
};

class ScriptedNative final : public NativeActionPort {
 public:
  std::expected<PreparedNativeAction, NativeFailureRecord> prepare(const ActionProposal&) override {
    ++prepares;
    if (failure) return std::unexpected(NativeFailureRecord{*failure, {7}});
    return PreparedNativeAction{{1, 2}, nullptr};
  }
  std::optional<ActionFailure> failure;
  int prepares = 0;
};

struct BeginRig {
  std::expected<ActionAttempt, ActionFaultDetail> begin(bool with_journal = true) {
    return begin_action_attempt(std::make_unique<Turn>(4), policy, {}, with_journal ? &journal : nullptr, native,
                                outcome, parking);
  }
  RecordingPolicy policy;
  RecordingJournal journal;
  ScriptedNative native;
  std::optional<NativeFailureRecord> outcome;
  TurnStateBox parking;
};

TEST(ActionBeginTest, ABuiltAttemptTakesTheTurnStateAndRecordsItsDispatch) {
  BeginRig rig;
  auto attempt = rig.begin();
  ASSERT_TRUE(attempt);
  EXPECT_EQ(turn_tag(attempt->turn), 4);
  EXPECT_FALSE(rig.parking);
  EXPECT_FALSE(attempt->unrecorded);
  EXPECT_FALSE(attempt->failed || attempt->hold || attempt->current_owner || attempt->failed_owner);
  EXPECT_EQ(attempt->prepared.bytes, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(rig.journal.calls, (std::vector<std::string>{"dispatch", "progress", "event 23"}));

  BeginRig journal_less;
  auto quiet = journal_less.begin(false);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->unrecorded) << "without a journal context nothing is marked";
}

TEST(ActionBeginTest, ADispatchTheSupervisorCouldNotRecordMarksTheAttemptUnrecorded) {
  const std::function<void(RecordingJournal&)> refusals[] = {
      [](RecordingJournal& j) { j.supervisor = false; },
      [](RecordingJournal& j) { j.progress = false; },
      [](RecordingJournal& j) { j.events = false; },
      [](RecordingJournal& j) { j.ledger = false; },
  };
  for (const auto& refuse : refusals) {
    BeginRig rig;
    refuse(rig.journal);
    record_fault_site({"nomvel-agent-controller/earlier", 1});
    auto attempt = rig.begin();
    ASSERT_TRUE(attempt);
    EXPECT_TRUE(attempt->unrecorded);
    if (!rig.journal.ledger) EXPECT_TRUE(read_fault_site().starts_with("nomvel-agent-controller/src/action.cpp:"));
  }
}

TEST(ActionBeginTest, EveryFaultHandsTheTurnStateBackThroughTheParkingSlot) {
  const auto state = ActionFaultDetail{ActionFault::State};
  struct Case {
    const char* name;
    std::function<void(BeginRig&)> change;
    bool with_journal;
    ActionFaultDetail expected;
    std::vector<std::string> journal_calls;
  };
  const Case cases[] = {
      {"policy refusal",
       [](BeginRig& r) { r.policy.action_refusal = PolicyFault::Sealed; },
       true,
       {ActionFault::Policy, PolicyFault::Sealed},
       {}},
      {"person needed, no journal",
       [](BeginRig& r) { r.policy.needs_person = HumanNeed::ScopeExpansion; },
       false,
       {ActionFault::NeedsHuman, HumanNeed::ScopeExpansion},
       {}},
      {"person needed, recorded",
       [](BeginRig& r) { r.policy.needs_person = HumanNeed::ScopeExpansion; },
       true,
       {ActionFault::NeedsHuman, HumanNeed::ScopeExpansion},
       {"need", "progress", "event 31"}},
      {"person needed, no ledger",
       [](BeginRig& r) {
         r.policy.needs_person = HumanNeed::HumanControl;
         r.journal.ledger = false;
       },
       true,
       state,
       {}},
      {"person needed, supervisor refused",
       [](BeginRig& r) {
         r.policy.needs_person = HumanNeed::HumanControl;
         r.journal.supervisor = false;
       },
       true,
       state,
       {"need"}},
      {"person needed, progress refused",
       [](BeginRig& r) {
         r.policy.needs_person = HumanNeed::HumanControl;
         r.journal.progress = false;
       },
       true,
       state,
       {"need", "progress"}},
      {"person needed, event 31 refused",
       [](BeginRig& r) {
         r.policy.needs_person = HumanNeed::HumanControl;
         r.journal.events = false;
       },
       true,
       state,
       {"need", "progress", "event 31"}},
      {"effect refused",
       [](BeginRig& r) { r.policy.effect_refusal = PolicyFault::EffectPending; },
       true,
       {ActionFault::Policy, PolicyFault::EffectPending},
       {}},
      {"native failure",
       [](BeginRig& r) { r.native.failure = ActionFailure::TargetOccluded; },
       true,
       {ActionFault::Failed, ActionFailure::TargetOccluded},
       {"dispatch", "progress", "event 23"}},
      {"native failure, release refused",
       [](BeginRig& r) {
         r.native.failure = ActionFailure::TargetOccluded;
         r.policy.release_refusal = PolicyFault::Lease;
       },
       true,
       {ActionFault::Policy, PolicyFault::Lease},
       {"dispatch", "progress", "event 23"}},
  };
  for (const auto& c : cases) {
    BeginRig rig;
    c.change(rig);
    const auto attempt = rig.begin(c.with_journal);
    ASSERT_FALSE(attempt) << c.name;
    EXPECT_EQ(attempt.error(), c.expected) << c.name;
    EXPECT_EQ(turn_tag(rig.parking), 4) << c.name;
    EXPECT_EQ(rig.journal.calls, c.journal_calls) << c.name;
    const bool prepared = c.expected.fault == ActionFault::Failed || rig.policy.release_refusal;
    EXPECT_EQ(rig.native.prepares, prepared ? 1 : 0) << c.name;
    EXPECT_EQ(rig.policy.released.size(), prepared ? 1u : 0u) << c.name << ": a failed preparation releases";
    EXPECT_EQ(rig.outcome.has_value(), c.expected.fault == ActionFault::Failed) << c.name;
  }
}

// ---- Binding ------------------------------------------------------------------------------------------------

class FixedDigest final : public ApprovalDigest {
 public:
  std::expected<std::array<std::uint8_t, 32>, CheckpointFailure> digest(const PreparedSemanticAction&,
                                                                        const FrameReference&) override {
    if (failure) return std::unexpected(*failure);
    return std::array<std::uint8_t, 32>{9};
  }
  std::optional<CheckpointFailure> failure;
};

FrameReference frame_of(std::uint8_t tag) {
  FrameReference frame;
  frame.identity.ids[0][0] = tag;
  frame.address = "https://shop.example/";
  frame.kind = 1;
  return frame;
}

PreparedSemanticAction action_on(const FrameReference& frame, ReleaseCount& released) {
  PreparedSemanticAction action;
  action.frame = frame;
  action.effect = EffectClass::Read;
  action.verification = ActionVerification::page_changed;
  action.wait = ActionWait::mutation_quiet;
  action.settle_ms = 2'000;
  action.targets = {Id128{1}};
  action.request = {3};
  action.held = held_by(released);
  return action;
}

TEST(ActionBindingTest, ChecksInOrderAndThePreparedActionsAreReleasedOnEveryPath) {
  const auto unsupported =
      ActionFaultDetail{ActionFault::Binding, BindingFailure{BindingFault::UnsupportedVerification}};
  struct Case {
    const char* name;
    std::function<void(PreparedSemanticAction&, FixedDigest&)> change;
    std::optional<ActionFaultDetail> expected;
  };
  const Case cases[] = {
      {"passes", [](PreparedSemanticAction&, FixedDigest&) {}, std::nullopt},
      {"immediate, value changed",
       [](PreparedSemanticAction& a, FixedDigest&) {
         a.wait = ActionWait::immediate;
         a.verification = ActionVerification::value_changed;
       },
       std::nullopt},
      {"frame gone", [](PreparedSemanticAction& a, FixedDigest&) { a.frame.address = "https://other.example/"; },
       ActionFaultDetail{ActionFault::State}},
      {"frame generation differs", [](PreparedSemanticAction& a, FixedDigest&) { a.frame.identity.generation = 1; },
       ActionFaultDetail{ActionFault::State}},
      {"digest fails",
       [](PreparedSemanticAction&, FixedDigest& d) {
         d.failure = CheckpointFailure{CheckpointFault::IncompleteSnapshot};
       },
       ActionFaultDetail{ActionFault::Checkpoint, CheckpointFailure{CheckpointFault::IncompleteSnapshot}}},
      {"semantic_change wait", [](PreparedSemanticAction& a, FixedDigest&) { a.wait = ActionWait::semantic_change; },
       unsupported},
      {"dialog verification",
       [](PreparedSemanticAction& a, FixedDigest&) { a.verification = ActionVerification::dialog; }, unsupported},
      {"navigation_committed verification",
       [](PreparedSemanticAction& a, FixedDigest&) { a.verification = ActionVerification::navigation_committed; },
       unsupported},
      {"destructive effect", [](PreparedSemanticAction& a, FixedDigest&) { a.effect = EffectClass::Destructive; },
       unsupported},
      {"capability boundary effect",
       [](PreparedSemanticAction& a, FixedDigest&) { a.effect = EffectClass::CapabilityBoundary; }, unsupported},
      {"settle 1,999 ms", [](PreparedSemanticAction& a, FixedDigest&) { a.settle_ms = 1'999; },
       ActionFaultDetail{ActionFault::SettleBudget}},
      {"eight targets", [](PreparedSemanticAction& a, FixedDigest&) { a.targets.assign(8, Id128{}); }, std::nullopt},
      {"nine targets", [](PreparedSemanticAction& a, FixedDigest&) { a.targets.assign(9, Id128{}); },
       ActionFaultDetail{ActionFault::Batch, BatchFault::Invariant}},
      {"no targets", [](PreparedSemanticAction& a, FixedDigest&) { a.targets.clear(); },
       ActionFaultDetail{ActionFault::Batch, BatchFault::Invariant}},
  };
  const std::vector<FrameReference> frames = {frame_of(1), frame_of(2)};
  for (const auto& c : cases) {
    ReleaseCount released;
    FixedDigest digest;
    std::vector<PreparedSemanticAction> prepared;
    prepared.push_back(action_on(frames[1], released));
    prepared.push_back(action_on(frames[0], released));
    c.change(prepared[0], digest);
    const auto bound = bind_prepared_action(std::move(prepared), BindingHandles{{1, 2, 3}}, frames, digest);
    if (!c.expected) {
      ASSERT_TRUE(bound) << c.name;
      EXPECT_EQ(bound->handles.handles, (std::array<std::uint64_t, 3>{1, 2, 3}));
      EXPECT_EQ(bound->request, std::vector<std::uint8_t>{3});
      EXPECT_EQ(bound->approval[0], 9);
    } else {
      ASSERT_FALSE(bound) << c.name;
      EXPECT_EQ(bound.error(), *c.expected) << c.name;
    }
    EXPECT_EQ(*released.count, 2) << c.name;
  }

  FixedDigest digest;
  EXPECT_EQ(bind_prepared_action({}, {}, frames, digest).error(), ActionFaultDetail{ActionFault::ActionCount});
  ReleaseCount released;
  std::vector<PreparedSemanticAction> prepared;
  prepared.push_back(action_on(frames[0], released));
  EXPECT_EQ(bind_prepared_action(std::move(prepared), {}, {}, digest).error(), ActionFaultDetail{ActionFault::State})
      << "a snapshot without frames";
}

// ---- Ownership and continuation -----------------------------------------------------------------------------

class ScriptedRevalidation final : public ResultRevalidation {
 public:
  Answer revalidate(const std::optional<ActionResultRecord>&, const OwnerRecord& owner) override {
    owners.push_back(owner);
    return Answer{go_on, revalidated};
  }
  bool go_on = false;
  std::optional<ActionResultRecord> revalidated = ActionResultRecord{3, {}, {}};
  std::vector<OwnerRecord> owners;
};

BoxedAttempt failed_attempt() {
  auto attempt = std::make_unique<ActionAttempt>();
  OwnerRecord owner;
  owner.context[0] = 1;
  owner.document[0] = 2;
  owner.frame[0] = 3;
  owner.generations = {4, 5};
  owner.settlement = SettlementRecord{true, {}};
  attempt->current_owner = owner;
  attempt->failed_owner = owner;
  attempt->failed = true;
  attempt->continuation = ProviderContinuation{{8}, nullptr, Id128{6}};
  attempt->result = ActionResultRecord{1, {}, {}};
  return attempt;
}

const std::function<void(ActionAttempt&)> kBlockers[] = {
    [](ActionAttempt& a) { a.current_owner->context[15] = 1; },
    [](ActionAttempt& a) { a.current_owner->document[0] = 9; },
    [](ActionAttempt& a) { a.current_owner->frame[7] = 9; },
    [](ActionAttempt& a) { a.current_owner->generations[1] = 9; },
    [](ActionAttempt& a) { a.current_owner->settled = true; },
    [](ActionAttempt& a) { a.current_owner->evidence = std::make_shared<int>(1); },
    [](ActionAttempt& a) { a.current_owner->settlement->bytes[0] = 1; },
    [](ActionAttempt& a) { a.current_owner.reset(); },
    [](ActionAttempt& a) { a.failed_owner.reset(); },
    [](ActionAttempt& a) { a.failed = false; },
    [](ActionAttempt& a) { a.pending_effect = EffectRecord{}; },
    [](ActionAttempt& a) { a.settlement_in_flight = true; },
    [](ActionAttempt& a) { a.hold = true; },
    [](ActionAttempt& a) { a.unrecorded = true; },
};

TEST(ActionOwnershipTest, AnAttemptThatMayNotResumeComesBackBoxedAndUnchanged) {
  for (std::size_t i = 0; i < std::size(kBlockers); ++i) {
    ScriptedRevalidation revalidation;
    auto attempt = failed_attempt();
    kBlockers[i](*attempt);
    const auto* address = attempt.get();
    const auto owner_before = attempt->failed_owner;
    auto answer = check_action_owner(std::move(attempt), revalidation);
    ASSERT_TRUE(std::holds_alternative<BoxedAttempt>(answer)) << i;
    const auto& boxed = std::get<BoxedAttempt>(answer);
    EXPECT_EQ(boxed.get(), address) << i;
    EXPECT_EQ(boxed->failed_owner, owner_before) << i;
    EXPECT_EQ(boxed->result, (ActionResultRecord{1, {}, {}})) << i;
    EXPECT_TRUE(revalidation.owners.empty()) << i;
  }
}

TEST(ActionOwnershipTest, TheOwnerResumesWithTheRevalidatedResult) {
  ScriptedRevalidation revalidation;
  auto final_answer = check_action_owner(failed_attempt(), revalidation);
  ASSERT_TRUE(std::holds_alternative<FinalResult>(final_answer));
  EXPECT_EQ(std::get<FinalResult>(final_answer).result, revalidation.revalidated);
  ASSERT_EQ(revalidation.owners.size(), 1u);
  EXPECT_EQ(revalidation.owners[0].generations, (std::array<std::uint8_t, 2>{4, 5}));

  revalidation.go_on = true;
  auto waiting = check_action_owner(failed_attempt(), revalidation);
  ASSERT_TRUE(std::holds_alternative<BoxedAttempt>(waiting));
  EXPECT_EQ(std::get<BoxedAttempt>(waiting)->result, revalidation.revalidated);
  EXPECT_FALSE(std::get<BoxedAttempt>(waiting)->failed_owner) << "the failed owner was taken out";

  // An unfinished settlement of the failed owner keeps the attempt waiting.
  auto unfinished = failed_attempt();
  unfinished->failed_owner->settlement->finished = false;
  unfinished->current_owner = unfinished->failed_owner;
  EXPECT_TRUE(std::holds_alternative<BoxedAttempt>(check_action_owner(std::move(unfinished), revalidation)));
}

std::array<std::uint8_t, kHandedBackOutcomeBytes> outcome_bytes(BindingFault fault) {
  return {static_cast<std::uint8_t>(fault), 0, 0, 0, 0, 0};
}

TEST(ActionContinuationTest, TheFirstFormHandsBackDispatchRejectedBelowTwoStepsUnlessStrict) {
  struct Case {
    std::uint8_t steps;
    bool strict;
    bool handed_back;
  };
  for (const auto& c :
       {Case{0, false, true}, Case{1, false, true}, Case{2, false, false}, Case{2, true, true}, Case{9, true, true}}) {
    ScriptedRevalidation revalidation;
    auto attempt = failed_attempt();
    attempt->step_count = c.steps;
    auto answer = resume_with_continuation(std::move(attempt), c.strict, revalidation);
    ASSERT_EQ(std::holds_alternative<HandedBackContinuation>(answer), c.handed_back) << int{c.steps} << c.strict;
    if (c.handed_back) {
      const auto& handed = std::get<HandedBackContinuation>(answer);
      EXPECT_EQ(handed.outcome, outcome_bytes(BindingFault::DispatchRejected));
      EXPECT_EQ(handed.continuation.call_identity, Id128{6});
    }
  }
}

TEST(ActionContinuationTest, TheSecondFormHandsBackUnverifiedOrOutcomeUnknownByStepCount) {
  struct Case {
    std::uint8_t steps;
    bool step_flag;
    std::optional<BindingFault> outcome;
  };
  for (const auto& c :
       {Case{0, false, BindingFault::Unverified}, Case{1, false, std::nullopt}, Case{1, true, BindingFault::Unverified},
        Case{2, true, BindingFault::OutcomeUnknown}, Case{5, true, BindingFault::OutcomeUnknown}}) {
    ScriptedRevalidation revalidation;
    auto attempt = failed_attempt();
    attempt->step_count = c.steps;
    attempt->failed_owner->settlement->finished = false;  // not required here
    attempt->current_owner = attempt->failed_owner;
    auto answer = resume_with_continuation_step(std::move(attempt), c.step_flag, revalidation);
    ASSERT_EQ(std::holds_alternative<HandedBackContinuation>(answer), c.outcome.has_value()) << int{c.steps};
    if (c.outcome) EXPECT_EQ(std::get<HandedBackContinuation>(answer).outcome, outcome_bytes(*c.outcome));
  }

  ScriptedRevalidation revalidation;
  auto unsettled = failed_attempt();
  unsettled->failed_owner->settlement.reset();
  unsettled->current_owner = unsettled->failed_owner;
  EXPECT_TRUE(
      std::holds_alternative<BoxedAttempt>(resume_with_continuation_step(std::move(unsettled), true, revalidation)))
      << "the second form needs the failed owner's settlement record";

  auto without = failed_attempt();
  without->continuation.reset();
  EXPECT_TRUE(std::holds_alternative<BoxedAttempt>(resume_with_continuation(std::move(without), true, revalidation)));

  revalidation.go_on = true;
  auto waiting = resume_with_continuation(failed_attempt(), false, revalidation);
  ASSERT_TRUE(std::holds_alternative<BoxedAttempt>(waiting));
  EXPECT_EQ(std::get<BoxedAttempt>(waiting)->result, revalidation.revalidated);
}

TEST(ActionContinuationTest, HandingBackCarriesTheFaultItsDetailAndFourZeroBytes) {
  ReleaseCount route;
  auto attempt = std::move(*failed_attempt());
  attempt.continuation->route = held_by(route);
  attempt.admission.lease = held_by(route);
  auto handed = hand_back_continuation(std::move(attempt), BindingFault::TaskEffectMismatch, 4);
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->outcome,
            (std::array<std::uint8_t, 6>{static_cast<std::uint8_t>(BindingFault::TaskEffectMismatch), 4, 0, 0, 0, 0}));
  EXPECT_EQ(*route.count, 1) << "the admission is released, the route travels with the continuation";
  handed.reset();
  EXPECT_EQ(*route.count, 2);

  auto without = std::move(*failed_attempt());
  without.continuation.reset();
  EXPECT_FALSE(hand_back_continuation(std::move(without), BindingFault::Unverified, 0));
}

TEST(ActionContinuationTest, TheOutcomeIsTakenOnlyWithAContinuationAndAnOutcomeKind) {
  auto attempt = std::move(*failed_attempt());
  attempt.result = ActionResultRecord{7, ActionOutcomeRecord{{1}}, Id128{2}};
  attempt.evidence_identity = Id128{3};
  auto taken = take_continuation_outcome(std::move(attempt));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->first.call_identity, Id128{6});
  EXPECT_EQ(taken->second->kind, 7);
  EXPECT_EQ(taken->second->outcome, ActionOutcomeRecord{{1}});
  EXPECT_EQ(taken->second->identity, Id128{2});
  EXPECT_EQ(taken->second->evidence_identity, Id128{3});

  ReleaseCount route;
  auto kindless = std::move(*failed_attempt());
  kindless.result->outcome_kind.reset();
  kindless.continuation->route = held_by(route);
  EXPECT_FALSE(take_continuation_outcome(std::move(kindless)));
  EXPECT_EQ(*route.count, 1) << "the continuation is released";

  auto without = std::move(*failed_attempt());
  without.continuation.reset();
  EXPECT_FALSE(take_continuation_outcome(std::move(without)));
}

class ScriptedCollector final : public StreamTextCollector {
 public:
  bool collect(StreamTextEvent event) override {
    texts.insert(texts.end(), event.texts.begin(), event.texts.end());
    return accept;
  }
  bool accept = true;
  std::vector<std::string> texts;
};

TEST(ActionStreamTextTest, ARefusingCollectorStopsTheStream) {
  ScriptedCollector collector;
  EXPECT_TRUE(guard_stream_text(&collector, {{"a"}}));
  collector.accept = false;
  EXPECT_FALSE(guard_stream_text(&collector, {{"b"}}));
  EXPECT_EQ(collector.texts, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(guard_stream_text(nullptr, {{"c"}}));
}

}  // namespace
}  // namespace nomvel::agent_controller
