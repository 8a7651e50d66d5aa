// Deleting a profile on a real "meta.sqlite" and real folders: the purge of its local files, the reconciliation of
// a later process run, and the outcomes of the authorisation and finalisation commands.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "actor_fixture.hpp"
#include "hub_fixture.hpp"
#include "nomvel/core/session.hpp"
#include "nomvel/store/connections.hpp"
#include "nomvel/store/hub/deletion.hpp"
#include "nomvel/store/hub/open_store_hub.hpp"
#include "nomvel/store/hub/store_opening.hpp"
#include "nomvel/store/session/deletion_journal.hpp"
#include "nomvel/store/session/session_commit.hpp"
#include "nomvel/store/store_client.hpp"

namespace nomvel::store {
namespace profile_deletion_test {

namespace fs = std::filesystem;
using core::BoundedSessionState;
using namespace std::chrono_literals;
using test_support::failure_text;

// The ids differ in their last two characters alone, which the journal helper prints as a short
// name such as "P2".
constexpr const char* kP1 = "01HZX3K5Q8M4N7P2R9S6T1V0P1";
constexpr const char* kP2 = "01HZX3K5Q8M4N7P2R9S6T1V0P2";
constexpr const char* kP3 = "01HZX3K5Q8M4N7P2R9S6T1V0P3";
constexpr const char* kP4 = "01HZX3K5Q8M4N7P2R9S6T1V0P4";
// A valid run id that differs from this process's own, so an unlink recorded under it counts as
// the work of an earlier run.
constexpr const char* kOldRun = "01HZX3K5Q8M4N7P2R9S6T1V0G1";

// The agent-work side, with a failure switch and a moment to change things underneath the caller.
bool agent_work_fails = false;
// The step below is a plain function and cannot capture a test's variables, so it reaches them
// through these two file-level ones. They outlive a test, which is why the fixture resets them.
std::function<void()> during_agent_work;
// Serves as both the mark and the purge step. The hook runs before the failure is decided, so a
// test can change the journal and still have the same step fail.
StoreResult<void> agent_work_step(StoreHubState&, core::ids::ProfileId) {
  if (during_agent_work) during_agent_work();
  if (agent_work_fails) return std::unexpected(store_error_text("agent work is unavailable"));
  return {};
}

// A canonical session of the profiles, each owning one space.
BoundedSessionState session_of(std::initializer_list<const char*> profiles) {
  BoundedSessionState session;
  for (const char* id : profiles) {
    const auto profile = *core::ids::ProfileId::read_text(id);
    std::string space(id);
    // Replaces the 25th of the 26 characters, so profile "...V0P1" owns space "...V0S1": a valid
    // id, distinct for each profile.
    space[24] = 'S';
    session.profiles.push_back({profile, "P", core::ProfileKind::Named});
    session.spaces.push_back({*core::ids::SpaceId::read_text(space), profile, "Home", {}});
  }
  return core::bound_session(session);
}

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before the next step looks at it. Opening follows links, which some cases rely on.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A missing file reads as an empty string, so comparing with a known text also proves that the
// file is still there.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ProfileDeletion : public test_support::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // The switches are shared by the tests of one process; a failure left on by one test would
    // otherwise reach the next.
    agent_work_fails = false;
    during_agent_work = nullptr;
  }
  void TearDown() override {
    // A hook may hold references to a test's local variables, which are gone by now, so it is
    // dropped before the base class cleans up.
    during_agent_work = nullptr;
    HubTest::TearDown();
  }

  std::unique_ptr<OpenStoreHub> store(bool with_folder = true) {
    StoreHubState state = open_hub();
    // Without a data folder the hub has no profile files to erase, which changes how a
    // finalisation ends.
    if (!with_folder) state.data_dir.reset();
    state.mark_profile_agent_work_deletion = &agent_work_step;
    state.purge_profile_agent_work = &agent_work_step;
    return std::make_unique<OpenStoreHub>(std::move(state));
  }
  // Commits the session through a hub of its own that is closed on return. A store opened
  // afterwards therefore starts with these profiles registered, so this must come before store().
  void saved(std::initializer_list<const char*> profiles) {
    StoreHubState hub = open_hub();
    ASSERT_EQ(failure_text(save_authoritative_session(hub, session_of(profiles))), "");
  }
  // Each entry as "<id tail>:<native>:<unlink process or ->", in journal order.
  std::string journal() {
    // Reads through a separate connection, so it sees what was committed and not what a hub merely
    // holds in memory.
    Connection registry = open_store("meta.sqlite");
    // An authorised P2 with nothing erased reads "P2:0:-", and one finalised by run X reads
    // "P2:1:X". An empty journal gives an empty string and not a null.
    return text(registry,
                "SELECT coalesce(group_concat(substr(profile_id, 25) || ':' || native_erasure_verified || ':' || "
                "coalesce(local_unlink_process, '-'), ','), '') FROM "
                "(SELECT * FROM profile_deletion_journal ORDER BY authorized_at, profile_id)");
  }
  // Writes an entry as a process run would have left it. No unlink value is stored as null and is
  // printed as "-".
  void journal_entry(const char* profile, int native, std::optional<std::string> unlink) {
    sql("INSERT INTO profile_deletion_journal (profile_id, authorized_at, native_erasure_verified, "
        "local_unlink_process) VALUES (?1, 1, ?2, ?3)",
        {profile, native, Param(unlink)});
  }
  fs::path notes(const char* profile) const { return dir_ / "notes" / profile; }
  fs::path erasing(const char* profile) const { return dir_ / "notes" / (std::string(".erasing-") + profile); }
  fs::path database(const char* profile) const { return dir_ / ("profile-" + std::string(profile) + ".sqlite"); }
  // Calls the purge directly, without a hub or a journal entry, so these tests look at the files
  // alone.
  StoreResult<void> purge(const char* profile) {
    return purge_deleted_profile_data(dir_.string(), profile_id(profile));
  }
};

