// The request operations of the favicon, search-query and site-table commands, through a started storage actor
// over real profile database files: what a request refuses never reaches the store, and what it sends is served.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/core/session.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/store/hub/chats.hpp"
#include "nomvel/store/hub/favicons.hpp"
#include "nomvel/store/hub/history.hpp"
#include "nomvel/store/hub/history_removal.hpp"
#include "nomvel/store/hub/page_permissions.hpp"
#include "nomvel/store/hub/profile_avatars.hpp"
#include "nomvel/store/hub/search_queries.hpp"
#include "nomvel/store/hub/site_preferences.hpp"
#include "nomvel/store/hub/time.hpp"
#include "nomvel/store/store_client.hpp"
#include "actor_fixture.hpp"
#include "profile_store_hub.hpp"
#include "store_test_folder.hpp"

namespace nomvel::store {
namespace site_store_requests_test {

using namespace std::chrono_literals;
using core::ids::ProfileId;
using test_support::ProfileHubState;
using test_support::ProfileStoreHub;

constexpr auto kInvalidPage = HistoryPageFailure::invalid_arguments;

// Runs the client's requests against a started actor that owns the hub. Tests look behind it
// through state_ and hub_, which the actor uses as well, so they do so before it has work or after
// a request that shows the earlier commands are done.
class SiteStoreRequests : public test_support::StoreFolderTest {
 protected:
  void SetUp() override {
    StoreFolderTest::SetUp();
    state_->registered.insert(profile_);
    auto hub = std::make_unique<ProfileStoreHub>(dir_.string(), state_);
    // The plain pointer must be taken before the move below, which leaves the unique_ptr empty.
    hub_ = hub.get();
    auto started = start_storage_actor(std::move(hub), clock_);
    // A failure here leaves client_ empty, which is why TearDown tests it before stopping the
    // actor.
    ASSERT_TRUE(started) << started.error().display_text();
    client_.emplace(std::move(*started));
  }
  void TearDown() override {
    if (client_) {
      // Several tests have already stopped the actor themselves, so stopping a second time must
      // answer `stopped` as well. The deadline is on the manual clock and cannot pass by itself.
      EXPECT_EQ(client_->stop_storage_actor(clock_.now() + 10s), StopOutcome::stopped);
    }
    // The client goes before the base class tears down its folder, the reverse of the order in
    // SetUp.
    client_.reset();
    StoreFolderTest::TearDown();
  }

  StoreClient& client() { return *client_; }
  // Commands already queued have been served once this returns.
  void settle() { ASSERT_TRUE(client().flush_store()); }
  // How many times the actor's commands asked for the profile databases; read after `settle`.
  std::size_t asks() { return state_->storage_asks; }

