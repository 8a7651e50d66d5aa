// Opening the store from a real data folder: the pinned registry file, the early stops of session recovery, the
// profile databases and the one-time legacy import.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "connections_access.hpp"
#include "hub/opening_steps.hpp"
#include "hub_fixture.hpp"
#include "nomvel/store/hub/protected_work.hpp"
#include "nomvel/store/hub/store_opening.hpp"
#include "nomvel/store/legacy/legacy_import.hpp"
#include "nomvel/store/queries.hpp"
#include "nomvel/store/schema_inventory.hpp"
#include "nomvel/store/session/blocker_settings.hpp"
#include "nomvel/store/session/session_backup.hpp"
#include "nomvel/store/session/session_commit.hpp"

namespace nomvel::store {
namespace store_opening_test {

using core::BoundedSessionState;
using core::ids::ProfileId;
using test_support::failure_text;

// Opens the store on a real folder and checks the hub, the files left behind and the registry rows
// that result. The StoreOpening tests put free functions in place of some opening steps; these
// report into one global record, which the fixture clears at each set-up. The LegacyImport tests
// run the shipped opening, the import or the purge directly, so files and rows really change
// there. Folders are mostly prepared through short-lived hubs and connections that are gone before
// the opening under test, and table-driven tests rebuild the fixture for each case.
constexpr const char* kP1 = "01HZX3K5Q8M4N7P2R9S6T1V0P1";
constexpr const char* kP2 = "01HZX3K5Q8M4N7P2R9S6T1V0P2";
constexpr const char* kRecoveryReason = "corrupt authoritative session snapshot";

// Gives each profile the name "P" and the kind Named, then passes the whole through
// core::bound_session. The parsed id is dereferenced unchecked, so callers must pass well-formed
// ids such as kP1.
BoundedSessionState session_of(std::initializer_list<const char*> profiles) {
  BoundedSessionState session;
  for (const char* id : profiles) {
    session.profiles.push_back({*ProfileId::read_text(id), "P", core::ProfileKind::Named});
  }
  return core::bound_session(session);
}

// What the seams saw.
struct Seen {
  // Counts calls of the before-open hook: 1 when the registry is newly created, 2 when an existing
  // file is checked read-only and then opened read-write.
  int opens = 0;
  int creates = 0;
  int reconciles = 0;
  std::vector<std::string> imports;
  // When set, arm_backup returns this error in place of running the real step.
  std::optional<StoreError> backup_failure;
  std::string swap_from;  // a file moved over the registry before its second open
  // Any non-empty text switches the race on; the text itself is not used as a path.
  std::string create_in_child;
};
// Global because the seams are free functions that receive no context of the test. A forked child
// changes its own copy, so its counts do not come back to the parent.
Seen seen;

// The rename puts a different file under the same name just before the second open, after the
// first one has looked at the original. It happens at exactly the second call, so later opens
// leave the path alone.
void count_open(const std::string& path) {
  ++seen.opens;
  if (seen.opens == 2 && !seen.swap_from.empty()) std::filesystem::rename(seen.swap_from, path);
}

// Another process takes the name between the probe and the exclusive creation.
void race_create(const std::string& path) {
  // Counted before the early return, so the number of creation attempts is right in tests that
  // stage no race.
  ++seen.creates;
  if (seen.create_in_child.empty()) return;
  // The parent waits for the child before returning, so the file already exists when the caller
  // goes on to its own exclusive creation. The child leaves through _exit, which skips the exit
  // handlers and buffered output inherited from the test process.
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ::_exit(fd < 0 ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
}

// Runs the real expiry step unless a test has planted an error, so the other tests still exercise
// it.
StoreResult<void> arm_backup(StoreHubState& hub) {
  if (seen.backup_failure) return std::unexpected(*seen.backup_failure);
  return arm_session_backup_expiry(hub);
}
// Stands in for the reconcile step and does no work, so a test can tell from the count whether
// opening got that far.
StoreResult<void> count_reconcile(StoreHubState&) {
  ++seen.reconciles;
  return {};
}
// Notes the file name and reports success without importing, deleting or changing the stored
// state. A source file that is still there after a recorded import is therefore expected.
StoreResult<void> record_import(StoreHubState&, const std::string& source) {
  seen.imports.push_back(std::filesystem::path(source).filename().string());
  return {};
}

// Fixture for openings with the seams in place. Its helpers bring the folder into a given state
// first: no registry, a committed session, a pending recovery, a broken profile database or a
// legacy file.
class StoreOpening : public test_support::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // The record outlives a single test, and the table-driven tests call SetUp again for each
    // case, so counts and planted failures must be cleared here.
    seen = Seen{};
    // The hook is a global as well. It is installed after the base set-up and removed before the
    // base tear-down, so neither of them runs with it.
    detail::store_file_before_open_hook = &count_open;
  }
  void TearDown() override {
    detail::store_file_before_open_hook = nullptr;
    HubTest::TearDown();
  }

