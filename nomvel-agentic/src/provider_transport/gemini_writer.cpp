// The Gemini form: contents of the roles "user" and "model", consecutive ones of one role merged, tool results named
// after the call they answer, and the parts of an earlier answer replayed verbatim when the provider signed them.
#include <map>

#include "nomvel/agentic/provider_transport/predicates.hpp"
#include "nomvel/agentic/provider_transport/provider_items.hpp"
#include "provider_transport/family_writers.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

using json = nlohmann::json;

// The stream reader makes up ids of this form for calls that arrive without one; the provider never saw them.
constexpr std::string_view kSyntheticCallIdPrefix = "gemini_call_";

using CallNames = std::map<std::string, std::string, std::less<>>;

void push_gemini_content(json& contents, std::string_view role, json parts) {
  push_same_role_entry(contents, role, "parts", std::move(parts));
}

// Null means there is nothing to send: an empty text, or an item that is neither text nor call.
// The caller leaves those out.
json gemini_model_part(const LeadContentItem& item) {
  if (const auto* text = std::get_if<LeadText>(&item)) {
    if (!text->text.empty()) return gemini_content_part(text->text);
  } else if (const auto* call = std::get_if<LeadToolCall>(&item)) {
    return gemini_content_part(call->call_id, call->name, call->arguments);
  }
  return nullptr;
}

// A failed result is told apart by its key, "error" instead of "result", so its text needs no
// prefix. A result whose call id is in no earlier assistant message is named "tool".
json gemini_tool_response_part(const LeadToolResult& result, const CallNames& names) {
  const auto name = names.find(result.call_id);
  json response = {{"name", name == names.end() ? std::string("tool") : name->second},
                   {"response", {{result.is_error ? "error" : "result", result.content}}}};
  if (!result.call_id.starts_with(kSyntheticCallIdPrefix)) response["id"] = result.call_id;
  return {{"functionResponse", std::move(response)}};
}

// An empty text comes back as null, which person_parts drops. Images go inline as bare Base64 with
// the media type beside it, not as a data URL.
std::expected<json, LeadModelFailure> user_parts(const LeadUserMessage& message) {
  return person_parts(
      message, ImageEncoding::Base64,
      [](const std::string& text) {
        return text.empty() ? json() : gemini_content_part(text);
      },
      [](const LeadImage& image, std::string data) {
        return json{{"inlineData", {{"mimeType", image.media_type}, {"data", std::move(data)}}}};
      });
}

json model_parts(const LeadAssistantMessage& message) {
  for (const LeadContentItem& item : message.items) {
    const auto* provider = std::get_if<LeadProviderItem>(&item);
    if (!provider) continue;
    const json* value = provider_item_value(provider->item, WireFamily::Gemini);
    if (!value) continue;
    // The parts as the provider sent them keep their thought signatures, which a rebuilt list would lose.
    if (value->is_array()) return *value;
    // The first provider item with a Gemini value decides. If that value is not an array, later
    // ones are not tried and the turn is rebuilt from its texts and calls.
    break;
  }
  json parts = json::array();
  for (const LeadContentItem& item : message.items) {
    if (json part = gemini_model_part(item); !part.is_null()) parts.push_back(std::move(part));
  }
  return parts;
}

// The pro models of the third generation think at "low" or "high" only.
std::string_view thinking_level(const LeadRequest& request) {
  // The effort is read without a check, so the caller must have made sure that it is set. Medium
  // becomes "high" for a model whose id starts with "gemini-3-pro" and stays "medium" for others;
  // Low is "low" for both.
  if (*request.effort == ReasoningEffort::Medium && request.model.starts_with("gemini-3-pro")) return "high";
  return three_level_effort_text(*request.effort);
}

}  // namespace

std::expected<json, LeadModelFailure> write_gemini_body(const LeadRequest& request) {
  // A tool result carries a call id but no function name, which this form asks for, so the names
  // are gathered from the assistant messages before the contents are written.
  CallNames call_names;
  for (const LeadMessage& message : request.messages) {
    const auto* assistant = std::get_if<LeadAssistantMessage>(&message);
    if (!assistant) continue;
    for (const LeadContentItem& item : assistant->items) {
      if (const auto* call = std::get_if<LeadToolCall>(&item)) call_names[call->call_id] = call->name;
    }
  }

  json contents = json::array();
  for (const LeadMessage& message : request.messages) {
    if (const auto* user = std::get_if<LeadUserMessage>(&message)) {
      auto parts = user_parts(*user);
      if (!parts) return std::unexpected(parts.error());
      push_gemini_content(contents, "user", std::move(*parts));
    } else if (const auto* assistant = std::get_if<LeadAssistantMessage>(&message)) {
      // An assistant message with nothing to send gives an empty list, which adds no entry.
      push_gemini_content(contents, "model", model_parts(*assistant));
    } else {
      json parts = json::array();
      // What is neither a user nor an assistant message is taken to be tool results; a further
      // kind of message would make std::get throw here. The results go out under the role "user",
      // so a person's message right after them joins the same entry.
      for (const LeadToolResult& result : std::get<LeadToolResultsMessage>(message).results) {
        parts.push_back(gemini_tool_response_part(result, call_names));
      }
      push_gemini_content(contents, "user", std::move(parts));
    }
  }

  json tools = json::array();
  if (!request.tools.empty()) {
    // All functions share one entry of the tools array, and web search gets its own. The temporary
    // offers live until the end of this statement, which is as long as the declarations need them.
    tools.push_back({{"functionDeclarations", agent_protocol::gemini_function_declarations(tool_offers(request))}});
  }
  if (request.web_search) tools.push_back({{"googleSearch", json::object()}});

  json generation = {{"maxOutputTokens", request.max_output_tokens}};
  // Without an effort the body has no thinkingConfig, which leaves the level to the provider.
  if (request.effort) generation["thinkingConfig"] = {{"thinkingLevel", thinking_level(request)}};

  json body = json::object();
  if (std::string system = join_instructions(request); !system.empty()) {
    body["systemInstruction"] = {{"parts", json::array({gemini_content_part(system)})}};
  }
  body["contents"] = std::move(contents);
  if (!tools.empty()) body["tools"] = std::move(tools);
  // The test is on the request's functions, not on the tools array, which has been moved from and
  // may have held only web search. With no functions the tool choice is neither checked nor sent.
  if (!request.tools.empty()) {
    if (auto checked = check_tool_choice(request); !checked) return std::unexpected(checked.error());
    // Required and Named share the mode "ANY"; a named choice of "f" is narrowed by
    // allowedFunctionNames ["f"].
    json calling = {{"mode", request.tool_choice.mode == LeadToolChoiceMode::Auto ? "AUTO" : "ANY"}};
    if (request.tool_choice.mode == LeadToolChoiceMode::Named) {
      calling["allowedFunctionNames"] = json::array({request.tool_choice.name});
    }
    body["toolConfig"] = {{"functionCallingConfig", std::move(calling)}};
  }
  body["generationConfig"] = std::move(generation);
  return body;
}

}  // namespace nomvel::agentic::provider_transport
