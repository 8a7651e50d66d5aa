// The session load command's four answers and the setting aside of an unrestorable session, on real files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "hub_fixture.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/store/session/session_commands.hpp"
#include "nomvel/store/session/session_commit.hpp"

namespace nomvel::store {
namespace session_commands_test {

using core::BoundedSessionState;
using test_support::failure_text;

// The two identifiers differ only in their last character, so kP1 sorts before kP2. The tests
// depend on that order when they check the sorted list of degraded profiles and which profile
// becomes the default.
constexpr const char* kP1 = "01HZX3K5Q8M4N7P2R9S6T1V0P1";
constexpr const char* kP2 = "01HZX3K5Q8M4N7P2R9S6T1V0P2";

// Returned through bound_session, because a save refuses a session that differs from its canonical
// form, and the loaded session is later compared with this same value.
BoundedSessionState two_profiles() {
  BoundedSessionState session;
  for (const char* id : {kP1, kP2}) {
    // The result of read_text is dereferenced unchecked, so the identifiers in the list have to be
    // valid ones.
    session.profiles.push_back({*core::ids::ProfileId::read_text(id), "P", core::ProfileKind::Named});
  }
  return core::bound_session(session);
}

class SessionCommandsTest : public test_support::HubTest {
 protected:
  // The hub is local, so it is gone before the caller opens its own on the same files. A failed
  // ASSERT_EQ leaves only this helper; the calling test goes on.
  void saved() {
    StoreHubState hub = open_hub();
    ASSERT_EQ(failure_text(save_authoritative_session(hub, two_profiles())), "");
  }
  // Matches by prefix alone, so numbered and ".partial" files count too. The order of the result
  // is whatever the directory gives, so a caller should not rely on it.
  std::vector<std::filesystem::path> recovered_files() {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path().filename().string().starts_with("recovered-session-")) out.push_back(entry.path());
    }
    return out;
  }
};

// The steps build on one another's files: nothing stored, a stored session, a stored session with
// a settings row missing, and settings rows with no session.
TEST_F(SessionCommandsTest, LoadAnswersItsFourOutcomes) {
  {
    // The inner scope closes this hub before the next step changes the files; the later blocks do
    // the same.
    StoreHubState hub = open_hub();
    EXPECT_TRUE(std::holds_alternative<NoSessionToRestore>(load_browser_session(hub)));
  }
  saved();
  {
    StoreHubState hub = open_hub();
    // Assigned as kP2, kP1 and expected back as kP1, kP2: the answer is in identifier order, not
    // in the order of assignment.
    hub.degraded_profiles = {profile_id(kP2), profile_id(kP1)};
    auto answer = load_browser_session(hub);
    ASSERT_TRUE(std::holds_alternative<SessionLoaded>(answer));
    const auto& loaded = std::get<SessionLoaded>(answer);
    EXPECT_EQ(loaded.session, two_profiles());
    EXPECT_EQ(loaded.settings.size(), 2u);
    EXPECT_EQ(loaded.degraded_profiles, (std::vector{profile_id(kP1), profile_id(kP2)}));
  }
  // Two profiles stay registered but only kP1 keeps a settings row, which is the mismatch the next
  // load finds.
  sql("DELETE FROM profile_blocker_settings WHERE profile_id = ?1", {kP2});
  {
    StoreHubState hub = open_hub();
    ::testing::internal::CaptureStderr();
    auto answer = load_browser_session(hub);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The mismatch set the session aside: the answer is recovery, not a failure.
    ASSERT_TRUE(std::holds_alternative<SessionNeedsRecovery>(answer));
    EXPECT_EQ(std::get<SessionNeedsRecovery>(answer).reason,
              "profile blocker settings do not exactly match the profile registry");
    // Setting a session aside writes nothing to stderr, unlike the failed load at the end of this
    // test.
    EXPECT_EQ(log, "");
  }
  // The blocker settings row of kP1 stays behind. The recovery row has to go as well, or the load
  // would meet the pending recovery from the step before.
  sql("DELETE FROM session_recovery; DELETE FROM session_snapshot; DELETE FROM profiles;");
  StoreHubState hub = open_hub();
  ::testing::internal::CaptureStderr();
  auto answer = load_browser_session(hub);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(std::holds_alternative<SessionLoadFailed>(answer));
  // failure_text takes a result, so the bare error is wrapped in a failed StoreResult first.
  EXPECT_EQ(failure_text(StoreResult<void>(std::unexpected(std::get<SessionLoadFailed>(answer).error))),
            "blocker settings exist without an authoritative session");
  EXPECT_TRUE(log.starts_with("store: session load failed: ")) << log;
}

