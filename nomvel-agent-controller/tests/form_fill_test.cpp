#include "nomvel/agent_controller/form_fill.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "nomvel/agent_controller/fault_site.hpp"

namespace nomvel::agent_controller {
namespace {

constexpr std::string_view kFormSource = "nomvel-agent-controller/src/form_fill.cpp:";

// The scripted form never waits: its fill runs to its answer on one turn of its own context.
template <class T>
T drive(asio::awaitable<T> step) {
  asio::io_context io;
  auto answer = asio::co_spawn(io, std::move(step), asio::use_future);
  io.run();
  return answer.get();
}

ControllerFaultKind action_failed(ActionFailure failure) {
  return ControllerFaultKind::browser(
      BrowserFaultKind::with(BrowserFault::Action, ActionFaultDetail{ActionFault::Failed, failure}));
}

// A form page on a manual clock: each field holds its value once acted on (unless told otherwise), every call is
// logged and every answer can be bent.
class ScriptedForm final : public FormFillPort {
 public:
  bool has_page_record() override { return page_record; }
  BrowserOperationKind proposal() override { return proposed; }
  std::expected<std::vector<FormField>, FormStopReason> plan_form_fill() override {
    if (plan_refusal) return std::unexpected(*plan_refusal);
    return fields;
  }
  std::uint64_t now_ms() override { return now; }
  std::optional<std::uint64_t> page_deadline_ms() override { return page_deadline; }
  ControllerResult<void> check_binding_and_context() override { return {}; }
  bool field_holds_value(std::size_t field) override { return holds.contains(field); }
  bool field_shows_suggestion(std::size_t field) override { return shows_suggestion.contains(field); }
  PlannedFieldAction field_action(std::size_t field) override {
    if (holds.contains(field)) return NothingToDo{};
    if (auto it = refusals.find(field); it != refusals.end() && !it->second.empty()) {
      const FormStopReason reason = it->second.front();
      it->second.pop_front();
      return reason;
    }
    FieldAction action = make_field_action(fields[field].node, EffectClass::LocalWrite, ClickWait::Immediate, 0,
                                           ClickVerification::TargetValueMatchesInput, 2'000);
    action.follow_up_pick = follow_up.contains(field);
    return action;
  }
  bool is_option_target(std::uint16_t) override { return option_target; }
  asio::awaitable<ControllerResult<void>> sleep_until(std::uint64_t wake_ms) override {
    sleeps.push_back(wake_ms - now);
    now = wake_ms;
    co_return ControllerResult<void>{};
  }
  asio::awaitable<ControllerResult<std::uint8_t>> observe_and_check() override { co_return outcome_after_wait; }
  ControllerResult<std::uint8_t> check_step_outcome() override { return outcome_after_act; }
  SubmitStep submit_step() override { return submit; }
  bool admit_action(const FieldAction& action) override {
    admitted.push_back(action);
    return admits;
  }
  bool take_pending_report() override {
    ++reports_taken;
    return report_moves_on;
  }
  bool build_report(const FormReport& report) override {
    built = report;
    return report_builds;
  }
  bool text_suggestion_matches(const FormField&) override { return false; }
  std::optional<std::uint16_t> typing_target() override { return typing; }
  bool is_model_safe_text(std::string_view text) override { return text.find('\n') == std::string_view::npos; }
  std::optional<std::uint16_t> suggestion_node(std::string_view value) override {
    if (auto it = suggestions.find(std::string(value)); it != suggestions.end()) return it->second;
    return std::nullopt;
  }
  bool shows_dialog_or_listbox() override { return listbox; }
  std::optional<std::uint16_t> matching_candidate(const FormField&) override { return candidate; }
  ControllerResult<void> begin_action() override { return {}; }
  bool own_action(const FieldAction&) override { return owned; }
  ControllerResult<PreparedDispatch> prepare_dispatch(const FieldAction& action) override {
    prepared.push_back(action);
    if (!preparation_faults.empty()) {
      auto fault = preparation_faults.front();
      preparation_faults.pop_front();
      return std::unexpected(fault);
    }
    return PreparedDispatch{gate, false};
  }
  bool task_side_check(const PreparedDispatch&) override { return task_side; }
  asio::awaitable<ControllerResult<void>> settle_after_decision() override {
    const FieldAction& action = prepared.back();
    acted.push_back(action.admission.node);
    now += act_ms;
    if (settle_fault) co_return std::unexpected(*settle_fault);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].node == action.admission.node && !stays_empty.contains(i)) holds.insert(i);
    }
    if (const auto it = clears.find(action.admission.node); it != clears.end()) holds.erase(it->second);
    co_return ControllerResult<void>{};
  }
  bool retire_finished_action() override {
    ++retired;
    return retires;
  }

