#include <limits>
#include <utility>

#include "nomvel/agentic/observation/page_registry.hpp"
#include "nomvel/agentic/observation/url_rules.hpp"
#include "page_registry_steps.hpp"

namespace nomvel::agentic::observation {

namespace {

using namespace page_registry_steps;

constexpr std::uint64_t kGenerationMax = std::numeric_limits<std::uint64_t>::max();

// The steps present and continue share: the registry open, its sequence raised (kept even when a later step
// refuses), the record found and its clock held.
std::expected<std::pair<SharedPageRecord*, std::uint64_t>, PageRecordRefusal> hand_over_record(
    SharedPageRegistry& registry, const PageRecordIdentity& identity, PageInstant now) {
  const auto sequence = next_sequence(registry);
  if (!sequence) return std::unexpected(PageRecordRefusal::Overflow);
  registry.sequence = *sequence;
  const auto found = find_page_record(registry, identity);
  if (!found) return std::unexpected(found.error());
  if (policy::mark_page_record_clock(**found, now) != kPageRecordSuccess) {
    return std::unexpected(PageRecordRefusal::Ended);
  }
  return std::pair{*found, *sequence};
}

PageControlAccepted accepted_reply(SharedPageRecord& record, PageCommandKind kind, std::uint64_t sequence) {
  record.pending = PageCommand{record.identity, std::nullopt, sequence, kind};
  PageControlAccepted reply{envelope_of(record, *record.pending), record.presentation};
  if (reply.presentation && reply.presentation->region && reply.presentation->region->tag != 1) {
    reply.presentation->region.reset();
  }
  return reply;
}

PageOutcomeEffect confirmed(PageOutcomeEffectKind kind, const SharedPageRecord& record) {
  PageOutcomeEffect effect;
  effect.kind = kind;
  effect.record = record.identity;
  return effect;
}

bool hands_back_on_site(const SharedPageRecord& record, const PageOutcome& outcome) {
  return record.current_url && outcome.url && same_registrable_domain(*record.current_url, *outcome.url) &&
         record.navigation_generation != kGenerationMax && record.document_generation != kGenerationMax;
}

}  // namespace

PageControlReply present_page_to_person(SharedPageRegistry& registry, const PageRecordIdentity& identity,
                                        std::optional<policy::PageRegion> region, PageInstant now, PageInstant deadline,
                                        std::uint8_t sign_in) {
  if (registry.closed) return std::unexpected(PageRecordRefusal::Closed);
  if (deadline <= now || deadline - now > kPresentationSpan) return std::unexpected(PageRecordRefusal::DeadlinePassed);
  const auto found = hand_over_record(registry, identity, now);
  if (!found) return std::unexpected(found.error());
  auto [record, sequence] = *found;
  if (record->end_reason != PageRecordEndReason::None) return std::unexpected(PageRecordRefusal::Ended);
  if (record->state != PageRecordState::Ready || record->pending || record->retire || record->lease ||
      record_has_request(*record) || record->engine_operation || record->capture || record->presentation ||
      !record->target_available) {
    return std::unexpected(PageRecordRefusal::WrongState);
  }
  if (!record->current_url) return std::unexpected(PageRecordRefusal::Refused);

  // The agent lets go of the page before the person gets it.
  if (record->hold) policy::advance_page_record_state(*record->hold, policy::kGuardEndReleased);
  record->presentation = policy::PagePresentation{
      record->current_url, std::make_shared<policy::PresentationSignal>(*registry.clock), deadline, region, sign_in};
  record->target_available = false;
  record->usable_companion = 0;
  record->state = PageRecordState::HandingOver;
  return accepted_reply(*record, PageCommandKind::HandToPerson, sequence);
}

PageControlReply continue_after_person(SharedPageRegistry& registry, const PageRecordIdentity& identity,
                                       PageInstant now) {
  if (registry.closed) return std::unexpected(PageRecordRefusal::Closed);
  const auto found = hand_over_record(registry, identity, now);
  if (!found) return std::unexpected(found.error());
  auto [record, sequence] = *found;
  if (record->state != PageRecordState::WithPerson || record->pending) {
    return std::unexpected(PageRecordRefusal::WrongState);
  }
  if (!record->presentation || now >= record->presentation->deadline) {
    return std::unexpected(PageRecordRefusal::DeadlinePassed);
  }
  record->state = PageRecordState::TakingBack;
  return accepted_reply(*record, PageCommandKind::TakeBack, sequence);
}

PageOutcomeEffect confirm_page_operation(SharedPageRecord& record, const PageOutcome& outcome, PageInstant now,
                                         bool registry_closed) {
  if (!registry_closed && record.presentation && now < record.presentation->deadline) {
    if (outcome.command.kind == PageCommandKind::HandToPerson && outcome.code == kOutcomeHandedToPerson &&
        record.state == PageRecordState::HandingOver) {
      record.state = PageRecordState::WithPerson;
      return confirmed(PageOutcomeEffectKind::HandedOver, record);
    }
    if (outcome.command.kind == PageCommandKind::TakeBack && outcome.code == kOutcomeTakenBack &&
        record.state == PageRecordState::TakingBack && hands_back_on_site(record, outcome)) {
      record.current_url = outcome.url;
      record.settled_url = outcome.url;
      record.hand_back_url = outcome.url;
      record.navigation_generation += 1;
      record.document_generation += 1;
      // The page the agent regains is the handed-back document until it moves on.
      record.hand_back_generation = record.document_generation;
      record.target_available = true;
      record.usable_companion = 0;
      record.presentation.reset();
      record.state = PageRecordState::Ready;
      return confirmed(PageOutcomeEffectKind::HandedBack, record);
    }
  }
  // Late, wrong, closed or off the site: the agent never regains a page that left its site while the person had it.
  end_page_record(record,
                  outcome.code == kOutcomeCancelled ? PageRecordEndReason::Cancelled : PageRecordEndReason::Failed);
  PageOutcomeEffect effect = confirmed(PageOutcomeEffectKind::RecordEnded, record);
  effect.end_reason = record.end_reason;
  return effect;
}

std::shared_ptr<policy::PresentationSignal> page_presentation_signal(SharedPageRegistry& registry,
                                                                     const PageRecordIdentity& identity) {
  const auto found = find_page_record(registry, identity);
  if (!found || !(*found)->presentation) return nullptr;
  return (*found)->presentation->signal;
}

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

}  // namespace nomvel::agentic::observation
