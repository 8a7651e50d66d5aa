// The mapping answer's schema: the generic one against a golden file written from the field tables by hand, and the
// schema of one run for each kind's limits and for the sources a delivered observation leaves citable.
#include "nomvel/agentic/agent_protocol/extraction_answer_schema.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "nomvel_test_paths.hpp"

namespace extraction_answer_schema_test {

using namespace nomvel::agentic::agent_protocol;
namespace obs = nomvel::agentic::observation;
using nlohmann::json;

json golden_answer_schema() {
  std::ifstream file(std::string(NOMVEL_SOURCE_DIR) + "/tests/data/agent_protocol/schemas/mapping_answer.json");
  std::stringstream text;
  text << file.rdbuf();
  return json::parse(text.str());
}

obs::ReadFragment fragment(std::uint16_t ref, obs::FragmentKind kind, std::string text) {
  return obs::ReadFragment{.content = obs::WholeText{std::move(text)}, .complete = true, .ref = ref, .kind = kind};
}

// The value schema of the run's only field.
json only_value(const json& answer) {
  const json& fields = answer.at("properties").at("fields").at("items").at("anyOf");
  EXPECT_EQ(fields.size(), 1u);
  return fields.at(0).at("properties").at("value");
}

json run_value(MappingFieldSpec spec, std::optional<std::span<const obs::ReadFragment>> delivered = std::nullopt) {
  const std::vector<MappingFieldSpec> specs{std::move(spec)};
  return only_value(extraction_answer_schema(7, specs, delivered));
}

TEST(ExtractionAnswerSchema, GenericSchemaMatchesTheGoldenAndEveryCopyIsIndependent) {
  json copy = generic_answer_schema();
  EXPECT_EQ(copy, golden_answer_schema());
  const json& text = copy.at("properties").at("fields").at("items").at("properties").at("value").at("anyOf").at(0);
  EXPECT_EQ(text.at("properties").at("sources").dump(),
            R"({"items":{"maxLength":22,"pattern":"^@r[1-9][0-9]*$","type":"string"},"maxItems":4,"minItems":1,)"
            R"("type":"array"})");
  const json& money = copy.at("properties").at("fields").at("items").at("properties").at("value").at("anyOf").at(7);
  EXPECT_EQ(money.at("properties").at("amount").at("pattern"), R"(^(0|[1-9][0-9]{0,17})(\.[0-9]{1,6})?$)");
  EXPECT_EQ(money.at("properties").at("amount").at("maxLength"), 24);
  copy["properties"].erase("fields");
  EXPECT_EQ(generic_answer_schema(), golden_answer_schema());
}

TEST(ExtractionAnswerSchema, RunSchemaNamesItsIdAndCountsRequiredFields) {
  const std::vector<MappingFieldSpec> specs{
      {.name = "title", .kind = MappingFieldKind::Text, .required = true, .max_length = 200},
      {.name = "in_stock", .kind = MappingFieldKind::Boolean},
      {.name = "price", .kind = MappingFieldKind::Money, .currencies = {"EUR", "USD"}}};
  const json answer = extraction_answer_schema(42, specs, std::nullopt);
  EXPECT_EQ(answer.at("properties").at("schema"), (json{{"enum", {42}}, {"type", "integer"}}));
  EXPECT_EQ(answer.at("properties").at("v"), golden_answer_schema().at("properties").at("v"));
  const json& fields = answer.at("properties").at("fields");
  EXPECT_EQ(fields.at("minItems"), 1);
  EXPECT_EQ(fields.at("maxItems"), 3);
  const json& entries = fields.at("items").at("anyOf");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries.at(1).at("properties").at("name"), (json{{"enum", {"in_stock"}}, {"type", "string"}}));
  EXPECT_EQ(entries.at(1).at("properties").at("value").at("properties").at("k").at("enum"), json::array({"boolean"}));
  EXPECT_EQ(entries.at(0).at("properties").at("value").at("properties").at("value").at("maxLength"), 200);
  EXPECT_EQ(entries.at(2).at("properties").at("value").at("properties").at("currency"),
            (json{{"enum", {"EUR", "USD"}}, {"pattern", "^[A-Z]{3}$"}, {"type", "string"}}));
  // The run's copy leaves the generic schema as it was.
  EXPECT_EQ(generic_answer_schema(), golden_answer_schema());
}

