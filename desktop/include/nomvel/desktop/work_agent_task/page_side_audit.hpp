#pragma once
// The audit ledger of a Work page task's page state: the agent audit ledger of the task's context, read by the
// controller through its page-state ledger. Each step the page side carries out (a navigation, an action dispatched
// and settled, a page handed to the person and back, an extraction) changes the state of one slot of the task's
// context, and each change is one audited event. The controller takes the queued events in sealed deliveries of at
// most 16, one delivery a record: the record names the delivery (its digest, count, first and last sequence and the
// context's generation) for the task's storage, whose acknowledgement settles it and only then drops its events.
// Plain data of the task's runtime thread.

#include <array>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/seams/audit_ledger.hpp"
#include "nomvel/agentic/agent_audit/audit_ledger.hpp"
#include "nomvel/desktop/work_agent_task/step_loop_port.hpp"

namespace nomvel::desktop::work_agent_task {

namespace agent_audit = agentic::agent_audit;

// The slots of a task's context whose state is audited: each holds the state of the slot's last step, so a task
// holds four entries however many steps it takes.
enum class AuditedSlot : std::uint8_t { Navigation = 1, Action = 2, HandOver = 3, Extraction = 4 };

// The generation of a task's context: a Work task's context is opened once and never renewed.
inline constexpr std::uint64_t kTaskContextGeneration = 1;

// What the settlement query answers once storage's acknowledgement left the delivery pending (storage could not tell
// whether it stored it), and the byte a refused acknowledgement or a query with nothing to settle answers.
inline constexpr std::uint8_t kAuditDeliveryKept = 5;
inline constexpr std::uint8_t kAuditNothingToSettle = 0xFF;

class TaskAuditLedger final : public agent_controller::AuditLedger {
 public:
  // None when the agent ledger does not open on the settings (a window that ends before it starts).
  static std::shared_ptr<TaskAuditLedger> open(const agent_audit::AuditLedgerSettings& settings);

  // Records the slot's new state at `time_ms` (run-clock milliseconds). A state equal to the slot's last one records
  // nothing; any other refusal of the ledger (sealed, failed, full, a time outside the window) is an Audit fault.
  agent_controller::ControllerResult<void> record(AuditedSlot slot, const agent_audit::AuditEventRecord& state,
                                                  std::uint64_t time_ms);
  // The task ended: nothing new is recorded, what is queued still delivers.
  void seal();
  // Storage's acknowledgement of the delivery it was handed, settled by the next query.
  void storage_answered(const agent_audit::AuditAcknowledgement& ack) { answered_ = ack; }
  const agent_audit::AuditLedger& ledger() const { return ledger_; }

  // The settlement query: settles storage's acknowledgement of the pending delivery. 4 (accepted) when its events
  // were stored and dropped, kAuditDeliveryKept when storage could not tell; the ledger's refusal otherwise (a
  // mismatched acknowledgement fails the ledger for good).
  std::expected<std::uint8_t, std::uint8_t> query(std::uint8_t query) override;
  bool check_audit_bounds() const override;
  // The pending delivery, prepared from the oldest events (at most `limit`) when none is pending, while its last
  // sequence lies after `after`.
  std::optional<agent_controller::AuditRecord> take_next_record(std::optional<std::uint64_t> after,
                                                                std::size_t limit) override;
  void mark_read() override { read_ = true; }
  // The events not yet acknowledged as stored.
  std::uint32_t pending_count() const override { return static_cast<std::uint32_t>(ledger_.queue.size()); }
  std::uint64_t last_sequence() const override { return ledger_.last_sequence; }
  // 1 while a delivery awaits storage's acknowledgement.
  std::uint8_t pending_kind() const override { return ledger_.pending ? 1 : 0; }
  bool sealed() const override { return ledger_.sealed; }
  bool fail_stopped() const override { return ledger_.failed; }
  bool read() const { return read_; }

 private:
  TaskAuditLedger(agent_audit::AuditLedger ledger, agent_audit::AuditContextState context)
      : ledger_(std::move(ledger)), context_(std::move(context)) {}

