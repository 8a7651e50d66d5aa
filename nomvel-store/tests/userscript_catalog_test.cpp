// The userscript catalog of a real profile database: the load's rules, the compare-and-swap changes and their
// answers.

#include <gtest/gtest.h>

#include <string>

#include "hub_fixture.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/store/hub/open_store_hub.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/core/userscripts/catalog.hpp"
#include "nomvel/store/hub/userscripts.hpp"

namespace nomvel::store {
namespace userscript_catalog_test {

using core::ids::UserscriptId;
using core::userscripts::UserscriptMutation;
using test_support::failure_text;
using Code = UserscriptMutationCode;

// Calls the catalog's load and change functions on a hub state owned by the fixture, and writes
// rows by SQL where a state is needed that the changes would not produce. A change names the
// catalog revision it expects and, for an existing script, the row revision too; when it alters
// something, the catalog revision rises by one, starting from 1. The last test moves the hub state
// into a storage actor, after which the fixture's helpers can no longer be used.
constexpr const char* kProfile = "01HZX3K5Q8M4N7P2R9S6T1V0P1";
constexpr const char* kOther = "01HZX3K5Q8M4N7P2R9S6T1V0P2";
const std::string kBlock = "// ==UserScript==\n// @name Demo\n// @match https://example.com/*\n// ==/UserScript==\n";

// The metadata block always comes first, so even an empty body makes an acceptable source.
core::userscripts::SharedSource source(std::string body = "run();") {
  return std::make_shared<const std::string>(kBlock + body);
}
// The 22-character prefix and four digits make 26 characters, and the buffer has one more for the
// terminator. `n` must stay within 0 to 9999: a fifth digit would be cut off. The parsed id is
// dereferenced unchecked, so the text has to be canonical.
UserscriptId script(int n) {
  char text[27];
  std::snprintf(text, sizeof text, "01HZX3K5Q8M4N7P2R9S6T1%04d", n);
  return *UserscriptId::read_text(text);
}

class UserscriptCatalogTest : public test_support::HubTest {
 public:  // the cases' set-ups reach the helpers through the fixture
  void SetUp() override {
    HubTest::SetUp();
    add_profile(kProfile, 0);
    hub_.emplace(open_hub());
  }
  // The hub state goes first, so it no longer holds the profile's connection when the base fixture
  // cleans up.
  void TearDown() override {
    hub_.reset();
    HubTest::TearDown();
  }
  // The profile's own connection, as the commands use it.
  Connection& db() {
    // Asked for anew on each call, so it works only while the profile may be written. The refusal
    // test clears its degraded and recovery marks before using it again.
    auto connection = check_profile_storage_writable(*hub_, profile_id(kProfile));
    EXPECT_TRUE(connection.has_value());
    return **connection;
  }
  // A stored row as another writer would leave it.
  void put_row(const std::string& id, const std::string& text, std::optional<std::string> digest_of = {}) {
    // Hashes another text when one is given, which stores a row whose digest does not match its
    // source. The digest needs a name of its own because the parameter below is a span over it.
    const auto digest = core::userscripts::hash_userscript_source(digest_of.value_or(text));
    // Goes around the limit and the source checks, and leaves the catalog revision alone: after
    // any number of these rows a change still expects revision 1.
    auto done = db().execute(
        "INSERT INTO userscripts (id, revision, enabled, metadata_format, source, source_sha256_v1) "
        "VALUES (?1, 1, 1, 1, ?2, ?3)",
        {Param(id), Param(text), Param(std::span<const std::uint8_t>(digest))});
    ASSERT_TRUE(done.has_value()) << done.error().display_text();
  }
  // An empty string means that the catalog loaded.
  std::string load_failure() {
    auto catalog = load_userscript_catalog(db());
    return catalog ? "" : failure_text(catalog);
  }
  UserscriptMutationOutcome change(std::uint64_t expected, UserscriptMutation mutation) {
    return serve_userscript_catalog_mutation(*hub_, profile_id(kProfile), expected, mutation);
  }
  // Read by SQL and not through the load, so it also works when the rows themselves would be
  // refused.
  std::int64_t stored_revision() { return scalar(db(), "SELECT revision FROM userscript_catalog"); }

