// The conversion steps of the older stored items: one item at a time, the containers of the spaces, and the fresh
// identifiers of a converted batch.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nomvel/store/session/legacy_session.hpp"

namespace nomvel::store {
namespace legacy_items_test {

using core::ids::ItemId;
using core::ids::ProfileId;
using core::ids::SpaceId;

constexpr const char* kMe = "0P000000000000000000000001";
constexpr const char* kOther = "0P000000000000000000000002";
constexpr const char* kLonely = "0P000000000000000000000003";
constexpr const char* kSpace = "0S000000000000000000000001";
constexpr const char* kOtherActive = "0S000000000000000000000002";
constexpr const char* kMine2 = "0S000000000000000000000003";
constexpr const char* kItem = "0T000000000000000000000001";
constexpr const char* kParent = "0T000000000000000000000002";

SpaceId space(const char* text) { return *SpaceId::parse_canonical(text); }
ProfileId profile(const char* text) { return *ProfileId::parse_canonical(text); }
ItemId item_id(const char* text) { return *ItemId::parse_canonical(text); }

// The other profile's space is the active one; mine are listed after it.
const std::vector<core::BoundedSpace> kSpaces = {
    {space(kOtherActive), profile(kOther), "Theirs", {}},
    {space(kSpace), profile(kMe), "Mine", {}},
    {space(kMine2), profile(kMe), "Mine too", {}},
};

struct Fields {
  const char* id = kItem;
  const char* parent = nullptr;
  const char* profile = nullptr;
  const char* space = nullptr;
  const char* section = nullptr;
  const char* folder = nullptr;
  const char* url = nullptr;
  const char* title = nullptr;
};

core::StoredItem stored(const Fields& f) {
  const auto opt = [](const char* text) { return text ? std::optional<std::string>(text) : std::nullopt; };
  return {f.id, opt(f.parent), opt(f.profile), opt(f.space), opt(f.section), opt(f.folder), opt(f.url), opt(f.title)};
}

TEST(LegacyItems, AnItemThatBreaksARuleFailsWhole) {
  struct Case {
    const char* name;
    Fields fields;
  };
  static const Case kCases[] = {
      {"lower-case id", {.id = "0t000000000000000000000001", .space = kSpace, .section = "today", .url = "https://a/"}},
      {"lower-case parent", {.parent = "0t000000000000000000000002", .space = kSpace, .section = "today", .url = "u"}},
      {"profile and space", {.profile = kMe, .space = kSpace, .url = "u"}},
      {"profile and section", {.profile = kMe, .section = "pinned", .url = "u"}},
      {"neither profile nor space", {.section = "today", .url = "u"}},
      {"space without section", {.space = kSpace, .url = "u"}},
      {"section favorites", {.space = kSpace, .section = "favorites", .url = "u"}},
      {"capitalised section", {.space = kSpace, .section = "Pinned", .url = "u"}},
      {"lower-case space", {.space = "0s000000000000000000000001", .section = "today", .url = "u"}},
      {"lower-case profile", {.profile = "0p000000000000000000000001", .url = "u"}},
      {"profile without spaces", {.profile = kLonely, .url = "u"}},
      {"folder and url", {.space = kSpace, .section = "today", .folder = "F", .url = "u"}},
      {"neither folder nor url", {.space = kSpace, .section = "today", .title = "T"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(convert_legacy_item(stored(c.fields), kSpaces, space(kOtherActive)));
  }
}

TEST(LegacyItems, PlacementKindAndParentOfAConvertedItem) {
  // A favourite goes with the active space when its profile owns it, else with the profile's first space.
  const auto mine = convert_legacy_item(stored({.profile = kMe, .url = "https://a.example/"}), kSpaces,
                                        space(kOtherActive));
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->placement, core::BoundedPlacement(core::BoundedFavorites{space(kSpace), std::nullopt}));
  const auto active = convert_legacy_item(stored({.profile = kMe, .url = "https://a.example/"}), kSpaces,
                                          space(kMine2));
  EXPECT_EQ(active->placement, core::BoundedPlacement(core::BoundedFavorites{space(kMine2), std::nullopt}));

  const auto tab = convert_legacy_item(stored({.parent = kParent, .space = kSpace, .section = "pinned",
                                               .url = "https://a.example/"}),
                                       kSpaces, std::nullopt);
  ASSERT_TRUE(tab);
  EXPECT_EQ(*tab, (core::BoundedItem{item_id(kItem), item_id(kParent),
                                     core::BoundedSpaceSection{space(kSpace), core::ItemSection::Pinned},
                                     core::BoundedTab{"https://a.example/", "Untitled", 1.0, std::nullopt}}));
  const auto folder = convert_legacy_item(
      stored({.space = kSpace, .section = "today", .folder = "Reading", .title = "dropped"}), kSpaces, std::nullopt);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->kind, core::BoundedKind(core::BoundedFolder{"Reading"}));
  EXPECT_EQ(legacy_container_of(folder->placement), (LegacyContainerKey{1, 1, space(kSpace)}));
}

TEST(LegacyItems, EachSpaceHasItsEssentialsThenPinnedThenToday) {
  EXPECT_EQ(list_space_containers(std::span(kSpaces).first(2)),
            (std::vector<LegacyContainerKey>{{0, 0, space(kOtherActive)},
                                             {1, 0, space(kOtherActive)},
                                             {1, 1, space(kOtherActive)},
                                             {0, 0, space(kSpace)},
                                             {1, 0, space(kSpace)},
                                             {1, 1, space(kSpace)}}));
  EXPECT_TRUE(list_space_containers({}).empty());
}

TEST(LegacyItems, RekeyingRenamesEarlierParentsOnly) {
  const core::BoundedPlacement today = core::BoundedSpaceSection{space(kSpace), core::ItemSection::Today};
  const core::BoundedKind folder = core::BoundedFolder{"F"};
  const ItemId early_child = item_id("0T000000000000000000000010");
  const ItemId parent = item_id(kParent);
  const ItemId late_child = item_id("0T000000000000000000000011");
  const ItemId stranger = item_id("0T000000000000000000000012");
  const std::vector<core::BoundedItem> items = {
      {early_child, parent, today, folder},
      {parent, std::nullopt, today, folder},
      {late_child, parent, today, folder},
      {stranger, stranger, today, folder},
      {item_id(kItem), item_id("0T000000000000000000000099"), today, folder},
  };
  const core::Ulid batch{7, 9};
  const auto rekeyed = rekey_converted_items(items, batch);
  ASSERT_EQ(rekeyed.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rekeyed[i].batch, batch);
    EXPECT_NE(rekeyed[i].item.id, items[i].id);
    EXPECT_EQ(rekeyed[i].item.placement, items[i].placement);
    EXPECT_EQ(rekeyed[i].item.kind, items[i].kind);
    if (i > 0) {
      EXPECT_NE(rekeyed[i].item.id, rekeyed[i - 1].item.id);
    }
  }
  EXPECT_EQ(rekeyed[0].item.parent, parent) << "a child listed before its parent keeps the old identifier";
  EXPECT_EQ(rekeyed[2].item.parent, rekeyed[1].item.id);
  EXPECT_EQ(rekeyed[3].item.parent, rekeyed[3].item.id);
  EXPECT_EQ(rekeyed[4].item.parent, item_id("0T000000000000000000000099"));
  EXPECT_FALSE(rekeyed[1].item.parent);
}

// A tab stored without a title, or with an empty one, is the same untitled tab.
TEST(LegacyItems, AnAbsentOrEmptyTitleConvertsAsUntitled) {
  const std::string profile_text = kMe;
  const std::string space_text = kSpace;
  const auto session_with = [&](const std::string& title_member) {
    return R"({"v":2,"profiles":[{"id":")" + profile_text + R"(","name":"Me","kind":"default"}],"spaces":[{"id":")" +
           space_text + R"(","profile":")" + profile_text + R"(","name":"Home"}],"items":[{"id":")" + kItem +
           R"(","space":")" + space_text + R"(","section":"today","url":"https://a.example/")" + title_member +
           R"(}],"active_space":")" + space_text + R"(","active_item":null,"splits":null})";
  };
  for (const std::string& member : {std::string(), std::string(R"(,"title":"")")}) {
    SCOPED_TRACE(member);
    const auto session = decode_legacy_session(session_with(member));
    ASSERT_TRUE(session);
    ASSERT_EQ(session->items.size(), 1u);
    EXPECT_EQ(std::get<core::BoundedTab>(session->items.front().kind).title, "Untitled");
  }
  const auto listed = decode_legacy_session(R"({"tabs":[{"url":"https://a.example/","title":""}],"active":0})");
  ASSERT_TRUE(listed);
  EXPECT_EQ(std::get<core::BoundedTab>(listed->items.front().kind).title, "Untitled");
}

}  // namespace legacy_items_test
}  // namespace nomvel::store
