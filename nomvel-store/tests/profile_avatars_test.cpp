// Profile avatars, run by their handlers on a real, migrated profile registry file.
#include "nomvel/store/hub/profile_avatars.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "profile_hub_fixture.hpp"

namespace nomvel::store {
namespace profile_avatars_test {

using core::ids::ProfileId;
using test_support::ProfileHubTest;

class ProfileAvatars : public ProfileHubTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, because adding the row already needs the hub's registry
    // connection.
    ProfileHubTest::SetUp();
    add_profile_row(profile_.to_string());
  }
  Connection& registry() { return hub().registry_connection(); }
  // Adds the database row alone; the set of registered profiles in the hub's state is separate,
  // and tests that save for another profile must fill it themselves. The position is the current
  // row count, so a new row goes after the existing ones.
  void add_profile_row(const std::string& id) {
    run(registry(), fmt::format("INSERT INTO profiles (id, name, kind, position) VALUES ('{}', 'P', 'named', "
                                "(SELECT count(*) FROM profiles))",
                                id));
  }
  // The handler takes the photo as a pointer, where null means no photo at all, which differs from
  // a photo of zero bytes. The pointer refers to this function's own copy and is good for the
  // length of the call.
  bool save(const ProfileAvatar& avatar, std::optional<Bytes> photo = std::nullopt) {
    return run_save_profile_avatar(hub(), avatar, photo ? &*photo : nullptr);
  }
  ProfileAvatar avatar(AvatarStyle style = AvatarStyle::initials, std::uint32_t revision = 1) const {
    return {profile_, style, 3, 5, revision};
  }
};