  std::optional<StoreHubState> hub_;
};

TEST_F(UserscriptCatalogTest, EveryLoadRechecksEveryRow) {
  struct Case {
    const char* name;
    void (*setup)(UserscriptCatalogTest&);
    const char* failure;
  };
  const Case cases[] = {
      {"65 rows, counted before any is read",
       [](UserscriptCatalogTest& t) {
         t.run(t.db(), "BEGIN");
         // Each of these rows is also broken, with source `x` and a foreign digest. Reading them
         // first would report an invalid source, so the limit message shows that the count comes
         // before.
         for (int i = 0; i < 65; ++i) t.put_row(script(i).to_string(), "x", "not the source");
         t.run(t.db(), "COMMIT");
       },
       "userscript catalog exceeds script limit"},
      {"no catalog row", [](UserscriptCatalogTest& t) { t.run(t.db(), "DELETE FROM userscript_catalog"); },
       "userscript catalog has no unique revision authority"},
      {"a lower-case id", [](UserscriptCatalogTest& t) { t.put_row("01hzx3k5q8m4n7p2r9s6t10001", kBlock); },
       "userscript id is not canonical"},
      {"a digest of another source",
       [](UserscriptCatalogTest& t) { t.put_row(script(1).to_string(), kBlock, kBlock + "x"); },
       "userscript source authority is invalid"},
      {"a source without its metadata block", [](UserscriptCatalogTest& t) { t.put_row(script(1).to_string(), "x"); },
       "userscript source authority is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the previous case's rows and puts the catalog row back if that case deleted it;
    // OR IGNORE leaves a surviving row untouched.
    run(db(), "DELETE FROM userscripts; INSERT OR IGNORE INTO userscript_catalog (id, revision) VALUES (1, 1);");
    c.setup(*this);
    EXPECT_EQ(load_failure(), c.failure);
    EXPECT_EQ(load_failure(), c.failure);  // nothing was repaired or cached by the first
  }
  ::testing::internal::CaptureStderr();
  // Runs on the row left by the last case, so the expected log text depends on that case staying
  // last. The caller gets only the code `failed`; the reason goes to the log.
  EXPECT_EQ(serve_userscript_catalog_load(*hub_, profile_id(kProfile)),
            std::unexpected(UserscriptLoadFailure::failed));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string("store: profile ") + kProfile +
                " userscript catalog load failed: Invalid parameter name: userscript source authority is invalid\n");
}

TEST_F(UserscriptCatalogTest, ChangesFollowBothRevisions) {
  const UserscriptId a = script(1);
  struct Step {
    const char* name;
    // The catalog revision the caller believes is current. The row revision, where one is needed,
    // travels inside the mutation.
    std::uint64_t expected;
    UserscriptMutation mutation;
    Code code;
    std::int64_t revision;              // answered
    std::optional<std::int64_t> row;    // the answered record's row revision
    std::int64_t stored;                // the catalog revision stored afterwards
  };
  // The steps build on each other. Script `a` has row revision 1 when created, 2 when disabled,
  // still 2 when disabled again and 3 after its source is replaced, so the delete has to name 3. A
  // stale change answers the current catalog revision, here 2, while a refused one answers 0.
  const Step steps[] = {
      {"create", 1, {UserscriptMutation::Create{a, true, source()}}, Code::done, 2, 1, 2},
      {"a second change on the same expected revision", 1, {UserscriptMutation::Create{script(2), true, source()}},
       Code::stale, 2, std::nullopt, 2},
      {"disable", 2, {UserscriptMutation::SetEnabled{a, 1, false}}, Code::done, 3, 2, 3},
      {"disable what is disabled", 3, {UserscriptMutation::SetEnabled{a, 2, false}}, Code::done, 3, 2, 3},
      {"replace the source", 3, {UserscriptMutation::ReplaceSource{a, 2, source("other();")}}, Code::done, 4, 3, 4},
      {"an unknown script", 4, {UserscriptMutation::SetEnabled{script(9), 1, true}}, Code::refused, 0, std::nullopt,
       4},
      {"a stale row revision", 4, {UserscriptMutation::Delete{a, 2}}, Code::refused, 0, std::nullopt, 4},
      {"create another", 4, {UserscriptMutation::Create{script(3), true, source("")}}, Code::done, 5, 1, 5},
      {"a source without a metadata block", 5,
       {UserscriptMutation::Create{script(4), true, std::make_shared<const std::string>("run();")}}, Code::refused,
       0, std::nullopt, 5},
      {"delete", 5, {UserscriptMutation::Delete{a, 3}}, Code::done, 6, std::nullopt, 6},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const auto outcome = change(step.expected, step.mutation);
    EXPECT_EQ(outcome.code, step.code);
    EXPECT_EQ(outcome.catalog_revision, step.revision);
    // The answer carries a record only when a script remains after the change; stale, refused and
    // delete answers have none.
    EXPECT_EQ(outcome.record ? std::optional(outcome.record->revision) : std::nullopt, step.row);
    // Checked apart from the answer, since a refusal reports 0 while the stored revision must stay
    // where it was.
    EXPECT_EQ(stored_revision(), step.stored);
  }
  auto catalog = load_userscript_catalog(db());
  ASSERT_TRUE(catalog.has_value());
  // Five steps altered something, so 1 becomes 6; disabling a disabled script was answered `done`
  // without raising it.
  EXPECT_EQ(catalog->revision, 6);
  // `a` was deleted, and scripts 2 and 4 were turned down before being stored, which leaves only
  // 3.
  ASSERT_EQ(catalog->scripts.size(), 1u);
  EXPECT_EQ(catalog->scripts.front().id, script(3));
}

TEST_F(UserscriptCatalogTest, TheScriptLimitRefusesA65thCreate) {
  run(db(), "BEGIN");
  // Ids 0 to 63 fill the limit exactly, and script 64 below is a new id. The catalog is still at
  // revision 1, so that create is not stale and only the limit can refuse it.
  for (int i = 0; i < 64; ++i) put_row(script(i).to_string(), kBlock);
  run(db(), "COMMIT");
  const auto outcome = change(1, {UserscriptMutation::Create{script(64), true, source()}});
  EXPECT_EQ(outcome.code, Code::refused);
  EXPECT_EQ(stored_revision(), 1);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM userscripts WHERE revision != 1"), 0);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM userscripts"), 64);
}

