/*
 * Encodes audit events into a fixed-size byte form and hashes them, one by one and as deliveries.
 * Each event digest covers the ledger's identity and the encoded event; a delivery digest then
 * covers the identity, the delivery's numbers and the event digests in order. Taking a delivery
 * checks the ledger, copies events from the front of its queue, computes the digest and records
 * the delivery as pending. The byte order and tags are part of what gets hashed, so a change to
 * them changes the digests.
 */
#include "nomvel/agentic/provider_transport/audit_digests.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <string_view>

#include "agent_protocol/sha256.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

// Writes into the fixed buffer from its start; a write past the end fails the whole encoding.
class AuditEventWriter {
 public:
  bool byte(std::uint8_t value) {
    // Refuses instead of overrunning, and callers pass the false up until the encoding is dropped.
    if (used_ == out_.size()) return false;
    out_[used_++] = value;
    return true;
  }
  bool big_endian(std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) {
      if (!byte(static_cast<std::uint8_t>(value >> shift))) return false;
    }
    return true;
  }
  // A value written plus one, so that it can never read as an absent zero.
  bool plus_one(std::uint8_t value) {
    // The highest value, 255, has no successor in a byte and fails, because wrapping would turn it
    // into the zero kept for absence. A 0 is written as 1.
    return value != std::numeric_limits<std::uint8_t>::max() && byte(static_cast<std::uint8_t>(value + 1));
  }
  const EncodedAuditEvent& encoded() const { return out_; }

 private:
  // Starts as zeros, and the full buffer is returned and hashed whatever was used. Short events
  // therefore end in a zero tail of fixed content.
  EncodedAuditEvent out_{};
  std::size_t used_ = 0;
};

bool audit_write_outcome(AuditEventWriter& out, const AuditOutcome& outcome) {
  // The kind goes first, so a reader knows whether a value byte follows. Open, Succeeded and
  // Cancelled write no value.
  if (!out.byte(static_cast<std::uint8_t>(outcome.kind))) return false;
  switch (outcome.kind) {
    case AuditOutcomeKind::Failed:
    case AuditOutcomeKind::Refused: return out.plus_one(outcome.value);
    case AuditOutcomeKind::Open:
    case AuditOutcomeKind::Succeeded:
    case AuditOutcomeKind::Cancelled: return true;
  }
  // Reached for a kind outside the enum, which fails the encoding rather than writing an unknown
  // tag.
  return false;
}

// Tags 1 to 4, in the variant's order.
bool audit_write_subject(AuditEventWriter& out, const AuditSubject& subject) {
  // The tag is the position in the variant, so reordering its alternatives changes the encoding of
  // existing events. The alternative without a branch below is written as its tag alone.
  if (!out.byte(static_cast<std::uint8_t>(subject.index() + 1))) return false;
  if (const auto* number = std::get_if<AuditSubjectNumber>(&subject)) return out.big_endian(number->value);
  if (const auto* pair = std::get_if<AuditSubjectPair>(&subject)) {
    return out.big_endian(pair->first) && out.big_endian(pair->second);
  }
  if (const auto* identifier = std::get_if<AuditSubjectIdentifier>(&subject)) {
    for (const std::uint8_t b : identifier->id) {
      if (!out.byte(b)) return false;
    }
    return out.byte(identifier->flag ? 1 : 0);
  }
  return true;
}

// Tags 1 to 3, in the variant's order; the second tag byte is the reason's kind.
bool audit_write_reason(AuditEventWriter& out, const AuditReason& reason) {
  if (!out.byte(static_cast<std::uint8_t>(reason.index() + 1))) return false;
  if (const auto* narrow = std::get_if<AuditReasonByte>(&reason)) return out.byte(narrow->kind) && out.byte(narrow->value);
  if (const auto* wide = std::get_if<AuditReasonWide>(&reason)) return out.byte(wide->kind) && out.big_endian(wide->value);
  return true;
}

bool audit_write_state(AuditEventWriter& out, const AuditState& state) {
  if (!out.byte(static_cast<std::uint8_t>(state.kind))) return false;
  switch (state.kind) {
    case AuditStateKind::Closed:
    // Here the value goes out as it is, unlike an outcome's, since the kind byte already tells
    // that it is present.
    case AuditStateKind::Faulted: return out.byte(state.value);
    case AuditStateKind::Active:
    case AuditStateKind::Settled: return true;
  }
  return false;
}

