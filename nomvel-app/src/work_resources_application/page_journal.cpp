// The page journal protocol of an application resource: every phase change is written through the durable page
// runtime's journal sink and takes effect when its answer applies. The sink is always called with no lock held; the
// only state it shares with the resource is the write's completion cell.

#include <algorithm>
#include <bit>

#include "nomvel/app/work_resources_application/application_resource.hpp"

namespace nomvel::app::work_resources {

bool JournalCompletion::store(std::expected<JournalAnswer, std::uint8_t> answer) {
  return state_
      .with([&](JournalCellState& s) {
        if (s.closed || s.answer) return false;
        s.answer = std::move(answer);
        return true;
      })
      .value_or(false);
}

void JournalCompletion::close() {
  state_.with([](JournalCellState& s) { s.closed = true; });
}

namespace {

bool journal_holds(const std::vector<PageJournalItem>& journal, const PageJournalItem& item) {
  const JournalKey key = journal_item_key(item);
  return std::ranges::any_of(journal, [&](const PageJournalItem& i) { return journal_item_key(i) == key; });
}

bool journal_needs_review(const std::vector<PageJournalItem>& journal) {
  return std::ranges::any_of(journal, journal_item_needs_review);
}

// The phase after the copy changed: stopping ends, an item still to review keeps reviewing, else ready.
std::uint8_t reviewed_phase(const ApplicationResource& resource) {
  if (resource.stopping) return kPhaseUncertain;
  return journal_needs_review(resource.journal) ? kPhaseReviewing : kPhaseReady;
}

// The journal copy's rule for a new or replaced item: the approval journal's (same key replaced, no new open item
// beyond 1,023, the oldest settled item dropped beyond 256).
bool put_journal_entry(std::vector<PageJournalItem>& journal, const PageJournalItem& item) {
  std::vector<work_page::PreparedApproval> approvals;
  approvals.reserve(journal.size() + 1);
  for (const auto& i : journal) approvals.push_back(i.bytes);
  if (!work_page::record_approval_journal_entry(approvals, item.bytes)) return false;
  journal.clear();
  for (const auto& a : approvals) journal.push_back(PageJournalItem{a});
  return true;
}

std::uint8_t apply_snapshot_answer(ApplicationResource& resource, const JournalAnswer& answer) {
  resource.journal = answer.items;
  if (!answer.journal || answer.items.size() > kSnapshotItemsAtMost)
    return static_cast<std::uint8_t>(PageJournalError::Conflict);
  for (std::size_t i = 1; i < answer.items.size(); ++i) {
    if (!(journal_item_key(answer.items[i - 1]) < journal_item_key(answer.items[i]))) {
      return static_cast<std::uint8_t>(PageJournalError::Conflict);
    }
  }
  for (const auto& item : answer.items) {
    if (!journal_item_needs_review(item)) continue;
    if (resource.lane_group && lane_group_holds(*resource.lane_group, item)) continue;
    const std::uint8_t kind = journal_item_kind(item);
    if (journal_item_identity(item) == *answer.journal && (kind == 4 || kind == 5)) continue;
    raise_resource_fault(resource, kFaultContract);
    return kJournalApplied;
  }
  resource.journal_identity = answer.journal;
  if (resource.stopping) {
    resource.phase = kPhaseUncertain;
  } else {
    resource.phase = resource.lane_group && lane_group_reviews(*resource.lane_group, resource.journal) ? kPhaseReviewing
                                                                                                       : kPhaseReady;
  }
  return kJournalApplied;
}

}  // namespace

std::uint8_t journal_permitted_item(ApplicationResource& resource, const PageJournalItem& item, std::uint8_t operation,
                                    std::uint8_t phase) {
  auto permitted = resource.approval->approval_permits_effect(item, operation);
  if (!permitted) return permitted.error();
  write_page_journal(resource, plain_journal_record(*permitted), phase, 0);
  return kJournalApplied;
}

void write_page_journal(ApplicationResource& resource, WrittenRecord written, std::uint8_t phase,
                        std::uint32_t attempt) {
  auto completion = std::make_shared<JournalCompletion>();
  const std::uint8_t taken = written.kind == WrittenRecordKind::Plain
                                 ? resource.sink->write_record(written, completion, resource.waker)
                                 : resource.sink->write_payload(written.payload, completion, resource.waker);
  if (taken != kJournalApplied) completion->store(std::unexpected(taken));
  resource.pending_write = PendingJournalWrite{
      std::move(written), std::move(completion), resource.now() + kJournalAnswerWithin, false, phase, attempt};
}

std::uint8_t apply_journal_answer(ApplicationResource& resource, const WrittenRecord& written,
                                  const JournalAnswer& answer, std::uint8_t phase) {
  if (written.snapshot_request) return apply_snapshot_answer(resource, answer);
  if (answer.item != written.item) return static_cast<std::uint8_t>(PageJournalError::Conflict);
  const PageJournalItem& item = answer.item;
  if (resource.lane_group) {
    const std::uint8_t entered = lane_group_enter(*resource.lane_group, resource.page.ids[3], item);
    if (entered != kResourceGo) return entered;
  }
  if (!put_journal_entry(resource.journal, item)) return kOutcomeCapacity;
  const std::uint8_t kind = journal_item_kind(item);
  std::uint8_t result = kJournalApplied;
  switch (phase) {
    case kPhaseDeciding:
      if (kind != 7 && kind != 8) return static_cast<std::uint8_t>(PageJournalError::Transition);
      if (resource.lane_group && written.release) lane_group_finish(*resource.lane_group, item);
      resource.effect = EffectDecision{kDecisionGranted, item, 0};
      resource.phase = reviewed_phase(resource);
      return kJournalApplied;
    case kPhaseAdmitting: {
      if (kind != 1) return static_cast<std::uint8_t>(PageJournalError::Transition);
      resource.takeover_data = written.head;
      resource.current_item = item;
      resource.phase = resource.stopping ? kPhaseClosing : kPhaseStarting;
      result =
          journal_permitted_item(resource, item, resource.stopping ? kOperationStop : kOperationStart, resource.phase);
      return result;
    }
    case kPhaseStarting:
      if (kind != 2) return static_cast<std::uint8_t>(PageJournalError::Transition);
      resource.current_item = item;
      if (!resource.stopping) {
        start_scoped_drain(resource);
        return kJournalApplied;
      }
      resource.phase = kPhaseClosing;
      result = journal_permitted_item(resource, item, kOperationStop, kPhaseClosing);
      return result;
    case kPhaseClosing:
      resource.current_item = item;
      if (kind == 4 || kind == 9) {
        resource.phase = kPhaseUncertain;
      } else if (kind == 6 || kind >= 10) {
        resource.phase = kPhaseTerminal;
      } else {
        return static_cast<std::uint8_t>(PageJournalError::Transition);
      }
      return kJournalApplied;
    default:
      resource.current_item = item;
      return static_cast<std::uint8_t>(PageJournalError::Transition);
  }
}

namespace {

// Matches an answer against the written record; 7 when it completed the write.
std::uint8_t complete_write(ApplicationResource& resource, const PendingJournalWrite& write,
                            const JournalAnswer& answer) {
  const WrittenRecord& written = write.written;
  const auto conflict = static_cast<std::uint8_t>(PageJournalError::Conflict);
  switch (written.kind) {
    case WrittenRecordKind::Plain:
      if (answer.form != JournalAnswerForm::Applied) return conflict;
      return apply_journal_answer(resource, written, answer, write.phase);
    case WrittenRecordKind::PublicationRequest:
      if (answer.form != JournalAnswerForm::Granted || answer.journal != resource.journal_identity ||
          answer.page != resource.page.ids[2] || answer.item != written.item) {
        return conflict;
      }
      resource.publication = PublicationStatus{kDecisionGranted, answer.value.has_value(), 0};
      resource.publication_result = answer.value.value_or(std::vector<std::uint8_t>{});
      return kJournalApplied;
    case WrittenRecordKind::ArtifactPublication: {
      if (answer.form != JournalAnswerForm::Published || answer.item != written.item || !resource.takeover_data) {
        return conflict;
      }
      const std::uint8_t applied =
          apply_journal_answer(resource, plain_journal_record(answer.item), answer, write.phase);
      if (applied == kJournalApplied) resource.publication_result = answer.value;
      return applied;
    }
  }
  return conflict;
}

}  // namespace

void handle_pending_journal_write(ApplicationResource& resource) {
  if (!resource.pending_write) return;
  const auto uncertain = static_cast<std::uint8_t>(PageJournalError::Uncertain);
  const auto taken = resource.pending_write->completion->state().with([](JournalCellState& s) {
    auto answer = std::move(s.answer);
    s.answer.reset();
    return std::pair(std::move(answer), s.closed);
  });
  if (taken && !taken->first && !taken->second) {
    const PendingJournalWrite& waiting = *resource.pending_write;
    if (waiting.retry_due || !waiting.deadline || resource.now() < *waiting.deadline) return;
  }
  // Applying an answer may write the next record, which then becomes the pending write.
  PendingJournalWrite write = std::move(*resource.pending_write);
  resource.pending_write.reset();
  std::uint8_t failure = uncertain;
  if (taken && taken->first) {
    failure = *taken->first ? complete_write(resource, write, **taken->first) : taken->first->error();
  }
  if (failure == kJournalApplied) {
    resource.outcome = kOutcomeNone;
    return;
  }
  if (write.written.kind == WrittenRecordKind::PublicationRequest) {
    resource.publication = PublicationStatus{kDecisionRefused, false, failure};
    resource.outcome = kOutcomeNone;
    return;
  }
  if (write.phase == kPhaseDeciding) resource.effect = EffectDecision{kDecisionRefused, {}, failure};
  if (resource.outcome == kOutcomeNone) resource.outcome = failure;
  write.retry_due = true;
  write.deadline = write.attempt >= kJournalResendsAtMost
                       ? std::nullopt
                       : std::optional<Instant>(resource.now() + kJournalRetryBase * (1u << write.attempt));
  if (!resource.pending_write) resource.pending_write = std::move(write);
  raise_resource_fault(resource, kFaultContract);
}

void retry_page_journal_write(ApplicationResource& resource) {
  if (!resource.pending_write) return;
  PendingJournalWrite& write = *resource.pending_write;
  if (!write.retry_due || !write.deadline || resource.now() < *write.deadline) return;
  if (write.attempt >= kJournalResendsAtMost) return;
  write_page_journal(resource, std::move(write.written), write.phase, write.attempt + 1);
}

void decide_page_effect(ApplicationResource& resource, const PageJournalItem& item, std::uint8_t effect_class) {
  const auto refuse = [&](std::uint8_t code) { resource.effect = EffectDecision{kDecisionRefused, {}, code}; };
  if (resource.phase != kPhaseReviewing || resource.pending_write || resource.stopping) {
    return refuse(static_cast<std::uint8_t>(PageJournalError::Unavailable));
  }
  const std::uint8_t kind = journal_item_kind(item);
  if (!journal_holds(resource.journal, item) || !resource.journal_identity ||
      *resource.journal_identity != journal_item_identity(item) || (kind != 4 && kind != 5) || resource.current_item ||
      resource.scoped || resource.takeover_task || resource.retained) {
    return refuse(static_cast<std::uint8_t>(PageJournalError::Conflict));
  }
  auto permitted =
      resource.approval->approval_permits_effect(item, static_cast<std::uint8_t>(kOperationEffectFirst + effect_class));
  if (!permitted) return refuse(permitted.error());
  if (!resource.lane_group) {
    resource.effect = EffectDecision{kDecisionNone, {}, 0};
    resource.phase = kPhaseDeciding;
    write_page_journal(resource, plain_journal_record(*permitted), kPhaseDeciding, 0);
    return;
  }
  const LaneDecision decision = lane_group_decide(*resource.lane_group, *permitted, effect_class);
  switch (decision.kind) {
    case LaneDecisionKind::Changed: {
      if (journal_item_key(decision.item) != journal_item_key(item)) {
        return refuse(static_cast<std::uint8_t>(PageJournalError::Conflict));
      }
      const JournalKey key = journal_item_key(item);
      for (auto& held : resource.journal) {
        if (journal_item_key(held) == key) held = decision.item;
      }
      resource.effect = EffectDecision{kDecisionGranted, decision.item, 0};
      resource.phase = journal_needs_review(resource.journal) ? kPhaseReviewing : kPhaseReady;
      return;
    }
    case LaneDecisionKind::Refused:
      return refuse(decision.code);
    case LaneDecisionKind::Deferred:
      resource.effect = EffectDecision{kDecisionNone, {}, 0};
      resource.phase = kPhaseDeciding;
      write_page_journal(resource, plain_journal_record(*permitted, true), kPhaseDeciding, 0);
      return;
  }
}

bool request_page_publication(ApplicationResource& resource, const PageJournalItem& item) {
  if (resource.pending_write || (resource.phase != kPhaseTerminal && resource.phase != kPhaseReady)) return false;
  if (!journal_holds(resource.journal, item) || journal_item_kind(item) != kItemKindPublishable) return false;
  if (resource.publication_result || !resource.journal_identity) return false;
  resource.publication = PublicationStatus{kDecisionNone, false, 0};
  WrittenRecord written = plain_journal_record(item);
  written.kind = WrittenRecordKind::PublicationRequest;
  written.payload.push_back(1);
  written.payload.insert(written.payload.end(), resource.journal_identity->begin(), resource.journal_identity->end());
  for (const std::uint64_t half : resource.page.ids[2]) {
    for (int b = 0; b < 8; ++b) written.payload.push_back(static_cast<std::uint8_t>(half >> (8 * b)));
  }
  written.payload.insert(written.payload.end(), item.bytes.begin(), item.bytes.end());
  write_page_journal(resource, std::move(written), resource.phase, 0);
  return true;
}

namespace {

// The claim's key as it sits in the last 16 bytes of an item key: each half big-endian.
std::array<std::uint8_t, 16> claim_key_bytes(const TakeoverClaim& claim) {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t h = 0; h < 2; ++h) {
    const std::uint64_t half = std::byteswap(claim.key[h]);
    for (std::size_t b = 0; b < 8; ++b) bytes[h * 8 + b] = static_cast<std::uint8_t>(half >> (8 * b));
  }
  return bytes;
}

}  // namespace

