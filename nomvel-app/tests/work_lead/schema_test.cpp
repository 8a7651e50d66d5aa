#include "nomvel/app/work_lead/schema.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/work/change_objects.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/diagram.hpp"
#include "nomvel/core/work/media_objects.hpp"
#include "nomvel/core/work/picks.hpp"
#include "nomvel/core/work/plan_objects.hpp"
#include "nomvel/core/work/sheet.hpp"
#include "work_lead/lead_goldens.hpp"

namespace lead_schema_test {

using namespace nomvel::app::work_lead;
using nlohmann::json;
namespace cw = nomvel::core::work;

json kind_schema(std::string_view kind) {
  std::optional<json> schema = object_kind_schemas(kind);
  EXPECT_TRUE(schema) << kind;
  return schema.value_or(json());
}

TEST(ObjectKindSchemas, EveryKindSerialisesToItsGolden) {
  const std::vector<std::string_view> expected_order = {"reply", "picks", "plan",     "list",  "sheet", "plot",   "diagram",
                                                        "code",  "diff",  "document", "draft", "media", "subject"};
  ASSERT_EQ(std::vector<std::string_view>(lead_object_kinds().begin(), lead_object_kinds().end()), expected_order);
  for (const std::string_view kind : lead_object_kinds()) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(kind_schema(kind).dump(), lead_goldens::read_lead_golden("kind_" + std::string(kind) + ".json"));
  }
  // The one schema written out in full beside its tables.
  EXPECT_EQ(kind_schema("media").dump(),
            R"({"additionalProperties":false,"properties":{"duration":{"maxLength":16,"type":"string"},"medium":{"enum":)"
            R"(["image","video","audio"],"type":"string"},"poster":{"type":"string"},"provider":{"enum":["youtube",)"
            R"("vimeo","file"],"type":"string"},"start_secs":{"minimum":0,"type":"integer"},"title":{"maxLength":80,)"
            R"("type":"string"},"url":{"type":"string"}},"required":["medium","url"],"type":"object"})");
}

TEST(ObjectKindSchemas, OnlyTheThirteenExactNamesHaveOne) {
  for (const std::string_view name : {"Plan", "plans", "", "REPLY", " reply", "project", "chart", "answer"}) {
    EXPECT_FALSE(object_kind_schemas(name)) << '"' << name << '"';
    EXPECT_FALSE(kind_schema_with_title(name)) << '"' << name << '"';
  }
  for (const std::string_view kind : lead_object_kinds()) {
    SCOPED_TRACE(kind);
    json titled = kind_schema_with_title(kind).value_or(json());
    ASSERT_TRUE(titled.contains("title"));
    EXPECT_EQ(titled["title"], kind);
    titled.erase("title");
    EXPECT_EQ(titled, kind_schema(kind));
  }
}

// Every enumeration the kinds name, found by walking the schemas, against the stored records' own texts.
void collect_enums(const json& schema, const std::string& at, std::map<std::string, json>& found) {
  if (!schema.is_object()) return;
  for (const auto& [key, value] : schema.items()) {
    if (key == "enum") found[at] = value;
    collect_enums(value, at + "/" + key, found);
  }
}

json texts(std::span<const std::string_view> values) {
  json list = json::array();
  for (const std::string_view value : values) list.push_back(value);
  return list;
}

