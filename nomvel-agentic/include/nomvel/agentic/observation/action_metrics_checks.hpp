#pragma once
// The pieces the action metrics of a run are checked and counted with: the duration histogram every action timing is
// kept in, the staging of effect and attempt ids that makes sure none is counted twice before anything is stored,
// the batch mode each action kind belongs to, whether a settle result belongs to the run and whether a settled
// action's parts agree. Pure functions over the records they are given.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "nomvel/agentic/observation/context_entry.hpp"
#include "nomvel/agentic/wires/page_actions.hpp"

namespace nomvel::agentic::observation {

inline constexpr std::uint8_t kActionCheckAccepted = 8;
inline constexpr std::uint8_t kActionCheckInconsistent = 7;
inline constexpr std::uint8_t kActionCheckOverflow = 6;
inline constexpr std::uint8_t kActionCheckReplay = 3;
inline constexpr std::uint8_t kActionCheckOtherRun = 0;

inline constexpr std::size_t kHistogramBuckets = 18;
// Upper bounds (inclusive, milliseconds) of buckets 0-16; bucket 17 takes everything above the last.
inline constexpr std::array<std::uint64_t, kHistogramBuckets - 1> kHistogramBounds = {
    0, 1, 2, 4, 8, 16, 32, 64, 128, 250, 500, 1000, 2000, 5000, 10000, 30000, 60000};

struct DurationHistogram {
  std::uint32_t count = 0;
  std::uint64_t total = 0;
  std::uint64_t maximum = 0;
  std::array<std::uint32_t, kHistogramBuckets> buckets{};
  friend bool operator==(const DurationHistogram&, const DurationHistogram&) = default;
};

std::size_t histogram_bucket(std::uint64_t value);
// The histogram with `value` added, or 6 when a counter or the total would overflow.
std::expected<DurationHistogram, std::uint8_t> record_in_histogram(DurationHistogram histogram, std::uint64_t value);

inline constexpr std::size_t kMaxStagedPairs = 8;
// The ids of one record being checked, entry i of both arrays forming its i-th pair.
struct ReplayStaging {
  std::array<std::uint64_t, kMaxStagedPairs> effects{};
  std::array<std::uint64_t, kMaxStagedPairs> attempts{};
  std::size_t count = 0;
};
// 8 with the pair staged, or 3 (the staging left as it was) when the staging is full or either id was counted
// before or is already staged. Both counted lists are sorted ascending.
std::uint8_t stage_replay_pair(std::span<const std::uint64_t> counted_effects,
                               std::span<const std::uint64_t> counted_attempts, ReplayStaging& staging,
                               std::uint64_t effect_id, std::uint64_t attempt_id);

// Batch modes: one action, a group of them, and the modes of batches that end in a final part.
inline constexpr std::uint8_t kBatchSingle = 4;
inline constexpr std::uint8_t kBatchGrouped = 5;
inline constexpr std::uint8_t kBatchSubmit = 6;
inline constexpr std::uint8_t kBatchNavigate = 7;
inline constexpr std::uint8_t kNoBatchMode = 0xFF;
// The batch mode an action kind belongs to; `kNoBatchMode` for an unknown kind.
std::uint8_t action_kind_mode(std::uint8_t kind);

struct FinalPartShape {
  std::uint8_t ordinal = 0;
  std::uint8_t kind = 0;
};
// 8 when the final part stands where the batch says its next ordinal is and its kind is the batch's and of a mode
// that ends in a final part, the batch's own; else 7.
std::uint8_t check_final_action(std::uint8_t batch_mode, std::uint8_t batch_kind, std::uint8_t next_ordinal,
                                const FinalPartShape& final_part);

// What the metrics know of their run: its manifest and the context identifiers of its grants, sorted ascending.
struct ActionMetricsRun {
  std::array<std::uint8_t, 32> manifest_digest{};
  ContextId128 manifest_id{};
  std::span<const ContextId128> granted_contexts;
};

// The controller's report of one settled action as the metrics read it.
struct MetricsSettleResult {
  std::array<std::uint8_t, 32> manifest_digest{};
  ContextId128 manifest_id{};
  ContextId128 context_id{};
  wires::ActionEffect effect = wires::ActionEffect::Read;
  std::uint8_t flags = 0;  // bit 0: ready
  std::uint8_t settle_class = 0;
};

inline constexpr std::uint8_t kNoEvidenceMarker = 3;
inline constexpr std::uint8_t kNoEvidenceCode = 31;
inline constexpr std::uint8_t kEvidenceBeforeSettleCode = 21;

// A settled action record's parts the metrics cross-check before counting it.
struct MetricsSettledAction {
  MetricsSettleResult result{};
  wires::ActionEffect effect = wires::ActionEffect::Read;
  bool has_evidence = false;
  std::optional<std::uint64_t> settle_delay;
  std::optional<std::uint64_t> settled_at;
  std::optional<std::uint64_t> evidence_at;
  std::uint64_t evidence_origin = 0;
  std::uint64_t window_start = 0;
  std::uint8_t evidence_marker = kNoEvidenceMarker;
  std::optional<std::uint16_t> signal_count;
  std::uint8_t verification_code = kNoEvidenceCode;
};

// 8 when the result names the run's manifest and one of its granted contexts, else 0.
std::uint8_t settle_result_in_run(const ActionMetricsRun& run, const MetricsSettleResult& result);
// 8 when the record's parts agree with each other and with the class the metrics hold for it, else 7.
std::uint8_t settled_action_is_consistent(const MetricsSettledAction& record, std::uint8_t settle_class);

}  // namespace nomvel::agentic::observation
