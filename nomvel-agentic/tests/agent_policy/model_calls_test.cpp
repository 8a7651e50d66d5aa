// Model-call admission over a run of two contexts: the order of its checks (each leaving the ledger as it was), the
// extraction call's navigation chain, the budget and taint limits, declassified records, then taking the sources,
// cancelling, settling, verifying and the checkpoint decision; and the admission digest beside its bytes by hand.

#include "nomvel/agentic/agent_policy/model_calls.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "agent_policy/ledger_fixture.hpp"
#include "agent_policy/source_digest.hpp"
#include "agent_protocol/sha256.hpp"
#include "nomvel/agentic/agent_policy/navigation/navigation_policy.hpp"
#include "observation/digest_recording.hpp"

namespace nomvel::agentic::agent_policy {
namespace model_calls_test {

using namespace ledger_fixture;

// Adding anything above zero to this overflows, which the budget and settlement rows rely on.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
// One byte 0x9A followed by zeros; the digest test writes out the same 32 bytes by hand.
const PolicyDigest kPayload{0x9A};

// The defaults pass admission. The observation is 10,000 ms old, within the 30,000 ms allowed, and
// the 100 output tokens with the 200 input tokens of `admit` reserve 300 of the grant's 1000.
ModelCallRequest call_request(std::uint64_t sequence, unsigned __int128 context = kFirstContext) {
  return {.observation = page_identity(),
          .context_id = context,
          .sequence = sequence,
          .now_ms = 1'500'000,
          .observed_at_ms = 1'490'000,
          .reserved_cost = 5,
          .reserved_output = 100};
}

// Passes the request's own page identity as the current one, so a refusal comes from what the test
// changed. The ledger is taken by reference, which lets callers check what an admission or a
// refusal left in it.
std::expected<ModelCallAdmission, PolicyRefusal> admit(RunBudgetLedger& ledger, const ModelCallRequest& request,
                                                       std::uint8_t kind = kPageCall,
                                                       SourceRecordSet records = {record({1, 2})},
                                                       std::uint64_t input = 200) {
  return admit_model_call(ledger, request, page_identity(), kind, kPayload, std::move(records), input);
}

// Rows that break two conditions at once fix which check comes first; the others break one
// condition on an otherwise admissible call.
TEST(ModelCallAdmissionOrder, TheFirstFailingStepAnswersAndLeavesTheLedgerAsItWas) {
  const struct {
    const char* name;
    void (*spoil)(RunBudgetLedger&, ModelCallRequest&);
    PolicyRefusal expected;
  } rows[] = {
      {"closed, an effect pending too",
       [](RunBudgetLedger& l, ModelCallRequest&) {
         // Both conditions hold here, and the expected Lease shows that a closed ledger is
         // reported ahead of a pending effect.
         l.closed = true;
         l.pending_effects.push_back({});
       },
       PolicyRefusal::Lease},
      {"an effect pending, a navigation too",
       [](RunBudgetLedger& l, ModelCallRequest&) {
         // The pending effect must win over the pending navigation, which the next row tests
         // alone.
         l.pending_effects.push_back({});
         l.pending_navigation = NavigationRecord{};
       },
       PolicyRefusal::EffectPending},
      {"a navigation pending", [](RunBudgetLedger& l, ModelCallRequest&) { l.pending_navigation = NavigationRecord{}; },
       PolicyRefusal::NavigationState},
      {"four calls pending with every budget free",
       [](RunBudgetLedger& l, ModelCallRequest&) {
         // These calls reserve nothing, so the number of pending calls is the sole reason to
         // refuse.
         for (std::uint64_t i = 1; i <= 4; ++i) l.pending_calls.push_back({.sequence = i});
         // Keeps the ledger consistent with its four calls; the request's sequence 7 is still
         // above 4 and so is no replay.
         l.last_call_sequence = 4;
       },
       PolicyRefusal::PendingCallLimit},
      {"the last sequence again", [](RunBudgetLedger& l, ModelCallRequest&) { l.last_call_sequence = 7; },
       PolicyRefusal::CallReplay},
      {"unleased", [](RunBudgetLedger&, ModelCallRequest& r) { r.context_id = 99; }, PolicyRefusal::LeaseSet},
      {"no grant", [](RunBudgetLedger& l, ModelCallRequest&) { l.config.grants.erase(l.config.grants.begin()); },
       PolicyRefusal::GrantMissing},
      {"before not-before", [](RunBudgetLedger&, ModelCallRequest& r) { r.now_ms = r.observed_at_ms = kNotBefore - 1; },
       PolicyRefusal::ClockRegression},
      {"before the observation", [](RunBudgetLedger&, ModelCallRequest& r) { r.observed_at_ms = r.now_ms + 1; },
       PolicyRefusal::ClockRegression},
      {"at the grant's expiry", [](RunBudgetLedger&, ModelCallRequest& r) { r.now_ms = r.observed_at_ms = 1'900'000; },
       PolicyRefusal::ExpiredAuthority},
      {"at the run's deadline",
       [](RunBudgetLedger& l, ModelCallRequest& r) {
         // Moves the grant's expiry past the deadline, so the refusal at kDeadline can come from
         // the run's limit alone.
         l.config.grants[0].expiry_ms = kDeadline + 1;
         // The observation time moves with the clock; left at 1'490'000 it would also be too old.
         r.now_ms = r.observed_at_ms = kDeadline;
       },
       PolicyRefusal::ExpiredAuthority},
      {"an observation 30,001 ms old",
       [](RunBudgetLedger&, ModelCallRequest& r) { r.observed_at_ms = r.now_ms - 30'001; },
       PolicyRefusal::AccountStale},
  };
  for (const auto& row : rows) {
    RunBudgetLedger ledger = open_ledger();
    // Sequence 7 is new to a fresh ledger and equals the last one used in the replay row.
    ModelCallRequest request = call_request(7);
    row.spoil(ledger, request);
    // Copied after the spoiling, so the comparison below sees just what the admission itself
    // changed.
    const RunBudgetLedger before = ledger;
    EXPECT_EQ(admit(ledger, request), std::unexpected(row.expected)) << row.name;
    EXPECT_EQ(ledger, before) << row.name;
  }

  // The accepting side of two limits: a clock 1 ms before the grant's expiry of 1'900'000, and an
  // age of 1'500'000 - 1'470'000 = 30,000 ms, where 30,001 was refused above.
  const struct {
    const char* name;
    std::uint64_t now;
    std::uint64_t observed;
  } passing[] = {{"expiry - 1 ms", 1'899'999, 1'899'999}, {"an observation 30,000 ms old", 1'500'000, 1'470'000}};
  for (const auto& row : passing) {
    RunBudgetLedger ledger = open_ledger();
    ModelCallRequest request = call_request(1);
    request.now_ms = row.now;
    request.observed_at_ms = row.observed;
    EXPECT_TRUE(admit(ledger, request)) << row.name;
  }

  // A cancelled call's sequence stays used.
  RunBudgetLedger ledger = open_ledger();
  // Sequence 3 is the highest used once this is admitted, and cancelling gives back the
  // reservation but not the number.
  auto ticket = admit(ledger, call_request(3));
  ASSERT_TRUE(ticket);
  EXPECT_EQ(cancel_model_call(ledger, *ticket), PolicyRefusal::Admitted);
  EXPECT_EQ(admit(ledger, call_request(3)), std::unexpected(PolicyRefusal::CallReplay));
}

// The first context under a same-site scope, its current page reached from `origin` by one committed navigation.
RunBudgetLedger ledger_with_chain(const ObservationIdentity& origin) {
  RunLedgerConfig with = config();
  // The scope is put in the config before the ledger opens. Just the first grant gets one, so the
  // second context has no navigation authority.
  with.grants[0].scope = NavigationScope{.start = parsed(kSiteRoot),
                                         .start_origin = {},
                                         .start_path_prefix = {},
                                         .patterns = {},
                                         .navigation_limit = 4,
                                         .revisit_limit = 1,
                                         .kind = 3,
                                         .rule = 3};
  RunBudgetLedger ledger = open_ledger(std::move(with));
  // The navigation record, its two address texts and the admitted count describe one navigation
  // and must agree: index 0 in all three lists, and a count of 1.
  ledger.committed_navigations[0] = NavigationRecord{.origin = origin,
                                                     .destination = page_identity(),
                                                     .run = ledger.config.run,
                                                     .context_id = kFirstContext,
                                                     .grant_key = kFirstGrant,
                                                     .target_digest = exact_target_digest(kPageUrl),
                                                     .final_digest = exact_target_digest(kPageUrl),
                                                     .time_ms = 1'480'000,
                                                     .outcome = kNavigationReachedTarget};
  // The digests in the record were taken of this same text. A text that no longer matches its
  // digest breaks the chain.
  ledger.requested_urls[0] = std::string(kPageUrl);
  ledger.final_urls[0] = std::string(kPageUrl);
  ledger.navigations_admitted = 1;
  return ledger;
}

TEST(ModelCallSources, ExtractionCallsMayCiteThePagesOfAnIntactChain) {
  // The earlier page differs from the current one in its last two counters, {1, 2, 3, 3, 4}
  // against {1, 2, 3, 4, 5}, so a record of it does not belong to the page the call is made on.
  ObservationIdentity origin = page_identity();
  origin.counters[3] -= 1;
  origin.counters[4] -= 1;
  SourceRecord earlier = record({4});
  // The record must carry the origin's identity, since the chain links that identity to the
  // current page.
  earlier.identity = origin;
  RunBudgetLedger broken = ledger_with_chain(origin);
  broken.final_urls[0] = std::string(kPageUrl) + "/";  // no longer the text its digest was taken of
  const RunBudgetLedger before = broken;
  EXPECT_EQ(admit(broken, call_request(1), kExtractionCall, {earlier}),
            std::unexpected(PolicyRefusal::NavigationState));
  EXPECT_EQ(broken, before);
  RunBudgetLedger ledger = ledger_with_chain(origin);
  // The same record on the same intact chain is refused for another kind of call. The refusal
  // changes nothing, so sequence 1 is still free for the extraction call below.
  EXPECT_EQ(admit(ledger, call_request(1), kReadCall, {earlier}), std::unexpected(PolicyRefusal::SourceOutsideScope));
  EXPECT_TRUE(admit(ledger, call_request(1), kExtractionCall, {earlier}));
}

// Covers the checks on the cited records first, then the budgets, then the limits on how many
// sources and references a run may gather.
TEST(ModelCallSources, SourceChecksBudgetsAndTaintLimitsRefuse) {
  SourceRecord forbidden = record({1});
  forbidden.sensitivity = kForbiddenSource;
  SourceRecord unlisted = record({1}, "https://elsewhere.example.net/");
  // Each budget row goes over by exactly one with the default reservation of 300 tokens and cost
  // 5: 4701 + 300 = 5001 of 5000, 1996 + 5 = 2001 of 2000, and 701 + 300 = 1001 of the grant's
  // 1000. The overflow row adds 100 output tokens to the largest 64-bit input, which must be
  // refused rather than wrap to a small sum.
  const struct {
    const char* name;
    void (*spoil)(RunBudgetLedger&);
    SourceRecordSet records;
    std::uint64_t input;
    PolicyRefusal expected;
  } rows[] = {
      {"a record outside the lists", [](RunBudgetLedger&) {}, {unlisted}, 200, PolicyRefusal::SourceOutsideScope},
      {"a forbidden record", [](RunBudgetLedger&) {}, {forbidden}, 200, PolicyRefusal::Sensitivity},
      {"reading not permitted",
       [](RunBudgetLedger& l) { l.config.permitted_effects = 0; },
       {record({1})},
       200,
       PolicyRefusal::EffectOutsideScope},
      {"another owner",
       [](RunBudgetLedger& l) { l.config.owner_id = id_of(0x31); },
       {record({1})},
       200,
       PolicyRefusal::IdentityMismatch},
      {"input and output overflowing", [](RunBudgetLedger&) {}, {record({1})}, kMax64, PolicyRefusal::BudgetSpent},
      {"the run's token limit",
       [](RunBudgetLedger& l) { l.tokens_used = 4701; },
       {record({1})},
       200,
       PolicyRefusal::BudgetSpent},
      {"the run's cost limit",
       [](RunBudgetLedger& l) { l.cost_used = 1996; },
       {record({1})},
       200,
       PolicyRefusal::BudgetSpent},
      {"the grant's limit",
       [](RunBudgetLedger& l) { l.leases[0].tokens_used = 701; },
       {record({1})},
       200,
       PolicyRefusal::BudgetSpent},
  };
  for (const auto& row : rows) {
    RunBudgetLedger ledger = open_ledger();
    // Spoiled before the copy below, so the ledger is compared with its state just before the
    // call.
    row.spoil(ledger);
    const RunBudgetLedger before = ledger;
    EXPECT_EQ(admit(ledger, call_request(1), kPageCall, row.records, row.input), std::unexpected(row.expected))
        << row.name;
    EXPECT_EQ(ledger, before) << row.name;
  }

  // A different locator keeps the records apart. Records of the same source are merged into one
  // and would not raise the count.
  auto distinct = [](std::uint64_t locator) {
    SourceRecord held = record({1});
    held.locator.words[0] = locator;
    return held;
  };
  RunBudgetLedger ledger = open_ledger();
  // Locators 0 to 126 are held, so 200 and 201 are both new: 127 + 2 = 129 is refused, and 127 + 1
  // = 128 is admitted.
  for (std::uint64_t i = 0; i < 127; ++i) ledger.run_sources.push_back(distinct(i));
  EXPECT_EQ(admit(ledger, call_request(1), kPageCall, {distinct(200), distinct(201)}),
            std::unexpected(PolicyRefusal::TaintLimit));
  EXPECT_TRUE(admit(ledger, call_request(1), kPageCall, {distinct(200)}));

  // One more than the 16,384 references that are admitted below.
  std::vector<std::uint16_t> references(16'385);
  // Ascending values without repeats, 1 to 16,385, which fit in 16 bits; duplicates could make the
  // count smaller than it looks.
  for (std::size_t i = 0; i < references.size(); ++i) references[i] = static_cast<std::uint16_t>(i + 1);
  RunBudgetLedger heavy = open_ledger();
  EXPECT_EQ(admit(heavy, call_request(1), kPageCall, {record(references)}),
            std::unexpected(PolicyRefusal::TaintReferenceLimit));
  // Dropping one reference brings the record to the limit exactly. The refused attempt left the
  // ledger alone, so the same sequence serves again.
  references.pop_back();
  EXPECT_TRUE(admit(heavy, call_request(1), kPageCall, {record(references)}));
}

// A delivery whose expiry the test sets by hand, so no clock is involved.
struct Delivery final : DeliveryHolder {
  bool is_expired = false;
  bool expired() override { return is_expired; }
};

// A record above the ceiling may pass as public if a live delivery lists it and it has no
// references; each refused row takes away one of these conditions.
TEST(ModelCallSources, ALiveDeliveryLowersItsOwnRecordsOnly) {
  // The empty reference list is essential here, because the row with a reference is refused even
  // though its record is listed too.
  SourceRecord shown = record({});
  shown.sensitivity = kSensitiveSource;
  SourceRecord declassified = shown;
  declassified.sensitivity = kPublicSource;
  SourceRecord with_references = record({2});
  with_references.sensitivity = kSensitiveSource;
  const struct {
    const char* name;
    bool expired;
    SourceRecord record;
    bool admitted;
  } rows[] = {
      {"live delivery", false, shown, true},
      {"expired delivery", true, shown, false},
      {"a record with references", false, with_references, false},
  };
  for (const auto& row : rows) {
    RunBudgetLedger ledger = open_ledger();
    // With the ceiling at 0 a sensitive record is refused unless the delivery lowers it.
    ledger.config.sensitivity_ceiling = 0;
    auto delivery = std::make_shared<Delivery>();
    delivery->is_expired = row.expired;
    // The row's own record is listed as public as well, so the row with references is refused for
    // its references and not because it is absent from the list.
    SourceRecord listed = row.record;
    listed.sensitivity = kPublicSource;
    // The binding names the context making the call and holds the delivery that is asked whether
    // it has expired.
    ledger.binding = ContextBinding{.context_id = kFirstContext,
                                    .delivery = delivery,
                                    .declassified = {{.delivery = {1}, .records = {declassified, listed}}}};
    auto ticket = admit(ledger, call_request(1), kPageCall, {row.record});
    EXPECT_EQ(ticket.has_value(), row.admitted) << row.name;
    // The error is read just for refused rows, since error() on a result that holds a value is
    // undefined.
    if (!row.admitted) EXPECT_EQ(ticket.error(), PolicyRefusal::Sensitivity) << row.name;
    // The pending call keeps the lowered sensitivity, not the one the caller passed.
    if (row.admitted) EXPECT_EQ(ledger.pending_calls[0].records[0].sensitivity, kPublicSource) << row.name;
  }
}

// Fixes the digest's byte layout, so reordering, widening or dropping a field shows up as a
// failure here.
TEST(ModelCallDigest, MatchesItsBytesWrittenOutByHand) {
  RunBudgetLedger ledger = open_ledger();
  ledger.config.run.ids = {1, 2, 3};
  // Two records with different references and addresses, so the digest covers a set of more than
  // one.
  const SourceRecordSet records{record({1}), record({2}, kSiteRoot)};
  auto ticket = admit(ledger, call_request(9), kExtractionCall, records, 0x20);  // no navigation authority: no chain
  ASSERT_TRUE(ticket);

  // The label ends in a zero byte, appended as a char because a string built from a literal stops
  // at the first zero. Numbers are big-endian at fixed width: context 11 is sixteen bytes ending
  // in 0b, and the reserved 32, 100 and 5 are eight bytes each, ending in 20, 64 and 05. The
  // records' bytes come from write_source_records, so the handwritten part covers what stands
  // before them.
  const std::string bytes =
      std::string("nomvel.agent-policy.model-call.v0001") + '\0' +
      unhex(
          "00000000000000000000000000000001 00000000000000000000000000000002 0000000000000009 "
          "0000000000000000000000000000000b 00000000000000000000000000000001 06 "
          "00000000000000000000000000000001 000000000000000000000000000000a0 000000000000000000000000000000b0 01 "
          "0000000000000001 0000000000000002 0000000000000003 0000000000000004 0000000000000005") +
      std::string(1, '\x9a') + std::string(31, '\0') + unhex("0000000000000020 0000000000000064 0000000000000005") +
      digest_recording::recorded_bytes([&](auto& out) { write_source_records(out, records); });
  agent_protocol::Sha256 hash;
  hash.bytes(bytes);
  const auto expected = hash.finish();
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), ticket->admission_digest.begin()));

