#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent_protocol/fresh_look_fixtures.hpp"
#include "agent_protocol/pinned_texts.hpp"
#include "nomvel/agentic/agent_protocol/step_feedback.hpp"

namespace step_feedback_test {

using namespace fresh_look_fixtures;
using pinned_texts::expect_pinned;
using pinned_texts::PinnedText;

// The feedback texts by their length and SHA-256, as the protocol fixes them.
const std::map<std::string, PinnedText> kPinned{
    {"repeated_proposal", {380, "57a75d8d9ed171e8"}},
    {"target_changed", {168, "a80c63ccd484dd9d"}},
    {"outcome_not_observed", {197, "52237f6f28fb7884"}},
    {"field_rewritten", {498, "43f079b1c9ab5f5f"}},
    {"target_covered", {574, "9da2359fc1c0cf1a"}},
    {"outcome_unknown", {377, "96a8f38cd98f5028"}},
    {"repeated_look", {262, "dd888212202594b6"}},
    {"waited", {158, "f3505a1272759dfe"}},
    {"screenshot_unavailable", {178, "fc1f6afd8a52e0dc"}},
    {"decision_is_yours", {530, "d745cb0ade156456"}},
    {"page_still_loading", {324, "79312c85238e3d28"}},
    {"page_still_drawing", {355, "cd7b5972baa552ca"}},
    {"sign_in_optional", {429, "b5f76accebf81d55"}},
};
const PinnedText kCoveredBeforeSuffix{210, "8581572453a693e7c18f5be5b8235fbffc65d735ac991b2fd2f8559d9273fbc9"};
const PinnedText kRefusedBeforeSuffix{167, "4c3424e0d3fb5d0d840ab0aa51f40ff3da306c417f3a5d6e09fed359f1b2360e"};

std::string feedback_of(const FeedbackResult& result) {
  EXPECT_TRUE(result.has_value());
  if (!result || !result->feedback) return {};
  return *result->feedback;
}

using Builder = std::function<FeedbackResult(DecidedTurn, const SemanticObservation&, const ModelRoute&)>;

StepRefusal refused(std::uint8_t code, std::uint8_t kept = 0, bool before = false, bool repeated = false) {
  const SemanticObservation page = look_page();
  StepRefusal turn = turn_on(page, BrowserTool::Act, full_route());
  turn.refusal = TurnRefusal{.code = code, .field_kept_kind = kept, .refused_before = before,
                             .repeated_proposal = repeated};
  return turn;
}

TEST(StepFeedback, EveryFixedTextIsExactAndOpensWithItsCodeWord) {
  struct FixedCase {
    std::string code_word;
    BrowserTool tool;
    Builder build;
  };
  const auto with_refusal = [](std::uint8_t code, std::uint8_t kept, bool repeated) -> Builder {
    return [=](DecidedTurn turn, const SemanticObservation& page, const ModelRoute& route) {
      turn.refusal = TurnRefusal{.code = code, .field_kept_kind = kept, .repeated_proposal = repeated};
      return refusal_feedback(std::move(turn), page, route);
    };
  };
  const std::vector<FixedCase> cases{
      {"repeated_proposal", BrowserTool::Act, with_refusal(0, 0, true)},
      {"target_changed", BrowserTool::Act, with_refusal(19, 0, false)},
      {"outcome_not_observed", BrowserTool::Act, with_refusal(20, 0, false)},
      {"field_rewritten", BrowserTool::Act, with_refusal(20, 1, false)},
      {"target_covered", BrowserTool::Act, with_refusal(21, 0, false)},
      {"outcome_unknown", BrowserTool::Act, with_refusal(22, 0, false)},
      {"repeated_look", BrowserTool::Snapshot, repeated_look_feedback},
      {"waited", BrowserTool::Wait, waited_feedback},
      {"screenshot_unavailable", BrowserTool::Screenshot, screenshot_unavailable_feedback},
      {"decision_is_yours", BrowserTool::ShowForHuman, decision_is_yours_feedback},
      {"page_still_loading", BrowserTool::Extract, page_still_loading_feedback},
      {"page_still_drawing", BrowserTool::ShowForHuman, page_still_drawing_feedback},
      {"sign_in_optional", BrowserTool::ShowForHuman, sign_in_optional_feedback},
  };
  ASSERT_EQ(cases.size(), kPinned.size());
  const SemanticObservation page = look_page();
  for (const FixedCase& c : cases) {
    const std::string text = feedback_of(c.build(turn_on(page, c.tool, full_route()), page, full_route()));
    expect_pinned(text, kPinned.at(c.code_word), c.code_word);
    EXPECT_TRUE(text.starts_with(c.code_word + ": ")) << text;
  }
}

TEST(StepFeedback, TheRefusalBytesChooseTheText) {
  struct ChoiceCase {
    std::uint8_t code;
    std::uint8_t kept;
    bool before;
    bool repeated;
    std::string base;  // empty: handed back
    const PinnedText* suffix;
  };
  const std::vector<ChoiceCase> cases{
      {21, 0, true, true, "repeated_proposal", nullptr},
      {19, 2, true, true, "repeated_proposal", nullptr},
      {0, 0, false, true, "repeated_proposal", nullptr},
      {19, 0, false, false, "target_changed", nullptr},
      {20, 1, false, false, "field_rewritten", nullptr},
      {20, 2, false, false, "field_rewritten", nullptr},
      {20, 0, false, false, "outcome_not_observed", nullptr},
      {20, 3, false, false, "outcome_not_observed", nullptr},
      {21, 0, false, false, "target_covered", nullptr},
      {22, 0, false, false, "outcome_unknown", nullptr},
      {21, 0, true, false, "target_covered", &kCoveredBeforeSuffix},
      {19, 0, true, false, "target_changed", &kRefusedBeforeSuffix},
      {20, 1, true, false, "field_rewritten", &kRefusedBeforeSuffix},
      {22, 0, true, false, "outcome_unknown", &kRefusedBeforeSuffix},
      {18, 0, false, false, "", nullptr},
      {23, 0, true, false, "", nullptr},
      {0, 0, false, false, "", nullptr},
  };
  const SemanticObservation page = look_page();
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.code) << "/" << int(c.kept) << "/" << c.before << "/" << c.repeated);
    FeedbackResult result = refusal_feedback(refused(c.code, c.kept, c.before, c.repeated), page, full_route());
    if (c.base.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().turn->refusal.code, c.code);
      continue;
    }
    const std::string text = feedback_of(result);
    const PinnedText& base = kPinned.at(c.base);
    expect_pinned(std::string_view(text).substr(0, base.bytes), base, c.base);
    if (c.suffix) {
      expect_pinned(std::string_view(text).substr(base.bytes), *c.suffix, "suffix");
    } else {
      EXPECT_EQ(text.size(), base.bytes);
    }
  }
}

