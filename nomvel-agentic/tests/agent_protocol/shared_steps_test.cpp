// The steps the neighbouring code shares: tool entries of two request forms, counts, key forms, ref texts and the
// text clean-ups of the agent policy.
#include "nomvel/agentic/agent_protocol/shared_steps.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nomvel/agentic/observation/citable_url.hpp"
#include "observation/snapshot_builder.hpp"

namespace shared_steps_test {

using namespace nomvel::agentic::agent_protocol;
using json = nlohmann::json;

TEST(SharedSteps, ToolEntriesOfTheGeminiAndChatForms) {
  const json read_schema = {{"type", "object"}, {"properties", {{"tab", {{"type", "integer"}}}}}};
  const json empty_schema = {{"type", "object"}};
  const std::vector<ToolOffer> tools = {{.name = "read_page", .description = "Reads a tab.", .schema = &read_schema},
                                        {.name = "stop", .description = "", .schema = &empty_schema}};

  EXPECT_EQ(gemini_function_declarations(tools),
            json::parse(R"([{"name":"read_page","description":"Reads a tab.","parametersJsonSchema":)" +
                        read_schema.dump() +
                        R"(},{"name":"stop","description":"","parametersJsonSchema":{"type":"object"}}])"));

  const json loose = chat_tool_entries(tools, false);
  ASSERT_EQ(loose.size(), 2u);
  EXPECT_EQ(loose[0], json::parse(R"({"type":"function","function":{"name":"read_page","description":"Reads a tab.",)"
                                  R"("parameters":)" + read_schema.dump() + "}}"));
  for (const json& entry : loose) EXPECT_FALSE(entry["function"].contains("strict"));
  const json strict = chat_tool_entries(tools, true);
  for (const json& entry : strict) EXPECT_EQ(entry["function"]["strict"], true);
  EXPECT_EQ(strict[1]["function"]["name"], "stop");

  EXPECT_EQ(gemini_function_declarations({}), json::array());
  EXPECT_EQ(chat_tool_entries({}, true), json::array());
}

TEST(SharedSteps, CountsAndRefTexts) {
  const json values = json::parse(R"([{"items":[1,2]},{"items":3},4,{"items":[]},{"other":[1]},{"items":{"a":1}}])");
  EXPECT_EQ(count_items_entries(values.get_ref<const json::array_t&>()), 2u);
  const json three = json::parse(R"([{"items":[1,2]},{"items":3},4])");
  EXPECT_EQ(count_items_entries(three.get_ref<const json::array_t&>()), 2u);

  const std::vector<std::uint16_t> numbers = {7, 1, 512};
  EXPECT_EQ(node_reference_texts(numbers), (std::vector<std::string>{"@a7", "@a1", "@a512"}));

  const std::vector<std::uint32_t> sizes = {1, 2, UINT32_MAX - 3};
  EXPECT_EQ(sum_capture_sizes(sizes), UINT32_MAX);
  EXPECT_EQ(sum_capture_sizes({}), 0u);
}

TEST(SharedSteps, NodesOfAnObservation) {
  using namespace snapshot_testing;
  SemanticFrame top = frame_of(page_identity(), 1,
                               {{.role = SemanticRole::Document},
                                {.role = SemanticRole::Image, .parent = 0},
                                {.role = SemanticRole::Image, .parent = 0},
                                {.role = SemanticRole::Textbox, .parent = 0, .value = std::string()}});
  top.nodes[1].rect = NodeRect{.x = 0, .y = 0, .w = 64, .h = 48};
  top.nodes[2].rect = NodeRect{.x = 0, .y = 0, .w = 64, .h = 47};
  SemanticFrame child = frame_of(page_identity(2), 1,
                                 {{.role = SemanticRole::Document},
                                  {.role = SemanticRole::Image, .parent = 0},
                                  {.role = SemanticRole::Checkbox, .parent = 0, .value = false}});
  child.nodes[1].rect = NodeRect{.x = 0, .y = 0, .w = 640, .h = 480};
  const SemanticSnapshot snapshot = snapshot_of({top, child});
  EXPECT_EQ(count_large_images(snapshot), 2u);

  const std::vector<std::uint16_t> numbers = {6, 0, 1, 8};
  const auto nodes = nodes_by_number(numbers, snapshot);
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[0], &snapshot.frames[1].nodes[1]);
  EXPECT_EQ(nodes[1], nullptr);
  EXPECT_EQ(nodes[2], &snapshot.frames[0].nodes[0]);
  EXPECT_EQ(nodes[3], nullptr);

  EXPECT_FALSE(node_has_value(snapshot.frames[0].nodes, true)) << "an empty text is no value";
  EXPECT_TRUE(node_has_value(snapshot.frames[1].nodes, true)) << "a checked state is one";
  EXPECT_FALSE(node_has_value(snapshot.frames[1].nodes, false));
}

TEST(SharedStepsDeathTest, OverflowingCaptureSizesStopTheProcess) {
  const std::vector<std::uint32_t> sizes = {UINT32_MAX, 1};
  EXPECT_DEATH(sum_capture_sizes(sizes), "overflow");
}

TEST(SharedSteps, KeyFormsAndTextCleanUps) {
  struct Case {
    std::string_view input;
    std::string_view query_key;
    std::string_view identifier;
  };
  const std::vector<Case> keys = {
      {"Access_Token", "accesstoken", "Access_Token"},
      {"session-ID", "sessionid", "session-ID"},
      {"cl\xc3\xa9_2", "cl2", "cl___2"},  // each byte of "é"
      {"a b/c", "abc", "a_b_c"},
      {"v1.2:x", "v12x", "v1.2_x"},
      {"", "", ""},
  };
  for (const Case& c : keys) {
    EXPECT_EQ(normalise_query_key(c.input), c.query_key) << c.input;
    EXPECT_EQ(sanitise_identifier(c.input), c.identifier) << c.input;
  }
  // The credential keys are compared in the same key form.
  EXPECT_TRUE(nomvel::agentic::observation::is_credential_query_key("Access-Token"));
  EXPECT_FALSE(nomvel::agentic::observation::is_credential_query_key("page"));

  const std::vector<std::pair<std::string_view, std::string_view>> typography = {
      {"it\u2019s", "it's"},
      {"\u2018a\u2019 \u201Bb\u2032", "'a' 'b'"},
      {"\u201Cq\u201D \u201Fr\u2033", "\"q\" \"r\""},
      {"a\u2014b\u2010c\u2015d\u2212e", "a-b-c-d-e"},
      {"caf\u00e9 na\u00efve", "caf\u00e9 na\u00efve"},
      {"a\tb\nc\u00a0d\u2007e\u3000f\u2029g\u202fh\u1680i\u205fj", "a b c d e f g h i j"},
      {"\u200bkept\u2016", "\u200bkept\u2016"},
      {"bad \xff byte", "bad \xff byte"},
  };
  for (const auto& [input, expected] : typography) EXPECT_EQ(normalise_typography(input), expected) << input;

  const std::vector<std::pair<std::string_view, std::string_view>> controls = {
      {"a\u200bb", "a b"},
      {"a\u0085b", "a b"},
      {std::string_view("a\0b\x1f" "c\x7f" "d", 7), "a b c d"},
      {"\u200e\u200f\u202a\u202e\u2066\u2069", "      "},
      {"\u2060\u2070\u00ad", "\u2060\u2070\u00ad"},
      {"tab\there", "tab here"},
      {"\xc3", "\xc3"},
  };
  for (const auto& [input, expected] : controls) {
    EXPECT_EQ(neutralise_control_characters(input), expected) << input;
  }
}

}  // namespace shared_steps_test
