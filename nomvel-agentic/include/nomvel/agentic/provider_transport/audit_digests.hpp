#pragma once
// The fixed 128-byte form of one agent audit event, the identity digests of an event and of a delivery, and the
// taking of a delivery from an audit ledger. The digests identify events and deliveries inside the program only:
// SHA-256 under domain tags of its own, each followed by a zero byte.
//
// The encoding is one-to-one: every field is written in a form whose length its own leading bytes fix, so two
// events that differ in any field differ in some encoded byte. The ledger itself (its queue, its consistency check,
// its sealing) is the agent journal's; here it is reached only through `AuditLedgerAccess`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace nomvel::agentic::provider_transport {

inline constexpr std::string_view kAuditEventDigestTag = "NOMVEL-AGENT-AUDIT-EVENT-V1";
inline constexpr std::string_view kAuditDeliveryDigestTag = "NOMVEL-AGENT-AUDIT-DELIVERY-V1";
static_assert(kAuditEventDigestTag.size() == 27 && kAuditDeliveryDigestTag.size() == 30);

inline constexpr std::size_t kAuditEventBytes = 128;
inline constexpr std::size_t kMaxAuditQueue = 64;
inline constexpr std::uint8_t kMaxAuditDeliveryEvents = 16;

using AuditDigest = std::array<std::uint8_t, 32>;
using EncodedAuditEvent = std::array<std::uint8_t, kAuditEventBytes>;

// The refusals, and the consistency check's two answers.
enum class AuditCode : std::uint8_t {
  NoMemory = 6,
  BadCount = 7,
  DeliveryPending = 8,
  SequenceNotAbove = 9,
  NothingQueued = 10,
  Sealed = 13,
  Inconsistent = 14,
  Consistent = 15,
};

// ---- The event record, as far as it is encoded ---------------------------------------------------------------------

// The two kinds that carry a value (at most 254: it is written plus one) are `Failed` and `Refused`.
enum class AuditOutcomeKind : std::uint8_t { Open = 1, Succeeded = 2, Cancelled = 3, Failed = 4, Refused = 5 };
struct AuditOutcome {
  AuditOutcomeKind kind = AuditOutcomeKind::Open;
  std::uint8_t value = 0;
};

struct AuditNoSubject {};
struct AuditSubjectNumber {
  std::uint64_t value = 0;
};
struct AuditSubjectPair {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
};
struct AuditSubjectIdentifier {
  std::array<std::uint8_t, 32> id{};
  bool flag = false;
};
using AuditSubject = std::variant<AuditNoSubject, AuditSubjectNumber, AuditSubjectPair, AuditSubjectIdentifier>;

struct AuditNoReason {};
struct AuditReasonByte {
  std::uint8_t kind = 0;
  std::uint8_t value = 0;
};
struct AuditReasonWide {
  std::uint8_t kind = 0;
  std::uint64_t value = 0;
};
using AuditReason = std::variant<AuditNoReason, AuditReasonByte, AuditReasonWide>;

// `Closed` and `Faulted` carry a value byte.
enum class AuditStateKind : std::uint8_t { Active = 1, Settled = 2, Closed = 3, Faulted = 4 };
struct AuditState {
  AuditStateKind kind = AuditStateKind::Active;
  std::uint8_t value = 0;
};

struct AuditEventRecord {
  // The event's counters and identifiers.
  std::array<std::uint64_t, 5> values{};
  AuditOutcome outcome;
  AuditSubject subject;
  // At most 254: it is written plus one.
  std::uint8_t attempt = 0;
  AuditReason reason;
  AuditState state;
};

// Version 1, then the sequence number and time value the ledger supplies, then the record; zero after the content.
// `Inconsistent` when the content would pass 128 bytes or a value cannot be written in its byte.
std::expected<EncodedAuditEvent, AuditCode> encode_audit_event(std::uint64_t sequence, std::uint64_t time,
                                                               const AuditEventRecord& record);

// SHA-256 over the event tag, a zero byte, the ledger's identity digest and the encoding: 188 bytes.
AuditDigest audit_event_digest(const AuditDigest& ledger_identity, const EncodedAuditEvent& encoded);

// ---- Deliveries ----------------------------------------------------------------------------------------------------

struct QueuedAuditEvent {
  EncodedAuditEvent encoded{};
  AuditDigest digest{};
  std::uint64_t sequence = 0;
};

struct PendingAuditDelivery {
  std::uint8_t count = 0;
  std::uint64_t first_sequence = 0;
  std::uint64_t last_sequence = 0;
  AuditDigest digest{};
  friend bool operator==(const PendingAuditDelivery&, const PendingAuditDelivery&) = default;
};

struct AuditDelivery {
  std::uint64_t delivery_sequence = 0;
  std::uint64_t first_sequence = 0;
  std::uint64_t last_sequence = 0;
  AuditDigest digest{};
  std::uint8_t count = 0;
  // Copies of the delivered events, in queue order (filled by `take_audit_delivery`).
  std::vector<QueuedAuditEvent> events;
};

// SHA-256 over the delivery tag, a zero byte, the identity digest, the generation and the delivery sequence number
// (both big-endian), the number of events as one byte and each event's digest in order. `BadCount` past 255 events,
// `NothingQueued` for none.
std::expected<AuditDelivery, AuditCode> audit_delivery_digest(const AuditDigest& ledger_identity,
                                                              std::uint64_t generation,
                                                              std::uint64_t delivery_sequence,
                                                              std::span<const QueuedAuditEvent> events);

// What taking a delivery reads of an agent audit ledger, and the one change it makes.
class AuditLedgerAccess {
 public:
  virtual ~AuditLedgerAccess() = default;
  // `Consistent` or `Inconsistent`.
  virtual AuditCode consistency_check() const = 0;
  virtual const AuditDigest& identity_digest() const = 0;
  virtual std::uint64_t generation() const = 0;
  // Oldest first, at most 64, the sequence numbers strictly increasing.
  virtual std::size_t queued() const = 0;
  virtual const QueuedAuditEvent& queued_event(std::size_t position) const = 0;
  virtual std::uint64_t last_delivery_sequence() const = 0;
  virtual bool delivery_pending() const = 0;
  virtual bool sealed() const = 0;
  virtual void record_pending_delivery(const PendingAuditDelivery& pending, std::uint64_t delivery_sequence) = 0;
};

// The oldest min(`largest`, queued) events as the next delivery, recorded as pending with `delivery_sequence` as the
// last taken. Checks, in order: `Inconsistent`, `Sealed`, `BadCount` (outside 1 to 16), `DeliveryPending`,
// `SequenceNotAbove`, `NothingQueued`, `NoMemory`; a refusal leaves the ledger as it was.
std::expected<AuditDelivery, AuditCode> take_audit_delivery(AuditLedgerAccess& ledger, std::uint64_t delivery_sequence,
                                                            std::size_t largest);

}  // namespace nomvel::agentic::provider_transport
