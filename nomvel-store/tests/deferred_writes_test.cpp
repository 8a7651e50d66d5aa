// The deferred writes on real files: the application settings of "meta.sqlite" and the visits of each profile's own
// database, written by a started actor over the open store, on the manual clock.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "hub_fixture.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/store/hub/application_settings.hpp"
#include "nomvel/store/hub/open_store_hub.hpp"
#include "nomvel/store/session/session_commands.hpp"
#include "nomvel/store/session/session_commit.hpp"
#include "nomvel/store/store_client.hpp"

namespace nomvel::store {
namespace deferred_writes_test {

using namespace std::chrono_literals;
using core::BoundedSessionState;
using test_support::failure_text;

#define DWT_P1 "01HZX3K5Q8M4N7P2R9S6T1V0P1"
#define DWT_P2 "01HZX3K5Q8M4N7P2R9S6T1V0P2"
#define DWT_P3 "01HZX3K5Q8M4N7P2R9S6T1V0P3"

// The manual clock's wall second, which every visit of a flush carries.
constexpr std::int64_t kNow = 1'767'225'600;

BoundedSessionState profiles_session(std::initializer_list<const char*> ids) {
  BoundedSessionState session;
  for (const char* id : ids) session.profiles.push_back({*core::ids::ProfileId::read_text(id), "P", core::ProfileKind::Named});
  return core::bound_session(session);
}

class DeferredWrites : public test_support::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    StoreHubState hub = open_hub();
    ASSERT_EQ(failure_text(save_authoritative_session(hub, profiles_session({DWT_P1, DWT_P2}))), "");
  }
  void TearDown() override {
    stop();
    HubTest::TearDown();
  }
  StoreResult<StoreClient> start_on_store() {
    StoreHubState hub = open_hub();
    hub.clock = &clock;
    return start_storage_actor(std::make_unique<OpenStoreHub>(std::move(hub)), clock);
  }
  void start() {
    auto started = start_on_store();
    ASSERT_TRUE(started) << started.error().display_text();
    client.emplace(std::move(*started));
  }
  void stop() {
    if (client) {
      EXPECT_EQ(client->stop_storage_actor(clock.now() + 10s), StopOutcome::stopped);
    }
    client.reset();
  }
  void add_settings(int count, std::string_view prefix) {
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
        "INSERT INTO settings (key, value) SELECT ?2 || i, 'v' FROM n",
        {count, prefix});
  }
  std::string setting(std::string_view key) {
    Connection registry = open_store("meta.sqlite");
    return text(registry, "SELECT value FROM settings WHERE key = '" + std::string(key) + "'");
  }
  Connection profile_db(const char* id) { return open_store("profile-" + std::string(id) + ".sqlite"); }
  std::int64_t history_rows(const char* id) {
    Connection db = profile_db(id);
    return scalar(db, "SELECT count(*) FROM history");
  }
  void visit(const char* profile, std::string url, std::string title = "T") {
    client->record_history_visit(*core::ids::ProfileId::read_text(profile), url, title);
  }

  platform::ManualClock clock;
  std::optional<StoreClient> client;
};

// ---- the setting registry ------------------------------------------------------------------------------------------

struct RegistryCase {
  const char* name;
  const char* setup;
  const char* refusal;
};

constexpr RegistryCase kRegistryCases[] = {
    {"129 rows",
     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 129) "
     "INSERT INTO settings (key, value) SELECT 'k' || i, 'v' FROM n",
     "application-setting registry exceeds persistence limit"},
    {"an empty key", "INSERT INTO settings (key, value) VALUES ('', 'v')", "application-setting key exceeds limit"},
    {"a key of 257 bytes", "INSERT INTO settings (key, value) VALUES (printf('%.257c', 'k'), 'v')",
     "application-setting key exceeds limit"},
};

TEST_F(DeferredWrites, ARegistryThatCannotBeLoadedFailsTheStart) {
  for (const auto& c : kRegistryCases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM settings");
    sql(c.setup);
    const auto started = start_on_store();
    ASSERT_FALSE(started);
    EXPECT_EQ(failure_text(started), c.refusal);
  }
  sql("DELETE FROM settings");
  add_settings(127, "k");
  sql("INSERT INTO settings (key, value) VALUES (printf('%.256c', 'k'), 'v')");
  start();
}