// Two refusals: nothing is pending, and what is pending comes from a newer schema. Both are
// returned to the caller and logged.
TEST_F(SessionCommandsTest, ResolutionRefusals) {
  saved();
  {
    StoreHubState hub = open_hub();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(failure_text(resolve_session_recovery(hub)), "no session recovery is pending");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "store: setting the unrestorable session aside failed: Invalid parameter name: no session recovery is pending\n");
  }
  // Sessions are stored with schema version 2, so 3 stands for a newer one. The row has to exist
  // before the hub is opened, since opening is what fills recovery_reason.
  sql("INSERT INTO session_recovery (id, detected_at, reason, schema_version, data) "
      "VALUES (1, 1, 'authoritative session is newer than supported', 3, CAST('{}' AS BLOB))");
  StoreHubState hub = open_hub();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(failure_text(resolve_session_recovery(hub)), "authoritative session is newer than supported");
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("store: setting the unrestorable session aside failed: "));
  // A refused resolution writes no file and leaves the recovery pending.
  EXPECT_TRUE(recovered_files().empty());
  EXPECT_TRUE(hub.recovery_reason);
}

// Returns the whole content, or an empty text if the file cannot be opened, so comparing with a
// non-empty text also proves that the file exists.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream kept;
  kept << in.rdbuf();
  return kept.str();
}

// The wall clock's second of the manual clock, as the file names carry it.
constexpr std::int64_t kNow = 1'767'225'600;

