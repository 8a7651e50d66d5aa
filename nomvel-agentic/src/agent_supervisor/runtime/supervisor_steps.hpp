#pragma once
// What the supervisor's three modules share: node lookup and the writing of a node's transition.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "nomvel/agentic/agent_supervisor/supervisor.hpp"

namespace nomvel::agentic::agent_supervisor::steps {

inline std::unexpected<SupervisorError> refuse(SupervisorError error) { return std::unexpected(error); }

// The node's index by binary search, or none.
std::optional<std::size_t> node_index(const AgentSupervisor& supervisor, const NodeId& node);

// A detail of `kind` and `detail_class` with no result and no values.
std::array<std::uint8_t, 64> detail_of(std::uint8_t kind, std::uint8_t detail_class);
void put_u64(std::array<std::uint8_t, 64>& detail, std::size_t at, std::uint64_t value);
void put_id(std::array<std::uint8_t, 64>& detail, std::size_t at, const ContextId128& id);

// Replaces the node's last transition and answers it.
const NodeTransition& set_transition(AgentSupervisor& supervisor, SupervisorNode& node,
                                     const std::array<std::uint8_t, 64>& detail, std::uint8_t kind, std::uint8_t status,
                                     std::uint8_t outcome, std::array<std::uint8_t, 2> arguments = {});

}  // namespace nomvel::agentic::agent_supervisor::steps