TEST(StepFeedback, TheGateHandsBackTurnsThatCannotTakeAFreshLook) {
  struct GateCase {
    std::string name;
    std::function<void(DecidedTurn&, SemanticObservation&, ModelRoute&)> change;
    bool look;
  };
  const std::vector<GateCase> cases{
      {"as decided", [](DecidedTurn&, SemanticObservation&, ModelRoute&) {}, true},
      {"another route", [](DecidedTurn&, SemanticObservation&, ModelRoute& route) { route.wait_offered = false; },
       false},
      {"two frames",
       [](DecidedTurn& turn, SemanticObservation& page, ModelRoute&) {
         page = two_frame_observation();
         turn.shown = observation_ack_digest(page);
       },
       false},
      {"stale acknowledgement", [](DecidedTurn&, SemanticObservation& page, ModelRoute&) { page = look_page(ScopeKind::Initial, 9); },
       false},
      {"look flag clear", [](DecidedTurn& turn, SemanticObservation&, ModelRoute&) { turn.look = false; }, false},
      {"progress of another page state",
       [](DecidedTurn& turn, SemanticObservation& page, ModelRoute&) {
         turn.inspection = progress_of(page, 2);
         turn.inspection->document.counters[0] += 1;
       },
       false},
      {"progress whose newest look is older",
       [](DecidedTurn& turn, SemanticObservation& page, ModelRoute&) {
         turn.inspection = progress_of(page, 2);
         turn.inspection->captures.back().generation -= 1;
       },
       false},
      {"seven looks", [](DecidedTurn& turn, SemanticObservation& page, ModelRoute&) { turn.inspection = progress_of(page, 7); },
       true},
      {"eight looks, initial snapshot",
       [](DecidedTurn& turn, SemanticObservation& page, ModelRoute&) { turn.inspection = progress_of(page, 8); }, false},
      {"nine looks, region snapshot",
       [](DecidedTurn& turn, SemanticObservation& page, ModelRoute&) {
         page = look_page(ScopeKind::Region);
         turn.shown = observation_ack_digest(page);
         turn.inspection = progress_of(page, 9);
       },
       false},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    SemanticObservation page = look_page();
    ModelRoute route = full_route();
    DecidedTurn turn = turn_on(page, BrowserTool::Wait, route);
    c.change(turn, page, route);
    // The route is the builders' own test; the gate looks only at the turn and the snapshot.
    EXPECT_EQ(fresh_look_allowed(turn, page), c.look || c.name == "another route");
    EXPECT_EQ(waited_feedback(std::move(turn), page, route).has_value(), c.look);
  }
  for (const ScopeKind scope : {ScopeKind::Region, ScopeKind::Subtree, ScopeKind::SurroundingText,
                                ScopeKind::TextSearch, ScopeKind::Initial, ScopeKind::Table}) {
    const SemanticObservation page = look_page(scope);
    DecidedTurn turn = turn_on(page, BrowserTool::Wait, full_route());
    turn.inspection = progress_of(page, 8);
    const bool scoped = scope != ScopeKind::Initial && scope != ScopeKind::Table;
    EXPECT_EQ(fresh_look_allowed(turn, page), scoped) << scope_kind_name(scope);
  }
}

