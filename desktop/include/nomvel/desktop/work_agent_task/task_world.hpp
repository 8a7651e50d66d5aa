#pragma once
// The world one Work agent task runs in on its agent runtime thread. The program's agent tasks are hosted by the
// Work run that started them: the run is the task's external host, so the task never enters the supervisor's
// registry or schedule; it opens its progress, runs the step loop over the page side's ports and finishes through
// its host, which keeps the task's result. The world owns the task's registration, journal, browser context state
// and accounting and implements the run's, body's, settlement's and hand-over's ports over them; the page and the
// step loop's ports come from the page side its creator builds for the task's Work agent context. The world is built
// over the task's admitted and started work, whose deadline, run clock, grant table and measured objective it runs
// on, and whose page grant it reads from that table.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/agent_controller/page_work_entry.hpp"
#include "nomvel/agent_controller/seams/model_route.hpp"
#include "nomvel/agent_controller/seams/page_state.hpp"
#include "nomvel/agent_controller/task_handover.hpp"
#include "nomvel/agent_controller/work_event_journal.hpp"
#include "nomvel/agent_runtime/agent_task.hpp"
#include "nomvel/desktop/work_agent_task/handed_over_time.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::desktop::work_agent_task {

// What the page side of a task lends its world: the page port, the loop's record and step ports, and the page
// states the controller's readers reach through the task's browser context state.
struct AgentTaskPageParts {
  agent_controller::WorkPagePort& page;
  agent_controller::StepLoopWork& loop;
  agent_controller::StepLoopPorts ports;
  std::shared_ptr<agent_controller::PageStateSource> page_states;
};

class TaskStepAudit;

// The task's own records a page side's steps wait with: its registration, supervisor, browser context state and
// journal, handed to the page side once the world holds them and before the world takes its parts; and the audit its
// steps are recorded in, whose ledger is the one the page side's page state carries.
struct AgentTaskRecords {
  agent_controller::AgentRunRegistration& run;
  agent_controller::SupervisorPort& supervisor;
  agent_controller::BrowserContextState& state;
  std::shared_ptr<agent_controller::WorkEventJournal> journal;
  std::shared_ptr<TaskStepAudit> audit;
};

class AgentTaskPageSide {
 public:
  virtual ~AgentTaskPageSide() = default;
  virtual void attach(const AgentTaskRecords&) {}
  virtual AgentTaskPageParts parts() = 0;
};

// Which task a page side is built for: the Work agent context it drives, the task's runtime context, whose mailbox
// takes the page side's reports (`agent_runtime::make_action_sink` and the like), and the model route the task's
// admission opened with the objective as it measured it, which the page side's model runs on.
struct AgentTaskPageFor {
  engine::ViewKey context;
  agent_runtime::AgentContextRef runtime;
  agent_controller::ModelRoute route;
  agent_controller::SharedText objective;
};
// Built on the task's runtime thread; none runs no task.
using AgentTaskPageFactory = std::move_only_function<std::unique_ptr<AgentTaskPageSide>(const AgentTaskPageFor&)>;

// What the Work run lets the task's step loop do.
struct AgentTaskCapabilities {
  bool feedback_pauses = false;
  // The model may fill a form's fields in one fill_form call, each field typed or chosen as an act would be.
  bool compound_filling = true;
  bool host_answers = false;
  bool handover_allowed = false;
  bool conditional_waits = true;
};

// The provider mode of the model route a task's admission opens, which the page side's model runs on.
inline constexpr std::uint8_t kAgentTaskModelMode = 0;

struct AgentTaskSetup {
  std::string objective;
  // The web page the task starts on, reached before the task starts; empty: the context's blank page.
  std::string start_url;
  // The pages the Work run admitted the task to start on, compared exactly. The task's grant lists these and nothing
  // else, so a start page the run did not admit is refused before anything is opened.
  std::vector<std::string> admitted_pages;
  // The page models by provider mode that the task's admission opens its route on and measures its objective with;
  // none refuses the task.
  std::shared_ptr<agent_controller::ModelProviders> models;
  // Counted from the task's admission; at most agent_controller::kMaxPageWorkLead.
  std::chrono::milliseconds time_limit{std::chrono::minutes(5)};
  AgentTaskCapabilities capabilities;
  bool visual_evidence = false;  // the task may take screenshots and keep them as evidence
  std::uint64_t run_value = 0;   // the Work run's own value, handed to the task's progress lease
  // How much later than its limit the task's deadline is while and after its page is with the person; none: never.
  std::shared_ptr<HandedOverTime> handed_over;
};

