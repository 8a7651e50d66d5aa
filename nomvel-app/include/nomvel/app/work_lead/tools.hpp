#pragma once
// What every tool source of a Work run shares: the tool record offered to a model (the lead transport's own tool
// definition), the interface of a source of extra tools (the block tools, the personal tools, the project tool, and
// the tools a part is served), and the one rule by which their tools join a list already made.

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "nomvel/app/work_lead/tool_result.hpp"

namespace nomvel::agentic::provider_transport {
struct LeadToolDefinition;
struct LeadToolCall;
}  // namespace nomvel::agentic::provider_transport

namespace nomvel::app::work_lead {

class WorkRunHandle;

// One tool as a model is offered it; every tool of the Work lead and its parts is sent with `strict` false.
using ToolSpec = agentic::provider_transport::LeadToolDefinition;

// The name and description copied, `strict` false.
ToolSpec tool_spec(std::string_view name, std::string_view description, nlohmann::json parameters);

// Who asks a provider for its tools: a part of one helper kind, or the lead itself.
enum class ToolCallerKind : std::uint8_t { Browser = 0, Computer = 1, Connection = 2, Research = 3, Lead = 4 };

// A source of tools beside a catalogue. It keeps no state of its own between calls: what it must remember lives in
// the run.
class LeadToolProvider {
 public:
  virtual ~LeadToolProvider() = default;
  // The tools this source offers that caller in this run; may be none.
  virtual std::vector<ToolSpec> tools(ToolCallerKind caller, WorkRunHandle& run) = 0;
  // The tools offered a part started for `target`, the service the part works with; a source that does not tell
  // parts apart offers what it offers the caller.
  virtual std::vector<ToolSpec> part_tools(ToolCallerKind caller, WorkRunHandle& run,
                                           std::optional<std::string_view> target);
  // One call of a tool this source listed. The task owns its arguments and keeps the run alive; a refusal is a
  // result marked as an error, never an exception.
  virtual asio::awaitable<ToolCallResult> call(agentic::provider_transport::LeadToolCall call,
                                               std::shared_ptr<WorkRunHandle> run) = 0;
};

// The place of a tool set this program does not serve yet: it offers nothing and refuses every call, so that the
// sets keep their order while some are missing.
class NoToolsProvider final : public LeadToolProvider {
 public:
  std::vector<ToolSpec> tools(ToolCallerKind caller, WorkRunHandle& run) override;
  asio::awaitable<ToolCallResult> call(agentic::provider_transport::LeadToolCall call,
                                       std::shared_ptr<WorkRunHandle> run) override;
};

// The tool providers one run is given, by their place; a missing one stands empty.
struct RunToolSets {
  std::shared_ptr<LeadToolProvider> block_tools;
  std::shared_ptr<LeadToolProvider> personal_tools;
  std::shared_ptr<LeadToolProvider> project_tool;
  std::shared_ptr<LeadToolProvider> local_tools;
  std::shared_ptr<LeadToolProvider> connection_tools;
};
// The lead's own tool sets, in their order: the canvas block tools, the personal tools, the project object tool.
std::vector<std::shared_ptr<LeadToolProvider>> lead_tool_sets(const RunToolSets& sets);
// The part tool sets, in their order: the local file and code tools, the connection tools.
std::vector<std::shared_ptr<LeadToolProvider>> part_tool_sets(const RunToolSets& sets);

// Appends, in order, each provider's tools for `caller`, except a tool whose name is already in `list` (offered by
// the catalogue or an earlier provider): the earlier one stays, as a model sees one tool per name.
void append_provider_tools(std::vector<ToolSpec>& list, std::span<const std::shared_ptr<LeadToolProvider>> providers,
                           ToolCallerKind caller, WorkRunHandle& run);

}  // namespace nomvel::app::work_lead
