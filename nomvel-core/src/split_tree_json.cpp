// The stored split trees: the current form and the legacy one. Both are read node by node with one leaf counter
// per tree and the node's depth, so a tree never holds more than 1,024 leaves or sits deeper than 64 levels below
// its root, whatever the text holds; a ratio outside its limits is refused, never clamped.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "module_paths.hpp"
#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/session_records.hpp"
#include "nomvel/core/split_tree.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::core {

// The legacy axis, kept as its text.
enum class LegacySplitAxis : std::uint8_t { Row, Col };
NOMVEL_JSON_TYPE(LegacySplitAxis) {
  static const auto& decl = json::enumeration<LegacySplitAxis>(modules::kSession, "LegacySplitAxis")
                                .value(LegacySplitAxis::Row, "row")
                                .value(LegacySplitAxis::Col, "col")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(SplitAxis) {
  // The stored names differ from the enumerators: SideBySide is "Row" and Stacked is "Col". The
  // legacy axis uses lower case, so the two forms do not accept each other's text.
  static const auto& decl = json::enumeration<SplitAxis>(modules::kSession, "SplitAxis")
                                .value(SplitAxis::SideBySide, "Row")
                                .value(SplitAxis::Stacked, "Col")
                                .build();
  return decl;
}

namespace split_json {

constexpr std::string_view kNodeNames[] = {"Leaf", "Branch"};
// The positions are the case numbers in read_branch and the indexes into its `seen`, so a change
// of order here must be made there too.
constexpr std::string_view kBranchKeys[] = {"axis", "ratio", "a", "b"};
// Tied by position to the cases and `seen` indexes in read_legacy_node.
constexpr std::string_view kLegacyKeys[] = {"leaf", "axis", "ratio", "a", "b"};

std::string backquoted(std::string_view text) { return "`" + std::string(text) + "`"; }

bool unknown_field(json::Reader& r, std::string_view key, const std::string_view* names, std::size_t count) {
  return r.fail("unknown field " + backquoted(key) + ", expected " + json::name_list(names, count));
}

bool ratio_within_limits(double ratio) {
  return split_ratio_within_limits(ratio);
}

// A ratio too large for a double is outside the limits rather than a malformed number: it reads as an infinity,
// which the limit check then refuses with the tree's own text.
bool read_ratio(json::Reader& r, double& out) {
  r.skip_whitespace();
  const std::string_view rest = r.text().substr(r.offset());
  const std::string_view token = rest.substr(0, rest.find_first_not_of("+-.0123456789eE"));
  const auto exponent = token.find_first_of("eE");
  // std::from_chars reports underflow with the same error as overflow, so a number with a negative
  // exponent is left to read_f64.
  if (exponent != std::string_view::npos && exponent + 1 < token.size() && token[exponent + 1] != '-') {
    double value = 0;
    const auto parsed = std::from_chars(token.data(), token.data() + token.size(), value);
    if (parsed.ec == std::errc::result_out_of_range && parsed.ptr == token.data() + token.size()) {
      // The parsed value is not set on a range error, so the sign comes from the text: 1e999
      // becomes HUGE_VAL and -1e999 becomes -HUGE_VAL.
      out = token.front() == '-' ? -HUGE_VAL : HUGE_VAL;
      // std::from_chars worked on a view of the text, so the reader has to be moved past the
      // number by hand.
      r.seek(r.offset() + token.size());
      return true;
    }
  }
  return r.read_f64(out);
}

// Reads the members of an object whose opening brace is taken, each key of `keys` at most once, handing each to
// `on_member` with its position in `keys`; leaves the object's nesting unit when it closes.
template <std::size_t N, class OnMember>
bool read_members(json::Reader& r, const std::string_view (&keys)[N], bool (&seen)[N], OnMember on_member) {
  std::string_view key;
  for (bool first = true;; first = false) {
    const auto step = r.next_member(first, key);
    if (step == json::Reader::Step::Fail) return false;
    if (step == json::Reader::Step::End) break;
    // N stands for "not found", since valid positions end at N - 1.
    std::size_t index = N;
    for (std::size_t i = 0; i < N; ++i)
      if (key == keys[i]) index = i;
    if (index == N) return unknown_field(r, key, keys, N);
    if (seen[index]) return r.fail("duplicate field " + backquoted(key));
    seen[index] = true;
    if (!on_member(index)) return false;
  }
  r.leave();
  return true;
}

// Declared ahead because read_branch and read_node call each other.
bool read_node(json::Reader& r, std::uint64_t& leaves, std::size_t depth, SplitTree& out);

// The content of a "Branch" member.
bool read_branch(json::Reader& r, std::uint64_t& leaves, std::size_t depth, SplitTree& out) {
  r.skip_whitespace();
  if (r.peek() != '{') return r.invalid_type("a bounded split branch");
  if (!r.begin_object("a bounded split branch")) return false;
  SplitBranch branch;
  bool seen[4] = {};
  const bool read = read_members(r, kBranchKeys, seen, [&](std::size_t index) {
    switch (index) {
      case 0: return json::read_value(r, branch.axis);
      case 1: return read_ratio(r, branch.ratio);
      default: {
        // Held by its owning pointer from the start, so a child that fails halfway is freed on
        // return.
        SplitTreePtr child(new SplitTree());
        if (!read_node(r, leaves, depth + 1, *child)) return false;
        (index == 2 ? branch.first : branch.second) = std::move(child);
        return true;
      }
    }
  });
  if (!read) return false;
  // Presence is checked before the range, so a ratio that was never read is not judged. With
  // several faults, the ratio's message comes before those of the other missing fields.
  if (!seen[1]) return r.fail("missing field `ratio`");
  if (!ratio_within_limits(branch.ratio)) return r.fail("split ratio is outside persistence limits");
  for (int i : {0, 2, 3})
    if (!seen[i]) return r.fail("missing field " + backquoted(kBranchKeys[i]));
  // Assigned last, so `out` never receives a branch without both children; the tree walks follow
  // those pointers without a null check.
  out.node = std::move(branch);
  return true;
}

bool read_node(json::Reader& r, std::uint64_t& leaves, std::size_t depth, SplitTree& out) {
  // The root has depth 0. Checking on entry stops the recursion before anything of a node that is
  // too deep is read.
  if (depth > kSplitTreeMaxDepth) return r.fail("split tree exceeds depth limit");
  r.skip_whitespace();
  if (r.peek() == json::Reader::kEnd) return r.fail("EOF while parsing a value");
  if (r.peek() == '"') {
    // A variant named without its content.
    std::string_view name;
    if (!r.read_string_view(name)) return false;
    if (name == "Branch") return r.fail("invalid type: unit variant, expected struct variant");
    if (name != "Leaf") return unknown_field(r, name, kNodeNames, 2);
    // The limit is tested first, so a bare "Leaf" in a full tree reports the leaf limit and not
    // the type error.
    if (leaves >= kSplitTreeMaxLeaves) return r.fail("split tree exceeds leaf limit");
    return r.fail("invalid type: unit variant, expected newtype variant");
  }
  if (r.peek() != '{') return r.fail_here("expected value");
  if (!r.begin_object("a split tree node")) return false;
  std::string_view key;
  const auto step = r.next_member(true, key);
  if (step == json::Reader::Step::Fail) return false;
  if (step == json::Reader::Step::End) return r.fail("expected value");
  if (key == "Leaf") {
    // Tested before the item is read and counted after it, so exactly kSplitTreeMaxLeaves leaves
    // are accepted and the next one is refused. The counter is passed by reference through the
    // whole tree.
    if (leaves >= kSplitTreeMaxLeaves) return r.fail("split tree exceeds leaf limit");
    ids::ItemId item;
    if (!json::read_value(r, item)) return false;
    ++leaves;
    out.node = SplitLeaf{item};
  } else if (key == "Branch") {
    if (!read_branch(r, leaves, depth, out)) return false;
  } else {
    return unknown_field(r, key, kNodeNames, 2);
  }
  r.skip_whitespace();
  if (r.peek() == json::Reader::kEnd) return r.fail("EOF while parsing an object");
  // A node has one member: a comma that would start a second fails here.
  if (r.peek() != '}') return r.fail_here("expected value");
  // read_members is not used for this object, so the closing brace and the nesting unit are
  // handled here.
  r.advance();
  r.leave();
  return true;
}

bool read_tree(json::Reader& r, SplitTree& out) {
  std::uint64_t leaves = 0;
  return read_node(r, leaves, 0, out);
}

// Writes the form read_node takes back: an object with one member, "Leaf" with the item or
// "Branch" with its four fields. Ratios go out unchecked, so one outside the limits would be
// refused on reading.
void write_tree(json::Writer& w, const SplitTree& tree) {
  w.begin_object();
  if (const auto* leaf = std::get_if<SplitLeaf>(&tree.node)) {
    w.key("Leaf");
    json::ValueCodec<ids::ItemId>::write(w, leaf->item);
  } else {
    const auto& branch = std::get<SplitBranch>(tree.node);
    w.key("Branch");
    w.begin_object();
    w.key("axis");
    json::ValueCodec<SplitAxis>::write(w, branch.axis);
    w.key("ratio");
    w.real(branch.ratio);
    w.key("a");
    write_tree(w, *branch.first);
    w.key("b");
    write_tree(w, *branch.second);
    w.end_object();
  }
  w.end_object();
}

// A legacy node does not say whether it is a leaf or a split, and its keys may come in any order.
// So all members are read into separate locals first, and `seen` decides afterwards which of them
// count.
bool read_legacy_node(json::Reader& r, std::uint64_t& leaves, std::size_t depth, LegacySplitPane& out) {
  r.skip_whitespace();
  if (r.peek() == json::Reader::kEnd) return r.fail("EOF while parsing a value");
  if (!r.begin_object("a bounded legacy split pane")) return false;
  bool seen[5] = {};
  LegacySplitPane::Leaf leaf;
  LegacySplitAxis axis = LegacySplitAxis::Row;
  LegacySplitPane::Split branch;
  const bool read = read_members(r, kLegacyKeys, seen, [&](std::size_t index) {
    switch (index) {
      case 0: return r.read_string(leaf.item);
      case 1: return json::read_value(r, axis);
      case 2: return read_ratio(r, branch.ratio);
      default: {
        // The depth is tested before the child is allocated. With the root at 0 this allows the
        // same depth as read_node.
        if (depth + 1 > kSplitTreeMaxDepth) return r.fail("legacy split tree exceeds depth limit");
        auto child = std::make_unique<LegacySplitPane>();
        if (!read_legacy_node(r, leaves, depth + 1, *child)) return false;
        (index == 3 ? branch.a : branch.b) = std::move(child);
        return true;
      }
    }
  });
  if (!read) return false;
  const bool any_branch_key = seen[1] || seen[2] || seen[3] || seen[4];
  if (!seen[0]) {
    // A split needs all four keys; an empty object ends here too.
    if (!(seen[1] && seen[2] && seen[3] && seen[4])) return r.fail("malformed legacy split pane");
    if (!ratio_within_limits(branch.ratio)) return r.fail("legacy split ratio is outside persistence limits");
    branch.axis = axis == LegacySplitAxis::Row ? "row" : "col";
    out.node = std::move(branch);
    return true;
  }
  // One branch key beside "leaf" is enough to refuse the node, even if the rest of the split is
  // absent.
  if (any_branch_key) return r.fail("malformed legacy split pane");
  // An overlong item text and a full tree share one message. As above, the leaf is counted only
  // once it is accepted.
  if (leaf.item.size() > kStoredIdMaxBytes || leaves >= kSplitTreeMaxLeaves) {
    return r.fail("legacy split leaf exceeds limit");
  }
  ++leaves;
  out.node = std::move(leaf);
  return true;
}

bool read_legacy_tree(json::Reader& r, LegacySplitPane& out) {
  std::uint64_t leaves = 0;
  return read_legacy_node(r, leaves, 0, out);
}

void write_legacy_tree(json::Writer& w, const LegacySplitPane& pane) {
  w.begin_object();
  if (const auto* leaf = std::get_if<LegacySplitPane::Leaf>(&pane.node)) {
    w.key("leaf");
    w.string(leaf->item);
  } else {
    const auto& branch = std::get<LegacySplitPane::Split>(pane.node);
    w.key("axis");
    // The axis is written as its stored text; for a tree that was read here, that is "row" or
    // "col".
    w.string(branch.axis);
    w.key("ratio");
    w.real(branch.ratio);
    w.key("a");
    write_legacy_tree(w, *branch.a);
    w.key("b");
    write_legacy_tree(w, *branch.b);
  }
  w.end_object();
}

}  // namespace split_json

NOMVEL_JSON_TYPE(SplitTree) {
  static const auto& decl = json::custom<SplitTree>(modules::kSession, "PaneSplitTree", " One split view, stored.",
                                                    &split_json::read_tree, &split_json::write_tree);
  return decl;
}

NOMVEL_JSON_TYPE(LegacySplitPane) {
  static const auto& decl =
      json::custom<LegacySplitPane>(modules::kSession, "LegacySplitPane", " A split view as older sessions stored it.",
                                    &split_json::read_legacy_tree, &split_json::write_legacy_tree);
  return decl;
}

}  // namespace nomvel::core
