#include "nomvel/agentic/agent_protocol/tool_schemas.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "agent_protocol/schema_building.hpp"

namespace nomvel::agentic::agent_protocol {

namespace schema {

Json string_enum(std::initializer_list<std::string_view> values) {
  Json list = Json::array();
  for (const std::string_view value : values) list.push_back(value);
  return Json{{"type", "string"}, {"enum", std::move(list)}};
}

Json object_schema(std::vector<Property> properties) {
  Json members = Json::object();
  Json required = Json::array();
  for (auto& [name, value] : properties) {
    required.push_back(name);
    members[std::string(name)] = std::move(value);
  }
  return Json{{"type", "object"},
              {"properties", std::move(members)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

Json kind_variant(std::string_view kind, std::vector<Property> properties) {
  properties.insert(properties.begin(), Property{"kind", string_enum({kind})});
  return object_schema(std::move(properties));
}

Json* member(Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(name);
  return found == value.end() ? nullptr : &*found;
}

Json& required_member(Json& value, std::initializer_list<std::string_view> path, std::string_view message) {
  Json* current = &value;
  for (const std::string_view name : path) {
    current = member(*current, name);
    if (current == nullptr) fixed_schema_broken(message);
  }
  return *current;
}

Json node_ref() { return Json{{"$ref", "#/$defs/action_ref"}}; }

Json integer_range(std::uint64_t lo, std::uint64_t hi) {
  return Json{{"type", "integer"}, {"minimum", lo}, {"maximum", hi}};
}

namespace {

bool contains_ref(const Json& value) {
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      if (name == "$ref" || contains_ref(member)) return true;
    }
  } else if (value.is_array()) {
    for (const Json& element : value) {
      if (contains_ref(element)) return true;
    }
  }
  return false;
}

}  // namespace

Json finish_tool_schema(Json schema) {
  if (contains_ref(schema)) {
    const std::string pattern = action_ref_pattern(kHighestActionRef);
    const std::size_t max_length = std::to_string(kHighestActionRef).size() + 2;
    schema["$defs"] = Json{{"action_ref", {{"type", "string"}, {"pattern", pattern}, {"maxLength", max_length}}}};
  }
  return schema;
}

Json node_state_enum() {
  return string_enum({"checked", "selected", "expanded", "disabled", "required", "invalid", "focused"});
}

Json dialog_state_enum() { return string_enum({"present", "absent"}); }

Json mutation_quiet_millis() { return integer_range(1, 1000); }

void fixed_schema_broken(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace schema

using namespace schema;

std::string text_field_pattern(TextControls controls, bool visible_required) {
  std::string refused;
  switch (controls) {
    case TextControls::None:
      refused = R"(\u0000-\u001F)";
      break;
    case TextControls::TabAndLineFeed:
      refused = R"(\u0000-\u0008\u000B-\u001F)";
      break;
    case TextControls::TabLineFeedCarriageReturn:
      refused = R"(\u0000-\u0008\u000B\u000C\u000E-\u001F)";
      break;
  }
  refused += R"(\u007F-\u009F\u00AD\u061C\u180E\u200B-\u200F\u202A-\u202E\u2060-\u2064\u2066-\u206F\uFEFF\uFFF9-\uFFFB)";
  constexpr std::string_view kWhiteSpace =
      R"(\u0009-\u000D\u0020\u0085\u00A0\u1680\u2000-\u200A\u2028\u2029\u202F\u205F\u3000)";
  if (!visible_required) return "^[^" + refused + "]*$";
  return "^[^" + refused + "]*[^" + refused + std::string(kWhiteSpace) + "][^" + refused + "]*$";
}

std::string action_ref_pattern(std::uint32_t highest) {
  const std::string digits = std::to_string(highest);
  const std::size_t length = digits.size();
  // Every shorter number first, then per position the numbers below the highest's digit there, then the highest.
  std::string alternatives = "[1-9][0-9]{0," + std::to_string(length - 2) + "}";
  for (std::size_t j = 0; j < length; ++j) {
    const char floor = j == 0 ? '1' : '0';
    if (digits[j] <= floor) continue;
    alternatives += "|" + digits.substr(0, j) + "[" + floor + "-" + static_cast<char>(digits[j] - 1) + "][0-9]{" +
                    std::to_string(length - 1 - j) + "}";
  }
  alternatives += "|" + digits;
  return "^@a(" + alternatives + ")$";
}

Json any_of_schema(std::vector<Json> list) { return Json{{"anyOf", Json(std::move(list))}}; }

std::vector<Json> click_verification_variants() {
  std::vector<Json> variants;
  variants.push_back(kind_variant("target_state", {{"state", node_state_enum()}, {"present", {{"type", "boolean"}}}}));
  variants.push_back(kind_variant("semantic_change"));
  variants.push_back(kind_variant("mutation_quiet", {{"millis", mutation_quiet_millis()}}));
  return variants;
}

namespace {

Json byte_range() { return integer_range(1, 4096); }

Json full_scope_variants() {
  return Json::array({kind_variant("initial"), kind_variant("region", {{"target", node_ref()}}),
                      kind_variant("subtree", {{"target", node_ref()}}),
                      kind_variant("table", {{"target", node_ref()}}), kind_variant("frame", {{"target", node_ref()}}),
                      kind_variant("surrounding_text", {{"target", node_ref()},
                                                        {"before_bytes", byte_range()},
                                                        {"after_bytes", byte_range()}})});
}

Json full_scope() { return any_of_schema(full_scope_variants()); }

Json text_search_scope() {
  Json variants = full_scope_variants();
  Json query{{"type", "string"},
             {"minLength", 1},
             {"maxLength", 256},
             {"pattern", text_field_pattern(TextControls::None, true)},
             {"description",
              "Nonblank literal text, at most 256 UTF-8 bytes. Words/numbers use case-insensitive exact-word OR "
              "matching, without stemming or synonyms. A symbol-only query (e.g. $, \u20ac, %) matches that trimmed "
              "literal substring. No regex. Prefer page wording or units."}};
  variants.push_back(kind_variant("text_search", {{"target", node_ref()}, {"query", std::move(query)}}));
  Json kept = Json::array();
  for (Json& variant : variants) {
    const Json& kind = variant["properties"]["kind"]["enum"][0];
    if (kind != "table" && kind != "frame") kept.push_back(std::move(variant));
  }
  return any_of_schema(std::move(kept));
}

Json initial_or_subtree_scope() {
  return any_of_schema({kind_variant("initial"), kind_variant("subtree", {{"target", node_ref()}})});
}

Json target_state_condition() {
  return kind_variant("target_state",
                      {{"target", node_ref()}, {"state", node_state_enum()}, {"present", {{"type", "boolean"}}}});
}

Json wait_conditions() {
  return any_of_schema({kind_variant("immediate"), kind_variant("navigation_committed"),
                        kind_variant("document_ready"), target_state_condition(), kind_variant("url_changed"),
                        kind_variant("title_changed"), kind_variant("dialog", {{"state", dialog_state_enum()}}),
                        kind_variant("semantic_change"),
                        kind_variant("mutation_quiet", {{"millis", mutation_quiet_millis()}}),
                        kind_variant("scroll_position_changed", {{"target", node_ref()}})});
}

Json timeout_millis() { return integer_range(1, 30000); }

Json hand_over_reason() {
  return string_enum({"sign_in", "permission", "unsupported_interaction", "verification", "user_decision",
                      "sensitive_effect", "human_challenge"});
}

Json fill_form_schema() {
  Json fields{{"type", "array"},
              {"minItems", 1},
              {"maxItems", 8},
              {"items", object_schema({{"target", node_ref()}, {"value", {{"type", "string"}, {"maxLength", 4096}}}})}};
  return finish_tool_schema(object_schema(
      {{"fields", std::move(fields)}, {"submit", any_of_schema({node_ref(), Json{{"type", "null"}}})}}));
}

Json schema_id_one() { return Json{{"type", "integer"}, {"enum", Json::array({1})}}; }

Json build_extra_schema(ExtraSchema which) {
  switch (which) {
    case ExtraSchema::Read:
      return finish_tool_schema(object_schema({{"scope", initial_or_subtree_scope()}}));
    case ExtraSchema::Snapshot:
      return finish_tool_schema(object_schema({{"scope", text_search_scope()}}));
    case ExtraSchema::Screenshot:
      return finish_tool_schema(object_schema({}));
    case ExtraSchema::Wait:
      return finish_tool_schema(
          object_schema({{"condition", any_of_schema({target_state_condition(), kind_variant("semantic_change")})},
                         {"timeout_millis", timeout_millis()}}));
    case ExtraSchema::HandOver:
      return finish_tool_schema(object_schema({{"reason", hand_over_reason()}}));
    case ExtraSchema::FillForm:
      return fill_form_schema();
    case ExtraSchema::InitialOnlyExtraction:
      return object_schema({{"scope", kind_variant("initial")}, {"schema_id", schema_id_one()}});
    case ExtraSchema::InitialOrSubtreeExtraction:
      return finish_tool_schema(
          object_schema({{"scope", initial_or_subtree_scope()}, {"schema_id", schema_id_one()}}));
  }
  fixed_schema_broken("fixed extra schema");
}

}  // namespace

Json browser_tool_parameters(BrowserTool tool, ActForm form) {
  switch (tool) {
    case BrowserTool::Navigate:
      return finish_tool_schema(object_schema({{"url", {{"type", "string"}, {"minLength", 1}, {"maxLength", 8192}}}}));
    case BrowserTool::Back:
    case BrowserTool::Forward:
    case BrowserTool::Reload:
    case BrowserTool::Screenshot:
    case BrowserTool::ResumeAfterHuman:
      return finish_tool_schema(object_schema({}));
    case BrowserTool::Snapshot:
    case BrowserTool::Read:
      return finish_tool_schema(object_schema({{"scope", full_scope()}}));
    case BrowserTool::Locate:
      return finish_tool_schema(
          object_schema({{"semantic_query",
                          {{"type", "string"},
                           {"minLength", 1},
                           {"maxLength", 1024},
                           {"pattern", text_field_pattern(TextControls::TabLineFeedCarriageReturn, true)}}},
                         {"scope", full_scope()}}));
    case BrowserTool::Act:
      return build_act_schema(form);
    case BrowserTool::FillForm:
      return fill_form_schema();
    case BrowserTool::Wait:
      return finish_tool_schema(
          object_schema({{"condition", wait_conditions()}, {"timeout_millis", timeout_millis()}}));
    case BrowserTool::Extract:
      return finish_tool_schema(
          object_schema({{"scope", full_scope()}, {"schema_id", integer_range(1, UINT64_MAX)}}));
    case BrowserTool::ShowForHuman:
      return finish_tool_schema(object_schema({{"reason", hand_over_reason()}}));
  }
  fixed_schema_broken("fixed browser tool");
}

const Json& extra_schema(ExtraSchema which) {
  static std::array<std::once_flag, kExtraSchemaCount> once;
  static std::array<Json, kExtraSchemaCount> built;
  const auto index = static_cast<std::size_t>(which);
  std::call_once(once[index], [&] { built[index] = build_extra_schema(which); });
  return built[index];
}

}  // namespace nomvel::agentic::agent_protocol
