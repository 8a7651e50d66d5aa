/*
 * Exercises the read-only lookups over the shell's tables: which windows show an item, which
 * recent tabs a profile has, which items sit under given parents, and which runtime pairs a
 * capability mask lets through. Each table test fills the fixture's shell by hand, calls the
 * lookup and compares the returned entries in sequence, so a change in order fails as surely as a
 * missing entry. The mask test needs no shell and runs on fixed pairs.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "nomvel/app/shell/collections.hpp"
#include "shell/shell_fixture.hpp"

namespace collections_test {

using namespace nomvel::app;
using namespace nomvel::app::test_support;
namespace core = nomvel::core;

struct Collections : ::testing::Test, ShellTablesFixture {};

TEST_F(Collections, WindowsShowingAnItemInDisplayOrder) {
  for (std::uint64_t n : {1, 2, 3}) add_tab(n);
  add_window(5, kProfileB).split =
      *core::SplitTree::branch(core::SplitAxis::Stacked, 0.5, core::SplitTree::leaf(item_id(2)),
                              core::SplitTree::leaf(item_id(1)));
  // The display order may name a window that has no record. The lookup has to skip it, so 6 is in
  // neither expected list.
  shell.windows.order.push_back(6);  // no record
  add_window(3, kProfileA, 1);
  // Here the active item, 2, is not a leaf of the split, which holds only item 1. Both still count
  // as shown by window 4, and the flag in the result is true just for the active one.
  add_window(4, kProfileA, 2).split = core::SplitTree::leaf(item_id(1));
  // Display order is 5, 6, 3, 4, not the numbers' order.
  EXPECT_EQ(windows_showing_item(shell, item_id(1)),
            (std::vector<WindowShowingItem>{{kSpaceB, 5, false}, {kSpaceA, 3, true}, {kSpaceA, 4, false}}));
  EXPECT_EQ(windows_showing_item(shell, item_id(2)),
            (std::vector<WindowShowingItem>{{kSpaceB, 5, false}, {kSpaceA, 4, true}}));
  EXPECT_TRUE(windows_showing_item(shell, item_id(3)).empty());
}

TEST_F(Collections, ActiveInOneWindowAndLeafInAnotherGivesTwoEntries) {
  add_tab(1);
  add_window(1, kProfileA, 1);
  add_window(2, kProfileA, 9).split = *core::SplitTree::branch(
      core::SplitAxis::SideBySide, 0.5, core::SplitTree::leaf(item_id(9)), core::SplitTree::leaf(item_id(1)));
  EXPECT_EQ(windows_showing_item(shell, item_id(1)),
            (std::vector<WindowShowingItem>{{kSpaceA, 1, true}, {kSpaceA, 2, false}}));
}

TEST_F(Collections, RecentTabsNewestTenOfTheProfile) {
  // Twelve of profile A, with entries of B and absent ones between them that do not count.
  for (std::uint64_t n = 1; n <= 12; ++n) {
    shell.recent_tabs.push_back({true, core::Ulid{9, n}, kProfileA});
    shell.recent_tabs.push_back({true, core::Ulid{8, n}, kProfileB});
    shell.recent_tabs.push_back({false, core::Ulid{7, n}, kProfileA});
  }
  // New entries are pushed at the back, so the result reads from the end: index 0 is {9, 12},
  // index 9 is {9, 3}, and tabs 1 and 2 fall off. The limit of ten applies after filtering, since
  // the last ten raw entries hold only three that count for profile A.
  const auto entries = recent_tab_entries(shell, kProfileA);
  ASSERT_EQ(entries.size(), 10u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i], (RecentTabPair{kProfileA, core::Ulid{9, 12 - i}})) << i;
  }
  EXPECT_EQ(recent_tab_entries(shell, kProfileB).front(), (RecentTabPair{kProfileB, core::Ulid{8, 12}}));
  EXPECT_TRUE(recent_tab_entries(shell, std::nullopt).empty());  // a private profile
  EXPECT_TRUE(recent_tab_entries(shell, ProfileId(core::Ulid{1, 99})).empty());
}

TEST_F(Collections, ItemsUnderParentsAndKindsInTurn) {
  add_tab(1);
  add_tab(2);
  ASSERT_TRUE(core::items_insert(shell.items, core::Item{item_id(3), std::nullopt,
                                                         core::ItemPlacement::in_space(kSpaceA, core::ItemSection::Pinned),
                                                         core::Tab{}}));
  const core::ItemParentKey today{true, core::kParentToday, kSpaceA.value()};
  const core::ItemParentKey pinned{true, core::kParentPinned, kSpaceA.value()};
  const core::ItemParentKey absent{false, core::kParentToday, kSpaceA.value()};
  const core::ItemParentKey keys[] = {pinned, today, absent, today};
  // Keys are answered one after another and repeats are not merged: pinned gives 3, today gives 1
  // and 2, the absent key gives nothing, and today gives 1 and 2 again.
  EXPECT_EQ(items_under_parents(shell, keys), item_ids({3, 1, 2, 1, 2}));
  const std::uint8_t kinds[] = {core::kParentToday, core::kParentFavorites, core::kParentPinned};
  EXPECT_EQ(items_under_kinds(shell, kSpaceA.value(), kinds), item_ids({1, 2, 3}));
  EXPECT_TRUE(items_under_kinds(shell, kSpaceB.value(), kinds).empty());
}

TEST(RuntimePairs, FilterByCapabilityBit) {
  using Pairs = std::vector<RuntimePair>;
  const struct {
    std::uint8_t mask;
    Pairs kept;
  } cases[] = {
      {2 | 16, {{0, 1}, {0, 2}}},
      {1, {{0, 0}}},
      {4 | 8, {{1, 1}, {2, 1}}},
      {32, {{1, 3}}},
      {0xFF, {{0, 0}, {0, 1}, {1, 1}, {2, 1}, {0, 2}, {1, 3}}},
      {0, {}},
  };
  // Kept pairs stay in the order of the input, not of the mask.
  for (const auto& c : cases) EXPECT_EQ(filter_runtime_pairs(kRuntimeStatusPairs, c.mask), c.kept) << int{c.mask};
  // Code 3 of kind 1 has no bit and is never kept.
  const RuntimePair others[] = {{9, 3}, {0, 7}, {3, 1}};
  // A pair is written code first, so {3, 1} is code 3 of kind 1 and is dropped even with every bit
  // of the mask set.
  EXPECT_EQ(filter_runtime_pairs(others, 0xFF), (Pairs{{9, 3}, {0, 7}}));
}

}  // namespace collections_test