TEST(StepFeedback, AHandBackIsTheSameTurnAndAFreshLookKeepsOnlyWhatTheLookNeeds) {
  const SemanticObservation page = look_page();
  const ModelRoute route = full_route();
  DecidedTurn turn = turn_on(page, BrowserTool::Wait, route);
  turn.arguments = R"({"condition":{"kind":"immediate"},"timeout_ms":100})";
  turn.inspection = progress_of(page, 3);
  turn.step_history.push_back(StepRecord{.text = "clicked Search"});
  const long held = route.offer.use_count();

  FeedbackResult back = page_still_loading_feedback(std::move(turn), page, route);
  ASSERT_FALSE(back);
  DecidedTurn& returned = *back.error().turn;
  EXPECT_EQ(returned.tool, static_cast<std::uint8_t>(BrowserTool::Wait));
  EXPECT_EQ(returned.arguments, R"({"condition":{"kind":"immediate"},"timeout_ms":100})");
  EXPECT_EQ(returned.inspection->captures.size(), 3u);
  EXPECT_EQ(returned.step_history.size(), 1u);
  EXPECT_EQ(route.offer.use_count(), held);

  FeedbackResult look = waited_feedback(std::move(returned), page, route);
  ASSERT_TRUE(look);
  EXPECT_EQ(route.offer.use_count(), held - 1);
  EXPECT_EQ(look->inspection->captures.size(), 3u);
  EXPECT_EQ(look->step_history.front().text, "clicked Search");
  EXPECT_EQ(look->shown, observation_ack_digest(page));
  expect_pinned(*look->feedback, kPinned.at("waited"), "waited");
}

TEST(StepFeedback, EachBuilderAnswersOnlyTheToolItBelongsTo) {
  struct ToolCase {
    std::string name;
    Builder build;
    BrowserTool tool;
  };
  const Builder act_with_text = [](DecidedTurn turn, const SemanticObservation& page, const ModelRoute& route) {
    return act_feedback_with_text(std::move(turn), page, route, "field_rewritten: the caller's own words");
  };
  const std::vector<ToolCase> cases{
      {"waited", waited_feedback, BrowserTool::Wait},
      {"page_still_loading", page_still_loading_feedback, BrowserTool::Extract},
      {"decision_is_yours", decision_is_yours_feedback, BrowserTool::ShowForHuman},
      {"page_still_drawing", page_still_drawing_feedback, BrowserTool::ShowForHuman},
      {"sign_in_optional", sign_in_optional_feedback, BrowserTool::ShowForHuman},
      {"act_feedback_with_text", act_with_text, BrowserTool::Act},
  };
  const SemanticObservation page = look_page();
  for (const ToolCase& c : cases) {
    for (std::uint8_t tool = 0; tool < kBrowserToolCount; ++tool) {
      const auto result = c.build(turn_on(page, static_cast<BrowserTool>(tool), full_route()), page, full_route());
      EXPECT_EQ(result.has_value(), tool == static_cast<std::uint8_t>(c.tool)) << c.name << " " << int(tool);
    }
  }
  const auto own = act_with_text(turn_on(page, BrowserTool::Act, full_route()), page, full_route());
  EXPECT_EQ(feedback_of(own), "field_rewritten: the caller's own words");
}

