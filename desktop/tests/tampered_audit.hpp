#pragma once

// A task's page ledger as the controller reads it, each delivery record it hands out with one byte of its digest
// changed: the delivery storage then acknowledges is not the pending one, which fails the ledger for good.

#include <memory>
#include <optional>
#include <utility>

#include "nomvel/agent_controller/seams/audit_ledger.hpp"
#include "nomvel/desktop/work_agent_task/page_side_audit.hpp"

namespace tampered_audit {

class TamperedDeliveries final : public nomvel::agent_controller::AuditLedger {
 public:
  explicit TamperedDeliveries(std::shared_ptr<nomvel::desktop::work_agent_task::TaskAuditLedger> ledger)
      : ledger_(std::move(ledger)) {}
  std::expected<std::uint8_t, std::uint8_t> query(std::uint8_t query) override { return ledger_->query(query); }
  bool check_audit_bounds() const override { return ledger_->check_audit_bounds(); }
  std::optional<nomvel::agent_controller::AuditRecord> take_next_record(std::optional<std::uint64_t> after,
                                                                        std::size_t limit) override {
    auto record = ledger_->take_next_record(after, limit);
    if (record) record->body[40] ^= 1;  // within the digest
    return record;
  }
  void mark_read() override { ledger_->mark_read(); }
  std::uint32_t pending_count() const override { return ledger_->pending_count(); }
  std::uint64_t last_sequence() const override { return ledger_->last_sequence(); }
  std::uint8_t pending_kind() const override { return ledger_->pending_kind(); }
  bool sealed() const override { return ledger_->sealed(); }
  bool fail_stopped() const override { return ledger_->fail_stopped(); }

 private:
  std::shared_ptr<nomvel::desktop::work_agent_task::TaskAuditLedger> ledger_;
};

}  // namespace tampered_audit
