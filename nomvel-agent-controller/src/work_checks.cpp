#include "nomvel/agent_controller/browser_context_state.hpp"

namespace nomvel::agent_controller {

std::optional<BrowserFaultKind> check_work_liveness(const BrowserContextState& state) {
  if (state.sticky_fault) return state.sticky_fault;
  if (state.stopped) return BrowserFaultKind::of(BrowserFault::Cancelled);
  if (state.cancellation && state.cancellation->load(std::memory_order_acquire)) {
    return BrowserFaultKind::of(BrowserFault::Cancelled);
  }
  if (state.deadline && state.clock != nullptr && state.clock->now() >= *state.deadline) {
    return BrowserFaultKind::of(BrowserFault::Deadline);
  }
  return std::nullopt;
}

ControllerResult<std::uint64_t> read_work_clock(BrowserContextState& state) {
  const auto refused = std::unexpected(ControllerFaultKind::browser(BrowserFault::Clock));
  if (!state.clock_source) return refused;
  const auto now = state.clock_source->now_ms();
  if (!now) return refused;
  if (state.last_clock_ms && *now < *state.last_clock_ms) return refused;
  if (*now < state.window.lower_ms || *now > state.window.upper_ms) return refused;
  state.last_clock_ms = *now;
  return *now;
}

}  // namespace nomvel::agent_controller