  StoreResult<StoreHubState> open_folder(const std::string& folder) {
    // The steps are matched by position: backup expiry, reconcile, legacy import, then the call
    // made just before the registry is created.
    detail::StoreOpeningSteps steps{&arm_backup, &count_reconcile, &record_import, &race_create};
    return detail::open_store_with(steps, folder, process_generation(), WorkStorageChoice{});
  }
  StoreResult<StoreHubState> open_folder() { return open_folder(dir_.string()); }

  // The WAL and shared-memory files go too, since SQLite would otherwise find the side files of
  // the deleted database next to the new one. Removing a name that does not exist is no error.
  void remove_registry() {
    for (const char* name : {"meta.sqlite", "meta.sqlite-wal", "meta.sqlite-shm"}) std::filesystem::remove(dir_ / name);
  }
  // Resolves links in the folder but not in the registry name. When meta.sqlite is itself a link,
  // the result still names the link and not its target, which is what the path failures are
  // compared with.
  std::string registry_path() const { return (std::filesystem::canonical(dir_) / "meta.sqlite").string(); }

  // A committed session of the profiles, with their registry and blocker rows.
  void commit_session(std::initializer_list<const char*> profiles) {
    // The hub is local, so it is gone before the test opens the folder again. A failed ASSERT here
    // leaves this helper and not the calling test.
    StoreHubState hub = open_hub();
    ASSERT_EQ(failure_text(save_authoritative_session(hub, session_of(profiles))), "");
  }
  void record_recovery() {
    // The stored data is a lone opening bracket, which is not complete JSON. The reason is the
    // text the hub is expected to report as its recovery_reason.
    sql(std::string("INSERT INTO session_recovery (id, detected_at, reason, schema_version, data) VALUES (1, 1, '") +
        kRecoveryReason + "', 2, CAST('[' AS BLOB))");
  }
  // A profile database that opens but whose schema is newer than any this program knows.
  void break_profile_database(const char* id) {
    Connection db = open("profile-" + std::string(id) + ".sqlite");
    run(db, "PRAGMA user_version = 99; CREATE TABLE t(x);");
  }
  void make_legacy_file(const char* name) {
    // The session table gets no row, so the file is a valid database that holds no session.
    Connection db = open(name);
    run(db, "CREATE TABLE session (id INTEGER PRIMARY KEY, data TEXT)");
  }
  // Returns nullopt both when the key is absent and when reading it fails.
  std::optional<std::string> import_state() {
    Connection registry = open_store("meta.sqlite");
    auto stored = read_setting_text(registry, kLegacyImportStateKey);
    if (!stored || !*stored) return std::nullopt;
    return (*stored)->value;
  }
};

TEST_F(StoreOpening, EmptyFolderCreatesTheRegistryAndMigratesItWithoutAReadOnlyPass) {
  remove_registry();
  auto hub = open_folder();
  ASSERT_TRUE(hub) << hub.error().display_text();
  EXPECT_EQ(seen.creates, 1);
  EXPECT_EQ(seen.opens, 1) << "only the read-write open";
  // 28 is the newest registry schema here: the migration list is verified against it below, and a
  // registry marked 29 is refused as newer.
  EXPECT_EQ(scalar(hub->registry, "PRAGMA user_version"), 28);
  EXPECT_TRUE(hub->profile_registry.empty());
  EXPECT_FALSE(hub->recovery_reason);
  EXPECT_FALSE(hub->session_present);
  EXPECT_EQ(hub->data_dir, std::filesystem::canonical(dir_).string());
  EXPECT_EQ(hub->media_dir, std::filesystem::canonical(dir_).string() + "/media");
  struct stat metadata {};
  ASSERT_EQ(::stat(registry_path().c_str(), &metadata), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(metadata.st_mode & 0777, 0600u);

  // The next opening finds the file and checks it read-only first.
  hub = StoreResult<StoreHubState>(std::unexpected(store_error_text("closed")));
  // Clears the open count but not the creation count, so a creation count still at 1 shows that
  // the second opening made no new file.
  seen.opens = 0;
  ASSERT_TRUE(open_folder());
  EXPECT_EQ(seen.opens, 2);
  EXPECT_EQ(seen.creates, 1);
}

// Two runs of the program starting on one empty data folder at once: the one that takes the registry first migrates
// it whole, and the other waits for it and opens the migrated store. Neither fails, round after round.
TEST_F(StoreOpening, TwoProcessesOpeningOneEmptyFolderBothOpenIt) {
  // Which process wins depends on timing, so the race is run several times, each round on a new
  // empty folder.
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::filesystem::path folder = dir_ / ("empty-" + std::to_string(round));
    std::filesystem::create_directory(folder);
    // A starting gate: both children block reading this pipe until its last write end is closed.
    // Each child must close its own copy of the write end, or the read would never return.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t children[2] = {};
    int outcomes[2] = {};
    for (int i = 0; i < 2; ++i) {
      int outcome[2];
      // Carries the error text of one child back to the parent. The parent closes its write end
      // after the fork, so a child that exits without writing gives end of file instead of a hang.
      ASSERT_EQ(::pipe(outcome), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(go[1]);
        ::close(outcome[0]);
        char byte = 0;
        (void)!::read(go[0], &byte, 1);  // both wake when the pipe is closed
        // Calls the shipped opening, without the replaced steps. The open hook is inherited
        // through the fork, but it merely counts in the child's memory because no swap is planted.
        auto opened = store::open_store(folder.string(), process_generation(), WorkStorageChoice{});
        const std::string text = opened ? "" : opened.error().display_text();
        (void)!::write(outcome[1], text.data(), text.size());
        ::_exit(opened ? 0 : 1);
      }
      ::close(outcome[1]);
      children[i] = child;
      outcomes[i] = outcome[0];
    }
    ::close(go[0]);
    ::close(go[1]);
    for (int i = 0; i < 2; ++i) {
      std::string failure(512, '\0');
      // One read of up to 512 bytes is enough for a message. A successful child writes nothing, so
      // the read gives 0 and the text becomes empty.
      const ssize_t n = ::read(outcomes[i], failure.data(), failure.size());
      failure.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      ::close(outcomes[i]);
      int status = 0;
      ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
      // Checks for a normal exit as well as for code 0, so a child killed by a signal counts as a
      // failure too.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << failure;
      EXPECT_EQ(failure, "") << "process " << i;
    }
    // Looked at after both children have ended. Besides the version number, the schema is verified
    // against the migration list, so a half-migrated registry would not pass.
    auto registry = Connection::open((folder / "meta.sqlite").string());
    ASSERT_TRUE(registry);
    EXPECT_EQ(scalar(*registry, "PRAGMA user_version"), 28);
    EXPECT_EQ(failure_text(verify_schema_version(*registry, registry_migration_list(), 28)), "");
  }
}

TEST_F(StoreOpening, AStorageIdentityKeepsAgentWorkInTheProtectedDatabase) {
  auto registry_kept = store::open_store(dir_.string(), process_generation(), WorkStorageChoice{});
  ASSERT_TRUE(registry_kept) << registry_kept.error().display_text();
  EXPECT_EQ(registry_kept->protected_work, nullptr);
  // Assigning an error destroys the hub held until now, so the first store is gone before the same
  // folder is opened again.
  registry_kept = StoreResult<StoreHubState>(std::unexpected(store_error_text("closed")));

  WorkStorageChoice choice;
  // This identifier parses to the Dev kind, which is checked below. Having an identity at all is
  // what makes the hub carry protected work; the default choice above leaves it null.
  choice.identity = *nomvel::private_fs::parse_storage_identity("app.nomvel.dev", std::nullopt);
  auto hub = store::open_store(dir_.string(), process_generation(), std::move(choice));
  ASSERT_TRUE(hub) << hub.error().display_text();
  ASSERT_NE(hub->protected_work, nullptr);
  EXPECT_EQ(hub->protected_work->identity.kind, nomvel::private_fs::StorageAppKind::Dev);
  EXPECT_EQ(hub->protected_work->handle, nullptr) << "opened on first use only";
}

TEST_F(StoreOpening, IrregularFolderOrRegistryFileIsAPathFailure) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*prepare)(const std::filesystem::path& dir);
    bool folder_itself;  // the failure names the folder opened rather than the registry
  };
  static const Case kCases[] = {
      {"folder is a link", [](const std::filesystem::path&) {}, true},
      {"registry is a folder",
       [](const std::filesystem::path& dir) {
         std::filesystem::remove(dir / "meta.sqlite");
         std::filesystem::create_directory(dir / "meta.sqlite");
       },
       false},
      {"registry is a link",
       [](const std::filesystem::path& dir) {
         std::filesystem::rename(dir / "meta.sqlite", dir / "real.sqlite");
         std::filesystem::create_symlink(dir / "real.sqlite", dir / "meta.sqlite");
       },
       false},
      {"registry has a second name",
       [](const std::filesystem::path& dir) { std::filesystem::create_hard_link(dir / "meta.sqlite", dir / "x.sqlite"); },
       false},
  };
  const std::filesystem::path link = dir_.string() + "-link";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once, so each case first undoes the previous set-up and
    // then starts anew. The last SetUp is paired with the framework's own TearDown.
    TearDown();
    SetUp();
    c.prepare(dir_);
    // A failed assertion returns before the removal at the end of the loop, and creating a link
    // over an existing name throws.
    std::filesystem::remove(link);
    std::filesystem::create_directory_symlink(dir_, link);
    const std::string folder = c.folder_itself ? link.string() : dir_.string();
    auto hub = open_folder(folder);
    ASSERT_FALSE(hub);
    // The whole error is compared, path included: the folder exactly as passed in when that is the
    // link, otherwise the registry under its canonical folder.
    EXPECT_EQ(hub.error(), StoreError(store_error::PathFailure{c.folder_itself ? folder : registry_path()}));
    std::filesystem::remove(link);
  }
}

