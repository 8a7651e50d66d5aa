// The readers of a listing's record answers: groups to records, cells to members, and facts to values.
#include "nomvel/agentic/provider_transport/decision/rows.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "observation/snapshot_builder.hpp"

namespace decision_rows_test {

using namespace nomvel::agentic::provider_transport;
namespace decision = nomvel::decision;
namespace obs = nomvel::agentic::observation;

decision::ChoiceAnswer members_choice(decision::Probabilities probabilities) {
  decision::ChoiceAnswer choice;
  choice.choice = probabilities.begin()->first;
  choice.probabilities = std::move(probabilities);
  return choice;
}

TEST(RecordGroupMembers, GroupAnswersDecideWhichMembersAreRecords) {
  const std::vector<std::vector<std::uint16_t>> one_group = {{3, 4, 5, 6}};
  const std::vector<std::uint16_t> all = {3, 4, 5, 6};
  const std::vector<std::uint16_t> none;
  struct Case {
    const char* name;
    ControllerAnswers answers;
    std::optional<std::vector<std::uint16_t>> kept;  // none: code 3
  };
  const std::vector<Case> cases = {
      {"records at one half", {{"group_0", decision::NoulAnswer{0.5}}}, all},
      {"not records at 0.49", {{"group_0", decision::NoulAnswer{0.49}}}, none},
      {"declined without rows", {{"group_0", DeclinedAnswer{}}}, none},
      {"undecided, best equal to none", {{"rows_0", members_choice({{"@a3", 0.3}, {"none", 0.3}})}}, none},
      {"undecided, the 0.04 floor",
       {{"group_0", UnansweredAnswer{}},
        {"rows_0", members_choice({{"@a3", 0.3}, {"@a4", 0.05}, {"@a5", 0.04}, {"@a6", 0.035}, {"none", 0.29}})}},
       std::vector<std::uint16_t>{3, 4, 5}},
      {"undecided, an eighth of the best",
       {{"group_0", DeclinedAnswer{}}, {"rows_0", members_choice({{"@a3", 0.6}, {"@a4", 0.07}, {"@a5", 0.075}})}},
       std::vector<std::uint16_t>{3, 5}},
      {"a group choice", {{"group_0", members_choice({{"@a3", 1.0}})}}, std::nullopt},
      {"a group score", {{"group_0", decision::ScoreAnswer{}}}, std::nullopt},
      {"a rows noul", {{"group_0", DeclinedAnswer{}}, {"rows_0", decision::NoulAnswer{0.9}}}, std::nullopt},
  };
  for (Case c : cases) {
    const auto kept = record_group_members(c.answers, one_group);
    if (!c.kept) {
      ASSERT_FALSE(kept.has_value()) << c.name;
      EXPECT_EQ(kept.error(), kDecisionAnswerForm) << c.name;
      continue;
    }
    ASSERT_TRUE(kept.has_value()) << c.name;
    ASSERT_EQ(kept->size(), 1U) << c.name;
    EXPECT_EQ(kept->front(), *c.kept) << c.name;
    EXPECT_TRUE(c.answers.empty()) << c.name << ": every answer read is taken";
  }
}

TEST(RecordCellPick, ACellNamesAMemberOrIsNoneOrUndecided) {
  const std::vector<std::uint16_t> members = {7, 8, 9};
  struct Case {
    const char* name;
    std::optional<ControllerAnswer> answer;
    std::expected<CellPick, std::uint8_t> pick;
  };
  const std::vector<Case> cases = {
      {"a member", members_choice({{"@a8", 0.9}}), CellPick{CellPick::State::Known, 8}},
      {"a leading zero", members_choice({{"@a07", 0.9}}), std::unexpected(kDecisionCellNotMember)},
      {"a node outside the record", members_choice({{"@a12", 0.9}}), std::unexpected(kDecisionCellNotMember)},
      {"a noul", decision::NoulAnswer{0.9}, std::unexpected(kDecisionCellForm)},
      {"a score", decision::ScoreAnswer{}, std::unexpected(kDecisionCellForm)},
      {"declined", DeclinedAnswer{}, CellPick{CellPick::State::None, 0}},
      {"unanswered", UnansweredAnswer{}, CellPick{}},
      {"absent", std::nullopt, CellPick{}},
  };
  for (const Case& c : cases) {
    ControllerAnswers answers;
    if (c.answer) answers.emplace("cell_2_1", *c.answer);
    answers.emplace("cell_0_0", DeclinedAnswer{});
    EXPECT_EQ(record_cell_pick(answers, 2, 1, members), c.pick) << c.name;
    // Taken out of the map, even when it failed; another cell's answer stays.
    EXPECT_EQ(answers.size(), 1U) << c.name;
  }
}

TEST(PageFactValue, AFactGivesARecordsColumnByLinkOrTitle) {
  const std::string facts = "name: Blue Mug | price: 12 | url: https://x.example/Y/ ;; name: Red Cup | price: 9";
  const obs::SchemaField prices{"prices", obs::TextKind{40}};
  const std::optional<std::string> y = "/y";
  EXPECT_EQ(page_fact_value(facts, prices, y, "Blue Mug"), "12");
  EXPECT_EQ(page_fact_value(facts, prices, std::nullopt, "Red Cup"), "9");
  // A link key decides over the title when both the fact and the record have one.
  EXPECT_EQ(page_fact_value(facts, prices, std::optional<std::string>("/z"), "Blue Mug"), std::nullopt);
  EXPECT_EQ(page_fact_value(facts, prices, std::nullopt, "Green Bowl"), std::nullopt);

  obs::SchemaField verbatim = prices;
  verbatim.verbatim = true;
  EXPECT_EQ(page_fact_value(facts, verbatim, y, "Blue Mug"), std::nullopt);
  for (const char* name : {"image", "photo", "name", "link", "url", "Images"}) {
    EXPECT_EQ(page_fact_value(facts, obs::SchemaField{name, obs::TextKind{40}}, y, "Blue Mug"), std::nullopt) << name;
  }
  EXPECT_EQ(page_fact_value(facts, obs::SchemaField{"prices", obs::TextKind{1}}, y, "Blue Mug"), std::nullopt)
      << "over the column's maximum";
  EXPECT_EQ(page_fact_value(facts, obs::SchemaField{"unit price", obs::TextKind{40}}, y, "Blue Mug"), std::nullopt);
  EXPECT_EQ(page_fact_value("name: Blue Mug | price_eur: 11", prices, std::nullopt, "Blue Mug"), "11")
      << "a key that starts with the column's";
  EXPECT_EQ(page_fact_value("name: Blue Mug | pric: 11", prices, std::nullopt, "Blue Mug"), "11")
      << "a key of four characters or more that begins the column's";
  EXPECT_EQ(page_fact_value("name: Blue Mug | pri: 11", prices, std::nullopt, "Blue Mug"), std::nullopt);
  EXPECT_EQ(page_fact_value("name: Blue Mug | price: ", prices, std::nullopt, "Blue Mug"), std::nullopt);
}

// Five records of a link and a paragraph: two cells known on their paragraph, one on its link; the undecided ones
// follow the paragraph's path from their own root.
TEST(StructuralCellFill, UndecidedCellsFollowThePathMostKnownCellsTake) {
  using obs::SemanticRole;
  std::vector<snapshot_testing::NodeRow> rows = {{.role = SemanticRole::Document},
                                                 {.role = SemanticRole::List, .parent = 0}};
  const std::optional<std::string> prices[] = {"$12", "$9", "$5", std::nullopt, "$3"};
  for (const auto& price : prices) {
    const auto item = static_cast<std::uint16_t>(rows.size());
    rows.push_back({.role = SemanticRole::ListItem, .parent = 1});
    rows.push_back({.role = SemanticRole::Link,
                    .parent = item,
                    .name = std::string("Mug"),
                    .destination = std::string("https://shop.example/mug")});
    rows.push_back({.role = SemanticRole::Paragraph, .parent = item, .text = price});
  }
  const auto snapshot = snapshot_testing::snapshot_of(
      {snapshot_testing::frame_of(snapshot_testing::page_identity(1, "https://shop.example"), 7, rows)});
  // Refs are the node's index plus one: record k's root is 3 + 3k, its link 4 + 3k, its paragraph 5 + 3k.
  const std::vector<StructuralCell> cells = {{3, 5, false}, {6, 8, false}, {9, 10, false},
                                             {12, 0, true}, {15, 0, true}, {15, 0, false}};
  EXPECT_EQ(structural_cell_fill(snapshot, cells), (std::vector<std::uint16_t>{0, 0, 0, 0, 17, 0}));
  // Without a known cell there is no path to follow.
  const std::vector<StructuralCell> unknown = {{3, 0, true}, {6, 0, true}};
  EXPECT_EQ(structural_cell_fill(snapshot, unknown), (std::vector<std::uint16_t>{0, 0}));
}

}  // namespace decision_rows_test
