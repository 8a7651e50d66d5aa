/*
 * Holds the tool catalogue and the JSON schemas offered to the lead model to their exact wording
 * and shape. Whole schemas and descriptions are compared with golden texts, while smaller tests
 * single out the limits and required fields that matter most, so a failure points at the rule that
 * changed. Other tests check that tools sharing a schema really carry the same one, as "create"
 * and "finish" do with the native records. The catalogue is built anew in each test that needs it,
 * and no state is shared.
 */
#include "nomvel/app/work_lead/prompt.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/app/work_lead/schema.hpp"
#include "work_lead/lead_finish_tool.hpp"
#include "work_lead/lead_goldens.hpp"

namespace lead_prompt_test {

using namespace nomvel::app::work_lead;
using nlohmann::json;

// The word the prompt texts use for the application's own code, chosen once.
constexpr std::string_view kNativeWord = "Nomvel";

// Returns a reference into the given list, so the list must outlive it and must not be a
// temporary. An unknown name marks the test as failed and hands back the first tool, which lets
// the remaining checks run but needs a list that is not empty.
const ToolSpec& tool_named(const std::vector<ToolSpec>& tools, std::string_view name) {
  for (const ToolSpec& tool : tools) {
    if (tool.name == name) return tool;
  }
  ADD_FAILURE() << "no tool " << name;
  return tools.front();
}

// A pointer that leads nowhere throws, which fails the test. A missing key therefore has to be
// checked with contains on its parent.
json at(const json& value, std::string_view pointer) { return value.at(json::json_pointer(std::string(pointer))); }

TEST(LeadToolCatalog, TenToolsInOrderEachAsReviewed) {
  const std::vector<ToolSpec> tools = lead_tool_catalog();
  const std::array<std::string_view, kLeadToolCount> names = {"web_search",  "web_fetch", "start_part", "create",
                                                              "revise",      "read_canvas", "ask",      "ask_folder",
                                                              "load_skill", "finish"};
  // Stops the test on a different length, since the loop indexes both lists.
  ASSERT_EQ(tools.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const ToolSpec& tool = tools[i];
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(tool.name, names[i]);
    EXPECT_FALSE(tool.strict);
    EXPECT_EQ(tool.parameters.at("type"), "object");
    EXPECT_EQ(tool.parameters.at("additionalProperties"), false);
    EXPECT_TRUE(tool.parameters.at("required").is_array());
    // Compares the serialised text, so any change to a limit, a key or a description needs its
    // golden file changed as well. The json type sorts object keys, which keeps this text stable
    // whatever order the schema was built in.
    EXPECT_EQ(tool.parameters.dump(), lead_goldens::read_lead_golden("tool_" + tool.name + ".parameters.json"));
    EXPECT_EQ(tool.description, lead_goldens::read_lead_golden("tool_" + tool.name + ".description.txt"));
  }
  EXPECT_EQ(records_request_schema().dump(), lead_goldens::read_lead_golden("records_request.json"));
  EXPECT_EQ(native_records_schema().dump(), lead_goldens::read_lead_golden("native_records.json"));
}

TEST(LeadToolCatalog, ArgumentShapes) {
  const std::vector<ToolSpec> tools = lead_tool_catalog();
  struct Row {
    std::string_view tool;
    std::string_view pointer;
    std::string_view text;
  };
  // The expected text is compact JSON with object keys in alphabetical order, so "maxLength"
  // stands before "type" however the schema is written. Arrays keep their own order, so a
  // "required" list must match it.
  constexpr Row kRows[] = {
      {"read_canvas", "/required", "[]"},
      {"ask", "/properties/options/maxItems", "4"},
      {"ask", "/properties/options/items", R"({"maxLength":80,"type":"string"})"},
      {"ask", "/required", R"(["question"])"},
      {"ask_folder", "/required", R"(["why"])"},
      {"start_part", "/required", R"(["title","helper","goal"])"},
      {"start_part", "/properties/search/additionalProperties", "false"},
      {"start_part", "/properties/search/properties/adults", R"({"maximum":16,"minimum":1,"type":"integer"})"},
      {"revise", "/properties/data",
       R"({"description":"The complete new data, in the schema create gives for the object's kind.","type":"object"})"},
      {"revise", "/required", R"(["id","data"])"},
      {"web_fetch", "/required", R"(["url"])"},
      {"create", "/required", R"(["kind","title","data"])"},
      {"finish", "/required", R"(["say"])"},
      {"finish", "/properties/title/maxLength", "48"},
      {"finish", "/properties/reply_sources/maxItems", "16"},
      {"finish", "/properties/records/minItems", "1"},
      {"finish", "/properties/records/maxItems", "12"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.tool) + std::string(row.pointer));
    EXPECT_EQ(at(tool_named(tools, row.tool).parameters, row.pointer).dump(), row.text);
  }
  // Options may be left empty and no search setting is required; the table above cannot express a
  // key that is absent.
  EXPECT_FALSE(at(tool_named(tools, "ask").parameters, "/properties/options").contains("minItems"));
  EXPECT_FALSE(at(tool_named(tools, "start_part").parameters, "/properties/search").contains("required"));
}

TEST(LeadToolCatalog, CreateOffersEveryKindTitledThenTheNativeRecords) {
  const std::vector<ToolSpec> tools = lead_tool_catalog();
  const ToolSpec& create = tool_named(tools, "create");
  json kinds = json::array();
  for (const std::string_view kind : lead_object_kinds()) kinds.push_back(kind);
  EXPECT_EQ(at(create.parameters, "/properties/kind/enum"), kinds);

  const json any_of = at(create.parameters, "/properties/data/anyOf");
  // The fourteen entries are the object kinds in catalogue order, with the native records last.
  ASSERT_EQ(any_of.size(), 14u);
  for (std::size_t i = 0; i < lead_object_kinds().size(); ++i) {
    const std::string_view kind = lead_object_kinds()[i];
    // A kind without a schema becomes a null value here, so it shows up as a mismatch under its
    // name and does not end the test.
    EXPECT_EQ(any_of[i], kind_schema_with_title(kind).value_or(json())) << kind;
  }
  EXPECT_EQ(any_of.back(), native_records_schema());
  EXPECT_EQ(any_of.back().at("title"), "native_records");

  const std::string_view head = "Places one object on the canvas and returns its id.\n";
  ASSERT_TRUE(create.description.starts_with(head));
  EXPECT_FALSE(create.description.ends_with("\n"));
  // Starts at one because the text does not end in a newline: eleven newlines make twelve lines.
  std::size_t lines = 1;
  for (const char c : create.description) lines += c == '\n' ? 1 : 0;
  EXPECT_EQ(lines, 12u);
}

TEST(LeadToolCatalog, FinishCarriesTheReplyAndTheRecordsList) {
  const std::vector<ToolSpec> tools = lead_tool_catalog();
  const json& parameters = tool_named(tools, "finish").parameters;
  // The same reply schema as elsewhere but without a title, which only the choices under "create"
  // need to be told apart.
  EXPECT_EQ(at(parameters, "/properties/reply"), object_kind_schemas("reply").value_or(json()));
  EXPECT_FALSE(at(parameters, "/properties/reply").contains("title"));
  // Taken from the native records schema, so a list accepted by "create" has the same shape when
  // sent with "finish".
  EXPECT_EQ(at(parameters, "/properties/records"), at(native_records_schema(), "/properties/records"));
  const std::string sources = at(parameters, "/properties/reply_sources/description").get<std::string>();
  EXPECT_EQ(sources, "Existing s keys supporting the final reply; " + std::string(kNativeWord) +
                         " binds their original evidence. Requires reply.");
}

TEST(LeadToolCatalogDeathTest, FinishWithoutAReplySchemaStopsTheProgram) {
  // This style starts the test program afresh for the child process, which does not depend on the
  // threads running at that moment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(lead_finish_tool(std::nullopt), "reply schema");
}

// In JSON Schema, leaving out "additionalProperties" lets unknown keys pass, and false refuses
// them. The request allows extras at both levels checked here; the native records refuse them on
// the list and on each record, where only "source" is required.
TEST(RecordsSchemas, RequestIsOpenNativeRecordsClosed) {
  const json request = records_request_schema();
  EXPECT_FALSE(request.contains("additionalProperties"));
  EXPECT_FALSE(at(request, "/properties/columns/items").contains("additionalProperties"));
  EXPECT_EQ(request.at("required").dump(), R"(["title","max_items","columns"])");
  EXPECT_EQ(at(request, "/properties/max_items").dump(), R"({"maximum":32,"minimum":1,"type":"integer"})");
  // The last name in this list is a property that is itself called "required".
  EXPECT_EQ(at(request, "/properties/columns/items/required").dump(), R"(["name","value","required"])");
  EXPECT_EQ(at(request, "/properties/columns/items/properties/value/required").dump(), R"(["kind"])");

  const json native = native_records_schema();
  EXPECT_EQ(native.at("additionalProperties"), false);
  EXPECT_EQ(native.at("required").dump(), R"(["records"])");
  EXPECT_EQ(at(native, "/properties/records/items/required").dump(), R"(["source"])");
  EXPECT_EQ(at(native, "/properties/records/items/additionalProperties"), false);
}

TEST(ObjectDataSchema, KindsInOrderWithTheRecordsAfterPicksOrSheet) {
  struct Row {
    std::vector<std::string_view> kinds;
    std::vector<std::string_view> titles;
  };
  // The records schema is added once at the end when "picks" or "sheet" was accepted, even if both
  // were. Unknown kinds are skipped without an error, and names must match in case: "Picks" is
  // unknown, so it brings in neither itself nor the records.
  const std::vector<Row> rows = {
      {{"picks", "sheet"}, {"picks", "sheet", "native_records"}},
      {{"sheet"}, {"sheet", "native_records"}},
      {{"plan"}, {"plan"}},
      {{"nope"}, {}},
      {{"nope", "media", "Picks"}, {"media"}},
      {{}, {}},
  };
  for (const Row& row : rows) {
    const json schema = object_data_schema(row.kinds);
    std::vector<std::string_view> titles;
    // The views point at strings inside the schema, so get_ref is needed: a copy made by get would
    // be gone after the statement.
    for (const json& entry : schema.at("anyOf")) titles.push_back(entry.at("title").get_ref<const std::string&>());
    EXPECT_EQ(titles, row.titles) << schema.dump().substr(0, 80);
  }
  // With no known kind the list is still present as an empty array. It comes first in the text
  // because keys are sorted, and the eleven characters reach just past its closing bracket.
  EXPECT_EQ(object_data_schema(std::vector<std::string_view>{"nope"}).dump().substr(0, 11), R"({"anyOf":[])");
  const std::string description = object_data_schema({}).at("description").get<std::string>();
  EXPECT_NE(description.find("you read); " + std::string(kNativeWord) + " copies names, prices"), std::string::npos);
}

}  // namespace lead_prompt_test