  std::vector<FormField> fields;
  bool page_record = true;
  BrowserOperationKind proposed = BrowserOperationKind::FillForm;
  std::optional<FormStopReason> plan_refusal;
  std::uint64_t now = 50'000;
  std::uint64_t act_ms = 10;
  std::optional<std::uint64_t> page_deadline;
  std::set<std::size_t> holds, shows_suggestion, follow_up, stays_empty;
  std::map<std::uint16_t, std::size_t> clears;  // acting on the node empties the field
  std::map<std::size_t, std::deque<FormStopReason>> refusals;
  bool option_target = false;
  std::uint8_t outcome_after_wait = 0, outcome_after_act = 0;
  SubmitStep submit;
  bool admits = true;
  bool report_moves_on = false;
  bool report_builds = true;
  std::optional<std::uint16_t> typing;
  std::map<std::string, std::uint16_t> suggestions;
  bool listbox = false;
  std::optional<std::uint16_t> candidate;
  bool owned = true;
  std::deque<ControllerFaultKind> preparation_faults;
  std::uint8_t gate = 0;
  bool task_side = true;
  std::optional<ControllerFaultKind> settle_fault;
  bool retires = true;

  std::vector<std::uint64_t> sleeps;
  std::vector<FieldAction> admitted, prepared;
  std::vector<std::uint16_t> acted;
  int reports_taken = 0;
  FormReport built;
  int retired = 0;
};

FormField text_field(std::uint16_t node, std::uint8_t kind = 1) { return FormField{kind, {"value"}, node}; }

ScriptedForm three_fields() {
  ScriptedForm form;
  form.fields = {text_field(10), text_field(11), text_field(12)};
  return form;
}

FormReport stopped_at(std::uint8_t verified, std::uint8_t field, FormStopReason reason) {
  return FormReport{verified, 1, field, reason, false};
}

TEST(FormFillEntry, RefusesBrokenExpectationsAndReportsPlannerStops) {
  std::set<std::string> sites;
  for (auto bend : std::vector<std::function<void(ScriptedForm&)>>{
           [](ScriptedForm& f) { f.page_record = false; },
           [](ScriptedForm& f) { f.proposed = BrowserOperationKind::Act; },
           [](ScriptedForm& f) { f.plan_refusal = FormStopReason::Authority; },
           [](ScriptedForm& f) { f.report_builds = false; },
       }) {
    ScriptedForm form = three_fields();
    bend(form);
    const auto filled = drive(fill_compound_form(form));
    ASSERT_FALSE(filled);
    EXPECT_EQ(filled.error().kind, FaultKind::Contract);
    EXPECT_TRUE(read_fault_site().starts_with(kFormSource));
    sites.insert(read_fault_site());
    if (form.plan_refusal) EXPECT_TRUE(form.acted.empty()) << "no field is touched";
  }
  EXPECT_EQ(sites.size(), 4u);

  ScriptedForm duplicate = three_fields();
  duplicate.plan_refusal = FormStopReason::Duplicate;
  const auto report = drive(fill_compound_form(duplicate));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->end, FormFillEnd::Report);
  EXPECT_EQ(report->report, (FormReport{0, 0, 0, FormStopReason::Duplicate, false}));
}

