#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/planner_call.hpp"
#include "nomvel/agentic/provider_transport/planning_call.hpp"
#include "provider_transport/agent_stand_in.hpp"
#include "provider_transport/provider_answers.hpp"
#include "provider_transport/cancellation_testing.hpp"

namespace planning_call_test {

using namespace nomvel::agentic::provider_transport;
namespace ap = nomvel::agentic::agent_protocol;
using nomvel::http::testing::BodyPiece;
using nomvel::http::testing::Script;
using nomvel::http::testing::StandInServer;
using Json = nlohmann::json;

// One model at prices that make the figures easy: the worst case of (1,000 in, 1,000 out) is 1,000 × 2 + 1,000 × 8
// = 10,000 micro-units.
ap::ModelRoute planning_route(std::uint32_t max_output = 1'000, std::uint64_t minimum_input = 10,
                              std::uint64_t maximum_input = 200'000) {
  auto offer = ap::pricing_schedule_identity(ap::WireFamily::Responses, "gpt-6-luna", {"gpt-6-luna"},
                                             ap::ServiceTier::Default, 0, "owner",
                                             ap::OfferWindow{1, minimum_input, maximum_input},
                                             ap::OfferPrices{1'000'000, 500'000, 2'000'000, 8'000'000});
  ap::ModelRoute route;
  route.offer = offer.value();
  route.output_token_limit = max_output;
  return route;
}

LimitedRoute limited(std::uint32_t max_input = 4'000, std::uint64_t max_cost = 100'000) {
  return LimitedRoute{planning_route(), 1'000, max_input, max_cost};
}

using provider_answers::json_answer;

Script count_answer(Json count) {
  return json_answer(Json{{"object", "response.input_tokens"}, {"input_tokens", std::move(count)}}.dump());
}

Json text_message(std::string text, std::string phase = {}) {
  Json message = {{"type", "message"},
                  {"role", "assistant"},
                  {"status", "completed"},
                  {"content", Json::array({{{"type", "output_text"}, {"text", std::move(text)}, {"annotations", {}}}})}};
  if (!phase.empty()) message["phase"] = phase;
  return message;
}

Json usage(std::uint32_t input, std::uint32_t output, std::uint32_t cached = 0, std::uint32_t reasoning = 0) {
  return {{"input_tokens", input},
          {"input_tokens_details", {{"cached_tokens", cached}}},
          {"output_tokens", output},
          {"output_tokens_details", {{"reasoning_tokens", reasoning}}},
          {"total_tokens", input + output}};
}

Json response(Json output, Json use = usage(900, 100)) {
  return {{"id", "resp_1"},     {"object", "response"}, {"status", "completed"},
          {"model", "gpt-6-luna"}, {"output", std::move(output)}, {"usage", std::move(use)},
          {"error", nullptr}};
}

struct Rig {
  asio::io_context io;
  std::unique_ptr<StandInServer> server;
  std::shared_ptr<AgentProviderTransport> transport;
  std::shared_ptr<RunCancellationSignal> cancellation = std::make_shared<RunCancellationSignal>();
  std::vector<std::pair<PlanningCounted, std::uint64_t>> counted;
  std::vector<PlanningAnswered> answered;

  explicit Rig(std::vector<Script> scripts) : server(agent_stand_in::serve(std::move(scripts))) {
    transport = std::make_shared<AgentProviderTransport>(agent_stand_in::transport_to(io, *server));
  }

  PlanningCallContext context(LimitedRoute route = limited()) {
    PlanningCallContext made{
        .responses = transport->responses,
        .token_count = transport->token_count,
        .client = transport->client,
        .key = std::make_shared<const nomvel::platform::SecretText>(nomvel::platform::SecretText::copy_of("sk-plan")),
        .cancellation = cancellation,
        .route = std::move(route),
        .progress = std::nullopt,
        .ceiling = {},
        .record = std::make_shared<PlanningCallRecord>(),
        .diagnostic = std::make_shared<PlanningDiagnostic>()};
    made.progress = PlanningProgressObserver{
        [this](const PlanningCounted& told, std::uint64_t argument) { counted.emplace_back(told, argument); },
        [this](const PlanningAnswered& told, std::uint64_t) { answered.push_back(told); }, 77};
    return made;
  }

  PlanningOutcome run(PlanningCallContext made, std::string body = R"({"model":"gpt-6-luna","input":"plan"})") {
    return agent_stand_in::run_to_end(io, run_planning_call(std::move(made), std::move(body)));
  }

  std::vector<std::string> targets() const {
    std::vector<std::string> seen;
    for (const auto& request : server->requests()) seen.push_back(request.target);
    return seen;
  }
};

const std::vector<std::string> kCountOnly = {"/v1/responses/input_tokens"};
const std::vector<std::string> kBothSteps = {"/v1/responses/input_tokens", "/v1/responses"};

TEST(PlanningCall, TheCountStepRefusesBeforeAnythingIsAskedOrCharged) {
  struct Case {
    const char* name;
    Script count;
    LimitedRoute route;
    PlanningCode code;
  };
  RunCeiling tight{true, 1'500, 1'000'000};
  std::vector<Case> cases = {
      {"a third member", json_answer(R"({"object":"response.input_tokens","input_tokens":900,"x":1})"), limited(),
       PlanningCode::CountUnreadable},
      {"another object", json_answer(R"({"object":"response","input_tokens":900})"), limited(),
       PlanningCode::CountUnreadable},
      {"a count of 0", count_answer(0), limited(), PlanningCode::OutsideLimits},
      {"one above the call's maximum", count_answer(4'001), limited(4'000), PlanningCode::OutsideLimits},
      {"below the model's range", count_answer(9), limited(), PlanningCode::OutsideLimits},
      {"above the model's range", count_answer(3'000),
       LimitedRoute{planning_route(1'000, 10, 2'999), 1'000, 4'000, 100'000}, PlanningCode::OutsideLimits},
      {"a cost above the call's maximum", count_answer(900), limited(4'000, 9'799), PlanningCode::OutsideLimits},
      {"a 1,025-byte count answer", json_answer(std::string(1'025, ' ')), limited(), PlanningCode::CountFailed},
      {"a count answered with 500", json_answer("{}", 500), limited(), PlanningCode::CountFailed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({c.count});
    const PlanningOutcome outcome = rig.run(rig.context(c.route));
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.charge, 0u);
    EXPECT_EQ(rig.targets(), kCountOnly);
  }

  // The ceiling is the run's: inside the call's limits, 900 in and 1,000 out pass 1,500 tokens.
  Rig ceiling({count_answer(900)});
  PlanningCallContext made = ceiling.context();
  made.ceiling = tight;
  const auto ceiling_record = made.record;
  EXPECT_EQ(ceiling.run(std::move(made)).code, PlanningCode::OutsideLimits);
  ASSERT_EQ(ceiling.counted.size(), 1u);
  EXPECT_EQ(ceiling.counted[0].first.input_tokens, 900u);
  EXPECT_EQ(ceiling.counted[0].first.max_input_tokens, 4'000u);
  EXPECT_EQ(ceiling.counted[0].second, 77u);
  EXPECT_TRUE(ceiling.answered.empty());
  EXPECT_FALSE(ceiling_record->in_flight.load());

  Rig cancelled({count_answer(900)});
  signal_run_cancellation(*cancelled.cancellation);
  EXPECT_EQ(cancelled.run(cancelled.context()).code, PlanningCode::Cancelled);
  EXPECT_EQ(cancelled.targets(), kCountOnly);

  Rig unusable({count_answer(900)});
  RunCancellationSignalTesting::poison(*unusable.cancellation);
  EXPECT_EQ(unusable.run(unusable.context()).code, PlanningCode::CountFailed);
  EXPECT_EQ(unusable.targets(), kCountOnly);
}

TEST(PlanningCall, AnAcceptedAnswerSendsTheSameBodyTwiceAndReadsTheText) {
  Rig rig({count_answer(950), json_answer(response(Json::array({{{"type", "reasoning"}, {"summary", Json::array()}},
                                                                 text_message("I will look first.", "commentary"),
                                                                 text_message(R"({"plan":["a"]})")}))
                                              .dump())});
  PlanningCallContext made = rig.context();
  const auto record = made.record;
  const auto diagnostic = made.diagnostic;
  const std::string body = R"({"model":"gpt-6-luna","input":"plan"})";
  const PlanningOutcome outcome = rig.run(std::move(made), body);
  EXPECT_EQ(outcome.code, PlanningCode::Read);
  EXPECT_EQ(outcome.answer, R"({"plan":["a"]})");
  EXPECT_EQ(outcome.input_tokens, 900u);
  EXPECT_EQ(outcome.output_tokens, 100u);
  EXPECT_EQ(outcome.charge, 0u);
  ASSERT_EQ(rig.targets(), kBothSteps);
  for (const auto& request : rig.server->requests()) {
    EXPECT_EQ(request.body, body);
    EXPECT_EQ(request.values("authorization"), std::vector<std::string>{"Bearer sk-plan"});
    EXPECT_EQ(request.values("accept-encoding"), std::vector<std::string>{"identity"});
    EXPECT_EQ(request.values("cache-control"), std::vector<std::string>{"no-store"});
    EXPECT_EQ(request.values("accept"), std::vector<std::string>{"application/json"});
  }
  EXPECT_TRUE(record->in_flight.load());
  EXPECT_TRUE(record->finished.load());
  EXPECT_EQ(diagnostic->check, PlanningCheck::Passed);
  EXPECT_FALSE(diagnostic->summary.has_value());
  ASSERT_EQ(rig.answered.size(), 1u);
  EXPECT_TRUE(rig.answered[0].accepted);
  EXPECT_EQ(rig.answered[0].status, 200);
}

TEST(PlanningCall, ARejectedOrMissingAnswerIsChargedTheWorstCaseAndSummarised) {
  // 950 counted, 1,000 out at most: 950 × 2 + 1,000 × 8 = 9,900.
  Rig rig({count_answer(950), json_answer(response(Json::array(), usage(900, 100)).dump())});
  PlanningCallContext made = rig.context();
  const auto record = made.record;
  const auto diagnostic = made.diagnostic;
  const PlanningOutcome outcome = rig.run(std::move(made));
  EXPECT_EQ(outcome.code, PlanningCode::Failed);
  EXPECT_EQ(outcome.charge, 9'900u);
  EXPECT_TRUE(record->finished.load());
  EXPECT_EQ(diagnostic->check, PlanningCheck::NoText);
  ASSERT_TRUE(diagnostic->summary.has_value());
  EXPECT_EQ(diagnostic->summary->input_tokens, 900u);
  EXPECT_EQ(diagnostic->summary->output_items, 0u);

  Rig refused({count_answer(950), json_answer("{}", 500)});
  EXPECT_EQ(refused.run(refused.context()).charge, 9'900u);
  ASSERT_EQ(refused.answered.size(), 1u);
  EXPECT_FALSE(refused.answered[0].accepted);
  EXPECT_EQ(refused.answered[0].status, 500);

  Rig oversized({count_answer(950), json_answer(std::string(kMaxPlanningAnswerBytes + 1, ' '))});
  PlanningCallContext big = oversized.context();
  const auto big_diagnostic = big.diagnostic;
  EXPECT_EQ(oversized.run(std::move(big)).code, PlanningCode::Failed);
  EXPECT_EQ(big_diagnostic->check, PlanningCheck::TooLarge);
}

TEST(PlanningCall, TheAnswerChecksInTheirOrder) {
  const Json answer = Json::array({text_message(R"({"ok":true})")});
  const auto refusal = Json{{"type", "message"},
                            {"role", "assistant"},
                            {"status", "completed"},
                            {"content", Json::array({{{"type", "refusal"}, {"refusal", "no"}}})}};
  auto with = [&](auto edit) {
    Json value = response(answer);
    edit(value);
    return value.dump();
  };
  struct Case {
    const char* name;
    std::string answer;
    PlanningCheck check;
  };
  const std::vector<Case> cases = {
      {"524,289 bytes", std::string(524'289, ' '), PlanningCheck::TooLarge},
      {"not a response", R"({"id":"x"})", PlanningCheck::NotAResponse},
      {"incomplete_details null", with([](Json& v) { v["incomplete_details"] = nullptr; }), PlanningCheck::Passed},
      {"incomplete_details an object",
       with([](Json& v) { v["incomplete_details"] = {{"reason", "max_output_tokens"}}; }), PlanningCheck::NotCompleted},
      {"another status", with([](Json& v) { v["status"] = "in_progress"; }), PlanningCheck::NotCompleted},
      {"a model the route does not accept", with([](Json& v) { v["model"] = "gpt-6-sol"; }),
       PlanningCheck::ModelNotAccepted},
      {"another tier", with([](Json& v) { v["service_tier"] = "priority"; }), PlanningCheck::ModelNotAccepted},
      {"8 items", with([&](Json& v) {
         v["output"] = Json::array();
         for (int i = 0; i < 7; ++i) v["output"].push_back({{"type", "reasoning"}});
         v["output"].push_back(text_message("{}"));
       }),
       PlanningCheck::Passed},
      {"9 items", with([](Json& v) {
         for (int i = 0; i < 8; ++i) v["output"].push_back({{"type", "reasoning"}});
       }),
       PlanningCheck::TooManyItems},
      {"input above the count, inside the model's range", with([](Json& v) { v["usage"] = usage(1'001, 100); }),
       PlanningCheck::Usage},
      {"no input", with([](Json& v) { v["usage"] = usage(0, 100); }), PlanningCheck::Usage},
      {"cached and cache-write above the input", with([](Json& v) {
         v["usage"] = usage(900, 100, 500);
         v["usage"]["input_tokens_details"]["cache_write_tokens"] = 401;
       }),
       PlanningCheck::Usage},
      {"a total that does not add up", with([](Json& v) { v["usage"]["total_tokens"] = 999; }), PlanningCheck::Usage},
      {"reasoning above the output", with([](Json& v) { v["usage"] = usage(900, 100, 0, 101); }),
       PlanningCheck::Usage},
      {"output above the route's maximum", with([](Json& v) { v["usage"] = usage(900, 1'001); }),
       PlanningCheck::Usage},
      {"an item after the answer", with([](Json& v) { v["output"].push_back({{"type", "reasoning"}}); }),
       PlanningCheck::MalformedItem},
      {"two parts", with([](Json& v) { v["output"][0]["content"].push_back(v["output"][0]["content"][0]); }),
       PlanningCheck::MalformedItem},
      {"another role", with([](Json& v) { v["output"][0]["role"] = "user"; }), PlanningCheck::MalformedItem},
      {"131,073 bytes of text", with([](Json& v) {
         v["output"][0]["content"][0]["text"] = "{" + std::string(131'072, 'x');
       }),
       PlanningCheck::TextTooLong},
      {"only commentary", with([](Json& v) { v["output"] = Json::array({text_message("thinking", "commentary")}); }),
       PlanningCheck::NoText},
      {"commentary that is an object is the answer",
       with([](Json& v) { v["output"] = Json::array({text_message("  {\"a\":1}", "commentary")}); }),
       PlanningCheck::Passed},
      {"a refusal", with([&](Json& v) { v["output"] = Json::array({refusal}); }), PlanningCheck::Passed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_planning_answer(c.answer, limited(), 1'000).check, c.check);
  }
  // A cost above the call's maximum: 900 × 2 + 100 × 8 = 2,600 against 2,599.
  EXPECT_EQ(check_planning_answer(response(answer).dump(), limited(4'000, 2'599), 1'000).check, PlanningCheck::Cost);

  const PlanningAnswerReading refused =
      check_planning_answer(response(Json::array({refusal})).dump(), limited(), 1'000);
  EXPECT_FALSE(refused.text.has_value());
  EXPECT_EQ(refused.input_tokens, 900u);
  EXPECT_EQ(refused.output_tokens, 100u);
}

TEST(PlanningCall, TheSmallOperations) {
  EXPECT_TRUE(serialize_planner_body(Json{{"t", std::string(131'072 - 8, 'x')}}).has_value());
  EXPECT_EQ(serialize_planner_body(Json{{"t", std::string(131'073 - 8, 'x')}}).error(), PlannerBodyFailure::TooLong);

  EXPECT_EQ(openai_model_label(planning_route()), "gpt-6-luna");
  ap::ModelRoute sol = planning_route();
  auto other = *sol.offer;
  other.model_id = "gpt-6.1-sol";
  sol.offer = std::make_shared<const ap::ModelOffer>(other);
  EXPECT_EQ(openai_model_label(sol), "unlisted_openai");

  EXPECT_TRUE(validate_lead_call_limits(planning_route(), kLeadCallMaxInputTokens, kLeadCallMaxCost).has_value());
  for (const auto& [input, cost] : {std::pair<std::uint32_t, std::uint64_t>{0, 100'000}, {32'769, 100'000},
                                    {32'768, 1'000'001}, {32'768, 0}}) {
    EXPECT_EQ(validate_lead_call_limits(planning_route(), input, cost).error(), LeadLimitsRefusal::Released);
  }
  EXPECT_FALSE(validate_lead_call_limits(planning_route(8'193), 32'768, 100'000).has_value());

  EXPECT_TRUE(value_contains_private_key_block(
      Json{{"a", Json::array({1, Json{{"b", "x -----BEGIN PRIVATE KEY----- y"}}})}}));
  EXPECT_FALSE(value_contains_private_key_block(Json{{"-----BEGIN PRIVATE KEY-----", "clean"}}));

  KindTally tally;
  EXPECT_EQ(tally_kind_event(tally, 5, 4), TallyCode::Recorded);
  EXPECT_EQ(tally.events, 0u);
  EXPECT_EQ(tally_kind_event(tally, 5, 2), TallyCode::Recorded);
  EXPECT_EQ(tally.by_kind[2], 1u);
  EXPECT_EQ(tally_kind_event(tally, std::numeric_limits<std::uint64_t>::max(), 1), TallyCode::Overflow);
  EXPECT_EQ(tally.events, 2u);  // moved before the overflow, and kept
  EXPECT_EQ(tally.units, 5u);
}

}  // namespace planning_call_test
