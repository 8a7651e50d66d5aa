// Handing a Work page to the person and back through the real registry: the refusals of present and continue in
// their order, the engine's confirmations, the clock check and the two queries.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "nomvel/agentic/observation/hand_over_holds.hpp"
#include "nomvel/agentic/policy/wake_cells.hpp"
#include "observation/page_registry_fixture.hpp"

namespace {

using namespace page_registry_testing;

// Planted in the registry's counter or in a navigation generation, this value leaves no room for
// one more step, so the overflow paths are reached without counting up to them.
constexpr std::uint64_t kHandOverMax = std::numeric_limits<std::uint64_t>::max();
// Under a listed suffix, so that its subdomains share its registrable domain.
constexpr std::string_view kHandOverSite = "https://shop.example.com/cart?step=1";

// One fresh registry with one page opened at kHandOverSite and confirmed ready. Members initialize
// in declaration order, and ready_at_site() puts the guard into the open request, so guard must
// stay declared before identity.
struct HandOverFixture : PageRegistryFixture {
  // The test keeps its own reference to the guard, so that its state can still be read after the
  // record has released or failed it.
  std::shared_ptr<policy::PageRecordGuard> guard = hold_for(1, kHandOverSite);
  PageRecordIdentity identity = ready_at_site();

  // Takes the record to ready by the ordinary route: an open request, then the engine's opened
  // outcome. The checks are EXPECT and not ASSERT because an ASSERT cannot return from a function
  // that yields a value; a failed open gives an empty identity instead.
  PageRecordIdentity ready_at_site() {
    PageOpenRequest request = open_request(1, 3, kHandOverSite);
    request.hold = guard;
    auto envelope = open_page_record(registry, std::move(request));
    EXPECT_TRUE(envelope);
    if (!envelope) return {};
    // The identity and the start URL are copied out first, because the envelope is moved into the
    // outcome two statements further on.
    const PageRecordIdentity opened = envelope->command.record;
    SharedUrl landed = envelope->start_url;
    EXPECT_EQ(apply_page_outcome(registry, page_opened_outcome(std::move(*envelope), landed), now()).kind,
              PageOutcomeEffectKind::RecordReady);
    return opened;
  }

  SharedPageRecord& page() { return record(identity); }
  // The region carries tag 1, the tag under which the reply repeats it, and the final argument 1
  // comes back as the presentation's sign_in.
  PageControlReply present(PageInstant deadline) {
    return present_page_to_person(registry, identity, policy::PageRegion{1, 10, 20, 300, 400}, now(), deadline, 1);
  }
  // Sixty seconds is the deadline the other tests count on: advancing the clock by 60s after this
  // call lands exactly on it.
  PageControlReply present() { return present(later(60s)); }

