#pragma once
// The body of the agent side's one-shot, non-streamed Responses calls (the model-side web search and the typed
// decision) on a built-in route: the fixed request members, the caller's instructions and its input items, and an
// empty tool list the caller fills.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "nomvel/agentic/agent_protocol/model_route.hpp"

namespace nomvel::agentic::provider_transport {

enum class ResponsesInputRole : std::uint8_t { User, Assistant, System, Developer };

enum class ResponsesInputKind : std::uint8_t {
  Message,  // carries a role
  Item,     // a non-message item (a tool output, a reasoning item, an item reference): no role
};

struct ResponsesInputItem {
  ResponsesInputKind kind = ResponsesInputKind::Message;
  ResponsesInputRole role = ResponsesInputRole::User;
  nlohmann::json content;  // the item's members; a message's role is added unless given here
};

struct CompletionBodyFailure {
  std::string message;
  friend bool operator==(const CompletionBodyFailure&, const CompletionBodyFailure&) = default;
};

inline constexpr std::string_view kInputContentNotObject = "Input content must serialize to an object";

// "user", "assistant", "system" or "developer".
nlohmann::json write_message_role(ResponsesInputRole role);

// The item's content, which must be an object, with "role" added to a message that does not name one.
std::expected<nlohmann::json, CompletionBodyFailure> write_input_message_item(const ResponsesInputItem& item);

// The "input" array: a non-empty `input_source` text first, as the person's message, then each item in order; the
// first item that fails fails the input.
std::expected<nlohmann::json, CompletionBodyFailure> write_responses_input(std::string_view input_source,
                                                                           std::span<const ResponsesInputItem> input);

// The whole body for `route`, or the first failure with nothing partial: "model" the model its offer asks for (a
// built-in route's API model id), "max_output_tokens" its output limit, "reasoning" its effort ("none" without one),
// no streaming, nothing stored,
// the default service tier, one tool call at a time, no truncation, "tools" empty.
std::expected<nlohmann::json, CompletionBodyFailure> run_provider_completion(
    const agent_protocol::ModelRoute& route, std::string_view instructions, std::string_view input_source,
    std::span<const ResponsesInputItem> input);

}  // namespace nomvel::agentic::provider_transport
