// A page model's fill_form call carried out on the task's page: the controller's form fill walks the plan's fields,
// and each field's action goes the way an act goes (prepared against the latest look, dispatched to the context's
// page, its verdict settled through the task's ledgers, then looked at again), so that the next field, and the
// model's next turn, see the page the fill left.

#include <chrono>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/agent_controller/form_fill.hpp"
#include "nomvel/agent_controller/run_event_race.hpp"
#include "nomvel/agent_controller/work_event_journal.hpp"
#include "nomvel/agentic/agent_protocol/form_plans.hpp"
#include "nomvel/agentic/agent_protocol/step_feedback.hpp"
#include "nomvel/agentic/observation/semantic_action_wire.hpp"
#include "nomvel/desktop/work_agent_task/step_loop_port.hpp"

namespace nomvel::desktop::work_agent_task {

namespace {

namespace ac = agent_controller;
namespace ao = agentic::observation;
namespace ap = agentic::agent_protocol;
namespace wires = agentic::wires;

// The form's stop reasons are the plan's refusal kinds, by the same names in the same order.
static_assert(static_cast<std::uint8_t>(ac::FormStopReason::AmbiguousOption) ==
              static_cast<std::uint8_t>(ap::FormRefusalKind::AmbiguousOption));
static_assert(static_cast<std::uint8_t>(ac::FormStopReason::Stale) ==
              static_cast<std::uint8_t>(ap::FormRefusalKind::Stale));
static_assert(ap::kFormRefusalKindCount == static_cast<std::size_t>(ac::FormStopReason::AmbiguousOption) + 1);

// One field action as the page takes it: the node and what the action does there.
struct FieldInput {
  std::uint16_t ref = 0;
  PageActionInput input;
};

std::optional<FieldInput> field_input_of(const wires::ActionWire& wire) {
  if (const auto* click = std::get_if<wires::ClickWire>(&wire)) {
    if (const auto ref = ao::parse_canonical_ref(click->target)) return FieldInput{*ref, {}};
  } else if (const auto* fill = std::get_if<wires::FillWire>(&wire)) {
    if (const auto ref = ao::parse_canonical_ref(fill->target)) {
      return FieldInput{*ref, {ao::PageActionKind::Fill, fill->value, 0}};
    }
  } else if (const auto* select = std::get_if<wires::SelectWire>(&wire)) {
    const auto ref = ao::parse_canonical_ref(select->target);
    const auto option = ao::parse_canonical_ref(select->option);
    if (ref && option) return FieldInput{*ref, {ao::PageActionKind::Select, {}, *option}};
  }
  return std::nullopt;
}

const ao::SemanticNode* form_semantic_node(const ao::SemanticSnapshot& look, std::uint16_t ref) {
  const auto found = ao::snapshot_node_by_ref(look, ref);
  return found ? &found->node() : nullptr;
}

std::uint8_t operation_bit(ao::PageActionKind kind) {
  switch (kind) {
    case ao::PageActionKind::Fill:
      return ao::kOpFill;
    case ao::PageActionKind::Select:
      return ao::kOpSelect;
    default:
      return ao::kOpClick;
  }
}

bool form_node_offers(const ao::SemanticSnapshot& look, const FieldInput& field) {
  const ao::SemanticNode* node = form_semantic_node(look, field.ref);
  return node != nullptr && (node->operations & operation_bit(field.input.kind)) != 0;
}

// The first node of the look, other than a browser's own, with one of the roles and the name.
std::optional<std::uint16_t> form_named_node(const ao::SemanticSnapshot& look,
                                             std::initializer_list<ao::SemanticRole> roles, std::string_view name) {
  for (const ao::SemanticFrame& frame : look.frames) {
    for (const ao::SemanticNode& node : frame.nodes) {
      if (node.source == ao::kNodeSourcePage && ao::role_is_any_of(node.role, roles) && node.name == name) {
        return node.ref;
      }
    }
  }
  return std::nullopt;
}

std::uint64_t form_clock_ms(platform::Clock::time_point at) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
}

ac::ControllerFaultKind refused_by_page(ac::ActionFailure failure) {
  return ac::ControllerFaultKind::browser(
      ac::BrowserFaultKind::with(ac::BrowserFault::Action, ac::ActionFaultDetail{ac::ActionFault::Failed, failure}));
}

}  // namespace