  // Rebuilds the record from the call's values alone. No clock time is set and the digest still
  // matches, so the digest can be checked later without the request's times.
  ModelCallPreRecord as_read{.observation = page_identity(),
                             .records = records,
                             .run = ledger.config.run,
                             .context_id = kFirstContext,
                             .grant_key = kFirstGrant,
                             .payload_digest = kPayload,
                             .sequence = 9,
                             .reserved_input = 0x20,
                             .reserved_output = 100,
                             .reserved_cost = 5,
                             .kind = kExtractionCall};
  EXPECT_EQ(model_call_admission_digest(as_read), ticket->admission_digest);
  // Changing one field has to change the digest; otherwise a ticket could stand for a call of
  // another kind.
  as_read.kind = kReadCall;
  EXPECT_NE(model_call_admission_digest(as_read), ticket->admission_digest);
}

// Taking is stricter than admission: a refused admission leaves the ledger open, while a mismatch
// here closes it.
TEST(ModelCallTaking, MismatchesCloseTheLedgerAndATakeMergesTheSources) {
  const struct {
    const char* name;
    std::uint64_t sequence;
    std::uint8_t kind;
    PolicyDigest payload;
    bool taken_before;
    PolicyRefusal expected;
  } rows[] = {
      {"an unknown sequence", 8, kPageCall, kPayload, false, PolicyRefusal::CallMissing},
      {"a second take", 1, kPageCall, kPayload, true, PolicyRefusal::BudgetAdmissionMismatch},
      {"another kind", 1, kReadCall, kPayload, false, PolicyRefusal::BudgetAdmissionMismatch},
      {"another payload", 1, kPageCall, PolicyDigest{0x01}, false, PolicyRefusal::BudgetAdmissionMismatch},
  };
  for (const auto& row : rows) {
    RunBudgetLedger ledger = open_ledger();
    ModelCallAdmission ticket = *admit(ledger, call_request(1));
    // The first take succeeds and uses up the call's records, which makes the take below the
    // second one.
    if (row.taken_before) ASSERT_TRUE(take_call_sources(ledger, ticket, kPageCall, kPayload)) << row.name;
    // Rows with sequence 1 leave the ticket as admitted; 8 names a call that was not admitted.
    ticket.sequence = row.sequence;
    EXPECT_EQ(take_call_sources(ledger, ticket, row.kind, row.payload), std::unexpected(row.expected)) << row.name;
    EXPECT_TRUE(ledger.closed) << row.name;
  }

  RunBudgetLedger ledger = open_ledger();
  // The same page and address as the call's record, but with reference 5, so the take has
  // something to merge with.
  ledger.run_sources.push_back(record({5}));
  ModelCallAdmission ticket = *admit(ledger, call_request(1));
  EXPECT_EQ(cancel_model_call(ledger, ticket), PolicyRefusal::Admitted);
  // Cancelling before the take leaves no usage behind.
  EXPECT_EQ(sum_run_usage(ledger), RunUsage{});
  // Sequence 1 stays used after the cancellation, so the next call needs 2.
  ticket = *admit(ledger, call_request(2));
  ASSERT_TRUE(take_call_sources(ledger, ticket, kPageCall, kPayload));
  ASSERT_EQ(ledger.run_sources.size(), 1u);
  // {5} and {1, 2} become one sorted list in a single source, not a second entry.
  EXPECT_EQ(ledger.run_sources[0].references, (std::vector<std::uint16_t>{1, 2, 5}));
  // The records now belong to the run's sources; the call itself stays pending until it is
  // settled.
  EXPECT_TRUE(ledger.pending_calls[0].records.empty());
  // Once its sources are taken a call can no longer be cancelled, and trying to do so closes the
  // ledger.
  EXPECT_EQ(cancel_model_call(ledger, ticket), PolicyRefusal::BudgetAdmissionMismatch);
  EXPECT_TRUE(ledger.closed);
}

struct Taken {
  RunBudgetLedger ledger;
  ModelCallAdmission ticket;
};
// Returns a ledger whose one call, sequence 1 with 200 input and 100 output tokens reserved, has
// had its sources taken and can be settled.
Taken taken_call() {
  RunBudgetLedger ledger = open_ledger();
  ModelCallAdmission ticket = *admit(ledger, call_request(1));
  take_call_sources(ledger, ticket, kPageCall, kPayload);
  return {std::move(ledger), ticket};
}

TEST(ModelCallSettlementTest, SettlingChargesBothAccountsAndMismatchesClose) {
  {
    RunBudgetLedger ledger = open_ledger();
    ModelCallAdmission ticket = *admit(ledger, call_request(1));
    // The sources have not been taken yet, so even usage far below the reservation cannot be
    // settled.
    EXPECT_EQ(settle_model_call(ledger, ticket, 0, 1, 1, 1), std::unexpected(PolicyRefusal::BudgetAdmissionMismatch));
    EXPECT_TRUE(ledger.closed);
  }
  {
    auto [ledger, ticket] = taken_call();
    // Output of 101 exceeds the 100 reserved. The usage is charged all the same, 200 + 101 = 301
    // to both the run and the lease, and the call leaves the pending list before the ledger is
    // left closed.
    EXPECT_EQ(settle_model_call(ledger, ticket, 0, 200, 101, 5), std::unexpected(PolicyRefusal::ProviderUsageExceeded));
    EXPECT_TRUE(ledger.closed);
    EXPECT_TRUE(ledger.pending_calls.empty());
    EXPECT_EQ(ledger.tokens_used, 301u);
    EXPECT_EQ(ledger.leases[0].tokens_used, 301u);
    EXPECT_EQ(admit(ledger, call_request(2)), std::unexpected(PolicyRefusal::Lease));
  }
  // The first two rows break the pairing of usage and details: measured usage needs them and
  // reported usage, the default, must not have them. The last two would overflow a counter by
  // adding one token or one operation.
  const struct {
    const char* name;
    ModelCallUsage usage;
    void (*spoil)(RunBudgetLedger&);
  } refused[] = {
      {"measured without details", {.input_tokens = 1, .source = kMeasuredUsage}, [](RunBudgetLedger&) {}},
      {"reported with details", {.input_tokens = 1, .details = ProviderUsageDetails{}}, [](RunBudgetLedger&) {}},
      {"the run's tokens at their maximum", {.input_tokens = 1}, [](RunBudgetLedger& l) { l.tokens_used = kMax64; }},
      {"the lease's operations at their maximum",
       {.input_tokens = 1},
       [](RunBudgetLedger& l) { l.leases[0].operations_settled = std::numeric_limits<std::uint32_t>::max(); }},
  };
  for (const auto& row : refused) {
    auto [ledger, ticket] = taken_call();
    row.spoil(ledger);
    RunBudgetLedger before = ledger;
    EXPECT_EQ(apply_call_usage(ledger, 0, 0, row.usage), std::unexpected(PolicyRefusal::GrantMissing)) << row.name;
    // Closing is the one change allowed. If the lease's counter would overflow, the run's counters
    // must not have been charged already.
    before.closed = true;
    EXPECT_EQ(ledger, before) << row.name;
  }

  {
    auto [ledger, ticket] = taken_call();
    // Without reported numbers the whole reservation is charged, 200 + 100 tokens and cost 5, and
    // the usage is marked as reserved.
    auto settled = settle_model_call_at_reservation(ledger, ticket, 4);
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->usage,
              (ModelCallUsage{.input_tokens = 200, .output_tokens = 100, .cost = 5, .source = kReservedUsage}));
    EXPECT_EQ(settled->value, 5);
  }
  auto [ledger, ticket] = taken_call();
  EXPECT_EQ(verify_model_call(ledger, ticket), PolicyRefusal::Admitted);
  // Usage below the reservation is charged as it is: 150 + 60 = 210 tokens and cost 4, not the 300
  // and 5 reserved.
  auto settled = settle_model_call(ledger, ticket, 2, 150, 60, 4);
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->admission, ticket);
  EXPECT_EQ(settled->usage.source, kReportedUsage);
  EXPECT_EQ(sum_run_usage(ledger), (RunUsage{.tokens_used = 210, .cost_used = 4, .operations_settled = 1}));
  // The lease shows the same amounts as the run, because a settlement charges both accounts.
  EXPECT_EQ(ledger.leases[0], (ContextLease{.context_id = kFirstContext,
                                            .grant_key = kFirstGrant,
                                            .tokens_used = 210,
                                            .cost_used = 4,
                                            .operations_settled = 1}));
  EXPECT_FALSE(ledger.closed);
}

