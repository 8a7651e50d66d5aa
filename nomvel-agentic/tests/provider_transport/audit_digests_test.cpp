/*
 * Pins down the byte form of audit events, the digests built on it and the rules for taking a
 * delivery from a ledger. An event record is encoded into a fixed 128-byte buffer, the encoding is
 * hashed together with the ledger's identity, and a delivery digest covers a run of such events
 * along with the ledger's generation and the delivery's sequence. take_audit_delivery draws on all
 * of this through an in-memory ledger whose fields the tests set directly. Golden values fix the
 * formats, so a change to the encoding shows up in the digest tests as well.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/audit_digests.hpp"

namespace audit_digests_test {

using namespace nomvel::agentic::provider_transport;

// Writes two lower-case digits for each byte, the high half first, so byte n of the input is at
// characters 2n and 2n + 1.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Its bytes are 00, 01, 02 and so on: a fixed identity that the golden digests depend on.
AuditDigest identity_counting_up() {
  AuditDigest identity{};
  for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<std::uint8_t>(i);
  return identity;
}

// The numbers are all different, so two fields written in the wrong order would change the golden
// encoding. The golden digests rest on these values too.
AuditEventRecord sample_record() {
  AuditEventRecord record;
  record.values = {3, 4, 5, 6, 7};
  record.outcome = {AuditOutcomeKind::Failed, 9};
  record.subject = AuditSubjectPair{10, 11};
  record.attempt = 0;
  record.reason = AuditReasonWide{12, 13};
  record.state = {AuditStateKind::Closed, 14};
  return record;
}

// The agent journal's ledger as far as taking a delivery reads it; its consistency is set by the test.
class TestAuditLedger final : public AuditLedgerAccess {
 public:
  AuditCode consistency_check() const override {
    return consistent ? AuditCode::Consistent : AuditCode::Inconsistent;
  }
  const AuditDigest& identity_digest() const override { return identity; }
  std::uint64_t generation() const override { return generation_number; }
  std::size_t queued() const override { return queue.size(); }
  const QueuedAuditEvent& queued_event(std::size_t position) const override { return queue.at(position); }
  std::uint64_t last_delivery_sequence() const override { return last_delivery; }
  bool delivery_pending() const override { return pending.has_value(); }
  bool sealed() const override { return is_sealed; }
  // Both fields change together, so a test that finds either of them changed knows a delivery was
  // recorded.
  void record_pending_delivery(const PendingAuditDelivery& delivery, std::uint64_t sequence) override {
    pending = delivery;
    last_delivery = sequence;
  }

  // Queues events with consecutive sequences from first_sequence. Their digests are made with the
  // identity the ledger has at this moment, so a test that wants another identity must set it
  // first.
  void queue_events(std::uint64_t first_sequence, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      QueuedAuditEvent event;
      event.sequence = first_sequence + i;
      event.encoded = encode_audit_event(event.sequence, 1'000 + i, sample_record()).value();
      event.digest = audit_event_digest(identity, event.encoded);
      queue.push_back(event);
    }
  }

  bool consistent = true;
  AuditDigest identity = identity_counting_up();
  // The tests pass this 5 as a literal when they compute a delivery digest themselves, so the two
  // must stay equal.
  std::uint64_t generation_number = 5;
  // The head of the queue is the oldest event, the one a delivery starts from.
  std::deque<QueuedAuditEvent> queue;
  std::uint64_t last_delivery = 0;
  std::optional<PendingAuditDelivery> pending;
  bool is_sealed = false;
};

TEST(AuditEncoding, FillsTheBufferFromItsStartAndLeavesTheRestZero) {
  const auto encoded = encode_audit_event(1, 2, sample_record()).value();
  const std::string content =
      "01" "0000000000000001" "0000000000000002" "0000000000000003" "0000000000000004" "0000000000000005"
      "0000000000000006" "0000000000000007"
      "040a"                                        // failed, 9 plus one
      "03" "000000000000000a" "000000000000000b"    // a pair subject
      "01"                                          // attempt 0 plus one
      "03" "0c" "000000000000000d"                  // a wide reason
      "030e";                                       // closed, 14
  // The content is 89 bytes, so 39 zero bytes, or 78 digits, fill the buffer up to 128.
  EXPECT_EQ(hex(encoded), content + std::string(2 * (128 - content.size() / 2), '0'));
}

TEST(AuditEncoding, TheLargestEventFitsAndUnwritableValuesAreRefused) {
  AuditEventRecord largest = sample_record();
  // The outcome value and the attempt are stored plus one in a single byte, so 254 is the largest
  // that fits: it is written as 255, and 255 itself would not fit.
  largest.outcome = {AuditOutcomeKind::Refused, 254};
  AuditSubjectIdentifier identifier;
  identifier.id.fill(0xab);
  identifier.flag = true;
  largest.subject = identifier;
  largest.attempt = 254;
  largest.state = {AuditStateKind::Faulted, 7};
  const auto encoded = encode_audit_event(~0ull, ~0ull, largest).value();
  // 1 + 56 + 2 + 34 + 1 + 10 + 2 bytes of content.
  EXPECT_EQ(encoded[105], 7);
  EXPECT_TRUE(std::all_of(encoded.begin() + 106, encoded.end(), [](std::uint8_t b) { return b == 0; }));

  struct Case {
    const char* name;
    void (*change)(AuditEventRecord&);
  };
  const Case cases[] = {
      {"attempt 255", [](AuditEventRecord& r) { r.attempt = 255; }},
      {"an outcome value of 255", [](AuditEventRecord& r) { r.outcome = {AuditOutcomeKind::Refused, 255}; }},
      {"an unknown outcome kind", [](AuditEventRecord& r) { r.outcome.kind = static_cast<AuditOutcomeKind>(9); }},
      {"an unknown state kind", [](AuditEventRecord& r) { r.state.kind = static_cast<AuditStateKind>(0); }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh valid record, so its one change is the sole reason for the
    // refusal.
    AuditEventRecord record = sample_record();
    c.change(record);
    EXPECT_EQ(encode_audit_event(1, 2, record).error(), AuditCode::Inconsistent) << c.name;
  }
}

// Events that differ in one field differ in their encoding: each variant's shape writes its own tag.
TEST(AuditEncoding, EventsThatDifferInOneFieldEncodeDifferently) {
  // Record 0 stays the unchanged sample; each of the others differs from it in one field. Records
  // 4 and 6 keep leading numbers of the sample and change the variant's type, which the tag has to
  // tell apart.
  std::vector<AuditEventRecord> records(9, sample_record());
  records[1].values[4] = 8;
  records[2].outcome = {AuditOutcomeKind::Refused, 9};
  records[3].outcome = {AuditOutcomeKind::Open, 0};
  records[4].subject = AuditSubjectNumber{10};
  records[5].subject = AuditNoSubject{};
  records[6].reason = AuditReasonByte{12, 13};
  records[7].reason = AuditNoReason{};
  records[8].attempt = 1;
  std::set<EncodedAuditEvent> encodings;
  for (const auto& record : records) encodings.insert(encode_audit_event(1, 2, record).value());
  // A set drops duplicates, so nine entries mean that no two of the encodings are equal, not
  // merely that each differs from the sample.
  EXPECT_EQ(encodings.size(), records.size());
}

TEST(AuditDigest, EventDigestGoldenAndItsInputs) {
  const auto identity = identity_counting_up();
  const auto encoded = encode_audit_event(1, 2, sample_record()).value();
  const auto digest = audit_event_digest(identity, encoded);
  EXPECT_EQ(hex(digest), "854ce9e65e55e4d4c57a499be722a50e8d1b65c6edd1b113c22fbd1fc38920c5");

  std::set<AuditDigest> seen{digest};
  // Flips one bit in each of the 128 bytes, the zero padding included. With the unchanged digest
  // that makes 129 different values, so no byte of the buffer is left out of the hash.
  for (std::size_t position = 0; position < encoded.size(); ++position) {
    auto changed = encoded;
    changed[position] ^= 1;
    seen.insert(audit_event_digest(identity, changed));
  }
  EXPECT_EQ(seen.size(), 1 + encoded.size());
  auto other_identity = identity;
  other_identity[31] ^= 1;
  EXPECT_NE(audit_event_digest(other_identity, encoded), digest);
}

TEST(AuditDigest, DeliveryDigestGoldenAndItsBounds) {
  TestAuditLedger ledger;
  ledger.queue_events(1, 1);
  // queue_events writes 1,000 as the second number, so the event is encoded again with 2 to match
  // the one behind the golden event digest. Its digest has to be made anew after that, as it
  // covers the encoding.
  ledger.queue.front().encoded = encode_audit_event(1, 2, sample_record()).value();
  ledger.queue.front().digest = audit_event_digest(ledger.identity, ledger.queue.front().encoded);
  const std::vector<QueuedAuditEvent> one(ledger.queue.begin(), ledger.queue.end());
  const auto delivery = audit_delivery_digest(ledger.identity, 5, 1, one).value();
  EXPECT_EQ(hex(delivery.digest), "41edd52b7b29abe8254b969c8f0282a6cc25b5f7c2d9c9e32ad5ffd6330c59e5");
  EXPECT_EQ(delivery.count, 1);
  // The same event under another generation, then under another delivery sequence: each has to
  // lead to a different digest.
  EXPECT_NE(audit_delivery_digest(ledger.identity, 6, 1, one)->digest, delivery.digest);
  EXPECT_NE(audit_delivery_digest(ledger.identity, 5, 2, one)->digest, delivery.digest);

  // A delivery's count is kept in one byte, so 255 events are the most this function accepts; the
  // tighter limit of 16 belongs to take_audit_delivery.
  const std::vector<QueuedAuditEvent> many(256, one.front());
  EXPECT_EQ(audit_delivery_digest(ledger.identity, 5, 1, many).error(), AuditCode::BadCount);
  EXPECT_EQ(audit_delivery_digest(ledger.identity, 5, 1, std::span(many).first(255))->count, 255);
  EXPECT_EQ(audit_delivery_digest(ledger.identity, 5, 1, {}).error(), AuditCode::NothingQueued);
}

// The checks in their order: each case also breaks every later rule, so only the first may answer.
TEST(AuditDelivery, RefusalsComeInOrderAndLeaveTheLedgerUnchanged) {
  struct Case {
    const char* name;
    bool consistent, sealed, pending;
    std::size_t largest;
    std::uint64_t sequence;
    std::size_t queued;
    AuditCode code;
  };
  // The order is consistency, seal, count from 1 to 16, pending delivery, sequence, queue. The
  // last delivery is number 4 in each case, so sequences 3 and 4 are refused and 5 gets as far as
  // the empty queue.
  const Case cases[] = {
      {"inconsistent", false, true, true, 0, 3, 0, AuditCode::Inconsistent},
      {"sealed", true, true, true, 0, 3, 0, AuditCode::Sealed},
      {"a count of 0", true, false, true, 0, 3, 0, AuditCode::BadCount},
      {"a count of 17", true, false, true, 17, 3, 0, AuditCode::BadCount},
      {"a delivery pending", true, false, true, 16, 3, 0, AuditCode::DeliveryPending},
      {"a sequence equal to the last", true, false, false, 16, 4, 0, AuditCode::SequenceNotAbove},
      {"a sequence below the last", true, false, false, 16, 3, 0, AuditCode::SequenceNotAbove},
      {"nothing queued", true, false, false, 16, 5, 0, AuditCode::NothingQueued},
  };
  for (const auto& c : cases) {
    TestAuditLedger ledger;
    ledger.consistent = c.consistent;
    ledger.is_sealed = c.sealed;
    ledger.last_delivery = 4;
    // A pending delivery of one event, number 7, whose value must still be there after the
    // refusal.
    if (c.pending) ledger.pending = PendingAuditDelivery{1, 7, 7, {}};
    ledger.queue_events(7, c.queued);
    const auto before_pending = ledger.pending;
    EXPECT_EQ(take_audit_delivery(ledger, c.sequence, c.largest).error(), c.code) << c.name;
    EXPECT_EQ(ledger.pending, before_pending) << c.name;
    EXPECT_EQ(ledger.last_delivery, 4u) << c.name;
  }
}

TEST(AuditDelivery, TakesAtMostTheLargestCountFromTheHead) {
  struct Case {
    std::size_t queued, largest, taken;
  };
  // The smaller of the queued and the largest count is taken: with 20 queued and a limit of 16,
  // events 10 to 25 go out and four stay behind.
  for (const auto& c : {Case{3, 16, 3}, Case{20, 16, 16}, Case{20, 1, 1}, Case{64, 16, 16}}) {
    TestAuditLedger ledger;
    ledger.queue_events(10, c.queued);
    const auto delivery = take_audit_delivery(ledger, 1, c.largest).value();
    EXPECT_EQ(delivery.count, c.taken);
    ASSERT_EQ(delivery.events.size(), c.taken);
    EXPECT_EQ(delivery.first_sequence, 10u);
    EXPECT_EQ(delivery.last_sequence, 10u + c.taken - 1);
    EXPECT_EQ(delivery.events.back().digest, ledger.queue.at(c.taken - 1).digest);
    const std::vector<QueuedAuditEvent> head(ledger.queue.begin(), ledger.queue.begin() + c.taken);
    // Computed apart from the call under test, from the ledger's generation 5 and the sequence 1
    // passed above, so the delivery is shown to cover exactly the events at the head.
    EXPECT_EQ(delivery.digest, audit_delivery_digest(ledger.identity, 5, 1, head)->digest);
    EXPECT_EQ(ledger.pending, (PendingAuditDelivery{static_cast<std::uint8_t>(c.taken), 10, 10 + c.taken - 1,
                                                    delivery.digest}));
    EXPECT_EQ(ledger.last_delivery, 1u);
    // The queue is the ledger's to drop once storage acknowledged the delivery.
    EXPECT_EQ(ledger.queue.size(), c.queued);
    // Sequence 2 is above the last and 16 is an allowed count, so the delivery still pending is
    // the only reason left to refuse.
    EXPECT_EQ(take_audit_delivery(ledger, 2, 16).error(), AuditCode::DeliveryPending);
  }
}

}  // namespace audit_digests_test
