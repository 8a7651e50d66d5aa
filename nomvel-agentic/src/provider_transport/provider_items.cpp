/*
 * Tags a JSON item with the wire family it came from and gives the payload back when the same
 * family asks for it. Wrapping and reading both take the tag from provider_item_family, so a
 * changed string there makes items wrapped with the old one unreadable.
 */
#include "nomvel/agentic/provider_transport/provider_items.hpp"

#include <nlohmann/json.hpp>

#include "nomvel/agentic/provider_transport/lenient_json.hpp"

namespace nomvel::agentic::provider_transport {

std::string_view provider_item_family(WireFamily family) {
  switch (family) {
    case WireFamily::OpenAiResponses: return "openai";
    case WireFamily::AnthropicMessages: return "anthropic";
    case WireFamily::Gemini: return "gemini";
    case WireFamily::ChatCompletions: return "chat";
  }
  return "chat";
}

nlohmann::json wrap_provider_item(WireFamily family, nlohmann::json value) {
  nlohmann::json item = nlohmann::json::object();
  item["wire"] = provider_item_family(family);
  item["value"] = std::move(value);
  return item;
}

const nlohmann::json* provider_item_value(const nlohmann::json& item, WireFamily family) {
  // A foreign tag and an absent payload both give null. The returned pointer aims into item, so it
  // lasts no longer than item does.
  if (json_text_member(item, "wire") != provider_item_family(family)) return nullptr;
  const auto value = item.find("value");
  return value == item.end() ? nullptr : &*value;
}

}  // namespace nomvel::agentic::provider_transport
