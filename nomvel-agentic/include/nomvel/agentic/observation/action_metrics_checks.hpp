#pragma once
// The pieces the action metrics of a run are checked and counted with: the duration histogram every action timing is
// kept in, the staging of effect and attempt ids that makes sure none is counted twice before anything is stored,
// and the batch mode each action kind belongs to. Pure functions over the records they are given.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

namespace nomvel::agentic::observation {

inline constexpr std::uint8_t kActionCheckAccepted = 8;
inline constexpr std::uint8_t kActionCheckInconsistent = 7;
inline constexpr std::uint8_t kActionCheckOverflow = 6;
inline constexpr std::uint8_t kActionCheckReplay = 3;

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

}  // namespace nomvel::agentic::observation
