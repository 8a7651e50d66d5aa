/*
 * Builds, edits, measures, copies and frees the tree behind a split view, where a leaf names an
 * item and a branch cuts its rectangle in two by axis and ratio. Layout, dividers and drop
 * previews all cut through split_rect, so their geometry agrees. A divider carries its branch's
 * path from the root as steps of 0 and 1, the form split_tree_set_ratio follows to change that
 * branch. Building and inserting bound the depth for the recursive walks, while freeing and
 * copying use loops that need no such bound.
 */
#include "nomvel/core/split_tree.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "nomvel/core/items.hpp"
#include "nomvel/core/spaces.hpp"

namespace nomvel::core {

namespace {

using Path = std::vector<std::uint8_t>;

// A step other than 0 or 1 gives null, which ends the walk in split_tree_set_ratio without a
// change.
SplitTree* child(SplitBranch& b, std::uint8_t step) {
  if (step == 0) return b.first.get();
  if (step == 1) return b.second.get();
  return nullptr;
}

struct Halves {
  SplitRect first;
  SplitRect second;
};

// The two halves of a rectangle. A gap wider than the rectangle leaves zero-sized halves, never negative ones.
Halves split_rect(SplitRect r, SplitAxis axis, double ratio, double gap) {
  // std::clamp would let a NaN through, so a ratio that is not finite becomes an even split first.
  const double share = std::isfinite(ratio) ? std::clamp(ratio, 0.0, 1.0) : 0.5;
  const double width = std::max(r.width, 0.0);
  const double height = std::max(r.height, 0.0);
  if (axis == SplitAxis::SideBySide) {
    // The gap comes off before the ratio applies. For width 100, gap 10 and ratio 0.25, 90 is
    // usable: the first half is 22.5 wide, the second starts at 32.5 and is 67.5 wide.
    const double usable = std::max(width - gap, 0.0);
    const double first = std::max(share * usable, 0.0);
    return {{r.x, r.y, first, height}, {r.x + first + gap, r.y, std::max(usable - first, 0.0), height}};
  }
  const double usable = std::max(height - gap, 0.0);
  const double first = std::max(share * usable, 0.0);
  return {{r.x, r.y, width, first}, {r.x, r.y + first + gap, width, std::max(usable - first, 0.0)}};
}

bool contains(SplitRect r, SplitPoint p) {
  // Edges count as inside on all four sides, so a point on a shared edge lies in both rectangles
  // and the first one tested gets it.
  return p.x >= r.x && p.x <= r.x + r.width && p.y >= r.y && p.y <= r.y + r.height;
}

void layout_into(const SplitTree& tree, SplitRect rect, double gap, std::vector<SplitPane>& out) {
  if (const auto* leaf = std::get_if<SplitLeaf>(&tree.node)) {
    out.push_back({leaf->item, rect});
    return;
  }
  const auto& b = std::get<SplitBranch>(tree.node);
  const Halves h = split_rect(rect, b.axis, b.ratio, gap);
  layout_into(*b.first, h.first, gap, out);
  layout_into(*b.second, h.second, gap, out);
}

SplitDivider divider_of(const SplitBranch& b, SplitRect rect, double gap, const Path& path, const Halves& h) {
  // The strip starts where the first half ends and is as thick as the gap; a negative gap gives a
  // strip of zero thickness.
  const double strip = std::max(gap, 0.0);
  SplitRect s = b.axis == SplitAxis::SideBySide
                    ? SplitRect{h.first.x + h.first.width, rect.y, strip, std::max(rect.height, 0.0)}
                    : SplitRect{rect.x, h.first.y + h.first.height, std::max(rect.width, 0.0), strip};
  return SplitDivider{path, rect, s, b.axis};
}

// Visits every branch with its divider, each branch before its subtrees and the first subtree before the second;
// stops as soon as `visit` answers true.
template <class Visit>
bool walk_dividers(const SplitTree& tree, SplitRect rect, double gap, Path& path, Visit& visit) {
  const auto* b = std::get_if<SplitBranch>(&tree.node);
  if (!b) return false;
  const Halves h = split_rect(rect, b->axis, b->ratio, gap);
  if (visit(divider_of(*b, rect, gap, path, h))) return true;
  // One path serves the whole walk: each level adds its step and removes it before returning, and
  // divider_of copies the path, so a divider handed out keeps its own.
  path.push_back(0);
  bool done = walk_dividers(*b->first, h.first, gap, path, visit);
  path.back() = 1;
  done = done || walk_dividers(*b->second, h.second, gap, path, visit);
  path.pop_back();
  return done;
}

template <class Visit>
void for_each_leaf(const SplitTree& tree, Visit&& visit) {
  if (const auto* leaf = std::get_if<SplitLeaf>(&tree.node)) {
    visit(leaf->item);
    return;
  }
  const auto& b = std::get<SplitBranch>(tree.node);
  for_each_leaf(*b.first, visit);
  for_each_leaf(*b.second, visit);
}

// Whether no leaf of `tree` sits deeper than `limit` below its root; walks only the nodes within the limit.
bool height_within(const SplitTree& tree, std::size_t limit) {
  std::vector<std::pair<const SplitTree*, std::size_t>> stack{{&tree, 0}};
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    const auto* b = std::get_if<SplitBranch>(&node->node);
    if (b == nullptr) continue;
    // A branch at the limit has children below it, so it fails without a look at them. A limit of
    // 0 accepts a single leaf.
    if (depth >= limit) return false;
    stack.emplace_back(b->first.get(), depth + 1);
    stack.emplace_back(b->second.get(), depth + 1);
  }
  return true;
}

// Joins two subtrees whose depth the caller has bounded already.
SplitTree branch_unchecked(SplitAxis axis, double ratio, SplitTree first, SplitTree second) {
  return SplitTree{SplitBranch{axis, ratio, SplitTreePtr(new SplitTree(std::move(first))),
                               SplitTreePtr(new SplitTree(std::move(second)))}};
}

struct ValidityWalk {
  const ItemsTable& items;
  const SpaceList& spaces;
  ids::SpaceId space;
  // Serves two checks: it finds an item shown twice, and its size is the number of leaves accepted
  // so far.
  std::unordered_set<ids::ItemId> seen;

