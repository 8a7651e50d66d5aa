// The predicates of the decision calls, the web search and the request writers, one table per group.
#include "nomvel/agentic/provider_transport/predicates.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "observation/snapshot_builder.hpp"

namespace predicates_test {

using namespace nomvel::agentic::provider_transport;
using namespace snapshot_testing;
using json = nlohmann::json;

SemanticNode predicate_node(const NodeRow& row, std::uint16_t ref = 1) {
  SemanticNode node = node_of(row, 0, {});
  node.ref = ref;
  return node;
}

TEST(Predicates, SyntheticNodes) {
  struct Case {
    std::string what;
    NodeRow row;
    bool synthetic;
  };
  const std::vector<Case> cases = {
      {"page title", {.role = SemanticRole::Paragraph, .name = "Page title", .text = "Shop"}, true},
      {"page title without text", {.role = SemanticRole::Paragraph, .name = "Page title"}, false},
      {"page title with empty text", {.role = SemanticRole::Paragraph, .name = "Page title", .text = ""}, false},
      {"page title with an operation",
       {.role = SemanticRole::Paragraph, .name = "Page title", .text = "Shop", .operations = kOpClick}, false},
      {"page title as a heading", {.role = SemanticRole::Heading, .name = "Page title", .text = "Shop"}, false},
      {"another name", {.role = SemanticRole::Paragraph, .name = "page title", .text = "Shop"}, false},
      {"page address", {.role = SemanticRole::Link, .name = "Page address", .destination = "https://a.example/"}, true},
      {"page address without destination", {.role = SemanticRole::Link, .name = "Page address"}, false},
      {"page address that clicks",
       {.role = SemanticRole::Link, .name = "Page address", .operations = kOpClick,
        .destination = "https://a.example/"},
       false},
      {"page image", {.role = SemanticRole::Image, .name = "Page image", .image_source = "https://a.example/i.png"},
       true},
      {"page image that clicks",
       {.role = SemanticRole::Image, .name = "Page image", .operations = kOpClick,
        .image_source = "https://a.example/i.png"},
       true},
      {"page image without source", {.role = SemanticRole::Image, .name = "Page image"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_synthetic_node(predicate_node(c.row)), c.synthetic) << c.what;
}

TEST(Predicates, NodeKinds) {
  const NodeRect large{.x = 0, .y = 0, .w = 64, .h = 48};
  const NodeRect narrow{.x = 0, .y = 0, .w = 63, .h = 480};
  struct Case {
    std::string what;
    NodeRow row;
    std::optional<NodeRect> rect;
    bool heading, image_with_source, prose, large_image, focused_field;
  };
  const std::vector<Case> cases = {
      {"heading", {.role = SemanticRole::Heading}, {}, true, false, false, false, false},
      {"paragraph", {.role = SemanticRole::Paragraph}, {}, false, false, true, false, false},
      {"list item", {.role = SemanticRole::ListItem}, {}, false, false, true, false, false},
      {"document", {.role = SemanticRole::Document}, {}, false, false, true, false, false},
      {"large image", {.role = SemanticRole::Image, .image_source = "https://a.example/i.png"}, large,
       false, true, false, true, false},
      {"narrow image", {.role = SemanticRole::Image}, narrow, false, false, false, false, false},
      {"image without rectangle", {.role = SemanticRole::Image}, {}, false, false, false, false, false},
      {"focused textbox",
       {.role = SemanticRole::Textbox, .states = kStateFocused, .operations = kOpFill}, large,
       false, false, false, false, true},
      {"focused combobox",
       {.role = SemanticRole::Combobox, .states = kStateFocused, .operations = kOpFill | kOpSelect}, large,
       false, false, false, false, true},
      {"unfocused searchbox", {.role = SemanticRole::Searchbox, .operations = kOpFill}, large,
       false, false, false, false, false},
      {"focused field without rectangle",
       {.role = SemanticRole::Textbox, .states = kStateFocused, .operations = kOpFill}, {},
       false, false, false, false, false},
      {"focused sensitive field",
       {.role = SemanticRole::Textbox, .states = kStateFocused, .operations = kOpFill,
        .sensitivity = Sensitivity::Sensitive},
       large, false, false, false, false, false},
      {"focused field without fill", {.role = SemanticRole::Textbox, .states = kStateFocused}, large,
       false, false, false, false, false},
      {"focused password", {.role = SemanticRole::Password, .states = kStateFocused, .operations = kOpFill}, large,
       false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SemanticNode node = predicate_node(c.row);
    node.rect = c.rect;
    EXPECT_EQ(is_heading_node(node), c.heading) << c.what;
    EXPECT_EQ(is_image_with_source(node), c.image_with_source) << c.what;
    EXPECT_EQ(is_prose_node(node), c.prose) << c.what;
    EXPECT_EQ(is_large_image(node), c.large_image) << c.what;
    EXPECT_EQ(is_focused_fillable_field(node), c.focused_field) << c.what;
  }
  const SemanticNode named = predicate_node({.role = SemanticRole::Button, .name = "Save", .text = "Save draft"});
  EXPECT_TRUE(name_or_text_equals(named, "Save"));
  EXPECT_TRUE(name_or_text_equals(named, "Save draft"));
  EXPECT_FALSE(name_or_text_equals(named, "save"));
  EXPECT_FALSE(name_or_text_equals(predicate_node({.role = SemanticRole::Button}), ""));
}

TEST(Predicates, MayHaveEffect) {
  const std::vector<std::uint16_t> candidates = {1, 4, 9};
  constexpr std::string_view here = "https://shop.example/cart";
  const auto document = nomvel::url::parse(here);
  struct Case {
    std::string what;
    NodeRow row;
    bool effect;
    std::uint16_t ref = 1;
  };
  const std::vector<Case> cases = {
      {"a textbox", {.role = SemanticRole::Textbox}, true},
      {"outside the candidates", {.role = SemanticRole::Textbox}, false, 2},
      {"a link elsewhere",
       {.role = SemanticRole::Link, .name = "Shoes", .destination = "https://shop.example/s"}, true},
      {"a link without destination", {.role = SemanticRole::Link, .name = "Shoes"}, true},
      {"a same-document link", {.role = SemanticRole::Link, .name = "Shoes", .destination = std::string(here)}, false},
      {"a same-document link to buy",
       {.role = SemanticRole::Link, .name = "Buy now", .destination = std::string(here)}, true},
      {"a button with destination",
       {.role = SemanticRole::Button, .name = "More", .destination = "https://shop.example/more"}, true, 9},
      {"a plain button", {.role = SemanticRole::Button, .name = "More"}, false, 4},
      {"a nameless button", {.role = SemanticRole::Button}, false},
      {"buy now", {.role = SemanticRole::Button, .name = "Buy now"}, true},
      {"BUY", {.role = SemanticRole::Button, .name = "BUY"}, true},
      {"buyer", {.role = SemanticRole::Button, .name = "buyer"}, false},
      {"rebook", {.role = SemanticRole::Button, .name = "rebook"}, false},
      {"sign in", {.role = SemanticRole::Button, .name = "sign in"}, true},
      {"Sign-up", {.role = SemanticRole::Button, .name = "Sign-up"}, true},
      {"log in here", {.role = SemanticRole::Button, .name = "Log in here"}, true},
      {"design input", {.role = SemanticRole::Button, .name = "design input"}, false},
      {"add to cart", {.role = SemanticRole::Button, .name = "Add to cart"}, true},
      {"checkout.", {.role = SemanticRole::Button, .name = "Checkout."}, true},
      {"show more", {.role = SemanticRole::Button, .name = "Show more"}, false},
      {"non-ASCII words", {.role = SemanticRole::Button, .name = "\u00c9lan \u2014 BUY"}, true},
      {"a non-ASCII neighbour", {.role = SemanticRole::Button, .name = "buy\u00e9"}, false},
      {"SIGN IN beside a non-ASCII word", {.role = SemanticRole::Button, .name = "\u00dcber SIGN IN"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(may_have_effect(predicate_node(c.row, c.ref), candidates, document), c.effect) << c.what;
  }
  // A document address that does not parse leaves no link on the same document.
  EXPECT_TRUE(may_have_effect(predicate_node({.role = SemanticRole::Link, .name = "Shoes",
                                              .destination = std::string(here)}),
                              candidates, nomvel::url::parse("not an address")));
}

TEST(Predicates, TextPredicates) {
  struct Case {
    std::string_view text;
    bool issue_key;
    bool recency;
    bool digit;
  };
  const std::vector<Case> cases = {
      {"ABC-123", true, false, true},
      {"see AB1-7.", true, false, true},
      {"abc-123", false, false, true},
      {"A-1", false, false, true},
      {"ABCDEFG-1", true, false, true},
      {"ABCDEFGH-1", false, false, true},
      {"ABC-123456", true, false, true},
      {"ABC-1234567", false, false, true},
      {"ABC-12x", false, false, true},
      {"1BC-12", false, false, true},
      {"ABC-12-3", false, false, true},
      {"3d", false, true, true},
      {"12h", false, true, true},
      {"1234d", false, false, true},
      {"2 hours ago", false, true, true},
      {"just now", false, true, false},
      {"now", false, false, false},
      {"just in time", false, false, false},
      {"jan 5", false, true, true},
      {"Sept 30", false, true, true},
      {"jan 2025", false, false, true},
      {"Friday", false, true, false},
      {"Today", false, true, false},
      {"10:30", false, true, true},
      {"at 9.15", false, true, true},
      {"7pm", false, true, true},
      {"123:45", false, false, true},
      {"x\u00b2", false, false, true},
      {"\u0663", false, false, true},
      {"\u00b1", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_issue_key(c.text), c.issue_key) << c.text;
    EXPECT_EQ(has_recency_words(c.text), c.recency) << c.text;
    EXPECT_EQ(has_digit(c.text), c.digit) << c.text;
  }
}

TEST(Predicates, ClockTimes) {
  const std::pair<std::string_view, bool> cases[] = {
      {"9:30", true},  {"at 12.45", true}, {"7 pm", true},     {"7PM", true},   {"Opens 9AM", true},
      {"1234:56", false}, {"5:3", false},  {"7 p", false},     {"123pm", false}, {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(mentions_clock_time(text), expected) << text;
}

TEST(Predicates, DecisionCandidates) {
  struct Case {
    std::string what;
    NodeRow row;
    bool cell;
    bool read;  // shown refs {1}, roles: paragraph and link
    bool text_part;
  };
  const std::uint32_t roles = (1U << static_cast<unsigned>(SemanticRole::Paragraph)) |
                              (1U << static_cast<unsigned>(SemanticRole::Link));
  const std::vector<Case> cases = {
      {"paragraph", {.role = SemanticRole::Paragraph, .text = "Price"}, true, true, true},
      {"blank text", {.role = SemanticRole::Paragraph, .text = "  "}, false, true, false},
      {"image", {.role = SemanticRole::Image, .name = "Photo"}, false, false, true},
      {"page title", {.role = SemanticRole::Paragraph, .name = "Page title", .text = "Shop"}, false, false, false},
      {"sensitive", {.role = SemanticRole::Link, .name = "Mine", .sensitivity = Sensitivity::Sensitive}, true, true,
       false},
      {"a value only", {.role = SemanticRole::Textbox, .value = std::string("typed")}, true, false, true},
  };
  const std::uint16_t shown[] = {1};
  for (const Case& c : cases) {
    const SemanticNode node = predicate_node(c.row);
    EXPECT_EQ(is_cell_candidate(node), c.cell) << c.what;
    EXPECT_EQ(is_read_candidate(node, shown, roles), c.read) << c.what;
    EXPECT_EQ(node_text_part(node).has_value(), c.text_part) << c.what;
  }
  EXPECT_FALSE(is_read_candidate(predicate_node({.role = SemanticRole::Paragraph, .text = "x"}, 2), shown, roles));

  const auto nodes = nodes_of({
      {.role = SemanticRole::Document},
      {.role = SemanticRole::Link, .parent = 0, .name = "Posted 9:30"},
      {.role = SemanticRole::Dialog, .parent = 0},
      {.role = SemanticRole::Group, .parent = 2},
      {.role = SemanticRole::Button, .parent = 3, .name = "Posted 9:30"},
      {.role = SemanticRole::Paragraph, .parent = 0, .text = "Posted 9:30"},
      {.role = SemanticRole::Button, .parent = 0, .name = "Posted"},
  });
  const std::vector<bool> timestamps = {false, true, false, false, false, false, false};
  for (std::size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(is_timestamp_item_node(nodes, i), timestamps[i]) << i;
}

TEST(Predicates, ConsequentialClickTargets) {
  const std::optional<nomvel::url::Url> page = nomvel::url::parse("https://shop.example/item");
  struct Case {
    std::string what;
    NodeRow row;
    bool consequential;
  };
  const std::vector<Case> cases = {
      {"plain button", {.role = SemanticRole::Button, .name = "Show details"}, false},
      {"unnamed button", {.role = SemanticRole::Button}, false},
      {"commit word", {.role = SemanticRole::Button, .name = "Checkout now"}, true},
      {"commit word in punctuation", {.role = SemanticRole::Button, .name = "Add to-CART!"}, true},
      {"word inside a longer word", {.role = SemanticRole::Button, .name = "Paying guests"}, false},
      {"button with a destination",
       {.role = SemanticRole::Button, .name = "More", .destination = "https://shop.example/item"}, true},
      {"same-page link", {.role = SemanticRole::Link, .name = "Reviews", .destination = "https://shop.example/item"},
       false},
      {"link elsewhere", {.role = SemanticRole::Link, .name = "Reviews", .destination = "https://shop.example/r"},
       true},
      {"checkbox", {.role = SemanticRole::Checkbox, .name = "Agree"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_consequential_click_target(predicate_node(c.row), page), c.consequential) << c.what;
  }
  EXPECT_TRUE(is_consequential_click_target(
      predicate_node({.role = SemanticRole::Link, .destination = "https://shop.example/item"}), std::nullopt));
}

TEST(Predicates, RelativeScores) {
  struct Case {
    double score;
    double best;
    bool passes;
  };
  const std::vector<Case> cases = {
      {0.04, 0.04, true}, {0.039, 0.039, false}, {0.125, 1.0, true}, {0.124, 1.0, false}, {0.5, 0.9, true},
  };
  for (const Case& c : cases) EXPECT_EQ(passes_relative_score(c.score, c.best), c.passes) << c.score << " " << c.best;
}

TEST(Predicates, QueryParameters) {
  struct Case {
    std::string_view key;
    bool search;
    bool result;
    bool pair;
  };
  const std::vector<Case> cases = {
      {"utm_source", false, false, false},
      {"utm_medium", false, false, false},
      {"utm_campaign", false, false, false},
      {"utm_term", false, false, true},
      {"UTM_SOURCE", true, true, true},
      {"fbclid", false, false, true},
      {"ref", false, true, true},
      {"gclid", true, false, true},
      {"source_impression_id", true, false, true},
      {"q", true, true, true},
      {"referrer", true, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keep_search_parameter(c.key), c.search) << c.key;
    EXPECT_EQ(keep_result_parameter(c.key), c.result) << c.key;
    EXPECT_EQ(keep_query_pair(std::string(c.key) + "=x"), c.pair) << c.key;
  }
  EXPECT_FALSE(keep_query_pair("utm_source"));
  EXPECT_TRUE(keep_query_pair("q=utm_source=1"));
}

TEST(Predicates, SchemaKeywordsBlocksAndDecisionTools) {
  for (const std::string_view keyword :
       {"minimum", "maximum", "minItems", "maxItems", "minLength", "maxLength", "multipleOf", "uniqueItems",
        "minProperties", "maxProperties", "exclusiveMinimum", "exclusiveMaximum"}) {
    EXPECT_FALSE(keep_schema_keyword(keyword)) << keyword;
  }
  for (const std::string_view keyword :
       {"type", "properties", "required", "pattern", "enum", "Minimum", "minContains"}) {
    EXPECT_TRUE(keep_schema_keyword(keyword)) << keyword;
  }

  for (const char* kept : {R"({"type":"text","text":"a"})", R"({"type":"image"})", R"({"type":"tool_use"})",
                           R"({"type":"tool_result"})"}) {
    EXPECT_TRUE(keep_content_block(json::parse(kept))) << kept;
  }
  for (const char* dropped : {R"({"type":"thinking"})", R"({"text":"a"})", R"({"type":1})", R"("text")", "[]"}) {
    EXPECT_FALSE(keep_content_block(json::parse(dropped))) << dropped;
  }

  const json question = {{"type", "noul"}};
  const json fixed = "Is the page blocked?";
  struct Case {
    std::string what;
    std::string_view name;
    const json* value;
    DecisionToolFilter filter;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"a fixed question", "bot_wall", &fixed, {}, false},
      {"no record work", "more_below", &question, {.record_work = false, .challenge = true, .done = true}, true},
      {"record work", "more_below", &question, {.record_work = true}, true},
      {"a challenge drops all", "locate_0", &question, {.record_work = true, .challenge = true, .done = true}, false},
      {"done keeps locate", "locate_0", &question, {.record_work = true, .done = true}, true},
      {"done keeps challenge", "challenge", &question, {.record_work = true, .done = true}, true},
      {"done drops the rest", "more_below", &question, {.record_work = true, .done = true}, false},
      {"done drops a near name", "locate", &question, {.record_work = true, .done = true}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(keep_decision_tool(c.name, *c.value, c.filter), c.kept) << c.what;
}

TEST(Predicates, GeminiContentParts) {
  EXPECT_EQ(gemini_content_part("hello"), json::parse(R"({"text":"hello"})"));
  const json part = gemini_content_part("call_1", "read_page", json{{"tab", 2}});
  ASSERT_EQ(part.size(), 1u);
  const json& call = part.at("functionCall");
  EXPECT_EQ(call, json::parse(R"({"id":"call_1","name":"read_page","args":{"tab":2}})"));
  EXPECT_EQ(call.size(), 3u);
}

}  // namespace predicates_test
