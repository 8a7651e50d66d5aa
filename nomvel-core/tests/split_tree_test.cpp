/*
 * Checks a binary tree of panes in which leaves name items and branches hold an axis, a ratio and
 * two owned children. Small helper trees are edited, laid out in a rectangle, hit-tested and
 * validated against an items table and a space list. A branch is addressed by a path of steps from
 * the root, 0 for the first child and 1 for the second. SplitTree::branch gives an empty optional
 * for a tree that would be too deep, so helpers dereference it for shallow trees, and deeper ones
 * are assembled by hand. Structural equality ignores ratios, so the tests read those through
 * ratio_at.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "nomvel/core/items.hpp"
#include "nomvel/core/spaces.hpp"
#include "nomvel/core/split_tree.hpp"

namespace split_tree_test {

using namespace nomvel::core;
using ids::ItemId;
using Path = std::vector<std::uint8_t>;

ItemId item(std::uint64_t n) { return ItemId(Ulid{3, n}); }
SplitTree leaf(std::uint64_t n) { return SplitTree::leaf(item(n)); }
std::vector<ItemId> items(std::initializer_list<std::uint64_t> ns) {
  std::vector<ItemId> out;
  for (auto n : ns) out.push_back(item(n));
  return out;
}

// 1 beside (2 above 3): the root halves the width, the inner branch gives its first child a quarter of the height.
SplitTree sample(double root_ratio = 0.5, double inner_ratio = 0.25) {
  // The inner branch sits at path {1}, where ratio_at finds inner_ratio, and the leaves read 1, 2,
  // 3 in order.
  return *SplitTree::branch(SplitAxis::SideBySide, root_ratio, leaf(1),
                           *SplitTree::branch(SplitAxis::Stacked, inner_ratio, leaf(2), leaf(3)));
}

// Follows the path by pointer, without copying nodes; an empty path reads the root. The path must
// end on a branch, since std::get throws on a leaf. Every step other than 0 is taken as the second
// child.
double ratio_at(const SplitTree& tree, const Path& path) {
  const SplitTree* node = &tree;
  for (auto step : path) {
    const auto& b = std::get<SplitBranch>(node->node);
    node = step == 0 ? b.first.get() : b.second.get();
  }
  return std::get<SplitBranch>(node->node).ratio;
}

TEST(SplitTreeEdit, InsertBeside) {
  SplitTree tree = leaf(1);
  // The target is not in the tree, so the call reports false and must leave the tree as it was.
  EXPECT_FALSE(split_tree_insert_beside(tree, item(9), item(2), SplitAxis::Stacked, false));
  EXPECT_TRUE(split_tree_equal(tree, leaf(1)));

  // The target leaf becomes a branch with ratio 0.5. The last argument says whether the new item
  // goes before the target: false puts it second.
  ASSERT_TRUE(split_tree_insert_beside(tree, item(1), item(2), SplitAxis::Stacked, false));
  EXPECT_TRUE(split_tree_equal(tree, *SplitTree::branch(SplitAxis::Stacked, 0.5, leaf(1), leaf(2))));
  EXPECT_EQ(ratio_at(tree, {}), 0.5);
  // With true, 3 goes in front of 2, which turns 1, 2 into 1, 3, 2.
  ASSERT_TRUE(split_tree_insert_beside(tree, item(2), item(3), SplitAxis::SideBySide, true));
  EXPECT_EQ(split_tree_leaves(tree), items({1, 3, 2}));

  // Only the first leaf naming the target is split.
  SplitTree twice = *SplitTree::branch(SplitAxis::SideBySide, 0.5, leaf(1), leaf(1));
  // Splitting both copies would need two leaves for 9 and give 1, 9, 1, 9.
  ASSERT_TRUE(split_tree_insert_beside(twice, item(1), item(9), SplitAxis::SideBySide, false));
  EXPECT_EQ(split_tree_leaves(twice), items({1, 9, 1}));

  // A tab already in a pane is not shown twice, whether it is the target itself or another leaf.
  EXPECT_FALSE(split_tree_insert_beside(tree, item(1), item(1), SplitAxis::Stacked, false));
  EXPECT_FALSE(split_tree_insert_beside(tree, item(1), item(2), SplitAxis::Stacked, true));
  EXPECT_EQ(split_tree_leaves(tree), items({1, 3, 2}));
}

TEST(SplitTreeEdit, InsertBesideStopsAtTheDepthBound) {
  // Each insert splits the newest leaf, one level deeper; leaves may sit at depth 64 and no deeper.
  SplitTree tree = leaf(0);
  // Step n splits leaf n-1, which sits at depth n-1, and so puts item n at depth n. After the last
  // step items 63 and 64 share depth 64, while item 0 has stayed at depth 1.
  for (std::uint64_t n = 1; n <= kSplitTreeMaxDepth; ++n) {
    ASSERT_TRUE(split_tree_insert_beside(tree, item(n - 1), item(n), SplitAxis::SideBySide, false)) << n;
  }
  const std::uint64_t deepest = kSplitTreeMaxDepth;
  // Splitting the deepest leaf would push it and its neighbour to depth 65, so the insert must
  // fail and leave no trace of item 1000.
  EXPECT_FALSE(split_tree_insert_beside(tree, item(deepest), item(1000), SplitAxis::Stacked, false));
  EXPECT_FALSE(split_tree_contains(tree, item(1000)));
  // A shallower leaf still takes a neighbour.
  EXPECT_TRUE(split_tree_insert_beside(tree, item(0), item(1000), SplitAxis::Stacked, false));
}

// Removing a leaf puts its sibling in place of their parent branch. Taking 2 out of 1 beside (2
// above 3) leaves 1 beside 3, with the inner branch gone.
TEST(SplitTreeEdit, Remove) {
  const struct {
    const char* name;
    SplitTree tree;
    std::uint64_t remove;
    // Empty when no leaf is left, because a tree cannot be empty itself.
    std::optional<SplitTree> expected;
  } cases[] = {
      {"last leaf", leaf(1), 1, std::nullopt},
      {"absent id", sample(), 7, sample()},
      {"one of two", *SplitTree::branch(SplitAxis::Stacked, 0.5, leaf(1), leaf(2)), 2, leaf(1)},
      {"inner leaf", sample(), 2, *SplitTree::branch(SplitAxis::SideBySide, 0.5, leaf(1), leaf(3))},
      {"every copy", *SplitTree::branch(SplitAxis::SideBySide, 0.5, leaf(1), leaf(1)), 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's tree is const, so the call gets a clone to consume.
    const auto got = split_tree_remove(split_tree_clone(c.tree), item(c.remove));
    // Has to be an ASSERT: the comparison below dereferences c.expected whenever got holds a tree.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_TRUE(split_tree_equal(*got, *c.expected));
    }
  }
  // The surviving sibling keeps its own axis and ratio.
  const auto without_first = split_tree_remove(sample(0.5, 0.3), item(1));
  ASSERT_TRUE(without_first);
  // The expected tree is built with ratio 0 and still counts as equal, since equality ignores
  // ratios. That is why the kept 0.3 needs a check of its own.
  EXPECT_TRUE(split_tree_equal(*without_first, *SplitTree::branch(SplitAxis::Stacked, 0, leaf(2), leaf(3))));
  EXPECT_EQ(ratio_at(*without_first, {}), 0.3);
}

// Finite ratios are clamped to 0.05 to 0.95. A NaN, an infinity or a path that does not lead to a
// branch leaves both ratios at the values sample() gave them, without throwing.
TEST(SplitTreeEdit, SetRatio) {
  const double nan = std::nan("");
  const struct {
    const char* name;
    Path path;
    double ratio;
    // Both ratios are listed for every row, so a write that lands on the wrong branch shows up.
    double root;
    double inner;
  } cases[] = {
      {"root", {}, 0.3, 0.3, 0.25},
      {"below the minimum", {}, 0.01, 0.05, 0.25},
      {"above the maximum", {}, 2.0, 0.95, 0.25},
      {"NaN", {}, nan, 0.5, 0.25},
      {"infinity", {}, INFINITY, 0.5, 0.25},
      {"inner", {1}, 0.9, 0.5, 0.9},
      {"path to a leaf", {0}, 0.3, 0.5, 0.25},
      {"path through a leaf", {1, 0, 0}, 0.3, 0.5, 0.25},
      {"step other than 0 or 1", {2}, 0.3, 0.5, 0.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SplitTree tree = sample();
    split_tree_set_ratio(tree, c.path, c.ratio);
    EXPECT_EQ(ratio_at(tree, {}), c.root);
    EXPECT_EQ(ratio_at(tree, {1}), c.inner);
  }
}

TEST(SplitTreeEdit, EqualityCloneAndContains) {
  // Same axes, shape and items with different ratios: equal.
  EXPECT_TRUE(split_tree_equal(sample(0.5, 0.25), sample(0.9, 0.1)));
  const auto stacked_inner = *SplitTree::branch(SplitAxis::Stacked, 0.25, leaf(2), leaf(3));
  // Differs from sample() in the root axis alone.
  EXPECT_FALSE(split_tree_equal(sample(), *SplitTree::branch(SplitAxis::Stacked, 0.5, leaf(1),
                                                            split_tree_clone(stacked_inner))));
  EXPECT_FALSE(split_tree_equal(sample(), *SplitTree::branch(SplitAxis::SideBySide, 0.5, leaf(1), leaf(2))));
  EXPECT_FALSE(split_tree_equal(leaf(1), leaf(2)));

  const SplitTree original = sample(0.4, 0.6);
  SplitTree copy = split_tree_clone(original);
  EXPECT_TRUE(split_tree_equal(copy, original));
  EXPECT_EQ(ratio_at(copy, {1}), 0.6);
  // Changes the copy's inner branch. If the clone shared child nodes with the original, the 0.6
  // read back next would have become 0.2.
  split_tree_set_ratio(copy, Path{1}, 0.2);
  EXPECT_EQ(ratio_at(original, {1}), 0.6);

  EXPECT_EQ(split_tree_leaves(original), items({1, 2, 3}));
  EXPECT_TRUE(split_tree_contains(original, item(3)));
  EXPECT_FALSE(split_tree_contains(original, item(4)));
}

TEST(SplitTreeGeometry, LayoutAndDividers) {
  // Width 210 less a gap of 10 leaves 200: 100 each side. The right side's height 100 less 10 leaves 90: 22.5 on top.
  const SplitRect rect{0, 0, 210, 100};
  // Panes come in leaf order. The second column starts at 100 + 10 = 110 and the lower pane at
  // 22.5 + 10 = 32.5, so the gap belongs to no pane.
  const std::vector<SplitPane> panes{
      {item(1), {0, 0, 100, 100}},
      {item(2), {110, 0, 100, 22.5}},
      {item(3), {110, 32.5, 100, 67.5}},
  };
  EXPECT_EQ(split_tree_layout(sample(), rect, 10), panes);

  // A divider carries the path of its branch, the rectangle that branch fills, the strip of its
  // gap and its axis. For the inner one the rectangle is just the right column.
  const SplitDivider root{{}, rect, {100, 0, 10, 100}, SplitAxis::SideBySide};
  const SplitDivider inner{{1}, {110, 0, 100, 100}, {110, 22.5, 100, 10}, SplitAxis::Stacked};
  // The parent's divider comes before the one of its child.
  EXPECT_EQ(split_tree_dividers(sample(), rect, 10), (std::vector{root, inner}));
  EXPECT_EQ(split_tree_divider_by_path(sample(), rect, 10, Path{}), root);
  EXPECT_EQ(split_tree_divider_by_path(sample(), rect, 10, Path{1}), inner);
  // This path and the next lead to leaves, which have no divider.
  EXPECT_EQ(split_tree_divider_by_path(sample(), rect, 10, Path{0}), std::nullopt);
  EXPECT_EQ(split_tree_divider_by_path(sample(), rect, 10, Path{1, 0}), std::nullopt);
  EXPECT_TRUE(split_tree_dividers(leaf(1), rect, 10).empty());

  // Strips include their edges: the root's covers x from 100 to 110 and the inner one y from 22.5
  // to 32.5, so (100, 0), (110, 100) and (150, 32.5) all hit. (111, 101) lies past the right edge
  // of the root strip and below the rectangle.
  const struct {
    SplitPoint point;
    std::optional<SplitDivider> expected;
  } hits[] = {
      {{105, 50}, root}, {{100, 0}, root},  {{110, 100}, root},   {{150, 27}, inner},
      {{150, 32.5}, inner}, {{50, 50}, std::nullopt}, {{150, 60}, std::nullopt}, {{111, 101}, std::nullopt},
  };
  for (const auto& h : hits) {
    SCOPED_TRACE(::testing::Message() << h.point.x << "," << h.point.y);
    EXPECT_EQ(split_tree_divider_at_point(sample(), rect, 10, h.point), h.expected);
  }
}

TEST(SplitTreeGeometry, DegenerateRectangles) {
  const SplitTree two = *SplitTree::branch(SplitAxis::SideBySide, 0.5, leaf(1), leaf(2));
  // A gap wider than the rectangle leaves both halves zero wide.
  EXPECT_EQ(split_tree_layout(two, {0, 0, 5, 100}, 10),
            (std::vector<SplitPane>{{item(1), {0, 0, 0, 100}}, {item(2), {10, 0, 0, 100}}}));
  // A negative height counts as zero.
  EXPECT_EQ(split_tree_layout(two, {0, 0, 30, -5}, 10),
            (std::vector<SplitPane>{{item(1), {0, 0, 10, 0}}, {item(2), {20, 0, 10, 0}}}));
  // 30 less the gap of 10 leaves 20, so the first pane is 10 wide and the strip starts at x = 10.
  // Its height is zero, as for the panes.
  EXPECT_EQ(split_tree_dividers(two, {0, 0, 30, -5}, 10).front().strip, (SplitRect{10, 0, 10, 0}));
  // A stored ratio outside [0, 1] or not finite still lays out inside the rectangle.
  const auto wide = *SplitTree::branch(SplitAxis::SideBySide, 1.5, leaf(1), leaf(2));
  // The ratio 1.5 acts as 1: the first pane gets all of 110 - 10 = 100 and the second is zero wide
  // at x = 110.
  EXPECT_EQ(split_tree_layout(wide, {0, 0, 110, 10}, 10),
            (std::vector<SplitPane>{{item(1), {0, 0, 100, 10}}, {item(2), {110, 0, 0, 10}}}));
  const auto unknown = *SplitTree::branch(SplitAxis::Stacked, std::nan(""), leaf(1), leaf(2));
  // A NaN ratio is laid out as one half: 110 - 10 = 100 gives two heights of 50, the second
  // starting at 60.
  EXPECT_EQ(split_tree_layout(unknown, {0, 0, 10, 110}, 10),
            (std::vector<SplitPane>{{item(1), {0, 0, 10, 50}}, {item(2), {0, 60, 10, 50}}}));
}

// The side is the pane edge nearest the point. The rectangle is the half that remains there once
// the gap is taken out: in pane 1 that is (100 - 10) / 2 = 45 wide, and in pane 3 (67.5 - 10) / 2
// = 28.75 high. The last two numbers are that half plus the gap, 55 or 38.75, along the axis,
// positive for left and top, negative for right and bottom.
TEST(SplitTreeGeometry, DropTargets) {
  const SplitRect rect{0, 0, 210, 100};
  // Panes: 1 at {0,0,100,100}, 2 at {110,0,100,22.5}, 3 at {110,32.5,100,67.5}.
  const struct {
    const char* name;
    SplitPoint point;
    SplitDropTarget expected;
  } cases[] = {
      {"near the left edge", {20, 50}, {item(1), SplitDropSide::Left, {0, 0, 45, 100}, 55, 0}},
      {"near the right edge", {90, 40}, {item(1), SplitDropSide::Right, {55, 0, 45, 100}, -55, 0}},
      {"centre: left wins the tie", {50, 50}, {item(1), SplitDropSide::Left, {0, 0, 45, 100}, 55, 0}},
      {"near the top", {150, 35}, {item(3), SplitDropSide::Top, {110, 32.5, 100, 28.75}, 0, 38.75}},
      {"near the bottom", {160, 95}, {item(3), SplitDropSide::Bottom, {110, 71.25, 100, 28.75}, 0, -38.75}},
      {"in the gap", {105, 50}, {}},
      {"outside", {300, 50}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_tree_leaf_at_point(sample(), rect, 10, c.point), c.expected);
  }

  // Without a gap the panes share an edge; a point on it belongs to the first pane in leaf order.
  const SplitDropTarget shared = split_tree_leaf_at_point(sample(), {0, 0, 200, 100}, 0, {100, 50});
  // x = 100 is the right edge of pane 1 and the left edge of pane 2. Pane 1 wins, so the side is
  // Right, and without a gap the half and the offset are both 50.
  EXPECT_EQ(shared, (SplitDropTarget{item(1), SplitDropSide::Right, {50, 0, 50, 100}, -50, 0}));

  // A zero-wide pane is no target.
  const SplitTree two = *SplitTree::branch(SplitAxis::SideBySide, 0.5, leaf(1), leaf(2));
  // The point lies exactly on the collapsed pane at x = 0, so inclusive edges alone would have
  // matched it.
  EXPECT_EQ(split_tree_leaf_at_point(two, {0, 0, 5, 100}, 10, {0, 50}).side, SplitDropSide::None);
}

TEST(SplitTreeGeometry, RatioFromDrag) {
  // Both rectangles start at 100 on the axis they are used for, so forgetting to subtract the
  // origin would show.
  const SplitRect across{100, 0, 210, 50};
  const SplitRect down{0, 100, 50, 110};
  // The ratio is the pointer's distance from the start divided by the length less the gap: (150 -
  // 100) / (210 - 10) = 0.25. At 105 that gives 0.025, clamped to 0.05. The 999 values sit on the
  // other axis and must have no effect. A NaN pointer, a usable length of zero or an infinite one
  // gives 0.5.
  const struct {
    const char* name;
    SplitAxis axis;
    SplitRect rect;
    SplitPoint pointer;
    double expected;
  } cases[] = {
      {"middle", SplitAxis::SideBySide, across, {200, 999}, 0.5},
      {"quarter", SplitAxis::SideBySide, across, {150, 0}, 0.25},
      {"clamped low", SplitAxis::SideBySide, across, {105, 0}, 0.05},
      {"clamped high", SplitAxis::SideBySide, across, {400, 0}, 0.95},
      {"stacked uses y", SplitAxis::Stacked, down, {999, 130}, 0.3},
      {"pointer NaN", SplitAxis::SideBySide, across, {std::nan(""), 0}, 0.5},
      {"no length", SplitAxis::SideBySide, {0, 0, 10, 50}, {5, 0}, 0.5},
      {"infinite length", SplitAxis::SideBySide, {0, 0, INFINITY, 50}, {5, 0}, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(split_ratio_from_drag(c.axis, c.rect, 10, c.pointer), c.expected);
  }
}

// Leaves 1 to `levels` + 1 down a chain whose deepest leaf is at depth `levels`.
// Assembled by hand, from the deepest leaf up: the builder refuses a chain deeper than the limit.
SplitTree chain(std::uint64_t levels, std::uint64_t next = 1) {
  SplitTree tree = leaf(next + levels);
  // Testing before the decrement runs the body for next + levels - 1 down to next and stays
  // correct for unsigned values. chain(2) starts from leaf 3, then wraps it with leaf 2 and then
  // with leaf 1.
  for (std::uint64_t n = next + levels; n-- > next;) {
    // The old tree is moved into the new child before the result is assigned back to the same
    // variable.
    tree = SplitTree{SplitBranch{SplitAxis::SideBySide, 0.5, SplitTreePtr(new SplitTree(leaf(n))),
                                 SplitTreePtr(new SplitTree(std::move(tree)))}};
  }
  return tree;
}

TEST(SplitTreeBuilder, RefusesWhatAnInsertWouldRefuse) {
  // Leaves at depth 64 are the deepest the builder makes, as for an insert.
  ASSERT_TRUE(SplitTree::branch(SplitAxis::Stacked, 0.5, chain(63), leaf(100)));
  // A new root pushes its children one level down, so chain(63) ends at depth 64 and chain(64)
  // would end at 65. Trying the deep chain on both sides shows that the deeper child decides.
  ASSERT_TRUE(SplitTree::branch(SplitAxis::Stacked, 0.5, leaf(100), chain(63)));
  EXPECT_FALSE(SplitTree::branch(SplitAxis::Stacked, 0.5, chain(64), leaf(100)));
  EXPECT_FALSE(SplitTree::branch(SplitAxis::Stacked, 0.5, leaf(100), chain(64)));
  // Growing a chain one branch at a time stops at the limit.
  SplitTree tree = leaf(0);
  std::size_t depth = 0;
  for (std::uint64_t n = 1; n <= 100; ++n) {
    // The tree is moved into the call, so after a refusal it must not be used again; the loop
    // breaks at once.
    auto grown = SplitTree::branch(SplitAxis::SideBySide, 0.5, leaf(n), std::move(tree));
    if (!grown) break;
    tree = std::move(*grown);
    ++depth;
  }
  EXPECT_EQ(depth, kSplitTreeMaxDepth);
}

// The leaves of `tree` in order and the depth of its deepest leaf, walked without recursion.
struct Shape {
  std::vector<ItemId> leaves;
  std::size_t depth = 0;
  // Compares both the leaf order and the depth.
  friend bool operator==(const Shape&, const Shape&) = default;
};
Shape shape_of(const SplitTree& tree) {
  Shape out;
  // Pending nodes wait in this vector with their depth, so a very deep tree uses heap memory and
  // not call stack.
  std::vector<std::pair<const SplitTree*, std::size_t>> stack{{&tree, 0}};
  while (!stack.empty()) {
    // A copy, not a reference: pop_back on the next line would leave a reference dangling.
    const auto [node, depth] = stack.back();
    stack.pop_back();
    out.depth = std::max(out.depth, depth);
    if (const auto* b = std::get_if<SplitBranch>(&node->node)) {
      // The second child is pushed before the first, so the first is popped sooner and the leaves
      // come out in tree order.
      stack.emplace_back(b->second.get(), depth + 1);
      stack.emplace_back(b->first.get(), depth + 1);
    } else {
      out.leaves.push_back(std::get<SplitLeaf>(node->node).item);
    }
  }
  return out;
}

TEST(SplitTreeBuilder, AVeryDeepTreeAssembledByHandIsCopiedAndFreedWithoutRecursion) {
  // 100,000 levels down each side, past the builder: a recursive copy or destructor would overflow the stack.
  constexpr std::uint64_t kLevels = 100'000;
  // Both directions matter: code that looped along one child and recursed into the other would
  // survive just one of them.
  for (const bool down_first : {true, false}) {
    SCOPED_TRACE(down_first ? "deeper first" : "deeper second");
    SplitTree tree = leaf(0);
    for (std::uint64_t n = 1; n <= kLevels; ++n) {
      auto deeper = SplitTreePtr(new SplitTree(std::move(tree)));
      auto beside = SplitTreePtr(new SplitTree(leaf(n)));
      // The conditional evaluates one of its two branches, so deeper and beside are moved from
      // once.
      tree = down_first ? SplitTree{SplitBranch{SplitAxis::Stacked, 0.5, std::move(deeper), std::move(beside)}}
                        : SplitTree{SplitBranch{SplitAxis::Stacked, 0.5, std::move(beside), std::move(deeper)}};
    }
    // Held in an optional so that reset() runs the destructor at a known point in the test.
    auto copy = std::make_optional(split_tree_clone(tree));
    const Shape copied = shape_of(*copy);
    EXPECT_EQ(copied.depth, kLevels);
    // One leaf is added per level, plus leaf 0 at the bottom.
    EXPECT_EQ(copied.leaves.size(), kLevels + 1);
    EXPECT_EQ(copied, shape_of(tree));
    copy.reset();
    // The original is moved and then freed as well, so the tree the loop built is torn down here
    // and not at the end of the scope.
    auto held = std::make_optional(std::move(tree));
    held.reset();
    EXPECT_FALSE(held);
  }
}

TEST(SplitTreeValidity, ForSpace) {
  const ids::ProfileId profile(Ulid{6, 1});
  const ids::SpaceId space(Ulid{6, 2});
  const ids::SpaceId other(Ulid{6, 3});
  // Never added to the space list, unlike the two spaces created below.
  const ids::SpaceId unlisted(Ulid{6, 4});
  SpaceList spaces;
  ASSERT_TRUE(space_list_create(spaces, space, profile, "One", {}));
  ASSERT_TRUE(space_list_create(spaces, other, profile, "Two", {}));

  ItemsTable table;
  const auto pinned = ItemPlacement::in_space(space, ItemSection::Pinned);
  // 66 tabs, because chain(65) uses leaves 1 to 66. With fewer, the "depth 65" row would be
  // refused for a missing item and prove nothing about depth.
  for (std::uint64_t n = 1; n <= 66; ++n) ASSERT_TRUE(items_insert_tab(table, item(n), pinned));
  ASSERT_TRUE(items_insert_tab(table, item(80), ItemPlacement::favorites(other)));
  // This page and the folder after it share the pinned section of the tabs, so their kind is the
  // one thing that can rule them out.
  ASSERT_TRUE(items_insert(table, Item{item(81), std::nullopt, pinned, new_item_of_kind(InternalPage::Settings)}));
  ASSERT_TRUE(items_insert(table, Item{item(82), std::nullopt, pinned, Folder{"F"}}));
  // The tab's own space matches the one asked about, so the "space not in the table" row can fail
  // only on the space list lookup.
  ASSERT_TRUE(items_insert_tab(table, item(83), ItemPlacement::in_space(unlisted, ItemSection::Today)));
  // A favourite of the same space: paired with pinned tab 1, it shows that one split may mix
  // sections.
  ASSERT_TRUE(items_insert_tab(table, item(84), ItemPlacement::favorites(space)));

  // The ratio goes in unclamped, so values such as 0.049 reach the validity check. Both 0.05 and
  // 0.95 are themselves allowed.
  const auto pair = [](std::uint64_t a, std::uint64_t b, double ratio = 0.5) {
    return *SplitTree::branch(SplitAxis::Stacked, ratio, leaf(a), leaf(b));
  };
  const struct {
    const char* name;
    SplitTree tree;
    ids::SpaceId space;
    bool valid;
  } cases[] = {
      {"one tab", leaf(1), space, true},
      {"tabs of two sections", pair(1, 84), space, true},
      {"smallest ratio", pair(1, 2, 0.05), space, true},
      {"largest ratio", pair(1, 2, 0.95), space, true},
      {"ratio too small", pair(1, 2, 0.049), space, false},
      {"ratio too large", pair(1, 2, 0.951), space, false},
      {"ratio not a number", pair(1, 2, std::nan("")), space, false},
      {"internal page", pair(1, 81), space, false},
      {"folder", pair(1, 82), space, false},
      {"missing item", pair(1, 99), space, false},
      {"tab of another space", pair(1, 80), space, false},
      {"same tab twice", pair(1, 1), space, false},
      {"space not in the table", leaf(83), unlisted, false},
      {"depth 64", chain(64), space, true},
      {"depth 65", chain(65), space, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_tree_is_valid_for_space(c.tree, table, spaces, c.space), c.valid);
  }
}

}  // namespace