// ---- The purge of local files ----

TEST_F(ProfileDeletion, NotesAreErasedThroughTheErasingNameAndLinksAreNeverFollowed) {
  struct Case {
    const char* name;
    // Plain function pointers: the set-ups capture nothing and get the three paths as arguments.
    void (*setup)(const fs::path& notes, const fs::path& erasing, const fs::path& outside);
    bool notes_folder_linked;  // the other profile's notes were written through the link, so they lie outside
  };
  const Case cases[] = {
      {"an interrupted purge left the erasing folder",
       [](const fs::path&, const fs::path& erasing, const fs::path&) { write_file(erasing / "a" / "n.md", "x"); },
       false},
      {"a folder and a leftover erasing folder",
       [](const fs::path& notes, const fs::path& erasing, const fs::path&) {
         write_file(notes / "n.md", "x");
         write_file(erasing / "old.md", "x");
       },
       false},
      {"a link in place of the notes folder",
       [](const fs::path& notes, const fs::path&, const fs::path& outside) {
         fs::create_directories(notes.parent_path());
         fs::create_directory_symlink(outside, notes);
       },
       false},
      {"a link to a folder inside the notes folder",
       [](const fs::path& notes, const fs::path&, const fs::path& outside) {
         write_file(notes / "n.md", "x");
         fs::create_directory_symlink(outside, notes / "linked");
       },
       false},
      {"a file in place of the notes folder",
       [](const fs::path& notes, const fs::path&, const fs::path&) { write_file(notes, "x"); }, false},
      {"the data folder's notes folder is a link to a folder elsewhere that holds the profile's name",
       [](const fs::path& notes, const fs::path&, const fs::path& outside) {
         fs::remove_all(notes.parent_path());
         fs::create_directory_symlink(outside, notes.parent_path());
       },
       true},
  };
  const fs::path outside = dir_ / "outside";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(outside / "keep.md", "kept");
    // This folder bears the profile's own name, so a purge that went through a linked notes folder
    // would find something to erase here.
    write_file(outside / kP2 / "keep.md", "kept too");
    c.setup(notes(kP2), erasing(kP2), outside);
    // Written after the set-up, so in the last case it goes through the link and lands in the
    // outside folder.
    write_file(notes(kP1) / "other.md", "other profile");
    EXPECT_EQ(failure_text(purge(kP2)), "");
    // symlink_status looks at the last name itself, so a dangling link would still be found. In
    // the last case the name also passes through the notes link: outside/P2 is kept, so this holds
    // only if that link no longer leads there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(notes(kP2))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(erasing(kP2))));
    // Nothing outside the data folder was renamed or removed.
    EXPECT_EQ(file_bytes(outside / "keep.md"), "kept");
    EXPECT_EQ(file_bytes(outside / kP2 / "keep.md"), "kept too");
    // A rename through the linked folder would leave the erasing name outside, even if the removal
    // then stopped.
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside / (std::string(".erasing-") + kP2))));
    EXPECT_EQ(file_bytes((c.notes_folder_linked ? outside / kP1 : notes(kP1)) / "other.md"), "other profile");
    EXPECT_EQ(failure_text(purge(kP2)), "") << "a second purge finds nothing left";
    // The next pass must not find the other profile's notes left over outside.
    if (c.notes_folder_linked) fs::remove_all(outside / kP1);
  }
}

// A link in the database's place is unlinked, never opened or followed, and the purge completes.
TEST_F(ProfileDeletion, ALinkInTheDatabasesPlaceIsUnlinkedAndWhatItNamesIsKept) {
  const fs::path outside = dir_ / "outside";
  write_file(outside / "victim.sqlite", "not the profile's");
  write_file(outside / "victim.sqlite-wal", "not the profile's log");
  // The link names a file that is no database, so an attempt to scrub through it would fail and be
  // logged. The empty error output below shows that none was made.
  fs::create_symlink(outside / "victim.sqlite", database(kP2));
  fs::create_symlink(outside / "victim.sqlite-wal", database(kP2).string() + "-wal");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(failure_text(purge(kP2)), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(database(kP2))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(database(kP2).string() + "-wal")));
  EXPECT_EQ(file_bytes(outside / "victim.sqlite"), "not the profile's");
  EXPECT_EQ(file_bytes(outside / "victim.sqlite-wal"), "not the profile's log");
}