  bool node_is_valid(const SplitTree& node, std::size_t depth) {
    // Any subtree holds at least one more leaf, so a full set refuses a branch as well as a leaf.
    // A tree with exactly kSplitTreeMaxLeaves still passes, as its last leaf is reached with one
    // place free.
    if (depth > kSplitTreeMaxDepth || seen.size() >= kSplitTreeMaxLeaves) return false;
    if (const auto* b = std::get_if<SplitBranch>(&node.node)) {
      return split_ratio_within_limits(b->ratio) &&
             node_is_valid(*b->first, depth + 1) && node_is_valid(*b->second, depth + 1);
    }
    const ids::ItemId id = std::get<SplitLeaf>(node.node).item;
    const Item* item = items_get(items, id);
    const Tab* tab = items_tab(items, id);
    // The tab is tested first, so `item` is not read for an id that names no tab.
    if (!tab || !tab->content.is_web() || item->placement.space() != space) return false;
    return space_list_get(spaces, space) != nullptr && seen.insert(id).second;
  }
};

}  // namespace

void SplitTreeDelete::operator()(SplitTree* tree) const noexcept {
  // Every node still to free hangs off the `second` chain that starts at `tree`.
  while (tree != nullptr) {
    auto* b = std::get_if<SplitBranch>(&tree->node);
    if (b == nullptr) {
      delete tree;
      return;
    }
    // Children are released from their pointers before anything is deleted; otherwise deleting a
    // node would call this deleter again for its children and use stack in step with the depth.
    SplitTree* first = b->first.release();
    if (first == nullptr) {
      SplitTree* next = b->second.release();
      delete tree;  // both children detached: frees this node alone
      tree = next;
      continue;
    }
    // With a top node T holding F(a, b) and c, the rotation makes F the top: F(a, T(b, c)).
    // Repeating it moves the branches onto the `second` chain without extra memory, which a
    // noexcept deleter could not safely ask for.
    if (auto* fb = std::get_if<SplitBranch>(&first->node)) {
      // Rotate: the first child becomes the top, this node its second child, and its old second child ours.
      b->first.reset(fb->second.release());
      // `fb->second` was emptied by the release above, so this reset links the node and frees
      // nothing.
      fb->second.reset(tree);
      tree = first;
    } else {
      // The node stays on top with an empty `first`, so the next pass takes the path that detaches
      // `second` and frees it.
      delete first;
    }
  }
}

