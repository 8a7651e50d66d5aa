/*
 * Checks, on one small fake page, when evidence gathered after an action proves the condition that
 * its approval names, and which numeric code comes back when it does not. VerifyFixture holds an
 * approval, a settle entry for the same action and the approval checks; each case bends one of
 * these or the evidence and calls verify_action_outcome. Two neighbours are covered as well:
 * plan_verification_evidence, which picks the kind of evidence to gather, and
 * accept_page_change_fallback, which may turn a failed verification into an outcome. The approval
 * and the entry must describe the same action, so tests swap approvals through use().
 */
#include "nomvel/agentic/observation/semantic_action_verification.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "action_records.hpp"
#include "keyed_approval_checks.hpp"
#include "snapshot_builder.hpp"

namespace {

using namespace nomvel::agentic::observation;
namespace w = nomvel::agentic::wires;
using snapshot_testing::NodeRow;

// The page shop.test; the target of each case is the node with runtime key 100 + its row.
std::vector<NodeRow> verify_page_rows(std::uint8_t checkbox_states = 0, std::string email = "old@shop.test") {
  return {
      {.role = SemanticRole::Document, .name = "Shop"},
      {.role = SemanticRole::Landmark, .parent = 0, .landmark = LandmarkKind::Form},
      {.role = SemanticRole::Checkbox, .parent = 1, .name = "Agree", .states = checkbox_states,
       .operations = kOpClick},
      {.role = SemanticRole::Textbox, .parent = 1, .name = "Email", .value = email, .operations = kOpFill},
      {.role = SemanticRole::Button, .parent = 1, .name = "Go", .operations = kOpClick},
  };
}

// Starts as a click on the checkbox (key 102) that should end up checked, already settled. Tests
// with another target row that is looked up by role must also set checks.target_role, because
// use() leaves it alone.
struct VerifyFixture {
  // The entry copies the approval's action so that both name the same one. QuietMet is a status
  // that lets verification go on, and settled_at 40 is the lower bound for the time of the
  // evidence.
  VerifyFixture() : approval(approval_for(ActionKind::Click, 102, w::TargetStateCondition{w::TargetState::Checked, true})) {
    entry = action_testing::settle_entry(1, 200, 201);
    entry.action = approval.action;
    entry.status = SettleCode::QuietMet;
    entry.settled_at = 40;
  }

  // The digest is taken over the default rows at generation 4: unchecked box, old email, button
  // present. That is the page before the action, so a later frame built from the same default rows
  // counts as unchanged content.
  static ApprovalFacts approval_for(ActionKind kind, std::uint64_t runtime_key, w::VerificationWire verification) {
    const auto bound = snapshot_testing::page_identity(1, "https://shop.test/", 1);
    auto action = action_testing::action_identity(1);
    action.kind = kind;
    action.target.runtime_key = runtime_key;
    ApprovalFacts facts{.action = action, .bound_identity = bound};
    facts.verification = std::move(verification);
    facts.frame_invocation = 6;
    facts.frame_generation = 4;
    facts.frame_digest = approval_testing::KeyedApprovalChecks{}.frame_content_digest(snapshot_testing::frame_of(bound, 4, verify_page_rows()));
    return facts;
  }
  // Replaces the approval and the entry's action together; if only one changed, verification would
  // stop at code 20 before it reached the condition. Status and settle time stay as they were.
  // Facts are taken by value, so a test that edits its own copy has to call this again.
  void use(ApprovalFacts facts) {
    approval = std::move(facts);
    entry.action = approval.action;
  }
  // The next look of the bound document (invocation 7, generation 5).
  SemanticFrame fresh(std::vector<NodeRow> rows = verify_page_rows()) const {
    return snapshot_testing::frame_of(approval.bound_identity, 5, rows);
  }
  // Kind 3 goes with FrameEvidence, as 4 does with values and 0 with navigation. The default time
  // 100 lies inside the accepted span from 40 to 5'000, and wait 201 is the one given to
  // settle_entry.
  ActionEvidence frame_evidence(SemanticFrame frame, std::uint64_t at = 100) const {
    return ActionEvidence{.kind = 3, .holds = FrameEvidence{std::move(frame)}, .wait_id = 201, .observed_at = at};
  }
  std::expected<VerifiedOutcome, VerificationFailure> verify(const ActionEvidence& evidence) const {
    return verify_action_outcome(entry, approval, evidence, checks);
  }
  // Success becomes 0, so a test that expects a code also fails when the evidence is wrongly
  // accepted.
  std::uint8_t failure(const ActionEvidence& evidence) const {
    const auto outcome = verify(evidence);
    return outcome ? 0 : outcome.error().code;
  }

