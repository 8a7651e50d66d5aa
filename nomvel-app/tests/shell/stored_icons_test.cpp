/*
 * Checks how stored site icons are judged by size and age and how the item, scope and site readers
 * use the store. A fake store keeps icons by address and logs each read, so the tests can check
 * both the icons returned and how often the store was asked. The limits are exact: 4'096 bytes for
 * an icon, one week for freshness and 512 addresses for a batch.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/shell/stored_icons.hpp"

namespace stored_icons_test {

using namespace nomvel::app;

// Size is judged first: one byte more or less than 4'096 gives no judgement, whatever the age. The
// age limit is inclusive: 7 * 86'400 = 604'800 seconds is still fresh, and one second more is
// stale.
TEST(StoredIcons, OnlyWholeIconsCountAndAWeekIsFresh) {
  const struct {
    std::size_t bytes;
    std::int64_t age;
    std::optional<StoredIconAge> judged;
  } cases[] = {
      {4'095, 0, std::nullopt},         {4'097, 0, std::nullopt},         {0, 0, std::nullopt},
      {4'096, 0, StoredIconAge::fresh}, {4'096, 604'800, StoredIconAge::fresh},
      {4'096, 604'801, StoredIconAge::stale},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_stored_icon(c.bytes, c.age), c.judged) << c.bytes << " " << c.age;
}

const nomvel::core::ids::ProfileId kProfile(nomvel::core::Ulid{1, 1});

// The content is filler, since the tests vary only length and age.
StoredIcon icon_of(std::size_t bytes, std::int64_t age = 0) {
  return StoredIcon{"image/png", std::vector<std::uint8_t>(bytes, 7), age};
}

// Icons by text; every read is logged.
class IconPort final : public AppStorePort {
 public:
  std::optional<StoredIcon> read_stored_icon(nomvel::core::ids::ProfileId, std::string_view text) override {
    reads.emplace_back(text);
    const auto it = icons.find(std::string(text));
    if (it == icons.end()) return std::nullopt;
    return it->second;
  }
  std::vector<StoredPageIcon> read_stored_icons(nomvel::core::ids::ProfileId,
                                                const std::vector<std::string>& pages) override {
    // A batch is logged as one entry with its size, which tells it apart from single reads logged
    // by address.
    reads.push_back("batch of " + std::to_string(pages.size()));
    std::vector<StoredPageIcon> found;
    for (const auto& page : pages) found.push_back({page, icon_of(4'096)});
    return found;
  }
  std::map<std::string, StoredIcon> icons;
  std::vector<std::string> reads;
};

TEST(StoredIcons, ItemIconsJudgeEachAddress) {
  IconPort port;
  port.icons["https://a.example/"] = icon_of(4'096, 604'801);
  port.icons["https://a.example/second"] = icon_of(4'095);
  const auto icons = read_item_icons(port, kProfile, "https://a.example/", "https://a.example/second");
  ASSERT_TRUE(icons.page);
  EXPECT_EQ(icons.page->age, StoredIconAge::stale);
  // One byte short, so the second icon is dropped while the stale page icon is kept.
  EXPECT_FALSE(icons.second);
  EXPECT_EQ(read_item_icons(port, kProfile, "https://b.example/", std::nullopt), ItemIcons{});
  // The call without a second address adds just one read.
  EXPECT_EQ(port.reads, (std::vector<std::string>{"https://a.example/", "https://a.example/second",
                                                  "https://b.example/"}));
}

TEST(StoredIcons, BatchesOfMoreThan512ReadNothing) {
  IconPort port;
  // One above the limit. The whole request is refused before the store is touched, not cut down to
  // 512.
  const std::vector<std::string> many(513, "https://a.example/");
  EXPECT_TRUE(read_scope_icons(port, kProfile, many).empty());
  EXPECT_TRUE(read_site_icons(port, kProfile, many).empty());
  EXPECT_TRUE(port.reads.empty());
  // At the limit the scope reader makes one batch read; repeated addresses are not merged.
  EXPECT_EQ(read_scope_icons(port, kProfile, std::vector<std::string>(512, "p")).size(), 512u);
  EXPECT_EQ(port.reads, std::vector<std::string>{"batch of 512"});
}

TEST(StoredIcons, SiteIconsKeepOnlyWholeIconsInOrder) {
  IconPort port;
  port.icons["https://c.example"] = icon_of(4'096);
  port.icons["https://b.example"] = icon_of(4'097);
  port.icons["https://a.example"] = icon_of(4'096, 999'999);
  const auto found = read_site_icons(port, kProfile, {"https://c.example", "https://b.example", "https://x.example",
                                                      "https://a.example"});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].page, "https://c.example");
  EXPECT_EQ(found[1].page, "https://a.example");
  // Site icons are read one by one, so the missing and the oversized icon cost a read too.
  EXPECT_EQ(port.reads.size(), 4u);
}

}  // namespace stored_icons_test
