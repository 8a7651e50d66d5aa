/*
 * Records state changes of audited entries as encoded, digested events in a queue and hands them
 * on in deliveries taken from the front of that queue. A caller opens a ledger against a context,
 * records events, prepares a delivery and acknowledges it; the acknowledgement is what removes
 * events from the queue. check_audit_bounds holds the invariants the other functions lean on and
 * runs before and after they change the queue. Sealing stops new events yet leaves deliveries and
 * acknowledgements working, while a mismatched acknowledgement marks the ledger failed and ends
 * both.
 */
#include "nomvel/agentic/agent_audit/audit_ledger.hpp"

#include <limits>

namespace nomvel::agentic::agent_audit {

namespace {

using provider_transport::AuditCode;
using provider_transport::QueuedAuditEvent;

// Each position is the numeric value of an AuditRefusal, because to_string indexes the table with
// it. A new refusal needs its name at the same place, or every name after it shifts.
constexpr std::string_view kRefusalNames[] = {
    "LedgerBroken",    "LedgerFailed",  "LedgerSealed",     "ContextMismatch", "SequenceStale",
    "TimeOutOfWindow", "QueueFull",     "Unchanged",        "Exhausted",       "DeliverySize",
    "DeliveryPending", "DeliveryStale", "NothingToDeliver", "AckMismatch"};

std::unexpected<AuditRefusal> refuse(AuditRefusal refusal) { return std::unexpected(refusal); }

// A failed ledger refuses everything; a broken one is reported first.
std::expected<void, AuditRefusal> usable(const AuditLedger& ledger) {
  if (auto bounds = check_audit_bounds(ledger); !bounds) return bounds;
  if (ledger.failed) return refuse(AuditRefusal::LedgerFailed);
  return {};
}

// The ledger as the delivery taking reads it. Its sealed state is the ledger's failed flag: a sealed ledger still
// delivers.
class LedgerAccess final : public provider_transport::AuditLedgerAccess {
 public:
  explicit LedgerAccess(AuditLedger& ledger) : ledger_(ledger) {}
  AuditCode consistency_check() const override {
    return check_audit_bounds(ledger_) ? AuditCode::Consistent : AuditCode::Inconsistent;
  }
  const AuditDigest& identity_digest() const override { return ledger_.key; }
  std::uint64_t generation() const override { return ledger_.generation; }
  std::size_t queued() const override { return ledger_.queue.size(); }
  const QueuedAuditEvent& queued_event(std::size_t position) const override { return ledger_.queue[position].queued; }
  std::uint64_t last_delivery_sequence() const override { return ledger_.last_delivery; }
  bool delivery_pending() const override { return ledger_.pending.has_value(); }
  bool sealed() const override { return ledger_.failed; }
  // Both fields change together because pending_audit_delivery rebuilds the digest from
  // last_delivery and compares it with pending; updating one alone would make an honest ledger
  // read as broken.
  void record_pending_delivery(const PendingAuditDelivery& pending, std::uint64_t delivery_sequence) override {
    ledger_.pending = pending;
    ledger_.last_delivery = delivery_sequence;
  }

