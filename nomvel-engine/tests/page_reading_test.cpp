#include "nomvel/engine/page_reading.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace page_reading_test {

using namespace nomvel::engine;
using R = SnapshotRole;
using K = FragmentItemKind;
using C = ReadClass;

ReadNode node(std::uint16_t ref, R role) { return ReadNode{ref, role, 0, false, 0, 0, std::nullopt}; }

FragmentItem text_item(std::uint16_t ref, std::string text, std::uint8_t section = 0) {
  return FragmentItem{ref, K::Text, 0, section, true, std::move(text), 0};
}
FragmentItem value_item(std::uint16_t ref, std::string value) {
  return FragmentItem{ref, K::Value, 2, 0, true, value, 0};
}
FragmentItem state_item(std::uint16_t ref, std::uint8_t state) {
  return FragmentItem{ref, K::State, 3, 0, true, {}, state};
}

TEST(ReadNodeClass, RolesGiveTheirClassAndDetail) {
  auto heading3 = node(1, R::Heading);
  heading3.heading_level = 3;
  auto checked = node(1, R::Radio);
  checked.checked = true;
  auto here = node(1, R::Link);
  here.address = "https://a.test/page";
  auto elsewhere = node(1, R::Link);
  elsewhere.address = "https://a.test/other";
  struct Case {
    ReadNode node;
    ReadNodeClass read;
  };
  const Case cases[] = {
      {node(1, R::Heading), {C::Heading, 2}},
      {heading3, {C::Heading, 3}},
      {node(1, R::Paragraph), {C::Prose, 0}},
      {node(1, R::Status), {C::Prose, 0}},
      {node(1, R::Document), {C::Prose, 0}},
      {node(1, R::ListItem), {C::ListItem, 0}},
      {node(1, R::CellHeader), {C::Cell, 0}},
      {node(1, R::Cell), {C::Cell, 0}},
      {here, {C::Link, 1}},
      {elsewhere, {C::Link, 0}},
      {node(1, R::Link), {C::Link, 0}},
      {node(1, R::Button), {C::Control, 0}},
      {node(1, R::Tab), {C::Control, 0}},
      {node(1, R::MenuItem), {C::Control, 0}},
      {node(1, R::Textbox), {C::TextField, 0}},
      {node(1, R::Searchbox), {C::TextField, 1}},
      {node(1, R::Spinbutton), {C::TextField, 2}},
      {node(1, R::Password), {C::TextField, 3}},
      {node(1, R::Checkbox), {C::Check, 0}},
      {checked, {C::Check, 1}},
      {node(1, R::Combobox), {C::Choice, 0}},
      {node(1, R::Listbox), {C::Choice, 0}},
      {node(1, R::Image), {C::Other, 0}},
      {node(1, R::Dialog), {C::Other, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_read_node(c.node, "https://user:pw@a.test/page"), c.read) << int(c.node.role);
}

TEST(ReadingEntries, ItemsMergeIntoTheirNodesEntry) {
  auto link = node(5, R::Link);
  link.address = "https://user:secret@b.test/path?q#f";
  auto ftp = node(6, R::Link);
  ftp.address = "ftp://b.test/file";
  auto long_link = node(7, R::Link);
  long_link.address = "https://b.test/" + std::string(2'048, 'x');
  const std::vector<ReadNode> snapshot{
      node(1, R::Textbox), node(2, R::Password), node(3, R::Checkbox), node(4, R::Paragraph), link, ftp,
      long_link,           node(8, R::Combobox), node(9, R::Button),   node(10, R::Paragraph)};
  const std::vector<FragmentItem> items{
      value_item(1, "typed"),                         // 1: a value entry of its own
      text_item(1, "Name"),                           // 2: fills that entry's text
      text_item(2, "Password"),                       // 3
      value_item(2, "hunter2"),                       // 4: never read
      text_item(3, "Agree"),                          // 5
      state_item(3, 1),                               // 6: checks it
      text_item(4, ""),                               // 7: an entry without text yet
      text_item(4, "Prose", 4),                       // 8: fills it, keeping its number and section
      text_item(5, "Link"),                           // 9
      text_item(6, "Ftp"),                            // 10
      text_item(7, "Long"),                           // 11
      FragmentItem{8, K::Other, 4, 2, false, {}, 0},  // 12: a choice
      text_item(99, "gone"),                          // 13: not in the snapshot
      FragmentItem{9, K::Other, 4, 0, true, {}, 0},   // 14: presentation 4 of a button adds nothing
      text_item(10, ""),                              // 15: nothing to show, dropped
  };
  const auto entries = build_reading_entries(snapshot, items, "https://b.test/path?q");
  const std::vector<ReadingEntry> expected{
      {"Name", "typed", std::nullopt, C::TextField, 0, 1, true, 0, 1},
      {"Password", std::nullopt, std::nullopt, C::TextField, 3, 3, true, 0, 2},
      {"Agree", std::nullopt, std::nullopt, C::Check, 1, 5, true, 0, 3},
      {"Prose", std::nullopt, std::nullopt, C::Prose, 0, 7, true, 0, 4},
      {"Link", std::nullopt, "https://b.test/path?q#f", C::Link, 0, 9, true, 0, 5},
      {"Ftp", std::nullopt, std::nullopt, C::Link, 0, 10, true, 0, 6},
      {"Long", std::nullopt, std::nullopt, C::Link, 0, 11, true, 0, 7},
      {"", std::nullopt, std::nullopt, C::Choice, 0, 12, false, 2, 8},
  };
  EXPECT_EQ(entries, expected);
}

TEST(ReadingEntries, ALinkToTheRequestsPageHasDetailOne) {
  auto link = node(1, R::Link);
  link.address = "https://c.test/here";
  const std::vector<ReadNode> snapshot{link};
  const std::vector<FragmentItem> items{text_item(1, "Here")};
  EXPECT_EQ(build_reading_entries(snapshot, items, "https://c.test/here")[0].detail, 1);
  EXPECT_EQ(build_reading_entries(snapshot, items, "https://c.test/there")[0].detail, 0);
  EXPECT_EQ(build_reading_entries(snapshot, items, std::nullopt)[0].detail, 0);
}

TEST(ReadingEntries, StandaloneValuesStatesAndPasswords) {
  const std::vector<ReadNode> snapshot{node(1, R::Searchbox), node(2, R::Password), node(3, R::Radio),
                                       node(4, R::Button)};
  const std::vector<FragmentItem> items{value_item(1, "query"), value_item(2, "secret"), state_item(3, 1),
                                        state_item(4, 1)};
  // The missed-control walk sees the password field and the button as not shown, and adds neither.
  const std::vector<ReadingEntry> expected{
      {"", "query", std::nullopt, C::TextField, 1, 1, true, 0, 1},
      {"", std::nullopt, std::nullopt, C::Check, 1, 3, true, 0, 3},
  };
  EXPECT_EQ(build_reading_entries(snapshot, items, std::nullopt), expected);
}

TEST(ReadingEntries, MissedControlsAreAddedInDocumentOrder) {
  std::vector<ReadNode> snapshot;
  std::vector<FragmentItem> items;
  std::uint16_t ref = 0;
  const auto add = [&](R role) -> ReadNode& { return snapshot.emplace_back(node(++ref, role)); };
  add(R::Heading);                   // 1: in the fragment, section 3
  add(R::Checkbox);                  // 2: missed
  add(R::Password);                  // 3: never
  auto& disabled = add(R::Textbox);  // 4: disabled
  disabled.state = kDisabledStateBit;
  auto& excluded = add(R::Radio);  // 5: excluded
  excluded.exclusion = 1;
  add(R::Paragraph);                                                          // 6: in the fragment, section 5
  for (int i = 0; i < 20; ++i) add(i % 2 == 0 ? R::Combobox : R::Searchbox);  // 7..26: 15 of them fit
  items.push_back(text_item(1, "Title", 3));
  items.push_back(text_item(99, "not in the snapshot"));
  items.push_back(text_item(6, "Body", 5));

  const auto entries = build_reading_entries(snapshot, items, std::nullopt);
  ASSERT_EQ(entries.size(), 2u + 16u);
  EXPECT_EQ(entries[0].ref, 1);
  EXPECT_EQ(entries[1], (ReadingEntry{"", std::nullopt, std::nullopt, C::Check, 0, 4, false, 3, 2}));
  EXPECT_EQ(entries[2].ref, 6);
  for (std::size_t i = 3; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].ref, 7 + (i - 3)) << i;
    EXPECT_EQ(entries[i].number, 5 + (i - 3)) << i;
    EXPECT_EQ(entries[i].section, 5) << i;
    EXPECT_FALSE(entries[i].readable) << i;
  }
  // The 17th qualifying control (ref 22) is not added.
  EXPECT_TRUE(std::ranges::none_of(entries, [](const ReadingEntry& entry) { return entry.ref >= 22; }));
}

TEST(ReadingEntries, AControlBeforeEveryEntryGoesFirstWithSectionZero) {
  const std::vector<ReadNode> snapshot{node(1, R::Checkbox), node(2, R::Paragraph)};
  const std::vector<FragmentItem> items{text_item(2, "Body", 7)};
  const std::vector<ReadingEntry> expected{
      {"", std::nullopt, std::nullopt, C::Check, 0, 2, false, 0, 1},
      {"Body", std::nullopt, std::nullopt, C::Prose, 0, 1, true, 7, 2},
  };
  EXPECT_EQ(build_reading_entries(snapshot, items, std::nullopt), expected);
  EXPECT_EQ(reading_numbers(expected), (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{2, 1}, {1, 2}}));
}

