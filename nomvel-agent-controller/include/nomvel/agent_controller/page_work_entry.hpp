#pragma once
// How a page task is entered from outside: site work and the page assistant admit it against the run's context
// grants and deadline, attach its port, register it and mark it started, each on the caller's thread; while it runs
// the application's Work actors and Work resources read its journal, outcome, page grant and audit summary from
// theirs. Every operation takes ownership of what it is given, and a refusal releases it.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/agent_controller/browser_context_state.hpp"
#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/run_clock.hpp"
#include "nomvel/agent_controller/seams/audit_ledger.hpp"
#include "nomvel/agent_controller/seams/grant_table.hpp"
#include "nomvel/agent_controller/seams/model_route.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::agent_controller {

inline constexpr std::chrono::seconds kMaxPageWorkLead{600};

// The caller's description of the task.
struct WorkSpecification {
  WorkIdentity task_identity{};
  WorkIdentity work_identity{};
  std::string page_address;  // the task's own page
  std::vector<std::string> page_addresses;
  bool bound_elsewhere = false;  // the task already runs under another work
  std::array<std::uint8_t, 2> view_flags{};
};

struct RunContext {
  platform::Clock* clock = nullptr;  // monotonic time, for the deadline
  std::optional<platform::Clock::time_point> deadline;
  std::shared_ptr<RunClock> run_clock;
  std::uint8_t provider_mode = 0;  // 0, 1 or 2
  std::shared_ptr<ModelProviders> providers;
};

// The engine-facing port of a prepared task.
class WorkPort {
 public:
  virtual ~WorkPort() = default;
};

struct PreparedPageWork {
  WorkSpecification specification;
  RunContext run;
  std::shared_ptr<ContextGrantTable> grants;
  GrantKey grant_key;
  ModelRoute route;
  SharedText objective;
  std::shared_ptr<WorkPort> port;
  std::shared_ptr<WorkGrantRegistration> registration;
  bool started = false;
  bool registered_early = false;
  bool extra_flag = false;
};

// A plain copy for callers on other threads.
struct WorkView {
  WorkIdentity task_identity{};
  WorkIdentity work_identity{};
  std::shared_ptr<RunClock> run_clock;
  std::optional<platform::Clock::time_point> deadline;
  std::shared_ptr<WorkGrantRegistration> registration;
  std::uint64_t grant_end_ms = 0;
  std::string page_address;
  std::array<std::uint8_t, 2> view_flags{};
  bool registered_and_ready = false;
  bool extra_flag = false;
};

// Admits a page task, in this order: the grant must be listed (Contract), the run clock must answer (Contract), the
// deadline must lie more than nothing and at most 600 s ahead (Deadline), within the grant's end and the table's
// window (Deadline), the table strict with the task's and the work's identities and the page address admitted
// (Contract), the model route open (Contract) and the objective within 8,192 tokens (Contract).
ControllerResult<PreparedPageWork> prepare_page_work(std::shared_ptr<ContextGrantTable> grants, RunContext run,
                                                     GrantKey key, WorkSpecification specification,
                                                     std::string objective);

// Stores the task's port; a second port is released and Contract, the first stays.
ControllerResult<void> attach_work_port(PreparedPageWork& work, std::shared_ptr<WorkPort> port);
ControllerResult<WorkView> describe_prepared_work(const PreparedPageWork& work);
// Registers an early-registered work once, when the run clock answers; the table may refuse (no registration).
void register_prepared_work(PreparedPageWork& work);
// Marks the work started and hands it on; a task bound elsewhere is Contract and the work is released.
ControllerResult<PreparedPageWork> mark_work_started(PreparedPageWork work);

// The outcome slot that the run fills and one reader empties.
template <class Outcome>
using WorkOutcomeCell = base::PoisonableLock<std::optional<Outcome>>;

template <class Outcome>
std::optional<Outcome> take_work_outcome(WorkOutcomeCell<Outcome>& cell) {
  return cell.recover([](std::optional<Outcome>& slot, bool) { return std::exchange(slot, std::nullopt); });
}

template <class Handoff>
std::unique_ptr<Handoff> take_work_handoff(std::unique_ptr<Handoff>& holder) {
  return std::exchange(holder, nullptr);
}

// The grant record of a page built from the table alone, for `value`: what a work that has not started is answered,
// and what a table lists for a started one.
PageGrantRecord page_grant_from_table(const ContextGrantTable& table, const std::array<std::uint8_t, 16>& value);
// The grant record of the task's page: from the table alone before the task starts, as listed once it has.
ControllerResult<PageGrantRecord> work_page_grant(const ControllerResult<PreparedPageWork>& run,
                                                  const std::array<std::uint8_t, 16>& value);

struct AuditSummary {
  std::uint64_t last_sequence = 0;
  std::uint8_t pending = 0;  // clamped to 255
  std::uint8_t pending_kind = 0;
  std::uint8_t sealed = 0;
  std::uint8_t fail_stopped = 0;
  friend bool operator==(const AuditSummary&, const AuditSummary&) = default;
};

ControllerResult<AuditSummary> audit_summary(BrowserContextState& state);
// The ledger's answer byte to `query`; a refusal is Audit.
ControllerResult<std::uint8_t> audit_settled(BrowserContextState& state, std::uint8_t query);
// The next unread audit record; none once the ledger is sealed and read to its end; Audit otherwise.
ControllerResult<std::optional<AuditRecord>> next_audit_record(BrowserContextState& state);

}  // namespace nomvel::agent_controller
