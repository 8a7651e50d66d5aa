// The Messages form: system text blocks and content blocks, consecutive turns of one role merged into one entry, at
// most three cache marks on the system prompt and one in the conversation, and the two thinking forms.
#include <algorithm>

#include "nomvel/agentic/provider_transport/efforts.hpp"
#include "nomvel/agentic/provider_transport/lenient_json.hpp"
#include "nomvel/agentic/provider_transport/predicates.hpp"
#include "nomvel/agentic/provider_transport/provider_items.hpp"
#include "provider_transport/family_writers.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxSystemCacheMarks = 3;
constexpr std::uint32_t kMinBudgetOutputTokens = 2'048;
constexpr std::uint32_t kBudgetOutputReserve = 1'024;
constexpr std::uint32_t kWebSearchMaxUses = 8;

json cache_mark() { return {{"type", "ephemeral"}}; }

void push_messages_entry(json& entries, std::string_view role, json blocks) {
  push_same_role_entry(entries, role, "content", std::move(blocks));
}

json messages_system_block(const LeadSystemBlock& block, bool marked) {
  json written = {{"type", "text"}, {"text", block.text}};
  if (marked) written["cache_control"] = cache_mark();
  return written;
}

json messages_tool(const LeadToolDefinition& tool) {
  return {{"name", tool.name}, {"description", tool.description}, {"input_schema", tool.parameters}};
}

json messages_tool_result_block(const LeadToolResult& result) {
  json block = {{"type", "tool_result"}, {"tool_use_id", result.call_id}, {"content", result.content}};
  if (result.is_error) block["is_error"] = true;
  return block;
}

json text_block(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

std::expected<json, LeadModelFailure> user_blocks(const LeadUserMessage& message) {
  return person_parts(
      message, ImageEncoding::Base64, [](const std::string& text) { return text.empty() ? json() : text_block(text); },
      [](const LeadImage& image, std::string data) {
        return json{{"type", "image"},
                    {"source", {{"type", "base64"}, {"media_type", image.media_type}, {"data", std::move(data)}}}};
      });
}

json assistant_blocks(const LeadAssistantMessage& message) {
  json blocks = json::array();
  for (const LeadContentItem& item : message.items) {
    if (const auto* text = std::get_if<LeadText>(&item)) {
      if (!text->text.empty()) blocks.push_back(text_block(text->text));
    } else if (const auto* call = std::get_if<LeadToolCall>(&item)) {
      blocks.push_back({{"type", "tool_use"}, {"id", call->call_id}, {"name", call->name}, {"input", call->arguments}});
    } else if (const auto* provider = std::get_if<LeadProviderItem>(&item)) {
      if (const json* value = provider_item_value(provider->item, WireFamily::AnthropicMessages)) {
        blocks.push_back(*value);
      }
    }
  }
  return blocks;
}

// Walking back from the last block, past `breakpoint` − 1 blocks of any kind, the first block a cache mark may go on
// takes it; thinking and server tool blocks cannot carry one.
void mark_conversation(json& entries, std::size_t breakpoint) {
  std::size_t skip = breakpoint >= 2 ? breakpoint - 1 : 0;
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    const auto content = entry->find("content");
    if (content == entry->end() || !content->is_array()) continue;
    for (auto block = content->rbegin(); block != content->rend(); ++block) {
      if (skip > 0) {
        --skip;
        continue;
      }
      // Only the blocks that may carry a cache mark take it; any other kind passes it on to the block before.
      if (!keep_content_block(*block)) continue;
      (*block)["cache_control"] = cache_mark();
      return;
    }
  }
}

std::uint32_t budget_cap(ReasoningEffort effort) {
  switch (effort) {
    case ReasoningEffort::Low: return 2'048;
    case ReasoningEffort::Medium: return 6'000;
    case ReasoningEffort::High:
    case ReasoningEffort::XHigh:
    case ReasoningEffort::Max: return 16'000;
  }
  return 16'000;
}

void write_thinking(const LeadRequest& request, json& body) {
  if (!request.effort || forces_tool_use(request)) return;
  if (!takes_thinking_budget(request.model)) {
    body["thinking"] = {{"type", "adaptive"}};
    body["output_config"] = {{"effort", effort_setting_text(*request.effort)}};
    return;
  }
  if (request.max_output_tokens <= kMinBudgetOutputTokens) return;
  const std::uint32_t budget = std::min(request.max_output_tokens - kBudgetOutputReserve, budget_cap(*request.effort));
  body["thinking"] = {{"type", "enabled"}, {"budget_tokens", budget}};
}

}  // namespace

std::expected<json, LeadModelFailure> write_messages_body(const LeadRequest& request) {
  json system = json::array();
  std::size_t marks = 0;
  for (const LeadSystemBlock& block : request.system) {
    if (block.text.empty()) continue;
    const bool marked = block.cache && marks < kMaxSystemCacheMarks;
    if (block.cache) ++marks;
    system.push_back(messages_system_block(block, marked));
  }

  json entries = json::array();
  for (const LeadMessage& message : request.messages) {
    if (const auto* user = std::get_if<LeadUserMessage>(&message)) {
      auto blocks = user_blocks(*user);
      if (!blocks) return std::unexpected(blocks.error());
      push_messages_entry(entries, "user", std::move(*blocks));
    } else if (const auto* assistant = std::get_if<LeadAssistantMessage>(&message)) {
      push_messages_entry(entries, "assistant", assistant_blocks(*assistant));
    } else {
      json blocks = json::array();
      for (const LeadToolResult& result : std::get<LeadToolResultsMessage>(message).results) {
        blocks.push_back(messages_tool_result_block(result));
      }
      push_messages_entry(entries, "user", std::move(blocks));
    }
  }
  mark_conversation(entries, request.cache_breakpoint);

  json tools = json::array();
  for (const LeadToolDefinition& tool : request.tools) tools.push_back(messages_tool(tool));
  if (request.web_search) {
    tools.push_back({{"type", "web_search_20250305"}, {"name", "web_search"}, {"max_uses", kWebSearchMaxUses}});
  }

  json body = json::object();
  body["model"] = request.model;
  body["max_tokens"] = request.max_output_tokens;
  body["stream"] = true;
  if (!system.empty()) body["system"] = std::move(system);
  body["messages"] = std::move(entries);
  if (!tools.empty()) {
    if (auto checked = check_tool_choice(request); !checked) return std::unexpected(checked.error());
    body["tools"] = std::move(tools);
    json choice = json::object();
    switch (request.tool_choice.mode) {
      case LeadToolChoiceMode::Auto: choice["type"] = "auto"; break;
      case LeadToolChoiceMode::Required: choice["type"] = "any"; break;
      case LeadToolChoiceMode::Named:
        choice["type"] = "tool";
        choice["name"] = request.tool_choice.name;
        break;
    }
    choice["disable_parallel_tool_use"] = !request.parallel_tool_calls;
    body["tool_choice"] = std::move(choice);
  }
  write_thinking(request, body);
  return body;
}

}  // namespace nomvel::agentic::provider_transport
