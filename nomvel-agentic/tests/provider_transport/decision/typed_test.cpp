#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/decision/typed.hpp"
#include "provider_transport/decision/decision_model_route.hpp"

namespace typed_decision_test {

using namespace nomvel::agentic::provider_transport;
namespace decision = nomvel::decision;
using Json = nlohmann::json;

constexpr std::string_view kKeyBlock = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n";

LimitedRoute typed_route(std::uint32_t max_output) { return decision_model_route::priced_decision_route(max_output); }

decision::DecisionRequest typed_request(Json state, std::string instructions = "Is the page a wall?") {
  decision::DecisionQuestions questions;
  questions.emplace("wall", decision::NoulQuestion{.instructions = std::move(instructions), .criteria = std::nullopt});
  return decision::prepare_decision_request(std::move(state), std::move(questions)).value();
}

TEST(TypedDecisionPrompt, TheRequestCarriesTheFixedInstructionTheFencedInputAndTheAnswerSchema) {
  const auto request = typed_request(Json{{"page", "shop"}, {"content", "untrusted"}});
  const auto body = typed_decision_prompt(typed_route(20'000), request);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["model"], "gpt-6-luna");
  EXPECT_EQ((*body)["instructions"].get<std::string>().size(), 831U);
  EXPECT_EQ((*body)["instructions"], kTypedDecisionInstruction);
  EXPECT_EQ((*body)["max_output_tokens"], 4'096);
  EXPECT_EQ((*body)["store"], false);
  const Json& format = (*body)["text"]["format"];
  EXPECT_EQ(format["name"], "typed_decision");
  EXPECT_EQ(format["description"], "Return every answer as this tool's arguments, exactly matching its schema.");
  EXPECT_EQ(format["schema"], decision::answer_schema(request));
  EXPECT_EQ(format["strict"], false);
  // One user message, one text: the state first, then the questions exactly as the wire writes them.
  ASSERT_EQ((*body)["input"].size(), 1U);
  const Json& message = (*body)["input"][0];
  EXPECT_EQ(message["role"], "user");
  ASSERT_EQ(message["content"].size(), 1U);
  const std::string text = message["content"][0]["text"];
  EXPECT_EQ(text, "{\"state\":{\"content\":\"untrusted\",\"page\":\"shop\"},\"questions\":" +
                      decision::write_decision_questions(request).value() + "}");

  EXPECT_EQ(typed_decision_prompt(typed_route(100), request).value()["max_output_tokens"], 100);
}

TEST(TypedDecisionPrompt, AnInputPastItsSizeOrCarryingAPrivateKeyIsRefusedWithItsCode) {
  // The filler that makes the input exactly 49,152 bytes.
  const std::size_t overhead = typed_decision_input(typed_request(Json{{"t", ""}})).value().size();
  const std::string fits(kMaxTypedDecisionInputBytes - overhead, 'x');
  const std::string key_state = std::string(kKeyBlock);
  struct Case {
    const char* name;
    decision::DecisionRequest request;
    std::optional<std::uint8_t> code;
    TypedDecisionBuildFailure failure;
  };
  const std::vector<Case> cases = {
      {"exactly 49,152 bytes", typed_request(Json{{"t", fits}}), std::nullopt, {}},
      {"one byte more", typed_request(Json{{"t", fits + "x"}}), kTypedDecisionTooLarge,
       TypedDecisionBuildFailure::Oversized},
      {"a key in a nested state value", typed_request(Json{{"page", {{"rows", Json::array({"ok", key_state})}}}}),
       kTypedDecisionRefused, TypedDecisionBuildFailure::Failed},
      {"a key in a question", typed_request(Json{{"page", "shop"}}, "Is this " + key_state + " shown?"),
       kTypedDecisionRefused, TypedDecisionBuildFailure::Failed},
      {"a key in an oversized input", typed_request(Json{{"t", fits + key_state}}), kTypedDecisionRefused,
       TypedDecisionBuildFailure::Failed},
  };
  const TypedDecisionRequestBuilder builder = typed_decision_request_builder(typed_route(1'000));
  for (const Case& c : cases) {
    const auto body = typed_decision_prompt(typed_route(1'000), c.request);
    const auto built = builder(c.request);
    if (!c.code) {
      ASSERT_TRUE(body.has_value()) << c.name;
      EXPECT_EQ((*body)["input"][0]["content"][0]["text"].get<std::string>().size(), kMaxTypedDecisionInputBytes);
      EXPECT_TRUE(built.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(body.has_value()) << c.name;
    EXPECT_EQ(body.error(), *c.code) << c.name;
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_EQ(built.error(), c.failure) << c.name;
  }
}

}  // namespace typed_decision_test
