/*
 * Drives an application resource through its life: opening, journal writes, snapshots, page
 * effects, takeover, hand-over, faults and stopping. The tests share one pattern: build a
 * ResourceFixture, arrange its fields or fakes, call one operation, answer through a fake (journal
 * sink, page host, approval, admission port or page map), then call step_application_resource and
 * inspect the resource. Answers take effect in that step, not when the fake delivers them, so the
 * order of answer and step matters. Time comes from the fixture's clock, which moves only when a
 * test advances it, so deadlines can be checked to the millisecond.
 */
#include "nomvel/app/work_resources_application/application_resource.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "nomvel/agent_controller/fault_site.hpp"
#include "support/application_resource_fakes.hpp"

namespace nomvel::app::work_resources {
namespace {

using namespace std::chrono_literals;
using testing::FixedRedirect;
using testing::kTestJournal;
using testing::resource_item;
using testing::ResourceFixture;

// The journal errors are turned into bytes once here because the outcome and decision code fields
// they are compared with hold plain bytes.
constexpr auto kConflict = static_cast<std::uint8_t>(PageJournalError::Conflict);
constexpr auto kUncertain = static_cast<std::uint8_t>(PageJournalError::Uncertain);
constexpr auto kTransition = static_cast<std::uint8_t>(PageJournalError::Transition);
constexpr auto kUnavailable = static_cast<std::uint8_t>(PageJournalError::Unavailable);

TEST(JournalItems, ReadTheirKindDebtAndReviewState) {
  struct Case {
    std::uint8_t kind;
    std::uint8_t debt;
    std::uint8_t read_kind;
    bool needs_review;
    bool open;
  };
  // Columns are kind, debt, kind as read, review, open. Debt alone can flip an item: kind 6 is
  // closed at debt 0 but open and due for review at debt 1. Being open does not imply review, as
  // kind 7 with debt 1 shows. Kinds 0 and 13 read as 9, while 10 and 12 read as themselves.
  const Case cases[] = {
      {1, 0, 1, true, true},   {5, 0, 5, true, true},   {6, 0, 6, false, false}, {6, 1, 6, true, true},
      {7, 1, 7, false, true},  {8, 63, 8, false, true}, {9, 2, 9, false, true},  {12, 0, 12, false, false},
      {0, 0, 9, false, false}, {13, 1, 9, false, true}, {10, 4, 10, true, true},
  };
  for (const auto& c : cases) {
    const PageJournalItem item = resource_item(c.kind, 1, c.debt);
    // The int casts keep a byte from being streamed as a character in the failure message.
    EXPECT_EQ(journal_item_kind(item), c.read_kind) << int(c.kind);
    EXPECT_EQ(journal_item_needs_review(item), c.needs_review) << int(c.kind) << "/" << int(c.debt);
    EXPECT_EQ(journal_item_open(item), c.open) << int(c.kind) << "/" << int(c.debt);
  }
  const PageJournalItem item = resource_item(4, 7);
  EXPECT_EQ(journal_item_identity(item), kTestJournal);
  // The second argument of resource_item ends up in key byte 31, so items built with different
  // numbers have different keys and those built with the same number collide.
  EXPECT_EQ(journal_item_key(item)[31], 7);
}

// ---- faults ----

TEST(ResourceFaults, KeepTheFirstAndStopTheRecord) {
  ResourceFixture f;
  auto scoped = std::make_shared<testing::ScriptedScopedContext>();
  f.resource.scoped = ScopedContextSlot{};
  f.resource.scoped->context = scoped;
  // The claim and the retained state are filled in so that the test can tell what a fault drops
  // from what it keeps.
  f.resource.takeover_claim = TakeoverClaim{{1, 2}, 9, {}};
  f.resource.retained = RetainedState{f.clock.now() + 1s, 9, {4, 5}};
  // The item enters the lane group under ids[3] of the fixture's page. That is the entry through
  // which the fault reaches the group; the next test uses a foreign id and the group stays
  // unfailed.
  ASSERT_EQ(lane_group_enter(*f.lane_group, f.page.ids[3], resource_item(4, 1)), kResourceGo);

  raise_resource_fault(f.resource, kFaultDeadline);
  // The second fault has another kind on purpose: were it to overwrite the first, the kind check
  // below would read contract instead of deadline.
  raise_resource_fault(f.resource, kFaultContract);

  EXPECT_EQ(f.resource.fault.kind, kFaultDeadline);
  EXPECT_EQ(f.resource.phase, kPhaseUncertain);
  EXPECT_TRUE(f.resource.stopping);
  EXPECT_FALSE(f.resource.takeover_claim);
  EXPECT_FALSE(f.resource.retained);
  // The retained state is cleared, but its bytes {4, 5} outlive it as the retained result, so a
  // fault does not lose data that was already held.
  EXPECT_EQ(f.resource.retained_result, (std::vector<std::uint8_t>{4, 5}));
  // The two raises together leave two cancel entries, although the second one no longer changes
  // the fault kind.
  EXPECT_EQ(scoped->cancels, (std::vector<std::uint8_t>{1, 1}));
  EXPECT_TRUE(f.lane_group->state.with([](LaneGroupState& s) { return s.failed; }).value());
  EXPECT_NE(agent_controller::read_fault_site().find("work_resources_application"), std::string::npos);
}

TEST(ResourceFaults, LeaveALaneGroupWithoutThePageAlone) {
  ResourceFixture f;
  // Page id {99, 99} does not belong to the fixture's page, so the group is occupied by somebody
  // else and must not be marked as failed.
  ASSERT_EQ(lane_group_enter(*f.lane_group, PageId128{99, 99}, resource_item(4, 1)), kResourceGo);
  raise_resource_fault(f.resource, kFaultContract);
  EXPECT_FALSE(f.lane_group->state.with([](LaneGroupState& s) { return s.failed; }).value());
}

TEST(ResourceFaults, ContextLostReadsRedirectedOnlyWithARedirect) {
  // Both runs install a redirect object; what counts is its answer. With false the fault keeps its
  // kind, with true it is stored as redirected.
  for (const bool redirected : {false, true}) {
    ResourceFixture f;
    f.resource.redirect = std::make_shared<FixedRedirect>(redirected);
    raise_resource_fault(f.resource, kFaultContextLost);
    EXPECT_EQ(f.resource.fault.kind, redirected ? kFaultRedirected : kFaultContextLost);
  }
}

TEST(ResourceFaults, AStopRaisesCancelledOnlyWithWorkStillHeld) {
  {
    ResourceFixture f;
    // With no claim, retained state or write held, stopping only sets the flag and leaves the
    // fault kind at none.
    stop_application_resource(f.resource);
    EXPECT_TRUE(f.resource.stopping);
    EXPECT_EQ(f.resource.fault.kind, kFaultNone);
  }
  {
    ResourceFixture f;
    // A default claim is enough: its presence counts as held work, not its contents.
    f.resource.takeover_claim = TakeoverClaim{};
    stop_application_resource(f.resource);
    EXPECT_EQ(f.resource.fault.kind, kFaultCancelled);
  }
  {
    ResourceFixture f;
    f.resource.takeover_claim = TakeoverClaim{};
    // Unlike stop_application_resource above, a stop request discards a bare claim without a
    // fault.
    request_resource_stop(f.resource);
    EXPECT_FALSE(f.resource.takeover_claim) << "the claim is dropped";
    EXPECT_EQ(f.resource.fault.kind, kFaultNone) << "a stop request raises only for retained work";
    // The same resource is asked a second time, which shows that an earlier request does not make
    // later ones do nothing: retained work that appears in between still raises cancelled.
    f.resource.retained = RetainedState{};
    request_resource_stop(f.resource);
    EXPECT_EQ(f.resource.fault.kind, kFaultCancelled);
  }
}

// ---- writes ----

TEST(JournalWrites, AnUnansweredWriteFailsUncertainAndIsResentWithBackoff) {
  ResourceFixture f;
  write_page_journal(f.resource, plain_journal_record(resource_item(1, 1)), kPhaseAdmitting, 0);
  // One millisecond short of the limit: 1999 ms must leave the write alone, and the next 1 ms
  // makes exactly 2000 ms, which already counts as expired.
  f.clock.advance(1999ms);
  step_application_resource(f.resource, 0);
  EXPECT_EQ(f.resource.outcome, kOutcomeNone) << "still within its two seconds";
  f.clock.advance(1ms);
  step_application_resource(f.resource, 0);
  EXPECT_EQ(f.resource.outcome, kUncertain);
  EXPECT_EQ(f.resource.fault.kind, kFaultContract);
  // Failing does not discard the write. It stays pending and marked for retry, which is what the
  // loop below depends on.
  ASSERT_TRUE(f.resource.pending_write);
  EXPECT_TRUE(f.resource.pending_write->retry_due);

  // Each re-send fails at once; the waits after the failures are 0.5, 1, 2 and 4 s.
  f.sink->taken = kConflict;
  // Each round checks both sides of the wait: nothing is sent at wait minus 1 ms, one send follows
  // at the full wait. The closing step takes the failure without moving the clock, so the next
  // wait is counted from the same instant.
  for (const auto wait : {500ms, 1000ms, 2000ms, 4000ms}) {
    const std::size_t sent = f.sink->count();
    EXPECT_EQ(next_resource_wake(f.resource), f.clock.now() + wait);
    f.clock.advance(wait - 1ms);
    step_application_resource(f.resource, 0);
    EXPECT_EQ(f.sink->count(), sent);
    f.clock.advance(1ms);
    step_application_resource(f.resource, 0);
    EXPECT_EQ(f.sink->count(), sent + 1);
    step_application_resource(f.resource, 0);  // takes the re-send's failure
  }
  EXPECT_EQ(f.sink->count(), 5u) << "a write is sent at most five times";
  ASSERT_TRUE(f.resource.pending_write);
  // Attempts count from zero, so one first send plus four re-sends leaves 4 here while the sink
  // has seen 5.
  EXPECT_EQ(f.resource.pending_write->attempt, 4u);
  EXPECT_FALSE(f.resource.pending_write->deadline) << "the fifth failure stays pending with no deadline";
  EXPECT_FALSE(next_resource_wake(f.resource));
  // An hour passes without another send, so the exhausted write really has stopped and is not
  // merely on a longer wait.
  f.clock.advance(1h);
  step_application_resource(f.resource, 0);
  EXPECT_EQ(f.sink->count(), 5u);
  EXPECT_EQ(f.resource.outcome, kUncertain) << "the first failure stays the outcome";
}

TEST(JournalWrites, ASinkThatRefusesFailsTheWriteOnTheNextLook) {
  ResourceFixture f;
  f.sink->taken = kTransition;
  write_page_journal(f.resource, plain_journal_record(resource_item(1, 1)), kPhaseAdmitting, 0);
  // The clock has not moved, so the failure comes from the refusal and not from the timeout. The
  // outcome is the sink's own code, where a timeout gives uncertain.
  step_application_resource(f.resource, 0);
  EXPECT_EQ(f.resource.outcome, kTransition);
  EXPECT_EQ(f.resource.fault.kind, kFaultContract);
}

TEST(JournalWrites, NextWakeIsTheEarliestDeadline) {
  ResourceFixture f;
  EXPECT_FALSE(next_resource_wake(f.resource));
  // Deadlines are added from latest to earliest (5 s, then the write's 2 s, then recovery's 1 s),
  // so each new one must replace the previous answer.
  f.resource.retained = RetainedState{f.clock.now() + 5s, 100, {}};
  EXPECT_EQ(next_resource_wake(f.resource), f.clock.now() + 5s);
  write_page_journal(f.resource, plain_journal_record(resource_item(1, 1)), kPhaseAdmitting, 0);
  EXPECT_EQ(next_resource_wake(f.resource), f.clock.now() + 2s);
  f.resource.recovery.started = true;
  f.resource.recovery.deadline = f.clock.now() + 1s;
  EXPECT_EQ(next_resource_wake(f.resource), f.clock.now() + 1s);
  // Once recovery is finished its deadline no longer counts, though the field still holds a time 1
  // s ahead, and the wake falls back to the write's 2 s.
  f.resource.recovery.finished = true;
  EXPECT_EQ(next_resource_wake(f.resource), f.clock.now() + 2s);
}

TEST(JournalWrites, ARefusedPublicationOnlySetsItsStatus) {
  ResourceFixture f;
  const PageJournalItem item = resource_item(6, 3);
  f.install_snapshot({item});
  // An old outcome is planted so that the none expected at the end proves it was cleared and not
  // just never set.
  f.resource.outcome = kConflict;
  ASSERT_TRUE(request_page_publication(f.resource, item));
  ASSERT_EQ(f.sink->count(), 1u);
  EXPECT_FALSE(f.sink->latest().record) << "a publication request goes to the payload operation";
  EXPECT_EQ(f.resource.publication.status, kDecisionNone);
  // The same kind of refusal on an ordinary write raises a contract fault and a retry. Here the
  // code goes into the publication alone and the resource stays usable.
  f.sink->answer(std::unexpected(kUnavailable));
  step_application_resource(f.resource, 0);
  EXPECT_EQ(f.resource.publication.status, kDecisionRefused);
  EXPECT_EQ(f.resource.publication.code, kUnavailable);
  EXPECT_EQ(f.resource.outcome, kOutcomeNone);
  EXPECT_EQ(f.resource.fault.kind, kFaultNone);
  EXPECT_FALSE(f.resource.pending_write) << "nothing is retried";
}

TEST(JournalWrites, AGrantedPublicationKeepsItsValue) {
  ResourceFixture f;
  const PageJournalItem item = resource_item(6, 3);
  f.install_snapshot({item});
  ASSERT_TRUE(request_page_publication(f.resource, item));
  // The first request has not been answered yet, and its pending write makes the second return
  // false.
  EXPECT_FALSE(request_page_publication(f.resource, item)) << "one write in flight";
  JournalAnswer granted;
  granted.form = JournalAnswerForm::Granted;
  granted.journal = kTestJournal;
  // The answer names the page by ids[2], whereas the lane group tests enter it by ids[3]; the two
  // are not interchangeable.
  granted.page = f.page.ids[2];
  granted.item = item;
  granted.value = std::vector<std::uint8_t>{8};
  f.sink->answer(granted);
  step_application_resource(f.resource, 0);
  EXPECT_EQ(f.resource.publication.status, kDecisionGranted);
  EXPECT_TRUE(f.resource.publication.value_came);
  // The bytes are kept outside the publication record, which itself holds the status, the code and
  // the flag that a value came.
  EXPECT_EQ(f.resource.publication_result, (std::vector<std::uint8_t>{8}));
}

TEST(JournalWrites, ASinkAnsweringFromAnotherThreadWakesTheHub) {
  ResourceFixture f;
  write_page_journal(f.resource, snapshot_request_record(), kPhaseLoaded, 0);
  // The change word is read before the thread starts. Read later, it might already include the
  // wake, and the comparison below would fail.
  const std::uint64_t seen = f.notifier->change_word();
  std::thread runtime([&] {
    JournalAnswer snapshot;
    snapshot.journal = kTestJournal;
    snapshot.items = {resource_item(6, 1)};
    f.sink->answer(snapshot);
  });
  // Joining first means the thread is done with the sink and the notifier before the test touches
  // them again. The lambda also captures locals by reference, so it must not outlive this scope.
  runtime.join();
  EXPECT_NE(f.notifier->change_word(), seen);
  // The other thread only delivers and wakes; the snapshot is applied by this step on the test's
  // own thread. Its single item is kind 6 without debt, which needs no review, so the phase goes
  // straight to ready.
  step_application_resource(f.resource, 0);
  EXPECT_EQ(f.resource.phase, kPhaseReady);
  EXPECT_EQ(f.resource.journal_identity, kTestJournal);
}

// ---- snapshots ----

TEST(JournalSnapshots, AreCheckedBeforeTheyApply) {
  std::vector<PageJournalItem> too_many;
  for (std::size_t i = 0; i < kSnapshotItemsAtMost + 1; ++i) {
    PageJournalItem item = resource_item(6, 0);
    // The index is spread over the last two bytes to keep the keys distinct past 255: item 1280
    // gets 5 and 0. With repeated keys the row could fail for its duplicates and not for its size.
    item.bytes[62] = static_cast<std::uint8_t>(i >> 8);
    item.bytes[63] = static_cast<std::uint8_t>(i);
    too_many.push_back(item);
  }
  struct Case {
    const char* name;
    std::vector<PageJournalItem> items;
    bool held_by_group = false;
    bool stopping = false;
    std::uint8_t fault;
    std::uint8_t outcome;
    std::uint8_t phase;
  };
  const JournalId other{0xEE};
  // There are two ways to fail. Too many items or equal keys make the write itself fail, with a
  // conflict outcome. A well-formed snapshot whose review item cannot be accepted raises the fault
  // but leaves the outcome at none. The two rows with a lone kind 1 item differ only in whether
  // the lane group holds it, and that decides between a contract fault and reviewing.
  const Case cases[] = {
      {"1,281 items", too_many, false, false, kFaultContract, kConflict, kPhaseUncertain},
      {"equal keys",
       {resource_item(6, 1), resource_item(6, 1)},
       false,
       false,
       kFaultContract,
       kConflict,
       kPhaseUncertain},
      {"a review item of another journal",
       {resource_item(4, 1, 0, other)},
       false,
       false,
       kFaultContract,
       kOutcomeNone,
       kPhaseUncertain},
      {"a review item of kind 1", {resource_item(1, 1)}, false, false, kFaultContract, kOutcomeNone, kPhaseUncertain},
      {"a review item the group holds", {resource_item(1, 1)}, true, false, kFaultNone, kOutcomeNone, kPhaseReviewing},
      {"an effect item of this journal",
       {resource_item(6, 1), resource_item(4, 2)},
       false,
       false,
       kFaultNone,
       kOutcomeNone,
       kPhaseReady},
      {"settled items while stopping", {resource_item(6, 1)}, false, true, kFaultNone, kOutcomeNone, kPhaseUncertain},
  };
  for (const auto& c : cases) {
    ResourceFixture f;
    f.resource.phase = kPhaseLoaded;
    f.resource.stopping = c.stopping;
    if (c.held_by_group) {
      // The group must hold the item before the snapshot is applied. It is entered under page {3,
      // 3}, so this row does not rely on the fixture's own page id.
      ASSERT_EQ(lane_group_enter(*f.lane_group, PageId128{3, 3}, c.items.front()), kResourceGo);
    }
    write_page_journal(f.resource, snapshot_request_record(), kPhaseLoaded, 0);
    JournalAnswer snapshot;
    snapshot.journal = kTestJournal;
    snapshot.items = c.items;
    f.sink->answer(snapshot);
    step_application_resource(f.resource, 0);
    EXPECT_EQ(f.resource.fault.kind, c.fault) << c.name;
    EXPECT_EQ(f.resource.outcome, c.outcome) << c.name;
    EXPECT_EQ(f.resource.phase, c.phase) << c.name;
    EXPECT_EQ(f.resource.journal.size(), c.items.size()) << c.name << ": the copy is always replaced";
    // Only the conflict rows leave a write behind. The clock has not moved since the failure, so
    // the next wake is the first backoff step exactly.
    if (c.outcome == kConflict) {
      ASSERT_TRUE(f.resource.pending_write) << c.name;
      EXPECT_EQ(next_resource_wake(f.resource), f.clock.now() + 500ms) << c.name << ": retried after 0.5 s";
    }
  }
}

// ---- effects ----

TEST(PageEffects, AreDecidedAgainstTheJournal) {
  enum class Setup {
    None,
    Phase4,
    PendingWrite,
    Stopping,
    Missing,
    OtherJournal,
    Kind6,
    CurrentItem,
    Scoped,
    PermitRefused,
    Deferred,
    DecidedSameKey,
    DecidedOtherKey
  };
  struct Case {
    Setup setup;
    std::uint8_t status;
    std::uint8_t code;
    std::uint8_t phase;
  };
  // Unavailable means that the resource cannot decide now: wrong phase, a write pending or
  // stopping. Conflict means that the item does not fit the resource's state. A refusal by the
  // approval passes its own byte through, here 9. Refusals leave the phase as it was, so the item
  // can still be reviewed.
  const Case cases[] = {
      {Setup::Phase4, kDecisionRefused, kUnavailable, kPhaseReady},
      {Setup::PendingWrite, kDecisionRefused, kUnavailable, kPhaseReviewing},
      {Setup::Stopping, kDecisionRefused, kUnavailable, kPhaseReviewing},
      {Setup::Missing, kDecisionRefused, kConflict, kPhaseReviewing},
      {Setup::OtherJournal, kDecisionRefused, kConflict, kPhaseReviewing},
      {Setup::Kind6, kDecisionRefused, kConflict, kPhaseReviewing},
      {Setup::CurrentItem, kDecisionRefused, kConflict, kPhaseReviewing},
      {Setup::Scoped, kDecisionRefused, kConflict, kPhaseReviewing},
      {Setup::PermitRefused, kDecisionRefused, 9, kPhaseReviewing},
      {Setup::Deferred, kDecisionNone, 0, kPhaseDeciding},
      {Setup::DecidedSameKey, kDecisionGranted, 0, kPhaseReady},
      {Setup::DecidedOtherKey, kDecisionRefused, kConflict, kPhaseReviewing},
  };
  for (const auto& c : cases) {
    ResourceFixture f;
    PageJournalItem item = resource_item(4, 1);
    f.install_snapshot({item});
    // Set by hand because effects are decided only while reviewing; each setup then breaks one
    // condition from this valid start.
    f.resource.phase = kPhaseReviewing;
    switch (c.setup) {
      case Setup::Phase4:
        f.resource.phase = kPhaseReady;
        break;
      case Setup::PendingWrite:
        write_page_journal(f.resource, plain_journal_record(item), kPhaseReviewing, 0);
        break;
      case Setup::Stopping:
        f.resource.stopping = true;
        break;
      case Setup::Missing:
        // Key 2 was never in the installed snapshot, which holds only key 1.
        item = resource_item(4, 2);
        break;
      case Setup::OtherJournal:
        // The resource's identity is changed and the item left alone, so the item is still found
        // in the journal but belongs to a different one.
        f.resource.journal_identity = JournalId{0xEE};
        break;
      case Setup::Kind6:
        item = resource_item(6, 1);
        // The journal is replaced as well, so the item is present and the refusal is due to its
        // kind, not to its absence.
        f.resource.journal = {item};
        break;
      case Setup::CurrentItem:
        f.resource.current_item = item;
        break;
      case Setup::Scoped:
        f.resource.scoped = ScopedContextSlot{};
        break;
      case Setup::PermitRefused:
        f.approval->refusal = 9;
        break;
      case Setup::DecidedSameKey:
      case Setup::DecidedOtherKey: {
        // The cache decided this item before: its value byte and data are the changed item.
        work::DecisionKey key = item.bytes;
        key[0] = 0;
        // With number 1 the cached result has the key of the item under review and is granted;
        // with number 2 it describes a different item and is refused as a conflict.
        PageJournalItem changed = resource_item(8, c.setup == Setup::DecidedSameKey ? 1 : 2);
        f.lane_group->decisions->with([&](std::vector<work::DecisionCacheEntry>& entries) {
          // The entry stores the changed item in two parts, byte 0 as its value and the remaining
          // bytes as its data. Both are needed to rebuild the item.
          work::DecisionCacheEntry entry{key, true, changed.bytes[0], {}};
          std::copy(changed.bytes.begin() + 1, changed.bytes.end(), entry.data.begin());
          entries.push_back(entry);
        });
        break;
      }
      default:
        break;
    }
    // Counted after the setup because the pending-write case has already sent one record, which
    // must not be taken for the effect's own.
    const std::size_t writes = f.sink->count();
    decide_page_effect(f.resource, item, 0);
    EXPECT_EQ(f.resource.effect.status, c.status) << int(c.setup);
    EXPECT_EQ(f.resource.effect.code, c.code) << int(c.setup);
    EXPECT_EQ(f.resource.phase, c.phase) << int(c.setup);
    // Only the deferred decision reaches the sink. A cached decision is applied without a new
    // write.
    EXPECT_EQ(f.sink->count(), writes + (c.setup == Setup::Deferred ? 1 : 0)) << int(c.setup);
    // The cached item, kind 8, has replaced the reviewed kind 4 item in the resource's copy of the
    // journal.
    if (c.setup == Setup::DecidedSameKey) EXPECT_EQ(journal_item_kind(f.resource.journal.front()), 8);
  }
}

TEST(PageEffects, ADeferredEffectIsDecidedByItsAnswer) {
  // Kinds 7 and 8 are accepted as decisions of a kind 4 item. Kind 6 is not, although it counts as
  // settled elsewhere, and is refused as a bad transition.
  for (const std::uint8_t answered : {7, 8, 6}) {
    ResourceFixture f;
    const PageJournalItem item = resource_item(4, 1);
    f.install_snapshot({item});
    f.resource.phase = kPhaseReviewing;
    f.approval->permitted_kind = answered;
    decide_page_effect(f.resource, item, 1);
    ASSERT_EQ(f.resource.phase, kPhaseDeciding);
    EXPECT_EQ(f.resource.effect.status, kDecisionNone) << "pending";
    EXPECT_EQ(f.approval->operations, (std::vector<std::uint8_t>{8})) << "class 1 is operation 8";
    // The approval has already agreed, but the effect remains undecided until the sink has
    // answered and a step has taken that answer.
    f.sink->apply_latest();
    step_application_resource(f.resource, 0);
    if (answered == 6) {
      EXPECT_EQ(f.resource.effect.status, kDecisionRefused);
      EXPECT_EQ(f.resource.effect.code, kTransition);
    } else {
      EXPECT_EQ(f.resource.effect.status, kDecisionGranted) << int(answered);
      EXPECT_EQ(f.resource.phase, kPhaseReady) << "the settled answer replaced the item under review";
    }
  }
}

// ---- capacity, intake, opening and retained state ----

TEST(ApplicationResourceSteps, RefuseANewOpenItemBeyond1023) {
  ResourceFixture f;
  std::vector<PageJournalItem> items;
  // Indexes 0 to 1023 fill two key bytes, so item 1023 ends in 3 and 255 and no two items share a
  // key.
  for (std::size_t i = 0; i < 1024; ++i) {
    PageJournalItem item = resource_item(4, 0);
    item.bytes[62] = static_cast<std::uint8_t>(i >> 8);
    item.bytes[63] = static_cast<std::uint8_t>(i);
    items.push_back(item);
  }
  f.resource.journal = items;
  PageJournalItem fresh = resource_item(1, 0);
  // Byte 61 is not touched by the loop, so the new item cannot pass for an update of one already
  // held, which would not need more room.
  fresh.bytes[61] = 9;
  // Without a lane group the result can only come from the resource's own count.
  f.resource.lane_group.reset();
  JournalAnswer echoed;
  echoed.item = fresh;
  // The answer echoes the item of the record exactly, so capacity is the only ground for refusing
  // it. Calling the function directly returns the outcome without a pending write or a step.
  EXPECT_EQ(apply_journal_answer(f.resource, plain_journal_record(fresh), echoed, kPhaseAdmitting), kOutcomeCapacity);
}

TEST(ApplicationResourceSteps, AHubMessageBeforeRecoveryStaysInTheIntake) {
  ResourceFixture f;
  ASSERT_TRUE(f.hub_channel.sender.try_send(HubEvent{kHubEventRecovery, {}}).has_value());
  step_application_resource(f.resource, 0);
  // The message has been taken from the channel but not consumed: it waits in the intake while the
  // resource faults, since recovery was never started.
  ASSERT_TRUE(f.resource.intake);
  EXPECT_EQ(f.resource.intake->kind, kHubEventRecovery);
  EXPECT_EQ(f.resource.fault.kind, kFaultContextLost);
}

TEST(ApplicationResourceSteps, AClosedHubChannelFaultsTheHub) {
  ResourceFixture f;
  { auto gone = std::move(f.hub_channel.sender); }
  // The sender was moved into a local whose block has ended, so the channel is closed by the time
  // of this step. Both the hub's notifier and the resource are faulted.
  step_application_resource(f.resource, 0);
  EXPECT_TRUE(f.notifier->faulted());
  EXPECT_EQ(f.resource.fault.kind, kFaultContextLost);
}

TEST(ApplicationResourceSteps, AnOpenQuietChannelClearsTheNotifiedFlag) {
  ResourceFixture f;
  // The flag is raised without any message in the channel. The step has to clear it even though it
  // finds nothing to receive, and must not mistake an empty channel for a closed one.
  notify_hub(*f.notifier);
  step_application_resource(f.resource, 0);
  EXPECT_FALSE(f.notifier->take_notified());
  EXPECT_EQ(f.resource.fault.kind, kFaultNone);
}

TEST(ApplicationResourceSteps, TheOpeningTaskLoadsThePage) {
  struct Case {
    const char* name;
    bool stopping;
    bool other_page;
    std::uint8_t phase;
    std::size_t writes;
    std::uint8_t fault;
  };
  // A finished hold leads to a snapshot request only if the resource is not stopping and the hold
  // was for its own page. Stopping leaves the phase as built without a fault; a foreign page loses
  // the context.
  const Case cases[] = {
      {"finished for this page", false, false, kPhaseLoaded, 1, kFaultNone},
      {"finished while stopping", true, false, kPhaseBuilt, 0, kFaultNone},
      {"another page", false, true, kPhaseUncertain, 0, kFaultContextLost},
  };
  for (const auto& c : cases) {
    ResourceFixture f;
    const PageIdentity target = c.other_page ? testing::seated_page(0x99) : f.page;
    auto task = start_page_hold_task(f.hub, f.group, PageHoldRequest{}, target, 1);
    ASSERT_TRUE(task) << c.name;
    f.resource.opening_task = *task;
    f.resource.stopping = c.stopping;
    // The hold has not been answered yet, so this first step must change nothing.
    step_application_resource(f.resource, 0);
    EXPECT_EQ(f.resource.phase, c.stopping ? kPhaseBuilt : kPhaseBuilt) << c.name << ": still running";
    ASSERT_TRUE(f.page_host->answer(0, PageHoldResult{}));
    step_application_resource(f.resource, 0);
    EXPECT_EQ(f.resource.phase, c.phase) << c.name;
    EXPECT_EQ(f.sink->count(), c.writes) << c.name;
    EXPECT_EQ(f.resource.fault.kind, c.fault) << c.name;
    if (c.writes == 1) {
      EXPECT_TRUE(f.sink->latest().record->snapshot_request);
      EXPECT_EQ(f.resource.pending_write->phase, kPhaseLoaded);
      // Attempt 0 marks the first send, before any retry.
      EXPECT_EQ(f.resource.pending_write->attempt, 0u);
    }
  }
}

TEST(ApplicationResourceSteps, ARetainedStatePastItsDeadlineRaisesDeadlineWithAWritePending) {
  ResourceFixture f;
  f.resource.retained = RetainedState{f.clock.now() + 1s, 100, {}};
  write_page_journal(f.resource, plain_journal_record(resource_item(1, 1)), kPhaseAdmitting, 0);
  step_application_resource(f.resource, 0);
  EXPECT_EQ(f.resource.fault.kind, kFaultNone);
  // At 1 s the retained state is due while the write still has 1 s left. The deadline kind also
  // tells them apart, since an expired write raises contract.
  f.clock.advance(1s);
  step_application_resource(f.resource, 0);
  EXPECT_EQ(f.resource.fault.kind, kFaultDeadline);

  ResourceFixture limited;
  // The time limit is an hour away, so only progress can end this one. Its limit is 5 and the step
  // passes 5, so reaching the limit is enough.
  limited.resource.retained = RetainedState{limited.clock.now() + 1h, 5, {}};
  step_application_resource(limited.resource, 5);
  EXPECT_EQ(limited.resource.fault.kind, kFaultDeadline) << "the progress limit ends it too";
}

TEST(ApplicationResourceSteps, AHandOverMovesThroughItsStepsOrFails) {
  enum class Setup { Steps, DeadlinePassed, OtherPage };
  for (const Setup setup : {Setup::Steps, Setup::DeadlinePassed, Setup::OtherPage}) {
    ResourceFixture f;
    HandOverSubState sub;
    sub.deadline = f.clock.now() + 10s;
    sub.step_limit = 100;
    const PageIdentity target = setup == Setup::OtherPage ? testing::seated_page(0x99) : f.page;
    // The foreign page gets a group in the hub so that starting succeeds; the mismatch is then
    // found by the step and not by the start call.
    if (setup == Setup::OtherPage) ASSERT_TRUE(add_page_group(*f.hub, target));
    auto first = start_hand_over_first(sub, f.hub, target, HandOverStart{0, 1, f.clock.now(), false},
                                       HandOverHoldRequest{1, {}, false}, PageHoldRequest{}, 5);
    ASSERT_TRUE(first) << int(setup);
    // The sub-state is stored only after the start call, so the resource receives it as that call
    // left it.
    f.resource.hand_over = sub;
    f.resource.hand_over_task = *first;
    step_application_resource(f.resource, 1);
    EXPECT_EQ(f.resource.hand_over->stage, HandOverStage::FirstRunning) << "the hold has not completed";
    // Exactly 10 s, the deadline itself, already counts as passed.
    if (setup == Setup::DeadlinePassed) f.clock.advance(10s);
    if (f.page_host->started() > 0) ASSERT_TRUE(f.page_host->answer(0, PageHoldResult{}));
    f.page_map->hand_over_completed = true;
    step_application_resource(f.resource, 1);
    switch (setup) {
      case Setup::Steps: {
        EXPECT_EQ(f.resource.hand_over->stage, HandOverStage::FirstDone);
        // The second part starts from the resource's own sub-state, which the step has just moved
        // to first done, not from the older local copy.
        auto second = start_hand_over_second(*f.resource.hand_over, f.hub, f.page,
                                             HandOverStart{0, 1, f.clock.now(), false}, true, PageHoldRequest{}, 6);
        ASSERT_TRUE(second);
        f.resource.hand_over_task = *second;
        if (f.page_host->started() > 1) ASSERT_TRUE(f.page_host->answer(1, PageHoldResult{}));
        // Cleared by hand so that finding it true afterwards shows that the second step set it.
        f.group->free.store(false);
        step_application_resource(f.resource, 1);
        EXPECT_EQ(f.resource.hand_over->stage, HandOverStage::Done);
        EXPECT_TRUE(f.group->free.load()) << "the second step frees the page's group";
        EXPECT_EQ(f.resource.fault.kind, kFaultNone);
        break;
      }
      case Setup::DeadlinePassed:
        EXPECT_EQ(f.resource.hand_over->stage, HandOverStage::Failed);
        EXPECT_EQ(f.resource.fault.kind, kFaultNone) << "a late answer is dropped";
        break;
      case Setup::OtherPage:
        EXPECT_EQ(f.resource.hand_over->stage, HandOverStage::Failed);
        EXPECT_EQ(f.resource.fault.kind, kFaultContextLost);
        break;
    }
  }
}

TEST(ApplicationResourceSteps, AnOutputTaskFillsTheSlotOrIsGivenUp) {
  for (const bool past_limit : {false, true}) {
    ResourceFixture f;
    // The slot is filled beforehand so that giving the task up has something to empty.
    f.resource.output_slot = std::vector<std::uint8_t>{9};
    ASSERT_TRUE(start_resource_output_task(f.resource, PageHoldRequest{}, 5));
    EXPECT_FALSE(start_resource_output_task(f.resource, PageHoldRequest{}, 5)) << "one at a time";
    ASSERT_TRUE(f.page_host->answer(0, PageHoldResult{}));
    // The hold has completed in both runs. At progress 5, the task's limit, the result is dropped
    // all the same; at 1 it is used.
    step_application_resource(f.resource, past_limit ? 5 : 1);
    EXPECT_FALSE(f.resource.output_task);
    EXPECT_EQ(f.resource.output_slot.has_value(), !past_limit) << "a given-up task empties the slot";
  }
}

// ---- takeover ----

TEST(PageTakeover, HandsBackAClaimThatDoesNotApply) {
  enum class Setup { None, KeyKnown, AtLimit, LiveResource, Busy, NotFree, MapRefuses };
  for (const Setup setup : {Setup::None, Setup::KeyKnown, Setup::AtLimit, Setup::LiveResource, Setup::Busy,
                            Setup::NotFree, Setup::MapRefuses}) {
    ResourceFixture f;
    f.install_snapshot({});
    // The claim carries a limit of 10 and some data, so handing it back can be compared as a
    // whole.
    TakeoverClaim claim{{0x0102030405060708, 0x1112131415161718}, 10, {1}};
    std::uint64_t progress = 3;
    switch (setup) {
      case Setup::KeyKnown: {
        PageJournalItem item = resource_item(6, 0);
        // The claim's two words written out most significant byte first: 0x0102030405060708
        // becomes 1 to 8, the second word 0x11 to 0x18. They fill bytes 48 to 63 of the item, the
        // second half of its key.
        const std::uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
        std::copy(std::begin(key), std::end(key), item.bytes.begin() + 48);
        f.resource.journal = {item};
        break;
      }
      case Setup::AtLimit:
        // Progress equal to the claim's limit is already too late; the other setups use 3.
        progress = 10;
        break;
      case Setup::LiveResource:
        f.group->live.store(1);
        break;
      case Setup::Busy:
        f.group->busy.store(1);
        break;
      case Setup::NotFree:
        f.group->free.store(false);
        break;
      case Setup::MapRefuses:
        f.page_map->takeover_answer = PageMapAnswer{3, 0};
        break;
      case Setup::None:
        break;
    }
    // An empty return means that the resource took the claim. Otherwise the caller gets it back
    // unchanged and the phase stays ready, so it can be offered elsewhere.
    auto back = claim_page_takeover(f.resource, claim, progress);
    if (setup == Setup::None) {
      EXPECT_FALSE(back);
      EXPECT_EQ(f.resource.phase, kPhaseAcquiring);
      EXPECT_TRUE(f.resource.takeover_task);
      // A successful claim takes the group by clearing its free flag, the same flag that blocks
      // the not-free setup.
      EXPECT_FALSE(f.group->free.load());
    } else {
      EXPECT_EQ(back, claim) << int(setup);
      EXPECT_EQ(f.resource.phase, kPhaseReady) << int(setup);
    }
  }
}

TEST(PageTakeover, AdmitsThroughThePortAndJournalsToTheScopedDrain) {
  ResourceFixture f;
  f.install_snapshot({});
  f.admission->work = AdmittedWork{f.page, f.clock.now() + 1h, 100, {7, 7}, {}};
  ASSERT_FALSE(claim_page_takeover(f.resource, TakeoverClaim{{5, 6}, 10, {}}, 1));
  ASSERT_TRUE(f.page_host->answer(0, PageHoldResult{}));
  // This one step takes the finished hold, asks the admission port once, stores the retained state
  // and sends the admitted item as kind 1.
  step_application_resource(f.resource, 1);
  ASSERT_EQ(f.admission->claims.size(), 1u);
  EXPECT_EQ(f.resource.phase, kPhaseAdmitting);
  ASSERT_TRUE(f.resource.retained);
  ASSERT_EQ(f.sink->count(), 1u);
  EXPECT_EQ(journal_item_kind(f.sink->latest().record->item), 1);

  // This must be set before the next step, in which the approval is asked to turn the admitted
  // item into the started one.
  f.approval->permitted_kind = 2;
  f.sink->apply_latest();
  // Only after the admitted item is acknowledged do the work's data {7, 7} arrive, the start get
  // approved and the second record go out.
  step_application_resource(f.resource, 1);
  EXPECT_EQ(f.resource.phase, kPhaseStarting);
  EXPECT_EQ(f.resource.takeover_data, (std::vector<std::uint8_t>{7, 7}));
  EXPECT_EQ(f.approval->operations, (std::vector<std::uint8_t>{kOperationStart}));
  ASSERT_EQ(f.sink->count(), 2u);

  EXPECT_EQ(journal_item_kind(f.sink->latest().record->item), 2) << "the started item";
  f.sink->apply_latest();
  // The phase becomes running once the started item is acknowledged, not when it is sent.
  step_application_resource(f.resource, 1);
  EXPECT_EQ(f.resource.phase, kPhaseRunning);
  EXPECT_EQ(f.resource.fault.kind, kFaultNone);
}

TEST(PageTakeover, RaisesOnABrokenAdmission) {
  enum class Setup { OtherPage, NoJournal, GroupRefuses, LookupFails, PortFails };
  for (const Setup setup :
       {Setup::OtherPage, Setup::NoJournal, Setup::GroupRefuses, Setup::LookupFails, Setup::PortFails}) {
    ResourceFixture f;
    f.install_snapshot({});
    f.admission->work = AdmittedWork{f.page, f.clock.now() + 1h, 100, {}, {}};
    // Each setup gets a claim that is accepted first and breaks something afterwards, while the
    // hold is still open, so the failure shows up in the step and not in the claim.
    ASSERT_FALSE(claim_page_takeover(f.resource, TakeoverClaim{{5, 6}, 10, {}}, 1));
    std::uint8_t expected = kFaultContract;
    switch (setup) {
      case Setup::OtherPage:
        f.admission->work.page = testing::seated_page(0x99);
        break;
      case Setup::NoJournal:
        f.resource.journal_identity.reset();
        break;
      case Setup::GroupRefuses:
        f.lane_group->mark_failed();
        break;
      case Setup::LookupFails:
        f.page_map->state_answer = PageMapAnswer{3, 0};
        expected = kFaultContextLost;
        break;
      case Setup::PortFails:
        f.admission->failure = PageFault{kFaultDeadline, {}};
        // The port's own fault kind is passed on and not folded into contract.
        expected = kFaultDeadline;
        break;
    }
    ASSERT_TRUE(f.page_host->answer(0, PageHoldResult{}));
    step_application_resource(f.resource, 1);
    EXPECT_EQ(f.resource.fault.kind, expected) << int(setup);
    // Admission must fail before anything is journaled, or the journal would hold an item for work
    // that was never admitted.
    EXPECT_EQ(f.sink->count(), 0u) << int(setup);
  }
}

// ---- predicates ----

TEST(ApplicationResourcePredicates, FollowTheirConditions) {
  enum class Setup {
    ReadyPhase4,
    Phase4WithScoped,
    Phase4WithCurrent,
    Stopping,
    Faulted,
    Outcome,
    PendingWrite,
    Claim,
    Retained,
    RetainedResult,
    CommandQueued,
    HandOverRunning,
    HandOverDone,
    TerminalFinished,
    TerminalDrained,
    TerminalDebt,
    Settled,
    SettledUnobserved,
    RetainedResultClosable,
    RetainedResultReviewItem,
    Idle,
    IdleWithIntake,
    IdleUndrained,
    IdleNotStarted,
    IdleHubUnsettled
  };
  struct Case {
    Setup setup;
    bool takeover, settled, can_close, idle, closable, idle_unsettled;
  };
  // Columns are takeover, settled, can close, idle, closable, idle unsettled. A finished terminal
  // record can be taken over again, but not once its drain is done or while its item has debt 1. A
  // retained result lets the resource close without being settled, with no current item or with
  // one of kind 6, but not with one of kind 3.
  const Case cases[] = {
      {Setup::ReadyPhase4, true, false, false, false, false, false},
      {Setup::Phase4WithScoped, false, false, false, false, false, false},
      {Setup::Phase4WithCurrent, false, false, false, false, false, false},
      {Setup::Stopping, false, false, false, false, false, false},
      {Setup::Faulted, false, false, false, false, false, false},
      {Setup::Outcome, false, false, false, false, false, false},
      {Setup::PendingWrite, false, false, false, false, false, false},
      {Setup::Claim, false, false, false, false, false, false},
      {Setup::Retained, false, false, false, false, false, false},
      {Setup::RetainedResult, false, false, true, false, false, false},
      {Setup::CommandQueued, false, false, false, false, false, false},
      {Setup::HandOverRunning, false, false, false, false, false, false},
      {Setup::HandOverDone, true, false, false, false, false, false},
      {Setup::TerminalFinished, true, false, false, false, false, false},
      {Setup::TerminalDrained, false, false, false, false, false, false},
      {Setup::TerminalDebt, false, false, false, false, false, false},
      {Setup::Settled, false, true, true, false, false, false},
      {Setup::SettledUnobserved, false, false, false, false, false, false},
      {Setup::RetainedResultClosable, false, false, true, false, false, false},
      {Setup::RetainedResultReviewItem, false, false, false, false, false, false},
      {Setup::Idle, false, false, false, true, true, true},
      {Setup::IdleWithIntake, false, false, false, false, false, false},
      {Setup::IdleUndrained, false, false, false, false, false, false},
      {Setup::IdleNotStarted, false, false, false, false, false, false},
      {Setup::IdleHubUnsettled, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    ResourceFixture f;
    ApplicationResource& r = f.resource;
    r.phase = kPhaseReady;
    // Both flags are needed for a scoped context to count as over. The unobserved setup clears the
    // second one and loses settled and can close with it.
    const auto finished_scoped = [] {
      ScopedContextSlot s;
      s.finished = true;
      s.end_observed = true;
      return s;
    };
    switch (c.setup) {
      case Setup::ReadyPhase4:
        break;
      case Setup::Phase4WithScoped:
        r.scoped = ScopedContextSlot{};
        break;
      case Setup::Phase4WithCurrent:
        r.current_item = resource_item(6, 1);
        break;
      case Setup::Stopping:
        r.stopping = true;
        break;
      case Setup::Faulted:
        r.fault.kind = kFaultContract;
        break;
      case Setup::Outcome:
        r.outcome = kConflict;
        break;
      case Setup::PendingWrite:
        write_page_journal(r, plain_journal_record(resource_item(6, 1)), kPhaseReady, 0);
        break;
      case Setup::Claim:
        r.takeover_claim = TakeoverClaim{};
        break;
      case Setup::Retained:
        r.retained = RetainedState{};
        break;
      case Setup::RetainedResult:
        // An empty result still counts as one, because the predicates look at whether it is
        // present and not at its size.
        r.retained_result = std::vector<std::uint8_t>{};
        break;
      case Setup::CommandQueued:
        r.command_ring.push_back(PageTaskCommand{});
        break;
      case Setup::HandOverRunning:
        // A default sub-state counts as a hand-over in progress and blocks a takeover; one at
        // stage done no longer does.
        r.hand_over = HandOverSubState{};
        break;
      case Setup::HandOverDone:
        r.hand_over = HandOverSubState{.stage = HandOverStage::Done};
        break;
      case Setup::TerminalFinished:
      case Setup::TerminalDrained:
      case Setup::TerminalDebt:
        r.phase = kPhaseTerminal;
        r.scoped = finished_scoped();
        r.current_item = resource_item(6, 1, c.setup == Setup::TerminalDebt ? 1 : 0);
        r.drain_done = c.setup == Setup::TerminalDrained;
        break;
      case Setup::Settled:
      case Setup::SettledUnobserved:
        r.current_item = resource_item(4, 1);
        r.scoped = finished_scoped();
        r.scoped->end_observed = c.setup == Setup::Settled;
        break;
      case Setup::RetainedResultClosable:
      case Setup::RetainedResultReviewItem:
        r.retained_result = std::vector<std::uint8_t>{};
        r.current_item = resource_item(c.setup == Setup::RetainedResultClosable ? 6 : 3, 1);
        break;
      case Setup::Idle:
      case Setup::IdleWithIntake:
      case Setup::IdleUndrained:
      case Setup::IdleNotStarted:
      case Setup::IdleHubUnsettled:
        // The idle setups start from a complete idle record, and each variant takes away or adds
        // one thing: recovery not started, group state not set, a message in the intake, or a
        // scoped context that has not finished.
        r.recovery.started = c.setup != Setup::IdleNotStarted;
        if (c.setup != Setup::IdleHubUnsettled) {
          f.group->state.with([](GroupState& s) { s = GroupState{2, true}; });
        }
        if (c.setup == Setup::IdleWithIntake) r.intake = HubEvent{};
        if (c.setup == Setup::IdleUndrained) r.scoped = ScopedContextSlot{};
        // Idle records are past their takeovers: keep them out of the takeover row.
        r.phase = kPhaseClosing;
        break;
    }
    // Every row is checked against all six predicates, so a change that widens one of them also
    // fails in the rows meant for the others.
    EXPECT_EQ(resource_ready_for_takeover(r), c.takeover) << int(c.setup);
    EXPECT_EQ(resource_settled(r), c.settled) << int(c.setup);
    EXPECT_EQ(resource_can_close(r), c.can_close) << int(c.setup);
    EXPECT_EQ(resource_idle(r), c.idle) << int(c.setup);
    EXPECT_EQ(resource_closable(r), c.closable) << int(c.setup);
    EXPECT_EQ(resource_idle_unsettled(r), c.idle_unsettled) << int(c.setup);
  }
}

}  // namespace
}  // namespace nomvel::app::work_resources
