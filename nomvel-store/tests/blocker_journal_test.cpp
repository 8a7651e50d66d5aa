// The blocker settings, the site preferences and the profile deletion journal read from a real "meta.sqlite", and
// how each binds to the profile registry and the authoritative session.

#include <gtest/gtest.h>

#include <string>

#include "hub_fixture.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/store/session/blocker_settings.hpp"
#include "nomvel/store/session/deletion_journal.hpp"

namespace nomvel::store {
namespace blocker_journal_test {

using test_support::failure_text;

// The ids ascend from kP1 to kP4, which the checks on sorted results rely on.
constexpr const char* kP1 = "01HZX3K5Q8M4N7P2R9S6T1V0P1";
constexpr const char* kP2 = "01HZX3K5Q8M4N7P2R9S6T1V0P2";
constexpr const char* kP3 = "01HZX3K5Q8M4N7P2R9S6T1V0P3";
constexpr const char* kP4 = "01HZX3K5Q8M4N7P2R9S6T1V0P4";
constexpr const char* kSpace = "01HZX3K5Q8M4N7P2R9S6T1V0SA";

std::string nth_id(std::size_t n) {
  std::string id = "01HZX3K5Q8M4N7P2R9S6T10000";
  // The last two characters are n in base 32, so n has to stay below 1,024: n = 33 ends in 11. The
  // two zeros before them keep these ids apart from the constants above.
  id[24] = core::kCrockfordAlphabet[n / 32];
  id[25] = core::kCrockfordAlphabet[n % 32];
  return id;
}

std::string settings_sql(std::string_view id) {
  // The closing semicolon lets a test join several of these into one script.
  return "INSERT INTO profile_blocker_settings (profile_id, revision, enabled) VALUES ('" + std::string(id) +
         "', 1, 1);";
}
// The journal's own checks would keep the bad rows out; they are off while the rows go in.
std::string journal_sql(std::string_view id, std::int64_t verified, std::string_view process) {
  return "PRAGMA ignore_check_constraints = ON; INSERT INTO profile_deletion_journal (profile_id, authorized_at, "
         "native_erasure_verified, local_unlink_completed, local_unlink_process) VALUES ('" + std::string(id) +
         "', 5, " + std::to_string(verified) + ", " +
         (process.empty() ? "0, NULL" : "1, '" + std::string(process) + "'") + ");";
}

class BlockerJournalTest : public test_support::HubTest {
 protected:
  void add_settings(std::string_view id) { sql(settings_sql(id)); }
  void three_profiles() {
    // Inserted out of order, so that a sorted result can't be just the order of insertion.
    for (const char* id : {kP3, kP1, kP2}) {
      add_profile(id, 0);
      add_settings(id);
    }
  }
  // A canonical session of the profiles given, the first owning one space.
  static std::string session_text(std::initializer_list<const char*> profiles) {
    // The list must not be empty, since the space takes its owner from the first profile. Going
    // through bound_session() and the checked writer gives the text in the form the store expects
    // to read.
    core::BoundedSessionState session;
    for (const char* id : profiles) session.profiles.push_back({*core::ids::ProfileId::read_text(id), "P", core::ProfileKind::Named});
    session.spaces.push_back({*core::ids::SpaceId::read_text(kSpace), session.profiles.front().id, "Home", {}});
    return json::write_checked(core::bound_session(session)).value();
  }
};

TEST_F(BlockerJournalTest, SettingsLoadSortedAndMatchTheRegistry) {
  three_profiles();
  StoreHubState hub = open_hub();
  auto settings = load_profile_blocker_settings(hub.registry, hub.profile_registry);
  ASSERT_TRUE(settings) << failure_text(settings);
  ASSERT_EQ(settings->size(), 3u);
  EXPECT_EQ((*settings)[0].profile.to_string(), kP1);
  EXPECT_EQ((*settings)[2].profile.to_string(), kP3);
  EXPECT_TRUE((*settings)[0].enabled);
}

TEST_F(BlockerJournalTest, SettingsRefusals) {
  std::string sixty_five;
  // Together with the three rows of three_profiles() these make 65.
  for (std::size_t i = 0; i < 62; ++i) sixty_five += settings_sql(nth_id(i));
  // Each stage is applied on top of three matching profiles and settings. Some break two rules,
  // and the text shows which is checked first: the 62 added rows aren't registered either, yet the
  // limit is reported, and the lower-case id is reported as invalid and not as a mismatch.
  const struct {
    const char* name;
    std::string stage;
    const char* failure;
  } cases[] = {
      {"a row too many", settings_sql(kP4), "profile blocker settings do not exactly match the profile registry"},
      {"a row missing", "DELETE FROM profile_blocker_settings WHERE profile_id = '" + std::string(kP2) + "'",
       "profile blocker settings do not exactly match the profile registry"},
      {"revision 0", "PRAGMA ignore_check_constraints = ON; UPDATE profile_blocker_settings SET revision = 0",
       "profile blocker settings contain an invalid revision"},
      {"enabled 2", "PRAGMA ignore_check_constraints = ON; UPDATE profile_blocker_settings SET enabled = 2",
       "profile blocker settings contain an invalid enabled state"},
      {"65 rows", sixty_five, "profile blocker settings exceed persistence limit"},
      {"lower-case id", settings_sql("01hzx3k5q8m4n7p2r9s6t1v0p4"), "profile blocker settings contain an invalid id"},
  };
  for (const auto& c : cases) {
    // Both tables are emptied, so that no case sees rows staged by the one before it.
    sql("DELETE FROM profile_blocker_settings; DELETE FROM profiles;");
    three_profiles();
    sql(c.stage);
    // The hub is opened after the stage, so that the registry and the settings it loads reflect
    // the staged rows.
    StoreHubState hub = open_hub();
    EXPECT_EQ(failure_text(load_profile_blocker_settings(hub.registry, hub.profile_registry)), c.failure) << c.name;
  }
}

TEST_F(BlockerJournalTest, SitePreferencesPayloadBoundsAndRevision) {
  add_profile(kP1, 0);
  // Replaces the row, so there is one at most. `revision` goes into the column and may differ from
  // the one inside the payload, which is what the binding check needs. The payload is placed in
  // the SQL unescaped and so must not contain a single quote.
  const auto put = [&](std::int64_t revision, const std::string& payload) {
    sql("PRAGMA ignore_check_constraints = ON; DELETE FROM profile_blocker_sites;");
    sql("PRAGMA ignore_check_constraints = ON;"
        "INSERT INTO profile_blocker_sites (profile_id, revision, payload) VALUES ('" + std::string(kP1) + "', " +
        std::to_string(revision) + ", '" + payload + "')");
  };
  const auto load = [&] {
    StoreHubState hub = open_hub();
    return load_blocker_site_preferences(hub.registry, profile_id(kP1));
  };
  {
    // Before the first put() there is no row at all, and that is reported as a kind of its own,
    // apart from an invalid payload.
    StoreHubState hub = open_hub();
    auto none = load_blocker_site_preferences(hub.registry, profile_id(kP1));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), StoreError::Kind::NoRow);
  }
  const std::string document = R"({"version":1,"revision":6,"next_hide_id":1,"paused":[],"hides":[]})";
  // JSON allows trailing white space, so the padding brings the payload to exactly 2,097,152 bytes
  // without changing its meaning. One space more goes over the limit.
  const std::string padded = document + std::string(2'097'152 - document.size(), ' ');
  put(6, padded);
  auto at_limit = load();
  ASSERT_TRUE(at_limit) << failure_text(at_limit);
  EXPECT_EQ(at_limit->revision, 6);
  put(6, padded + " ");
  EXPECT_EQ(failure_text(load()), "blocker site preferences exceed byte budget");
  // An empty payload is outside the budget as well, so it gets the same text as one that is too
  // long.
  put(6, "");
  EXPECT_EQ(failure_text(load()), "blocker site preferences exceed byte budget");
  // The payload is well formed but says revision 5 while the column says 6.
  put(6, R"({"version":1,"revision":5,"next_hide_id":1,"paused":[],"hides":[]})");
  EXPECT_EQ(failure_text(load()), "blocker site revision does not bind its payload");
  // The revisions agree here, so it is the missing fields that make the payload invalid.
  put(6, R"({"version":1,"revision":6})");
  EXPECT_EQ(failure_text(load()), "blocker site preferences are invalid");
}

