#include "nomvel/agentic/provider_transport/decision/selection.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "observation/snapshot_builder.hpp"

namespace {

using namespace nomvel::agentic::provider_transport;
using nomvel::agentic::observation::SemanticNode;
using nomvel::agentic::observation::SemanticRole;
using snapshot_testing::NodeRow;
using snapshot_testing::nodes_of;

TEST(DecisionSelection, NumericQueryTokens) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"Price (2023) 2024, 15 RTX-4090 laptop", {"2023", "2024", "15", "rtx-4090"}},
      {"\u0662\u0660\u0662\u0664 and \u00bd cup", {"\u0662\u0660\u0662\u0664", "\u00bd"}},   // Nd, No
      {"Chapter \u216B", {"\u217B"}},                                                       // Nl, lower-cased
      {"a1\u00a0b2\u3000c3", {"a1", "b2", "c3"}},                                           // both split
      {"v1-2 3.5 1/2 [x9];y8\"z7", {"v1-2", "3.5", "1/2", "x9", "y8", "z7"}},
      {"7 7", {"7", "7"}},
      {"no numbers here", {}},
      {"bad\xff" "9 tail", {"9"}},
  };
  for (const Case& c : cases) EXPECT_EQ(numeric_query_tokens(c.text), c.tokens) << c.text;
  EXPECT_EQ(numeric_token_set("b2 a1 b2 10"), (std::vector<std::string>{"10", "a1", "b2"}));
}

