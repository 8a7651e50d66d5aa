// Media operations and captures on records of the real registry: the refusals of a media operation in step order,
// its validity, the capture slot's begin, settle and clear, and the capture's small record operations.

#include "nomvel/agentic/observation/page_media.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "observation/page_registry_fixture.hpp"

namespace page_media_test {

using namespace page_registry_testing;
using policy::MediaElement;

// With the registry's counter here there is no next command number, so a begin has to refuse with
// Overflow.
constexpr std::uint64_t kSequenceMax = std::numeric_limits<std::uint64_t>::max();

// A ready page on a clock moved away from its start, with helpers that make media items matching
// it. The guard's initializer advances the clock before the record is opened, so guard must stay
// declared before identity.
struct MediaFixture : PageRegistryFixture {
  std::shared_ptr<policy::PageRecordGuard> guard = later_hold();
  PageRecordIdentity identity = ready(1, 3, guard);

  // Away from the clock's epoch, so that no engine millisecond reads 0.
  std::shared_ptr<policy::PageRecordGuard> later_hold() {
    clock.advance(100s);
    return hold_for(1);
  }

  SharedPageRecord& page() { return record(identity); }
  // Media deadlines are whole monotonic milliseconds while the registry takes instants; this
  // converts the same clock reading, so that both can be used side by side.
  std::uint64_t now_ms() { return policy::monotonic_ms(now()); }

  // Makes an item that fits this page in each field a guarded operation compares: the guard's four
  // identity values, the caller's page id and the record's handle. The slot number keeps the items
  // of one request apart. Tests then spoil single fields.
  MediaElement item(std::uint16_t slot) {
    MediaElement made;
    made.key.slot = slot;
    made.key.identity[0] = static_cast<std::uint8_t>(slot);
    made.page = policy::GuardIdentity{guard->first, guard->second, guard->third, guard->sequence};
    made.page_id = identity.caller_page;
    made.record_handle = identity.sequence;
    return made;
  }
  std::vector<MediaElement> items(std::uint16_t count) {
    std::vector<MediaElement> made;
    // Slots count from 1, so items(3) holds slots 1, 2 and 3 at indexes 0, 1 and 2.
    for (std::uint16_t n = 1; n <= count; ++n) made.push_back(item(n));
    return made;
  }