  agent_audit::AuditLedger ledger_;
  agent_audit::AuditContextState context_;
  std::optional<agent_audit::AuditAcknowledgement> answered_;
  bool read_ = false;
};

// How a task's page side audits its steps: a step's start and its end each record the state of the step's slot, its
// count in the slot and what the step names (an action's number; 1 for going back), timed by the run clock. The
// events wait in the ledger until the catch-up delivers them: the step loop's backlog step once the ledger holds a
// backlog, and the task's end for what is left. A refused event, an unreadable run clock or a catch-up's fault is the
// step's Audit fault.
class TaskStepAudit {
 public:
  using Now = std::function<std::optional<std::uint64_t>()>;
  using CatchUp = std::function<asio::awaitable<agent_controller::ControllerResult<void>>()>;
  TaskStepAudit(std::shared_ptr<TaskAuditLedger> ledger, Now now, CatchUp catch_up)
      : ledger_(std::move(ledger)), now_(std::move(now)), catch_up_(std::move(catch_up)) {}

  const std::shared_ptr<TaskAuditLedger>& ledger() const { return ledger_; }
  agent_controller::ControllerResult<void> began(AuditedSlot slot, std::uint64_t subject);
  agent_controller::ControllerResult<void> ended(AuditedSlot slot, std::uint64_t subject,
                                                 const agent_controller::ControllerResult<void>& how);
  asio::awaitable<agent_controller::ControllerResult<void>> catch_up();

 private:
  agent_controller::ControllerResult<void> put(AuditedSlot slot, const agent_audit::AuditEventRecord& state);
  std::shared_ptr<TaskAuditLedger> ledger_;
  Now now_;
  CatchUp catch_up_;
  std::array<std::uint64_t, 5> steps_{};  // by slot
};

// The page steps as the task's audit sees them: a navigation (or going back), an action from its sending to the
// page's verdict and a page handed to the person and back each record their slot's state as they start and as they
// end. An action's start is recorded before it is sent, so an action the audit cannot take never reaches the page;
// one the page side refused to send is recorded as ended with that refusal. A step whose start or end the audit
// refuses ends with Audit (a step that failed by itself keeps its own fault).
class AuditedPageSteps final : public WorkLoopPageSteps {
 public:
  AuditedPageSteps(WorkLoopPageSteps& steps, TaskStepAudit& audit) : steps_(steps), audit_(audit) {}

  asio::awaitable<agent_controller::ControllerResult<void>> navigate(std::string address) override;
  asio::awaitable<agent_controller::ControllerResult<void>> go_back() override;
  agent_controller::ControllerResult<agent_controller::LoopDispatch> dispatch_action(
      const agent_controller::LoopPreparedAction& action, const PageNodeKey& target) override;
  asio::awaitable<agent_controller::ControllerResult<void>> action_carried_out(
      const agent_controller::LoopDispatch& dispatch) override;
  void action_proposed(const agent_controller::ProposedPageAction& action) override { steps_.action_proposed(action); }
  // A page handed over is audited as shown (or as not shown) and again as it comes back; a hand-over whose audit is
  // refused is not shown.
  asio::awaitable<bool> show_page_to_person(std::string host, std::function<void()> closed) override;
  void withdraw_page() override;
  std::string page_location() override { return steps_.page_location(); }
  void action_input(PageActionInput input) override { steps_.action_input(std::move(input)); }
  std::optional<agentic::observation::SemanticSnapshot> semantic_look() const override {
    return steps_.semantic_look();
  }

 private:
  asio::awaitable<agent_controller::ControllerResult<void>> audited_navigation(
      std::uint64_t back, asio::awaitable<agent_controller::ControllerResult<void>> step);
  agent_controller::ControllerResult<void> ended(AuditedSlot slot, std::uint64_t subject,
                                                 agent_controller::ControllerResult<void> how);

  WorkLoopPageSteps& steps_;
  TaskStepAudit& audit_;
  std::uint64_t actions_ = 0;  // the actions the task went to send, from 1
  bool handed_over_ = false;
};

// The settings of a task's ledger: its context's identity, an audit key of the task's own and the run's window.
agent_audit::AuditLedgerSettings task_audit_settings(const agent_audit::ContextIdentity& identity, std::uint64_t task,
                                                     std::uint64_t window_start_ms, std::uint64_t window_end_ms);

// What a delivery record names for storage: version byte 1, the count, the first and last sequence and the
// context's generation (big-endian), then the delivery's digest.
struct AuditDeliveryNote {
  agent_audit::PendingAuditDelivery delivery;
  std::uint64_t generation = 0;
};
agent_controller::AuditRecord audit_delivery_record(const agent_audit::PendingAuditDelivery& delivery,
                                                    std::uint64_t generation);
// None for a record of another version or whose count is not 1 to 16.
std::optional<AuditDeliveryNote> read_audit_delivery_record(const agent_controller::AuditRecord& record);

}  // namespace nomvel::desktop::work_agent_task
