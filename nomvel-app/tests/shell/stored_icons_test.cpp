#include <gtest/gtest.h>

#include <optional>

#include "nomvel/app/shell/stored_icons.hpp"

namespace stored_icons_test {

using namespace nomvel::app;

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

}  // namespace stored_icons_test