// The fill's port over the task: the plan bound to the look the model saw, each field's next step read from the
// latest look, and its action through the loop port's own act road. Every field action asks for its verification
// (a fill is checked by the value it leaves, a select by its option), so a field the page refused or left unverified
// stops the form at that field, which the model hears, rather than ending the task.
class LoopFormFill final : public ac::FormFillPort {
 public:
  LoopFormFill(WorkStepLoopPort& loop, ap::FormPlan plan, ac::PageObservation look, ao::SemanticSnapshot semantic)
      : loop_(loop), plan_(std::move(plan)), look_(std::move(look)), semantic_(std::move(semantic)) {}

  const ac::PageObservation& look() const { return look_; }
  const std::optional<std::string>& report_text() const { return report_; }

  bool has_page_record() override { return loop_.wait_.work.page_states != nullptr; }
  ac::BrowserOperationKind proposal() override { return ac::BrowserOperationKind::FillForm; }

  std::expected<std::vector<ac::FormField>, ac::FormStopReason> plan_form_fill() override {
    // A fill_form call states no effect: its submit may only search (anything more goes through an act).
    if (auto submit = ap::check_form_submit(semantic_, plan_); !submit) return refuse_plan(submit.error());
    // The look's option nodes are what the select acts on: a combobox's shown value alone confirms nothing.
    auto bound =
        ap::bind_form_plan(plan_, semantic_, [](std::span<const ao::SemanticNode>, std::size_t) { return false; });
    if (!bound) return refuse_plan(bound.error());
    bound_ = std::move(*bound);
    std::vector<ac::FormField> fields;
    for (std::size_t i = 0; i < plan_.fields.size(); ++i) {
      // The field kind is the role the field was bound to: a button opening suggestions, a combobox, a listbox.
      fields.push_back(ac::FormField{
          static_cast<std::uint8_t>(bound_->fields[i].role), {plan_.fields[i].value}, plan_.fields[i].target});
    }
    return fields;
  }

  std::uint64_t now_ms() override { return loop_.wait_.work.clock ? form_clock_ms(loop_.wait_.work.clock->now()) : 0; }
  std::optional<std::uint64_t> page_deadline_ms() override {
    if (!loop_.wait_.run.deadline) return std::nullopt;
    return form_clock_ms(*loop_.wait_.run.deadline);
  }
  ac::ControllerResult<void> check_binding_and_context() override {
    return ac::check_page_identity(loop_.wait_.page, loop_.wait_.run);
  }
  bool field_holds_value(std::size_t field) override {
    return bound_ && ap::field_shows_value(*bound_, field, semantic_);
  }
  // The plan names no suggestion of its own for a field.
  bool field_shows_suggestion(std::size_t) override { return false; }

  ac::PlannedFieldAction field_action(std::size_t field) override {
    if (!bound_) return ac::FormStopReason::Stale;
    field_ = field;
    const auto step = ap::next_form_field_step(*bound_, field, semantic_, [this](const wires::ActionWire& wire) {
      const auto input = field_input_of(wire);
      return input && form_node_offers(semantic_, *input);
    });
    if (std::holds_alternative<ap::FieldSatisfied>(step)) return ac::NothingToDo{};
    if (const auto* refused = std::get_if<ap::FormFieldRefusal>(&step)) {
      return static_cast<ac::FormStopReason>(refused->kind);
    }
    const auto& planned = std::get<ap::FieldStepAction>(step);
    const auto input = field_input_of(planned.action);
    if (!input) return ac::FormStopReason::Target;
    inputs_[input->ref] = input->input;
    const bool fills = input->input.kind == ao::PageActionKind::Fill;
    // A value to leave in the field is verified by that value; a click by the page it changes.
    ac::FieldAction action = ac::make_field_action(
        input->ref, fills ? ac::EffectClass::LocalWrite : ac::EffectClass::Read, ac::ClickWait::Immediate, 0,
        input->input.kind == ao::PageActionKind::Click ? ac::ClickVerification::PageChanged
                                                       : ac::ClickVerification::TargetValueMatchesInput,
        ap::kFormFieldSettleMillis);
    action.option_target = planned.kind == ap::kFieldStepOptionClick;
    return action;
  }

  bool is_option_target(std::uint16_t node) override {
    const ao::SemanticNode* found = form_semantic_node(semantic_, node);
    return found != nullptr && found->role == ao::SemanticRole::Option;
  }