TEST_F(StoreOpening, NewerRegistryFailsBeforeTheReadWriteOpen) {
  // One above the newest known version, 28.
  sql("PRAGMA user_version = 29");
  auto hub = open_folder();
  ASSERT_FALSE(hub);
  EXPECT_NE(hub.error().kind(), StoreError::Kind::PathFailure);
  EXPECT_EQ(seen.opens, 1) << "the read-only check alone";
}

TEST_F(StoreOpening, RegistrySwappedBetweenItsTwoOpensIsAPathFailure) {
  {
    // A registry with the full, current schema, so nothing but its being another file can make the
    // opening fail. The block closes it before it is moved.
    Connection other = open_migrated("other.sqlite", registry_migration_list());
  }
  seen.swap_from = file("other.sqlite");
  auto hub = open_folder();
  ASSERT_FALSE(hub);
  EXPECT_EQ(hub.error(), StoreError(store_error::PathFailure{registry_path()}));
}

TEST_F(StoreOpening, RegistryCreatedElsewhereMeanwhileIsOpenedByTheNextAttempt) {
  remove_registry();
  // The probe finds no registry, the child then creates an empty one, and the exclusive creation
  // fails. The next attempt finds the file and opens it read-only and then read-write, giving 1
  // creation and 2 opens; the empty file is still migrated to 28.
  seen.create_in_child = "yes";
  auto hub = open_folder();
  ASSERT_TRUE(hub) << hub.error().display_text();
  EXPECT_EQ(seen.creates, 1);
  EXPECT_EQ(seen.opens, 2) << "found on the second attempt, so checked read-only first";
  EXPECT_EQ(scalar(hub->registry, "PRAGMA user_version"), 28);
}