TEST(ObjectKindSchemas, EveryEnumerationIsTheStoredRecordsOwn) {
  struct Row {
    std::string_view kind;
    std::string pointer;
    std::span<const std::string_view> texts;
  };
  const std::string item = "/properties/items/items/properties";
  const std::vector<Row> rows = {
      {"picks", "/properties/facet", cw::kWorkPickFacetTexts},
      {"picks", item + "/facts/items/properties/kind", cw::kWorkFactKindTexts},
      {"plan", "/properties/steps/items/properties/kind", cw::kWorkPlanStepKindTexts},
      {"list", "/properties/style", cw::kWorkListStyleTexts},
      {"list", item + "/priority", cw::kWorkListPriorityTexts},
      {"sheet", "/properties/columns/items/properties/kind", cw::kWorkSheetColumnKindTexts},
      {"sheet", "/properties/columns/items/properties/best", cw::kWorkSheetBestTexts},
      {"plot", "/properties/style", cw::kWorkPlotStyleTexts},
      {"plot", "/properties/x/properties/kind", cw::kWorkPlotAxisKindTexts},
      {"plot", "/properties/y/properties/format", cw::kWorkPlotFormatTexts},
      {"diagram", "/properties/nodes/items/properties/kind", cw::kWorkDiagramNodeKindTexts},
      {"code", "/properties/language", cw::CODE_LANGUAGES},
      {"diff", "/properties/language", cw::CODE_LANGUAGES},
      {"diff", "/properties/hunks/items/properties/lines/items/properties/op", cw::kWorkDiffOpTexts},
      {"draft", "/properties/destination", cw::kWorkDraftDestinationTexts},
      {"media", "/properties/medium", cw::kWorkMediaKindTexts},
      {"media", "/properties/provider", cw::kWorkMediaProviderTexts},
      {"subject", "/properties/state/properties/tone", cw::kWorkSubjectToneTexts},
  };
  std::map<std::string, json> expected;
  for (const Row& row : rows) expected[std::string(row.kind) + row.pointer] = texts(row.texts);
  // The rating's scale is a number, not a text of the records.
  expected["picks" + item + "/rating/properties/max"] = json::array({5, 10});

  std::map<std::string, json> found;
  for (const std::string_view kind : lead_object_kinds()) collect_enums(kind_schema(kind), std::string(kind), found);
  EXPECT_EQ(found, expected);

  const std::array<std::string_view, 24> languages = {
      "rust", "typescript", "javascript", "svelte", "python", "go",   "java",     "kotlin",
      "swift", "c",         "cpp",        "csharp", "ruby",   "php",  "sql",      "html",
      "css",  "json",       "yaml",       "toml",   "bash",   "markdown", "dockerfile", "text"};
  EXPECT_EQ(texts(cw::CODE_LANGUAGES), texts(languages));
}

TEST(ObjectKindSchemas, ShapesTheModelIsToldOf) {
  struct Row {
    std::string_view kind;
    std::string_view pointer;
    std::string_view text;  // the compact value there
  };
  constexpr Row kRows[] = {
      {"sheet", "/properties/rows/items/properties/cells",
       R"({"items":{"maxLength":200,"type":["string","number","boolean","null"]},"type":"array"})"},
      {"sheet", "/properties/rows/items/properties/entity",
       R"({"additionalProperties":false,"properties":{"image":{"type":"string"},"logo_host":{"type":"string"}},)"
       R"("required":[],"type":"object"})"},
      {"list", "/properties/items/items/properties/from/required", "[]"},
      {"list", "/properties/items/items/properties/from/additionalProperties", "false"},
      {"plan", "/properties/steps/items/properties/date", R"({"pattern":"^\\d{4}-\\d{2}-\\d{2}$","type":"string"})"},
      {"plan", "/properties/steps/items/required", R"(["title","kind"])"},
      {"diagram", "/properties/edges", R"({"items":{"additionalProperties":false,"properties":{"from":{"type":)"
                                       R"("string"},"label":{"maxLength":24,"type":"string"},"to":{"type":"string"}},)"
                                       R"("required":["from","to"],"type":"object"},"maxItems":80,"type":"array"})"},
      {"diagram", "/properties/nodes/minItems", "1"},
      {"diagram", "/required", R"(["nodes","edges"])"},
      {"code", "/properties/notes/items/properties/from", R"({"minimum":1,"type":"integer"})"},
      {"diff", "/properties/hunks/items/properties/old_start", R"({"minimum":0,"type":"integer"})"},
      {"picks", "/properties/items/items/properties/rating/properties/max", R"({"enum":[5,10],"type":"integer"})"},
      {"picks", "/properties/items/items/properties/route/properties/stops",
       R"({"maximum":5,"minimum":0,"type":"integer"})"},
      {"picks", "/properties/items/items/properties/route/required", R"(["from","to","stops"])"},
      {"plot", "/required", R"(["style","x","y","series","basis"])"},
      {"document", "/properties/paragraphs", R"({"items":{"type":"string"},"maxItems":128,"minItems":1,"type":"array"})"},
      {"subject", "/properties/people",
       R"({"items":{"additionalProperties":false,"properties":{"label":{"maxLength":20,"type":"string"},"value":)"
       R"({"maxLength":40,"type":"string"}},"required":["label","value"],"type":"object"},"maxItems":4,)"
       R"("type":"array"})"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.kind) + std::string(row.pointer));
    const json schema = kind_schema(row.kind);
    const json::json_pointer pointer{std::string(row.pointer)};
    ASSERT_TRUE(schema.contains(pointer));
    EXPECT_EQ(schema.at(pointer).dump(), row.text);
  }

  // Inserted in another order, a plan step's members read alphabetically.
  std::string names;
  for (const auto& [name, value] : kind_schema("plan")["properties"]["steps"]["items"]["properties"].items()) {
    names += names.empty() ? name : "," + name;
  }
  EXPECT_EQ(names, "cost,date,detail,kind,pick,place,source,title,when");

  const json record_source = kind_schema("list")["properties"]["items"]["items"]["properties"]["record_source"];
  EXPECT_EQ(record_source["description"].get<std::string>().size(), 159u);
  EXPECT_EQ(record_source["type"], "string");
}