// A two-field plan, with or without its submit button.
std::string two_field_plan(bool submit) {
  std::string plan = R"({"fields":[{"target":"@a2","value":"Oslo"},{"target":"@a3","value":"Bergen"}])";
  if (submit) plan += R"(,"submit":"@a4")";
  return plan + "}";
}

TEST(StepFeedback, TheFormOutcomeChoosesTheFormText) {
  struct FormCase {
    std::string name;
    bool submit;
    FormOutcome outcome;
    std::string text;  // empty: handed back
  };
  const auto failed = [](std::optional<std::uint8_t> field, FormRefusalKind kind) {
    return std::optional<FormFieldRefusal>(FormFieldRefusal{.field = field, .kind = kind});
  };
  const std::string processed_tail =
      ". Inspect this fresh page and extract the result only when it answers the goal; a changed page alone does not "
      "prove successful search results.";
  const std::string stopped_tail =
      ". No successful submission is established. Inspect the fresh values and correct the named field once; do not "
      "repeat completed work or claim success.";
  const std::vector<FormCase> cases{
      {"three verified of two", true, {.verified = 3}, ""},
      {"failure names field 0", false, {.verified = 1, .failure = failed(0, FormRefusalKind::Stale)}, ""},
      {"failure names field 3", false, {.verified = 1, .failure = failed(3, FormRefusalKind::Stale)}, ""},
      {"change, all verified, submit", true, {.verified = 2, .page_change_observed = true},
       "form_processed: verified_fields=2; submission_page_change_observed=true" + processed_tail},
      {"change without submit", false, {.verified = 2, .page_change_observed = true}, ""},
      {"change with one verified", true, {.verified = 1, .page_change_observed = true}, ""},
      {"change with a failure", true,
       {.verified = 2, .page_change_observed = true, .failure = failed(2, FormRefusalKind::Value)}, ""},
      {"failure without field", false, {.verified = 1, .failure = failed(std::nullopt, FormRefusalKind::Stale)},
       "form_stopped: verified_fields=1; failed_field=None; reason=Stale" + stopped_tail},
      {"failure at field 2", true, {.verified = 1, .failure = failed(2, FormRefusalKind::AmbiguousOption)},
       "form_stopped: verified_fields=1; failed_field=Some(2); reason=AmbiguousOption" + stopped_tail},
      {"failure of Shape", false, {.verified = 0, .failure = failed(1, FormRefusalKind::Shape)},
       "form_stopped: verified_fields=0; failed_field=Some(1); reason=Shape" + stopped_tail},
      {"separate action", true, {.verified = 1, .failure = failed(2, FormRefusalKind::SeparateActionRequired)},
       "form_stopped: verified_fields=1; failed_field=Some(2); reason=SeparateActionRequired. Native policy did not "
       "admit this control through fill_form. Do not retry the form or repeat completed fields. If this action is "
       "necessary, propose only that control with act so its normal policy and approval can run. No submission is "
       "established."},
      {"no change, submit", true, {.verified = 2},
       "form_processed: verified_fields=2; submission_page_change_observed=false" + processed_tail},
      {"no change, nothing to submit", false, {.verified = 2},
       "form_processed: verified_fields=2; nothing was submitted. The fields are set: if the goal still needs a send, "
       "post, save or search, propose that control next with act and its true effect; extract only when the goal is "
       "met."},
  };
  const SemanticObservation page = look_page();
  const ModelSafeTextCheck safe = [](std::string_view) { return true; };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    DecidedTurn turn = turn_on(page, BrowserTool::FillForm, full_route());
    turn.arguments = two_field_plan(c.submit);
    FeedbackResult result = form_feedback(std::move(turn), page, full_route(), c.outcome, safe);
    if (c.text.empty()) {
      EXPECT_FALSE(result);
      continue;
    }
    EXPECT_EQ(feedback_of(result), c.text);
  }
  // Every reason but SeparateActionRequired takes the generic text with its own name.
  const std::vector<std::string> names{"Shape",
                                       "Count",
                                       "Reference",
                                       "Duplicate",
                                       "Value",
                                       "TextLimit",
                                       "Target",
                                       "Stale",
                                       "SeparateActionRequired",
                                       "ChangedBeforeAction",
                                       "Unverified",
                                       "Limit",
                                       "Authority",
                                       "OptionPending",
                                       "AmbiguousOption"};
  ASSERT_EQ(names.size(), kFormRefusalKindCount);
  for (std::size_t kind = 0; kind < names.size(); ++kind) {
    if (names[kind] == "SeparateActionRequired") continue;
    DecidedTurn turn = turn_on(page, BrowserTool::FillForm, full_route());
    turn.arguments = two_field_plan(false);
    const FormOutcome outcome{.verified = 1, .failure = failed(1, static_cast<FormRefusalKind>(kind))};
    EXPECT_EQ(feedback_of(form_feedback(std::move(turn), page, full_route(), outcome, safe)),
              "form_stopped: verified_fields=1; failed_field=Some(1); reason=" + names[kind] + stopped_tail);
  }
  // The pins of the texts themselves.
  const auto text_for = [&](bool submit, FormOutcome outcome) {
    DecidedTurn turn = turn_on(page, BrowserTool::FillForm, full_route());
    turn.arguments = two_field_plan(submit);
    return feedback_of(form_feedback(std::move(turn), page, full_route(), outcome, safe));
  };
  expect_pinned(text_for(true, {.verified = 2, .page_change_observed = true}),
                {213, "2b948b16a2ff97d9afe62674a3d29b4e30a9d7683dc8210953b460ded5cca563"}, "processed true");
  expect_pinned(text_for(true, {.verified = 2}),
                {214, "12f4378acd55fb3ec5726d8451b7db54d09703308fdfbf4ac7ec5c3409fac69f"}, "processed false");
  expect_pinned(text_for(false, {.verified = 2}),
                {222, "d0ae0fc36e32c1f52901b7f6271a7e8143981ec8b689183430ac59e4e2634237"}, "nothing submitted");
  expect_pinned(text_for(true, {.verified = 1, .failure = failed(2, FormRefusalKind::SeparateActionRequired)}),
                {332, "8a8905dee5215a7f3905b107f02a4c6d4d6e377ab4627ee4c825434a4adbe36c"}, "separate action");
  expect_pinned(text_for(false, {.verified = 1, .failure = failed(std::nullopt, FormRefusalKind::Stale)}),
                {212, "cdd35f392dcaa33492565506060c664df1af71e2fceb174617ba0474bd7468ff"}, "stopped");
}

