#pragma once
// What a work's progress accounting reaches of the run's supervisor and metrics: the work's registration with the
// supervisor, the five ledgers opened from it (audit trail, step metrics, progress metrics, action metrics and the
// run's sixth ledger), the supervisor's progress lease and step records, and, for the audit catch-up, the sink that
// takes a page's audit records and the context mailbox that takes what the sink answers for someone else. The agent
// policy layer implements them; the controller only sequences them and reads their answers.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/run_records.hpp"
#include "nomvel/agent_controller/seams/audit_ledger.hpp"
#include "nomvel/agent_controller/seams/grant_table.hpp"

namespace nomvel::agent_controller {

// The step a page step's accounting is about, as the step layer hands it over.
struct AccountedStep {
  std::uint64_t marker = 0;          // the step record's own marker, journalled with its accounting
  std::uint8_t accounting_flag = 0;  // kStepAccounted when the step is to be accounted
  std::uint8_t kind = 0;
  friend bool operator==(const AccountedStep&, const AccountedStep&) = default;
};
inline constexpr std::uint8_t kStepAccounted = 1;

// The supervisor's progress lease of a work.
struct ProgressLease {
  std::uint64_t handle = 0;
  std::uint64_t key = 0;
  friend bool operator==(const ProgressLease&, const ProgressLease&) = default;
};

// The answers the ledgers give.
inline constexpr std::uint8_t kProgressRecordRefused = 6;
inline constexpr std::uint8_t kStepMetricsAccepted = 8;
inline constexpr std::uint8_t kAuditAnswerAccepted = 4;

// The audit trail's record of one catch-up, handed to the progress metrics.
struct ProgressAuditRecord {
  std::uint64_t count = 0;
  std::uint64_t clock_ms = 0;
  std::array<std::uint8_t, 16> digest{};
  friend bool operator==(const ProgressAuditRecord&, const ProgressAuditRecord&) = default;
};

class ProgressAuditTrail {
 public:
  virtual ~ProgressAuditTrail() = default;
  // Audits the progress at `count` (before it is raised) and `clock_ms`; none when the trail refuses.
  virtual std::optional<ProgressAuditRecord> audit_progress(const std::string& objective, std::uint64_t count,
                                                            std::uint64_t clock_ms) = 0;
};

class StepMetricsLedger {
 public:
  virtual ~StepMetricsLedger() = default;
  // kStepMetricsAccepted when the step is accepted, another answer otherwise.
  virtual std::uint8_t accept_step_metrics(const AccountedStep& step) = 0;
};

class ProgressMetricsLedger {
 public:
  virtual ~ProgressMetricsLedger() = default;
  // None when the catch-up is accepted, else why not.
  virtual std::optional<ProgressAccountingFault> update_progress_metrics(const ProgressAuditRecord& audit) = 0;
};

// The run's sixth ledger, kept open with the others; the accounting itself asks nothing of it.
class RunLedger {
 public:
  virtual ~RunLedger() = default;
};

// The work's registration with the supervisor: the ledgers open from it, and its progress layer.
class WorkLedgerRegistration {
 public:
  virtual ~WorkLedgerRegistration() = default;
  virtual std::shared_ptr<ProgressAuditTrail> open_audit_trail() = 0;
  virtual std::shared_ptr<StepMetricsLedger> open_metrics() = 0;
  virtual std::shared_ptr<ProgressMetricsLedger> open_progress_metrics() = 0;
  virtual std::shared_ptr<StepMetricsLedger> open_action_metrics() = 0;
  virtual std::shared_ptr<RunLedger> open_sixth_ledger() = 0;
  // The lease of the work's progress; none when the supervisor gives none.
  virtual std::optional<ProgressLease> take_progress_lease(const std::string& objective, std::uint64_t run_value) = 0;
  // The supervisor's record of a step's start, and its progress layer's record of an accounted page step;
  // kProgressRecordRefused when refused.
  virtual std::uint8_t record_step_progress(std::uint64_t lease_key, const AccountedStep& step) = 0;
  virtual std::uint8_t record_page_step_progress(std::uint64_t lease_key, const AccountedStep& step) = 0;
};

class WorkSupervisor {
 public:
  virtual ~WorkSupervisor() = default;
  // Registers the work under the run's grant table; none when the supervisor refuses.
  virtual std::shared_ptr<WorkLedgerRegistration> register_work_grant(const ContextGrantTable& grants,
                                                                      const std::string& objective) = 0;
};

// Which page and work an audit answer is for.
struct AuditIdentity {
  std::array<std::uint64_t, 2> page_key{};
  WorkIdentity work{};
  std::array<std::uint64_t, 2> document{};
  friend bool operator==(const AuditIdentity&, const AuditIdentity&) = default;
};

// The sink's answer to a delivered audit record: kAuditAnswerAwaited says the answer itself comes as a later run
// event.
struct AuditSinkAnswer {
  std::uint8_t kind = 0;
  AuditIdentity identity;
  std::array<std::uint8_t, 32> body{};
  friend bool operator==(const AuditSinkAnswer&, const AuditSinkAnswer&) = default;
};
inline constexpr std::uint8_t kAuditAnswerAwaited = 7;

// The context's observation sink, its mailbox and the page ledger's settlement, as the audit catch-up uses them.
class AuditDelivery {
 public:
  virtual ~AuditDelivery() = default;
  virtual AuditSinkAnswer deliver_audit_record(const AuditRecord& record) = 0;
  // The sink's awaited answer, when `event` carries one.
  virtual std::optional<AuditSinkAnswer> read_awaited_answer(const AgentRuntimeEvent& event) = 0;
  // Hands what is not this catch-up's to the context's mailbox; its refusal when it does not take it.
  virtual ControllerResult<void> forward_to_mailbox(const AuditSinkAnswer& answer) = 0;
  virtual ControllerResult<void> forward_to_mailbox(AgentRuntimeEvent event) = 0;
  // The page's audit ledger's settlement of an answer: its answer byte, or its refusal.
  virtual std::expected<std::uint8_t, std::uint8_t> settle_audit_answer(const AuditSinkAnswer& answer) = 0;
};

}  // namespace nomvel::agent_controller
