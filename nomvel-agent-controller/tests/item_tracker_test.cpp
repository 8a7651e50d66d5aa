/*
 * Exercises track_collected_items, which adds one pass of keys to a CollectedItems set and answers
 * whether the listing goes on, has ended or has reached its limit. State builds up in the set from
 * call to call, so the order of calls within a test matters. The first test follows the count of
 * passes without gain, and the second the size limit, which is the last argument.
 */
#include "nomvel/agent_controller/item_tracker.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace nomvel::agent_controller {
namespace {

// Equal numbers give equal keys and different numbers different ones, so a test can repeat an item
// by its number.
CollectedItemKey item_key(std::uint64_t n) { return {n, 0, 0, n}; }

TEST(ItemTrackerTest, PassesGoOnUntilTwoBringNothingNew) {
  const std::vector<CollectedItemKey> first{item_key(1), item_key(2)};
  // The same two keys in reverse order: a pass brings nothing new by membership, not by position.
  const std::vector<CollectedItemKey> known{item_key(2), item_key(1)};
  const std::vector<CollectedItemKey> none;
  const struct {
    const char* label;
    const std::vector<CollectedItemKey>* pass;
    bool ended;
    std::uint8_t answer;
    std::uint8_t idle;
  } passes[] = {
      {"new items", &first, false, kCollectionGoesOn, 0},
      {"all known, the first time", &known, false, kCollectionGoesOn, 1},
      {"all known, the second time", &known, false, kCollectionEnded, 2},
  };
  CollectedItems items;
  for (const auto& p : passes) {
    EXPECT_EQ(track_collected_items(items, *p.pass, p.ended, 8), p.answer) << p.label;
    EXPECT_EQ(items.passes_without_gain, p.idle) << p.label;
  }
  EXPECT_EQ(items.size_after_last_gain, 2u);

  // A gain starts the count again; an empty pass ends the listing, as does the source's own end.
  EXPECT_EQ(track_collected_items(items, std::vector{item_key(3)}, false, 8), kCollectionGoesOn);
  EXPECT_EQ(items.passes_without_gain, 0);
  EXPECT_EQ(items.size_after_last_gain, 3u);
  CollectedItems fresh;
  EXPECT_EQ(track_collected_items(fresh, none, false, 8), kCollectionEnded);
  EXPECT_EQ(track_collected_items(fresh, first, true, 8), kCollectionEnded);

  // The count saturates.
  fresh.passes_without_gain = 255;
  // Both keys came in with the earlier pass over first, so this pass gains nothing and would raise
  // the count past 255.
  EXPECT_EQ(track_collected_items(fresh, known, false, 8), kCollectionEnded);
  EXPECT_EQ(fresh.passes_without_gain, 255);
}

TEST(ItemTrackerTest, TheLimitStopsTheListingAndBoundsTheSet) {
  std::vector<CollectedItemKey> many;
  for (std::uint64_t n = 0; n < 1'000; ++n) many.push_back(item_key(n));
  CollectedItems items;
  // Reaching the limit answers 0 even when the source also ended.
  EXPECT_EQ(track_collected_items(items, many, true, 8), kCollectionLimitReached);
  EXPECT_EQ(items.keys.size(), 8u);
  CollectedItems short_of_it;
  EXPECT_EQ(track_collected_items(short_of_it, std::span(many).first(7), false, 8), kCollectionGoesOn);
  // Seven keys are held, and the eighth makes 7 + 1 = 8: meeting the limit exactly is enough to
  // stop.
  EXPECT_EQ(track_collected_items(short_of_it, std::span(many).subspan(7, 1), false, 8), kCollectionLimitReached);
}

}  // namespace
}  // namespace nomvel::agent_controller
