#include "nomvel/agentic/agent_protocol/act_target_narrowing.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent_protocol/body_edits.hpp"
#include "agent_protocol/schema_building.hpp"
#include "nomvel/agentic/agent_protocol/json_values.hpp"
#include "nomvel/agentic/agent_protocol/request_bodies.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kActTargetsFillFormGuidance =
    "When the goal gives values for two or more fields visible here, set them all in one fill_form call: the host "
    "types each value and picks its one matching suggestion or calendar day. Give the form's own submit button only "
    "when it runs a search; a button that sends, posts or saves comes after, as its own act. A button that opens a "
    "picker (an airport or a date) is a field too: give it the value to choose. Use act only for a single field.";

constexpr std::array<std::string_view, 4> kNarrowingKindNames{"click", "fill", "select", "press"};

std::string narrowing_ref_text(std::uint16_t ref) { return "@a" + std::to_string(ref); }

bool narrowing_entry_admits(const ActTargetSet& targets, const ActTargetEntry& entry, ActOperation operation) {
  return (entry.operations & act_operation_bit(operation)) != 0 && !target_refused(targets, entry.ref, operation);
}

// The refs admitted for one kind, in record order, at most 128.
Json narrowing_admitted_refs(const ActTargetSet& targets, ActOperation operation) {
  Json refs = Json::array();
  for (const ActTargetEntry& entry : targets.entries) {
    if (refs.size() == kMaxActTargetsPerKind) break;
    if (narrowing_entry_admits(targets, entry, operation)) refs.push_back(narrowing_ref_text(entry.ref));
  }
  return refs;
}

// The refs admitted for scrolling whose scroll mode is (or is not) into view; a ref without a mode is in neither.
Json narrowing_scroll_refs(const ActTargetSet& targets, bool into_view) {
  Json refs = Json::array();
  for (const ActTargetEntry& entry : targets.entries) {
    if (refs.size() == kMaxActTargetsPerKind) break;
    if (!narrowing_entry_admits(targets, entry, ActOperation::Scroll)) continue;
    const auto mode = std::ranges::find(targets.scroll_modes, entry.ref, &ScrollMode::ref);
    if (mode != targets.scroll_modes.end() && mode->into_view == into_view) {
      refs.push_back(narrowing_ref_text(entry.ref));
    }
  }
  return refs;
}

Json narrowing_string_enum(Json values) { return Json{{"type", "string"}, {"enum", std::move(values)}}; }

Json* narrowing_path(Json& value, std::initializer_list<std::string_view> path) {
  Json* current = &value;
  for (const std::string_view name : path) {
    if (!current->is_object()) return nullptr;
    const auto found = current->find(name);
    if (found == current->end()) return nullptr;
    current = &*found;
  }
  return current;
}

constexpr TurnFault kNarrowingUnreadable = body_fault(BodyFault::Unreadable);

}  // namespace

std::expected<std::string, TurnFault> append_act_targets(std::string_view body, const ModelRoute& route,
                                                         const ActTargetSet* targets) {
  if (targets == nullptr || !model_route_supports(route, BrowserTool::Act)) return std::string(body);
  if (targets->effect > kAnyEffect) return std::unexpected(kNarrowingUnreadable);
  if (body.size() > kMaxRequestBodyBytes) return std::unexpected(body_fault(BodyFault::TooLong));

  Json note = Json::object();
  for (std::uint8_t kind = 0; kind < kNarrowingKindNames.size(); ++kind) {
    Json refs = narrowing_admitted_refs(*targets, static_cast<ActOperation>(kind));
    if (!refs.empty()) note[std::string(kNarrowingKindNames[kind])] = std::move(refs);
  }
  for (const bool into_view : {false, true}) {
    Json refs = narrowing_scroll_refs(*targets, into_view);
    if (!refs.empty()) note[into_view ? "scroll_into_view" : "scroll"] = std::move(refs);
  }
  if (targets->effect != kAnyEffect) note["effect"] = kActEffectWords[targets->effect];
  if (model_route_supports(route, BrowserTool::FillForm)) note["fill_form"] = kActTargetsFillFormGuidance;

  std::string message(kActTargetsMarker);
  message += '\n';
  message += compact_json(note);

  auto parsed = body_edit::parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (auto appended = body_edit::append_developer_note(*parsed, std::move(message)); !appended) {
    return std::unexpected(appended.error());
  }
  return serialize_request_body(*parsed);
}

