#include <array>
#include <mutex>
#include <optional>
#include <string>

#include "agent_protocol/schema_building.hpp"
#include "nomvel/agentic/agent_protocol/act_operation.hpp"
#include "nomvel/agentic/agent_protocol/tool_schemas.hpp"

namespace nomvel::agentic::agent_protocol {

using namespace schema;

namespace {

constexpr std::string_view kClickStateDescription =
    "Verify the clicked target's intended state (for example checked or expanded). focused is allowed only for a "
    "focus-only intent; it cannot verify opening a dialog, activation, submission or any other click outcome.";
constexpr std::string_view kSingleClickStateDescription =
    "Verify the clicked target's intended state, such as checked or expanded. To open a page dialog use "
    "page_dialog_opened instead. Incidental focus is not an available click outcome.";
constexpr std::string_view kDialogOpenedDescription =
    "Use when the click is intended to open a page dialog, such as search or a command palette. Independently "
    "verifies a newly visible DOM dialog; inspect fresh state next to identify its contents.";
constexpr std::string_view kDialogClosedDescription =
    "Use when choosing an item inside an open page dialog is intended to dismiss it. Independently verifies that a "
    "previously visible DOM dialog disappeared; inspect fresh state next to verify the selected content.";
constexpr std::string_view kPageChangedDescription =
    "The effect lands elsewhere on the page (results, filters, panels); proves only that page content changed.";

using ActKind = ActOperation;
constexpr std::array kActKinds{ActKind::Click, ActKind::Fill, ActKind::Select, ActKind::Press, ActKind::Scroll};

Json described(Json variant, std::string_view description) {
  variant["description"] = description;
  return variant;
}

Json own_target_state() {
  return kind_variant("target_state", {{"state", node_state_enum()}, {"present", {{"type", "boolean"}}}});
}

// A single-form click's state check may not claim focus: focus is incidental to a click, never its outcome.
Json without_focused_state(Json variant) {
  Json& states = required_member(variant, {"properties", "state", "enum"}, "fixed state enum");
  if (!states.is_array()) fixed_schema_broken("fixed state enum");
  Json kept = Json::array();
  for (Json& state : states) {
    if (state != "focused") kept.push_back(std::move(state));
  }
  states = std::move(kept);
  return variant;
}

Json settlement(ActKind kind, ActForm form) {
  std::vector<Json> conditions{kind_variant("immediate")};
  if (kind == ActKind::Scroll) {
    if (form == ActForm::Batch) conditions.push_back(kind_variant("scroll_position_changed"));
    return any_of_schema(std::move(conditions));
  }
  if (form == ActForm::Single) {
    conditions.push_back(kind_variant("mutation_quiet", {{"millis", mutation_quiet_millis()}}));
    return any_of_schema(std::move(conditions));
  }
  for (Json& shared : click_verification_variants()) conditions.push_back(std::move(shared));
  if (kind == ActKind::Click || kind == ActKind::Press) {
    conditions.push_back(kind_variant("navigation_committed"));
    conditions.push_back(kind_variant("document_ready"));
    conditions.push_back(kind_variant("url_changed"));
    conditions.push_back(kind_variant("dialog", {{"state", dialog_state_enum()}}));
  }
  return any_of_schema(std::move(conditions));
}

Json verification(ActKind kind, ActForm form) {
  const bool batch = form == ActForm::Batch;
  std::vector<Json> conditions;
  switch (kind) {
    case ActKind::Click:
      conditions.push_back(batch ? described(own_target_state(), kClickStateDescription)
                                 : described(without_focused_state(own_target_state()), kSingleClickStateDescription));
      conditions.push_back(described(kind_variant("page_dialog_opened"), kDialogOpenedDescription));
      conditions.push_back(described(kind_variant("page_dialog_closed"), kDialogClosedDescription));
      conditions.push_back(described(kind_variant("page_changed"), kPageChangedDescription));
      break;
    case ActKind::Press:
      conditions.push_back(own_target_state());
      conditions.push_back(kind_variant("target_value_changed"));
      conditions.push_back(kind_variant("target_selection_changed"));
      conditions.push_back(described(kind_variant("page_changed"), kPageChangedDescription));
      break;
    case ActKind::Fill:
      return kind_variant("target_value_matches_input");
    case ActKind::Select:
      return kind_variant("target_selection_matches_option");
    case ActKind::Scroll:
      return kind_variant("scroll_position_changed");
  }
  if (batch) {
    conditions.push_back(kind_variant("navigation_committed"));
    conditions.push_back(kind_variant("dialog", {{"state", dialog_state_enum()}}));
  }
  return any_of_schema(std::move(conditions));
}

Json action_variant(ActKind kind, ActForm form) {
  std::vector<Property> properties{{"target", node_ref()}};
  std::string_view name;
  switch (kind) {
    case ActKind::Click:
      name = "click";
      break;
    case ActKind::Fill:
      name = "fill";
      properties.emplace_back("value", Json{{"type", "string"},
                                            {"maxLength", 4096},
                                            {"pattern", text_field_pattern(TextControls::TabAndLineFeed, false)}});
      break;
    case ActKind::Select:
      name = "select";
      properties.emplace_back("option", node_ref());
      break;
    case ActKind::Press:
      name = "press";
      properties.emplace_back("key", string_enum({"enter", "escape", "space", "tab", "arrow_up", "arrow_down",
                                                  "arrow_left", "arrow_right", "home", "end", "page_up", "page_down",
                                                  "backspace", "delete"}));
      break;
    case ActKind::Scroll:
      name = "scroll";
      properties.emplace_back("direction", string_enum({"up", "down", "left", "right"}));
      properties.emplace_back("amount", string_enum({"line", "half_page", "page", "into_view"}));
      break;
  }
  properties.emplace_back("effect", string_enum({"read", "local_write", "external_write", "communication", "purchase",
                                                 "destructive", "capability_boundary"}));
  properties.emplace_back("wait", settlement(kind, form));
  properties.emplace_back("verification", verification(kind, form));
  properties.emplace_back("settle_millis", integer_range(form == ActForm::Batch ? 1 : 2000, 30000));
  return kind_variant(name, std::move(properties));
}

// A reversible click and a consequential one are offered apart, so that a consequential click cannot claim a page
// dialog as its proof.
void split_click(Json& variants) {
  Json split = Json::array();
  for (Json& variant : variants) {
    if (variant_kind(variant) != "click") {
      split.push_back(std::move(variant));
      continue;
    }
    const Json& effects = required_member(variant, {"properties", "effect", "enum"}, "fixed effect enum");
    Json reversible = Json::array();
    Json consequential = Json::array();
    for (const Json& effect : effects) {
      (effect == "read" || effect == "local_write" ? reversible : consequential).push_back(effect);
    }
    if (!consequential.empty()) {
      Json copy = variant;
      copy["properties"]["effect"]["enum"] = std::move(consequential);
      Json& checks = required_member(copy, {"properties", "verification", "anyOf"}, "click verification variants");
      if (!checks.is_array()) fixed_schema_broken("click verification variants");
      Json kept = Json::array();
      for (Json& check : checks) {
        const std::optional<std::string> kind = variant_kind(check);
        if (kind != "page_dialog_opened" && kind != "page_dialog_closed") kept.push_back(std::move(check));
      }
      checks = std::move(kept);
      if (!reversible.empty()) {
        variant["properties"]["effect"]["enum"] = std::move(reversible);
        split.push_back(std::move(variant));
      }
      split.push_back(std::move(copy));
    } else if (!reversible.empty()) {
      split.push_back(std::move(variant));
    }
  }
  variants = std::move(split);
}

Json& action_variants(Json& act) {
  Json& variants = required_member(act, {"properties", "actions", "items", "anyOf"}, "fixed action schema");
  if (!variants.is_array()) fixed_schema_broken("fixed action schema");
  return variants;
}

Json derive_profile7(const Json& single) {
  Json act = single;
  Json& variants = action_variants(act);
  Json kept = Json::array();
  for (Json& variant : variants) {
    if (!variant_kind(variant)) fixed_schema_broken("fixed action kind");
    if (narrow_variant_effects(variant)) kept.push_back(std::move(variant));
  }
  variants = std::move(kept);
  return act;
}

Json site_effects(ActKind kind) {
  switch (kind) {
    case ActKind::Click:
      return Json::array({"read", "local_write", "external_write", "communication", "purchase", "destructive"});
    case ActKind::Fill:
      return Json::array({"local_write", "external_write"});
    case ActKind::Select:
      return Json::array({"local_write"});
    case ActKind::Press:
      return Json::array({"read", "local_write", "external_write", "communication"});
    case ActKind::Scroll:
      return Json::array({"read"});
  }
  return Json::array();
}

Json derive_site(const Json& profile7) {
  Json act = profile7;
  Json& variants = action_variants(act);
  for (Json& variant : variants) {
    const std::optional<std::string> name = variant_kind(variant);
    if (!name) fixed_schema_broken("fixed action kind");
    const std::optional<ActKind> kind = act_operation_of(*name);
    if (!kind) {
      variants = Json::array();
      return act;
    }
    required_member(variant, {"properties", "effect", "enum"}, "fixed effect enum") = site_effects(*kind);
  }
  split_click(variants);
  return act;
}

}  // namespace

std::optional<ActOperation> act_operation_of(std::string_view name) {
  if (name == "click") return ActOperation::Click;
  if (name == "fill") return ActOperation::Fill;
  if (name == "select") return ActOperation::Select;
  if (name == "press") return ActOperation::Press;
  if (name == "scroll") return ActOperation::Scroll;
  return std::nullopt;
}

std::optional<std::string> schema::variant_kind(const Json& variant) {
  const Json* kinds = &variant;
  for (const std::string_view name : {"properties", "kind", "enum"}) {
    if (!kinds->is_object()) return std::nullopt;
    const auto found = kinds->find(name);
    if (found == kinds->end()) return std::nullopt;
    kinds = &*found;
  }
  if (!kinds->is_array() || kinds->empty() || !(*kinds)[0].is_string()) return std::nullopt;
  return (*kinds)[0].get<std::string>();
}

Json build_act_schema(ActForm form) {
  Json variants = Json::array();
  for (const ActKind kind : kActKinds) variants.push_back(action_variant(kind, form));
  split_click(variants);
  Json actions{{"type", "array"},
               {"minItems", 1},
               {"maxItems", form == ActForm::Batch ? 8 : 1},
               {"items", any_of_schema(std::move(variants))}};
  return finish_tool_schema(object_schema({{"actions", std::move(actions)}}));
}

bool narrow_variant_effects(Json& variant) {
  const std::optional<std::string> name = variant_kind(variant);
  const std::optional<ActKind> kind = name ? act_operation_of(*name) : std::nullopt;
  if (!kind) return false;
  const auto allowed = [&](const Json& effect) {
    switch (*kind) {
      case ActKind::Fill:
      case ActKind::Select:
        return effect == "local_write";
      case ActKind::Scroll:
        return effect == "read";
      case ActKind::Click:
      case ActKind::Press:
        return effect == "read" || effect == "local_write";
    }
    return false;
  };
  Json& effects = required_member(variant, {"properties", "effect", "enum"}, "fixed effect enum");
  Json kept = Json::array();
  for (Json& effect : effects) {
    if (allowed(effect)) kept.push_back(std::move(effect));
  }
  effects = std::move(kept);
  return !effects.empty();
}

const Json& act_schema(ActSchemaForm form) {
  static std::array<std::once_flag, 4> once;
  static std::array<Json, 4> built;
  const auto index = static_cast<std::size_t>(form);
  std::call_once(once[index], [&] {
    switch (form) {
      case ActSchemaForm::Batch:
        built[index] = build_act_schema(ActForm::Batch);
        break;
      case ActSchemaForm::Single:
        built[index] = build_act_schema(ActForm::Single);
        break;
      case ActSchemaForm::Profile7:
        built[index] = derive_profile7(act_schema(ActSchemaForm::Single));
        break;
      case ActSchemaForm::Site:
        built[index] = derive_site(act_schema(ActSchemaForm::Profile7));
        break;
    }
  });
  return built[index];
}

}  // namespace nomvel::agentic::agent_protocol
