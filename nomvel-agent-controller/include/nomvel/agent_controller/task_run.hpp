#pragma once
// One agent task: a controller work driven in one page on the agent runtime's thread. The run waits for its start
// event, opens the work's progress, registers its agent context with the supervisor (claim, activation), runs the
// step loop, then closes and completes the registration and hands the task over. Every wait is the run's event
// wait, bounded by the context's and the registration's deadlines; replies are matched by what they echo, never by
// their order, and a reply out of turn is kept in the inbox for whoever expects it.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "nomvel/agent_controller/browser_context_state.hpp"
#include "nomvel/agent_controller/run_records.hpp"
#include "nomvel/agent_controller/seams/run_waits.hpp"
#include "nomvel/agent_controller/seams/task_run.hpp"
#include "nomvel/agent_controller/step_loop.hpp"
#include "nomvel/agent_controller/work_accounting.hpp"
#include "nomvel/agent_controller/work_event_journal.hpp"
#include "nomvel/base/lock.hpp"

namespace nomvel::agent_controller {

// The run's next event. Reaching the earlier of the context's and the registration's deadline closes the
// registration and answers Deadline; an in-band fault, a cancellation (by the context's first reason) and a
// shutdown close it and answer as themselves; a context-lost notice closes it, is kept and answers ContextLost
// (one naming this run's context is recorded in the registry first); an event after the context stopped being
// live closes it, is kept and answers Mailbox.
asio::awaitable<ControllerResult<AgentRuntimeEvent>> next_agent_runtime_event(AgentRunRegistration& run,
                                                                              AgentContextMailbox& context,
                                                                              SupervisorPort& supervisor);

// Closes the registration once: an external host closes its own; otherwise the supervisor is asked to close the
// context's entry (none: nothing to close). An unavailable supervisor or an unsent request is Context.
ControllerResult<void> close_agent_run(AgentRunRegistration& run, SupervisorPort& supervisor);

// The runtime's timer, for the pauses of the steps.
class RunTimer {
 public:
  virtual ~RunTimer() = default;
  virtual asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) = 0;
};

// The run's event wait as the steps see it: each event through `next_agent_runtime_event`, so a step's wait ends
// the run exactly as the task's own waits do; a registration already closed no longer holds.
class AgentRunEvents final : public RunEventPort {
 public:
  AgentRunEvents(AgentRunRegistration& run, AgentContextMailbox& context, SupervisorPort& supervisor, RunTimer& timer)
      : run_(run), context_(context), supervisor_(supervisor), timer_(timer) {}
  asio::awaitable<ControllerResult<AgentRuntimeEvent>> next_run_event() override {
    return next_agent_runtime_event(run_, context_, supervisor_);
  }
  std::optional<AgentRuntimeEvent> take_pending_event() override { return context_.read_context_mailbox(); }
  std::optional<ControllerResult<void>> check_registration(const AgentRunRegistration& run) override;
  asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) override { return timer_.sleep_for(duration); }

 private:
  AgentRunRegistration& run_;
  AgentContextMailbox& context_;
  SupervisorPort& supervisor_;
  RunTimer& timer_;
};

// The capability set of the operation kinds a run asks for: a bit per kind, over kinds 0 to 7 and 9; a kind outside
// them or named twice is Contract.
inline constexpr std::uint16_t kRunCapabilityKinds = 0x02FF;
ControllerResult<std::uint16_t> build_run_capability_set(std::span<const std::uint8_t> kinds);

struct AgentTaskRun {
  AgentRunRegistration& run;
  AgentContextMailbox& context;
  SupervisorPort& supervisor;
  TaskRunPort& work;
  WorkEventJournal& journal;
  StepWaitContext& waits;
  StepLoopWork& loop;
  StepLoopPorts ports;
  // The work's progress accounting; it journals into the run's journal.
  WorkAccounting& accounting;
};

inline constexpr std::uint8_t kContextOpenedEvent = 3;

// The body of one agent task, to its hand-over; with an external host every supervisor step is skipped and the host
// finishes the run.
asio::awaitable<ControllerResult<void>> run_agent_task(AgentTaskRun task);

// The task body started from the work entry: a run that fails records its fault, closes its registration and
// raises its cancellation (unless its page state was taken); once the retained page state is settled, a failed
// run whose registration is idle and whose deadline is still ahead is handed over with that deadline, any other
// ends with Shutdown.
asio::awaitable<ControllerResult<void>> run_work_task(AgentTaskRun task, TaskBodyPort& body);
// The task body started from the work resources: its start check, the run, then the scoped context directly when
// the page state, the retained block and the settled progress are there, or the external host's finish when the
// page state or the retained block is not.
asio::awaitable<ControllerResult<void>> run_prepared_work_task(AgentTaskRun task, TaskBodyPort& body);

