#pragma once
// The relay of an action whose pointer and key input the engine dispatches itself: the page runtime proposes each
// input step as "P2:" and a small JSON record, and the relay accepts only a small fixed set of mouse, key and text
// events, each checked member by member, before it goes on the view's channel as one of the table's input methods.
// Anything else is refused, and nothing is dispatched for it. A value without the prefix is the runtime's verdict.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "nomvel/engine/cdp_channel.hpp"

namespace nomvel::engine {

inline constexpr std::string_view kRelayActionPrefix = "P2:";
// Events one relay attempt may dispatch.
inline constexpr std::uint32_t kMaxRelayActions = 8'192;
inline constexpr std::size_t kMaxRelayProposalBytes = 32'768;
inline constexpr std::size_t kMaxRelayTextBytes = 4'096;
inline constexpr std::size_t kMaxRelayParamsBytes = 131'072;
inline constexpr double kMaxRelayCoordinate = 1'000'000;
// A value without the action prefix is the runtime's verdict on the action, read within this many bytes.
inline constexpr std::size_t kMaxRelayVerdictBytes = 512;

inline constexpr std::string_view kNextCdpActionFunction =
    "function(attempt,index,abort){return globalThis.__calvornSemanticRuntimeV1.nextCdpAction(attempt,index,abort);}";

// An input event the runtime proposed and the relay accepted: the `Input` method and its parameters, rewritten.
struct RelayedInput {
  AgentCdpMethod method = AgentCdpMethod::DispatchMouseEvent;
  std::string params;
};
// The runtime's value when it is no action: its verdict text, for the verdict mapping.
struct RelayVerdictValue {
  std::string value;
};
struct RelayRefused {};
using RelayProposal = std::variant<RelayRefused, RelayVerdictValue, RelayedInput>;

// Reads the string value nextCdpAction answered, for an attempt that has dispatched `index` events so far.
RelayProposal read_relay_proposal(std::string_view value, std::uint64_t attempt, std::uint32_t index);

}  // namespace nomvel::engine