std::string_view audit_bytes(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Fields follow in a fixed order behind a leading byte 1. An event that does not fit, or holds a
// value that cannot be written, comes back as Inconsistent with no partial bytes.
std::expected<EncodedAuditEvent, AuditCode> encode_audit_event(std::uint64_t sequence, std::uint64_t time,
                                                               const AuditEventRecord& record) {
  AuditEventWriter out;
  bool written = out.byte(1) && out.big_endian(sequence) && out.big_endian(time);
  // Once a write has failed, the short circuit skips the rest, so nothing is written after a gap.
  for (const std::uint64_t value : record.values) written = written && out.big_endian(value);
  written = written && audit_write_outcome(out, record.outcome) && audit_write_subject(out, record.subject) &&
            out.plus_one(record.attempt) && audit_write_reason(out, record.reason) &&
            audit_write_state(out, record.state);
  if (!written) return std::unexpected(AuditCode::Inconsistent);
  return out.encoded();
}

AuditDigest audit_event_digest(const AuditDigest& ledger_identity, const EncodedAuditEvent& encoded) {
  agent_protocol::Sha256 digest;
  digest.tag(kAuditEventDigestTag);
  // With the identity hashed in, the same event in two ledgers with different identities gets
  // different digests.
  digest.bytes(audit_bytes(ledger_identity));
  digest.bytes(audit_bytes(encoded));
  return digest.finish();
}

std::expected<AuditDelivery, AuditCode> audit_delivery_digest(const AuditDigest& ledger_identity,
                                                              std::uint64_t generation,
                                                              std::uint64_t delivery_sequence,
                                                              std::span<const QueuedAuditEvent> events) {
  if (events.empty()) return std::unexpected(AuditCode::NothingQueued);
  // The count is hashed as one byte, so 256 events would read as 0 and are refused here.
  if (events.size() > std::numeric_limits<std::uint8_t>::max()) return std::unexpected(AuditCode::BadCount);
  const auto count = static_cast<std::uint8_t>(events.size());
  agent_protocol::Sha256 digest;
  digest.tag(kAuditDeliveryDigestTag);
  digest.bytes(audit_bytes(ledger_identity));
  digest.big_endian(generation);
  digest.big_endian(delivery_sequence);
  digest.byte(count);
  // Hashes the stored event digests, not the events' bytes, so the work per event is small and the
  // order of events matters.
  for (const QueuedAuditEvent& event : events) digest.bytes(audit_bytes(event.digest));
  AuditDelivery delivery;
  delivery.delivery_sequence = delivery_sequence;
  // Front and back give the range, so the events must come in sequence order.
  delivery.first_sequence = events.front().sequence;
  delivery.last_sequence = events.back().sequence;
  delivery.digest = digest.finish();
  delivery.count = count;
  return delivery;
}

std::expected<AuditDelivery, AuditCode> take_audit_delivery(AuditLedgerAccess& ledger, std::uint64_t delivery_sequence,
                                                            std::size_t largest) {
  // Consistency comes first, as the later answers rest on the ledger's own fields. None of these
  // checks changes the ledger, so a refused call can be tried again.
  if (ledger.consistency_check() != AuditCode::Consistent) return std::unexpected(AuditCode::Inconsistent);
  if (ledger.sealed()) return std::unexpected(AuditCode::Sealed);
  if (largest < 1 || largest > kMaxAuditDeliveryEvents) return std::unexpected(AuditCode::BadCount);
  if (ledger.delivery_pending()) return std::unexpected(AuditCode::DeliveryPending);
  // Delivery numbers must rise, though gaps are fine: after 7, another 7 is refused while 8 or 12
  // passes.
  if (delivery_sequence <= ledger.last_delivery_sequence()) return std::unexpected(AuditCode::SequenceNotAbove);
  if (ledger.queued() == 0) return std::unexpected(AuditCode::NothingQueued);
  // Asking for more than is queued is no error: with largest 10 and 3 events queued, the delivery
  // holds 3.
  const std::size_t count = std::min(largest, ledger.queued());
  std::vector<QueuedAuditEvent> events;
  try {
    // Reserving up front turns a lack of memory into an error code, and the loop below then adds
    // its events without growing the vector.
    events.reserve(count);
  } catch (const std::bad_alloc&) {
    return std::unexpected(AuditCode::NoMemory);
  }
  for (std::size_t position = 0; position < count; ++position) events.push_back(ledger.queued_event(position));
  auto delivery = audit_delivery_digest(ledger.identity_digest(), ledger.generation(), delivery_sequence, events);
  if (!delivery) return delivery;
  delivery->events = std::move(events);
  // Recorded last, when nothing else can fail, so an error on the way leaves no pending delivery
  // behind. The pending record keeps the count, range and digest but not the events themselves.
  ledger.record_pending_delivery(
      PendingAuditDelivery{delivery->count, delivery->first_sequence, delivery->last_sequence, delivery->digest},
      delivery_sequence);
  return delivery;
}

}  // namespace nomvel::agentic::provider_transport
