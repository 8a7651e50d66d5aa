/*
 * Runs the audit ledger against an in-memory context: opening, recording, delivery,
 * acknowledgement, sealing and failure. Fixture builds a context and a ledger that agree, and the
 * tests then disturb one thing at a time, so that a refusal points to a single cause. Control goes
 * from record through prepare_audit_delivery to acknowledge_audit_delivery, and these steps share
 * the ledger's queue, its pending delivery and its failed flag. An event has to be recorded before
 * a delivery can be prepared, and a delivery prepared before it can be acknowledged.
 */
#include "nomvel/agentic/agent_audit/audit_ledger.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace nomvel::agentic::agent_audit {
namespace audit_ledger_test {

using R = AuditRefusal;

// Puts n in the last byte of an otherwise zero key, so different numbers give different entries.
EntryKey key(std::uint8_t n) {
  EntryKey value{};
  value[15] = n;
  return value;
}

// Events are recorded at exactly kStart in several tests, so the window has to include its lower
// bound.
constexpr std::uint64_t kStart = 1'000;
constexpr std::uint64_t kEnd = 9'000;

struct Fixture {
  AuditContextState context;
  AuditLedgerSettings settings;
  AuditLedger ledger;
  // The last sequence handed out. A refused record uses up its number too, so later events may
  // leave gaps, which the ledger accepts as long as the sequence rises.
  std::uint64_t sequence = 0;

  Fixture() {
    context.generation = 4;
    context.identity.fill(0x1D);
    context.audit_key.fill(0x2E);
    // Copied from the context so that the two agree at opening; a later change to the context
    // alone is what makes a mismatch.
    settings = {context.audit_key, kStart, kEnd, context.identity};
    // Seventy entries are more than the 64 events the queue takes, so record(65) meets a full
    // queue and not a missing entry.
    for (std::uint8_t n = 1; n <= 70; ++n) {
      AuditContextEntry entry{context.identity, {}};
      entry.state.values[0] = n;
      context.entries.emplace(key(n), entry);
    }
    ledger = *open_audit_ledger(settings, context);
  }

