// The per-profile commands and the session commands through a started storage actor whose hub is the open store on
// real files: a registry "meta.sqlite" with a committed session, and profile databases opened on demand.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "actor_fixture.hpp"
#include "hub_fixture.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/store/hub/blocker.hpp"
#include "nomvel/store/hub/chats.hpp"
#include "nomvel/store/hub/downloads.hpp"
#include "nomvel/store/hub/open_store_hub.hpp"
#include "nomvel/store/hub/site_preferences.hpp"
#include "nomvel/store/session/session_commands.hpp"
#include "nomvel/store/session/session_commit.hpp"
#include "nomvel/store/store_client.hpp"

namespace nomvel::store {
namespace open_store_hub_test {

using namespace std::chrono_literals;
using core::BoundedSessionState;
using core::ids::ProfileId;
using test_support::failure_text;

// The ids differ only in their last character. SetUp commits the first two; the third starts
// outside the session, so a test can show it refused first and served once a later session adds
// it.
constexpr const char* kP1 = "01HZX3K5Q8M4N7P2R9S6T1V0P1";
constexpr const char* kP2 = "01HZX3K5Q8M4N7P2R9S6T1V0P2";
constexpr const char* kP3 = "01HZX3K5Q8M4N7P2R9S6T1V0P3";
// Compared in full with the reason the recovery answer carries, so a change of wording in the
// store must be made here too.
constexpr std::string_view kRecoveryReason = "corrupt authoritative session snapshot";

// The result of read_text is dereferenced unchecked, so pass only valid profile ids. The session
// goes through bound_session, the form in which it can be committed, queued and compared with what
// a load answers.
BoundedSessionState session_of(std::initializer_list<const char*> profiles) {
  BoundedSessionState session;
  for (const char* id : profiles) {
    session.profiles.push_back({*ProfileId::read_text(id), "P", core::ProfileKind::Named});
  }
  return core::bound_session(session);
}

// Each test calls start() itself, after SetUp has committed a session of two profiles. A test may
// stop, change the files directly and start again, because every start opens a new hub over the
// same directory.
class OpenStoreHubTest : public test_support::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // This hub is local and is destroyed at the end of SetUp, before start() opens one of its own.
    // The actor therefore sees only what was committed to disk.
    StoreHubState hub = open_hub();
    ASSERT_EQ(failure_text(save_authoritative_session(hub, session_of({kP1, kP2}))), "");
  }
  // The actor ends before the base fixture tears down what it was running on. A test that has
  // already stopped is fine, because stop() does nothing but reset an empty client.
  void TearDown() override {
    stop();
    HubTest::TearDown();
  }
  void start() {
    // The actor takes ownership of the hub, so from here the test reaches the store only through
    // the client.
    auto started = start_storage_actor(std::make_unique<OpenStoreHub>(open_hub()), clock);
    ASSERT_TRUE(started) << started.error().display_text();
    client.emplace(std::move(*started));
  }
  // Serves everything queued, then ends the actor and closes the store.
  void stop() {
    if (client) {
      // The deadline is ten seconds on the manual clock, not on real time.
      EXPECT_EQ(client->stop_storage_actor(clock.now() + 10s), StopOutcome::stopped);
    }
    client.reset();
  }
  // Must match the file name the store itself builds, or the existence checks below would look at
  // the wrong path.
  std::filesystem::path profile_file(const char* id) const {
    return dir_ / ("profile-" + std::string(id) + ".sqlite");
  }

  // Declared before the client, so it is destroyed after it; the actor is started with this clock.
  platform::ManualClock clock;
  std::optional<StoreClient> client;
};

