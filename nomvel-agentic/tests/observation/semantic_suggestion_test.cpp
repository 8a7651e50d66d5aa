#include "nomvel/agentic/observation/semantic_suggestion.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "observation/snapshot_builder.hpp"

namespace semantic_suggestion_test {

using namespace nomvel::agentic::observation;

struct Row {
  SemanticRole role = SemanticRole::Group;
  std::optional<std::uint16_t> parent{};
  std::optional<std::string> name{};
  std::uint8_t operations = kOpClick;
  bool rect = true;
  std::uint8_t states = 0;
  Sensitivity sensitivity = Sensitivity::Public;
};

// One frame of the rows, refs 1, 2, ... in order.
SemanticSnapshot snapshot_of(const std::vector<Row>& rows) {
  SemanticFrame frame{.identity = snapshot_testing::page_identity(kTopFrameNumber, "https://shop.example/")};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SemanticNode node;
    node.role = rows[i].role;
    node.parent = rows[i].parent;
    node.name = rows[i].name;
    node.operations = rows[i].operations;
    if (rows[i].rect) node.rect = NodeRect{.x = 0, .y = static_cast<std::int32_t>(i * 20), .w = 100, .h = 20};
    node.states = rows[i].states;
    node.sensitivity = rows[i].sensitivity;
    node.ref = static_cast<std::uint16_t>(i + 1);
    frame.nodes.push_back(std::move(node));
  }
  SemanticSnapshot snapshot;
  snapshot.frames.push_back(std::move(frame));
  return snapshot;
}

// A date picker: a dialog holding a table of day cells, ref 4 onwards.
std::vector<Row> calendar(std::vector<std::string> cells) {
  std::vector<Row> rows{{.role = SemanticRole::Document, .operations = 0},
                        {.role = SemanticRole::Dialog, .parent = 0, .operations = 0},
                        {.role = SemanticRole::Table, .parent = 1, .operations = 0}};
  for (std::string& cell : cells) rows.push_back({.role = SemanticRole::Cell, .parent = 2, .name = std::move(cell)});
  return rows;
}

std::vector<Row> options(std::vector<std::string> names) {
  std::vector<Row> rows{{.role = SemanticRole::Document, .operations = 0},
                        {.role = SemanticRole::Listbox, .parent = 0, .operations = 0}};
  for (std::string& name : names) rows.push_back({.role = SemanticRole::Option, .parent = 1, .name = std::move(name)});
  return rows;
}

TEST(SuggestionChoice, PicksTheOneNodeThatShowsTheValue) {
  struct Case {
    const char* what;
    std::vector<Row> rows;
    std::string value;
    std::uint16_t ref;
  };
  std::vector<Row> outside = calendar({"7 March 2025"});
  outside[3].parent = 0;  // a cell of the page, not of the dialog's table
  std::vector<Row> unclickable = calendar({"7 March 2025"});
  unclickable[3].operations = 0;
  std::vector<Row> no_rect = options({"Paris"});
  no_rect[2].rect = false;
  const std::vector<Case> cases = {
      {"a day cell of the dialog's table", calendar({"6 march 2025", "7 march 2025", "8 march 2025"}), "2025-03-07",
       5},
      {"a cell with punctuation", calendar({"Friday, March 7, 2025"}), "2025-03-07", 0},
      {"a month by its prefix and no year", calendar({"6 mar", "7 mar"}), "2025-03-07", 5},
      {"another year", calendar({"7 march 2024"}), "2025-03-07", 0},
      {"another month first", calendar({"7 apr march"}), "2025-03-07", 0},
      {"two cells of the day", calendar({"7 march", "7 march 2025"}), "03/07/2025", 0},
      {"a cell outside the dialog", outside, "2025-03-07", 0},
      {"a cell that takes no click", unclickable, "2025-03-07", 0},
      {"an exact option before a longer one", options({"Paris", "Paris (CDG)"}), "Paris", 3},
      {"an exact option, folded", options({"Paris (CDG)", "  PARIS  "}), "paris", 4},
      {"two exact options", options({"Paris", "paris"}), "Paris", 0},
      {"two prefix matches", options({"Paris Nord", "Paris Sud"}), "Paris", 0},
      {"one prefix match", options({"Paris Nord", "Lyon"}), "Paris", 3},
      {"a match inside the label", options({"Gare de Paris Nord", "Lyon"}), "Paris", 3},
      {"a match that is only part of a word", options({"Parisian"}), "Paris", 0},
      {"a single letter", options({"A", "B"}), "A", 0},
      {"an option without a rectangle", no_rect, "Paris", 0},
      {"links of a listbox",
       {{.role = SemanticRole::Listbox, .operations = 0},
        {.role = SemanticRole::Group, .parent = 0, .operations = 0},
        {.role = SemanticRole::Link, .parent = 1, .name = "Berlin Hbf"}},
       "berlin hbf", 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_suggestion_ref(snapshot_of(c.rows), c.value), c.ref) << c.what;
  }
}

