// The bounded readers of stored split trees and identifiers, the element limits of a stored session, and the split
// layout check run before a session is stored.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/session.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/store/session/session_load.hpp"

namespace nomvel::store {
namespace session_limits_test {

using core::SplitTree;

// Both ids are 26 characters long and differ only in the last one, so a tree can hold two distinct
// leaves. Most trees below repeat the first id instead: the readers accept the same item in
// several leaves, so repetition never causes a refusal here.
constexpr const char* kItemA = "01HZX3K5Q8M4N7P2R9S6T1V0WA";
constexpr const char* kItemB = "01HZX3K5Q8M4N7P2R9S6T1V0WB";

std::string leaf(std::string_view id = kItemA) { return R"({"Leaf":")" + std::string(id) + R"("})"; }
// The ratio is text, not a double, and is spliced in unquoted. That lets a case write a number no
// double can hold, such as 1e999, and keeps 0.0499 exactly as typed. The axis is fixed to a valid
// value so that it can't be the reason for a refusal.
std::string branch(std::string_view ratio, const std::string& a, const std::string& b) {
  return R"({"Branch":{"axis":"Row","ratio":)" + std::string(ratio) + R"(,"a":)" + a + R"(,"b":)" + b + "}}";
}
// The older form has no Leaf or Branch wrapper: a leaf is an object with the single key `leaf`,
// and a branch is a flat object with a lower-case axis. The text is a parameter because this
// reader is tested on leaf length with strings that aren't ids.
std::string legacy_leaf(std::string_view text = kItemA) { return R"({"leaf":")" + std::string(text) + R"("})"; }
std::string legacy_branch(std::string_view ratio, const std::string& a, const std::string& b) {
  return R"({"axis":"row","ratio":)" + std::string(ratio) + R"(,"a":)" + a + R"(,"b":)" + b + "}";
}

// A tree of `leaves` leaves, as balanced as it goes, so its depth stays small.
template <class Leaf, class Branch>
std::string tree_of(std::size_t leaves, Leaf make_leaf, Branch make_branch) {
  // The count must be at least 1, since 0 halves to 0 and the recursion would never end. The right
  // side takes the odd leaf: 1,025 splits into 512 and 513, and the whole tree is 11 levels deep,
  // far from the depth limit, so only the leaf count can be refused.
  if (leaves == 1) return make_leaf();
  return make_branch(tree_of(leaves / 2, make_leaf, make_branch), tree_of(leaves - leaves / 2, make_leaf, make_branch));
}
std::string current_tree(std::size_t leaves) {
  return tree_of(leaves, [] { return leaf(); }, [](const std::string& a, const std::string& b) { return branch("0.5", a, b); });
}
std::string legacy_tree(std::size_t leaves) {
  return tree_of(leaves, [] { return legacy_leaf(); },
                 [](const std::string& a, const std::string& b) { return legacy_branch("0.5", a, b); });
}

// "" when the text reads; else the failure's message.
std::string current_failure(const std::string& text) {
  // Reads with the same options as the session tests below. Returning the message instead of a
  // flag lets one table hold both outcomes and shows which check refused the text, not merely that
  // one did.
  auto read = json::read<SplitTree>(text, kSessionReadOptions);
  return read ? "" : read.error().message;
}
std::string legacy_failure(const std::string& text) {
  auto read = json::read<core::LegacySplitPane>(text, kSessionReadOptions);
  return read ? "" : read.error().message;
}

// The flag picks the reader, not the way the text is built, so it has to agree with the form
// written in `text`. The name is there to identify the row when an expectation fails.
struct TreeCase {
  const char* name;
  bool legacy;
  std::string text;
  const char* failure;  // "" when it reads
};

TEST(StoredSplitTrees, TableOfLimitsAndShapes) {
  const std::string half = leaf();
  // Both ratio bounds are inclusive: 0.05 and 0.95 read, 0.0499 and 0.9501 don't. Rows with two
  // faults pin which one is reported. In the current form a ratio of 2 is refused even though the
  // axis is missing too, so range comes before completeness. In the legacy form a ratio of 7 with
  // no `b` is reported as malformed, so shape comes first. A legacy leaf is held to 26 bytes but
  // not to the id alphabet, as 26 times 'x' reads, and its message also serves for too many
  // leaves.
  const TreeCase cases[] = {
      {"ratio 0.05", false, branch("0.05", half, leaf(kItemB)), ""},
      {"ratio 0.95", false, branch("0.95", half, half), ""},
      {"ratio 0.0499", false, branch("0.0499", half, half), "split ratio is outside persistence limits"},
      {"ratio 0.9501", false, branch("0.9501", half, half), "split ratio is outside persistence limits"},
      {"ratio beyond a double", false, branch("1e999", half, half), "split ratio is outside persistence limits"},
      {"legacy ratio beyond a double", true, legacy_branch("-1e999", legacy_leaf(), legacy_leaf()),
       "legacy split ratio is outside persistence limits"},
      {"ratio 2 without axis", false, R"({"Branch":{"ratio":2,"a":)" + half + R"(,"b":)" + half + "}}",
       "split ratio is outside persistence limits"},
      {"ratio twice", false, R"({"Branch":{"axis":"Row","ratio":0.5,"ratio":0.5,"a":)" + half + R"(,"b":)" + half + "}}",
       "duplicate field `ratio`"},
      {"ratio missing before axis", false, R"({"Branch":{"a":)" + half + R"(,"b":)" + half + "}}",
       "missing field `ratio`"},
      {"bare Leaf", false, R"("Leaf")", "invalid type: unit variant, expected newtype variant"},
      {"bare Branch", false, R"("Branch")", "invalid type: unit variant, expected struct variant"},
      {"lower-case leaf key", false, R"({"leaf":")" + std::string(kItemA) + R"("})",
       "unknown field `leaf`, expected `Leaf` or `Branch`"},
      {"legacy axis in the current form", false, R"({"Branch":{"axis":"row","ratio":0.5,"a":)" + half + R"(,"b":)" + half + "}}",
       "unknown variant `row`, expected `Row` or `Col`"},
      {"1,024 leaves", false, current_tree(1024), ""},
      {"1,025 leaves", false, current_tree(1025), "split tree exceeds leaf limit"},
      {"legacy ratio 0.05", true, legacy_branch("0.05", legacy_leaf(), legacy_leaf()), ""},
      {"legacy ratio 0.0499", true, legacy_branch("0.0499", legacy_leaf(), legacy_leaf()),
       "legacy split ratio is outside persistence limits"},
      {"legacy bad ratio and no b", true, R"({"axis":"row","ratio":7,"a":)" + legacy_leaf() + "}",
       "malformed legacy split pane"},
      {"legacy leaf with axis", true, R"({"leaf":"x","axis":"col"})", "malformed legacy split pane"},
      {"legacy empty object", true, "{}", "malformed legacy split pane"},
      {"legacy leaf of 26 bytes", true, legacy_leaf(std::string(26, 'x')), ""},
      {"legacy leaf of 27 bytes", true, legacy_leaf(std::string(27, 'x')), "legacy split leaf exceeds limit"},
      {"legacy 1,024 leaves", true, legacy_tree(1024), ""},
      {"legacy 1,025 leaves", true, legacy_tree(1025), "legacy split leaf exceeds limit"},
      {"legacy unknown key", true, R"({"Leaf":"x"})", "unknown field `Leaf`, expected one of `leaf`, `axis`, `ratio`, `a`, `b`"},
  };
  for (const auto& c : cases) {
    // The expected side is a C string and the actual side a std::string, so this compares
    // contents, and an empty string means the text must read.
    EXPECT_EQ(c.legacy ? legacy_failure(c.text) : current_failure(c.text), c.failure) << c.name;
  }
}

TEST(StoredSplitTrees, DepthLimitOfBothForms) {
  // A chain whose deepest leaves sit at `depth`.
  const auto chain = [](std::size_t depth, bool legacy) {
    std::string text = legacy ? legacy_leaf() : leaf();
    // Each round wraps the text so far as side `a` and adds one new leaf as side `b`, so depth 0
    // is a lone leaf and depth 65 has just 66 leaves. That is far below the leaf limit, which
    // leaves depth as the only possible cause of refusal.
    for (std::size_t i = 0; i < depth; ++i) text = legacy ? legacy_branch("0.5", text, legacy_leaf()) : branch("0.5", text, leaf());
    return text;
  };
  EXPECT_EQ(current_failure(chain(64, false)), "");
  EXPECT_EQ(current_failure(chain(65, false)), "split tree exceeds depth limit");
  EXPECT_EQ(legacy_failure(chain(64, true)), "");
  EXPECT_EQ(legacy_failure(chain(65, true)), "legacy split tree exceeds depth limit");
}

TEST(StoredSplitTrees, WrittenTreeReadsBackWithItsAxes) {
  const auto a = *core::ids::ItemId::read_text(kItemA);
  const auto b = *core::ids::ItemId::read_text(kItemB);
  // The two branches use different axes, ratios and leaf orders, so a reader that mixed up levels
  // or sides would give an unequal tree. 0.25 and 0.75 are exact in binary, so rounding plays no
  // part in the round trip.
  const SplitTree tree = *SplitTree::branch(core::SplitAxis::SideBySide, 0.25, SplitTree::leaf(a),
                                           *SplitTree::branch(core::SplitAxis::Stacked, 0.75, SplitTree::leaf(b),
                                                             SplitTree::leaf(a)));
  const std::string text = json::write_checked(tree).value();
  EXPECT_NE(text.find(R"("axis":"Row")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("axis":"Col")"), std::string::npos) << text;
  auto back = json::read<SplitTree>(text, kSessionReadOptions);
  // Stops the test here on failure, because the lines below dereference the result.
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(core::split_tree_equal(*back, tree));
  EXPECT_EQ(json::write_checked(*back).value(), text);  // ratios included
}

TEST(StoredIdentifiers, ClosedSessionIdsAreLenientWorkIdsCanonical) {
  const std::string canonical = "01HZX3K5Q8M4N7P2R9S6T1V0WC";
  std::string lower = canonical;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
  const auto closed = [&](const std::string& s) {
    auto read = json::read<core::ids::ClosedSessionId>(quoted(s), json::persisted);
    return read ? std::string() : read.error().message;
  };
  const auto step = [&](const std::string& s) {
    auto read = json::read<core::work::ids::WorkStepId>(quoted(s), json::persisted);
    return read ? std::string() : read.error().message;
  };
  // The same lower-case text goes to both types: the closed session id takes it, the work step id
  // refuses it. Code that moves an id from one type to the other can't assume that what one reads
  // the other will too.
  EXPECT_EQ(closed(lower), "");
  EXPECT_EQ(step(canonical), "");
  EXPECT_EQ(step(lower), "invalid WorkStepId");
  // Leniency covers letter case, not length. 25 and 27 characters are refused by both types, each
  // naming itself in the message.
  for (const std::string& length : {canonical.substr(0, 25), canonical + "0"}) {
    EXPECT_EQ(closed(length), "invalid ClosedSessionId") << length;
    EXPECT_EQ(step(length), "invalid WorkStepId") << length;
  }
}

// ---- Element limits ----

constexpr const char* kProfile = R"({"id":"01HZX3K5Q8M4N7P2R9S6T1V0P1","name":"Me","kind":"Named"})";
// The closing brace is left off on purpose so that a `look` member can be appended. Whoever uses
// this has to add the brace. The profile id is the one in the profile constant above, so the two
// fit together in one session.
constexpr const char* kSpacePrefix = R"({"id":"01HZX3K5Q8M4N7P2R9S6T1V0S1","profile":"01HZX3K5Q8M4N7P2R9S6T1V0P1","name":"Home")";

// Each argument is a complete JSON array, brackets included. The remaining members are fixed to
// null, so a case varies only the arrays it passes.
std::string session_with(const std::string& profiles, const std::string& spaces, const std::string& items,
                         const std::string& closed = "[]") {
  return R"({"profiles":)" + profiles + R"(,"spaces":)" + spaces + R"(,"items":)" + items +
         R"(,"active_space":null,"active_item":null,"splits":null,"recently_closed":)" + closed + "}";
}
// Gives a whole array with one tab, placed in the space declared by the prefix above. The zoom is
// spliced in as text, so the boundary values reach the reader as written.
std::string tab_item(std::string_view zoom) {
  return R"([{"id":")" + std::string(kItemA) +
         R"(","parent":null,"placement":{"Space":{"space":"01HZX3K5Q8M4N7P2R9S6T1V0S1","section":"Pinned"}},)"
         R"("kind":{"Tab":{"url":"https://example.com/","title":"Example","zoom":)" +
         std::string(zoom) + "}}}]";
}
// `extra` lands directly after the zoom value, so it must be empty or start with a comma.
std::string closed_tab(std::string_view extra) {
  return R"([{"profile":"01HZX3K5Q8M4N7P2R9S6T1V0P1","space":"01HZX3K5Q8M4N7P2R9S6T1V0S1","url":"https://a/",)"
         R"("title":"A","zoom":1.0)" +
         std::string(extra) + "}]";
}
std::string space_with_look(const std::string& look) { return "[" + std::string(kSpacePrefix) + R"(,"look":)" + look + "}]"; }
std::string profiles(std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    // The last two characters are overwritten with the index in base 32, so the ids stay distinct
    // up to 1,024 profiles. Index 33 gives the digits 1 and 1, index 64 gives 2 and 0. With
    // distinct ids, the 65th profile can be refused only for the count.
    std::string id = "01HZX3K5Q8M4N7P2R9S6T10000";
    id[24] = core::kCrockfordAlphabet[i / 32];
    id[25] = core::kCrockfordAlphabet[i % 32];
    out += (i ? "," : "") + std::string(R"({"id":")") + id + R"(","name":"P","kind":"Named"})";
  }
  return out + "]";
}

