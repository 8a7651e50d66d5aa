/*
 * Follows a proposed page action from assembly, through binding to a node of an observed page, to
 * the digest of the prepared record. Assembly tests whether action, effect, wait and verification
 * fit together without looking at a page. Preparation then resolves refs and page identities
 * against the observation, applies the limits of a batch and answers a refusal as a pair of
 * numbers. The remaining tests fix the byte layouts of digests and descriptors, which other
 * records are compared with.
 */
#include "nomvel/agentic/observation/semantic_action.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "agent_protocol/digest_testing.hpp"
#include "nomvel/json/writer.hpp"
#include "observation/action_page.hpp"
#include "observation/digest_recording.hpp"

namespace {

using namespace nomvel::agentic::observation;
using namespace observation_testing;
using agent_protocol_testing::hex;
using namespace action_page;

// Turns acceptance into nullopt, so a table can hold accepted and refused batches in one column.
// The identities are a separate argument because some tests give a list that does not match the
// page.
std::optional<ActionPrepareRefusal> refusal_of(const ActionPage& page, std::vector<ProposedPageAction> proposals,
                                               std::span<const PageContextIdentity> identities) {
  auto batch = prepare_semantic_action(99, page.observation, identities, std::move(proposals));
  if (batch) return std::nullopt;
  return batch.error();
}
std::optional<ActionPrepareRefusal> refusal_of(const ActionPage& page, std::vector<ProposedPageAction> proposals) {
  return refusal_of(page, std::move(proposals), page.identities);
}

TEST(PageActionAssembly, FitsVerificationsToKindsAndWaitsToVerifications) {
  const auto fill_payload = [] { return FillPayload{"abc", 3}; };
  // The table pairs cases that lie on either side of a rule. A state wait must name the same state
  // and the same value as its verification. A quiet wait may last as long as the settle time but
  // no longer: 2,000 fits 2,000 and not 1,999. A press has no input text to compare a value with,
  // and an immediate wait does not suit a navigation.
  struct Case {
    const char* name;
    PageActionPayload action;
    ActionEffect effect;
    WaitCondition wait;
    ActionVerification verification;
    std::uint32_t settle;
    bool assembled;
  };
  const std::vector<Case> cases = {
      {"fill page_changed", fill_payload(), ActionEffect::LocalWrite, WaitCondition::of(WaitKind::Immediate),
       ActionVerification::of(VerificationKind::PageChanged), 1'000, false},
      {"fill matches input", fill_payload(), ActionEffect::LocalWrite, WaitCondition::of(WaitKind::Immediate),
       ActionVerification::of(VerificationKind::TargetValueMatchesInput), 1'000, true},
      {"dialog opened external", ClickPayload{1}, ActionEffect::ExternalWrite, WaitCondition::of(WaitKind::Immediate),
       ActionVerification::of(VerificationKind::PageDialogOpened), 1'000, false},
      {"dialog opened local quiet", ClickPayload{1}, ActionEffect::LocalWrite, WaitCondition::mutation_quiet(500),
       ActionVerification::of(VerificationKind::PageDialogOpened), 1'000, true},
      {"state wait of the other value", ClickPayload{1}, ActionEffect::Read,
       WaitCondition::target_state(kExpanded, false), ActionVerification::target_state(kExpanded, true), 1'000, false},
      {"state wait of the same value", ClickPayload{1}, ActionEffect::Read,
       WaitCondition::target_state(kExpanded, true), ActionVerification::target_state(kExpanded, true), 1'000, true},
      {"state wait of another state", ClickPayload{1}, ActionEffect::Read, WaitCondition::target_state(kChecked, true),
       ActionVerification::target_state(kExpanded, true), 1'000, false},
      {"quiet past settle", ClickPayload{1}, ActionEffect::Read, WaitCondition::mutation_quiet(2'000),
       ActionVerification::of(VerificationKind::PageChanged), 1'999, false},
      {"quiet equal to settle", ClickPayload{1}, ActionEffect::Read, WaitCondition::mutation_quiet(2'000),
       ActionVerification::of(VerificationKind::PageChanged), 2'000, true},
      {"scroll quiet", ScrollPayload{1, ScrollDirection::Down, ScrollAmount::Page}, ActionEffect::Read,
       WaitCondition::mutation_quiet(100), ActionVerification::of(VerificationKind::ScrollPositionChanged), 1'000,
       false},
      {"scroll position", ScrollPayload{1, ScrollDirection::Down, ScrollAmount::Page}, ActionEffect::Read,
       WaitCondition::of(WaitKind::ScrollPositionChanged),
       ActionVerification::of(VerificationKind::ScrollPositionChanged), 1'000, true},
      {"press matches input", PressPayload{1, PressKey::Enter}, ActionEffect::Read,
       WaitCondition::of(WaitKind::Immediate), ActionVerification::of(VerificationKind::TargetValueMatchesInput), 1'000,
       false},
      {"navigation immediate", ClickPayload{1}, ActionEffect::Read, WaitCondition::of(WaitKind::Immediate),
       ActionVerification::of(VerificationKind::NavigationCommitted), 1'000, false},
      {"navigation url", ClickPayload{1}, ActionEffect::Read, WaitCondition::of(WaitKind::UrlChanged),
       ActionVerification::of(VerificationKind::NavigationCommitted), 1'000, true},
      {"dialog of another state", PressPayload{1, PressKey::Escape}, ActionEffect::Read, WaitCondition::dialog(0),
       ActionVerification::dialog(1), 1'000, false},
      {"select selection", SelectPayload{1, 2}, ActionEffect::Read, WaitCondition::of(WaitKind::SemanticChange),
       ActionVerification::of(VerificationKind::TargetSelectionMatchesOption), 1'000, true},
  };
  for (const Case& c : cases) {
    // No page is involved here, so the refs inside the payloads are not resolved.
    const auto assembled = assemble_page_action(c.action, c.effect, c.wait, c.verification, c.settle);
    EXPECT_EQ(assembled.has_value(), c.assembled) << c.name;
    if (assembled) {
      EXPECT_EQ(assembled->action, c.action) << c.name;
      EXPECT_EQ(assembled->wait, c.wait) << c.name;
      EXPECT_EQ(assembled->settle_millis, c.settle) << c.name;
    } else {
      // One code answers whichever rule was broken; the case name in the message tells which it
      // was.
      EXPECT_EQ(assembled.error(), kActionDoesNotFit) << c.name;
    }
  }
  // The text is moved into the call, so a refusal drops it with the rest.
  std::string text(100, 'x');
  const auto refused =
      assemble_page_action(FillPayload{std::move(text), 3}, ActionEffect::Read, WaitCondition::of(WaitKind::Immediate),
                           ActionVerification::of(VerificationKind::PageChanged), 1'000);
  EXPECT_FALSE(refused);
}

TEST(PageActionPacking, KeepsEachFieldInItsPlace) {
  // The kind sits in the low byte, here 8, and the quiet time in the upper 32 bits, so the two
  // never overlap.
  EXPECT_EQ(WaitCondition::mutation_quiet(2'000).bits, (std::uint64_t{2'000} << 32) | 8);
  // Read from the low end, the bytes are the kind 3, the state 2 and the value 1 for present.
  EXPECT_EQ(WaitCondition::target_state(kExpanded, true).bits, 0x010203u);
  // The layout is the same with kind 0 and value 0, which leaves just the state 2 in the second
  // byte.
  EXPECT_EQ(ActionVerification::target_state(kExpanded, false).bits, 0x0200u);
  EXPECT_EQ(ActionVerification::of(VerificationKind::PageChanged).bits, 12u);
  EXPECT_EQ(ActionVerification::dialog(1).kind(), VerificationKind::Dialog);
  // The state and the value above the low byte must not leak into the kind that is read back.
  EXPECT_EQ(ActionVerification::target_state(kChecked, true).kind(), VerificationKind::TargetState);
}

// The page identity is fixed, so two frames made here can differ only by their rows.
SemanticFrame content_frame(std::vector<NodeRow> rows) { return frame_of(page_identity(), 8, rows); }

TEST(FrameContentDigest, SeesContentAndNotFocusRefsOrGeometry) {
  const std::vector<NodeRow> base = {
      {.role = SemanticRole::Document},
      {.role = SemanticRole::MenuItem, .parent = 0, .name = "Open", .value = std::string("x")},
      {.role = SemanticRole::FrameBoundary, .parent = 0},
  };
  const SemanticFrame reference = content_frame(base);
  const ActionDigest reference_digest = frame_content_digest(reference);

  // Focus, ref, rectangle and runtime key change together in one copy. An equal digest means that
  // none of them is part of the content.
  SemanticFrame moved = reference;
  moved.nodes[1].states |= kStateFocused;
  moved.nodes[1].ref = 40;
  moved.nodes[1].rect = NodeRect{.x = 5, .y = 6, .w = 7, .h = 8};
  moved.nodes[2].runtime_key = 999;
  EXPECT_EQ(frame_content_digest(moved), reference_digest);

  // Works on a fresh copy of the reference and hands over node 1, so the changes do not add up
  // from one expectation to the next.
  const auto changed = [&](auto change) {
    SemanticFrame frame = reference;
    change(frame.nodes[1]);
    return frame_content_digest(frame);
  };
  // A redacted value, an empty string and no value are different content. Without a mark for the
  // kind of value, the last two could hash alike.
  EXPECT_NE(changed([](SemanticNode& n) { n.value = RedactedValue{}; }),
            changed([](SemanticNode& n) { n.value = NoValue{}; }));
  EXPECT_NE(changed([](SemanticNode& n) { n.value = std::string(); }),
            changed([](SemanticNode& n) { n.value = NoValue{}; }));
  // The same characters move from one field to another, so the digest must tell the fields apart.
  // The comma keeps the order: the name is copied before it is reset.
  EXPECT_NE(changed([](SemanticNode& n) { n.text = n.name, n.name.reset(); }), reference_digest);
  EXPECT_NE(changed([](SemanticNode& n) { n.states |= kStateChecked; }), reference_digest);
  EXPECT_NE(changed([](SemanticNode& n) { n.depth = 3; }), reference_digest);

  // Golden vectors laid out by hand: the tag alone, and the three nodes above (display names without length).
  EXPECT_EQ(hex(frame_content_digest(content_frame({}))),
            "526364538a0572a9496b34158a1d8b53b92c03cb37e46fd6e1ef0c710c2f4120");
  EXPECT_EQ(hex(reference_digest), "20f859d331e91205fb30d3f72476ccdf41d346e3fcb0793683beb8cdbcb8e4bf");
}

TEST(FrameContentDigest, FramesTheIdentityWithoutLengths) {
  // Captures the bytes handed to the digest writer, so a difference can be seen byte by byte and
  // not just as another hash.
  const std::string bytes = digest_recording::recorded_bytes([](DigestWriter& writer) {
    hash_frame_identity(writer, page_identity(2, "https://a.test/", 1, PageTrust::CrossIsolated));
  });
  // Three blocks of 16 bytes come first, zero except for byte 0 and byte 31, the last one of the
  // second block.
  std::string expected(16 * 3, '\0');
  expected[0] = 1;
  expected[31] = static_cast<char>(0xA5);
  expected += '\x02';
  // Seven numbers follow, written as 64 bits with the high byte first: seven zero bytes and then
  // the value, such as 20.
  for (const std::uint64_t n : {3, 1, 4, 1, 5, 2, 20}) expected += std::string(7, '\0') + static_cast<char>(n);
  // No length precedes the 15 characters of the address. The whole is 48 + 1 + 56 + 15 + 1 = 121
  // bytes.
  expected += "https://a.test/";
  expected += '\x02';
  EXPECT_EQ(bytes, expected);
}

TEST(BoundTarget, GuardDigestKeepsNameParentAndKindOnly) {
  const SemanticFrame frame = content_frame(action_page_rows());
  const SemanticNode& node = frame.nodes[1];
  // The number passed beside the node is hashed as well, so 101 or no number gives another guard
  // for the same node.
  const ActionDigest guard = target_guard_digest(node, 100);

  // State, value, text and rectangle may change between observation and action without altering
  // the guard. A checkbox that was toggled meanwhile keeps its digest, while a renamed one does
  // not.
  SemanticNode other = node;
  other.states = 0;
  other.value = false;
  other.text = "text";
  other.rect = NodeRect{.x = 1, .y = 1, .w = 1, .h = 1};
  EXPECT_EQ(target_guard_digest(other, 100), guard);
  // Back to the original before the next change, so that the name is the only difference.
  other = node;
  other.name = "Unsubscribe";
  EXPECT_NE(target_guard_digest(other, 100), guard);
  EXPECT_NE(target_guard_digest(node, 101), guard);
  EXPECT_NE(target_guard_digest(node, std::nullopt), guard);

  // A landmark adds 0xFA and its code: the main landmark (code 0) still differs from none.
  other = node;
  other.landmark = LandmarkKind::Main;
  EXPECT_NE(target_guard_digest(other, 100), guard);
  EXPECT_EQ(hex(guard), "e67ba516f4d9a6f36d3a8ec0283961dc186e9b08d106dbffccab0827dc154eca");
  EXPECT_EQ(hex(target_guard_digest(other, 100)), "98ec52b96260737bb8067aeaeba96cb921518022681cd7a7aed55993aeebd829");
}

TEST(BoundTarget, BindsDialogsCompletenessAndAncestry) {
  const SemanticFrame frame = content_frame(action_page_rows());
  // Refs count from 1 and node positions from 0, hence the - 1 wherever a ref constant is used as
  // a position.
  const BoundTarget close = make_bound_target(frame, kClose - 1);
  EXPECT_EQ(close.dialog_key, 111u);  // the inner dialog
  EXPECT_TRUE(close.complete);
  // The guard of a bound target is the digest that target_guard_digest gives for the node with the
  // number 111.
  EXPECT_EQ(close.guard_digest, target_guard_digest(frame.nodes[kClose - 1], 111));
  // Neither the root nor the checkbox lies in a dialog, so there is no key, rather than a key of
  // 0.
  EXPECT_EQ(make_bound_target(frame, 0).dialog_key, std::nullopt);
  EXPECT_EQ(make_bound_target(frame, kCheckbox - 1).dialog_key, std::nullopt);

  // The frame lost some text, so a target is not taken as complete by default. Setting
  // field_complete on the node to true overrides that for this node, although the frame stays
  // truncated.
  SemanticFrame partial = frame_of(page_identity(), 8, action_page_rows(), Completeness::TruncatedText);
  EXPECT_FALSE(make_bound_target(partial, kNote - 1).complete);
  partial.nodes[kNote - 1].field_complete = false;
  EXPECT_FALSE(make_bound_target(partial, kNote - 1).complete);
  partial.nodes[kNote - 1].field_complete = true;
  EXPECT_TRUE(make_bound_target(partial, kNote - 1).complete);

  // The walk goes up through the parents to the root, so both the dialog at position 9 and
  // position 0 are found. A node does not count as its own ancestor.
  EXPECT_TRUE(is_node_ancestor(frame, kClose - 1, 9));
  EXPECT_TRUE(is_node_ancestor(frame, kClose - 1, 0));
  EXPECT_FALSE(is_node_ancestor(frame, kClose - 1, kClose - 1));
  EXPECT_FALSE(is_node_ancestor(frame, kBlue - 1, 9));
}

TEST(BoundTarget, FindsTheFrameIdentity) {
  const SemanticFrame frame = content_frame(action_page_rows());
  // Two refusals are kept apart: no identity for the frame gives {3, 0}, while an identity with
  // the right frame and another origin gives {4, 1}.
  const std::vector<PageContextIdentity> other_frame{page_identity(2)};
  EXPECT_EQ(find_frame_identity(other_frame, frame).error(), (ActionPrepareRefusal{3, 0}));
  const std::vector<PageContextIdentity> other_origin{page_identity(kTopFrameNumber, "https://elsewhere.test/")};
  EXPECT_EQ(find_frame_identity(other_origin, frame).error(), (ActionPrepareRefusal{4, 1}));
  // The matching identity stands second, so the search goes by frame and not by place in the list.
  const std::vector<PageContextIdentity> both{page_identity(2), page_identity()};
  EXPECT_EQ(*find_frame_identity(both, frame).value(), page_identity());
}

TEST(BoundTarget, ResolvesSnapshotRefsThroughTheRefTable) {
  const ActionPage page;
  const auto resolved = resolve_snapshot_ref(page.observation, kBlue, page_identity());
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->runtime_key, 105u);
  // Error 0 covers a ref that leads to no node, be it 0 or past the end as 400. Error 1 means that
  // the ref was found but the identity given belongs to another frame.
  EXPECT_EQ(resolve_snapshot_ref(page.observation, 0, page_identity()).error(), 0);
  EXPECT_EQ(resolve_snapshot_ref(page.observation, 400, page_identity()).error(), 0);
  EXPECT_EQ(resolve_snapshot_ref(page.observation, kBlue, page_identity(2)).error(), 1);
  ActionPage renumbered;
  // The row of kBlue now leads to the node of kRed. Acting on it would hit the wrong option, so
  // the ref is answered as if it were absent.
  renumbered.observation.snapshot.ref_table[kBlue - 1].node_position = kRed - 1;
  EXPECT_EQ(resolve_snapshot_ref(renumbered.observation, kBlue, page_identity()).error(), 0);
}

std::string descriptor_json(const SemanticNode& node) {
  std::string out;
  // The writer appends to out, so the string is declared first and outlives it.
  nomvel::json::Writer writer(out);
  write_runtime_descriptor(runtime_descriptor_of_node(node), writer);
  return out;
}

TEST(RuntimeDescriptor, WritesTheKeysTheRuntimeChecks) {
  const SemanticFrame frame = content_frame(action_page_rows());
  // A secret field with its value redacted and its name removed. The descriptor says that there is
  // a value, with vk 2, but gives none of its content.
  SemanticNode secret = frame.nodes[kPassword - 1];
  secret.sensitivity = Sensitivity::Secret;
  secret.value = RedactedValue{};
  secret.name.reset();
  SemanticNode ordinal = frame.nodes[kVolume - 1];
  ordinal.value = std::uint16_t{7};
  // The strings are compared whole, so key order counts too. vk names the kind of value, and at
  // most one of vt, vo and vb carries it: text 1 in vt, a boolean 3 in vb, a number 4 in vo, with
  // the others at null, 0 or false. The key a is left out where it does not apply, unlike n and
  // vt, which are written as null.
  const std::vector<std::pair<SemanticNode, std::string>> cases = {
      {frame.nodes[kCheckbox - 1], R"({"r":11,"o":1,"q":1,"s":1,"n":"Subscribe","vk":3,"vt":null,"vo":0,"vb":true})"},
      {frame.nodes[kMore - 1], R"({"a":6,"r":7,"o":25,"q":1,"s":0,"n":"More","vk":0,"vt":null,"vo":0,"vb":false})"},
      {secret, R"({"r":9,"o":2,"q":3,"s":0,"n":null,"vk":2,"vt":null,"vo":0,"vb":false})"},
      {frame.nodes[kColour - 1], R"({"r":13,"o":6,"q":1,"s":0,"n":"Colour","vk":1,"vt":"Red","vo":0,"vb":false})"},
      {ordinal, R"({"r":17,"o":1,"q":1,"s":0,"n":"Volume","vk":4,"vt":null,"vo":7,"vb":false})"},
  };
  for (const auto& [node, expected] : cases) EXPECT_EQ(descriptor_json(node), expected);
}

TEST(ActionPreparation, BatchRules) {
  const ActionPage page;
  // The same ref is repeated, so a batch may act on one target several times; the count alone
  // refuses nine.
  const auto clicks = [](std::size_t count) { return std::vector<ProposedPageAction>(count, click(kCheckbox)); };
  EXPECT_EQ(refusal_of(page, {}), (ActionPrepareRefusal{0, 0}));
  EXPECT_EQ(refusal_of(page, clicks(8)), std::nullopt);
  EXPECT_EQ(refusal_of(page, clicks(9)), (ActionPrepareRefusal{1, 0}));

  // Three times 20,000 makes 60,000, the largest total settle time that is accepted.
  std::vector<ProposedPageAction> slow = clicks(3);
  for (auto& action : slow) action.settle_millis = 20'000;
  EXPECT_EQ(refusal_of(page, slow), std::nullopt);
  // Ref 999 is not on the page, so this shows the order of the rules. With 1 ms more the total of
  // 60,001 refuses first; with 0 the total fits and the missing ref is reported.
  slow.push_back(click(999));
  slow.back().settle_millis = 1;
  EXPECT_EQ(refusal_of(page, slow), (ActionPrepareRefusal{13, 0}));
  slow.back().settle_millis = 0;
  EXPECT_EQ(refusal_of(page, slow), (ActionPrepareRefusal{4, 0}));

  // Four texts of 4,096 bytes make exactly 16,384, which is still accepted. The one byte added
  // further down brings the sum to 16,385 and refuses the batch.
  std::vector<ProposedPageAction> fills(4, fill(kBlank, std::string(4'096, 'f')));
  for (auto& action : fills) action.effect = ActionEffect::LocalWrite;
  const auto filled = prepare_semantic_action(99, page.observation, page.identities, fills);
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->fill_bytes, 16'384u);
  EXPECT_EQ(filled->actions[3].fill_text.size(), 4'096u);
  EXPECT_EQ(filled->actions[3].position, 4);
  fills.push_back(fill(kBlank, "g"));
  fills.back().effect = ActionEffect::LocalWrite;
  EXPECT_EQ(refusal_of(page, fills), (ActionPrepareRefusal{12, 0}));

  // An external write must be alone in its batch: two are refused although their effects agree,
  // and one passes.
  std::vector<ProposedPageAction> external = clicks(2);
  for (auto& action : external) action.effect = ActionEffect::ExternalWrite;
  EXPECT_EQ(refusal_of(page, external), (ActionPrepareRefusal{15, 0}));
  external.pop_back();
  EXPECT_EQ(refusal_of(page, external), std::nullopt);
  // The second action no longer has the effect of the first, and a batch has a single effect.
  std::vector<ProposedPageAction> mixed = clicks(2);
  mixed[1].effect = ActionEffect::LocalWrite;
  EXPECT_EQ(refusal_of(page, mixed), (ActionPrepareRefusal{14, 0}));
}

TEST(ActionPreparation, IdentitiesMustCoverTheFrames) {
  const PageContextIdentity top = page_identity();
  const PageContextIdentity child = page_identity(2, "https://pay.test/");
  ActionPage page;
  // Two frames need two identities, in either order.
  page.observation.snapshot = snapshot_of(
      {frame_of(top, 8, action_page_rows()),
       frame_of(child, 8, {{.role = SemanticRole::Document}, {.role = SemanticRole::Option, .parent = 0}})});
  const std::vector<ProposedPageAction> one{click(kCheckbox)};
  const auto refusal = [&](std::vector<PageContextIdentity> identities) { return refusal_of(page, one, identities); };
  EXPECT_EQ(refusal({child, top}), std::nullopt);
  // Code 2 answers a list that is too short, one that repeats an identity, one without the top
  // frame and one whose child differs in the third argument. With the top present and frame 3 in
  // place of the child the code is 3. The right frame with another origin gives {4, 1}.
  EXPECT_EQ(refusal({top}), (ActionPrepareRefusal{2, 0}));
  EXPECT_EQ(refusal({top, top}), (ActionPrepareRefusal{2, 0}));
  EXPECT_EQ(refusal({child, page_identity(3)}), (ActionPrepareRefusal{2, 0}));
  EXPECT_EQ(refusal({top, page_identity(3)}), (ActionPrepareRefusal{3, 0}));
  EXPECT_EQ(refusal({top, page_identity(2, "https://pay.test/", 2)}), (ActionPrepareRefusal{2, 0}));
  EXPECT_EQ(refusal({top, page_identity(2, "https://other.test/")}), (ActionPrepareRefusal{4, 1}));

  // The option ref names the child frame's option: the option is not below the list.
  SelectPayload select{kColour, static_cast<std::uint16_t>(action_page_rows().size() + 2)};
  // Refs run on from one frame into the next. With n rows in the top frame, n + 1 is the child's
  // document and n + 2 its option.
  EXPECT_EQ(refusal_of(page, {proposal(select, ActionVerification::of(VerificationKind::TargetSelectionMatchesOption))},
                       std::vector<PageContextIdentity>{top, child}),
            (ActionPrepareRefusal{6, 0}));
}

TEST(ActionPreparation, PerActionRules) {
  const ActionPage page;
  const auto selection = ActionVerification::of(VerificationKind::TargetSelectionMatchesOption);
  const auto navigation = ActionVerification::of(VerificationKind::NavigationCommitted);
  const auto committed = WaitCondition::of(WaitKind::NavigationCommitted);
  // The second number separates the uses of code 4: 0 for a ref that leads to no node, 1 for a
  // target that does not match its record, 2 for a node of a kind that the action cannot use.
  struct Case {
    const char* name;
    ProposedPageAction action;
    std::optional<ActionPrepareRefusal> refusal;
  };
  // Code 8 answers a verification that already holds: Colour shows Red and the checkbox is
  // checked, so success would prove nothing about the action. Code 9 answers one that this target
  // or key cannot bring about, such as a navigation by Tab, a page scroll on a button or closing a
  // dialog from outside it.
  std::vector<Case> cases = {
      {"fill password", fill(kPassword, "x"), ActionPrepareRefusal{5, 0}},
      {"fill combobox", fill(kColour, "Blue"), std::nullopt},
      {"fill textbox without value", fill(kEmpty, "x"), ActionPrepareRefusal{7, 0}},
      {"fill checkbox", fill(kCheckbox, "x"), ActionPrepareRefusal{4, 2}},
      {"fill line breaks", fill(kNote, "line one\nline two"), ActionPrepareRefusal{8, 0}},
      {"fill spaces", fill(kSpaced, "a b"), std::nullopt},
      {"select other option", proposal(SelectPayload{kColour, kBlue}, selection), std::nullopt},
      {"select selected option", proposal(SelectPayload{kColour, kRed}, selection), ActionPrepareRefusal{8, 0}},
      {"select absent option", proposal(SelectPayload{kColour, 400}, selection), ActionPrepareRefusal{4, 0}},
      {"select option of nothing", proposal(SelectPayload{kColour, kHome}, selection), ActionPrepareRefusal{6, 0}},
      {"select on a textbox", proposal(SelectPayload{kNote, kBlue}, selection), ActionPrepareRefusal{4, 2}},
      {"click checked present", proposal(ClickPayload{kCheckbox}, ActionVerification::target_state(kChecked, true)),
       ActionPrepareRefusal{8, 0}},
      {"click checked absent", proposal(ClickPayload{kCheckbox}, ActionVerification::target_state(kChecked, false)),
       std::nullopt},
      {"press tab navigation", proposal(PressPayload{kHome, PressKey::Tab}, navigation, committed),
       ActionPrepareRefusal{9, 0}},
      {"press enter navigation", proposal(PressPayload{kHome, PressKey::Enter}, navigation, committed), std::nullopt},
      {"press value on link",
       proposal(PressPayload{kHome, PressKey::Enter}, ActionVerification::of(VerificationKind::TargetValueChanged)),
       ActionPrepareRefusal{9, 0}},
      {"scroll into view",
       proposal(ScrollPayload{kMore, ScrollDirection::Down, ScrollAmount::IntoView},
                ActionVerification::of(VerificationKind::ScrollPositionChanged)),
       std::nullopt},
      {"scroll page on button",
       proposal(ScrollPayload{kMore, ScrollDirection::Down, ScrollAmount::Page},
                ActionVerification::of(VerificationKind::ScrollPositionChanged)),
       ActionPrepareRefusal{9, 0}},
      {"dialog closed outside a dialog",
       proposal(ClickPayload{kCheckbox}, ActionVerification::of(VerificationKind::PageDialogClosed)),
       ActionPrepareRefusal{9, 0}},
      {"dialog closed inside",
       proposal(ClickPayload{kClose}, ActionVerification::of(VerificationKind::PageDialogClosed)), std::nullopt},
      {"ref zero", click(0), ActionPrepareRefusal{4, 0}},
  };
  // Each case is prepared as a batch of one, so the limits on a batch play no part here.
  for (Case& c : cases) EXPECT_EQ(refusal_of(page, {std::move(c.action)}), c.refusal) << c.name;

  // A ref whose node target no longer leads back to its node.
  ActionPage stale;
  // The ref itself still exists, which is why the second number is 1 and not the 0 of an absent
  // ref.
  stale.observation.snapshot.frames[0].targets[kCheckbox - 1].runtime_key = 555;
  EXPECT_EQ(refusal_of(stale, {click(kCheckbox)}), (ActionPrepareRefusal{4, 1}));
}

TEST(ActionPreparation, FillTextsCompare) {
  // Texts without a line break must be equal exactly, so two spaces differ from one. Once a break
  // is involved, a run of white space counts as one space: "one\ntwo" matches "one two", even if
  // an em space, the bytes E2 80 83, follows the break. A missing word still differs. The byte FF
  // is not valid UTF-8, and that pair does not match.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"a b", "a b", true},
      {"a  b", "a b", false},
      {"line one\r\nline two", "line one\nline two", true},
      {"one\ntwo", "one two", true},
      {"one\ntwo", "one\nthree", false},
      {"one\n\xE2\x80\x83two", "one two", true},
      {"one\n", "one\ntwo", false},
      {"\xFF\n", "\xFF", false},
  };
  for (const auto& [a, b, equal] : cases) EXPECT_EQ(texts_equal_for_fill(a, b), equal) << a << " / " << b;
  // No value is not the same as an empty text, so filling with "" is not taken as already done. A
  // redacted value matches no text, not even its own placeholder, so nothing about it can be
  // learned by comparing.
  EXPECT_FALSE(value_matches_fill_text(NoValue{}, ""));
  EXPECT_FALSE(value_matches_fill_text(RedactedValue{}, "[redacted]"));
  EXPECT_TRUE(value_matches_fill_text(std::string("x"), "x"));
}

TEST(ActionPreparation, DigestGoldenVectors) {
  const ActionPage page;
  // One action of each payload that adds its own fields to the record: a text, an option, a key,
  // and a direction with an amount.
  std::vector<ProposedPageAction> proposals = {
      fill(kBlank, "abc"),
      proposal(SelectPayload{kColour, kBlue}, ActionVerification::of(VerificationKind::TargetSelectionMatchesOption)),
      proposal(PressPayload{kMore, PressKey::Enter}, ActionVerification::target_state(kExpanded, true),
               WaitCondition::target_state(kExpanded, true)),
      proposal(ScrollPayload{kMore, ScrollDirection::Down, ScrollAmount::IntoView},
               ActionVerification::of(VerificationKind::ScrollPositionChanged)),
  };
  // All four get the same effect because a mixed batch is refused with 14 before any digest
  // exists.
  for (auto& action : proposals) action.effect = ActionEffect::LocalWrite;
  auto batch = prepare_semantic_action(99, page.observation, page.identities, std::move(proposals));
  ASSERT_TRUE(batch);
  // The batch total is the sum over its four actions, the same sum that is held to 60,000.
  EXPECT_EQ(batch->settle_millis, 4'000u);
  // The key that resolve_snapshot_ref gives for kBlue, so the option is bound to a node and not
  // just kept as a ref.
  EXPECT_EQ(batch->actions[1].option->runtime_key, 105u);
  // A scroll cannot be assembled with a quiet wait; the digest frames whatever the record holds.
  batch->actions[3].wait = WaitCondition::mutation_quiet(300);
  const std::vector<std::string> golden = {
      "967235aae797c3566e8b88f9b09eb1581dad36b1c9c788157d40878e456a9a9b",  // fill
      "4d0b9f1a0501264cb1012edbf26d979f119f2a9b42a94f18ee69eebd8788cb42",  // select
      "8c2761e68a8e0a6200e28a1017ace405af6e07143efa56c9e96babea804078c4",  // press, "target_state" wait
      "9279299af6b76700caced8db6d563f7d7559574319df73428f071ba1b97e6c32",  // scroll, "mutation_quiet" wait
  };
  for (std::size_t i = 0; i < golden.size(); ++i) {
    // The digest is computed from the record as it stands now, so it includes the wait changed
    // after preparation. The index printed starts at 0, while positions in the batch start at 1.
    EXPECT_EQ(hex(prepared_action_digest(batch->actions[i])), golden[i]) << i;
  }
}

}  // namespace
