#pragma once
// One agent task on its runtime thread: the runtime's side of the controller's task run. The context the runtime
// holds is the run's mailbox (the task's start, the context's cancellation and expiry, and the reports its page
// operations send back), the context's clock paces the steps' pauses, and the job the owner submits runs the
// controller's task body to its end, which it leaves in a cell the owner reads once the runtime stopped.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "nomvel/agent_controller/task_run.hpp"
#include "nomvel/agent_runtime/runtime.hpp"
#include "nomvel/base/lock.hpp"

namespace nomvel::agent_runtime {

// A context event in the run's form: a cancellation is kind 7 (the context's first reason says which), an expiry
// a shutdown (kind 8), and each terminal report a data event carrying its 32 bytes: an action's kind 2, a request's
// kind 3 (the screenshot result among them), a task port's kind 4.
agent_controller::AgentRuntimeEvent runtime_event_of(const ContextEvent& event);

// The runtime's agent context as the task run reads it. A bound that was reached answers none before anything else;
// then come the context's stops (an expiry whose instant has come is that bound, not a shutdown), the task's start,
// and the mailbox's reports. A wait that lost a race takes nothing. Used on the runtime thread only.
class RuntimeContextMailbox final : public agent_controller::AgentContextMailbox {
 public:
  explicit RuntimeContextMailbox(AgentContextRef context) : context_(std::move(context)) {}

  asio::awaitable<std::optional<agent_controller::AgentRuntimeEvent>> take_context_message(
      std::optional<Clock::time_point> until) override;
  // A report already in the mailbox (kinds 2 to 4); the start and the stops are the wait's alone.
  std::optional<agent_controller::AgentRuntimeEvent> read_context_mailbox() override;
  std::optional<Clock::time_point> context_deadline() override;
  std::uint8_t first_cancellation_reason() override;
  bool context_live() override;

 private:
  bool stop_instant_reached();

  AgentContextRef context_;
  ContextReceiverState receiver_;
  bool started_ = false;
};

// The steps' pauses on the context's clock, on the runtime thread's io_context.
class RuntimeRunTimer final : public agent_controller::RunTimer {
 public:
  explicit RuntimeRunTimer(AgentContextRef context) : context_(std::move(context)) {}
  asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) override;

 private:
  AgentContextRef context_;
};

// What one agent task runs over besides the runtime: the work's records and services, its registration and
// supervisor, the step loop's ports and the task body's. Its owner builds it on the runtime thread once the task's
// context exists, and it lives until the task ended.
struct AgentTaskParts {
  agent_controller::AgentRunRegistration& run;
  agent_controller::SupervisorPort& supervisor;
  agent_controller::TaskRunPort& work;
  agent_controller::WorkEventJournal& journal;
  agent_controller::BrowserContextState& state;
  agent_controller::WorkPagePort& page;
  agent_controller::StepLoopWork& loop;
  agent_controller::StepLoopPorts ports;
  agent_controller::TaskBodyPort& body;
  agent_controller::WorkAccounting& accounting;  // journals into `journal`
  bool prepared = false;  // started from the work resources (the prepared body), else from the work entry
};

class AgentTaskWorld {
 public:
  virtual ~AgentTaskWorld() = default;
  virtual AgentTaskParts parts() = 0;
  // Once, on the runtime thread, before the task's parts are taken: the executor the task runs on, where a world
  // that takes its task's journal as the events come schedules its reads.
  virtual void begin(const asio::any_io_executor&) {}
};

// Builds the task's world from its context, on the runtime thread; none runs no task.
using AgentTaskWorldBuilder = std::move_only_function<std::unique_ptr<AgentTaskWorld>(const AgentContextRef&)>;

// How the task ended, once it did: the task body's answer.
using AgentTaskEnd = base::PoisonableLock<std::optional<agent_controller::ControllerResult<void>>>;
std::optional<agent_controller::ControllerResult<void>> read_agent_task_end(AgentTaskEnd& end);

// The job of an agent task: builds its world, runs the task body over the runtime's context and timer, and writes
// its answer into `end` (also when the cell's lock was poisoned).
AgentJobFactory agent_task_job_factory(AgentTaskWorldBuilder build, std::shared_ptr<AgentTaskEnd> end);

struct AgentTaskLaunch {
  std::size_t message_capacity = 0;
  std::size_t control_capacity = 0;
  AgentJobSettings settings;
  std::shared_ptr<AgentAdmissionSlot> slot;
  Clock* clock = &platform::real_clock();
  AgentTaskWorldBuilder build;
  std::shared_ptr<AgentTaskEnd> end;
};

// Why a launch did not start: the runtime's start refusal (0 not admitted, 1 busy, 2 no thread), or the context's
// open refusal (see `open_agent_context`).
struct AgentTaskLaunchRefusal {
  bool at_open = false;
  std::uint8_t code = 0;
  friend bool operator==(const AgentTaskLaunchRefusal&, const AgentTaskLaunchRefusal&) = default;
};

// Starts a runtime for one agent task, opens its context and submits the task's job; the owner's lease, or why it
// did not start (a refused open stops the runtime it started).
std::expected<AgentRunLease, AgentTaskLaunchRefusal> launch_agent_task(AgentTaskLaunch launch);

}  // namespace nomvel::agent_runtime
