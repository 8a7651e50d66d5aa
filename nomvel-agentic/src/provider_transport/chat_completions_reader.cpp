#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "nomvel/agentic/provider_transport/family_readers.hpp"
#include "nomvel/agentic/provider_transport/lenient_json.hpp"
#include "nomvel/agentic/provider_transport/provider_items.hpp"
#include "provider_transport/family_reading.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

using namespace family_reading;
using json = nlohmann::json;

std::unexpected<LeadModelFailure> chat_chunk_error(const json& error) {
  if (const auto code = json_text_member(error, "code")) return provider_failure(*code);
  if (const auto number = count_value(member(error, "code"))) return provider_failure(std::to_string(*number));
  return provider_failure(text_or_empty(error, "type"));
}

// Micro-USD, a half away from zero, saturated; none for a negative, infinite or non-numeric cost.
std::optional<std::uint64_t> micro_usd(const json* cost) {
  if (cost == nullptr || !cost->is_number()) return std::nullopt;
  const double usd = cost->get<double>();
  if (!std::isfinite(usd) || usd < 0) return std::nullopt;
  const double micro = std::round(usd * 1e6);
  // 2^64: the first value the unsigned range cannot hold.
  if (micro >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(micro);
}

void read_usage(ChatStreamState& state, const json& usage) {
  state.usage.input_tokens = json_count_at(usage, {"prompt_tokens"});
  state.usage.output_tokens = json_count_at(usage, {"completion_tokens"});
  state.usage.cached_input_tokens = std::max(json_count_at(usage, {"prompt_tokens_details", "cached_tokens"}),
                                             json_count_at(usage, {"prompt_cache_hit_tokens"}));
  state.usage.reasoning_tokens = json_count_at(usage, {"completion_tokens_details", "reasoning_tokens"});
  state.cost = micro_usd(member(usage, "cost"));
}

std::expected<void, LeadModelFailure> append_text(ChatStreamState& state, std::string_view text,
                                                  std::vector<LeadStreamDelta>& deltas) {
  if (auto appended = append_bounded_text(state.text, text); !appended) return appended;
  if (!text.empty()) deltas.push_back(LeadText{std::string(text)});
  return {};
}

std::expected<void, LeadModelFailure> read_content_parts(ChatStreamState& state, const json& parts,
                                                         std::vector<LeadStreamDelta>& deltas) {
  for (const json& part : parts) {
    const auto type = json_text_member(part, "type");
    if (type == "text") {
      if (auto appended = append_text(state, text_or_empty(part, "text"), deltas); !appended) return appended;
    } else if (type == "thinking") {
      const json* thinking = member(part, "thinking");
      for (const json& piece : elements(thinking)) {
        if (auto appended = append_bounded_text(state.thinking, text_or_empty(piece, "text")); !appended) {
          return appended;
        }
      }
    }
  }
  return {};
}

// Entries of one "index" arrive in pieces: their texts grow, their kind and identity are replaced.
std::expected<void, LeadModelFailure> merge_detail(json& stored, const json& piece) {
  for (const auto& [key, value] : piece.items()) {
    const auto held = stored.find(key);
    const bool grows = key != "type" && key != "id" && key != "format" && held != stored.end() && held->is_string() &&
                       value.is_string();
    if (!grows) {
      stored[key] = value;
      continue;
    }
    if (auto appended = append_bounded_text(held->get_ref<std::string&>(), value.get_ref<const std::string&>());
        !appended) {
      return appended;
    }
  }
  return {};
}

std::expected<void, LeadModelFailure> read_reasoning_details(ChatStreamState& state, const json& details) {
  for (const json& detail : details) {
    if (const auto index = count_value(member(detail, "index"))) {
      const auto stored = std::ranges::find_if(
          state.reasoning_details, [&](const json& held) { return count_value(member(held, "index")) == index; });
      if (stored != state.reasoning_details.end()) {
        if (auto merged = merge_detail(*stored, detail); !merged) return merged;
        continue;
      }
    }
    if (state.reasoning_details.size() >= kMaxChatReasoningDetails) return protocol();
    state.reasoning_details.push_back(detail);
  }
  return {};
}

std::expected<void, LeadModelFailure> read_tool_call_fragments(ChatStreamState& state, const json& fragments) {
  static const json::json_pointer name_at("/function/name");
  static const json::json_pointer arguments_at("/function/arguments");
  for (const json& fragment : fragments) {
    const std::uint64_t index = count_value(member(fragment, "index")).value_or(state.tool_call_slots.size());
    if (index >= kMaxChatToolCallSlots) return protocol();
    if (index >= state.tool_call_slots.size()) state.tool_call_slots.resize(index + 1);
    ChatToolCallSlot& slot = state.tool_call_slots[index];
    if (const auto id = json_text_member(fragment, "id")) slot.id = std::string(*id);
    const json* name = at_pointer(fragment, name_at);
    if (name != nullptr && name->is_string()) {
      if (auto appended = append_bounded_text(slot.name, name->get_ref<const std::string&>()); !appended) {
        return appended;
      }
    }
    const json* arguments = at_pointer(fragment, arguments_at);
    if (arguments != nullptr && arguments->is_string()) {
      if (auto appended = append_bounded_text(slot.arguments, arguments->get_ref<const std::string&>()); !appended) {
        return appended;
      }
    }
  }
  return {};
}

std::expected<void, LeadModelFailure> read_delta(ChatStreamState& state, const json& delta,
                                                 std::vector<LeadStreamDelta>& deltas) {
  if (const json* content = member(delta, "content")) {
    if (content->is_string()) {
      if (auto appended = append_text(state, content->get_ref<const std::string&>(), deltas); !appended) {
        return appended;
      }
    } else if (content->is_array()) {
      if (auto read = read_content_parts(state, *content, deltas); !read) return read;
    }
  }
  if (const auto reasoning = json_text_member(delta, "reasoning_content")) {
    if (auto appended = append_bounded_text(state.reasoning_content, *reasoning); !appended) return appended;
  }
  if (const json* details = member(delta, "reasoning_details"); details != nullptr && details->is_array()) {
    if (auto read = read_reasoning_details(state, *details); !read) return read;
  }
  if (const json* calls = member(delta, "tool_calls"); calls != nullptr && calls->is_array()) {
    if (auto read = read_tool_call_fragments(state, *calls); !read) return read;
  }
  return {};
}

}  // namespace