  asio::awaitable<ac::ControllerResult<void>> sleep_until(std::uint64_t wake_ms) override {
    const std::uint64_t now = now_ms();
    co_return co_await ac::sleep_watching_run_events(loop_.wait_.run, loop_.wait_.events,
                                                     std::chrono::milliseconds(wake_ms > now ? wake_ms - now : 0));
  }
  // A program task keeps no step states of its own: a look never moves it to another.
  asio::awaitable<ac::ControllerResult<std::uint8_t>> observe_and_check() override {
    auto look = co_await ac::settle_and_observe(loop_.wait_);
    if (!look) co_return std::unexpected(look.error());
    adopt(std::move(*look));
    co_return std::uint8_t{0};
  }
  ac::ControllerResult<std::uint8_t> check_step_outcome() override { return std::uint8_t{0}; }

  ac::SubmitStep submit_step() override {
    if (!bound_) return {};
    const auto submit = ap::resolve_bound_submit(*bound_, semantic_);
    if (!submit) {
      submit_stale_ = true;
      return ac::SubmitStep{std::uint8_t{0}, std::nullopt};
    }
    if (*submit == 0) return {};
    return ac::SubmitStep{std::nullopt, ac::form_click(*submit)};
  }

  bool admit_action(const ac::FieldAction& action) override { return form_node_offers(semantic_, input_for(action)); }
  // No other step of the task waits on a report of this fill.
  bool take_pending_report() override { return false; }

  bool build_report(const ac::FormReport& report) override {
    ap::FormOutcome outcome;
    outcome.verified = report.verified;
    if (report.status != 2) {
      std::optional<ap::FormRefusalKind> kind;
      if (report.reason) kind = static_cast<ap::FormRefusalKind>(*report.reason);
      if (!kind && submit_stale_) kind = ap::FormRefusalKind::Stale;
      if (!kind) return false;
      std::optional<std::uint8_t> field;
      if (report.failed_field != 0) {
        field = report.failed_field;
      } else {
        field = plan_refusal_field_;
      }
      outcome.failure = ap::FormFieldRefusal{field, *kind};
    }
    outcome.page_change_observed = report.submitted && !outcome.failure;
    report_ = ap::form_outcome_text(outcome, plan_.fields.size(), plan_.submit != 0);
    return report_.has_value();
  }

  // Suggestion lists: the look's own option nodes, named as the planned value.
  bool text_suggestion_matches(const ac::FormField&) override { return false; }
  std::optional<std::uint16_t> typing_target() override {
    for (const ao::SemanticFrame& frame : semantic_.frames) {
      for (const ao::SemanticNode& node : frame.nodes) {
        if ((node.states & ao::kStateFocused) != 0 && (node.operations & ao::kOpFill) != 0) return node.ref;
      }
    }
    return std::nullopt;
  }
  bool is_model_safe_text(std::string_view text) override {
    return ao::is_model_safe_text(std::string(text)).has_value();
  }
  std::optional<std::uint16_t> suggestion_node(std::string_view value) override {
    return form_named_node(semantic_, {ao::SemanticRole::Option}, value);
  }
  bool shows_dialog_or_listbox() override {
    for (const ao::SemanticFrame& frame : semantic_.frames) {
      for (const ao::SemanticNode& node : frame.nodes) {
        if (node.role == ao::SemanticRole::Dialog || node.role == ao::SemanticRole::Listbox) return true;
      }
    }
    return false;
  }
  std::optional<std::uint16_t> matching_candidate(const ac::FormField& field) override {
    if (field.values.empty()) return std::nullopt;
    return form_named_node(semantic_, {ao::SemanticRole::Option}, field.values.front());
  }

  ac::ControllerResult<void> begin_action() override { return check_binding_and_context(); }
  bool own_action(const ac::FieldAction& action) override {
    return form_semantic_node(semantic_, action.admission.node) != nullptr;
  }

  // Prepared as an act of the model's on the latest look, and sent to the page at once: a node the page no longer
  // shows as the look did is a refused target.
  ac::ControllerResult<ac::PreparedDispatch> prepare_dispatch(const ac::FieldAction& action) override {
    const FieldInput field = input_for(action);
    ac::LoopProposal proposal{ac::BrowserOperationKind::Act};
    proposal.action = ac::ProposedPageAction{static_cast<std::uint8_t>(field.input.kind), {{field.ref, true}}};
    auto prepared = loop_.prepare_page_action(proposal, look_, loop_.recent_steps());
    if (!prepared) return std::unexpected(prepared.error());
    const auto* action_prepared = std::get_if<ac::LoopPreparedAction>(&*prepared);
    if (action_prepared == nullptr) return std::unexpected(ac::ControllerFaultKind::of(ac::FaultKind::ActionDenied));
    loop_.page_.action_input(field.input);
    auto dispatched = loop_.dispatch_action(*action_prepared);
    if (!dispatched) return std::unexpected(dispatched.error());
    prepared_ = *action_prepared;
    dispatch_ = *dispatched;
    return ac::PreparedDispatch{0, true};
  }
  bool task_side_check(const ac::PreparedDispatch&) override { return prepared_.has_value(); }