TEST_F(ProfileDeletion, AnUnscrubbableDatabaseIsLoggedAndItsThreeFilesUnlinked) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // 4,096 equal letters are not a database, so the scrub cannot work on the file. The purge must
    // still succeed: the failed scrub is logged and the files are unlinked as they are.
    write_file(database(kP2).string() + suffix, std::string(4096, 'g'));
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(failure_text(purge(kP2)), "");
  const std::string log = ::testing::internal::GetCapturedStderr();
  // rfind with position 0 tests for a beginning. The cause that follows the id is left open.
  EXPECT_EQ(log.rfind(std::string("store: unlinking unsrubbable deleted profile ") + kP2 + ": ", 0), 0u) << log;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(database(kP2).string() + suffix)) << suffix;
  }
}

TEST_F(ProfileDeletion, TheScrubLeavesNoDeletedTextAmongTheFilesBytes) {
  constexpr std::string_view kTitle = "Zanzibar quarterly ledger 7741";
  {
    // The inner block closes the connection before the file is read, so that the rows are in the
    // main file and not just in the write-ahead log.
    auto created = open_or_create_profile_database(database(kP2).string());
    ASSERT_TRUE(created.has_value());
    migrate(*created, profile_migration_list());
    for (int i = 0; i < 20; ++i) {
      auto added = created->execute(
          "INSERT INTO history (url, title, visited_at) VALUES (?1, ?2, 1)",
          {Param("https://a.example/" + std::to_string(i)), Param(std::string(kTitle))});
      ASSERT_TRUE(added.has_value()) << added.error().display_text();
    }
  }
  // Shows first that the title can be found as plain bytes. Without this, the check after the
  // scrub would also pass if the text had never been in the file.
  ASSERT_NE(file_bytes(database(kP2)).find(kTitle), std::string::npos);
  // The scrub is called by itself, because after a whole purge there would be no file left to
  // search.
  EXPECT_EQ(failure_text(scrub_deleted_profile_database(database(kP2).string())), "");
  EXPECT_EQ(file_bytes(database(kP2)).find(kTitle), std::string::npos);
  EXPECT_FALSE(fs::exists(database(kP2).string() + "-wal"));
  EXPECT_EQ(failure_text(purge(kP2)), "");
  EXPECT_FALSE(fs::exists(database(kP2)));
}

// A link where one of the extension folders belongs is removed as a link and never followed; the purge goes on to
// the profile's other extension data and its database.
TEST_F(ProfileDeletion, ALinkedExtensionFolderIsUnlinkedAndThePurgeGoesOn) {
  const std::string record = std::string(kP2) + ".json";
  const char* linked_folders[] = {"webext", "webext/profiles", "webext/staging"};
  const fs::path outside = dir_ / "outside";
  for (const char* linked : linked_folders) {
    SCOPED_TRACE(linked);
    // remove_all does not follow a link, so clearing a linked folder from the pass before removes
    // the link and not its target.
    fs::remove_all(dir_ / "webext");
    fs::remove_all(outside);
    // The folders as the extension service lays them out, the profile's data in each; one of them is the link's.
    for (const fs::path& root : {dir_ / "webext", outside}) {
      write_file(root / "profiles" / record, "record");
      write_file(root / "staging" / kP2 / "x.js", "staged");
    }
    const fs::path link = dir_ / linked;
    // Keeps the layout the same behind the link: for "webext" the target is the outside folder
    // itself, for "webext/staging" it is outside/staging. The profile's data could thus be reached
    // through either.
    const fs::path target = std::string_view(linked) == "webext" ? outside : outside / link.filename();
    // The real folder has to go first, since a link cannot be created under a name that is taken.
    fs::remove_all(link);
    fs::create_directory_symlink(target, link);
    {
      // A real database, closed before the purge, so the scrub can succeed. An empty file or junk
      // would bring a log line and hide whether the link disturbed the purge.
      auto created = open_or_create_profile_database(database(kP2).string());
      ASSERT_TRUE(created.has_value());
      migrate(*created, profile_migration_list());
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(failure_text(purge(kP2)), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "scrubbed, not unlinked unscrubbed";
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(file_bytes(outside / "profiles" / record), "record");
    EXPECT_EQ(file_bytes(outside / "staging" / kP2 / "x.js"), "staged");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "webext" / "profiles" / record)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "webext" / "staging" / kP2)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(database(kP2))));
    // value_or(true) turns a failed lookup into a failure of the test, so an error cannot pass for
    // "no file left".
    EXPECT_EQ(any_profile_file_exists(dir_.string(), profile_id(kP2)).value_or(true), false);
  }
}