TEST(SuggestionDates, ReadThreeNumbersInOneOfTwoOrders) {
  struct Case {
    const char* text;
    std::optional<SuggestionDate> date;
  };
  const std::vector<Case> cases = {
      {"2025-03-07", SuggestionDate{.month = 3, .year = 2025, .day = 7}},
      {"03/07/2025", SuggestionDate{.month = 3, .year = 2025, .day = 7}},
      {" 7.3.2025 ", SuggestionDate{.month = 7, .year = 2025, .day = 3}},
      {"07.03.25", std::nullopt},
      {"2025-13-01", std::nullopt},
      {"2025-02-31", SuggestionDate{.month = 2, .year = 2025, .day = 31}},
      {"2025-02-32", std::nullopt},
      {"2025-02", std::nullopt},
      {"2025-02-01-04", std::nullopt},
      {"2025--01", std::nullopt},
      {"2025-+2-01", std::nullopt},
      {"9999999999-01-01", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_suggestion_date(c.text), c.date) << c.text;
}

TEST(SuggestionDates, ARangeSplitsOnlyIntoTwoDates) {
  using Split = std::variant<std::string, std::pair<std::string, std::string>>;
  struct Case {
    const char* text;
    Split split;
  };
  const std::vector<Case> cases = {
      {"2025-06-01 to 2025-06-05", std::pair<std::string, std::string>{"2025-06-01", "2025-06-05"}},
      {"2025-06-01 - 2025-06-05", std::pair<std::string, std::string>{"2025-06-01", "2025-06-05"}},
      {"2025-06-01 \u2013 2025-06-05", std::pair<std::string, std::string>{"2025-06-01", "2025-06-05"}},
      {" 06/01/2025 \u2014 06/05/2025 ", std::pair<std::string, std::string>{"06/01/2025", "06/05/2025"}},
      {"2025-06-01", std::string("2025-06-01")},
      {"June - July", std::string("June - July")},
  };
  for (const Case& c : cases) EXPECT_EQ(split_date_range(c.text), c.split) << c.text;
}

TEST(SuggestionText, FoldsCaseAndWhiteSpace) {
  EXPECT_EQ(fold_suggestion_text("  Gare\tdu  NORD\n"), "gare du nord");
  EXPECT_EQ(fold_suggestion_text("STRASSE \u00c9T\u00c9"), "strasse \u00e9t\u00e9");
  EXPECT_EQ(fold_suggestion_text(" \u00a0 "), "");
}

TEST(SuggestionText, ANameHoldsTheTextAsWholeWords) {
  const SemanticSnapshot snapshot = snapshot_of({{.role = SemanticRole::Document, .operations = 0},
                                                 {.role = SemanticRole::Button, .parent = 0, .name = "Add to Basket"},
                                                 {.role = SemanticRole::Button, .parent = 0}});
  EXPECT_TRUE(node_name_contains_text(snapshot, 2, "to  basket"));
  EXPECT_FALSE(node_name_contains_text(snapshot, 2, "bask"));
  EXPECT_FALSE(node_name_contains_text(snapshot, 2, "   "));
  EXPECT_FALSE(node_name_contains_text(snapshot, 3, "basket"));
  EXPECT_FALSE(node_name_contains_text(snapshot, 9, "basket"));
}

TEST(SuggestionFocus, OnlyAPublicFillableEntryWithARectangleHasTheFocus) {
  const Row password{.role = SemanticRole::Password, .parent = 0, .operations = kOpFill, .states = kStateFocused};
  const Row unplaced{.role = SemanticRole::Textbox, .parent = 0, .operations = kOpFill, .rect = false,
                     .states = kStateFocused};
  const Row sensitive{.role = SemanticRole::Textbox, .parent = 0, .operations = kOpFill, .states = kStateFocused,
                      .sensitivity = Sensitivity::Sensitive};
  const Row unfocused{.role = SemanticRole::Searchbox, .parent = 0, .operations = kOpFill};
  const Row unfillable{.role = SemanticRole::Textbox, .parent = 0, .operations = kOpClick, .states = kStateFocused};
  const Row entry{.role = SemanticRole::Combobox, .parent = 0, .operations = kOpFill, .states = kStateFocused};
  const Row document{.role = SemanticRole::Document, .operations = 0};

  const SemanticSnapshot passed_over = snapshot_of({document, password, unplaced, sensitive, unfocused, unfillable});
  EXPECT_EQ(focused_text_entry_ref(passed_over), 0);
  EXPECT_FALSE(focused_field_ref(true, passed_over));

  const SemanticSnapshot found = snapshot_of({document, password, unplaced, sensitive, entry});
  EXPECT_EQ(focused_text_entry_ref(found), 5);
  EXPECT_EQ(focused_field_ref(true, found), "@a5");
  EXPECT_FALSE(focused_field_ref(false, found));
}

TEST(SuggestionOptions, AnOptionCountsOnlyUnderItsOwnListbox) {
  const SemanticSnapshot snapshot = snapshot_of({{.role = SemanticRole::Document},
                                                 {.role = SemanticRole::Listbox, .parent = 0},
                                                 {.role = SemanticRole::Option, .parent = 1},
                                                 {.role = SemanticRole::Listbox, .parent = 0},
                                                 {.role = SemanticRole::Group, .parent = 3},
                                                 {.role = SemanticRole::Option, .parent = 4},
                                                 {.role = SemanticRole::Listbox, .parent = 0}});
  const std::span<const SemanticNode> nodes = snapshot.frames[0].nodes;
  std::size_t position = 0;
  EXPECT_TRUE(has_option_descendant(nodes, position, 3));
  EXPECT_EQ(position, 6u);
  EXPECT_FALSE(has_option_descendant(nodes, position, 3));
  EXPECT_EQ(position, nodes.size());
  position = 3;
  EXPECT_FALSE(has_option_descendant(nodes, position, 1));
  position = 0;
  EXPECT_FALSE(has_option_descendant(nodes, position, 6));
}

TEST(SuggestionOptions, AnImageSourceIsCopiedOnlyWhenWanted) {
  SemanticNode image;
  image.role = SemanticRole::Image;
  image.image_source = *nomvel::url::parse("https://shop.example/a.png");
  EXPECT_EQ(image_source_if(true, image), image.image_source);
  EXPECT_FALSE(image_source_if(false, image));
}

}  // namespace semantic_suggestion_test
