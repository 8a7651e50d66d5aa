/*
 * Builds the log line for a browser failure, adding the fault site for contract and continuation
 * faults, or the timeout stage for a native timeout.
 */
#include "nomvel/agent_controller/site_work_log.hpp"

#include "nomvel/agent_controller/fault_site.hpp"

namespace nomvel::agent_controller {

std::string format_browser_failure_cause(const ControllerFaultKind& fault, std::string_view timeout_stage) {
  std::string line = "work: phase=page event=browser_failure cause=";
  append_fault_text(line, fault);
  if (fault.is(FaultKind::Contract) || fault.is(BrowserFault::Continuation)) {
    line += " site=";
    line += read_fault_site();
  } else if (fault == ControllerFaultKind::with(FaultKind::Native, NativeFault::TimedOut)) {
    // For other faults the caller's timeout_stage is ignored.
    line += " timeout_stage=";
    line += timeout_stage;
  }
  return line;
}

}  // namespace nomvel::agent_controller
