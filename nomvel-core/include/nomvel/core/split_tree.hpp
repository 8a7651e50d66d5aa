#pragma once
// Split views: a binary tree whose branches divide a rectangle in two and whose leaves name tabs, with its editing
// operations, its geometry (panes, divider strips, hit tests, drag ratios) and the check that a stored tree may be
// kept for a space. No split at all is `std::nullopt` of `std::optional<SplitTree>`.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core {

class ItemsTable;
class SpaceList;

enum class SplitAxis : std::uint8_t {
  SideBySide = 0,  // the width is divided
  Stacked = 1,     // the height is divided
};

inline constexpr double kSplitMinRatio = 0.05;
inline constexpr double kSplitMaxRatio = 0.95;
// A stored ratio is kept only within the limits, never clamped; NaN compares false and infinities fall outside.
constexpr bool split_ratio_within_limits(double ratio) { return ratio >= kSplitMinRatio && ratio <= kSplitMaxRatio; }
inline constexpr std::size_t kSplitTreeMaxDepth = 64;
inline constexpr std::size_t kSplitTreeMaxLeaves = 1024;

struct SplitTree;

// Frees a subtree without recursion (rotating the first child up until it is a leaf), so that a tree assembled by
// hand however deep is destroyed in constant stack.
struct SplitTreeDelete {
  void operator()(SplitTree* tree) const noexcept;
};
using SplitTreePtr = std::unique_ptr<SplitTree, SplitTreeDelete>;

struct SplitLeaf {
  ids::ItemId item;
};

struct SplitBranch {
  SplitAxis axis = SplitAxis::SideBySide;
  double ratio = 0.5;  // the first child's share of the divided length
  SplitTreePtr first;
  SplitTreePtr second;
};

struct SplitTree {
  std::variant<SplitLeaf, SplitBranch> node;

  static SplitTree leaf(ids::ItemId item) { return SplitTree{SplitLeaf{item}}; }
  // None when the branch's leaves would sit deeper than `kSplitTreeMaxDepth` (the new branch at depth 0), the bound
  // every insert keeps.
  static std::optional<SplitTree> branch(SplitAxis axis, double ratio, SplitTree first, SplitTree second);
};

struct SplitRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend constexpr bool operator==(const SplitRect&, const SplitRect&) = default;
};

struct SplitPoint {
  double x = 0;
  double y = 0;
};

struct SplitPane {
  ids::ItemId item;
  SplitRect rect;
  friend bool operator==(const SplitPane&, const SplitPane&) = default;
};

struct SplitDivider {
  std::vector<std::uint8_t> path;  // 0 = first child, 1 = second, from the root; empty for the root
  SplitRect branch_rect;
  SplitRect strip;  // never negative in width or height
  SplitAxis axis = SplitAxis::SideBySide;
  friend bool operator==(const SplitDivider&, const SplitDivider&) = default;
};

enum class SplitDropSide : std::uint8_t { Left = 0, Right = 1, Top = 2, Bottom = 3, None = 4 };

struct SplitDropTarget {
  std::optional<ids::ItemId> item;  // none with side None
  SplitDropSide side = SplitDropSide::None;
  SplitRect preview;  // the half a dropped tab would take
  double dx = 0;      // displacement of the existing pane
  double dy = 0;
  friend bool operator==(const SplitDropTarget&, const SplitDropTarget&) = default;
};

// Splits the first leaf naming `target` into a branch (ratio 0.5) holding it and `new_item`; `before` puts the new
// leaf first. False when no leaf names `target`, when a leaf already names `new_item`, or when the new leaves would
// sit deeper than `kSplitTreeMaxDepth` (the root is at depth 0).
bool split_tree_insert_beside(SplitTree& tree, ids::ItemId target, ids::ItemId new_item, SplitAxis axis, bool before);
// Removes every leaf naming `item`; a branch left with one child becomes that child.
std::optional<SplitTree> split_tree_remove(SplitTree tree, ids::ItemId item);
std::vector<ids::ItemId> split_tree_leaves(const SplitTree& tree);
bool split_tree_contains(const SplitTree& tree, ids::ItemId item);
// Clamps to [0.05, 0.95]; a ratio that is not finite, or a path that does not lead to a branch, changes nothing.
void split_tree_set_ratio(SplitTree& tree, std::span<const std::uint8_t> path, double ratio);

std::vector<SplitPane> split_tree_layout(const SplitTree& tree, SplitRect rect, double gap);
std::vector<SplitDivider> split_tree_dividers(const SplitTree& tree, SplitRect rect, double gap);
std::optional<SplitDivider> split_tree_divider_by_path(const SplitTree& tree, SplitRect rect, double gap,
                                                       std::span<const std::uint8_t> path);
std::optional<SplitDivider> split_tree_divider_at_point(const SplitTree& tree, SplitRect rect, double gap,
                                                        SplitPoint point);
SplitDropTarget split_tree_leaf_at_point(const SplitTree& tree, SplitRect rect, double gap, SplitPoint point);
double split_ratio_from_drag(SplitAxis axis, SplitRect branch_rect, double gap, SplitPoint pointer);

// Same shape, axes and leaf ids; ratios are not compared.
bool split_tree_equal(const SplitTree& a, const SplitTree& b);
SplitTree split_tree_clone(const SplitTree& tree);

// Depth at most 64, at most 1,024 leaves, ratios within [0.05, 0.95], and each leaf a distinct web tab of
// `space` (which must exist).
bool split_tree_is_valid_for_space(const SplitTree& tree, const ItemsTable& items, const SpaceList& spaces,
                                   ids::SpaceId space);

// The persisted form "PaneSplitTree": {"Leaf": id} or {"Branch": {"axis": "Row" or "Col", "ratio", "a", "b"}} (Row
// divides the width). Its reader refuses a node deeper than 64 levels, a 1,025th leaf and a ratio outside
// [0.05, 0.95] while it reads, each with its own text.
NOMVEL_JSON_TYPE(SplitAxis);
NOMVEL_JSON_TYPE(SplitTree);
NOMVEL_JSON_HOLDS_REALS(SplitTree);

}  // namespace nomvel::core
