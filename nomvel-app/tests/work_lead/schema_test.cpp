/*
 * Checks the JSON schemas that describe each object kind and the functions that bring data into
 * line with them. The schemas are compared with golden files, with the stored records' own
 * enumerations and with shapes written out here. The later tests follow data through its handling:
 * strip_schema_keywords and prune_to_kind_schema remove what does not belong,
 * check_against_kind_schema reports a remaining fault, and repair_action_of picks a repair that
 * repair_at_field_path carries out. Those that change data do so in place, so the table tests hand
 * them a fresh copy for each row. One test apart from this covers the choice of a command file by
 * its extension.
 */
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

// A kind without a schema is reported as a failure here, and a null value is returned so that the
// calling test can go on instead of reading an empty optional.
json kind_schema(std::string_view kind) {
  std::optional<json> schema = object_kind_schemas(kind);
  EXPECT_TRUE(schema) << kind;
  return schema.value_or(json());
}

// The order of the kinds is pinned as well as their content, so adding, removing or moving a kind
// means changing this list, and a new kind needs a golden file named kind_ plus its name. The
// texts are compared byte for byte. The json type sorts object members by name, so the order in
// which a schema is built does not show, while the order inside arrays such as enum and required
// does.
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

// Names must match exactly: another case, a plural, a leading space or an empty text finds
// nothing, from either lookup.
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
    // With the title taken out again the two schemas must be equal, which shows that the titled
    // form adds the title and changes nothing else.
    titled.erase("title");
    EXPECT_EQ(titled, kind_schema(kind));
  }
}

TEST(ObjectKindSchemas, TheDataSchemaLeavesOutKindsWithoutOneAndKeepsTheOrder) {
  // The middle name has no schema, so it is skipped without leaving a gap: plan stays at 0 and
  // list moves up to 1.
  const std::string_view kinds[] = {"plan", "chart", "list"};
  const json any_of = object_data_schema(kinds).at("anyOf");
  ASSERT_EQ(any_of.size(), 2u);
  EXPECT_EQ(any_of[0].at("title"), "plan");
  EXPECT_EQ(any_of[1].at("title"), "list");
}

TEST(CommandFiles, TheFirstNameWithACommandExtensionWins) {
  struct Row {
    std::vector<std::string> names;
    std::optional<std::string> picked;
  };
  const Row rows[] = {
      {{"tool.ps1", "tool.EXE", "tool.cmd"}, "tool.EXE"},
      {{"tool.Bat"}, "tool.Bat"},
      {{"tool.com", "tool.exe"}, "tool.com"},
      {{"tool", "tool.cmd"}, "tool.cmd"},
      {{"tool", "other"}, std::nullopt},
      {{"tool.\xFF", "tool.exe.txt", "tool."}, std::nullopt},
      {{"tool.e\xC3\xA9", "tool.bAt"}, "tool.bAt"},
      {{}, std::nullopt},
  };
  // The folder does not exist, so a pick can rest only on the names handed in and not on what is
  // on disk.
  const std::filesystem::path folder = "/nowhere/that/exists";
  for (const Row& row : rows) {
    // The row without names needs its own label, because front on an empty vector is undefined.
    SCOPED_TRACE(row.names.empty() ? std::string("(none)") : row.names.front());
    const auto picked = pick_command_file(folder, row.names);
    if (!row.picked) {
      EXPECT_FALSE(picked);
      continue;
    }
    ASSERT_TRUE(picked);
    // The picked name keeps its own spelling, such as tool.EXE, and comes back joined to the
    // folder.
    EXPECT_EQ(*picked, folder / *row.picked);
  }
}

// Every enumeration the kinds name, found by walking the schemas, against the stored records' own texts.
void collect_enums(const json& schema, const std::string& at, std::map<std::string, json>& found) {
  // Arrays end the walk as well as plain values, so an enumeration placed inside an anyOf list
  // would not be found.
  if (!schema.is_object()) return;
  for (const auto& [key, value] : schema.items()) {
    // The key is the path of the schema that holds the enumeration, without a closing /enum. For
    // the facet of picks that gives picks/properties/facet, the same form the expected table
    // builds from kind and pointer.
    if (key == "enum") found[at] = value;
    collect_enums(value, at + "/" + key, found);
  }
}

// Turns the records' texts into a JSON array in the same order, so that comparing it with an enum
// also compares the order of the values.
json texts(std::span<const std::string_view> values) {
  json list = json::array();
  for (const std::string_view value : values) list.push_back(value);
  return list;
}

