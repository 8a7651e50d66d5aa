// The older split layout read from its stored text and converted into the current split tree.
#include "nomvel/store/legacy/legacy_split.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "nomvel/core/session_records.hpp"

namespace nomvel::store {
namespace legacy_split_test {

using core::LegacySplitPane;
using core::SplitTree;

// The n-th canonical item identifier.
std::string item_text(std::size_t n) {
  // The 32 digits leave out I, L, O and U, so each one carries five bits and its index is its
  // value.
  static constexpr char kDigits[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string text = "01HZX3K5Q8M4N7P2R9S6T";
  // Five digits, highest first, complete the 21 fixed characters to 26: n = 33 ends in 00011 and n
  // = 1,024 in 00100.
  for (int shift = 20; shift >= 0; shift -= 5) text += kDigits[(n >> shift) & 31];
  return text;
}

std::string leaf(std::string_view id) { return R"({"leaf":")" + std::string(id) + R"("})"; }
// `ratio` goes in as unquoted text, so a case fixes the exact spelling that the reader parses.
std::string branch(std::string_view axis, std::string_view ratio, const std::string& a, const std::string& b) {
  return R"({"axis":")" + std::string(axis) + R"(","ratio":)" + std::string(ratio) + R"(,"a":)" + a + R"(,"b":)" +
         b + "}";
}

// `leaves` leaves, as balanced as it goes, numbered from `first`.
std::string balanced(std::size_t leaves, std::size_t first = 0) {
  if (leaves == 1) return leaf(item_text(first));
  // The right half is numbered from where the left half ends: 1,025 leaves split into 512 from 0
  // and 513 from 512. `leaves` must be at least 1, since 0 would halve to 0 without end. Even
  // 1,025 leaves are only 11 levels deep, so the depth limit plays no part.
  const std::size_t left = leaves / 2;
  return branch("row", "0.5", balanced(left, first), balanced(leaves - left, first + left));
}
// A leaf at `depth`: each level a branch whose "a" goes one deeper.
std::string chain(std::size_t depth) {
  std::string text = leaf(item_text(0));
  // Built from the inside out: every round pushes item 0 one level down, and the leaf numbered
  // `level` ends at depth `level`. Depth 64 takes 65 leaves, far below the leaf limit.
  for (std::size_t level = depth; level > 0; --level) text = branch("col", "0.5", text, leaf(item_text(level)));
  return text;
}

struct TextCase {
  const char* name;
  // A function instead of a string, so that the table can be constexpr and a text is built only
  // when its case runs.
  std::string (*text)();
  bool converts;
};

// Limits stand in pairs, an accepted value beside a refused one: 1,024 and 1,025 leaves, depth 64
// and 65, ratio 0.95 and 0.96.
constexpr TextCase kTexts[] = {
    {"one leaf", [] { return leaf(item_text(1)); }, true},
    {"1,024 leaves", [] { return balanced(1'024); }, true},
    {"1,025 leaves", [] { return balanced(1'025); }, false},
    {"a leaf at depth 64", [] { return chain(64); }, true},
    {"a leaf at depth 65", [] { return chain(65); }, false},
    {"ratio 0.95", [] { return branch("row", "0.95", leaf(item_text(1)), leaf(item_text(2))); }, true},
    {"ratio 0.96", [] { return branch("row", "0.96", leaf(item_text(1)), leaf(item_text(2))); }, false},
    {"ratio 0.05", [] { return branch("col", "0.05", leaf(item_text(1)), leaf(item_text(2))); }, true},
    {"axis written Row", [] { return branch("Row", "0.5", leaf(item_text(1)), leaf(item_text(2))); }, false},
    {"lower-case leaf", [] { return leaf("01hzx3k5q8m4n7p2r9s6t00001"); }, false},
    {"leaf whose first digit is above 7", [] { return leaf("81HZX3K5Q8M4N7P2R9S6T00001"); }, false},
    {"leaf that is no identifier", [] { return leaf("not an item"); }, false},
    {"a string of 16,385 bytes", [] { return R"({"leaf":")" + std::string(16'385, 'A') + R"("})"; }, false},
    {"a second value after the object", [] { return leaf(item_text(1)) + " " + leaf(item_text(2)); }, false},
    {"white space after the object", [] { return leaf(item_text(1)) + " \n\t"; }, true},
    {"not an object", [] { return std::string(R"(["leaf"])"); }, false},
    {"an unknown key", [] { return std::string(R"({"leaf":"01HZX3K5Q8M4N7P2R9S6T00001","x":1})"); }, false},
    {"empty text", [] { return std::string(); }, false},
};

TEST(LegacySplitText, CaseTable) {
  for (const TextCase& c : kTexts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_legacy_split_text(c.text()).has_value(), c.converts);
  }
}

TEST(LegacySplitText, ConvertsAxesRatiosAndLeavesInOrder) {
  const auto tree =
      read_legacy_split_text(branch("col", "0.25", leaf(item_text(1)), branch("row", "0.75", leaf(item_text(2)),
                                                                              leaf(item_text(3)))));
  ASSERT_TRUE(tree);
  const auto& root = std::get<core::SplitBranch>(tree->node);
  // A stored "col" becomes Stacked and "row" becomes SideBySide; "a" is the first child and "b"
  // the second. The ratios 0.25 and 0.75 are exact in binary, so plain equality holds.
  EXPECT_EQ(root.axis, core::SplitAxis::Stacked);
  EXPECT_EQ(root.ratio, 0.25);
  EXPECT_EQ(std::get<core::SplitLeaf>(root.first->node).item.to_string(), item_text(1));
  const auto& inner = std::get<core::SplitBranch>(root.second->node);
  EXPECT_EQ(inner.axis, core::SplitAxis::SideBySide);
  EXPECT_EQ(inner.ratio, 0.75);
  EXPECT_EQ(std::get<core::SplitLeaf>(inner.first->node).item.to_string(), item_text(2));
  EXPECT_EQ(std::get<core::SplitLeaf>(inner.second->node).item.to_string(), item_text(3));
}

// Trees that the text reader would already refuse, built in memory: the conversion holds its limits on its own.
LegacySplitPane pane_leaf(std::string id) { return LegacySplitPane{LegacySplitPane::Leaf{std::move(id)}}; }
// Children are taken by value and moved to the heap: a pane owns them through unique_ptr and so
// cannot be copied.
LegacySplitPane pane_branch(std::string axis, double ratio, LegacySplitPane a, LegacySplitPane b) {
  return LegacySplitPane{LegacySplitPane::Split{std::move(axis), ratio, std::make_unique<LegacySplitPane>(std::move(a)),
                                                std::make_unique<LegacySplitPane>(std::move(b))}};
}
LegacySplitPane pane_balanced(std::size_t leaves, std::size_t first = 0) {
  if (leaves == 1) return pane_leaf(item_text(first));
  const std::size_t left = leaves / 2;
  return pane_branch("row", 0.5, pane_balanced(left, first), pane_balanced(leaves - left, first + left));
}
LegacySplitPane pane_chain(std::size_t depth) {
  LegacySplitPane pane = pane_leaf(item_text(0));
  for (std::size_t level = depth; level > 0; --level)
    pane = pane_branch("col", 0.5, std::move(pane), pane_leaf(item_text(level)));
  return pane;
}

TEST(LegacySplitConversion, RefusesWhatItsReaderWouldHaveRefused) {
  EXPECT_TRUE(convert_legacy_split_tree(pane_balanced(1'024)));
  EXPECT_FALSE(convert_legacy_split_tree(pane_balanced(1'025)));
  EXPECT_TRUE(convert_legacy_split_tree(pane_chain(64)));
  EXPECT_FALSE(convert_legacy_split_tree(pane_chain(65)));
  const auto two = [](std::string axis, double ratio) {
    return pane_branch(std::move(axis), ratio, pane_leaf(item_text(1)), pane_leaf(item_text(2)));
  };
  // The accepted case comes first, so each refusal below can only come from the one argument that
  // differs.
  EXPECT_TRUE(convert_legacy_split_tree(two("row", 0.5)));
  EXPECT_FALSE(convert_legacy_split_tree(two("Row", 0.5)));
  EXPECT_FALSE(convert_legacy_split_tree(two("column", 0.5)));
  EXPECT_FALSE(convert_legacy_split_tree(two("row", 0.96)));
  // NaN compares false with everything, so a check written as "below the minimum or above the
  // maximum" would let it through.
  EXPECT_FALSE(convert_legacy_split_tree(two("row", std::nan(""))));
  LegacySplitPane missing_child = two("row", 0.5);
  // A split whose second child is a null pointer: the conversion has to test the pointer before it
  // follows it.
  std::get<LegacySplitPane::Split>(missing_child.node).b.reset();
  EXPECT_FALSE(convert_legacy_split_tree(missing_child));
}

}  // namespace legacy_split_test
}  // namespace nomvel::store