TEST_F(SessionCommandsTest, UnrestorableSessionIsKeptInAFileAndReplacedByTheRegisteredProfiles) {
  saved();
  const std::string unreadable = "{\"profiles\": [ not json";
  // Version 2 is a supported one, so it is the text and not the version that makes the session
  // unrestorable.
  put_snapshot(2, unreadable);
  {
    StoreHubState hub = open_hub();
    // This load moves the session into recovery; the hub opened further down sees that through
    // recovery_reason.
    ASSERT_TRUE(std::holds_alternative<SessionNeedsRecovery>(load_browser_session(hub)));
  }
  // Declared before the hub that points to it, so it outlives that hub. It also fixes the second
  // used in the file name.
  platform::ManualClock clock;
  // The name of this second and its first suffix are taken: the next free suffix is used.
  const std::string base = dir_.string() + "/recovered-session-" + std::to_string(kNow);
  std::ofstream(base + ".json") << "older";
  std::ofstream(base + "-1.json") << "older";

  StoreHubState hub = open_hub();
  hub.clock = &clock;
  ASSERT_TRUE(hub.recovery_reason);
  auto answer = resolve_session_recovery(hub);
  ASSERT_TRUE(answer) << failure_text(answer);
  EXPECT_EQ(answer->path, base + "-2.json");
  ASSERT_TRUE(std::holds_alternative<SessionLoaded>(answer->answer));
  // Unreadable data describes nothing: every profile is "Profile", and the first becomes the default "Personal".
  BoundedSessionState expected;
  expected.profiles = {{profile_id(kP1), "Personal", core::ProfileKind::Default},
                       {profile_id(kP2), "Profile", core::ProfileKind::Named}};
  EXPECT_EQ(std::get<SessionLoaded>(answer->answer).session, expected);
  EXPECT_FALSE(hub.recovery_reason);

  // The set-aside text is kept byte for byte, although it is not valid JSON.
  EXPECT_EQ(file_text(base + "-2.json"), unreadable);
  EXPECT_FALSE(std::filesystem::exists(base + "-2.json.partial"));
  EXPECT_EQ(file_text(base + ".json"), "older");
  // lstat does not follow a symbolic link, so the mode belongs to the entry itself. The mask drops
  // the file type bits and leaves 0600, read and write for the owner only.
  struct stat info {};
  ASSERT_EQ(::lstat((base + "-2.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A second hub shows that the result is in the file and not just in the memory of the first.
  StoreHubState reopened = open_hub();
  EXPECT_FALSE(reopened.recovery_reason);
  EXPECT_EQ(SchemaTest::text(reopened.registry, "SELECT data FROM session_snapshot"),
            json::write_checked(expected).value());
  EXPECT_EQ(SchemaTest::text(reopened.registry, "SELECT CAST(count(*) AS TEXT) FROM session_recovery"), "0");
}

TEST_F(SessionCommandsTest, AFailedReplacementKeepsTheRecoveryAndIsLogged) {
  saved();
  put_snapshot(2, "[");
  {
    StoreHubState hub = open_hub();
    ASSERT_TRUE(std::holds_alternative<SessionNeedsRecovery>(load_browser_session(hub)));
  }
  // The trigger is added after the load above has set the session aside, so it is the write of the
  // replacement that fails.
  sql("CREATE TRIGGER refuse_snapshot BEFORE UPDATE ON session_snapshot BEGIN SELECT RAISE(ABORT, 'refused'); END");
  StoreHubState hub = open_hub();
  ::testing::internal::CaptureStderr();
  const auto answer = resolve_session_recovery(hub);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(log.starts_with("store: setting the unrestorable session aside failed: ")) << log;
  // Both the hub's reason and the stored row survive the failure, so the recovery is still
  // pending.
  EXPECT_EQ(hub.recovery_reason, "corrupt authoritative session snapshot");
  EXPECT_EQ(SchemaTest::text(hub.registry, "SELECT CAST(count(*) AS TEXT) FROM session_recovery"), "1");
}

struct DescribedCase {
  const char* name;
  const char* data;
  // Names and kinds of the three registered profiles, in identifier order ("D" default, "N" named).
  const char* names[3];
  // One letter for each entry of names, at the same index: "NDN" makes the second profile the
  // default.
  const char* kinds;
};

// Macros, because adjacent string literals join at compile time and constants of type const char*
// do not.
#define SCT_P1 "01HZX3K5Q8M4N7P2R9S6T1V0P1"
#define SCT_P2 "01HZX3K5Q8M4N7P2R9S6T1V0P2"
#define SCT_P3 "01HZX3K5Q8M4N7P2R9S6T1V0P3"

// An entry counts if it has a registered upper-case id, a name that is not blank and a kind. Names
// are trimmed, " Work " to "Work". The first counting entry of a profile wins, and so does the
// first one described as default: P2 comes before P3 in the third row, so P3 becomes named. With
// no default described, the lowest id takes that role and keeps its name if it has one, otherwise
// it is "Personal".
constexpr DescribedCase kDescribed[] = {
    {"nothing", "", {"Personal", "Profile", "Profile"}, "DNN"},
    {"not JSON", "{\"profiles\":[", {"Personal", "Profile", "Profile"}, "DNN"},
    {"the first described default is not the lowest id",
     R"({"profiles":[{"id":")" SCT_P2 R"(","name":" Work ","kind":"default"},)"
     R"({"id":")" SCT_P3 R"(","name":"Home","kind":"Default"},{"id":")" SCT_P1 R"(","name":"Me","kind":"Named"}]})",
     {"Me", "Work", "Home"},
     "NDN"},
    {"no default described: the first is default and keeps its name",
     R"({"profiles":[{"id":")" SCT_P1 R"(","name":"Me","kind":"Named"}]})", {"Me", "Profile", "Profile"}, "DNN"},
    {"descriptions that do not count", R"({"v":2,"profiles":[1,{"id":")" SCT_P1 R"(","name":"   ","kind":"default"},)"
     R"({"id":"01hzx3k5q8m4n7p2r9s6t1v0p2","name":"Lower","kind":"default"},)"
     R"({"id":")" SCT_P3 R"(","name":"No kind"},{"id":"01HZX3K5Q8M4N7P2R9S6T1V0P9","name":"Gone","kind":"default"}]})",
     {"Personal", "Profile", "Profile"},
     "DNN"},
    {"a profile described twice takes its first entry in array order",
     R"({"profiles":[{"id":")" SCT_P2 R"(","name":"First","kind":"default"},)"
     R"({"id":")" SCT_P2 R"(","name":"Second","kind":"Named"},{"id":")" SCT_P2 R"(","name":" ","kind":"Named"}]})",
     {"Profile", "First", "Profile"},
     "NDN"},
    {"an entry that describes nothing does not hide a later one",
     R"({"profiles":[{"id":")" SCT_P1 R"(","name":"","kind":"default"},)"
     R"({"id":")" SCT_P1 R"(","name":"Later","kind":"Named"}]})",
     {"Later", "Profile", "Profile"},
     "DNN"},
    {"profiles that are not an array", R"({"profiles":{"id":")" SCT_P1 R"("}})", {"Personal", "Profile", "Profile"},
     "DNN"},
};

TEST(ReplacementSession, RegisteredProfilesTakeWhatTheDataDescribes) {
  ProfileRegistry registered;
  // Inserted as P3, P1, P2, while the results are checked as P1, P2, P3: the order comes from the
  // identifiers.
  for (const char* id : {SCT_P3, SCT_P1, SCT_P2}) registered.insert(*core::ids::ProfileId::read_text(id));
  for (const auto& c : kDescribed) {
    SCOPED_TRACE(c.name);
    // A row without any characters is passed as nullopt, the case where there is no data at all.
    const auto session =
        replacement_session(registered, *c.data ? std::optional<std::string_view>(c.data) : std::nullopt);
    ASSERT_EQ(session.profiles.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(session.profiles[i].name, c.names[i]) << i;
      EXPECT_EQ(session.profiles[i].kind,
                c.kinds[i] == 'D' ? core::ProfileKind::Default : core::ProfileKind::Named) << i;
    }
    // Only profiles are carried over: spaces, items, the active space and splits stay empty
    // whatever the data holds.
    EXPECT_TRUE(session.spaces.empty() && session.items.empty() && !session.active_space && !session.splits);
  }
}

}  // namespace session_commands_test
}  // namespace nomvel::store