TEST(StepFeedback, AFormTurnThatCannotBeReadAsAPlanIsHandedBack) {
  const SemanticObservation page = look_page();
  const ModelSafeTextCheck safe = [](std::string_view) { return true; };
  const FormOutcome outcome{.verified = 2};

  DecidedTurn act = turn_on(page, BrowserTool::Act, full_route());
  act.arguments = two_field_plan(false);
  EXPECT_FALSE(form_feedback(std::move(act), page, full_route(), outcome, safe));

  ModelRoute without_form = full_route();
  without_form.fill_form_offered = false;
  DecidedTurn no_form = turn_on(page, BrowserTool::FillForm, without_form);
  no_form.arguments = two_field_plan(false);
  EXPECT_FALSE(form_feedback(std::move(no_form), page, without_form, outcome, safe));

  DecidedTurn unreadable = turn_on(page, BrowserTool::FillForm, full_route());
  unreadable.arguments = R"({"fields":"Oslo"})";
  EXPECT_FALSE(form_feedback(std::move(unreadable), page, full_route(), outcome, safe));

  DecidedTurn unsafe = turn_on(page, BrowserTool::FillForm, full_route());
  unsafe.arguments = two_field_plan(false);
  EXPECT_FALSE(form_feedback(std::move(unsafe), page, full_route(), outcome, [](std::string_view) { return false; }));
}