  // The window is relative and the call wants an absolute deadline: a window of 0 gives a deadline
  // equal to now.
  MediaOperationReply begin(std::vector<MediaElement> asked, bool with_guard, std::uint64_t window_ms = 5'000) {
    return begin_media_operation(registry, identity, std::move(asked), with_guard, now(), now_ms() + window_ms);
  }
};

// Rows stand in the order of the checks, and each spoils a request that would otherwise start. As
// with present, refusals found before the counter is advanced leave it alone, and those about the
// record spend a number.
TEST(MediaOperationBegin, RefusesInStepOrder) {
  struct Case {
    const char* name;
    // Receives the items as well as the fixture, because some rows spoil the request and others
    // the record.
    std::function<void(MediaFixture&, std::vector<MediaElement>&)> arrange;
    bool with_guard;
    std::uint64_t window_ms;
    PageRecordRefusal refusal;
    bool counted;
  };
  using Items = std::vector<MediaElement>;
  const auto none = [](MediaFixture&, Items&) {};
  // A guarded operation needs the engine's view on this page. Guarded rows that test something
  // else set it, so that the missing view is not what refuses them.
  const auto viewed = [](MediaFixture& f, Items&) { f.page().engine_view = 1; };
  // The limits are 1 to 12 items and a deadline more than 0 and at most 8,000 ms ahead. The rows
  // use 0 and 13 items, and 0 and 8,001 ms; the accepting test below uses 12 items and 8,000 ms.
  const Case cases[] = {
      {"map closed", [](MediaFixture& f, Items&) { f.registry.closed = true; }, false, 5'000, PageRecordRefusal::Closed,
       false},
      {"no items", [](MediaFixture&, Items& items) { items.clear(); }, false, 5'000, PageRecordRefusal::Refused, false},
      {"13 items", [](MediaFixture& f, Items& items) { items = f.items(13); }, false, 5'000, PageRecordRefusal::Refused,
       false},
      {"a deadline equal to now", none, false, 0, PageRecordRefusal::Refused, false},
      {"a deadline 8,001 ms ahead", none, false, 8'001, PageRecordRefusal::Refused, false},
      {"an item without page id", [](MediaFixture&, Items& items) { items[1].page_id.reset(); }, false, 5'000,
       PageRecordRefusal::Refused, false},
      {"an item of another page", [](MediaFixture&, Items& items) { items[1].page_id = id(9, 0xCA); }, false, 5'000,
       PageRecordRefusal::Refused, false},
      {"counter at its maximum", [](MediaFixture& f, Items&) { f.registry.sequence = kSequenceMax; }, false, 5'000,
       PageRecordRefusal::Overflow, false},
      {"another key", [](MediaFixture& f, Items&) { f.identity.key = id(9); }, false, 5'000,
       PageRecordRefusal::NotFound, true},
      {"state not 1", [](MediaFixture& f, Items&) { f.page().state = PageRecordState::WithPerson; }, false, 5'000,
       PageRecordRefusal::WrongState, true},
      {"a pending operation",
       [](MediaFixture& f, Items&) {
         // Another media operation still waiting for the engine: a page takes one command at a
         // time.
         f.page().pending = PageCommand{f.identity, std::nullopt, 1, PageCommandKind::Media};
       },
       false, 5'000, PageRecordRefusal::WrongState, true},
      {"not live", [](MediaFixture& f, Items&) { f.page().end_reason = PageRecordEndReason::Failed; }, false, 5'000,
       PageRecordRefusal::WrongState, true},
      {"an engine operation in flight",
       [](MediaFixture& f, Items&) { f.page().engine_operation = std::make_shared<const PageEngineOperation>(); },
       false, 5'000, PageRecordRefusal::WrongState, true},
      {"usable unset", [](MediaFixture& f, Items&) { f.page().target_available = false; }, false, 5'000,
       PageRecordRefusal::WrongState, true},
      {"with guard: no guard",
       [](MediaFixture& f, Items&) {
         // Without this line the row would prove nothing: a view elsewhere is answered with the
         // same Refused.
         f.page().engine_view = 1;
         f.page().hold.reset();
       },
       true, 5'000, PageRecordRefusal::Refused, true},
      {"with guard: the guard not in use",
       [](MediaFixture& f, Items&) {
         f.page().engine_view = 1;
         // The guard is still attached here, but the record does not count it as in use, and that
         // is refused as well.
         f.page().guard_use = 0;
       },
       true, 5'000, PageRecordRefusal::Refused, true},
      {"with guard: an item of a page the guard does not hold",
       [](MediaFixture& f, Items& items) {
         f.page().engine_view = 1;
         // A single item out of three is enough to refuse the whole request.
         items[2].page.second = id(0x7D);
       },
       true, 5'000, PageRecordRefusal::Refused, true},
      {"with guard: the guard ended",
       [](MediaFixture& f, Items&) {
         f.page().engine_view = 1;
         // The guard object is still there and still attached, but its state has moved to an end.
         policy::advance_page_record_state(*f.guard, policy::kGuardEndContextCancelled);
       },
       true, 5'000, PageRecordRefusal::Refused, true},
      {"with guard: an item naming another handle",
       [](MediaFixture& f, Items& items) {
         f.page().engine_view = 1;
         // The item names the right page and the wrong record handle. Both must fit, or an item
         // from an earlier record of the same page would pass.
         items[0].record_handle += 1;
       },
       true, 5'000, PageRecordRefusal::Refused, true},
      // Live for half a millisecond more: no whole millisecond is left under it.
      {"with guard: no time left",
       [](MediaFixture& f, Items&) {
         f.page().engine_view = 1;
         // Only the guard's instant is moved; its separate millisecond deadline stays. Half a
         // millisecond rounds down to 0 whole milliseconds, hence DeadlinePassed and not Refused.
         f.guard->deadline = f.now() + 500us;
       },
       true, 5'000, PageRecordRefusal::DeadlinePassed, true},
      {"with guard: the engine's view elsewhere", none, true, 5'000, PageRecordRefusal::Refused, true},
      {"a clock 1 ms earlier", [](MediaFixture& f, Items&) { f.page().clock_mark = f.now() + 1ms; }, false, 5'000,
       PageRecordRefusal::Ended, true},
      {"with guard: a clock 1 ms earlier",
       [viewed](MediaFixture& f, Items& items) {
         // The view is set first, because a view elsewhere would answer Refused and hide the
         // clock's Ended.
         viewed(f, items);
         f.page().clock_mark = f.now() + 1ms;
       },
       true, 5'000, PageRecordRefusal::Ended, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaFixture f;
    // One row changes f.identity to a key without a record; this copy still finds the real one for
    // the checks before and after.
    const PageRecordIdentity original = f.identity;
    // Three items, because rows reach into indexes 0, 1 and 2.
    std::vector<MediaElement> asked = f.items(3);
    c.arrange(f, asked);
    const std::uint64_t before = f.registry.sequence;
    // Compared and not just tested for empty, because one row plants a pending command that must
    // survive the refusal.
    const std::optional<PageCommand> pending = f.record(original).pending;
    const auto reply = f.begin(std::move(asked), c.with_guard, c.window_ms);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.refusal);
    EXPECT_EQ(f.registry.sequence, c.counted ? before + 1 : before);
    EXPECT_EQ(f.record(original).pending, pending) << "nothing pending was added";
  }
}

// Both upper limits at once, 12 items and 8,000 ms, then the two ways in which the page becomes
// free again.
TEST(MediaOperationBegin, AcceptsTwelveItemsAndHoldsThePageUntilTheEngineAnswers) {
  MediaFixture f;
  const auto reply = f.begin(f.items(12), false, 8'000);
  ASSERT_TRUE(reply) << static_cast<int>(reply.error());
  const MediaOperation& operation = reply->operation;
  EXPECT_EQ(operation.deadline_ms, f.now_ms() + 8'000);
  EXPECT_EQ(operation.count, 12);
  EXPECT_EQ(operation.items, f.items(12));
  EXPECT_FALSE(operation.guard) << "an unguarded operation keeps no guard";
  ASSERT_TRUE(f.page().pending);
  // The begin has just taken its number, so the counter's present value is the number the command
  // carries.
  EXPECT_EQ(*f.page().pending, (PageCommand{f.identity, std::nullopt, f.registry.sequence, PageCommandKind::Media}));
  EXPECT_EQ(operation.pending, *f.page().pending);
  EXPECT_EQ(reply->envelope.command, *f.page().pending);
  // Busy meanwhile: nothing else starts on the page.
  EXPECT_EQ(f.begin(f.items(1), false).error(), PageRecordRefusal::WrongState);
  // A lease is refused too, not just a second media operation.
  EXPECT_FALSE(lease_page_record(f.registry, f.identity, kLeaseToken, f.now(), f.later(60s)));
  // The engine's answer frees the page, whatever it says.
  const PageOutcomeEffect effect =
      apply_page_outcome(f.registry, page_command_outcome(reply->envelope, kOutcomeCancelled), f.now());
  // Even a cancelled outcome leads back to ready. A cancelled take-back, in contrast, ends its
  // record.
  EXPECT_EQ(effect.kind, PageOutcomeEffectKind::RecordReady);
  EXPECT_EQ(f.page().state, PageRecordState::Ready);
  EXPECT_FALSE(f.page().pending);
  // An operation the engine never got frees the page as well.
  auto again = f.begin(f.items(1), false);
  ASSERT_TRUE(again);
  // Withdrawing undoes the begin without any engine outcome, so a command that could not be
  // delivered does not block the page for good.
  EXPECT_EQ(withdraw_page_command(f.registry, again->envelope, 1).kind, PageOutcomeEffectKind::CommandWithdrawn);
  EXPECT_EQ(f.page().state, PageRecordState::Ready);
  EXPECT_FALSE(f.page().pending);
}

// The guard keeps its deadline in two forms, an instant and a millisecond count, and either may be
// the earlier. In the second row the choices are 5,000, 3,000 and 60,000 ms ahead, so the
// operation gets 3,000.
TEST(MediaOperationBegin, UnderTheGuardTheDeadlineIsTheEarliestOfTheGuardsAndTheGivenOne) {
  struct Case {
    const char* name;
    std::chrono::milliseconds guard_instant_left;
    std::uint64_t guard_ms_left;
    std::uint64_t window_ms;
    std::uint64_t deadline_after_ms;
  };
  const Case cases[] = {
      {"the given one", 60s, 60'000, 5'000, 5'000},
      {"the guard's instant", 3s, 60'000, 5'000, 3'000},
      {"the guard's milliseconds", 60s, 2'000, 5'000, 2'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaFixture f;
    // Needed for any guarded begin to be accepted.
    f.page().engine_view = 1;
    // Both forms are set separately, so that each row can make a different one the earliest.
    f.guard->deadline = f.now() + c.guard_instant_left;
    f.guard->deadline_ms = f.now_ms() + c.guard_ms_left;
    const auto reply = f.begin(f.items(2), true, c.window_ms);
    ASSERT_TRUE(reply) << static_cast<int>(reply.error());
    EXPECT_EQ(reply->operation.deadline_ms, f.now_ms() + c.deadline_after_ms);
    // The operation shares the guard itself, not a copy, so a later change of the guard is seen by
    // the validity check.
    EXPECT_EQ(reply->operation.guard, f.guard);
    // The request slot is reached through with(), which hands it to the lambda; the guard is
    // copied out, and the result has to be unwrapped before it is compared.
    const auto slot_guard = reply->operation.state->slot.with([](policy::MediaRequestSlot& s) { return s.guard; });
    EXPECT_EQ(*slot_guard, f.guard);
  }
}

// Validity is worked out afresh at each call from the operation, the identity and the given time.
// An operation that was accepted can therefore stop being valid without anyone telling it.
TEST(MediaOperationValid, UntilItsDeadlineCloseOrTheGuardMoving) {
  struct Case {
    const char* name;
    bool with_guard;
    // May alter the fixture, the operation or the identity that is asked about, one per row.
    std::function<void(MediaFixture&, MediaOperation&, PageRecordIdentity&)> change;
    std::uint64_t after_ms;
    bool valid;
  };
  using Change = std::function<void(MediaFixture&, MediaOperation&, PageRecordIdentity&)>;
  const Change none = [](MediaFixture&, MediaOperation&, PageRecordIdentity&) {};
  // The deadline itself is outside: with a window of 5,000 ms, 4,999 ms later is valid and 5,000
  // is not. Under a guard, a move of its deadline by 1 ms is enough to end the validity, even
  // though the move is to a later time.
  const Case cases[] = {
      {"just before its deadline", false, none, 4'999, true},
      {"at its deadline", false, none, 5'000, false},
      {"after close", false,
       [](MediaFixture&, MediaOperation& op, PageRecordIdentity&) { policy::close_media_operation(*op.state); }, 0,
       false},
      {"for another key", false, [](MediaFixture&, MediaOperation&, PageRecordIdentity& key) { key.key = id(9); }, 0,
       false},
      {"with guard", true, none, 0, true},
      {"with guard once the guard ended", true,
       [](MediaFixture& f, MediaOperation&, PageRecordIdentity&) {
         policy::advance_page_record_state(*f.guard, policy::kGuardEndReleased);
       },
       0, false},
      {"with guard once its deadline moved", true,
       [](MediaFixture& f, MediaOperation&, PageRecordIdentity&) { f.guard->deadline_ms += 1; }, 0, false},
      {"with guard and an item of another handle", true,
       [](MediaFixture&, MediaOperation& op, PageRecordIdentity&) { op.items[0].record_handle += 1; }, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaFixture f;
    f.page().engine_view = 1;
    auto reply = f.begin(f.items(2), c.with_guard, 5'000);
    ASSERT_TRUE(reply);
    // A copy, so a row can ask about another key while the fixture still names its own record.
    PageRecordIdentity key = f.identity;
    c.change(f, reply->operation, key);
    // Time is passed as a number, so the rows for later moments need not advance the clock.
    EXPECT_EQ(media_operation_valid(reply->operation, key, f.now_ms() + c.after_ms), c.valid);
  }
}

// ---- The capture slot -----------------------------------------------------------------------------------------------

// The page's target state as the page agents would report it; the test sets what it answers.
class ScriptedTargets final : public PageTargetSource {
 public:
  // Refuses until a test gives it a target; CaptureFixture sets it to the current one.
  std::expected<CapturedPageTarget, PageRecordRefusal> answer = std::unexpected(PageRecordRefusal::NotFound);
  std::expected<CapturedPageTarget, PageRecordRefusal> page_target_state(SharedPageRegistry&, const PageCaptureRequest&,
                                                                         std::uint64_t) const override {
    // The registry, the request and the time are ignored, so a refusal seen in a test comes from
    // this answer or from begin_page_capture itself.
    return answer;
  }
};

// A leased page with an engine operation in flight and a target that fits it, ready for a capture
// to begin. The order of the members matters: the request uses identity and owner, and the target
// reads the record.
struct CaptureFixture : MediaFixture {
  // The lease comes first because a capture belongs to a leased page; a record put back to Ready
  // is later not confirmed.
  RegistryPageLease lease = leased(identity);
  // Owners are compared as pointers: a second make_shared<int>(1) holds the same value and still
  // counts as another owner.
  std::shared_ptr<const void> owner = std::make_shared<int>(1);
  // The operation ends 2,000 ms from now and the target 1,000 ms from now. The operation has to
  // outlast the target, or the capture is refused.
  PageCaptureRequest request{identity, PageEngineOperation{id(0x44), owner, 7, now_ms() + 2'000}};
  CapturedPageTarget target = current_target();
  ScriptedTargets targets;

  CaptureFixture() {
    // The flag must be 1 for a capture to begin, and beginning one spends it.
    page().usable_companion = 1;
    // The record and the request hold equal operations; the settle tests replace the record's to
    // break that match.
    page().engine_operation = std::make_shared<const PageEngineOperation>(request.operation);
    targets.answer = target;
  }

  // Describes the page as it stands: its present generations and a time span that starts now and
  // ends 1,000 ms later.
  CapturedPageTarget current_target() {
    CapturedPageTarget made;
    made.page = identity;
    made.capture = id(0x33);
    made.navigation_generation = page().navigation_generation;
    made.document_generation = page().document_generation;
    made.not_before_ms = now_ms();
    made.deadline_ms = now_ms() + 1'000;
    return made;
  }

  // The caller's target goes in beside the source, whose own answer must equal it. A row that
  // changes just f.target therefore tests that comparison.
  std::expected<PageCaptureBegun, PageCaptureRefused> begin() {
    return begin_page_capture(registry, targets, request, target, now());
  }

  // The generations are read from the page at the time of the call, so the result fits until the
  // page or the result is changed.
  PageCaptureResult result_of(const CapturedPageTarget& captured) {
    return PageCaptureResult{captured.page,
                             captured.capture,
                             page().navigation_generation,
                             page().document_generation,
                             std::make_shared<const std::string>("png"),
                             std::nullopt};
  }
};

// In each row the caller gets its target back with the error, and the record's slot stays empty.
TEST(PageCaptureBegin, RefusesInStepOrderAndHandsTheTargetBack) {
  struct Case {
    const char* name;
    std::function<void(CaptureFixture&)> arrange;
    PageRecordRefusal code;
  };
  const Case cases[] = {
      {"the target state refuses",
       [](CaptureFixture& f) { f.targets.answer = std::unexpected(PageRecordRefusal::Ended); },
       PageRecordRefusal::Ended},
      {"another page", [](CaptureFixture& f) { f.request.page.key = id(9); }, PageRecordRefusal::NotFound},
      {"a pending action", [](CaptureFixture& f) { f.page().action_request = PageActionRequest{}; },
       PageRecordRefusal::Busy},
      {"companion flag not 1", [](CaptureFixture& f) { f.page().usable_companion = 2; }, PageRecordRefusal::NotFound},
      {"a target unlike the current one", [](CaptureFixture& f) { f.target.deadline_ms -= 1; },
       PageRecordRefusal::NotFound},
      {"a generation unlike the target's",
       [](CaptureFixture& f) {
         // The target and the source's answer are changed together, so that they still agree and
         // the page's own generation is what differs.
         f.target.document_generation += 1;
         f.targets.answer = f.target;
       },
       PageRecordRefusal::NotFound},
      {"before the not-before time",
       [](CaptureFixture& f) {
         // One millisecond after now: the target's time has not begun yet.
         f.target.not_before_ms += 1;
         f.targets.answer = f.target;
       },
       PageRecordRefusal::DeadlinePassed},
      {"at the target's deadline",
       [](CaptureFixture& f) {
         // A deadline equal to now is already over.
         f.target.deadline_ms = f.now_ms();
         f.targets.answer = f.target;
       },
       PageRecordRefusal::DeadlinePassed},
      {"a target deadline after the request's",
       [](CaptureFixture& f) { f.request.operation.deadline_ms = f.target.deadline_ms - 1; },
       PageRecordRefusal::DeadlinePassed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureFixture f;
    c.arrange(f);
    const auto begun = f.begin();
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().code, c.code);
    EXPECT_EQ(begun.error().target, f.target);
    EXPECT_FALSE(f.page().capture);
  }
}

TEST(PageCaptureBegin, AcceptedClearsTheCompanionFlagAndFillsTheSlot) {
  CaptureFixture f;
  const auto begun = f.begin();
  ASSERT_TRUE(begun) << static_cast<int>(begun.error().code);
  // The flag drops to 0 when the capture begins, not when it settles.
  EXPECT_EQ(f.page().usable_companion, 0);
  EXPECT_EQ(begun->target, f.target);
  CapturedPageTarget expected = f.target;
  // The captured target differs from the one given in a single field: it now carries the engine
  // operation. The target handed back beside it stays as the caller gave it.
  expected.operation = f.request.operation;
  EXPECT_EQ(begun->captured, expected);
  ASSERT_TRUE(f.page().capture);
  EXPECT_EQ(f.page().capture->target, expected);
  EXPECT_EQ(f.page().capture->completion, begun->handle.completion) << "one cell, referenced twice";
  // The two owners are the slot and the handle, so a completion set through one is seen through
  // the other.
  EXPECT_EQ(begun->handle.completion.use_count(), 2);
  EXPECT_EQ(begun->handle.capture, f.target.capture);
  EXPECT_EQ(f.begin().error().code, PageRecordRefusal::NotFound) << "the companion flag is spent";
}

// Settling a capture that is in its slot succeeds even if the page has changed: the result comes
// back, the slot is emptied, and confirmed alone tells whether the image still stands for the
// page.
TEST(PageCaptureSettle, ConfirmedOnlyWhileNothingAboutThePageMoved) {
  struct Case {
    const char* name;
    std::function<void(CaptureFixture&, PageCaptureResult&)> change;
    bool confirmed;
  };
  // Makes a change that puts an edited copy of the operation into the record. The edit is captured
  // by value because the returned lambda is used long after this call. In the deadline row, now +
  // 2,000 minus 2,000 gives a deadline equal to now, which no longer confirms.
  const auto operation_with = [](std::function<void(PageEngineOperation&)> edit) {
    return [edit](CaptureFixture& f, PageCaptureResult&) {
      PageEngineOperation other = f.request.operation;
      edit(other);
      f.page().engine_operation = std::make_shared<const PageEngineOperation>(other);
    };
  };
  const Case cases[] = {
      {"as it was", [](CaptureFixture&, PageCaptureResult&) {}, true},
      {"the map closed", [](CaptureFixture& f, PageCaptureResult&) { f.registry.closed = true; }, false},
      {"the record not live",
       [](CaptureFixture& f, PageCaptureResult&) { f.page().end_reason = PageRecordEndReason::Failed; }, false},
      {"control state not 6", [](CaptureFixture& f, PageCaptureResult&) { f.page().state = PageRecordState::Ready; },
       false},
      {"no engine operation", [](CaptureFixture& f, PageCaptureResult&) { f.page().engine_operation.reset(); }, false},
      {"another engine operation", operation_with([](PageEngineOperation& op) { op.identity = id(0x45); }), false},
      {"another owner", operation_with([](PageEngineOperation& op) { op.owner = std::make_shared<int>(1); }), false},
      {"another handle", operation_with([](PageEngineOperation& op) { op.handle += 1; }), false},
      {"at the engine operation's deadline",
       operation_with([](PageEngineOperation& op) { op.deadline_ms = op.deadline_ms - 2'000; }), false},
      {"usable unset", [](CaptureFixture& f, PageCaptureResult&) { f.page().target_available = false; }, false},
      {"another navigation generation",
       [](CaptureFixture&, PageCaptureResult& result) { result.navigation_generation += 1; }, false},
      {"another document generation",
       [](CaptureFixture&, PageCaptureResult& result) { result.document_generation += 1; }, false},
      {"a clock that went back", [](CaptureFixture& f, PageCaptureResult&) { f.page().clock_mark = f.now() + 1ms; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureFixture f;
    const auto begun = f.begin();
    ASSERT_TRUE(begun);
    // Built before the change, so it describes the page as it was captured, and the rows for
    // generations can edit the result itself.
    PageCaptureResult result = f.result_of(begun->captured);
    c.change(f, result);
    const auto settled = settle_page_capture(f.registry, result, f.now());
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->confirmed, c.confirmed);
    // The image is handed on even without a confirmation.
    EXPECT_EQ(settled->result.image, result.image);
    EXPECT_FALSE(f.page().capture) << "the slot is emptied";
  }
}

TEST(PageCaptureSettle, AnotherCaptureIsRefusedAndStates10And11SurviveTheClockCheck) {
  CaptureFixture f;
  const auto begun = f.begin();
  ASSERT_TRUE(begun);
  PageCaptureResult other = f.result_of(begun->captured);
  // The same page under another capture's identity: neither settling nor clearing may touch the
  // slot, which still belongs to the first capture.
  other.capture = id(0x34);
  EXPECT_EQ(settle_page_capture(f.registry, other, f.now()).error(), PageRecordRefusal::NotFound);
  EXPECT_EQ(clear_page_capture(f.registry, other).error(), PageRecordRefusal::NotFound);
  EXPECT_TRUE(f.page().capture);

  // A clock that went back would normally end a record. In these two states the capture is still
  // settled, unconfirmed, and the state stays as it is.
  for (const PageRecordState closing : {PageRecordState::Retiring, PageRecordState::Finished}) {
    CaptureFixture g;
    const auto started = g.begin();
    ASSERT_TRUE(started);
    g.page().state = closing;
    g.page().clock_mark = g.now() + 1ms;
    const auto settled = settle_page_capture(g.registry, g.result_of(started->captured), g.now());
    ASSERT_TRUE(settled);
    EXPECT_FALSE(settled->confirmed);
    EXPECT_EQ(g.page().state, closing);
  }
}

// Clearing gives back the captured target and judges nothing, so it needs no time. After it, a
// late clear or settle of the same capture finds an empty slot and gets NotFound.
TEST(PageCaptureClear, EmptiesTheSlotOfItsOwnCaptureOnly) {
  CaptureFixture f;
  const auto begun = f.begin();
  ASSERT_TRUE(begun);
  const PageCaptureResult result = f.result_of(begun->captured);
  const auto cleared = clear_page_capture(f.registry, result);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->capture, f.target.capture);
  EXPECT_FALSE(f.page().capture);
  EXPECT_EQ(clear_page_capture(f.registry, result).error(), PageRecordRefusal::NotFound);
  EXPECT_EQ(settle_page_capture(f.registry, result, f.now()).error(), PageRecordRefusal::NotFound);
}

TEST(PageCaptureRecords, MergeJoinExtractAndTheCompletionTakenOnce) {
  CapturedPageTarget first;
  first.page.key = id(1);
  first.capture = id(0x33);
  first.deadline_ms = 10;
  CapturedPageTarget same = first;
  // Differs from first in the deadline alone, so it still names the same capture of the same page.
  same.deadline_ms = 20;
  CapturedPageTarget other_capture = first;
  other_capture.capture = id(0x34);
  CapturedPageTarget other_page = first;
  other_page.page.key = id(2);

  // Two records match when both page and capture are equal. The first is kept whole, so the
  // deadline stays 10 and the 20 is dropped; if either part differs, both are kept in the order
  // given.
  EXPECT_EQ(merge_capture_records(first, same), std::vector<CapturedPageTarget>{first});
  EXPECT_EQ(merge_capture_records(first, other_capture), (std::vector<CapturedPageTarget>{first, other_capture}));
  EXPECT_EQ(merge_capture_records(first, other_page).size(), 2U);

  PageCaptureResult result{first.page, first.capture, 1, 1, nullptr, std::nullopt};
  const auto joined = join_capture_result(first, result);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->record, first);
  // Without a match nothing is lost: the error returns both parts, and the result has no record
  // attached.
  const auto apart = join_capture_result(other_capture, result);
  ASSERT_FALSE(apart);
  EXPECT_EQ(apart.error().first, other_capture);
  EXPECT_FALSE(apart.error().second.record);

  auto holder = std::make_shared<CapturedPageTarget>(first);
  const auto kept_elsewhere = holder;
  // Empties the caller's pointer whether or not others share the record; the holder above has a
  // second owner on purpose.
  EXPECT_EQ(extract_capture_record(holder), first);
  EXPECT_FALSE(holder);
  EXPECT_EQ(*kept_elsewhere, first) << "another holder's record is copied, not moved out";
  std::shared_ptr<CapturedPageTarget> empty;
  // A null holder gives nothing back.
  EXPECT_FALSE(extract_capture_record(empty));

  PageCaptureHandle handle = new_capture_handle(first);
  EXPECT_EQ(handle.capture, first.capture);
  // Asking before a result is set takes nothing away: the cell can still be completed and taken
  // afterwards.
  EXPECT_EQ(take_capture_completion(handle).kind, policy::CompletionTake::Unset);
  ASSERT_TRUE(policy::set_completion(*handle.completion, 1));
  // The 1 that was set comes out as true, once; the next attempt reports Lost and not Unset, so a
  // spent completion can be told from one that never arrived.
  EXPECT_EQ(take_capture_completion(handle), (policy::CompletionTaken{policy::CompletionTake::Taken, true}));
  EXPECT_EQ(take_capture_completion(handle).kind, policy::CompletionTake::Lost);
}

}  // namespace page_media_test
