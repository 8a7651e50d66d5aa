#include "nomvel/agent_controller/step_loop_rules.hpp"

#include <gtest/gtest.h>

namespace nomvel::agent_controller {
namespace {

using Kind = BrowserOperationKind;

ProposalFingerprint fingerprint_of(std::uint8_t proposal, std::uint8_t page) {
  ProposalFingerprint fingerprint{};
  fingerprint[0] = proposal;
  fingerprint[kProposalIdentityBytes] = page;
  return fingerprint;
}

TEST(StepLoopRuleTest, ProposalFingerprintsRecogniseACarriedOutProposalOnAnUnchangedPage) {
  ProposalFingerprintSet set;
  const auto click_a = fingerprint_of(1, 1);
  EXPECT_FALSE(set.consult(click_a));  // the first time
  set.set_pending(click_a);            // carried out
  EXPECT_TRUE(set.consult(click_a));   // the same proposal on the same page
  EXPECT_FALSE(set.pending());         // the slot is taken by every consult

  set.set_pending(fingerprint_of(2, 1));
  EXPECT_FALSE(set.consult(fingerprint_of(2, 2)));  // the same proposal once the page changed
  EXPECT_TRUE(set.contains(fingerprint_of(2, 1)));
  set.set_pending(fingerprint_of(3, 1));
  EXPECT_FALSE(set.consult(fingerprint_of(4, 1)));  // another proposal: the pending one is not listed
  EXPECT_FALSE(set.contains(fingerprint_of(3, 1)));

  // The list keeps 64 and drops its oldest.
  ProposalFingerprintSet full;
  for (int i = 0; i < 65; ++i) full.insert(fingerprint_of(static_cast<std::uint8_t>(i), 0));
  EXPECT_EQ(full.size(), kRecentProposalFingerprints);
  EXPECT_FALSE(full.contains(fingerprint_of(0, 0)));
  EXPECT_TRUE(full.contains(fingerprint_of(1, 0)));
  EXPECT_TRUE(full.contains(fingerprint_of(64, 0)));
}

TEST(StepLoopRuleTest, RepetitionEndsTheLoopAtTheEighth) {
  const struct {
    bool limits;
    bool navigation_pending;
    bool warned;
  } rows[] = {{true, false, true}, {false, false, false}, {true, true, false}};
  for (const auto& r : rows) {
    RepetitionState state;
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(apply_repetition_rule(state, r.limits, r.navigation_pending));
    EXPECT_FALSE(state.warning);
    ASSERT_TRUE(apply_repetition_rule(state, r.limits, r.navigation_pending));  // the sixth
    EXPECT_EQ(state.warning, r.warned);
    ASSERT_TRUE(apply_repetition_rule(state, r.limits, r.navigation_pending));
    EXPECT_EQ(apply_repetition_rule(state, r.limits, r.navigation_pending),
              std::unexpected(ControllerFaultKind::browser(BrowserFault::ActionProposalLoop)));
  }
  RepetitionState zeroed{7};
  zeroed.repeats = 0;  // a navigation step or a settled action
  EXPECT_TRUE(apply_repetition_rule(zeroed, true, false));
}

TEST(StepLoopRuleTest, TurnAndCallBudgets) {
  const auto turn_limit = std::unexpected(ControllerFaultKind::browser(BrowserFault::TurnLimit));
  const auto authority = std::unexpected(ControllerFaultKind::browser(BrowserFault::Authority));
  const struct {
    const char* label;
    TurnBudget budget;
    Kind proposal;
    bool handover;
    ControllerResult<void> expected;
  } rows[] = {
      {"room left", {true, 4, 6, 2}, Kind::Act, false, {}},
      {"no limits", {false, 9, 1, 0}, Kind::Act, false, {}},
      {"one call left", {true, 4, 6, 1}, Kind::Act, false, turn_limit},
      {"one call left, Extract", {true, 4, 6, 1}, Kind::Extract, false, {}},
      {"one call left, hand-over allowed", {true, 4, 6, 1}, Kind::ShowForHuman, true, {}},
      {"one call left, hand-over not allowed", {true, 4, 6, 1}, Kind::ShowForHuman, false, turn_limit},
      {"last turn", {true, 5, 6, 9}, Kind::Act, false, turn_limit},
      {"budget refuses", {true, 4, 6, std::nullopt}, Kind::Act, false, authority},
      {"budget refuses, Extract", {true, 4, 6, std::nullopt}, Kind::Extract, false, authority},
  };
  for (const auto& r : rows) EXPECT_EQ(check_turn_budget(r.budget, r.proposal, r.handover), r.expected) << r.label;

  EXPECT_TRUE(check_snapshot_budget({true, 4, 6, 2}));
  EXPECT_EQ(check_snapshot_budget({true, 5, 6, 2}), turn_limit);
  EXPECT_EQ(check_snapshot_budget({true, 4, 6, 1}), turn_limit);
  EXPECT_EQ(check_snapshot_budget({true, 255, 255, 2}), turn_limit);  // a full counter never finds room
  EXPECT_TRUE(check_locate_budget({true, 5, 6, 0}));
  EXPECT_EQ(check_locate_budget({true, 6, 6, 9}), turn_limit);
}

TEST(StepLoopRuleTest, KindsRefusedBeforeAnyStep) {
  for (const Kind kind : {Kind::Forward, Kind::Reload, Kind::ResumeAfterHuman}) {
    const auto refused = check_proposal_kind(kind, WorkTaskPhase::Continue, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(fault_text(refused.error()), "Browser(UnsupportedTool(" +
                                               std::string(kind == Kind::Forward  ? "Forward"
                                                           : kind == Kind::Reload ? "Reload"
                                                                                  : "ResumeAfterHuman") +
                                               "))");
  }
  const auto act = check_proposal_kind(Kind::Act, WorkTaskPhase::ReadyForExtraction, true);
  ASSERT_FALSE(act);
  EXPECT_EQ(fault_text(act.error()), "TaskPhase { expected: ReadyForExtraction, proposed: Act }");
  EXPECT_TRUE(check_proposal_kind(Kind::Act, WorkTaskPhase::Continue, false));
  EXPECT_EQ(check_proposal_kind(Kind::FillForm, WorkTaskPhase::Continue, false),
            std::unexpected(ControllerFaultKind::of(FaultKind::Contract)));
  EXPECT_TRUE(check_proposal_kind(Kind::FillForm, WorkTaskPhase::Continue, true));
  EXPECT_TRUE(check_proposal_kind(Kind::Back, WorkTaskPhase::ReadyForExtraction, false));
}

TEST(StepLoopRuleTest, PausesAndWaits) {
  using std::chrono::milliseconds;
  EXPECT_EQ(plain_wait_pause(10'000), milliseconds(3'000));
  EXPECT_EQ(plain_wait_pause(1'200), milliseconds(1'200));
  const platform::Clock::time_point now{std::chrono::seconds(100)};
  EXPECT_TRUE(pause_fits(now, milliseconds(1'500), std::nullopt));
  EXPECT_TRUE(pause_fits(now, milliseconds(1'500), now + milliseconds(1'501)));
  EXPECT_FALSE(pause_fits(now, milliseconds(1'500), now + milliseconds(1'500)));
  EXPECT_FALSE(pause_fits(now, milliseconds(0), now));
}

TEST(StepLoopRuleTest, RefusedActionOutcomes) {
  const struct {
    ControllerFaultKind fault;
    std::optional<ActionOutcomeCode> outcome;
  } rows[] = {
      {ControllerFaultKind::of(FaultKind::ActionDenied), ActionOutcomeCode{17}},
      {ControllerFaultKind::with(FaultKind::EffectRequired, EffectClass::Purchase),
       ActionOutcomeCode{10, EffectClass::Purchase}},
      {ControllerFaultKind::of(FaultKind::AlreadyDone), ActionOutcomeCode{8}},
      {ControllerFaultKind::of(FaultKind::OutcomeUnknown), ActionOutcomeCode{22}},
      {ControllerFaultKind::of(FaultKind::WrongRecipient), ActionOutcomeCode{23}},
      {ControllerFaultKind::of(FaultKind::Shutdown), std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(action_refusal_outcome(r.fault), r.outcome) << fault_text(r.fault);

  std::uint8_t settled = 3;
  EXPECT_EQ(act_without_dispatch(settled, true, false, 9), 17);
  EXPECT_EQ(settled, 0);
  settled = 3;
  EXPECT_EQ(act_without_dispatch(settled, false, false, 9), std::nullopt);  // another class
  EXPECT_EQ(settled, 3);
  settled = 2;
  EXPECT_EQ(act_without_dispatch(settled, true, false, 9), std::nullopt);
  EXPECT_EQ(act_without_dispatch(settled, true, true, 2), 18);
  EXPECT_EQ(act_without_dispatch(settled, true, true, std::nullopt), 18);
  EXPECT_EQ(act_without_dispatch(settled, true, true, 3), std::nullopt);
}

TEST(StepLoopRuleTest, RefusalStreakCountsIdenticalRefusals) {
  RefusalStreak streak;
  const RefusedOutcome denied{{4}, 0, 17, 0, 1};
  EXPECT_FALSE(repeated_refusal_streak(streak, denied));
  EXPECT_FALSE(repeated_refusal_streak(streak, denied));
  EXPECT_TRUE(repeated_refusal_streak(streak, denied));  // the third in a row
  RefusedOutcome other_target = denied;
  other_target.targets = {5};
  EXPECT_FALSE(repeated_refusal_streak(streak, other_target));
  EXPECT_EQ(streak.count, 1);

  // For codes 4 and 10 the detail counts too; for others it does not.
  RefusalStreak effects;
  RefusedOutcome effect{{4}, 0, 10, 1, 1};
  repeated_refusal_streak(effects, effect);
  effect.detail = 2;
  repeated_refusal_streak(effects, effect);
  EXPECT_EQ(effects.count, 1);
  RefusedOutcome plain = denied;
  repeated_refusal_streak(streak, plain);
  plain.detail = 9;
  repeated_refusal_streak(streak, plain);
  EXPECT_EQ(streak.count, 2);

  RefusedOutcome clearing = denied;
  clearing.kind = 5;
  EXPECT_FALSE(repeated_refusal_streak(streak, clearing));
  EXPECT_FALSE(streak.last);
  EXPECT_EQ(streak.count, 0);
}

TEST(StepLoopRuleTest, PersonAsksAndTheirFeedback) {
  using A = PersonAskAnswer;
  const struct {
    const char* label;
    PersonAsk ask;
    A answer;
    std::string_view feedback;
  } rows[] = {
      {"sign-in not needed", {0, true, 1, true, false, 0}, A::SignInOptional, "sign_in_optional"},
      {"sign-in after two refusals", {0, true, 2, true, false, 0}, A::HandOver, ""},
      {"sign-in without host answers", {0, false, 0, true, false, 0}, A::HandOver, ""},
      {"sign-in the port wants", {0, true, 0, false, false, 0}, A::HandOver, ""},
      {"a barely drawn page", {2, false, 5, false, true, 0}, A::PageStillDrawing, "page_still_drawing"},
      {"the person's answer is known", {4, true, 0, false, false, 7}, A::DecisionIsYours, "decision_is_yours"},
      {"the person's answer is not known", {4, true, 0, false, false, 6}, A::HandOver, ""},
      {"answer 7 for another reason", {3, true, 0, false, false, 7}, A::HandOver, ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(answer_person_ask(r.ask), r.answer) << r.label;
    EXPECT_EQ(person_ask_feedback(r.answer), r.feedback) << r.label;
  }
  EXPECT_EQ(kPersonAskPause, std::chrono::milliseconds(1'500));
  EXPECT_EQ(kExtractLoadingPause, std::chrono::milliseconds(2'500));
}

TEST(StepLoopRuleTest, ExtractWaitsForLoadingAndNeedsItsPhase) {
  EXPECT_TRUE(extract_waits_for_loading(true, 1, true));
  EXPECT_FALSE(extract_waits_for_loading(true, 2, true));
  EXPECT_FALSE(extract_waits_for_loading(false, 0, true));
  EXPECT_FALSE(extract_waits_for_loading(true, 0, false));

  using P = WorkTaskPhase;
  const struct {
    const char* label;
    P phase;
    ExtractObjectives objectives;
    bool allowed;
    bool host_answers;
    bool same_page;
    bool passes;
  } rows[] = {
      {"port refuses", P::ReadyForExtraction, {false, true}, false, false, true, false},
      {"third objective, any phase", P::Continue, {true, true}, true, false, false, true},
      {"first objective, ready, same page", P::ReadyForExtraction, {true, false}, true, false, true, true},
      {"first objective, ready, another page", P::ReadyForExtraction, {true, false}, true, false, false, false},
      {"first objective, not ready", P::Continue, {true, false}, true, false, true, false},
      {"no objective, host answers, not ready", P::Continue, {}, true, true, true, false},
      {"no objective, host answers, ready", P::ReadyForExtraction, {}, true, true, false, true},
      {"no objective, no host answers", P::Continue, {}, true, false, false, true},
  };
  for (const auto& r : rows) {
    const auto checked = check_extract_phase(r.phase, r.objectives, r.allowed, r.host_answers, r.same_page);
    EXPECT_EQ(checked.has_value(), r.passes) << r.label;
    if (!checked) {
      EXPECT_EQ(checked.error(), ControllerFaultKind::with(FaultKind::TaskPhase,
                                                           TaskPhaseDetail{r.phase, BrowserOperationKind::Extract}))
          << r.label;
    }
  }
}

TEST(StepLoopRuleTest, LooksAreRefusedWhenTheyRepeat) {
  using V = SnapshotVerdict;
  LookCounters counters;
  EXPECT_EQ(judge_snapshot(counters, false), V::Proceed);
  EXPECT_EQ(judge_snapshot(counters, false), V::Proceed);
  counters.repeated_looks = 1;
  EXPECT_EQ(judge_snapshot(counters, false), V::ThirdLook);  // the third since the last settled action
  EXPECT_EQ(counters.repeated_looks, 0);
  EXPECT_EQ(judge_snapshot(counters, false), V::ThirdLook);

  note_settled_action(counters);
  note_granted_look(counters, true);
  note_granted_look(counters, true);
  EXPECT_EQ(counters.repeated_looks, 2);
  EXPECT_EQ(judge_snapshot(counters, false), V::Proceed);  // a look of another page
  EXPECT_EQ(judge_snapshot(counters, true), V::RepeatedLook);
  EXPECT_EQ(counters.repeated_looks, 0);
  note_granted_look(counters, true);
  note_granted_look(counters, false);
  EXPECT_EQ(counters.repeated_looks, 0);

  LookCounters refused;
  EXPECT_FALSE(refused_look_pauses(refused, true));
  EXPECT_FALSE(refused_look_pauses(refused, true));
  EXPECT_TRUE(refused_look_pauses(refused, true));  // the third refused look: "repeated_look" and a 1.5 s pause
  EXPECT_FALSE(refused_look_pauses(refused, false));
  EXPECT_EQ(loop_feedback::kRepeatedLook, "repeated_look");
  EXPECT_EQ(kRepeatedLookPause, std::chrono::milliseconds(1'500));
}

}  // namespace
}  // namespace nomvel::agent_controller