TEST_F(BlockerJournalTest, SettingsAgainstTheSession) {
  {
    StoreHubState hub = open_hub();
    // With neither settings nor a session there is nothing to compare: the call succeeds with an
    // empty value.
    auto nothing = check_blocker_settings_session(hub);
    ASSERT_TRUE(nothing) << failure_text(nothing);
    EXPECT_FALSE(*nothing);
  }
  // One settings row without a session is already an error, unlike the empty store above.
  add_settings(kP1);
  {
    StoreHubState hub = open_hub();
    EXPECT_EQ(failure_text(check_blocker_settings_session(hub)), "blocker settings exist without an authoritative session");
  }
  add_profile(kP1, 0);
  // Kept in a variable because the end of the test compares the recovered session with exactly
  // this text.
  const std::string text = session_text({kP1});
  put_snapshot(2, text);
  {
    StoreHubState hub = open_hub();
    auto both = check_blocker_settings_session(hub);
    ASSERT_TRUE(both && *both) << failure_text(both);
    EXPECT_EQ((*both)->settings.size(), 1u);
  }
  // The settings no longer match: the session is set aside for recovery and the blocker failure is returned.
  sql("DELETE FROM profile_blocker_settings");
  {
    StoreHubState hub = open_hub();
    EXPECT_EQ(failure_text(check_blocker_settings_session(hub)),
              "profile blocker settings do not exactly match the profile registry");
    // The reason is also left in the hub, so code that looks only at the hub can tell that
    // recovery is on.
    EXPECT_EQ(hub.recovery_reason, "profile blocker settings do not exactly match the profile registry");
  }
  Connection registry = open_store("meta.sqlite");
  // The session was moved aside byte for byte, not written anew.
  EXPECT_EQ(SchemaTest::text(registry, "SELECT CAST(data AS TEXT) FROM session_recovery WHERE id = 1"), text);
}