TEST(ReadingTitle, BoundedThenTitled) {
  const std::string cjk_4096 = [] {
    std::string text;
    for (int i = 0; i < 4'096; ++i) text += "\xE4\xB8\x80";  // 12,288 bytes, 4,096 units
    return text;
  }();
  const auto emoji = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "\xF0\x9F\x98\x80";
    return text;
  };
  struct Case {
    const char* name;
    std::optional<std::string> raw;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {"failed call", std::nullopt, std::nullopt},
      {"empty", "", "Untitled"},
      {"plain", "Docs", "Docs"},
      {"4,097 units", std::string(4'097, 'a'), std::nullopt},
      {"4,096 units cut to 512 characters", std::string(4'096, 'a'), std::string(512, 'a')},
      // A pair counts two units: 2,049 of them are 4,098.
      {"2,049 pairs", emoji(2'049), std::nullopt},
      {"2,048 pairs", emoji(2'048), emoji(512)},
      {"4,096 three-byte units", cjk_4096, cjk_4096.substr(0, 512 * 3)},
  };
  for (const auto& c : cases) {
    const auto raw = c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt;
    EXPECT_EQ(reading_title(raw), c.title) << c.name;
  }
}

SharedPageReading reading(std::uint64_t document) {
  auto kept = std::make_shared<PageReading>();
  kept->document = document;
  kept->id = next_page_reading_id();
  return kept;
}

TEST(PageReadingTable, KeepsEightPerViewAndFindsOnlyUnderTheViewsKey) {
  clear_page_readings();
  const ViewKey view{1, 2};
  const ViewKey other{1, 3};
  std::vector<SharedPageReading> kept;
  for (int i = 0; i < 9; ++i) {
    kept.push_back(reading(10));
    keep_page_reading(view, kept.back());
  }
  EXPECT_EQ(lookup_page_reading(view, kept[0]->id), nullptr);
  for (int i = 1; i < 9; ++i) EXPECT_EQ(lookup_page_reading(view, kept[i]->id), kept[i]) << i;
  EXPECT_EQ(lookup_page_reading(other, kept[8]->id), nullptr);
  EXPECT_EQ(lookup_page_reading(view, kept[8]->id + 1'000'000), nullptr);
  clear_page_readings();
}

TEST(PageReadingTable, TheFiveHundredThirteenthViewEmptiesTheTable) {
  clear_page_readings();
  std::vector<SharedPageReading> kept;
  for (std::uint64_t i = 0; i < kMaxReadingViews; ++i) {
    kept.push_back(reading(1));
    keep_page_reading(ViewKey{7, i}, kept.back());
  }
  // A view already in the full table keeps the table.
  const auto again = reading(1);
  keep_page_reading(ViewKey{7, 0}, again);
  EXPECT_EQ(lookup_page_reading(ViewKey{7, 511}, kept[511]->id), kept[511]);
  const auto newcomer = reading(1);
  keep_page_reading(ViewKey{7, 512}, newcomer);
  EXPECT_EQ(lookup_page_reading(ViewKey{7, 512}, newcomer->id), newcomer);
  EXPECT_EQ(lookup_page_reading(ViewKey{7, 0}, again->id), nullptr);
  EXPECT_EQ(lookup_page_reading(ViewKey{7, 511}, kept[511]->id), nullptr);
  clear_page_readings();
}

TEST(PageReadingTable, IdsAreUniqueAcrossThreads) {
  clear_page_readings();
  constexpr int kPerThread = 2'000;
  std::vector<std::uint64_t> first, second;
  const auto take = [](std::vector<std::uint64_t>& ids, std::uint64_t lane) {
    for (int i = 0; i < kPerThread; ++i) {
      auto kept = reading(lane);
      ids.push_back(kept->id);
      keep_page_reading(ViewKey{lane, static_cast<std::uint64_t>(i % 4)}, kept);
      EXPECT_EQ(lookup_page_reading(ViewKey{lane, static_cast<std::uint64_t>(i % 4)}, kept->id), kept);
    }
  };
  std::thread a(take, std::ref(first), 1);
  std::thread b(take, std::ref(second), 2);
  a.join();
  b.join();
  std::set<std::uint64_t> all(first.begin(), first.end());
  all.insert(second.begin(), second.end());
  EXPECT_EQ(all.size(), 2u * kPerThread);
  EXPECT_GE(*all.begin(), 1u);
  EXPECT_TRUE(std::ranges::is_sorted(first));
  EXPECT_TRUE(std::ranges::is_sorted(second));
  clear_page_readings();
}

}  // namespace page_reading_test
