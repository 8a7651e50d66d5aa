#include "nomvel/agent_controller/fault_site.hpp"

#include <fmt/format.h>

#include "nomvel/base/lock.hpp"

namespace nomvel::agent_controller {

namespace {

// One for the process, never reset; a static object so that it exists before the first raise of any thread.
base::PoisonableLock<FaultSite>& fault_site_slot() {
  static base::PoisonableLock<FaultSite> slot;
  return slot;
}

}  // namespace

std::string FaultSite::text() const {
  if (empty()) return {};
  return fmt::format("{}:{}", path_, line_);
}

void record_fault_site(FaultSite site) {
  // A store cannot throw, so recovering through a poisoned lock also heals it.
  fault_site_slot().recover([&](FaultSite& slot, bool) { slot = site; });
}

std::string read_fault_site() {
  return fault_site_slot().recover([](FaultSite& slot, bool) { return slot; }).text();
}

void poison_fault_site_slot_for_testing() {
  try {
    (void)fault_site_slot().with([](FaultSite&) -> int { throw 0; });
  } catch (int) {
  }
}

ControllerFaultKind contract_fault(FaultSite site) {
  record_fault_site(site);
  return ControllerFaultKind::of(FaultKind::Contract);
}

ControllerFaultKind continuation_fault(FaultSite site) {
  record_fault_site(site);
  return ControllerFaultKind::browser(BrowserFault::Continuation);
}

}  // namespace nomvel::agent_controller