 private:
  AuditLedger& ledger_;
};

// Codes without a refusal of their own, an inconsistent ledger among them, come out as
// LedgerBroken.
AuditRefusal refusal_of(AuditCode code) {
  switch (code) {
    case AuditCode::Sealed:
      return AuditRefusal::LedgerFailed;
    case AuditCode::BadCount:
      return AuditRefusal::DeliverySize;
    case AuditCode::DeliveryPending:
      return AuditRefusal::DeliveryPending;
    case AuditCode::SequenceNotAbove:
      return AuditRefusal::DeliveryStale;
    case AuditCode::NothingQueued:
      return AuditRefusal::NothingToDeliver;
    case AuditCode::NoMemory:
      return AuditRefusal::Exhausted;
    default:
      return AuditRefusal::LedgerBroken;
  }
}

}  // namespace

std::string_view to_string(AuditRefusal refusal) {
  const auto at = static_cast<std::size_t>(refusal);
  return at < std::size(kRefusalNames) ? kRefusalNames[at] : "?";
}

std::optional<AuditLedger> open_audit_ledger(const AuditLedgerSettings& settings, const AuditContextState& context) {
  // The settings must name the very identity and key the context holds. A window whose start
  // equals its end is accepted and admits that single millisecond.
  if (!context.open || context.identity != settings.identity || context.audit_key != settings.key ||
      settings.window_start_ms > settings.window_end_ms) {
    return std::nullopt;
  }
  AuditLedger ledger;
  ledger.identity = settings.identity;
  ledger.key = settings.key;
  // Ties the ledger to the context as it is now: once the context's generation moves on,
  // record_audit_event refuses with ContextMismatch.
  ledger.generation = context.generation;
  ledger.window_start_ms = settings.window_start_ms;
  ledger.window_end_ms = settings.window_end_ms;
  return ledger;
}

std::expected<void, AuditRefusal> check_audit_bounds(const AuditLedger& ledger) {
  if (ledger.queue.size() > provider_transport::kMaxAuditQueue || ledger.entries.size() > kMaxAuditEntries) {
    return refuse(AuditRefusal::LedgerBroken);
  }
  // Sequences must rise strictly, though gaps are fine: 4, 7, 9 passes and 4, 7, 7 does not.
  // Starting at 1 lets an empty or single-event queue pass.
  for (std::size_t at = 1; at < ledger.queue.size(); ++at) {
    if (ledger.queue[at].queued.sequence <= ledger.queue[at - 1].queued.sequence) {
      return refuse(AuditRefusal::LedgerBroken);
    }
  }
  if (const auto& pending = ledger.pending) {
    // A pending delivery has to describe the front of the queue exactly. With queued sequences 4,
    // 7, 9 and a count of 2, its first sequence must be 4 and its last 7. The count tests come
    // first so that front() and the index below them never reach outside the queue.
    if (pending->count < 1 || pending->count > provider_transport::kMaxAuditDeliveryEvents ||
        pending->count > ledger.queue.size() || ledger.queue.front().queued.sequence != pending->first_sequence ||
        ledger.queue[pending->count - 1].queued.sequence != pending->last_sequence) {
      return refuse(AuditRefusal::LedgerBroken);
    }
  }
  return {};
}

// Refusals leave the ledger untouched, since the queue, the entry's fingerprint and the last
// sequence and time are written only after the last check and the encoding. A refused sequence
// number is therefore not used up and may be offered again.
std::expected<AuditEvent, AuditRefusal> record_audit_event(AuditLedger& ledger, const AuditContextState& context,
                                                           const EntryKey& entry, std::uint64_t sequence,
                                                           std::uint64_t time_ms) {
  if (auto ok = usable(ledger); !ok) return std::unexpected(ok.error());
  if (ledger.sealed) return refuse(AuditRefusal::LedgerSealed);
  const auto state = context.entries.find(entry);
  if (context.generation != ledger.generation || context.identity != ledger.identity ||
      context.audit_key != ledger.key || state == context.entries.end() || state->second.identity != context.identity) {
    return refuse(AuditRefusal::ContextMismatch);
  }
  if (sequence <= ledger.last_sequence) return refuse(AuditRefusal::SequenceStale);
  // Both window ends are inclusive, and time may stand still but not run back: after an event at
  // 500, another at 500 is accepted and one at 499 is refused.
  if (time_ms < ledger.window_start_ms || time_ms > ledger.window_end_ms ||
      (ledger.last_event_ms && time_ms < *ledger.last_event_ms)) {
    return refuse(AuditRefusal::TimeOutOfWindow);
  }
  if (ledger.queue.size() >= provider_transport::kMaxAuditQueue) return refuse(AuditRefusal::QueueFull);
  // The state alone, without the sequence and time each event carries, tells a repeat.
  const auto fingerprint = provider_transport::encode_audit_event(0, 0, state->second.state);
  if (!fingerprint) return refuse(AuditRefusal::LedgerBroken);
  const auto last = ledger.entries.find(entry);
  if (last != ledger.entries.end() && last->second == *fingerprint) return refuse(AuditRefusal::Unchanged);
  // The entry limit applies only to an entry not seen before; known entries can go on changing
  // when the table is full.
  if (last == ledger.entries.end() && ledger.entries.size() >= kMaxAuditEntries) {
    return refuse(AuditRefusal::Exhausted);
  }
  const auto body = provider_transport::encode_audit_event(sequence, time_ms, state->second.state);
  if (!body) return refuse(AuditRefusal::LedgerBroken);
  // The digest is made with the ledger's key over the encoded body, which holds the real sequence
  // and time. pending_audit_delivery recomputes it from the same two inputs.
  const AuditEvent event{entry, {*body, provider_transport::audit_event_digest(ledger.key, *body), sequence}, time_ms};
  ledger.queue.push_back(event);
  // Fingerprints stay after their events are delivered, so an unchanged state is still refused as
  // a repeat when the queue is empty.
  ledger.entries[entry] = *fingerprint;
  ledger.last_sequence = sequence;
  ledger.last_event_ms = time_ms;
  if (auto bounds = check_audit_bounds(ledger); !bounds) return std::unexpected(bounds.error());
  return event;
}

// Reads and writes the ledger through LedgerAccess, whose one mutating method is
// record_pending_delivery. The events stay queued here; acknowledge_audit_delivery drops them.
std::expected<AuditDelivery, AuditRefusal> prepare_audit_delivery(AuditLedger& ledger, std::uint64_t delivery,
                                                                  std::size_t largest) {
  LedgerAccess access(ledger);
  auto taken = provider_transport::take_audit_delivery(access, delivery, largest);
  if (!taken) return refuse(refusal_of(taken.error()));
  return std::move(*taken);
}

// Gives the pending delivery back only after rebuilding it from the queue: each event's digest is
// recomputed, then the digest over the whole delivery, and the result must equal the stored
// record. No pending delivery is a success holding an empty optional. The failed flag is not
// consulted, so a failed ledger can still be read.
std::expected<std::optional<PendingAuditDelivery>, AuditRefusal> pending_audit_delivery(const AuditLedger& ledger) {
  if (auto bounds = check_audit_bounds(ledger); !bounds) return std::unexpected(bounds.error());
  if (!ledger.pending) return std::optional<PendingAuditDelivery>{};
  std::vector<QueuedAuditEvent> events;
  for (std::size_t at = 0; at < ledger.pending->count; ++at) {
    QueuedAuditEvent event = ledger.queue[at].queued;
    if (provider_transport::audit_event_digest(ledger.key, event.encoded) != event.digest) {
      return refuse(AuditRefusal::LedgerBroken);
    }
    events.push_back(event);
  }
  // The digest covers the generation and the delivery sequence as well as the events, so
  // last_delivery must still be the number this delivery was taken under.
  const auto rebuilt =
      provider_transport::audit_delivery_digest(ledger.key, ledger.generation, ledger.last_delivery, events);
  if (!rebuilt) return refuse(AuditRefusal::LedgerBroken);
  const PendingAuditDelivery again{rebuilt->count, rebuilt->first_sequence, rebuilt->last_sequence, rebuilt->digest};
  if (again != *ledger.pending) return refuse(AuditRefusal::LedgerBroken);
  return std::optional<PendingAuditDelivery>{again};
}

std::expected<AuditAckOutcome, AuditRefusal> acknowledge_audit_delivery(AuditLedger& ledger,
                                                                        const AuditAcknowledgement& ack) {
  if (auto ok = usable(ledger); !ok) return std::unexpected(ok.error());
  // An acknowledgement that answers no delivery, or a different one, sets failed, after which
  // recording and acknowledging are both refused with LedgerFailed. Nothing in these functions
  // clears that flag.
  if (!ledger.pending) {
    ledger.failed = true;
    return refuse(AuditRefusal::NothingToDeliver);
  }
  if (ack.delivery != *ledger.pending || ack.generation != ledger.generation || ack.identity != ledger.identity) {
    ledger.failed = true;
    return refuse(AuditRefusal::AckMismatch);
  }
  // Storage that cannot tell whether it stored them leaves the events queued and the delivery pending, so the same
  // delivery is acknowledged again once storage knows.
  if (ack.outcome == AuditAckOutcome::Uncertain) return ack.outcome;
  // Copied out because the pending record it comes from is reset below, and checked against the
  // total before anything is erased.
  const std::uint8_t count = ledger.pending->count;
  if (ledger.delivered_total > std::numeric_limits<std::uint64_t>::max() - count) {
    return refuse(AuditRefusal::LedgerBroken);
  }
  // The delivery is always the first events of the queue, so erasing that many from the front
  // removes exactly those. With 4, 7, 9 queued and a count of 2, only 9 remains. The pending
  // record has to be reset before the bounds check, as it no longer matches the front.
  ledger.queue.erase(ledger.queue.begin(), ledger.queue.begin() + count);
  ledger.delivered_total += count;
  ledger.pending.reset();
  if (auto bounds = check_audit_bounds(ledger); !bounds) return std::unexpected(bounds.error());
  return ack.outcome;
}

void seal_audit_ledger(AuditLedger& ledger) { ledger.sealed = true; }

}  // namespace nomvel::agentic::agent_audit
