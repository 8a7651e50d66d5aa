#include <algorithm>
#include <limits>

#include "nomvel/agentic/observation/page_registry.hpp"
#include "page_registry_steps.hpp"

namespace nomvel::agentic::observation {

namespace {

using namespace page_registry_steps;

constexpr std::uint64_t kPageGenerationMax = std::numeric_limits<std::uint64_t>::max();

PageRecordEndReason page_outcome_end_reason(std::uint8_t code) {
  return code == kOutcomeCancelled ? PageRecordEndReason::Cancelled : PageRecordEndReason::Failed;
}

PageOutcomeEffect page_effect(PageOutcomeEffectKind kind, const SharedPageRecord& record) {
  PageOutcomeEffect effect;
  effect.kind = kind;
  effect.record = record.identity;
  return effect;
}

PageOutcomeEffect page_effect_no_match(PageRecordRefusal refusal) {
  PageOutcomeEffect effect;
  effect.refusal = refusal;
  return effect;
}

PageOutcomeEffect page_effect_ended(SharedPageRecord& record, PageRecordEndReason reason) {
  end_page_record(record, reason);
  PageOutcomeEffect effect = page_effect(PageOutcomeEffectKind::RecordEnded, record);
  effect.end_reason = record.end_reason;
  return effect;
}

PageOutcomeEffect page_effect_lease(PageOutcomeEffectKind kind, const SharedPageRecord& record,
                                    const RegistryPageLease& lease) {
  PageOutcomeEffect effect = page_effect(kind, record);
  effect.lease = lease;
  return effect;
}

PageOutcomeEffect apply_open_outcome(const SharedPageRegistry& registry, SharedPageRecord& record,
                                     const PageOutcome& outcome) {
  if (outcome.code != kOutcomeOpened) return page_effect_ended(record, page_outcome_end_reason(outcome.code));
  SharedUrl landed = outcome.url;
  if (!landed && record.url_rule == 0) landed = record.start_url;
  if (!landed || !registry.rules->urls_match_by_rule(record.url_rule, *record.start_url, *landed)) {
    return page_effect_ended(record, PageRecordEndReason::Failed);
  }
  record.current_url = std::move(landed);
  record.target_available = true;
  record.state = PageRecordState::Ready;
  return page_effect(PageOutcomeEffectKind::RecordReady, record);
}

PageOutcomeEffect apply_lease_outcome(const SharedPageRegistry& registry, SharedPageRecord& record,
                                      const PageOutcome& outcome, PageInstant now) {
  if (outcome.code != kOutcomeLeased) return page_effect_ended(record, page_outcome_end_reason(outcome.code));
  if (!record.lease) return page_effect_ended(record, PageRecordEndReason::Failed);
  if (registry.closed || now >= record.lease->deadline) {
    record.state = PageRecordState::LeaseExpired;
    return page_effect_lease(PageOutcomeEffectKind::LeaseExpired, record, *record.lease);
  }
  record.state = PageRecordState::Leased;
  return page_effect_lease(PageOutcomeEffectKind::LeaseGranted, record, *record.lease);
}

PageOutcomeEffect apply_release_outcome(SharedPageRecord& record, const PageOutcome& outcome) {
  const bool clean = std::ranges::all_of(outcome.detail, [](std::uint8_t byte) { return byte == 0; });
  if (outcome.code != kOutcomeReleased || !clean || record_has_request(record) || !record.lease) {
    return page_effect_ended(record, PageRecordEndReason::BadRelease);
  }
  PageOutcomeEffect effect = page_effect_lease(PageOutcomeEffectKind::LeaseReleased, record, *record.lease);
  effect.hold = outcome.hold;
  record.lease.reset();
  record.state = PageRecordState::Ready;
  return effect;
}

PageOutcomeEffect apply_pending_outcome(SharedPageRegistry& registry, SharedPageRecord& record,
                                        const PageOutcome& outcome, PageInstant now) {
  record.pending.reset();
  if (record_closing(record)) return page_effect(PageOutcomeEffectKind::AlreadyClosing, record);
  if (record.end_reason != PageRecordEndReason::None) {
    record.state = PageRecordState::Ended;
    PageOutcomeEffect effect = page_effect(PageOutcomeEffectKind::RecordEnded, record);
    effect.end_reason = record.end_reason;
    return effect;
  }
  switch (outcome.command.kind) {
    case PageCommandKind::HandToPerson:
    case PageCommandKind::TakeBack:
      return confirm_page_operation(record, outcome, now, registry.closed);
    case PageCommandKind::Attach:
      if (outcome.code != kOutcomeAttached) return page_effect_ended(record, page_outcome_end_reason(outcome.code));
      record.state = PageRecordState::Ready;
      return page_effect(PageOutcomeEffectKind::RecordReady, record);
    case PageCommandKind::Open:
      return apply_open_outcome(registry, record, outcome);
    case PageCommandKind::Lease:
      return apply_lease_outcome(registry, record, outcome, now);
    case PageCommandKind::Release:
      return apply_release_outcome(record, outcome);
    case PageCommandKind::Media:
      record.state = PageRecordState::Ready;
      return page_effect(PageOutcomeEffectKind::RecordReady, record);
    case PageCommandKind::Retire:
      break;
  }
  return page_effect_ended(record, page_outcome_end_reason(outcome.code));
}

bool envelope_opens(const PageCommandEnvelope& envelope) { return envelope.command.kind == PageCommandKind::Open; }

PageAckOptions& envelope_options(PageCommandEnvelope& envelope) {
  if (!envelope.options) envelope.options.emplace();
  return *envelope.options;
}

bool envelope_held(const PageCommandEnvelope& envelope) {
  return envelope.options && (envelope.options->hold || envelope.options->unheld);
}

}  // namespace

PageOutcomeEffect apply_page_outcome(SharedPageRegistry& registry, const PageOutcome& outcome, PageInstant now) {
  const auto found = find_page_record(registry, outcome.command.record);
  if (!found) return page_effect_no_match(found.error());
  SharedPageRecord& record = **found;
  const bool retire_matches = record.retire && *record.retire == outcome.command;
  const bool pending_matches = !retire_matches && record.pending && *record.pending == outcome.command;
  if (!retire_matches && !pending_matches) return page_effect_no_match(PageRecordRefusal::NotFound);
  // A clock that went back ends the record, but the outcome is still taken out of its slot.
  record_clock_holds(record, now);
  if (pending_matches) return apply_pending_outcome(registry, record, outcome, now);
  record.retire.reset();
  if (outcome.code != kOutcomeRetired) return page_effect_ended(record, page_outcome_end_reason(outcome.code));
  record.state = PageRecordState::Finished;
  record.lease.reset();
  return page_effect(PageOutcomeEffectKind::RecordFinished, record);
}

PageOutcomeEffect withdraw_page_command(SharedPageRegistry& registry, PageCommandEnvelope envelope,
                                        std::uint8_t reason) {
  const PageCommand command = std::move(envelope.command);
  envelope = {};
  const auto found = find_page_record(registry, command.record);
  if (!found) return page_effect_no_match(found.error());
  SharedPageRecord& record = **found;
  PageOutcomeEffect withdrawn;
  withdrawn.kind = PageOutcomeEffectKind::CommandWithdrawn;
  withdrawn.record = record.identity;
  withdrawn.withdraw_reason = reason;
  withdrawn.command_kind = command.kind;
  if (record.retire && *record.retire == command) {
    record.retire.reset();
    end_page_record(record, PageRecordEndReason::Cancelled);
    return withdrawn;
  }
  if (!record.pending || !(*record.pending == command)) return page_effect_no_match(PageRecordRefusal::NotFound);
  record.pending.reset();
  if (command.kind == PageCommandKind::Lease) record.lease.reset();
  if (record_closing(record)) return withdrawn;
  if (command.kind == PageCommandKind::Open) {
    if (record.hold) policy::advance_page_record_state(*record.hold, policy::kGuardEndRecordFailed);
    record.state = PageRecordState::Finished;
  } else if (record.end_reason != PageRecordEndReason::None) {
    record.state = PageRecordState::Ended;
  } else if (command.kind == PageCommandKind::Attach || command.kind == PageCommandKind::Lease ||
             command.kind == PageCommandKind::Media) {
    record.state = PageRecordState::Ready;
  } else {
    end_page_record(record, PageRecordEndReason::Cancelled);
  }
  return withdrawn;
}

PageOutcome page_command_outcome(PageCommandEnvelope envelope, std::uint8_t code) {
  PageOutcome outcome;
  outcome.command = std::move(envelope.command);
  if (envelope.options) outcome.hold = std::move(envelope.options->hold);
  outcome.code = code;
  return outcome;
}

PageOutcome page_opened_outcome(PageCommandEnvelope envelope, SharedUrl url) {
  PageOutcome outcome = page_command_outcome(std::move(envelope), kOutcomeOpened);
  outcome.url = std::move(url);
  return outcome;
}

PageOutcome page_taken_back_outcome(PageCommandEnvelope envelope, SharedUrl url) {
  PageOutcome outcome = page_command_outcome(std::move(envelope), kOutcomeTakenBack);
  outcome.url = std::move(url);
  return outcome;
}

EnvelopeOption attach_page_companion(PageCommandEnvelope envelope, std::shared_ptr<const void> companion) {
  const bool rule_takes_companion = envelope.url_rule >= 3 && envelope.url_rule <= 5;
  if (!envelope_opens(envelope) || !envelope.second_option || !rule_takes_companion || !companion ||
      (envelope.options && envelope.options->companion)) {
    return std::unexpected(std::move(envelope));
  }
  envelope_options(envelope).companion = std::move(companion);
  return envelope;
}

EnvelopeOption attach_page_hold(PageCommandEnvelope envelope, SharedEnvelopeHold hold, PageInstant now) {
  const PageRecordIdentity& record = envelope.command.record;
  if (!envelope_opens(envelope) || !envelope.second_option || envelope_held(envelope) || !hold ||
      hold->first_identifier() != record.registry_first || hold->second_identifier() != record.registry_second ||
      !hold->active(now)) {
    return std::unexpected(std::move(envelope));
  }
  envelope_options(envelope).hold = std::move(hold);
  return envelope;
}

EnvelopeOption mark_page_command_unheld(PageCommandEnvelope envelope) {
  if (!envelope_opens(envelope) || !envelope.second_option || envelope_held(envelope)) {
    return std::unexpected(std::move(envelope));
  }
  envelope_options(envelope).unheld = true;
  return envelope;
}

EnvelopeOption set_page_command_deadline(PageCommandEnvelope envelope, std::uint8_t mode, PageInstant deadline,
                                         PageInstant now) {
  if (!envelope_opens(envelope) || (envelope.options && envelope.options->deadline) || deadline <= now ||
      (mode != 0 && !envelope.second_option)) {
    return std::unexpected(std::move(envelope));
  }
  PageAckOptions& options = envelope_options(envelope);
  options.deadline_mode = mode;
  options.deadline = deadline;
  return envelope;
}

EnvelopeOption attach_page_progress_cell(PageCommandEnvelope envelope) {
  if (!envelope_opens(envelope) || envelope.progress) return std::unexpected(std::move(envelope));
  auto cell = std::make_shared<PageProgressCell>();
  auto companion = std::make_shared<PageProgressCompanion>(
      PageProgressCompanion{envelope.command.record, envelope.command.record.owner, cell});
  envelope.progress = PageProgressCellPair{std::move(cell), std::move(companion)};
  return envelope;
}

std::optional<PageProgressCellPair> take_page_progress_cell(PageCommandEnvelope& envelope) {
  return std::exchange(envelope.progress, std::nullopt);
}

std::expected<std::pair<PageCommandEnvelope, std::shared_ptr<void>>, PageRecordRefusal> release_page_lease_awaited(
    SharedPageRegistry& registry, const RegistryPageLease& lease) {
  auto envelope = release_page_lease(registry, lease);
  if (!envelope) return std::unexpected(envelope.error());
  std::shared_ptr<void> waiter = registry.hand_over->new_release_waiter(lease);
  envelope->release_waiter = waiter;
  return std::pair{std::move(*envelope), std::move(waiter)};
}

// ---- Targets and actions --------------------------------------------------------------------------------------------

std::expected<PageTarget, PageRecordRefusal> read_page_target(SharedPageRegistry& registry,
                                                              const RegistryPageLease& lease, PageInstant now) {
  if (auto checked = check_page_lease(registry, lease, now); !checked) return std::unexpected(checked.error());
  const auto found = find_page_record(registry, lease.record);
  if (!found) return std::unexpected(found.error());
  const SharedPageRecord& record = **found;
  if (!record.target_available || record.action_request || record.hand_over_item) {
    return std::unexpected(PageRecordRefusal::Busy);
  }
  if (!record.current_url) return std::unexpected(PageRecordRefusal::WrongState);
  if (lease.sequence == 0) return std::unexpected(PageRecordRefusal::Overflow);
  const std::optional<url::Url> root = web_origin_root(record.current_url->href());
  if (!root) return std::unexpected(PageRecordRefusal::WrongState);
  const SharedUrl settled = record.settled_url ? record.settled_url : record.start_url;
  if (!settled || !record.hand_back_url) return std::unexpected(PageRecordRefusal::WrongState);

  PageTarget target;
  target.lease = lease;
  target.registry_first = record.identity.registry_first;
  target.registry_second = record.identity.registry_second;
  target.key = record.identity.key;
  target.caller_page = record.identity.caller_page;
  target.creation_sequence = record.identity.sequence;
  target.current_url = record.current_url;
  target.site_root = std::string(root->href());
  target.settled_url = settled;
  target.hand_back_url = record.hand_back_url;
  target.document_generation = record.document_generation;
  target.navigation_generation = record.navigation_generation;
  target.url_rule = record.url_rule;
  target.first_option = record.first_option;
  target.second_option = record.second_option;
  target.handed_back_document = record.document_generation == record.hand_back_generation;
  return target;
}

std::expected<PageTarget, PageRecordRefusal> prepare_page_action(SharedPageRegistry& registry,
                                                                 const RegistryPageLease& lease, PageInstant now) {
  auto target = read_page_target(registry, lease, now);
  if (!target) return target;
  const auto found = find_page_record(registry, lease.record);
  if (!found) return std::unexpected(found.error());
  target->first_setting = kPageActionFirstSetting;
  target->second_setting = kPageActionSecondSetting;
  target->prepared_flag = 1;
  target->observation_delivered = (*found)->observation_delivered;
  return target;
}

std::expected<PageActionRequest, PageRecordRefusal> begin_page_action(SharedPageRegistry& registry,
                                                                      const RegistryPageLease& lease,
                                                                      const PageTarget& prepared, PageInstant now) {
  auto fresh = prepare_page_action(registry, lease, now);
  if (!fresh) return std::unexpected(fresh.error());
  if (!(prepared == *fresh) || !fresh->observation_delivered || fresh->first_setting != kPageActionFirstSetting ||
      fresh->second_setting != kPageActionSecondSetting) {
    return std::unexpected(PageRecordRefusal::NotFound);
  }
  const auto sequence = next_sequence(registry);
  if (!sequence) return std::unexpected(PageRecordRefusal::Overflow);
  const auto found = find_page_record(registry, lease.record);
  if (!found) return std::unexpected(found.error());
  SharedPageRecord& record = **found;
  if (record.observation_request || record.action_request) return std::unexpected(PageRecordRefusal::Busy);
  if (record.document_generation == kPageGenerationMax || record.navigation_generation == kPageGenerationMax) {
    return std::unexpected(PageRecordRefusal::Overflow);
  }
  registry.sequence = *sequence;
  record.action_request =
      PageActionRequest{std::move(*fresh), record.document_generation + 1, record.navigation_generation + 1,
                        *sequence,         lease,                        registry.hand_over->new_completion_cell()};
  record.target_available = false;
  record.observation_delivered = false;
  return *record.action_request;
}

std::expected<PageActionResult, PageRecordRefusal> complete_page_action(SharedPageRegistry& registry,
                                                                        const PageActionCompletion& completion,
                                                                        PageInstant now) {
  const auto found = find_page_record(registry, completion.request.lease.record);
  if (!found) return std::unexpected(found.error());
  SharedPageRecord& record = **found;
  if (!record.action_request || !(*record.action_request == completion.request)) {
    return std::unexpected(PageRecordRefusal::NotFound);
  }
  record_clock_holds(record, now);
  if (!completion.carried_out) return std::unexpected(PageRecordRefusal::WrongState);
  record.action_request.reset();
  if (!completion.page_url || !completion.settled_url) {
    if (!record_closing(record)) end_page_record(record, PageRecordEndReason::Cancelled);
  } else if (!registry.rules->urls_match_by_rule(record.url_rule, *record.start_url, *completion.page_url)) {
    // The action took the page where its record may not follow; the page is no longer the one that was opened.
    if (!record_closing(record)) end_page_record(record, PageRecordEndReason::Failed);
  } else {
    record.current_url = completion.page_url;
    record.settled_url = completion.settled_url;
    record.document_generation = completion.document_generation;
    record.navigation_generation = completion.navigation_generation;
    record.target_available = true;
  }
  const bool may_go_on = !registry.closed && record.end_reason == PageRecordEndReason::None &&
                         record.state == PageRecordState::Leased && record.lease &&
                         *record.lease == completion.request.lease && now < completion.deadline &&
                         record.target_available;
  return PageActionResult{may_go_on};
}

std::expected<void, PageRecordRefusal> abandon_page_action(SharedPageRegistry& registry,
                                                           const PageActionRequest& request) {
  const auto found = find_page_record(registry, request.lease.record);
  if (!found) return std::unexpected(PageRecordRefusal::NotFound);
  SharedPageRecord& record = **found;
  if (!record.action_request || !(*record.action_request == request)) {
    return std::unexpected(PageRecordRefusal::NotFound);
  }
  record.action_request.reset();
  if (!record_closing(record)) end_page_record(record, PageRecordEndReason::Cancelled);
  return {};
}

// ---- Observations ---------------------------------------------------------------------------------------------------

std::expected<PageObservationRequest, PageRecordRefusal> request_page_observation(
    SharedPageRegistry& registry, const RegistryPageLease& lease, const DeliveredPageObservation* previous,
    const std::optional<ObservationAck>& ack, PageObservationParameters parameters, PageInstant now) {
  const bool acknowledged = previous ? ack && previous->observation &&
                                           observation_ack_matches(*ack, *previous->observation)
                                     : !ack;
  if (!acknowledged) return std::unexpected(PageRecordRefusal::NotFound);
  auto target = read_page_target(registry, lease, now);
  if (!target) return std::unexpected(target.error());
  const auto found = find_page_record(registry, lease.record);
  if (!found) return std::unexpected(found.error());
  SharedPageRecord& record = **found;
  if (record.observation_request) return std::unexpected(PageRecordRefusal::Busy);
  if (record.observation_count >= kPageObservationLimit) return std::unexpected(PageRecordRefusal::Overflow);
  const auto number = static_cast<std::uint16_t>(record.observation_count + 1);

  SemanticReadRequest read;
  if (!previous) {
    read.context = parameters.context.key;
    read.invocation = number;
    read.generation = record.document_generation;
    read.chain[0] = number;
    read.caps = parameters.caps;
  } else {
    const PageObservationRequest& before = previous->request;
    const bool latest = previous->delivered && record.observation_delivered && before.lease == lease &&
                        before.target.current_url && before.target.current_url->href() == record.current_url->href() &&
                        before.target.key == record.identity.key && before.number == record.observation_count;
    if (!latest || !parameters.anchor_ref || !parameters.anchor_target) {
      return std::unexpected(PageRecordRefusal::NotFound);
    }
    auto follow_up = derive_follow_up_read(*previous->observation, number, *parameters.anchor_ref,
                                           *parameters.anchor_target, std::move(parameters.scope), parameters.caps);
    if (!follow_up) return std::unexpected(PageRecordRefusal::NotFound);
    read = std::move(*follow_up);
  }
  auto pending = encode_observation_request(read, parameters.context, read.invocation, read.generation,
                                            parameters.budget);
  if (!pending) return std::unexpected(PageRecordRefusal::WrongState);
  record.observation_request =
      PageObservationRequest{lease, std::move(*target), number, record.identity.sequence, std::move(*pending)};
  record.observation_count = number;
  return *record.observation_request;
}

PageObservationAnswer complete_page_observation(SharedPageRegistry& registry,
                                                const PageObservationCompletion& completion, PageInstant now) {
  PageObservationAnswer answer;
  const auto found = find_page_record(registry, completion.request.lease.record);
  if (!found) {
    answer.refusal = found.error();
    return answer;
  }
  SharedPageRecord& record = **found;
  if (!record.observation_request || !(*record.observation_request == completion.request)) return answer;
  record.observation_request.reset();
  record_clock_holds(record, now);
  const bool usable = !registry.closed && record.state == PageRecordState::Leased && record.lease &&
                      *record.lease == completion.lease && now < record.lease->deadline &&
                      record.end_reason == PageRecordEndReason::None;
  if (!usable) {
    answer.kind = PageObservationAnswerKind::NotUsable;
  } else if (completion.result) {
    record.observation_delivered = true;
    answer.kind = PageObservationAnswerKind::Delivered;
    answer.result = completion.result;
  } else {
    answer.kind = PageObservationAnswerKind::NoResult;
    answer.status = completion.status;
  }
  return answer;
}

std::expected<void, PageRecordRefusal> cancel_page_observation(SharedPageRegistry& registry,
                                                               const PageObservationRequest& request) {
  const auto found = find_page_record(registry, request.lease.record);
  if (!found || !(*found)->observation_request || !(*(*found)->observation_request == request)) {
    return std::unexpected(PageRecordRefusal::NotFound);
  }
  (*found)->observation_request.reset();
  return {};
}

PendingObservationEntry accept_observation_reply(PendingObservationEntry entry, RuntimeReply reply) {
  const PendingObservation& pending = entry.request.pending;
  auto paired = pair_reply_with_request(PendingReplyIdentity{pending.identity, pending.invocation, pending.generation},
                                        std::move(reply));
  if (!paired) {
    entry.reply.reset();
    entry.failure = kObservationReplyUnpaired;
    return entry;
  }
  entry.reply = std::move(paired->reply);
  return entry;
}

}  // namespace nomvel::agentic::observation
