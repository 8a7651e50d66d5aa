#pragma once
// The two bounded models a page agent consults, the browser planner and the extraction mapper: their fixed system
// prompts, and the settings every bounded request takes from its route. The prompts are the models' instructions
// word for word; changing a byte changes what the models do.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/agentic/agent_protocol/model_route.hpp"
#include "nomvel/agentic/agent_protocol/request_bodies.hpp"
#include "nomvel/agentic/agent_protocol/turn_fault.hpp"

namespace nomvel::agentic::agent_protocol {

extern const std::string_view browser_planning_prompt;
extern const std::string_view extraction_mapper_prompt;

// With an addendum: the planning prompt, one line feed, then the addendum. Without one: none, and the caller sends
// the planning prompt itself.
std::optional<std::string> planning_system_text(std::optional<std::string_view> addendum);

// "none", "low", "medium", "high", "xhigh" and "max" for indexes 0 to 5; none above.
std::optional<std::string_view> reasoning_effort_word(std::uint8_t effort_index);
// "standard_only" when the route's offer is on the standard tier, else "default".
std::string_view service_tier_word(const ModelRoute& route);

inline constexpr std::string_view kQualificationMode = "agentic_browser_qualification";
inline constexpr std::string_view kQualificationDataClass = "public_test_page";

// The route's settings for a Responses-form body: model id, output-token limit, tier, effort word, and under
// qualification a stored response with its metadata. Class 5 when the route has no offer or its effort index names
// no word (an unknown effort is refused, not guessed).
std::expected<ResponsesSettings, TurnFault> responses_settings(const ModelRoute& route);
// The route's settings for a Messages-form body. Class 5 unless the offer is on the standard tier: that form always
// asks for it.
std::expected<MessagesSettings, TurnFault> messages_settings(const ModelRoute& route);

}  // namespace nomvel::agentic::agent_protocol
