#include <benchmark/benchmark.h>

#include <deque>
#include <optional>

#include "nomvel/agentic/provider_transport/audit_digests.hpp"

namespace {

using namespace nomvel::agentic::provider_transport;

class BenchAuditLedger final : public AuditLedgerAccess {
 public:
  AuditCode consistency_check() const override { return AuditCode::Consistent; }
  const AuditDigest& identity_digest() const override { return identity; }
  std::uint64_t generation() const override { return 3; }
  std::size_t queued() const override { return queue.size(); }
  const QueuedAuditEvent& queued_event(std::size_t position) const override { return queue[position]; }
  std::uint64_t last_delivery_sequence() const override { return last_delivery; }
  bool delivery_pending() const override { return pending.has_value(); }
  bool sealed() const override { return false; }
  void record_pending_delivery(const PendingAuditDelivery& delivery, std::uint64_t sequence) override {
    pending = delivery;
    last_delivery = sequence;
  }

  // An event encoded and digested as the ledger records it.
  void record(std::uint64_t sequence) {
    AuditEventRecord record;
    record.values = {sequence, 2, 3, 4, 5};
    record.outcome = {AuditOutcomeKind::Succeeded, 0};
    record.subject = AuditSubjectPair{sequence, 9};
    record.reason = AuditReasonByte{1, 2};
    record.state = {AuditStateKind::Settled, 0};
    QueuedAuditEvent event;
    event.sequence = sequence;
    event.encoded = encode_audit_event(sequence, 1'000 + sequence, record).value();
    event.digest = audit_event_digest(identity, event.encoded);
    queue.push_back(event);
  }

  AuditDigest identity{};
  std::deque<QueuedAuditEvent> queue;
  std::uint64_t last_delivery = 0;
  std::optional<PendingAuditDelivery> pending;
};

// Taking 16 of 64 queued events: the copies and the delivery digest over their 16 event digests. The delivery is
// settled (pending cleared) outside the timing, so every iteration takes the same head.
void BM_TakeAuditDelivery16Of64(benchmark::State& state) {
  BenchAuditLedger ledger;
  for (std::uint64_t sequence = 1; sequence <= 64; ++sequence) ledger.record(sequence);
  std::uint64_t delivery_sequence = 0;
  for (auto _ : state) {
    auto delivery = take_audit_delivery(ledger, ++delivery_sequence, 16);
    benchmark::DoNotOptimize(delivery);
    ledger.pending.reset();
  }
}
BENCHMARK(BM_TakeAuditDelivery16Of64);

// The steady cycle of a busy context: the 16 delivered events leave, 16 new ones are encoded, digested and queued,
// and the next 16 of the 64 are taken.
void BM_AuditDeliveryCycleWithEventDigests(benchmark::State& state) {
  BenchAuditLedger ledger;
  std::uint64_t next = 1;
  for (; next <= 64; ++next) ledger.record(next);
  std::uint64_t delivery_sequence = 0;
  for (auto _ : state) {
    auto delivery = take_audit_delivery(ledger, ++delivery_sequence, 16);
    benchmark::DoNotOptimize(delivery);
    ledger.pending.reset();
    for (int i = 0; i < 16; ++i) {
      ledger.queue.pop_front();
      ledger.record(next++);
    }
  }
}
BENCHMARK(BM_AuditDeliveryCycleWithEventDigests);

}  // namespace
