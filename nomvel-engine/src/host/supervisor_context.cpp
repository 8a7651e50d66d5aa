// The process-wide supervisor registry and the content views' supervisor context records.

#include "nomvel/engine/supervisor_context.hpp"

#include <atomic>

#include "nomvel/engine/view_construction.hpp"

namespace nomvel::engine {

namespace {

// True from a successful install until the installation object is destroyed, so at most one
// installation is live in the process at a time.
std::atomic<bool> registry_installed{false};

}  // namespace

SupervisorRegistryInstallation::~SupervisorRegistryInstallation() {
  registry_installed.store(false, std::memory_order_release);
}

std::unique_ptr<SupervisorRegistryInstallation> install_supervisor_registry() {
  bool expected = false;
  // Of several racing callers the exchange lets one through; the others get null and hold no
  // object whose destruction could clear the flag.
  if (!registry_installed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return nullptr;
  return std::unique_ptr<SupervisorRegistryInstallation>(new SupervisorRegistryInstallation());
}

bool supervisor_registry_set() { return registry_installed.load(std::memory_order_acquire); }

// The view and the caller share one record; a second call makes a new one with fresh ids and
// replaces the view's pointer.
std::shared_ptr<AgentSupervisorContext> attach_agent_supervisor_context(ConstructedView& view, bool registry_set) {
  auto context = std::make_shared<AgentSupervisorContext>(
      AgentSupervisorContext{core::new_ulid(), core::new_ulid(), registry_set, view.handler_state});
  view.supervisor = context;
  return context;
}

}  // namespace nomvel::engine