  // The role has to agree with the row that is targeted: a checkbox for key 102. A different role
  // in the frame gives code 26.
  approval_testing::KeyedApprovalChecks checks = [] {
    approval_testing::KeyedApprovalChecks checks;
    checks.target_role = SemanticRole::Checkbox;
    return checks;
  }();
  ApprovalFacts approval;
  SettleEntry entry = action_testing::settle_entry(1, 200, 201);
};

TEST(ActionVerification, TargetStateReadsTheCheckedBitOfTheFreshTarget) {
  VerifyFixture f;
  const auto checked = f.verify(f.frame_evidence(f.fresh(verify_page_rows(kStateChecked))));
  ASSERT_TRUE(checked);
  // std::get throws when the proof holds another alternative, so this also pins that a target
  // state is proved by the node itself.
  EXPECT_EQ(std::get<SemanticNode>(checked->proof).runtime_key, 102u);
  // Code 30 means that the evidence was usable but the condition did not hold.
  EXPECT_EQ(f.failure(f.frame_evidence(f.fresh(verify_page_rows(0)))), 30);

  // A frame that did not capture everything is not evidence, unless the very next look read the target's field whole.
  auto partial = snapshot_testing::frame_of(f.approval.bound_identity, 5, verify_page_rows(kStateChecked),
                                            Completeness::TruncatedNodes);
  EXPECT_EQ(f.failure(f.frame_evidence(partial)), 28);
  // Row 2 is the target with key 102. Its own field being complete makes up for the truncated rest
  // of the frame.
  partial.nodes[2].field_complete = true;
  EXPECT_TRUE(f.verify(f.frame_evidence(partial)));
  // The approval's frame was invocation 6, so only 7 is the very next look; at 9 the complete
  // field no longer helps.
  partial.invocation = 9;
  EXPECT_EQ(f.failure(f.frame_evidence(partial)), 28);
}

TEST(ActionVerification, TimingWaitAndSettleStatusComeFirst) {
  VerifyFixture f;
  const auto good = f.fresh(verify_page_rows(kStateChecked));
  // The upper limit is inclusive: 5'000 passes below and 5'001 is too late. At the other end, 39
  // is before the settle time of 40.
  EXPECT_EQ(f.failure(f.frame_evidence(good, 5'001)), 22);
  EXPECT_EQ(f.failure(f.frame_evidence(good, 39)), 21);
  EXPECT_TRUE(f.verify(f.frame_evidence(good, 5'000)));
  auto other_wait = f.frame_evidence(good);
  other_wait.wait_id = 9;
  EXPECT_EQ(f.failure(other_wait), 19);

  struct Case {
    SettleCode status;
    std::uint8_t code;
  };
  // The frame would prove the condition, so these codes come from the status alone. The failure
  // must also carry the entry back unchanged.
  for (const auto& c : {Case{SettleCode::Waiting, 17}, Case{SettleCode::DeadlineReached, 12}}) {
    auto entry = f.entry;
    entry.status = c.status;
    const auto outcome = verify_action_outcome(entry, f.approval, f.frame_evidence(good), f.checks);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, c.code);
    EXPECT_EQ(outcome.error().entry, entry);
  }
  auto other_action = f.entry;
  // Flipping one bit makes the digest differ whatever its value, which is enough for the entry to
  // count as another action.
  other_action.action.digest[0] ^= 1;
  EXPECT_EQ(verify_action_outcome(other_action, f.approval, f.frame_evidence(good), f.checks).error().code, 20);
}

TEST(ActionVerification, FillNeedsAChangeToExactlyTheInput) {
  VerifyFixture f;
  auto facts = VerifyFixture::approval_for(ActionKind::Fill, 103, w::TargetValueMatchesInputCondition{});
  facts.fill_text = "new@shop.test";
  facts.recorded_value = std::string("old@shop.test");
  f.use(facts);
  f.checks.target_role = SemanticRole::Textbox;
  // Takes the text before, the text after and what the fresh frame shows in the field, so a test
  // can make the reported text and the page disagree.
  const auto values = [&](std::string before, std::string after, std::string field_now) {
    return ActionEvidence{.kind = 4,
                          .holds = ValuesEvidence{before, after, f.fresh(verify_page_rows(0, field_now))},
                          .wait_id = 201,
                          .observed_at = 100};
  };
  EXPECT_TRUE(f.verify(values("old@shop.test", "new@shop.test", "new@shop.test")));
  // The reported text and the page agree with each other here, but neither is the approved input.
  EXPECT_EQ(f.failure(values("old@shop.test", "other@shop.test", "other@shop.test")), 30);
  EXPECT_EQ(f.failure(values("old@shop.test", "new@shop.test", "other@shop.test")), 30) << "after text not native";
  // A text of 4'097 characters is refused with its own code, 29, rather than as an unmet
  // condition.
  EXPECT_EQ(f.failure(values(std::string(4'097, 'a'), "new@shop.test", "new@shop.test")), 29);
  // A fill is proved by values, so a plain frame is the wrong kind of evidence and gives 23.
  EXPECT_EQ(f.failure(f.frame_evidence(f.fresh())), 23);

  // The recorded value moves along with the before text, so the two still agree and the lack of
  // change is what fails.
  facts.recorded_value = std::string("new@shop.test");
  f.use(facts);
  EXPECT_EQ(f.failure(values("new@shop.test", "new@shop.test", "new@shop.test")), 30)
      << "a field that already held the input proves nothing";
}

TEST(ActionVerification, PageDialogsByTheirSample) {
  VerifyFixture f;
  f.use(VerifyFixture::approval_for(ActionKind::Click, 104, w::PageDialogClosedCondition{}));
  // The sample names the frame of the approval, invocation 6 and generation 4, although it travels
  // in the fresh frame of generation 5. Its action number must be 201.
  const auto with_dialogs = [&](std::vector<std::uint64_t> before, std::vector<std::uint64_t> after,
                                std::uint64_t action_number = 201) {
    auto frame = f.fresh();
    frame.dialog_sample = PageDialogSample{.action_number = action_number,
                                           .invocation = 6,
                                           .generation = 4,
                                           .before = std::move(before),
                                           .after = std::move(after)};
    return f.frame_evidence(std::move(frame));
  };
  EXPECT_TRUE(f.verify(with_dialogs({7}, {})));
  EXPECT_EQ(f.failure(with_dialogs({7, 8}, {})), 30) << "two dialogs were visible before";
  EXPECT_EQ(f.failure(with_dialogs({7}, {7})), 30);
  EXPECT_EQ(f.failure(with_dialogs({7}, {}, 202)), 24) << "a sample of another action";
  // A dialog condition without a sample is merely unmet, unlike a scroll, where the same gap gives
  // 24.
  EXPECT_EQ(f.failure(f.frame_evidence(f.fresh())), 30) << "no sample";

  f.use(VerifyFixture::approval_for(ActionKind::Click, 104, w::PageDialogOpenedCondition{}));
  // Opening needs a dialog that was not there before: 9 is new beside 7. The reverse order only
  // loses one and fails.
  EXPECT_TRUE(f.verify(with_dialogs({7}, {7, 9})));
  EXPECT_EQ(f.failure(with_dialogs({7, 9}, {7})), 30);
}

TEST(ActionVerification, ScrollByTheFramesSample) {
  VerifyFixture f;
  auto facts = VerifyFixture::approval_for(ActionKind::Scroll, 104, w::ScrollPositionChangedCondition{});
  facts.scroll_direction = w::ScrollDirection::Down;
  facts.scroll_amount = w::ScrollAmount::Page;
  f.use(facts);
  // The sample starts at y 100, so 900 is a move down by 800 and 50 a move up by 50. The
  // visibility flag stays empty unless a case states it.
  const auto sampled = [&](std::int64_t y_after, std::optional<bool> visible) {
    auto frame = f.fresh();
    frame.scroll_sample = ScrollSample{.action_number = 201,
                                       .invocation = 6,
                                       .generation = 4,
                                       .target_key = 104,
                                       .before = {0, 100},
                                       .after = {0, y_after},
                                       .visible = visible};
    return f.frame_evidence(std::move(frame));
  };
  EXPECT_TRUE(f.verify(sampled(900, std::nullopt)));
  EXPECT_EQ(f.failure(sampled(900, true)), 30) << "stating visibility is an into-view answer";
  EXPECT_EQ(f.failure(sampled(50, std::nullopt)), 30) << "moved up";
  EXPECT_EQ(f.failure(sampled(kMaxScrollOffset + 1, std::nullopt)), 30);
  EXPECT_EQ(f.failure(f.frame_evidence(f.fresh())), 24) << "no sample";

  // For IntoView the flag turns from forbidden into required: the same move to 900 passes with
  // true and fails with false.
  facts.scroll_amount = w::ScrollAmount::IntoView;
  f.use(facts);
  EXPECT_TRUE(f.verify(sampled(900, true)));
  EXPECT_EQ(f.failure(sampled(900, false)), 30);

  f.use(VerifyFixture::approval_for(ActionKind::Click, 104, w::ScrollPositionChangedCondition{}));
  EXPECT_EQ(f.failure(sampled(900, std::nullopt)), 20) << "only a scroll verifies a scroll";
}

TEST(ActionVerification, NavigationNeedsTheSuccessorKey) {
  VerifyFixture f;
  f.use(VerifyFixture::approval_for(ActionKind::Click, 104, w::NavigationCommittedCondition{}));
  const auto before = f.approval.action.page;  // counters 3, 1, 4, 1, 5
  const auto navigated = [&](PageContextKey after) {
    return ActionEvidence{.kind = 0, .holds = NavigationEvidence{before, after}, .wait_id = 201, .observed_at = 100};
  };
  auto successor = before;
  // From 3, 1, 4, 1, 5 a valid successor keeps the first and fifth counters, raises the second and
  // fourth by one and sets the third back to 1.
  successor.counters = {3, 2, 1, 2, 5};
  EXPECT_TRUE(f.verify(navigated(successor)));
  struct Case {
    const char* what;
    std::size_t counter;
    std::uint64_t value;
  };
  for (const auto& c : {Case{"first counter moved", 0, 4}, Case{"second two higher", 1, 3},
                        Case{"third not 1", 2, 4}, Case{"fourth equal", 3, 1}, Case{"fifth moved", 4, 6}}) {
    // Each case starts again from the valid successor and spoils one counter, so the failure can
    // be traced to that rule.
    auto after = successor;
    after.counters[c.counter] = c.value;
    EXPECT_EQ(f.failure(navigated(after)), 24) << c.what;
  }
  auto other_context = successor;
  // The counters are still right here; a single changed bit in one of the ids is enough to refuse
  // the key.
  other_context.ids[2][0] ^= 1;
  EXPECT_EQ(f.failure(navigated(other_context)), 24);
  EXPECT_EQ(f.failure(f.frame_evidence(f.fresh())), 23);
  // A committed navigation is shown by an event, so the planner cannot offer a frame or values for
  // it.
  EXPECT_EQ(plan_verification_evidence(f.approval, f.fresh(), f.checks).error(), kEvidenceNeedsEvent);
}

TEST(ActionVerification, TargetLookupFailuresMapToCodes) {
  const std::pair<std::uint8_t, std::uint8_t> table[] = {{0, 24}, {1, 25}, {2, 26}, {3, 26},
                                                         {4, 26}, {5, 27}, {6, 26}};
  // The cast makes the message print a number, since a std::uint8_t would be streamed as a
  // character.
  for (const auto& [lookup, code] : table) EXPECT_EQ(verification_lookup_code(lookup), code) << int{lookup};

  VerifyFixture f;
  // The box is checked, so the condition itself would hold and the codes below come from looking
  // up the target.
  auto rows = verify_page_rows(kStateChecked);
  rows[2].sensitivity = Sensitivity::Secret;
  EXPECT_EQ(f.failure(f.frame_evidence(f.fresh(rows))), 27);
  rows = verify_page_rows(kStateChecked);
  rows[2].role = SemanticRole::Radio;
  EXPECT_EQ(f.failure(f.frame_evidence(f.fresh(rows))), 26);
  // Keeping two rows drops key 102, so the lookup finds no target and gives 25 instead of 26.
  rows.resize(2);
  EXPECT_EQ(f.failure(f.frame_evidence(f.fresh(rows))), 25);
}

TEST(ActionVerification, PageChangeFallbackRescuesOnlyReadGestures) {
  VerifyFixture f;
  f.use(VerifyFixture::approval_for(ActionKind::Click, 104, w::TargetStateCondition{w::TargetState::Expanded, true}));
  f.checks.target_role = SemanticRole::Button;
  auto rows = verify_page_rows();
  // Dropping row 4 removes key 104 and yields code 25, a failure that the fallback can rescue. The
  // renamed field changes the content as well.
  rows.resize(4);  // the button is gone
  rows[3].name = "Thanks";
  const auto changed = f.fresh(rows);
  const auto failed = f.verify(f.frame_evidence(changed));
  ASSERT_FALSE(failed);
  ASSERT_EQ(failed.error().code, 25);

  const auto rescued = accept_page_change_fallback(failed.error(), f.approval, changed, f.checks);
  ASSERT_TRUE(rescued);
  EXPECT_EQ(rescued->status, SettleCode::QuietMet);

  struct Case {
    const char* what;
    ActionKind kind;
    w::ActionEffect effect;
    std::uint8_t code;
    bool page_changed;
    bool same_content;
  };
  // Variations on the rescued case, each with a reason to refuse it. The failure has to come back
  // with the code it went in with.
  const Case kept[] = {
      {"a fill", ActionKind::Fill, w::ActionEffect::Read, 25, false, false},
      {"a write effect", ActionKind::Click, w::ActionEffect::LocalWrite, 25, false, false},
      {"page_changed failing with 30", ActionKind::Click, w::ActionEffect::Read, 30, true, false},
      {"a code not rescued", ActionKind::Click, w::ActionEffect::Read, 27, false, false},
      {"the content did not change", ActionKind::Click, w::ActionEffect::Read, 25, false, true},
  };
  for (const auto& c : kept) {
    SCOPED_TRACE(c.what);
    auto facts = f.approval;
    facts.action.kind = c.kind;
    facts.effect = c.effect;
    if (c.page_changed) facts.verification = w::PageChangedCondition{};
    auto failure = failed.error();
    failure.code = c.code;
    // f.fresh() has the same rows as the digest in the approval and differs in generation, which
    // does not count as a change of content.
    const auto frame = c.same_content ? f.fresh() : changed;
    const auto answer = accept_page_change_fallback(failure, facts, frame, f.checks);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, c.code);
  }
  auto late = failed.error();
  // The fallback keeps the same time limit as verification, so a changed page seen at 5'001
  // rescues nothing.
  late.observed_at = 5'001;
  EXPECT_FALSE(accept_page_change_fallback(late, f.approval, changed, f.checks));
}

TEST(ActionVerification, PlansFramesOrValues) {
  VerifyFixture f;
  EXPECT_EQ(plan_verification_evidence(f.approval, f.fresh(), f.checks)->kind, 3);
  auto rows = verify_page_rows();
  rows.resize(2);
  // The planner answers 1 for an absent target, while verification reports 25 for it, the code
  // that verification_lookup_code gives for 1.
  EXPECT_EQ(plan_verification_evidence(f.approval, f.fresh(rows), f.checks).error(), 1) << "the target is gone";

  auto facts = VerifyFixture::approval_for(ActionKind::Fill, 103, w::TargetValueMatchesInputCondition{});
  facts.recorded_value = std::string("old@shop.test");
  f.use(facts);
  f.checks.target_role = SemanticRole::Textbox;
  const auto plan = plan_verification_evidence(f.approval, f.fresh(verify_page_rows(0, "new@shop.test")), f.checks);
  // The plan is tested before its values are read, and ASSERT ends the test here if either is
  // absent, so the lines below can dereference both.
  ASSERT_TRUE(plan && plan->values);
  EXPECT_EQ(plan->kind, 4);
  // The recorded text comes from the approval and the current text from the fresh frame.
  EXPECT_EQ(plan->values->recorded, "old@shop.test");
  EXPECT_EQ(plan->values->current, "new@shop.test");
}

}  // namespace
