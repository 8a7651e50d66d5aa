#pragma once
// The four families' own reading of a lead turn's stream, behind the built wire forms (lead_wire_form.hpp): each
// takes one event whose end marker, JSON and type the shared step has settled, and finishes its state into the
// answer. `read_family_event` and `finish_family_stream` pick the reader of the state's family.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_failure.hpp"
#include "nomvel/agentic/provider_transport/lead_stream.hpp"
#include "nomvel/agentic/provider_transport/search_ledger.hpp"

namespace nomvel::agentic::provider_transport {

std::expected<bool, LeadModelFailure> read_family_event(LeadStreamState& state, std::string_view type,
                                                        const nlohmann::json& data,
                                                        std::vector<LeadStreamDelta>& deltas);
std::expected<LeadTurnAnswer, LeadModelFailure> finish_family_stream(LeadStreamState&& state,
                                                                     std::vector<LeadStreamDelta>& deltas);

std::expected<bool, LeadModelFailure> read_responses_event(ResponsesStreamState& state, std::string_view type,
                                                           const nlohmann::json& data,
                                                           std::vector<LeadStreamDelta>& deltas);
std::expected<LeadTurnAnswer, LeadModelFailure> finish_responses_stream(ResponsesStreamState&& state,
                                                                        std::vector<LeadStreamDelta>& deltas);

std::expected<bool, LeadModelFailure> read_messages_event(MessagesStreamState& state, std::string_view type,
                                                          const nlohmann::json& data,
                                                          std::vector<LeadStreamDelta>& deltas);
std::expected<LeadTurnAnswer, LeadModelFailure> finish_messages_stream(MessagesStreamState&& state,
                                                                       std::vector<LeadStreamDelta>& deltas);

// Gemini and chat-completions chunks carry no type.
std::expected<bool, LeadModelFailure> read_gemini_event(GeminiStreamState& state, const nlohmann::json& data,
                                                        std::vector<LeadStreamDelta>& deltas);
std::expected<LeadTurnAnswer, LeadModelFailure> finish_gemini_stream(GeminiStreamState&& state,
                                                                     std::vector<LeadStreamDelta>& deltas);

std::expected<bool, LeadModelFailure> read_chat_completions_event(ChatStreamState& state, const nlohmann::json& data,
                                                                  std::vector<LeadStreamDelta>& deltas);
std::expected<LeadTurnAnswer, LeadModelFailure> finish_chat_completions_stream(ChatStreamState&& state,
                                                                               std::vector<LeadStreamDelta>& deltas);

// A usage object of the Messages stream applied to the turn's counters: input is always the uncached tokens plus
// the cache reads and writes, also when a later report carries only the cache values.
void read_anthropic_usage(MessagesStreamState& state, const nlohmann::json& usage);

// One stopped content block of a Messages stream into the answer: thinking, server tool uses and raw blocks are
// kept as "anthropic" provider items, a client tool use becomes a call (`Protocol` past the 64th), a server web
// search opens a search record, a search result adds its sources, and a text block files its citations and drains
// the ledger before it becomes a text item.
std::expected<void, LeadModelFailure> finish_anthropic_block(AnthropicBlock&& block, std::vector<LeadAnswerItem>& items,
                                                             LeadSearchLedger& ledger, std::uint32_t& tool_calls,
                                                             std::vector<LeadStreamDelta>& deltas);

// The pending text run, when not empty, becomes a text item.
void flush_gemini_text(GeminiStreamState& state);

}  // namespace nomvel::agentic::provider_transport
