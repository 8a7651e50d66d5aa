#pragma once
// The head of site work's browser-failure log line, with the detail that tells where to look: the fault site for a
// broken invariant, the engine's timeout stage for a native timeout.

#include <string>
#include <string_view>

#include "nomvel/agent_controller/faults.hpp"

namespace nomvel::agent_controller {

// "work: phase=page event=browser_failure cause=" and the fault's text form, then " site=" and the fault-site slot
// for Contract and Browser(Continuation), or " timeout_stage=" and `timeout_stage` (the engine's recorded browser
// failure cause) for Native(TimedOut), nothing otherwise.
std::string format_browser_failure_cause(const ControllerFaultKind& fault, std::string_view timeout_stage);

}  // namespace nomvel::agent_controller
