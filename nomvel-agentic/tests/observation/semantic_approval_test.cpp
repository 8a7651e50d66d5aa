#include "nomvel/agentic/observation/semantic_approval.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent_protocol/digest_testing.hpp"
#include "observation/action_page.hpp"

namespace {

using namespace nomvel::agentic::observation;
using namespace action_page;
using agent_protocol_testing::hex;

const SemanticFrame& page_frame(const ActionPage& page) { return page.observation.snapshot.frames[0]; }

NodeApproval key_of(std::uint8_t nonce_byte, std::uint16_t key) {
  NodeApproval approval;
  approval.nonce.fill(nonce_byte);
  approval.key = key;
  return approval;
}

const auto kSelection = ActionVerification::of(VerificationKind::TargetSelectionMatchesOption);

TEST(PreparedApproval, RefusesWhatChangedSinceBinding) {
  const ActionPage page;
  const auto uncheck = proposal(ClickPayload{kCheckbox}, ActionVerification::target_state(kChecked, false));
  const auto fill_blank = fill(kBlank, "abc");
  const auto close = proposal(ClickPayload{kClose}, ActionVerification::of(VerificationKind::PageDialogClosed));
  const auto select_blue = proposal(SelectPayload{kColour, kBlue}, kSelection);
  struct Case {
    const char* name;
    ProposedPageAction action;
    std::function<void(SemanticFrame&)> change;
    std::optional<std::uint8_t> refusal;
  };
  const auto node = [](SemanticFrame& frame, std::uint16_t ref) -> SemanticNode& { return frame.nodes[ref - 1]; };
  const std::vector<Case> cases = {
      {"unchanged", uncheck, [](SemanticFrame&) {}, std::nullopt},
      // Unchecked now would also satisfy the verification: the changed state is found first.
      {"checkbox state changed", uncheck, [&](SemanticFrame& f) { node(f, kCheckbox).states = 0; }, 2},
      {"gained focus", uncheck, [&](SemanticFrame& f) { node(f, kCheckbox).states |= kStateFocused; }, std::nullopt},
      {"disabled", uncheck, [&](SemanticFrame& f) { node(f, kCheckbox).states |= kStateDisabled; }, 4},
      {"operation lost", uncheck, [&](SemanticFrame& f) { node(f, kCheckbox).operations = kOpPress; }, 3},
      {"renamed", uncheck, [&](SemanticFrame& f) { node(f, kCheckbox).name = "Unsubscribe"; }, 2},
      {"gone", uncheck, [&](SemanticFrame& f) { node(f, kCheckbox).runtime_key = 9'999; }, 1},
      {"other document", uncheck, [](SemanticFrame& f) { f.identity = page_identity(2); }, 0},
      {"older frame", uncheck, [](SemanticFrame& f) { f.generation = 7; }, 0},
      {"incomplete field", uncheck,
       [&](SemanticFrame& f) {
         f.completeness = Completeness::TruncatedText;
         node(f, kCheckbox).field_complete = false;
       },
       7},
      {"complete frame ignores the flag", uncheck, [&](SemanticFrame& f) { node(f, kCheckbox).field_complete = false; },
       std::nullopt},
      {"dialog closed, dialog gone", close, [&](SemanticFrame& f) { f.nodes[11].role = SemanticRole::Group; }, 2},
      {"dialog closed, still inside", close, [](SemanticFrame&) {}, std::nullopt},
      {"option gone", select_blue, [&](SemanticFrame& f) { node(f, kBlue).runtime_key = 9'999; }, 6},
      {"option moved", select_blue, [&](SemanticFrame& f) { node(f, kBlue).parent = 0; }, 6},
      {"option selected since", select_blue, [&](SemanticFrame& f) { node(f, kBlue).states = kStateSelected; }, 6},
      {"fill value now holds", fill_blank, [&](SemanticFrame& f) { node(f, kBlank).value = std::string("abc"); }, 9},
      {"fill value redacted", fill_blank, [&](SemanticFrame& f) { node(f, kBlank).value = RedactedValue{}; }, 5},
      {"fill value absent", fill_blank, [&](SemanticFrame& f) { node(f, kBlank).value = NoValue{}; }, 2},
      {"fill became secret", fill_blank, [&](SemanticFrame& f) { node(f, kBlank).sensitivity = Sensitivity::Secret; },
       5},
  };
  for (const Case& c : cases) {
    const PreparedPageAction action = prepared_on(page, c.action);
    SemanticFrame frame = page_frame(page);
    c.change(frame);
    const auto approval = prepare_approval(action, frame);
    if (c.refusal) {
      EXPECT_FALSE(approval) << c.name;
      if (!approval) EXPECT_EQ(approval.error(), *c.refusal) << c.name;
    } else {
      EXPECT_TRUE(approval) << c.name << " refused " << int(approval.error());
    }
  }
}

TEST(PreparedApproval, ProvesKeyedTargetsAndFallsBackToTheGuard) {
  const ActionPage page;
  const PreparedPageAction select = prepared_on(page, proposal(SelectPayload{kColour, kBlue}, kSelection));
  struct Case {
    const char* name;
    NodeApproval option;
    std::uint16_t kind;
  };
  const std::vector<Case> cases = {
      {"same nonce, two keys", key_of(0x11, 8), kProofTargetAndOptionKeys},
      {"another nonce", key_of(0x22, 8), kProofNone},
      {"the target's key", key_of(0x11, 7), kProofNone},
  };
  for (const Case& c : cases) {
    SemanticFrame frame = page_frame(page);
    frame.nodes[kColour - 1].approval = key_of(0x11, 7);
    frame.nodes[kBlue - 1].approval = c.option;
    const auto approval = prepare_approval(select, frame);
    ASSERT_TRUE(approval) << c.name;
    EXPECT_EQ(approval->proof.kind, c.kind) << c.name;
    const ActionDigest guard =
        action_guard_digest(select, frame.invocation, frame.generation, frame.nodes[kColour - 1].value, 0, true, 0);
    const ActionDigest expected =
        c.kind == kProofNone ? guard : approval_proof_digest(guard, key_of(0x11, 7).nonce, 7, 8);
    EXPECT_EQ(approval->approval_digest, expected) << c.name;
    EXPECT_TRUE(approval->option_descriptor) << c.name;
    EXPECT_EQ(approval->frame_digest, frame_content_digest(frame)) << c.name;
  }

  const PreparedPageAction click_action = prepared_on(page, click(kHome));
  const auto unkeyed = prepare_approval(click_action, page_frame(page));
  ASSERT_TRUE(unkeyed);
  EXPECT_EQ(unkeyed->proof.kind, kProofNone);
  EXPECT_EQ(unkeyed->approval_digest, action_guard_digest(click_action, 7, 8, NoValue{}, 0, false, 0));
  SemanticFrame later = page_frame(page);
  later.generation = 9;
  EXPECT_NE(prepare_approval(click_action, later)->approval_digest, unkeyed->approval_digest);
}

TEST(PreparedApproval, GuardAndProofGoldenVectors) {
  const ActionPage page;
  // The first action of the prepared-action golden batch: its digest is that test's first vector.
  PreparedPageAction fill_action = prepared_on(page, fill(kBlank, "abc"));
  fill_action.effect = ActionEffect::LocalWrite;
  fill_action.settle_millis = 1'000;
  EXPECT_EQ(hex(prepared_action_digest(fill_action)),
            "967235aae797c3566e8b88f9b09eb1581dad36b1c9c788157d40878e456a9a9b");
  SemanticFrame frame = page_frame(page);
  frame.nodes[kBlank - 1].approval = key_of(0x11, 7);
  const auto approval = prepare_approval(fill_action, frame);
  ASSERT_TRUE(approval);
  EXPECT_EQ(approval->proof.kind, kProofTargetKey);
  const ActionDigest guard = action_guard_digest(fill_action, 7, 8, std::string(), 0, false, 0);
  EXPECT_EQ(hex(guard), "69b95df52aed00202e04610cceef27c27adbec871d3751176f03f7c857d3c28b");
  EXPECT_EQ(hex(approval->approval_digest), "4e27c2a31f866c27de6a412c1a33c9b6c11933d1ce89d6e3c87786c24cffb80e");
}

TEST(ApprovalLaterObservations, FindTheTargetOnlyWhereTheyMay) {
  const ActionPage page;
  const SemanticFrame& frame = page_frame(page);
  const auto approval = prepare_approval(prepared_on(page, fill(kBlank, "abc")), frame);
  ASSERT_TRUE(approval);
  const BoundTarget& bound = approval->action.target;

  EXPECT_EQ(find_bound_look_item(*approval, frame)->index, kBlank - 1u);
  SemanticFrame next = frame;
  next.generation = 9;
  next.invocation = 8;
  EXPECT_FALSE(find_bound_look_item(*approval, next));
  EXPECT_TRUE(approval_frame_unchanged(*approval, next));
  next.nodes[1].name = "Renamed";
  EXPECT_FALSE(approval_frame_unchanged(*approval, next));

  struct Case {
    const char* name;
    std::uint64_t generation;
    std::function<void(SemanticNode&)> change;
    std::optional<std::uint8_t> code;
  };
  const std::vector<Case> cases = {
      {"next generation", 9, [](SemanticNode&) {}, std::nullopt},
      {"same generation", 8, [](SemanticNode&) {}, 0},
      {"two later", 10, [](SemanticNode&) {}, 0},
      {"gone", 9, [](SemanticNode& n) { n.runtime_key = 9'999; }, 1},
      {"role changed", 9, [](SemanticNode& n) { n.role = SemanticRole::Searchbox; }, 2},
      {"source changed", 9, [](SemanticNode& n) { n.source = 1; }, 2},
      {"became secret", 9, [](SemanticNode& n) { n.sensitivity = Sensitivity::Secret; }, 5},
      {"became sensitive", 9, [](SemanticNode& n) { n.sensitivity = Sensitivity::Sensitive; }, 5},
  };
  for (const Case& c : cases) {
    SemanticFrame later = frame;
    later.generation = c.generation;
    c.change(later.nodes[kBlank - 1]);
    const auto found = find_bound_target_in_next_frame(bound, 8, later);
    if (c.code) {
      EXPECT_EQ(found.error(), *c.code) << c.name;
    } else {
      EXPECT_EQ(found->index, kBlank - 1u) << c.name;
    }
  }
}

TEST(ApprovalLaterObservations, CompletenessFillValuesAndOptions) {
  const ActionPage page;
  const SemanticFrame& frame = page_frame(page);
  const auto approval = prepare_approval(prepared_on(page, fill(kBlank, "abc")), frame);
  ASSERT_TRUE(approval);

  SemanticFrame next = frame;
  next.generation = 9;
  next.nodes[kBlank - 1].runtime_key = 9'999;
  EXPECT_TRUE(approval_target_complete(*approval, next));
  next.completeness = Completeness::TruncatedNodes;
  EXPECT_FALSE(approval_target_complete(*approval, next));

  next = frame;
  next.generation = 9;
  next.nodes[kBlank - 1].value = std::string("abc");
  const auto values = next_frame_fill_values(*approval, next);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->recorded, "");
  EXPECT_EQ(values->current, "abc");
  next.nodes[kBlank - 1].value = RedactedValue{};
  EXPECT_EQ(next_frame_fill_values(*approval, next).error(), 5);
  next.nodes[kBlank - 1].value = std::uint16_t{3};
  EXPECT_EQ(next_frame_fill_values(*approval, next).error(), 2);
  PreparedApproval redacted = *approval;
  redacted.value = RedactedValue{};
  next.nodes[kBlank - 1].value = std::string("abc");
  EXPECT_EQ(next_frame_fill_values(redacted, next).error(), 5);
  EXPECT_EQ(next_frame_select_option(*approval, next, kBlank - 1).error(), 6);

  const auto select = prepare_approval(prepared_on(page, proposal(SelectPayload{kColour, kBlue}, kSelection)), frame);
  ASSERT_TRUE(select);
  EXPECT_EQ(approval_option_node(*select, frame)->index, kBlue - 1u);
  EXPECT_EQ(next_frame_select_option(*select, next, kColour - 1)->index, kBlue - 1u);
  EXPECT_EQ(next_frame_select_option(*select, next, 0)->index, kBlue - 1u);
  EXPECT_EQ(next_frame_select_option(*select, next, kHome - 1).error(), 6);
}

TEST(PreparedApprovalChecks, AnswerTheVerificationFromTheApprovals) {
  const ActionPage page;
  const SemanticFrame& frame = page_frame(page);
  auto fill_approval = prepare_approval(prepared_on(page, fill(kBlank, "abc")), frame);
  auto select_approval =
      prepare_approval(prepared_on(page, proposal(SelectPayload{kColour, kBlue}, kSelection)), frame);
  ASSERT_TRUE(fill_approval && select_approval);
  const auto facts_of = [](const ActionDigest& digest) {
    return ApprovalFacts{.approval_digest = digest,
                         .action = ActionIdentity{.target = NodeTarget{.identity = page_identity()}},
                         .bound_identity = page_identity()};
  };
  const ApprovalFacts fill_facts = facts_of(fill_approval->approval_digest);
  const ApprovalFacts select_facts = facts_of(select_approval->approval_digest);
  ActionDigest other{};
  other.fill(0xEE);
  const ApprovalFacts unknown = facts_of(other);
  const PreparedApprovalChecks checks({*fill_approval, *select_approval});

  SemanticFrame next = frame;
  next.generation = 9;
  next.nodes[kBlank - 1].value = std::string("abc");
  EXPECT_EQ(checks.find_bound_target_in_next_frame(fill_facts, next, 8).value(), &next.nodes[kBlank - 1]);
  EXPECT_EQ(checks.find_bound_target_in_next_frame(fill_facts, next, 9).error(), 0);
  EXPECT_EQ(checks.find_bound_target_in_next_frame(unknown, next, 8).error(), 0);
  const auto values = checks.next_frame_fill_values(fill_facts, next);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->current, "abc");
  EXPECT_EQ(checks.next_frame_select_option(select_facts, next).value(), &next.nodes[kBlue - 1]);
  EXPECT_EQ(checks.next_frame_select_option(fill_facts, next).error(), 6);
  EXPECT_TRUE(checks.approval_target_complete(fill_facts, next));
  EXPECT_FALSE(checks.approval_target_complete(unknown, next));
  EXPECT_EQ(checks.frame_content_digest(next), frame_content_digest(next));
  EXPECT_TRUE(checks.texts_equal_for_fill("a\r\nb", "a\nb"));
}

}  // namespace
