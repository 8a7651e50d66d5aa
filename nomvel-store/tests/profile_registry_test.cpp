// The profile registry loaded from a real "meta.sqlite", the time-profile gate and the process generation.

#include <gtest/gtest.h>

#include <string>

#include "hub_fixture.hpp"

namespace nomvel::store {
namespace profile_registry_test {

using test_support::HubTest;

// The canonical id of the n-th test profile (n below 1,024).
std::string nth_profile(std::size_t n) {
  // The first 24 characters stay fixed and the last two hold n in base 32, the high digit first.
  // Thus 63 gives 1 and 31, the ending "1Z", and 999 gives 31 and 7, the ending "Z7". From 1,024
  // on, n / 32 would index past the 32 letters of the alphabet.
  std::string id = "01HZX3K5Q8M4N7P2R9S6T10000";
  id[24] = core::kCrockfordAlphabet[n / 32];
  id[25] = core::kCrockfordAlphabet[n % 32];
  return id;
}

class ProfileRegistryTest : public HubTest {
 protected:
  // Loads into a hub whose registry already holds one profile, so that a failure visibly keeps it.
  std::string load_failure() {
    StoreHubState hub = bare_hub();
    hub.profile_registry = {profile_id(nth_profile(999))};
    auto loaded = load_profile_registry(hub);
    // An unexpected success returns the empty text, which matches no expected refusal, so the
    // caller's comparison fails.
    if (loaded) return "";
    // Profile 999 is in none of the rows the tests insert, so finding it alone here proves that
    // the refused load neither cleared the set nor added to it.
    EXPECT_EQ(hub.profile_registry, ProfileRegistry{profile_id(nth_profile(999))});
    return test_support::failure_text(loaded);
  }
};

TEST_F(ProfileRegistryTest, SixtyFourProfilesLoad) {
  // The ids end in "00" to "1Z". 64 is the largest count that loads, because the 65 rows of the
  // next test are refused.
  for (std::size_t i = 0; i < 64; ++i) add_profile(nth_profile(i), static_cast<std::int64_t>(64 - i));
  StoreHubState hub = bare_hub();
  ASSERT_TRUE(load_profile_registry(hub).has_value());
  EXPECT_EQ(hub.profile_registry.size(), 64u);
  EXPECT_TRUE(hub.profile_registry.contains(profile_id(nth_profile(63))));
}

struct RegistryCase {
  const char* name;
  // Pasted unchanged after VALUES, so one case may hold many tuples.
  const char* rows;  // values of INSERT INTO profiles (id, name, kind, position)
  const char* failure;
};

TEST_F(ProfileRegistryTest, RefusalsKeepThePreviousRegistry) {
  std::string sixty_five;
  for (std::size_t i = 0; i < 65; ++i) sixty_five += (i ? "," : "") + ("('" + nth_profile(i) + "', 'P', 'named', 0)");
  // The first case keeps a pointer into sixty_five, which must stay unchanged until the loop ends.
  // Ids that are too long have a message of their own; the other malformed ones share one. A
  // leading 8 is refused because 26 characters of 5 bits make 130 bits while an id has 128, so the
  // first character can be 7 at most.
  const RegistryCase cases[] = {
      {"65 profiles", sixty_five.c_str(), "profile registry exceeds persistence limit"},
      {"lower case", "('01hzx3k5q8m4n7p2r9s6t1v0p1', 'P', 'named', 0)", "profile registry contains an invalid id"},
      {"25 characters", "('01HZX3K5Q8M4N7P2R9S6T1V0P', 'P', 'named', 0)", "profile registry contains an invalid id"},
      {"first character overflows", "('81HZX3K5Q8M4N7P2R9S6T1V0P1', 'P', 'named', 0)",
       "profile registry contains an invalid id"},
      {"27 characters", "('01HZX3K5Q8M4N7P2R9S6T1V0P11', 'P', 'named', 0)", "profile registry id exceeds limit"},
  };
  for (const auto& c : cases) {
    // Without this the 65 rows of the first case would stay and the count limit would hide the
    // refusal of each later id.
    sql("DELETE FROM profiles");
    sql(std::string("INSERT INTO profiles (id, name, kind, position) VALUES ") + c.rows);
    EXPECT_EQ(load_failure(), c.failure) << c.name;
  }
}

// With foreign keys enforced, SQLite deletes a table's rows before dropping it, which can touch or
// be stopped by tables that refer to it; hence enforcement goes off first.
TEST_F(ProfileRegistryTest, RepeatedIdTextIsADuplicate) {
  // The table's primary key keeps equal texts out, so the repeat is staged in a table without the key.
  sql("PRAGMA foreign_keys = OFF; DROP TABLE profiles;"
      "CREATE TABLE profiles (id TEXT, name TEXT, kind TEXT, position INTEGER);"
      "INSERT INTO profiles VALUES ('01HZX3K5Q8M4N7P2R9S6T1V0P1', 'A', 'named', 0), "
      "('01HZX3K5Q8M4N7P2R9S6T1V0P1', 'B', 'named', 1);");
  EXPECT_EQ(load_failure(), "profile registry contains duplicate ids");
}

TEST_F(ProfileRegistryTest, TimeProfileGate) {
  const std::string registered = nth_profile(1);
  const std::string degraded = nth_profile(2);
  add_profile(registered, 0);
  add_profile(degraded, 1);
  StoreHubState hub = open_hub();
  hub.degraded_profiles.insert(profile_id(degraded));

  auto connection = require_time_profile(hub, profile_id(registered));
  ASSERT_TRUE(connection.has_value()) << connection.error().display_text();
  // The gate hands out the address of the hub's own map entry, so the caller borrows the
  // connection and must not outlive that entry.
  EXPECT_EQ(*connection, &hub.profile_databases.at(profile_id(registered)));

  // A degraded profile and one that was never added get the same text, so a caller can't tell the
  // two apart by it.
  for (const std::string& refused : {degraded, nth_profile(3)}) {
    auto gate = require_time_profile(hub, profile_id(refused));
    ASSERT_FALSE(gate.has_value());
    EXPECT_EQ(test_support::failure_text(gate), "time profile unavailable");
  }
  // This profile's connection is already open from the call above, so the refusal must come from
  // the recovery check and not from a failed opening.
  hub.recovery_reason = "corrupt authoritative session snapshot";
  auto in_recovery = require_time_profile(hub, profile_id(registered));
  ASSERT_FALSE(in_recovery.has_value());
  EXPECT_EQ(test_support::failure_text(in_recovery), "time profile unavailable");
}

TEST(ProcessGeneration, MintedOncePerProcessAndNeverZero) {
  const core::Ulid first = process_generation();
  EXPECT_NE(first, core::Ulid{});
  EXPECT_EQ(process_generation(), first);
}

}  // namespace profile_registry_test
}  // namespace nomvel::store