bool admit_action_variant(const ActTargetSet& targets, Json& variant) {
  const std::optional<std::string> kind = schema::variant_kind(variant);
  const std::optional<ActOperation> operation = kind ? act_operation_of(*kind) : std::nullopt;
  if (!operation) return false;
  Json refs = narrowing_admitted_refs(targets, *operation);
  if (refs.empty()) return false;
  Json& properties = variant["properties"];
  properties["target"] = narrowing_string_enum(std::move(refs));
  if (targets.effect == kAnyEffect) return true;
  if (targets.effect > kAnyEffect) return false;
  const std::string_view word = kActEffectWords[targets.effect];
  const Json* effects = narrowing_path(properties, {"effect", "enum"});
  if (effects == nullptr || !effects->is_array() || std::ranges::find(*effects, Json(word)) == effects->end()) {
    return false;
  }
  properties["effect"] = narrowing_string_enum(Json::array({word}));
  return true;
}

void remove_initial_scope_variants(Json& variants) {
  if (!variants.is_array()) return;
  Json kept = Json::array();
  for (Json& variant : variants) {
    if (schema::variant_kind(variant) != "initial") kept.push_back(std::move(variant));
  }
  variants = std::move(kept);
}

std::expected<std::optional<std::vector<BrowserToolDefinition>>, TurnFault> narrow_tools_to_act_targets(
    const ModelRoute& route, const ActTargetSet* targets) {
  if (targets == nullptr || !model_route_supports(route, BrowserTool::Act)) return std::nullopt;
  return narrow_offered_tools(browser_tools_for_profile(route), *targets);
}

std::expected<std::vector<BrowserToolDefinition>, TurnFault> narrow_offered_tools(
    std::vector<BrowserToolDefinition> tools, const ActTargetSet& targets) {
  if (targets.effect > kAnyEffect) return std::unexpected(kNarrowingUnreadable);
  const auto act = std::ranges::find(tools, BrowserTool::Act, &BrowserToolDefinition::tool);
  if (act == tools.end() || !act->parameters) return std::unexpected(kNarrowingUnreadable);

  Json schema = *act->parameters;
  Json* variants = narrowing_path(schema, {"properties", "actions", "items", "anyOf"});
  if (variants == nullptr || !variants->is_array()) return std::unexpected(kNarrowingUnreadable);
  Json kept = Json::array();
  for (Json& variant : *variants) {
    if (admit_action_variant(targets, variant)) kept.push_back(std::move(variant));
  }
  const auto scroll = std::ranges::find_if(kept, [](const Json& v) { return schema::variant_kind(v) == "scroll"; });
  if (scroll != kept.end()) {
    const Json plain = std::move(*scroll);
    kept.erase(scroll);
    for (const bool into_view : {false, true}) {
      Json refs = narrowing_scroll_refs(targets, into_view);
      if (refs.empty()) continue;
      Json copy = plain;
      copy["properties"]["target"] = narrowing_string_enum(std::move(refs));
      copy["properties"]["amount"] = narrowing_string_enum(
          into_view ? Json::array({"into_view"}) : Json::array({"line", "half_page", "page"}));
      kept.push_back(std::move(copy));
    }
  }
  if (kept.empty()) {
    tools.erase(act);
  } else {
    *variants = std::move(kept);
    act->parameters = std::make_shared<const Json>(std::move(schema));
  }

  if (targets.initial_restore_unavailable) {
    for (BrowserToolDefinition& tool : tools) {
      if (tool.tool != BrowserTool::Snapshot) continue;
      Json snapshot = tool.parameters ? *tool.parameters : Json();
      Json* scopes = narrowing_path(snapshot, {"properties", "scope", "anyOf"});
      if (scopes == nullptr || !scopes->is_array()) return std::unexpected(kNarrowingUnreadable);
      remove_initial_scope_variants(*scopes);
      tool.parameters = std::make_shared<const Json>(std::move(snapshot));
    }
  }
  return tools;
}

}  // namespace nomvel::agentic::agent_protocol