TEST_F(UserscriptCatalogTest, ProfilesThatTakeNoChangeAndFailuresAreAnsweredByCode) {
  const UserscriptMutation create{UserscriptMutation::Create{script(1), true, source()}};
  // `kOther` was never added as a profile, which is a different answer from a known profile that
  // is switched off.
  EXPECT_EQ(serve_userscript_catalog_mutation(*hub_, profile_id(kOther), 1, create).code, Code::unregistered);
  // One mark on the profile disables changes and loads alike.
  hub_->degraded_profiles.insert(profile_id(kProfile));
  EXPECT_EQ(change(1, create).code, Code::disabled);
  EXPECT_EQ(serve_userscript_catalog_load(*hub_, profile_id(kProfile)),
            std::unexpected(UserscriptLoadFailure::disabled));
  hub_->degraded_profiles.clear();

  hub_->recovery_reason = "corrupt authoritative session snapshot";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(change(1, create).code, Code::failed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string("store: profile ") + kProfile +
                " userscript catalog mutation failed: Invalid parameter name: session recovery mode is read-only\n");
  // Must be cleared before the next step, which needs the writable connection to set up its
  // trigger.
  hub_->recovery_reason.reset();

  // A commit refused at its end (a deferred rule broken by the catalog update) leaves the outcome unknown.
  run(db(),
      "CREATE TEMP TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TEMP TABLE child (id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TEMP TRIGGER catalog_raised AFTER UPDATE ON main.userscript_catalog BEGIN "
      "INSERT INTO child (id) VALUES (7); END;");
  ::testing::internal::CaptureStderr();
  // The trigger adds child 7 without a parent 7. Because the rule is deferred, the update itself
  // succeeds and only the commit fails. The temporary tables and trigger exist on this connection
  // alone, so the change has to run on the same one.
  EXPECT_EQ(change(1, create).code, Code::commit_unknown);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 tests for a prefix; the rest of the line is the database's
  // own text and is left open.
  EXPECT_EQ(log.rfind(std::string("store: profile ") + kProfile + " userscript catalog commit outcome is unknown: ", 0),
            0u)
      << log;
  // The caller is told that the outcome is unknown, but here the failed commit left the old
  // revision in place.
  EXPECT_EQ(stored_revision(), 1);
}

