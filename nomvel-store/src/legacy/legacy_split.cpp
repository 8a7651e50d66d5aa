// The legacy split conversion. Recursion is bounded by the depth check made before descending, so a tree built in
// memory deeper than the limit costs no more stack than one at the limit.
#include "nomvel/store/legacy/legacy_split.hpp"


#include "nomvel/core/session_records.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/store/bounded_json.hpp"

namespace nomvel::store {

namespace {

std::optional<core::SplitTree> convert_legacy_node(const core::LegacySplitPane& pane, std::size_t depth,
                                                   std::size_t& leaves) {
  if (depth > core::kSplitTreeMaxDepth) return std::nullopt;
  if (const auto* leaf = std::get_if<core::LegacySplitPane::Leaf>(&pane.node)) {
    if (leaves >= core::kSplitTreeMaxLeaves) return std::nullopt;
    const auto item = core::ids::ItemId::parse_canonical(leaf->item);
    if (!item) return std::nullopt;
    ++leaves;
    return core::SplitTree::leaf(*item);
  }
  const auto& branch = std::get<core::LegacySplitPane::Split>(pane.node);
  core::SplitAxis axis;
  if (branch.axis == "row") {
    axis = core::SplitAxis::SideBySide;
  } else if (branch.axis == "col") {
    axis = core::SplitAxis::Stacked;
  } else {
    return std::nullopt;
  }
  if (!core::split_ratio_within_limits(branch.ratio)) return std::nullopt;
  if (!branch.a || !branch.b) return std::nullopt;
  auto a = convert_legacy_node(*branch.a, depth + 1, leaves);
  if (!a) return std::nullopt;
  auto b = convert_legacy_node(*branch.b, depth + 1, leaves);
  if (!b) return std::nullopt;
  return core::SplitTree::branch(axis, branch.ratio, std::move(*a), std::move(*b));
}

}  // namespace

std::optional<core::SplitTree> convert_legacy_split_tree(const core::LegacySplitPane& pane) {
  std::size_t leaves = 0;
  return convert_legacy_node(pane, 0, leaves);
}

std::optional<core::SplitTree> read_legacy_split_text(std::string_view text) {
  if (!check_bounded_json(text, kRecordJsonStringLimit)) return std::nullopt;
  // The reader's own nesting budget stays on: a legacy tree at its depth limit nests 65 objects, within it.
  auto pane = json::read<core::LegacySplitPane>(text, json::persisted);
  if (!pane) return std::nullopt;
  return convert_legacy_split_tree(*pane);
}

}  // namespace nomvel::store
