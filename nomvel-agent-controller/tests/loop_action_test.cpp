/*
 * Checks prepare_page_action, which hands a proposed action to an ActionPreparationPort and turns
 * the answer into a loop result. A prepared answer becomes a LoopPreparedAction with the
 * fingerprint of the bound node and the number of recent steps that share it; a refused one
 * becomes NotDispatched. A proposal without an action or targets, or a binding to a node absent
 * from the look, ends in a Contract fault. That fault also leaves a recorded site, which lives
 * outside the objects under test and is therefore reset before each such call.
 */
#include "nomvel/agent_controller/loop_action.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/agent_controller/fingerprints.hpp"
#include "support/snapshot_builders.hpp"

namespace nomvel::agent_controller {
namespace {

using testing::page_node;
using testing::page_of;

// The execution layer, scripted: it answers what the test set and keeps what it was asked.
class ScriptedPreparation final : public ActionPreparationPort {
 public:
  // Keeps only the variant of the action, so asked shows both that the layer was called and with
  // which action. The observation is ignored: the answer does not depend on the look.
  ExecutionPreparation prepare_execution_action(const ProposedPageAction& action, const PageObservation&) override {
    asked.push_back(action.variant);
    return answer;
  }
  ExecutionPreparation answer = ExecutionPrepared{};
  std::vector<std::uint8_t> asked;
};

// With an empty list of refs the proposal still holds an action, only one without targets, which
// differs from a proposal with no action at all.
LoopProposal act_on(std::vector<std::uint16_t> refs, std::uint8_t variant = 3) {
  LoopProposal proposal{BrowserOperationKind::Act};
  ProposedPageAction action{variant, {}};
  for (const auto ref : refs) action.targets.push_back(ActionTarget{ref, true});
  proposal.action = std::move(action);
  return proposal;
}

// Two frames: the bound node sits in the second, beside a node of another role with the same name, and a nameless
// button whose fingerprint differs from that of a button with an empty name.
PageObservation two_frame_look() {
  PageObservation look;
  look.snapshot = page_of({page_node(SnapshotRole::link, "Next", 3), page_node(SnapshotRole::button, "", 4)});
  // The nodes that the tests bind to sit in the second frame, so a search that stopped at the
  // first frame would fail to find 7 and 8.
  look.snapshot.frames.push_back(
      SnapshotFrame{{page_node(SnapshotRole::button, "Next", 7), page_node(SnapshotRole::button, std::nullopt, 8)}});
  return look;
}

TEST(LoopActionTest, APreparedActionCarriesItsClassAndTheVisitsToItsNode) {
  const auto look = two_frame_look();
  // These nodes are built without the number that the look gives its own nodes, yet their
  // fingerprints must match. The number of a node therefore has no part in its fingerprint, and
  // steps from earlier looks stay comparable.
  const auto next_button = node_fingerprint(page_node(SnapshotRole::button, "Next"));
  const auto next_link = node_fingerprint(page_node(SnapshotRole::link, "Next"));
  const auto empty_button = node_fingerprint(page_node(SnapshotRole::button, ""));
  const auto nameless_button = node_fingerprint(page_node(SnapshotRole::button));
  const struct {
    const char* label;
    std::uint16_t target;
    // Fingerprints of the nodes that recent steps acted on. Only those equal to the bound node's
    // fingerprint count: in the second row two of the four entries are next_button, which gives 2.
    std::vector<std::uint64_t> recent;
    std::uint8_t count;
  } rows[] = {
      {"no recent steps", 7, {}, 0},
      {"two steps to the node among others", 7, {next_link, next_button, empty_button, next_button}, 2},
      {"a node of another role with the same name", 7, {next_link, next_link}, 0},
      {"a nameless node is not one with an empty name", 8, {empty_button, empty_button, nameless_button}, 1},
      {"the count saturates", 7, std::vector<std::uint64_t>(300, next_button), 255},
  };
  for (const auto& r : rows) {
    ScriptedPreparation preparation;
    // The answer binds to one node, while the proposal names 7 and 9. In the row with target 8 the
    // bound node is not even among the named targets, so the key and the count must come from this
    // answer.
    preparation.answer = ExecutionPrepared{.id = 41, .action_class = 4, .target = r.target, .own_flag = true};
    const auto prepared = prepare_page_action(preparation, act_on({7, 9}, 5), look, r.recent);
    ASSERT_TRUE(prepared) << r.label;
    const auto* action = std::get_if<LoopPreparedAction>(&*prepared);
    ASSERT_NE(action, nullptr) << r.label;
    EXPECT_EQ(action->id, 41u) << r.label;
    EXPECT_EQ(action->action_class, 4) << r.label;
    EXPECT_EQ(action->count, r.count) << r.label;
    EXPECT_TRUE(action->own_flag) << r.label;
    // The expected node is picked by hand from the second frame: 7 is its first node and 8 its
    // second.
    const auto* bound = r.target == 7 ? &look.snapshot.frames[1].nodes[0] : &look.snapshot.frames[1].nodes[1];
    EXPECT_EQ(action->target_key, node_fingerprint(*bound)) << r.label;
    // The refusal streak compares the targets as the model named them.
    EXPECT_EQ(action->refusal.targets, (std::vector<std::uint16_t>{7, 9})) << r.label;
    EXPECT_EQ(preparation.asked, std::vector<std::uint8_t>{5}) << r.label;
  }
}

TEST(LoopActionTest, ARefusedPreparationIsNotDispatchedWithTheLayersCode) {
  ScriptedPreparation preparation;
  preparation.answer = ExecutionRefused{9};
  const auto prepared = prepare_page_action(preparation, act_on({7}), two_frame_look(), {});
  ASSERT_TRUE(prepared);
  const auto* skipped = std::get_if<NotDispatched>(&*prepared);
  ASSERT_NE(skipped, nullptr);
  EXPECT_EQ(skipped->code, kPreparationRefusedOutcome);
  // The layer's own number survives as the detail, while the code says only that preparation was
  // refused.
  EXPECT_EQ(skipped->detail, 9);
}

TEST(LoopActionTest, WhatCannotBePreparedIsContractWithItsSite) {
  LoopProposal without_action{BrowserOperationKind::Act};
  const struct {
    const char* label;
    LoopProposal proposal;
    std::uint16_t bound_to;
    // Tells where the fault arises. The first two rows must fail before the layer is called; the
    // third can fail only after its answer names node 12, which the look lacks.
    bool asked;
  } rows[] = {
      {"no action", without_action, 7, false},
      {"an action without targets", act_on({}), 7, false},
      {"bound to a node the look does not hold", act_on({7}), 12, true},
  };
  for (const auto& r : rows) {
    ScriptedPreparation preparation;
    preparation.answer = ExecutionPrepared{.target = r.bound_to};
    // Clears the site left by an earlier row, so the prefix check below cannot pass on an old
    // record.
    record_fault_site(FaultSite{});
    const auto prepared = prepare_page_action(preparation, r.proposal, two_frame_look(), {});
    EXPECT_EQ(prepared, std::unexpected(ControllerFaultKind::of(FaultKind::Contract))) << r.label;
    EXPECT_TRUE(read_fault_site().starts_with("nomvel-agent-controller/src/loop_action.cpp:")) << r.label;
    EXPECT_EQ(preparation.asked.empty(), !r.asked) << r.label;
  }
}

}  // namespace
}  // namespace nomvel::agent_controller