TEST(FormFillFields, FillsVerifiesAndStops) {
  ScriptedForm all = three_fields();
  all.holds = {1};
  const auto filled = drive(fill_compound_form(all));
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->report, (FormReport{3, 2, 0, std::nullopt, false}));
  EXPECT_EQ(all.acted, (std::vector<std::uint16_t>{10, 12})) << "the field already holding its value takes no action";

  const struct {
    const char* name;
    std::function<void(ScriptedForm&)> bend;
    FormReport report;
  } cases[] = {
      {"a field a later action cleared is stale at the final pass", [](auto& f) { f.clears[12] = 0; },
       stopped_at(3, 1, FormStopReason::Stale)},
      {"a planner refusal of a field", [](auto& f) { f.refusals[1] = {FormStopReason::Value}; },
       stopped_at(1, 2, FormStopReason::Value)},
      {"OptionPending twice",
       [](auto& f) {
         f.refusals[0] = {FormStopReason::OptionPending, FormStopReason::OptionPending};
       },
       stopped_at(0, 1, FormStopReason::OptionPending)},
      {"ActionDenied", [](auto& f) { f.preparation_faults = {ControllerFaultKind::of(FaultKind::ActionDenied)}; },
       stopped_at(0, 1, FormStopReason::Target)},
      {"refused ownership", [](auto& f) { f.owned = false; }, stopped_at(0, 1, FormStopReason::Target)},
      {"refused task-side check", [](auto& f) { f.task_side = false; }, stopped_at(0, 1, FormStopReason::Target)},
      {"native policy gate 2", [](auto& f) { f.gate = 2; }, stopped_at(0, 1, FormStopReason::SeparateActionRequired)},
      {"an effect above LocalWrite",
       [](auto& f) {
         f.preparation_faults = {ControllerFaultKind::with(FaultKind::EffectRequired, EffectClass::ExternalWrite)};
       },
       stopped_at(0, 1, FormStopReason::SeparateActionRequired)},
      {"a stale reference retiring the action",
       [](auto& f) { f.settle_fault = action_failed(ActionFailure::StaleReference); },
       stopped_at(0, 1, FormStopReason::ChangedBeforeAction)},
      {"a follow-up pick whose click is refused",
       [](auto& f) { f.follow_up = {0}, f.candidate = 40, f.admits = false; },
       stopped_at(0, 1, FormStopReason::AmbiguousOption)},
  };
  for (const auto& c : cases) {
    ScriptedForm form = three_fields();
    c.bend(form);
    const auto result = drive(fill_compound_form(form));
    ASSERT_TRUE(result) << c.name << ": " << fault_text(result.error());
    EXPECT_EQ(result->report, c.report) << c.name;
    EXPECT_EQ(form.built, c.report) << c.name;
  }

  // An effect the field may take is admitted again with it and prepared once more.
  ScriptedForm reprepared = three_fields();
  reprepared.preparation_faults = {ControllerFaultKind::with(FaultKind::EffectRequired, EffectClass::Read)};
  ASSERT_TRUE(drive(fill_compound_form(reprepared)));
  ASSERT_GE(reprepared.prepared.size(), 2u);
  EXPECT_EQ(reprepared.prepared[1].admission.effect, EffectClass::Read);
  EXPECT_EQ(reprepared.admitted.front().admission.effect, EffectClass::Read);

  // A settle failure that is no change of the target passes up unchanged.
  ScriptedForm timed_out = three_fields();
  timed_out.settle_fault = action_failed(ActionFailure::Timeout);
  EXPECT_EQ(drive(fill_compound_form(timed_out)).error(), action_failed(ActionFailure::Timeout));
}

TEST(FormFillFields, OptionWaitAndNewStepState) {
  ScriptedForm waited = three_fields();
  waited.fields[0].kind = 12;
  waited.refusals[0] = {FormStopReason::OptionPending};
  waited.candidate = 10;
  ASSERT_TRUE(drive(fill_compound_form(waited)));
  EXPECT_EQ(waited.sleeps, std::vector<std::uint64_t>{400});

  ScriptedForm near_deadline = three_fields();
  near_deadline.refusals[0] = {FormStopReason::OptionPending};
  near_deadline.page_deadline = near_deadline.now + 150;
  ASSERT_TRUE(drive(fill_compound_form(near_deadline)));
  EXPECT_EQ(near_deadline.sleeps, std::vector<std::uint64_t>{150});

  ScriptedForm moved = three_fields();
  moved.refusals[0] = {FormStopReason::OptionPending};
  moved.outcome_after_wait = kStepOutcomeNewStep;
  EXPECT_EQ(drive(fill_compound_form(moved))->end, FormFillEnd::NewStepState);

  ScriptedForm moved_after_act = three_fields();
  moved_after_act.outcome_after_act = kStepOutcomeNewStep;
  EXPECT_EQ(drive(fill_compound_form(moved_after_act))->end, FormFillEnd::NewStepState);
  EXPECT_EQ(moved_after_act.acted.size(), 1u);
}

