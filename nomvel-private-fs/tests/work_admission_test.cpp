/*
 * Tests the Work database's file set, the two guards that run an operation between identity
 * checks, and the parsing of storage identifiers. The guard tests build real folders in a scratch
 * home, record the identity of what they made, and then disturb the disk or the guard's own
 * counters before or during the operation. The outcome shows in the answer, in whether the
 * callback ran, and in the count and quarantine latch left behind. A latched guard refuses later
 * calls, so the table-driven guard tests build a new fixture for each case.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "nomvel/private_fs/path_located.hpp"
#include "nomvel/private_fs/root_admission.hpp"
#include "nomvel/private_fs/work_files.hpp"
#include "scratch_home.hpp"

namespace work_admission_test {

using namespace nomvel::private_fs;
using namespace nomvel::private_fs::test_support;

// The pointer is printed and compared as a C string, so the error text must end in a null
// character and outlive the call.
const char* text(PrivateFsError error) { return private_fs_error_text(error).data(); }

void touch(const std::string& path) {
  // The temporary stream is closed at the end of this statement, so the byte is on the file before
  // the mode is set. An existing file is cut down to that one byte.
  std::ofstream(path) << "x";
  // Sets 0600 whatever the umask gave the new file; other modes are refused as private files.
  chmod(path.c_str(), 0600);
}

// --- The database's files ---------------------------------------------------------------------------------------

TEST(WorkDatabaseFiles, TheDatabaseIsCreatedEmptyAndFoundAgain) {
  ScratchHome scratch;
  auto ns = scratch.open();
  ASSERT_TRUE(ns) << text(ns.error());
  auto created = ensure_work_database_file(*ns);
  ASSERT_TRUE(created) << text(created.error());
  const std::string path = scratch.app() + "/work.sqlite";
  EXPECT_EQ(mode_of(path), 0600u);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // The second call must find the same file: an equal identity shows it was not replaced by a new
  // one.
  auto found = ensure_work_database_file(*ns);
  ASSERT_TRUE(found) << text(found.error());
  EXPECT_EQ(found->identity, created->identity);

  auto none = collect_work_side_files(*ns);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The index is made before the log, so a side file is reported even when the other is absent.
  touch(scratch.app() + "/work.sqlite-shm");
  auto one = collect_work_side_files(*ns);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().name, "work.sqlite-shm");
  touch(scratch.app() + "/work.sqlite-wal");
  auto both = collect_work_side_files(*ns);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  // The log comes first although it was created second, so the order is fixed by the collector and
  // not by age or directory order.
  EXPECT_EQ((*both)[0].name, "work.sqlite-wal");
  EXPECT_TRUE(admit_work_file_set(*ns, *found, *both));
}

// SQLite pairs a database with its log by name, so creating a new database beside an old log could
// mix in pages that belong to another one. The refusal must therefore come before anything is
// created, and the stray file stays as it was found.
TEST(WorkDatabaseFiles, ALogOrIndexWithoutItsDatabaseIsNeverAdopted) {
  for (const char* orphan : {"work.sqlite-wal", "work.sqlite-shm"}) {
    ScratchHome scratch;
    auto ns = scratch.open();
    ASSERT_TRUE(ns) << text(ns.error());
    touch(scratch.app() + "/" + orphan);
    auto refused = ensure_work_database_file(*ns);
    ASSERT_FALSE(refused) << orphan;
    EXPECT_EQ(refused.error(), PrivateFsError::Unsafe);
    EXPECT_TRUE(exists(scratch.app() + "/" + orphan)) << "left where it was";
    EXPECT_FALSE(exists(scratch.app() + "/work.sqlite")) << "nothing created";
  }
}

TEST(WorkDatabaseFiles, ASecondNameForTheDatabaseIsRefused) {
  ScratchHome scratch;
  auto ns = scratch.open();
  ASSERT_TRUE(ns) << text(ns.error());
  auto created = ensure_work_database_file(*ns);
  ASSERT_TRUE(created);
  // The second link lies outside the namespace folder, so no name inside it changes; the
  // database's link count is what gives it away.
  ASSERT_EQ(link((scratch.app() + "/work.sqlite").c_str(), (scratch.root() + "/elsewhere").c_str()), 0);
  EXPECT_FALSE(admit_work_file_set(*ns, *created, {}));
  // The refusal also latches the namespace, so this is treated as a lasting breach and not as a
  // failed call to retry.
  EXPECT_TRUE(ns->quarantined);
}

// --- The root's admission guard ---------------------------------------------------------------------------------

struct GuardedRoot {
  // Declared first and so destroyed last: the folder and HOME outlive the open root.
  ScratchHome scratch;
  std::unique_ptr<NativeStorageRoot> root;
  std::optional<FileNode> node;
  std::optional<FileNodeIdentity> identity;

  // Failures throw because the fatal gtest assertions return from the function and cannot be used
  // in a constructor.
  GuardedRoot() {
    auto ns = scratch.open();
    if (!ns) throw std::runtime_error(text(ns.error()));
    // The database is made while the namespace is still held here; two steps later it is moved
    // into the root and must not be used through ns again.
    auto created = ensure_work_database_file(*ns);
    if (!created) throw std::runtime_error(text(created.error()));
    node.emplace(std::move(*created));
    root = std::make_unique<NativeStorageRoot>(std::move(*ns));
    identity.emplace(*node);
  }
  // The deepest folder renamed away and a new one made at its place.
  void replace_root_folder() const {
    // Renaming keeps the old folder alive, so the new one cannot receive its inode number and look
    // like the same folder. A failed assertion leaves this helper but does not stop the calling
    // test.
    ASSERT_EQ(std::rename(scratch.app().c_str(), (scratch.app() + "-away").c_str()), 0);
    ASSERT_EQ(mkdir(scratch.app().c_str(), 0700), 0);
  }
  // ran separates an operation refused beforehand from one that ran and had its result withheld,
  // since both answer with an error.
  std::expected<int, PrivateFsError> call(bool& ran) {
    return run_with_root_admission(*identity, *root, 0, [&] {
      ran = true;
      return 7;
    });
  }
};

TEST(RootAdmission, EveryCheckPassingAnswersTheOperationsOwnResult) {
  GuardedRoot g;
  bool ran = false;
  auto answer = g.call(ran);
  ASSERT_TRUE(answer) << text(answer.error());
  EXPECT_EQ(*answer, 7);
  EXPECT_TRUE(ran);
  // The call counted itself in and out again, leaving the count where it began.
  EXPECT_EQ(g.root->in_flight.load(), 0u);
  EXPECT_FALSE(g.root->quarantined.load());
}

TEST(RootAdmission, RefusalsBeforeTheOperationRunNothing) {
  enum class Setup { latch, replaced_root, count_full, poisoned_lock };
  struct Case {
    Setup setup;
    PrivateFsError answer;
    bool latch_after;
    std::uint64_t count_after;
  };
  // The full count is the one refusal that leaves the latch open: it says the root is busy, not
  // that it changed. One more call would wrap UINT64_MAX to 0 and make a busy root look idle. The
  // other cases start at 3 and must end at 3, so a refused call neither leaks a count nor takes
  // one from other calls.
  static constexpr Case kCases[] = {
      {Setup::latch, PrivateFsError::Quarantined, true, 3},
      {Setup::replaced_root, PrivateFsError::IdentityAmbiguous, true, 3},
      {Setup::count_full, PrivateFsError::NamespaceInUse, false, UINT64_MAX},
      {Setup::poisoned_lock, PrivateFsError::Quarantined, true, 3},
  };
  for (const Case& c : kCases) {
    GuardedRoot g;
    g.root->in_flight = c.setup == Setup::count_full ? UINT64_MAX : 3;
    switch (c.setup) {
      case Setup::latch: g.root->quarantined = true; break;
      case Setup::replaced_root: g.replace_root_folder(); break;
      case Setup::count_full: break;
      case Setup::poisoned_lock:
        // An exception leaving the callback poisons the lock and still reaches the caller. The
        // next guarded call finds the poisoned lock, answers Quarantined and sets the latch.
        EXPECT_THROW((void)g.root->namespace_lock.with([](PrivateNamespace&) { throw std::runtime_error("x"); }),
                     std::runtime_error);
        break;
    }
    bool ran = false;
    auto answer = g.call(ran);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.answer) << static_cast<int>(c.setup);
    EXPECT_STREQ(text(answer.error()), text(c.answer));
    EXPECT_FALSE(ran);
    EXPECT_EQ(g.root->quarantined.load(), c.latch_after);
    EXPECT_EQ(g.root->in_flight.load(), c.count_after);
    // The first answer names the cause, the later ones the state: a replaced folder gives
    // IdentityAmbiguous once and Quarantined from then on.
    if (c.latch_after) {
      bool later = false;
      auto again = g.call(later);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), PrivateFsError::Quarantined);
      EXPECT_STREQ(text(again.error()), "private filesystem namespace is quarantined");
      EXPECT_FALSE(later);
    }
  }
}

TEST(RootAdmission, AChangeDuringTheOperationWithholdsItsResultButKeepsItsWrites) {
  GuardedRoot g;
  // Starting at 2 shows the whole course of the count: 3 while the operation runs, 2 again after
  // its result is refused.
  g.root->in_flight = 2;
  bool lock_free_meanwhile = false;
  auto answer = run_with_root_admission(*g.identity, *g.root, 0, [&] {
    // The lock is not held while the operation runs: another thread takes it.
    std::thread other([&] { lock_free_meanwhile = g.root->namespace_lock.with([](PrivateNamespace&) {}).has_value(); });
    // Joined before the folder is replaced, so the lock is tried while the root is still intact.
    other.join();
    EXPECT_EQ(g.root->in_flight.load(), 3u);
    // Written before the rename, so the file moves along with the old folder and is looked for
    // below "-away" afterwards. The guard withholds the answer but does not undo what the
    // operation did.
    touch(g.scratch.app() + "/written");
    g.replace_root_folder();
    return 7;
  });
  EXPECT_TRUE(lock_free_meanwhile);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), PrivateFsError::IdentityAmbiguous);
  EXPECT_STREQ(text(answer.error()), "private filesystem identity became ambiguous");
  EXPECT_TRUE(exists(g.scratch.app() + "-away/written"));
  EXPECT_EQ(g.root->in_flight.load(), 2u);
  EXPECT_TRUE(g.root->quarantined.load());
}

TEST(RootAdmission, ACountFoundAtZeroShutsTheRootButKeepsTheOutcome) {
  GuardedRoot g;
  auto answer = run_with_root_admission(*g.identity, *g.root, 0, [&] {
    // Imitates a count lost while the call is in flight. Subtracting from 0 would wrap to
    // UINT64_MAX, so the guard leaves it at 0 and latches the root. The identity checks still
    // held, so the 7 is delivered and the next call is the first to be refused.
    g.root->in_flight = 0;
    return 7;
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, 7);
  EXPECT_EQ(g.root->in_flight.load(), 0u);
  EXPECT_TRUE(g.root->quarantined.load());
  bool ran = false;
  EXPECT_EQ(g.call(ran).error(), PrivateFsError::Quarantined);
}

TEST(RootAdmission, ALatchSetDuringTheOperationDropsItsResult) {
  GuardedRoot g;
  auto answer = run_with_root_admission(*g.identity, *g.root, 0, [&] {
    // Unlike the lost count above, a latch found after the operation costs it its result, while
    // its own count is still released.
    g.root->quarantined = true;
    return 7;
  });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), PrivateFsError::Quarantined);
  EXPECT_EQ(g.root->in_flight.load(), 0u);
}

// --- The path-located storage -----------------------------------------------------------------------------------

struct PathLocated {
  ScratchHome scratch;
  // Initialized from scratch, so it must stay declared after it.
  std::string folder = scratch.root() + "/store";
  std::unique_ptr<StorageGuard> guard;

  PathLocated() {
    mkdir(folder.c_str(), 0700);
    // mkdir's mode is reduced by the umask; chmod makes it exactly 0700.
    chmod(folder.c_str(), 0700);
    touch(folder + "/meta.sqlite");
    // The lease covers the file and the target its folder. Both are taken while the store is
    // intact and then moved into the guard, as the state later calls are compared with.
    auto lease = lease_directory_file(folder, "meta.sqlite");
    if (!lease) throw std::runtime_error(text(lease.error()));
    auto target = target_by_path(folder, false);
    if (!target) throw std::runtime_error(text(target.error()));
    guard = std::make_unique<StorageGuard>(GuardedStorage{std::move(*lease), std::move(*target)});
  }
  std::expected<int, PrivateFsError> call(bool& ran) {
    return run_path_located_operation(*guard, [&] {
      ran = true;
      return 5;
    });
  }
};

TEST(PathLocatedGuard, AnOperationRunsBetweenTwoVerifications) {
  PathLocated p;
  bool ran = false;
  auto answer = p.call(ran);
  ASSERT_TRUE(answer) << text(answer.error());
  EXPECT_EQ(*answer, 5);
  // The use count is signed here, and 0 means idle; the next test uses -1 for closed.
  EXPECT_EQ(p.guard->in_use.load(), 0);
}

TEST(PathLocatedGuard, RefusalsAndQuarantine) {
  enum class Setup { count_closed, folder_widened, file_widened, file_replaced, folder_replaced };
  struct Case {
    Setup setup;
    PrivateFsError answer;
    bool quarantined;
  };
  // A closed count is a passing state, so it refuses without quarantine. A wider mode or a swapped
  // node counts as a lost identity and latches the guard, even where the user made the change.
  static constexpr Case kCases[] = {
      {Setup::count_closed, PrivateFsError::NamespaceInUse, false},
      {Setup::folder_widened, PrivateFsError::IdentityAmbiguous, true},
      {Setup::file_widened, PrivateFsError::IdentityAmbiguous, true},
      {Setup::file_replaced, PrivateFsError::IdentityAmbiguous, true},
      {Setup::folder_replaced, PrivateFsError::IdentityAmbiguous, true},
  };
  for (const Case& c : kCases) {
    PathLocated p;
    switch (c.setup) {
      case Setup::count_closed: p.guard->in_use = -1; break;
      case Setup::folder_widened: chmod(p.folder.c_str(), 0750); break;
      case Setup::file_widened: chmod((p.folder + "/meta.sqlite").c_str(), 0640); break;
      case Setup::file_replaced:
        // The old file is kept under another name so that its inode number stays taken. The new
        // one has the same name, content and mode, and differs in identity alone.
        std::rename((p.folder + "/meta.sqlite").c_str(), (p.folder + "/old").c_str());
        touch(p.folder + "/meta.sqlite");
        break;
      case Setup::folder_replaced:
        // The folder is rebuilt with the same mode and a file of the same name, so nothing but the
        // identities can reveal the swap.
        std::rename(p.folder.c_str(), (p.folder + "-away").c_str());
        mkdir(p.folder.c_str(), 0700);
        touch(p.folder + "/meta.sqlite");
        break;
    }
    bool ran = false;
    auto answer = p.call(ran);
    ASSERT_FALSE(answer) << static_cast<int>(c.setup);
    EXPECT_EQ(answer.error(), c.answer) << static_cast<int>(c.setup);
    EXPECT_FALSE(ran);
    EXPECT_EQ(p.guard->quarantined.load(), c.quarantined);
    if (c.quarantined) {
      // ran is still false from the refused call, so it can be reused to show that this one does
      // not run the operation either.
      auto again = p.call(ran);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), PrivateFsError::Quarantined);
      EXPECT_FALSE(ran);
    }
  }
}

TEST(PathLocatedGuard, FoldersAreOpenedByAbsolutePathWithTheExpectedRights) {
  ScratchHome scratch;
  const std::string folder = scratch.root() + "/ro";
  mkdir(folder.c_str(), 0500);
  chmod(folder.c_str(), 0500);
  // The flag states whether the folder is expected to be read-only. Mode 0500 fits true and is
  // refused with false, although the user owns it in both cases.
  EXPECT_TRUE(reopen_directory_path(folder, true));
  EXPECT_EQ(reopen_directory_path(folder, false).error(), PrivateFsError::Unsafe);
  EXPECT_EQ(reopen_directory_path("relative/ro", true).error(), PrivateFsError::Unsafe);
  EXPECT_EQ(reopen_directory_path(scratch.root() + "/../ro", true).error(), PrivateFsError::Unsafe);
  // The link leads to a folder that was accepted above, so the refusal is due to the link itself.
  ASSERT_EQ(symlink(folder.c_str(), (scratch.root() + "/link").c_str()), 0);
  EXPECT_EQ(reopen_directory_path(scratch.root() + "/link", true).error(), PrivateFsError::Unsafe);

  // A named child of a read-only parent.
  const std::string child = folder + "/inner";
  // The parent needs its write bit while the child is made, and goes back to 0500 before the
  // target is taken.
  chmod(folder.c_str(), 0700);
  mkdir(child.c_str(), 0700);
  chmod(child.c_str(), 0700);
  chmod(folder.c_str(), 0500);
  // Each flag goes with the folder named before it: the parent is read-only, the child is
  // read-write.
  auto target = target_named_child(folder, true, "inner", false);
  ASSERT_TRUE(target) << text(target.error());
  EXPECT_TRUE(verify_storage_target(*target, false));
  // Asking for other rights than the child has gives IdentityAmbiguous, where opening a folder
  // with the wrong rights gave Unsafe: once a target is held, a mismatch means it changed.
  EXPECT_EQ(verify_storage_target(*target, true).error(), PrivateFsError::IdentityAmbiguous);
  chmod(child.c_str(), 0750);
  EXPECT_EQ(verify_storage_target(*target, false).error(), PrivateFsError::IdentityAmbiguous);
  // Without the write bit, an ordinary user could not delete the child when the scratch folder is
  // removed.
  chmod(folder.c_str(), 0700);
}

// The folders above the store are the user's: names the namespace would never give its own files are ordinary
// there. The names the storage gives inside its folder still follow the namespace's rules.
TEST(PathLocatedGuard, AStoreBelowFoldersOfAnyValidNameIsReached) {
  struct Case {
    const char* above;
    bool reached;
  };
  // The accepted rows include device names reserved on Windows, a name ending in a dot and one
  // with a '#'. The byte 0xff cannot occur in UTF-8, so the last row fails as text.
  static constexpr Case kCases[] = {
      {"aux", true}, {"nul", true}, {"a#b", true}, {"x.", true}, {"con.d", true}, {"COM1", true},
      {"a\xff", false},  // not valid text
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.above);
    ScratchHome scratch;
    const std::string above = scratch.root() + "/" + c.above;
    const std::string folder = above + "/store";
    // 0755 is enough above the store, since others cannot write there; the store itself must be
    // 0700.
    ASSERT_EQ(mkdir(above.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    chmod(folder.c_str(), 0700);
    touch(folder + "/meta.sqlite");
    auto reopened = reopen_directory_path(folder, false);
    EXPECT_EQ(reopened.has_value(), c.reached);
    if (!c.reached) {
      EXPECT_EQ(reopened.error(), PrivateFsError::Unsafe);
      continue;
    }
    auto lease = lease_directory_file(folder, "meta.sqlite");
    ASSERT_TRUE(lease) << text(lease.error());
    EXPECT_TRUE(verify_directory_lease(*lease));
    auto target = target_by_path(folder, false);
    ASSERT_TRUE(target) << text(target.error());
    EXPECT_TRUE(verify_storage_target(*target, false));

    // The same "aux" that was accepted above the store is refused inside it. The folder really
    // exists with the right mode, so the name alone is the cause; the file "x." below works the
    // same way.
    ASSERT_EQ(mkdir((folder + "/aux").c_str(), 0700), 0);
    EXPECT_EQ(target_named_child(folder, false, "aux", false).error(), PrivateFsError::Unsafe);
    touch(folder + "/x.");
    EXPECT_EQ(lease_directory_file(folder, "x.").error(), PrivateFsError::Unsafe);
  }
}

}  // namespace work_admission_test

namespace work_admission_test {

TEST(StorageIdentity, ApplicationIdentifiersAndQaSessions) {
  // 6 + 1 + 10 + 1 + 26 + 1 + 3 characters make 48, the longest session accepted here; the row
  // that adds one "x" is refused at 49.
  const std::string session48 = "abcDEF-0123456789-abcdefghijklmnopqrstuvwxyz-ABC";
  ASSERT_EQ(session48.size(), 48u);
  struct Case {
    std::string identifier;
    std::optional<std::string> session;
    bool accepted;
    // Read for accepted rows only; the refused ones leave it at its default.
    StorageAppKind kind;
  };
  // Identifiers match exactly, so a capital letter or a trailing space is refused. A session is
  // optional for webext-qa, may hold letters, digits and hyphens but no underscore, and is refused
  // for the dev identifier.
  const Case kCases[] = {
      {"app.nomvel", std::nullopt, true, StorageAppKind::App},
      {"app.nomvel.work-rendering-probe", std::nullopt, true, StorageAppKind::WorkRenderingProbe},
      {"app.nomvel.webext-qa", session48, true, StorageAppKind::WebextQa},
      {"app.nomvel.webext-qa", std::nullopt, true, StorageAppKind::WebextQa},
      {"app.nomvel.webext-qa", session48 + "x", false, {}},
      {"app.nomvel.webext-qa", std::string("a_b"), false, {}},
      {"app.nomvel.webext-qa", std::string(""), false, {}},
      {"app.nomvel.dev", std::string("abc"), false, {}},
      {"App.nomvel", std::nullopt, false, {}},
      {"app.nomvel ", std::nullopt, false, {}},
      {"app.nomvel.unknown", std::nullopt, false, {}},
  };
  for (const Case& c : kCases) {
    // The view borrows the string in the table, which outlives the parsed identity.
    auto identity = parse_storage_identity(
        c.identifier, c.session ? std::optional<std::string_view>(*c.session) : std::nullopt);
    ASSERT_EQ(identity.has_value(), c.accepted) << c.identifier << " " << c.session.value_or("-");
    if (!identity) {
      EXPECT_EQ(identity.error(), PrivateFsError::Unsafe);
      continue;
    }
    EXPECT_EQ(identity->kind, c.kind);
    // A missing session must stay missing and not turn into an empty one.
    EXPECT_EQ(identity->session.has_value(), c.session.has_value());
    if (c.session) EXPECT_EQ(identity->session->text(), *c.session);
  }
}

}  // namespace work_admission_test
