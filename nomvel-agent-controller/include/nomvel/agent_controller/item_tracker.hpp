#pragma once
// What a listing collected across its passes (a scroll position each): the keys of the items seen, so that a pass
// that brought nothing new is told apart from one that did, and the listing stops when it has enough, when its
// source ends, or after two passes in a row added nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>

namespace nomvel::agent_controller {

// Two 128-bit words, as four 64-bit halves.
using CollectedItemKey = std::array<std::uint64_t, 4>;

struct CollectedItems {
  std::set<CollectedItemKey> keys;
  std::size_t size_after_last_gain = 0;
  std::uint8_t passes_without_gain = 0;  // saturating
};

inline constexpr std::uint8_t kCollectionLimitReached = 0;
inline constexpr std::uint8_t kCollectionEnded = 1;
inline constexpr std::uint8_t kCollectionGoesOn = 7;

// Adds a pass's items, keeping at most `limit` keys. Answers 0 once `limit` keys are held, 1 when the source reports
// its end, 7 while fewer than two passes added nothing and this one brought items, else 1.
std::uint8_t track_collected_items(CollectedItems& items, std::span<const CollectedItemKey> pass, bool source_ended,
                                   std::size_t limit);

}  // namespace nomvel::agent_controller