TEST(FormFillLimits, TheTwentyFifthActionIsNeverMade) {
  ScriptedForm endless;
  endless.fields = {text_field(10), text_field(11)};
  endless.stays_empty = {0};
  const auto report = drive(fill_compound_form(endless));
  ASSERT_TRUE(report);
  EXPECT_EQ(endless.acted.size(), 24u);
  EXPECT_EQ(report->report, stopped_at(0, 1, FormStopReason::Limit));

  ScriptedForm slow = three_fields();
  slow.act_ms = 6'000;
  const auto late = drive(fill_compound_form(slow));
  ASSERT_TRUE(late);
  EXPECT_EQ(slow.acted.size(), 2u);
  // The second field's action ends at 12 s: the form stops there before it is verified.
  EXPECT_EQ(late->report, stopped_at(1, 2, FormStopReason::Limit)) << "the report keeps the verified count";
}

TEST(FormFillSuggestions, SuggestionFieldsCountThreeActions) {
  ScriptedForm form;
  form.fields = {FormField{kSuggestionFieldKind, {"Berlin"}, 10}, text_field(11)};
  form.typing = 30;
  form.candidate = 31;
  form.listbox = true;
  ASSERT_TRUE(drive(fill_compound_form(form)));
  EXPECT_EQ(form.acted, (std::vector<std::uint16_t>{10, 30, 31, 11}));
  EXPECT_EQ(form.sleeps, std::vector<std::uint64_t>{400}) << "a listbox is waited on";
  const FieldAction typed = make_field_action(30, EffectClass::LocalWrite, ClickWait::Immediate, 0,
                                              ClickVerification::TargetValueMatchesInput, 2'000, true);
  EXPECT_EQ(form.admitted, (std::vector<FieldAction>{form_click(10), typed, form_click(31)}));
  EXPECT_EQ(form.built.verified, 2);

  ScriptedForm no_match;
  no_match.fields = {FormField{kSuggestionFieldKind, {"Berlin"}, 10}};
  EXPECT_EQ(drive(fill_compound_form(no_match))->report, stopped_at(0, 1, FormStopReason::AmbiguousOption));
  EXPECT_TRUE(no_match.sleeps.empty()) << "no dialog or listbox: no wait";

  ScriptedForm unsafe;
  unsafe.fields = {FormField{kSuggestionFieldKind, {"two\nlines"}, 10}};
  unsafe.typing = 30;
  EXPECT_EQ(drive(fill_compound_form(unsafe)).error().kind, FaultKind::Contract);

  ScriptedForm several;
  several.fields = {FormField{kSuggestionFieldKind, {"Red", "Blue"}, 10}};
  several.suggestions = {{"Red", 41}, {"Blue", 42}};
  ASSERT_TRUE(drive(fill_compound_form(several)));
  EXPECT_EQ(several.acted, (std::vector<std::uint16_t>{10, 41, 42}));
  ScriptedForm one_missing;
  one_missing.fields = {FormField{kSuggestionFieldKind, {"Red", "Blue"}, 10}};
  one_missing.suggestions = {{"Red", 41}};
  EXPECT_EQ(drive(fill_compound_form(one_missing))->report.reason, FormStopReason::AmbiguousOption);

  ScriptedForm refused_click;
  refused_click.candidate = 5;
  refused_click.admits = false;
  const auto picked = drive(pick_field_suggestion(text_field(10), refused_click));
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->answer, 0);
  ScriptedForm nothing;
  EXPECT_EQ(drive(pick_field_suggestion(text_field(10), nothing))->answer, 2);
  ScriptedForm chosen;
  chosen.candidate = 5;
  EXPECT_EQ(drive(pick_field_suggestion(text_field(10), chosen))->answer, 1);
}

