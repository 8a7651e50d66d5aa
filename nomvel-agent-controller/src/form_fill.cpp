/*
 * Fills a planned form field by field and may then submit it, reaching the page through the port.
 * fill_compound_form asks for a fresh action for a field, runs it through act_and_settle_field and
 * loops until the field needs nothing more; suggestion fields and pending option lists go through
 * the click helpers. Actions built here are admitted by the port before they run.
 * act_and_settle_field keeps a stop reason, which a report can carry, apart from a controller
 * fault.
 */
#include "nomvel/agent_controller/form_fill.hpp"

#include <algorithm>
#include <array>

#include "nomvel/agent_controller/fault_site.hpp"

namespace nomvel::agent_controller {

namespace {

bool is_option_kind(std::uint8_t kind) {
  return std::ranges::find(kOptionFieldKinds, kind) != std::end(kOptionFieldKinds);
}

// The settle failures that show the target changed before the action reached it.
bool changed_before_action(const ActionFaultDetail& action) {
  const auto* failure = std::get_if<ActionFailure>(&action.detail);
  if (action.fault != ActionFault::Failed || failure == nullptr) return false;
  switch (*failure) {
    case ActionFailure::StaleReference:
    case ActionFailure::TargetChanged:
    case ActionFailure::TargetDisabled:
    case ActionFailure::TargetOccluded:
    case ActionFailure::UnsupportedInteraction:
      return true;
    default:
      return false;
  }
}

// Failed counts here too, so act_and_settle_field must ask changed_before_action first; otherwise
// a stale target could be reported as Unverified.
bool unverified_settle(const BrowserFaultKind& browser) {
  if (browser.kind == BrowserFault::ActionUnverified || browser.kind == BrowserFault::ActionRejected) return true;
  const auto* action = std::get_if<ActionFaultDetail>(&browser.detail);
  return browser.kind == BrowserFault::Action && action != nullptr &&
         (action->fault == ActionFault::Failed || action->fault == ActionFault::Verification);
}

// A missing third time falls back to b, which leaves the minimum of the first two: earliest(500,
// 800, nullopt) is 500.
std::uint64_t earliest(std::uint64_t a, std::uint64_t b, std::optional<std::uint64_t> c) {
  return std::min({a, b, c.value_or(b)});
}

}  // namespace

FieldAction make_field_action(std::uint16_t node, EffectClass effect, ClickWait wait, std::uint32_t quiet_ms,
                              ClickVerification verification, std::uint32_t settle_ms, bool strict) {
  FieldAction action{ClickAdmission{node, effect, wait, std::chrono::milliseconds(quiet_ms), verification,
                                    std::chrono::milliseconds(settle_ms)}};
  action.strict = strict;
  return action;
}

FieldAction form_click(std::uint16_t node) {
  return make_field_action(node, EffectClass::Read, ClickWait::Immediate, 0, ClickVerification::PageChanged, 2'000);
}

// An empty optional means the action settled, a stop reason means the form cannot go on with it,
// and an error is a controller fault. Callers therefore test the result first and the optional
// inside it second.
asio::awaitable<FieldActResult> act_and_settle_field(FieldAction action, FormFillPort& port) {
  if (auto begun = port.begin_action(); !begun) co_return std::unexpected(begun.error());
  if (!port.own_action(action)) co_return FormStopReason::Target;
  // A strict action may not rise above a read: the submit, and typing that opens suggestions.
  const EffectClass most = action.strict ? EffectClass::Read : EffectClass::LocalWrite;
  // The port may answer that a stronger effect is needed. The effect is raised at most once, and
  // the changed action must be admitted and owned again before the second preparation. A Read
  // click that needs LocalWrite is retried with LocalWrite; the same click marked strict stops
  // with SeparateActionRequired.
  auto prepared = port.prepare_dispatch(action);
  if (!prepared && prepared.error().kind == FaultKind::EffectRequired) {
    const EffectClass required = std::get<EffectClass>(prepared.error().detail);
    if (required > most) co_return FormStopReason::SeparateActionRequired;
    action.admission.effect = required;
    if (!port.admit_action(action)) co_return std::unexpected(contract_fault());
    if (!port.own_action(action)) co_return FormStopReason::Target;
    prepared = port.prepare_dispatch(action);
  }
  if (!prepared) {
    if (prepared.error().kind == FaultKind::ActionDenied) co_return FormStopReason::Target;
    if (prepared.error().kind == FaultKind::EffectRequired) co_return FormStopReason::SeparateActionRequired;
    co_return std::unexpected(prepared.error());
  }
  // Gate 0 passes, gate 1 passes only for an action that is not strict, and a higher gate stops
  // both kinds.
  if (prepared->policy_gate > 1 || (prepared->policy_gate == 1 && action.strict)) {
    co_return FormStopReason::SeparateActionRequired;
  }
  if (!port.task_side_check(*prepared)) co_return FormStopReason::Target;

  auto settled = co_await port.settle_after_decision();
  if (settled) co_return std::nullopt;
  const ControllerFaultKind fault = settled.error();
  const BrowserFaultKind* browser = fault.browser_detail();
  if (browser == nullptr) co_return std::unexpected(fault);
  // The change can be reported as a stop only once the finished action is retired; if that fails,
  // the original fault stands.
  if (const auto* detail = std::get_if<ActionFaultDetail>(&browser->detail);
      browser->kind == BrowserFault::Action && detail != nullptr && changed_before_action(*detail)) {
    if (port.retire_finished_action()) co_return FormStopReason::ChangedBeforeAction;
    co_return std::unexpected(fault);
  }
  // For an action that is neither strict nor asks for verification, the fault itself is returned
  // instead of a stop reason.
  if (unverified_settle(*browser) && (action.strict || prepared->asks_verification)) {
    port.retire_finished_action();
    co_return FormStopReason::Unverified;
  }
  co_return std::unexpected(fault);
}

// The answer is 1 when a matching suggestion was clicked and settled, 2 when none matches, and 0
// when the click was not admitted, faulted or was stopped. A click fault travels inside the pick,
// whereas a failed sleep or observation is returned as an error.
asio::awaitable<ControllerResult<SuggestionPick>> pick_field_suggestion(const FormField& field, FormFillPort& port) {
  // With a dialog or listbox showing, one pause and a new observation come before the match, and
  // the page deadline can cut that pause short.
  if (port.shows_dialog_or_listbox()) {
    const std::uint64_t now = port.now_ms();
    const std::uint64_t wake = earliest(now + kOptionWaitMs, now + kOptionWaitMs, port.page_deadline_ms());
    if (auto slept = co_await port.sleep_until(wake); !slept) co_return std::unexpected(slept.error());
    if (auto looked = co_await port.observe_and_check(); !looked) co_return std::unexpected(looked.error());
  }
  const std::optional<std::uint16_t> candidate = port.matching_candidate(field);
  if (!candidate) co_return SuggestionPick{2, std::nullopt};
  const FieldAction click = form_click(*candidate);
  if (!port.admit_action(click)) co_return SuggestionPick{0, contract_fault()};
  auto clicked = co_await act_and_settle_field(click, port);
  if (!clicked) co_return SuggestionPick{0, clicked.error()};
  if (*clicked) co_return SuggestionPick{0, std::nullopt};
  co_return SuggestionPick{1, std::nullopt};
}

// False means the field could not be settled this way, which fill_compound_form reports as
// AmbiguousOption.
asio::awaitable<ControllerResult<bool>> fill_with_suggestion(std::size_t index, const FormField& field,
                                                             FormFillPort& port) {
  if (!port.text_suggestion_matches(field)) {
    const PlannedFieldAction planned = port.field_action(index);
    const auto* action = std::get_if<FieldAction>(&planned);
    if (action == nullptr) co_return false;
    const FieldAction open = form_click(action->admission.node);
    if (!port.admit_action(open)) co_return std::unexpected(contract_fault());
    auto opened = co_await act_and_settle_field(open, port);
    if (!opened) co_return std::unexpected(opened.error());
    if (*opened) co_return false;
    if (auto outcome = port.check_step_outcome(); !outcome) co_return std::unexpected(outcome.error());

    // Looked up only after the opening click has settled, because that click can change the page.
    // Without a target the typing is skipped and the pick follows directly.
    if (const std::optional<std::uint16_t> target = port.typing_target()) {
      // The conditional yields a temporary whose life the reference extends to the end of this
      // block.
      const std::string& text = field.values.empty() ? std::string() : field.values.front();
      if (!port.is_model_safe_text(text)) co_return std::unexpected(contract_fault());
      const FieldAction typed = make_field_action(*target, EffectClass::LocalWrite, ClickWait::Immediate, 0,
                                                  ClickVerification::TargetValueMatchesInput, 2'000, true);
      if (!port.admit_action(typed)) co_return std::unexpected(contract_fault());
      auto filled = co_await act_and_settle_field(typed, port);
      if (!filled) co_return std::unexpected(filled.error());
      if (*filled) co_return false;
    }
  }
  if (field.values.size() <= 1) {
    auto picked = co_await pick_field_suggestion(field, port);
    if (!picked) co_return std::unexpected(picked.error());
    co_return picked->answer == 1;
  }
  // Each node is looked up just before its click, since the click before it can change the page.
  // Values clicked ahead of a missing one stay clicked, although the result is false.
  for (const std::string& value : field.values) {
    const std::optional<std::uint16_t> node = port.suggestion_node(value);
    if (!node) co_return false;
    const FieldAction click = form_click(*node);
    if (!port.admit_action(click)) co_return std::unexpected(contract_fault());
    auto clicked = co_await act_and_settle_field(click, port);
    if (!clicked) co_return std::unexpected(clicked.error());
    if (*clicked) co_return false;
  }
  co_return true;
}

FormFillResult box_form_report(const FormReport& report) { return FormFillResult{FormFillEnd::Report, report}; }

ControllerResult<FormFillResult> form_report_or_fault(const FormReport& report, bool built) {
  if (!built) return std::unexpected(contract_fault());
  return box_form_report(report);
}

// Status 2 is the running state on which the loops depend. A stop at a field sets 1, a stop tied
// to no field sets 0, and submit_step can supply a final value of its own.
asio::awaitable<ControllerResult<FormFillResult>> fill_compound_form(FormFillPort& port) {
  if (!port.has_page_record()) co_return std::unexpected(contract_fault());
  if (port.proposal() != BrowserOperationKind::FillForm) co_return std::unexpected(contract_fault());
  auto plan = port.plan_form_fill();
  FormReport report;
  if (!plan) {
    // A plan that no longer matches the acknowledged observation is the caller's broken expectation.
    if (plan.error() == FormStopReason::Authority) co_return std::unexpected(contract_fault());
    report.status = 0;
    report.reason = plan.error();
    co_return form_report_or_fault(report, port.build_report(report));
  }
  const std::vector<FormField>& fields = *plan;
  // The three arrays below are indexed by field, so a longer plan would write past their ends.
  if (fields.size() > kMostFormFields) co_return std::unexpected(contract_fault());

  const std::uint64_t deadline = port.now_ms() + kFormFillMs;
  std::uint64_t actions = 0;
  // done settles a field for good, marked counts only while the field still holds its value, and
  // retried records that its one option wait is used up.
  std::array<bool, kMostFormFields> done{};
  std::array<bool, kMostFormFields> marked{};
  std::array<bool, kMostFormFields> retried{};
  const auto spent = [&] { return actions > kMostFormActions || port.now_ms() >= deadline; };
  const auto stop_at = [&](std::size_t field, FormStopReason reason) {
    report.status = 1;
    // Field numbers in the report start at 1, so index 0 is reported as 1.
    report.failed_field = static_cast<std::uint8_t>(field + 1);
    report.reason = reason;
  };
  const auto count_verified = [&] { report.verified = static_cast<std::uint8_t>(report.verified + 1); };

  for (std::size_t i = 0; i < fields.size() && report.status == 2; ++i) {
    const FormField& field = fields[i];
    const bool option_field = is_option_kind(field.kind);
    // Each turn looks at the field afresh, so a turn that acted is followed by one that confirms.
    // A plain text field, for example, is typed into on the first turn; on the second,
    // field_action answers NothingToDo and the field is counted. Turns that act add to actions, so
    // spent() bounds a field that does not settle.
    while (report.status == 2) {
      if (auto checked = port.check_binding_and_context(); !checked) co_return std::unexpected(checked.error());
      if (spent()) {
        stop_at(i, FormStopReason::Limit);
        break;
      }
      // Every count_verified is followed by a break, so a field adds at most one to the total.
      if (done[i] || (marked[i] && port.field_holds_value(i))) {
        count_verified();
        break;
      }
      if ((field.kind == kSuggestionFieldKind || option_field) && port.field_shows_suggestion(i)) {
        done[i] = true;
        count_verified();
        break;
      }
      if (field.kind == kSuggestionFieldKind) {
        auto filled = co_await fill_with_suggestion(i, field, port);
        if (!filled) co_return std::unexpected(filled.error());
        actions += kSuggestionFillActions;
        // stop_at changes the status, so after a failed fill the continue below leaves the loop;
        // after a successful one the next turn counts the field.
        if (!*filled) stop_at(i, FormStopReason::AmbiguousOption);
        done[i] = *filled;
        continue;
      }
      const PlannedFieldAction planned = port.field_action(i);
      if (std::holds_alternative<NothingToDo>(planned)) {
        count_verified();
        break;
      }
      if (const auto* refused = std::get_if<FormStopReason>(&planned)) {
        if (*refused != FormStopReason::OptionPending || retried[i]) {
          stop_at(i, *refused);
          break;
        }
        // An option list still loading gets one short wait per field.
        retried[i] = true;
        const std::uint64_t now = port.now_ms();
        if (auto slept = co_await port.sleep_until(earliest(now + kOptionWaitMs, deadline, port.page_deadline_ms()));
            !slept) {
          co_return std::unexpected(slept.error());
        }
        auto outcome = co_await port.observe_and_check();
        if (!outcome) co_return std::unexpected(outcome.error());
        // The plan was made for the earlier step, so the fill ends here with the report as it
        // stands and the remaining fields are not tried.
        if (*outcome == kStepOutcomeNewStep) co_return FormFillResult{FormFillEnd::NewStepState, report};
        auto picked = co_await pick_field_suggestion(field, port);
        if (!picked) co_return std::unexpected(picked.error());
        // The try costs one action even when nothing was clicked. Unless the answer is 1,
        // field_action is asked again, and a second OptionPending then stops the field.
        ++actions;
        if (picked->answer == 1) done[i] = true;
        continue;
      }
      const FieldAction& action = std::get<FieldAction>(planned);
      // Decided before the click, while the node number still refers to the page the action was
      // planned on.
      const bool verify_after = option_field && (action.option_target || port.is_option_target(action.admission.node));
      auto acted = co_await act_and_settle_field(action, port);
      if (!acted) co_return std::unexpected(acted.error());
      if (*acted) {
        stop_at(i, **acted);
        break;
      }
      if (verify_after && port.field_holds_value(i)) marked[i] = true;
      auto outcome = port.check_step_outcome();
      if (!outcome) co_return std::unexpected(outcome.error());
      if (*outcome == kStepOutcomeNewStep) co_return FormFillResult{FormFillEnd::NewStepState, report};
      ++actions;
      // Answer 2, no matching suggestion, is not a failure here: the loop goes round and asks for
      // the field's next action.
      if (action.follow_up_pick && !option_field) {
        auto picked = co_await pick_field_suggestion(field, port);
        if (!picked) co_return std::unexpected(picked.error());
        if (picked->answer == 0) {
          stop_at(i, FormStopReason::AmbiguousOption);
          break;
        }
        if (picked->answer == 1) {
          ++actions;
          done[i] = true;
        }
      }
    }
  }

  // Filling a later field can disturb an earlier one, so the form is gone through once more before
  // the submit. A done field is taken as it is; the others are asked again, and the first that
  // still needs work stops the form as Stale.
  if (report.status == 2) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (done[i] || (marked[i] && port.field_holds_value(i))) continue;
      if (std::holds_alternative<NothingToDo>(port.field_action(i))) continue;
      stop_at(i, FormStopReason::Stale);
      break;
    }
  }
  if (report.status == 2) {
    // No single field is at fault when the budget runs out here, so failed_field is left alone.
    if (spent()) {
      report.status = 0;
      report.reason = FormStopReason::Limit;
    } else if (const SubmitStep submit = port.submit_step(); submit.final_status) {
      report.status = *submit.final_status;
    } else if (submit.click) {
      FieldAction click = form_click(submit.click->admission.node);
      // Strict keeps the submit at the Read effect: if the port demands more, the report ends with
      // SeparateActionRequired before anything is settled.
      click.strict = true;
      if (!port.admit_action(click)) co_return std::unexpected(contract_fault());
      auto pressed = co_await act_and_settle_field(click, port);
      if (!pressed) co_return std::unexpected(pressed.error());
      if (*pressed) {
        report.status = 0;
        report.reason = **pressed;
      } else {
        report.submitted = true;
        // With a report pending, the fill ends as NextStep and build_report is not called.
        if (port.take_pending_report()) co_return FormFillResult{FormFillEnd::NextStep, report};
      }
    }
  }
  co_return form_report_or_fault(report, port.build_report(report));
}

// Progress must be recorded and assessed before the click. Feedback follows a settled click
// whether or not the page changed, and the page is inspected only once that feedback is accepted.
ControllerResult<void> pick_single_suggestion(std::uint16_t suggestion, SingleSuggestionPort& port) {
  if (!port.build_progress_record()) return std::unexpected(contract_fault());
  if (!port.assess_progress()) return std::unexpected(continuation_fault());
  const FieldAction click = make_field_action(suggestion, EffectClass::Read, ClickWait::MutationQuiet, 100,
                                              ClickVerification::PageChanged, 2'000);
  if (!port.admit_action(click)) return std::unexpected(contract_fault());
  auto changed = port.settle_executor_action(click);
  if (!changed) return std::unexpected(changed.error());
  if (!port.has_page_record()) return std::unexpected(contract_fault());
  if (!port.feedback(*changed ? kSuggestionChosen : kSuggestionNotChosen)) return std::unexpected(continuation_fault());
  return port.inspect_page_state();
}

}  // namespace nomvel::agent_controller
