/*
 * Checks the life of a registry record from opening through lease, cancel and retire to removal,
 * and the closing of the registry as a whole. Most refusal tests are tables: each case gets its
 * own fixture, brings it to one state through the fixture's steps, and compares the refusal code.
 * Commands take effect in two halves, so several tests stop between issuing a command and applying
 * its outcome to see what is refused meanwhile. Where a record carries a hold, the hold's state is
 * checked too, because ending a record or closing the registry must settle it.
 */
#include "nomvel/agentic/observation/page_registry.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "observation/page_registry_fixture.hpp"

namespace page_registry_test {

using namespace page_registry_testing;

int code_of(PageRecordRefusal refusal) { return static_cast<int>(refusal); }

// Flattens a result to one number, so an unexpected success fails the comparison with a readable
// value instead of reading an error that isn't there.
template <class T>
int result_code(const std::expected<T, PageRecordRefusal>& result) {
  return result ? kPageRecordSuccess : code_of(result.error());
}

TEST(PageRegistry, OpeningRefusesWhatCannotBeARecord) {
  struct Case {
    const char* what;
    std::function<std::expected<PageCommandEnvelope, PageRecordRefusal>(PageRegistryFixture&)> open;
    PageRecordRefusal refusal;
  };
  const std::vector<Case> cases = {
      {"a ninth record",
       [](PageRegistryFixture& f) {
         // Eight records are accepted and fill the registry. Their open commands are still
         // unanswered, so records count from the moment they are opened.
         for (std::uint8_t n = 1; n <= 8; ++n) f.opened(n);
         return open_page_record(f.registry, f.open_request(9));
       },
       PageRecordRefusal::Capacity},
      {"a key already present",
       [](PageRegistryFixture& f) {
         f.opened(1);
         PageOpenRequest again = f.open_request(1);
         // A new caller page leaves the key as the only duplicate.
         again.caller_page = id(77);
         return open_page_record(f.registry, std::move(again));
       },
       PageRecordRefusal::Duplicate},
      {"a caller page of a finished record",
       [](PageRegistryFixture& f) {
         const PageRecordIdentity first = f.ready(1);
         auto retire = retire_page_record(f.registry, first);
         // The finished record stays in the registry until it is removed, so its caller page
         // remains taken. The second request has a new key, which leaves the caller page as the
         // reason for the refusal.
         apply_page_outcome(f.registry, page_command_outcome(std::move(*retire), kOutcomeRetired), f.now());
         EXPECT_EQ(page_record_state(f.registry, first), PageRecordState::Finished);
         PageOpenRequest again = f.open_request(2);
         again.caller_page = first.caller_page;
         return open_page_record(f.registry, std::move(again));
       },
       PageRecordRefusal::Duplicate},
      {"a closed registry",
       [](PageRegistryFixture& f) {
         close_page_registry(f.registry);
         return open_page_record(f.registry, f.open_request(1));
       },
       PageRecordRefusal::Closed},
      {"the last sequence value",
       [](PageRegistryFixture& f) {
         // No larger sequence value exists, and wrapping to zero could repeat numbers that are
         // part of record identities.
         f.registry.sequence = std::numeric_limits<std::uint64_t>::max();
         return open_page_record(f.registry, f.open_request(1));
       },
       PageRecordRefusal::Overflow},
      {"a start URL without a site root",
       [](PageRegistryFixture& f) {
         // The address is https without a fragment, so rule 3 itself accepts it and the refusal
         // has to come from another check.
         return open_page_record_at_url(f.registry, f.open_request(1, 3, "https://user@shop.example/"));
       },
       PageRecordRefusal::Refused},
      {"a start URL of another scheme",
       [](PageRegistryFixture& f) { return open_page_record_at_url(f.registry, f.open_request(1, 0, "ftp://shop.example/")); },
       PageRecordRefusal::Refused},
      {"a start URL that breaks its rule",
       [](PageRegistryFixture& f) { return open_page_record_at_url(f.registry, f.open_request(1, 3, "http://shop.example/")); },
       PageRecordRefusal::Refused},
      {"a hold for a disabled opener",
       [](PageRegistryFixture& f) { return open_page_record_with_hold(f.registry, f.open_request(1), false); },
       PageRecordRefusal::Refused},
  };
  for (const Case& c : cases) {
    // A new fixture per case keeps records, sequence numbers and a closed registry from leaking
    // into the next one.
    PageRegistryFixture f;
    EXPECT_EQ(result_code(c.open(f)), code_of(c.refusal)) << c.what;
  }
}

TEST(PageRegistry, AHoldIsClaimedOnlyByItsOwnPageAtItsOwnAddress) {
  struct Case {
    const char* what;
    Id128 page;
    Id128 scope;
    std::string url;
    std::chrono::seconds age;
    std::uint8_t outcome_after;
  };
  // Equals the caller page of open_request(1), so the cases that use it fit the request in that
  // respect.
  const Id128 page = id(1, 0xCA);
  const std::vector<Case> cases = {
      {"its own", page, kRegistrySecond, std::string(kStartUrl), 0s, policy::kGuardLive},
      {"another page identifier", id(2, 0xCA), kRegistrySecond, std::string(kStartUrl), 0s, policy::kGuardIssued},
      {"another scope identifier", page, id(0xF3), std::string(kStartUrl), 0s, policy::kGuardIssued},
      {"another URL text", page, kRegistrySecond, "https://shop.example/cart", 0s, policy::kGuardIssued},
      {"an expired hold", page, kRegistrySecond, std::string(kStartUrl), 61s, policy::kGuardExpired},
  };
  for (const Case& c : cases) {
    PageRegistryFixture f;
    auto hold = policy::new_page_record_guard({c.page, kLeaseToken, c.scope, 0}, c.url, f.clock, 60s);
    // The hold is made before the clock moves and lasts 60 seconds, so an age of 61 expires it.
    // The request is built afterwards and carries the later time.
    f.clock.advance(c.age);
    PageOpenRequest request = f.open_request(1);
    request.hold = hold;
    const auto opened = open_page_record_with_hold(f.registry, std::move(request), true);
    // Only a hold that became live opens a record. A mismatch leaves the hold issued, so a wrong
    // request doesn't use it up, while a late one marks it expired.
    EXPECT_EQ(opened.has_value(), c.outcome_after == policy::kGuardLive) << c.what;
    EXPECT_EQ(hold->state.load(), c.outcome_after) << c.what;
    // A refused hold must leave no half-made record behind.
    EXPECT_EQ(f.registry.records.size(), opened ? 1u : 0u) << c.what;
  }
}

TEST(PageRegistry, ARecordIsFoundOnlyByItsWholeIdentity) {
  PageRegistryFixture f;
  const PageRecordIdentity identity = f.ready(1);
  // Built from the same constants, so its record has equal identifiers and an equal sequence. The
  // owner token is what separates the two registries, and the last change swaps in just that.
  PageRegistryFixture other;
  const PageRecordIdentity same_key_elsewhere = other.ready(1);
  ASSERT_EQ(same_key_elsewhere.key, identity.key);
  ASSERT_EQ(same_key_elsewhere.sequence, identity.sequence);

  const std::vector<std::pair<const char*, std::function<void(PageRecordIdentity&)>>> changes = {
      {"registry first", [](PageRecordIdentity& i) { i.registry_first[3] ^= 1; }},
      {"key", [](PageRecordIdentity& i) { i.key[3] ^= 1; }},
      {"registry second", [](PageRecordIdentity& i) { i.registry_second[3] ^= 1; }},
      {"caller page", [](PageRecordIdentity& i) { i.caller_page[3] ^= 1; }},
      {"sequence", [](PageRecordIdentity& i) { ++i.sequence; }},
      {"owner token of another registry", [&](PageRecordIdentity& i) { i.owner = same_key_elsewhere.owner; }},
  };
  EXPECT_TRUE(find_page_record(f.registry, identity));
  for (const auto& [what, change] : changes) {
    PageRecordIdentity changed = identity;
    change(changed);
    EXPECT_EQ(result_code(find_page_record(f.registry, changed)), code_of(PageRecordRefusal::NotFound)) << what;
    EXPECT_EQ(result_code(cancel_page_record(f.registry, changed)), code_of(PageRecordRefusal::NotFound)) << what;
    EXPECT_FALSE(page_record_state(f.registry, changed)) << what;
  }
  // The cancels with altered identities must not have touched the real record, which is why its
  // state is read again at the end.
  EXPECT_EQ(page_record_state(f.registry, identity), PageRecordState::Ready);
}

TEST(PageRegistry, LeasesAreRefusedInTheirOrder) {
  struct Case {
    const char* what;
    std::function<std::expected<PageCommandEnvelope, PageRecordRefusal>(PageRegistryFixture&)> lease;
    PageRecordRefusal refusal;
  };
  const std::vector<Case> cases = {
      {"a deadline equal to now",
       [](PageRegistryFixture& f) { return lease_page_record(f.registry, f.ready(1), kLeaseToken, f.now(), f.now()); },
       PageRecordRefusal::DeadlinePassed},
      {"a fifth lease",
       [](PageRegistryFixture& f) {
         // Four leases reach the limit. The fifth record is ready and would otherwise qualify, so
         // the count is what refuses it.
         for (std::uint8_t n = 1; n <= 4; ++n) f.leased(f.ready(n));
         return lease_page_record(f.registry, f.ready(5), kLeaseToken, f.now(), f.later(60s));
       },
       PageRecordRefusal::Capacity},
      {"a record whose open command is out",
       [](PageRegistryFixture& f) {
         const PageRecordIdentity identity = f.opened(1).command.record;
         return lease_page_record(f.registry, identity, kLeaseToken, f.now(), f.later(60s));
       },
       PageRecordRefusal::WrongState},
      {"a record with a hand-over item in flight",
       [](PageRegistryFixture& f) {
         const PageRecordIdentity identity = f.ready(1);
         // Planted directly in the record, which is otherwise ready, to show that a pending
         // hand-over blocks a lease by itself.
         f.record(identity).hand_over_item = std::make_shared<int>(0);
         return lease_page_record(f.registry, identity, kLeaseToken, f.now(), f.later(60s));
       },
       PageRecordRefusal::WrongState},
      {"a leased record",
       [](PageRegistryFixture& f) {
         const PageRecordIdentity identity = f.ready(1);
         f.leased(identity);
         return lease_page_record(f.registry, identity, kLeaseToken, f.now(), f.later(60s));
       },
       PageRecordRefusal::WrongState},
      {"a cancelled record",
       [](PageRegistryFixture& f) {
         const PageRecordIdentity identity = f.ready(1);
         EXPECT_TRUE(cancel_page_record(f.registry, identity));
         return lease_page_record(f.registry, identity, kLeaseToken, f.now(), f.later(60s));
       },
       PageRecordRefusal::Ended},
      {"a closed registry",
       [](PageRegistryFixture& f) {
         const PageRecordIdentity identity = f.ready(1);
         // The record was ready before the close, yet the answer is about the registry: Closed is
         // reported ahead of anything the record's own state would give.
         close_page_registry(f.registry);
         return lease_page_record(f.registry, identity, kLeaseToken, f.now(), f.later(60s));
       },
       PageRecordRefusal::Closed},
  };
  for (const Case& c : cases) {
    PageRegistryFixture f;
    EXPECT_EQ(result_code(c.lease(f)), code_of(c.refusal)) << c.what;
  }
}

TEST(PageRegistry, AnInstantBeforeTheClockMarkEndsTheRecord) {
  PageRegistryFixture f;
  // Preparing the record at 10 seconds moves the registry's time mark there, so the instant used
  // below, 9 seconds, lies behind it.
  f.clock.advance(10s);
  const PageRecordIdentity identity = f.ready(1, 3, f.hold_for(1));
  const PageInstant earlier = f.now() - 1s;
  // This refusal has a side effect: besides returning an error, it ends the record and fails its
  // hold. The deadline is valid, so it plays no part.
  EXPECT_EQ(result_code(lease_page_record(f.registry, identity, kLeaseToken, earlier, f.later(60s))),
            code_of(PageRecordRefusal::Ended));
  const SharedPageRecord& record = f.record(identity);
  EXPECT_EQ(record.state, PageRecordState::Ended);
  EXPECT_EQ(record.end_reason, PageRecordEndReason::ClockWentBack);
  EXPECT_EQ(record.hold->state.load(), policy::kGuardFailed);
  EXPECT_FALSE(record.lease);
}

TEST(PageRegistry, ALeaseOfAnotherOwnerSettlesTheHold) {
  // The lease is granted with either token. What differs is the hold, which stays live for its own
  // owner and otherwise settles as changed identity.
  for (const bool own_token : {true, false}) {
    PageRegistryFixture f;
    auto hold = f.hold_for(1);
    const PageRecordIdentity identity = f.ready(1, 3, hold);
    f.leased(identity, 60s, own_token ? kLeaseToken : id(0x7D));
    const SharedPageRecord& record = f.record(identity);
    EXPECT_EQ(record.hold_claimed_at_lease, own_token);
    // The lease's sequence is noted in both cases, so hold_claimed_at_lease is the field that
    // tells a claim from a mismatch.
    EXPECT_EQ(record.hold_claim_sequence, record.lease->sequence);
    EXPECT_EQ(hold->state.load(), own_token ? policy::kGuardLive : policy::kGuardIdentityChanged);
  }
}

TEST(PageRegistry, TheHolderPresentsItsWholeLease) {
  struct Case {
    const char* what;
    std::function<void(PageRegistryFixture&, RegistryPageLease&)> change;
    PageRecordRefusal refusal;
  };
  const std::vector<Case> cases = {
      {"another token", [](PageRegistryFixture&, RegistryPageLease& l) { l.token = id(0x7D); },
       PageRecordRefusal::NotFound},
      {"another sequence", [](PageRegistryFixture&, RegistryPageLease& l) { ++l.sequence; },
       PageRecordRefusal::NotFound},
      {"another deadline", [](PageRegistryFixture&, RegistryPageLease& l) { l.deadline += 1s; },
       PageRecordRefusal::NotFound},
      {"at the deadline", [](PageRegistryFixture& f, RegistryPageLease&) { f.clock.advance(60s); },
       PageRecordRefusal::DeadlinePassed},
      {"after a cancel", [](PageRegistryFixture& f, RegistryPageLease& l) { (void)cancel_page_record(f.registry, l.record); },
       PageRecordRefusal::Ended},
  };
  for (const Case& c : cases) {
    PageRegistryFixture f;
    RegistryPageLease lease = f.leased(f.ready(1));
    // The untouched lease passes first, which ties the later refusal to the change.
    EXPECT_TRUE(check_page_lease(f.registry, lease, f.now())) << c.what;
    // Token, sequence and deadline must all match what was granted. Advancing the clock by 60
    // seconds lands exactly on the deadline, and that instant already counts as passed.
    c.change(f, lease);
    EXPECT_EQ(result_code(check_page_lease(f.registry, lease, f.now())), code_of(c.refusal)) << c.what;
  }
}

TEST(PageRegistry, CancelAndRetireFollowTheClosingPair) {
  PageRegistryFixture f;
  const PageRecordIdentity retiring = f.ready(1);
  // The outcome is deliberately not applied yet, so the record stays between ready and finished
  // for the checks that follow.
  auto retire = retire_page_record(f.registry, retiring);
  ASSERT_TRUE(retire);
  EXPECT_EQ(retire->command.kind, PageCommandKind::Retire);
  EXPECT_EQ(retire->command.sequence, retiring.sequence);
  // A second retire is refused while the first is out, but a cancel still gets through and ends
  // the record.
  EXPECT_EQ(result_code(retire_page_record(f.registry, retiring)), code_of(PageRecordRefusal::WrongState));
  EXPECT_TRUE(cancel_page_record(f.registry, retiring));
  EXPECT_EQ(page_record_state(f.registry, retiring), PageRecordState::Ended);
  EXPECT_EQ(f.record(retiring).end_reason, PageRecordEndReason::CancelledByWork);

  const PageRecordIdentity finished = f.ready(2);
  auto second = retire_page_record(f.registry, finished);
  EXPECT_EQ(apply_page_outcome(f.registry, page_command_outcome(std::move(*second), kOutcomeRetired), f.now()).kind,
            PageOutcomeEffectKind::RecordFinished);
  // Once the retire outcome is applied, the record is past cancelling. Finished answers with
  // WrongState, unlike an ended record.
  EXPECT_EQ(result_code(cancel_page_record(f.registry, finished)), code_of(PageRecordRefusal::WrongState));

  // The open command is unanswered, so there is no ready page to retire yet.
  const PageRecordIdentity opening = f.opened(3).command.record;
  EXPECT_EQ(result_code(retire_page_record(f.registry, opening)), code_of(PageRecordRefusal::WrongState));
}

TEST(PageRegistry, TheRegistryRetiresOnceDrained) {
  PageRegistryFixture f;
  auto hold = f.hold_for(1);
  const PageRecordIdentity identity = f.ready(1, 3, hold);
  auto retire = retire_page_record(f.registry, identity);
  ASSERT_TRUE(retire);
  // Closing fails the hold at once, but the outstanding retire command keeps the registry from
  // being drained until its outcome is applied.
  close_page_registry(f.registry);
  EXPECT_EQ(hold->state.load(), policy::kGuardFailed);
  EXPECT_FALSE(page_registry_is_drained(f.registry));
  EXPECT_EQ(result_code(retire_page_registry(f.registry)), code_of(PageRecordRefusal::WrongState));
  // A closed registry must still accept outcomes, otherwise it could never drain and be retired.
  apply_page_outcome(f.registry, page_command_outcome(std::move(*retire), kOutcomeRetired), f.now());
  EXPECT_TRUE(page_registry_is_drained(f.registry));
  EXPECT_TRUE(retire_page_registry(f.registry));
  // Retiring clears the owner token, and a second attempt then finds the registry closed.
  EXPECT_FALSE(f.registry.owner);
  EXPECT_EQ(result_code(retire_page_registry(f.registry)), code_of(PageRecordRefusal::Closed));
}

TEST(PageRegistry, CloseSettlesEveryHold) {
  PageRegistryFixture f;
  std::vector<std::shared_ptr<policy::PageRecordGuard>> holds;
  for (std::uint8_t n = 1; n <= 3; ++n) holds.push_back(f.hold_for(n));
  // The three holds sit on records in different states: open command out, ready and leased.
  // Closing must reach them all.
  f.opened(1, 3, holds[0]);
  f.ready(2, 3, holds[1]);
  f.leased(f.ready(3, 3, holds[2]));
  close_page_registry(f.registry);
  for (const auto& hold : holds) EXPECT_EQ(hold->state.load(), policy::kGuardFailed);
  // Closing settles holds but removes no records.
  EXPECT_EQ(f.registry.records.size(), 3u);
}

TEST(PageRegistry, OnlyAnIdleFinishedRecordIsRemoved) {
  PageRegistryFixture f;
  const PageRecordIdentity identity = f.ready(1);
  EXPECT_EQ(result_code(remove_finished_page_record(f.registry, identity)), code_of(PageRecordRefusal::WrongState));
  auto retire = retire_page_record(f.registry, identity);
  // The retire command is out, so the answer changes from WrongState to Busy: removal has to wait
  // for the outcome.
  EXPECT_EQ(result_code(remove_finished_page_record(f.registry, identity)), code_of(PageRecordRefusal::Busy));
  apply_page_outcome(f.registry, page_command_outcome(std::move(*retire), kOutcomeRetired), f.now());
  // The record is finished by now, and a planted hand-over item alone is enough to keep it busy.
  f.record(identity).hand_over_item = std::make_shared<int>(0);
  EXPECT_EQ(result_code(remove_finished_page_record(f.registry, identity)), code_of(PageRecordRefusal::Busy));
  f.record(identity).hand_over_item.reset();
  const auto removed = remove_finished_page_record(f.registry, identity);
  ASSERT_TRUE(removed);
  // Removal returns the four identifiers in a fixed order: registry first, key, registry second,
  // caller page.
  EXPECT_EQ(*removed, (std::array<Id128, 4>{kRegistryFirst, identity.key, kRegistrySecond, identity.caller_page}));
  // The identity no longer finds anything, so removing twice is reported as NotFound and not as a
  // second success.
  EXPECT_EQ(result_code(remove_finished_page_record(f.registry, identity)), code_of(PageRecordRefusal::NotFound));
}

}  // namespace page_registry_test
