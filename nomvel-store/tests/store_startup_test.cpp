// The start-up step on real files: the store is opened, checked against the authoritative session and handed to a
// running storage actor, or the failure of the call that failed comes back with nothing left open.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "actor/startup_steps.hpp"
#include "hub_fixture.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/store/hub/blocker.hpp"
#include "nomvel/store/session/blocker_settings.hpp"
#include "nomvel/store/session/session_commit.hpp"
#include "nomvel/store/store_startup.hpp"

namespace nomvel::store {
namespace store_startup_test {

using namespace std::chrono_literals;
using core::ids::ProfileId;
using test_support::failure_text;

constexpr const char* kP1 = "01HZX3K5Q8M4N7P2R9S6T1V0P1";

// Both variables are global because counting_check captures nothing. They outlive a single test,
// so SetUp resets them.
int checks = 0;
std::optional<StoreError> check_failure;

// Counts the call before anything can fail, so an injected failure is counted too. Without one the
// shipped check runs and its own result is returned.
StoreResult<void> counting_check(StoreHubState& hub) {
  ++checks;
  if (check_failure) return std::unexpected(*check_failure);
  return detail::shipped_startup_steps().check(hub);
}

class StoreStartup : public test_support::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    checks = 0;
    check_failure.reset();
  }
  // The actor is stopped and the client released before the base fixture tears down. The client is
  // empty in tests where the start failed, or where the test kept the client to itself.
  void TearDown() override {
    if (client) EXPECT_EQ(client->stop_storage_actor(clock.now() + 10s), StopOutcome::stopped);
    client.reset();
    HubTest::TearDown();
  }

  // Runs the shipped steps with only the check replaced, so opening the files and starting the
  // actor are the real thing.
  StoreResult<StoreClient> start_up() {
    detail::StartupSteps steps = detail::shipped_startup_steps();
    steps.check = &counting_check;
    return detail::open_store_at_startup_with(steps, dir_.string(), WorkStorageChoice{}, clock);
  }

  // Descriptors of this process that lead into the data folder.
  int open_files_in_folder() const {
    int count = 0;
    // The links under /proc/self/fd hold resolved paths, so the folder is made canonical before
    // comparing. The final slash keeps a neighbour such as "x-10" from counting as part of "x-1".
    const std::string folder = std::filesystem::canonical(dir_).string() + "/";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      // The overload with an error code is used because a descriptor may be closed between listing
      // and reading it; such an entry is skipped instead of throwing. Links of sockets and pipes
      // are not paths and never match the folder.
      const auto target = std::filesystem::read_symlink(entry.path(), error);
      if (!error && target.string().starts_with(folder)) ++count;
    }
    return count;
  }

  // A settings row of a profile that no session names.
  void add_blocker_settings(const char* id) {
    sql("INSERT INTO profile_blocker_settings (profile_id, revision, enabled) VALUES (?1, 1, 1)", {id});
  }
  // Stores the row that makes the next start come up in session recovery. Its data is a single
  // '[', an unfinished JSON array.
  void record_recovery() {
    sql("INSERT INTO session_recovery (id, detected_at, reason, schema_version, data) "
        "VALUES (1, 1, 'corrupt authoritative session snapshot', 2, CAST('[' AS BLOB))");
  }

  platform::ManualClock clock;
  std::optional<StoreClient> client;
};

// The folder has a settings row but no saved session, which the shipped check refuses. The count
// of 1 shows that the failure came from the check, and the last line that the files opened before
// it were closed again.
TEST_F(StoreStartup, BlockerSettingsWithoutASessionStopStartUpAndCloseEverything) {
  add_blocker_settings(kP1);
  auto started = start_up();
  ASSERT_FALSE(started);
  EXPECT_EQ(failure_text(started), "blocker settings exist without an authoritative session");
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(open_files_in_folder(), 0);
}

