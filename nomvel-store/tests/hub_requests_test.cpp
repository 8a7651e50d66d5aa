// The request operations of the downloads store and the chats, through a started storage actor whose hub answers
// for one real, migrated profile database.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "actor_fixture.hpp"
#include "nomvel/store/bookmark_changes.hpp"
#include "nomvel/store/hub/blocker.hpp"
#include "nomvel/store/hub/chats.hpp"
#include "nomvel/store/hub/downloads.hpp"
#include "nomvel/store/hub/extension_history.hpp"
#include "nomvel/store/hub/history_removal.hpp"
#include "profile_hub.hpp"
#include "schema_fixture.hpp"

namespace nomvel::store {
namespace hub_requests_test {

using namespace std::chrono_literals;
using core::ids::ProfileId;
using test_support::ActorProfileHub;
using test_support::SchemaTest;

// The fixture registers this profile and gives it a database. The second id differs only in its
// last letter and is never registered, so requests for it take the path of an unknown profile.
const ProfileId kProfile = *ProfileId::parse_canonical("01ARZ3NDEKTSV4RRFFQ69G5FAV");
const ProfileId kStranger = *ProfileId::parse_canonical("01ARZ3NDEKTSV4RRFFQ69G5FAW");

core::DownloadRecord valid_record() {
  core::DownloadRecord r;
  r.id = *core::ids::DownloadId::parse_canonical("01HZX3Y8J6W4QK5N2B7C9D0001");
  r.session = *core::ids::DownloadId::parse_canonical("01HZX3Y8J6W4QK5N2B7CSE0001");
  r.filename = "a.bin";
  r.source = "https://example.com";
  return r;
}

// Every result a callback was given, in order, with the number of calls.
struct Answers {
  // Callbacks may run on another thread than the test's, so a test that reads the results while
  // the actor still runs must hold this lock too.
  std::mutex mutex;
  std::vector<DownloadResult> results;
  // The callback keeps a bare pointer to this object, so a test has to stop or flush the actor
  // before its local goes out of scope.
  DownloadCallback callback() {
    return [this](DownloadResult result) {
      std::lock_guard lock(mutex);
      results.push_back(std::move(result));
    };
  }
};

class HubRequests : public SchemaTest {
 protected:
  void SetUp() override {
    SchemaTest::SetUp();
    db_.emplace(open_migrated("profile-" + kProfile.to_string() + ".sqlite", profile_migration_list()));
    auto hub = std::make_unique<ActorProfileHub>();
    hub->registered = {kProfile};
    // The hub borrows the connection instead of owning it, so the database has to stay open until
    // the actor has ended.
    hub->connections[kProfile] = &*db_;
    auto started = start_storage_actor(std::move(hub), clock);
    ASSERT_TRUE(started) << started.error().display_text();
    client.emplace(std::move(*started));
  }
  void TearDown() override {
    // The actor goes first because its hub still points into the database closed on the next line.
    stop();
    db_.reset();
    SchemaTest::TearDown();
  }
  // Serves everything queued, then ends the actor.
  void stop() {
    // A test may call this in its body and teardown calls it again; the reset below turns the
    // second call into a no-op.
    if (client) {
      EXPECT_EQ(client->stop_storage_actor(clock.now() + 10s), StopOutcome::stopped);
    }
    client.reset();
  }

