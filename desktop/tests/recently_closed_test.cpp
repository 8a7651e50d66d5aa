// The "Recently Closed" submenu: entries from the shell's reports, per window, read for the window the panel serves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/desktop/recently_closed.hpp"

namespace recently_closed_test {

using namespace nomvel::desktop;
using nomvel::core::BoundedClosedTab;
using nomvel::core::ids::ClosedSessionId;

// Stands in for the native menus' label rule until it is in this tree: cut to 64 characters, "&" doubled.
std::string label_stand_in(std::string_view name) {
  std::string out;
  std::size_t characters = 0;
  for (const char c : name) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so only the first byte of each character is
    // counted.
    const bool starts_character = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    // The loop stops at the first byte of the 65th character, so the continuation bytes of the
    // 64th are still copied and no character is split.
    if (starts_character && ++characters > 64) break;
    // An ampersand counts as one character although two are written, so the label can be longer
    // than 64.
    out += c == '&' ? std::string("&&") : std::string(1, c);
  }
  return out.empty() ? "Extension" : out;
}

// The menu host: localized texts marked, every item made as asked, or a failure at the n-th item.
class RecordingMenuHost final : public NativeMenuHost {
 public:
  // The brackets show which texts went through localization: the submenu's title has them, the tab
  // labels do not.
  std::string localize_native_text(std::string_view text) override { return "[" + std::string(text) + "]"; }
  std::expected<NativeMenuItem, std::string> make_menu_item(NativeMenuItem item) override {
    // The count is raised before the comparison, so the first item is number 1 and the default
    // fail_at of 0 never matches.
    if (++made_ == fail_at) return std::unexpected(std::string("menu item refused"));
    return item;
  }
  std::string help_menu_identifier() override { return "help"; }
  int fail_at = 0;

 private:
  int made_ = 0;
};

BoundedClosedTab tab(int n, std::string title, std::string url = "https://a.example/") {
  BoundedClosedTab t;
  t.title = std::move(title);
  t.url = std::move(url);
  const std::string digits = std::to_string(n);
  // Pads the number with zeros to 23 digits after "01C", which makes the 26 characters of a ULID
  // text. Each n thus gets its own id, and a higher n sorts later.
  t.session_id = *ClosedSessionId::read_text("01C" + std::string(23 - digits.size(), '0') + digits);
  return t;
}

std::vector<std::string> labels_of(const NativeSubmenu& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu.items) out.push_back(item.label);
  return out;
}

// The only report is for window 2, so the menu for window 1 must also not borrow another window's
// tabs. The whole submenu is compared, including the disabled flag.
TEST(RecentlyClosed, AWindowWithoutAReportGetsADisabledEmptySubmenu) {
  RecentlyClosedCache cache;
  store_recently_closed(cache, label_stand_in, 2, {tab(1, "Elsewhere")});
  RecordingMenuHost host;
  const auto menu = build_recently_closed_submenu(host, cache, 1);
  ASSERT_TRUE(menu);
  EXPECT_EQ(*menu, (NativeSubmenu{"[Recently Closed]", "recentlyClosed", {}, false}));
}

TEST(RecentlyClosed, EachClosedTabIsAReopenItemLabelledByItsTitleOrItsAddress) {
  struct Case {
    const char* name;
    BoundedClosedTab record;
    std::string label;
  };
  // The label rule above does not trim, so the blanks around "News" have to be removed by the code
  // under test. In the last case the two-byte "é" and 64 "y" make 65 characters; "é" and 63 "y"
  // remain, which is 64 characters in 65 bytes.
  const Case cases[] = {
      {"a title", tab(1, "News"), "News"},
      {"surrounding blanks", tab(2, "  News \t"), "News"},
      {"a blank title", tab(3, " \n ", "https://b.example/page"), "https://b.example/page"},
      {"an empty title", tab(4, "", "https://c.example/"), "https://c.example/"},
      {"an ampersand", tab(5, "Q&A"), "Q&&A"},
      {"a title longer than 64", tab(6, std::string(70, 'x')), std::string(64, 'x')},
      {"64 wide characters and more", tab(7, "\u00e9" + std::string(64, 'y')), "\u00e9" + std::string(63, 'y')},
  };
  for (const auto& c : cases) {
    RecentlyClosedCache cache;
    store_recently_closed(cache, label_stand_in, 4, {c.record});
    RecordingMenuHost host;
    const auto menu = build_recently_closed_submenu(host, cache, 4);
    ASSERT_TRUE(menu) << c.name;
    EXPECT_TRUE(menu->enabled) << c.name;
    ASSERT_EQ(menu->items.size(), 1u) << c.name;
    // The item's id carries the closed session's id after "tab.reopen=", so it alone tells which
    // tab to reopen.
    EXPECT_EQ(menu->items[0].id, "tab.reopen=" + c.record.session_id->to_string()) << c.name;
    EXPECT_EQ(menu->items[0].label, c.label) << c.name;
  }
}