std::expected<bool, LeadModelFailure> read_chat_completions_event(ChatStreamState& state, const json& data,
                                                                  std::vector<LeadStreamDelta>& deltas) {
  if (const json* error = member(data, "error")) return chat_chunk_error(*error);
  if (const json* usage = member(data, "usage"); usage != nullptr && !usage->is_null()) read_usage(state, *usage);
  static const json::json_pointer choice_at("/choices/0");
  const json* choice = at_pointer(data, choice_at);
  if (choice == nullptr) return false;
  if (const json* delta = member(*choice, "delta")) {
    if (auto read = read_delta(state, *delta, deltas); !read) return std::unexpected(read.error());
  }
  if (const auto reason = json_text_member(*choice, "finish_reason")) state.finish_reason = std::string(*reason);
  return false;
}

std::expected<LeadTurnAnswer, LeadModelFailure> finish_chat_completions_stream(ChatStreamState&& state,
                                                                               std::vector<LeadStreamDelta>& deltas) {
  if (!state.finish_reason) return protocol();
  LeadTurnAnswer answer;
  if (!state.reasoning_content.empty() || !state.thinking.empty() || !state.reasoning_details.empty()) {
    json reasoning = json::object();
    if (!state.reasoning_content.empty()) reasoning["reasoning_content"] = std::move(state.reasoning_content);
    if (!state.thinking.empty()) reasoning["thinking"] = std::move(state.thinking);
    if (!state.reasoning_details.empty()) reasoning["reasoning_details"] = json(std::move(state.reasoning_details));
    answer.items.push_back(LeadProviderItem{wrap_provider_item(WireFamily::ChatCompletions, std::move(reasoning))});
  }
  if (!state.text.empty()) answer.items.push_back(LeadText{std::move(state.text)});
  bool called = false;
  for (std::size_t index = 0; index < state.tool_call_slots.size(); ++index) {
    ChatToolCallSlot& slot = state.tool_call_slots[index];
    if (slot.name.empty()) continue;
    LeadToolCall call{slot.id.empty() ? "call_" + std::to_string(index) : std::move(slot.id), std::move(slot.name),
                      parse_tool_arguments(slot.arguments)};
    deltas.push_back(call);
    answer.items.push_back(std::move(call));
    called = true;
  }
  const std::string_view reason = *state.finish_reason;
  // The calls' deltas are already in the list; the failing finish withholds them with the rest.
  if (reason == "error") return std::unexpected(lead_failure(LeadModelFailureKind::Overloaded));
  answer.stop_reason = reason == "content_filter" ? LeadStopReason::Refused
                       : reason == "length"       ? LeadStopReason::OutputLimit
                       : called                   ? LeadStopReason::ToolUse
                                                  : LeadStopReason::EndTurn;
  answer.usage = state.usage;
  answer.cost = state.cost;
  return answer;
}

}  // namespace nomvel::agentic::provider_transport