  const ProfileId profile_ = ProfileId::generate();
  // Shared with the hub: tests change it to make the store fail or refuse, and read back the
  // counters and activity that the hub records.
  std::shared_ptr<ProfileHubState> state_ = std::make_shared<ProfileHubState>();
  // Time moves only when a test advances it, so ages, back-offs and timeouts are exact and no test
  // waits for real seconds.
  platform::ManualClock clock_;
  ProfileStoreHub* hub_ = nullptr;  // owned by the actor
  // Declared last and therefore destroyed first, before the clock and the state that the actor was
  // started with.
  std::optional<StoreClient> client_;
};

TEST_F(SiteStoreRequests, RefusedArgumentsAreNeverSent) {
  const std::string page = "https://a.example/p";
  std::vector<std::string> too_many;
  // All 513 keys are different and well formed, so the request can be refused only for their
  // number and not for a repeated key.
  for (int i = 0; i < 513; ++i) too_many.push_back("https://a.example/" + std::to_string(i));
  struct Case {
    const char* name;
    std::function<bool(StoreClient&, ProfileId)> refused;  // true when the request gave its failure answer
  };
  // Each case breaks one rule and keeps the other arguments valid. forget_page_favicon returns
  // nothing, so its case always reports true; what shows that it was refused is the count of
  // database requests checked after the loop.
  const Case cases[] = {
      {"icon of 4,095 bytes", [&](auto& c, auto p) { return !save_favicon(c, p, page, Bytes(4'095), "x"); }},
      {"icon of 4,097 bytes", [&](auto& c, auto p) { return !save_favicon(c, p, page, Bytes(4'097), "x"); }},
      {"save under no key",
       [&](auto& c, auto p) { return !save_favicon(c, p, "https://a.example:443", Bytes(4'096), "x"); }},
      {"age of no key", [&](auto& c, auto p) { return !favicon_age(c, p, "https://a.example/?q"); }},
      {"icon and age of no key", [&](auto& c, auto p) { return !read_favicon_with_age(c, p, "a.example"); }},
      {"read of no key", [&](auto& c, auto p) { return !read_favicon(c, p, "https://a.example/#f"); }},
      {"forget of no key", [&](auto& c, auto p) { forget_page_favicon(c, p, "ftp://a.example/"); return true; }},
      {"513 keys", [&](auto& c, auto p) { return read_favicons(c, p, too_many).empty(); }},
      {"a key twice", [&](auto& c, auto p) { return read_favicons(c, p, {page, "https://b.example", page}).empty(); }},
      {"a key of neither kind", [&](auto& c, auto p) { return read_favicons(c, p, {page, "b.example"}).empty(); }},
      {"title of 2,049 bytes",
       [&](auto& c, auto p) { return !amend_visit_title(c, p, page, std::string(2'049, 't')); }},
      {"title of an internal URL", [&](auto& c, auto p) { return !amend_visit_title(c, p, "nomvel://settings", "t"); }},
      {"query of 513 bytes", [&](auto& c, auto p) { return !record_search_query(c, p, std::string(513, 'q'), page); }},
      {"blank query", [&](auto& c, auto p) { return !record_search_query(c, p, " \t ", page); }},
      {"query URL with credentials",
       [&](auto& c, auto p) { return !record_search_query(c, p, "q", "https://u:pw@a.example/"); }},
      {"text of 4,097 bytes",
       [&](auto& c, auto p) { return history_suggestions(c, p, std::string(4'097, 't'), 5).empty(); }},
      {"limit 0", [&](auto& c, auto p) { return history_suggestions(c, p, "t", 0).empty(); }},
      {"percent 29", [&](auto& c, auto p) { return !save_zoom_level(c, p, "a.example", 29, 1); }},
      {"percent 301", [&](auto& c, auto p) { return !save_zoom_level(c, p, "a.example", 301, 1); }},
      {"site of 254 bytes", [&](auto& c, auto p) { return !save_zoom_level(c, p, std::string(254, 's'), 100, 1); }},
      {"empty site", [&](auto& c, auto p) { return !save_zoom_level(c, p, "", std::nullopt, 1); }},
      {"history page limit 0",
       [&](auto& c, auto p) { return read_history_page(c, p, {"", {}, {}, 0}).error() == kInvalidPage; }},
      {"history query of 4,097 bytes",
       [&](auto& c, auto p) {
         return read_history_page(c, p, {std::string(4'097, 'q'), {}, {}, 5}).error() == kInvalidPage;
       }},
      {"forget no URL", [&](auto& c, auto p) { return !request_forget_history_urls(c, p, {}).ok; }},
      {"forget 101 URLs",
       [&](auto& c, auto p) { return request_forget_history_url_count(c, p, std::vector(101, page)) == 0; }},
      {"chat id with _", [&](auto& c, auto p) { return !request_read_chat(c, p, "a_b"); }},
      {"chat id of 41", [&](auto& c, auto p) { return !request_read_chat(c, p, std::string(41, 'a')); }},
      {"chat body of 524,289 bytes",
       [&](auto& c, auto p) { return !request_save_chat(c, p, {"a", "s", "t", 1, std::string(524'289, 'b')}); }},
      {"chat space of 129 bytes",
       [&](auto& c, auto p) { return !request_save_chat(c, p, {"a", std::string(129, 's'), "t", 1, "b"}); }},
      {"chat title of 201 bytes",
       [&](auto& c, auto p) { return !request_save_chat(c, p, {"a", "s", std::string(201, 't'), 1, "b"}); }},
      {"chat list limit 0", [&](auto& c, auto p) { return request_list_chats(c, p, 0).empty(); }},
      {"bad host", [&](auto& c, auto p) { return !collect_host_urls(c, p, "a..example", [](SiteOrigins) {}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.refused(client(), profile_));
  }
  settle();
  // Once the flush has returned, anything sent would have been served and counted. Zero therefore
  // means that the arguments were refused on the client's side, not by a handler.
  EXPECT_EQ(asks(), 0u);
  // What is sent asks for the profile's database at once.
  EXPECT_FALSE(favicon_age(client(), profile_, page));
  // The counter does move for a valid request, so the zero above is a real result. The age itself
  // is empty because no icon has been saved.
  EXPECT_EQ(asks(), 1u);
}

TEST_F(SiteStoreRequests, FaviconsAndTitlesReachTheStore) {
  const std::string page = "https://a.example/p";
  // Exactly 4,096 bytes, the size lying between the two refused ones in the test above.
  const Bytes pixels(4'096, 9);
  EXPECT_TRUE(save_favicon(client(), profile_, page, pixels, "image/png"));
  EXPECT_TRUE(save_favicon(client(), profile_, "https://a.example", pixels, "image/png"));
  // The caller's media type is not what is stored.
  EXPECT_EQ(read_favicon(client(), profile_, page), (Favicon{"application/x-nomvel-rgba32", pixels}));
  // The manual clock has not moved since the save, so the age is 0, which is still distinct from
  // the empty optional given for a missing icon.
  EXPECT_EQ(favicon_age(client(), profile_, page), 0);
  EXPECT_EQ(read_favicon_with_age(client(), profile_, "https://a.example"), (FaviconWithAge{pixels, 0}));
  // A key without an icon is left out rather than answered with an empty entry, so the result can
  // be shorter than the request and must be matched by key.
  EXPECT_EQ(read_favicons(client(), profile_, {"https://b.example", page}),
            (std::vector<KeyedFavicon>{{page, pixels}}));
  forget_page_favicon(client(), profile_, page);
  // forget_page_favicon gives no answer to wait for; this read is queued behind it and so sees its
  // effect.
  EXPECT_FALSE(read_favicon(client(), profile_, page));

  settle();
  // This is the hub's own connection, which the actor also uses. The settle before it ensures that
  // no earlier command is still running on it.
  Connection& db = hub_->connection(profile_);
  ASSERT_TRUE(db.execute("INSERT INTO history (url, title, visited_at) VALUES (?1, 'old', ?2)",
                         {page, platform::now_unix_seconds(clock_)}));
  EXPECT_TRUE(amend_visit_title(client(), profile_, page, "New title"));
  // The amendment's true does not by itself show that the title is written, so the queue is
  // emptied before the table is read directly.
  settle();
  auto statement = db.prepare("SELECT title FROM history");
  ASSERT_TRUE(statement);
  EXPECT_EQ(query_one_row(*statement, {}, [](const Row& r) { return r.read_text(0); }), "New title");
}

TEST_F(SiteStoreRequests, QueriesAndSuggestionsReachTheStore) {
  // The blanks around the query are removed before it is stored, as the label at the end of this
  // test shows.
  EXPECT_TRUE(record_search_query(client(), profile_, " Weather Berlin ", "https://s.example/?q=weather"));
  settle();
  Connection& db = hub_->connection(profile_);
  // 150 matching pages: the limit asked for is cut to 100.
  ASSERT_TRUE(db.execute_script(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150) "
      "INSERT INTO history (url, title, visited_at) SELECT 'https://w.example/' || i, 'weather ' || i, i FROM n"));
  // The upper-case text finds both the recorded query and the lower-case titles, so matching
  // ignores ASCII case.
  const auto found = history_suggestions(client(), profile_, "WEATHER", 500);
  ASSERT_EQ(found.size(), 100u);
  // The recorded query comes ahead of the history pages and takes one of the 100 places, leaving
  // 99 for the 150 matching pages.
  EXPECT_EQ(found[0].url, "https://s.example/?q=weather");
  EXPECT_EQ(found[0].label, "Weather Berlin");
}

TEST_F(SiteStoreRequests, SitePreferencesReachTheStore) {
  EXPECT_TRUE(save_zoom_level(client(), profile_, "a.example", 125, 77));
  EXPECT_EQ(list_zoom_levels(client(), profile_), (std::vector<ZoomLevelEntry>{{"a.example", 125, 77}}));
  // An empty percent removes the row; the time passed with it is not kept anywhere that the list
  // shows.
  EXPECT_TRUE(save_zoom_level(client(), profile_, "a.example", std::nullopt, 78));
  EXPECT_TRUE(list_zoom_levels(client(), profile_).empty());
  EXPECT_TRUE(set_popup_site(client(), profile_, "https://a.example", true));
  EXPECT_EQ(popup_sites(client(), profile_), std::vector<std::string>{"https://a.example"});
  EXPECT_TRUE(set_app_link_site(client(), profile_, "https://a.example", "mailto", true));
  // Refused although the origin already has an accepted scheme. The list on the next line shows
  // that the earlier row was left as it was.
  EXPECT_FALSE(set_app_link_site(client(), profile_, "https://a.example", "javascript", true));
  EXPECT_EQ(app_link_sites(client(), profile_), (std::vector<AppLinkSite>{{"https://a.example", "mailto"}}));
  EXPECT_TRUE(set_download_site(client(), profile_, "https://a.example", false));
  // A stored false is a decision to refuse and is listed. It differs from an origin without a row,
  // where nothing has been decided.
  EXPECT_EQ(download_sites(client(), profile_), (std::vector<DownloadSite>{{"https://a.example", false}}));

  // A profile the store does not know: the lists answer empty or nothing, the writers false.
  const ProfileId unknown = ProfileId::generate();
  EXPECT_TRUE(list_zoom_levels(client(), unknown).empty());
  // Unlike the zoom list, this one can tell an unknown profile (empty optional) from a known
  // profile without sites (empty vector).
  EXPECT_FALSE(popup_sites(client(), unknown));
  EXPECT_FALSE(set_popup_site(client(), unknown, "https://a.example", true));
}

TEST_F(SiteStoreRequests, AWriteForAProfileOfThePendingSessionCommitsThatSessionFirst) {
  // Not added to state_->registered, so only the queued session can make this profile known to the
  // store.
  const ProfileId created = ProfileId::generate();
  core::BoundedSessionState session;
  session.profiles.push_back({created, "Work", core::ProfileKind::Named});
  client().queue_session_snapshot(std::move(session));
  // The session would commit 400 ms later; the manual clock never gets there.
  EXPECT_TRUE(save_zoom_level(client(), created, "a.example", 150, 1));
  // The value can be read back, so the profile was registered before the write was judged and not
  // merely afterwards.
  EXPECT_EQ(list_zoom_levels(client(), created), (std::vector<ZoomLevelEntry>{{"a.example", 150, 1}}));
  settle();
  // The session was committed once, ahead of the write; the flush in settle did not commit it a
  // second time.
  EXPECT_EQ(state_->sessions, 1u);
}

TEST_F(SiteStoreRequests, AvatarCallbacksAreAnsweredOnce) {
  Connection& registry = hub_->registry_connection();  // the actor has served nothing yet
  // SetUp puts the id only into the shared state, so the registry's own row for the profile is
  // inserted by hand before any avatar is saved.
  ASSERT_TRUE(registry.execute("INSERT INTO profiles (id, name, kind, position) VALUES (?1, 'P', 'named', 0)",
                               {profile_.to_string()}));
  int saved = 0;
  int read = 0;
  std::optional<Bytes> photo_read;
  const ProfileAvatar avatar{profile_, AvatarStyle::photo, 2, 0, 1};
  EXPECT_TRUE(save_profile_avatar(client(), avatar, std::make_shared<const Bytes>(Bytes(64, 5)), [&](bool stored) {
    EXPECT_TRUE(stored);
    ++saved;
  }));
  // There are two separate answers: the call returns true because the command was queued, and the
  // callback later receives false because the store refused it.
  EXPECT_TRUE(save_profile_avatar(client(), avatar, nullptr, [&](bool stored) {
    EXPECT_FALSE(stored);  // a photo style without its photo
    ++saved;
  }));
  EXPECT_TRUE(read_profile_photo(client(), profile_, [&](std::optional<Bytes> photo) {
    photo_read = std::move(photo);
    ++read;
  }));
  // This request is queued behind both saves, so it shows the first avatar and also that the
  // refused second save did not overwrite it.
  EXPECT_EQ(list_profile_avatars(client()), std::vector<ProfileAvatar>{avatar});
  // The callbacks write to locals of this test. Waiting here ensures that they have run before
  // those locals are read.
  settle();
  EXPECT_EQ(saved, 2);
  EXPECT_EQ(read, 1);
  EXPECT_EQ(photo_read, Bytes(64, 5));

  ASSERT_EQ(client().stop_storage_actor(clock_.now() + 10s), StopOutcome::stopped);
  EXPECT_TRUE(list_profile_avatars(client()).empty());
}

TEST_F(SiteStoreRequests, ThePermissionLoadAnswersItsCallbackOnce) {
  int answers = 0;
  std::optional<PagePermissionLoad> got;
  EXPECT_TRUE(load_page_permissions(client(), profile_, [&](PagePermissionLoad loaded) {
    got = std::move(loaded);
    ++answers;
  }));
  settle();
  EXPECT_EQ(answers, 1);
  // `got` is empty until the callback has run, and the inner value is missing when the load
  // failed, so both are checked before the revision is read.
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->revision, 1);
  ASSERT_EQ(client().stop_storage_actor(clock_.now() + 10s), StopOutcome::stopped);
  EXPECT_FALSE(load_page_permissions(client(), profile_, [&](PagePermissionLoad) { ++answers; }));
  // A load that cannot be queued returns false and drops its callback uncalled, so the count stays
  // where the first load left it.
  EXPECT_EQ(answers, 1);
}

TEST_F(SiteStoreRequests, AtMost16PermissionBatchesAreOutstanding) {
  test_support::Gate gate;
  // The held command keeps the actor busy, so none of the batches below can be answered and all of
  // them stay outstanding together.
  ASSERT_TRUE(client().send(StoreCommandKind::list_chats, gate.hold()));
  ASSERT_TRUE(gate.await_entered());
  int answers = 0;
  const auto count = [&](PagePermissionMutation) { ++answers; };
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(mutate_page_permissions(client(), profile_, 1, {}, count));
  // The seventeenth is turned away at once and its callback is never called, which is why 16
  // answers are counted after the release and not 17.
  EXPECT_FALSE(mutate_page_permissions(client(), profile_, 1, {}, count));
  // The gate has to open before settle, because the flush waits behind the held command.
  gate.release();
  settle();
  EXPECT_EQ(answers, 16);
  // Answered batches give their places back.
  EXPECT_TRUE(mutate_page_permissions(client(), profile_, 1, {}, count));
  settle();
  EXPECT_EQ(answers, 17);
}

TEST_F(SiteStoreRequests, QueriesWaitForQueuedTimeRecordsThatAClearOfAllDrops) {
  // No profile filter is not meant by the empty first field alone: the profile is passed to
  // query_time separately, and the same request is used before and after the clear so that the two
  // reports can be compared.
  const core::TimeReportRequest week{std::nullopt, 480'000, 24, 7};
  // A flush would force the queued writes: a request the actor answers after the earlier ones marks them served.
  const auto served = [&] { (void)list_zoom_levels(client(), profile_); };
  std::vector<std::optional<TimeReport>> reports;
  const auto keep = [&](std::optional<TimeReport> report) { reports.push_back(std::move(report)); };

  // A time batch whose write fails waits out its back-off in the queue: the query does not answer from behind it.
  state_->activity_answer = ActivityWrite::retry;
  ASSERT_TRUE(
      client().submit_activity_batch(TimeBatch{{0, 1}, profile_, {core::TimeBucket{480'000, "a.example", 5, 1}}}));
  // True only says that the query was queued; its failure arrives through the callback as an empty
  // report.
  EXPECT_TRUE(query_time(client(), profile_, week, keep));
  served();
  // The callback has been called although the batch is still unwritten, so a query ends with an
  // empty report instead of waiting for the back-off.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0]);

  // Clearing all of the profile's time makes the queued records moot: they go unwritten and the clear is written at
  // once, its back-off forgotten.
  state_->activity_answer = ActivityWrite::written;
  // The empty second field means all of the profile's time, and that is what allows the queued
  // records to be dropped.
  ASSERT_TRUE(client().submit_activity_batch(ClearTimeBatch{profile_, std::nullopt}));
  EXPECT_TRUE(query_time(client(), profile_, week, keep));
  served();
  // The single "time" is the first attempt, the one answered with retry; the batch was never tried
  // again. The clock has not moved, so the clear cannot have waited for the back-off to run out.
  EXPECT_EQ(state_->activity, (std::vector<std::string>{"time", "clear"}));
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[1]);

  std::optional<std::vector<FocusDay>> days;
  EXPECT_TRUE(query_focus(client(), 0, 7, [&](std::optional<std::vector<FocusDay>> d) { days = std::move(d); }));
  served();
  // An empty list inside a filled optional: the query succeeded and found no days, unlike the
  // empty optional that `days` starts with.
  EXPECT_EQ(days, std::vector<FocusDay>{});
}

TEST_F(SiteStoreRequests, AStoppedStoreGivesEveryFailureAnswer) {
  ASSERT_EQ(client().stop_storage_actor(clock_.now() + 10s), StopOutcome::stopped);
  const Bytes pixels(4'096, 1);
  // The arguments here and below would be accepted by a running store, so the failure answers come
  // from the stop alone.
  EXPECT_FALSE(save_favicon(client(), profile_, "https://a.example", pixels, ""));
  EXPECT_FALSE(read_favicon(client(), profile_, "https://a.example"));
  EXPECT_FALSE(record_search_query(client(), profile_, "q", "https://a.example/"));
  EXPECT_TRUE(history_suggestions(client(), profile_, "q", 3).empty());
  EXPECT_FALSE(save_zoom_level(client(), profile_, "a.example", 100, 1));
  EXPECT_FALSE(download_sites(client(), profile_));
}

TEST_F(SiteStoreRequests, AHistoryPageSendsAtMost200RowsAndSaysWhyItHasNone) {
  EXPECT_EQ(read_history_page(client(), profile_, {"", {}, {}, 5}), std::vector<HistoryEntry>{});  // makes the file
  {
    // A second connection to the profile's file, closed at the end of this block so that the reads
    // below run without it.
    Connection db = *Connection::open((dir_ / ("profile-" + profile_.to_string() + ".sqlite")).string());
    ASSERT_TRUE(db.execute_script("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
                                  "INSERT INTO history (url, title, visited_at) "
                                  "SELECT 'https://a.example/' || i, 't', 1000 + i FROM n"));
  }
  // 250 rows exist and 500 are asked for, so the 200 comes from the cap and not from a lack of
  // rows.
  EXPECT_EQ(read_history_page(client(), profile_, {"", {}, {}, 500})->size(), 200u);
  EXPECT_EQ(read_history_page_or_empty(client(), profile_, {"", {}, {}, 3}).size(), 3u);
  // A profile the store does not serve has its reply answered as not served.
  EXPECT_EQ(read_history_page(client(), ProfileId::generate(), {"", {}, {}, 5}).error(),
            HistoryPageFailure::not_served);

  // No answer within 2 seconds.
  test_support::Gate gate;
  ASSERT_TRUE(client().send(StoreCommandKind::list_chats, gate.hold()));
  ASSERT_TRUE(gate.await_entered());
  std::optional<std::expected<std::vector<HistoryEntry>, HistoryPageFailure>> late;
  // The request blocks until it is answered or times out, so it needs its own thread while this
  // one moves the clock.
  std::thread reader([&] { late = read_history_page(client(), profile_, {"", {}, {}, 5}); });
  // The reader must already be waiting before time moves. If the clock advanced first, its 2
  // seconds would start afterwards and never pass.
  ASSERT_TRUE(clock_.await_waiters(1));
  clock_.advance(2s);
  // Joining before the gate opens keeps the actor from answering in time, so the timeout is
  // certain.
  reader.join();
  gate.release();
  EXPECT_EQ(late->error(), HistoryPageFailure::timed_out);

  // Not queued once the store has stopped; the variants reduce to their empty answers.
  ASSERT_EQ(client().stop_storage_actor(clock_.now() + 10s), StopOutcome::stopped);
  // The same call has now failed in three ways, each with its own error: not served, timed out and
  // unreachable. The variants that follow cannot tell these apart.
  EXPECT_EQ(read_history_page(client(), profile_, {"", {}, {}, 5}).error(), HistoryPageFailure::unreachable);
  EXPECT_TRUE(read_history_page_or_empty(client(), profile_, {"", {}, {}, 5}).empty());
  EXPECT_EQ(request_forget_history_url_count(client(), profile_, {"https://a.example/1"}), 0u);
  EXPECT_EQ(import_history(client(), profile_, {}), std::nullopt);
  EXPECT_EQ(import_favicons(client(), profile_, {}), std::nullopt);
}

TEST_F(SiteStoreRequests, AHistoryPageWhoseReplyIsDroppedAnswersCode1) {
  // The page is queued behind a stop: the actor ends without serving it and its reply is dropped.
  test_support::Gate gate;
  ASSERT_TRUE(client().send(StoreCommandKind::list_chats, gate.hold()));
  ASSERT_TRUE(gate.await_entered());
  std::optional<StopOutcome> stopped;
  std::thread stopper([&] { stopped = client().stop_storage_actor(clock_.now() + 10s); });
  // The stop waits on the clock, so one waiter shows that it has been sent. Starting the reader
  // only now puts the page behind the stop in the queue.
  ASSERT_TRUE(clock_.await_waiters(1));
  std::optional<std::expected<std::vector<HistoryEntry>, HistoryPageFailure>> page;
  std::thread reader([&] { page = read_history_page(client(), profile_, {"", {}, {}, 5}); });
  // The second waiter is the reader, so its page is queued. Releasing the gate earlier could let
  // the actor end first, and the request would then not be queued at all.
  ASSERT_TRUE(clock_.await_waiters(2));
  gate.release();
  reader.join();
  stopper.join();
  EXPECT_EQ(stopped, StopOutcome::stopped);
  ASSERT_FALSE(page->has_value());
  // The number itself is checked and not the enumerator's name, so reordering the enumeration
  // would fail here.
  EXPECT_EQ(static_cast<int>(page->error()), 1);
}

TEST_F(SiteStoreRequests, TheImportsWaitSixtySecondsFromQueueing) {
  test_support::Gate gate;
  ASSERT_TRUE(client().send(StoreCommandKind::list_chats, gate.hold()));
  ASSERT_TRUE(gate.await_entered());
  // The outer optional tells whether the thread stored a result and the inner one is the import's
  // answer, so a timeout shows as a filled outer and an empty inner value.
  std::optional<std::optional<std::uint32_t>> visits;
  std::optional<std::optional<std::uint32_t>> icons;
  std::thread history([&] { visits = import_history(client(), profile_, {{"https://a.example/", "A", 5}}); });
  std::thread favicons([&] { icons = import_favicons(client(), profile_, {}); });
  // Both imports must have started waiting before the clock moves, so that their 60 seconds begin
  // at the same instant.
  ASSERT_TRUE(clock_.await_waiters(2));
  clock_.advance(59s);
  // At 59 seconds neither has given up. The one second added next brings both to exactly 60.
  ASSERT_TRUE(clock_.await_waiters(2));  // both still waiting
  clock_.advance(1s);
  // Both threads are joined while the gate is still held, so the actor cannot answer either import
  // before its timeout.
  history.join();
  favicons.join();
  gate.release();
  ASSERT_TRUE(visits && icons);
  EXPECT_EQ(*visits, std::nullopt);
  EXPECT_EQ(*icons, std::nullopt);
  // The late answer was discarded, but the import itself was served: only the new visit is added now.
  EXPECT_EQ(import_history(client(), profile_, {{"https://a.example/", "A", 5}, {"https://b.example/", "B", 6}}), 1u);
}

// The callback rule of each callback row once the store has stopped: answered at once with the empty outcome, or
// dropped uncalled with false; never twice.
TEST_F(SiteStoreRequests, AfterTheStopEachCallbackFollowsItsRow) {
  ASSERT_EQ(client().stop_storage_actor(clock_.now() + 10s), StopOutcome::stopped);
  struct Case {
    // The row's position in the port table; app_store_port_row uses it to find the callback rule
    // that the case is checked against.
    std::size_t position;
    std::function<bool(StoreClient&, ProfileId, int& calls)> call;  // the operation's own answer
  };
  // Where the callback receives a plain value, a wrongly filled answer adds 100 and an empty one
  // adds 1. The total then equals 1 only for a single call with the empty outcome.
  const Case cases[] = {
      {5,
       [](auto& c, auto p, int& calls) {
         return save_profile_avatar(c, ProfileAvatar{p, AvatarStyle::initials, 1, 0, 1}, nullptr,
                                    [&](bool stored) { calls += stored ? 100 : 1; });
       }},
      {6,
       [](auto& c, auto p, int& calls) {
         return read_profile_photo(c, p, [&](std::optional<Bytes> photo) { calls += photo ? 100 : 1; });
       }},
      {21, [](auto& c, auto p, int& calls) { return load_page_permissions(c, p, [&](auto) { ++calls; }); }},
      {22, [](auto& c, auto p, int& calls) { return mutate_page_permissions(c, p, 0, {}, [&](auto) { ++calls; }); }},
      {43,
       [](auto& c, auto p, int& calls) {
         return query_time(c, p, {std::nullopt, 480'000, 1, 1}, [&](auto) { ++calls; });
       }},
      {46, [](auto& c, auto, int& calls) { return query_focus(c, 1, 1, [&](auto) { ++calls; }); }},
      {50, [](auto& c, auto p, int& calls) { return collect_host_urls(c, p, "a.example", [&](auto) { ++calls; }); }},
  };
  for (const Case& c : cases) {
    const AppStorePortRow& row = app_store_port_row(c.position);
    SCOPED_TRACE(row.name);
    int calls = 0;
    // The operation returns false under either callback rule, so a caller cannot tell from the
    // return value whether its callback has run.
    EXPECT_FALSE(c.call(client(), profile_, calls));
    // Rows marked answer_empty must have called back before the operation returned, since nothing
    // is waited for here; the others must not have called at all.
    EXPECT_EQ(calls, row.callback == PortCallback::answer_empty ? 1 : 0);
  }
  // The time reports are refused outright.
  EXPECT_FALSE(record_time_batch(client(), profile_, {core::TimeBucket{480'000, "a.example", 1, 1}}, 480'000));
  EXPECT_FALSE(clear_time_spent(client(), profile_, std::nullopt));
  EXPECT_FALSE(record_focus_session(client(), FocusBatch{{1, 2, 1, 1}, 1, true}));
}

}  // namespace site_store_requests_test
}  // namespace nomvel::store
