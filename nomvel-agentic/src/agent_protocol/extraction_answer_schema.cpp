#include "nomvel/agentic/agent_protocol/extraction_answer_schema.hpp"

#include <string_view>
#include <utility>
#include <variant>

#include "agent_protocol/schema_building.hpp"
#include "nomvel/agentic/observation/citable_url.hpp"

namespace nomvel::agentic::agent_protocol {

using namespace schema;

namespace {

constexpr std::string_view kSourcePattern = "^@r[1-9][0-9]*$";
constexpr std::string_view kVisibleTextPattern = R"(^[^\u0000-\u001F\u007F-\u009F]*$)";
constexpr std::string_view kAmountPattern = R"(^(0|[1-9][0-9]{0,17})(\.[0-9]{1,6})?$)";
constexpr std::string_view kCurrencyPattern = "^[A-Z]{3}$";
constexpr std::string_view kFieldNamePattern = "^[A-Za-z][A-Za-z0-9_]*$";

// The value variants are told apart by "k", not by the "kind" of the tool schemas.
Json k_variant(std::string_view k, std::vector<Property> properties) {
  properties.insert(properties.begin(), Property{"k", string_enum({k})});
  return object_schema(std::move(properties));
}

Json source_list(std::uint64_t max_items) {
  return Json{{"type", "array"},
              {"items", {{"type", "string"}, {"pattern", kSourcePattern}, {"maxLength", kMaxAnswerSourceBytes}}},
              {"minItems", 1},
              {"maxItems", max_items}};
}

Json visible_text(std::uint64_t max_length) {
  return Json{{"type", "string"}, {"pattern", kVisibleTextPattern}, {"maxLength", max_length}};
}

std::vector<Json> value_variants(bool with_rows, const Json& base_entry) {
  std::vector<Json> variants;
  variants.push_back(
      k_variant("text", {{"value", visible_text(kMaxAnswerTextBytes)}, {"sources", source_list(kMaxAnswerSources)}}));
  variants.push_back(
      k_variant("boolean", {{"value", {{"type", "boolean"}}}, {"sources", source_list(kMaxAnswerSources)}}));
  variants.push_back(k_variant(
      "unsigned", {{"value", {{"type", "integer"}, {"minimum", 0}}}, {"sources", source_list(kMaxAnswerSources)}}));
  Json list_item =
      object_schema({{"value", visible_text(kMaxAnswerListItemBytes)}, {"sources", source_list(kMaxAnswerSources)}});
  variants.push_back(k_variant(
      "text_list", {{"items", {{"type", "array"}, {"items", std::move(list_item)}, {"maxItems", kMaxAnswerListItems}}},
                    {"sources", source_list(kMaxAnswerSources)}}));
  if (with_rows) {
    Json row = object_schema(
        {{"fields", {{"type", "array"}, {"minItems", 1}, {"maxItems", kMaxAnswerFields}, {"items", base_entry}}}});
    variants.push_back(
        k_variant("rows", {{"items", {{"type", "array"}, {"maxItems", kMaxAnswerRows}, {"items", std::move(row)}}}}));
  }
  variants.push_back(k_variant("url", {{"sources", source_list(1)}}));
  variants.push_back(k_variant("image_url", {{"sources", source_list(1)}}));
  variants.push_back(k_variant(
      "money", {{"amount", {{"type", "string"}, {"maxLength", kMaxAnswerAmountBytes}, {"pattern", kAmountPattern}}},
                {"currency", {{"type", "string"}, {"pattern", kCurrencyPattern}}},
                {"sources", source_list(kMaxAnswerSources)}}));
  return variants;
}

Json field_entry(std::vector<Json> variants) {
  return object_schema({{"name",
                         {{"type", "string"},
                          {"minLength", 1},
                          {"maxLength", kMaxAnswerFieldNameBytes},
                          {"pattern", kFieldNamePattern}}},
                        {"value", {{"anyOf", std::move(variants)}}}});
}

Json build_generic_schema() {
  const Json base_entry = field_entry(value_variants(false, Json{}));
  return object_schema({{"v", {{"type", "integer"}, {"enum", Json::array({1})}}},
                        {"schema", {{"type", "integer"}, {"minimum", 1}}},
                        {"fields",
                         {{"type", "array"},
                          {"items", field_entry(value_variants(true, base_entry))},
                          {"maxItems", kMaxAnswerFields}}}});
}

const Json& generic_schema() {
  static const Json built = build_generic_schema();
  return built;
}

using Delivered = std::optional<std::span<const observation::ReadFragment>>;

std::optional<std::string_view> fragment_address(const observation::ReadFragment& fragment) {
  if (const auto* whole = std::get_if<observation::WholeText>(&fragment.content)) return whole->text;
  if (const auto* read = std::get_if<observation::TextAsRead>(&fragment.content); read != nullptr && !read->cut) {
    return read->bytes;
  }
  return std::nullopt;
}

// The "@r" refs of the delivered fragments that pass, in delivery order; none without a delivered observation or when
// no fragment passes.
template <typename Passes>
std::optional<Json> qualifying_refs(const Delivered& delivered, Passes passes) {
  if (!delivered) return std::nullopt;
  Json refs = Json::array();
  for (const observation::ReadFragment& fragment : *delivered) {
    if (passes(fragment)) refs.push_back("@r" + std::to_string(fragment.ref));
  }
  if (refs.empty()) return std::nullopt;
  return refs;
}

std::optional<Json> citable_refs(const Delivered& delivered, observation::FragmentKind kind) {
  return qualifying_refs(delivered, [kind](const observation::ReadFragment& fragment) {
    if (fragment.kind != kind) return false;
    const auto address = fragment_address(fragment);
    return address && observation::is_citable_url(*address);
  });
}

Json field_list(std::span<const MappingFieldSpec> specs, const Json& variants, const Delivered& delivered,
                bool at_least_one);

Json field_value(const MappingFieldSpec& spec, const Json& variants, const Delivered& delivered) {
  if (spec.kind == MappingFieldKind::Text && spec.source_bound) {
    Json sources{{"type", "array"}, {"minItems", 1}, {"maxItems", 1}, {"items", {{"type", "string"}}}};
    const auto refs = qualifying_refs(delivered, [&spec](const observation::ReadFragment& fragment) {
      const auto text = observation::item_readable_text(fragment);
      return text && text->size() <= spec.max_length;
    });
    if (refs) sources["items"] = Json{{"type", "string"}, {"enum", *refs}};
    return k_variant("text", {{"sources", std::move(sources)}});
  }
  const auto index = static_cast<std::size_t>(spec.kind);
  if (!variants.is_array() || index >= variants.size()) fixed_schema_broken("answer value variants");
  Json value = variants[index];
  switch (spec.kind) {
    case MappingFieldKind::Rows: {
      required_member(value, {"properties", "items", "maxItems"}, "rows limit") = spec.row_limit;
      required_member(value, {"properties", "items", "items", "properties", "fields"}, "rows fields") =
          field_list(spec.nested, variants, delivered, true);
      break;
    }
    case MappingFieldKind::Text:
      required_member(value, {"properties", "value", "maxLength"}, "text limit") = spec.max_length;
      break;
    case MappingFieldKind::Url:
    case MappingFieldKind::ImageUrl: {
      const auto kind = spec.kind == MappingFieldKind::Url ? observation::FragmentKind::LinkDestination
                                                           : observation::FragmentKind::MediaSource;
      if (auto refs = citable_refs(delivered, kind)) {
        required_member(value, {"properties", "sources", "items"}, "address sources") =
            Json{{"type", "string"}, {"enum", std::move(*refs)}};
      }
      break;
    }
    case MappingFieldKind::Money:
      required_member(value, {"properties", "currency"}, "money currency")["enum"] = spec.currencies;
      break;
    case MappingFieldKind::Boolean:
      break;
    case MappingFieldKind::Unsigned:
      required_member(value, {"properties", "value"}, "unsigned value")["maximum"] = spec.maximum;
      break;
    case MappingFieldKind::TextList:
      required_member(value, {"properties", "items", "maxItems"}, "list limit") = spec.item_limit;
      required_member(value, {"properties", "items", "items", "properties", "value", "maxLength"}, "list item limit") =
          spec.max_item_length;
      break;
  }
  return value;
}

// A rows field's nested list asks for one field per row even when every nested field is optional.
Json field_list(std::span<const MappingFieldSpec> specs, const Json& variants, const Delivered& delivered,
                bool at_least_one) {
  std::uint64_t required = 0;
  Json fields = Json::array();
  for (const MappingFieldSpec& spec : specs) {
    if (spec.required) ++required;
    fields.push_back(
        object_schema({{"name", string_enum({spec.name})}, {"value", field_value(spec, variants, delivered)}}));
  }
  if (at_least_one && required == 0) required = 1;
  return Json{
      {"type", "array"}, {"minItems", required}, {"maxItems", specs.size()}, {"items", {{"anyOf", std::move(fields)}}}};
}

}  // namespace

Json generic_answer_schema() { return generic_schema(); }

Json extraction_answer_schema(std::uint64_t schema_id, std::span<const MappingFieldSpec> specs, Delivered delivered) {
  Json answer = generic_schema();
  const Json variants =
      required_member(answer, {"properties", "fields", "items", "properties", "value", "anyOf"}, "answer variants");
  required_member(answer, {"properties", "schema"}, "answer schema id") =
      Json{{"type", "integer"}, {"enum", Json::array({schema_id})}};
  required_member(answer, {"properties", "fields"}, "answer fields") = field_list(specs, variants, delivered, false);
  return answer;
}

}  // namespace nomvel::agentic::agent_protocol
