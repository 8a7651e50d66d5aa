#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_protocol/fresh_look_fixtures.hpp"
#include "nomvel/agentic/agent_protocol/turn_continuation.hpp"

namespace turn_continuation_test {

using namespace fresh_look_fixtures;

PlanningStep look_of(std::size_t result_bytes, std::string call_id = "call_1") {
  return PlanningStep{.call = PendingCall{.call_id = std::move(call_id), .tool = BrowserTool::Locate,
                                          .arguments = R"({"query":"x"})", .output_items = std::nullopt},
                      .output = std::string(result_bytes, 'r')};
}

ObservationCheckpoint checkpoint_holding(const std::vector<std::size_t>& results) {
  auto made = make_checkpoint("owner", "page", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(made);
  ObservationCheckpoint checkpoint = std::move(*made);
  for (const std::size_t bytes : results) {
    auto appended = append_look(std::move(checkpoint), look_of(bytes));
    EXPECT_TRUE(appended);
    checkpoint = std::move(*appended);
  }
  return checkpoint;
}

std::vector<bool> retired(const ObservationCheckpoint& checkpoint) {
  std::vector<bool> out;
  for (const PlanningStep& look : checkpoint.looks) out.push_back(look.output == kRetiredLookResult);
  return out;
}

TEST(TurnContinuation, OldLookResultsRetireOnlyUntilTheConversationFitsAgain) {
  EXPECT_EQ(kRetiredLookResult.size(), 88u);
  struct RetireCase {
    std::string name;
    std::vector<std::size_t> held;
    std::vector<bool> retired;  // after one more small look
  };
  const std::vector<RetireCase> cases{
      {"two newest keep theirs", {20'000, 20'000, 20'000}, {true, false, false, false}},
      {"88 bytes are never replaced", {88, 20'000, 20'000, 20'000}, {false, true, false, false, false}},
      {"stops at 24,576", {7'000, 7'000, 7'000, 7'000, 7'000, 7'000, 7'000, 7'000},
       {true, true, true, true, true, false, false, false, false}},
      {"under 49,152 nothing retires", {16'000, 16'000, 16'000}, {false, false, false, false}},
  };
  for (const RetireCase& c : cases) {
    SCOPED_TRACE(c.name);
    ObservationCheckpoint checkpoint = checkpoint_holding(c.held);
    auto appended = append_look(std::move(checkpoint), look_of(100, "call_new"));
    ASSERT_TRUE(appended);
    EXPECT_EQ(retired(*appended), c.retired);
    std::uint64_t total = 9;  // "owner" and "page"
    for (const PlanningStep& look : appended->looks) {
      total += look.call.call_id.size() + look.call.arguments.size() + look.output.size();
    }
    EXPECT_EQ(appended->total_bytes, total);
  }
}

TEST(TurnContinuation, AFullConversationRefusesTheLook) {
  ObservationCheckpoint full = checkpoint_holding(std::vector<std::size_t>(64, 10));
  EXPECT_EQ(append_look(std::move(full), look_of(10)).error(), kContinueFull);
  EXPECT_TRUE(append_look(checkpoint_holding(std::vector<std::size_t>(63, 10)), look_of(10)));

  // Nothing left to retire: a main text near the bound leaves no room.
  auto near = make_checkpoint("owner", std::string(32'768, 'm'), std::string(43'008, 'n'), std::nullopt,
                              PlanningStepHistory{.notes = {std::string(186'000, 's')}, .addendum = ""});
  ASSERT_TRUE(near);
  EXPECT_EQ(append_look(std::move(*near), look_of(400)).error(), kContinueFull);
}

class ScriptedContinuationChecks final : public ContinuationChecks {
 public:
  bool usable = true;
  bool node_matches = true;
  bool archivable = true;
  bool locate_answer_usable(const LocateOutcome&) const override { return usable; }
  bool extraction_node_matches(const ExtractionRequest&, const ObservationAck&,
                               std::uint16_t) const override {
    return node_matches;
  }
  bool archive_check_extraction(const ExtractOutcome&) const override { return archivable; }
};

TEST(TurnContinuation, EachContinuationCheckRefusesAtTheFirstConditionThatFails) {
  const SemanticObservation page = look_page();
  const ModelRoute route = full_route();
  ModelRoute changed = route;
  changed.read_offered = true;
  const ModelSafeTextCheck safe = [](std::string_view) { return true; };
  const std::string plan_text = R"({"fields":[{"target":"@a2","value":"Oslo"}]})";
  const FormPlan plan{.fields = {FormPlanField{.value = "Oslo", .target = 2}}};

  struct Inputs {
    DecidedTurn turn{};
    ModelRoute route{};
    ScriptedContinuationChecks checks{};
    TurnPageRecord outcome_page{};
    ObservationAck outcome_ack{};
    std::string address = "https://shop.example/b";
    FormPlan ran{};
  };
  using Check = std::function<std::uint8_t(Inputs&)>;  // 0: continued
  const auto code = [](const auto& result) -> std::uint8_t { return result ? 0 : result.error(); };
  struct CheckCase {
    std::string name;
    BrowserTool tool;
    Check check;
  };
  const std::vector<CheckCase> checks{
      {"locate", BrowserTool::Locate,
       [&](Inputs& in) {
         return code(continue_after_locate(std::move(in.turn), {.page = in.outcome_page, .observation = in.outcome_ack},
                                           in.route, in.checks));
       }},
      {"extract", BrowserTool::Extract,
       [&](Inputs& in) {
         return code(continue_after_extract(std::move(in.turn),
                                            {.page = in.outcome_page, .request = {.schema_id = 4},
                                             .observation = in.outcome_ack},
                                            in.route, in.checks));
       }},
      {"form", BrowserTool::FillForm,
       [&](Inputs& in) { return code(continue_after_form(std::move(in.turn), in.ran, page, in.route, safe)); }},
      {"screenshot", BrowserTool::Screenshot,
       [&](Inputs& in) {
         TurnPageRecord later = in.outcome_page;
         later.step_counter += 1;
         return code(continue_after_screenshot(std::move(in.turn), {.page = later, .observation = in.outcome_ack},
                                               in.route));
       }},
      {"page step", BrowserTool::Act,
       [&](Inputs& in) {
         return code(continue_after_page_step(std::move(in.turn), {.address = in.address, .observation = in.outcome_ack},
                                              in.route));
       }},
      {"navigate", BrowserTool::Navigate,
       [&](Inputs& in) {
         return code(continue_after_navigate(std::move(in.turn), {.address = in.address, .observation = in.outcome_ack},
                                             in.route));
       }},
      {"back", BrowserTool::Back,
       [&](Inputs& in) {
         return code(continue_after_back(std::move(in.turn), {.address = in.address, .observation = in.outcome_ack},
                                         in.route));
       }},
  };
  struct Change {
    std::string name;
    std::function<void(Inputs&)> apply;
    std::map<std::string, std::uint8_t> codes;  // per check; a check not named continues
  };
  const std::map<std::string, std::uint8_t> all_five{{"locate", 5}, {"extract", 5}, {"form", 5}, {"screenshot", 5},
                                                     {"page step", 5}, {"navigate", 5}, {"back", 5}};
  const std::vector<Change> changes{
      {"as decided", [](Inputs&) {}, {}},
      // The route goes first: a wrong tool and a stale outcome as well still give 5.
      {"route changed", [&](Inputs& in) {
         in.route = changed;
         in.turn.tool = static_cast<std::uint8_t>(BrowserTool::ResumeAfterHuman);
         in.outcome_ack.digest[0] ^= 1;
       }, all_five},
      {"wrong tool", [](Inputs& in) { in.turn.tool = static_cast<std::uint8_t>(BrowserTool::ResumeAfterHuman); },
       {{"locate", 4}, {"extract", 4}, {"form", 12}, {"screenshot", 4}, {"page step", 4}, {"navigate", 4},
        {"back", 4}}},
      {"another page", [](Inputs& in) { in.outcome_page.tab_counter += 1; },
       {{"locate", 6}, {"extract", 6}, {"screenshot", 6}}},
      {"another observation", [](Inputs& in) { in.outcome_ack.generation += 1; },
       {{"locate", 7}, {"extract", 7}, {"screenshot", 7}, {"page step", 7}, {"navigate", 7}, {"back", 7}}},
      {"later checks fail", [](Inputs& in) {
         in.checks.usable = false;
         in.checks.archivable = false;
       }, {{"locate", 8}, {"extract", 8}}},
      {"another plan ran", [](Inputs& in) { in.ran.fields[0].value = "Bergen"; }, {{"form", 12}}},
      {"another address", [](Inputs& in) { in.address = "https://shop.example/c"; }, {{"navigate", 4}}},
      {"screenshot not newer", [](Inputs& in) { in.outcome_page.step_counter -= 1; }, {{"screenshot", 6}}},
  };
  for (const Change& change : changes) {
    for (const CheckCase& c : checks) {
      SCOPED_TRACE(change.name + " / " + c.name);
      Inputs in{.turn = turn_on(page, c.tool, route), .route = route, .ran = plan};
      in.turn.arguments = plan_text;
      in.turn.extraction = ExtractionRequest{.schema_id = 4};
      if (c.tool == BrowserTool::Navigate) in.turn.requested_address = "https://shop.example/b";
      in.outcome_page = in.turn.page;
      in.outcome_ack = in.turn.shown;
      change.apply(in);
      const auto expected = change.codes.find(c.name);
      EXPECT_EQ(c.check(in), expected == change.codes.end() ? 0 : expected->second);
    }
  }
}

ToolResultInputs result_inputs(const SemanticObservation& page, const BoundObservation& bound,
                               const ModelRoute& route) {
  return ToolResultInputs{.snapshot = page,
                          .observation = bound,
                          .route = route,
                          .call = PendingCall{.call_id = "call_7", .tool = BrowserTool::Wait, .arguments = "{}",
                                              .output_items = std::nullopt},
                          .navigation = std::nullopt};
}

TEST(TurnContinuation, AnUnreadableCallIsAnsweredWithItsFailureText) {
  const SemanticObservation page = look_page();
  const BoundObservation bound = bound_page();
  const ModelRoute route = full_route();
  const std::string failure = "invalid_tool_call: nothing ran. The wait call was refused: \"x\".";
  DecidedTurn turn = turn_on(page, BrowserTool::Wait, route);
  turn.inspection = progress_of(page, 2);
  auto result = invalid_tool_call_result(std::move(turn), result_inputs(page, bound, route), failure);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->looks.size(), 1u);
  EXPECT_EQ(result->looks[0].output, nlohmann::json({{"executed", false}, {"guidance", failure},
                                                     {"status", "invalid_tool_call"}})
                                         .dump());
  EXPECT_EQ(result->main_text, "CSEM3 fresh page");
  EXPECT_EQ(result->inspection->captures.size(), 2u);

  ModelRoute no_wait = route;
  no_wait.wait_offered = false;
  no_wait.tool_profile = BrowserToolProfile::ProposeAction;
  ModelRoute changed = route;
  changed.read_offered = true;
  struct Refused {
    std::string name;
    ModelRoute decided;
    ModelRoute current;
    SemanticObservation fresh;
  };
  for (const Refused& c : {Refused{"tool not offered", no_wait, no_wait, page},
                           Refused{"route changed", route, changed, page},
                           Refused{"stale acknowledgement", route, route, look_page(ScopeKind::Initial, 9)}}) {
    auto refused = invalid_tool_call_result(turn_on(page, BrowserTool::Wait, c.decided),
                                            result_inputs(c.fresh, bound, c.current), failure);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), (TurnFault{6, 21})) << c.name;
  }
}

TEST(TurnContinuation, AWaitOutcomeReplacesTheObservation) {
  const SemanticObservation page = look_page();
  const BoundObservation bound = bound_page();
  const ModelRoute route = full_route();
  const std::string retired = " All prior semantic refs are retired. Use only refs in this replacement observation.";
  struct WaitCase {
    bool satisfied;
    std::string status;
    std::string message;
  };
  for (const WaitCase& c :
       {WaitCase{true, "satisfied", "The requested condition was independently observed in fresh semantic state."},
        WaitCase{false, "timed_out",
                 "The absolute wait deadline elapsed without observing the requested condition. This is not "
                 "condition success; reconsider the next step using the fresh state below."}}) {
    DecidedTurn turn = turn_on(page, BrowserTool::Wait, route);
    turn.inspection = progress_of(page, 2);
    const WaitOutcome outcome{.satisfied = c.satisfied, .observation = turn.shown};
    auto result = wait_outcome_result(std::move(turn), result_inputs(page, bound, route), outcome, std::nullopt);
    ASSERT_TRUE(result) << c.status;
    EXPECT_EQ(result->looks.back().output,
              nlohmann::json({{"guidance", c.message + retired}, {"observation", "CSEM3 fresh page"},
                              {"status", c.status}, {"update", "replace_observation"}})
                  .dump());
    EXPECT_EQ(result->main_text,
              "Prior page observations and their refs are retired. Current browser state follows in the standalone "
              "wait tool result.");
    EXPECT_FALSE(result->inspection);
    EXPECT_TRUE(result->act_targets);
  }
  DecidedTurn carried = turn_on(page, BrowserTool::Wait, route);
  carried.act_targets = target_set_for_observation(page);
  carried.act_targets->carried_forward = true;
  const WaitOutcome outcome{.satisfied = true, .observation = carried.shown};
  EXPECT_EQ(wait_outcome_result(std::move(carried), result_inputs(page, bound, route), outcome, std::nullopt).error(),
            (TurnFault{6, 21}));
  EXPECT_EQ(wait_outcome_result(turn_on(page, BrowserTool::Act, route), result_inputs(page, bound, route), outcome,
                                std::nullopt)
                .error(),
            (TurnFault{6, 21}));
}

}  // namespace turn_continuation_test

namespace turn_continuation_test {

TEST(TurnContinuation, TheNextRequestIsBuiltFromTheCheckpointAndItsLooks) {
  const SemanticObservation page = look_page();
  const BoundObservation bound = bound_page();
  const ModelRoute route = full_route();
  DecidedTurn turn = turn_on(page, BrowserTool::Wait, route);
  turn.step_history.push_back(StepRecord{.text = "opened the timetable"});
  ToolResultInputs inputs = result_inputs(page, bound, route);
  inputs.call.output_items = std::vector<ProviderOutputEntry>{StoredFunctionCall{.id = "fc_7"}};
  inputs.navigation = "NOMVEL_HOST_NAVIGATION_CHECKPOINT_V1\n{}";
  const WaitOutcome outcome{.satisfied = true, .observation = turn.shown};
  auto checkpoint = wait_outcome_result(std::move(turn), std::move(inputs), outcome, std::nullopt);
  ASSERT_TRUE(checkpoint);
  const std::string result = checkpoint->looks.back().output;
  const std::uint64_t total = checkpoint->total_bytes;

  auto conversation = checkpoint_conversation(std::move(*checkpoint), std::make_shared<const std::string>("Find it."));
  ASSERT_TRUE(conversation);
  EXPECT_EQ(conversation->last_step.call.call_id, "call_7");
  EXPECT_TRUE(conversation->steps.empty());
  EXPECT_EQ(conversation->checkpoint->text, "NOMVEL_HOST_NAVIGATION_CHECKPOINT_V1\n{}");
  EXPECT_EQ(conversation->size, total);
  auto body = build_planning_request(route, *conversation);
  ASSERT_TRUE(body) << int(body.error().fault_class) << "/" << int(body.error().code);
  bool answered = false;
  for (const nlohmann::json& item : nlohmann::json::parse(*body).at("input")) {
    answered = answered || (item.value("type", "") == "function_call_output" && item.value("output", "") == result);
  }
  EXPECT_TRUE(answered) << *body;

  auto bare = make_checkpoint("owner", "page", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(checkpoint_conversation(std::move(*bare), nullptr));
}

}  // namespace turn_continuation_test

namespace turn_continuation_test {

class ScriptedHostRule final : public SameSiteHostRule {
 public:
  bool same = true;
  mutable int asked = 0;
  bool same_site_hosts(std::string_view, std::string_view) const override {
    ++asked;
    return same;
  }
};

TEST(TurnContinuation, ASnapshotIsOnTheSiteOfAnAddressByTheAddressRuleThenTheHostRule) {
  struct SiteCase {
    std::string name;
    std::string address;
    std::string document;
    bool host_rule;
    bool same;
    int asked;
  };
  const std::vector<SiteCase> cases{
      {"one registrable domain", "https://shop.example.com/item", "https://www.shop.example.com/list", true, true, 1},
      {"the host rule refuses", "https://shop.example.com/item", "https://www.shop.example.com/list", false, false, 1},
      {"another domain", "https://other.example/", "https://www.shop.example/list", true, false, 0},
      {"not secure", "http://shop.example/item", "https://shop.example/list", true, false, 0},
      {"not an address", "shop.example item", "https://shop.example/list", true, false, 0},
      {"a document that is no web page", "https://shop.example/item", "about:blank", true, false, 0},
      {"loopback has no registrable domain", "http://localhost:8080/a", "http://localhost:8080/b", false, true, 0},
  };
  for (const SiteCase& c : cases) {
    SCOPED_TRACE(c.name);
    SemanticObservation page = look_page();
    page.snapshot.frames.front().identity.origin = nomvel::url::parse(c.document).value();
    ScriptedHostRule rule;
    rule.same = c.host_rule;
    EXPECT_EQ(snapshot_same_site(c.address, page, rule), c.same);
    EXPECT_EQ(rule.asked, c.asked);
  }
  SemanticObservation frameless = look_page();
  frameless.snapshot.frames.clear();
  EXPECT_FALSE(snapshot_same_site("https://shop.example/", frameless, ScriptedHostRule{}));
}

}  // namespace turn_continuation_test