struct SessionCase {
  const char* name;
  std::string text;
  const char* failure;
};

TEST(StoredSessionLimits, TableOfElementChecks) {
  const std::string one = std::string("[") + kProfile + "]";
  const std::string space = std::string("[") + kSpacePrefix + "}]";
  // Apart from the tested value, the rows with a tab, closed tab or look use one valid profile and
  // space. A list that is too long has its own message, while faults inside an element share one
  // that doesn't say which field was wrong, so neighbouring accepted rows show where the limit
  // lies. Zoom runs from 0.3 to 3.0 inclusive. A closed tab may omit both session id and time, but
  // an id without a time is refused, as is a time of 999. Icon and theme limits count bytes, and
  // plain letters pass.
  const SessionCase cases[] = {
      {"64 profiles", session_with(profiles(64), "[]", "[]"), ""},
      {"65 profiles", session_with(profiles(65), "[]", "[]"), "array exceeds persistence limit"},
      {"incognito profile",
       session_with(R"([{"id":"01HZX3K5Q8M4N7P2R9S6T1V0P1","name":"P","kind":"Incognito"}])", "[]", "[]"),
       "array element exceeds persistence limit"},
      {"incognito as an object", session_with(R"([{"id":"01HZX3K5Q8M4N7P2R9S6T1V0P1","name":"P","kind":{"Incognito":null}}])", "[]", "[]"),
       "array element exceeds persistence limit"},
      {"zoom 0.3", session_with(one, space, tab_item("0.3")), ""},
      {"zoom 3.0", session_with(one, space, tab_item("3.0")), ""},
      {"zoom 0.29", session_with(one, space, tab_item("0.29")), "array element exceeds persistence limit"},
      {"zoom 3.01", session_with(one, space, tab_item("3.01")), "array element exceeds persistence limit"},
      {"closed tab without times", session_with(one, space, "[]", closed_tab("")), ""},
      {"closed tab at 1,000", session_with(one, space, "[]", closed_tab(R"(,"session_id":"01hzx3k5q8m4n7p2r9s6t1v0wc","closed_at_ms":1000)")), ""},
      {"closed tab at 999", session_with(one, space, "[]", closed_tab(R"(,"session_id":"01HZX3K5Q8M4N7P2R9S6T1V0WC","closed_at_ms":999)")),
       "array element exceeds persistence limit"},
      {"closed tab with a session id only", session_with(one, space, "[]", closed_tab(R"(,"session_id":"01HZX3K5Q8M4N7P2R9S6T1V0WC")")),
       "array element exceeds persistence limit"},
      {"emoji icon of 32 bytes", session_with(one, space_with_look(R"({"icon":{"emoji":")" + std::string(32, 'e') + R"("}})"), "[]"), ""},
      {"emoji icon of 33 bytes", session_with(one, space_with_look(R"({"icon":{"emoji":")" + std::string(33, 'e') + R"("}})"), "[]"),
       "array element exceeds persistence limit"},
      {"custom theme of 320 bytes", session_with(one, space_with_look(R"({"theme":{"custom":")" + std::string(320, 'c') + R"("}})"), "[]"), ""},
      {"custom theme of 321 bytes", session_with(one, space_with_look(R"({"theme":{"custom":")" + std::string(321, 'c') + R"("}})"), "[]"),
       "array element exceeds persistence limit"},
      {"no items key", R"({"profiles":[],"spaces":[]})", "missing field `items`"},
  };
  for (const auto& c : cases) {
    // Goes through the bounded session type, whose reader applies these limits while reading, so
    // no separate check is called afterwards.
    auto read = json::read<core::BoundedSessionState>(c.text, kSessionReadOptions);
    EXPECT_EQ(read ? std::string() : read.error().message, c.failure) << c.name;
  }
}

