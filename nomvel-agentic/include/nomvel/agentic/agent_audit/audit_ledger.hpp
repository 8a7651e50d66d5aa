#pragma once
// The audit ledger of one agent context: each recorded change of a context entry's state becomes an event with its
// own digest, queued until storage acknowledges the sealed delivery that carried it. Plain data of the run's
// controller. A ledger whose acknowledgement did not match is failed and refuses everything from then on; a sealed
// ledger records nothing new but still delivers what it holds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string_view>

#include "nomvel/agentic/observation/context_entry.hpp"
#include "nomvel/agentic/provider_transport/audit_digests.hpp"

namespace nomvel::agentic::agent_audit {

using provider_transport::AuditDelivery;
using provider_transport::AuditDigest;
using provider_transport::AuditEventRecord;
using provider_transport::EncodedAuditEvent;
using provider_transport::PendingAuditDelivery;
using EntryKey = observation::ContextId128;
using ContextIdentity = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kMaxAuditEntries = 64;

// In the order the checks meet them.
enum class AuditRefusal : std::uint8_t {
  LedgerBroken,
  LedgerFailed,
  LedgerSealed,
  ContextMismatch,
  SequenceStale,
  TimeOutOfWindow,
  QueueFull,
  Unchanged,
  Exhausted,
  DeliverySize,
  DeliveryPending,
  DeliveryStale,
  NothingToDeliver,
  AckMismatch,
};
std::string_view to_string(AuditRefusal refusal);

// One entry of the context as the ledger audits it: the identity it was recorded under and its state.
struct AuditContextEntry {
  ContextIdentity identity{};
  AuditEventRecord state;
};

// What the ledger is checked against on every event.
struct AuditContextState {
  std::uint64_t generation = 0;
  ContextIdentity identity{};
  AuditDigest audit_key{};
  std::map<EntryKey, AuditContextEntry> entries;
  bool open = true;  // open, with its check of pending operations passing
};

struct AuditLedgerSettings {
  AuditDigest key{};
  std::uint64_t window_start_ms = 0;
  std::uint64_t window_end_ms = 0;
  ContextIdentity identity{};
};

struct AuditEvent {
  EntryKey entry{};
  provider_transport::QueuedAuditEvent queued;  // the body, its digest and the sequence
  std::uint64_t time_ms = 0;
};

struct AuditLedger {
  std::optional<std::uint64_t> last_event_ms;
  std::deque<AuditEvent> queue;  // oldest first, at most 64
  ContextIdentity identity{};
  AuditDigest key{};
  std::optional<PendingAuditDelivery> pending;
  // The last recorded state per entry, as its body reads with sequence and time left zero.
  std::map<EntryKey, EncodedAuditEvent> entries;
  std::uint64_t generation = 0;
  std::uint64_t window_start_ms = 0;
  std::uint64_t window_end_ms = 0;
  std::uint64_t last_sequence = 0;
  std::uint64_t last_delivery = 0;
  bool failed = false;
  bool sealed = false;
  std::uint64_t delivered_total = 0;
};

// None when the context is not the settings' or not open and healthy.
std::optional<AuditLedger> open_audit_ledger(const AuditLedgerSettings& settings, const AuditContextState& context);

std::expected<void, AuditRefusal> check_audit_bounds(const AuditLedger& ledger);

std::expected<AuditEvent, AuditRefusal> record_audit_event(AuditLedger& ledger, const AuditContextState& context,
                                                           const EntryKey& entry, std::uint64_t sequence,
                                                           std::uint64_t time_ms);

// The oldest events, at most `largest` (1 to 16), sealed into the pending delivery numbered `delivery`.
std::expected<AuditDelivery, AuditRefusal> prepare_audit_delivery(AuditLedger& ledger, std::uint64_t delivery,
                                                                  std::size_t largest);

// The pending delivery rebuilt from the queue, each event's digest and the delivery's computed again; none when
// nothing is pending.
std::expected<std::optional<PendingAuditDelivery>, AuditRefusal> pending_audit_delivery(const AuditLedger& ledger);

// Storage's answer to a delivery: what it names, and whether it stored the events or cannot tell ("store: agent audit
// append outcome is uncertain"), in which case they stay queued and the delivery pending.
enum class AuditAckOutcome : std::uint8_t { Stored, Uncertain };
struct AuditAcknowledgement {
  PendingAuditDelivery delivery;
  std::uint64_t generation = 0;
  ContextIdentity identity{};
  AuditAckOutcome outcome = AuditAckOutcome::Stored;
};
std::expected<AuditAckOutcome, AuditRefusal> acknowledge_audit_delivery(AuditLedger& ledger,
                                                                        const AuditAcknowledgement& ack);

// When the task ends: nothing new is recorded, what is queued still delivers.
void seal_audit_ledger(AuditLedger& ledger);

}  // namespace nomvel::agentic::agent_audit
