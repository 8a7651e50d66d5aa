#pragma once
// A provider's own output items (reasoning, server tool calls, raw blocks), kept in the turn's answer wrapped with
// the wire family they came from, so that they are replayed only to a provider of the same family.

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "nomvel/agentic/provider_transport/endpoints.hpp"

namespace nomvel::agentic::provider_transport {

// "openai" (Responses), "anthropic" (Messages), "gemini", "chat" (chat completions).
std::string_view provider_item_family(WireFamily family);

// {"wire": family name, "value": value}.
nlohmann::json wrap_provider_item(WireFamily family, nlohmann::json value);

// The wrapped value when `item` is an object whose "wire" is the family's name; otherwise none (a null pointer).
const nlohmann::json* provider_item_value(const nlohmann::json& item, WireFamily family);

}  // namespace nomvel::agentic::provider_transport
