/*
 * Renders a locate result as bounded text, ties the text to a look, compares a view with a result,
 * and steps a retry state machine kept in an AttemptSlot. render_locate_view checks the result
 * first, then writes one header line and one line per entry, and returns either the whole text or
 * a failure. bind_locate_view then consumes that view. The attempt functions change the caller's
 * slot in place and run in the order start_attempt, attempt_answer, attempt_result, after which
 * finish_attempt_slot takes the slot over.
 */
#include "nomvel/agentic/observation/semantic_locate_view.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/agentic/agent_protocol/observation_text.hpp"

namespace nomvel::agentic::observation {

namespace {

namespace ap = agent_protocol;

constexpr std::uint8_t kLocateViewVersion = 1;

// Holds the counters to matches <= matched <= scanned and withheld_secret <= scanned, with
// truncated set exactly when some matches were not kept. For example 3 entries with matches 3,
// matched 5 and scanned 40 pass only with truncated true.
bool locate_result_consistent(const LocateResult& result) {
  const LocateCounters& c = result.counters;
  const std::size_t kept = result.entries.size();
  if (kept > kMaxLocateViewEntries || c.matches != kept) return false;
  if (c.matched < c.matches || c.scanned < c.matched || c.scanned < c.withheld_secret) return false;
  if (c.truncated != (c.matched > c.matches)) return false;
  // One Secret entry or one repeated ref refuses the whole result. The inner loop compares every
  // pair, which the entry cap above keeps short.
  for (std::size_t i = 0; i < kept; ++i) {
    if (result.entries[i].sensitivity == Sensitivity::Secret) return false;
    for (std::size_t earlier = 0; earlier < i; ++earlier) {
      if (result.entries[earlier].ref == result.entries[i].ref) return false;
    }
  }
  return true;
}

// Each write stops the line at the first refused piece.
#define NOMVEL_LOCATE_WRITE(expr)          \
  do {                                     \
    if (auto written = (expr); !written) { \
      return written;                      \
    }                                      \
  } while (false)

ap::WriteResult write_locate_counter(ap::BoundedTextBuffer& buffer, std::string_view label, std::uint64_t value) {
  NOMVEL_LOCATE_WRITE(buffer.write(label));
  return buffer.write_decimal(value);
}

ap::WriteResult write_locate_header(ap::BoundedTextBuffer& buffer, const LocateResult& result) {
  const LocateCounters& c = result.counters;
  // The version follows the label with no space, so the text begins "CLOC1".
  NOMVEL_LOCATE_WRITE(write_locate_counter(buffer, "CLOC", kLocateViewVersion));
  NOMVEL_LOCATE_WRITE(
      write_locate_counter(buffer, " content=untrusted observation_generation=", result.call.generation));
  NOMVEL_LOCATE_WRITE(write_locate_counter(buffer, " matches=", c.matches));
  NOMVEL_LOCATE_WRITE(write_locate_counter(buffer, " matched=", c.matched));
  NOMVEL_LOCATE_WRITE(write_locate_counter(buffer, " scanned=", c.scanned));
  NOMVEL_LOCATE_WRITE(write_locate_counter(buffer, " withheld_secret=", c.withheld_secret));
  return buffer.write(c.truncated ? " truncated=true\n" : " truncated=false\n");
}

ap::WriteResult write_locate_entry(ap::BoundedTextBuffer& buffer, const LocateEntry& entry) {
  NOMVEL_LOCATE_WRITE(write_locate_counter(buffer, "L ref=@a", entry.ref));
  NOMVEL_LOCATE_WRITE(buffer.write(" role="));
  NOMVEL_LOCATE_WRITE(buffer.write(ap::semantic_role_name(entry.role)));
  NOMVEL_LOCATE_WRITE(buffer.write(" match="));
  NOMVEL_LOCATE_WRITE(buffer.write(locate_match_kind_name(entry.kind)));
  // Anything other than Public prints as sensitive. Secret cannot get this far, because
  // render_locate_view runs locate_result_consistent before it writes an entry.
  NOMVEL_LOCATE_WRITE(
      buffer.write(entry.sensitivity == Sensitivity::Public ? " sensitivity=public" : " sensitivity=sensitive"));
  NOMVEL_LOCATE_WRITE(buffer.write(entry.source == kNodeSourcePage ? " source=page" : " source=browser"));
  NOMVEL_LOCATE_WRITE(buffer.write(entry.actionable ? " actionable=true" : " actionable=false"));
  NOMVEL_LOCATE_WRITE(ap::write_allowed_ops(buffer, entry.operations));
  // An entry that is no disclosure gets no state written at all, which keeps it apart from one
  // that is a disclosure but not expanded.
  if (entry.disclosure != kLocateNotDisclosure) {
    NOMVEL_LOCATE_WRITE(ap::write_disclosure_state(buffer, entry.disclosure == kLocateDisclosureExpanded));
  }
  return buffer.write("\n");
}

#undef NOMVEL_LOCATE_WRITE

std::uint32_t packed_attempt_word(const AttemptSlot& slot) {
  // Without the guard the unsigned subtraction would wrap if attempts exceeded kMaxAttempts. If
  // kMaxAttempts were 3, one attempt made would give state | 1 << 8 | 2 << 16.
  const std::uint32_t left = slot.attempts > kMaxAttempts ? 0 : kMaxAttempts - slot.attempts;
  return static_cast<std::uint32_t>(slot.state) | std::uint32_t{slot.attempts} << 8 | left << 16;
}

// A failed attempt may be retried until the last one has been spent.
void fail_attempt(AttemptSlot& slot) {
  // start_attempt has already counted this attempt, so nothing is added here. Exhausted is final,
  // since start_attempt accepts Idle and Failed alone.
  slot.state = slot.attempts < kMaxAttempts ? AttemptState::Failed : AttemptState::Exhausted;
  slot.request_number = 0;
}

bool attempt_outcome_clean(const AttemptOutcome& outcome) {
  return outcome[0] != 1 && std::all_of(outcome.begin() + 1, outcome.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::optional<LocateViewSummary> locate_view_summary(const LocateResult& result) {
  // The summary stores its entry counts in one byte. Refusing above 255 also covers the sensitive
  // count, which cannot exceed the number of entries.
  if (result.entries.size() > 255) return std::nullopt;
  const auto sensitive = std::ranges::count(result.entries, Sensitivity::Sensitive, &LocateEntry::sensitivity);
  return LocateViewSummary{.matches = static_cast<std::uint8_t>(result.entries.size()),
                           .matched = result.counters.matched,
                           .scanned = result.counters.scanned,
                           .withheld_secret = result.counters.withheld_secret,
                           .sensitive = static_cast<std::uint8_t>(sensitive),
                           .truncated = result.counters.truncated};
}

std::expected<LocateView, LocateFailure> render_locate_view(const LocateResult& result,
                                                            const LocateRenderLimits& limits) {
  // The summary dereferenced at the end exists for at most 255 entries, so the entry cap enforced
  // by this check must not be raised past that.
  if (!locate_result_consistent(result)) return std::unexpected(LocateFailure::ViewInconsistent);
  ap::BoundedTextBuffer buffer = ap::new_render_buffer(kLocateViewInitialBytes, limits.max_text_bytes);
  if (!write_locate_header(buffer, result)) return std::unexpected(LocateFailure::ViewOverLimit);
  for (const LocateEntry& entry : result.entries) {
    if (!write_locate_entry(buffer, entry)) return std::unexpected(LocateFailure::ViewOverLimit);
  }
  return LocateView{.text = std::move(buffer).take(),
                    .result_digest = result.digest,
                    .call = result.call,
                    .summary = *locate_view_summary(result),
                    .limits = limits};
}

std::expected<BoundLocateView, std::uint8_t> bind_locate_view(LocateView view, std::string_view look_text) {
  // The stamp is made from the size of the rendered text and from the look text, so it must be
  // built before the view is moved into the result.
  auto stamp = ap::make_look_stamp(view.text.size(), std::string(look_text));
  if (!stamp) return std::unexpected(stamp.error());
  const std::uint8_t status = ap::look_binding_status(view.limits.binding, *stamp, look_text);
  if (status != ap::kLookCurrent) return std::unexpected(status);
  return BoundLocateView{.view = std::move(view), .stamp = std::move(*stamp)};
}

bool locate_view_summary_matches(const LocateView& view, const LocateResult& result) {
  // A result too large to summarise yields no summary and counts as a mismatch.
  const auto summary = locate_view_summary(result);
  return summary && *summary == view.summary;
}

bool locate_view_identity_matches(const LocateView& view, const LocateResult& result) {
  // The acknowledgement's own numbers are compared by the observation test, not here.
  const LocateCallIdentity& a = view.call;
  const LocateCallIdentity& b = result.call;
  return a.call_number == b.call_number && a.invocation == b.invocation && a.generation == b.generation &&
         a.snapshot_key == b.snapshot_key && a.ack.digest == b.ack.digest && view.result_digest == result.digest;
}

bool locate_view_matches_result(const LocateView& view, const LocateResult& result) {
  // The observation test gets the acknowledgement held by the view, not the one in the result. The
  // identity test before it has compared just the digests of the two.
  return locate_view_identity_matches(view, result) && locate_result_matches_observation(result, view.call.ack) &&
         locate_view_summary_matches(view, result);
}

std::uint32_t start_attempt(AttemptSlot& slot, std::uint64_t request_number) {
  // The retry flag is read before the state is overwritten below. A refusal here leaves the slot
  // untouched.
  const bool retry = slot.state == AttemptState::Failed;
  if ((slot.state != AttemptState::Idle && !retry) || slot.attempts >= kMaxAttempts) return kAttemptEventRefused;
  // The attempt is counted when it starts, so one that never gets an answer is spent as well.
  ++slot.attempts;
  slot.request_number = request_number;
  slot.state = retry ? AttemptState::AwaitingAnswerAgain : AttemptState::AwaitingAnswer;
  return packed_attempt_word(slot);
}

std::uint32_t attempt_answer(AttemptSlot& slot, std::uint64_t request_number, std::uint8_t answer_code) {
  if (slot.state != AttemptState::AwaitingAnswer && slot.state != AttemptState::AwaitingAnswerAgain) {
    return kAttemptEventRefused;
  }
  // The state is checked before the number. An answer for another request gets its own code and
  // changes nothing, so it cannot end the attempt now waiting.
  if (slot.request_number != request_number) return kAttemptOtherRequest;
  if (answer_code == kAttemptAnswerAccepted) {
    // The "Again" states carry the fact that this is a retry from the answer stage into the result
    // stage.
    slot.state = slot.state == AttemptState::AwaitingAnswer ? AttemptState::AwaitingResult
                                                             : AttemptState::AwaitingResultAgain;
  } else {
    fail_attempt(slot);
  }
  return packed_attempt_word(slot);
}

std::uint32_t attempt_result(AttemptSlot& slot, std::uint64_t request_number, AttemptResultData data,
                             const AttemptOutcome& outcome) {
  if (slot.state != AttemptState::AwaitingResult && slot.state != AttemptState::AwaitingResultAgain) {
    return kAttemptEventRefused;
  }
  if (slot.request_number != request_number) return kAttemptOtherRequest;
  if (attempt_outcome_clean(outcome)) {
    slot.state = AttemptState::Done;
    // The data is stored on success alone. After a failed outcome slot.result keeps what it held
    // before.
    slot.result = std::move(data);
  } else {
    fail_attempt(slot);
  }
  return packed_attempt_word(slot);
}

// Takes the slot by value, so a slot that is not Done is handed back to the caller instead of
// being lost.
std::variant<FinishedAttempt, AttemptSlot> finish_attempt_slot(AttemptSlot slot) {
  if (slot.state != AttemptState::Done) return slot;
  return FinishedAttempt{.result = std::move(slot.result), .attempts = slot.attempts};
}

}  // namespace nomvel::agentic::observation
