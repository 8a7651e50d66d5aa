/*
 * Drives a page registry, supplied by a fixture, through its commands and checks the state left
 * behind after each answer. A call such as leasing, releasing or retiring a record yields an
 * envelope. The tests turn that envelope into an outcome and apply it, or withdraw it, then look
 * at both the returned effect and the stored record. Observations and actions go another way: they
 * are requested under a lease and completed with a result, without an envelope. Tables of cases
 * build a new fixture for each row, so a closed registry or an advanced clock in one row can't
 * affect the next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "nomvel/agentic/observation/page_registry.hpp"
#include "observation/observation_builder.hpp"
#include "observation/page_registry_fixture.hpp"

namespace page_commands_test {

using namespace page_registry_testing;

// Gives a refusal the same integer form that `result_code` returns, so the two can be compared
// directly in an EXPECT_EQ.
int code_of(PageRecordRefusal refusal) { return static_cast<int>(refusal); }

// Folds a result into one integer: `kPageRecordSuccess` when there is a value, otherwise the code
// of the refusal. The value itself is dropped, so this suits checks that care only about which
// refusal came back, and a failed check prints a number whatever type T is.
template <class T>
int result_code(const std::expected<T, PageRecordRefusal>& result) {
  return result ? kPageRecordSuccess : code_of(result.error());
}

// ---- Outcomes -------------------------------------------------------------------------------------------------------

TEST(PageOutcomes, TheOpenOutcomeHoldsTheLandingToTheStartUrlRule) {
  struct Case {
    const char* what;
    // Passed to the fixture when the record is opened; the landing is later judged under this
    // rule.
    std::uint8_t rule;
    const char* landed;  // none: the outcome carries no URL
    bool ready;
  };
  // The rows come in contrasts. A missing URL is accepted under rule 0 but ends the record under
  // rule 3. Under rule 3 a changed query is accepted while a changed path is not. Under rule 0 a
  // landing on a different address is refused, even on the same host.
  const std::vector<Case> cases = {
      {"rule 0 without a URL takes the start URL", 0, nullptr, true},
      {"rule 3 without a URL", 3, nullptr, false},
      {"rule 3 with another query", 3, "https://shop.example/cart?step=2", true},
      {"rule 3 with another path", 3, "https://shop.example/basket?step=1", false},
      {"rule 4 on another host", 4, "https://pay.example/cart?step=1", false},
      {"rule 0 anywhere else", 0, "https://shop.example/cart", false},
  };
  for (const Case& c : cases) {
    PageRegistryFixture f;
    PageCommandEnvelope envelope = f.opened(1, c.rule);
    // The identity and the start URL are copied out now because the envelope is moved into the
    // outcome below and must not be read afterwards.
    const PageRecordIdentity identity = envelope.command.record;
    const SharedUrl start = envelope.start_url;
    const PageOutcomeEffect effect = apply_page_outcome(
        f.registry, page_opened_outcome(std::move(envelope), c.landed ? page_url(c.landed) : nullptr), f.now());
    const SharedPageRecord& record = f.record(identity);
    if (c.ready) {
      EXPECT_EQ(effect.kind, PageOutcomeEffectKind::RecordReady) << c.what;
      EXPECT_EQ(record.state, PageRecordState::Ready) << c.what;
      ASSERT_TRUE(record.current_url) << c.what;
      // With no landed URL the record must have taken over the start URL, so the expected address
      // falls back to the copy saved above.
      EXPECT_EQ(record.current_url->href(), c.landed ? std::string_view(c.landed) : start->href()) << c.what;
      EXPECT_TRUE(record.target_available) << c.what;
    } else {
      EXPECT_EQ(effect.kind, PageOutcomeEffectKind::RecordEnded) << c.what;
      EXPECT_EQ(effect.end_reason, PageRecordEndReason::Failed) << c.what;
      EXPECT_EQ(record.state, PageRecordState::Ended) << c.what;
      // A refused landing must not be stored: the record ends with no current URL, even in the
      // rows where the outcome carried one.
      EXPECT_FALSE(record.current_url) << c.what;
    }
  }
}

TEST(PageOutcomes, EachCommandKindTakesItsOwnAnswer) {
  struct Case {
    const char* what;
    // Issues whatever commands the row needs for a record that is already Ready, and returns the
    // effect of the last outcome applied. The shared checks after the table look at that effect
    // alone.
    std::function<PageOutcomeEffect(PageRegistryFixture&, PageRecordIdentity)> answer;
    PageOutcomeEffectKind effect;
    PageRecordState state;
    PageRecordEndReason reason;
  };
  // Requests a lease that runs out 60 seconds from now. The result is dereferenced unchecked, so
  // the record must be in a state that can be leased, as it is when the loop hands it over.
  const auto lease_envelope = [](PageRegistryFixture& f, const PageRecordIdentity& identity) {
    return *lease_page_record(f.registry, identity, kLeaseToken, f.now(), f.later(60s));
  };
  // Takes the record through a full lease first, then requests its release, so it too must start
  // from a Ready record.
  const auto release_envelope = [](PageRegistryFixture& f, const PageRecordIdentity& identity) {
    return *release_page_lease(f.registry, f.leased(identity));
  };
  const std::vector<Case> cases = {
      {"a lease granted before its deadline",
       [&](PageRegistryFixture& f, PageRecordIdentity i) {
         return apply_page_outcome(f.registry, page_command_outcome(lease_envelope(f, i), kOutcomeLeased), f.now());
       },
       PageOutcomeEffectKind::LeaseGranted, PageRecordState::Leased, PageRecordEndReason::None},
      {"a lease granted after the registry closed",
       [&](PageRegistryFixture& f, PageRecordIdentity i) {
         // The envelope is obtained before the registry closes, so only the answer arrives late.
         // The 60 second deadline has not passed, yet the grant still ends as LeaseExpired, which
         // shows that closing alone is enough to turn it down.
         PageCommandEnvelope envelope = lease_envelope(f, i);
         close_page_registry(f.registry);
         return apply_page_outcome(f.registry, page_command_outcome(std::move(envelope), kOutcomeLeased), f.now());
       },
       PageOutcomeEffectKind::LeaseExpired, PageRecordState::LeaseExpired, PageRecordEndReason::None},
      {"a lease granted at its deadline",
       [&](PageRegistryFixture& f, PageRecordIdentity i) {
         PageCommandEnvelope envelope = lease_envelope(f, i);
         // Moves the clock exactly onto the lease deadline. A grant at 60 seconds counts as
         // expired, so the deadline itself lies outside the lease.
         f.clock.advance(60s);
         return apply_page_outcome(f.registry, page_command_outcome(std::move(envelope), kOutcomeLeased), f.now());
       },
       PageOutcomeEffectKind::LeaseExpired, PageRecordState::LeaseExpired, PageRecordEndReason::None},
      {"a lease cancelled",
       [&](PageRegistryFixture& f, PageRecordIdentity i) {
         return apply_page_outcome(f.registry, page_command_outcome(lease_envelope(f, i), kOutcomeCancelled), f.now());
       },
       PageOutcomeEffectKind::RecordEnded, PageRecordState::Ended, PageRecordEndReason::Cancelled},
      {"a clean release",
       [&](PageRegistryFixture& f, PageRecordIdentity i) {
         return apply_page_outcome(f.registry, page_command_outcome(release_envelope(f, i), kOutcomeReleased),
                                   f.now());
       },
       PageOutcomeEffectKind::LeaseReleased, PageRecordState::Ready, PageRecordEndReason::None},
      {"a release with a detail byte",
       [&](PageRegistryFixture& f, PageRecordIdentity i) {
         // The outcome code still says released, but one non-zero byte, here the last of the six
         // detail bytes, makes the release a bad one. The record then ends with BadRelease instead
         // of going back to Ready as in the row above.
         PageOutcome outcome = page_command_outcome(release_envelope(f, i), kOutcomeReleased);
         outcome.detail[5] = 1;
         return apply_page_outcome(f.registry, outcome, f.now());
       },
       PageOutcomeEffectKind::RecordEnded, PageRecordState::Ended, PageRecordEndReason::BadRelease},
      {"a retire cancelled",
       [](PageRegistryFixture& f, PageRecordIdentity i) {
         return apply_page_outcome(
             f.registry, page_command_outcome(*retire_page_record(f.registry, i), kOutcomeCancelled), f.now());
       },
       PageOutcomeEffectKind::RecordEnded, PageRecordState::Ended, PageRecordEndReason::Cancelled},
      {"a retire failed",
       [](PageRegistryFixture& f, PageRecordIdentity i) {
         // Code 3 ends the record as Failed, whereas `kOutcomeCancelled` in the row above gives
         // Cancelled. Both leave the record Ended rather than Finished.
         return apply_page_outcome(f.registry, page_command_outcome(*retire_page_record(f.registry, i), 3), f.now());
       },
       PageOutcomeEffectKind::RecordEnded, PageRecordState::Ended, PageRecordEndReason::Failed},
      {"a retire confirmed",
       [](PageRegistryFixture& f, PageRecordIdentity i) {
         return apply_page_outcome(
             f.registry, page_command_outcome(*retire_page_record(f.registry, i), kOutcomeRetired), f.now());
       },
       PageOutcomeEffectKind::RecordFinished, PageRecordState::Finished, PageRecordEndReason::None},
      {"a retire confirmed twice",
       [](PageRegistryFixture& f, PageRecordIdentity i) {
         // The outcome is kept in a variable so that the identical answer can be applied twice.
         // The first finishes the record; the second finds no command to match and must leave the
         // Finished state alone.
         PageOutcome outcome = page_command_outcome(*retire_page_record(f.registry, i), kOutcomeRetired);
         apply_page_outcome(f.registry, outcome, f.now());
         return apply_page_outcome(f.registry, outcome, f.now());
       },
       PageOutcomeEffectKind::NoMatch, PageRecordState::Finished, PageRecordEndReason::None},
      {"a pending answer for a retiring record",
       [&](PageRegistryFixture& f, PageRecordIdentity i) {
         // The order matters here: the lease is requested, the record is cancelled, and it is then
         // retired while the lease answer is still outstanding. The late grant must not revive the
         // record. It reports AlreadyClosing, the state stays Retiring, and the reason set by the
         // cancellation is kept.
         PageCommandEnvelope lease = lease_envelope(f, i);
         (void)cancel_page_record(f.registry, i);
         EXPECT_TRUE(retire_page_record(f.registry, i));
         return apply_page_outcome(f.registry, page_command_outcome(std::move(lease), kOutcomeLeased), f.now());
       },
       PageOutcomeEffectKind::AlreadyClosing, PageRecordState::Retiring, PageRecordEndReason::CancelledByWork},
      {"a pending answer after Work cancelled",
       [&](PageRegistryFixture& f, PageRecordIdentity i) {
         // The same late grant as above but with no retire in between. Here the answer itself
         // completes the cancellation: the record goes to Ended with CancelledByWork and the grant
         // is not honoured.
         PageCommandEnvelope lease = lease_envelope(f, i);
         (void)cancel_page_record(f.registry, i);
         return apply_page_outcome(f.registry, page_command_outcome(std::move(lease), kOutcomeLeased), f.now());
       },
       PageOutcomeEffectKind::RecordEnded, PageRecordState::Ended, PageRecordEndReason::CancelledByWork},
  };
  for (const Case& c : cases) {
    PageRegistryFixture f;
    const PageRecordIdentity identity = f.ready(1);
    const PageOutcomeEffect effect = c.answer(f, identity);
    EXPECT_EQ(effect.kind, c.effect) << c.what;
    const SharedPageRecord& record = f.record(identity);
    EXPECT_EQ(record.state, c.state) << c.what;
    EXPECT_EQ(record.end_reason, c.reason) << c.what;
    // The effect's end reason is compared only for RecordEnded. Other effects can leave a reason
    // on the record without ending it, as the AlreadyClosing row does.
    if (effect.kind == PageOutcomeEffectKind::RecordEnded) EXPECT_EQ(effect.end_reason, c.reason) << c.what;
    if (effect.kind == PageOutcomeEffectKind::LeaseReleased) EXPECT_FALSE(record.lease) << c.what;
    // Holds for every row, including those where the grant came too late or the record is being
    // retired: once answered, a command no longer occupies the record's pending slot.
    EXPECT_FALSE(record.pending) << c.what;
  }
}

TEST(PageOutcomes, AnOutcomeMatchesOnlyItsOwnCommand) {
  PageRegistryFixture f;
  const PageRecordIdentity identity = f.ready(1);
  // One real lease command is the source of all the outcomes below. The altered ones are built
  // from copies, which leaves the envelope intact for the genuine answer at the end.
  PageCommandEnvelope lease = *lease_page_record(f.registry, identity, kLeaseToken, f.now(), f.later(60s));
  PageOutcome other_sequence = page_command_outcome(lease, kOutcomeLeased);
  // Each altered outcome differs from the real command in a single field, so each NoMatch can be
  // put down to that field: first the sequence, then the lease token, then the record key.
  ++other_sequence.command.sequence;
  EXPECT_EQ(apply_page_outcome(f.registry, other_sequence, f.now()).kind, PageOutcomeEffectKind::NoMatch);
  PageOutcome other_token = page_command_outcome(lease, kOutcomeLeased);
  other_token.command.lease->token = id(0x7D);
  EXPECT_EQ(apply_page_outcome(f.registry, other_token, f.now()).kind, PageOutcomeEffectKind::NoMatch);
  PageOutcome elsewhere = page_command_outcome(lease, kOutcomeLeased);
  elsewhere.command.record.key = id(9);
  const PageOutcomeEffect unknown = apply_page_outcome(f.registry, elsewhere, f.now());
  EXPECT_EQ(unknown.kind, PageOutcomeEffectKind::NoMatch);
  // An unknown key is a different failure from a wrong sequence or token: no record is found at
  // all, and the effect carries NotFound to say so.
  EXPECT_EQ(unknown.refusal, PageRecordRefusal::NotFound);
  // The three mismatches must have no side effects. The record is still waiting for its lease, and
  // the untouched outcome below is accepted as if they had not been applied.
  EXPECT_EQ(f.record(identity).state, PageRecordState::LeaseRequested);
  EXPECT_EQ(apply_page_outcome(f.registry, page_command_outcome(std::move(lease), kOutcomeLeased), f.now()).kind,
            PageOutcomeEffectKind::LeaseGranted);
}

TEST(PageOutcomes, AHandOverConfirmedOnAClosedRegistryEndsTheRecord) {
  PageRegistryFixture f;
  const PageRecordIdentity identity = f.ready(1);
  auto presented = present_page_to_person(f.registry, identity, std::nullopt, f.now(), f.later(60s), 0);
  ASSERT_TRUE(presented);
  SharedPageRecord& record = f.record(identity);
  // The outcome is assembled by hand from the record's own pending command. It has to be a copy,
  // since applying the outcome clears `pending` and `record` is a reference to the live entry.
  PageOutcome outcome;
  outcome.command = *record.pending;
  outcome.code = kOutcomeHandedToPerson;
  // Closing falls between the request and its confirmation. Unlike a lease granted after closing,
  // which becomes LeaseExpired, a confirmed hand-over ends the record as Failed.
  close_page_registry(f.registry);
  const PageOutcomeEffect effect = apply_page_outcome(f.registry, outcome, f.now());
  EXPECT_EQ(effect.kind, PageOutcomeEffectKind::RecordEnded);
  EXPECT_EQ(effect.end_reason, PageRecordEndReason::Failed);
  EXPECT_EQ(record.state, PageRecordState::Ended);
  EXPECT_FALSE(record.pending);
}

TEST(PageOutcomes, AnOutcomeBeforeTheClockMarkStillLeavesItsSlot) {
  PageRegistryFixture f;
  // The clock moves on before the record is made ready, so that `f.now() - 1s` below is earlier
  // than times the registry has already seen: the record is prepared at 5 seconds and the answer
  // is stamped at 4.
  f.clock.advance(5s);
  const PageRecordIdentity identity = f.ready(1);
  auto retire = retire_page_record(f.registry, identity);
  const PageOutcomeEffect effect =
      apply_page_outcome(f.registry, page_command_outcome(std::move(*retire), kOutcomeRetired), f.now() - 1s);
  // A time that runs backwards does not block the transition. The retire still finishes the
  // record, so it can't get stuck, and the oddity is kept as the end reason ClockWentBack.
  EXPECT_EQ(effect.kind, PageOutcomeEffectKind::RecordFinished);
  const SharedPageRecord& record = f.record(identity);
  EXPECT_EQ(record.state, PageRecordState::Finished);
  EXPECT_EQ(record.end_reason, PageRecordEndReason::ClockWentBack);
}

// ---- Withdrawal -----------------------------------------------------------------------------------------------------

TEST(PageWithdrawal, AWithdrawnCommandLeavesTheRecordWhereItsKindSays) {
  {
    // A withdrawn open leaves nothing to go back to, so the record goes straight to Finished and
    // can be removed at once. The hold given at opening must be told as well, hence the check that
    // its state is `kGuardFailed`. The number 42 only has to come back unchanged in the effect.
    PageRegistryFixture f;
    auto hold = f.hold_for(1);
    PageCommandEnvelope open = f.opened(1, 3, hold);
    const PageRecordIdentity identity = open.command.record;
    const PageOutcomeEffect effect = withdraw_page_command(f.registry, std::move(open), 42);
    EXPECT_EQ(effect.kind, PageOutcomeEffectKind::CommandWithdrawn);
    EXPECT_EQ(effect.withdraw_reason, 42);
    EXPECT_EQ(effect.command_kind, PageCommandKind::Open);
    EXPECT_EQ(page_record_state(f.registry, identity), PageRecordState::Finished);
    EXPECT_EQ(hold->state.load(), policy::kGuardFailed);
    EXPECT_TRUE(remove_finished_page_record(f.registry, identity));
  }
  {
    // Withdrawing a lease request undoes it: the record returns to Ready with no lease stored.
    // Leasing again with the same token proves that no trace of the first request stands in the
    // way.
    PageRegistryFixture f;
    const PageRecordIdentity identity = f.ready(1);
    auto lease = lease_page_record(f.registry, identity, kLeaseToken, f.now(), f.later(60s));
    EXPECT_EQ(withdraw_page_command(f.registry, std::move(*lease), 1).kind, PageOutcomeEffectKind::CommandWithdrawn);
    EXPECT_EQ(page_record_state(f.registry, identity), PageRecordState::Ready);
    EXPECT_FALSE(f.record(identity).lease);
    EXPECT_TRUE(lease_page_record(f.registry, identity, kLeaseToken, f.now(), f.later(60s)));
  }
  {
    PageRegistryFixture f;
    const PageRecordIdentity identity = f.ready(1);
    auto retire = retire_page_record(f.registry, identity);
    // A copy is kept because the first withdrawal consumes the envelope. Offering the same command
    // a second time must give NoMatch, as its first withdrawal already settled it.
    PageCommandEnvelope copy = *retire;
    EXPECT_EQ(withdraw_page_command(f.registry, std::move(*retire), 1).kind, PageOutcomeEffectKind::CommandWithdrawn);
    EXPECT_EQ(page_record_state(f.registry, identity), PageRecordState::Ended);
    EXPECT_EQ(f.record(identity).end_reason, PageRecordEndReason::Cancelled);
    // A withdrawn retire does not return the record to Ready. It is Ended, and from there a new
    // retire is refused with WrongState.
    EXPECT_EQ(result_code(retire_page_record(f.registry, identity)), code_of(PageRecordRefusal::WrongState));
    EXPECT_EQ(withdraw_page_command(f.registry, std::move(copy), 1).kind, PageOutcomeEffectKind::NoMatch);
  }
  {
    // A release that was not carried out leaves the page's condition unsettled, so the record ends
    // as Cancelled rather than becoming Ready for another lease.
    PageRegistryFixture f;
    const PageRecordIdentity identity = f.ready(1);
    auto release = release_page_lease(f.registry, f.leased(identity));
    EXPECT_EQ(withdraw_page_command(f.registry, std::move(*release), 1).kind, PageOutcomeEffectKind::CommandWithdrawn);
    EXPECT_EQ(f.record(identity).end_reason, PageRecordEndReason::Cancelled);
  }
}

// ---- Envelope options -----------------------------------------------------------------------------------------------

class TestEnvelopeHold final : public EnvelopeHold {
 public:
  // The two identifiers and the end time are fixed at construction, so a test picks a matching,
  // foreign or expired hold purely by its arguments.
  TestEnvelopeHold(Id128 first, Id128 second, PageInstant until) : first_(first), second_(second), until_(until) {}
  Id128 first_identifier() const override { return first_; }
  Id128 second_identifier() const override { return second_; }
  // The end time is exclusive: a hold made to last 30 seconds is active at 29 and inactive at
  // exactly 30. The row with an inactive hold depends on this boundary.
  bool active(PageInstant now) const override { return now < until_; }

 private:
  Id128 first_;
  Id128 second_;
  PageInstant until_;
};

TEST(PageEnvelopeOptions, AnOptionThatDoesNotApplyHandsTheEnvelopeBack) {
  struct Case {
    const char* what;
    std::uint8_t rule;
    // Copied into the open request before the record is opened. Companions need it, and so do
    // deadlines of mode 1.
    bool second_option;
    // Takes the envelope by value and returns it on either side of the result, as the value when
    // the option was applied and as the error when it was refused.
    std::function<EnvelopeOption(PageRegistryFixture&, PageCommandEnvelope)> option;
    bool accepted;
  };
  // The first identifier defaults to the one the fixture's registry uses, so `hold(f)` belongs to
  // that registry, and passing any other id makes it foreign. The hold lasts 30 seconds from the
  // fixture's present time.
  const auto hold = [](PageRegistryFixture& f, Id128 first = kRegistryFirst) {
    return std::make_shared<const TestEnvelopeHold>(first, kRegistrySecond, f.later(30s));
  };
  const auto companion = std::make_shared<const int>(5);
  const std::vector<Case> cases = {
      {"a companion under rule 3", 3, true,
       [&](PageRegistryFixture&, PageCommandEnvelope e) { return attach_page_companion(std::move(e), companion); },
       true},
      {"a companion under rule 6", 6, true,
       [&](PageRegistryFixture&, PageCommandEnvelope e) { return attach_page_companion(std::move(e), companion); },
       false},
      {"a companion without the second option", 5, false,
       [&](PageRegistryFixture&, PageCommandEnvelope e) { return attach_page_companion(std::move(e), companion); },
       false},
      {"a second companion", 4, true,
       [&](PageRegistryFixture&, PageCommandEnvelope e) {
         // The inner call is dereferenced, so it must succeed. Rule 4 with the second option
         // allows a companion, and the refusal therefore comes from adding another one.
         return attach_page_companion(*attach_page_companion(std::move(e), companion), companion);
       },
       false},
      {"a hold of the command's registry", 3, true,
       [&](PageRegistryFixture& f, PageCommandEnvelope e) { return attach_page_hold(std::move(e), hold(f), f.now()); },
       true},
      {"a hold of another registry", 3, true,
       [&](PageRegistryFixture& f, PageCommandEnvelope e) {
         return attach_page_hold(std::move(e), hold(f, id(0xEE)), f.now());
       },
       false},
      {"an inactive hold", 3, true,
       [&](PageRegistryFixture& f, PageCommandEnvelope e) {
         // The hold ends 30 seconds from now and the check is made for that same instant, so it is
         // already inactive. The clock itself does not move; only the time passed in is later.
         return attach_page_hold(std::move(e), hold(f), f.later(30s));
       },
       false},
      {"a hold on an unheld envelope", 3, true,
       [&](PageRegistryFixture& f, PageCommandEnvelope e) {
         // Marking an envelope unheld and giving it a hold exclude each other. The mark is applied
         // first and must succeed for the row to reach the refusal.
         return attach_page_hold(*mark_page_command_unheld(std::move(e)), hold(f), f.now());
       },
       false},
      {"unheld twice", 3, true,
       [&](PageRegistryFixture&, PageCommandEnvelope e) {
         return mark_page_command_unheld(*mark_page_command_unheld(std::move(e)));
       },
       false},
      {"a deadline of mode 1 without the second option", 3, false,
       [&](PageRegistryFixture& f, PageCommandEnvelope e) {
         // This row and the next differ only in the mode: without the second option, mode 1 is
         // refused and mode 0 is accepted.
         return set_page_command_deadline(std::move(e), 1, f.later(5s), f.now());
       },
       false},
      {"a deadline of mode 0 without the second option", 3, false,
       [&](PageRegistryFixture& f, PageCommandEnvelope e) {
         return set_page_command_deadline(std::move(e), 0, f.later(5s), f.now());
       },
       true},
      {"a deadline at now", 3, true,
       [&](PageRegistryFixture& f, PageCommandEnvelope e) {
         // A deadline must lie strictly after the present time; one equal to now is refused.
         return set_page_command_deadline(std::move(e), 0, f.now(), f.now());
       },
       false},
      {"a second deadline", 3, true,
       [&](PageRegistryFixture& f, PageCommandEnvelope e) {
         // The first deadline, at 5 seconds, stands. A later one at 9 seconds is refused even
         // though it would be valid on its own, so a deadline can't be extended by setting it
         // again.
         return set_page_command_deadline(*set_page_command_deadline(std::move(e), 0, f.later(5s), f.now()), 0,
                                          f.later(9s), f.now());
       },
       false},
      {"a second progress cell", 3, true,
       [&](PageRegistryFixture&, PageCommandEnvelope e) {
         return attach_page_progress_cell(*attach_page_progress_cell(std::move(e)));
       },
       false},
  };
  for (const Case& c : cases) {
    PageRegistryFixture f;
    PageOpenRequest request = f.open_request(1, c.rule);
    request.second_option = c.second_option;
    PageCommandEnvelope envelope = *open_page_record(f.registry, std::move(request));
    // Copied before the envelope is moved into the option, to have something to compare the
    // returned one with.
    const PageCommand command = envelope.command;
    const EnvelopeOption answered = c.option(f, std::move(envelope));
    EXPECT_EQ(answered.has_value(), c.accepted) << c.what;
    // Picks up the envelope from whichever side holds it. The checks below then apply equally to
    // accepted and refused options: a caller whose option is refused gets the same command back,
    // start URL included, and can still send it.
    const PageCommandEnvelope& back = answered ? *answered : answered.error();
    EXPECT_EQ(back.command, command) << c.what;
    EXPECT_TRUE(back.start_url) << c.what;
  }
}

TEST(PageEnvelopeOptions, OnlyAnOpenCommandTakesOptions) {
  PageRegistryFixture f;
  PageCommandEnvelope retire = *retire_page_record(f.registry, f.ready(1));
  // Each call must be refused, as `error()` may be used only on a result without a value.
  // Assigning the returned envelope back lets one retire command pass through all four options in
  // turn.
  retire = attach_page_companion(std::move(retire), std::make_shared<const int>(1)).error();
  retire = mark_page_command_unheld(std::move(retire)).error();
  retire = set_page_command_deadline(std::move(retire), 0, f.later(5s), f.now()).error();
  retire = attach_page_progress_cell(std::move(retire)).error();
  // The refusals must leave no partial traces: neither options nor a progress cell have been added
  // to the retire command.
  EXPECT_FALSE(retire.options);
  EXPECT_FALSE(retire.progress);
  EXPECT_EQ(retire.command.kind, PageCommandKind::Retire);
}

TEST(PageEnvelopeOptions, TheProgressCellNamesItsRecordAndStartsAtItsWord) {
  PageRegistryFixture f;
  PageCommandEnvelope envelope = *attach_page_progress_cell(f.opened(1));
  // Taking the cell moves it out of the envelope, which is why `progress` is empty afterwards and
  // a second take returns nothing.
  auto pair = take_page_progress_cell(envelope);
  ASSERT_TRUE(pair);
  EXPECT_FALSE(envelope.progress);
  EXPECT_EQ(pair->cell->state.load(), kPageProgressInitial);
  EXPECT_EQ(pair->companion->record, envelope.command.record);
  EXPECT_EQ(pair->companion->owner, f.registry.owner);
  // Both halves of the pair point to the same cell, so a change of state made through one is seen
  // through the other.
  EXPECT_EQ(pair->companion->cell, pair->cell);
  EXPECT_FALSE(take_page_progress_cell(envelope));
}

TEST(PageEnvelopeOptions, TheOutcomeCarriesTheEnvelopeHold) {
  PageRegistryFixture f;
  auto hold = std::make_shared<const TestEnvelopeHold>(kRegistryFirst, kRegistrySecond, f.later(30s));
  PageCommandEnvelope envelope = *attach_page_hold(f.opened(1), hold, f.now());
  const PageOutcome outcome = page_command_outcome(std::move(envelope), kOutcomeOpened);
  // The outcome must hold the very same object that was attached, not an equal copy. An outcome
  // made from an envelope also starts with all six detail bytes at zero, and the bad release case
  // relies on being able to set one of them.
  EXPECT_EQ(outcome.hold, hold);
  EXPECT_EQ(outcome.detail, (std::array<std::uint8_t, 6>{}));
}

TEST(PageEnvelopeOptions, AnAwaitedReleaseCarriesItsWaiter) {
  PageRegistryFixture f;
  const RegistryPageLease lease = f.leased(f.ready(1));
  auto awaited = release_page_lease_awaited(f.registry, lease);
  ASSERT_TRUE(awaited);
  // The waiter in the envelope and the one returned to the caller are the same object, so whoever
  // answers the command can reach the caller who waits for it.
  EXPECT_EQ(awaited->first.release_waiter, awaited->second);
  EXPECT_EQ(f.hand_over.release_waiters, 1);
  // The first release is still outstanding, so another is refused. The count staying at 1 shows
  // that the refusal comes before a second waiter is made.
  EXPECT_EQ(result_code(release_page_lease_awaited(f.registry, lease)), code_of(PageRecordRefusal::WrongState));
  EXPECT_EQ(f.hand_over.release_waiters, 1);
}

// ---- Requests -------------------------------------------------------------------------------------------------------

PageObservationParameters page_read() {
  // Fixed parameters for a read of the top frame, shared by the observation tests. The node and
  // text limits are the same in the budget and in the caps, 512 and 131'072, so neither is tighter
  // than the other.
  PageObservationParameters parameters(snapshot_testing::page_identity(kTopFrameNumber, "https://shop.example/"));
  parameters.budget = RuntimeReadBudget{.nodes = 512,
                                        .text_bytes = 131'072,
                                        .wire_bytes = 262'144,
                                        .visits = 32'768,
                                        .geometry = false,
                                        .link_queries = false};
  parameters.caps = ReadCaps{.text_bytes = 131'072, .nodes = 512, .flags = 0};
  return parameters;
}

// A record already opened, ready and leased, together with the registry that holds it: the
// starting point for observations and actions, both of which need a live lease.
struct LeasedPage {
  explicit LeasedPage(std::uint8_t rule = 3) : identity(f.ready(1, rule)), lease(f.leased(identity)) {}

  // Members are initialised in the order they are declared. The identity is made from the fixture
  // and the lease from both, so these three must keep this order.
  PageRegistryFixture f;
  PageRecordIdentity identity;
  RegistryPageLease lease;

  // Requests an observation with no earlier one to follow, hence the null pointer and the absent
  // acknowledgement. A successful request occupies the record's observation slot until it is
  // completed or cancelled.
  std::expected<PageObservationRequest, PageRecordRefusal> observe() {
    return request_page_observation(f.registry, lease, nullptr, std::nullopt, page_read(), f.now());
  }
  // An observation delivered under the lease, so that an action may begin.
  void deliver() {
    // ASSERT macros need a function returning void, and a failure leaves only this helper. The
    // calling test carries on and then fails at its own checks.
    auto request = observe();
    ASSERT_TRUE(request) << result_code(request);
    auto observation = std::make_shared<const SemanticObservation>();
    const PageObservationAnswer answer =
        complete_page_observation(f.registry, PageObservationCompletion{*request, lease, observation, {}}, f.now());
    ASSERT_EQ(answer.kind, PageObservationAnswerKind::Delivered);
  }
};

TEST(PageRequests, ARecordTakesItsLastObservationAtTheLimit) {
  LeasedPage page;
  // The counter is set directly to one below the limit, so that the next request is the last one
  // allowed and no long run of requests is needed to get there.
  page.f.record(page.identity).observation_count = kPageObservationLimit - 1;
  auto last = page.observe();
  ASSERT_TRUE(last) << result_code(last);
  EXPECT_EQ(last->number, kPageObservationLimit);
  // The limit is already used up, but the open request is reported first: Busy while the slot is
  // taken, Overflow only once it is free.
  EXPECT_EQ(result_code(page.observe()), code_of(PageRecordRefusal::Busy));
  // Cancelling frees the slot without giving the number back. The same request can't be cancelled
  // twice, and the next observation is refused because the count stays at the limit.
  EXPECT_TRUE(cancel_page_observation(page.f.registry, *last));
  EXPECT_EQ(result_code(cancel_page_observation(page.f.registry, *last)), code_of(PageRecordRefusal::NotFound));
  EXPECT_EQ(result_code(page.observe()), code_of(PageRecordRefusal::Overflow));
}

TEST(PageRequests, AnObservationFollowsOnlyTheOneItsModelWasShown) {
  LeasedPage page;
  // The two observations differ only in one name, which is enough to give them different digests.
  const SemanticObservation shown = observation_testing::single_frame_observation({{.role = SemanticRole::Document}});
  const SemanticObservation other =
      observation_testing::single_frame_observation({{.role = SemanticRole::Document, .name = "other"}});
  // The request made here is left open on purpose. It occupies the slot for the rest of the test,
  // and the final check needs that to tell a passed acknowledgement from a refused one.
  DeliveredPageObservation previous{*page.observe(), std::make_shared<const SemanticObservation>(shown), true};
  // Three ways for the pair to disagree: a digest of some other observation, an earlier
  // observation without a digest, and a digest without an earlier observation. Each gives NotFound
  // although the slot is taken, so the acknowledgement is checked before the slot.
  EXPECT_EQ(result_code(request_page_observation(page.f.registry, page.lease, &previous,
                                                 observation_ack_digest(other), page_read(), page.f.now())),
            code_of(PageRecordRefusal::NotFound));
  EXPECT_EQ(result_code(request_page_observation(page.f.registry, page.lease, &previous, std::nullopt, page_read(),
                                                 page.f.now())),
            code_of(PageRecordRefusal::NotFound));
  EXPECT_EQ(result_code(request_page_observation(page.f.registry, page.lease, nullptr, observation_ack_digest(shown),
                                                 page_read(), page.f.now())),
            code_of(PageRecordRefusal::NotFound));
  // The matching acknowledgement passes on to the slot, still held by the first request.
  EXPECT_EQ(result_code(request_page_observation(page.f.registry, page.lease, &previous,
                                                 observation_ack_digest(shown), page_read(), page.f.now())),
            code_of(PageRecordRefusal::Busy));
}

TEST(PageRequests, AnObservationIsUsableOnlyUnderThePresentLease) {
  struct Case {
    const char* what;
    bool with_result;
    std::chrono::seconds wait;
    PageObservationAnswerKind answer;
  };
  const std::vector<Case> cases = {
      {"a result under the lease", true, 0s, PageObservationAnswerKind::Delivered},
      {"no result under the lease", false, 0s, PageObservationAnswerKind::NoResult},
      {"a result after the lease deadline", true, 60s, PageObservationAnswerKind::NotUsable},
  };
  for (const Case& c : cases) {
    LeasedPage page;
    auto request = page.observe();
    ASSERT_TRUE(request) << c.what;
    page.f.clock.advance(c.wait);
    // The status pair is arbitrary. It is there so that the NoResult row can check that it comes
    // back unchanged in the answer.
    PageObservationCompletion completion{*request, page.lease, nullptr, {4, 2}};
    if (c.with_result) completion.result = std::make_shared<const SemanticObservation>();
    const PageObservationAnswer answer = complete_page_observation(page.f.registry, completion, page.f.now());
    EXPECT_EQ(answer.kind, c.answer) << c.what;
    // The delivered flag on the record is what later permits an action, so it must stay unset when
    // there was no result or when the result came after the lease had run out.
    EXPECT_EQ(page.f.record(page.identity).observation_delivered, c.answer == PageObservationAnswerKind::Delivered)
        << c.what;
    if (c.answer == PageObservationAnswerKind::NoResult) EXPECT_EQ(answer.status, completion.status) << c.what;
    // The slot is freed in all three rows, even when the result was not usable. Completing the
    // same request again is therefore refused.
    EXPECT_FALSE(page.f.record(page.identity).observation_request) << c.what;
    EXPECT_EQ(complete_page_observation(page.f.registry, completion, page.f.now()).kind,
              PageObservationAnswerKind::Refused)
        << c.what;
  }
}

TEST(PageRequests, AnUnpairedReplyLeavesTheEntryFailed) {
  LeasedPage page;
  auto request = page.observe();
  ASSERT_TRUE(request);
  const PendingObservation& pending = request->pending;
  // Identity and generation match the pending request and only the invocation is one too high, so
  // the mismatch can have no other cause.
  const SemanticFrame elsewhere = observation_testing::read_frame(pending.identity, pending.invocation + 1,
                                                                  pending.generation, {{.role = SemanticRole::Document}});
  const PendingObservationEntry failed = accept_observation_reply(PendingObservationEntry{*request, {}, 0}, elsewhere);
  EXPECT_EQ(failed.failure, kObservationReplyUnpaired);
  EXPECT_FALSE(failed.reply);
  // A refusal from the other side is itself a valid reply. It is stored as one, with the failure
  // code left at 0, unlike an unpaired frame, which sets the failure code and stores no reply.
  const PendingObservationEntry refused = accept_observation_reply(
      PendingObservationEntry{*request, {}, 0}, std::unexpected(ReplyRefusal{ReplyRefusalKind::Fault, 2}));
  EXPECT_EQ(refused.failure, 0);
  // There are two layers to check: the entry holds a reply, and that reply holds an error instead
  // of a frame.
  ASSERT_TRUE(refused.reply);
  EXPECT_FALSE(refused.reply->has_value());
}

TEST(PageRequests, AnActionNeedsATargetPreparedSinceTheLastAction) {
  LeasedPage page;
  // Preparing a target succeeds even when nothing has been observed yet; the target merely records
  // that fact. The refusal comes when the action is begun.
  const PageTarget undelivered = *prepare_page_action(page.f.registry, page.lease, page.f.now());
  EXPECT_FALSE(undelivered.observation_delivered);
  EXPECT_EQ(result_code(begin_page_action(page.f.registry, page.lease, undelivered, page.f.now())),
            code_of(PageRecordRefusal::NotFound));
  page.deliver();
  const PageTarget before = *prepare_page_action(page.f.registry, page.lease, page.f.now());
  EXPECT_EQ(before.first_setting, kPageActionFirstSetting);
  EXPECT_EQ(before.second_setting, kPageActionSecondSetting);
  EXPECT_EQ(before.site_root, "https://shop.example/");
  auto action = begin_page_action(page.f.registry, page.lease, before, page.f.now());
  ASSERT_TRUE(action) << result_code(action);
  EXPECT_EQ(action->document_generation, 2u);
  // While an action is open, neither another action nor an observation may start; both are
  // answered with Busy.
  EXPECT_EQ(result_code(begin_page_action(page.f.registry, page.lease, before, page.f.now())),
            code_of(PageRecordRefusal::Busy));
  EXPECT_EQ(result_code(page.observe()), code_of(PageRecordRefusal::Busy));

  PageActionCompletion done{*action, true, page_url("https://shop.example/cart?step=2"),
                            page_url("https://shop.example/cart?step=2"), 2, 2, page.f.later(30s)};
  auto result = complete_page_action(page.f.registry, done, page.f.now());
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->may_go_on);
  // A fresh observation is delivered first, so that the refusal below can't be blamed on a missing
  // one. What is wrong with `before` is that it was prepared ahead of the completed action.
  page.deliver();
  EXPECT_EQ(result_code(begin_page_action(page.f.registry, page.lease, before, page.f.now())),
            code_of(PageRecordRefusal::NotFound));
  // Preparing again picks up the address the first action landed on, and an action can begin with
  // this target.
  const PageTarget after = *prepare_page_action(page.f.registry, page.lease, page.f.now());
  EXPECT_EQ(after.current_url->href(), "https://shop.example/cart?step=2");
  EXPECT_TRUE(begin_page_action(page.f.registry, page.lease, after, page.f.now()));
}

TEST(PageRequests, AnActionCompletionDecidesWhetherTheAgentGoesOn) {
  struct Case {
    const char* what;
    std::uint8_t rule;
    bool carried_out;
    const char* landed;  // none: no URLs read after the action
    std::chrono::seconds deadline;
    int answer;  // the refusal, or 10 with `may_go_on`
    bool may_go_on;
    PageRecordEndReason reason;
  };
  // A row with 10 expects a result to be returned, even where the action ends the record; a
  // refusal appears only when the action was not carried out. With a deadline of 0s the agent must
  // stop although the record does not end, so `may_go_on` and the end reason have to be checked
  // separately.
  const std::vector<Case> cases = {
      {"a landing on the same page", 3, true, "https://shop.example/cart?step=3", 30s, 10, true,
       PageRecordEndReason::None},
      {"past the result's deadline", 3, true, "https://shop.example/cart?step=3", 0s, 10, false,
       PageRecordEndReason::None},
      {"no URLs after the action", 3, true, nullptr, 30s, 10, false, PageRecordEndReason::Cancelled},
      {"a landing on another site under rule 6", 6, true, "https://elsewhere.example/", 30s, 10, false,
       PageRecordEndReason::Failed},
      {"a landing on another path under rule 3", 3, true, "https://shop.example/pay", 30s, 10, false,
       PageRecordEndReason::Failed},
      {"an action not carried out", 3, false, nullptr, 30s, code_of(PageRecordRefusal::WrongState), false,
       PageRecordEndReason::None},
  };
  for (const Case& c : cases) {
    LeasedPage page(c.rule);
    page.deliver();
    const PageTarget target = *prepare_page_action(page.f.registry, page.lease, page.f.now());
    auto action = begin_page_action(page.f.registry, page.lease, target, page.f.now());
    ASSERT_TRUE(action) << c.what;
    PageActionCompletion completion{*action, c.carried_out, nullptr, nullptr, 2, 2, page.f.later(c.deadline)};
    // Both addresses get the same value, so no row covers a page that moves on between the two
    // readings. Rows without a landing leave both null.
    if (c.landed) completion.page_url = completion.settled_url = page_url(c.landed);
    auto result = complete_page_action(page.f.registry, completion, page.f.now());
    EXPECT_EQ(result_code(result), c.answer) << c.what;
    if (result) EXPECT_EQ(result->may_go_on, c.may_go_on) << c.what;
    const SharedPageRecord& record = page.f.record(page.identity);
    EXPECT_EQ(record.end_reason, c.reason) << c.what;
    // An action reported as not carried out stays open on the record. In the other rows the
    // completion has cleared it, whether or not the agent may go on.
    EXPECT_EQ(record.action_request.has_value(), !c.carried_out) << c.what;
    // A landing that breaks the rule must not replace the stored address. The comparison reads
    // `landed` as a string, so a row that expects Failed must supply one.
    if (c.reason == PageRecordEndReason::Failed) EXPECT_NE(record.current_url->href(), c.landed) << c.what;
  }
}

TEST(PageRequests, AnAbandonedActionEndsTheRecord) {
  LeasedPage page;
  page.deliver();
  const PageTarget target = *prepare_page_action(page.f.registry, page.lease, page.f.now());
  const PageActionRequest action = *begin_page_action(page.f.registry, page.lease, target, page.f.now());
  PageActionRequest other = action;
  // Changing the sequence alone makes it a different action. It must be refused without touching
  // the open one, which the next call then abandons successfully.
  ++other.sequence;
  EXPECT_EQ(result_code(abandon_page_action(page.f.registry, other)), code_of(PageRecordRefusal::NotFound));
  EXPECT_TRUE(abandon_page_action(page.f.registry, action));
  EXPECT_EQ(page.f.record(page.identity).end_reason, PageRecordEndReason::Cancelled);
  // Ending the record also ends the use of its lease: the check reports Ended although the clock
  // has not moved since the lease was made.
  EXPECT_EQ(result_code(check_page_lease(page.f.registry, page.lease, page.f.now())),
            code_of(PageRecordRefusal::Ended));
}

}  // namespace page_commands_test
