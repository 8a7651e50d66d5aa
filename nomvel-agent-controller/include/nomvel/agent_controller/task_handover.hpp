#pragma once
// The end of an agent task: its outcome is stored, the registry, schedule and entry table are sealed, the page core
// leaves the work (its browser context closed) and the retained page is handed to an outside holder under a lease
// the supervisor confirms. A hand-over that cannot complete ends with Shutdown and is never retried inside the same
// task; whatever a failing step took out of the work is put back first.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "nomvel/agent_controller/browser_context_state.hpp"
#include "nomvel/agent_controller/run_records.hpp"
#include "nomvel/agent_controller/seams/task_run.hpp"
#include "nomvel/agent_controller/task_run.hpp"

namespace nomvel::agent_controller {

// The lease under which the retained page is handed over. It moves idle -> requested -> sent -> taken, or from
// requested to be retried (another task may ask again) or exhausted; attempts never exceed 8 and the bound
// sequence only grows.
enum class HandoverLeaseState : std::uint8_t { Idle = 0, Requested = 1, Sent = 2, Retry = 3, Exhausted = 7, Taken = 8 };
inline constexpr std::uint8_t kHandoverAttempts = 8;
inline constexpr std::uint8_t kHandoverAccepted = 11;

struct HandoverConfirmation {
  bool failed = false;
  friend bool operator==(const HandoverConfirmation&, const HandoverConfirmation&) = default;
};
struct HandoverLease {
  HandoverLeaseState state = HandoverLeaseState::Idle;
  std::uint64_t bound_sequence = 0;
  std::uint64_t last_sequence = 0;
  std::uint8_t attempts = 0;
  std::optional<HandoverConfirmation> confirmation;
};

// Counts an attempt and binds the lease to `sequence`; a taken lease is Contract, one that may not be asked again
// (exhausted, not above the last sequence, attempts spent) is Shutdown.
ControllerResult<void> request_handover_lease(HandoverLease& lease, std::uint64_t sequence);
// The hand-over port's answer: kHandoverAccepted marks the lease sent, another code leaves it to be retried while
// attempts remain, else exhausted. False when the lease was not requested.
bool settle_handover_lease(HandoverLease& lease, std::uint8_t port_code);
// The supervisor's confirmation of a sent lease; false for another sequence or a lease not sent.
bool confirm_handover_lease(HandoverLease& lease, const SupervisorReply& reply);
// The confirmed result, once: Contract when taken before or not confirmed.
ControllerResult<HandoverConfirmation> take_handover_result(HandoverLease& lease);
// Undoes the take of a result that cannot be used.
void return_handover_result(HandoverLease& lease, HandoverConfirmation result);

// The page core: the page state with everything hanging on it, as the work port holds it.
struct PageCore {
  std::shared_ptr<void> state;
};
// What the retained block carries of the hand-over; the retained page's parts stay the work port's.
struct HandoverRecord {
  std::uint64_t fields[6]{};
};
// A scoped close an external host's scope is still to take, by the identity it expects.
struct ScopedClose {
  std::uint64_t identity = 0;
};
struct RetainedBlock {
  std::optional<HandoverRecord> handover_record{};
  std::optional<RuntimeEventPayload> pending_payload{};
  bool progress_settled = false;
  HandoverLease lease{};
  bool holds_page = true;  // the retained page's parts are in the block
  std::optional<HandoverConfirmation> lease_confirmation{};
  std::optional<ScopedClose> pending_scoped_close{};
  bool publication = true;
};

// The work as the hand-over moves it.
struct HandoverWork {
  std::optional<PageCore> page_core;
  bool page_taken = false;
  std::optional<PendingStepOutcome> pending_outcome;
  std::optional<ControllerFaultKind> recorded_fault;
  std::optional<TaskOutcome> outcome_slot;
  std::optional<RetainedBlock> retained;
};

// The registry, schedule and page services the hand-over steps through.
class HandoverPort {
 public:
  virtual ~HandoverPort() = default;
  // Seals the context registry, the schedule table and the run's entry table, in this order; false at the first
  // that is inconsistent.
  virtual bool seal_run_tables() = 0;
  // Stops the page's agent context, raises the run's cancellation and checks nothing is pending.
  virtual ControllerResult<void> close_browser_context(PageCore& core) = 0;
  virtual std::optional<RetainedBlock> build_retained_block(PageCore& core) = 0;
  // The code (0 to 5) of the first field check the record fails; none when it is valid.
  virtual std::optional<std::uint8_t> validate_handover_record(const HandoverRecord& record) = 0;
  // The hand-over port's answer code for the payload sent under `sequence`; none: the work has no port.
  virtual std::optional<std::uint8_t> send_handover(std::uint64_t sequence, const RuntimeEventPayload& payload) = 0;
  // The progress settlement and scoped context that follow a completed hand-over.
  virtual asio::awaitable<ControllerResult<void>> settle_agent_task_progress() = 0;
  virtual void stop_agent_context(PageCore& core) = 0;
};

struct HandoverTask {
  HandoverWork& work;
  AgentRunRegistration& run;
  AgentContextMailbox& context;
  SupervisorPort& supervisor;
  HandoverPort& port;
};

// Stores the outcome, hands the retained page over under the lease and settles the progress. With no deadline the
// outcome is the work's pending outcome; with one it is the work's recorded fault.
asio::awaitable<ControllerResult<void>> finish_agent_task(HandoverTask task,
                                                          std::optional<platform::Clock::time_point> deadline);

// ---- Progress settlement and the scoped context -------------------------------------------------------------

// The metric closure's accounting result: a kind and a detail byte.
struct RunAccounting {
  std::uint8_t kind = 0;
  std::uint8_t detail = 0;
};
// How the runtime's wait for the context's mailbox drain ended.
struct ScopedWaitEnd {
  bool with_scope = false;
  std::uint8_t stop_code = 0;  // the runtime's, when it ended without a scope
};

// The supervisor's progress and audit, the run's metrics and retained policy, and the runtime's scope.
class SettlementPort {
 public:
  virtual ~SettlementPort() = default;
  // False when the supervisor gives no answer.
  virtual bool record_progress_stop(std::uint8_t reason) = 0;
  virtual ControllerResult<void> catch_up_accounting() = 0;
  // False when the progress has no start record.
  virtual bool take_progress_start() = 0;
  virtual std::optional<SupervisorRefusal> finish_run_progress(std::uint8_t outcome_code) = 0;
  virtual bool check_audit_bounds() = 0;
  // The audit catch-up (`deliver_pending_audit`), which may wait for the run's next event.
  virtual asio::awaitable<ControllerResult<void>> deliver_pending_audit() = 0;
  // Whether the current page state's audit is complete: marked, no unaudited records, no open item.
  virtual ControllerResult<bool> page_audit_clear() = 0;
  // The run's metric input is there to be closed.
  virtual bool has_metric_input() = 0;
  virtual std::expected<RunAccounting, MetricClosureFault> close_run_metrics() = 0;
  virtual asio::awaitable<ScopedWaitEnd> close_context_mailbox(std::uint8_t wait_mode) = 0;
  // Settles the retained page's two parts; on a failure they stay in the retained block.
  virtual std::optional<PolicySettlementFault> settle_retained_policy() = 0;
  // False when the scope no longer expects the record's identity: the record comes back.
  virtual bool send_to_scope(const ScopedClose& close) = 0;
  virtual bool send_to_scope(const HandoverConfirmation& confirmation) = 0;
  // An external host's pending record for a run that ended without an outcome.
  virtual std::optional<ExternalPageRecord> host_pending_record() = 0;
  virtual std::string outcome_summary() = 0;
};

struct SettlementTask {
  HandoverWork& work;
  AgentRunRegistration& run;
  AgentContextMailbox& context;
  SettlementPort& port;
  WorkEventJournal& retained_journal;
  TaskResultCell& result;  // the host's, for a run with an external host
};

inline constexpr std::uint8_t kTaskPublishedEvent = 33;

// The registration has nothing left open: closed, its inbox empty, every request answered, the close
// acknowledged, the supervisor released and no hand-over pending.
bool registration_closed_and_idle(const AgentRunRegistration& run);

// Records the stop and finishes the task's progress with its outcome code, checks the audit, then runs the scoped
// context.
asio::awaitable<ControllerResult<void>> settle_agent_task_progress(SettlementTask task);
// Closes the run's metrics, waits for the context's mailbox to drain and, with the runtime's scope, settles the
// retained page, hands the scope its record and publishes the task's result once.
asio::awaitable<ControllerResult<void>> run_scoped_agent_context(SettlementTask task);

}  // namespace nomvel::agent_controller