TEST_F(StoreOpening, PendingRecoveryStopsBeforeTheSessionJournalAndProfiles) {
  commit_session({kP1});
  // Bait: had opening reached the profile databases, this one would have been logged and listed as
  // degraded. The journal row below does the same for the reconcile step, so silence on stderr and
  // a count of 0 show that both were skipped.
  break_profile_database(kP1);
  record_recovery();
  sql(std::string("INSERT INTO profile_deletion_journal (profile_id, authorized_at, native_erasure_verified) "
                  "VALUES ('") + kP2 + "', 1, 0)");
  ::testing::internal::CaptureStderr();
  auto hub = open_folder();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(hub) << hub.error().display_text();
  EXPECT_EQ(hub->recovery_reason, kRecoveryReason);
  EXPECT_TRUE(hub->session_present);
  EXPECT_TRUE(hub->degraded_profiles.empty());
  EXPECT_EQ(seen.reconciles, 0);
  // The profile registry is still loaded in recovery.
  EXPECT_EQ(hub->profile_registry.size(), 1u);
}

TEST_F(StoreOpening, JournalEntryWithoutASnapshotFails) {
  sql(std::string("INSERT INTO profile_deletion_journal (profile_id, authorized_at, native_erasure_verified) "
                  "VALUES ('") + kP2 + "', 1, 0)");
  // The folder has neither a snapshot nor a pending recovery, so the journal row has no session to
  // be checked against and the opening fails before the reconcile step.
  EXPECT_EQ(failure_text(open_folder()), kJournalWithoutSession);
  EXPECT_EQ(seen.reconciles, 0);
}

TEST_F(StoreOpening, MismatchedBlockerRowsOpenInRecoveryMode) {
  commit_session({kP1});
  // The snapshot still lists the profile while its blocker row is gone. That does not fail the
  // opening: the hub reports the mismatch as its recovery reason and the reconcile step is left
  // out.
  sql(std::string("DELETE FROM profile_blocker_settings WHERE profile_id = '") + kP1 + "'");
  auto hub = open_folder();
  ASSERT_TRUE(hub) << hub.error().display_text();
  EXPECT_EQ(hub->recovery_reason, kBlockerSettingsMismatch);
  EXPECT_TRUE(hub->session_present);
  EXPECT_EQ(seen.reconciles, 0);
}

