// The Responses form: the conversation as a flat list of input items, the system prompt as one instruction text, and
// reasoning and search items of earlier answers sent back as the provider gave them.
#include "nomvel/agentic/provider_transport/provider_items.hpp"
#include "provider_transport/family_writers.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

using json = nlohmann::json;

// "strict" is written every time, but is true only when the tool asks for it and the caller allows
// it.
json responses_tool(const LeadToolDefinition& tool, bool strict_allowed) {
  return {{"type", "function"},
          {"name", tool.name},
          {"description", tool.description},
          {"parameters", tool.parameters},
          {"strict", tool.strict && strict_allowed}};
}

// person_parts walks the message and calls one of the two builders for each text or image; images
// reach the builder already encoded as data URLs. Its failure is passed on unchanged.
std::expected<void, LeadModelFailure> append_user_item(const LeadUserMessage& message, json& input) {
  auto content = person_parts(
      message, ImageEncoding::DataUrl,
      [](const std::string& text) {
        return json{{"type", "input_text"}, {"text", text}};
      },
      [](const LeadImage&, std::string url) {
        return json{{"type", "input_image"}, {"image_url", std::move(url)}};
      });
  if (!content) return std::unexpected(content.error());
  // A message that yields no parts adds no input item, so no user entry with empty content is
  // sent.
  if (!content->empty()) input.push_back({{"type", "message"}, {"role", "user"}, {"content", std::move(*content)}});
  return {};
}

// Each content item becomes its own input item in the original order, so a reasoning or search
// item keeps its place before the text or call that followed it.
std::expected<void, LeadModelFailure> append_assistant_items(const LeadAssistantMessage& message, json& input) {
  for (const LeadContentItem& item : message.items) {
    if (const auto* text = std::get_if<LeadText>(&item)) {
      if (text->text.empty()) continue;
      json part = {{"type", "output_text"}, {"text", text->text}, {"annotations", json::array()}};
      input.push_back({{"type", "message"}, {"role", "assistant"}, {"content", json::array({std::move(part)})}});
    } else if (const auto* call = std::get_if<LeadToolCall>(&item)) {
      // The wire form carries arguments as a JSON text, not as an object. If they cannot be
      // written, the whole body fails instead of going out without the call.
      auto arguments = tool_arguments_text(*call);
      if (!arguments) return std::unexpected(arguments.error());
      input.push_back(
          {{"type", "function_call"}, {"call_id", call->call_id}, {"name", call->name}, {"arguments", *arguments}});
    } else if (const auto* provider = std::get_if<LeadProviderItem>(&item)) {
      // Only items that yield a value for this wire family are sent, exactly as they were kept.
      // The others are left out without an error.
      if (const json* value = provider_item_value(provider->item, WireFamily::OpenAiResponses)) {
        input.push_back(*value);
      }
    }
  }
  return {};
}

// call_id links each output to the function_call item written by append_assistant_items, so it
// must be passed through unchanged.
void append_tool_outputs(const LeadToolResultsMessage& message, json& input) {
  for (const LeadToolResult& result : message.results) {
    input.push_back(
        {{"type", "function_call_output"}, {"call_id", result.call_id}, {"output", tool_result_text(result)}});
  }
}

}  // namespace

std::expected<json, LeadModelFailure> write_responses_body(const LeadRequest& request,
                                                           const ProviderEndpoint& endpoint) {
  json input = json::array();
  for (const LeadMessage& message : request.messages) {
    // Starts out as success, which is what lets the tool results branch, having no failure of its
    // own, pass the test after the branches.
    std::expected<void, LeadModelFailure> appended;
    if (const auto* user = std::get_if<LeadUserMessage>(&message)) {
      appended = append_user_item(*user, input);
    } else if (const auto* assistant = std::get_if<LeadAssistantMessage>(&message)) {
      appended = append_assistant_items(*assistant, input);
    } else {
      append_tool_outputs(std::get<LeadToolResultsMessage>(message), input);
    }
    if (!appended) return std::unexpected(appended.error());
  }

  // Goes by the provider kind in the request and governs strict tools and the cache key. The
  // choice of include entries further down goes by the kind of the endpoint.
  const bool openai = request.provider_kind == ProviderKind::OpenAi;
  json tools = json::array();
  for (const LeadToolDefinition& tool : request.tools) tools.push_back(responses_tool(tool, openai));
  // Web search counts as a tool, so a request with search but no functions still gets the tool
  // fields below.
  if (request.web_search) tools.push_back({{"type", "web_search"}});

  json body = json::object();
  body["model"] = request.model;
  body["instructions"] = join_instructions(request);
  body["input"] = std::move(input);
  body["stream"] = true;
  // With storing off, the provider keeps no answer to refer back to. Earlier turns therefore
  // travel in the input, and the encrypted reasoning asked for below is what lets reasoning be
  // carried along.
  body["store"] = false;
  if (openai && request.prompt_cache_key) body["prompt_cache_key"] = *request.prompt_cache_key;
  body["max_output_tokens"] = request.max_output_tokens;
  json include = json::array({"reasoning.encrypted_content"});
  // Asks for the list that the stream reader takes from action.sources; without it the search
  // items need not name their sources.
  if (request.web_search && endpoint.kind != ProviderKind::XAi) include.push_back("web_search_call.action.sources");
  body["include"] = std::move(include);
  if (request.effort) body["reasoning"] = {{"effort", effort_setting_text(*request.effort)}};

  // With no tools the three tool fields are left out altogether, and the tool choice is not
  // checked either.
  if (!tools.empty()) {
    if (auto checked = check_tool_choice(request); !checked) return std::unexpected(checked.error());
    body["tools"] = std::move(tools);
    body["tool_choice"] =
        openai_tool_choice(request.tool_choice, json{{"type", "function"}, {"name", request.tool_choice.name}});
    body["parallel_tool_calls"] = request.parallel_tool_calls;
  }
  return body;
}

}  // namespace nomvel::agentic::provider_transport
