#pragma once
// Activity (time and focus) batches: what `submit_activity_batch` admits against the client's activity budget and
// the actor queues per key.

#include <compare>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/time_focus.hpp"
#include "nomvel/core/ulid.hpp"

namespace nomvel::store {

// Time records of a profile. The id is minted once when the batch is made, so a batch delivered twice is written
// once. Sites of hours before `retain_from_hour` are skipped, and older stored hours are forgotten with the batch.
struct TimeBatch {
  core::Ulid id;
  core::ids::ProfileId profile;
  std::vector<core::TimeBucket> items;
  std::int64_t retain_from_hour = std::numeric_limits<std::int64_t>::min();
};

// A request to clear a profile's time records: all of them, or those from the given hour on.
struct ClearTimeBatch {
  core::ids::ProfileId profile;
  std::optional<std::int64_t> from_hour;
};

// One finished focus session.
struct FocusBatch {
  core::FocusFinished record;
  std::int64_t day = 0;
  bool completed = false;
};

using ActivityBatch = std::variant<TimeBatch, ClearTimeBatch, FocusBatch>;

// The two time forms of one profile share a key; focus batches share the one key without a profile.
struct ActivityKey {
  std::optional<core::ids::ProfileId> profile;
  friend auto operator<=>(const ActivityKey&, const ActivityKey&) = default;
};
ActivityKey activity_key(const ActivityBatch& batch);

struct ActivityBudgetState;

// Gives a batch's share of the budget back when it is destroyed: when the send failed, or when the actor applied or
// dropped the batch.
class ActivityRelease {
 public:
  ActivityRelease(std::shared_ptr<ActivityBudgetState> budget, ActivityKey key, std::uint32_t items,
                  std::uint64_t bytes);
  ActivityRelease(ActivityRelease&&) noexcept;
  ActivityRelease& operator=(ActivityRelease&&) noexcept;
  ~ActivityRelease();

 private:
  std::shared_ptr<ActivityBudgetState> budget_;
  ActivityKey key_;
  std::uint32_t items_ = 0;
  std::uint64_t bytes_ = 0;
};

struct ActivitySubmission {
  ActivityBatch batch;
  ActivityRelease release;
};

}  // namespace nomvel::store
