/*
 * Checks and accumulates action metrics, answering with status codes instead of throwing.
 * Durations go into a histogram, effect and attempt ids are staged against replays, and a batch's
 * final action is matched to its mode. Settled results are tested against the run they claim, then
 * for agreement between their own fields. The functions keep no state between calls; the caller's
 * staging record is the one argument changed in place.
 */
#include "nomvel/agentic/observation/action_metrics_checks.hpp"

#include <algorithm>
#include <limits>

#include "nomvel/agentic/observation/page_reader_execution.hpp"
#include "nomvel/agentic/observation/semantic_action_batch_result.hpp"

namespace nomvel::agentic::observation {

namespace {
constexpr std::uint32_t kCounterMax = std::numeric_limits<std::uint32_t>::max();

// Slots from count onwards are not part of the staging, so an id equal to their content is not a
// repeat.
bool staged(const std::array<std::uint64_t, kMaxStagedPairs>& ids, std::size_t count, std::uint64_t id) {
  return std::find(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(count), id) !=
         ids.begin() + static_cast<std::ptrdiff_t>(count);
}
}  // namespace

// The bucket is the first bound not below the value, so a value equal to a bound belongs to that
// bound. A value above the last bound gets the index just past the bounds, which the bucket array
// must have room for.
std::size_t histogram_bucket(std::uint64_t value) {
  return static_cast<std::size_t>(std::ranges::lower_bound(kHistogramBounds, value) - kHistogramBounds.begin());
}

// The histogram is a copy, so an overflow found after some fields were raised leaves the caller's
// own histogram as it was.
std::expected<DurationHistogram, std::uint8_t> record_in_histogram(DurationHistogram histogram, std::uint64_t value) {
  if (histogram.count == kCounterMax) return std::unexpected(kActionCheckOverflow);
  histogram.count += 1;
  if (value > std::numeric_limits<std::uint64_t>::max() - histogram.total) {
    return std::unexpected(kActionCheckOverflow);
  }
  histogram.total += value;
  histogram.maximum = std::max(histogram.maximum, value);
  std::uint32_t& bucket = histogram.buckets[histogram_bucket(value)];
  if (bucket == kCounterMax) return std::unexpected(kActionCheckOverflow);
  bucket += 1;
  return histogram;
}

// Both counted lists must be in ascending order for the binary searches to hold. Either id
// repeating is enough to refuse, a full staging gives the same code, and a refusal leaves the
// staging unchanged.
std::uint8_t stage_replay_pair(std::span<const std::uint64_t> counted_effects,
                               std::span<const std::uint64_t> counted_attempts, ReplayStaging& staging,
                               std::uint64_t effect_id, std::uint64_t attempt_id) {
  if (staging.count >= kMaxStagedPairs || std::ranges::binary_search(counted_effects, effect_id) ||
      std::ranges::binary_search(counted_attempts, attempt_id) || staged(staging.effects, staging.count, effect_id) ||
      staged(staging.attempts, staging.count, attempt_id)) {
    return kActionCheckReplay;
  }
  staging.effects[staging.count] = effect_id;
  staging.attempts[staging.count] = attempt_id;
  staging.count += 1;
  return kActionCheckAccepted;
}

std::uint8_t action_kind_mode(std::uint8_t kind) {
  // Kinds 0-7 act on one target at a time, 8 acts on a group of them, 9 submits and 10 navigates; the last two
  // end their batch.
  static constexpr std::uint8_t kModes[] = {kBatchSingle,  kBatchSingle, kBatchSingle,  kBatchSingle,
                                            kBatchSingle,  kBatchSingle, kBatchSingle,  kBatchSingle,
                                            kBatchGrouped, kBatchSubmit, kBatchNavigate};
  return kind < std::size(kModes) ? kModes[kind] : kNoBatchMode;
}

std::uint8_t check_final_action(std::uint8_t batch_mode, std::uint8_t batch_kind, std::uint8_t next_ordinal,
                                const FinalPartShape& final_part) {
  // A final action exists only for the submit and navigate modes. Its kind must also map back to
  // the batch mode, so kind 9 passes with submit but not with navigate.
  const bool ends_batch = batch_mode == kBatchSubmit || batch_mode == kBatchNavigate;
  if (!ends_batch || final_part.ordinal != next_ordinal || final_part.kind != batch_kind ||
      action_kind_mode(final_part.kind) != batch_mode) {
    return kActionCheckInconsistent;
  }
  return kActionCheckAccepted;
}

std::uint8_t settle_result_in_run(const ActionMetricsRun& run, const MetricsSettleResult& result) {
  // The page reader's sentinel is never a run's manifest, whatever the run's own digest holds.
  if (result.manifest_digest == kPageReaderManifestDigest || result.manifest_id != run.manifest_id ||
      result.manifest_digest != run.manifest_digest ||
      !std::ranges::binary_search(run.granted_contexts, result.context_id)) {
    return kActionCheckOtherRun;
  }
  return kActionCheckAccepted;
}

std::uint8_t settled_action_is_consistent(const MetricsSettledAction& record, std::uint8_t settle_class) {
  const MetricsSettleResult& result = record.result;
  if (result.effect != record.effect || (result.flags & 1) == 0 || result.settle_class != settle_class) {
    return kActionCheckInconsistent;
  }
  // Without evidence, each evidence field tested here must be empty; a single leftover value makes
  // the record inconsistent.
  if (!record.has_evidence) {
    const bool bare = record.evidence_marker == kNoEvidenceMarker && !record.signal_count && !record.settle_delay &&
                      !record.settled_at && !record.evidence_at && record.verification_code == kNoEvidenceCode;
    return bare ? kActionCheckAccepted : kActionCheckInconsistent;
  }
  // Order matters here: the optionals are tested before they are read, and the delay is compared
  // with the settle time before it is subtracted. A record settled at 500 after a delay of 200
  // needs a window start of 300 and an origin no later than that. The before-settle code must
  // appear exactly when the evidence time is below 500.
  if (record.evidence_marker == kNoEvidenceMarker || !record.settle_delay || !record.settled_at ||
      !record.evidence_at || record.verification_code == kNoEvidenceCode || !record.signal_count ||
      record.window_start < record.evidence_origin || *record.settled_at < *record.settle_delay ||
      *record.settled_at - *record.settle_delay != record.window_start ||
      settle_class_of_code(record.verification_code) != settle_class ||
      (record.verification_code == kEvidenceBeforeSettleCode) != (*record.evidence_at < *record.settled_at)) {
    return kActionCheckInconsistent;
  }
  return kActionCheckAccepted;
}

}  // namespace nomvel::agentic::observation