TEST(SchemaBuilders, TheirWrittenForms) {
  EXPECT_EQ(closed_object_schema(json::object(), {}).dump(),
            R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
  EXPECT_EQ(closed_object_schema({{"b", text_schema()}, {"a", text_schema()}}, {"b", "a"}).dump(),
            R"({"additionalProperties":false,"properties":{"a":{"type":"string"},"b":{"type":"string"}},)"
            R"("required":["b","a"],"type":"object"})");
  EXPECT_EQ(list_schema(bounded_text_schema(16), false, 3).dump(),
            R"({"items":{"maxLength":16,"type":"string"},"maxItems":3,"type":"array"})");
  EXPECT_EQ(list_schema(text_schema(), true, 12).dump(),
            R"({"items":{"type":"string"},"maxItems":12,"minItems":1,"type":"array"})");
  EXPECT_EQ(number_or_text_schema().dump(), R"({"type":["number","string"]})");
  EXPECT_EQ(enum_text_schema(cw::kWorkDiffOpTexts).dump(), R"({"enum":["ctx","add","del"],"type":"string"})");
}

TEST(StripSchemaKeywords, DropsCopiedKeywordsOnlyWhereUndeclared) {
  struct Row {
    std::string_view name;
    json schema;
    json data;
    json expected;
  };
  const json headline_only = json::parse(R"({"properties":{"headline":{"type":"string"}}})");
  const json headline_and_type = json::parse(R"({"properties":{"headline":{"type":"string"},"type":{}}})");
  const json copied = json::parse(R"({"type":"object","properties":{},"headline":"H","extra":1})");
  const std::vector<Row> rows = {
      {"undeclared keywords go, other members stay", headline_only, copied,
       json::parse(R"({"headline":"H","extra":1})")},
      {"a declared keyword stays", headline_and_type, copied, json::parse(R"({"type":"object","headline":"H","extra":1})")},
      {"every listed element is cleaned", kind_schema("sheet"),
       json::parse(R"({"columns":[{"label":"A","kind":"text","maxLength":24},)"
                   R"({"label":"B","kind":"number","description":"d","$schema":"x"}],"minItems":1,"rows":[]})"),
       json::parse(R"({"columns":[{"label":"A","kind":"text"},{"label":"B","kind":"number"}],"rows":[]})")},
      {"declared members are walked with their own schema", kind_schema("picks"),
       json::parse(R"({"facet":"stay","items":[{"name":"N","price":{"display":"$1","minimum":0,"maxLength":64}}]})"),
       json::parse(R"({"facet":"stay","items":[{"name":"N","price":{"display":"$1"}}]})")},
      {"an anyOf is not entered", json::parse(R"({"anyOf":[{"properties":{"a":{}}}]})"),
       json::parse(R"({"type":"x","a":1})"), json::parse(R"({"type":"x","a":1})")},
      {"nor an anyOf member", json::parse(R"({"properties":{"data":{"anyOf":[{"properties":{}}]}}})"),
       json::parse(R"({"data":{"maxItems":3}})"), json::parse(R"({"data":{"maxItems":3}})")},
      {"a text is unchanged", headline_only, json("maxLength"), json("maxLength")},
      {"a number is unchanged", headline_only, json(5), json(5)},
      {"a list without items in its schema is unchanged", headline_only, json::parse(R"([{"type":1}])"),
       json::parse(R"([{"type":1}])")},
      {"a schema that is no object changes nothing", json("string"), json::parse(R"({"type":1})"),
       json::parse(R"({"type":1})")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json data = row.data;
    strip_schema_keywords(row.schema, data);
    EXPECT_EQ(data, row.expected);
  }
}

TEST(LeadSchemaConformance, PruningDropsUndeclaredMembersAndOptionalNulls) {
  json data = {
      {"facet", "stay"},
      {"items", json::array({{{"name", "Loft"}, {"why", nullptr}},
                             {{"name", "Barn"}, {"colour", "red"}, {"price", {{"display", "$1"}, {"hue", 2}}}}})},
      {"extra", 1}};
  std::vector<std::string> dropped;
  prune_to_kind_schema(*object_kind_schemas("picks"), data, "", dropped);
  EXPECT_EQ(dropped, (std::vector<std::string>{"extra", "items[1].colour", "items[1].price.hue"}));
  EXPECT_EQ(data,
            (json{{"facet", "stay"},
                  {"items", json::array({{{"name", "Loft"}}, {{"name", "Barn"}, {"price", {{"display", "$1"}}}}})}}));
  // A required member set to null stays, for the check to name.
  json missing = {{"facet", nullptr}, {"items", json::array()}};
  prune_to_kind_schema(*object_kind_schemas("picks"), missing, "", dropped);
  EXPECT_TRUE(missing.contains("facet"));
}

TEST(LeadSchemaConformance, TheFirstFaultIsWordedForTheModel) {
  const json picks = *object_kind_schemas("picks");
  const auto with_item = [](json item) { return json{{"facet", "stay"}, {"items", json::array({std::move(item)})}}; };
  struct Row {
    json data;
    std::optional<SchemaFault> fault;
  } rows[] = {
      {with_item({{"name", "Loft"}}), std::nullopt},
      {json{{"facet", nullptr}, {"items", json::array()}}, SchemaFault{"data.facet", "data.facet is missing", false}},
      {with_item({{"name", "Loft"}, {"colour", "red"}}),
       SchemaFault{"data.items[0].colour",
                   "data.items[0].colour is not a field of data.items[0]; its fields are duration, facts, "
                   "image_candidates, logo_host, name, price, rating, recommended, route, source, subtitle, tags, "
                   "url, when, why",
                   true}},
      {with_item({{"name", "Loft"}, {"price", {{"display", "$1"}, {"amount", true}}}}),
       SchemaFault{"data.items[0].price.amount", "data.items[0].price.amount is true or false; it is a number or text",
                   false}},
      {with_item({{"name", "Loft"}, {"rating", {{"value", "4"}, {"max", 7}}}}),
       SchemaFault{"data.items[0].rating.max", "data.items[0].rating.max is 7; it is one of 5, 10", false}},
      {with_item({{"name", "Loft"}, {"route", {{"from", "A"}, {"to", "B"}, {"stops", 2.5}}}}),
       SchemaFault{"data.items[0].route.stops", "data.items[0].route.stops is a number; it is a whole number", false}},
      {json{{"facet", std::string(45, 'h')}, {"items", json::array()}},
       SchemaFault{"data.facet",
                   "data.facet is \"" + std::string(39, 'h') +
                       "\u2026\"; it is one of stay, flight, product, place, restaurant, job, course, video, repo, "
                       "service, company, person, event, article, other",
                   false}},
  };
  for (const Row& row : rows) EXPECT_EQ(check_against_kind_schema(picks, row.data, ""), row.fault) << row.data.dump();
  const json nullable = json{{"type", json::array({"number", "string", "null"})}};
  EXPECT_FALSE(check_against_kind_schema(nullable, json(), "y"));
  const auto forty =
      check_against_kind_schema(picks, json{{"facet", std::string(40, 'h')}, {"items", json::array()}}, "");
  ASSERT_TRUE(forty);
  EXPECT_NE(forty->message.find("\"" + std::string(40, 'h') + "\""), std::string::npos);
}

TEST(LeadSchemaConformance, RepairsApplyAtTheFaultsPlace) {
  using cw::WorkFieldFaultKind;
  EXPECT_EQ(parse_field_path("items[3].cells[0]"),
            (std::vector<FieldPathSegment>{std::string("items"), 3u, std::string("cells"), 0u}));
  EXPECT_EQ(parse_field_path("a..b[x][2]"), (std::vector<FieldPathSegment>{std::string("a"), std::string("b"), 2u}));
  EXPECT_TRUE(parse_field_path("").empty());

  const auto fault = [](WorkFieldFaultKind kind, std::string path, std::optional<std::uint32_t> limit,
                        std::optional<std::uint16_t> outer, std::optional<std::uint16_t> inner) {
    cw::WorkFieldFault f;
    f.kind = kind;
    f.path = std::move(path);
    f.limit = limit;
    f.indexes[0] = outer;
    f.indexes[1] = inner;
    return f;
  };
  const json start = {{"rows", json::array({{{"cells", json::array({"a", "b", "c"})}}})}, {"note", "x"}};
  struct Row {
    cw::WorkFieldFault fault;
    RepairAction action;
    bool changed;
    json after;
  } rows[] = {
      {fault(WorkFieldFaultKind::Rule, "rows[].cells[]", std::nullopt, 0, 1),
       RepairAction::EmptyElement,
       true,
       {{"rows", json::array({{{"cells", json::array({"a", "", "c"})}}})}, {"note", "x"}}},
      {fault(WorkFieldFaultKind::Items, "rows[].cells", 2, 0, std::nullopt),
       RepairAction::CutList,
       true,
       {{"rows", json::array({{{"cells", json::array({"a", "b"})}}})}, {"note", "x"}}},
      {fault(WorkFieldFaultKind::Items, "rows[].cells", 3, 0, std::nullopt), RepairAction::CutList, false, start},
      {fault(WorkFieldFaultKind::Length, "note", 0, std::nullopt, std::nullopt),
       RepairAction::Remove,
       true,
       {{"rows", json::array({{{"cells", json::array({"a", "b", "c"})}}})}}},
      {fault(WorkFieldFaultKind::Rule, "note", std::nullopt, std::nullopt, std::nullopt), RepairAction::EmptyElement,
       false, start},
      {fault(WorkFieldFaultKind::Rule, "rows[].cells[]", std::nullopt, 4, 0), RepairAction::Remove, false, start},
      {fault(WorkFieldFaultKind::Rule, "", std::nullopt, std::nullopt, std::nullopt), RepairAction::Remove, false,
       start},
  };
  for (const Row& row : rows) {
    json value = start;
    EXPECT_EQ(repair_at_field_path(value, row.fault, row.action), row.changed) << *row.fault.path;
    EXPECT_EQ(value, row.after) << *row.fault.path;
  }
  EXPECT_EQ(repair_action_of(rows[0].fault, start), RepairAction::EmptyElement);
  EXPECT_EQ(repair_action_of(rows[1].fault, start), RepairAction::CutList);
  EXPECT_EQ(repair_action_of(rows[3].fault, start), RepairAction::Remove);
  EXPECT_EQ(repair_action_of(rows[5].fault, start), RepairAction::None);
  EXPECT_EQ(repair_action_of(rows[6].fault, start), RepairAction::None);
  // An element that is no text goes whole.
  const json points = {{"points", json::array({{{"x", "a"}}})}};
  EXPECT_EQ(repair_action_of(fault(WorkFieldFaultKind::Rule, "points[]", std::nullopt, 0, std::nullopt), points),
            RepairAction::Remove);
}

}  // namespace lead_schema_test
