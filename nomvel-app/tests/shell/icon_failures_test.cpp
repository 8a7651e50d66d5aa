/*
 * Checks a set of failed icon addresses, keyed by profile and address, whose entries expire. Each
 * test builds its own set and hands the time to every insert and lookup, so no real clock takes
 * part and a later call may name an earlier moment. One test covers how long an entry lives, the
 * other how many are held.
 */
#include "nomvel/app/shell/icon_failures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "shell_fixture.hpp"

namespace icon_failures_test {

using namespace std::chrono_literals;
using nomvel::app::ExpiringKeySet;
using nomvel::app::IconFailureKey;
using nomvel::app::kIconFailureKeys;
using nomvel::app::test_support::at;
using nomvel::app::test_support::kProfileA;
using nomvel::app::test_support::kProfileB;

IconFailureKey key(std::string url, nomvel::core::ids::ProfileId profile = kProfileA) {
  return {profile, std::move(url)};
}

TEST(IconFailures, AFailureCountsForAnHourPerProfileAndARepeatStartsTheHourAgain) {
  ExpiringKeySet set;
  set.expiring_set_insert(key("https://a.test/favicon.ico"), at(0s));
  set.expiring_set_insert(key("https://b.test/icon.png"), at(100s));
  struct Case {
    IconFailureKey key;
    std::chrono::seconds now;
    bool present;
  };
  // The hour's end is exclusive: a key inserted at 0 s is there at 3,599 s and gone at 3,600 s,
  // while b, inserted at 100 s, is still there at 3,699 s.
  for (const Case& c : {Case{key("https://a.test/favicon.ico"), 0s, true},
                        Case{key("https://a.test/favicon.ico"), 3'599s, true},
                        Case{key("https://a.test/favicon.ico"), 3'600s, false},
                        Case{key("https://a.test/favicon.ico", kProfileB), 10s, false},
                        Case{key("https://a.test/other.ico"), 10s, false},
                        Case{key("https://b.test/icon.png"), 3'699s, true}}) {
    EXPECT_EQ(set.expiring_set_contains(c.key, at(c.now)), c.present) << c.key.url << " at " << c.now.count();
  }

  // The end moves to 1,000 + 3,600 = 4,600 s, and the repeat adds no second entry.
  set.expiring_set_insert(key("https://a.test/favicon.ico"), at(1'000s));
  EXPECT_TRUE(set.expiring_set_contains(key("https://a.test/favicon.ico"), at(4'599s)));
  EXPECT_FALSE(set.expiring_set_contains(key("https://a.test/favicon.ico"), at(4'600s)));
  EXPECT_EQ(set.size(), 2u);

  // An insertion an hour after b's failure lets b go.
  set.expiring_set_insert(key("https://c.test/x.png"), at(3'700s));
  EXPECT_EQ(set.size(), 2u);
}

TEST(IconFailures, The513thKeyPushesOutTheOldest) {
  ExpiringKeySet set;
  for (std::size_t n = 0; n <= kIconFailureKeys; ++n) {
    // The loop runs one key past the limit. At 600 s even key 0 is within its hour, so only the
    // limit explains its absence.
    set.expiring_set_insert(key("https://s" + std::to_string(n) + ".test/favicon.ico"), at(1s * n));
  }
  EXPECT_EQ(set.size(), kIconFailureKeys);
  EXPECT_FALSE(set.expiring_set_contains(key("https://s0.test/favicon.ico"), at(600s)));
  EXPECT_TRUE(set.expiring_set_contains(key("https://s1.test/favicon.ico"), at(600s)));
  EXPECT_TRUE(set.expiring_set_contains(key("https://s512.test/favicon.ico"), at(600s)));
}

}  // namespace icon_failures_test