TEST_F(UserscriptCatalogTest, TheActorServesChangesAndLoads) {
  platform::ManualClock clock;
  auto started = start_storage_actor(std::make_unique<OpenStoreHub>(std::move(*hub_)), clock);
  // The state has been moved out, so the emptied optional is dropped at once and the reset in
  // `TearDown` finds nothing to do.
  hub_.reset();
  ASSERT_TRUE(started) << started.error().display_text();
  std::optional<UserscriptMutationOutcome> answered;
  ASSERT_TRUE(started->submit_userscript_change(profile_id(kProfile), 1,
                                                {UserscriptMutation::Create{script(1), false, source()}},
                                                [&](UserscriptMutationOutcome outcome) { answered = outcome; }));
  // The reply is written on the actor's thread; the flush has to finish before `answered` is read.
  ASSERT_TRUE(started->flush_store());
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->code, Code::done);
  EXPECT_EQ(answered->catalog_revision, 2);
  auto catalog = request_userscript_catalog_load(*started, profile_id(kProfile));
  ASSERT_TRUE(catalog.has_value());
  ASSERT_EQ(catalog->scripts.size(), 1u);
  // The script was created switched off, so this shows that the flag is stored as given and not
  // set to a default.
  EXPECT_FALSE(catalog->scripts.front().enabled);
  EXPECT_EQ(request_userscript_catalog_load(*started, profile_id(kOther)),
            std::unexpected(UserscriptLoadFailure::unregistered));

  // The port's read answers through its callback, once; after the stop it is refused and its callback dropped.
  std::vector<UserscriptCatalogAnswer> reads;
  EXPECT_TRUE(read_userscript_catalog(*started, profile_id(kProfile),
                                      [&](UserscriptCatalogAnswer read) { reads.push_back(std::move(read)); }));
  ASSERT_TRUE(started->flush_store());
  ASSERT_EQ(reads.size(), 1u);
  ASSERT_TRUE(reads.front().has_value());
  // Reading does not raise the revision, so both ways of loading agree.
  EXPECT_EQ(reads.front()->revision, catalog->revision);
  EXPECT_EQ(reads.front()->scripts.size(), 1u);
  EXPECT_EQ(started->stop_storage_actor(clock.now() + std::chrono::seconds(10)), StopOutcome::stopped);
  EXPECT_FALSE(read_userscript_catalog(*started, profile_id(kProfile),
                                       [&](UserscriptCatalogAnswer read) { reads.push_back(std::move(read)); }));
  // Still one answer: unlike a served read, the refused one leaves its callback uncalled, so the
  // false return is all the caller gets.
  EXPECT_EQ(reads.size(), 1u);
}

}  // namespace userscript_catalog_test
}  // namespace nomvel::store