TEST(RecentlyClosed, TheItemsFollowTheReportsOrderAndATabWithoutAnIdentifierIsLeftOut) {
  RecentlyClosedCache cache;
  auto unnamed = tab(9, "No identifier");
  unnamed.session_id.reset();
  // The ids run 3, 1, 2 and the labels C, A, B, so sorting by either would give a different list.
  store_recently_closed(cache, label_stand_in, 1, {tab(3, "C"), unnamed, tab(1, "A"), tab(2, "B")});
  RecordingMenuHost host;
  const auto menu = build_recently_closed_submenu(host, cache, 1);
  ASSERT_TRUE(menu);
  EXPECT_EQ(labels_of(*menu), (std::vector<std::string>{"C", "A", "B"}));
}

TEST(RecentlyClosed, TheSameReportTwiceKeepsTheFirstListAndAChangedOneReplacesIt) {
  RecentlyClosedCache cache;
  store_recently_closed(cache, label_stand_in, 1, {tab(1, "A"), tab(2, "B")});
  const auto first = cache.list(1);
  store_recently_closed(cache, label_stand_in, 1, {tab(1, "A"), tab(2, "B")});
  EXPECT_EQ(cache.list(1), first);

  // The ids are unchanged and only one title differs, so comparing reports by id alone would miss
  // this change.
  store_recently_closed(cache, label_stand_in, 1, {tab(1, "A"), tab(2, "B renamed")});
  EXPECT_NE(cache.list(1), first);
  EXPECT_EQ(cache.list(1)->at(1).label, "B renamed");
  // An empty report counts as a change too: it replaces the old list with an empty one that can
  // still be read.
  store_recently_closed(cache, label_stand_in, 1, {});
  EXPECT_TRUE(cache.list(1)->empty());
}

TEST(RecentlyClosed, TheNextBuildAfterThePanelMovedShowsTheOtherWindowsList) {
  RecentlyClosedCache cache;
  store_recently_closed(cache, label_stand_in, 1, {tab(1, "In one")});
  store_recently_closed(cache, label_stand_in, 2, {tab(2, "In two"), tab(3, "Also in two")});
  RecordingMenuHost host;
  // Nothing is stored between the two builds; the window number alone selects the list, and both
  // lists stay in the cache.
  const auto before = build_recently_closed_submenu(host, cache, 1);
  const auto after = build_recently_closed_submenu(host, cache, 2);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(labels_of(*before), (std::vector<std::string>{"In one"}));
  EXPECT_EQ(labels_of(*after), (std::vector<std::string>{"In two", "Also in two"}));
}

TEST(RecentlyClosed, AnItemTheHostCannotMakeEndsTheBuildWithItsMessage) {
  RecentlyClosedCache cache;
  store_recently_closed(cache, label_stand_in, 1, {tab(1, "A"), tab(2, "B")});
  RecordingMenuHost host;
  // Item A is made and B is refused. The build then returns the host's message, not a menu that
  // holds only A.
  host.fail_at = 2;
  const auto menu = build_recently_closed_submenu(host, cache, 1);
  ASSERT_FALSE(menu);
  EXPECT_EQ(menu.error(), "menu item refused");
}

}  // namespace recently_closed_test
