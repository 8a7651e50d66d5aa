/*
 * Turns the arguments of a form request into a plan, binds that plan to nodes of a page snapshot
 * and works out the next action that moves a field towards its value. The usual path is
 * build_form_plan, bind_form_plan, then next_form_field_step for a field against a current
 * snapshot. Bound targets remember document, runtime key, role and name, which lets find_bound
 * recognise a node again in another snapshot even when its ref has changed. Nothing here performs
 * an action: callers get an action, a satisfied result or a refusal.
 */
#include "nomvel/agentic/agent_protocol/form_plans.hpp"

#include <array>
#include <string>
#include <variant>

#include "nomvel/agentic/agent_protocol/tool_arguments.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

// Indexed by the numeric value of FormRefusalKind, so the names must stay in the order of that
// enum. A name left out would shift the later ones and leave an empty entry at the end.
constexpr std::array<std::string_view, kFormRefusalKindCount> kFormRefusalNames = {
    "Shape", "Count", "Reference", "Duplicate", "Value", "TextLimit", "Target", "Stale", "SeparateActionRequired",
    "ChangedBeforeAction", "Unverified", "Limit", "Authority", "OptionPending", "AmbiguousOption",
};

// A refusal without a field number concerns the form as a whole.
FormFieldRefusal whole_form(FormRefusalKind kind) { return FormFieldRefusal{std::nullopt, kind}; }
FormFieldRefusal at_field(std::size_t index, FormRefusalKind kind) {
  return FormFieldRefusal{form_field_number(index), kind};
}

std::string form_ref_text(std::uint16_t ref) { return "@a" + std::to_string(ref); }

using observation::SemanticRole;

// Null when the node's value holds something other than a string. Such a node does not even show
// the empty string, so node_shows is false for it whatever the wanted value is.
const std::string* text_value(const observation::SemanticNode& node) { return std::get_if<std::string>(&node.value); }
bool node_shows(const observation::SemanticNode& node, std::string_view value) {
  const std::string* shown = text_value(node);
  return shown && *shown == value;
}

std::uint8_t operation_bit(FieldOperation operation) {
  switch (operation) {
    case FieldOperation::Click:
      return observation::kOpClick;
    case FieldOperation::Fill:
      return observation::kOpFill;
    case FieldOperation::Select:
      return observation::kOpSelect;
  }
  // Reached only for a value outside the enum. A zero bit matches no operation mask, so
  // find_bound_node then reports no node.
  return 0;
}

// The role's rule for a field's node: what it must offer for the form to set it.
bool role_takes_field(const observation::SemanticNode& node, std::string_view value) {
  const std::uint8_t ops = node.operations;
  switch (node.role) {
    case SemanticRole::Combobox:
    case SemanticRole::Listbox:
      // One of the three operations is enough, because next_form_field_step can type into a list
      // field, open it or select an option, depending on what the node offers.
      return (ops & (observation::kOpClick | observation::kOpFill | observation::kOpSelect)) != 0;
    case SemanticRole::Textbox:
    case SemanticRole::Searchbox:
    case SemanticRole::Spinbutton:
      return (ops & observation::kOpFill) != 0;
    case SemanticRole::Button:
      return (ops & observation::kOpClick) != 0 && !value.empty();
    default:
      return false;
  }
}

// The node a bound target stands for in `snapshot`, found by document identity and runtime key, with the bound role
// and name and still a current target; none otherwise.
struct FoundField {
  // Points into the snapshot given to find_bound, so the result must not outlive that snapshot.
  const observation::SemanticFrame* frame = nullptr;
  std::size_t position = 0;
  const observation::SemanticNode& node() const { return frame->nodes[position]; }
};
std::optional<FoundField> find_bound(const BoundFormTarget& target, const observation::SemanticSnapshot& snapshot) {
  for (const observation::SemanticFrame& frame : snapshot.frames) {
    if (frame.identity != target.document) continue;
    for (std::size_t n = 0; n < frame.nodes.size(); ++n) {
      const observation::SemanticNode& node = frame.nodes[n];
      if (node.runtime_key != target.runtime_key) continue;
      // The runtime key alone does not suffice: if the node now has another role or name, the
      // search ends with nothing instead of trying further nodes.
      if (node.role != target.role || node.name != target.name || !node_is_current_target(frame, n)) {
        return std::nullopt;
      }
      return FoundField{&frame, n};
    }
    // The first frame with the right identity settles the search; a second frame with the same
    // identity would not be looked at.
    return std::nullopt;
  }
  return std::nullopt;
}