TEST_F(StoreOpening, FailedBackupExpiryIsLoggedAndOpeningGoesOn) {
  commit_session({kP1});
  seen.backup_failure = os_error(EIO);
  ::testing::internal::CaptureStderr();
  auto hub = open_folder();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "store: session backup expiration deferred: " + os_error(EIO).display_text() + "\n");
  ASSERT_TRUE(hub) << hub.error().display_text();
  EXPECT_TRUE(hub->session_present);
  // The step after the failed one still ran, so the error was logged and not passed on.
  EXPECT_EQ(seen.reconciles, 1);
}

TEST_F(StoreOpening, ProfileDatabaseThatCannotBeMigratedDegradesOnlyWithASnapshot) {
  commit_session({kP1, kP2});
  break_profile_database(kP1);
  ::testing::internal::CaptureStderr();
  auto hub = open_folder();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(hub) << hub.error().display_text();
  // The line ends with the text of the migration error, so just its fixed beginning is compared.
  EXPECT_TRUE(log.starts_with(std::string("store: preserving degraded ancillary database for profile ") + kP1 + ": "))
      << log;
  // kP2 has a sound database and must not be listed.
  EXPECT_EQ(hub->degraded_profiles, std::set<ProfileId>{profile_id(kP1)});
  EXPECT_TRUE(hub->profile_databases.empty()) << "opening keeps no profile database open";

  // Without a snapshot the same database ends opening.
  sql("DELETE FROM session_snapshot; DELETE FROM profile_blocker_settings;");
  // The profile is still registered, so its database is visited again, but without a snapshot its
  // failure is returned instead of being logged.
  hub = open_folder();
  ASSERT_FALSE(hub);
  EXPECT_NE(failure_text(hub), "");
}

TEST_F(StoreOpening, OpeningPrunesTheHistoryOfEachProfileDatabase) {
  commit_session({kP1});
  {
    StoreHubState hub = open_hub();
    auto db = check_profile_storage_writable(hub, profile_id(kP1));
    ASSERT_TRUE(db);
    // The recorded usage is set by hand to 64 MiB and one byte (67108864 + 1), far more than two
    // short rows take up. The next opening must leave neither row.
    run(**db, "INSERT INTO history (url, title, visited_at) VALUES ('https://a.example/', 'A', 1), "
              "('https://b.example/', 'B', 2); UPDATE history_usage SET bytes = 67108865;");
  }
  ASSERT_TRUE(open_folder());
  Connection db = open_store("profile-" + std::string(kP1) + ".sqlite");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM history"), 0);
}

TEST_F(StoreOpening, LegacySourceIsImportedDeletedOrLeftByTheStoredState) {
  struct Case {
    const char* name;
    // nullopt means that no state row is written at all, which differs from a row with an unknown
    // text.
    std::optional<const char*> state;
    bool profiles;
    bool snapshot;
    bool backup_too;
    const char* failure;
    std::vector<std::string> imports;
    bool source_left;
    bool backup_left;
    std::optional<const char*> state_after;
  };
  // A started import is run again even with a session present. With no state, the import runs if
  // there are no profiles; with profiles and a snapshot the state becomes complete and the source
  // is deleted; with profiles alone nothing is touched. A complete state removes one file per
  // opening, the main one before the backup.
  static const Case kCases[] = {
      {"started resumes", "started", true, true, false, "", {"default.sqlite"}, true, false, "started"},
      {"another text", "maybe", true, true, false, "invalid legacy import state", {}, true, false, "maybe"},
      {"absent, no profiles", std::nullopt, false, false, false, "", {"default.sqlite"}, true, false, std::nullopt},
      {"absent, profiles and a snapshot", std::nullopt, true, true, false, "", {}, false, false, "complete"},
      {"absent, profiles and no snapshot", std::nullopt, true, false, false, "", {}, true, false, std::nullopt},
      {"complete with both files", "complete", true, true, true, "", {}, false, true, "complete"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.snapshot) commit_session({kP1});
    // commit_session registers the profile itself, so it is added by hand just for the case
    // without a snapshot.
    if (c.profiles && !c.snapshot) add_profile(kP1, 0);
    if (c.state) sql("INSERT INTO settings (key, value) VALUES (?1, ?2)", {kLegacyImportStateKey, *c.state});
    make_legacy_file("default.sqlite");
    if (c.backup_too) make_legacy_file("default.sqlite.bak");

    EXPECT_EQ(failure_text(open_folder()), c.failure);
    EXPECT_EQ(seen.imports, c.imports);
    EXPECT_EQ(std::filesystem::exists(dir_ / "default.sqlite"), c.source_left);
    EXPECT_EQ(std::filesystem::exists(dir_ / "default.sqlite.bak"), c.backup_left);
    EXPECT_EQ(import_state(), c.state_after ? std::optional<std::string>(*c.state_after) : std::nullopt);
  }
  // The copy left by the case above goes at the next opening.
  ASSERT_TRUE(open_folder());
  // No tear-down follows the last case, so its folder still stands with the state complete and the
  // backup alone left.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "default.sqlite.bak"));
}

