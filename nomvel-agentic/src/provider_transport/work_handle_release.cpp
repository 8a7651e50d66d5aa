#include "nomvel/agentic/provider_transport/work_handle_release.hpp"

namespace nomvel::agentic::provider_transport {

ControllerWorkHandle::~ControllerWorkHandle() { release_controller_work_handle(*this); }

void release_controller_work_handle(ControllerWorkHandle& handle) {
  std::unique_ptr<ControllerWorkState> state = std::move(handle.state_);
  if (!state) return;
  ControllerWorkSteps& steps = *handle.steps_;

  state->model_access = std::monostate{};
  if (state->start) state->start->objective.reset();
  state->transport.reset();
  if (state->active_task) state->active_task = steps.close_agent_task(std::move(state->active_task), false).task;
  ControllerFault fault = state->fault;
  if (fault.kind == ControllerFaultKind::None) fault = ControllerFault{ControllerFaultKind::Shutdown, {}};
  state->page_object.reset();
  // No page state (the controller answers `Contract`) means nothing to journal; the work is still returned.
  if (const auto page = steps.current_page_state(*state); page && *page != nullptr) {
    static_cast<void>(steps.push_work_event(**page, WorkEvent{kWorkReleasedEventKind, {}}));
  }

  WorkReturnSlot& slot = handle.redirect_ ? *handle.redirect_ : *handle.owner_;
  // A poisoned slot is used all the same: the form it holds is still the only one it may hold.
  std::unique_ptr<ControllerWorkState> left = slot.recover([&](WorkReturnForm& form, bool) {
    if (!std::holds_alternative<WorkSlotWaiting>(form)) return std::move(state);
    form = ReturnedWork{std::move(state), fault};
    return std::unique_ptr<ControllerWorkState>{};
  });
  // Dropped outside the slot's lock, the closed task with it.
  left.reset();
}

}  // namespace nomvel::agentic::provider_transport
