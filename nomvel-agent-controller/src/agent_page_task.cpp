#include "nomvel/agent_controller/agent_page_task.hpp"

#include "nomvel/agent_controller/fault_site.hpp"

namespace nomvel::agent_controller {

AgentPageTaskAnswer start_agent_page_task(AgentTaskStarter& controller, const AgentTaskSetup& setup,
                                          const PageIdentitySource& identity, const std::shared_ptr<void>& handle,
                                          std::optional<AgentTaskState> retained) {
  AgentPageIdentity kept = identity.page_identity();
  // The controller gets a reference of its own; the caller's goes into the answer of a running task.
  std::shared_ptr<void> for_controller = handle;
  AgentTaskStartAnswer answer =
      retained ? controller.resume_agent_task(std::move(*retained), setup, identity, std::move(for_controller))
               : controller.start_agent_task(setup, identity, std::move(for_controller));
  if (auto* fault = std::get_if<AgentTaskFault>(&answer)) return *fault;
  auto& started = std::get<StartedAgentTask>(answer);
  if (!started.state || started.state->controller_state == kTaskStateWithoutPage) {
    record_fault_site(FaultSite::here());
    // The refused task's state, words and start part go with `answer`, the kept copy with this frame.
    return AgentTaskFault{kMissingPageStateFaultKind, 0};
  }
  RunningAgentPageTask running;
  running.time_seconds = started.state->time_seconds;
  running.time_nanos = started.state->time_nanos;
  running.state = std::make_unique<AgentTaskState>(std::move(*started.state));
  running.start_part = std::move(started.start_part);
  running.identity = std::move(kept);
  running.word_a = started.word_a;
  running.word_b = started.word_b;
  running.handle = handle;
  running.word = setup.word;
  running.third = setup.third;
  return running;
}

}  // namespace nomvel::agent_controller