// The two maps are compared whole, so the test fails both when a listed enumeration differs or is
// gone and when a schema gains one that the table does not list. A new enumeration therefore needs
// a row here.
TEST(ObjectKindSchemas, EveryEnumerationIsTheStoredRecordsOwn) {
  struct Row {
    std::string_view kind;
    std::string pointer;
    std::span<const std::string_view> texts;
  };
  // The first items is the member of that name, the second the schema keyword for a list's
  // elements.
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

  // The rows above compare the schemas with the same constant, so a change to that constant alone
  // would pass them. This written list pins the names and their order. The array's size is fixed
  // too: with too few names the rest would be empty texts and the comparison would fail.
  const std::array<std::string_view, 24> languages = {
      "rust", "typescript", "javascript", "svelte", "python", "go",   "java",     "kotlin",
      "swift", "c",         "cpp",        "csharp", "ruby",   "php",  "sql",      "html",
      "css",  "json",       "yaml",       "toml",   "bash",   "markdown", "dockerfile", "text"};
  EXPECT_EQ(texts(cw::CODE_LANGUAGES), texts(languages));
}

// Each row follows a JSON pointer into one kind's schema and compares the value there in compact
// form, with members in alphabetical order. Unlike the golden comparison, a failure here names the
// very shape that moved.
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
    // Looking the pointer up first turns a missing member into a plain failure, since at would
    // throw for it.
    ASSERT_TRUE(schema.contains(pointer));
    EXPECT_EQ(schema.at(pointer).dump(), row.text);
  }

  // Inserted in another order, a plan step's members read alphabetically.
  std::string names;
  for (const auto& [name, value] : kind_schema("plan")["properties"]["steps"]["items"]["properties"].items()) {
    names += names.empty() ? name : "," + name;
  }
  EXPECT_EQ(names, "cost,date,detail,kind,pick,place,source,title,when");

  // Taken as a copy, because the schema it is read from is a temporary that is gone after this
  // statement.
  const json record_source = kind_schema("list")["properties"]["items"]["items"]["properties"]["record_source"];
  // Only the length of the description is pinned, in bytes, so a rewording of another length fails
  // here.
  EXPECT_EQ(record_source["description"].get<std::string>().size(), 159u);
  EXPECT_EQ(record_source["type"], "string");
}

// Pins the exact text each builder gives. Objects are closed by additionalProperties false and
// write required even when it is empty. Properties come out sorted, a before b, while required
// keeps the order it was given, b before a. For a list, the flag decides whether minItems 1 is
// written and the number becomes maxItems.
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

// Covers data into which schema keywords were copied along with the values. A keyword is removed
// only where the schema at that place does not declare a member of that name; an unknown member
// that is no keyword, like extra, is left for other steps to deal with.
TEST(StripSchemaKeywords, DropsCopiedKeywordsOnlyWhereUndeclared) {
  struct Row {
    std::string_view name;
    json schema;
    json data;
    json expected;
  };
  const json headline_only = json::parse(R"({"properties":{"headline":{"type":"string"}}})");
  // An empty schema still declares its member, so type counts as a real field here and has to
  // survive.
  const json headline_and_type = json::parse(R"({"properties":{"headline":{"type":"string"},"type":{}}})");
  // This one value is used with both schemas: type and properties go under the first, only
  // properties under the second.
  const json copied = json::parse(R"({"type":"object","properties":{},"headline":"H","extra":1})");
  // The rows also fix where the walk goes. It enters declared members and list elements with their
  // own schemas, so the price loses minimum and maxLength while display stays. It stops where the
  // schema gives no single set of properties: at an anyOf, at a list without items, or at a schema
  // that is not an object.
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
  // The lists are spelled with json::array because bare braces around pairs of a text and a value
  // would build an object instead.
  json data = {
      {"facet", "stay"},
      {"items", json::array({{{"name", "Loft"}, {"why", nullptr}},
                             {{"name", "Barn"}, {"colour", "red"}, {"price", {{"display", "$1"}, {"hue", 2}}}}})},
      {"extra", 1}};
  std::vector<std::string> dropped;
  prune_to_kind_schema(*object_kind_schemas("picks"), data, "", dropped);
  // The null why is removed too but is not listed: dropped names only members that the schema does
  // not declare. Paths carry list positions, counted from 0, and reach into nested objects, as
  // items[1].price.hue shows.
  EXPECT_EQ(dropped, (std::vector<std::string>{"extra", "items[1].colour", "items[1].price.hue"}));
  EXPECT_EQ(data,
            (json{{"facet", "stay"},
                  {"items", json::array({{{"name", "Loft"}}, {{"name", "Barn"}, {"price", {{"display", "$1"}}}}})}}));
  // A required member set to null stays, for the check to name.
  json missing = {{"facet", nullptr}, {"items", json::array()}};
  prune_to_kind_schema(*object_kind_schemas("picks"), missing, "", dropped);
  EXPECT_TRUE(missing.contains("facet"));
}

