// The older single database's session text as the one-time import converts it: the bounded check, the limits that
// send a text to neither form, essentials and split layouts, and the canonical-form check that guards both forms.
#include "nomvel/store/session/legacy_session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace nomvel::store {
namespace legacy_session_import_test {

using core::BoundedSessionState;

constexpr const char* kProfile = "01HZX3K5Q8M4N7P2R9S6T1P001";
constexpr const char* kOtherProfile = "01HZX3K5Q8M4N7P2R9S6T1P002";
constexpr const char* kSpace = "01HZX3K5Q8M4N7P2R9S6T1S001";
constexpr const char* kOtherSpace = "01HZX3K5Q8M4N7P2R9S6T1S002";
constexpr const char* kFolder = "01HZX3K5Q8M4N7P2R9S6T1V001";
constexpr const char* kTab = "01HZX3K5Q8M4N7P2R9S6T1V002";
constexpr const char* kPinned = "01HZX3K5Q8M4N7P2R9S6T1V003";
constexpr const char* kEssential = "01HZX3K5Q8M4N7P2R9S6T1V004";

// An object-form text: `profiles`, `spaces` and `items` are the members' JSON, `rest` any further members.
std::string stored(std::string_view profiles, std::string_view spaces, std::string_view items,
                   std::string_view rest = "", std::string_view version = "2") {
  return fmt::format(R"({{"v":{},"profiles":[{}],"spaces":[{}],"items":[{}]{}}})", version, profiles, spaces, items,
                     rest);
}
std::string profile(std::string_view id = kProfile, std::string_view kind = "default") {
  return fmt::format(R"({{"id":"{}","name":"Home","kind":"{}"}})", id, kind);
}
std::string space(std::string_view id = kSpace, std::string_view owner = kProfile) {
  return fmt::format(R"({{"id":"{}","profile":"{}","name":"Main"}})", id, owner);
}
// An item with the given members after its id.
std::string item(std::string_view id, std::string_view members) {
  return fmt::format(R"({{"id":"{}"{}}})", id, members);
}
std::string today_tab(std::string_view id = kTab) {
  return item(id, fmt::format(R"(,"space":"{}","section":"today","url":"https://a.example/","title":"A")", kSpace));
}
// A session of one profile, one space and one tab, with `items` in place of the tab when given.
std::string one_space(std::string_view items = "", std::string_view rest = "") {
  return stored(profile(), space(), items.empty() ? today_tab() : items, rest);
}

// Two tabs of the one space side by side in a split with the given axis text.
std::string split_of_two_tabs(std::string_view axis) {
  return one_space(today_tab() + "," + today_tab(kPinned),
                   fmt::format(R"(,"active_space":"{}","active_item":"{}","splits":{{"axis":"{}","ratio":0.5,)"
                               R"("a":{{"leaf":"{}"}},"b":{{"leaf":"{}"}}}})",
                               kSpace, kTab, axis, kTab, kPinned));
}

std::string v1_tabs(std::size_t count) {
  std::string tabs;
  for (std::size_t i = 0; i < count; ++i)
    tabs += fmt::format(R"({}{{"url":"https://t{}.example/","title":"Tab {}"}})", i == 0 ? "" : ",", i, i);
  return tabs;
}
// A version-1 tab whose URL is written in exactly `written` bytes, most of its letters as six-byte escapes.
std::string v1_written_url(std::size_t written) {
  constexpr std::string_view kPrefix = "https://a.example/";
  constexpr std::size_t kEscaped = 2'676;
  std::string url(kPrefix);
  for (std::size_t i = 0; i < kEscaped; ++i) url += "\\u0061";
  url.append(written - kPrefix.size() - 6 * kEscaped, 'a');
  return fmt::format(R"({{"tabs":[{{"url":"{}","title":"t"}}],"active":0}})", url);
}

struct TextCase {
  const char* name;
  std::string (*text)();
  bool converts;
};

constexpr TextCase kTexts[] = {
    // The bounded check and the choice of form.
    {"a string written in 16,384 bytes", [] { return v1_written_url(16'384); }, true},
    {"a string written in 16,385 bytes", [] { return v1_written_url(16'385); }, false},
    {"65 profiles",
     [] {
       std::string profiles = profile();
       for (int i = 1; i < 65; ++i) profiles += "," + profile();
       return stored(profiles, space(), today_tab());
     },
     false},
    {"513 spaces",
     [] {
       std::string spaces = space();
       for (int i = 1; i < 513; ++i) spaces += "," + space();
       return stored(profile(), spaces, today_tab());
     },
     false},
    {"1,025 items",
     [] {
       std::string items = today_tab();
       for (int i = 1; i < 1'025; ++i) items += "," + today_tab();
       return stored(profile(), space(), items);
     },
     false},
    {"active space in lower case",
     [] { return one_space("", R"(,"active_space":"01hzx3k5q8m4n7p2r9s6t1s001")"); },
     false},
    {"active space of 27 bytes", [] { return one_space("", R"(,"active_space":"01HZX3K5Q8M4N7P2R9S6T1S0011")"); }, false},
    {"active item in lower case", [] { return one_space("", R"(,"active_item":"01hzx3k5q8m4n7p2r9s6t1v002")"); }, false},
    {"object form with text after it", [] { return one_space() + " {}"; }, false},
    {"object form with an unknown member", [] { return one_space("", R"(,"tabs":[])"); }, false},
    {"only tabs and active", [] { return std::string(R"({"tabs":[],"active":0})"); }, true},
    {"neither form", [] { return std::string(R"({"nothing":1})"); }, false},
    // Profiles and spaces.
    {"profile kind named", [] { return stored(profile(kProfile, "named"), space(), today_tab()); }, true},
    {"profile id in lower case",
     [] { return stored(profile("01hzx3k5q8m4n7p2r9s6t1p001"), space(kSpace, "01hzx3k5q8m4n7p2r9s6t1p001"), ""); },
     false},
    {"space id in lower case", [] { return stored(profile(), space("01hzx3k5q8m4n7p2r9s6t1s001"), ""); }, false},
    {"space owner in lower case",
     [] { return stored(profile(), space(kSpace, "01hzx3k5q8m4n7p2r9s6t1p001"), ""); },
     false},
    // Items.
    {"section pinned",
     [] {
       return one_space(
           item(kTab, fmt::format(R"(,"space":"{}","section":"pinned","url":"https://a.example/","title":"A")", kSpace)));
     },
     true},
    // A tab stored without a title is converted with the title canonical form gives it ("Untitled").
    {"a tab without a title",
     [] { return one_space(item(kTab, fmt::format(R"(,"space":"{}","section":"pinned","url":"https://a.example/")", kSpace))); },
     true},
    {"no placement", [] { return one_space(item(kTab, R"(,"url":"https://a.example/")")); }, false},
    {"essentials of a profile without spaces",
     [] {
       return stored(profile() + "," + profile(kOtherProfile, "named"), space(),
                     item(kEssential, fmt::format(R"(,"profile":"{}","url":"https://e.example/")", kOtherProfile)));
     },
     false},
    {"parent in lower case",
     [] {
       return one_space(item(kTab, fmt::format(R"(,"parent":"01hzx3k5q8m4n7p2r9s6t1v001","space":"{}",)"
                                               R"("section":"today","url":"https://a.example/")",
                                               kSpace)));
     },
     false},
    // Splits.
    {"a split of two tabs", [] { return split_of_two_tabs("row"); }, true},
    {"a split axis written Row", [] { return split_of_two_tabs("Row"); }, false},
    {"a split leaf in lower case",
     [] {
       return one_space("", fmt::format(R"(,"active_space":"{}","splits":{{"leaf":"01hzx3k5q8m4n7p2r9s6t1v002"}})",
                                        kSpace));
     },
     false},
    // Version 1.
    {"1,024 tabs", [] { return "[[" + v1_tabs(1'024) + "],0]"; }, true},
    {"1,025 tabs", [] { return "[[" + v1_tabs(1'025) + "],0]"; }, false},
};

TEST(LegacySessionImport, CaseTable) {
  for (const TextCase& c : kTexts) {
    SCOPED_TRACE(c.name);
    const std::string text = c.text();
    EXPECT_EQ(decode_legacy_session(text).has_value(), c.converts);
  }
}

TEST(LegacySessionImport, ObjectFormConvertsEveryPart) {
  const std::string text = stored(
      profile() + "," + profile(kOtherProfile, "named"), space() + "," + space(kOtherSpace, kOtherProfile),
      item(kEssential, fmt::format(R"(,"profile":"{}","url":"https://e.example/","title":"E")", kProfile)) + "," +
          item(kFolder, fmt::format(R"(,"space":"{}","section":"pinned","folder":"Work","title":"dropped")", kSpace)) +
          "," +
          item(kPinned, fmt::format(R"(,"parent":"{}","space":"{}","section":"pinned","url":"https://p.example/","title":"P")",
                                    kFolder, kSpace)) +
          "," + today_tab(),
      fmt::format(R"(,"active_space":"{}","active_item":"{}")", kSpace, kTab));
  const auto converted = decode_legacy_session(text);
  ASSERT_TRUE(converted);

  using namespace core;
  const auto pid = [](const char* id) { return *ids::ProfileId::parse_canonical(id); };
  const auto sid = [](const char* id) { return *ids::SpaceId::parse_canonical(id); };
  const auto iid = [](const char* id) { return *ids::ItemId::parse_canonical(id); };
  BoundedSessionState expected;
  expected.profiles = {{pid(kProfile), "Home", ProfileKind::Default}, {pid(kOtherProfile), "Home", ProfileKind::Named}};
  expected.spaces = {{sid(kSpace), pid(kProfile), "Main", {}}, {sid(kOtherSpace), pid(kOtherProfile), "Main", {}}};
  expected.items = {
      {iid(kEssential), std::nullopt, BoundedFavorites{sid(kSpace), std::nullopt},
       BoundedTab{"https://e.example/", "E", 1.0, std::nullopt}},
      {iid(kFolder), std::nullopt, BoundedSpaceSection{sid(kSpace), ItemSection::Pinned}, BoundedFolder{"Work"}},
      {iid(kPinned), iid(kFolder), BoundedSpaceSection{sid(kSpace), ItemSection::Pinned},
       BoundedTab{"https://p.example/", "P", 1.0, std::nullopt}},
      {iid(kTab), std::nullopt, BoundedSpaceSection{sid(kSpace), ItemSection::Today},
       BoundedTab{"https://a.example/", "A", 1.0, std::nullopt}},
  };
  expected.active_space = sid(kSpace);
  expected.active_item = iid(kTab);
  EXPECT_TRUE(*converted == expected);
}

TEST(LegacySessionImport, VersionOneIdentifiersAreFreshForEveryConversion) {
  const auto first = decode_legacy_session(R"({"tabs":[)" + v1_tabs(2) + R"(],"active":1})");
  const auto second = decode_legacy_session(R"({"tabs":[)" + v1_tabs(2) + R"(],"active":1})");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->items[0].id, first->items[1].id);
  EXPECT_NE(first->profiles[0].id, second->profiles[0].id);
  EXPECT_NE(first->spaces[0].id, second->spaces[0].id);
  EXPECT_NE(first->items[1].id, second->items[1].id);
  EXPECT_EQ(first->active_item, first->items[1].id);
}

// Essentials are kept with one space of their profile; its other spaces get copies of them.
TEST(LegacySessionImport, EssentialsAreSharedByEverySpaceOfTheirProfile) {
  const std::string text = stored(
      profile(), space() + "," + space(kOtherSpace, kProfile),
      item(kEssential, fmt::format(R"(,"profile":"{}","url":"https://e.example/","title":"E")", kProfile)),
      fmt::format(R"(,"active_space":"{}")", kOtherSpace));
  const auto converted = decode_legacy_session(text);
  ASSERT_TRUE(converted);
  ASSERT_EQ(converted->items.size(), 2u);
  const auto* kept = std::get_if<core::BoundedFavorites>(&converted->items[1].placement);
  const auto* copy = std::get_if<core::BoundedFavorites>(&converted->items[0].placement);
  ASSERT_TRUE(kept && copy);
  EXPECT_EQ(converted->items[1].id.to_string(), kEssential);
  EXPECT_EQ(kept->space, core::ids::SpaceId::parse_canonical(kOtherSpace));  // the active space, which it owns
  EXPECT_EQ(copy->space, core::ids::SpaceId::parse_canonical(kSpace));
  EXPECT_EQ(converted->items[0].kind, converted->items[1].kind);
}

// A converted state that canonicalizing would change gives nothing. Each state below is what the conversion
// assembles from its text; the test first shows that canonicalizing really changes it, so the refusal is the
// canonical check's and no other rule's.
TEST(LegacySessionImport, AStateThatCanonicalizingWouldChangeGivesNothing) {
  using namespace core;
  const auto pid = *ids::ProfileId::parse_canonical(kProfile);
  const auto sid = *ids::SpaceId::parse_canonical(kSpace);
  const auto other = *ids::SpaceId::parse_canonical(kOtherSpace);
  const auto tab = *ids::ItemId::parse_canonical(kTab);

  // A tab placed in a space that the session does not hold.
  const std::string text = stored(
      profile(), space(),
      item(kTab, fmt::format(R"(,"space":"{}","section":"today","url":"https://a.example/","title":"A")", kOtherSpace)),
      fmt::format(R"(,"active_space":"{}")", kSpace));
  BoundedSessionState assembled;
  assembled.profiles = {{pid, "Home", ProfileKind::Default}};
  assembled.spaces = {{sid, pid, "Main", {}}};
  assembled.items = {{tab, std::nullopt, BoundedSpaceSection{other, ItemSection::Today},
                      BoundedTab{"https://a.example/", "A", 1.0, std::nullopt}}};
  assembled.active_space = sid;
  ASSERT_FALSE(bound_session(assembled) == assembled);
  EXPECT_EQ(decode_legacy_session(text), std::nullopt);

  // The same tab in the session's own space is already canonical and converts unchanged.
  assembled.items[0].placement = BoundedSpaceSection{sid, ItemSection::Today};
  ASSERT_TRUE(bound_session(assembled) == assembled);
  const auto converted = decode_legacy_session(one_space("", fmt::format(R"(,"active_space":"{}")", kSpace)));
  ASSERT_TRUE(converted);
  EXPECT_TRUE(*converted == assembled);
}

}  // namespace legacy_session_import_test
}  // namespace nomvel::store