TEST_F(StoreOpening, LegacySourceThatIsNotAPlainFileIsAPathFailure) {
  // No profiles and no state would normally lead to an import, so the folder under the source's
  // name is what stops the opening.
  std::filesystem::create_directory(dir_ / "default.sqlite");
  auto hub = open_folder();
  ASSERT_FALSE(hub);
  EXPECT_EQ(hub.error().kind(), StoreError::Kind::PathFailure);
}

// ---- the import itself, through the shipped steps ----

class LegacyImport : public StoreOpening {
 protected:
  // Needs default.sqlite to be absent or without these tables, since CREATE TABLE fails on an
  // existing one. Of the two history rows, the tests expect the https one to be imported and the
  // file one to be left out.
  void make_legacy_database(std::string_view session_text) {
    Connection db = open("default.sqlite");
    run(db, "CREATE TABLE session (id INTEGER PRIMARY KEY, data TEXT);"
            "CREATE TABLE history (id INTEGER PRIMARY KEY, url TEXT, title TEXT, visited_at INTEGER);"
            "INSERT INTO history (url, title, visited_at) VALUES ('https://old.example/', 'Old', 100), ('file:///etc/passwd', 'F', 101);");
    // The text is bound as a parameter, so the quotes in the JSON need no escaping.
    auto inserted = db.execute("INSERT INTO session (id, data) VALUES (1, ?1)", {Param(session_text)});
    ASSERT_TRUE(inserted) << inserted.error().display_text();
  }
  // A version 2 session with the single profile kP1 and one space, which is also the active one,
  // and no items.
  static std::string legacy_session() {
    constexpr const char* kSpace = "0S000000000000000000000001";
    return std::string(R"({"v":2,"profiles":[{"id":")") + kP1 + R"(","name":"Me","kind":"default"}],)" +
           R"("spaces":[{"id":")" + kSpace + R"(","profile":")" + kP1 + R"(","name":"Home"}],"items":[],)" +
           R"("active_space":")" + kSpace + R"(","active_item":null,"splits":null})";
  }
};

TEST_F(LegacyImport, ImportsTheSessionAndHistoryOnceAndDeletesTheSource) {
  remove_registry();
  make_legacy_database(legacy_session());
  auto hub = store::open_store(dir_.string(), process_generation(), WorkStorageChoice{});
  ASSERT_TRUE(hub) << hub.error().display_text();
  EXPECT_EQ(hub->profile_registry, ProfileRegistry{profile_id(kP1)});
  EXPECT_FALSE(std::filesystem::exists(dir_ / "default.sqlite"));
  hub = StoreResult<StoreHubState>(std::unexpected(store_error_text("closed")));
  EXPECT_EQ(import_state(), "complete");
  Connection db = open_store("profile-" + std::string(kP1) + ".sqlite");
  EXPECT_EQ(text(db, "SELECT group_concat(url || ' ' || title || ' ' || visited_at) FROM history"),
            "https://old.example/ Old 100");
  // This marker lives in the profile database, apart from the import state in the registry, so it
  // survives when the registry still says started.
  EXPECT_EQ(text(db, "SELECT value FROM settings WHERE key = 'internal.legacy_history_imported'"), "1");

  // A run interrupted before the registry was told: the history is not added twice.
  sql("UPDATE settings SET value = 'started' WHERE key = 'internal.legacy_import_state'");
  // The first import deleted the source, so it is built again. With the state back at started the
  // import runs once more, finds the marker and leaves the count at 1.
  make_legacy_database(legacy_session());
  ASSERT_TRUE(store::open_store(dir_.string(), process_generation(), WorkStorageChoice{}));
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM history"), 1);
  EXPECT_EQ(import_state(), "complete");
}

TEST_F(LegacyImport, FileWithoutASessionFailsTheOpening) {
  remove_registry();
  make_legacy_file("default.sqlite");
  EXPECT_EQ(failure_text(store::open_store(dir_.string(), process_generation(), WorkStorageChoice{})),
            kInvalidLegacyDatabase);
  // A failed import must leave the source in place, as it may be the sole copy of the data.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "default.sqlite"));
}

TEST_F(LegacyImport, AnUnusableLegacyFileIsRefusedBeforeAnythingIsWritten) {
  enum class Source { no_session_row, over_16_mib, no_session_text, folder, link, none };
  static const std::pair<const char*, Source> kCases[] = {
      {"no session row", Source::no_session_row}, {"a text over 16 MiB", Source::over_16_mib},
      {"a text that is no session", Source::no_session_text}, {"a folder", Source::folder},
      {"a link to a legacy file", Source::link}, {"no file", Source::none},
  };
  const std::string source = (dir_ / "default.sqlite").string();
  for (const auto& [name, kind] : kCases) {
    SCOPED_TRACE(name);
    TearDown();
    SetUp();
    switch (kind) {
      case Source::no_session_row:
        make_legacy_file("default.sqlite");
        break;
      case Source::over_16_mib: {
        make_legacy_database("{}");
        Connection db = open("default.sqlite");
        // The hex text of 8388609 zero bytes has 16777218 characters, two more than 16 MiB
        // (16777216). Each becomes a space, so the stored text is that many bytes long.
        run(db, "UPDATE session SET data = replace(hex(zeroblob(8388609)), '0', ' ')");
        break;
      }
      case Source::no_session_text:
        make_legacy_database(R"({"v":3})");
        break;
      case Source::folder:
        std::filesystem::create_directory(source);
        break;
      case Source::link:
        // The link leads to a perfectly good legacy database, so it is refused for being a link
        // and not for its content.
        make_legacy_database(legacy_session());
        std::filesystem::rename(source, dir_ / "elsewhere.sqlite");
        std::filesystem::create_symlink(dir_ / "elsewhere.sqlite", source);
        break;
      // A missing file gives the same error as an unusable one and is not taken as nothing to do.
      case Source::none:
        break;
    }
    StoreHubState hub = open_hub();
    // Calls the import directly, because a full opening already stops with a path failure when the
    // source is a folder.
    EXPECT_EQ(failure_text(import_legacy_profile_data(hub, source)), kInvalidLegacyDatabase);
    // Not even the started state is written, so the refusal comes before the first change to the
    // registry.
    EXPECT_EQ(import_state(), std::nullopt);
  }
}

TEST_F(LegacyImport, AnExistingSessionIsKeptAndReceivesTheHistory) {
  commit_session({kP2});
  make_legacy_database(legacy_session());
  {
    StoreHubState hub = open_hub();
    ASSERT_EQ(failure_text(import_legacy_profile_data(hub, (dir_ / "default.sqlite").string())), "");
    // The legacy session names kP1, but the committed one with kP2 wins. The old history goes to
    // the database of kP2, as checked below.
    EXPECT_EQ(hub.profile_registry, ProfileRegistry{profile_id(kP2)});
  }
  EXPECT_EQ(import_state(), "complete");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "default.sqlite"));
  Connection db = open_store("profile-" + std::string(kP2) + ".sqlite");
  EXPECT_EQ(text(db, "SELECT group_concat(url) FROM history"), "https://old.example/");
}

