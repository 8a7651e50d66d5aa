#include "nomvel/agentic/observation/decision_steps.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace decision_steps_test {

using namespace nomvel::agentic::observation;

SemanticNode landmark(LandmarkKind kind, const char* name, std::optional<std::uint16_t> parent = std::nullopt) {
  SemanticNode node;
  node.role = SemanticRole::Landmark;
  node.landmark = kind;
  node.name = name;
  node.parent = parent;
  return node;
}

SemanticNode node_of(SemanticRole role, std::optional<std::uint16_t> parent = std::nullopt,
                     std::optional<std::string> text = std::nullopt) {
  SemanticNode node;
  node.role = role;
  node.parent = parent;
  node.text = std::move(text);
  return node;
}

TEST(DecisionPredicates, APaginationLinkSitsUnderANamedNavigationLandmark) {
  struct Case {
    const char* what;
    std::vector<SemanticNode> nodes;
    bool counts;
  };
  const std::vector<Case> cases = {
      {"navigation named Pagination",
       {landmark(LandmarkKind::Navigation, "Pagination"), node_of(SemanticRole::List, 0), node_of(SemanticRole::Link, 1)},
       true},
      {"navigation named Pages",
       {landmark(LandmarkKind::Navigation, "Pages"), node_of(SemanticRole::Link, 0)}, false},
      {"main named page", {landmark(LandmarkKind::Main, "page"), node_of(SemanticRole::Link, 0)}, false},
      {"another navigation on the way up",
       {landmark(LandmarkKind::Navigation, "RESULTS PAGES"), landmark(LandmarkKind::Navigation, "Site", 0),
        node_of(SemanticRole::Link, 1)},
       true},
      {"a parent outside the list", {landmark(LandmarkKind::Navigation, "page"), node_of(SemanticRole::Link, 9)},
       false},
      {"a node that is its own parent", {landmark(LandmarkKind::Navigation, "page"), node_of(SemanticRole::Link, 1)},
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(in_pagination_navigation(c.nodes, c.nodes.size() - 1), c.counts) << c.what;
}

TEST(DecisionPredicates, ASnippetNeedsTwentyFourCharactersOfProse) {
  const std::string twenty_three(23, 'x');
  const std::vector<SemanticNode> nodes = {
      node_of(SemanticRole::Paragraph, std::nullopt, "Cheap   flights  " + std::string(20, 'a')),
      node_of(SemanticRole::Paragraph, std::nullopt, twenty_three),
      node_of(SemanticRole::Paragraph, std::nullopt, std::string(24, 'y')),
      node_of(SemanticRole::ListItem, std::nullopt, "https://flights.example/deals/cheap-ones-today"),
      node_of(SemanticRole::Heading, std::nullopt, std::string(40, 'h')),
      node_of(SemanticRole::Paragraph),
  };
  EXPECT_EQ(result_snippet_candidate(nodes, 0, ""), "Cheap flights " + std::string(20, 'a'));
  EXPECT_EQ(result_snippet_candidate(nodes, 0, "Cheap"), "flights " + std::string(20, 'a'));
  EXPECT_EQ(result_snippet_candidate(nodes, 0, "Cheap flights"), std::nullopt);
  EXPECT_EQ(keep_longer_result_snippet(nodes, 1, "", "kept"), "kept");
  EXPECT_EQ(keep_longer_result_snippet(nodes, 1, "", ""), "");
  EXPECT_EQ(keep_longer_result_snippet(nodes, 2, "", ""), std::string(24, 'y'));
  EXPECT_EQ(keep_longer_result_snippet(nodes, 2, "", std::string(24, 'z')), std::string(24, 'y'));
  EXPECT_EQ(keep_longer_result_snippet(nodes, 2, "", std::string(25, 'z')), std::string(25, 'z'));
  EXPECT_EQ(keep_longer_result_snippet(nodes, 3, "", ""), "");
  EXPECT_EQ(keep_longer_result_snippet(nodes, 4, "", ""), "");
  EXPECT_EQ(keep_longer_result_snippet(nodes, 5, "", "kept"), "kept");
}

TEST(DecisionPredicates, AddressTextsAreNoSnippets) {
  struct Case {
    const char* text;
    bool address;
  };
  const std::vector<Case> cases = {
      {"  https://a.example/  ", true},
      {"http://", true},
      {"https:/", false},
      {"shop.example", true},
      {"Home \u203a Deals", true},
      {"Home > Deals and more.", false},
      {"no dots here", false},
      {"http://a", true},
      {"a.b", true},
      {"x \u203a y", true},
      {"a b.c", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_address_text(c.text), c.address) << c.text;
  EXPECT_EQ(snippet_candidate_text("Title  Rome: the  best  pasta", "Rome:"), "the best pasta");
  EXPECT_EQ(snippet_candidate_text("Title Rome", "Paris"), "Title Rome");
  EXPECT_EQ(snippet_candidate_text("Ad \u00b7 Best  mugs here", "\u00b7"), "Best mugs here");
  EXPECT_EQ(snippet_candidate_text(" Best  mugs  here ", "\u00b7"), "Best mugs here");
}

TEST(DecisionPredicates, TheTextAfterAMarkerKeepsItsKey) {
  struct Case {
    KeyedText<std::uint16_t> keyed;
    const char* marker;
    KeyedText<std::uint16_t> after;
  };
  const Case cases[] = {
      {{7, "Ad \u00b7 Best  mugs here"}, "\u00b7", {7, "Best mugs here"}},
      {{9, "Best  mugs   here"}, "\u00b7", {9, "Best mugs here"}},
      {{0, "a \u00b7 b \u00b7 c"}, "\u00b7", {0, "b \u00b7 c"}},
      {{65'535, "ends with \u00b7"}, "\u00b7", {65'535, ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(text_after_marker(c.keyed, c.marker), c.after) << c.keyed.text;
  EXPECT_EQ(text_after_marker(KeyedText<std::string>{"result-3", "x \u203a  y"}, "\u203a"),
            (KeyedText<std::string>{"result-3", "y"}));
}

TEST(DecisionPredicates, RankedItemsAreTakenWhileConfident) {
  struct Case {
    const char* what;
    std::vector<RankedItem> items;
    std::size_t count;
    std::set<std::uint16_t> taken;
    RankedTake take;
  };
  const std::vector<Case> cases = {
      {"an eighth of the best stops the third", {{0.1, 3}, {0.9, 1}, {0.2, 2}}, 6, {1, 2}, {false, true}},
      {"a weak score alone", {{0.03, 1}}, 6, {}, {false, true}},
      {"the count reached first", {{0.5, 1}, {0.4, 2}, {0.3, 3}}, 2, {1, 2}, {true, false}},
      {"every item taken", {{0.5, 1}, {0.4, 2}}, 6, {1, 2}, {false, false}},
      {"a score that is no number", {{0.5, 1}, {std::nan(""), 2}}, 6, {1}, {false, true}},
  };
  for (const Case& c : cases) {
    std::set<std::uint16_t> target;
    const RankedTake take = take_confident_ranked(c.items, c.count, target);
    EXPECT_EQ(target, c.taken) << c.what;
    EXPECT_EQ(take.count_reached, c.take.count_reached) << c.what;
    EXPECT_EQ(take.threshold_cut, c.take.threshold_cut) << c.what;
  }
}

struct Citation {
  std::string text;
  bool first_flag = false;
  bool second_flag = false;
};

TEST(DecisionPredicates, TheFirstSubstantialCitationCarriesTheModesFlag) {
  const std::vector<Citation> candidates = {
      {"too short", true, true},
      {"a citation long enough", false, true},
      {"another citation long enough", true, false},
  };
  const auto render = [](const Citation& c) { return c.text; };
  const std::span<const Citation> list = candidates;
  EXPECT_EQ(first_substantial_citation(list, 0, render), &candidates[2]);
  EXPECT_EQ(first_substantial_citation(list, 3, render), &candidates[1]);
  EXPECT_EQ(first_substantial_citation(list, 1, render), &candidates[1]);
  EXPECT_EQ(first_substantial_citation(list.first(1), 1, render), nullptr);
}

TEST(SelectionSteps, TheRequestFilterKeepsOrderAndKinds) {
  struct Item {
    std::uint8_t kind;
    int id;
  };
  std::vector<Item> empty;
  keep_sendable_request_items(empty, [](const Item& i) { return i.kind; });
  EXPECT_TRUE(empty.empty());
  std::vector<Item> items{{5, 1}, {1, 2}, {0, 3}, {7, 4}, {5, 5}, {0, 6}};
  keep_sendable_request_items(items, [](const Item& i) { return i.kind; });
  std::vector<int> ids;
  for (const Item& item : items) ids.push_back(item.id);
  EXPECT_EQ(ids, (std::vector<int>{1, 3, 5, 6}));
}

TEST(SelectionSteps, TheVPairIsTheFirstWithExactlyThatKey) {
  const auto value = [](const char* text) { return first_v_query_value(*nomvel::url::parse(text)); };
  EXPECT_EQ(value("https://video.example/watch?V=up&v=first&v=second"), "first");
  EXPECT_EQ(value("https://video.example/watch?V=up"), std::nullopt);
  EXPECT_EQ(value("https://video.example/watch"), std::nullopt);
  EXPECT_EQ(value("https://video.example/watch?v=a%20b"), "a b");
}

TEST(SelectionSteps, OnlyAPublicLinkNamesTheAddress) {
  const std::string address = "https://shop.example/item?id=7";
  const auto with = [&](SemanticRole role, Sensitivity sensitivity) {
    SemanticNode node = node_of(role);
    node.sensitivity = sensitivity;
    node.destination = *nomvel::url::parse(address);
    return node;
  };
  const std::vector<SemanticNode> passed_over{with(SemanticRole::Link, Sensitivity::Sensitive),
                                              with(SemanticRole::Button, Sensitivity::Public)};
  const std::vector<SemanticNode> secret{with(SemanticRole::Link, Sensitivity::Secret)};
  const std::vector<SemanticNode> public_link{with(SemanticRole::Link, Sensitivity::Public)};
  EXPECT_FALSE(has_public_link_to(passed_over, secret, {}, address));
  EXPECT_TRUE(has_public_link_to(passed_over, secret, public_link, address));
  EXPECT_FALSE(has_public_link_to(public_link, {}, {}, address + "&x=1"));
}

TEST(SelectionSteps, SearchesStopAtTheirFirstHit) {
  struct Named {
    std::uint8_t kind;
    std::string name;
    std::optional<int> value;
  };
  const std::vector<Named> records{{1, "key", std::nullopt}, {2, "key", 1}, {1, "Key", 2}, {1, "key", 3}, {1, "key", 4}};
  EXPECT_EQ(first_named_record(std::span<const Named>(records), 1, "key"), &records[3]);
  EXPECT_EQ(first_named_record(std::span<const Named>(records), 3, "key"), nullptr);

  struct Offered {
    std::uint8_t level;
    std::optional<int> value;
  };
  const std::vector<Offered> offered{{3, std::nullopt}, {1, 5}, {2, 6}, {4, 7}};
  EXPECT_EQ(first_offered_with_value(std::span<const Offered>(offered)), &offered[2]);

  std::set<std::string> used{"Row A"};
  const std::vector<int> rows{0, 1, 2, 3};
  const auto row_text = [](int row) -> std::optional<std::string> {
    if (row == 1) return std::nullopt;
    return row == 3 ? "Row C" : "Row A";
  };
  EXPECT_EQ(first_unused_row_text(std::span<const int>(rows), used, row_text), "Row C");
  EXPECT_EQ(used, (std::set<std::string>{"Row A", "Row C"}));
  EXPECT_EQ(first_unused_row_text(std::span<const int>(rows), used, row_text), std::nullopt);

  std::vector<SemanticNode> nodes(3);
  for (std::uint16_t i = 0; i < 3; ++i) nodes[i].ref = static_cast<std::uint16_t>(i + 5);
  EXPECT_EQ(first_node_refs(nodes, 2), (std::vector<std::string>{"@a5", "@a6"}));
  EXPECT_EQ(first_node_refs(nodes, 9).size(), 3u);

  const std::vector<IdValueEntry> apart{{1, 1}, {2, 1}, {1, 2}};
  const std::vector<IdValueEntry> repeated{{1, 1}, {2, 1}, {2, 2}};
  EXPECT_FALSE(consecutive_ids_repeat(apart));
  EXPECT_TRUE(consecutive_ids_repeat(repeated));

  const std::vector<SemanticNode> results{node_of(SemanticRole::Paragraph, std::nullopt, "short"),
                                          node_of(SemanticRole::Paragraph, std::nullopt, std::string(30, 'r')),
                                          node_of(SemanticRole::Paragraph, std::nullopt, std::string(31, 's'))};
  const std::vector<std::size_t> indexes{7, 0, 2, 1};
  EXPECT_EQ(first_result_with_snippet(indexes, results, ""), 2u);
}

TEST(SelectionSteps, NavigationProgressDisagreesAtItsFirstPosition) {
  const auto entry = [](std::uint8_t kind, std::uint8_t digest = 0) {
    NavigationProgressEntry e;
    e.kind = kind;
    e.digest[0] = digest;
    return e;
  };
  const NavigationProgressEntry empty = entry(kProgressEntryEmpty);
  struct Case {
    const char* what;
    NavigationProgressEntry observed;
    NavigationProgressEntry recorded;
    bool disagree;
  };
  const std::vector<Case> cases = {
      {"both empty", empty, empty, false},
      {"the same entry", entry(3, 9), entry(3, 9), false},
      {"an empty slot against an entry", empty, entry(3, 9), true},
      {"a slot against an empty entry", entry(3, 9), empty, true},
      {"another digest", entry(3, 9), entry(3, 8), true},
      {"one side of kind 11", entry(11, 9), entry(3, 9), true},
      {"two kinds", entry(4, 9), entry(3, 9), true},
      {"both of kind 11", entry(11, 9), entry(11, 9), false},
  };
  for (const Case& c : cases) {
    const std::vector<NavigationProgressEntry> observed{entry(1, 1), c.observed};
    const std::vector<NavigationProgressEntry> recorded{entry(1, 1), c.recorded};
    EXPECT_EQ(first_progress_disagreement(observed, recorded), c.disagree ? std::optional<std::size_t>(1) : std::nullopt)
        << c.what;
  }
  const std::vector<NavigationProgressEntry> recorded{empty, entry(11, 4), entry(11, 5), entry(2, 6)};
  std::array<std::uint8_t, 32> digest{};
  digest[0] = 5;
  EXPECT_EQ(first_progress_position(recorded, digest), 2u);
  digest[0] = 7;
  EXPECT_EQ(first_progress_position(recorded, digest), 3u);
  EXPECT_EQ(first_progress_position(std::span(recorded).first(2), digest), std::nullopt);
}

// The record builder's stand-in: it records what it was given and refuses with 3 when asked to.
struct RecordingBuilder {
  std::vector<nlohmann::json> given;
  bool refuse = false;
  DecisionRecordBuilder builder() {
    return [this](nlohmann::json fields) -> std::expected<nlohmann::json, std::uint8_t> {
      given.push_back(fields);
      if (refuse) return std::unexpected(std::uint8_t{3});
      return nlohmann::json{{"record", std::move(fields)}};
    };
  }
};

TEST(DecisionAnswerFields, RetainAndDropLeaveTheFieldsTheyName) {
  struct Case {
    const char* what;
    bool retain;
    std::set<std::string> keys;
    std::optional<nlohmann::json> answer;
    bool refuse;
    std::uint8_t code;
    std::optional<nlohmann::json> after;
  };
  const nlohmann::json answer = {{"a", 1}, {"b", 2}, {"c", 3}};
  const std::vector<Case> cases = {
      {"retaining nothing", true, {}, answer, false, kAnswerFieldsDone, std::nullopt},
      {"retaining two", true, {"a", "c", "z"}, answer, false, kAnswerFieldsDone,
       nlohmann::json{{"record", {{"a", 1}, {"c", 3}}}}},
      {"dropping nothing", false, {}, answer, false, kAnswerFieldsDone, nlohmann::json{{"record", answer}}},
      {"dropping every field", false, {"a", "b", "c"}, answer, false, kAnswerFieldsDone, std::nullopt},
      {"no value", true, {"a"}, std::nullopt, false, kAnswerFieldsDone, std::nullopt},
      {"a refusing builder", false, {"b"}, answer, true, 3, std::nullopt},
  };
  for (const Case& c : cases) {
    RecordingBuilder recording;
    recording.refuse = c.refuse;
    std::optional<nlohmann::json> slot = c.answer;
    const std::uint8_t code = c.retain ? retain_answer_fields(slot, c.keys, recording.builder())
                                       : drop_answer_fields(slot, c.keys, recording.builder());
    EXPECT_EQ(code, c.code) << c.what;
    EXPECT_EQ(slot, c.after) << c.what;
    EXPECT_EQ(recording.given.size(), c.after || c.refuse ? 1u : 0u) << c.what;
  }
}

}  // namespace decision_steps_test