// The same settings row as in the test above, plus a recovery row. The check still runs once, but
// its failure no longer stops the start.
TEST_F(StoreStartup, InSessionRecoveryTheCheckIsDiscardedAndWritesAreRefused) {
  add_blocker_settings(kP1);
  record_recovery();
  auto started = start_up();
  ASSERT_TRUE(started) << started.error().display_text();
  client.emplace(std::move(*started));
  EXPECT_EQ(checks, 1);
  ::testing::internal::CaptureStderr();
  // The answer says only Failed, so the reason has to be read from stderr. Capturing begins after
  // the start, which keeps start-up output out of the log.
  const auto answer = request_set_profile_blocker_enabled(*client, profile_id(kP1), 1, false);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, BlockerPreferenceUpdate(blocker_answer::Failed{}));
  // Only the end of the line is compared; what stands before the colon is left open.
  EXPECT_TRUE(log.ends_with(": session recovery mode is read-only\n")) << log;
}

TEST_F(StoreStartup, FirstStartChecksAndServesRequestsAtOnce) {
  auto started = start_up();
  ASSERT_TRUE(started) << started.error().display_text();
  client.emplace(std::move(*started));
  EXPECT_EQ(checks, 1);
  // Answered by the actor's thread, which is running when the step returns.
  EXPECT_EQ(request_reconcile_profile_blocker_preference(*client, profile_id(kP1)),
            BlockerPreferenceRead(blocker_answer::Absent{}));
}

TEST_F(StoreStartup, OpeningFailureIsAnsweredWithoutTheCheck) {
  // A leftover write-ahead log could supply pages in place of the overwritten ones, so both side
  // files go first. Removing a file that does not exist is no error here.
  std::filesystem::remove(dir_ / "meta.sqlite-wal");
  std::filesystem::remove(dir_ / "meta.sqlite-shm");
  {
    std::FILE* f = std::fopen((dir_ / "meta.sqlite").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("this is not a database, only text that is long enough to have a header of sorts", f);
    std::fclose(f);
  }
  auto started = start_up();
  ASSERT_FALSE(started);
  // Compares the kind only and prints the engine's text if it differs.
  EXPECT_EQ(started.error().kind(), StoreError::Kind::EngineFailure) << started.error().display_text();
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(open_files_in_folder(), 0);
}

// The database itself is sound here and the failure is injected through check_failure. The whole
// error is compared, not just its text, and each round starts again on the same folder after the
// previous one has closed its files.
TEST_F(StoreStartup, OtherCheckFailuresPassThroughUnchanged) {
  static constexpr std::string_view kFailures[] = {
      "authoritative session snapshot is absent",
      "authoritative session exceeds limit",
      kBlockerSettingsMismatch,
  };
  for (std::string_view failure : kFailures) {
    SCOPED_TRACE(failure);
    check_failure = store_error_text(failure);
    auto started = start_up();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), store_error_text(failure));
    EXPECT_EQ(open_files_in_folder(), 0);
  }
}

TEST_F(StoreStartup, ActorStartFailureIsAnsweredAsItIs) {
  // The recursion adds i + 1 while i < 129, giving 129 rows from key.1 to key.129. No blocker
  // settings are stored, so the check has nothing to object to.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 129) "
      "INSERT INTO settings (key, value) SELECT 'key.' || i, 'v' FROM n");
  auto started = start_up();
  ASSERT_FALSE(started);
  EXPECT_EQ(failure_text(started), "application-setting registry exceeds persistence limit");
  EXPECT_EQ(open_files_in_folder(), 0);
}

// Uses the public entry point, with no replaced check and no clock passed in, so the stop deadline
// is taken from the real clock. The client stays local and is stopped here because TearDown looks
// only at the member.
TEST_F(StoreStartup, ShippedStepOpensTheFolderItIsGiven) {
  auto started = open_store_at_startup(dir_.string(), WorkStorageChoice{});
  ASSERT_TRUE(started) << started.error().display_text();
  EXPECT_TRUE(started->flush_store());
  EXPECT_EQ(started->stop_storage_actor(platform::real_clock().now() + 10s), StopOutcome::stopped);
}

}  // namespace store_startup_test
}  // namespace nomvel::store
