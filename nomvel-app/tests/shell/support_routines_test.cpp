// The shell's small routines: address rules, the visit throttle, split checks and the page commands.

#include "nomvel/app/shell/support_routines.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "fake_engine.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/url/url.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app {
namespace support_routines_test {

using namespace std::chrono_literals;
using ipc::OperationOutcome;
using ipc::OperationReason;
using test_support::at;
using test_support::item_id;

struct SitesCase {
  const char* first;  // nullptr: none
  const char* second;
  bool differ;
};
// For web addresses the scheme and host decide, and path and query are ignored. A missing first
// address counts as different. The about:blank rows show that a fragment is enough to tell two
// such addresses apart.
constexpr SitesCase kSites[] = {
    {nullptr, "https://a.test/", true},
    {"https://a.test/x", "https://a.test/y?q", false},
    {"https://a.test/", "http://a.test/", true},
    {"https://a.test/", "https://b.test/", true},
    {"about:blank", "about:blank", false},
    {"about:blank", "about:blank#x", true},
    {"https://a.test/", "about:blank", true},
    {"about:blank", "https://a.test/", true},
};

TEST(SupportRoutines, SitesDiffer) {
  for (const auto& c : kSites) {
    const auto first = c.first ? std::optional<std::string_view>(c.first) : std::nullopt;
    EXPECT_EQ(sites_differ(first, c.second), c.differ) << (c.first ? c.first : "none") << " / " << c.second;
  }
}

struct BlankCase {
  const char* url;  // nullptr: no address
  bool blank;
};
// A tab without any address counts as blank, but a fragment or query on about:blank makes it a
// different address.
constexpr BlankCase kBlank[] = {
    {nullptr, true},
    {"about:blank", true},
    {"about:blank#x", false},
    {"about:blank?x", false},
    {"https://a.test/", false},
};

TEST(SupportRoutines, AboutBlankIsAnExactCompare) {
  // No item at all is not a blank tab, unlike an item whose tab has no address.
  EXPECT_FALSE(is_about_blank(nullptr));
  for (const auto& c : kBlank) {
    core::Tab tab;
    if (c.url) tab.url = url::parse(c.url);
    const core::Item item{item_id(1), std::nullopt,
                          core::ItemPlacement::in_space(test_support::kSpaceA, core::ItemSection::Today), tab};
    EXPECT_EQ(is_about_blank(&item), c.blank) << (c.url ? c.url : "none");
  }
  // A folder has no address either, but only tabs can be blank.
  const core::Item folder{item_id(2), std::nullopt, core::ItemPlacement::favorites(test_support::kSpaceA),
                          core::Folder{"f"}};
  EXPECT_FALSE(is_about_blank(&folder));
}

TEST(SupportRoutines, AddressRules) {
  EXPECT_EQ(public_address_or_none("https://a.test/"), "https://a.test/");
  EXPECT_EQ(public_address_or_none("about:blank"), std::nullopt);
  EXPECT_EQ(public_address_or_none("file:///etc/passwd"), std::nullopt);
  EXPECT_EQ(public_address_or_none(std::nullopt), std::nullopt);

  // Https passes here with the flags true, false. Http needs them the other way round: a first
  // flag of true refuses it whatever the second says, and a second flag of false refuses it as
  // well.
  EXPECT_EQ(address_filter("https://a.test/", true, false), "https://a.test/");
  EXPECT_EQ(address_filter("http://a.test/", true, true), std::nullopt);
  EXPECT_EQ(address_filter("http://a.test/", false, true), "http://a.test/");
  EXPECT_EQ(address_filter("http://a.test/", false, false), std::nullopt);
  const std::string_view extension = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/page.html";
  EXPECT_EQ(address_filter(extension, false, true), std::string(extension));
  EXPECT_EQ(address_filter("file:///x", false, true), std::nullopt);
}

struct VisitCase {
  const char* address;
  std::chrono::milliseconds at;
  bool recorded;
};
// One item's visits in order; the first one always counts.
constexpr VisitCase kVisits[] = {
    {"https://a.test/", 0ms, true},
    {"https://a.test/", 29s, false},
    {"https://a.test/", 30s, true},
    {"https://b.test/", 30s + 999ms, false},
    {"https://b.test/", 31s, true},
    {"https://c.test/", 20s, false},  // the clock went back
    {"https://c.test/", 32s, true},
};

// A repeat of the same address counts again after 30 seconds, another address after one second.
// Refused visits do not move the reference time: the visit refused at 29s does not stop the one at
// 30s, and b.test, refused at 30.999s, is taken at 31s. A time before the last recorded visit is
// refused, and the throttle recovers once the clock has passed it.
TEST(SupportRoutines, VisitThrottle) {
  VisitThrottle throttle;
  for (const auto& c : kVisits) {
    EXPECT_EQ(throttle_visit(throttle, true, item_id(1), c.address, at(c.at)), c.recorded)
        << c.address << " at " << c.at.count();
  }
  EXPECT_EQ(throttle.last_visits.at(item_id(1)).address, "https://c.test/");
  EXPECT_TRUE(throttle.recent_title_views.contains(item_id(1)));
  // With the flag false nothing is recorded, not even for an item's first visit, and the item gets
  // no entry.
  EXPECT_FALSE(throttle_visit(throttle, false, item_id(2), "https://a.test/", at(0ms)));
  EXPECT_FALSE(throttle.last_visits.contains(item_id(2)));
}

// Builds a split with leaves 1 to count by placing each new leaf beside the one before it. The
// order matters because the insert needs its neighbour to be in the tree already. A count of 0
// still gives leaf 1, so callers that want no split must not call this.
core::SplitTree chain_of_leaves(std::uint64_t count) {
  core::SplitTree tree = core::SplitTree::leaf(item_id(1));
  for (std::uint64_t n = 2; n <= count; ++n) {
    EXPECT_TRUE(core::split_tree_insert_beside(tree, item_id(n - 1), item_id(n), core::SplitAxis::SideBySide, false));
  }
  return tree;
}

TEST(SupportRoutines, SplitChecks) {
  // Eight leaves is the most a split may have.
  EXPECT_FALSE(split_has_too_many_leaves(chain_of_leaves(8)));
  EXPECT_TRUE(split_has_too_many_leaves(chain_of_leaves(9)));
  EXPECT_TRUE(split_contains_item(chain_of_leaves(3), item_id(3)));
  EXPECT_FALSE(split_contains_item(chain_of_leaves(3), item_id(4)));
  EXPECT_FALSE(split_contains_item(std::nullopt, item_id(1)));

  test_support::ShellTablesFixture f;
  f.add_tab(1);
  f.add_tab(2);
  f.add_tab(3, test_support::kSpaceB);
  EXPECT_TRUE(split_if_valid(chain_of_leaves(2), f.shell, test_support::kSpaceA).has_value());
  // The first two tabs lie in space A, but tab 3 lies in space B, and one foreign leaf is enough
  // to refuse the whole split.
  EXPECT_FALSE(split_if_valid(chain_of_leaves(3), f.shell, test_support::kSpaceA).has_value());
}

// Tabs 1 to 9 and 11 lie in space A, tab 10 in space B.
struct NativeSplitCase {
  const char* name;
  std::uint64_t held;           // leaves 1..held; 0: the window has no split
  std::uint64_t reported;       // leaves 1..reported
  std::uint64_t swap_last_for;  // 0, or the tab that replaces the reported tree's last leaf
  NativeSplitCheck check;
};
// The reported tree must have the same leaves as the held one. Equal trees are still refused above
// eight leaves, as the nine-leaf row shows. Tab 11 lies in the right space, so its row fails only
// because the leaf is not in the held split.
constexpr NativeSplitCase kNativeSplits[] = {
    {"no split", 0, 2, 0, NativeSplitCheck::NoSplit},
    {"the same leaves", 3, 3, 0, NativeSplitCheck::Valid},
    {"a leaf more", 2, 3, 0, NativeSplitCheck::Invalid},
    {"another leaf", 3, 3, 11, NativeSplitCheck::Invalid},
    {"a leaf of another space", 3, 3, 10, NativeSplitCheck::Invalid},
    {"nine leaves", 9, 9, 0, NativeSplitCheck::Invalid},
    {"eight leaves", 8, 8, 0, NativeSplitCheck::Valid},
};

TEST(SupportRoutines, NativeSplitCheck) {
  test_support::ShellTablesFixture f;
  // All eleven tabs exist, so no case fails merely because a tab is unknown.
  for (std::uint64_t n = 1; n <= 11; ++n) f.add_tab(n, n == 10 ? test_support::kSpaceB : test_support::kSpaceA);
  for (const auto& c : kNativeSplits) {
    std::optional<core::SplitTree> held;
    if (c.held != 0) held = chain_of_leaves(c.held);
    core::SplitTree reported = chain_of_leaves(c.reported);
    if (c.swap_last_for != 0) {
      // The replacement goes in before the old leaf comes out, because the old leaf is its anchor.
      // With 3 reported leaves and tab 11 the tree grows to 1, 2, 3, 11 and ends as 1, 2, 11, so
      // the leaf count stays the same and only the membership differs.
      ASSERT_TRUE(core::split_tree_insert_beside(reported, item_id(c.reported), item_id(c.swap_last_for),
                                                 core::SplitAxis::Stacked, false));
      // The removal takes the tree over and hands back the remaining one, so reported must be
      // assigned again before it is used.
      auto removed = core::split_tree_remove(std::move(reported), item_id(c.reported));
      ASSERT_TRUE(removed);
      reported = std::move(*removed);
    }
    EXPECT_EQ(check_native_split(held, reported, f.shell, test_support::kSpaceA), c.check) << c.name;
  }
}

// A tab with an address is settled when it is live, has an http or https page, and neither the
// shell nor the native side is changing it; shell_check cannot make up for any of these. Without
// an address, a tab that is not live follows shell_check, and a live one is not settled.
TEST(SupportRoutines, SettledWebPage) {
  struct Case {
    const char* name;
    const char* url;  // nullptr: none
    bool live;
    bool navigating;
    bool native_settled;
    bool shell_check;
    bool settled;
  };
  static constexpr Case kCases[] = {
      {"a live https page", "https://a.test/", true, false, true, false, true},
      {"a live http page", "http://a.test/", true, false, true, false, true},
      {"a page without a live view", "https://a.test/", false, false, true, true, false},
      {"another scheme", "file:///tmp/a", true, false, true, true, false},
      {"a navigation under way", "https://a.test/", true, true, true, true, false},
      {"a native change under way", "https://a.test/", true, false, false, true, false},
      {"no address, not live, admitted", nullptr, false, false, true, true, true},
      {"no address, not live, not admitted", nullptr, false, false, true, false, false},
      {"no address but live", nullptr, true, false, true, true, false},
  };
  for (const Case& c : kCases) {
    test_support::ShellTablesFixture fixture;
    fixture.add_tab(1, test_support::kSpaceA, c.live);
    // Skipped for nullptr, which leaves the tab without an address for the last three cases.
    if (c.url) ASSERT_TRUE(core::items_set_url(fixture.shell.items, item_id(1), *url::parse(c.url))) << c.name;
    if (c.navigating) {
      // Starts a navigation to another address and leaves it unfinished, which is the state the
      // case needs.
      ASSERT_TRUE(core::items_navigate_tab(fixture.shell.items, item_id(1), "https://b.test/").has_value()) << c.name;
    }
    EXPECT_EQ(item_is_settled_web_page(fixture.shell, item_id(1), c.native_settled, c.shell_check), c.settled)
        << c.name;
  }
  test_support::ShellTablesFixture empty;
  // An unknown item is not settled, even with both flags true.
  EXPECT_FALSE(item_is_settled_web_page(empty.shell, item_id(1), true, true));
}

TEST(SupportRoutines, ProfileTextMatches) {
  const core::ProfileRecord profile{test_support::kProfileA, "A"};
  const std::string id = test_support::kProfileA.to_string();
  EXPECT_TRUE(profile_text_matches(profile, id, false));
  // The same text that matched above is refused once the last argument is true.
  EXPECT_FALSE(profile_text_matches(profile, id, true));
  EXPECT_FALSE(profile_text_matches(profile, test_support::kProfileB.to_string(), false));
  // A shortened id must not match, so the whole text is compared and not a prefix.
  EXPECT_FALSE(profile_text_matches(profile, id.substr(0, 25), false));
}

TEST(SupportRoutines, NamesAndTimes) {
  // The index counts from zero and the shown number from one, so index 2 gives "Space 3". A given
  // name is used as it is.
  EXPECT_EQ(default_space_name(std::nullopt, 2), "Space 3");
  EXPECT_EQ(default_space_name("Work", 2), "Work");

  platform::ManualClock clock;
  // Sets now to 1'000 seconds after the epoch, so 400 seconds ago is 600.
  clock.set_wall_now(platform::Clock::wall_time_point(std::chrono::seconds(1'000)));
  EXPECT_EQ(unix_seconds_ago(std::nullopt, clock), std::nullopt);
  EXPECT_EQ(unix_seconds_ago(400, clock), 600);
  EXPECT_EQ(unix_seconds_ago(1'000, clock), 0);
  EXPECT_EQ(unix_seconds_ago(5'000, clock), 0);  // older than the epoch: held at 0
}


// The three commands share one pattern: without an item they answer NoFocusedWindow and leave the
// engine alone, and with one they call the engine and turn its byte into an outcome and reason.
TEST(SupportRoutines, PageCommandsAnswerFromTheEngineByte) {
  test_support::FakeEngine engine;
  const OperationAnswer no_window{OperationOutcome::NoOp, OperationReason::NoFocusedWindow};
  EXPECT_EQ(print_page(engine, std::nullopt), no_window);
  EXPECT_EQ(open_devtools(engine, std::nullopt), no_window);
  EXPECT_EQ(stop_loading(engine, std::nullopt), no_window);
  EXPECT_TRUE(engine.calls.empty());
  for (const auto& c : test_support::kEngineByteCases) {
    // All three calls get the same byte, so each command must translate it to the same answer.
    for (const char* call : {"print", "devtools", "stop"}) engine.answers[call] = c.byte;
    EXPECT_EQ(print_page(engine, item_id(4)), c.answer) << int{c.byte};
    EXPECT_EQ(open_devtools(engine, item_id(4)), c.answer) << int{c.byte};
    EXPECT_EQ(stop_loading(engine, item_id(4)), c.answer) << int{c.byte};
  }
  // Four byte cases times three commands; the calls without an item added nothing.
  ASSERT_EQ(engine.calls.size(), 12u);
  EXPECT_EQ(engine.calls[0], std::pair(std::string("print"), item_id(4)));
  EXPECT_EQ(engine.calls[1].first, "devtools");
  EXPECT_EQ(engine.calls[2].first, "stop");
}

}  // namespace support_routines_test
}  // namespace nomvel::app
