#include "nomvel/agent_controller/run_records.hpp"

#include <limits>

namespace nomvel::agent_controller {

ControllerResult<void> defer_runtime_event(AgentRunRegistration& registration, AgentRuntimeEvent event) {
  return registration.deferred.push(std::move(event));
}

ControllerResult<std::uint64_t> take_supervisor_sequence(AgentRunRegistration& registration,
                                                         std::source_location where) {
  const auto sequence = registration.supervisor_sequence;
  if (sequence == 0 || sequence == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(contract_fault(where));
  }
  registration.supervisor_sequence = sequence + 1;
  return sequence;
}

ControllerResult<void> close_screenshot_request(AgentRunRegistration& registration, std::source_location where) {
  if (!registration.screenshot_request || !registration.screenshot_request->open) {
    return std::unexpected(contract_fault(where));
  }
  registration.screenshot_request->open = false;
  return {};
}

}  // namespace nomvel::agent_controller