TEST_F(ProfileDeletion, APoisonedExtensionRegistryStopsThePurgeUntilItIsRepaired) {
  const fs::path record = dir_ / "webext" / "profiles" / (std::string(kP2) + ".json");
  write_file(record, "{}");
  write_file(dir_ / "webext" / "staging" / kP2 / "x.js", "x");
  try {
    (void)web_extension_registry_lock().with([](WebExtensionRegistryState&) -> int {
      // An exception that leaves the locked section poisons the registry lock, since the state may
      // be half changed. Later users are refused until someone repairs it.
      throw std::runtime_error("half-changed");
    });
  } catch (const std::runtime_error&) {
  }
  auto refused = purge(kP2);
  ASSERT_FALSE(refused.has_value());
  // get gives null for another kind of error, so the kind is asserted before its cause is read.
  const auto* failure = refused.error().get<store_error::BoundValueFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->cause, "Extension registry state is unavailable.");
  // The refusal comes before the files are touched: the record is still there and a later purge
  // can finish the work.
  EXPECT_TRUE(fs::exists(record));

  web_extension_registry_lock().recover([&](WebExtensionRegistryState& state, bool) {
    // Repairing the lock also plants an entry for the deleted profile under the canonical folder
    // path. The count of 0 at the end shows that the purge removed it from memory as well as from
    // disk.
    state.profiles.insert({fs::canonical(dir_ / "webext").string(), profile_id(kP2)});
  });
  EXPECT_EQ(failure_text(purge(kP2)), "");
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(dir_ / "webext" / "staging" / kP2));
  EXPECT_EQ(web_extension_registry_lock().with([](WebExtensionRegistryState& s) { return s.profiles.size(); }), 0u);
}

// ---- Reconciliation at the next opening ----