// ---- The deletion journal ----

TEST_F(BlockerJournalTest, JournalLimitsAndRules) {
  // The generation of the running process, in canonical text, stands for a valid unlink entry.
  const std::string generation = core::format_ulid(process_generation());
  std::string sixty_four;
  for (std::size_t i = 0; i < 64; ++i) sixty_four += journal_sql(nth_id(i), 0, "");
  // An empty failure text means that the journal loads. The cases come in pairs around a rule: 64
  // rows pass and 65 don't, and an unlink passes with native proof and not without. The lower-case
  // generation comes with proof, so that its spelling is the only thing wrong.
  const struct {
    const char* name;
    std::string stage;
    const char* failure;
  } cases[] = {
      {"64 rows", sixty_four, ""},
      {"65 rows", sixty_four + journal_sql(kP4, 0, ""), "profile deletion journal exceeds persistence limit"},
      {"unlinked without native proof", journal_sql(kP2, 0, generation),
       "profile deletion journal completed local unlink without native proof"},
      {"unlinked with native proof", journal_sql(kP2, 1, generation), ""},
      {"a registered id", journal_sql(kP1, 0, ""), "profile deletion journal overlaps active registry"},
      {"a lower-case generation", journal_sql(kP2, 1, "01hzx3k5q8m4n7p2r9s6t1v0p1"),
       "profile deletion journal has invalid process generation"},
      {"native state 2", journal_sql(kP2, 2, ""), "profile deletion journal has invalid native-erasure state"},
  };
  // Registered once for all cases, since the loop clears only the journal. It makes the entry for
  // kP1 an overlap, while the other ids stay unregistered.
  add_profile(kP1, 0);
  for (const auto& c : cases) {
    sql("DELETE FROM profile_deletion_journal");
    sql(c.stage);
    StoreHubState hub = open_hub();
    EXPECT_EQ(failure_text(load_profile_deletion_journal(hub)), c.failure) << c.name;
  }
}

TEST_F(BlockerJournalTest, JournalNeedsAValidSession) {
  // kP2 has neither native proof nor an unlink. kP3 has both, with the unlink done by the running
  // process.
  sql(journal_sql(kP2, 0, "") + journal_sql(kP3, 1, core::format_ulid(process_generation())));
  {
    StoreHubState hub = open_hub();
    // Journal entries need a session to be checked against, even though each of them is valid in
    // itself.
    EXPECT_EQ(failure_text(check_deletion_journal_session(hub)),
              "profile deletion journal has no valid authoritative session");
  }
  add_profile(kP1, 0);
  add_settings(kP1);
  // The session names only kP1, so neither journal entry clashes with an active profile.
  put_snapshot(2, session_text({kP1}));
  StoreHubState hub = open_hub();
  auto pending = check_deletion_journal_session(hub);
  ASSERT_TRUE(pending) << failure_text(pending);
  ASSERT_EQ(pending->size(), 1u);  // the unlinked entry is done locally
  EXPECT_EQ(pending->front(), std::pair(profile_id(kP2), false));
  // kP3 is missing here because its native erasure is verified, while the list above leaves it out
  // for its unlink.
  EXPECT_EQ(*list_unverified_profile_deletions(hub), std::vector{profile_id(kP2)});
}

}  // namespace blocker_journal_test
}  // namespace nomvel::store