TEST(ExtractionAnswerSchema, KindLimitsTakeTheSpecsValues) {
  const json unsigned_value = run_value({.name = "count", .kind = MappingFieldKind::Unsigned, .maximum = 999});
  EXPECT_EQ(unsigned_value.at("properties").at("value"), (json{{"maximum", 999}, {"minimum", 0}, {"type", "integer"}}));
  const json list =
      run_value({.name = "tags", .kind = MappingFieldKind::TextList, .item_limit = 5, .max_item_length = 30});
  EXPECT_EQ(list.at("properties").at("items").at("maxItems"), 5);
  EXPECT_EQ(list.at("properties").at("items").at("items").at("properties").at("value").at("maxLength"), 30);
  const json rows = run_value({.name = "lines",
                               .kind = MappingFieldKind::Rows,
                               .row_limit = 10,
                               .nested = {{.name = "sku", .kind = MappingFieldKind::Text, .max_length = 16},
                                          {.name = "qty", .kind = MappingFieldKind::Unsigned, .maximum = 50}}});
  EXPECT_EQ(rows.at("properties").at("items").at("maxItems"), 10);
  const json& row_fields = rows.at("properties").at("items").at("items").at("properties").at("fields");
  // Every nested field is optional, yet a row names one at least.
  EXPECT_EQ(row_fields.at("minItems"), 1);
  EXPECT_EQ(row_fields.at("maxItems"), 2);
  EXPECT_EQ(
      row_fields.at("items").at("anyOf").at(1).at("properties").at("value").at("properties").at("value").at("maximum"),
      50);
}

TEST(ExtractionAnswerSchema, DeliveredFragmentsNarrowTheCitableSources) {
  const std::vector<obs::ReadFragment> page{
      fragment(1, obs::FragmentKind::Text, "Short"),
      fragment(2, obs::FragmentKind::LinkDestination, "https://shop.example/item/5"),
      fragment(3, obs::FragmentKind::Text, std::string(40, 'x')),
      fragment(4, obs::FragmentKind::Name, "Also short"),
      fragment(5, obs::FragmentKind::MediaSource, "https://shop.example/p.png"),
      fragment(6, obs::FragmentKind::LinkDestination, "https://user:pw@shop.example/"),
  };
  const std::span<const obs::ReadFragment> delivered(page);
  const MappingFieldSpec bound{.name = "label", .kind = MappingFieldKind::Text, .source_bound = true, .max_length = 20};
  const json generic_sources = golden_answer_schema()
                                   .at("properties")
                                   .at("fields")
                                   .at("items")
                                   .at("properties")
                                   .at("value")
                                   .at("anyOf")
                                   .at(5)
                                   .at("properties")
                                   .at("sources");
  struct Case {
    const char* what;
    MappingFieldSpec spec;
    std::optional<std::span<const obs::ReadFragment>> delivered;
    json sources_items;
  };
  const std::vector<Case> cases{
      {"source-bound text names fragments that fit", bound, delivered,
       json{{"enum", {"@r1", "@r4"}}, {"type", "string"}}},
      {"source-bound text without delivery", bound, std::nullopt, json{{"type", "string"}}},
      {"source-bound text with nothing short enough",
       {.name = "label", .kind = MappingFieldKind::Text, .source_bound = true, .max_length = 3},
       delivered,
       json{{"type", "string"}}},
      {"url names citable links only",
       {.name = "link", .kind = MappingFieldKind::Url},
       delivered,
       json{{"enum", {"@r2"}}, {"type", "string"}}},
      {"image_url names citable images",
       {.name = "picture", .kind = MappingFieldKind::ImageUrl},
       delivered,
       json{{"enum", {"@r5"}}, {"type", "string"}}},
      {"url on a page without citable links",
       {.name = "link", .kind = MappingFieldKind::Url},
       delivered.subspan(0, 1),
       generic_sources.at("items")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json value = run_value(c.spec, c.delivered);
    const json& sources = value.at("properties").at("sources");
    EXPECT_EQ(sources.at("items"), c.sources_items);
    EXPECT_EQ(sources.at("maxItems"), 1);
    EXPECT_EQ(sources.at("minItems"), 1);
  }
  const json bound_value = run_value(bound, delivered);
  EXPECT_EQ(bound_value.at("required"), json::array({"k", "sources"}));
  EXPECT_EQ(bound_value.at("properties").at("k").at("enum"), json::array({"text"}));
}

}  // namespace extraction_answer_schema_test
