#include "nomvel/agentic/agent_protocol/turn_reply.hpp"

#include <algorithm>
#include <limits>

#include "nomvel/agentic/agent_protocol/browser_tools.hpp"
#include "nomvel/agentic/agent_protocol/tool_calls.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

constexpr std::size_t kMaxCalledNameChars = 64;
constexpr std::uint32_t kMaxExtraReplyCalls = 65'535;

std::unexpected<StreamFaultValue> reply_refused(StreamFault fault) {
  return std::unexpected(stream_fault_value(fault));
}

std::string offered_names(const OfferedTools& offered) {
  std::string names;
  for (const BrowserTool tool : offered.tools) {
    if (!names.empty()) names += ", ";
    names += browser_tool_name(tool);
  }
  return names;
}

const TurnReplyCall* first_reply_call(const TurnReply& reply) {
  for (const TurnReplyItem& item : reply.items) {
    if (const auto* call = std::get_if<TurnReplyCall>(&item)) return call;
  }
  return nullptr;
}

bool tool_offered(const OfferedTools& offered, std::string_view name) {
  const std::uint8_t index = tool_index_for_name(name);
  return index < kBrowserToolCount && std::ranges::find(offered.tools, static_cast<BrowserTool>(index)) !=
                                          offered.tools.end();
}

// The arguments as JSON text; none for arguments that did not parse.
std::optional<std::string> reply_arguments_text(const TurnReplyCall& call) {
  if (call.arguments.is_discarded()) return std::nullopt;
  return call.arguments.dump();
}

// The first UTF-8 characters of the name, at most 64.
std::string_view cut_called_name(std::string_view name) {
  std::size_t chars = 0, at = 0;
  while (at < name.size()) {
    if ((static_cast<unsigned char>(name[at]) & 0xC0u) != 0x80u && chars++ == kMaxCalledNameChars) break;
    ++at;
  }
  return name.substr(0, at);
}

ConvertedMessage developer_user_message(std::string text) {
  return ConvertedUserMessage{{ConvertedText{std::string(kDeveloperLinePrefix) + std::move(text)}}};
}

std::vector<ConvertedMessage> answer_the_call(const TurnReply& reply, const TurnReplyCall& call, std::string text) {
  ConvertedAssistantMessage assistant{};
  for (const TurnReplyItem& item : reply.items) {
    if (const auto* said = std::get_if<TurnReplyText>(&item)) assistant.parts.emplace_back(ConvertedText{said->text});
  }
  assistant.parts.emplace_back(ConvertedToolCall{.call_id = call.call_id, .name = call.name, .arguments = call.arguments});
  return {std::move(assistant), ConvertedToolResults{{{call.call_id, std::move(text)}}}};
}

TurnUsage clamped_reply_usage(const TurnReply& reply) {
  const std::uint64_t cached = std::min(reply.cached_input_tokens, reply.input_tokens);
  return TurnUsage{.input_tokens = reply.input_tokens,
                   .output_tokens = reply.output_tokens,
                   .total_tokens = reply.input_tokens + reply.output_tokens,
                   .cached_input_tokens = cached,
                   .cache_write_input_tokens = std::min(reply.cache_write_tokens, reply.input_tokens - cached),
                   .reasoning_tokens = std::min(reply.reasoning_tokens, reply.output_tokens)};
}

// The reply's retained items, sent back before its one call as a model turn under the provider's call id, held to
// the bounds of any item carried into the next request; none when nothing was retained.
std::expected<std::optional<ContinuationItems>, StreamFaultValue> retained_reply_output(const TurnReply& reply,
                                                                                        const TurnReplyCall& call) {
  ContinuationItem model_turn{.kind = ContinuationKind::Supplied, .text = call.call_id};
  for (const TurnReplyItem& item : reply.items) {
    if (const auto* kept = std::get_if<TurnReplyRetained>(&item)) model_turn.parts.push_back(kept->value.dump());
  }
  if (model_turn.parts.empty()) return std::nullopt;
  auto checked =
      check_continuation_items({std::move(model_turn), ContinuationItem{.kind = ContinuationKind::FunctionCall}});
  if (!checked) return reply_refused(StreamFault::Sequence);
  return checked;
}