TEST_F(ProfileDeletion, ARestartRetiresOnlyWhatAnEarlierRunProvedGone) {
  // An entry is retired when an earlier run unlinked the files, they are still gone and the
  // checkpoint has run. Each case but the second breaks one of these conditions.
  struct Case {
    const char* name;
    bool this_run;
    bool file_back;
    bool reader;
    const char* journal;
    const char* log;
  };
  // Where the database is back or the checkpoint cannot run, the expected "-" shows that the old
  // unlink mark is cleared. The entry then waits for a new unlink instead of being retired on
  // outdated proof. "this" stands for the current run's id.
  const Case cases[] = {
      {"unlinked in this run", true, false, false, "P2:1:this", ""},
      {"unlinked earlier, nothing left", false, false, false, "", ""},
      {"the database reappeared", false, true, false, "P2:1:-", ""},
      {"the checkpoint cannot run", false, false, true, "P2:1:-", "store: session backup checkpoint deferred: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM profile_deletion_journal");
    auto hub = store();
    const std::string this_run = core::format_ulid(hub->hub_state()->process_generation);
    journal_entry(kP2, 1, c.this_run ? this_run : kOldRun);
    // An empty file is enough, because its presence is what counts and not its content.
    if (c.file_back) write_file(database(kP2), "");
    Connection reader = open_store("meta.sqlite");
    if (c.reader) {
      // The open transaction keeps the reader on its present view of the database.
      run(reader, "BEGIN; SELECT count(*) FROM profile_deletion_journal;");
      // A write after the reader's snapshot puts pages in the log that the checkpoint cannot
      // finish with while the reader holds its older view.
      sql("INSERT INTO settings (key, value) VALUES ('k', 'v') ON CONFLICT(key) DO UPDATE SET value = 'w'");
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(failure_text(reconcile_profile_deletions_at_restart(*hub->hub_state())), "");
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (c.reader) run(reader, "COMMIT");
    std::string expected = c.journal;
    // The run id is not known until the store is open, so it is put into the table's text here:
    // "P2:1:this" becomes "P2:1:" and the current id.
    if (auto at = expected.find("this"); at != std::string::npos) expected.replace(at, 4, this_run);
    EXPECT_EQ(journal(), expected);
    EXPECT_EQ(log.substr(0, std::string_view(c.log).size()), c.log);
    fs::remove(database(kP2));
  }
}

TEST_F(ProfileDeletion, OpeningTheStoreRetiresWhatAnEarlierRunUnlinked) {
  saved({kP1});
  journal_entry(kP2, 1, kOldRun);
  // Erasure verified but no unlink recorded: there is no earlier run to rely on, so this entry
  // must outlast the opening.
  journal_entry(kP3, 1, std::nullopt);
  EXPECT_EQ(failure_text(store::open_store(dir_.string(), process_generation(), WorkStorageChoice{})), "");
  EXPECT_EQ(journal(), "P3:1:-");
}

TEST_F(ProfileDeletion, ARowChangedDuringTheRestartFailsItAndChangesNothing) {
  journal_entry(kP2, 1, kOldRun);
  auto hub = store();
  // Changes the entry between the moment the reconciliation read it and the moment it would write
  // its result, as another process could.
  during_agent_work = [&] {
    sql("UPDATE profile_deletion_journal SET local_unlink_process = '01HZX3K5Q8M4N7P2R9S6T1V0G2'");
  };
  // The write depends on the row still being as it was read. The other run's mark stays in place
  // and the entry is not retired.
  EXPECT_EQ(failure_text(reconcile_profile_deletions_at_restart(*hub->hub_state())), kDeletionTombstoneChanged);
  EXPECT_EQ(journal(), "P2:1:01HZX3K5Q8M4N7P2R9S6T1V0G2");
}

constexpr const char* kChildFolder = "NOMVEL_DELETION_TEST_FOLDER";

// The first process run of the restart test: authorises and finalises the deletion of P2 in the folder it is given,
// then dies without closing anything. Skipped unless that test started it.
TEST(ProfileDeletionChildRun, FinaliseAndDie) {
  // The variable's presence marks the child process. In an ordinary run of the whole test program
  // this test skips itself.
  const char* folder = std::getenv(kChildFolder);
  if (folder == nullptr) GTEST_SKIP() << "run only as the restart test's first process";
  auto registry = Connection::open(std::string(folder) + "/meta.sqlite");
  // Each step has its own exit code, from 2 to 5, so the status printed by the parent tells which
  // one failed.
  if (!registry || !configure_durable_connection(*registry)) std::_Exit(2);
  StoreHubState state(std::move(*registry));
  state.data_dir = folder;
  state.process_generation = process_generation();
  // The state is built by hand here, without the fixture, so the profiles must be loaded before a
  // deletion can be authorised.
  if (!load_profile_registry(state)) std::_Exit(3);
  OpenStoreHub hub(std::move(state));
  if (authorize_profile_deletion(hub, *core::ids::ProfileId::read_text(kP2), session_of({kP1})) !=
      DeletionAuthorization::authorized) {
    std::_Exit(4);
  }
  if (finalize_profile_deletion(hub, *core::ids::ProfileId::read_text(kP2)) != DeletionFinalization::finalized) {
    std::_Exit(5);
  }
  // _Exit runs no destructors, so the hub and its connection are never closed. The next run has to
  // rely on what was already committed.
  std::_Exit(0);
}

TEST_F(ProfileDeletion, AFinalisedDeletionIsCompletedByTheNextProcessRun) {
  saved({kP1, kP2});
  write_file(notes(kP2) / "n.md", "x");
  write_file(database(kP2), "");
  // The child runs its one test whole: this run's shard settings stay behind.
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (!std::string_view(*variable).starts_with("GTEST_")) variables.emplace_back(*variable);
  }
  variables.push_back(std::string(kChildFolder) + "=" + dir_.string());
  // The pointers refer to the strings in `variables`, so that vector must not grow from here on.
  // The list ends with a null, as the spawn call expects.
  std::vector<char*> environment;
  for (std::string& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);
  // Starts the running test program again without knowing its path. The arguments are arrays
  // because the spawn call takes pointers to writable characters.
  char program[] = "/proc/self/exe";
  char filter[] = "--gtest_filter=ProfileDeletionChildRun.FinaliseAndDie";
  char* argv[] = {program, filter, nullptr};
  // The child's normal output is sent to /dev/null, so its test report does not mix with this one.
  // Its error output stays visible.
  posix_spawn_file_actions_t quiet;
  ::posix_spawn_file_actions_init(&quiet);
  ::posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  // posix_spawn returns its error number instead of setting errno, so the result itself is
  // compared with 0.
  const int spawned = ::posix_spawn(&child, program, &quiet, nullptr, argv, environment.data());
  ::posix_spawn_file_actions_destroy(&quiet);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string entry = journal();
  ASSERT_EQ(entry.substr(0, 5), "P2:1:");
  // Skips the five characters "P2:1:" and leaves the id of the run that unlinked the files.
  const auto first_run = core::parse_canonical_ulid(entry.substr(5));
  ASSERT_TRUE(first_run.has_value()) << entry;
  EXPECT_NE(*first_run, process_generation());
  EXPECT_FALSE(fs::exists(notes(kP2)));
  EXPECT_FALSE(fs::exists(database(kP2)));
  {
    // The same run opening the store again leaves its own unlink alone.
    auto hub = store();
    // Takes on the child's id to act as that same run. A run's own unlink is no proof yet, so the
    // entry must stay exactly as it was.
    hub->hub_state()->process_generation = *first_run;
    EXPECT_EQ(failure_text(reconcile_profile_deletions_at_restart(*hub->hub_state())), "");
    EXPECT_EQ(journal(), entry);
  }
  auto next_run = store();
  // For this store the unlink belongs to an earlier run and the files are still gone, so the entry
  // is retired and the deletion is complete.
  EXPECT_EQ(failure_text(reconcile_profile_deletions_at_restart(*next_run->hub_state())), "");
  EXPECT_EQ(journal(), "");
}

// ---- The commands' outcomes ----