std::optional<SplitTree> SplitTree::branch(SplitAxis axis, double ratio, SplitTree first, SplitTree second) {
  // The new root pushes both subtrees one level down, hence the limit less one. The ratio is
  // stored as given; split_tree_is_valid_for_space checks it.
  if (!height_within(first, kSplitTreeMaxDepth - 1) || !height_within(second, kSplitTreeMaxDepth - 1)) {
    return std::nullopt;
  }
  return branch_unchecked(axis, ratio, std::move(first), std::move(second));
}

bool split_tree_insert_beside(SplitTree& tree, ids::ItemId target, ids::ItemId new_item, SplitAxis axis,
                              bool before) {
  // A tab shows in one pane only, and the depth bound keeps every recursive walk of the tree shallow.
  if (split_tree_contains(tree, new_item)) return false;
  // The second child is pushed before the first, so leaves are tried in the order
  // split_tree_leaves lists them.
  std::vector<std::pair<SplitTree*, std::size_t>> stack{{&tree, 0}};
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    if (auto* b = std::get_if<SplitBranch>(&node->node)) {
      stack.emplace_back(b->second.get(), depth + 1);
      stack.emplace_back(b->first.get(), depth + 1);
      continue;
    }
    if (std::get<SplitLeaf>(node->node).item != target) continue;
    // The two new leaves would sit one level deeper than the one they replace, so a leaf already
    // at the limit cannot be split.
    if (depth >= kSplitTreeMaxDepth) return false;
    SplitTree existing = SplitTree::leaf(target);
    SplitTree added = SplitTree::leaf(new_item);
    *node = before ? branch_unchecked(axis, 0.5, std::move(added), std::move(existing))
                   : branch_unchecked(axis, 0.5, std::move(existing), std::move(added));
    return true;
  }
  return false;
}

// Consumes the tree and closes up the branch that lost a side: removing b from (a, (b, c)) gives
// (a, c). An empty result means that no leaf is left.
std::optional<SplitTree> split_tree_remove(SplitTree tree, ids::ItemId item) {
  if (auto* leaf = std::get_if<SplitLeaf>(&tree.node)) {
    if (leaf->item == item) return std::nullopt;
    return tree;
  }
  auto& b = std::get<SplitBranch>(tree.node);
  // The contents of both children are moved out here, so when both survive they must be moved back
  // into the branch below.
  auto first = split_tree_remove(std::move(*b.first), item);
  auto second = split_tree_remove(std::move(*b.second), item);
  if (!first) return second;
  if (!second) return first;
  *b.first = std::move(*first);
  *b.second = std::move(*second);
  return tree;
}

std::vector<ids::ItemId> split_tree_leaves(const SplitTree& tree) {
  std::vector<ids::ItemId> out;
  for_each_leaf(tree, [&](ids::ItemId id) { out.push_back(id); });
  return out;
}