// ---- conformance ----

TEST(KindSchemaConformance, PruningDropsUndeclaredAndNullOptionalMembers) {
  const json picks = kind_schema("picks");
  // The members b and a are written out of order on purpose; they are reported as a and then b, in
  // the sorted order of the object.
  json data =
      json::parse(R"({"facet":"stay","items":[{"name":"a"},{"name":"b","colour":"red","url":null}],"b":1,"a":2})");
  std::vector<std::string> dropped;
  prune_to_kind_schema(picks, data, "", dropped);
  EXPECT_EQ(dropped, (std::vector<std::string>{"a", "b", "items[1].colour"}));
  EXPECT_EQ(data["items"][1], json::parse(R"({"name":"b"})"));

  // A required member set to null stays, for the check to call missing.
  json required = json::parse(R"({"facet":"stay","items":[{"name":null}]})");
  // Emptied first, so that the check below speaks of this call alone: keeping a required null is
  // not reported as a drop.
  dropped.clear();
  prune_to_kind_schema(picks, required, "", dropped);
  EXPECT_TRUE(dropped.empty());
  EXPECT_TRUE(required["items"][0].contains("name"));
  // Pruning and checking fit together here: the null left in place is what lets the check name the
  // field. The empty path passed in appears as data in the message.
  EXPECT_EQ(check_against_kind_schema(picks, required, "")->message, "data.items[0].name is missing");
}

TEST(KindSchemaConformance, CheckMessagesNameThePathTheValueAndTheRule) {
  const json picks = kind_schema("picks");
  const json plan = kind_schema("plan");
  std::vector<std::string> item_fields;
  // The field names are read from the schema, not written out, so the expected message keeps up
  // when an item gains or loses a field.
  for (const auto& [name, unused] : picks["properties"]["items"]["items"]["properties"].items()) {
    item_fields.push_back(name);
  }
  std::string joined;
  for (const std::string& name : item_fields) joined += (joined.empty() ? "" : ", ") + name;

  // These two texts sit on either side of the point where a quoted value is shortened. One of 40
  // characters is shown whole; one of 45 is cut to its first 39 and an ellipsis, which makes 40
  // again.
  const std::string long_facet(45, 'h');
  const std::string forty(40, 'h');
  std::string facets;
  for (const json& facet : picks["properties"]["facet"]["enum"]) {
    facets += (facets.empty() ? "" : ", ") + facet.get<std::string>();
  }
  struct Row {
    const json* schema;
    json data;
    std::optional<std::string> message;
    // True marks a fault about a member the schema does not know, as opposed to a missing or wrong
    // value. Rows that leave it out expect false.
    bool undeclared = false;
  } rows[] = {
      {&picks, json::parse(R"({"facet":"stay","items":[{"name":"a"},{"name":"b","colour":"red"}]})"),
       "data.items[1].colour is not a field of data.items[1]; its fields are " + joined, true},
      {&picks, json::parse(R"({"facet":"stay","items":[{"name":null}]})"), "data.items[0].name is missing"},
      {&picks, json::parse(R"({"facet":"stay","items":[{"name":"a","price":{"display":"1","amount":true}}]})"),
       "data.items[0].price.amount is true or false; it is a number or text"},
      {&picks, json{{"facet", "hotels"}, {"items", json::array()}}, "data.facet is \"hotels\"; it is one of " + facets},
      {&picks, json{{"facet", long_facet}, {"items", json::array()}},
       "data.facet is \"" + long_facet.substr(0, 39) + "\u2026\"; it is one of " + facets},
      {&picks, json{{"facet", forty}, {"items", json::array()}},
       "data.facet is \"" + forty + "\"; it is one of " + facets},
      {&picks, json::parse(R"({"facet":"stay","items":[{"name":"a","rating":{"value":"4","max":7}}]})"),
       "data.items[0].rating.max is 7; it is one of 5, 10"},
      // The typed validation's limits are not this check's.
      {&picks,
       json{{"facet", "stay"},
            {"items", json::array({json{{"name", std::string(500, 'n')}, {"facts", json::array()}}})}},
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.data.dump().substr(0, 120));
    const std::optional<SchemaFault> fault = check_against_kind_schema(*row.schema, row.data, "");
    // Stops before the message is read when a fault was expected and none came, or the other way
    // round; the unexpected message is printed.
    ASSERT_EQ(fault.has_value(), row.message.has_value()) << (fault ? fault->message : "");
    if (!fault) continue;
    EXPECT_EQ(fault->message, *row.message);
    EXPECT_EQ(fault->undeclared, row.undeclared);
    // The path has to be the very beginning of the message, so the two must change together.
    EXPECT_TRUE(row.message->starts_with(fault->path));
  }

  // A plan step's pick index is a whole number.
  const json& pick_schema = plan["properties"]["steps"]["items"]["properties"]["pick"];
  // A starting path that is not empty is used as it stands and extended with the member's name.
  // The value 2.5 has the wrong type for an integer, while the plain 2 below passes.
  EXPECT_EQ(
      check_against_kind_schema(pick_schema, json{{"artifact", "a"}, {"index", 2.5}}, "data.steps[0].pick")->message,
      "data.steps[0].pick.index is a number; it is a whole number");
  EXPECT_FALSE(check_against_kind_schema(pick_schema, json{{"artifact", "a"}, {"index", 2}}, ""));
  // When type is a list, a value needs to match just one entry, so null passes here.
  const json nullable = json{{"type", {"number", "string", "null"}}};
  EXPECT_FALSE(check_against_kind_schema(nullable, json(), ""));
  // The text abc breaks both maxLength and pattern and still gives no fault: limits on length and
  // form are not looked at by this check.
  const json limited = json{{"type", "string"}, {"maxLength", 2}, {"pattern", "^x$"}};
  EXPECT_FALSE(check_against_kind_schema(limited, json("abc"), ""));
  // The same holds for counts and ranges: two elements pass against maxItems 1, and 1 and 2 pass
  // against a minimum of 5, because both are integers.
  const json counted = json{{"type", "array"}, {"maxItems", 1}, {"items", json{{"type", "integer"}, {"minimum", 5}}}};
  EXPECT_FALSE(check_against_kind_schema(counted, json{1, 2}, ""));
}

