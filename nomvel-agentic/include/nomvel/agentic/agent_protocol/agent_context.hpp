#pragma once
// What a turn's admission reads of the agent context that runs it; the task controller fills it.

#include <cstdint>
#include <optional>

namespace nomvel::agentic::agent_protocol {

struct AgentContextRecord {
  unsigned __int128 context_id = 0;
  std::uint64_t current_decision_index = 0;
  bool wrap_up = false;  // at most two model calls are counted as left
  std::optional<std::uint64_t> native_action_budget;
  std::uint32_t per_call_input_token_limit = 0;
  std::uint32_t per_call_output_token_limit = 0;
};

}  // namespace nomvel::agentic::agent_protocol
