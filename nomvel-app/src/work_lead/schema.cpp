/*
 * Builds the JSON schemas for the object kinds a lead can produce and uses such schemas to fit,
 * check and mend data. Small builders compose one schema per kind, and object_kind_schemas picks
 * it by name. strip_schema_keywords and prune_to_kind_schema edit data in place, while
 * check_against_kind_schema reports the first misfit and changes nothing. For a fault described by
 * a path template, repair_action_of chooses an edit and repair_at_field_path carries it out. They
 * all walk the "properties", "required" and "items" members that the builders write, so a change
 * of shape there reaches each of them.
 */
#include "nomvel/app/work_lead/schema.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/artifact.hpp"
#include "nomvel/core/work/change_objects.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/diagram.hpp"
#include "nomvel/core/work/media_objects.hpp"
#include "nomvel/core/work/picks.hpp"
#include "nomvel/core/work/plan_objects.hpp"
#include "nomvel/core/work/sheet.hpp"

namespace nomvel::app::work_lead {
namespace {

using json = nlohmann::json;
namespace cw = core::work;

// The enum value is the index into the core table, so the two must keep the same order. Being
// constexpr, it lets the table below be filled at compile time.
constexpr std::string_view schema_kind_text(cw::WorkArtifactKind kind) {
  return cw::kWorkArtifactKindTexts[static_cast<std::size_t>(kind)];
}

// The stored object kinds' own texts, in the order the lead is offered them.
constexpr std::array<std::string_view, kLeadObjectKindCount> kSchemaLeadKinds = {
    schema_kind_text(cw::WorkArtifactKind::Reply),    schema_kind_text(cw::WorkArtifactKind::Picks),
    schema_kind_text(cw::WorkArtifactKind::Plan),     schema_kind_text(cw::WorkArtifactKind::List),
    schema_kind_text(cw::WorkArtifactKind::Sheet),    schema_kind_text(cw::WorkArtifactKind::Plot),
    schema_kind_text(cw::WorkArtifactKind::Diagram),  schema_kind_text(cw::WorkArtifactKind::Code),
    schema_kind_text(cw::WorkArtifactKind::Diff),     schema_kind_text(cw::WorkArtifactKind::Document),
    schema_kind_text(cw::WorkArtifactKind::Draft),    schema_kind_text(cw::WorkArtifactKind::Media),
    schema_kind_text(cw::WorkArtifactKind::Subject)};

// Becomes the description of record_source in schema_list, so an edit here changes what the schema
// tells its reader.
constexpr std::string_view kSchemaRecordSourceText =
    "Existing source key identifying the exact native collection row for this item's picture, independently of its "
    "prose citation. Omit if no such row is evidenced.";

// The words a model copies from a schema into its data; a member so named is dropped only where the schema does not
// declare it.
constexpr std::array<std::string_view, 12> kSchemaKeywords = {
    "minItems", "maxItems",    "minLength", "maxLength",  "minimum",   "maximum",
    "type",     "description", "required",  "properties", "additionalProperties", "$schema"};

json schema_integer(std::int64_t minimum) { return json{{"type", "integer"}, {"minimum", minimum}}; }

// Both ends belong to the range: schema_integer(0, 5) allows 0 and 5.
json schema_integer(std::int64_t minimum, std::int64_t maximum) {
  json schema = schema_integer(minimum);
  schema["maximum"] = maximum;
  return schema;
}

json schema_boolean() { return json{{"type", "boolean"}}; }

// Writes the types as an array, which JSON Schema reads as "any one of these"; schema_check reads
// it the same way.
json schema_type_list(std::initializer_list<std::string_view> types) {
  json list = json::array();
  for (const std::string_view type : types) list.push_back(type);
  return json{{"type", std::move(list)}};
}

// Figures and points may be left out or given as empty lists, but a figure that is given needs its
// label and value.
json schema_reply() {
  json figure = closed_object_schema(
      {{"label", bounded_text_schema(24)}, {"value", bounded_text_schema(20)}, {"note", bounded_text_schema(40)}},
      {"label", "value"});
  return closed_object_schema({{"headline", bounded_text_schema(80)},
                               {"text", bounded_text_schema(480)},
                               {"figures", list_schema(std::move(figure), false, 4)},
                               {"points", list_schema(bounded_text_schema(140), false, 5)}},
                              {"headline", "text"});
}

// Inner schemas are built first and moved into their parent, so each can be used once. The result
// asks for a facet and 1 to 12 items.
json schema_picks() {
  json price = closed_object_schema({{"display", bounded_text_schema(64)},
                                     {"amount", number_or_text_schema()},
                                     {"currency", text_schema()},
                                     {"was", bounded_text_schema(64)}},
                                    {"display"});
  json fact = closed_object_schema({{"label", bounded_text_schema(20)},
                                    {"value", bounded_text_schema(120)},
                                    {"kind", enum_text_schema(cw::kWorkFactKindTexts)}},
                                   {"label", "value", "kind"});
  // Just 5 and 10 are allowed as the top of a rating. These are numbers, so schema_check compares
  // them in its last branch, not in the one for text.
  json scale = json{{"type", "integer"}, {"enum", json::array({5, 10})}};
  json rating = closed_object_schema(
      {{"value", number_or_text_schema()}, {"max", std::move(scale)}, {"count", schema_integer(0)}}, {"value", "max"});
  json route = closed_object_schema({{"from", bounded_text_schema(40)},
                                     {"to", bounded_text_schema(40)},
                                     {"depart", bounded_text_schema(24)},
                                     {"arrive", bounded_text_schema(24)},
                                     {"duration", bounded_text_schema(16)},
                                     {"stops", schema_integer(0, 5)},
                                     {"carrier", bounded_text_schema(40)},
                                     {"carrier_host", text_schema()}},
                                    {"from", "to", "stops"});
  // An item needs a name and nothing else. Price, rating and route can be left out whole, but once
  // given they must hold their own required members: a price without display is a fault.
  json item = closed_object_schema({{"name", bounded_text_schema(200)},
                                    {"subtitle", bounded_text_schema(80)},
                                    {"image_candidates", list_schema(text_schema(), false, 3)},
                                    {"logo_host", text_schema()},
                                    {"url", text_schema()},
                                    {"price", std::move(price)},
                                    {"facts", list_schema(std::move(fact), false, 4)},
                                    {"rating", std::move(rating)},
                                    {"why", bounded_text_schema(160)},
                                    {"tags", list_schema(bounded_text_schema(16), false, 3)},
                                    {"recommended", schema_boolean()},
                                    {"route", std::move(route)},
                                    {"when", bounded_text_schema(40)},
                                    {"duration", bounded_text_schema(16)},
                                    {"source", text_schema()}},
                                   {"name"});
  return closed_object_schema(
      {{"facet", enum_text_schema(cw::kWorkPickFacetTexts)}, {"items", list_schema(std::move(item), true, 12)}},
      {"facet", "items"});
}

json schema_plan() {
  // Points at one entry of another artifact, so both parts are needed; index counts from 0.
  json pick = closed_object_schema({{"artifact", text_schema()}, {"index", schema_integer(0)}}, {"artifact", "index"});
  json step = closed_object_schema({{"when", bounded_text_schema(32)},
                                    {"date", json{{"type", "string"}, {"pattern", R"(^\d{4}-\d{2}-\d{2}$)"}}},
                                    {"title", bounded_text_schema(80)},
                                    {"detail", bounded_text_schema(280)},
                                    {"kind", enum_text_schema(cw::kWorkPlanStepKindTexts)},
                                    {"cost", bounded_text_schema(24)},
                                    {"place", bounded_text_schema(40)},
                                    {"pick", std::move(pick)},
                                    {"source", text_schema()}},
                                   {"title", "kind"});
  json total =
      closed_object_schema({{"label", bounded_text_schema(24)}, {"value", bounded_text_schema(24)}}, {"label", "value"});
  return closed_object_schema({{"steps", list_schema(std::move(step), true, 40)},
                               {"total", std::move(total)},
                               {"checkable", schema_boolean()},
                               {"calendar", schema_boolean()}},
                              {"steps"});
}

json schema_list() {
  // No name is required here, so an empty object passes.
  json from = closed_object_schema({{"host", text_schema()},
                                    {"app", bounded_text_schema(24)},
                                    {"who", bounded_text_schema(40)},
                                    {"when", bounded_text_schema(32)},
                                    {"quote", bounded_text_schema(200)},
                                    {"url", text_schema()}},
                                   {});
  json item = closed_object_schema({{"title", bounded_text_schema(90)},
                                    {"detail", bounded_text_schema(280)},
                                    {"due", bounded_text_schema(32)},
                                    {"done", schema_boolean()},
                                    {"priority", enum_text_schema(cw::kWorkListPriorityTexts)},
                                    {"from", std::move(from)},
                                    {"source", text_schema()},
                                    {"record_source", json{{"type", "string"}, {"description", kSchemaRecordSourceText}}}},
                                   {"title"});
  return closed_object_schema(
      {{"style", enum_text_schema(cw::kWorkListStyleTexts)}, {"items", list_schema(std::move(item), true, 40)}},
      {"style", "items"});
}

json schema_sheet() {
  json column = closed_object_schema({{"label", bounded_text_schema(24)},
                                      {"kind", enum_text_schema(cw::kWorkSheetColumnKindTexts)},
                                      {"unit", bounded_text_schema(12)},
                                      {"currency", text_schema()},
                                      {"best", enum_text_schema(cw::kWorkSheetBestTexts)}},
                                     {"label", "kind"});
  // Null is a type of its own here, so an empty cell can hold its place in the row. The maxLength
  // added next bears on text alone; JSON Schema ignores it for the other types.
  json cell = schema_type_list({"string", "number", "boolean", "null"});
  cell["maxLength"] = 200;
  json entity = closed_object_schema({{"logo_host", text_schema()}, {"image", text_schema()}}, {});
  // The schema gives no count for the cells and does not tie them to the number of columns.
  json row = closed_object_schema({{"cells", json{{"type", "array"}, {"items", std::move(cell)}}},
                                   {"entity", std::move(entity)},
                                   {"source", text_schema()}},
                                  {"cells"});
  return closed_object_schema({{"columns", list_schema(std::move(column), true, 10)},
                               {"rows", list_schema(std::move(row), true, 200)},
                               {"note", bounded_text_schema(200)}},
                              {"columns", "rows"});
}

json schema_plot() {
  json x = closed_object_schema(
      {{"label", bounded_text_schema(24)}, {"kind", enum_text_schema(cw::kWorkPlotAxisKindTexts)}}, {"kind"});
  json y = closed_object_schema({{"label", bounded_text_schema(24)},
                                 {"unit", bounded_text_schema(12)},
                                 {"format", enum_text_schema(cw::kWorkPlotFormatTexts)},
                                 {"currency", text_schema()}},
                                {"format"});
  // A point's x may be text or a number but not null, and it is the one member a point must have.
  // A null y or y2 is taken as left out.
  json point_x = schema_type_list({"string", "number"});
  point_x["maxLength"] = 24;
  json point = closed_object_schema({{"x", std::move(point_x)},
                                     {"y", schema_type_list({"number", "string", "null"})},
                                     {"y2", schema_type_list({"number", "string", "null"})}},
                                    {"x"});
  json series = closed_object_schema(
      {{"name", bounded_text_schema(24)}, {"points", list_schema(std::move(point), true, 60)}}, {"name", "points"});
  json headline =
      closed_object_schema({{"label", bounded_text_schema(24)}, {"value", bounded_text_schema(20)}}, {"label", "value"});
  return closed_object_schema({{"style", enum_text_schema(cw::kWorkPlotStyleTexts)},
                               {"x", std::move(x)},
                               {"y", std::move(y)},
                               {"series", list_schema(std::move(series), true, 8)},
                               {"headline", std::move(headline)},
                               {"basis", bounded_text_schema(120)},
                               {"knowledge", schema_boolean()}},
                              {"style", "x", "y", "series", "basis"});
}

// The edges list is required but may be empty, so a diagram of one node must still say "edges":
// [].
json schema_diagram() {
  json node = closed_object_schema({{"id", text_schema()},
                                    {"name", bounded_text_schema(28)},
                                    {"kind", enum_text_schema(cw::kWorkDiagramNodeKindTexts)},
                                    {"vendor", text_schema()},
                                    {"note", bounded_text_schema(60)},
                                    {"layer", text_schema()}},
                                   {"id", "name", "kind"});
  json edge = closed_object_schema(
      {{"from", text_schema()}, {"to", text_schema()}, {"label", bounded_text_schema(24)}}, {"from", "to"});
  json layer = closed_object_schema({{"id", text_schema()}, {"name", bounded_text_schema(40)}}, {"id", "name"});
  return closed_object_schema({{"nodes", list_schema(std::move(node), true, 24)},
                               {"edges", list_schema(std::move(edge), false, 80)},
                               {"layers", list_schema(std::move(layer), false, 6)}},
                              {"nodes", "edges"});
}

json schema_code() {
  // Line numbers in notes start at 1. The schema cannot say that from comes before to.
  json note = closed_object_schema(
      {{"from", schema_integer(1)}, {"to", schema_integer(1)}, {"text", bounded_text_schema(160)}},
      {"from", "to", "text"});
  return closed_object_schema({{"language", enum_text_schema(cw::CODE_LANGUAGES)},
                               {"text", text_schema()},
                               {"notes", list_schema(std::move(note), false, 24)}},
                              {"language", "text"});
}

json schema_diff() {
  json line = closed_object_schema(
      {{"op", enum_text_schema(cw::kWorkDiffOpTexts)}, {"text", bounded_text_schema(500)}}, {"op", "text"});
  // Unlike the notes of schema_code, these starts may be 0, which unified diffs write for an empty
  // side.
  json hunk = closed_object_schema({{"old_start", schema_integer(0)},
                                    {"new_start", schema_integer(0)},
                                    {"lines", list_schema(std::move(line), true, 400)}},
                                   {"old_start", "new_start", "lines"});
  return closed_object_schema({{"path", text_schema()},
                               {"language", enum_text_schema(cw::CODE_LANGUAGES)},
                               {"summary", bounded_text_schema(120)},
                               {"hunks", list_schema(std::move(hunk), true, 40)}},
                              {"path", "language", "summary", "hunks"});
}

// Between 1 and 128 paragraphs, with no length stated for a single one.
json schema_document() {
  return closed_object_schema({{"paragraphs", list_schema(text_schema(), true, 128)}}, {"paragraphs"});
}

json schema_draft() {
  return closed_object_schema({{"destination", enum_text_schema(cw::kWorkDraftDestinationTexts)},
                               {"to", bounded_text_schema(80)},
                               {"subject", bounded_text_schema(120)},
                               {"body", bounded_text_schema(4000)},
                               {"target_url", text_schema()}},
                              {"destination", "body"});
}

json schema_media() {
  return closed_object_schema({{"medium", enum_text_schema(cw::kWorkMediaKindTexts)},
                               {"url", text_schema()},
                               {"title", bounded_text_schema(80)},
                               {"provider", enum_text_schema(cw::kWorkMediaProviderTexts)},
                               {"poster", text_schema()},
                               {"duration", bounded_text_schema(16)},
                               {"start_secs", schema_integer(0)}},
                              {"medium", "url"});
}

// People and facts share the shape of labelled_pairs_schema and differ in how many pairs they
// take, 4 and 6. The url is required here, unlike in a pick or a draft.
json schema_subject() {
  json state = closed_object_schema(
      {{"label", bounded_text_schema(20)}, {"tone", enum_text_schema(cw::kWorkSubjectToneTexts)}}, {"label", "tone"});
  return closed_object_schema({{"noun", bounded_text_schema(24)},
                               {"reference", bounded_text_schema(48)},
                               {"title", bounded_text_schema(160)},
                               {"state", std::move(state)},
                               {"people", labelled_pairs_schema(4)},
                               {"facts", labelled_pairs_schema(6)},
                               {"labels", list_schema(bounded_text_schema(24), false, 6)},
                               {"summary", bounded_text_schema(400)},
                               {"url", text_schema()}},
                              {"noun", "title", "url"});
}

// Exact match, case included: "maxItems" counts and "maxitems" does not.
bool is_schema_keyword(std::string_view name) {
  for (const std::string_view keyword : kSchemaKeywords) {
    if (keyword == name) return true;
  }
  return false;
}

}  // namespace

// The span looks at a constant table, so it stays valid for the whole program.
std::span<const std::string_view, kLeadObjectKindCount> lead_object_kinds() { return kSchemaLeadKinds; }

json text_schema() { return json{{"type", "string"}}; }

// JSON Schema counts maxLength in characters, not bytes, which matters for text outside ASCII.
json bounded_text_schema(std::size_t max_length) { return json{{"type", "string"}, {"maxLength", max_length}}; }

// The texts are copied into the schema, so values need not outlive the call. An empty span would
// give an enum that no value meets.
json enum_text_schema(std::span<const std::string_view> values) {
  json list = json::array();
  for (const std::string_view value : values) list.push_back(value);
  return json{{"type", "string"}, {"enum", std::move(list)}};
}

json number_or_text_schema() { return schema_type_list({"number", "string"}); }

// Every name in required must also stand in properties. Otherwise no object could pass: without
// the member it is reported as missing, with it as not a field.
json closed_object_schema(json properties, std::initializer_list<std::string_view> required) {
  json names = json::array();
  for (const std::string_view name : required) names.push_back(name);
  return json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(names)},
              {"additionalProperties", false}};
}