TEST_F(ProfileDeletion, AuthorisationOutcomes) {
  saved({kP1, kP2, kP3});
  // The last kind fails the step and also spoils the journal, so that reading it back to learn the
  // outcome fails too.
  enum class Fault { none, agent_work, agent_work_and_journal };
  struct Step {
    const char* name;
    const char* profile;
    std::initializer_list<const char*> session;
    Fault fault;
    DeletionAuthorization outcome;
    const char* journal;
    const char* log;  // the beginning of what is written
  };
  // The steps share one hub and build on each other. P3 fails first without leaving an entry, is
  // then authorised as "P3:0:-" and stays so; the later steps must not alter its entry.
  const Step steps[] = {
      {"the session still lists it", kP3, {kP1, kP2, kP3}, Fault::none, DeletionAuthorization::still_in_session, "",
       ""},
      {"the session drops a second profile", kP3, {kP1}, Fault::none, DeletionAuthorization::session_mismatch, "", ""},
      {"a failure that was not committed", kP3, {kP1, kP2}, Fault::agent_work,
       DeletionAuthorization::authorization_failed, "",
       "store: profile 01HZX3K5Q8M4N7P2R9S6T1V0P3 deletion authorization returned an ambiguous error: "
       "Invalid parameter name: agent work is unavailable\n"},
      {"authorised", kP3, {kP1, kP2}, Fault::none, DeletionAuthorization::authorized, "P3:0:-", ""},
      {"authorised again", kP3, {kP1, kP2}, Fault::none, DeletionAuthorization::already_authorized, "P3:0:-", ""},
      {"never known", kP4, {kP1, kP2}, Fault::none, DeletionAuthorization::unknown_profile, "P3:0:-", ""},
      {"a failure that cannot be settled", kP2, {kP1}, Fault::agent_work_and_journal,
       DeletionAuthorization::outcome_unreconciled, "",
       "store: profile 01HZX3K5Q8M4N7P2R9S6T1V0P2 deletion authorization returned an ambiguous error: "},
  };
  auto hub = store();
  StoreHubState& state = *hub->hub_state();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    agent_work_fails = step.fault != Fault::none;
    if (step.fault == Fault::agent_work_and_journal) {
      // Adds a row whose id cannot be read. After the failed step the journal would have to tell
      // whether the entry was committed, and this row makes that reading fail.
      during_agent_work = [&] { sql("INSERT INTO profile_deletion_journal (profile_id, authorized_at) VALUES "
                                    "('lower-case-is-no-id', 2)"); };
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(authorize_profile_deletion(*hub, profile_id(step.profile), session_of(step.session)), step.outcome);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.substr(0, std::string_view(step.log).size()), step.log);
    // The spoiled journal holds the unreadable row as well, so its text is not compared for this
    // outcome.
    if (step.outcome != DeletionAuthorization::outcome_unreconciled) {
      EXPECT_EQ(journal(), step.journal);
    }
  }
  // Just the profile with the unsettled outcome is held back. P3 also failed once, but the journal
  // could settle that failure.
  EXPECT_EQ(state.held_back_time_profiles, std::set{profile_id(kP2)});
  EXPECT_FALSE(state.hold_all_time_records);

  // Past 64 held profiles every profile's time records are held instead.
  agent_work_fails = false;
  // Generated ids fill the set up to its limit, beside P2 which is already in it.
  while (state.held_back_time_profiles.size() < kProfileRegistryLimit) {
    state.held_back_time_profiles.insert(core::ids::ProfileId::generate());
  }
  ::testing::internal::CaptureStderr();
  // P4 was never known, yet the answer is not unknown_profile: the unreadable row is still in the
  // journal, and reading it fails before that can be decided.
  EXPECT_EQ(authorize_profile_deletion(*hub, profile_id(kP4), session_of({kP1})),
            DeletionAuthorization::outcome_unreconciled);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string("store: profile ") + kP4 +
                " deletion authorization returned an ambiguous error: Invalid parameter name: profile deletion "
                "journal has invalid id\nstore: profile " + kP4 +
                " deletion authorization could not be reconciled: Invalid parameter name: profile deletion journal "
                "has invalid id\n");
  EXPECT_FALSE(state.held_back_time_profiles.contains(profile_id(kP4)));
  // With the set full, P4 cannot be added to it. Holding the records of all profiles keeps P4
  // covered without letting the set grow.
  EXPECT_TRUE(state.hold_all_time_records);
}

TEST_F(ProfileDeletion, TheJournalRefusesA65thEntry) {
  saved({kP1, kP2});
  // Counts i from 0 to 63, which gives 64 entries. The 22 fixed characters and four digits make
  // ids of the full 26 characters, so the count and not a bad id causes the refusal.
  sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 63) "
      "INSERT INTO profile_deletion_journal (profile_id, authorized_at) "
      "SELECT printf('01HZX3K5Q8M4N7P2R9S6T1%04d', i), 1 FROM n");
  auto hub = store();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(authorize_profile_deletion(*hub, profile_id(kP2), session_of({kP1})),
            DeletionAuthorization::authorization_failed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string("store: profile ") + kP2 +
                " deletion authorization returned an ambiguous error: Invalid parameter name: profile deletion "
                "journal exceeds persistence limit\n");
  // A refused authorisation must leave the profile registered and usable.
  EXPECT_TRUE(hub->hub_state()->profile_registry.contains(profile_id(kP2)));
}