  asio::awaitable<ac::ControllerResult<void>> settle_after_decision() override {
    const auto prepared = std::exchange(prepared_, std::nullopt);
    if (!prepared || !dispatch_) co_return std::unexpected(ac::contract_fault());
    ac::WorkEventBody body{ac::work_event_kind::kInspectionEnded};
    body.payload[0] = static_cast<std::uint8_t>(ac::BrowserOperationKind::Act);
    if (auto logged = ac::push_work_event(loop_.wait_.journal, body); !logged)
      co_return std::unexpected(logged.error());
    auto settled = co_await loop_.settle_after_decision(*prepared, *dispatch_);
    if (settled) {
      adopt(std::move(settled->observation));
    } else if (loop_.page_refusal_) {
      // The page refused the field before anything was looked at again: the form reads the page it left.
      auto look = co_await ac::settle_and_observe(loop_.wait_);
      if (!look) co_return std::unexpected(look.error());
      adopt(std::move(*look));
    } else {
      co_return std::unexpected(settled.error());
    }
    // A form may act on its page many times in one step: its audit is delivered as it goes.
    if (auto delivered = co_await loop_.deliver_audit_backlog(); !delivered) co_return delivered;
    // Whether the task would hand the refusal back or end with it, for the form it is the field's failure.
    if (loop_.page_refusal_) co_return std::unexpected(refused_by_page(*loop_.page_refusal_));
    co_return ac::ControllerResult<void>{};
  }
  bool retire_finished_action() override {
    loop_.actions_.slot = {};
    return true;
  }

 private:
  std::expected<std::vector<ac::FormField>, ac::FormStopReason> refuse_plan(const ap::FormFieldRefusal& refusal) {
    plan_refusal_field_ = refusal.field;
    return std::unexpected(static_cast<ac::FormStopReason>(refusal.kind));
  }

  // What the action does on its node: a click where it asks for a page change (a submit, an opening click, a chosen
  // suggestion), else the value the field's step planned there, or the field's own value typed where the page
  // offers it for typing.
  FieldInput input_for(const ac::FieldAction& action) const {
    const std::uint16_t ref = action.admission.node;
    if (action.admission.verification == ac::ClickVerification::PageChanged) return FieldInput{ref, {}};
    if (const auto planned = inputs_.find(ref); planned != inputs_.end()) return FieldInput{ref, planned->second};
    const std::string value = field_ < plan_.fields.size() ? plan_.fields[field_].value : std::string();
    return FieldInput{ref, {ao::PageActionKind::Fill, value, 0}};
  }

  void adopt(ac::PageObservation look) {
    look_ = std::move(look);
    if (auto semantic = loop_.page_.semantic_look()) semantic_ = std::move(*semantic);
  }

  WorkStepLoopPort& loop_;
  ap::FormPlan plan_;
  ac::PageObservation look_;
  ao::SemanticSnapshot semantic_;
  std::optional<ap::BoundFormPlan> bound_;
  std::optional<std::uint8_t> plan_refusal_field_;
  bool submit_stale_ = false;
  std::size_t field_ = 0;
  std::map<std::uint16_t, PageActionInput> inputs_;
  std::optional<ac::LoopPreparedAction> prepared_;
  std::optional<ac::LoopDispatch> dispatch_;
  std::optional<std::string> report_;
};

// The fill is the proposal's own step: its report is the model's next note, on the look the fill left.
asio::awaitable<ac::ControllerResult<ac::LoopStep>> WorkStepLoopPort::fill_compound_form(
    const ac::LoopProposal&, const ac::PageObservation& observation) {
  const auto& plan = model_.form_plan();
  auto semantic = page_.semantic_look();
  // The loop reaches here only with the model's own fill_form call, on a look the page side read.
  if (!plan || !semantic) co_return std::unexpected(ac::contract_fault());
  LoopFormFill fill(*this, *plan, observation, std::move(*semantic));
  auto filled = co_await ac::fill_compound_form(fill);
  if (!filled) co_return std::unexpected(filled.error());
  // The other ends (a new step state, a shared report the submit moved on) belong to steps a program task has not.
  if (filled->end != ac::FormFillEnd::Report || !fill.report_text()) co_return std::unexpected(ac::contract_fault());
  co_return co_await raced_turn_on(fill.look(), *fill.report_text());
}

}  // namespace nomvel::desktop::work_agent_task