// A history that the file fails to give up whole is not lost with the file: the import completes with what was read,
// and the file is set aside under a name that says so instead of being deleted.
TEST_F(LegacyImport, AFileWhoseHistoryFailsToReadIsSetAsideNotDeleted) {
  struct Case {
    const char* name;
    const char* history;  // replaces the history table; empty keeps the readable one
    bool set_aside;
  };
  // The second case replaces the table with a view. For row 2 it takes abs of the smallest 64-bit
  // integer, which has no positive counterpart, so SQLite raises an overflow while stepping; CASE
  // does not evaluate it for row 1. The statement therefore prepares well and fails midway.
  static constexpr Case kCases[] = {
      {"history read whole", "", false},
      {"a step that fails",
       "ALTER TABLE history RENAME TO h;"
       "CREATE VIEW history AS SELECT id, url, title, "
       "CASE WHEN id = 2 THEN abs(-9223372036854775808) ELSE visited_at END AS visited_at FROM h;",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    remove_registry();
    make_legacy_database(legacy_session());
    {
      Connection db = open("default.sqlite");
      run(db, c.history);
    }
    ::testing::internal::CaptureStderr();
    auto hub = store::open_store(dir_.string(), process_generation(), WorkStorageChoice{});
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(hub) << hub.error().display_text();
    EXPECT_EQ(hub->profile_registry, ProfileRegistry{profile_id(kP1)});
    // The name ends in the generation of the run that did the import, so it must be built while
    // the hub still exists.
    const std::string kept_name =
        "default.sqlite" + std::string(kLegacyUnreadHistorySuffix) + core::format_ulid(hub->process_generation);
    hub = StoreResult<StoreHubState>(std::unexpected(store_error_text("closed")));
    EXPECT_EQ(import_state(), "complete");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "default.sqlite"));
    EXPECT_EQ(std::filesystem::exists(dir_ / kept_name), c.set_aside);
    EXPECT_EQ(log.find("the file is kept as") != std::string::npos, c.set_aside) << log;
    Connection profile = open_store("profile-" + std::string(kP1) + ".sqlite");
    // None of the rows reach the profile when the read fails, not even row 1, which is readable by
    // itself. That is why the file must be kept.
    EXPECT_EQ(scalar(profile, "SELECT count(*) FROM history"), c.set_aside ? 0 : 1);
    if (c.set_aside) {
      // Everything the file held is still there to be read.
      Connection kept = open(kept_name);
      // h is the original table under its new name; counting through the view's failing column is
      // avoided.
      EXPECT_EQ(scalar(kept, "SELECT count(*) FROM h"), 2);
      // An opening that follows finds no older database left to import or delete.
      ASSERT_TRUE(store::open_store(dir_.string(), process_generation(), WorkStorageChoice{}));
      EXPECT_TRUE(std::filesystem::exists(dir_ / kept_name));
    }
  }
}