bool split_tree_contains(const SplitTree& tree, ids::ItemId item) {
  bool found = false;
  for_each_leaf(tree, [&](ids::ItemId id) { found = found || id == item; });
  return found;
}

void split_tree_set_ratio(SplitTree& tree, std::span<const std::uint8_t> path, double ratio) {
  // Refused here because the clamp below would store a NaN unchanged.
  if (!std::isfinite(ratio)) return;
  SplitTree* node = &tree;
  // A path that runs past a leaf leaves the tree as it was, and so does one that ends on a leaf.
  // An empty path means the root.
  for (const std::uint8_t step : path) {
    auto* b = std::get_if<SplitBranch>(&node->node);
    if (!b) return;
    node = child(*b, step);
    if (!node) return;
  }
  if (auto* b = std::get_if<SplitBranch>(&node->node)) b->ratio = std::clamp(ratio, kSplitMinRatio, kSplitMaxRatio);
}

std::vector<SplitPane> split_tree_layout(const SplitTree& tree, SplitRect rect, double gap) {
  std::vector<SplitPane> out;
  layout_into(tree, rect, gap, out);
  return out;
}

std::vector<SplitDivider> split_tree_dividers(const SplitTree& tree, SplitRect rect, double gap) {
  std::vector<SplitDivider> out;
  Path path;
  auto collect = [&](SplitDivider d) {
    out.push_back(std::move(d));
    // False keeps the walk going, so each branch is collected.
    return false;
  };
  walk_dividers(tree, rect, gap, path, collect);
  return out;
}

std::optional<SplitDivider> split_tree_divider_by_path(const SplitTree& tree, SplitRect rect, double gap,
                                                       std::span<const std::uint8_t> path) {
  std::optional<SplitDivider> found;
  Path walk;
  auto match = [&](SplitDivider d) {
    // The root's divider has an empty path, so an empty `path` finds it when the root is a branch.
    if (!std::ranges::equal(d.path, path)) return false;
    found = std::move(d);
    return true;
  };
  walk_dividers(tree, rect, gap, walk, match);
  return found;
}

std::optional<SplitDivider> split_tree_divider_at_point(const SplitTree& tree, SplitRect rect, double gap,
                                                        SplitPoint point) {
  std::optional<SplitDivider> found;
  Path walk;
  auto hit = [&](SplitDivider d) {
    // Branches are visited before their subtrees, so where strips touch, the outer divider is the
    // one found.
    if (!contains(d.strip, point)) return false;
    found = std::move(d);
    return true;
  };
  walk_dividers(tree, rect, gap, walk, hit);
  return found;
}

SplitDropTarget split_tree_leaf_at_point(const SplitTree& tree, SplitRect rect, double gap, SplitPoint point) {
  const auto panes = split_tree_layout(tree, rect, gap);
  const auto pane = std::ranges::find_if(panes, [&](const SplitPane& p) { return contains(p.rect, point); });
  // Refuses panes without area before the divisions below; written as a negated comparison, the
  // test catches NaN too.
  if (pane == panes.end() || !(pane->rect.width > 0) || !(pane->rect.height > 0)) return SplitDropTarget{};
  const SplitRect r = pane->rect;
  // Fractions of the pane's size; on a tie the earlier side wins.
  const double distances[4] = {
      (point.x - r.x) / r.width,
      (r.x + r.width - point.x) / r.width,
      (point.y - r.y) / r.height,
      (r.y + r.height - point.y) / r.height,
  };
  std::size_t nearest = 0;
  for (std::size_t i = 1; i < 4; ++i) {
    if (distances[i] < distances[nearest]) nearest = i;
  }
  // The index is cast straight to the side, so the four distances must stay in the order of
  // SplitDropSide's values.
  const auto side = static_cast<SplitDropSide>(nearest);
  const bool horizontal = side == SplitDropSide::Left || side == SplitDropSide::Right;
  // In a 200 by 100 pane at the origin with gap 10, the point (20, 30) has distances 0.1, 0.9, 0.3
  // and 0.7, so the side is Left. The preview is 95 wide and `dx` is 105, which is where the other
  // half starts.
  const Halves h = split_rect(r, horizontal ? SplitAxis::SideBySide : SplitAxis::Stacked, 0.5, gap);
  SplitDropTarget out{pane->item, side, {}, 0, 0};
  switch (side) {
    case SplitDropSide::Left:
      out.preview = h.first;
      out.dx = gap + out.preview.width;
      break;
    case SplitDropSide::Right:
      out.preview = h.second;
      out.dx = -(gap + out.preview.width);
      break;
    case SplitDropSide::Top:
      out.preview = h.first;
      out.dy = gap + out.preview.height;
      break;
    default:
      out.preview = h.second;
      out.dy = -(gap + out.preview.height);
      break;
  }
  return out;
}