// A path becomes member names and list positions in turn. Parts that cannot be read are left out
// and do not fail the whole: an empty name between two dots, a position that is no number, a
// bracket that is not closed. A plus sign before the number is accepted. The largest 64-bit value,
// 18446744073709551615, is kept, and one more overflows and is dropped. Text directly after a
// closing bracket is not taken up, so a[1]x[2] ends at 1.
TEST(KindSchemaConformance, FieldPathsParseToSegments) {
  using S = std::vector<FieldPathSegment>;
  using K = std::string;
  struct Row {
    const char* path;
    S segments;
  } rows[] = {
      {"items[3].cells[0]", S{K("items"), 3u, K("cells"), 0u}},
      {"a..b[x][2]", S{K("a"), K("b"), 2u}},
      {"a[+4]", S{K("a"), 4u}},
      {"a[18446744073709551616]", S{K("a")}},
      {"a[18446744073709551615]", S{K("a"), 18446744073709551615u}},
      {"a[2", S{K("a")}},
      {"a[1]x[2]", S{K("a"), 1u}},
      {"", S{}},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_field_path(row.path), row.segments) << row.path;
  // At the root there is no leading dot.
  EXPECT_EQ(member_path("", "a"), "a");
  EXPECT_EQ(member_path("items[1]", "a"), "items[1].a");
}

// Builds a fault with at most one list position. The path marks a position by empty brackets and
// the number is held apart in indexes, so items[].subtitle with 0 means items[0].subtitle.
cw::WorkFieldFault field_fault(std::string path, std::optional<std::uint16_t> first = std::nullopt,
                               std::optional<std::uint32_t> limit = std::nullopt) {
  cw::WorkFieldFault fault;
  fault.path = std::move(path);
  fault.indexes[0] = first;
  fault.limit = limit;
  return fault;
}

// A repair, whether it changed the value, and the value after it.
struct RepairRow {
  cw::WorkFieldFault fault;
  RepairAction action;
  bool changed;
  json after;
};