  // The entry's state changed, then recorded under the next sequence.
  std::expected<AuditEvent, AuditRefusal> record(std::uint8_t n, std::uint64_t time = kStart) {
    // The changed value keeps a second record of the same entry from being refused as Unchanged. A
    // missing entry is passed over here so that the ledger itself gets to refuse it.
    if (auto entry = context.entries.find(key(n)); entry != context.entries.end()) entry->second.state.values[1] += 1;
    return record_audit_event(ledger, context, key(n), ++sequence, time);
  }
};

template <class T>
R refusal_of(const std::expected<T, AuditRefusal>& result) {
  // A success is reported as a test failure without stopping, and Exhausted is returned so that
  // the caller's comparison still has a value; no test here expects that refusal.
  EXPECT_FALSE(result.has_value());
  return result ? R::Exhausted : result.error();
}

TEST(AuditLedger, OpensOnlyForItsOwnOpenContext) {
  Fixture f;
  EXPECT_TRUE(open_audit_ledger(f.settings, f.context));
  AuditContextState other = f.context;
  other.identity[0] ^= 1;
  EXPECT_FALSE(open_audit_ledger(f.settings, other));
  other = f.context;
  other.open = false;
  EXPECT_FALSE(open_audit_ledger(f.settings, other));
}

TEST(AuditLedger, EventsAreCheckedAgainstTheContext) {
  struct Row {
    const char* name;
    std::function<void(Fixture&)> change;
    R expected;
  };
  // Each row leaves one reason to refuse the second event. For the stale sequence, the counter
  // goes from 1 back to 0 and record raises it to 1 again, equal to the last one. For the times,
  // the event comes at 1,000 while the last event is moved to 1,001 or the window's end to 999.
  const Row rows[] = {
      {"another generation", [](Fixture& f) { f.context.generation += 1; }, R::ContextMismatch},
      {"another identity", [](Fixture& f) { f.context.identity[3] ^= 1; }, R::ContextMismatch},
      {"another key", [](Fixture& f) { f.context.audit_key[0] ^= 1; }, R::ContextMismatch},
      {"an entry recorded under another identity", [](Fixture& f) { f.context.entries.at(key(2)).identity[0] ^= 1; },
       R::ContextMismatch},
      {"no such entry", [](Fixture& f) { f.context.entries.erase(key(2)); }, R::ContextMismatch},
      {"a sequence not above the last", [](Fixture& f) { f.sequence -= 1; }, R::SequenceStale},
      {"a millisecond before the last", [](Fixture& f) { f.ledger.last_event_ms = kStart + 1; }, R::TimeOutOfWindow},
      {"after the window", [](Fixture& f) { f.ledger.window_end_ms = kStart - 1; }, R::TimeOutOfWindow},
      {"a body that does not fit", [](Fixture& f) { f.context.entries.at(key(2)).state.attempt = 255; },
       R::LedgerBroken},
      {"sealed", [](Fixture& f) { seal_audit_ledger(f.ledger); }, R::LedgerSealed},
      {"failed", [](Fixture& f) { f.ledger.failed = true; }, R::LedgerFailed},
  };
  for (const auto& row : rows) {
    Fixture f;
    ASSERT_TRUE(f.record(1)) << row.name;
    row.change(f);
    EXPECT_EQ(refusal_of(f.record(2)), row.expected) << row.name;
    // Still the one event recorded before the change: a refusal must not queue anything.
    EXPECT_EQ(f.ledger.queue.size(), 1u) << row.name;
  }
}

TEST(AuditLedger, TimesRepeatsAndTheQueueBound) {
  Fixture f;
  ASSERT_TRUE(f.record(1, kStart + 5));
  // The same millisecond as the event before is accepted; just an earlier one is refused.
  const auto same_time = f.record(2, kStart + 5);
  ASSERT_TRUE(same_time);
  EXPECT_EQ(same_time->queued.digest, provider_transport::audit_event_digest(f.ledger.key, same_time->queued.encoded));
  // Calls the ledger directly, because record would change the entry first. With the state as last
  // recorded, a fresh sequence is not enough to make an event.
  EXPECT_EQ(refusal_of(record_audit_event(f.ledger, f.context, key(2), ++f.sequence, kStart + 5)), R::Unchanged);
  EXPECT_EQ(f.ledger.queue.size(), 2u);

  // Two events are queued already, so entries 3 to 63 add 61 and make 63. The 64th still fits and
  // the 65th is refused.
  for (std::uint8_t n = 3; n <= 63; ++n) ASSERT_TRUE(f.record(n, kStart + 5));
  EXPECT_EQ(f.ledger.queue.size(), 63u);
  ASSERT_TRUE(f.record(64, kStart + 5));
  EXPECT_EQ(refusal_of(f.record(65, kStart + 5)), R::QueueFull);
}

TEST(AuditLedger, Deliveries) {
  Fixture f;
  EXPECT_EQ(refusal_of(prepare_audit_delivery(f.ledger, 1, 16)), R::NothingToDeliver);
  for (std::uint8_t n = 1; n <= 3; ++n) ASSERT_TRUE(f.record(n));
  // Sizes 0 and 17 fall just outside the accepted range of 1 to 16. These refusals leave nothing
  // pending, otherwise the good request below would be refused as well.
  EXPECT_EQ(refusal_of(prepare_audit_delivery(f.ledger, 1, 0)), R::DeliverySize);
  EXPECT_EQ(refusal_of(prepare_audit_delivery(f.ledger, 1, 17)), R::DeliverySize);
  EXPECT_EQ(refusal_of(prepare_audit_delivery(f.ledger, 0, 16)), R::DeliveryStale);
  const auto delivery = prepare_audit_delivery(f.ledger, 1, 16);
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->count, 3);
  // One delivery at a time: a higher number does not help while the first is unacknowledged.
  EXPECT_EQ(refusal_of(prepare_audit_delivery(f.ledger, 2, 16)), R::DeliveryPending);

  const PendingAuditDelivery pending{3, delivery->first_sequence, delivery->last_sequence, delivery->digest};
  const auto rebuilt = pending_audit_delivery(f.ledger);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(*rebuilt, pending);
  // Altered on a copy, since the real ledger is still needed below. One flipped bit in a queued
  // event no longer fits what was recorded, so the delivery cannot be rebuilt.
  AuditLedger altered = f.ledger;
  altered.queue[1].queued.encoded[20] ^= 1;
  EXPECT_EQ(refusal_of(pending_audit_delivery(altered)), R::LedgerBroken);

  // Storage that cannot tell leaves everything as it was; a stored acknowledgement drops the events.
  AuditAcknowledgement ack{pending, f.context.generation, f.context.identity, AuditAckOutcome::Uncertain};
  EXPECT_EQ(acknowledge_audit_delivery(f.ledger, ack), AuditAckOutcome::Uncertain);
  EXPECT_EQ(f.ledger.queue.size(), 3u);
  EXPECT_TRUE(f.ledger.pending);
  ack.outcome = AuditAckOutcome::Stored;
  EXPECT_EQ(acknowledge_audit_delivery(f.ledger, ack), AuditAckOutcome::Stored);
  EXPECT_TRUE(f.ledger.queue.empty());
  EXPECT_EQ(f.ledger.delivered_total, 3u);

