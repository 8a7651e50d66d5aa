#include "nomvel/agentic/provider_transport/decision/typed.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <utility>

#include "nomvel/agentic/provider_transport/planning_call.hpp"

namespace nomvel::agentic::provider_transport {

std::expected<std::string, std::uint8_t> typed_decision_input(const decision::DecisionRequest& request) {
  const auto questions = decision::write_decision_questions(request);
  if (!questions) return std::unexpected(kTypedDecisionRefused);
  // Page text and instructions alike: a private key in any of them never leaves for a provider.
  const nlohmann::json written = nlohmann::json::parse(*questions, nullptr, false);
  if (written.is_discarded() || value_contains_private_key_block(request.state()) ||
      value_contains_private_key_block(written)) {
    return std::unexpected(kTypedDecisionRefused);
  }
  std::string text;
  text.reserve(128);
  try {
    // The state first, then the questions as the wire wrote them.
    text += "{\"state\":";
    text += request.state().dump();
    text += ",\"questions\":";
    text += *questions;
    text += '}';
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(kTypedDecisionRefused);
  }
  if (text.size() > kMaxTypedDecisionInputBytes) return std::unexpected(kTypedDecisionTooLarge);
  return text;
}

std::expected<nlohmann::json, std::uint8_t> typed_decision_prompt(const LimitedRoute& route,
                                                                  const decision::DecisionRequest& request) {
  if (!route.route.offer) return std::unexpected(kTypedDecisionRefused);
  auto input = typed_decision_input(request);
  if (!input) return std::unexpected(input.error());
  nlohmann::json body;
  body["model"] = route.route.offer->model_id;
  body["instructions"] = kTypedDecisionInstruction;
  body["input"] = nlohmann::json::array(
      {{{"role", "user"}, {"content", nlohmann::json::array({{{"type", "input_text"}, {"text", std::move(*input)}}})}}});
  // The answer is the assistant's one JSON message under the questions' schema, which the decision call reads;
  // the schema is not held strict, as its numeric bounds are checked by the answer contract anyway.
  body["text"] = {{"format",
                   {{"type", "json_schema"},
                    {"name", kTypedDecisionName},
                    {"description", kTypedDecisionDescription},
                    {"schema", decision::answer_schema(request)},
                    {"strict", false}}}};
  body["max_output_tokens"] = std::min(route.max_output_tokens, kMaxTypedDecisionOutputTokens);
  body["store"] = false;
  return body;
}

TypedDecisionRequestBuilder typed_decision_request_builder(LimitedRoute route) {
  return [route = std::move(route)](const decision::DecisionRequest& request)
             -> std::expected<nlohmann::json, TypedDecisionBuildFailure> {
    auto body = typed_decision_prompt(route, request);
    if (body) return std::move(*body);
    return std::unexpected(body.error() == kTypedDecisionTooLarge ? TypedDecisionBuildFailure::Oversized
                                                                  : TypedDecisionBuildFailure::Failed);
  };
}

}  // namespace nomvel::agentic::provider_transport
