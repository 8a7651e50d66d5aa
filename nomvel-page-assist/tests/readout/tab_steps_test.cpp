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

constexpr std::string_view kElements =
    R"(L:[{"r":"paragraph","t":"Intro"},{"r":"button","t":"Go"},{"r":"textbox","a":"Name"},)"
    R"({"r":"button","t":"Go"},{"r":"textbox","a":"Secret"}])";

TEST(TabSteps, APassageIsItsElementWithTheOrderAmongEqualOnes) {
  EXPECT_EQ(passage_element(kElements, 2), (PassageElement{"button", "Go", 0}));
  EXPECT_EQ(passage_element(kElements, 3), (PassageElement{"textbox", "Name", 0}));
  EXPECT_EQ(passage_element(kElements, 4), (PassageElement{"button", "Go", 1}));
  for (const auto& [answer, passage] : std::vector<std::pair<std::string_view, std::uint16_t>>{
           {kElements, 0}, {kElements, 6}, {"L:{}", 1}, {"M:1", 1}, {R"(L:[{"t":"Go"}])", 1}, {R"(L:[3])", 1}}) {
    EXPECT_EQ(passage_element(answer, passage), std::nullopt) << answer << " " << passage;
  }
}

TEST(TabSteps, AnElementIsTheNodeOfItsRoleTextAndOrderOrASecretField) {
  const SemanticObservation observation = single_frame_observation({
      {.role = Role::Document},
      {.role = Role::Button, .parent = 0, .name = "Go", .operations = kOpClick},
      {.role = Role::Searchbox, .parent = 0, .name = "Name", .operations = kOpFill},
      {.role = Role::MenuItem, .parent = 0, .name = "Go", .operations = kOpClick},
      {.role = Role::Password, .parent = 0, .name = "[redacted]", .operations = kOpFill},
  });
  const auto ref_of = [&](const PassageElement& element) -> std::optional<std::uint16_t> {
    const auto* node = node_of_element(observation, element);
    return node ? std::optional(node->ref) : std::nullopt;
  };
  EXPECT_EQ(ref_of({"button", "Go", 0}), 2);
  EXPECT_EQ(ref_of({"button", "Go", 1}), 4);
  EXPECT_EQ(ref_of({"textbox", "Name", 0}), 3);
  // A field the look withholds the name of is the secret one, which no step may use.
  EXPECT_EQ(ref_of({"textbox", "Secret", 0}), 5);
  EXPECT_EQ(ref_of({"button", "Go", 2}), std::nullopt);
  EXPECT_EQ(ref_of({"link", "Go", 0}), std::nullopt);
  EXPECT_EQ(ref_of({"region", "Go", 0}), std::nullopt);
}

TEST(TabSteps, TheRuntimesVerdictGivesTheStepsCode) {
  const PendingAction action{.identity = page_identity(), .action_number = 7};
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
  const SemanticSnapshot snapshot;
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
  EXPECT_EQ(read_tab_look(*first, "E1:internal"), std::nullopt);
}

}  // namespace
}  // namespace tab_steps_test