TEST_F(ProfileDeletion, FinalisationOutcomes) {
  saved({kP1, kP2, kP3});
  auto hub = store();
  // P2 is the one profile with an entry. P1 and P3 stay in the session, and P4 is never saved at
  // all.
  ASSERT_EQ(authorize_profile_deletion(*hub, profile_id(kP2), session_of({kP1, kP3})),
            DeletionAuthorization::authorized);
  const std::string generation = core::format_ulid(hub->hub_state()->process_generation);
  struct Step {
    const char* name;
    const char* profile;
    bool agent_work_fails;
    DeletionFinalization outcome;
    std::string journal;
    std::string log;
  };
  // The order matters: the first two steps fail and must leave "P2:0:-", which the third turns
  // into a verified entry with this run's id. Finalising again gives the same answer and the same
  // entry, so a repeated request does no harm.
  const Step steps[] = {
      {"a registered profile", kP1, false, DeletionFinalization::finalize_failed, "P2:0:-",
       std::string("store: cannot finalize profile ") + kP1 +
           " deletion: Invalid parameter name: active profile cannot complete deletion\n"},
      {"the agent work cannot be purged", kP2, true, DeletionFinalization::finalize_failed, "P2:0:-",
       std::string("store: cannot finalize profile ") + kP2 +
           " deletion: Invalid parameter name: agent work is unavailable\n"},
      {"finalised", kP2, false, DeletionFinalization::finalized, "P2:1:" + generation, ""},
      {"finalised again", kP2, false, DeletionFinalization::finalized, "P2:1:" + generation, ""},
      {"never journaled", kP4, false, DeletionFinalization::nothing_to_finalize, "P2:1:" + generation, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    agent_work_fails = step.agent_work_fails;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(finalize_profile_deletion(*hub, profile_id(step.profile)), step.outcome);
    // The whole text is compared, so a step that should be silent fails on any log line.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), step.log);
    EXPECT_EQ(journal(), step.journal);
  }
}

TEST_F(ProfileDeletion, WithoutAFolderFinalisationRetiresTheEntry) {
  saved({kP1, kP2});
  auto hub = store(false);
  ASSERT_EQ(authorize_profile_deletion(*hub, profile_id(kP2), session_of({kP1})), DeletionAuthorization::authorized);
  EXPECT_EQ(finalize_profile_deletion(*hub, profile_id(kP2)), DeletionFinalization::finalized);
  // There are no files whose absence a later run would have to prove, so the entry goes at once
  // instead of waiting as "P2:1:" and a run id.
  EXPECT_EQ(journal(), "");
}


// ---- Through the storage actor ----

class DeletionRequests : public ProfileDeletion {
 protected:
  // The store is opened here and then handed to the actor, so the session has to be saved before
  // this is called.
  void start() {
    auto state = store();
    auto started = start_storage_actor(std::move(state), clock);
    ASSERT_TRUE(started) << started.error().display_text();
    client.emplace(std::move(*started));
  }
  void TearDown() override {
    // The gate opens first. An actor still held in it could not serve the stop, and the manual
    // clock would not reach the deadline by itself.
    gate.release();
    // There is no client if the start failed, and the clean-up must still work then.
    if (client) {
      EXPECT_EQ(client->stop_storage_actor(clock.now() + 10s), StopOutcome::stopped);
    }
    client.reset();
    ProfileDeletion::TearDown();
  }
  // Waits until the actor has really entered the gate. From then on commands are queued but not
  // served.
  void block_actor() {
    ASSERT_TRUE(client->send(StoreCommandKind::list_chats, gate.hold()));
    ASSERT_TRUE(gate.await_entered());
  }

  // The clock and the gate are declared before the client, so they are destroyed after it and
  // outlive the actor that uses them.
  platform::ManualClock clock;
  test_support::Gate gate;
  std::optional<StoreClient> client;
};

TEST_F(DeletionRequests, TheRequestsAnswerTheirOwnCodesAtTheirDeadlines) {
  saved({kP1, kP2});
  start();
  EXPECT_EQ(request_authorize_profile_deletion(*client, profile_id(kP2), session_of({kP1, kP2}), clock.now() + 5s),
            DeletionAuthorization::still_in_session);
  // This session no longer lists P2, but its active space belongs to none of its spaces. Such a
  // session is not canonical and gets the same answer as one that still lists the profile.
  BoundedSessionState loose = session_of({kP1});
  loose.active_space = *core::ids::SpaceId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0ZZ");
  EXPECT_EQ(request_authorize_profile_deletion(*client, profile_id(kP2), std::move(loose), clock.now() + 5s),
            DeletionAuthorization::still_in_session);
  // A deadline equal to the present moment counts as passed.
  EXPECT_EQ(request_finalize_profile_deletion(*client, profile_id(kP2), clock.now()),
            DeletionFinalization::deadline_passed);
  EXPECT_EQ(request_authorize_profile_deletion(*client, profile_id(kP2), session_of({kP1}), clock.now()),
            DeletionAuthorization::not_delivered);
  // The flush runs what the channel holds, so a command posted by mistake would have reached the
  // journal by the next check.
  ASSERT_TRUE(client->flush_store());
  EXPECT_EQ(journal(), "") << "a passed deadline posts nothing";

  block_actor();
  DeletionAuthorization authorized{};
  // The deadline is worked out in this thread when the lambda is made, so the clock's later
  // advance cannot move it.
  std::thread waiting([&, deadline = clock.now() + 5s] {
    authorized = request_authorize_profile_deletion(*client, profile_id(kP2), session_of({kP1}), deadline);
  });
  // The clock may move only after the request is waiting for its answer. Moved earlier, the
  // deadline could pass before the command was placed, and the answer would be not_delivered.
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(5s);
  waiting.join();
  // The command is already in the channel and may still run, so the requester cannot say whether
  // the profile was authorised.
  EXPECT_EQ(authorized, DeletionAuthorization::outcome_unreconciled);

  DeletionFinalization finalized{};
  waiting = std::thread([&, deadline = clock.now() + 5s] {
    finalized = request_finalize_profile_deletion(*client, profile_id(kP2), deadline);
  });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(5s);
  waiting.join();
  EXPECT_EQ(finalized, DeletionFinalization::no_answer);

  // A full channel is tried again every millisecond until the deadline.
  while (client->send(StoreCommandKind::list_chats, [](StoreHub&) {})) {
  }
  // With 3 ms to go and a pause of 1 ms between attempts, the request sleeps three times and then
  // gives up, as the list of sleeps confirms.
  waiting = std::thread([&, deadline = clock.now() + 3ms] {
    authorized = request_authorize_profile_deletion(*client, profile_id(kP2), session_of({kP1}), deadline);
  });
  waiting.join();  // each sleep of the manual clock moves it on by itself
  // Nothing was placed this time, so the answer can state firmly that the command will not run.
  EXPECT_EQ(authorized, DeletionAuthorization::not_delivered);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>(3, 1ms)));
  gate.release();
  // The placed commands are still served after their requesters stopped waiting.
  ASSERT_TRUE(client->flush_store());
  // The two commands that timed out ran in their order: the first wrote the entry and the second
  // finalised it, which gives the 1 and this run's id.
  EXPECT_EQ(journal(), "P2:1:" + core::format_ulid(process_generation()));
}