TEST_F(ProfileAvatars, SavesAreCheckedAgainstTheAvatarsRules) {
  struct Case {
    const char* name;
    AvatarStyle style;
    std::uint8_t color;
    std::uint8_t symbol;
    std::uint32_t revision;
    // No value means that no photo is passed, while 0 passes an empty one. Both are refused for
    // the photo style, but by different routes.
    std::optional<std::size_t> photo_bytes;
    bool stored;
  };
  constexpr std::uint32_t kMaxRevision = std::numeric_limits<std::uint32_t>::max();
  // The rows stand on both sides of each limit: colour 9 and 10, symbol 15 and 16, photo sizes
  // 65,536 and 65,537, and revisions 0 and 1 up to the largest 32-bit number.
  constexpr Case kCases[] = {
      {"initials", AvatarStyle::initials, 9, 15, 1, std::nullopt, true},
      {"largest revision", AvatarStyle::symbol, 0, 0, kMaxRevision, std::nullopt, true},
      {"photo of 65,536 bytes", AvatarStyle::photo, 1, 1, 2, 65'536, true},
      {"photo of 65,537 bytes", AvatarStyle::photo, 1, 1, 2, 65'537, false},
      {"empty photo", AvatarStyle::photo, 1, 1, 2, 0, false},
      {"photo style without a photo", AvatarStyle::photo, 1, 1, 2, std::nullopt, false},
      {"symbol style with a photo", AvatarStyle::symbol, 1, 1, 2, 10, false},
      {"revision 0", AvatarStyle::initials, 1, 1, 0, std::nullopt, false},
      {"colour 10", AvatarStyle::initials, 10, 1, 1, std::nullopt, false},
      {"symbol 16", AvatarStyle::initials, 1, 16, 1, std::nullopt, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Without this, a row stored by an earlier case would be counted for a later case that must
    // store nothing.
    run(registry(), "DELETE FROM profile_avatars");
    const ProfileAvatar a{profile_, c.style, c.color, c.symbol, c.revision};
    const std::optional<Bytes> photo = c.photo_bytes ? std::optional(Bytes(*c.photo_bytes, 0xAB)) : std::nullopt;
    // The rule check is called by itself first and the whole save after it, so that the two are
    // shown to agree for each case.
    const auto checked = check_profile_avatar(a, photo ? &*photo : nullptr);
    EXPECT_EQ(checked.has_value(), c.stored);
    if (!checked) {
      EXPECT_EQ(checked.error().display_text(), store_error_text("invalid profile avatar").display_text());
    }
    EXPECT_EQ(save(a, photo), c.stored);
    EXPECT_EQ(run_list_profile_avatars(hub()).size(), c.stored ? 1u : 0u);
    if (c.stored) {
      EXPECT_EQ(run_list_profile_avatars(hub())[0], a);
    }
    // A stored avatar without a photo also reads back as nothing, because `photo` is empty in that
    // case.
    EXPECT_EQ(run_read_profile_photo(hub(), profile_), c.stored ? photo : std::nullopt);
  }
}

TEST_F(ProfileAvatars, SwitchingFromAPhotoClearsIt) {
  const Bytes photo(100, 1);
  ASSERT_TRUE(save(avatar(AvatarStyle::photo, 7), photo));
  EXPECT_EQ(run_read_profile_photo(hub(), profile_), photo);
  // The revision is stored as given, even when lower.
  ASSERT_TRUE(save(avatar(AvatarStyle::initials, 3)));
  // Saving another style must remove the old photo bytes too, not merely stop showing them.
  EXPECT_FALSE(run_read_profile_photo(hub(), profile_));
  EXPECT_EQ(run_list_profile_avatars(hub()), std::vector<ProfileAvatar>{avatar(AvatarStyle::initials, 3)});
  // A deleted profile takes its avatar with it.
  run(registry(), fmt::format("DELETE FROM profiles WHERE id = '{}'", profile_.to_string()));
  // Nothing deleted the avatar row directly; it went together with the profile row.
  EXPECT_TRUE(run_list_profile_avatars(hub()).empty());
}

TEST_F(ProfileAvatars, TheListingLeavesOutRowsThatBreakTheRules) {
  const ProfileId other = ProfileId::generate();
  add_profile_row(other.to_string());
  // Saves are refused for an unregistered profile, so the database row alone would not let the
  // second avatar be stored.
  state_->registered.insert(other);
  add_profile_row("01arz3ndektsv4rrffq69g5fav");  // lower case: not canonical
  ASSERT_TRUE(save(avatar()));
  ASSERT_TRUE(save({other, AvatarStyle::symbol, 9, 15, 4}));
  // Rows that older or foreign writers may have left, past the table's own checks.
  run(registry(), "PRAGMA ignore_check_constraints = ON");
  // Two broken rows result: one whose profile id is not canonical, and the fixture profile's own,
  // whose colour 12 is past the limit of 9.
  run(registry(), fmt::format("INSERT INTO profile_avatars VALUES ('01arz3ndektsv4rrffq69g5fav', 'initials', 1, 1, 1, "
                              "NULL); UPDATE profile_avatars SET color = 12 WHERE profile_id = '{}'",
                              profile_.to_string()));
  run(registry(), "PRAGMA ignore_check_constraints = OFF");
  const ProfileAvatar kept{other, AvatarStyle::symbol, 9, 15, 4};
  EXPECT_EQ(run_list_profile_avatars(hub()), std::vector<ProfileAvatar>{kept});
  run(registry(), "PRAGMA ignore_check_constraints = ON");
  // The colour is made valid again so that the unknown style is now the one reason to leave this
  // row out.
  run(registry(), fmt::format("UPDATE profile_avatars SET color = 1, style = 'emoji' WHERE profile_id = '{}'",
                              profile_.to_string()));
  run(registry(), "PRAGMA ignore_check_constraints = OFF");
  EXPECT_EQ(run_list_profile_avatars(hub()).size(), 1u);
}

TEST_F(ProfileAvatars, SavesNeedARegisteredProfileOutsideRecoveryAndReadsDoNot) {
  const Bytes photo(10, 2);
  ASSERT_TRUE(save(avatar(AvatarStyle::photo), photo));
  // Everything written to the log in this block is collected, because refusals are expected to be
  // silent.
  const std::string log = logged([&] {
    // Recovery blocks the save but not the listing or the photo, which must still show what was
    // stored before.
    state_->recovery = true;
    EXPECT_FALSE(save(avatar(AvatarStyle::initials, 2)));
    EXPECT_EQ(run_list_profile_avatars(hub()).size(), 1u);
    EXPECT_EQ(run_read_profile_photo(hub(), profile_), photo);
    state_->recovery = false;

    const ProfileId fresh = ProfileId::generate();
    // The new profile has a row but is not registered yet. The save is refused both without a
    // pending session and when the pending session's commit fails.
    add_profile_row(fresh.to_string());
    EXPECT_FALSE(save({fresh, AvatarStyle::initials, 0, 0, 1}));
    hub().set_pending_session_commit([] { return false; });
    EXPECT_FALSE(save({fresh, AvatarStyle::initials, 0, 0, 1}));
    // The pending session registers the new profile: the save goes on after its commit.
    hub().set_pending_session_commit([&] {
      // Registration is looked at again after the commit, so a profile that arrives with the
      // pending session can have its avatar saved at once.
      state_->registered.insert(fresh);
      return true;
    });
    EXPECT_TRUE(save({fresh, AvatarStyle::initials, 0, 0, 1}));
  });
  EXPECT_EQ(log, "");
  EXPECT_EQ(run_list_profile_avatars(hub()).size(), 2u);
}

}  // namespace profile_avatars_test
}  // namespace nomvel::store
