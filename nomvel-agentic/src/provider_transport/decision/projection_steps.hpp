#pragma once
// The steps the projection and the answer readers share: the read groups both rebuild from the shown-node set, and
// the state text written into a bounded buffer.

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "nomvel/agentic/agent_protocol/observation_text.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"

namespace nomvel::agentic::provider_transport {

// The read candidates in document order over all frames, cut into consecutive groups of 12.
std::vector<std::vector<std::uint16_t>> decision_read_groups(const observation::SemanticObservation& observation,
                                                             std::span<const std::uint16_t> shown, std::uint32_t roles);

agent_protocol::WriteResult decision_render_state_text(agent_protocol::BoundedTextBuffer& buffer,
                                                       const observation::SemanticObservation& observation,
                                                       std::span<const std::uint16_t> shown,
                                                       const std::map<std::uint16_t, std::uint8_t>& offered);

}  // namespace nomvel::agentic::provider_transport
