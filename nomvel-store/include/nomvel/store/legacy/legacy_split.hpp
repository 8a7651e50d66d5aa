#pragma once
// The split layout of the older stores, converted into the current split tree. Two texts carry it: the `splits`
// of an older per-profile focus row, and the `splits` member of the older single database's stored session; both
// conversions go through `convert_legacy_split_tree`, so the two older layouts cannot disagree on what a valid
// tree is.

#include <optional>
#include <string_view>

#include "nomvel/core/split_tree.hpp"

namespace nomvel::core {
struct LegacySplitPane;
}  // namespace nomvel::core

namespace nomvel::store {

// Depth first from the root at depth 0, "a" before "b": a leaf's text must be a canonical identifier with fewer than
// 1,024 leaves before it; a branch's axis "row" (side by side) or "col" (stacked), exactly in lower case, and its
// ratio finite within 0.05 to 0.95; no node deeper than 64. Nothing on any refusal. The tree's reader already
// holds most of these; they are checked again here because a tree may also come from elsewhere than that reader.
std::optional<core::SplitTree> convert_legacy_split_tree(const core::LegacySplitPane& pane);

// The stored text of an older split layout: bounded first (strings of at most 16,384 bytes), then read as exactly
// one legacy split object (only white space after it) and converted. Nothing on any refusal.
std::optional<core::SplitTree> read_legacy_split_text(std::string_view text);

}  // namespace nomvel::store