  // Sealed: nothing new, but what is queued drains.
  ASSERT_TRUE(f.record(4));
  ASSERT_TRUE(f.record(5));
  seal_audit_ledger(f.ledger);
  EXPECT_EQ(refusal_of(f.record(6)), R::LedgerSealed);
  // Number 1 went to the first delivery, so this starts at 2. With one event per delivery, the two
  // queued events take numbers 2 and 3, and the total goes from 3 to 5. The ASSERTs leave the test
  // on a refusal, which would otherwise keep the queue from emptying and the loop from ending.
  for (std::uint64_t number = 2; !f.ledger.queue.empty(); ++number) {
    const auto next = prepare_audit_delivery(f.ledger, number, 1);
    ASSERT_TRUE(next);
    ASSERT_TRUE(
        acknowledge_audit_delivery(f.ledger, {{next->count, next->first_sequence, next->last_sequence, next->digest},
                                              4,
                                              f.context.identity,
                                              AuditAckOutcome::Stored}));
  }
  EXPECT_EQ(f.ledger.delivered_total, 5u);
}

TEST(AuditLedger, AMismatchedAcknowledgementFailsTheLedger) {
  struct Row {
    const char* name;
    bool prepare;
    std::function<void(AuditAcknowledgement&)> change;
    R expected;
  };
  const Row rows[] = {
      {"another last sequence", true, [](auto& a) { a.delivery.last_sequence += 1; }, R::AckMismatch},
      {"another digest", true, [](auto& a) { a.delivery.digest[0] ^= 1; }, R::AckMismatch},
      {"another generation", true, [](auto& a) { a.generation += 1; }, R::AckMismatch},
      {"nothing pending", false, [](auto&) {}, R::NothingToDeliver},
  };
  for (const auto& row : rows) {
    Fixture f;
    ASSERT_TRUE(f.record(1));
    ASSERT_TRUE(f.record(2));
    // The delivery part stays empty in the row that prepares nothing, so there the ledger has no
    // pending delivery to compare with.
    AuditAcknowledgement ack{{}, f.context.generation, f.context.identity, AuditAckOutcome::Stored};
    if (row.prepare) {
      const auto delivery = prepare_audit_delivery(f.ledger, 1, 16);
      ASSERT_TRUE(delivery);
      ack.delivery = {delivery->count, delivery->first_sequence, delivery->last_sequence, delivery->digest};
    }
    row.change(ack);
    EXPECT_EQ(refusal_of(acknowledge_audit_delivery(f.ledger, ack)), row.expected) << row.name;
    // Failure is lasting: the events stay queued, and recording, preparing and acknowledging are
    // then refused alike, even for input that would otherwise be good.
    EXPECT_TRUE(f.ledger.failed) << row.name;
    EXPECT_EQ(f.ledger.queue.size(), 2u) << row.name;
    EXPECT_EQ(refusal_of(f.record(3)), R::LedgerFailed) << row.name;
    // Number 9 is above any used here, so a stale number cannot be the cause.
    EXPECT_EQ(refusal_of(prepare_audit_delivery(f.ledger, 9, 16)), R::LedgerFailed) << row.name;
    EXPECT_EQ(refusal_of(acknowledge_audit_delivery(f.ledger, ack)), R::LedgerFailed) << row.name;
  }
}

TEST(AuditLedger, BoundsAndNames) {
  Fixture f;
  ASSERT_TRUE(f.record(1));
  ASSERT_TRUE(f.record(2));
  EXPECT_TRUE(check_audit_bounds(f.ledger));
  AuditLedger broken = f.ledger;
  // Puts sequence 2 ahead of sequence 1, which breaks the rising order of the queue.
  std::swap(broken.queue[0], broken.queue[1]);
  EXPECT_EQ(refusal_of(check_audit_bounds(broken)), R::LedgerBroken);
  // Entry 3 is unrecorded and 99 is above both sequences, so the broken queue is the one reason
  // left to refuse.
  EXPECT_EQ(refusal_of(record_audit_event(broken, f.context, key(3), 99, kStart)), R::LedgerBroken);
  EXPECT_EQ(to_string(R::LedgerBroken), "LedgerBroken");
  EXPECT_EQ(to_string(R::AckMismatch), "AckMismatch");
}

}  // namespace audit_ledger_test
}  // namespace nomvel::agentic::agent_audit
