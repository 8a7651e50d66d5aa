#pragma once
// The plan of one fill_form call: up to eight fields, each a value for one node of the current look, and an
// optional submit button, built from the call's arguments with every check the decoding applies; and the typed
// action of one field as the form step runs it. A refusal names the field by its number (one-based) and a kind.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

}  // namespace nomvel::agentic::agent_protocol
