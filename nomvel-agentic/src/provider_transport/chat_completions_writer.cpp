// The chat-completions form: one body shape for several providers, whose dialects the endpoint's kind switches
// (OpenRouter's cache marks on the system prompt, the reasoning and usage members, Mistral's thinking chunks,
// DeepSeek's strict tools).
#include <algorithm>

#include "nomvel/agentic/provider_transport/efforts.hpp"
#include "nomvel/agentic/provider_transport/provider_items.hpp"
#include "provider_transport/family_writers.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

using json = nlohmann::json;

json chat_system_part(const LeadSystemBlock& block) {
  if (block.text.empty()) return nullptr;
  json part = {{"type", "text"}, {"text", block.text}};
  if (block.cache) part["cache_control"] = {{"type", "ephemeral"}};
  return part;
}

std::optional<json> system_message(const LeadRequest& request, ProviderKind kind) {
  std::string joined = join_instructions(request);
  if (joined.empty()) return std::nullopt;
  const bool marked = std::ranges::any_of(request.system, &LeadSystemBlock::cache);
  if (kind != ProviderKind::OpenRouter || !marked) return json{{"role", "system"}, {"content", std::move(joined)}};
  json parts = json::array();
  for (const LeadSystemBlock& block : request.system) {
    if (json part = chat_system_part(block); !part.is_null()) parts.push_back(std::move(part));
  }
  if (parts.empty()) return std::nullopt;
  return json{{"role", "system"}, {"content", std::move(parts)}};
}

std::expected<std::optional<json>, LeadModelFailure> user_message(const LeadUserMessage& message) {
  const bool has_image = std::ranges::any_of(
      message.items, [](const LeadContentItem& item) { return std::holds_alternative<LeadImage>(item); });
  if (!has_image) {
    std::string joined;
    bool any_text = false;
    for (const LeadContentItem& item : message.items) {
      const auto* text = std::get_if<LeadText>(&item);
      if (!text) continue;
      if (any_text) joined += "\n\n";
      joined += text->text;
      any_text = true;
    }
    if (!any_text) return std::nullopt;
    return json{{"role", "user"}, {"content", std::move(joined)}};
  }
  auto parts = person_parts(
      message, ImageEncoding::DataUrl,
      [](const std::string& text) {
        return json{{"type", "text"}, {"text", text}};
      },
      [](const LeadImage&, std::string url) {
        return json{{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}};
      });
  if (!parts) return std::unexpected(parts.error());
  return json{{"role", "user"}, {"content", std::move(*parts)}};
}

std::expected<std::optional<json>, LeadModelFailure> assistant_message(const LeadAssistantMessage& message,
                                                                       ProviderKind kind) {
  json written = json::object();
  std::string answer;
  std::optional<std::string> thinking;
  json calls = json::array();
  for (const LeadContentItem& item : message.items) {
    if (const auto* text = std::get_if<LeadText>(&item)) {
      answer += text->text;
    } else if (const auto* call = std::get_if<LeadToolCall>(&item)) {
      auto arguments = tool_arguments_text(*call);
      if (!arguments) return std::unexpected(arguments.error());
      calls.push_back({{"id", call->call_id},
                       {"type", "function"},
                       {"function", {{"name", call->name}, {"arguments", std::move(*arguments)}}}});
    } else if (const auto* provider = std::get_if<LeadProviderItem>(&item)) {
      const json* value = provider_item_value(provider->item, WireFamily::ChatCompletions);
      if (!value || !value->is_object()) continue;
      // The reasoning members the provider sent with its answer go back beside it.
      for (const auto& [key, member] : value->items()) {
        if (key == "thinking") {
          thinking = member.is_string() ? std::optional(member.get<std::string>()) : std::nullopt;
        } else {
          written[key] = member;
        }
      }
    }
  }
  if (!calls.empty()) written["tool_calls"] = std::move(calls);
  if (answer.empty() && !written.contains("tool_calls")) return std::nullopt;
  if (kind == ProviderKind::Mistral && thinking) {
    json content = json::array();
    content.push_back({{"type", "thinking"}, {"thinking", json::array({{{"type", "text"}, {"text", *thinking}}})}});
    if (!answer.empty()) content.push_back({{"type", "text"}, {"text", std::move(answer)}});
    written["content"] = std::move(content);
  } else if (!answer.empty()) {
    written["content"] = std::move(answer);
  } else {
    written["content"] = nullptr;
  }
  written["role"] = "assistant";
  return written;
}

