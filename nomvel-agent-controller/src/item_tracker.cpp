/*
 * Adds one pass of listed keys to a capped set and tells the caller whether another pass is
 * worthwhile.
 */
#include "nomvel/agent_controller/item_tracker.hpp"

namespace nomvel::agent_controller {

namespace {

constexpr std::uint8_t kTrackerIdlePassesAllowed = 2;

}  // namespace

std::uint8_t track_collected_items(CollectedItems& items, std::span<const CollectedItemKey> pass, bool source_ended,
                                   std::size_t limit) {
  const std::size_t before = items.keys.size();
  // The set never grows past what the listing asked for, whatever a page hands over.
  for (const auto& key : pass) {
    if (items.keys.size() >= limit) break;
    items.keys.insert(key);
  }
  // Gain is judged by size, so a pass of known keys counts as none.
  if (items.keys.size() == before) {
    if (items.passes_without_gain < 255) ++items.passes_without_gain;
  } else {
    items.passes_without_gain = 0;
    items.size_after_last_gain = items.keys.size();
  }
  if (items.keys.size() >= limit) return kCollectionLimitReached;
  if (source_ended) return kCollectionEnded;
  // One pass without gain is tolerated and the second in a row ends the collection; an empty pass
  // ends it at once.
  if (items.passes_without_gain < kTrackerIdlePassesAllowed && !pass.empty()) return kCollectionGoesOn;
  return kCollectionEnded;
}

}  // namespace nomvel::agent_controller
