#include "nomvel/agentic/provider_transport/completion_body.hpp"

#include <optional>

#include "nomvel/agentic/agent_protocol/bounded_prompts.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

using json = nlohmann::json;

std::unexpected<CompletionBodyFailure> body_failure(std::string_view message) {
  return std::unexpected(CompletionBodyFailure{std::string(message)});
}

}  // namespace

json write_message_role(ResponsesInputRole role) {
  switch (role) {
    case ResponsesInputRole::User: return "user";
    case ResponsesInputRole::Assistant: return "assistant";
    case ResponsesInputRole::System: return "system";
    case ResponsesInputRole::Developer: return "developer";
  }
  return "user";
}

std::expected<json, CompletionBodyFailure> write_input_message_item(const ResponsesInputItem& item) {
  if (!item.content.is_object()) return body_failure(kInputContentNotObject);
  json written = item.content;
  if (item.kind == ResponsesInputKind::Message && !written.contains("role")) {
    written["role"] = write_message_role(item.role);
  }
  return written;
}

std::expected<json, CompletionBodyFailure> write_responses_input(std::string_view input_source,
                                                                 std::span<const ResponsesInputItem> input) {
  json items = json::array();
  if (!input_source.empty()) {
    auto text = write_input_message_item({.content = {{"content", input_source}}});
    if (!text) return std::unexpected(text.error());
    items.push_back(std::move(*text));
  }
  for (const ResponsesInputItem& item : input) {
    auto written = write_input_message_item(item);
    if (!written) return std::unexpected(written.error());
    items.push_back(std::move(*written));
  }
  return items;
}

std::expected<json, CompletionBodyFailure> run_provider_completion(const agent_protocol::ModelRoute& route,
                                                                   std::string_view instructions,
                                                                   std::string_view input_source,
                                                                   std::span<const ResponsesInputItem> input) {
  if (!route.offer) return body_failure("Route has no offer");
  const std::optional<std::string_view> effort = agent_protocol::reasoning_effort_word(route.offer->reasoning);
  if (!effort) return body_failure("Route has no reasoning effort of that index");
  auto written_input = write_responses_input(input_source, input);
  if (!written_input) return std::unexpected(written_input.error());
  // nlohmann-json keeps object members in key order, so the body is written sorted.
  return json{
      {"model", route.offer->model_id},
      {"instructions", instructions},
      {"input", std::move(*written_input)},
      {"max_output_tokens", route.output_token_limit},
      {"stream", false},
      {"store", false},
      {"service_tier", "default"},
      {"parallel_tool_calls", false},
      {"truncation", "disabled"},
      {"reasoning", {{"effort", *effort}}},
      {"tools", json::array()},
  };
}

}  // namespace nomvel::agentic::provider_transport
