/*
 * Drives the protected Work database through its opening, its guarded operations and the agent
 * work calls above them, on real SQLite files in the fixture's scratch home. Most tests go through
 * guard_protected_work_operation or with_agent_work_database with a callback, and look at two
 * things: whether the callback ran and what the caller was told. After a refusal they also check
 * what is left behind, such as an empty slot, a latched handle or rows that did not change. Loops
 * over cases rebuild the fixture by hand for each one, and one test forks a process that is killed
 * while it holds the database.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent_work_fakes.hpp"
#include "nomvel/store/hub/protected_work.hpp"
#include "nomvel/store/transaction.hpp"
#include "protected_work_fixture.hpp"

namespace protected_work_test {

using namespace nomvel::store;
using namespace nomvel::store::agent_work_fakes;
using nomvel::core::ids::ProfileId;
namespace pfs = nomvel::private_fs;

// One text serves several refusals: a failed opening, a guarded operation whose side files
// changed, and a mark or purge that the profile registry contradicts. Callers of
// with_agent_work_database see an AgentWorkCode in its place.
constexpr std::string_view kAdmission = "Invalid parameter name: protected Windows Work storage admission failed";

using ProtectedWork = test_support::ProtectedWorkTest;

TEST_F(ProtectedWork, TheFirstOpenCreatesMigratesAndAdmitsTheDatabase) {
  auto opened = open_protected_work_database(hub());
  ASSERT_TRUE(opened) << opened.error().display_text();
  EXPECT_TRUE(exists(file("work.sqlite")));
  // query() goes through the guard, so this also shows that an ordinary operation passes right
  // after the opening. Version 3 is the newest the store supports, as the refusal of version 4 in
  // the next test spells out.
  EXPECT_EQ(query("PRAGMA user_version"), 3);
  EXPECT_EQ(query("SELECT count(*) FROM agent_work_runs"), 0);
  // The log and index SQLite made meanwhile are the namespace's own files now.
  EXPECT_TRUE(exists(file("work.sqlite-wal")));
  struct stat st {};
  ASSERT_EQ(stat(file("work.sqlite-wal").c_str(), &st), 0);
  // The whole permission part is compared, so one extra bit for group or others, such as 0640,
  // fails the test.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = open_protected_work_database(hub());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *opened) << "the slot's handle, unchanged";
}

// Three openings that must fail, each with its exact text, and none may leave a handle for a later
// call to pick up.
TEST_F(ProtectedWork, RefusedOpeningsLeaveTheSlotEmpty) {
  enum class Setup { orphan_log, newer_schema, no_identity };
  struct Case {
    Setup setup;
    std::string_view error;
  };
  static constexpr Case kCases[] = {
      {Setup::orphan_log, kAdmission},
      {Setup::newer_schema, "Invalid parameter name: database schema version 4 is newer than supported version 3"},
      {Setup::no_identity, kAdmission},
  };
  for (const Case& c : kCases) {
    // googletest calls SetUp once per test, so each case resets the fixture itself. The first pass
    // throws away a folder nothing has used yet.
    TearDown();
    SetUp();
    switch (c.setup) {
      case Setup::orphan_log:
        make_namespace();
        // A log with no database beside it. The opening has to refuse before SQLite gets to the
        // path, since a plain open would create work.sqlite; the checks after the switch look for
        // just that.
        touch(file("work.sqlite-wal"));
        break;
      case Setup::newer_schema: {
        make_namespace();
        auto db = Connection::open(file("work.sqlite"));
        ASSERT_TRUE(db);
        // Setting the version writes the file's header but makes no table, so the file is a real
        // database at version 4 with an empty schema.
        ASSERT_TRUE(db->execute("PRAGMA user_version = 4"));
        db->close();
        // Connection::open left the mode to the process's umask; 0600 is set so that the version,
        // and not the mode, is what this case puts to the test.
        chmod(file("work.sqlite").c_str(), 0600);
        break;
      }
      case Setup::no_identity: hub().protected_work.reset(); break;
    }
    auto opened = open_protected_work_database(hub());
    ASSERT_FALSE(opened) << static_cast<int>(c.setup);
    EXPECT_EQ(opened.error().display_text(), c.error);
    if (c.setup == Setup::orphan_log) {
      EXPECT_FALSE(exists(file("work.sqlite"))) << "nothing created";
      EXPECT_TRUE(exists(file("work.sqlite-wal")));
    }
    // The no_identity case has dropped the storage object, so it has no slot to look at.
    if (hub().protected_work) EXPECT_EQ(hub().protected_work->handle, nullptr);
    if (c.setup == Setup::newer_schema) {
      // Read-only, so that the check itself can neither create the file nor write to it. A
      // migration that had started would have left entries in sqlite_schema, hence the expected
      // count of 0.
      auto db = Connection::open(file("work.sqlite"), OpenMode::ReadOnly);
      ASSERT_TRUE(db);
      auto statement = db->prepare("SELECT count(*) FROM sqlite_schema");
      EXPECT_EQ(query_one_row(*statement, {}, [](const Row& r) { return r.read_i64(0); }).value_or(-1), 0)
          << "nothing written before the version was checked";
    }
  }
}

// The log and index recorded at the opening must stay the very files SQLite writes, linked under their names:
// another process of the user unlinking or replacing one, between two operations or during one, would take
// acknowledged writes with it. Each such change latches the handle; an index that appears is adopted.
TEST_F(ProtectedWork, TheBracketFollowsTheSideFiles) {
  enum class When { between, during };
  enum class Change { unlinked, replaced, appeared };
  struct Case {
    const char* name;
    const char* file;
    When when;
    Change change;
    // True when the guard must hand back the callback's result, false when it must refuse and
    // latch the handle.
    bool admitted;
  };
  static constexpr Case kCases[] = {
      {"log unlinked between two operations", "work.sqlite-wal", When::between, Change::unlinked, false},
      {"log replaced between two operations", "work.sqlite-wal", When::between, Change::replaced, false},
      {"index replaced between two operations", "work.sqlite-shm", When::between, Change::replaced, false},
      {"log unlinked during an operation", "work.sqlite-wal", When::during, Change::unlinked, false},
      {"log replaced during an operation", "work.sqlite-wal", When::during, Change::replaced, false},
      {"index appearing during an operation", "work.sqlite-shm", When::during, Change::appeared, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_TRUE(open_protected_work_database(hub()));
    // Puts one row with x = 1 into the database, which the later UPDATE raises to 2. It also makes
    // SQLite write to the log before any file is disturbed.
    ASSERT_TRUE(guard_protected_work_operation(hub(), [](Connection& connection) {
      return connection.execute_script("CREATE TABLE t(x); INSERT INTO t VALUES (1);").has_value();
    }).value_or(false));
    // The reference is read again after the refusal, so a failed handle has to stay in its slot,
    // marked as failed, and not be dropped from it.
    auto& handle = *hub().protected_work->handle;
    ASSERT_EQ(handle.side_files.size(), 2u) << "the log and the index SQLite keeps while the database is open";
    const std::string path = file(c.file);
    const std::string aside = path + ".aside";
    if (c.change == Change::appeared) {
      // As if the handle had been opened while the index was not there: it is out of the record and its folder.
      std::erase_if(handle.side_files, [&](const auto& side) { return side.name == c.file; });
      // A rename keeps the same file under another name. SQLite goes on using the index it has
      // open, and the rename back during the operation makes that very file appear.
      ASSERT_EQ(std::rename(path.c_str(), aside.c_str()), 0);
    }
    const auto change = [&] {
      switch (c.change) {
        case Change::unlinked: unlink(path.c_str()); break;
        case Change::replaced:
          // Unlinking first makes touch create a new, empty file under the old name. Writing over
          // the existing path would have kept the same file, and there would be no replacement to
          // notice.
          unlink(path.c_str());
          touch(path);
          break;
        case Change::appeared: std::rename(aside.c_str(), path.c_str()); break;
      }
    };
    if (c.when == When::between) change();
    bool ran = false;
    auto answer = guard_protected_work_operation(hub(), [&](Connection& connection) {
      ran = true;
      if (c.when == When::during) change();
      return connection.execute("UPDATE t SET x = x + 1").value_or(0);
    });
    // A change made between operations is caught before the callback is called. One made during
    // the operation is caught only afterwards, so the callback has run but its result is withheld.
    EXPECT_EQ(ran, c.when == When::during);
    if (c.admitted) {
      ASSERT_TRUE(answer) << answer.error().display_text();
      // The UPDATE reaches the single row, so the callback returns 1. The query below then finds x
      // = 1 + 1 = 2, which shows that the write was kept and that the next operation is admitted
      // too.
      EXPECT_EQ(*answer, 1);
      EXPECT_EQ(handle.side_files.size(), 2u) << "adopted";
      EXPECT_EQ(query("SELECT x FROM t"), 2);
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().display_text(), kAdmission);
    EXPECT_TRUE(handle.failed);
    // Latched: nothing passes any more, whatever is put back.
    if (!exists(path)) touch(path);
    // Set only inside the callback, so it shows that the latched handle refuses before the
    // caller's code gets the connection.
    bool later_ran = false;
    auto later = guard_protected_work_operation(hub(), [&](Connection&) { return later_ran = true; });
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().display_text(), kAdmission);
    EXPECT_FALSE(later_ran);
    EXPECT_EQ(with_agent_work_database(hub(), [](Connection&) { return 1; }).error(), AgentWorkCode::storage_failed);
  }
}

// Another process of the user unlinks the log right after a write was acknowledged, and the store is killed before
// it writes again: the acknowledged run must be in the database file itself by then, not only in the log.
TEST_F(ProtectedWork, AnAcknowledgedWriteOutlivesTheLogUnlinkedAfterIt) {
  // The child sends one byte through the first pipe once its write is settled. Nothing is ever
  // written to the second; the child blocks on it and so stays alive with its connection open
  // until it is killed.
  int acknowledged[2];
  int hold[2];
  ASSERT_EQ(::pipe(acknowledged), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const ProfileId owner = profile(1);
  // The store's process is forked before this one opens the database: SQLite's connections never cross a fork.
  const pid_t store = ::fork();
  ASSERT_GE(store, 0);
  if (store == 0) {
    ::close(acknowledged[0]);
    ::close(hold[1]);
    // After the fork the two processes have separate memory, so this entry is the child's alone.
    // The parent registers the owner in its own hub before it queries.
    hub().profile_registry = {owner};
    FakeJournal journal;
    FakeCodec codec;
    auto code = with_agent_work_database(hub(), [&](Connection& c) {
      return commit_agent_work_transition({c, journal, codec}, {owner, record(1, 1, 1), std::nullopt}, nullptr);
    });
    const char answer = code.value_or(AgentWorkCode::unavailable) == AgentWorkCode::ok ? 'y' : 'n';
    // The child leaves through _exit on every path. A return would carry it into TearDown, which
    // removes the folder the parent is still using.
    if (::write(acknowledged[1], &answer, 1) != 1) ::_exit(2);
    char never = 0;
    (void)!::read(hold[0], &never, 1);  // killed while it waits
    ::_exit(3);
  }
  ::close(acknowledged[1]);
  ::close(hold[0]);
  char answer = 0;
  // Blocks until the child has answered. The parent has closed its own writing end, so if the
  // child dies early the read gives 0 and the test fails, where it would otherwise hang.
  ASSERT_EQ(::read(acknowledged[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y') << "the write was acknowledged";
  ASSERT_EQ(::unlink(file("work.sqlite-wal").c_str()), 0);
  // SIGKILL cannot be caught, so the child neither closes its connection nor gets to copy anything
  // from the log at the end.
  ASSERT_EQ(::kill(store, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(store, &status, 0), store);
  ::close(acknowledged[0]);
  ::close(hold[1]);
  // Exit codes 2 and 3 would mean that the child ended by itself; the result counts only if the
  // signal ended it.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  hub().profile_registry = {owner};
  // This is the parent's first opening. The old log is gone, so the one run can come only from
  // work.sqlite.
  EXPECT_EQ(query("SELECT count(*) FROM agent_work_runs"), 1) << "after restart";
}

// With no storage object the Work calls use the registry connection. With one whose opening fails
// they must report the failure and not fall back to the registry.
TEST_F(ProtectedWork, AgentWorkRunsOnTheRegistryWithoutAStorageIdentity) {
  hub().protected_work.reset();
  // The fixture's registry is a bare in-memory connection, so the Work tables have to be put there
  // first.
  ASSERT_TRUE(apply_migration_list(hub().registry, work_migration_list()));
  auto answer = with_agent_work_database(hub(), [](Connection& c) { return &c; });
  ASSERT_TRUE(answer);
  // Comparing addresses shows that the callback got the registry's own connection and not another
  // one.
  EXPECT_EQ(*answer, &hub().registry);
  EXPECT_TRUE(mark_profile_agent_work_deletion(hub(), profile(1)));
  EXPECT_TRUE(purge_profile_agent_work(hub(), profile(1)));

  hub().protected_work = std::make_shared<ProtectedWorkStorage>(pfs::StorageIdentity{}, options_);
  // A relative home makes the opening itself fail, which is reported as unavailable; a handle that
  // latched after a good opening gives storage_failed. TearDown puts the old value back.
  setenv("HOME", "relative", 1);
  EXPECT_EQ(with_agent_work_database(hub(), [](Connection&) { return 1; }).error(), AgentWorkCode::unavailable);
}

// Follows one profile through its end. Marking needs the profile to be registered still, and
// purging needs it to be gone from the registry, so the registry is changed between the two steps.
// Each step is also tried at the wrong time and a second time.
TEST_F(ProtectedWork, DeletionAndPurge) {
  FakeJournal journal;
  FakeCodec codec;
  const ProfileId kept = profile(1);
  const ProfileId removed = profile(2);
  hub().profile_registry = {kept, removed};
  auto commit = [&](const AgentWorkTransition& t, const AgentWorkResultArtifact* a) {
    auto code = with_agent_work_database(hub(), [&](Connection& c) {
      return commit_agent_work_transition({c, journal, codec}, t, a);
    });
    // A refused database is folded into unavailable, so a test that expects ok or storage_failed
    // cannot pass because of it.
    return code.value_or(AgentWorkCode::unavailable);
  };

  EXPECT_TRUE(mark_profile_agent_work_deletion(hub(), kept));
  EXPECT_EQ(query("SELECT count(*) FROM agent_work_profile_deletion"), 0) << "no agent work, no row";

  ASSERT_EQ(commit({removed, record(1, 1, 1), std::nullopt}, nullptr), AgentWorkCode::ok);
  const auto result = artifact(1, removed, 0x41);
  // A new run passes nullopt as its last member; this step passes the record it follows, and
  // brings the artifact that the purge has to remove.
  ASSERT_EQ(commit({removed, next(record(1, 1, 1), 6), record(1, 1, 1)}, &result), AgentWorkCode::ok);
  EXPECT_EQ(purge_profile_agent_work(hub(), removed).error().display_text(), kAdmission) << "still known";
  ASSERT_TRUE(mark_profile_agent_work_deletion(hub(), removed));
  ASSERT_TRUE(mark_profile_agent_work_deletion(hub(), removed));
  // Two marks leave one row, so marking may be repeated after an interruption.
  EXPECT_EQ(query("SELECT count(*) FROM agent_work_profile_deletion WHERE purged = 0"), 1);
  EXPECT_EQ(commit({removed, record(2, 1, 1), std::nullopt}, nullptr), AgentWorkCode::storage_failed)
      << "work result profile is retired";

  hub().profile_registry = {kept};
  EXPECT_EQ(mark_profile_agent_work_deletion(hub(), removed).error().display_text(), kAdmission) << "unknown";
  auto purged = purge_profile_agent_work(hub(), removed);
  ASSERT_TRUE(purged) << purged.error().display_text();
  EXPECT_EQ(query("SELECT count(*) FROM agent_work_artifacts"), 0);
  // The deletion row outlives the purge with its flag set to 1. It is what still marks the profile
  // as retired for the INSERT at the end.
  EXPECT_EQ(query("SELECT purged FROM agent_work_profile_deletion"), 1);
  ASSERT_TRUE(purge_profile_agent_work(hub(), removed)) << "a second purge changes nothing";
  EXPECT_TRUE(purge_profile_agent_work(hub(), profile(3))) << "never had agent work";

  // Plain SQL goes round commit_agent_work_transition, so the refusal has to come from the
  // database. Two results are nested here: the guard's, which succeeds, and the statement's, which
  // fails.
  auto retired = guard_protected_work_operation(hub(), [&](Connection& c) {
    return c.execute("INSERT INTO agent_work_artifacts(run_key, profile_id, artifact_id, digest, body) "
                     "VALUES (zeroblob(32), ?1, zeroblob(16), zeroblob(32), X'01')",
                     {Param(removed.to_string())});
  });
  ASSERT_TRUE(retired);
  ASSERT_FALSE(*retired);
  EXPECT_NE(retired->error().display_text().find("work result profile is retired"), std::string::npos);
}

TEST_F(ProtectedWork, OnlyAThousandAndTwentyFourProfilesCanBeRetired) {
  const ProfileId last = profile(5'000);
  hub().profile_registry = {last};
  FakeJournal journal;
  FakeCodec codec;
  // The profile needs a run of its own: marking one without agent work writes no row and so would
  // never meet the limit.
  ASSERT_TRUE(with_agent_work_database(hub(), [&](Connection& c) {
    return commit_agent_work_transition({c, journal, codec}, {last, record(1, 1, 1), std::nullopt}, nullptr);
  }));
  // Counts n from 1 to 1024 and pads each to 26 digits, the length of a profile id, so the table
  // is exactly full and the mark below would be row 1025.
  auto filled = guard_protected_work_operation(hub(), [&](Connection& c) {
    return c.execute_script(
        "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 1024) "
        "INSERT INTO agent_work_profile_deletion(profile_id, purged) SELECT printf('%026d', n), 0 FROM k");
  });
  // Both levels are checked: the guard let the script run, and the script itself succeeded.
  ASSERT_TRUE(filled && *filled);
  auto refused = mark_profile_agent_work_deletion(hub(), last);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display_text().find("work deletion capacity exceeded"), std::string::npos);
}

// The answer has three values: true or false when the profile's executions could be read, and
// nullopt when they could not, which must not be taken for false.
TEST_F(ProtectedWork, PruningAsksTheProfilesOwnExecutions) {
  const ProfileId to = profile(7);
  hub().profile_registry = {to};
  auto profile_db = check_profile_storage_writable(hub(), to);
  ASSERT_TRUE(profile_db) << profile_db.error().display_text();
  HubAgentWorkProfiles profiles(hub());
  EXPECT_EQ(profiles.executions_mention(to, "01ARZ3NDEKTSV4RRFFQ69G5FAV"), std::optional(false));
  // The row names a Work and a plan that are not there; with foreign keys on, the INSERT would
  // fail.
  ASSERT_TRUE((*profile_db)->execute("PRAGMA foreign_keys = OFF"));
  auto inserted = (*profile_db)->execute(
      "INSERT INTO work_executions(work_id, execution_id, plan_revision, owner_session, approved_unix_ms, "
      "expires_unix_ms, body) VALUES (?1, ?1, 1, ?1, 0, 1, ?2)",
      {Param(std::string(26, 'W')), Param(std::string(R"({"artifact":"01ARZ3NDEKTSV4RRFFQ69G5FAV"})"))});
  ASSERT_TRUE(inserted) << inserted.error().display_text();
  EXPECT_EQ(profiles.executions_mention(to, "01ARZ3NDEKTSV4RRFFQ69G5FAV"), std::optional(true));
  EXPECT_FALSE(profiles.is_registered(profile(8)));
  hub().degraded_profiles.insert(to);
  // Drops the connection opened above, so that the next question has to ask for the database again
  // and meets the degraded mark.
  hub().profile_databases.clear();
  EXPECT_EQ(profiles.executions_mention(to, "x"), std::nullopt) << "a refused profile database keeps the run";
  hub().recovery_reason = "x";
  EXPECT_TRUE(profiles.session_recovery());
}

}  // namespace protected_work_test