// The minItems member is written just when one entry is demanded; without it an empty list is
// valid. The upper bound is written in both cases.
json list_schema(json items, bool at_least_one, std::size_t max_items) {
  json schema{{"type", "array"}, {"items", std::move(items)}, {"maxItems", max_items}};
  if (at_least_one) schema["minItems"] = 1;
  return schema;
}

json labelled_pairs_schema(std::size_t max_items) {
  json pair =
      closed_object_schema({{"label", bounded_text_schema(20)}, {"value", bounded_text_schema(40)}}, {"label", "value"});
  return list_schema(std::move(pair), false, max_items);
}

// Builds a fresh schema on each call and gives nothing for an unknown name. The names are literals
// here, apart from the core texts in kSchemaLeadKinds, so a renamed or added kind must be changed
// in both places.
std::optional<json> object_kind_schemas(std::string_view kind) {
  // By length first, then the bytes: at most five comparisons for any name.
  switch (kind.size()) {
    // A name must stand under its own byte length: a five-letter kind listed under 4 could not
    // match.
    case 4:
      if (kind == "plan") return schema_plan();
      if (kind == "list") return schema_list();
      if (kind == "plot") return schema_plot();
      if (kind == "code") return schema_code();
      if (kind == "diff") return schema_diff();
      break;
    case 5:
      if (kind == "reply") return schema_reply();
      if (kind == "picks") return schema_picks();
      if (kind == "sheet") return schema_sheet();
      if (kind == "draft") return schema_draft();
      if (kind == "media") return schema_media();
      break;
    case 7:
      if (kind == "diagram") return schema_diagram();
      if (kind == "subject") return schema_subject();
      break;
    case 8:
      if (kind == "document") return schema_document();
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::optional<json> kind_schema_with_title(std::string_view kind) {
  std::optional<json> schema = object_kind_schemas(kind);
  // In JSON Schema a title is a label with no effect on what is valid, and schema_check does not
  // read it. An unknown kind stays empty.
  if (schema) (*schema)["title"] = kind;
  return schema;
}

// Removes members that carry a schema word and that the schema does not declare, at each level it
// can follow. A plan given as {"steps": [...], "maxItems": 40} loses maxItems. Other undeclared
// names stay, so that a later check can report them or prune_to_kind_schema can drop them.
void strip_schema_keywords(const json& schema, json& data) {
  if (!schema.is_object()) return;
  if (data.is_array()) {
    const auto items = schema.find("items");
    // Without a schema for the elements there is nothing to judge them by, so the list stays as it
    // is.
    if (items == schema.end()) return;
    for (json& element : data) strip_schema_keywords(*items, element);
    return;
  }
  if (!data.is_object()) return;
  const auto properties = schema.find("properties");
  if (properties == schema.end() || !properties->is_object()) return;
  for (auto member = data.begin(); member != data.end();) {
    if (!properties->contains(member.key()) && is_schema_keyword(member.key())) {
      // erase returns the next member, so this branch must not step forward as well; doing both
      // would skip one.
      member = data.erase(member);
    } else {
      ++member;
    }
  }
  // The second pass goes into what is left. An undeclared member is kept but not entered, as no
  // schema describes its inside.
  for (auto& [name, value] : data.items()) {
    const auto declared = properties->find(name);
    if (declared != properties->end()) strip_schema_keywords(*declared, value);
  }
}

// "price" and "display" give "price.display"; an empty path gives the name alone, with no leading
// dot.
std::string member_path(std::string_view path, std::string_view name) {
  if (path.empty()) return std::string(name);
  std::string out(path);
  out.push_back('.');
  out.append(name);
  return out;
}

// Index counts from 0, so the third step is "steps[2]", the form that parse_field_path reads back.
std::string element_path(std::string_view path, std::size_t index) {
  return std::string(path) + "[" + std::to_string(index) + "]";
}

namespace {

// A schema without a proper "required" list gives no names, which callers take as nothing being
// required.
std::vector<std::string> schema_required_names(const json& schema) {
  std::vector<std::string> names;
  const auto required = schema.find("required");
  if (required == schema.end() || !required->is_array()) return names;
  for (const json& name : *required) {
    if (name.is_string()) names.push_back(name.get<std::string>());
  }
  return names;
}

bool schema_names_member(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A name not listed, such as "null", comes back unchanged as a view of the argument, so the
// caller's string must outlive the result.
std::string_view schema_type_word(std::string_view type) {
  if (type == "integer") return "a whole number";
  if (type == "boolean") return "true or false";
  if (type == "string") return "text";
  if (type == "number") return "a number";
  if (type == "object") return "an object";
  if (type == "array") return "a list";
  return type;
}

std::string_view schema_value_words(const json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "true or false";
  if (value.is_number()) return "a number";
  if (value.is_string()) return "text";
  if (value.is_array()) return "a list";
  // What remains after the tests above is an object.
  return "an object";
}

// JSON Schema counts 3.0 as an integer, and so does this: 3 and 3.0 pass, 3.5 does not. The
// isfinite test is needed because infinity equals its own truncation.
bool schema_is_whole(const json& value) {
  if (value.is_number_integer()) return true;
  if (!value.is_number_float()) return false;
  const double number = value.get<double>();
  return std::isfinite(number) && std::trunc(number) == number;
}

bool schema_type_matches(std::string_view type, const json& value) {
  if (type == "null") return value.is_null();
  if (type == "boolean") return value.is_boolean();
  if (type == "integer") return schema_is_whole(value);
  if (type == "number") return value.is_number();
  if (type == "string") return value.is_string();
  if (type == "array") return value.is_array();
  if (type == "object") return value.is_object();
  // An unknown type name matches everything, so it cannot cause a fault by itself.
  return true;
}

// Text is shown without quotes and other values as JSON, so 5 and 10 become "5, 10".
std::string schema_joined(const json& list) {
  std::string out;
  for (const json& element : list) {
    if (!out.empty()) out += ", ";
    out += element.is_string() ? element.get<std::string>() : element.dump();
  }
  return out;
}

// Counted in bytes; a longer value is shortened in the fault message, not in the data.
constexpr std::size_t kSchemaShownEnumBytes = 40;

// Works depth first and returns the first fault, or nothing when value fits. It looks at types,
// enums, required and undeclared members; lengths, counts, ranges and patterns in the schema are
// not tested here. The flag at the end of SchemaFault is true for an undeclared member and false
// for every other fault.
std::optional<SchemaFault> schema_check(const json& schema, const json& value, const std::string& path) {
  if (!schema.is_object()) return std::nullopt;
  if (const auto type = schema.find("type"); type != schema.end() && (type->is_string() || type->is_array())) {
    // The views point into the schema's own strings, which stay put during the call.
    std::vector<std::string_view> names;
    if (type->is_string()) {
      names.push_back(type->get_ref<const std::string&>());
    } else {
      for (const json& name : *type) {
        if (name.is_string()) names.push_back(name.get_ref<const std::string&>());
      }
    }
    const bool matches = std::any_of(names.begin(), names.end(),
                                     [&](std::string_view name) { return schema_type_matches(name, value); });
    // A type list without a single text name puts no limit on the value.
    if (!names.empty() && !matches) {
      std::string expected;
      // For a number where text or a list of types is wanted, the message reads like "data.title
      // is a number; it is text", with several types joined by "or".
      for (std::string_view word : schema_type_words(names)) {
        if (!expected.empty()) expected += " or ";
        expected += word;
      }
      return SchemaFault{path, path + " is " + std::string(schema_value_words(value)) + "; it is " + expected, false};
    }
  }
  // Looked up before the branches because both the text test below and the number test at the end
  // need it.
  const auto values = schema.find("enum");
  const bool enumerated = values != schema.end() && values->is_array();
  if (value.is_string() && enumerated) {
    const bool listed = std::any_of(values->begin(), values->end(),
                                    [&](const json& allowed) { return allowed.is_string() && allowed == value; });
    if (!listed) {
      const std::string& text = value.get_ref<const std::string&>();
      std::string shown = text;
      if (text.size() > kSchemaShownEnumBytes) {
        // Text over 40 bytes is cut to at most 39, backing up to a character boundary so that no
        // UTF-8 sequence is split, and then gets an ellipsis.
        shown =
            std::string(text.substr(0, core::utf8::floor_char_boundary(text, kSchemaShownEnumBytes - 1))) + "\u2026";
      }
      return SchemaFault{path, path + " is \"" + shown + "\"; it is one of " + schema_joined(*values), false};
    }
  }
  if (value.is_object()) {
    const auto properties = schema.find("properties");
    if (properties == schema.end() || !properties->is_object()) return std::nullopt;
    // Required members are tested before undeclared ones, so a misspelt "titel" in a step is first
    // reported as a missing title. A required member that is null counts as missing.
    for (const std::string& name : schema_required_names(schema)) {
      const auto member = value.find(name);
      if (member == value.end() || member->is_null()) {
        const std::string at = member_path(path, name);
        return SchemaFault{at, at + " is missing", false};
      }
    }
    for (const auto& [name, member] : value.items()) {
      const std::string at = member_path(path, name);
      const auto declared = properties->find(name);
      if (declared == properties->end()) {
        std::string fields;
        // nlohmann::json keeps object members sorted by name, so the fields are listed
        // alphabetically, not in the order the builders give them.
        for (const auto& [field, unused] : properties->items()) {
          if (!fields.empty()) fields += ", ";
          fields += field;
        }
        return SchemaFault{at, at + " is not a field of " + path + "; its fields are " + fields, true};
      }
      // An optional member set to null counts as left out, even where its type does not allow
      // null. The required ones were dealt with above.
      if (member.is_null()) continue;
      if (auto fault = schema_check(*declared, member, at)) return fault;
    }
    return std::nullopt;
  }
  if (value.is_array()) {
    const auto items = schema.find("items");
    if (items == schema.end()) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // Unlike members, null elements are not passed over: each must fit the type, as the cells of
      // a sheet do by listing "null".
      if (auto fault = schema_check(*items, value[i], element_path(path, i))) return fault;
    }
    return std::nullopt;
  }
  // A whole number from 0 up may be stored as signed or unsigned: the 5 and 10 of a rating come
  // from signed literals, while the parser stores such numbers as unsigned. Both sides are
  // therefore accepted in either form and compared as 64-bit unsigned. A rating max of 7 gives "is
  // 7; it is one of 5, 10".
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    if (!enumerated) return std::nullopt;
    const std::uint64_t number = value.get<std::uint64_t>();
    const bool listed = std::any_of(values->begin(), values->end(), [&](const json& allowed) {
      return (allowed.is_number_unsigned() || (allowed.is_number_integer() && allowed.get<std::int64_t>() >= 0)) &&
             allowed.get<std::uint64_t>() == number;
    });
    if (!listed) {
      return SchemaFault{path, path + " is " + std::to_string(number) + "; it is one of " + schema_joined(*values),
                         false};
    }
  }
  return std::nullopt;
}

}  // namespace

// Cuts value down to what the schema declares. In a step, {"title": null, "cost": null, "colour":
// "red"} keeps the null title, since it is required and the check should report it; cost goes
// silently, and colour goes with its path added to dropped. List elements themselves are not
// removed, just members inside them.
void prune_to_kind_schema(const json& schema, json& value, std::string_view path, std::vector<std::string>& dropped) {
  if (!schema.is_object()) return;
  if (value.is_array()) {
    const auto items = schema.find("items");
    if (items == schema.end()) return;
    for (std::size_t i = 0; i < value.size(); ++i)
      prune_to_kind_schema(*items, value[i], element_path(path, i), dropped);
    return;
  }
  if (!value.is_object()) return;
  const auto properties = schema.find("properties");
  if (properties == schema.end() || !properties->is_object()) return;
  const std::vector<std::string> required = schema_required_names(schema);
  for (auto member = value.begin(); member != value.end();) {
    const bool declared = properties->contains(member.key());
    // The path is taken before the erase, which ends the life of the key.
    if (!declared) dropped.push_back(member_path(path, member.key()));
    if (!declared || (member->is_null() && !schema_names_member(required, member.key()))) {
      member = value.erase(member);
    } else {
      ++member;
    }
  }
  for (auto& [name, member] : value.items()) {
    // at() finds a schema for each name, because the loop above has removed every undeclared
    // member.
    prune_to_kind_schema(properties->at(name), member, member_path(path, name), dropped);
  }
}

std::optional<SchemaFault> check_against_kind_schema(const json& schema, const json& value, std::string_view path) {
  // An empty path is replaced by "data", so a message has something to name: "data.items is
  // missing".
  return schema_check(schema, value, path.empty() ? std::string("data") : std::string(path));
}

// Splits a path into names and indexes: "rows[2].cells[1]" becomes "rows", 2, "cells", 1. It
// reports no errors; pieces that it cannot read add no segment.
std::vector<FieldPathSegment> parse_field_path(std::string_view path) {
  std::vector<FieldPathSegment> segments;
  std::size_t at = 0;
  // Equality is let in on purpose of termination: at the very end substr gives an empty piece,
  // which is skipped, and at then moves past size and ends the loop.
  while (at <= path.size()) {
    std::size_t end = path.find('.', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(at, end - at);
    at = end + 1;
    if (piece.empty()) continue;
    const std::size_t open = piece.find('[');
    if (open == std::string_view::npos) {
      segments.emplace_back(std::string(piece));
      continue;
    }
    // A piece that opens with a bracket has no name, so it adds indexes alone.
    if (open > 0) segments.emplace_back(std::string(piece.substr(0, open)));
    std::string_view groups = piece.substr(open);
    while (!groups.empty() && groups.front() == '[') {
      const std::size_t close = groups.find(']');
      // An unclosed bracket ends this piece, and the segments found so far are kept.
      if (close == std::string_view::npos) break;
      std::string_view digits = groups.substr(1, close - 1);
      // A leading plus is taken off by hand because from_chars does not accept one.
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      std::uint64_t index = 0;
      const auto [rest, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
      // The digits must be used up entirely and fit 64 bits. "[]", "[x]" and "[-1]" therefore add
      // nothing, and reading goes on after the closing bracket.
      if (!digits.empty() && error == std::errc() && rest == digits.data() + digits.size())
        segments.emplace_back(index);
      groups.remove_prefix(close + 1);
    }
  }
  return segments;
}

// Fills the template's indexes from the fault, then follows the segments down. The pointer leads
// into value and holds while value is unchanged; null means that the path is absent or leads
// nowhere. A path without segments gives value itself.
const json* value_at_field_path(const json& value, const cw::WorkFieldFault& fault) {
  if (!fault.path) return nullptr;
  const json* at = &value;
  for (const FieldPathSegment& segment : parse_field_path(cw::fill_field_path_indexes(fault, *fault.path))) {
    if (const auto* index = std::get_if<std::uint64_t>(&segment)) {
      if (!at->is_array() || *index >= at->size()) return nullptr;
      at = &(*at)[static_cast<std::size_t>(*index)];
    } else {
      if (!at->is_object()) return nullptr;
      const auto member = at->find(std::get<std::string>(segment));
      if (member == at->end()) return nullptr;
      at = &*member;
    }
  }
  return at;
}

// Picks the smallest edit that can clear the fault, by its path template and the schema alone,
// without seeing the data. None means that no edit here would help.
RepairAction repair_action_of(const cw::WorkFieldFault& fault, const json& kind_schema) {
  // With a limit of 12 and a count of 14 the list is cut; a list that is too short does not match
  // and goes on to the tests below.
  if (fault.kind == cw::WorkFieldFaultKind::Items && fault.limit && fault.count > *fault.limit) {
    return RepairAction::CutList;
  }
  if (!fault.path || fault.path->empty()) return RepairAction::None;
  const std::string_view path = *fault.path;
  // A cell is blanked, not taken out, because removal would move the later cells of the row one
  // column to the left.
  if (path == "rows[].cells[]") return RepairAction::EmptyElement;
  if (path.ends_with("[]")) return RepairAction::Remove;
  // Follow the template through the schema to the object that holds the member.
  const json* schema = &kind_schema;
  // For "items[].price.was" the walk goes through items, its element schema and price, and ends at
  // was, which price does not require, so it can be removed. For "items[].price.display" it ends
  // at a required member, and the answer is None.
  std::string_view rest = path;
  while (true) {
    const std::size_t dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    const bool last = dot == std::string_view::npos;
    std::size_t markers = 0;
    // The markers are taken off and counted first, because properties are listed under the bare
    // name; each one then means a step into "items".
    while (piece.ends_with("[]")) {
      piece.remove_suffix(2);
      ++markers;
    }
    if (last) {
      // Taking out a required member would just trade this fault for a missing one.
      return schema_names_member(schema_required_names(*schema), std::string(piece)) ? RepairAction::None
                                                                                     : RepairAction::Remove;
    }
    if (!schema->is_object()) return RepairAction::None;
    const auto properties = schema->find("properties");
    // A template that the schema does not know gets no repair. The test also protects the lookup
    // below: on a const json, operator[] with an absent key is undefined behaviour.
    if (properties == schema->end() || !properties->is_object() || !properties->contains(piece)) {
      return RepairAction::None;
    }
    schema = &(*properties)[std::string(piece)];
    for (; markers > 0; --markers) {
      if (!schema->is_object() || !schema->contains("items")) return RepairAction::None;
      schema = &schema->at("items");
    }
    rest = rest.substr(dot + 1);
  }
}

// Carries out one action at the place the fault names. False means that value is unchanged,
// because the path did not fit the data or there was nothing to do.
bool repair_at_field_path(json& value, const cw::WorkFieldFault& fault, RepairAction action) {
  if (action == RepairAction::None || !fault.path) return false;
  const std::vector<FieldPathSegment> segments = parse_field_path(cw::fill_field_path_indexes(fault, *fault.path));
  if (segments.empty()) return false;
  json* container = &value;
  // Stops one segment short, since an edit is made on the container: for "items[3].price.was" the
  // walk ends at price, and "was" is left for the switch.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    if (const auto* index = std::get_if<std::uint64_t>(&segments[i])) {
      if (!container->is_array() || *index >= container->size()) return false;
      container = &(*container)[static_cast<std::size_t>(*index)];
    } else {
      const std::string& key = std::get<std::string>(segments[i]);
      // The contains test must come before operator[], which on a json that is not const would
      // insert a null member under an absent key.
      if (!container->is_object() || !container->contains(key)) return false;
      container = &(*container)[key];
    }
  }
  const FieldPathSegment& last = segments.back();
  const auto* index = std::get_if<std::uint64_t>(&last);
  switch (action) {
    case RepairAction::Remove:
      if (index != nullptr) {
        if (!container->is_array() || *index >= container->size()) return false;
        // Later elements move down by one, so indexes from faults found before this edit may now
        // point at the wrong element.
        container->erase(static_cast<std::size_t>(*index));
        return true;
      }
      // erase by key gives the number removed, so an absent member reports false.
      return container->is_object() && container->erase(std::get<std::string>(last)) > 0;
    case RepairAction::EmptyElement:
      if (index == nullptr || !container->is_array() || *index >= container->size()) return false;
      (*container)[static_cast<std::size_t>(*index)] = "";
      return true;
    case RepairAction::CutList: {
      // The path must end in the list's own name, since the list is looked up as a member of its
      // container.
      if (index != nullptr || !container->is_object()) return false;
      const auto member = container->find(std::get<std::string>(last));
      // repair_action_of chooses CutList just when a limit is set. Passing the action by hand
      // without one means a limit of 0, which empties the list.
      const std::size_t limit = fault.limit.value_or(0);
      if (member == container->end() || !member->is_array() || member->size() <= limit) return false;
      // Keeps the first entries in their order: with a limit of 12, the thirteenth and later go.
      member->erase(member->begin() + static_cast<std::ptrdiff_t>(limit), member->end());
      return true;
    }
    case RepairAction::None:
      return false;
  }
  return false;
}

// Returns the first candidate, in the order given, whose extension is one of four, joined to
// folder. It goes by the name alone and does not look at the disk, so the file need not exist.
std::optional<std::filesystem::path> pick_command_file(const std::filesystem::path& folder,
                                                       std::span<const std::string> candidates) {
  for (const std::string& name : candidates) {
    std::filesystem::path path = folder / name;
    const std::string file = path.filename().native();
    // The last dot counts, so "tool.v2.cmd" has the extension "cmd"; a name without a dot is
    // passed over.
    const std::size_t dot = file.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string_view extension = std::string_view(file).substr(dot + 1);
    if (!core::utf8::is_valid(extension)) continue;
    for (const std::string_view accepted : {"exe", "com", "cmd", "bat"}) {
      // Case is ignored, so "RUN.EXE" is accepted, and the path keeps its spelling.
      if (core::utf8::ascii_iequals(extension, accepted)) return path;
    }
  }
  return std::nullopt;
}

// Gives one word per name in the same order. Unknown names come back as views of the caller's
// strings, so those must outlive the result.
std::vector<std::string_view> schema_type_words(std::span<const std::string_view> names) {
  std::vector<std::string_view> words;
  words.reserve(names.size());
  for (const std::string_view name : names) words.push_back(schema_type_word(name));
  return words;
}

}  // namespace nomvel::app::work_lead