TEST_F(LegacyImport, ASessionWithoutProfilesImportsNothing) {
  make_legacy_database(R"({"v":2,"profiles":[],"spaces":[],"items":[]})");
  StoreHubState hub = open_hub();
  EXPECT_EQ(failure_text(import_legacy_profile_data(hub, (dir_ / "default.sqlite").string())),
            kLegacyImportWithoutProfile);
  // Unlike a file refused at the outset, this one gets as far as recording the started state
  // before it fails. With the source still there, a later opening tries the import again.
  EXPECT_EQ(import_state(), "started");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "default.sqlite"));
}

TEST_F(LegacyImport, AnInterruptedPurgeIsRepeatedWhole) {
  Connection db = open_migrated("profile-x.sqlite", profile_migration_list());
  // The trigger fires for each deleted row, so focus needs a row for the interruption to happen.
  // RAISE(ABORT) by itself undoes just the current statement, so undoing earlier deletions takes a
  // rollback of the whole purge.
  run(db, "INSERT INTO spaces (id, name, position) VALUES ('0S000000000000000000000001', 'S', 0);"
          "INSERT INTO focus (id) VALUES (1);"
          "CREATE TRIGGER interrupt BEFORE DELETE ON focus BEGIN SELECT RAISE(ABORT, 'interrupted'); END;");
  EXPECT_EQ(failure_text(purge_legacy_session_tables(db)), "interrupted");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM spaces"), 1) << "the emptying is rolled back whole";
  // The marker must be missing after a failure, or the next call would take the purge as done and
  // leave the old rows.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM settings WHERE key = 'internal.legacy_session_purge_v1'"), 0);
  run(db, "DROP TRIGGER interrupt");
  ASSERT_EQ(failure_text(purge_legacy_session_tables(db)), "");
  EXPECT_EQ(scalar(db, "SELECT (SELECT count(*) FROM spaces) + (SELECT count(*) FROM focus)"), 0);
  EXPECT_EQ(text(db, "SELECT value FROM settings WHERE key = 'internal.legacy_session_purge_v1'"), "complete");
}

TEST_F(LegacyImport, PurgeOfTheOlderSessionTablesRunsOnce) {
  Connection db = open_migrated("profile-x.sqlite", profile_migration_list());
  run(db, "INSERT INTO spaces (id, name, position) VALUES ('0S000000000000000000000001', 'S', 0)");
  ASSERT_TRUE(purge_legacy_session_tables(db));
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM spaces"), 0);
  EXPECT_EQ(text(db, "SELECT value FROM settings WHERE key = 'internal.legacy_session_purge_v1'"), "complete");
  // The same row is put back after the marker was written. The second purge reports success and
  // must leave it alone.
  run(db, "INSERT INTO spaces (id, name, position) VALUES ('0S000000000000000000000001', 'S', 0)");
  ASSERT_TRUE(purge_legacy_session_tables(db));
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM spaces"), 1) << "the marker keeps a second purge from running";
}

TEST_F(LegacyImport, FirstCommittedSessionPurgesTheOlderSessionTablesOfEachProfile) {
  // Registered in the older layout, before any snapshot.
  add_profile(kP1, 0);
  // Gives the registered profile its blocker row, so the registry is filled in while no snapshot
  // exists yet.
  sql("INSERT INTO profile_blocker_settings (profile_id, revision, enabled) VALUES (?1, 1, 1)", {kP1});
  {
    StoreHubState hub = open_hub();
    auto db = check_profile_storage_writable(hub, profile_id(kP1));
    ASSERT_TRUE(db);
    run(**db, "INSERT INTO spaces (id, name, position) VALUES ('0S000000000000000000000001', 'S', 0)");
    // Saving the first snapshot is what sets off the purge; the test does not call it. The row was
    // added just before, so it must be gone afterwards.
    ASSERT_EQ(failure_text(save_authoritative_session(hub, session_of({kP1}))), "");
  }
  Connection db = open_store("profile-" + std::string(kP1) + ".sqlite");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM spaces"), 0);
  EXPECT_EQ(text(db, "SELECT value FROM settings WHERE key = 'internal.legacy_session_purge_v1'"), "complete");
}

}  // namespace store_opening_test
}  // namespace nomvel::store
