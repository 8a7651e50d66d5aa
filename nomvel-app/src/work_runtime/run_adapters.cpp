#include "nomvel/app/work_runtime/run_adapters.hpp"

#include "nomvel/agent_controller/fault_site.hpp"

namespace nomvel::app::work_runtime {

void record_account_gate_fault_site() { agent_controller::record_fault_site(agent_controller::FaultSite::here()); }

void release_resource_request_guard(ResourceRequestGuard guard) {
  bool attention = false;
  if (guard.request) {
    const auto unfinished = guard.request->with([](ResourceRequestState& state) {
      if (state.finished) return false;
      state.abandoned = true;
      return true;
    });
    attention = !unfinished || *unfinished;
  }
  if (attention && guard.controller) guard.controller->attention = true;
  guard.request.reset();
  guard.controller.reset();
  guard.owner.reset();
}

}  // namespace nomvel::app::work_runtime
