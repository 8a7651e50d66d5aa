#include "nomvel/app/work_lead/tools.hpp"

#include <nlohmann/json.hpp>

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
