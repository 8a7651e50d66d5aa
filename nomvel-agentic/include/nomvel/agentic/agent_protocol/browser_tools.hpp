#pragma once
// The browser tool vocabulary: the fourteen tools' wire names and default descriptions, the starting lists a route's
// profile selects, the definitions a turn may add beside them, and the assembly of the tools one turn offers. The
// lists are built once per process and shared read-only; a turn borrows them.

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nomvel/agentic/agent_protocol/browser_tool.hpp"
#include "nomvel/agentic/agent_protocol/model_route.hpp"

namespace nomvel::agentic::agent_protocol {

std::string_view browser_tool_name(BrowserTool tool);
std::string_view browser_tool_description(BrowserTool tool);

struct BrowserToolDefinition {
  std::shared_ptr<const nlohmann::json> parameters;  // shared by every copy of the definition
  std::string_view description;
  BrowserTool tool = BrowserTool::Navigate;
};

// The starting list of the route's profile.
const std::vector<BrowserToolDefinition>& browser_tools_for_profile(const ModelRoute& route);
const std::vector<BrowserToolDefinition>& browser_tools_for_profile(BrowserToolProfile profile);

// One tool as the request writers put it on the wire: always a strict function.
struct OfferedTool {
  std::string_view kind = "function";
  std::string_view name;
  std::string_view description;
  const BrowserToolDefinition* definition = nullptr;
  bool strict = true;
};

// The starting list, then the extra back, fill form, read, snapshot, screenshot, wait and hand-over definitions the
// route admits, each offered only when the route supports its tool; the order is the order on the wire.
std::vector<OfferedTool> assemble_turn_tools(const ModelRoute& route,
                                             const std::vector<BrowserToolDefinition>& starting);
// The same in two halves, for a caller that bounds the candidates before the route filters them: every candidate
// in wire order, then those the route supports.
std::vector<const BrowserToolDefinition*> turn_tool_candidates(const ModelRoute& route,
                                                               const std::vector<BrowserToolDefinition>& starting);
std::vector<OfferedTool> offered_turn_tools(const ModelRoute& route,
                                            std::span<const BrowserToolDefinition* const> candidates);

}  // namespace nomvel::agentic::agent_protocol
