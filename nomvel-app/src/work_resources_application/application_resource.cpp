/*
 * Drives one page resource step by step: it takes hub messages, polls running tasks, moves the
 * journal on and ends the resource on a fault. step_application_resource is the entry that is
 * called again and again, and next_resource_wake names the earliest deadline it tracks. State
 * lives in ApplicationResource, and raise_resource_fault is the common way out for failures: it
 * records the first fault, marks the phase uncertain and sets stopping, which later steps read.
 * The predicates only look at that state. The lane group is shared between owners, so its entries
 * are reached through its guarded state.
 */
#include "nomvel/app/work_resources_application/application_resource.hpp"

#include <algorithm>

#include "nomvel/agent_controller/fault_site.hpp"

namespace nomvel::app::work_resources {

// ---- journal items ----

std::uint8_t journal_item_kind(const PageJournalItem& item) {
  // Kinds 1 to 12 are passed on; 0 and anything from 13 up become kItemKindOther, so callers need
  // not handle unknown bytes.
  const std::uint8_t kind = item.kind();
  return kind >= 1 && kind <= 12 ? kind : kItemKindOther;
}

std::uint8_t journal_item_debt(const PageJournalItem& item) { return item.bytes[2]; }

// A journal item is laid out as an approved step: its identity sits where the step's document does.
JournalId journal_item_identity(const PageJournalItem& item) { return work_page::approval_document(item.bytes); }

// The key is what the lane group compares, so two items with equal keys count as the same item
// there.
JournalKey journal_item_key(const PageJournalItem& item) { return work_page::approval_key(item.bytes); }

namespace {
bool reviewed_kind(std::uint8_t kind) { return kind >= 1 && kind <= 5; }
}  // namespace

bool journal_item_needs_review(const PageJournalItem& item) {
  const std::uint8_t kind = journal_item_kind(item);
  if (reviewed_kind(kind)) return true;
  // Kinds 1 to 5 need review whatever their debt. The rest need it only with a debt, and 7, 8 and
  // 9 not even then: kind 6 with debt 1 gives true, kind 7 with debt 1 gives false.
  return journal_item_debt(item) != 0 && kind != 7 && kind != 8 && kind != 9;
}

// Wider than journal_item_needs_review: an item of kind 7, 8 or 9 with a debt is open although it
// needs no review.
bool journal_item_open(const PageJournalItem& item) {
  return reviewed_kind(journal_item_kind(item)) || journal_item_debt(item) != 0;
}

std::size_t open_journal_items(const std::vector<PageJournalItem>& items) {
  return static_cast<std::size_t>(std::ranges::count_if(items, journal_item_open));
}

// ---- the lane group ----

void PageLaneGroup::mark_failed() {
  // Uses recover, not with, so that the mark is also set when the guarded state can no longer be
  // entered normally. Once failed is set, lane_group_enter refuses everyone.
  state.recover([](LaneGroupState& s, bool) { s.failed = true; });
}

bool lane_group_holds(PageLaneGroup& group, const PageJournalItem& item) {
  const JournalKey key = journal_item_key(item);
  return group.state
      .with([&](LaneGroupState& s) {
        return std::ranges::any_of(s.entries, [&](const LaneGroupEntry& e) { return journal_item_key(e.item) == key; });
      })
      .value_or(false);
}

bool lane_group_reviews(PageLaneGroup& group, const std::vector<PageJournalItem>& items) {
  return group.state
      .with([&](LaneGroupState& s) {
        return std::ranges::any_of(s.entries, [&](const LaneGroupEntry& e) {
          // An entry counts while it is unfinished and needs review, and only if one of the given
          // items has the same key.
          return !e.finished && journal_item_needs_review(e.item) &&
                 std::ranges::any_of(
                     items, [&](const PageJournalItem& i) { return journal_item_key(i) == journal_item_key(e.item); });
        });
      })
      .value_or(false);
}

bool lane_group_holds_owner(PageLaneGroup& group, const PageId128& owner) {
  return group.state
      .with([&](LaneGroupState& s) {
        return std::ranges::any_of(s.entries, [&](const LaneGroupEntry& e) { return e.owner == owner; });
      })
      .value_or(true);
}

// Gives an owner one entry. An owner already present has its item replaced and finished cleared,
// which works even in a full group; a newcomer needs a free place. A failed or closed group
// refuses both.
std::uint8_t lane_group_enter(PageLaneGroup& group, const PageId128& owner, const PageJournalItem& item) {
  return group.state
      .with([&](LaneGroupState& s) -> std::uint8_t {
        if (s.failed || s.closed) return kLaneGroupRefused;
        const auto held = std::ranges::find_if(s.entries, [&](const LaneGroupEntry& e) { return e.owner == owner; });
        if (held != s.entries.end()) {
          *held = LaneGroupEntry{owner, item, false};
          return kResourceGo;
        }
        // The smaller limit holds: a group's own capacity can lower kLaneGroupEntries but not
        // raise it.
        if (s.entries.size() >= std::min(group.capacity, kLaneGroupEntries)) return kLaneGroupRefused;
        s.entries.push_back(LaneGroupEntry{owner, item, false});
        return kResourceGo;
      })
      .value_or(kLaneGroupRefused);
}

void lane_group_finish(PageLaneGroup& group, const PageJournalItem& item) {
  const JournalKey key = journal_item_key(item);
  group.state.with([&](LaneGroupState& s) {
    for (auto& e : s.entries) {
      // Entries stay in the list and are only marked, so a finished one still takes a place and
      // still answers for its owner.
      if (journal_item_key(e.item) == key) e.finished = true;
    }
  });
}

// Asks the decision cache whether this item was already decided for this effect class. A decided
// key comes back as Changed with the stored item, a pending one as Refused with its code or 0, and
// a key just added, or a group without a cache, as Deferred.
LaneDecision lane_group_decide(PageLaneGroup& group, const PageJournalItem& item, std::uint8_t effect_class) {
  work::DecisionKey key = item.bytes;
  // The class takes the kind's place in the cache key, so one item decided for two operations is two decisions.
  key[0] = effect_class;
  const work::DecisionLookup lookup = lookup_decision_cache(group.decisions.get(), key);
  switch (lookup.kind) {
    case work::DecisionLookupKind::Decided: {
      LaneDecision decision{LaneDecisionKind::Changed, {}, 0};
      // The stored decision is split in two: value is the first byte of the item and data fills
      // the bytes from index 1 on.
      decision.item.bytes[0] = lookup.value;
      std::ranges::copy(lookup.data, decision.item.bytes.begin() + 1);
      return decision;
    }
    case work::DecisionLookupKind::Pending:
      return LaneDecision{LaneDecisionKind::Refused, {}, lookup.code.value_or(0)};
    case work::DecisionLookupKind::Added:
    case work::DecisionLookupKind::NoCache:
      break;
  }
  return LaneDecision{LaneDecisionKind::Deferred, {}, 0};
}

// ---- faults ----

void raise_resource_fault(ApplicationResource& resource, std::uint8_t kind, std::array<std::uint8_t, 4> payload,
                          std::source_location where) {
  // The site is recorded on each call, also when an earlier fault is kept below, so it can belong
  // to a later fault than the one in resource.fault.
  agent_controller::record_fault_site(agent_controller::FaultSite::here(where));
  if (resource.lane_group) {
    auto& group = *resource.lane_group;
    // The shared group is failed only if this page's owner is in it; a fault of a page that never
    // entered leaves the others running.
    if (lane_group_holds_owner(group, resource.page.ids[3])) group.mark_failed();
  }
  // A lost context is reported as a redirect when the page was in fact redirected. This must come
  // before the fault is stored, since the stored kind is not changed afterwards.
  if (kind == kFaultContextLost && resource.redirect && resource.redirect->redirected()) kind = kFaultRedirected;
  // The first fault wins. If a deadline fault is followed by a cancel, kind and payload stay those
  // of the deadline, while the clean-up below runs again.
  if (resource.fault.kind == kFaultNone) {
    resource.fault.kind = kind;
    resource.fault.payload = payload;
  }
  resource.phase = kPhaseUncertain;
  resource.stopping = true;
  resource.takeover_claim.reset();
  if (resource.retained) {
    // Retained content is moved out before its holder is reset, so the result outlives the fault;
    // the ready flag lets step_retained_result drop it later.
    resource.retained_result = std::move(resource.retained->content);
    resource.retained_result_ready = true;
    resource.retained.reset();
  }
  if (resource.scoped && resource.scoped->context) resource.scoped->context->cancel_agent_context(kCancelReasonFault);
}

void request_resource_stop(ApplicationResource& resource) {
  resource.stopping = true;
  resource.takeover_claim.reset();
  // Without retained content a stop is no fault: the flag alone makes the later steps wind down.
  // With it, the fault moves the content into retained_result.
  if (resource.retained) raise_resource_fault(resource, kFaultCancelled);
}

void stop_application_resource(ApplicationResource& resource) {
  resource.stopping = true;
  // Any work still attached makes the stop a cancellation fault; a resource with none of these
  // only gets the flag.
  if (resource.scoped || resource.takeover_claim || resource.takeover_task || resource.retained) {
    raise_resource_fault(resource, kFaultCancelled);
  }
  if (resource.scoped && resource.scoped->context) resource.scoped->context->cancel_agent_context(kCancelReasonFault);
}

// ---- predicates ----

namespace {

bool current_item_reviewed(const ApplicationResource& resource) {
  return resource.current_item && reviewed_kind(journal_item_kind(*resource.current_item));
}

bool hand_over_in_progress(const ApplicationResource& resource) {
  // A failed hand-over still counts as in progress, because only Done ends it; such a resource is
  // neither ready for a takeover nor made ready by waiting.
  return resource.hand_over && resource.hand_over->stage != HandOverStage::Done;
}

bool scoped_drain_finished(const ApplicationResource& resource) {
  return !resource.scoped || resource.scoped->drain_finished;
}

bool hub_fully_settled(const ApplicationResource& resource) {
  return resource.hub && hub_is_healthy(*resource.hub) && hub_settled(*resource.hub);
}

}  // namespace

// Tells whether another piece of work may take the page over. Nothing may be pending, retained,
// faulted or stopping, the command ring must be empty and the journal may hold at most
// kOpenItemsAtMost open items. Then the page is either ready and unused, or terminal with its last
// work finished and free of debt.
bool resource_ready_for_takeover(const ApplicationResource& r) {
  if (hand_over_in_progress(r) || r.stopping || r.fault.kind != kFaultNone || r.outcome != kOutcomeNone) return false;
  if (r.pending_write || r.takeover_claim || r.takeover_task || r.retained || r.retained_result) return false;
  if (!r.command_ring.empty() || open_journal_items(r.journal) > kOpenItemsAtMost) return false;
  if (r.phase == kPhaseTerminal) {
    return r.scoped && r.scoped->finished && !r.drain_done && r.current_item && journal_item_debt(*r.current_item) == 0;
  }
  return r.phase == kPhaseReady && !r.scoped && !r.current_item;
}

// Settled needs proof that the work ended: a current item of kind 4 and a scoped context that
// finished, whose end was observed and which has nothing pending. A resource that never ran
// anything has no current item and so is not settled.
bool resource_settled(const ApplicationResource& r) {
  return !r.pending_write && r.outcome == kOutcomeNone && r.current_item && journal_item_kind(*r.current_item) == 4 &&
         r.scoped && r.scoped->finished && r.scoped->end_observed && !r.scoped->pending;
}

bool resource_can_close(const ApplicationResource& r) {
  // Without a retained result, closing asks for the full settled state. With one, it is enough
  // that no write or outcome is open and the current item is not of kinds 1 to 5.
  if (!r.retained_result) return resource_settled(r);
  return !r.pending_write && r.outcome == kOutcomeNone && !current_item_reviewed(r);
}

bool resource_idle(const ApplicationResource& r) {
  return r.recovery.started && hub_fully_settled(r) && !r.pending_write && r.outcome == kOutcomeNone && !r.intake &&
         !r.retained_result && !current_item_reviewed(r) && scoped_drain_finished(r);
}

bool resource_closable(const ApplicationResource& r) {
  // The second way drops the demand for a healthy hub, so a resource can still be closed after its
  // hub failed, as long as the hub is settled.
  return resource_idle(r) || (r.recovery.started && r.hub && hub_settled(*r.hub) && !r.intake && resource_can_close(r));
}

bool resource_idle_unsettled(const ApplicationResource& r) { return resource_idle(r) && !resource_settled(r); }

// ---- the step ----

namespace {

bool answers_for_page(const ApplicationResource& resource, const HeldHoldTask& task) {
  return task.task->page == resource.page;
}

void take_hub_messages(ApplicationResource& resource) {
  // One parked event stops the intake: while intake is filled, no further message is taken and
  // none overwrites it.
  if (resource.intake || !resource.hub_events || !resource.hub) return;
  ResourceHub& hub = *resource.hub;
  if (!hub_is_healthy(hub)) hub.notifier->set_fault();
  auto message = resource.hub_events->try_recv();
  if (!message && message.error() == base::ChannelError::Closed) {
    hub.notifier->set_fault();
    raise_resource_fault(resource, kFaultContextLost);
    return;
  }
  if (!message) {
    // The queue was empty, so the notice is taken back and the queue is read a second time below.
    // An event that came in between would otherwise wait with its notice already gone.
    hub.notifier->take_notified();
    bool poisoned = false;
    if (auto groups = snapshot_page_groups(hub)) {
      for (const auto& group : *groups) {
        const auto state = lock_group_part(*group, group->state, [](GroupState& s) { return s.state; });
        if (!state) {
          // A group whose state cannot be read is remembered, not acted on at once, so the
          // remaining groups are still checked and an event already waiting is still taken.
          poisoned = true;
        } else if (*state == kGroupFailed) {
          group->mark_failed();
        }
      }
    } else {
      poisoned = true;
    }
    message = resource.hub_events->try_recv();
    if (!message) {
      // An empty queue is the normal case and ends the step quietly; only a closed queue or an
      // unreadable group makes it a fault.
      if (poisoned || message.error() == base::ChannelError::Closed) {
        if (message.error() == base::ChannelError::Closed) hub.notifier->set_fault();
        raise_resource_fault(resource, kFaultContextLost);
      }
      return;
    }
  }
  // Recovery takes its events while it runs; before it started, or once it closed, nothing can take them.
  if (deliver_recovery_event(resource.recovery, *message)) return;
  // An event that recovery does not accept is kept in intake and the resource faults, so the event
  // is not lost. It also keeps resource_idle and resource_closable false while it stays there.
  resource.intake = std::move(*message);
  raise_resource_fault(resource, kFaultContextLost);
}

// The hand-over step's answers: a first step's finish moves to stage 2, a second step's to stage 4 (the page's group
// free again). Answers of form 8, and any once the hand-over failed, are dropped.
constexpr std::uint8_t kHandOverAnswerDropped = 8;

void fail_hand_over(ApplicationResource& resource) {
  resource.hand_over->stage = HandOverStage::Failed;
  raise_resource_fault(resource, kFaultContextLost);
}

}  // namespace

bool deliver_recovery_event(RecoveryState& recovery, const HubEvent& event) {
  // Returns whether recovery took the event. A recovery event without bytes carries no state and
  // is not taken, which take_hub_messages turns into a fault.
  if (!recovery.planned || recovery.closed) return false;
  if (event.kind == kHubEventRecovery && !event.bytes.empty()) {
    recovery.state = event.bytes.front();
    return true;
  }
  if (event.kind == kHubEventRecoveryEnd) {
    // The end event fixes the state itself and keeps its bytes as what recovery offers, even when
    // they are empty.
    recovery.state = kRecoveryResult;
    recovery.offered = event.bytes;
    return true;
  }
  return false;
}

namespace {

void step_hand_over(ApplicationResource& resource, std::uint64_t progress) {
  if (!resource.hand_over) return;
  HandOverSubState& sub = *resource.hand_over;
  // Running out of steps or time, or a stop, marks the hand-over failed, but the task is still
  // polled below until it answers. No fault is raised for this by itself.
  if (resource.stopping || progress >= sub.step_limit || resource.now() >= sub.deadline) {
    sub.stage = HandOverStage::Failed;
  }
  if (!resource.hand_over_task) return;
  const HoldStepAnswer answer = poll_page_hold_task(*resource.hand_over_task, progress);
  if (answer.answer == kHoldTaskRunning) return;
  const bool for_page = answers_for_page(resource, *resource.hand_over_task);
  // The group is copied out before the task is reset, because the second step still has to mark it
  // free.
  const std::shared_ptr<ResourceGroup> group = resource.hand_over_task->group;
  resource.hand_over_task.reset();
  sub.step_running = false;
  if (!for_page) return fail_hand_over(resource);
  // A failure set above, or in an earlier step, makes a late success worthless: the task is gone
  // by now and its answer is dropped.
  if (sub.stage == HandOverStage::Failed || answer.answer == kHandOverAnswerDropped) return;
  if (answer.answer == kHoldTaskHandOverDone && sub.stage == HandOverStage::FirstRunning) {
    sub.stage = HandOverStage::FirstDone;
  } else if (answer.answer == kHoldTaskHandOverDone && sub.stage == HandOverStage::SecondRunning) {
    sub.stage = HandOverStage::Done;
    group->free.store(true);
  } else {
    // Covers an unexpected answer as well as a good one that arrives in a stage where no step was
    // running.
    fail_hand_over(resource);
  }
}

void step_output_task(ApplicationResource& resource, std::uint64_t progress) {
  if (!resource.output_task) return;
  OutputTask& output = *resource.output_task;
  // With a limit of 20, the step at progress 20 already gives up. The task is then dropped without
  // another poll and the slot is cleared.
  if (resource.stopping || progress >= output.limit) output.given_up = true;
  if (output.given_up) {
    resource.output_slot.reset();
    resource.output_task.reset();
    return;
  }
  const HoldStepAnswer answer = poll_page_hold_task(output.task, progress);
  if (answer.answer == kHoldTaskRunning) return;
  const bool finished = answer.answer == 0 && answers_for_page(resource, output.task);
  // The list itself is the page host's: the resource hands on what the finished task's result carried.
  if (finished) {
    // A finished task without a result leaves an empty list in the slot, which differs from the
    // cleared slot of a failed one.
    resource.output_slot =
        output.task.task->fields
            .with([](ResourceFields& fields) { return fields.result.value_or(std::vector<std::uint8_t>{}); })
            .value_or(std::vector<std::uint8_t>{});
  } else {
    resource.output_slot.reset();
  }
  resource.output_task.reset();
}

void step_opening_task(ApplicationResource& resource, std::uint64_t progress) {
  if (!resource.opening_task) return;
  const HoldStepAnswer answer = poll_page_hold_task(*resource.opening_task, progress);
  if (answer.answer == kHoldTaskRunning) return;
  const bool for_page = answers_for_page(resource, *resource.opening_task);
  // The page is compared before this reset, because the comparison reads the task.
  resource.opening_task.reset();
  if (answer.answer == 0 && answer.code == 0 && for_page) {
    // A page that opened while the resource was stopping is not moved to loaded and gets no
    // journal record; the stop goes on undisturbed.
    if (resource.stopping) return;
    resource.phase = kPhaseLoaded;
    write_page_journal(resource, snapshot_request_record(), kPhaseLoaded, 0);
    return;
  }
  raise_resource_fault(resource, kFaultContextLost);
}

void step_retained_deadline(ApplicationResource& resource, std::uint64_t progress) {
  if (!resource.retained) return;
  // Whichever comes first ends the wait: the clock or the progress count. The fault moves the
  // content to retained_result, so this check runs once per retained content.
  if (resource.now() >= resource.retained->deadline || progress >= resource.retained->limit) {
    raise_resource_fault(resource, kFaultDeadline);
  }
}

void step_closing_record(ApplicationResource& resource) {
  // One journal write at a time: while one is pending, the closing record waits for a later step.
  if (resource.pending_write || !resource.current_item) return;
  const std::uint8_t kind = journal_item_kind(*resource.current_item);
  const auto& scoped = resource.scoped;
  // Regular close: the context has ended, its drain is through and its end was taken, while the
  // item is still at kind 2.
  if (scoped && scoped->ended && !scoped->drain_pending && scoped->end_taken && kind == 2) {
    journal_closing_record(resource, *resource.current_item, kOperationClose);
    return;
  }
  // Stop without a scoped context: nothing is left that could finish the item, so kinds 1 and 2
  // get their closing record here.
  if (resource.stopping && !scoped && (kind == 1 || kind == 2)) {
    journal_closing_record(resource, *resource.current_item, kOperationStop);
  }
}

void step_retained_result(ApplicationResource& resource) {
  if (resource.current_item || resource.pending_write || resource.outcome != kOutcomeNone) return;
  // The result goes only once it is marked ready and no item, write or outcome refers to the
  // resource any more; until then it keeps resource_idle false.
  if (resource.retained_result && resource.retained_result_ready) {
    resource.retained_result.reset();
    resource.retained_result_ready = false;
  }
}

}  // namespace

// Advances every part once, in a fixed order. Messages and task answers come first, so a fault or
// stop they cause is seen by the journal, takeover and context steps of the same round. The
// closing record comes near the end, when the context step has had its chance to update what it
// reads. The progress value is compared with the limits set when tasks were started, so it must
// count on the same scale.
void step_application_resource(ApplicationResource& resource, std::uint64_t progress, std::optional<Instant> deadline) {
  take_hub_messages(resource);
  step_hand_over(resource, progress);
  step_output_task(resource, progress);
  step_opening_task(resource, progress);
  step_retained_deadline(resource, progress);
  handle_pending_journal_write(resource);
  retry_page_journal_write(resource);
  admit_claimed_page(resource, progress);
  step_scoped_context(resource, deadline);
  // The pending write is tested here, after the journal steps, so the terminal stage does not
  // begin while a record is still on its way.
  if (resource.phase == kPhaseRunning && !resource.pending_write) run_terminal_stage(resource);
  step_closing_record(resource);
  step_retained_result(resource);
}

// Starts at most one output task. False means nothing was stored: one is already running, the
// resource is stopping, the page has no group in the hub or the task could not be started. The
// result appears in output_slot after later steps.
bool start_resource_output_task(ApplicationResource& resource, PageHoldRequest request, std::uint64_t limit) {
  if (resource.output_task || resource.stopping || !resource.hub) return false;
  auto group = find_page_group(*resource.hub, resource.page);
  if (!group) return false;
  auto task = start_page_hold_task(resource.hub, *group, std::move(request), resource.page, limit);
  if (!task) return false;
  resource.output_task = OutputTask{std::move(*task), limit, false};
  return true;
}

// Gives the earliest of the deadlines considered, or nothing when none applies. A retained
// deadline of 40 and a recovery deadline of 25 give 25.
std::optional<Instant> next_resource_wake(const ApplicationResource& resource) {
  std::optional<Instant> wake;
  const auto consider = [&](std::optional<Instant> at) {
    if (at && (!wake || *at < *wake)) wake = at;
  };
  if (const auto& write = resource.pending_write) {
    // A write whose retry is due counts only while resends are left; after the last one its
    // deadline no longer wakes the resource.
    if (!write->retry_due || write->attempt < kJournalResendsAtMost) consider(write->deadline);
  }
  if (resource.retained) consider(resource.retained->deadline);
  if (resource.recovery.started && !resource.recovery.finished) consider(resource.recovery.deadline);
  return wake;
}

}  // namespace nomvel::app::work_resources