std::optional<TakeoverClaim> claim_page_takeover(ApplicationResource& resource, TakeoverClaim claim,
                                                 std::uint64_t progress) {
  if (!resource_ready_for_takeover(resource) || progress >= claim.limit || !resource.hub) return claim;
  const auto key = claim_key_bytes(claim);
  const bool known = std::ranges::any_of(resource.journal, [&](const PageJournalItem& item) {
    return std::equal(key.begin(), key.end(), item.bytes.begin() + 48);
  });
  if (known || !hub_is_healthy(*resource.hub)) return claim;
  auto group = find_page_group(*resource.hub, resource.page);
  if (!group) return claim;
  ResourceGroup& g = **group;
  if (g.live.load() != 0 || g.busy.load() != 0 || !g.free.load()) return claim;
  const auto granted = lock_application_resources(
      *resource.hub, [&](PageMap& map) { return map.claim_takeover(resource.page, claim.key, progress, claim.limit); });
  if (!granted || granted->code != kPageMapFound) return claim;
  g.free.store(false);
  auto task = start_page_hold_task(resource.hub, *group, PageHoldRequest{}, resource.page, progress);
  if (!task) return claim;
  if (resource.hand_over && resource.hand_over->stage == HandOverStage::Done) resource.hand_over.reset();
  resource.scoped.reset();
  resource.current_item.reset();
  resource.takeover_data.reset();
  resource.takeover_task = std::move(*task);
  resource.takeover_claim = std::move(claim);
  resource.phase = kPhaseAcquiring;
  return std::nullopt;
}

