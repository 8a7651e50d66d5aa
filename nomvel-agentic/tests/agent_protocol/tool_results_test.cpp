/*
 * Checks how a refused browser step becomes the tool result a model reads, and how a proposed act
 * is sorted into prepared, refused or faulted. The tests build a page from fixture rows, put a
 * turn on it, and pass both to refusal_tool_result, look_refusal_result or classify_proposed_act.
 * The first two yield a checkpoint whose last look carries a JSON output, which is parsed and
 * compared field by field. Guidance wording is held by pins in two tables, so a changed text needs
 * a changed entry. Turn and inputs must agree on page and route; where they differ, a TurnFault is
 * expected instead of a result.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_protocol/fresh_look_fixtures.hpp"
#include "agent_protocol/pinned_texts.hpp"
#include "nomvel/agentic/agent_protocol/tool_results.hpp"

namespace tool_results_test {

using namespace fresh_look_fixtures;
// The step's own kind, not the page model's of the same name.
using nlohmann::json;
using nomvel::agentic::agent_protocol::ActionKind;
using pinned_texts::expect_pinned;
using pinned_texts::PinnedText;

// Base guidance for each code word of an act refusal. The number is the text's length in bytes and
// also serves as an offset: 511 for operation_not_supported means that substr(511) leaves just
// what was added for the operation. The words scrolled_enough and search_not_run have no refusal
// code of their own; flags on the refusal select them.
const std::map<std::string, PinnedText> kActionTexts{
    {"operation_not_supported", {511, "524391b7348d9bee"}}, {"unknown_ref", {183, "8d1b7bf64a1a61ad"}},
    {"selection_target_invalid", {532, "4b892863834940d0"}}, {"value_unobserved", {225, "4fd84c6362eb498f"}},
    {"outcome_already_satisfied", {400, "1e0e0804c1701e15"}}, {"outcome_incompatible", {347, "01fa784f6df51df6"}},
    {"task_effect_mismatch", {375, "7772f45fe19a73ff"}}, {"target_incomplete", {354, "d68684c74e6891f8"}},
    {"verification_not_supported", {407, "974f504c86fc4c6a"}}, {"outside_assignment", {354, "20050328e4d00557"}},
    {"budget_exhausted", {193, "29028a0225b71d22"}}, {"target_changed", {301, "35b657116134944d"}},
    {"outcome_not_observed", {355, "3cd41e2a7c59d37c"}}, {"target_covered", {474, "5c99620b7eb6a9da"}},
    {"outcome_unknown", {362, "65ed254f5ae811d3"}}, {"wrong_recipient", {413, "212d9053b2314a25"}},
    {"scrolled_enough", {378, "0fd81b0a1ff75e94"}}, {"search_not_run", {244, "2e55a062dd6e1530"}},
};
// Order matters here, which is why this is a vector and not a map: the index is cast to
// LookRefusalReason, so entry 4, page_unchanged, must stand at the value of that reason. Inserting
// or sorting entries would pair texts with the wrong reasons.
const std::vector<std::pair<std::string, PinnedText>> kLookTexts{
    {"compound_form_available", {461, "cb9daaec8cd472c5"}}, {"invalid_snapshot_scope", {472, "6a8d91965a4372b5"}},
    {"repeated_snapshot_scope", {514, "f2625121356e3fb0"}}, {"inspection_budget_exhausted", {304, "934ca35734a65b0d"}},
    {"page_unchanged", {519, "5df0eb2190fa05a9"}}, {"looked_enough", {559, "63e30e0ffaeafb21"}},
    {"snapshot_unavailable", {278, "502ce092282f793b"}}, {"no_progress", {395, "37d35c783499bc9d"}},
};
// Starts with a space because it is appended straight after the last sentence of the guidance, and
// the comparison is exact.
const std::string kAlreadyRefused =
    " This control was already refused on an earlier look, so trying it again will not work: change approach. "
    "Navigate to another address on this site that shows what you need (a link's destination, or the site's own "
    "search results address with your query), use the site's search or filter box, close what covers the page, or "
    "scroll and read what it already shows.";

// The call id is fixed so that run_refusal can check that the output was filed under the pending
// call. The look tests use the same inputs although their turn is on Snapshot.
ToolResultInputs inputs_for(const SemanticObservation& page, const BoundObservation& bound, const ModelRoute& route) {
  return ToolResultInputs{.snapshot = page,
                          .observation = bound,
                          .route = route,
                          .call = PendingCall{.call_id = "call_9", .tool = BrowserTool::Act, .arguments = "{}",
                                              .output_items = std::nullopt},
                          .navigation = std::nullopt};
}

// The refused act call on the combobox @a12, which advertises click and fill.
StepRefusal refused_act(const SemanticObservation& page, std::uint8_t code, std::uint8_t operation,
                        std::uint8_t detail = 0) {
  // The target set is filled in before the refusal so that the refused pair of ref and operation
  // can be recorded in it; the tests read it back from the checkpoint. What detail means depends
  // on the code: with code 4 it picks the code word, with code 10 it names the required effect, as
  // 4 gives purchase.
  StepRefusal turn = turn_on(page, BrowserTool::Act, full_route());
  turn.act_targets = target_set_for_observation(page);
  turn.refusal.code = code;
  turn.act_refusal = ActRefusal{.target_ref = 12,
                                .advertised_operations = kOpClick | kOpFill,
                                .role = static_cast<std::uint8_t>(SemanticRole::Combobox),
                                .operation = operation,
                                .detail = detail};
  return turn;
}

// The parsed output together with the target set left after the refusal, which is kept apart
// because the refused pairs are read through target_refused and not from the JSON.
struct RefusalRun {
  json result;
  std::optional<ActTargetSet> targets;
};
// Takes the turn by value since the call consumes it; a test that needs a second run builds a new
// turn. The route is the same full_route that refused_act puts its turn on, so a refusal is not
// turned away for a changed route.
RefusalRun run_refusal(StepRefusal turn, const SemanticObservation& page) {
  const BoundObservation bound = bound_page();
  const ModelRoute route = full_route();
  auto checkpoint = refusal_tool_result(std::move(turn), inputs_for(page, bound, route));
  EXPECT_TRUE(checkpoint);
  // A fatal gtest assertion can be used only in a function returning void, so the failure is
  // recorded by EXPECT_TRUE and this line leaves before the checkpoint is dereferenced.
  if (!checkpoint) return {};
  EXPECT_EQ(checkpoint->main_text, "CSEM3 fresh page");
  EXPECT_EQ(checkpoint->looks.back().call.call_id, "call_9");
  return {json::parse(checkpoint->looks.back().output), std::move(checkpoint->act_targets)};
}

// One past the operations 0 to 4 used in these tests (click, fill, select, press, scroll). No
// operation suffix is added for it, so the guidance is the base text alone and can be compared
// with its pin.
constexpr std::uint8_t kNoOperation = 5;

// Runs each code that yields a result through the same page and target, so that code and detail
// alone decide the word and the text.
TEST(ToolResults, EveryRefusalCodeHasItsCodeWordAndExactBaseText) {
  struct CodeCase {
    std::uint8_t code;
    std::uint8_t detail;
    std::string word;
  };
  // Code 4 is split by its detail: 2 means the operation is not supported, while 0 and 3 both mean
  // an unknown ref. Detail 1 is absent because it gives a fault, as do codes 5 and 12 to 15. For
  // code 10, detail 6 stands for capability_boundary.
  const std::vector<CodeCase> cases{
      {4, 2, "operation_not_supported"}, {4, 0, "unknown_ref"}, {4, 3, "unknown_ref"},
      {6, 0, "selection_target_invalid"}, {7, 0, "value_unobserved"}, {8, 0, "outcome_already_satisfied"},
      {9, 0, "outcome_incompatible"}, {10, 6, "task_effect_mismatch"}, {11, 0, "target_incomplete"},
      {16, 0, "verification_not_supported"}, {17, 0, "outside_assignment"}, {18, 0, "budget_exhausted"},
      {19, 0, "target_changed"}, {20, 0, "outcome_not_observed"}, {21, 0, "target_covered"},
      {22, 0, "outcome_unknown"}, {23, 0, "wrong_recipient"},
  };
  const SemanticObservation page = look_page();
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.word);
    const json result = run_refusal(refused_act(page, c.code, kNoOperation, c.detail), page).result;
    EXPECT_EQ(result["code"], c.word);
    EXPECT_EQ(result["status"], "refused");
    // Code 20 is the one case here in which the act did run: the result reports it as executed and
    // no longer claims an unchanged observation, although its status is still refused.
    EXPECT_EQ(result["executed"], c.code == 20);
    EXPECT_EQ(result["observation_unchanged"], c.code != 20);
    // The rejected object belongs to refused operations; with kNoOperation it must be left out
    // even for code 4 detail 2.
    EXPECT_FALSE(result.contains("rejected"));
    std::string guidance = result["guidance"];
    // The pin was taken with the word required_effect in place of the class, so that one pin
    // serves each class. The effect name is put back to that word before comparing.
    if (c.code == 10) {
      // The class name stands where the text names the required effect.
      for (std::size_t at = guidance.find("capability_boundary"); at != std::string::npos;
           at = guidance.find("capability_boundary", at)) {
        // 19 is the length of capability_boundary. The replacement does not contain the searched
        // word, so searching again from the same position cannot loop forever.
        guidance.replace(at, 19, "required_effect");
      }
    }
    expect_pinned(guidance, kActionTexts.at(c.word), c.word);
  }
  // Both flags replace the word and text that code 20 would give. The first case sets both, which
  // shows that scrolled wins over search_not_run; the second sets search_not_run alone. The act
  // still counts as executed, since that follows the code and not the word.
  for (const auto& [word, turn_change] : std::vector<std::pair<std::string, std::function<void(ActRefusal&)>>>{
           {"scrolled_enough", [](ActRefusal& a) { a.scrolled = a.search_not_run = true; }},
           {"search_not_run", [](ActRefusal& a) { a.search_not_run = true; }}}) {
    StepRefusal turn = refused_act(page, 20, kNoOperation);
    turn_change(turn.act_refusal);
    const json result = run_refusal(std::move(turn), page).result;
    EXPECT_EQ(result["code"], word);
    EXPECT_EQ(result["executed"], true) << word;
    expect_pinned(result["guidance"].get<std::string>(), kActionTexts.at(word), word);
  }
}

// Detail 4 must appear as purchase both in its own field and inside the sentences, with no
// placeholder left over. The repeat is reported through repeated_target, while the sentence about
// an earlier refusal stays out for code 10.
TEST(ToolResults, AnEffectMismatchNamesTheRequiredClass) {
  const SemanticObservation page = look_page();
  StepRefusal turn = refused_act(page, 10, 0, 4);
  turn.refusal.refused_before = true;
  const json result = run_refusal(std::move(turn), page).result;
  EXPECT_EQ(result["required_effect"], "purchase");
  EXPECT_EQ(result["repeated_target"], true);
  const std::string guidance = result["guidance"];
  EXPECT_EQ(guidance.find("required_effect"), std::string::npos);
  EXPECT_NE(guidance.find("The host read this control's effect as purchase (adding"), std::string::npos);
  EXPECT_NE(guidance.find("with effect set to purchase, the same"), std::string::npos);
  EXPECT_EQ(guidance.find("already refused"), std::string::npos);
}

// Guidance for code 4 detail 2 is the base text followed by advice that depends on the operation,
// what the control advertises and its role. The same target is used throughout, with its
// advertised operations replaced in each case.
TEST(ToolResults, ARefusedOperationRepeatsOnlyTheOperationAndItsTarget) {
  const SemanticObservation page = look_page();
  const std::string base_prefix = "The requested operation is not in the target ref's advertised ops.";
  struct OperationCase {
    std::string name;
    std::uint8_t operation;
    std::uint8_t advertised;
    std::string suffix;
  };
  // Select on a control that takes fill is told to fill, while fill on one that takes click alone
  // is told to click first. Press has no advice, so its guidance ends exactly at byte 511 and
  // substr returns an empty string.
  const std::vector<OperationCase> cases{
      {"select on a text field", 2, kOpClick | kOpFill,
       " This control is a text field with suggestions: it takes fill, not select. Fill it with the text you want; "
       "then, in the fresh look, click the matching suggestion if one appears."},
      {"fill on a clickable", 1, kOpClick,
       " This control cannot be typed into: click it to open its field or picker, then fill the field it opens."},
      {"scroll", 4, kOpClick,
       " Only a ref listed for scroll scrolls. A click, fill or press brings its control into view by itself, so act "
       "on the control directly; to see more of the page, scroll the document ref by a page; to read records already "
       "in your looks, extract."},
      {"press", 3, kOpClick, ""},
  };
  for (const OperationCase& c : cases) {
    SCOPED_TRACE(c.name);
    StepRefusal turn = refused_act(page, 4, c.operation, 2);
    turn.act_refusal.advertised_operations = c.advertised;
    const auto [result, targets] = run_refusal(std::move(turn), page);
    const std::string guidance = result["guidance"];
    EXPECT_TRUE(guidance.starts_with(base_prefix));
    EXPECT_EQ(guidance.substr(kActionTexts.at("operation_not_supported").bytes), c.suffix);
    ASSERT_TRUE(targets);
    // The refusal must also be remembered in the target set. The classification test below shows
    // the effect: a pair recorded there is refused again even if the control advertises the
    // operation.
    EXPECT_TRUE(target_refused(*targets, 12, static_cast<ActOperation>(c.operation)));
  }
  const json result = run_refusal(refused_act(page, 4, 2, 2), page).result;
  // The inner list of click and fill becomes a JSON array, since its elements are plain strings;
  // the outer one becomes an object because each element is a pair starting with a string.
  EXPECT_EQ(result["rejected"], (json{{"advertised_ops", {"click", "fill"}}, {"operation", "select"},
                                      {"target", "@a12"}, {"target_role", "combobox"}}));
  // The default json type sorts its keys, so position 1, just after the opening brace, means that
  // no key sorts before code. It also shows that nothing stands between code, executed and
  // guidance, so a controls key would break the match.
  EXPECT_EQ(result.dump().find("\"code\":\"operation_not_supported\",\"executed\":false,\"guidance\":"), 1u);

  // The suffix stays under an override; refused before adds the sentence for any code but 10.
  StepRefusal scrolled = refused_act(page, 4, 4, 2);
  // Here the flag replaces the base text of code 4 instead of code 20. The parts must come in this
  // order: replaced base, scroll advice, then the sentence about the earlier refusal.
  scrolled.act_refusal.scrolled = true;
  scrolled.refusal.refused_before = true;
  const std::string guidance = run_refusal(std::move(scrolled), page).result["guidance"];
  EXPECT_TRUE(guidance.starts_with("Nothing executed. You scrolled this page several times in a row"));
  EXPECT_TRUE(guidance.ends_with("to read records already in your looks, extract." + kAlreadyRefused));
}

// Each case must give the same fault and no tool result. The last two named cases use code 19,
// which is a valid refusal on a matching turn, so the differing route or page alone causes the
// fault.
TEST(ToolResults, ARefusalThatDoesNotApplyIsHandedToTheController) {
  const SemanticObservation page = look_page();
  const BoundObservation bound = bound_page();
  ModelRoute changed = full_route();
  // One differing flag is enough for the route to count as changed from the one the turn was made
  // on.
  changed.read_offered = true;
  struct Refused {
    std::string name;
    std::uint8_t code;
    std::uint8_t detail;
    ModelRoute route;
    SemanticObservation fresh;
  };
  std::vector<Refused> cases{{"code 4 detail 1", 4, 1, full_route(), page},
                             {"code 5", 5, 0, full_route(), page},
                             {"code 3", 3, 0, full_route(), page},
                             {"code 24", 24, 0, full_route(), page},
                             {"changed route", 19, 0, changed, page},
                             {"stale acknowledgement", 19, 0, full_route(), look_page(ScopeKind::Initial, 9)}};
  // Both ends are included, so this adds four cases: 12, 13, 14 and 15.
  for (std::uint8_t code = 12; code <= 15; ++code) cases.push_back({"code 12..15", code, 0, full_route(), page});
  for (const Refused& c : cases) {
    auto result = refusal_tool_result(refused_act(page, c.code, 0, c.detail), inputs_for(c.fresh, bound, c.route));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), (TurnFault{6, 21})) << c.name;
  }
}

// 15 public editable fields, the 2nd, 6th, 10th and 14th of them empty; a sensitive and a secret one; a listbox
// with two options; a long value.
std::vector<NodeRow> form_rows() {
  // Rows name their parent by index from 0, while refs count from 1: the listbox is row 18, its
  // children are rows 19 and 20, and their refs are @a20 and @a21. Adding a row before the listbox
  // shifts both the parent numbers and the expected refs.
  std::vector<NodeRow> rows{{.role = SemanticRole::Document, .name = "Booking"}};
  for (int i = 0; i < 15; ++i) {
    NodeRow field{.role = i % 2 == 0 ? SemanticRole::Textbox : SemanticRole::Combobox, .parent = 0,
                  .name = "Field " + std::to_string(i), .operations = kOpFill};
    // Fields 1, 5, 9 and 13 get no value at all. Field 0 gets 1,100 bytes, more than the 1,024
    // that a result shows of a value.
    if (i % 4 != 1) field.value = std::string(i == 0 ? 1'100 : 3, 'v');
    rows.push_back(field);
  }
  rows.push_back({.role = SemanticRole::Textbox, .parent = 0, .name = "Card", .value = std::string("4111"),
                  .operations = kOpFill, .sensitivity = Sensitivity::Sensitive});
  // Has no value, so it would rank among the empty fields at the front of the list if secret
  // fields were not skipped.
  rows.push_back({.role = SemanticRole::Password, .parent = 0, .name = "PIN", .operations = kOpFill,
                  .sensitivity = Sensitivity::Secret});
  rows.push_back({.role = SemanticRole::Listbox, .parent = 0, .name = "Cities"});
  rows.push_back({.role = SemanticRole::Option, .parent = 18, .name = "Oslo", .operations = kOpClick});
  // A button and not an option, yet it is expected among the choices: being a clickable child of
  // the listbox is enough.
  rows.push_back({.role = SemanticRole::Button, .parent = 18, .name = "Bergen", .operations = kOpClick});
  return rows;
}

// The list holds 12 of the 15 public fields: the four empty ones in page order, then the first
// eight filled ones. Fields 11, 12 and 14 no longer fit.
TEST(ToolResults, ALookRefusalListsThePagesPublicFieldsEmptyOnesFirst) {
  const SemanticObservation page = look_page(ScopeKind::Initial, 8, form_rows());
  const BoundObservation bound = bound_page();
  const ModelRoute route = full_route();
  auto checkpoint = look_refusal_result(turn_on(page, BrowserTool::Snapshot, route), inputs_for(page, bound, route),
                                        LookRefusalReason::PageUnchanged);
  ASSERT_TRUE(checkpoint);
  const json result = json::parse(checkpoint->looks.back().output);
  EXPECT_EQ(result["status"], "current_look");
  const json& fields = result["controls"]["fields"];
  ASSERT_EQ(fields.size(), 12u);
  std::vector<std::string> names;
  for (const json& field : fields) names.push_back(field["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Field 1", "Field 5", "Field 9", "Field 13", "Field 0", "Field 2",
                                             "Field 3", "Field 4", "Field 6", "Field 7", "Field 8", "Field 10"}));
  // An empty field carries the empty flag and no value key. Field 1 is row 2, hence @a3.
  EXPECT_EQ(fields[0], (json{{"empty", true}, {"name", "Field 1"}, {"ref", "@a3"}, {"role", "combobox"}}));
  EXPECT_EQ(fields[4]["value"], std::string(1'024, 'v'));
  EXPECT_EQ(result["controls"]["choices"], (json{"@a20", "@a21"}));
  // Searches the whole output and not just the field list, so that the sensitive value and the
  // secret field's name cannot turn up elsewhere in it either.
  EXPECT_EQ(checkpoint->looks.back().output.find("4111"), std::string::npos);
  EXPECT_EQ(checkpoint->looks.back().output.find("PIN"), std::string::npos);

  // A two-byte character across byte 1,024 is left out whole.
  const SemanticObservation split = look_page(ScopeKind::Initial, 8,
                                              {{.role = SemanticRole::Document, .name = "Note"},
                                               {.role = SemanticRole::Textbox,
                                                .parent = 0,
                                                .name = "Text",
                                                .value = std::string(1'023, 'v') + "\xC3\xA9tail",
                                                .operations = kOpFill}});
  auto cut = look_refusal_result(turn_on(split, BrowserTool::Snapshot, route), inputs_for(split, bound, route),
                                 LookRefusalReason::NoProgress);
  ASSERT_TRUE(cut);
  // The character takes bytes 1,024 and 1,025. Cutting at 1,024 would leave its first byte alone,
  // which is invalid UTF-8 and not valid JSON text, so the value ends at 1,023.
  EXPECT_EQ(json::parse(cut->looks.back().output)["controls"]["fields"][0]["value"], std::string(1'023, 'v'));
}

// Walks the reasons by number. Statuses differ for reason 0 and reason 4, controls are present
// from reason 4 on, and restoring the initial look is marked unavailable for 4 to 6 but not for 7,
// no_progress.
TEST(ToolResults, EachLookRefusalReasonHasItsTextStatusAndControls) {
  const SemanticObservation page = look_page();
  const BoundObservation bound = bound_page();
  const ModelRoute route = full_route();
  for (std::uint8_t reason = 0; reason < kLookTexts.size(); ++reason) {
    const auto& [word, pin] = kLookTexts[reason];
    SCOPED_TRACE(word);
    DecidedTurn turn = turn_on(page, BrowserTool::Snapshot, route);
    turn.act_targets = target_set_for_observation(page);
    auto checkpoint = look_refusal_result(std::move(turn), inputs_for(page, bound, route),
                                          static_cast<LookRefusalReason>(reason));
    ASSERT_TRUE(checkpoint);
    const json result = json::parse(checkpoint->looks.back().output);
    EXPECT_EQ(result["code"], word);
    expect_pinned(result["guidance"].get<std::string>(), pin, word);
    EXPECT_EQ(result["executed"], false);
    EXPECT_EQ(result["observation_unchanged"], true);
    EXPECT_EQ(result["status"], reason == 0 ? "form_plan_needed" : reason == 4 ? "current_look" : "refused");
    EXPECT_EQ(result.contains("controls"), reason >= 4);
    // Controls stay present with an empty choices array when the page has nothing to choose from;
    // the key is not dropped.
    if (reason >= 4) EXPECT_EQ(result["controls"]["choices"], json::array());
    ASSERT_TRUE(checkpoint->act_targets);
    EXPECT_EQ(checkpoint->act_targets->initial_restore_unavailable, reason >= 4 && reason <= 6);
  }
  auto stale = look_refusal_result(turn_on(page, BrowserTool::Snapshot, route),
                                   inputs_for(look_page(ScopeKind::Initial, 9), bound, route),
                                   LookRefusalReason::LookedEnough);
  EXPECT_EQ(stale.error(), (TurnFault{6, 21}));
}

}  // namespace tool_results_test

namespace tool_results_test {

namespace wires = nomvel::agentic::wires;

// Stands in for the preparation step with answers set by each case. With both optionals empty it
// accepts everything. A set refusal is returned before the batch is recorded, so prepared lists
// accepted batches only; it is mutable because the overridden method is const.
class ScriptedActPreparation final : public ActPreparation {
 public:
  std::optional<std::pair<std::uint8_t, std::uint8_t>> refusal{};
  std::optional<std::uint8_t> approval_failure{};
  mutable std::vector<ActionBatch> prepared{};
  std::expected<std::uint64_t, std::pair<std::uint8_t, std::uint8_t>> prepare_semantic_action(
      const SemanticObservation&, const ActionBatch& batch) const override {
    if (refusal) return std::unexpected(*refusal);
    prepared.push_back(batch);
    return 41;
  }
  std::optional<std::uint8_t> approval_check_failure(const SemanticObservation&, std::uint64_t) const override {
    return approval_failure;
  }
};

// Refs: 1 document, 2 a combobox taking click and fill, 3 a listbox, 4 its option, 5 a button.
const std::vector<NodeRow> kActRows{
    {.role = SemanticRole::Document, .name = "Shop"},
    {.role = SemanticRole::Combobox, .parent = 0, .name = "City", .operations = kOpClick | kOpFill},
    {.role = SemanticRole::Listbox, .parent = 0, .name = "Sizes"},
    {.role = SemanticRole::Option, .parent = 2, .name = "M", .operations = kOpClick},
    {.role = SemanticRole::Button, .parent = 0, .name = "Buy", .operations = kOpClick}};

// The default option 0 names no row, as refs start at 1; a select has to pass its option's ref.
TypedAction act_step(ActionKind kind, std::uint16_t target, wires::ActionEffect effect = wires::ActionEffect::Read,
                     std::uint16_t option = 0) {
  TypedAction action;
  action.kind = kind;
  action.target = target;
  action.option = option;
  action.effect = effect;
  return action;
}

// Covers the three outcomes of classify_proposed_act: an act ready to run, a refusal to report to
// the model, and a fault. The variant in each case says which one is expected and so which checks
// run.
TEST(ToolResults, AProposedActIsPreparedOrClassifiedAsItsRefusal) {
  const SemanticObservation page = look_page(ScopeKind::Initial, 8, kActRows);
  const ModelRoute route = full_route();
  struct ClassifyCase {
    std::string name;
    TypedAction action;
    std::function<void(DecidedTurn&, ScriptedActPreparation&)> change{};
    std::variant<TurnFault, ClassifiedRefusal, PreparedAct> expected{};
  };
  // Arguments follow the order code, ref, advertised operations, role, operation, detail.
  // Operation is the plain number, so 2 is select and 1 is fill.
  const auto refusal = [](std::uint8_t code, std::uint16_t ref, std::uint8_t advertised, SemanticRole role,
                          std::uint8_t operation, std::uint8_t detail) {
    return ClassifiedRefusal{.code = code,
                             .act = ActRefusal{.target_ref = ref, .advertised_operations = advertised,
                                               .role = static_cast<std::uint8_t>(role), .operation = operation,
                                               .detail = detail}};
  };
  // A Read select on listbox 3 with option 4 is prepared as a click on 4. With an ExternalWrite
  // effect it stays a select, and as the listbox advertises nothing it is refused with code 4
  // detail 2. Preparation refusal 6 with detail 3 is passed on unchanged, but 4 with detail 1 and
  // 13 become faults whose second number is that code. Approval failure 7 becomes refusal 11,
  // while failure 3 leaves the act prepared.
  const std::vector<ClassifyCase> cases{
      {"a click", act_step(ActionKind::Click, 5), {},
       PreparedAct{.prepared = 41, .target_ref = 5, .advertised_operations = kOpClick, .role = SemanticRole::Button,
                   .operation = ActOperation::Click}},
      {"a listbox select becomes a click on its option", act_step(ActionKind::Select, 3, wires::ActionEffect::Read, 4),
       {},
       PreparedAct{.prepared = 41, .target_ref = 4, .advertised_operations = kOpClick, .role = SemanticRole::Option,
                   .operation = ActOperation::Click}},
      {"a consequential select stays a select",
       act_step(ActionKind::Select, 3, wires::ActionEffect::ExternalWrite, 4), {},
       refusal(4, 3, 0, SemanticRole::Listbox, 2, 2)},
      {"an operation not advertised", act_step(ActionKind::Fill, 5), {},
       refusal(4, 5, kOpClick, SemanticRole::Button, 1, 2)},
      {"another effect than required", act_step(ActionKind::Click, 5),
       [](DecidedTurn& t, ScriptedActPreparation&) { t.act_targets->effect = 4; },
       refusal(10, 5, kOpClick, SemanticRole::Button, 0, 4)},
      {"a refused pair", act_step(ActionKind::Click, 5),
       [](DecidedTurn& t, ScriptedActPreparation&) {
         // The button does advertise click, so the expected refusal can come only from the
         // remembered pair.
         remember_refused_target(*t.act_targets, t.act_targets->observation.ids, 5, ActOperation::Click);
       },
       refusal(4, 5, kOpClick, SemanticRole::Button, 0, 2)},
      {"a preparation refusal taken over", act_step(ActionKind::Click, 5),
       [](DecidedTurn&, ScriptedActPreparation& p) { p.refusal = std::pair{std::uint8_t{6}, std::uint8_t{3}}; },
       refusal(6, 5, kOpClick, SemanticRole::Button, 0, 3)},
      {"code 4 detail 1 is a fault", act_step(ActionKind::Click, 5),
       [](DecidedTurn&, ScriptedActPreparation& p) { p.refusal = std::pair{std::uint8_t{4}, std::uint8_t{1}}; },
       TurnFault{24, 4}},
      {"another preparation refusal is a fault", act_step(ActionKind::Click, 5),
       [](DecidedTurn&, ScriptedActPreparation& p) { p.refusal = std::pair{std::uint8_t{13}, std::uint8_t{0}}; },
       TurnFault{24, 13}},
      {"an incomplete approval", act_step(ActionKind::Click, 5),
       [](DecidedTurn&, ScriptedActPreparation& p) { p.approval_failure = 7; },
       refusal(11, 5, kOpClick, SemanticRole::Button, 0, 0)},
      {"another approval failure", act_step(ActionKind::Click, 5),
       [](DecidedTurn&, ScriptedActPreparation& p) { p.approval_failure = 3; },
       PreparedAct{.prepared = 41, .target_ref = 5, .advertised_operations = kOpClick, .role = SemanticRole::Button,
                   .operation = ActOperation::Click}},
      {"not an act", act_step(ActionKind::Click, 5),
       [](DecidedTurn& t, ScriptedActPreparation&) { t.tool = static_cast<std::uint8_t>(BrowserTool::Snapshot); },
       TurnFault{24, 4}},
      {"a stale acknowledgement", act_step(ActionKind::Click, 5),
       [](DecidedTurn& t, ScriptedActPreparation&) { t.shown.generation += 1; }, TurnFault{24, 7}},
  };
  for (const ClassifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Turn and preparation are built anew for each case because the change function alters them;
    // shared ones would carry a remembered refusal or a scripted failure into the next case.
    DecidedTurn turn = turn_on(page, BrowserTool::Act, route);
    turn.act_targets = target_set_for_observation(page);
    ScriptedActPreparation preparation;
    // Some cases leave change empty, and calling an empty std::function throws.
    if (c.change) c.change(turn, preparation);
    const auto classified = classify_proposed_act(turn, ActionBatch{.actions = {c.action}}, page, route, preparation);
    if (const auto* fault = std::get_if<TurnFault>(&c.expected)) {
      ASSERT_FALSE(classified);
      EXPECT_EQ(classified.error(), *fault);
    } else if (const auto* refused = std::get_if<ClassifiedRefusal>(&c.expected)) {
      ASSERT_TRUE(classified);
      ASSERT_TRUE(std::holds_alternative<ClassifiedRefusal>(*classified));
      const auto& got = std::get<ClassifiedRefusal>(*classified);
      EXPECT_EQ(got.code, refused->code);
      EXPECT_EQ(got.act.target_ref, refused->act.target_ref);
      EXPECT_EQ(got.act.advertised_operations, refused->act.advertised_operations);
      EXPECT_EQ(got.act.role, refused->act.role);
      EXPECT_EQ(got.act.operation, refused->act.operation);
      EXPECT_EQ(got.act.detail, refused->act.detail);
    } else {
      ASSERT_TRUE(classified);
      ASSERT_TRUE(std::holds_alternative<PreparedAct>(*classified));
      const auto& got = std::get<PreparedAct>(*classified);
      const auto& want = std::get<PreparedAct>(c.expected);
      EXPECT_EQ(got.target_ref, want.target_ref);
      EXPECT_EQ(got.advertised_operations, want.advertised_operations);
      EXPECT_EQ(got.role, want.role);
      EXPECT_EQ(got.operation, want.operation);
      // Exactly one batch must have reached the preparation, and its target must be the final one:
      // 4 for the listbox select, not the 3 that was proposed.
      ASSERT_EQ(preparation.prepared.size(), 1u);
      EXPECT_EQ(preparation.prepared[0].actions[0].target, want.target_ref);
    }
  }
  // The route is an argument of the call and not part of the turn, so this check stands outside
  // the table, whose change function cannot reach it. It has its own fault number, 5, apart from
  // the 7 of a stale acknowledgement.
  ModelRoute changed = route;
  changed.read_offered = true;
  DecidedTurn turn = turn_on(page, BrowserTool::Act, route);
  EXPECT_EQ(classify_proposed_act(turn, ActionBatch{.actions = {act_step(ActionKind::Click, 5)}}, page, changed,
                                  ScriptedActPreparation{})
                .error(),
            (TurnFault{24, 5}));
}

}  // namespace tool_results_test