TEST_F(DeferredWrites, RowsThatChangeBetweenTheCountAndTheReadFailTheLoad) {
  add_settings(3, "k");
  Connection registry = open_store("meta.sqlite");
  const auto loaded = load_setting_registry(registry, [&] { add_settings(1, "late"); });
  EXPECT_EQ(failure_text(loaded), "application-setting registry changed while loading");
  const auto again = load_setting_registry(registry);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (ApplicationSettingRegistry{"k1", "k2", "k3", "late1"}));
}

// ---- writes and reads ---------------------------------------------------------------------------------------------

TEST_F(DeferredWrites, SettingWritesAndReadsKeepTheirLimits) {
  sql("INSERT INTO settings (key, value) VALUES ('huge', printf('%.65537c', 'v')), "
      "('internal.legacy_import_state', 'pending')");
  start();
  // The store's own markers are readable but never written through the client.
  EXPECT_FALSE(client->write_application_setting("internal.legacy_import_state", "complete"));
  EXPECT_FALSE(client->write_application_setting("internal.new", "1"));
  EXPECT_EQ(read_application_setting(*client, "internal.legacy_import_state"), "pending");
  const std::string key256(256, 'k');
  const std::string value65536(65'536, 'v');
  EXPECT_TRUE(client->write_application_setting(key256, value65536));
  EXPECT_FALSE(client->write_application_setting(std::string(257, 'k'), "v"));
  EXPECT_FALSE(client->write_application_setting("ui.theme", std::string(65'537, 'v')));
  EXPECT_TRUE(client->write_application_setting("ui.theme", "light"));
  EXPECT_TRUE(client->write_application_setting("ui.theme", "dark"));  // only the newer value is written
  // A read is served after the writes buffered before it.
  EXPECT_EQ(read_application_setting(*client, "ui.theme"), "dark");
  EXPECT_EQ(read_application_setting_value(*client, key256), value65536);
  EXPECT_EQ(read_application_setting(*client, "absent"), std::nullopt);
  EXPECT_EQ(read_application_setting_value(*client, "absent"), std::nullopt);
  // A stored value over the limit is never loaded.
  EXPECT_EQ(read_application_setting(*client, "huge"), std::nullopt);
  EXPECT_EQ(read_application_setting_value(*client, "huge"), std::unexpected(SettingReadFailure::failed));
  stop();
  EXPECT_EQ(setting("ui.theme"), "dark");
  EXPECT_EQ(setting(key256), value65536);
  EXPECT_EQ(setting("internal.legacy_import_state"), "pending");
}

// A text the registry could not read back at the next start is refused at the write, with nothing buffered; a row
// that still holds one (written by an older build) is left out of the registry and logged, and the store starts.
TEST_F(DeferredWrites, ATextThatIsNotUtf8IsRefusedAtTheWriteAndSkippedAtTheStart) {
  sql("INSERT INTO settings (key, value) VALUES (CAST(X'75692EFF' AS TEXT), 'v'), "
      "('ui.bad', CAST(X'636166E9' AS TEXT)), ('ui.good', 'yes')");
  ::testing::internal::CaptureStderr();
  start();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(client.has_value());
  EXPECT_NE(log.find("store: skipped a row of settings with key ui.\xEF\xBF\xBD: invalid utf-8 sequence from byte 3 "
                     "at index 0"),
            std::string::npos)
      << log;
  EXPECT_EQ(read_application_setting(*client, "ui.good"), "yes");
  EXPECT_EQ(read_application_setting_value(*client, "ui.bad"), std::unexpected(SettingReadFailure::failed));

  struct Case {
    const char* key;
    const char* value;
  };
  static constexpr Case kRefused[] = {{"ui.\xff", "v"}, {"ui.theme", "caf\xe9"}, {"ui.\xed\xa0\x80", "v"}};
  for (const Case& c : kRefused) EXPECT_FALSE(client->write_application_setting(c.key, c.value)) << c.key;
  EXPECT_TRUE(client->write_application_setting("ui.theme", "caf\xc3\xa9"));
  EXPECT_TRUE(client->flush_store());  // nothing was left waiting behind a write that can never land
  stop();
  EXPECT_EQ(setting("ui.theme"), "caf\xc3\xa9");
  start();  // and the next start reads the table as before
}

TEST_F(DeferredWrites, TheRegistryAdmitsAt128KeysOnlyTheKnownOnes) {
  add_settings(127, "k");
  start();
  EXPECT_TRUE(client->write_application_setting("new", "1"));
  EXPECT_FALSE(client->write_application_setting("newer", "1"));
  EXPECT_TRUE(client->write_application_setting("k7", "changed"));
  EXPECT_TRUE(client->flush_store());
  stop();
  EXPECT_EQ(setting("new"), "1");
  EXPECT_EQ(setting("k7"), "changed");
}

// Keys another writer added fill the table after the key was admitted: the write can never land, so it is logged
// once and dropped rather than retried for ever.
TEST_F(DeferredWrites, AWriteTheFullTableRefusesIsLoggedOnceAndDropped) {
  start();
  add_settings(128, "foreign");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(client->write_application_setting("ui.theme", "dark"));
  EXPECT_TRUE(client->flush_store());
  EXPECT_TRUE(client->flush_store());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "store: application-setting write was rejected after admission for key ui.theme\n");
  EXPECT_EQ(read_application_setting_value(*client, "ui.theme"), std::nullopt);
}

// In session recovery, setting writes and visits wait (logged once) without holding a stop back, and land once the
// unrestorable session is set aside.
TEST_F(DeferredWrites, InSessionRecoveryWritesWaitForTheSetAside) {
  sql("INSERT INTO session_recovery (id, detected_at, reason, schema_version, data) "
      "VALUES (1, 1, 'corrupt authoritative session snapshot', 2, CAST('[' AS BLOB))");
  start();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(client->write_application_setting("ui.theme", "dark"));
  visit(DWT_P1, "https://a.example/");
  EXPECT_FALSE(client->flush_store());
  EXPECT_FALSE(client->flush_store());
  EXPECT_EQ(read_application_setting_value(*client, "ui.theme"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "store: application-setting write failed: session recovery mode is read-only\n");
  ASSERT_TRUE(request_resolve_session_recovery(*client));
  EXPECT_TRUE(client->flush_store());
  EXPECT_EQ(read_application_setting(*client, "ui.theme"), "dark");
  stop();
  EXPECT_EQ(history_rows(DWT_P1), 1);

  // Held writes do not keep the store from stopping.
  sql("INSERT INTO session_recovery (id, detected_at, reason, schema_version, data) "
      "VALUES (1, 1, 'corrupt authoritative session snapshot', 2, CAST('[' AS BLOB))");
  start();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(client->write_application_setting("ui.theme", "light"));
  EXPECT_EQ(client->stop_storage_actor(clock.now() + 10s), StopOutcome::stopped);
  client.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "store: application-setting write failed: session recovery mode is read-only\n"
            "store: shutting down with setting writes or visits that cannot be written\n");
  EXPECT_EQ(setting("ui.theme"), "dark");
}

// A session snapshot the shell queues while the store is in session recovery cannot be saved until the set-aside;
// it must not keep the store from stopping either, with or without a visit of a profile it alone would register.
TEST_F(DeferredWrites, ASessionQueuedInSessionRecoveryDoesNotHoldTheStopBack) {
  for (const bool with_visit : {false, true}) {
    SCOPED_TRACE(with_visit ? "with a visit" : "session alone");
    sql("INSERT OR REPLACE INTO session_recovery (id, detected_at, reason, schema_version, data) "
        "VALUES (1, 1, 'corrupt authoritative session snapshot', 2, CAST('[' AS BLOB))");
    start();
    ::testing::internal::CaptureStderr();
    client->queue_session_snapshot(profiles_session({DWT_P1, DWT_P2, DWT_P3}));
    if (with_visit) visit(DWT_P3, "https://c.example/");
    EXPECT_EQ(client->stop_storage_actor(clock.now() + 10s), StopOutcome::stopped);
    client.reset();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("store: save failed: Invalid parameter name: session recovery mode is read-only\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(log.ends_with("store: shutting down with a session that session recovery keeps from being saved\n"))
        << log;
    Connection registry = open_store("meta.sqlite");
    EXPECT_EQ(scalar(registry, "SELECT count(*) FROM session_recovery"), 1) << "the recovery stays to be resolved";
  }
}

// ---- visits -------------------------------------------------------------------------------------------------------

TEST_F(DeferredWrites, VisitsAreWrittenPerProfileAtTheFlushSecond) {
  start();
  visit(DWT_P1, "https://a.example/", "A");
  visit(DWT_P1, "https://a.example/", "A again");
  visit(DWT_P1, "https://b.example/", "");
  visit(DWT_P2, "https://c.example/", "C");
  visit(DWT_P1, "data:text/plain,x", "not public");
  visit(DWT_P1, "file:///etc/passwd", "not public");
  visit(DWT_P3, "https://d.example/", "unregistered");
  EXPECT_TRUE(client->flush_store());
  stop();
  Connection p1 = profile_db(DWT_P1);
  // The actor may take the first visit before the repeat arrives (each new visit wakes it), so the page holds one
  // or two rows; its latest carries the repeat's title either way.
  EXPECT_EQ(text(p1, "SELECT group_concat(url || ' ' || title || ' ' || visited_at, '; ') FROM "
                     "(SELECT * FROM history WHERE id IN (SELECT MAX(id) FROM history GROUP BY url) ORDER BY url)"),
            "https://a.example/ A again " + std::to_string(kNow) + "; https://b.example/ Untitled " +
                std::to_string(kNow));
  EXPECT_EQ(text(p1, "SELECT CAST(COUNT(*) AS TEXT) FROM history "
                     "WHERE url NOT IN ('https://a.example/', 'https://b.example/')"),
            "0");
  EXPECT_EQ(history_rows(DWT_P2), 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / ("profile-" DWT_P3 ".sqlite")));
}

TEST_F(DeferredWrites, EveryTwoHundredFiftySixVisitsTheHistoryKeepsItsNewest50000Rows) {
  start();
  visit(DWT_P1, "https://first.example/");
  ASSERT_TRUE(client->flush_store());  // the profile's database exists from here; one visit counted
  {
    Connection db = profile_db(DWT_P1);
    run(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
            "INSERT INTO history (url, title, visited_at) SELECT 'https://old.example/' || i, 't', i FROM n");
  }
  const auto visits = [&](int from, int count) {
    for (int i = from; i < from + count; ++i) visit(DWT_P1, "https://new.example/" + std::to_string(i));
    ASSERT_TRUE(client->flush_store());
  };
  visits(0, 254);
  EXPECT_EQ(history_rows(DWT_P1), 50'255);
  visits(254, 1);  // the 256th visit since the last count prune
  EXPECT_EQ(history_rows(DWT_P1), 50'000);
  {
    Connection db = profile_db(DWT_P1);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM history WHERE url LIKE 'https://new.example/%'"), 255);
    EXPECT_EQ(scalar(db, "SELECT min(visited_at) FROM history WHERE url LIKE 'https://old.example/%'"), 257);
  }
  visits(255, 1);  // the counter started again
  EXPECT_EQ(history_rows(DWT_P1), 50'001);
}

TEST_F(DeferredWrites, AFailingProfileIsLoggedAndRetriedWhileTheOthersAreWritten) {
  start();
  visit(DWT_P2, "https://first.example/");
  ASSERT_TRUE(client->flush_store());
  {
    Connection db = profile_db(DWT_P2);
    run(db, "CREATE TRIGGER refuse_visits BEFORE INSERT ON history BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  ::testing::internal::CaptureStderr();
  visit(DWT_P1, "https://a.example/");
  visit(DWT_P2, "https://b.example/");
  EXPECT_FALSE(client->flush_store());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(log.starts_with("store: record_visits failed for profile " DWT_P2 ": ")) << log;
  EXPECT_NE(log.find("refused"), std::string::npos) << log;
  EXPECT_EQ(history_rows(DWT_P1), 1);
  {
    Connection db = profile_db(DWT_P2);
    run(db, "DROP TRIGGER refuse_visits");
  }
  clock.advance(1s);
  EXPECT_TRUE(client->flush_store());
  EXPECT_EQ(history_rows(DWT_P2), 2);
}

TEST_F(DeferredWrites, AVisitOfAProfileOfThePendingSessionIsWrittenAfterItsCommit) {
  start();
  client->queue_session_snapshot(profiles_session({DWT_P1, DWT_P2, DWT_P3}));
  visit(DWT_P3, "https://a.example/");
  EXPECT_TRUE(client->flush_store());
  stop();
  EXPECT_EQ(history_rows(DWT_P3), 1);
}

}  // namespace deferred_writes_test
}  // namespace nomvel::store