TEST(StoredSessionLimits, OlderFormSectionOfSevenBytesIsRefused) {
  const auto with_section = [](std::string_view section) {
    return R"({"v":2,"profiles":[],"spaces":[],"items":[{"id":"a","section":")" + std::string(section) + R"("}]})";
  };
  // The accepted six-byte section differs from the refused one by a single character, which shows
  // that the rest of the document, including the short id "a", isn't what causes the refusal.
  EXPECT_TRUE(json::read<core::StoredSession>(with_section("pinned"), kSessionReadOptions));
  auto refused = json::read<core::StoredSession>(with_section("pinned7"), kSessionReadOptions);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "array element exceeds persistence limit");
}

// ---- The split layout check ----

// Assembled by hand: the builder refuses to go past the depth limit, and these trees are there to be refused.
SplitTree chain(std::size_t depth) {
  const auto item = *core::ids::ItemId::read_text(kItemA);
  SplitTree tree = SplitTree::leaf(item);
  for (std::size_t i = 0; i < depth; ++i) {
    // The tree so far has to be moved to the heap before `tree` is assigned again, because the new
    // branch owns it as its first child. A depth of 65 gives 131 nodes, well within the node
    // limit, so depth alone decides the result.
    auto deeper = core::SplitTreePtr(new SplitTree(std::move(tree)));
    tree = SplitTree{core::SplitBranch{core::SplitAxis::Stacked, 0.5, std::move(deeper),
                                       core::SplitTreePtr(new SplitTree(SplitTree::leaf(item)))}};
  }
  return tree;
}
// A tree of exactly `nodes` nodes (odd), as balanced as it goes.
SplitTree of_nodes(std::size_t nodes) {
  const auto item = *core::ids::ItemId::read_text(kItemA);
  if (nodes == 1) return SplitTree::leaf(item);
  // A binary tree in which each branch has two children has an odd number of nodes, so both halves
  // must be odd. For 2,049 this gives 1024 | 1 = 1,025 on the left and 2,048 - 1,025 = 1,023 on
  // the right. An even count would end in a request for 0 nodes, which wraps around in the
  // subtraction.
  const std::size_t left = ((nodes - 1) / 2) | 1;  // odd
  return *SplitTree::branch(core::SplitAxis::SideBySide, 0.5, of_nodes(left), of_nodes(nodes - 1 - left));
}