std::uint32_t capped_length(std::size_t bytes) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(bytes, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

OfferedTools offered_tools_of(const ConvertedTurnRequest& request) {
  return OfferedTools{.tools = request.offered_tools, .structured_mode = request.structured_mode};
}

std::uint8_t precheck_act_call(const OfferedTools& offered, const TurnReply& reply, const CallChecks& checks) {
  if (offered.structured_mode || std::ranges::find(offered.tools, BrowserTool::Act) == offered.tools.end() ||
      static_cast<std::uint8_t>(reply.stop_reason) > 1) {
    return kNothingToReport;
  }
  const TurnReplyCall* call = first_reply_call(reply);
  if (call == nullptr || call->name != browser_tool_name(BrowserTool::Act)) return kNothingToReport;
  const auto arguments = reply_arguments_text(*call);
  if (!arguments) return kNothingToReport;
  const auto decoded = decode_tool_call(call->name, *arguments, checks);
  return decoded ? kNothingToReport : decoded.error().code;
}

std::optional<ConvertedMessage> output_limit_feedback(const OfferedTools& offered, const TurnReply& reply) {
  if (offered.structured_mode || reply.stop_reason != TurnStopReason::MaxTokens) return std::nullopt;
  return developer_user_message(
      "output_limit: nothing ran. Your reply ran past its length limit. Be brief: reply now with exactly one call to "
      "one of the offered tools (" +
      offered_names(offered) + "), no other text and no long reasoning.");
}

std::optional<std::vector<ConvertedMessage>> tool_call_feedback(const OfferedTools& offered, const TurnReply& reply,
                                                                const std::vector<ConvertedTool>& tools,
                                                                const CallChecks& checks) {
  if (offered.structured_mode ||
      (reply.stop_reason != TurnStopReason::Completed && reply.stop_reason != TurnStopReason::FunctionCall)) {
    return std::nullopt;
  }
  const TurnReplyCall* call = first_reply_call(reply);
  if (call == nullptr) {
    std::vector<ConvertedMessage> messages{};
    if (!reply.items.empty()) {
      ConvertedAssistantMessage assistant{};
      for (const TurnReplyItem& item : reply.items) {
        if (const auto* said = std::get_if<TurnReplyText>(&item)) {
          assistant.parts.emplace_back(ConvertedText{said->text});
        } else if (const auto* kept = std::get_if<TurnReplyRetained>(&item)) {
          assistant.parts.emplace_back(ModelTurnPart{kept->value});
        }
      }
      messages.emplace_back(std::move(assistant));
    }
    messages.push_back(developer_user_message(
        "no_tool_call: nothing ran. Every reply on this page must be exactly one call to one of the offered tools (" +
        offered_names(offered) + "); text alone is not read. Call one now."));
    return messages;
  }
  if (!tool_offered(offered, call->name)) {
    return answer_the_call(reply, *call,
                           "invalid_tool_call: nothing ran. `" + std::string(cut_called_name(call->name)) +
                               "` is not a tool offered on this turn. Call exactly one of: " + offered_names(offered) +
                               ".");
  }
  const auto arguments = reply_arguments_text(*call);
  if (!arguments) return std::nullopt;
  const auto definition = std::ranges::find(tools, call->name, &ConvertedTool::name);
  const nlohmann::json* schema = definition == tools.end() ? nullptr : &definition->parameters;
  auto sentence = explain_refused_call(call->name, *arguments, schema, checks);
  if (!sentence) return std::nullopt;
  return answer_the_call(reply, *call, std::move(*sentence));
}

std::expected<TurnOutcome, StreamFaultValue> finish_turn_reply(const ModelRoute& route, TurnReplyKind kind,
                                                               std::string_view text, const TurnUsage& usage,
                                                               std::optional<ResponseIdentity> identity,
                                                               std::uint32_t calls) {
  if (text.size() > route.reply_limits.max_text_bytes) return reply_refused(StreamFault::Limit);
  TurnOutcome outcome{.kind = TurnOutcomeKind::Completed,
                      .stop_reason = kind == TurnReplyKind::CutOff    ? TurnStopReason::MaxTokens
                                     : kind == TurnReplyKind::Refused ? TurnStopReason::Refusal
                                                                      : TurnStopReason::Completed,
                      .usage = usage,
                      .identity = std::move(identity)};
  outcome.counters.text_bytes = capped_length(text.size());
  outcome.counters.function_calls = calls;
  return outcome;
}

std::expected<TurnOutcome, StreamFaultValue> decode_turn_reply(
    const OfferedTools& offered, std::shared_ptr<const provider_transport::AgentTurnContext> turn_context,
    std::uint32_t decision_index, const ModelRoute& route, const TurnReply& reply, const CallChecks& checks) {
  if (reply.output_tokens > std::numeric_limits<std::uint64_t>::max() - reply.input_tokens) {
    return reply_refused(StreamFault::Usage);
  }
  const TurnUsage usage = clamped_reply_usage(reply);
  if (!route.offer) return reply_refused(StreamFault::Event);
  auto identity = compute_response_identity(*route.offer, route.offer->model_id, "model-reported", std::nullopt);
  if (!identity) return reply_refused(identity.error());

  std::string text{};
  std::vector<const TurnReplyCall*> calls{};
  for (const TurnReplyItem& item : reply.items) {
    if (const auto* said = std::get_if<TurnReplyText>(&item)) {
      if (said->text.size() > kMaxConvertedReplyTextBytes - text.size()) return reply_refused(StreamFault::Limit);
      text += said->text;
    } else if (const auto* call = std::get_if<TurnReplyCall>(&item)) {
      calls.push_back(call);
    } else if (std::holds_alternative<TurnReplyUnsupported>(item)) {
      return reply_refused(StreamFault::UnsupportedOutput);
    }
  }
  const std::uint32_t extra_calls =
      calls.empty() ? 0 : static_cast<std::uint32_t>(std::min<std::size_t>(calls.size() - 1, kMaxExtraReplyCalls));
  const auto call_count = static_cast<std::uint32_t>(calls.empty() ? 0 : extra_calls + 1);

  if (reply.stop_reason == TurnStopReason::MaxTokens) {
    return finish_turn_reply(route, TurnReplyKind::CutOff, text, usage, *identity, call_count);
  }
  if (reply.stop_reason == TurnStopReason::Refusal) {
    return finish_turn_reply(route, TurnReplyKind::Refused, text, usage, *identity, call_count);
  }
  if (calls.empty()) return finish_turn_reply(route, TurnReplyKind::TextAnswer, text, usage, *identity, 0);
  const TurnReplyCall& call = *calls.front();
  const auto arguments = reply_arguments_text(call);
  if (offered.structured_mode) {
    if (call.name != kExtractResultTool || !arguments) return reply_refused(StreamFault::ToolCall);
    auto outcome = finish_turn_reply(route, TurnReplyKind::TextAnswer, text, usage, *identity, call_count);
    if (outcome) outcome->answer_arguments = *arguments;
    return outcome;
  }
  if (!tool_offered(offered, call.name) || !arguments) return reply_refused(StreamFault::ToolCall);
  if (arguments->size() > route.reply_limits.max_argument_bytes) return reply_refused(StreamFault::Limit);
  auto retained = retained_reply_output(reply, call);
  if (!retained) return std::unexpected(retained.error());
  auto replayed = retained_or_placeholder(std::move(*retained), extra_calls > 0);
  if (!replayed) return reply_refused(replayed.error());
  const auto tool = static_cast<BrowserTool>(tool_index_for_name(call.name));
  const std::string number = std::to_string(decision_index);
  auto proposed = build_proposed_call(std::move(turn_context), "call_nomvel_" + number, "fc_nomvel_" + number,
                                      call.name, *arguments, nullptr, checks);
  if (!proposed) return std::unexpected(tool_contract_fault(tool, proposed.error()));
  TurnOutcome outcome{.kind = TurnOutcomeKind::Completed,
                      .stop_reason = TurnStopReason::FunctionCall,
                      .usage = usage,
                      .identity = std::move(*identity),
                      .single_call = text.empty() && extra_calls == 0,
                      .call = std::move(*proposed),
                      .continuation = std::move(*replayed)};
  outcome.counters.text_bytes = capped_length(text.size());
  outcome.counters.function_calls = call_count;
  return outcome;
}

}  // namespace nomvel::agentic::agent_protocol