TEST_F(OpenStoreHubTest, ProfileCommandsReachTheRegistryAndTheProfileDatabasesOnDisk) {
  start();
  EXPECT_TRUE(request_save_chat(*client, profile_id(kP1), ChatSave{"a", "s", "t", 5, "body"}));
  // The summary has the same leading fields as the save but leaves out the body.
  EXPECT_EQ(request_list_chats(*client, profile_id(kP1), 10), (std::vector<ChatSummary>{{"a", "s", "t", 5}}));
  EXPECT_TRUE(save_zoom_level(*client, profile_id(kP1), "a.example", 150, 7));
  EXPECT_EQ(list_zoom_levels(*client, profile_id(kP1)), (std::vector<ZoomLevelEntry>{{"a.example", 150, 7}}));
  // A profile of no session is refused without a database being made for it.
  EXPECT_FALSE(request_save_chat(*client, profile_id(kP3), ChatSave{"b", "s", "t", 5, "body"}));
  EXPECT_FALSE(save_zoom_level(*client, profile_id(kP3), "a.example", 150, 7));
  EXPECT_FALSE(std::filesystem::exists(profile_file(kP3)));

  // The caller names the revision it last saw. Revision 1 is still current, so the setting becomes
  // disabled and moves to revision 2.
  EXPECT_EQ(request_set_profile_blocker_enabled(*client, profile_id(kP2), 1, false),
            BlockerPreferenceUpdate(blocker_answer::Updated{{profile_id(kP2), 2, false}}));
  // Sending revision 1 again is now stale: nothing is written, and the conflict carries the stored
  // revision 2, still disabled.
  EXPECT_EQ(request_set_profile_blocker_enabled(*client, profile_id(kP2), 1, true),
            BlockerPreferenceUpdate(blocker_answer::Conflict{{profile_id(kP2), 2, false}}));
  EXPECT_EQ(request_reconcile_profile_blocker_preference(*client, profile_id(kP3)),
            BlockerPreferenceRead(blocker_answer::Absent{}));

  // The session still waiting for its debounce is committed first, so the profile it adds is served at once.
  client->queue_session_snapshot(session_of({kP1, kP2, kP3}));
  EXPECT_TRUE(request_save_chat(*client, profile_id(kP3), ChatSave{"c", "s", "t", 6, "body"}));
  // No one has set this preference, yet the profile's joining the session gave it a row at
  // revision 1, enabled. Before that the same request answered Absent.
  EXPECT_EQ(request_reconcile_profile_blocker_preference(*client, profile_id(kP3)),
            BlockerPreferenceRead(ProfileBlockerSetting{profile_id(kP3), 1, true}));
  stop();

  // The files are opened directly only after stop(), when the actor has finished its queue and
  // closed its own connections.
  Connection registry = open_store("meta.sqlite");
  // Joins both columns into one string: revision 2 and enabled 0 read as "2 0", which also shows
  // that the conflicting request left no trace.
  EXPECT_EQ(text(registry, "SELECT revision || ' ' || enabled FROM profile_blocker_settings WHERE profile_id = '" +
                               std::string(kP2) + "'"),
            "2 0");
  // The second profile is left out because no chat was saved for it; its blocker setting was read
  // from the registry above.
  for (const char* id : {kP1, kP3}) {
    ASSERT_TRUE(std::filesystem::exists(profile_file(id))) << id;
    Connection profile = open_store(profile_file(id).filename().string());
    EXPECT_EQ(text(profile, "SELECT CAST(count(*) AS TEXT) FROM chats"), "1") << id;
  }
}

TEST_F(OpenStoreHubTest, SessionCommandsLoadAndSetAsideThroughTheActor) {
  start();
  const SessionLoadAnswer loaded = request_load_browser_session(*client);
  ASSERT_TRUE(std::holds_alternative<SessionLoaded>(loaded));
  EXPECT_EQ(std::get<SessionLoaded>(loaded).session, session_of({kP1, kP2}));
  // One settings entry for each of the two profiles.
  EXPECT_EQ(std::get<SessionLoaded>(loaded).settings.size(), 2u);
  stop();

  // An unreadable snapshot puts the store in session recovery: profile writes are refused until the unrestorable
  // session is set aside.
  put_snapshot(2, "{\"profiles\":");
  start();
  const SessionLoadAnswer recovery = request_load_browser_session(*client);
  ASSERT_TRUE(std::holds_alternative<SessionNeedsRecovery>(recovery));
  // The load answers with recovery instead of a plain failure, so the caller can go on to resolve
  // it.
  EXPECT_EQ(std::get<SessionNeedsRecovery>(recovery).reason, kRecoveryReason);
  EXPECT_FALSE(request_save_chat(*client, profile_id(kP1), ChatSave{"a", "s", "t", 5, "body"}));
  EXPECT_FALSE(save_zoom_level(*client, profile_id(kP1), "a.example", 150, 7));

  const auto resolved = request_resolve_session_recovery(*client);
  ASSERT_TRUE(resolved) << resolved.error().display_text();
  ASSERT_TRUE(std::holds_alternative<SessionLoaded>(resolved->answer));
  // The profiles and their settings come back although the snapshot is cut off after its first key
  // and cannot supply them.
  EXPECT_EQ(std::get<SessionLoaded>(resolved->answer).session.profiles.size(), 2u);
  EXPECT_EQ(std::get<SessionLoaded>(resolved->answer).settings.size(), 2u);
  EXPECT_TRUE(resolved->path);
  ::testing::internal::CaptureStderr();
  // The first call ended the recovery, so a second one has nothing to set aside. It fails with an
  // error and also logs it; capturing stderr keeps that line out of the test output and lets its
  // prefix be checked.
  const auto again = request_resolve_session_recovery(*client);
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with(
      "store: setting the unrestorable session aside failed: "));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), store_error_text("no session recovery is pending"));
  stop();

  std::size_t recovered = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    if (entry.path().filename().string().starts_with("recovered-session-")) ++recovered;
  }
  // Exactly one file: the successful call set the session aside once, and the refused repeat added
  // nothing.
  EXPECT_EQ(recovered, 1u);
}

// A hub that holds no open store answers the session commands with their failure.
using SessionCommandsWithoutStore = test_support::ActorTest;

// Both commands report the same error text in different shapes: the load as one alternative of its
// answer, the recovery as the error of an expected value.
TEST_F(SessionCommandsWithoutStore, AnswerTheStoreUnavailable) {
  const SessionLoadAnswer answer = request_load_browser_session(*client);
  ASSERT_TRUE(std::holds_alternative<SessionLoadFailed>(answer));
  EXPECT_EQ(std::get<SessionLoadFailed>(answer).error, store_error_text(kSessionStoreUnavailable));
  const auto resolved = request_resolve_session_recovery(*client);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(), store_error_text(kSessionStoreUnavailable));
}

}  // namespace open_store_hub_test
}  // namespace nomvel::store
