/*
 * Starts, checks and settles two kinds of work on a page record: media operations over a limited
 * set of items, and page captures. A media operation is validated against the record, its deadline
 * and optionally its guard, then parked as the pending command; media_operation_valid can later
 * recheck it without the registry. A capture fills the record's capture slot until it is settled
 * or cleared, and both match on page and capture identity, so a stale result cannot empty another
 * capture's slot. The closing helpers pass records and results on without losing either.
 */
#include "nomvel/agentic/observation/page_media.hpp"

#include <algorithm>
#include <utility>

#include "page_registry_steps.hpp"

namespace nomvel::agentic::observation {

namespace {

using namespace page_registry_steps;

// An item with no page_id belongs to no page and makes the whole request fail.
bool item_of_page(const policy::MediaElement& item, const PageRecordIdentity& key) {
  return item.page_id && *item.page_id == key.caller_page;
}

// Uses the page identity stored in the item itself, so an item recorded under a different identity
// is judged by that one.
bool item_live_under(policy::PageRecordGuard& guard, const policy::MediaElement& item, std::uint64_t now_ms) {
  const policy::GuardIdentity& page = item.page;
  return policy::guard_identity_live(guard, page.first, page.second, page.third, page.sequence, now_ms);
}

bool names_capture(const CapturedPageTarget& capture, const PageRecordIdentity& page, const Id128& identity) {
  return capture.page == page && capture.capture == identity;
}

// False for an empty slot, which lets settle_page_capture read the slot after this test without
// checking it again.
bool slot_holds(const SharedPageRecord& record, const PageCaptureResult& result) {
  return record.capture && names_capture(record.capture->target, result.page, result.capture);
}

}  // namespace

// Refusals before the sequence is raised leave the registry untouched; later ones have used up a
// number. The pending command is written only after every check has passed.
MediaOperationReply begin_media_operation(SharedPageRegistry& registry, const PageRecordIdentity& key,
                                          std::vector<policy::MediaElement> items, bool with_guard, PageInstant now,
                                          std::uint64_t deadline_ms) {
  if (registry.closed) return std::unexpected(PageRecordRefusal::Closed);
  const std::uint64_t now_ms = policy::monotonic_ms(now);
  // The empty test is needed because all_of is true for an empty list. Testing deadline_ms against
  // now_ms first keeps the unsigned subtraction from wrapping: with now 5000, a deadline of 4000
  // is refused before it is reached.
  if (items.empty() || items.size() > policy::kMediaItemLimit || deadline_ms <= now_ms ||
      deadline_ms - now_ms > policy::kMediaOperationWindowMs) {
    return std::unexpected(PageRecordRefusal::Refused);
  }
  if (!std::ranges::all_of(items, [&](const policy::MediaElement& item) { return item_of_page(item, key); })) {
    return std::unexpected(PageRecordRefusal::Refused);
  }
  const auto sequence = next_sequence(registry);
  if (!sequence) return std::unexpected(PageRecordRefusal::Overflow);
  registry.sequence = *sequence;
  const auto found = find_page_record(registry, key);
  if (!found) return std::unexpected(found.error());
  SharedPageRecord& record = **found;
  if (record.state != PageRecordState::Ready || record.pending || record.retire || record.lease ||
      record_has_request(record) || record.end_reason != PageRecordEndReason::None || record.engine_operation ||
      !record.target_available) {
    return std::unexpected(PageRecordRefusal::WrongState);
  }

  MediaOperation operation;
  operation.deadline_ms = deadline_ms;
  operation.with_guard = with_guard;
  if (with_guard) {
    const std::shared_ptr<policy::PageRecordGuard>& guard = record.hold;
    if (!guard || record.guard_use == 0) return std::unexpected(PageRecordRefusal::Refused);
    // One item that fails refuses the whole set. Besides being live under the guard, each must
    // name this record by its sequence.
    const bool items_held = std::ranges::all_of(items, [&](const policy::MediaElement& item) {
      return item_live_under(*guard, item, now_ms) && record.engine_view != 0 &&
             item.record_handle == record.identity.sequence;
    });
    if (!items_held) return std::unexpected(PageRecordRefusal::Refused);
    // The requested deadline is replaced by the one worked out with the guard, and both the
    // operation and its request slot use that value.
    const policy::GuardTimeLeft left = policy::guard_time_left(*guard, now_ms, deadline_ms);
    if (!left.ahead) return std::unexpected(PageRecordRefusal::DeadlinePassed);
    operation.deadline_ms = left.until_ms;
    if (record.engine_view == 0) return std::unexpected(PageRecordRefusal::Refused);
    // The guard is shared and could change later, so its deadlines are copied beside it for
    // media_operation_valid to compare.
    operation.guard = guard;
    operation.guard_deadline = guard->deadline;
    operation.guard_deadline_ms = guard->deadline_ms;
  }
  // Left until after the checks above, so a request they refuse does not mark the record's clock.
  if (policy::mark_page_record_clock(record, now) != kPageRecordSuccess) {
    return std::unexpected(PageRecordRefusal::Ended);
  }

  // While this is set, present_page_to_person and another begin_media_operation both refuse the
  // record.
  record.pending = PageCommand{record.identity, std::nullopt, *sequence, PageCommandKind::Media};
  operation.key = record.identity;
  operation.pending = *record.pending;
  operation.count = static_cast<std::uint8_t>(items.size());
  // This copy must come before the move into the request slot below, or the operation would be
  // left without its items.
  operation.items = items;
  operation.state = std::make_shared<policy::MediaOperationState>(policy::MediaRequestSlot{
      record.identity, record.identity.sequence, operation.deadline_ms, operation.guard, std::move(items), {}, {}});
  return MediaOperationAccepted{std::move(operation), envelope_of(record, *record.pending)};
}

// Works from the operation alone, so it does not see whether the record has since changed or
// ended.
bool media_operation_valid(const MediaOperation& operation, const PageRecordIdentity& key, std::uint64_t now_ms) {
  if (operation.pending.kind != PageCommandKind::Media || operation.pending.record != key || operation.key != key) {
    return false;
  }
  // The state pointer is tested before its flag is read. The acquire load makes writes that
  // preceded a releasing close visible here.
  if (now_ms >= operation.deadline_ms || !operation.state ||
      operation.state->closed.load(std::memory_order_acquire) != 0) {
    return false;
  }
  // An empty set is rejected here because the all_of below would accept it.
  if (operation.count == 0 || operation.count > policy::kMediaItemLimit || operation.items.size() != operation.count) {
    return false;
  }
  if (!operation.with_guard) return true;
  // Any change to the guard's deadline voids the operation, even an extension: 9000 at the start
  // and 12000 now is a mismatch.
  const std::shared_ptr<policy::PageRecordGuard>& guard = operation.guard;
  if (!guard || guard->first != key.caller_page || guard->third != key.registry_second ||
      guard->deadline != operation.guard_deadline || guard->deadline_ms != operation.guard_deadline_ms) {
    return false;
  }
  // Repeated at each check because now_ms has moved on since the operation began.
  return std::ranges::all_of(operation.items, [&](const policy::MediaElement& item) {
    return item_of_page(item, key) && item.record_handle == key.sequence && item_live_under(*guard, item, now_ms);
  });
}

PageCaptureHandle new_capture_handle(const CapturedPageTarget& capture) {
  return PageCaptureHandle{std::make_shared<policy::CompletionCell>(), capture.capture};
}

// The source is asked for the current target, and the caller's target must equal it. Every refusal
// carries the caller's target back with the code.
std::expected<PageCaptureBegun, PageCaptureRefused> begin_page_capture(SharedPageRegistry& registry,
                                                                       const PageTargetSource& targets,
                                                                       const PageCaptureRequest& request,
                                                                       const CapturedPageTarget& target,
                                                                       PageInstant now) {
  const auto refuse = [&](PageRecordRefusal code) { return std::unexpected(PageCaptureRefused{target, code}); };
  const std::uint64_t now_ms = policy::monotonic_ms(now);
  const auto produced = targets.page_target_state(registry, request, now_ms);
  if (!produced) return refuse(produced.error());
  const auto found = find_page_record(registry, request.page);
  if (!found) return refuse(found.error());
  SharedPageRecord& record = **found;
  if (record.action_request) return refuse(PageRecordRefusal::Busy);
  // Both generations must still match, so a target from document 7 is refused once the record is
  // at 8.
  if (record.usable_companion != 1 || *produced != target ||
      record.navigation_generation != target.navigation_generation ||
      record.document_generation != target.document_generation) {
    return refuse(PageRecordRefusal::NotFound);
  }
  // The window includes its start and excludes its end, and the target may not outlast the
  // operation. With a window of 100 to 200 and an operation ending at 250, times 100 to 199 pass;
  // an operation ending at 150 is refused at any time.
  if (now_ms < target.not_before_ms || now_ms >= target.deadline_ms ||
      target.deadline_ms > request.operation.deadline_ms) {
    return refuse(PageRecordRefusal::DeadlinePassed);
  }
  // Used up only once all checks have passed, so a refused attempt does not cost the companion,
  // while a second capture is refused until it is set to 1 again.
  record.usable_companion = 0;
  // The copy is stamped with the requesting operation, which settle_page_capture later compares
  // with the running one. The caller's target is returned unchanged beside it.
  CapturedPageTarget captured = target;
  captured.operation = request.operation;
  PageCaptureHandle handle = new_capture_handle(captured);
  // The slot and the returned handle share one completion cell, so a completion made through the
  // record reaches take_capture_completion.
  record.capture = PendingPageCapture{captured, handle.completion};
  return PageCaptureBegun{std::move(handle), target, std::move(captured)};
}

// Empties the slot whether or not the result is confirmed. An unconfirmed result is still
// returned, with the flag false, and the caller must check that flag.
std::expected<PageCaptureSettled, PageRecordRefusal> settle_page_capture(SharedPageRegistry& registry,
                                                                         PageCaptureResult result, PageInstant now) {
  const auto found = find_page_record(registry, result.page);
  if (!found) return std::unexpected(found.error());
  SharedPageRecord& record = **found;
  if (!slot_holds(record, result)) return std::unexpected(PageRecordRefusal::NotFound);
  // Copied out because the reset below destroys the stored target.
  const PageEngineOperation taken_for = record.capture->target.operation;
  record_clock_holds(record, now);
  record.capture.reset();
  const std::shared_ptr<const PageEngineOperation>& running = record.engine_operation;
  // The same operation must still be running, by identity, owner and handle, and be within its own
  // deadline. If the page moved on during the capture, say from document 7 to 8, the result is not
  // confirmed. The test on running comes before the reads through it.
  const bool confirmed = !registry.closed && record.end_reason == PageRecordEndReason::None &&
                         record.state == PageRecordState::Leased && running &&
                         running->identity == taken_for.identity && running->owner == taken_for.owner &&
                         running->handle == taken_for.handle && policy::monotonic_ms(now) < running->deadline_ms &&
                         record.target_available && record.navigation_generation == result.navigation_generation &&
                         record.document_generation == result.document_generation;
  return PageCaptureSettled{std::move(result), confirmed};
}

// Empties the slot without judging the result, and gives it back so the caller can still use it.
std::expected<PageCaptureResult, PageRecordRefusal> clear_page_capture(SharedPageRegistry& registry,
                                                                       PageCaptureResult result) {
  const auto found = find_page_record(registry, result.page);
  if (!found) return std::unexpected(found.error());
  if (!slot_holds(**found, result)) return std::unexpected(PageRecordRefusal::NotFound);
  (*found)->capture.reset();
  return result;
}

// Two records for the same page and capture count as one and the first is kept, even if their
// other fields differ. The comparison reads kept.front() because first has already been moved
// from.
std::vector<CapturedPageTarget> merge_capture_records(CapturedPageTarget first, CapturedPageTarget second) {
  std::vector<CapturedPageTarget> kept{std::move(first)};
  if (!names_capture(kept.front(), second.page, second.capture)) kept.push_back(std::move(second));
  return kept;
}

// A handle with no cell reports Abandoned, so callers need not test for it themselves.
policy::CompletionTaken take_capture_completion(PageCaptureHandle& handle) {
  if (!handle.completion) return policy::CompletionTaken{policy::CompletionTake::Abandoned, false};
  return policy::take_completion(*handle.completion);
}

// On a mismatch both parts are moved into the error, so the caller gets them back and nothing is
// lost.
std::expected<PageCaptureResult, std::pair<CapturedPageTarget, PageCaptureResult>> join_capture_result(
    CapturedPageTarget record, PageCaptureResult result) {
  if (!names_capture(record, result.page, result.capture)) {
    return std::unexpected(std::pair{std::move(record), std::move(result)});
  }
  result.record = std::move(record);
  return result;
}

// A sole owner's record is moved out; with two owners it is copied, so the other still sees it
// whole. The caller's holder is emptied in both cases.
std::optional<CapturedPageTarget> extract_capture_record(std::shared_ptr<CapturedPageTarget>& holder) {
  if (!holder) return std::nullopt;
  std::optional<CapturedPageTarget> record =
      holder.use_count() == 1 ? std::optional{std::move(*holder)} : std::optional{*holder};
  holder.reset();
  return record;
}

}  // namespace nomvel::agentic::observation
