#pragma once
// The agent supervisor's side of the content views. The process-wide supervisor registry is installed by whoever
// runs the agent supervisor, once at a time; each content view of a persistent profile carries a context record made
// when the view is built, which notes whether the registry was there then. The record belongs to the view, not to
// its key: a warm spare built under a key of its own keeps its record when a tab adopts it.

#include <memory>

#include "nomvel/core/ulid.hpp"

namespace nomvel::engine {

struct ConstructedView;
struct ViewHandlerState;

struct AgentSupervisorContext {
  // The view's context identity in the supervisor, and the identity of the schedule it is entered in.
  core::Ulid context_id;
  core::Ulid schedule_id;
  // Whether the process-wide supervisor registry was installed when the view was built.
  bool registry_set = false;
  std::shared_ptr<ViewHandlerState> handler_state;
};

// The process-wide supervisor registry's installation; uninstalled when dropped.
class SupervisorRegistryInstallation {
 public:
  SupervisorRegistryInstallation(const SupervisorRegistryInstallation&) = delete;
  SupervisorRegistryInstallation& operator=(const SupervisorRegistryInstallation&) = delete;
  ~SupervisorRegistryInstallation();

 private:
  friend std::unique_ptr<SupervisorRegistryInstallation> install_supervisor_registry();
  SupervisorRegistryInstallation() = default;
};

// Installs the registry for the process; none while another installation holds it. Any thread.
std::unique_ptr<SupervisorRegistryInstallation> install_supervisor_registry();
bool supervisor_registry_set();

// Makes the view's context record, with two fresh time-ordered identities, and attaches it to the view.
std::shared_ptr<AgentSupervisorContext> attach_agent_supervisor_context(ConstructedView& view, bool registry_set);

}  // namespace nomvel::engine
