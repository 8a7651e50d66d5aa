/*
 * Checks two small bounded collections: an ordered set of at most three active profiles, and a
 * list of at most 64 pending installations. The set changes only through its add and remove
 * functions, whose results tell whether the profile is in the set or was taken out. Pending
 * installations are handed out as shared pointers, and a place is given back when the holder lets
 * go of its record.
 */
#include <gtest/gtest.h>

#include <vector>

#include "nomvel/core/extensions/profiles.hpp"

namespace extensions_profiles_test {

using namespace nomvel::core;
using namespace nomvel::core::extensions;

// Ids share the same high half and differ only in the low half, so distinct values of n give
// distinct profiles.
ids::ProfileId profile(std::uint64_t n) { return ids::ProfileId(Ulid{0x0191'0000'0000'0000, n}); }

std::vector<ids::ProfileId> listed(const ActiveExtensionProfiles& set) {
  return {set.profiles().begin(), set.profiles().end()};
}

TEST(ActiveExtensionProfiles, HoldsAtMostThreeInInsertionOrder) {
  ActiveExtensionProfiles set;
  // The order 3, 1, 2 is deliberately unsorted, so a set that sorted its ids would fail the
  // comparison below.
  for (std::uint64_t n : {3, 1, 2}) EXPECT_TRUE(add_active_extension_profile(set, profile(n)));
  const std::vector<ids::ProfileId> full = {profile(3), profile(1), profile(2)};

  EXPECT_FALSE(add_active_extension_profile(set, profile(4)));
  EXPECT_EQ(listed(set), full);
  EXPECT_FALSE(has_active_extension_profile(set, profile(4)));

  // The set is full here, so membership must be looked up before capacity; the other way round,
  // this call would be refused.
  EXPECT_TRUE(add_active_extension_profile(set, profile(1)));  // already there: nothing changes
  EXPECT_EQ(listed(set), full);
}

TEST(ActiveExtensionProfiles, RemovalKeepsTheOthersInOrder) {
  ActiveExtensionProfiles set;
  for (std::uint64_t n : {1, 2, 3}) add_active_extension_profile(set, profile(n));

  // Removal returns true only if the profile was present, so taking out the same one twice gives
  // true and then false.
  EXPECT_FALSE(remove_active_extension_profile(set, profile(9)));
  EXPECT_TRUE(remove_active_extension_profile(set, profile(1)));
  EXPECT_EQ(listed(set), (std::vector{profile(2), profile(3)}));
  EXPECT_FALSE(has_active_extension_profile(set, profile(1)));
  EXPECT_FALSE(remove_active_extension_profile(set, profile(1)));

  // The freed place takes a new profile at the end.
  EXPECT_TRUE(add_active_extension_profile(set, profile(4)));
  EXPECT_EQ(listed(set), (std::vector{profile(2), profile(3), profile(4)}));
}

TEST(PendingInstallations, SixtyFifthIsRefusedUntilOneIsReleased) {
  PendingInstallations list;
  // These pointers keep the installations pending. Dropping one is enough to free its place, with
  // no separate release call.
  std::vector<std::shared_ptr<PendingInstallation>> held;
  for (std::uint64_t n = 0; n < 64; ++n) {
    held.push_back(add_pending_installation(list, "/data/webext", profile(n)));
    ASSERT_TRUE(held.back()) << n;
    EXPECT_TRUE(held.back()->live);
  }
  // Profiles 0 to 63 occupy all 64 places. A refusal is reported as a null pointer, and profile 64
  // is new, so repetition is not the cause.
  EXPECT_EQ(add_pending_installation(list, "/data/webext", profile(64)), nullptr);

  held.erase(held.begin() + 10);  // that installation ended
  EXPECT_EQ(list.pending(), 63u);
  EXPECT_NE(add_pending_installation(list, "/data/webext", profile(64)), nullptr);
}

TEST(PendingInstallations, MatchesSameFolderAndProfileWhileLive) {
  PendingInstallations list;
  const auto record = add_pending_installation(list, "/home/u/.local/share/nomvel/webext", profile(1));
  ASSERT_TRUE(record);
  struct Case {
    const char* folder;
    std::uint64_t profile;
    bool matches;
  };
  // Folders are compared component by component, so a doubled slash makes no difference, while
  // letter case, a missing root or one component more or less does. The profile must match as
  // well.
  const Case cases[] = {
      {"/home/u/.local/share/nomvel/webext", 1, true},
      {"/home/u/.local//share/nomvel/webext", 1, true},   // same components
      {"/home/u/.local/share/nomvel/WebExt", 1, false},   // components compare exactly
      {"/home/u/.local/share/nomvel/webext/x", 1, false},
      {"/home/u/.local/share/nomvel", 1, false},
      {"home/u/.local/share/nomvel/webext", 1, false},    // relative
      {"/home/u/.local/share/nomvel/webext", 2, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pending_installation_matches(*record, c.folder, profile(c.profile)), c.matches) << c.folder;
  }

  // The flag is cleared through the shared record, and the match reads it on each call: the same
  // folder and profile that matched in the first row now do not.
  record->live = false;  // the profile went away while the installation ran
  EXPECT_FALSE(pending_installation_matches(*record, "/home/u/.local/share/nomvel/webext", profile(1)));
}

}  // namespace
