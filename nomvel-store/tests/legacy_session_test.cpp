// The older session forms of an imported profile: which form a text is read as, and what each converts into.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "nomvel/store/session/legacy_session.hpp"
#include "nomvel/store/session_json.hpp"

namespace nomvel::store {
namespace legacy_session_test {

constexpr std::string_view kProfile = "0P000000000000000000000001";
constexpr std::string_view kSpace = "0S000000000000000000000001";
constexpr std::string_view kItem = "0T000000000000000000000001";

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// A version-2 session of one profile and one space holding `items` (JSON objects, comma-separated).
std::string stored_session(std::string_view items, std::string_view kind = "default", int v = 2) {
  return R"({"v":)" + std::to_string(v) + R"(,"profiles":[{"id":)" + quoted(kProfile) + R"(,"name":"Me","kind":)" +
         quoted(kind) + R"(}],"spaces":[{"id":)" + quoted(kSpace) + R"(,"profile":)" + quoted(kProfile) +
         R"(,"name":"Home"}],"items":[)" + std::string(items) + R"(],"active_space":)" + quoted(kSpace) +
         R"(,"active_item":null,"splits":null})";
}

// An item of the space's section `section`; `rest` adds members such as the url or the folder.
std::string section_item(std::string_view section, std::string_view rest, std::string_view id = kItem) {
  return R"({"id":)" + quoted(id) + R"(,"space":)" + quoted(kSpace) + R"(,"section":)" + quoted(section) + "," +
         std::string(rest) + "}";
}

const core::BoundedItem& only_item(const std::optional<core::BoundedSessionState>& session) {
  EXPECT_EQ(session->items.size(), 1u);
  return session->items.front();
}

TEST(LegacySession, AVersionTwoRecordIsConvertedAndNeverRetriedAsAVersionOneRecord) {
  const auto tab =
      decode_legacy_session(stored_session(section_item("today", R"("url":"https://a.example/","title":"A")")));
  ASSERT_TRUE(tab);
  EXPECT_EQ(tab->profiles.front().kind, core::ProfileKind::Default);
  const auto& item = only_item(tab);
  EXPECT_EQ(std::get<core::BoundedTab>(item.kind), (core::BoundedTab{"https://a.example/", "A", 1.0, std::nullopt}));
  EXPECT_EQ(std::get<core::BoundedSpaceSection>(item.placement).section, core::ItemSection::Today);

  // A folder drops its title; "pinned" is the pinned section.
  const auto folder =
      decode_legacy_session(stored_session(section_item("pinned", R"("folder":"Trips","title":"ignored")")));
  ASSERT_TRUE(folder);
  EXPECT_EQ(std::get<core::BoundedFolder>(only_item(folder).kind).name, "Trips");
  EXPECT_EQ(std::get<core::BoundedSpaceSection>(only_item(folder).placement).section, core::ItemSection::Pinned);

  // A favourite of the profile is kept with the active space it owns.
  const auto favorite = decode_legacy_session(stored_session(
      R"({"id":)" + quoted(kItem) + R"(,"profile":)" + quoted(kProfile) + R"(,"url":"https://b.example/","title":"B"})"));
  ASSERT_TRUE(favorite);
  EXPECT_EQ(std::get<core::BoundedFavorites>(only_item(favorite).placement).space,
            core::ids::SpaceId::parse_canonical(kSpace));

  // Version 1 of this form reads, converts to nothing, and is not read again as a list of tabs.
  const std::string v1 = stored_session("", "default", 1);
  EXPECT_TRUE(read_stored_session_json(v1));
  EXPECT_FALSE(decode_legacy_session(v1));
}

struct RefusedConversion {
  const char* name;
  std::string text;
  bool reads = true;  // as a version-2 record, before its conversion refuses it
};

TEST(LegacySession, VersionTwoRecordsThatBreakAConversionRuleGiveNoSession) {
  const std::string url = R"("url":"https://a.example/","title":"A")";
  const std::vector<RefusedConversion> cases = {
      {"capitalised kind", stored_session("", "Default")},
      {"incognito kind", stored_session("", "incognito"), false},  // longer than a kind's 7 bytes
      {"folder and url", stored_session(section_item("today", R"("folder":"F",)" + url))},
      {"neither folder nor url", stored_session(section_item("today", R"("title":"T")"))},
      {"capitalised section", stored_session(section_item("Pinned", url))},
      {"unknown section", stored_session(section_item("later", url))},
      {"lower-case identifier", stored_session(section_item("today", url, "0t000000000000000000000001"))},
      {"profile and space", stored_session(R"({"id":)" + quoted(kItem) + R"(,"profile":)" + quoted(kProfile) +
                                           R"(,"space":)" + quoted(kSpace) + "," + url + "}")},
      {"space without section", stored_session(R"({"id":)" + quoted(kItem) + R"(,"space":)" + quoted(kSpace) +
                                               "," + url + "}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_stored_session_json(c.text).has_value(), c.reads);
    EXPECT_FALSE(decode_legacy_session(c.text));
  }
  // The reader itself refuses a section over 6 bytes.
  EXPECT_EQ(read_stored_session_json(stored_session(section_item("pinned7", url))).error().message,
            "array element exceeds persistence limit");
}

std::string v1_session(int tabs, int active) {
  std::string list;
  for (int i = 0; i < tabs; ++i)
    list += (i ? "," : "") + std::string(R"({"url":"https://)") + std::to_string(i) + R"(.example/","title":"T"})";
  return R"({"tabs":[)" + list + R"(],"active":)" + std::to_string(active) + "}";
}

struct V1Case {
  int tabs;
  int active;
  bool converts;
};

TEST(LegacySession, AListOfTabsBecomesOneProfileWithOneSpace) {
  // The text fails as the version-2 form first.
  EXPECT_EQ(read_stored_session_json(v1_session(1, 0)).error().message.substr(0, 21), "unknown field `tabs`,");
  static constexpr V1Case cases[] = {{3, 3, false}, {3, 2, true}, {0, 0, true}, {0, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tabs << " tabs, active " << c.active);
    const auto session = decode_legacy_session(v1_session(c.tabs, c.active));
    ASSERT_EQ(session.has_value(), c.converts);
    if (!session) continue;
    ASSERT_EQ(session->profiles.size(), 1u);
    EXPECT_EQ(session->profiles[0].kind, core::ProfileKind::Default);
    EXPECT_EQ(session->profiles[0].name, "Personal");
    ASSERT_EQ(session->spaces.size(), 1u);
    EXPECT_EQ(session->spaces[0].name, "Space");
    EXPECT_EQ(session->active_space, session->spaces[0].id);
    ASSERT_EQ(session->items.size(), static_cast<std::size_t>(c.tabs));
    for (const auto& item : session->items) {
      EXPECT_EQ(std::get<core::BoundedSpaceSection>(item.placement).section, core::ItemSection::Today);
      EXPECT_EQ(std::get<core::BoundedTab>(item.kind).zoom, 1.0);
    }
    if (c.tabs == 0) {
      EXPECT_EQ(session->active_item, std::nullopt);
    } else {
      EXPECT_EQ(session->active_item, session->items[2].id);
      EXPECT_EQ(std::get<core::BoundedTab>(session->items[2].kind).url, "https://2.example/");
    }
  }
  EXPECT_EQ(read_v1_session_json(R"([[]])").error().message,
            "invalid length 1, expected struct V1Session with 2 elements");
  EXPECT_FALSE(decode_legacy_session(R"([[]])"));
}

}  // namespace legacy_session_test
}  // namespace nomvel::store