const FormPlanField* plan_field(const BoundFormPlan& bound, std::size_t index) {
  // Plan fields and bound fields are separate lists paired by index, so the index must lie within
  // both before either is used.
  if (index >= bound.fields.size() || index >= bound.plan.fields.size()) return nullptr;
  return &bound.plan.fields[index];
}

// The usable option nodes below the field's node; parents stand before their children, so the walk up from each
// later node stops within the frame.
std::vector<std::size_t> options_below(const observation::SemanticFrame& frame, std::size_t field) {
  std::vector<std::size_t> options;
  for (std::size_t n = field + 1; n < frame.nodes.size(); ++n) {
    const observation::SemanticNode& node = frame.nodes[n];
    if (node.role != SemanticRole::Option || !node_is_current_target(frame, n)) continue;
    // Climbs from the option towards the root. With the field at 2, a group at 3 under it and an
    // option at 4 under the group, the walk goes 3, then 2, and the option is kept. Requiring a
    // smaller index at each step guarantees an end even if a frame breaks the parent order.
    for (auto at = node.parent; at && *at < n;) {
      if (*at == field) {
        options.push_back(n);
        break;
      }
      const auto& parent = frame.nodes[*at].parent;
      if (!parent || *parent >= *at) break;
      at = parent;
    }
  }
  return options;
}

}  // namespace

std::string_view form_refusal_kind_name(FormRefusalKind kind) {
  return kFormRefusalNames[static_cast<std::size_t>(kind)];
}

std::optional<std::uint8_t> form_field_number(std::size_t index) {
  // Field numbers start at 1 and must fit a byte: index 254 becomes 255, while index 255 would
  // wrap round to 0. Beyond the range, a refusal carries no number.
  if (index >= 255) return std::nullopt;
  return static_cast<std::uint8_t>(index + 1);
}

std::expected<FormPlan, FormFieldRefusal> build_form_plan(std::string_view arguments,
                                                          const ModelSafeTextCheck& value_is_safe) {
  // Checked before parsing, so oversized arguments never reach the JSON reader.
  if (arguments.size() > kMaxFormArgumentBytes) return std::unexpected(whole_form(FormRefusalKind::TextLimit));
  auto form = json::read<FillFormWire>(arguments, json::work_conventions);
  if (!form) return std::unexpected(whole_form(FormRefusalKind::Shape));
  if (form->fields.empty() || form->fields.size() > kMaxFormFields) {
    return std::unexpected(whole_form(FormRefusalKind::Count));
  }
  FormPlan plan;
  std::size_t value_bytes = 0;
  for (std::size_t j = 0; j < form->fields.size(); ++j) {
    // Each field is parsed on its own, separately from the surrounding form, so that a malformed
    // one is reported under its own number.
    auto field = json::read<FieldWire>(form->fields[j], json::work_conventions);
    if (!field) return std::unexpected(at_field(j, FormRefusalKind::Shape));
    const auto target = observation::parse_canonical_ref(field->target);
    if (!target) return std::unexpected(at_field(j, FormRefusalKind::Reference));
    for (const auto& earlier : plan.fields) {
      if (earlier.target == *target) return std::unexpected(at_field(j, FormRefusalKind::Duplicate));
    }
    // The limit applies to the sum over the fields, and the field that crosses it takes the blame.
    // With a limit of 100, values of 60 and 50 bytes give TextLimit for field 2.
    value_bytes += field->value.size();
    if (value_bytes > kMaxFormValueBytes) return std::unexpected(at_field(j, FormRefusalKind::TextLimit));
    if (!value_is_safe(field->value)) return std::unexpected(at_field(j, FormRefusalKind::Value));
    plan.fields.push_back(FormPlanField{std::move(field->value), *target});
  }
  if (form->submit) {
    const auto submit = observation::parse_canonical_ref(*form->submit);
    if (!submit) return std::unexpected(whole_form(FormRefusalKind::Reference));
    // A submit target that is also a field to fill is refused, and the refusal concerns the whole
    // form.
    for (const auto& field : plan.fields) {
      if (field.target == *submit) return std::unexpected(whole_form(FormRefusalKind::Duplicate));
    }
    plan.submit = *submit;
  }
  return plan;
}

