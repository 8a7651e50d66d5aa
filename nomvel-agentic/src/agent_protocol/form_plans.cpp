#include "nomvel/agentic/agent_protocol/form_plans.hpp"

#include <array>

#include "nomvel/agentic/agent_protocol/tool_arguments.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

constexpr std::array<std::string_view, kFormRefusalKindCount> kFormRefusalNames = {
    "Shape", "Count", "Reference", "Duplicate", "Value", "TextLimit", "Target", "Stale", "SeparateActionRequired",
    "ChangedBeforeAction", "Unverified", "Limit", "Authority", "OptionPending", "AmbiguousOption",
};

FormFieldRefusal whole_form(FormRefusalKind kind) { return FormFieldRefusal{std::nullopt, kind}; }
FormFieldRefusal at_field(std::size_t index, FormRefusalKind kind) {
  return FormFieldRefusal{form_field_number(index), kind};
}

std::string form_ref_text(std::uint16_t ref) { return "@a" + std::to_string(ref); }

}  // namespace

std::string_view form_refusal_kind_name(FormRefusalKind kind) {
  return kFormRefusalNames[static_cast<std::size_t>(kind)];
}

std::optional<std::uint8_t> form_field_number(std::size_t index) {
  if (index >= 255) return std::nullopt;
  return static_cast<std::uint8_t>(index + 1);
}

std::expected<FormPlan, FormFieldRefusal> build_form_plan(std::string_view arguments,
                                                          const ModelSafeTextCheck& value_is_safe) {
  if (arguments.size() > kMaxFormArgumentBytes) return std::unexpected(whole_form(FormRefusalKind::TextLimit));
  auto form = json::read<FillFormWire>(arguments, json::work_conventions);
  if (!form) return std::unexpected(whole_form(FormRefusalKind::Shape));
  if (form->fields.empty() || form->fields.size() > kMaxFormFields) {
    return std::unexpected(whole_form(FormRefusalKind::Count));
  }
  FormPlan plan;
  std::size_t value_bytes = 0;
  for (std::size_t j = 0; j < form->fields.size(); ++j) {
    auto field = json::read<FieldWire>(form->fields[j], json::work_conventions);
    if (!field) return std::unexpected(at_field(j, FormRefusalKind::Shape));
    const auto target = observation::parse_canonical_ref(field->target);
    if (!target) return std::unexpected(at_field(j, FormRefusalKind::Reference));
    for (const auto& earlier : plan.fields) {
      if (earlier.target == *target) return std::unexpected(at_field(j, FormRefusalKind::Duplicate));
    }
    value_bytes += field->value.size();
    if (value_bytes > kMaxFormValueBytes) return std::unexpected(at_field(j, FormRefusalKind::TextLimit));
    if (!value_is_safe(field->value)) return std::unexpected(at_field(j, FormRefusalKind::Value));
    plan.fields.push_back(FormPlanField{std::move(field->value), *target});
  }
  if (form->submit) {
    const auto submit = observation::parse_canonical_ref(*form->submit);
    if (!submit) return std::unexpected(whole_form(FormRefusalKind::Reference));
    for (const auto& field : plan.fields) {
      if (field.target == *submit) return std::unexpected(whole_form(FormRefusalKind::Duplicate));
    }
    plan.submit = *submit;
  }
  return plan;
}

std::expected<void, FormFieldRefusal> check_form_submit(const observation::SemanticSnapshot& snapshot,
                                                        const FormPlan& plan) {
  if (plan.submit == 0) return {};
  const auto found = observation::snapshot_node_by_ref(snapshot, plan.submit);
  if (!found) return std::unexpected(whole_form(FormRefusalKind::Stale));
  const auto& nodes = found->frame->nodes;
  const observation::SemanticNode& submit = found->node();
  if (submit.role == observation::SemanticRole::Searchbox || (submit.form_facts && submit.form_facts->search_form)) {
    return {};
  }
  // Parents stand before their children, so the walk up ends within the frame.
  for (std::optional<std::size_t> at = found->node_position; at && *at < nodes.size();) {
    const observation::SemanticNode& node = nodes[*at];
    if (node.role == observation::SemanticRole::Landmark && node.landmark == observation::LandmarkKind::Search) {
      return {};
    }
    if (!node.parent || *node.parent >= *at) break;
    at = *node.parent;
  }
  return std::unexpected(whole_form(FormRefusalKind::Target));
}

std::expected<wires::ActionWire, FormFieldRefusal> field_action(std::size_t index, const FieldActionRequest& request,
                                                                const wires::VerificationWire& verification,
                                                                const ActionNodeCheck& admitted) {
  const bool fills = request.operation == FieldOperation::Fill;
  const wires::ActionCommonWire common{fills ? wires::ActionEffect::LocalWrite : wires::ActionEffect::Read,
                                       wires::ImmediateCondition{}, verification, kFormFieldSettleMillis};
  wires::ActionWire action;
  switch (request.operation) {
    case FieldOperation::Click: action = wires::ClickWire{form_ref_text(request.target), common}; break;
    case FieldOperation::Fill: action = wires::FillWire{form_ref_text(request.target), request.value, common}; break;
    case FieldOperation::Select:
      action = wires::SelectWire{form_ref_text(request.target), form_ref_text(request.option), common};
      break;
  }
  if (!admitted(action)) return std::unexpected(at_field(index, FormRefusalKind::Target));
  return action;
}

}  // namespace nomvel::agentic::agent_protocol
