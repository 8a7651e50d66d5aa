// Decoding stored snapshot texts: the bounded scan before the parser, what may follow the document, and the
// placement forms of the two versions.

#include <gtest/gtest.h>

#include <string>

#include "nomvel/json/json.hpp"
#include "nomvel/store/session/session_load.hpp"

namespace nomvel::store {
namespace session_decode_test {

constexpr const char* kProfile = "01HZX3K5Q8M4N7P2R9S6T1V0PA";
constexpr const char* kSpaceA = "01HZX3K5Q8M4N7P2R9S6T1V0SA";
constexpr const char* kSpaceB = "01HZX3K5Q8M4N7P2R9S6T1V0SB";

std::string document(const std::string& items, std::string_view raw_url = "https://a/") {
  return std::string(R"({"profiles":[{"id":")") + kProfile + R"(","name":"Me","kind":"Named"}],"spaces":[)" +
         R"({"id":")" + kSpaceA + R"(","profile":")" + kProfile + R"(","name":"A"},)" + R"({"id":")" + kSpaceB +
         R"(","profile":")" + kProfile + R"(","name":"B"}],"items":)" + items + R"(,"recently_closed":[{"profile":")" +
         kProfile + R"(","space":")" + kSpaceA + R"(","url":")" + std::string(raw_url) +
         R"(","title":"A","zoom":1.0}]})";
}
std::string favorite(std::string_view id, std::string_view key, std::string_view owner) {
  return R"({"id":")" + std::string(id) + R"(","parent":null,"placement":{"Favorites":{")" + std::string(key) +
         R"(":")" + std::string(owner) + R"("}},"kind":{"Tab":{"url":"https://f/","title":"F","zoom":1.0}}})";
}

bool decodes(const std::string& text, std::int64_t version) { return decode_session_snapshot(text, version).has_value(); }

TEST(SessionSnapshotDecoding, StringLimitAndTrailingContent) {
  // The scan counts a string as written: a URL of 2,734 bytes written in 16,384 bytes passes, one written in
  // 16,385 is refused before the parser runs.
  std::string written;
  for (int i = 0; i < 2730; ++i) written += "\\u0041";
  EXPECT_TRUE(decodes(document("[]", written + "abcd"), 2));
  EXPECT_FALSE(decodes(document("[]", written + "abcde"), 2));
  const std::string base = document("[]");
  EXPECT_TRUE(decodes(base + " \n\t\r\n", 2));
  EXPECT_FALSE(decodes(base + " {}", 2));
  EXPECT_FALSE(decodes(base + "0", 2));
  EXPECT_FALSE(decodes(base, 3));
}

TEST(SessionSnapshotDecoding, EachVersionTakesOnlyItsOwnFavouritesForm) {
  const std::string v2 = document("[" + favorite("01HZX3K5Q8M4N7P2R9S6T1V0T1", "space", kSpaceB) + "]");
  auto first = decode_session_snapshot(v2, 2);
  ASSERT_TRUE(first);
  auto second = decode_session_snapshot(v2, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(json::write_checked(*first).value(), json::write_checked(*second).value());
  EXPECT_FALSE(decodes(v2, 1));

  const std::string v1 = document("[" + favorite("01HZX3K5Q8M4N7P2R9S6T1V0T1", "profile", kProfile) + "]");
  EXPECT_FALSE(decodes(v1, 2));
  auto upgraded = decode_session_snapshot(v1, 1);
  ASSERT_TRUE(upgraded);
  // Shared by the profile's spaces: anchored to its first space, copied to the other under a new id.
  ASSERT_EQ(upgraded->items.size(), 2u);
  const auto space_of = [](const core::BoundedItem& item) {
    return std::get<core::BoundedFavorites>(item.placement).space->to_string();
  };
  EXPECT_EQ(space_of(upgraded->items[0]), kSpaceA);
  EXPECT_EQ(upgraded->items[0].id.to_string(), "01HZX3K5Q8M4N7P2R9S6T1V0T1");
  EXPECT_EQ(space_of(upgraded->items[1]), kSpaceB);
  EXPECT_NE(upgraded->items[1].id, upgraded->items[0].id);
  EXPECT_EQ(upgraded->items[1].kind, upgraded->items[0].kind);

  // Unplaced favourites pass in both versions; one naming both a space and a profile in neither.
  const std::string unplaced = document(R"([{"id":"01HZX3K5Q8M4N7P2R9S6T1V0T1","parent":null,"placement":{"Favorites":{}},)"
                                        R"("kind":{"Folder":{"name":"F"}}}])");
  EXPECT_TRUE(decodes(unplaced, 1));
  EXPECT_TRUE(decodes(unplaced, 2));
  std::string both = v2;
  both.replace(both.find("\"space\":\"" + std::string(kSpaceB)), 0, std::string("\"profile\":\"") + kProfile + "\",");
  EXPECT_FALSE(decodes(both, 1));
  EXPECT_FALSE(decodes(both, 2));
}

}  // namespace session_decode_test
}  // namespace nomvel::store