// A closed browser context, boxed, with how it closed: none when cleanly, else the browser fault to report.
struct ClosedBrowserContext {
  std::unique_ptr<ClosableBrowserContext> context;
  std::optional<BrowserFaultKind> code;
};

// Closes a task's browser context, the last operation on it: the plan taken out, the agent context stopped, the
// run's cancellation raised and the closing markers set; the lease, retained observation and pending read let go;
// the settlement settled with the run's ledgers. A failing final check is Journal (also the sticky fault), nothing
// settled Transport (also the sticky fault), an agent context still open or failing its close Transport, anything
// left unsettled ActionPending; a clean close reports the sticky fault unless a stop was requested. The stop flag is
// set whatever the code.
ClosedBrowserContext close_browser_context(std::unique_ptr<ClosableBrowserContext> context, bool stop_requested);
bool context_quiescent(const ContextQuiescence& quiescence);

// Applies the run's events to the work's retained page state until it is settled or the settling's deadline (the
// context's, else a second from now) has come, and answers that deadline; one already past answers at once with
// nothing taken. A page event for this registration's page settles it (a navigation is applied, an event
// recorded with the supervisor, whose refusal is Context), a pending item or reply may be cleared, a request's and
// a task port's report taken when the checks let them; every other event goes back to the run's kept events
// (Backpressure when they are full), and the run's faults end the settling.
inline constexpr std::chrono::seconds kRetainedSettleWithoutDeadline{1};
asio::awaitable<ControllerResult<platform::Clock::time_point>> settle_retained_page_state(AgentTaskRun& task,
                                                                                          RetainedSettlePort& retained);

// Whether a failed run's registration has nothing left open for its hand-over: the admission used, the completion
// due and started, nothing kept in the inbox and every request answered.
bool registration_idle_for_handover(const AgentRunRegistration& run);

// Starts the run's completion early, once, when the retained state shows the run finished: the completion is due,
// the admission not yet used and the completion not started. A refusal leaves things as they were; an unsent request
// abandons the completion.
ControllerResult<void> begin_run_completion(AgentRunRegistration& run, SupervisorPort& supervisor);

// Records the context's schedule entry against the admission, once, then brings the accounting up to date.
ControllerResult<void> refresh_run_schedule(AgentRunRegistration& run, SupervisorPort& supervisor, TaskRunPort& work,
                                            WorkAccounting& accounting);

// The outcome of a finished task: none (class 0), an outcome record (class 1), or a failure (class 2).
enum class TaskOutcomeClass : std::uint8_t { None, Record, Failure };
struct TaskOutcome {
  TaskOutcomeClass outcome_class = TaskOutcomeClass::None;
  std::optional<ControllerFaultKind> failure{};  // class 2
  std::optional<PendingStepOutcome> record{};    // class 1
};

// The progress stop reason of a finished task (kNoProgressStop: record none). A context deadline gives 6 whatever
// the cancellation reason; without one a failure stops by the context's first cancellation reason, and with none
// by its fault (3 for Deadline).
inline constexpr std::uint8_t kNoProgressStop = 7;
std::uint8_t progress_stop_reason(const TaskOutcome& outcome, std::uint8_t first_cancellation_reason,
                                  bool context_deadline);
// The code the progress is finished with: 23 no outcome, 20 an outcome record or a failure the person must see, 18
// any other failure.
std::uint8_t progress_outcome_code(const TaskOutcome& outcome);

// Whether the run's metric closure accounted the outcome as it ended.
bool scoped_accounting_holds(const TaskOutcome& outcome, std::uint8_t accounting_kind, std::uint8_t accounting_detail);
// How the context's mailbox is closed: 0 drain, 1 cancelled, 2 expired.
std::uint8_t scoped_wait_mode(const TaskOutcome& outcome, bool context_deadline,
                              std::uint8_t first_cancellation_reason);
// The fault of a context the runtime ended without a scope.
ControllerFaultKind runtime_terminal_fault(std::uint8_t runtime_stop_code, std::uint8_t first_cancellation_reason);

// The task's final result, shared with its starter.
struct TaskResult {
  TaskOutcomeClass outcome_class = TaskOutcomeClass::None;
  std::uint8_t form = 0;  // an outcome record's form (its tag)
  std::string summary;
  std::optional<ExternalPageRecord> host_record{};
};
struct TaskResultCell {
  base::PoisonableLock<std::optional<TaskResult>> result;
};
// Replaces the cell's content, also when its lock was poisoned by an earlier writer.
void publish_task_result(TaskResultCell& cell, TaskResult result);

}  // namespace nomvel::agent_controller
