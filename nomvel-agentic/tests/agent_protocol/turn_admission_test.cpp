#include "nomvel/agentic/agent_protocol/turn_admission.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "provider_transport/fake_agent_protocol.hpp"
#include "agent_protocol/turn_request_fixtures.hpp"
#include "nomvel/agentic/agent_protocol/turn_items.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"
#include "nomvel/url/url.hpp"

namespace turn_admission_test {

using namespace nomvel::agentic::agent_protocol;
using ScriptedLedger = fake_agent_protocol::RecordingLedger;
namespace transport = nomvel::agentic::provider_transport;

constexpr AgentContextRecord kContext{.context_id = 2,
                                      .current_decision_index = 4,
                                      .wrap_up = false,
                                      .native_action_budget = 5,
                                      .per_call_input_token_limit = 200'000,
                                      .per_call_output_token_limit = 8'000};

DecisionTurn decided_turn() {
  DecisionTurn turn;
  turn.request.route = turn_request_fixtures::responses_route();
  auto body = build_planning_request(turn.request.route, turn_request_fixtures::conversation_with(
                                                             turn_request_fixtures::responses_step("call_1", "ok")));
  EXPECT_TRUE(body);
  turn.request.body = *body;
  turn.sequence = 8;
  turn.run = fake_agent_protocol::RecordingLedger{}.run;
  turn.context_id = 2;
  turn.context_generation = 5;
  turn.observation.generation = 77;
  turn.observation_binding = {.owner_text = "owner", .count = 300};
  return turn;
}

DecisionRouteContext route_context(const DecisionTurn& turn) {
  return DecisionRouteContext{
      .route = {.provider = "openai", .model_identity = turn.request.route.offer->identity_digest},
      .context = kContext,
      .request_sequence = 8};
}

const NavigationStateCheck kPageUnchanged = [](const TurnPageRecord&) { return kNavigationStateValid; };

TEST(TurnAdmission, ADecisionCallIsAdmittedUnderItsKindWithItsProjection) {
  ScriptedLedger ledger;
  DecisionTurn turn = decided_turn();
  ledger.context->route.model_identity = turn.request.route.offer->identity_digest;
  const DecisionRouteContext route = route_context(turn);
  const auto admitted = admit_decision_call(std::move(turn), ledger, route, kPageUnchanged);
  ASSERT_TRUE(admitted) << int(admitted.error().fault_class) << "/" << int(admitted.error().code);
  EXPECT_EQ(admitted->admission.kind, kDecisionCallKind);
  ASSERT_EQ(ledger.model_calls.size(), 1u);
  EXPECT_EQ(ledger.model_calls[0].observation.generation, 77u);
  EXPECT_EQ(ledger.model_calls[0].usage.input_tokens, admitted->input.estimate.count);
  EXPECT_EQ(ledger.model_calls[0].usage.turn.decision_index, 4u);
  EXPECT_EQ(admitted->input.estimate.owner_text, "owner");
  // The notes went into the request the call carries.
  EXPECT_NE(admitted->turn.request.body.find(kActionBudgetMarker), std::string::npos);
}

TEST(TurnAdmission, ADecisionCallFailsAtTheFirstStepThatRefuses) {
  struct Case {
    std::string name;
    std::function<void(DecisionTurn&, DecisionRouteContext&, ScriptedLedger&, std::uint8_t& navigation)> change;
    TurnFault fault;
  };
  const std::vector<Case> cases{
      {"unreadable request", [](DecisionTurn& t, auto&, auto&, auto&) { t.request.body = "{"; },
       body_fault(BodyFault::Unreadable)},
      {"navigation state moved", [](auto&, auto&, auto&, std::uint8_t& n) { n = 12; }, {6, 12}},
      {"over the context's input limit",
       [](auto&, DecisionRouteContext& r, auto&, auto&) { r.context.per_call_input_token_limit = 20; }, {0, 6}},
      {"another turn sequence", [](DecisionTurn& t, auto&, auto&, auto&) { t.sequence = 9; }, {6, 21}},
      {"another context", [](DecisionTurn& t, auto&, auto&, auto&) { t.context_id = 3; }, {6, 21}},
      {"another run", [](DecisionTurn& t, auto&, auto&, auto&) { t.run.ids[2] = 4; }, {6, 21}},
      {"context not in the ledger", [](auto&, auto&, ScriptedLedger& l, auto&) { l.context.reset(); }, {6, 21}},
      {"context of another generation", [](auto&, auto&, ScriptedLedger& l, auto&) { l.context->generation = 6; },
       {6, 21}},
      {"another provider", [](auto&, DecisionRouteContext& r, auto&, auto&) { r.route.provider = "anthropic"; },
       {6, 26}},
      {"another model", [](auto&, DecisionRouteContext& r, auto&, auto&) { r.route.model_identity[0] ^= 1; },
       {6, 26}},
      {"no grant", [](auto&, auto&, ScriptedLedger& l, auto&) { l.context->grant_kind.reset(); }, {6, 29}},
      {"closed grant", [](auto&, auto&, ScriptedLedger& l, auto&) { l.context->grant_kind = 3; }, {6, 29}},
      {"usage refused", [](auto&, auto&, ScriptedLedger& l, auto&) { l.usage_refusal = 34; }, {6, 34}},
      {"call refused", [](auto&, auto&, ScriptedLedger& l, auto&) { l.call_refusal = 5; }, {6, 5}},
  };
  for (const Case& c : cases) {
    ScriptedLedger ledger;
    DecisionTurn turn = decided_turn();
    ledger.context->route.model_identity = turn.request.route.offer->identity_digest;
    DecisionRouteContext route = route_context(turn);
    std::uint8_t navigation = kNavigationStateValid;
    c.change(turn, route, ledger, navigation);
    const NavigationStateCheck check = [navigation](const TurnPageRecord&) { return navigation; };
    const auto admitted = admit_decision_call(std::move(turn), ledger, route, check);
    ASSERT_FALSE(admitted) << c.name;
    EXPECT_EQ(admitted.error(), c.fault) << c.name;
    if (c.fault != TurnFault{6, 5}) EXPECT_TRUE(ledger.model_calls.empty()) << c.name;
  }
}

TEST(TurnAdmission, AClosedTurnHasNoInputToProject) {
  const ModelRoute route = turn_request_fixtures::responses_route();
  EXPECT_EQ(project_turn_tokens(std::nullopt, route, kContext, nullptr).error(), (TurnFault{0, 4}));
  const auto projected = project_turn_tokens(std::string(500, 'x'), route, kContext, nullptr);
  ASSERT_TRUE(projected);
  EXPECT_EQ(projected->estimate.count, 500u);
}

TokenRouteState token_route() {
  const ModelRoute route = turn_request_fixtures::responses_route();
  return TokenRouteState{.identity = {.provider = "openai", .model_identity = route.offer->identity_digest},
                         .run = RunIdentity{.ids = {1, 2, 3}},
                         .offer = route.offer,
                         .remaining_input_allowance = 100'000};
}

TEST(TurnAdmission, TokenProjectionsAreMadeOnlyWithinTheRoutesAndModelsBounds) {
  struct Case {
    std::string name;
    std::uint64_t tokens;
    std::function<void(TokenRouteState&, RouteIdentity&)> change;
    bool made;
  };
  const auto same = [](TokenRouteState&, RouteIdentity&) {};
  const std::vector<Case> cases{
      {"the model's minimum", 10, same, true},
      {"the largest count", 272'000, same, true},
      {"zero", 0, same, false},
      {"below the model's minimum", 9, same, false},
      {"above 272,000", 272'001, same, false},
      {"above the model's maximum", 5'000,
       [](TokenRouteState& r, RouteIdentity&) {
         auto offer = std::make_shared<ModelOffer>(*r.offer);
         offer->window.maximum_input_tokens = 4'999;
         r.offer = offer;
       },
       false},
      {"another provider", 100, [](TokenRouteState&, RouteIdentity& i) { i.provider = "groq"; }, false},
      {"another model", 100, [](TokenRouteState&, RouteIdentity& i) { i.model_identity[31] ^= 1; }, false},
      {"closed route", 100, [](TokenRouteState& r, RouteIdentity&) { r.open = false; }, false},
      {"stopped route", 100, [](TokenRouteState& r, RouteIdentity&) { r.stopped = true; }, false},
  };
  for (const Case& c : cases) {
    TokenRouteState route = token_route();
    RouteIdentity request = route.identity;
    c.change(route, request);
    const auto projection = new_token_projection(route, request, c.tokens, false);
    EXPECT_EQ(projection.has_value(), c.made) << c.name;
    if (projection) EXPECT_EQ(projection->tokens, c.tokens) << c.name;
  }
}

TEST(TurnAdmission, ATurnAcceptsOneCountAndOnlyThatCountAgain) {
  TokenRouteState route = token_route();
  const auto first = new_token_projection(route, route.identity, 1'200, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(accept_token_projection(route, *first), kStepDone);
  EXPECT_EQ(accept_token_projection(route, *first), kStepDone);
  EXPECT_EQ(route.accepted_tokens, 1'200u);
  EXPECT_TRUE(route.continuation);
  const auto other = new_token_projection(route, route.identity, 1'300, false);
  ASSERT_TRUE(other);
  EXPECT_EQ(accept_token_projection(route, *other), kTokenProjectionRefused);
  EXPECT_EQ(route.accepted_tokens, 1'200u);

  struct Case {
    std::string name;
    std::function<void(TokenRouteState&, TokenProjection&)> change;
    std::uint8_t answer;
  };
  const std::vector<Case> cases{
      {"over the remaining allowance", [](TokenRouteState& r, auto&) { r.remaining_input_allowance = 999; }, 3},
      {"another run", [](auto&, TokenProjection& p) { p.run.ids[0] = 9; }, 4},
      {"another model id", [](auto&, TokenProjection& p) { p.model_id = "other"; }, 4},
      {"another route", [](auto&, TokenProjection& p) { p.route.provider = "groq"; }, 4},
      {"closed route", [](TokenRouteState& r, auto&) { r.open = false; }, 4},
  };
  for (const Case& c : cases) {
    TokenRouteState fresh = token_route();
    auto projection = new_token_projection(fresh, fresh.identity, 1'000, false);
    ASSERT_TRUE(projection) << c.name;
    c.change(fresh, *projection);
    EXPECT_EQ(accept_token_projection(fresh, *projection), c.answer) << c.name;
    EXPECT_FALSE(fresh.accepted_tokens) << c.name;
  }
}

TEST(TurnAdmission, AnAbandonedCallReleasesTheReservationItHolds) {
  struct Case {
    std::uint8_t answer;
    AbandonedCallOutcome outcome;
    std::expected<std::uint8_t, TurnFault> expected;
  };
  const ContextTurnAdmission held{.turn = {}, .reservation = 12, .estimated_tokens = 0};
  const std::vector<Case> cases{
      {transport::kAdmissionReleased, FailedCallOutcome{held}, kStepDone},
      {transport::kAdmissionReleased, UnusedAnswerOutcome{held, std::string(10'000, 't')}, kStepDone},
      {transport::kAdmissionUnknown, FailedCallOutcome{held}, std::unexpected(TurnFault{6, 19})},
      {transport::kAdmissionMismatch, UnusedAnswerOutcome{held, "t"}, std::unexpected(TurnFault{6, 35})},
  };
  for (const Case& c : cases) {
    ScriptedLedger ledger;
    ledger.release_answer = c.answer;
    EXPECT_EQ(release_abandoned_call(c.outcome, ledger), c.expected) << int(c.answer);
    ASSERT_EQ(ledger.released_admissions.size(), 1u);
    EXPECT_EQ(ledger.released_admissions[0].reservation, 12u);
  }
}

TEST(TurnAdmission, TheSmallStepsKeepTheirBounds) {
  const auto largest = image_data_address(std::string(1'300'000, '\x89'), kPngDataAddressPrefix);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), kPngDataAddressPrefix.size() + 1'733'336);
  EXPECT_EQ(image_data_address(std::string(1'300'001, '\x89'), kPngDataAddressPrefix).error().fault_class, 5);

  // Every one of a node's five optional texts counts.
  nomvel::agentic::observation::SemanticNode node;
  node.name = std::string(3, 'n');
  node.text = std::string(5, 't');
  node.value = std::string(7, 'v');
  node.destination = *nomvel::url::parse("https://a.example/d");
  node.image_source = *nomvel::url::parse("https://a.example/img");
  EXPECT_EQ(nomvel::agentic::observation::semantic_node_text_bytes(node),
            3 + 5 + 7 + std::string_view("https://a.example/d").size() +
                std::string_view("https://a.example/img").size());
}

}  // namespace turn_admission_test
