// The session load command's four answers and the setting aside of an unrestorable session, on real files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "hub_fixture.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/store/session/session_commands.hpp"
#include "nomvel/store/session/session_commit.hpp"

namespace nomvel::store {
namespace session_commands_test {

using core::BoundedSessionState;
using test_support::failure_text;

constexpr const char* kP1 = "01HZX3K5Q8M4N7P2R9S6T1V0P1";
constexpr const char* kP2 = "01HZX3K5Q8M4N7P2R9S6T1V0P2";

BoundedSessionState two_profiles() {
  BoundedSessionState session;
  for (const char* id : {kP1, kP2}) {
    session.profiles.push_back({*core::ids::ProfileId::read_text(id), "P", core::ProfileKind::Named});
  }
  return core::bound_session(session);
}

class SessionCommandsTest : public test_support::HubTest {
 protected:
  void saved() {
    StoreHubState hub = open_hub();
    ASSERT_EQ(failure_text(save_authoritative_session(hub, two_profiles())), "");
  }
  std::vector<std::filesystem::path> recovered_files() {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path().filename().string().starts_with("recovered-session-")) out.push_back(entry.path());
    }
    return out;
  }
};

TEST_F(SessionCommandsTest, LoadAnswersItsFourOutcomes) {
  {
    StoreHubState hub = open_hub();
    EXPECT_TRUE(std::holds_alternative<NoSessionToRestore>(load_browser_session(hub)));
  }
  saved();
  {
    StoreHubState hub = open_hub();
    hub.degraded_profiles = {profile_id(kP2), profile_id(kP1)};
    auto answer = load_browser_session(hub);
    ASSERT_TRUE(std::holds_alternative<SessionLoaded>(answer));
    const auto& loaded = std::get<SessionLoaded>(answer);
    EXPECT_EQ(loaded.session, two_profiles());
    EXPECT_EQ(loaded.settings.size(), 2u);
    EXPECT_EQ(loaded.degraded_profiles, (std::vector{profile_id(kP1), profile_id(kP2)}));
  }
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
    EXPECT_EQ(log, "");
  }
  sql("DELETE FROM session_recovery; DELETE FROM session_snapshot; DELETE FROM profiles;");
  StoreHubState hub = open_hub();
  ::testing::internal::CaptureStderr();
  auto answer = load_browser_session(hub);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(std::holds_alternative<SessionLoadFailed>(answer));
  EXPECT_EQ(failure_text(StoreResult<void>(std::unexpected(std::get<SessionLoadFailed>(answer).error))),
            "blocker settings exist without an authoritative session");
  EXPECT_TRUE(log.starts_with("store: session load failed: ")) << log;
}

TEST_F(SessionCommandsTest, ResolutionRefusals) {
  saved();
  {
    StoreHubState hub = open_hub();
    EXPECT_EQ(failure_text(resolve_session_recovery(hub, two_profiles())), "no session recovery is pending");
  }
  sql("INSERT INTO session_recovery (id, detected_at, reason, schema_version, data) "
      "VALUES (1, 1, 'authoritative session is newer than supported', 3, CAST('{}' AS BLOB))");
  StoreHubState hub = open_hub();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(failure_text(resolve_session_recovery(hub, two_profiles())), "authoritative session is newer than supported");
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("store: setting the unrestorable session aside failed: "));
  EXPECT_TRUE(recovered_files().empty());
  EXPECT_TRUE(hub.recovery_reason);
}

TEST_F(SessionCommandsTest, UnrestorableSessionIsKeptInAFileAndReplaced) {
  saved();
  const std::string unreadable = "{\"profiles\": [ not json";
  put_snapshot(2, unreadable);
  {
    StoreHubState hub = open_hub();
    ASSERT_TRUE(std::holds_alternative<SessionNeedsRecovery>(load_browser_session(hub)));
  }
  StoreHubState hub = open_hub();
  ASSERT_TRUE(hub.recovery_reason);
  auto answer = resolve_session_recovery(hub, two_profiles());
  ASSERT_TRUE(answer) << failure_text(answer);
  ASSERT_TRUE(std::holds_alternative<SessionLoaded>(*answer));
  EXPECT_EQ(std::get<SessionLoaded>(*answer).session, two_profiles());
  EXPECT_FALSE(hub.recovery_reason);

  const auto files = recovered_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().ends_with(".json")) << files[0];
  std::ifstream in(files[0]);
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), unreadable);
  struct stat info {};
  ASSERT_EQ(::lstat(files[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  StoreHubState reopened = open_hub();
  EXPECT_FALSE(reopened.recovery_reason);
  EXPECT_EQ(SchemaTest::text(reopened.registry, "SELECT data FROM session_snapshot"), json::write(two_profiles()));
}

}  // namespace session_commands_test
}  // namespace nomvel::store
