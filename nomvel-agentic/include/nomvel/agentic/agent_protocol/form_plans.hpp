#pragma once
// The plan of one fill_form call: up to eight fields, each a value for one node of the current look, and an
// optional submit button, built from the call's arguments with every check the decoding applies; the plan bound to
// the nodes of that look, found again in later looks by document and runtime key; and, field by field, the next
// step the form step takes, with the typed action it runs. A refusal names the field by its number (one-based) and a
// kind.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/agentic/wires/page_actions.hpp"

namespace nomvel::agentic::agent_protocol {

// In this order; the names are the texts of the refusal sentences.
enum class FormRefusalKind : std::uint8_t {
  Shape,
  Count,
  Reference,
  Duplicate,
  Value,
  TextLimit,
  Target,
  Stale,
  SeparateActionRequired,
  ChangedBeforeAction,
  Unverified,
  Limit,
  Authority,
  OptionPending,
  AmbiguousOption,
};
inline constexpr std::size_t kFormRefusalKindCount = 15;
std::string_view form_refusal_kind_name(FormRefusalKind kind);

struct FormFieldRefusal {
  std::optional<std::uint8_t> field;  // 1..255; none for the whole form
  FormRefusalKind kind = FormRefusalKind::Shape;
  friend bool operator==(const FormFieldRefusal&, const FormFieldRefusal&) = default;
};
// The number of the field at `index`: index + 1, none from index 255 on, where it no longer fits.
std::optional<std::uint8_t> form_field_number(std::size_t index);

inline constexpr std::size_t kMaxFormArgumentBytes = 32'768;
inline constexpr std::size_t kMaxFormFields = 8;
inline constexpr std::size_t kMaxFormValueBytes = 8'192;  // all values of one form together
inline constexpr std::uint32_t kFormFieldSettleMillis = 2'000;

struct FormPlanField {
  std::string value;
  std::uint16_t target = 0;
  friend bool operator==(const FormPlanField&, const FormPlanField&) = default;
};
struct FormPlan {
  std::vector<FormPlanField> fields;  // 1..8
  std::uint16_t submit = 0;           // 0: none
  friend bool operator==(const FormPlan&, const FormPlan&) = default;
};

// Whether a value may be typed into a page: bounded, visible, and holding no key material (the observation's
// model-safe text rule).
using ModelSafeTextCheck = std::function<bool(std::string_view)>;

// The plan of a fill_form call's argument text; the first failure, in the order the checks are listed below,
// refuses the whole plan:
//   a text over 32,768 bytes (whole form, TextLimit); not the fill_form object (Shape); not 1..8 fields (Count);
//   per field in order: not a field object (Shape), a target that is not a canonical reference (Reference), a
//   target an earlier field named (Duplicate), the values so far over 8,192 bytes (TextLimit), a value that is not
//   model-safe (Value); then a submit that is not a canonical reference (whole form, Reference) or names a field's
//   target (Duplicate).
std::expected<FormPlan, FormFieldRefusal> build_form_plan(std::string_view arguments,
                                                          const ModelSafeTextCheck& value_is_safe);

// Whether the plan's submit may be activated on the observation it was planned on. A fill_form call declares no
// effect, so its submit is taken only where submitting can do no more than search: a search box, a control of a
// search form, or a node inside a search landmark. Anything else (a post, a purchase) must go through an action
// that states its effect, and is refused for the whole form (Target); a submit the observation does not hold is
// refused as Stale. A plan without a submit passes.
std::expected<void, FormFieldRefusal> check_form_submit(const observation::SemanticSnapshot& snapshot,
                                                        const FormPlan& plan);

// Whether a bound combobox that already shows its planned value was seen to hold that option: the check is made
// once, when the plan is bound, and only for such a combobox.
enum class OptionCheck : std::uint8_t { NotChecked, Confirmed, Pending };

// Where a field or the submit of a plan was found on the observation the plan was bound to: the document by its
// full identity, the node by its runtime key, and what it offered then.
struct BoundFormTarget {
  observation::PageContextIdentity document;
  std::uint64_t runtime_key = 0;
  observation::SemanticRole role = observation::SemanticRole::Group;
  std::optional<std::string> name{};
  std::uint8_t operations = 0;  // the kOp bits the node offered
  OptionCheck option = OptionCheck::NotChecked;
  std::uint16_t frame_position = 0;
  std::uint16_t node_position = 0;
  friend bool operator==(const BoundFormTarget&, const BoundFormTarget&) = default;
};

struct BoundFormPlan {
  FormPlan plan;
  std::vector<BoundFormTarget> fields;  // one per field of the plan
  std::optional<BoundFormTarget> submit{};
  friend bool operator==(const BoundFormPlan&, const BoundFormPlan&) = default;
};

// Whether the frame confirms that the combobox at `position` among its nodes holds its planned option; the caller's
// binding context goes with the check.
using OptionConfirmedCheck =
    std::function<bool(std::span<const observation::SemanticNode> frame_nodes, std::size_t position)>;

// Whether the node at `position` of the frame is a current target of the observation: the frame's target for its
// ref is this node, taken under the frame's own identity and generation.
bool node_is_current_target(const observation::SemanticFrame& frame, std::size_t position);

// The first node carrying `ref` that is a current target, frame by frame; a frame whose node of that ref is not a
// current target is passed over. None when no frame has one.
std::optional<BoundFormTarget> bind_form_target(const observation::SemanticSnapshot& snapshot, std::uint16_t ref);

// The plan bound to the observation it was made on. Each field must bind to a node its role lets the form fill: a
// combobox or listbox offering click, fill or select; a textbox, search box or spin button offering fill; a button
// offering click, with a non-empty value. Anything else, or a ref that binds nowhere, refuses the field (Target); a
// submit must bind to a button offering click (whole form, Target). A combobox that is neither expanded nor invalid
// and already shows its planned value gets its option checked.
std::expected<BoundFormPlan, FormFieldRefusal> bind_form_plan(const FormPlan& plan,
                                                              const observation::SemanticSnapshot& snapshot,
                                                              const OptionConfirmedCheck& option_confirmed);

// Whether the field's node, found again by its document and runtime key with its bound role and name and still a
// current target, shows exactly the planned value. A field the observation does not hold does not show it.
bool field_shows_value(const BoundFormPlan& bound, std::size_t index, const observation::SemanticSnapshot& snapshot);

// Whether a bound combobox closed on its planned value: expanded in the previous observation, not expanded in the
// current one, and showing the value there. A node either observation does not hold has no known expanded state,
// which is neither expanded nor collapsed, so the answer is false.
bool combobox_closed_on_value(const BoundFormPlan& bound, std::size_t index,
                              const observation::SemanticSnapshot& previous,
                              const observation::SemanticSnapshot& current);

// What the form step asks of one field: a click, a fill with its value, or a select with its option.
enum class FieldOperation : std::uint8_t { Click, Fill, Select };
struct FieldActionRequest {
  FieldOperation operation = FieldOperation::Click;
  std::uint16_t target = 0;
  std::string value;        // Fill
  std::uint16_t option = 0;  // Select
};

// Whether the observation admits the combination of an action's kind, effect, wait, verification and settle time
// on its node.
using ActionNodeCheck = std::function<bool(const wires::ActionWire&)>;

// The typed action of the field at `index`: the requested operation on its target, effect local_write for a fill
// and read otherwise, wait immediate, the given verification, settle 2,000 ms; refused (field, Target) when the node
// check does not admit it.
std::expected<wires::ActionWire, FormFieldRefusal> field_action(std::size_t index, const FieldActionRequest& request,
                                                                const wires::VerificationWire& verification,
                                                                const ActionNodeCheck& admitted);

// The ref now carried by a bound target's node: its document found by full identity, its node by runtime key, with
// the bound role and name, a current target, and the operation bit offered both when it was bound and now. 0 when
// any of that fails.
std::uint16_t find_bound_node(const BoundFormTarget& target, std::uint8_t operation_bit,
                              const observation::SemanticSnapshot& snapshot);

// The ref of the field at `index` for the operation, or (field, Stale).
std::expected<std::uint16_t, FormFieldRefusal> resolve_bound_field(const BoundFormPlan& bound, std::size_t index,
                                                                   FieldOperation operation,
                                                                   const observation::SemanticSnapshot& snapshot);
// The ref of the submit for a click, 0 for a plan without one, or (whole form, Stale).
std::expected<std::uint16_t, FormFieldRefusal> resolve_bound_submit(const BoundFormPlan& bound,
                                                                    const observation::SemanticSnapshot& snapshot);

// The action kind bytes of a form field step; opening a combobox's list is a click with `kOpensListDetail`.
inline constexpr std::uint8_t kFieldStepClick = 1;
inline constexpr std::uint8_t kFieldStepFill = 5;
inline constexpr std::uint8_t kFieldStepSelect = 7;
inline constexpr std::uint8_t kFieldStepOptionClick = 12;
inline constexpr std::uint8_t kOpensListDetail = 2;

struct FieldSatisfied {
  friend bool operator==(const FieldSatisfied&, const FieldSatisfied&) = default;
};
struct FieldStepAction {
  std::uint8_t kind = 0;
  std::uint8_t detail = 0;
  wires::ActionWire action;
  friend bool operator==(const FieldStepAction&, const FieldStepAction&) = default;
};
// What the field at an index needs next: nothing, one action, or a refusal of the form step.
using FormFieldStep = std::variant<FieldSatisfied, FieldStepAction, FormFieldRefusal>;

// The next step of the field at `index` on the current observation:
//   a field past the plan, or whose node is gone (another key, role or name, or no longer a current target): Stale;
//   a field that is neither combobox nor listbox, or has an empty planned value: satisfied once it shows the value,
//     else the fill (kind 5) of its ref for fill;
//   a combobox or listbox: its usable option nodes below it are gathered; two named like the value, or two already
//     selected: AmbiguousOption; one named like the value: refused for selection (Target), already selected
//     (satisfied), selected through the field (kind 7), or clicked itself (kind 12; Target when it offers no click);
//     none: satisfied when binding confirmed the option and the field still shows the value, neither expanded nor
//     invalid; else the fill of a value not shown yet, the click that opens a collapsed list (kind 1, detail 2), or
//     OptionPending.
// Every action goes through `field_action`, whose refusal is the step's (Target).
FormFieldStep next_form_field_step(const BoundFormPlan& bound, std::size_t index,
                                   const observation::SemanticSnapshot& snapshot, const ActionNodeCheck& admitted);

}  // namespace nomvel::agentic::agent_protocol
