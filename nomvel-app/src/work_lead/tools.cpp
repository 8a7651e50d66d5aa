#include "nomvel/app/work_lead/tools.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "nomvel/agentic/provider_transport/lead_request.hpp"

namespace nomvel::app::work_lead {

ToolSpec tool_spec(std::string_view name, std::string_view description, nlohmann::json parameters) {
  // Never strict: the schemas carry bounds and optional members that the providers' strict modes refuse.
  return ToolSpec{std::string(name), std::string(description), std::move(parameters), false};
}

std::vector<ToolSpec> LeadToolProvider::part_tools(ToolCallerKind caller, WorkRunHandle& run,
                                                   std::optional<std::string_view>) {
  return tools(caller, run);
}

std::vector<ToolSpec> NoToolsProvider::tools(ToolCallerKind, WorkRunHandle&) { return {}; }

asio::awaitable<ToolCallResult> NoToolsProvider::call(agentic::provider_transport::LeadToolCall call,
                                                      std::shared_ptr<WorkRunHandle>) {
  co_return tool_error_result(call.name + " is not a tool");
}

namespace {

std::shared_ptr<LeadToolProvider> tool_set_or_stand_in(const std::shared_ptr<LeadToolProvider>& provider) {
  return provider ? provider : std::make_shared<NoToolsProvider>();
}

}  // namespace

std::vector<std::shared_ptr<LeadToolProvider>> lead_tool_sets(const RunToolSets& sets) {
  return {tool_set_or_stand_in(sets.block_tools), tool_set_or_stand_in(sets.personal_tools),
          tool_set_or_stand_in(sets.project_tool)};
}

std::vector<std::shared_ptr<LeadToolProvider>> part_tool_sets(const RunToolSets& sets) {
  return {tool_set_or_stand_in(sets.local_tools), tool_set_or_stand_in(sets.connection_tools)};
}

void append_provider_tools(std::vector<ToolSpec>& list, std::span<const std::shared_ptr<LeadToolProvider>> providers,
                           ToolCallerKind caller, WorkRunHandle& run) {
  std::set<std::string, std::less<>> listed;
  for (const ToolSpec& tool : list) listed.insert(tool.name);
  for (const std::shared_ptr<LeadToolProvider>& provider : providers) {
    if (!provider) continue;
    for (ToolSpec& tool : provider->tools(caller, run)) {
      if (!listed.insert(tool.name).second) continue;
      list.push_back(std::move(tool));
    }
  }
}

}  // namespace nomvel::app::work_lead
