/*
 * Tracks how far a context has progressed: it matches reported positions and answers against the
 * record, packs the record into one status word and steps its counters. Answers are checked after
 * the position, so a report for another position is named as such whatever it answers. A failed
 * step drops the pending answer, after which no answer matches.
 */
#include "nomvel/agentic/observation/context_progress.hpp"

#include <limits>

namespace nomvel::agentic::observation {

namespace {

constexpr std::uint64_t kProgressCounterMax = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::uint8_t progress_position_matches(const ContextProgress& record, const PageContextKey& position) {
  const auto& c = position.counters;
  // The third counter has no counterpart in the record and must be exactly 1.
  const bool same = position.ids == record.ids && position.kind == record.kind && c[0] == record.first &&
                    c[1] == record.second && c[2] == 1 && c[3] == record.fourth && c[4] == record.fifth;
  return same ? kProgressMatched : kProgressOtherPosition;
}

std::uint8_t progress_answer_matches(const ContextProgress& record, const ProgressReport& report, std::uint8_t kind) {
  if (progress_position_matches(record, report.position) != kProgressMatched) return kProgressOtherPosition;
  const bool answered = report.kind == kind && record.pending_kind != kProgressNoAnswer &&
                        record.pending_kind == kind && record.pending_value == report.value;
  return answered ? kProgressMatched : kProgressOtherAnswer;
}

std::uint64_t pack_progress_status(const ContextProgress& record) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < record.status.size(); ++i) bytes[i] = record.status[i];
  // A pending kind hides the started flag, which shows as 1 only when nothing is pending.
  bytes[5] = record.pending_kind != kProgressNoAnswer ? record.pending_kind : record.started ? 1 : kProgressNoAnswer;
  bytes[6] = record.phase;
  std::uint64_t word = 0;
  // Shifting places byte i at bits 8i and up, so the word's value does not depend on the host's
  // byte order.
  for (std::size_t i = 0; i < bytes.size(); ++i) word |= std::uint64_t{bytes[i]} << (8 * i);
  return word;
}

std::uint8_t advance_progress_position(ContextProgress& record, std::uint8_t first_step, bool fifth_step) {
  // The first and fifth counters are tested only if this call would move them; a first_step above
  // 1 fails too. On failure the counters keep their values and the rest is reset.
  const bool exhausted = (first_step != 0 && record.first == kProgressCounterMax) ||
                         record.second == kProgressCounterMax || record.fourth == kProgressCounterMax ||
                         (fifth_step && record.fifth == kProgressCounterMax);
  if (exhausted || first_step > 1) {
    record.phase = kProgressPhaseFailed;
    record.status[0] = 0;
    record.status[2] = 0;
    record.pending_kind = kProgressNoAnswer;
    record.pending_value = 0;
    record.started = false;
    record.mode = 2;
    return kProgressFailed;
  }
  record.first += first_step;
  record.second += 1;
  record.fourth += 1;
  if (fifth_step) record.fifth += 1;
  return kProgressMatched;
}

}  // namespace nomvel::agentic::observation