TEST(FormFillSubmit, PressesOnceAndTakesTheReport) {
  ScriptedForm submitted = three_fields();
  submitted.submit.click = form_click(99);
  const auto report = drive(fill_compound_form(submitted));
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->report.submitted);
  EXPECT_EQ(submitted.reports_taken, 1);
  FieldAction strict_click = form_click(99);
  strict_click.strict = true;
  EXPECT_EQ(submitted.admitted.back(), strict_click);

  ScriptedForm gated = three_fields();
  gated.submit.click = form_click(99);
  gated.gate = 1;  // a plain field passes gate 1, the strict submit does not
  const auto gated_report = drive(fill_compound_form(gated));
  ASSERT_TRUE(gated_report);
  EXPECT_EQ(gated_report->report, (FormReport{3, 0, 0, FormStopReason::SeparateActionRequired, false}));
  EXPECT_EQ(gated.reports_taken, 0);

  ScriptedForm moved_on = three_fields();
  moved_on.submit.click = form_click(99);
  moved_on.report_moves_on = true;
  EXPECT_EQ(drive(fill_compound_form(moved_on))->end, FormFillEnd::NextStep);

  ScriptedForm unverified = three_fields();
  unverified.submit.click = form_click(99);
  unverified.holds = {0, 1, 2};
  unverified.settle_fault = ControllerFaultKind::browser(BrowserFault::ActionUnverified);
  EXPECT_EQ(drive(fill_compound_form(unverified))->report.reason, FormStopReason::Unverified);
  EXPECT_EQ(unverified.retired, 1);

  ScriptedForm refused = three_fields();
  refused.holds = {0, 1, 2};
  refused.submit.click = form_click(99);
  refused.admits = false;
  EXPECT_EQ(drive(fill_compound_form(refused)).error().kind, FaultKind::Contract);
}

class ScriptedSingleSuggestion final : public SingleSuggestionPort {
 public:
  bool build_progress_record() override { return progress; }
  bool assess_progress() override { return assessed; }
  bool admit_action(const FieldAction& action) override {
    admitted = action;
    return true;
  }
  ControllerResult<bool> settle_executor_action(const FieldAction&) override { return changed; }
  bool has_page_record() override { return true; }
  bool feedback(std::string_view text) override {
    sent = std::string(text);
    return feedback_builds;
  }
  ControllerResult<void> inspect_page_state() override { return {}; }
  bool progress = true, assessed = true, changed = true, feedback_builds = true;
  std::optional<FieldAction> admitted;
  std::string sent;
};

TEST(PickSingleSuggestion, ClicksAndTellsTheModelWhatChanged) {
  ScriptedSingleSuggestion chosen;
  ASSERT_TRUE(pick_single_suggestion(7, chosen));
  EXPECT_EQ(chosen.sent, kSuggestionChosen);
  EXPECT_EQ(chosen.admitted, make_field_action(7, EffectClass::Read, ClickWait::MutationQuiet, 100,
                                               ClickVerification::PageChanged, 2'000));
  ScriptedSingleSuggestion unchanged;
  unchanged.changed = false;
  ASSERT_TRUE(pick_single_suggestion(7, unchanged));
  EXPECT_EQ(unchanged.sent, kSuggestionNotChosen);

  ScriptedSingleSuggestion no_record;
  no_record.progress = false;
  EXPECT_EQ(pick_single_suggestion(7, no_record).error().kind, FaultKind::Contract);
  for (auto bend : {&ScriptedSingleSuggestion::assessed, &ScriptedSingleSuggestion::feedback_builds}) {
    ScriptedSingleSuggestion port;
    port.*bend = false;
    EXPECT_EQ(pick_single_suggestion(7, port).error(), ControllerFaultKind::browser(BrowserFault::Continuation));
    EXPECT_TRUE(read_fault_site().starts_with(kFormSource));
  }
}

}  // namespace
}  // namespace nomvel::agent_controller
