/*
 * Checks the step functions on hand-made nodes and answer texts: a read node is looked up in a
 * later look, an answer becomes a step code, an action gets its confirmation category, and an
 * address opens a look. The tests share no fixture. Only the number of a look carries on from call
 * to call, so two looks are compared with each other and not with fixed values.
 */
#include "nomvel/page_assist/readout/tab_steps.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "observation/observation_builder.hpp"

namespace tab_steps_test {
namespace {

using namespace nomvel::page_assist;
using namespace observation_testing;
using Role = SemanticRole;

// A node of the reading is found again in a later look by the runtime's key for it, and only while its role and name
// are the same: the look's own refs are not what names it, and a control renamed since is not the one read.
TEST(TabSteps, AReadNodeIsTheLooksNodeOfItsRuntimeKeyAndRole) {
  const std::vector<NodeRow> rows{
      {.role = Role::Document},
      {.role = Role::Button, .parent = 0, .name = "Go", .operations = kOpClick},
      {.role = Role::Searchbox, .parent = 0, .name = "Name", .operations = kOpFill},
      {.role = Role::MenuItem, .parent = 0, .name = "Go", .operations = kOpClick},
  };
  const SemanticObservation read = single_frame_observation(rows);
  const auto& nodes = read.snapshot.frames.at(0).nodes;
  // Copies the ref out while the look is still alive, as some looks below are temporaries. Refs
  // start at 1 here, so nodes[1] has ref 2 and nodes[3] has ref 4.
  const auto ref_in = [](const SemanticObservation& look, const SemanticNode& node) -> std::optional<std::uint16_t> {
    const auto* found = node_of_read_node(look, node);
    return found ? std::optional(found->ref) : std::nullopt;
  };
  const SemanticObservation same = single_frame_observation(rows);
  EXPECT_EQ(ref_in(same, nodes[1]), 2);
  EXPECT_EQ(ref_in(same, nodes[3]), 4) << "the second \"Go\" is its own element";
  std::vector<NodeRow> renamed = rows;
  renamed[1].name = "Went";
  EXPECT_EQ(ref_in(single_frame_observation(renamed), nodes[1]), std::nullopt);
  std::vector<NodeRow> changed = rows;
  changed[1].role = Role::Link;
  EXPECT_EQ(ref_in(single_frame_observation(changed), nodes[1]), std::nullopt);
  // Drops the second "Go" and keeps the first, so a lookup that fell back to the name would give
  // ref 2 instead of nothing.
  const SemanticObservation shorter = single_frame_observation({rows.begin(), rows.begin() + 3});
  EXPECT_EQ(ref_in(shorter, nodes[3]), std::nullopt);
}

TEST(TabSteps, TheRuntimesVerdictGivesTheStepsCode) {
  const PendingAction action{.identity = page_identity(), .action_number = 7};
  // An unknown fault name and a text that is no verdict get the same code as an action that was
  // applied without proof.
  const std::vector<std::pair<std::string_view, std::optional<std::uint8_t>>> cases{
      {"E2:credential_boundary", kTabStepRefused},
      {"E2:target_disabled", kTabStepRefused},
      {"E2:target_changed", kTabStepPageChanged},
      {"E2:stale_reference", kTabStepPageChanged},
      {"E2:document_loading", kTabStepPageChanged},
      {"E2:target_occluded", kTabStepPageChanged},
      {"E2:unsupported_interaction", kTabStepUnsuitable},
      {"E2:invalid_request", kTabStepUnsuitable},
      // Whatever may have reached the page is never one that could run again.
      {"E2:applied_unverified_postcondition", kTabStepNoEffect},
      {"E2:no_such_fault", kTabStepNoEffect},
      {"not a verdict", kTabStepNoEffect},
  };
  for (const auto& [answer, code] : cases) EXPECT_EQ(tab_step_outcome(action, answer), code) << answer;
}

TEST(TabSteps, AButtonsClickAndAnEnterAreConfirmedByWhatTheyName) {
  using Category = nomvel::ipc::page_assist::WorkConfirmCategoryV1;
  const auto node = [](Role role, std::string name) {
    SemanticNode n;
    n.role = role;
    n.name = std::move(name);
    return n;
  };
  // Left empty, so the categories below can come only from the action kind and the target node.
  const SemanticSnapshot snapshot;
  // Words in the name pick the category for a button or menu item; "Go" has none of them and falls
  // back to Save. The role is weighed too: a link named "Buy now" and a checkbox named "Delete"
  // need no confirmation.
  const std::vector<std::tuple<PageActionKind, SemanticNode, std::optional<Category>>> cases{
      {PageActionKind::Click, node(Role::Button, "Buy now"), Category::Purchase},
      {PageActionKind::Click, node(Role::Button, "Delete  draft"), Category::Destructive},
      {PageActionKind::Click, node(Role::MenuItem, "Send"), Category::Communication},
      {PageActionKind::Click, node(Role::Button, "Go"), Category::Save},
      {PageActionKind::Press, node(Role::Textbox, "Search"), Category::Save},
      {PageActionKind::Click, node(Role::Link, "Buy now"), std::nullopt},
      {PageActionKind::Click, node(Role::Checkbox, "Delete"), std::nullopt},
      {PageActionKind::Fill, node(Role::Textbox, "Message"), std::nullopt},
  };
  for (const auto& [kind, target, category] : cases) {
    EXPECT_EQ(tab_step_effect_class(kind, target, snapshot), category) << *target.name;
  }
}

TEST(TabSteps, ALookIsNumberedAfreshAndNeedsAnAddress) {
  const auto first = tab_look("https://shop.example/cart");
  const auto second = tab_look("https://shop.example/cart");
  ASSERT_TRUE(first && second);
  EXPECT_LT(first->read.invocation, second->read.invocation);
  EXPECT_FALSE(first->pending.command.empty());
  EXPECT_FALSE(tab_look("not an address"));
  // An error answer gives no reading, even for a look that was opened properly.
  EXPECT_EQ(read_tab_look(*first, "E1:internal"), std::nullopt);
}

}  // namespace
}  // namespace tab_steps_test