void finish_page_admission(ApplicationResource& resource, const PageJournalItem& item, std::vector<std::uint8_t> head) {
  if (resource.lane_group) {
    if (resource.lane_group->state.with([](LaneGroupState& s) { return s.failed; }).value_or(true) ||
        lane_group_enter(*resource.lane_group, resource.page.ids[3], item) != kResourceGo) {
      raise_resource_fault(resource, kFaultContract);
      return;
    }
  }
  resource.phase = kPhaseAdmitting;
  WrittenRecord written = plain_journal_record(item);
  written.head = std::move(head);
  write_page_journal(resource, std::move(written), kPhaseAdmitting, 0);
}

void admit_claimed_page(ApplicationResource& resource, std::uint64_t progress) {
  if (!resource.takeover_task) return;
  const HoldStepAnswer answer = poll_page_hold_task(*resource.takeover_task, progress);
  if (answer.answer == kHoldTaskRunning) return;
  const bool for_page = resource.takeover_task->task->page == resource.page;
  resource.takeover_task.reset();
  if (answer.answer != 0 || !for_page) return raise_resource_fault(resource, kFaultContextLost);
  std::optional<TakeoverClaim> claim = std::move(resource.takeover_claim);
  resource.takeover_claim.reset();
  if (!claim) return raise_resource_fault(resource, kFaultContextLost);
  ResourceHub& hub = *resource.hub;
  const auto found =
      lock_application_resources(hub, [&](PageMap& map) { return map.page_record_state(resource.page); });
  if (!found || found->code != kPageMapFound) return raise_resource_fault(resource, kFaultContextLost);
  auto group = find_page_group(hub, resource.page);
  if (!group || hub_resource_gate(hub, **group) != kResourceGo)
    return raise_resource_fault(resource, kFaultContextLost);
  const auto target =
      lock_application_resources(hub, [&](PageMap& map) { return map.page_record_is_live(resource.page); });
  if (!target || target->code != kPageMapFound) return raise_resource_fault(resource, kFaultContextLost);

  auto retained = std::move(resource.retained_request);
  resource.retained_request.reset();
  auto admitted = resource.admission->admit_page(*claim, std::move(retained));
  if (!admitted) return raise_resource_fault(resource, admitted.error().kind, admitted.error().payload);
  resource.retained = RetainedState{admitted->deadline, admitted->limit, std::move(admitted->content)};
  if (admitted->page != resource.page) return raise_resource_fault(resource, kFaultContract);
  if (!resource.journal_identity) return raise_resource_fault(resource, kFaultContract);
  PageJournalItem first;
  first.bytes[1] = 1;
  std::ranges::copy(*resource.journal_identity, first.bytes.begin() + 16);
  const auto key = claim_key_bytes(*claim);
  std::ranges::copy(key, first.bytes.begin() + 48);
  finish_page_admission(resource, first, std::move(admitted->head));
}

}  // namespace nomvel::app::work_resources
