// The client's activity budget: what `submit_activity_batch` may still send, and the give-back of a batch's share.

#include <limits>

#include "client_state.hpp"

namespace nomvel::store {

ActivityKey activity_key(const ActivityBatch& batch) {
  if (const auto* time = std::get_if<TimeBatch>(&batch)) return {time->profile};
  if (const auto* clear = std::get_if<ClearTimeBatch>(&batch)) return {clear->profile};
  return {std::nullopt};
}

ActivityRelease::ActivityRelease(std::shared_ptr<ActivityBudgetState> budget, ActivityKey key, std::uint32_t items,
                                 std::uint64_t bytes)
    : budget_(std::move(budget)), key_(key), items_(items), bytes_(bytes) {}
ActivityRelease::ActivityRelease(ActivityRelease&&) noexcept = default;
ActivityRelease& ActivityRelease::operator=(ActivityRelease&& other) noexcept {
  if (this != &other) {
    ActivityRelease old(std::move(*this));
    budget_ = std::move(other.budget_);
    key_ = other.key_;
    items_ = other.items_;
    bytes_ = other.bytes_;
  }
  return *this;
}

ActivityRelease::~ActivityRelease() {
  if (!budget_) return;
  std::lock_guard lock(budget_->mutex);
  auto& b = *budget_;
  if (auto it = b.pending.find(key_); it != b.pending.end() && --it->second == 0) b.pending.erase(it);
  --b.batches;
  b.items -= items_;
  b.bytes -= bytes_;
}

bool StoreClient::submit_activity_batch(ActivityBatch batch) {
  auto& s = *state_;
  // A stopping or closed client takes nothing more.
  return while_open(s, [&]() -> bool {

    std::uint32_t items = 0;
    std::uint64_t bytes = 0;
    if (const auto* time = std::get_if<TimeBatch>(&batch)) {
      if (time->items.size() > kActivityBatchItemLimit) return false;
      items = static_cast<std::uint32_t>(time->items.size());
      for (const auto& item : time->items) {
        const std::size_t size = item.site ? item.site->size() : 0;
        if (size > kActivityItemTextLimit) return false;
        bytes += size;  // at most 4,096 × 253: no overflow
      }
    }
    const auto key = activity_key(batch);
    std::optional<ActivityRelease> release;
    {
      std::lock_guard lock(s.budget->mutex);
      auto& b = *s.budget;
      // A held key still takes a clear: it may be what unblocks the key.
      if (b.held.contains(key) && !std::holds_alternative<ClearTimeBatch>(batch)) return false;
      const auto it = b.pending.find(key);
      const std::uint32_t of_key = it == b.pending.end() ? 0 : it->second;
      if (of_key >= kActivityBatchesPerKey) return false;
      if (!key.profile && of_key > 0) return false;  // one focus batch in flight at a time
      if (b.batches + 1 > kActivityPendingBatchLimit || b.items + items > kActivityPendingItemLimit ||
          b.bytes + bytes > kActivityPendingByteLimit) {
        return false;
      }
      ++b.pending[key];
      ++b.batches;
      b.items += items;
      b.bytes += bytes;
    }
    release.emplace(s.budget, key, items, bytes);
    StoreCommand command{StoreCommandKind::record_activity_batch, {}, std::nullopt,
                         ActivitySubmission{std::move(batch), std::move(*release)}, {}};
    // A refused send hands the command back and destroys it here, with the budget it held.
    return s.commands.try_send(std::move(command)).has_value();
  }).value_or(false);
}

}  // namespace nomvel::store