TEST(StepFeedback, TheResumeChecksGiveTheirStagesOrHandTheTurnBack) {
  struct ResumeCase {
    std::string name;
    std::function<ResumeResult(DecidedTurn, const SemanticObservation&, const ModelRoute&)> check;
    std::vector<BrowserTool> tools;  // the ones that resume
    std::uint8_t stage;
  };
  const std::vector<ResumeCase> cases{
      {"snapshot", resume_after_snapshot, {BrowserTool::Snapshot}, 5},
      {"snapshot alternate", resume_after_snapshot_alternate, {BrowserTool::Snapshot}, 6},
      {"page tool", resume_after_page_tool,
       {BrowserTool::Snapshot, BrowserTool::Locate, BrowserTool::Act, BrowserTool::FillForm}, 7},
      {"act", resume_after_act, {BrowserTool::Act}, 0},
  };
  const SemanticObservation page = look_page();
  const SemanticObservation later = look_page(ScopeKind::Initial, 9);
  ModelRoute changed = full_route();
  changed.screenshot_offered = false;
  for (const ResumeCase& c : cases) {
    for (std::uint8_t tool = 0; tool < kBrowserToolCount; ++tool) {
      const auto as = static_cast<BrowserTool>(tool);
      const bool resumes = std::ranges::find(c.tools, as) != c.tools.end();
      ResumeResult result = c.check(turn_on(page, as, full_route()), page, full_route());
      ASSERT_EQ(result.has_value(), resumes) << c.name << " " << int(tool);
      if (resumes) {
        EXPECT_EQ(result->stage, c.stage);
        EXPECT_EQ(result->turn.tool, tool);
      } else {
        EXPECT_EQ(result.error().turn->tool, tool);
      }
    }
    const BrowserTool tool = c.tools.front();
    EXPECT_FALSE(c.check(turn_on(page, tool, full_route()), later, full_route())) << c.name;
    EXPECT_FALSE(c.check(turn_on(page, tool, full_route()), page, changed)) << c.name;
  }
  ModelRoute no_form = full_route();
  no_form.fill_form_offered = false;
  EXPECT_FALSE(resume_after_act(turn_on(page, BrowserTool::Act, no_form), page, no_form));
}

class ScriptedTargetTest final : public RememberedTargetTest {
 public:
  bool shown = false;
  mutable int asked = 0;
  bool first_frame_shows(const SemanticObservation&, std::string_view text) const override {
    ++asked;
    EXPECT_EQ(text, "Opening hours");
    return shown;
  }
};

TEST(StepFeedback, ANavigationTurnResumesOnlyWhenItsTargetIsGone) {
  struct NavigationCase {
    std::string name;
    std::function<void(DecidedTurn&, SemanticObservation&, ModelRoute&)> change;
    std::uint8_t stage;
    bool target_shown;
    int result;  // the stage, or -sub-code
  };
  const auto none = [](DecidedTurn&, SemanticObservation&, ModelRoute&) {};
  const std::vector<NavigationCase> cases{
      {"resumes at its stage", none, 3, true, 3},
      {"stage 0, target gone", none, 0, false, 0},
      {"stage 0, target still shown", none, 0, true, -4},
      {"route changed", [](DecidedTurn&, SemanticObservation&, ModelRoute& r) { r.read_offered = !r.read_offered; },
       3, false, -5},
      {"no navigate", [](DecidedTurn& t, SemanticObservation&, ModelRoute& r) {
         r.navigation_allowed = false;
         t.route = r;
       }, 3, false, -5},
      {"follow-up set", [](DecidedTurn& t, SemanticObservation&, ModelRoute&) { t.follow_up = 1; }, 3, false, -4},
      {"no remembered target", [](DecidedTurn& t, SemanticObservation&, ModelRoute&) { t.remembered_target.clear(); },
       3, false, -4},
      {"stale acknowledgement",
       [](DecidedTurn&, SemanticObservation& p, ModelRoute&) { p = look_page(ScopeKind::Initial, 9); }, 3, false, -7},
      {"two frames",
       [](DecidedTurn& t, SemanticObservation& p, ModelRoute&) {
         p = two_frame_observation();
         t.shown = observation_ack_digest(p);
       },
       3, false, -7},
  };
  for (const NavigationCase& c : cases) {
    SCOPED_TRACE(c.name);
    SemanticObservation page = look_page();
    ModelRoute route = full_route();
    DecidedTurn turn = turn_on(page, BrowserTool::Navigate, route);
    turn.remembered_target = "Opening hours";
    c.change(turn, page, route);
    ScriptedTargetTest test;
    test.shown = c.target_shown;
    const auto result = resume_after_navigation(std::move(turn), page, route, c.stage, test);
    if (c.result >= 0) {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->stage, c.result);
      EXPECT_EQ(result->turn.remembered_target, "Opening hours");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), -c.result);
    }
  }
}

}  // namespace step_feedback_test
