/*
 * Answers questions about one profile from the host's tables: whether it is being erased, still in
 * use or under construction, and which environment was captured for it. The queries change nothing
 * and keep no copy, so an answer holds only until the tables next change. The release of an exited
 * profile is passed on to the engine's view task code.
 */
#include "nomvel/engine/host_exit_observer.hpp"

#include <algorithm>

#include "nomvel/engine/agent_operation_task.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/extension_hosts.hpp"
#include "nomvel/engine/process_exits.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/engine/work_observation.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

bool HostExitObserver::profile_erasing(const ViewKey& profile) {
  return host_.view_construction().erasing.contains(profile);
}

// Stops at the first holder found. The agent and Work hosts may be absent, and an absent one holds
// nothing.
bool HostExitObserver::profile_has_live_views(const ViewKey& profile) {
  ViewTaskHost& tasks = host_.view_tasks();
  if (std::ranges::any_of(tasks.views, [&](const auto& view) { return view.second.native.profile == profile; }))
    return true;
  // The spare and the hidden view below are kept outside the view table, so the search above
  // misses them.
  if (tasks.spare && tasks.spare->profile.profile == profile) return true;
  if (const auto& hidden = host_.view_tables().browsing_data_view; hidden && hidden->profile == profile) return true;
  if (const AgentTaskHost* agents = host_.agent_tasks()) {
    if (std::ranges::any_of(agents->ops.host.agents,
                            [&](const auto& entry) { return entry.second.profile == profile; }))
      return true;
  }
  if (const WorkResourceHost* work = host_.work_resources()) {
    if (std::ranges::any_of(work->resources, [&](const auto& entry) { return entry.second.profile == profile; }))
      return true;
  }
  const auto& runtimes = host_.extension_hosts().runtimes;
  return std::ranges::any_of(runtimes, [&](const auto& entry) {
    // Runtimes are keyed by the profile's two halves as a pair, not by a ViewKey.
    return entry.first.first == std::pair{profile.high, profile.low};
  });
}

bool HostExitObserver::construction_pending(const ViewKey& profile) {
  const ViewConstructionTables& tables = host_.view_construction();
  if (tables.construction_debt.contains(profile)) return true;
  // A browser started ahead of the profile's first view that has not answered yet is a construction under way.
  if (tables.prestarted && tables.prestarted->profile == profile && !tables.prestarted->environment) return true;
  if (const AgentTaskHost* agents = host_.agent_tasks()) {
    const AgentHost& agent_host = agents->ops.host;
    if (agent_host.pending_profile_operations.contains(profile)) return true;
    if (std::ranges::any_of(agent_host.teardown_debts,
                            [&](const PendingTeardown& debt) { return debt.profile == profile; }))
      return true;
  }
  return false;
}

bool HostExitObserver::container_registration_failed() { return parking_window_ == platform::win32::kNoWindow; }

// Null when nothing was captured. The caller shares ownership, so the environment outlives the
// removal of its record.
std::shared_ptr<platform::webview2::Environment> HostExitObserver::native_profile_environment(const ViewKey& profile) {
  const auto& captured = host_.view_construction().captured_environments;
  const auto found = captured.find(profile);
  return found == captured.end() ? nullptr : found->second.environment;
}

void HostExitObserver::browser_gone(const ViewKey&) {}

void HostExitObserver::release_exited_profile(const ViewKey& profile, std::uint32_t browser_process,
                                              const std::shared_ptr<platform::webview2::Environment>& environment) {
  // The qualifier is needed: the bare name would find this member, which hides the free function.
  engine::release_exited_profile(host_.view_tasks(), profile, browser_process, environment);
}

}  // namespace nomvel::engine
