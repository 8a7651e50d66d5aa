#include "nomvel/agentic/agent_protocol/navigation_refusal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_protocol/digest_testing.hpp"
#include "agent_protocol/turn_request_fixtures.hpp"
#include "observation/observation_builder.hpp"
#include "provider_transport/fake_agent_protocol.hpp"

namespace navigation_refusal_test {

using namespace nomvel::agentic::agent_protocol;
using namespace observation_testing;
using fake_agent_protocol::RecordingLedger;
using nlohmann::json;

const std::vector<NodeRow> kRefusalRows{{.role = SemanticRole::Document, .name = "Docs"},
                                        {.role = SemanticRole::Link, .parent = 0, .name = "Next"}};

SemanticObservation refusal_page(std::uint64_t generation = 8) {
  return single_frame_observation(kRefusalRows, initial_request(7, generation));
}

const AgentContextRecord kRefusalContext{.context_id = 9,
                                         .current_decision_index = 3,
                                         .wrap_up = false,
                                         .native_action_budget = std::nullopt,
                                         .per_call_input_token_limit = 200'000,
                                         .per_call_output_token_limit = 8'000};

RenderedObservation rendered(std::string text) {
  RenderedObservation observation;
  observation.text = std::move(text);
  return observation;
}

// Everything the refusal is given, each part changeable by a case.
struct RefusalInputs {
  RecordingLedger ledger;
  SemanticObservation snapshot = refusal_page();
  RenderedObservation observation = rendered("CSEM3 current page");
  ModelRoute route = turn_request_fixtures::responses_route();
  AgentStepState state;
  std::uint8_t navigation_answer = kNavigationStateValid;

  RefusalInputs() {
    state.pending = turn_request_fixtures::responses_step("call_nav", "").call;
    state.pending.tool = BrowserTool::Navigate;
    state.pending.arguments = R"({"url":"https://docs.example/next"})";
    state.conversation = turn_request_fixtures::conversation_with(turn_request_fixtures::responses_step("c1", "ok"));
    state.route = route;
    state.acknowledged = observation_ack_digest(snapshot);
    state.navigation_refusal = NavigationRefusalReason::BudgetSpent;
  }

  std::expected<PreparedTurn, TurnFault> build() {
    const NavigationStateCheck check = [answer = navigation_answer](const TurnPageRecord&) { return answer; };
    const TurnPreparation page{.ledger = ledger, .context = kRefusalContext, .grant = {},
                               .navigation_state_unchanged = check};
    DecisionRecord decision{.identity = {.run = ledger.run, .context_id = 9, .grant_id = 1, .decision_index = 2}};
    return build_navigation_refusal_turn(page, std::move(decision), snapshot, std::move(observation), route,
                                         std::move(state));
  }
};

ActionProgressRecord record_of(const SemanticObservation& snapshot) {
  return ActionProgressRecord{.progress = {},
                              .observation_generation = snapshot.header.generation,
                              .frame_generation = snapshot.snapshot.frames.front().generation,
                              .ack_digest = observation_ack_digest(snapshot).digest};
}

TEST(NavigationRefusal, EachReasonAnswersWithItsCodeAndGuidanceInKeyOrder) {
  EXPECT_EQ(navigation_refusal_result(NavigationRefusalReason::BudgetSpent),
            R"({"code":"navigation_budget_spent","executed":false,"guidance":"No navigation occurred. Every page )"
            R"(visit of this task is used. Extract what the observed pages show now; report what is missing rather )"
            R"(than navigating further.","observation_unchanged":true,"status":"refused"})");
  // The texts are pinned by length and SHA-256.
  struct Case {
    NavigationRefusalReason reason;
    std::string code;
    std::size_t guidance_bytes;
    std::string guidance_sha256;
  };
  const std::vector<Case> cases{
      {NavigationRefusalReason::UnobservedTarget, "unobserved_navigation_target", 374,
       "cd9f09dea7513ca8996df4680f99d6162d9995bb1d18fc9fe47ee963707bca4a"},
      {NavigationRefusalReason::OutsideTask, "navigation_outside_task", 312,
       "492c4cd064d4155e0748ec4882bc9b5cabe8562e256af137d532fd8658f5680e"},
      {NavigationRefusalReason::AlreadyOnDocument, "already_on_document", 654,
       "198513b84ea7db5c0bd79cdb7828f969769e7f17546cc208d064f74d894fadbc"},
      {NavigationRefusalReason::DestinationVisited, "destination_visited", 153,
       "4f25eb9a0e89920463dac7f2c16748a805dd5efd0258bf0c35ea784c014e059d"},
      {NavigationRefusalReason::Redirected, "navigation_redirected", 248,
       "3da333b54888bf5cbb8c3351db5f2736c02c9777f71db8095a2352d6230ff755"},
      {NavigationRefusalReason::BudgetSpent, "navigation_budget_spent", 159,
       "f6251fa7a98609e59173e4786ae6ae8f33575d54f28d690369d41ee9f7953b51"},
  };
  for (const Case& c : cases) {
    const std::string result = navigation_refusal_result(c.reason);
    EXPECT_EQ(result, R"({"code":")" + c.code + R"(","executed":false,"guidance":")" +
                          std::string(navigation_refusal_guidance(c.reason)) +
                          R"(","observation_unchanged":true,"status":"refused"})")
        << c.code;
    EXPECT_EQ(navigation_refusal_code(c.reason), c.code);
    EXPECT_EQ(navigation_refusal_guidance(c.reason).size(), c.guidance_bytes) << c.code;
    EXPECT_EQ(agent_protocol_testing::hex(agent_protocol_testing::sha256(navigation_refusal_guidance(c.reason))),
              c.guidance_sha256)
        << c.code;
  }
}