TEST(SessionSplitLayout, DepthNodesAndRatios) {
  EXPECT_TRUE(check_session_split_layout(chain(64)));
  EXPECT_FALSE(check_session_split_layout(chain(65)));
  // 2,047 nodes are 1,024 leaves and 1,023 branches, the same size the tree reader accepts at
  // most. 2,049 is the next possible count and means 1,025 leaves.
  EXPECT_TRUE(check_session_split_layout(of_nodes(2047)));
  EXPECT_FALSE(check_session_split_layout(of_nodes(2049)));
  const auto item = *core::ids::ItemId::read_text(kItemA);
  // The builder accepts these ratios, so refusing them falls to the layout check. NaN is listed
  // because it compares false with both bounds: a test written as "below the minimum or above the
  // maximum" would let it through.
  for (const double ratio : {0.04, 0.9501, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(check_session_split_layout(
        *SplitTree::branch(core::SplitAxis::Stacked, ratio, SplitTree::leaf(item), SplitTree::leaf(item))))
        << ratio;
  }
  EXPECT_TRUE(check_session_split_layout(
      *SplitTree::branch(core::SplitAxis::Stacked, 0.05, SplitTree::leaf(item), SplitTree::leaf(item))));
}

TEST(SessionSplitLayout, StateBoundsRefuseWhatTheReaderWouldRefuse) {
  core::BoundedSessionState session;
  session.profiles.push_back({*core::ids::ProfileId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0P1"), "Me", core::ProfileKind::Named});
  // Establishes that the session passes before anything is broken, so each refusal below comes
  // from the one change made before it.
  EXPECT_TRUE(check_session_state_bounds(session));
  session.splits = chain(65);
  EXPECT_FALSE(check_session_state_bounds(session));
  // The deep tree has to go before the profile is changed, or the second refusal would still be
  // explained by the splits.
  session.splits.reset();
  session.profiles.front().kind = core::ProfileKind::Incognito;
  EXPECT_FALSE(check_session_state_bounds(session));
}

}  // namespace session_limits_test
}  // namespace nomvel::store
