#pragma once
// What an agent task run reaches beyond its own records: the agent context's mailbox and state on the agent
// runtime, the agent supervisor's registry and schedule with the sender of its requests, and the work's own
// services (its progress, accounting, agent context and the hand-over that ends it). The agent runtime, the
// supervisor and the work state implement them; the run only sequences their steps and matches their replies.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "nomvel/agent_controller/browser_context_state.hpp"
#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/run_records.hpp"
#include "nomvel/agent_controller/seams/retained_settle.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::agent_controller {

// The agent context the run drives, as the agent runtime holds it.
class AgentContextMailbox {
 public:
  virtual ~AgentContextMailbox() = default;
  // The next message in the context's mailbox; none once `until` is reached (no bound: waits for one).
  virtual asio::awaitable<std::optional<AgentRuntimeEvent>> take_context_message(
      std::optional<platform::Clock::time_point> until) = 0;
  // A message already in the mailbox, without waiting; none when it is empty.
  virtual std::optional<AgentRuntimeEvent> read_context_mailbox() = 0;
  virtual std::optional<platform::Clock::time_point> context_deadline() = 0;
  // 0 none, 1 cancelled, 2 human takeover, 3 suspend, 4 policy revoked; a larger value reads as none.
  virtual std::uint8_t first_cancellation_reason() = 0;
  virtual bool context_live() = 0;
};

// The supervisor's registry and schedule operations the run steps through, and the sender of its requests. Each
// operation answers none when the supervisor refuses it.
class SupervisorPort {
 public:
  virtual ~SupervisorPort() = default;
  // Places the run's context in the schedule with the capability set (a bit per operation kind).
  virtual bool schedule_agent_context(const PageIdentityRecord& page, std::uint16_t capabilities) = 0;
  virtual std::optional<ContextEntryRecord> admit_context_schedule(std::uint64_t sequence) = 0;
  virtual std::optional<ContextEntryRecord> claim_context_entry(std::uint64_t sequence) = 0;
  // Settles or abandons (refused) a claim; false when the registry is no longer consistent.
  virtual bool confirm_context_claim(const ContextEntryRecord& claim, bool refused) = 0;
  // The activation of the claimed entry: whether it calls for the page grant's payload.
  virtual std::optional<bool> activate_context_entry(std::uint64_t sequence) = 0;
  virtual bool confirm_context_activation(const ContextEntryRecord& claim, bool failed) = 0;
  // A completion record; `state` kCompletionSendable when a request may carry it.
  virtual std::optional<ContextEntryRecord> begin_context_completion(std::uint64_t sequence) = 0;
  virtual bool finish_context_completion(const ContextEntryRecord& completion, bool failed) = 0;
  // Records a lost context against the registry; false when the registry refuses.
  virtual bool record_lost_context(const ContextIdPair& context) = 0;
  // The context's schedule entry as the run's progress holds it, and its record in the schedule table against the
  // admission; none or false when refused.
  virtual std::optional<std::uint64_t> read_schedule_entry(const ContextIdPair& context) = 0;
  virtual bool record_schedule_entry(std::uint64_t entry, const ContextEntryRecord& admission) = 0;
  // False when the request could not be sent.
  virtual bool send_supervisor_request(const SupervisorRequest& request) = 0;
};

inline constexpr std::uint8_t kCompletionSendable = 1;

// The work's services around the step loop; its progress accounting is the run's own (`WorkAccounting`).
class TaskRunPort {
 public:
  virtual ~TaskRunPort() = default;
  virtual bool has_page_state() = 0;
  // The page grant's record; none when the grant failed.
  virtual std::optional<RuntimeEventPayload> page_grant_record() = 0;
  virtual bool has_journal_and_progress() = 0;
  virtual bool has_progress_block() = 0;
  virtual bool progress_started() = 0;
  virtual ControllerResult<void> open_work_agent_context() = 0;
  // Empties every optional part of the work's pending-action record.
  virtual void reset_pending_action() = 0;
  virtual asio::awaitable<ControllerResult<void>> finish_external_host_run(
      std::optional<platform::Clock::time_point> deadline) = 0;
  // Hands the finished task over and settles its progress (the run's last step).
  virtual asio::awaitable<ControllerResult<void>> finish_agent_task(
      std::optional<platform::Clock::time_point> deadline) = 0;
};

// What the two task bodies need around the run: the work's fault record, the run's cancellation, and the retained
// page state's settling that decides how a failed run ends.
class TaskBodyPort {
 public:
  virtual ~TaskBodyPort() = default;
  virtual void record_work_fault(const ControllerFaultKind& fault) = 0;
  virtual bool has_recorded_fault() = 0;
  // The final fault of the task (none: it ended well), kept in the work.
  virtual void store_final_fault(std::optional<ControllerFaultKind> fault) = 0;
  virtual void signal_run_cancellation() = 0;
  virtual bool page_state_taken() = 0;
  virtual bool has_retained_block() = 0;
  // What the page retained of the run, for its settling (whose answer is the deadline of the run's end).
  virtual RetainedSettlePort& retained_settle() = 0;
  virtual platform::Clock::time_point now() = 0;
  // A prepared task's own start check, before its run.
  virtual ControllerResult<void> check_prepared_task_start() = 0;
  // The work's progress is settled with nothing pending.
  virtual bool progress_settled() = 0;
  virtual asio::awaitable<ControllerResult<void>> run_scoped_agent_context() = 0;
};

// What must be still for a context to close cleanly: its action slot, reads, records and effects, its
// settlements, the run ledger (closed, state kRunLedgerClosed, nothing pending) and the run usage's unsettled
// markers.
struct ContextQuiescence {
  bool action_in_slot = false;
  bool pending_read = false;
  bool open_record = false;
  bool queued_effect = false;
  bool second_continuation = false;
  bool settlements_final = true;
  std::uint8_t run_ledger_state = 6;
  std::uint32_t run_ledger_pending = 0;
  std::array<bool, 3> unsettled_usage{};
  friend bool operator==(const ContextQuiescence&, const ContextQuiescence&) = default;
};
inline constexpr std::uint8_t kRunLedgerClosed = 6;

// The agent context's own close, as the policy layer reports it.
struct AgentContextCloseState {
  bool open = false;
  bool close_failed = false;
};

// A task's browser context as its close reaches it: the work state it shares with the steps, the records the close
// takes out and lets go, and the run's services the close asks. The task run owns it; the close hands it back boxed.
class ClosableBrowserContext {
 public:
  virtual ~ClosableBrowserContext() = default;
  virtual BrowserContextState& state() = 0;
  // Takes the pending plan record out and lets it go.
  virtual void take_pending_plan() = 0;
  virtual void stop_agent_context() = 0;
  virtual void signal_run_cancellation() = 0;
  virtual void set_closing_markers() = 0;
  // Takes out and lets go the lease record, the retained observation record and the pending read record.
  virtual void release_context_records() = 0;
  // Takes the settlement record out, leaving none; false when there was none.
  virtual bool take_settlement() = 0;
  // Settles the taken record with the run's ledgers; false when nothing was settled.
  virtual bool settle_with_run_ledgers() = 0;
  // The work's final check: none when it may close cleanly.
  virtual std::optional<BrowserFault> work_final_check() = 0;
  virtual AgentContextCloseState agent_context_close_state() = 0;
  virtual ContextQuiescence quiescence() = 0;
};

}  // namespace nomvel::agent_controller
