#pragma once
// A work's account of its progress with the run's supervisor and metrics. The ledgers are opened once, when the
// work is built; the progress lease once, when its run starts; each step's start and each accounted page step are
// recorded against the lease; and every accounting first catches up: the run clock may not go back, the count of
// accountings rises by one, the audit trail and the progress metrics both take it. Each accounting ends with its
// journal event, and a full journal answers Backpressure only after the ledgers did their part. The audit catch-up
// delivers a page's pending audit records to the context's observation sink and settles its answers.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "nomvel/agent_controller/browser_context_state.hpp"
#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/run_clock.hpp"
#include "nomvel/agent_controller/seams/grant_table.hpp"
#include "nomvel/agent_controller/seams/model_route.hpp"
#include "nomvel/agent_controller/seams/run_waits.hpp"
#include "nomvel/agent_controller/seams/work_ledgers.hpp"
#include "nomvel/agent_controller/work_event_journal.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::agent_controller {

// What the work's creator gives its accounting besides the ledgers.
struct WorkRunValues {
  AuditIdentity identity;       // the page and work the audit answers must name
  std::uint64_t run_value = 0;  // passed to the supervisor with the progress lease
};

struct WorkLedgers {
  std::shared_ptr<WorkLedgerRegistration> registration;
  std::shared_ptr<ProgressAuditTrail> audit;
  std::shared_ptr<StepMetricsLedger> metrics;
  std::shared_ptr<ProgressMetricsLedger> progress_metrics;
  std::shared_ptr<StepMetricsLedger> action_metrics;
  std::shared_ptr<RunLedger> sixth;
};

struct WorkAccounting {
  WorkLedgers ledgers;
  platform::Clock* clock = nullptr;  // monotonic, for the step start
  std::shared_ptr<RunClock> run_clock;
  SharedText objective;
  std::size_t objective_length = 0;
  WorkRunValues values;
  std::shared_ptr<const void> creator_value;
  std::shared_ptr<WorkEventJournal> journal;
  std::optional<platform::Clock::time_point> step_start;
  std::optional<ProgressLease> lease;
  std::uint64_t clock_floor = 0;     // the last accepted run-clock time; only grows
  std::uint64_t progress_count = 1;  // accountings made; only grows
  std::optional<ControllerFaultKind> first_step_fault;
};

struct WorkAccountingInputs {
  std::shared_ptr<ContextGrantTable> grants;
  SharedText objective;
  std::size_t objective_length = 0;
  WorkRunValues values;
  std::shared_ptr<const void> creator_value;
  platform::Clock* clock = nullptr;
  std::shared_ptr<RunClock> run_clock;
  std::shared_ptr<WorkEventJournal> journal;
};

// Registers the work with the supervisor (a refusal is Contract) and opens its five ledgers in order (a refusal is
// Accounting). The work starts with no step start and no lease, its clock floor at the grant table's window start and
// its progress count at 1.
ControllerResult<WorkAccounting> build_controller_work(WorkSupervisor& supervisor, WorkAccountingInputs inputs);

// The catch-up every accounting begins with: an unavailable clock or one below the floor is Contract, a count at
// its largest Accounting, the audit trail's refusal Audit, the progress metrics' refusal ProgressAccounting with its
// reason. Past the count's raise, the count and the floor keep their new values whatever follows.
ControllerResult<void> catch_up_accounting(WorkAccounting& work);

// Catches up, opens the progress lease (none: Contract), catches up again and journals kind 2.
ControllerResult<void> open_work_progress(WorkAccounting& work, std::uint64_t run_value);
// Starts a step's accounting: a second start is Accounting, no lease Contract, the supervisor's refusal
// Accounting; then catches up and journals kind 5.
ControllerResult<void> start_step_accounting(WorkAccounting& work, const AccountedStep& step);
// Accounts a page step: an absent step or one not flagged for accounting is Accounting, as is a step the metrics or
// the action metrics refuse; no lease is Contract, the progress layer's refusal Accounting; then catches up and
// journals 25 plus the step class, with the step's marker.
ControllerResult<void> account_page_step(WorkAccounting& work, const AccountedStep* step, std::uint8_t step_class);

// A step started under a counted limit: at the limit Browser(TurnLimit) without touching the work; below it the
// counter rises and, with a work, the step's accounting starts, whose failure is kept as the work's first step
// fault (the first one only) and answers Browser(Journal).
ControllerResult<AccountedStep> limited_step_start(std::uint8_t& counter, std::uint8_t limit, WorkAccounting* work,
                                                   const AccountedStep& step);

inline constexpr int kAuditDeliveryPasses = 4;

// Delivers the current page state's pending audit records, one a pass for at most four passes, and settles the
// sink's answers; an answer for another page or work goes to the context's mailbox and ends the catch-up (Audit),
// as does an answer the ledger does not accept or an item still open after the last pass. An answer the sink
// awaits is the run's next event; any other event is forwarded (Mailbox).
asio::awaitable<ControllerResult<void>> deliver_pending_audit(const WorkAccounting& work, BrowserContextState& state,
                                                              RunEventPort& events, AuditDelivery& delivery);

}  // namespace nomvel::agent_controller
