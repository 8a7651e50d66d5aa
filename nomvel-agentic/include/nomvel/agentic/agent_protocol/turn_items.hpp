#pragma once
// Small steps the turn requests and the extraction mapper share: replaying a turn's own output as Responses input
// items, and an image as a data address.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/agent_protocol/planning_requests.hpp"
#include "nomvel/agentic/agent_protocol/request_bodies.hpp"
#include "nomvel/agentic/agent_protocol/turn_fault.hpp"

namespace nomvel::agentic::agent_protocol {

inline constexpr std::uint8_t kTurnItemsReplayed = 7;
inline constexpr std::uint8_t kNoPendingCall = 5;

// Appends, in order, a reasoning item per reasoning entry, the pending call as a completed function call for the
// call entry and a model-turn item for any other entry: 7, or 5 (nothing appended) without a pending call.
std::uint8_t replay_turn_items(const PendingCall* call, std::vector<InputItem>& items);

// The prefix, then the padded standard Base64 of the image; class 5 over 1,300,000 bytes.
std::expected<std::string, TurnFault> image_data_address(std::string_view image, std::string_view prefix);

}  // namespace nomvel::agentic::agent_protocol
