#pragma once
// A scripted stand-in for the supervisor and the five ledgers of a work's accounting: every call lands in one list,
// in order, and each answer can be bent to refuse.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/agent_controller/seams/work_ledgers.hpp"
#include "nomvel/agent_controller/work_accounting.hpp"

namespace nomvel::agent_controller::testing {

// Every ledger call, in order, into one list; each answer can be bent to refuse.
struct LedgerScript {
  std::vector<std::string> calls;
  std::string refuse_open;  // the ledger whose opening is refused
  bool refuse_audit = false;
  std::optional<ProgressAccountingFault> progress_refusal;
  bool give_lease = true;
  std::uint8_t step_record = 0;
  std::uint8_t page_step_record = 0;
  std::uint8_t metrics = kStepMetricsAccepted;
  std::uint8_t action_metrics = kStepMetricsAccepted;
  std::vector<std::uint64_t> audited_counts;
};

struct ScriptAudit final : ProgressAuditTrail {
  explicit ScriptAudit(LedgerScript& s) : script(s) {}
  std::optional<ProgressAuditRecord> audit_progress(const std::string&, std::uint64_t count,
                                                    std::uint64_t clock_ms) override {
    script.calls.push_back("audit");
    script.audited_counts.push_back(count);
    if (script.refuse_audit) return std::nullopt;
    return ProgressAuditRecord{count, clock_ms, {}};
  }
  LedgerScript& script;
};
struct ScriptMetrics final : StepMetricsLedger {
  ScriptMetrics(LedgerScript& s, bool action) : script(s), action(action) {}
  std::uint8_t accept_step_metrics(const AccountedStep&) override {
    script.calls.push_back(action ? "action metrics" : "metrics");
    return action ? script.action_metrics : script.metrics;
  }
  LedgerScript& script;
  bool action;
};
struct ScriptProgressMetrics final : ProgressMetricsLedger {
  explicit ScriptProgressMetrics(LedgerScript& s) : script(s) {}
  std::optional<ProgressAccountingFault> update_progress_metrics(const ProgressAuditRecord&) override {
    script.calls.push_back("progress metrics");
    return script.progress_refusal;
  }
  LedgerScript& script;
};

struct ScriptRegistration final : WorkLedgerRegistration {
  explicit ScriptRegistration(LedgerScript& s) : script(s) {}
  template <class T, class... A>
  std::shared_ptr<T> open(const char* name, A&&... args) {
    script.calls.push_back(std::string("open ") + name);
    if (script.refuse_open == name) return nullptr;
    return std::make_shared<T>(std::forward<A>(args)...);
  }
  std::shared_ptr<ProgressAuditTrail> open_audit_trail() override { return open<ScriptAudit>("audit", script); }
  std::shared_ptr<StepMetricsLedger> open_metrics() override { return open<ScriptMetrics>("metrics", script, false); }
  std::shared_ptr<ProgressMetricsLedger> open_progress_metrics() override {
    return open<ScriptProgressMetrics>("progress metrics", script);
  }
  std::shared_ptr<StepMetricsLedger> open_action_metrics() override {
    return open<ScriptMetrics>("action metrics", script, true);
  }
  std::shared_ptr<RunLedger> open_sixth_ledger() override { return open<RunLedger>("sixth"); }
  std::optional<ProgressLease> take_progress_lease(const std::string& objective, std::uint64_t run_value) override {
    script.calls.push_back("lease " + objective + " " + std::to_string(run_value));
    if (!script.give_lease) return std::nullopt;
    return ProgressLease{1, 77};
  }
  std::uint8_t record_step_progress(std::uint64_t key, const AccountedStep&) override {
    script.calls.push_back("step progress " + std::to_string(key));
    return script.step_record;
  }
  std::uint8_t record_page_step_progress(std::uint64_t key, const AccountedStep&) override {
    script.calls.push_back("page step progress " + std::to_string(key));
    return script.page_step_record;
  }
  LedgerScript& script;
};

struct ScriptSupervisor final : WorkSupervisor {
  explicit ScriptSupervisor(LedgerScript& s) : script(s) {}
  std::shared_ptr<WorkLedgerRegistration> register_work_grant(const ContextGrantTable&,
                                                              const std::string& objective) override {
    script.calls.push_back("register " + objective);
    if (refuse) return nullptr;
    return std::make_shared<ScriptRegistration>(script);
  }
  LedgerScript& script;
  bool refuse = false;
};

class FixedRunClock final : public RunClock {
 public:
  std::optional<std::uint64_t> now_ms() override { return now; }
  std::optional<std::uint64_t> now = 1'000;
};

// A work's accounting opened straight from the script's ledgers, journalling into `journal`.
inline WorkAccounting scripted_accounting(LedgerScript& script, std::shared_ptr<WorkEventJournal> journal,
                                          platform::Clock& clock) {
  auto registration = std::make_shared<ScriptRegistration>(script);
  WorkAccounting work;
  work.ledgers = {registration,
                  registration->open_audit_trail(),
                  registration->open_metrics(),
                  registration->open_progress_metrics(),
                  registration->open_action_metrics(),
                  registration->open_sixth_ledger()};
  script.calls.clear();
  work.clock = &clock;
  work.run_clock = std::make_shared<FixedRunClock>();
  work.objective = std::make_shared<const std::string>("objective");
  work.journal = std::move(journal);
  return work;
}

}  // namespace nomvel::agent_controller::testing