TEST_F(DeletionRequests, ReconciliationBringsTheBuffersInLineWithTheJournal) {
  saved({kP1, kP2});
  start();
  // An empty list means that the journal was read and holds nothing. A failure gives no list at
  // all, as the end of this test shows.
  EXPECT_EQ(request_reconcile_deletion_journal(*client), (std::vector<std::pair<core::ids::ProfileId, bool>>{}));
  // With nothing journaled, the pending session is committed first.
  client->queue_session_snapshot(session_of({kP1, kP2, kP3}));
  EXPECT_EQ(request_reconcile_deletion_journal(*client), (std::vector<std::pair<core::ids::ProfileId, bool>>{}));
  Connection registry = open_store("meta.sqlite");
  // The third profile was only in the queued session, so a count of 3 proves that the commit took
  // place.
  EXPECT_EQ(scalar(registry, "SELECT count(*) FROM profiles"), 3);

  ASSERT_EQ(request_authorize_profile_deletion(*client, profile_id(kP3), session_of({kP1, kP2}), clock.now() + 5s),
            DeletionAuthorization::authorized);
  // A pending session that still lists the journaled profile could never be saved: it is dropped.
  client->queue_session_snapshot(session_of({kP1, kP2, kP3}));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(request_reconcile_deletion_journal(*client),
            (std::vector<std::pair<core::ids::ProfileId, bool>>{{profile_id(kP3), false}}));
  // The flush gives a leftover session the chance to be saved and to fail. The empty error output
  // shows that it had been dropped.
  ASSERT_TRUE(client->flush_store());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  sql("INSERT INTO profile_deletion_journal (profile_id, authorized_at) VALUES ('not an id', 9)");
  ::testing::internal::CaptureStderr();
  // One unreadable id spoils the whole answer; no partial list is given.
  EXPECT_EQ(request_reconcile_deletion_journal(*client), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "store: cannot reconcile profile deletion journal: Invalid parameter name: profile deletion journal has "
            "invalid id\n");
  // The unreadable row is taken out again before the teardown stops the actor.
  sql("DELETE FROM profile_deletion_journal WHERE profile_id = 'not an id'");
}

}  // namespace profile_deletion_test
}  // namespace nomvel::store
