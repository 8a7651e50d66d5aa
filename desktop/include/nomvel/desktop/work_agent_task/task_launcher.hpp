#pragma once
// Starts Work's agent tasks, each in a Work agent context of its own: the context is opened on the engine, the task
// is launched on an agent runtime of its own over the world its page side and the Work host make, and once the
// runtime stopped the task is finished and its context retired with its data, whatever ended it: the task's own
// end, its deadline, a stop, or the loss of the context's page (which stops the task). The caller hears each task's
// end once, on the engine's UI thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "nomvel/desktop/work_agent_task/task_world.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::desktop {
class WorkAgentContexts;
}

namespace nomvel::desktop::work_agent_task {

// How one task ended.
struct WorkAgentTaskEnd {
  enum class Reason : std::uint8_t {
    Refused,  // no context was built for it, it did not land on its first page (`landing`), its runtime did not
              // start (`refusal`), or its world was not built
    Ended,    // the task ran to its end (its answer in `end`)
    Stopped,  // its holder stopped it
    Lost,     // its context's page was lost, which stopped it
  };
  Reason reason = Reason::Refused;
  std::optional<agent_runtime::AgentTaskLaunchRefusal> refusal;
  std::optional<std::uint8_t> landing;  // the engine's answer to the first page's navigation
  // The task body's answer; none when no task ran or the runtime dropped it at its deadline.
  std::optional<agent_controller::ControllerResult<void>> end;
  // The run's own fault, as its work recorded it before the task ended by it.
  std::optional<agent_controller::ControllerFaultKind> run_fault;
  // What the task published for its host, and how its progress ended.
  std::optional<agent_controller::TaskResult> result;
  AgentTaskProgress progress;
  bool data_erased = false;  // the context was retired and its profile's data went
};
using WorkAgentTaskEnded = std::function<void(WorkAgentTaskEnd)>;

class WorkAgentTaskLauncher {
 public:
  // `ui` runs the launcher's engine steps on the engine's UI thread; `clock` is the tasks' runtimes' clock.
  WorkAgentTaskLauncher(WorkAgentContexts& contexts, engine::SharedMainLoopDispatcher ui, platform::Clock& clock);
  // Stops every task and waits for their finishes.
  ~WorkAgentTaskLauncher();
  WorkAgentTaskLauncher(const WorkAgentTaskLauncher&) = delete;
  WorkAgentTaskLauncher& operator=(const WorkAgentTaskLauncher&) = delete;

  // Opens a context for the task and starts it there; the task's number, or none (and `ended` never called) when
  // no context can be opened: no engine attached, every Work profile in use, or the contexts closed.
  std::optional<std::uint64_t> launch(AgentTaskSetup setup, AgentTaskPageFactory page, WorkAgentTaskEnded ended);
  // Stops a task that has not ended; false for one unknown or ended.
  bool stop(std::uint64_t task);
  // Tasks launched and not yet ended.
  std::size_t running() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace nomvel::desktop::work_agent_task