TEST(ModelCallVerify, AnswersForEachStateOfTheCall) {
  RunBudgetLedger ledger = open_ledger();
  ModelCallAdmission ticket = *admit(ledger, call_request(1));
  // Admission alone is not enough; the ticket verifies once the call's sources have been taken.
  EXPECT_EQ(verify_model_call(ledger, ticket), PolicyRefusal::BudgetAdmissionMismatch);
  ModelCallAdmission unknown = ticket;
  unknown.sequence = 5;
  EXPECT_EQ(verify_model_call(ledger, unknown), PolicyRefusal::CallMissing);
  take_call_sources(ledger, ticket, kPageCall, kPayload);
  ModelCallAdmission other_digest = ticket;
  // One flipped bit in the digest is enough for a mismatch, even though the sequence names a real
  // call.
  other_digest.admission_digest[0] ^= 1;
  EXPECT_EQ(verify_model_call(ledger, other_digest), PolicyRefusal::BudgetAdmissionMismatch);
  // Passing here also shows that the failed checks above did not close the ledger, unlike a
  // mismatch when taking or settling.
  EXPECT_EQ(verify_model_call(ledger, ticket), PolicyRefusal::Admitted);
  // A closed ledger answers Lease even for a ticket that verified a moment ago.
  ledger.closed = true;
  EXPECT_EQ(verify_model_call(ledger, ticket), PolicyRefusal::Lease);
}