  // Declared first and so destroyed last: the actor is started on this clock and the client must
  // be gone before it.
  platform::ManualClock clock;
  std::optional<Connection> db_;
  std::optional<StoreClient> client;
};

TEST_F(HubRequests, EveryQueuedDownloadCommandCallsItsCallbackOnce) {
  Answers answers;
  core::DownloadRecord unsafe = valid_record();
  unsafe.filename = "";
  // An empty filename is refused before queueing: the request returns false and its callback never
  // runs, which is why five requests leave four results.
  EXPECT_FALSE(request_download_command(*client, kProfile, download_command::Save{unsafe}, answers.callback()));
  EXPECT_TRUE(request_download_command(*client, kProfile, download_command::Save{valid_record()}, answers.callback()));
  // True means only that the command was queued. The unknown profile shows up later, as the Failed
  // result in second place.
  EXPECT_TRUE(request_download_command(*client, kStranger, download_command::Clear{}, answers.callback()));
  EXPECT_TRUE(request_download_profiles(*client, answers.callback()));
  EXPECT_TRUE(
      request_download_command(*client, kProfile, download_command::Read{valid_record().id}, answers.callback()));
  // Draining the queue here makes the read of the results below complete, and free of a race
  // without the lock.
  stop();
  EXPECT_EQ(answers.results,
            (std::vector<DownloadResult>{
                download_result::Done{}, download_result::Failed{core::downloads::DownloadError::Storage},
                download_result::Profiles{{kProfile}}, download_result::Record{valid_record()}}));
}

TEST_F(HubRequests, ChatRequestsCheckTheirArgumentsAndWaitForTheActor) {
  EXPECT_TRUE(request_save_chat(*client, kProfile, ChatSave{"a", "s", "t", 5, "body"}));
  // The 201-character title is refused as a whole; the list below still shows the first save's "t"
  // and 5, not 6.
  EXPECT_FALSE(request_save_chat(*client, kProfile, ChatSave{"a", "s", std::string(201, 't'), 6, "body"}));
  EXPECT_EQ(request_list_chats(*client, kProfile, 10), (std::vector<ChatSummary>{{"a", "s", "t", 5}}));
  EXPECT_EQ(request_read_chat(*client, kProfile, "a"), "body");
  EXPECT_EQ(request_read_chat(*client, kProfile, "a_b"), std::nullopt);
  EXPECT_FALSE(request_delete_chat(*client, kProfile, "b"));
  // The chat stamped 5 is the one row left, since the delete of "b" matched nothing, so the count
  // is 1.
  EXPECT_EQ(request_clear_chats(*client, kProfile, 0), 1u);
  EXPECT_TRUE(request_list_chats(*client, kStranger, 10).empty());
}

TEST_F(HubRequests, HistoryAndStatisticsRequestsReachTheProfileDatabase) {
  run(*db_, "INSERT INTO history (url, title, visited_at) VALUES ('https://a.example/', 'a', 1)");
  // An empty list removes nothing, which leaves the inserted row for the next line to count as 1.
  EXPECT_EQ(request_forget_history_urls(*client, kProfile, {}), HistoryRemoval{});
  EXPECT_EQ(request_forget_history_url_count(*client, kProfile, {"https://a.example/"}), 1u);
  // The history is already empty, yet the clear still reports success, with 0 rows removed.
  EXPECT_EQ(request_clear_history(*client, kProfile, std::nullopt), (HistoryRemoval{true, 0}));

  std::mutex mutex;
  std::vector<std::string> answers;
  auto note = [&](std::string answer) {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(answer));
  };
  const core::blocker::BlockerStatistics week{3, {1, 2, 3, 4, 5, 6, 7}};
  EXPECT_TRUE(
      request_save_blocker_statistics(*client, kProfile, week, [&](bool saved) { note(fmt::format("{}", saved)); }));
  EXPECT_TRUE(request_read_blocker_statistics(
      *client, kProfile,
      [&](std::optional<core::blocker::BlockerStatistics> read) { note(read == week ? "read" : "other"); }));
  // Unlike the download command for an unregistered profile, this one answers true.
  EXPECT_TRUE(
      request_dispose_session_backup(*client, kStranger, [&](bool disposed) { note(fmt::format("{}", disposed)); }));
  stop();
  EXPECT_EQ(answers, (std::vector<std::string>{"true", "read", "true"}));
}

TEST_F(HubRequests, AnExtensionHistoryRequestIsServedWithinTwoSecondsOrUnavailable) {
  using extension_history_reply::Unavailable;
  run(*db_, "INSERT INTO history (url, title, visited_at) VALUES ('https://a.example/', 'a', 7)");
  const extension_history_request::Visits asked{"https://a.example/"};
  // The 7 is the visited_at inserted above.
  EXPECT_EQ(run_extension_history_request(*client, kProfile, asked),
            ExtensionHistoryReply(extension_history_reply::Visits{{{1, 1, 7}}}));
  EXPECT_EQ(run_extension_history_request(*client, kStranger, asked), ExtensionHistoryReply(Unavailable{}));

  test_support::Gate gate;
  ASSERT_TRUE(client->send(StoreCommandKind::list_chats, gate.hold()));
  // Only once the actor is inside the gate is it certain that the next request will be stuck
  // behind it.
  ASSERT_TRUE(gate.await_entered());
  ExtensionHistoryReply late;
  std::thread waiting([&] { late = run_extension_history_request(*client, kProfile, asked); });
  // The request must be waiting on the clock before time moves. Advanced too early, its two
  // seconds would start afterwards and the join would hang.
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(2s);
  // Joining before the gate opens proves that the timeout ended the wait, not a reply from the
  // actor.
  waiting.join();
  gate.release();
  EXPECT_EQ(late, ExtensionHistoryReply(Unavailable{}));
  // The client stays set here, so teardown stops the actor a second time and expects the same
  // outcome.
  ASSERT_EQ(client->stop_storage_actor(clock.now() + 10s), StopOutcome::stopped);
  EXPECT_EQ(run_extension_history_request(*client, kProfile, asked), ExtensionHistoryReply(Unavailable{}));
}

// A hub that serves no profile databases answers each command's failure.
using HubWithoutProfiles = test_support::ActorTest;

TEST_F(HubWithoutProfiles, AnswersEveryProfileCommandWithItsFailure) {
  Answers answers;
  EXPECT_TRUE(request_download_profiles(*client, answers.callback()));
  EXPECT_FALSE(request_save_chat(*client, kProfile, ChatSave{"a", "", "", 1, ""}));
  EXPECT_EQ(request_clear_chats(*client, kProfile, std::nullopt), 0u);
  // The flush lets the queued download callback run first. The actor is still alive afterwards,
  // hence the lock.
  EXPECT_TRUE(client->flush_store());
  std::lock_guard lock(answers.mutex);
  EXPECT_EQ(answers.results,
            std::vector<DownloadResult>{download_result::Failed{core::downloads::DownloadError::Storage}});
}

TEST_F(HubWithoutProfiles, ABookmarkRequestWaits60SecondsForAnImportAnd2ForTheRestThenFails) {
  test_support::Gate& gate = block_actor();
  const BookmarkChangeAnswer unavailable{bookmark_reply::Error{BookmarkError::Unavailable}, {}};
  BookmarkChangeAnswer import_answer;
  BookmarkReply rename_answer;
  std::thread import([&] {
    import_answer = request_bookmark_change_command(
        *client, kProfile, bookmark_command::Import{"Other", {BookmarkImportNode::link("a", "https://a.example/")}});
  });
  std::thread rename([&] {
    rename_answer = request_bookmark_command(*client, kProfile, bookmark_command::Rename{1, "b"});
  });
  // Both deadlines must be set from the same instant, or the steps below would not add up to 2 and
  // 60 seconds.
  ASSERT_TRUE(clock.await_waiters(2));
  clock.advance(2s);
  rename.join();
  EXPECT_EQ(rename_answer, unavailable.reply);
  // 2 + 57 = 59 seconds, one short of the import's limit; the last second below reaches exactly
  // 60.
  clock.advance(57s);
  EXPECT_EQ(clock.waiters(), 1u);  // the import still waits
  clock.advance(1s);
  import.join();
  EXPECT_EQ(import_answer, unavailable);
  // Opened only after both joins, so neither answer can have come from the actor.
  gate.release();
}

}  // namespace hub_requests_test
}  // namespace nomvel::store