std::expected<void, FormFieldRefusal> check_form_submit(const observation::SemanticSnapshot& snapshot,
                                                        const FormPlan& plan) {
  // Zero in the plan means that no submit was asked for, so there is nothing to check.
  if (plan.submit == 0) return {};
  const auto found = observation::snapshot_node_by_ref(snapshot, plan.submit);
  if (!found) return std::unexpected(whole_form(FormRefusalKind::Stale));
  const auto& nodes = found->frame->nodes;
  const observation::SemanticNode& submit = found->node();
  // Submitting is accepted only for searches: the target is a search box, belongs to a search
  // form, or sits in a search landmark, which the walk below looks for. Otherwise the result is a
  // Target refusal.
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

bool node_is_current_target(const observation::SemanticFrame& frame, std::size_t position) {
  if (position >= frame.nodes.size()) return false;
  const auto matched =
      observation::match_node_target(frame, frame.nodes[position].ref, frame.identity, frame.generation);
  // The node's own ref must lead back to this very node. If it resolves to nothing or to a
  // different node, the position is not a current target.
  return matched && matched->node == &frame.nodes[position];
}

std::optional<BoundFormTarget> bind_form_target(const observation::SemanticSnapshot& snapshot, std::uint16_t ref) {
  for (std::size_t f = 0; f < snapshot.frames.size(); ++f) {
    const observation::SemanticFrame& frame = snapshot.frames[f];
    for (std::size_t n = 0; n < frame.nodes.size(); ++n) {
      const observation::SemanticNode& node = frame.nodes[n];
      if (node.ref != ref) continue;
      // Leaves only the inner loop, so later frames are still searched for the same ref. Within
      // this frame the first node with the ref decides.
      if (!node_is_current_target(frame, n)) break;
      // The two positions hold for this snapshot only. bind_form_plan uses them at once, while
      // later lookups go through find_bound by identity and key.
      return BoundFormTarget{.document = frame.identity,
                             .runtime_key = node.runtime_key,
                             .role = node.role,
                             .name = node.name,
                             .operations = node.operations,
                             .frame_position = static_cast<std::uint16_t>(f),
                             .node_position = static_cast<std::uint16_t>(n)};
    }
  }
  return std::nullopt;
}

// Binds in plan order, so bound field j always belongs to plan field j, which plan_field relies
// on. The first field that cannot be bound ends the whole attempt.
std::expected<BoundFormPlan, FormFieldRefusal> bind_form_plan(const FormPlan& plan,
                                                              const observation::SemanticSnapshot& snapshot,
                                                              const OptionConfirmedCheck& option_confirmed) {
  BoundFormPlan bound{.plan = plan, .fields = {}};
  for (std::size_t j = 0; j < plan.fields.size(); ++j) {
    const FormPlanField& field = plan.fields[j];
    auto target = bind_form_target(snapshot, field.target);
    if (!target) return std::unexpected(at_field(j, FormRefusalKind::Target));
    const observation::SemanticFrame& frame = snapshot.frames[target->frame_position];
    const observation::SemanticNode& node = frame.nodes[target->node_position];
    if (!role_takes_field(node, field.value)) return std::unexpected(at_field(j, FormRefusalKind::Target));
    const bool settled = (node.states & (observation::kStateExpanded | observation::kStateInvalid)) == 0;
    // The check is asked only about a closed, valid combobox that already shows the wanted text.
    // Confirmed later lets next_form_field_step accept the field without seeing its option;
    // Pending makes it go on looking for one.
    if (node.role == SemanticRole::Combobox && settled && !field.value.empty() && node_shows(node, field.value)) {
      target->option =
          option_confirmed(frame.nodes, target->node_position) ? OptionCheck::Confirmed : OptionCheck::Pending;
    }
    bound.fields.push_back(std::move(*target));
  }
  if (plan.submit != 0) {
    auto submit = bind_form_target(snapshot, plan.submit);
    if (!submit || submit->role != SemanticRole::Button || (submit->operations & observation::kOpClick) == 0) {
      return std::unexpected(whole_form(FormRefusalKind::Target));
    }
    bound.submit = std::move(*submit);
  }
  return bound;
}

bool field_shows_value(const BoundFormPlan& bound, std::size_t index, const observation::SemanticSnapshot& snapshot) {
  const FormPlanField* field = plan_field(bound, index);
  if (!field) return false;
  const auto found = find_bound(bound.fields[index], snapshot);
  return found && node_shows(found->node(), field->value);
}

bool combobox_closed_on_value(const BoundFormPlan& bound, std::size_t index,
                              const observation::SemanticSnapshot& previous,
                              const observation::SemanticSnapshot& current) {
  if (!plan_field(bound, index) || bound.fields[index].role != SemanticRole::Combobox) return false;
  const auto expanded = [&](const observation::SemanticSnapshot& snapshot) -> std::optional<bool> {
    const auto found = find_bound(bound.fields[index], snapshot);
    if (!found) return std::nullopt;
    return (found->node().states & observation::kStateExpanded) != 0;
  };
  // An optional that is empty equals neither true nor false, so a combobox that cannot be found in
  // either snapshot gives false. Showing the value alone is not enough: the list must have been
  // open before and be closed now.
  return expanded(previous) == true && expanded(current) == false && field_shows_value(bound, index, current);
}

std::expected<wires::ActionWire, FormFieldRefusal> field_action(std::size_t index, const FieldActionRequest& request,
                                                                const wires::VerificationWire& verification,
                                                                const ActionNodeCheck& admitted) {
  const bool fills = request.operation == FieldOperation::Fill;
  // Only a fill is marked as a local write; clicks and selections go out as reads.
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
  // The caller's check sees the finished action, with its refs and verification, and can still
  // turn it down; that becomes a Target refusal for this field.
  if (!admitted(action)) return std::unexpected(at_field(index, FormRefusalKind::Target));
  return action;
}

// Returns the node's present ref, or 0 when there is none to act on. The operation must have been
// offered at binding and still be offered now: a node bound with click alone yields 0 for a fill,
// even if it has since gained that operation.
std::uint16_t find_bound_node(const BoundFormTarget& target, std::uint8_t operation_bit,
                              const observation::SemanticSnapshot& snapshot) {
  const auto found = find_bound(target, snapshot);
  if (!found || (target.operations & operation_bit) == 0 || (found->node().operations & operation_bit) == 0) return 0;
  return found->node().ref;
}

std::expected<std::uint16_t, FormFieldRefusal> resolve_bound_field(const BoundFormPlan& bound, std::size_t index,
                                                                   FieldOperation operation,
                                                                   const observation::SemanticSnapshot& snapshot) {
  const std::uint16_t ref =
      plan_field(bound, index) ? find_bound_node(bound.fields[index], operation_bit(operation), snapshot) : 0;
  // An index outside the plan, a lost node and an operation no longer offered all come out as
  // Stale.
  if (ref == 0) return std::unexpected(at_field(index, FormRefusalKind::Stale));
  return ref;
}

std::expected<std::uint16_t, FormFieldRefusal> resolve_bound_submit(const BoundFormPlan& bound,
                                                                    const observation::SemanticSnapshot& snapshot) {
  // Zero is a success here and means the plan has no submit. A submit that was bound but can no
  // longer be clicked is an error instead.
  if (!bound.submit) return 0;
  const std::uint16_t ref = find_bound_node(*bound.submit, observation::kOpClick, snapshot);
  if (ref == 0) return std::unexpected(whole_form(FormRefusalKind::Stale));
  return ref;
}

// Chooses one step from one snapshot and keeps no memory of earlier steps, so a list field may
// take several calls. A closed combobox that cannot be filled first gets a click to open it; with
// the option visible, a later call selects or clicks it; once that option is selected, the result
// is FieldSatisfied.
FormFieldStep next_form_field_step(const BoundFormPlan& bound, std::size_t index,
                                   const observation::SemanticSnapshot& snapshot, const ActionNodeCheck& admitted) {
  const FormPlanField* field = plan_field(bound, index);
  const auto found = field ? find_bound(bound.fields[index], snapshot) : std::nullopt;
  if (!found) return at_field(index, FormRefusalKind::Stale);
  const observation::SemanticNode& node = found->node();
  const bool shown = node_shows(node, field->value);

  const auto step = [&](std::uint8_t kind, std::uint8_t detail, const FieldActionRequest& request,
                        const wires::VerificationWire& verification) -> FormFieldStep {
    auto action = field_action(index, request, verification, admitted);
    if (!action) return action.error();
    return FieldStepAction{kind, detail, std::move(*action)};
  };
  // Zero means that the operation was not offered at binding or is not offered now; the branches
  // below use this to move on to another way.
  const auto resolved = [&](FieldOperation operation) {
    return find_bound_node(bound.fields[index], operation_bit(operation), snapshot);
  };
  const auto fill = [&](std::uint16_t ref) {
    return step(kFieldStepFill, 0, {FieldOperation::Fill, ref, field->value, 0},
                wires::TargetValueMatchesInputCondition{});
  };

  const bool list = node.role == SemanticRole::Combobox || node.role == SemanticRole::Listbox;
  // An empty value names no option to look for, so even a list field is then treated as plain text
  // and cleared by a fill.
  if (!list || field->value.empty()) {
    if (shown) return FieldSatisfied{};
    const std::uint16_t ref = resolved(FieldOperation::Fill);
    if (ref == 0) return at_field(index, FormRefusalKind::Stale);
    return fill(ref);
  }

  const std::vector<std::size_t> options = options_below(*found->frame, found->position);
  std::optional<std::size_t> matching;
  std::size_t matches = 0;
  std::size_t selected = 0;
  for (const std::size_t at : options) {
    const observation::SemanticNode& option = found->frame->nodes[at];
    if (option.name == field->value) {
      matching = at;
      ++matches;
    }
    if ((option.states & observation::kStateSelected) != 0) ++selected;
  }
  // Two options with the wanted name, or two selected options of any name, leave no single choice,
  // so nothing is clicked. This comes before the other outcomes so that a selected match cannot
  // hide a duplicate.
  if (matches >= 2 || selected >= 2) return at_field(index, FormRefusalKind::AmbiguousOption);

  if (matching) {
    const observation::SemanticNode& option = found->frame->nodes[*matching];
    // Tested before the selected state, so a disabled option is refused even if it is already
    // selected.
    if ((option.states & observation::kStateDisabled) != 0) return at_field(index, FormRefusalKind::Target);
    if ((option.states & observation::kStateSelected) != 0) return FieldSatisfied{};
    if (const std::uint16_t ref = resolved(FieldOperation::Select); ref != 0) {
      return step(kFieldStepSelect, 0, {FieldOperation::Select, ref, "", option.ref},
                  wires::TargetSelectionMatchesOptionCondition{});
    }
    // Without a usable Select on the field, the option itself is clicked. Options are not part of
    // the binding, so only their operations in this snapshot count.
    if ((option.operations & observation::kOpClick) == 0) return at_field(index, FormRefusalKind::Target);
    return step(kFieldStepOptionClick, 0, {FieldOperation::Click, option.ref, "", 0}, wires::PageChangedCondition{});
  }

  const bool expanded = (node.states & observation::kStateExpanded) != 0;
  // Only an option seen when the plan was bound counts: a combobox merely showing the text may hold none.
  if (bound.fields[index].option == OptionCheck::Confirmed && shown && !expanded &&
      (node.states & observation::kStateInvalid) == 0) {
    return FieldSatisfied{};
  }
  // No option matches yet. Typing is preferred to opening, and happens only while the text is not
  // shown, which keeps the same fill from being issued again once it has worked.
  if (!shown) {
    if (const std::uint16_t ref = resolved(FieldOperation::Fill); ref != 0) return fill(ref);
  }
  // Reached when the text is already shown or cannot be typed. A combobox showing the wanted text
  // with its option still Pending is opened here so that its options can be examined.
  if (!expanded) {
    if (const std::uint16_t ref = resolved(FieldOperation::Click); ref != 0) {
      return step(kFieldStepClick, kOpensListDetail, {FieldOperation::Click, ref, "", 0},
                  wires::TargetStateCondition{wires::TargetState::Expanded, true});
    }
  }
  // The list is open but holds no match, or it can be neither filled nor opened; no step is left
  // to offer for this snapshot.
  return at_field(index, FormRefusalKind::OptionPending);
}

}  // namespace nomvel::agentic::agent_protocol
