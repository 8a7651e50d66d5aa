#include "nomvel/engine/page_recipe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace page_recipe_test {

using namespace nomvel::engine;
using R = SnapshotRole;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

RecipeStep step_with(std::optional<std::string> text, std::optional<std::string> label = std::nullopt,
                     std::optional<std::string> target = std::nullopt) {
  return RecipeStep{3, "button", 2, std::move(text), std::move(label), std::move(target)};
}

TEST(PageRecipeStep, CutsAreCountedInCharactersAndFlagged) {
  struct Case {
    RecipeStep step;
    std::string json;
  };
  const std::string target = "https://h.test/" + std::string(512 - 15, 'x');
  const Case cases[] = {
      {step_with(std::string(161, 'a')),
       R"({"k":"button","n":3,"o":2,"p":true,"t":")" + std::string(160, 'a') + R"("})"},
      {step_with(std::string(160, 'a')), R"({"k":"button","n":3,"o":2,"t":")" + std::string(160, 'a') + R"("})"},
      {step_with(std::nullopt, std::string(200, 'b')),
       R"({"a":")" + std::string(160, 'b') + R"(","k":"button","n":3,"o":2,"p":true})"},
      // 161 two-byte characters: cut after 160 of them, never inside one.
      {step_with(repeat("\xC3\xA9", 161)),
       R"({"k":"button","n":3,"o":2,"p":true,"t":")" + repeat("\xC3\xA9", 160) + R"("})"},
      {step_with(repeat("\xF0\x9F\x98\x80", 160)),
       R"({"k":"button","n":3,"o":2,"t":")" + repeat("\xF0\x9F\x98\x80", 160) + R"("})"},
      {step_with(std::string(), std::nullopt), R"({"k":"button","n":3,"o":2})"},
      {step_with("go", "Go on", target), R"({"a":"Go on","h":")" + target + R"(","k":"button","n":3,"o":2,"t":"go"})"},
      {step_with("go", std::nullopt, target + "y"), R"({"k":"button","n":3,"o":2,"t":"go"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_recipe_step(c.step), c.json);
}

TEST(PageRecipeStep, KeysByRole) {
  // Every role the snapshot spells, read by its name, so a misspelt name fails here as well as a wrong key.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"heading", "heading"},   {"link", "link"},          {"button", "button"},     {"tab", "button"},
      {"menu_item", "button"},  {"textbox", "field"},      {"password", "field"},    {"searchbox", "field"},
      {"combobox", "field"},    {"listbox", "field"},      {"spinbutton", "field"},  {"checkbox", "check"},
      {"radio", "check"},       {"list_item", "item"},     {"cell", "cell"},         {"cell_header", "cell"},
      {"image", "image"},       {"group", "text"},         {"document", "text"},     {"landmark", "text"},
      {"paragraph", "text"},    {"option", "text"},        {"slider", "text"},       {"dialog", "text"},
      {"list", "text"},         {"table", "text"},         {"row", "text"},          {"progress", "text"},
      {"status", "text"},       {"frame_boundary", "text"},
  };
  for (const auto& [name, key] : cases) {
    const auto role = snapshot_role_of_name(name);
    ASSERT_TRUE(role.has_value()) << name;
    EXPECT_EQ(recipe_key_of_role(*role), key) << name;
  }
  EXPECT_EQ(snapshot_role_of_name("menuitem"), std::nullopt);
}

TEST(PageRecipeStep, FromNodeTextsAndLinkTargets) {
  const auto target_of = [](R role, std::string address) {
    return recipe_step_from_node(SnapshotNode{role, "t", "", std::move(address)}).target;
  };
  EXPECT_EQ(target_of(R::Link, "https://user:secret@h.test:8443/p?q#f"), "https://h.test:8443/p?q#f");
  EXPECT_EQ(target_of(R::Link, "http://user@h.test/"), "http://h.test/");
  EXPECT_EQ(target_of(R::Link, "HTTPS://H.test/a"), "https://h.test/a");
  EXPECT_EQ(target_of(R::Link, "file:///etc/passwd"), std::nullopt);
  EXPECT_EQ(target_of(R::Link, "mailto:someone@h.test"), std::nullopt);
  EXPECT_EQ(target_of(R::Link, "ftp://h.test/"), std::nullopt);
  EXPECT_EQ(target_of(R::Button, "https://h.test/"), std::nullopt);
  const std::string head = "https://h.test/";
  EXPECT_TRUE(target_of(R::Link, head + std::string(2'048 - head.size(), 'a')).has_value());
  EXPECT_EQ(target_of(R::Link, head + std::string(2'049 - head.size(), 'a')), std::nullopt);

  const auto step = recipe_step_from_node(SnapshotNode{R::Textbox, "", "Name", std::nullopt});
  EXPECT_EQ(step, (RecipeStep{0, "field", 0, std::nullopt, "Name", std::nullopt}));
}

TEST(PageRecipeStep, OrdinalCountsEarlierEqualLookingNodes) {
  const std::vector<SnapshotNode> snapshot{
      {R::Button, "Buy", std::nullopt, std::nullopt},          // 0
      {R::Link, "Buy", std::nullopt, "https://h.test/a"},      // 0: another key
      {R::Tab, "Buy", "", std::nullopt},                       // 1: a tab is a button, an empty label none
      {R::Button, "Buy", "Now", std::nullopt},                 // 0: another label
      {R::Link, "Buy", std::nullopt, "https://u:p@h.test/a"},  // 1: the same target once stripped
      {R::MenuItem, "Buy", std::nullopt, std::nullopt},        // 2
  };
  std::vector<std::uint16_t> ordinals;
  for (std::size_t i = 0; i < snapshot.size(); ++i) ordinals.push_back(recipe_step_at(snapshot, i, 4).ordinal);
  EXPECT_EQ(ordinals, (std::vector<std::uint16_t>{0, 0, 1, 0, 1, 2}));
  EXPECT_EQ(recipe_step_at(snapshot, 5, 4), (RecipeStep{4, "button", 2, "Buy", std::nullopt, std::nullopt}));
}

TEST(PageRecipe, AtMostTwelveStepsInTheSortedObject) {
  std::vector<RecipeStep> steps(12, step_with("x"));
  const auto twelve = encode_page_recipe(steps, true);
  ASSERT_TRUE(twelve.has_value());
  std::string expected = R"({"m":[)";
  for (int i = 0; i < 12; ++i) expected += std::string(i == 0 ? "" : ",") + R"({"k":"button","n":3,"o":2,"t":"x"})";
  EXPECT_EQ(*twelve, expected + R"(],"r":true})");
  EXPECT_EQ(encode_page_recipe({}, false), R"({"m":[],"r":false})");
  steps.push_back(step_with("x"));
  EXPECT_EQ(encode_page_recipe(steps, true), std::nullopt);
}

// The recipe of requested snapshot nodes: each step with its kind and its ordinal among the earlier equal-looking
// nodes of the whole snapshot (not only among the requested ones), in the order asked.
TEST(PageRecipe, RequestedNodesAreFoundInTheSnapshotWithTheirOrdinals) {
  const std::vector<SnapshotNode> snapshot = {
      {SnapshotRole::Button, "Buy", std::nullopt, std::nullopt},
      {SnapshotRole::Heading, "Offers", std::nullopt, std::nullopt},
      {SnapshotRole::Button, "Buy", std::nullopt, std::nullopt},
  };
  struct Case {
    const char* name;
    std::vector<RecipeRequest> requested;
    std::optional<std::string> recipe;
  };
  const Case cases[] = {
      {"the second of two equal buttons", {{2, 4}}, R"({"m":[{"k":"button","n":4,"o":1,"t":"Buy"}],"r":true})"},
      {"in the order asked", {{2, 4}, {0, 1}},
       R"({"m":[{"k":"button","n":4,"o":1,"t":"Buy"},{"k":"button","n":1,"o":0,"t":"Buy"}],"r":true})"},
      {"none asked", {}, R"({"m":[],"r":true})"},
      {"a node the snapshot does not hold", {{0, 4}, {3, 4}}, std::nullopt},
      {"thirteen nodes", std::vector<RecipeRequest>(13, RecipeRequest{0, 4}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(build_page_recipe(snapshot, c.requested, true), c.recipe) << c.name;
  EXPECT_TRUE(build_page_recipe(snapshot, std::vector<RecipeRequest>(12, RecipeRequest{0, 4}), false).has_value());
}

}  // namespace page_recipe_test