TEST(DecisionSelection, CollapsedChoices) {
  // A collapsed combobox (1) with three options, the second selected; a listbox (5) and a parentless option stay.
  std::vector<NodeRow> rows = {
      {.role = SemanticRole::Document},
      {.role = SemanticRole::Combobox, .parent = 0},
      {.role = SemanticRole::Option, .parent = 1},
      {.role = SemanticRole::Option, .parent = 1, .states = nomvel::agentic::observation::kStateSelected},
      {.role = SemanticRole::Option, .parent = 1, .states = nomvel::agentic::observation::kStateSelected},
      {.role = SemanticRole::Listbox, .parent = 0},
      {.role = SemanticRole::Option, .parent = 5},
      {.role = SemanticRole::Option},
  };
  const auto folded = summarize_collapsed_choices(nodes_of(rows));
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->folded, (std::vector<bool>{false, false, true, true, true, false, false, false}));
  EXPECT_EQ(folded->option_counts[1], 3);
  EXPECT_EQ(folded->selected[1], 3);
  EXPECT_EQ(folded->visible_count, rows.size() - 3);
  EXPECT_EQ(folded->option_counts[5], 0);

  rows[1].states = nomvel::agentic::observation::kStateExpanded;
  const auto expanded = summarize_collapsed_choices(nodes_of(rows));
  ASSERT_TRUE(expanded);
  EXPECT_EQ(expanded->folded, std::vector<bool>(rows.size(), false));
  EXPECT_EQ(expanded->option_counts[1], 0);
  EXPECT_EQ(expanded->visible_count, rows.size());

  std::vector<SemanticNode> dangling = nodes_of(rows);
  dangling[2].parent = static_cast<std::uint16_t>(dangling.size());
  EXPECT_EQ(summarize_collapsed_choices(dangling).error(), kChoiceSummaryRefused);
  EXPECT_EQ(summarize_collapsed_choices(std::vector<SemanticNode>(65'536)).error(), kChoiceSummaryRefused);
  EXPECT_TRUE(summarize_collapsed_choices(std::vector<SemanticNode>(65'535)));
}

TEST(DecisionSelection, CitationRefs) {
  EXPECT_EQ(parse_citation_refs(std::vector<std::string>{"@r7", "@r65535"}),
            (std::vector<std::uint16_t>{7, 65'535}));
  for (const char* bad : {"@r0", "@r07", "@r65536", "@r+7", "@R7", "@r", "@r7x", "r7", "@r999999"}) {
    EXPECT_EQ(parse_citation_refs(std::vector<std::string>{"@r1", bad}).error(), kCitationKeyRefused) << bad;
  }
  EXPECT_EQ(citation_ref_texts({7, 12}), (std::vector<std::string>{"@r7", "@r12"}));
  EXPECT_EQ(nlohmann::json(citation_ref_values({7, 12})), nlohmann::json::parse(R"(["@r7","@r12"])"));
}

TEST(DecisionSelection, Selectors) {
  const std::pair<std::uint8_t, std::uint8_t> ranks[] = {{1, 2}, {0, 9}, {0, 9}};
  EXPECT_EQ(pick_lowest_ranked_entry(ranks), 1u);
  EXPECT_EQ(pick_lowest_ranked_entry({}), std::nullopt);

  const std::vector<ExtractionCandidate> candidates = {{"a", "", 3}, {"b", "", 9}, {"c", "", 12}};
  EXPECT_EQ(first_entry_past(candidates, 9)->first, "c");
  EXPECT_EQ(first_entry_past(candidates, 12), std::nullopt);

  const std::string_view currency_terms[] = {"$", "USD"};
  EXPECT_EQ(earliest_term_match("USD $5", currency_terms), (TermMatch{.term = 1, .position = 0}));
  const std::string_view prefix_terms[] = {"US", "US$", "U"};
  EXPECT_EQ(earliest_term_match("US$ 5", prefix_terms), (TermMatch{.term = 1, .position = 0}));
  EXPECT_EQ(earliest_term_match("nothing", prefix_terms), std::nullopt);

  const std::uint16_t refs[] = {12, 7};
  const auto entries = ref_option_entries(refs);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "@a12");
  EXPECT_EQ(entries[1].first, "@a7");
  EXPECT_TRUE(entries[0].second.is_null());

  const nomvel::decision::ChoiceAnswer answer{.choice = "@a2", .confidence = 0.9,
                                              .probabilities = {{"@a1", 0.2}, {"@a2", 0.7}, {"none", 0.1}}};
  const std::string_view offered[] = {"@a1", "@a2", "@a9"};
  EXPECT_DOUBLE_EQ(best_option_probability(std::nan(""), std::span(offered).first(1), answer), 0.2);
  EXPECT_DOUBLE_EQ(best_option_probability(std::nan(""), offered, answer), 0.7);
  EXPECT_DOUBLE_EQ(best_option_probability(0.8, offered, answer), 0.8);

  const std::uint64_t values[] = {40, 7, 90};
  const auto identity = [](std::uint64_t v) { return v; };
  EXPECT_EQ(lowest_accepted_value(std::span(values), [](std::uint64_t v) { return v > 10; }, identity, 100), 40u);
  EXPECT_EQ(lowest_accepted_value(std::span(values), [](std::uint64_t) { return true; }, identity, 5), 5u);

  const PresentLength lengths[] = {{0, 3}, {-1, 100}, {5, 4}};
  EXPECT_EQ(sum_present_lengths(lengths), 7u);
}

TEST(DecisionSelection, MarkedTextFieldsAndNodeWalks) {
  using nomvel::agentic::observation::Sensitivity;
  const auto selected = nomvel::agentic::observation::kStateSelected;
  auto snapshot = snapshot_testing::snapshot_of({snapshot_testing::frame_of(
      snapshot_testing::page_identity(), 7,
      {
          {.role = SemanticRole::Searchbox, .states = selected, .sensitivity = Sensitivity::Sensitive},
          {.role = SemanticRole::Searchbox, .states = selected},  // no mark
          {.role = SemanticRole::Button, .states = selected},
          {.role = SemanticRole::Textbox},                        // not selected
          {.role = SemanticRole::Spinbutton, .states = selected},
      })});
  for (SemanticNode& node : snapshot.frames.front().nodes) {
    node.approval = nomvel::agentic::observation::NodeApproval{.nonce = {}, .key = 4};
  }
  snapshot.frames.front().nodes[1].approval.reset();
  const auto field = first_marked_text_field(snapshot.frames);
  ASSERT_TRUE(field);
  EXPECT_EQ(field->node_position, 4u);

  const std::uint16_t in_set[] = {3, 5};
  EXPECT_EQ(first_ref_in_set(snapshot.frames, in_set), 3);
  EXPECT_EQ(first_ref_in_set(snapshot.frames, std::span<const std::uint16_t>{}), 0);
}

TEST(DecisionSelection, PrimaryTextAndTitles) {
  std::vector<SemanticNode> nodes = nodes_of({
      {.role = SemanticRole::Link, .name = std::string("plain link")},
      {.role = SemanticRole::Heading, .name = std::string("second"), .heading_level = 2},
      {.role = SemanticRole::Heading, .text = std::string("  "), .heading_level = 1},  // no primary text
      {.role = SemanticRole::Heading, .text = std::string("first"), .heading_level = 1},
      {.role = SemanticRole::Heading, .name = std::string("another second"), .heading_level = 2},
      {.role = SemanticRole::Textbox, .name = std::string("n"), .value = std::string("typed")},
  });
  for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i].ref = static_cast<std::uint16_t>(i + 1);
  const std::size_t all[] = {0, 1, 2, 3, 4};
  EXPECT_EQ(pick_record_title_node(nodes, all), 3u);
  const std::size_t level_two[] = {4, 1, 0};
  EXPECT_EQ(pick_record_title_node(nodes, level_two), 4u);  // the earlier candidate in the list wins a tie
  const std::size_t textless[] = {2};
  EXPECT_EQ(pick_record_title_node(nodes, textless), std::nullopt);
  EXPECT_EQ(node_primary_text(nodes[5]), "typed");
  EXPECT_EQ(node_primary_text(nodes[2]), std::nullopt);
  EXPECT_EQ(collect_node_refs(nodes, level_two), (std::vector<std::uint16_t>{5, 2, 1}));

  const std::size_t items[] = {0, 1};
  EXPECT_TRUE(any_item_node_mentions(nodes, items, [](std::string_view t) { return t == "second"; }));
  EXPECT_FALSE(any_item_node_mentions(nodes, items, [](std::string_view t) { return t == "first"; }));
}

TEST(DecisionSelection, BlankInvisibleCharacters) {
  EXPECT_EQ(blank_invisible_characters("a\u200Bb\u00ADc\uFEFFd\te\nf g\u2010h"), "a b c d e f g\u2010h");
  EXPECT_EQ(blank_invisible_characters("x\U000E0041y\xC3"), "x y ");
}

TEST(DecisionSelection, CurrencyMarks) {
  const auto table = currency_mark_table();
  ASSERT_EQ(table.size(), 22u);
  struct Case {
    std::string_view code;
    std::string_view passing;  // the one mark that passes, empty for none
    std::vector<std::string> tried;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"CAD", "", {"CA$", "C$", "$"}, false},
      {"CAD", "C$", {"CA$", "C$"}, true},
      {"cad", "", {}, false},
      {"SEK", "kr", {"kr"}, true},
      {"USD", "$", {"US$", "$"}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> tried;
    const bool shown = currency_marks_show_amount(table, c.code, [&](std::string_view mark) {
      tried.emplace_back(mark);
      return mark == c.passing;
    });
    EXPECT_EQ(shown, c.shown) << c.code;
    EXPECT_EQ(tried, c.tried) << c.code;
  }
}

TEST(DecisionSelection, AnyOfAlternatives) {
  const nlohmann::json alternatives = nlohmann::json::parse(R"([{"n":0},{"n":1},{"n":2}])");
  const nlohmann::json value = "v";
  struct Call {
    int alternative;
    std::uint32_t depth;
  };
  std::vector<Call> calls;
  const auto accepting = [&](int accepts) {
    return [&calls, accepts](const nlohmann::json& alternative, const nlohmann::json& checked,
                             std::uint32_t depth) -> std::optional<std::string> {
      EXPECT_EQ(checked, "v");
      const int n = alternative.at("n").get<int>();
      calls.push_back({n, depth});
      if (n == accepts) return std::nullopt;
      return "refused " + std::to_string(n);
    };
  };
  EXPECT_EQ(validate_any_of_alternatives(value, alternatives, 3, accepting(2)), std::nullopt);
  ASSERT_EQ(calls.size(), 3u);
  for (const Call& call : calls) EXPECT_EQ(call.depth, 4u);
  calls.clear();
  EXPECT_EQ(validate_any_of_alternatives(value, alternatives, 0, accepting(0)), std::nullopt);
  EXPECT_EQ(calls.size(), 1u);  // the walk ends at the first acceptance
  EXPECT_EQ(validate_any_of_alternatives(value, alternatives, 0, accepting(-1)),
            (std::vector<std::string>{"refused 0", "refused 1", "refused 2"}));
}

}  // namespace
