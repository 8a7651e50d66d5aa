/*
 * Picks the body writer for an endpoint's wire family and holds the small conversions that the
 * family writers share: effort names, error texts, tool choices, tool lists and the merging of
 * neighbouring turns. A request enters through the family switch, and the chosen writer calls back
 * into these steps while it builds its JSON object. They keep no state between calls.
 */
#include "provider_transport/family_writers.hpp"

#include "nomvel/agentic/provider_transport/lenient_json.hpp"

namespace nomvel::agentic::provider_transport {

std::expected<nlohmann::json, LeadModelFailure> write_family_body(const ProviderEndpoint& endpoint,
                                                                  const LeadRequest& request) {
  // The switch has no default, so the return behind it is reached only by a value that no case
  // names; such an endpoint ends as a bad request.
  switch (endpoint.family) {
    case WireFamily::OpenAiResponses: return write_responses_body(request, endpoint);
    case WireFamily::AnthropicMessages: return write_messages_body(request);
    case WireFamily::Gemini: return write_gemini_body(request);
    case WireFamily::ChatCompletions: return write_chat_completions_body(request, endpoint);
  }
  return bad_lead_request();
}

std::string_view effort_setting_text(ReasoningEffort effort) {
  switch (effort) {
    case ReasoningEffort::Low: return "low";
    case ReasoningEffort::Medium: return "medium";
    case ReasoningEffort::High: return "high";
    case ReasoningEffort::XHigh: return "xhigh";
    case ReasoningEffort::Max: return "max";
  }
  return "high";
}

std::string_view three_level_effort_text(ReasoningEffort effort) {
  switch (effort) {
    case ReasoningEffort::Low: return "low";
    case ReasoningEffort::Medium: return "medium";
    case ReasoningEffort::High:
    case ReasoningEffort::XHigh:
    case ReasoningEffort::Max: return "high";
  }
  return "high";
}

std::string tool_result_text(const LeadToolResult& result) {
  return result.is_error ? "Error: " + result.content : result.content;
}

std::expected<std::string, LeadModelFailure> tool_arguments_text(const LeadToolCall& call) {
  return serialize_lead_json(call.arguments);
}

nlohmann::json openai_tool_choice(const LeadToolChoice& choice, nlohmann::json named) {
  switch (choice.mode) {
    case LeadToolChoiceMode::Auto: return "auto";
    case LeadToolChoiceMode::Required: return "required";
    case LeadToolChoiceMode::Named: return named;
  }
  return named;
}

// Each offer points at the schema inside request.tools, so the request has to outlive the returned
// list and its tools must not be resized while the list is in use.
std::vector<agent_protocol::ToolOffer> tool_offers(const LeadRequest& request) {
  std::vector<agent_protocol::ToolOffer> offers;
  offers.reserve(request.tools.size());
  for (const LeadToolDefinition& tool : request.tools) {
    offers.push_back({.name = tool.name, .description = tool.description, .schema = &tool.parameters});
  }
  return offers;
}

bool forces_tool_use(const LeadRequest& request) {
  // A mode of Required or Named counts only when there are function tools: with an empty list the
  // answer is false whatever the mode.
  return !request.tools.empty() && request.tool_choice.mode != LeadToolChoiceMode::Auto;
}

void push_same_role_entry(nlohmann::json& entries, std::string_view role, std::string_view parts_key,
                          nlohmann::json parts) {
  // An empty turn leaves no entry, so the turns on either side of it can still merge: user [a],
  // model [], user [b] ends as one user entry [a, b].
  if (parts.empty()) return;
  if (!entries.empty()) {
    nlohmann::json& last = entries.back();
    // A last entry without a text "role" compares unequal to any role, so the parts go into a new
    // entry.
    if (json_text_member(last, "role") == role) {
      const auto last_parts = last.find(parts_key);
      if (last_parts != last.end() && last_parts->is_array()) {
        for (nlohmann::json& part : parts) last_parts->push_back(std::move(part));
        return;
      }
    }
  }
  nlohmann::json entry = nlohmann::json::object();
  entry["role"] = role;
  entry[std::string(parts_key)] = std::move(parts);
  entries.push_back(std::move(entry));
}

}  // namespace nomvel::agentic::provider_transport
