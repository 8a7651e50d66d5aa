/*
 * Moves a page record from the agent to a person and back, through the states Ready, HandingOver,
 * WithPerson, TakingBack and Ready again. Presenting and continuing only park a pending command
 * and return its envelope; the step completes when confirm_page_operation gets the matching
 * outcome. The presentation on the record carries the deadline and the signal for the whole trip,
 * and later steps and queries test it. An outcome that fits neither step ends the record, so a
 * failed hand-over is not retried on it.
 */
#include <limits>
#include <utility>

#include "nomvel/agentic/observation/hand_over_holds.hpp"
#include "nomvel/agentic/observation/page_registry.hpp"
#include "nomvel/agentic/observation/url_rules.hpp"
#include "nomvel/agentic/policy/wake_cells.hpp"
#include "page_registry_steps.hpp"

namespace nomvel::agentic::observation {

namespace {

using namespace page_registry_steps;

// A record whose generation has reached this value cannot be handed back, because one more
// increment would wrap to 0 and could match old targets again.
constexpr std::uint64_t kGenerationMax = std::numeric_limits<std::uint64_t>::max();

// The steps present and continue share: the registry open, its sequence raised (kept even when a later step
// refuses), the record found and its clock held.
std::expected<std::pair<SharedPageRecord*, std::uint64_t>, PageRecordRefusal> hand_over_record(
    SharedPageRegistry& registry, const PageRecordIdentity& identity, PageInstant now) {
  // The result is tested before the registry is written, so an overflow leaves the stored sequence
  // as it was.
  const auto sequence = next_sequence(registry);
  if (!sequence) return std::unexpected(PageRecordRefusal::Overflow);
  registry.sequence = *sequence;
  const auto found = find_page_record(registry, identity);
  if (!found) return std::unexpected(found.error());
  // Any result but success becomes Ended, so callers cannot tell why the clock refused. This runs
  // before the callers' own state checks, so a call refused as WrongState has already marked the
  // clock.
  if (policy::mark_page_record_clock(**found, now) != kPageRecordSuccess) {
    return std::unexpected(PageRecordRefusal::Ended);
  }
  return std::pair{*found, *sequence};
}

// Overwrites record.pending, so callers must first have checked that no command is waiting there.
// The sequence is the one hand_over_record has just raised.
PageControlAccepted accepted_reply(SharedPageRecord& record, PageCommandKind kind, std::uint64_t sequence) {
  record.pending = PageCommand{record.identity, std::nullopt, sequence, kind};
  PageControlAccepted reply{envelope_of(record, *record.pending), record.presentation};
  // Only a region with tag 1 travels in the reply. Others are dropped from the reply's copy alone,
  // and the record keeps the region it was given.
  if (reply.presentation && reply.presentation->region && reply.presentation->region->tag != 1) {
    reply.presentation->region.reset();
  }
  return reply;
}

// Also serves as the base of the RecordEnded effect, whose end_reason the caller fills in
// afterwards.
PageOutcomeEffect confirmed(PageOutcomeEffectKind kind, const SharedPageRecord& record) {
  PageOutcomeEffect effect;
  effect.kind = kind;
  effect.record = record.identity;
  return effect;
}

// Compares the outcome with current_url, which still holds the address from before the hand-over.
// The generation tests let the caller add 1 to both without wrapping.
bool hands_back_on_site(const SharedPageRecord& record, const PageOutcome& outcome) {
  return record.current_url && outcome.url && same_registrable_domain(*record.current_url, *outcome.url) &&
         record.navigation_generation != kGenerationMax && record.document_generation != kGenerationMax;
}

}  // namespace

// The closed and deadline refusals leave the registry untouched, while every refusal after
// hand_over_record has already used up a sequence number.
PageControlReply present_page_to_person(SharedPageRegistry& registry, const PageRecordIdentity& identity,
                                        std::optional<policy::PageRegion> region, PageInstant now, PageInstant deadline,
                                        std::uint8_t sign_in) {
  if (registry.closed) return std::unexpected(PageRecordRefusal::Closed);
  // The deadline must lie ahead of now by at most the span. If the span were 300 and now 1000,
  // then 1001 to 1300 would pass, while 1000 and 1301 would be refused.
  if (deadline <= now || deadline - now > kPresentationSpan) return std::unexpected(PageRecordRefusal::DeadlinePassed);
  const auto found = hand_over_record(registry, identity, now);
  if (!found) return std::unexpected(found.error());
  auto [record, sequence] = *found;
  if (record->end_reason != PageRecordEndReason::None) return std::unexpected(PageRecordRefusal::Ended);
  // Any work still attached to the page blocks the hand-over. The test on presentation also
  // refuses a second call while one is under way.
  if (record->state != PageRecordState::Ready || record->pending || record->retire || record->lease ||
      record_has_request(*record) || record->engine_operation || record->capture || record->presentation ||
      !record->target_available) {
    return std::unexpected(PageRecordRefusal::WrongState);
  }
  // Without a starting address hands_back_on_site could never succeed, so the page could not come
  // back.
  if (!record->current_url) return std::unexpected(PageRecordRefusal::Refused);

  // The agent lets go of the page before the person gets it.
  if (record->hold) policy::advance_page_record_state(*record->hold, policy::kGuardEndReleased);
  // The signal is shared, so a caller that got it from page_presentation_signal can keep it after
  // the presentation is reset.
  record->presentation = policy::PagePresentation{
      record->current_url, std::make_shared<policy::PresentationSignal>(*registry.clock), deadline, region, sign_in};
  // These two values shut the agent out: begin_media_operation needs an available target and
  // begin_page_capture needs a usable companion of 1.
  record->target_available = false;
  record->usable_companion = 0;
  record->state = PageRecordState::HandingOver;
  return accepted_reply(*record, PageCommandKind::HandToPerson, sequence);
}

// Keeps the presentation in place, because confirming the take-back still checks its deadline.
PageControlReply continue_after_person(SharedPageRegistry& registry, const PageRecordIdentity& identity,
                                       PageInstant now) {
  if (registry.closed) return std::unexpected(PageRecordRefusal::Closed);
  const auto found = hand_over_record(registry, identity, now);
  if (!found) return std::unexpected(found.error());
  auto [record, sequence] = *found;
  // A hand-over still awaiting its outcome is HandingOver and a repeated call finds TakingBack, so
  // both are refused here.
  if (record->state != PageRecordState::WithPerson || record->pending) {
    return std::unexpected(PageRecordRefusal::WrongState);
  }
  // A call at the deadline itself is already too late. The refusal leaves the record in WithPerson
  // and does not end it.
  if (!record->presentation || now >= record->presentation->deadline) {
    return std::unexpected(PageRecordRefusal::DeadlinePassed);
  }
  record->state = PageRecordState::TakingBack;
  return accepted_reply(*record, PageCommandKind::TakeBack, sequence);
}

// Each success needs the command kind, the outcome code and the record's state to agree. Anything
// else falls through to the ending below.
PageOutcomeEffect confirm_page_operation(SharedPageRecord& record, const PageOutcome& outcome, PageInstant now,
                                         bool registry_closed) {
  if (!registry_closed && record.presentation && now < record.presentation->deadline) {
    if (outcome.command.kind == PageCommandKind::HandToPerson && outcome.code == kOutcomeHandedToPerson &&
        record.state == PageRecordState::HandingOver) {
      record.state = PageRecordState::WithPerson;
      return confirmed(PageOutcomeEffectKind::HandedOver, record);
    }
    // A take-back that succeeded but landed on another site fails this test too, and so ends the
    // record.
    if (outcome.command.kind == PageCommandKind::TakeBack && outcome.code == kOutcomeTakenBack &&
        record.state == PageRecordState::TakingBack && hands_back_on_site(record, outcome)) {
      // The person may have moved within the site, so the next same-site comparison starts from
      // where they left the page.
      record.current_url = outcome.url;
      record.settled_url = outcome.url;
      record.hand_back_url = outcome.url;
      // Raising both makes targets taken before the hand-over stale. A target from navigation 4
      // and document 7 no longer matches a record now at 5 and 8, and hand_back_generation becomes
      // 8.
      record.navigation_generation += 1;
      record.document_generation += 1;
      // The page the agent regains is the handed-back document until it moves on.
      record.hand_back_generation = record.document_generation;
      record.target_available = true;
      record.usable_companion = 0;
      // An empty presentation is required before present_page_to_person will accept this record
      // again.
      record.presentation.reset();
      record.state = PageRecordState::Ready;
      return confirmed(PageOutcomeEffectKind::HandedBack, record);
    }
  }
  // Late, wrong, closed or off the site: the agent never regains a page that left its site while the person had it.
  end_page_record(record,
                  outcome.code == kOutcomeCancelled ? PageRecordEndReason::Cancelled : PageRecordEndReason::Failed);
  PageOutcomeEffect effect = confirmed(PageOutcomeEffectKind::RecordEnded, record);
  // Read back from the record, so the effect reports what the record holds after ending.
  effect.end_reason = record.end_reason;
  return effect;
}

// Null means either an unknown record or one with no presentation; callers cannot tell the two
// apart.
std::shared_ptr<policy::PresentationSignal> page_presentation_signal(SharedPageRegistry& registry,
                                                                     const PageRecordIdentity& identity) {
  const auto found = find_page_record(registry, identity);
  if (!found || !(*found)->presentation) return nullptr;
  return (*found)->presentation->signal;
}

// Checks fewer conditions than present_page_to_person, so getting an address here does not promise
// that presenting will be accepted.
SharedUrl idle_page_url(SharedPageRegistry& registry, const PageRecordIdentity& identity) {
  const auto found = find_page_record(registry, identity);
  if (!found) return nullptr;
  const SharedPageRecord& record = **found;
  if (record.state != PageRecordState::Ready || record.end_reason != PageRecordEndReason::None ||
      !record.target_available || record.pending || record.retire || record_has_request(record)) {
    return nullptr;
  }
  return record.current_url;
}

// ---- The registry's completion cells and the runtime's hand-back questions ---------------------------------------

std::shared_ptr<void> CompletionCellHandOver::new_release_waiter(const RegistryPageLease&) {
  // The lease plays no part. The erased pointer still destroys the object as a CompletionCell,
  // because shared_ptr keeps the original deleter.
  return std::make_shared<policy::CompletionCell>();
}

std::shared_ptr<void> CompletionCellHandOver::new_completion_cell() {
  return std::make_shared<policy::CompletionCell>();
}

namespace {

bool in_hand_over(const SharedPageRecord& record) {
  return record.state == PageRecordState::HandingOver || record.state == PageRecordState::WithPerson ||
         record.state == PageRecordState::TakingBack;
}

}  // namespace

// True in all three hand-over states, including before the engine has confirmed the hand-over, and
// false from the deadline onwards.
bool hand_back_still_held(SharedPageRegistry& registry, const PageRecordIdentity& request, PageInstant now) {
  if (registry.closed) return false;
  const auto found = find_page_record(registry, request);
  if (!found) return false;
  const SharedPageRecord& record = **found;
  return in_hand_over(record) && record.presentation && now < record.presentation->deadline;
}

// Without a release the record is ended and the reply is still a refusal, so a command is accepted
// only through continue_after_person.
PageControlReply complete_hand_back(SharedPageRegistry& registry, const PageRecordIdentity& request, bool released,
                                    PageInstant now) {
  if (released) return continue_after_person(registry, request, now);
  const auto found = find_page_record(registry, request);
  if (!found) return std::unexpected(found.error());
  SharedPageRecord& record = **found;
  // Keeps a late call from ending a record that is already back with the agent.
  if (!in_hand_over(record)) return std::unexpected(PageRecordRefusal::WrongState);
  end_page_record(record, PageRecordEndReason::Cancelled);
  return std::unexpected(PageRecordRefusal::DeadlinePassed);
}

// The hold, its activity and the deadline are tested first; HandingOver and TakingBack then count
// as not readable.
std::uint8_t page_readable_in_place(const std::shared_ptr<HandOverHold>& hold, SharedPageRegistry& registry,
                                    const PageRecordIdentity& page, PageInstant now) {
  if (!hold || !page_hold_active(*hold) || !hand_back_still_held(registry, page, now)) return kPageNotReadableInPlace;
  // Still held, so the record is there; only once the engine has shown it is the page the person's to read in.
  return (*find_page_record(registry, page))->state == PageRecordState::WithPerson ? kPageReadableInPlace
                                                                                   : kPageNotReadableInPlace;
}

}  // namespace nomvel::agentic::observation