// Gives the answer set by the test without looking at the observation, so the checker's part can
// be tested apart from the ticket's.
struct ScriptedChecker final : CheckpointChecker {
  bool accept = true;
  bool accepts(const ObservationSources&) override { return accept; }
};

TEST(ModelCallCheckpoint, TheDecisionCallStandsOnTheAcknowledgedObservation) {
  // The acknowledgement digest becomes the call's payload digest, and the single item becomes its
  // single source record.
  const ObservationSources observation{
      .identity = page_identity(),
      .ack_digest = {0x61},
      .items = {{.identity = page_identity(), .url = parsed(kPageUrl), .nodes = {{.reference = 2}}}}};
  // Matches the request the test sends: the fixture's run, the first context and its grant, and
  // sequence 1.
  const CheckpointTicket good{
      .run = config().run, .context_id = kFirstContext, .grant_key = kFirstGrant, .sequence = 1};
  // Each ticket row changes one field of the good ticket while the checker accepts; the last row
  // keeps the good ticket and lets the checker refuse, which gives a different refusal.
  const struct {
    const char* name;
    CheckpointTicket ticket;
    bool accept;
    PolicyRefusal expected;
  } rows[] = {
      {"another sequence", {good.run, good.context_id, good.grant_key, 2}, true, PolicyRefusal::IdentityMismatch},
      {"another context", {good.run, kSecondContext, good.grant_key, 1}, true, PolicyRefusal::IdentityMismatch},
      {"another run", {RunIdentity{}, good.context_id, good.grant_key, 1}, true, PolicyRefusal::IdentityMismatch},
      {"another grant", {good.run, good.context_id, kSecondGrant, 1}, true, PolicyRefusal::IdentityMismatch},
      {"the checker refusing", good, false, PolicyRefusal::PayloadMismatch},
  };
  for (const auto& row : rows) {
    RunBudgetLedger ledger = open_ledger();
    ScriptedChecker checker;
    checker.accept = row.accept;
    EXPECT_EQ(admit_checkpoint_decision(ledger, call_request(1), row.ticket, observation, checker, 50),
              std::unexpected(row.expected))
        << row.name;
  }
  RunBudgetLedger ledger = open_ledger();
  ScriptedChecker checker;
  // The caller passes neither kind, payload nor records: the kind is fixed as a decision, and the
  // other two are drawn from the observation, as the checks below confirm.
  auto ticket = admit_checkpoint_decision(ledger, call_request(1), good, observation, checker, 50);
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->kind, kDecisionCall);
  EXPECT_EQ(ledger.pending_calls[0].payload_digest, observation.ack_digest);
  EXPECT_EQ(ledger.pending_calls[0].records.size(), 1u);
}

}  // namespace model_calls_test
}  // namespace nomvel::agentic::agent_policy
