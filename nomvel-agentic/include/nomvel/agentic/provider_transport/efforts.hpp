#pragma once
// The reasoning efforts each provider's models accept, and the one a model runs at when the person chose none.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "nomvel/agentic/provider_transport/endpoints.hpp"

namespace nomvel::agentic::provider_transport {

// Weakest first; empty for a model that takes no effort. Prefixes compare the id's first bytes exactly.
std::vector<ReasoningEffort> supported_efforts(ProviderKind kind, std::string_view model_id);

// The offered effort nearest `target`, the higher of two equally near; none when nothing is offered.
std::optional<ReasoningEffort> nearest_effort(ReasoningEffort target, std::span<const ReasoningEffort> supported);

// The offered effort nearest the target (High for a Gemini "-pro" model, else Medium); the higher of two equally
// near. None when nothing is offered.
std::optional<ReasoningEffort> default_effort(ProviderKind kind, std::string_view model_id,
                                              std::span<const ReasoningEffort> supported);

// Whether an Anthropic model thinks within a token budget (and offers three efforts) rather than adaptively.
bool takes_thinking_budget(std::string_view model_id);

// Whether a model served by Groq or Cerebras takes an effort: the open-weight reasoning families.
bool takes_reasoning_effort(std::string_view model_id);

}  // namespace nomvel::agentic::provider_transport