  // Presented and confirmed: the person has the page.
  void with_person() {
    // An ASSERT that fails here leaves this helper only, and the calling test runs on with a page
    // that was never handed over.
    auto reply = present();
    ASSERT_TRUE(reply);
    EXPECT_EQ(apply_page_outcome(registry, page_command_outcome(reply->envelope, kOutcomeHandedToPerson), now()).kind,
              PageOutcomeEffectKind::HandedOver);
  }
  // Continued: the engine is giving the page back.
  PageCommandEnvelope continuing() {
    // Runs both earlier steps first, since continuing is refused until the engine has confirmed
    // the hand-over. The returned envelope is the take-back command whose outcome the caller then
    // applies; the record waits in TakingBack.
    with_person();
    auto reply = continue_after_person(registry, identity, now());
    EXPECT_TRUE(reply);
    return reply ? reply->envelope : PageCommandEnvelope{};
  }
};

// Rows stand in the order in which the checks run. Each starts from a page that could be presented
// and spoils one thing, so the refusal names that check alone.
TEST(PagePresent, RefusesInStepOrder) {
  struct Case {
    const char* name;
    std::function<void(HandOverFixture&)> arrange;
    // Added to the clock reading taken after arrange: 0 ms gives a deadline equal to now, which
    // already counts as passed.
    std::chrono::milliseconds deadline_after;
    PageRecordRefusal refusal;
    // Whether the refusal still spends a registry sequence number. The checks on the map, the
    // deadline and the counter itself come before the number is taken; those on the record come
    // after it.
    bool counted;
  };
  // The deadline may lie more than 0 and at most 540,000 ms ahead. The rows with 0 and 540,001 ms
  // sit just outside that span, and AcceptsWithinTheSpanAndHandsThePageOver takes 540,000 itself.
  const Case cases[] = {
      {"map closed", [](HandOverFixture& f) { f.registry.closed = true; }, 60s, PageRecordRefusal::Closed, false},
      {"deadline equal to now", [](HandOverFixture&) {}, 0ms, PageRecordRefusal::DeadlinePassed, false},
      {"deadline 540,001 ms ahead", [](HandOverFixture&) {}, 540'001ms, PageRecordRefusal::DeadlinePassed, false},
      {"counter at its maximum", [](HandOverFixture& f) { f.registry.sequence = kHandOverMax; }, 60s,
       PageRecordRefusal::Overflow, false},
      {"another key", [](HandOverFixture& f) { f.identity.key = id(9); }, 60s, PageRecordRefusal::NotFound, true},
      {"another owner", [](HandOverFixture& f) { f.identity.owner = std::make_shared<const RegistryOwnerToken>(); },
       60s, PageRecordRefusal::NotFound, true},
      {"clock 1 ms earlier", [](HandOverFixture& f) { f.page().clock_mark = f.now() + 1ms; }, 60s,
       PageRecordRefusal::Ended, true},
      {"not live", [](HandOverFixture& f) { f.page().end_reason = PageRecordEndReason::Cancelled; }, 60s,
       PageRecordRefusal::Ended, true},
      {"state not 1", [](HandOverFixture& f) { f.page().state = PageRecordState::Leased; }, 60s,
       PageRecordRefusal::WrongState, true},
      {"a pending operation",
       [](HandOverFixture& f) {
         // The kind of command does not matter here: a lease that is still pending blocks a
         // presentation as well.
         f.page().pending = PageCommand{f.identity, std::nullopt, 1, PageCommandKind::Lease};
       },
       60s, PageRecordRefusal::WrongState, true},
      {"an action or engine request", [](HandOverFixture& f) { f.page().hand_over_item = std::make_shared<int>(0); },
       60s, PageRecordRefusal::WrongState, true},
      {"an engine operation in flight",
       [](HandOverFixture& f) { f.page().engine_operation = std::make_shared<const PageEngineOperation>(); }, 60s,
       PageRecordRefusal::WrongState, true},
      {"a capture in its slot", [](HandOverFixture& f) { f.page().capture.emplace(); }, 60s,
       PageRecordRefusal::WrongState, true},
      {"an existing presentation", [](HandOverFixture& f) { f.page().presentation.emplace(); }, 60s,
       PageRecordRefusal::WrongState, true},
      {"usable unset", [](HandOverFixture& f) { f.page().target_available = false; }, 60s,
       PageRecordRefusal::WrongState, true},
      {"no current URL", [](HandOverFixture& f) { f.page().current_url.reset(); }, 60s, PageRecordRefusal::Refused,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, because arrange leaves the record or the registry damaged.
    HandOverFixture f;
    c.arrange(f);
    // Read after arrange, since one row sets the counter itself.
    const std::uint64_t before = f.registry.sequence;
    const auto reply = f.present(f.now() + c.deadline_after);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.refusal);
    if (c.counted) EXPECT_EQ(f.registry.sequence, before + 1);
    // The row that starts at the maximum is left out of both counter checks; its refusal code is
    // what it tests.
    if (!c.counted && before != kHandOverMax) EXPECT_EQ(f.registry.sequence, before);
    // Looked up by the key the fixture opened with and not through f.page(), because the row for
    // another key has changed f.identity.
    const SharedPageRecord& page = f.registry.records.at(id(1));
    // One row plants an empty presentation of its own, so a presentation may be there after the
    // refusal. What must be missing is the signal, which an accepted present creates.
    EXPECT_FALSE(page.presentation && page.presentation->signal);
  }
}

// A reading behind the record's last one is more than a refusal: it ends the record for good and
// fails the guard. With the mark at now + 1 ms, the present at now is 1 ms too early.
TEST(PagePresent, AClockRegressionFaultsTheRecord) {
  HandOverFixture f;
  f.page().clock_mark = f.now() + 1ms;
  EXPECT_EQ(f.present().error(), PageRecordRefusal::Ended);
  EXPECT_EQ(f.page().state, PageRecordState::Ended);
  EXPECT_EQ(f.page().end_reason, PageRecordEndReason::ClockWentBack);
  EXPECT_EQ(policy::guard_state(*f.guard, 0), policy::kGuardFailed);
}

TEST(PagePresent, AnEqualClockReadingPassesAndBecomesTheLast) {
  HandOverFixture f;
  f.page().clock_mark = f.now();
  // Three milliseconds pass after the mark is set, so the last check can tell a mark moved up to
  // the new reading from one left where it was.
  f.clock.advance(3ms);
  ASSERT_TRUE(f.present());
  EXPECT_EQ(f.page().clock_mark, f.now());
}

TEST(PagePresent, AcceptsWithinTheSpanAndHandsThePageOver) {
  HandOverFixture f;
  // Taken before the call, so that the pending command can be checked to carry the next number,
  // before + 1.
  const std::uint64_t before = f.registry.sequence;
  const auto reply = f.present(f.now() + 540'000ms);
  ASSERT_TRUE(reply);
  const SharedPageRecord& page = f.page();
  // The guard is released as soon as present is accepted. No engine outcome has been applied yet,
  // and the state is still HandingOver and not WithPerson.
  EXPECT_EQ(policy::guard_state(*f.guard, 0), policy::kGuardReleased);
  EXPECT_EQ(page.state, PageRecordState::HandingOver);
  // From here on the page is no target for the agent; it becomes one again when a take-back is
  // confirmed.
  EXPECT_FALSE(page.target_available);
  EXPECT_EQ(page.usable_companion, 0);
  ASSERT_TRUE(page.presentation);
  EXPECT_EQ(page.presentation->url, page.current_url);
  EXPECT_EQ(page.presentation->deadline, f.now() + 540'000ms);
  EXPECT_EQ(page.presentation->sign_in, 1);
  ASSERT_TRUE(page.presentation->signal);
  ASSERT_TRUE(page.pending);
  // The same command, number included, is kept in the record and travels in the envelope, which
  // ties the engine's later outcome to this hand-over.
  EXPECT_EQ(*page.pending, (PageCommand{f.identity, std::nullopt, before + 1, PageCommandKind::HandToPerson}));
  EXPECT_EQ(reply->envelope.command, *page.pending);
  ASSERT_TRUE(reply->presentation);
  EXPECT_EQ(reply->presentation->region, (policy::PageRegion{1, 10, 20, 300, 400}));
  // A second present meets the presentation it made: a fresh signal each time, never a shared one.
  EXPECT_EQ(f.present().error(), PageRecordRefusal::WrongState);
}

// Tag 2 is used here: the record's presentation keeps the region, while the reply leaves it out.
TEST(PagePresent, ARegionIsCopiedIntoTheReplyOnlyUnderTag1) {
  HandOverFixture f;
  const auto reply =
      present_page_to_person(f.registry, f.identity, policy::PageRegion{2, 1, 1, 1, 1}, f.now(), f.later(60s), 0);
  ASSERT_TRUE(reply && reply->presentation);
  EXPECT_FALSE(reply->presentation->region);
  EXPECT_TRUE(f.page().presentation->region);
}

// Four separate fixtures: before the engine's confirmation, with another command pending, at the
// deadline, and the accepted case.
TEST(PageContinue, NeedsThePersonToHaveThePageInTime) {
  {
    HandOverFixture f;
    ASSERT_TRUE(f.present());
    // Accepted by present but not confirmed, the page is still in HandingOver, and that is not
    // enough to continue.
    EXPECT_EQ(continue_after_person(f.registry, f.identity, f.now()).error(), PageRecordRefusal::WrongState);
  }
  {
    HandOverFixture f;
    f.with_person();
    // The state is right this time, so the planted command alone causes the refusal.
    f.page().pending = PageCommand{f.identity, std::nullopt, 1, PageCommandKind::Lease};
    EXPECT_EQ(continue_after_person(f.registry, f.identity, f.now()).error(), PageRecordRefusal::WrongState);
  }
  {
    HandOverFixture f;
    f.with_person();
    // This brings the clock exactly to the presentation's deadline, and a reading equal to the
    // deadline is already too late.
    f.clock.advance(60s);
    const std::uint64_t before = f.registry.sequence;
    EXPECT_EQ(continue_after_person(f.registry, f.identity, f.now()).error(), PageRecordRefusal::DeadlinePassed);
    // The refusal comes after the sequence number was taken, so the number is spent although no
    // command was made.
    EXPECT_EQ(f.registry.sequence, before + 1);
  }
  {
    HandOverFixture f;
    f.with_person();
    const std::uint64_t before = f.registry.sequence;
    const auto reply = continue_after_person(f.registry, f.identity, f.now());
    ASSERT_TRUE(reply);
    // The state changes at once, but the page is the agent's again only when the outcome of this
    // TakeBack command is applied.
    EXPECT_EQ(f.page().state, PageRecordState::TakingBack);
    EXPECT_EQ(*f.page().pending, (PageCommand{f.identity, std::nullopt, before + 1, PageCommandKind::TakeBack}));
    EXPECT_TRUE(reply->presentation);
  }
}

// The same site means the same registrable domain, not the same host. pay.shop.example.com and
// shop.example.com share example.com, so the page is handed back; shop.example.net does not, so
// the record ends.
TEST(PageConfirm, HandsBackOnlyOnTheSameSiteAndInTime) {
  struct Case {
    const char* name;
    std::string url;
    std::uint8_t code;
    // Applied between the accepted continue and the engine's outcome, so it tests what the
    // confirmation checks anew.
    std::function<void(HandOverFixture&)> arrange;
    PageOutcomeEffectKind effect;
    // The end reason expected on the record afterwards; None goes with a page that was handed
    // back.
    PageRecordEndReason lifecycle;
  };
  const auto nothing = [](HandOverFixture&) {};
  const Case cases[] = {
      {"a subdomain of the current site", "https://pay.shop.example.com/done", kOutcomeTakenBack, nothing,
       PageOutcomeEffectKind::HandedBack, PageRecordEndReason::None},
      {"another registrable domain", "https://shop.example.net/", kOutcomeTakenBack, nothing,
       PageOutcomeEffectKind::RecordEnded, PageRecordEndReason::Failed},
      {"at the deadline", "https://shop.example.com/", kOutcomeTakenBack,
       [](HandOverFixture& f) { f.clock.advance(60s); }, PageOutcomeEffectKind::RecordEnded,
       PageRecordEndReason::Failed},
      {"a closed map", "https://shop.example.com/", kOutcomeTakenBack,
       [](HandOverFixture& f) { f.registry.closed = true; }, PageOutcomeEffectKind::RecordEnded,
       PageRecordEndReason::Failed},
      {"a generation at its maximum", "https://shop.example.com/", kOutcomeTakenBack,
       [](HandOverFixture& f) { f.page().navigation_generation = kHandOverMax; }, PageOutcomeEffectKind::RecordEnded,
       PageRecordEndReason::Failed},
      {"cancelled by the engine", "https://shop.example.com/", kOutcomeCancelled, nothing,
       PageOutcomeEffectKind::RecordEnded, PageRecordEndReason::Cancelled},
      {"the wrong outcome code", "https://shop.example.com/", kOutcomeHandedToPerson, nothing,
       PageOutcomeEffectKind::RecordEnded, PageRecordEndReason::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandOverFixture f;
    // Must come before arrange: with the map closed or the deadline reached, the fixture's own
    // present or continue would be refused and there would be no command to confirm.
    PageCommandEnvelope envelope = f.continuing();
    c.arrange(f);
    // Kept in a variable because the record is later checked to hold this very URL in three
    // places.
    const SharedUrl reported = page_url(c.url);
    PageOutcome outcome = page_command_outcome(std::move(envelope), c.code);
    outcome.url = reported;
    // Read after arrange, because one row puts the navigation generation at its maximum.
    const std::uint64_t navigation = f.page().navigation_generation;
    const std::uint64_t document = f.page().document_generation;
    const PageOutcomeEffect effect = apply_page_outcome(f.registry, outcome, f.now());
    EXPECT_EQ(effect.kind, c.effect);
    const SharedPageRecord& page = f.page();
    EXPECT_EQ(page.end_reason, c.lifecycle);
    // The command is finished whether the page came back or the record ended.
    EXPECT_FALSE(page.pending);
    if (c.effect == PageOutcomeEffectKind::HandedBack) {
      EXPECT_EQ(page.state, PageRecordState::Ready);
      EXPECT_EQ(page.current_url, reported);
      EXPECT_EQ(page.settled_url, reported);
      EXPECT_EQ(page.hand_back_url, reported);
      // Coming back counts as a new navigation and a new document. This is why the row with a
      // generation at its maximum has to end the record: there is no next number to give.
      EXPECT_EQ(page.navigation_generation, navigation + 1);
      EXPECT_EQ(page.document_generation, document + 1);
      EXPECT_TRUE(page.target_available);
      // The page is usable again, yet the companion flag stays at 0; handing back does not set it.
      EXPECT_EQ(page.usable_companion, 0);
      EXPECT_FALSE(page.presentation);
      EXPECT_EQ(idle_page_url(f.registry, f.identity), reported);
    } else {
      EXPECT_EQ(page.state, PageRecordState::Ended);
      EXPECT_EQ(effect.end_reason, c.lifecycle);
      // A take-back that failed leaves no trace of the reported address: the URL and the
      // navigation generation stay as they were before the outcome.
      EXPECT_EQ(page.current_url->href(), kHandOverSite);
      EXPECT_EQ(page.navigation_generation, navigation);
    }
  }
}

// The deadline is checked a second time when the engine confirms, not just when present is called.
TEST(PageConfirm, PresentedOnlyBeforeTheDeadline) {
  {
    HandOverFixture f;
    auto reply = f.present();
    ASSERT_TRUE(reply);
    EXPECT_EQ(
        apply_page_outcome(f.registry, page_command_outcome(reply->envelope, kOutcomeHandedToPerson), f.now()).kind,
        PageOutcomeEffectKind::HandedOver);
    EXPECT_EQ(f.page().state, PageRecordState::WithPerson);
  }
  {
    HandOverFixture f;
    auto reply = f.present();
    ASSERT_TRUE(reply);
    // Now equals the deadline, so the confirmation arrives too late and ends the record instead of
    // giving the person the page.
    f.clock.advance(60s);
    const PageOutcomeEffect effect =
        apply_page_outcome(f.registry, page_command_outcome(reply->envelope, kOutcomeHandedToPerson), f.now());
    EXPECT_EQ(effect.kind, PageOutcomeEffectKind::RecordEnded);
    EXPECT_EQ(f.page().state, PageRecordState::Ended);
    EXPECT_EQ(f.page().end_reason, PageRecordEndReason::Failed);
  }
}

TEST(PageQueries, IdleUrlAndPresentationSignal) {
  HandOverFixture f;
  EXPECT_EQ(idle_page_url(f.registry, f.identity), f.page().current_url);
  EXPECT_EQ(page_presentation_signal(f.registry, f.identity), nullptr);
  // The same key under a different owner token. An identity matches as a whole, so both queries
  // must answer it with null.
  PageRecordIdentity other = f.identity;
  other.owner = std::make_shared<const RegistryOwnerToken>();
  EXPECT_EQ(idle_page_url(f.registry, other), nullptr);

  // Each change alone is enough to hide the URL of a page that was idle a moment before.
  const struct {
    const char* name;
    std::function<void(SharedPageRecord&)> change;
  } not_idle[] = {
      {"state not 1", [](SharedPageRecord& r) { r.state = PageRecordState::Leased; }},
      {"not live", [](SharedPageRecord& r) { r.end_reason = PageRecordEndReason::Failed; }},
      {"usable unset", [](SharedPageRecord& r) { r.target_available = false; }},
      {"an operation pending",
       [](SharedPageRecord& r) {
         r.pending = PageCommand{r.identity, std::nullopt, 1, PageCommandKind::Lease};
       }},
      {"an engine request", [](SharedPageRecord& r) { r.hand_over_item = std::make_shared<int>(0); }},
  };
  for (const auto& c : not_idle) {
    SCOPED_TRACE(c.name);
    // A second fixture takes the damage, so that f stays idle and can still be presented after the
    // loop.
    HandOverFixture g;
    c.change(g.page());
    EXPECT_EQ(idle_page_url(g.registry, g.identity), nullptr);
  }

  ASSERT_TRUE(f.present());
  const auto first = page_presentation_signal(f.registry, f.identity);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, f.page().presentation->signal);
  // The two owners are the record and this variable: the query shares the record's signal and does
  // not make a copy.
  EXPECT_EQ(first.use_count(), 2);
  EXPECT_EQ(page_presentation_signal(f.registry, other), nullptr);
}

// The runtime's three questions over one table of hand-over stages: whether the person still holds the page, whether
// it may be read where it is, and what a wait that ends without the person's word does to the record.
TEST(PageHandBack, AnswersFromTheRecordsHandOverStage) {
  struct Case {
    const char* name;
    std::function<void(HandOverFixture&)> arrange;
    // Expected from hand_back_still_held. It is true from present until the take-back is
    // confirmed, as long as the deadline is ahead and the registry open.
    bool held;
    // Narrower than held: the page is readable in place while it is with the person, not while it
    // is on its way there or back.
    std::uint8_t readable;
    // What complete_hand_back answers when it is told that the person gave no word. Each row
    // expects an error; the error tells whether there was a hand-over to end.
    std::expected<void, PageRecordRefusal> unreleased;
  };
  const Case cases[] = {
      {"with the agent", [](HandOverFixture&) {}, false, kPageNotReadableInPlace,
       std::unexpected(PageRecordRefusal::WrongState)},
      {"being presented", [](HandOverFixture& f) { ASSERT_TRUE(f.present()); }, true, kPageNotReadableInPlace,
       std::unexpected(PageRecordRefusal::DeadlinePassed)},
      {"with the person", [](HandOverFixture& f) { f.with_person(); }, true, kPageReadableInPlace,
       std::unexpected(PageRecordRefusal::DeadlinePassed)},
      {"with the person at the deadline",
       [](HandOverFixture& f) {
         f.with_person();
         f.clock.advance(60s);
       },
       false, kPageNotReadableInPlace, std::unexpected(PageRecordRefusal::DeadlinePassed)},
      {"with the person, registry closed",
       [](HandOverFixture& f) {
         f.with_person();
         f.registry.closed = true;
       },
       false, kPageNotReadableInPlace, std::unexpected(PageRecordRefusal::DeadlinePassed)},
      {"being taken back", [](HandOverFixture& f) { f.continuing(); }, true, kPageNotReadableInPlace,
       std::unexpected(PageRecordRefusal::DeadlinePassed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandOverFixture f;
    c.arrange(f);
    // The hold runs for 300 s, far past the page's 60 s, so in the deadline row it is the page's
    // deadline that stops the reading.
    const auto hold = new_hand_over_hold(f.clock, nomvel::core::Ulid{1, 2}, nomvel::core::Ulid{3, 4}, f.later(300s));
    // Both questions are asked before complete_hand_back, which ends the record in most rows and
    // would change the answers.
    EXPECT_EQ(hand_back_still_held(f.registry, f.identity, f.now()), c.held);
    EXPECT_EQ(page_readable_in_place(hold, f.registry, f.identity, f.now()), c.readable);
    // For the page still with the agent, the state must come out of the call unchanged.
    const PageRecordState before = f.page().state;
    const auto ended = complete_hand_back(f.registry, f.identity, false, f.now());
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), c.unreleased.error());
    // A page the person never handed back is not the agent's again; one that was never handed over is left alone.
    if (c.unreleased.error() == PageRecordRefusal::DeadlinePassed) {
      // The record ends as Cancelled, although the call reports DeadlinePassed even where the
      // deadline is still ahead.
      EXPECT_EQ(f.page().state, PageRecordState::Ended);
      EXPECT_EQ(f.page().end_reason, PageRecordEndReason::Cancelled);
    } else {
      EXPECT_EQ(f.page().state, before);
    }
  }
}

TEST(PageHandBack, ReadsInPlaceOnlyUnderAnActiveHold) {
  HandOverFixture f;
  f.with_person();
  const auto hold = new_hand_over_hold(f.clock, nomvel::core::Ulid{1, 2}, nomvel::core::Ulid{3, 4}, f.later(300s));
  EXPECT_EQ(page_readable_in_place(hold, f.registry, f.identity, f.now()), kPageReadableInPlace);
  // Without a hold there is no reading in place, even though the record is with the person.
  EXPECT_EQ(page_readable_in_place(nullptr, f.registry, f.identity, f.now()), kPageNotReadableInPlace);
  PageRecordIdentity other = f.identity;
  other.key = id(9);
  EXPECT_EQ(page_readable_in_place(hold, f.registry, other, f.now()), kPageNotReadableInPlace);
  // Nothing about the record changes between the first read and this one; closing the hold alone
  // takes the permission away.
  close_hand_over_hold(*hold);
  EXPECT_EQ(page_readable_in_place(hold, f.registry, f.identity, f.now()), kPageNotReadableInPlace);
}

TEST(PageHandBack, ThePersonsWordTakesThePageBack) {
  HandOverFixture f;
  f.with_person();
  const std::uint64_t before = f.registry.sequence;
  // With the person's word, complete_hand_back makes the same TakeBack command as
  // continue_after_person and leaves the record waiting for the engine.
  const auto reply = complete_hand_back(f.registry, f.identity, true, f.now());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->envelope.command, (PageCommand{f.identity, std::nullopt, before + 1, PageCommandKind::TakeBack}));
  EXPECT_EQ(f.page().state, PageRecordState::TakingBack);
  // Its confirmation on the site returns the page to the agent.
  EXPECT_EQ(
      apply_page_outcome(f.registry, page_taken_back_outcome(reply->envelope, f.page().current_url), f.now()).kind,
      PageOutcomeEffectKind::HandedBack);
  EXPECT_FALSE(hand_back_still_held(f.registry, f.identity, f.now()));
}

TEST(PageHandBack, TheRunningSidesWaitersAreFreshCompletionCells) {
  HandOverFixture f;
  CompletionCellHandOver side;
  // The registry asks this object for the waiter of an awaited release, so it must be set before
  // release_page_lease_awaited runs.
  f.registry.hand_over = &side;
  const RegistryPageLease lease = f.leased(f.identity);
  auto awaited = release_page_lease_awaited(f.registry, lease);
  ASSERT_TRUE(awaited);
  // One cell in two places: the release carries it and the caller waits on it, so completing one
  // is seen through the other.
  EXPECT_EQ(awaited->first.release_waiter, awaited->second);
  // The waiter is passed around without its type. The cast fits because CompletionCellHandOver is
  // the side in use and its waiters are completion cells.
  auto cell = std::static_pointer_cast<policy::CompletionCell>(awaited->second);
  EXPECT_EQ(cell->result.load(), policy::kCompletionUnset);
  EXPECT_TRUE(policy::set_completion(*cell, 1));
  // The first result stays: a second attempt reports false.
  EXPECT_FALSE(policy::set_completion(*cell, 2));
  // Even for the same lease a new cell is made, so completing one wait cannot complete another.
  EXPECT_NE(side.new_release_waiter(lease), awaited->second);
  // Both cells are alive until the comparison is done, so they cannot merely have reused one
  // address.
  EXPECT_NE(side.new_completion_cell(), side.new_completion_cell());
}

}  // namespace