TEST(NavigationRefusal, TheRefusalAnswersThePendingCallInTheNextTurn) {
  RefusalInputs inputs;
  inputs.state.action_progress = record_of(inputs.snapshot);
  inputs.state.navigation_refusal = NavigationRefusalReason::AlreadyOnDocument;
  const auto prepared = inputs.build();
  ASSERT_TRUE(prepared) << int(prepared.error().fault_class) << "/" << int(prepared.error().code);
  const PlanningConversation& conversation = prepared->state.conversation;
  EXPECT_EQ(conversation.observation, "CSEM3 current page");
  EXPECT_EQ(conversation.last_step.call.call_id, "call_nav");
  EXPECT_EQ(conversation.last_step.output, navigation_refusal_result(NavigationRefusalReason::AlreadyOnDocument));
  ASSERT_EQ(conversation.steps.size(), 1u);
  EXPECT_EQ(conversation.steps[0].call.call_id, "c1");
  EXPECT_EQ(inputs.ledger.admission_requests, 1);

  const json body = json::parse(prepared->body);
  bool answered = false;
  for (const json& item : body.at("input")) {
    if (item.value("type", "") == "function_call_output" && item.value("call_id", "") == "call_nav") {
      answered = item.at("output") == conversation.last_step.output;
    }
  }
  EXPECT_TRUE(answered);
  // Not a form turn: the full tool list stays.
  EXPECT_GT(turn_request_fixtures::tool_names(body).size(), 2u);
}

TEST(NavigationRefusal, StaleStateIsRefusedWithNothingSent) {
  struct Case {
    std::string name;
    std::function<void(RefusalInputs&)> change;
    TurnFault fault;
  };
  const std::vector<Case> cases{
      {"output-token limit one higher", [](RefusalInputs& in) { in.route.output_token_limit += 1; }, {6, 21}},
      {"a new generation", [](RefusalInputs& in) { in.snapshot = refusal_page(9); }, {6, 21}},
      {"observation of 32,769 bytes", [](RefusalInputs& in) { in.observation.text = std::string(32'769, 'o'); },
       {6, 21}},
      {"action progress of another generation",
       [](RefusalInputs& in) {
         in.state.action_progress = record_of(in.snapshot);
         in.state.action_progress->frame_generation += 1;
       },
       {6, 21}},
      {"action progress of another observation",
       [](RefusalInputs& in) {
         in.state.action_progress = record_of(in.snapshot);
         in.state.action_progress->ack_digest[0] ^= 1;
       },
       {6, 21}},
      {"conversation over its bytes", [](RefusalInputs& in) { in.state.conversation.size = 262'000; }, {6, 21}},
      {"conversation over its steps",
       [](RefusalInputs& in) {
         in.state.conversation.steps.resize(kMaxPlanningSteps, in.state.conversation.last_step);
       },
       {6, 21}},
      {"reason past the table",
       [](RefusalInputs& in) { in.state.navigation_refusal = static_cast<NavigationRefusalReason>(6); }, {6, 21}},
      // The next turn's own fault comes back as its builder reports it.
      {"navigation state moved", [](RefusalInputs& in) { in.navigation_answer = 12; }, {6, 12}},
  };
  for (const Case& c : cases) {
    RefusalInputs inputs;
    c.change(inputs);
    const auto prepared = inputs.build();
    ASSERT_FALSE(prepared) << c.name;
    EXPECT_EQ(prepared.error(), c.fault) << c.name;
    EXPECT_EQ(inputs.ledger.admission_requests, 0) << c.name;
  }
  RefusalInputs exact;
  exact.observation.text = std::string(32'768, 'o');
  EXPECT_TRUE(exact.build());
}

}  // namespace navigation_refusal_test
