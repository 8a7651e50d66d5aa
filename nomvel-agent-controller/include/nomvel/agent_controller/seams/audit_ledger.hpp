#pragma once
// What the controller reads of a page state's audit ledger for the application's readers. The agent policy layer
// implements this interface.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

namespace nomvel::agent_controller {

inline constexpr std::size_t kAuditRecordBytes = 64;
inline constexpr std::size_t kAuditTakeLimit = 16;

struct AuditRecord {
  std::uint64_t sequence = 0;
  std::array<std::uint8_t, kAuditRecordBytes> body{};
  friend bool operator==(const AuditRecord&, const AuditRecord&) = default;
};

class AuditLedger {
 public:
  virtual ~AuditLedger() = default;
  // The ledger's answer byte to `query`, or its refusal code.
  virtual std::expected<std::uint8_t, std::uint8_t> query(std::uint8_t query) = 0;
  // Neither list over 64 entries, sequences rising strictly, no identity twice in the second list, and a set
  // window (1 to 16 records) beginning and ending at the recorded first and last sequences.
  virtual bool check_audit_bounds() const = 0;
  // The next record after `after` (from the first when none), looking at most `limit` records ahead.
  virtual std::optional<AuditRecord> take_next_record(std::optional<std::uint64_t> after, std::size_t limit) = 0;
  virtual void mark_read() = 0;
  virtual std::uint32_t pending_count() const = 0;
  virtual std::uint64_t last_sequence() const = 0;
  virtual std::uint8_t pending_kind() const = 0;  // 0 when none is pending
  virtual bool sealed() const = 0;
  virtual bool fail_stopped() const = 0;
};

}  // namespace nomvel::agent_controller