// How the task's progress ended, as its host learned it.
struct AgentTaskProgress {
  std::optional<std::uint8_t> stop_reason;   // recorded only for a failure that has one
  std::optional<std::uint8_t> outcome_code;  // 23 no outcome, 20 an outcome or a failure the person sees, 18 other
  std::uint64_t accountings = 0;             // catch-ups of the task's accounting
  // The page's audit records (each a delivery of its audited events) the task's audit catch-ups handed to the host,
  // and the events of those the host stored. The host keeps no more of them than these counts: nothing in the Work
  // reads a page task's audit events.
  std::uint64_t audit_records = 0;
  std::uint64_t audit_events = 0;
  // The audit summary of the task's current page state as the host last read it, as it took the task's journal and
  // as the task's world went; none when the page state could not be read.
  std::optional<agent_controller::AuditSummary> audit;
  // The task's browser context is closed once, when the task lets it go; the close's code, none when it closed
  // cleanly (a sticky browser fault of a task nobody stopped, or what was left unsettled).
  bool context_closed = false;
  std::optional<agent_controller::BrowserFaultKind> close_code;
  // The task's event journal as the host took it while the task ran, each event as it came: how many, by kind, and
  // whether the journal closed (it refused an append, which ended the task: events the host never took).
  std::uint64_t journal_events = 0;
  std::array<std::uint32_t, agent_controller::kWorkEventKindCount> journal_kinds{};
  bool journal_closed = false;
};

// Whether the task left its page's audit settled as its world went: its summary was read, and it holds no pending
// record or entry and was not fail-stopped. A task that left it otherwise did not finish, whatever its body answered.
bool audit_left_settled(const AgentTaskProgress& progress);

// The Work run as the task's external host. It outlives the task's world: the task's result, the run's recorded
// fault and its progress stay with it for the run to read once the task's runtime stopped.
class WorkTaskHost final : public agent_controller::ExternalRunHost {
 public:
  // Where the task's page is now (the Work agent context's last landing).
  using Location = std::function<std::string()>;
  WorkTaskHost(engine::ViewKey context, Location location);

  agent_controller::ControllerResult<void> close_run() override;
  std::optional<agent_controller::ExternalPageRecord> page_record() override;

  agent_controller::TaskResultCell& result_cell() { return result_; }
  // The task's result, taken: the cell is empty after.
  std::optional<agent_controller::TaskResult> take_result();
  void record_run_fault(const agent_controller::ControllerFaultKind& fault);
  std::optional<agent_controller::ControllerFaultKind> run_fault();
  void update_progress(const std::function<void(AgentTaskProgress&)>& change);
  // The host as the storage of the task's audit deliveries: true when it stored a delivery of `events` events (and
  // counted them), false when it cannot tell whether it did, which leaves the delivery pending.
  bool store_audit_delivery(std::uint32_t events);
  // From now on storage cannot confirm a delivery: "store: agent audit append outcome is uncertain".
  void leave_audit_storage_uncertain();
  AgentTaskProgress progress();
  int closes();
  // The identity the host's scope expects of the task's scoped close.
  std::uint64_t scope_identity() const { return scope_identity_; }

 private:
  engine::ViewKey context_;
  Location location_;
  std::uint64_t scope_identity_;
  agent_controller::TaskResultCell result_;
  std::mutex mutex_;
  std::optional<agent_controller::ControllerFaultKind> run_fault_;
  AgentTaskProgress progress_;
  bool audit_storage_uncertain_ = false;
  int closes_ = 0;
};

// The port a prepared task is attached to: the Work agent context that its page side drives.
class AgentContextWorkPort final : public agent_controller::WorkPort {
 public:
  explicit AgentContextWorkPort(engine::ViewKey context) : context(context) {}
  const engine::ViewKey context;
};

// The task's world; its parts are built once the page side is.
class WorkAgentTaskWorld final : public agent_runtime::AgentTaskWorld {
 public:
  struct Records;
  explicit WorkAgentTaskWorld(std::unique_ptr<Records> records);
  ~WorkAgentTaskWorld() override;
  agent_runtime::AgentTaskParts parts() override;
  // The host takes the task's journal from here on, on the task's own executor.
  void begin(const asio::any_io_executor& executor) override;

 private:
  std::unique_ptr<Records> records_;
};

// The builder the task's launch hands the runtime: on the runtime thread it builds the page side for the context
// the started work is attached to and the world around it, on the work's deadline, run clock, grant table and
// measured objective; none when the work has no context port or no grant, or the page side or the task's journal
// cannot be built.
agent_runtime::AgentTaskWorldBuilder work_agent_task_world_builder(AgentTaskSetup setup,
                                                                   agent_controller::PreparedPageWork work,
                                                                   AgentTaskPageFactory page,
                                                                   std::shared_ptr<WorkTaskHost> host);

}  // namespace nomvel::desktop::work_agent_task
