#pragma once
// Starts Work's agent tasks, each in a Work agent context of its own: the task is admitted through the controller's
// entry (its deadline, the grant the Work run gave it, its model route and objective) and registered with its grant,
// the context is opened on the engine and attached to it as its port, and the task is marked started and launched on
// an agent runtime of its own over the world its page side and the Work host make. Once the runtime stopped the task
// is finished, its outcome taken, and its context retired with its data, whatever ended it: the task's own end, its
// deadline, a stop, or the loss of the context's page (which stops the task). The caller hears each task's end once,
// on the engine's UI thread.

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
    Refused,  // its admission refused it (`admission`), no context was built for it, it did not land on its first
              // page (`landing`), its runtime did not start (`refusal`), or its world was not built
    Ended,    // the task ran to its end (its answer in `end`)
    Stopped,  // its holder stopped it
    Lost,     // its context's page was lost, which stopped it
  };
  Reason reason = Reason::Refused;
  // The controller's refusal of the task: at its admission (its deadline, grant, model route or objective), before
  // anything was opened for it; or of its port or its start.
  std::optional<agent_controller::ControllerFaultKind> admission;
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

  // Admits the task against the grant its setup carries, opens a context for it and starts it there; the task's
  // number, or none (and `ended` never called) when no context can be opened: no engine attached, every Work profile
  // in use, or the contexts closed. A task its admission refuses is told its end before this returns, with nothing
  // opened.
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