// Inverts split_rect: for a branch at x 100, 410 wide with gap 10, a pointer at x 200 gives 100 /
// 400 = 0.25, which is then held to the ratio limits. With no usable length the answer is an even
// split.
double split_ratio_from_drag(SplitAxis axis, SplitRect branch_rect, double gap, SplitPoint pointer) {
  const bool across = axis == SplitAxis::SideBySide;
  const double offset = across ? pointer.x - branch_rect.x : pointer.y - branch_rect.y;
  const double length = (across ? branch_rect.width : branch_rect.height) - gap;
  if (!std::isfinite(offset) || !std::isfinite(length) || !(length > 0)) return 0.5;
  const double q = offset / length;
  if (!std::isfinite(q)) return 0.5;
  return std::clamp(q, kSplitMinRatio, kSplitMaxRatio);
}

// Compares shape, axes and items but not ratios, so two trees that differ just in divider
// positions are equal.
bool split_tree_equal(const SplitTree& a, const SplitTree& b) {
  const auto* la = std::get_if<SplitLeaf>(&a.node);
  const auto* lb = std::get_if<SplitLeaf>(&b.node);
  // A leaf against a branch ends here as unequal; beyond this line both nodes are branches.
  if (la || lb) return la && lb && la->item == lb->item;
  const auto& ba = std::get<SplitBranch>(a.node);
  const auto& bb = std::get<SplitBranch>(b.node);
  return ba.axis == bb.axis && split_tree_equal(*ba.first, *bb.first) && split_tree_equal(*ba.second, *bb.second);
}

SplitTree split_tree_clone(const SplitTree& tree) {
  // Node by node with a stack of its own, as the tree is freed: a tree assembled by hand past the builder's bound is
  // copied in constant stack too. Each copied branch gets both children at once, so a copy cut short by a failed
  // allocation is still a whole tree for its deleter.
  SplitTree out;
  std::vector<std::pair<const SplitTree*, SplitTree*>> pending{{&tree, &out}};
  while (!pending.empty()) {
    const auto [from, to] = pending.back();
    pending.pop_back();
    if (const auto* leaf = std::get_if<SplitLeaf>(&from->node)) {
      to->node = SplitLeaf{leaf->item};
      continue;
    }
    const auto& b = std::get<SplitBranch>(from->node);
    auto& copy = to->node.emplace<SplitBranch>(
        SplitBranch{b.axis, b.ratio, SplitTreePtr(new SplitTree()), SplitTreePtr(new SplitTree())});
    // The children live on the heap, so these pointers stay good while `pending` grows and other
    // nodes are filled.
    pending.emplace_back(b.second.get(), copy.second.get());
    pending.emplace_back(b.first.get(), copy.first.get());
  }
  return out;
}

bool split_tree_is_valid_for_space(const SplitTree& tree, const ItemsTable& items, const SpaceList& spaces,
                                   ids::SpaceId space) {
  return ValidityWalk{items, spaces, space, {}}.node_is_valid(tree, 0);
}

}  // namespace nomvel::core