// A repair reports whether it changed anything, and a path that leads nowhere must leave the value
// as it was. Removing a subtitle that the second item lacks, or item 2 of two, gives false.
// EmptyElement works on a list element only, so it does nothing to items[].name. It keeps the
// list's length, turning x, y, z into x, an empty text and z. CutList with limit 2 keeps x and y,
// with limit 3 has nothing to cut, and without a limit empties the list.
TEST(KindSchemaConformance, RepairsApplyOnlyWhereTheirPathLeads) {
  const json base = json::parse(R"({"items":[{"name":"a","subtitle":"s"},{"name":"b"}],"tags":["x","y","z"]})");
  const RepairRow rows[] = {
      {field_fault("items[].subtitle", 0), RepairAction::Remove, true,
       json::parse(R"({"items":[{"name":"a"},{"name":"b"}],"tags":["x","y","z"]})")},
      {field_fault("items[].subtitle", 1), RepairAction::Remove, false, base},
      {field_fault("items[]", 1), RepairAction::Remove, true,
       json::parse(R"({"items":[{"name":"a","subtitle":"s"}],"tags":["x","y","z"]})")},
      {field_fault("items[]", 2), RepairAction::Remove, false, base},
      {field_fault("tags[]", 1), RepairAction::EmptyElement, true,
       json::parse(R"({"items":[{"name":"a","subtitle":"s"},{"name":"b"}],"tags":["x","","z"]})")},
      {field_fault("items[].name", 0), RepairAction::EmptyElement, false, base},
      {field_fault("tags", std::nullopt, 2), RepairAction::CutList, true,
       json::parse(R"({"items":[{"name":"a","subtitle":"s"},{"name":"b"}],"tags":["x","y"]})")},
      {field_fault("tags", std::nullopt, 3), RepairAction::CutList, false, base},
      {field_fault("tags"), RepairAction::CutList, true,
       json::parse(R"({"items":[{"name":"a","subtitle":"s"},{"name":"b"}],"tags":[]})")},
      {field_fault("tags[]", 0), RepairAction::None, false, base},
      {field_fault(""), RepairAction::Remove, false, base},
  };
  for (const RepairRow& row : rows) {
    SCOPED_TRACE(*row.fault.path);
    json data = base;
    // The answer and the value are both checked, so a repair that changes data but answers false
    // would fail.
    EXPECT_EQ(repair_at_field_path(data, row.fault, row.action), row.changed);
    EXPECT_EQ(data, row.after);
  }
}

// The choice depends on the fault and on what the schema allows. Too many elements call for a cut,
// an optional member or a fact can be removed, and a cell is emptied in its place so that the
// cells after it do not move to another position. A required member such as name has no repair,
// nor has a fault without a path.
TEST(KindSchemaConformance, RepairActionsFollowTheFaultAndTheSchema) {
  cw::WorkFieldFault over = field_fault("items", std::nullopt, 4);
  over.kind = cw::WorkFieldFaultKind::Items;
  over.count = 5;
  // Copied after kind and limit are set, so it is still an Items fault, but with a count of 4
  // against a limit of 4. As nothing is over the limit and name is required, no action is left.
  cw::WorkFieldFault at_limit = over;
  at_limit.count = 4;
  at_limit.path = "items[].name";
  struct Row {
    const char* kind;
    cw::WorkFieldFault fault;
    RepairAction action;
  } rows[] = {
      {"picks", over, RepairAction::CutList},
      {"sheet", field_fault("rows[].cells[]", 0), RepairAction::EmptyElement},
      {"picks", field_fault("items[].subtitle", 0), RepairAction::Remove},
      {"picks", field_fault("items[].facts[]", 0), RepairAction::Remove},
      {"picks", field_fault("items[].name", 0), RepairAction::None},
      {"picks", at_limit, RepairAction::None},
      {"picks", cw::WorkFieldFault{}, RepairAction::None},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(repair_action_of(row.fault, kind_schema(row.kind)), row.action) << row.fault.path.value_or("(none)");
  }
}

// Covers paths that pass through two lists, where the first index belongs to the outer brackets
// and the second to the inner ones. With 0 and 1, rows[].cells[] leads to the b of the first row.
TEST(LeadSchemaConformance, RepairsFillBothIndexesOfThePath) {
  using cw::WorkFieldFaultKind;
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
  // A path ending in cells without brackets uses only the outer index and means the whole list, so
  // limit 2 leaves a and b while limit 3 changes nothing. Row 4 does not exist, and a plain member
  // like note cannot be emptied as an element, so both leave the value alone. An empty path never
  // removes the root.
  const RepairRow rows[] = {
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
  for (const RepairRow& row : rows) {
    json value = start;
    EXPECT_EQ(repair_at_field_path(value, row.fault, row.action), row.changed) << *row.fault.path;
    EXPECT_EQ(value, row.after) << *row.fault.path;
  }
}

}  // namespace lead_schema_test