void write_reasoning(const LeadRequest& request, ProviderKind kind, json& body) {
  const std::optional<ReasoningEffort> effort = request.effort;
  const bool qwen = request.model.starts_with("qwen/");
  switch (kind) {
    case ProviderKind::DeepSeek:
      if (!effort || forces_tool_use(request)) {
        body["thinking"] = {{"type", "disabled"}};
        return;
      }
      body["thinking"] = {{"type", "enabled"}};
      body["reasoning_effort"] = *effort == ReasoningEffort::Low ? "low" : "high";
      return;
    case ProviderKind::OpenRouter:
      if (effort) body["reasoning"] = {{"effort", three_level_effort_text(*effort)}};
      body["usage"] = {{"include", true}};
      return;
    case ProviderKind::Groq:
      if (effort && takes_reasoning_effort(request.model)) body["reasoning_effort"] = three_level_effort_text(*effort);
      if (qwen) body["reasoning_format"] = "hidden";
      return;
    case ProviderKind::Cerebras:
      if (effort && takes_reasoning_effort(request.model)) body["reasoning_effort"] = three_level_effort_text(*effort);
      return;
    default: return;
  }
}

}  // namespace

std::expected<json, LeadModelFailure> write_chat_completions_body(const LeadRequest& request,
                                                                  const ProviderEndpoint& endpoint) {
  const ProviderKind kind = endpoint.kind;
  json messages = json::array();
  if (auto system = system_message(request, kind)) messages.push_back(std::move(*system));
  for (const LeadMessage& message : request.messages) {
    if (const auto* user = std::get_if<LeadUserMessage>(&message)) {
      auto written = user_message(*user);
      if (!written) return std::unexpected(written.error());
      if (*written) messages.push_back(std::move(**written));
    } else if (const auto* assistant = std::get_if<LeadAssistantMessage>(&message)) {
      auto written = assistant_message(*assistant, kind);
      if (!written) return std::unexpected(written.error());
      if (*written) messages.push_back(std::move(**written));
    } else {
      for (const LeadToolResult& result : std::get<LeadToolResultsMessage>(message).results) {
        messages.push_back({{"role", "tool"}, {"tool_call_id", result.call_id}, {"content", tool_result_text(result)}});
      }
    }
  }

  json body = json::object();
  body["model"] = request.model;
  body["messages"] = std::move(messages);
  body["stream"] = true;
  if (kind != ProviderKind::Mistral) body["stream_options"] = {{"include_usage", true}};
  body["max_tokens"] = request.max_output_tokens;

  if (!request.tools.empty()) {
    // DeepSeek takes strict schemas only on its beta path, which the lead client picks when every tool is strict.
    const bool strict =
        kind == ProviderKind::DeepSeek && std::ranges::all_of(request.tools, &LeadToolDefinition::strict);
    if (auto checked = check_tool_choice(request); !checked) return std::unexpected(checked.error());
    body["tools"] = agent_protocol::chat_tool_entries(tool_offers(request), strict);
    body["tool_choice"] = openai_tool_choice(
        request.tool_choice, json{{"type", "function"}, {"function", {{"name", request.tool_choice.name}}}});
    if (!request.parallel_tool_calls && kind != ProviderKind::Cerebras) body["parallel_tool_calls"] = false;
  }
  write_reasoning(request, kind, body);
  return body;
}

}  // namespace nomvel::agentic::provider_transport
