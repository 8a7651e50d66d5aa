#pragma once
// What a turn that may act is told and offered about its act targets: the host note that lists, per action kind,
// the refs that admit it, and the act schema cut down to those refs, so that the model can only name what the
// controller will admit. Both read the current observation's act target set unchanged; the narrowing works on a
// copy of the route's shared tool list and never changes the shared schemas.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nomvel/agentic/agent_protocol/act_target_set.hpp"
#include "nomvel/agentic/agent_protocol/browser_tools.hpp"
#include "nomvel/agentic/agent_protocol/model_route.hpp"
#include "nomvel/agentic/agent_protocol/turn_fault.hpp"

namespace nomvel::agentic::agent_protocol {

inline constexpr std::string_view kActTargetsMarker = "NOMVEL_HOST_ACT_TARGETS_V1";
inline constexpr std::size_t kMaxActTargetsPerKind = 128;

// The body with the ACT_TARGETS developer item appended to its "input"; unchanged without a set or on a route that
// does not admit act. Class 5 for a body that is not JSON or has no "input" array (`Unreadable`) and for a body
// that would pass the body limit (`TooLong`).
std::expected<std::string, TurnFault> append_act_targets(std::string_view body, const ModelRoute& route,
                                                         const ActTargetSet* targets);

// None when the route does not offer act or no set is given (the route's own list applies); else the narrowed copy
// of the route's offered list. Class 5 when the list has no act tool, its schema no action variants, or (with the
// initial restore unavailable) a snapshot tool no scope variants.
std::expected<std::optional<std::vector<BrowserToolDefinition>>, TurnFault> narrow_tools_to_act_targets(
    const ModelRoute& route, const ActTargetSet* targets);

// The same narrowing of a given offered list, which must hold an act tool.
std::expected<std::vector<BrowserToolDefinition>, TurnFault> narrow_offered_tools(
    std::vector<BrowserToolDefinition> tools, const ActTargetSet& targets);

// Keeps one act variant only when the set admits a ref for its kind and (with a required effect) the variant
// declares that effect, rewriting its target and effect to exactly what is admitted.
bool admit_action_variant(const ActTargetSet& targets, nlohmann::json& variant);

// Removes in place every scope variant whose kind enumeration starts with "initial"; the others keep their order.
void remove_initial_scope_variants(nlohmann::json& variants);

}  // namespace nomvel::agentic::agent_protocol
