#pragma once
// The compound form fill: the fields of one form filled one after another as one step, each acted on, settled and
// checked against its planned value, suggestions chosen where a field opens them, and the form's submit control
// pressed at the end. The page model gets one form report back: how many fields were verified, and where and why
// the form stopped. At most 8 fields, 24 field actions and 12 seconds go into one fill.
//
// The fill plan, the action checks, the dispatch and its settle wait are the neighbours' own, reached through
// `FormFillPort`. The fill runs as one step of the loop on the agent runtime: its waits (a field's settle, the
// option wait and its look) are the port's, each raced by the port against the run's events, and the fill resumes
// after each with its state intact.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/work_page_tails.hpp"

namespace nomvel::agent_controller {

// The form stop reasons are the form faults, by the same names and values.
using FormStopReason = FormFault;

inline constexpr std::size_t kMostFormFields = 8;
inline constexpr std::uint64_t kMostFormActions = 23;  // an action count above this stops the form
inline constexpr std::uint64_t kFormFillMs = 12'000;
inline constexpr std::uint64_t kOptionWaitMs = 400;
inline constexpr std::uint64_t kSuggestionFillActions = 3;
inline constexpr std::uint8_t kSuggestionFieldKind = 6;
inline constexpr std::uint8_t kOptionFieldKinds[] = {12, 13};
inline constexpr std::uint8_t kStepOutcomeNewStep = 2;

inline constexpr std::string_view kSuggestionNotChosen =
    "suggestion_not_chosen: your fill matched one of the field's suggestions, but clicking it did not change the "
    "page. This is a fresh look: choose the suggestion yourself if it is still listed.";
inline constexpr std::string_view kSuggestionChosen =
    "suggestion_chosen: your fill matched exactly one of the suggestions the field opened, and the host clicked it. "
    "This fresh look shows the field afterwards: check it shows your choice, then go on with the next field.";

// One field action as the action check admits it, with what the fill knows of it besides.
struct FieldAction {
  ClickAdmission admission;
  bool strict = false;         // the submit control, and typing into a suggestion field
  bool option_target = false;  // the action's own option marker
  bool follow_up_pick = false;
  friend bool operator==(const FieldAction&, const FieldAction&) = default;
};

FieldAction make_field_action(std::uint16_t node, EffectClass effect, ClickWait wait, std::uint32_t quiet_ms,
                              ClickVerification verification, std::uint32_t settle_ms, bool strict = false);

// The form's click check: a click admitted with effect Read, at once, verified by a page change within 2 s.
FieldAction form_click(std::uint16_t node);

struct FormField {
  std::uint8_t kind = 0;
  std::vector<std::string> values;  // the planned values; more than one for a multi-value suggestion field
  std::uint16_t node = 0;
};

struct NothingToDo {};
using PlannedFieldAction = std::variant<FieldAction, NothingToDo, FormStopReason>;

struct PreparedDispatch {
  std::uint8_t policy_gate = 0;  // the native policy's gate
  bool asks_verification = false;
};

// What the fill's last act answered: a settled field, a stop reason, or a fault.
using FieldActResult = ControllerResult<std::optional<FormStopReason>>;

// The end of a fill: the report for the model, the new step state a step-outcome check found, or the next step a
// submission moved the page to.
enum class FormFillEnd : std::uint8_t { Report, NewStepState, NextStep };

struct FormReport {
  std::uint8_t verified = 0;
  std::uint8_t status = 2;        // 0 stopped, 1 stopped at a field, 2 processed
  std::uint8_t failed_field = 0;  // 1-based
  std::optional<FormStopReason> reason;
  bool submitted = false;
  friend bool operator==(const FormReport&, const FormReport&) = default;
};

struct FormFillResult {
  FormFillEnd end = FormFillEnd::Report;
  FormReport report;  // with Report
};

struct SubmitStep {
  std::optional<std::uint8_t> final_status;  // the plan's own status: no submit to press
  std::optional<FieldAction> click;
};

class FormFillPort {
 public:
  virtual ~FormFillPort() = default;
  virtual bool has_page_record() = 0;
  virtual BrowserOperationKind proposal() = 0;
  virtual std::expected<std::vector<FormField>, FormStopReason> plan_form_fill() = 0;
  virtual std::uint64_t now_ms() = 0;
  virtual std::optional<std::uint64_t> page_deadline_ms() = 0;
  virtual ControllerResult<void> check_binding_and_context() = 0;
  virtual bool field_holds_value(std::size_t field) = 0;
  virtual bool field_shows_suggestion(std::size_t field) = 0;
  virtual PlannedFieldAction field_action(std::size_t field) = 0;
  virtual bool is_option_target(std::uint16_t node) = 0;
  virtual asio::awaitable<ControllerResult<void>> sleep_until(std::uint64_t wake_ms) = 0;
  // A timed observation and the step-outcome check of it: the class the check answers.
  virtual asio::awaitable<ControllerResult<std::uint8_t>> observe_and_check() = 0;
  virtual ControllerResult<std::uint8_t> check_step_outcome() = 0;
  virtual SubmitStep submit_step() = 0;
  virtual bool admit_action(const FieldAction& action) = 0;  // the action check against the node
  virtual bool take_pending_report() = 0;                    // a report moved the page on
  virtual bool build_report(const FormReport& report) = 0;
  // Suggestions.
  virtual bool text_suggestion_matches(const FormField& field) = 0;
  virtual std::optional<std::uint16_t> typing_target() = 0;
  virtual bool is_model_safe_text(std::string_view text) = 0;
  virtual std::optional<std::uint16_t> suggestion_node(std::string_view value) = 0;
  virtual bool shows_dialog_or_listbox() = 0;
  virtual std::optional<std::uint16_t> matching_candidate(const FormField& field) = 0;
  // The field action's own steps: its context, commit and allowance, the ownership of its binding, the task
  // port's preparation and check, the settle and the retirement of a finished pending action.
  virtual ControllerResult<void> begin_action() = 0;
  virtual bool own_action(const FieldAction& action) = 0;
  virtual ControllerResult<PreparedDispatch> prepare_dispatch(const FieldAction& action) = 0;
  virtual bool task_side_check(const PreparedDispatch& prepared) = 0;
  // Journals the act (event 18, reason Act), settles it and hands a settled state to the task port to adopt.
  virtual asio::awaitable<ControllerResult<void>> settle_after_decision() = 0;
  virtual bool retire_finished_action() = 0;
};

asio::awaitable<FieldActResult> act_and_settle_field(FieldAction action, FormFillPort& port);
asio::awaitable<ControllerResult<bool>> fill_with_suggestion(std::size_t index, const FormField& field,
                                                             FormFillPort& port);
// 1 chosen, 2 nothing to choose, 0 a refused click (with its fault).
struct SuggestionPick {
  std::uint8_t answer = 2;
  std::optional<ControllerFaultKind> fault;
};
asio::awaitable<ControllerResult<SuggestionPick>> pick_field_suggestion(const FormField& field, FormFillPort& port);
asio::awaitable<ControllerResult<FormFillResult>> fill_compound_form(FormFillPort& port);
FormFillResult box_form_report(const FormReport& report);
ControllerResult<FormFillResult> form_report_or_fault(const FormReport& report, bool built);

// The step loop's pick after a single fill whose value matched exactly one suggestion.
class SingleSuggestionPort {
 public:
  virtual ~SingleSuggestionPort() = default;
  virtual bool build_progress_record() = 0;
  virtual bool assess_progress() = 0;
  virtual bool admit_action(const FieldAction& action) = 0;
  virtual ControllerResult<bool> settle_executor_action(const FieldAction& action) = 0;  // whether the page changed
  virtual bool has_page_record() = 0;
  virtual bool feedback(std::string_view text) = 0;
  virtual ControllerResult<void> inspect_page_state() = 0;
};
ControllerResult<void> pick_single_suggestion(std::uint16_t suggestion, SingleSuggestionPort& port);

}  // namespace nomvel::agent_controller
